// Sizes near and past 2^32 on their way to an allocation: each is refused
// (or served whole), never cut to a small chunk that the copy then
// overruns. The inputs are read-only mappings that take next to no memory:
// a sparse zero mapping where the bytes are not read, and one small page of
// text mapped again and again where the function reads a string to its end.
#include <korvi/cbuf.h>
#include <korvi/charset.h>
#include <korvi/hpool.h>
#include <korvi/kvf_util.h>
#include <korvi/platform_ldap.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_string.h>
#include <korvi/util_general.h>
#include <korvi/util_string.h>

#include "common/alloc_fail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t k4G = (size_t)1 << 32;
constexpr size_t k2G = (size_t)1 << 31;

// len readable zero bytes (a sparse mapping: no memory until touched).
struct ZeroBytes {
	// A failed mapping leaves MAP_FAILED in p, so a user checks p before relying on bytes().
	explicit ZeroBytes(size_t n) : len(n)
	{
		p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	}
	~ZeroBytes()
	{
		if (p != MAP_FAILED) {
			munmap(p, len);
		}
	}
	const unsigned char *bytes() const { return static_cast<const unsigned char *>(p); }
	size_t len;
	void *p;
};

// A read-only text of len 'a's and its NUL: one 1 MiB block of 'a's mapped
// over and over, the last block from a second file that holds the NUL.
struct LongText {
	static constexpr size_t kBlock = (size_t)1 << 20;
	explicit LongText(size_t len)
	{
		// Rounds len plus the NUL up to whole blocks. For len 2^31 - 1 the span is exactly 2^31
		// and the NUL is the last byte of the last block; for len 2^31 one block more is needed
		// and the NUL is its first byte.
		span = (len + 1 + kBlock - 1) / kBlock * kBlock;
		// Reserves one contiguous range first, so that the MAP_FIXED mappings below replace only
		// pages that belong to this object.
		void *base = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (base == MAP_FAILED) {
			return;
		}
		p = static_cast<char *>(base);
		std::string block(kBlock, 'a');
		int full = memfd_create("text", 0);
		int last = memfd_create("text_end", 0);
		std::string tail = block;
		// The last block starts at span - kBlock, so this is the NUL's offset within it: for len
		// 2^32 - 2 it is 2^20 - 2. The bytes after it stay 'a'.
		tail[len - (span - kBlock)] = '\0';
		// A short write counts as failure too, because touching a mapped page past the end of its
		// file raises SIGBUS.
		bool ok = full >= 0 && last >= 0 && write(full, block.data(), kBlock) == (ssize_t)kBlock &&
		          write(last, tail.data(), kBlock) == (ssize_t)kBlock;
		for (size_t off = 0; ok && off < span; off += kBlock) {
			int fd = off + kBlock == span ? last : full;
			ok = mmap(p + off, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
		}
		if (full >= 0) {
			close(full);
		}
		if (last >= 0) {
			close(last);
		}
		// Unmapping the full span drops the blocks already replaced and the rest of the
		// reservation together. The null p tells callers and the destructor that there is no text.
		if (!ok) {
			munmap(p, span);
			p = nullptr;
		}
	}
	~LongText()
	{
		if (p != nullptr) {
			munmap(p, span);
		}
	}
	char *p = nullptr;
	size_t span = 0;
};

struct Mem {
	Mem() : ctx(hpool_new(nullptr)) {}
	~Mem() { hpool_free(ctx); }
	void *ctx;
};

} // namespace

TEST(SizeCut, RefusedOrWhole)
{
	struct Case {
		const char *name;
		// A case also returns false when its own input could not be set up, so a failed mmap shows
		// as a test failure and not as a refusal.
		std::function<bool(void *ctx)> refused; // true: the call failed cleanly
	};
	const Case cases[] = {
	        {"kvf_data_hpool_copy of 2^32 - 1 bytes",
	         [](void *ctx) {
		         ZeroBytes in(k4G - 1);
		         KVF_DATA d = {const_cast<unsigned char *>(in.bytes()), k4G - 1};
		         return in.p != MAP_FAILED && kvf_data_hpool_copy(ctx, d).dptr == nullptr;
	         }},
	        {"kvf_data_hpool_copy of SIZE_MAX bytes",
	         [](void *ctx) {
		         // Only one byte exists behind the claimed length, so the refusal has to come
		         // before the bytes are read.
		         unsigned char one = 'x';
		         KVF_DATA d = {&one, SIZE_MAX};
		         return kvf_data_hpool_copy(ctx, d).dptr == nullptr;
	         }},
	        {"sprintf_append into a 2^32 + 1 buffer",
	         [](void *ctx) {
		         char *s = nullptr;
		         ssize_t len = 0;
		         // Cut to 32 bits this size would be 1, and the text would run over such a buffer.
		         size_t bufsize = k4G + 1;
		         sprintf_append(ctx, &s, &len, &bufsize, "%s", "a text longer than one byte");
		         return len == -1 && s == nullptr;
	         }},
	        {"cbuf_reserve of SIZE_MAX",
	         [](void *ctx) {
		         cbuf *b = cbuf_new(ctx);
		         return b != nullptr && cbuf_reserve(b, SIZE_MAX) == nullptr;
	         }},
	        {"cbuf_reserve of SIZE_MAX - pos past some text",
	         [](void *ctx) {
		         cbuf *b = cbuf_new(ctx);
		         // With 3 bytes already held, the first request ends exactly at SIZE_MAX and the
		         // second one byte below it, so neither sum wraps and both must still be refused.
		         return b != nullptr && cbuf_puts(b, "abc", 3) == 3 &&
		                cbuf_reserve(b, SIZE_MAX - 3) == nullptr && cbuf_reserve(b, SIZE_MAX - 4) == nullptr;
	         }},
	        {"hex_encode_hpool of 2^31 bytes",
	         [](void *ctx) {
		         // Two digits for each byte make 2^32, and the NUL makes 2^32 + 1, which is 1 in
		         // 32 bits.
		         ZeroBytes in(k2G);
		         return in.p != MAP_FAILED && hex_encode_hpool(ctx, in.bytes(), k2G) == nullptr;
	         }},
	        {"hex_encode_hpool of SIZE_MAX / 2 + 1 bytes",
	         [](void *ctx) {
		         // The count is 2^63, and doubling it wraps a 64-bit size_t to 0.
		         unsigned char one = 1;
		         return hex_encode_hpool(ctx, &one, SIZE_MAX / 2 + 1) == nullptr;
	         }},
	        {"strupper_hpool of 2^31 - 1 bytes",
	         [](void *ctx) {
		         LongText t(k2G - 1);
		         return t.p != nullptr && strupper_hpool(ctx, t.p) == nullptr;
	         }},
	        {"strlower_hpool of 2^31 bytes",
	         [](void *ctx) {
		         LongText t(k2G);
		         return t.p != nullptr && strlower_hpool(ctx, t.p) == nullptr;
	         }},
	        {"escape_ldap_string of 2^32 - 1 bytes",
	         [](void *ctx) {
		         LongText t(k4G - 1);
		         return t.p != nullptr && escape_ldap_string(ctx, t.p) == nullptr;
	         }},
	        {"canonicalize_absolute_path of 2^32 - 2 bytes",
	         [](void *ctx) {
		         LongText t(k4G - 2);
		         return t.p != nullptr && canonicalize_absolute_path(ctx, t.p) == nullptr;
	         }},
	        {"next_token_hpool of a 2^32 - 1 byte token",
	         [](void *ctx) {
		         LongText t(k4G - 1);
		         // The call gets the address of this copy, so t.p still holds the address to
		         // unmap. The text has no space in it, so the token runs to the NUL.
		         const char *p = t.p;
		         char *token = nullptr;
		         return t.p != nullptr && !next_token_hpool(ctx, &p, &token, " ") && token == nullptr;
	         }},
	        {"full_path_tos of a 2^32 - 2 byte directory",
	         [](void *) {
		         LongText t(k4G - 2);
		         // The 16-byte buf cannot hold the path, so a result would need an allocation. The
		         // call takes no context; the frame opened here is freed before the verdict is
		         // returned.
		         HPOOL_CTX *frame = hpool_stackframe();
		         char buf[16];
		         char *dst = nullptr;
		         char *to_free = nullptr;
		         bool refused =
		                 t.p != nullptr && full_path_tos(t.p, "", buf, sizeof(buf), &dst, &to_free) == -1;
		         hpool_free(frame);
		         return refused;
	         }},
	};
	for (const Case &c : cases) {
		Mem m;
		EXPECT_TRUE(c.refused(m.ctx)) << c.name;
	}
}

// A bound far above the text sizes the copy by the text.
TEST(SizeCut, BoundAboveTheText)
{
	Mem m;
	// 3 is exactly the text's length; at SIZE_MAX, adding one for the NUL to the bound itself
	// would wrap to 0.
	for (size_t n : {(size_t)3, (size_t)100, k2G - 1, k4G + 5, SIZE_MAX / 2, SIZE_MAX}) {
		char *up = strupper_hpool_n(m.ctx, "abc", n);
		ASSERT_NE(up, nullptr) << n;
		EXPECT_STREQ(up, "ABC") << n;
		// "ABC" and its NUL need 4 bytes; 16 leaves some slack but rules out a copy sized by one
		// of the large bounds.
		EXPECT_LE(hpool_get_size(up), 16u) << n;
	}
	char *two = strupper_hpool_n(m.ctx, "abcdef", 2);
	ASSERT_NE(two, nullptr);
	EXPECT_STREQ(two, "AB");
}

// The mended functions with each of their allocations failing in turn:
// each fails cleanly and leaves nothing behind.
TEST(SizeCut, AllocationFailures)
{
	using korvi::test::run_alloc_failures;
	EXPECT_GT(run_alloc_failures([](HPOOL_CTX *ctx) {
		          unsigned char bytes[] = {1, 2, 3};
		          return kvf_data_hpool_copy(ctx, KVF_DATA{bytes, sizeof(bytes)}).dptr != nullptr;
	          }),
	          0u);
	// "one" and its NUL fill the 4 bytes exactly, so the second call has to grow the buffer: 3 +
	// 19 = 22.
	EXPECT_GT(run_alloc_failures([](HPOOL_CTX *ctx) {
		          char *s = nullptr;
		          ssize_t len = 0;
		          size_t bufsize = 4;
		          sprintf_append(ctx, &s, &len, &bufsize, "%s", "one");
		          sprintf_append(ctx, &s, &len, &bufsize, "%s", " and more than four");
		          return len == 22 && s != nullptr && strcmp(s, "one and more than four") == 0;
	          }),
	          0u);
	// The buffer lives on ctx, so it is freed by hand when the reserve fails; otherwise it would
	// be left behind there.
	EXPECT_GT(run_alloc_failures([](HPOOL_CTX *ctx) {
		          cbuf *b = cbuf_new(ctx);
		          if (b == nullptr) {
			          return false;
		          }
		          if (cbuf_reserve(b, 100) == nullptr) {
			          hpool_free(b);
			          return false;
		          }
		          return true;
	          }),
	          0u);
	EXPECT_GT(run_alloc_failures([](HPOOL_CTX *ctx) {
		          unsigned char bytes[] = {0xAB, 0x01};
		          char *hex = hex_encode_hpool(ctx, bytes, sizeof(bytes));
		          return hex != nullptr && strcmp(hex, "AB01") == 0;
	          }),
	          0u);
	EXPECT_GT(run_alloc_failures([](HPOOL_CTX *ctx) {
		          char *up = strupper_hpool_n(ctx, "ab\xc3\xa9z", SIZE_MAX);
		          return up != nullptr && strcmp(up, "AB\xc3\x89Z") == 0;
	          }),
	          0u);
	EXPECT_GT(run_alloc_failures([](HPOOL_CTX *ctx) {
		          char *low = strlower_hpool(ctx, "AB\xc3\x89Z");
		          return low != nullptr && strcmp(low, "ab\xc3\xa9z") == 0;
	          }),
	          0u);
	// Four of the six characters turn into a backslash and two hex digits, so 6 bytes grow to 2 +
	// 4 * 3 = 14.
	EXPECT_GT(run_alloc_failures([](HPOOL_CTX *ctx) {
		          char *e = escape_ldap_string(ctx, "a*(b)\\");
		          return e != nullptr && strcmp(e, "a\\2a\\28b\\29\\5c") == 0;
	          }),
	          0u);
}
