// DN+Binary and DN+String values: parsing, text forms, canonical order.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/security.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "common/vrx_fixture.h"

namespace {

class DsdbDn : public korvi::test::vrx_test {
protected:

	static struct vrx_val val(const char *s) { return {(uint8_t *)s, (uint32_t)strlen(s)}; }

	struct dsdb_dn *parse(const char *text, const char *oid)
	{
		struct vrx_val v = val(text);
		return dsdb_dn_parse(mem, vrx, &v, oid);
	}

};

TEST_F(DsdbDn, FormatOfSyntax)
{
	EXPECT_EQ(dsdb_dn_oid_to_format(DSDB_SYNTAX_LDAP_DN), DSDB_DN_FORMAT_PLAIN);
	EXPECT_EQ(dsdb_dn_oid_to_format(DSDB_SYNTAX_BINARY_DN), DSDB_DN_FORMAT_BINARY);
	EXPECT_EQ(dsdb_dn_oid_to_format(DSDB_SYNTAX_STRING_DN), DSDB_DN_FORMAT_STRING);
	EXPECT_EQ(dsdb_dn_oid_to_format(DSDB_SYNTAX_OR_NAME), DSDB_DN_FORMAT_PLAIN);
	EXPECT_EQ(dsdb_dn_oid_to_format("2.5.5.1"), DSDB_DN_FORMAT_INVALID);
	EXPECT_EQ(dsdb_dn_oid_to_format(nullptr), DSDB_DN_FORMAT_INVALID);
}

// value, oid, accepted, payload (hex for binary, text for string), DN text,
// linearized text form
struct parse_case {
	const char *value;
	const char *oid;
	bool ok;
	const char *payload = nullptr;
	const char *dn = nullptr;
	const char *linear = nullptr;
};

const parse_case parse_cases[] = {
        {"B:8:0123abCD:CN=a,DC=b", DSDB_SYNTAX_BINARY_DN, true, "0123ABCD", "CN=a,DC=b", "B:8:0123ABCD:CN=a,DC=b"},
        {"B:0::CN=a", DSDB_SYNTAX_BINARY_DN, true, "", "CN=a", "B:0::CN=a"},
        {"B:3:012:CN=a", DSDB_SYNTAX_BINARY_DN, false},
        {"B:4:01G2:CN=a", DSDB_SYNTAX_BINARY_DN, false},
        {"B:4:0x12:CN=a", DSDB_SYNTAX_BINARY_DN, false},
        {"S:3:a:b:CN=a", DSDB_SYNTAX_STRING_DN, true, "a:b", "CN=a", "S:3:a:b:CN=a"},
        {"S:2:a:b:CN=a", DSDB_SYNTAX_STRING_DN, false},
        {"S:5:hello:", DSDB_SYNTAX_STRING_DN, true, "hello", "", "S:5:hello:"},
        {"S:9:abc:CN=a", DSDB_SYNTAX_STRING_DN, false},
        {"S:3:abc", DSDB_SYNTAX_STRING_DN, false},
        {"S:x:abc:CN=a", DSDB_SYNTAX_STRING_DN, false},
        {"B:2:ab:CN=a", DSDB_SYNTAX_STRING_DN, false},
        {"S:2:ab:CN=a", DSDB_SYNTAX_BINARY_DN, false},
        {"B", DSDB_SYNTAX_BINARY_DN, false},
        {"B:2:ab:=bad", DSDB_SYNTAX_BINARY_DN, false},
        {"CN=a,DC=b", DSDB_SYNTAX_LDAP_DN, true, "", "CN=a,DC=b", "CN=a,DC=b"},
        {"CN=x,O=y", DSDB_SYNTAX_OR_NAME, true, "", "CN=x,O=y", "CN=x,O=y"},
        {"CN=a", "2.5.5.1", false},
};

TEST_F(DsdbDn, ParseTable)
{
	for (const auto &c : parse_cases) {
		SCOPED_TRACE(c.value);
		struct dsdb_dn *rec = parse(c.value, c.oid);
		if (!c.ok) {
			EXPECT_EQ(rec, nullptr);
			continue;
		}
		ASSERT_NE(rec, nullptr);
		EXPECT_EQ(rec->syntax_oid, c.oid);
		EXPECT_STREQ(vrx_dn_get_linearized(rec->dn), c.dn);
		if (rec->format == DSDB_DN_FORMAT_BINARY) {
			char *hex = data_blob_hex_string_upper(mem, &rec->payload);
			EXPECT_STREQ(hex, c.payload);
			if (rec->payload.length != 0)
				EXPECT_EQ(rec->payload.data[rec->payload.length], 0);
			else
				EXPECT_EQ(rec->payload.data, nullptr);
		} else {
			EXPECT_EQ(std::string((const char *)rec->payload.data, rec->payload.length), c.payload);
		}
		char *text = dsdb_dn_get_linearized(mem, rec);
		EXPECT_STREQ(text, c.linear);
	}
}

TEST_F(DsdbDn, EmptyAndEmbeddedNulRejected)
{
	struct vrx_val empty = {(uint8_t *)"", 0};
	EXPECT_EQ(dsdb_dn_parse(mem, vrx, &empty, DSDB_SYNTAX_BINARY_DN), nullptr);
	EXPECT_EQ(dsdb_dn_parse(mem, vrx, nullptr, DSDB_SYNTAX_BINARY_DN), nullptr);
	static const char nul[] = "S:3:a\0b:CN=a";
	struct vrx_val v = {(uint8_t *)nul, sizeof(nul) - 1};
	EXPECT_EQ(dsdb_dn_parse(mem, vrx, &v, DSDB_SYNTAX_STRING_DN), nullptr);
}

TEST_F(DsdbDn, StringPayloadWithNulPrintsPadded)
{
	struct vrx_dn *dn = vrx_dn_new(mem, vrx, "CN=a");
	DATA_BLOB payload = data_blob_hpool(mem, "ab\0d", 4);
	struct dsdb_dn *rec = dsdb_dn_construct(mem, dn, payload, DSDB_SYNTAX_STRING_DN);
	ASSERT_NE(rec, nullptr);
	EXPECT_STREQ(dsdb_dn_get_linearized(mem, rec), "S:4:  ab:CN=a");
}

TEST_F(DsdbDn, ConstructWithForeignSyntaxFreesDnOnly)
{
	HPOOL_CTX *owner = hpool_new(mem);
	struct vrx_dn *dn = vrx_dn_new(owner, vrx, "CN=a");
	DATA_BLOB payload = data_blob_hpool(owner, "x", 1);
	size_t before = hpool_total_blocks(owner);
	EXPECT_EQ(dsdb_dn_construct(mem, dn, payload, "2.5.5.1"), nullptr);
	EXPECT_EQ(hpool_parent(payload.data), owner);
	EXPECT_LT(hpool_total_blocks(owner), before);
}

TEST_F(DsdbDn, CanonicalFormAndOrder)
{
	struct vrx_val a = val("B:4:abcd:CN=Foo,DC=b"), b = val("B:4:ABCD:cn=foo,dc=B");
	EXPECT_EQ(dsdb_dn_binary_comparison(vrx, mem, &a, &b), 0);
	struct vrx_val out = {};
	ASSERT_EQ(dsdb_dn_binary_canonicalise(vrx, mem, &a, &out), 0);
	EXPECT_EQ(std::string((const char *)out.data, out.length), "B:4:ABCD:CN=FOO,DC=B");

	struct vrx_val s1 = val("S:3:abc:CN=a"), s2 = val("S:3:ABC:CN=a");
	EXPECT_NE(dsdb_dn_string_comparison(vrx, mem, &s1, &s2), 0);
	struct vrx_val s3 = val("S:3:abc:cn=A");
	EXPECT_EQ(dsdb_dn_string_comparison(vrx, mem, &s1, &s3), 0);

	// Unparsable values compare raw, the shorter first.
	struct vrx_val bad1 = val("B:3:abc:CN=a"), bad2 = val("B:3:abcd:CN=a");
	EXPECT_LT(dsdb_dn_binary_comparison(vrx, mem, &bad1, &bad2), 0);
	EXPECT_EQ(dsdb_dn_binary_canonicalise(vrx, mem, &bad1, &out), -1);
}

TEST_F(DsdbDn, ReplicationObjectIdentifiers)
{
	struct drsuapi_DsReplicaObjectIdentifier nc = {};
	EXPECT_EQ(drs_ObjectIdentifier_to_string(mem, &nc), nullptr);
	struct vrx_dn *empty = drs_ObjectIdentifier_to_dn(mem, vrx, &nc);
	ASSERT_NE(empty, nullptr);
	EXPECT_TRUE(vrx_dn_is_null(empty));
	nc.guid.time_low = 0x01020304;
	EXPECT_STREQ(drs_ObjectIdentifier_to_string(mem, &nc), "<GUID=01020304-0000-0000-0000-000000000000>;");
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &nc.sid));
	nc.__ndr_size_sid = 24;
	nc.dn = "CN=a";
	nc.__ndr_size_dn = 4;
	EXPECT_STREQ(drs_ObjectIdentifier_to_string(mem, &nc),
	             "<GUID=01020304-0000-0000-0000-000000000000>;<SID=S-1-5-21-1-2-3>;CN=a");
	// A SID of revision 0 counts as none.
	nc.sid.sid_rev_num = 0;
	EXPECT_STREQ(drs_ObjectIdentifier_to_string(mem, &nc), "<GUID=01020304-0000-0000-0000-000000000000>;CN=a");
}

TEST_F(DsdbDn, AllocationFailures)
{
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_val v = val("B:8:0123abCD:CN=a,DC=b");
		struct dsdb_dn *rec = dsdb_dn_parse(ctx, vrx, &v, DSDB_SYNTAX_BINARY_DN);
		if (rec == nullptr)
			return false;
		char *text = dsdb_dn_get_casefold(ctx, rec);
		if (text == nullptr) {
			hpool_free(rec);
			return false;
		}
		return true;
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_val v = val("S:3:a:b:CN=a");
		return dsdb_dn_parse(ctx, vrx, &v, DSDB_SYNTAX_STRING_DN) != nullptr;
	});
}

} // namespace
