// "sam" and "sam_ignoredomain": the local SAM database's password check,
// with the previous password's grace period, wrong-password counting and
// the read-only controller's request for a missing secret.

#include "auth4/auth4_internal.h"

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/gen/ndr_irpc.h>
#include <korvi/imessaging.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/status.h>
#include <korvi/util_time.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include <cstring>
#include <sys/time.h>

#include "dsdb/groups.h"
#include "vrx/msg_lookup.h"
#include "vrx/read_scope.h"

namespace {

const char *nz(const char *s) noexcept
{
	return s != nullptr ? s : "";
}

bool empty(const char *s) noexcept
{
	return s == nullptr || s[0] == '\0';
}

NTSTATUS authsam_ignoredomain_want_check(struct auth_method_context *, HPOOL_CTX *,
                                         const struct auth_usersupplied_info *ui) noexcept
{
	return empty(ui->mapped_account_name) ? NT_STATUS_NOT_IMPLEMENTED : NT_STATUS_OK;
}

NTSTATUS authsam_want_check(struct auth_method_context *ctx, HPOOL_CTX *,
                            const struct auth_usersupplied_info *ui) noexcept
{
	if (empty(ui->mapped_account_name)) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	struct loadparm_context *lp = ctx->auth_ctx->lp_ctx;
	const char *domain = nz(ui->mapped_domain_name);
	bool is_local_name = lpcfg_is_myname(lp, domain);
	bool is_my_domain = lpcfg_is_mydomain(lp, domain);
	switch (lpcfg_server_role(lp)) {
	case 0:
		return NT_STATUS_OK;
	case 1:
		if (is_local_name) {
			return NT_STATUS_OK;
		}
		DEBUG(6, ("authsam_check_password: %s is not one of my local names (DOMAIN_MEMBER)\n", domain));
		return NT_STATUS_NOT_IMPLEMENTED;
	case 4:
		if (is_local_name || is_my_domain) {
			return NT_STATUS_OK;
		}
		DEBUG(6, ("authsam_check_password: %s is not one of my local names or domain name (DC)\n", domain));
		return NT_STATUS_NOT_IMPLEMENTED;
	default:
		DEBUG(6, ("authsam_check_password: lpcfg_server_role() has an undefined value\n"));
		return NT_STATUS_NOT_IMPLEMENTED;
	}
}

NTSTATUS authsam_password_ok(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, const struct samr_Password *lm_pwd,
                             const struct samr_Password *nt_pwd, const struct auth_usersupplied_info *ui,
                             DATA_BLOB *user_sess_key, DATA_BLOB *lm_sess_key) noexcept
{
	struct loadparm_context *lp = auth_ctx->lp_ctx;
	switch (ui->password_form) {
	case PASSWORD_FORM_PLAIN: {
		const struct auth_usersupplied_info *hashed = nullptr;
		NTSTATUS status = encrypt_user_info(mem_ctx, auth_ctx, PASSWORD_FORM_HASH, ui, &hashed);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(1, ("Failed to convert plaintext password to password HASH: %s\n", nt_errstr(status)));
			return status;
		}
		*user_sess_key = data_blob_null;
		*lm_sess_key = data_blob_null;
		status = hash_password_check(mem_ctx, lpcfg_lanman_auth(lp), hashed->lm_hash, hashed->nt_hash,
		                             nz(ui->mapped_account_name), lm_pwd, nt_pwd);
		hpool_free(const_cast<struct auth_usersupplied_info *>(hashed));
		return status;
	}
	case PASSWORD_FORM_HASH:
		*user_sess_key = data_blob_null;
		*lm_sess_key = data_blob_null;
		return hash_password_check(mem_ctx, lpcfg_lanman_auth(lp), ui->lm_hash, ui->nt_hash,
		                           nz(ui->mapped_account_name), lm_pwd, nt_pwd);
	case PASSWORD_FORM_RESPONSE:
		return ntlm_password_check(mem_ctx, lpcfg_lanman_auth(lp), lpcfg_ntlm_auth(lp), ui->logon_parameters,
		                           &auth_ctx->challenge, &ui->lm_response, &ui->nt_response,
		                           nz(ui->mapped_account_name), nz(ui->client_account_name),
		                           nz(ui->client_domain_name), lm_pwd, nt_pwd, user_sess_key, lm_sess_key);
	}
	return NT_STATUS_INVALID_PARAMETER;
}

// The stored hashes read from the entry: wiped where they lie, the entry's
// values and the copies the readers made, before the memory goes back.
void wipe_chunk_of(const void *p) noexcept
{
	if (p != nullptr) {
		memset(const_cast<void *>(p), 0, hpool_get_size(p));
	}
}

struct history_wipe {
	const void *lm, *nt;
	void wipe() noexcept
	{
		wipe_chunk_of(lm);
		wipe_chunk_of(nt);
		lm = nt = nullptr;
	}
	~history_wipe() { wipe(); }
};

void wipe_secret_values(const korvi::vrx::msg_lookup &entry) noexcept
{
	static const char *const secrets[] = {"unicodePwd", "dBCSPwd", "ntPwdHistory", "lmPwdHistory",
	                                      "supplementalCredentials"};
	for (const char *attr : secrets) {
		struct vrx_message_element *el = entry.element(attr);
		for (unsigned i = 0; el != nullptr && i < el->num_values; i++) {
			memset(el->values[i].data, 0, el->values[i].length);
		}
	}
}

// The one hash of a stored password, as samdb_result_passwords_no_lockout()
// reads it but in place: NULL for none, corruption for more than one.
NTSTATUS stored_hash(const korvi::vrx::msg_lookup &entry, const char *attr, const struct samr_Password **out) noexcept
{
	*out = nullptr;
	const struct vrx_val *v = entry.val(attr);
	if (v == nullptr || v->length < 16) {
		return NT_STATUS_OK;
	}
	if (v->length >= 32) {
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	static_assert(sizeof(struct samr_Password) == 16 && alignof(struct samr_Password) == 1,
	              "a stored hash is read where it lies");
	*out = reinterpret_cast<const struct samr_Password *>(v->data);
	return NT_STATUS_OK;
}

void clear_keys(DATA_BLOB *a, DATA_BLOB *b) noexcept
{
	data_blob_clear_free(a);
	data_blob_clear_free(b);
}

void auth_sam_trigger_repl_secret(struct auth4_context *auth_ctx, struct vrx_dn *user_dn) noexcept
{
	HPOOL_CTX *tmp = hpool_new(auth_ctx);
	if (tmp == nullptr) {
		return;
	}
	struct dcerpc_binding_handle *h =
	        auth_ctx->msg_ctx != nullptr
	                ? irpc_binding_handle_by_name(tmp, auth_ctx->msg_ctx, "dreplsrv", &ndr_table_irpc)
	                : nullptr;
	if (h == nullptr) {
		DEBUG(1, ("%s: Unable to get binding handle for dreplsrv\n", __location__));
		hpool_free(tmp);
		return;
	}
	struct drepl_trigger_repl_secret r = {};
	r.in.user_dn = vrx_dn_get_linearized(user_dn);
	// Fire and forget: the request goes out now; no answer is awaited.
	(void)dcerpc_drepl_trigger_repl_secret_r_send(tmp, auth_ctx->event_ctx, h, &r);
	hpool_free(tmp);
}

NTTIME now_nttime() noexcept
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return timeval_to_nttime(&tv);
}

NTSTATUS authsam_password_check_and_record(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, struct vrx_dn *domain_dn,
                                           struct vrx_message *msg, korvi::auth4::logon_account &account,
                                           const struct auth_usersupplied_info *ui, DATA_BLOB *user_sess_key,
                                           DATA_BLOB *lm_sess_key) noexcept
{
	struct vrx_context *sam = auth_ctx->sam_ctx;
	// samdb_result_passwords() with the flags the logon has read already.
	if (account.flags() & ACB_AUTOLOCK) {
		DEBUG(3, ("samdb_result_passwords: Account for user %s was locked out.\n",
		          msg->dn != nullptr ? vrx_dn_get_linearized(msg->dn) : ""));
		return NT_STATUS_ACCOUNT_LOCKED_OUT;
	}
	// The stored hashes are read where the entry holds them, which the
	// logon wipes before it lets the entry go: no copies to wipe.
	const struct samr_Password *lm_pwd = nullptr, *nt_pwd = nullptr;
	NTSTATUS status = stored_hash(account.entry, "unicodePwd", &nt_pwd);
	if (NT_STATUS_IS_OK(status) && lpcfg_lanman_auth(auth_ctx->lp_ctx)) {
		status = stored_hash(account.entry, "dBCSPwd", &lm_pwd);
	}
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	if (lm_pwd == nullptr && nt_pwd == nullptr) {
		bool am_rodc = false;
		if (korvi::auth4::sam_rodc(sam, &am_rodc) == VRX_SUCCESS && am_rodc) {
			auth_sam_trigger_repl_secret(auth_ctx, msg->dn);
			return NT_STATUS_NOT_IMPLEMENTED;
		}
	}
	// The session keys are made where a match keeps them.
	status = authsam_password_ok(auth_ctx, mem_ctx, lm_pwd, nt_pwd, ui, user_sess_key, lm_sess_key);
	if (NT_STATUS_IS_OK(status)) {
		return NT_STATUS_OK;
	}
	clear_keys(user_sess_key, lm_sess_key);
	if (!NT_STATUS_EQUAL(status, NT_STATUS_WRONG_PASSWORD)) {
		return status;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}

	static const char *const domain_attrs[] = {"pwdHistoryLength", nullptr};
	struct vrx_message *dom_msg = nullptr;
	int history_len = 0;
	int ret = dsdb_search_one(sam, tmp, &dom_msg, domain_dn, VRX_SCOPE_BASE, domain_attrs, 0, "objectClass=domain");
	if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		DEBUG(3, ("Couldn't find domain %s: %s!\n", vrx_dn_get_linearized(domain_dn), nz(vrx_errstring(sam))));
	} else if (ret != VRX_SUCCESS) {
		DEBUG(3, ("error finding domain %s: %s!\n", vrx_dn_get_linearized(domain_dn), nz(vrx_errstring(sam))));
	} else {
		history_len = vrx_msg_find_attr_as_int(dom_msg, "pwdHistoryLength", 0);
	}

	struct samr_Password empty_nt, empty_lm;
	E_md4hash("", empty_nt.hash);
	E_deshash("", empty_lm.hash);
	static const uint8_t zero[16] = {};
	int limit = history_len < 3 ? history_len : 3;
	for (int i = 1; i < limit; i++) {
		const struct samr_Password *h_lm = nullptr, *h_nt = nullptr;
		NTSTATUS hs =
		        samdb_result_passwords_from_history(tmp, auth_ctx->lp_ctx, msg, (unsigned)i, &h_lm, &h_nt);
		// Each read copies the whole history: the copies are wiped on
		// every way out of this turn.
		history_wipe guard{h_lm != nullptr ? h_lm - i : nullptr, h_nt != nullptr ? h_nt - i : nullptr};
		if (!NT_STATUS_IS_OK(hs) || h_nt == nullptr) {
			break;
		}
		if (memcmp(h_nt->hash, zero, 16) == 0 || memcmp(h_nt->hash, empty_nt.hash, 16) == 0) {
			continue;
		}
		if (h_lm != nullptr && memcmp(h_lm->hash, empty_lm.hash, 16) == 0) {
			h_lm = nullptr;
		}
		status = authsam_password_ok(auth_ctx, tmp, h_lm, h_nt, ui, user_sess_key, lm_sess_key);
		if (!NT_STATUS_IS_OK(status)) {
			clear_keys(user_sess_key, lm_sess_key);
			continue;
		}
		// An earlier password matched: never counted as a wrong one.
		if (i == 2 || ui->password_form != PASSWORD_FORM_RESPONSE) {
			clear_keys(user_sess_key, lm_sess_key);
			guard.wipe();
			hpool_free(tmp);
			return NT_STATUS_WRONG_PASSWORD;
		}
		// A negative period (or one whose grace in 100ns units would not fit)
		// allows no previous password: converted to unsigned it would be a grace
		// of centuries, accepting the old password for ever.
		int period = lpcfg_old_password_allowed_period(auth_ctx->lp_ctx);
		constexpr NTTIME per_minute = 600000000ULL;
		NTTIME grace = 0;
		if (period > 0 && (uint64_t)period <= UINT64_MAX / per_minute) {
			grace = (NTTIME)period * per_minute;
		}
		NTTIME pwd_last_set = account.as_uint64(korvi::auth4::logon_account::PWD_LAST_SET);
		NTTIME now = now_nttime();
		if (now < pwd_last_set || now - pwd_last_set >= grace) {
			clear_keys(user_sess_key, lm_sess_key);
			guard.wipe();
			hpool_free(tmp);
			return NT_STATUS_WRONG_PASSWORD;
		}
		hpool_steal(mem_ctx, user_sess_key->data);
		hpool_steal(mem_ctx, lm_sess_key->data);
		guard.wipe();
		hpool_free(tmp);
		return NT_STATUS_OK;
	}

	status = authsam_update_bad_pwd_count(sam, msg, domain_dn);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to note bad password for user [%s]: %s\n", nz(ui->mapped_account_name),
		          nt_errstr(status)));
	}
	hpool_free(tmp);
	return NT_STATUS_WRONG_PASSWORD;
}

NTSTATUS authsam_authenticate(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, korvi::auth4::logon_domain &domain,
                              struct vrx_message *msg, korvi::auth4::logon_account &account,
                              const struct auth_usersupplied_info *ui, DATA_BLOB *user_sess_key,
                              DATA_BLOB *lm_sess_key) noexcept
{
	struct vrx_dn *domain_dn = domain.domain_dn();
	uint32_t acct_flags = account.stored_flags();
	bool interactive = ui->password_form == PASSWORD_FORM_HASH;
	if ((ui->flags & USER_INFO_INTERACTIVE) && !(acct_flags & ACB_NORMAL)) {
		return NT_STATUS_NO_SUCH_USER;
	}
	NTSTATUS status = authsam_password_check_and_record(auth_ctx, mem_ctx, domain_dn, msg, account, ui,
	                                                    user_sess_key, lm_sess_key);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	status = korvi::auth4::account_ok(mem_ctx, auth_ctx->sam_ctx, ui->logon_parameters, domain, account,
	                                  ui->workstation_name, ui->mapped_account_name, false, false);
	if (NT_STATUS_IS_OK(status)) {
		status = korvi::auth4::logon_success_accounting(auth_ctx->sam_ctx, account, domain, interactive);
	}
	if (!NT_STATUS_IS_OK(status)) {
		clear_keys(user_sess_key, lm_sess_key);
	}
	return status;
}

NTSTATUS authsam_check_password_internals(struct auth_method_context *ctx, HPOOL_CTX *mem_ctx,
                                          const struct auth_usersupplied_info *ui,
                                          struct auth_user_info_dc **user_info_dc) noexcept
{
	struct auth4_context *auth_ctx = ctx->auth_ctx;
	struct vrx_context *sam = auth_ctx->sam_ctx;
	if (sam == nullptr) {
		DEBUG(0, ("No SAM available, cannot log in users\n"));
		return NT_STATUS_INVALID_SYSTEM_SERVICE;
	}
	if (empty(ui->mapped_account_name)) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	struct vrx_dn *domain_dn = vrx_get_default_basedn(sam);
	if (domain_dn == nullptr) {
		return NT_STATUS_NO_SUCH_DOMAIN;
	}
	// The account, its domain and its groups are read of one state of the
	// database, checked once for the logon instead of once a search.
	korvi::vrx::read_scope scope(sam);
	// "(&(sAMAccountName=%s)(objectclass=user))" with the name escaped, as
	// its parse gives it: the escapes would only be decoded again, and
	// every byte that the parse would trim is escaped.
	korvi::dsdb::equality_and filter("sAMAccountName", ui->mapped_account_name, "objectclass", "user");
	struct vrx_result *res = nullptr;
	int ret = korvi::dsdb::search_tree(sam, mem_ctx, &res, domain_dn, VRX_SCOPE_SUBTREE, filter.tree(), user_attrs,
	                                   DSDB_SEARCH_EXTENDED_DN | DSDB_SEARCH_EXACTLY_ONE);
	if (ret == VRX_ERR_NO_SUCH_OBJECT) {
		DEBUG(3, ("sam_search_user: Couldn't find user [%s] in samdb, under %s\n", ui->mapped_account_name,
		          vrx_dn_get_linearized(domain_dn)));
		return NT_STATUS_NO_SUCH_USER;
	}
	if (ret != VRX_SUCCESS) {
		return NT_STATUS_INTERNAL_DB_CORRUPTION;
	}
	struct vrx_message *msg = res->msgs[0];
	// The result is the logon's scratch as well: what the checks leave goes
	// with the entry they read.
	HPOOL_CTX *tmp = res;
	DATA_BLOB user_key = data_blob_null, lm_key = data_blob_null;
	// The account checks, the accounting and the user information read the
	// domain object once between them.
	korvi::auth4::logon_domain domain(sam, domain_dn, mem_ctx);
	// Every step reads the account through one lookup over its entry.
	korvi::auth4::logon_account account(msg);
	NTSTATUS status = authsam_authenticate(auth_ctx, tmp, domain, msg, account, ui, &user_key, &lm_key);
	if (NT_STATUS_IS_OK(status)) {
		struct auth_user_info_dc *dc = nullptr;
		// Made where it is returned: a failure frees what it made.
		status = korvi::auth4::make_user_info_dc(mem_ctx, sam, lpcfg_netbios_name(auth_ctx->lp_ctx),
		                                         lpcfg_sam_name(auth_ctx->lp_ctx), domain, account, &user_key,
		                                         &lm_key, true, &dc);
		if (NT_STATUS_IS_OK(status)) {
			*user_info_dc = dc;
		}
	}
	clear_keys(&user_key, &lm_key);
	wipe_secret_values(account.entry);
	hpool_free(tmp);
	return status;
}

NTSTATUS authsam_method_user_info_dc_principal(HPOOL_CTX *mem_ctx, struct auth4_context *auth_ctx,
                                               const char *principal, struct vrx_dn *user_dn,
                                               struct auth_user_info_dc **user_info_dc) noexcept
{
	return authsam_get_user_info_dc_principal(mem_ctx, auth_ctx->lp_ctx, auth_ctx->sam_ctx, principal, user_dn,
	                                          user_info_dc);
}

} // namespace

namespace korvi::auth4 {

NTSTATUS sam_init() noexcept
{
	struct auth_operations ops = {};
	ops.name = "sam";
	ops.want_check = authsam_want_check;
	ops.check_password = authsam_check_password_internals;
	ops.get_user_info_dc_principal = authsam_method_user_info_dc_principal;
	ops.flags = AUTH_METHOD_SAM;
	NTSTATUS status = auth_register(&ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register 'sam' auth backend!\n"));
		return status;
	}
	ops.name = "sam_ignoredomain";
	ops.want_check = authsam_ignoredomain_want_check;
	status = auth_register(&ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register 'sam_ignoredomain' auth backend!\n"));
	}
	return status;
}

} // namespace korvi::auth4
