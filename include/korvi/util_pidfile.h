/* Pid files "<directory>/<name>.pid": a daemon writes its pid and holds a
 * write lock on the first byte for its whole life, so a second start can
 * tell a live daemon from a stale file.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_PIDFILE_H
#define KORVI_UTIL_PIDFILE_H

#include <sys/types.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* The pid of the live daemon holding the file, or 0 (a stale file is
 * deleted). */
KORVI_EXPORT pid_t pidfile_pid(const char *piddir, const char *name) KORVI_NOEXCEPT;
/* Creates and locks the file for this process, or exits with status 1. */
KORVI_EXPORT void pidfile_create(const char *piddir, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT void pidfile_unlink(const char *piddir, const char *name) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
