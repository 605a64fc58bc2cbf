/* Running outside commands (with their output in an unlinked temporary
 * file, or fed a secret on standard input), a program standing in for a
 * server connection, byte-range copies between descriptors, and a reader
 * of length-prefixed packets from a byte stream.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_EXEC_H
#define KORVI_PLATFORM_EXEC_H

#include <stdint.h>
#include <sys/types.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/platform_general.h>
/* struct security_unix_token, held by value in struct current_user */
#include <korvi/gen/ndr_security.h>

KORVI_BEGIN_DECLS

struct connection_struct;
struct security_token;
/* The identity a host program runs users' commands under. */
struct current_user {
	struct connection_struct *conn;
	uint64_t vuid;
	struct security_unix_token ut;
	struct security_token *nt_user_token;
};
/* Zero until the host program fills it. */
KORVI_EXPORT extern struct current_user current_user;

/* 0 (whatever the command's status), -1 no output file, 82 escaping
 * failed, 83 the command could not be started. *outfd (when asked for)
 * is the caller's, positioned at the end of the output. */
KORVI_EXPORT int smbrun(const char *cmd, int *outfd) KORVI_NOEXCEPT;
/* As smbrun, the command passed to the shell unchanged. */
KORVI_EXPORT int smbrun_no_sanitize(const char *cmd, int *outfd) KORVI_NOEXCEPT;
/* The command's exit code (raw wait status when it did not exit), errno
 * when the fork fails, -1 otherwise. Runs as current_user for good. */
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

struct kloop_context;
struct kloop_req;
struct tstream_context;
/* more(buf, total, private): 0 complete, n read n more, -1 invalid. */
KORVI_EXPORT struct kloop_req *
tstream_read_packet_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream, size_t initial,
                         ssize_t (*more)(uint8_t *buf, size_t buflen, void *private_data),
                         void *private_data) KORVI_NOEXCEPT;
/* The packet length with *pbuf moved under mem_ctx, or -1 with *perrno. */
KORVI_EXPORT ssize_t tstream_read_packet_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pbuf,
                                              int *perrno) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
