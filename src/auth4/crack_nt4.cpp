// A name of any format turned into the NT4 form (domain and account),
// against the SAM database opened as the system session.

#include "auth4/auth4_internal.h"
#include "os/narrow.h"

#include <korvi/charset.h>
#include <korvi/dsdb_sam.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/status.h>

#include <cstring>

namespace korvi::auth4 {

NTSTATUS crack_to_nt4(struct vrx_context *sam_ctx, HPOOL_CTX *mem_ctx, uint32_t format_offered, const char *name,
                      const char **nt4_domain, const char **nt4_account) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct drsuapi_DsNameInfo1 info = {};
	// The formats are a 32-bit word whose top values are the negative ones.
	WERROR werr = DsCrackNameOneName(sam_ctx, tmp, 0,
	                                 (enum drsuapi_DsNameFormat)korvi::low_bits<int32_t>(format_offered),
	                                 DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT, name, &info);
	NTSTATUS status;
	if (!W_ERROR_IS_OK(werr)) {
		status = werror_to_ntstatus(werr);
	} else {
		switch (info.status) {
		case DRSUAPI_DS_NAME_STATUS_OK:
			status = NT_STATUS_OK;
			break;
		case DRSUAPI_DS_NAME_STATUS_NOT_FOUND:
		case DRSUAPI_DS_NAME_STATUS_DOMAIN_ONLY:
		case DRSUAPI_DS_NAME_STATUS_NOT_UNIQUE:
			status = NT_STATUS_NO_SUCH_USER;
			break;
		default:
			status = NT_STATUS_UNSUCCESSFUL;
			break;
		}
	}
	if (NT_STATUS_IS_OK(status)) {
		const char *result = info.result_name != nullptr ? info.result_name : "";
		const char *bs = strchr(result, '\\');
		if (bs == nullptr) {
			status = NT_STATUS_INVALID_PARAMETER;
		} else {
			char *domain = hpool_strndup(mem_ctx, result, (size_t)(bs - result));
			char *account = hpool_strdup(mem_ctx, bs + 1);
			if (domain == nullptr || account == nullptr) {
				hpool_free(domain);
				hpool_free(account);
				status = NT_STATUS_NO_MEMORY;
			} else {
				*nt4_domain = domain;
				*nt4_account = account;
			}
		}
	}
	hpool_free(tmp);
	return status;
}

} // namespace korvi::auth4

namespace {

NTSTATUS empty_names(HPOOL_CTX *mem_ctx, const char **nt4_domain, const char **nt4_account) noexcept
{
	char *d = hpool_strdup(mem_ctx, "");
	char *a = hpool_strdup(mem_ctx, "");
	if (d == nullptr || a == nullptr) {
		hpool_free(d);
		hpool_free(a);
		return NT_STATUS_NO_MEMORY;
	}
	*nt4_domain = d;
	*nt4_account = a;
	return NT_STATUS_OK;
}

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS crack_name_to_nt4_name(HPOOL_CTX *mem_ctx, struct kloop_context *ev_ctx,
                                             struct loadparm_context *lp_ctx, uint32_t format_offered, const char *name,
                                             const char **nt4_domain, const char **nt4_account) noexcept
{
	if (nt4_domain == nullptr || nt4_account == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (name == nullptr || name[0] == '\0') {
		return empty_names(mem_ctx, nt4_domain, nt4_account);
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct auth_session_info *system = system_session(lp_ctx);
	struct vrx_context *sam = system != nullptr ? samdb_connect(tmp, ev_ctx, lp_ctx, system, 0) : nullptr;
	NTSTATUS status = NT_STATUS_INTERNAL_DB_CORRUPTION;
	if (sam != nullptr) {
		status = korvi::auth4::crack_to_nt4(sam, mem_ctx, format_offered, name, nt4_domain, nt4_account);
	}
	hpool_free(tmp);
	return status;
}

KORVI_EXPORT NTSTATUS crack_auto_name_to_nt4_name(HPOOL_CTX *mem_ctx, struct kloop_context *ev_ctx,
                                                  struct loadparm_context *lp_ctx, const char *name,
                                                  const char **nt4_domain, const char **nt4_account) noexcept
{
	if (nt4_domain == nullptr || nt4_account == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (name == nullptr || name[0] == '\0') {
		return empty_names(mem_ctx, nt4_domain, nt4_account);
	}
	uint32_t format;
	if (strchr_m(name, '=') != nullptr) {
		format = DRSUAPI_DS_NAME_FORMAT_FQDN_1779;
	} else if (strchr_m(name, '@') != nullptr) {
		format = DRSUAPI_DS_NAME_FORMAT_USER_PRINCIPAL;
	} else if (strchr_m(name, '\\') != nullptr) {
		format = DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT;
	} else if (strchr_m(name, '/') != nullptr) {
		format = DRSUAPI_DS_NAME_FORMAT_CANONICAL;
	} else {
		return NT_STATUS_NO_SUCH_USER;
	}
	return crack_name_to_nt4_name(mem_ctx, ev_ctx, lp_ctx, format, name, nt4_domain, nt4_account);
}

KORVI_END_DECLS
