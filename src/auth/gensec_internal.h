// Shared inside the security-mechanism area: the authentication-context
// interface the server side calls, the Kerberos registration hook and the
// mechanisms' init functions.
#pragma once

#include <korvi/credentials.h>
#include <korvi/gensec.h>

#include <cstdint>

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

NTSTATUS gensec_ntlmssp_init() noexcept;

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
	NTSTATUS (*check_ntlm_password)(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
	                                const struct auth_usersupplied_info *user_info, void **server_returned_info,
	                                DATA_BLOB *user_session_key, DATA_BLOB *lm_session_key);
	NTSTATUS (*generate_session_info)(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx,
	                                  void *server_returned_info, const char *original_user_name,
	                                  uint32_t session_info_flags, struct auth_session_info **session_info);
	NTSTATUS (*generate_session_info_pac)(struct auth4_context *auth_ctx, HPOOL_CTX *mem_ctx, void *smb_krb5_context,
	                                      const DATA_BLOB *pac_blob, const char *principal_name,
	                                      const struct tsocket_address *remote_address, uint32_t session_info_flags,
	                                      struct auth_session_info **session_info);
	void *private_data;
};
