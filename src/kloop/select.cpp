// The "select" backend. A descriptor set holds FD_SETSIZE bits (1024 on
// Linux), so descriptors at or above FD_SETSIZE are refused with EBADF:
// writing them into an fd_set would overrun it. A loop that may serve
// more descriptors than that uses "poll".

#include "kloop/internal.h"

#include <cerrno>
#include <sys/select.h>

using namespace korvi::kloop;

namespace {

struct select_event_context {
	kloop_context *ev;
	int max_fd;
};

inline select_event_context *select_ctx(kloop_context *ev)
{
	return static_cast<select_event_context *>(ev->backend_data);
}

int select_event_context_init(kloop_context *ev)
{
	hpool_free(ev->backend_data);
	ev->backend_data = nullptr;
	auto *s = hpool_zero(ev, struct select_event_context);
	if (s == nullptr)
		return -1;
	s->ev = ev;
	ev->backend_data = s;
	return 0;
}

int select_fd_destructor(kloop_fd *fde)
{
	if (fde->event_ctx != nullptr) {
		select_event_context *s = select_ctx(fde->event_ctx);
		if (s->max_fd == fde->fd)
			s->max_fd = -1;
	}
	return kloop_common_fd_destructor(fde);
}

kloop_fd *select_event_add_fd(kloop_context *ev, HPOOL_CTX *mem_ctx, int fd, uint16_t flags, kloop_fd_handler_t handler,
                              void *private_data, const char *handler_name, const char *location)
{
	if (fd < 0 || fd >= FD_SETSIZE) {
		errno = EBADF;
		return nullptr;
	}
	kloop_fd *fde = kloop_common_add_fd(ev, mem_ctx, fd, flags, handler, private_data, handler_name, location);
	if (fde == nullptr)
		return nullptr;
	select_event_context *s = select_ctx(ev);
	if (s->max_fd != -1 && fde->fd > s->max_fd)
		s->max_fd = fde->fd;
	hpool_set_destructor(fde, select_fd_destructor);
	return fde;
}

// One wait, as poll_event_loop_poll: at most one ready descriptor served
// and moved to the end of the list. A descriptor that fd_set cannot hold
// (negative, or FD_SETSIZE and above) fails the whole wait with EBADF
// rather than be left out unseen.
int select_event_loop_select(kloop_context *ev, struct timeval *tvalp)
{
	select_event_context *s = select_ctx(ev);
	if (s->max_fd == -1) {
		s->max_fd = 0;
		for (kloop_fd *fde = ev->fd_events; fde != nullptr; fde = fde->next) {
			if (fde->fd > s->max_fd)
				s->max_fd = fde->fd;
		}
	}

	fd_set r_fds, w_fds;
	FD_ZERO(&r_fds);
	FD_ZERO(&w_fds);
	for (kloop_fd *fde = ev->fd_events; fde != nullptr; fde = fde->next) {
		if (fde->fd < 0 || fde->fd >= FD_SETSIZE) {
			kloop_debug(ev, KLOOP_DEBUG_FATAL, "ERROR: EBADF fd[%d] >= %d select_event_loop_once\n",
			            fde->fd, FD_SETSIZE);
			errno = EBADF;
			return -1;
		}
		if (fde->flags & KLOOP_FD_READ)
			FD_SET(fde->fd, &r_fds);
		if (fde->flags & KLOOP_FD_WRITE)
			FD_SET(fde->fd, &w_fds);
	}

	if (ev->signal_events != nullptr && kloop_common_check_signal(ev))
		return 0;

	kloop_trace_point_callback(ev, KLOOP_TRACE_BEFORE_WAIT);
	int selrtn = select(s->max_fd + 1, &r_fds, &w_fds, nullptr, tvalp);
	int select_errno = errno;
	kloop_trace_point_callback(ev, KLOOP_TRACE_AFTER_WAIT);

	if (selrtn == -1 && select_errno == EINTR) {
		if (ev->signal_events != nullptr)
			kloop_common_check_signal(ev);
		return 0;
	}
	if (selrtn == -1 && select_errno == EBADF) {
		kloop_debug(ev, KLOOP_DEBUG_FATAL, "ERROR: EBADF on select_event_loop_once\n");
		errno = EBADF;
		return -1;
	}
	if (selrtn == 0 && tvalp != nullptr) {
		kloop_common_loop_timer_delay(ev);
		return 0;
	}
	if (selrtn == -1) {
		// a wait error would repeat on every turn: report it
		errno = select_errno;
		return -1;
	}
	if (selrtn > 0) {
		for (kloop_fd *fde = ev->fd_events; fde != nullptr; fde = fde->next) {
			uint16_t flags = 0;
			if (FD_ISSET(fde->fd, &r_fds) && (fde->flags & KLOOP_FD_READ))
				flags |= KLOOP_FD_READ;
			if (FD_ISSET(fde->fd, &w_fds) && (fde->flags & KLOOP_FD_WRITE))
				flags |= KLOOP_FD_WRITE;
			if (flags != 0) {
				list_remove(ev->fd_events, fde);
				list_add_end(ev->fd_events, fde);
				fde->handler(ev, fde, flags, fde->private_data);
				break;
			}
		}
	}
	return 0;
}

int select_event_loop_once(kloop_context *ev, const char *)
{
	return common_loop_once<select_event_loop_select>(ev);
}

const kloop_ops select_event_ops = {
        select_event_context_init,       select_event_add_fd,       kloop_common_fd_set_close_fn,
        kloop_common_fd_get_flags,       kloop_common_fd_set_flags, kloop_common_add_timer_v2,
        kloop_common_schedule_immediate, kloop_common_add_signal,   select_event_loop_once,
        kloop_common_loop_wait,
};

} // namespace

bool kloop_select_init(void) noexcept
{
	return kloop_register_backend("select", &select_event_ops);
}
