// The identity-mapping daemon's calls: the interface table, request and
// reply layouts of the small calls, [ref] checks, the in-out copy and the
// client stubs over a scripted binding handle.
#include "ndr_gen/ndr_gen_util.h"
#include "ndr/ndr_nssgate_int.h"
#include "ndr_rpc/fake_handle.h"

#include <korvi/gen/ndr_nssgate.h>

#include <cstring>

using namespace ndrgen_test;

TEST(NdrProdNssgateCalls, TableIdentity)
{
	const struct ndr_interface_table *t = &ndr_table_nssgate;
	EXPECT_STREQ(t->name, "nssgate");
	EXPECT_STREQ(t->helpstring, "nssgate parent-child protocol");
	EXPECT_EQ(t->num_calls, 25u);
	EXPECT_EQ(t->syntax_id.if_version, 1u);
	EXPECT_STREQ(t->calls[0].name, "xgint_Ping");
	EXPECT_STREQ(t->calls[24].name, "nssgate_GetForestTrustInformation");
	EXPECT_EQ(ndr_table_by_name("nssgate"), t);
}

TEST(NdrProdNssgateCalls, Layouts)
{
	Mem m;
	struct xgint_LookupName ln = {};
	ln.in.domain = "D";
	ln.in.name = "u";
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_xgint_LookupName, &ln, 0, nullptr, NDR_IN)),
	          "02000000000000000200000044000000"
	          "02000000000000000200000075000000"
	          "00000000");

	struct xgint_Ping ping = {};
	uint32_t out_data = 0x01020304;
	ping.in.in_data = 7;
	ping.out.out_data = &out_data;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_xgint_Ping, &ping, 0, nullptr, NDR_IN)), "07000000");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_xgint_Ping, &ping, 0, nullptr, NDR_OUT)), "04030201");

	struct xgint_CheckMachineAccount chk = {};
	chk.out.result = NT_STATUS_ACCESS_DENIED;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_xgint_CheckMachineAccount, &chk, 0, nullptr, NDR_IN)), "");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_xgint_CheckMachineAccount, &chk, 0, nullptr, NDR_OUT)), "220000c0");

	struct xgint_DsGetDcName dc = {};
	dc.in.domain_name = "D";
	dc.in.flags = 5;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_xgint_DsGetDcName, &dc, 0, nullptr, NDR_IN)),
	          "02000000000000000200000044000000"
	          "00000000"
	          "00000000"
	          "05000000");

	// no domain in the reply: a zero referent id, and the pull leaves it NULL
	struct xgint_LookupSid ls = {};
	enum lsa_SidType type = SID_NAME_USER;
	const char *dom = nullptr;
	const char *name = "n";
	ls.out.type = &type;
	ls.out.domain = &dom;
	ls.out.name = &name;
	Bytes rep = push(m.ctx, ndr_push_xgint_LookupSid, &ls, 0, nullptr, NDR_OUT);
	ASSERT_GE(rep.size(), 8u);
	EXPECT_EQ(to_hex(Bytes(rep.begin(), rep.begin() + 8)), "0100000000000000");
	struct xgint_LookupSid back = {};
	DATA_BLOB blob = data_blob_const(rep.data(), rep.size());
	struct ndr_pull *p = ndr_pull_init_blob(&blob, m.ctx);
	p->flags |= NDR_FLAG_REF_ALLOC;
	ASSERT_EQ(ndr_pull_xgint_LookupSid(p, NDR_OUT, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(*back.out.domain, nullptr);
	EXPECT_STREQ(*back.out.name, "n");
}

TEST(NdrProdNssgateCalls, RefPointersAndInOutCopy)
{
	Mem m;
	enum ndr_err_code err;
	struct xgint_LookupName ln = {};
	ln.in.name = "u";
	push(m.ctx, ndr_push_xgint_LookupName, &ln, 0, &err, NDR_IN);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	struct xgint_Ping ping = {};
	push(m.ctx, ndr_push_xgint_Ping, &ping, 0, &err, NDR_OUT);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	struct lsa_RefDomainList doms = {};
	struct xgint_TransID ids[1] = {};
	ids[0].rid = 500;
	struct xgint_TransIDArray arr = {1, ids};
	struct xgint_Sids2UnixIDs s2u = {};
	s2u.in.domains = &doms;
	s2u.in.ids = &arr;
	Bytes req = push(m.ctx, ndr_push_xgint_Sids2UnixIDs, &s2u, 0, &err, NDR_IN);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	struct xgint_Sids2UnixIDs back = {};
	DATA_BLOB blob = data_blob_const(req.data(), req.size());
	struct ndr_pull *p = ndr_pull_init_blob(&blob, m.ctx);
	p->flags |= NDR_FLAG_REF_ALLOC;
	ASSERT_EQ(ndr_pull_xgint_Sids2UnixIDs(p, NDR_IN, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.out.ids, nullptr);
	EXPECT_EQ(back.out.ids->num_ids, 1u);
	EXPECT_EQ(back.out.ids->ids, back.in.ids->ids);
	EXPECT_EQ(back.out.ids->ids[0].rid, 500u);
}

namespace {

struct NssgateHandle : ndr_rpc_test::Handle {
	NssgateHandle() : Handle(&ndr_rpc_test::fake_ops, &ndr_table_nssgate) { f->ref_alloc = true; }
};

} // namespace

TEST(NdrProdNssgateStubs, ArgumentAndRecordForms)
{
	NssgateHandle t;
	t.reply = hex("2a000000");
	uint32_t out_data = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_xgint_Ping(t.h, t.mem.ctx, 7, &out_data)));
	EXPECT_EQ(out_data, 42u);
	EXPECT_EQ(to_hex(t.request), "07000000");
	EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_XGINT_PING);

	// a transport failure leaves the caller's result alone
	NssgateHandle bad;
	bad.f->reply_status = NT_STATUS_CONNECTION_RESET;
	NTSTATUS result = NT_STATUS_ACCESS_DENIED;
	EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_xgint_CheckMachineAccount(bad.h, bad.mem.ctx, &result)));
	EXPECT_TRUE(NT_STATUS_EQUAL(result, NT_STATUS_ACCESS_DENIED));

	// the record form: with the handle allowing fresh pointees, the reply
	// lands behind the record's out pointer
	NssgateHandle rec;
	Mem m;
	uint32_t sequence = 0;
	struct xgint_QuerySequenceNumber src = {};
	src.out.sequence = &sequence;
	sequence = 99;
	rec.reply = push(m.ctx, ndr_push_xgint_QuerySequenceNumber, &src, 0, nullptr, NDR_OUT);
	struct xgint_QuerySequenceNumber r = {};
	uint32_t got = 0;
	r.out.sequence = &got;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_xgint_QuerySequenceNumber_r(rec.h, rec.mem.ctx, &r)));
	ASSERT_NE(r.out.sequence, nullptr);
	EXPECT_EQ(*r.out.sequence, 99u);
	EXPECT_TRUE(NT_STATUS_IS_OK(r.out.result));
}

// A request of one call handed to another call's receive function fails
// with a status and stays intact for its own receive function.
TEST(NdrProdNssgateStubs, MismatchedRequestIsRefused)
{
	NssgateHandle t;
	t.reply = hex("2a000000");
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	ASSERT_NE(ev, nullptr);
	uint32_t out_data = 0;
	struct kloop_req *req = dcerpc_xgint_Ping_send(t.mem.ctx, ev, t.h, 7, &out_data);
	ASSERT_NE(req, nullptr);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	NTSTATUS result = NT_STATUS_OK;
	EXPECT_EQ(NT_STATUS_V(dcerpc_xgint_CheckMachineAccount_recv(req, t.mem.ctx, &result)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(NT_STATUS_V(dcerpc_xgint_Ping_r_recv(req, t.mem.ctx)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_xgint_Ping_recv(req, t.mem.ctx)));
	EXPECT_EQ(out_data, 42u);
	hpool_free(req);
}

// The password check's use: one block is both the memory context and the
// record, the in half filled, and the reply read from the same record.
TEST(NdrProdNssgateStubs, SamLogonRecordIsItsOwnMemory)
{
	NssgateHandle t;
	Mem m;
	struct netr_SamInfo3 info = {};
	info.base.rid = 1104;
	struct nssgate_SamLogon src = {};
	src.in.validation_level = 3;
	src.out.validation.sam3 = &info;
	src.out.authoritative = 1;
	t.reply = push(m.ctx, ndr_push_nssgate_SamLogon, &src, 0, nullptr, NDR_OUT);
	ASSERT_FALSE(t.reply.empty());

	auto *r = (struct nssgate_SamLogon *)hpool_zero_size(t.mem.ctx, sizeof(struct nssgate_SamLogon));
	ASSERT_NE(r, nullptr);
	r->in.logon_level = 2;
	r->in.validation_level = 3;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_nssgate_SamLogon_r(t.h, r, r)));
	EXPECT_EQ(r->out.authoritative, 1);
	ASSERT_NE(r->out.validation.sam3, nullptr);
	EXPECT_EQ(r->out.validation.sam3->base.rid, 1104u);
	EXPECT_EQ(hpool_parent(r->out.validation.sam3), r);
	hpool_free(r);
}
