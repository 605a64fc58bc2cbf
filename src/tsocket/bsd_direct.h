// Socket-stream operations for a caller that owns the stream and keeps its
// own order of operations (the RPC stream transport): one system call now,
// without a request, and a read that ends with whatever one readv brings.
#pragma once

#include <korvi/kloop.h>
#include <korvi/tsocket.h>

#include <sys/types.h>
#include <sys/uio.h>

namespace korvi::tsocket {

// True for a socket stream of this area with no read (write: false, no
// write) of the stream in flight; only then may the calls below be used.
bool bsd_stream_idle(struct tstream_context *stream, bool write) noexcept;

// One readv (writev without SIGPIPE) over the vector, now: the bytes moved
// (more than 0), or -1 with errno set (EAGAIN when the socket has nothing
// to give or no room; EPIPE when a read finds the stream closed by the
// peer). Vectors of more than IOV_MAX entries are refused with EMSGSIZE.
ssize_t bsd_try_readv(struct tstream_context *stream, const struct iovec *vector, size_t count) noexcept;
ssize_t bsd_try_writev(struct tstream_context *stream, const struct iovec *vector, size_t count) noexcept;

// Waits until the socket is readable and reads what one readv gives into
// the vector (at least one byte), holding the stream's read slot meanwhile.
// The vector is copied, its buffers are not. The result, from
// bsd_readv_some_recv, is the count or -1 with the errno (EPIPE when the
// peer closed the stream, EBUSY when another read is in flight).
struct kloop_req *bsd_readv_some_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                      const struct iovec *vector, size_t count) noexcept;
int bsd_readv_some_recv(struct kloop_req *req, int *perrno) noexcept;

} // namespace korvi::tsocket
