// How the RPC client makes the started security context of credential-based
// bind data. The generic client authentication (src/libsmb) installs the
// routine at its initialisation; until then such bind data fails with
// NT_STATUS_NOT_IMPLEMENTED.
#pragma once

#include <korvi/credentials_kerberos.h>
#include <korvi/hpool.h>
#include <korvi/ntstatus.h>

#include <cstdint>

struct cli_credentials;
struct netlogon_creds_CredentialState;

namespace korvi::rpc {

struct generic_auth_request {
	uint8_t auth_type;
	uint8_t auth_level;
	// target host name and service; either may be null
	const char *server;
	const char *target_service;
	// A whole credentials object (borrowed; the context takes a reference),
	// or null for the items below.
	struct cli_credentials *creds;
	const char *domain;
	const char *username;
	const char *password;
	enum credentials_use_kerberos use_kerberos;
	const struct netlogon_creds_CredentialState *netlogon_creds;
};

// Makes a security context started for the request's auth type and level;
// *ctx is owned by mem_ctx on success, nothing is left behind on failure.
using generic_auth_start_fn = NTSTATUS (*)(HPOOL_CTX *mem_ctx, const generic_auth_request *req, void **ctx);

// Null uninstalls. Call at library initialisation, not while bind data is
// being made.
void set_generic_auth_start_hook(generic_auth_start_fn fn) noexcept;
generic_auth_start_fn get_generic_auth_start_hook() noexcept;

} // namespace korvi::rpc
