// Shared inside the security-mechanism area: the authentication-context
// interface the server side calls, the Kerberos registration hook and the
// mechanisms' init functions.
#pragma once

#include <korvi/credentials.h>
#include <korvi/gensec.h>

#include <cstdint>
#include <sys/types.h>

struct netlogon_creds_CredentialState;

struct auth_user_info_dc;

namespace korvi::auth {

inline constexpr uint8_t kAuthTypeSpnego = 9;
inline constexpr uint8_t kAuthTypeNtlmssp = 10;
inline constexpr uint8_t kAuthTypeKrb5 = 16;
inline constexpr uint8_t kAuthTypeSchannel = 68;
inline constexpr uint8_t kAuthTypeNcalrpcAsSystem = 200;
inline constexpr uint8_t kAuthLevelConnect = 2;
inline constexpr uint8_t kAuthLevelIntegrity = 5;
inline constexpr uint8_t kAuthLevelPrivacy = 6;

// Filled by the Kerberos code when it is built in: registers its tables.
void set_gssapi_init_hook(NTSTATUS (*fn)()) noexcept;
// True once the Kerberos mechanisms' registration is linked in; a static
// link that needs them references it.
bool gensec_gssapi_linked() noexcept;

NTSTATUS gensec_spnego_init() noexcept;
NTSTATUS gensec_schannel_init() noexcept;
NTSTATUS gensec_ncalrpc_as_system_init() noexcept;
NTSTATUS gensec_external_init() noexcept;
NTSTATUS gensec_ntlmssp_init() noexcept;
NTSTATUS gensec_http_basic_init() noexcept;
NTSTATUS gensec_http_ntlm_init() noexcept;

// Local RPC: the socket path from which the system's privileged processes
// connect (a new string under mem_ctx), and where a peer's uid comes from:
// by default the credentials the Unix socket layer recorded with the remote
// address (SO_PEERCRED, korvi::tsocket::unix_peer_address). Without one no
// peer counts as the system account.
char *ncalrpc_system_path(HPOOL_CTX *mem_ctx) noexcept;

// Schannel server: the stored secure-channel credentials of a computer
// (filled by the netlogon server side). Without it every bind is refused.
void set_schannel_creds_hook(NTSTATUS (*fn)(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                                            const char *computer_name,
                                            struct netlogon_creds_CredentialState **creds)) noexcept;
void set_peer_uid_hook(bool (*fn)(const struct tsocket_address *remote, uid_t *uid)) noexcept;

// The minimal user info of a well-known local account (ANONYMOUS LOGON,
// SYSTEM) in "NT AUTHORITY", until the authentication context builds it:
// one SID, the account and (when given) full name, the logon server.
NTSTATUS local_account_user_info(HPOOL_CTX *mem, const char *sid, const char *account, const char *full_name,
                                 bool authenticated, const char *netbios_name, struct auth_user_info_dc **out) noexcept;

// Frees a blob that holds a key: its bytes are wiped first.
void key_blob_free(DATA_BLOB *b) noexcept;

} // namespace korvi::auth

// What the server side asks of the authentication context. Until the
// server-side authentication is built, tests install their own.
struct auth_usersupplied_info {
	const struct tsocket_address *remote_host;
	const char *client_account_name;
	const char *client_domain_name;
	const char *workstation_name;
	DATA_BLOB lm_response;
	DATA_BLOB nt_response;
	uint32_t logon_parameters;
	uint32_t flags;
};

struct auth4_context {
	// The 8-byte challenge of a new exchange.
	NTSTATUS (*get_ntlm_challenge)(struct auth4_context *auth_ctx, uint8_t chal[8]);
	// Replaces the challenge (NTLM2 session security); set_by names the caller.
	NTSTATUS (*set_ntlm_challenge)(struct auth4_context *auth_ctx, const uint8_t chal[8], const char *set_by);
	// NT_STATUS_OK with *server_returned_info and the session keys (under
	// mem_ctx) when the responses prove the password for the challenge.
	NTSTATUS(*check_ntlm_password)
	(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, const struct auth_usersupplied_info *user_info,
	 void **server_returned_info, DATA_BLOB *user_session_key, DATA_BLOB *lm_session_key);
	NTSTATUS(*generate_session_info)
	(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, void *server_returned_info, const char *original_user_name,
	 uint32_t session_info_flags, struct auth_session_info **session_info);
	NTSTATUS(*generate_session_info_pac)
	(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, void *smb_krb5_context, const DATA_BLOB *pac_blob,
	 const char *principal_name, const struct tsocket_address *remote_address, uint32_t session_info_flags,
	 struct auth_session_info **session_info);
	void *private_data;
};
