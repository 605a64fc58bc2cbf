// SMB2 signing, SMB3 transform encryption and key derivation.

#include <korvi/smb2_signing.h>

#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/util_general.h>
#include <korvi/util_sys.h>

#include <cstring>

#include "crypto/aead.h"
#include "crypto/bytes.h"
#include "smb/internal.h"
#include "smb/wire.h"

using korvi::crypto::wipe;
using namespace korvi::smb;

namespace {

// Offsets into the 64-byte SMB2 header. The signature fills its last 16 bytes, 48 to 63, so
// hashing 48 bytes and then 16 zeros covers exactly one header.
constexpr size_t sig_ofs = 48;
constexpr size_t flags_ofs = 16;
constexpr size_t sid_ofs = 40;

// Constant time: the signature is a secret the peer must not learn byte by byte.
bool equal_16(const uint8_t *a, const uint8_t *b)
{
	// Differences are collected in d over all 16 bytes with no early exit, so the running time
	// does not tell where the first mismatch is.
	uint8_t d = 0;
	for (int i = 0; i < 16; i++)
		d |= uint8_t(a[i] ^ b[i]);
	return d == 0;
}

// The MAC of the signing primitives; with zero_sig the received signature is
// replaced by zeros in the computation (the header is left as it is).
void smb2_mac(DATA_BLOB key, enum protocol_types protocol, const struct iovec *vector, int count, bool zero_sig,
              uint8_t out[16])
{
	static const uint8_t zero[16] = {};
	// At most 16 key bytes count. A shorter key is zero-padded to 16 for CMAC, while HMAC gets
	// just the klen bytes, since it pads short keys itself.
	size_t klen = key.length < 16 ? key.length : 16;
	const auto *hdr = static_cast<const uint8_t *>(vector[0].iov_base);
	if (protocol >= PROTOCOL_SMB2_24) {
		uint8_t k[16] = {};
		memcpy(k, key.data, klen);
		aes_cmac_128_state st;
		aes_cmac_128_init(&st, k);
		if (zero_sig) {
			aes_cmac_128_update(&st, hdr, sig_ofs);
			aes_cmac_128_update(&st, zero, 16);
		} else {
			// Without zero_sig the signature bytes are hashed as they stand. The signer has
			// cleared them by then, so both branches feed the same 64 bytes and signer and checker
			// reach the same MAC.
			aes_cmac_128_update(&st, hdr, 64);
		}
		for (int i = 1; i < count; i++)
			aes_cmac_128_update(&st, static_cast<const uint8_t *>(vector[i].iov_base), vector[i].iov_len);
		aes_cmac_128_final(&st, out);
		wipe(k, sizeof(k));
		wipe(&st, sizeof(st));
		return;
	}
	hmac_sha256_context st;
	uint8_t digest[32];
	hmac_sha256_init(key.data, klen, &st);
	if (zero_sig) {
		hmac_sha256_update(hdr, sig_ofs, &st);
		hmac_sha256_update(zero, 16, &st);
	} else {
		hmac_sha256_update(hdr, 64, &st);
	}
	for (int i = 1; i < count; i++)
		hmac_sha256_update(static_cast<const uint8_t *>(vector[i].iov_base), vector[i].iov_len, &st);
	hmac_sha256_final(digest, &st);
	// The signature field has 16 bytes, so only the first half of the 32-byte SHA-256 result is
	// used.
	memcpy(out, digest, 16);
	wipe(digest, sizeof(digest));
	wipe(&st, sizeof(st));
}

bool bad_vectors(const struct iovec *vector, int count, size_t first)
{
	// At least two vectors are needed, the header and one body part. The exact length of the first
	// is what allows the fixed offsets to be used without further bounds checks.
	return vector == nullptr || count < 2 || vector[0].iov_len != first;
}

} // namespace

NTSTATUS smb2_signing_sign_pdu(DATA_BLOB signing_key, enum protocol_types protocol, struct iovec *vector,
                               int count) noexcept
{
	if (bad_vectors(vector, count, 64))
		return NT_STATUS_INVALID_PARAMETER;
	auto *hdr = static_cast<uint8_t *>(vector[0].iov_base);
	// A message with session id 0 is left untouched: no signed flag is set and the signature field
	// keeps its bytes.
	if (le64(hdr + sid_ofs) == 0)
		return NT_STATUS_OK;
	if (signing_key.length == 0) {
		DEBUG(2, ("Wrong session key length %u for SMB2 signing\n", unsigned(signing_key.length)));
		return NT_STATUS_ACCESS_DENIED;
	}
	// Both header changes must come before the MAC: the signature field has to be zero while it is
	// hashed, and the signed flag is itself covered. Setting the flag afterwards would make the
	// receiver compute another value.
	memset(hdr + sig_ofs, 0, 16);
	put_le32(hdr + flags_ofs, le32(hdr + flags_ofs) | SMB2_HDR_FLAG_SIGNED);
	uint8_t res[16];
	smb2_mac(signing_key, protocol, vector, count, false, res);
	DEBUG(5, ("signed SMB2 message\n"));
	memcpy(hdr + sig_ofs, res, 16);
	return NT_STATUS_OK;
}

NTSTATUS smb2_signing_check_pdu(DATA_BLOB signing_key, enum protocol_types protocol, const struct iovec *vector,
                                int count) noexcept
{
	if (bad_vectors(vector, count, 64))
		return NT_STATUS_INVALID_PARAMETER;
	const auto *hdr = static_cast<const uint8_t *>(vector[0].iov_base);
	if (le64(hdr + sid_ofs) == 0)
		return NT_STATUS_OK;
	if (signing_key.length == 0)
		return NT_STATUS_OK;
	uint8_t res[16];
	// The vectors are const here, so the received signature stays in the header for the
	// comparison, and zeros take its place only inside the hash.
	smb2_mac(signing_key, protocol, vector, count, true, res);
	if (!equal_16(res, hdr + sig_ofs)) {
		DEBUG(0, ("Bad SMB2 signature for message\n"));
		dump_data(0, hdr + sig_ofs, 16);
		dump_data(0, res, 16);
		return NT_STATUS_ACCESS_DENIED;
	}
	return NT_STATUS_OK;
}

void smb2_key_derivation(const uint8_t *KI, size_t KI_len, const uint8_t *Label, size_t Label_len,
                         const uint8_t *Context, size_t Context_len, uint8_t KO[16]) noexcept
{
	// Counter and length are big-endian, unlike the little-endian wire fields. One round with
	// counter 1 is enough, because its 32-byte digest exceeds the 16 bytes wanted; L says the same
	// in bits, 0x80 = 128.
	static const uint8_t counter[4] = {0, 0, 0, 1};
	static const uint8_t zero = 0;
	static const uint8_t L[4] = {0, 0, 0, 0x80};
	hmac_sha256_context st;
	uint8_t digest[32];
	hmac_sha256_init(KI, KI_len, &st);
	hmac_sha256_update(counter, 4, &st);
	hmac_sha256_update(Label, Label_len, &st);
	// The single zero byte separates Label from Context. Both lengths are taken as given, so a
	// terminating NUL is part of the Label only if the caller counts it.
	hmac_sha256_update(&zero, 1, &st);
	hmac_sha256_update(Context, Context_len, &st);
	hmac_sha256_update(L, 4, &st);
	hmac_sha256_final(digest, &st);
	memcpy(KO, digest, 16);
	wipe(digest, sizeof(digest));
	wipe(&st, sizeof(st));
}

namespace {

constexpr size_t tf_sig = 4;
constexpr size_t tf_nonce = 20;
constexpr size_t tf_msg_size = 36;
constexpr size_t tf_flags = 42;
// The authenticated data run from the nonce at 20 to the end of the header, 20 + 32 = 52. Size and
// flags lie inside that range, the signature at 4 to 19 outside it, which is why the tag can be
// stored after the pass.
constexpr size_t tf_aad_len = 32;
constexpr size_t aead_stride = 8192;

bool bad_tf_vectors(const struct iovec *vector, int count)
{
	return vector == nullptr || count < 1 || vector[0].iov_len != SMB2_TF_HDR_SIZE;
}

ssize_t message_length(const struct iovec *vector, int count)
{
	// The transform header is not part of the message. A negative result means the lengths could
	// not be summed, and both callers test for it before using the value.
	return iov_buflen(vector + 1, count - 1);
}


// One pass of the AEAD cipher over the payload vectors, in place, with the transform header from the nonce on as
// the extra authenticated data. CCM authenticates the plain text and GCM the cipher text, which fixes the order of
// MAC and cipher per direction. False for an unknown cipher.
bool aead_pass(DATA_BLOB key_blob, uint16_t cipher_id, struct iovec *vector, int count, size_t mlen, bool encrypt,
               uint8_t tag[16])
{
	auto *tf = static_cast<uint8_t *>(vector[0].iov_base);
	uint8_t key[16] = {};
	memcpy(key, key_blob.data, key_blob.length < 16 ? key_blob.length : 16);
	bool ok = true;
	if (cipher_id == SMB2_ENCRYPTION_AES128_CCM) {
		aes_ccm_128_state st;
		// The nonce field is 16 bytes but the cipher uses fewer. Its unused tail is authenticated
		// with the rest, so it is zeroed before hashing; on decryption the received bytes must
		// stay as they are, or the tag would not match.
		if (encrypt)
			memset(tf + tf_nonce + AES_CCM_128_NONCE_SIZE, 0, 16 - AES_CCM_128_NONCE_SIZE);
		// CCM puts the message length into its first block, so mlen must be known up front and
		// equal the sum of the payload vectors.
		aes_ccm_128_init(&st, key, tf + tf_nonce, tf_aad_len, mlen);
		aes_ccm_128_update(&st, tf + tf_nonce, tf_aad_len);
		for (int i = 1; i < count; i++) {
			auto *p = static_cast<uint8_t *>(vector[i].iov_base);
			for (size_t left = vector[i].iov_len; left > 0;) {
				size_t n = left < aead_stride ? left : aead_stride;
				if (encrypt)
					aes_ccm_128_update(&st, p, n);
				aes_ccm_128_crypt(&st, p, n);
				if (!encrypt)
					aes_ccm_128_update(&st, p, n);
				p += n;
				left -= n;
			}
		}
		aes_ccm_128_digest(&st, tag);
		wipe(&st, sizeof(st));
	} else if (cipher_id == SMB2_ENCRYPTION_AES128_GCM && !encrypt) {
		// Hashed and decrypted in one loop over the payload.
		korvi::crypto::aes_gcm_128_open(key, tf + tf_nonce, tf + tf_nonce, tf_aad_len, vector + 1, count - 1, tag);
	} else if (cipher_id == SMB2_ENCRYPTION_AES128_GCM) {
		aes_gcm_128_state st;
		memset(tf + tf_nonce + AES_GCM_128_IV_SIZE, 0, 16 - AES_GCM_128_IV_SIZE);
		aes_gcm_128_init(&st, key, tf + tf_nonce);
		aes_gcm_128_updateA(&st, tf + tf_nonce, tf_aad_len);
		for (int i = 1; i < count; i++) {
			auto *p = static_cast<uint8_t *>(vector[i].iov_base);
			// In stretches that stay in the first-level cache between the
			// cipher and the hash: one pass over a large write from memory.
			for (size_t left = vector[i].iov_len; left > 0;) {
				size_t n = left < aead_stride ? left : aead_stride;
				// Cipher first, then hash: GCM authenticates the cipher text, which p holds only
				// after the crypt call.
				aes_gcm_128_crypt(&st, p, n);
				aes_gcm_128_updateC(&st, p, n);
				p += n;
				left -= n;
			}
		}
		aes_gcm_128_digest(&st, tag);
		wipe(&st, sizeof(st));
	} else {
		ok = false;
	}
	wipe(key, sizeof(key));
	return ok;
}

} // namespace

// Encrypts the payload vectors in place. The nonce and the other header fields not written here
// must be filled in by the caller beforehand, since they are authenticated, and a nonce must not
// be used twice with one key.
NTSTATUS smb2_signing_encrypt_pdu(DATA_BLOB encryption_key, uint16_t cipher_id, struct iovec *vector,
                                  int count) noexcept
{
	if (bad_tf_vectors(vector, count))
		return NT_STATUS_INVALID_PARAMETER;
	if (encryption_key.length == 0) {
		DEBUG(2, ("Wrong encryption key length %u for SMB2 signing\n", unsigned(encryption_key.length)));
		return NT_STATUS_ACCESS_DENIED;
	}
	// The transform's message size is 32 bits: a longer message is
	// refused before anything of it is touched.
	ssize_t mlen = message_length(vector, count);
	uint32_t msg_size = 0;
	if (mlen < 0 || !korvi::narrow_to(mlen, &msg_size))
		return NT_STATUS_BUFFER_TOO_SMALL;
	auto *tf = static_cast<uint8_t *>(vector[0].iov_base);
	// Flags and message size are part of the authenticated data and so have to be in place before
	// the pass runs.
	put_le16(tf + tf_flags, 0x0001);
	put_le32(tf + tf_msg_size, msg_size);
	uint8_t tag[16];
	if (!aead_pass(encryption_key, cipher_id, vector, count, size_t(mlen), true, tag))
		return NT_STATUS_INVALID_PARAMETER;
	memcpy(tf + tf_sig, tag, 16);
	DEBUG(5, ("encrypt SMB2 message\n"));
	return NT_STATUS_OK;
}

// Variant that leaves the plain text alone and writes the cipher text to out, which needs room for
// the sum of the plain lengths, as neither mode lengthens the text. Here the vectors hold payload
// only, with the header passed as tf, and count may be 0.
NTSTATUS korvi::smb::smb2_encrypt_pdu_into(DATA_BLOB encryption_key, uint16_t cipher_id, uint8_t *tf,
                                           const struct iovec *plain, int count, uint8_t *out)
{
	if (tf == nullptr || count < 0 || (count > 0 && plain == nullptr) || out == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	if (encryption_key.length == 0) {
		DEBUG(2, ("Wrong encryption key length %u for SMB2 signing\n", unsigned(encryption_key.length)));
		return NT_STATUS_ACCESS_DENIED;
	}
	ssize_t mlen = iov_buflen(plain, count);
	uint32_t msg_size = 0;
	if (mlen < 0 || !korvi::narrow_to(mlen, &msg_size))
		return NT_STATUS_BUFFER_TOO_SMALL;
	// Checked before the header is written; the else branch below also relies on it, taking
	// whatever is not CCM as GCM.
	if (cipher_id != SMB2_ENCRYPTION_AES128_CCM && cipher_id != SMB2_ENCRYPTION_AES128_GCM)
		return NT_STATUS_INVALID_PARAMETER;
	put_le16(tf + tf_flags, 0x0001);
	put_le32(tf + tf_msg_size, msg_size);
	uint8_t key[16] = {};
	memcpy(key, encryption_key.data, encryption_key.length < 16 ? encryption_key.length : 16);
	uint8_t tag[16];
	if (cipher_id == SMB2_ENCRYPTION_AES128_CCM) {
		memset(tf + tf_nonce + AES_CCM_128_NONCE_SIZE, 0, 16 - AES_CCM_128_NONCE_SIZE);
		korvi::crypto::aes_ccm_128_seal(key, tf + tf_nonce, tf + tf_nonce, tf_aad_len, plain, count, out, tag);
	} else {
		memset(tf + tf_nonce + AES_GCM_128_IV_SIZE, 0, 16 - AES_GCM_128_IV_SIZE);
		korvi::crypto::aes_gcm_128_seal(key, tf + tf_nonce, tf + tf_nonce, tf_aad_len, plain, count, out, tag);
	}
	wipe(key, sizeof(key));
	memcpy(tf + tf_sig, tag, 16);
	DEBUG(5, ("encrypt SMB2 message\n"));
	return NT_STATUS_OK;
}

NTSTATUS smb2_signing_decrypt_pdu(DATA_BLOB decryption_key, uint16_t cipher_id, struct iovec *vector,
                                  int count) noexcept
{
	if (bad_tf_vectors(vector, count))
		return NT_STATUS_INVALID_PARAMETER;
	if (decryption_key.length == 0) {
		DEBUG(2, ("Wrong decryption key length %u for SMB2 signing\n", unsigned(decryption_key.length)));
		return NT_STATUS_ACCESS_DENIED;
	}
	ssize_t mlen = message_length(vector, count);
	if (mlen < 0)
		return NT_STATUS_BUFFER_TOO_SMALL;
	auto *tf = static_cast<uint8_t *>(vector[0].iov_base);
	if (le16(tf + tf_flags) != 0x0001)
		return NT_STATUS_ACCESS_DENIED;
	// Compared in 64 bits, so a payload of 2^32 + 100 bytes does not pass for a size field of 100.
	if (le32(tf + tf_msg_size) != uint64_t(mlen))
		return NT_STATUS_INTERNAL_ERROR;
	uint8_t tag[16];
	if (!aead_pass(decryption_key, cipher_id, vector, count, size_t(mlen), false, tag))
		return NT_STATUS_INVALID_PARAMETER;
	// The payload has been decrypted in place by now. After ACCESS_DENIED the vectors hold
	// unauthenticated bytes, neither the original cipher text nor usable plain text.
	if (!equal_16(tag, tf + tf_sig))
		return NT_STATUS_ACCESS_DENIED;
	DEBUG(5, ("decrypt SMB2 message\n"));
	return NT_STATUS_OK;
}
