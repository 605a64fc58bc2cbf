// Descriptor events, timers, immediates and time values; the public event
// operations that dispatch through a context's table.

#include "kloop/internal.h"
#include "hpool/sys_alloc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <unistd.h>

using namespace korvi::kloop;

/* ---- dispatch ---- */

kloop_fd *_kloop_add_fd(kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags, kloop_fd_handler_t handler,
                        void *private_data, const char *handler_name, const char *location) noexcept
{
	return ev->ops->add_fd(ev, mem_ctx, fd, flags, handler, private_data, handler_name, location);
}

void kloop_fd_set_close_fn(kloop_fd *fde, kloop_fd_close_fn_t close_fn) noexcept
{
	if (fde == nullptr || fde->event_ctx == nullptr)
		return;
	fde->event_ctx->ops->set_fd_close_fn(fde, close_fn);
}

uint16_t kloop_fd_get_flags(kloop_fd *fde) noexcept
{
	if (fde == nullptr || fde->event_ctx == nullptr)
		return 0;
	return fde->event_ctx->ops->get_fd_flags(fde);
}

void kloop_fd_set_flags(kloop_fd *fde, uint16_t flags) noexcept
{
	if (fde == nullptr || fde->event_ctx == nullptr)
		return;
	fde->event_ctx->ops->set_fd_flags(fde, flags);
}

kloop_timer *_kloop_add_timer(kloop_context *ev, HPOOL_CTX *mem_ctx, struct timeval next_event,
                              kloop_timer_handler_t handler, void *private_data, const char *handler_name,
                              const char *location) noexcept
{
	return ev->ops->add_timer(ev, mem_ctx, next_event, handler, private_data, handler_name, location);
}

void _kloop_schedule_immediate(kloop_immediate *im, kloop_context *ev, kloop_immediate_handler_t handler,
                               void *private_data, const char *handler_name, const char *location) noexcept
{
	ev->ops->schedule_immediate(im, ev, handler, private_data, handler_name, location);
}

kloop_signal *_kloop_add_signal(kloop_context *ev, HPOOL_CTX *mem_ctx, int signum, int sa_flags,
                                kloop_signal_handler_t handler, void *private_data, const char *handler_name,
                                const char *location) noexcept
{
	return ev->ops->add_signal(ev, mem_ctx, signum, sa_flags, handler, private_data, handler_name, location);
}

/* ---- descriptor events ---- */

namespace korvi::kloop {

// The part of the fd destructor that every backend shares once the event is
// off its backend's lists: run the close function.
void kloop_common_fd_detach_close(kloop_fd *fde)
{
	if (fde->close_fn != nullptr) {
		fde->close_fn(fde->event_ctx, fde, fde->fd, fde->private_data);
		fde->fd = -1;
		fde->close_fn = nullptr;
	}
}

} // namespace korvi::kloop

int kloop_common_fd_destructor(kloop_fd *fde) noexcept
{
	if (fde->event_ctx != nullptr)
		list_remove(fde->event_ctx->fd_events, fde);
	kloop_common_fd_detach_close(fde);
	return 0;
}

namespace korvi::kloop {

kloop_fd *fd_event_new(kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags, kloop_fd_handler_t handler,
                       void *private_data, const char *handler_name, const char *location)
{
	if (fd < 0)
		return nullptr;
	auto *fde =
	        static_cast<kloop_fd *>(hpool_named_const(mem_ctx ? mem_ctx : ev, sizeof(kloop_fd), "struct kloop_fd"));
	if (fde == nullptr)
		return nullptr;
	*fde = kloop_fd{};
	fde->event_ctx = ev;
	fde->fd = fd;
	fde->flags = flags;
	fde->handler = handler;
	fde->private_data = private_data;
	fde->handler_name = handler_name;
	fde->location = location;
	return fde;
}

} // namespace korvi::kloop

kloop_fd *kloop_common_add_fd(kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags, kloop_fd_handler_t handler,
                              void *private_data, const char *handler_name, const char *location) noexcept
{
	kloop_fd *fde = fd_event_new(ev, mem_ctx, fd, flags, handler, private_data, handler_name, location);
	if (fde == nullptr)
		return nullptr;
	list_add(ev->fd_events, fde);
	hpool_set_destructor(fde, kloop_common_fd_destructor);
	return fde;
}

void kloop_common_fd_set_close_fn(kloop_fd *fde, kloop_fd_close_fn_t close_fn) noexcept
{
	fde->close_fn = close_fn;
}

namespace {
void auto_close_fn(kloop_context *, kloop_fd *, int fd, void *)
{
	close(fd);
}
} // namespace

void kloop_fd_set_auto_close(kloop_fd *fde) noexcept
{
	kloop_fd_set_close_fn(fde, auto_close_fn);
}

uint16_t kloop_common_fd_get_flags(kloop_fd *fde) noexcept
{
	return fde->flags;
}

void kloop_common_fd_set_flags(kloop_fd *fde, uint16_t flags) noexcept
{
	if (fde->flags == flags)
		return;
	fde->flags = flags;
}

/* ---- timers ---- */

namespace {

inline bool timer_before(const kloop_timer *a, const kloop_timer *b)
{
	if (a->due_time.tv_sec != b->due_time.tv_sec)
		return a->due_time.tv_sec < b->due_time.tv_sec;
	if (a->due_time.tv_usec != b->due_time.tv_usec)
		return a->due_time.tv_usec < b->due_time.tv_usec;
	return a->seq < b->seq;
}

inline void heap_place(kloop_timer **heap, uint32_t i, kloop_timer *t)
{
	heap[i] = t;
	t->heap_index = i;
}

// Moves t from slot i towards the root until its parent is due no later;
// every timer moved gets its new slot written, which heap_remove relies on.
void heap_sift_up(kloop_timer **heap, uint32_t i, kloop_timer *t)
{
	while (i > 0) {
		uint32_t parent = (i - 1) / 2;
		if (!timer_before(t, heap[parent]))
			break;
		heap_place(heap, i, heap[parent]);
		i = parent;
	}
	heap_place(heap, i, t);
}

// Places t at slot i or below within the first len slots, the earlier
// child moving up each step; slots past len are not looked at.
void heap_sift_down(kloop_timer **heap, uint32_t len, uint32_t i, kloop_timer *t)
{
	for (;;) {
		uint32_t child = 2 * i + 1;
		if (child >= len)
			break;
		if (child + 1 < len && timer_before(heap[child + 1], heap[child]))
			child++;
		if (!timer_before(heap[child], t))
			break;
		heap_place(heap, i, heap[child]);
		i = child;
	}
	heap_place(heap, i, t);
}

// The heap's shape: each timer knows its own slot, and none is due before
// its parent. Removal finds a timer by its slot alone, so a stale index
// would take out another timer. A small heap is checked whole; a large one
// (a loop may hold a timer per connection, thousands) along the path from
// slot i to the root, with the children of every slot on it: i is the
// deepest slot an insertion or a removal moved a timer in or out of, and
// every slot it moved is on that path.
bool heap_slot_valid(const kloop_context *ev, uint32_t i)
{
	const kloop_timer *t = ev->timer_heap[i];
	if (t->heap_index != i || t->place != kloop_timer_place::heap)
		return false;
	if (i > 0 && timer_before(t, ev->timer_heap[(i - 1) / 2]))
		return false;
	for (uint64_t c = 2 * uint64_t(i) + 1; c <= 2 * uint64_t(i) + 2 && c < ev->timer_heap_len; c++)
		if (timer_before(ev->timer_heap[c], t))
			return false;
	return true;
}

bool heap_valid(const kloop_context *ev, uint32_t i)
{
	if (ev->timer_heap_len <= 256) {
		for (uint32_t j = 0; j < ev->timer_heap_len; j++)
			if (!heap_slot_valid(ev, j))
				return false;
		return true;
	}
	for (;; i = (i - 1) / 2) {
		if (!heap_slot_valid(ev, i))
			return false;
		if (i == 0)
			return true;
	}
}

// False, with nothing changed, when the heap cannot grow; the heap's
// array is the system allocator's, outside every memory limit.
bool heap_insert(kloop_context *ev, kloop_timer *t)
{
	if (ev->timer_heap_len == ev->timer_heap_cap) [[unlikely]] {
		uint32_t cap = ev->timer_heap_cap ? ev->timer_heap_cap * 2 : 64;
		auto **grown =
		        static_cast<kloop_timer **>(korvi::sys_realloc(ev->timer_heap, sizeof(kloop_timer *) * cap));
		if (grown == nullptr)
			return false;
		ev->timer_heap = grown;
		ev->timer_heap_cap = cap;
	}
	heap_sift_up(ev->timer_heap, ev->timer_heap_len++, t);
	KORVI_ASSERT(ev->timer_heap[t->heap_index] == t);
	KORVI_ASSERT_EXPENSIVE(heap_valid(ev, ev->timer_heap_len - 1));
	return true;
}

// Takes t out by its own slot, in logarithmic time; the array never
// shrinks (its memory goes only with the context). t's heap_index is left
// stale: the caller marks it unlinked.
void heap_remove(kloop_context *ev, kloop_timer *t)
{
	uint32_t i = t->heap_index;
	KORVI_ASSERT(i < ev->timer_heap_len && ev->timer_heap[i] == t);
	kloop_timer *last = ev->timer_heap[--ev->timer_heap_len];
	if (last == t)
		return;
	if (i > 0 && timer_before(last, ev->timer_heap[(i - 1) / 2]))
		heap_sift_up(ev->timer_heap, i, last);
	else
		heap_sift_down(ev->timer_heap, ev->timer_heap_len, i, last);
	KORVI_ASSERT(ev->timer_heap[last->heap_index] == last);
	KORVI_ASSERT_EXPENSIVE(heap_valid(ev, std::max(i, last->heap_index)));
}

// Takes a timer off the zero list or the heap; it stays attached.
void timer_unlink(kloop_context *ev, kloop_timer *te)
{
	kloop_timer_place place = te->place;
	te->place = kloop_timer_place::unlinked;
	if (place == kloop_timer_place::unlinked)
		return;
	if (place == kloop_timer_place::heap) {
		heap_remove(ev, te);
		return;
	}
	if (ev->last_zero_timer == te)
		ev->last_zero_timer = (te == ev->timer_events) ? nullptr : te->prev;
	list_remove(ev->timer_events, te);
}

// Freeing a timer takes it off its context; a timer whose context went
// first (event_ctx null) is already off every list and frees silently.
int timer_destructor(kloop_timer *te)
{
	if (te->event_ctx == nullptr)
		return 0;
	KLOOP_DBG(te->event_ctx, KLOOP_DEBUG_TRACE, "Destroying timer event %p \"%s\"\n", (void *)te, te->handler_name);
	timer_unlink(te->event_ctx, te);
	return 0;
}

// Installed while a timer's handler runs: the refusal makes a free of the
// running timer (even by the handler itself) a no-op, and the loop frees
// it once the handler returned.
int timer_deny_destructor(kloop_timer *)
{
	return -1;
}

// Due times before the epoch sort ahead of the zero timers, so they share
// the zero list; only these and the plain form's zero timers walk it.
inline bool due_negative(const struct timeval &tv)
{
	return tv.tv_sec < 0 || (tv.tv_sec == 0 && tv.tv_usec < 0);
}

// Puts te on the zero list after the last timer not due later than it.
void zero_list_insert_sorted(kloop_context *ev, kloop_timer *te)
{
	kloop_timer *at = list_tail(ev->timer_events);
	while (at != nullptr && kloop_timeval_compare(&at->due_time, &te->due_time) > 0)
		at = (at == ev->timer_events) ? nullptr : at->prev;
	list_add_after(ev->timer_events, at, te);
}

// remember_zero: zero timers go straight after the remembered last zero
// timer (the v2 placement) instead of after every timer not due later.
kloop_timer *add_timer(kloop_context *ev, HPOOL_CTX *mem_ctx, struct timeval next_event, kloop_timer_handler_t handler,
                       void *private_data, const char *handler_name, const char *location, bool remember_zero)
{
	auto *te = static_cast<kloop_timer *>(
	        hpool_named_const(mem_ctx ? mem_ctx : ev, sizeof(kloop_timer), "struct kloop_timer"));
	if (te == nullptr)
		return nullptr;
	te->event_ctx = ev;
	te->due_time = next_event;
	te->handler = handler;
	te->private_data = private_data;
	te->handler_name = handler_name;
	te->location = location;

	if (next_event.tv_sec == 0 && next_event.tv_usec == 0 && remember_zero) {
		// zero timers run in the order added, before every later timer
		te->place = kloop_timer_place::zero_list;
		list_add_after(ev->timer_events, ev->last_zero_timer, te);
		ev->last_zero_timer = te;
	} else if (due_negative(next_event) || (next_event.tv_sec == 0 && next_event.tv_usec == 0)) [[unlikely]] {
		te->place = kloop_timer_place::zero_list;
		zero_list_insert_sorted(ev, te);
	} else {
		te->place = kloop_timer_place::heap;
		te->seq = ev->timer_seq++;
		if (!heap_insert(ev, te)) [[unlikely]] {
			te->event_ctx = nullptr;
			te->place = kloop_timer_place::unlinked;
			hpool_free(te);
			return nullptr;
		}
	}
	hpool_set_destructor(te, timer_destructor);
	KLOOP_DBG(ev, KLOOP_DEBUG_TRACE, "Added timed event \"%s\": %p\n", handler_name, (void *)te);
	return te;
}

} // namespace

namespace korvi::kloop {

// The context goes first: its timers stay alive with their owners but
// belong to no loop (event_ctx null, unlinked), so that freeing them later
// touches nothing of the context.
void timers_detach_all(kloop_context *ev)
{
	ev->last_zero_timer = nullptr;
	while (ev->timer_events != nullptr) {
		kloop_timer *te = ev->timer_events;
		te->event_ctx = nullptr;
		te->place = kloop_timer_place::unlinked;
		list_remove(ev->timer_events, te);
	}
	for (uint32_t i = 0; i < ev->timer_heap_len; i++) {
		ev->timer_heap[i]->event_ctx = nullptr;
		ev->timer_heap[i]->place = kloop_timer_place::unlinked;
	}
	ev->timer_heap_len = 0;
}

// Frees the heap array only; the timers in it must have been detached
// first (timers_detach_all), or they would keep a slot in freed memory.
void timer_heap_release(kloop_context *ev)
{
	free(ev->timer_heap);
	ev->timer_heap = nullptr;
	ev->timer_heap_cap = 0;
	ev->timer_heap_len = 0;
}

bool timers_pending(const kloop_context *ev)
{
	return ev->timer_events != nullptr || ev->timer_heap_len != 0;
}

} // namespace korvi::kloop

// Both forms run timers by due time, equal due times in the order added;
// they differ only in where a zero timer goes: the v2 form puts it after the
// last zero timer it placed, the other after every timer not due later.
kloop_timer *kloop_common_add_timer(kloop_context *ev, HPOOL_CTX *mem_ctx, struct timeval next_event,
                                    kloop_timer_handler_t handler, void *private_data, const char *handler_name,
                                    const char *location) noexcept
{
	return add_timer(ev, mem_ctx, next_event, handler, private_data, handler_name, location, false);
}

kloop_timer *kloop_common_add_timer_v2(kloop_context *ev, HPOOL_CTX *mem_ctx, struct timeval next_event,
                                       kloop_timer_handler_t handler, void *private_data, const char *handler_name,
                                       const char *location) noexcept
{
	return add_timer(ev, mem_ctx, next_event, handler, private_data, handler_name, location, true);
}

struct timeval kloop_common_loop_timer_delay(kloop_context *ev) noexcept
{
	struct timeval current_time = {0, 0};
	kloop_timer *te = ev->timer_events;
	if (te == nullptr) {
		if (ev->timer_heap_len == 0)
			return kloop_timeval_set(30, 0);
		te = ev->timer_heap[0];
	}
	// a zero timer never reads the clock; any other does
	if (te->due_time.tv_sec != 0 || te->due_time.tv_usec != 0) {
		gettimeofday(&current_time, nullptr);
		struct timeval delay = kloop_timeval_until(&current_time, &te->due_time);
		if (!kloop_timeval_is_zero(&delay))
			return delay;
	}

	// The handler cannot free the running timer; a nested turn inside it no
	// longer sees it.
	hpool_set_destructor(te, timer_deny_destructor);
	timer_unlink(ev, te);
	KLOOP_DBG(ev, KLOOP_DEBUG_TRACE, "Running timer event %p \"%s\"\n", (void *)te, te->handler_name);
	te->handler(ev, te, current_time, te->private_data);
	_hpool_set_destructor(te, nullptr);
	KLOOP_DBG(ev, KLOOP_DEBUG_TRACE, "Ending timer event %p \"%s\"\n", (void *)te, te->handler_name);
	hpool_free(te);
	return kloop_timeval_zero();
}

/* ---- immediates ---- */

namespace {

// Leaves the immediate unscheduled but allocated, so that its owner may
// schedule it again; it does not touch any list.
void immediate_clear(kloop_immediate *im)
{
	im->event_ctx = nullptr;
	im->handler = nullptr;
	im->private_data = nullptr;
	im->handler_name = nullptr;
	im->schedule_location = nullptr;
	im->cancel_fn = nullptr;
	im->backend_data = nullptr;
}

// Unschedules im, first letting the backend drop its own record through
// cancel_fn; an immediate not scheduled is left alone. The immediate's
// own destructor runs it, which is how freeing one unschedules it.
void immediate_cancel(kloop_immediate *im)
{
	if (im->event_ctx == nullptr)
		return;
	KLOOP_DBG(im->event_ctx, KLOOP_DEBUG_TRACE, "Cancel immediate event %p \"%s\"\n", (void *)im, im->handler_name);
	if (im->cancel_fn != nullptr)
		im->cancel_fn(im);
	list_remove(im->event_ctx->immediate_events, im);
	immediate_clear(im);
	_hpool_set_destructor(im, nullptr);
}

int immediate_destructor(kloop_immediate *im)
{
	immediate_cancel(im);
	return 0;
}

} // namespace

kloop_immediate *_kloop_create_immediate(HPOOL_CTX *mem_ctx, const char *location) noexcept
{
	auto *im = static_cast<kloop_immediate *>(
	        hpool_named_const(mem_ctx, sizeof(kloop_immediate), "struct kloop_immediate"));
	if (im == nullptr)
		return nullptr;
	*im = kloop_immediate{};
	im->create_location = location;
	return im;
}

void kloop_common_schedule_immediate(kloop_immediate *im, kloop_context *ev, kloop_immediate_handler_t handler,
                                     void *private_data, const char *handler_name, const char *location) noexcept
{
	immediate_cancel(im);
	if (handler == nullptr)
		return;
	im->event_ctx = ev;
	im->handler = handler;
	im->private_data = private_data;
	im->handler_name = handler_name;
	im->schedule_location = location;
	im->cancel_fn = nullptr;
	im->backend_data = nullptr;
	list_add_end(ev->immediate_events, im);
	hpool_set_destructor(im, immediate_destructor);
	KLOOP_DBG(ev, KLOOP_DEBUG_TRACE, "Schedule immediate event \"%s\": %p\n", handler_name, (void *)im);
}

bool kloop_common_loop_immediate(kloop_context *ev) noexcept
{
	kloop_immediate *im = ev->immediate_events;
	if (im == nullptr)
		return false;
	KLOOP_DBG(ev, KLOOP_DEBUG_TRACE, "Run immediate event \"%s\": %p\n", im->handler_name, (void *)im);
	kloop_immediate_handler_t handler = im->handler;
	void *private_data = im->private_data;
	// cleared before the handler, which may reschedule or free it
	list_remove(ev->immediate_events, im);
	immediate_clear(im);
	_hpool_set_destructor(im, nullptr);
	handler(ev, im, private_data);
	return true;
}

/* ---- time values ---- */

int kloop_timeval_compare(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	if (tv1->tv_sec > tv2->tv_sec)
		return 1;
	if (tv1->tv_sec < tv2->tv_sec)
		return -1;
	if (tv1->tv_usec > tv2->tv_usec)
		return 1;
	if (tv1->tv_usec < tv2->tv_usec)
		return -1;
	return 0;
}

struct timeval kloop_timeval_zero(void) noexcept
{
	return timeval{0, 0};
}

bool kloop_timeval_is_zero(const struct timeval *tv) noexcept
{
	return tv->tv_sec == 0 && tv->tv_usec == 0;
}

struct timeval kloop_timeval_current(void) noexcept
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return tv;
}

struct timeval kloop_timeval_set(uint32_t secs, uint32_t usecs) noexcept
{
	struct timeval tv;
	tv.tv_sec = secs;
	tv.tv_usec = usecs;
	return tv;
}

struct timeval kloop_timeval_until(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	struct timeval t;
	if (kloop_timeval_compare(tv1, tv2) >= 0)
		return kloop_timeval_zero();
	if (__builtin_sub_overflow(tv2->tv_sec, tv1->tv_sec, &t.tv_sec)) {
		// further away than a time value holds: as far as it can say
		t.tv_sec = std::numeric_limits<time_t>::max();
		t.tv_usec = 999999;
		return t;
	}
	if (tv1->tv_usec > tv2->tv_usec) {
		t.tv_sec -= 1;
		t.tv_usec = 1000000 - (tv1->tv_usec - tv2->tv_usec);
	} else {
		t.tv_usec = tv2->tv_usec - tv1->tv_usec;
	}
	return t;
}

struct timeval kloop_timeval_add(const struct timeval *tv, uint32_t secs, uint32_t usecs) noexcept
{
	struct timeval tv2 = *tv;
	tv2.tv_usec += usecs;
	time_t carry = tv2.tv_usec / 1000000;
	tv2.tv_usec = tv2.tv_usec % 1000000;
	if (__builtin_add_overflow(tv2.tv_sec, (time_t)secs, &tv2.tv_sec) ||
	    __builtin_add_overflow(tv2.tv_sec, carry, &tv2.tv_sec)) {
		// past the last time value: the last one
		tv2.tv_sec = std::numeric_limits<time_t>::max();
		tv2.tv_usec = 999999;
	}
	return tv2;
}

struct timeval kloop_timeval_current_ofs(uint32_t secs, uint32_t usecs) noexcept
{
	struct timeval tv = kloop_timeval_current();
	return kloop_timeval_add(&tv, secs, usecs);
}
