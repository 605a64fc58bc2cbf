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
	kloop_req **sub;
	NTSTATUS status;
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
	kloop_req_nterror(w->req, w->status);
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

void req_watch_end(req_watch *w) noexcept
{
	if (w != nullptr) {
		hpool_free(w);
	}
}

} // namespace korvi::kloop
