// Request queues (only the head entry runs; an entry leaves when its request
// is freed), wait and wakeup requests, and repeating idle events.

#include "kloop/internal.h"

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/util_time.h>

using namespace korvi::kloop;

struct kloop_queue_entry {
	kloop_queue_entry *prev, *next;
	kloop_queue *queue;
	bool triggered;
	kloop_req *req;
	kloop_context *ev;
	kloop_queue_trigger_fn_t trigger;
	void *private_data;
};

struct kloop_queue {
	const char *name;
	const char *location;
	bool running;
	kloop_immediate *immediate;
	size_t length;
	kloop_queue_entry *list;
};

struct idle_event {
	kloop_timer *te;
	struct timeval interval;
	char *name;
	idle_event_handler_t handler;
	void *private_data;
};

namespace {

struct kloop_queue_wait_state {
	uint8_t unused;
};
struct kloop_wait_state {
	uint8_t unused;
};
struct kloop_wakeup_state {
	struct timeval wakeup_time;
};

// Starts the head entry on a turn after it became head; its trigger may
// free the request (and so the entry and even the queue).
void queue_immediate_trigger(kloop_context *, kloop_immediate *, void *private_data)
{
	auto *q = hpool_get_type_abort(private_data, struct kloop_queue);
	if (!q->running || q->list == nullptr)
		return;
	// The head this immediate was scheduled for may have gone before it
	// ran, leaving a blocker (no trigger) or an already started entry there.
	if (q->list->triggered)
		return;
	q->list->triggered = true;
	q->list->trigger(q->list->req, q->list->private_data);
}

void schedule_head(kloop_queue *q)
{
	_kloop_schedule_immediate(q->immediate, q->list->ev, queue_immediate_trigger, q,
	                          "kloop_queue_immediate_trigger", __location__);
}

// An entry leaves with its request; when it was the head, the next one is
// scheduled for a later turn, never started inside the free.
int queue_entry_destructor(kloop_queue_entry *e)
{
	kloop_queue *q = e->queue;
	if (q == nullptr)
		return 0;
	list_remove(q->list, e);
	e->queue = nullptr;
	q->length--;
	if (q->running && q->list != nullptr && !q->list->triggered)
		schedule_head(q);
	return 0;
}

// Stopping first keeps the entries' destructors from scheduling the next
// head on an immediate that is about to go; the requests themselves stay,
// just out of the queue.
int queue_destructor(kloop_queue *q)
{
	q->running = false;
	while (q->list != nullptr)
		hpool_free(q->list); // the entry's destructor unlinks it
	return 0;
}

// Adds req's entry at the end of q; the entry lives under req, so freeing
// the request takes it out of the queue. A null trigger makes a blocker
// that holds the head until freed. The head is triggered inside the add
// only with allow_direct, an empty queue and no callback set on req yet;
// else on a later turn of ev. Null when out of memory.
kloop_queue_entry *queue_add_internal(kloop_queue *q, kloop_context *ev, kloop_req *req,
                                      kloop_queue_trigger_fn_t trigger, void *private_data, bool allow_direct)
{
	auto *e = hpool_zero(req, struct kloop_queue_entry);
	if (e == nullptr)
		return nullptr;
	e->queue = q;
	e->req = req;
	e->ev = ev;
	e->trigger = trigger;
	e->private_data = private_data;
	if (trigger == nullptr)
		e->triggered = true; // a blocker: holds its place until freed

	// a request whose callback is already set must not complete inside the
	// add: its caller is not ready for it
	if (q->length > 0 || req_has_callback(req))
		allow_direct = false;

	list_add_end(q->list, e);
	q->length++;
	hpool_set_destructor(e, queue_entry_destructor);

	if (!q->running || q->list->triggered)
		return e;
	if (allow_direct) {
		q->list->triggered = true;
		q->list->trigger(req, private_data);
		return e;
	}
	schedule_head(q);
	return e;
}

void queue_wait_trigger(kloop_req *req, void *)
{
	_kloop_req_done(req, __location__);
}

// Re-arms the idle event one interval after this run while the handler
// returns true, and frees the event when it returns false; running out of
// memory for the next timer panics, since the caller has no way to learn
// its idle event stopped.
void idle_handler(kloop_context *ev, kloop_timer *, struct timeval t, void *private_data)
{
	auto *event = hpool_get_type_abort(private_data, struct idle_event);
	hpool_free(event->te); // refused for the running timer; the loop frees it
	event->te = nullptr;
	DEBUG(10, ("fsvd_idle_event_handler: %s %p called\n", event->name, (void *)event->te));
	if (!event->handler(&t, event->private_data)) {
		DEBUG(10, ("fsvd_idle_event_handler: %s %p stopped\n", event->name, (void *)event->te));
		hpool_free(event);
		return;
	}
	DEBUG(10, ("fsvd_idle_event_handler: %s %p rescheduled\n", event->name, (void *)event->te));
	event->te = _kloop_add_timer(ev, event, timeval_sum(&t, &event->interval), idle_handler, event,
	                             "fsvd_idle_event_handler", __location__);
	if (event->te == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, 60, "event->te != NULL"));
		smb_panic("assert failed: event->te != NULL");
	}
}

} // namespace

/* ---- queues ---- */

kloop_queue *_kloop_queue_create(HPOOL_CTX *mem_ctx, const char *name, const char *location) noexcept
{
	auto *q = hpool_zero(mem_ctx, struct kloop_queue);
	if (q == nullptr)
		return nullptr;
	q->name = hpool_strdup(q, name);
	if (q->name == nullptr) {
		hpool_free(q);
		return nullptr;
	}
	q->immediate = _kloop_create_immediate(q, location);
	if (q->immediate == nullptr) {
		hpool_free(q);
		return nullptr;
	}
	q->location = location;
	q->running = true;
	hpool_set_destructor(q, queue_destructor);
	return q;
}

bool kloop_queue_add(kloop_queue *queue, kloop_context *ev, kloop_req *req, kloop_queue_trigger_fn_t trigger,
                     void *private_data) noexcept
{
	return queue_add_internal(queue, ev, req, trigger, private_data, false) != nullptr;
}

kloop_queue_entry *kloop_queue_add_entry(kloop_queue *queue, kloop_context *ev, kloop_req *req,
                                         kloop_queue_trigger_fn_t trigger, void *private_data) noexcept
{
	return queue_add_internal(queue, ev, req, trigger, private_data, false);
}

kloop_queue_entry *kloop_queue_add_optimize_empty(kloop_queue *queue, kloop_context *ev, kloop_req *req,
                                                  kloop_queue_trigger_fn_t trigger, void *private_data) noexcept
{
	return queue_add_internal(queue, ev, req, trigger, private_data, true);
}

void kloop_queue_start(kloop_queue *queue) noexcept
{
	if (queue->running)
		return;
	queue->running = true;
	if (queue->list != nullptr && !queue->list->triggered)
		schedule_head(queue);
}

void kloop_queue_stop(kloop_queue *queue) noexcept
{
	queue->running = false;
}

size_t kloop_queue_length(kloop_queue *queue) noexcept
{
	return queue->length;
}

bool kloop_queue_running(kloop_queue *queue) noexcept
{
	return queue->running;
}

kloop_req *kloop_queue_wait_send(HPOOL_CTX *mem_ctx, kloop_context *ev, kloop_queue *queue) noexcept
{
	kloop_queue_wait_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct kloop_queue_wait_state);
	if (req == nullptr)
		return nullptr;
	if (!kloop_queue_add(queue, ev, req, queue_wait_trigger, nullptr)) {
		_kloop_req_oom(req, __location__);
		return kloop_req_post(req, ev);
	}
	return req;
}

bool kloop_queue_wait_recv(kloop_req *req) noexcept
{
	enum kloop_req_state state;
	uint64_t err;
	bool failed = kloop_req_is_error(req, &state, &err);
	kloop_req_received(req);
	return !failed;
}

/* ---- wait and wakeup ---- */

kloop_req *kloop_wait_send(HPOOL_CTX *mem_ctx, kloop_context *ev) noexcept
{
	kloop_wait_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct kloop_wait_state);
	if (req == nullptr)
		return nullptr;
	kloop_req_defer_callback(req, ev);
	return req;
}

void kloop_wait_done(kloop_req *req) noexcept
{
	if (req == nullptr)
		return;
	_kloop_req_done(req, __location__);
}

int kloop_wait_recv(kloop_req *req) noexcept
{
	return kloop_req_simple_recv_unix(req);
}

kloop_req *kloop_wakeup_send(HPOOL_CTX *mem_ctx, kloop_context *ev, struct timeval wakeup_time) noexcept
{
	kloop_wakeup_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct kloop_wakeup_state);
	if (req == nullptr)
		return nullptr;
	state->wakeup_time = wakeup_time;
	if (!kloop_req_set_endtime(req, ev, wakeup_time))
		return kloop_req_post(req, ev);
	return req;
}

bool kloop_wakeup_recv(kloop_req *req) noexcept
{
	enum kloop_req_state state;
	uint64_t err;
	if (!kloop_req_is_error(req, &state, &err))
		return false;
	return state == KLOOP_REQ_TIMED_OUT;
}

/* ---- idle events ---- */

idle_event *event_add_idle(kloop_context *ev, HPOOL_CTX *mem_ctx, struct timeval interval, const char *name,
                           idle_event_handler_t handler, void *private_data) noexcept
{
	struct timeval now = timeval_current();
	auto *result = hpool_zero(mem_ctx, struct idle_event);
	if (result == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		return nullptr;
	}
	result->interval = interval;
	result->handler = handler;
	result->private_data = private_data;
	result->name = hpool_asprintf(result, "idle_evt(%s)", name);
	if (result->name == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		hpool_free(result);
		return nullptr;
	}
	result->te = _kloop_add_timer(ev, result, timeval_sum(&now, &interval), idle_handler, result,
	                              "fsvd_idle_event_handler", __location__);
	if (result->te == nullptr) {
		DEBUG(0, ("event_add_timed failed\n"));
		hpool_free(result);
		return nullptr;
	}
	DEBUG(10, ("event_add_idle: %s %p\n", result->name, (void *)result->te));
	return result;
}
