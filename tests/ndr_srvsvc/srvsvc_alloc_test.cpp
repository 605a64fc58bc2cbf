// Allocation failures in every pull and push of the server service: each
// failing run ends in NDR_ERR_ALLOC and leaves nothing behind.
#include "common/ndr_alloc_fail.h"
#include "ndr_srvsvc/srvsvc_replies.h"
#include "ndr_srvsvc/srvsvc_util.h"

#include <cstring>

using namespace srvsvc_test;

namespace {

TEST(SrvsvcAllocFail, CallPulls)
{
	struct Case {
		uint32_t opnum;
		std::string prime, bytes;
	} cases[] = {
	        {15, "", canned("share_enum_rep1")},
	        {15, "", canned("share_enum_rep2")},
	        {21, "00000000 65000000", canned("server_getinfo_rep")},
	        {23, "00000000 00000000 00000000 00000000 1a000000 00000000", canned("disk_enum_rep")},
	        {24, "00000000 00000000 00000000 00000000", canned("stats_rep")},
	        {28, "00000000", canned("tod_rep")},
	        {31,
	         "00000000 01000000 00000000 01000000 0000 0000 08000000 01000000 00000000 01000000 0000 0000 "
	         "00000000 00000000",
	         canned("path_canon_rep")},
	        {39, "00000000 00000000 01000000 00000000 01000000 0000 0000 04000000", canned("get_sec_rep")},
	        {5,
	         "00000000 02000000 00000000 02000000 71000000 01000000 01000000 00000200 "
	         "04000200 05000000 00000000 00000000 00000000 02000000 00000000 02000000 64000000 00000200 07000000",
	         "00000200 03000000 00000000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(calls.row(c.opnum)->name);
		Bytes prime = hex(c.prime.c_str()), bytes = hex(c.bytes.c_str());
		size_t runs = calls.alloc_failures(c.opnum, prime.empty() ? nullptr : &prime, bytes, true);
		EXPECT_GT(runs, 3u);
	}
}

TEST(SrvsvcAllocFail, RecordWithDescriptor)
{
	Mem m;
	struct security_descriptor sd = {};
	sd.revision = SECURITY_DESCRIPTOR_REVISION_1;
	sd.type = SEC_DESC_SELF_RELATIVE;
	struct srvsvc_NetShareInfo502 s = {"data", STYPE_DISKTREE, "c", 1, 2, 3, "/p", "pw", {0, &sd}};
	struct srvsvc_NetShareCtr502 c502 = {1, &s};
	struct srvsvc_NetShareInfoCtr c = {};
	c.level = 502;
	c.ctr.ctr502 = &c502;
	Bytes b = push(m.ctx, ndr_push_srvsvc_NetShareInfoCtr, &c);
	ASSERT_FALSE(b.empty());
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	size_t runs = korvi::test::ndr_alloc_failures(
	        [&](HPOOL_CTX *mem_ctx) {
		        struct srvsvc_NetShareInfoCtr back;
		        return korvi::test::pull_scratch(mem_ctx, blob, &back, ndr_pull_srvsvc_NetShareInfoCtr);
	        },
	        nullptr);
	EXPECT_GT(runs, 5u);
	runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
		DATA_BLOB out;
		return korvi::test::push_flags(mem_ctx, &c, ndr_push_srvsvc_NetShareInfoCtr, 0, &out);
	});
	EXPECT_GT(runs, 1u);
}

} // namespace
