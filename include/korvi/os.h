/* The two operating-system services the lowest area wraps: a pollable pipe
 * and the secure random source. <korvi/platform_os2.h> includes this header
 * with the other OS/2 stand-ins.
 *
 * Threads: both functions may be called from any thread. */
#ifndef KORVI_OS_H
#define KORVI_OS_H

#include <stddef.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* fds[0] is the read end, fds[1] the write end (both can be read and
 * written, both pollable, both start blocking). 0, or -1 with errno. */
KORVI_EXPORT int os2_pipe(int fds[2]) KORVI_NOEXCEPT;
/* Fills count bytes and returns count. No failure result: a source that
 * cannot deliver ends the process rather than hand out predictable bytes. */
KORVI_EXPORT size_t os2_randget(void *buf, size_t count) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
