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
// Counter-mode encryption of in into out (they must not overlap) with the
// output hashed into Y in the same loop: nblocks a multiple of sixteen, ctr
// the first counter block, the next one on return. Callers check use_vaes().
void vaes_gcm_seal(const uint32_t *rd_key, int nr, uint8_t ctr[16], uint8_t Y[16], const uint8_t H[16],
                   const uint8_t *in, uint8_t *out, size_t nblocks);
// The reverse of vaes_gcm_seal: the input hashed, then decrypted into out,
// which may be in itself (in place) but must not overlap it otherwise.
void vaes_gcm_open(const uint32_t *rd_key, int nr, uint8_t ctr[16], uint8_t Y[16], const uint8_t H[16],
                   const uint8_t *in, uint8_t *out, size_t nblocks);
void ghash_wide(uint8_t Y[16], const uint8_t H[16], const uint8_t *in, size_t nblocks);

} // namespace korvi::crypto
