// AES-GCM-128 (SP 800-38D) with a 12-byte IV and a 16-byte tag: SMB 3.1.1
// encryption and GMAC signing.
#include "crypto/aead.h"
#include "crypto/aes_internal.h"
#include "crypto/bytes.h"
#include "crypto/cpu.h"
#include "crypto/ghash.h"
#include "os/assert.h"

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
	KORVI_ASSERT(rec->ofs < 16);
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
	len %= 16;
	if (len) {
		memcpy(rec->block, p, len);
		rec->ofs = len;
	}
}

// The keystream of ctx over in into out (in may equal out). c.block holds
// the keystream block of counter CB, c.ofs bytes of it used (16: none left).
void gcm_crypt(aes_gcm_128_state *ctx, const uint8_t *in, uint8_t *out, size_t m_len)
{
	KORVI_ASSERT(ctx->c.ofs <= 16);
	ctx->c.total += m_len;
	while (m_len > 0 && ctx->c.ofs < 16) {
		*out++ = *in++ ^ ctx->c.block[ctx->c.ofs++];
		m_len--;
	}
	if (m_len >= 16) {
		// Whole blocks straight from the counter, then CB back to the last
		// one used.
		const size_t n = m_len / 16;
		inc32(ctx->CB);
		aes_ctr32_xor(&ctx->aes_key, ctx->CB, in, out, n);
		store_be32(ctx->CB + 12, load_be32(ctx->CB + 12) - 1);
		in += 16 * n;
		out += 16 * n;
		m_len -= 16 * n;
	}
	if (m_len > 0) {
		inc32(ctx->CB);
		aes_encrypt_blocks(&ctx->aes_key, ctx->CB, ctx->c.block, 1);
		ctx->c.ofs = 0;
		while (m_len > 0) {
			*out++ = *in++ ^ ctx->c.block[ctx->c.ofs++];
			m_len--;
		}
	}
}

// Stretches this long are encrypted into the output and hashed from there
// while they are still in the first-level cache.
constexpr size_t seal_stride = 8192;

// Sealing's and opening's walk over the pieces, taken as one text: on a
// block boundary (no keystream left, no cipher text waiting for the hash)
// whole groups of sixteen blocks go through the fused loop; otherwise up to
// the next boundary, or a stretch. Opening works in place (out is unused)
// and hashes each stretch before it is decrypted over itself; sealing
// writes to out and hashes the stretch from there.
void gcm_walk(aes_gcm_128_state &st, bool open, const struct iovec *io, int count, uint8_t *out)
{
	const bool fused = use_vaes();
	for (int i = 0; i < count; i++) {
		auto *p = static_cast<uint8_t *>(io[i].iov_base);
		for (size_t left = io[i].iov_len; left > 0;) {
			uint8_t *to = open ? p : out;
			size_t n;
			if (fused && left >= 256 && st.C.total % 16 == 0) {
				// The fused loop starts from a fresh counter block and hashes
				// whole blocks only: nothing of the keystream may be left
				// and no cipher text may wait for the hash.
				KORVI_ASSERT(st.c.ofs == 16 && st.C.ofs == 0 && st.c.total == st.C.total);
				const size_t nblocks = left / 256 * 16;
				ghash_pending(&st, &st.A);
				inc32(st.CB);
				vaes_gcm_pass(open, st.aes_key.rd_key, st.aes_key.rounds, st.CB, st.Y, st.H, p, to, nblocks);
				store_be32(st.CB + 12, load_be32(st.CB + 12) - 1);
				n = 16 * nblocks;
				st.c.total += n;
				st.C.total += n;
			} else {
				const size_t to_edge = (16 - st.C.total % 16) % 16;
				n = left < seal_stride ? left : seal_stride;
				if (fused && to_edge != 0 && n > to_edge)
					n = to_edge;
				if (open) {
					aes_gcm_128_updateC(&st, p, n);
					gcm_crypt(&st, p, p, n);
				} else {
					gcm_crypt(&st, p, to, n);
					aes_gcm_128_updateC(&st, to, n);
				}
			}
			p += n;
			if (!open)
				out += n;
			left -= n;
		}
	}
}

} // namespace

void aes_gcm_128_seal(const uint8_t K[16], const uint8_t IV[12], const uint8_t *aad, size_t aad_len,
                      const struct iovec *in, int count, uint8_t *out, uint8_t tag[16])
{
	aes_gcm_128_state st;
	aes_gcm_128_init(&st, K, IV);
	aes_gcm_128_updateA(&st, aad, aad_len);
	gcm_walk(st, false, in, count, out);
	aes_gcm_128_digest(&st, tag);
}

void aes_gcm_128_open(const uint8_t K[16], const uint8_t IV[12], const uint8_t *aad, size_t aad_len,
                      const struct iovec *io, int count, uint8_t tag[16])
{
	aes_gcm_128_state st;
	aes_gcm_128_init(&st, K, IV);
	aes_gcm_128_updateA(&st, aad, aad_len);
	gcm_walk(st, true, io, count, nullptr);
	aes_gcm_128_digest(&st, tag);
}

} // namespace korvi::crypto

using namespace korvi::crypto;

extern "C" {

KORVI_EXPORT void aes_gcm_128_init(aes_gcm_128_state *ctx, const uint8_t K[16],
                                   const uint8_t IV[AES_GCM_128_IV_SIZE]) noexcept
{
	memset(ctx, 0, sizeof(*ctx));
	memcpy(ctx->J0, IV, AES_GCM_128_IV_SIZE);
	store_be32(ctx->J0 + 12, 1);
	memcpy(ctx->CB, ctx->J0, 16);
	ctx->c.ofs = 16;
	// H = E(0) and E(J0), the mask of the tag, in one pass with the key
	// schedule; the mask waits in the scratch record until the digest.
	uint8_t in[32] = {}, out[32];
	memcpy(in + 16, ctx->J0, 16);
	aes128_setup(&ctx->aes_key, K, in, out, 2);
	memcpy(ctx->H, out, 16);
	memcpy(ctx->v.block, out + 16, 16);
	wipe(out, sizeof(out));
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
	gcm_crypt(ctx, m, m, m_len);
}

KORVI_EXPORT void aes_gcm_128_digest(aes_gcm_128_state *ctx, uint8_t T[16]) noexcept
{
	ghash_pending(ctx, &ctx->A);
	ghash_pending(ctx, &ctx->C);
	store_be64(ctx->AC, uint64_t(ctx->A.total) * 8);
	store_be64(ctx->AC + 8, uint64_t(ctx->C.total) * 8);
	ghash_blocks(ctx->Y, ctx->H, ctx->AC, 1);
	xor16(T, ctx->v.block, ctx->Y); // E(J0) from init
	wipe(ctx, sizeof(*ctx));
}

} // extern "C"
