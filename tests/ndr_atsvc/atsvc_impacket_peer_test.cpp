// impacket's atsvc module as the independent writer and reader of the AT
// scheduler calls: we pull what it packs to the values it was given, and
// it unpacks what we push to the values we gave.
#include "ndr_atsvc/atsvc_util.h"

#include <map>
#include <sstream>

using namespace atsvc_test;

namespace {

std::string impacket(const std::string &args)
{
	return mgmt_test::script_output("tests/ndr_atsvc/impacket_atsvc.py", args);
}

std::string decode(uint32_t opnum, const char *half, const Bytes &b)
{
	return impacket("decode " + std::to_string(opnum) + " " + half + " " + to_hex(b));
}

} // namespace

TEST(AtsvcImpacket, WePullWhatImpacketPacks)
{
	Mem m;
	std::map<std::string, Bytes> packed;
	std::istringstream lines(impacket("encode"));
	std::string opnum, half, data;
	while (lines >> opnum >> half >> data) {
		packed[opnum + " " + half] = hex(data.c_str());
	}
	ASSERT_EQ(packed.size(), 6u) << impacket("encode");

	struct atsvc_JobAdd add = {};
	ASSERT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBADD, NDR_IN, packed["0 in"], &add), NDR_ERR_SUCCESS);
	EXPECT_STREQ(add.in.servername, "SRV");
	EXPECT_EQ(add.in.job_info->job_time, 3600000u);
	EXPECT_EQ(add.in.job_info->days_of_month, 0x80000001u);
	EXPECT_EQ(add.in.job_info->days_of_week, 0x41);
	EXPECT_EQ(add.in.job_info->flags, 0x11);
	EXPECT_STREQ(add.in.job_info->command, "cmd /c dir");
	ASSERT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBADD, NDR_OUT, packed["0 out"], &add), NDR_ERR_SUCCESS);
	EXPECT_EQ(*add.out.job_id, 7u);

	struct atsvc_JobDel del = {};
	ASSERT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBDEL, NDR_IN, packed["1 in"], &del), NDR_ERR_SUCCESS);
	EXPECT_EQ(del.in.servername, nullptr);
	EXPECT_EQ(del.in.max_job_id, 9u);

	struct atsvc_JobEnum en = {};
	ASSERT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBENUM, NDR_IN, packed["2 in"], &en), NDR_ERR_SUCCESS);
	EXPECT_EQ(en.in.ctr->entries_read, 0u);
	EXPECT_EQ(en.out.ctr->first_entry, nullptr);
	ASSERT_NE(en.in.resume_handle, nullptr);
	EXPECT_EQ(*en.in.resume_handle, 5u);
	ASSERT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBENUM, NDR_OUT, packed["2 out"], &en, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(en.out.ctr->entries_read, 2u);
	EXPECT_EQ(en.out.ctr->first_entry[1].job_id, 2u);
	EXPECT_EQ(en.out.ctr->first_entry[1].days_of_month, 2u);
	EXPECT_STREQ(en.out.ctr->first_entry[1].command, "bb.exe");
	EXPECT_EQ(*en.out.total_entries, 2u);
	EXPECT_EQ(*en.out.resume_handle, 9u);

	struct atsvc_JobGetInfo gi = {};
	struct atsvc_JobInfo *cell = nullptr;
	gi.out.job_info = &cell;
	ASSERT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBGETINFO, NDR_OUT, packed["3 out"], &gi), NDR_ERR_SUCCESS);
	ASSERT_NE(cell, nullptr);
	EXPECT_STREQ(cell->command, "x");
	EXPECT_EQ(cell->flags, JOB_ADD_CURRENT_DATE);
	EXPECT_TRUE(NT_STATUS_EQUAL(gi.out.result, NT_STATUS_ACCESS_DENIED));
}

TEST(AtsvcImpacket, ImpacketReadsWhatWePush)
{
	Mem m;
	struct atsvc_JobInfo info = {90, Thirtyfirst | First, DAYSOFWEEK_SUNDAY, JOB_NONINTERACTIVE, "run.bat"};
	struct atsvc_JobAdd add = {};
	add.in.servername = "HOST";
	add.in.job_info = &info;
	uint32_t id = 12;
	add.out.job_id = &id;
	add.out.result = NT_STATUS_OK;
	EXPECT_EQ(decode(0, "in", calls.push(m.ctx, NDR_ATSVC_JOBADD, NDR_IN, &add)), "HOST 90 40000001 40 10 run.bat");
	EXPECT_EQ(decode(0, "out", calls.push(m.ctx, NDR_ATSVC_JOBADD, NDR_OUT, &add)), "12 0");

	struct atsvc_JobDel del = {};
	del.in.min_job_id = 3;
	del.in.max_job_id = 4;
	EXPECT_EQ(decode(1, "in", calls.push(m.ctx, NDR_ATSVC_JOBDEL, NDR_IN, &del)), "- 3 4");

	struct atsvc_JobEnumInfo entries[2] = {{1, 60, 1, 2, 3, "a"}, {2, 120, 0x80000000, 0, 0, ""}};
	struct atsvc_enum_ctr ctr = {2, entries};
	struct atsvc_enum_ctr none = {0, nullptr};
	uint32_t total = 2, resume_in = 0, resume_out = 77;
	struct atsvc_JobEnum en = {};
	en.in.servername = "HOST";
	en.in.ctr = &none;
	en.in.preferred_max_len = 0x1000;
	en.in.resume_handle = &resume_in;
	en.out.ctr = &ctr;
	en.out.total_entries = &total;
	en.out.resume_handle = &resume_out;
	en.out.result = NT_STATUS(0x00000105);
	EXPECT_EQ(decode(2, "in", calls.push(m.ctx, NDR_ATSVC_JOBENUM, NDR_IN, &en)), "HOST 0 1000 0");
	EXPECT_EQ(decode(2, "out", calls.push(m.ctx, NDR_ATSVC_JOBENUM, NDR_OUT, &en)),
	          "2 [1:60 1 2 3 a,2:120 80000000 0 0 ] 2 77 105");

	struct atsvc_JobGetInfo gi = {};
	gi.in.servername = "HOST";
	gi.in.job_id = 8;
	struct atsvc_JobInfo *pinfo = &info;
	gi.out.job_info = &pinfo;
	EXPECT_EQ(decode(3, "in", calls.push(m.ctx, NDR_ATSVC_JOBGETINFO, NDR_IN, &gi)), "HOST 8");
	EXPECT_EQ(decode(3, "out", calls.push(m.ctx, NDR_ATSVC_JOBGETINFO, NDR_OUT, &gi)),
	          "90 40000001 40 10 run.bat 0");
}
