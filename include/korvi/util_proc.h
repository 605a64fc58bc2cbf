/* Daemon start-up and status lines, redirecting the standard descriptors,
 * file-system usage, a password prompt, and fixed-size bit sets.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_PROC_H
#define KORVI_UTIL_PROC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Stays in the calling process (do_fork is accepted and ignored: callers rely on their pid); starts a new session
 * unless no_session, and points standard output at /dev/null unless log_stdout. */
KORVI_EXPORT void become_daemon(bool do_fork, bool no_session, bool log_stdout) KORVI_NOEXCEPT;
/* Logs the start-up failure and exits with status 1. */
KORVI_EXPORT KORVI_NORETURN void exit_daemon(const char *msg, int error) KORVI_NOEXCEPT;
/* Log the daemon's readiness or status (a NULL name reads "Korvi"). */
KORVI_EXPORT void daemon_ready(const char *daemon) KORVI_NOEXCEPT;
KORVI_EXPORT void daemon_status(const char *daemon, const char *msg) KORVI_NOEXCEPT;
/* Points the chosen standard descriptors at /dev/null (failures are logged). */
KORVI_EXPORT void close_low_fds(bool stdin_too, bool stdout_too, bool stderr_too) KORVI_NOEXCEPT;
/* Free space for unprivileged users and total size, in 512-byte units. */
KORVI_EXPORT int sys_fsusage(const char *path, uint64_t *dfree, uint64_t *dsize) KORVI_NOEXCEPT;
/* Prompts on standard output and reads a line from standard input, with
 * terminal echo off unless echo; 0 and the text in buf, or -1. An empty
 * line keeps what buf held. */
KORVI_EXPORT int korvi_getpass(const char *prompt, char *buf, size_t len, bool echo, bool verify) KORVI_NOEXCEPT;

struct bitmap;
/* A bitmap of n clear bits under mem_ctx; NULL for a negative n or no memory. set, clear and query are false for a
 * bit past the end (set and clear log it); copy copies the bits both hold and returns their count (dst and src must
 * differ). */
KORVI_EXPORT struct bitmap *bitmap_hpool(void *mem_ctx, int n) KORVI_NOEXCEPT;
KORVI_EXPORT bool bitmap_set(struct bitmap *b, unsigned i) KORVI_NOEXCEPT;
KORVI_EXPORT bool bitmap_clear(struct bitmap *b, unsigned i) KORVI_NOEXCEPT;
KORVI_EXPORT bool bitmap_query(struct bitmap *b, unsigned i) KORVI_NOEXCEPT;
KORVI_EXPORT int bitmap_copy(struct bitmap *const dst, const struct bitmap *const src) KORVI_NOEXCEPT;
/* First clear bit at or after ofs, wrapping to 0; -1 when all are set. */
KORVI_EXPORT int bitmap_find(struct bitmap *b, unsigned ofs) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
