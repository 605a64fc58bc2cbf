// Requests that end when what they wait over is freed (req_watch.h).
#include "kloop/req_watch.h"

#include "util/misc/chunk_watch.h"

#include <korvi/status.h>

namespace korvi::kloop {

struct req_watch {
	kloop_req *req;
	kloop_context *ev;
	void (*clear)(void *slot);
	void *slot;
	// a second pointer of the state to what the target's release takes
	// with it, made null with the first (null: none)
	void **also;
	kloop_req **sub;
	NTSTATUS status;
	int err; // the request's error when not 0, else status
	korvi::util::chunk_watch *target;
	// the loop, which a caller may free in the same release as the target
	korvi::util::chunk_watch *loop;
};

namespace {

void target_gone(void *arg)
{
	auto *w = static_cast<req_watch *>(arg);
	if (w->clear != nullptr) {
		w->clear(w->slot);
	}
	if (w->also != nullptr) {
		*w->also = nullptr;
	}
	if (!kloop_req_is_in_progress(w->req) || korvi::util::chunk_watch_get(w->loop) == nullptr) {
		return;
	}
	if (w->sub != nullptr && *w->sub != nullptr) {
		kloop_req_set_callback(*w->sub, nullptr, nullptr);
	}
	// Nothing is freed here (the release under way may hold what the
	// request's state points at): the request is marked and its callback
	// waits for the loop.
	kloop_req_defer_callback(w->req, w->ev);
	if (w->err != 0) {
		kloop_req_error(w->req, w->err);
	} else {
		kloop_req_nterror(w->req, w->status);
	}
}

void clear_pointer(void *slot)
{
	*static_cast<void **>(slot) = nullptr;
}

// The held form: a watch under the request's state on what *slot points
// at now; a null pointer needs none.
bool watch_held(kloop_req *req, kloop_context *ev, void *slot, int err, NTSTATUS status, void *also)
{
	const void *target = *static_cast<void **>(slot);
	if (target == nullptr) {
		return true;
	}
	req_watch *w = req_watch_new(_kloop_req_data(req), req, ev, target, clear_pointer, slot, nullptr, status);
	if (w == nullptr) {
		return false;
	}
	w->err = err;
	w->also = static_cast<void **>(also);
	return true;
}

} // namespace

req_watch *req_watch_new(HPOOL_CTX *holder, kloop_req *req, kloop_context *ev, const void *target,
                         void (*clear)(void *slot), void *slot, kloop_req **sub, NTSTATUS status) noexcept
{
	if (target == nullptr || req == nullptr || ev == nullptr) {
		return nullptr;
	}
	auto *w = hpool_zero(holder, req_watch);
	if (w == nullptr) {
		return nullptr;
	}
	w->req = req;
	w->ev = ev;
	w->clear = clear;
	w->slot = slot;
	w->sub = sub;
	w->status = status;
	w->loop = korvi::util::chunk_watch_new(w, ev);
	w->target = korvi::util::chunk_watch_new(w, target, target_gone, w);
	if (w->loop == nullptr || w->target == nullptr) {
		hpool_free(w);
		return nullptr;
	}
	return w;
}

bool req_watch_held(kloop_req *req, kloop_context *ev, void *slot, int err, void *also) noexcept
{
	return watch_held(req, ev, slot, err, NT_STATUS_OK, also);
}

bool req_watch_held_nt(kloop_req *req, kloop_context *ev, void *slot, NTSTATUS status, void *also) noexcept
{
	return watch_held(req, ev, slot, 0, status, also);
}

void req_watch_end(req_watch *w) noexcept
{
	if (w != nullptr) {
		hpool_free(w);
	}
}

} // namespace korvi::kloop
