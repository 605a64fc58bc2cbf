// NTLMSSP packet protection: key derivation, signatures in the NTLM2
// (HMAC-MD5) and NTLMv1 (CRC-32 under RC4) forms, sealing, and the wrapped
// token of the generic layer. Sealing works in place on the caller's
// buffer; only the 16-byte signature is allocated.
#include "auth/ntlmssp/ntlmssp_private.h"

#include <korvi/debug.h>
#include <korvi/status.h>
#include <korvi/util_general.h>

#include <cstring>

#include "util/blob/byteorder.h"
#include "os/narrow.h"

using korvi::store_le32;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace korvi::auth::ntlmssp {

namespace {

const char kCliSign[] = "session key to client-to-server signing key magic constant";
const char kCliSeal[] = "session key to client-to-server sealing key magic constant";
const char kSrvSign[] = "session key to server-to-client signing key magic constant";
const char kSrvSeal[] = "session key to server-to-client sealing key magic constant";

void md5_two(const uint8_t *a, size_t alen, const char *constant, uint8_t out[16])
{
	md5_context ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, a, alen);
	MD5Update(&ctx, (const uint8_t *)constant, strlen(constant) + 1);
	MD5Final(out, &ctx);
}

// The encrypted pad is sent as zeros, as the published NTLMv1 vectors and
// other peers do; it is never compared, and the stream has advanced over it.
void zero_pad(DATA_BLOB *sig)
{
	memset(sig->data + 4, 0, 4);
}

bool ntlm2(const struct ntlmssp_state *state)
{
	return (state->neg_flags & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY) != 0;
}

NTSTATUS ntlmssp_make_packet_signature(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, const uint8_t *data,
                                       size_t length, const uint8_t *whole_pdu, size_t pdu_length,
                                       enum ntlmssp_direction direction, DATA_BLOB *sig, bool encrypt_sig)
{
	*sig = data_blob_hpool(mem_ctx, nullptr, NTLMSSP_SIG_SIZE);
	if (sig->data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (ntlm2(state)) {
		struct ntlmssp_crypt_direction *d =
		        direction == NTLMSSP_SEND ? &state->crypt->ntlm2.sending : &state->crypt->ntlm2.receiving;
		DEBUG(100,
		      ("ntlmssp_make_packet_signature: %s seq = %u, len = %zu, pdu_len = %zu\n",
		       direction == NTLMSSP_SEND ? "SEND" : "RECV", d->seq_num, (size_t)length, (size_t)pdu_length));
		uint8_t seq[4];
		store_le32(seq, d->seq_num);
		d->seq_num++;
		hmac_md5_context ctx;
		uint8_t digest[16];
		hmac_md5_init_limK_to_64(d->sign_key, 16, &ctx);
		hmac_md5_update(seq, 4, &ctx);
		hmac_md5_update(whole_pdu, pdu_length, &ctx);
		hmac_md5_final(digest, &ctx);
		if (encrypt_sig && (state->neg_flags & NTLMSSP_NEGOTIATE_KEY_EXCH)) {
			arcfour_crypt_sbox(&d->seal_state, digest, 8);
		}
		store_le32(sig->data, 1);
		memcpy(sig->data + 4, digest, 8);
		memcpy(sig->data + 12, seq, 4);
		explicit_bzero(digest, sizeof(digest));
		return NT_STATUS_OK;
	}
	uint32_t crc = crc32_calc_buffer(data, length);
	store_le32(sig->data, 1);
	store_le32(sig->data + 4, 0);
	store_le32(sig->data + 8, crc);
	store_le32(sig->data + 12, state->crypt->ntlm.seq_num);
	state->crypt->ntlm.seq_num++;
	arcfour_crypt_sbox(&state->crypt->ntlm.seal_state, sig->data + 4, 12);
	zero_pad(sig);
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS ntlmssp_sign_reset(struct ntlmssp_state *state, bool full_reset) noexcept
{
	DEBUG(3, ("NTLMSSP Sign/Seal - Initialising with flags:\n"));
	debug_ntlmssp_flags(state->neg_flags);
	if (state->crypt == nullptr) {
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	if (state->seal_with_sign && (state->neg_flags & NTLMSSP_NEGOTIATE_SIGN)) {
		state->neg_flags |= NTLMSSP_NEGOTIATE_SEAL;
	}
	if (ntlm2(state)) {
		const char *send_sign, *send_seal, *recv_sign, *recv_seal;
		switch (state->role) {
		case NTLMSSP_CLIENT:
			send_sign = kCliSign;
			send_seal = kCliSeal;
			recv_sign = kSrvSign;
			recv_seal = kSrvSeal;
			break;
		case NTLMSSP_SERVER:
			send_sign = kSrvSign;
			send_seal = kSrvSeal;
			recv_sign = kCliSign;
			recv_seal = kCliSeal;
			break;
		default:
			return NT_STATUS_INTERNAL_ERROR;
		}
		size_t seal_len = state->session_key.length;
		if (!(state->neg_flags & NTLMSSP_NEGOTIATE_128)) {
			seal_len = (state->neg_flags & NTLMSSP_NEGOTIATE_56) ? 7 : 5;
		}
		uint8_t seal_key[16];
		DATA_BLOB k = data_blob_const(seal_key, 16);
		md5_two(state->session_key.data, state->session_key.length, send_sign,
		        state->crypt->ntlm2.sending.sign_key);
		md5_two(state->session_key.data, seal_len, send_seal, seal_key);
		arcfour_init(&state->crypt->ntlm2.sending.seal_state, &k);
		md5_two(state->session_key.data, state->session_key.length, recv_sign,
		        state->crypt->ntlm2.receiving.sign_key);
		md5_two(state->session_key.data, seal_len, recv_seal, seal_key);
		arcfour_init(&state->crypt->ntlm2.receiving.seal_state, &k);
		explicit_bzero(seal_key, sizeof(seal_key));
		if (full_reset) {
			state->crypt->ntlm2.sending.seq_num = 0;
			state->crypt->ntlm2.receiving.seq_num = 0;
		}
		return NT_STATUS_OK;
	}
	DEBUG(5, ("NTLMSSP Sign/Seal - using NTLM1\n"));
	uint8_t key8[8];
	DATA_BLOB key = state->session_key;
	if ((state->neg_flags & NTLMSSP_NEGOTIATE_LM_KEY) && state->session_key.length >= 16) {
		if (state->neg_flags & NTLMSSP_NEGOTIATE_56) {
			memcpy(key8, state->session_key.data, 7);
			key8[7] = 0xA0;
		} else {
			memcpy(key8, state->session_key.data, 5);
			key8[5] = 0xE5;
			key8[6] = 0x38;
			key8[7] = 0xB0;
		}
		key = data_blob_const(key8, 8);
	}
	arcfour_init(&state->crypt->ntlm.seal_state, &key);
	explicit_bzero(key8, sizeof(key8));
	if (full_reset) {
		state->crypt->ntlm.seq_num = 0;
	}
	return NT_STATUS_OK;
}

NTSTATUS ntlmssp_sign_init(struct ntlmssp_state *state) noexcept
{
	if (state->session_key.length < 8) {
		DEBUG(3, ("NO session key, cannot intialise signing\n"));
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	if (state->crypt == nullptr) {
		state->crypt = hpool_zero(state, union ntlmssp_crypt_state);
		if (state->crypt == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		_hpool_set_destructor(state->crypt, [](void *p) {
			explicit_bzero(p, sizeof(union ntlmssp_crypt_state));
			return 0;
		});
	}
	return ntlmssp_sign_reset(state, true);
}

NTSTATUS ntlmssp_sign_packet(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, const uint8_t *data, size_t length,
                             const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept
{
	if (!(state->neg_flags & NTLMSSP_NEGOTIATE_SIGN)) {
		DEBUG(3, ("NTLMSSP Signing not negotiated - cannot sign packet!\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (state->session_key.length == 0 || state->crypt == nullptr) {
		DEBUG(3, ("NO session key, cannot check sign packet\n"));
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	return ntlmssp_make_packet_signature(state, mem_ctx, data, length, whole_pdu, pdu_length, NTLMSSP_SEND, sig,
	                                     true);
}

NTSTATUS ntlmssp_check_packet(struct ntlmssp_state *state, const uint8_t *data, size_t length, const uint8_t *whole_pdu,
                              size_t pdu_length, const DATA_BLOB *sig) noexcept
{
	if (state->session_key.length == 0 || state->crypt == nullptr) {
		DEBUG(3, ("NO session key, cannot check packet signature\n"));
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	if (sig->length < 8) {
		DEBUG(0, ("NTLMSSP packet check failed due to short signature (%lu bytes)!\n",
		          (unsigned long)sig->length));
	}
	HPOOL_CTX *tmp = hpool_new(state);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB local = data_blob_null;
	NTSTATUS status = ntlmssp_make_packet_signature(state, tmp, data, length, whole_pdu, pdu_length,
	                                                NTLMSSP_RECEIVE, &local, true);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("NTLMSSP packet sig creation failed with %s\n", nt_errstr(status)));
		hpool_free(tmp);
		return status;
	}
	// The length comparison comes first: a short signature, the peer's
	// choice, then fails here without its bytes being read.
	bool good = false;
	if (local.length == sig->length && sig->length >= 8) {
		if (ntlm2(state)) {
			good = memcmp(local.data, sig->data, sig->length) == 0;
		} else {
			good = memcmp(local.data + 8, sig->data + 8, sig->length - 8) == 0;
		}
	}
	hpool_free(tmp);
	if (!good) {
		if (ntlm2(state)) {
			DEBUG(0, ("NTLMSSP NTLM2 packet check failed due to invalid signature!\n"));
		} else {
			DEBUG(0, ("NTLMSSP NTLM1 packet check failed due to invalid signature!\n"));
		}
		return NT_STATUS_ACCESS_DENIED;
	}
	DEBUG(10, ("ntlmssp_check_packet: NTLMSSP signature OK !\n"));
	return NT_STATUS_OK;
}

NTSTATUS ntlmssp_seal_packet(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, uint8_t *data, size_t length,
                             const uint8_t *whole_pdu, size_t pdu_length, DATA_BLOB *sig) noexcept
{
	if (!(state->neg_flags & NTLMSSP_NEGOTIATE_SEAL) || !(state->neg_flags & NTLMSSP_NEGOTIATE_SIGN)) {
		DEBUG(3, ("NTLMSSP Sealing not negotiated - cannot seal packet!\n"));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (state->session_key.length == 0 || state->crypt == nullptr) {
		DEBUG(3, ("NO session key, cannot seal packet\n"));
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	// The stream cipher takes an int32_t length: a longer body cut to it
	// would go out with its tail in the clear under a good signature.
	int32_t len32 = 0;
	if (!korvi::narrow_to(length, &len32)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	DEBUG(10, ("ntlmssp_seal_data: seal\n"));
	if (ntlm2(state)) {
		NTSTATUS status = ntlmssp_make_packet_signature(state, mem_ctx, data, length, whole_pdu, pdu_length,
		                                                NTLMSSP_SEND, sig, false);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		arcfour_crypt_sbox(&state->crypt->ntlm2.sending.seal_state, data, len32);
		if (state->neg_flags & NTLMSSP_NEGOTIATE_KEY_EXCH) {
			arcfour_crypt_sbox(&state->crypt->ntlm2.sending.seal_state, sig->data + 4, 8);
		}
		return NT_STATUS_OK;
	}
	*sig = data_blob_hpool(mem_ctx, nullptr, NTLMSSP_SIG_SIZE);
	if (sig->data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint32_t crc = crc32_calc_buffer(data, length);
	store_le32(sig->data, 1);
	store_le32(sig->data + 4, 0);
	store_le32(sig->data + 8, crc);
	store_le32(sig->data + 12, state->crypt->ntlm.seq_num);
	arcfour_crypt_sbox(&state->crypt->ntlm.seal_state, data, len32);
	arcfour_crypt_sbox(&state->crypt->ntlm.seal_state, sig->data + 4, 12);
	zero_pad(sig);
	state->crypt->ntlm.seq_num++;
	return NT_STATUS_OK;
}

NTSTATUS ntlmssp_unseal_packet(struct ntlmssp_state *state, uint8_t *data, size_t length, const uint8_t *whole_pdu,
                               size_t pdu_length, const DATA_BLOB *sig) noexcept
{
	if (state->session_key.length == 0 || state->crypt == nullptr) {
		DEBUG(3, ("NO session key, cannot unseal packet\n"));
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	int32_t len32 = 0;
	if (!korvi::narrow_to(length, &len32)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	DEBUG(10, ("ntlmssp_unseal_packet: seal\n"));
	if (ntlm2(state)) {
		arcfour_crypt_sbox(&state->crypt->ntlm2.receiving.seal_state, data, len32);
	} else {
		arcfour_crypt_sbox(&state->crypt->ntlm.seal_state, data, len32);
	}
	NTSTATUS status = ntlmssp_check_packet(state, data, length, whole_pdu, pdu_length, sig);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("NTLMSSP packet check for unseal failed due to invalid signature on %llu bytes of input:\n",
		          (unsigned long long)length));
	}
	return status;
}

NTSTATUS ntlmssp_wrap(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out) noexcept
{
	bool seal = (state->neg_flags & NTLMSSP_NEGOTIATE_SEAL) != 0;
	bool sign = (state->neg_flags & NTLMSSP_NEGOTIATE_SIGN) != 0;
	if (!seal && !sign) {
		*out = data_blob_hpool(mem_ctx, in->data, in->length);
		return out->length == in->length ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
	}
	if (in->length > UINT32_MAX - NTLMSSP_SIG_SIZE) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*out = data_blob_hpool(mem_ctx, nullptr, in->length + NTLMSSP_SIG_SIZE);
	if (out->data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (in->length != 0) {
		memcpy(out->data + NTLMSSP_SIG_SIZE, in->data, in->length);
	}
	DATA_BLOB sig = data_blob_null;
	uint8_t *body = out->data + NTLMSSP_SIG_SIZE;
	NTSTATUS status = seal ? ntlmssp_seal_packet(state, mem_ctx, body, in->length, body, in->length, &sig)
	                       : ntlmssp_sign_packet(state, mem_ctx, body, in->length, body, in->length, &sig);
	if (!NT_STATUS_IS_OK(status)) {
		data_blob_free(out);
		return status;
	}
	memcpy(out->data, sig.data, NTLMSSP_SIG_SIZE);
	data_blob_free(&sig);
	return NT_STATUS_OK;
}

NTSTATUS ntlmssp_unwrap(struct ntlmssp_state *state, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out) noexcept
{
	bool seal = (state->neg_flags & NTLMSSP_NEGOTIATE_SEAL) != 0;
	bool sign = (state->neg_flags & NTLMSSP_NEGOTIATE_SIGN) != 0;
	if (!seal && !sign) {
		*out = data_blob_hpool(mem_ctx, in->data, in->length);
		return out->length == in->length ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
	}
	if (in->length < NTLMSSP_SIG_SIZE) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB sig = data_blob_const(in->data, NTLMSSP_SIG_SIZE);
	*out = data_blob_hpool(mem_ctx, in->data + NTLMSSP_SIG_SIZE, in->length - NTLMSSP_SIG_SIZE);
	if (out->length != in->length - NTLMSSP_SIG_SIZE) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = seal ? ntlmssp_unseal_packet(state, out->data, out->length, out->data, out->length, &sig)
	                       : ntlmssp_check_packet(state, out->data, out->length, out->data, out->length, &sig);
	if (!NT_STATUS_IS_OK(status)) {
		data_blob_free(out);
	}
	return status;
}

} // namespace korvi::auth::ntlmssp
