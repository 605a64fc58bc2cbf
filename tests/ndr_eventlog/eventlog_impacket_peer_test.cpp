// impacket's even module and tshark read the event log calls we push, and
// we pull the requests impacket packs. ReportEventW goes one way only:
// impacket cannot unpack that request (not even its own), and tshark reads
// its event type as 32 bits where impacket and we write 16; impacket's
// encoder puts all string ids before the first string, as we do.
#include "ndr_mgmt/mgmt_util.h"

#include "common/dcerpc_capture.h"

#include <korvi/gen/ndr_eventlog.h>

#include <map>
#include <sstream>

using namespace mgmt_test;

namespace {

const NdrCalls elog(&ndr_table_eventlog);

std::string impacket(const std::string &args)
{
	return script_output("tests/ndr_eventlog/impacket_even.py", args);
}

} // namespace

TEST(EventlogImpacket, RequestsBothWays)
{
	Mem m;
	std::map<std::string, Bytes> packed;
	std::istringstream lines(impacket("encode"));
	std::string opnum, data;
	while (lines >> opnum >> data) {
		packed[opnum] = hex(data.c_str());
	}
	ASSERT_EQ(packed.size(), 2u) << impacket("encode");

	struct eventlog_ReportEventW r = {};
	ASSERT_EQ(elog.pull(m.ctx, NDR_EVENTLOG_REPORTEVENTW, NDR_IN, packed["11"], &r, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(r.in.event_id, 1000u);
	EXPECT_STREQ(r.in.servername->string, "HOST");
	ASSERT_EQ(r.in.num_of_strings, 2);
	EXPECT_STREQ(r.in.strings[0]->string, "ab");
	EXPECT_STREQ(r.in.strings[1]->string, "c");
	EXPECT_EQ(r.in.data[1], 2);

	struct eventlog_OpenEventLogW o = {};
	ASSERT_EQ(elog.pull(m.ctx, NDR_EVENTLOG_OPENEVENTLOGW, NDR_IN, packed["7"], &o, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(o.in.unknown0, nullptr);
	EXPECT_STREQ(o.in.logname->string, "Application");
	struct lsa_String sys = {0, 0, "System"};
	o.in.logname = &sys;
	EXPECT_EQ(impacket("decode 7 " + to_hex(elog.push(m.ctx, NDR_EVENTLOG_OPENEVENTLOGW, NDR_IN, &o))),
	          "System - 1 1");
}

TEST(EventlogTshark, CallsDissect)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_eventlog, 49220);
	struct policy_handle h = {};
	h.handle_type = 1;
	struct lsa_String logname = {0, 0, "Application"}, server = {0, 0, ""};
	struct eventlog_OpenEventLogW o = {};
	o.in.logname = &logname;
	o.in.servername = &server;
	o.in.major_version = 1;
	o.in.minor_version = 1;
	o.out.handle = &h;
	cap.call(NDR_EVENTLOG_OPENEVENTLOGW, &o);
	// a read returns whole records
	struct EVENTLOGRECORD rec = {};
	rec.RecordNumber = 7;
	rec.EventID = 1000;
	rec.SourceName = "korvi";
	rec.Computername = "HOST";
	rec.Pad = "";
	const char *texts[2] = {"first text", "second text"};
	rec.NumStrings = 2;
	rec.Strings = texts;
	rec.Length = (uint32_t)ndr_size_EVENTLOGRECORD(&rec, 0);
	enum ndr_err_code err;
	Bytes recbytes = push(mem.ctx, ndr_push_EVENTLOGRECORD, &rec, 0, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	uint32_t sent = (uint32_t)recbytes.size(), real = sent;
	struct eventlog_ReadEventLogW rd = {};
	rd.in.handle = &h;
	rd.in.flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
	rd.in.number_of_bytes = sent;
	rd.out.data = recbytes.data();
	rd.out.sent_size = &sent;
	rd.out.real_size = &real;
	cap.call(NDR_EVENTLOG_READEVENTLOGW, &rd);
	uint32_t number = 9;
	struct eventlog_GetNumRecords n = {};
	n.in.handle = &h;
	n.out.number = &number;
	cap.call(NDR_EVENTLOG_GETNUMRECORDS, &n);
	struct eventlog_CloseEventLog c = {};
	c.in.handle = &h;
	c.out.handle = &h;
	cap.call(NDR_EVENTLOG_CLOSEEVENTLOG, &c);
	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want :
	     {"Application", "first text", "second text", "korvi", "HOST", "GetNumRecords", "CloseEventLog"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}
