/*
 * The product's attribute syntaxes of the directory database: SIDs and GUIDs
 * in their binary wire forms, security descriptors, replication and trust
 * blobs in NDR, the prefix map, number and range texts, and DNs of linked
 * values; the well-known attributes that use them, the extended DN
 * component syntaxes and the secret attribute list, registered once per
 * context.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads").
 */
#ifndef KORVI_VRX_PRODUCT_H
#define KORVI_VRX_PRODUCT_H

#include <stdbool.h>

#include <korvi/export.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

KORVI_BEGIN_DECLS

/* Registers the product syntaxes, attribute handlers, extended DN component
 * syntaxes, the secret attribute list and the matching rules on the
 * context, once: a second call returns VRX_SUCCESS and does nothing. A
 * result code; a failed step keeps what was registered before it and
 * never marks the context done. */
KORVI_EXPORT int vrx_register_korvi_handlers(struct vrx_context *vrx) KORVI_NOEXCEPT;
/* The product syntax of exactly that name (case-sensitive), a static row
 * the caller never frees; NULL when none has it. Never allocates. */
KORVI_EXPORT const struct vrx_schema_syntax *vrx_korvi_syntax_by_name(struct vrx_context *vrx,
                                                                      const char *name) KORVI_NOEXCEPT;
/* The product syntax of the well-known attribute of exactly that
 * lDAPDisplayName (case-sensitive), a static row; NULL for any other name.
 * Never allocates. */
KORVI_EXPORT const struct vrx_schema_syntax *vrx_korvi_syntax_by_lDAPDisplayName(struct vrx_context *vrx,
                                                                                 const char *name) KORVI_NOEXCEPT;
/* The "S-1-..." text of a binary SID in *out, new under mem_ctx (the
 * caller's); 0, or -1 for a value that is not exactly one SID or exhausted
 * memory, with nothing left under mem_ctx. */
KORVI_EXPORT int ldif_write_objectSid(struct vrx_context *vrx, void *mem_ctx, const struct vrx_val *in,
                                      struct vrx_val *out) KORVI_NOEXCEPT;
/* True when the value looks like SID text (3 bytes or more, starting "S-").
 * Never reads past the value's length. */
KORVI_EXPORT bool ldif_comparision_objectSid_isString(const struct vrx_val *v) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
