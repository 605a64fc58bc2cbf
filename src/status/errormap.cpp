// Conversions between NTSTATUS, DOS errors, WERROR and errno.
#include <korvi/status.h>

#include "status/tables.h"

using namespace korvi::status;

KORVI_BEGIN_DECLS

KORVI_EXPORT void ntstatus_to_dos(NTSTATUS ntstatus, uint8_t *eclass, uint32_t *ecode) noexcept
{
	uint8_t c = ERRHRD;
	uint32_t e = ERRgeneral;

	if (NT_STATUS_IS_OK(ntstatus)) {
		c = 0;
		e = 0;
	} else if (NT_STATUS_IS_DOS(ntstatus)) {
		c = (uint8_t)(NT_STATUS_DOS_CLASS(ntstatus) & 0xff);
		e = NT_STATUS_DOS_CODE(ntstatus);
	} else {
		for (size_t i = 0; i < ntstatus_dos_table_count; i++) {
			if (NT_STATUS_EQUAL(ntstatus, ntstatus_dos_table[i].status)) {
				c = ntstatus_dos_table[i].dos_class;
				e = ntstatus_dos_table[i].dos_code;
				break;
			}
		}
	}
	if (eclass != nullptr) {
		*eclass = c;
	}
	if (ecode != nullptr) {
		*ecode = e;
	}
}

KORVI_EXPORT NTSTATUS dos_to_ntstatus(uint8_t eclass, uint32_t ecode) noexcept
{
	if (eclass == 0) {
		return NT_STATUS_OK;
	}
	for (size_t i = 0; i < dos_ntstatus_table_count; i++) {
		const ntstatus_dos_row &r = dos_ntstatus_table[i];
		if (r.dos_class == eclass && r.dos_code == ecode) {
			return r.status;
		}
	}
	return NT_STATUS_UNSUCCESSFUL;
}

KORVI_EXPORT WERROR ntstatus_to_werror(NTSTATUS error) noexcept
{
	if (NT_STATUS_IS_OK(error)) {
		return WERR_OK;
	}
	for (const ntstatus_werror_row *r = ntstatus_werror_table; NT_STATUS_V(r->status) != 0; r++) {
		if (NT_STATUS_EQUAL(r->status, error)) {
			return r->code;
		}
	}
	return W_ERROR(NT_STATUS_V(error) & 0xffff);
}

KORVI_EXPORT NTSTATUS werror_to_ntstatus(WERROR error) noexcept
{
	if (W_ERROR_IS_OK(error)) {
		return NT_STATUS_OK;
	}
	// WERR_ACCESS_DENIED is checked first: the first status paired with it
	// in the main table is NT_STATUS_INVALID_LOCK_SEQUENCE.
	if (W_ERROR_EQUAL(error, WERR_ACCESS_DENIED)) {
		return NT_STATUS_ACCESS_DENIED;
	}
	for (const ntstatus_werror_row *r = ntstatus_werror_table; NT_STATUS_V(r->status) != 0; r++) {
		if (W_ERROR_EQUAL(r->code, error)) {
			return r->status;
		}
	}
	return NT_STATUS(W_ERROR_V(error) | 0xc0000000U);
}

KORVI_EXPORT NTSTATUS nt_status_squash(NTSTATUS nt_status) noexcept
{
	if (NT_STATUS_EQUAL(nt_status, NT_STATUS_NO_SUCH_USER) ||
	    NT_STATUS_EQUAL(nt_status, NT_STATUS_WRONG_PASSWORD)) {
		return NT_STATUS_LOGON_FAILURE;
	}
	return nt_status;
}

KORVI_EXPORT NTSTATUS map_nt_error_from_unix_common(int unix_error) noexcept
{
	for (size_t i = 0; i < errno_ntstatus_common_count; i++) {
		if (errno_ntstatus_common_table[i].unix_error == unix_error) {
			return errno_ntstatus_common_table[i].status;
		}
	}
	return NT_STATUS_UNSUCCESSFUL;
}

KORVI_EXPORT WERROR unix_to_werror(int unix_error) noexcept
{
	return ntstatus_to_werror(map_nt_error_from_unix_common(unix_error));
}

KORVI_EXPORT WERROR map_werror_from_unix(int error) noexcept
{
	return ntstatus_to_werror(map_nt_error_from_unix(error));
}

KORVI_END_DECLS
