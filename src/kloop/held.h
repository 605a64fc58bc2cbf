// A context (a stream, a socket, a security or messaging context) that a
// request's state keeps while the request waits on work it started over it,
// and that its caller may free meanwhile. The context's release makes the
// state's pointer null and ends the request, if it is still in progress,
// with the given error; its callback runs in a later turn of ev, never inside
// the caller's free. The state's own release (the request received or freed)
// ends the watch. One thread: the request's and the context's.
#pragma once

#include <korvi/kloop.h>
#include <korvi/status.h>

namespace korvi::kloop {

// *slot (a T ** as void *) is the state's pointer to the context: the watch
// is made on the context it holds now. also (if given, a U ** as void *) is
// a pointer of the state to what the context's release takes with it (a
// request made under it), made null with *slot before the request ends.
// False for want of memory (the request is left as it was); a null context
// needs no watch (true).
bool req_watch_held(kloop_req *req, kloop_context *ev, void *slot, int err, void *also = nullptr) noexcept;
bool req_watch_held_nt(kloop_req *req, kloop_context *ev, void *slot, NTSTATUS status,
                       void *also = nullptr) noexcept;

} // namespace korvi::kloop
