// The call layer over a scripted implementation: what reaches the raw call,
// how the reply is unmarshalled, and the hooks' order.
#include "common/alloc_fail.h"
#include "common/ndr_fixture.h"
#include "ndr_rpc/fake_handle.h"

#include <gtest/gtest.h>

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/gen/ndr_netdfs.h>
#include <korvi/status.h>

#include <cstring>
#include <string>
#include <vector>

using korvi::test::Mem;
using namespace ndr_rpc_test;

namespace {

// Opnums index the call table from zero, so num_calls is the first value past its end; using the
// table's own count keeps the test at the boundary when the interface gains calls.
TEST(BindingHandle, OpnumAtTableEndNeverReachesImplementation)
{
	Handle t;
	struct dfs_GetManagerVersion r = {};
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_netdfs, ndr_table_netdfs.num_calls,
	                                                 t.mem.ctx, &r)),
	          NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(t.f->raw_calls, 0);
}

TEST(BindingHandle, AuthInfoDefaultsAndOverride)
{
	Handle plain;
	// 99 matches neither expected value, so a getter that wrote nothing would fail the checks
	// below.
	uint8_t type = 99, level = 99;
	dcerpc_binding_handle_auth_info(plain.h, &type, &level);
	EXPECT_EQ(type, 0);
	EXPECT_EQ(level, 1);
	// Both outputs are optional; there is nothing to assert, the call only has to return.
	dcerpc_binding_handle_auth_info(plain.h, nullptr, nullptr);

	Handle authed(&fake_ops_auth);
	// type and level still hold 0 and 1 from the plain handle, so 10 and 6 can only have been
	// written by this call.
	dcerpc_binding_handle_auth_info(authed.h, &type, &level);
	EXPECT_EQ(type, 10);
	EXPECT_EQ(level, 6);
	EXPECT_TRUE(dcerpc_binding_handle_is_connected(authed.h));
	// The answer differs from the 41 passed in, so a wrapper that merely echoed its argument would
	// fail.
	EXPECT_EQ(dcerpc_binding_handle_set_timeout(authed.h, 41), 42u);
}

// The byte order of the reply follows out_flags, not the request's.
TEST(BindingHandle, ReplyByteOrderFollowsOutFlags)
{
	// Each reply spells 2 in the order its flags announce. Read the wrong way round, {0, 0, 0, 2}
	// would give 0x02000000. The first two rows give request and reply opposite orders, so reusing
	// the request's order for the reply fails both.
	struct Case {
		bool push_be;
		uint32_t reply_flags;
		std::vector<uint8_t> reply;
	} cases[] = {
	        {false, NDR_FLAG_BIGENDIAN, {0, 0, 0, 2}},
	        {true, 0, {2, 0, 0, 0}},
	        {false, 0, {2, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		Handle t;
		t.reply = c.reply;
		t.f->bigendian = c.push_be;
		t.f->reply_flags = c.reply_flags;
		// Starts at 0 in each round, so the 2 checked below must come from this round's reply.
		enum dfs_ManagerVersion v = (enum dfs_ManagerVersion)0;
		struct dfs_GetManagerVersion r = {};
		// ref_alloc is not set here, so the caller supplies the memory the result is written to.
		r.out.version = &v;
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_netdfs,
		                                                       NDR_DFS_GETMANAGERVERSION, t.mem.ctx, &r)));
		EXPECT_EQ((int)v, 2);
		EXPECT_EQ((t.f->last_in_flags & NDR_FLAG_BIGENDIAN) != 0, c.push_be);
		// The whole trace is compared, so a missing or extra hook call fails, as does 32 printed
		// before 80.
		EXPECT_EQ(t.trace, "print:dfs_GetManagerVersion:80;print:dfs_GetManagerVersion:32;");
	}
}

TEST(BindingHandle, RefAllocPutsOutsUnderResultContext)
{
	Handle t;
	t.reply = {3, 0, 0, 0};
	// With this set the pull allocates the output itself, which is why r.out.version may stay null
	// before the call.
	t.f->ref_alloc = true;
	// A pool apart from t.mem, so the parent check below can tell the caller's result context from
	// the handle's own memory.
	Mem result;
	struct dfs_GetManagerVersion r = {};
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_netdfs,
	                                                       NDR_DFS_GETMANAGERVERSION, result.ctx, &r)));
	ASSERT_NE(r.out.version, nullptr);
	EXPECT_EQ((int)*r.out.version, 3);
	// The result lives and dies with the context given to the call, not with the handle.
	EXPECT_EQ(hpool_parent(r.out.version), result.ctx);
	EXPECT_TRUE(t.f->last_in_flags & NDR_FLAG_REF_ALLOC);
}

TEST(BindingHandle, FailuresKeepTheirStatus)
{
	{
		Handle t; // short reply: the pull fails after the failure hook
		// Two bytes, where the version takes four as in the replies above.
		t.reply = {1, 0};
		enum dfs_ManagerVersion v;
		struct dfs_GetManagerVersion r = {};
		r.out.version = &v;
		EXPECT_EQ(NT_STATUS_V(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_netdfs, 0, t.mem.ctx, &r)),
		          NT_STATUS_V(NT_STATUS_BUFFER_TOO_SMALL));
		// Searched for rather than compared whole, because other hooks add their entries to the
		// same trace.
		EXPECT_NE(t.trace.find("pull_failed:NT_STATUS_BUFFER_TOO_SMALL:2;"), std::string::npos) << t.trace;
	}
	{
		Handle t; // transport error
		// No reply bytes are set, so this status has to come through unchanged and not be replaced
		// by an unmarshalling error.
		t.f->reply_status = NT_STATUS_CONNECTION_DISCONNECTED;
		enum dfs_ManagerVersion v;
		struct dfs_GetManagerVersion r = {};
		r.out.version = &v;
		EXPECT_EQ(NT_STATUS_V(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_netdfs, 0, t.mem.ctx, &r)),
		          NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED));
	}
}

TEST(BindingHandle, SyncEventContextStaysUsable)
{
	Handle t;
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	ASSERT_NE(ev, nullptr);
	dcerpc_binding_handle_set_sync_ev(t.h, ev);
	t.reply = {0xAA, 0xBB, 0xCC};
	uint8_t *out = nullptr;
	size_t out_len = 0;
	// Preset to a nonzero value so that the first round proves the call writes the flags even when
	// they are 0.
	uint32_t out_flags = 7;
	const uint8_t in[2] = {1, 2};
	// The second round is the point of the test: the first call must leave the event context in a
	// state where another call can run on it.
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_raw_call(t.h, nullptr, 5, 0, in, sizeof in, t.mem.ctx,
		                                                           &out, &out_len, &out_flags)));
		ASSERT_EQ(out_len, 3u);
		EXPECT_EQ(out[2], 0xCC);
		EXPECT_EQ(out_flags, 0u);
		// Each round's buffer belongs to the context passed in; the first one is not freed by the
		// second call and goes with t.mem.
		EXPECT_EQ(hpool_parent(out), t.mem.ctx);
	}
	EXPECT_EQ(t.f->last_opnum, 5u);
}

TEST(BindingHandle, AllocationFailuresAreCleanErrors)
{
	// The asynchronous form.
	Mem ev_mem;
	// Created in its own pool outside the callback, so one context serves every run and its
	// creation is not part of what is tested.
	struct kloop_context *ev = korvi_kloop_context_init(ev_mem.ctx);
	ASSERT_NE(ev, nullptr);
	korvi::test::run_alloc_failures([ev](HPOOL_CTX *mem) {
		std::vector<uint8_t> reply = {2, 0, 0, 0};
		std::string trace;
		fake_state *f;
		struct dcerpc_binding_handle *h = dcerpc_binding_handle_create(
		        mem, &fake_ops, nullptr, &ndr_table_netdfs, &f, struct fake_state, __location__);
		// With no handle there is nothing to release. The callback returns false for a run that
		// failed cleanly and true for one that got through.
		if (h == nullptr) {
			return false;
		}
		// The state only points at these locals, so they must outlive the call; both are declared
		// before the handle is created.
		f->reply = &reply;
		f->trace = &trace;
		// Adds the output to the allocations that can fail. It is also what fills r.out.version,
		// which is dereferenced at the end without the test supplying memory.
		f->ref_alloc = true;
		struct dfs_GetManagerVersion r = {};
		// h is the parent of the request and the result context too, so freeing h releases
		// everything the run made.
		struct kloop_req *req = dcerpc_binding_handle_call_send(h, ev, h, nullptr, &ndr_table_netdfs, 0, h, &r);
		if (req == nullptr) {
			hpool_free(h);
			return false;
		}
		NTSTATUS status;
		// status is read on both paths, so when polling returns false it is the poll that supplies
		// it; recv is reached only for a request that was polled to its end.
		if (kloop_req_poll_ntstatus(req, ev, &status)) {
			status = dcerpc_binding_handle_call_recv(req);
		}
		if (!NT_STATUS_IS_OK(status)) {
			// Any other status would mean that a failed allocation was mistaken for a bad reply or
			// a transport error.
			EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(NT_STATUS_NO_MEMORY));
			hpool_free(h);
			return false;
		}
		EXPECT_EQ((int)*r.out.version, 2);
		return true;
	});
}

// The synchronous form too: its stack frame for temporaries is one more
// allocation that may fail, with NT_STATUS_NO_MEMORY and not the end of the
// process.
TEST(BindingHandle, SynchronousCallsFailCleanlyWithoutMemory)
{
	korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *mem) {
		        std::vector<uint8_t> reply = {2, 0, 0, 0};
		        std::string trace;
		        fake_state *f;
		        struct dcerpc_binding_handle *h = dcerpc_binding_handle_create(
		                mem, &fake_ops, nullptr, &ndr_table_netdfs, &f, struct fake_state, __location__);
		        if (h == nullptr) {
			        return false;
		        }
		        f->reply = &reply;
		        f->trace = &trace;
		        f->ref_alloc = true;
		        struct dfs_GetManagerVersion r = {};
		        // Results go under h, so the version must be read before h is freed below.
		        NTSTATUS status = dcerpc_binding_handle_call(h, nullptr, &ndr_table_netdfs, 0, h, &r);
		        if (!NT_STATUS_IS_OK(status)) {
			        EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(NT_STATUS_NO_MEMORY));
			        hpool_free(h);
			        return false;
		        }
		        EXPECT_EQ((int)*r.out.version, 2);
		        hpool_free(h);
		        return true;
	        },
	        nullptr, {20000, /* an event-loop registration that fails is made again later */ true});
}

} // namespace
