// DNs, messages, packed records and filters of the directory database.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>

#include "common/alloc_fail.h"
#include "vrx/fold.h"
#include "vrx/msg_lookup.h"
#include "vrx/modules/kvf/search_packed.h"
#include "vrx/vrx_private.h"

namespace {

// Passes the value through as a copy made under mem_ctx, so an extended component reads back as
// the text that went in. A null data pointer counts as failure whatever the length, unlike in
// fold() below, and that is how a failed allocation reaches the caller.
int copy_fn(struct vrx_context *, void *mem_ctx, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	return out->data == nullptr ? -1 : 0;
}

// Fails without touching the output value, so a caller must not read it after the -1.
int reject_fn(struct vrx_context *, void *, const struct vrx_val *, struct vrx_val *)
{
	return -1;
}

// The first two rows accept whatever they are given in all three handler slots. "BAD" rejects in
// its first slot and copies in the other two, so it is the text form that fails: DnParseTable
// expects "<BAD=1>;cn=a" to be invalid.
const struct vrx_dn_extended_syntax syntaxes[] = {
        {"RMD_FLAGS", copy_fn, copy_fn, copy_fn},
        {"GUID", copy_fn, copy_fn, copy_fn},
        {"BAD", reject_fn, copy_fn, copy_fn},
};

// The name is matched without regard to case, which is why tests may ask for "guid" or "rmd_flags"
// though the table holds upper case. A null result means the name is not registered; DnEdits
// expects setting "NOSUCH" to give VRX_ERR_INVALID_DN_SYNTAX.
const struct vrx_dn_extended_syntax *find_syntax(struct vrx_context *, const char *name)
{
	for (const auto &s : syntaxes)
		if (strcasecmp(s.name, name) == 0)
			return &s;
	return nullptr;
}

// A folding syntax like a directory string: upper case.
int fold(struct vrx_context *, void *mem_ctx, const char *, const struct vrx_val *in, struct vrx_val *out)
{
	*out = vrx_val_dup(mem_ctx, in);
	// A null data pointer with length 0 is an empty value and folds to itself; with a non-zero
	// length it means the copy failed. Dropping the length test would turn empty values into
	// errors.
	if (out->data == nullptr && in->length != 0)
		return -1;
	// The bytes are uint8_t, so toupper() gets a number from 0 to 255 as it requires; a plain
	// signed char would hand it negative values for non-ASCII text. The loop goes by length, so
	// bytes after a NUL are folded too.
	for (uint32_t i = 0; i < out->length; i++)
		out->data[i] = (uint8_t)toupper(out->data[i]);
	return 0;
}

// Holds the last text reported through set_err(). Nothing clears it between tests, so it has to be
// read right after the call expected to set it.
std::string errstring;
void set_err(struct vrx_context *, const char *text)
{
	errstring = text;
}

// Runs the DN and message code on a small setup: one pool that owns what a test makes, and three
// hooks pointed at the functions above. TearDown() sets the hooks back to null, so the tests
// further down that do not use this fixture run without them.
class Vrx : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		// The context is just a named chunk of eight bytes, not one from vrx_init(). The name
		// matters: DnParseTable passes the unnamed pool in its place and expects vrx_dn_new() to
		// return null.
		vrx = (struct vrx_context *)hpool_named_const(mem, 8, "struct vrx_context");
		korvi::vrx_hooks::dn_extended_syntax.install(find_syntax);
		korvi::vrx_hooks::canonicalise.install(fold);
		korvi::vrx_hooks::set_errstring.install(set_err);
	}
	void TearDown() override
	{
		korvi::vrx_hooks::dn_extended_syntax.install(nullptr);
		korvi::vrx_hooks::canonicalise.install(nullptr);
		korvi::vrx_hooks::set_errstring.install(nullptr);
		hpool_free(mem);
	}
	// Making a DN does not judge its syntax: DnParseTable expects a non-null result for its
	// malformed rows too, and the error shows once the DN is parsed. The DN hangs under mem, so
	// tests drop the pointer freely until TearDown().
	struct vrx_dn *dn(const char *s) { return vrx_dn_new(mem, vrx, s); }
	// Builds the string from the length, so a value holding a zero byte compares in full. A null
	// pointer becomes "<null>", which shows up as a plain mismatch instead of a crash.
	std::string val(const struct vrx_val *v)
	{
		return v ? std::string((const char *)v->data, v->length) : "<null>";
	}
	void *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

TEST_F(Vrx, DnParseTable)
{
	// A null name0 or rebuilt leaves that check out. comps is compared for valid rows alone, since
	// a DN that does not parse reports -1 components.
	struct row {
		const char *text;
		bool valid;
		int comps;
		const char *name0, *val0, *rebuilt;
	};
	// The texts carry C escapes as well as DN escapes: "cn=a\\2Cb" is the DN text cn=a\2Cb, and
	// \2C is the hex form of a comma. When rebuilt, a comma takes a plain backslash (\,) and a
	// semicolon the hex form (\3B), however they were written or quoted on the way in.
	const row rows[] = {
	        {"cn=foo, ou=bar", true, 2, "cn", "foo", "cn=foo,ou=bar"},
	        {" cn =foo", true, 1, "cn", "foo", "cn=foo"},
	        {"cn= foo", true, 1, "cn", "foo", "cn=foo"},
	        {"c n=foo", false, 0, nullptr, nullptr, nullptr},
	        {"cn=  foo  ,ou=x", true, 2, "cn", "foo", "cn=foo,ou=x"},
	        {"cn=\\ foo\\ ", true, 1, "cn", " foo ", "cn=\\ foo\\ "},
	        {"cn=a\\2Cb", true, 1, "cn", "a,b", "cn=a\\,b"},
	        {"cn=a\\,b", true, 1, "cn", "a,b", "cn=a\\,b"},
	        {"cn=a\\;b", true, 1, "cn", "a;b", "cn=a\\3Bb"},
	        {"cn=\"a,b\"", true, 1, "cn", "a,b", "cn=a\\,b"},
	        {"cn=\"a,b", false, 0, nullptr, nullptr, nullptr},
	        {"cn=\"a\\b\"", true, 1, "cn", "a\\b", "cn=a\\\\b"},
	        {"cn=a+sn=b", false, 0, nullptr, nullptr, nullptr},
	        {"DN=@INDEX:CN:x+y=", true, 1, "DN", "@INDEX:CN:x+y=", nullptr},
	        {"2.5.4.3=x", true, 1, "2.5.4.3", "x", "2.5.4.3=x"},
	        {"1a=x", false, 0, nullptr, nullptr, nullptr},
	        {"-a=x", false, 0, nullptr, nullptr, nullptr},
	        {"cn=a,", false, 0, nullptr, nullptr, nullptr},
	        {"cn=a,,", false, 0, nullptr, nullptr, nullptr},
	        {"", true, 0, nullptr, nullptr, ""},
	        {"cn=a\\00b", true, 1, "cn", nullptr, nullptr}, // the value, with its zero byte, below
	        {"cn=\xc3\xa9t\xc3\xa9", true, 1, "cn", "\xc3\xa9t\xc3\xa9", "cn=\xc3\xa9t\xc3\xa9"},
	        {"<RMD_FLAGS=1>;cn=a,dc=b", true, 2, "cn", "a", "cn=a,dc=b"},
	        {"<RMD_FLAGS=1>", true, 0, nullptr, nullptr, ""},
	        {"<RMD_FLAGS=1>;", true, 0, nullptr, nullptr, ""},
	        {"<RMD_FLAGS=1", false, 0, nullptr, nullptr, nullptr},
	        {"<RMD_FLAGS=1>cn=a", false, 0, nullptr, nullptr, nullptr},
	        {"<BAD=1>;cn=a", false, 0, nullptr, nullptr, nullptr},
	        {"cn=a>b", false, 0, nullptr, nullptr, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		struct vrx_dn *d = dn(r.text);
		ASSERT_NE(d, nullptr);
		// Validating forces the parse, so the checks after it look at a DN already split into
		// components.
		EXPECT_EQ(vrx_dn_validate(d), r.valid);
		if (!r.valid) {
			// This reads the invalid mark, which is not the same question as vrx_dn_validate():
			// the unregistered name further down fails to validate and still counts as valid here.
			EXPECT_FALSE(vrx_dn_is_valid(d));
			EXPECT_EQ(vrx_dn_get_comp_num(d), -1);
			continue;
		}
		EXPECT_EQ(vrx_dn_get_comp_num(d), r.comps);
		if (r.name0 != nullptr) {
			EXPECT_STREQ(vrx_dn_get_rdn_name(d), r.name0);
		}
		if (r.rebuilt != nullptr) {
			// An edit forces the text to be rebuilt from the components.
			ASSERT_TRUE(vrx_dn_add_base(d, dn("")));
			struct vrx_dn *c = vrx_dn_copy(mem, d);
			// Removing zero components still counts as an edit. Joining the root keeps the text as
			// written, as DnEdits shows with "cn=a, dc=b", so this is the call after which
			// "cn=foo, ou=bar" reads "cn=foo,ou=bar".
			ASSERT_TRUE(vrx_dn_remove_base_components(c, 0));
			EXPECT_STREQ(vrx_dn_get_linearized(c), r.rebuilt);
		}
	}
	struct vrx_dn *d = dn("cn=a\\00b");
	// The expected string needs its length of 3 spelled out; built from the literal alone it would
	// stop at the zero byte and hold just "a".
	EXPECT_EQ(val(vrx_dn_get_rdn_val(d)), std::string("a\0b", 3));
	EXPECT_EQ(val(vrx_dn_get_rdn_val(dn("cn=\"a\\b\""))), "a\\b");
	// Made from text, the text comes back as written.
	EXPECT_STREQ(vrx_dn_get_linearized(dn("cn=foo, ou=bar")), "cn=foo, ou=bar");
	EXPECT_TRUE(vrx_dn_is_null(dn("")));
	// An unregistered extended name fails without the invalid mark.
	struct vrx_dn *nosuch = dn("<NOSUCH=1>;cn=a");
	EXPECT_FALSE(vrx_dn_validate(nosuch));
	EXPECT_TRUE(vrx_dn_is_valid(nosuch));
	EXPECT_EQ(vrx_dn_get_extended_comp_num(dn("<RMD_FLAGS=1>;cn=a,dc=b")), 1);
	EXPECT_EQ(vrx_dn_new(mem, (struct vrx_context *)mem, "cn=a"), nullptr);
	// Six bytes: "cn=a", a raw zero byte and "b". A raw zero is refused when the DN is made, while
	// the escaped form \00 above is an ordinary part of a value. vrx_dn_new() takes a C string and
	// could not carry this input past the fourth byte.
	struct vrx_val nul = {(uint8_t *)"cn=a\0b", 6};
	EXPECT_EQ(vrx_dn_from_vrx_val(mem, vrx, &nul), nullptr);
}

TEST_F(Vrx, DnSpecialEscapeCompareCanonical)
{
	// A special DN, one starting with "@", has no components and still counts as good: the count
	// is 0, not -1, and its folded form is the text itself.
	struct vrx_dn *b = dn("@BASEINFO");
	EXPECT_TRUE(vrx_dn_is_special(b));
	EXPECT_EQ(vrx_dn_get_comp_num(b), 0);
	EXPECT_STREQ(vrx_dn_get_casefold(b), "@BASEINFO");
	EXPECT_TRUE(vrx_dn_check_special(b, "@BASEINFO"));

	// A lone space and a leading "#" get a backslash in front, while "=" and the newline become
	// hex: 0x3D and 0x0A. The input holds real characters, so "a\nb" is three bytes.
	struct {
		const char *in, *out;
	} esc[] = {{" ", "\\ "}, {"a=b", "a\\3Db"}, {"#x", "\\#x"}, {"a\nb", "a\\0Ab"}};
	for (auto &e : esc) {
		struct vrx_val v = {(uint8_t *)e.in, (uint32_t)strlen(e.in)};
		EXPECT_STREQ(vrx_dn_escape_value(mem, v), e.out);
	}
	EXPECT_EQ(vrx_dn_escape_value(mem, vrx_val{nullptr, 0}), nullptr);

	EXPECT_EQ(vrx_dn_compare(dn("CN=Foo,DC=x"), dn("cn=foo,dc=X")), 0);
	EXPECT_STREQ(vrx_dn_get_casefold(dn("cn=Foo,dc=x")), "CN=FOO,DC=X");
	// The sign follows the number of components before their content: with one against two, the
	// shorter DN is the greater. Anything sorting DNs with this sees longer names ahead of shorter
	// ones.
	EXPECT_EQ(vrx_dn_compare(dn("cn=a"), dn("cn=a,dc=b")), 1);
	EXPECT_EQ(vrx_dn_compare(dn("cn=a,dc=b"), dn("cn=a")), -1);
	// Values differing after a NUL byte are different names.
	EXPECT_NE(vrx_dn_compare(dn("cn=a\\00b"), dn("cn=a\\00c")), 0);
	EXPECT_NE(vrx_dn_compare_base(dn("cn=a\\00b"), dn("cn=a\\00c")), 0);
	EXPECT_EQ(vrx_dn_compare_base(dn(""), dn("cn=a,dc=b")), 0);
	// compare_base gives 0 when the second DN is the first or lies below it. The empty DN is above
	// "cn=a,dc=b", while a special base such as "@X" holds no ordinary entry.
	EXPECT_EQ(vrx_dn_compare_base(dn("@X"), dn("cn=a")), 1);
	EXPECT_EQ(vrx_dn_compare_base(dn("dc=B"), dn("cn=a,dc=b")), 0);
	EXPECT_NE(vrx_dn_compare_base(dn("dc=c"), dn("cn=a,dc=b")), 0);

	// The dc components are joined with dots, and the others follow in reverse order behind
	// slashes. For "cn=a,ou=b,dc=x" that gives "x", then "b", then "a": "x/b/a". The ex form puts
	// a newline where the last slash stands. With no dc part the name starts with a slash, as in
	// "/c/b".
	struct {
		const char *in, *canon, *ex;
	} can[] = {{"dc=example,dc=com", "example.com/", "example.com\n"},
	           {"", "/", "\n"},
	           {"cn=Users,dc=example,dc=com", "example.com/Users", "example.com\nUsers"},
	           {"cn=a,ou=b,dc=x", "x/b/a", "x/b\na"},
	           {"ou=b,o=c", "/c/b", "/c\nb"}};
	for (auto &c : can) {
		SCOPED_TRACE(c.in);
		EXPECT_STREQ(vrx_dn_canonical_string(mem, dn(c.in)), c.canon);
		EXPECT_STREQ(vrx_dn_canonical_ex_string(mem, dn(c.in)), c.ex);
	}
	struct vrx_dn *e = dn("<RMD_FLAGS=1>;<GUID=g>;cn=a");
	// Extended components are printed in name order, so GUID comes ahead of RMD_FLAGS although it
	// was written second. Mode 2 is not a known mode and gives null.
	EXPECT_STREQ(vrx_dn_get_extended_linearized(mem, e, 1), "<GUID=g>;<RMD_FLAGS=1>;cn=a");
	EXPECT_EQ(vrx_dn_get_extended_linearized(mem, e, 2), nullptr);
	EXPECT_EQ(val(vrx_dn_get_extended_component(e, "guid")), "g");
}

TEST_F(Vrx, ScopeCheckFoldsPartOfAnEntry)
{
	// A scope check folds only the entry's components it compares; what is
	// left must fold later as it would have, and an edit must never keep a
	// fold of a value no longer there.
	struct vrx_dn *base = dn("DC=Example,DC=Com");
	struct vrx_dn *entry = dn("CN=Some One,CN=Users,DC=EXAMPLE,DC=com");
	// This comparison has to run ahead of the casefold below. It needs just the two DC components
	// of the entry, so the casefold then meets a DN folded in part and must add CN=SOME ONE and
	// CN=USERS without disturbing the rest.
	EXPECT_EQ(vrx_dn_compare_base(base, entry), 0);
	EXPECT_STREQ(vrx_dn_get_casefold(entry), "CN=SOME ONE,CN=USERS,DC=EXAMPLE,DC=COM");
	EXPECT_EQ(vrx_dn_compare(entry, dn("cn=some one,cn=users,dc=example,dc=com")), 0);

	// An escaped separator is inside a value, not between components.
	EXPECT_NE(vrx_dn_compare_base(base, dn("CN=a\\,DC=example,DC=com")), 0);
	// Both DNs have three components and share the last two, so the result hangs on CN=x against
	// DC=b alone.
	EXPECT_NE(vrx_dn_compare_base(dn("DC=b,DC=example,DC=com"), dn("CN=x,DC=example,DC=com")), 0);

	// An entry read for the first time is judged from its text when that
	// is plainly the base's below plain components, and parsed otherwise:
	// either way as a parsed one is judged.
	struct {
		const char *base, *entry;
		// True when the entry is the base or lies below it; entries that do not parse, such as the
		// one with "a;b", expect false. In "CN=a\\,DC=Example,DC=Com" the text ends exactly like
		// the base, but the escaped comma makes the value "a,DC=Example", which leaves just DC=Com
		// above it.
		bool under;
	} texts[] = {
	        {"DC=Example,DC=Com", "CN=x,OU=y,DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "cn=x,dc=example,dc=com", true},
	        {"DC=Example,DC=Com", "CN=Some One,DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "CN=\\c3\\a9,DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "CN=\xc3\xa9,DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "CN=a\\,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "CN=\\\"a\\\",DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "CN=\"a,b\",DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "CN=a;b,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "CN=a+b,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "CN=a=b,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "C N=a,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "-N=a,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "=a,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "CN=,DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "CN=a,,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "CN=a<b,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "XDC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "CN=a,XDC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "CN=a,DC=Other,DC=Com", false},
	        {"DC=Example,DC=Com", "@SPECIAL,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "<GUID=g>;CN=a,DC=Example,DC=Com", true},
	        {"DC=Ex\\,ample,DC=Com", "CN=a,DC=Ex\\,ample,DC=Com", true},
	        {"DC=Ex\\,ample,DC=Com", "CN=a,ample,DC=Com", false},
	        {"2.5.4.3=x,DC=Com", "CN=a,2.5.4.3=x,DC=Com", true},
	        {"DC=Example,DC=Com", "C-n2=a,DC=Example,DC=Com", true},
	        {"DC=Example,DC=Com", "\xe9N=a,DC=Example,DC=Com", false},
	        {"DC=Example,DC=Com", "CN\xe9=a,DC=Example,DC=Com", false},
	};
	for (const auto &t : texts) {
		SCOPED_TRACE(std::string(t.base) + " / " + t.entry);
		struct vrx_dn *b = dn(t.base);
		// Counting the components forces this copy of the entry to be parsed. The comparison
		// further down gets a fresh DN from the same text, so the two results come from a parsed
		// and an unparsed entry.
		struct vrx_dn *parsed = dn(t.entry);
		(void)vrx_dn_get_comp_num(parsed);
		// Both results are reduced to zero or not zero, so the two ways of judging need not agree
		// on which non-zero number they return.
		bool slow = vrx_dn_compare_base(b, parsed) == 0;
		EXPECT_EQ(vrx_dn_compare_base(b, dn(t.entry)) == 0, slow);
		EXPECT_EQ(slow, t.under);
	}

	struct vrx_dn *moved = dn("CN=x,DC=Example,DC=Com");
	ASSERT_EQ(vrx_dn_compare_base(base, moved), 0);
	struct vrx_val other = {(uint8_t *)"Other", 5};
	// Index 1 is DC=Example, which the comparison above has just folded. If its fold outlived the
	// change, the next comparison would still match the base and the folded text would still say
	// EXAMPLE.
	ASSERT_EQ(vrx_dn_set_component(moved, 1, "DC", other), VRX_SUCCESS);
	EXPECT_NE(vrx_dn_compare_base(base, moved), 0);
	EXPECT_STREQ(vrx_dn_get_casefold(moved), "CN=X,DC=OTHER,DC=COM");

	// A copy and a join carry the folds that were made, and stay right.
	struct vrx_dn *part = dn("CN=y,OU=Unit,DC=Example,DC=Com");
	ASSERT_EQ(vrx_dn_compare_base(base, part), 0);
	struct vrx_dn *copy = vrx_dn_copy(mem, part);
	ASSERT_NE(copy, nullptr);
	// The new child goes in at the front and shifts the others by one place, so folds made for
	// places 2 and 3 must now be found at 3 and 4.
	ASSERT_TRUE(vrx_dn_add_child_fmt(copy, "CN=Z"));
	EXPECT_STREQ(vrx_dn_get_casefold(copy), "CN=Z,CN=Y,OU=UNIT,DC=EXAMPLE,DC=COM");
	EXPECT_EQ(vrx_dn_compare_base(dn("ou=unit,dc=example,dc=com"), copy), 0);
	// This takes away the two components the comparison folded and keeps the two it had no need
	// of, so the text that follows has to be folded afresh.
	ASSERT_TRUE(vrx_dn_remove_base_components(part, 2));
	EXPECT_STREQ(vrx_dn_get_casefold(part), "CN=Y,OU=UNIT");

	// A base compared once and then edited is judged by its new text, for
	// entries read for the first time: each edit in turn, from the one
	// before (a base that grows keeps its old text as the start of the new).
	struct vrx_dn *edited = dn("DC=Com");
	ASSERT_EQ(vrx_dn_compare_base(edited, dn("CN=a,DC=Com")), 0);
	// The base goes through these forms: DC=Com, then DC=Com,DC=Org, then OU=b\,c,DC=Com,DC=Org,
	// then DC=Com,DC=Org again, and at last DC=Com,DC=Other. The checks in between want new
	// entries to match the present form and entries fitting a former one to fail.
	ASSERT_TRUE(vrx_dn_add_base_fmt(edited, "DC=Org"));
	EXPECT_NE(vrx_dn_compare_base(edited, dn("CN=a,DC=Com")), 0);
	EXPECT_EQ(vrx_dn_compare_base(edited, dn("CN=a,DC=Com,DC=Org")), 0);
	ASSERT_TRUE(vrx_dn_add_child_fmt(edited, "OU=b\\,c"));
	EXPECT_EQ(vrx_dn_compare_base(edited, dn("CN=a,OU=b\\,c,DC=Com,DC=Org")), 0);
	EXPECT_NE(vrx_dn_compare_base(edited, dn("CN=a,DC=Com,DC=Org")), 0);
	ASSERT_TRUE(vrx_dn_remove_child_components(edited, 1));
	EXPECT_EQ(vrx_dn_compare_base(edited, dn("CN=a,DC=Com,DC=Org")), 0);
	// Index 1 is the second component, DC=Org. The value "Other" is the one made for moved above;
	// its length of 5 leaves out the terminating zero.
	ASSERT_EQ(vrx_dn_set_component(edited, 1, "DC", other), VRX_SUCCESS);
	EXPECT_EQ(vrx_dn_compare_base(edited, dn("CN=a,DC=Com,DC=Other")), 0);
	EXPECT_NE(vrx_dn_compare_base(edited, dn("CN=a,DC=Com,DC=Org")), 0);
	struct vrx_dn *edited_copy = vrx_dn_copy(mem, edited);
	ASSERT_NE(edited_copy, nullptr);
	EXPECT_EQ(vrx_dn_compare_base(edited_copy, dn("CN=a,DC=Com,DC=Other")), 0);
	EXPECT_NE(vrx_dn_compare_base(edited_copy, dn("CN=a,DC=Com")), 0);
}

TEST_F(Vrx, DnEdits)
{
	struct vrx_dn *d = dn("cn=a");
	ASSERT_TRUE(vrx_dn_add_base(d, dn("dc=b")));
	EXPECT_STREQ(vrx_dn_get_linearized(d), "cn=a,dc=b");
	d = dn("");
	ASSERT_TRUE(vrx_dn_add_base(d, dn("dc=b")));
	EXPECT_STREQ(vrx_dn_get_linearized(d), "dc=b");
	// Joining the root changes nothing, parsed or not.
	for (bool parsed : {false, true}) {
		d = dn("cn=a, dc=b");
		struct vrx_dn *d3 = dn("dc=b");
		if (parsed) {
			// In the second round both DNs are parsed before the join, and d is folded as well, so
			// the join meets components instead of plain text. The space in "cn=a, dc=b" must
			// survive either way, which shows that the text was not rebuilt.
			ASSERT_STREQ(vrx_dn_get_casefold(d), "CN=A,DC=B");
			ASSERT_TRUE(vrx_dn_validate(d3));
		}
		ASSERT_TRUE(vrx_dn_add_base(d, dn("")));
		ASSERT_TRUE(vrx_dn_add_child(d3, dn("")));
		EXPECT_STREQ(vrx_dn_get_linearized(d), "cn=a, dc=b");
		EXPECT_STREQ(vrx_dn_get_casefold(d), "CN=A,DC=B");
		EXPECT_STREQ(vrx_dn_get_linearized(d3), "dc=b");
		EXPECT_EQ(vrx_dn_get_comp_num(d3), 1);
	}
	// A DN joined to itself.
	d = dn("cn=a,dc=b");
	ASSERT_TRUE(vrx_dn_validate(d));
	// Source and target are the same array, which grows while it is read: two components become
	// four here and eight after the next call. The source count has to be taken before the growth,
	// or the copy would chase its own end.
	ASSERT_TRUE(vrx_dn_add_base(d, d));
	ASSERT_TRUE(vrx_dn_add_child(d, d));
	EXPECT_EQ(vrx_dn_get_comp_num(d), 8);
	EXPECT_STREQ(vrx_dn_get_linearized(d), "cn=a,dc=b,cn=a,dc=b,cn=a,dc=b,cn=a,dc=b");
	d = dn("dc=b");
	ASSERT_TRUE(vrx_dn_add_child(d, dn("cn=a")));
	EXPECT_STREQ(vrx_dn_get_linearized(d), "cn=a,dc=b");
	ASSERT_TRUE(vrx_dn_add_child_fmt(d, "cn=%s", "z"));
	EXPECT_EQ(vrx_dn_get_comp_num(d), 3);
	EXPECT_EQ(vrx_dn_compare(d, dn("CN=z,cn=A,dc=b")), 0);
	d = dn("");
	// The empty DN takes a base, as shown near the top of this test, but refuses a child. The
	// refusal must not depend on state, so it is asked once before the DN is parsed and once
	// after.
	EXPECT_FALSE(vrx_dn_add_child(d, dn("cn=a")));
	EXPECT_TRUE(vrx_dn_validate(d));
	EXPECT_FALSE(vrx_dn_add_child(d, dn("cn=a")));

	d = dn("<RMD_FLAGS=1>;cn=a");
	// Joining a base drops the extended components, since the name they were attached to is no
	// longer the same.
	ASSERT_TRUE(vrx_dn_add_base_fmt(d, "dc=%s", "b"));
	EXPECT_FALSE(vrx_dn_has_extended(d));
	EXPECT_STREQ(vrx_dn_get_linearized(d), "cn=a,dc=b");

	d = dn("cn=a,ou=b,dc=c");
	struct vrx_dn *d2 = vrx_dn_copy(mem, d);
	// Child components are counted from the left end of the text and base components from the
	// right. Taking one of each from cn=a,ou=b,dc=c leaves "ou=b,dc=c" and "cn=a,ou=b". d2 is
	// copied first, so the edits do not meet.
	ASSERT_TRUE(vrx_dn_remove_child_components(d, 1));
	EXPECT_STREQ(vrx_dn_get_linearized(d), "ou=b,dc=c");
	ASSERT_TRUE(vrx_dn_remove_base_components(d2, 1));
	EXPECT_STREQ(vrx_dn_get_linearized(d2), "cn=a,ou=b");
	// Asking for four of the two components left is an error, and the DN must come out of it
	// unchanged instead of emptied.
	EXPECT_FALSE(vrx_dn_remove_base_components(d2, 4));
	EXPECT_STREQ(vrx_dn_get_linearized(d2), "cn=a,ou=b");

	// A DN of one component has the empty DN as parent, which is a real object with the text "".
	// The empty DN itself has no parent and gives null, so a loop walking upwards ends there.
	struct vrx_dn *p = vrx_dn_get_parent(mem, dn("cn=a"));
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(vrx_dn_get_linearized(p), "");
	EXPECT_EQ(vrx_dn_get_parent(mem, dn("")), nullptr);

	d = dn("cn=a,dc=b");
	struct vrx_val v = {(uint8_t *)"x,y", 3};
	// The name is replaced along with the value, so "cn" becomes "CN". The comma is stored raw in
	// the value and escaped when the text is built. Index 2 on a DN of two components is one past
	// the end and is refused.
	EXPECT_EQ(vrx_dn_set_component(d, 0, "CN", v), VRX_SUCCESS);
	EXPECT_STREQ(vrx_dn_get_linearized(d), "CN=x\\,y,dc=b");
	EXPECT_EQ(vrx_dn_set_component(d, 2, "CN", v), VRX_ERR_OTHER);

	d = dn("cn=a");
	struct vrx_val g = {(uint8_t *)"gg", 2};
	EXPECT_EQ(vrx_dn_set_extended_component(d, "NOSUCH", &g), VRX_ERR_INVALID_DN_SYNTAX);
	EXPECT_EQ(vrx_dn_set_extended_component(d, "GUID", &g), VRX_SUCCESS);
	EXPECT_TRUE(vrx_dn_has_extended(d));
	// A null value means removal. Removing a component that is not there succeeds as well, so
	// callers need not look first.
	EXPECT_EQ(vrx_dn_set_extended_component(d, "RMD_FLAGS", nullptr), VRX_SUCCESS);
	EXPECT_EQ(vrx_dn_set_extended_component(d, "guid", nullptr), VRX_SUCCESS);
	EXPECT_FALSE(vrx_dn_has_extended(d));

	d = dn("<GUID=1>;<RMD_FLAGS=2>;cn=a,ou=b,dc=c");
	// Minimising keeps one identifying extended component, here the GUID, and drops both RMD_FLAGS
	// and the ordinary components. The plain text is then empty, and the DN can be printed just in
	// its extended form.
	ASSERT_TRUE(vrx_dn_minimise(d));
	EXPECT_EQ(vrx_dn_get_extended_comp_num(d), 1);
	EXPECT_EQ(vrx_dn_get_comp_num(d), 0);
	EXPECT_STREQ(vrx_dn_get_linearized(d), "");
	EXPECT_STREQ(vrx_dn_get_extended_linearized(mem, d, 1), "<GUID=1>");

	d = dn("<GUID=1>;<RMD_FLAGS=2>;cn=a");
	ASSERT_TRUE(vrx_dn_validate(d));
	// The list ends with a null pointer and is matched without regard to case. It names what
	// stays, so GUID goes and RMD_FLAGS is kept.
	const char *keep[] = {"rmd_flags", nullptr};
	vrx_dn_extended_filter(d, keep);
	EXPECT_STREQ(vrx_dn_get_extended_linearized(mem, d, 1), "<RMD_FLAGS=2>;cn=a");

	d = dn("cn=a,dc=b");
	ASSERT_TRUE(vrx_dn_replace_components(d, d));
	EXPECT_STREQ(vrx_dn_get_linearized(d), "cn=a,dc=b");
	ASSERT_TRUE(vrx_dn_replace_components(d, dn("")));
	EXPECT_TRUE(vrx_dn_validate(d));
	EXPECT_EQ(vrx_dn_get_comp_num(d), 0);

	// Taking over components copies them: the source may go away.
	d = dn("cn=a,dc=b");
	ASSERT_TRUE(vrx_dn_validate(d));
	ASSERT_STREQ(vrx_dn_get_casefold(d), "CN=A,DC=B");
	// The source DN lives in a pool of its own, freed before the result is read, so a component
	// still pointing into it would be a use after free. d was folded beforehand, so its old folds
	// must go along with the old components.
	void *tmp = hpool_new(mem);
	struct vrx_dn *ref = vrx_dn_new(tmp, vrx, "ou=x,dc=y,dc=z");
	ASSERT_TRUE(vrx_dn_validate(ref));
	EXPECT_EQ(vrx_dn_update_components(d, ref), VRX_SUCCESS);
	hpool_free(tmp);
	EXPECT_STREQ(vrx_dn_get_linearized(d), "ou=x,dc=y,dc=z");
	EXPECT_EQ(vrx_dn_compare(d, dn("OU=X,dc=y,dc=z")), 0);
}

TEST_F(Vrx, DnAllocFailures)
{
	// The callback tells the helper whether the whole chain worked; the && stops it at the first
	// step that fails. Everything is made under w, so one free clears up however far it got.
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        void *w = hpool_new(ctx);
		        if (w == nullptr)
			        return false;
		        struct vrx_dn *d = vrx_dn_new(w, vrx, "<GUID=1>;cn=a\\,b,ou=\"x y\",dc=c");
		        bool ok = d != nullptr && vrx_dn_validate(d) && vrx_dn_get_casefold(d) != nullptr &&
		                  vrx_dn_add_base_fmt(d, "dc=%s", "d") && vrx_dn_get_linearized(d) != nullptr &&
		                  vrx_dn_copy(w, d) != nullptr && vrx_dn_canonical_string(w, d) != nullptr;
		        if (!ok)
			        hpool_free(w);
		        return ok;
	        },
	        // Shrinking a finished text may fail; the longer buffer is kept.
	        nullptr, {.success_after_failure_ok = true});
}

TEST_F(Vrx, MessageBuildAndRead)
{
	struct vrx_message *m = vrx_msg_new(mem);
	// An empty string given to vrx_msg_add_string() succeeds and stores nothing, while
	// vrx_msg_add_fmt() stores a value of no bytes. That empty value in "f" is what the sanity
	// check objects to, naming the element and the DN.
	EXPECT_EQ(vrx_msg_add_string(m, "e", ""), VRX_SUCCESS);
	EXPECT_EQ(vrx_msg_find_element(m, "e"), nullptr);
	EXPECT_EQ(vrx_msg_add_fmt(m, "f", "%s", ""), VRX_SUCCESS);
	m->dn = dn("cn=x");
	EXPECT_EQ(vrx_msg_sanity_check(vrx, m), VRX_ERR_INVALID_ATTRIBUTE_SYNTAX);
	EXPECT_EQ(errstring, "Element f has empty attribute in vrx message (cn=x)!");
	m->dn = nullptr;
	// The element "f" is still wrong, yet the missing DN is what gets reported, so the DN is
	// looked at first.
	EXPECT_EQ(vrx_msg_sanity_check(vrx, m), VRX_ERR_INVALID_DN_SYNTAX);

	struct {
		// The 32-bit readers take at most 11 characters: eleven digits ending in 42 are read,
		// twelve give the default 7. A leading space is allowed and a trailing one is not. The
		// number is read as 64 bits and cut to the low 32, so 4294967296 becomes 0 and 4294967295
		// is -1 as an int.
		const char *text;
		int as_int;
		unsigned as_uint;
	} nums[] = {{"00000000042", 42, 42},
	            {"000000000042", 7, 7},
	            {" 42", 42, 42},
	            {"42 ", 7, 7},
	            {"", 0, 0},
	            {"-1", -1, 4294967295u},
	            {"4294967295", -1, 4294967295u},
	            {"4294967296", 0, 0},
	            {"x", 7, 7}};
	for (auto &n : nums) {
		SCOPED_TRACE(n.text);
		struct vrx_message *x = vrx_msg_new(mem);
		struct vrx_val v = {(uint8_t *)n.text, (uint32_t)strlen(n.text)};
		ASSERT_EQ(vrx_msg_add_value(x, "n", &v, nullptr), VRX_SUCCESS);
		EXPECT_EQ(vrx_msg_find_attr_as_int(x, "N", 7), n.as_int);
		EXPECT_EQ(vrx_msg_find_attr_as_uint(x, "n", 7), n.as_uint);
	}
	// Every width read as the C library reads the value: a reference of
	// strtoll()/strtoull() on the value's bytes.
	auto reference = [](const std::string &text, size_t bufsize, bool is_unsigned, uint64_t *out) {
		// bufsize counts the terminating zero. A size of 12 admits 11 characters and 21 admits 20,
		// which is just enough for 18446744073709551615 and for -9223372036854775808. buf is
		// larger than either and zeroed, so the text in it is always terminated.
		if (text.size() >= bufsize)
			return false;
		char buf[24] = {};
		memcpy(buf, text.data(), text.size());
		char *end = nullptr;
		// strtoll() sets errno on a range error but does not clear it on success, so an old value
		// here would be taken for a failure.
		errno = 0;
		uint64_t r = (uint64_t)strtoll(buf, &end, 10);
		// Signed comes first, so "-1" gives all bits set; the unsigned call runs when that is out
		// of range. This has an odd corner: -9223372036854775809 does not fit signed, but
		// strtoull() negates 9223372036854775809 modulo 2^64 and returns 9223372036854775807
		// without an error.
		if (errno != 0 && is_unsigned) {
			errno = 0;
			r = strtoull(buf, &end, 10);
		}
		// Parsing must end on a zero byte. For "-" nothing is converted and end stays on the sign,
		// so it fails. For "5" followed by a zero byte it stops on that zero and passes, and an
		// empty text passes as 0.
		if (errno != 0 || *end != '\0')
			return false;
		*out = r;
		return true;
	};
	// The last ones: runs of eight digits, read as one word, with bytes next
	// to the digits and ones that carry when added to.
	const std::string texts[] = {"0",
	                             "-0",
	                             "-",
	                             "--1",
	                             "+5",
	                             "5-",
	                             std::string("5\0", 2),
	                             std::string("\0", 1),
	                             "0x10",
	                             "123456789012345678",
	                             "-123456789012345678",
	                             "1234567890123456789",
	                             "9223372036854775807",
	                             "9223372036854775808",
	                             "-9223372036854775808",
	                             "-9223372036854775809",
	                             "18446744073709551616",
	                             "99999999999",
	                             "\xd9\xa1",
	                             "1 ",
	                             "12345678",
	                             "-00000000",
	                             "1234567890123456",
	                             "1234567/",
	                             "123:5678",
	                             "1234\xfa"
	                             "678",
	                             "12345678901234\xff"
	                             "6"};
	std::vector<std::string> all(std::begin(texts), std::end(texts));
	// And digits of every length to 21 with now and then a sign or a byte
	// next to the digits among them.
	uint32_t seed = 1;
	// The lengths run from 0 to 21, one more than the longest text the 64-bit readers accept. The
	// seed is fixed, so the 4000 texts are the same on each run and a failure can be repeated.
	for (int i = 0; i < 4000; i++) {
		static const char odd[] = {'-', '/', ':', '\xfa', '\xff', ' '};
		std::string t;
		for (size_t n = i % 22; n > 0; n--) {
			seed = seed * 1103515245 + 12345;
			unsigned pick = (seed >> 16) % 64;
			// pick runs from 0 to 63. Below 60 its last decimal digit is used, and the four values
			// left choose an odd byte, so about one character in sixteen is not a digit.
			t += pick < 60 ? (char)('0' + pick % 10) : odd[(seed >> 8) % sizeof(odd)];
		}
		all.push_back(t);
	}
	for (const auto &t : all) {
		SCOPED_TRACE(t);
		struct vrx_message *x = vrx_msg_new(mem);
		struct vrx_val v = {(uint8_t *)t.data(), (uint32_t)t.size()};
		ASSERT_EQ(vrx_msg_add_value(x, "n", &v, nullptr), VRX_SUCCESS);
		uint64_t r = 0;
		// The condition calls reference() before r is read, so r holds this call's result. The
		// cast through uint32_t keeps the low 32 bits, and 7 is the default handed to the reader.
		EXPECT_EQ(vrx_msg_find_attr_as_int(x, "n", 7), reference(t, 12, false, &r) ? (int)(uint32_t)r : 7);
		EXPECT_EQ(vrx_msg_find_attr_as_uint(x, "n", 7),
		          reference(t, 12, true, &r) ? (unsigned)(uint32_t)r : 7u);
		EXPECT_EQ(vrx_msg_find_attr_as_int64(x, "n", 7), reference(t, 21, false, &r) ? (int64_t)r : 7);
		EXPECT_EQ(vrx_msg_find_attr_as_uint64(x, "n", 7), reference(t, 21, true, &r) ? r : 7u);
	}
	struct vrx_message *x = vrx_msg_new(mem);
	vrx_msg_add_string(x, "u", "18446744073709551615");
	vrx_msg_add_string(x, "b", "true");
	vrx_msg_add_string(x, "y", "yes");
	vrx_msg_add_string(x, "d", "1.5");
	EXPECT_EQ(vrx_msg_find_attr_as_uint64(x, "u", 1), UINT64_MAX);
	// The largest unsigned number does not fit int64_t, so the signed reader falls back to its
	// default of 1 instead of wrapping to -1.
	EXPECT_EQ(vrx_msg_find_attr_as_int64(x, "u", 1), 1);
	EXPECT_EQ(vrx_msg_find_attr_as_bool(x, "b", 5), 1);
	// "yes" is not taken as a boolean. The default 5 comes back as it is, so callers can tell a
	// value that was not understood from true or false.
	EXPECT_EQ(vrx_msg_find_attr_as_bool(x, "y", 5), 5);
	EXPECT_EQ(vrx_msg_find_attr_as_double(x, "d", 0), 1.5);
	// The length is 2 but the byte after it is "c", not zero. The string reader hands out a plain
	// C pointer, so it refuses a value without a terminator at data[length] and returns the
	// default.
	struct vrx_val unterminated = {(uint8_t *)"abc", 2};
	vrx_msg_add_value(x, "s", &unterminated, nullptr);
	EXPECT_STREQ(vrx_msg_find_attr_as_string(x, "s", "def"), "def");
	EXPECT_EQ(vrx_msg_copy(mem, x), nullptr); // no DN

	time_t t;
	// The long form needs a fraction after a dot, and its digits do not change the result. In the
	// short form, years up to 49 belong to 2000 and those from 50 to 1900: 490101 is the start of
	// 2049, and 500101 the start of 1950, a negative time.
	struct {
		const char *s;
		int ret;
		time_t t;
	} times[] = {{"20040408072012.0Z", 0, 1081408812},   {"040408072012Z", 0, 1081408812},
	             {"20040408072012.123Z", 0, 1081408812}, {"20040408072012Z", 21, 0},
	             {"20040408072012,0Z", 21, 0},           {"490101000000Z", 0, 2493072000},
	             {"500101000000Z", 0, -631152000}};
	for (auto &e : times) {
		SCOPED_TRACE(e.s);
		struct vrx_val v = {(uint8_t *)e.s, (uint32_t)strlen(e.s)};
		t = 0;
		EXPECT_EQ(vrx_val_to_time(&v, &t), e.ret);
		if (e.ret == 0) {
			EXPECT_EQ(t, e.t);
		}
	}
	EXPECT_STREQ(vrx_timestring(mem, 1081408812), "20040408072012.0Z");
	EXPECT_STREQ(vrx_timestring_utc(mem, 1081408812), "040408072012Z");
	EXPECT_EQ(vrx_string_to_time("20040408072012.0Z"), 1081408812);
	EXPECT_EQ(vrx_string_utc_to_time("040408072012Z"), 1081408812);
}

// Writes a message as one line to compare: name, slash, flags, colon, the values each followed by
// a comma, then a semicolon. An element "b" with flags 2 and the value "3" gives "b/2:3,;". Values
// go in by length, so zero bytes are kept.
std::string dump(struct vrx_message *m)
{
	std::string s;
	for (uint32_t i = 0; i < m->num_elements; i++) {
		s += std::string(m->elements[i].name) + "/" + std::to_string(m->elements[i].flags) + ":";
		for (uint32_t j = 0; j < m->elements[i].num_values; j++)
			s += std::string((const char *)m->elements[i].values[j].data, m->elements[i].values[j].length) +
			     ",";
		s += ";";
	}
	return s;
}

// A value stolen into the element it already belongs to: the element's
// value array grows under the record passed, which must be read first.
TEST_F(Vrx, StealOfAnElementsOwnValue)
{
	struct vrx_message *m = vrx_msg_new(mem);
	// The text is duplicated into the pool because a steal moves a block to a new parent, and a
	// string literal is not such a block.
	ASSERT_EQ(vrx_msg_add_string(m, "a", hpool_strdup(m, "one")), VRX_SUCCESS);
	for (int i = 0; i < 8; i++) {
		// The element is looked up again in each round, since the add may have moved the value
		// array. Eight rounds on top of the first value make the nine checked below.
		struct vrx_message_element *el = vrx_msg_find_element(m, "a");
		ASSERT_EQ(vrx_msg_add_steal_value(m, "a", &el->values[el->num_values - 1]), VRX_SUCCESS);
	}
	struct vrx_message_element *el = vrx_msg_find_element(m, "a");
	ASSERT_EQ(el->num_values, 9u);
	for (uint32_t i = 0; i < el->num_values; i++)
		EXPECT_EQ(val(&el->values[i]), "one") << i;
	// the data now hangs under the element's values
	EXPECT_EQ(hpool_parent(el->values[0].data), el->values);
}

// A count beside a NULL array holds nothing: the message calls read such an
// element or message as empty, and an add gives it its first entry.
TEST_F(Vrx, ArraysWithoutEntriesBehindTheirCountReadAsEmpty)
{
	struct vrx_val one = {(uint8_t *)"one", 3};
	struct vrx_message_element hollow = {0, "a", 3, nullptr};
	EXPECT_EQ(vrx_msg_find_val(&hollow, &one), nullptr);
	struct vrx_message_element full = {0, "a", 1, &one};
	EXPECT_NE(vrx_msg_element_compare(&hollow, &full), 0);
	EXPECT_FALSE(vrx_msg_element_equal_ordered(&hollow, &full));

	struct vrx_message *m = vrx_msg_new(mem);
	ASSERT_EQ(vrx_msg_add(m, &hollow, 0), VRX_SUCCESS);
	EXPECT_EQ(m->elements[0].num_values, 0u);
	// Adding the hollow element stored it with count 0. The count is now set wrong by hand, so
	// that the readers below meet 5 values and no array.
	m->elements[0].num_values = 5; // the pointer is still NULL
	EXPECT_EQ(vrx_msg_find_vrx_val(m, "a"), nullptr);
	EXPECT_EQ(vrx_msg_find_attr_as_string(m, "a", "none"), std::string("none"));
	EXPECT_EQ(vrx_msg_check_string_attribute(m, "a", "one"), 0);
	// vrx_msg_copy() refuses a message without a DN, so one is set before the copy is tried.
	m->dn = dn("cn=x");
	struct vrx_message *copy = vrx_msg_copy(mem, m);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->elements[0].num_values, 0u);
	struct vrx_message *norm = nullptr;
	ASSERT_EQ(vrx_msg_normalize(vrx, mem, m, &norm), VRX_SUCCESS);
	EXPECT_EQ(norm->elements[0].num_values, 0u);
	// The first real value replaces the false count instead of adding to it: 5 with no array
	// becomes 1, not 6.
	ASSERT_EQ(vrx_msg_add_value(m, "a", &one, nullptr), VRX_SUCCESS);
	EXPECT_EQ(m->elements[0].num_values, 1u);
	EXPECT_EQ(val(vrx_msg_find_vrx_val(m, "a")), "one");

	struct vrx_message *none = vrx_msg_new(mem);
	none->num_elements = 4; // with no array
	EXPECT_EQ(vrx_msg_find_element(none, "a"), nullptr);
	struct vrx_message *shallow = vrx_msg_copy_shallow(mem, none);
	ASSERT_NE(shallow, nullptr);
	EXPECT_EQ(shallow->num_elements, 0u);
	vrx_msg_remove_attr(none, "a");
	// The count is set again because the removal above may have corrected it. The add must then
	// start from nothing: one element, not five.
	none->num_elements = 4;
	ASSERT_EQ(vrx_msg_add_string(none, "b", "two"), VRX_SUCCESS);
	EXPECT_EQ(none->num_elements, 1u);
	EXPECT_EQ(val(vrx_msg_find_vrx_val(none, "b")), "two");
}

// An element added from another record (vrx_msg_add, vrx_msg_copy_attr) or
// a shallow copy's element shares the values' bytes, but a value added to
// one grows only its own list: the other keeps its values where they were.
TEST_F(Vrx, AddToAnElementWhoseValuesAreShared)
{
	// One way for two elements to end up sharing a value array. The loop below runs the same
	// checks on each, so a new way of sharing needs just another row.
	struct Case {
		const char *what;
		// makes m, whose element "a" shares its values with the element
		// "a" or "b" of src; returns the name of that element in src
		const char *(*share)(void *mem, struct vrx_message *src, struct vrx_message **m);
	};
	static const Case cases[] = {
	        {"added from another message",
	         [](void *mem, struct vrx_message *src, struct vrx_message **m) {
		         *m = vrx_msg_new(mem);
		         EXPECT_EQ(vrx_msg_add(*m, vrx_msg_find_element(src, "a"), 0), VRX_SUCCESS);
		         return "a";
	         }},
	        {"a shallow copy",
	         [](void *mem, struct vrx_message *src, struct vrx_message **m) {
		         *m = vrx_msg_copy_shallow(mem, src);
		         return "a";
	         }},
	        {"copied to another name in the same message",
	         [](void *, struct vrx_message *src, struct vrx_message **m) {
		         EXPECT_EQ(vrx_msg_copy_attr(src, "a", "b"), VRX_SUCCESS);
		         *m = src;
		         return "b";
	         }},
	        {"a caller's element",
	         [](void *mem, struct vrx_message *, struct vrx_message **m) {
		         // The message goes on pointing at this array after the callback returns, so it is
		         // static. Nothing but these two values stands behind it, and a value appended in
		         // place would run past its end.
		         static struct vrx_val v[2] = {{(uint8_t *)"one", 3}, {(uint8_t *)"two", 3}};
		         static struct vrx_message_element el = {0, "a", 2, v};
		         *m = vrx_msg_new(mem);
		         EXPECT_EQ(vrx_msg_add(*m, &el, 0), VRX_SUCCESS);
		         // The cast gives the lambda the return type const char *. A bare nullptr would
		         // give it nullptr_t, and it would no longer convert to the function pointer in
		         // Case. Null also tells the loop that no element in src is left to compare.
		         return static_cast<const char *>(nullptr);
	         }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct vrx_message *src = vrx_msg_new(mem);
		ASSERT_EQ(vrx_msg_add_string(src, "a", "one"), VRX_SUCCESS);
		ASSERT_EQ(vrx_msg_add_string(src, "a", "two"), VRX_SUCCESS);
		struct vrx_message *m = nullptr;
		const char *other = c.share(mem, src, &m);
		ASSERT_NE(m, nullptr);
		// The address of the other element's array is kept ahead of the adds. Comparing it later
		// shows that growing m's list did not move this one, which equal contents alone would not
		// prove.
		const struct vrx_val *before = other ? vrx_msg_find_element(src, other)->values : nullptr;
		// Sixteen adds on top of the two shared values outgrow the list several times over, and
		// give the 18 values with "more" at index 17.
		for (int i = 0; i < 16; i++)
			ASSERT_EQ(vrx_msg_add_string(m, "a", "more"), VRX_SUCCESS);
		struct vrx_message_element *el = vrx_msg_find_element(m, "a");
		ASSERT_EQ(el->num_values, 18u);
		EXPECT_EQ(val(&el->values[0]), "one");
		EXPECT_EQ(val(&el->values[17]), "more");
		if (other != nullptr) {
			struct vrx_message_element *kept = vrx_msg_find_element(src, other);
			EXPECT_EQ(kept->values, before) << "the other element's list did not move";
			ASSERT_EQ(kept->num_values, 2u);
			EXPECT_EQ(val(&kept->values[0]), "one");
			EXPECT_EQ(val(&kept->values[1]), "two");
		}
	}
}

TEST_F(Vrx, MessageNormalizeAndDifference)
{
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = dn("cn=x");
	vrx_msg_add_string(m, "cn", "x");
	// vrx_msg_add_empty() makes a second element of the same name but for case, which adding a
	// value does not do. Normalising must merge the two: cn, CN and sn become two elements.
	vrx_msg_add_empty(m, "CN", 0, nullptr);
	struct vrx_val y = {(uint8_t *)"y", 1};
	vrx_msg_add_value(m, "CN", &y, nullptr); // finds the first, "cn"
	vrx_msg_add_string(m, "sn", "z");
	// A value of the element itself, added again while its array grows.
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(vrx_msg_add_value(m, "sn", &vrx_msg_find_element(m, "sn")->values[0], nullptr), VRX_SUCCESS);
	EXPECT_EQ(vrx_msg_find_element(m, "sn")->num_values, 21u);
	EXPECT_EQ(vrx_msg_check_string_attribute(m, "sn", "z"), 1);
	// Cutting the count hides the 20 repeated values, so the normalising below starts from a
	// single "z".
	vrx_msg_find_element(m, "sn")->num_values = 1;
	struct vrx_message *n = nullptr;
	ASSERT_EQ(vrx_msg_normalize(vrx, mem, m, &n), VRX_SUCCESS);
	EXPECT_EQ(n->num_elements, 2u);

	struct vrx_message *a = vrx_msg_new(mem), *b = vrx_msg_new(mem), *d = nullptr;
	a->dn = b->dn = dn("cn=x");
	vrx_msg_add_string(a, "a", "1");
	vrx_msg_add_string(a, "b", "2");
	vrx_msg_add_string(b, "b", "3");
	vrx_msg_add_string(b, "c", "4");
	ASSERT_EQ(vrx_msg_difference(vrx, mem, a, b, &d), VRX_SUCCESS);
	// "b" is in both with another value and has flag 2 with the new one; "c" is just in the new
	// message and has flag 1; "a" is just in the old one and has flag 3 with no values. Elements
	// of the new message come first, the removed ones after them.
	EXPECT_EQ(dump(d), "b/2:3,;c/1:4,;a/3:;");

	// {a,a} -> {a,b} is a change, even though every old value is still there.
	struct vrx_message *p = vrx_msg_new(mem), *q = vrx_msg_new(mem);
	p->dn = q->dn = dn("cn=x");
	vrx_msg_add_string(p, "m", "a");
	vrx_msg_add_string(p, "m", "a");
	vrx_msg_add_string(q, "m", "a");
	vrx_msg_add_string(q, "m", "b");
	// The compare returns 0 here because it asks whether the values of the first element occur in
	// the second, and "a" does, twice. vrx_msg_difference() therefore cannot go by this direction
	// alone.
	EXPECT_EQ(vrx_msg_element_compare(&p->elements[0], &q->elements[0]), 0);
	ASSERT_EQ(vrx_msg_difference(vrx, mem, p, q, &d), VRX_SUCCESS);
	EXPECT_EQ(dump(d), "m/2:a,b,;");

	// The call works straight under ctx, without a scratch pool as in the other runs. A free of
	// such a pool would hide whatever a failed call had left behind.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_message *out = nullptr;
		return vrx_msg_difference(vrx, ctx, a, b, &out) == VRX_SUCCESS;
	});
}

TEST_F(Vrx, BuildersUnderAllocationFailure)
{
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        void *w = hpool_new(ctx);
		        if (w == nullptr)
			        return false;
		        struct vrx_message *m = vrx_msg_new(w), *n = nullptr, *d = nullptr;
		        struct vrx_val g = {(uint8_t *)"g", 1};
		        // The order of the chain matters: normalising makes n, whose DN later replaces the
		        // components of m's, and the GUID is set before that, so the update meets a DN
		        // with an extended part. vrx_dn_new() puts the DN under m, which in turn goes with
		        // w.
		        bool ok = m != nullptr && (m->dn = vrx_dn_new(m, vrx, "cn=a,dc=b")) != nullptr &&
		                  vrx_msg_add_string(m, "cn", "a") == VRX_SUCCESS &&
		                  vrx_msg_add_fmt(m, "CN", "%d", 2) == VRX_SUCCESS &&
		                  vrx_msg_add_linearized_dn(m, "member", m->dn) == VRX_SUCCESS &&
		                  vrx_msg_copy_attr(m, "member", "seeAlso") == VRX_SUCCESS &&
		                  vrx_msg_copy(w, m) != nullptr && vrx_msg_normalize(vrx, w, m, &n) == VRX_SUCCESS &&
		                  vrx_msg_difference(vrx, w, m, n, &d) == VRX_SUCCESS &&
		                  vrx_dn_set_extended_component(m->dn, "GUID", &g) == VRX_SUCCESS &&
		                  vrx_dn_update_components(m->dn, n->dn) == VRX_SUCCESS &&
		                  vrx_dn_get_casefold(m->dn) != nullptr &&
		                  vrx_dn_get_extended_linearized(w, m->dn, 0) != nullptr;
		        if (!ok)
			        hpool_free(w);
		        return ok;
	        },
	        nullptr, {.success_after_failure_ok = true});
}

TEST_F(Vrx, PackRoundTripAndMalformed)
{
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = dn("cn=Foo,dc=x");
	// This element and "empty" are there to be left out: neither adds to the size checked below,
	// and neither comes back on unpacking.
	vrx_msg_add_string(m, "distinguishedName", "cn=Foo,dc=x");
	vrx_msg_add_empty(m, "empty", 0, nullptr);
	vrx_msg_add_string(m, "cn", "Foo");
	vrx_msg_add_string(m, "cn", "Bar");
	struct vrx_val bin = {(uint8_t *)"a\0b", 3};
	vrx_msg_add_value(m, "blob", &bin, nullptr);
	// Index 2 is "cn", after distinguishedName and empty. The flag is not stored in the record, so
	// the unpacked element shows 0.
	m->elements[2].flags = VRX_FLAG_MOD_REPLACE;
	struct vrx_val packed;
	ASSERT_EQ(vrx_pack_data((struct vrx_context *)mem, m, &packed), 0);
	// Eight bytes of head, 12 for the DN with its zero, then "cn" with its zero and a 4-byte
	// count, 3 + 4. Each value takes a 4-byte length, its bytes and a zero: 4 + 4, twice. "blob"
	// takes 5 + 4 and its value 4 + 4. The sum is 60.
	EXPECT_EQ(packed.length, 8u + 12 + (3 + 4) + (4 + 4) * 2 + (5 + 4) + (4 + 4));

	struct vrx_message *u = vrx_msg_new(mem);
	ASSERT_EQ(vrx_unpack_data(vrx, &packed, u), 0);
	EXPECT_STREQ(vrx_dn_get_linearized(u->dn), "cn=Foo,dc=x");
	// The length 26 is needed because the text holds a zero byte: 14 characters for the cn part
	// and 12 for the blob part.
	EXPECT_EQ(dump(u), std::string("cn/0:Foo,Bar,;blob/0:a\0b,;", 26));

	const char *list[] = {"BLOB", nullptr};
	unsigned stored = 0;
	struct vrx_message *s = vrx_msg_new(mem);
	// The list is matched without regard to case, so "BLOB" picks "blob". stored reports the two
	// elements held in the record, while the message receives just the one asked for.
	ASSERT_EQ(vrx_unpack_data_only_attr_list(vrx, &packed, s, list, 1, &stored), 0);
	EXPECT_EQ(stored, 2u);
	EXPECT_EQ(s->num_elements, 1u);

	// Every truncation fails cleanly; the whole record round-trips under
	// allocation failure.
	for (uint32_t len = 0; len < packed.length; len++) {
		// The cut shortens the length and leaves the buffer as it is, so the bytes beyond it are
		// still real data. Reading past the given length would not crash here; it would show as a
		// wrong result.
		struct vrx_val cut = {packed.data, len};
		struct vrx_message *t = vrx_msg_new(mem);
		int r = vrx_unpack_data(vrx, &cut, t);
		if (r != 0) {
			EXPECT_EQ(errno, EIO);
		}
	}
	uint8_t nodn[8] = {0x66, 0x19, 0x01, 0x26, 0, 0, 0, 0};
	uint8_t withdn[8] = {0x67, 0x19, 0x01, 0x26, 0, 0, 0, 0};
	// Both heads are eight bytes with a count of zero. The first kind has no DN, so it is complete
	// and leaves t->dn null; the second kind expects a DN text after the head, and there is no
	// byte left for it.
	struct vrx_val v1 = {nodn, 8}, v2 = {withdn, 8};
	struct vrx_message *t = vrx_msg_new(mem);
	EXPECT_EQ(vrx_unpack_data(vrx, &v1, t), 0);
	EXPECT_EQ(t->dn, nullptr);
	EXPECT_EQ(vrx_unpack_data(vrx, &v2, t), -1);
	// A huge count, and a value length of 0xFFFFFFFF.
	uint8_t big[] = {0x67, 0x19, 0x01, 0x26, 0xff, 0xff, 0xff, 0x0f, 'x', 0, 'a', 0, 1, 0, 0, 0, 0, 0, 0, 0};
	struct vrx_val v3 = {big, sizeof(big)};
	EXPECT_EQ(vrx_unpack_data(vrx, &v3, t), -1);
	uint8_t ff[] = {0x67, 0x19, 0x01, 0x26, 1, 0, 0, 0, 'x', 0, 'a', 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0};
	struct vrx_val v4 = {ff, sizeof(ff)};
	EXPECT_EQ(vrx_unpack_data(vrx, &v4, t), -1);
	EXPECT_EQ(errno, EIO);

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_message *w = vrx_msg_new(ctx);
		if (w == nullptr)
			return false;
		if (vrx_unpack_data(vrx, &packed, w) != 0) {
			hpool_free(w);
			return false;
		}
		return true;
	});
}

// An unpacked record's DN shares its block with the DN's text; what callers
// do with a found record (free a name and its value array apart, keep a
// value's bytes past the record, grow an array, edit and copy the DN) still
// holds, under allocation failure too. Each stored DN form (plain, special,
// extended, empty) comes back as it went in.
TEST_F(Vrx, UnpackedRecordChangesFreely)
{
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = dn("cn=Foo,dc=x");
	vrx_msg_add_string(m, "cn", "Foo");
	vrx_msg_add_string(m, "cn", "Bar");
	vrx_msg_add_string(m, "description", "x");
	vrx_msg_add_string(m, "sn", "a longer value than the name before it");
	struct vrx_val packed;
	ASSERT_EQ(vrx_pack_data(vrx, m, &packed), 0);

	auto changed = [&](HPOOL_CTX *ctx) {
		struct vrx_message *u = vrx_msg_new(ctx);
		if (u == nullptr)
			return false;
		bool ok = vrx_unpack_data(vrx, &packed, u) == 0;
		// A value's bytes are a block of their own, which a caller may keep.
		uint8_t *kept = ok ? (uint8_t *)hpool_steal(ctx, u->elements[2].values[0].data) : nullptr;
		if (ok) {
			EXPECT_STREQ(hpool_get_name(u->elements[0].name), "cn");
			// The way a search drops an element it does not return.
			hpool_free(const_cast<char *>(u->elements[1].name));
			hpool_free(u->elements[1].values);
			// The name and the values are freed ahead of this, while index 1 still means
			// "description". After the removal "sn" moves down into that place, and the same two
			// frees would hit the wrong element.
			vrx_msg_remove_element(u, &u->elements[1]);
		}
		ok = ok && vrx_msg_add_string(u, "cn", "Baz") == VRX_SUCCESS &&
		     vrx_msg_rename_attr(u, "sn", "surname") == VRX_SUCCESS;
		struct vrx_dn *copy = ok ? vrx_dn_copy(ctx, u->dn) : nullptr;
		// The two DNs are edited in different ways to show they share nothing: u's gains a child
		// and becomes cn=c,cn=Foo,dc=x, while the copy gains dc=y, loses cn=Foo and ends as
		// dc=x,dc=y.
		ok = copy != nullptr && vrx_dn_add_child_fmt(u->dn, "cn=c") && vrx_dn_add_base_fmt(copy, "dc=y") &&
		     vrx_dn_remove_child_components(copy, 1);
		// The edited DNs are linearized when asked, which takes memory too.
		const char *ut = ok ? vrx_dn_get_linearized(u->dn) : nullptr;
		const char *ct = ut != nullptr ? vrx_dn_get_linearized(copy) : nullptr;
		ok = ct != nullptr;
		if (ok) {
			EXPECT_EQ(dump(u), "cn/0:Foo,Bar,Baz,;surname/0:a longer value than the name before it,;");
			EXPECT_STREQ(ut, "cn=c,cn=Foo,dc=x");
			EXPECT_STREQ(ct, "dc=x,dc=y");
		}
		// The record goes first and kept is read afterwards, which holds only if the stolen bytes
		// are not part of the record's memory. These frees also run after a failure, when copy and
		// kept may be null.
		hpool_free(u);
		hpool_free(copy);
		if (ok) {
			EXPECT_STREQ((const char *)kept, "a longer value than the name before it");
		}
		hpool_free(kept);
		return ok;
	};
	// A plain run comes first, so a fault in the steps themselves is reported apart from one
	// caused by a failing allocation.
	EXPECT_TRUE(changed(mem));
	korvi::test::run_alloc_failures(changed);

	// A DN edited in place lets go of the text it was unpacked with.
	struct vrx_message *u = vrx_msg_new(mem);
	ASSERT_EQ(vrx_unpack_data(vrx, &packed, u), 0);
	struct vrx_dn *other = dn("cn=Other,dc=z");
	ASSERT_TRUE(vrx_dn_replace_components(u->dn, other));
	EXPECT_STREQ(vrx_dn_get_linearized(u->dn), "cn=Other,dc=z");
	ASSERT_TRUE(vrx_dn_remove_base_components(u->dn, 1));
	EXPECT_STREQ(vrx_dn_get_linearized(u->dn), "cn=Other");

	struct {
		const char *stored, *linearized;
		bool special;
	} forms[] = {
	        {"@INDEX:CN:FOO", "@INDEX:CN:FOO", true},
	        {"<GUID=00000000-0000-0000-0000-000000000001>;cn=Foo,dc=x", "cn=Foo,dc=x", false},
	        {"", "", false},
	};
	for (const auto &form : forms) {
		SCOPED_TRACE(form.stored);
		// The head is eight bytes with zeros in it, so its length is given; the literal alone
		// would stop after four. The count of elements is zero, and the DN text goes behind it
		// with its terminating zero, hence the + 1 below.
		std::string rec("\x67\x19\x01\x26\0\0\0\0", 8);
		rec.append(form.stored, strlen(form.stored) + 1);
		struct vrx_val v = {(uint8_t *)rec.data(), (uint32_t)rec.size()};
		struct vrx_message *back = vrx_msg_new(mem);
		ASSERT_EQ(vrx_unpack_data(vrx, &v, back), 0);
		EXPECT_STREQ(vrx_dn_get_linearized(back->dn), form.linearized);
		EXPECT_EQ(vrx_dn_is_special(back->dn), form.special);
		korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
			struct vrx_message *w = vrx_msg_new(ctx);
			if (w == nullptr || vrx_unpack_data(vrx, &v, w) != 0) {
				hpool_free(w);
				return false;
			}
			return true;
		});
	}
}

TEST_F(Vrx, FilterParseAndPrint)
{
	struct {
		// A null out means the filter must be refused. Otherwise out is the printed form, which
		// differs from the input: spaces outside the value go, spaces inside become \20, hex
		// digits come out in upper case and "a**b" shrinks to "a*b". What follows a complete
		// filter is ignored, as in "(a=b)(c=d)".
		const char *in, *out;
	} rows[] = {
	        {"(cn=*)", "(cn=*)"},
	        {"(cn=\\2a)", "(cn=\\2A)"},
	        {"(cn=a*b*)", "(cn=a*b*)"},
	        {"(cn=*a)", "(cn=*a)"},
	        {"(cn=**)", nullptr},
	        {"(cn=a**b)", "(cn=a*b)"},
	        {"( cn = foo )", "(cn=foo)"},
	        {"(cn:dn:1.2.840.113556.1.4.803:=4)", "(cn:dn:1.2.840.113556.1.4.803:=4)"},
	        {"(:1.2.3:=x)", "(:1.2.3:=x)"},
	        {"(cn:dn:=x)", "(cn:dn:=x)"},
	        {"(cn:=x)", nullptr},
	        {"(userCertificate;binary=x)", nullptr},
	        {"(@IDXATTR=x)", "(@IDXATTR=x)"},
	        {"(!(a=b))", "(!(a=b))"},
	        {"(! (a=b))", nullptr},
	        {"(&(a=b)(c=d)", nullptr},
	        {"(a=b)(c=d)", "(a=b)"},
	        {"cn=x", "(cn=x)"},
	        {"(&)", nullptr},
	        {"   ", nullptr},
	        {"(a>=1)", "(a>=1)"},
	        {"(a<=1)", "(a<=1)"},
	        {"(a~=1)", "(a~=1)"},
	        {"(a<1)", nullptr},
	        {"(a=\\4)", nullptr},
	        // RFC 4515 section 4
	        {"(cn=Babs Jensen)", "(cn=Babs\\20Jensen)"},
	        {"(!(cn=Tim Howes))", "(!(cn=Tim\\20Howes))"},
	        {"(&(objectClass=Person)(|(sn=Jensen)(cn=Babs J*)))",
	         "(&(objectClass=Person)(|(sn=Jensen)(cn=Babs\\20J*)))"},
	        {"(o=univ*of*mich*)", "(o=univ*of*mich*)"},
	        {"(seeAlso=)", "(seeAlso=)"},
	        {"(cn:caseExactMatch:=Fred Flintstone)", "(cn:caseExactMatch:=Fred\\20Flintstone)"},
	        {"(sn:dn:2.4.6.8.10:=Barney Rubble)", "(sn:dn:2.4.6.8.10:=Barney\\20Rubble)"},
	        {"(o:dn:=Ace Industry)", "(o:dn:=Ace\\20Industry)"},
	        {"(:1.2.3:=Wilma Flintstone)", "(:1.2.3:=Wilma\\20Flintstone)"},
	        {"(:DN:2.4.6.8.10:=Dino)", "(:DN:=Dino)"},
	        {"(o=Parens R Us \\28for all your parenthetical needs\\29)",
	         "(o=Parens\\20R\\20Us\\20\\28for\\20all\\20your\\20parenthetical\\20needs\\29)"},
	        {"(cn=*\\2A*)", "(cn=*\\2A*)"},
	        {"(filename=C:\\5cMyFile)", "(filename=C:\\5CMyFile)"},
	        {"(bin=\\00\\00\\00\\04)", "(bin=\\00\\00\\00\\04)"},
	        {"(sn=Lu\\c4\\8di\\c4\\87)", "(sn=Lu\\C4\\8Di\\C4\\87)"},
	        // Escapes cut short or not hex, the value ending at the filter's end.
	        {"(cn=a\\2)", nullptr},
	        {"(cn=\\)", nullptr},
	        {"(cn=*\\)", nullptr},
	        {"(cn=\\4G)", nullptr},
	        {"(cn=\\g4)", nullptr},
	        {"(cn=\\41", nullptr},
	        {"(cn=ab\\", nullptr},
	        {"(cn= * )", "(cn=*)"},
	        {"(cn=\\2a*)", "(cn=\\2A*)"},
	        {"(c\xc4n=x)", nullptr},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.in);
		struct vrx_parse_tree *t = vrx_parse_tree(mem, r.in);
		if (r.out == nullptr) {
			EXPECT_EQ(t, nullptr);
			continue;
		}
		ASSERT_NE(t, nullptr);
		char *s = vrx_filter_from_tree(mem, t);
		EXPECT_STREQ(s, r.out);
		// The printed text is parsed and printed once more and must not change again, so what the
		// printer writes is a form the parser reads back in the same way.
		struct vrx_parse_tree *again = vrx_parse_tree(mem, s);
		ASSERT_NE(again, nullptr);
		EXPECT_STREQ(vrx_filter_from_tree(mem, again), r.out);
	}
	struct vrx_parse_tree *t = vrx_parse_tree(mem, "(cn:dn:1.2.840.113556.1.4.803:=4)");
	EXPECT_STREQ(t->u.extended.attr, "cn");
	EXPECT_EQ(t->u.extended.dn_attributes, 1);
	EXPECT_STREQ(t->u.extended.rule_oid, "1.2.840.113556.1.4.803");
	// With no rule in the filter the field is null and not an empty string, so code using it has
	// to test for that.
	EXPECT_EQ(vrx_parse_tree(mem, "(cn:dn:=x)")->u.extended.rule_oid, nullptr);
	// A null and an empty filter both stand for the default one, which matches on either of two
	// attributes being present.
	for (const char *none : {(const char *)nullptr, ""}) {
		struct vrx_parse_tree *d = vrx_parse_tree(mem, none);
		ASSERT_NE(d, nullptr);
		EXPECT_STREQ(vrx_filter_from_tree(mem, d), "(|(objectClass=*)(distinguishedName=*))");
		ASSERT_EQ(d->u.list.num_children, 2u);
		EXPECT_EQ(d->u.list.children[1]->operation, VRX_OP_PRESENT);
		EXPECT_STREQ(d->u.list.children[1]->u.present.attr, "distinguishedName");
		// The tree is the caller's to edit, as a parsed one is.
		EXPECT_EQ(vrx_parse_tree_attr_replace(d, "objectClass", "cn"), 0);
		// The default is asked for again after d was edited. Were the default tree shared between
		// callers, the "cn" put into d would show up here.
		EXPECT_STREQ(vrx_filter_from_tree(mem, vrx_parse_tree(mem, none)),
		             "(|(objectClass=*)(distinguishedName=*))");
	}
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		struct vrx_parse_tree *d = vrx_parse_tree(ctx, nullptr);
		return d != nullptr && d->u.list.num_children == 2;
	});

	// The literal is a zero byte, "A" and "*", since "A" is not an octal digit and ends the
	// escape. A zero byte inside the value is encoded like any other control byte.
	struct vrx_val raw = {(uint8_t *)"\0A*", 3};
	EXPECT_STREQ(vrx_binary_encode(mem, raw), "\\00A\\2A");
	// Every byte: escaped exactly when it is a control, not ASCII or one of
	// the filter's own, and decoded back to itself.
	for (int c = 0; c < 256; c++) {
		uint8_t byte = (uint8_t)c;
		struct vrx_val one = {&byte, 1};
		char *e = vrx_binary_encode(mem, one);
		// strchr() would also find the terminating zero for c = 0, but the first test has already
		// caught that, as it has the other control bytes.
		bool escape = c < 0x20 || c > 0x7e || strchr(" *()\\&|!\"", c) != nullptr;
		// Four bytes fit the longest form exactly: a backslash, two hex digits and the terminating
		// zero.
		char want[4];
		snprintf(want, sizeof(want), escape ? "\\%02X" : "%c", c);
		EXPECT_STREQ(e, want) << c;
		struct vrx_val back = vrx_binary_decode(mem, e);
		EXPECT_EQ(back.length, 1u);
		EXPECT_EQ(back.data != nullptr ? back.data[0] : 0, byte) << c;
	}
	EXPECT_EQ(vrx_binary_decode(mem, "\\4").data, nullptr);
	struct vrx_val jj = vrx_binary_decode(mem, "\\4a\\4A");
	EXPECT_EQ(val(&jj), "JJ");
}

// Names are compared as strcasecmp() compares them, for every byte: the
// element and attribute-list lookups and the schema's ordering.
TEST_F(Vrx, NameComparesFoldLikeStrcasecmp)
{
	struct vrx_message *msg = vrx_msg_new(mem);
	ASSERT_NE(msg, nullptr);
	struct vrx_val v = {(uint8_t *)"1", 1};
	// The middle byte of both names is overwritten in the loops below. list points at stored
	// itself, so it follows the change without being rebuilt. The loops start at 1, as a zero
	// would end the name.
	char stored[4] = "a?z", asked[4] = "A?Z";
	const char *list[] = {"objectClass", stored, nullptr};
	for (int a = 1; a < 256; a++) {
		stored[1] = (char)a;
		// Setting the count back to zero makes the next add the sole element, so a match can come
		// from no earlier round.
		msg->num_elements = 0;
		ASSERT_EQ(vrx_msg_add_value(msg, stored, &v, nullptr), VRX_SUCCESS);
		for (int b = 1; b < 256; b++) {
			asked[1] = (char)b;
			bool same = strcasecmp(stored, asked) == 0;
			ASSERT_EQ(vrx_msg_find_element(msg, asked) != nullptr, same) << a << " " << b;
			ASSERT_EQ(vrx_attr_in_list(list, asked) != 0, same) << a << " " << b;
			// Only the signs are compared, because strcasecmp() promises no particular number. The
			// order matters for sorted tables: a fold to the other case would agree on equality
			// and still place characters such as "_" differently.
			int want = strcasecmp(stored, asked),
			    got = korvi::vrx::fold_cmp(korvi::vrx::fold_table(), stored, asked);
			ASSERT_EQ(want < 0, got < 0) << a << " " << b;
			ASSERT_EQ(want > 0, got > 0) << a << " " << b;
		}
	}
	// A prefix is not the name.
	EXPECT_EQ(vrx_attr_in_list(list, "objectclas"), 0);
	EXPECT_EQ(vrx_attr_in_list(list, "OBJECTCLASSES"), 0);
	EXPECT_NE(vrx_attr_in_list(list, "OBJECTCLASS"), 0);
	EXPECT_LT(korvi::vrx::fold_cmp(korvi::vrx::fold_table(), "ab", "ABC"), 0);
	EXPECT_GT(korvi::vrx::fold_cmp(korvi::vrx::fold_table(), "ABC", "ab"), 0);
}

// The one-walk lookup gives what vrx_msg_find_element() gives for every
// name asked, stored or not: the first of names stored twice, names that
// share their first byte or differ only in case, a nameless element, and a
// message too long to chain, which is searched as it stands.
TEST_F(Vrx, LookupOfManyNamesMatchesFindElement)
{
	// "lastLogon" is stored twice, at 0 and 3, and other names share its start, so a lookup that
	// picks by first byte or by prefix gives itself away. The names asked further down include
	// near misses such as "lastLogoff" and an empty one.
	const char *stored[] = {"lastLogon", "lastLogonTimestamp", "LOGONcount", "lastLogon", "objectSid",
	                        "objectClass", "pwdLastSet", "primaryGroupID", "x", "\xC4rger"};
	const char *asked[] = {"lastlogon",  "LASTLOGONTIMESTAMP", "logonCount", "lastLogoff", "objectsid",
	                       "objectCategory", "PwdLastSet", "primarygroupid", "X", "xy",
	                       "\xE4rger", "\xC4RGER", "",  "memberOf",  "l"};
	for (size_t extra : {0u, 300u}) {
		SCOPED_TRACE(extra);
		struct vrx_message *msg = vrx_msg_new(mem);
		ASSERT_NE(msg, nullptr);
		for (size_t i = 0; i < extra; i++) {
			char name[32];
			snprintf(name, sizeof name, "filler%zu", i);
			ASSERT_EQ(vrx_msg_add_empty(msg, name, 0, nullptr), VRX_SUCCESS);
		}
		struct vrx_val v = {(uint8_t *)"42", 2};
		for (const char *name : stored) {
			// The element and the value are local, and the message may go on using the value's
			// memory; v is declared outside this loop so that it lasts until the lookups are done.
			struct vrx_message_element el = {0, name, 1, &v};
			ASSERT_EQ(vrx_msg_add(msg, &el, 0), VRX_SUCCESS);
		}
		// A nameless element is passed over by both.
		struct vrx_message_element nameless = {0, nullptr, 1, &v};
		ASSERT_EQ(vrx_msg_add(msg, &nameless, 0), VRX_SUCCESS);
		// The lookup is made after the last add. It hands out pointers into the message's element
		// array, and a later add could move that array.
		korvi::vrx::msg_lookup look(msg);
		for (const char *name : asked) {
			SCOPED_TRACE(name);
			// The pointers themselves are compared, so finding the second "lastLogon" instead of
			// the first would fail although both hold 42.
			EXPECT_EQ(look.element(name), vrx_msg_find_element(msg, name));
			EXPECT_EQ(look.val(name), vrx_msg_find_vrx_val(msg, name));
			EXPECT_EQ(look.as_uint(name, 7), vrx_msg_find_attr_as_uint(msg, name, 7));
			EXPECT_EQ(look.as_int64(name, -7), vrx_msg_find_attr_as_int64(msg, name, -7));
		}
		EXPECT_EQ(look.element(nullptr), nullptr);
		// With 300 fillers in front, element 0 is a filler, so this fixed place is checked in the
		// short message alone.
		if (extra == 0) {
			EXPECT_EQ(look.element("lastLogon"), &msg->elements[0]);
		}
	}
	korvi::vrx::msg_lookup none(nullptr);
	EXPECT_EQ(none.element("a"), nullptr);
	EXPECT_EQ(none.as_string("a", "d"), std::string("d"));
}

TEST_F(Vrx, FilterDepthWalkCopy)
{
	// The depth counts the innermost comparison too: nested(3) gives "(!(!(a=b)))", two negations
	// around one leaf.
	auto nested = [](int depth) {
		std::string s;
		for (int i = 1; i < depth; i++)
			s += "(!";
		s += "(a=b)";
		for (int i = 1; i < depth; i++)
			s += ")";
		return s;
	};
	struct vrx_parse_tree *t = vrx_parse_tree(mem, nested(128).c_str());
	ASSERT_NE(t, nullptr);
	EXPECT_NE(vrx_filter_from_tree(mem, t), nullptr);
	// 128 levels is the limit and 129 is one too many. The case of 100000 must come back null as
	// well; a parser that went down first and counted later could run out of stack.
	EXPECT_EQ(vrx_parse_tree(mem, nested(129).c_str()), nullptr);
	EXPECT_EQ(vrx_parse_tree(mem, nested(100000).c_str()), nullptr);
	// Wide filters are fine: many children, many chunks.
	std::string wide = "(|", stars = "(cn=*";
	for (int i = 0; i < 100000; i++) {
		wide += "(uid=u" + std::to_string(i) + ")";
		stars += "a*";
	}
	wide += ")";
	stars += ")";
	for (const std::string *w : {&wide, &stars}) {
		struct vrx_parse_tree *wt = vrx_parse_tree(mem, w->c_str());
		ASSERT_NE(wt, nullptr);
		EXPECT_EQ(vrx_filter_from_tree(mem, wt), *w);
	}
	// A tree built deeper by hand is refused by the printer and walkers.
	struct vrx_parse_tree deep = {};
	// This node sits on the stack on top of the parsed tree of 128 levels, making 129. The
	// parser's limit does not cover trees built by hand, so the printer, the copy and the walk
	// each have to count for themselves.
	deep.operation = VRX_OP_NOT;
	deep.u.isnot.child = t;
	EXPECT_EQ(vrx_filter_from_tree(mem, &deep), nullptr);
	EXPECT_EQ(vrx_parse_tree_copy_shallow(mem, &deep), nullptr);
	EXPECT_EQ(vrx_parse_tree_walk(
	                  &deep, [](struct vrx_parse_tree *, void *) { return 0; }, nullptr),
	          -1);

	t = vrx_parse_tree(mem, "(&(a=1)(|(b=2)(A=3))(!(a=*)))");
	int seen = 0;
	// The walk visits a node before its children and stops at the first non-zero result, which it
	// returns. Here it sees the & node, then (a=1), which gives 5: two visits, and the rest of the
	// tree is not touched.
	EXPECT_EQ(vrx_parse_tree_walk(
	                  t,
	                  [](struct vrx_parse_tree *n, void *p) {
		                  (*(int *)p)++;
		                  return n->operation == VRX_OP_EQUALITY ? 5 : 0;
	                  },
	                  &seen),
	          5);
	EXPECT_EQ(seen, 2);
	struct vrx_parse_tree *c = vrx_parse_tree_copy_shallow(mem, t);
	ASSERT_NE(c, nullptr);
	// The replacement reaches nested nodes, ignores case (A=3 becomes z=3) and covers the presence
	// test. The original keeps its names, so the shallow copy must have nodes of its own even
	// where it shares strings.
	EXPECT_EQ(vrx_parse_tree_attr_replace(c, "a", "z"), 0);
	EXPECT_STREQ(vrx_filter_from_tree(mem, c), "(&(z=1)(|(b=2)(z=3))(!(z=*)))");
	EXPECT_STREQ(vrx_filter_from_tree(mem, t), "(&(a=1)(|(b=2)(A=3))(!(a=*)))");

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		void *w = hpool_new(ctx);
		if (w == nullptr)
			return false;
		struct vrx_parse_tree *x = vrx_parse_tree(w, "(&(cn=a*b*c)(|(x>=1)(y:dn:1.2:=\\41))(!(z=*)))");
		bool ok = x != nullptr && vrx_filter_from_tree(w, x) != nullptr &&
		          vrx_parse_tree_copy_shallow(w, x) != nullptr;
		if (!ok)
			hpool_free(w);
		return ok;
	});
}

} // namespace

// The packed record of a small entry (cn=a,dc=test with a description),
// under mem.
static struct vrx_val small_record(struct vrx_context *vrx, void *mem)
{
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = vrx_dn_new(m, vrx, "cn=a,dc=test");
	struct vrx_val rec = {};
	if (vrx_msg_add_string(m, "cn", "a") != VRX_SUCCESS ||
	    vrx_msg_add_string(m, "description", "xyz") != VRX_SUCCESS || vrx_pack_data(vrx, m, &rec) != 0) {
		// A failed add or pack gives back a zeroed record, so callers test rec.data and nothing
		// else.
		rec = {};
	}
	return rec;
}

// The view of a packed record a full search tries first: an allocation it
// cannot make leaves it unsure (the search unpacks the long way), never a
// wrong answer, and leaves nothing behind.
TEST(VrxPackedView, AnswersOrIsUnsureUnderAllocationFailure)
{
	void *mem = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	ASSERT_NE(vrx, nullptr);
	struct vrx_val rec = small_record(vrx, mem);
	ASSERT_NE(rec.data, nullptr);
	for (const char *filter : {"(description=*y*)", "(description=*q*)"}) {
		struct vrx_request req = {};
		req.op.search.tree = vrx_parse_tree(mem, filter);
		req.op.search.base = vrx_dn_new(mem, vrx, "dc=test");
		req.op.search.scope = VRX_SCOPE_SUBTREE;
		korvi::vrx_kvf::filter_names names;
		// filter_reads() both says whether the filter can be answered from a packed record and
		// collects the names that packed_match() needs, so it has to run first.
		ASSERT_TRUE(korvi::vrx_kvf::filter_reads(req.op.search.tree, &names));
		// Index 14 is the letter between the stars: "(description=*" is 14 characters long. The
		// entry's description is "xyz", so "y" matches and "q" does not.
		auto want = filter[14] == 'y' ? korvi::vrx_kvf::VIEW_YES : korvi::vrx_kvf::VIEW_NO;
		EXPECT_EQ(korvi::vrx_kvf::packed_match(vrx, mem, &rec, &names, &req), want) << filter;
		// The matcher itself takes a value it cannot fold for one that does
		// not match, as it does for the unpacked entry.
		korvi::test::alloc_fail_options opts;
		// A failed allocation can still end in the expected answer: for the "q" filter, a value
		// that could not be folded counts as no match, and no match is right.
		opts.success_after_failure_ok = true;
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *ctx) {
			        auto got = korvi::vrx_kvf::packed_match(vrx, ctx, &rec, &names, &req);
			        // Under failure a match may be reported as unsure or as no match, but an entry
			        // that does not match must not be reported as one that does.
			        EXPECT_TRUE(got == want || got == korvi::vrx_kvf::VIEW_UNSURE ||
			                    (got == korvi::vrx_kvf::VIEW_NO && want == korvi::vrx_kvf::VIEW_YES))
			                << filter;
			        return got == want;
		        },
		        nullptr, opts);
	}
	hpool_free(mem);
}

namespace {

// Whether b is a unpacks into, chunk for chunk: the same DN, elements,
// names and values, each under the block vrx_unpack_data() puts it under,
// and the same packed record again.
void expect_same_unpack(struct vrx_context *vrx, struct vrx_message *a, struct vrx_message *b)
{
	// An ASSERT, since the loop below indexes both arrays with a's count. It ends this function
	// but not the calling test, which goes on with its next step.
	ASSERT_EQ(a->num_elements, b->num_elements);
	EXPECT_STREQ(vrx_dn_get_linearized(a->dn), vrx_dn_get_linearized(b->dn));
	EXPECT_EQ(hpool_parent(b->dn), b);
	EXPECT_EQ(a->elements == nullptr, b->elements == nullptr);
	if (b->elements != nullptr) {
		EXPECT_EQ(hpool_parent(b->elements), b);
		// Equal block sizes mean the element array has the same room in both, so a later add grows
		// either of them alike.
		EXPECT_EQ(hpool_get_size(a->elements), hpool_get_size(b->elements));
	}
	for (uint32_t i = 0; i < a->num_elements; i++) {
		const struct vrx_message_element &x = a->elements[i], &y = b->elements[i];
		EXPECT_EQ(x.flags, y.flags);
		EXPECT_STREQ(x.name, y.name);
		EXPECT_STREQ(hpool_get_name(x.name), hpool_get_name(y.name));
		EXPECT_EQ(hpool_parent(y.name), b->elements);
		ASSERT_EQ(x.num_values, y.num_values) << x.name;
		EXPECT_EQ(x.values == nullptr, y.values == nullptr);
		if (y.values != nullptr) {
			EXPECT_EQ(hpool_parent(y.values), b->elements);
		}
		for (uint32_t j = 0; j < x.num_values; j++) {
			ASSERT_EQ(x.values[j].length, y.values[j].length);
			// One byte more than the length is compared, to include the zero kept behind each
			// value. The block size below must be exactly that much.
			EXPECT_EQ(memcmp(x.values[j].data, y.values[j].data, (size_t)x.values[j].length + 1), 0);
			EXPECT_EQ(hpool_get_size(y.values[j].data), (size_t)y.values[j].length + 1);
			EXPECT_EQ(hpool_parent(y.values[j].data), y.values);
		}
	}
	struct vrx_val pa = {}, pb = {};
	ASSERT_EQ(vrx_pack_data(vrx, a, &pa), 0);
	ASSERT_EQ(vrx_pack_data(vrx, b, &pb), 0);
	EXPECT_EQ(pa.length, pb.length);
	// The shorter length bounds the compare. When the lengths differ, the check above has already
	// failed, and this one must not read past the end of the smaller record.
	EXPECT_EQ(memcmp(pa.data, pb.data, pa.length < pb.length ? pa.length : pb.length), 0);
	hpool_free(pa.data);
	hpool_free(pb.data);
}

// The record's DN as the view of a search makes it, under mem.
struct vrx_dn *record_dn(void *mem, struct vrx_context *vrx, const struct vrx_val *rec)
{
	korvi::vrx_kvf::detail::record_head h;
	// An unreadable head gives null, which callers can pass no further; h is filled in only when
	// the read succeeds.
	if (!korvi::vrx_kvf::detail::read_head(rec, &h))
		return nullptr;
	struct vrx_val text = {(uint8_t *)h.dn, (uint32_t)h.dnlen};
	return vrx_dn_from_vrx_val(mem, vrx, &text);
}

} // namespace

// A search's matches are made from the record with the DN and the walk of
// the elements its view made: over a seeded set of entries (names alike
// but for case, empty values, values holding NUL bytes, more elements than
// the walk keeps), what that makes, from the view's walk or from a walk of
// its own, is what unpacking makes, and the names are found distinct as
// compared one by one.
TEST(VrxPackedView, UnpacksAsUnpackingDoes)
{
	void *mem = hpool_new(nullptr);
	struct vrx_context *vrx = vrx_init(mem, nullptr);
	ASSERT_NE(vrx, nullptr);
	static const char *const names[] = {"cn", "CN", "sn", "objectClass", "description", "uid", "uidNumber", "x"};
	// A filter every entry answers, read from the view.
	struct vrx_request req = {};
	req.op.search.tree = vrx_parse_tree(mem, "(|(cn=*)(!(cn=*)))");
	// The empty base with subtree scope takes in the generated DNs whether they end in dc=test or
	// not, so the answer depends on neither DN nor filter.
	req.op.search.base = vrx_dn_new(mem, vrx, "");
	req.op.search.scope = VRX_SCOPE_SUBTREE;
	korvi::vrx_kvf::filter_names read;
	ASSERT_TRUE(korvi::vrx_kvf::filter_reads(req.op.search.tree, &read));
	uint32_t seed = 2026;
	auto next = [&] {
		seed = seed * 1103515245 + 12345;
		// The upper half is used because the low bits of this kind of generator repeat after short
		// periods, and the code below takes small remainders.
		return seed >> 16;
	};
	int distincts = 0;
	for (int round = 0; round < 300; round++) {
		void *tmp = hpool_new(mem);
		struct vrx_message *m = vrx_msg_new(tmp);
		std::string dn = "cn=e" + std::to_string(round) + (round % 3 ? ",dc=test" : "");
		m->dn = vrx_dn_new(m, vrx, dn.c_str());
		// Rounds 7, 57, 107 and so on get 60 elements to go past what the walk keeps; the others
		// get from 0 to 8.
		unsigned nel = round % 50 == 7 ? 60 : next() % 9;
		for (unsigned i = 0; i < nel; i++) {
			const char *name = names[next() % 8];
			ASSERT_EQ(vrx_msg_add_empty(m, name, 0, nullptr), VRX_SUCCESS);
			// About one element in four gets no values. Packing leaves those out, so the checks
			// below count the elements of slow and not those of m.
			unsigned nv = next() % 4;
			for (unsigned j = 0; j < nv; j++) {
				std::string v(next() % 40, 'a');
				for (char &c : v)
					c = (char)(next() % 4 == 0 ? 0 : 'a' + next() % 26);
				// The copy takes size() + 1 bytes, the last being the zero that std::string keeps
				// behind its data.
				struct vrx_val val = {(uint8_t *)hpool_memdup(m, v.data(), v.size() + 1), (uint32_t)v.size()};
				// The value is hung on the last element directly. Adding it by name would find the
				// first element of that name, and with "cn" and "CN" side by side the later one
				// would stay empty.
				m->elements[m->num_elements - 1].values =
				        hpool_realloc_array(m->elements, m->elements[m->num_elements - 1].values,
				                            struct vrx_val, j + 1);
				m->elements[m->num_elements - 1].values[j] = val;
				m->elements[m->num_elements - 1].num_values = j + 1;
			}
		}
		struct vrx_val rec = {};
		ASSERT_EQ(vrx_pack_data(vrx, m, &rec), 0);
		struct vrx_message *slow = vrx_msg_new(tmp);
		ASSERT_EQ(vrx_unpack_data(vrx, &rec, slow), 0);
		struct vrx_message *fast = vrx_msg_new(tmp);
		ASSERT_TRUE(korvi::vrx_kvf::unpacked_view(&rec, record_dn(tmp, vrx, &rec), fast)) << round;
		expect_same_unpack(vrx, slow, fast);
		// As a search makes it, from what its view read.
		struct vrx_dn *viewed = nullptr;
		korvi::vrx_kvf::walked_elements walked;
		// Besides its answer this call hands back the DN it made and the elements it walked.
		// unpacked_view() takes both further down, so the two calls have to be given the same
		// record.
		ASSERT_EQ(korvi::vrx_kvf::packed_match(vrx, tmp, &rec, &read, &req, &viewed, &walked),
		          korvi::vrx_kvf::VIEW_YES)
		        << round;
		EXPECT_EQ(walked.whole, slow->num_elements <= korvi::vrx_kvf::walked_elements::MAX);
		// Whether it can be sent whole: its names differ without regard to case.
		bool distinct = true;
		for (uint32_t i = 0; i < slow->num_elements; i++)
			for (uint32_t j = i + 1; j < slow->num_elements; j++)
				distinct = distinct && strcasecmp(slow->elements[i].name, slow->elements[j].name) != 0;
		// The question about distinct names can be answered from the walk only when the walk
		// covers the whole record.
		if (walked.whole) {
			EXPECT_EQ(korvi::vrx_kvf::walked_distinct(&walked), distinct) << round;
		}
		distincts += distinct;
		struct vrx_message *searched = vrx_msg_new(tmp);
		ASSERT_TRUE(korvi::vrx_kvf::unpacked_view(&rec, viewed, searched, &walked)) << round;
		expect_same_unpack(vrx, slow, searched);
		hpool_free(rec.data);
		hpool_free(tmp);
	}
	// both kinds of entry were seen
	EXPECT_GT(distincts, 30);
	// Together with the bound above, this makes sure the seeded names gave enough entries of both
	// kinds; a change to the name list or the seed could otherwise leave one of them untested.
	EXPECT_LT(distincts, 270);

	// A record the walk does not read as unpacking does leaves the message
	// without elements.
	struct vrx_val rec = small_record(vrx, mem);
	ASSERT_NE(rec.data, nullptr);
	std::vector<uint8_t> odd(rec.data, rec.data + rec.length);
	// One zero byte behind the last element is enough for the view to refuse the record. The
	// message must then be as new, with no count and no array, so that a caller can still fill it
	// by unpacking.
	odd.push_back(0);
	struct vrx_val extra = {odd.data(), (uint32_t)odd.size()};
	struct vrx_message *u = vrx_msg_new(mem);
	EXPECT_FALSE(korvi::vrx_kvf::unpacked_view(&extra, record_dn(mem, vrx, &extra), u));
	EXPECT_EQ(u->num_elements, 0u);
	EXPECT_EQ(u->elements, nullptr);

	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        struct vrx_message *got = vrx_msg_new(ctx);
		        // The DN is made under the message, so freeing got below takes it along. With no
		        // message there is no DN either, and both failures end in the same branch.
		        struct vrx_dn *dn = got != nullptr ? record_dn(got, vrx, &rec) : nullptr;
		        if (dn == nullptr || !korvi::vrx_kvf::unpacked_view(&rec, dn, got)) {
			        // After a failure the message may exist but must hold no elements; half a
			        // result could be mistaken for an entry with fewer attributes.
			        EXPECT_TRUE(got == nullptr || got->num_elements == 0);
			        hpool_free(got);
			        return false;
		        }
		        return true;
	        },
	        [&](HPOOL_CTX *ctx) {
		        // The second callback builds the message both ways under ctx and compares them
		        // block by block, so the result is checked in full and not just for success.
		        struct vrx_message *slow = vrx_msg_new(ctx);
		        ASSERT_EQ(vrx_unpack_data(vrx, &rec, slow), 0);
		        struct vrx_message *fast = vrx_msg_new(ctx);
		        ASSERT_TRUE(korvi::vrx_kvf::unpacked_view(&rec, record_dn(ctx, vrx, &rec), fast));
		        expect_same_unpack(vrx, slow, fast);
	        });
	hpool_free(rec.data);
	hpool_free(mem);
}
