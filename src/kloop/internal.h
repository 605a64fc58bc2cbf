// Records of the event loop and the helpers its files share.
#pragma once

#include <korvi/kloop.h>

#include "os/assert.h"

#include <cstdint>
#include <sys/time.h>

struct kloop_fd {
	kloop_fd *prev, *next;
	kloop_context *event_ctx;
	int fd;
	uint16_t flags;
	kloop_fd_handler_t handler;
	kloop_fd_close_fn_t close_fn;
	void *private_data;
	const char *handler_name;
	const char *location;
	uint64_t backend_flags;
	void *backend_data;
};

// Timers with a zero due time sit on a list (timer_events), which is what
// callers use in place of immediates: a zero timer goes after the last one
// placed, without a walk. Timers due before the epoch (rare) are sorted
// into the same list, since they run before zero timers. Every other timer
// lives in a binary min-heap ordered by (due time, insertion number), so
// inserting a timer with a random due time costs O(log n) instead of a list
// walk, and timers due at the same time still run in the order they were
// added.
enum class kloop_timer_place : uint8_t {
	unlinked,
	zero_list,
	heap
};

struct kloop_timer {
	// a timer is either on the zero list or in the heap, never both; the
	// record is kept small because a loop may hold a million of them
	union {
		struct {
			kloop_timer *prev, *next;
		};
		struct {
			uint64_t seq;
			uint32_t heap_index;
		};
	};
	kloop_context *event_ctx;
	struct timeval due_time;
	kloop_timer_handler_t handler;
	void *private_data;
	const char *handler_name;
	const char *location;
	kloop_timer_place place;
};

struct kloop_immediate {
	kloop_immediate *prev, *next;
	kloop_context *event_ctx;
	kloop_immediate_handler_t handler;
	void *private_data;
	const char *handler_name;
	const char *create_location;
	const char *schedule_location;
	void (*cancel_fn)(kloop_immediate *im);
	void *backend_data;
};

struct kloop_signal {
	kloop_signal *prev, *next;
	kloop_context *event_ctx;
	int signum;
	int sa_flags;
	kloop_signal_handler_t handler;
	void *private_data;
	const char *handler_name;
	const char *location;
	void *backend_data;
};

struct kloop_context {
	const kloop_ops *ops;
	kloop_fd *fd_events;
	kloop_timer *timer_events; // zero (and negative) timers, in running order
	kloop_immediate *immediate_events;
	kloop_signal *signal_events;
	void *backend_data;
	kloop_fd *sig_pipe_fde;
	int sig_pipe_fds[2];
	kloop_debug_fn debug_fn;
	void *debug_private;
	bool nesting_allowed;
	uint32_t nesting_level;
	kloop_nesting_hook nesting_hook;
	void *nesting_hook_private;
	kloop_trace_callback_t trace_fn;
	void *trace_private;
	kloop_timer *last_zero_timer; // where the next zero timer goes after
	// the heap of timers with a non-zero due time (malloc'd, owned here)
	kloop_timer **timer_heap;
	uint32_t timer_heap_len;
	uint32_t timer_heap_cap;
	uint64_t timer_seq;
};

namespace korvi::kloop {

// Doubly linked lists whose head's prev points to the tail; the tail's next
// is NULL. Every operation below relies on that shape; the expensive checks
// also walk a bounded part of the list to see that an element removed is on
// it and one added is not.
template <class T>
inline bool list_tail_ok(const T *head)
{
	return head == nullptr || (head->prev != nullptr && head->prev->next == nullptr);
}

// How far the expensive list checks walk: a loop may hold ten thousand
// descriptors, and a check that walked them all on every add and removal
// would make each of those cost as much as a full poll.
constexpr int list_check_steps = 64;

// Whether p is on the list headed by head, as a walk of at most
// list_check_steps from p toward either end tells: false once the walk
// reaches an end that is not head's (the tail of another list, or the
// head of one: its prev is a tail); true when it reaches head's, or
// neither end in that many steps. For the expensive checks only.
template <class T>
inline bool list_may_contain(const T *head, const T *p)
{
	const T *e = p;
	for (int i = 0; i < list_check_steps; i++, e = e->next) {
		if (e->next == nullptr)
			return head != nullptr && head->prev == e;
	}
	e = p;
	for (int i = 0; i < list_check_steps; i++) {
		if (e == head)
			return true;
		const T *q = e->prev;
		if (q == nullptr || q->next == nullptr)
			return false;
		e = q;
	}
	return true;
}

// Whether p is among the list_check_steps elements at either end of the
// list: an element added twice is nearly always found there. For the
// expensive checks only.
template <class T>
inline bool list_ends_contain(const T *head, const T *p)
{
	const T *e = head;
	for (int i = 0; e != nullptr && i < list_check_steps; i++, e = e->next)
		if (e == p)
			return true;
	if (head == nullptr)
		return false;
	e = head->prev;
	for (int i = 0; e != head && i < list_check_steps; i++, e = e->prev)
		if (e == p)
			return true;
	return false;
}

// Puts p at the head. p must be on no list: its links are overwritten, so
// adding a linked element would cut its old list short.
template <class T>
inline void list_add(T *&head, T *p)
{
	KORVI_ASSERT(list_tail_ok(head));
	KORVI_ASSERT_EXPENSIVE(!list_ends_contain(head, p));
	if (head == nullptr) {
		p->prev = p;
		p->next = nullptr;
	} else {
		p->prev = head->prev;
		p->next = head;
		head->prev = p;
	}
	head = p;
}

// Puts p at the tail in constant time through the head's prev; the same
// rule as list_add: p must be on no list.
template <class T>
inline void list_add_end(T *&head, T *p)
{
	if (head == nullptr) {
		list_add(head, p);
		return;
	}
	KORVI_ASSERT(list_tail_ok(head));
	T *tail = head->prev;
	tail->next = p;
	p->prev = tail;
	p->next = nullptr;
	head->prev = p;
}

// Inserts p after el (at the head when el is NULL).
template <class T>
inline void list_add_after(T *&head, T *el, T *p)
{
	if (el == nullptr) {
		list_add(head, p);
		return;
	}
	KORVI_ASSERT(list_tail_ok(head));
	KORVI_ASSERT(el->next == nullptr || el->next->prev == el);
	p->prev = el;
	p->next = el->next;
	el->next = p;
	if (p->next != nullptr)
		p->next->prev = p;
	else
		head->prev = p;
}

// Unlinks p from the list headed by head, which must be the list p is on:
// with another head the tail pointer of both lists goes wrong. p's links
// come back null, so a second removal trips the assertions instead of
// corrupting a neighbour.
template <class T>
inline void list_remove(T *&head, T *p)
{
	// p is linked: the head's prev is the tail, every other prev a real
	// neighbour whose next is p
	KORVI_ASSERT(head != nullptr && p->prev != nullptr && list_tail_ok(head));
	KORVI_ASSERT(p == head || p->prev->next == p);
	KORVI_ASSERT(p->next == nullptr || p->next->prev == p);
	KORVI_ASSERT_EXPENSIVE(list_may_contain(head, p));
	if (p == head) {
		if (p->next != nullptr)
			p->next->prev = p->prev;
		head = p->next;
	} else {
		if (p->next != nullptr)
			p->next->prev = p->prev;
		else
			head->prev = p->prev;
		p->prev->next = p->next;
	}
	p->prev = nullptr;
	p->next = nullptr;
}

template <class T>
inline T *list_tail(T *head)
{
	return head ? head->prev : nullptr;
}

template <class T>
inline bool list_empty(const T *head)
{
	return head == nullptr;
}

// Writes a debug message only when a callback is set: the argument list is
// not even evaluated otherwise, which keeps trace messages off the hot path.
#define KLOOP_DBG(ev, level, ...)                                              \
	do {                                                                   \
		if ((ev) != nullptr && (ev)->debug_fn != nullptr) [[unlikely]] \
			kloop_debug((ev), (level), __VA_ARGS__);               \
	} while (0)

// One turn of a backend whose wait step is Wait(ev, &delay): a pending
// signal, an immediate or a due timer runs in place of the wait.
template <int (*Wait)(kloop_context *, struct timeval *)>
inline int common_loop_once(kloop_context *ev)
{
	if (ev->signal_events != nullptr && kloop_common_check_signal(ev))
		return 0;
	if (ev->immediate_events != nullptr && kloop_common_loop_immediate(ev))
		return 0;
	struct timeval tval = kloop_common_loop_timer_delay(ev);
	if (kloop_timeval_is_zero(&tval))
		return 0;
	return Wait(ev, &tval);
}

void kloop_abort(kloop_context *ev, const char *reason);
void kloop_context_detach_all(kloop_context *ev);
void timers_detach_all(kloop_context *ev);
void timer_heap_release(kloop_context *ev);
bool timers_pending(const kloop_context *ev);
void kloop_common_fd_detach_close(kloop_fd *fde);
// A descriptor event filled in but on no list and without a destructor:
// each backend files it its own way. NULL for a negative fd or no memory.
kloop_fd *fd_event_new(kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags, kloop_fd_handler_t handler,
                       void *private_data, const char *handler_name, const char *location);
bool common_loop_has_events(const kloop_context *ev);
// Turns the loop while more(ev) says there is something to wait for; a
// failed turn ends it with that turn's result. name is the waiting
// function's, for the log.
int loop_wait_while(kloop_context *ev, const char *location, bool (*more)(kloop_context *ev), const char *name);
int set_nonblocking(int fd);
bool req_has_callback(const kloop_req *req);

} // namespace korvi::kloop
