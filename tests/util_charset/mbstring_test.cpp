// Multibyte (_m) and UTF-16 (_w) string functions.

#include <gtest/gtest.h>

#include <korvi/charset.h>
#include <korvi/hpool.h>

#include <string>
#include <vector>

namespace {

// Reduces a comparison result to -1, 0 or 1, because the functions under test may return a code
// point difference of any size.
int sign(int v)
{
	return (v > 0) - (v < 0);
}

TEST(MbString, CaseInsensitiveCompare)
{
	struct {
		const char *a, *b;
		int expect_sign;
	} cases[] = {
	        {"abc", "ABC", 0},
	        {"a", "B", 1}, // code point difference 0x61 - 0x42
	        {"abc", "abc\xC3\xA9", 1},
	        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},
	        {"\xD0\xB0", "\xD0\x90", 0},
	        {"x\xFF", "X\xFF", 0}, // undecodable: byte-wise from there
	        {"", "", 0},
	        {"a", "", 1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(sign(strcasecmp_m(c.a, c.b)), c.expect_sign) << c.a << " vs " << c.b;
	}
	// A null string sorts before any other and equals another null, so callers may pass either
	// argument as null.
	EXPECT_EQ(strcasecmp_m(nullptr, "a"), -1);
	EXPECT_EQ(strcasecmp_m("a", nullptr), 1);
	EXPECT_EQ(strcasecmp_m(nullptr, nullptr), 0);
	EXPECT_EQ(strcasecmp_m("a", "B"), 0x61 - 0x42);

	EXPECT_EQ(strncasecmp_m("abc", "xyz", 0), 0);
	EXPECT_EQ(strncasecmp_m("abcX", "ABCy", 3), 0);
	EXPECT_NE(strncasecmp_m("abcX", "ABCy", 4), 0);
	// The limit counts characters, not bytes: 1 covers both bytes of the accented letter, and the
	// differing 'a' and 'b' after it are not reached.
	EXPECT_EQ(strncasecmp_m("\xC3\xA9"
	                        "a",
	                        "\xC3\x89"
	                        "b",
	                        1),
	          0);
	EXPECT_TRUE(strequal_m("Share", "sHARE"));
	EXPECT_FALSE(strequal_m("Share", "Shares"));
	EXPECT_TRUE(strcsequal(nullptr, nullptr));
	EXPECT_FALSE(strcsequal("a", nullptr));
	EXPECT_FALSE(strcsequal("a", "A"));
}

TEST(MbString, Lengths)
{
	const char *mixed = "\xC3\xA9\xF0\x9F\x98\x80"; // U+00E9 U+1F600
	// The length counts UTF-16 units by default: one for U+00E9 and two for U+1F600. The same text
	// takes 2 + 4 bytes in UTF-8, and one for each character in a DOS charset.
	EXPECT_EQ(strlen_m(mixed), 3u);
	EXPECT_EQ(strlen_m("abc"), 3u);
	EXPECT_EQ(strlen_m(nullptr), 0u);
	EXPECT_EQ(strlen_m_term(""), 1u);
	// This variant adds the terminator only to non-empty text: "" gives 0, where strlen_m_term
	// gives 1, and "ab" gives 3.
	EXPECT_EQ(strlen_m_term_null(""), 0u);
	EXPECT_EQ(strlen_m_term_null("ab"), 3u);
	EXPECT_EQ(strlen_m_ext(mixed, CHARSET_UNIX, CHARSET_UTF8), 6u);
	EXPECT_EQ(strlen_m_ext(mixed, CHARSET_UNIX, CHARSET_DOS), 2u);
	// An undecodable byte counts as the invalid code point.
	EXPECT_EQ(strlen_m("a\xFF"), 3u);
	// The invalid code point is charged at the largest size, two UTF-16 units or four UTF-8 bytes,
	// which gives 1 + 2 and 1 + 4.
	EXPECT_EQ(strlen_m_ext("a\xFF", CHARSET_UNIX, CHARSET_UTF8), 5u);
	EXPECT_EQ(strlen_m_ext_term(nullptr, CHARSET_UNIX, CHARSET_UTF8), 0u);
}

TEST(MbString, Searches)
{
	const char *s = "a\xC3\xA9/b\xC3\xA9/c";
	// The byte offsets are a 0, U+00E9 1 to 2, '/' 3, b 4, U+00E9 5 to 6, '/' 7 and c 8; the
	// pointers returned are byte positions, not character counts.
	EXPECT_EQ(strchr_m(s, '/'), s + 3);
	EXPECT_EQ(strrchr_m(s, '/'), s + 7);
	EXPECT_EQ(strchr_m(s, 'b'), s + 4);
	EXPECT_EQ(strrchr_m(s, 'c'), s + 8);
	EXPECT_EQ(strchr_m(s, 'z'), nullptr);
	EXPECT_EQ(strchr_m(nullptr, 'a'), nullptr);
	EXPECT_EQ(strrchr_m("", 'a'), nullptr);
	// The byte before the last match is part of a multibyte character: the
	// search decodes from the start and still finds it.
	const char *t = "xA\xC3\xA9"
	                "A";
	EXPECT_EQ(strrchr_m(t, 'A'), t + 4);

	EXPECT_EQ(strstr_m(s, ""), s);
	EXPECT_EQ(strstr_m(s, "/"), s + 3);
	const char *p = "plain text";
	EXPECT_EQ(strstr_m(p, "in t"), p + 3);
	EXPECT_EQ(strstr_m(p, "nope"), nullptr);
	EXPECT_EQ(strstr_m(s, "b\xC3\xA9/"), s + 4);
	EXPECT_EQ(strstr_m(s, "\xC3\xA9/c"), s + 5);
	EXPECT_EQ(strstr_m(s, "\xC3\xA9/d"), nullptr);

	EXPECT_EQ(count_chars_m(s, '/'), 2u);
	EXPECT_TRUE(strhaslower("AB\xC3\xA9"));
	EXPECT_FALSE(strhaslower("AB\xC3\x89"
	                         "1"));
	EXPECT_TRUE(strhasupper("ab\xC3\x89"));
	EXPECT_FALSE(strhasupper("ab\xC3\xA9"));
}

TEST(MbString, Transforms)
{
	void *ctx = hpool_named_const(nullptr, 0, "mbstring test");
	char buf[] = "a/b\xC3\xA9/c";
	string_replace_m(buf, '/', '\\');
	EXPECT_STREQ(buf, "a\\b\xC3\xA9\\c");
	string_replace_m(nullptr, 'a', 'b');

	char *low = strlower_hpool(ctx, "MiXeD \xC3\x89T\xC3\x89 \xD0\x9F");
	ASSERT_NE(low, nullptr);
	EXPECT_STREQ(low, "mixed \xC3\xA9t\xC3\xA9 \xD0\xBF");
	// The pool name of the result is the string itself, so it can be recognised in a listing of
	// the pool.
	EXPECT_STREQ(hpool_get_name(low), low);
	EXPECT_EQ(strlower_hpool(ctx, "bad\xFF"), nullptr);
	EXPECT_EQ(strlower_hpool(ctx, nullptr), nullptr);

	char *up = strupper_hpool(ctx, "stra\xC3\x9F"
	                               "e \xC3\xBF");
	ASSERT_NE(up, nullptr);
	// U+00DF has no upper case of a single code point and stays as it is, while U+00FF becomes
	// U+0178, encoded as C5 B8.
	EXPECT_STREQ(up, "STRA\xC3\x9F"
	                 "E \xC5\xB8");
	char *upn = strupper_hpool_n(ctx, "abc\xC3\xA9xyz", 5);
	ASSERT_NE(upn, nullptr);
	// The count is in bytes: 5 covers "abc" and both bytes of U+00E9, so "xyz" is dropped.
	EXPECT_STREQ(upn, "ABC\xC3\x89");
	// A count that ends inside a character leaves it undecodable.
	EXPECT_EQ(strupper_hpool_n(ctx, "ab\xC3\xA9", 3), nullptr);
	EXPECT_STREQ(hpool_strdup_upper(ctx, "x"), "X");
	EXPECT_EQ(strupper_hpool(ctx, nullptr), nullptr);
	_hpool_free(ctx, __location__);
}

// Copies a literal into a modifiable vector with its terminating zero, as the in-place case
// functions need. An empty literal gives a single zero unit.
std::vector<smb_ucs2_t> w(const char16_t *s)
{
	std::vector<smb_ucs2_t> v;
	for (; *s; s++) {
		v.push_back(*s);
	}
	v.push_back(0);
	return v;
}

TEST(WideString, Functions)
{
	auto s = w(u"a/b/c\u00e9");
	EXPECT_EQ(strlen_w(s.data()), 6u);
	EXPECT_EQ(strnlen_w(s.data(), 3), 3u);
	EXPECT_EQ(strchr_w(s.data(), '/'), s.data() + 1);
	// strchr_w can find the terminator, here at index 6, whereas strrchr_w returns null when asked
	// for it.
	EXPECT_EQ(strchr_w(s.data(), 0), s.data() + 6);
	EXPECT_EQ(strrchr_w(s.data(), '/'), s.data() + 3);
	EXPECT_EQ(strrchr_w(s.data(), 0), nullptr);
	EXPECT_EQ(strnrchr_w(s.data(), '/', 2), s.data() + 1);
	EXPECT_EQ(strnrchr_w(s.data(), '/', 3), nullptr);
	EXPECT_EQ(strnrchr_w(s.data(), '/', 0), nullptr);
	auto empty = w(u"");
	EXPECT_EQ(strrchr_w(empty.data(), 'a'), nullptr);

	auto hi = w(u"x\uff80y");
	// Where char is signed, (char)0x80 widens to 0xFF80, which is the unit placed in the text.
	EXPECT_EQ(strchr_wa(hi.data(), (char)0x80), hi.data() + 1);

	auto find = w(u"b/c");
	EXPECT_EQ(strstr_w(s.data(), find.data()), s.data() + 2);
	auto miss = w(u"b/d");
	EXPECT_EQ(strstr_w(s.data(), miss.data()), nullptr);
	// An empty search string finds nothing here, unlike strstr_m, which returns the start of the
	// text.
	EXPECT_EQ(strstr_w(s.data(), empty.data()), nullptr);

	auto abc = w(u"abc");
	EXPECT_EQ(strcmp_wa(abc.data(), "abc"), 0);
	EXPECT_LT(strcmp_wa(abc.data(), "abd"), 0);
	EXPECT_GT(strcmp_wa(abc.data(), "ab"), 0);
	auto e = w(u"\u00e9");
	EXPECT_GT(strcmp_wa(e.data(), "\xE9"), 0) << "a high byte never matches a unit";

	auto upper = w(u"ABC\u00c9");
	// The return value tells whether any unit changed, so text already in upper case gives false
	// and stays as it was.
	EXPECT_FALSE(strupper_w(upper.data()));
	EXPECT_EQ(upper, w(u"ABC\u00c9"));
	EXPECT_TRUE(strlower_w(upper.data()));
	EXPECT_EQ(upper, w(u"abc\u00e9"));
	EXPECT_EQ(toupper_w(u'\u00e9'), u'\u00c9');
}

} // namespace
