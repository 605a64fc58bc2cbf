// RC4 (named arcfour here): NTLMSSP sealing, netlogon data encryption,
// password buffers. No initial keystream is dropped.
//
// RC4 is a secret-indexed permutation by construction; there is no
// practical constant-time form, so it stays the plain algorithm. Its
// indices and sums work modulo 256, written as masks.
#include <korvi/crypto.h>

#include <cstring>

#include "crypto/bytes.h"

extern "C" {

KORVI_EXPORT void arcfour_init(arcfour_sbox *state, const DATA_BLOB *key) noexcept
{
	for (int k = 0; k < 256; k++)
		state->sbox[k] = uint8_t(k & 0xFF);
	// The schedule divides by the key length: an empty key keeps the
	// identity permutation instead.
	if (key != nullptr && key->length > 0) {
		uint8_t j = 0;
		for (size_t k = 0; k < 256; k++) {
			j = uint8_t((j + state->sbox[k] + key->data[k % key->length]) & 0xFF);
			const uint8_t t = state->sbox[k];
			state->sbox[k] = state->sbox[j];
			state->sbox[j] = t;
		}
	}
	state->index_i = 0;
	state->index_j = 0;
}

KORVI_EXPORT void arcfour_crypt_sbox(arcfour_sbox *state, uint8_t *data, int32_t len) noexcept
{
	uint8_t i = state->index_i, j = state->index_j;
	uint8_t *s8 = state->sbox;
	if (len < 512) {
		for (int32_t n = 0; n < len; n++) {
			i = uint8_t((i + 1) & 0xFF);
			const uint8_t si = s8[i];
			j = uint8_t((j + si) & 0xFF);
			const uint8_t sj = s8[j];
			s8[i] = sj;
			s8[j] = si;
			data[n] ^= s8[(si + sj) & 0xFF];
		}
		state->index_i = i;
		state->index_j = j;
		return;
	}
	// Long runs work on a word-sized copy of the permutation: byte
	// stores followed by loads of the same bytes stall the pipeline.
	uint32_t s[256];
	for (int k = 0; k < 256; k++)
		s[k] = s8[k];
	int32_t n = 0;
	for (; n + 4 <= len; n += 4) {
		uint32_t ks = 0;
		for (int b = 0; b < 4; b++) {
			i = uint8_t((i + 1) & 0xFF);
			const uint32_t si = s[i];
			j = uint8_t((j + si) & 0xFF);
			const uint32_t sj = s[j];
			s[i] = sj;
			s[j] = si;
			ks |= s[(si + sj) & 0xFF] << (8 * b);
		}
		uint32_t d;
		memcpy(&d, data + n, 4);
		d ^= ks;
		memcpy(data + n, &d, 4);
	}
	for (; n < len; n++) {
		i = uint8_t((i + 1) & 0xFF);
		const uint32_t si = s[i];
		j = uint8_t((j + si) & 0xFF);
		const uint32_t sj = s[j];
		s[i] = sj;
		s[j] = si;
		data[n] ^= uint8_t(s[(si + sj) & 0xFF] & 0xFF);
	}
	for (int k = 0; k < 256; k++)
		s8[k] = uint8_t(s[k] & 0xFF);
	korvi::crypto::wipe(s, sizeof(s));
	state->index_i = i;
	state->index_j = j;
}

KORVI_EXPORT void arcfour_crypt_blob(uint8_t *data, int32_t len, const DATA_BLOB *key) noexcept
{
	arcfour_sbox state;
	arcfour_init(&state, key);
	arcfour_crypt_sbox(&state, data, len);
	korvi::crypto::wipe(&state, sizeof(state));
}

KORVI_EXPORT void arcfour_crypt(uint8_t *data, const uint8_t keystr[16], int32_t len) noexcept
{
	DATA_BLOB key = {const_cast<uint8_t *>(keystr), 16};
	arcfour_crypt_blob(data, len, &key);
}

} // extern "C"
