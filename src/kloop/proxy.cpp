// The thread proxy: the locked way for other threads to have a context's
// own thread run an immediate. Scheduling threads put entries on "pending"
// and write a wake-up byte; the destination thread moves them onto its
// context and frees them after they ran.

#include "kloop/internal.h"
#include "os/pipe.h"

#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

using namespace korvi::kloop;

namespace {

struct kloop_immediate_list {
	kloop_immediate_list *next, *prev;
	kloop_immediate_handler_t handler;
	kloop_immediate *im;
	void *private_ptr;
};

} // namespace

struct kloop_thread_proxy {
	pthread_mutex_t mutex;
	kloop_context *dest_ev;
	int read_fd;
	int write_fd;
	kloop_fd *read_fde;
	kloop_immediate_list *pending;
	kloop_immediate_list *to_free;
	kloop_immediate *free_im;
};

namespace {

void lock(kloop_thread_proxy *tp)
{
	if (pthread_mutex_lock(&tp->mutex) != 0)
		abort();
}

void unlock(kloop_thread_proxy *tp)
{
	if (pthread_mutex_unlock(&tp->mutex) != 0)
		abort();
}

void free_list_handler(kloop_context *, kloop_immediate *, void *private_ptr)
{
	auto *tp = hpool_get_type_abort(private_ptr, struct kloop_thread_proxy);
	lock(tp);
	while (tp->to_free != nullptr) {
		kloop_immediate_list *e = tp->to_free;
		list_remove(tp->to_free, e);
		hpool_free(e); // takes the immediate and private data with it
	}
	unlock(tp);
}

// Runs on the destination loop: under the proxy's lock, every immediate
// the other threads sent is scheduled on it; their entries are freed once
// the batch has run.
void pipe_read_handler(kloop_context *, kloop_fd *, uint16_t, void *private_ptr)
{
	auto *tp = hpool_get_type_abort(private_ptr, struct kloop_thread_proxy);
	char buf[64];
	lock(tp);
	while (read(tp->read_fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf)) {
	}
	while (tp->pending != nullptr) {
		kloop_immediate_list *e = tp->pending;
		list_remove(tp->pending, e);
		_kloop_schedule_immediate(e->im, tp->dest_ev, e->handler, e->private_ptr, "im_entry->handler",
		                          __location__);
		list_add(tp->to_free, e);
	}
	if (tp->to_free != nullptr) {
		// scheduled after the batch, so it runs after the batch
		_kloop_schedule_immediate(tp->free_im, tp->dest_ev, free_list_handler, tp, "free_list_handler",
		                          __location__);
	}
	unlock(tp);
}

// Drops what was sent and has not run yet; a thread that still sends
// through the proxy after this uses freed memory (the caller's bug).
int proxy_destructor(kloop_thread_proxy *tp)
{
	lock(tp);
	hpool_free(tp->read_fde);
	tp->read_fde = nullptr;
	if (tp->read_fd != -1)
		close(tp->read_fd);
	if (tp->write_fd != -1)
		close(tp->write_fd);
	tp->read_fd = -1;
	tp->write_fd = -1;
	while (tp->pending != nullptr) {
		kloop_immediate_list *e = tp->pending;
		list_remove(tp->pending, e);
		hpool_free(e);
	}
	while (tp->to_free != nullptr) {
		kloop_immediate_list *e = tp->to_free;
		list_remove(tp->to_free, e);
		hpool_free(e);
	}
	hpool_free(tp->free_im);
	tp->free_im = nullptr;
	unlock(tp);
	if (pthread_mutex_destroy(&tp->mutex) != 0)
		abort();
	return 0;
}

} // namespace

kloop_thread_proxy *kloop_thread_proxy_create(kloop_context *dest_ev) noexcept
{
	auto *tp = hpool_zero(dest_ev, struct kloop_thread_proxy);
	if (tp == nullptr)
		return nullptr;
	if (pthread_mutex_init(&tp->mutex, nullptr) != 0) {
		hpool_free(tp);
		return nullptr;
	}
	tp->dest_ev = dest_ev;
	tp->read_fd = -1;
	tp->write_fd = -1;
	hpool_set_destructor(tp, proxy_destructor);

	int fds[2];
	if (os2_pipe(fds) != 0)
		goto fail;
	tp->read_fd = fds[0];
	tp->write_fd = fds[1];
	if (ev_set_blocking(tp->read_fd, false) != 0 || ev_set_blocking(tp->write_fd, false) != 0 ||
	    !ev_set_close_on_exec(tp->read_fd) || !ev_set_close_on_exec(tp->write_fd))
		goto fail;
	tp->read_fde = _kloop_add_fd(dest_ev, tp, tp->read_fd, KLOOP_FD_READ, pipe_read_handler, tp,
	                             "pipe_read_handler", __location__);
	if (tp->read_fde == nullptr)
		goto fail;
	tp->free_im = _kloop_create_immediate(tp, __location__);
	if (tp->free_im == nullptr)
		goto fail;
	return tp;
fail:
	hpool_free(tp);
	return nullptr;
}

void kloop_thread_proxy_schedule(kloop_thread_proxy *tp, kloop_immediate **pp_im, kloop_immediate_handler_t handler,
                                 void *pp_private_data) noexcept
{
	lock(tp);
	if (tp->write_fd == -1) {
		unlock(tp); // being destroyed
		return;
	}
	auto *e = hpool_zero(nullptr, struct kloop_immediate_list);
	if (e == nullptr) {
		unlock(tp);
		return;
	}
	e->handler = handler;
	e->im = static_cast<kloop_immediate *>(_hpool_move(e, pp_im));
	if (pp_private_data != nullptr)
		e->private_ptr = _hpool_move(e, pp_private_data);
	list_add(tp->pending, e);
	char c = 0;
	ssize_t r = write(tp->write_fd, &c, 1);
	(void)r;
	unlock(tp);
}
