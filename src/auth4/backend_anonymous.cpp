// "anonymous": a logon without a name and without a password becomes the
// anonymous logon.

#include "auth4/auth4_internal.h"

#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>

namespace {

NTSTATUS anonymous_want_check(struct auth_method_context *, HPOOL_CTX *,
                              const struct auth_usersupplied_info *ui) noexcept
{
	if (ui->client_account_name != nullptr && ui->client_account_name[0] != '\0') {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	switch (ui->password_form) {
	case PASSWORD_FORM_PLAIN:
		if (ui->plaintext != nullptr && ui->plaintext[0] != '\0') {
			return NT_STATUS_NOT_IMPLEMENTED;
		}
		break;
	case PASSWORD_FORM_HASH:
		if (ui->lm_hash != nullptr || ui->nt_hash != nullptr) {
			return NT_STATUS_NOT_IMPLEMENTED;
		}
		break;
	case PASSWORD_FORM_RESPONSE:
		if (ui->nt_response.length != 0 || ui->lm_response.length > 1 ||
		    (ui->lm_response.length == 1 && ui->lm_response.data[0] != 0)) {
			return NT_STATUS_NOT_IMPLEMENTED;
		}
		break;
	}
	return NT_STATUS_OK;
}

NTSTATUS anonymous_check_password(struct auth_method_context *ctx, HPOOL_CTX *mem_ctx,
                                  const struct auth_usersupplied_info *, struct auth_user_info_dc **out) noexcept
{
	return auth_anonymous_user_info_dc(mem_ctx, lpcfg_netbios_name(ctx->auth_ctx->lp_ctx), out);
}

} // namespace

namespace korvi::auth4 {

NTSTATUS anonymous_init() noexcept
{
	struct auth_operations ops = {};
	ops.name = "anonymous";
	ops.want_check = anonymous_want_check;
	ops.check_password = anonymous_check_password;
	NTSTATUS status = auth_register(&ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register 'anonymous' auth backend!\n"));
	}
	return status;
}

} // namespace korvi::auth4
