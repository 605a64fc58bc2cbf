// Set-up of counter mode on 256-bit registers, shared by the plain counter
// mode and the GCM sealing loop so that both count the same way.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace korvi::crypto {

// Round keys in the byte order of the AES instructions, each on both lanes.
__attribute__((target("avx2,sse4.1,ssse3"))) inline void vaes_round_keys(__m256i k[15], const uint32_t *rd_key,
                                                                         int nr)
{
	const __m128i bswap32 = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
	for (int r = 0; r <= nr; r++)
		k[r] = _mm256_broadcastsi128_si256(
		        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rd_key + 4 * r)), bswap32));
}

// Two counter blocks to a register, lane 0 first. The counter word is kept
// byte-swapped so that a 32-bit add counts (mod 2^32); swap2 turns c back
// into blocks and two moves it on by a register.
struct vaes_counter {
	__m128i swap;
	__m256i swap2;
	__m256i c;
	__m256i two;
};

__attribute__((target("avx2,sse4.1,ssse3"))) inline void vaes_counter_start(vaes_counter &v, const uint8_t ctr[16])
{
	v.swap = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
	v.swap2 = _mm256_broadcastsi128_si256(v.swap);
	const __m128i c0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ctr)), v.swap);
	v.c = _mm256_add_epi32(_mm256_broadcastsi128_si256(c0), _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0));
	v.two = _mm256_set_epi32(2, 0, 0, 0, 2, 0, 0, 0);
}

// The next unused counter block, back into ctr.
__attribute__((target("avx2,sse4.1,ssse3"))) inline void vaes_counter_store(const vaes_counter &v, uint8_t ctr[16])
{
	_mm_storeu_si128(reinterpret_cast<__m128i *>(ctr), _mm_shuffle_epi8(_mm256_castsi256_si128(v.c), v.swap));
}

} // namespace korvi::crypto
#endif
