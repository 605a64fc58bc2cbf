// tshark's AT scheduler dissector reads the four calls we push.
#include "ndr_atsvc/atsvc_util.h"

#include "common/dcerpc_capture.h"

using namespace atsvc_test;

TEST(AtsvcTshark, CallsDissect)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_atsvc, 49210);
	struct atsvc_JobInfo info = {3600000, First | Fifteenth, DAYSOFWEEK_FRIDAY, JOB_RUN_PERIODICALLY, "backup.cmd"};
	uint32_t id = 4, total = 1, resume = 0;
	struct atsvc_JobAdd add = {};
	add.in.servername = "\\\\HOST";
	add.in.job_info = &info;
	add.out.job_id = &id;
	cap.call(NDR_ATSVC_JOBADD, &add);

	struct atsvc_JobEnumInfo e = {4, 3600000, First, DAYSOFWEEK_FRIDAY, JOB_RUN_PERIODICALLY, "listed.cmd"};
	struct atsvc_enum_ctr none = {0, nullptr}, ctr = {1, &e};
	struct atsvc_JobEnum en = {};
	en.in.ctr = &none;
	en.in.preferred_max_len = 0xffffffff;
	en.in.resume_handle = &resume;
	en.out.ctr = &ctr;
	en.out.total_entries = &total;
	en.out.resume_handle = &resume;
	cap.call(NDR_ATSVC_JOBENUM, &en);

	struct atsvc_JobInfo *pinfo = &info;
	struct atsvc_JobGetInfo gi = {};
	gi.in.job_id = 4;
	gi.out.job_info = &pinfo;
	cap.call(NDR_ATSVC_JOBGETINFO, &gi);

	struct atsvc_JobDel del = {};
	del.in.min_job_id = 4;
	del.in.max_job_id = 4;
	cap.call(NDR_ATSVC_JOBDEL, &del);

	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"backup.cmd", "listed.cmd", "JobAdd", "JobEnum", "JobGetInfo", "JobDel"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}
