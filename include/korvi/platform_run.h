/* Running outside commands (with their output in an unlinked temporary
 * file, or fed a secret on standard input), a program standing in for a
 * server connection, and byte-range copies between descriptors.
 * <korvi/platform_exec.h> includes this header.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_RUN_H
#define KORVI_PLATFORM_RUN_H

#include <stdint.h>
#include <sys/types.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* 0 (whatever the command's status), -1 no output file, 82 escaping
 * failed, 83 the command could not be started. *outfd (when asked for)
 * is the caller's, positioned at the end of the output. */
KORVI_EXPORT int smbrun(const char *cmd, int *outfd) KORVI_NOEXCEPT;
/* As smbrun, the command passed to the shell unchanged. */
KORVI_EXPORT int smbrun_no_sanitize(const char *cmd, int *outfd) KORVI_NOEXCEPT;
/* The command's exit code (raw wait status when it did not exit), errno
 * when the fork fails, -1 otherwise. Runs as current_user (<korvi/platform_exec.h>) for good. */
KORVI_EXPORT int smbrunsecret(const char *cmd, const char *secret) KORVI_NOEXCEPT;
/* Our end of a connected local socket pair whose other end is prog's
 * standard input and output; -1 on failure. */
KORVI_EXPORT int sock_exec(const char *prog) KORVI_NOEXCEPT;

/* Bytes copied (up to n, fewer at the input's end), or -1 on a read or
 * write failure; allocates nothing the caller keeps. */
KORVI_EXPORT int64_t transfer_file_internal(void *in_file, void *out_file, size_t n,
                                            ssize_t (*pread_fn)(void *, void *, size_t, off_t),
                                            ssize_t (*pwrite_fn)(void *, const void *, size_t, off_t)) KORVI_NOEXCEPT;
/* The first n bytes of infd (from offset 0) to outfd (from offset 0). */
KORVI_EXPORT int64_t transfer_file(int infd, int outfd, int64_t n) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
