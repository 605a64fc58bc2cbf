// "name_to_ntstatus", a test aid: the user name says which status the
// logon returns.

#include "auth4/auth4_internal.h"

#include <korvi/debug.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

NTSTATUS name_to_ntstatus_want_check(struct auth_method_context *, HPOOL_CTX *,
                                     const struct auth_usersupplied_info *) noexcept
{
	return NT_STATUS_OK;
}

// Leading blanks and an optional "0x", then hex digits up to the first
// other character; no digits read as 0. Never overflows: only the last
// eight digits count, as in a 32-bit status.
uint32_t read_hex(const char *s) noexcept
{
	while (*s == ' ' || *s == '\t') {
		s++;
	}
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s += 2;
	}
	uint32_t v = 0;
	for (; isxdigit((unsigned char)*s); s++) {
		int d = isdigit((unsigned char)*s) ? *s - '0' : (tolower((unsigned char)*s) - 'a' + 10);
		v = (v << 4) | (uint32_t)d;
	}
	return v;
}

NTSTATUS name_to_ntstatus_check_password(struct auth_method_context *, HPOOL_CTX *mem_ctx,
                                         const struct auth_usersupplied_info *ui,
                                         struct auth_user_info_dc **out) noexcept
{
	const char *user = ui->client_account_name != nullptr ? ui->client_account_name : "";
	NTSTATUS status;
	if (strncasecmp(user, "NT_STATUS", 9) == 0) {
		status = nt_status_string_to_code(user);
	} else {
		uint32_t code = read_hex(user);
		DEBUG(5, ("name_to_ntstatus_check_password: Error for user %s was 0x%08X\n", user, code));
		status = NT_STATUS(code);
	}
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct auth_user_info_dc *dc = hpool_zero(mem_ctx, struct auth_user_info_dc);
	if (dc == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	dc->sids = hpool_array(dc, struct dom_sid, 1);
	dc->user_session_key = data_blob_hpool_zero(dc, 16);
	dc->lm_session_key = data_blob_hpool_zero(dc, 16);
	struct auth_user_info *info = dc->info = hpool_zero(dc, struct auth_user_info);
	if (dc->sids == nullptr || info == nullptr || dc->user_session_key.data == nullptr ||
	    dc->lm_session_key.data == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	dom_sid_parse("S-1-5-7", &dc->sids[0]);
	dc->num_sids = 1;
	info->account_name = hpool_asprintf(info, "NAME TO NTSTATUS %s ANONYMOUS LOGON", user);
	info->full_name = hpool_asprintf(info, "NAME TO NTSTATUS %s Anonymous Logon", user);
	info->domain_name = hpool_strdup(info, "NT AUTHORITY");
	info->logon_script = hpool_strdup(info, "");
	info->profile_path = hpool_strdup(info, "");
	info->home_directory = hpool_strdup(info, "");
	info->home_drive = hpool_strdup(info, "");
	info->acct_flags = 0x10;
	info->authenticated = true;
	if (info->account_name == nullptr || info->full_name == nullptr || info->domain_name == nullptr ||
	    info->logon_script == nullptr || info->profile_path == nullptr || info->home_directory == nullptr ||
	    info->home_drive == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	*out = dc;
	return NT_STATUS_OK;
}

} // namespace

namespace korvi::auth4 {

NTSTATUS developer_init() noexcept
{
	struct auth_operations ops = {};
	ops.name = "name_to_ntstatus";
	ops.want_check = name_to_ntstatus_want_check;
	ops.check_password = name_to_ntstatus_check_password;
	NTSTATUS status = auth_register(&ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register 'name_to_ntstatus' auth backend!\n"));
	}
	return status;
}

} // namespace korvi::auth4
