/* Server-side password checks: the authentication context with its chain of
 * password-check methods, the logon record the caller fills, the mapping
 * of logon names and password forms, and the session information made from
 * a successful logon.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_AUTH4_H
#define KORVI_AUTH4_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/auth_server_context.h>
#include <korvi/data_blob.h>
#include <korvi/export.h>
#include <korvi/gen/ndr_auth.h>
#include <korvi/gen/ndr_netlogon.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct kloop_context;
struct kloop_req;
struct imessaging_context;
struct loadparm_context;
struct vrx_context;
struct vrx_message;
struct vrx_dn;
struct tsocket_address;
struct auth4_context;
struct auth_method_context;

/* enum auth_password_form, the logon-record and session-information
 * flags: <korvi/auth_server_context.h> */

/* Method flags: the method checks the local SAM database. */
#define AUTH_METHOD_SAM 0x01

/* struct auth_usersupplied_info: <korvi/auth_server_context.h> */

/* A backend's operations. want_check answers NT_STATUS_OK to check the user,
 * NT_STATUS_NOT_IMPLEMENTED to pass; check_password answers with a user info
 * under mem_ctx, NT_STATUS_NOT_IMPLEMENTED or the failure. */
struct auth_operations {
	const char *name;
	NTSTATUS(*want_check)
	(struct auth_method_context *ctx, HPOOL_CTX *mem_ctx, const struct auth_usersupplied_info *user_info);
	NTSTATUS(*check_password)
	(struct auth_method_context *ctx, HPOOL_CTX *mem_ctx, const struct auth_usersupplied_info *user_info,
	 struct auth_user_info_dc **user_info_dc);
	NTSTATUS(*get_user_info_dc_principal)
	(HPOOL_CTX *mem_ctx, struct auth4_context *auth_ctx, const char *principal, struct vrx_dn *user_dn,
	 struct auth_user_info_dc **user_info_dc);
	uint32_t flags;
};

/* One method of a context's chain; the head's prev is the last element. */
struct auth_method_context {
	struct auth_method_context *prev, *next;
	struct auth4_context *auth_ctx;
	const struct auth_operations *ops;
	uint32_t position;
	void *private_data;
};

/* struct auth4_context: <korvi/auth_server_context.h> */

/* Sizes of the records as this build lays them out. */
struct auth_interface_sizes {
	uint32_t interface_version;
	uint32_t sizeof_auth_operations;
	uint32_t sizeof_auth_method_context;
	uint32_t sizeof_auth4_context;
	uint32_t sizeof_auth_usersupplied_info;
	uint32_t sizeof_auth_user_info_dc;
};

/* ---- registry and context ---- */

/* Registers the built-in backends once per process; always 0. */
KORVI_EXPORT int auth4_init(void) KORVI_NOEXCEPT;
/* The backend groups auth4_init registers, in its order: "sam" then
 * "sam_ignoredomain"; "anonymous"; "nssgate" then "nssgate_xgclient";
 * "name_to_ntstatus"; "unix". Each logs its own failure and returns the
 * registration's status (NT_STATUS_OBJECT_NAME_COLLISION when already
 * registered); none allocates anything its caller must free. */
KORVI_EXPORT NTSTATUS auth4_sam_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth4_anonymous_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth4_nssgate_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth4_developer_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth4_unix_init(void) KORVI_NOEXCEPT;
/* Keeps its own copy of ops (and of its name) for the process's life;
 * NT_STATUS_OBJECT_NAME_COLLISION for a taken name, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS auth_register(const struct auth_operations *ops) KORVI_NOEXCEPT;
/* The registry's copy (never free it) or NULL; exact byte comparison. */
KORVI_EXPORT const struct auth_operations *auth_backend_byname(const char *name) KORVI_NOEXCEPT;
/* A constant record; never NULL. */
KORVI_EXPORT const struct auth_interface_sizes *auth_interface_version(void) KORVI_NOEXCEPT;
/* The server role's default chain as a list under mem_ctx (caller owns);
 * NULL for a role without one or when out of memory. */
KORVI_EXPORT const char **auth_methods_from_lp(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* *auth_ctx: new under mem_ctx (caller owns); untouched on failure:
 * NT_STATUS_INTERNAL_ERROR without an event context or for an unknown
 * method name, NT_STATUS_NO_MEMORY. A NULL sam_ctx opens the default SAM
 * database (sam_ctx stays NULL when that fails). ev, msg, lp_ctx and a given
 * sam_ctx are not held: the caller keeps them alive until it has freed
 * *auth_ctx. */
KORVI_EXPORT NTSTATUS auth_context_create_methods(HPOOL_CTX *mem_ctx, const char *const *methods,
                                                  struct kloop_context *ev, struct imessaging_context *msg,
                                                  struct loadparm_context *lp_ctx, struct vrx_context *sam_ctx,
                                                  struct auth4_context **auth_ctx) KORVI_NOEXCEPT;
/* As above with the server role's chain; NT_STATUS_INVALID_PARAMETER for a
 * role without one. */
KORVI_EXPORT NTSTATUS auth_context_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct imessaging_context *msg,
                                          struct loadparm_context *lp_ctx,
                                          struct auth4_context **auth_ctx) KORVI_NOEXCEPT;

/* ---- password checks ---- */

/* A request under mem_ctx (caller owns) or NULL; user_info must outlive it. */
KORVI_EXPORT struct kloop_req *auth_check_password_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                        struct auth4_context *auth_ctx,
                                                        const struct auth_usersupplied_info *user_info) KORVI_NOEXCEPT;
/* *user_info_dc: moved under mem_ctx on NT_STATUS_OK, untouched otherwise. */
KORVI_EXPORT NTSTATUS auth_check_password_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                               struct auth_user_info_dc **user_info_dc) KORVI_NOEXCEPT;
/* The synchronous check on the context's loop; result as the recv. A
 * backend that calls another process ("nssgate") waits in a nested turn of
 * that loop, which must then allow nesting (kloop_loop_allow_nesting). */
KORVI_EXPORT NTSTATUS auth_check_password(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                          const struct auth_usersupplied_info *user_info,
                                          struct auth_user_info_dc **user_info_dc) KORVI_NOEXCEPT;
/* As auth_check_password; *server_returned_info is the user info and the
 * asked-for session keys are moved out of it, all under mem_ctx. */
KORVI_EXPORT NTSTATUS auth_check_password_wrapper(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                                  const struct auth_usersupplied_info *user_info,
                                                  void **server_returned_info, DATA_BLOB *user_session_key,
                                                  DATA_BLOB *lm_session_key) KORVI_NOEXCEPT;
/* Fills chal with the context's challenge (made on first need).
 * NT_STATUS_INTERNAL_ERROR when a caller's label stands without a usable
 * challenge; NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS auth_get_challenge(struct auth4_context *auth_ctx, uint8_t chal[8]) KORVI_NOEXCEPT;
/* Copies both first; on NT_STATUS_NO_MEMORY the old pair stays. */
KORVI_EXPORT NTSTATUS auth_context_set_challenge(struct auth4_context *auth_ctx, const uint8_t chal[8],
                                                 const char *set_by) KORVI_NOEXCEPT;
/* Always NT_STATUS_NOT_IMPLEMENTED; reads no argument. */
KORVI_EXPORT NTSTATUS auth_get_challenge_not_implemented(struct auth4_context *auth_ctx,
                                                         uint8_t chal[8]) KORVI_NOEXCEPT;

/* ---- session information from a check ---- */

/* server_returned_info must be a struct auth_user_info_dc (else the process
 * aborts). *session_info: new under mem_ctx, NULL on failure. */
KORVI_EXPORT NTSTATUS auth_generate_session_info_wrapper(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                                         void *server_returned_info, const char *original_user_name,
                                                         uint32_t session_info_flags,
                                                         struct auth_session_info **session_info) KORVI_NOEXCEPT;
/* smb_krb5_context is a struct smb_krb5_context; a NULL pac_blob asks the
 * methods by principal. *session_info: new under mem_ctx. */
KORVI_EXPORT NTSTATUS auth_generate_session_info_pac(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                                     void *smb_krb5_context, const DATA_BLOB *pac_blob,
                                                     const char *principal_name,
                                                     const struct tsocket_address *remote_address,
                                                     uint32_t session_info_flags,
                                                     struct auth_session_info **session_info) KORVI_NOEXCEPT;
/* NT_STATUS_NOT_IMPLEMENTED when no method knows the principal. */
KORVI_EXPORT NTSTATUS auth_generate_session_info_principal(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
                                                           const char *principal, struct vrx_dn *user_dn,
                                                           uint32_t session_info_flags,
                                                           struct auth_session_info **session_info) KORVI_NOEXCEPT;
/* One call for a name and a plain password, names used as given;
 * *session_info (when asked for) new under mem_ctx. */
KORVI_EXPORT NTSTATUS authenticate_username_pw(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                               struct imessaging_context *msg, struct loadparm_context *lp_ctx,
                                               const char *nt4_domain, const char *nt4_username, const char *password,
                                               const uint32_t logon_parameters,
                                               struct auth_session_info **session_info) KORVI_NOEXCEPT;

/* ---- names and password forms ---- */

/* *user_info_mapped: new under mem_ctx, pointing into user_info_in (which
 * must outlive it and is never changed). Without a SAM database the client
 * names are split locally. NT_STATUS_NO_SUCH_USER for an unusable crack,
 * the NTSTATUS of a failed crack, NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS map_user_info(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, const char *default_domain,
                                    const struct auth_usersupplied_info *user_info_in,
                                    struct auth_usersupplied_info **user_info_mapped) KORVI_NOEXCEPT;
/* *user_info_encrypted: user_info_in itself when it has the target form,
 * else a copy under mem_ctx pointing into it (which must outlive it); the
 * copy's own hashes are wiped when it is freed.
 * NT_STATUS_INVALID_PARAMETER for a conversion that cannot be made; the
 * challenge's failure; NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS encrypt_user_info(HPOOL_CTX *mem_ctx, struct auth4_context *auth_ctx,
                                        enum auth_password_form to_state,
                                        const struct auth_usersupplied_info *user_info_in,
                                        const struct auth_usersupplied_info **user_info_encrypted) KORVI_NOEXCEPT;

/* ---- session information ---- */

struct dom_sid;
struct security_token;
struct security_unix_token;

/* *session_info: new under mem_ctx (caller owns); it refers to (and keeps
 * alive) the user info's info and SIDs. A NULL sam_ctx adds no local groups;
 * a NULL lp_ctx needs SESSION_INFO_SIMPLE_PRIVILEGES. Untouched on failure. */
KORVI_EXPORT NTSTATUS auth_generate_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                 struct vrx_context *sam_ctx,
                                                 const struct auth_user_info_dc *user_info_dc,
                                                 uint32_t session_info_flags,
                                                 struct auth_session_info **session_info) KORVI_NOEXCEPT;
/* Fills unix_token and unix_info (under session_info) through the
 * identity-mapping daemon. */
KORVI_EXPORT NTSTATUS auth_session_info_fill_unix(struct kloop_context *ev, struct loadparm_context *lp_ctx,
                                                  const char *original_user_name,
                                                  struct auth_session_info *session_info) KORVI_NOEXCEPT;
/* *sec: new under mem_ctx. NT_STATUS_ACCESS_DENIED for fewer than two SIDs,
 * NT_STATUS_INVALID_SID for a SID without the needed id type. */
KORVI_EXPORT NTSTATUS security_token_to_unix_token(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct security_token *token,
                                                   struct security_unix_token **sec) KORVI_NOEXCEPT;
/* The input is TRUSTED: it must come only from a privileged local socket
 * (a peer running as root or the server itself), never from a network
 * client, because it carries a finished token and delegated credentials.
 * Moves the record's session info under mem_ctx and returns it; NULL with
 * *reason (static or under mem_ctx) on failure. */
KORVI_EXPORT struct auth_session_info *
auth_session_info_from_transport(HPOOL_CTX *mem_ctx, struct auth_session_info_transport *session_info_transport,
                                 struct loadparm_context *lp_ctx, const char **reason) KORVI_NOEXCEPT;
/* *transport_out: new under mem_ctx, referring to session_info; delegated
 * GSS-API credentials exported when there are any. */
KORVI_EXPORT NTSTATUS auth_session_info_transport_from_session(
        HPOOL_CTX *mem_ctx, struct auth_session_info *session_info, struct kloop_context *event_ctx,
        struct loadparm_context *lp_ctx, struct auth_session_info_transport **transport_out) KORVI_NOEXCEPT;
/* Logs the token at dbg_lev; never changes anything. */
KORVI_EXPORT void auth_session_info_debug(int dbg_lev, const struct auth_session_info *session_info) KORVI_NOEXCEPT;
/* The fixed user infos, new under mem_ctx; NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS auth_system_user_info_dc(HPOOL_CTX *mem_ctx, const char *netbios_name,
                                               struct auth_user_info_dc **user_info_dc) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_anonymous_user_info_dc(HPOOL_CTX *mem_ctx, const char *netbios_name,
                                                  struct auth_user_info_dc **user_info_dc) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_domain_admin_user_info_dc(HPOOL_CTX *mem_ctx, const char *netbios_name,
                                                     const char *domain_name, struct dom_sid *domain_sid,
                                                     struct auth_user_info_dc **user_info_dc) KORVI_NOEXCEPT;
/* The fixed sessions, new under mem_ctx; NT_STATUS_NO_MEMORY. */
KORVI_EXPORT NTSTATUS auth_system_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                               struct auth_session_info **session_info) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_anonymous_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                  struct auth_session_info **session_info) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_domain_admin_session_info(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                     struct dom_sid *domain_sid,
                                                     struct auth_session_info **session_info) KORVI_NOEXCEPT;
/* The process's one SYSTEM session: never free it (freeing is refused).
 * NULL on failure; a later call tries again. */
KORVI_EXPORT struct auth_session_info *system_session(struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
/* New sessions under mem_ctx (caller owns), or NULL. */
KORVI_EXPORT struct auth_session_info *anonymous_session(HPOOL_CTX *mem_ctx,
                                                         struct loadparm_context *lp_ctx) KORVI_NOEXCEPT;
KORVI_EXPORT struct auth_session_info *admin_session(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                     struct dom_sid *domain_sid) KORVI_NOEXCEPT;

/* ---- NT4 names ---- */

/* *nt4_domain and *nt4_account: new under mem_ctx; an empty name gives two
 * empty strings. Opens the SAM database as the system session
 * (NT_STATUS_INTERNAL_DB_CORRUPTION when it cannot); NT_STATUS_NO_SUCH_USER
 * for a name not found, NT_STATUS_INVALID_PARAMETER for a result without a
 * backslash. */
KORVI_EXPORT NTSTATUS crack_name_to_nt4_name(HPOOL_CTX *mem_ctx, struct kloop_context *ev_ctx,
                                             struct loadparm_context *lp_ctx, uint32_t format_offered, const char *name,
                                             const char **nt4_domain, const char **nt4_account) KORVI_NOEXCEPT;
/* As above with the format guessed from the name ("=", "@", "\\", "/" in that
 * order); NT_STATUS_NO_SUCH_USER for a name with none of them. */
KORVI_EXPORT NTSTATUS crack_auto_name_to_nt4_name(HPOOL_CTX *mem_ctx, struct kloop_context *ev_ctx,
                                                  struct loadparm_context *lp_ctx, const char *name,
                                                  const char **nt4_domain, const char **nt4_account) KORVI_NOEXCEPT;

/* ---- SAM accounts ---- */

/* NULL-terminated attribute lists: what the account checks read. */
KORVI_EXPORT extern const char *const user_attrs[];
KORVI_EXPORT extern const char *const krbtgt_attrs[];
KORVI_EXPORT extern const char *const server_attrs[];

/* Whether the account (an entry read with user_attrs) may log on now:
 * NT_STATUS_OK or the first failing rule's status. Writes nothing. A NULL
 * msg is NT_STATUS_INVALID_PARAMETER. */
KORVI_EXPORT NTSTATUS authsam_account_ok(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx, uint32_t logon_parameters,
                                         struct vrx_dn *domain_dn, const struct vrx_message *msg,
                                         const char *logon_workstation, const char *name_for_logs,
                                         bool allow_domain_trust, bool password_change) KORVI_NOEXCEPT;
/* *_user_info_dc: new under mem_ctx with copies of the keys (wiped when
 * freed) and the nested group SIDs; untouched on failure. A NULL msg or
 * _user_info_dc is NT_STATUS_INVALID_PARAMETER. */
KORVI_EXPORT NTSTATUS authsam_make_user_info_dc(HPOOL_CTX *mem_ctx, struct vrx_context *sam_ctx,
                                                const char *netbios_name, const char *domain_name,
                                                struct vrx_dn *domain_dn, const struct vrx_message *msg,
                                                DATA_BLOB user_sess_key, DATA_BLOB lm_sess_key,
                                                struct auth_user_info_dc **_user_info_dc) KORVI_NOEXCEPT;
/* *domain_dn and *msg: new under mem_ctx. NT_STATUS_INTERNAL_DB_CORRUPTION
 * when the cracked user cannot be read. */
KORVI_EXPORT NTSTATUS sam_get_results_principal(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, const char *principal,
                                                const char *const *attrs, struct vrx_dn **domain_dn,
                                                struct vrx_message **msg) KORVI_NOEXCEPT;
/* By principal, else by DN: new under mem_ctx; NT_STATUS_NO_SUCH_USER,
 * NT_STATUS_INVALID_PARAMETER without either. */
KORVI_EXPORT NTSTATUS authsam_get_user_info_dc_principal(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                         struct vrx_context *sam_ctx, const char *principal,
                                                         struct vrx_dn *user_dn,
                                                         struct auth_user_info_dc **user_info_dc) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS authsam_get_session_info_principal(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                                         struct vrx_context *sam_ctx, const char *principal,
                                                         struct vrx_dn *user_dn, uint32_t session_info_flags,
                                                         struct auth_session_info **session_info) KORVI_NOEXCEPT;
/* Records one more wrong password (and a lockout when due) on the entry. */
KORVI_EXPORT NTSTATUS authsam_update_bad_pwd_count(struct vrx_context *sam_ctx, struct vrx_message *msg,
                                                   struct vrx_dn *domain_dn) KORVI_NOEXCEPT;
/* Clears the counters, sets lastLogon and (once per sync interval)
 * lastLogonTimestamp; NT_STATUS_INTERNAL_ERROR when the write fails. */
KORVI_EXPORT NTSTATUS authsam_logon_success_accounting(struct vrx_context *sam_ctx, const struct vrx_message *msg,
                                                       struct vrx_dn *domain_dn,
                                                       bool interactive_or_kerberos) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
