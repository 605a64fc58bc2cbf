// Allocation failures in the conversions and the multibyte string
// functions: each failing run returns the documented failure and leaves
// nothing behind.
#include <gtest/gtest.h>

#include <cstring>

#include <korvi/charset.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"

namespace {

using korvi::test::run_alloc_failures;

const char kMixed[] = "gr\xc3\xbc\xc3\x9f dich, \xe2\x82\xac 5 \xf0\x9f\x98\x80 ende";

// A fresh handle per run, under the run's context, so that its converter
// cache is part of what each run allocates.
struct smb_iconv_handle *run_handle(HPOOL_CTX *ctx, bool builtin)
{
	return get_iconv_testing_handle(ctx, "CP850", "UTF-8", builtin);
}

TEST(CharsetAllocFail, ConversionsOnAFreshHandle)
{
	for (bool builtin : {true, false}) {
		run_alloc_failures([builtin](HPOOL_CTX *ctx) {
			struct smb_iconv_handle *ic = run_handle(ctx, builtin);
			if (ic == nullptr)
				return false;
			void *u16 = nullptr, *back = nullptr, *dos = nullptr, *plain = nullptr;
			size_t n16 = 0, nback = 0, ndos = 0, nplain = 0;
			// "plain" and its NUL in UTF-16LE (the literal's own NUL is the
			// last byte): all ASCII, it gets a block of its own size
			static const char kPlain16[] = "p\0l\0a\0i\0n\0\0";
			bool ok = convert_string_hpool_handle(ctx, ic, CHARSET_UNIX, CHARSET_UTF16LE, kMixed,
			                                      sizeof(kMixed), &u16, &n16) &&
			          convert_string_hpool_handle(ctx, ic, CHARSET_UTF16LE, CHARSET_UNIX, u16, n16, &back,
			                                      &nback) &&
			          convert_string_hpool_handle(ctx, ic, CHARSET_UTF16LE, CHARSET_UNIX, kPlain16,
			                                      sizeof(kPlain16), &plain, &nplain) &&
			          convert_string_hpool_handle(ctx, ic, CHARSET_UNIX, CHARSET_DOS, "gr\xc3\xbc\xc3\x9f",
			                                      6, &dos, &ndos);
			if (!ok) {
				hpool_free(ic);
				hpool_free(u16);
				hpool_free(back);
				hpool_free(plain);
				return false;
			}
			EXPECT_EQ(nback, sizeof(kMixed));
			EXPECT_EQ(nplain, 6u);
			EXPECT_STREQ(static_cast<char *>(plain), "plain");
			EXPECT_EQ(memcmp(back, kMixed, sizeof(kMixed)), 0);
			EXPECT_EQ(ndos, 4u);
			return true;
		});
	}
}

TEST(CharsetAllocFail, ProcessHandleHelpers)
{
	run_alloc_failures([](HPOOL_CTX *ctx) {
		smb_ucs2_t *w = nullptr;
		char *u = nullptr, *a = nullptr, *u8 = nullptr;
		size_t n;
		if (!push_ucs2_hpool(ctx, &w, kMixed, &n))
			return false;
		if (!pull_ucs2_hpool(ctx, &u, w, &n) || !push_ascii_hpool(ctx, &a, "plain", &n) ||
		    !push_utf8_hpool(ctx, &u8, kMixed, &n)) {
			hpool_free(w);
			hpool_free(u);
			hpool_free(a);
			return false;
		}
		EXPECT_STREQ(u, kMixed);
		EXPECT_STREQ(u8, kMixed);
		return true;
	});
}

TEST(CharsetAllocFail, CaseMappingAndSearch)
{
	run_alloc_failures([](HPOOL_CTX *ctx) {
		char *lo = strlower_hpool(ctx, "\xc3\x84RGER \xc3\x9c");
		if (lo == nullptr)
			return false;
		char *up = strupper_hpool(ctx, lo);
		if (up == nullptr) {
			hpool_free(lo);
			return false;
		}
		EXPECT_STREQ(lo, "\xc3\xa4rger \xc3\xbc");
		EXPECT_STREQ(up, "\xc3\x84RGER \xc3\x9c");
		return true;
	});
	// The multibyte search has nothing to leave behind; a failing run gives
	// NULL (not found), never a wrong position.
	const char *found = nullptr;
	do {
		static long n = 0;
		korvi::hpool::test_fail_nth(++n);
		found = strstr_m(kMixed, "\xe2\x82\xac 5");
		bool fired = korvi::hpool::test_fail_fired();
		korvi::hpool::test_fail_nth(0);
		if (!fired)
			break;
		EXPECT_EQ(found, nullptr);
	} while (true);
	EXPECT_EQ(found, strstr(kMixed, "\xe2\x82\xac 5"));
}

// A converter that could not be opened for want of memory is not kept as
// failed: the same pair converts once memory is there.
TEST(CharsetAllocFail, ConverterCacheForgetsMemoryFailures)
{
	HPOOL_CTX *ctx = hpool_new(nullptr);
	struct smb_iconv_handle *ic = run_handle(ctx, true);
	ASSERT_NE(ic, nullptr);
	korvi::hpool::test_fail_nth(1);
	EXPECT_EQ(get_conv_handle(ic, CHARSET_UNIX, CHARSET_UTF16LE), (smb_iconv_t)-1);
	korvi::hpool::test_fail_nth(0);
	EXPECT_NE(get_conv_handle(ic, CHARSET_UNIX, CHARSET_UTF16LE), (smb_iconv_t)-1);
	// Nor does it give up the DOS charset for ASCII.
	korvi::hpool::test_fail_nth(1);
	EXPECT_EQ(get_conv_handle(ic, CHARSET_UNIX, CHARSET_DOS), (smb_iconv_t)-1);
	korvi::hpool::test_fail_nth(0);
	EXPECT_STREQ(charset_name(ic, CHARSET_DOS), "CP850");
	EXPECT_NE(get_conv_handle(ic, CHARSET_UNIX, CHARSET_DOS), (smb_iconv_t)-1);
	hpool_free(ctx);
}

// A re-initialisation that runs out of memory leaves the handle usable
// (on the default charsets), never without names: the next conversions
// must not all fail as "not supported".
TEST(CharsetAllocFail, FailedReinitKeepsTheHandleUsable)
{
	HPOOL_CTX *ctx = hpool_new(nullptr);
	struct smb_iconv_handle *ic = run_handle(ctx, true);
	ASSERT_NE(ic, nullptr);
	for (long n = 1;; n++) {
		korvi::hpool::test_fail_nth(n);
		struct smb_iconv_handle *again = smb_iconv_handle_reinit(nullptr, "CP437", "UTF-8", true, ic);
		bool fired = korvi::hpool::test_fail_fired();
		korvi::hpool::test_fail_nth(0);
		void *dos = nullptr;
		size_t ndos = 0;
		ASSERT_TRUE(convert_string_hpool_handle(ctx, ic, CHARSET_UNIX, CHARSET_DOS, "plain", 5, &dos, &ndos))
		        << "after failing allocation " << n;
		EXPECT_EQ(ndos, 5u);
		hpool_free(dos);
		if (!fired) {
			EXPECT_EQ(again, ic);
			EXPECT_STREQ(charset_name(ic, CHARSET_DOS), "CP437");
			break;
		}
		EXPECT_EQ(again, nullptr);
	}
	hpool_free(ctx);
}

} // namespace
