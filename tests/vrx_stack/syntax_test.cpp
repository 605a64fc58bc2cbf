// The attribute table and the standard syntaxes.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"

namespace {

struct vrx_val val(const char *s)
{
	return {reinterpret_cast<uint8_t *>(const_cast<char *>(s)), (uint32_t)strlen(s)};
}

class VrxSyntax : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem_ctx = hpool_new(nullptr);
		vrx = vrx_init(mem_ctx, nullptr);
		ASSERT_NE(vrx, nullptr);
	}
	void TearDown() override { hpool_free(mem_ctx); }

	// The canonical form through the attribute's syntax, or "!<code>".
	std::string canon(const char *attr, const char *in)
	{
		const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, attr);
		struct vrx_val v = val(in), out{};
		int ret = a->syntax->canonicalise_fn(vrx, mem_ctx, &v, &out);
		if (ret != 0)
			return "!" + std::to_string(ret);
		return std::string(reinterpret_cast<char *>(out.data), out.length);
	}
	int compare(const char *attr, const char *a, const char *b)
	{
		struct vrx_val v1 = val(a), v2 = val(b);
		return vrx_schema_attribute_by_name(vrx, attr)->syntax->comparison_fn(vrx, mem_ctx, &v1, &v2);
	}

	void *mem_ctx = nullptr;
	struct vrx_context *vrx = nullptr;
};

TEST_F(VrxSyntax, CanonicalForms)
{
	ASSERT_EQ(vrx_schema_attribute_add(vrx, "n", 0, VRX_SYNTAX_INTEGER), VRX_SUCCESS);
	ASSERT_EQ(vrx_schema_attribute_add(vrx, "b", 0, VRX_SYNTAX_BOOLEAN), VRX_SUCCESS);
	ASSERT_EQ(vrx_schema_attribute_add(vrx, "t", 0, VRX_SYNTAX_GENERALIZED_TIME), VRX_SUCCESS);
	struct {
		const char *attr, *in, *out;
	} cases[] = {
	        {"cn", "  Foo   Bar  ", "FOO BAR"},
	        {"n", "010", "8"},
	        {"n", "0x10", "16"},
	        {"n", "-5", "-5"},
	        {"n", "12abc", "!21"},
	        {"n", "1234567890123456789012345678901234567890123456789012345678901234", "!21"},
	        {"n", "", "!21"},
	        {"b", "true", "TRUE"},
	        {"b", "False", "FALSE"},
	        {"b", "yes", "!-1"},
	        {"b", "TRUEX", "!-1"},
	        {"dn", "cn=A,dc=X", "CN=A,DC=X"},
	        {"dn", "cn=a,=x", "!34"},
	        {"t", "20201231235959.0Z", "20201231235959.0Z"},
	        {"sn", "AbC", "AbC"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(canon(c.attr, c.in), c.out) << c.attr << " " << c.in;
}

TEST_F(VrxSyntax, Comparisons)
{
	ASSERT_EQ(vrx_schema_attribute_add(vrx, "n", 0, VRX_SYNTAX_INTEGER), VRX_SUCCESS);
	EXPECT_EQ(compare("cn", "foo  bar", " FOO bar "), 0);
	EXPECT_NE(compare("cn", "foo bar", "foobar"), 0);
	EXPECT_LT(compare("cn", "abc", "abd"), 0);
	EXPECT_GT(compare("cn", "abcd", "abc"), 0);
	EXPECT_EQ(compare("cn", "\xc3\xa9T\xc3\xa9", "\xc3\xa9t\xc3\xa9"), 0);
	EXPECT_EQ(compare("n", "0x10", "16"), 0);
	EXPECT_LT(compare("n", "-3", "2"), 0);
	EXPECT_EQ(compare("dn", "CN=a,dc=x", "cn=A,DC=x"), 0);
	EXPECT_EQ(compare("dn", "cn=a,=x", "cn=a,=x"), -1);
	EXPECT_NE(compare("sn", "a", "A"), 0);
	struct vrx_val a = val("010"), b = val("8");
	EXPECT_EQ(vrx_any_comparison(vrx, mem_ctx, vrx_schema_attribute_by_name(vrx, "n")->syntax->canonicalise_fn, &a,
	                             &b),
	          0);
}

TEST_F(VrxSyntax, TableAddReplaceRemove)
{
	EXPECT_EQ(vrx_schema_attribute_by_name(vrx, "sn")->name, nullptr);
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "sn")->syntax->name, VRX_SYNTAX_OCTET_STRING);
	ASSERT_EQ(vrx_schema_attribute_add(vrx, "CN", VRX_ATTR_FLAG_ALLOCATED, VRX_SYNTAX_INTEGER), VRX_SUCCESS);
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "cn")->syntax->name, VRX_SYNTAX_INTEGER);
	EXPECT_EQ(vrx_schema_attribute_add(vrx, "x", 0, "no.such.syntax"), VRX_ERR_OPERATIONS_ERROR);

	ASSERT_EQ(vrx_schema_attribute_add(vrx, "fixed", VRX_ATTR_FLAG_FIXED, VRX_SYNTAX_BOOLEAN), VRX_SUCCESS);
	EXPECT_EQ(vrx_schema_attribute_add(vrx, "Fixed", 0, VRX_SYNTAX_INTEGER), VRX_SUCCESS);
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "fixed")->syntax->name, VRX_SYNTAX_BOOLEAN);
	vrx_schema_attribute_remove(vrx, "fixed");
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "fixed")->syntax->name, VRX_SYNTAX_BOOLEAN);

	ASSERT_EQ(vrx_schema_attribute_add(vrx, "*", 0, VRX_SYNTAX_DIRECTORY_STRING), VRX_SUCCESS);
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "sn")->name, "*");
	// Removing an absent name leaves the table's default alone.
	vrx_schema_attribute_remove(vrx, "sn");
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "sn")->name, "*");

	vrx_schema_attribute_remove(vrx, "objectClass");
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "objectClass")->name, "*");
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "ou")->name, "ou");
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "distinguishedName")->name, "distinguishedName");

	static struct vrx_schema_attribute over = {"over", 0, nullptr};
	over.syntax = vrx_standard_syntax_by_name(vrx, VRX_SYNTAX_BOOLEAN);
	vrx_schema_attribute_set_override_handler(
	        vrx, [](struct vrx_context *, void *, const char *name) -> const struct vrx_schema_attribute * {
		        return strcmp(name, "o") == 0 ? &over : nullptr;
	        },
	        nullptr);
	EXPECT_EQ(vrx_schema_attribute_by_name(vrx, "o"), &over);
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "ou")->name, "ou");
}

// A lookup searches only the names that start alike: names at either end
// of the byte range, names apart only by case, and a start letter whose
// last name is removed again must all still be found (or not) as stored.
TEST_F(VrxSyntax, LookupsAcrossStartBytes)
{
	const char *names[] = {"\x01x", "0num", "@at", "Aa", "ab", "aC", "zz", "Zy", "\xfe\xff"};
	for (const char *n : names)
		ASSERT_EQ(vrx_schema_attribute_add(vrx, n, VRX_ATTR_FLAG_ALLOCATED, VRX_SYNTAX_INTEGER), VRX_SUCCESS)
		        << n;
	struct {
		const char *asked, *found;
	} cases[] = {{"\x01X", "\x01x"}, {"0NUM", "0num"}, {"@AT", "@at"},
	             {"aa", "Aa"},       {"AB", "ab"},     {"ac", "aC"},
	             {"ZZ", "zz"},       {"zY", "Zy"},     {"\xfe\xff", "\xfe\xff"},
	             {"a", nullptr},     {"zzz", nullptr}, {"", nullptr},
	             {"\xff", nullptr}};
	for (const auto &c : cases)
		EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, c.asked)->name, c.found) << c.asked;
	vrx_schema_attribute_remove(vrx, "ZZ");
	vrx_schema_attribute_remove(vrx, "zy");
	EXPECT_EQ(vrx_schema_attribute_by_name(vrx, "zz")->name, nullptr);
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "\xfe\xff")->name, "\xfe\xff");
	EXPECT_STREQ(vrx_schema_attribute_by_name(vrx, "AC")->name, "aC");
}

TEST_F(VrxSyntax, ExtendedSyntaxesReachTheDnCode)
{
	static const struct vrx_dn_extended_syntax guid = {
	        "GUID",
	        vrx_handler_copy,
	        vrx_handler_copy,
	        vrx_handler_copy,
	};
	EXPECT_EQ(vrx_dn_extended_syntax_by_name(vrx, "guid"), nullptr);
	ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &guid), VRX_SUCCESS);
	EXPECT_STREQ(vrx_dn_extended_syntax_by_name(vrx, "guid")->name, "GUID");
	struct vrx_dn *dn = vrx_dn_new(mem_ctx, vrx, "<GUID=abc>;cn=x");
	ASSERT_TRUE(vrx_dn_validate(dn));
	EXPECT_TRUE(vrx_dn_has_extended(dn));
	struct vrx_dn *bad = vrx_dn_new(mem_ctx, vrx, "<SID=abc>;cn=x");
	EXPECT_FALSE(vrx_dn_validate(bad));
}

// The table's own records given back to it: a name the table holds, and
// an extended syntax it holds, while the storage they live in is freed or
// moved by the call.
TEST_F(VrxSyntax, AddsTakeTheTablesOwnRecords)
{
	ASSERT_EQ(vrx_schema_attribute_add(vrx, "Alias", VRX_ATTR_FLAG_ALLOCATED, VRX_SYNTAX_INTEGER), VRX_SUCCESS);
	struct {
		unsigned flags;
		const char *syntax;
	} replaces[] = {{VRX_ATTR_FLAG_ALLOCATED, VRX_SYNTAX_BOOLEAN}, {0, VRX_SYNTAX_DIRECTORY_STRING},
	                {VRX_ATTR_FLAG_ALLOCATED, VRX_SYNTAX_INTEGER}, {0, VRX_SYNTAX_BOOLEAN},
	                {VRX_ATTR_FLAG_ALLOCATED, VRX_SYNTAX_INTEGER}};
	for (const auto &r : replaces) {
		SCOPED_TRACE(r.syntax);
		const char *own = vrx_schema_attribute_by_name(vrx, "alias")->name;
		ASSERT_EQ(vrx_schema_attribute_add(vrx, own, r.flags, r.syntax), VRX_SUCCESS);
		const struct vrx_schema_attribute *a = vrx_schema_attribute_by_name(vrx, "ALIAS");
		EXPECT_STREQ(a->name, "Alias");
		EXPECT_STREQ(a->syntax->name, r.syntax);
	}
	// removed by the table's own copy of the name, which the remove frees
	vrx_schema_attribute_remove(vrx, vrx_schema_attribute_by_name(vrx, "alias")->name);
	EXPECT_EQ(vrx_schema_attribute_by_name(vrx, "alias")->name, nullptr);

	static const struct vrx_dn_extended_syntax guid = {"GUID", vrx_handler_copy, vrx_handler_copy,
	                                                   vrx_handler_copy};
	ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, &guid), VRX_SUCCESS);
	// the first record, whose array moves as the table grows
	for (int i = 0; i < 16; i++)
		ASSERT_EQ(vrx_dn_extended_add_syntax(vrx, 0, vrx_dn_extended_syntax_by_name(vrx, "guid")), VRX_SUCCESS);
	const struct vrx_dn_extended_syntax *s = vrx_dn_extended_syntax_by_name(vrx, "guid");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(memcmp(s, &guid, sizeof(guid)), 0);
	struct vrx_dn *dn = vrx_dn_new(mem_ctx, vrx, "<GUID=abc>;cn=x");
	EXPECT_TRUE(vrx_dn_validate(dn));
}

TEST_F(VrxSyntax, AddUnderAllocationFailure)
{
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_context *v = vrx_init(ctx, nullptr);
		if (v == nullptr)
			return false;
		if (vrx_schema_attribute_add(v, "zz", VRX_ATTR_FLAG_ALLOCATED, VRX_SYNTAX_INTEGER) != VRX_SUCCESS) {
			hpool_free(v);
			return false;
		}
		bool ok = vrx_schema_attribute_by_name(v, "ZZ")->flags == VRX_ATTR_FLAG_ALLOCATED;
		hpool_free(v);
		return ok;
	});
}

} // namespace
