// The event log calls through ndr_table_eventlog: request layouts, what the
// in-pull prepares, the sized out buffers and the calls without
// parameters.
#include "ndr_mgmt/mgmt_util.h"

#include <korvi/gen/ndr_eventlog.h>

using namespace mgmt_test;

namespace {

const NdrCalls elog(&ndr_table_eventlog);

const char *kHandle = "01000000 000102030405060708090a0b0c0d0e0f";

} // namespace

TEST(EventlogCalls, ReportEventLayout)
{
	Mem m;
	struct policy_handle h = {};
	struct lsa_String empty = {0, 0, ""};
	struct eventlog_ReportEventW r = {};
	r.in.handle = &h;
	r.in.timestamp = 1;
	r.in.event_type = EVENTLOG_WARNING_TYPE;
	r.in.event_category = 3;
	r.in.event_id = 4;
	r.in.servername = &empty;
	enum ndr_err_code err;
	Bytes b = elog.push(m.ctx, NDR_EVENTLOG_REPORTEVENTW, NDR_IN, &r, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(b),
	          to_hex(hex("00000000 00000000000000000000000000000000 01000000 0200 0300 04000000 0000 0000"
	                     " 00000000 0000 0000 00000200 00000000 00000000 00000000"
	                     " 00000000 00000000 00000000 0000 0000 00000000 00000000")));
	ASSERT_EQ(b.size(), 84u);

	// two strings: the element ids first, then each string, as peers have it
	struct lsa_String s1 = {0, 0, "ab"}, s2 = {0, 0, "c"};
	struct lsa_String *strs[2] = {&s1, &s2};
	r.in.num_of_strings = 2;
	r.in.strings = strs;
	b = elog.push(m.ctx, NDR_EVENTLOG_REPORTEVENTW, NDR_IN, &r, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_NE(to_hex(b).find(to_hex(hex("04000200 02000000 08000200 0c000200 0400 0400 10000200 02000000 00000000"
	                                    " 02000000 61006200 0200 0200 14000200"))),
	          std::string::npos)
	        << to_hex(b);
	elog.expect_round_trip(NDR_EVENTLOG_REPORTEVENTW, NDR_IN, nullptr, b);

	// a string count the array does not have fails after the in half
	r.in.num_of_strings = 1;
	Bytes bad = b;
	bad[32] = 1;
	struct eventlog_ReportEventW back = {};
	EXPECT_EQ(elog.pull(m.ctx, NDR_EVENTLOG_REPORTEVENTW, NDR_IN, bad, &back), NDR_ERR_ARRAY_SIZE);
	bad[32] = 0x01;
	bad[33] = 0x01; // 257 strings
	EXPECT_EQ(elog.pull(m.ctx, NDR_EVENTLOG_REPORTEVENTW, NDR_IN, bad, &back), NDR_ERR_RANGE);
}

TEST(EventlogCalls, ReadAndInformationBuffers)
{
	struct Vector {
		const char *what;
		uint32_t opnum;
		std::string prime, reply;
	} vectors[] = {
	        {"read", NDR_EVENTLOG_READEVENTLOGW, std::string(kHandle) + " 05000000 00000000 04000000",
	         "04000000 01020304 04000000 10000000 00000000"},
	        {"log information", NDR_EVENTLOG_GETLOGINFORMATION, std::string(kHandle) + " 00000000 04000000",
	         "04000000 01000000 04000000 00000000"},
	        {"close", NDR_EVENTLOG_CLOSEEVENTLOG, kHandle, std::string(kHandle) + " 00000000"},
	        {"number", NDR_EVENTLOG_GETNUMRECORDS, kHandle, "07000000 00000000"},
	};
	for (const auto &v : vectors) {
		SCOPED_TRACE(v.what);
		Bytes prime = hex(v.prime.c_str());
		elog.expect_round_trip(v.opnum, NDR_OUT, &prime, hex(v.reply.c_str()));
		elog.alloc_failures(v.opnum, &prime, hex(v.reply.c_str()));
	}
	// the reply's size must be the one asked for, and the request's bound holds
	Mem m;
	struct eventlog_ReadEventLogW r = {};
	ASSERT_EQ(elog.pull(m.ctx, NDR_EVENTLOG_READEVENTLOGW, NDR_IN, hex(vectors[0].prime.c_str()), &r),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(r.out.data, nullptr);
	EXPECT_EQ(elog.pull(m.ctx, NDR_EVENTLOG_READEVENTLOGW, NDR_OUT,
	                    hex("05000000 0102030405 000000 04000000 10000000 00000000"), &r),
	          NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(elog.pull(m.ctx, NDR_EVENTLOG_READEVENTLOGW, NDR_IN,
	                    hex((std::string(kHandle) + " 05000000 00000000 00000800").c_str()), &r),
	          NDR_ERR_RANGE);
	struct eventlog_CloseEventLog c = {};
	ASSERT_EQ(elog.pull(m.ctx, NDR_EVENTLOG_CLOSEEVENTLOG, NDR_IN, hex(kHandle), &c), NDR_ERR_SUCCESS);
	EXPECT_NE(c.out.handle, c.in.handle);
	EXPECT_EQ(c.out.handle->handle_type, 1u) << "the in handle copied to the out half";
}

TEST(EventlogCalls, CallsWithoutParameters)
{
	const uint32_t ops[] = {6, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
	ASSERT_EQ(ndr_table_eventlog.num_calls, 25u);
	for (uint32_t op : ops) {
		SCOPED_TRACE(ndr_table_eventlog.calls[op].name);
		Mem m;
		void *r = elog.record(m.ctx, op);
		EXPECT_EQ(to_hex(elog.push(m.ctx, op, NDR_IN, r)), "");
		elog.expect_round_trip(op, NDR_OUT, nullptr, hex("220000c0"));
		std::string name = ndr_table_eventlog.calls[op].name;
		EXPECT_EQ(call_print(elog, m.ctx, op, NDR_IN | NDR_OUT, r),
		          name + ": struct " + name + "\n    in: struct " + name + "\n    out: struct " + name +
		                  "\n        result                   : "
		                  "NT_STATUS_OK\n");
	}
	EXPECT_STREQ(ndr_table_eventlog.calls[24].name, "eventlog_ReportEventAndSourceW");
	EXPECT_STREQ(ndr_table_eventlog.endpoints->names[0], "ncacn_np:[\\pipe\\eventlog]");
}
