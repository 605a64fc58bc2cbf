// "nssgate" and "nssgate_xgclient": the logon is passed on to the
// identity-mapping daemon, over internal RPC or through its client library.

#include "auth4/auth4_internal.h"

#include <korvi/auth_sam_reply.h>
#include <korvi/dcerpc_binding_handle.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_nssgate.h>
#include <korvi/imessaging.h>
#include <korvi/status.h>
#include <korvi/xgclient.h>

#include <cstring>

namespace {

const char *nz(const char *s) noexcept
{
	return s != nullptr ? s : "";
}

NTSTATUS nssgate_want_check(struct auth_method_context *, HPOOL_CTX *, const struct auth_usersupplied_info *ui) noexcept
{
	return ui->mapped_account_name == nullptr || ui->mapped_account_name[0] == '\0' ? NT_STATUS_NOT_IMPLEMENTED
	                                                                                : NT_STATUS_OK;
}

void fill_identity(struct netr_IdentityInfo *id, const struct auth_usersupplied_info *ui) noexcept
{
	id->domain_name.string = ui->client_domain_name;
	id->parameter_control = ui->logon_parameters;
	id->logon_id_low = 0;
	id->logon_id_high = 0;
	id->account_name.string = ui->client_account_name;
	id->workstation.string = ui->workstation_name;
}

NTSTATUS nssgate_check_password(struct auth_method_context *ctx, HPOOL_CTX *mem_ctx,
                                const struct auth_usersupplied_info *ui, struct auth_user_info_dc **out) noexcept
{
	struct auth4_context *auth_ctx = ctx->auth_ctx;
	if (auth_ctx->msg_ctx == nullptr) {
		DEBUG(0, ("nssgate_check_password: auth_context_create was called with out messaging context\n"));
		return NT_STATUS_INTERNAL_ERROR;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct dcerpc_binding_handle *h =
	        irpc_binding_handle_by_name(tmp, auth_ctx->msg_ctx, "nssgate_server", &ndr_table_nssgate);
	if (h == nullptr) {
		DEBUG(0, ("Nssgate authentication for [%s]\\[%s] failed, no nssgate_server running!\n",
		          nz(ui->client_domain_name), nz(ui->client_account_name)));
		hpool_free(tmp);
		return NT_STATUS_NO_LOGON_SERVERS;
	}
	struct nssgate_SamLogon *r = hpool_zero(tmp, struct nssgate_SamLogon);
	if (r == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	const struct auth_usersupplied_info *conv = nullptr;
	NTSTATUS status;
	if (ui->flags & USER_INFO_INTERACTIVE) {
		status = encrypt_user_info(tmp, auth_ctx, PASSWORD_FORM_HASH, ui, &conv);
		struct netr_PasswordInfo *pw =
		        NT_STATUS_IS_OK(status) ? hpool_zero(tmp, struct netr_PasswordInfo) : nullptr;
		if (NT_STATUS_IS_OK(status) && pw == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		}
		if (NT_STATUS_IS_OK(status)) {
			fill_identity(&pw->identity_info, ui);
			// Without an LM hash the field stays zero: nothing to prove.
			if (conv->lm_hash != nullptr) {
				pw->lmpassword = *conv->lm_hash;
			}
			if (conv->nt_hash != nullptr) {
				pw->ntpassword = *conv->nt_hash;
			}
			r->in.logon_level = 1;
			r->in.logon.password = pw;
		}
	} else {
		status = encrypt_user_info(tmp, auth_ctx, PASSWORD_FORM_RESPONSE, ui, &conv);
		struct netr_NetworkInfo *net =
		        NT_STATUS_IS_OK(status) ? hpool_zero(tmp, struct netr_NetworkInfo) : nullptr;
		if (NT_STATUS_IS_OK(status) && net == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		}
		if (NT_STATUS_IS_OK(status)) {
			status = auth_get_challenge(auth_ctx, net->challenge);
		}
		// The logon carries each response behind a 16-bit length.
		if (NT_STATUS_IS_OK(status) &&
		    (conv->nt_response.length > UINT16_MAX || conv->lm_response.length > UINT16_MAX)) {
			status = NT_STATUS_INVALID_PARAMETER;
		}
		if (NT_STATUS_IS_OK(status) && conv->nt_response.length <= UINT16_MAX &&
		    conv->lm_response.length <= UINT16_MAX) {
			fill_identity(&net->identity_info, ui);
			net->nt.length = net->nt.size = (uint16_t)conv->nt_response.length;
			net->nt.data = conv->nt_response.data;
			net->lm.length = net->lm.size = (uint16_t)conv->lm_response.length;
			net->lm.data = conv->lm_response.data;
			r->in.logon_level = 2;
			r->in.logon.network = net;
		}
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	r->in.validation_level = 3;
	dcerpc_binding_handle_set_sync_ev(h, auth_ctx->event_ctx);
	status = dcerpc_nssgate_SamLogon_r(h, tmp, r);
	if (NT_STATUS_IS_OK(status)) {
		status = r->out.result;
	}
	if (NT_STATUS_IS_OK(status)) {
		status = make_user_info_dc_netlogon_validation(mem_ctx, ui->client_account_name, 3, &r->out.validation,
		                                               true, out);
	}
	hpool_free(tmp);
	return status;
}

NTSTATUS nssgate_check_password_xgclient(struct auth_method_context *ctx, HPOOL_CTX *mem_ctx,
                                         const struct auth_usersupplied_info *ui,
                                         struct auth_user_info_dc **out) noexcept
{
	struct auth4_context *auth_ctx = ctx->auth_ctx;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const struct auth_usersupplied_info *conv = nullptr;
	NTSTATUS status = encrypt_user_info(tmp, auth_ctx, PASSWORD_FORM_RESPONSE, ui, &conv);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	if (conv->lm_response.length > UINT32_MAX || conv->nt_response.length > UINT32_MAX) {
		hpool_free(tmp);
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct xgcAuthUserParams params;
	memset(&params, 0, sizeof(params));
	params.account_name = conv->client_account_name;
	params.domain_name = conv->client_domain_name;
	params.workstation_name = conv->workstation_name;
	// Trust accounts are always allowed here: the daemon decides.
	params.parameter_control =
	        conv->logon_parameters | MSV1_0_ALLOW_SERVER_TRUST_ACCOUNT | MSV1_0_ALLOW_WORKSTATION_TRUST_ACCOUNT;
	params.level = XGC_AUTH_USER_LEVEL_RESPONSE;
	memcpy(params.password.response.challenge, auth_ctx->challenge.data, auth_ctx->challenge.length == 8 ? 8 : 0);
	params.password.response.lm_length = (uint32_t)conv->lm_response.length;
	params.password.response.lm_data = conv->lm_response.data;
	params.password.response.nt_length = (uint32_t)conv->nt_response.length;
	params.password.response.nt_data = conv->nt_response.data;
	DEBUG(5, ("looking up %s@%s logging in from %s\n", nz(params.account_name), nz(params.domain_name),
	          nz(params.workstation_name)));

	struct xgcAuthUserInfo *info = nullptr;
	struct xgcAuthErrorInfo *err = nullptr;
	xgcErr wbc = xgcAuthenticateUserEx(&params, &info, &err);
	if (wbc == XGC_ERR_AUTH_ERROR) {
		NTSTATUS nt = err != nullptr ? NT_STATUS(err->nt_status) : NT_STATUS_LOGON_FAILURE;
		if (err != nullptr) {
			DEBUG(1, ("error was %s (0x%08x)\nerror message was '%s'\n", nz(err->nt_string), err->nt_status,
			          nz(err->display_string)));
		}
		xgcFreeMemory(err);
		xgcFreeMemory(info);
		hpool_free(tmp);
		// Never success on this path, whatever the daemon put there.
		return NT_STATUS_IS_OK(nt) ? NT_STATUS_LOGON_FAILURE : nt;
	}
	if (!XGC_ERROR_IS_OK(wbc)) {
		DEBUG(1, ("xgcAuthenticateUserEx: failed with %u - %s\n", (unsigned)wbc, xgcErrorString(wbc)));
		if (err != nullptr) {
			DEBUG(1, ("error was %s (0x%08x)\nerror message was '%s'\n", nz(err->nt_string), err->nt_status,
			          nz(err->display_string)));
		}
		xgcFreeMemory(err);
		xgcFreeMemory(info);
		hpool_free(tmp);
		return NT_STATUS_LOGON_FAILURE;
	}
	struct netr_SamInfo3 *info3 = xgcAuthUserInfo_to_netr_SamInfo3(tmp, info);
	xgcFreeMemory(info);
	xgcFreeMemory(err);
	if (info3 == nullptr) {
		DEBUG(1, ("xgcAuthUserInfo_to_netr_SamInfo3 failed\n"));
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	union netr_Validation validation;
	validation.sam3 = info3;
	status = make_user_info_dc_netlogon_validation(mem_ctx, ui->client_account_name, 3, &validation, true, out);
	hpool_free(tmp);
	return status;
}

} // namespace

namespace korvi::auth4 {

NTSTATUS nssgate_init() noexcept
{
	struct auth_operations ops = {};
	ops.name = "nssgate";
	ops.want_check = nssgate_want_check;
	ops.check_password = nssgate_check_password;
	NTSTATUS status = auth_register(&ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register 'nssgate' auth backend!\n"));
		return status;
	}
	ops.name = "nssgate_xgclient";
	ops.check_password = nssgate_check_password_xgclient;
	status = auth_register(&ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register 'nssgate_xgclient' auth backend!\n"));
	}
	return status;
}

} // namespace korvi::auth4
