// The credentials object: items with obtained levels, callbacks, parsing,
// guessing from the environment and files, anonymous credentials and
// principal derivation.
#include "auth/credentials_internal.h"

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/netlogon_creds.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/util_file.h>
#include <korvi/util_string.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "auth/gensec_internal.h"
#include "os/enum_range.h"

namespace korvi::auth {

namespace {

const credentials_hooks *g_hooks = nullptr;

int burn_chunk(void *p)
{
	explicit_bzero(p, hpool_get_size(p));
	return 0;
}

} // namespace

void set_credentials_hooks(const credentials_hooks *hooks) noexcept
{
	g_hooks = hooks;
}

char *secret_strdup(const void *ctx, const char *s, const char *name) noexcept
{
	if (s == nullptr) {
		return nullptr;
	}
	size_t n = strlen(s) + 1;
	char *p = (char *)hpool_named_const(ctx, n, name);
	if (p == nullptr) {
		return nullptr;
	}
	memcpy(p, s, n);
	_hpool_set_destructor(p, burn_chunk);
	return p;
}

void secret_free(const void *p) noexcept
{
	if (p != nullptr) {
		hpool_free((void *)p);
	}
}

void *secret_memdup(const void *ctx, const void *p, size_t n) noexcept
{
	void *c = hpool_named_const(ctx, n == 0 ? 1 : n, "secret");
	if (c == nullptr) {
		return nullptr;
	}
	if (p != nullptr && n != 0) {
		memcpy(c, p, n);
	} else {
		memset(c, 0, n == 0 ? 1 : n);
	}
	_hpool_set_destructor(c, burn_chunk);
	return c;
}

} // namespace korvi::auth

using korvi::auth::g_hooks;
using korvi::auth::secret_free;
using korvi::auth::secret_memdup;
using korvi::auth::secret_strdup;

namespace {

// A copy under the credentials; *ok false when a non-NULL value could not be copied.
const char *copy_str(struct cli_credentials *cred, const char *val, bool upper, bool *ok)
{
	*ok = true;
	if (val == nullptr) {
		return nullptr;
	}
	char *c = upper ? strupper_hpool(cred, val) : hpool_strdup(cred, val);
	if (c == nullptr) {
		*ok = false;
	}
	return c;
}

bool set_item(struct cli_credentials *cred, const char **item, enum credentials_obtained *level, const char *val,
              enum credentials_obtained obtained, bool upper)
{
	if (obtained < *level) {
		return false;
	}
	bool ok;
	const char *c = copy_str(cred, val, upper, &ok);
	if (!ok) {
		return false;
	}
	*item = c;
	*level = obtained;
	return true;
}

void run_pending_load(struct cli_credentials *cred)
{
	if (!cred->machine_account_pending) {
		return;
	}
	cred->machine_account_pending = false;
	struct loadparm_context *lp_ctx = cred->pending_lp_ctx;
	cred->pending_lp_ctx = nullptr;
	if (g_hooks != nullptr && g_hooks->set_machine_account != nullptr) {
		g_hooks->set_machine_account(cred, lp_ctx);
	}
	if (lp_ctx != nullptr) {
		hpool_unlink(cred, lp_ctx);
	}
}

const char *get_item(struct cli_credentials *cred, const char **item, enum credentials_obtained *level,
                     cli_credentials_callback_fn cb, bool invalidate)
{
	if (*level == OBTAINED_CALLBACK && !cred->in_callback && cb != nullptr) {
		cred->in_callback = true;
		const char *v = cb(cred);
		cred->in_callback = false;
		if (*level == OBTAINED_CALLBACK) {
			if (item == &cred->password) {
				cred->password_owned = false;
			}
			*item = v;
			*level = OBTAINED_CALLBACK_RESULT;
			if (invalidate) {
				cli_credentials_invalidate_ccache(cred, OBTAINED_CALLBACK_RESULT);
			}
		}
	}
	return *item;
}

bool set_callback(struct cli_credentials *cred, cli_credentials_callback_fn *slot, enum credentials_obtained *level,
                  cli_credentials_callback_fn cb)
{
	if (*level != OBTAINED_NONE) {
		return false;
	}
	*slot = cb;
	*level = OBTAINED_CALLBACK;
	(void)cred;
	return true;
}

void drop_secrets(struct cli_credentials *cred)
{
	if (cred->shares_secrets) {
		cred->nt_hash = nullptr;
		cred->lm_response = data_blob_null;
		cred->nt_response = data_blob_null;
		return;
	}
	secret_free(cred->nt_hash);
	cred->nt_hash = nullptr;
	secret_free(cred->lm_response.data);
	cred->lm_response = data_blob_null;
	secret_free(cred->nt_response.data);
	cred->nt_response = data_blob_null;
}

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT struct cli_credentials *cli_credentials_init(HPOOL_CTX *mem_ctx) noexcept
{
	struct cli_credentials *cred = hpool_zero(mem_ctx, struct cli_credentials);
	if (cred == nullptr) {
		return nullptr;
	}
	cred->kerberos_state = KERBEROS_AUTO;
	cred->krb_forwardable = FORWARDABLE_DEFAULT;
	return cred;
}

KORVI_EXPORT struct cli_credentials *cli_credentials_init_anon(HPOOL_CTX *mem_ctx) noexcept
{
	struct cli_credentials *cred = cli_credentials_init(mem_ctx);
	if (cred == nullptr) {
		return nullptr;
	}
	cli_credentials_set_anonymous(cred);
	if (cred->username == nullptr || cred->domain == nullptr) {
		hpool_free(cred);
		return nullptr;
	}
	return cred;
}

KORVI_EXPORT struct cli_credentials *cli_credentials_shallow_copy(HPOOL_CTX *mem_ctx,
                                                                  struct cli_credentials *src) noexcept
{
	if (src == nullptr) {
		return nullptr;
	}
	struct cli_credentials *dst = hpool_zero(mem_ctx, struct cli_credentials);
	if (dst == nullptr) {
		return nullptr;
	}
	*dst = *src;
	// The copy's setters must not wipe what the original still uses.
	dst->password_owned = false;
	dst->shares_secrets = true;
	return dst;
}

KORVI_EXPORT void cli_credentials_set_callback_data(struct cli_credentials *cred, void *callback_data) noexcept
{
	cred->callback_data = callback_data;
}

KORVI_EXPORT void *_cli_credentials_callback_data(struct cli_credentials *cred) noexcept
{
	return cred->callback_data;
}

KORVI_EXPORT void cli_credentials_invalidate_ccache(struct cli_credentials *cred,
                                                    enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return;
	}
	if (obtained >= cred->ccache_obtained) {
		if (cred->ccache_obtained > OBTAINED_NONE && cred->ccache != nullptr) {
			hpool_unlink(cred, cred->ccache);
		}
		cred->ccache = nullptr;
		cred->ccache_obtained = OBTAINED_NONE;
	}
	if (obtained > cred->ccache_min_obtained) {
		cred->ccache_min_obtained = obtained;
	}
	if (obtained >= cred->client_gss_creds_obtained) {
		if (cred->client_gss_creds_obtained > OBTAINED_NONE && cred->client_gss_creds != nullptr) {
			hpool_unlink(cred, cred->client_gss_creds);
		}
		cred->client_gss_creds = nullptr;
		cred->client_gss_creds_obtained = OBTAINED_NONE;
	}
	if (obtained > cred->client_gss_creds_min_obtained) {
		cred->client_gss_creds_min_obtained = obtained;
	}
}

// ---- user name ----

KORVI_EXPORT const char *cli_credentials_get_username(struct cli_credentials *cred) noexcept
{
	run_pending_load(cred);
	return get_item(cred, &cred->username, &cred->username_obtained, cred->username_callback, true);
}

KORVI_EXPORT bool cli_credentials_set_username(struct cli_credentials *cred, const char *val,
                                               enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	if (!set_item(cred, &cred->username, &cred->username_obtained, val, obtained, false)) {
		return false;
	}
	cli_credentials_invalidate_ccache(cred, obtained);
	return true;
}

KORVI_EXPORT bool cli_credentials_set_username_callback(struct cli_credentials *cred,
                                                        cli_credentials_callback_fn cb) noexcept
{
	return set_callback(cred, &cred->username_callback, &cred->username_obtained, cb);
}

// ---- password ----

KORVI_EXPORT const char *cli_credentials_get_password(struct cli_credentials *cred) noexcept
{
	run_pending_load(cred);
	return get_item(cred, &cred->password, &cred->password_obtained, cred->password_callback, true);
}

KORVI_EXPORT bool cli_credentials_set_password(struct cli_credentials *cred, const char *val,
                                               enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	if (obtained < cred->password_obtained) {
		return false;
	}
	char *copy = nullptr;
	if (val != nullptr) {
		copy = secret_strdup(cred, val, "password set via cli_credentials_set_password");
		if (copy == nullptr) {
			return false;
		}
	}
	// A callback's answer is not ours to wipe; our own copies are.
	if (cred->password_owned) {
		secret_free(cred->password);
	}
	cred->password = copy;
	cred->password_owned = copy != nullptr;
	cred->password_obtained = obtained;
	cred->password_prompts_left = 0;
	cli_credentials_invalidate_ccache(cred, obtained);
	drop_secrets(cred);
	return true;
}

KORVI_EXPORT bool cli_credentials_set_password_callback(struct cli_credentials *cred,
                                                        cli_credentials_callback_fn cb) noexcept
{
	if (!set_callback(cred, &cred->password_callback, &cred->password_obtained, cb)) {
		return false;
	}
	cred->password_prompts_left = 3;
	cli_credentials_invalidate_ccache(cred, OBTAINED_CALLBACK);
	return true;
}

KORVI_EXPORT bool cli_credentials_wrong_password(struct cli_credentials *cred) noexcept
{
	if (cred->password_obtained != OBTAINED_CALLBACK_RESULT || cred->password_prompts_left <= 0) {
		return false;
	}
	cred->password_prompts_left--;
	if (cred->password_prompts_left > 0) {
		cred->password_obtained = OBTAINED_CALLBACK;
		return true;
	}
	return false;
}

KORVI_EXPORT const char *cli_credentials_get_old_password(struct cli_credentials *cred) noexcept
{
	run_pending_load(cred);
	return cred->old_password;
}

KORVI_EXPORT bool cli_credentials_set_old_password(struct cli_credentials *cred, const char *val,
                                                   enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	(void)obtained;
	char *copy = nullptr;
	if (val != nullptr) {
		copy = secret_strdup(cred, val, "password set via cli_credentials_set_old_password");
		if (copy == nullptr) {
			return false;
		}
	}
	if (!cred->shares_secrets) {
		secret_free(cred->old_password);
		secret_free(cred->old_nt_hash);
	}
	cred->old_password = copy;
	cred->old_nt_hash = nullptr;
	return true;
}

// ---- domain, realm, workstation ----

KORVI_EXPORT const char *cli_credentials_get_domain(struct cli_credentials *cred) noexcept
{
	run_pending_load(cred);
	return get_item(cred, &cred->domain, &cred->domain_obtained, cred->domain_callback, true);
}

KORVI_EXPORT bool cli_credentials_set_domain(struct cli_credentials *cred, const char *val,
                                             enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	return set_item(cred, &cred->domain, &cred->domain_obtained, val, obtained, true);
}

KORVI_EXPORT bool cli_credentials_set_domain_callback(struct cli_credentials *cred,
                                                      cli_credentials_callback_fn cb) noexcept
{
	return set_callback(cred, &cred->domain_callback, &cred->domain_obtained, cb);
}

KORVI_EXPORT const char *cli_credentials_get_realm(struct cli_credentials *cred) noexcept
{
	run_pending_load(cred);
	return get_item(cred, &cred->realm, &cred->realm_obtained, cred->realm_callback, true);
}

KORVI_EXPORT bool cli_credentials_set_realm(struct cli_credentials *cred, const char *val,
                                            enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	if (!set_item(cred, &cred->realm, &cred->realm_obtained, val, obtained, true)) {
		return false;
	}
	cli_credentials_invalidate_ccache(cred, obtained);
	return true;
}

KORVI_EXPORT bool cli_credentials_set_realm_callback(struct cli_credentials *cred,
                                                     cli_credentials_callback_fn cb) noexcept
{
	return set_callback(cred, &cred->realm_callback, &cred->realm_obtained, cb);
}

KORVI_EXPORT const char *cli_credentials_get_workstation(struct cli_credentials *cred) noexcept
{
	return get_item(cred, &cred->workstation, &cred->workstation_obtained, cred->workstation_callback, false);
}

KORVI_EXPORT bool cli_credentials_set_workstation(struct cli_credentials *cred, const char *val,
                                                  enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	return set_item(cred, &cred->workstation, &cred->workstation_obtained, val, obtained, false);
}

KORVI_EXPORT bool cli_credentials_set_workstation_callback(struct cli_credentials *cred,
                                                           cli_credentials_callback_fn cb) noexcept
{
	return set_callback(cred, &cred->workstation_callback, &cred->workstation_obtained, cb);
}

// ---- principal ----

KORVI_EXPORT char *cli_credentials_get_principal_and_obtained(struct cli_credentials *cred, HPOOL_CTX *mem_ctx,
                                                              enum credentials_obtained *obtained) noexcept
{
	run_pending_load(cred);
	get_item(cred, &cred->principal, &cred->principal_obtained, cred->principal_callback, true);
	enum credentials_obtained dr =
	        cred->domain_obtained > cred->realm_obtained ? cred->domain_obtained : cred->realm_obtained;
	if (cred->principal_obtained >= cred->username_obtained && cred->principal_obtained >= dr) {
		if (obtained != nullptr) {
			*obtained = cred->principal_obtained;
		}
		return cred->principal != nullptr ? hpool_strdup(mem_ctx, cred->principal) : nullptr;
	}
	const char *user = cli_credentials_get_username(cred);
	if (cred->domain_obtained > cred->realm_obtained) {
		const char *dom = cli_credentials_get_domain(cred);
		if (obtained != nullptr) {
			*obtained = cred->username_obtained < cred->domain_obtained ? cred->username_obtained
			                                                            : cred->domain_obtained;
		}
		return hpool_asprintf(mem_ctx, "%s@%s", user ? user : "", dom ? dom : "");
	}
	const char *realm = cli_credentials_get_realm(cred);
	if (obtained != nullptr) {
		*obtained =
		        cred->username_obtained < cred->realm_obtained ? cred->username_obtained : cred->realm_obtained;
	}
	return hpool_asprintf(mem_ctx, "%s@%s", user ? user : "", realm ? realm : "");
}

KORVI_EXPORT char *cli_credentials_get_principal(struct cli_credentials *cred, HPOOL_CTX *mem_ctx) noexcept
{
	return cli_credentials_get_principal_and_obtained(cred, mem_ctx, nullptr);
}

KORVI_EXPORT bool cli_credentials_set_principal(struct cli_credentials *cred, const char *val,
                                                enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	if (!set_item(cred, &cred->principal, &cred->principal_obtained, val, obtained, false)) {
		return false;
	}
	cli_credentials_invalidate_ccache(cred, obtained);
	return true;
}

KORVI_EXPORT bool cli_credentials_set_principal_callback(struct cli_credentials *cred,
                                                         cli_credentials_callback_fn cb) noexcept
{
	return set_callback(cred, &cred->principal_callback, &cred->principal_obtained, cb);
}

// ---- plain fields ----

KORVI_EXPORT bool cli_credentials_set_bind_dn(struct cli_credentials *cred, const char *bind_dn) noexcept
{
	bool ok;
	const char *c = copy_str(cred, bind_dn, false, &ok);
	if (!ok) {
		return false;
	}
	cred->bind_dn = c;
	return true;
}

KORVI_EXPORT const char *cli_credentials_get_bind_dn(struct cli_credentials *cred) noexcept
{
	return cred->bind_dn;
}

KORVI_EXPORT void cli_credentials_set_kerberos_state(struct cli_credentials *cred,
                                                     enum credentials_use_kerberos state) noexcept
{
	cred->kerberos_state = state;
}

KORVI_EXPORT enum credentials_use_kerberos cli_credentials_get_kerberos_state(struct cli_credentials *cred) noexcept
{
	return cred->kerberos_state;
}

KORVI_EXPORT void cli_credentials_set_krb_forwardable(struct cli_credentials *cred,
                                                      enum credentials_forwardable f) noexcept
{
	cred->krb_forwardable = f;
}

KORVI_EXPORT enum credentials_forwardable cli_credentials_get_krb_forwardable(struct cli_credentials *cred) noexcept
{
	return cred->krb_forwardable;
}

KORVI_EXPORT void cli_credentials_set_gensec_features(struct cli_credentials *cred, uint32_t gensec_features) noexcept
{
	cred->gensec_features = gensec_features;
}

KORVI_EXPORT uint32_t cli_credentials_get_gensec_features(struct cli_credentials *cred) noexcept
{
	return cred->gensec_features;
}

namespace {

// Replaces a field that owns its value; the old one is kept on failure.
bool replace_owned(struct cli_credentials *cred, char **slot, const char *val)
{
	char *c = nullptr;
	if (val != nullptr) {
		c = hpool_strdup(cred, val);
		if (c == nullptr) {
			return false;
		}
	}
	hpool_free(*slot);
	*slot = c;
	return true;
}

} // namespace

KORVI_EXPORT bool cli_credentials_set_forced_sasl_mech(struct cli_credentials *cred, const char *sasl_mech) noexcept
{
	return replace_owned(cred, &cred->forced_sasl_mech, sasl_mech);
}

KORVI_EXPORT const char *cli_credentials_get_forced_sasl_mech(struct cli_credentials *cred) noexcept
{
	return cred->forced_sasl_mech;
}

KORVI_EXPORT void cli_credentials_set_secure_channel_type(struct cli_credentials *cred,
                                                          uint32_t secure_channel_type) noexcept
{
	cred->secure_channel_type = secure_channel_type;
}

KORVI_EXPORT uint32_t cli_credentials_get_secure_channel_type(struct cli_credentials *cred) noexcept
{
	return cred->secure_channel_type;
}

KORVI_EXPORT void cli_credentials_set_password_last_changed_time(struct cli_credentials *cred,
                                                                 time_t last_change) noexcept
{
	cred->password_last_changed_time = last_change;
}

KORVI_EXPORT time_t cli_credentials_get_password_last_changed_time(struct cli_credentials *cred) noexcept
{
	return cred->password_last_changed_time;
}

KORVI_EXPORT void cli_credentials_set_kvno(struct cli_credentials *cred, int kvno) noexcept
{
	cred->kvno = kvno;
}

KORVI_EXPORT int cli_credentials_get_kvno(struct cli_credentials *cred) noexcept
{
	return cred->kvno;
}

KORVI_EXPORT bool cli_credentials_set_salt_principal(struct cli_credentials *cred, const char *principal) noexcept
{
	return replace_owned(cred, &cred->salt_principal, principal);
}

KORVI_EXPORT const char *cli_credentials_get_salt_principal(struct cli_credentials *cred) noexcept
{
	return cred->salt_principal;
}

KORVI_EXPORT bool cli_credentials_set_impersonate_principal(struct cli_credentials *cred, const char *principal,
                                                            const char *self_service) noexcept
{
	char *p = nullptr, *s = nullptr;
	if (principal != nullptr && (p = hpool_strdup(cred, principal)) == nullptr) {
		return false;
	}
	if (self_service != nullptr && (s = hpool_strdup(cred, self_service)) == nullptr) {
		hpool_free(p);
		return false;
	}
	hpool_free(cred->impersonate_principal);
	hpool_free(cred->self_service);
	cred->impersonate_principal = p;
	cred->self_service = s;
	cred->kerberos_state = KERBEROS_REQUIRED;
	return true;
}

KORVI_EXPORT const char *cli_credentials_get_impersonate_principal(struct cli_credentials *cred) noexcept
{
	return cred->impersonate_principal;
}

KORVI_EXPORT const char *cli_credentials_get_self_service(struct cli_credentials *cred) noexcept
{
	return cred->self_service;
}

KORVI_EXPORT bool cli_credentials_set_target_service(struct cli_credentials *cred, const char *target_service) noexcept
{
	return replace_owned(cred, &cred->target_service, target_service);
}

KORVI_EXPORT const char *cli_credentials_get_target_service(struct cli_credentials *cred) noexcept
{
	return cred->target_service;
}

KORVI_EXPORT bool
cli_credentials_set_netlogon_creds(struct cli_credentials *cred,
                                   const struct netlogon_creds_CredentialState *netlogon_creds) noexcept
{
	struct netlogon_creds_CredentialState *c = nullptr;
	if (netlogon_creds != nullptr) {
		c = netlogon_creds_copy(cred, netlogon_creds);
		if (c == nullptr) {
			return false;
		}
	}
	hpool_free(cred->netlogon_creds);
	cred->netlogon_creds = c;
	return true;
}

KORVI_EXPORT struct netlogon_creds_CredentialState *
cli_credentials_get_netlogon_creds(struct cli_credentials *cred) noexcept
{
	return cred->netlogon_creds;
}

KORVI_EXPORT void cli_credentials_set_machine_account_pending(struct cli_credentials *cred,
                                                              struct loadparm_context *lp_ctx) noexcept
{
	// The load runs at a later read, when the caller may have freed its
	// configuration: the credentials hold a reference until then.
	if (cred->pending_lp_ctx != nullptr) {
		hpool_unlink(cred, cred->pending_lp_ctx);
		cred->pending_lp_ctx = nullptr;
	}
	if (lp_ctx != nullptr && hpool_reference(cred, lp_ctx) == nullptr) {
		// Out of memory for the reference: load now, while lp_ctx is sure.
		cred->machine_account_pending = false;
		if (g_hooks != nullptr && g_hooks->set_machine_account != nullptr) {
			g_hooks->set_machine_account(cred, lp_ctx);
		}
		return;
	}
	cred->machine_account_pending = true;
	cred->pending_lp_ctx = lp_ctx;
}

// ---- anonymous ----

KORVI_EXPORT void cli_credentials_set_anonymous(struct cli_credentials *cred) noexcept
{
	cli_credentials_set_username(cred, "", OBTAINED_SPECIFIED);
	cli_credentials_set_domain(cred, "", OBTAINED_SPECIFIED);
	cli_credentials_set_password(cred, nullptr, OBTAINED_SPECIFIED);
	cli_credentials_set_realm(cred, nullptr, OBTAINED_SPECIFIED);
	if (cred->workstation_obtained == OBTAINED_NONE && cred->workstation == nullptr) {
		cli_credentials_set_workstation(cred, "", OBTAINED_NONE);
	}
	cred->kerberos_state = KERBEROS_DISABLED;
}

KORVI_EXPORT bool cli_credentials_is_anonymous(struct cli_credentials *cred) noexcept
{
	if (cred->bind_dn != nullptr) {
		return false;
	}
	run_pending_load(cred);
	if (cred->principal != nullptr && cred->principal_obtained >= cred->username_obtained) {
		return false;
	}
	const char *user = cli_credentials_get_username(cred);
	return user != nullptr && user[0] == '\0';
}

KORVI_EXPORT bool cli_credentials_authentication_requested(struct cli_credentials *cred) noexcept
{
	if (cred->bind_dn != nullptr || cred->forced_sasl_mech != nullptr) {
		return true;
	}
	if (cli_credentials_is_anonymous(cred)) {
		return false;
	}
	if (cred->principal_obtained == OBTAINED_SPECIFIED || cred->username_obtained == OBTAINED_SPECIFIED) {
		return true;
	}
	if (cred->kerberos_state == KERBEROS_REQUIRED) {
		return true;
	}
	return (cred->gensec_features & (GENSEC_FEATURE_NTLM_CCACHE | GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL)) != 0;
}

// ---- names ----

KORVI_EXPORT void cli_credentials_get_ntlm_username_domain(struct cli_credentials *cred, HPOOL_CTX *mem_ctx,
                                                           const char **username, const char **domain) noexcept
{
	if (cred->principal_obtained > cred->username_obtained) {
		*username = cli_credentials_get_principal(cred, mem_ctx);
		*domain = hpool_strdup(mem_ctx, "");
		return;
	}
	*username = cli_credentials_get_username(cred);
	*domain = cli_credentials_get_domain(cred);
}

KORVI_EXPORT char *cli_credentials_get_unparsed_name(struct cli_credentials *cred, HPOOL_CTX *mem_ctx) noexcept
{
	if (cred->bind_dn != nullptr) {
		return hpool_strdup(mem_ctx, cred->bind_dn);
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return nullptr;
	}
	const char *user = nullptr, *dom = nullptr;
	cli_credentials_get_ntlm_username_domain(cred, tmp, &user, &dom);
	char *r;
	if (dom != nullptr && dom[0] != '\0') {
		r = hpool_asprintf(mem_ctx, "%s\\%s", dom, user ? user : "");
	} else {
		r = hpool_strdup(mem_ctx, user ? user : "");
	}
	hpool_free(tmp);
	return r;
}

KORVI_EXPORT void cli_credentials_parse_string(struct cli_credentials *cred, const char *data,
                                               enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return;
	}
	if (data == nullptr) {
		return;
	}
	if (strcmp(data, "%") == 0) {
		cli_credentials_set_anonymous(cred);
		return;
	}
	char *uname = secret_strdup(cred, data, "cli_credentials_parse_string");
	if (uname == nullptr) {
		return;
	}
	char *p = strchr_m(uname, '%');
	if (p != nullptr) {
		*p = '\0';
		cli_credentials_set_password(cred, p + 1, obtained);
	}
	if ((p = strchr_m(uname, '@')) != nullptr) {
		cli_credentials_set_principal(cred, uname, obtained);
		*p = '\0';
		cli_credentials_set_realm(cred, p + 1, obtained);
		secret_free(uname);
		return;
	}
	if ((p = strchr_m(uname, '\\')) != nullptr || (p = strchr_m(uname, '/')) != nullptr) {
		*p = '\0';
		cli_credentials_set_domain(cred, uname, obtained);
		cli_credentials_set_username(cred, p + 1, obtained);
		secret_free(uname);
		return;
	}
	cli_credentials_set_username(cred, uname, obtained);
	secret_free(uname);
}

// ---- configuration, environment, files ----

KORVI_EXPORT void cli_credentials_set_conf(struct cli_credentials *cred, struct loadparm_context *lp_ctx) noexcept
{
	cli_credentials_set_username(cred, "", OBTAINED_NONE);
	cli_credentials_set_domain(cred, lpcfg_workgroup(lp_ctx),
	                           lpcfg_parm_is_cmdline(lp_ctx, "workgroup") ? OBTAINED_SPECIFIED : OBTAINED_NONE);
	cli_credentials_set_workstation(cred, lpcfg_netbios_name(lp_ctx),
	                                lpcfg_parm_is_cmdline(lp_ctx, "netbios name") ? OBTAINED_SPECIFIED
	                                                                              : OBTAINED_NONE);
	cli_credentials_set_realm(cred, lpcfg_realm(lp_ctx),
	                          lpcfg_parm_is_cmdline(lp_ctx, "realm") ? OBTAINED_SPECIFIED : OBTAINED_NONE);
}

KORVI_EXPORT void cli_credentials_guess(struct cli_credentials *cred, struct loadparm_context *lp_ctx) noexcept
{
	if (lp_ctx != nullptr) {
		cli_credentials_set_conf(cred, lp_ctx);
	}
	const char *v = getenv("LOGNAME");
	if (v != nullptr) {
		cli_credentials_set_username(cred, v, OBTAINED_ENVIRONMENT);
	}
	char *user = getenv("USER");
	if (user != nullptr) {
		cli_credentials_parse_string(cred, user, OBTAINED_ENVIRONMENT);
		char *p = strchr_m(user, '%');
		if (p != nullptr) {
			// The password leaves the process environment too.
			explicit_bzero(p, strlen(p));
		}
	}
	v = getenv("PASSWD");
	if (v != nullptr) {
		cli_credentials_set_password(cred, v, OBTAINED_ENVIRONMENT);
	}
	v = getenv("PASSWD_FD");
	if (v != nullptr) {
		cli_credentials_parse_password_fd(cred, atoi(v), OBTAINED_FILE);
	}
	v = getenv("PASSWD_FILE");
	if (v != nullptr && v[0] != '\0') {
		cli_credentials_parse_password_file(cred, v, OBTAINED_FILE);
	}
	if (cred->kerberos_state != KERBEROS_DISABLED && g_hooks != nullptr && g_hooks->set_ccache != nullptr) {
		(void)g_hooks->set_ccache(cred, lp_ctx, nullptr, OBTAINED_FILE);
	}
}

KORVI_EXPORT bool cli_credentials_parse_file(struct cli_credentials *cred, const char *file,
                                             enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	int numlines = 0;
	char **lines = file_lines_load(file, &numlines, 0, nullptr);
	if (lines == nullptr) {
		d_printf("ERROR: Unable to open credentials file!\n");
		return false;
	}
	for (int i = 0; i < numlines; i++) {
		char *line = lines[i];
		if (line == nullptr || line[0] == '\0') {
			continue;
		}
		char *eq = strchr(line, '=');
		if (eq == nullptr) {
			continue;
		}
		size_t len = strlen(line);
		*eq = '\0';
		const char *val = eq + 1;
		while (*val == ' ' || *val == '\t') {
			val++;
		}
		if (strwicmp("password", line) == 0) {
			cli_credentials_set_password(cred, val, obtained);
		} else if (strwicmp("username", line) == 0) {
			cli_credentials_set_username(cred, val, obtained);
		} else if (strwicmp("domain", line) == 0) {
			cli_credentials_set_domain(cred, val, obtained);
		} else if (strwicmp("realm", line) == 0) {
			cli_credentials_set_realm(cred, val, obtained);
		}
		explicit_bzero(line, len);
	}
	hpool_free(lines);
	return true;
}

KORVI_EXPORT bool cli_credentials_parse_password_fd(struct cli_credentials *cred, int fd,
                                                    enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	char pass[128];
	size_t n = 0;
	while (n < sizeof(pass) - 1) {
		char c;
		ssize_t r = read(fd, &c, 1);
		if (r < 0) {
			if (errno == EINTR) {
				continue;
			}
			fprintf(stderr, "Error reading password from file descriptor %d: %s\n", fd, strerror(errno));
			explicit_bzero(pass, sizeof(pass));
			return false;
		}
		if (r == 0 || c == '\n' || c == '\0') {
			break;
		}
		pass[n++] = c;
	}
	pass[n] = '\0';
	if (n == 0) {
		fprintf(stderr, "Error reading password from file descriptor %d: %s\n", fd, "empty password\n");
		return false;
	}
	cli_credentials_set_password(cred, pass, obtained);
	explicit_bzero(pass, sizeof(pass));
	return true;
}

KORVI_EXPORT bool cli_credentials_parse_password_file(struct cli_credentials *cred, const char *file,
                                                      enum credentials_obtained obtained) noexcept
{
	if (!korvi::enum_in(obtained, OBTAINED_NONE, OBTAINED_SPECIFIED)) {
		return false;
	}
	int fd = open(file, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "Error opening password file %s: %s\n", file, strerror(errno));
		return false;
	}
	bool ok = cli_credentials_parse_password_fd(cred, fd, obtained);
	close(fd);
	return ok;
}

// ---- hashes ----

KORVI_EXPORT struct samr_Password *cli_credentials_get_nt_hash(struct cli_credentials *cred,
                                                               HPOOL_CTX *mem_ctx) noexcept
{
	if (cred->nt_hash != nullptr) {
		return (struct samr_Password *)secret_memdup(mem_ctx, cred->nt_hash, sizeof(struct samr_Password));
	}
	const char *pw = cli_credentials_get_password(cred);
	if (pw == nullptr) {
		return nullptr;
	}
	uint8_t tmp[16];
	E_md4hash(pw, tmp);
	struct samr_Password *h = (struct samr_Password *)secret_memdup(mem_ctx, tmp, sizeof(tmp));
	explicit_bzero(tmp, sizeof(tmp));
	return h;
}

KORVI_EXPORT struct samr_Password *cli_credentials_get_old_nt_hash(struct cli_credentials *cred,
                                                                   HPOOL_CTX *mem_ctx) noexcept
{
	if (cred->old_nt_hash != nullptr) {
		return (struct samr_Password *)secret_memdup(mem_ctx, cred->old_nt_hash, sizeof(struct samr_Password));
	}
	const char *pw = cli_credentials_get_old_password(cred);
	if (pw == nullptr) {
		return nullptr;
	}
	uint8_t tmp[16];
	E_md4hash(pw, tmp);
	struct samr_Password *h = (struct samr_Password *)secret_memdup(mem_ctx, tmp, sizeof(tmp));
	explicit_bzero(tmp, sizeof(tmp));
	return h;
}

KORVI_END_DECLS
