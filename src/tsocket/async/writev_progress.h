// How far a vector write has got: a writer that gives up on a write which
// has already sent part of its bytes has broken the stream it writes to.
#pragma once

#include <korvi/kloop.h>

#include <cstddef>

namespace korvi::async {

// The bytes writev_send's request has written so far.
size_t writev_sent(kloop_req *req) noexcept;

} // namespace korvi::async
