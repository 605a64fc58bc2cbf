// Requests that end when a context they hold is freed under them (held.h).
#include "kloop/held.h"

#include "util/misc/chunk_watch.h"

namespace {

// Ties a request to a context its state points at: watch() hangs a record under that state and
// registers held_gone on the context, which clears the pointers, then fails the request. The
// public functions differ only in the kind of error recorded.
struct held_context {
	kloop_req *req;
	kloop_context *ev;
	void **slot;
	void **also;
	NTSTATUS status;
	int err;
};

// Inside the context's release: nothing is freed here, the request's
// callback is only scheduled.
void held_gone(void *arg)
{
	auto *h = static_cast<held_context *>(arg);
	*h->slot = nullptr;
	if (h->also != nullptr)
		*h->also = nullptr;
	if (!kloop_req_is_in_progress(h->req))
		return;
	// Must precede the error calls, which would otherwise run the callback inside the release.
	kloop_req_defer_callback(h->req, h->ev);
	if (h->err != 0)
		kloop_req_error(h->req, h->err);
	else
		kloop_req_nterror(h->req, h->status);
}

bool watch(kloop_req *req, kloop_context *ev, void *slot, int err, NTSTATUS status, void *also)
{
	auto **p = static_cast<void **>(slot);
	if (*p == nullptr)
		return true;
	// Owned by the request's state, so the record cannot outlive the slots it points into.
	auto *h = hpool_zero(_kloop_req_data(req), held_context);
	if (h == nullptr)
		return false;
	h->req = req;
	h->ev = ev;
	h->slot = p;
	h->also = static_cast<void **>(also);
	h->err = err;
	h->status = status;
	if (korvi::util::chunk_watch_new(h, *p, held_gone, h) == nullptr) {
		hpool_free(h);
		return false;
	}
	return true;
}

} // namespace

bool korvi::kloop::req_watch_held(kloop_req *req, kloop_context *ev, void *slot, int err, void *also) noexcept
{
	// err must be nonzero: 0 makes held_gone report status, here NT_STATUS_OK.
	return watch(req, ev, slot, err, NT_STATUS_OK, also);
}

bool korvi::kloop::req_watch_held_nt(kloop_req *req, kloop_context *ev, void *slot, NTSTATUS status,
                                     void *also) noexcept
{
	return watch(req, ev, slot, 0, status, also);
}
