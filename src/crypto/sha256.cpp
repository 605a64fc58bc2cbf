// SHA-256 (FIPS 180-4), streaming; SMB2 signing and key derivation through
// HMAC-SHA256. Whole blocks go straight from the caller's buffer to the
// compression function (SHA extensions when the CPU has them).
#include <korvi/crypto.h>

#include "crypto/bytes.h"
#include "crypto/cpu.h"
#include "crypto/md_block.h"

#if defined(__x86_64__)
#include <immintrin.h>
#include "os/wrap.h"
#endif

namespace korvi::crypto {
namespace {

// Both compression functions read this table: sha256_portable one word per round, sha256_ni four
// at a time through aligned loads at K256 + 4 * g. Those loads fault on an address that is not a
// multiple of 16, so the alignment must stay.
alignas(64) constexpr uint32_t K256[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

KORVI_MODULAR void sha256_portable(uint32_t st[8], const uint8_t *p, size_t blocks)
{
	for (; blocks > 0; blocks--) {
		uint32_t W[64];
		for (int i = 0; i < 16; i++)
			W[i] = load_be32(p + 4 * i);
		for (int i = 16; i < 64; i++) {
			const uint32_t s0 = ror32(W[i - 15], 7) ^ ror32(W[i - 15], 18) ^ (W[i - 15] >> 3);
			const uint32_t s1 = ror32(W[i - 2], 17) ^ ror32(W[i - 2], 19) ^ (W[i - 2] >> 10);
			W[i] = W[i - 16] + s0 + W[i - 7] + s1;
		}
		uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
		uint32_t e = st[4], f = st[5], g = st[6], h = st[7];
		for (int i = 0; i < 64; i++) {
			const uint32_t S1 = ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25);
			// Takes the bit of f where e has a 1 and the bit of g where it has a 0: for a 1 it is
			// g ^ f ^ g = f.
			const uint32_t ch = g ^ (e & (f ^ g));
			const uint32_t t1 = h + S1 + ch + K256[i] + W[i];
			const uint32_t S0 = ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22);
			const uint32_t maj = (a & b) | (c & (a | b));
			const uint32_t t2 = S0 + maj;
			h = g;
			g = f;
			f = e;
			e = d + t1;
			d = c;
			c = b;
			b = a;
			a = t1 + t2;
		}
		st[0] += a;
		st[1] += b;
		st[2] += c;
		st[3] += d;
		st[4] += e;
		st[5] += f;
		st[6] += g;
		st[7] += h;
		p += 64;
	}
}

#if defined(__x86_64__)
// Gives the same result as sha256_portable, but may run only after use_sha_ni() has said yes. The
// state is rearranged once before the loop and once after it, not per block.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_ni(uint32_t st[8], const uint8_t *p, size_t blocks)
{
	const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
	__m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(st));
	__m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(st + 4));
	tmp = _mm_shuffle_epi32(tmp, 0xB1);
	state1 = _mm_shuffle_epi32(state1, 0x1B);
	__m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
	state1 = _mm_blend_epi16(state1, tmp, 0xF0);      // CDGH

	for (; blocks > 0; blocks--) {
		const __m128i abef = state0, cdgh = state1;
		__m128i m[4];
#pragma GCC unroll 16
		for (int g = 0; g < 16; g++) {
			if (g < 4)
				m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)),
				                        bswap);
			__m128i msg = _mm_add_epi32(m[g & 3],
			                            _mm_load_si128(reinterpret_cast<const __m128i *>(K256 + 4 * g)));
			// Does two rounds with the low two words of msg and yields the new ABEF, while the old
			// ABEF now serves as CDGH. The two registers thus swap roles here and swap back at the
			// second call.
			state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
			// Finishes the four words of group g + 1: at g = 3, t is W[9..12], the W[i - 7] terms
			// of W[16..19]. Group 15 is the last, so nothing is made after g = 14.
			if (g >= 3 && g <= 14) {
				const __m128i t = _mm_alignr_epi8(m[g & 3], m[(g - 1) & 3], 4);
				m[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) & 3], t), m[g & 3]);
			}
			msg = _mm_shuffle_epi32(msg, 0x0E);
			state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
			// Starts the words of group g + 3 by adding their s0 terms to the oldest quarter of
			// the ring. It must come after the alignr above, which still needs m[(g - 1) & 3] as
			// finished message words.
			if (g >= 1 && g <= 12)
				m[(g - 1) & 3] = _mm_sha256msg1_epu32(m[(g - 1) & 3], m[g & 3]);
		}
		state0 = _mm_add_epi32(state0, abef);
		state1 = _mm_add_epi32(state1, cdgh);
		p += 64;
	}

	tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
	state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
	state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
	state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
	_mm_storeu_si128(reinterpret_cast<__m128i *>(st), state0);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(st + 4), state1);
}
#endif

void sha256_blocks(uint32_t st[8], const uint8_t *p, size_t blocks)
{
#if defined(__x86_64__)
	if (use_sha_ni()) {
		sha256_ni(st, p, blocks);
		return;
	}
#endif
	sha256_portable(st, p, blocks);
}

} // namespace
} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

// Must run before the first Update of each message. The buffer needs no clearing, because a zero
// count marks it as empty.
KORVI_EXPORT void korvi_SHA256_Init(sha256_context *ctx) noexcept
{
	static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
	                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	ctx->count[0] = 0;
	ctx->count[1] = 0;
	memcpy(ctx->state, iv, sizeof(iv));
}

KORVI_EXPORT void korvi_SHA256_Update(sha256_context *ctx, const void *data, size_t len) noexcept
{
	// Taken before the count moves on, as it tells how many bytes already wait in the buffer:
	// after 100 bytes count[0] is 800, and 100 & 63 = 36.
	const size_t pending = (ctx->count[0] >> 3) & 63;
	md_count_bits(ctx->count, len);
	md_absorb(ctx->buffer, pending, static_cast<const uint8_t *>(data), len,
	          [ctx](const uint8_t *p, size_t blocks) { sha256_blocks(ctx->state, p, blocks); });
}

KORVI_EXPORT void korvi_SHA256_Final(uint8_t digest[32], sha256_context *ctx) noexcept
{
	// Encoded before padding, high word first: md_pad feeds its bytes through korvi_SHA256_Update,
	// which advances count, while the length must cover the message alone.
	uint8_t len[8];
	store_be32(len, ctx->count[1]);
	store_be32(len + 4, ctx->count[0]);
	md_pad<64>((ctx->count[0] >> 3) & 63, len,
	           [ctx](const uint8_t *p, size_t n) { korvi_SHA256_Update(ctx, p, n); });
	for (int i = 0; i < 8; i++)
		store_be32(digest + 4 * i, ctx->state[i]);
}

} // extern "C"
