/* NTSTATUS to errno for the client library's POSIX-style calls (errno to
 * NTSTATUS, map_nt_error_from_unix, is in <korvi/status.h>), and the
 * per-program core-file directory with the abort that fills it.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_ERRNO_H
#define KORVI_PLATFORM_ERRNO_H

#include <korvi/export.h>
#include <korvi/ntstatus.h>
#include <korvi/status.h>

KORVI_BEGIN_DECLS

/* 0 for success codes, EINVAL for anything not in the table. */
KORVI_EXPORT int map_errno_from_nt_status(NTSTATUS status) KORVI_NOEXCEPT;
/* Prepares <log dir>/cores/<progname> (mode 0700, owned by this user);
 * logs and leaves no core path when that is refused. */
KORVI_EXPORT void dump_core_setup(const char *progname, const char *logfile) KORVI_NOEXCEPT;
/* Changes into the core path and aborts; exits with status 1 when core
 * files are off or the directory cannot be had. Never returns. */
KORVI_EXPORT KORVI_NORETURN void dump_core(void) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
