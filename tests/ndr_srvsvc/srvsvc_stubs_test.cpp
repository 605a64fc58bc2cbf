// The server service client stubs over a scripted binding handle that
// captures the request bytes and answers with impacket-built replies:
// copy-back, WERROR results, transport failures, the resume handle matrix,
// out-of-memory in the asynchronous form and NULL out arguments.
#include "common/ndr_alloc_fail.h"
#include "ndr_rpc/fake_handle.h"
#include "ndr_srvsvc/srvsvc_replies.h"
#include "ndr_srvsvc/srvsvc_util.h"

#include <korvi/kloop.h>

#include <cstring>

using namespace srvsvc_test;
using ndr_rpc_test::fake_ops;
using ndr_rpc_test::Handle;

namespace {

struct SrvHandle : Handle {
	explicit SrvHandle(const char *reply_name = nullptr) : Handle(&fake_ops, &ndr_table_srvsvc)
	{
		f->ref_alloc = true;
		if (reply_name != nullptr) {
			reply = hex(canned(reply_name));
		}
	}
};

bool under(const void *p, const void *ctx)
{
	while (p != nullptr && p != ctx) {
		p = hpool_parent(p);
	}
	return p == ctx;
}

// The caller's storage of a share listing, filled with markers a failed
// call must leave alone.
struct Listing {
	struct srvsvc_NetShareCtr1 empty = {0, nullptr};
	struct srvsvc_NetShareInfoCtr ctr = {};
	uint32_t total = 0xaaaa;
	uint32_t resume = 3;
	WERROR result = W_ERROR(0xdead);
	Listing()
	{
		ctr.level = 1;
		ctr.ctr.ctr1 = &empty;
	}
	void unchanged() const
	{
		EXPECT_EQ(ctr.level, 1u);
		EXPECT_EQ(ctr.ctr.ctr1, &empty);
		EXPECT_EQ(total, 0xaaaau);
		EXPECT_EQ(resume, 3u);
		EXPECT_EQ(W_ERROR_V(result), 0xdeadu);
	}
};

TEST(SrvsvcStubs, ShareListingSendsTheRequestAndCopiesBack)
{
	SrvHandle t("share_enum_rep1");
	Mem out;
	Listing l;
	l.resume = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareEnumAll(t.h, out.ctx, "\\\\S", &l.ctr, 0xffffffff, &l.total,
	                                                          &l.resume, &l.result)));
	EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_SRVSVC_NETSHAREENUMALL);
	EXPECT_EQ(to_hex(t.request),
	          to_hex(hex("00000200 04000000 00000000 04000000 5c005c0053000000 01000000 01000000 04000200 "
	                     "00000000 00000000 ffffffff 08000200 00000000")));
	EXPECT_EQ(W_ERROR_V(l.result), 0u);
	EXPECT_EQ(l.total, 2u);
	EXPECT_EQ(l.resume, 7u);
	ASSERT_EQ(l.ctr.level, 1u);
	ASSERT_NE(l.ctr.ctr.ctr1, &l.empty);
	ASSERT_EQ(l.ctr.ctr.ctr1->count, 2u);
	EXPECT_STREQ(l.ctr.ctr.ctr1->array[0].name, "IPC$");
	EXPECT_EQ(l.ctr.ctr.ctr1->array[0].type, STYPE_IPC_HIDDEN);
	EXPECT_STREQ(l.ctr.ctr.ctr1->array[1].comment, "");
	EXPECT_TRUE(under(l.ctr.ctr.ctr1->array, out.ctx));
}

// The resume handle: the caller's pointer absent or present, the reply's
// absent (share_enum_rep2) or present (7, share_enum_rep1).
TEST(SrvsvcStubs, ResumeHandleMatrix)
{
	struct {
		bool caller;
		const char *reply;
		uint32_t expect;
	} cases[] = {
	        {false, "share_enum_rep1", 3},
	        {false, "share_enum_rep2", 3},
	        {true, "share_enum_rep1", 7},
	        {true, "share_enum_rep2", 3},
	};
	for (const auto &c : cases) {
		for (bool async : {false, true}) {
			SrvHandle t(c.reply);
			Listing l;
			uint32_t *rh = c.caller ? &l.resume : nullptr;
			if (async) {
				struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
				struct kloop_req *req = dcerpc_srvsvc_NetShareEnumAll_send(
				        t.mem.ctx, ev, t.h, nullptr, &l.ctr, 0xffffffff, &l.total, rh);
				ASSERT_NE(req, nullptr);
				NTSTATUS st;
				ASSERT_TRUE(kloop_req_poll_ntstatus(req, ev, &st));
				ASSERT_TRUE(
				        NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareEnumAll_recv(req, t.mem.ctx, &l.result)));
			} else {
				ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareEnumAll(
				        t.h, t.mem.ctx, nullptr, &l.ctr, 0xffffffff, &l.total, rh, &l.result)));
			}
			// the request ends in the resume handle: a zero id, or an id and 3
			std::string req_hex = to_hex(t.request);
			EXPECT_EQ(req_hex.substr(req_hex.size() - (c.caller ? 16 : 8)),
			          c.caller ? "0400020003000000" : "00000000")
			        << c.reply;
			EXPECT_EQ(l.resume, c.expect) << c.caller << " " << c.reply << " " << async;
			EXPECT_EQ(W_ERROR_V(l.result), 0u);
		}
	}
}

// Every form hands the WERROR back beside NT_STATUS_OK; a transport
// failure leaves the caller's storage and result as they were.
TEST(SrvsvcStubs, ResultsAndTransportFailures)
{
	{
		SrvHandle t("werror5_rep");
		WERROR result = W_ERROR(0);
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareDel(t.h, t.mem.ctx, nullptr, "old", 0, &result)));
		EXPECT_EQ(W_ERROR_V(result), 5u);
		EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_SRVSVC_NETSHAREDEL);
		struct srvsvc_NetShareDelSticky r = {};
		r.in.share_name = "old";
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareDelSticky_r(t.h, t.mem.ctx, &r)));
		EXPECT_EQ(W_ERROR_V(r.out.result), 5u);
		struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
		struct kloop_req *req = dcerpc_srvsvc_NetShareDel_send(t.mem.ctx, ev, t.h, nullptr, "old", 0);
		NTSTATUS st;
		ASSERT_TRUE(kloop_req_poll_ntstatus(req, ev, &st));
		result = W_ERROR(0);
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareDel_recv(req, t.mem.ctx, &result)));
		EXPECT_EQ(W_ERROR_V(result), 5u);
	}
	{
		// a share listing whose reply carries an error still copies its outs
		SrvHandle t;
		Mem m;
		struct srvsvc_NetShareInfoCtr none = {1, {}};
		uint32_t zero = 0;
		struct srvsvc_NetShareEnumAll r = {};
		r.in.info_ctr = &none;
		r.out.info_ctr = &none;
		r.out.totalentries = &zero;
		r.out.result = W_ERROR(0x84b);
		t.reply = calls.push(m.ctx, 15, NDR_OUT, &r);
		Listing l;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareEnumAll(t.h, t.mem.ctx, nullptr, &l.ctr, 0xffffffff,
		                                                          &l.total, &l.resume, &l.result)));
		EXPECT_EQ(W_ERROR_V(l.result), 0x84bu);
		EXPECT_EQ(l.total, 0u);
		EXPECT_EQ(l.ctr.ctr.ctr1, nullptr);
	}
	for (NTSTATUS status : {NT_STATUS_IO_TIMEOUT, NT_STATUS_CONNECTION_RESET}) {
		for (bool async : {false, true}) {
			SrvHandle t("share_enum_rep1");
			t.f->reply_status = status;
			Listing l;
			NTSTATUS got;
			if (async) {
				struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
				struct kloop_req *req = dcerpc_srvsvc_NetShareEnumAll_send(
				        t.mem.ctx, ev, t.h, nullptr, &l.ctr, 0xffffffff, &l.total, &l.resume);
				NTSTATUS st;
				ASSERT_TRUE(kloop_req_poll_ntstatus(req, ev, &st));
				got = dcerpc_srvsvc_NetShareEnumAll_recv(req, t.mem.ctx, &l.result);
			} else {
				got = dcerpc_srvsvc_NetShareEnumAll(t.h, t.mem.ctx, nullptr, &l.ctr, 0xffffffff,
				                                    &l.total, &l.resume, &l.result);
			}
			EXPECT_EQ(NT_STATUS_V(got), NT_STATUS_V(status));
			l.unchanged();
		}
	}
	{
		// a reply that does not unmarshal is a failure too: nothing copied
		SrvHandle t;
		t.reply = hex("01000000 02000000 00000000 00000000 00000000 00000000");
		Listing l;
		EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareEnumAll(t.h, t.mem.ctx, nullptr, &l.ctr, 0xffffffff,
		                                                           &l.total, &l.resume, &l.result)));
		l.unchanged();
	}
}

// An out-only [ref] argument given as NULL fails before anything is sent.
TEST(SrvsvcStubs, NullOutArgumentsAreRefused)
{
	SrvHandle t("share_enum_rep1");
	Listing l;
	EXPECT_EQ(NT_STATUS_V(dcerpc_srvsvc_NetShareEnumAll(t.h, t.mem.ctx, nullptr, &l.ctr, 0xffffffff, nullptr,
	                                                    &l.resume, &l.result)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	union srvsvc_NetSrvInfo *no_info = nullptr;
	EXPECT_EQ(NT_STATUS_V(dcerpc_srvsvc_NetSrvGetInfo(t.h, t.mem.ctx, nullptr, 101, no_info, &l.result)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	struct kloop_req *req = dcerpc_srvsvc_NetRemoteTOD_send(t.mem.ctx, ev, t.h, nullptr, nullptr);
	ASSERT_NE(req, nullptr);
	NTSTATUS st;
	ASSERT_TRUE(kloop_req_poll_ntstatus(req, ev, &st));
	EXPECT_EQ(NT_STATUS_V(dcerpc_srvsvc_NetRemoteTOD_recv(req, t.mem.ctx, &l.result)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(t.f->raw_calls, 0);
	// an in-and-out [ref] argument given as NULL is refused by the push
	EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareEnumAll(t.h, t.mem.ctx, nullptr, nullptr, 0xffffffff,
	                                                           &l.total, &l.resume, &l.result)));
	EXPECT_EQ(t.f->raw_calls, 0);
	l.unchanged();
}

// Whatever allocation of the asynchronous form fails, the request either
// is not made or ends in NT_STATUS_NO_MEMORY from the loop, with nothing
// written to the caller.
TEST(SrvsvcStubs, AsyncOutOfMemory)
{
	int nomem = 0;
	for (long n = 1; n < 40; n++) {
		SrvHandle t("share_enum_rep1");
		struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
		ASSERT_NE(ev, nullptr);
		Listing l;
		struct kloop_req *req;
		{
			korvi::test::AllocFailGuard g(n);
			req = dcerpc_srvsvc_NetShareEnumAll_send(t.mem.ctx, ev, t.h, nullptr, &l.ctr, 0xffffffff,
			                                         &l.total, &l.resume);
			if (!g.fired()) {
				ASSERT_NE(req, nullptr);
				break;
			}
		}
		if (req == nullptr) {
			l.unchanged();
			continue;
		}
		NTSTATUS st;
		ASSERT_TRUE(kloop_req_poll_ntstatus(req, ev, &st));
		NTSTATUS got = dcerpc_srvsvc_NetShareEnumAll_recv(req, t.mem.ctx, &l.result);
		if (NT_STATUS_IS_OK(got)) {
			continue; // the failed allocation had a fallback
		}
		EXPECT_EQ(NT_STATUS_V(got), NT_STATUS_V(NT_STATUS_NO_MEMORY)) << n;
		l.unchanged();
		nomem++;
	}
	EXPECT_GT(nomem, 0);
}

TEST(SrvsvcStubs, AsyncHandsOutMemoryToTheCaller)
{
	SrvHandle t("share_enum_rep1");
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	Mem out;
	Listing l;
	struct kloop_req *req = dcerpc_srvsvc_NetShareEnumAll_send(t.mem.ctx, ev, t.h, nullptr, &l.ctr, 0xffffffff,
	                                                           &l.total, &l.resume);
	NTSTATUS st;
	ASSERT_TRUE(kloop_req_poll_ntstatus(req, ev, &st));
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareEnumAll_recv(req, out.ctx, &l.result)));
	hpool_free(req);
	ASSERT_EQ(l.ctr.ctr.ctr1->count, 2u);
	EXPECT_TRUE(under(l.ctr.ctr.ctr1->array, out.ctx));
	EXPECT_STREQ(l.ctr.ctr.ctr1->array[1].name, "data");

	// the record form keeps the pulled data under the context its recv names
	SrvHandle t2("server_getinfo_rep");
	struct srvsvc_NetSrvGetInfo r = {};
	union srvsvc_NetSrvInfo info = {};
	r.in.level = 101;
	r.out.info = &info;
	req = dcerpc_srvsvc_NetSrvGetInfo_r_send(t2.mem.ctx, ev, t2.h, &r);
	ASSERT_TRUE(kloop_req_poll_ntstatus(req, ev, &st));
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetSrvGetInfo_r_recv(req, out.ctx)));
	hpool_free(req);
	ASSERT_NE(r.out.info->info101, nullptr);
	EXPECT_STREQ(r.out.info->info101->server_name, "SRV1");
	EXPECT_TRUE(under(r.out.info, out.ctx));
}

// The other outs: unions and records by value, optional records through a
// pointer, the canonical path buffer and the optional handle.
TEST(SrvsvcStubs, CopyBackOfEachKind)
{
	WERROR result;
	{
		SrvHandle t("server_getinfo_rep");
		union srvsvc_NetSrvInfo info = {};
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetSrvGetInfo(t.h, t.mem.ctx, nullptr, 101, &info, &result)));
		ASSERT_NE(info.info101, nullptr);
		EXPECT_EQ(info.info101->platform_id, PLATFORM_ID_NT);
		EXPECT_EQ(info.info101->server_type, 0x9003u);
		EXPECT_STREQ(info.info101->comment, "box");
		// a reply at another level than asked is refused
		union srvsvc_NetSrvInfo other = {};
		EXPECT_FALSE(
		        NT_STATUS_IS_OK(dcerpc_srvsvc_NetSrvGetInfo(t.h, t.mem.ctx, nullptr, 100, &other, &result)));
		EXPECT_EQ(other.info100, nullptr);
	}
	{
		SrvHandle t("tod_rep");
		struct srvsvc_NetRemoteTODInfo *tod = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetRemoteTOD(t.h, t.mem.ctx, nullptr, &tod, &result)));
		ASSERT_NE(tod, nullptr);
		EXPECT_EQ(tod->timezone, -60);
		EXPECT_EQ(tod->year, 2026u);
	}
	{
		SrvHandle t("stats_rep");
		struct srvsvc_Statistics *stats = (struct srvsvc_Statistics *)&t; // replaced by the reply's
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetServerStatisticsGet(
		        t.h, t.mem.ctx, nullptr, "LanmanServer", 0, 0, &stats, &result)));
		ASSERT_NE(stats, nullptr);
		EXPECT_EQ(stats->bigbufneed, 17u);
		t.reply = hex("00000000 00000000");
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        dcerpc_srvsvc_NetServerStatisticsGet(t.h, t.mem.ctx, nullptr, nullptr, 0, 0, &stats, &result)));
		EXPECT_EQ(stats, nullptr) << "a reply without a record leaves the caller's pointer absent";
	}
	{
		SrvHandle t("get_sec_rep");
		struct sec_desc_buf *sd = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetGetFileSecurity(t.h, t.mem.ctx, nullptr, "data", "f.txt",
		                                                             SECINFO_DACL, &sd, &result)));
		ASSERT_NE(sd, nullptr);
		EXPECT_EQ(sd->sd_size, 20u);
		ASSERT_NE(sd->sd, nullptr);
		EXPECT_EQ(sd->sd->type & SEC_DESC_DACL_PRESENT, SEC_DESC_DACL_PRESENT);
	}
	{
		SrvHandle t("path_canon_rep");
		uint8_t buf[8];
		memset(buf, 0x5a, sizeof(buf));
		uint32_t pathtype = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetPathCanonicalize(t.h, t.mem.ctx, nullptr, "a\\..\\b", buf,
		                                                              8, "", &pathtype, 0, &result)));
		EXPECT_EQ(to_hex(Bytes(buf, buf + 8)), "62000000aabbccdd") << "all maxbuf bytes, past the terminator";
		EXPECT_EQ(pathtype, 0x1002u);
		// a reply array of another size than maxbuf is refused; the buffer stays
		uint8_t big[10];
		memset(big, 0x5a, sizeof(big));
		pathtype = 1;
		EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetPathCanonicalize(t.h, t.mem.ctx, nullptr, "a", big, 10,
		                                                               "", &pathtype, 0, &result)));
		EXPECT_EQ(to_hex(Bytes(big, big + 10)), "5a5a5a5a5a5a5a5a5a5a");
		EXPECT_EQ(pathtype, 1u);
	}
	{
		SrvHandle t;
		t.reply = hex("00000000 05000000");
		struct policy_handle hnd = {};
		hnd.handle_type = 9;
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        dcerpc_srvsvc_NetShareDelStart(t.h, t.mem.ctx, nullptr, "abc", 0, &hnd, &result)));
		EXPECT_EQ(hnd.handle_type, 9u) << "a reply without a handle leaves the caller's";
		EXPECT_EQ(W_ERROR_V(result), 5u);
		// a NULL share name goes out as three zero counts
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        dcerpc_srvsvc_NetShareDelStart(t.h, t.mem.ctx, nullptr, nullptr, 3, &hnd, &result)));
		EXPECT_EQ(to_hex(t.request), "00000000"
		                             "000000000000000000000000"
		                             "03000000");
		t.reply = hex("00000200 07000000 11111111111111111111111111111111 00000000");
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_srvsvc_NetShareDelCommit(t.h, t.mem.ctx, &hnd, &result)));
		EXPECT_EQ(hnd.handle_type, 7u);
		EXPECT_EQ(to_hex(t.request), "00000200"
		                             "09000000"
		                             "00000000000000000000000000000000");
	}
}

TEST(SrvsvcStubs, OpnumOutsideTheTable)
{
	SrvHandle t("werror5_rep");
	struct srvsvc_NetShareDel r = {};
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_srvsvc, 54, t.mem.ctx, &r)),
	          NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(t.f->raw_calls, 0);
}

} // namespace
