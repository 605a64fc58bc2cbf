// The RPC client's credential-based bind data gets its security context
// from a generic client authentication state: installed with this area.
#include "rpc/rpc_bind_data_hooks.h"

#include <korvi/auth_generic.h>
#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/status.h>

namespace {

// Whole credentials win; otherwise the user, domain and password one by
// one, with the request's Kerberos choice and netlogon credentials. The
// target service and host go to the security context either way.
NTSTATUS fill_state(struct auth_generic_state *ans, const korvi::rpc::generic_auth_request *req)
{
	NTSTATUS status = NT_STATUS_OK;
	if (req->creds != nullptr) {
		status = auth_generic_set_creds(ans, req->creds);
	} else {
		status = auth_generic_set_username(ans, req->username);
		if (NT_STATUS_IS_OK(status)) {
			status = auth_generic_set_domain(ans, req->domain);
		}
		if (NT_STATUS_IS_OK(status)) {
			status = auth_generic_set_password(ans, req->password);
		}
	}
	if (NT_STATUS_IS_OK(status) && req->target_service != nullptr) {
		status = gensec_set_target_service(ans->gensec_security, req->target_service);
	}
	if (NT_STATUS_IS_OK(status) && req->server != nullptr) {
		status = gensec_set_target_hostname(ans->gensec_security, req->server);
	}
	if (NT_STATUS_IS_OK(status) && req->creds == nullptr) {
		cli_credentials_set_kerberos_state(ans->credentials, req->use_kerberos);
		if (req->netlogon_creds != nullptr &&
		    !cli_credentials_set_netlogon_creds(ans->credentials, req->netlogon_creds)) {
			status = NT_STATUS_NO_MEMORY;
		}
	}
	return status;
}

NTSTATUS start_for_rpc(HPOOL_CTX *mem_ctx, const korvi::rpc::generic_auth_request *req, void **ctx)
{
	struct auth_generic_state *ans = nullptr;
	NTSTATUS status = auth_generic_client_prepare(mem_ctx, &ans);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	status = fill_state(ans, req);
	if (NT_STATUS_IS_OK(status)) {
		status = auth_generic_client_start_by_authtype(ans, req->auth_type, req->auth_level);
	}
	if (NT_STATUS_IS_OK(status)) {
		*ctx = hpool_steal(mem_ctx, ans->gensec_security);
		ans->gensec_security = nullptr;
	}
	hpool_free(ans);
	return status;
}

[[maybe_unused]] const bool kInstalled = (korvi::rpc::set_generic_auth_start_hook(start_for_rpc), true);

} // namespace

namespace korvi::libsmb {

// Referencing it keeps this file in programs linked against the static
// archive.
korvi::rpc::generic_auth_start_fn rpc_generic_auth_start() noexcept
{
	return start_for_rpc;
}

} // namespace korvi::libsmb
