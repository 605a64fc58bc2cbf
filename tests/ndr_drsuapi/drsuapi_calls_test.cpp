// The replication interface table and its 25 calls: identity and lookup,
// the rules every row shares, and the request and reply vectors of the
// bind, change, information, name and placeholder calls.
#include "ndr_drsuapi/drsuapi_util.h"
#include "ndr_gen/ndr_calls.h"

#include <set>

using namespace drs_test;

namespace {

const NdrCalls calls(&ndr_table_drsuapi);
const std::set<uint32_t> placeholders = {8, 10, 15, 20, 22, 23};

std::string H()
{
	return "01000000 11111111111111111111111111111111 ";
}

struct policy_handle handle()
{
	struct policy_handle h;
	h.handle_type = 1;
	memset(&h.uuid, 0x11, sizeof(h.uuid));
	return h;
}

} // namespace

TEST(DrsCalls, TableIdentityAndLookup)
{
	const struct ndr_interface_table &t = ndr_table_drsuapi;
	EXPECT_STREQ(t.name, "drsuapi");
	EXPECT_EQ(t.num_calls, 25u);
	EXPECT_EQ(t.syntax_id.if_version, 4u);
	EXPECT_STREQ(t.helpstring, "Active Directory Replication");
	ASSERT_EQ(t.endpoints->count, 4u);
	EXPECT_STREQ(t.endpoints->names[0], "ncacn_np:[\\pipe\\lsass]");
	EXPECT_STREQ(t.endpoints->names[1], "ncacn_np:[\\pipe\\protected_storage]");
	EXPECT_STREQ(t.endpoints->names[2], "ncacn_ip_tcp:");
	EXPECT_STREQ(t.endpoints->names[3], "ncalrpc:");
	ASSERT_EQ(t.authservices->count, 1u);
	EXPECT_STREQ(t.authservices->names[0], "ldap");
	struct GUID uuid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("e3514235-4b06-11d1-ab04-00c04fc2dcd2", &uuid)));
	EXPECT_TRUE(GUID_equal(&t.syntax_id.uuid, &uuid));
	const char *names[25] = {"drsuapi_DsBind",
	                         "drsuapi_DsUnbind",
	                         "drsuapi_DsReplicaSync",
	                         "drsuapi_DsGetNCChanges",
	                         "drsuapi_DsReplicaUpdateRefs",
	                         "drsuapi_DsReplicaAdd",
	                         "drsuapi_DsReplicaDel",
	                         "drsuapi_DsReplicaMod",
	                         "DRSUAPI_VERIFY_NAMES",
	                         "drsuapi_DsGetMemberships",
	                         "DRSUAPI_INTER_DOMAIN_MOVE",
	                         "drsuapi_DsGetNT4ChangeLog",
	                         "drsuapi_DsCrackNames",
	                         "drsuapi_DsWriteAccountSpn",
	                         "drsuapi_DsRemoveDSServer",
	                         "DRSUAPI_REMOVE_DS_DOMAIN",
	                         "drsuapi_DsGetDomainControllerInfo",
	                         "drsuapi_DsAddEntry",
	                         "drsuapi_DsExecuteKCC",
	                         "drsuapi_DsReplicaGetInfo",
	                         "DRSUAPI_ADD_SID_HISTORY",
	                         "drsuapi_DsGetMemberships2",
	                         "DRSUAPI_REPLICA_VERIFY_OBJECTS",
	                         "DRSUAPI_GET_OBJECT_EXISTENCE",
	                         "drsuapi_QuerySitesByCost"};
	for (uint32_t op = 0; op < 25; op++) {
		EXPECT_STREQ(t.calls[op].name, names[op]);
		EXPECT_EQ(t.calls[op].in_pipes.num_pipes, 0u);
	}
	EXPECT_EQ(t.calls[25].name, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	EXPECT_EQ(ndr_table_by_name("drsuapi"), &t);
	EXPECT_EQ(ndr_table_by_uuid(&uuid), &t);
	EXPECT_EQ(ndr_table_by_syntax(&t.syntax_id), &t);
}

// Every row: bad flags refused, a zeroed record fails its [ref] checks, and
// an in-pull prepares an out half that pushes and pulls back unchanged.
TEST(DrsCalls, SharedRulesForEveryRow)
{
	for (uint32_t op = 0; op < 25; op++) {
		SCOPED_TRACE(calls.row(op)->name);
		Mem mem;
		void *r = calls.record(mem.ctx, op);
		enum ndr_err_code err;
		calls.push(mem.ctx, op, 0x80, r, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS);
		struct ndr_push *out = ndr_push_init_ctx(mem.ctx);
		bool result_only = placeholders.count(op) || op == 2 || (op >= 4 && op <= 7) || op == 18;
		err = calls.row(op)->ndr_push(out, NDR_OUT, r);
		EXPECT_EQ(err, result_only ? NDR_ERR_SUCCESS : NDR_ERR_INVALID_POINTER);
		EXPECT_EQ(out->offset, result_only ? 4u : 0u);
		Bytes req = calls.push(mem.ctx, op, NDR_IN, r, &err);
		if (!placeholders.count(op) && op != 0) {
			EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
			continue;
		}
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		EXPECT_EQ(req.size(), op == 0 ? 8u : 0u);
		for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
			void *s = calls.record(mem.ctx, op);
			ASSERT_EQ(calls.pull(mem.ctx, op, NDR_IN, req, s, ref_alloc), NDR_ERR_SUCCESS);
			Bytes rep = calls.push(mem.ctx, op, NDR_OUT, s, &err);
			ASSERT_EQ(err, NDR_ERR_SUCCESS);
			ASSERT_EQ(calls.pull(mem.ctx, op, NDR_OUT, rep, s, ref_alloc), NDR_ERR_SUCCESS);
			EXPECT_EQ(calls.push(mem.ctx, op, NDR_OUT, s, &err), rep);
			EXPECT_NE(calls.print(mem.ctx, op, NDR_IN | NDR_OUT, s).find("result"), std::string::npos);
		}
	}
}

TEST(DrsCalls, BindAndUnbind)
{
	Mem m;
	struct drsuapi_DsBind b = {};
	struct GUID g = example_guid();
	struct drsuapi_DsBindInfoCtr info = {};
	info.length = 28;
	info.info.info28.supported_extensions = DRSUAPI_SUPPORTED_EXTENSION_BASE;
	b.in.bind_guid = &g;
	b.in.bind_info = &info;
	Bytes req = calls.push(m.ctx, 0, NDR_IN, &b);
	ASSERT_EQ(req.size(), 60u);
	EXPECT_EQ(to_hex(Bytes(req.begin(), req.begin() + 4)), "00000200");
	EXPECT_EQ(to_hex(Bytes(req.begin() + 20, req.begin() + 32)), "040002001c0000001c000000");
	struct drsuapi_DsBind back = {};
	ASSERT_EQ(calls.pull(m.ctx, 0, NDR_IN, req, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.in.bind_info->length, 28u);
	ASSERT_NE(back.out.bind_handle, nullptr);
	EXPECT_EQ(back.out.bind_info, nullptr);

	struct policy_handle h = handle();
	b.out.bind_handle = nullptr;
	b.out.bind_info = &info;
	enum ndr_err_code err;
	EXPECT_TRUE(calls.push(m.ctx, 0, NDR_OUT, &b, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	b.out.bind_handle = &h;
	b.out.bind_info = nullptr;
	EXPECT_EQ(calls.push(m.ctx, 0, NDR_OUT, &b), hex(("00000000 " + H() + "00000000").c_str()));

	struct drsuapi_DsUnbind u = {};
	Bytes ureq = hex(H().c_str());
	ASSERT_EQ(calls.pull(m.ctx, 1, NDR_IN, ureq, &u, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_EQ(calls.push(m.ctx, 1, NDR_OUT, &u), hex((H() + "00000000").c_str()));
	// the whole of opnum 0 is public, as are the push and pull of DsAddEntry
	EXPECT_EQ(ndr_push_drsuapi_DsBind(ndr_push_init_ctx(m.ctx), NDR_IN, &b), NDR_ERR_SUCCESS);
}

TEST(DrsCalls, RequestAndReplyVectors)
{
	Mem m;
	struct policy_handle h = handle();
	// a level-8 change request: level and the union's copy, then alignment
	union drsuapi_DsGetNCChangesRequest req;
	memset(&req, 0, sizeof(req));
	req.req8.naming_context = ident(m.ctx, "");
	struct drsuapi_DsGetNCChanges gc = {};
	gc.in.bind_handle = &h;
	gc.in.level = 8;
	gc.in.req = &req;
	Bytes b = calls.push(m.ctx, 3, NDR_IN, &gc);
	EXPECT_EQ(le32(b, 20), 8u);
	EXPECT_EQ(le32(b, 24), 8u);
	EXPECT_EQ(le32(b, 28), 0u);
	struct drsuapi_DsGetNCChanges back = {};
	ASSERT_EQ(calls.pull(m.ctx, 3, NDR_IN, b, &back, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
	EXPECT_EQ(*back.out.level_out, 0u);
	Bytes bad = b;
	bad[24] = 10;
	struct ndr_pull *pl = pull_over(m.ctx, bad);
	pl->flags |= NDR_FLAG_REF_ALLOC;
	EXPECT_EQ(calls.row(3)->ndr_pull(pl, NDR_IN, &back), NDR_ERR_BAD_SWITCH);

	// replies of the information and name calls with NULL arms
	struct Reply {
		uint32_t op;
		const char *hex;
	} replies[] = {
	        {19, "00000000 00000000 00000000 00000000"}, {19, "feffffff feffffff 00000000 00000000"},
	        {12, "01000000 01000000 00000000 00000000"}, {13, "01000000 01000000 00000000 00000000"},
	        {14, "01000000 01000000 01000000 00000000"}, {8, "05000000"},
	};
	for (const Reply &c : replies) {
		SCOPED_TRACE(c.hex);
		void *r = calls.record(m.ctx, c.op);
		ASSERT_EQ(calls.pull(m.ctx, c.op, NDR_OUT, hex(c.hex), r, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
		EXPECT_EQ(calls.push(m.ctx, c.op, NDR_OUT, r), hex(c.hex));
	}
	void *r = calls.record(m.ctx, 19);
	EXPECT_EQ(calls.pull(m.ctx, 19, NDR_OUT, hex("fdffffff fdffffff 00000000 00000000"), r, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_BAD_SWITCH);

	// DC information at the connection level carries ff ff ff ff twice
	union drsuapi_DsGetDCInfoCtr dc;
	memset(&dc, 0, sizeof(dc));
	enum drsuapi_DsGetDCInfoCtrLevels lvl = DRSUAPI_DC_CONNECTION_CTR_01;
	struct drsuapi_DsGetDomainControllerInfo di = {};
	di.out.level_out = &lvl;
	di.out.ctr = &dc;
	b = calls.push(m.ctx, 16, NDR_OUT, &di);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 8)), "ffffffffffffffff");
	std::string text = calls.print(m.ctx, 16, NDR_OUT, &di);
	EXPECT_NE(text.find("DRSUAPI_DC_CONNECTION_CTR_01"), std::string::npos) << text;
	lvl = (enum drsuapi_DsGetDCInfoCtrLevels)4;
	enum ndr_err_code err;
	calls.push(m.ctx, 16, NDR_OUT, &di, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);

	// the entry addition request has no level 1
	union drsuapi_DsAddEntryRequest ar;
	memset(&ar, 0, sizeof(ar));
	struct drsuapi_DsAddEntry ae = {};
	ae.in.bind_handle = &h;
	ae.in.level = 1;
	ae.in.req = &ar;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(ndr_push_drsuapi_DsAddEntry(ndr, NDR_IN, &ae), NDR_ERR_BAD_SWITCH);
}
