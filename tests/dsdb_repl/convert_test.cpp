// Converting replicated objects against the fixture schema.
#include <gtest/gtest.h>

#include <korvi/dsdb_repl.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"
#include "dsdb_repl/repl_test_util.h"
#include "dsdb_fixture/schema_fixture.h"

namespace {

using namespace repl_test;

constexpr uint32_t ATTID_cn = 0x00000003;
constexpr uint32_t ATTID_description = 0x0000000D;
constexpr uint32_t CLASS_top = 0x00010000;
constexpr uint32_t CLASS_container = 0x00030017;

const uint8_t key_bytes[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const DATA_BLOB skey = {(uint8_t *)key_bytes, sizeof(key_bytes)};

class Convert : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		ASSERT_NE(vrx, nullptr);
		schema = dsdb_fixture::load_schema(vrx, mem);
		ASSERT_NE(schema, nullptr);
		ASSERT_TRUE(W_ERROR_IS_OK(
		        dsdb_drsuapi_pfm_from_schema_pfm(schema->prefixmap, schema->schema_info, mem, &ctr)));
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_from_drsuapi_pfm(ctr, true, mem, &pfm, nullptr)));
	}
	void TearDown() override { hpool_free(mem); }

	// An object with instanceType and description first, then extra.
	robject container(const std::string &dn, std::vector<rattr> extra, uint32_t instance_type = 4)
	{
		robject o;
		o.dn = dn;
		o.attrs = {{DRSUAPI_ATTID_instanceType, {u32(instance_type)}}, {ATTID_description, {utf16("first")}}};
		for (auto &a : extra)
			o.attrs.push_back(a);
		return o;
	}
	WERROR convert(const robject &o, struct dsdb_extended_replicated_object *out, uint32_t flags = 0,
	               const uint32_t *ignore = nullptr, struct vrx_dn *partition = nullptr)
	{
		*out = {};
		return dsdb_convert_object_ex(vrx, schema, partition, pfm, make_object(mem, o), &skey, ignore, flags,
		                              mem, out);
	}

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
	struct dsdb_schema_prefixmap *pfm = nullptr;
};

std::vector<std::string> values_of(const struct vrx_message *msg, const char *name)
{
	std::vector<std::string> out;
	const struct vrx_message_element *el = vrx_msg_find_element(msg, name);
	if (el != nullptr)
		for (uint32_t i = 0; i < el->num_values; i++)
			out.emplace_back((const char *)el->values[i].data, el->values[i].length);
	return out;
}

std::vector<uint32_t> meta_attids(const struct dsdb_extended_replicated_object &o)
{
	std::vector<uint32_t> out;
	for (uint32_t i = 0; i < o.meta_data->ctr.ctr1.count; i++)
		out.push_back(o.meta_data->ctr.ctr1.array[i].attid);
	return out;
}

TEST_F(Convert, ObjectWithItsMetaData)
{
	robject o = container(
	        "CN=foo,CN=Users,DC=x",
	        {{ATTID_cn, {utf16("foo")}}, {DRSUAPI_ATTID_objectClass, {u32(CLASS_container), u32(CLASS_top)}}});
	o.attrs[1].change_time = 129698496000000000ULL + 3 * 10000000ULL + 4567; // later, with a fraction
	o.parent = true;
	struct dsdb_extended_replicated_object out;
	ASSERT_TRUE(W_ERROR_IS_OK(convert(o, &out)));
	EXPECT_STREQ(vrx_dn_get_linearized(out.msg->dn), "CN=foo,CN=Users,DC=x");
	ASSERT_EQ(out.msg->num_elements, 4u);
	EXPECT_EQ(values_of(out.msg, "cn"), std::vector<std::string>{"foo"});
	// Class values arrive most specific first and are stored the other way.
	EXPECT_EQ(values_of(out.msg, "objectClass"), (std::vector<std::string>{"top", "container"}));
	EXPECT_EQ(values_of(out.msg, "instanceType"), std::vector<std::string>{"4"});
	EXPECT_EQ(values_of(out.msg, "description"), std::vector<std::string>{"first"});
	EXPECT_EQ(meta_attids(out), (std::vector<uint32_t>{DRSUAPI_ATTID_instanceType, ATTID_description, ATTID_cn,
	                                                   DRSUAPI_ATTID_objectClass}));
	const struct replPropertyMetaData1 &m = out.meta_data->ctr.ctr1.array[1];
	EXPECT_EQ(m.version, 1u);
	EXPECT_EQ(m.originating_usn, 5000u);
	EXPECT_EQ(m.local_usn, 0u);
	EXPECT_EQ(m.originating_invocation_id.time_low, 0x11u);
	EXPECT_EQ(out.meta_data->version, 1u);
	EXPECT_STREQ(out.when_changed, "20120101000003.0Z");
	ASSERT_EQ(out.guid_value.length, 16u);
	EXPECT_EQ(out.guid_value.data[0], 0x04); // time_low little-endian
	EXPECT_EQ(out.guid_value.data[15], 0x42);
	ASSERT_EQ(out.parent_guid_value.length, 16u);
	EXPECT_EQ(out.parent_guid_value.data[0], 0x0D);
	EXPECT_EQ(out.consumer_private, nullptr);
}

TEST_F(Convert, RdnMetaData)
{
	struct row {
		const char *what;
		std::vector<rattr> extra;
		uint32_t want;
		std::vector<std::string> cn;
		size_t meta_count;
	} rows[] = {
	        {"name, no cn: cn added", {{DRSUAPI_ATTID_name, {utf16("foo")}, 7}}, 0, {"foo"}, 4},
	        {"name and the same cn",
	         {{DRSUAPI_ATTID_name, {utf16("foo")}, 7}, {ATTID_cn, {utf16("foo")}}},
	         0,
	         {"foo"},
	         5},
	        {"cn differs from the DN",
	         {{DRSUAPI_ATTID_name, {utf16("foo")}, 7}, {ATTID_cn, {utf16("bar")}}},
	         W_ERROR_V(WERR_GEN_FAILURE),
	         {},
	         0},
	        {"no name: no RDN entry", {{ATTID_cn, {utf16("foo")}}}, 0, {"foo"}, 3},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct dsdb_extended_replicated_object out;
		ASSERT_EQ(W_ERROR_V(convert(container("CN=foo,CN=Users,DC=x", r.extra), &out)), r.want);
		if (r.want != 0)
			continue;
		EXPECT_EQ(values_of(out.msg, "cn"), r.cn);
		std::vector<uint32_t> ids = meta_attids(out);
		ASSERT_EQ(ids.size(), r.meta_count);
		if (r.extra[0].attid == DRSUAPI_ATTID_name) {
			const struct replPropertyMetaData1 &last = out.meta_data->ctr.ctr1.array[ids.size() - 1];
			EXPECT_EQ(last.attid, ATTID_cn);
			EXPECT_EQ(last.version, 7u);
			EXPECT_EQ(last.local_usn, 0u);
		}
	}
}

TEST_F(Convert, LeftOutAttributesAndInvocationIds)
{
	const uint32_t ignore[] = {ATTID_description, DRSUAPI_ATTID_INVALID};
	robject o = container("CN=a,DC=x", {});
	o.attrs[1].change_time += 50 * 10000000ULL;
	o.attrs[1].invocation = 0; // does not matter when left out
	struct dsdb_extended_replicated_object out;
	ASSERT_TRUE(W_ERROR_IS_OK(convert(o, &out, 0, ignore)));
	EXPECT_EQ(out.msg->num_elements, 1u);
	EXPECT_EQ(meta_attids(out), (std::vector<uint32_t>{DRSUAPI_ATTID_instanceType}));
	EXPECT_STREQ(out.when_changed, "20120101000000.0Z");
	EXPECT_TRUE(W_ERROR_EQUAL(convert(o, &out), WERR_DS_SRC_GUID_MISMATCH));
}

TEST_F(Convert, InstanceTypeRules)
{
	struct dsdb_extended_replicated_object out;
	// A writable head for a partial replica: emptied in place, the
	// read-only value appended.
	struct vrx_dn *nc = vrx_dn_new(mem, vrx, "CN=a,DC=x");
	ASSERT_TRUE(
	        W_ERROR_IS_OK(convert(container("CN=a,DC=x", {}, 5), &out, DSDB_REPL_PARTIAL_REPLICA, nullptr, nc)));
	ASSERT_EQ(out.msg->num_elements, 3u);
	EXPECT_STREQ(out.msg->elements[0].name, "instanceType");
	EXPECT_EQ(out.msg->elements[0].num_values, 0u);
	EXPECT_STREQ(out.msg->elements[2].name, "instanceType");
	ASSERT_EQ(out.msg->elements[2].num_values, 1u);
	EXPECT_EQ(std::string((const char *)out.msg->elements[2].values[0].data, out.msg->elements[2].values[0].length),
	          "1");
	EXPECT_EQ(out.meta_data->ctr.ctr1.count, 2u);

	EXPECT_TRUE(W_ERROR_EQUAL(convert(container("CN=a,DC=x", {}, 1), &out, 0, nullptr, nc),
	                          WERR_DS_DRA_SOURCE_IS_PARTIAL_REPLICA));
	struct vrx_dn *other = vrx_dn_new(mem, vrx, "DC=y");
	EXPECT_TRUE(W_ERROR_EQUAL(convert(container("CN=a,DC=x", {}, 5), &out, 0, nullptr, other),
	                          WERR_DS_ADD_REPLICA_INHIBITED));
}

TEST_F(Convert, MalformedObjects)
{
	struct dsdb_extended_replicated_object out = {};
	EXPECT_TRUE(
	        W_ERROR_EQUAL(dsdb_convert_object_ex(vrx, schema, nullptr, pfm, nullptr, &skey, nullptr, 0, mem, &out),
	                      WERR_GEN_FAILURE));
	struct row {
		const char *what;
		robject obj;
	};
	robject no_id = container("CN=a,DC=x", {});
	robject empty_dn = container("", {});
	robject no_meta = container("CN=a,DC=x", {});
	no_meta.meta = false;
	robject no_it;
	no_it.dn = "CN=a,DC=x";
	no_it.attrs = {{ATTID_description, {utf16("d")}}};
	robject two_it = container("CN=a,DC=x", {{DRSUAPI_ATTID_instanceType, {u32(4)}}});
	robject nothing;
	nothing.dn = "CN=a,DC=x";
	nothing.meta = false;
	for (const auto &r : {row{"empty DN", empty_dn}, row{"no meta data", no_meta}, row{"no instanceType", no_it},
	                      row{"two instanceTypes", two_it}, row{"no attributes at all", nothing}}) {
		SCOPED_TRACE(r.what);
		EXPECT_TRUE(W_ERROR_EQUAL(convert(r.obj, &out), WERR_GEN_FAILURE));
	}
	auto *wrong_count = make_object(mem, container("CN=a,DC=x", {}));
	wrong_count->meta_data_ctr->count = 1;
	EXPECT_TRUE(W_ERROR_EQUAL(
	        dsdb_convert_object_ex(vrx, schema, nullptr, pfm, wrong_count, &skey, nullptr, 0, mem, &out),
	        WERR_GEN_FAILURE));
	auto *no_identifier = make_object(mem, no_id);
	no_identifier->object.identifier = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(
	        dsdb_convert_object_ex(vrx, schema, nullptr, pfm, no_identifier, &skey, nullptr, 0, mem, &out),
	        WERR_GEN_FAILURE));
}

TEST_F(Convert, SecretsDecryptedOrRefused)
{
	Bytes hash(16, 0x5A);
	auto *attr = make_attr(mem, DRSUAPI_ATTID_unicodePwd, {hash});
	ASSERT_TRUE(W_ERROR_IS_OK(drsuapi_encrypt_attribute(mem, &skey, 1105, attr)));
	robject o = container("CN=u,DC=x", {{DRSUAPI_ATTID_unicodePwd, {value_bytes(attr)}}});
	o.rid = 1105;
	struct dsdb_extended_replicated_object out;
	ASSERT_TRUE(W_ERROR_IS_OK(convert(o, &out)));
	const struct vrx_message_element *el = vrx_msg_find_element(out.msg, "unicodePwd");
	ASSERT_NE(el, nullptr);
	ASSERT_EQ(el->num_values, 1u);
	EXPECT_EQ(Bytes(el->values[0].data, el->values[0].data + el->values[0].length), hash);
	// Refused secrets fail the object: the ciphertext is never a value.
	EXPECT_TRUE(W_ERROR_EQUAL(convert(o, &out, DSDB_REPL_REFUSE_SECRETS), WERR_TOO_MANY_SECRETS));
}

TEST_F(Convert, Batches)
{
	struct dsdb_extended_replicated_objects *objs = nullptr;
	auto batch = [&](std::vector<robject> list, uint32_t announced, const char *nc = "DC=x") {
		std::vector<struct drsuapi_DsReplicaObjectListItemEx *> items;
		for (auto &o : list)
			items.push_back(make_object(mem, o));
		objs = nullptr;
		return dsdb_replicated_objects_convert(vrx, schema, nc, ctr, announced, chain(items), 0, nullptr,
		                                       nullptr, nullptr, &skey, 0, mem, &objs);
	};
	robject a = container("CN=a,DC=x", {}), b = container("CN=b,DC=x", {}), c = container("CN=c,DC=x", {});
	robject head = container("DC=x", {}, 5), foreign = container("DC=other", {}, 5);
	ASSERT_TRUE(W_ERROR_IS_OK(batch({head, a, foreign, b}, 4)));
	ASSERT_NE(objs, nullptr);
	EXPECT_EQ(objs->version, 2u);
	ASSERT_EQ(objs->num_objects, 3u);
	EXPECT_STREQ(vrx_dn_get_linearized(objs->objects[2].msg->dn), "CN=b,DC=x");
	EXPECT_STREQ(vrx_dn_get_linearized(objs->partition_dn), "DC=x");

	size_t before = hpool_total_blocks(mem);
	EXPECT_TRUE(W_ERROR_EQUAL(batch({a, b}, 3), WERR_GEN_FAILURE));
	EXPECT_TRUE(W_ERROR_EQUAL(batch({a, b, c, a}, 3), WERR_GEN_FAILURE));
	EXPECT_EQ(objs, nullptr);
	robject bad = container("CN=bad,DC=x", {{ATTID_cn, {utf16("bad")}}});
	bad.attrs.back().invocation = 0;
	EXPECT_TRUE(W_ERROR_EQUAL(batch({a, bad}, 2), WERR_DS_SRC_GUID_MISMATCH));
	(void)before;

	// Another schema version on the partner is refused outside the schema
	// partition.
	char *info = hpool_strdup(mem, schema->schema_info);
	info[2] = info[2] == '0' ? '1' : '0';
	struct drsuapi_DsReplicaOIDMapping_Ctr *other = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_drsuapi_pfm_from_schema_pfm(schema->prefixmap, info, mem, &other)));
	std::vector<struct drsuapi_DsReplicaObjectListItemEx *> one = {make_object(mem, a)};
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_replicated_objects_convert(vrx, schema, "DC=x", other, 1, one[0], 0, nullptr,
	                                                          nullptr, nullptr, &skey, 0, mem, &objs),
	                          WERR_DS_DRA_SCHEMA_MISMATCH));
}

TEST_F(Convert, BatchAllocationFailures)
{
	std::vector<struct drsuapi_DsReplicaObjectListItemEx *> items;
	for (const char *dn : {"CN=a,DC=x", "CN=b,DC=x"})
		items.push_back(
		        make_object(mem, container(dn, {{DRSUAPI_ATTID_name, {utf16(std::string(dn + 3, 1))}}})));
	// One conversion first, so that process-wide state made on first use
	// (debug classes, character-set handles) is not counted.
	struct dsdb_extended_replicated_objects *warm = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_replicated_objects_convert(vrx, schema, "DC=x", ctr, 2, chain(items), 0, nullptr,
	                                                          nullptr, nullptr, &skey, 0, mem, &warm)));
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dsdb_extended_replicated_objects *objs = nullptr;
		WERROR w = dsdb_replicated_objects_convert(vrx, schema, "DC=x", ctr, 2, chain(items), 0, nullptr,
		                                           nullptr, nullptr, &skey, 0, ctx, &objs);
		if (!W_ERROR_IS_OK(w)) {
			EXPECT_EQ(objs, nullptr);
			return false;
		}
		EXPECT_EQ(objs->num_objects, 2u);
		return true;
	});
}

TEST_F(Convert, OriginObjects)
{
	struct drsuapi_DsReplicaObjectListItem in = {};
	auto *ex = make_object(mem, container("CN=o,DC=x", {{ATTID_cn, {utf16("o")}}}));
	in.object = ex->object;
	struct vrx_message *msg = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_origin_object_to_message(vrx, schema, &in, mem, &msg)));
	ASSERT_EQ(msg->num_elements, 3u);
	EXPECT_EQ(values_of(msg, "description"), (std::vector<std::string>{"first"}));
	in.object.identifier = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_origin_object_to_message(vrx, schema, &in, mem, &msg), WERR_GEN_FAILURE));
}

TEST(AttidList, Contains)
{
	const uint32_t list[] = {3, 0, 7, DRSUAPI_ATTID_INVALID, 9};
	EXPECT_TRUE(dsdb_attid_list_contains(list, 0));
	EXPECT_TRUE(dsdb_attid_list_contains(list, 7));
	EXPECT_FALSE(dsdb_attid_list_contains(list, 9));
	EXPECT_FALSE(dsdb_attid_list_contains(nullptr, 3));
}

} // namespace
