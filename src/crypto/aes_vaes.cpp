// Counter mode on 256-bit registers (VAES with AVX2): sixteen blocks per
// pass, two to a register, for CPUs that have VAES but not AVX-512.
#include "crypto/aes_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define VAES_TARGET __attribute__((target("vaes,avx2,aes,sse4.1,ssse3")))

namespace korvi::crypto {

VAES_TARGET void vaes_ctr32(const uint32_t *rd_key, int nr, uint8_t ctr[16], const uint8_t *in, uint8_t *out,
                            size_t nblocks)
{
	const __m128i bswap32 = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
	// Sixteen registers only: the round keys stay in memory and feed the
	// rounds as operands, the registers hold the blocks.
	__m256i k[15];
	for (int r = 0; r <= nr; r++)
		k[r] = _mm256_broadcastsi128_si256(
		        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rd_key + 4 * r)), bswap32));

	// Counter word byte-swapped so that a 32-bit add counts (mod 2^32).
	const __m128i swap_ctr = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
	const __m256i swap_ctr2 = _mm256_broadcastsi128_si256(swap_ctr);
	const __m128i c0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ctr)), swap_ctr);
	__m256i c = _mm256_add_epi32(_mm256_broadcastsi128_si256(c0), _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0));
	const __m256i two = _mm256_set_epi32(2, 0, 0, 0, 2, 0, 0, 0);

	for (; nblocks >= 16; nblocks -= 16, in += 256, out += 256) {
		__m256i b[8];
		for (int i = 0; i < 8; i++) {
			b[i] = _mm256_xor_si256(_mm256_shuffle_epi8(c, swap_ctr2), k[0]);
			c = _mm256_add_epi32(c, two);
		}
		for (int r = 1; r < nr; r++)
			for (int i = 0; i < 8; i++)
				b[i] = _mm256_aesenc_epi128(b[i], k[r]);
		for (int i = 0; i < 8; i++) {
			b[i] = _mm256_aesenclast_epi128(b[i], k[nr]);
			const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * i));
			_mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * i), _mm256_xor_si256(b[i], x));
		}
	}
	// Whole passes only; the caller finishes the tail.
	_mm_storeu_si128(reinterpret_cast<__m128i *>(ctr), _mm_shuffle_epi8(_mm256_castsi256_si128(c), swap_ctr));
	_mm256_zeroupper();
}

} // namespace korvi::crypto
#endif
