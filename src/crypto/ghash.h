// GHASH of GCM: Y = (Y ^ X_i) * H in GF(2^128), over whole 16-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvi::crypto {

void ghash_blocks(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks);

// The individual paths, for the tests.
void ghash_ct(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks);
void ghash_clmul(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks);
// Callers check use_vaes() or use_wide() first.
void ghash_vaes(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks);
// Counter mode over in into out with the cipher text hashed into Y in the
// same loop: sealing (open false) encrypts and hashes the output, and in and
// out must not overlap; opening hashes the input, then decrypts it into out,
// which may be in itself but must not overlap it otherwise. nblocks a
// multiple of sixteen, ctr the first counter block, the next one on return.
// Callers check use_vaes().
void vaes_gcm_pass(bool open, const uint32_t *rd_key, int nr, uint8_t ctr[16], uint8_t Y[16], const uint8_t H[16],
                   const uint8_t *in, uint8_t *out, size_t nblocks);
void ghash_wide(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks);

} // namespace korvi::crypto
