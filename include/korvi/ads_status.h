/* The directory utilities' status record: an error of one of five origins
 * (Kerberos, GSS-API, LDAP, errno, NTSTATUS), mapped to NTSTATUS or text.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_ADS_STATUS_H
#define KORVI_ADS_STATUS_H

#include <stdint.h>

#include <korvi/export.h>
#include <korvi/ntstatus.h>

KORVI_BEGIN_DECLS

enum ads_error_type {
	ENUM_ADS_ERROR_KRB5 = 0,
	ENUM_ADS_ERROR_GSS = 1,
	ENUM_ADS_ERROR_LDAP = 2,
	ENUM_ADS_ERROR_SYSTEM = 3,
	ENUM_ADS_ERROR_NT = 4
};

typedef struct {
	uint32_t error_type;
	uint32_t rc;
	uint32_t minor_status;
} ADS_STATUS;

/* Plain values; a type-4 request gives {3, -1, 0} (use ads_build_nt_error). */
KORVI_EXPORT ADS_STATUS ads_build_error(enum ads_error_type etype, int rc, int minor_status) KORVI_NOEXCEPT;
/* A type other than 4 gives {3, -1, 0}. */
KORVI_EXPORT ADS_STATUS ads_build_nt_error(enum ads_error_type etype, NTSTATUS nt_status) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS ads_ntstatus(ADS_STATUS status) KORVI_NOEXCEPT;
/* Text owned by its library, or (GSS-API) by the current stack frame; never NULL. */
KORVI_EXPORT const char *ads_errstr(ADS_STATUS status) KORVI_NOEXCEPT;
KORVI_EXPORT NTSTATUS gss_err_to_ntstatus(uint32_t maj, uint32_t min) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
