// One-call wrappers over the streaming interfaces, for table-driven tests.
// A split point, where given, feeds the input in two calls.
#pragma once

#include <korvi/crypto.h>

#include <algorithm>

#include "helpers.h"

namespace korvi::crypto::test {

// Turns set-up, update and finish sequences into single functions over byte vectors. The context
// or key schedule is a local of the call, so wrappers share no state and can be used in any order.
// Where a split is taken, it is first clipped to the input size and the input then goes in as two
// calls, one of which may be empty. The AEAD wrappers also fix the order of hashing and
// encrypting, which differs between GCM and CCM.
inline bytes md4(const bytes &m)
{
	bytes d(16);
	// The whole message goes in at once, so there is no split; its length must fit in an int32_t.
	mdfour(d.data(), m.data(), int32_t(m.size()));
	return d;
}

inline bytes md5(const bytes &m, size_t split = 0)
{
	md5_context c;
	MD5Init(&c);
	// Without the clipping, a split past the end would make the pointer leave the buffer and the
	// unsigned m.size() - split wrap to a huge length. For 3 bytes and a split of 7, the calls get
	// 3 and 0 bytes.
	split = std::min(split, m.size());
	MD5Update(&c, m.data(), split);
	MD5Update(&c, m.data() + split, m.size() - split);
	bytes d(16);
	MD5Final(d.data(), &c);
	return d;
}

inline bytes sha256(const bytes &m, size_t split = 0)
{
	sha256_context c;
	korvi_SHA256_Init(&c);
	split = std::min(split, m.size());
	korvi_SHA256_Update(&c, m.data(), split);
	korvi_SHA256_Update(&c, m.data() + split, m.size() - split);
	bytes d(32);
	korvi_SHA256_Final(d.data(), &c);
	return d;
}

inline bytes sha512(const bytes &m, size_t split = 0)
{
	sha512_context c;
	korvi_SHA512_Init(&c);
	split = std::min(split, m.size());
	korvi_SHA512_Update(&c, m.data(), split);
	korvi_SHA512_Update(&c, m.data() + split, m.size() - split);
	bytes d(64);
	korvi_SHA512_Final(d.data(), &c);
	return d;
}

inline bytes hmac_md5_rfc(const bytes &k, const bytes &m, size_t split = 0)
{
	hmac_md5_context c;
	// Accepts keys of any length an int32_t can hold; those over 64 bytes are hashed first.
	hmac_md5_init_rfc2104(k.data(), int32_t(k.size()), &c);
	split = std::min(split, m.size());
	hmac_md5_update(m.data(), split, &c);
	hmac_md5_update(m.data() + split, m.size() - split, &c);
	bytes d(16);
	hmac_md5_final(d.data(), &c);
	return d;
}

inline bytes hmac_md5_lim(const bytes &k, const bytes &m)
{
	hmac_md5_context c;
	// Long keys are cut to 64 bytes here, so results differ from hmac_md5_rfc for longer keys and
	// agree up to that length.
	hmac_md5_init_limK_to_64(k.data(), int32_t(k.size()), &c);
	hmac_md5_update(m.data(), m.size(), &c);
	bytes d(16);
	hmac_md5_final(d.data(), &c);
	return d;
}

inline bytes hmac_sha256(const bytes &k, const bytes &m, size_t split = 0)
{
	hmac_sha256_context c;
	hmac_sha256_init(k.data(), k.size(), &c);
	split = std::min(split, m.size());
	hmac_sha256_update(m.data(), split, &c);
	hmac_sha256_update(m.data() + split, m.size() - split, &c);
	bytes d(32);
	hmac_sha256_final(d.data(), &c);
	return d;
}

inline bytes cmac(const bytes &k, const bytes &m, size_t split = 0)
{
	aes_cmac_128_state s;
	// No key length is passed, so k must hold at least 16 bytes.
	aes_cmac_128_init(&s, k.data());
	split = std::min(split, m.size());
	aes_cmac_128_update(&s, m.data(), split);
	aes_cmac_128_update(&s, m.data() + split, m.size() - split);
	bytes t(16);
	aes_cmac_128_final(&s, t.data());
	return t;
}

// Returns ciphertext followed by the 16-byte tag.
inline bytes gcm_encrypt(const bytes &k, const bytes &iv, const bytes &a, const bytes &p, size_t split = 0)
{
	aes_gcm_128_state s;
	// Neither length is passed: the key must have 16 bytes and the IV 12.
	aes_gcm_128_init(&s, k.data(), iv.data());
	split = std::min(split, a.size());
	// GCM hashes the AAD ahead of the ciphertext, so both AAD calls must come before the first
	// updateC.
	aes_gcm_128_updateA(&s, a.data(), split);
	aes_gcm_128_updateA(&s, a.data() + split, a.size() - split);
	bytes c = p;
	size_t ps = std::min(split, c.size());
	// The GCM tag covers ciphertext. c is encrypted in place, so a piece must pass through crypt
	// before updateC reads it.
	aes_gcm_128_crypt(&s, c.data(), ps);
	aes_gcm_128_updateC(&s, c.data(), ps);
	aes_gcm_128_crypt(&s, c.data() + ps, c.size() - ps);
	aes_gcm_128_updateC(&s, c.data() + ps, c.size() - ps);
	bytes t(16);
	aes_gcm_128_digest(&s, t.data());
	c.insert(c.end(), t.begin(), t.end());
	return c;
}

// Returns plaintext and sets *tag to the tag computed over the ciphertext.
// Finishes a GCM encryption whose AAD is already in s: the plaintext goes
// through crypt and updateC in the given pieces (their sum is p's size).
// Returns ciphertext and tag.
inline bytes gcm_finish_in_pieces(aes_gcm_128_state *s, const bytes &p, const std::vector<size_t> &pieces)
{
	bytes c = p;
	size_t off = 0;
	// A piece may be empty or end inside a block; the state then has to keep its place in the
	// keystream and the hash. Pieces adding up to more than p would run past the end of c.
	for (size_t piece : pieces) {
		aes_gcm_128_crypt(s, c.data() + off, piece);
		aes_gcm_128_updateC(s, c.data() + off, piece);
		off += piece;
	}
	uint8_t t[16];
	aes_gcm_128_digest(s, t);
	c.insert(c.end(), t, t + 16);
	return c;
}

inline bytes gcm_decrypt(const bytes &k, const bytes &iv, const bytes &a, const bytes &c, bytes *tag)
{
	aes_gcm_128_state s;
	aes_gcm_128_init(&s, k.data(), iv.data());
	aes_gcm_128_updateA(&s, a.data(), a.size());
	// Hashes c, which stays ciphertext, while the decryption works on the copy p.
	aes_gcm_128_updateC(&s, c.data(), c.size());
	bytes p = c;
	aes_gcm_128_crypt(&s, p.data(), p.size());
	tag->resize(16);
	aes_gcm_128_digest(&s, tag->data());
	return p;
}

inline bytes ccm_encrypt(const bytes &k, const bytes &n, const bytes &a, const bytes &p, size_t split = 0)
{
	aes_ccm_128_state s;
	// CCM encodes the payload length in its first block and the AAD length ahead of the AAD, so
	// both totals must be known before any data.
	aes_ccm_128_init(&s, k.data(), n.data(), a.size(), p.size());
	split = std::min(split, a.size());
	aes_ccm_128_update(&s, a.data(), split);
	aes_ccm_128_update(&s, a.data() + split, a.size() - split);
	bytes c = p;
	size_t ps = std::min(split, c.size());
	// CCM authenticates the plaintext, the reverse of GCM, so update must read a piece before
	// crypt overwrites it.
	aes_ccm_128_update(&s, c.data(), ps);
	aes_ccm_128_crypt(&s, c.data(), ps);
	aes_ccm_128_update(&s, c.data() + ps, c.size() - ps);
	aes_ccm_128_crypt(&s, c.data() + ps, c.size() - ps);
	bytes t(16);
	aes_ccm_128_digest(&s, t.data());
	c.insert(c.end(), t.begin(), t.end());
	return c;
}

inline bytes ccm_decrypt(const bytes &k, const bytes &n, const bytes &a, const bytes &c, bytes *tag)
{
	aes_ccm_128_state s;
	aes_ccm_128_init(&s, k.data(), n.data(), a.size(), c.size());
	aes_ccm_128_update(&s, a.data(), a.size());
	bytes p = c;
	// The plaintext has to be recovered first, because the tag is computed over it.
	aes_ccm_128_crypt(&s, p.data(), p.size());
	aes_ccm_128_update(&s, p.data(), p.size());
	tag->resize(16);
	aes_ccm_128_digest(&s, tag->data());
	return p;
}

inline bytes aes_cbc(const bytes &k, const bytes &iv, const bytes &m, bool enc)
{
	aes_key_schedule ks;
	if (enc)
		korvi_AES_set_encrypt_key(k.data(), int32_t(8 * k.size()), &ks);
	else
		korvi_AES_decrypt_key(k.data(), int32_t(8 * k.size()), &ks);
	// The output is rounded up to whole blocks: 17 bytes give 32, and 0 gives 0. The IV is copied
	// because the cipher call takes a writable one.
	bytes ivc = iv, out((m.size() + 15) / 16 * 16);
	bytes in = m;
	// Fills the last block with zeros, so reading it whole stays inside the buffer.
	in.resize(out.size());
	korvi_AES_cbc_encrypt(in.data(), out.data(), m.size(), &ks, ivc.data(), enc);
	return out;
}

inline bytes aes_cfb8(const bytes &k, const bytes &iv, const bytes &m, bool enc, size_t split = 0)
{
	aes_key_schedule ks;
	// CFB runs the block cipher forwards in both directions, so decryption uses the encryption
	// schedule too.
	korvi_AES_set_encrypt_key(k.data(), int32_t(8 * k.size()), &ks);
	bytes ivc = iv, out(m.size());
	split = std::min(split, m.size());
	korvi_AES_cfb8_encrypt(m.data(), out.data(), split, &ks, ivc.data(), enc);
	// Continues with the register that the first call left in ivc.
	korvi_AES_cfb8_encrypt(m.data() + split, out.data() + split, m.size() - split, &ks, ivc.data(), enc);
	return out;
}

inline bytes rc4(const bytes &k, const bytes &m, size_t split = 0)
{
	arcfour_sbox s;
	// DATA_BLOB has a non-const pointer, hence the cast. It borrows the bytes of k and does not
	// own them.
	DATA_BLOB key = {const_cast<uint8_t *>(k.data()), k.size()};
	arcfour_init(&s, &key);
	bytes d = m;
	split = std::min(split, d.size());
	arcfour_crypt_sbox(&s, d.data(), int32_t(split));
	// The state in s has moved on by split bytes, so this call continues the same keystream.
	arcfour_crypt_sbox(&s, d.data() + split, int32_t(d.size() - split));
	return d;
}

// The 56 key bits of an 8-byte DES key (parity bits dropped) as 7 bytes.
inline bytes des_key7(const bytes &k8)
{
	// Collects 8 * 7 = 56 bits, the first key byte highest. For 80 01 01 ..., 80 >> 1 = 40 lands
	// at bit 55 and the result starts with 80.
	uint64_t bits = 0;
	for (int i = 0; i < 8; i++)
		bits = (bits << 7) | (k8[i] >> 1);
	bytes k7(7);
	// Written from the back, since the low byte of bits is the last key byte.
	for (int i = 6; i >= 0; i--) {
		k7[i] = uint8_t(bits);
		bits >>= 8;
	}
	return k7;
}

inline bytes des(const bytes &k7, const bytes &in, bool enc)
{
	bytes out(8);
	// Handles a single 8-byte block, with a 7-byte key that carries no parity bits.
	des_crypt56(out.data(), in.data(), k7.data(), enc);
	return out;
}

} // namespace korvi::crypto::test
