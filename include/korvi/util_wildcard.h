/* File and host name matching with the wildcard rules of Windows SMB
 * servers, including the DOS rules of LANMAN2 and older protocols.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_WILDCARD_H
#define KORVI_UTIL_WILDCARD_H

#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* protocol is the configuration's level: 1 CORE, 2 COREPLUS, 3 LANMAN1,
 * 4 LANMAN2, 5 NT1, above that the SMB2 and SMB3 dialects.
 * 0 when string matches pattern, non-zero otherwise; case-insensitive. */
KORVI_EXPORT int ms_fnmatch_protocol(const char *pattern, const char *string, int protocol) KORVI_NOEXCEPT;
/* ms_fnmatch_protocol at the NT1 level. */
KORVI_EXPORT int gen_fnmatch(const char *pattern, const char *string) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
