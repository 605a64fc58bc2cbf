// The "poll" and "poll_mt" backends and the "standard" glue that picks one.
//
// Descriptor events live in one of three places: "fresh" (flags set, not yet
// in the arrays), "disabled" (flags 0), or the pollfd arrays together with
// the context's fd_events list. The arrays change only incrementally:
// fresh events are entered before the next wait, removed ones leave an
// empty slot that the next compaction fills from the end.
//
// A slot is a descriptor, not an event: poll() refuses more entries than
// the process may have descriptors open, and a connection that reads and
// writes its socket watches it with two events, so one slot per event
// would stop the loop at half the descriptor limit. The events of one
// descriptor hang off its slot in a chain kept in their fd_events order
// (an event entering the arrays goes to the head of both, a served one to
// the tail of both), and the slot asks for what any of them wants.
//
// A full poll() walks every descriptor, so a loop with thousands of them
// would pay that walk for each handler it runs. The slots a full poll found
// ready are kept as the ready set, one entry for each event they were ready
// for, in fd_events order, and the turns after it serve them one at a
// time, the slot asked again alone (time-out 0) right before it is served;
// the next full poll waits until the set is spent. Slots do not move while
// the set holds any (compaction and new entries wait for the full poll), so
// an index stays the descriptor's or becomes empty when its last event is
// freed or disabled, and an empty slot is passed over.

#include "kloop/internal.h"
#include "os/pipe.h"
#include "os/narrow.h"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <unistd.h>

using namespace korvi::kloop;

namespace {

constexpr uint64_t not_in_arrays = UINT64_MAX;

struct poll_event_context {
	kloop_context *ev;
	kloop_fd *fresh;
	kloop_fd *disabled;
	bool deleted;
	struct pollfd *fds;
	// the first event of each slot's chain (null: an emptied slot); an
	// event in the arrays keeps the next one of its chain in backend_data
	kloop_fd **slot_events;
	uint32_t slot_count;
	int wake_fd;
	// the slot of each descriptor number plus one (0: none), as long as
	// the largest descriptor in the arrays
	uint32_t *fd_slot;
	// events in the arrays; the ready set holds at most that many
	uint32_t event_count;
	// the ready set: slots [ready_pos, ready_len) of ready are still to
	// be served
	uint32_t *ready;
	uint32_t ready_len;
	uint32_t ready_pos;
};

inline poll_event_context *poll_ctx(kloop_context *ev)
{
	return static_cast<poll_event_context *>(ev->backend_data);
}

inline short poll_bits(uint16_t flags)
{
	short bits = 0;
	if (flags & KLOOP_FD_READ)
		bits |= POLLIN | POLLHUP;
	if (flags & KLOOP_FD_WRITE)
		bits |= POLLOUT;
	return bits;
}

// The slot of an event in the arrays: slots are counted in 32 bits.
inline uint32_t slot_of(const kloop_fd *fde)
{
	KORVI_BOUND(fde->backend_flags <= UINT32_MAX);
	return (uint32_t)fde->backend_flags;
}

inline kloop_fd *&chain_next(kloop_fd *fde)
{
	return reinterpret_cast<kloop_fd *&>(fde->backend_data);
}

template <class T>
inline size_t array_len(const T *a)
{
	return a != nullptr ? hpool_array_length(a) : 0;
}

// What the slot asks for: all its events want.
void slot_update_bits(poll_event_context *p, uint32_t idx)
{
	uint16_t flags = 0;
	for (kloop_fd *f = p->slot_events[idx]; f != nullptr; f = chain_next(f))
		flags |= f->flags;
	p->fds[idx].events = poll_bits(flags);
}

// Makes a poll() in progress return, so that it starts again with the
// changed descriptors or a new immediate; a no-op for the single-threaded
// backend, which has no wake pipe. Never blocks: a full pipe already wakes.
void poll_wake(poll_event_context *p)
{
	if (p->wake_fd == -1)
		return;
	char c = 0;
	ssize_t r;
	do {
		r = write(p->wake_fd, &c, 1);
	} while (r == -1 && errno == EINTR);
	// a full buffer already wakes the waiter
}

// Empties the wake pipe before a wait, so that old wake-ups do not end
// the coming poll() at once; the read end is non-blocking, so the loop
// stops at the first short read or EAGAIN.
void poll_drain(poll_event_context *p)
{
	if (p->wake_fd == -1 || p->slot_count == 0)
		return;
	char buf[16];
	while (read(p->fds[0].fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf)) {
	}
}

// Detaches the events not in the arrays (their event_ctx becomes null, so
// that freeing them later touches nothing of the context) and closes the
// wake pipe of a threaded context.
int poll_ctx_destructor(poll_event_context *p)
{
	while (p->fresh != nullptr) {
		kloop_fd *fde = p->fresh;
		fde->event_ctx = nullptr;
		list_remove(p->fresh, fde);
	}
	while (p->disabled != nullptr) {
		kloop_fd *fde = p->disabled;
		fde->event_ctx = nullptr;
		list_remove(p->disabled, fde);
	}
	if (p->wake_fd != -1) {
		close(p->wake_fd);
		p->wake_fd = -1;
		if (p->slot_count != 0 && p->fds[0].fd != -1) {
			close(p->fds[0].fd);
			p->fds[0].fd = -1;
		}
	}
	return 0;
}

// Also serves a re-initialisation: the previous backend state goes first.
// The state lives under ev; -1 when out of memory, backend_data then null.
int poll_event_context_init(kloop_context *ev)
{
	hpool_free(ev->backend_data);
	ev->backend_data = nullptr;
	auto *p = hpool_zero(ev, struct poll_event_context);
	if (p == nullptr)
		return -1;
	p->ev = ev;
	p->wake_fd = -1;
	hpool_set_destructor(p, poll_ctx_destructor);
	ev->backend_data = p;
	return 0;
}

// As the plain init, plus the wake pipe in slot 0 of the arrays. -1 when
// the slot, the pipe or its non-blocking mode fails, with no descriptor
// left open; the half-made state stays under ev until the context goes.
int poll_mt_event_context_init(kloop_context *ev)
{
	if (poll_event_context_init(ev) != 0)
		return -1;
	poll_event_context *p = poll_ctx(ev);
	p->fds = hpool_zero_array(p, struct pollfd, 1);
	if (p->fds == nullptr)
		return -1;
	int fds[2];
	if (os2_pipe(fds) != 0)
		return -1;
	if (set_nonblocking(fds[0]) != 0 || set_nonblocking(fds[1]) != 0) {
		close(fds[0]);
		close(fds[1]);
		return -1;
	}
	p->wake_fd = fds[1];
	p->fds[0].fd = fds[0];
	p->fds[0].events = POLLIN | POLLHUP;
	p->slot_count = 1;
	return 0;
}

// Takes an event in the arrays out of its slot's chain and off fd_events;
// a slot left without events is emptied (compacted before the next wait),
// else it asks only for what the others want.
void slot_unlink(kloop_context *ev, poll_event_context *p, kloop_fd *fde)
{
	uint32_t idx = slot_of(fde);
	KORVI_ASSERT(idx < p->slot_count);
	kloop_fd **link = &p->slot_events[idx];
	while (*link != fde) {
		KORVI_ASSERT(*link != nullptr);
		link = &chain_next(*link);
	}
	*link = chain_next(fde);
	chain_next(fde) = nullptr;
	list_remove(ev->fd_events, fde);
	p->event_count--;
	if (p->slot_events[idx] == nullptr) {
		p->deleted = true;
		if (fde->fd >= 0 && (size_t)fde->fd < array_len(p->fd_slot))
			p->fd_slot[fde->fd] = 0;
	} else {
		slot_update_bits(p, idx);
	}
}

// Leaves the event's slot (emptied when it was the last of its descriptor)
// and wakes a loop that may be waiting on the descriptor; the event's close
// function, when it has one, closes the descriptor.
int poll_fd_destructor(kloop_fd *fde)
{
	kloop_context *ev = fde->event_ctx;
	if (ev != nullptr) {
		poll_event_context *p = poll_ctx(ev);
		if (fde->backend_flags != not_in_arrays)
			slot_unlink(ev, p, fde);
		else
			list_remove(*static_cast<kloop_fd **>(fde->backend_data), fde);
		fde->backend_data = nullptr;
		poll_wake(p);
	}
	kloop_common_fd_detach_close(fde);
	return 0;
}

// Files an event not (or no longer) in the arrays: on fresh when it wants
// something, to be entered before the next wait, else on disabled, which
// poll() never sees. fde must be off every list.
void poll_place(poll_event_context *p, kloop_fd *fde)
{
	fde->backend_flags = not_in_arrays;
	kloop_fd **list = fde->flags != 0 ? &p->fresh : &p->disabled;
	fde->backend_data = list;
	list_add(*list, fde);
	hpool_set_destructor(fde, poll_fd_destructor);
}

// The event is owned by mem_ctx (ev when null) and reaches the arrays only
// at the next wait; null when fd is negative or out of memory.
kloop_fd *poll_event_add_fd(kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags, kloop_fd_handler_t handler,
                            void *private_data, const char *handler_name, const char *location)
{
	kloop_fd *fde = fd_event_new(ev, mem_ctx, fd, flags, handler, private_data, handler_name, location);
	if (fde == nullptr)
		return nullptr;
	kloop_poll_event_add_fd_internal(ev, fde);
	poll_wake(poll_ctx(ev));
	return fde;
}

// A change inside the arrays is made in place; a move between the arrays
// and the fresh/disabled lists goes through poll_place and compaction. A
// detached event (its context gone) is left as it is.
void poll_event_set_fd_flags(kloop_fd *fde, uint16_t flags)
{
	kloop_context *ev = fde->event_ctx;
	if (ev == nullptr)
		return;
	poll_event_context *p = poll_ctx(ev);
	fde->flags = flags;
	if (fde->backend_flags == not_in_arrays) {
		list_remove(*static_cast<kloop_fd **>(fde->backend_data), fde);
		poll_place(p, fde);
	} else if (flags != 0) {
		slot_update_bits(p, slot_of(fde));
	} else {
		slot_unlink(ev, p, fde);
		poll_place(p, fde);
	}
	poll_wake(p);
}

// Grows arr (under p) to at least want entries, rounded up to a multiple of
// 16, zeroing the new ones; false when it cannot.
template <class T>
bool grow_zeroed(poll_event_context *p, T *&arr, size_t want, const char *name)
{
	size_t have = array_len(arr);
	if (have >= want)
		return true;
	size_t n = (want + 15) / 16 * 16;
	if (n > UINT32_MAX)
		return false;
	auto *grown = static_cast<T *>(_hpool_realloc_array(p, arr, sizeof(T), n, name));
	if (grown == nullptr)
		return false;
	memset(grown + have, 0, (n - have) * sizeof(T));
	arr = grown;
	return true;
}

// Compacts emptied slots and enters the fresh events, each into its
// descriptor's slot or a new one; false when the arrays cannot grow (the
// events stay on fresh for the next turn).
bool poll_event_sync_arrays(poll_event_context *p)
{
	if (p->deleted) {
		uint32_t i = p->wake_fd != -1 ? 1 : 0;
		while (i < p->slot_count) {
			if (p->slot_events[i] != nullptr) {
				i++;
				continue;
			}
			p->slot_count--;
			if (i < p->slot_count) {
				p->fds[i] = p->fds[p->slot_count];
				p->slot_events[i] = p->slot_events[p->slot_count];
				for (kloop_fd *f = p->slot_events[i]; f != nullptr; f = chain_next(f))
					f->backend_flags = i;
				if (p->slot_events[i] != nullptr)
					p->fd_slot[p->fds[i].fd] = i + 1;
			}
		}
		p->deleted = false;
	}
	if (p->fresh == nullptr)
		return true;

	uint32_t count = 0;
	int max_fd = -1;
	for (kloop_fd *f = p->fresh; f != nullptr; f = f->next) {
		count++;
		max_fd = std::max(max_fd, f->fd);
	}
	// room for every fresh event in a slot of its own, the ready set for
	// every event and the map for the largest descriptor; the arrays
	// only ever hold a uint32_t of entries (grow_zeroed)
	size_t slots = (size_t)p->slot_count + count;
	if (!grow_zeroed(p, p->fds, slots, "struct pollfd") ||
	    !grow_zeroed(p, p->slot_events, slots, "struct kloop_fd *") ||
	    !grow_zeroed(p, p->ready, (size_t)p->event_count + count, "uint32_t") ||
	    !grow_zeroed(p, p->fd_slot, (size_t)max_fd + 1, "uint32_t"))
		return false;

	kloop_context *ev = p->ev;
	while (p->fresh != nullptr) {
		kloop_fd *fde = p->fresh;
		uint32_t i = p->fd_slot[fde->fd];
		if (i != 0) {
			i--;
			KORVI_ASSERT(i < p->slot_count && p->fds[i].fd == fde->fd && p->slot_events[i] != nullptr);
		} else {
			i = p->slot_count++;
			p->fds[i].fd = fde->fd;
			p->fds[i].revents = 0;
			p->slot_events[i] = nullptr;
			p->fd_slot[fde->fd] = i + 1;
		}
		list_remove(p->fresh, fde);
		fde->backend_flags = i;
		// the head of both its chain and fd_events: the two keep one order
		chain_next(fde) = p->slot_events[i];
		p->slot_events[i] = fde;
		list_add(ev->fd_events, fde);
		p->event_count++;
		slot_update_bits(p, i);
	}
	return true;
}

// Whether revents is news for an event with these flags: something it waits
// for, or the hang-up, error or invalid descriptor that every event hears.
inline bool revents_concern(short revents, uint16_t flags)
{
	return (revents & (POLLNVAL | POLLHUP | POLLERR)) != 0 || ((revents & POLLIN) && (flags & KLOOP_FD_READ)) ||
	       ((revents & POLLOUT) && (flags & KLOOP_FD_WRITE));
}

// Drops every event of slot idx from the loop: poll calls its descriptor
// invalid.
void slot_drop_invalid(kloop_context *ev, poll_event_context *p, uint32_t idx, enum kloop_debug_level level)
{
	while (p->slot_events[idx] != nullptr) {
		kloop_fd *fde = p->slot_events[idx];
		kloop_debug(ev, level, "POLLNVAL on fde[%p] fd[%d] - disabling\n", (void *)fde, fde->fd);
		slot_unlink(ev, p, fde);
		fde->event_ctx = nullptr;
	}
	p->slot_events[idx] = nullptr;
	p->deleted = true;
}

// What a poll result does to the events of slot idx, in their order: true
// when it ran the handler of the first that hears something (moved to the
// end of its chain and of the list first, so that the other ready events go
// first); false when the slot is empty, nothing its events wait for
// happened, or its events were dropped: poll calls the descriptor invalid
// (POLLNVAL), or a hang-up met events that only write.
bool poll_serve_slot(kloop_context *ev, poll_event_context *p, uint32_t idx, short revents)
{
	if (p->slot_events[idx] == nullptr || revents == 0)
		return false;
	if (revents & POLLNVAL) {
		slot_drop_invalid(ev, p, idx, KLOOP_DEBUG_ERROR);
		return false;
	}
	kloop_fd *next = nullptr;
	for (kloop_fd *fde = p->slot_events[idx]; fde != nullptr; fde = next) {
		KORVI_ASSERT(fde->backend_flags == idx);
		next = chain_next(fde);
		uint16_t flags = 0;
		if (revents & (POLLHUP | POLLERR)) {
			if (!(fde->flags & KLOOP_FD_READ)) {
				// nobody reads: stop asking for the write that cannot
				// happen (the event may leave the chain here)
				kloop_fd_set_flags(fde, fde->flags & ~KLOOP_FD_WRITE);
				continue;
			}
			flags |= KLOOP_FD_READ;
		}
		if (revents & POLLIN)
			flags |= KLOOP_FD_READ;
		if (revents & POLLOUT)
			flags |= KLOOP_FD_WRITE;
		flags &= fde->flags;
		if (flags == 0)
			continue;
		if (next != nullptr) {
			// to the tail of the chain
			kloop_fd **link = &p->slot_events[idx];
			while (*link != fde)
				link = &chain_next(*link);
			*link = next;
			kloop_fd *tail = next;
			while (chain_next(tail) != nullptr)
				tail = chain_next(tail);
			chain_next(tail) = fde;
			chain_next(fde) = nullptr;
		}
		list_remove(ev->fd_events, fde);
		list_add_end(ev->fd_events, fde);
		fde->handler(ev, fde, flags, fde->private_data);
		return true;
	}
	return false;
}

// One wait of the loop: pending signals first; then, while the ready set
// holds slots, its next one still ready; else poll() for at most *tvalp
// (null: no limit; clamped to INT_MAX ms) over the descriptors, once the
// changes made since the last full poll are folded into the arrays, which
// serves the first ready event in the list's order and keeps the others
// as the ready set. At most one handler runs. A wait that timed out runs
// the timers' delay accounting instead. 0 when it served something or
// nothing, -1 with errno when poll failed (EINTR excepted) or the arrays
// could not grow. A descriptor poll calls invalid (POLLNVAL) is dropped
// from the loop with all its events.
int poll_event_loop_poll(kloop_context *ev, struct timeval *tvalp)
{
	poll_event_context *p = poll_ctx(ev);

	if (ev->signal_events != nullptr && kloop_common_check_signal(ev))
		return 0;

	// Each slot of the set is asked alone, without waiting: what it was
	// ready for may have been taken by an earlier handler, its flags
	// changed, or its events gone (the slot then empty).
	while (p->ready_pos < p->ready_len) {
		uint32_t idx = p->ready[p->ready_pos++];
		if (p->slot_events[idx] == nullptr)
			continue;
		struct pollfd one = p->fds[idx];
		one.revents = 0;
		if (ev->trace_fn != nullptr)
			ev->trace_fn(KLOOP_TRACE_BEFORE_WAIT, ev->trace_private);
		int r = poll(&one, 1, 0);
		int poll_errno = errno;
		if (ev->trace_fn != nullptr)
			ev->trace_fn(KLOOP_TRACE_AFTER_WAIT, ev->trace_private);
		if (r == -1) {
			p->ready_pos--; // asked again next turn
			if (poll_errno == EINTR) {
				if (ev->signal_events != nullptr)
					kloop_common_check_signal(ev);
				return 0;
			}
			errno = poll_errno;
			return -1;
		}
		if (r == 1 && poll_serve_slot(ev, p, idx, one.revents))
			return 0;
	}

	int timeout = -1;
	if (tvalp != nullptr) {
		// a timer weeks away must not wrap into a negative (endless) wait;
		// the clamped wait just ends early and the timer is asked again
		// (a timer at the largest time value: the seconds alone would
		// overflow the product)
		if (tvalp->tv_sec >= INT_MAX / 1000) {
			timeout = INT_MAX;
		} else {
			long long ms = (long long)tvalp->tv_sec * 1000 + (tvalp->tv_usec + 999) / 1000;
			timeout = (int)std::clamp<long long>(ms, 0, INT_MAX);
		}
	}

	p->ready_len = 0;
	p->ready_pos = 0;
	poll_drain(p);
	if (!poll_event_sync_arrays(p))
		return -1;

	if (ev->trace_fn != nullptr)
		ev->trace_fn(KLOOP_TRACE_BEFORE_WAIT, ev->trace_private);
	int pollrtn = poll(p->fds, p->slot_count, timeout);
	int poll_errno = errno;
	if (ev->trace_fn != nullptr)
		ev->trace_fn(KLOOP_TRACE_AFTER_WAIT, ev->trace_private);

	if (pollrtn == -1 && poll_errno == EINTR) {
		if (ev->signal_events != nullptr)
			kloop_common_check_signal(ev);
		return 0;
	}
	if (pollrtn == 0 && tvalp != nullptr) {
		kloop_common_loop_timer_delay(ev);
		return 0;
	}
	if (pollrtn == -1) [[unlikely]] {
		// a wait error would repeat on every turn: report it
		errno = poll_errno;
		return -1;
	}
	if (pollrtn <= 0)
		return 0;

	// the ready set, an entry for each event its slot is ready for, in
	// the order the list serves; a slot serves its events in the same
	// order, so the n-th entry of a slot meets its n-th event unless the
	// handlers before it changed the slot
	for (kloop_fd *fde = ev->fd_events; fde != nullptr; fde = fde->next) {
		if (fde->backend_flags == not_in_arrays)
			continue;
		uint32_t idx = slot_of(fde);
		KORVI_ASSERT(idx < p->slot_count && p->slot_events[idx] != nullptr);
		if (revents_concern(p->fds[idx].revents, fde->flags)) {
			KORVI_ASSERT(p->ready_len < array_len(p->ready));
			p->ready[p->ready_len++] = idx;
		}
	}
	// the first serves on what this poll saw, as do the entries after it
	// while none of them ran a handler; the rest are asked again in their
	// turns
	while (p->ready_pos < p->ready_len) {
		uint32_t idx = p->ready[p->ready_pos++];
		if (poll_serve_slot(ev, p, idx, p->fds[idx].revents))
			return 0;
	}

	for (uint32_t i = 0; i < p->slot_count; i++) {
		if (!(p->fds[i].revents & POLLNVAL))
			continue;
		kloop_fd *fde = p->slot_events ? p->slot_events[i] : nullptr;
		kloop_debug(ev, KLOOP_DEBUG_WARNING, "POLLNVAL on dangling fd[%d] fde[%p] - disabling\n", p->fds[i].fd,
		            (void *)fde);
		p->fds[i].events = 0;
		p->fds[i].revents = 0;
		if (p->slot_events != nullptr)
			slot_drop_invalid(ev, p, i, KLOOP_DEBUG_WARNING);
	}
	return 0;
}

int poll_event_loop_once(kloop_context *ev, const char *)
{
	return common_loop_once<poll_event_loop_poll>(ev);
}

int poll_event_loop_wait(kloop_context *ev, const char *location)
{
	// descriptors not yet in the arrays, or disabled ones, still count
	return loop_wait_while(
	        ev, location,
	        [](kloop_context *e) {
		        poll_event_context *p = poll_ctx(e);
		        return common_loop_has_events(e) || p->fresh != nullptr || p->disabled != nullptr;
	        },
	        "poll_event_loop_wait");
}

void poll_mt_schedule_immediate(kloop_immediate *im, kloop_context *ev, kloop_immediate_handler_t handler,
                                void *private_data, const char *handler_name, const char *location)
{
	kloop_common_schedule_immediate(im, ev, handler, private_data, handler_name, location);
	poll_wake(poll_ctx(ev));
}

const kloop_ops poll_event_ops = {
        poll_event_context_init, poll_event_add_fd,         kloop_common_fd_set_close_fn,    kloop_common_fd_get_flags,
        poll_event_set_fd_flags, kloop_common_add_timer_v2, kloop_common_schedule_immediate, kloop_common_add_signal,
        poll_event_loop_once,    poll_event_loop_wait,
};

const kloop_ops poll_event_mt_ops = {
        poll_mt_event_context_init, poll_event_add_fd,         kloop_common_fd_set_close_fn, kloop_common_fd_get_flags,
        poll_event_set_fd_flags,    kloop_common_add_timer_v2, poll_mt_schedule_immediate,   kloop_common_add_signal,
        poll_event_loop_once,       poll_event_loop_wait,
};

/* ---- "standard" ---- */

struct std_event_glue {
	const kloop_ops *preferred_ops;
	const kloop_ops *poll_ops;
	kloop_ops *glue_ops;
	bool fallback;
};

int std_event_context_init(kloop_context *ev);

const kloop_ops std_event_ops = {
        std_event_context_init, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std_event_glue *find_glue(kloop_context *ev)
{
	return hpool_get_type_abort(hpool_parent(ev->ops), struct std_event_glue);
}

int std_event_loop_once(kloop_context *ev, const char *location)
{
	return find_glue(ev)->preferred_ops->loop_once(ev, location);
}

int std_event_loop_wait(kloop_context *ev, const char *location)
{
	return find_glue(ev)->preferred_ops->loop_wait(ev, location);
}

// The standard backend: epoll where it can start, poll when it cannot
// (then for good: fallback is set). The context's ops are a copy the glue
// owns, so that a later fall back swaps the copy, never the shared tables.
int std_event_context_init(kloop_context *ev)
{
	std_event_glue *glue;
	if (ev->ops == &std_event_ops) {
		glue = hpool_zero(ev, struct std_event_glue);
		if (glue == nullptr)
			return -1;
		glue->preferred_ops = kloop_find_ops_byname("epoll");
		glue->poll_ops = kloop_find_ops_byname("poll");
		if (glue->poll_ops == nullptr) {
			hpool_free(glue);
			return -1;
		}
		glue->glue_ops = hpool_zero(glue, struct kloop_ops);
		if (glue->glue_ops == nullptr) {
			hpool_free(glue);
			return -1;
		}
		ev->ops = glue->glue_ops;
	} else {
		glue = find_glue(ev);
	}

	if (glue->preferred_ops != nullptr) {
		*glue->glue_ops = *glue->preferred_ops;
		glue->glue_ops->context_init = std_event_context_init;
		glue->glue_ops->loop_once = std_event_loop_once;
		glue->glue_ops->loop_wait = std_event_loop_wait;
		int ret = glue->preferred_ops->context_init(ev);
		if (ret != -1)
			return ret;
	}
	glue->preferred_ops = nullptr;
	glue->fallback = true;
	*glue->glue_ops = *glue->poll_ops;
	glue->glue_ops->context_init = std_event_context_init;
	return glue->poll_ops->context_init(ev);
}

} // namespace

void kloop_poll_event_add_fd_internal(kloop_context *ev, kloop_fd *fde) noexcept
{
	poll_place(poll_ctx(ev), fde);
}

bool kloop_poll_init(void) noexcept
{
	return kloop_register_backend("poll", &poll_event_ops);
}

bool kloop_poll_mt_init(void) noexcept
{
	return kloop_register_backend("poll_mt", &poll_event_mt_ops);
}

bool kloop_standard_init(void) noexcept
{
	return kloop_register_backend("standard", &std_event_ops);
}
