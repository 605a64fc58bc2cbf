// Scatter reads and gathered writes on the stream transport, for the pipe's
// bulk paths; the public transport record has one buffer per operation.
#pragma once

#include <korvi/rpc_client.h>

#include <sys/uio.h>

namespace korvi::rpc {

// True for a transport made over a socket stream, whose reads and writes may
// cover several buffers at once; false for any other (named pipes, callers'
// own records), which keep to read_send and write_send.
bool transport_has_vectors(const struct rpc_cli_transport *transport) noexcept;

// True for a transport of this library over a stream (a socket or a named
// pipe), which can keep bytes read ahead for its next reads.
bool transport_can_keep_ahead(const struct rpc_cli_transport *transport) noexcept;

// Keeps size bytes that were read past the end of an answer: the next reads
// (read_send, transport_readv_send, the transaction's read) take them before
// anything the stream brings, as if they had never been read. False when
// the transport cannot keep bytes or memory runs out.
bool transport_keep_ahead(struct rpc_cli_transport *transport, const uint8_t *data, size_t size) noexcept;

// Reads 1 to the sum of the lengths bytes, filling the buffers in order, with
// the same waiting, time-out and failure rules as read_send. The vector is
// copied; its buffers must stay valid until the request completes.
struct kloop_req *transport_readv_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                       struct rpc_cli_transport *transport, const struct iovec *vector,
                                       size_t count) noexcept;
NTSTATUS transport_readv_recv(struct kloop_req *req, ssize_t *received) noexcept;

// Writes every buffer, in order, as write_send writes one.
struct kloop_req *transport_writev_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                        struct rpc_cli_transport *transport, const struct iovec *vector,
                                        size_t count) noexcept;
NTSTATUS transport_writev_recv(struct kloop_req *req, ssize_t *sent) noexcept;

// What a socket stream takes of the buffer now, without waiting and without
// a request: the bytes written (0 when it takes nothing now, or when the
// transport is not an idle socket stream: then write_send or
// transport_writev_send carries it all). A failure drops the stream as a
// failed write does: -1, with the mapped status in *status.
ssize_t transport_try_write(struct rpc_cli_transport *transport, const uint8_t *data, size_t size,
                            NTSTATUS *status) noexcept;

} // namespace korvi::rpc
