// poll_funcs on the event loop: one set of watches served by every event
// context registered with the table. Watches and contexts live in slot
// arrays; each context keeps one descriptor event per watch slot, so a
// watch added later is served by every context at once.
#include <poll.h>
#include <string.h>

#include <climits>

#include <korvi/kloop.h>
#include <korvi/messaging_dgm.h>

#include "os/narrow.h"

namespace {

struct poll_funcs_state;
struct poll_funcs_kloop_context;

struct poll_funcs_kloop_handle {
	poll_funcs_kloop_handle *prev, *next;
	poll_funcs_kloop_context *ctx;
};

struct poll_funcs_kloop_context {
	poll_funcs_kloop_handle *handles;
	poll_funcs_state *state;
	unsigned slot;
	kloop_context *ev;
	kloop_fd **fdes; // parallel to state->watches
};

struct poll_funcs_state {
	unsigned num_watches;
	struct poll_watch **watches;
	unsigned num_contexts;
	poll_funcs_kloop_context **contexts;
};

} // namespace

struct poll_watch {
	poll_funcs_state *state;
	unsigned slot;
	int fd;
	uint16_t flags;
	void (*callback)(struct poll_watch *w, int fd, short events, void *private_data);
	void *private_data;
};

namespace {

uint16_t to_kloop(short events)
{
	return (uint16_t)(((events & POLLIN) ? KLOOP_FD_READ : 0) | ((events & POLLOUT) ? KLOOP_FD_WRITE : 0));
}

short to_poll(uint16_t flags)
{
	return (short)(((flags & KLOOP_FD_READ) ? POLLIN : 0) | ((flags & KLOOP_FD_WRITE) ? POLLOUT : 0));
}

void fde_handler(kloop_context *, kloop_fd *, uint16_t flags, void *private_data)
{
	auto *w = static_cast<struct poll_watch *>(private_data);
	w->callback(w, w->fd, to_poll(flags), w->private_data);
}

bool add_fde(poll_funcs_kloop_context *c, struct poll_watch *w)
{
	c->fdes[w->slot] =
	        _kloop_add_fd(c->ev, c, w->fd, w->flags, fde_handler, w, "poll_funcs_fde_handler", __location__);
	return c->fdes[w->slot] != nullptr;
}

int watch_destructor(struct poll_watch *w)
{
	poll_funcs_state *st = w->state;
	for (unsigned i = 0; i < st->num_contexts; i++) {
		poll_funcs_kloop_context *c = st->contexts[i];
		if (c != nullptr && c->fdes[w->slot] != nullptr) {
			hpool_free(c->fdes[w->slot]);
			c->fdes[w->slot] = nullptr;
		}
	}
	st->watches[w->slot] = nullptr;
	return 0;
}

bool grow_watches(poll_funcs_state *st)
{
	KORVI_BOUND(st->num_watches < INT_MAX); // each watch holds memory
	unsigned n = st->num_watches + 1;
	auto *watches = hpool_realloc(st, st->watches, struct poll_watch *, n);
	if (watches == nullptr) {
		return false;
	}
	st->watches = watches;
	watches[n - 1] = nullptr;
	for (unsigned i = 0; i < st->num_contexts; i++) {
		poll_funcs_kloop_context *c = st->contexts[i];
		if (c == nullptr) {
			continue;
		}
		auto *fdes = hpool_realloc(c, c->fdes, kloop_fd *, n);
		if (fdes == nullptr) {
			return false;
		}
		c->fdes = fdes;
		fdes[n - 1] = nullptr;
	}
	// Only now: every array has the slot, or the count stays.
	st->num_watches = n;
	return true;
}

struct poll_watch *add_fd_watch(const struct poll_funcs *funcs, int fd, short events,
                                void (*callback)(struct poll_watch *w, int fd, short events, void *private_data),
                                void *private_data)
{
	auto *st = static_cast<poll_funcs_state *>(funcs->private_data);
	unsigned slot = 0;
	while (slot < st->num_watches && st->watches[slot] != nullptr) {
		slot++;
	}
	if (slot == st->num_watches && !grow_watches(st)) {
		return nullptr;
	}
	auto *w = hpool_zero(st, struct poll_watch);
	if (w == nullptr) {
		return nullptr;
	}
	w->state = st;
	w->slot = slot;
	w->fd = fd;
	w->flags = to_kloop(events);
	w->callback = callback;
	w->private_data = private_data;
	st->watches[slot] = w;
	hpool_set_destructor(w, watch_destructor);
	for (unsigned i = 0; i < st->num_contexts; i++) {
		if (st->contexts[i] != nullptr && !add_fde(st->contexts[i], w)) {
			hpool_free(w);
			return nullptr;
		}
	}
	return w;
}

void set_watch_events(struct poll_watch *w, short events)
{
	poll_funcs_state *st = w->state;
	w->flags = to_kloop(events);
	for (unsigned i = 0; i < st->num_contexts; i++) {
		poll_funcs_kloop_context *c = st->contexts[i];
		if (c != nullptr && c->fdes[w->slot] != nullptr) {
			kloop_fd_set_flags(c->fdes[w->slot], w->flags);
		}
	}
}

short get_watch_events(struct poll_watch *w)
{
	return to_poll(w->flags);
}

void free_fd_watch(struct poll_watch *w)
{
	hpool_free(w);
}

struct poll_timeout *add_poll_timer(const struct poll_funcs *, struct timeval, void (*)(struct poll_timeout *, void *),
                                    void *)
{
	return nullptr;
}

void set_poll_timer(struct poll_timeout *, struct timeval) {}
void free_poll_timer(struct poll_timeout *) {}

int context_destructor(poll_funcs_kloop_context *c)
{
	c->state->contexts[c->slot] = nullptr;
	for (poll_funcs_kloop_handle *h = c->handles; h != nullptr; h = h->next) {
		h->ctx = nullptr;
	}
	return 0;
}

int handle_destructor(poll_funcs_kloop_handle *h)
{
	poll_funcs_kloop_context *c = h->ctx;
	if (c == nullptr) {
		return 0;
	}
	if (h->prev != nullptr) {
		h->prev->next = h->next;
	} else {
		c->handles = h->next;
	}
	if (h->next != nullptr) {
		h->next->prev = h->prev;
	}
	if (c->handles == nullptr) {
		hpool_free(c);
	}
	return 0;
}

int state_destructor(poll_funcs_state *st)
{
	// Watches first: their destructors look at the contexts.
	for (unsigned i = 0; i < st->num_watches; i++) {
		if (st->watches[i] != nullptr) {
			hpool_free(st->watches[i]);
		}
	}
	for (unsigned i = 0; i < st->num_contexts; i++) {
		if (st->contexts[i] != nullptr) {
			hpool_free(st->contexts[i]);
		}
	}
	return 0;
}

poll_funcs_kloop_context *context_create(poll_funcs_state *st, unsigned slot, kloop_context *ev)
{
	auto *c = hpool_zero(st, poll_funcs_kloop_context);
	if (c == nullptr) {
		return nullptr;
	}
	c->state = st;
	c->slot = slot;
	c->ev = ev;
	c->fdes = hpool_zero_array(c, kloop_fd *, st->num_watches > 0 ? st->num_watches : 1);
	if (c->fdes == nullptr) {
		hpool_free(c);
		return nullptr;
	}
	for (unsigned i = 0; i < st->num_watches; i++) {
		if (st->watches[i] != nullptr && !add_fde(c, st->watches[i])) {
			hpool_free(c);
			return nullptr;
		}
	}
	st->contexts[slot] = c;
	hpool_set_destructor(c, context_destructor);
	return c;
}

} // namespace

struct poll_funcs *poll_funcs_init_kloop(HPOOL_CTX *mem_ctx) noexcept
{
	auto *f = hpool_zero(mem_ctx, struct poll_funcs);
	if (f == nullptr) {
		return nullptr;
	}
	auto *st = hpool_zero(f, poll_funcs_state);
	if (st == nullptr) {
		hpool_free(f);
		return nullptr;
	}
	hpool_set_destructor(st, state_destructor);
	f->add_fd_watch = add_fd_watch;
	f->set_watch_events = set_watch_events;
	f->get_watch_events = get_watch_events;
	f->free_fd_watch = free_fd_watch;
	f->add_poll_timer = add_poll_timer;
	f->set_poll_timer = set_poll_timer;
	f->free_poll_timer = free_poll_timer;
	f->private_data = st;
	return f;
}

void *poll_funcs_kloop_register(HPOOL_CTX *mem_ctx, struct poll_funcs *f, struct kloop_context *ev) noexcept
{
	auto *st = static_cast<poll_funcs_state *>(f->private_data);
	auto *h = hpool_zero(mem_ctx, poll_funcs_kloop_handle);
	if (h == nullptr) {
		return nullptr;
	}
	unsigned slot = st->num_contexts;
	for (unsigned i = 0; i < st->num_contexts; i++) {
		if (st->contexts[i] != nullptr && st->contexts[i]->ev == ev) {
			slot = i;
			break;
		}
	}
	if (slot == st->num_contexts) {
		for (unsigned i = 0; i < st->num_contexts; i++) {
			if (st->contexts[i] == nullptr) {
				slot = i;
				break;
			}
		}
	}
	if (slot == st->num_contexts) {
		KORVI_BOUND(st->num_contexts < INT_MAX); // each context holds memory
		auto *contexts = hpool_realloc(st, st->contexts, poll_funcs_kloop_context *, st->num_contexts + 1);
		if (contexts == nullptr) {
			hpool_free(h);
			return nullptr;
		}
		st->contexts = contexts;
		contexts[st->num_contexts++] = nullptr;
	}
	poll_funcs_kloop_context *c = st->contexts[slot];
	if (c == nullptr) {
		c = context_create(st, slot, ev);
		if (c == nullptr) {
			hpool_free(h);
			return nullptr;
		}
	}
	h->ctx = c;
	h->next = c->handles;
	if (c->handles != nullptr) {
		c->handles->prev = h;
	}
	c->handles = h;
	hpool_set_destructor(h, handle_destructor);
	return h;
}
