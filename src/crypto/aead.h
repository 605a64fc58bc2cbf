// Sealing a message that lies in several buffers into one separate output
// buffer: the caller's plain text is read once and never written, and each
// stretch is authenticated while it is still in the cache. For transports
// that would otherwise copy a large payload only to encrypt the copy in
// place.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace korvi::crypto {

// AES-128-GCM: the count pieces of in, taken as one message, are encrypted
// into out (their total length; it must not overlap them) with aad as the
// associated data, and the 16-byte tag is written to tag. Pieces may be
// empty and of any length. The result is what aes_gcm_128_crypt in place on
// the joined message gives.
void aes_gcm_128_seal(const uint8_t K[16], const uint8_t IV[12], const uint8_t *aad, size_t aad_len,
                      const struct iovec *in, int count, uint8_t *out, uint8_t tag[16]);

// Opening in place: the count pieces of io, taken as one cipher text, are
// decrypted over themselves and the tag they carry (with aad) is written to
// tag for the caller to compare; each piece is hashed before it is
// overwritten. The result is what aes_gcm_128_updateC followed by
// aes_gcm_128_crypt on the joined message gives.
void aes_gcm_128_open(const uint8_t K[16], const uint8_t IV[12], const uint8_t *aad, size_t aad_len,
                      const struct iovec *io, int count, uint8_t tag[16]);

// AES-128-CCM, the same contract with its 11-byte nonce. The total of the
// pieces must fit the 4-byte length field (as for aes_ccm_128_init).
void aes_ccm_128_seal(const uint8_t K[16], const uint8_t N[11], const uint8_t *aad, size_t aad_len,
                      const struct iovec *in, int count, uint8_t *out, uint8_t tag[16]);

} // namespace korvi::crypto
