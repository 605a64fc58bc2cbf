#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <korvi/platform_general.h>
#include <korvi/platform_wildcard.h>
#include "common/time_limits.h"

namespace {

struct Row {
	const char *pattern;
	const char *name;
	bool translate;
	int result;
};

// MS-FSA 2.1.4.4 semantics of "<", ">" and the DOS dot.
TEST(Wildcard, Table)
{
	const Row rows[] = {
	        {"*.txt", "a.txt", false, 0},  {"*.txt", "a.txt.bak", false, -1},
	        {"*.*", "readme", true, 0},    {"*.*", "readme", false, -1},
	        {"????????", "abc", true, 0},  {"a?", "a", false, -1},
	        {"a?", "a", true, 0},          {"<.txt", "a.b.txt", false, 0},
	        {"<", "a.b.c", false, -1},     {"<.c", "a.b.c", false, 0},
	        {"a<", "abc", false, 0},       {"a>c", "abc", false, 0},
	        {"a>c", "ac", false, -1},      {"a>", "a", false, 0},
	        {"ab>>>", "ab", false, 0},     {"a>>.txt", "a.txt", false, 0},
	        {"a\"txt", "a.txt", false, 0}, {"a\"", "a", false, 0},
	        {"a\"b", "ab", false, -1},     {"*", "..", false, 0},
	        {"?", "..", false, 0},         {"ABC*", "abcdef", false, 0},
	        {"exact", "EXACT", false, 0},  {"*\xc3\xa9*", "x\xc3\x89y", false, 0},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(ms_fnmatch(r.pattern, r.name, r.translate, false), r.result)
		        << r.pattern << " vs " << r.name << " translate " << r.translate;
	}
	EXPECT_NE(ms_fnmatch("exact", "EXACT", false, true), 0);
	EXPECT_NE(ms_fnmatch("ABC*", "abcdef", false, true), 0);
	EXPECT_TRUE(ms_has_wild("a<b"));
	EXPECT_TRUE(ms_has_wild("a\"b"));
	EXPECT_FALSE(ms_has_wild("abc"));
	const smb_ucs2_t w[] = {'a', '>', 0};
	EXPECT_TRUE(ms_has_wild_w(w));
	EXPECT_FALSE(ms_has_wild_w(nullptr));
}

TEST(Wildcard, ManyStarsAgainstALongNameStayBounded)
{
	std::string pattern;
	for (int i = 0; i < 300; i++) {
		pattern += "*a";
	}
	pattern += "*b";
	std::string name(4000, 'a');
	auto start = std::chrono::steady_clock::now();
	EXPECT_NE(ms_fnmatch(pattern.c_str(), name.c_str(), false, false), 0);
	std::string dos(pattern);
	for (auto &c : dos) {
		if (c == '*') {
			c = '<';
		}
	}
	EXPECT_NE(ms_fnmatch(dos.c_str(), (name + ".x").c_str(), false, false), 0);
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 5);
	name += "b";
	EXPECT_EQ(ms_fnmatch(pattern.c_str(), name.c_str(), false, false), 0);
}

TEST(Wildcard, ProtocolLevels)
{
	EXPECT_EQ(get_Protocol(), PROTOCOL_COREPLUS);
	EXPECT_TRUE(mask_match("abc", "????????", false));
	EXPECT_TRUE(mask_match("readme", "*.*", false));
	EXPECT_FALSE(mask_match("abc", ".", false));
	EXPECT_TRUE(mask_match("..", ".", false) == false);
	EXPECT_TRUE(mask_match("..", "?", false));
	set_Protocol(PROTOCOL_NT1);
	EXPECT_FALSE(mask_match("abc", "????????", false));
	EXPECT_FALSE(mask_match("readme", "*.*", false));
	EXPECT_TRUE(mask_match_search("readme", "*.*", false));
	char *list[] = {(char *)"*.doc", (char *)"*.txt"};
	EXPECT_TRUE(mask_match_list("a.txt", list, 2, false));
	EXPECT_FALSE(mask_match_list("a.txt", list, 1, false));
	set_Protocol(PROTOCOL_COREPLUS);
}

TEST(Wildcard, UnixWildMatch)
{
	const struct {
		const char *pattern, *name;
		bool result;
	} rows[] = {
	        {"a*b", "ab", true},    {"a*b", "axxb", true},   {"a*b", "ABB", true},   {"a*b", "a", false},
	        {"a*b", "ba", false},   {"a**", "abc", true},    {"a*?", "a", true},     {"*xx*", "axb", false},
	        {"*xx*", "axxb", true}, {"*", "anything", true}, {"h?st", "host", true}, {"h?st", "hst", false},
	        {"ab??", "ab", true},   {"ab", "ab.", true},     {"a*", "a", true},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(unix_wild_match(r.pattern, r.name), r.result) << r.pattern << " vs " << r.name;
	}
}

TEST(Wildcard, UnixMatchOfHostilePatternsStaysFast)
{
	// Each star retried every later position of the name: exponential
	// before the retries were remembered.
	std::string name;
	for (int i = 0; i < 1500; i++) {
		name += "ab";
	}
	std::string pattern;
	for (int i = 0; i < 30; i++) {
		pattern += "*a";
	}
	std::string deep;
	for (int i = 0; i < 5000; i++) {
		deep += "*a";
	}
	auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(unix_wild_match((pattern + "*c").c_str(), name.c_str()));
	EXPECT_TRUE(unix_wild_match((pattern + "*b").c_str(), name.c_str()));
	EXPECT_FALSE(unix_wild_match(deep.c_str(), "aaaa"));
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(2000));
}

// Many stars against a name that holds stars and dots itself: every star
// retried every split, exponential without the failure memo.
TEST(Wildcard, UnixWildMatchManyStarsStaysFast)
{
	std::string pattern = "*.*.*.**.*.*.*.**.*.*.*.**.*.*.*.**.*" + std::string(99, 'X');
	std::string name =
	        std::string(22, 'X') +
	        ".*.*1*.*.***.*.*.**[*.*.*1*.*.*.**[*.*.*11,*1*.*.***.*.*.**.*.*.*1,*1*.*.***.*.*.**.*.*.*11,#,.";
	auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(unix_wild_match(pattern.c_str(), name.c_str()));
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Wildcard, NameArrays)
{
	struct name_pattern_entry *list = nullptr;
	set_namearray(&list, "/a*/b//");
	ASSERT_NE(list, nullptr);
	EXPECT_STREQ(list[0].name, "a*");
	EXPECT_TRUE(list[0].is_wild);
	EXPECT_STREQ(list[1].name, "b");
	EXPECT_FALSE(list[1].is_wild);
	EXPECT_EQ(list[2].name, nullptr);
	EXPECT_TRUE(is_in_path("/x/y/abc", list, false));
	EXPECT_TRUE(is_in_path("dir/B", list, false));
	EXPECT_FALSE(is_in_path("dir/B", list, true));
	EXPECT_FALSE(is_in_path("dir/c", list, false));
	free_namearray(list);
	set_namearray(&list, "");
	EXPECT_EQ(list, nullptr);
	set_namearray(&list, "///");
	EXPECT_EQ(list, nullptr);
	EXPECT_FALSE(is_in_path("x", nullptr, false));
	free_namearray(nullptr);
}

} // namespace
