// Counter mode on 256-bit registers (VAES with AVX2): sixteen blocks per
// pass, two to a register, for CPUs that have VAES but not AVX-512.
#include "crypto/aes_internal.h"
#include "crypto/vaes_ctr.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define VAES_TARGET __attribute__((target("vaes,avx2,aes,sse4.1,ssse3")))

namespace korvi::crypto {

VAES_TARGET void vaes_ctr32(const uint32_t *rd_key, int nr, uint8_t ctr[16], const uint8_t *in, uint8_t *out,
                            size_t nblocks)
{
	// Sixteen registers only: the round keys stay in memory and feed the
	// rounds as operands, the registers hold the blocks.
	__m256i k[15];
	vaes_round_keys(k, rd_key, nr);
	vaes_counter cs;
	vaes_counter_start(cs, ctr);

	for (; nblocks >= 16; nblocks -= 16, in += 256, out += 256) {
		__m256i b[8];
		for (int i = 0; i < 8; i++) {
			b[i] = _mm256_xor_si256(_mm256_shuffle_epi8(cs.c, cs.swap2), k[0]);
			cs.c = _mm256_add_epi32(cs.c, cs.two);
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
	vaes_counter_store(cs, ctr);
	_mm256_zeroupper();
}

} // namespace korvi::crypto
#endif
