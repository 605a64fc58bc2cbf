// The partner-record and up-to-dateness-vector builders and parsers with
// every allocation failing in turn, over an in-memory backend: each failing
// run ends in the documented error and leaves nothing on the caller's
// context.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_facts.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "ndr/typed_fn.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Entries by casefolded DN; base searches, replacing modifies and the
// sequence-number operation.
std::map<std::string, struct vrx_message *> entries;
HPOOL_CTX *store;

int mem_search(struct vrx_module *, struct vrx_request *req)
{
	const char *key = vrx_dn_get_casefold(req->op.search.base);
	auto it = key != nullptr ? entries.find(key) : entries.end();
	if (it == entries.end())
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_NO_SUCH_OBJECT);
	struct vrx_message *copy = vrx_msg_copy(req, it->second);
	if (copy == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	int ret = vrx_module_send_entry(req, copy, nullptr);
	return ret != VRX_SUCCESS ? ret : vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int mem_modify(struct vrx_module *, struct vrx_request *req)
{
	const struct vrx_message *m = req->op.mod.message;
	const char *key = vrx_dn_get_casefold(m->dn);
	auto it = key != nullptr ? entries.find(key) : entries.end();
	if (it == entries.end())
		return vrx_module_done(req, nullptr, nullptr, VRX_ERR_NO_SUCH_OBJECT);
	struct vrx_message *next = vrx_msg_copy_shallow(store, it->second);
	if (next == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	for (unsigned int i = 0; i < m->num_elements; i++) {
		vrx_msg_remove_attr(next, m->elements[i].name);
		if (m->elements[i].num_values > 0 && vrx_msg_add(next, &m->elements[i], 0) != VRX_SUCCESS) {
			hpool_free(next);
			return VRX_ERR_OPERATIONS_ERROR;
		}
	}
	struct vrx_message *owned = vrx_msg_copy(store, next);
	hpool_free(next);
	if (owned == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	hpool_free(it->second);
	it->second = owned;
	return vrx_module_done(req, nullptr, nullptr, VRX_SUCCESS);
}

int mem_extended(struct vrx_module *, struct vrx_request *req)
{
	auto *ext = hpool_zero(req, struct vrx_extended);
	auto *res = ext != nullptr ? hpool_zero(ext, struct vrx_seqnum_result) : nullptr;
	if (res == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	ext->oid = VRX_EXTENDED_SEQUENCE_NUMBER;
	res->seq_num = 77;
	ext->data = res;
	return vrx_module_done(req, nullptr, ext, VRX_SUCCESS);
}

int mem_trans(struct vrx_module *)
{
	return VRX_SUCCESS;
}

const struct vrx_module_ops mem_ops = {
        .name = "facts-mem",
        .search = mem_search,
        .modify = mem_modify,
        .extended = mem_extended,
        .start_transaction = mem_trans,
        .prepare_commit = mem_trans,
        .end_transaction = mem_trans,
        .del_transaction = mem_trans,
};

int mem_connect(struct vrx_context *vrx, const char *, unsigned int, const char *[], struct vrx_module **module)
{
	*module = vrx_module_new(vrx, vrx, "facts-mem", &mem_ops);
	return *module != nullptr ? VRX_SUCCESS : VRX_ERR_OPERATIONS_ERROR;
}

struct GUID guid(uint8_t n)
{
	return GUID{0x10203040u + n, 1, 2, {3, n}, {5, 6, 7, 8, 9, n}};
}

class ReplMetaAlloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool registered = false;
		if (!registered) {
			ASSERT_EQ(vrx_register_backend("factsmem", mem_connect, false), VRX_SUCCESS);
			registered = true;
		}
		unsetenv("VRX_MODULES_PATH");
		mem = hpool_new(nullptr);
		store = hpool_new(mem);
		vrx = vrx_init(mem, nullptr);
		ASSERT_NE(vrx, nullptr);
		ASSERT_EQ(vrx_connect(vrx, "factsmem:x", 0, nullptr), VRX_SUCCESS);
		struct vrx_message *head = vrx_msg_new(store);
		head->dn = vrx_dn_new(head, vrx, "DC=x");
		ASSERT_EQ(vrx_msg_add_string(head, "objectClass", "domainDNS"), 0);
		entries.clear();
		entries[vrx_dn_get_casefold(head->dn)] = head;
		nc = vrx_dn_new(mem, vrx, "DC=x");
		struct GUID ours = guid(2);
		ASSERT_TRUE(samdb_set_ntds_invocation_id(vrx, &ours));
	}
	void TearDown() override
	{
		entries.clear();
		hpool_free(mem);
	}
	void store_vector()
	{
		struct drsuapi_DsReplicaCursor2 cursors[] = {{guid(3), 103, 3}, {guid(1), 101, 1}};
		struct replUpToDateVectorBlob b = {};
		b.version = 2;
		b.ctr.ctr2.count = 2;
		b.ctr.ctr2.cursors = cursors;
		DATA_BLOB out;
		ASSERT_EQ(ndr_push_struct_blob(&out, store, &b, korvi::ndr::push_fn<ndr_push_replUpToDateVectorBlob>),
		          NDR_ERR_SUCCESS);
		struct vrx_val v = {out.data, (uint32_t)out.length};
		ASSERT_EQ(vrx_msg_add_value(entries.begin()->second, "replUpToDateVector", &v, nullptr), 0);
	}
	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct vrx_dn *nc = nullptr;
};

TEST_F(ReplMetaAlloc, PartnerRecords)
{
	struct repsFromTo1OtherInfo oi = {};
	oi.dns_name = "dc3.x";
	struct repsFromToBlob recs[2] = {};
	recs[0].version = 1;
	recs[0].ctr.ctr1.source_dsa_obj_guid = guid(3);
	recs[0].ctr.ctr1.other_info = &oi;
	recs[1] = recs[0];
	recs[1].ctr.ctr1.consecutive_sync_failures = 4;
	// The marshalling's size of a record allocates and reads 0 when that
	// fails, so a save may still succeed after a failed allocation there.
	korvi::test::alloc_fail_options tolerant;
	tolerant.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) { return W_ERROR_IS_OK(dsdb_savereps(vrx, ctx, nc, "repsFrom", recs, 2)); },
	        nullptr, tolerant);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_savereps(vrx, mem, nc, "repsFrom", recs, 2)));
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct repsFromToBlob *got = nullptr;
		uint32_t count = 0;
		return W_ERROR_IS_OK(dsdb_loadreps(vrx, ctx, nc, "repsFrom", &got, &count)) && count == 2 &&
		       got[1].ctr.ctr1.consecutive_sync_failures == 4 &&
		       strcmp(got[0].ctr.ctr1.other_info->dns_name, "dc3.x") == 0;
	});
}

TEST_F(ReplMetaAlloc, UpToDatenessVector)
{
	store_vector();
	// A sequence number that cannot be read leaves our cursor out, as it
	// would with a database that has none: success with the stored two.
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        struct drsuapi_DsReplicaCursor2 *v2 = nullptr;
		        uint32_t n = 0;
		        if (dsdb_load_udv_v2(vrx, nc, ctx, &v2, &n) != 0)
			        return false;
		        EXPECT_TRUE(n == 3 || n == 2) << n;
		        for (uint32_t i = 1; i < n; i++)
			        EXPECT_LT(drsuapi_DsReplicaCursor2_compare(&v2[i - 1], &v2[i]), 0);
		        return true;
	        },
	        nullptr, opts);
	struct drsuapi_DsReplicaCursor2 *v2 = nullptr;
	uint32_t n = 0;
	ASSERT_EQ(dsdb_load_udv_v2(vrx, nc, mem, &v2, &n), 0);
	ASSERT_EQ(n, 3u);
	EXPECT_EQ(v2[1].highest_usn, 77u);
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        struct drsuapi_DsReplicaCursor *v1 = nullptr;
		        uint32_t n = 0;
		        return dsdb_load_udv_v1(vrx, nc, ctx, &v1, &n) == 0 && n >= 2;
	        },
	        nullptr, opts);
}

} // namespace
