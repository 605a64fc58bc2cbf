/* A named pipe opened over SMB1 or SMB2, seen as a byte stream that the
 * generic stream calls (tstream_readv_send, tstream_writev_send,
 * tstream_disconnect_send, tstream_pending_bytes) read and write like a
 * socket. Pieces of at most 4280 bytes go out per request; in transact mode
 * the next write and read travel as one pipe transaction.
 *
 * The stream never keeps its connection, session or tree connection alive:
 * freeing any of them detaches the stream, which from then on fails with
 * ENOTCONN. Freeing the stream closes the pipe when the connection is up.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_TSTREAM_SMBXCLI_NP_H
#define KORVI_TSTREAM_SMBXCLI_NP_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ntstatus.h>
#include <korvi/smbXcli_base.h>
#include <korvi/tsocket.h>

KORVI_BEGIN_DECLS

/* The largest piece read or written in one request, and the largest reply accepted. */
#define TSTREAM_SMBXCLI_NP_MAX_BUF_SIZE 4280

/* Opens npipe (without leading backslashes) on tcon; SMB1 below SMB 2.0.2. The request is owned by mem_ctx; NULL
 * when it cannot be made. Never copies the connection objects, only links to them. */
KORVI_EXPORT struct kloop_req *tstream_smbXcli_np_open_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                            struct smbXcli_conn *conn, struct smbXcli_session *session,
                                                            struct smbXcli_tcon *tcon, uint16_t pid,
                                                            unsigned int timeout, const char *npipe) KORVI_NOEXCEPT;
/* The open stream, owned by mem_ctx. The create's status on failure (NT_STATUS_PIPE_NOT_AVAILABLE when the
 * server has not started the pipe yet), NT_STATUS_NO_MEMORY; no stream then. */
KORVI_EXPORT NTSTATUS _tstream_smbXcli_np_open_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                                    struct tstream_context **_stream,
                                                    const char *location) KORVI_NOEXCEPT;
#define tstream_smbXcli_np_open_recv(req, mem_ctx, stream) \
	_tstream_smbXcli_np_open_recv((req), (mem_ctx), (stream), __location__)

/* Whether stream is a named pipe of this kind. Never allocates. */
KORVI_EXPORT bool tstream_is_smbXcli_np(struct tstream_context *stream) KORVI_NOEXCEPT;
/* Arms transact mode: the next write and read form one transaction. NT_STATUS_PIPE_BUSY when one is armed or a
 * read or write waits for one; never sends. */
KORVI_EXPORT NTSTATUS tstream_smbXcli_np_use_trans(struct tstream_context *stream) KORVI_NOEXCEPT;
/* Sets the time-out (ms) of the stream's later requests and returns the previous one. Never sends. */
KORVI_EXPORT unsigned int tstream_smbXcli_np_set_timeout(struct tstream_context *stream,
                                                         unsigned int timeout) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
