// impacket's drsuapi module against ours, both ways: what we push impacket
// unpacks to the case's values, and what impacket packs we pull, push again
// and impacket unpacks to the same values.
#include "ndr_drsuapi/drsuapi_util.h"
#include "ndr_gen/ndr_calls.h"

#include <functional>

using namespace drs_test;

namespace {

const char *const script = "tests/ndr_drsuapi/impacket_drs.py";

struct GUID guid_of(uint8_t first)
{
	Bytes b;
	for (int i = 0; i < 16; i++) {
		b.push_back((uint8_t)(first + i));
	}
	Mem m;
	struct GUID g;
	EXPECT_EQ(ndr_pull_GUID(pull_over(m.ctx, b), NDR_SCALARS, &g), NDR_ERR_SUCCESS);
	return g;
}

struct policy_handle handle()
{
	struct policy_handle h;
	h.handle_type = 1;
	memset(&h.uuid, 0x11, sizeof(h.uuid));
	return h;
}

struct drsuapi_DsReplicaObjectIdentifier *dsname(HPOOL_CTX *mem, const char *dn)
{
	auto *id = hpool_zero(mem, struct drsuapi_DsReplicaObjectIdentifier);
	id->guid = guid_of(0);
	id->dn = dn;
	return id;
}

struct drsuapi_DsBindInfo52 ext()
{
	struct drsuapi_DsBindInfo52 x = {};
	x.supported_extensions = DRSUAPI_SUPPORTED_EXTENSION_BASE | DRSUAPI_SUPPORTED_EXTENSION_GETCHGREQ_V8;
	x.site_guid = guid_of(0);
	x.pid = 1234;
	x.repl_epoch = 3;
	x.supported_extensions_ext = DRSUAPI_SUPPORTED_EXTENSION_RECYCLE_BIN;
	x.config_dn_guid = guid_of(16);
	x.supported_capabilities_ext = 0x7FFFFFFF;
	return x;
}

std::string check(const char *name, const Bytes &b, const std::string &extra = "")
{
	return script_output(script,
	                     std::string("check ") + name + " " + to_hex(b) + (extra.empty() ? "" : " " + extra));
}

// A record case: pushed, checked, then impacket's bytes pulled, pushed
// again and checked.
template <typename T>
void record_both_ways(const char *name, const T *r, enum ndr_err_code (*push_fn)(struct ndr_push *, int, const T *),
                      enum ndr_err_code (*pull_fn)(struct ndr_pull *, int, T *), const std::string &extra = "")
{
	SCOPED_TRACE(name);
	Mem m;
	Bytes ours = push(m.ctx, push_fn, r);
	ASSERT_FALSE(ours.empty());
	EXPECT_EQ(check(name, ours, extra), "ok") << "impacket unpacking ours";
	Bytes theirs = hex(script_output(script, std::string("encode ") + name + " " + extra).c_str());
	ASSERT_FALSE(theirs.empty());
	T back;
	ASSERT_EQ(pull(m.ctx, pull_fn, theirs, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(check(name, push(m.ctx, push_fn, &back), extra), "ok") << "ours pulled from impacket's";
}

} // namespace

TEST(DrsImpacket, Records)
{
	Mem m;
	record_both_ways("dsname", dsname(m.ctx, "CN=abc,DC=x"), ndr_push_drsuapi_DsReplicaObjectIdentifier,
	                 ndr_pull_drsuapi_DsReplicaObjectIdentifier);

	uint8_t oid1[] = {0x55, 0x04};
	uint8_t oid2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x14, 0x01, 0x04};
	struct drsuapi_DsReplicaOIDMapping maps[2] = {{0, {2, oid1}}, {0x1a, {8, oid2}}};
	struct drsuapi_DsReplicaOIDMapping_Ctr table = {2, maps};
	record_both_ways("prefix_table", &table, ndr_push_drsuapi_DsReplicaOIDMapping_Ctr,
	                 ndr_pull_drsuapi_DsReplicaOIDMapping_Ctr);

	struct drsuapi_DsGetNCChangesRequest10 req = {};
	req.destination_dsa_guid = guid_of(0);
	req.source_dsa_invocation_id = guid_of(16);
	req.naming_context = dsname(m.ctx, "DC=x");
	req.highwatermark.tmp_highest_usn = 7;
	req.highwatermark.highest_usn = 9;
	req.replica_flags = DRSUAPI_DRS_INIT_SYNC | DRSUAPI_DRS_WRIT_REP;
	req.max_object_count = 402;
	req.max_ndr_size = 402116;
	req.extended_op = DRSUAPI_EXOP_REPL_OBJ;
	record_both_ways("getchgreq_v8", (const struct drsuapi_DsGetNCChangesRequest8 *)&req,
	                 ndr_push_drsuapi_DsGetNCChangesRequest8, ndr_pull_drsuapi_DsGetNCChangesRequest8);
	req.more_flags = 5;
	record_both_ways("getchgreq_v10", &req, ndr_push_drsuapi_DsGetNCChangesRequest10,
	                 ndr_pull_drsuapi_DsGetNCChangesRequest10);

	struct drsuapi_DsGetNCChangesCtr6 c6 = {};
	c6.source_dsa_guid = guid_of(0);
	c6.source_dsa_invocation_id = guid_of(16);
	c6.naming_context = dsname(m.ctx, "DC=x");
	c6.old_highwatermark = {1, 2, 3};
	c6.new_highwatermark = {1, 2, 3};
	c6.mapping_ctr.num_mappings = 1;
	c6.mapping_ctr.mappings = maps;
	c6.extended_ret = DRSUAPI_EXOP_ERR_SUCCESS;
	std::string size = std::to_string(ndr_size_drsuapi_DsGetNCChangesCtr6(&c6, 0) + 55);
	record_both_ways("getchgreply_v6", &c6, ndr_push_drsuapi_DsGetNCChangesCtr6,
	                 ndr_pull_drsuapi_DsGetNCChangesCtr6, size);
}

TEST(DrsImpacket, ExtensionsByteForByte)
{
	Mem m;
	struct drsuapi_DsBindInfo52 x = ext();
	Bytes raw = hex(script_output(script, "raw extensions").c_str());
	EXPECT_EQ(push(m.ctx, ndr_push_drsuapi_DsBindInfo52, &x), raw);
	struct drsuapi_DsBindInfo52 back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_drsuapi_DsBindInfo52, raw, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(push(m.ctx, ndr_push_drsuapi_DsBindInfo52, &back), raw);
	EXPECT_EQ(back.supported_capabilities_ext, 0x7FFFFFFFu);
}

TEST(DrsImpacket, BindAndCrackNames)
{
	const NdrCalls calls(&ndr_table_drsuapi);
	Mem m;
	struct GUID g = guid_of(0);
	struct policy_handle h = handle();
	struct drsuapi_DsBindInfoCtr info = {};
	info.length = 52;
	info.__ndr_length = 52;
	info.info.info52 = ext();
	struct drsuapi_DsNameString names[2] = {{"EX\\alice"}, {"EX\\bob"}};
	union drsuapi_DsNameRequest req;
	memset(&req, 0, sizeof(req));
	req.req1.format_offered = DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT;
	req.req1.format_desired = DRSUAPI_DS_NAME_FORMAT_FQDN_1779;
	req.req1.count = 2;
	req.req1.names = names;
	struct drsuapi_DsNameInfo1 item = {DRSUAPI_DS_NAME_STATUS_OK, "ex.test", "CN=alice,DC=ex,DC=test"};
	struct drsuapi_DsNameCtr1 ctr1 = {1, &item};
	union drsuapi_DsNameCtr ctr;
	ctr.ctr1 = &ctr1;
	uint32_t level_out = 1;

	struct Case {
		const char *name;
		uint32_t opnum;
		int half;
		std::function<void(void *)> fill;
	} cases[] = {
	        {"bind_request", 0, NDR_IN,
	         [&](void *r) {
		         auto *b = (struct drsuapi_DsBind *)r;
		         b->in.bind_guid = &g;
		         b->in.bind_info = &info;
	         }},
	        {"bind_reply", 0, NDR_OUT,
	         [&](void *r) {
		         auto *b = (struct drsuapi_DsBind *)r;
		         b->out.bind_info = &info;
		         b->out.bind_handle = &h;
	         }},
	        {"crack_request", 12, NDR_IN,
	         [&](void *r) {
		         auto *c = (struct drsuapi_DsCrackNames *)r;
		         c->in.bind_handle = &h;
		         c->in.level = 1;
		         c->in.req = &req;
	         }},
	        {"crack_reply", 12, NDR_OUT,
	         [&](void *r) {
		         auto *c = (struct drsuapi_DsCrackNames *)r;
		         c->in.level = 1;
		         c->out.level_out = &level_out;
		         c->out.ctr = &ctr;
	         }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		void *r = calls.record(m.ctx, c.opnum);
		c.fill(r);
		enum ndr_err_code err;
		Bytes ours = calls.push(m.ctx, c.opnum, c.half, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		EXPECT_EQ(check(c.name, ours), "ok");
		Bytes theirs = hex(script_output(script, std::string("encode ") + c.name).c_str());
		void *back = calls.record(m.ctx, c.opnum);
		ASSERT_EQ(calls.pull(m.ctx, c.opnum, c.half, theirs, back, NDR_FLAG_REF_ALLOC), NDR_ERR_SUCCESS);
		Bytes again = calls.push(m.ctx, c.opnum, c.half, back, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		EXPECT_EQ(check(c.name, again), "ok");
		EXPECT_EQ(calls.print(m.ctx, c.opnum, c.half, back), calls.print(m.ctx, c.opnum, c.half, r));
	}
}
