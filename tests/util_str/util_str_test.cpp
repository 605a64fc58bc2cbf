/*
 * Checks string comparison, parsing of booleans and sizes, tokenizing, substitution and URL
 * escaping, mostly from tables of input and expected output. Parsers get a result variable preset
 * to a wrong value, which exposes a success that stored nothing. Tokenizers move the caller's text
 * pointer along, so each call depends on the ones before it. Functions that allocate work in a
 * pool whose block count also shows whether a failed call left something behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/util_string.h>

#include "common/alloc_fail.h"

namespace {

TEST(StrCompare, Strwicmp)
{
	// strwicmp ignores blanks as well as case, while strequal ignores case alone, which is why "ab
	// c" and "abc" differ there.
	EXPECT_EQ(strwicmp("A b", "ab"), 0);
	EXPECT_EQ(strwicmp("log level", "LOGLEVEL"), 0);
	EXPECT_NE(strwicmp("ab", "abc"), 0);
	EXPECT_EQ(strwicmp(nullptr, nullptr), 0);
	// Null sorts before any string, and two nulls are equal.
	EXPECT_EQ(strwicmp(nullptr, "a"), -1);
	EXPECT_EQ(strwicmp("a", nullptr), 1);
	EXPECT_TRUE(strequal(nullptr, nullptr));
	EXPECT_FALSE(strequal("a", nullptr));
	EXPECT_TRUE(strequal("ABC", "abc"));
	EXPECT_FALSE(strequal("ab c", "abc"));
}

TEST(StrParse, Booleans)
{
	struct {
		const char *in;
		bool ok, value;
	} set_cases[] = {{"Yes", true, true}, {"TRUE", true, true}, {"o n", true, true},
	                 {"1", true, true},   {"Off", true, false}, {"no", true, false},
	                 {"0", true, false},  {"y", false, false},  {"2", false, false}};
	for (const auto &c : set_cases) {
		// Starts as the opposite of the expected value, so a call that returns true without
		// storing fails the check.
		bool v = !c.value;
		EXPECT_EQ(set_boolean(c.in, &v), c.ok) << c.in;
		if (c.ok) {
			EXPECT_EQ(v, c.value) << c.in;
		}
	}
	// Unlike set_boolean, this parser also takes whole numbers, with anything but zero being true.
	// "2" is therefore accepted here and refused above.
	struct {
		const char *in;
		bool ok, value;
	} conv_cases[] = {{"2", true, true},       {"-1", true, true}, {"0", true, false},  {"yes", true, true},
	                  {"maybe", false, false}, {"", false, false}, {"1x", false, false}};
	for (const auto &c : conv_cases) {
		bool v = !c.value;
		EXPECT_EQ(conv_str_bool(c.in, &v), c.ok) << c.in;
		if (c.ok) {
			EXPECT_EQ(v, c.value) << c.in;
		}
	}
	bool v;
	EXPECT_FALSE(conv_str_bool(nullptr, &v));
}

TEST(StrParse, Sizes)
{
	// Suffixes count in powers of 1024, so 10K is 10 * 1024 = 10240. One letter is allowed, with
	// either case and a blank before it; a further letter, as in 10KB, makes the text invalid.
	struct {
		const char *in;
		bool ok;
		uint64_t value;
	} cases[] = {
	        {"10K", true, 10240}, {"10 k", true, 10240},    {"1T", true, 1ull << 40}, {"1P", true, 1ull << 50},
	        {"5", true, 5},       {"3m", true, 3ull << 20}, {"2G", true, 2ull << 30}, {"10KB", false, 0},
	        {"K", false, 0},      {"10X", false, 0},        {"", false, 0},
	};
	for (const auto &c : cases) {
		// 77 marks the variable as untouched: a refused text must leave it alone.
		uint64_t v = 77;
		EXPECT_EQ(conv_str_size_error(c.in, &v), c.ok) << c.in;
		EXPECT_EQ(v, c.ok ? c.value : 77) << c.in;
	}
	uint64_t v = 0;
	EXPECT_TRUE(conv_str_u64("18446744073709551615", &v));
	EXPECT_EQ(v, UINT64_MAX);
	EXPECT_FALSE(conv_str_u64("12a", &v));
	EXPECT_FALSE(conv_str_u64("", &v));
	EXPECT_FALSE(conv_str_u64(nullptr, &v));
}

// Collects tokens until the tokenizer returns false. With ltrim, leading separators are skipped
// first, so two blanks in a row yield nothing between them; without it they yield an empty token.
// The tokens are copied into strings because the pool holding them is freed before the return.
std::vector<std::string> all_tokens(const char *text, bool ltrim, const char *sep = nullptr)
{
	std::vector<std::string> out;
	const char *p = text;
	char *tok;
	void *ctx = hpool_new(nullptr);
	while (ltrim ? next_token_hpool(ctx, &p, &tok, sep) : next_token_no_ltrim_hpool(ctx, &p, &tok, sep))
		out.emplace_back(tok);
	hpool_free(ctx);
	return out;
}

TEST(StrTokens, AllocatingForms)
{
	using V = std::vector<std::string>;
	EXPECT_EQ(all_tokens("a  b", true), (V{"a", "b"}));
	EXPECT_EQ(all_tokens("a  b", false), (V{"a", "", "b"}));
	EXPECT_EQ(all_tokens("x \"quoted phrase\" y", true), (V{"x", "quoted phrase", "y"}));
	EXPECT_EQ(all_tokens("ab\"c d", true), (V{"abc d"})); // open quote runs to the end
	EXPECT_EQ(all_tokens("a,b;c", true, ",;"), (V{"a", "b", "c"}));
	EXPECT_EQ(all_tokens("   ", true), V{});

	// A non-null marker, so that the NULL found afterwards must have been written by the failing
	// call. It is never dereferenced.
	char *tok = (char *)1;
	EXPECT_FALSE(next_token_hpool(nullptr, nullptr, &tok, nullptr));
	EXPECT_EQ(tok, nullptr);
}

TEST(StrTokens, FixedBufferResumesAfterTheCut)
{
	const char *p = "abcdef gh";
	// Four bytes hold three characters and the NUL. The cut token "abcdef" therefore comes back in
	// two pieces, and the position saved in p has already passed the 'd'.
	char buf[4];
	ASSERT_TRUE(next_token(&p, buf, nullptr, sizeof(buf)));
	EXPECT_STREQ(buf, "abc");
	ASSERT_TRUE(next_token(&p, buf, nullptr, sizeof(buf)));
	EXPECT_STREQ(buf, "ef"); // the fourth character was skipped
	ASSERT_TRUE(next_token(&p, buf, nullptr, sizeof(buf)));
	EXPECT_STREQ(buf, "gh");
	EXPECT_FALSE(next_token(&p, buf, nullptr, sizeof(buf)));
}

TEST(StrEdit, StringSub)
{
	// string_sub turns characters such as ; $ and quotes in the insert into underscores, but
	// all_string_sub puts the insert in as it is. A len of 0 still substitutes, so it does not
	// mean a buffer without room.
	struct {
		const char *in, *pattern, *insert;
		size_t len;
		bool once, all;
		const char *out;
	} cases[] = {
	        {"user=%U", "%U", "bob;rm", 64, false, false, "user=bob_rm"},
	        {"%U and %U", "%U", "x", 0, false, false, "x and x"},
	        {"%U and %U", "%U", "x", 0, true, false, "x and %U"},
	        {"%U", "%U", "$`\"';%\r\n", 64, false, false, "________"},
	        {"cmd %d", "%d", "a;b", 64, false, true, "cmd a;b"},
	        {"aaa", "a", "aa", 64, false, false, "aaaaaa"}, // inserts are not searched again
	        {"abc", "", "x", 64, false, false, "abc"},
	};
	for (const auto &c : cases) {
		char buf[64];
		strcpy(buf, c.in);
		if (c.all)
			all_string_sub(buf, c.pattern, c.insert, c.len);
		else if (c.once)
			string_sub_once(buf, c.pattern, c.insert, c.len);
		else
			string_sub(buf, c.pattern, c.insert, c.len);
		EXPECT_STREQ(buf, c.out) << c.in << " / " << c.insert;
	}
}

TEST(StrEdit, StringSubOverflowKeepsEarlierReplacements)
{
	// The first replacement lengthens 8 characters to 10, which fit in 11 with the NUL. The second
	// would make 12, one more than 11, hence "by 1" in the message, and the text stays as it was
	// after the first.
	char buf[16] = "%a %a %a";
	testing::internal::CaptureStderr();
	string_sub(buf, "%a", "wxyz", 11); // room for 10 characters
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_STREQ(buf, "wxyz %a %a");
	EXPECT_EQ(err, "ERROR: string overflow by 1 in string_sub(%a, 11)\n");
}

TEST(StrEdit, StringSubHpool)
{
	void *ctx = hpool_new(nullptr);
	char *r = string_sub_hpool(ctx, "a-%x-b-%x", "%x", "long'er");
	EXPECT_STREQ(r, "a-long_er-b-long_er");
	// The result block is exactly as large as the text with its NUL.
	EXPECT_EQ(hpool_get_size(r), strlen(r) + 1);
	EXPECT_STREQ(string_sub_hpool(ctx, "abcabc", "abc", ""), "");
	// An empty pattern gives NULL here, while string_sub leaves its buffer unchanged.
	EXPECT_EQ(string_sub_hpool(ctx, "abc", "", "x"), nullptr);
	EXPECT_EQ(string_sub_hpool(ctx, nullptr, "a", "x"), nullptr);
	hpool_free(ctx);
}

// Text that is not valid UTF-8 once aborted the process: the size pass found
// the pattern by bytes, the substitution (multibyte aware) did not. Both now
// search alike and such text gets the documented NULL; valid multibyte text
// is still replaced.
TEST(StrEdit, StringSubHpoolInvalidMultibyte)
{
	void *ctx = hpool_new(nullptr);
	EXPECT_EQ(string_sub_hpool(ctx, "ab\xff\xfe", "\xff\xfe", "x"), nullptr);
	EXPECT_EQ(string_sub_hpool(ctx, "ab\xff\xfe", "\xff\xfe", "longer"), nullptr);
	EXPECT_STREQ(string_sub_hpool(ctx, "ab\xff\xfe", "b", "x"), "ax\xff\xfe"); // one byte: no conversion
	EXPECT_STREQ(string_sub_hpool(ctx, "\xc3\xa9t\xc3\xa9", "\xc3\xa9", "e"), "ete");
	// Only the semicolon of the insert becomes an underscore; the multibyte character before it
	// goes in whole.
	EXPECT_STREQ(string_sub_hpool(ctx, "x\xc3\xa9-%u-\xc3\xa9", "%u", "\xe2\x82\xac;"),
	             "x\xc3\xa9-\xe2\x82\xac_-\xc3\xa9");
	// The pool itself and the three successful results make four blocks, so the calls that
	// returned NULL left none.
	EXPECT_EQ(hpool_total_blocks(ctx), 4u);
	hpool_free(ctx);
}

TEST(StrEdit, StringSubHpoolAllocFailures)
{
	// The second text holds multibyte characters, so the failures are also tried on text that is
	// not plain ASCII. After success two blocks remain, the pool and the result, so working memory
	// must be gone.
	for (const char *src : {"a-%x-b-%x", "\xc3\xa9-%x-\xc3\xa9"}) {
		korvi::test::run_alloc_failures(
		        [src](HPOOL_CTX *ctx) { return string_sub_hpool(ctx, src, "%x", "long'er") != nullptr; },
		        [](HPOOL_CTX *ctx) { EXPECT_EQ(hpool_total_blocks(ctx), 2u); });
	}
}

TEST(StrEdit, ReplaceAndAlphaCopy)
{
	// The two bytes of the accented letter must survive while the dots around it change.
	char s[] = "a.b.c\xc3\xa9.d";
	string_replace(s, '.', '/');
	EXPECT_STREQ(s, "a/b/c\xc3\xa9/d");

	char dest[16];
	EXPECT_STREQ(alpha_strcpy(dest, "ab-\xe9Z9", nullptr, sizeof(dest)), "ab__Z9");
	// The third argument lists further characters to keep, here the hyphen that the line above
	// turned into an underscore.
	EXPECT_STREQ(alpha_strcpy(dest, "ab-c d", "-", sizeof(dest)), "ab-c_d");
	EXPECT_STREQ(alpha_strcpy(dest, "abcdef", nullptr, 4), "abc");
	EXPECT_STREQ(alpha_strcpy(dest, nullptr, nullptr, sizeof(dest)), "");
}

TEST(StrEdit, AlphaCopyToNullRefused)
{
	EXPECT_EQ(alpha_strcpy(nullptr, "a", nullptr, 4), nullptr);
}

TEST(StrUrl, Escaping)
{
	void *ctx = hpool_new(nullptr);
	EXPECT_STREQ(rfc1738_escape(ctx, "a b"), "a%20b");
	// A percent sign is escaped like any other special character, so escaping twice changes the
	// text again. The _unescaped form leaves percent signs alone and suits text that is partly
	// escaped already.
	EXPECT_STREQ(rfc1738_escape(ctx, "%41"), "%2541");
	EXPECT_STREQ(rfc1738_escape_unescaped(ctx, "%41 x"), "%41%20x");
	EXPECT_STREQ(rfc1738_escape(ctx, "a/b"), "a/b");
	EXPECT_STREQ(rfc1738_escape_part(ctx, "a/b?c=d&e@f;g:h"), "a%2Fb%3Fc%3Dd%26e%40f%3Bg%3Ah");
	EXPECT_STREQ(rfc1738_escape(ctx, "\x01\x7f\xc3<>\"#{}|\\^~[]`'"),
	             "%01%7F%C3%3C%3E%22%23%7B%7D%7C%5C%5E%7E%5B%5D%60%27");
	hpool_free(ctx);

	// Unescaping works in place. "%00" gives a percent sign and not a NUL, which would have ended
	// the string early, and sequences that are cut short or not hexadecimal stay as they are.
	struct {
		const char *in, *out;
	} cases[] = {{"%41", "A"},   {"%%", "%"},          {"%00", "%"},      {"x%4", "x%4"},
	             {"%zz", "%zz"}, {"a%2fb%2F", "a/b/"}, {"plain", "plain"}};
	for (const auto &c : cases) {
		char buf[32];
		strcpy(buf, c.in);
		rfc1738_unescape(buf);
		EXPECT_STREQ(buf, c.out) << c.in;
	}
}

} // namespace
