// Extended DN components, GUID and SID finders, NS GUID texts and the access
// check on a DN.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/gen/ndr_security.h>
#include <korvi/ndr_sid.h>
#include <korvi/security.h>

#include "dsdb_helpers/db_fixture.h"
#include "ndr/typed_fn.h"

namespace {

// These tests check how DN components, GUIDs and SIDs are read, written and looked up, and how
// access to a record is decided. Set-up opens the base fixture's database and registers copy_fn
// for three component names before a test body makes a DN holding them. guid_bytes and sd_bytes
// turn structures into their NDR bytes, which the tests store in records and then find again by DN
// or SID. Bare numbers in the expectations are LDAP result codes: 32 is no such object, 50
// insufficient access rights and 1 an operations error.
int copy_fn(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	// A copy without data counts as a failed handler, so an allocation failure is not taken for an
	// empty component.
	return out->data == nullptr ? -1 : 0;
}

class ExtendedDn : public dsdb_test::DbFixture {
protected:
	void SetUp() override
	{
		// The base set-up must run first: it opens vrx, which the registrations below need.
		DbFixture::SetUp();
		// The product syntaxes register these; plain copies do here.
		for (const char *name : {"RMD_FLAGS", "X", "GUID"}) {
			// One function fills all three handler slots, so a component's bytes pass through
			// unconverted and the number checks are left to the readers under test.
			struct vrx_dn_extended_syntax syn = {name, copy_fn, copy_fn, copy_fn};
			ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &syn), 0);
		}
	}
	// Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. The
	// string is built with its length since NDR bytes hold zeros: a time_mid of 1 is stored as 01
	// 00.
	std::string guid_bytes(const struct GUID &g)
	{
		DATA_BLOB b;
		EXPECT_TRUE(NT_STATUS_IS_OK(GUID_to_ndr_blob(&g, mem, &b)));
		return std::string((const char *)b.data, b.length);
	}
	// The domain SID is there for SDDL aliases relative to a domain; SY and WD, used below, don't
	// depend on it.
	std::string sd_bytes(const char *sddl)
	{
		struct dom_sid domain;
		dom_sid_parse("S-1-5-21-1-2-3", &domain);
		struct security_descriptor *sd = sddl_decode(mem, sddl, &domain);
		EXPECT_NE(sd, nullptr);
		DATA_BLOB b;
		EXPECT_EQ(ndr_push_struct_blob(&b, mem, sd, korvi::ndr::push_fn<ndr_push_security_descriptor>),
		          NDR_ERR_SUCCESS);
		return std::string((const char *)b.data, b.length);
	}
};

TEST_F(ExtendedDn, ComponentsAndLinkFlags)
{
	struct vrx_dn *d = dn("<RMD_FLAGS=1>;<X=0x10>;CN=a,DC=x");
	EXPECT_EQ(dsdb_dn_rmd_flags(d), 1u);
	// A DN without the component reads as 0, the same as a link with no flags set.
	EXPECT_EQ(dsdb_dn_rmd_flags(dn("CN=a,DC=x")), 0u);
	// 4294967297 is 2^32 + 1, so its low 32 bits alone would read as flag 1, which marks a deleted
	// link.
	EXPECT_EQ(dsdb_dn_rmd_flags(dn("<RMD_FLAGS=4294967297>;CN=a,DC=x")), 0u); // not 1 once cut
	uint64_t v = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_get_extended_dn_uint64(d, &v, "X")));
	// The 0x prefix is honoured: 0x10 is read as 16, not as 0 or 10.
	EXPECT_EQ(v, 16u);
	uint32_t u = 0;
	// Unlike the flags reader, this one tells a missing component apart from a zero one.
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_get_extended_dn_uint32(d, &u, "Y"), NT_STATUS_OBJECT_NAME_NOT_FOUND));
	// a number past the field's 32 bits is refused, not read as its low bits
	struct vrx_dn *wide_dn = dn("<X=4294967297>;<RMD_FLAGS=4294967295>;CN=a,DC=x");
	// The 7 is a marker: it must survive the refused read, which shows that the output is written
	// on success alone.
	u = 7;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_get_extended_dn_uint32(wide_dn, &u, "X"), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(u, 7u);
	// 4294967295 is 2^32 - 1, the largest value that still fits.
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_get_extended_dn_uint32(wide_dn, &u, "RMD_FLAGS")));
	EXPECT_EQ(u, 4294967295u);
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_get_extended_dn_uint64(wide_dn, &v, "X")));
	EXPECT_EQ(v, 4294967297u);

	struct GUID g = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa}, {1, 2, 3, 4, 5, 6}}, back = {};
	// The GUID is added to a DN that was parsed without one; back starts as zeros, so equality
	// below has to come from the getter.
	ASSERT_EQ(dsdb_set_extended_dn_guid(d, &g, "GUID"), 0);
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_get_extended_dn_guid(d, &back, "GUID")));
	EXPECT_TRUE(GUID_equal(&g, &back));

	// Wraps a literal without its closing NUL, since the readers below take raw link text with a
	// length and no parsed DN.
	auto val = [](const char *s) { return vrx_val{(uint8_t *)s, (uint32_t)strlen(s)}; };
	struct vrx_val deleted = val("<RMD_FLAGS=1>;CN=a,DC=x"), open = val("<RMD_FLAGS=1;CN=a,DC=x");
	EXPECT_EQ(dsdb_dn_val_rmd_flags(&deleted), 1u);
	EXPECT_TRUE(dsdb_dn_is_deleted_val(&deleted));
	// The component is never closed with '>', so its 1 must not be used.
	EXPECT_EQ(dsdb_dn_val_rmd_flags(&open), 0u);
	struct vrx_val wide = val("<RMD_FLAGS=4294967297>;CN=a,DC=x");
	EXPECT_EQ(dsdb_dn_val_rmd_flags(&wide), 0u);
	struct vrx_val upgraded = val("<RMD_VERSION=2>;CN=a");
	// The presence of RMD_VERSION marks an upgraded link; the deleted value carries flags but no
	// version.
	EXPECT_TRUE(dsdb_dn_is_upgraded_link_val(&upgraded));
	EXPECT_FALSE(dsdb_dn_is_upgraded_link_val(&deleted));
}

TEST_F(ExtendedDn, NsGuidText)
{
	struct GUID g = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa}, {0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}}, back = {};
	char *s = NS_GUID_string(mem, &g);
	// The 16 bytes are shown as four groups of eight digits: 5566 and 7788 join into the second,
	// and 99aa takes the first two node bytes, bbcc, into the third.
	EXPECT_STREQ(s, "11223344-55667788-99aabbcc-ddeeff00");
	ASSERT_TRUE(NT_STATUS_IS_OK(NS_GUID_from_string(s, &back)));
	EXPECT_TRUE(GUID_equal(&g, &back));
	struct GUID zero = {};
	EXPECT_STREQ(NS_GUID_string(mem, &zero), "00000000-00000000-00000000-00000000");
	// The usual 8-4-4-4-12 form holds the same digits but is not accepted here.
	EXPECT_FALSE(NT_STATUS_IS_OK(NS_GUID_from_string("11223344-5566-7788-99aa-bbccddeeff00", &back)));
	EXPECT_FALSE(NT_STATUS_IS_OK(NS_GUID_from_string(nullptr, &back)));
	// a signed field fits its width but not its type: refused, not cut
	for (const char *bad : {"00000000--0010000-00000000-00000000", "00000000-0000-001-00000000-00000000",
	                        "00000000-00000000--1000000-00000000", "00000000-00000000-00000000-000000-1"}) {
		// Each text keeps the full 35 characters with its separators in place, so a check of
		// length and dashes alone would let it through.
		EXPECT_FALSE(NT_STATUS_IS_OK(NS_GUID_from_string(bad, &back))) << bad;
	}
}

TEST_F(ExtendedDn, Finders)
{
	struct GUID g = {0xabcdef01, 1, 2, {3, 4}, {5, 6, 7, 8, 9, 10}};
	add("DC=x", {{"objectClass", {"domain"}}});
	add("CN=a,DC=x", {{"objectClass", {"user"}}, {"objectGUID", {guid_bytes(g)}}});
	struct GUID found = {};
	ASSERT_EQ(dsdb_find_guid_by_dn(vrx, dn("CN=a,DC=x"), &found), 0);
	EXPECT_TRUE(GUID_equal(&g, &found));
	EXPECT_EQ(dsdb_find_guid_by_dn(vrx, dn("CN=b,DC=x"), &found), 32);
	struct dom_sid sid;
	// The record exists but has no objectSid, which gives the same code as a missing record. sid
	// was declared without a value, so the zero count checked next has to be set by the finder.
	EXPECT_EQ(dsdb_find_sid_by_dn(vrx, dn("CN=a,DC=x"), &sid), 32);
	EXPECT_EQ(sid.num_auths, 0);

	// A SID whose bytes hold filter metacharacters ('(' is 0x28, '*' 0x2a)
	// still finds exactly its object.
	struct dom_sid odd;
	// 41 is ')' and 92 is the backslash, so the bytes hold the filter's escape character as well,
	// next to the zero bytes of each little-endian number.
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-40-42-41-92", &odd));
	DATA_BLOB sb;
	ASSERT_EQ(ndr_push_struct_blob(&sb, mem, &odd, korvi::ndr::push_fn<ndr_push_dom_sid>), NDR_ERR_SUCCESS);
	add("CN=s,DC=x", {{"objectClass", {"user"}}, {"objectSid", {std::string((const char *)sb.data, sb.length)}}});
	struct vrx_dn *by_sid = nullptr;
	ASSERT_EQ(dsdb_find_dn_by_sid(vrx, mem, &odd, &by_sid), 0);
	EXPECT_EQ(vrx_dn_compare(by_sid, dn("CN=s,DC=x")), 0);
	ASSERT_EQ(dsdb_find_sid_by_dn(vrx, dn("CN=s,DC=x"), &sid), 0);
	EXPECT_TRUE(dom_sid_equal(&sid, &odd));
	struct dom_sid other;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-40-42-41-93", &other));
	// Differs from the stored SID in the last number alone; a '*' byte acting as a wildcard could
	// have matched it.
	EXPECT_EQ(dsdb_find_dn_by_sid(vrx, mem, &other, &by_sid), 32);
	struct vrx_message *m = vrx_msg_new(mem);
	ASSERT_EQ(dsdb_msg_add_guid(m, &g, "objectGUID"), 0);
	EXPECT_TRUE(GUID_equal(&g, &(found = samdb_result_guid(m, "objectGUID"))));
}

TEST_F(ExtendedDn, AccessCheckOnDn)
{
	add("DC=x", {{"objectClass", {"domain"}}});
	// The one ACE allows RP, reading properties, to WD, which is Everyone; owner and group are the
	// local system.
	add("CN=a,DC=x", {{"objectClass", {"user"}}, {"nTSecurityDescriptor", {sd_bytes("O:SYG:SYD:(A;;RP;;;WD)")}}});
	add("CN=nosd,DC=x", {{"objectClass", {"user"}}});
	struct security_token *token = security_token_initialise(mem);
	token->sids = hpool_array(token, struct dom_sid, 1);
	// The token holds just Everyone, so access can come from that ACE and not from ownership.
	dom_sid_parse("S-1-1-0", &token->sids[0]);
	token->num_sids = 1;
	EXPECT_EQ(dsdb_check_access_on_dn(vrx, mem, dn("CN=a,DC=x"), token, 0x10, nullptr), 0);
	// 0x10 is the read-property right that the ACE grants; 0x20 is write-property, which no ACE
	// grants.
	EXPECT_EQ(dsdb_check_access_on_dn(vrx, mem, dn("CN=a,DC=x"), token, 0x20, nullptr), 50);
	EXPECT_NE(std::string(vrx_errstring(vrx)).find("Access check failed on CN=a,DC=x"), std::string::npos);
	// A record without a descriptor is an error, not free access.
	EXPECT_EQ(dsdb_check_access_on_dn(vrx, mem, dn("CN=nosd,DC=x"), token, 0x10, nullptr), 1);
	// The same right was granted above without a GUID, so it is the malformed text that fails the
	// call.
	EXPECT_EQ(dsdb_check_access_on_dn(vrx, mem, dn("CN=a,DC=x"), token, 0x10, "not-a-guid"), 1);
	// An ACE that names no object type covers each of them, so a well-formed GUID doesn't narrow
	// the grant.
	EXPECT_EQ(
	        dsdb_check_access_on_dn(vrx, mem, dn("CN=a,DC=x"), token, 0x10, "bf967a86-0de6-11d0-a285-00aa003049e2"),
	        0);
	EXPECT_EQ(dsdb_check_access_on_dn(vrx, mem, dn("CN=gone,DC=x"), token, 0x10, nullptr), 32);
}

} // namespace
