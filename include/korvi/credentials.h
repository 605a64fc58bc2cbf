/* The credentials object: who a client authenticates as (user, domain,
 * realm, workstation, password or NT hash, principal, bind DN, netlogon
 * state), each item with the trust level of its source, and the NTLM
 * responses computed from the secret.
 *
 * Passwords, hashes and stored responses are wiped when they are replaced
 * and when the object is freed; none of them is ever logged.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_CREDENTIALS_H
#define KORVI_CREDENTIALS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <korvi/credentials_kerberos.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>
#include <korvi/util_time.h>

KORVI_BEGIN_DECLS

struct cli_credentials;
struct loadparm_context;
struct netlogon_creds_CredentialState;
struct samr_Password;

enum credentials_obtained {
	OBTAINED_NONE = 0,
	OBTAINED_CALLBACK = 1,
	OBTAINED_ENVIRONMENT = 2,
	OBTAINED_FILE = 3,
	OBTAINED_CALLBACK_RESULT = 4,
	OBTAINED_SPECIFIED = 5
};

/* enum credentials_use_kerberos: <korvi/credentials_kerberos.h> */

enum credentials_forwardable {
	FORWARDABLE_DEFAULT = 0,
	FORWARDABLE_NO = 1,
	FORWARDABLE_YES = 2
};

/* Response kinds asked of cli_credentials_get_ntlm_response (in/out). */
#define CRED_RESPONSE_NTLM2  0x1
#define CRED_RESPONSE_NTLMV2 0x2
#define CRED_RESPONSE_LM     0x4
#define CRED_RESPONSE_NTLM   0x8

/* An item's value computed on first read; the callback owns where it lives. */
typedef const char *(*cli_credentials_callback_fn)(struct cli_credentials *cred);

/* ---- life cycle ---- */

/* A new empty object under mem_ctx (caller owns); NULL when out of memory. */
KORVI_EXPORT struct cli_credentials *cli_credentials_init(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* A new anonymous object under mem_ctx; NULL when out of memory. */
KORVI_EXPORT struct cli_credentials *cli_credentials_init_anon(HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* A new object sharing every value of src (must not outlive src); NULL on no memory. */
KORVI_EXPORT struct cli_credentials *cli_credentials_shallow_copy(HPOOL_CTX *mem_ctx,
                                                                  struct cli_credentials *src) KORVI_NOEXCEPT;
/* Stores the pointer for callbacks; never dereferences it. */
KORVI_EXPORT void cli_credentials_set_callback_data(struct cli_credentials *cred, void *callback_data) KORVI_NOEXCEPT;
/* The stored callback pointer, or NULL. */
KORVI_EXPORT void *_cli_credentials_callback_data(struct cli_credentials *cred) KORVI_NOEXCEPT;

/* ---- items with a level ----
 * Getters return values owned by the object (valid until it is freed or,
 * for passwords, until the password is replaced); NULL when unset.
 * Setters copy; they return false, changing nothing, when a value of a
 * higher level is stored or the copy cannot be allocated. Callbacks are
 * registered only while the item is unset (false otherwise). */
KORVI_EXPORT const char *cli_credentials_get_username(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_username(struct cli_credentials *cred, const char *val,
                                               enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_username_callback(struct cli_credentials *cred,
                                                        cli_credentials_callback_fn cb) KORVI_NOEXCEPT;
KORVI_EXPORT const char *cli_credentials_get_password(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_password(struct cli_credentials *cred, const char *val,
                                               enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_password_callback(struct cli_credentials *cred,
                                                        cli_credentials_callback_fn cb) KORVI_NOEXCEPT;
KORVI_EXPORT const char *cli_credentials_get_domain(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_domain(struct cli_credentials *cred, const char *val,
                                             enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_domain_callback(struct cli_credentials *cred,
                                                      cli_credentials_callback_fn cb) KORVI_NOEXCEPT;
KORVI_EXPORT const char *cli_credentials_get_realm(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_realm(struct cli_credentials *cred, const char *val,
                                            enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_realm_callback(struct cli_credentials *cred,
                                                     cli_credentials_callback_fn cb) KORVI_NOEXCEPT;
KORVI_EXPORT const char *cli_credentials_get_workstation(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_workstation(struct cli_credentials *cred, const char *val,
                                                  enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_workstation_callback(struct cli_credentials *cred,
                                                           cli_credentials_callback_fn cb) KORVI_NOEXCEPT;
/* A new string under mem_ctx (caller owns): the principal or user@domain/realm;
 * NULL when unset or out of memory. */
KORVI_EXPORT char *cli_credentials_get_principal(struct cli_credentials *cred, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT char *cli_credentials_get_principal_and_obtained(struct cli_credentials *cred, HPOOL_CTX *mem_ctx,
                                                              enum credentials_obtained *obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_principal(struct cli_credentials *cred, const char *val,
                                                enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_principal_callback(struct cli_credentials *cred,
                                                         cli_credentials_callback_fn cb) KORVI_NOEXCEPT;

/* ---- other items ---- */

/* The old password (owned by the object) or NULL. */
KORVI_EXPORT const char *cli_credentials_get_old_password(struct cli_credentials *cred) KORVI_NOEXCEPT;
/* Always replaces (no level); false only when the copy cannot be made. */
KORVI_EXPORT bool cli_credentials_set_old_password(struct cli_credentials *cred, const char *val,
                                                   enum credentials_obtained obtained) KORVI_NOEXCEPT;
/* A new 16-byte hash under mem_ctx (caller owns, wipe before freeing); NULL
 * when no secret is known or out of memory. */
KORVI_EXPORT struct samr_Password *cli_credentials_get_nt_hash(struct cli_credentials *cred,
                                                               HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct samr_Password *cli_credentials_get_old_nt_hash(struct cli_credentials *cred,
                                                                   HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* Always applies; false only when out of memory. */
KORVI_EXPORT bool cli_credentials_set_bind_dn(struct cli_credentials *cred, const char *bind_dn) KORVI_NOEXCEPT;
/* The bind DN (owned by the object) or NULL. */
KORVI_EXPORT const char *cli_credentials_get_bind_dn(struct cli_credentials *cred) KORVI_NOEXCEPT;
/* Plain field accessors; they never fail. */
KORVI_EXPORT void cli_credentials_set_kerberos_state(struct cli_credentials *cred,
                                                     enum credentials_use_kerberos state) KORVI_NOEXCEPT;
KORVI_EXPORT enum credentials_use_kerberos
cli_credentials_get_kerberos_state(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT void cli_credentials_set_krb_forwardable(struct cli_credentials *cred,
                                                      enum credentials_forwardable f) KORVI_NOEXCEPT;
KORVI_EXPORT enum credentials_forwardable
cli_credentials_get_krb_forwardable(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT void cli_credentials_set_gensec_features(struct cli_credentials *cred,
                                                      uint32_t gensec_features) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t cli_credentials_get_gensec_features(struct cli_credentials *cred) KORVI_NOEXCEPT;
/* Replaces (and frees) the forced mechanism; false when out of memory, the old one kept. */
KORVI_EXPORT bool cli_credentials_set_forced_sasl_mech(struct cli_credentials *cred,
                                                       const char *sasl_mech) KORVI_NOEXCEPT;
/* The forced SASL mechanism (owned by the object) or NULL. */
KORVI_EXPORT const char *cli_credentials_get_forced_sasl_mech(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT void cli_credentials_set_secure_channel_type(struct cli_credentials *cred,
                                                          uint32_t secure_channel_type) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t cli_credentials_get_secure_channel_type(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT void cli_credentials_set_password_last_changed_time(struct cli_credentials *cred,
                                                                 time_t last_change) KORVI_NOEXCEPT;
KORVI_EXPORT time_t cli_credentials_get_password_last_changed_time(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT void cli_credentials_set_kvno(struct cli_credentials *cred, int kvno) KORVI_NOEXCEPT;
KORVI_EXPORT int cli_credentials_get_kvno(struct cli_credentials *cred) KORVI_NOEXCEPT;
/* Replace (and free) the stored principal strings; false when out of memory, old value kept. */
KORVI_EXPORT bool cli_credentials_set_salt_principal(struct cli_credentials *cred,
                                                     const char *principal) KORVI_NOEXCEPT;
KORVI_EXPORT const char *cli_credentials_get_salt_principal(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_impersonate_principal(struct cli_credentials *cred, const char *principal,
                                                            const char *self_service) KORVI_NOEXCEPT;
KORVI_EXPORT const char *cli_credentials_get_impersonate_principal(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT const char *cli_credentials_get_self_service(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_target_service(struct cli_credentials *cred,
                                                     const char *target_service) KORVI_NOEXCEPT;
KORVI_EXPORT const char *cli_credentials_get_target_service(struct cli_credentials *cred) KORVI_NOEXCEPT;
/* Stores a private copy (NULL clears); false when the copy fails (old state kept). */
KORVI_EXPORT bool
cli_credentials_set_netlogon_creds(struct cli_credentials *cred,
                                   const struct netlogon_creds_CredentialState *netlogon_creds) KORVI_NOEXCEPT;
/* The stored copy (owned by the object) or NULL. */
KORVI_EXPORT struct netlogon_creds_CredentialState *
cli_credentials_get_netlogon_creds(struct cli_credentials *cred) KORVI_NOEXCEPT;
/* The next read of an item loads the machine account of lp_ctx first; cred holds a reference on lp_ctx until
 * then (the caller may free its own). */
KORVI_EXPORT void cli_credentials_set_machine_account_pending(struct cli_credentials *cred,
                                                              struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;

/* ---- anonymous, parsing, guessing ---- */

/* Makes the object anonymous; never fails on a valid object. */
KORVI_EXPORT void cli_credentials_set_anonymous(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_is_anonymous(struct cli_credentials *cred) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_authentication_requested(struct cli_credentials *cred) KORVI_NOEXCEPT;
/* "DOM\\user%pw", "DOM/user", "user@REALM", "%"; each part follows the setter rule.
 * The working copy is wiped; never logs the text. */
KORVI_EXPORT void cli_credentials_parse_string(struct cli_credentials *cred, const char *data,
                                               enum credentials_obtained obtained) KORVI_NOEXCEPT;
/* A new string under mem_ctx ("DOMAIN\\user", user, or the bind DN); NULL on no memory. */
KORVI_EXPORT char *cli_credentials_get_unparsed_name(struct cli_credentials *cred, HPOOL_CTX *mem_ctx) KORVI_NOEXCEPT;
/* *username, *domain: new under mem_ctx or owned by the object; NULL when unset. */
KORVI_EXPORT void cli_credentials_get_ntlm_username_domain(struct cli_credentials *cred, HPOOL_CTX *mem_ctx,
                                                           const char **username, const char **domain) KORVI_NOEXCEPT;
/* Workgroup, NetBIOS name and realm as defaults (or as specified on the command line). */
KORVI_EXPORT void cli_credentials_set_conf(struct cli_credentials *cred,
                                           struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* Configuration, LOGNAME, USER, PASSWD, PASSWD_FD, PASSWD_FILE; failures only leave items unset. */
KORVI_EXPORT void cli_credentials_guess(struct cli_credentials *cred, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* name = value lines; false when the file cannot be read. The read lines are wiped. */
KORVI_EXPORT bool cli_credentials_parse_file(struct cli_credentials *cred, const char *file,
                                             enum credentials_obtained obtained) KORVI_NOEXCEPT;
/* One password line of the file or descriptor; false (message on stderr) on an error or an empty password. */
KORVI_EXPORT bool cli_credentials_parse_password_file(struct cli_credentials *cred, const char *file,
                                                      enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_parse_password_fd(struct cli_credentials *cred, int fd,
                                                    enum credentials_obtained obtained) KORVI_NOEXCEPT;
/* True when the password callback is re-armed for another try. */
KORVI_EXPORT bool cli_credentials_wrong_password(struct cli_credentials *cred) KORVI_NOEXCEPT;
/* Drops cached Kerberos material obtained at or below the level. */
KORVI_EXPORT void cli_credentials_invalidate_ccache(struct cli_credentials *cred,
                                                    enum credentials_obtained obtained) KORVI_NOEXCEPT;

/* ---- NTLM ---- */

/* Outputs are under mem_ctx (stored responses: the object's own blobs).
 * NT_STATUS_ACCESS_DENIED when Kerberos is required, NT_STATUS_INVALID_PARAMETER
 * for NTLMv2 without target information, NT_STATUS_NO_MEMORY. Outputs are
 * written only on success; no key or response is logged. */
KORVI_EXPORT NTSTATUS cli_credentials_get_ntlm_response(struct cli_credentials *cred, HPOOL_CTX *mem_ctx, int *flags,
                                                        DATA_BLOB challenge, const NTTIME *server_timestamp,
                                                        DATA_BLOB target_info, DATA_BLOB *_lm_response,
                                                        DATA_BLOB *_nt_response, DATA_BLOB *_lm_session_key,
                                                        DATA_BLOB *_session_key) KORVI_NOEXCEPT;
/* Secret setters: false when a higher level holds the secret, the text does
 * not convert or a copy cannot be made (nothing changed then). */
KORVI_EXPORT bool cli_credentials_set_utf16_password(struct cli_credentials *cred, const DATA_BLOB *password_utf16,
                                                     enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_old_utf16_password(struct cli_credentials *cred,
                                                         const DATA_BLOB *password_utf16) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_nt_hash(struct cli_credentials *cred, const struct samr_Password *nt_hash,
                                              enum credentials_obtained obtained) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_old_nt_hash(struct cli_credentials *cred,
                                                  const struct samr_Password *nt_hash) KORVI_NOEXCEPT;
KORVI_EXPORT bool cli_credentials_set_ntlm_response(struct cli_credentials *cred, const DATA_BLOB *lm_response,
                                                    const DATA_BLOB *nt_response,
                                                    enum credentials_obtained obtained) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
