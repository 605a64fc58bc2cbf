// AES-GCM-128 (SP 800-38D) with a 12-byte IV and a 16-byte tag: SMB 3.1.1
// encryption and GMAC signing.
#include "crypto/aes_internal.h"
#include "crypto/bytes.h"
#include "crypto/ghash.h"

namespace korvi::crypto {
namespace {

void inc32(uint8_t block[16])
{
	store_be32(block + 12, load_be32(block + 12) + 1);
}

void ghash_pending(aes_gcm_128_state *ctx, aes_gcm_128_tmp *rec)
{
	if (rec->ofs == 0)
		return;
	ghash_blocks(ctx->Y, ctx->H, rec->block, 1); // zero-padded
	memset(rec->block, 0, 16);
	rec->ofs = 0;
}

void accumulate(aes_gcm_128_state *ctx, aes_gcm_128_tmp *rec, const uint8_t *p, size_t len)
{
	rec->total += len;
	if (rec->ofs > 0) {
		const size_t take = len < 16 - rec->ofs ? len : 16 - rec->ofs;
		memcpy(rec->block + rec->ofs, p, take);
		rec->ofs += take;
		p += take;
		len -= take;
		if (rec->ofs < 16)
			return;
		ghash_pending(ctx, rec);
	}
	const size_t n = len / 16;
	ghash_blocks(ctx->Y, ctx->H, p, n);
	p += 16 * n;
	len -= 16 * n;
	if (len) {
		memcpy(rec->block, p, len);
		rec->ofs = len;
	}
}

} // namespace
} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

KORVI_EXPORT void aes_gcm_128_init(aes_gcm_128_state *ctx, const uint8_t K[16],
                                   const uint8_t IV[AES_GCM_128_IV_SIZE]) noexcept
{
	memset(ctx, 0, sizeof(*ctx));
	korvi_AES_set_encrypt_key(K, 128, &ctx->aes_key);
	korvi_AES_encrypt(ctx->H, ctx->H, &ctx->aes_key); // H = E(0)
	memcpy(ctx->J0, IV, AES_GCM_128_IV_SIZE);
	store_be32(ctx->J0 + 12, 1);
	memcpy(ctx->CB, ctx->J0, 16);
	ctx->c.ofs = 16;
}

KORVI_EXPORT void aes_gcm_128_updateA(aes_gcm_128_state *ctx, const uint8_t *a, size_t a_len) noexcept
{
	accumulate(ctx, &ctx->A, a, a_len);
}

KORVI_EXPORT void aes_gcm_128_updateC(aes_gcm_128_state *ctx, const uint8_t *m, size_t m_len) noexcept
{
	ghash_pending(ctx, &ctx->A);
	accumulate(ctx, &ctx->C, m, m_len);
}

KORVI_EXPORT void aes_gcm_128_crypt(aes_gcm_128_state *ctx, uint8_t *m, size_t m_len) noexcept
{
	ctx->c.total += m_len;
	while (m_len > 0) {
		if (ctx->c.ofs == 16) {
			inc32(ctx->CB);
			korvi_AES_encrypt(ctx->CB, ctx->c.block, &ctx->aes_key);
			ctx->c.ofs = 0;
		}
		if (ctx->c.ofs == 0 && m_len >= 16) {
			const size_t n = m_len / 16;
			xor16(m, m, ctx->c.block);
			inc32(ctx->CB);
			if (n > 1)
				aes_ctr32_xor(&ctx->aes_key, ctx->CB, m + 16, m + 16, n - 1);
			korvi_AES_encrypt(ctx->CB, ctx->c.block, &ctx->aes_key);
			m += 16 * n;
			m_len -= 16 * n;
			continue;
		}
		*m++ ^= ctx->c.block[ctx->c.ofs++];
		m_len--;
	}
}

KORVI_EXPORT void aes_gcm_128_digest(aes_gcm_128_state *ctx, uint8_t T[16]) noexcept
{
	ghash_pending(ctx, &ctx->A);
	ghash_pending(ctx, &ctx->C);
	store_be64(ctx->AC, uint64_t(ctx->A.total) * 8);
	store_be64(ctx->AC + 8, uint64_t(ctx->C.total) * 8);
	ghash_blocks(ctx->Y, ctx->H, ctx->AC, 1);
	uint8_t EJ0[16];
	korvi_AES_encrypt(ctx->J0, EJ0, &ctx->aes_key);
	xor16(T, EJ0, ctx->Y);
	wipe(EJ0, sizeof(EJ0));
	wipe(ctx, sizeof(*ctx));
}

} // extern "C"
