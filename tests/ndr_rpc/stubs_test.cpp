// Generated client stubs of the endpoint mapper over a scripted handle.
#include "common/ndr_fixture.h"
#include "ndr_rpc/fake_handle.h"

#include <gtest/gtest.h>

#include <korvi/dcerpc.h>
#include <korvi/gen/ndr_epmapper.h>
#include <korvi/status.h>

#include <cstring>
#include <vector>

using korvi::test::Mem;
using namespace ndr_rpc_test;

namespace {

// The out-part of an epm_Map reply with n towers (each the TCP tower of
// the binding below) and the given result.
std::vector<uint8_t> map_reply(HPOOL_CTX *mem, uint32_t max, uint32_t n, uint32_t result)
{
	struct dcerpc_binding *b = nullptr;
	EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_parse_binding(mem, "ncacn_ip_tcp:10.1.2.3[1025]", &b)));
	std::vector<struct epm_twr_t> twrs(n);
	std::vector<struct epm_twr_p_t> ptrs(max);
	for (uint32_t i = 0; i < n; i++) {
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_build_tower(mem, b, &twrs[i].tower)));
		ptrs[i].twr = &twrs[i];
	}
	struct policy_handle handle = {};
	handle.handle_type = 7;
	uint32_t num = n;
	struct epm_Map r = {};
	r.in.max_towers = max;
	r.out.entry_handle = &handle;
	r.out.num_towers = &num;
	r.out.towers = ptrs.data();
	r.out.result = result;
	struct ndr_push *push = ndr_push_init_ctx(mem);
	EXPECT_EQ(ndr_push_epm_Map(push, NDR_OUT, &r), NDR_ERR_SUCCESS);
	return std::vector<uint8_t>(push->data, push->data + push->offset);
}

TEST(EpmStubs, SyncMapCopiesOutsAndResult)
{
	for (bool ref_alloc : {false, true}) {
		Handle t(&fake_ops, &ndr_table_epmapper);
		t.f->ref_alloc = ref_alloc;
		Mem out;
		t.reply = map_reply(t.mem.ctx, 1, 1, 0x16c9a0d6);
		struct policy_handle handle = {};
		uint32_t num = 99;
		struct epm_twr_p_t towers[1] = {};
		uint32_t result = 1;
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        dcerpc_epm_Map(t.h, out.ctx, nullptr, nullptr, &handle, 1, &num, towers, &result)));
		EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_EPM_MAP);
		EXPECT_EQ(num, 1u);
		EXPECT_EQ(handle.handle_type, 7u);
		EXPECT_EQ(result, 0x16c9a0d6u) << "a non-zero result is no failure of the call";
		ASSERT_NE(towers[0].twr, nullptr);
		ASSERT_EQ(towers[0].twr->tower.num_floors, 5);
		EXPECT_EQ(towers[0].twr->tower.floors[3].rhs.tcp.port, 1025);
	}
}

TEST(EpmStubs, AsyncMapHandsOutMemoryToCaller)
{
	Handle t(&fake_ops, &ndr_table_epmapper);
	t.f->ref_alloc = true;
	t.reply = map_reply(t.mem.ctx, 2, 2, 0);
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	ASSERT_NE(ev, nullptr);
	Mem out;
	struct policy_handle handle = {};
	uint32_t num = 0;
	struct epm_twr_p_t towers[2] = {};
	uint32_t result = 5;
	struct kloop_req *req = dcerpc_epm_Map_send(t.mem.ctx, ev, t.h, nullptr, nullptr, &handle, 2, &num, towers);
	ASSERT_NE(req, nullptr);
	NTSTATUS status;
	ASSERT_TRUE(kloop_req_poll_ntstatus(req, ev, &status));
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_epm_Map_recv(req, out.ctx, &result)));
	hpool_free(req); // the towers live on under out.ctx
	EXPECT_EQ(num, 2u);
	EXPECT_EQ(result, 0u);
	ASSERT_NE(towers[1].twr, nullptr);
	EXPECT_EQ(towers[1].twr->tower.floors[4].rhs.ip.ipaddr, std::string("10.1.2.3"));
	void *p = towers[1].twr;
	while (p != nullptr && p != out.ctx) {
		p = hpool_parent(p);
	}
	EXPECT_EQ(p, out.ctx);
}

TEST(EpmStubs, FailuresLeaveTheResultAlone)
{
	{
		Handle t(&fake_ops, &ndr_table_epmapper);
		t.f->reply_status = NT_STATUS_IO_TIMEOUT;
		uint32_t result = 0xdead;
		struct policy_handle handle = {};
		uint32_t num = 0;
		struct epm_twr_p_t towers[1] = {};
		EXPECT_EQ(NT_STATUS_V(
		                  dcerpc_epm_Map(t.h, t.mem.ctx, nullptr, nullptr, &handle, 1, &num, towers, &result)),
		          NT_STATUS_V(NT_STATUS_IO_TIMEOUT));
		EXPECT_EQ(result, 0xdeadu);
	}
	{
		// a reply whose array is larger than max_towers is refused by the pull
		Handle t(&fake_ops, &ndr_table_epmapper);
		t.reply = map_reply(t.mem.ctx, 2, 2, 0);
		uint32_t result = 0xdead;
		struct policy_handle handle = {};
		uint32_t num = 0;
		struct epm_twr_p_t towers[1] = {};
		NTSTATUS status = dcerpc_epm_Map(t.h, t.mem.ctx, nullptr, nullptr, &handle, 1, &num, towers, &result);
		EXPECT_FALSE(NT_STATUS_IS_OK(status));
		EXPECT_EQ(result, 0xdeadu);
	}
	{
		// no towers and result 0: a successful call that copies nothing
		Handle t(&fake_ops, &ndr_table_epmapper);
		t.reply = map_reply(t.mem.ctx, 1, 0, 0);
		uint32_t result = 0xdead;
		struct policy_handle handle = {};
		uint32_t num = 9;
		struct epm_twr_p_t towers[1] = {};
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        dcerpc_epm_Map(t.h, t.mem.ctx, nullptr, nullptr, &handle, 1, &num, towers, &result)));
		EXPECT_EQ(num, 0u);
		EXPECT_EQ(result, 0u);
		EXPECT_EQ(towers[0].twr, nullptr);
	}
}

TEST(EpmStubs, ResultOnlyCallsUseTheirState)
{
	Handle t(&fake_ops, &ndr_table_epmapper);
	t.reply = {0x05, 0, 0, 0};
	struct GUID g = {};
	uint32_t result = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_epm_InqObject(t.h, t.mem.ctx, &g, &result)));
	EXPECT_EQ(result, 5u);
	EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_EPM_INQOBJECT);
}

} // namespace
