// The product syntaxes with the schema table the schema code installs, on
// the fixture schema attached to a real kvf database: objectCategory by
// class name, DN+Binary and DN+String values by canonical form, linked DNs
// by GUID, the transitive rule on member, and the domain SID of
// security-descriptor texts.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/dsdb_facts.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/security.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include <korvi/vrx_product.h>

#include "dsdb_fixture/schema_fixture.h"
#include "dsdb_helpers/db_fixture.h"
#include "ndr/typed_fn.h"

namespace {

const char *const person_dn = "CN=Person,CN=Schema,CN=Configuration,DC=example,DC=com";
const char *const users = "CN=Users,DC=example,DC=com";

class VrxOps : public dsdb_test::DbFixture {
protected:
	void SetUp() override
	{
		DbFixture::SetUp();
		ASSERT_EQ(vrx_register_korvi_handlers(vrx), VRX_SUCCESS);
		schema = dsdb_fixture::load_schema(vrx, mem);
		ASSERT_NE(schema, nullptr);
	}
	void attach() { ASSERT_EQ(dsdb_set_schema(vrx, schema), VRX_SUCCESS) << vrx_errstring(vrx); }
	std::string canonical(const char *attr, const std::string &v)
	{
		const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, attr);
		struct vrx_val in = {(uint8_t *)v.data(), (uint32_t)v.size()}, out = {nullptr, 0};
		if (a->syntax->canonicalise_fn(vrx, mem, &in, &out) != 0)
			return "ERR";
		return std::string((const char *)out.data, out.length);
	}
	// The folded DNs a subtree search with the filter finds, sorted, joined
	// by "|"; "ERR <code>" on failure.
	std::string found(const char *filter, const char *base = "DC=example,DC=com")
	{
		struct vrx_result *res = nullptr;
		const char *attrs[] = {"cn", nullptr};
		int ret = vrx_search(vrx, mem, &res, dn(base), VRX_SCOPE_SUBTREE, attrs, "%s", filter);
		if (ret != VRX_SUCCESS)
			return "ERR " + std::to_string(ret);
		std::vector<std::string> names;
		for (unsigned i = 0; i < res->count; i++)
			names.push_back(vrx_dn_get_casefold(res->msgs[i]->dn));
		std::sort(names.begin(), names.end());
		std::string r;
		for (const auto &n : names)
			r += (r.empty() ? "" : "|") + n;
		return r;
	}
	struct dsdb_schema *schema = nullptr;
};

TEST_F(VrxOps, ObjectCategoryPersonEqualsItsClassDn)
{
	EXPECT_EQ(canonical("objectCategory", "person"), "person") << "no schema attached";
	attach();
	EXPECT_EQ(canonical("objectCategory", "person"), "CN=PERSON,CN=SCHEMA,CN=CONFIGURATION,DC=EXAMPLE,DC=COM");
	EXPECT_EQ(canonical("objectCategory", person_dn), canonical("objectCategory", "person"));
	EXPECT_EQ(canonical("objectCategory", "noSuchClass"), "noSuchClass");

	add(std::string("CN=alice,") + users, {{"objectClass", {"top", "person"}}, {"objectCategory", {person_dn}}});
	add(std::string("CN=staff,") + users,
	    {{"objectClass", {"top", "group"}},
	     {"objectCategory", {"CN=Group,CN=Schema,CN=Configuration,DC=example,DC=com"}}});
	EXPECT_EQ(found("(objectCategory=person)"), "CN=ALICE,CN=USERS,DC=EXAMPLE,DC=COM");
	EXPECT_EQ(found("(objectCategory=PERSON)"), "CN=ALICE,CN=USERS,DC=EXAMPLE,DC=COM");
	EXPECT_EQ(found("(objectCategory=cn=person,cn=schema,cn=configuration,dc=example,dc=com)"),
	          "CN=ALICE,CN=USERS,DC=EXAMPLE,DC=COM");
	EXPECT_EQ(found("(objectCategory=group)"), "CN=STAFF,CN=USERS,DC=EXAMPLE,DC=COM");
	EXPECT_EQ(found("(objectCategory=computer)"), "");
}

TEST_F(VrxOps, DnBinaryAndDnStringCompareByCanonicalForm)
{
	attach();
	const std::string hex32 = "AA312825768811D1ADED00C04FD8D5CD";
	add(std::string("DC=example,DC=com"), {{"objectClass", {"top", "domain"}},
	                                       {"wellKnownObjects", {"B:32:" + hex32 + ":" + users}},
	                                       {"msDS-RevealedList", {"S:5:Hello:CN=bob,CN=Users,DC=example,DC=com"}}});
	std::string lower = hex32;
	for (char &c : lower)
		c = (char)tolower(c);
	EXPECT_EQ(canonical("wellKnownObjects", "B:32:" + lower + ":cn=users,dc=EXAMPLE,dc=com"),
	          canonical("wellKnownObjects", "B:32:" + hex32 + ":" + users));
	EXPECT_EQ(found(("(wellKnownObjects=B:32:" + lower + ":cn=users, dc=example,dc=com)").c_str()),
	          "DC=EXAMPLE,DC=COM");
	EXPECT_EQ(found(("(wellKnownObjects=B:32:" + lower.substr(0, 30) + "00:" + users + ")").c_str()), "");
	EXPECT_EQ(found("(msDS-RevealedList=S:5:Hello:cn=BOB,cn=users,dc=example,dc=com)"), "DC=EXAMPLE,DC=COM");
	EXPECT_EQ(found("(msDS-RevealedList=S:5:hello:CN=bob,CN=Users,DC=example,DC=com)"), "")
	        << "the string part keeps its case";
	EXPECT_EQ(canonical("wellKnownObjects", "B:3:ab:" + std::string(users)), "ERR") << "odd hex count";
}

TEST_F(VrxOps, TwoDnValuesWithOneGuidMatch)
{
	attach();
	const char *guid = "7a7b1c9e-5d33-4c9b-9f2e-0123456789ab";
	add(std::string("CN=staff,") + users,
	    {{"objectClass", {"top", "group"}},
	     {"member",
	      {std::string("<GUID=") + guid + ">;CN=Old Name,CN=Users,DC=example,DC=com",
	       "<RMD_FLAGS=1>;CN=gone,CN=Users,DC=example,DC=com"}}});
	const std::string staff = "CN=STAFF,CN=USERS,DC=EXAMPLE,DC=COM";
	EXPECT_EQ(found((std::string("(member=<GUID=") + guid + ">;CN=New Name,CN=Users,DC=example,DC=com)").c_str()),
	          staff);
	EXPECT_EQ(found("(member=<GUID=00000000-5d33-4c9b-9f2e-0123456789ab>;CN=Old Name,CN=Users,DC=example,DC=com)"),
	          "");
	EXPECT_EQ(found("(member=cn=old name,cn=users,dc=example,dc=com)"), staff);
	EXPECT_EQ(found("(member=CN=gone,CN=Users,DC=example,DC=com)"), "") << "a deleted link is not a live one";
	EXPECT_EQ(canonical("member", "<RMD_FLAGS=1>;CN=gone,CN=Users,DC=example,DC=com"),
	          "<RMD_FLAGS=1>CN=GONE,CN=USERS,DC=EXAMPLE,DC=COM");
}

TEST_F(VrxOps, TransitiveRuleFollowsMember)
{
	auto group = [&](const char *name, std::vector<std::string> members) {
		add(std::string("CN=") + name + "," + users, {{"objectClass", {"top", "group"}}, {"member", members}});
	};
	auto in_users = [&](const char *name) { return std::string("CN=") + name + "," + users; };
	EXPECT_EQ(found("(member:1.2.840.113556.1.4.1941:=CN=U,CN=Users,DC=example,DC=com)"), "")
	        << "no schema: nothing matches";
	attach();
	// A -> B -> C -> A, and C holds U; D holds V only. (Every link names an
	// entry: the walk fails on one that does not exist.)
	group("A", {in_users("B")});
	group("B", {in_users("C")});
	group("C", {in_users("A"), in_users("U")});
	group("D", {in_users("V")});
	add(in_users("U"), {{"objectClass", {"top", "person"}}});
	add(in_users("V"), {{"objectClass", {"top", "person"}}});
	EXPECT_EQ(found("(member:1.2.840.113556.1.4.1941:=CN=U,CN=Users,DC=example,DC=com)"),
	          "CN=A,CN=USERS,DC=EXAMPLE,DC=COM|CN=B,CN=USERS,DC=EXAMPLE,DC=COM|CN=C,CN=USERS,DC=EXAMPLE,DC=COM");
	EXPECT_EQ(found("(member:1.2.840.113556.1.4.1941:=CN=nobody,CN=Users,DC=example,DC=com)"), "")
	        << "the cycle ends";
	EXPECT_EQ(found("(member:1.2.840.113556.1.4.1941:=CN=C,CN=Users,DC=example,DC=com)"),
	          "CN=A,CN=USERS,DC=EXAMPLE,DC=COM|CN=B,CN=USERS,DC=EXAMPLE,DC=COM|CN=C,CN=USERS,DC=EXAMPLE,DC=COM");
	// cn is in the schema but no link: nothing matches, no error.
	EXPECT_EQ(found("(cn:1.2.840.113556.1.4.1941:=CN=U,CN=Users,DC=example,DC=com)"), "");
}

TEST_F(VrxOps, SecurityDescriptorsUseTheDomainSid)
{
	attach();
	// The schema's name differs in case from the product table's: the
	// handler comes from the attribute's syntax.
	const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, "nTSecurityDescriptor");
	ASSERT_STREQ(a->syntax->name, "1.2.840.113556.1.4.907");
	std::string sddl = "O:DAG:DAD:(A;;RPWP;;;DA)";
	struct vrx_val in = {(uint8_t *)sddl.data(), (uint32_t)sddl.size()}, bin = {nullptr, 0}, text = {nullptr, 0};
	EXPECT_NE(a->syntax->ldif_read_fn(vrx, mem, &in, &bin), 0) << "no domain SID yet";
	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-11-22-33", &sid));
	ASSERT_TRUE(samdb_set_domain_sid(vrx, &sid));
	ASSERT_EQ(a->syntax->ldif_read_fn(vrx, mem, &in, &bin), 0);
	ASSERT_EQ(a->syntax->ldif_write_fn(vrx, mem, &bin, &text), 0);
	EXPECT_EQ(std::string((const char *)text.data, text.length), sddl);
}

TEST_F(VrxOps, RevealedUsersShowTheirMetadataUnderTheLinkName)
{
	attach();
	struct replPropertyMetaData1 md = {};
	md.attid = DRSUAPI_ATTID_name;
	md.version = 7;
	md.originating_usn = 4242;
	DATA_BLOB b = data_blob_null;
	ASSERT_EQ(ndr_push_struct_blob(&b, mem, &md, korvi::ndr::push_fn<ndr_push_replPropertyMetaData1>),
	          NDR_ERR_SUCCESS);
	char *hex = data_blob_hex_string_upper(mem, &b);
	std::string v = "B:" + std::to_string(strlen(hex)) + ":" + hex +
	                ":<GUID=7a7b1c9e-5d33-4c9b-9f2e-0123456789ab>;" + "CN=bob,CN=Users,DC=example,DC=com";
	const struct vrx_schema_syntax *s = vrx_korvi_syntax_by_lDAPDisplayName(vrx, "msDS-RevealedUsers");
	struct vrx_val in = {(uint8_t *)v.data(), (uint32_t)v.size()}, out = {nullptr, 0};
	ASSERT_EQ(s->ldif_write_fn(vrx, mem, &in, &out), 0);
	EXPECT_EQ(std::string((const char *)out.data, out.length), v) << "stored form without the flag";
	vrx_set_flags(vrx, VRX_FLG_SHOW_BINARY);
	ASSERT_EQ(s->ldif_write_fn(vrx, mem, &in, &out), 0);
	std::string text((const char *)out.data, out.length);
	EXPECT_NE(text.find("<GUID=7a7b1c9e-5d33-4c9b-9f2e-0123456789ab>;CN=bob,CN=Users,DC=example,DC=com: struct "
	                    "replPropertyMetaData1"),
	          std::string::npos)
	        << text;
	EXPECT_NE(text.find("4242"), std::string::npos) << text;
	// Not a DN+Binary value, or a payload that does not decode: as stored.
	for (std::string odd : {std::string("junk"), "B:4:ABCD:" + std::string(users)}) {
		struct vrx_val o = {(uint8_t *)odd.data(), (uint32_t)odd.size()};
		ASSERT_EQ(s->ldif_write_fn(vrx, mem, &o, &out), 0);
		EXPECT_EQ(std::string((const char *)out.data, out.length), odd);
	}
	// The DN+Binary handlers order these values by canonical form.
	EXPECT_EQ(s->comparison_fn(vrx, mem, &in, &in), 0);
}

} // namespace
