// Event log 6: the variant list and its arrays with their range limits,
// the calls' layouts through the table rows, and allocation failures.
#include "ndr_eventlog6/eventlog6_util.h"

#include <vector>

using namespace eventlog6_test;

namespace {

Bytes push_list(HPOOL_CTX *mem, const struct eventlog6_EvtRpcVariantList *l, enum ndr_err_code *err = nullptr)
{
	return push(mem, ndr_push_eventlog6_EvtRpcVariantList, l, 0, err);
}

enum ndr_err_code pull_list(HPOOL_CTX *mem, const Bytes &b, struct eventlog6_EvtRpcVariantList *l)
{
	struct ndr_pull *ndr = pull_over(mem, b, 0);
	memset(l, 0, sizeof(*l));
	enum ndr_err_code e = ndr_pull_eventlog6_EvtRpcVariantList(ndr, NDR_SCALARS | NDR_BUFFERS, l);
	return e == NDR_ERR_SUCCESS && ndr->offset != ndr->data_size ? NDR_ERR_UNREAD_BYTES : e;
}

} // namespace

// A list mixing a string, a GUID, an empty array, a hyper and the null
// arm: all scalar parts first, then each union; it reads back equal.
TEST(Eventlog6Types, VariantListLayoutAndRoundTrip)
{
	Mem m;
	struct GUID g = example_guid();
	union eventlog6_EvtRpcVariantUnion u[5] = {};
	u[0].stringVal = "ab";
	u[1].guidVal = &g;
	u[2].uint32Array = {0, nullptr};
	u[3].uint64Val = 0x0102030405060708ull;
	u[4].nullVal = -1;
	struct eventlog6_EvtRpcVariant v[5] = {{EvtRpcVarTypeString, 1, &u[0]},
	                                       {EvtRpcVarTypeGuid, 2, &u[1]},
	                                       {EvtRpcVarTypeUInt32Array, 3, &u[2]},
	                                       {EvtRpcVarTypeUInt64, 4, &u[3]},
	                                       {EvtRpcVarTypeNull, 5, &u[4]}};
	struct eventlog6_EvtRpcVariantList l = {5, v};
	enum ndr_err_code err;
	Bytes b = push_list(m.ctx, &l, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	std::string want = "05000000 00000200 05000000"
	                   " 04000000 01000000 f1aef1ae 05000000 02000000 f1aef1ae 07000000 03000000 f1aef1ae"
	                   " 03000000 04000000 f1aef1ae 00000000 05000000 f1aef1ae"
	                   " 04000000 04000200 03000000 00000000 03000000 6100 6200 0000 0000"
	                   " 05000000 08000200 " +
	                   to_hex(push(m.ctx, ndr_push_GUID, &g)) +
	                   " 07000000 00000000 00000000"
	                   " 03000000 00000000 0807060504030201"
	                   " 00000000 ffffffff";
	EXPECT_EQ(to_hex(b), to_hex(hex(want.c_str())));

	struct eventlog6_EvtRpcVariantList back = {};
	ASSERT_EQ(pull_list(m.ctx, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.count, 5u);
	EXPECT_STREQ(back.props[0].var->stringVal, "ab");
	EXPECT_EQ(memcmp(back.props[1].var->guidVal, &g, sizeof g), 0);
	EXPECT_EQ(back.props[2].var->uint32Array.count, 0u);
	EXPECT_EQ(back.props[3].var->uint64Val, 0x0102030405060708ull);
	EXPECT_EQ(back.props[4].var->nullVal, -1);
	EXPECT_EQ(back.props[4].flags, 5u);
	EXPECT_EQ(to_hex(push_list(m.ctx, &back)), to_hex(b));

	// the print names the arm under "var"
	char *s = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_eventlog6_EvtRpcVariant>, "v", &v[3]);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(std::string(s).find("var                      : union eventlog6_EvtRpcVariantUnion(case 3)\n"),
	          std::string::npos)
	        << s;
	EXPECT_NE(std::string(s).find("uint64Val                : 0x0102030405060708"), std::string::npos) << s;

	// a string array with a NULL element carries id 0 and no string
	const char *strs[3] = {"x", nullptr, ""};
	union eventlog6_EvtRpcVariantUnion su = {};
	su.stringArray = {3, strs};
	struct eventlog6_EvtRpcVariant sv = {EvtRpcVarTypeStringArray, 0, &su};
	struct eventlog6_EvtRpcVariantList sl = {1, &sv};
	b = push_list(m.ctx, &sl);
	EXPECT_EQ(to_hex(b), to_hex(hex("01000000 00000200 01000000 09000000 00000000 f1aef1ae"
	                                " 09000000 03000000 04000200 03000000 08000200 00000000 0c000200"
	                                " 02000000 00000000 02000000 7800 0000 01000000 00000000 01000000 0000")));
	ASSERT_EQ(pull_list(m.ctx, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.props[0].var->stringArray.ptr[0], "x");
	EXPECT_EQ(back.props[0].var->stringArray.ptr[1], nullptr);
	EXPECT_STREQ(back.props[0].var->stringArray.ptr[2], "");
}

// One above each count limit fails on pull before the pointer; the limit
// itself pulls (checked without the elements: the pointer is NULL).
TEST(Eventlog6Types, CountLimitsAndBadLevels)
{
	struct Limit {
		uint32_t type;
		uint32_t limit;
	} limits[] = {{EvtRpcVarTypeboolean8Array, 2097152},
	              {EvtRpcVarTypeUInt32Array, 524288},
	              {EvtRpcVarTypeUInt64Array, 262144},
	              {EvtRpcVarTypeStringArray, 4096},
	              {EvtRpcVarTypeGuidArray, 131072}};
	auto list_of = [](uint32_t type, uint32_t count) {
		char buf[160];
		snprintf(buf, sizeof buf,
		         "01000000 00000200 01000000 %02x000000 00000000 f1aef1ae %02x000000 %02x%02x%02x%02x 00000000",
		         type, type, count & 0xff, (count >> 8) & 0xff, (count >> 16) & 0xff, count >> 24);
		return hex(buf);
	};
	for (const Limit &l : limits) {
		SCOPED_TRACE(l.type);
		Mem m;
		struct eventlog6_EvtRpcVariantList back = {};
		EXPECT_EQ(pull_list(m.ctx, list_of(l.type, l.limit), &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(pull_list(m.ctx, list_of(l.type, l.limit + 1), &back), NDR_ERR_RANGE);
	}

	Mem m;
	// pushes never check: 300 variants push, and fail to pull
	std::vector<union eventlog6_EvtRpcVariantUnion> us(300);
	std::vector<struct eventlog6_EvtRpcVariant> vs(300);
	for (size_t i = 0; i < vs.size(); i++) {
		us[i].uint32Val = (uint32_t)i;
		vs[i] = {EvtRpcVarTypeUInt32, 0, &us[i]};
	}
	struct eventlog6_EvtRpcVariantList big = {300, vs.data()};
	enum ndr_err_code err;
	Bytes b = push_list(m.ctx, &big, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	struct eventlog6_EvtRpcVariantList back = {};
	EXPECT_EQ(pull_list(m.ctx, b, &back), NDR_ERR_RANGE);

	union eventlog6_EvtRpcVariantUnion u = {};
	struct eventlog6_EvtRpcVariant bad = {(enum eventlog6_EvtRpcVariantType)11, 0, &u};
	struct eventlog6_EvtRpcVariantList one = {1, &bad};
	push_list(m.ctx, &one, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	bad.var = nullptr;
	push_list(m.ctx, &one, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	// the union's own discriminant must match the variant's type
	EXPECT_EQ(
	        pull_list(m.ctx, hex("01000000 00000200 01000000 02000000 00000000 f1aef1ae 03000000 05000000"), &back),
	        NDR_ERR_BAD_SWITCH);
	// the array size must match count
	EXPECT_EQ(pull_list(m.ctx,
	                    hex("01000000 00000200 01000000 07000000 00000000 f1aef1ae 07000000 02000000 04000200"
	                        " 01000000 09000000"),
	                    &back),
	          NDR_ERR_ARRAY_SIZE);
}

TEST(Eventlog6Calls, WireVectorsRoundTrip)
{
	struct Vector {
		const char *what;
		uint32_t opnum;
		int half;
		const char *prime;
		const char *hex;
	} vectors[] = {
	        {"wait async", NDR_EVENTLOG6_EVTRPCREMOTESUBSCRIPTIONWAITASYNC, NDR_IN, nullptr,
	         "01000000 000102030405060708090a0b0c0d0e0f"},
	        {"controllable operation", NDR_EVENTLOG6_EVTRPCREGISTERCONTROLLABLEOPERATION, NDR_IN, nullptr, ""},
	        {"close request", NDR_EVENTLOG6_EVTRPCCLOSE, NDR_IN, nullptr,
	         "00000200 01000000 000102030405060708090a0b0c0d0e0f"},
	        {"close reply, handle gone", NDR_EVENTLOG6_EVTRPCCLOSE, NDR_OUT, nullptr, "00000000 00000000"},
	        {"open log reply", NDR_EVENTLOG6_EVTRPCOPENLOGHANDLE, NDR_OUT, nullptr,
	         "01000000 000102030405060708090a0b0c0d0e0f 02000000 03000000 04000000 00000000"},
	        {"query next reply", NDR_EVENTLOG6_EVTRPCQUERYNEXT, NDR_OUT, nullptr,
	         "01000000 00000200 01000000 00000000 04000200 01000000 03000000 03000000 08000200 03000000 616263 00"
	         " 00000000"},
	        {"render", NDR_EVENTLOG6_EVTRPCMESSAGERENDERDEFAULT, NDR_IN, nullptr,
	         "02000000 02000000 0102 0000 07000000 00000000 00000000 00000000 00010000"},
	        {"channel list", NDR_EVENTLOG6_EVTRPCGETCHANNELLIST, NDR_OUT, nullptr,
	         "02000000 00000200 02000000 04000200 00000000 02000000 00000000 02000000 4100 0000 00000000"},
	        {"display name", NDR_EVENTLOG6_EVTRPCGETCLASSICLOGDISPLAYNAME, NDR_OUT, nullptr,
	         "00000200 4100 0000 00000000"},
	        {"log file info", NDR_EVENTLOG6_EVTRPCGETLOGFILEINFO, NDR_OUT,
	         "01000000 000102030405060708090a0b0c0d0e0f 05000000 03000000", "03000000 616263 00 03000000 00000000"},
	};
	for (const auto &v : vectors) {
		SCOPED_TRACE(v.what);
		Bytes prime = v.prime ? hex(v.prime) : Bytes();
		calls.expect_round_trip(v.opnum, v.half, v.prime ? &prime : nullptr, hex(v.hex));
	}
}

// The range of the record arrays bounds how many there are, not what each
// holds: an index past 1 KiB and a 64 KiB size are a plain reply of every
// call that returns records.
TEST(Eventlog6Calls, RecordOffsetsAndSizesAboveTheCountLimit)
{
	const char *reply = "01000000 00000200 01000000 01040000 04000200 01000000 00000100"
	                    " 03000000 08000200 03000000 616263 00 00000000";
	for (uint32_t op : {NDR_EVENTLOG6_EVTRPCREMOTESUBSCRIPTIONNEXTASYNC, NDR_EVENTLOG6_EVTRPCREMOTESUBSCRIPTIONNEXT,
	                    NDR_EVENTLOG6_EVTRPCQUERYNEXT}) {
		SCOPED_TRACE(ndr_table_eventlog6.calls[op].name);
		calls.expect_round_trip(op, NDR_OUT, nullptr, hex(reply));
		// the count is still bounded
		Mem m;
		void *r = calls.record(m.ctx, op);
		EXPECT_EQ(calls.pull(m.ctx, op, NDR_OUT, hex("01040000 00000200 01040000"), r, NDR_FLAG_REF_ALLOC),
		          NDR_ERR_RANGE);
	}
}

// Bounded strings and sizes refused on pull; the ends of the pattern.
TEST(Eventlog6Calls, RefusesOutOfRange)
{
	struct Bad {
		const char *what;
		uint32_t opnum;
		int half;
		const char *hex;
		enum ndr_err_code err;
	} bad[] = {
	        {"empty query (size below 1)", NDR_EVENTLOG6_EVTRPCOPENLOGHANDLE, NDR_IN,
	         "00000000 00000000 00000000 00000000", NDR_ERR_RANGE},
	        {"channel of 513", NDR_EVENTLOG6_EVTRPCASSERTCONFIG, NDR_IN,
	         "01020000 00000000 01000000 0000 0000 00000000", NDR_ERR_RANGE},
	        {"sizeEventId 0", NDR_EVENTLOG6_EVTRPCMESSAGERENDERDEFAULT, NDR_IN, "00000000 00000000", NDR_ERR_RANGE},
	        {"eventId count other than its size", NDR_EVENTLOG6_EVTRPCMESSAGERENDERDEFAULT, NDR_IN,
	         "02000000 01000000 01 000000 07000000 00000000 00000000 00000000 00010000", NDR_ERR_ARRAY_SIZE},
	        {"1025 indices", NDR_EVENTLOG6_EVTRPCQUERYNEXT, NDR_OUT, "01040000 00000200 01040000", NDR_ERR_RANGE},
	        {"8193 channels", NDR_EVENTLOG6_EVTRPCGETCHANNELLIST, NDR_OUT, "01200000 00000200 01200000",
	         NDR_ERR_RANGE},
	};
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.what);
		Mem m;
		void *r = calls.record(m.ctx, b.opnum);
		EXPECT_EQ(calls.pull(m.ctx, b.opnum, b.half, hex(b.hex), r, NDR_FLAG_REF_ALLOC), b.err);
	}
	Mem m;
	for (uint32_t op = 0; op < ndr_table_eventlog6.num_calls; op++) {
		void *r = calls.record(m.ctx, op);
		enum ndr_err_code err;
		calls.push(m.ctx, op, NDR_OUT, r, &err);
		EXPECT_EQ(err, op == NDR_EVENTLOG6_EVTRPCREMOTESUBSCRIPTIONWAITASYNC ||
		                               op == NDR_EVENTLOG6_EVTRPCCANCEL ||
		                               op == NDR_EVENTLOG6_EVTRPCASSERTCONFIG ||
		                               op == NDR_EVENTLOG6_EVTRPCRETRACTCONFIG
		                       ? NDR_ERR_SUCCESS
		                       : NDR_ERR_INVALID_POINTER)
		        << ndr_table_eventlog6.calls[op].name;
		calls.push(m.ctx, op, 0x80, r, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS);
	}
	EXPECT_EQ(ndr_table_eventlog6.num_calls, 29u);
	EXPECT_STREQ(ndr_table_eventlog6.calls[28].name, "eventlog6_EvtRpcGetClassicLogDisplayName");
}

TEST(Eventlog6Calls, AllocationFailuresOverPulls)
{
	const char *list =
	        "02000000 00000200 02000000 04000000 00000000 f1aef1ae 09000000 00000000 f1aef1ae"
	        " 04000000 04000200 02000000 00000000 02000000 6100 0000"
	        " 09000000 02000000 08000200 02000000 0c000200 00000000 02000000 00000000 02000000 7800 0000";
	calls.alloc_failures(NDR_EVENTLOG6_EVTRPCGETCHANNELCONFIG, nullptr,
	                     hex((std::string(list) + " 00000000").c_str()), true);
	calls.alloc_failures(NDR_EVENTLOG6_EVTRPCGETCHANNELLIST, nullptr,
	                     hex("02000000 00000200 02000000 04000200 00000000 02000000 00000000 02000000 4100 0000"
	                         " 00000000"),
	                     true);
	Bytes render = hex("02000000 02000000 0102 0000 07000000 00000000 00000000 00000000 00010000");
	calls.alloc_failures(NDR_EVENTLOG6_EVTRPCMESSAGERENDERDEFAULT, &render,
	                     hex("03000000 05000000 00000200 03000000 616263 00 01000000 02000000 03000000 00000000"),
	                     true);
}
