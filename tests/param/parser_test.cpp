// The smb.conf line parser and the ini dictionary on the same texts.

#include <climits>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <korvi/param.h>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"

namespace {

// The callbacks append here in the order they are called, a section as "[name]" and a parameter as
// "name=value", so one vector shows both order and content. stop_at names the section at which
// on_section returns false; null lets the parse run to its end.
struct events {
	std::vector<std::string> seen;
	const char *stop_at = nullptr;
};

bool on_section(const char *name, void *p)
{
	auto *e = static_cast<events *>(p);
	e->seen.push_back(std::string("[") + name + "]");
	// The section is recorded before this test, so the one that stops the parse still appears in
	// seen.
	return e->stop_at == nullptr || std::string(name) != e->stop_at;
}

bool on_param(const char *name, const char *value, void *p)
{
	static_cast<events *>(p)->seen.push_back(std::string(name) + "=" + value);
	return true;
}

bool parse(const std::string &text, events &e)
{
	// The size is passed explicitly, so bytes after an embedded NUL still reach the parser.
	// Casting away const is harmless because the stream is opened for reading only.
	FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
	if (text.empty())
		f = fopen("/dev/null", "r");
	bool ok = tini_parse(f, on_section, on_param, &e);
	fclose(f);
	return ok;
}

// seen is compared only when ok is true. A refused text may already have delivered events, so
// those rows simply leave it empty.
struct parse_case {
	const char *what;
	std::string text;
	bool ok;
	std::vector<std::string> seen;
};

} // namespace

TEST(ParamParser, Lines)
{
	const std::string longv(300, 'v'), longer(700, 'w');
	// Texts with a NUL need the std::string constructor that takes a length, as a plain literal
	// would end at the NUL. A continuation is joined before blanks collapse and before comments
	// are looked for: "b \" followed by "    c" gives "b c", and "b\" followed by "# c" gives "b#
	// c".
	const parse_case cases[] = {
	        {"empty", "", true, {}},
	        {"only comments", "\n  \n# a\n ; b\n\n", true, {}},
	        {"section", "[global]\n", true, {"[global]"}},
	        {"section blanks kept", "[ homes ] extra\n", true, {"[ homes ]"}},
	        {"blanks around =", "path    =    /a/b\n", true, {"path=/a/b"}},
	        {"= in value", "a=b=c\n", true, {"a=b=c"}},
	        {"empty value", "k =\n", true, {"k="}},
	        {"runs collapse", "name   =   many    spaces   here\n", true, {"name=many spaces here"}},
	        {"tab stays", "a =\tb\t\tc\n", true, {"a=b\tc"}},
	        {"no =", "just words\nk = v\n", true, {"k=v"}},
	        {"leading =", "= v\nk = v\n", false, {}},
	        {"comment inside value", "key = value # note\n", true, {"key=value # note"}},
	        {"continuation", "a = b \\\n    c\n", true, {"a=b c"}},
	        {"continuation after blank", "a = b\\ \n  c\n", true, {"a=b c"}},
	        {"continued line starting with #", "a = b\\\n# c\n", true, {"a=b# c"}},
	        {"CR LF", "[s]\r\nk = v\r\n", true, {"[s]", "k=v"}},
	        {"no final newline", "[s]\nk = v", true, {"[s]", "k=v"}},
	        {"broken section", "[broken\nk = v\n", false, {}},
	        {"parameter before any section", "k = v\n[s]\n", true, {"k=v", "[s]"}},
	        {"duplicate sections", "[a]\nx=1\n[a]\nx=2\n", true, {"[a]", "x=1", "[a]", "x=2"}},
	        {"quotes are text", "k = \"a b\"\n", true, {"k=\"a b\""}},
	        {"NUL starts a line", std::string("\0junk\nk = v\n", 12), true, {"k=v"}},
	        {"NUL inside a value", std::string("k = ab\0cd\n", 10), true, {"k=ab"}},
	        {"long lines",
	         "a = " + longv + "\nb = x\nc = " + longer + "\n",
	         true,
	         {"a=" + longv, "b=x", "c=" + longer}},
	};
	korvi::test::temp_dir dir("tini-same");
	for (const auto &c : cases) {
		events e;
		EXPECT_EQ(parse(c.text, e), c.ok) << c.what;
		if (c.ok) {
			EXPECT_EQ(e.seen, c.seen) << c.what;
		}
		// The dictionary reads the same text: it loads when the parse succeeds
		// and no parameter comes before a section, and keeps the last value.
		struct tiniparser_dictionary *d = tiniparser_load(dir.write("t.ini", c.text).c_str());
		// "k = v" ahead of "[s]" parses, but its first event does not begin with '[', so the load
		// must return null although ok is true.
		bool before_section = !c.seen.empty() && c.seen[0][0] != '[';
		EXPECT_EQ(d != nullptr, c.ok && !before_section) << c.what;
		std::string section;
		for (const auto &ev : c.seen) {
			if (ev[0] == '[') {
				// Only the brackets are removed, so "[ homes ]" gives " homes " with its blanks.
				section = ev.substr(1, ev.size() - 2);
				continue;
			}
			// The first '=' ends the name: "a=b=c" is the key "a" with the value "b=c".
			size_t eq = ev.find('=');
			std::string key = section + ":" + ev.substr(0, eq);
			const char *got = tiniparser_getstring(d, key.c_str(), nullptr);
			// Only the last event is compared, because a repeated key replaces earlier values:
			// with [a] x=1 and then [a] x=2, just x=2 can be found. Sections with a ':' are passed
			// over since ':' also separates section and name in the key.
			if (d != nullptr && !section.empty() && section.find(':') == std::string::npos &&
			    got != nullptr && c.seen.back() == ev) {
				EXPECT_EQ(std::string(got), ev.substr(eq + 1)) << c.what;
			}
		}
		tiniparser_freedict(d);
	}
}

TEST(ParamParser, SurvivesAllocationFailures)
{
	// The dictionary takes [a] and [A] as one section, so "a:k" must end as "z" in place of the
	// 700-character value.
	const std::string text = "[a]\nk = " + std::string(700, 'x') + "\n[b]\nk2 = y\n[A]\nk = z\n";
	korvi::test::run_alloc_failures([&](HPOOL_CTX *) {
		events e;
		return parse(text, e);
	});
	korvi::test::temp_dir dir("tini-oom");
	std::string path = dir.write("a.ini", text);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *) {
		struct tiniparser_dictionary *d = tiniparser_load(path.c_str());
		if (d == nullptr)
			return false;
		// The text is compared before the dictionary is freed, since the returned pointer may lead
		// into it.
		bool ok = std::string(tiniparser_getstring(d, "a:k", "")) == "z";
		tiniparser_freedict(d);
		return ok;
	});
}

TEST(ParamParser, CallbackStopsTheParse)
{
	events e;
	e.stop_at = "b";
	EXPECT_FALSE(parse("[a]\nx=1\n[b]\ny=2\n[c]\n", e));
	// "y=2" and "[c]" are never delivered once the callback has returned false for "b".
	EXPECT_EQ(e.seen, (std::vector<std::string>{"[a]", "x=1", "[b]"}));
	EXPECT_FALSE(pm_process("/nonexistent/smb.conf", on_section, on_param, &e));
}

TEST(ParamParser, Dictionary)
{
	korvi::test::temp_dir dir("tini");
	std::string p = dir.write("a.ini", "[a]\nk = 1\n[b]\nflag = yes\nno = no\noff = off\nhex = 0x10\noct = 010\n"
	                                   "word = abc\nT = True\nhuge = 4294967297\n[A]\nK = 2\n");
	struct tiniparser_dictionary *d = tiniparser_load(p.c_str());
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(tiniparser_getstring(d, "A:K", "def"), "2");
	EXPECT_STREQ(tiniparser_getstring(d, "a:k", "def"), "2");
	// A bare section, an empty name, an empty section, an unknown section and an unknown name each
	// give the default.
	for (const char *k : {"a", "a:", ":k", "zz:k", "a:zz"})
		EXPECT_STREQ(tiniparser_getstring(d, k, "def"), "def") << k;
	EXPECT_TRUE(tiniparser_getboolean(d, "b:flag", false));
	EXPECT_TRUE(tiniparser_getboolean(d, "b:T", false));
	EXPECT_FALSE(tiniparser_getboolean(d, "b:no", true));
	// "off" is not a word the boolean getter knows, so the default comes back, while "no" above
	// overrides a default of true.
	EXPECT_TRUE(tiniparser_getboolean(d, "b:off", true));
	EXPECT_EQ(tiniparser_getint(d, "b:hex", 0), 16);
	EXPECT_EQ(tiniparser_getint(d, "b:oct", 0), 8);
	// A value that is present but not a number gives 0. The default is for missing keys only, as
	// "b:missing" shows.
	EXPECT_EQ(tiniparser_getint(d, "b:word", 7), 0);
	EXPECT_EQ(tiniparser_getint(d, "b:huge", 7), INT_MAX); // saturated, not cut to 1
	EXPECT_EQ(tiniparser_getint(d, "b:missing", 7), 7);
	tiniparser_freedict(d);
	tiniparser_freedict(nullptr);

	// In turn: a parameter before any section, a ':' inside a section name, a section without its
	// closing bracket, and a parameter with no name.
	for (const char *bad : {"k = v\n[a]\n", "[x:y]\nk = v\n", "[broken\n", "= v\n"})
		EXPECT_EQ(tiniparser_load(dir.write("bad.ini", bad).c_str()), nullptr) << bad;
	EXPECT_EQ(tiniparser_load(dir.file("missing.ini").c_str()), nullptr);
}
