/* Host access lists: whether a client may connect, from "hosts allow" and
 * "hosts deny" style lists of host patterns (names, domain suffixes,
 * address prefixes, networks, wildcards, ALL, LOCAL, EXCEPT).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_ACCESS_H
#define KORVI_PLATFORM_ACCESS_H

#include <stdbool.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* The client of client_match: its host name ("" when unknown) and address text. */
struct access_client {
	const char *name;
	const char *addr;
};

/* Lists are NULL-terminated; NULL is an empty list. Never fails. */
KORVI_EXPORT bool allow_access(const char **deny_list, const char **allow_list, const char *cname,
                               const char *caddr) KORVI_NOEXCEPT;
KORVI_EXPORT bool list_match(const char **list, const void *item,
                             bool (*match_fn)(const char *, const void *)) KORVI_NOEXCEPT;
/* item is a struct access_client. */
KORVI_EXPORT bool client_match(const char *tok, const void *item) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
