// Object-identifier values: names of classes and attributes, dotted OIDs and
// the automatic choice, their order, the partner's prefix map and the
// lenient retry.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"
#include "dsdb_syntax/syntax_fixture.h"

namespace {

using namespace syntax_test;

std::vector<uint8_t> le32(uint32_t v)
{
	return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

uint32_t attid_at(const struct drsuapi_DsReplicaAttribute &a, size_t i)
{
	const uint8_t *p = a.value_ctr.values[i].blob->data;
	EXPECT_EQ(a.value_ctr.values[i].blob->length, 4u);
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

std::vector<std::string> values_of(const struct vrx_message_element &el)
{
	std::vector<std::string> v;
	for (uint32_t i = 0; i < el.num_values; i++)
		v.push_back(text(el.values[i]));
	return v;
}

class Oid : public SyntaxSchema {
protected:
	void SetUp() override
	{
		SyntaxSchema::SetUp();
		finish();
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_new(mem, &remote)));
		for (uint32_t i = 0; i < remote->num_prefixes; i++)
			remote->prefixes[i].prefix_id = 200 + i * 3;
	}
	uint32_t class_id(const char *name) { return dsdb_class_by_lDAPDisplayName(schema, name)->governsID_id; }
	uint32_t attr_id(const char *name) { return attr(name)->attributeID_id; }
	uint32_t remote_attid(const char *oid)
	{
		uint32_t a = 0;
		EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(remote, oid, &a)));
		return a;
	}
	WERROR to_vrx(const char *name, std::initializer_list<std::vector<uint8_t>> blobs,
	              struct vrx_message_element *out)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = drs(a->attributeID_id, blobs);
		return a->syntax->drsuapi_to_vrx(&ctx, a, &in, mem, out);
	}
	WERROR to_drs(const char *name, std::initializer_list<std::string> values,
	              struct drsuapi_DsReplicaAttribute *out)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = el(name, values);
		return a->syntax->vrx_to_drsuapi(&ctx, a, &in, mem, out);
	}
	WERROR validate(const char *name, std::initializer_list<std::string> values)
	{
		const struct dsdb_attribute *a = attr(name);
		auto in = el(name, values);
		return a->syntax->validate_vrx(&ctx, a, &in);
	}
	struct dsdb_schema_prefixmap *remote = nullptr;
};

TEST_F(Oid, ClassListsAreReversedBothWays)
{
	struct vrx_message_element out = {};
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx(
	        "objectClass", {le32(class_id("top")), le32(class_id("person")), le32(class_id("user"))}, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"user", "person", "top"}));
	struct drsuapi_DsReplicaAttribute back = {};
	ASSERT_TRUE(W_ERROR_IS_OK(to_drs("objectClass", {"user", "person", "top"}, &back)));
	EXPECT_EQ((uint32_t)back.attid, 0u);
	ASSERT_EQ(back.value_ctr.num_values, 3u);
	EXPECT_EQ(attid_at(back, 0), class_id("top"));
	EXPECT_EQ(attid_at(back, 1), class_id("person"));
	EXPECT_EQ(attid_at(back, 2), class_id("user"));

	// The partner's ATTIDs are mapped to ours first.
	ctx.pfm_remote = remote;
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("objectClass", {le32(remote_attid("2.5.6.6"))}, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"person"}));
	EXPECT_TRUE(W_ERROR_EQUAL(to_vrx("objectClass", {le32(0x7FFE0001)}, &out), WERR_GEN_FAILURE));
}

TEST_F(Oid, AttributeListsAreReversedOnlyOnTheWayIn)
{
	struct vrx_message_element out = {};
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("mayContain", {le32(attr_id("cn")), le32(attr_id("sn"))}, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"sn", "cn"}));
	struct drsuapi_DsReplicaAttribute back = {};
	ASSERT_TRUE(W_ERROR_IS_OK(to_drs("mayContain", {"sn", "cn"}, &back)));
	EXPECT_EQ(attid_at(back, 0), attr_id("sn"));
	EXPECT_EQ(attid_at(back, 1), attr_id("cn"));

	EXPECT_TRUE(W_ERROR_EQUAL(to_drs("mayContain", {"sn", "noSuchAttribute"}, &back), WERR_GEN_FAILURE));
	EXPECT_TRUE(W_ERROR_EQUAL(validate("mayContain", {"noSuchAttribute"}), WERR_GEN_FAILURE));
	EXPECT_TRUE(W_ERROR_IS_OK(validate("mayContain", {"cn", "SN"})));
	EXPECT_TRUE(W_ERROR_EQUAL(to_vrx("mayContain", {le32(0x0009FFFF)}, &out), WERR_GEN_FAILURE));
	EXPECT_TRUE(W_ERROR_EQUAL(to_vrx("mayContain", {{1, 2, 3}}, &out), WERR_GEN_FAILURE));
	EXPECT_TRUE(W_ERROR_EQUAL(to_drs("objectClass", {"noSuchClass"}, &back), WERR_GEN_FAILURE));
}

TEST_F(Oid, DottedOidsComeFromThePartnersMapWhenThereIsOne)
{
	struct vrx_message_element out = {};
	uint32_t r = remote_attid("1.2.840.113556.1.5.9");
	ctx.pfm_remote = remote;
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("governsID", {le32(r)}, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"1.2.840.113556.1.5.9"}));
	ctx.pfm_remote = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("governsID", {le32(class_id("user"))}, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"1.2.840.113556.1.5.9"}));
	EXPECT_FALSE(W_ERROR_IS_OK(to_vrx("governsID", {le32(0x7FFE0001)}, &out)));

	// Values keep their order; the OID becomes an ATTID of our map.
	struct drsuapi_DsReplicaAttribute back = {};
	ASSERT_TRUE(W_ERROR_IS_OK(to_drs("attributeSyntax", {"2.5.5.12", "2.5.5.1"}, &back)));
	EXPECT_EQ(attid_at(back, 0), 0x0008000Cu);
	EXPECT_EQ(attid_at(back, 1), 0x00080001u);
	// An OID whose prefix our map lacks is refused without changing it.
	uint32_t before = schema->prefixmap->num_prefixes;
	EXPECT_FALSE(W_ERROR_IS_OK(to_drs("governsID", {"1.3.6.1.4.1.7165.4.2.1"}, &back)));
	EXPECT_EQ(schema->prefixmap->num_prefixes, before);
}

TEST_F(Oid, UnknownNamesFailUnlessTheSchemaIsLenient)
{
	uint32_t unknown = remote_attid("1.2.840.113556.1.5.4242");
	ctx.pfm_remote = remote;
	struct vrx_message_element out = {};
	auto values = {le32(remote_attid("2.5.6.0")), le32(unknown)};
	EXPECT_TRUE(W_ERROR_EQUAL(to_vrx("objectClass", values, &out), WERR_GEN_FAILURE));
	schema->lenient_oid_conversion = true;
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("objectClass", values, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"2.5.6.0", "1.2.840.113556.1.5.4242"}));
	EXPECT_STREQ(out.name, "objectClass");
}

TEST_F(Oid, OtherAttributesTakeNamesOrDottedOids)
{
	uint32_t foreign = remote_attid("1.3.6.1.4.1.7165.4.9.9");
	struct vrx_message_element out = {};
	// Known ATTIDs are looked up as they are; the rest needs the partner.
	ctx.pfm_remote = remote;
	ASSERT_TRUE(
	        W_ERROR_IS_OK(to_vrx("testOid", {le32(class_id("person")), le32(attr_id("cn")), le32(foreign)}, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"1.3.6.1.4.1.7165.4.9.9", "cn", "person"}));
	// Without it the ATTIDs are ours.
	ctx.pfm_remote = nullptr;
	EXPECT_FALSE(W_ERROR_IS_OK(to_vrx("testOid", {le32(foreign)}, &out)));
	ASSERT_TRUE(W_ERROR_IS_OK(to_vrx("testOid", {le32(0x0008000C)}, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"2.5.5.12"}));

	struct drsuapi_DsReplicaAttribute back = {};
	ASSERT_TRUE(W_ERROR_IS_OK(to_drs("testOid", {"2.5.5.12", "cn", "PERSON"}, &back)));
	EXPECT_EQ(attid_at(back, 0), class_id("person"));
	EXPECT_EQ(attid_at(back, 1), attr_id("cn"));
	EXPECT_EQ(attid_at(back, 2), 0x0008000Cu);
	EXPECT_TRUE(W_ERROR_IS_OK(validate("testOid", {"cn", "person", "2.5.5.12"})));
	EXPECT_FALSE(W_ERROR_IS_OK(validate("testOid", {"no-such-thing"})));
}

TEST_F(Oid, AttributeWithoutValidAttid)
{
	struct dsdb_attribute *a = const_cast<struct dsdb_attribute *>(attr("testOid"));
	a->attributeID_id = DRSUAPI_ATTID_INVALID;
	auto in = drs(0, {le32(class_id("person"))});
	struct vrx_message_element out = {};
	// Read through the automatic choice.
	ASSERT_TRUE(W_ERROR_IS_OK(a->syntax->drsuapi_to_vrx(&ctx, a, &in, mem, &out)));
	EXPECT_EQ(values_of(out), (std::vector<std::string>{"person"}));
	auto stored = el("testOid", {"person"});
	struct drsuapi_DsReplicaAttribute back = {};
	EXPECT_TRUE(
	        W_ERROR_EQUAL(a->syntax->vrx_to_drsuapi(&ctx, a, &stored, mem, &back), WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
	EXPECT_TRUE(W_ERROR_EQUAL(a->syntax->validate_vrx(&ctx, a, &stored), WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
}

TEST_F(Oid, OnlyCanonicalDottedOidsValidate)
{
	const struct {
		std::string value;
		WERROR want;
	} cases[] = {
	        {"2.5.5.12", WERR_OK},
	        {"1.2.840.113556.1.4.7000.5", WERR_OK},
	        {"2.5.5.012", WERR_INVALID_PARAMETER},
	        {"2.5.5.12.", WERR_INVALID_PARAMETER},
	        {" 2.5.5.12", WERR_INVALID_PARAMETER},
	        {"2.5..12", WERR_INVALID_PARAMETER},
	        {"cn", WERR_INVALID_PARAMETER},
	        {std::string("2.5.5.12\0.9", 11), WERR_INVALID_PARAMETER},
	        {"", WERR_DS_INVALID_ATTRIBUTE_SYNTAX},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_TRUE(W_ERROR_EQUAL(validate("attributeSyntax", {c.value}), c.want));
	}
	EXPECT_TRUE(W_ERROR_EQUAL(validate("governsID", {"2.5.6.0", "2.5.6.00"}), WERR_INVALID_PARAMETER));
}

TEST_F(Oid, DottedOidsWithoutAnyPrefixMapAreACallerError)
{
	schema->prefixmap = nullptr;
	const struct dsdb_attribute *a = attr("governsID");
	auto in = drs(a->attributeID_id, {le32(0)});
	struct vrx_message_element out = {};
	EXPECT_DEATH(a->syntax->drsuapi_to_vrx(&ctx, a, &in, mem, &out), "");
}

TEST_F(Oid, ConvertersFailCleanlyWhenMemoryRunsOut)
{
	ctx.pfm_remote = remote;
	const struct {
		const char *attr;
		std::vector<uint8_t> blob;
		const char *value;
	} cases[] = {
	        {"objectClass", le32(remote_attid("2.5.6.6")), "person"},
	        {"mayContain", le32(remote_attid("2.5.4.3")), "cn"},
	        {"governsID", le32(remote_attid("2.5.6.6")), "2.5.6.6"},
	        {"testOid", le32(remote_attid("1.3.6.1.4.1.7165.4.9.9")), "2.5.5.12"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.attr);
		const struct dsdb_attribute *a = attr(c.attr);
		auto in = drs(a->attributeID_id, {c.blob, c.blob});
		korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
			struct vrx_message_element out = {};
			WERROR werr = a->syntax->drsuapi_to_vrx(&ctx, a, &in, m, &out);
			// A failed mapping is reported as the group's failure, and
			// the prefix map's own failures pass through.
			if (!W_ERROR_IS_OK(werr)) {
				EXPECT_TRUE(W_ERROR_EQUAL(werr, WERR_NOT_ENOUGH_MEMORY) ||
				            W_ERROR_EQUAL(werr, WERR_GEN_FAILURE) ||
				            W_ERROR_EQUAL(werr, WERR_INTERNAL_ERROR))
				        << win_errstr(werr);
			}
			return W_ERROR_IS_OK(werr);
		});
		auto stored = el(c.attr, {c.value, c.value});
		korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
			struct drsuapi_DsReplicaAttribute out = {};
			WERROR werr = a->syntax->vrx_to_drsuapi(&ctx, a, &stored, m, &out);
			if (!W_ERROR_IS_OK(werr)) {
				EXPECT_TRUE(W_ERROR_EQUAL(werr, WERR_NOT_ENOUGH_MEMORY) ||
				            W_ERROR_EQUAL(werr, WERR_INTERNAL_ERROR))
				        << win_errstr(werr);
			}
			return W_ERROR_IS_OK(werr);
		});
	}
}

} // namespace
