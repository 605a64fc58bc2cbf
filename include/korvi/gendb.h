/* Searching a directory database by count: the entries found under a base
 * DN, handed back as a message array.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_GENDB_H
#define KORVI_GENDB_H

#include <stdarg.h>

#include <korvi/export.h>
#include <korvi/vrx.h>

KORVI_BEGIN_DECLS

/* The number of entries found (0 for a base DN that does not exist), or -1
 * (logged with the database's error string). *msgs, when asked for, gets
 * the array under mem_ctx, or NULL; nothing else is left behind. A filter
 * searches the subtree, no filter reads the base entry. */
KORVI_EXPORT int gendb_search_v(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn,
                                struct vrx_message ***msgs, const char *const *attrs, const char *format,
                                va_list ap) KORVI_NOEXCEPT KORVI_PRINTF(6, 0);
KORVI_EXPORT int gendb_search(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *basedn, struct vrx_message ***res,
                              const char *const *attrs, const char *format, ...) KORVI_NOEXCEPT KORVI_PRINTF(6, 7);
KORVI_EXPORT int gendb_search_dn(struct vrx_context *vrx, void *mem_ctx, struct vrx_dn *dn, struct vrx_message ***res,
                                 const char *const *attrs) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
