// The WMI interfaces: the string forms, the flag and type values, the
// tables, the call wire forms with their bounded arrays, the refusals and
// the redacted token.
#include "ndr_dcom/dcom_util.h"

#include <korvi/gen/ndr_wmi.h>

#include <string>
#include <vector>

using namespace dcom_test;

namespace {

// "a" as a WMI string: size, marker, offset, length, units
const std::string BS_A = "02000000 55736572 00000000 02000000 6100 0000 ";

template <auto Fn, typename T>
std::string print_value(HPOOL_CTX *mem, T v)
{
	char *s = ndr_print_struct_string(
	        mem, [](struct ndr_print *n, const char *nm, const void *p) { Fn(n, nm, *(const T *)p); }, "v", &v);
	return s ? std::string(s) : std::string();
}

TEST(WmiString, ConformantForm)
{
	Mem mem;
	NdrCalls svc(&ndr_table_IWbemServices);
	struct DeleteClass dc = {};
	struct MInterfacePointer ctx = {};
	ctx.size = 0x18;
	ctx.obj.signature = 0x574f454d;
	dc.in.strClass.marker = 0x1234;
	dc.in.strClass.text = "abc";
	dc.in.pCtx = &ctx;
	enum ndr_err_code err;
	Bytes b = svc.push(mem.ctx, 7, NDR_IN, &dc, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	// 24 bytes, the marker always "User" whatever the record held
	EXPECT_EQ(to_hex(Bytes(b.begin() + 32, b.begin() + 56)), "04000000"
	                                                         "55736572"
	                                                         "00000000"
	                                                         "04000000"
	                                                         "6100620063000000");
	struct DeleteClass back = {};
	back.in.pCtx = hpool_zero(mem.ctx, struct MInterfacePointer);
	ASSERT_EQ(svc.pull(mem.ctx, 7, NDR_IN, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.in.strClass.text, "abc");
	EXPECT_EQ(back.in.strClass.marker, 0x72657355u);

	// "ab" ends at its terminator; the next member aligns itself
	dc.in.strClass.text = "ab";
	b = svc.push(mem.ctx, 7, NDR_IN, &dc, &err);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 32, b.begin() + 60)), "03000000"
	                                                         "55736572"
	                                                         "00000000"
	                                                         "03000000"
	                                                         "610062000000"
	                                                         "0000"
	                                                         "00000000");
	// NULL text: counts 0 and no units; it pulls back empty
	dc.in.strClass.text = nullptr;
	b = svc.push(mem.ctx, 7, NDR_IN, &dc, &err);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 32, b.begin() + 48)), "00000000"
	                                                         "55736572"
	                                                         "00000000"
	                                                         "00000000");
	ASSERT_EQ(svc.pull(mem.ctx, 7, NDR_IN, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.in.strClass.text, "");

	const struct {
		const char *what;
		std::string str;
		enum ndr_err_code err;
	} received[] = {
	        {"size above the length", "0a000000 ffffffff 00000000 02000000 6100 0000 ", NDR_ERR_SUCCESS},
	        {"size below the length", "01000000 55736572 00000000 02000000 6100 0000 ", NDR_ERR_ARRAY_SIZE},
	        {"non-zero offset", "02000000 55736572 01000000 02000000 6100 0000 ", NDR_ERR_ARRAY_SIZE},
	        {"no terminator", "02000000 55736572 00000000 02000000 6100 6200 ", NDR_ERR_ARRAY_SIZE},
	};
	for (const auto &c : received) {
		struct DeleteClass r = {};
		r.in.pCtx = hpool_zero(mem.ctx, struct MInterfacePointer);
		struct ndr_pull *ndr = pull_over(mem.ctx, hex((THIS + c.str + Z + MIP + Z).c_str()));
		EXPECT_EQ(svc.row(7)->ndr_pull(ndr, NDR_IN, &r), c.err) << c.what;
	}
	struct DeleteClass r = {};
	r.in.pCtx = hpool_zero(mem.ctx, struct MInterfacePointer);
	ASSERT_EQ(svc.pull(mem.ctx, 7, NDR_IN, hex((THIS + received[0].str + Z + MIP + Z).c_str()), &r),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(r.in.strClass.text, "a");
	EXPECT_EQ(r.in.strClass.marker, 0xffffffffu) << "the marker is stored as received";
	EXPECT_NE(svc.print(mem.ctx, 7, NDR_IN, &r).find("strClass                 : BSTR(\"a\")\n"),
	          std::string::npos);
}

TEST(WmiString, CountedFormWritesMarkerAndCountsAndRefusesToRead)
{
	Mem mem;
	struct BSTR s = {0, "abc"};
	Bytes b = push(mem.ctx, ndr_push_BSTR, &s);
	EXPECT_EQ(to_hex(b), "55736572"
	                     "03000000"
	                     "06000000"
	                     "03000000"
	                     "610062006300");
	s.text = nullptr;
	enum ndr_err_code err;
	push(mem.ctx, ndr_push_BSTR, &s, 0, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);
	struct ndr_pull *p = pull_over(mem.ctx, b);
	EXPECT_EQ(ndr_pull_BSTR(p, NDR_SCALARS, &s), NDR_ERR_BAD_SWITCH);
	EXPECT_EQ(p->offset, 0u);
}

TEST(WmiValues, PrintsAndWidths)
{
	Mem mem;
	std::string p = print_value<ndr_print_WBEM_GENERIC_FLAG_TYPE>(mem.ctx, (uint32_t)0x3010);
	EXPECT_NE(p.find("   1: WBEM_FLAG_RETURN_IMMEDIATELY"), std::string::npos) << p;
	EXPECT_NE(p.find("   1: WBEM_RETURN_IMMEDIATELY"), std::string::npos) << p;
	EXPECT_NE(p.find("0x03: WBEM_MASK_RESERVED_FLAGS  (3)"), std::string::npos) << p;
	EXPECT_EQ(p.find("WBEM_FLAG_BIDIRECTIONAL"), std::string::npos) << "zero masks never print";
	EXPECT_NE(print_value<ndr_print_WBEM_TIMEOUT_TYPE>(mem.ctx, WBEM_INFINITE).find("WBEM_INFINITE"),
	          std::string::npos);
	EXPECT_NE(
	        print_value<ndr_print_WBEM_TIMEOUT_TYPE>(mem.ctx, (enum WBEM_TIMEOUT_TYPE)1).find("UNKNOWN_ENUM_VALUE"),
	        std::string::npos);
	EXPECT_NE(print_value<ndr_print_CIMTYPE_ENUMERATION>(mem.ctx, CIM_ARR_CHAR16).find("CIM_ARR_CHAR16"),
	          std::string::npos);

	// the eight-bit bitmaps take one byte with no alignment; unnamed bits
	// are kept
	struct ndr_pull *ndr = pull_over(mem.ctx, hex("ff 0c"));
	uint8_t lead, flavor;
	ASSERT_EQ(ndr_pull_uint8(ndr, NDR_SCALARS, &lead), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_WBEM_FLAVOR_TYPE(ndr, NDR_SCALARS, &flavor), NDR_ERR_SUCCESS);
	EXPECT_EQ(flavor, 0x0c);
	EXPECT_EQ(ndr->offset, 2u);
}

// (the endpoint, "ncacn_np:[\\pipe\\<name>]", is filled in by the test)
const TableRow tables[] = {
        {&ndr_table_IWbemClassObject,
         "IWbemClassObject",
         "dc12a681-737f-11cf-884d-00aa004b2e24",
         0,
         nullptr,
         {"Delete"},
         {}},
        {&ndr_table_IWbemServices,
         "IWbemServices",
         "9556dc99-828c-11cf-a37e-00aa003240c7",
         0,
         nullptr,
         {"OpenNamespace",
          "CancelAsyncCall",
          "QueryObjectSink",
          "GetObject",
          "GetObjectAsync",
          "PutClass",
          "PutClassAsync",
          "DeleteClass",
          "DeleteClassAsync",
          "CreateClassEnum",
          "CreateClassEnumAsync",
          "PutInstance",
          "PutInstanceAsync",
          "DeleteInstance",
          "DeleteInstanceAsync",
          "CreateInstanceEnum",
          "CreateInstanceEnumAsync",
          "ExecQuery",
          "ExecQueryAsync",
          "ExecNotificationQuery",
          "ExecNotificationQueryAsync",
          "ExecMethod",
          "ExecMethodAsync"},
         {}},
        {&ndr_table_IEnumWbemClassObject,
         "IEnumWbemClassObject",
         "027947e1-d731-11ce-a357-000000000001",
         0,
         nullptr,
         {"Reset", "IEnumWbemClassObject_Next", "NextAsync", "IEnumWbemClassObject_Clone", "Skip"},
         {}},
        {&ndr_table_IWbemContext,
         "IWbemContext",
         "44aca674-e8fc-11d0-a07c-00c04fb68820",
         0,
         nullptr,
         {"Clone", "GetNames", "BeginEnumeration", "Next", "EndEnumeration", "SetValue", "GetValue", "DeleteValue",
          "DeleteAll"},
         {}},
        {&ndr_table_IWbemLevel1Login,
         "IWbemLevel1Login",
         "f309ad18-d86a-11d0-a075-00c04fb68820",
         0,
         nullptr,
         {"EstablishPosition", "RequestChallenge", "WBEMLogin", "NTLMLogin"},
         {}},
        {&ndr_table_IWbemWCOSmartEnum,
         "IWbemWCOSmartEnum",
         "423ec01e-2e35-11d2-b604-00104b703efd",
         0,
         nullptr,
         {"IWbemWCOSmartEnum_Next"},
         {}},
        {&ndr_table_IWbemFetchSmartEnum,
         "IWbemFetchSmartEnum",
         "1c1c45ee-4395-11d2-b60b-00104b703efd",
         0,
         nullptr,
         {"Fetch", "Test"},
         {}},
        {&ndr_table_IWbemCallResult,
         "IWbemCallResult",
         "44aca675-e8fc-11d0-a07c-00c04fb68820",
         0,
         nullptr,
         {"GetResultObject", "GetResultString", "GetResultServices", "GetCallStatus"},
         {}},
        {&ndr_table_IWbemObjectSink,
         "IWbemObjectSink",
         "7c857801-7381-11cf-884d-00aa004b2e24",
         0,
         nullptr,
         {"SetStatus", "Indicate"},
         {}},
};

TEST(WmiTables, IdentityRowsAndLookup)
{
	for (auto row : tables) {
		std::string ep = std::string("ncacn_np:[\\pipe\\") + row.name + "]";
		row.endpoints = {ep.c_str()};
		check_table(row);
	}
}

const std::string NEXT_IN = THIS + "ffffffff 04000000";

const Vector vectors[] = {
        {"Delete with an empty name", &ndr_table_IWbemClassObject, 0, NDR_IN, "",
         THIS + "01000000 00000000 01000000 0000"},
        {"OpenNamespace with a NULL and a half-empty pair", &ndr_table_IWbemServices, 0, NDR_IN, "",
         THIS + BS_A + "ffffffff " + MIP + Z + "00000200 00000000"},
        {"OpenNamespace reply", &ndr_table_IWbemServices, 0, NDR_OUT, "", THAT + "00000200 04000200 " + MIP + Z + Z},
        {"QueryObjectSink reply", &ndr_table_IWbemServices, 2, NDR_OUT, "", THAT + "00000200 " + MIP + Z},
        {"PutClass with a call result object", &ndr_table_IWbemServices, 5, NDR_IN, "",
         THIS + MIP + Z + MIP + "00000200 04000200 " + MIP},
        {"CreateClassEnum reply without enumerator", &ndr_table_IWbemServices, 9, NDR_OUT, "", THAT + Z + Z},
        {"CreateInstanceEnum without context", &ndr_table_IWbemServices, 15, NDR_IN, "", THIS + BS_A + Z + Z},
        {"ExecQuery", &ndr_table_IWbemServices, 17, NDR_IN, "", THIS + BS_A + BS_A + "10000000 00000200 " + MIP},
        {"ExecMethodAsync", &ndr_table_IWbemServices, 22, NDR_IN, "",
         THIS + BS_A + BS_A + "ffffffff " + MIP + MIP + MIP},
        {"ExecMethod with nothing optional", &ndr_table_IWbemServices, 21, NDR_IN, "",
         THIS + BS_A + BS_A + Z + Z + Z + Z + Z},
        {"Reset reply", &ndr_table_IEnumWbemClassObject, 0, NDR_OUT, "", THAT + Z},
        {"Next of two of four objects", &ndr_table_IEnumWbemClassObject, 1, NDR_OUT, NEXT_IN,
         THAT + "04000000 00000000 02000000 00000200 00000000 " + MIP + "02000000 " + Z},
        {"Next of nothing", &ndr_table_IEnumWbemClassObject, 1, NDR_OUT, THIS + "ffffffff 00000000",
         THAT + "00000000 00000000 00000000 00000000 " + Z},
        {"NextAsync carries the sink without an id", &ndr_table_IEnumWbemClassObject, 2, NDR_IN, "",
         THIS + "04000000 " + MIP},
        {"Clone of the enumerator without a copy", &ndr_table_IEnumWbemClassObject, 3, NDR_OUT, "", THAT + Z + Z},
        {"Skip", &ndr_table_IEnumWbemClassObject, 4, NDR_IN, "", THIS + "ffffffff 03000000"},
        {"Clone of the context with a copy", &ndr_table_IWbemContext, 0, NDR_OUT, "", THAT + "00000200 " + MIP + Z},
        {"BeginEnumeration", &ndr_table_IWbemContext, 2, NDR_IN, "", THIS + "ffffffff"},
        {"DeleteAll", &ndr_table_IWbemContext, 8, NDR_IN, "", THIS},
        {"EstablishPosition without locales", &ndr_table_IWbemLevel1Login, 0, NDR_IN, "", THIS + Z + "02000000"},
        {"RequestChallenge with an empty user", &ndr_table_IWbemLevel1Login, 1, NDR_IN, "",
         THIS + Z + "00000200 01000000 00000000 01000000 0000"},
        {"RequestChallenge reply", &ndr_table_IWbemLevel1Login, 1, NDR_OUT, "",
         THAT + "10000000 00000000 10000000 000102030405060708090a0b0c0d0e0f " + Z},
        {"WBEMLogin with a token", &ndr_table_IWbemLevel1Login, 2, NDR_IN, "",
         THIS + Z + "00000200 10000000 00000000 10000000 000102030405060708090a0b0c0d0e0f " + Z + MIP},
        {"WBEMLogin without a token", &ndr_table_IWbemLevel1Login, 2, NDR_IN, "", THIS + Z + Z + Z + MIP},
        {"NTLMLogin without context", &ndr_table_IWbemLevel1Login, 3, NDR_IN, "",
         THIS + "00000200 02000000 00000000 02000000 6100 0000 " + Z + Z + Z},
        {"NTLMLogin reply without namespace", &ndr_table_IWbemLevel1Login, 3, NDR_OUT, "", THAT + Z + Z},
        {"smart Next request", &ndr_table_IWbemWCOSmartEnum, 0, NDR_IN, "",
         THIS + G + "ffffffff 01000000 00000000 " + G},
        {"smart Next reply with three bytes", &ndr_table_IWbemWCOSmartEnum, 0, NDR_OUT, "",
         THAT + "01000000 03000000 00000200 03000000 616263 00 " + Z},
        {"smart Next reply without data", &ndr_table_IWbemWCOSmartEnum, 0, NDR_OUT, "",
         THAT + "01000000 00000000 " + Z + Z},
        {"Test reply with an enumerator", &ndr_table_IWbemFetchSmartEnum, 1, NDR_OUT, "", THAT + "00000200 " + MIP + Z},
        {"GetResultString reply", &ndr_table_IWbemCallResult, 1, NDR_OUT, "", THAT + BS_A + Z},
        {"GetCallStatus reply", &ndr_table_IWbemCallResult, 3, NDR_OUT, "", THAT + "ffffffff " + Z},
        {"SetStatus", &ndr_table_IWbemObjectSink, 0, NDR_IN, "", THIS + "ffffffff 05000000 " + BS_A + MIP},
        {"Indicate of three with a NULL second", &ndr_table_IWbemObjectSink, 1, NDR_IN, "",
         THIS + "03000000 03000000 00000200 00000000 04000200 " + MIP + MIP},
        {"Indicate of nothing", &ndr_table_IWbemObjectSink, 1, NDR_IN, "", THIS + Z + Z},
};

class WmiVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(WmiVectors, PullAndPushAgain)
{
	const Vector &v = GetParam();
	NdrCalls calls(v.t);
	Bytes prime = hex(v.prime.c_str());
	Bytes bytes = hex(v.bytes.c_str());
	for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
		Mem mem;
		void *r = calls.record(mem.ctx, v.opnum);
		// in members behind [ref] pointers are filled in place without
		// NDR_FLAG_REF_ALLOC: a first pull with it gives them storage
		if (v.half == NDR_IN) {
			ASSERT_EQ(calls.pull(mem.ctx, v.opnum, NDR_IN, bytes, r, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
		} else if (!v.prime.empty()) {
			ASSERT_EQ(calls.pull(mem.ctx, v.opnum, NDR_IN, prime, r, ref_alloc), NDR_ERR_SUCCESS);
		}
		ASSERT_EQ(calls.pull(mem.ctx, v.opnum, v.half, bytes, r, ref_alloc), NDR_ERR_SUCCESS);
		enum ndr_err_code err;
		EXPECT_EQ(to_hex(calls.push(mem.ctx, v.opnum, v.half, r, &err)), to_hex(bytes));
		EXPECT_EQ(err, NDR_ERR_SUCCESS);
	}
}

INSTANTIATE_TEST_SUITE_P(Calls, WmiVectors, ::testing::ValuesIn(vectors));

const Vector refusals[] = {
        {"Next sized for five of four", &ndr_table_IEnumWbemClassObject, 1, NDR_OUT, NEXT_IN,
         THAT + "05000000 00000000 01000000 00000000 01000000 " + Z},
        {"Next longer than its size", &ndr_table_IEnumWbemClassObject, 1, NDR_OUT, NEXT_IN,
         THAT + "04000000 00000000 05000000 " + Z + Z + Z + Z + Z + "05000000 " + Z},
        {"Next whose count disagrees with its length", &ndr_table_IEnumWbemClassObject, 1, NDR_OUT, NEXT_IN,
         THAT + "04000000 00000000 01000000 00000000 02000000 " + Z},
        {"Indicate of three said to be two", &ndr_table_IWbemObjectSink, 1, NDR_IN, "",
         THIS + "02000000 03000000 " + Z + Z + Z},
        {"RequestChallenge of eight bytes", &ndr_table_IWbemLevel1Login, 1, NDR_OUT, "",
         THAT + "10000000 00000000 08000000 0001020304050607 " + Z},
        {"RequestChallenge longer than its size", &ndr_table_IWbemLevel1Login, 1, NDR_OUT, "",
         THAT + "08000000 00000000 10000000 000102030405060708090a0b0c0d0e0f " + Z},
        {"WBEMLogin with a 15-byte token", &ndr_table_IWbemLevel1Login, 2, NDR_IN, "",
         THIS + Z + "00000200 0f000000 00000000 0f000000 000102030405060708090a0b0c0d0e 00 " + Z + MIP},
        {"smart Next with a buffer of another size", &ndr_table_IWbemWCOSmartEnum, 0, NDR_OUT, "",
         THAT + "01000000 03000000 00000200 05000000 6162636465 000000 " + Z},
};

class WmiRefusals : public ::testing::TestWithParam<Vector> {};

TEST_P(WmiRefusals, FailWithArraySize)
{
	Vector v = GetParam();
	v.err = NDR_ERR_ARRAY_SIZE;
	expect_refusal(v);
}

INSTANTIATE_TEST_SUITE_P(Calls, WmiRefusals, ::testing::ValuesIn(refusals));

TEST(WmiCalls, NextNeverStoresBeyondTheCallersArray)
{
	Mem mem;
	NdrCalls e(&ndr_table_IEnumWbemClassObject);
	struct IEnumWbemClassObject_Next r = {};
	ASSERT_EQ(e.pull(mem.ctx, 1, NDR_IN, hex(NEXT_IN.c_str()), &r), NDR_ERR_SUCCESS);
	struct MInterfacePointer **caller = r.out.apObjects;
	ASSERT_NE(caller, nullptr);
	// five ids would overrun four entries: refused before the first
	Bytes five = hex((THAT + "05000000 00000000 05000000 00000200 04000200 08000200 0c000200 10000200").c_str());
	struct ndr_pull *ndr = pull_over(mem.ctx, five);
	EXPECT_EQ(e.row(1)->ndr_pull(ndr, NDR_OUT, &r), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(caller[0], nullptr);

	// a push refuses more returned than asked for
	uint32_t returned = 5;
	r.out.puReturned = &returned;
	enum ndr_err_code err;
	EXPECT_TRUE(e.push(mem.ctx, 1, NDR_OUT, &r, &err).empty());
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
}

TEST(WmiCalls, RefPointersRefusedOnPush)
{
	Mem mem;
	enum ndr_err_code err;
	NdrCalls svc(&ndr_table_IWbemServices);
	struct MInterfacePointer ip = {};
	struct PutInstance pi = {};
	pi.in.pInst = &ip;
	EXPECT_TRUE(svc.push(mem.ctx, 11, NDR_IN, &pi, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	struct ExecMethodAsync em = {};
	em.in.pCtx = &ip;
	em.in.pResponseHandler = &ip;
	EXPECT_TRUE(svc.push(mem.ctx, 22, NDR_IN, &em, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	NdrCalls sink(&ndr_table_IWbemObjectSink);
	struct Indicate in = {};
	EXPECT_TRUE(sink.push(mem.ctx, 1, NDR_IN, &in, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	NdrCalls login(&ndr_table_IWbemLevel1Login);
	struct WBEMLogin wl = {};
	EXPECT_TRUE(login.push(mem.ctx, 2, NDR_IN, &wl, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}

TEST(WmiCalls, QueryAndNotificationQueryShareTheirBytes)
{
	Mem mem;
	NdrCalls svc(&ndr_table_IWbemServices);
	struct ExecQuery q = {};
	q.in.strQueryLanguage.text = "WQL";
	q.in.strQuery.text = "SELECT * FROM Win32_Process";
	q.in.lFlags = 0x30;
	struct ExecNotificationQuery n = {};
	n.in.strQueryLanguage = q.in.strQueryLanguage;
	n.in.strQuery = q.in.strQuery;
	n.in.lFlags = q.in.lFlags;
	EXPECT_EQ(to_hex(svc.push(mem.ctx, 17, NDR_IN, &q)), to_hex(svc.push(mem.ctx, 19, NDR_IN, &n)));
}

TEST(WmiCalls, Prints)
{
	Mem mem;
	NdrCalls login(&ndr_table_IWbemLevel1Login);
	struct WBEMLogin wl = {};
	ASSERT_EQ(login.pull(mem.ctx, 2, NDR_IN,
	                     hex((THIS + Z + "00000200 10000000 00000000 10000000 000102030405060708090a0b0c0d0eff " +
	                          "ffffffff " + MIP)
	                                 .c_str()),
	                     &wl, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	std::string p = login.print(mem.ctx, 2, NDR_IN, &wl);
	EXPECT_NE(p.find("AccessToken              : <redacted>"), std::string::npos) << p;
	EXPECT_EQ(p.find("0xff"), std::string::npos) << "no byte of the token is printed";
	EXPECT_NE(p.find("lFlags                   : -1\n"), std::string::npos) << p;

	NdrCalls svc(&ndr_table_IWbemServices);
	struct ExecMethodAsync em = {};
	struct MInterfacePointer ip = {};
	em.in.lFlags = 0xffffffff;
	em.in.pCtx = em.in.pInParams = em.in.pResponseHandler = &ip;
	EXPECT_NE(svc.print(mem.ctx, 22, NDR_IN, &em).find("lFlags                   : 0xffffffff (4294967295)"),
	          std::string::npos);

	NdrCalls e(&ndr_table_IEnumWbemClassObject);
	struct IEnumWbemClassObject_Next r = {};
	ASSERT_EQ(e.pull(mem.ctx, 1, NDR_IN, hex(NEXT_IN.c_str()), &r), NDR_ERR_SUCCESS);
	ASSERT_EQ(e.pull(mem.ctx, 1, NDR_OUT,
	                 hex((THAT + "04000000 00000000 02000000 00000200 00000000 " + MIP + "02000000 " + Z).c_str()),
	                 &r),
	          NDR_ERR_SUCCESS);
	p = e.print(mem.ctx, 1, NDR_OUT, &r);
	EXPECT_NE(p.find("apObjects: ARRAY(2)"), std::string::npos) << p;
	EXPECT_EQ(r.out.apObjects[1], nullptr);
	EXPECT_EQ(*r.out.puReturned, 2u);
}

TEST(WmiAllocFailures, EnumeratorRepliesAndSinkRequests)
{
	NdrCalls e(&ndr_table_IEnumWbemClassObject);
	Bytes prime = hex(NEXT_IN.c_str());
	EXPECT_GT(e.alloc_failures(
	                  1, &prime,
	                  hex((THAT + "04000000 00000000 02000000 00000200 04000200 " + MIP + MIP + "02000000 " + Z)
	                              .c_str()),
	                  true),
	          3u);
	NdrCalls svc(&ndr_table_IWbemServices);
	EXPECT_GT(svc.alloc_failures(0, nullptr, hex((THAT + "00000200 04000200 " + MIP + Z + Z).c_str()), true), 3u);
	NdrCalls sr(&ndr_table_IWbemCallResult);
	EXPECT_GT(sr.alloc_failures(1, nullptr, hex((THAT + BS_A + Z).c_str()), true), 2u);

	// a request with interface pointers and strings, pulled and pushed
	NdrCalls sink(&ndr_table_IWbemObjectSink);
	Bytes req = hex((THIS + "03000000 03000000 00000200 00000000 04000200 " + MIP + MIP).c_str());
	size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *m) {
		HPOOL_CTX *s = hpool_new(m);
		if (s == nullptr) {
			return NDR_ERR_ALLOC;
		}
		void *r = hpool_zero_size(s, sink.row(1)->struct_size);
		enum ndr_err_code err = NDR_ERR_ALLOC;
		if (r != nullptr) {
			DATA_BLOB blob = data_blob_const(req.data(), req.size());
			struct ndr_pull *ndr = ndr_pull_init_blob(&blob, s);
			if (ndr != nullptr) {
				ndr->flags |= NDR_FLAG_REF_ALLOC;
				err = sink.row(1)->ndr_pull(ndr, NDR_IN, r);
			}
		}
		if (err == NDR_ERR_SUCCESS) {
			struct ndr_push *p = ndr_push_init_ctx(s);
			err = p ? sink.row(1)->ndr_push(p, NDR_IN, r) : NDR_ERR_ALLOC;
		}
		hpool_free(s);
		return err;
	});
	EXPECT_GT(runs, 3u);
}

} // namespace
