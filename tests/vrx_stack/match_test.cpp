// Filter matching against messages.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "vrx_stack/c_scope.h"

namespace {

// Drives filter matching over messages built in memory, with no database connected. Each test
// makes messages with msg, then hands a filter string to match, which parses it, runs both the
// error-reporting call and the plain one, and folds the outcome into a short string such as "0+".
// A few tests bypass match to pass hand-built trees or odd scopes straight to the library.
// Messages, trees, base DNs and the context hang off mem_ctx, so one free in TearDown ends them.
// SetUp must have registered uidNumber as an integer before a filter can compare it by value.
class VrxMatch : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem_ctx = hpool_new(nullptr);
		vrx = vrx_init(mem_ctx, nullptr);
		ASSERT_NE(vrx, nullptr);
		// The hook discards its text, so filters that are meant to fail leave the test output
		// quiet.
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		ASSERT_EQ(vrx_schema_attribute_add(vrx, "uidNumber", 0, VRX_SYNTAX_INTEGER), VRX_SUCCESS);
	}
	void TearDown() override { hpool_free(mem_ctx); }

	struct vrx_message *msg(const char *dn, std::initializer_list<std::pair<const char *, const char *>> attrs)
	{
		struct vrx_message *m = vrx_msg_new(mem_ctx);
		m->dn = vrx_dn_new(m, vrx, dn);
		for (const auto &a : attrs)
			vrx_msg_add_string(m, a.first, a.second);
		return m;
	}
	// The code of vrx_match_msg_error with "+" (matched) or "-" appended.
	std::string match(const struct vrx_message *m, const char *filter, const char *base = nullptr,
	                  enum vrx_scope scope = VRX_SCOPE_SUBTREE)
	{
		// The tree and the base DN below are left on mem_ctx and go in TearDown, which lets one
		// test call match many times without cleaning up.
		struct vrx_parse_tree *tree = vrx_parse_tree(mem_ctx, filter);
		if (tree == nullptr)
			return "unparsed";
		struct vrx_dn *b = base != nullptr ? vrx_dn_new(mem_ctx, vrx, base) : nullptr;
		bool matched = false;
		int ret = vrx_match_msg_error(vrx, m, tree, b, scope, &matched);
		// The plain call has no way to report an error, so it must give 1 just when the other call
		// returned 0 and also set matched. An error and a clean mismatch both come out as 0 there.
		EXPECT_EQ(vrx_match_msg(vrx, m, tree, b, scope), ret == 0 && matched ? 1 : 0);
		return std::to_string(ret) + (matched ? "+" : "-");
	}

	void *mem_ctx = nullptr;
	struct vrx_context *vrx = nullptr;
};

TEST_F(VrxMatch, FilterTable)
{
	// cn and sn hold similar text on purpose: cn is compared without regard to case or outer
	// spaces, while sn is compared as it stands, so "(cn= ABC )" matches and "(sn=ABCABC)" does
	// not.
	struct vrx_message *e = msg("cn=a,dc=b", {{"cn", "Abc"},
	                                          {"sn", "abcabc"},
	                                          {"uidNumber", "514"},
	                                          {"mail", "abcd"},
	                                          {"objectClass", "posixAccount"},
	                                          {"bad", "x1"}});
	// The bitmask rows work on 514, which is 512 + 2. Under the 803 rule every asked bit must be
	// set: 514 & 2 is 2 and matches, 514 & 3 is 2, not 3, and fails. Under the 804 rule one common
	// bit is enough, so 3 matches and 1 does not. Likewise 0x202 is 514 and equal, while 0x203 is
	// 515 and too large for the >= row. A failing term inside an AND gives its error code for the
	// whole filter.
	struct {
		const char *filter, *want;
	} cases[] = {
	        {"(dn=cn=a,dc=b)", "0+"},
	        {"(distinguishedName=CN=A,DC=B)", "0+"},
	        {"(dn=cn=z)", "0-"},
	        {"(dn=*)", "0+"},
	        {"(dn>=x)", "0-"},
	        {"(cn=abc)", "0+"},
	        {"(cn= ABC )", "0+"},
	        {"(sn=ABCABC)", "0-"},
	        {"(cn=a*)", "0+"},
	        {"(sn=*c)", "0+"},
	        {"(sn=*b)", "0-"},
	        {"(mail=a*c*)", "0+"},
	        {"(mail=*bc*d)", "0+"},
	        {"(mail=abcd*e)", "0-"},
	        {"(uidNumber>=500)", "0+"},
	        {"(uidNumber>=0x203)", "0-"},
	        {"(uidNumber<=514)", "0+"},
	        {"(uidNumber=0x202)", "0+"},
	        {"(cn~=x)", "18-"},
	        {"(uidNumber:1.2.840.113556.1.4.803:=2)", "0+"},
	        {"(uidNumber:1.2.840.113556.1.4.803:=0x2)", "0+"},
	        {"(uidNumber:1.2.840.113556.1.4.803:=3)", "0-"},
	        {"(uidNumber:1.2.840.113556.1.4.804:=3)", "0+"},
	        {"(uidNumber:1.2.840.113556.1.4.804:=1)", "0-"},
	        {"(bad:1.2.840.113556.1.4.803:=1)", "21-"},
	        {"(cn:1.2.3.4:=x)", "0-"},
	        {"(cn:" VRX_OID_NEVER_MATCH ":=x)", "0-"},
	        {"(&(cn=abc)(!(sn=x))(|(mail=q)(uidNumber=514)))", "0+"},
	        {"(|(cn=q)(!(cn=abc)))", "0-"},
	        {"(&(cn~=x)(cn=abc))", "18-"},
	        {"(missing=*)", "0-"},
	        {"(objectClass=POSIXACCOUNT)", "0+"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(match(e, c.filter), c.want) << c.filter;
	// The helper folds case as the objectClass filter row does, but takes a bare class name and
	// returns 1 or 0.
	EXPECT_EQ(vrx_match_msg_objectclass(e, "POSIXaccount"), 1);
	EXPECT_EQ(vrx_match_msg_objectclass(e, "top"), 0);
}

TEST_F(VrxMatch, ScopesAndSpecialRecords)
{
	struct vrx_message *child = msg("cn=a,dc=b", {{"cn", "a"}});
	struct vrx_message *grandchild = msg("cn=x,cn=a,dc=b", {{"cn", "x"}});
	// A DN starting with "@" names a special record. Subtree and one-level searches pass it by
	// even with no base given, and a base search naming it exactly finds it.
	struct vrx_message *special = msg("@ATTRIBUTES", {{"cn", "a"}});
	EXPECT_EQ(match(child, "(cn=*)", "dc=b", VRX_SCOPE_ONELEVEL), "0+");
	// The grandchild sits two components below dc=b, so one level misses it and subtree reaches
	// it.
	EXPECT_EQ(match(grandchild, "(cn=*)", "dc=b", VRX_SCOPE_ONELEVEL), "0-");
	EXPECT_EQ(match(grandchild, "(cn=*)", "dc=b", VRX_SCOPE_SUBTREE), "0+");
	// Base scope wants the same DN, not a parent. The next row shows that the comparison ignores
	// case.
	EXPECT_EQ(match(child, "(cn=*)", "DC=B", VRX_SCOPE_BASE), "0-");
	EXPECT_EQ(match(child, "(cn=*)", "cn=A,DC=B", VRX_SCOPE_BASE), "0+");
	EXPECT_EQ(match(child, "(cn=*)", "dc=c", VRX_SCOPE_SUBTREE), "0-");
	EXPECT_EQ(match(special, "(cn=*)", nullptr, VRX_SCOPE_SUBTREE), "0-");
	EXPECT_EQ(match(special, "(cn=*)", nullptr, VRX_SCOPE_ONELEVEL), "0-");
	EXPECT_EQ(match(special, "(cn=*)", "@ATTRIBUTES", VRX_SCOPE_BASE), "0+");

	// a scope a C caller passes outside base, one level and subtree searches
	// the subtree
	struct vrx_parse_tree *all = vrx_parse_tree(mem_ctx, "(cn=*)");
	struct vrx_dn *base = vrx_dn_new(mem_ctx, vrx, "dc=b");
	// The c_ calls take the scope as a plain int, which C++ would not convert to the enum by
	// itself. The values lie just past the named scopes, further out, below zero and at the top of
	// int.
	for (int scope : {3, 7, -1, 0x7FFFFFFF}) {
		SCOPED_TRACE(scope);
		bool matched = false;
		EXPECT_EQ(c_vrx_match_msg_error(vrx, grandchild, all, base, scope, &matched), VRX_SUCCESS);
		EXPECT_TRUE(matched);
		EXPECT_EQ(c_vrx_match_msg(vrx, grandchild, all, base, scope), 1);
		EXPECT_EQ(c_vrx_match_msg(vrx, special, all, nullptr, scope), 0);
		// a search of a database with no backend goes as far as for subtree
		unsigned count = 0;
		// Two statuses are compared here, not counts. With no backend connected, the point is that
		// an odd scope is not turned away earlier or with another code than subtree.
		EXPECT_EQ(c_vrx_search_count(vrx, mem_ctx, base, scope, &count),
		          c_vrx_search_count(vrx, mem_ctx, base, VRX_SCOPE_SUBTREE, &count));
	}
}

// An empty value may come with no bytes at all (a NULL data pointer): the
// numeric, boolean and bitmask readers take it as any empty value.
TEST_F(VrxMatch, EmptyValueWithoutBytes)
{
	ASSERT_EQ(vrx_schema_attribute_add(vrx, "flag", 0, VRX_SYNTAX_BOOLEAN), VRX_SUCCESS);
	// The two messages differ in nothing but the data pointer of their values: null in one, a real
	// byte with length 0 in the other.
	struct vrx_message *none = msg("cn=a,dc=b", {}), *empty = msg("cn=a,dc=b", {});
	static uint8_t nothing[1] = {0};
	const struct vrx_val no_bytes = {nullptr, 0}, empty_bytes = {nothing, 0};
	// uidNumber is an integer by SetUp and flag a boolean by the line above, while uac is in no
	// schema call here and is read as a number by the bitmask rules alone.
	for (const char *attr : {"uidNumber", "uac", "flag"}) {
		ASSERT_EQ(vrx_msg_add_value(none, attr, &no_bytes, nullptr), VRX_SUCCESS);
		ASSERT_EQ(vrx_msg_add_value(empty, attr, &empty_bytes, nullptr), VRX_SUCCESS);
	}
	// No fixed answer is expected. Both messages must give the same code and the same verdict,
	// whatever that is for an empty value.
	for (const char *filter : {"(uac:1.2.840.113556.1.4.803:=2)", "(uac:1.2.840.113556.1.4.804:=2)",
	                           "(uidNumber<=5)", "(uidNumber>=5)", "(uidNumber=5)", "(flag=TRUE)"})
		EXPECT_EQ(match(none, filter), match(empty, filter)) << filter;
}

TEST_F(VrxMatch, EmptyListsDeepTreesAndRules)
{
	struct vrx_message *e = msg("cn=a", {{"cn", "a"}});
	// Both nodes are zeroed by their braces, so their lists hold no terms. An AND over nothing is
	// true and an OR over nothing is false.
	struct vrx_parse_tree and_node {
	}, or_node{};
	and_node.operation = VRX_OP_AND;
	or_node.operation = VRX_OP_OR;
	EXPECT_EQ(vrx_match_msg(vrx, e, &and_node, nullptr, VRX_SCOPE_SUBTREE), 1);
	EXPECT_EQ(vrx_match_msg(vrx, e, &or_node, nullptr, VRX_SCOPE_SUBTREE), 0);

	// A tree from elsewhere nesting deeper than the parser allows.
	std::vector<struct vrx_parse_tree> nodes(VRX_PARSE_TREE_MAX_DEPTH + 1);
	// Each node points at the next one in the vector, so the vector must not grow after this loop.
	// The last node is then rewritten as a presence test, which replaces its null NOT child in the
	// same union.
	for (size_t i = 0; i < nodes.size(); i++) {
		nodes[i].operation = VRX_OP_NOT;
		nodes[i].u.isnot.child = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
	}
	nodes.back().operation = VRX_OP_PRESENT;
	nodes.back().u.present.attr = "cn";
	bool matched = true;
	// Starting at node 0 the chain is one node longer than VRX_PARSE_TREE_MAX_DEPTH and must fail.
	// Starting at node 1 it is exactly that long and must be evaluated.
	EXPECT_NE(vrx_match_msg_error(vrx, e, &nodes[0], nullptr, VRX_SCOPE_SUBTREE, &matched), VRX_SUCCESS);
	EXPECT_EQ(vrx_match_msg_error(vrx, e, &nodes[1], nullptr, VRX_SCOPE_SUBTREE, &matched), VRX_SUCCESS);

	static const struct vrx_extended_match_rule dup = {VRX_OID_COMPARATOR_AND, nullptr};
	// vrx_init has already registered this OID, so a second rule under it is turned down, even one
	// with no callback.
	EXPECT_EQ(vrx_register_extended_match_rule(vrx, &dup), VRX_ERR_ENTRY_ALREADY_EXISTS);
	static const struct vrx_extended_match_rule always = {"1.2.3.99", [](struct vrx_context *, const char *,
	                                                                     const struct vrx_message *, const char *,
	                                                                     const struct vrx_val *, bool *m) {
		                                                      *m = true;
		                                                      return VRX_SUCCESS;
	                                                      }};
	ASSERT_EQ(vrx_register_extended_match_rule(vrx, &always), VRX_SUCCESS);
	EXPECT_EQ(match(e, "(cn:1.2.3.99:=z)"), "0+");
}

} // namespace

namespace {

// The canonical form of an octet string made the long way: a copy.
int copy_canonical(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	// The bytes are the same as from vrx_handler_copy, but the function has an address of its own,
	// so the syntax below does not carry vrx_handler_copy in its canonical slot.
	return vrx_handler_copy(vrx, mem_ctx, in, out);
}

const struct vrx_schema_syntax copying_syntax = {"copying", vrx_handler_copy, vrx_handler_copy, copy_canonical,
                                                 vrx_comparison_binary, nullptr};

} // namespace

// A substring test of an octet string compares the values themselves: it
// answers as the same test through a canonical form that copies them, for
// values with NUL bytes and patterns at either end, repeated or longer
// than the value.
TEST_F(VrxMatch, SubstringOfAnOctetStringAnswersAsThroughACopy)
{
	// "plain" is never given a syntax and "copied" gets the copying one, so the same bytes are
	// matched along two routes.
	ASSERT_EQ(vrx_schema_attribute_add_with_syntax(vrx, "copied", 0, &copying_syntax), VRX_SUCCESS);
	// The length 5 is needed because a std::string built from a bare C string would stop at the
	// NUL and hold just "ab".
	const std::string values[] = {"", "x", "abcabc", std::string("ab\0cx", 5), "xxabxx", "aXb"};
	// "\\00" reaches the filter as the escape \00, one NUL byte. On "ab\0cx" the pattern
	// "ab*\00c*" matches, while "*c\00*" fails because the NUL comes before the c. "*b*b*b*" needs
	// three separate b's, so "abcabc" with two fails.
	const char *patterns[] = {"*x*",   "x*",     "*x",     "a*c",      "*abc*abc", "abc*abc*", "*b*b*b*",
	                          "*\\00*", "ab*\\00c*", "*c\\00*", "xx*xx",   "*X*",      "abcabcabc*"};
	int matched = 0;
	for (const std::string &v : values) {
		struct vrx_message *m = vrx_msg_new(mem_ctx);
		m->dn = vrx_dn_new(m, vrx, "cn=v");
		// One byte past the value is copied as well, so a NUL follows it in memory, but the length
		// leaves that byte out.
		struct vrx_val val = {(uint8_t *)hpool_memdup(m, v.data(), v.size() + 1), (uint32_t)v.size()};
		ASSERT_EQ(vrx_msg_add_value(m, "plain", &val, nullptr), VRX_SUCCESS);
		ASSERT_EQ(vrx_msg_add_value(m, "copied", &val, nullptr), VRX_SUCCESS);
		for (const char *p : patterns) {
			std::string plain = match(m, ("(plain=" + std::string(p) + ")").c_str());
			EXPECT_EQ(plain, match(m, ("(copied=" + std::string(p) + ")").c_str())) << p;
			matched += plain == "0+";
		}
		hpool_free(m);
	}
	// neither all nor none
	EXPECT_GT(matched, 5);
	// Six values against thirteen patterns make 78 pairs. The bounds catch a matcher that agrees
	// with itself by always saying yes or always no.
	EXPECT_LT(matched, 60);
}
