// Built-in converters, converter opening, handles and the code-point
// decoder and encoder.

#include <gtest/gtest.h>

#include "util/charset/charset_internal.h"

#include <korvi/hpool.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// What one conversion step did: the raw return value, errno (0 unless the step failed), the bytes
// written and the number of input bytes consumed. After a failure the last two show how far the
// step got.
struct StepResult {
	size_t ret;
	int err;
	Bytes out;
	size_t in_used;
};

// Runs one smb_iconv step over the whole input with out_room bytes of room.
StepResult run(smb_iconv_t cd, const Bytes &in, size_t out_room = 64)
{
	StepResult r;
	// The extra byte keeps the vector non-empty even for a room of 0; the converter is told of
	// out_room bytes only.
	std::vector<char> out(out_room + 1);
	const char *ip = reinterpret_cast<const char *>(in.data());
	size_t il = in.size();
	char *op = out.data();
	size_t ol = out_room;
	errno = 0;
	r.ret = smb_iconv(cd, &ip, &il, &op, &ol);
	// errno means something only after a failure, so a value left behind by a successful step is
	// dropped.
	r.err = r.ret == (size_t)-1 ? errno : 0;
	r.out.assign(out.data(), op);
	r.in_used = in.size() - il;
	return r;
}

// The tests pass ctx as the pool parent of the converters and handles they open, so freeing it in
// TearDown releases them without a close in each test.
class Converters : public ::testing::Test {
protected:
	void *ctx = nullptr;
	void SetUp() override { ctx = hpool_named_const(nullptr, 0, "converters test"); }
	void TearDown() override { _hpool_free(ctx, __location__); }
	smb_iconv_t open(const char *to, const char *from, bool builtin = true)
	{
		smb_iconv_t cd = smb_iconv_open_ex(ctx, to, from, builtin);
		// An ASSERT macro cannot be used here because the function returns a value, so a failed
		// open is recorded and the failure value still goes back to the caller.
		EXPECT_NE(cd, SMB_ICONV_FAILED) << from << " -> " << to;
		return cd;
	}
};

TEST_F(Converters, Utf8PullCases)
{
	smb_iconv_t cd = open("UTF-16LE", "UTF-8");
	// The second row traced: F0 9F 98 80 is U+1F600; less 0x10000 that is 0xF600, whose upper ten
	// bits give 0xD83D and lower ten 0xDE00, stored low byte first. A byte that cannot start a
	// character gives EINVAL, while a bad or cut-off sequence gives EILSEQ. Characters before the
	// fault stay converted and count as used.
	struct Case {
		Bytes in;
		size_t ret;
		int err;
		Bytes out;
		size_t used;
	} cases[] = {
	        {{0xC3, 0xA9}, 0, 0, {0xE9, 0x00}, 2},
	        {{0xF0, 0x9F, 0x98, 0x80}, 0, 0, {0x3D, 0xD8, 0x00, 0xDE}, 4},
	        {{0xE2, 0x82, 0xAC}, 0, 0, {0xAC, 0x20}, 3},
	        {{0x80}, (size_t)-1, EINVAL, {}, 0},
	        {{0xF8, 0x80}, (size_t)-1, EINVAL, {}, 0},
	        {{0x41, 0xC3}, (size_t)-1, EILSEQ, {0x41, 0x00}, 1},
	        {{0xC3, 0x41}, (size_t)-1, EILSEQ, {}, 0},
	        // Overlong forms of '/', '.', NUL; encoded surrogates; beyond U+10FFFF.
	        {{0xC0, 0xAF}, (size_t)-1, EILSEQ, {}, 0},
	        {{0xC0, 0x80}, (size_t)-1, EILSEQ, {}, 0},
	        {{0xE0, 0x80, 0xAE}, (size_t)-1, EILSEQ, {}, 0},
	        {{0xF0, 0x80, 0x80, 0xAF}, (size_t)-1, EILSEQ, {}, 0},
	        {{0xED, 0xA0, 0x80}, (size_t)-1, EILSEQ, {}, 0},
	        {{0xF4, 0x90, 0x80, 0x80}, (size_t)-1, EILSEQ, {}, 0},
	        {{0xF5, 0x80, 0x80, 0x80}, (size_t)-1, EILSEQ, {}, 0},
	        {{0xF4, 0x8F, 0xBF, 0xBF}, 0, 0, {0xFF, 0xDB, 0xFF, 0xDF}, 4},
	};
	for (const auto &c : cases) {
		StepResult r = run(cd, c.in);
		EXPECT_EQ(r.ret, c.ret) << testing::PrintToString(c.in);
		EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.in);
		EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.in);
		EXPECT_EQ(r.in_used, c.used) << testing::PrintToString(c.in);
	}
	// A pair needs four bytes of room; the position stays before it.
	StepResult r = run(cd, {0x41, 0xF0, 0x9F, 0x98, 0x80}, 4);
	// The 'A' takes two of the four bytes, which leaves two for a pair that needs four. The step
	// must stop between characters, not write half a pair.
	EXPECT_EQ(r.err, E2BIG);
	EXPECT_EQ(r.in_used, 1u);
	EXPECT_EQ(r.out.size(), 2u);
}

TEST_F(Converters, Utf16ToUtf8Surrogates)
{
	smb_iconv_t cd = open("UTF-8", "UTF-16LE");
	// The same kind of fault has two error codes: EILSEQ when more text follows it, EINVAL when it
	// is the last thing in the input, where a caller could still supply the rest of a pair or
	// unit.
	struct Case {
		Bytes in;
		int err;
		Bytes out;
	} cases[] = {
	        {{0x3D, 0xD8, 0x00, 0xDE}, 0, {0xF0, 0x9F, 0x98, 0x80}},
	        {{0x00, 0xDC, 0x41, 0x00}, EILSEQ, {}},     // lone low surrogate, more text
	        {{0x41, 0x00, 0x00, 0xDC}, EINVAL, {0x41}}, // lone low surrogate at the end
	        {{0x41, 0x00, 0x3D, 0xD8}, EINVAL, {0x41}}, // high surrogate as last unit
	        {{0x3D, 0xD8, 0x41, 0x00}, EILSEQ, {}},
	        {{0x41, 0x00, 0x42}, EINVAL, {0x41}}, // odd byte left over
	};
	for (const auto &c : cases) {
		StepResult r = run(cd, c.in);
		EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.in);
		EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.in);
	}
}

TEST_F(Converters, Ucs2HexAndMunged)
{
	smb_iconv_t push = open("UCS2-HEX", "UTF-16LE");
	EXPECT_EQ(run(push, {0xE9, 0x00}).out, (Bytes{'@', '0', '0', 'e', '9'}));
	// The '@' sign introduces an escape, so it has to be escaped itself; written plainly, the pull
	// side would read it as the start of four hex digits.
	EXPECT_EQ(run(push, {'@', 0x00}).out, (Bytes{'@', '0', '0', '4', '0'}));
	EXPECT_EQ(run(push, {'a', 0x00}).out, (Bytes{'a'}));
	// An escape is five bytes long, so four bytes of room are one too few.
	EXPECT_EQ(run(push, {0xE9, 0x00}, 4).err, E2BIG);

	smb_iconv_t pull = open("UTF-16LE", "UCS2-HEX");
	EXPECT_EQ(run(pull, {'@', '0', '0', 'e', '9'}).out, (Bytes{0xE9, 0x00}));
	EXPECT_EQ(run(pull, {'@', '0', '0', '4', '0', 'x'}).out, (Bytes{'@', 0, 'x', 0}));
	// An escape cut short is incomplete input (EINVAL), whereas four characters that are present
	// but not hex digits are malformed (EILSEQ).
	EXPECT_EQ(run(pull, {'@', '0', '0', 'e'}).err, EINVAL);
	EXPECT_EQ(run(pull, {'@', 'z', 'z', 'z', 'z'}).err, EILSEQ);

	smb_iconv_t munged = open("UTF-16LE", "UTF16_MUNGED");
	EXPECT_EQ(run(munged, {0x00, 0x00, 0x41, 0x00}).out, (Bytes{0x01, 0x00, 0x41, 0x00}));
	// Only the unpaired unit 0xD800 is replaced; the 'A' after it was looked at as a possible
	// second half and must still come out as a character of its own.
	EXPECT_EQ(run(munged, {0x00, 0xD8, 0x41, 0x00}).out, (Bytes{0xFD, 0xFF, 0x41, 0x00}));
	EXPECT_EQ(run(munged, {0x41, 0x00, 0x00, 0xD8}).out, (Bytes{0x41, 0x00, 0xFD, 0xFF}));
	EXPECT_EQ(run(munged, {0x00, 0xDC}).out, (Bytes{0xFD, 0xFF}));
	EXPECT_EQ(run(munged, {0x3D, 0xD8, 0x00, 0xDE}).out, (Bytes{0x3D, 0xD8, 0x00, 0xDE}));
}

TEST_F(Converters, SmallTables)
{
	EXPECT_EQ(run(open("UTF-16LE", "ASCII"), {0x41, 0x80}).err, EILSEQ);
	EXPECT_EQ(run(open("ASCII", "UTF-16LE"), {0xE9, 0x00}).err, EILSEQ);
	// The unit is 0x0141, whose low byte alone would pass for 'A', so this fails if the converter
	// ever tests only the low byte.
	EXPECT_EQ(run(open("ASCII", "UTF-16LE"), {0x41, 0x01}).err, EILSEQ);
	EXPECT_EQ(run(open("UTF-16LE", "ISO-8859-1"), {0xE9}).out, (Bytes{0xE9, 0x00}));
	EXPECT_EQ(run(open("ISO-8859-1", "UTF-16LE"), {0xAC, 0x20}).err, EILSEQ);
	StepResult sw = run(open("UTF-16BE", "UTF-16LE"), {0x41, 0x00, 0x42});
	// The odd last byte is not an error here: 41 00 is swapped to 00 41, and the lone 0x42 yields
	// a single 0x00.
	EXPECT_EQ(sw.out, (Bytes{0x00, 0x41, 0x00}));
	EXPECT_EQ(sw.ret, 0u);
	StepResult cp = run(open("UTF-16LE", "UCS-2LE"), {1, 2, 3, 4, 5}, 3);
	EXPECT_EQ(cp.err, E2BIG);
	// The plain copy works in bytes, not units: with room for three of the five it writes three,
	// the last being half a unit, and then reports E2BIG.
	EXPECT_EQ(cp.out, (Bytes{1, 2, 3}));
}

TEST_F(Converters, OpeningShapes)
{
	using namespace korvi::charset;
	smb_iconv_t same = open("ASCII", "ASCII");
	EXPECT_EQ(same->direct, utf16_copy);
	smb_iconv_t unknown = open("NO-SUCH-CHARSET", "NO-SUCH-CHARSET");
	// Equal names on both sides lead to the plain copy without the name having to be known, so
	// even bytes that form no text pass through unchanged.
	EXPECT_EQ(unknown->direct, utf16_copy);
	EXPECT_EQ(run(unknown, {0xFF, 0x00, 0x12}).out, (Bytes{0xFF, 0x00, 0x12}));

	errno = 0;
	EXPECT_EQ(smb_iconv_open_ex(ctx, "UTF-8", "NO-SUCH-CHARSET", true), SMB_ICONV_FAILED);
	EXPECT_EQ(errno, EINVAL);

	// Without built-in converters UTF-8 goes through the platform, the
	// internal-only munged form still through the table.
	smb_iconv_t sys = open("UTF-16LE", "UTF-8", false);
	EXPECT_EQ(sys->direct, system_convert);
	EXPECT_EQ(run(sys, {0xC3, 0xA9}).out, (Bytes{0xE9, 0x00}));
	smb_iconv_t m = open("UTF-16LE", "UTF16_MUNGED", false);
	EXPECT_EQ(m->direct, munged_to_utf16);

	// Neither side UTF-16: two steps through the intermediate buffer, run
	// here over more text than one buffer holds.
	smb_iconv_t two = open("UTF-8", "ISO-8859-1");
	EXPECT_EQ(two->direct, nullptr);
	Bytes latin(5000, 0xE9);
	// Each 0xE9 becomes C3 A9, so 5000 bytes fill the 10000 bytes of room exactly and nothing may
	// be lost or doubled where one buffer load ends.
	StepResult r = run(two, latin, 10000);
	EXPECT_EQ(r.ret, 0u);
	ASSERT_EQ(r.out.size(), 10000u);
	EXPECT_EQ(r.out[9998], 0xC3);
	EXPECT_EQ(r.out[9999], 0xA9);
	// A surrogate pair split by the intermediate buffer still converts.
	Bytes be;
	// 1023 units take 2046 bytes, so the high surrogate fills bytes 2046 and 2047 and the low one
	// starts at 2048. The output is 1023 letters, four bytes for U+1F600 and the 'B' at index
	// 1027.
	for (int i = 0; i < 1023; i++) {
		be.push_back(0x00);
		be.push_back('A');
	}
	for (unsigned char b : {0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x42}) {
		be.push_back(b);
	}
	StepResult split = run(open("UTF-8", "UTF-16BE"), be, 2000);
	EXPECT_EQ(split.ret, 0u);
	ASSERT_EQ(split.out.size(), 1023u + 4 + 1);
	EXPECT_EQ(split.out[1023], 0xF0);
	EXPECT_EQ(split.out[1027], 'B');
	// An error of the pull is reported after what was before it is pushed.
	smb_iconv_t two_ascii = open("UTF-8", "ASCII");
	StepResult e = run(two_ascii, {'a', 'b', 0x80});
	EXPECT_EQ(e.err, EILSEQ);
	EXPECT_EQ(e.out, (Bytes{'a', 'b'}));
	EXPECT_EQ(smb_iconv_close(two_ascii), 0);
}

TEST_F(Converters, HandleNamesAndCache)
{
	struct smb_iconv_handle *ic = get_iconv_testing_handle(ctx, "utf-8", "UTF-8", true);
	ASSERT_NE(ic, nullptr);
	// The handle was asked for "utf-8" as its DOS charset, but UTF-8 is not accepted in that role,
	// in lower case either, and CP850 takes its place.
	EXPECT_STREQ(charset_name(ic, CHARSET_DOS), "CP850");
	EXPECT_STREQ(charset_name(ic, CHARSET_UNIX), "UTF-8");
	EXPECT_STREQ(charset_name(ic, CHARSET_UTF8), "UTF8");
	EXPECT_STREQ(charset_name(ic, (charset_t)7), "ASCII"); // no such set, within the type's range
	smb_iconv_t a = get_conv_handle(ic, CHARSET_UNIX, CHARSET_UTF16LE);
	// The second request must return the very converter opened by the first, which shows that it
	// is kept in the handle.
	EXPECT_EQ(get_conv_handle(ic, CHARSET_UNIX, CHARSET_UTF16LE), a);

	// An unknown DOS charset falls back to ASCII once.
	struct smb_iconv_handle *bad = get_iconv_testing_handle(ctx, "NO-SUCH-CP", "UTF-8", true);
	smb_iconv_t d = get_conv_handle(bad, CHARSET_UTF16LE, CHARSET_DOS);
	EXPECT_NE(d, SMB_ICONV_FAILED);
	// The name is read after the converter was requested: the fallback is recorded in the handle
	// itself, not just in the converter returned.
	EXPECT_STREQ(charset_name(bad, CHARSET_DOS), "ASCII");

	// Re-initialising in place keeps the pointer and empties the cache.
	struct smb_iconv_handle *again = smb_iconv_handle_reinit(nullptr, "CP437", "UTF-8", true, ic);
	EXPECT_EQ(again, ic);
	EXPECT_STREQ(charset_name(ic, CHARSET_DOS), "CP437");
	// This looks at the array directly, since get_conv_handle would return a converter and so
	// could not show that the slot was empty.
	EXPECT_EQ(ic->conv_handles[CHARSET_UNIX][CHARSET_UTF16LE], nullptr);

	struct smb_iconv_handle *g = get_iconv_handle();
	EXPECT_EQ(g, global_iconv_handle);
	EXPECT_STREQ(charset_name(g, CHARSET_DOS), "ASCII");
}

TEST_F(Converters, Codepoints)
{
	// An undecodable sequence reports a size of 1 however many bytes belong to it, as for E2 82,
	// so a caller can step over one byte and go on. The size starts at 99 to prove that it is
	// written.
	struct {
		std::string s;
		codepoint_t cp;
		size_t size;
	} cases[] = {
	        {"A", 0x41, 1},
	        {"\xE2\x82\xAC", 0x20AC, 3},
	        {"\xC3\xA9x", 0xE9, 2},
	        {"\xF0\x9F\x98\x80", 0x1F600, 4},
	        {"\x80", INVALID_CODEPOINT, 1},
	        {"\xC0\xAF", INVALID_CODEPOINT, 1},
	        {"\xE2\x82", INVALID_CODEPOINT, 1},
	};
	for (const auto &c : cases) {
		size_t size = 99;
		EXPECT_EQ(next_codepoint(c.s.c_str(), &size), c.cp) << c.s;
		EXPECT_EQ(size, c.size) << c.s;
	}

	// A converter that is not the built-in UTF-8 one gives the same answers.
	struct smb_iconv_handle *sys = get_iconv_testing_handle(ctx, "CP850", "UTF-8", false);
	for (const auto &c : cases) {
		size_t size = 99;
		EXPECT_EQ(next_codepoint_handle(sys, c.s.c_str(), &size), c.cp) << c.s;
		EXPECT_EQ(size, c.size) << c.s;
	}
	size_t size;
	// The process-wide DOS charset is ASCII, which has nothing above 0x7F.
	EXPECT_EQ(next_codepoint_ext("\x82", 1, CHARSET_DOS, &size), INVALID_CODEPOINT);

	struct smb_iconv_handle *cp850 = get_iconv_testing_handle(ctx, "CP850", "UTF-8", true);
	EXPECT_EQ(next_codepoint_handle_ext(cp850, "\x82", 1, CHARSET_DOS, &size), 0xE9u);
	EXPECT_EQ(size, 1u);
	// The length is passed explicitly because the UTF-16 text holds a zero byte.
	EXPECT_EQ(next_codepoint_handle_ext(cp850, "\x41\x00", 2, CHARSET_UTF16LE, &size), 0x41u);
	EXPECT_EQ(size, 2u);

	char buf[6];
	for (struct smb_iconv_handle *ic : {get_iconv_handle(), sys}) {
		EXPECT_EQ(push_codepoint_handle(ic, buf, 0x1F600), 4);
		EXPECT_EQ(std::string(buf, 4), "\xF0\x9F\x98\x80");
		EXPECT_EQ(push_codepoint_handle(ic, buf, 0x20AC), 3);
		EXPECT_EQ(push_codepoint_handle(ic, buf, 0xE9), 2);
		EXPECT_EQ(push_codepoint_handle(ic, buf, 'q'), 1);
		EXPECT_EQ(buf[0], 'q');
		EXPECT_EQ(push_codepoint_handle(ic, buf, INVALID_CODEPOINT), -1);
		EXPECT_EQ(push_codepoint_handle(ic, buf, 0xDC00), -1);
	}
	// The encoder writes the handle's unix charset, not its DOS one: U+00E9 takes two bytes in
	// UTF-8 but only one in CP850.
	EXPECT_EQ(push_codepoint_handle(cp850, buf, 0xE9), 2);
}

} // namespace
