// The LSA client stubs over a scripted binding handle: copy-out rules,
// out memory naming and ownership, the optional outs, results apart from
// the call's status, and decoding with and without REF_ALLOC.
#include "ndr_lsa/lsa_util.h"
#include "ndr_rpc/fake_handle.h"

using namespace lsa_test;
using ndr_rpc_test::fake_ops;
using ndr_rpc_test::Handle;

namespace {

template <typename T>
Bytes out_half(HPOOL_CTX *mem, uint32_t opnum, const T *r)
{
	enum ndr_err_code err;
	Bytes b = push_row(mem, &ndr_table_lsarpc, opnum, NDR_OUT, r, &err);
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	return b;
}

// A LookupSids3 reply: one domain, the given names.
Bytes lookup_sids3_reply(HPOOL_CTX *mem, uint32_t n, uint32_t result)
{
	static struct dom_sid dom = sid("S-1-5-21-1-2-3");
	static struct lsa_DomainInfo di = {{0, 0, "DOM"}, &dom};
	static struct lsa_RefDomainList rl = {1, &di, 32};
	struct lsa_RefDomainList *prl = &rl;
	std::vector<struct lsa_TranslatedName2> names(n);
	for (uint32_t i = 0; i < n; i++) {
		names[i].sid_type = SID_NAME_USER;
		names[i].name.string = "user";
		names[i].sid_index = 0;
	}
	struct lsa_TransNameArray2 na = {n, names.data()};
	uint32_t count = n;
	struct lsa_LookupSids3 r = {};
	r.out.domains = &prl;
	r.out.names = &na;
	r.out.count = &count;
	r.out.result = NT_STATUS(result);
	return out_half(mem, NDR_LSA_LOOKUPSIDS3, &r);
}

} // namespace

TEST(LsaStubs, OpenPolicy2CopiesTheHandleAndHandsTheResultApart)
{
	for (bool ref_alloc : {false, true}) {
		Handle t(&fake_ops, &ndr_table_lsarpc);
		t.f->ref_alloc = ref_alloc;
		struct policy_handle reply_h = handle(0x42);
		struct lsa_OpenPolicy2 rep = {};
		rep.out.handle = &reply_h;
		rep.out.result = NT_STATUS_ACCESS_DENIED;
		t.reply = out_half(t.mem.ctx, NDR_LSA_OPENPOLICY2, &rep);
		struct lsa_ObjectAttribute attr = {};
		struct policy_handle got = {};
		NTSTATUS result = NT_STATUS_OK;
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_lsa_OpenPolicy2(t.h, t.mem.ctx, nullptr, &attr, 0x800, &got, &result)));
		EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_LSA_OPENPOLICY2);
		EXPECT_TRUE(NT_STATUS_EQUAL(result, NT_STATUS_ACCESS_DENIED)) << "a refusal is no failure of the stub";
		EXPECT_EQ(memcmp(&got, &reply_h, sizeof(got)), 0) << ref_alloc;
	}
	// a NULL [ref] in-pointer is refused by the marshalling
	Handle t(&fake_ops, &ndr_table_lsarpc);
	struct policy_handle got = {};
	NTSTATUS result = NT_STATUS(0x1234);
	EXPECT_EQ(NT_STATUS_V(dcerpc_lsa_OpenPolicy2(t.h, t.mem.ctx, "\\\\s", nullptr, 0, &got, &result)), 0xc0000030u);
	EXPECT_EQ(NT_STATUS_V(result), 0x1234u) << "the result is written only when the call succeeded";
	EXPECT_EQ(t.f->raw_calls, 0);
}

TEST(LsaStubs, AsyncLookupSids3ReplyLivesUnderTheCallersContext)
{
	Handle t(&fake_ops, &ndr_table_lsarpc);
	t.f->ref_alloc = true;
	t.reply = lookup_sids3_reply(t.mem.ctx, 2, 0);
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	ASSERT_NE(ev, nullptr);
	struct dom_sid s[2] = {sid("S-1-5-21-1-2-3-1000"), sid("S-1-5-21-1-2-3-1001")};
	struct lsa_SidPtr ptrs[2] = {{&s[0]}, {&s[1]}};
	struct lsa_SidArray sids = {2, ptrs};
	struct lsa_RefDomainList stale = {};
	struct lsa_RefDomainList *domains = &stale;
	struct lsa_TransNameArray2 names = {0, nullptr};
	uint32_t count = 0;
	struct kloop_req *req =
	        dcerpc_lsa_LookupSids3_send(t.mem.ctx, ev, t.h, &sids, &domains, &names, LSA_LOOKUP_NAMES_ALL, &count,
	                                    LSA_LOOKUP_OPTION_SEARCH_ISOLATED_NAMES, LSA_CLIENT_REVISION_2);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(domains, &stale) << "starting the call writes nothing to the caller";
	ASSERT_TRUE(kloop_req_poll(req, ev));
	Mem out;
	NTSTATUS result = NT_STATUS_UNSUCCESSFUL;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_lsa_LookupSids3_recv(req, out.ctx, &result)));
	hpool_free(req);
	EXPECT_TRUE(NT_STATUS_IS_OK(result));
	EXPECT_EQ(count, 2u);
	ASSERT_EQ(names.count, 2u);
	EXPECT_STREQ(names.names[1].name.string, "user");
	ASSERT_NE(domains, nullptr);
	EXPECT_STREQ(domains->domains[0].name.string, "DOM");
	// the reply's chunk chain: the caller's context, the argument form's
	// out memory, the request form's
	const void *chunk = hpool_parent(domains);
	while (chunk != nullptr && std::string(hpool_get_name(chunk)).rfind("hpool_new: ", 0) != 0) {
		chunk = hpool_parent(chunk);
	}
	ASSERT_NE(chunk, nullptr);
	EXPECT_STREQ(hpool_get_name(hpool_parent(chunk)), "dcerpc_lsa_LookupSids3_out_memory");
	EXPECT_EQ(hpool_parent(hpool_parent(chunk)), out.ctx);
}

TEST(LsaStubs, FailuresLeaveNoOutPointingIntoTheFreedReply)
{
	Handle t(&fake_ops, &ndr_table_lsarpc);
	Bytes good = lookup_sids3_reply(t.mem.ctx, 1, 0);
	t.reply = Bytes(good.begin(), good.end() - 6); // cut inside the mapped count, after the names
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	ASSERT_NE(ev, nullptr);
	struct dom_sid s = sid("S-1-5-21-1-2-3-1000");
	struct lsa_SidPtr ptr = {&s};
	struct lsa_SidArray sids = {1, &ptr};
	struct lsa_RefDomainList *domains = nullptr;
	struct lsa_TranslatedName2 mine[1] = {};
	struct lsa_TransNameArray2 names = {1, mine};
	uint32_t count = 5;
	struct kloop_req *req =
	        dcerpc_lsa_LookupSids3_send(t.mem.ctx, ev, t.h, &sids, &domains, &names, LSA_LOOKUP_NAMES_ALL, &count,
	                                    LSA_LOOKUP_OPTION_SEARCH_ISOLATED_NAMES, LSA_CLIENT_REVISION_2);
	ASSERT_NE(req, nullptr);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	NTSTATUS result = NT_STATUS(0x77);
	EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_lsa_LookupSids3_recv(req, t.mem.ctx, &result)));
	hpool_free(req);
	EXPECT_EQ(NT_STATUS_V(result), 0x77u);
	EXPECT_EQ(domains, nullptr);
	EXPECT_EQ(names.names, mine) << "the caller's array is the caller's again";
	EXPECT_EQ(names.count, 1u);
	EXPECT_EQ(count, 5u);

	// a transport failure in the blocking form: its status, no result
	Handle t2(&fake_ops, &ndr_table_lsarpc);
	t2.f->reply_status = NT_STATUS_IO_TIMEOUT;
	struct policy_handle h = handle();
	EXPECT_TRUE(NT_STATUS_EQUAL(dcerpc_lsa_Close(t2.h, t2.mem.ctx, &h, &result), NT_STATUS_IO_TIMEOUT));
	EXPECT_EQ(NT_STATUS_V(result), 0x77u);
}

TEST(LsaStubs, QuerySecretCopiesOnlyWhatBothSidesHold)
{
	Handle t(&fake_ops, &ndr_table_lsarpc);
	uint8_t bytes[3] = {9, 8, 7};
	struct lsa_DATA_BUF buf = {3, 3, bytes};
	struct lsa_DATA_BUF_PTR nv = {&buf};
	NTTIME ot = 0x1111;
	struct lsa_QuerySecret rep = {};
	rep.out.new_val = &nv;
	rep.out.old_mtime = &ot; // old_val left out of the reply
	t.reply = out_half(t.mem.ctx, NDR_LSA_QUERYSECRET, &rep);
	struct policy_handle h = handle();
	struct lsa_DATA_BUF_PTR my_new = {}, my_old = {};
	struct lsa_DATA_BUF keep = {};
	my_old.buf = &keep;
	NTTIME my_ot = 5;
	NTSTATUS result;
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        dcerpc_lsa_QuerySecret(t.h, t.mem.ctx, &h, &my_new, nullptr, &my_old, &my_ot, &result)));
	ASSERT_NE(my_new.buf, nullptr);
	EXPECT_EQ(my_new.buf->data[2], 7);
	EXPECT_EQ(my_old.buf, &keep) << "a value the reply leaves out keeps the caller's content";
	EXPECT_EQ(my_ot, 0x1111u);
}

TEST(LsaStubs, CallsWithoutOutsAndNarrowValues)
{
	{
		Handle t(&fake_ops, &ndr_table_lsarpc);
		struct lsa_Delete rep = {};
		rep.out.result = NT_STATUS_OBJECT_NAME_NOT_FOUND;
		t.reply = out_half(t.mem.ctx, NDR_LSA_DELETE, &rep);
		struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
		struct policy_handle h = handle();
		struct kloop_req *req = dcerpc_lsa_Delete_send(t.mem.ctx, ev, t.h, &h);
		ASSERT_NE(req, nullptr);
		ASSERT_TRUE(kloop_req_poll(req, ev));
		Mem out;
		size_t before = hpool_total_blocks(out.ctx);
		NTSTATUS result = NT_STATUS_OK;
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_lsa_Delete_recv(req, out.ctx, &result)));
		EXPECT_TRUE(NT_STATUS_EQUAL(result, NT_STATUS_OBJECT_NAME_NOT_FOUND));
		EXPECT_EQ(hpool_total_blocks(out.ctx), before) << "nothing moves to the caller";
		hpool_free(req);
	}
	{
		Handle t(&fake_ops, &ndr_table_lsarpc);
		struct lsa_StringLarge *dn = nullptr;
		uint16_t lang = 0x0409;
		struct lsa_LookupPrivDisplayName rep = {};
		rep.out.disp_name = &dn;
		rep.out.returned_language_id = &lang;
		t.reply = out_half(t.mem.ctx, NDR_LSA_LOOKUPPRIVDISPLAYNAME, &rep);
		struct policy_handle h = handle();
		struct lsa_String name = {0, 0, "SeBackupPrivilege"};
		struct lsa_StringLarge stale = {};
		struct lsa_StringLarge *got = &stale;
		uint16_t ids[2] = {0xffff, 0xeeee};
		NTSTATUS result;
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        dcerpc_lsa_LookupPrivDisplayName(t.h, t.mem.ctx, &h, &name, 7, 9, &got, &ids[0], &result)));
		EXPECT_EQ(ids[0], 0x0409);
		EXPECT_EQ(ids[1], 0xeeee) << "exactly 16 bits are written";
		EXPECT_EQ(got, nullptr) << "a reply without the name leaves no stale pointer";
	}
}
