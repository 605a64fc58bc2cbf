// The cluster interface table and the rules every call shares: flags,
// [ref] checks in both halves, what the in-pull prepares, and replies that
// survive a pull and a push with and without NDR_FLAG_REF_ALLOC.
#include "ndr_clusapi/clusapi_util.h"
#include "ndr_rpc/fake_handle.h"

#include <cstring>
#include <set>

using namespace clusapi_test;

namespace {

// Calls whose in half holds a [ref] pointer (string, handle, buffer or record).
const std::set<uint32_t> in_refs = {1,   2,   6,   8,   9,   11,  13,  26,  27,  29,  30,  32,  33,  34,
                                    35,  36,  37,  39,  40,  41,  42,  44,  46,  56,  66,  67,  74,  75,
                                    81,  82,  84,  87,  92,  93,  95,  103, 104, 108, 113, 116, 118, 119,
                                    120, 121, 122, 129, 130, 131, 132, 133, 135, 136, 145};
// Calls whose out half is the result alone.
const std::set<uint32_t> result_only = {80, 107, 111};

TEST(ClusapiTable, IdentityRowsAndLookup)
{
	const struct ndr_interface_table &t = ndr_table_clusapi;
	EXPECT_STREQ(t.name, "clusapi");
	EXPECT_EQ(t.num_calls, 148u);
	EXPECT_EQ(t.syntax_id.if_version, 3u);
	EXPECT_STREQ(t.helpstring, "Failover Cluster Management API (clusapi)");
	ASSERT_EQ(t.endpoints->count, 1u);
	EXPECT_STREQ(t.endpoints->names[0], "ncacn_ip_tcp:");
	ASSERT_EQ(t.authservices->count, 1u);
	EXPECT_STREQ(t.authservices->names[0], "MSServerClusterMgmtAPI");
	struct GUID uuid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("b97db8b2-4c63-11cf-bff6-08002be23f2f", &uuid)));
	EXPECT_TRUE(GUID_equal(&t.syntax_id.uuid, &uuid));

	uint32_t n = 0;
	while (t.calls[n].name != nullptr) {
		const struct ndr_interface_call &c = t.calls[n];
		EXPECT_TRUE(c.ndr_push && c.ndr_pull && c.ndr_print && c.struct_size > 0) << c.name;
		EXPECT_EQ(c.in_pipes.num_pipes, 0u);
		EXPECT_EQ(c.out_pipes.num_pipes, 0u);
		n++;
	}
	EXPECT_EQ(n, 148u);
	EXPECT_EQ(t.calls[148].ndr_push, nullptr);
	EXPECT_STREQ(t.calls[0].name, "clusapi_OpenCluster");
	EXPECT_STREQ(t.calls[65].name, "clusapi_GetNotify");
	EXPECT_STREQ(t.calls[66].name, "clusapi_OpenNode");
	EXPECT_STREQ(t.calls[80].name, "Opnum80NotUsedOnWire");
	EXPECT_STREQ(t.calls[111].name, "Opnum111NotUsedOnWire");
	EXPECT_STREQ(t.calls[147].name, "clusapi_GetNotifyAsync");

	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	EXPECT_EQ(ndr_table_by_name("clusapi"), &t);
	EXPECT_EQ(ndr_table_by_uuid(&uuid), &t);
	EXPECT_EQ(ndr_table_by_syntax(&t.syntax_id), &t);
	EXPECT_EQ(ndr_interface_num_calls(&uuid, 3), 148u);
	struct ndr_syntax_id other = t.syntax_id;
	other.if_version = 2;
	EXPECT_EQ(ndr_table_by_syntax(&other), nullptr);
}

TEST(ClusapiTable, CallLayerRefusesOpnumPastTheTable)
{
	ndr_rpc_test::Handle t(&ndr_rpc_test::fake_ops, &ndr_table_clusapi);
	void *r = record(t.mem.ctx, 0);
	EXPECT_EQ(NT_STATUS_V(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_clusapi, 148, t.mem.ctx, r)),
	          NT_STATUS_V(NT_STATUS_INTERNAL_ERROR));
	EXPECT_EQ(t.f->raw_calls, 0);

	// a real row goes out and its reply is pulled into fresh storage
	t.reply = hex("07000000 00000000 00000000");
	struct clusapi_AddNotifyNode *a = (struct clusapi_AddNotifyNode *)record(t.mem.ctx, 58);
	uint32_t seq = 0;
	WERROR st = WERR_OK;
	a->out.dwStateSequence = &seq;
	a->out.rpc_status = &st;
	t.f->ref_alloc = true;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(t.h, nullptr, &ndr_table_clusapi, 58, t.mem.ctx, a)));
	EXPECT_EQ(t.f->last_opnum, 58u);
	EXPECT_EQ(*a->out.dwStateSequence, 7u);
}

// Every call: flags outside NDR_IN|NDR_OUT|NDR_SET_VALUES are refused both
// ways, a zeroed record fails its [ref] checks without writing, and after an
// in-pull (over an out half full of garbage) the out half pushes, pulls back
// with and without NDR_FLAG_REF_ALLOC and pushes to the same bytes.
TEST(ClusapiCalls, SharedRulesForEveryRow)
{
	for (uint32_t op = 0; op < 148; op++) {
		SCOPED_TRACE(row(op)->name);
		Mem mem;
		void *r = record(mem.ctx, op);
		enum ndr_err_code err;
		push_row(mem.ctx, op, 0x80, r, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS);
		EXPECT_EQ(pull_row(mem.ctx, op, 0x80, {}, r), NDR_ERR_FLAGS);
		EXPECT_TRUE(push_row(mem.ctx, op, NDR_SET_VALUES, r, &err).empty());
		EXPECT_EQ(err, NDR_ERR_SUCCESS);

		struct ndr_push *out = ndr_push_init_ctx(mem.ctx);
		err = row(op)->ndr_push(out, NDR_OUT, r);
		EXPECT_EQ(err, result_only.count(op) ? NDR_ERR_SUCCESS : NDR_ERR_INVALID_POINTER);
		EXPECT_EQ(out->offset, result_only.count(op) ? 4u : 0u);

		Bytes req = push_row(mem.ctx, op, NDR_IN, r, &err);
		if (in_refs.count(op)) {
			EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
			continue;
		}
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
			void *s = record(mem.ctx, op);
			memset(s, 0xA5, row(op)->struct_size);
			ASSERT_EQ(pull_row(mem.ctx, op, NDR_IN, req, s, ref_alloc), NDR_ERR_SUCCESS);
			EXPECT_EQ(push_row(mem.ctx, op, NDR_IN, s, &err), req);
			Bytes rep = push_row(mem.ctx, op, NDR_OUT, s, &err);
			ASSERT_EQ(err, NDR_ERR_SUCCESS) << "the in-pull left a [ref] out unset";
			ASSERT_EQ(pull_row(mem.ctx, op, NDR_OUT, rep, s, ref_alloc), NDR_ERR_SUCCESS);
			EXPECT_EQ(push_row(mem.ctx, op, NDR_OUT, s, &err), rep);
			EXPECT_NE(print_row(mem.ctx, op, NDR_IN | NDR_OUT, s).find(row(op)->name), std::string::npos);
		}
	}
}

TEST(ClusapiCalls, PlaceholdersCarryOnlyTheResult)
{
	for (uint32_t op : {80u, 111u}) {
		Mem mem;
		struct Opnum80NotUsedOnWire *r = (struct Opnum80NotUsedOnWire *)record(mem.ctx, op);
		enum ndr_err_code err;
		EXPECT_TRUE(push_row(mem.ctx, op, NDR_IN, r, &err).empty());
		EXPECT_EQ(err, NDR_ERR_SUCCESS);
		r->out.result = WERR_ACCESS_DENIED;
		EXPECT_EQ(push_row(mem.ctx, op, NDR_OUT, r), hex("05000000"));
		EXPECT_EQ(pull_row(mem.ctx, op, NDR_IN, {}, r), NDR_ERR_SUCCESS);
		EXPECT_TRUE(W_ERROR_EQUAL(r->out.result, WERR_ACCESS_DENIED));
		std::string p = print_row(mem.ctx, op, NDR_OUT, r);
		EXPECT_NE(p.find("result"), std::string::npos) << p;
	}
}

} // namespace
