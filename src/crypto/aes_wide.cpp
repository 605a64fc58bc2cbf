// Counter mode on 512-bit registers (VAES): sixteen blocks per pass, for the
// bulk of SMB3 encryption on CPUs that have it.
#include "crypto/aes_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define WIDE_TARGET __attribute__((target("vaes,avx512f,avx512bw,avx512vl,aes,sse4.1,ssse3")))

namespace korvi::crypto {

// The masked form: the plain one trips a false uninitialised warning.
WIDE_TARGET static inline __m512i bcast4(__m128i x)
{
	return _mm512_maskz_broadcast_i32x4(0xFFFF, x);
}

WIDE_TARGET void wide_ctr32(const uint32_t *rd_key, int nr, uint8_t ctr[16], const uint8_t *in, uint8_t *out,
                            size_t nblocks)
{
	const __m128i bswap32 = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
	__m512i k[15];
	for (int r = 0; r <= nr; r++)
		k[r] = bcast4(
		        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rd_key + 4 * r)), bswap32));

	// Counter word byte-swapped so that a 32-bit add counts (mod 2^32).
	const __m128i swap_ctr = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
	const __m512i swap_ctr4 = bcast4(swap_ctr);
	const __m128i c0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ctr)), swap_ctr);
	__m512i c = _mm512_add_epi32(bcast4(c0), _mm512_set_epi32(3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0));
	const __m512i four = _mm512_set_epi32(4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0);

	for (; nblocks >= 16; nblocks -= 16, in += 256, out += 256) {
		__m512i b[4];
		for (int i = 0; i < 4; i++) {
			b[i] = _mm512_xor_si512(_mm512_shuffle_epi8(c, swap_ctr4), k[0]);
			c = _mm512_add_epi32(c, four);
		}
		for (int r = 1; r < nr; r++)
			for (int i = 0; i < 4; i++)
				b[i] = _mm512_aesenc_epi128(b[i], k[r]);
		for (int i = 0; i < 4; i++) {
			b[i] = _mm512_aesenclast_epi128(b[i], k[nr]);
			_mm512_storeu_si512(out + 64 * i, _mm512_xor_si512(b[i], _mm512_loadu_si512(in + 64 * i)));
		}
	}
	// Whole passes only; the caller finishes the tail.
	_mm_storeu_si128(reinterpret_cast<__m128i *>(ctr),
	                 _mm_shuffle_epi8(_mm512_maskz_extracti32x4_epi32(0xF, c, 0), swap_ctr));
}

} // namespace korvi::crypto
#endif
