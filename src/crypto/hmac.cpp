// HMAC (RFC 2104) over MD5 and SHA-256. HMAC-MD5 has a second key set-up
// that cuts keys longer than 64 bytes instead of hashing them: NTLMv2 and the
// SMB1 key derivation depend on that behaviour.
#include <korvi/crypto.h>

#include "crypto/bytes.h"
#include "crypto/hmac_md5_keyed.h"
#include "crypto/md_block.h"

namespace korvi::crypto {
namespace {

// The key must be cut or hashed to at most 64 bytes beforehand. Shorter keys are zero-filled, so
// their unused positions hold the bare pad byte, and byte 64 stays zero because the XOR loop stops
// before it.
void make_pads(const uint8_t *key, size_t key_len, uint8_t ipad[65], uint8_t opad[65])
{
	memset(ipad, 0, 65);
	memset(opad, 0, 65);
	// An empty key may come with a null pointer, which memcpy must not be given even for zero
	// bytes.
	if (key_len)
		memcpy(ipad, key, key_len);
	if (key_len)
		memcpy(opad, key, key_len);
	for (int i = 0; i < 64; i++) {
		ipad[i] ^= 0x36;
		opad[i] ^= 0x5c;
	}
}

void md5_keyed(const uint8_t *key, size_t key_len, hmac_md5_context *ctx)
{
	make_pads(key, key_len, ctx->k_ipad, ctx->k_opad);
	MD5Init(&ctx->ctx);
	MD5Update(&ctx->ctx, ctx->k_ipad, 64);
}

} // namespace

void hmac_md5_key_set(hmac_md5_key *k, const uint8_t key[16]) noexcept
{
	// Each pad as words: the key's 16 bytes, then the pad byte alone. The
	// two pads are hashed together: neither waits for the other.
	uint64_t wi[8], wo[8], k0, k1;
	memcpy(&k0, key, 8);
	memcpy(&k1, key + 8, 8);
	// XORing whole words works on either byte order, since all eight bytes of the pad word are the
	// same.
	auto pad = [&](uint64_t w[8], uint64_t byte) {
		w[0] = k0 ^ byte;
		w[1] = k1 ^ byte;
		for (int i = 2; i < 8; i++)
			w[i] = byte;
	};
	pad(wi, 0x3636363636363636ull);
	pad(wo, 0x5c5c5c5c5c5c5c5cull);
	memcpy(k->inner, md5_iv, sizeof(md5_iv));
	memcpy(k->outer, md5_iv, sizeof(md5_iv));
	md5_block_pair(k->inner, reinterpret_cast<const uint8_t *>(wi), k->outer,
	               reinterpret_cast<const uint8_t *>(wo));
	// Only the first two words of each block depend on the key; the other six are the plain pad
	// constant.
	wipe(wi, 2 * sizeof(wi[0]));
	wipe(wo, 2 * sizeof(wo[0]));
	wipe(&k0, sizeof(k0));
	wipe(&k1, sizeof(k1));
}

// Works on a copy of the chaining values, so k stays unchanged and can serve any number of
// messages.
void hmac_md5_keyed(const hmac_md5_key *k, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
                    uint8_t mac[16]) noexcept
{
	uint32_t st[4];
	memcpy(st, k->inner, sizeof(st));
	auto compress = [&st](const uint8_t *p, size_t blocks) { md5_blocks(st, p, blocks); };
	uint8_t buf[64];
	md_absorb(buf, 0, a, alen, compress);
	md_absorb(buf, alen % 64, b, blen, compress);
	// The inner message follows the 64-byte pad; the outer message is the
	// inner digest, one block after its pad.
	uint8_t bits[8];
	// pending is the byte count waiting in buf, len the whole message with its 64-byte pad. For
	// alen 16 and blen 40 these are 56 and 120: the length no longer fits, so 64 padding bytes and
	// the 8-byte count 960 complete two blocks.
	auto finish = [&](size_t pending, uint64_t len) {
		store_le64(bits, len << 3);
		md_pad<64>(pending, bits, [&](const uint8_t *p, size_t n) { md_absorb(buf, pending, p, n, compress); });
	};
	finish((alen + blen) % 64, uint64_t(alen) + blen + 64);
	// Padding ended on a block boundary, so buf is free to take the inner digest as the 16 pending
	// bytes of the outer message.
	for (int i = 0; i < 4; i++)
		store_le32(buf + 4 * i, st[i]);
	memcpy(st, k->outer, sizeof(st));
	finish(16, 64 + 16);
	for (int i = 0; i < 4; i++)
		store_le32(mac + 4 * i, st[i]);
	wipe(buf, sizeof(buf));
	wipe(st, sizeof(st));
}

} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

KORVI_EXPORT void hmac_md5_init_rfc2104(const uint8_t *key, int32_t key_len, hmac_md5_context *ctx) noexcept
{
	// A negative length counts as an empty key.
	size_t len = key_len > 0 ? size_t(key_len) : 0;
	uint8_t tk[16];
	// A key of exactly 64 bytes is used as it is; from 65 on its MD5 digest replaces it. MD5Final
	// also wipes k.
	if (len > 64) {
		md5_context k;
		MD5Init(&k);
		MD5Update(&k, key, len);
		MD5Final(tk, &k);
		key = tk;
		len = 16;
	}
	md5_keyed(key, len, ctx);
	// key may point at tk, so this has to wait until the pads are made.
	wipe(tk, sizeof(tk));
}

KORVI_EXPORT void hmac_md5_init_limK_to_64(const uint8_t *key, int32_t key_len, hmac_md5_context *ctx) noexcept
{
	size_t len = key_len > 0 ? size_t(key_len) : 0;
	// A 100-byte key gives the same MAC as its first 64 bytes. Up to 64 bytes, both set-ups agree.
	md5_keyed(key, len > 64 ? 64 : len, ctx);
}

KORVI_EXPORT void hmac_md5_update(const uint8_t *data, size_t data_len, hmac_md5_context *ctx) noexcept
{
	MD5Update(&ctx->ctx, data, data_len);
}

// digest holds the inner hash until the outer one overwrites it. MD5Final clears the running hash
// in ctx, so another message needs a new set-up; k_opad lies outside that part and is still there
// for the outer hash.
KORVI_EXPORT void hmac_md5_final(uint8_t digest[16], hmac_md5_context *ctx) noexcept
{
	MD5Final(digest, &ctx->ctx);
	md5_context outer;
	MD5Init(&outer);
	MD5Update(&outer, ctx->k_opad, 64);
	MD5Update(&outer, digest, 16);
	MD5Final(digest, &outer);
}

KORVI_EXPORT void hmac_md5(const uint8_t key[16], const uint8_t *data, size_t data_len, uint8_t mac[16]) noexcept
{
	hmac_md5_context ctx;
	hmac_md5_init_limK_to_64(key, 16, &ctx);
	if (data_len != 0)
		hmac_md5_update(data, data_len, &ctx);
	hmac_md5_final(mac, &ctx);
	// The pads in ctx are the key XORed with a constant, so they would reveal it.
	wipe(&ctx, sizeof(ctx));
}

KORVI_EXPORT void hmac_sha256_init(const uint8_t *key, size_t key_len, hmac_sha256_context *ctx) noexcept
{
	uint8_t tk[32];
	if (key_len > 64) {
		sha256_context k;
		korvi_SHA256_Init(&k);
		korvi_SHA256_Update(&k, key, key_len);
		korvi_SHA256_Final(tk, &k);
		wipe(&k, sizeof(k));
		key = tk;
		key_len = 32;
	}
	make_pads(key, key_len, ctx->k_ipad, ctx->k_opad);
	korvi_SHA256_Init(&ctx->ctx);
	korvi_SHA256_Update(&ctx->ctx, ctx->k_ipad, 64);
	wipe(tk, sizeof(tk));
}

KORVI_EXPORT void hmac_sha256_update(const uint8_t *data, size_t data_len, hmac_sha256_context *ctx) noexcept
{
	korvi_SHA256_Update(&ctx->ctx, data, data_len);
}

// As with MD5, digest carries the 32-byte inner hash into the outer one, after the opad block.
KORVI_EXPORT void hmac_sha256_final(uint8_t digest[32], hmac_sha256_context *ctx) noexcept
{
	sha256_context outer;
	korvi_SHA256_Final(digest, &ctx->ctx);
	korvi_SHA256_Init(&outer);
	korvi_SHA256_Update(&outer, ctx->k_opad, 64);
	korvi_SHA256_Update(&outer, digest, 32);
	korvi_SHA256_Final(digest, &outer);
	wipe(&outer, sizeof(outer));
}

} // extern "C"
