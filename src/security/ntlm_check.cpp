// The server-side check of NTLM responses against stored hashes, in the
// order a server tries them: plaintext, NTLMv2, NTLM, LM, LMv2, an NT
// response in the LM field.
#include <korvi/ntlm.h>

#include <korvi/charset.h>
#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/status.h>

#include <cstring>

#include "crypto/hmac_md5_keyed.h"
#include "security/security_internal.h"
#include "ndr/typed_fn.h"
#include "os/narrow.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_AUTH

namespace {

const char *or_null(const char *s)
{
	return s ? s : "<NULL>";
}

bool has_at(const char *s)
{
	return s != nullptr && strchr(s, '@') != nullptr;
}

bool smb_pwd_check_ntlmv1(HPOOL_CTX *mem_ctx, const DATA_BLOB *nt_response, const uint8_t *part_passwd,
                          const DATA_BLOB *sec_blob, DATA_BLOB *user_sess_key)
{
	if (part_passwd == nullptr) {
		DEBUG(10, ("No password set - DISALLOWING access\n"));
		return false;
	}
	if (sec_blob->length != 8) {
		DEBUG(0, ("smb_pwd_check_ntlmv1: incorrect challenge size (%lu)\n", (unsigned long)sec_blob->length));
		return false;
	}
	if (nt_response->length != 24) {
		DEBUG(0,
		      ("smb_pwd_check_ntlmv1: incorrect password length (%lu)\n", (unsigned long)nt_response->length));
		return false;
	}
	uint8_t p24[24];
	SMBOWFencrypt(part_passwd, sec_blob->data, p24);
	bool ok = ct_equal(p24, nt_response->data, 24);
	burn(p24, sizeof(p24));
	if (ok && user_sess_key != nullptr) {
		*user_sess_key = data_blob_hpool_named(mem_ctx, nullptr, 16, "user session key");
		if (user_sess_key->data == nullptr) {
			return false;
		}
		SMBsesskeygen_ntv1(part_passwd, user_sess_key->data);
	}
	return ok;
}

// The proof of a v2 response; *keyed is left keyed with the v2 hash (kr),
// for the session key: one key set-up serves both MACs. The caller wipes
// *keyed.
bool ntlmv2_proof(const char *fn, const DATA_BLOB *ntv2_response, const uint8_t *part_passwd, const DATA_BLOB *sec_blob,
                  const char *user, const char *domain, korvi::crypto::hmac_md5_key *keyed,
                  uint8_t value_from_encryption[16])
{
	if (part_passwd == nullptr) {
		DEBUG(10, ("No password set - DISALLOWING access\n"));
		return false;
	}
	if (sec_blob->length != 8) {
		DEBUG(0, ("%s: incorrect challenge size (%lu)\n", fn, (unsigned long)sec_blob->length));
		return false;
	}
	if (ntv2_response->length < 24) {
		DEBUG(0, ("%s: incorrect password length (%lu)\n", fn, (unsigned long)ntv2_response->length));
		return false;
	}
	uint8_t kr[16];
	if (!ntv2_owf_gen(part_passwd, user, domain, kr)) {
		return false;
	}
	korvi::crypto::hmac_md5_key_set(keyed, kr);
	burn(kr, sizeof(kr));
	// The client's part of the response is read where it lies: the MAC only
	// reads it, and it is no secret to copy and wipe.
	korvi::crypto::hmac_md5_keyed(keyed, sec_blob->data, sec_blob->length, ntv2_response->data + 16,
	                              ntv2_response->length - 16, value_from_encryption);
	return true;
}

// The v2 session key, HMAC-MD5(kr, proof).
void ntlmv2_session_key(const korvi::crypto::hmac_md5_key *keyed, const uint8_t proof[16], uint8_t key[16])
{
	korvi::crypto::hmac_md5_keyed(keyed, proof, 16, nullptr, 0, key);
}

bool smb_pwd_check_ntlmv2(HPOOL_CTX *mem_ctx, const DATA_BLOB *ntv2_response, const uint8_t *part_passwd,
                          const DATA_BLOB *sec_blob, const char *user, const char *domain, DATA_BLOB *user_sess_key)
{
	uint8_t proof[16];
	korvi::crypto::hmac_md5_key keyed;
	bool ok = ntlmv2_proof("smb_pwd_check_ntlmv2", ntv2_response, part_passwd, sec_blob, user, domain, &keyed,
	                       proof) &&
	          ct_equal(proof, ntv2_response->data, 16);
	if (ok && user_sess_key != nullptr) {
		*user_sess_key = data_blob_hpool_named(mem_ctx, nullptr, 16, "user session key");
		if (user_sess_key->data == nullptr) {
			ok = false;
		} else {
			ntlmv2_session_key(&keyed, proof, user_sess_key->data);
		}
	}
	burn(&keyed, sizeof(keyed));
	burn(proof, sizeof(proof));
	return ok;
}

bool smb_sess_key_ntlmv2(HPOOL_CTX *mem_ctx, const DATA_BLOB *ntv2_response, const uint8_t *part_passwd,
                         const DATA_BLOB *sec_blob, const char *user, const char *domain, DATA_BLOB *user_sess_key)
{
	uint8_t proof[16];
	korvi::crypto::hmac_md5_key keyed;
	bool ok =
	        ntlmv2_proof("smb_sess_key_ntlmv2", ntv2_response, part_passwd, sec_blob, user, domain, &keyed, proof);
	if (ok) {
		*user_sess_key = data_blob_hpool_named(mem_ctx, nullptr, 16, "user session key");
		ok = user_sess_key->data != nullptr;
	}
	if (ok) {
		ntlmv2_session_key(&keyed, proof, user_sess_key->data);
	}
	burn(&keyed, sizeof(keyed));
	burn(proof, sizeof(proof));
	return ok;
}

DATA_BLOB first8(HPOOL_CTX *mem_ctx, const DATA_BLOB *key)
{
	return data_blob_hpool_named(mem_ctx, key->data, key->length < 8 ? key->length : 8, "LM session key");
}

void lm_keys_from_stored(HPOOL_CTX *mem_ctx, const struct samr_Password *stored_lanman, DATA_BLOB *user_sess_key,
                         DATA_BLOB *lm_sess_key)
{
	uint8_t first_8_lm_hash[16];
	memcpy(first_8_lm_hash, stored_lanman->hash, 8);
	memset(first_8_lm_hash + 8, 0, 8);
	*user_sess_key = data_blob_hpool_named(mem_ctx, first_8_lm_hash, 16, "user session key");
	*lm_sess_key = data_blob_hpool_named(mem_ctx, stored_lanman->hash, 8, "LM session key");
	burn(first_8_lm_hash, sizeof(first_8_lm_hash));
}

} // namespace

NTSTATUS hash_password_check(HPOOL_CTX *mem_ctx, bool lanman_auth, const struct samr_Password *client_lanman,
                             const struct samr_Password *client_nt, const char *username,
                             const struct samr_Password *stored_lanman, const struct samr_Password *stored_nt) noexcept
{
	(void)mem_ctx;
	if (stored_nt == nullptr) {
		DEBUG(3, ("ntlm_password_check: NO NT password stored for user %s.\n", or_null(username)));
	}
	if (client_nt != nullptr && stored_nt != nullptr) {
		if (ct_equal(client_nt->hash, stored_nt->hash, 16)) {
			return NT_STATUS_OK;
		}
		DEBUG(3, ("ntlm_password_check: Interactive logon: NT password check failed for user %s\n",
		          or_null(username)));
		return NT_STATUS_WRONG_PASSWORD;
	}
	if (client_lanman != nullptr && stored_lanman != nullptr) {
		if (!lanman_auth) {
			DEBUG(3, ("ntlm_password_check: Interactive logon: only LANMAN password supplied for user %s, "
			          "and LM "
			          "passwords are disabled!\n",
			          or_null(username)));
			return NT_STATUS_WRONG_PASSWORD;
		}
		if (has_at(username)) {
			return NT_STATUS_NOT_FOUND;
		}
		if (ct_equal(client_lanman->hash, stored_lanman->hash, 16)) {
			return NT_STATUS_OK;
		}
		DEBUG(3, ("ntlm_password_check: Interactive logon: LANMAN password check failed for user %s\n",
		          or_null(username)));
		return NT_STATUS_WRONG_PASSWORD;
	}
	return has_at(username) ? NT_STATUS_NOT_FOUND : NT_STATUS_WRONG_PASSWORD;
}

NTSTATUS ntlm_password_check(HPOOL_CTX *mem_ctx, bool lanman_auth, bool ntlm_auth, uint32_t logon_parameters,
                             const DATA_BLOB *challenge, const DATA_BLOB *lm_response, const DATA_BLOB *nt_response,
                             const char *username, const char *client_username, const char *client_domain,
                             const struct samr_Password *stored_lanman, const struct samr_Password *stored_nt,
                             DATA_BLOB *user_sess_key, DATA_BLOB *lm_sess_key) noexcept
{
	if (challenge == nullptr || lm_response == nullptr || nt_response == nullptr || user_sess_key == nullptr ||
	    lm_sess_key == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	const uint8_t *stored_nt_hash = stored_nt ? stored_nt->hash : nullptr;
	const uint8_t *stored_lm_hash = stored_lanman ? stored_lanman->hash : nullptr;
	// The domains the responses are tried with: as the client sent it,
	// upper-cased, and none. The upper-cased one is made at its first
	// need, as most responses match the first; false without memory.
	char *upper_client_domain = nullptr;
	struct Cleanup {
		char **p;
		~Cleanup() { hpool_free(*p); }
	} cleanup{&upper_client_domain};
	auto domain_at = [&](int i, const char **out) -> bool {
		if (i == 1 && upper_client_domain == nullptr && client_domain != nullptr) {
			upper_client_domain = hpool_strdup_upper(mem_ctx, client_domain);
			if (upper_client_domain == nullptr) {
				return false;
			}
		}
		*out = i == 0 ? client_domain : i == 1 ? upper_client_domain : "";
		return true;
	};

	if (stored_nt == nullptr) {
		DEBUG(3, ("ntlm_password_check: NO NT password stored for user %s.\n", or_null(username)));
	}
	*lm_sess_key = data_blob_null;
	*user_sess_key = data_blob_null;

	static const uint8_t zeros[8] = {0};
	if ((logon_parameters & MSV1_0_CLEARTEXT_PASSWORD_ALLOWED) && challenge->length == 8 &&
	    challenge->data != nullptr && memcmp(challenge->data, zeros, 8) == 0) {
		struct samr_Password client_nt, client_lm;
		bool have_lm = false;
		DEBUG(4, ("ntlm_password_check: checking plaintext passwords for user %s\n", or_null(username)));
		int32_t nt_len = 0;
		if (!korvi::narrow_to(nt_response->length, &nt_len)) {
			return NT_STATUS_WRONG_PASSWORD;
		}
		mdfour(client_nt.hash, nt_response->data, nt_len);
		if (lm_response->length != 0) {
			char *unix_pw = nullptr;
			size_t n = 0;
			if (convert_string_hpool(mem_ctx, CHARSET_DOS, CHARSET_UNIX, lm_response->data,
			                         lm_response->length, &unix_pw, &n)) {
				char *pw = hpool_strndup(mem_ctx, unix_pw, n);
				have_lm = pw != nullptr && E_deshash(pw, client_lm.hash);
				if (pw != nullptr) {
					burn(pw, strlen(pw));
					hpool_free(pw);
				}
				burn(unix_pw, n);
				hpool_free(unix_pw);
			}
		}
		NTSTATUS status = hash_password_check(mem_ctx, lanman_auth, have_lm ? &client_lm : nullptr,
		                                      nt_response->length ? &client_nt : nullptr, username,
		                                      stored_lanman, stored_nt);
		burn(&client_nt, sizeof(client_nt));
		burn(&client_lm, sizeof(client_lm));
		return status;
	}

	if (nt_response->length != 0 && nt_response->length < 24) {
		DEBUG(2, ("ntlm_password_check: invalid NT password length (%lu) for user %s\n",
		          (unsigned long)nt_response->length, or_null(username)));
	}

	if (nt_response->length > 24 && stored_nt_hash != nullptr) {
		static const char *const lines[3] = {
		        "ntlm_password_check: Checking NTLMv2 password with domain [%s]\n",
		        "ntlm_password_check: Checking NTLMv2 password with uppercased version of domain [%s]\n",
		        "ntlm_password_check: Checking NTLMv2 password without a domain\n",
		};
		for (int i = 0; i < 3; i++) {
			const char *domain = nullptr;
			if (!domain_at(i, &domain)) {
				return NT_STATUS_NO_MEMORY;
			}
			if (i < 2) {
				DEBUG(4, (lines[i], or_null(domain)));
			} else {
				DEBUG(4, ("%s", lines[i]));
			}
			if (smb_pwd_check_ntlmv2(mem_ctx, nt_response, stored_nt_hash, challenge, client_username,
			                         domain, user_sess_key)) {
				if (user_sess_key->length != 0) {
					*lm_sess_key = first8(mem_ctx, user_sess_key);
				}
				return NT_STATUS_OK;
			}
		}
		DEBUG(3, ("ntlm_password_check: NTLMv2 password check failed\n"));
	} else if (nt_response->length == 24 && stored_nt_hash != nullptr) {
		if (ntlm_auth) {
			DEBUG(4, ("ntlm_password_check: Checking NT MD4 password\n"));
			if (smb_pwd_check_ntlmv1(mem_ctx, nt_response, stored_nt_hash, challenge, user_sess_key)) {
				if (lanman_auth && stored_lm_hash != nullptr) {
					DATA_BLOB lm = {(uint8_t *)stored_lm_hash, 16};
					DATA_BLOB k = {lm.data, user_sess_key->length < 8 ? user_sess_key->length : 8};
					*lm_sess_key =
					        data_blob_hpool_named(mem_ctx, k.data, k.length, "LM session key");
				}
				return NT_STATUS_OK;
			}
			DEBUG(3,
			      ("ntlm_password_check: NT MD4 password check failed for user %s\n", or_null(username)));
			return NT_STATUS_WRONG_PASSWORD;
		}
		DEBUG(2, ("ntlm_password_check: NTLMv1 passwords NOT PERMITTED for user %s\n", or_null(username)));
	}

	if (lm_response->length == 0) {
		DEBUG(3, ("ntlm_password_check: NEITHER LanMan nor NT password supplied for user %s\n",
		          or_null(username)));
		return NT_STATUS_WRONG_PASSWORD;
	}
	if (lm_response->length < 24) {
		DEBUG(2, ("ntlm_password_check: invalid LanMan password length (%lu) for user %s\n",
		          (unsigned long)lm_response->length, or_null(username)));
		return NT_STATUS_WRONG_PASSWORD;
	}

	if (!lanman_auth) {
		DEBUG(3, ("ntlm_password_check: Lanman passwords NOT PERMITTED for user %s\n", or_null(username)));
	} else if (stored_lm_hash == nullptr) {
		DEBUG(3, ("ntlm_password_check: NO LanMan password set for user %s (and no NT password supplied)\n",
		          or_null(username)));
	} else if (has_at(username)) {
		DEBUG(3, ("ntlm_password_check: NO LanMan password allowed for username@realm logins (user: %s)\n",
		          or_null(username)));
	} else {
		DEBUG(4, ("ntlm_password_check: Checking LM password\n"));
		if (smb_pwd_check_ntlmv1(mem_ctx, lm_response, stored_lm_hash, challenge, nullptr)) {
			lm_keys_from_stored(mem_ctx, stored_lanman, user_sess_key, lm_sess_key);
			return NT_STATUS_OK;
		}
	}

	if (stored_nt_hash == nullptr) {
		DEBUG(4, ("ntlm_password_check: LM password check failed for user, no NT password %s\n",
		          or_null(username)));
		return NT_STATUS_WRONG_PASSWORD;
	}

	static const char *const lmv2_lines[3] = {
	        "ntlm_password_check: Checking LMv2 password with domain %s\n",
	        "ntlm_password_check: Checking LMv2 password with upper-cased version of domain %s\n",
	        "ntlm_password_check: Checking LMv2 password without a domain\n",
	};
	for (int i = 0; i < 3; i++) {
		const char *domain = nullptr;
		if (!domain_at(i, &domain)) {
			return NT_STATUS_NO_MEMORY;
		}
		if (i < 2) {
			DEBUG(4, (lmv2_lines[i], or_null(domain)));
		} else {
			DEBUG(4, ("%s", lmv2_lines[i]));
		}
		DATA_BLOB lmv2_key = data_blob_null;
		if (smb_pwd_check_ntlmv2(mem_ctx, lm_response, stored_nt_hash, challenge, client_username, domain,
		                         &lmv2_key)) {
			if (nt_response->length > 24) {
				data_blob_clear_free(&lmv2_key);
				smb_sess_key_ntlmv2(mem_ctx, nt_response, stored_nt_hash, challenge, client_username,
				                    domain, user_sess_key);
			} else {
				*user_sess_key = lmv2_key;
			}
			if (user_sess_key->length != 0) {
				*lm_sess_key = first8(mem_ctx, user_sess_key);
			}
			return NT_STATUS_OK;
		}
	}

	DEBUG(4, ("ntlm_password_check: Checking NT MD4 password in LM field\n"));
	if (ntlm_auth) {
		if (smb_pwd_check_ntlmv1(mem_ctx, lm_response, stored_nt_hash, challenge, nullptr)) {
			if (lanman_auth && stored_lm_hash != nullptr) {
				lm_keys_from_stored(mem_ctx, stored_lanman, user_sess_key, lm_sess_key);
			}
			return NT_STATUS_OK;
		}
		DEBUG(3, ("ntlm_password_check: LM password, NT MD4 password in LM field and LMv2 failed for user %s\n",
		          or_null(username)));
	} else {
		DEBUG(3,
		      ("ntlm_password_check: LM password and LMv2 failed for user %s, and NT MD4 password in LM field "
		       "not permitted\n",
		       or_null(username)));
	}
	return has_at(username) ? NT_STATUS_NOT_FOUND : NT_STATUS_WRONG_PASSWORD;
}

NTSTATUS NTLMv2_RESPONSE_verify_netlogon_creds(const char *account_name, const char *account_domain,
                                               const DATA_BLOB response,
                                               const struct netlogon_creds_CredentialState *creds,
                                               const char *workgroup) noexcept
{
	if (response.length < 48 || response.data == nullptr || response.data[16] != 0x01 ||
	    response.data[17] != 0x01) {
		return NT_STATUS_OK;
	}
	if (creds == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct NTLMv2_RESPONSE v2_resp = {};
	enum ndr_err_code err =
	        ndr_pull_struct_blob(&response, frame, &v2_resp, korvi::ndr::pull_fn<ndr_pull_NTLMv2_RESPONSE>);
	if (err != NDR_ERR_SUCCESS) {
		NTSTATUS status = ndr_map_error2ntstatus(err);
		// the length only: the bytes are a proof of the password
		DEBUG(2, ("Failed to parse NTLMv2_RESPONSE length %zu - %s - %s\n", response.length,
		          ndr_map_error2string(err), nt_errstr(status)));
		hpool_free(frame);
		return status;
	}
	if (DEBUGLVL(10)) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_NTLMv2_RESPONSE>, "v2_resp", &v2_resp);
	}
	NTSTATUS status = NT_STATUS_OK;
	if (creds->secure_channel_type == SEC_CHAN_WKSTA) {
		const struct AV_PAIR *av_nb_cn = ndr_ntlmssp_find_av(&v2_resp.Challenge.AvPairs, MsvAvNbComputerName);
		const struct AV_PAIR *av_nb_dn = ndr_ntlmssp_find_av(&v2_resp.Challenge.AvPairs, MsvAvNbDomainName);
		if (av_nb_cn != nullptr) {
			char *workstation = hpool_strdup(frame, creds->account_name ? creds->account_name : "");
			if (workstation == nullptr) {
				hpool_free(frame);
				return NT_STATUS_NO_MEMORY;
			}
			size_t len = strlen(workstation);
			if (len > 0 && workstation[len - 1] == '$') {
				workstation[len - 1] = '\0';
			}
			const char *cn = av_nb_cn->Value.AvNbComputerName ? av_nb_cn->Value.AvNbComputerName : "";
			if (strcasecmp_m(cn, workstation) != 0) {
				DEBUG(2,
				      ("%s: NTLMv2_RESPONSE with NbComputerName[%s] rejected for user[%s\\%s] against "
				       "SEC_CHAN_WKSTA[%s/%s] in workgroup[%s]\n",
				       "NTLMv2_RESPONSE_verify_netlogon_creds", cn, or_null(account_domain),
				       or_null(account_name), or_null(creds->computer_name),
				       or_null(creds->account_name), or_null(workgroup)));
				status = NT_STATUS_LOGON_FAILURE;
			}
		}
		if (NT_STATUS_IS_OK(status) && av_nb_dn != nullptr) {
			const char *dn = av_nb_dn->Value.AvNbDomainName ? av_nb_dn->Value.AvNbDomainName : "";
			if (strcasecmp_m(dn, workgroup ? workgroup : "") != 0) {
				DEBUG(2, ("%s: NTLMv2_RESPONSE with NbDomainName[%s] rejected for user[%s\\%s] against "
				          "SEC_CHAN_WKSTA[%s/%s] in workgroup[%s]\n",
				          "NTLMv2_RESPONSE_verify_netlogon_creds", dn, or_null(account_domain),
				          or_null(account_name), or_null(creds->computer_name),
				          or_null(creds->account_name), or_null(workgroup)));
				status = NT_STATUS_LOGON_FAILURE;
			}
		}
	}
	hpool_free(frame);
	return status;
}

NTSTATUS pam_to_nt_status(int pam_error) noexcept
{
	return pam_error == 0 ? NT_STATUS_OK : NT_STATUS_UNSUCCESSFUL;
}

int nt_status_to_pam(NTSTATUS nt_status) noexcept
{
	return NT_STATUS_IS_OK(nt_status) ? 0 : 4;
}
