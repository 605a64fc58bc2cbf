// RC4 (named arcfour here): NTLMSSP sealing, netlogon data encryption,
// password buffers. No initial keystream is dropped.
//
// RC4 is a secret-indexed permutation by construction; there is no
// practical constant-time form, so it stays the plain algorithm.
#include <korvi/crypto.h>

#include "crypto/bytes.h"

extern "C" {

KORVI_EXPORT void arcfour_init(arcfour_sbox *state, const DATA_BLOB *key) noexcept
{
	for (int k = 0; k < 256; k++)
		state->sbox[k] = uint8_t(k);
	// The schedule divides by the key length: an empty key keeps the
	// identity permutation instead.
	if (key != nullptr && key->length > 0) {
		uint8_t j = 0;
		for (size_t k = 0; k < 256; k++) {
			j = uint8_t(j + state->sbox[k] + key->data[k % key->length]);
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
	uint8_t *s = state->sbox;
	for (int32_t n = 0; n < len; n++) {
		i = uint8_t(i + 1);
		const uint8_t si = s[i];
		j = uint8_t(j + si);
		const uint8_t sj = s[j];
		s[i] = sj;
		s[j] = si;
		data[n] ^= s[uint8_t(si + sj)];
	}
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
