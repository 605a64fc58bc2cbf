// Loading schema definitions from directory records, the stored prefix map
// and the schemaInfo value, over the fixture schema's records.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/status.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "common/hex.h"
#include "dsdb_fixture/schema_fixture.h"

namespace {

using korvi::test::hex;

// Works on messages in memory: the context is created but never connected, and serves for DNs,
// message handling and settings. Every test starts from the parsed fixture records and an empty
// schema.
class SchemaLoad : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		ASSERT_NE(vrx, nullptr);
		records = dsdb_fixture::read_records(vrx, mem);
		ASSERT_FALSE(records.empty());
		// This schema has a prefix map and a schemaInfo text but no attributes or classes, so a
		// test can tell exactly which definitions it added.
		schema = fresh_schema(mem);
	}
	void TearDown() override { hpool_free(mem); }

	// NULL when memory runs out.
	static struct dsdb_schema *fresh_schema(void *ctx)
	{
		struct dsdb_schema *s = dsdb_new_schema(ctx);
		if (s == nullptr)
			return nullptr;
		// Both parts hang on s, so freeing s on failure takes along whichever was made. The
		// allocation tests need this, since they call it with memory running out at different
		// points.
		if (!W_ERROR_IS_OK(dsdb_schema_pfm_new(s, &s->prefixmap)) ||
		    (s->schema_info = hpool_strdup(s, "FF0000000000000000000000000000000000000000")) == nullptr) {
			hpool_free(s);
			return nullptr;
		}
		return s;
	}
	struct vrx_message *record(const char *cn)
	{
		// Builds the full DN from the record's cn, so "User" is looked up as "CN=User," followed
		// by the schema DN. The comparison ignores case, as DNs do.
		std::string want = std::string("CN=") + cn + "," + dsdb_fixture::schema_dn;
		for (struct vrx_message *m : records)
			if (strcasecmp(vrx_dn_get_linearized(m->dn), want.c_str()) == 0)
				return m;
		// A misspelt name fails the test here with its text, before the null result causes a less
		// clear failure further on.
		ADD_FAILURE() << "no fixture record " << cn;
		return nullptr;
	}
	// A copy of a fixture record with one attribute replaced (no values:
	// removed).
	struct vrx_message *edited(const char *cn, const char *attr, std::vector<std::string> values)
	{
		// The copy has its own list of elements, so removing and adding below leave the fixture
		// record as it was. Tables that edit the same record row after row depend on that.
		struct vrx_message *m = vrx_msg_copy_shallow(mem, record(cn));
		vrx_msg_remove_attr(m, attr);
		for (const auto &v : values) {
			// The bytes are copied onto the message because the strings in values are gone once
			// the function returns.
			struct vrx_val val = {(uint8_t *)hpool_strndup(m, v.data(), v.size()), (uint32_t)v.size()};
			vrx_msg_add_value(m, attr, &val, nullptr);
		}
		return m;
	}

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	// The vector holds pointers only; the messages belong to mem and go with it in TearDown. The
	// first entry is the schema head, not a definition.
	std::vector<struct vrx_message *> records;
	struct dsdb_schema *schema = nullptr;
};

// Every attribute record of the fixture reads, and the values that other
// tests lean on are as published.
TEST_F(SchemaLoad, FixtureAttributesReadAsPublished)
{
	// Other tests use records[0] as the schema head, so its place is checked first.
	EXPECT_STREQ(vrx_dn_get_linearized(records[0]->dn), dsdb_fixture::schema_dn);
	size_t attrs = 0, classes = 0;
	for (struct vrx_message *m : records) {
		if (samdb_find_attribute(vrx, m, "objectClass", "attributeSchema") != nullptr) {
			auto *a = hpool_zero(mem, struct dsdb_attribute);
			WERROR st = dsdb_attribute_from_vrx(schema, m, a);
			EXPECT_TRUE(W_ERROR_IS_OK(st)) << vrx_dn_get_linearized(m->dn) << ": " << win_errstr(st);
			// 0xFFFFFFFF is what the reader leaves when an OID could not be mapped. With a map in
			// the schema no attribute may end up with it.
			EXPECT_NE(a->attributeID_id, 0xFFFFFFFFu);
			attrs++;
		} else if (samdb_find_attribute(vrx, m, "objectClass", "classSchema") != nullptr) {
			classes++;
		}
	}
	// Lower bounds, not exact counts: they fail if the fixture shrinks, or if the objectClass test
	// stops matching and the loop passes without checking anything.
	EXPECT_GE(attrs, 120u);
	EXPECT_GE(classes, 25u);

	struct row {
		const char *cn, *name, *oid, *syntax;
		// Link IDs come in pairs, the forward link even and its back link one higher: member has 2
		// and memberOf has 3. An attribute that is not linked has 0.
		uint32_t om, link, single;
		const char *omclass;
	} rows[] = {
	        {"Member", "member", "2.5.4.31", "2.5.5.1", 127, 2, 0, "2b0c0287731c00854a"},
	        {"Is-Member-Of-DL", "memberOf", "1.2.840.113556.1.2.102", "2.5.5.1", 127, 3, 0, "2b0c0287731c00854a"},
	        {"User-Parameters", "userParameters", "1.2.840.113556.1.4.138", "2.5.5.12", 64, 0, 1, ""},
	        {"Well-Known-Objects", "wellKnownObjects", "1.2.840.113556.1.4.618", "2.5.5.7", 127, 0, 0,
	         "2a864886f7140101010b"},
	        {"ms-DS-Revealed-List", "msDS-RevealedList", "1.2.840.113556.1.4.1940", "2.5.5.14", 127, 0, 0,
	         "2a864886f7140101010c"},
	        {"Test-OR-Name-Value", "testORNameValue", "2.25.3141592653.1", "2.5.5.7", 127, 0, 0, "56060102050b1d"},
	        {"Object-Sid", "objectSid", "1.2.840.113556.1.4.146", "2.5.5.17", 4, 0, 1, ""},
	        {"NT-Security-Descriptor", "nTSecurityDescriptor", "1.2.840.113556.1.2.281", "2.5.5.15", 66, 0, 1, ""},
	        {"Unicode-Pwd", "unicodePwd", "1.2.840.113556.1.4.90", "2.5.5.10", 4, 0, 1, ""},
	        {"Lockout-Threshold", "lockoutThreshold", "1.2.840.113556.1.4.73", "2.5.5.9", 2, 0, 1, ""},
	};
	for (const auto &r : rows) {
		auto *a = hpool_zero(mem, struct dsdb_attribute);
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_from_vrx(schema, record(r.cn), a))) << r.cn;
		EXPECT_STREQ(a->lDAPDisplayName, r.name);
		EXPECT_STREQ(a->attributeID_oid, r.oid);
		EXPECT_STREQ(a->attributeSyntax_oid, r.syntax) << r.cn;
		EXPECT_EQ(a->oMSyntax, r.om) << r.cn;
		EXPECT_EQ(a->linkID, r.link) << r.cn;
		EXPECT_EQ(a->isSingleValued, r.single != 0) << r.cn;
		// The object class is binary, so it is compared as hex text of the stored bytes, which
		// also makes a mismatch readable in the output.
		EXPECT_EQ(hex(a->oMObjectClass.data, a->oMObjectClass.length), r.omclass) << r.cn;
	}
	// The ATTIDs of the built-in prefixes.
	auto *m = hpool_zero(mem, struct dsdb_attribute);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_from_vrx(schema, record("Member"), m)));
	EXPECT_EQ(m->attributeID_id, 0x0000001Fu);
	EXPECT_EQ(m->attributeSyntax_id, 0x00080001u);
	auto *g = hpool_zero(mem, struct dsdb_attribute);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_from_vrx(schema, record("Object-Guid"), g)));
	EXPECT_EQ(g->attributeID_id, 0x00090002u);
	// Range limits are pointers, so that an absent limit differs from a limit of 0. Check for null
	// before reading the value.
	ASSERT_NE(g->rangeLower, nullptr);
	EXPECT_EQ(*g->rangeLower, 16u);
	EXPECT_TRUE(g->systemOnly);
	EXPECT_EQ(g->searchFlags, 9u);
	char guid[40];
	// Prints the first three GUID fields, enough to show that each was read with the right width
	// and byte order.
	snprintf(guid, sizeof guid, "%08x-%04x-%04x", g->schemaIDGUID.time_low, g->schemaIDGUID.time_mid,
	         g->schemaIDGUID.time_hi_and_version);
	EXPECT_STREQ(guid, "bf9679e7-0de6-11d0");
}

TEST_F(SchemaLoad, FixtureClassesReadAsPublished)
{
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_set_class_from_vrx(schema, record("User"))));
	// The class just read is the only one in the schema, so it is the head of the list.
	const struct dsdb_class *u = schema->classes;
	EXPECT_STREQ(u->lDAPDisplayName, "user");
	EXPECT_STREQ(u->governsID_oid, "1.2.840.113556.1.5.9");
	// The same split as for attributes: in 1.2.840.113556.1.5.9 the prefix has id 0x000A and the
	// last arc is 9, which gives 0x000A0009.
	EXPECT_EQ(u->governsID_id, 0x000A0009u);
	EXPECT_STREQ(u->subClassOf, "organizationalPerson");
	EXPECT_EQ(u->objectClassCategory, 1u);
	// Reading a record leaves the category as a plain DN. The form with "<GUID=...>" comes from a
	// later step that needs the other classes loaded.
	EXPECT_EQ(std::string(u->defaultObjectCategory), std::string("CN=Person,") + dsdb_fixture::schema_dn);
	ASSERT_NE(u->systemAuxiliaryClass, nullptr);
	EXPECT_STREQ(u->systemAuxiliaryClass[0], "securityPrincipal");
	EXPECT_STREQ(u->systemAuxiliaryClass[1], "mailRecipient");
	// Lists of names end with a null pointer and carry no count. An attribute that is absent gives
	// a null list instead, as mustContain shows next.
	EXPECT_EQ(u->systemAuxiliaryClass[2], nullptr);
	EXPECT_EQ(u->mustContain, nullptr);
	EXPECT_TRUE(u->defaultHidingValue);
}

// Bad definitions: each row edits one attribute of a fixture record.
TEST_F(SchemaLoad, BadDefinitions)
{
	struct row {
		const char *cn;
		const char *attr;
		std::vector<std::string> values;
		WERROR want;
	} rows[] = {
	        {"Description", "cn", {}, WERR_OK},
	        {"Description", "attributeSyntax", {}, WERR_INVALID_PARAMETER},
	        {"Description", "lDAPDisplayName", {}, WERR_INVALID_PARAMETER},
	        {"Description", "attributeID", {}, WERR_INVALID_PARAMETER},
	        {"Description", "attributeID", {"1.2.840.x"}, WERR_INTERNAL_ERROR},
	        {"Description", "attributeSyntax", {"9.9.9.9"}, WERR_INTERNAL_ERROR},
	        {"Description", "attributeSyntax", {"1.2.3.4.5"}, WERR_NOT_FOUND},
	        {"Description", "isSingleValued", {}, WERR_INVALID_PARAMETER},
	        {"Description", "isSingleValued", {"true"}, WERR_OK},
	        {"Description", "isSingleValued", {"1"}, WERR_INVALID_PARAMETER},
	        {"Description", "isSingleValued", {"TRUEX"}, WERR_INVALID_PARAMETER},
	        {"Description", "systemOnly", {"yes"}, WERR_INVALID_PARAMETER},
	        {"Description", "rangeUpper", {"4294967295"}, WERR_OK},
	        {"Description", "rangeUpper", {"4294967296"}, WERR_INVALID_PARAMETER},
	        {"Description", "rangeLower", {}, WERR_OK},
	        {"User", "defaultObjectCategory", {}, WERR_INVALID_PARAMETER},
	        {"User", "subClassOf", {}, WERR_INVALID_PARAMETER},
	        {"User", "governsID", {}, WERR_INVALID_PARAMETER},
	        {"User", "lDAPDisplayName", {}, WERR_INVALID_PARAMETER},
	        {"User", "defaultHidingValue", {"maybe"}, WERR_INVALID_PARAMETER},
	        {"User", "cn", {}, WERR_OK},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.cn) + " " + r.attr + (r.values.empty() ? " removed" : " = " + r.values[0]));
		struct vrx_message *m = edited(r.cn, r.attr, r.values);
		WERROR st;
		// The record name selects the reader: "User" goes through the class loader, which inserts
		// into the schema, and the others through the attribute reader, which just fills a struct.
		if (strcmp(r.cn, "User") == 0) {
			uint32_t before = 0;
			for (auto *c = schema->classes; c; c = c->next)
				before++;
			st = dsdb_set_class_from_vrx(schema, m);
			uint32_t after = 0;
			for (auto *c = schema->classes; c; c = c->next)
				after++;
			// A refused class must leave the list as long as it was, and an accepted one adds
			// exactly one entry. Counting around each call works although earlier rows share the
			// schema.
			EXPECT_EQ(after, before + (W_ERROR_IS_OK(st) ? 1 : 0));
		} else {
			auto *a = hpool_zero(mem, struct dsdb_attribute);
			st = dsdb_attribute_from_vrx(schema, m, a);
			if (W_ERROR_IS_OK(st) && strcmp(r.attr, "rangeUpper") == 0) {
				ASSERT_NE(a->rangeUpper, nullptr);
				// 4294967295 is the largest 32-bit value and must survive unchanged. The next row,
				// one higher, has to be refused and not wrap round to 0.
				EXPECT_EQ(*a->rangeUpper, 4294967295u);
			}
			if (W_ERROR_IS_OK(st) && strcmp(r.attr, "rangeLower") == 0) {
				EXPECT_EQ(a->rangeLower, nullptr);
			}
			if (W_ERROR_IS_OK(st) && strcmp(r.attr, "isSingleValued") == 0) {
				// Confirms that the lower-case "true" is read as true, not merely accepted.
				EXPECT_TRUE(a->isSingleValued);
			}
		}
		EXPECT_TRUE(W_ERROR_EQUAL(st, r.want)) << win_errstr(st);
	}
	// A null destination is reported as an error before anything is written through it.
	EXPECT_TRUE(
	        W_ERROR_EQUAL(dsdb_attribute_from_vrx(schema, record("Description"), nullptr), WERR_INVALID_PARAMETER));
}

// A definition under a prefix the map lacks adds it to the in-memory map;
// without any map the ATTIDs stay unmapped.
TEST_F(SchemaLoad, AttributeIdPrefixJoinsTheMap)
{
	// Taken before the read, since reading a definition can itself change the schema's prefix map.
	uint32_t before = schema->prefixmap->num_prefixes;
	auto *a = hpool_zero(mem, struct dsdb_attribute);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_from_vrx(schema, record("Test-OR-Name-Value"), a)));
	EXPECT_EQ(schema->prefixmap->num_prefixes, before + 1);
	const char *oid = nullptr;
	// Maps the new ATTID back to its OID, which shows that the added entry works in both
	// directions and is not just counted.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_oid_from_attid(schema->prefixmap, a->attributeID_id, mem, &oid)));
	EXPECT_STREQ(oid, "2.25.3141592653.1");

	// This schema has no prefix map at all. Reading still succeeds, and both ids take the unmapped
	// value.
	struct dsdb_schema *bare = dsdb_new_schema(mem);
	auto *b = hpool_zero(mem, struct dsdb_attribute);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_from_vrx(bare, record("Member"), b)));
	EXPECT_EQ(b->attributeID_id, 0xFFFFFFFFu);
	EXPECT_EQ(b->attributeSyntax_id, 0xFFFFFFFFu);
}

TEST_F(SchemaLoad, DispatchAndDuplicateClasses)
{
	// A record of another class is accepted and ignored; whenChanged only
	// ever raises the change time.
	struct vrx_message *other = edited("User", "objectClass", {"top", "container"});
	// edited() changes one attribute at a time, so the second change is added to the copy by hand.
	vrx_msg_add_string(other, "whenChanged", "20240102030405.0Z");
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_set_el_from_vrx_msg(vrx, schema, other)));
	EXPECT_EQ(schema->classes, nullptr);
	EXPECT_EQ(schema->attributes, nullptr);
	time_t t = schema->last_change_time;
	// Even a record that is otherwise ignored moves the change time, because whenChanged is looked
	// at whatever the record's class.
	EXPECT_GT(t, 0);
	struct vrx_message *older = edited("Top", "whenChanged", {"20200101000000.0Z"});
	schema->last_change_time = t;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_set_el_from_vrx_msg(vrx, schema, older)));
	// The 2020 date lies before the 2024 one, so the time stays. The class in that older record is
	// loaded all the same.
	EXPECT_EQ(schema->last_change_time, t);
	EXPECT_NE(schema->classes, nullptr);

	// A second definition of the same governsID replaces the first after
	// the next accessor set-up.
	schema = fresh_schema(mem);
	// Loads every class of the fixture, so that the superclasses each one names are there when the
	// accessors are set up.
	for (struct vrx_message *m : records)
		if (samdb_find_attribute(vrx, m, "objectClass", "classSchema") != nullptr) {
			ASSERT_TRUE(W_ERROR_IS_OK(dsdb_set_class_from_vrx(schema, m)));
		}
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0) << vrx_errstring(vrx);
	struct vrx_message *again = edited("Secret", "lDAPDisplayName", {"secretAgain"});
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_set_class_from_vrx_dups(schema, again, true)));
	// Between the two set-ups the old definition waits in replaced_classes. It drops out of the
	// lookups when dsdb_setup_sorted_accessors runs again below.
	ASSERT_EQ(schema->num_replaced_classes, 1u);
	EXPECT_STREQ(schema->replaced_classes[0]->lDAPDisplayName, "secret");
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0) << vrx_errstring(vrx);
	EXPECT_EQ(dsdb_class_by_lDAPDisplayName(schema, "secret"), nullptr);
	// 0x000A001C is the prefix with id 0x000A and last arc 0x1C, or 28. Both definitions share it,
	// so the lookup by id must find the new name.
	const struct dsdb_class *c = dsdb_class_by_governsID_id(schema, 0x000A001C);
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->lDAPDisplayName, "secretAgain");
}

// The stored prefixMap value: a round trip, then broken values that change
// nothing.
TEST_F(SchemaLoad, StoredPrefixMap)
{
	auto *a = hpool_zero(mem, struct dsdb_attribute);
	// Reading this record adds a prefix beyond the built-in ones, so the round trip also covers an
	// entry that was added later.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_from_vrx(schema, record("Test-OR-Name-Value"), a)));
	struct vrx_val pm, si;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_get_oid_mappings_vrx(schema, mem, &pm, &si)));
	ASSERT_GE(pm.length, 12u);
	EXPECT_EQ(hex(pm.data, 8), "4244534400000000"); // version "DSDB" little-endian, reserved 0
	// One marker byte, four bytes of revision and sixteen of GUID make 21.
	EXPECT_EQ(si.length, 21u);

	struct dsdb_schema *back = dsdb_new_schema(mem);
	// Changing a byte sets the value apart from the default. It is the second byte, so the text
	// becomes FF, AB and 38 zeros, 42 digits in all.
	si.data[1] = 0xAB;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_load_oid_mappings_vrx(back, &pm, &si)));
	EXPECT_EQ(std::string(back->schema_info), "FFAB" + std::string(38, '0'));
	ASSERT_EQ(back->prefixmap->num_prefixes, schema->prefixmap->num_prefixes);
	// Entries are compared by position, so the stored form has to keep their order as well as
	// their ids and bytes.
	for (uint32_t i = 0; i < back->prefixmap->num_prefixes; i++) {
		EXPECT_EQ(back->prefixmap->prefixes[i].prefix_id, schema->prefixmap->prefixes[i].prefix_id);
		EXPECT_EQ(data_blob_cmp(&back->prefixmap->prefixes[i].prefix_bytes,
		                        &schema->prefixmap->prefixes[i].prefix_bytes),
		          0);
	}

	// The pointers are kept, not the contents: a failed load must not even swap in an equal copy.
	const struct dsdb_schema_prefixmap *kept = back->prefixmap;
	const char *kept_info = back->schema_info;
	std::vector<uint8_t> bad_version(pm.data, pm.data + pm.length);
	// Flips one bit of the version, leaving the rest of the value well formed, so the refusal can
	// only come from the version check.
	bad_version[0] ^= 1;
	struct vrx_val v = {bad_version.data(), (uint32_t)bad_version.size()};
	EXPECT_FALSE(W_ERROR_IS_OK(dsdb_load_oid_mappings_vrx(back, &v, &si)));
	// Cuts off the last three bytes, so the data ends before the entries that the header
	// announces.
	v = {pm.data, pm.length - 3};
	EXPECT_FALSE(W_ERROR_IS_OK(dsdb_load_oid_mappings_vrx(back, &v, &si)));
	struct vrx_val short_info = {si.data, 20};
	// The map passed here is valid and only the schemaInfo is a byte short. Both must be accepted
	// before either is stored, or the map would change while the text did not.
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_load_oid_mappings_vrx(back, &pm, &short_info), WERR_INVALID_PARAMETER));
	EXPECT_EQ(back->prefixmap, kept);
	EXPECT_EQ(back->schema_info, kept_info);
}

TEST_F(SchemaLoad, SchemaInfoValues)
{
	DATA_BLOB empty;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_info_blob_new(mem, &empty)));
	EXPECT_EQ(hex(empty.data, empty.length), "ff" + std::string(40, '0'));

	struct dsdb_schema_info info = {};
	// All four bytes differ, here and in time_low, so a wrong byte order shows in the hex text
	// below.
	info.revision = 0x01020304;
	info.invocation_id.time_low = 0x11223344;
	DATA_BLOB b;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_blob_from_schema_info(&info, mem, &b)));
	ASSERT_EQ(b.length, 21u);
	EXPECT_EQ(hex(b.data, 9), "ff0102030444332211"); // revision big-endian, GUID as on the wire
	struct dsdb_schema_info *out = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_info_from_blob(&b, mem, &out)));
	EXPECT_EQ(out->revision, 0x01020304u);
	EXPECT_EQ(out->invocation_id.time_low, 0x11223344u);
	DATA_BLOB shorter = data_blob_const(b.data, 20);
	// One byte less than the fixed length is refused; a value of another size is not padded out.
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_info_from_blob(&shorter, mem, &out), WERR_INVALID_PARAMETER));
	b.data[0] = 0xFE;
	// The length is right this time, and it is the first byte that marks the value as invalid: it
	// must be FF.
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_info_from_blob(&b, mem, &out), WERR_INVALID_PARAMETER));

	// Comparing with a replication map's last entry, without case.
	b.data[0] = 0xFF;
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
	// Written in lower case on purpose, since the comparison with the binary entry has to succeed
	// regardless of case.
	schema->schema_info = hpool_strdup(schema, "ff0102030444332211000000000000000000000000");
	// With true the schemaInfo value is appended to the prefixes as the last mapping, which is the
	// entry the comparison looks at.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_get_oid_mappings_drsuapi(schema, true, mem, &ctr)));
	struct drsuapi_DsReplicaOIDMapping *last = &ctr->mappings[ctr->num_mappings - 1];
	// Checked before the copy below, which writes 21 bytes into this buffer.
	ASSERT_EQ(last->oid.length, 21u);
	memcpy(last->oid.binary_oid, b.data, 21);
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_info_cmp(schema, ctr)));
	// Byte 4 is the lowest byte of the revision, so 04 becomes 05. The entry is still well formed
	// and simply differs, which gives a mismatch and not an invalid parameter.
	last->oid.binary_oid[4] ^= 1;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_info_cmp(schema, ctr), WERR_DS_DRA_SCHEMA_MISMATCH));
	// The schemaInfo entry is recognised by an id of 0. With another id the last mapping counts as
	// malformed, and that is reported ahead of any difference in the value.
	last->id_prefix = 1;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_info_cmp(schema, ctr), WERR_INVALID_PARAMETER));

	// The replication form with its schemaInfo entry replaces map and text.
	last->id_prefix = 0;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_load_prefixmap_from_drsuapi(schema, ctr)));
	// The revision reads 01020305 because the bit flipped above was never turned back. This shows
	// that the text comes from the entry and not from the old lower-case string.
	EXPECT_STREQ(schema->schema_info, "FF0102030544332211000000000000000000000000");
	struct dsdb_schema_prefixmap *kept = schema->prefixmap;
	// Shortens the list to its first mapping, an ordinary prefix, so the schemaInfo entry is
	// missing. The load fails and the map set just before stays.
	ctr->num_mappings = 1;
	EXPECT_FALSE(W_ERROR_IS_OK(dsdb_load_prefixmap_from_drsuapi(schema, ctr)));
	EXPECT_EQ(schema->prefixmap, kept);
}

// Whole schemas from search results; the definitions themselves are loaded
// by the tests above, so these results carry the schema head only.
TEST_F(SchemaLoad, SchemaFromResults)
{
	struct vrx_val pm, si;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_get_oid_mappings_vrx(schema, mem, &pm, &si)));
	// A copy, because prefixMap and schemaInfo are added to it below and records[0] should stay as
	// it was read.
	struct vrx_message *head = vrx_msg_copy_shallow(mem, records[0]);
	// The result points at the variable head, so values added to that message later are seen by
	// the next call without building a new result.
	struct vrx_result heads = {1, &head, nullptr, nullptr, nullptr};
	struct vrx_result none = {};
	char *err = nullptr;
	struct dsdb_schema *out = nullptr;
	EXPECT_EQ(dsdb_schema_from_vrx_results(mem, vrx, &heads, &none, &out, &err), VRX_ERR_CONSTRAINT_VIOLATION);
	// The text names the step that failed. It is returned through err, next to the general result
	// code.
	EXPECT_STREQ(err, "schema_fsmo_init: no prefixMap attribute found");
	EXPECT_EQ(out, nullptr);

	vrx_msg_add_value(head, "prefixMap", &pm, nullptr);
	ASSERT_EQ(dsdb_schema_from_vrx_results(mem, vrx, &heads, &none, &out, &err), VRX_SUCCESS);
	// The head has no schemaInfo value here, so the loader fills in the default: FF followed by
	// zeros.
	EXPECT_STREQ(out->schema_info, "FF0000000000000000000000000000000000000000");
	EXPECT_EQ(out->prefixmap->num_prefixes, schema->prefixmap->num_prefixes);
	EXPECT_FALSE(out->we_are_master);
	// The interval used when no configuration is attached to the database.
	EXPECT_EQ(out->refresh_interval, 120u);
	EXPECT_EQ(hpool_parent(out), mem);

	// The database's configuration sets the refresh interval and whether
	// updates are allowed.
	struct loadparm_context *lp = loadparm_init(mem);
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "dsdb:schema_reload_interval", "300"));
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "dsdb:schema update allowed", "yes"));
	ASSERT_EQ(vrx_set_opaque(vrx, "loadparm", lp), VRX_SUCCESS);
	ASSERT_EQ(dsdb_schema_from_vrx_results(mem, vrx, &heads, &none, &out, &err), VRX_SUCCESS);
	EXPECT_EQ(out->refresh_interval, 300u);
	EXPECT_TRUE(out->update_allowed);

	struct vrx_val bad = {si.data, 5};
	vrx_msg_add_value(head, "schemaInfo", &bad, nullptr);
	// Cleared first, as out still points to the schema from the call above and the last check
	// would otherwise say nothing about this one.
	out = nullptr;
	EXPECT_EQ(dsdb_schema_from_vrx_results(mem, vrx, &heads, &none, &out, &err), VRX_ERR_CONSTRAINT_VIOLATION);
	// The inner error appears by name in the text, while the return value is the same constraint
	// violation as for the missing map.
	EXPECT_STREQ(err, "schema_fsmo_init: failed to load oid mappings: WERR_INVALID_PARAM");
	EXPECT_EQ(out, nullptr);
}

TEST_F(SchemaLoad, AllocationFailures)
{
	// The records are looked up outside the lambda, so a shortage of memory inside it hits the
	// loading and not the search for test data.
	struct vrx_message *user = record("User");
	struct vrx_message *guid = record("Object-Guid");
	struct vrx_message *orname = record("Test-OR-Name-Value");
	SCOPED_TRACE("definitions");
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dsdb_schema *s = fresh_schema(ctx);
		if (s == nullptr)
			return false;
		auto *a = hpool_zero(s, struct dsdb_attribute);
		bool ok = a != nullptr && W_ERROR_IS_OK(dsdb_attribute_from_vrx(s, guid, a)) &&
		          W_ERROR_IS_OK(dsdb_attribute_from_vrx(s, orname, a)) &&
		          W_ERROR_IS_OK(dsdb_set_class_from_vrx(s, user));
		// An attempt that fails must give back all it took. The attribute and the class hang on s,
		// so one call frees them together.
		if (!ok)
			hpool_free(s);
		return ok;
	});
	struct dsdb_schema *s = fresh_schema(mem);
	auto *a = hpool_zero(s, struct dsdb_attribute);
	// Puts an added prefix into the map, so that the stored form in the next step has more than
	// the built-in entries.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_from_vrx(s, orname, a)));
	SCOPED_TRACE("stored map");
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_val pm, si;
		if (!W_ERROR_IS_OK(dsdb_get_oid_mappings_vrx(s, ctx, &pm, &si)))
			return false;
		struct dsdb_schema *back = dsdb_new_schema(ctx);
		if (back != nullptr && W_ERROR_IS_OK(dsdb_load_oid_mappings_vrx(back, &pm, &si)))
			return true;
		hpool_free(back);
		// These two buffers belong to ctx and not to back, so freeing the schema does not release
		// them.
		hpool_free(pm.data);
		hpool_free(si.data);
		return false;
	});
	SCOPED_TRACE("schemaInfo");
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		// Zeroed so that the failure path does not see an unset pointer when an early step fails.
		DATA_BLOB b = {}, c = {};
		struct dsdb_schema_info *info = nullptr;
		bool ok = W_ERROR_IS_OK(dsdb_schema_info_blob_new(ctx, &b)) &&
		          W_ERROR_IS_OK(dsdb_schema_info_from_blob(&b, ctx, &info)) &&
		          W_ERROR_IS_OK(dsdb_blob_from_schema_info(info, ctx, &c));
		if (!ok) {
			// c needs no release: it is made by the last step, so if ok is false it was never
			// filled.
			hpool_free(b.data);
			hpool_free(info);
		}
		return ok;
	});
}

// The whole fixture loads; rows, handler entries and class relations are as
// published.
TEST_F(SchemaLoad, FixtureSchemaLoads)
{
	struct dsdb_schema *s = dsdb_fixture::load_schema(vrx, mem);
	ASSERT_NE(s, nullptr);
	struct row {
		const char *name, *syntax;
		unsigned handler_flags;
	} rows[] = {
	        {"userParameters", "String(Octet)", 0x10},
	        {"testORNameValue", "Object(OR-Name)", 0},
	        {"wellKnownObjects", "Object(DN-Binary)", 0},
	        {"msDS-RevealedList", "Object(DN-String)", 0},
	        {"member", "Object(DS-DN)", 0},
	        {"objectSid", "String(Sid)", 0x18},
	        {"objectGUID", "String(Octet)", 0x18},
	        {"cn", "String(Unicode)", 0x10},
	        {"nTSecurityDescriptor", "String(NT-Sec-Desc)", 0x10},
	};
	for (const auto &r : rows) {
		const struct dsdb_attribute *a = dsdb_attribute_by_lDAPDisplayName(s, r.name);
		ASSERT_NE(a, nullptr) << r.name;
		ASSERT_NE(a->syntax, nullptr) << r.name;
		EXPECT_STREQ(a->syntax->name, r.syntax) << r.name;
		// Each attribute carries a handler entry under its own name, and that entry must have a
		// syntax even where its flags are 0.
		ASSERT_NE(a->vrx_schema_attribute, nullptr) << r.name;
		EXPECT_EQ(a->vrx_schema_attribute->flags, r.handler_flags) << r.name;
		EXPECT_STREQ(a->vrx_schema_attribute->name, r.name);
		EXPECT_NE(a->vrx_schema_attribute->syntax, nullptr) << r.name;
	}
	EXPECT_EQ(dsdb_attribute_by_linkID(s, 3), dsdb_attribute_by_lDAPDisplayName(s, "memberOf"));
	// Every attribute is found by its ATTID and its name; neighbours of
	// ATTIDs that exist are not.
	for (const struct dsdb_attribute *a = s->attributes; a != nullptr; a = a->next) {
		EXPECT_EQ(dsdb_attribute_by_attributeID_id(s, a->attributeID_id), a) << a->lDAPDisplayName;
		EXPECT_EQ(dsdb_attribute_by_lDAPDisplayName(s, a->lDAPDisplayName), a);
		// An id 0x4000 higher may belong to another attribute. If something is found it must have
		// exactly that id, since a search that settles for the nearest entry would be wrong.
		if (dsdb_attribute_by_attributeID_id(s, a->attributeID_id + 0x4000) != nullptr) {
			EXPECT_EQ(dsdb_attribute_by_attributeID_id(s, a->attributeID_id + 0x4000)->attributeID_id,
			          a->attributeID_id + 0x4000);
		}
	}
	EXPECT_EQ(dsdb_attribute_by_attributeID_id(s, 0x00090FFF), nullptr);
	EXPECT_EQ(dsdb_attribute_by_attributeID_id(s, 0x00000000), dsdb_attribute_by_lDAPDisplayName(s, "objectClass"));

	// objectClass of a computer in canonical order.
	struct vrx_val v = {(uint8_t *)"computer", 8};
	// The value has length 8 and is not counted with a terminating null, as is usual for directory
	// values.
	struct vrx_message_element el = {0, "objectClass", 1, &v}, out = {};
	ASSERT_EQ(dsdb_sort_objectClass_attr(vrx, s, &el, mem, &out), 0);
	std::vector<std::string> order;
	for (uint32_t i = 0; i < out.num_values; i++)
		order.emplace_back((const char *)out.values[i].data, out.values[i].length);
	// From "computer" alone the sort adds all the superclasses, the most general first. Auxiliary
	// classes of user, such as securityPrincipal, are not added.
	EXPECT_EQ(order, (std::vector<std::string>{"top", "person", "organizationalPerson", "user", "computer"}));

	// Possible inferiors come from the possSuperiors of the published classes.
	auto has = [](const char *const *l, const char *n) {
		// A null list counts as empty, so a class without any possible inferiors answers false.
		for (size_t i = 0; l != nullptr && l[i] != nullptr; i++)
			if (strcmp(l[i], n) == 0)
				return true;
		return false;
	};
	const struct dsdb_class *ou = dsdb_class_by_lDAPDisplayName(s, "organizationalUnit");
	ASSERT_NE(ou, nullptr);
	for (const char *c : {"user", "computer", "group", "container", "organizationalUnit"})
		EXPECT_TRUE(has(ou->possibleInferiors, c)) << c;
	// The list is the reverse of possSuperiors: a class is in it if it accepts organizationalUnit
	// as its parent, and domainDNS does not.
	EXPECT_FALSE(has(ou->possibleInferiors, "domainDNS"));
	const struct dsdb_class *site = dsdb_class_by_lDAPDisplayName(s, "site");
	EXPECT_TRUE(has(site->possibleInferiors, "serversContainer"));
	EXPECT_FALSE(has(site->possibleInferiors, "user"));
}

TEST_F(SchemaLoad, AttributeDefinitionsInTheSchema)
{
	// A definition whose syntax fits no row is not inserted.
	struct vrx_message *bad = edited("Description", "oMSyntax", {"99"});
	// The syntax is valid by itself, but the row is chosen by attributeSyntax and oMSyntax
	// together, and no row has 99.
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_set_attribute_from_vrx(vrx, schema, bad), WERR_DS_ATT_SCHEMA_REQ_SYNTAX));
	EXPECT_EQ(schema->attributes, nullptr);

	// With duplicates allowed a second definition of an ATTID replaces the
	// first at the next accessor set-up.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_set_attribute_from_vrx(vrx, schema, record("Description"))));
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_set_class_from_vrx(schema, record("Top"))));
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0) << vrx_errstring(vrx);
	struct vrx_message *again = edited("Description", "lDAPDisplayName", {"descriptionAgain"});
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_set_attribute_from_vrx_dups(vrx, schema, again, true)));
	// The first definition is only queued at this point; the set-up that follows takes it out of
	// the lookups.
	ASSERT_EQ(schema->num_replaced_attributes, 1u);
	EXPECT_STREQ(schema->replaced_attributes[0]->lDAPDisplayName, "description");
	ASSERT_EQ(dsdb_setup_sorted_accessors(vrx, schema), 0) << vrx_errstring(vrx);
	EXPECT_EQ(dsdb_attribute_by_lDAPDisplayName(schema, "description"), nullptr);
	// 0x0000000D is prefix 0 with last arc 13, thus 2.5.4.13. The edit changed just the name, so
	// both definitions have this id.
	EXPECT_STREQ(dsdb_attribute_by_attributeID_id(schema, 0x0000000D)->lDAPDisplayName, "descriptionAgain");

	// A result set stops at its first bad definition; those before stay.
	struct dsdb_schema *s = fresh_schema(mem);
	// The bad record sits between two good ones, so the test can see both that the first stays and
	// that the last is never reached.
	struct vrx_message *msgs[] = {record("Member"), edited("Surname", "isSingleValued", {}), record("Common-Name")};
	struct vrx_result res = {3, msgs, nullptr, nullptr, nullptr};
	char *err = nullptr;
	EXPECT_EQ(dsdb_load_vrx_results_into_schema(mem, vrx, s, &res, &err), VRX_ERR_CONSTRAINT_VIOLATION);
	// The message gives the DN of the record that failed and the name of its error, so a bad
	// definition can be found in a long result.
	EXPECT_STREQ(err, "dsdb_load_vrx_results_into_schema: failed to load attribute or class definition: "
	                  "CN=Surname,CN=Schema,CN=Configuration,DC=example,DC=com:WERR_INVALID_PARAM");
	ASSERT_NE(s->attributes, nullptr);
	EXPECT_STREQ(s->attributes->lDAPDisplayName, "member");
	// One entry only: neither the refused Surname nor the Common-Name after it was added.
	EXPECT_EQ(s->attributes->next, nullptr);
}

TEST_F(SchemaLoad, AllocationFailuresLoadingAttributes)
{
	std::vector<struct vrx_message *> some;
	// A mix of syntaxes plus one class, so that the failures fall in different branches of the
	// loader.
	for (const char *cn : {"Object-Sid", "Well-Known-Objects", "Test-OR-Name-Value", "Range-Upper", "Top"})
		some.push_back(record(cn));
	// The result borrows the vector's storage, so some must not grow or go away while res is in
	// use.
	struct vrx_result res = {(uint32_t)some.size(), some.data(), nullptr, nullptr, nullptr};
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct dsdb_schema *s = fresh_schema(ctx);
		if (s == nullptr)
			return false;
		// No error text is asked for here, so the loader has to cope with a null err even on its
		// failure paths.
		if (dsdb_load_vrx_results_into_schema(s, vrx, s, &res, nullptr) == VRX_SUCCESS)
			return true;
		// Definitions loaded before the failure stay in the schema, so they are released together
		// with it.
		hpool_free(s);
		return false;
	});
}

} // namespace
