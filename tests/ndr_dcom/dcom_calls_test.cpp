// The DCOM interfaces: tables and their registration, the call wire forms
// (resolver, activation, running object table and the object interfaces),
// the refusals of the pulls, and allocation failures in the replies that
// carry bindings and interface pointers.
#include "ndr_dcom/dcom_util.h"

#include <korvi/gen/ndr_dcom.h>
#include <korvi/gen/ndr_oxidresolver.h>
#include <korvi/gen/ndr_remact.h>
#include <korvi/gen/ndr_rot.h>

#include <string>
#include <vector>

using namespace dcom_test;

namespace {

// One string binding (tower 7, "ab") and no security binding.
const std::string DUAL = "06000000 0600 0500 0700 6100 6200 0000 0000 0000 ";

std::vector<const char *> pipe(const char *ep)
{
	return {ep};
}

const std::vector<const char *> epm = {"ncacn_np:[\\pipe\\epmapper]", "ncacn_ip_tcp:[135]", "ncalrpc:"};

const TableRow tables[] = {
        {&ndr_table_IOXIDResolver,
         "IOXIDResolver",
         "99fcfec4-5260-101b-bbcb-00aa0021347a",
         0,
         "Object Exporter ID Resolver",
         {"ResolveOxid", "SimplePing", "ComplexPing", "ServerAlive", "ResolveOxid2", "ServerAlive2"},
         epm},
        {&ndr_table_IRemoteActivation,
         "IRemoteActivation",
         "4d9f4ab8-7d1c-11cf-861e-0020af6e7c57",
         0,
         nullptr,
         {"RemoteActivation"},
         {"ncalrpc:", "ncacn_ip_tcp:[135]", "ncacn_np:[\\pipe\\epmapper]"}},
        {&ndr_table_rot,
         "rot",
         "b9e79e60-3d52-11ce-aaa1-00006901293f",
         0x00020000,
         nullptr,
         {"rot_add", "rot_remove", "rot_is_listed", "rot_get_interface_pointer", "rot_set_modification_time",
          "rot_get_modification_time", "rot_enum"},
         {"ncacn_np:[\\pipe\\epmapper]", "ncacn_ip_tcp:[135]", "ncalrpc:[EPMAPPER]"}},
        {&ndr_table_dcom_Unknown,
         "dcom_Unknown",
         "18f70770-8e64-11cf-9af1-0020af6e72f4",
         0,
         nullptr,
         {"UseProtSeq", "GetCustomProtseqInfo", "UpdateResolverBindings"},
         pipe("ncacn_np:[\\pipe\\dcom_Unknown]")},
        {&ndr_table_IUnknown,
         "IUnknown",
         "00000000-0000-0000-c000-000000000046",
         0,
         "Base interface for all COM interfaces",
         {"QueryInterface", "AddRef", "Release"},
         pipe("ncacn_np:[\\pipe\\IUnknown]")},
        {&ndr_table_IClassFactory,
         "IClassFactory",
         "00000001-0000-0000-c000-000000000046",
         0,
         nullptr,
         {"CreateInstance", "RemoteCreateInstance", "LockServer", "RemoteLockServer"},
         pipe("ncacn_np:[\\pipe\\IClassFactory]")},
        {&ndr_table_IRemUnknown,
         "IRemUnknown",
         "00000131-0000-0000-c000-000000000046",
         0,
         "Remote version of IUnknown",
         {"RemQueryInterface", "RemAddRef", "RemRelease"},
         pipe("ncacn_np:[\\pipe\\IRemUnknown]")},
        {&ndr_table_IClassActivator,
         "IClassActivator",
         "00000140-0000-0000-c000-000000000046",
         0,
         nullptr,
         {"GetClassObject"},
         pipe("ncacn_np:[\\pipe\\IClassActivator]")},
        {&ndr_table_ISCMLocalActivator,
         "ISCMLocalActivator",
         "00000136-0000-0000-c000-000000000046",
         0,
         nullptr,
         {"ISCMLocalActivator_CreateInstance"},
         pipe("ncacn_np:[\\pipe\\ISCMLocalActivator]")},
        {&ndr_table_IMachineLocalActivator,
         "IMachineLocalActivator",
         "c6f3ee72-ce7e-11d1-b71e-00c04fc3111a",
         0,
         nullptr,
         {"IMachineLocalActivator_foo"},
         pipe("ncacn_np:[\\pipe\\IMachineLocalActivator]")},
        {&ndr_table_ILocalObjectExporter,
         "ILocalObjectExporter",
         "e60c73e6-88f9-11cf-9af1-0020af6e72f4",
         0,
         nullptr,
         {"ILocalObjectExporter_Foo"},
         pipe("ncacn_np:[\\pipe\\ILocalObjectExporter]")},
        {&ndr_table_ISystemActivator,
         "ISystemActivator",
         "000001a0-0000-0000-c000-000000000046",
         0,
         nullptr,
         {"ISystemActivatorRemoteCreateInstance"},
         pipe("ncacn_np:[\\pipe\\ISystemActivator]")},
        {&ndr_table_IRemUnknown2,
         "IRemUnknown2",
         "00000143-0000-0000-c000-000000000046",
         0,
         nullptr,
         {"RemQueryInterface2"},
         pipe("ncacn_np:[\\pipe\\IRemUnknown2]")},
        {&ndr_table_IDispatch,
         "IDispatch",
         "00020400-0000-0000-c000-000000000046",
         0,
         nullptr,
         {"GetTypeInfoCount", "GetTypeInfo", "GetIDsOfNames", "Invoke"},
         pipe("ncacn_np:[\\pipe\\IDispatch]")},
        {&ndr_table_IMarshal,
         "IMarshal",
         "00000003-0000-0000-c000-000000000046",
         0,
         nullptr,
         {"MarshalInterface", "UnMarshalInterface"},
         pipe("ncacn_np:[\\pipe\\IMarshal]")},
        {&ndr_table_ICoffeeMachine,
         "ICoffeeMachine",
         "da23f6db-6f45-466c-9eed-0b65286f2d78",
         0,
         "ICoffeeMachine Interface",
         {"MakeCoffee"},
         pipe("ncacn_np:[\\pipe\\ICoffeeMachine]")},
        {&ndr_table_IStream,
         "IStream",
         "0000000c-0000-0000-c000-000000000046",
         0,
         "Stream",
         {"Read", "Write"},
         pipe("ncacn_np:[\\pipe\\IStream]")},
};

TEST(DcomTables, IdentityRowsAndLookup)
{
	for (const auto &row : tables) {
		check_table(row);
	}
}

const Vector vectors[] = {
        {"ResolveOxid request with two towers", &ndr_table_IOXIDResolver, 0, NDR_IN, "",
         "0807060504030201 0200 0000 02000000 0700 0f00"},
        {"ResolveOxid reply with bindings", &ndr_table_IOXIDResolver, 0, NDR_OUT, "",
         "00000200 " + DUAL + G + "0a000000 " + Z},
        {"ResolveOxid reply without bindings", &ndr_table_IOXIDResolver, 0, NDR_OUT, "", Z + G + "0a000000 " + Z},
        {"ComplexPing with empty sets", &ndr_table_IOXIDResolver, 2, NDR_IN, "",
         "0807060504030201 0100 0000 0000 0000 00000000 00000000"},
        {"ComplexPing reply", &ndr_table_IOXIDResolver, 2, NDR_OUT, "", "0807060504030201 0200 0000 " + Z},
        {"ServerAlive is empty", &ndr_table_IOXIDResolver, 3, NDR_IN, "", ""},
        {"ServerAlive2 reply", &ndr_table_IOXIDResolver, 5, NDR_OUT, "",
         "05000700 00000000 00000200 " + DUAL + "01 000000 " + Z},
        {"RemoteActivation request", &ndr_table_IRemoteActivation, 0, NDR_IN, "",
         THIS + G + Z + Z + "02000000 " + Z + "01000000 00000200 01000000 " + G + "0100 0000 01000000 0700"},
        {"RemoteActivation reply, no bindings, NULL interface", &ndr_table_IRemoteActivation, 0, NDR_OUT,
         THIS + G + Z + Z + "02000000 " + Z + "01000000 " + Z + "0000 0000 00000000",
         THAT + "0102030405060708 " + Z + G + "0a000000 05000700 " + Z + "01000000 " + Z + "01000000 " + Z + Z},
        {"RemoteActivation reply with bindings and an interface", &ndr_table_IRemoteActivation, 0, NDR_OUT,
         THIS + G + Z + Z + "02000000 " + Z + "01000000 " + Z + "0000 0000 00000000",
         THAT + "0102030405060708 00000200 " + DUAL + G + "0a000000 05000700 " + Z + "01000000 04000200 " + MIP +
                 "01000000 " + Z + Z},
        {"rot_remove request", &ndr_table_rot, 1, NDR_IN, "", "07000000"},
        {"rot_set_modification_time request has no padding to 8", &ndr_table_rot, 4, NDR_IN, "",
         "07000000 0102030405060708"},
        {"rot_enum request is empty", &ndr_table_rot, 6, NDR_IN, "", ""},
        {"rot_add request", &ndr_table_rot, 0, NDR_IN, "", "01000000 " + MIP + MIP},
        {"UseProtSeq carries nothing", &ndr_table_dcom_Unknown, 0, NDR_IN, "", ""},
        {"UpdateResolverBindings reply carries nothing", &ndr_table_dcom_Unknown, 2, NDR_OUT, "", ""},
        {"QueryInterface request without iid", &ndr_table_IUnknown, 0, NDR_IN, "", THIS + Z},
        {"QueryInterface reply without object", &ndr_table_IUnknown, 0, NDR_OUT, "", THAT + Z + Z},
        {"QueryInterface reply with object", &ndr_table_IUnknown, 0, NDR_OUT, "", THAT + "00000200 " + MIP + Z},
        {"CreateInstance request with nothing", &ndr_table_IClassFactory, 0, NDR_IN, "", THIS + Z + Z},
        {"LockServer byte follows the header", &ndr_table_IClassFactory, 2, NDR_IN, "", THIS + "01"},
        {"RemQueryInterface request", &ndr_table_IRemUnknown, 0, NDR_IN, "",
         THIS + "00000200 " + G + "05000000 0200 0000 04000200 02000000 " + G + G},
        {"RemQueryInterface reply", &ndr_table_IRemUnknown, 0, NDR_OUT, THIS + Z + "05000000 0200 0000 " + Z,
         THAT + "00000200 02000000 " + MIP + MIP + Z},
        {"RemAddRef with no references", &ndr_table_IRemUnknown, 1, NDR_IN, "", THIS + "0000 0000 00000000"},
        {"RemAddRef reply without results", &ndr_table_IRemUnknown, 1, NDR_OUT, THIS + "0000 0000 00000000",
         THAT + Z + Z},
        {"RemRelease with one reference", &ndr_table_IRemUnknown, 2, NDR_IN, "",
         THIS + "0100 0000 01000000 " + G + "01000000 02000000"},
        {"GetClassObject request is 40 bytes after the header", &ndr_table_IClassActivator, 0, NDR_IN, "",
         THIS + G + "01000000 02000000 " + G},
        {"GetClassObject reply has no status", &ndr_table_IClassActivator, 0, NDR_OUT, "", THAT + MIP},
        {"IMachineLocalActivator_foo request is empty", &ndr_table_IMachineLocalActivator, 0, NDR_IN, "", ""},
        {"ILocalObjectExporter_Foo reply is the status", &ndr_table_ILocalObjectExporter, 0, NDR_OUT, "", "05000000"},
        {"ISystemActivatorRemoteCreateInstance request", &ndr_table_ISystemActivator, 0, NDR_IN, "",
         THIS + "0100000000000000 " + MIP + "0200000000000000"},
        {"RemQueryInterface2 request", &ndr_table_IRemUnknown2, 0, NDR_IN, "",
         THIS + "00000200 " + G + "0300 0000 04000200 03000000 " + G + G + G},
        {"RemQueryInterface2 reply without arrays", &ndr_table_IRemUnknown2, 0, NDR_OUT, THIS + Z + "0300 0000 " + Z,
         THAT + Z + Z + Z},
        {"GetTypeInfo reply with a type info", &ndr_table_IDispatch, 1, NDR_OUT, "", THAT + "00000200 " + Z},
        {"GetTypeInfoCount reply", &ndr_table_IDispatch, 0, NDR_OUT, "", THAT + "00000200 0300 0000 " + Z},
        {"GetIDsOfNames request ends with lcid", &ndr_table_IDispatch, 2, NDR_IN, "",
         THIS + "00000200 " + G + "0200 0000 09040000"},
        {"GetIDsOfNames reply", &ndr_table_IDispatch, 2, NDR_OUT, THIS + Z + "0200 0000 09040000",
         THAT + "00000200 02000000 01000000 02000000 " + Z},
        {"Invoke reply with every pointer", &ndr_table_IDispatch, 3, NDR_OUT, "",
         THAT + "00000200 0100 0000 04000200 0800 0900 08000200 0a00 0000 0c000200 0b00 0000 " + Z},
        {"MarshalInterface reply", &ndr_table_IMarshal, 0, NDR_OUT, "", THAT + Z},
        {"MakeCoffee with a five letter flavour", &ndr_table_ICoffeeMachine, 0, NDR_IN, "",
         THIS + "06000000 00000000 06000000 6d006f00630068006100 0000"},
        {"Read reply of three of eight bytes", &ndr_table_IStream, 0, NDR_OUT, THIS + "08000000 " + Z,
         THAT + "08000000 00000000 03000000 010203 00 03000000 " + Z},
        {"Read reply of nothing", &ndr_table_IStream, 0, NDR_OUT, THIS + "08000000 " + Z,
         THAT + "08000000 00000000 00000000 00000000 " + Z},
        {"Write without data", &ndr_table_IStream, 1, NDR_IN, "", THIS + Z + "05000000"},
        {"Write of three bytes", &ndr_table_IStream, 1, NDR_IN, "", THIS + "00000200 03000000 010203 00 03000000"},
};

class DcomVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(DcomVectors, PullAndPushAgain)
{
	const Vector &v = GetParam();
	NdrCalls calls(v.t);
	Bytes prime = hex(v.prime.c_str());
	calls.expect_round_trip(v.opnum, v.half, v.prime.empty() ? nullptr : &prime, hex(v.bytes.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Calls, DcomVectors, ::testing::ValuesIn(vectors));

const std::string ACT_IN_HEAD = THIS + G + Z + Z + "02000000 " + Z;

const Vector refusals[] = {
        {"ResolveOxid with a size other than its count", &ndr_table_IOXIDResolver, 0, NDR_IN, "",
         "0807060504030201 0200 0000 03000000 0700 0f00 1000", NDR_ERR_ARRAY_SIZE},
        {"binding list without its end word", &ndr_table_IOXIDResolver, 0, NDR_OUT, "",
         "00000200 06000000 0600 0500 0700 6100 6200 0000", NDR_ERR_BUFSIZE},
        {"RemoteActivation with no interface", &ndr_table_IRemoteActivation, 0, NDR_IN, "",
         ACT_IN_HEAD + Z + Z + "0000 0000 00000000", NDR_ERR_RANGE},
        {"RemoteActivation with 32769 interfaces", &ndr_table_IRemoteActivation, 0, NDR_IN, "",
         ACT_IN_HEAD + "01800000 " + Z + "0000 0000 00000000", NDR_ERR_RANGE},
        {"RemoteActivation reply with more interfaces than asked", &ndr_table_IRemoteActivation, 0, NDR_OUT,
         ACT_IN_HEAD + "01000000 " + Z + "0000 0000 00000000",
         THAT + "0102030405060708 " + Z + G + "0a000000 05000700 " + Z + "02000000 " + Z + Z + "02000000 " + Z + Z + Z,
         NDR_ERR_ARRAY_SIZE},
        {"RemQueryInterface reply with another count", &ndr_table_IRemUnknown, 0, NDR_OUT,
         THIS + Z + "05000000 0200 0000 " + Z, THAT + "00000200 01000000 " + MIP + Z, NDR_ERR_ARRAY_SIZE},
        {"RemQueryInterface2 reply with fewer results", &ndr_table_IRemUnknown2, 0, NDR_OUT,
         THIS + Z + "0300 0000 " + Z, THAT + "00000200 02000000 " + Z + Z + Z + Z, NDR_ERR_ARRAY_SIZE},
        {"GetIDsOfNames reply with three ids for two names", &ndr_table_IDispatch, 2, NDR_OUT,
         THIS + Z + "0200 0000 09040000", THAT + "00000200 03000000 01000000 02000000 03000000 " + Z,
         NDR_ERR_ARRAY_SIZE},
        {"Read reply longer than its size", &ndr_table_IStream, 0, NDR_OUT, THIS + "08000000 " + Z,
         THAT + "08000000 00000000 09000000 010203040506070809 000000 09000000 " + Z, NDR_ERR_ARRAY_SIZE},
        {"Read reply sized for another request", &ndr_table_IStream, 0, NDR_OUT, THIS + "10000000 " + Z,
         THAT + "08000000 00000000 03000000 010203 00 03000000 " + Z, NDR_ERR_ARRAY_SIZE},
        {"Read reply whose count disagrees", &ndr_table_IStream, 0, NDR_OUT, THIS + "08000000 " + Z,
         THAT + "08000000 00000000 03000000 010203 00 04000000 " + Z, NDR_ERR_ARRAY_SIZE},
        {"Write whose count follows another size", &ndr_table_IStream, 1, NDR_IN, "",
         THIS + "00000200 03000000 010203 00 04000000", NDR_ERR_ARRAY_SIZE},
        {"MakeCoffee without terminator", &ndr_table_ICoffeeMachine, 0, NDR_IN, "",
         THIS + "02000000 00000000 02000000 61006200", NDR_ERR_ARRAY_SIZE},
};

class DcomRefusals : public ::testing::TestWithParam<Vector> {};

TEST_P(DcomRefusals, Fail)
{
	expect_refusal(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, DcomRefusals, ::testing::ValuesIn(refusals));

TEST(DcomCalls, InHalfPullPreparesTheOutHalf)
{
	Mem mem;
	// ComplexPing: the in-out SetId is copied to the out half
	struct ComplexPing cp = {};
	NdrCalls oxid(&ndr_table_IOXIDResolver);
	ASSERT_EQ(oxid.pull(mem.ctx, 2, NDR_IN, hex("0807060504030201 0100 0000 0000 0000 00000000 00000000"), &cp),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(cp.out.SetId, nullptr);
	EXPECT_EQ(*cp.out.SetId, 0x0102030405060708ull);
	EXPECT_NE(cp.in.AddToSet, nullptr);

	// RemoteActivation: NULL interface pointers, no results yet
	struct RemoteActivation ra = {};
	NdrCalls act(&ndr_table_IRemoteActivation);
	ASSERT_EQ(
	        act.pull(mem.ctx, 0, NDR_IN, hex((ACT_IN_HEAD + "02000000 " + Z + "0000 0000 00000000").c_str()), &ra),
	        NDR_ERR_SUCCESS);
	ASSERT_NE(ra.out.ifaces, nullptr);
	EXPECT_EQ(ra.out.ifaces[1], nullptr);
	EXPECT_EQ(ra.out.results, nullptr);
	ASSERT_NE(ra.out.pdsaOxidBindings, nullptr);
	EXPECT_EQ(*ra.out.pdsaOxidBindings, nullptr);

	// GetClassObject: both out targets zeroed
	struct GetClassObject gc = {};
	NdrCalls ca(&ndr_table_IClassActivator);
	ASSERT_EQ(ca.pull(mem.ctx, 0, NDR_IN, hex((THIS + G + "01000000 02000000 " + G).c_str()), &gc),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(gc.out.data, nullptr);
	EXPECT_EQ(gc.out.data->size, 0u);
}

TEST(DcomCalls, PushRefusals)
{
	Mem mem;
	enum ndr_err_code err;
	// a NULL [ref] out target writes nothing of the half
	struct GetClassObject gc = {};
	struct ORPCTHAT that = {};
	gc.out.ORPCthat = &that;
	NdrCalls ca(&ndr_table_IClassActivator);
	EXPECT_TRUE(ca.push(mem.ctx, 0, NDR_OUT, &gc, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	// call flags: 0x40 alone marshals nothing, 0x80 is refused
	EXPECT_TRUE(ca.push(mem.ctx, 0, NDR_SET_VALUES, &gc, &err).empty());
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	ca.push(mem.ctx, 0, 0x80, &gc, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
	// a Read reply may not carry more than was asked for
	uint8_t buf[4] = {1, 2, 3, 4};
	uint32_t n = 4;
	struct Read rd = {};
	rd.in.num_requested = 3;
	rd.out.ORPCthat = &that;
	rd.out.pv = buf;
	rd.out.num_read = &n;
	NdrCalls st(&ndr_table_IStream);
	EXPECT_TRUE(st.push(mem.ctx, 0, NDR_OUT, &rd, &err).empty());
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
	// MakeCoffee without a flavour writes not even the header
	struct MakeCoffee mc = {};
	NdrCalls cm(&ndr_table_ICoffeeMachine);
	EXPECT_TRUE(cm.push(mem.ctx, 0, NDR_IN, &mc, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}

TEST(DcomCalls, Prints)
{
	Mem mem;
	NdrCalls un(&ndr_table_IUnknown);
	struct AddRef ar = {};
	struct ORPCTHAT that = {};
	ar.out.ORPCthat = &that;
	ar.out.result = 3;
	EXPECT_NE(un.print(mem.ctx, 1, NDR_OUT, &ar).find("result                   : 0x00000003 (3)"),
	          std::string::npos);

	NdrCalls oxid(&ndr_table_IOXIDResolver);
	struct ResolveOxid ro = {};
	ASSERT_EQ(oxid.pull(mem.ctx, 0, NDR_OUT, hex((Z + G + "0a000000 " + Z).c_str()), &ro, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	std::string p = oxid.print(mem.ctx, 0, NDR_OUT, &ro);
	EXPECT_NE(p.find("ppdsaOxidBindings        : *\n"), std::string::npos) << p;
	EXPECT_NE(p.find("ppdsaOxidBindings        : NULL\n"), std::string::npos) << p;

	NdrCalls du(&ndr_table_dcom_Unknown);
	struct UseProtSeq up = {};
	EXPECT_EQ(du.print(mem.ctx, 0, NDR_IN | NDR_OUT, &up),
	          "    UseProtSeq: struct UseProtSeq\n        in: struct UseProtSeq\n        out: struct UseProtSeq\n");
}

TEST(DcomRemqiresult, AlignsItsStdobjref)
{
	Mem mem;
	struct REMQIRESULT q = {};
	q.hResult = WERR_OK;
	q.std.cPublicRefs = 5;
	struct ndr_push *ndr = ndr_push_init_ctx(mem.ctx);
	ASSERT_EQ(ndr_push_REMQIRESULT(ndr, NDR_SCALARS | NDR_BUFFERS, &q), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 48u);
	ndr = ndr_push_init_ctx(mem.ctx);
	ASSERT_EQ(ndr_push_uint32(ndr, NDR_SCALARS, 0), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_REMQIRESULT(ndr, NDR_SCALARS | NDR_BUFFERS, &q), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset - 4, 44u);
	struct REMQIRESULT back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_REMQIRESULT, Bytes(ndr->data + 4, ndr->data + ndr->offset), &back),
	          NDR_ERR_BUFSIZE)
	        << "pulled at offset 0 it expects the padding";
	struct ndr_pull *p = pull_over(mem.ctx, Bytes(ndr->data, ndr->data + ndr->offset));
	p->offset = 4;
	ASSERT_EQ(ndr_pull_REMQIRESULT(p, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.std.cPublicRefs, 5u);
}

TEST(DcomAllocFailures, RepliesWithBindingsAndInterfaces)
{
	NdrCalls act(&ndr_table_IRemoteActivation);
	Bytes prime = hex((ACT_IN_HEAD + "01000000 " + Z + "0000 0000 00000000").c_str());
	Bytes reply = hex((THAT + "0102030405060708 00000200 " + DUAL + G + "0a000000 05000700 " + Z +
	                   "01000000 04000200 " + MIP + "01000000 " + Z + Z)
	                          .c_str());
	EXPECT_GT(act.alloc_failures(0, &prime, reply, true), 5u);
	NdrCalls oxid(&ndr_table_IOXIDResolver);
	EXPECT_GT(oxid.alloc_failures(5, nullptr,
	                              hex(("05000700 00000000 00000200 " + DUAL + "01 000000 " + Z).c_str()), true),
	          3u);
}

} // namespace
