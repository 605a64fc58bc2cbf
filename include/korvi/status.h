/* Status codes: names, messages and the mappings between NTSTATUS, DOS
 * errors, WERROR, HRESULT and errno.
 *
 * Threads: the tables are constant and the mappings keep no state; the
 * fallback texts of nt_errstr, win_errstr and hresult_errstr share one
 * static buffer each, and the DOS names of unknown codes go on the calling
 * thread's stack frame (see below). */
#ifndef KORVI_STATUS_H
#define KORVI_STATUS_H

#include <stdint.h>
#include <korvi/export.h>
#include <korvi/ntstatus.h>
#include <korvi/werror.h>
#include <korvi/hresult.h>
#include <korvi/doserr.h>

KORVI_BEGIN_DECLS

/* Constant tables; a row with a NULL text ends the first two. Texts are
 * constant and never freed. */
struct nt_err_row {
	const char *name;
	NTSTATUS code;
};
struct nt_err_desc_row {
	const char *message;
	NTSTATUS code;
};
struct werror_desc_row {
	WERROR code;
	const char *message;
};
/* The NTSTATUS names and messages, each ended by a row with a NULL text. */
KORVI_EXPORT extern const struct nt_err_row nt_errs[];
KORVI_EXPORT extern const struct nt_err_desc_row nt_err_desc[];
/* Has no terminating row: the library searches it by its row count. */
KORVI_EXPORT extern const struct werror_desc_row dos_err_strs[];

/* Names and messages. Unknown codes give a text showing the number; the
 * fallbacks of nt_errstr, win_errstr and hresult_errstr live in one static
 * buffer per function, valid until that function's next fallback. */
KORVI_EXPORT const char *nt_errstr(NTSTATUS nt_code) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_friendly_nt_error_msg(NTSTATUS nt_code) KORVI_NOEXCEPT;
/* A copy of the name under mem_ctx, or "NT_STATUS(0x%08x)"; NULL when out
 * of memory. */
KORVI_EXPORT char *get_nt_error_c_code(const void *mem_ctx, NTSTATUS nt_code) KORVI_NOEXCEPT;
/* Case-insensitive; NT_STATUS_UNSUCCESSFUL for a name in no row. */
KORVI_EXPORT NTSTATUS nt_status_string_to_code(const char *nt_status_str) KORVI_NOEXCEPT;

/* The WERROR's name ("DOS code 0x..." in the static fallback buffer when unknown), its message (the name when it has
 * none), and the HRESULT's name or message (fallback buffer as for the others). */
KORVI_EXPORT const char *win_errstr(WERROR werror) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_friendly_werror_msg(WERROR werror) KORVI_NOEXCEPT;
KORVI_EXPORT const char *hresult_errstr(HRESULT err_code) KORVI_NOEXCEPT;
/* The message, or NULL when there is none. */
KORVI_EXPORT const char *hresult_errstr_const(HRESULT err_code) KORVI_NOEXCEPT;
/* Unknown classes and codes give new strings on the current stack frame. */
KORVI_EXPORT const char *smb_dos_err_class(uint8_t e_class) KORVI_NOEXCEPT;
KORVI_EXPORT const char *smb_dos_err_name(uint8_t e_class, uint16_t num) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_dos_error_msg(uint16_t code) KORVI_NOEXCEPT;

/* Mappings. None fails: codes without a row get a fixed fallback. */
KORVI_EXPORT void ntstatus_to_dos(NTSTATUS ntstatus, uint8_t *eclass, uint32_t *ecode) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS dos_to_ntstatus(uint8_t eclass, uint32_t ecode) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR ntstatus_to_werror(NTSTATUS error) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS werror_to_ntstatus(WERROR error) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS nt_status_squash(NTSTATUS nt_status) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS map_nt_error_from_unix_common(int unix_error) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR unix_to_werror(int unix_error) KORVI_NOEXCEPT;
KORVI_EXPORT WERROR map_werror_from_unix(int error) KORVI_NOEXCEPT;
/* The platform layer's errno mapping: unlisted values give
 * NT_STATUS_ACCESS_DENIED, would-block gives NT_STATUS_NETWORK_BUSY. */
KORVI_EXPORT NTSTATUS map_nt_error_from_unix(int unix_error) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
