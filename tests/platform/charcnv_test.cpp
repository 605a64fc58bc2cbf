/*
 * Converts text between UTF-8, the DOS charset and little-endian UTF-16 and compares the bytes
 * with the iconv program's output or with counts worked by hand. The fixture installs one global
 * conversion handle before each test, which the push and pull calls use without being passed it,
 * and releases it afterwards. A push returns the bytes written, a pull the source bytes consumed,
 * both including a terminator when one was asked for and found. Refused or impossible conversions
 * return 0, except where a fixed destination is merely too small for a pull.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <korvi/charset.h>
#include <korvi/hpool.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_string.h>

#include "common/alloc_fail.h"
#include "common/command.h"
#include "common/temp_dir.h"

namespace {

std::string iconv_of(const std::string &text, const char *from, const char *to)
{
	korvi::test::temp_dir dir("iconv");
	// The text travels through a file, so its bytes need no quoting in the shell command. The
	// directory object has to live until the command has run.
	std::string in = dir.write("in", text);
	return korvi::test::command_output(std::string("iconv -f ") + from + " -t " + to + " " + in);
}

// DOS charset CP850 for these tests, as a Western European setup has it.
struct Charcnv : ::testing::Test {
	void SetUp() override
	{
		global_iconv_handle = smb_iconv_handle_reinit(nullptr, "CP850", "UTF-8", true, global_iconv_handle);
		ASSERT_NE(global_iconv_handle, nullptr);
	}
	void TearDown() override { gfree_charcnv(); }
};

TEST_F(Charcnv, PushAsciiAgainstIconv)
{
	char out[64];
	const char *texts[] = {"abc", "caf\xc3\xa9", "\xc3\x84rger \xc3\xb1", "x"};
	for (const char *t : texts) {
		// The filler is not zero, so a terminator found later must have been written by the call.
		memset(out, 0x55, sizeof(out));
		size_t n = push_ascii(out, t, sizeof(out), STR_TERMINATE);
		std::string want = iconv_of(t, "UTF-8", "CP850");
		ASSERT_EQ(n, want.size() + 1) << t;
		EXPECT_EQ(std::string(out, n - 1), want);
		EXPECT_EQ(out[n - 1], '\0');

		char back[64];
		// The count is in source bytes: "caf\xc3\xa9" is 4 DOS bytes plus a terminator, so 5 here,
		// although the UTF-8 result takes 6.
		EXPECT_EQ(pull_ascii(back, out, sizeof(back), (size_t)-1, STR_TERMINATE), n);
		EXPECT_STREQ(back, t);
	}
	EXPECT_EQ(push_ascii(out, "abc", 4, STR_TERMINATE), 4u);
	EXPECT_STREQ(out, "abc");
	memset(out, 'Z', 4);
	// Three bytes hold the letters but not the terminator, so the push fails as a whole and leaves
	// an empty string. Without STR_TERMINATE the same size is enough.
	EXPECT_EQ(push_ascii(out, "abc", 3, STR_TERMINATE), 0u);
	EXPECT_EQ(out[0], '\0');
	EXPECT_EQ(push_ascii(out, "abc", 3, 0), 3u);
	// Uppercasing works on characters, not bytes: the two-byte e-acute becomes the single CP850
	// byte 0x90, giving three bytes and a terminator.
	EXPECT_EQ(push_ascii(out, "ab\xc3\xa9", sizeof(out), STR_UPPER | STR_TERMINATE), 4u);
	EXPECT_EQ(std::string(out, 3), "AB\x90");
}

TEST_F(Charcnv, PullAsciiTermination)
{
	const char src[10] = {'a', 'b', 0, 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
	char d[16];
	// Ten bytes are offered, but the pull stops at the first zero and reports 3, so the trailing
	// 'x' bytes are not part of the string.
	EXPECT_EQ(pull_ascii(d, src, sizeof(d), 10, STR_TERMINATE), 3u);
	EXPECT_STREQ(d, "ab");
	// A destination too small for the text is a failed conversion.
	EXPECT_EQ(pull_ascii(d, "abcd", 3, 4, 0), 4u);
	EXPECT_STREQ(d, "");
	char untouched = 'Q';
	// With no room at all not even a terminator may be written, yet the source length is still
	// reported.
	EXPECT_EQ(pull_ascii(&untouched, "abc", 0, 3, 0), 3u);
	EXPECT_EQ(untouched, 'Q');

	HPOOL_CTX *ctx = hpool_init("pull");
	char *s = nullptr;
	EXPECT_EQ(pull_ascii_base_hpool(ctx, &s, "abc\0zz", 6, STR_TERMINATE), 4u);
	EXPECT_STREQ(s, "abc");
	EXPECT_EQ(pull_ascii_base_hpool(ctx, &s, "abc", 3, 0), 3u);
	EXPECT_STREQ(s, "abc");
	// An empty source yields a null pointer rather than an empty string, so callers must check
	// before using it.
	EXPECT_EQ(pull_ascii_base_hpool(ctx, &s, "abc", 0, 0), 0u);
	EXPECT_EQ(s, nullptr);
	// One mebibyte is refused even though the pool could hold it: the result is 0 and a null
	// pointer.
	std::string huge(1048576, 'a');
	EXPECT_EQ(pull_ascii_base_hpool(ctx, &s, huge.c_str(), huge.size(), 0), 0u);
	EXPECT_EQ(s, nullptr);
	hpool_free(ctx);
}

TEST_F(Charcnv, Utf16AgainstIconv)
{
	uint8_t buf[64];
	memset(buf, 0x55, sizeof(buf));
	// At an odd distance from the base: one pad byte first.
	EXPECT_EQ(push_ucs2(buf, buf + 1, "a", sizeof(buf) - 1, STR_TERMINATE), 5u);
	// Five bytes are one pad, two for 'a' and two for the terminator. The first byte keeps its
	// filler because writing began at buf + 1.
	const uint8_t want[] = {0x55, 0, 0x61, 0, 0, 0};
	EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
	// STR_NOALIGN drops the pad, leaving 4.
	EXPECT_EQ(push_ucs2(buf, buf + 1, "a", sizeof(buf) - 1, STR_TERMINATE | STR_NOALIGN), 4u);

	const char *text = "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac";
	size_t n = push_ucs2(nullptr, buf, text, sizeof(buf), 0);
	std::string ref = iconv_of(text, "UTF-8", "UTF-16LE");
	ASSERT_EQ(n, ref.size());
	EXPECT_EQ(std::string((char *)buf, n), ref);
	n = push_ucs2(nullptr, buf, "ab\xc3\xa9", sizeof(buf), STR_UPPER);
	EXPECT_EQ(std::string((char *)buf, n), iconv_of("AB\xc3\x89", "UTF-8", "UTF-16LE"));
	EXPECT_EQ(dos_PutUniCode((char *)buf, "x", sizeof(buf), true), 4u);

	HPOOL_CTX *ctx = hpool_init("u16");
	char *s = nullptr;
	const uint8_t ab[] = {0x61, 0, 0x62, 0};
	EXPECT_EQ(pull_ucs2_base_hpool(ctx, ab, &s, ab, 4, 0), 4u);
	EXPECT_STREQ(s, "ab");
	// Base, pad byte, then "a", its terminator and more.
	const uint8_t padded[] = {'B', 0, 0x61, 0, 0, 0, 0x62, 0};
	// The start is one byte from the base, so the pad counts as consumed: 1 + 2 + 2 = 5. The 'b'
	// behind the terminator is not read.
	EXPECT_EQ(pull_ucs2_base_hpool(ctx, padded, &s, padded + 1, 7, STR_TERMINATE), 5u);
	EXPECT_STREQ(s, "a");
	EXPECT_EQ(pull_string_hpool(ctx, nullptr, 0, &s, ref.data(), ref.size(), STR_UNICODE), ref.size());
	EXPECT_STREQ(s, text);
	EXPECT_EQ(pull_ucs2_base_hpool(ctx, ab, &s, ab, 0, 0), 0u);
	EXPECT_EQ(s, nullptr);

	smb_ucs2_t *w = nullptr;
	// The size is in bytes, not characters: two units and a terminator of two bytes each.
	EXPECT_EQ(rpcstr_push_hpool(ctx, &w, "ab"), 6u);
	hpool_free(ctx);
}

TEST_F(Charcnv, FormChoiceAndFixedBuffers)
{
	char buf[32] = {};
	// The 0x8000 bit in the second argument selects the two-byte form. Without it, or with
	// STR_ASCII overriding it, 'a' and its terminator take 2 bytes.
	EXPECT_EQ(push_string_base(buf, 0x8000, buf, "a", sizeof(buf), STR_TERMINATE), 4u);
	EXPECT_EQ(buf[1], 0);
	EXPECT_EQ(push_string_base(buf, 0, buf, "a", sizeof(buf), STR_TERMINATE), 2u);
	EXPECT_EQ(push_string_base(buf, 0x8000, buf, "a", sizeof(buf), STR_TERMINATE | STR_ASCII), 2u);
	// This call gets no such word, so STR_UNICODE alone decides the form.
	EXPECT_EQ(push_string_check_fn(buf, "a", sizeof(buf), STR_UNICODE | STR_TERMINATE), 4u);
	EXPECT_EQ(push_string_check_fn(buf, "a", sizeof(buf), STR_TERMINATE), 2u);

	char nb[16];
	// Sixteen letters do not fit beside a terminator, so the last is dropped and the field still
	// ends in zero; the count covers the full 16 bytes.
	EXPECT_EQ(push_ascii_nstring(nb, "ABCDEFGHIJKLMNOP"), 16u);
	EXPECT_STREQ(nb, "ABCDEFGHIJKLMNO");
	EXPECT_EQ(push_ascii_nstring(nb, "SHORT"), 6u);
	char back[32];
	EXPECT_EQ(pull_ascii_nstring(back, sizeof(back), nb), 6u);
	EXPECT_STREQ(back, "SHORT");
	fstring f;
	EXPECT_EQ(push_ascii_fstring(f, "fixed"), 6u);
	char g[256];
	EXPECT_EQ(pull_ascii_fstring(g, f), 6u);
	EXPECT_STREQ(g, "fixed");
}

// A caller's length of (size_t)-1, or flags that name no form where nothing
// else tells it, are refused with the failure result and nothing written:
// these ended the process before.
TEST_F(Charcnv, CallerSizesAndFormsRefused)
{
	HPOOL_CTX *ctx = hpool_init("charcnv refusals");
	const uint8_t wide[] = {'a', 0, 'b', 0, 0, 0};
	// One signature serves both kinds of call: those that fill dest and those that allocate
	// through out. A case ignores the parameter it has no use for.
	struct {
		const char *what;
		std::function<size_t(char *dest, char **out)> call;
	} const cases[] = {
		{"push_ascii", [](char *d, char **) { return push_ascii(d, "ab", SIZE_MAX, STR_TERMINATE); }},
		{"push_ascii upper", [](char *d, char **) { return push_ascii(d, "ab", SIZE_MAX, STR_UPPER); }},
		{"pull_ascii", [](char *d, char **) { return pull_ascii(d, "ab", SIZE_MAX, 3, STR_TERMINATE); }},
		{"pull_ascii_base_hpool",
		 [&](char *, char **o) { return pull_ascii_base_hpool(ctx, o, "ab", SIZE_MAX, STR_TERMINATE); }},
		{"push_ucs2", [](char *d, char **) { return push_ucs2(nullptr, d, "ab", SIZE_MAX, STR_TERMINATE); }},
		{"push_string_base",
		 [](char *d, char **) { return push_string_base(nullptr, 0, d, "ab", SIZE_MAX, STR_TERMINATE); }},
		{"pull_ucs2_base_hpool",
		 [&](char *, char **o) { return pull_ucs2_base_hpool(ctx, nullptr, o, wide, SIZE_MAX, STR_NOALIGN); }},
		{"pull_string_hpool no form",
		 [&](char *, char **o) { return pull_string_hpool(ctx, nullptr, 0, o, "ab", 3, STR_TERMINATE); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		char dest[16];
		memset(dest, 'x', sizeof(dest));
		// A refusing call may either clear the pointer or leave it, so both outcomes are accepted
		// below; a new string is not.
		char *out = (char *)"untouched";
		EXPECT_EQ(c.call(dest, &out), 0u);
		EXPECT_EQ(std::string(dest, sizeof(dest)), std::string(sizeof(dest), 'x'));
		EXPECT_TRUE(out == nullptr || strcmp(out, "untouched") == 0);
	}
	hpool_free(ctx);
}

TEST_F(Charcnv, PullsUnderAllocationFailure)
{
	// Open both converters first: the handle caches a converter that
	// failed to open as unsupported.
	char *warm = nullptr;
	const uint8_t w16[] = {0x61, 0};
	pull_ucs2_base_hpool(nullptr, w16, &warm, w16, 2, 0);
	// These strings were made on a null context, so no context's release would take them along.
	hpool_free(warm);
	pull_ascii_base_hpool(nullptr, &warm, "a", 1, 0);
	hpool_free(warm);
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		char *s = nullptr;
		const uint8_t ab[] = {0x61, 0, 0x62, 0};
		if (pull_ucs2_base_hpool(ctx, ab, &s, ab, 4, 0) != 4) {
			return false;
		}
		// The second pull overwrites s, so the first string needs its own pointer to be freed when
		// that pull fails.
		char *first = s;
		if (pull_ascii_base_hpool(ctx, &s, "xyz", 3, 0) != 3) {
			hpool_free(first);
			return false;
		}
		return true;
	});
}

} // namespace
