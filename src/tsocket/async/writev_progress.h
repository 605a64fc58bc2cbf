// Vector writes as the stream engines above need them: how far one has
// got (a writer that gives up on a write which has already sent part of
// its bytes has broken the stream it writes to), and one whose bytes are
// made only when its turn in the queue comes.
#pragma once

#include <korvi/kloop.h>

#include <cstddef>
#include <sys/uio.h>

namespace korvi::async {

// The bytes writev_send's request has written so far.
size_t writev_sent(kloop_req *req) noexcept;

// Called once, when the write's turn comes and before any of its bytes go
// out; it may rewrite the ranges of iov and lower *count. False fails the
// write with ENOMEM.
using writev_prepare_fn = bool (*)(struct iovec *iov, int *count, void *private_data);

// writev_send with prepare run at the write's turn (at once without a
// queue): work whose result is written next, such as sealing a message,
// is then done while the bytes can still be in the cache when the kernel
// copies them, and not a whole queue ahead.
kloop_req *writev_prepared_send(HPOOL_CTX *mem_ctx, kloop_context *ev, kloop_queue *queue, int fd,
                                bool err_on_readability, struct iovec *iov, int count, writev_prepare_fn prepare,
                                void *prepare_data) noexcept;

} // namespace korvi::async
