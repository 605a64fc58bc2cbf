// A request that ends when what it waits over is freed under it: the
// connection, pipe or handle its caller may free while it is in progress.
// Freeing such a context frees the work under it (a stream's reads and
// writes are marked received, their callbacks never run), so a request
// above it would wait for ever; and once its callback runs it must not read
// the freed context. A watch ends the request instead, with a status, its
// callback run from the loop (never inside the caller's free), and clears
// the state's pointer to the context.
//
// A state keeps the request it waits on in a slot the watch knows: that
// request loses its callback when the context goes, so it cannot end the
// request a second time (it may have finished already, its callback waiting
// for the loop's turn). The slot must name the request in flight or be
// NULL: set it where the sub-request is made, clear it where it is freed.
// One thread: the request's and the context's.
#pragma once

#include <korvi/kloop.h>
#include <korvi/ntstatus.h>

namespace korvi::kloop {

struct req_watch;

// Watches target for req (the watch lives under holder, as a rule req's
// state, and ends with it): when target is released while req is in
// progress, *slot is cleared, *sub (when sub is given and *sub is set)
// loses its callback, and req ends with status, its callback run from ev's
// next turn. Released after req ended, target only clears *slot. NULL for
// want of memory (or a NULL target: nothing to watch). ev must outlive the
// watch or be freed with it; a loop freed first is noticed and then
// nothing is ended (there is no turn left to run the callback on).
req_watch *req_watch_new(HPOOL_CTX *holder, struct kloop_req *req, struct kloop_context *ev, const void *target,
                         void (*clear)(void *slot), void *slot, struct kloop_req **sub, NTSTATUS status) noexcept;

// Ends the watch and frees it (NULL: nothing); the request goes on
// unwatched.
void req_watch_end(req_watch *w) noexcept;

// The common form: *slot is the watched pointer itself, cleared when its
// target goes; the request ends with NT_STATUS_CONNECTION_DISCONNECTED.
template <typename T>
req_watch *watch_for_req(HPOOL_CTX *holder, struct kloop_req *req, struct kloop_context *ev, T **slot,
                         struct kloop_req **sub) noexcept
{
	return req_watch_new(
	        holder, req, ev, *slot, [](void *p) { *static_cast<T **>(p) = nullptr; }, slot, sub,
	        NT_STATUS_CONNECTION_DISCONNECTED);
}

// The form for a state that keeps the context in a plain pointer and
// waits on a request of its own making (a stream, a socket, a security or
// messaging context): the request ends with the errno err (or status) and
// no sub-request loses its callback.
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
