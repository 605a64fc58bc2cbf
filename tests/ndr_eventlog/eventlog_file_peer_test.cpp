// An event log file we write is read back by libevt (pyevt), the
// independent reader: its records, strings, SID and data as we gave them;
// and a file of the published layout reads the same in libevt and in our
// pull.
#include "ndr_mgmt/mgmt_util.h"
#include "published_record.h"

#include "common/temp_dir.h"

#include <korvi/gen/ndr_eventlog.h>
#include <korvi/security.h>

#include <fstream>
#include <sstream>

using namespace mgmt_test;

TEST(EventlogFilePeer, LibevtReadsOurFile)
{
	Mem m;
	const char *strs[2] = {"first string", "second"};
	uint8_t data[3] = {0xca, 0xfe, 0x01};
	struct EVENTLOGRECORD recs[2] = {};
	for (int i = 0; i < 2; i++) {
		recs[i].RecordNumber = (uint32_t)(i + 1);
		recs[i].TimeGenerated = 1700000000 + i;
		recs[i].TimeWritten = 1700000100 + i;
		recs[i].SourceName = "korvi";
		recs[i].Computername = "HOST";
		recs[i].Pad = "";
	}
	recs[0].EventID = 1000;
	recs[0].EventType = EVENTLOG_INFORMATION_TYPE;
	recs[0].EventCategory = 3;
	recs[0].NumStrings = 2;
	recs[0].Strings = strs;
	recs[1].EventID = 0xc0000001;
	recs[1].EventType = EVENTLOG_ERROR_TYPE;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-500", &recs[1].UserSid));
	recs[1].DataLength = 3;
	recs[1].Data = data;

	uint32_t end = 0x30;
	for (auto &r : recs) {
		r.Length = (uint32_t)ndr_size_EVENTLOGRECORD(&r, 0);
		ASSERT_GT(r.Length, 0u);
		end += r.Length;
	}
	struct EVENTLOG_EVT_FILE f = {};
	f.hdr.StartOffset = 0x30;
	f.hdr.EndOffset = end;
	f.hdr.CurrentRecordNumber = 3;
	f.hdr.OldestRecordNumber = 1;
	f.hdr.MaxSize = 0x10000;
	f.records = recs;
	f.eof.BeginRecord = 0x30;
	f.eof.EndRecord = end;
	f.eof.CurrentRecordNumber = 3;
	f.eof.OldestRecordNumber = 1;
	enum ndr_err_code err;
	Bytes b = push(m.ctx, ndr_push_EVENTLOG_EVT_FILE, &f, 0, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	ASSERT_EQ(b.size(), end + 40u);

	korvi::test::temp_dir dir("evt");
	std::string path = dir.write("test.evt", std::string(b.begin(), b.end()));
	std::string out = script_output("tests/ndr_eventlog/read_evt.py", path);
	EXPECT_EQ(out, "records 2 corrupted 0\n"
	               "1 1000 4 3 korvi HOST - first string|second - 1700000100\n"
	               "2 3221225473 1 0 korvi HOST S-1-5-21-1-2-3-500  cafe01 1700000101");
}

TEST(EventlogFilePeer, PublishedLayoutReadsAsLibevtReadsIt)
{
	const Bytes sid = hex("010500000000000515000000010000000200000003000000f4010000");
	std::vector<Bytes> recs = {
	        // the SID two bytes after the names, on its boundary; no data,
	        // which libevt, counting it from the names' end rather than from
	        // its offset, would read two bytes early here
	        evt_test::lay_out({1, 1700000000, 1700000100, 1000, 4, 3, "abc", "PC", sid, {"one", "two"}, {}}),
	        // data ending on a boundary: no pad before the closing length
	        evt_test::lay_out({2, 1700000001, 1700000101, 7, 1, 0, "src", "HOST1", {}, {"x"}, {1, 2, 3, 4}}),
	        evt_test::lay_out({3, 1700000002, 1700000102, 9, 2, 1, "s", "h", sid, {}, {5, 6, 7, 8, 9, 10, 11, 12}}),
	};
	Bytes b = evt_test::published_file(recs, 1);
	korvi::test::temp_dir dir("evt");
	std::string path = dir.write("published.evt", std::string(b.begin(), b.end()));
	std::string theirs = script_output("tests/ndr_eventlog/read_evt.py", path);

	Mem m;
	struct ndr_pull *ndr = pull_over(m.ctx, b, 0);
	struct EVENTLOG_EVT_FILE f = {};
	ASSERT_EQ(ndr_pull_EVENTLOG_EVT_FILE(ndr, NDR_SCALARS | NDR_BUFFERS, &f), NDR_ERR_SUCCESS);
	std::ostringstream ours;
	ours << "records 3 corrupted 0";
	for (uint32_t i = 0; i < 3; i++) {
		const struct EVENTLOGRECORD &r = f.records[i];
		struct dom_sid zero = {};
		std::string strings;
		for (uint16_t k = 0; k < r.NumStrings; k++) {
			strings += (k ? "|" : "") + std::string(r.Strings[k]);
		}
		ours << "\n"
		     << r.RecordNumber << " " << r.EventID << " " << r.EventType << " " << r.EventCategory << " "
		     << r.SourceName << " " << r.Computername << " "
		     << (dom_sid_equal(&r.UserSid, &zero) ? std::string("-") : dom_sid_string(m.ctx, &r.UserSid)) << " "
		     << strings << " " << (r.DataLength ? to_hex(Bytes(r.Data, r.Data + r.DataLength)) : "-") << " "
		     << r.TimeWritten;
	}
	EXPECT_EQ(theirs, ours.str());
	EXPECT_NE(theirs.find("3 9 2 1 s h S-1-5-21-1-2-3-500  05060708090a0b0c 1700000102"), std::string::npos) << theirs;
}
