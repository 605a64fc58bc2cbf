// SHA-512 (FIPS 180-4), streaming: the SMB 3.1.1 pre-authentication hash.
#include <korvi/crypto.h>

#include "crypto/bytes.h"
#include "crypto/md_block.h"
#include "os/wrap.h"

namespace korvi::crypto {
namespace {

// One constant per round, read singly by sha512_blocks, so unlike K256 the table needs no
// alignment of its own.
constexpr uint64_t K512[80] = {
        0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
        0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
        0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
        0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
        0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
        0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
        0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
        0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
        0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
        0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
        0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
        0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
        0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
        0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
        0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
        0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
        0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
        0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
        0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
        0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Folds each 128-byte block into st in order; with zero blocks st stays unchanged and p is not
// read.
KORVI_MODULAR void sha512_blocks(uint64_t st[8], const uint8_t *p, size_t blocks)
{
	for (; blocks > 0; blocks--) {
		uint64_t W[80];
		for (int i = 0; i < 16; i++)
			W[i] = load_be64(p + 8 * i);
		// Each new word is built from four earlier ones, so the loop must run upward: W[16] takes
		// W[0], W[1], W[9] and W[14]. Sums wrap mod 2^64, as the standard requires.
		for (int i = 16; i < 80; i++) {
			const uint64_t s0 = ror64(W[i - 15], 1) ^ ror64(W[i - 15], 8) ^ (W[i - 15] >> 7);
			const uint64_t s1 = ror64(W[i - 2], 19) ^ ror64(W[i - 2], 61) ^ (W[i - 2] >> 6);
			W[i] = W[i - 16] + s0 + W[i - 7] + s1;
		}
		uint64_t a = st[0], b = st[1], c = st[2], d = st[3];
		uint64_t e = st[4], f = st[5], g = st[6], h = st[7];
		for (int i = 0; i < 80; i++) {
			const uint64_t S1 = ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41);
			const uint64_t ch = g ^ (e & (f ^ g));
			const uint64_t t1 = h + S1 + ch + K512[i] + W[i];
			const uint64_t S0 = ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39);
			const uint64_t maj = (a & b) | (c & (a | b));
			// Shifted from h down to a, so that each value is read before it is overwritten: e
			// needs the old d, and t1, S0 and maj already hold what the new a takes from the old
			// values.
			h = g;
			g = f;
			f = e;
			e = d + t1;
			d = c;
			c = b;
			b = a;
			a = t1 + S0 + maj;
		}
		// The result is added to the state the block started from, not stored over it, so st must
		// stay untouched during the rounds.
		st[0] += a;
		st[1] += b;
		st[2] += c;
		st[3] += d;
		st[4] += e;
		st[5] += f;
		st[6] += g;
		st[7] += h;
		p += 128;
	}
}

} // namespace
} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

KORVI_EXPORT void korvi_SHA512_Init(sha512_context *ctx) noexcept
{
	static constexpr uint64_t iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
	                                   0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
	                                   0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
	ctx->count[0] = 0;
	ctx->count[1] = 0;
	memcpy(ctx->state, iv, sizeof(iv));
}

KORVI_EXPORT void korvi_SHA512_Update(sha512_context *ctx, const void *data, size_t len) noexcept
{
	// Read before the count is advanced below: after 300 bytes count[0] is 2400, and 300 & 127 =
	// 44 bytes wait in the buffer.
	const size_t pending = (ctx->count[0] >> 3) & 127;
	// 128-bit bit count: len * 8 may carry out of the low word.
	const uint64_t add_lo = uint64_t(len) << 3;
	// The three bits that the shift by 3 pushes out of the low word: a len of 2^61 gives add_lo =
	// 0 and add_hi = 1.
	const uint64_t add_hi = uint64_t(len) >> 61;
	const uint64_t lo = ctx->count[0] + add_lo;
	// An unsigned sum smaller than one of its operands has wrapped: count[0] = 2^64 - 8 plus one
	// byte gives lo = 0 and a carry of 1. The test needs the old count[0], which is therefore
	// replaced only afterwards.
	ctx->count[1] += add_hi + (lo < ctx->count[0]);
	ctx->count[0] = lo;
	md_absorb(ctx->buffer, pending, static_cast<const uint8_t *>(data), len,
	          [ctx](const uint8_t *p, size_t blocks) { sha512_blocks(ctx->state, p, blocks); });
}

KORVI_EXPORT void korvi_SHA512_Final(uint8_t digest[64], sha512_context *ctx) noexcept
{
	uint8_t len[16];
	store_be64(len, ctx->count[1]);
	store_be64(len + 8, ctx->count[0]);
	// From 112 pending bytes on, the 0x80 byte and the 16-byte length no longer fit (112 + 1 + 16
	// = 129), so the padding runs into a second block. The length was stored first because these
	// updates advance count.
	md_pad<128>((ctx->count[0] >> 3) & 127, len,
	            [ctx](const uint8_t *p, size_t n) { korvi_SHA512_Update(ctx, p, n); });
	for (int i = 0; i < 8; i++)
		store_be64(digest + 8 * i, ctx->state[i]);
}

} // extern "C"
