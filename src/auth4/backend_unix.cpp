// "unix": a plain password checked against the platform's user database
// (the password and shadow databases), hashed with crypt_r.

#include "auth4/auth4_internal.h"

#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace korvi::auth4 {

constinit hook<int(HPOOL_CTX *mem_ctx, const char *name, struct unix_account **out)> unix_user_db;

} // namespace korvi::auth4

namespace {

using korvi::auth4::unix_account;

const char *nz(const char *s) noexcept
{
	return s != nullptr ? s : "";
}

int wipe_string(char *s) noexcept
{
	memset(s, 0, strlen(s));
	return 0;
}

// A copy whose bytes are wiped when it is freed.
char *secret_copy(HPOOL_CTX *mem_ctx, const char *s) noexcept
{
	char *c = hpool_strdup(mem_ctx, s);
	if (c != nullptr) {
		hpool_set_destructor(c, wipe_string);
	}
	return c;
}

// The platform's entry for name: 0 with *out under mem_ctx, ENOENT for an
// unknown user, another errno on failure. A stored "x" is the shadow
// database's hash.
int platform_user_db(HPOOL_CTX *mem_ctx, const char *name, struct unix_account **out) noexcept
{
	long size = sysconf(_SC_GETPW_R_SIZE_MAX);
	size_t len = size > 0 ? (size_t)size : 16384;
	char *buf = static_cast<char *>(hpool_zero_size(mem_ctx, len));
	if (buf == nullptr) {
		return ENOMEM;
	}
	struct passwd pwd, *found = nullptr;
	int ret = getpwnam_r(name, &pwd, buf, len, &found);
	if (ret != 0 || found == nullptr) {
		hpool_free(buf);
		return ret != 0 ? ret : ENOENT;
	}
	struct unix_account *a = hpool_zero(mem_ctx, struct unix_account);
	if (a == nullptr) {
		hpool_free(buf);
		return ENOMEM;
	}
	a->name = hpool_strdup(a, nz(pwd.pw_name));
	a->gecos = hpool_strdup(a, nz(pwd.pw_gecos));
	a->dir = hpool_strdup(a, nz(pwd.pw_dir));
	a->shell = hpool_strdup(a, nz(pwd.pw_shell));
	a->uid = pwd.pw_uid;
	a->gid = pwd.pw_gid;
	const char *hash = nz(pwd.pw_passwd);
	struct spwd sp, *spfound = nullptr;
	char *spbuf = nullptr;
	if (strcmp(hash, "x") == 0) {
		spbuf = static_cast<char *>(hpool_zero_size(mem_ctx, len));
		if (spbuf != nullptr && getspnam_r(name, &sp, spbuf, len, &spfound) == 0 && spfound != nullptr) {
			hash = nz(sp.sp_pwdp);
		} else {
			// Unreadable shadow entry: a hash that never matches.
			hash = "*";
		}
	}
	a->hash = secret_copy(a, hash);
	if (spbuf != nullptr) {
		memset(spbuf, 0, len);
		hpool_free(spbuf);
	}
	memset(buf, 0, len);
	hpool_free(buf);
	if (a->name == nullptr || a->gecos == nullptr || a->dir == nullptr || a->shell == nullptr ||
	    a->hash == nullptr) {
		hpool_free(a);
		return ENOMEM;
	}
	*out = a;
	return 0;
}

bool equal_in_constant_time(const char *a, const char *b) noexcept
{
	size_t la = strlen(a), lb = strlen(b);
	unsigned char diff = la == lb ? 0 : 1;
	size_t n = la < lb ? la : lb;
	for (size_t i = 0; i < n; i++) {
		diff |= (unsigned char)a[i] ^ (unsigned char)b[i];
	}
	return diff == 0;
}

NTSTATUS unix_crypt_check(const char *password, const char *stored) noexcept
{
	// Locked or disabled entries never match, whatever crypt makes of them.
	if (stored[0] == '!' || stored[0] == '*') {
		return NT_STATUS_WRONG_PASSWORD;
	}
	struct crypt_data *data = static_cast<struct crypt_data *>(hpool_zero_size(nullptr, sizeof(struct crypt_data)));
	if (data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	const char *hashed = crypt_r(password, stored, data);
	// crypt_r answers an unusable salt with NULL or a string starting with
	// "*": neither may ever match.
	bool ok = hashed != nullptr && hashed[0] != '*' && equal_in_constant_time(hashed, stored);
	memset(data, 0, sizeof(*data));
	hpool_free(data);
	return ok ? NT_STATUS_OK : NT_STATUS_WRONG_PASSWORD;
}

NTSTATUS check_unix_password(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx,
                             const struct auth_usersupplied_info *ui, struct unix_account **account) noexcept
{
	char *name = hpool_strdup(mem_ctx, ui->mapped_account_name);
	char *password = ui->plaintext != nullptr ? secret_copy(mem_ctx, ui->plaintext) : nullptr;
	if (name == nullptr || (ui->plaintext != nullptr && password == nullptr)) {
		return NT_STATUS_NO_MEMORY;
	}
	auto *db = korvi::auth4::unix_user_db.get();
	struct unix_account *a = nullptr;
	int ret = db != nullptr ? db(mem_ctx, name, &a) : platform_user_db(mem_ctx, name, &a);
	if (ret == ENOENT) {
		return NT_STATUS_NO_SUCH_USER;
	}
	if (ret != 0) {
		return ret == ENOMEM ? NT_STATUS_NO_MEMORY : NT_STATUS_NO_SUCH_USER;
	}
	if (a->hash == nullptr || a->hash[0] == '\0') {
		if (!lpcfg_null_passwords(lp_ctx)) {
			DEBUG(2, ("Disallowing %s with null password\n", name));
			return NT_STATUS_LOGON_FAILURE;
		}
		if (password == nullptr || password[0] == '\0') {
			DEBUG(3, ("Allowing access to %s with null password\n", name));
			*account = a;
			return NT_STATUS_OK;
		}
	}
	NTSTATUS status = unix_crypt_check(password != nullptr ? password : "", nz(a->hash));
	if (NT_STATUS_IS_OK(status)) {
		*account = a;
	}
	return status;
}

NTSTATUS authunix_make_user_info_dc(HPOOL_CTX *mem_ctx, const char *netbios_name, const struct unix_account *a,
                                    struct auth_user_info_dc **out) noexcept
{
	struct auth_user_info_dc *dc = nullptr;
	if (a->uid == 0) {
		NTSTATUS status = auth_system_user_info_dc(mem_ctx, netbios_name, &dc);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		hpool_free(dc->info);
		data_blob_clear_free(&dc->user_session_key);
		data_blob_clear_free(&dc->lm_session_key);
	} else {
		dc = hpool_zero(mem_ctx, struct auth_user_info_dc);
		if (dc == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
	}
	struct auth_user_info *info = dc->info = hpool_zero(dc, struct auth_user_info);
	if (info == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	info->authenticated = a->uid != 0;
	info->account_name = hpool_strdup(info, a->name);
	info->domain_name = hpool_strdup(info, "unix");
	info->full_name = hpool_strdup(info, nz(a->gecos));
	info->logon_script = hpool_strdup(info, "");
	info->profile_path = hpool_strdup(info, "");
	info->home_directory = hpool_strdup(info, "");
	info->home_drive = hpool_strdup(info, "");
	if (info->account_name == nullptr || info->domain_name == nullptr || info->full_name == nullptr ||
	    info->logon_script == nullptr || info->profile_path == nullptr || info->home_directory == nullptr ||
	    info->home_drive == nullptr) {
		hpool_free(dc);
		return NT_STATUS_NO_MEMORY;
	}
	*out = dc;
	return NT_STATUS_OK;
}

NTSTATUS authunix_want_check(struct auth_method_context *, HPOOL_CTX *,
                             const struct auth_usersupplied_info *ui) noexcept
{
	return ui->mapped_account_name == nullptr || ui->mapped_account_name[0] == '\0' ? NT_STATUS_NOT_IMPLEMENTED
	                                                                                : NT_STATUS_OK;
}

NTSTATUS authunix_check_password(struct auth_method_context *ctx, HPOOL_CTX *mem_ctx,
                                 const struct auth_usersupplied_info *ui, struct auth_user_info_dc **out) noexcept
{
	if (ui->password_form != PASSWORD_FORM_PLAIN) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *tmp = hpool_named_const(mem_ctx, 0, "check_unix_password");
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct unix_account *a = nullptr;
	NTSTATUS status = check_unix_password(tmp, ctx->auth_ctx->lp_ctx, ui, &a);
	if (NT_STATUS_IS_OK(status)) {
		status = authunix_make_user_info_dc(mem_ctx, lpcfg_netbios_name(ctx->auth_ctx->lp_ctx), a, out);
	}
	hpool_free(tmp);
	return status;
}

} // namespace

namespace korvi::auth4 {

NTSTATUS unix_init() noexcept
{
	struct auth_operations ops = {};
	ops.name = "unix";
	ops.want_check = authunix_want_check;
	ops.check_password = authunix_check_password;
	NTSTATUS status = auth_register(&ops);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to register unix auth backend!\n"));
	}
	return status;
}

} // namespace korvi::auth4
