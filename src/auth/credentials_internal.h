// The credentials record and the hooks through which the Kerberos and
// machine-account code, built later, reach it.
#pragma once

#include <korvi/credentials.h>
#include <korvi/gen/ndr_samr.h>

struct cli_credentials {
	enum credentials_obtained workstation_obtained;
	enum credentials_obtained username_obtained;
	enum credentials_obtained password_obtained;
	enum credentials_obtained domain_obtained;
	enum credentials_obtained realm_obtained;
	enum credentials_obtained ccache_obtained;
	enum credentials_obtained client_gss_creds_obtained;
	enum credentials_obtained principal_obtained;
	enum credentials_obtained keytab_obtained;
	enum credentials_obtained server_gss_creds_obtained;
	enum credentials_obtained ccache_min_obtained;
	enum credentials_obtained client_gss_creds_min_obtained;

	const char *workstation;
	const char *username;
	const char *password;
	const char *old_password;
	const char *domain;
	const char *realm;
	const char *principal;
	char *salt_principal;
	char *impersonate_principal;
	char *self_service;
	char *target_service;
	const char *bind_dn;

	struct samr_Password *nt_hash;
	struct samr_Password *old_nt_hash;
	DATA_BLOB lm_response;
	DATA_BLOB nt_response;

	// Kerberos containers, held by reference (filled by the Kerberos code).
	void *ccache;
	void *client_gss_creds;
	void *keytab;
	void *server_gss_creds;

	cli_credentials_callback_fn workstation_callback;
	cli_credentials_callback_fn password_callback;
	cli_credentials_callback_fn username_callback;
	cli_credentials_callback_fn domain_callback;
	cli_credentials_callback_fn realm_callback;
	cli_credentials_callback_fn principal_callback;
	void *callback_data;

	struct netlogon_creds_CredentialState *netlogon_creds;
	uint32_t secure_channel_type;
	int kvno;
	time_t password_last_changed_time;
	void *krb5_context;

	bool machine_account_pending;
	struct loadparm_context *pending_lp_ctx;
	bool is_machine_account;
	enum credentials_use_kerberos kerberos_state;
	enum credentials_forwardable krb_forwardable;
	char *forced_sasl_mech;
	uint32_t gensec_features;
	int password_prompts_left;
	bool in_callback;
	// password is our own wiped copy (not a callback's answer)
	bool password_owned;
	// a shallow copy: the secrets belong to the original
	bool shares_secrets;
};

namespace korvi::auth {

// Filled by the Kerberos and machine-account code when it is built in.
struct credentials_hooks {
	// Loads the machine account (clears machine_account_pending first).
	NTSTATUS (*set_machine_account)(struct cli_credentials *cred, struct loadparm_context *lp_ctx);
	// Adopts the default credential cache; failures are ignored by the caller.
	int (*set_ccache)(struct cli_credentials *cred, struct loadparm_context *lp_ctx, const char *name,
	                  enum credentials_obtained obtained);
};
void set_credentials_hooks(const credentials_hooks *hooks) noexcept;

// Copies of secrets: wiped when freed or replaced.
char *secret_strdup(const void *ctx, const char *s, const char *name) noexcept;
void secret_free(const void *p) noexcept;
void *secret_memdup(const void *ctx, const void *p, size_t n) noexcept;

} // namespace korvi::auth
