// Kerberos codes and NTSTATUS, so that Kerberos failures reach SMB, RPC and
// directory callers as the same codes as every other failure.
#include "auth/krb5/krb5_internal.h"

#include <korvi/ntstatus.h>

#include <cerrno>

namespace {

struct krb5_nt_entry {
	krb5_error_code krb5_code;
	NTSTATUS ntstatus;
};

// Searched in order; the first match wins.
const krb5_nt_entry krb5_to_nt_map[] = {
        {KRB5_CC_IO, NT_STATUS_UNEXPECTED_IO_ERROR},
        {KRB5KDC_ERR_BADOPTION, NT_STATUS_INVALID_PARAMETER},
        {KRB5KDC_ERR_CLIENT_REVOKED, NT_STATUS_ACCOUNT_LOCKED_OUT},
        {KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN, NT_STATUS_INVALID_ACCOUNT_NAME},
        {KRB5KDC_ERR_ETYPE_NOSUPP, NT_STATUS_LOGON_FAILURE},
        {KRB5KDC_ERR_KEY_EXPIRED, NT_STATUS_PASSWORD_EXPIRED},
        {25, NT_STATUS_PASSWORD_EXPIRED},
        {KRB5KDC_ERR_NULL_KEY, NT_STATUS_LOGON_FAILURE},
        {KRB5KDC_ERR_POLICY, NT_STATUS_INVALID_WORKSTATION},
        {KRB5KDC_ERR_PREAUTH_FAILED, NT_STATUS_LOGON_FAILURE},
        {KRB5KDC_ERR_SERVICE_REVOKED, NT_STATUS_ACCESS_DENIED},
        {KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN, NT_STATUS_INVALID_ACCOUNT_NAME},
        {KRB5KDC_ERR_SUMTYPE_NOSUPP, NT_STATUS_LOGON_FAILURE},
        {KRB5KDC_ERR_TGT_REVOKED, NT_STATUS_ACCESS_DENIED},
        {KRB5_KDC_UNREACH, NT_STATUS_NO_LOGON_SERVERS},
        {KRB5KRB_AP_ERR_BAD_INTEGRITY, NT_STATUS_LOGON_FAILURE},
        {KRB5KRB_AP_ERR_MODIFIED, NT_STATUS_LOGON_FAILURE},
        {KRB5KRB_AP_ERR_SKEW, NT_STATUS_TIME_DIFFERENCE_AT_DC},
        {KRB5_KDCREP_SKEW, NT_STATUS_TIME_DIFFERENCE_AT_DC},
        {KRB5KRB_AP_ERR_TKT_EXPIRED, NT_STATUS_LOGON_FAILURE},
        {KRB5KRB_ERR_GENERIC, NT_STATUS_UNSUCCESSFUL},
        {KRB5KRB_ERR_RESPONSE_TOO_BIG, NT_STATUS_PROTOCOL_UNREACHABLE},
        {KRB5_CC_NOTFOUND, NT_STATUS_NO_SUCH_FILE},
        {KRB5_FCC_NOFILE, NT_STATUS_NO_SUCH_FILE},
        {KRB5_RC_MALLOC, NT_STATUS_NO_MEMORY},
        {ENOMEM, NT_STATUS_NO_MEMORY},
        {KRB5_REALM_CANT_RESOLVE, NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND},
        // End marker, never matched.
        {KRB5KDC_ERR_NONE, NT_STATUS_OK},
};

const krb5_nt_entry nt_to_krb5_map[] = {
        {KRB5KDC_ERR_PREAUTH_FAILED, NT_STATUS_LOGON_FAILURE},
        {KRB5_KDC_UNREACH, NT_STATUS_NO_LOGON_SERVERS},
        {KRB5KDC_ERR_NONE, NT_STATUS_OK},
};

} // namespace

NTSTATUS krb5_to_nt_status(krb5_error_code kerberos_error) noexcept
{
	if (kerberos_error == 0) {
		return NT_STATUS_OK;
	}
	for (const auto &e : krb5_to_nt_map) {
		if (NT_STATUS_IS_OK(e.ntstatus)) {
			break;
		}
		if (e.krb5_code == kerberos_error) {
			return e.ntstatus;
		}
	}
	return NT_STATUS_UNSUCCESSFUL;
}

krb5_error_code nt_status_to_krb5(NTSTATUS nt_error) noexcept
{
	if (NT_STATUS_IS_OK(nt_error)) {
		return 0;
	}
	for (const auto &e : nt_to_krb5_map) {
		if (NT_STATUS_IS_OK(e.ntstatus)) {
			break;
		}
		if (NT_STATUS_EQUAL(e.ntstatus, nt_error)) {
			return e.krb5_code;
		}
	}
	return KRB5KRB_ERR_GENERIC;
}
