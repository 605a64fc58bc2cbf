/* The LDAP client library's own debug output routed into the log, and
 * escapes for values put into LDAP search filters and distinguished names.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_LDAP_H
#define KORVI_PLATFORM_LDAP_H

#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

/* Applies "ldap debug level" and, when it is not 0, installs the log hook. */
KORVI_EXPORT void init_ldap_debugging(void) KORVI_NOEXCEPT;
/* "*", "(", ")" and "\\" as "\2a", "\28", "\29", "\5c"; a new string under
 * mem_ctx, or NULL when out of memory. */
KORVI_EXPORT char *escape_ldap_string(HPOOL_CTX *mem_ctx, const char *s) KORVI_NOEXCEPT;
/* A backslash before , = + < > # ; \\ and the double quote, and before a
 * leading or trailing blank; system-allocator string (free() it) or NULL. */
KORVI_EXPORT char *escape_rdn_val_string_alloc(const char *s) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
