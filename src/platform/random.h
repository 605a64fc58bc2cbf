// The operating system's cryptographically secure random source.
#ifndef KORVI_PLATFORM_RANDOM_H
#define KORVI_PLATFORM_RANDOM_H

#include <stddef.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Fills count bytes of buf and returns count. There is no failure result:
 * a source that cannot deliver ends the process rather than hand out
 * predictable bytes. */
KORVI_EXPORT size_t os2_randget(void *buf, size_t count);

KORVI_END_DECLS

#endif
