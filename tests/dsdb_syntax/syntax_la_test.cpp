// Linked-attribute values to replication blobs and back.
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_syntax.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"
#include "dsdb_syntax/syntax_fixture.h"

namespace {

using namespace syntax_test;

const char *guid_value = "<GUID=2d4e2ab7-6cb8-4c1f-9c2e-0e9a5d1f6a77>;<SID=S-1-5-21-1-2-3-1104>;CN=x,DC=y";

class LinkedValue : public SyntaxSchema {
protected:
	void SetUp() override
	{
		SyntaxSchema::SetUp();
		finish();
	}
	struct dsdb_dn *parse(const char *name, const std::string &text)
	{
		struct vrx_val v = {(uint8_t *)text.data(), (uint32_t)text.size()};
		struct dsdb_dn *d = dsdb_dn_parse(mem, vrx, &v, attr(name)->syntax->ldap_oid);
		EXPECT_NE(d, nullptr) << text;
		return d;
	}
	std::string round_trip(const char *name, const std::string &text)
	{
		const struct dsdb_attribute *a = attr(name);
		DATA_BLOB *blob = nullptr;
		WERROR werr = dsdb_dn_la_to_blob(vrx, a, schema, mem, parse(name, text), &blob);
		EXPECT_TRUE(W_ERROR_IS_OK(werr)) << win_errstr(werr);
		if (!W_ERROR_IS_OK(werr))
			return "";
		struct dsdb_dn *back = nullptr;
		werr = dsdb_dn_la_from_blob(vrx, a, schema, mem, blob, &back);
		EXPECT_TRUE(W_ERROR_IS_OK(werr)) << win_errstr(werr);
		if (!W_ERROR_IS_OK(werr))
			return "";
		EXPECT_EQ(back->format, dsdb_dn_oid_to_format(a->syntax->ldap_oid));
		char *t = dsdb_dn_get_extended_linearized(mem, back, 1);
		return t != nullptr ? t : "";
	}
};

TEST_F(LinkedValue, ValuesSurviveTheTripThroughTheirBlob)
{
	EXPECT_EQ(round_trip("member", guid_value), guid_value);
	EXPECT_EQ(round_trip("member", "CN=x,DC=y"), "CN=x,DC=y");
	EXPECT_EQ(round_trip("msDS-RevealedUsers", std::string("B:4:0A0B:") + guid_value),
	          std::string("B:4:0A0B:") + guid_value);
	EXPECT_EQ(round_trip("testDnString", "S:2:hi:CN=x"), "S:2:hi:CN=x");

	// The blob is the syntax's own replication form: the identifier's 56
	// fixed bytes, then "CN=x" and its terminator in UTF-16.
	DATA_BLOB *blob = nullptr;
	ASSERT_TRUE(
	        W_ERROR_IS_OK(dsdb_dn_la_to_blob(vrx, attr("member"), schema, mem, parse("member", "CN=x"), &blob)));
	EXPECT_EQ(blob->length, 56 + 10u);
	EXPECT_EQ(blob->data[0], 66);
}

// A stand-in syntax whose converters make the wrong number of values.
WERROR two_values(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *, const struct vrx_message_element *,
                  void *mem_ctx, struct drsuapi_DsReplicaAttribute *out) noexcept
{
	out->value_ctr.num_values = 2;
	out->value_ctr.values = hpool_zero_array(mem_ctx, struct drsuapi_DsAttributeValue, 2);
	return WERR_OK;
}

WERROR no_values(const struct dsdb_syntax_ctx *, const struct dsdb_attribute *,
                 const struct drsuapi_DsReplicaAttribute *, void *, struct vrx_message_element *out) noexcept
{
	*out = {};
	return WERR_OK;
}

TEST_F(LinkedValue, ConversionsThatDoNotMakeOneValueFail)
{
	struct dsdb_syntax odd = *attr("member")->syntax;
	odd.vrx_to_drsuapi = two_values;
	odd.drsuapi_to_vrx = no_values;
	struct dsdb_attribute a = *attr("member");
	a.syntax = &odd;
	DATA_BLOB *blob = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_dn_la_to_blob(vrx, &a, schema, mem, parse("member", "CN=x"), &blob),
	                          WERR_DS_DRA_INTERNAL_ERROR));
	DATA_BLOB some = data_blob_const("abcd", 4);
	struct dsdb_dn *out = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_dn_la_from_blob(vrx, &a, schema, mem, &some, &out), WERR_INTERNAL_ERROR));
	EXPECT_EQ(out, nullptr);

	// A blob the syntax cannot read gives the converter's code.
	EXPECT_FALSE(W_ERROR_IS_OK(dsdb_dn_la_from_blob(vrx, attr("member"), schema, mem, &some, &out)));
	EXPECT_TRUE(
	        W_ERROR_EQUAL(dsdb_dn_la_from_blob(vrx, attr("member"), schema, mem, nullptr, &out), WERR_GEN_FAILURE));
	// A value of another form does not marshal for this syntax.
	EXPECT_TRUE(W_ERROR_EQUAL(
	        dsdb_dn_la_to_blob(vrx, attr("msDS-RevealedUsers"), schema, mem, parse("member", "CN=x"), &blob),
	        WERR_INVALID_PARAMETER));
}

TEST_F(LinkedValue, FailsCleanlyWhenMemoryRunsOut)
{
	const struct dsdb_attribute *a = attr("msDS-RevealedUsers");
	struct dsdb_dn *d = parse("msDS-RevealedUsers", std::string("B:4:0A0B:") + guid_value);
	DATA_BLOB *blob = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_dn_la_to_blob(vrx, a, schema, mem, d, &blob)));
	struct dsdb_dn *warm = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_dn_la_from_blob(vrx, a, schema, mem, blob, &warm)));
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		DATA_BLOB *out = nullptr;
		WERROR werr = dsdb_dn_la_to_blob(vrx, a, schema, m, d, &out);
		return W_ERROR_IS_OK(werr);
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct dsdb_dn *out = nullptr;
		WERROR werr = dsdb_dn_la_from_blob(vrx, a, schema, m, blob, &out);
		return W_ERROR_IS_OK(werr);
	});
}

} // namespace
