// NTLM responses and session keys computed from the credentials' secret,
// and the setters that give the credentials a secret other than a
// clear-text password.
#include "auth/credentials_internal.h"
#include "auth/seam.h"
#include "os/enum_range.h"

#include <korvi/charset.h>
#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/ntlm.h>
#include <korvi/util_general.h>
#include <korvi/util_genrand.h>

#include <algorithm>
#include <climits>
#include <cstring>


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH
namespace korvi::auth::seam {

namespace {
void os_random(uint8_t *out, size_t len)
{
	while (len > 0) {
		size_t n = std::min<size_t>(len, INT_MAX);
		generate_random_buffer(out, (int)n);
		out += n;
		len -= n;
	}
}
NTTIME os_now()
{
	struct timeval tv = timeval_current();
	return timeval_to_nttime(&tv);
}
} // namespace

void (*random_bytes)(uint8_t *out, size_t len) = os_random;
NTTIME (*now)() = os_now;

} // namespace korvi::auth::seam

using korvi::auth::secret_memdup;

namespace {

DATA_BLOB secret_blob(HPOOL_CTX *ctx, const void *p, size_t n)
{
	DATA_BLOB b = data_blob_null;
	void *c = secret_memdup(ctx, p, n);
	if (c != nullptr) {
		b.data = (uint8_t *)c;
		b.length = n;
	}
	return b;
}

// The NTLMv2 response: proof over the server challenge and the client blob
// (version, time, client challenge, target information), and its key.
NTSTATUS ntlmv2_response(HPOOL_CTX *mem_ctx, const char *user, const char *domain, const uint8_t nt_hash[16],
                         const DATA_BLOB *challenge, const NTTIME *server_timestamp, const DATA_BLOB *target_info,
                         DATA_BLOB *nt_response, DATA_BLOB *session_key)
{
	// The blob is built with an int length.
	if (target_info->length > INT_MAX) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	uint8_t kr[16];
	if (!ntv2_owf_gen(nt_hash, user, domain, kr)) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t client_chal[8];
	uint8_t long_date[8];
	korvi::auth::seam::random_bytes(client_chal, sizeof(client_chal));
	NTTIME t = server_timestamp != nullptr ? *server_timestamp : korvi::auth::seam::now();
	push_nttime(long_date, 0, t);
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	DATA_BLOB blob = data_blob_null;
	if (tmp == nullptr || !NT_STATUS_IS_OK(msrpc_gen(tmp, &blob, "ddbbdb", 0x00000101, 0, long_date, 8, client_chal,
	                                                 8, 0, target_info->data, (int)target_info->length))) {
		hpool_free(tmp);
		explicit_bzero(kr, sizeof(kr));
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t proof[16];
	SMBOWFencrypt_ntv2(kr, challenge, &blob, proof);
	DATA_BLOB resp = data_blob_hpool_named(mem_ctx, nullptr, 16 + blob.length, "NTLMv2 response");
	if (resp.data == nullptr) {
		hpool_free(tmp);
		explicit_bzero(kr, sizeof(kr));
		return NT_STATUS_NO_MEMORY;
	}
	memcpy(resp.data, proof, 16);
	memcpy(resp.data + 16, blob.data, blob.length);
	uint8_t key[16];
	SMBsesskeygen_ntv2(kr, proof, key);
	*session_key = secret_blob(mem_ctx, key, 16);
	explicit_bzero(kr, sizeof(kr));
	explicit_bzero(key, sizeof(key));
	hpool_free(tmp);
	if (session_key->data == nullptr) {
		data_blob_free(&resp);
		return NT_STATUS_NO_MEMORY;
	}
	*nt_response = resp;
	return NT_STATUS_OK;
}

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS cli_credentials_get_ntlm_response(struct cli_credentials *cred, HPOOL_CTX *mem_ctx, int *flags,
                                                        DATA_BLOB challenge, const NTTIME *server_timestamp,
                                                        DATA_BLOB target_info, DATA_BLOB *_lm_response,
                                                        DATA_BLOB *_nt_response, DATA_BLOB *_lm_session_key,
                                                        DATA_BLOB *_session_key) noexcept
{
	if (cred == nullptr || flags == nullptr || challenge.length < 8) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (cred->nt_response.length != 0 || cred->lm_response.length != 0) {
		if (cred->lm_response.length == 0) {
			*flags &= ~CRED_RESPONSE_LM;
		}
		if (_lm_response != nullptr)
			*_lm_response = cred->lm_response;
		if (_nt_response != nullptr)
			*_nt_response = cred->nt_response;
		if (_lm_session_key != nullptr)
			*_lm_session_key = data_blob_null;
		if (_session_key != nullptr)
			*_session_key = data_blob_null;
		return NT_STATUS_OK;
	}

	HPOOL_CTX *frame = hpool_new(mem_ctx);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct samr_Password *nt_hash = cli_credentials_get_nt_hash(cred, frame);
	const char *user = nullptr, *domain = nullptr;
	cli_credentials_get_ntlm_username_domain(cred, frame, &user, &domain);
	if (cred->principal_obtained > cred->username_obtained || cred->is_machine_account) {
		*flags &= ~CRED_RESPONSE_LM;
	}
	if (cred->kerberos_state == KERBEROS_REQUIRED) {
		hpool_free(frame);
		return NT_STATUS_ACCESS_DENIED;
	}

	DATA_BLOB lm_response = data_blob_null, nt_response = data_blob_null;
	DATA_BLOB lm_session_key = data_blob_null, session_key = data_blob_null;
	NTSTATUS status = NT_STATUS_OK;

	if (nt_hash == nullptr) {
		static const uint8_t zeros[16] = {};
		session_key = secret_blob(mem_ctx, zeros, 16);
		lm_session_key = secret_blob(mem_ctx, zeros, 16);
		if (session_key.data == nullptr || lm_session_key.data == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		}
		*flags &= ~CRED_RESPONSE_NTLM2;
	} else if (*flags & CRED_RESPONSE_NTLMV2) {
		if (target_info.length == 0) {
			DEBUG(1, ("Server did not provide 'target information', required for NTLMv2\n"));
			status = NT_STATUS_INVALID_PARAMETER;
		} else {
			status =
			        ntlmv2_response(mem_ctx, user ? user : "", domain ? domain : "", nt_hash->hash,
			                        &challenge, server_timestamp, &target_info, &nt_response, &session_key);
			if (NT_STATUS_IS_OK(status)) {
				// Zeros go out where the LMv2 value would be.
				lm_response = data_blob_hpool_zero(mem_ctx, 24);
				if (lm_response.data == nullptr) {
					status = NT_STATUS_NO_MEMORY;
				}
			}
			*flags &= ~CRED_RESPONSE_LM;
		}
	} else if (*flags & CRED_RESPONSE_NTLM2) {
		uint8_t client_chal[8];
		korvi::auth::seam::random_bytes(client_chal, 8);
		lm_response = data_blob_hpool_zero(mem_ctx, 24);
		nt_response = data_blob_hpool_named(mem_ctx, nullptr, 24, "NTLM2 response");
		if (lm_response.data == nullptr || nt_response.data == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		} else {
			memcpy(lm_response.data, client_chal, 8);
			uint8_t nonce[16];
			memcpy(nonce, challenge.data, 8);
			memcpy(nonce + 8, client_chal, 8);
			md5_context md5;
			uint8_t digest[16];
			MD5Init(&md5);
			MD5Update(&md5, nonce, 16);
			MD5Final(digest, &md5);
			DEBUG(5, ("NTLMSSP challenge set by NTLM2\n"));
			DEBUG(5, ("challenge is: \n"));
			dump_data(5, digest, 8);
			SMBOWFencrypt(nt_hash->hash, digest, nt_response.data);
			uint8_t user_key[16], key[16];
			SMBsesskeygen_ntv1(nt_hash->hash, user_key);
			hmac_md5(user_key, nonce, 16, key);
			session_key = secret_blob(mem_ctx, key, 16);
			explicit_bzero(user_key, sizeof(user_key));
			explicit_bzero(key, sizeof(key));
			if (session_key.data == nullptr) {
				status = NT_STATUS_NO_MEMORY;
			}
		}
		*flags &= ~CRED_RESPONSE_LM;
	} else {
		nt_response = data_blob_hpool_named(mem_ctx, nullptr, 24, "NTLM response");
		uint8_t key[16];
		SMBsesskeygen_ntv1(nt_hash->hash, key);
		session_key = secret_blob(mem_ctx, key, 16);
		explicit_bzero(key, sizeof(key));
		if (nt_response.data == nullptr || session_key.data == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		} else {
			SMBOWFencrypt(nt_hash->hash, challenge.data, nt_response.data);
			const char *password = nullptr;
			uint8_t lm_hash[16];
			if (*flags & CRED_RESPONSE_LM) {
				password = cli_credentials_get_password(cred);
				if (password == nullptr) {
					lm_response = nt_response;
				} else {
					lm_response = data_blob_hpool_named(mem_ctx, nullptr, 24, "LM response");
					if (lm_response.data == nullptr) {
						status = NT_STATUS_NO_MEMORY;
					} else if (!SMBencrypt(password, challenge.data, lm_response.data)) {
						data_blob_free(&lm_response);
						lm_response = nt_response;
						*flags &= ~CRED_RESPONSE_LM;
					} else if (E_deshash(password, lm_hash)) {
						lm_session_key = data_blob_hpool_zero(mem_ctx, 16);
						if (lm_session_key.data == nullptr) {
							status = NT_STATUS_NO_MEMORY;
						} else {
							memcpy(lm_session_key.data, lm_hash, 8);
							if (!(*flags & CRED_RESPONSE_NTLM)) {
								data_blob_clear_free(&session_key);
								session_key = lm_session_key;
							}
						}
					}
				}
			} else {
				lm_response = nt_response;
				password = cli_credentials_get_password(cred);
				if (password != nullptr && E_deshash(password, lm_hash)) {
					lm_session_key = data_blob_hpool_zero(mem_ctx, 16);
					if (lm_session_key.data == nullptr) {
						status = NT_STATUS_NO_MEMORY;
					} else {
						memcpy(lm_session_key.data, lm_hash, 8);
					}
				}
			}
			explicit_bzero(lm_hash, sizeof(lm_hash));
		}
	}

	if (nt_hash != nullptr) {
		explicit_bzero(nt_hash, sizeof(*nt_hash));
	}
	hpool_free(frame);
	if (!NT_STATUS_IS_OK(status)) {
		if (lm_response.data != nt_response.data) {
			data_blob_free(&lm_response);
		}
		data_blob_free(&nt_response);
		if (session_key.data != lm_session_key.data) {
			data_blob_clear_free(&lm_session_key);
		}
		data_blob_clear_free(&session_key);
		return status;
	}
	if (_lm_response != nullptr)
		*_lm_response = lm_response;
	if (_nt_response != nullptr)
		*_nt_response = nt_response;
	if (_lm_session_key != nullptr)
		*_lm_session_key = lm_session_key;
	if (_session_key != nullptr)
		*_session_key = session_key;
	return NT_STATUS_OK;
}

// The NT hash is taken from the UTF-16 bytes as given, not from the UTF-8
// round trip, so a password that does not convert cleanly still hashes the
// way the peer will hash it.
static bool set_utf16_password_and_hash(struct cli_credentials *cred, const DATA_BLOB *password_utf16,
                                        bool (*set)(struct cli_credentials *, const char *,
                                                    enum credentials_obtained) noexcept,
                                        enum credentials_obtained obtained, struct samr_Password **hash_slot)
{
	// The digest takes a 32-bit length.
	if (password_utf16->length > INT32_MAX) {
		return false;
	}
	char *text = nullptr;
	size_t len = 0;
	if (!convert_string_hpool(cred, CHARSET_UTF16_MUNGED, CHARSET_UTF8, password_utf16->data,
	                          password_utf16->length, &text, &len)) {
		return false;
	}
	struct samr_Password *h = (struct samr_Password *)secret_memdup(cred, nullptr, sizeof(struct samr_Password));
	if (h == nullptr) {
		explicit_bzero(text, len);
		hpool_free(text);
		return false;
	}
	mdfour(h->hash, password_utf16->data, (int32_t)password_utf16->length);
	bool ok = set(cred, text, obtained);
	explicit_bzero(text, len);
	hpool_free(text);
	if (!ok) {
		korvi::auth::secret_free(h);
		return false;
	}
	*hash_slot = h;
	return true;
}

KORVI_EXPORT bool cli_credentials_set_utf16_password(struct cli_credentials *cred, const DATA_BLOB *password_utf16,
                                                     enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	if (password_utf16 == nullptr) {
		return cli_credentials_set_password(cred, nullptr, obtained);
	}
	if (obtained < cred->password_obtained) {
		return false;
	}
	return set_utf16_password_and_hash(cred, password_utf16, cli_credentials_set_password, obtained,
	                                   &cred->nt_hash);
}

KORVI_EXPORT bool cli_credentials_set_old_utf16_password(struct cli_credentials *cred,
                                                         const DATA_BLOB *password_utf16) noexcept
{
	if (password_utf16 == nullptr) {
		return cli_credentials_set_old_password(cred, nullptr, OBTAINED_SPECIFIED);
	}
	return set_utf16_password_and_hash(cred, password_utf16, cli_credentials_set_old_password, OBTAINED_SPECIFIED,
	                                   &cred->old_nt_hash);
}

KORVI_EXPORT bool cli_credentials_set_nt_hash(struct cli_credentials *cred, const struct samr_Password *nt_hash,
                                              enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	if (obtained < cred->password_obtained) {
		return false;
	}
	struct samr_Password *h = nullptr;
	if (nt_hash != nullptr) {
		h = (struct samr_Password *)secret_memdup(cred, nt_hash, sizeof(*nt_hash));
		if (h == nullptr) {
			return false;
		}
	}
	if (!cli_credentials_set_password(cred, nullptr, obtained)) {
		korvi::auth::secret_free(h);
		return false;
	}
	cred->nt_hash = h;
	return true;
}

KORVI_EXPORT bool cli_credentials_set_old_nt_hash(struct cli_credentials *cred,
                                                  const struct samr_Password *nt_hash) noexcept
{
	struct samr_Password *h = nullptr;
	if (nt_hash != nullptr) {
		h = (struct samr_Password *)secret_memdup(cred, nt_hash, sizeof(*nt_hash));
		if (h == nullptr) {
			return false;
		}
	}
	cli_credentials_set_old_password(cred, nullptr, OBTAINED_SPECIFIED);
	cred->old_nt_hash = h;
	return true;
}

KORVI_EXPORT bool cli_credentials_set_ntlm_response(struct cli_credentials *cred, const DATA_BLOB *lm_response,
                                                    const DATA_BLOB *nt_response,
                                                    enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	if (obtained < cred->password_obtained) {
		return false;
	}
	DATA_BLOB lm = data_blob_null, nt = data_blob_null;
	if (lm_response != nullptr && lm_response->length != 0) {
		lm = secret_blob(cred, lm_response->data, lm_response->length);
		if (lm.data == nullptr) {
			return false;
		}
	}
	if (nt_response != nullptr && nt_response->length != 0) {
		nt = secret_blob(cred, nt_response->data, nt_response->length);
		if (nt.data == nullptr) {
			korvi::auth::secret_free(lm.data);
			return false;
		}
	}
	if (!cli_credentials_set_password(cred, nullptr, obtained)) {
		korvi::auth::secret_free(lm.data);
		korvi::auth::secret_free(nt.data);
		return false;
	}
	cred->lm_response = lm;
	cred->nt_response = nt;
	return true;
}

KORVI_END_DECLS
