// Mapping the client's names to the names the methods use, and turning a
// plain password or hashes into the forms a backend can pass on.

#include "auth4/auth4_internal.h"

#include <korvi/debug.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>

#include <cstring>

namespace {

const char *nz(const char *s) noexcept
{
	return s != nullptr ? s : "";
}

// A copy of the record under mem_ctx, marked mapped; NULL when out of
// memory. It points into the input (often a caller's stack record, which
// cannot be referenced), so the input must outlive it.
struct auth_usersupplied_info *copy_record(HPOOL_CTX *mem_ctx, const struct auth_usersupplied_info *in) noexcept
{
	struct auth_usersupplied_info *out = hpool_zero(mem_ctx, struct auth_usersupplied_info);
	if (out == nullptr) {
		return nullptr;
	}
	*out = *in;
	out->is_mapped = true;
	return out;
}

NTSTATUS build_mapped(HPOOL_CTX *mem_ctx, const struct auth_usersupplied_info *in, const char *domain,
                      const char *account, struct auth_usersupplied_info **out) noexcept
{
	struct auth_usersupplied_info *m = copy_record(mem_ctx, in);
	if (m == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	char *d = hpool_strdup(m, domain);
	char *a = hpool_strdup(m, account);
	if (d == nullptr || a == nullptr) {
		hpool_free(m);
		return NT_STATUS_NO_MEMORY;
	}
	m->mapped_domain_name = d;
	m->mapped_account_name = a;
	*out = m;
	return NT_STATUS_OK;
}

NTSTATUS map_without_sam(HPOOL_CTX *mem_ctx, const char *default_domain, const struct auth_usersupplied_info *in,
                         struct auth_usersupplied_info **out) noexcept
{
	DEBUG(0,
	      ("map_user_info: Mapping user [%s]\\[%s] from workstation [%s] default_domain=%s\n",
	       nz(in->client_domain_name), nz(in->client_account_name), nz(in->workstation_name), nz(default_domain)));
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	char *account = tmp != nullptr ? hpool_strdup(tmp, nz(in->client_account_name)) : nullptr;
	if (account == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	const char *domain = nullptr;
	char *at = nullptr;
	if (in->client_domain_name != nullptr && in->client_domain_name[0] != '\0') {
		domain = in->client_domain_name;
	} else if ((at = strchr(account, '@')) != nullptr) {
		*at = '\0';
		domain = at + 1;
	} else {
		domain = nz(default_domain);
	}
	NTSTATUS status = build_mapped(mem_ctx, in, domain, account, out);
	hpool_free(tmp);
	return status;
}

NTSTATUS map_cracknames(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, const char *default_domain,
                        const struct auth_usersupplied_info *in, struct auth_usersupplied_info **out) noexcept
{
	const char *client_account = nz(in->client_account_name);
	DEBUG(5, ("map_user_info_cracknames: Mapping user [%s]\\[%s] from workstation [%s]\n",
	          nz(in->client_domain_name), client_account, nz(in->workstation_name)));
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct drsuapi_DsNameInfo1 info = {};
	const char *domain = nullptr;
	const char *account = nullptr;
	NTSTATUS status = NT_STATUS_OK;

	if (strchr(client_account, '@') == nullptr) {
		const char *name = nullptr;
		if (in->client_domain_name != nullptr && in->client_domain_name[0] != '\0') {
			name = hpool_asprintf(tmp, "%s\\", in->client_domain_name);
		} else {
			name = nz(default_domain);
		}
		if (name == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		WERROR werr = korvi::auth4::crack_one_name(sam_ctx, tmp, 0, DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT,
		                                           DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT, name, &info);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(2, ("map_user_info: Failed cracknames of domain '%s'\n", name));
			hpool_free(tmp);
			return werror_to_ntstatus(werr);
		}
		account = client_account;
		switch (info.status) {
		case DRSUAPI_DS_NAME_STATUS_OK:
		case DRSUAPI_DS_NAME_STATUS_DOMAIN_ONLY: {
			char *d = hpool_strdup(tmp, nz(info.result_name));
			if (d == nullptr) {
				hpool_free(tmp);
				return NT_STATUS_NO_MEMORY;
			}
			size_t len = strlen(d);
			if (len > 0 && d[len - 1] == '\\') {
				d[len - 1] = '\0';
			}
			domain = d;
			break;
		}
		case DRSUAPI_DS_NAME_STATUS_NOT_FOUND:
			domain = nz(default_domain);
			break;
		case DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE:
			DEBUG(2, ("map_user_info: Cracknames of domain '%s' -> NOT_UNIQUE\n", name));
			status = NT_STATUS_NO_SUCH_USER;
			break;
		case DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR:
			DEBUG(2, ("map_user_info: Cracknames of domain '%s' -> RESOLVE_ERROR\n", name));
			status = NT_STATUS_NO_SUCH_USER;
			break;
		default:
			DEBUG(2, ("map_user_info: Cracknames of account '%s' -> unknown error %u\n", name,
			          (unsigned)info.status));
			status = NT_STATUS_NO_SUCH_USER;
			break;
		}
	} else {
		WERROR werr = korvi::auth4::crack_one_name(sam_ctx, tmp, 0, DRSUAPI_DS_NAME_FORMAT_USER_PRINCIPAL,
		                                           DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT, client_account, &info);
		if (!W_ERROR_IS_OK(werr)) {
			DEBUG(2, ("map_user_info: Failed cracknames of account '%s'\n", client_account));
			hpool_free(tmp);
			return werror_to_ntstatus(werr);
		}
		const char *why = nullptr;
		switch (info.status) {
		case DRSUAPI_DS_NAME_STATUS_OK:
			break;
		case DRSUAPI_DS_NAME_STATUS_NOT_FOUND:
			why = "NOT_FOUND";
			break;
		case DRSUAPI_DS_NAME_STATUS_DOMAIN_ONLY:
			why = "DOMAIN_ONLY";
			break;
		case DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE:
			why = "NOT_UNIQUE";
			break;
		case DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR:
			why = "RESOLVE_ERROR";
			break;
		default:
			DEBUG(2, ("map_user_info: Cracknames of account '%s' -> unknown error %u\n", client_account,
			          (unsigned)info.status));
			hpool_free(tmp);
			return NT_STATUS_NO_SUCH_USER;
		}
		if (why != nullptr) {
			DEBUG(2, ("map_user_info: Cracknames of account '%s' -> %s\n", client_account, why));
			hpool_free(tmp);
			return NT_STATUS_NO_SUCH_USER;
		}
		char *result = hpool_strdup(tmp, nz(info.result_name));
		if (result == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		char *bs = strchr(result, '\\');
		if (bs == nullptr) {
			DEBUG(2, ("map_user_info: Cracknames of account '%s' gave invalid result '%s'\n",
			          client_account, result));
			hpool_free(tmp);
			return NT_STATUS_NO_SUCH_USER;
		}
		*bs = '\0';
		domain = result;
		account = bs + 1;
	}
	if (NT_STATUS_IS_OK(status)) {
		status = build_mapped(mem_ctx, in, domain, account, out);
	}
	hpool_free(tmp);
	return status;
}

// A converted copy with its own two hashes; the hash memory is wiped when
// the copy goes.
int wipe_hash(struct samr_Password *p) noexcept
{
	memset(p->hash, 0, sizeof(p->hash));
	return 0;
}

struct samr_Password *new_hash(HPOOL_CTX *mem_ctx) noexcept
{
	struct samr_Password *p = hpool_zero(mem_ctx, struct samr_Password);
	if (p != nullptr) {
		hpool_set_destructor(p, wipe_hash);
	}
	return p;
}

NTSTATUS plain_to_hash(HPOOL_CTX *mem_ctx, const struct auth_usersupplied_info *in,
                       struct auth_usersupplied_info **out) noexcept
{
	struct auth_usersupplied_info *c = copy_record(mem_ctx, in);
	if (c == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct samr_Password *lm = new_hash(c);
	struct samr_Password *nt = new_hash(c);
	if (lm == nullptr || nt == nullptr) {
		hpool_free(c);
		return NT_STATUS_NO_MEMORY;
	}
	if (E_deshash(in->plaintext, lm->hash)) {
		c->lm_hash = lm;
	} else {
		hpool_free(lm);
		c->lm_hash = nullptr;
	}
	// A password that cannot be converted (or no memory to convert it)
	// would give a hash of the raw bytes: a wrong password that counts
	// towards lockout.
	if (!E_md4hash(in->plaintext != nullptr ? in->plaintext : "", nt->hash)) {
		hpool_free(c);
		return NT_STATUS_NO_MEMORY;
	}
	c->nt_hash = nt;
	c->password_form = PASSWORD_FORM_HASH;
	c->plaintext = nullptr;
	*out = c;
	return NT_STATUS_OK;
}

NTSTATUS hash_to_response(HPOOL_CTX *mem_ctx, struct auth4_context *auth_ctx, const struct auth_usersupplied_info *in,
                          struct auth_usersupplied_info **out) noexcept
{
	uint8_t chal[8];
	NTSTATUS status = auth_get_challenge(auth_ctx, chal);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct auth_usersupplied_info *c = copy_record(mem_ctx, in);
	if (c == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (lpcfg_client_ntlmv2_auth(auth_ctx->lp_ctx)) {
		DATA_BLOB names = NTLMv2_generate_names_blob(c, lpcfg_netbios_name(auth_ctx->lp_ctx),
		                                             lpcfg_workgroup(auth_ctx->lp_ctx));
		DATA_BLOB server_chal = data_blob_const(chal, 8);
		DATA_BLOB lmv2 = data_blob_null, ntv2 = data_blob_null, lm_key = data_blob_null,
		          nt_key = data_blob_null;
		bool ok = names.data != nullptr &&
		          SMBNTLMv2encrypt_hash(c, nz(in->client_account_name), nz(in->client_domain_name),
		                                in->nt_hash->hash, &server_chal, nullptr, &names, &lmv2, &ntv2, &lm_key,
		                                &nt_key);
		data_blob_free(&names);
		data_blob_clear_free(&lm_key);
		data_blob_clear_free(&nt_key);
		if (!ok) {
			hpool_free(c);
			return NT_STATUS_NO_MEMORY;
		}
		c->lm_response = lmv2;
		c->nt_response = ntv2;
	} else {
		DATA_BLOB nt = data_blob_hpool_named(c, nullptr, 24, "nt_response");
		if (nt.data == nullptr) {
			hpool_free(c);
			return NT_STATUS_NO_MEMORY;
		}
		SMBOWFencrypt(in->nt_hash->hash, chal, nt.data);
		c->nt_response = nt;
		c->lm_response = nt;
		if (lpcfg_client_lanman_auth(auth_ctx->lp_ctx) && in->lm_hash != nullptr) {
			DATA_BLOB lm = data_blob_hpool_named(c, nullptr, 24, "lm_response");
			if (lm.data == nullptr) {
				hpool_free(c);
				return NT_STATUS_NO_MEMORY;
			}
			SMBOWFencrypt(in->lm_hash->hash, chal, lm.data);
			c->lm_response = lm;
		}
	}
	c->password_form = PASSWORD_FORM_RESPONSE;
	*out = c;
	return NT_STATUS_OK;
}

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS map_user_info(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, const char *default_domain,
                                    const struct auth_usersupplied_info *user_info_in,
                                    struct auth_usersupplied_info **user_info_mapped) noexcept
{
	if (user_info_in == nullptr || user_info_mapped == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (sam_ctx != nullptr) {
		return map_cracknames(sam_ctx, mem_ctx, default_domain, user_info_in, user_info_mapped);
	}
	return map_without_sam(mem_ctx, default_domain, user_info_in, user_info_mapped);
}

KORVI_EXPORT NTSTATUS encrypt_user_info(HPOOL_CTX *mem_ctx, struct auth4_context *auth_ctx,
                                        enum auth_password_form to_state,
                                        const struct auth_usersupplied_info *user_info_in,
                                        const struct auth_usersupplied_info **user_info_encrypted) noexcept
{
	if (user_info_in == nullptr || user_info_encrypted == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	const enum auth_password_form from = user_info_in->password_form;
	if (from == to_state && (to_state == PASSWORD_FORM_HASH || to_state == PASSWORD_FORM_RESPONSE)) {
		*user_info_encrypted = user_info_in;
		return NT_STATUS_OK;
	}
	struct auth_usersupplied_info *out = nullptr;
	NTSTATUS status = NT_STATUS_INVALID_PARAMETER;
	if (to_state == PASSWORD_FORM_HASH) {
		if (from == PASSWORD_FORM_PLAIN) {
			status = plain_to_hash(mem_ctx, user_info_in, &out);
		}
	} else if (to_state == PASSWORD_FORM_RESPONSE) {
		if (auth_ctx == nullptr) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		if (from == PASSWORD_FORM_PLAIN) {
			struct auth_usersupplied_info *hashed = nullptr;
			status = plain_to_hash(mem_ctx, user_info_in, &hashed);
			if (NT_STATUS_IS_OK(status)) {
				status = hash_to_response(mem_ctx, auth_ctx, hashed, &out);
				if (NT_STATUS_IS_OK(status)) {
					// The response copy points at the hashes; they go with it.
					hpool_steal(out, hashed);
				} else {
					hpool_free(hashed);
				}
			}
		} else if (from == PASSWORD_FORM_HASH) {
			status = hash_to_response(mem_ctx, auth_ctx, user_info_in, &out);
		}
	}
	if (NT_STATUS_IS_OK(status)) {
		*user_info_encrypted = out;
	}
	return status;
}

KORVI_END_DECLS
