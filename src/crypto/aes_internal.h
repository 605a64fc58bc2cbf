// Internal AES interface shared by the block functions, the modes and the
// tests: the portable bitsliced core, the AES-NI core and the dispatchers
// that pick one of them at run time.
#pragma once

#include <korvi/crypto.h>

#include <cstddef>
#include <cstdint>

namespace korvi::crypto {

// ---- portable, constant-time core (aes_ct.cpp) ----

// Round keys in bitsliced form, each replicated for the four blocks that one
// pass processes.
struct ct_key {
	uint64_t rk[15][8];
	int nr;
};

void ct_key_setup(ct_key *k, const uint32_t *rd_key, int nr);
void ct_encrypt(const ct_key *k, const uint8_t *in, uint8_t *out, size_t nblocks);
// k built from a schedule of the equivalent inverse cipher.
void ct_decrypt(const ct_key *k, const uint8_t *in, uint8_t *out, size_t nblocks);
// S-box applied to the four bytes of w.
uint32_t ct_sub_word(uint32_t w);
// S-box and inverse S-box on bit planes (plane 0 = least significant bit).
void ct_sbox(uint64_t q[8]);
void ct_inv_sbox(uint64_t q[8]);

// ---- AES-NI core (aes_ni.cpp); callers check use_aesni() first ----

uint32_t ni_sub_word(uint32_t w);
// AES-128 schedule into rd_key[44], then the nblocks blocks of in encrypted
// with it into out while the round keys are still in registers.
void ni_expand128(uint32_t rd_key[44], const uint8_t key[16], const uint8_t *in, uint8_t *out, size_t nblocks);
void ni_encrypt(const uint32_t *rd_key, int nr, const uint8_t *in, uint8_t *out, size_t nblocks);
void ni_decrypt(const uint32_t *rd_key, int nr, const uint8_t *in, uint8_t *out, size_t nblocks);
void ni_ctr32(const uint32_t *rd_key, int nr, uint8_t ctr[16], const uint8_t *in, uint8_t *out, size_t nblocks);
void ni_cbc_mac(const uint32_t *rd_key, int nr, uint8_t X[16], const uint8_t *in, size_t nblocks);
void ni_cbc_encrypt(const uint32_t *rd_key, int nr, uint8_t iv[16], const uint8_t *in, uint8_t *out, size_t nblocks);
void ni_cbc_decrypt(const uint32_t *dk, int nr, uint8_t iv[16], const uint8_t *in, uint8_t *out, size_t nblocks);
void ni_cfb8(const uint32_t *rd_key, int nr, uint8_t iv[16], const uint8_t *in, uint8_t *out, size_t len, bool encrypt);

// 256-bit counter mode (aes_vaes.cpp); callers check use_vaes() first.
void vaes_ctr32(const uint32_t *rd_key, int nr, uint8_t ctr[16], const uint8_t *in, uint8_t *out, size_t nblocks);
// 512-bit counter mode (aes_wide.cpp); callers check use_wide() first.
void wide_ctr32(const uint32_t *rd_key, int nr, uint8_t ctr[16], const uint8_t *in, uint8_t *out, size_t nblocks);

// ---- dispatchers (aes.cpp) ----

// nblocks independent blocks.
void aes_encrypt_blocks(const aes_key_schedule *key, const uint8_t *in, uint8_t *out, size_t nblocks);
// Counter mode: the last four bytes of ctr count up big-endian, modulo 2^32;
// on return ctr holds the next unused counter block. in may equal out.
void aes_ctr32_xor(const aes_key_schedule *key, uint8_t ctr[16], const uint8_t *in, uint8_t *out, size_t nblocks);
// X = E(X ^ block) over nblocks blocks.
void aes_cbc_mac(const aes_key_schedule *key, uint8_t X[16], const uint8_t *in, size_t nblocks);
// An AES-128 encryption schedule for K, and the nblocks blocks of in
// encrypted with it: the set-up of the one-shot modes, which each need a
// block or two (the hash key, the first counter) before any data.
void aes128_setup(aes_key_schedule *key, const uint8_t K[16], const uint8_t *in, uint8_t *out, size_t nblocks);

} // namespace korvi::crypto
