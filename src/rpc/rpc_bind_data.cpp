// Bind data that authenticates: a pipe_auth_data record with context id 1
// and a security context started for its auth type and level.
#include "rpc/rpc_bind_data_hooks.h"
#include "os/narrow.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include <atomic>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

namespace {

std::atomic<korvi::rpc::generic_auth_start_fn> g_start{nullptr};

// Bind data whose security context the installed start hook makes (the
// hook lives in a higher area; NOT_IMPLEMENTED while none is installed).
// The context hangs under the new bind data on mem_ctx; *presult is set
// only on success.
NTSTATUS make_bind_data(HPOOL_CTX *mem_ctx, const korvi::rpc::generic_auth_request &req,
                        struct pipe_auth_data **presult)
{
	if (presult == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	korvi::rpc::generic_auth_start_fn start = g_start.load(std::memory_order_acquire);
	if (start == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	struct pipe_auth_data *result = hpool_zero(mem_ctx, struct pipe_auth_data);
	if (result == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	result->auth_type = (enum dcerpc_AuthType)req.auth_type;
	result->auth_level = (enum dcerpc_AuthLevel)req.auth_level;
	result->auth_context_id = 1;
	NTSTATUS status = start(result, &req, &result->auth_ctx);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(result);
		return status;
	}
	*presult = result;
	return NT_STATUS_OK;
}

} // namespace

namespace korvi::rpc {

void set_generic_auth_start_hook(generic_auth_start_fn fn) noexcept
{
	g_start.store(fn, std::memory_order_release);
}

generic_auth_start_fn get_generic_auth_start_hook() noexcept
{
	return g_start.load(std::memory_order_acquire);
}

} // namespace korvi::rpc

KORVI_EXPORT NTSTATUS rpccli_generic_bind_data(HPOOL_CTX *mem_ctx, enum dcerpc_AuthType auth_type,
                                               enum dcerpc_AuthLevel auth_level, const char *server,
                                               const char *target_service, const char *domain, const char *username,
                                               const char *password, enum credentials_use_kerberos use_kerberos,
                                               struct netlogon_creds_CredentialState *creds,
                                               struct pipe_auth_data **presult) noexcept
{
	korvi::rpc::generic_auth_request req = {};
	// Both travel in a byte of the auth trailer: a wider number is none
	// of them, and cut it would ask for another.
	if (!korvi::narrow_to(static_cast<uint32_t>(auth_type), &req.auth_type) ||
	    !korvi::narrow_to(static_cast<uint32_t>(auth_level), &req.auth_level)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	req.server = server;
	req.target_service = target_service;
	req.domain = domain;
	req.username = username;
	req.password = password;
	req.use_kerberos = use_kerberos;
	req.netlogon_creds = creds;
	return make_bind_data(mem_ctx, req, presult);
}

KORVI_EXPORT NTSTATUS rpccli_generic_bind_data_from_creds(HPOOL_CTX *mem_ctx, enum dcerpc_AuthType auth_type,
                                                          enum dcerpc_AuthLevel auth_level, const char *server,
                                                          const char *target_service, struct cli_credentials *creds,
                                                          struct pipe_auth_data **presult) noexcept
{
	if (creds == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	korvi::rpc::generic_auth_request req = {};
	if (!korvi::narrow_to(static_cast<uint32_t>(auth_type), &req.auth_type) ||
	    !korvi::narrow_to(static_cast<uint32_t>(auth_level), &req.auth_level)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	req.server = server;
	req.target_service = target_service;
	req.creds = creds;
	return make_bind_data(mem_ctx, req, presult);
}

KORVI_EXPORT NTSTATUS rpccli_ncalrpc_bind_data(HPOOL_CTX *mem_ctx, struct pipe_auth_data **presult) noexcept
{
	return rpccli_generic_bind_data(mem_ctx, DCERPC_AUTH_TYPE_NCALRPC_AS_SYSTEM, DCERPC_AUTH_LEVEL_CONNECT, nullptr,
	                                "host", "NT AUTHORITY", "SYSTEM", "", KERBEROS_DISABLED, nullptr, presult);
}
