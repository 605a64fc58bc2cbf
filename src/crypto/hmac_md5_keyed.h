// HMAC-MD5 keyed once for several messages under the same 16-byte key, as
// the NTLMv2 check makes its proof and then its session key with the v2
// hash: the chaining values after the inner and the outer pad are kept, so
// a MAC costs its message's blocks and one outer block, not the two pads
// hashed again. Internal to the library: the exported set-up keeps the
// pads themselves, which its callers' contexts hold.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvi::crypto {

struct hmac_md5_key {
	uint32_t inner[4]; // after key ^ ipad
	uint32_t outer[4]; // after key ^ opad
};

// The key's two pads hashed, as hmac_md5_init_limK_to_64() takes a 16-byte
// key.
void hmac_md5_key_set(hmac_md5_key *k, const uint8_t key[16]) noexcept;

// HMAC-MD5 under k of the message a then b (either may be empty).
void hmac_md5_keyed(const hmac_md5_key *k, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
                    uint8_t mac[16]) noexcept;

// MD5's chaining values before its first block.
extern const uint32_t md5_iv[4];

// MD5's compression over whole blocks from the chaining values st.
void md5_blocks(uint32_t st[4], const uint8_t *p, size_t blocks) noexcept;

// One block p into st and one block p2 into st2, side by side.
void md5_block_pair(uint32_t st[4], const uint8_t *p, uint32_t st2[4], const uint8_t *p2) noexcept;

} // namespace korvi::crypto
