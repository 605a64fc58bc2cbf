/*
 * Pins down the string helpers, the wildcard matchers and the address list converters, partly with
 * literal results and partly against outside programs: iconv judges the case mapping, /bin/sh
 * judges the escaping. Inputs sit in tables or literals, and functions that edit in place get a
 * writable copy first. The tests share no state, so they can run in any order. The allocation
 * failure tests hand a lambda to a common runner; the lambda returns true only when its whole job
 * succeeded and false when memory ran out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/platform_string.h>
#include <korvi/platform_wildcard.h>

#include "common/alloc_fail.h"
#include "common/command.h"
#include "common/temp_dir.h"

using korvi::test::command_output;

namespace {

// The text goes through a file, so quotes and broken bytes in it need no shell quoting. The two
// charset names and the path enter the command as they are and must be plain words. dir has to
// live until the command has finished reading.
std::string iconv_of(const std::string &text, const char *from, const char *to)
{
	korvi::test::temp_dir dir("iconv");
	std::string in = dir.write("in", text);
	return command_output(std::string("iconv -f ") + from + " -t " + to + " " + in);
}

// Inside single quotes sh takes everything literally except the quote itself. That one closes the
// string, adds an escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string shell_quote(const std::string &s)
{
	std::string out = "'";
	for (char c : s) {
		if (c == '\'') {
			out += "'\\''";
		} else {
			out += c;
		}
	}
	return out + "'";
}

// Case changes against glibc's own upper/lower mapping through iconv's
// UTF-16LE form, and the converters on the way.
TEST(Strings, CaseAgainstGlibc)
{
	// The sharp s stays as it is in upper case, because the mapping goes character by character.
	// Its literal is split before the "e", which the hex escape would otherwise swallow as one
	// more digit.
	const struct {
		const char *in;
		const char *upper;
		const char *lower;
	} rows[] = {
	        {"abc", "ABC", "abc"},
	        {"MiXeD 09_!", "MIXED 09_!", "mixed 09_!"},
	        {"stra\xc3\x9f"
	         "e",
	         "STRA\xc3\x9f"
	         "E",
	         "stra\xc3\x9f"
	         "e"},
	        {"caf\xc3\xa9", "CAF\xc3\x89", "caf\xc3\xa9"},
	        {"\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
	        {"\xd0\xb4\xd0\xbe\xd0\xbc", "\xd0\x94\xd0\x9e\xd0\x9c", "\xd0\xb4\xd0\xbe\xd0\xbc"},
	};
	for (const auto &r : rows) {
		// Both functions change the text in place, so each gets its own copy of the row.
		char up[64], low[64];
		snprintf(up, sizeof(up), "%s", r.in);
		snprintf(low, sizeof(low), "%s", r.in);
		EXPECT_TRUE(strupper_m(up));
		EXPECT_TRUE(strlower_m(low));
		EXPECT_STREQ(up, r.upper) << r.in;
		EXPECT_STREQ(low, r.lower) << r.in;
		// The UTF-16 form our converter used is the one iconv makes.
		EXPECT_EQ(iconv_of(up, "UTF-8", "UTF-16LE"), iconv_of(r.upper, "UTF-8", "UTF-16LE"));
		// These characters take one UTF-16 unit of two bytes each, so half the byte count is the
		// number of characters: "caf\xc3\xa9" is 5 bytes in UTF-8, 8 in UTF-16LE, and counts as 4.
		EXPECT_EQ(str_charnum(r.in), iconv_of(r.in, "UTF-8", "UTF-16LE").size() / 2) << r.in;
	}
	// CP850 and UTF-8 agree on the upper-cased text.
	char e[16] = "\xc3\xa9t\xc3\xa9";
	ASSERT_TRUE(strupper_m(e));
	EXPECT_EQ(iconv_of(e, "UTF-8", "CP850"), "\x90T\x90");

	// A broken multibyte tail: false, and the text stays terminated.
	char bad[8] = "ab\xff\xfe";
	EXPECT_FALSE(strupper_m(bad));
	// Only the good characters before the broken tail are compared; what becomes of the tail
	// itself is left open.
	EXPECT_EQ(strncmp(bad, "AB", 2), 0);
	char bad2[8] = "AB\xff\xfe";
	EXPECT_FALSE(strlower_m(bad2));
	EXPECT_LE(strlen(bad2), 4u);

	char n1[8] = "AbC", n2[8] = "AbC";
	// A second argument of 1 gives upper case, 0 gives lower case.
	strnorm(n1, 1);
	strnorm(n2, 0);
	EXPECT_STREQ(n1, "ABC");
	EXPECT_STREQ(n2, "abc");
}

TEST(Strings, ComparisonAndLists)
{
	// Two null pointers count as equal, a null and a string do not.
	EXPECT_TRUE(strnequal(nullptr, nullptr, 3));
	EXPECT_FALSE(strnequal("a", nullptr, 3));
	char a1[] = "a", a2[] = "a";
	// A length of 0 means "not equal" even for the same text, unlike strncasecmp, which would call
	// it a match.
	EXPECT_FALSE(strnequal(a1, a2, 0));
	// Case is ignored: the first three letters agree, the fourth is L against p.
	EXPECT_TRUE(strnequal("HELLO", "help", 3));
	EXPECT_FALSE(strnequal("HELLO", "help", 4));

	// The last argument turns on case sensitivity. Comma, semicolon, blank, tab and newline all
	// separate entries here, and double quotes keep a blank inside one entry.
	EXPECT_TRUE(in_list("B", "a, b; c", false));
	EXPECT_FALSE(in_list("B", "a, b; c", true));
	EXPECT_TRUE(in_list("c", "a\tb\nc", true));
	EXPECT_TRUE(in_list("two words", "x \"two words\"", true));
	EXPECT_FALSE(in_list("x", nullptr, false));

	EXPECT_TRUE(validate_net_name("server1", "\\/:", 15));
	EXPECT_FALSE(validate_net_name("ser/ver", "\\/:", 15));
	// The length limits how far the name is checked: the slash is the seventh character, so a
	// limit of 6 stops short of it.
	EXPECT_TRUE(validate_net_name("server/", "\\/:", 6));
	EXPECT_FALSE(validate_net_name(nullptr, "x", 3));
}

TEST(Strings, TrimCopyPositions)
{
	// f is the character stripped from the front and b the one stripped from the back; 0 leaves
	// that end alone. changed is the expected return value, true only if something was removed.
	const struct {
		const char *in;
		char f, b;
		const char *out;
		bool changed;
	} rows[] = {
	        {"xxaxx", 'x', 'x', "a", true},
	        {"xxx", 'x', 'x', "", true},
	        {"a", 'x', 'x', "a", false},
	        {"xxa", 'x', 0, "a", true},
	        {"axx", 0, 'x', "a", true},
	        {"xax", 0, 0, "xax", false},
	        {"\xc3\xa9x", 0, 'x', "\xc3\xa9", true},
	};
	for (const auto &r : rows) {
		char buf[16];
		snprintf(buf, sizeof(buf), "%s", r.in);
		EXPECT_EQ(trim_char(buf, r.f, r.b), r.changed) << r.in;
		EXPECT_STREQ(buf, r.out) << r.in;
	}
	// With no character before the terminator, there is nothing to look at from the back, and the
	// array has no spare byte.
	char empty[1] = "";
	EXPECT_FALSE(trim_char(empty, 'x', 'x'));

	char dst[8];
	// The filler makes a missing terminator visible. The count leaves the terminator out, so
	// copying 3 characters writes 4 bytes.
	memset(dst, 'Z', sizeof(dst));
	StrnCpy(dst, "abcdef", 3);
	EXPECT_STREQ(dst, "abc");
	StrnCpy(dst, nullptr, 3);
	EXPECT_STREQ(dst, "");
	EXPECT_EQ(StrnCpy(nullptr, "a", 1), nullptr);

	char t[8] = "abcdef";
	EXPECT_STREQ(string_truncate(t, 2), "ab");
	EXPECT_EQ(string_truncate(nullptr, 2), nullptr);

	// Two terminated strings and a lone 'd' without a terminator. From offset 0 the next string
	// starts at 3, from 3 at 5; from 5 the end of the buffer comes before any zero byte, so the
	// answer is null.
	const char blob[] = {'a', 'b', 0, 'c', 0, 'd'};
	EXPECT_EQ(skip_string(blob, sizeof(blob), blob), blob + 3);
	EXPECT_EQ(skip_string(blob, sizeof(blob), blob + 3), blob + 5);
	EXPECT_EQ(skip_string(blob, sizeof(blob), blob + 5), nullptr);
	EXPECT_EQ(skip_string(nullptr, 3, blob), nullptr);
	char pb[] = "ab\0cd";
	EXPECT_EQ(push_skip_string(pb), pb + 3);

	// Counting runs from the right and the result is a byte position: the two-byte character fills
	// offsets 3 and 4, so the slashes sit at 1, 5 and 7. There is no fourth one.
	const char *s = "a/b\xc3\xa9/c/d";
	EXPECT_EQ(strnrchr_m(s, '/', 1), s + 7);
	EXPECT_EQ(strnrchr_m(s, '/', 2), s + 5);
	EXPECT_EQ(strnrchr_m(s, '/', 4), nullptr);

	HPOOL_CTX *frame = hpool_stackframe();
	char tmp[8];
	char *dst2 = nullptr, *to_free = nullptr;
	// "ab/c" needs 5 bytes with its terminator and fits into tmp, so nothing is left to free.
	// "abcd/efg" needs 9, one more than tmp has, and comes back in a separate buffer that both
	// pointers name. The returned length leaves the terminator out.
	EXPECT_EQ(full_path_tos("ab", "c", tmp, sizeof(tmp), &dst2, &to_free), 4);
	EXPECT_EQ(dst2, tmp);
	EXPECT_EQ(to_free, nullptr);
	EXPECT_EQ(full_path_tos("abcd", "efg", tmp, sizeof(tmp), &dst2, &to_free), 8);
	EXPECT_STREQ(dst2, "abcd/efg");
	EXPECT_EQ(dst2, to_free);
	hpool_free(frame);
}

TEST(Strings, SubstitutionDefusesEveryUnsafeCharacter)
{
	HPOOL_CTX *ctx = hpool_init("test");
	// Unsafe characters are replaced in the inserted text only, and hpool_all_string_sub inserts
	// it untouched.
	EXPECT_STREQ(hpool_string_sub(ctx, "a%b", "%b", "a;b"), "aa_b");
	EXPECT_STREQ(hpool_all_string_sub(ctx, "a%b", "%b", "a;b"), "aa;b");
	const std::string unsafe = "`\"';$%\r\n|&<>()\\";
	std::string expect = "[" + std::string(unsafe.size(), '_') + " *?.~-]";
	EXPECT_EQ(hpool_string_sub(ctx, "[%u]", "%u", (unsafe + " *?.~-").c_str()), expect);
	// The first flag replaces unsafe characters, the second stops after one replacement, and the
	// third spares a '$' at the very end of the insert, as in "a$b$", where only the inner one
	// turns into '_'.
	EXPECT_STREQ(hpool_string_sub2(ctx, "%m %m", "%m", "host$", true, false, true), "host$ host$");
	EXPECT_STREQ(hpool_string_sub2(ctx, "%m", "%m", "a$b$", true, false, true), "a_b$");
	EXPECT_STREQ(hpool_string_sub2(ctx, "%m %m", "%m", "x", true, true, false), "x %m");
	// The search goes on behind the inserted text. Otherwise an insert that contains the pattern
	// would be replaced again without end.
	EXPECT_STREQ(hpool_string_sub(ctx, "aaa", "a", "aa"), "aaaaaa");
	EXPECT_STREQ(hpool_string_sub(ctx, "long-long", "long", ""), "-");
	// An empty pattern or a null source gives null, not an unchanged copy.
	EXPECT_EQ(hpool_string_sub(ctx, "a", "", "b"), nullptr);
	EXPECT_EQ(hpool_string_sub(ctx, nullptr, "a", "b"), nullptr);

	char *r = hpool_strdup(nullptr, "cmd %u");
	// The string may move when it grows, so the returned pointer has to take the place of the old
	// one.
	r = realloc_string_sub(r, "%u", "x;rm -rf /|y");
	EXPECT_STREQ(r, "cmd x_rm -rf /_y");
	hpool_free(r);
	EXPECT_EQ(realloc_string_sub(nullptr, "a", "b"), nullptr);

	// The list ends at its null entry. Its strings are allocated under the list, so they belong to
	// it while they are being replaced.
	char **list = hpool_array(ctx, char *, 3);
	list[0] = hpool_strdup(list, "a %u b");
	list[1] = hpool_strdup(list, "%u%u");
	list[2] = nullptr;
	EXPECT_TRUE(str_list_substitute(list, "%u", "$(id)"));
	EXPECT_STREQ(list[0], "a __id_ b");
	EXPECT_STREQ(list[1], "__id___id_");
	EXPECT_FALSE(str_list_substitute(nullptr, "%u", "x"));

	fstring f = "x %a x";
	fstring_sub(f, "%a", "y");
	EXPECT_STREQ(f, "x y x");
	hpool_free(ctx);
}

TEST(Strings, SubstitutionUnderAllocationFailure)
{
	// The insert is longer than the pattern, so the result cannot fit in the space of the source.
	// The second lambda has nothing to clean up.
	korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *ctx) { return hpool_string_sub(ctx, "%a-%a-%a", "%a", "longer text") != nullptr; },
	        [](HPOOL_CTX *ctx) { (void)ctx; });
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		char **list = hpool_array(ctx, char *, 2);
		if (list == nullptr) {
			return false;
		}
		list[0] = hpool_strdup(list, "%a%a");
		list[1] = nullptr;
		bool ok = list[0] != nullptr && str_list_substitute(list, "%a", "grown");
		if (!ok) {
			hpool_free(list);
		}
		return ok;
	});
}

// The matchers and the address list parser with each allocation failing in
// turn: out of memory is a "no" (or fewer entries), never a wrong "yes".
TEST(Strings, MatchingUnderAllocationFailure)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *) {
		// Each answer goes into its own variable, so a failed match does not skip the calls after
		// it, as one long && would.
		bool listed = in_list("beta", "alpha, BETA gamma", false);
		bool wild = unix_wild_match("Fo?*", "foobar");
		bool dos = ms_fnmatch("*.TXT", "a.txt", true, false) == 0;
		struct ip_service *svc = nullptr;
		int n = ipstr_list_parse("10.0.0.1:389,10.0.0.2:636", &svc);
		// Out of memory drops entries as if they did not parse; the ones
		// kept are right.
		for (int i = 0; i < n; i++)
			EXPECT_TRUE(svc[i].port == 389 || svc[i].port == 636);
		// The count is tested first, because svc[1] exists only when both entries were kept.
		bool parsed = n == 2 && svc[1].port == 636;
		free(svc);
		return listed && wild && dos && parsed;
	});
}

TEST(Strings, NumbersAndSizes)
{
	// Suffixes stand for powers of 1024 in either case, with a blank allowed before them: "10k" is
	// 10 * 1024. Text after the suffix, a missing number or an unknown letter gives 0, which is
	// also the answer for null.
	const struct {
		const char *in;
		uint64_t out;
	} sizes[] = {{"10k", 10240},
	             {"1 T", UINT64_C(1099511627776)},
	             {"3M", 3u << 20},
	             {"2g", UINT64_C(2) << 30},
	             {"1P", UINT64_C(1) << 50},
	             {"123", 123},
	             {"10KB", 0},
	             {"", 0},
	             {"K", 0},
	             {"5X", 0}};
	for (const auto &s : sizes) {
		EXPECT_EQ(conv_str_size(s.in), s.out) << s.in;
	}
	EXPECT_EQ(conv_str_size(nullptr), 0u);

	HPOOL_CTX *frame = hpool_stackframe();
	// A leading 0 is put before the octal digits, so 0 itself becomes "00"; -1 is the exception
	// and stays decimal.
	EXPECT_STREQ(octal_string(-1), "-1");
	EXPECT_STREQ(octal_string(0755), "0755");
	EXPECT_STREQ(octal_string(0), "00");
	hpool_free(frame);

	const char *end = nullptr;
	// Leading blanks are skipped and end is left on the first character behind the number. Input
	// without a number gives the largest value, and null input also sets end to null.
	EXPECT_EQ(STR_TO_SMB_BIG_UINT("  42abc", &end), 42u);
	EXPECT_STREQ(end, "abc");
	EXPECT_EQ(STR_TO_SMB_BIG_UINT("x", &end), UINT64_MAX);
	EXPECT_EQ(STR_TO_SMB_BIG_UINT(nullptr, &end), UINT64_MAX);
	EXPECT_EQ(end, nullptr);
}

// The port is kept as a plain number beside the address, not inside the sockaddr. The structure is
// cleared first so that its unused bytes have a known value. The address must be a valid dotted
// quad.
struct ip_service v4(const char *a, unsigned port)
{
	struct ip_service s;
	memset(&s, 0, sizeof(s));
	auto *sin = (struct sockaddr_in *)&s.ss;
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, a, &sin->sin_addr);
	s.port = port;
	return s;
}

TEST(Strings, IpListBothWays)
{
	struct ip_service svc[3] = {v4("10.0.0.1", 53), v4("10.0.0.2", 139), {}};
	auto *sin6 = (struct sockaddr_in6 *)&svc[2].ss;
	sin6->sin6_family = AF_INET6;
	inet_pton(AF_INET6, "fe80::1", &sin6->sin6_addr);
	svc[2].port = 445;
	char *text = nullptr;
	ASSERT_NE(ipstr_list_make(&text, svc, 3), nullptr);
	// The brackets keep the colons of an IPv6 address apart from the one before the port.
	EXPECT_STREQ(text, "10.0.0.1:53,10.0.0.2:139,[fe80::1]:445");

	struct ip_service *back = nullptr;
	ASSERT_EQ(ipstr_list_parse(text, &back), 3);
	char buf[64];
	EXPECT_STREQ(inet_ntop(AF_INET, &((struct sockaddr_in *)&back[1].ss)->sin_addr, buf, sizeof(buf)), "10.0.0.2");
	EXPECT_EQ(back[0].port, 53u);
	EXPECT_EQ(back[1].port, 139u);
	EXPECT_EQ(back[2].ss.ss_family, AF_INET6);
	EXPECT_EQ(back[2].port, 445u);
	free(back);
	ipstr_list_free(text);

	// Entries that name no numeric address or no port are left out.
	back = nullptr;
	ASSERT_EQ(ipstr_list_parse("bad:1,10.0.0.3,[fe80::2:2,10.0.0.4:88,host.example:53", &back), 1);
	EXPECT_EQ(back[0].port, 88u);
	free(back);
	back = nullptr;
	EXPECT_EQ(ipstr_list_parse("nothing", &back), 0);
	EXPECT_EQ(back, nullptr);
	EXPECT_EQ(ipstr_list_make(nullptr, svc, 1), nullptr);
}

TEST(Strings, FormattingWrappers)
{
	fstring f;
	std::string longer(300, 'x');
	// As with snprintf, the result is the full length of 300, though only 255 characters fit.
	EXPECT_EQ(fstr_sprintf(f, "%s", longer.c_str()), 300);
	EXPECT_EQ(strlen(f), 255u);

	HPOOL_CTX *ctx = hpool_init("append");
	// These three carry the state from call to call, and a null string with size 0 is the starting
	// point.
	char *s = nullptr;
	ssize_t len = 0;
	size_t bufsize = 0;
	sprintf_append(ctx, &s, &len, &bufsize, "%s", "abc");
	EXPECT_EQ(bufsize, 128u);
	for (int i = 0; i < 100; i++) {
		sprintf_append(ctx, &s, &len, &bufsize, "%03d", i);
	}
	// 3 characters plus 100 times 3 make 303. With the terminator that is too much for 256 bytes,
	// which puts the buffer at 512.
	EXPECT_EQ(len, 303);
	EXPECT_EQ(bufsize, 512u);
	EXPECT_EQ(strncmp(s, "abc000001", 9), 0);
	hpool_free(ctx);

	char *up = nullptr;
	// The length counts bytes: five characters, one of them two bytes long, give 6.
	EXPECT_EQ(asprintf_strupper_m(&up, "%s-%d", "ab\xc3\xa9", 1), 6);
	EXPECT_STREQ(up, "AB\xc3\x89-1");
	free(up);
	ctx = hpool_init("case");
	// The case change covers the finished text, so letters of the format change as well as the
	// arguments.
	EXPECT_STREQ(hpool_asprintf_strupper_m(ctx, "x%sy", "z"), "XZY");
	EXPECT_STREQ(hpool_asprintf_strlower_m(ctx, "X%sY", "Z"), "xzy");
	hpool_free(ctx);
}

TEST(Strings, SprintfAppendAllocationFailure)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		char *s = nullptr;
		ssize_t len = 0;
		size_t bufsize = 4;
		// The loop does not stop at a failure. Later calls must leave the negative length and the
		// null pointer as they are, since both are looked at only after the last round.
		for (int i = 0; i < 10; i++) {
			sprintf_append(ctx, &s, &len, &bufsize, "%s", "0123456789");
		}
		if (len < 0) {
			EXPECT_EQ(s, nullptr);
			return false;
		}
		return true;
	});
}

// What escape_shell_string makes must reach the program as the same word.
TEST(Strings, EscapeShellStringRoundTrip)
{
	const char *plain[] = {"a b;c",     "x|y&z", "$(id)", "`id`",        "semi;colon",
	                       "tab\there", "<>()",  "a*b?",  "caf\xc3\xa9", "per%cent"};
	for (const char *in : plain) {
		char *esc = escape_shell_string(in);
		ASSERT_NE(esc, nullptr) << in;
		// The outer quoting keeps the whole script one argument of -c, so the inner sh is the one
		// that undoes the escapes.
		std::string out = command_output("/bin/sh -c " + shell_quote(std::string("printf %s ") + esc));
		// An unquoted blank still separates words for printf, which
		// glues them back together.
		std::string want;
		// printf reuses "%s" for every further word, so "a b;c" arrives as "a" and "b;c" and
		// prints as "ab;c".
		for (const char *p = in; *p; p++) {
			if (*p != ' ' && *p != '\t') {
				want += *p;
			}
		}
		EXPECT_EQ(out, want) << in << " -> " << esc;
		free(esc);
	}
	// Outside quotes the semicolon gets a backslash and the blank does not. Text in single quotes
	// stays unchanged, while in double quotes '$' still needs one.
	char *esc = escape_shell_string("a b;c");
	EXPECT_STREQ(esc, "a b\\;c");
	free(esc);
	esc = escape_shell_string("'a;b'");
	EXPECT_STREQ(esc, "'a;b'");
	free(esc);
	esc = escape_shell_string("\"a$b\"");
	EXPECT_STREQ(esc, "\"a\\$b\"");
	free(esc);
	// Text that is not valid UTF-8 is refused as a whole with null.
	EXPECT_EQ(escape_shell_string("bad\xff"), nullptr);
}

} // namespace
