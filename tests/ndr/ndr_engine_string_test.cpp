// Flag-driven strings, string arrays and fixed charset fields.
#include "ndr_engine_util.h"
#include "ndr/ndr_gen.h"

#include <cstring>

using namespace ndrtest;

namespace {

const uint32_t LEN4 = NDR_FLAG_STR_LEN4, SIZE4 = NDR_FLAG_STR_SIZE4, SIZE2 = NDR_FLAG_STR_SIZE2,
               NOTERM = NDR_FLAG_STR_NOTERM, NULLTERM = NDR_FLAG_STR_NULLTERM, BYTESIZE = NDR_FLAG_STR_BYTESIZE,
               CHARLEN = NDR_FLAG_STR_CHARLEN, DOS = NDR_FLAG_STR_DOS, UTF8 = NDR_FLAG_STR_UTF8,
               RAW8 = NDR_FLAG_STR_RAW8, REM = NDR_FLAG_REMAINING;

} // namespace

TEST(NdrEngineString, LayoutsRoundTrip)
{
	struct {
		uint32_t flags;
		const char *text;
		Bytes wire;
	} cases[] = {
	        {LEN4 | SIZE4, "ab", {3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}},
	        {LEN4 | SIZE4 | NOTERM, "ab", {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 0}},
	        {LEN4 | CHARLEN, "abc", {0, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}},
	        {SIZE4 | DOS, "ab", {3, 0, 0, 0, 'a', 'b', 0}},
	        {SIZE2 | UTF8, "ab", {3, 0, 'a', 'b', 0}},
	        {SIZE2 | NOTERM | BYTESIZE | DOS, "abc", {3, 0, 'a', 'b', 'c'}},
	        {SIZE2 | NOTERM | BYTESIZE, "abc", {6, 0, 'a', 0, 'b', 0, 'c', 0}},
	        {NULLTERM, "ab", {'a', 0, 'b', 0, 0, 0}},
	        {NULLTERM | DOS, "ab", {'a', 'b', 0}},
	        {NULLTERM | RAW8, "a\xff", {'a', 0xff, 0}},
	        {NOTERM | REM | DOS, "ab", {'a', 'b'}},
	        {LEN4 | SIZE4 | NDR_FLAG_BIGENDIAN, "a", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'a', 0, 0}},
	        {LEN4 | SIZE4, "\xc3\xa9", {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xe9, 0, 0, 0}},
	};
	Mem m;
	for (const auto &c : cases) {
		SCOPED_TRACE(::testing::Message() << std::hex << c.flags << " " << c.text);
		struct ndr_push *push = push_with(m.ctx, c.flags);
		ASSERT_EQ(ndr_push_string(push, NDR_SCALARS, c.text), NDR_ERR_SUCCESS);
		EXPECT_EQ(pushed(push), c.wire);
		struct ndr_pull *pull = pull_over(m.ctx, c.wire, c.flags);
		const char *s = nullptr;
		ASSERT_EQ(ndr_pull_string(pull, NDR_SCALARS, &s), NDR_ERR_SUCCESS);
		EXPECT_STREQ(s, c.text);
		EXPECT_EQ(pull->offset, c.wire.size());
	}
}

TEST(NdrEngineString, PullChecksAndMessages)
{
	Mem m;
	LogCapture log;
	const char *s = nullptr;

	// size 5, length 3: three characters and the level-6 line
	Bytes shorter = {5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0};
	struct ndr_pull *p = pull_over(m.ctx, shorter, LEN4 | SIZE4 | NOTERM);
	ASSERT_EQ(ndr_pull_string(p, NDR_SCALARS, &s), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s, "abc");
	EXPECT_TRUE(log.has("len1[5] != len2[3] ''"));

	struct {
		uint32_t flags;
		Bytes wire;
		enum ndr_err_code err;
		const char *msg;
	} bad[] = {
	        {LEN4 | SIZE4,
	         {3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0},
	         NDR_ERR_STRING,
	         "Bad string lengths len1=3 ofs=0 len2=5\n"},
	        {LEN4 | SIZE4,
	         {3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0},
	         NDR_ERR_STRING,
	         "non-zero array offset with string flags 0x18\n"},
	        {NOTERM, {'a'}, NDR_ERR_STRING, "Bad string flags 0x20 (missing NDR_REMAINING)\n"},
	        {SIZE4 | SIZE2, {0}, NDR_ERR_STRING, "Bad string flags 0x90\n"},
	        {SIZE4, {0xff, 0xff, 0xff, 0x0f, 'a', 0}, NDR_ERR_BUFSIZE, "Pull bytes"},
	        {SIZE4, {0xff, 0xff, 0xff, 0xff, 'a', 0}, NDR_ERR_BUFSIZE, "Pull bytes"},
	};
	for (const auto &b : bad) {
		log.clear();
		struct ndr_pull *pb = pull_over(m.ctx, b.wire, b.flags);
		EXPECT_EQ(ndr_pull_string(pb, NDR_SCALARS, &s), b.err) << b.msg;
		EXPECT_TRUE(log.has(b.msg)) << b.msg << " in " << log.text;
	}

	// NULLTERM scanning in UTF-16 units
	Bytes two = {0x41, 0, 0x42, 0, 0, 0, 0x43, 0};
	p = pull_over(m.ctx, two, NULLTERM);
	ASSERT_EQ(ndr_pull_string(p, NDR_SCALARS, &s), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s, "AB");
	EXPECT_EQ(p->offset, 6u);
	Bytes odd = {0x41, 0, 0x42};
	p = pull_over(m.ctx, odd, NULLTERM);
	ASSERT_EQ(ndr_pull_string(p, NDR_SCALARS, &s), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s, "A");
	EXPECT_EQ(p->offset, 2u);

	// a terminated text over an input of no bytes (and no buffer) is empty
	for (uint32_t unit_flags : {NULLTERM, NULLTERM | DOS, NULLTERM | RAW8}) {
		p = pull_over(m.ctx, {}, unit_flags);
		s = nullptr;
		ASSERT_EQ(ndr_pull_string(p, NDR_SCALARS, &s), NDR_ERR_SUCCESS) << unit_flags;
		EXPECT_STREQ(s, "");
		EXPECT_EQ(p->offset, 0u);
		// a failed advance leaves the offset past that input: refused
		EXPECT_NE(ndr_pull_advance(p, 5), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_pull_string(p, NDR_SCALARS, &s), NDR_ERR_BUFSIZE) << unit_flags;
	}

	// count 0 is an empty text, never NULL
	Bytes zero = {0, 0, 0, 0};
	p = pull_over(m.ctx, zero, SIZE4);
	ASSERT_EQ(ndr_pull_string(p, NDR_SCALARS, &s), NDR_ERR_SUCCESS);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "");

	// without NDR_SCALARS nothing happens
	p = pull_over(m.ctx, zero, SIZE4);
	s = "untouched";
	EXPECT_EQ(ndr_pull_string(p, NDR_BUFFERS, &s), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s, "untouched");
}

TEST(NdrEngineString, PushErrors)
{
	Mem m;
	LogCapture log;
	struct ndr_push *p = push_with(m.ctx, NOTERM);
	EXPECT_EQ(ndr_push_string(p, NDR_SCALARS, "a"), NDR_ERR_STRING);
	EXPECT_TRUE(log.has("Bad string flags 0x20\n"));
	p = push_with(m.ctx, NULLTERM);
	EXPECT_EQ(ndr_push_string(p, NDR_SCALARS, nullptr), NDR_ERR_CHARCNV);
	EXPECT_TRUE(log.has("Bad character push conversion with flags 0x40"));
	p = push_with(m.ctx, NULLTERM | RAW8);
	EXPECT_EQ(ndr_push_string(p, NDR_SCALARS, nullptr), NDR_ERR_CHARCNV);
}

TEST(NdrEngineString, StringArrays)
{
	Mem m;
	const char *list[] = {"a", "b", nullptr};
	for (uint32_t cs : {0u, DOS, UTF8, RAW8}) {
		SCOPED_TRACE(cs);
		struct ndr_push *p = push_with(m.ctx, NOTERM | REM | DOS | cs);
		ASSERT_EQ(ndr_push_string_array(p, NDR_SCALARS, list), NDR_ERR_SUCCESS);
		EXPECT_EQ(pushed(p), (Bytes{'a', 0, 'b'}));
		EXPECT_EQ(p->flags, NOTERM | REM | DOS | cs);
		struct ndr_pull *pl = pull_over(m.ctx, pushed(p), NOTERM | REM | DOS | cs);
		const char **back = nullptr;
		ASSERT_EQ(ndr_pull_string_array(pl, NDR_SCALARS, &back), NDR_ERR_SUCCESS);
		ASSERT_NE(back, nullptr);
		EXPECT_STREQ(back[0], "a");
		EXPECT_STREQ(back[1], "b");
		EXPECT_EQ(back[2], nullptr);
		EXPECT_EQ(pl->flags, NOTERM | REM | DOS | cs);

		struct ndr_push *n = push_with(m.ctx, NULLTERM | DOS | cs);
		ASSERT_EQ(ndr_push_string_array(n, NDR_SCALARS, list), NDR_ERR_SUCCESS);
		EXPECT_EQ(pushed(n), (Bytes{'a', 0, 'b', 0, 0}));
		struct ndr_pull *nl = pull_over(m.ctx, pushed(n), NULLTERM | DOS | cs);
		ASSERT_EQ(ndr_pull_string_array(nl, NDR_SCALARS, &back), NDR_ERR_SUCCESS);
		EXPECT_STREQ(back[1], "b");
		EXPECT_EQ(back[2], nullptr);
		EXPECT_EQ(nl->offset, 5u);
	}
	// UTF-16 list whose last unit is cut short: the odd byte ends the
	// list instead of an endless run of empty entries
	struct {
		Bytes wire;
		uint32_t end;
	} odd[] = {
	        {{'a', 0, 0, 0, 'b', 0, 'c'}, 6},
	        {{'a', 0, 0, 0, 'b', 0, 0, 0, 'c'}, 8},
	};
	for (const auto &o : odd) {
		struct ndr_pull *pl = pull_over(m.ctx, o.wire, NOTERM | REM);
		const char **back = nullptr;
		ASSERT_EQ(ndr_pull_string_array(pl, NDR_SCALARS, &back), NDR_ERR_SUCCESS);
		EXPECT_STREQ(back[0], "a");
		EXPECT_STREQ(back[1], "b");
		EXPECT_EQ(back[2], nullptr);
		EXPECT_EQ(pl->offset, o.end);
	}
	LogCapture log;
	struct ndr_pull *bad = pull_over(m.ctx, Bytes{'a'}, NOTERM);
	const char **out = nullptr;
	EXPECT_EQ(ndr_pull_string_array(bad, NDR_SCALARS, &out), NDR_ERR_STRING);
	EXPECT_TRUE(log.has("(missing NDR_REMAINING)"));
	EXPECT_EQ(ndr_size_string_array(list, 2, NULLTERM), 4u);
	EXPECT_EQ(ndr_size_string_array(list, 2, NOTERM | RAW8), 2u);
	EXPECT_EQ(ndr_size_string_array(list, 2, SIZE4), 0u);
}

TEST(NdrEngineString, CharsetFields)
{
	Mem m;
	struct ndr_push *p = push_with(m.ctx);
	ASSERT_EQ(ndr_push_charset(p, NDR_SCALARS, "ab", 5, 2, CHARSET_UTF16LE), NDR_ERR_SUCCESS);
	EXPECT_EQ(pushed(p), (Bytes{'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0}));
	LogCapture log;
	struct ndr_push *tight = push_with(m.ctx);
	EXPECT_EQ(ndr_push_charset(tight, NDR_SCALARS, "abc", 2, 2, CHARSET_UTF16LE), NDR_ERR_CHARCNV);
	EXPECT_TRUE(log.has("Bad character conversion"));

	Bytes field = {'a', 0, 'b', 0, 0, 0, 'x', 0, 'y', 0, 'z', 0};
	struct ndr_pull *pl = pull_over(m.ctx, field);
	const char *s = nullptr;
	ASSERT_EQ(ndr_pull_charset_to_null(pl, NDR_SCALARS, &s, 6, 2, CHARSET_UTF16LE), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s, "ab");
	EXPECT_EQ(pl->offset, 12u);
	Bytes noz = {'a', 0, 'b', 0, 'c', 0};
	pl = pull_over(m.ctx, noz);
	ASSERT_EQ(ndr_pull_charset_to_null(pl, NDR_SCALARS, &s, 3, 2, CHARSET_UTF16LE), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s, "abc");
	pl = pull_over(m.ctx, noz);
	ASSERT_EQ(ndr_pull_charset(pl, NDR_SCALARS, &s, 0, 2, CHARSET_UTF16LE), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s, "");
	EXPECT_EQ(pl->offset, 0u);
	pl = pull_over(m.ctx, noz);
	EXPECT_EQ(ndr_pull_charset(pl, NDR_SCALARS, &s, 4, 2, CHARSET_UTF16LE), NDR_ERR_BUFSIZE);
	pl = pull_over(m.ctx, noz);
	EXPECT_EQ(ndr_pull_charset(pl, NDR_SCALARS, &s, 0x80000001u, 2, CHARSET_UTF16LE), NDR_ERR_BUFSIZE);
}

TEST(NdrEngineString, TerminatorCheckAndSizes)
{
	Mem m;
	Bytes ok = {'a', 0, 'b', 0, 0, 0};
	struct ndr_pull *p = pull_over(m.ctx, ok);
	EXPECT_EQ(ndr_check_string_terminator(p, 3, 2), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 0u);
	EXPECT_EQ(ndr_check_string_terminator(p, 0, 2), NDR_ERR_SUCCESS);
	LogCapture log;
	EXPECT_EQ(ndr_check_string_terminator(p, 2, 2), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(p->offset, 0u);
	EXPECT_TRUE(log.has("String terminator not present or outside string boundaries"));
	EXPECT_EQ(ndr_check_string_terminator(p, 9, 2), NDR_ERR_BUFSIZE);

	EXPECT_EQ(ndr_string_length(ok.data(), 2), 3u);
	EXPECT_EQ(ndr_charset_length("ab", CHARSET_UTF16LE), 3u);
	EXPECT_EQ(ndr_charset_length("\xc3\xa9", CHARSET_UTF16LE), 2u);
	EXPECT_EQ(ndr_charset_length("\xc3\xa9", CHARSET_DOS), 3u);
	const char *t = "abc";
	EXPECT_EQ(ndr_size_string(1, &t, 0), 5u);
	const char *n = nullptr;
	EXPECT_EQ(ndr_size_string(1, &n, 0), 1u);

	struct ndr_push *push = push_with(m.ctx, BYTESIZE);
	EXPECT_EQ(ndr_string_array_size(push, "abc"), 8u);
	push->flags = NOTERM | DOS | BYTESIZE;
	EXPECT_EQ(ndr_string_array_size(push, "abc"), 3u);
	push->flags = 0;
	EXPECT_EQ(ndr_string_array_size(push, nullptr), 1u);
}

// The counts of a [string] read straight into variables: the in-place
// path and the general one must agree, errors included.
TEST(NdrEngineString, StringCountsIntoVariables)
{
	Mem m;
	LogCapture log;
	struct {
		const char *what;
		uint32_t flags;
		uint32_t start;
		Bytes wire;
		enum ndr_err_code err;
		uint32_t end;
	} cases[] = {
	        {"aligned", 0, 0, {5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, NDR_ERR_SUCCESS, 12},
	        {"after padding", 0, 1, {0xAA, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, NDR_ERR_SUCCESS, 16},
	        {"big-endian", NDR_FLAG_BIGENDIAN, 0, {0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 3}, NDR_ERR_SUCCESS, 12},
	        {"ndr64",
	         NDR_FLAG_NDR64,
	         0,
	         {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
	         NDR_ERR_SUCCESS,
	         24},
	        {"non-zero offset", 0, 0, {5, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}, NDR_ERR_ARRAY_SIZE, 8},
	        {"non-zero offset, ndr64",
	         NDR_FLAG_NDR64,
	         0,
	         {5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
	         NDR_ERR_ARRAY_SIZE,
	         16},
	        {"length cut short", 0, 0, {5, 0, 0, 0, 0, 0, 0, 0, 3, 0}, NDR_ERR_BUFSIZE, 8},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log.clear();
		struct ndr_pull *pull = pull_over(m.ctx, c.wire, c.flags);
		pull->offset = c.start;
		uint32_t size = 0, length = 0;
		EXPECT_EQ(korvi::ndr::pull_string_counts(pull, &size, &length), c.err);
		EXPECT_EQ(pull->offset, c.end);
		if (c.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(size, 5u);
			EXPECT_EQ(length, 3u);
		}
		if (c.err == NDR_ERR_ARRAY_SIZE) {
			EXPECT_TRUE(log.has("non-zero array offset 1")) << log.text;
		}
		EXPECT_EQ(pull->array_size_list, nullptr);
		EXPECT_EQ(pull->array_length_list, nullptr);
	}
}
