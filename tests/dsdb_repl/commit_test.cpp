// Committing replicated objects to an in-memory database whose extended
// operation applies the batch as plain entries.
#include <algorithm>

#include <gtest/gtest.h>

#include <korvi/dsdb_repl.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "dsdb_repl/repl_test_util.h"
#include "dsdb_repl/support/mem_db.h"
#include "ndr/typed_fn.h"
#include "vrx/vrx_private.h"
#include "dsdb_fixture/schema_fixture.h"

namespace {

using namespace repl_test;

constexpr uint32_t CLASS_top = 0x00010000;
constexpr uint32_t CLASS_container = 0x00030017;
constexpr uint32_t CLASS_crossRef = 0x0003000B;
constexpr uint32_t ATTID_nCName = 0x00020010; // 1.2.840.113556.1.2.16
constexpr uint32_t ATTID_description = 0x0000000D;

class Commit : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		vrx = mem_db_connect(mem, &db);
		ASSERT_NE(vrx, nullptr);
		install_usn_hooks();
		partial_replicas.clear();
		schema = dsdb_fixture::load_schema(vrx, mem);
		ASSERT_NE(schema, nullptr);
		ASSERT_EQ(dsdb_reference_schema(vrx, schema, false), VRX_SUCCESS);
		// The schema head, where a schema commit saves the prefix map.
		struct vrx_message *head = vrx_msg_new(db.mem);
		head->dn = vrx_dn_new(head, vrx, dsdb_fixture::schema_dn);
		db.entries[vrx_dn_get_casefold(head->dn)] = head;
		vrx_set_opaque(vrx, "schemaNamingContext", vrx_dn_new(vrx, vrx, dsdb_fixture::schema_dn));
		ASSERT_TRUE(W_ERROR_IS_OK(
		        dsdb_drsuapi_pfm_from_schema_pfm(schema->prefixmap, schema->schema_info, mem, &ctr)));
	}
	void TearDown() override { hpool_free(mem); }

	struct dsdb_extended_replicated_objects *batch(const std::vector<std::string> &dns)
	{
		std::vector<struct drsuapi_DsReplicaObjectListItemEx *> items;
		for (const auto &dn : dns) {
			robject o;
			o.dn = dn;
			o.attrs = {{DRSUAPI_ATTID_objectClass, {u32(CLASS_container), u32(CLASS_top)}},
			           {DRSUAPI_ATTID_instanceType, {u32(4)}},
			           {ATTID_description, {utf16("replicated")}, 3}};
			items.push_back(make_object(mem, o));
		}
		struct dsdb_extended_replicated_objects *objs = nullptr;
		EXPECT_TRUE(W_ERROR_IS_OK(
		        dsdb_replicated_objects_convert(vrx, schema, "DC=x", ctr, (uint32_t)dns.size(), chain(items), 0,
		                                        nullptr, nullptr, nullptr, &data_blob_null, 0, mem, &objs)));
		return objs;
	}
	bool has(const char *dn) const
	{
		struct vrx_dn *d = vrx_dn_new(mem, vrx, dn);
		return db.entries.count(vrx_dn_get_casefold(d)) != 0;
	}
	struct vrx_message *entry(const char *dn) const
	{
		struct vrx_dn *d = vrx_dn_new(mem, vrx, dn);
		auto it = db.entries.find(vrx_dn_get_casefold(d));
		return it != db.entries.end() ? it->second : nullptr;
	}

	mem_db db;
	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
};

TEST_F(Commit, BatchShowsItsObjectsAndMetaData)
{
	uint64_t notify = 100;
	ASSERT_TRUE(W_ERROR_IS_OK(
	        dsdb_replicated_objects_commit(vrx, nullptr, batch({"CN=a,DC=x", "CN=b,DC=x"}), &notify)));
	EXPECT_EQ(notify, 102u);
	EXPECT_EQ(vrx->transaction_active, 0);
	struct vrx_message *a = entry("CN=a,DC=x");
	ASSERT_NE(a, nullptr);
	ASSERT_TRUE(has("CN=b,DC=x"));
	const struct vrx_message_element *md = vrx_msg_find_element(a, "replPropertyMetaData");
	ASSERT_NE(md, nullptr);
	DATA_BLOB blob = {md->values[0].data, md->values[0].length};
	struct replPropertyMetaDataBlob r = {};
	ASSERT_EQ(ndr_pull_struct_blob(&blob, mem, &r, korvi::ndr::pull_fn<ndr_pull_replPropertyMetaDataBlob>),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(r.ctr.ctr1.count, 3u);
	EXPECT_EQ(r.ctr.ctr1.array[2].attid, ATTID_description);
	EXPECT_EQ(r.ctr.ctr1.array[2].version, 3u);
	EXPECT_EQ(r.ctr.ctr1.array[2].originating_usn, 5000u);

	// The notify USN moves on only from where the caller had got to.
	uint64_t behind = 99;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_replicated_objects_commit(vrx, nullptr, batch({"CN=c,DC=x"}), &behind)));
	EXPECT_EQ(behind, 99u);
	uint64_t ahead = 500;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_replicated_objects_commit(vrx, nullptr, batch({"CN=d,DC=x"}), &ahead)));
	EXPECT_EQ(ahead, 104u);
	uint64_t same = 104;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_replicated_objects_commit(vrx, nullptr, batch({}), &same)));
	EXPECT_EQ(same, 104u);
}

TEST_F(Commit, WorkingSchemaInstalledThenRestoredOnFailure)
{
	struct dsdb_schema *working = dsdb_schema_copy_shallow(mem, vrx, schema);
	ASSERT_NE(working, nullptr);
	uint64_t notify = 0;
	struct row {
		const char *what;
		int extended, prepare;
		bool no_schema_head;
		WERROR want;
	} rows[] = {
	        {"the extended operation fails", VRX_ERR_OPERATIONS_ERROR, VRX_SUCCESS, false, WERR_GEN_FAILURE},
	        {"the commit cannot be prepared", VRX_SUCCESS, VRX_ERR_BUSY, false, WERR_GEN_FAILURE},
	        {"the prefix map cannot be saved", VRX_SUCCESS, VRX_SUCCESS, true, WERR_GEN_FAILURE},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		if (r.no_schema_head)
			db.entries.erase(vrx_dn_get_casefold(vrx_dn_new(mem, vrx, dsdb_fixture::schema_dn)));
		db.extended_result = r.extended;
		db.prepare_result = r.prepare;
		db.schema_during_apply = nullptr;
		EXPECT_TRUE(W_ERROR_EQUAL(dsdb_replicated_objects_commit(vrx, working, batch({"CN=a,DC=x"}), &notify),
		                          r.want));
		EXPECT_EQ(db.schema_during_apply, working);
		EXPECT_EQ(dsdb_get_schema(vrx, nullptr), schema);
		EXPECT_EQ(vrx->transaction_active, 0);
		EXPECT_FALSE(has("CN=a,DC=x"));
	}
}

TEST_F(Commit, SchemaUpdateNowFailureAfterCommit)
{
	struct dsdb_schema *working = dsdb_schema_copy_shallow(mem, vrx, schema);
	ASSERT_NE(working, nullptr);
	db.schema_update_result = VRX_ERR_UNWILLING_TO_PERFORM;
	uint64_t notify = 0;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_replicated_objects_commit(vrx, working, batch({"CN=a,DC=x"}), &notify),
	                          WERR_DS_INTERNAL_FAILURE));
	// The data is in; the database runs on the schema it received.
	EXPECT_TRUE(has("CN=a,DC=x"));
	EXPECT_EQ(vrx->transaction_active, 0);
	EXPECT_EQ(working->last_refresh_time, 0);
	EXPECT_NE(dsdb_get_schema(vrx, nullptr), nullptr);
}

// A DN value in its replication form.
Bytes dsname(void *mem, const char *dn)
{
	struct drsuapi_DsReplicaObjectIdentifier3 id = {};
	id.dn = dn;
	DATA_BLOB b;
	EXPECT_EQ(ndr_push_struct_blob(&b, mem, &id, korvi::ndr::push_fn<ndr_push_drsuapi_DsReplicaObjectIdentifier3>),
	          NDR_ERR_SUCCESS);
	return Bytes(b.data, b.data + b.length);
}

struct drsuapi_DsReplicaObjectListItem *origin(void *mem, const robject &o)
{
	auto *item = hpool_zero(mem, struct drsuapi_DsReplicaObjectListItem);
	item->object = make_object(mem, o)->object;
	return item;
}

TEST_F(Commit, OriginObjects)
{
	uint32_t num = 77;
	struct drsuapi_DsReplicaObjectIdentifier2 *ids = nullptr;
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_origin_objects_commit(vrx, mem, nullptr, &num, 0, &ids)));
	EXPECT_EQ(num, 77u);
	EXPECT_EQ(ids, nullptr);

	robject a, b, cross_two, cross_bad, cross_good;
	a.dn = "CN=a,DC=x";
	a.attrs = {{DRSUAPI_ATTID_objectClass, {u32(CLASS_container)}}};
	b = a;
	b.dn = "CN=b,DC=x";
	auto *list = origin(mem, a);
	list->next_object = origin(mem, b);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_origin_objects_commit(vrx, mem, list, &num, 0, &ids)));
	ASSERT_EQ(num, 2u);
	EXPECT_EQ(ids[0].guid.time_low, samdb_result_guid(entry("CN=a,DC=x"), "objectGUID").time_low);
	EXPECT_EQ(ids[1].sid.num_auths, 0);
	EXPECT_EQ(vrx->transaction_active, 0);

	// One failing add leaves none of the list behind.
	robject c = a, d = a;
	c.dn = "CN=c,DC=x";
	d.dn = "CN=d,DC=x";
	db.fail_add_dn = vrx_dn_get_casefold(vrx_dn_new(mem, vrx, "CN=d,DC=x"));
	list = origin(mem, c);
	list->next_object = origin(mem, d);
	ids = nullptr;
	num = 0;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_origin_objects_commit(vrx, mem, list, &num, 0, &ids), WERR_DS_INTERNAL_FAILURE));
	EXPECT_FALSE(has("CN=c,DC=x"));
	EXPECT_EQ(ids, nullptr);
	robject no_dn = a;
	no_dn.dn = "";
	list = origin(mem, c);
	list->next_object = origin(mem, no_dn);
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_origin_objects_commit(vrx, mem, list, &num, 0, &ids), WERR_GEN_FAILURE));
	EXPECT_FALSE(has("CN=c,DC=x"));
	db.fail_add_dn.clear();

	// Only a crossRef with one valid nCName gets its naming context.
	auto cross = [](const char *dn, std::vector<Bytes> nc) {
		robject o;
		o.dn = dn;
		o.attrs = {{DRSUAPI_ATTID_objectClass, {u32(CLASS_crossRef), u32(CLASS_top)}}, {ATTID_nCName, nc}};
		return o;
	};
	list = origin(mem, cross("CN=p1,DC=x", {dsname(mem, "DC=one")}));
	list->next_object = origin(mem, cross("CN=p2,DC=x", {dsname(mem, "DC=two"), dsname(mem, "DC=three")}));
	WERROR w = dsdb_origin_objects_commit(vrx, mem, list, &num, DSDB_REPL_CREATE_CROSSREF_NC, &ids);
	ASSERT_TRUE(W_ERROR_IS_OK(w)) << win_errstr(w);
	EXPECT_EQ(partial_replicas, std::vector<std::string>{"DC=one"});
	EXPECT_TRUE(has("CN=p2,DC=x"));
	// Adds go with the relax control, marked critical.
	EXPECT_NE(std::find(db.calls.begin(), db.calls.end(), "add+relax CN=p1,DC=x"), db.calls.end());
}

} // namespace
