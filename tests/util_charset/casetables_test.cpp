// The case tables: their size, their inverse property, and every entry
// against Python's str.upper and str.lower inside the mapped ranges.

#include <gtest/gtest.h>

#include <korvi/charset.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

TEST(CaseTables, CountsAndInverse)
{
	int upper_changed = 0, lower_changed = 0;
	for (codepoint_t c = 0; c < 0x10000; c++) {
		codepoint_t u = toupper_m(c), l = tolower_m(c);
		if (u != c) {
			upper_changed++;
			// U+03C2 upper-cases to U+03A3, whose lower case is U+03C3, so the way back does not
			// lead to it and the inverse check has to leave it out.
			if (c != 0x03C2) {
				EXPECT_EQ(tolower_m(u), c) << std::hex << c;
			}
		}
		if (l != c) {
			lower_changed++;
			EXPECT_EQ(toupper_m(l), c) << std::hex << c;
		}
	}
	// Every other changed pair counts once in each direction, so the upper count exceeds the lower
	// one by just that one-way code point.
	EXPECT_EQ(upper_changed, 636);
	EXPECT_EQ(lower_changed, 635);
}

TEST(CaseTables, NamedEntries)
{
	// Rows with three equal columns pin code points that both functions must return unchanged,
	// among them a value above 16 bits and INVALID_CODEPOINT.
	struct {
		codepoint_t c, upper, lower;
	} cases[] = {
	        {0x00E9, 0x00C9, 0x00E9},
	        {0x00C9, 0x00C9, 0x00E9},
	        {0x00B5, 0x00B5, 0x00B5},
	        {0x0131, 0x0131, 0x0131},
	        {0x0130, 0x0130, 0x0130},
	        {0x017F, 0x017F, 0x017F},
	        {0x00DF, 0x00DF, 0x00DF},
	        {0x01C5, 0x01C5, 0x01C5},
	        {0x10D0, 0x10D0, 0x10D0},
	        {0x03C2, 0x03A3, 0x03C2},
	        {0x03A3, 0x03A3, 0x03C3},
	        {0x00FF, 0x0178, 0x00FF},
	        {0x0178, 0x0178, 0x00FF},
	        {0x212A, 0x212A, 0x212A},
	        {0xFF41, 0xFF21, 0xFF41},
	        {0x1F600, 0x1F600, 0x1F600},
	        {INVALID_CODEPOINT, INVALID_CODEPOINT, INVALID_CODEPOINT},
	        {'a', 'A', 'a'},
	        {'Z', 'Z', 'z'},
	        {'5', '5', '5'},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(toupper_m(c.c), c.upper) << std::hex << c.c;
		EXPECT_EQ(tolower_m(c.c), c.lower) << std::hex << c.c;
	}
	EXPECT_FALSE(islower_m('7'));
	EXPECT_FALSE(isupper_m('7'));
	EXPECT_FALSE(islower_m(0x00DF));
	EXPECT_FALSE(isupper_m(0x00DF));
	EXPECT_TRUE(islower_m(0x0430));
	EXPECT_TRUE(isupper_m(0x0410));
	// The result is the difference of the code points as given, not of their folded forms: 0x61 -
	// 0x42 is 31, although 'a' comes before 'b' once case is ignored.
	EXPECT_EQ(codepoint_cmpi(0x61, 0x42), 0x61 - 0x42);
	EXPECT_EQ(codepoint_cmpi(0xE9, 0xC9), 0);
	EXPECT_EQ(codepoint_cmpi(0x1F600, 0x1F600), 0);
}

// Python supplies the expectation: inside the generator's ranges, a code
// point whose default conversion is a single code point maps to it.
TEST(CaseTables, AgreeWithPython)
{
	// The shell gets the script in single quotes, so the script itself uses double quotes only.
	// The newlines are real because a Python for statement cannot follow a semicolon.
	std::string cmd = "/usr/bin/python3 -c '"
	                  "import sys; sys.path.insert(0, \"" KORVI_SOURCE_DIR "/tools/casetables\"); "
	                  "import gen_casetables as g\n"
	                  "for tag, ranges, f in ((\"U\", g.UPPER_RANGES, str.upper), "
	                  "(\"L\", g.LOWER_RANGES, str.lower)):\n"
	                  "  for lo, hi in ranges:\n"
	                  "    for c in range(lo, hi + 1):\n"
	                  "      m = f(chr(c))\n"
	                  "      if len(m) == 1 and ord(m) != c: print(tag, c, ord(m))\n"
	                  "'";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::map<codepoint_t, codepoint_t> up, low;
	char tag;
	unsigned c, m;
	while (fscanf(p, " %c %u %u", &tag, &c, &m) == 3) {
		(tag == 'U' ? up : low)[c] = m;
	}
	ASSERT_EQ(pclose(p), 0);
	ASSERT_GT(up.size(), 600u);
	for (codepoint_t cp = 0x80; cp < 0x10000; cp++) {
		auto iu = up.find(cp);
		// A code point the script did not print is expected to map to itself, so the loop catches
		// surplus table entries as well as missing ones.
		EXPECT_EQ(toupper_m(cp), iu == up.end() ? cp : iu->second) << std::hex << cp;
		auto il = low.find(cp);
		EXPECT_EQ(tolower_m(cp), il == low.end() ? cp : il->second) << std::hex << cp;
	}
}

} // namespace
