// The management client calls over a scripted binding handle: a server
// that sends no interface vector, and a failed call that leaves the
// caller's result alone.
#include "ndr_mgmt/mgmt_util.h"
#include "ndr_rpc/fake_handle.h"

using namespace mgmt_test;
using ndr_rpc_test::fake_ops;
using ndr_rpc_test::Handle;

TEST(MgmtStubs, NoVectorAndFailedCalls)
{
	Handle t(&fake_ops, &ndr_table_mgmt);
	t.reply = hex("00000000 05000000");
	Mem out;
	struct rpc_if_id_vector_t stale = {};
	struct rpc_if_id_vector_t *vec = &stale;
	WERROR result = WERR_OK;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_mgmt_inq_if_ids(t.h, out.ctx, &vec, &result)));
	EXPECT_EQ(vec, nullptr) << "no vector from the server: the caller's pointer is NULL";
	EXPECT_EQ(W_ERROR_V(result), 5u);
	EXPECT_EQ(to_hex(t.request), "");

	// a reply cut short is a failed call: the result stays as it was
	t.reply = hex("0100");
	uint32_t status = 9, listening = 3;
	EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_mgmt_is_server_listening(t.h, out.ctx, &status, &listening)));
	EXPECT_EQ(listening, 3u);

	// the request of inq_stats and inq_princ_name: the two in words
	t.reply = hex("00000000 00000000 00000000");
	struct mgmt_statistics stats = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_mgmt_inq_stats(t.h, out.ctx, 4, 7, &stats, &result)));
	EXPECT_EQ(to_hex(t.request), "0400000007000000");
	EXPECT_EQ(stats.count, 0u);
}
