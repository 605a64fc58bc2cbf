// AES (FIPS 197) for 128-, 192- and 256-bit keys: key schedules, the block
// functions and the CBC and CFB8 modes, plus the bulk helpers that CMAC, CCM
// and GCM run on. AES-NI when the CPU has it, else the bitsliced core.
#include "crypto/aes_internal.h"
#include "crypto/bytes.h"
#include "crypto/cpu.h"
#include "os/wrap.h"

namespace korvi::crypto {
namespace {

constexpr uint32_t rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                               0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};


// Multiplication by x of the four bytes of a word at once, mask-based:
// constant-time.
inline uint32_t xtime4(uint32_t x)
{
	return ((x & 0x7f7f7f7fu) << 1) ^ (((x >> 7) & 0x01010101u) * 0x1b);
}

// InvMixColumns of one column held big-endian in w.
uint32_t inv_mix_column(uint32_t w)
{
	const uint32_t u = xtime4(xtime4(w ^ rol32(w, 16)));
	w ^= u;
	const uint32_t r1 = rol32(w, 8);
	const uint32_t b = w ^ r1;
	return xtime4(b) ^ r1 ^ rol32(b, 16);
}

int expand_key(uint32_t rk[60], const uint8_t *key, int32_t bits)
{
	int nk, nr;
	switch (bits) {
	case 128:
		nk = 4;
		nr = 10;
		break;
	case 192:
		nk = 6;
		nr = 12;
		break;
	case 256:
		nk = 8;
		nr = 14;
		break;
	default:
		return 0;
	}
	if (nk == 4 && use_aesni()) {
		ni_expand128(rk, key, nullptr, nullptr, 0);
		return nr;
	}
	// Both S-box paths are constant-time; the choice is made once, not per
	// word.
	uint32_t (*const sub_word)(uint32_t) = use_aesni() ? ni_sub_word : ct_sub_word;
	for (int i = 0; i < nk; i++)
		rk[i] = load_be32(key + 4 * i);
	const int words = 4 * (nr + 1);
	for (int i = nk; i < words; i++) {
		uint32_t t = rk[i - 1];
		if (i % nk == 0)
			t = sub_word(rol32(t, 8)) ^ rcon[i / nk - 1];
		else if (nk == 8 && i % nk == 4)
			t = sub_word(t);
		rk[i] = rk[i - nk] ^ t;
	}
	return nr;
}

} // namespace

void aes_encrypt_blocks(const aes_key_schedule *key, const uint8_t *in, uint8_t *out, size_t nblocks)
{
	if (use_aesni()) {
		ni_encrypt(key->rd_key, key->rounds, in, out, nblocks);
		return;
	}
	ct_key k;
	ct_key_setup(&k, key->rd_key, key->rounds);
	ct_encrypt(&k, in, out, nblocks);
	wipe(&k, sizeof(k));
}

void aes_ctr32_xor(const aes_key_schedule *key, uint8_t ctr[16], const uint8_t *in, uint8_t *out, size_t nblocks)
{
	if (nblocks == 0)
		return;
	if (nblocks >= 16 && (use_wide() || use_vaes())) {
		const size_t n = nblocks & ~size_t(15);
		if (use_wide())
			wide_ctr32(key->rd_key, key->rounds, ctr, in, out, n);
		else
			vaes_ctr32(key->rd_key, key->rounds, ctr, in, out, n);
		in += 16 * n;
		out += 16 * n;
		nblocks -= n;
	}
	if (use_aesni()) {
		ni_ctr32(key->rd_key, key->rounds, ctr, in, out, nblocks);
		return;
	}
	ct_key k;
	ct_key_setup(&k, key->rd_key, key->rounds);
	uint32_t c = load_be32(ctr + 12);
	while (nblocks) {
		const size_t n = nblocks < 4 ? nblocks : 4;
		uint8_t blocks[64], ks[64];
		for (size_t i = 0; i < n; i++) {
			memcpy(blocks + 16 * i, ctr, 12);
			// the counter block's low word turns over, as the mode defines
			store_be32(blocks + 16 * i + 12, c);
			c = korvi::wrap_add(c, 1u);
		}
		ct_encrypt(&k, blocks, ks, n);
		for (size_t i = 0; i < n; i++)
			xor16(out + 16 * i, in + 16 * i, ks + 16 * i);
		in += 16 * n;
		out += 16 * n;
		nblocks -= n;
		wipe(ks, sizeof(ks));
	}
	store_be32(ctr + 12, c);
	wipe(&k, sizeof(k));
}

void aes_cbc_mac(const aes_key_schedule *key, uint8_t X[16], const uint8_t *in, size_t nblocks)
{
	if (nblocks == 0)
		return;
	if (use_aesni()) {
		ni_cbc_mac(key->rd_key, key->rounds, X, in, nblocks);
		return;
	}
	ct_key k;
	ct_key_setup(&k, key->rd_key, key->rounds);
	for (size_t i = 0; i < nblocks; i++) {
		xor16(X, X, in + 16 * i);
		ct_encrypt(&k, X, X, 1);
	}
	wipe(&k, sizeof(k));
}

void aes128_setup(aes_key_schedule *key, const uint8_t K[16], const uint8_t *in, uint8_t *out, size_t nblocks)
{
	key->rounds = 10;
	if (use_aesni()) {
		ni_expand128(key->rd_key, K, in, out, nblocks);
		return;
	}
	expand_key(key->rd_key, K, 128);
	aes_encrypt_blocks(key, in, out, nblocks);
}

} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

KORVI_EXPORT int32_t _korvi_rijndaelKeySetupEnc(uint32_t rk[60], const uint8_t *cipherKey, int32_t keyBits) noexcept
{
	return expand_key(rk, cipherKey, keyBits);
}

KORVI_EXPORT int32_t _korvi_rijndaelKeySetupDec(uint32_t rk[60], const uint8_t *cipherKey, int32_t keyBits) noexcept
{
	uint32_t ek[60];
	const int nr = expand_key(ek, cipherKey, keyBits);
	if (nr == 0)
		return 0;
	// Equivalent inverse cipher: round keys in reverse order, the inner
	// ones passed through InvMixColumns.
	for (int r = 0; r <= nr; r++)
		for (int j = 0; j < 4; j++) {
			const uint32_t w = ek[4 * (nr - r) + j];
			rk[4 * r + j] = (r == 0 || r == nr) ? w : inv_mix_column(w);
		}
	wipe(ek, sizeof(ek));
	return nr;
}

KORVI_EXPORT void _korvi_rijndaelEncrypt(const uint32_t rk[], int32_t Nr, const uint8_t pt[16], uint8_t ct[16]) noexcept
{
	if (use_aesni()) {
		ni_encrypt(rk, Nr, pt, ct, 1);
		return;
	}
	ct_key k;
	ct_key_setup(&k, rk, Nr);
	ct_encrypt(&k, pt, ct, 1);
	wipe(&k, sizeof(k));
}

KORVI_EXPORT void _korvi_rijndaelDecrypt(const uint32_t rk[], int32_t Nr, const uint8_t ct[16], uint8_t pt[16]) noexcept
{
	if (use_aesni()) {
		ni_decrypt(rk, Nr, ct, pt, 1);
		return;
	}
	ct_key k;
	ct_key_setup(&k, rk, Nr);
	ct_decrypt(&k, ct, pt, 1);
	wipe(&k, sizeof(k));
}

KORVI_EXPORT int korvi_AES_set_encrypt_key(const uint8_t *userKey, int32_t bits, aes_key_schedule *key) noexcept
{
	key->rounds = _korvi_rijndaelKeySetupEnc(key->rd_key, userKey, bits);
	return key->rounds == 0 ? -1 : 0;
}

KORVI_EXPORT int korvi_AES_decrypt_key(const uint8_t *userKey, int32_t bits, aes_key_schedule *key) noexcept
{
	key->rounds = _korvi_rijndaelKeySetupDec(key->rd_key, userKey, bits);
	return key->rounds == 0 ? -1 : 0;
}

KORVI_EXPORT void korvi_AES_encrypt(const uint8_t *in, uint8_t *out, const aes_key_schedule *key) noexcept
{
	_korvi_rijndaelEncrypt(key->rd_key, key->rounds, in, out);
}

KORVI_EXPORT void korvi_AES_decrypt(const uint8_t *in, uint8_t *out, const aes_key_schedule *key) noexcept
{
	_korvi_rijndaelDecrypt(key->rd_key, key->rounds, in, out);
}

KORVI_EXPORT void korvi_AES_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t length, const aes_key_schedule *key,
                                        uint8_t *iv, int forward_encrypt) noexcept
{
	const size_t full = length / 16;
	const size_t rest = length % 16;
	if (forward_encrypt) {
		if (full) {
			if (use_aesni()) {
				ni_cbc_encrypt(key->rd_key, key->rounds, iv, in, out, full);
			} else {
				for (size_t i = 0; i < full; i++) {
					uint8_t b[16];
					xor16(b, in + 16 * i, iv);
					korvi_AES_encrypt(b, out + 16 * i, key);
					memcpy(iv, out + 16 * i, 16);
				}
			}
		}
		if (rest) {
			// The tail is the plaintext padded with zeros, XORed with the IV.
			uint8_t b[16];
			memcpy(b, iv, 16);
			for (size_t i = 0; i < rest; i++)
				b[i] ^= in[16 * full + i];
			korvi_AES_encrypt(b, out + 16 * full, key);
			memcpy(iv, out + 16 * full, 16);
		}
		return;
	}
	if (full) {
		if (use_aesni()) {
			ni_cbc_decrypt(key->rd_key, key->rounds, iv, in, out, full);
		} else {
			for (size_t i = 0; i < full; i++) {
				uint8_t saved[16], b[16];
				memcpy(saved, in + 16 * i, 16);
				korvi_AES_decrypt(saved, b, key);
				xor16(out + 16 * i, b, iv);
				memcpy(iv, saved, 16);
			}
		}
	}
	if (rest) {
		// A whole block is read; only the first rest bytes get the IV.
		uint8_t saved[16], b[16];
		memcpy(saved, in + 16 * full, 16);
		korvi_AES_decrypt(saved, b, key);
		for (size_t i = 0; i < rest; i++)
			b[i] ^= iv[i];
		memcpy(out + 16 * full, b, 16);
		memcpy(iv, saved, 16);
	}
}

KORVI_EXPORT void korvi_AES_cfb8_encrypt(const uint8_t *in, uint8_t *out, size_t length, const aes_key_schedule *key,
                                         uint8_t *iv, int forward_encrypt) noexcept
{
	if (length == 0)
		return;
	if (use_aesni()) {
		ni_cfb8(key->rd_key, key->rounds, iv, in, out, length, forward_encrypt != 0);
		return;
	}
	ct_key k;
	ct_key_setup(&k, key->rd_key, key->rounds);
	for (size_t i = 0; i < length; i++) {
		uint8_t ks[16];
		ct_encrypt(&k, iv, ks, 1);
		const uint8_t c_in = in[i];
		const uint8_t o = c_in ^ ks[0];
		memmove(iv, iv + 1, 15);
		iv[15] = forward_encrypt ? o : c_in;
		out[i] = o;
	}
	wipe(&k, sizeof(k));
}

} // extern "C"
