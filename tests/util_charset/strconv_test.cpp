// Buffer and allocator conversions, push_string/pull_string, UTF-16
// lengths and alignment.

#include <gtest/gtest.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "util/charset/charset_internal.h"

namespace {

class StrConv : public ::testing::Test {
protected:
	void *ctx = nullptr;
	void SetUp() override { ctx = hpool_named_const(nullptr, 0, "strconv test"); }
	void TearDown() override { _hpool_free(ctx, __location__); }
};

TEST_F(StrConv, BufferConversions)
{
	char out[16];
	size_t size = 0;
	ASSERT_TRUE(convert_string(CHARSET_UNIX, CHARSET_UTF16LE, "abc", (size_t)-1, out, sizeof(out), &size));
	EXPECT_EQ(size, 8u);
	EXPECT_EQ(std::string(out, 8), std::string("a\0b\0c\0\0\0", 8));

	// 8-bit to 8-bit stops after a NUL, and a full destination with source
	// left over is E2BIG.
	ASSERT_TRUE(convert_string(CHARSET_UNIX, CHARSET_UTF8, "ab\0cd", 5, out, sizeof(out), &size));
	EXPECT_EQ(size, 3u);
	errno = 0;
	EXPECT_FALSE(convert_string(CHARSET_UNIX, CHARSET_UTF16LE, "abcd", 4, out, 4, &size));
	EXPECT_EQ(errno, E2BIG);
	EXPECT_EQ(size, 4u);
	EXPECT_TRUE(convert_string(CHARSET_UNIX, CHARSET_UTF16LE, "abcd", (size_t)-1, out, 0, &size));
	EXPECT_EQ(size, 0u);
	EXPECT_TRUE(convert_string(CHARSET_UNIX, CHARSET_UTF16LE, "abcd", 0, out, 0, &size));

	// The hand-over keeps what the fast path wrote.
	ASSERT_TRUE(convert_string(CHARSET_UTF16LE, CHARSET_UNIX, "a\0\xE9\0b\0", 6, out, sizeof(out), &size));
	EXPECT_EQ(std::string(out, size), "a\xC3\xA9"
	                                  "b");
	errno = 0;
	EXPECT_FALSE(convert_string(CHARSET_UNIX, CHARSET_UTF16LE, "ab\xC3", 3, out, sizeof(out), &size));
	EXPECT_EQ(errno, EILSEQ);
	EXPECT_EQ(size, 4u);
	EXPECT_TRUE(convert_string_error(CHARSET_UTF16BE, CHARSET_UTF16LE, "\0a\0b", 4, out, sizeof(out), &size));
	EXPECT_EQ(std::string(out, size), std::string("a\0b\0", 4));
}

TEST_F(StrConv, AllocatingConversions)
{
	void *dest = nullptr;
	size_t size = 0;
	ASSERT_TRUE(convert_string_hpool(ctx, CHARSET_UNIX, CHARSET_UTF16LE, "", 0, &dest, &size));
	EXPECT_EQ(size, 2u);
	EXPECT_EQ(hpool_get_size(dest), 2u);
	EXPECT_EQ(memcmp(dest, "\0\0", 2), 0);
	ASSERT_TRUE(convert_string_hpool(ctx, CHARSET_UTF16LE, CHARSET_UNIX, "", 0, &dest, &size));
	EXPECT_EQ(size, 1u);
	EXPECT_EQ(hpool_get_size(dest), 1u);

	errno = 0;
	EXPECT_FALSE(convert_string_hpool(ctx, CHARSET_UNIX, CHARSET_UTF16LE, "x", (size_t)-1, &dest, &size));
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(dest, nullptr);

	// One DOS byte that needs three UTF-8 bytes: the first attempt has two
	// bytes of room, the second converts again from the start.
	struct smb_iconv_handle *ic = get_iconv_testing_handle(ctx, "CP850", "UTF-8", true);
	char *u8 = nullptr;
	ASSERT_TRUE(convert_string_hpool_handle(ctx, ic, CHARSET_DOS, CHARSET_UNIX, "\xB0", 1, &u8, &size));
	EXPECT_EQ(size, 3u);
	EXPECT_EQ(std::string(u8, 3), "\xE2\x96\x91");
	EXPECT_EQ(u8[3], '\0');

	errno = 0;
	EXPECT_FALSE(convert_string_hpool(ctx, CHARSET_UNIX, CHARSET_UTF16LE, "a\xC0\xAF", 3, &dest, &size));
	EXPECT_EQ(errno, EILSEQ) << "an overlong '/' is refused";
	EXPECT_EQ(dest, nullptr);

	// A long text grows and is shrunk to fit.
	std::string big(5000, 'q');
	smb_ucs2_t *w = nullptr;
	ASSERT_TRUE(push_ucs2_hpool(ctx, &w, big.c_str(), &size));
	EXPECT_EQ(size, 10002u);
	EXPECT_EQ(hpool_get_size(w), 10004u);
	char *back = nullptr;
	ASSERT_TRUE(pull_ucs2_hpool(ctx, &back, w, &size));
	EXPECT_EQ(size, 5001u);
	EXPECT_EQ(back, big);

	char *a = nullptr;
	ASSERT_TRUE(push_utf8_hpool(ctx, &a, "x\xC3\xA9", &size));
	EXPECT_STREQ(a, "x\xC3\xA9");
	ASSERT_TRUE(pull_utf8_hpool(ctx, &a, "y", &size));
	EXPECT_STREQ(a, "y");
	ASSERT_TRUE(push_ascii_hpool(ctx, &a, "plain", &size));
	EXPECT_STREQ(a, "plain");
	EXPECT_FALSE(push_ascii_hpool(ctx, &a, "\xC3\xA9", &size)) << "the process DOS charset is ASCII";
	ASSERT_TRUE(pull_ascii_hpool(ctx, &a, "dos", &size));
	EXPECT_STREQ(a, "dos");
}

// UTF-16LE to UTF-8 into a new block against the general converter into
// a buffer with room to spare: the same verdict, bytes and size for every
// kind of unit at every place of texts around the vector widths, so a text
// the ASCII shortcut takes comes out as the converter would give it and
// one it must not take (a high byte over an ASCII low byte, a lone
// surrogate, an odd byte at the end) is still the converter's.
TEST_F(StrConv, Utf16ToUnixAgainstTheGeneralPath)
{
	const std::vector<std::vector<unsigned>> odd_units = {
	        {}, {0x0000}, {0x007F}, {0x0080}, {0x0141}, {0x20AC}, {0xFFFF}, {0xD83D, 0xDE00}, {0xD83D}, {0xDE00},
	};
	struct smb_iconv_handle *ic = get_iconv_handle();
	size_t cases = 0;
	for (size_t len = 1; len <= 40; len++) {
		for (const auto &odd : odd_units) {
			for (size_t at = 0; at < len; at += odd.empty() ? len : 1) {
				for (bool odd_byte : {false, true}) {
					std::vector<unsigned char> in;
					for (size_t i = 0; i < len; i++) {
						std::vector<unsigned> units = {(unsigned)(0x21 + (i * 7) % 0x5E)};
						if (i == at && !odd.empty())
							units = odd;
						for (unsigned u : units) {
							in.push_back((unsigned char)u);
							in.push_back((unsigned char)(u >> 8));
						}
					}
					if (odd_byte)
						in.push_back('x');
					std::vector<char> want(in.size() * 3 + 4);
					size_t want_n = 0;
					bool want_ok = korvi::charset::convert_string_internal(ic, CHARSET_UTF16LE, CHARSET_UNIX, in.data(),
					                                       in.size(), want.data(), want.size(), &want_n);
					char *got = nullptr;
					size_t got_n = 0;
					bool got_ok = convert_string_hpool_handle(ctx, ic, CHARSET_UTF16LE, CHARSET_UNIX,
					                                          in.data(), in.size(), &got, &got_n);
					SCOPED_TRACE(testing::PrintToString(in));
					ASSERT_EQ(got_ok, want_ok);
					cases++;
					if (!got_ok) {
						EXPECT_EQ(got, nullptr);
						continue;
					}
					ASSERT_EQ(got_n, want_n);
					EXPECT_EQ(std::string(got, got_n), std::string(want.data(), want_n));
					ASSERT_GE(hpool_get_size(got), got_n + 2);
					EXPECT_EQ(got[got_n], '\0');
					EXPECT_EQ(got[got_n + 1], '\0');
					hpool_free(got);
				}
			}
		}
	}
	EXPECT_GT(cases, 4000u);
}

TEST_F(StrConv, FailureLogsLengthsNotBytes)
{
	korvi::test::LogCapture cap;
	char out[64];
	size_t size;
	const char secret[] = "hunter2-\xC3(secret";
	EXPECT_FALSE(
	        convert_string(CHARSET_UNIX, CHARSET_UTF16LE, secret, sizeof(secret) - 1, out, sizeof(out), &size));
	EXPECT_FALSE(convert_string(CHARSET_UNIX, CHARSET_UTF16LE, "hunter2-long", (size_t)-1, out, 4, &size));
	void *dest;
	EXPECT_FALSE(
	        convert_string_hpool(ctx, CHARSET_UNIX, CHARSET_UTF16LE, secret, sizeof(secret) - 1, &dest, &size));
	EXPECT_NE(cap.text.find("Illegal multibyte sequence"), std::string::npos) << cap.text;
	EXPECT_NE(cap.text.find("E2BIG"), std::string::npos) << cap.text;
	EXPECT_EQ(cap.text.find("hunter2"), std::string::npos) << cap.text;
}

TEST_F(StrConv, PushAndPullString)
{
	// STR_UNICODE to an odd address: a zero pad byte first.
	alignas(4) char buf[32];
	memset(buf, 'x', sizeof(buf));
	ssize_t n = push_string(buf + 1, "ab", sizeof(buf) - 1, STR_UNICODE | STR_NULTERM);
	EXPECT_EQ(n, 7);
	EXPECT_EQ(std::string(buf + 1, 7), std::string("\0a\0b\0\0\0", 7));
	EXPECT_EQ(push_string(buf + 1, "ab", 0, STR_UNICODE), 0) << "no room even for the pad";
	EXPECT_EQ(push_string(buf, "ab", sizeof(buf), STR_UNICODE | STR_NOPAD), 4);

	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(push_string(buf, "ab\xC3\xA9", sizeof(buf), STR_ASCII | STR_UPCASE), -1) << "no ASCII form of U+00C9";
	EXPECT_EQ(push_string(buf, "abc", sizeof(buf), STR_ASCII | STR_UPCASE | STR_NULTERM), 4);
	EXPECT_STREQ(buf, "ABC");
	EXPECT_EQ(push_string(buf, "abc", sizeof(buf), STR_UNICODE | STR_ASCII), 3) << "STR_ASCII wins";

	char dest[16];
	EXPECT_EQ(pull_string(dest, "abc\0efghij", sizeof(dest), 10, STR_ASCII | STR_NULTERM), 4u);
	EXPECT_STREQ(dest, "abc");
	EXPECT_EQ(pull_string(dest, "abcdef", 3, 6, STR_ASCII), 6u);
	EXPECT_STREQ(dest, "ab");

	// A pad byte at the odd address src + 1, then "AB", a zero unit, "z".
	alignas(4) char src[] = "x\0A\0B\0\0\0z";
	EXPECT_EQ(pull_string(dest, src + 1, sizeof(dest), 9, STR_UNICODE | STR_NULTERM), 6u);
	EXPECT_STREQ(dest, "AB");
	EXPECT_EQ(pull_string(dest, src + 1, sizeof(dest), (size_t)-1, STR_UNICODE | STR_NULTERM), 6u);
	EXPECT_STREQ(dest, "AB");
	EXPECT_EQ(pull_string(dest, src + 2, sizeof(dest), 5, STR_UNICODE | STR_NOPAD), 4u);
	EXPECT_STREQ(dest, "AB");

	// An empty source at an odd address stays empty: nothing is read, not
	// even up to a terminator beyond it.
	alignas(4) char odd[] = "xA\0B\0\0\0";
	for (int flags : {STR_UNICODE, STR_UNICODE | STR_NULTERM}) {
		memset(dest, 'q', sizeof(dest));
		EXPECT_EQ(pull_string(dest, odd + 1, sizeof(dest), 0, flags), 0u) << flags;
		EXPECT_STREQ(dest, "") << flags;
	}
}

// Flags that name neither form are the caller's error: the failure result,
// nothing written.
TEST(StrConvForms, FlagsWithoutFormRefused)
{
	char buf[8];
	memset(buf, 'q', sizeof(buf));
	EXPECT_EQ(push_string(buf, "a", sizeof(buf), STR_NULTERM), -1);
	EXPECT_EQ(pull_string(buf, "a", sizeof(buf), 1, STR_NULTERM), 0u);
	EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'q'));
}

TEST(Utf16Lengths, Table)
{
	EXPECT_EQ(utf16_len("\0\0"), 2u);
	EXPECT_EQ(utf16_len("a\0b\0\0\0"), 6u);
	EXPECT_EQ(utf16_len_n("a\0b\0c\0", 5), 4u);
	EXPECT_EQ(utf16_len_n("a\0\0\0c\0", 6), 4u);
	EXPECT_EQ(utf16_len_n("a\0\0\0", 3), 2u);
	EXPECT_EQ(utf16_len_n("a\0", 0), 0u);
	char base[8];
	EXPECT_EQ(ucs2_align(base, base + 3, 0), 1);
	EXPECT_EQ(ucs2_align(base, base + 3, STR_ASCII), 0);
	EXPECT_EQ(ucs2_align(base, base + 3, STR_NOPAD), 0);
	EXPECT_EQ(ucs2_align(base, base + 4, 0), 0);
}

} // namespace
