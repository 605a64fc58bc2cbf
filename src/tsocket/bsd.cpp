// The socket backend of datagram channels and streams: non-blocking
// sockets driven by readiness events of the loop.

#include "tsocket/bsd_address.h"
#include "tsocket/bsd_direct.h"
#include "os/assert.h"
#include "os/narrow.h"

#include <climits>
#include <algorithm>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <korvi/util_sys.h>

using korvi::tsocket::bsd_address;
using korvi::tsocket::fail_posted;
using korvi::tsocket::simple_recv;
using korvi::tsocket::state_ret_recv;

namespace {

using bsd_handler = void (*)(void *private_data);

// The fields both channel kinds share; the records below differ by their
// type names only, which is how a channel is recognised as one of ours.
struct bsd_channel {
	int fd;
	kloop_context *ev;
	kloop_fd *fde;
	bool optimize;
	bool is_stream;
	bsd_handler readable_handler;
	void *readable_private;
	bsd_handler writeable_handler;
	void *writeable_private;
};

} // namespace

struct tdgram_bsd {
	bsd_channel ch;
};

struct tstream_bsd {
	bsd_channel ch;
};

namespace {

// ---- common routines ----

// The errno a system-call result stands for; retry tells the caller to wait
// for the next readiness report instead.
int bsd_result_errno(ssize_t ret, int sys_errno, bool *retry)
{
	*retry = false;
	if (ret >= 0)
		return 0;
	if (ret != -1 || sys_errno == 0)
		return EIO;
	switch (sys_errno) {
	case EINTR:
	case EINPROGRESS:
	case EAGAIN:
	case ENOMEM:
		*retry = true;
		return sys_errno;
	default:
		return sys_errno;
	}
}

// Makes fd a channel's: with move_high one of 0..2 is moved up (dup), so
// that a stray write to standard output can never land on the socket;
// then non-blocking and close-on-exec. On failure fd is closed and -1
// returned with errno kept.
int bsd_adopt_fd(int fd, bool move_high)
{
	if (fd == -1)
		return -1;
	if (move_high && fd < 3) {
		int low[3];
		int nlow = 0;
		while (fd < 3) {
			low[nlow++] = fd;
			fd = dup(fd);
			if (fd == -1) {
				int saved = errno;
				for (int i = 0; i < nlow; i++)
					close(low[i]);
				errno = saved;
				return -1;
			}
		}
		for (int i = 0; i < nlow; i++)
			close(low[i]);
	}
	if (set_blocking(fd, false) == -1 || !smb_set_close_on_exec(fd)) {
		int saved = errno;
		close(fd);
		errno = saved;
		return -1;
	}
	return fd;
}

// What a read would find now: the bytes queued, 0 when none are and the
// socket has no error pending, or -1 with the socket's pending error (EIO
// when the ioctl answers oddly).
ssize_t bsd_readable_bytes(int fd)
{
	int value = 0;
	int ret = ioctl(fd, FIONREAD, &value);
	if (ret == -1)
		return -1;
	if (ret != 0) {
		errno = EIO;
		return -1;
	}
	if (value != 0)
		return value;

	int error = 0;
	socklen_t len = sizeof(error);
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == -1)
		return -1;
	if (error != 0) {
		errno = error;
		return -1;
	}
	return 0;
}

// Every handler in place has its direction watched, a stream's writer the
// read side as well: a report is only ever dropped (its flag cleared) when
// nobody waits for it, so no waiter can be left without its wake-up.
[[maybe_unused]] bool waiters_watched(const bsd_channel *ch)
{
	uint16_t flags = ch->fde != nullptr ? kloop_fd_get_flags(ch->fde) : 0;
	uint16_t writer = ch->is_stream ? (KLOOP_FD_READ | KLOOP_FD_WRITE) : KLOOP_FD_WRITE;
	if (ch->readable_handler != nullptr && (flags & KLOOP_FD_READ) == 0)
		return false;
	return ch->writeable_handler == nullptr || (flags & writer) == writer;
}

// Serves one waiter per report, the writer first; a report nobody waits
// for clears its flag so that it does not fire again on every turn.
void bsd_fde_handler(kloop_context *, kloop_fd *fde, uint16_t flags, void *private_data)
{
	auto *ch = static_cast<bsd_channel *>(private_data);
	// a channel replaces its descriptor only by freeing the old one
	KORVI_ASSERT(fde == ch->fde);
	KORVI_ASSERT(waiters_watched(ch));
	if (flags & KLOOP_FD_WRITE) {
		if (ch->writeable_handler != nullptr) {
			ch->writeable_handler(ch->writeable_private);
			return;
		}
		kloop_fd_set_flags(fde, kloop_fd_get_flags(fde) & ~KLOOP_FD_WRITE);
	}
	if (flags & KLOOP_FD_READ) {
		if (ch->readable_handler != nullptr) {
			ch->readable_handler(ch->readable_private);
			return;
		}
		// a stream with only a writer lets the write step see what the
		// socket reports (a reset, a closed peer)
		if (ch->is_stream && ch->writeable_handler != nullptr) {
			ch->writeable_handler(ch->writeable_private);
			return;
		}
		kloop_fd_set_flags(fde, kloop_fd_get_flags(fde) & ~KLOOP_FD_READ);
	}
}

// Installs the waiter of one direction (handler) or drops it (ev null).
// A channel follows one loop at a time: moving it to another while a
// waiter is installed fails with EINVAL. A stream's writer watches the
// read side too (bsd_fde_handler). -1 with errno EINVAL or ENOMEM.
int bsd_watch(bsd_channel *ch, kloop_context *ev, bool writeable, bsd_handler handler, void *private_data)
{
	bsd_handler &slot = writeable ? ch->writeable_handler : ch->readable_handler;
	void *&slot_private = writeable ? ch->writeable_private : ch->readable_private;
	uint16_t dir_flags = KLOOP_FD_READ;
	if (writeable)
		dir_flags = ch->is_stream ? (KLOOP_FD_READ | KLOOP_FD_WRITE) : KLOOP_FD_WRITE;

	if (ev == nullptr) {
		if (handler != nullptr) {
			errno = EINVAL;
			return -1;
		}
		if (slot == nullptr)
			return 0;
		slot = nullptr;
		slot_private = nullptr;
		// the read interest stays: the next readable report finds no
		// handler and clears it then
		if (writeable && ch->fde != nullptr)
			kloop_fd_set_flags(ch->fde, kloop_fd_get_flags(ch->fde) & ~KLOOP_FD_WRITE);
		return 0;
	}

	if (ch->ev != ev) {
		if (ch->readable_handler != nullptr || ch->writeable_handler != nullptr) {
			errno = EINVAL;
			return -1;
		}
		ch->ev = nullptr;
		hpool_free(ch->fde);
		ch->fde = nullptr;
	}

	if (ch->fde == nullptr || kloop_fd_get_flags(ch->fde) == 0) {
		hpool_free(ch->fde);
		ch->fde = _kloop_add_fd(ev, ch, ch->fd, dir_flags, bsd_fde_handler, ch,
		                        ch->is_stream ? "tstream_bsd_fde_handler" : "tdgram_bsd_fde_handler",
		                        __location__);
		if (ch->fde == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		ch->ev = ev;
	} else if (slot == nullptr) {
		kloop_fd_set_flags(ch->fde, kloop_fd_get_flags(ch->fde) | dir_flags);
	}
	slot = handler;
	slot_private = private_data;
	KORVI_ASSERT(ch->fde != nullptr && ch->ev == ev);
	KORVI_ASSERT(waiters_watched(ch));
	return 0;
}

int bsd_channel_destructor(bsd_channel *ch)
{
	hpool_free(ch->fde);
	ch->fde = nullptr;
	if (ch->fd != -1) {
		close(ch->fd);
		ch->fd = -1;
	}
	return 0;
}

int tdgram_bsd_destructor(tdgram_bsd *b)
{
	return bsd_channel_destructor(&b->ch);
}
int tstream_bsd_destructor(tstream_bsd *b)
{
	return bsd_channel_destructor(&b->ch);
}

bsd_channel *dgram_channel(tdgram_context *dgram)
{
	return &tdgram_context_data(dgram, struct tdgram_bsd)->ch;
}

bsd_channel *stream_channel(tstream_context *stream)
{
	return &tstream_context_data(stream, struct tstream_bsd)->ch;
}

} // namespace

// Writes without raising SIGPIPE: a closed peer must fail the request, not
// end the host process. Descriptors that are not sockets (pipes) take
// writev, which has no such flag: the signal is held back in this thread
// for the call, and one that the call raised is taken off again.
ssize_t korvi::tsocket::bsd_writev(int fd, const struct iovec *iov, int count) noexcept
{
	struct msghdr msg = {};
	msg.msg_iov = const_cast<struct iovec *>(iov);
	msg.msg_iovlen = static_cast<size_t>(count);
	ssize_t ret = sendmsg(fd, &msg, MSG_NOSIGNAL);
	if (ret != -1 || errno != ENOTSOCK)
		return ret;

	sigset_t pipe_only, old_mask, pending;
	sigemptyset(&pipe_only);
	sigaddset(&pipe_only, SIGPIPE);
	// one already pending (and so blocked) is not ours to take
	sigemptyset(&pending);
	sigpending(&pending);
	bool was_pending = sigismember(&pending, SIGPIPE) == 1;
	pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
	ret = writev(fd, iov, count);
	int saved = errno;
	if (ret == -1 && saved == EPIPE && !was_pending) {
		const struct timespec no_wait = {0, 0};
		while (sigtimedwait(&pipe_only, nullptr, &no_wait) == -1 && errno == EINTR) {
		}
	}
	pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
	errno = saved;
	return ret;
}

namespace {

// ---- receive-from ----

struct tdgram_bsd_recvfrom_state {
	// unwatched: a back-end state under the request the release of the context marks received
	tdgram_context *dgram;
	bool first_try;
	uint8_t *buf;
	size_t len;
	tsocket_address *src;
};

int tdgram_bsd_recvfrom_destructor(tdgram_bsd_recvfrom_state *state)
{
	bsd_watch(dgram_channel(state->dgram), nullptr, false, nullptr, nullptr);
	return 0;
}

// Takes one datagram into a buffer of the size the kernel reports for it,
// with its sender's address. A zero size on the first try, made before
// the loop has said the socket is readable, is taken for no datagram at
// all; a retryable error (EAGAIN, EINTR, ENOMEM) leaves the request
// waiting for the next report.
void tdgram_bsd_recvfrom_step(void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = kloop_req_data(req, struct tdgram_bsd_recvfrom_state);
	bsd_channel *ch = dgram_channel(state->dgram);
	bool retry;

	ssize_t ret = bsd_readable_bytes(ch->fd);
	if (state->first_try && ret == 0) {
		// a zero-length datagram is only taken by a later attempt: at
		// first nothing may be there at all
		state->first_try = false;
		return;
	}
	state->first_try = false;
	int err = bsd_result_errno(ret, errno, &retry);
	if (retry)
		return;
	if (kloop_req_error(req, err))
		return;

	size_t wanted = static_cast<size_t>(ret);
	state->buf = hpool_array(state, uint8_t, wanted);
	if (kloop_req_nomem(state->buf, req))
		return;
	tsocket_address_bsd *bsda;
	state->src = tsocket_address_create(state, &korvi::tsocket::bsd_address_ops, &bsda, struct tsocket_address_bsd,
	                                    __location__);
	if (kloop_req_nomem(state->src, req))
		return;
	bsda->sa_socklen = sizeof(bsda->u.ss);

	ret = recvfrom(ch->fd, state->buf, wanted, 0, &bsda->u.sa, &bsda->sa_socklen);
	err = bsd_result_errno(ret, errno, &retry);
	if (retry)
		return;
	if (kloop_req_error(req, err))
		return;
	if (bsda->sa_socklen > sizeof(bsda->u.ss))
		bsda->sa_socklen = sizeof(bsda->u.ss);

	KORVI_BOUND(ret >= 0 && static_cast<size_t>(ret) <= wanted);
	if (static_cast<size_t>(ret) != wanted) {
		uint8_t *shrunk = hpool_realloc_array(state, state->buf, uint8_t, ret);
		if (shrunk != nullptr || ret == 0)
			state->buf = shrunk;
	}
	state->len = static_cast<size_t>(ret);
	kloop_req_done(req);
}

kloop_req *tdgram_bsd_recvfrom_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tdgram_context *dgram)
{
	tdgram_bsd_recvfrom_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tdgram_bsd_recvfrom_state);
	if (req == nullptr)
		return nullptr;
	bsd_channel *ch = dgram_channel(dgram);
	state->dgram = dgram;
	state->first_try = true;
	hpool_set_destructor(state, tdgram_bsd_recvfrom_destructor);

	if (ch->fd == -1)
		return fail_posted(req, ev, ENOTCONN, __location__);
	if (ch->optimize) {
		tdgram_bsd_recvfrom_step(req);
		if (!kloop_req_is_in_progress(req))
			return kloop_req_post(req, ev);
	}
	if (bsd_watch(ch, ev, false, tdgram_bsd_recvfrom_step, req) == -1)
		return fail_posted(req, ev, errno, __location__);
	return req;
}

ssize_t tdgram_bsd_recvfrom_recv(kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx, uint8_t **buf, tsocket_address **src)
{
	return korvi::tsocket::recvfrom_state_recv<tdgram_bsd_recvfrom_state>(req, perrno, mem_ctx, buf, src);
}

// ---- send-to ----

struct tdgram_bsd_sendto_state {
	// unwatched: a back-end state under the request the release of the context marks received
	tdgram_context *dgram;
	const uint8_t *buf;
	size_t len;
	const tsocket_address *dst;
	ssize_t ret;
};

int tdgram_bsd_sendto_destructor(tdgram_bsd_sendto_state *state)
{
	bsd_watch(dgram_channel(state->dgram), nullptr, true, nullptr, nullptr);
	return 0;
}

// Sends the datagram in one call; one too big for the send buffer raises
// the buffer to its size once and goes again. buf and dst stay the
// caller's and must outlive the request.
void tdgram_bsd_sendto_step(void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = kloop_req_data(req, struct tdgram_bsd_sendto_state);
	bsd_channel *ch = dgram_channel(state->dgram);
	const struct sockaddr *sa = nullptr;
	socklen_t sa_socklen = 0;
	bool retry;

	if (state->dst != nullptr) {
		tsocket_address_bsd *bsda = bsd_address(state->dst);
		if (bsda == nullptr) {
			kloop_req_error(req, EINVAL);
			return;
		}
		sa = &bsda->u.sa;
		sa_socklen = bsda->sa_socklen;
	}

	ssize_t ret = sendto(ch->fd, state->buf, state->len, MSG_NOSIGNAL, sa, sa_socklen);
	int err = bsd_result_errno(ret, errno, &retry);
	if (retry)
		return;
	if (err == EMSGSIZE) {
		// one raise of the send buffer to the datagram's size
		int bufsize = static_cast<int>(std::min<size_t>(((state->len + 1023) / 1024) * 1024, INT_MAX));
		if (setsockopt(ch->fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize)) == 0) {
			ret = sendto(ch->fd, state->buf, state->len, MSG_NOSIGNAL, sa, sa_socklen);
			err = bsd_result_errno(ret, errno, &retry);
			if (retry)
				return;
		}
	}
	if (kloop_req_error(req, err))
		return;
	state->ret = ret;
	kloop_req_done(req);
}

kloop_req *tdgram_bsd_sendto_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tdgram_context *dgram, const uint8_t *buf,
                                  size_t len, const tsocket_address *dst)
{
	tdgram_bsd_sendto_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tdgram_bsd_sendto_state);
	if (req == nullptr)
		return nullptr;
	bsd_channel *ch = dgram_channel(dgram);
	state->dgram = dgram;
	state->buf = buf;
	state->len = len;
	state->dst = dst;
	state->ret = -1;
	hpool_set_destructor(state, tdgram_bsd_sendto_destructor);

	if (ch->fd == -1)
		return fail_posted(req, ev, ENOTCONN, __location__);
	tdgram_bsd_sendto_step(req);
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	if (bsd_watch(ch, ev, true, tdgram_bsd_sendto_step, req) == -1)
		return fail_posted(req, ev, errno, __location__);
	return req;
}

ssize_t tdgram_bsd_sendto_recv(kloop_req *req, int *perrno)
{
	return state_ret_recv<tdgram_bsd_sendto_state>(req, perrno);
}

// ---- disconnect (both kinds) ----

struct tdgram_bsd_disconnect_state {
	int unused;
};

struct tstream_bsd_disconnect_state {
	int unused;
};

// Closes the descriptor at once. Requests still waiting on the channel
// are not woken: they end by their time-out or when freed.
template <typename State>
kloop_req *bsd_disconnect(HPOOL_CTX *mem_ctx, kloop_context *ev, bsd_channel *ch, const char *type)
{
	State *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(State), type, __location__);
	if (req == nullptr)
		return nullptr;
	if (ch->fd == -1)
		return fail_posted(req, ev, ENOTCONN, __location__);
	hpool_free(ch->fde);
	ch->fde = nullptr;
	ch->ev = nullptr;
	int ret = close(ch->fd);
	ch->fd = -1;
	bool retry;
	int err = bsd_result_errno(ret, errno, &retry);
	if (err != 0)
		kloop_req_error(req, err);
	else
		kloop_req_done(req);
	return kloop_req_post(req, ev);
}

kloop_req *tdgram_bsd_disconnect_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tdgram_context *dgram)
{
	return bsd_disconnect<tdgram_bsd_disconnect_state>(mem_ctx, ev, dgram_channel(dgram),
	                                                   "struct tdgram_bsd_disconnect_state");
}

const struct tdgram_context_ops tdgram_bsd_ops = {
        "bsd",
        tdgram_bsd_recvfrom_send,
        tdgram_bsd_recvfrom_recv,
        tdgram_bsd_sendto_send,
        tdgram_bsd_sendto_recv,
        tdgram_bsd_disconnect_send,
        simple_recv,
};

// ---- stream: pending bytes, vector read and write ----

ssize_t tstream_bsd_pending_bytes(tstream_context *stream)
{
	bsd_channel *ch = stream_channel(stream);
	if (ch->fd == -1) {
		errno = ENOTCONN;
		return -1;
	}
	return bsd_readable_bytes(ch->fd);
}

struct tstream_bsd_readv_state {
	// unwatched: a back-end state under the request the release of the context marks received
	tstream_context *stream;
	struct iovec *vector;
	size_t count;
	int ret;
};

struct tstream_bsd_writev_state {
	// unwatched: a back-end state under the request the release of the context marks received
	tstream_context *stream;
	struct iovec *vector;
	size_t count;
	int ret;
};

// Either direction's state takes its handler away when it goes.
template <typename State, bool Write>
int bsd_vector_destructor(State *state)
{
	bsd_watch(stream_channel(state->stream), nullptr, Write, nullptr, nullptr);
	return 0;
}

// One readv or writev over what is left, then account for what moved.
template <typename State, bool Write>
void bsd_vector_step(void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = static_cast<State *>(_kloop_req_data(req));
	bsd_channel *ch = stream_channel(state->stream);
	int count = static_cast<int>(state->count);
	bool retry;

	ssize_t ret =
	        Write ? korvi::tsocket::bsd_writev(ch->fd, state->vector, count) : readv(ch->fd, state->vector, count);
	if (ret == 0) {
		kloop_req_error(req, EPIPE);
		return;
	}
	int err = bsd_result_errno(ret, errno, &retry);
	if (retry)
		return;
	if (kloop_req_error(req, err))
		return;

	// The stream layer refuses a vector of more than INT32_MAX bytes.
	KORVI_BOUND(ret >= 0 && ret <= INT32_MAX);
	KORVI_BOUND(ret <= INT32_MAX - state->ret);
	state->ret += static_cast<int>(ret);
	if (!iov_advance(&state->vector, &count, static_cast<size_t>(ret))) {
		kloop_req_error(req, EINVAL);
		return;
	}
	state->count = static_cast<size_t>(count);
	if (state->count > 0)
		return;
	kloop_req_done(req);
}

// Either direction: a private copy of the vector (the caller may reuse its
// array, not its buffers), then the step. A read is tried at once only when
// optimized; a write always is, and waits only if the socket did not take
// it all.
template <typename State, bool Write>
kloop_req *bsd_vector_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tstream_context *stream, const struct iovec *vector,
                           size_t count, const char *type)
{
	State *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(State), type, __location__);
	if (req == nullptr)
		return nullptr;
	bsd_channel *ch = stream_channel(stream);
	state->stream = stream;
	state->vector = static_cast<struct iovec *>(hpool_memdup(state, vector, sizeof(struct iovec) * count));
	if (kloop_req_nomem(state->vector, req))
		return kloop_req_post(req, ev);
	hpool_set_name_const(state->vector, "struct iovec");
	state->count = count;
	hpool_set_destructor(state, (bsd_vector_destructor<State, Write>));

	if (ch->fd == -1)
		return fail_posted(req, ev, ENOTCONN, __location__);
	if (Write || ch->optimize) {
		bsd_vector_step<State, Write>(req);
		if (!kloop_req_is_in_progress(req))
			return kloop_req_post(req, ev);
	}
	if (bsd_watch(ch, ev, Write, bsd_vector_step<State, Write>, req) == -1)
		return fail_posted(req, ev, errno, __location__);
	return req;
}

kloop_req *tstream_bsd_readv_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tstream_context *stream, struct iovec *vector,
                                  size_t count)
{
	return bsd_vector_send<tstream_bsd_readv_state, false>(mem_ctx, ev, stream, vector, count,
	                                                       "struct tstream_bsd_readv_state");
}

kloop_req *tstream_bsd_writev_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tstream_context *stream,
                                   const struct iovec *vector, size_t count)
{
	return bsd_vector_send<tstream_bsd_writev_state, true>(mem_ctx, ev, stream, vector, count,
	                                                       "struct tstream_bsd_writev_state");
}

kloop_req *tstream_bsd_disconnect_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tstream_context *stream)
{
	return bsd_disconnect<tstream_bsd_disconnect_state>(mem_ctx, ev, stream_channel(stream),
	                                                    "struct tstream_bsd_disconnect_state");
}

const struct tstream_context_ops tstream_bsd_ops = {
        "bsd",
        tstream_bsd_pending_bytes,
        tstream_bsd_readv_send,
        state_ret_recv<tstream_bsd_readv_state>,
        tstream_bsd_writev_send,
        state_ret_recv<tstream_bsd_writev_state>,
        tstream_bsd_disconnect_send,
        simple_recv,
};

// ---- opening datagram sockets ----

struct bind_plan {
	bool do_bind;
	bool do_reuseaddr;
	int family;
};

// What a local address asks for: a bind when it names a port, a unix path
// or an address other than the IPv4 wildcard (with reuse-address for a
// port or a path), and the family, which for the unbound wildcard is the
// remote's (the wildcard stands for "any", whatever the remote's family).
// EINVAL for a local family other than unix and IPv4.
int plan_local(const tsocket_address_bsd *lbsda, const tsocket_address_bsd *rbsda, bind_plan *plan)
{
	*plan = {};
	switch (lbsda->u.sa.sa_family) {
	case AF_UNIX:
		if (lbsda->u.un.sun_path[0] != '\0') {
			plan->do_bind = true;
			plan->do_reuseaddr = true;
		}
		break;
	case AF_INET:
		if (lbsda->u.in.sin_port != 0) {
			plan->do_bind = true;
			plan->do_reuseaddr = true;
		}
		if (lbsda->u.in.sin_addr.s_addr != htonl(INADDR_ANY))
			plan->do_bind = true;
		break;
	default:
		return EINVAL;
	}
	plan->family = lbsda->u.sa.sa_family;
	if (!plan->do_bind && plan->family == AF_INET && rbsda != nullptr)
		plan->family = rbsda->u.sa.sa_family;
	return 0;
}

int tdgram_bsd_open(const tsocket_address *local, const tsocket_address *remote, bool broadcast, HPOOL_CTX *mem_ctx,
                    tdgram_context **_dgram, const char *location)
{
	tsocket_address_bsd *lbsda = bsd_address(local);
	tsocket_address_bsd *rbsda = bsd_address(remote);
	bind_plan plan;

	if (lbsda == nullptr) {
		errno = EINVAL;
		return -1;
	}
	int err = plan_local(lbsda, rbsda, &plan);
	if (err == 0 && broadcast && lbsda->u.sa.sa_family == AF_UNIX)
		err = EINVAL;
	if (err != 0) {
		errno = err;
		return -1;
	}

	int fd = bsd_adopt_fd(socket(plan.family, SOCK_DGRAM, 0), true);
	if (fd == -1)
		return -1;

	tdgram_bsd *bsds;
	tdgram_context *dgram = tdgram_context_create(mem_ctx, &tdgram_bsd_ops, &bsds, struct tdgram_bsd, location);
	if (dgram == nullptr) {
		close(fd);
		errno = ENOMEM;
		return -1;
	}
	bsds->ch.fd = fd;
	hpool_set_destructor(bsds, tdgram_bsd_destructor);

	int one = 1;
	int ret = 0;
	if (ret == 0 && broadcast)
		ret = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
	if (ret == 0 && plan.do_reuseaddr)
		ret = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (ret == 0 && plan.do_bind)
		ret = bind(fd, &lbsda->u.sa, lbsda->sa_socklen);
	if (ret == 0 && rbsda != nullptr) {
		if (rbsda->u.sa.sa_family != plan.family) {
			errno = EINVAL;
			ret = -1;
		} else {
			ret = connect(fd, &rbsda->u.sa, rbsda->sa_socklen);
		}
	}
	if (ret != 0) {
		int saved = errno;
		hpool_free(dgram);
		errno = saved;
		return -1;
	}
	*_dgram = dgram;
	return 0;
}

} // namespace

int _tdgram_inet_udp_socket(const struct tsocket_address *local, const struct tsocket_address *remote,
                            HPOOL_CTX *mem_ctx, struct tdgram_context **dgram, const char *location) noexcept
{
	tsocket_address_bsd *lbsda = bsd_address(local);
	if (lbsda == nullptr || lbsda->u.sa.sa_family != AF_INET) {
		errno = EINVAL;
		return -1;
	}
	return tdgram_bsd_open(local, remote, false, mem_ctx, dgram, location);
}

int _tdgram_inet_udp_broadcast_socket(const struct tsocket_address *local, HPOOL_CTX *mem_ctx,
                                      struct tdgram_context **dgram, const char *location) noexcept
{
	tsocket_address_bsd *lbsda = bsd_address(local);
	if (lbsda == nullptr || lbsda->u.sa.sa_family != AF_INET) {
		errno = EINVAL;
		return -1;
	}
	return tdgram_bsd_open(local, nullptr, true, mem_ctx, dgram, location);
}

int _tdgram_unix_socket(const struct tsocket_address *local, const struct tsocket_address *remote, HPOOL_CTX *mem_ctx,
                        struct tdgram_context **dgram, const char *location) noexcept
{
	tsocket_address_bsd *lbsda = bsd_address(local);
	if (lbsda == nullptr || lbsda->u.sa.sa_family != AF_UNIX) {
		errno = EINVAL;
		return -1;
	}
	return tdgram_bsd_open(local, remote, false, mem_ctx, dgram, location);
}

namespace {

// A descriptor the loop serves: a read or write that would wait must come
// back instead, or the first message cut across two reads would stop the
// whole loop in its second read. A channel owns its descriptor, so the
// mode it leaves is its own.
bool make_nonblocking(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags == -1)
		return false;
	return (flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

int _tdgram_bsd_existing_socket(HPOOL_CTX *mem_ctx, int fd, struct tdgram_context **_dgram,
                                const char *location) noexcept
{
	if (!make_nonblocking(fd))
		return -1;
	tdgram_bsd *bsds;
	tdgram_context *dgram = tdgram_context_create(mem_ctx, &tdgram_bsd_ops, &bsds, struct tdgram_bsd, location);
	if (dgram == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	bsds->ch.fd = fd;
	hpool_set_destructor(bsds, tdgram_bsd_destructor);
	*_dgram = dgram;
	return 0;
}

int _tstream_bsd_existing_socket(HPOOL_CTX *mem_ctx, int fd, struct tstream_context **_stream,
                                 const char *location) noexcept
{
	if (!make_nonblocking(fd))
		return -1;
	tstream_bsd *bsds;
	tstream_context *stream =
	        tstream_context_create(mem_ctx, &tstream_bsd_ops, &bsds, struct tstream_bsd, location);
	if (stream == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	bsds->ch.fd = fd;
	bsds->ch.is_stream = true;
	hpool_set_destructor(bsds, tstream_bsd_destructor);
	*_stream = stream;
	return 0;
}

bool tdgram_bsd_optimize_recvfrom(struct tdgram_context *dgram, bool on) noexcept
{
	auto *bsds = static_cast<tdgram_bsd *>(hpool_check_name(_tdgram_context_data(dgram), "struct tdgram_bsd"));
	if (bsds == nullptr)
		return false;
	bool old = bsds->ch.optimize;
	bsds->ch.optimize = on;
	return old;
}

bool tstream_bsd_optimize_readv(struct tstream_context *stream, bool on) noexcept
{
	auto *bsds = static_cast<tstream_bsd *>(hpool_check_name(_tstream_context_data(stream), "struct tstream_bsd"));
	if (bsds == nullptr)
		return false;
	bool old = bsds->ch.optimize;
	bsds->ch.optimize = on;
	return old;
}

int _tstream_unix_socketpair(HPOOL_CTX *mem_ctx1, struct tstream_context **_stream1, HPOOL_CTX *mem_ctx2,
                             struct tstream_context **_stream2, const char *location) noexcept
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1)
		return -1;
	int fd1 = bsd_adopt_fd(fds[0], true);
	if (fd1 == -1) {
		int saved = errno;
		close(fds[1]);
		errno = saved;
		return -1;
	}
	int fd2 = bsd_adopt_fd(fds[1], true);
	if (fd2 == -1) {
		int saved = errno;
		close(fd1);
		errno = saved;
		return -1;
	}
	tstream_context *stream1 = nullptr;
	tstream_context *stream2 = nullptr;
	if (_tstream_bsd_existing_socket(mem_ctx1, fd1, &stream1, location) == -1) {
		close(fd1);
		close(fd2);
		errno = ENOMEM;
		return -1;
	}
	if (_tstream_bsd_existing_socket(mem_ctx2, fd2, &stream2, location) == -1) {
		hpool_free(stream1);
		close(fd2);
		errno = ENOMEM;
		return -1;
	}
	*_stream1 = stream1;
	*_stream2 = stream2;
	return 0;
}

// ---- connecting streams ----

struct tstream_bsd_connect_state {
	int fd;
	kloop_fd *fde;
	tsocket_address *local;
};

namespace {

int tstream_bsd_connect_destructor(tstream_bsd_connect_state *state)
{
	hpool_free(state->fde);
	state->fde = nullptr;
	if (state->fd != -1) {
		close(state->fd);
		state->fd = -1;
	}
	return 0;
}

// Fills the local address result from the connected socket; false when the
// request failed.
bool connect_fill_local(kloop_req *req, tstream_bsd_connect_state *state)
{
	if (state->local == nullptr)
		return true;
	auto *bsda = static_cast<tsocket_address_bsd *>(state->local->private_data);
	bsda->sa_socklen = sizeof(bsda->u.ss);
	if (getsockname(state->fd, &bsda->u.sa, &bsda->sa_socklen) == -1) {
		kloop_req_error(req, errno);
		return false;
	}
	return true;
}

void tstream_bsd_connect_fde_handler(kloop_context *, kloop_fd *, uint16_t, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = kloop_req_data(req, struct tstream_bsd_connect_state);
	int error = 0;
	socklen_t len = sizeof(error);
	int ret = getsockopt(state->fd, SOL_SOCKET, SO_ERROR, &error, &len);
	int sys_errno = errno;
	if (ret == 0 && error != 0) {
		ret = -1;
		sys_errno = error;
	}
	bool retry;
	int err = bsd_result_errno(ret, sys_errno, &retry);
	if (retry)
		return;
	if (kloop_req_error(req, err))
		return;
	if (!connect_fill_local(req, state))
		return;
	kloop_req_done(req);
}

// A non-blocking connect from local to remote. preset_err, when not 0,
// fails the request at once: the connect functions that find the address
// of the wrong family report it the way every other failure comes. The
// socket is the request's (closed when it is freed) until
// tstream_bsd_connect_finish gives it to a stream.
kloop_req *tstream_bsd_connect_start(HPOOL_CTX *mem_ctx, kloop_context *ev, int preset_err,
                                     const tsocket_address *local, const tsocket_address *remote)
{
	tstream_bsd_connect_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_bsd_connect_state);
	if (req == nullptr)
		return nullptr;
	state->fd = -1;
	hpool_set_destructor(state, tstream_bsd_connect_destructor);
	if (preset_err != 0)
		return fail_posted(req, ev, preset_err, __location__);

	tsocket_address_bsd *lbsda = bsd_address(local);
	tsocket_address_bsd *rbsda = bsd_address(remote);
	if (lbsda == nullptr || rbsda == nullptr)
		return fail_posted(req, ev, EINVAL, __location__);
	bind_plan plan;
	int err = plan_local(lbsda, rbsda, &plan);
	if (err != 0)
		return fail_posted(req, ev, err, __location__);

	if (lbsda->u.sa.sa_family == AF_INET) {
		tsocket_address_bsd *result;
		state->local = tsocket_address_create(state, &korvi::tsocket::bsd_address_ops, &result,
		                                      struct tsocket_address_bsd, __location__);
		if (kloop_req_nomem(state->local, req))
			return kloop_req_post(req, ev);
		result->sa_socklen = sizeof(result->u.ss);
	}

	state->fd = bsd_adopt_fd(socket(plan.family, SOCK_STREAM, 0), true);
	if (state->fd == -1)
		return fail_posted(req, ev, errno, __location__);
	int one = 1;
	if (plan.do_reuseaddr && setsockopt(state->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == -1)
		return fail_posted(req, ev, errno, __location__);
	if (plan.do_bind && bind(state->fd, &lbsda->u.sa, lbsda->sa_socklen) == -1)
		return fail_posted(req, ev, errno, __location__);
	if (rbsda->u.sa.sa_family != plan.family)
		return fail_posted(req, ev, EINVAL, __location__);

	if (connect(state->fd, &rbsda->u.sa, rbsda->sa_socklen) == 0) {
		if (connect_fill_local(req, state))
			kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	if (errno != EINPROGRESS)
		return fail_posted(req, ev, errno, __location__);

	state->fde =
	        _kloop_add_fd(ev, state, state->fd, KLOOP_FD_READ | KLOOP_FD_WRITE, tstream_bsd_connect_fde_handler,
	                      req, "tstream_bsd_connect_fde_handler", __location__);
	if (kloop_req_nomem(state->fde, req))
		return kloop_req_post(req, ev);
	return req;
}

int tstream_bsd_connect_finish(kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx, tstream_context **stream,
                               tsocket_address **local, const char *location)
{
	auto *state = kloop_req_data(req, struct tstream_bsd_connect_state);
	int ret = tsocket_simple_int_recv(req, perrno);
	if (ret == 0) {
		ret = _tstream_bsd_existing_socket(mem_ctx, state->fd, stream, location);
		if (ret == -1) {
			*perrno = errno;
		} else {
			// the stream alone owns the socket now
			hpool_free(state->fde);
			state->fde = nullptr;
			state->fd = -1;
			if (local != nullptr)
				*local = hpool_move(mem_ctx, &state->local);
		}
	}
	kloop_req_received(req);
	return ret;
}

} // namespace

struct kloop_req *tstream_inet_tcp_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                const struct tsocket_address *local,
                                                const struct tsocket_address *remote) noexcept
{
	tsocket_address_bsd *lbsda = bsd_address(local);
	int preset = (lbsda == nullptr || lbsda->u.sa.sa_family != AF_INET) ? EINVAL : 0;
	return tstream_bsd_connect_start(mem_ctx, ev, preset, local, remote);
}

int _tstream_inet_tcp_connect_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx,
                                   struct tstream_context **stream, struct tsocket_address **local,
                                   const char *location) noexcept
{
	return tstream_bsd_connect_finish(req, perrno, mem_ctx, stream, local, location);
}

struct kloop_req *tstream_unix_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                            const struct tsocket_address *local,
                                            const struct tsocket_address *remote) noexcept
{
	tsocket_address_bsd *lbsda = bsd_address(local);
	int preset = (lbsda == nullptr || lbsda->u.sa.sa_family != AF_UNIX) ? EINVAL : 0;
	return tstream_bsd_connect_start(mem_ctx, ev, preset, local, remote);
}

int _tstream_unix_connect_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx, struct tstream_context **stream,
                               const char *location) noexcept
{
	return tstream_bsd_connect_finish(req, perrno, mem_ctx, stream, nullptr, location);
}

// ---- direct operations for a stream's owner ----

namespace {

constexpr size_t kDirectMaxVector = IOV_MAX;

// What a failed system call leaves the caller to do: EAGAIN for every
// error that only asks to wait for the next readiness report.
ssize_t direct_result(ssize_t ret, bool read)
{
	if (ret == 0 && read) {
		errno = EPIPE;
		return -1;
	}
	if (ret >= 0)
		return ret;
	bool retry;
	int err = bsd_result_errno(ret, errno, &retry);
	errno = retry ? EAGAIN : err;
	return -1;
}

} // namespace

bool korvi::tsocket::bsd_stream_idle(struct tstream_context *stream, bool write) noexcept
{
	if (stream == nullptr || stream->ops != &tstream_bsd_ops || stream_channel(stream)->fd == -1)
		return false;
	return (write ? stream->writev_req : stream->readv_req) == nullptr;
}

int korvi::tsocket::bsd_stream_fd(struct tstream_context *stream) noexcept
{
	if (stream == nullptr || stream->ops != &tstream_bsd_ops)
		return -1;
	return stream_channel(stream)->fd;
}

ssize_t korvi::tsocket::bsd_try_readv(struct tstream_context *stream, const struct iovec *vector, size_t count) noexcept
{
	if (count > kDirectMaxVector) {
		errno = EMSGSIZE;
		return -1;
	}
	return direct_result(readv(stream_channel(stream)->fd, vector, static_cast<int>(count)), true);
}

ssize_t korvi::tsocket::bsd_try_writev(struct tstream_context *stream, const struct iovec *vector,
                                       size_t count) noexcept
{
	if (count > kDirectMaxVector) {
		errno = EMSGSIZE;
		return -1;
	}
	return direct_result(korvi::tsocket::bsd_writev(stream_channel(stream)->fd, vector, static_cast<int>(count)),
	                     false);
}

int korvi::tsocket::bsd_wait_readable(struct tstream_context *stream, struct kloop_context *ev,
                                      void (*handler)(void *private_data), void *private_data) noexcept
{
	if (stream->ops != &tstream_bsd_ops || stream_channel(stream)->fd == -1) {
		errno = ENOTCONN;
		return -1;
	}
	if (stream->readv_req != nullptr) {
		errno = EBUSY;
		return -1;
	}
	return bsd_watch(stream_channel(stream), ev, false, handler, private_data);
}

void korvi::tsocket::bsd_stop_waiting(struct tstream_context *stream) noexcept
{
	bsd_watch(stream_channel(stream), nullptr, false, nullptr, nullptr);
}

bool korvi::tsocket::bsd_watch_on_loop(struct tstream_context *stream) noexcept
{
	if (stream->ops != &tstream_bsd_ops)
		return false;
	const bsd_channel *ch = stream_channel(stream);
	return ch->fde != nullptr && kloop_fd_get_flags(ch->fde) != 0;
}
