// AES with the AES-NI instructions. The schedules keep the portable layout
// (big-endian words), so each entry point loads the round keys with a byte
// swap once and then runs its blocks from registers. Independent blocks go
// eight at a time to hide the latency of the round instruction.
#include "crypto/aes_internal.h"
#include "crypto/bytes.h"
#include "os/narrow.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define NI_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))

namespace korvi::crypto {
namespace {

struct ni_keys {
	__m128i k[15];
};

NI_TARGET inline void load_keys(ni_keys *ks, const uint32_t *rd_key, int nr)
{
	const __m128i bswap32 = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
	for (int r = 0; r <= nr; r++)
		ks->k[r] =
		        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rd_key + 4 * r)), bswap32);
}

NI_TARGET inline __m128i enc1(const ni_keys &ks, int nr, __m128i b)
{
	b = _mm_xor_si128(b, ks.k[0]);
	for (int r = 1; r < nr; r++)
		b = _mm_aesenc_si128(b, ks.k[r]);
	return _mm_aesenclast_si128(b, ks.k[nr]);
}

NI_TARGET inline __m128i dec1(const ni_keys &ks, int nr, __m128i b)
{
	b = _mm_xor_si128(b, ks.k[0]);
	for (int r = 1; r < nr; r++)
		b = _mm_aesdec_si128(b, ks.k[r]);
	return _mm_aesdeclast_si128(b, ks.k[nr]);
}

NI_TARGET inline void enc8(const ni_keys &ks, int nr, __m128i b[8])
{
	for (int i = 0; i < 8; i++)
		b[i] = _mm_xor_si128(b[i], ks.k[0]);
	for (int r = 1; r < nr; r++)
		for (int i = 0; i < 8; i++)
			b[i] = _mm_aesenc_si128(b[i], ks.k[r]);
	for (int i = 0; i < 8; i++)
		b[i] = _mm_aesenclast_si128(b[i], ks.k[nr]);
}

NI_TARGET inline void dec8(const ni_keys &ks, int nr, __m128i b[8])
{
	for (int i = 0; i < 8; i++)
		b[i] = _mm_xor_si128(b[i], ks.k[0]);
	for (int r = 1; r < nr; r++)
		for (int i = 0; i < 8; i++)
			b[i] = _mm_aesdec_si128(b[i], ks.k[r]);
	for (int i = 0; i < 8; i++)
		b[i] = _mm_aesdeclast_si128(b[i], ks.k[nr]);
}

NI_TARGET inline __m128i loadu(const uint8_t *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
NI_TARGET inline void storeu(uint8_t *p, __m128i v)
{
	_mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

} // namespace

NI_TARGET uint32_t ni_sub_word(uint32_t w)
{
	// With the word in all four columns ShiftRows changes nothing, so the
	// last round with a zero key is SubBytes alone.
	const __m128i v = _mm_aesenclast_si128(_mm_set1_epi32(int(w)), _mm_setzero_si128());
	return uint32_t(_mm_cvtsi128_si32(v));
}

// One step of the AES-128 key schedule: the assist instruction gives
// SubWord(RotWord(w3)) ^ rcon in its top word; the shifted XORs give the
// running sums w0, w0^w1, ... of the previous round key.
namespace {
template <int rcon>
NI_TARGET inline __m128i key128_step(__m128i k)
{
	// the round constant is the assist instruction's 8-bit immediate
	static_assert(rcon >= 0 && rcon <= 0xFF);
	KORVI_BOUND(rcon >= 0 && rcon <= 0xFF);
	const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, rcon), 0xFF);
	k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
	k = _mm_xor_si128(k, _mm_slli_si128(k, 8));
	return _mm_xor_si128(k, t);
}
} // namespace

NI_TARGET void ni_expand128(uint32_t rd_key[44], const uint8_t key[16], const uint8_t *in, uint8_t *out, size_t nblocks)
{
	// The schedule is the instruction's own, with no lookup on key bytes:
	// constant-time like the rounds.
	const __m128i bswap32 = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
	ni_keys ks;
	ks.k[0] = loadu(key);
	ks.k[1] = key128_step<0x01>(ks.k[0]);
	ks.k[2] = key128_step<0x02>(ks.k[1]);
	ks.k[3] = key128_step<0x04>(ks.k[2]);
	ks.k[4] = key128_step<0x08>(ks.k[3]);
	ks.k[5] = key128_step<0x10>(ks.k[4]);
	ks.k[6] = key128_step<0x20>(ks.k[5]);
	ks.k[7] = key128_step<0x40>(ks.k[6]);
	ks.k[8] = key128_step<0x80>(ks.k[7]);
	ks.k[9] = key128_step<0x1B>(ks.k[8]);
	ks.k[10] = key128_step<0x36>(ks.k[9]);
	// The stored form keeps the portable layout (big-endian words).
	for (int r = 0; r <= 10; r++)
		storeu(reinterpret_cast<uint8_t *>(rd_key + 4 * r), _mm_shuffle_epi8(ks.k[r], bswap32));
	for (size_t i = 0; i < nblocks; i++)
		storeu(out + 16 * i, enc1(ks, 10, loadu(in + 16 * i)));
	wipe(&ks, sizeof(ks));
}

NI_TARGET void ni_encrypt(const uint32_t *rd_key, int nr, const uint8_t *in, uint8_t *out, size_t nblocks)
{
	ni_keys ks;
	load_keys(&ks, rd_key, nr);
	while (nblocks >= 8) {
		__m128i b[8];
		for (int i = 0; i < 8; i++)
			b[i] = loadu(in + 16 * i);
		enc8(ks, nr, b);
		for (int i = 0; i < 8; i++)
			storeu(out + 16 * i, b[i]);
		in += 128;
		out += 128;
		nblocks -= 8;
	}
	for (; nblocks; nblocks--, in += 16, out += 16)
		storeu(out, enc1(ks, nr, loadu(in)));
}

NI_TARGET void ni_decrypt(const uint32_t *rd_key, int nr, const uint8_t *in, uint8_t *out, size_t nblocks)
{
	ni_keys ks;
	load_keys(&ks, rd_key, nr);
	for (; nblocks; nblocks--, in += 16, out += 16)
		storeu(out, dec1(ks, nr, loadu(in)));
}

NI_TARGET void ni_ctr32(const uint32_t *rd_key, int nr, uint8_t ctr[16], const uint8_t *in, uint8_t *out,
                        size_t nblocks)
{
	ni_keys ks;
	load_keys(&ks, rd_key, nr);
	// Byte-swap the counter word so that it can be counted with a 32-bit
	// add, which also gives the wrap modulo 2^32.
	const __m128i swap_ctr = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
	__m128i c = _mm_shuffle_epi8(loadu(ctr), swap_ctr);
	const __m128i one = _mm_set_epi32(1, 0, 0, 0);
	while (nblocks >= 8) {
		__m128i b[8];
		for (int i = 0; i < 8; i++) {
			b[i] = _mm_shuffle_epi8(c, swap_ctr);
			c = _mm_add_epi32(c, one);
		}
		enc8(ks, nr, b);
		for (int i = 0; i < 8; i++)
			storeu(out + 16 * i, _mm_xor_si128(b[i], loadu(in + 16 * i)));
		in += 128;
		out += 128;
		nblocks -= 8;
	}
	for (; nblocks; nblocks--, in += 16, out += 16) {
		const __m128i k = enc1(ks, nr, _mm_shuffle_epi8(c, swap_ctr));
		c = _mm_add_epi32(c, one);
		storeu(out, _mm_xor_si128(k, loadu(in)));
	}
	storeu(ctr, _mm_shuffle_epi8(c, swap_ctr));
}

NI_TARGET void ni_cbc_mac(const uint32_t *rd_key, int nr, uint8_t X[16], const uint8_t *in, size_t nblocks)
{
	ni_keys ks;
	load_keys(&ks, rd_key, nr);
	__m128i x = loadu(X);
	if (nr == 10) {
		// The common case with the rounds written out, so the chain of
		// dependent rounds is the only cost.
		for (; nblocks; nblocks--, in += 16) {
			x = _mm_xor_si128(x, _mm_xor_si128(loadu(in), ks.k[0]));
			x = _mm_aesenc_si128(x, ks.k[1]);
			x = _mm_aesenc_si128(x, ks.k[2]);
			x = _mm_aesenc_si128(x, ks.k[3]);
			x = _mm_aesenc_si128(x, ks.k[4]);
			x = _mm_aesenc_si128(x, ks.k[5]);
			x = _mm_aesenc_si128(x, ks.k[6]);
			x = _mm_aesenc_si128(x, ks.k[7]);
			x = _mm_aesenc_si128(x, ks.k[8]);
			x = _mm_aesenc_si128(x, ks.k[9]);
			x = _mm_aesenclast_si128(x, ks.k[10]);
		}
	} else {
		for (; nblocks; nblocks--, in += 16)
			x = enc1(ks, nr, _mm_xor_si128(x, loadu(in)));
	}
	storeu(X, x);
}

NI_TARGET void ni_cbc_encrypt(const uint32_t *rd_key, int nr, uint8_t iv[16], const uint8_t *in, uint8_t *out,
                              size_t nblocks)
{
	ni_keys ks;
	load_keys(&ks, rd_key, nr);
	__m128i x = loadu(iv);
	for (; nblocks; nblocks--, in += 16, out += 16) {
		x = enc1(ks, nr, _mm_xor_si128(x, loadu(in)));
		storeu(out, x);
	}
	storeu(iv, x);
}

NI_TARGET void ni_cbc_decrypt(const uint32_t *dk, int nr, uint8_t iv[16], const uint8_t *in, uint8_t *out,
                              size_t nblocks)
{
	ni_keys ks;
	load_keys(&ks, dk, nr);
	__m128i prev = loadu(iv);
	while (nblocks >= 8) {
		__m128i c[8], b[8];
		for (int i = 0; i < 8; i++)
			b[i] = c[i] = loadu(in + 16 * i);
		dec8(ks, nr, b);
		storeu(out, _mm_xor_si128(b[0], prev));
		for (int i = 1; i < 8; i++)
			storeu(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
		prev = c[7];
		in += 128;
		out += 128;
		nblocks -= 8;
	}
	for (; nblocks; nblocks--, in += 16, out += 16) {
		const __m128i c = loadu(in);
		storeu(out, _mm_xor_si128(dec1(ks, nr, c), prev));
		prev = c;
	}
	storeu(iv, prev);
}

NI_TARGET void ni_cfb8(const uint32_t *rd_key, int nr, uint8_t iv[16], const uint8_t *in, uint8_t *out, size_t len,
                       bool encrypt)
{
	ni_keys ks;
	load_keys(&ks, rd_key, nr);
	__m128i reg = loadu(iv);
	for (size_t i = 0; i < len; i++) {
		const __m128i k = enc1(ks, nr, reg);
		const uint8_t c_in = in[i];
		const uint8_t o = uint8_t(c_in ^ (_mm_cvtsi128_si32(k) & 0xFF));
		const uint8_t fb = encrypt ? o : c_in;
		// the intrinsic stores its int argument as a signed byte: hand it
		// the byte's own bits as one
		reg = _mm_insert_epi8(_mm_srli_si128(reg, 1), int8_t(fb), 15);
		out[i] = o;
	}
	storeu(iv, reg);
}

} // namespace korvi::crypto

#else
// Other CPUs never select these (use_aesni() is false there).
#include <cstdlib>
namespace korvi::crypto {
uint32_t ni_sub_word(uint32_t)
{
	abort();
}
void ni_encrypt(const uint32_t *, int, const uint8_t *, uint8_t *, size_t)
{
	abort();
}
void ni_expand128(uint32_t *, const uint8_t *, const uint8_t *, uint8_t *, size_t)
{
	abort();
}
void ni_decrypt(const uint32_t *, int, const uint8_t *, uint8_t *, size_t)
{
	abort();
}
void ni_ctr32(const uint32_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t)
{
	abort();
}
void ni_cbc_mac(const uint32_t *, int, uint8_t *, const uint8_t *, size_t)
{
	abort();
}
void ni_cbc_encrypt(const uint32_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t)
{
	abort();
}
void ni_cbc_decrypt(const uint32_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t)
{
	abort();
}
void ni_cfb8(const uint32_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t, bool)
{
	abort();
}
void wide_ctr32(const uint32_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t)
{
	abort();
}
} // namespace korvi::crypto
#endif
