// AES-CCM-128 (SP 800-38C) with an 11-byte nonce, a 4-byte length field and
// a 16-byte tag: SMB 3.0 encryption.
#include "crypto/aead.h"
#include "crypto/aes_internal.h"
#include "crypto/bytes.h"
#include "os/assert.h"
#include "os/narrow.h"

#include <cstdio>
#include <cstdlib>

namespace korvi::crypto {
namespace {

// Feeding more than was announced, or finishing early, would yield a tag
// over something else than the caller believes: stop rather than mislead.
[[noreturn]] void ccm_contract_broken(const char *what)
{
	fprintf(stderr, "aes_ccm_128: %s\n", what);
	abort();
}

void absorb_B(aes_ccm_128_state *ctx)
{
	aes_cbc_mac(&ctx->aes_key, ctx->X, ctx->B, 1);
	memset(ctx->B, 0, 16);
	ctx->B_i = 0;
}

void next_keystream(aes_ccm_128_state *ctx)
{
	ctx->counter++;
	// Below m_total / 16 + 2: init holds m_total to 32 bits and update refuses more than announced.
	KORVI_BOUND(ctx->counter <= UINT32_MAX);
	store_be32(ctx->A + 12, uint32_t(ctx->counter));
	korvi_AES_encrypt(ctx->A, ctx->S, &ctx->aes_key);
}

// The keystream of ctx over in into out (in may equal out).
void ccm_crypt(aes_ccm_128_state *ctx, const uint8_t *in, uint8_t *out, size_t m_len)
{
	KORVI_ASSERT(ctx->S_i <= 16);
	while (m_len > 0) {
		if (ctx->S_i == 16) {
			next_keystream(ctx);
			ctx->S_i = 0;
		}
		if (ctx->S_i == 0 && m_len >= 16) {
			const size_t n = m_len / 16;
			xor16(out, in, ctx->S);
			if (n > 1) {
				KORVI_BOUND(ctx->counter < UINT32_MAX);
				store_be32(ctx->A + 12, uint32_t(ctx->counter + 1));
				aes_ctr32_xor(&ctx->aes_key, ctx->A, in + 16, out + 16, n - 1);
			}
			ctx->counter += n - 1;
			next_keystream(ctx);
			in += 16 * n;
			out += 16 * n;
			m_len -= 16 * n;
			continue;
		}
		*out++ = *in++ ^ ctx->S[ctx->S_i++];
		m_len--;
	}
}

} // namespace

// As for GCM: each stretch is read from the caller once into the MAC, then
// encrypted from the cache.
constexpr size_t seal_stride = 8192;

void aes_ccm_128_seal(const uint8_t K[16], const uint8_t N[11], const uint8_t *aad, size_t aad_len,
                      const struct iovec *in, int count, uint8_t *out, uint8_t tag[16])
{
	size_t total = 0;
	for (int i = 0; i < count; i++)
		total += in[i].iov_len;
	aes_ccm_128_state st;
	aes_ccm_128_init(&st, K, N, aad_len, total);
	aes_ccm_128_update(&st, aad, aad_len);
	for (int i = 0; i < count; i++) {
		const auto *p = static_cast<const uint8_t *>(in[i].iov_base);
		for (size_t left = in[i].iov_len; left > 0;) {
			const size_t n = left < seal_stride ? left : seal_stride;
			aes_ccm_128_update(&st, p, n);
			ccm_crypt(&st, p, out, n);
			p += n;
			out += n;
			left -= n;
		}
	}
	aes_ccm_128_digest(&st, tag);
}

} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

KORVI_EXPORT void aes_ccm_128_init(aes_ccm_128_state *ctx, const uint8_t K[16], const uint8_t N[AES_CCM_128_NONCE_SIZE],
                                   size_t a_total, size_t m_total) noexcept
{
	memset(ctx, 0, sizeof(*ctx));
	// The 4-byte length field cannot express more.
	if (uint64_t(m_total) > 0xFFFFFFFFu)
		ccm_contract_broken("message longer than the length field allows");
	korvi_AES_set_encrypt_key(K, 128, &ctx->aes_key);
	memcpy(ctx->nonce, N, AES_CCM_128_NONCE_SIZE);
	ctx->a_remain = a_total;
	ctx->m_remain = m_total;

	// B0: flags (Adata, M' = 7, L' = 3), nonce, message length.
	uint8_t B0[16];
	B0[0] = a_total ? 0x7B : 0x3B;
	memcpy(B0 + 1, N, AES_CCM_128_NONCE_SIZE);
	KORVI_BOUND(m_total <= 0xFFFFFFFFu);
	store_be32(B0 + 12, uint32_t(m_total));
	korvi_AES_encrypt(B0, ctx->X, &ctx->aes_key);

	if (a_total) {
		const uint64_t a = a_total;
		if (a < 0xFF00) {
			ctx->B[0] = uint8_t(a >> 8);
			ctx->B[1] = uint8_t(a & 0xFF);
			ctx->B_i = 2;
		} else if (a <= 0xFFFFFFFFu) {
			ctx->B[0] = 0xFF;
			ctx->B[1] = 0xFE;
			store_be32(ctx->B + 2, uint32_t(a));
			ctx->B_i = 6;
		} else {
			ctx->B[0] = 0xFF;
			ctx->B[1] = 0xFF;
			store_be64(ctx->B + 2, a);
			ctx->B_i = 10;
		}
	}

	ctx->A[0] = 0x03;
	memcpy(ctx->A + 1, N, AES_CCM_128_NONCE_SIZE);
	ctx->S_i = 16;
	ctx->counter = 0;
}

KORVI_EXPORT void aes_ccm_128_update(aes_ccm_128_state *ctx, const uint8_t *v, size_t v_len) noexcept
{
	if (v_len == 0)
		return;
	size_t *remain = ctx->a_remain ? &ctx->a_remain : &ctx->m_remain;
	if (v_len > *remain)
		ccm_contract_broken("more data than announced at init");
	// A full block is absorbed as soon as it fills.
	KORVI_ASSERT(ctx->B_i < 16);

	if (ctx->B_i > 0) {
		const size_t take = v_len < 16 - ctx->B_i ? v_len : 16 - ctx->B_i;
		memcpy(ctx->B + ctx->B_i, v, take);
		ctx->B_i += take;
		v += take;
		v_len -= take;
		*remain -= take;
		if (ctx->B_i == 16 || *remain == 0)
			absorb_B(ctx);
	}
	const size_t n = v_len / 16;
	aes_cbc_mac(&ctx->aes_key, ctx->X, v, n);
	v += 16 * n;
	v_len %= 16;
	*remain -= 16 * n;
	if (v_len) {
		memcpy(ctx->B, v, v_len);
		ctx->B_i = v_len;
		*remain -= v_len;
	}
	// The AAD and the message are each zero-padded to a block boundary.
	if (ctx->B_i > 0 && *remain == 0)
		absorb_B(ctx);
}

KORVI_EXPORT void aes_ccm_128_crypt(aes_ccm_128_state *ctx, uint8_t *m, size_t m_len) noexcept
{
	ccm_crypt(ctx, m, m, m_len);
}

KORVI_EXPORT void aes_ccm_128_digest(aes_ccm_128_state *ctx, uint8_t digest[16]) noexcept
{
	if (ctx->a_remain != 0 || ctx->m_remain != 0)
		ccm_contract_broken("digest before all announced data was fed");
	store_be32(ctx->A + 12, 0);
	uint8_t S0[16];
	korvi_AES_encrypt(ctx->A, S0, &ctx->aes_key);
	xor16(digest, ctx->X, S0);
	wipe(S0, sizeof(S0));
	wipe(ctx, sizeof(*ctx));
}

} // extern "C"
