#include <gtest/gtest.h>

#include <korvi/util_wildcard.h>

#include <chrono>
#include <string>
#include "common/time_limits.h"

namespace {

struct Case {
	const char *pattern;
	const char *name;
	int level;
	bool match;
};

const Case kCases[] = {
        // NT rules
        {"*", "", 5, true},
        {"*", "a.b", 5, true},
        {"*.*", "a.b", 5, true},
        {"*.*", "ab", 5, false},
        {"?", "a", 5, true},
        {"?", "", 5, false},
        {"?", "ab", 5, false},
        {"a*b", "aXYZb", 5, true},
        {"a*b", "aXYZ", 5, false},
        {"*.TXT", "readme.txt", 5, true},
        {"ABC", "abc", 5, true},
        {"abc", "abd", 5, false},
        {".", "..", 5, true},
        {"?", "..", 5, true},
        {"??", "..", 5, false},
        {"*", "..", 6, true},
        // DOS rules: the rewrite and what it means
        {"*.*", "ab", 4, true},
        {"*.*", "a.b", 4, true},
        {"????????.???", "a.b", 4, true},
        {"????????.???", "abc", 4, true},
        {"????????.???", "abcdefghi.txt", 4, false},
        {"*.txt", "A.TXT", 4, true},
        {"*.txt", "a.b.txt", 4, true},
        {"a?", "a", 1, true},
        {"a?", "a", 5, false},
        // DOS wildcards written directly
        {"<.c", "a.b.c", 5, true},
        {"<c", "a.b.c", 5, true},
        {"<b.c", "a.b.c", 5, true},
        {"<.b", "a.b.c", 5, false},
        {"<", "abc", 5, true},
        {"a\"", "a", 5, true},
        {"a\"b", "a.b", 5, true},
        {"a\"b", "axb", 5, false},
        {"a>b", "a.b", 5, false},
        {"a>", "a.", 5, true},
        {"ab>", "ab", 5, true},
        // multibyte, case-insensitive by codepoint
        {"\xc3\xa4*", "\xc3\x84rger", 5, true},
        {"?rger", "\xc3\xa4rger", 5, true},
};

TEST(Wildcard, Table)
{
	for (const auto &c : kCases) {
		int r = ms_fnmatch_protocol(c.pattern, c.name, c.level);
		EXPECT_EQ(r == 0, c.match) << "pattern '" << c.pattern << "' name '" << c.name << "' level " << c.level;
	}
	EXPECT_EQ(gen_fnmatch("*.*", "ab"), -1);
	EXPECT_EQ(gen_fnmatch("a*", "abc"), 0);
	// Without wildcards the comparison's order comes back.
	EXPECT_LT(ms_fnmatch_protocol("abc", "abd", 5), 0);
	EXPECT_GT(ms_fnmatch_protocol("abd", "abc", 5), 0);
}

TEST(Wildcard, PathologicalPatternsFinishQuickly)
{
	std::string name(4000, 'a');
	name += ".b";
	std::string stars;
	for (int i = 0; i < 200; i++)
		stars += "*a";
	std::string less;
	for (int i = 0; i < 200; i++)
		less += "<a";
	const std::string patterns[] = {stars + "c", less + "c", stars + "<" + less + ".c",
	                                std::string(300, '*') + "x"};
	auto start = std::chrono::steady_clock::now();
	for (const auto &p : patterns)
		EXPECT_NE(ms_fnmatch_protocol(p.c_str(), name.c_str(), 5), 0);
	EXPECT_NE(ms_fnmatch_protocol((stars + ".x*").c_str(), (name + "c").c_str(), 2), 0);
	EXPECT_EQ(ms_fnmatch_protocol((stars + "*").c_str(), name.c_str(), 5), 0);
	// A long run of wildcards: every cut-off asks whether the rest can
	// match nothing, which must not cost the rest's length each time.
	for (char w : {'*', '<'}) {
		std::string run(5000, w);
		EXPECT_NE(ms_fnmatch_protocol((run + "x").c_str(), name.c_str(), 5), 0);
		EXPECT_EQ(ms_fnmatch_protocol((run + "b").c_str(), name.c_str(), 5), 0);
	}
	auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// The matcher once recursed per wildcard: 200,000 "*a" pairs overflowed the
// stack and 20,000 against a name as long took over a second. Deep patterns
// now cost heap, and a wildcard whose rest has failed from a position is
// not tried again from later ones.
TEST(Wildcard, DeepHostilePatternsNeitherOverflowNorCrawl)
{
	auto repeat = [](const char *unit, size_t n) {
		std::string s;
		for (size_t i = 0; i < n; i++)
			s += unit;
		return s;
	};
	std::string as(20000, 'a');
	std::string dotted;
	for (int i = 0; i < 10000; i++)
		dotted += "a.";
	auto start = std::chrono::steady_clock::now();
	EXPECT_NE(ms_fnmatch_protocol(repeat("*a", 200000).c_str(), "aaaa", 5), 0);
	EXPECT_NE(ms_fnmatch_protocol(repeat("*a", 200000).c_str(), as.c_str(), 5), 0);
	EXPECT_EQ(ms_fnmatch_protocol(repeat("*a", 200000).c_str(), std::string(200000, 'a').c_str(), 5), 0);
	EXPECT_EQ(ms_fnmatch_protocol(repeat("*a", 20000).c_str(), as.c_str(), 5), 0);
	EXPECT_NE(ms_fnmatch_protocol(repeat("*a", 20000).c_str(), as.substr(1).c_str(), 5), 0);
	for (const char *unit : {"*a>", "<a", "<a>", "<.", "*?", "*\"a"}) {
		for (const std::string *name : {&as, &dotted}) {
			std::string p = repeat(unit, 20000);
			int r = ms_fnmatch_protocol(p.c_str(), name->c_str(), 5);
			EXPECT_TRUE(r == 0 || r == -1) << unit;
			r = ms_fnmatch_protocol(p.c_str(), name->c_str(), 4);
			EXPECT_TRUE(r == 0 || r == -1) << unit;
		}
	}
	EXPECT_EQ(ms_fnmatch_protocol(repeat("<.", 10000).c_str(), dotted.c_str(), 5), 0);
	auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_LT(elapsed, korvi::test::runaway_bound(2000));
}

} // namespace
