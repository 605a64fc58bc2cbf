// Working schemas from replicated schema objects.
#include <gtest/gtest.h>

#include <korvi/dsdb_repl.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "common/alloc_fail.h"
#include "dsdb_repl/repl_test_util.h"
#include "ndr/typed_fn.h"
#include "dsdb_fixture/schema_fixture.h"

namespace {

using namespace repl_test;

constexpr uint32_t CLASS_top = 0x00010000;
constexpr uint32_t CLASS_classSchema = 0x0003000D;
constexpr uint32_t CLASS_attributeSchema = 0x0003000E;
// 1.2.840.113556.1.4.4000 and 1.2.840.113556.1.5.4000: under prefixes of
// the built-in map, named by nothing in the fixture.
constexpr uint32_t NEW_attributeID = 0x00090FA0;
constexpr uint32_t NEW_governsID = 0x000A0FA0;

class WorkingSchema : public ::testing::Test {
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
	}
	void TearDown() override { hpool_free(mem); }

	uint32_t id(const char *name)
	{
		const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName(schema, name);
		EXPECT_NE(a, nullptr) << name;
		return a != nullptr ? a->attributeID_id : 0;
	}
	Bytes guid(uint8_t b) { return Bytes(16, b); }
	// A DN value in its replication form.
	Bytes dsname(const char *dn)
	{
		struct drsuapi_DsReplicaObjectIdentifier3 ident = {};
		ident.dn = dn;
		DATA_BLOB b;
		EXPECT_EQ(ndr_push_struct_blob(&b, mem, &ident,
		                               korvi::ndr::push_fn<ndr_push_drsuapi_DsReplicaObjectIdentifier3>),
		          NDR_ERR_SUCCESS);
		return Bytes(b.data, b.data + b.length);
	}

	robject attribute_object(const char *cn, const char *ldap_name, uint32_t attid, const char *syntax_note = "")
	{
		(void)syntax_note;
		robject o;
		o.dn = std::string("CN=") + cn + ",CN=Schema,CN=Configuration,DC=x";
		o.attrs = {{DRSUAPI_ATTID_objectClass, {u32(CLASS_attributeSchema), u32(CLASS_top)}},
		           {DRSUAPI_ATTID_instanceType, {u32(4)}},
		           {id("cn"), {utf16(cn)}},
		           {id("lDAPDisplayName"), {utf16(ldap_name)}},
		           {id("attributeID"), {u32(attid)}},
		           {id("attributeSyntax"), {u32(0x0008000C)}}, // 2.5.5.12
		           {id("oMSyntax"), {u32(64)}},
		           {id("isSingleValued"), {u32(1)}},
		           {id("schemaIDGUID"), {guid((uint8_t)attid)}}};
		return o;
	}
	robject class_object(const char *cn, const char *ldap_name, uint32_t governs, std::vector<uint32_t> must,
	                     uint32_t superclass = CLASS_top)
	{
		robject o;
		o.dn = std::string("CN=") + cn + ",CN=Schema,CN=Configuration,DC=x";
		std::vector<Bytes> must_values;
		for (uint32_t m : must)
			must_values.push_back(u32(m));
		o.attrs = {{DRSUAPI_ATTID_objectClass, {u32(CLASS_classSchema), u32(CLASS_top)}},
		           {DRSUAPI_ATTID_instanceType, {u32(4)}},
		           {id("cn"), {utf16(cn)}},
		           {id("lDAPDisplayName"), {utf16(ldap_name)}},
		           {id("governsID"), {u32(governs)}},
		           {id("subClassOf"), {u32(superclass)}},
		           {id("objectClassCategory"), {u32(1)}},
		           {id("rDNAttID"), {u32(id("cn"))}},
		           {id("schemaIDGUID"), {guid((uint8_t)governs)}},
		           {id("defaultObjectCategory"), {dsname(o.dn.c_str())}}};
		if (!must_values.empty())
			o.attrs.push_back({id("systemMustContain"), must_values});
		return o;
	}

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
};

TEST_F(WorkingSchema, ClassesBeforeTheirAttributesResolve)
{
	ASSERT_FALSE(schema->lenient_oid_conversion);
	auto *first =
	        chain({make_object(mem, class_object("Test-Class", "testClass", NEW_governsID, {NEW_attributeID})),
	               make_object(mem, attribute_object("Test-Attr", "testAttr", NEW_attributeID))});
	struct dsdb_schema *working = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(
	        dsdb_repl_make_working_schema(vrx, schema, ctr, 2, first, &data_blob_null, mem, &working)));
	const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName(working, "testAttr");
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->attributeID_id, NEW_attributeID);
	const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName(working, "testClass");
	ASSERT_NE(c, nullptr);
	ASSERT_NE(c->systemMustContain, nullptr);
	EXPECT_STREQ(c->systemMustContain[0], "testAttr");
	// The initial schema is left as it was.
	EXPECT_EQ(dsdb_attribute_by_lDAPDisplayName(schema, "testAttr"), nullptr);
	EXPECT_NE(dsdb_attribute_by_lDAPDisplayName(working, "cn"), nullptr);
}

TEST_F(WorkingSchema, LaterDefinitionSupersedesAndEmptyBatch)
{
	robject second = attribute_object("Test-Attr", "testAttrRenamed", NEW_attributeID);
	second.guid = 0x43;
	auto *first = chain({make_object(mem, attribute_object("Test-Attr", "testAttr", NEW_attributeID)),
	                     make_object(mem, second)});
	struct dsdb_schema *working = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(
	        dsdb_repl_make_working_schema(vrx, schema, ctr, 2, first, &data_blob_null, mem, &working)));
	const struct dsdb_attribute *a = dsdb_attribute_by_attributeID_id(working, NEW_attributeID);
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a->lDAPDisplayName, "testAttrRenamed");

	struct dsdb_schema *empty = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(
	        dsdb_repl_make_working_schema(vrx, schema, ctr, 0, nullptr, &data_blob_null, mem, &empty)));
	EXPECT_EQ(empty->num_attributes, schema->num_attributes);
	EXPECT_EQ(empty->num_classes, schema->num_classes);
}

TEST_F(WorkingSchema, DistinctSchemasMergeEachPass)
{
	// Each object needs the one before it: three passes, decoded with the
	// initial schema enlarged at the start of each.
	constexpr uint32_t SUB_governsID = NEW_governsID + 1;
	auto *first =
	        chain({make_object(mem, class_object("Test-Sub", "testSub", SUB_governsID, {}, NEW_governsID)),
	               make_object(mem, class_object("Test-Class", "testClass", NEW_governsID, {NEW_attributeID})),
	               make_object(mem, attribute_object("Test-Attr", "testAttr", NEW_attributeID))});
	struct dsdb_schema *initial = dsdb_schema_copy_shallow(mem, vrx, schema);
	struct dsdb_schema *resulting = dsdb_schema_copy_shallow(mem, vrx, schema);
	ASSERT_NE(initial, nullptr);
	ASSERT_NE(resulting, nullptr);
	struct dsdb_schema_prefixmap *pfm = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_from_drsuapi_pfm(ctr, true, mem, &pfm, nullptr)));
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_repl_resolve_working_schema(vrx, mem, pfm, 5, initial, resulting, 3, first)));
	for (const char *c : {"testSub", "testClass"})
		EXPECT_NE(dsdb_class_by_lDAPDisplayName(resulting, c), nullptr) << c;
	// What earlier passes made was merged into the initial schema itself.
	EXPECT_NE(dsdb_attribute_by_lDAPDisplayName(initial, "testAttr"), nullptr);
	EXPECT_NE(dsdb_class_by_lDAPDisplayName(initial, "testClass"), nullptr);
	EXPECT_EQ(dsdb_class_by_lDAPDisplayName(initial, "testSub"), nullptr);
}

TEST_F(WorkingSchema, NoProgressFails)
{
	// The class names an attribute that never arrives.
	auto *first = make_object(mem, class_object("Test-Class", "testClass", NEW_governsID, {NEW_attributeID}));
	struct dsdb_schema *working = nullptr;
	EXPECT_TRUE(
	        W_ERROR_EQUAL(dsdb_repl_make_working_schema(vrx, schema, ctr, 1, first, &data_blob_null, mem, &working),
	                      WERR_INTERNAL_ERROR));
	EXPECT_EQ(working, nullptr);
}

TEST_F(WorkingSchema, MergeAddsOnlyWhatIsMissing)
{
	struct dsdb_schema *dest = dsdb_schema_copy_shallow(mem, vrx, schema);
	ASSERT_NE(dest, nullptr);
	struct dsdb_schema *src = dsdb_new_schema(mem);
	auto *copy = (struct dsdb_attribute *)hpool_memdup(src, dsdb_attribute_by_lDAPDisplayName(schema, "cn"),
	                                                   sizeof(struct dsdb_attribute));
	copy->attributeID_id = NEW_attributeID;
	copy->attributeID_oid = "1.2.840.113556.1.4.4000";
	copy->lDAPDisplayName = "mergedAttr";
	copy->prev = copy;
	copy->next = nullptr;
	src->attributes = copy;
	uint32_t before = dest->num_attributes;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_repl_merge_working_schema(vrx, dest, src)));
	EXPECT_EQ(dest->num_attributes, before + 1);
	EXPECT_NE(dsdb_attribute_by_lDAPDisplayName(dest, "mergedAttr"), nullptr);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_repl_merge_working_schema(vrx, dest, src)));
	EXPECT_EQ(dest->num_attributes, before + 1);
}

} // namespace

namespace {

TEST_F(WorkingSchema, AllocationFailures)
{
	auto *first =
	        chain({make_object(mem, class_object("Test-Class", "testClass", NEW_governsID, {NEW_attributeID})),
	               make_object(mem, attribute_object("Test-Attr", "testAttr", NEW_attributeID))});
	// Once first, so that state made on first use is not counted.
	struct dsdb_schema *warm = nullptr;
	ASSERT_TRUE(
	        W_ERROR_IS_OK(dsdb_repl_make_working_schema(vrx, schema, ctr, 2, first, &data_blob_null, mem, &warm)));
	// A failed allocation in an attempt that fails anyway (the class before
	// its attribute is known) leaves the result whole.
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        struct dsdb_schema *working = nullptr;
		        WERROR w = dsdb_repl_make_working_schema(vrx, schema, ctr, 2, first, &data_blob_null, ctx,
		                                                 &working);
		        if (!W_ERROR_IS_OK(w)) {
			        EXPECT_EQ(working, nullptr);
			        return false;
		        }
		        EXPECT_NE(dsdb_class_by_lDAPDisplayName(working, "testClass"), nullptr);
		        EXPECT_NE(dsdb_attribute_by_lDAPDisplayName(working, "testAttr"), nullptr);
		        return true;
	        },
	        nullptr, opts);
	// The initial schema still answers after every failed run.
	EXPECT_NE(dsdb_attribute_by_lDAPDisplayName(schema, "cn"), nullptr);
}

} // namespace
