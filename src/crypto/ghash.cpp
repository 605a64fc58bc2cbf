// GHASH: PCLMULQDQ with up to eight blocks per reduction when the CPU has
// it, otherwise a portable constant-time multiplication. Both run the same
// instructions whatever the data and the key (no table, no branch on
// either): constant-time.
#include "crypto/ghash.h"
#include "crypto/bytes.h"
#include "crypto/cpu.h"
#include "crypto/vaes_ctr.h"
#include "os/assert.h"

#if defined(__x86_64__)
#include <immintrin.h>
#include "os/wrap.h"
#endif

namespace korvi::crypto {
namespace {

// Carry-less 64x64 -> low 64 bits with integer multiplies: the operands are
// split into four interleaved bit sets with 3-bit holes, so the carries of
// each multiplication land in the holes and are masked away. No table, no
// branch on data: constant-time wherever the multiplier is.
KORVI_MODULAR inline uint64_t bmul64(uint64_t x, uint64_t y)
{
	constexpr uint64_t m1 = 0x1111111111111111ULL, m2 = 0x2222222222222222ULL;
	constexpr uint64_t m4 = 0x4444444444444444ULL, m8 = 0x8888888888888888ULL;
	const uint64_t x0 = x & m1, x1 = x & m2, x2 = x & m4, x3 = x & m8;
	const uint64_t y0 = y & m1, y1 = y & m2, y2 = y & m4, y3 = y & m8;
	uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
	uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
	uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
	uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
	return (z0 & m1) | (z1 & m2) | (z2 & m4) | (z3 & m8);
}

inline uint64_t rev64(uint64_t x)
{
	x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
	x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
	x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
	return __builtin_bswap64(x);
}

#if defined(__x86_64__)
#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))

CLMUL_TARGET inline __m128i bswap128(__m128i x)
{
	return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Accumulates the 256-bit carry-less product a * b into lo, mid, hi.
CLMUL_TARGET inline void clmul_acc(__m128i a, __m128i b, __m128i &lo, __m128i &mid, __m128i &hi)
{
	lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
	hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
	mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

// Reduces a 256-bit product of byte-reversed operands modulo the GCM
// polynomial; the shift by one undoes the bit reflection.
CLMUL_TARGET inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi)
{
	__m128i t3 = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
	__m128i t6 = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));

	__m128i t7 = _mm_srli_epi32(t3, 31);
	__m128i t8 = _mm_srli_epi32(t6, 31);
	t3 = _mm_slli_epi32(t3, 1);
	t6 = _mm_slli_epi32(t6, 1);
	__m128i t9 = _mm_srli_si128(t7, 12);
	t8 = _mm_slli_si128(t8, 4);
	t7 = _mm_slli_si128(t7, 4);
	t3 = _mm_or_si128(t3, t7);
	t6 = _mm_or_si128(t6, t8);
	t6 = _mm_or_si128(t6, t9);

	t7 = _mm_slli_epi32(t3, 31);
	t8 = _mm_slli_epi32(t3, 30);
	t9 = _mm_slli_epi32(t3, 25);
	t7 = _mm_xor_si128(t7, t8);
	t7 = _mm_xor_si128(t7, t9);
	t8 = _mm_srli_si128(t7, 4);
	t7 = _mm_slli_si128(t7, 12);
	t3 = _mm_xor_si128(t3, t7);

	__m128i t2 = _mm_srli_epi32(t3, 1);
	__m128i t4 = _mm_srli_epi32(t3, 2);
	__m128i t5 = _mm_srli_epi32(t3, 7);
	t2 = _mm_xor_si128(t2, t4);
	t2 = _mm_xor_si128(t2, t5);
	t2 = _mm_xor_si128(t2, t8);
	t3 = _mm_xor_si128(t3, t2);
	return _mm_xor_si128(t6, t3);
}

CLMUL_TARGET inline __m128i gfmul(__m128i a, __m128i b)
{
	__m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
	clmul_acc(a, b, lo, mid, hi);
	return reduce(lo, mid, hi);
}

// a * a: the two cross products are equal and cancel, so a square costs
// two multiplications.
CLMUL_TARGET inline __m128i gfsq(__m128i a)
{
	return reduce(_mm_clmulepi64_si128(a, a, 0x00), _mm_setzero_si128(), _mm_clmulepi64_si128(a, a, 0x11));
}

// H, H^2, ..., H^8 (byte-reversed), each with the XOR of its two halves for
// Karatsuba. The powers come from a tree of squares and products, three
// multiplications deep instead of seven, so a message pays little for them
// although the one-shot interface cannot keep them between messages.
struct powers {
	__m128i h[8];
	__m128i k[8]; // low 64 bits: high half ^ low half of h[i]
};

CLMUL_TARGET inline __m128i halves_xor(__m128i a)
{
	return _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
}

// need is the block count, public like the length of the message: the
// branches below reveal nothing of the key or the data.
CLMUL_TARGET inline void make_powers(powers &p, __m128i h, size_t need)
{
	p.h[0] = h;
	if (need >= 2)
		p.h[1] = gfsq(h);
	if (need >= 3) {
		p.h[2] = gfmul(p.h[1], h);
		p.h[3] = gfsq(p.h[1]);
	}
	if (need >= 5) {
		p.h[4] = gfmul(p.h[3], h);
		p.h[5] = gfsq(p.h[2]);
		p.h[6] = gfmul(p.h[3], p.h[2]);
		p.h[7] = gfsq(p.h[3]);
	}
	for (size_t i = 0; i < need && i < 8; i++)
		p.k[i] = halves_xor(p.h[i]);
}

// H, H^2, ..., H^16 (byte-reversed) for sixteen blocks per reduction.
CLMUL_TARGET inline void make_powers16(__m128i pw[16], const uint8_t H[16])
{
	powers p;
	make_powers(p, bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(H))), 8);
	for (int i = 0; i < 8; i++) {
		pw[i] = p.h[i];
		pw[8 + i] = gfmul(p.h[i], p.h[7]);
	}
}

// Y' = (Y ^ X0) H^n ^ X1 H^(n-1) ^ ... ^ X(n-1) H for 1 <= n <= 8, with one
// reduction: three multiplications per block (Karatsuba), the middle term
// recovered from the sums of the low and high products at the end.
CLMUL_TARGET inline __m128i ghash_chunk(const powers &p, __m128i y, const uint8_t *in, size_t n)
{
	// The first block, the only one that waits for the previous chunk's
	// result, is added last: the chain from one reduction to the next is
	// then one multiplication and one XOR long, not n.
	__m128i lo = _mm_setzero_si128(), m = lo, hi = lo;
	for (size_t i = n; i > 0;) {
		i--;
		__m128i x = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i)));
		if (i == 0)
			x = _mm_xor_si128(x, y);
		const __m128i &h = p.h[n - 1 - i];
		lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(x, h, 0x00));
		hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(x, h, 0x11));
		m = _mm_xor_si128(m, _mm_clmulepi64_si128(halves_xor(x), p.k[n - 1 - i], 0x00));
	}
	return reduce(lo, _mm_xor_si128(m, _mm_xor_si128(lo, hi)), hi);
}
#endif

} // namespace

void ghash_ct(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	// Bit-reflected Karatsuba over three 64-bit products, low and high
	// halves each from bmul64 (the high half through bit reversal).
	const uint64_t h1 = load_be64(H), h0 = load_be64(H + 8);
	const uint64_t h0r = rev64(h0), h1r = rev64(h1);
	const uint64_t h2 = h0 ^ h1, h2r = h0r ^ h1r;
	uint64_t y1 = load_be64(Y), y0 = load_be64(Y + 8);
	for (size_t i = 0; i < nblocks; i++, in += 16) {
		y1 ^= load_be64(in);
		y0 ^= load_be64(in + 8);
		const uint64_t y0r = rev64(y0), y1r = rev64(y1);
		const uint64_t y2 = y0 ^ y1, y2r = y0r ^ y1r;
		const uint64_t z0 = bmul64(y0, h0), z1 = bmul64(y1, h1);
		uint64_t z2 = bmul64(y2, h2);
		uint64_t z0h = bmul64(y0r, h0r), z1h = bmul64(y1r, h1r), z2h = bmul64(y2r, h2r);
		z2 ^= z0 ^ z1;
		z2h ^= z0h ^ z1h;
		z0h = rev64(z0h) >> 1;
		z1h = rev64(z1h) >> 1;
		z2h = rev64(z2h) >> 1;
		uint64_t v0 = z0, v1 = z0h ^ z2, v2 = z1 ^ z2h, v3 = z1h;
		v3 = (v3 << 1) | (v2 >> 63);
		v2 = (v2 << 1) | (v1 >> 63);
		v1 = (v1 << 1) | (v0 >> 63);
		v0 = v0 << 1;
		v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
		v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
		v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
		v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
		y0 = v2;
		y1 = v3;
	}
	store_be64(Y, y1);
	store_be64(Y + 8, y0);
}

#if defined(__x86_64__)
CLMUL_TARGET void ghash_clmul(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	if (nblocks == 0)
		return;
	const __m128i h = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(H)));
	__m128i y = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Y)));
	powers p;
	make_powers(p, h, nblocks < 8 ? nblocks : 8);
	for (; nblocks >= 8; nblocks -= 8, in += 128)
		y = ghash_chunk(p, y, in, 8);
	if (nblocks)
		y = ghash_chunk(p, y, in, nblocks);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(Y), bswap128(y));
}

#define VAES_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1,ssse3")))

// The XOR of the two 128-bit lanes of v.
VAES_TARGET inline __m128i fold2(__m256i v)
{
	return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

VAES_TARGET inline __m256i pair(__m128i lane0, __m128i lane1)
{
	return _mm256_inserti128_si256(_mm256_castsi128_si256(lane0), lane1, 1);
}

// Karatsuba on two blocks at once: three products per register instead of
// four (the carry-less multiplier is the scarce unit), the middle term
// corrected once per reduction. hk holds the XOR of each power's halves.
VAES_TARGET inline __m256i halves_xor2(__m256i a)
{
	return _mm256_xor_si256(a, _mm256_shuffle_epi32(a, 0x4E));
}

VAES_TARGET inline void karatsuba_acc(__m256i &lo, __m256i &mid, __m256i &hi, __m256i x, __m256i h, __m256i hk)
{
	lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(x, h, 0x00));
	hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(x, h, 0x11));
	mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(halves_xor2(x), hk, 0x00));
}

VAES_TARGET inline __m128i karatsuba_reduce(__m256i lo, __m256i mid, __m256i hi)
{
	const __m128i l = fold2(lo), h = fold2(hi);
	return reduce(l, _mm_xor_si128(fold2(mid), _mm_xor_si128(l, h)), h);
}

// The sixteen powers two to a register, lane l of register g holding
// H^(16 - (2 g + l)), and hk the XOR of each one's halves.
VAES_TARGET inline void make_powers16x2(__m256i hp[8], __m256i hk[8], const uint8_t H[16])
{
	__m128i pw[16];
	make_powers16(pw, H);
	for (int g = 0; g < 8; g++) {
		hp[g] = pair(pw[15 - 2 * g], pw[14 - 2 * g]);
		hk[g] = halves_xor2(hp[g]);
	}
}

// Reverses the bytes of each lane: blocks into the hashing order.
VAES_TARGET inline __m256i bswap_mask2()
{
	return _mm256_broadcastsi128_si256(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Register g of a group of sixteen blocks at in into the sums, the running
// hash y added to the first block.
VAES_TARGET inline void hash_step2(__m256i &lo, __m256i &mid, __m256i &hi, const uint8_t *in, int g, __m128i y,
                                   const __m256i hp[8], const __m256i hk[8], __m256i rev)
{
	__m256i x = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * g)), rev);
	if (g == 0)
		x = _mm256_xor_si256(x, pair(y, _mm_setzero_si128()));
	karatsuba_acc(lo, mid, hi, x, hp[g], hk[g]);
}

// Sixteen blocks per reduction on 256-bit registers, two to a register:
// block j of a group is multiplied by H^(16-j), all products are summed
// before the one reduction, and the rest (fewer than sixteen blocks) goes
// the 128-bit way.
VAES_TARGET void ghash_vaes(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	if (nblocks >= 16) {
		__m128i y = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Y)));
		__m256i hp[8], hk[8];
		make_powers16x2(hp, hk, H);
		const __m256i rev = bswap_mask2();
		for (; nblocks >= 16; nblocks -= 16, in += 256) {
			__m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
			for (int g = 0; g < 8; g++)
				hash_step2(lo, mid, hi, in, g, y, hp, hk, rev);
			y = karatsuba_reduce(lo, mid, hi);
		}
		_mm_storeu_si128(reinterpret_cast<__m128i *>(Y), bswap128(y));
		_mm256_zeroupper();
	}
	ghash_clmul(Y, H, in, nblocks);
}

#define VAES_GCM_TARGET __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul,sse4.1,ssse3")))

// The steps of vaes_gcm_pass: eight counter registers whitened, their
// last round and output, and one register's worth of hashing.
VAES_GCM_TARGET inline void seal_start(__m256i b[8], __m256i &c, __m256i swap, __m256i two, __m256i k0)
{
	for (int j = 0; j < 8; j++) {
		b[j] = _mm256_xor_si256(_mm256_shuffle_epi8(c, swap), k0);
		c = _mm256_add_epi32(c, two);
	}
}

VAES_GCM_TARGET inline void seal_finish(__m256i b[8], __m256i klast, const uint8_t *in, uint8_t *out)
{
	for (int j = 0; j < 8; j++) {
		b[j] = _mm256_aesenclast_epi128(b[j], klast);
		const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * j));
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * j), _mm256_xor_si256(b[j], x));
	}
}

// GCM on 256-bit registers in one loop: while the counter blocks of one
// group of sixteen go through the AES rounds, a group of cipher text is
// hashed. The rounds and the carry-less multiplications run on different
// units, so each hides most of the other's cost, where two separate passes
// would add them up. Sealing hashes what it wrote, so group i is encrypted
// while group i - 1 is hashed (a prologue with the first group's rounds
// alone, the last group hashed alone); opening hashes its input, so each
// group is hashed while its own counter blocks go through the rounds, and
// written out only after both: out may equal in. nblocks is a multiple of
// sixteen; ctr is the first counter block to use and holds the next one on
// return.
VAES_GCM_TARGET void vaes_gcm_pass(bool open, const uint32_t *rd_key, int nr, uint8_t ctr[16], uint8_t Y[16],
                                   const uint8_t H[16], const uint8_t *in, uint8_t *out, size_t nblocks)
{
	KORVI_ASSERT(nblocks >= 16 && nblocks % 16 == 0);
	if (nblocks < 16)
		return;
	__m256i k[15];
	vaes_round_keys(k, rd_key, nr);
	vaes_counter cs;
	vaes_counter_start(cs, ctr);

	__m128i y = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Y)));
	__m256i hp[8], hk[8];
	make_powers16x2(hp, hk, H);
	const __m256i rev = bswap_mask2();

	const size_t groups = nblocks / 16;
	__m256i b[8];
	__m256i lo, mid, hi;
	size_t i = 0;
	if (!open) {
		seal_start(b, cs.c, cs.swap2, cs.two, k[0]);
		for (int r = 1; r < nr; r++)
			for (int j = 0; j < 8; j++)
				b[j] = _mm256_aesenc_epi128(b[j], k[r]);
		seal_finish(b, k[nr], in, out);
		i = 1;
	}
	for (; i < groups; i++) {
		const uint8_t *hin = open ? in + 256 * i : out + 256 * (i - 1);
		lo = mid = hi = _mm256_setzero_si256();
		seal_start(b, cs.c, cs.swap2, cs.two, k[0]);
		// Nine middle rounds for AES-128 (the only key size of GCM here);
		// longer schedules run their extra rounds after the hash steps.
#pragma GCC unroll 9
		for (int r = 1; r <= 9; r++) {
			for (int j = 0; j < 8; j++)
				b[j] = _mm256_aesenc_epi128(b[j], k[r]);
			if (r <= 8)
				hash_step2(lo, mid, hi, hin, r - 1, y, hp, hk, rev);
		}
		for (int r = 10; r < nr; r++)
			for (int j = 0; j < 8; j++)
				b[j] = _mm256_aesenc_epi128(b[j], k[r]);
		y = karatsuba_reduce(lo, mid, hi);
		seal_finish(b, k[nr], in + 256 * i, out + 256 * i);
	}
	if (!open) {
		lo = mid = hi = _mm256_setzero_si256();
		for (int g = 0; g < 8; g++)
			hash_step2(lo, mid, hi, out + 256 * (groups - 1), g, y, hp, hk, rev);
		y = karatsuba_reduce(lo, mid, hi);
	}
	vaes_counter_store(cs, ctr);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(Y), bswap128(y));
	_mm256_zeroupper();
}

#define WIDE_TARGET __attribute__((target("vpclmulqdq,avx512f,avx512bw,avx512vl,pclmul,sse4.1,ssse3")))
// gcc 12's own AVX-512 headers pass an undefined vector as the merge source
// of their unmasked builtins (broadcast, extract) and then warn that it may be
// used uninitialised; no lane of it reaches a result.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The XOR of the four 128-bit lanes of v.
WIDE_TARGET inline __m128i fold4(__m512i v)
{
	// The masked form with every lane selected: the unmasked one's header
	// macro passes its mask as a cast of -1.
	const __m256i hi = _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), (__mmask8)0xF, v, 1);
	__m256i t = _mm256_xor_si256(_mm512_castsi512_si256(v), hi);
	return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

// Sixteen blocks per reduction on 512-bit registers, four to a register:
// block j of a group is multiplied by H^(16-j), all products are summed
// before the one reduction, and the rest (fewer than sixteen blocks) goes
// the 128-bit way.
WIDE_TARGET void ghash_wide(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	if (nblocks >= 16) {
		__m128i y = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Y)));
		__m128i pw[16];
		make_powers16(pw, H);
		// Lane l of register g holds H^(16 - (4 g + l)).
		__m512i hp[4];
		for (int g = 0; g < 4; g++)
			hp[g] = _mm512_inserti32x4(
			        _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(pw[15 - 4 * g]), pw[14 - 4 * g], 1),
			                           pw[13 - 4 * g], 2),
			        pw[12 - 4 * g], 3);
		const __m512i rev = _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
		for (; nblocks >= 16; nblocks -= 16, in += 256) {
			__m512i lo = _mm512_setzero_si512(), mid = lo, hi = lo;
			for (int g = 0; g < 4; g++) {
				__m512i x = _mm512_shuffle_epi8(_mm512_loadu_si512(in + 64 * g), rev);
				if (g == 0)
					x = _mm512_xor_si512(x, _mm512_inserti32x4(_mm512_setzero_si512(), y, 0));
				lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(x, hp[g], 0x00));
				hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(x, hp[g], 0x11));
				mid = _mm512_xor_si512(mid, _mm512_xor_si512(_mm512_clmulepi64_epi128(x, hp[g], 0x01),
				                                             _mm512_clmulepi64_epi128(x, hp[g], 0x10)));
			}
			y = reduce(fold4(lo), fold4(mid), fold4(hi));
		}
		_mm_storeu_si128(reinterpret_cast<__m128i *>(Y), bswap128(y));
	}
	ghash_clmul(Y, H, in, nblocks);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
void ghash_clmul(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	ghash_ct(Y, H, in, nblocks);
}

void ghash_vaes(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	ghash_ct(Y, H, in, nblocks);
}

void vaes_gcm_pass(bool, const uint32_t *, int, uint8_t[16], uint8_t[16], const uint8_t[16], const uint8_t *,
                   uint8_t *, size_t)
{
}

void ghash_wide(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	ghash_ct(Y, H, in, nblocks);
}
#endif

void ghash_blocks(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks)
{
	if (nblocks == 0)
		return;
	if (use_wide() && nblocks >= 16)
		ghash_wide(Y, H, in, nblocks);
	else if (use_vaes() && nblocks >= 16)
		ghash_vaes(Y, H, in, nblocks);
	else if (use_aesni())
		ghash_clmul(Y, H, in, nblocks);
	else
		ghash_ct(Y, H, in, nblocks);
}

} // namespace korvi::crypto
