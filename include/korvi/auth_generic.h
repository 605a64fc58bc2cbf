/* The generic client authentication state: a credentials object and a
 * client security context limited to a fixed list of mechanisms
 * (Kerberos when built in, NTLMSSP, NTLMSSP resumed from a credential
 * cache, SPNEGO, schannel, local RPC as the system account).
 *
 * Prepare the state, put a user, domain and password (or a whole
 * credentials object) into it, start one mechanism, then step the security
 * context (gensec_update, gensec_session_key, ...) directly. After a start
 * the state holds no credentials: the security context has them.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_AUTH_GENERIC_H
#define KORVI_AUTH_GENERIC_H

#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

struct cli_credentials;
struct gensec_security;

struct auth_generic_state {
	/* Owned by the state until a start hands them to the security context, then NULL. */
	struct cli_credentials *credentials;
	/* The client security context, owned by the state. */
	struct gensec_security *gensec_security;
};

/* *auth_ntlmssp_state: a new state under mem_ctx (caller frees) whose credentials are guessed from the
 * configuration and the environment. It reads the process configuration (load it first, lp_load_client). NT_STATUS_NO_MEMORY, NT_STATUS_INVALID_SERVER_STATE when the
 * configuration handle cannot be made, the security context's start status; nothing is handed out then. */
KORVI_EXPORT NTSTATUS auth_generic_client_prepare(HPOOL_CTX *mem_ctx,
                                                  struct auth_generic_state **auth_ntlmssp_state) KORVI_NOEXCEPT;
/* Set the item at the "specified" level; NT_STATUS_OK (a failed copy keeps the old value), or
 * NT_STATUS_INVALID_PARAMETER for a NULL state or one already started. */
KORVI_EXPORT NTSTATUS auth_generic_set_username(struct auth_generic_state *ans, const char *user) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_generic_set_domain(struct auth_generic_state *ans, const char *domain) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_generic_set_password(struct auth_generic_state *ans, const char *password) KORVI_NOEXCEPT;
/* Drops the state's own credentials and uses creds in their place, without taking ownership: the caller keeps
 * creds alive until the start. NT_STATUS_OK; NT_STATUS_INVALID_PARAMETER for a NULL argument. */
KORVI_EXPORT NTSTATUS auth_generic_set_creds(struct auth_generic_state *ans,
                                             struct cli_credentials *creds) KORVI_NOEXCEPT;
/* Hand the credentials to the security context and start one mechanism: by OID, by name, by DCE/RPC
 * authentication type and level, by the first usable of a NULL-terminated list of SASL names. The refusal of the
 * credentials (the state then keeps them) or the mechanism's start status; NT_STATUS_INVALID_PARAMETER for a
 * NULL argument or a state already started. Never frees the state. */
KORVI_EXPORT NTSTATUS auth_generic_client_start(struct auth_generic_state *ans, const char *oid) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_generic_client_start_by_name(struct auth_generic_state *ans,
                                                        const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_generic_client_start_by_authtype(struct auth_generic_state *ans, uint8_t auth_type,
                                                            uint8_t auth_level) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS auth_generic_client_start_by_sasl(struct auth_generic_state *ans,
                                                        const char **sasl_list) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
