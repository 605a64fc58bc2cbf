// Shared inside the security-mechanism area: the authentication-context
// interface the server side calls, the Kerberos registration hook and the
// mechanisms' init functions.
#pragma once

#include <korvi/auth_server_context.h>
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

// The authentication context and logon record are those of the server-side
// password checks (korvi/auth_server_context.h, filled in by korvi/auth4.h); tests install contexts of their own.
