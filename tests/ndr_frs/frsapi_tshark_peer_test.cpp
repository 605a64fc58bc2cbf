// tshark reads every replication API call we push, request and reply,
// under its own interface and opnum.
#include "ndr_fs/ndr_fs_util.h"

#include "common/dcerpc_capture.h"

#include <korvi/gen/ndr_frsapi.h>

using namespace ndrfs_test;

namespace {

// One capture object collects all eleven calls, and tshark then reads them back twice: once as
// full text, searched for the protocol name and for "Malformed", and once as a bare list of
// opnums. Calls 0, 1, 2, 3 and 6 go out as zeroed records sized from the interface table, the rest
// with filled members. The order of the cap.call lines matters, because the opnum list is compared
// in that order.
TEST(FrsapiTshark, EveryCallDissectsWithoutMalformed)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_frsapi, 3345);
	uint32_t a = 1, b = 2, c = 3;
	struct GUID g = example_guid();
	uint8_t bytes[4] = {0xaa, 0xbb, 0xcc, 0xdd};
	struct frsapi_Info info = {};
	info.length = 52;
	info.offset = 48;
	info.level = FRSAPI_INFO_SETS;
	// 48 plus the 4 bytes of this blob gives the 52 used for both info.length and w.in.length.
	info.blob = data_blob_const(bytes, sizeof(bytes));

	for (uint32_t op : {0u, 1u, 2u, 3u, 6u}) {
		cap.call(op, hpool_zero_size(mem.ctx, ndr_table_frsapi.calls[op].struct_size));
	}
	struct frsapi_SetDsPollingIntervalW s = {};
	s.in.CurrentInterval = 5;
	cap.call(4, &s);
	struct frsapi_GetDsPollingIntervalW gp = {};
	gp.out.CurrentInterval = &a;
	gp.out.DsPollingLongInterval = &b;
	gp.out.DsPollingShortInterval = &c;
	cap.call(5, &gp);
	struct frsapi_InfoW w = {};
	w.in.length = 52;
	w.in.info = &info;
	w.out.info = &info;
	cap.call(7, &w);
	struct frsapi_IsPathReplicated p = {};
	p.in.path = "C:\\replica";
	p.in.replica_set_type = FRSAPI_REPLICA_SET_TYPE_DFS;
	p.out.replicated = &a;
	p.out.primary = &b;
	p.out.root = &c;
	p.out.replica_set_guid = &g;
	cap.call(8, &p);
	struct frsapi_WriterCommand wc = {};
	wc.in.command = FRSAPI_WRITER_COMMAND_FREEZE;
	cap.call(9, &wc);
	struct frsapi_ForceReplication f = {};
	f.in.replica_set_guid = &g;
	f.in.replica_set_name = "set";
	f.in.partner_dns_name = "partner.korvi.test";
	cap.call(10, &f);

	std::string out = cap.dissect();
	// This comes first because empty output would also contain no "Malformed".
	ASSERT_NE(out.find("FRSAPI"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	// request and reply of each call, in the order they went out
	std::string want;
	for (int op : {0, 1, 2, 3, 6, 4, 5, 7, 8, 9, 10}) {
		want += std::to_string(op) + "\n" + std::to_string(op) + "\n";
	}
	// (the bind and its answer carry no opnum)
	std::string ops = cap.dissect("-T fields -e frsapi.opnum");
	// Without this check a short output would make the subtraction below wrap and substr throw.
	ASSERT_GE(ops.size(), want.size()) << ops;
	EXPECT_EQ(ops.substr(ops.size() - want.size()), want) << ops;
}

} // namespace
