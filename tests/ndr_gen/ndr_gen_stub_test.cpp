// Client stubs of the test interface over a scripted binding handle: the
// optional outs and what a failed call leaves in the caller's storage.
#include "ndr_gen/ndr_gen_util.h"
#include "ndr_rpc/fake_handle.h"

#include <gtest/gtest.h>

#include "ndr/ndr_ndrgen_test.h"

#include <korvi/charset.h>
#include <korvi/platform_charcnv.h>

using namespace ndrgen_test;
using ndr_rpc_test::fake_ops;
using ndr_rpc_test::Handle;

namespace {

// The out half of test_Optional; cut short by `drop` bytes.
Bytes optional_reply(HPOOL_CTX *mem, struct test_scalars *maybe, uint32_t io_a, size_t drop = 0)
{
	struct test_scalars io = {io_a, TEST_ONE};
	struct test_scalars *cell = maybe;
	struct test_Optional r = {};
	r.out.maybe_out = &cell;
	r.out.io = &io;
	struct ndr_push *push = ndr_push_init_ctx(mem);
	EXPECT_EQ(ndr_push_test_Optional(push, NDR_OUT, &r), NDR_ERR_SUCCESS);
	return Bytes(push->data, push->data + push->offset - drop);
}

} // namespace

TEST(NdrGenStubs, OptionalOutTakesTheReply)
{
	struct test_scalars sent = {7, TEST_ONE};
	for (bool present : {false, true}) {
		Handle t(&fake_ops, &ndr_table_ndrgentest);
		t.reply = optional_reply(t.mem.ctx, present ? &sent : nullptr, 42);
		Mem out;
		struct test_scalars stale = {1, TEST_ONE};
		struct test_scalars *maybe = &stale; // what the caller held before
		struct test_scalars io = {5, TEST_ONE};
		WERROR result = WERR_NOT_ENOUGH_MEMORY;
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_test_Optional(t.h, out.ctx, &maybe, &io, &result)));
		EXPECT_TRUE(W_ERROR_IS_OK(result));
		EXPECT_EQ(io.a, 42u);
		if (present) {
			ASSERT_NE(maybe, nullptr);
			EXPECT_EQ(maybe->a, 7u);
		} else {
			EXPECT_EQ(maybe, nullptr) << "a reply without the out keeps no stale pointer";
		}
	}
}

// A reply cut short fails the pull after the optional out was decoded into
// memory the failed request frees: the caller's storage gets its values back.
TEST(NdrGenStubs, FailedAsyncCallLeavesNoPointerIntoTheReply)
{
	struct test_scalars sent = {7, TEST_ONE};
	Handle t(&fake_ops, &ndr_table_ndrgentest);
	t.reply = optional_reply(t.mem.ctx, &sent, 42, 2);
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	ASSERT_NE(ev, nullptr);
	struct test_scalars stale = {1, TEST_ONE};
	struct test_scalars *maybe = &stale;
	struct test_scalars io = {5, TEST_ONE};
	struct kloop_req *req = dcerpc_test_Optional_send(t.mem.ctx, ev, t.h, &maybe, &io);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(maybe, &stale) << "starting the call writes nothing to the caller";
	ASSERT_TRUE(kloop_req_poll(req, ev));
	Mem out;
	WERROR result = WERR_NOT_ENOUGH_MEMORY;
	EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_test_Optional_recv(req, out.ctx, &result)));
	hpool_free(req);
	EXPECT_EQ(maybe, &stale);
	EXPECT_EQ(io.a, 5u) << "the in-and-out value is the caller's again";
	EXPECT_TRUE(W_ERROR_EQUAL(result, WERR_NOT_ENOUGH_MEMORY));
}

// A call whose transport fails never reaches a reply: in every form the
// caller's out variables and result keep what they held.
TEST(NdrGenStubs, TransportFailureLeavesTheCallersOuts)
{
	enum Form { ARG_SYNC, ARG_ASYNC, REC_SYNC, REC_ASYNC };
	for (Form form : {ARG_SYNC, ARG_ASYNC, REC_SYNC, REC_ASYNC}) {
		SCOPED_TRACE(form);
		Handle t(&fake_ops, &ndr_table_ndrgentest);
		t.f->reply_status = NT_STATUS_CONNECTION_DISCONNECTED;
		struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
		ASSERT_NE(ev, nullptr);
		Mem out;
		struct test_scalars stale = {1, TEST_ONE};
		struct test_scalars *maybe = &stale;
		struct test_scalars io = {5, TEST_ONE};
		WERROR result = WERR_NOT_ENOUGH_MEMORY;
		struct test_Optional r = {};
		r.in.io = &io;
		r.out.maybe_out = &maybe;
		r.out.io = &io;
		r.out.result = WERR_NOT_ENOUGH_MEMORY;
		NTSTATUS st = NT_STATUS_OK;
		struct kloop_req *req = nullptr;
		switch (form) {
		case ARG_SYNC:
			st = dcerpc_test_Optional(t.h, out.ctx, &maybe, &io, &result);
			break;
		case ARG_ASYNC:
			req = dcerpc_test_Optional_send(t.mem.ctx, ev, t.h, &maybe, &io);
			break;
		case REC_SYNC:
			st = dcerpc_test_Optional_r(t.h, out.ctx, &r);
			break;
		case REC_ASYNC:
			req = dcerpc_test_Optional_r_send(t.mem.ctx, ev, t.h, &r);
			break;
		}
		if (req != nullptr) {
			ASSERT_TRUE(kloop_req_poll(req, ev));
			st = form == ARG_ASYNC ? dcerpc_test_Optional_recv(req, out.ctx, &result)
			                       : dcerpc_test_Optional_r_recv(req, out.ctx);
			hpool_free(req);
		}
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED));
		EXPECT_EQ(maybe, &stale);
		EXPECT_EQ(io.a, 5u);
		EXPECT_TRUE(W_ERROR_EQUAL(result, WERR_NOT_ENOUGH_MEMORY));
		EXPECT_TRUE(W_ERROR_EQUAL(r.out.result, WERR_NOT_ENOUGH_MEMORY));
		EXPECT_EQ(hpool_total_blocks(out.ctx), 1u) << "nothing of the call is left with the caller";
	}
}

namespace {

int freed_count;

int note_freed(struct test_scalars *)
{
	freed_count++;
	return 0;
}

} // namespace

// A receive function given no memory context takes nothing: the reply's
// memory goes with the request instead of living on with no owner.
TEST(NdrGenStubs, NullReceiveContextLeavesTheReplyToTheRequest)
{
	struct test_scalars sent = {7, TEST_ONE};
	for (bool record : {false, true}) {
		SCOPED_TRACE(record);
		Handle t(&fake_ops, &ndr_table_ndrgentest);
		t.reply = optional_reply(t.mem.ctx, &sent, 42);
		struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
		ASSERT_NE(ev, nullptr);
		struct test_scalars *maybe = nullptr;
		struct test_scalars io = {5, TEST_ONE};
		struct test_Optional r = {};
		r.in.io = &io;
		r.out.maybe_out = &maybe;
		r.out.io = &io;
		struct kloop_req *req = record ? dcerpc_test_Optional_r_send(t.mem.ctx, ev, t.h, &r)
		                               : dcerpc_test_Optional_send(t.mem.ctx, ev, t.h, &maybe, &io);
		ASSERT_NE(req, nullptr);
		ASSERT_TRUE(kloop_req_poll(req, ev));
		ASSERT_NE(maybe, nullptr);
		EXPECT_EQ(maybe->a, 7u);
		freed_count = 0;
		hpool_set_destructor(maybe, note_freed);
		WERROR result = WERR_NOT_ENOUGH_MEMORY;
		NTSTATUS st = record ? dcerpc_test_Optional_r_recv(req, nullptr)
		                     : dcerpc_test_Optional_recv(req, nullptr, &result);
		ASSERT_TRUE(NT_STATUS_IS_OK(st));
		EXPECT_EQ(io.a, 42u);
		if (!record) {
			EXPECT_TRUE(W_ERROR_IS_OK(result));
		}
		hpool_free(req);
		EXPECT_EQ(freed_count, 1) << "the reply's memory is freed with the request";
	}
}

// A request handed to the receive function of another call (or of the other
// form of the same call) is refused without touching it; its own receive
// function still takes it afterwards.
TEST(NdrGenStubs, ReceiveRefusesAnotherCallsRequest)
{
	struct test_scalars sent = {7, TEST_ONE};
	Handle t(&fake_ops, &ndr_table_ndrgentest);
	t.reply = optional_reply(t.mem.ctx, &sent, 42);
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	ASSERT_NE(ev, nullptr);
	struct test_scalars *maybe = nullptr;
	struct test_scalars io = {5, TEST_ONE};
	struct kloop_req *req = dcerpc_test_Optional_send(t.mem.ctx, ev, t.h, &maybe, &io);
	ASSERT_NE(req, nullptr);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	Mem out;
	EXPECT_EQ(NT_STATUS_V(dcerpc_test_Optional_r_recv(req, out.ctx)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(NT_STATUS_V(dcerpc_test_Optional_r_recv(nullptr, out.ctx)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	WERROR result = WERR_NOT_ENOUGH_MEMORY;
	EXPECT_EQ(NT_STATUS_V(dcerpc_test_Optional_recv(nullptr, out.ctx, &result)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_test_Optional_recv(req, out.ctx, &result)));
	EXPECT_TRUE(W_ERROR_IS_OK(result));
	EXPECT_EQ(io.a, 42u);
	hpool_free(req);
}

namespace {

// The out half of test_OutName: array size, offset 0, length, the bytes
// (with their terminator) and the result.
Bytes out_name_reply(uint32_t size, const std::string &bytes)
{
	Bytes b;
	auto u32 = [&](uint32_t v) {
		for (int i = 0; i < 4; i++) {
			b.push_back((uint8_t)(v >> (8 * i)));
		}
	};
	u32(size);
	u32(0);
	u32((uint32_t)bytes.size());
	b.insert(b.end(), bytes.begin(), bytes.end());
	while (b.size() % 4 != 0) {
		b.push_back(0);
	}
	u32(0);
	return b;
}

} // namespace

// The argument form copies the reply's string into the caller's buffer,
// both forms alike; a string that grows past the buffer on its way into the
// unix charset is refused and nothing is copied or written.
TEST(NdrGenStubs, OutStringFillsTheCallersBuffer)
{
	// a DOS charset with bytes that take two in UTF-8
	global_iconv_handle = smb_iconv_handle_reinit(nullptr, "CP850", "UTF-8", true, global_iconv_handle);
	ASSERT_NE(global_iconv_handle, nullptr);
	struct Case {
		std::string wire;
		uint32_t size;
		bool fits;
	} cases[] = {
	        {std::string("abc\0", 4), 4, true},
	        {std::string("\0", 1), 1, true},
	        {std::string("ab\x82\0", 4), 4, false}, // two bytes once converted
	};
	for (const Case &c : cases) {
		for (bool async : {false, true}) {
			Handle t(&fake_ops, &ndr_table_ndrgentest);
			t.reply = out_name_reply(c.size, c.wire);
			Mem out;
			char buf[8];
			memset(buf, 'x', sizeof buf);
			WERROR result = WERR_NOT_ENOUGH_MEMORY;
			NTSTATUS st;
			if (async) {
				struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
				struct kloop_req *req = dcerpc_test_OutName_send(t.mem.ctx, ev, t.h, c.size, buf);
				ASSERT_NE(req, nullptr);
				ASSERT_TRUE(kloop_req_poll(req, ev));
				st = dcerpc_test_OutName_recv(req, out.ctx, &result);
				hpool_free(req);
			} else {
				st = dcerpc_test_OutName(t.h, out.ctx, c.size, buf, &result);
			}
			if (c.fits) {
				ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
				EXPECT_TRUE(W_ERROR_IS_OK(result));
				EXPECT_EQ(std::string(buf, c.wire.size()), c.wire);
				EXPECT_EQ(buf[c.wire.size()], 'x') << "nothing past the terminator";
			} else {
				EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_INVALID_NETWORK_RESPONSE));
				EXPECT_TRUE(W_ERROR_EQUAL(result, WERR_NOT_ENOUGH_MEMORY));
				EXPECT_EQ(buf[0], 'x');
			}
		}
	}
	Handle t(&fake_ops, &ndr_table_ndrgentest);
	WERROR result = WERR_OK;
	EXPECT_EQ(NT_STATUS_V(dcerpc_test_OutName(t.h, t.mem.ctx, 4, nullptr, &result)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	gfree_charcnv();
}
