// The asynchronous request object behind every _send/_recv pair.

#include "kloop/internal.h"

#include <cerrno>

using namespace korvi::kloop;

struct kloop_req {
	kloop_req_fn callback;
	void *callback_data;
	void *data;
	kloop_req_print_fn print_fn;
	kloop_req_cancel_fn cancel_fn;
	kloop_req_cleanup_fn cleanup_fn;
	enum kloop_req_state cleanup_state;
	const char *state_type;
	const char *create_location;
	const char *finish_location;
	enum kloop_req_state state;
	uint64_t error;
	kloop_immediate *trigger;
	kloop_context *defer_callback_ev;
	kloop_timer *timer;
};

namespace {

// The cleanup function runs at most once per state reached, in order:
// a later, higher state runs it again, a repeated one does not.
void run_cleanup(kloop_req *req)
{
	if (req->cleanup_fn == nullptr || req->state <= req->cleanup_state)
		return;
	req->cleanup_state = req->state;
	req->cleanup_fn(req, req->state);
}

// A request freed without its _recv still runs its cleanup as received,
// so that the work it started is stopped.
int req_destructor(kloop_req *req)
{
	kloop_req_received(req);
	return 0;
}

// Every path that ends a request goes here: the timeout goes, the cleanup
// runs, then the callback (or its deferral to the next turn). The caller
// may find req freed afterwards: the callback usually frees it.
void finish(kloop_req *req, enum kloop_req_state state, const char *location)
{
	// a finished request cannot time out afterwards
	if (req->timer != nullptr) {
		hpool_free(req->timer);
		req->timer = nullptr;
	}
	req->state = state;
	req->finish_location = location;
	run_cleanup(req);
	_kloop_req_notify_callback(req, location);
}

void trigger_handler(kloop_context *, kloop_immediate *, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	// the cleanup already ran with this state; the callback (or a new
	// deferral) is what is left
	finish(req, req->state, req->finish_location);
}

void timedout_handler(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	req->timer = nullptr; // the loop frees the running timer
	finish(req, KLOOP_REQ_TIMED_OUT, "kloop_req_timedout");
}

} // namespace

namespace korvi::kloop {
bool req_has_callback(const kloop_req *req)
{
	return req->callback != nullptr;
}
} // namespace korvi::kloop

kloop_req *_kloop_req_create(HPOOL_CTX *mem_ctx, void *pstate, size_t state_size, const char *type,
                             const char *location) noexcept
{
	// the request, its immediate and its state record as three small
	// blocks: a pool holding all three would take a block of over a
	// kilobyte from the system for every request, the slow size for malloc
	auto *req = static_cast<kloop_req *>(hpool_named_const(mem_ctx, sizeof(kloop_req), "struct kloop_req"));
	if (req == nullptr)
		return nullptr;
	*req = kloop_req{};
	req->state_type = type;
	req->create_location = location;
	req->state = KLOOP_REQ_IN_PROGRESS;
	req->trigger = _kloop_create_immediate(req, location);
	if (req->trigger == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	req->data = _hpool_zero(req, state_size, type);
	if (req->data == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	hpool_set_destructor(req, req_destructor);
	*static_cast<void **>(pstate) = req->data;
	return req;
}

void kloop_req_set_callback(kloop_req *req, kloop_req_fn fn, void *pvt) noexcept
{
	req->callback = fn;
	req->callback_data = pvt;
}

void *_kloop_req_callback_data(kloop_req *req) noexcept
{
	return req->callback_data;
}

void *_kloop_req_data(kloop_req *req) noexcept
{
	return req->data;
}

void _kloop_req_done(kloop_req *req, const char *location) noexcept
{
	finish(req, KLOOP_REQ_DONE, location);
}

bool _kloop_req_error(kloop_req *req, uint64_t error, const char *location) noexcept
{
	if (error == 0)
		return false;
	req->error = error;
	finish(req, KLOOP_REQ_USER_ERROR, location);
	return true;
}

void _kloop_req_oom(kloop_req *req, const char *location) noexcept
{
	finish(req, KLOOP_REQ_NO_MEMORY, location);
}

bool _kloop_req_nomem(const void *p, kloop_req *req, const char *location) noexcept
{
	if (p != nullptr)
		return false;
	_kloop_req_oom(req, location);
	return true;
}

void _kloop_req_notify_callback(kloop_req *req, const char *location) noexcept
{
	req->finish_location = location;
	if (req->defer_callback_ev != nullptr) {
		kloop_context *ev = req->defer_callback_ev;
		req->defer_callback_ev = nullptr;
		kloop_req_post(req, ev);
		return;
	}
	if (req->callback != nullptr)
		req->callback(req);
}

kloop_req *kloop_req_post(kloop_req *req, kloop_context *ev) noexcept
{
	_kloop_schedule_immediate(req->trigger, ev, trigger_handler, req, "kloop_req_trigger", req->create_location);
	return req;
}

void kloop_req_defer_callback(kloop_req *req, kloop_context *ev) noexcept
{
	req->defer_callback_ev = ev;
}

bool kloop_req_is_in_progress(kloop_req *req) noexcept
{
	return req->state == KLOOP_REQ_IN_PROGRESS;
}

bool kloop_req_poll(kloop_req *req, kloop_context *ev) noexcept
{
	while (kloop_req_is_in_progress(req)) {
		if (_kloop_loop_once(ev, __location__) != 0)
			return false;
	}
	return true;
}

bool kloop_req_is_error(kloop_req *req, enum kloop_req_state *state, uint64_t *error) noexcept
{
	if (req->state == KLOOP_REQ_DONE)
		return false;
	if (req->state == KLOOP_REQ_USER_ERROR)
		*error = req->error;
	*state = req->state;
	return true;
}

void kloop_req_received(kloop_req *req) noexcept
{
	_hpool_set_destructor(req, nullptr);
	req->print_fn = nullptr;
	req->cancel_fn = nullptr;
	hpool_free(req->trigger);
	req->trigger = nullptr;
	hpool_free(req->timer);
	req->timer = nullptr;
	req->state = KLOOP_REQ_RECEIVED;
	run_cleanup(req);
	hpool_free(req->data);
	req->data = nullptr;
}

bool kloop_req_set_endtime(kloop_req *req, kloop_context *ev, struct timeval endtime) noexcept
{
	hpool_free(req->timer);
	req->timer = _kloop_add_timer(ev, req, endtime, timedout_handler, req, "kloop_req_timedout", __location__);
	if (req->timer == nullptr) {
		_kloop_req_oom(req, __location__);
		return false;
	}
	return true;
}

void kloop_req_set_print_fn(kloop_req *req, kloop_req_print_fn fn) noexcept
{
	req->print_fn = fn;
}

char *kloop_req_default_print(kloop_req *req, HPOOL_CTX *mem_ctx) noexcept
{
	return hpool_asprintf(mem_ctx,
	                      "kloop_req[%p/%s]: state[%d] error[%lld (0x%llX)]  state[%s (%p)] "
	                      "timer[%p]",
	                      (void *)req, req->create_location, (int)req->state, (long long)req->error,
	                      (unsigned long long)req->error, req->data ? hpool_get_name(req->data) : "(null)",
	                      req->data, (void *)req->timer);
}

char *kloop_req_print(HPOOL_CTX *mem_ctx, kloop_req *req) noexcept
{
	if (req->print_fn != nullptr)
		return req->print_fn(req, mem_ctx);
	return kloop_req_default_print(req, mem_ctx);
}

void kloop_req_set_cancel_fn(kloop_req *req, kloop_req_cancel_fn fn) noexcept
{
	req->cancel_fn = fn;
}

bool _kloop_req_cancel(kloop_req *req, const char *) noexcept
{
	if (req->cancel_fn == nullptr)
		return false;
	return req->cancel_fn(req);
}

void kloop_req_set_cleanup_fn(kloop_req *req, kloop_req_cleanup_fn fn) noexcept
{
	req->cleanup_state = req->state;
	req->cleanup_fn = fn;
}
