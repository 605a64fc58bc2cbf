/* Binary values in LDAP search filters: a 32-bit number, a SID or a GUID
 * marshalled with NDR and escaped for filter text, and a GUID read back
 * from a directory value.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_LDAP_NDR_H
#define KORVI_LDAP_NDR_H

#include <stdint.h>

#include <korvi/export.h>
#include <korvi/ndr.h>
#include <korvi/ndr_sid.h>
#include <korvi/ntstatus.h>
#include <korvi/vrx.h>

KORVI_BEGIN_DECLS

/* The four little-endian bytes of value, escaped for a filter: a new
 * string under mem_ctx (the caller's), NULL only when out of memory. */
KORVI_EXPORT char *ldap_encode_ndr_uint32(void *mem_ctx, uint32_t value) KORVI_NOEXCEPT;
/* The SID in NDR, escaped: a new string under mem_ctx, NULL when it cannot
 * be marshalled; the marshalled bytes are not kept. */
KORVI_EXPORT char *ldap_encode_ndr_dom_sid(void *mem_ctx, const struct dom_sid *sid) KORVI_NOEXCEPT;
/* The GUID's 16 NDR bytes, escaped: as ldap_encode_ndr_dom_sid. */
KORVI_EXPORT char *ldap_encode_ndr_GUID(void *mem_ctx, const struct GUID *guid) KORVI_NOEXCEPT;
/* Reads val as an NDR GUID into *guid: NT_STATUS_OK, or the NDR error as
 * an NTSTATUS. Takes val's data and frees it either way. */
KORVI_EXPORT NTSTATUS ldap_decode_ndr_GUID(void *mem_ctx, struct vrx_val val, struct GUID *guid) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
