// AES-CMAC-128 (RFC 4493): SMB 3 signing.
#include "crypto/aes_internal.h"
#include "crypto/bytes.h"

namespace korvi::crypto {
namespace {

// Doubling in GF(2^128), byte 0 most significant. The reduction constant
// is applied through a mask from the top bit: no branch on key material.
void dbl(uint8_t out[16], const uint8_t in[16])
{
	const uint8_t mask = uint8_t((0 - (in[0] >> 7)) & 0xFF);
	for (int i = 0; i < 15; i++)
		out[i] = uint8_t((in[i] << 1 | in[i + 1] >> 7) & 0xFF);
	out[15] = uint8_t((in[15] << 1) & 0xFF) ^ (mask & 0x87);
}

} // namespace
} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

KORVI_EXPORT void aes_cmac_128_init(aes_cmac_128_state *ctx, const uint8_t K[16]) noexcept
{
	memset(ctx, 0, sizeof(*ctx));
	aes128_setup(&ctx->aes_key, K, ctx->L, ctx->L, 1); // L = E(0)
	dbl(ctx->K1, ctx->L);
	dbl(ctx->K2, ctx->K1);
}

KORVI_EXPORT void aes_cmac_128_update(aes_cmac_128_state *ctx, const uint8_t *msg, size_t msg_len) noexcept
{
	if (ctx->last_len < 16) {
		const size_t take = msg_len < 16 - ctx->last_len ? msg_len : 16 - ctx->last_len;
		if (take)
			memcpy(ctx->last + ctx->last_len, msg, take);
		ctx->last_len += take;
		msg += take;
		msg_len -= take;
	}
	// The final block of the message is held back for final().
	if (msg_len == 0)
		return;
	aes_cbc_mac(&ctx->aes_key, ctx->X, ctx->last, 1);
	const size_t n = (msg_len - 1) / 16;
	aes_cbc_mac(&ctx->aes_key, ctx->X, msg, n);
	msg += 16 * n;
	// The last block, full or not, waits for final: 1 to 16 bytes.
	msg_len = (msg_len - 1) % 16 + 1;
	memset(ctx->last, 0, 16);
	memcpy(ctx->last, msg, msg_len);
	ctx->last_len = msg_len;
}

KORVI_EXPORT void aes_cmac_128_final(aes_cmac_128_state *ctx, uint8_t T[16]) noexcept
{
	if (ctx->last_len == 16) {
		xor16(ctx->tmp, ctx->last, ctx->K1);
	} else {
		ctx->last[ctx->last_len] = 0x80;
		xor16(ctx->tmp, ctx->last, ctx->K2);
	}
	xor16(ctx->Y, ctx->tmp, ctx->X);
	korvi_AES_encrypt(ctx->Y, T, &ctx->aes_key);
	wipe(ctx, sizeof(*ctx));
}

} // extern "C"
