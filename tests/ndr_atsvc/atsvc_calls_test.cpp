// The AT scheduler calls through their table rows: the layouts both ways,
// what the in-pull gives the out half, the checks and allocation failures.
#include "ndr_atsvc/atsvc_util.h"

using namespace atsvc_test;

namespace {

struct Vector {
	const char *what;
	uint32_t opnum;
	int half;
	const char *hex;
};

const Vector kVectors[] = {
        {"add, empty command", NDR_ATSVC_JOBADD, NDR_IN,
         "00000000 01000000 00000000 00 00 0000 00000200 01000000 00000000 01000000 0000"},
        {"add, no command", NDR_ATSVC_JOBADD, NDR_IN, "00000000 01000000 00000080 7f 1f 0000 00000000"},
        {"add reply", NDR_ATSVC_JOBADD, NDR_OUT, "07000000 00000000"},
        {"del", NDR_ATSVC_JOBDEL, NDR_IN, "00000200 02000000 00000000 02000000 6100 0000 01000000 ffffffff"},
        {"del reply", NDR_ATSVC_JOBDEL, NDR_OUT, "220000c0"},
        {"enum, empty container", NDR_ATSVC_JOBENUM, NDR_IN, "00000000 00000000 00000000 00100000 00000000"},
        {"enum reply", NDR_ATSVC_JOBENUM, NDR_OUT,
         "01000000 00000200 01000000 05000000 3c000000 01000000 01 01 0000 04000200"
         " 02000000 00000000 02000000 6100 0000"
         " 01000000 08000200 09000000 00000000"},
        {"get info, none", NDR_ATSVC_JOBGETINFO, NDR_OUT, "00000000 220000c0"},
        {"get info", NDR_ATSVC_JOBGETINFO, NDR_OUT,
         "00000200 0a000000 02000000 04 08 0000 04000200 02000000 00000000 02000000 7800 0000 00000000"},
};

} // namespace

TEST(AtsvcCalls, WireVectorsRoundTrip)
{
	for (const Vector &v : kVectors) {
		SCOPED_TRACE(v.what);
		Bytes prime;
		calls.expect_round_trip(v.opnum, v.half, nullptr, hex(v.hex));
	}
}

// The in-pull clears the out half and gives its [ref] targets zeroed or
// copied values; JobDel's out half is the result alone and stays.
TEST(AtsvcCalls, InPullPreparesTheOutHalf)
{
	Mem m;
	struct atsvc_JobEnum en = {};
	en.out.result = NT_STATUS_ACCESS_DENIED;
	ASSERT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBENUM, NDR_IN, hex(kVectors[5].hex), &en), NDR_ERR_SUCCESS);
	ASSERT_NE(en.out.ctr, nullptr);
	EXPECT_NE(en.out.ctr, en.in.ctr);
	EXPECT_EQ(en.out.ctr->entries_read, 0u);
	EXPECT_EQ(en.out.ctr->first_entry, nullptr);
	ASSERT_NE(en.out.total_entries, nullptr);
	EXPECT_EQ(*en.out.total_entries, 0u);
	EXPECT_EQ(en.out.resume_handle, nullptr);
	EXPECT_EQ(en.in.resume_handle, nullptr);
	EXPECT_TRUE(NT_STATUS_IS_OK(en.out.result));

	struct atsvc_JobDel del = {};
	del.out.result = NT_STATUS_ACCESS_DENIED;
	ASSERT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBDEL, NDR_IN, hex(kVectors[3].hex), &del), NDR_ERR_SUCCESS);
	EXPECT_TRUE(NT_STATUS_EQUAL(del.out.result, NT_STATUS_ACCESS_DENIED));
	EXPECT_STREQ(del.in.servername, "a");
}

TEST(AtsvcCalls, RefusesBadRepliesAndRecords)
{
	Mem m;
	// three entries announced, an array of two
	struct atsvc_JobEnum en = {};
	EXPECT_EQ(calls.pull(m.ctx, NDR_ATSVC_JOBENUM, NDR_OUT,
	                     hex("03000000 00000200 02000000"
	                         " 01000000 00000000 00000000 00 00 0000 00000000"
	                         " 02000000 00000000 00000000 00 00 0000 00000000"
	                         " 00000000 00000000 00000000"),
	                     &en, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_ARRAY_SIZE);

	struct atsvc_JobAdd add = {};
	enum ndr_err_code err;
	calls.push(m.ctx, NDR_ATSVC_JOBADD, NDR_IN, &add, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	calls.push(m.ctx, NDR_ATSVC_JOBADD, NDR_OUT, &add, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	struct atsvc_JobGetInfo gi = {};
	calls.push(m.ctx, NDR_ATSVC_JOBGETINFO, NDR_OUT, &gi, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	calls.push(m.ctx, NDR_ATSVC_JOBDEL, 0x80, &gi, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
}

TEST(AtsvcCalls, BitmapPrints)
{
	Mem m;
	struct atsvc_JobInfo info = {1, 0x80000000, DAYSOFWEEK_MONDAY | DAYSOFWEEK_SUNDAY, JOB_RUNS_TODAY, nullptr};
	char *s = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_atsvc_JobInfo>, "job", &info);
	ASSERT_NE(s, nullptr);
	std::string out = unindent(s);
	EXPECT_NE(out.find("    days_of_month            : 0x80000000 (2147483648)\n"
	                   "           0: First                    \n"),
	          std::string::npos)
	        << out;
	size_t zeros = 0;
	for (size_t at = out.find("           0: "); at != std::string::npos; at = out.find("           0: ", at + 1)) {
		zeros++;
	}
	EXPECT_EQ(zeros, 31u + 5u + 4u) << "every flag line, set or not";
	EXPECT_NE(out.find("           1: DAYSOFWEEK_SUNDAY        \n"), std::string::npos) << out;
	EXPECT_NE(out.find("           1: JOB_RUNS_TODAY           \n"), std::string::npos) << out;
	EXPECT_NE(out.find("    command                  : NULL\n"), std::string::npos) << out;
}

TEST(AtsvcCalls, AllocationFailuresOverPulls)
{
	Bytes req = hex(kVectors[5].hex);
	calls.alloc_failures(NDR_ATSVC_JOBENUM, &req, hex(kVectors[6].hex), true);
	calls.alloc_failures(NDR_ATSVC_JOBGETINFO, nullptr, hex(kVectors[8].hex), true);
	Bytes add = hex(kVectors[0].hex);
	calls.alloc_failures(NDR_ATSVC_JOBADD, &add, hex(kVectors[2].hex));
}
