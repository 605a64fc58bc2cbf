// Socket-stream operations for a caller that owns the stream and keeps its
// own order of operations (the RPC stream transport): one system call now,
// without a request, and readiness reports for a read that waits.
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

// writev on a descriptor that never raises SIGPIPE (a socket or a pipe):
// a peer that has gone gives -1 with EPIPE.
ssize_t bsd_writev(int fd, const struct iovec *iov, int count) noexcept;

// Calls handler(private_data) from the loop each time the socket is
// readable, until bsd_stop_waiting (or the stream goes). The caller keeps
// other reads of the stream away meanwhile. 0, or -1 with errno (EBUSY when
// a read of the stream is in flight).
int bsd_wait_readable(struct tstream_context *stream, struct kloop_context *ev, void (*handler)(void *private_data),
                      void *private_data) noexcept;
void bsd_stop_waiting(struct tstream_context *stream) noexcept;

// The descriptor of a socket stream of this area, -1 for any other stream
// (or one whose descriptor is gone): for asking its socket what the kernel
// knows (when the peer's last bytes came), never for reading or writing.
int bsd_stream_fd(struct tstream_context *stream) noexcept;

// True while the stream's readiness watch is still on a loop: false once
// that loop was freed under it (nothing may be scheduled on it then).
bool bsd_watch_on_loop(struct tstream_context *stream) noexcept;

} // namespace korvi::tsocket
