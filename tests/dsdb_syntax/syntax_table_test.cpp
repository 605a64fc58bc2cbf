// The syntax table, the choice of an attribute's row, ATTIDs and the two
// entry points that convert one attribute.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>

#include "dsdb/schema_syntax_internal.h"
#include "dsdb_syntax/syntax_fixture.h"

namespace {

using namespace syntax_test;

struct expected_row {
	const char *name, *ldap_oid;
	uint32_t om_syntax;
	const char *omoc_hex, *attribute_syntax, *equality, *substring, *comment, *vrx_syntax;
	bool normalises, user_parameters;
};

#define L(n) "1.3.6.1.4.1.1466.115.121.1." #n
// The published table, row by row.
const expected_row rows[] = {
        {"Boolean", L(7), 1, "", "2.5.5.8", "booleanMatch", nullptr, "Boolean", nullptr, true, false},
        {"Integer", L(27), 2, "", "2.5.5.9", "integerMatch", nullptr, "Integer", "VRX_SYNTAX_KORVI_INT32", true, false},
        {"String(Octet)", L(40), 4, "", "2.5.5.10", "octetStringMatch", nullptr, "Octet String", nullptr, false, true},
        {"String(Sid)", L(40), 4, "", "2.5.5.17", "octetStringMatch", nullptr,
         "Octet String - Security Identifier (SID)", "VRX_SYNTAX_KORVI_SID", false, false},
        {"String(Object-Identifier)", L(38), 6, "", "2.5.5.2", "caseIgnoreMatch", nullptr, "OID String", L(15), false,
         false},
        {"Enumeration", L(27), 10, "", "2.5.5.9", nullptr, nullptr, nullptr, "VRX_SYNTAX_KORVI_INT32", true, false},
        {"String(Numeric)", L(36), 18, "", "2.5.5.6", "numericStringMatch", "numericStringSubstringsMatch",
         "Numeric String", L(15), false, false},
        {"String(Printable)", L(44), 19, "", "2.5.5.5", nullptr, nullptr, nullptr, L(40), false, false},
        {"String(Teletex)", "1.2.840.113556.1.4.905", 20, "", "2.5.5.4", "caseIgnoreMatch", "caseIgnoreSubstringsMatch",
         "Case Insensitive String", L(15), false, false},
        {"String(IA5)", L(26), 22, "", "2.5.5.5", "caseExactIA5Match", nullptr, "Printable String", L(40), false,
         false},
        {"String(UTC-Time)", L(53), 23, "", "2.5.5.11", "generalizedTimeMatch", nullptr, "UTC Time", nullptr, true,
         false},
        {"String(Generalized-Time)", L(24), 24, "", "2.5.5.11", "generalizedTimeMatch", nullptr, "Generalized Time",
         nullptr, true, false},
        {"String(Case Sensitive)", "1.2.840.113556.1.4.1362", 27, "", "2.5.5.3", "caseExactMatch",
         "caseExactSubstringsMatch", nullptr, L(40), false, false},
        {"String(Unicode)", L(15), 64, "", "2.5.5.12", "caseIgnoreMatch", "caseIgnoreSubstringsMatch",
         "Directory String", nullptr, false, false},
        {"Interval/LargeInteger", "1.2.840.113556.1.4.906", 65, "", "2.5.5.16", "integerMatch", nullptr,
         "Large Integer", L(27), true, false},
        {"String(NT-Sec-Desc)", "1.2.840.113556.1.4.907", 66, "", "2.5.5.15", nullptr, nullptr, nullptr, nullptr, false,
         false},
        {"Object(DS-DN)", L(12), 127, "2B0C0287731C00854A", "2.5.5.1", "distinguishedNameMatch", nullptr,
         "Object(DS-DN) == a DN", nullptr, false, false},
        {"Object(DN-Binary)", "1.2.840.113556.1.4.903", 127, "2A864886F7140101010B", "2.5.5.7", "octetStringMatch",
         nullptr, "OctetString: Binary+DN", nullptr, false, false},
        {"Object(OR-Name)", "1.2.840.113556.1.4.1221", 127, "56060102050B1D", "2.5.5.7", "caseIgnoreMatch", nullptr,
         nullptr, L(12), false, false},
        {"Object(Replica-Link)", L(40), 127, "2A864886F71401010106", "2.5.5.10", nullptr, nullptr, nullptr, nullptr,
         false, false},
        {"Object(Presentation-Address)", L(43), 127, "2B0C0287731C00855C", "2.5.5.13", nullptr, nullptr,
         "Presentation Address", L(15), false, false},
        {"Object(Access-Point)", L(2), 127, "2B0C0287731C00853E", "2.5.5.14", nullptr, nullptr, nullptr, L(15), false,
         false},
        {"Object(DN-String)", "1.2.840.113556.1.4.904", 127, "2A864886F7140101010C", "2.5.5.14", "octetStringMatch",
         nullptr, "OctetString: String+DN", nullptr, false, false},
};
#undef L

void expect_str(const char *got, const char *want, const char *field)
{
	if (want == nullptr)
		EXPECT_EQ(got, nullptr) << field;
	else
		EXPECT_STREQ(got, want) << field;
}

TEST(SyntaxTable, RowsAsPublished)
{
	auto table = korvi::dsdb::syntax::table();
	ASSERT_EQ(table.size(), std::size(rows));
	for (size_t i = 0; i < table.size(); i++) {
		const auto &got = table[i];
		const auto &want = rows[i];
		SCOPED_TRACE(std::to_string(i) + " " + want.name);
		expect_str(got.name, want.name, "name");
		expect_str(got.ldap_oid, want.ldap_oid, "ldap_oid");
		EXPECT_EQ(got.oMSyntax, want.om_syntax);
		std::string omoc = want.omoc_hex;
		EXPECT_EQ(hex(got.oMObjectClass.data, got.oMObjectClass.length), omoc);
		EXPECT_EQ(got.oMObjectClass.data == nullptr, omoc.empty());
		expect_str(got.attributeSyntax, want.attribute_syntax, "attributeSyntax");
		expect_str(got.equality, want.equality, "equality");
		expect_str(got.substring, want.substring, "substring");
		expect_str(got.comment, want.comment, "comment");
		expect_str(got.vrx_syntax, want.vrx_syntax, "vrx_syntax");
		EXPECT_EQ(got.normalises_values, want.normalises);
		EXPECT_EQ(got.takes_userParameters, want.user_parameters);
		EXPECT_NE(got.drsuapi_to_vrx, nullptr);
		EXPECT_NE(got.vrx_to_drsuapi, nullptr);
		EXPECT_NE(got.validate_vrx, nullptr);
	}
}

TEST(SyntaxTable, LookupsReturnTheFirstMatchingRow)
{
	auto table = korvi::dsdb::syntax::table();
	struct {
		const struct dsdb_syntax *got;
		int row;
	} cases[] = {
	        {find_syntax_map_by_ad_oid("2.5.5.9"), 1},
	        {find_syntax_map_by_ad_oid("2.5.5.7"), 17},
	        {find_syntax_map_by_ad_oid("2.5.5.14"), 21},
	        {find_syntax_map_by_ad_oid("2.5.5.99"), -1},
	        {find_syntax_map_by_ad_oid(nullptr), -1},
	        {find_syntax_map_by_ad_syntax(4), 2},
	        {find_syntax_map_by_ad_syntax(127), 16},
	        {find_syntax_map_by_ad_syntax(10), 5},
	        {find_syntax_map_by_ad_syntax(0), -1},
	        {find_syntax_map_by_ad_syntax(128), -1},
	        {find_syntax_map_by_standard_oid("1.3.6.1.4.1.1466.115.121.1.40"), 2},
	        {find_syntax_map_by_standard_oid("1.3.6.1.4.1.1466.115.121.1.27"), 1},
	        {find_syntax_map_by_standard_oid("1.2.840.113556.1.4.1221"), 18},
	        {find_syntax_map_by_standard_oid("1.2.840.113556.1.4.9999"), -1},
	};
	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		if (cases[i].row < 0)
			EXPECT_EQ(cases[i].got, nullptr);
		else
			EXPECT_EQ(cases[i].got, &table[(size_t)cases[i].row]);
	}
}

TEST(SyntaxTable, AttributeRowNeedsSyntaxClassAndOmSyntax)
{
	auto table = korvi::dsdb::syntax::table();
	struct {
		const char *name, *syntax;
		uint32_t om;
		std::vector<uint8_t> omoc;
		int row;
	} cases[] = {
	        {"userParameters", "2.5.5.12", 64, {}, 2},
	        {"USERPARAMETERS", "2.5.5.1", 127, omoc_ds_dn, 2},
	        {"x", "2.5.5.17", 4, {}, 3},
	        {"x", "2.5.5.10", 4, {}, 2},
	        {"x", "2.5.5.12", 4, {}, -1},
	        {"x", "2.5.5.7", 127, omoc_or_name, 18},
	        {"x", "2.5.5.7", 127, omoc_dn_binary, 17},
	        {"x", "2.5.5.7", 127, {}, -1},
	        {"x", "2.5.5.14", 127, omoc_access_point, 21},
	        {"x", "2.5.5.14", 127, omoc_dn_string, 22},
	        {"x", "2.5.5.10", 127, omoc_replica_link, 19},
	        // attributeSyntax is compared exactly, and a class of the right
	        // length but other bytes does not match.
	        {"x", "2.5.5.7", 127, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x01, 0x01, 0x0D}, -1},
	        {"x", "2.5.5.1", 127, omoc_ds_dn, 16},
	        {"x", "2.5.5.9", 10, {}, 5},
	};
	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		struct dsdb_attribute a = {};
		a.lDAPDisplayName = cases[i].name;
		a.attributeSyntax_oid = cases[i].syntax;
		a.oMSyntax = cases[i].om;
		a.oMObjectClass = {cases[i].omoc.empty() ? nullptr : cases[i].omoc.data(), cases[i].omoc.size()};
		const struct dsdb_syntax *got = dsdb_syntax_for_attribute(&a);
		if (cases[i].row < 0)
			EXPECT_EQ(got, nullptr);
		else
			EXPECT_EQ(got, &table[(size_t)cases[i].row]);
	}
}

TEST(SyntaxTable, AttidChoiceAndContextDefaults)
{
	struct dsdb_attribute a = {};
	a.attributeID_id = 0x0002000D;
	EXPECT_EQ(dsdb_attribute_get_attid(&a, true), 0x0002000Du);
	EXPECT_EQ(dsdb_attribute_get_attid(&a, false), 0x0002000Du);
	a.msDS_IntId = 0x80000001;
	EXPECT_EQ(dsdb_attribute_get_attid(&a, true), 0x0002000Du);
	EXPECT_EQ(dsdb_attribute_get_attid(&a, false), 0x80000001u);

	struct dsdb_syntax_ctx ctx;
	memset(&ctx, 0xAA, sizeof(ctx));
	dsdb_syntax_ctx_init(&ctx, nullptr, nullptr);
	EXPECT_TRUE(ctx.for_schema_nc);
	EXPECT_EQ(ctx.pfm_remote, nullptr);
	EXPECT_EQ(ctx.vrx, nullptr);
	EXPECT_EQ(ctx.schema, nullptr);
}

class SyntaxEntry : public SyntaxSchema {
protected:
	void SetUp() override
	{
		SyntaxSchema::SetUp();
		finish();
		// A partner's map whose prefix ids differ from ours: the same
		// prefixes in reverse order.
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_new(mem, &remote)));
		for (uint32_t i = 0; i < remote->num_prefixes; i++)
			remote->prefixes[i].prefix_id = 100 + (remote->num_prefixes - i);
	}
	uint32_t remote_attid(const char *oid)
	{
		uint32_t attid = 0;
		EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_attid_from_oid(remote, oid, &attid)));
		return attid;
	}
	struct dsdb_schema_prefixmap *remote = nullptr;
};

TEST_F(SyntaxEntry, RemoteAttidsMapThroughBothPrefixMaps)
{
	uint32_t local = 0;
	EXPECT_TRUE(dsdb_syntax_attid_from_remote_attid(&ctx, mem, 0x12345678, &local));
	EXPECT_EQ(local, 0x12345678u);

	ctx.pfm_remote = remote;
	uint32_t r = remote_attid("2.5.4.3");
	EXPECT_NE(r, attr("cn")->attributeID_id);
	ASSERT_TRUE(dsdb_syntax_attid_from_remote_attid(&ctx, mem, r, &local));
	EXPECT_EQ(local, attr("cn")->attributeID_id);

	// An OID the local map lacks gets a new local prefix.
	uint32_t before = schema->prefixmap->num_prefixes;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(remote, "1.3.6.1.4.1.7165.4.1.2", &r)));
	ASSERT_TRUE(dsdb_syntax_attid_from_remote_attid(&ctx, mem, r, &local));
	EXPECT_EQ(schema->prefixmap->num_prefixes, before + 1);

	// A prefix id the partner's map does not hold.
	local = 7;
	EXPECT_FALSE(dsdb_syntax_attid_from_remote_attid(&ctx, mem, 0x7FFF0001, &local));
	EXPECT_EQ(local, 7u);
}

TEST_F(SyntaxEntry, DrsuapiToVrxClassifiesAndFindsTheAttribute)
{
	auto uac = drs(attr("userAccountControl")->attributeID_id, {{0x00, 0x02, 0x00, 0x00}});
	struct vrx_message_element out = {};
	uint32_t local = 0;
	// Without a partner's map the ATTID is ours.
	WERROR werr = dsdb_attribute_drsuapi_to_vrx(vrx, schema, nullptr, &uac, mem, &out, &local);
	ASSERT_TRUE(W_ERROR_IS_OK(werr)) << win_errstr(werr);
	EXPECT_EQ(local, attr("userAccountControl")->attributeID_id);
	EXPECT_STREQ(out.name, "userAccountControl");
	ASSERT_EQ(out.num_values, 1u);

	// With it, the partner's ATTID of cn reaches cn.
	auto cn = drs(remote_attid("2.5.4.3"), {{'a', 0}});
	local = 0;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_drsuapi_to_vrx(vrx, schema, remote, &cn, mem, &out, &local)));
	EXPECT_EQ(local, attr("cn")->attributeID_id);
	EXPECT_STREQ(out.name, "cn");

	// An msDS-IntId ATTID is used unchanged, even with a partner's map.
	auto desc = drs(0x80000010, {{'d', 0}});
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_attribute_drsuapi_to_vrx(vrx, schema, remote, &desc, mem, &out, &local)));
	EXPECT_EQ(local, 0x80000010u);
	EXPECT_STREQ(out.name, "description");

	struct {
		uint32_t attid;
		const struct dsdb_schema_prefixmap *pfm;
		WERROR want;
	} bad[] = {
	        {0xC0000000, nullptr, WERR_INVALID_PARAMETER},
	        {0xFFFFFFFF, nullptr, WERR_INVALID_PARAMETER},
	        {0xFFFF0000, nullptr, WERR_INVALID_PARAMETER},
	        {0x80000011, nullptr, WERR_DS_ATT_NOT_DEF_IN_SCHEMA},
	        {0x0009FFFF, nullptr, WERR_DS_ATT_NOT_DEF_IN_SCHEMA},
	        {0x7FFF0001, remote, WERR_DS_ATT_NOT_DEF_IN_SCHEMA},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(c.attid);
		auto in = drs(c.attid, {{1, 0, 0, 0}});
		local = 0x55;
		EXPECT_TRUE(W_ERROR_EQUAL(dsdb_attribute_drsuapi_to_vrx(vrx, schema, c.pfm, &in, mem, &out, &local),
		                          c.want));
		EXPECT_EQ(local, 0x55u);
	}
}

TEST_F(SyntaxEntry, VrxToDrsuapiNeedsASchemaAttribute)
{
	auto unknown = el("noSuchAttribute", {"x"});
	struct drsuapi_DsReplicaAttribute out = {};
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_attribute_vrx_to_drsuapi(vrx, schema, &unknown, mem, &out),
	                          WERR_DS_ATT_NOT_DEF_IN_SCHEMA));
}

} // namespace
