// MD5 (RFC 1321), streaming. NTLM session keys, SMB1 signing, password-buffer
// keys and the netlogon MD5 session key.
#include <korvi/crypto.h>

#include "crypto/bytes.h"
#include "crypto/hmac_md5_keyed.h"
#include "crypto/md_block.h"
#include "os/wrap.h"

namespace korvi::crypto {
namespace {

// Each step is one chain through the newest word x; everything that does
// not wait for x (the message word, the constant, the older words) is added
// first, so the chain is as short as each function allows: four operations
// in G and H, five in F and I. G is split into two disjoint terms added
// separately, H takes y ^ z before x arrives. The compiler keeps the order
// of the statements, not of a long expression, so each is its own.
#define F1(w, x, y, z) w += (z) ^ ((x) & ((y) ^ (z)))
#define F2(w, x, y, z)   \
	w += (y) & ~(z); \
	w += (x) & (z)
#define F3(w, x, y, z) w += (x) ^ ((y) ^ (z))
#define F4(w, x, y, z) w += (y) ^ ((x) | ~(z))
#define STEP(f, w, x, y, z, k, t, s) \
	w += X[k] + t;               \
	f(w, x, y, z);               \
	w = rol32(w, s) + x
// The same step of a second block at once, on the words a2..d2 and the
// message Y: the two chains do not wait for each other, so the processor
// runs them side by side in about the time of one.
#define STEP2(f, w, x, y, z, k, t, s) \
	STEP(f, w, x, y, z, k, t, s); \
	w##2 += Y[k] + t;             \
	f(w##2, x##2, y##2, z##2);    \
	w##2 = rol32(w##2, s) + x##2
// The 64 steps, each S(function, the word it sets, the other three, the
// message word, the constant, the rotation), for one block or two.
#define MD5_STEPS(S)                           \
	S(F1, a, b, c, d, 0, 0xd76aa478, 7);   \
	S(F1, d, a, b, c, 1, 0xe8c7b756, 12);  \
	S(F1, c, d, a, b, 2, 0x242070db, 17);  \
	S(F1, b, c, d, a, 3, 0xc1bdceee, 22);  \
	S(F1, a, b, c, d, 4, 0xf57c0faf, 7);   \
	S(F1, d, a, b, c, 5, 0x4787c62a, 12);  \
	S(F1, c, d, a, b, 6, 0xa8304613, 17);  \
	S(F1, b, c, d, a, 7, 0xfd469501, 22);  \
	S(F1, a, b, c, d, 8, 0x698098d8, 7);   \
	S(F1, d, a, b, c, 9, 0x8b44f7af, 12);  \
	S(F1, c, d, a, b, 10, 0xffff5bb1, 17); \
	S(F1, b, c, d, a, 11, 0x895cd7be, 22); \
	S(F1, a, b, c, d, 12, 0x6b901122, 7);  \
	S(F1, d, a, b, c, 13, 0xfd987193, 12); \
	S(F1, c, d, a, b, 14, 0xa679438e, 17); \
	S(F1, b, c, d, a, 15, 0x49b40821, 22); \
	S(F2, a, b, c, d, 1, 0xf61e2562, 5);   \
	S(F2, d, a, b, c, 6, 0xc040b340, 9);   \
	S(F2, c, d, a, b, 11, 0x265e5a51, 14); \
	S(F2, b, c, d, a, 0, 0xe9b6c7aa, 20);  \
	S(F2, a, b, c, d, 5, 0xd62f105d, 5);   \
	S(F2, d, a, b, c, 10, 0x02441453, 9);  \
	S(F2, c, d, a, b, 15, 0xd8a1e681, 14); \
	S(F2, b, c, d, a, 4, 0xe7d3fbc8, 20);  \
	S(F2, a, b, c, d, 9, 0x21e1cde6, 5);   \
	S(F2, d, a, b, c, 14, 0xc33707d6, 9);  \
	S(F2, c, d, a, b, 3, 0xf4d50d87, 14);  \
	S(F2, b, c, d, a, 8, 0x455a14ed, 20);  \
	S(F2, a, b, c, d, 13, 0xa9e3e905, 5);  \
	S(F2, d, a, b, c, 2, 0xfcefa3f8, 9);   \
	S(F2, c, d, a, b, 7, 0x676f02d9, 14);  \
	S(F2, b, c, d, a, 12, 0x8d2a4c8a, 20); \
	S(F3, a, b, c, d, 5, 0xfffa3942, 4);   \
	S(F3, d, a, b, c, 8, 0x8771f681, 11);  \
	S(F3, c, d, a, b, 11, 0x6d9d6122, 16); \
	S(F3, b, c, d, a, 14, 0xfde5380c, 23); \
	S(F3, a, b, c, d, 1, 0xa4beea44, 4);   \
	S(F3, d, a, b, c, 4, 0x4bdecfa9, 11);  \
	S(F3, c, d, a, b, 7, 0xf6bb4b60, 16);  \
	S(F3, b, c, d, a, 10, 0xbebfbc70, 23); \
	S(F3, a, b, c, d, 13, 0x289b7ec6, 4);  \
	S(F3, d, a, b, c, 0, 0xeaa127fa, 11);  \
	S(F3, c, d, a, b, 3, 0xd4ef3085, 16);  \
	S(F3, b, c, d, a, 6, 0x04881d05, 23);  \
	S(F3, a, b, c, d, 9, 0xd9d4d039, 4);   \
	S(F3, d, a, b, c, 12, 0xe6db99e5, 11); \
	S(F3, c, d, a, b, 15, 0x1fa27cf8, 16); \
	S(F3, b, c, d, a, 2, 0xc4ac5665, 23);  \
	S(F4, a, b, c, d, 0, 0xf4292244, 6);   \
	S(F4, d, a, b, c, 7, 0x432aff97, 10);  \
	S(F4, c, d, a, b, 14, 0xab9423a7, 15); \
	S(F4, b, c, d, a, 5, 0xfc93a039, 21);  \
	S(F4, a, b, c, d, 12, 0x655b59c3, 6);  \
	S(F4, d, a, b, c, 3, 0x8f0ccc92, 10);  \
	S(F4, c, d, a, b, 10, 0xffeff47d, 15); \
	S(F4, b, c, d, a, 1, 0x85845dd1, 21);  \
	S(F4, a, b, c, d, 8, 0x6fa87e4f, 6);   \
	S(F4, d, a, b, c, 15, 0xfe2ce6e0, 10); \
	S(F4, c, d, a, b, 6, 0xa3014314, 15);  \
	S(F4, b, c, d, a, 13, 0x4e0811a1, 21); \
	S(F4, a, b, c, d, 4, 0xf7537e82, 6);   \
	S(F4, d, a, b, c, 11, 0xbd3af235, 10); \
	S(F4, c, d, a, b, 2, 0x2ad7d2bb, 15);  \
	S(F4, b, c, d, a, 9, 0xeb86d391, 21);

KORVI_MODULAR void md5_compress(uint32_t st[4], const uint8_t *p, size_t blocks)
{
	uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
	for (; blocks > 0; blocks--) {
		uint32_t X[16];
		for (int i = 0; i < 16; i++)
			X[i] = load_le32(p + 4 * i);
		const uint32_t sa = a, sb = b, sc = c, sd = d;

		MD5_STEPS(STEP)

		a += sa;
		b += sb;
		c += sc;
		d += sd;
		p += 64;
	}
	st[0] = a;
	st[1] = b;
	st[2] = c;
	st[3] = d;
}

// One block into each of two independent states.
KORVI_MODULAR void md5_compress_pair(uint32_t st[4], const uint8_t *p, uint32_t st2[4], const uint8_t *p2)
{
	uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
	uint32_t a2 = st2[0], b2 = st2[1], c2 = st2[2], d2 = st2[3];
	uint32_t X[16], Y[16];
	for (int i = 0; i < 16; i++) {
		X[i] = load_le32(p + 4 * i);
		Y[i] = load_le32(p2 + 4 * i);
	}

	MD5_STEPS(STEP2)

	st[0] += a;
	st[1] += b;
	st[2] += c;
	st[3] += d;
	st2[0] += a2;
	st2[1] += b2;
	st2[2] += c2;
	st2[3] += d2;
}

#undef F1
#undef F2
#undef F3
#undef F4
#undef STEP
#undef STEP2
#undef MD5_STEPS

} // namespace

const uint32_t md5_iv[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

void md5_blocks(uint32_t st[4], const uint8_t *p, size_t blocks) noexcept
{
	md5_compress(st, p, blocks);
}

void md5_block_pair(uint32_t st[4], const uint8_t *p, uint32_t st2[4], const uint8_t *p2) noexcept
{
	md5_compress_pair(st, p, st2, p2);
}

} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

KORVI_EXPORT void MD5Init(md5_context *ctx) noexcept
{
	memcpy(ctx->buf, md5_iv, sizeof(md5_iv));
	ctx->bits[0] = 0;
	ctx->bits[1] = 0;
}

KORVI_EXPORT void MD5Update(md5_context *ctx, const uint8_t *buf, size_t len) noexcept
{
	const size_t pending = (ctx->bits[0] >> 3) & 0x3f;
	md_count_bits(ctx->bits, len);
	md_absorb(ctx->in, pending, buf, len,
	          [ctx](const uint8_t *p, size_t blocks) { md5_compress(ctx->buf, p, blocks); });
}

KORVI_EXPORT void MD5Final(uint8_t digest[16], md5_context *ctx) noexcept
{
	uint8_t len[8];
	store_le32(len, ctx->bits[0]);
	store_le32(len + 4, ctx->bits[1]);
	md_pad<64>((ctx->bits[0] >> 3) & 0x3f, len, [ctx](const uint8_t *p, size_t n) { MD5Update(ctx, p, n); });
	for (int i = 0; i < 4; i++)
		store_le32(digest + 4 * i, ctx->buf[i]);
	wipe(ctx, sizeof(*ctx));
}

} // extern "C"
