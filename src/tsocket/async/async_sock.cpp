// Asynchronous connect, vector write, framed packet read and wait for
// readability on a socket descriptor, as kloop requests with errno results.

#include <korvi/async_sock.h>
#include <korvi/util_sys.h>

#include "tsocket/async/packet_more.h"
#include "tsocket/async/writev_progress.h"
#include "tsocket/bsd_direct.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

/* ---- connect ---- */

struct async_connect_state {
	int fd;
	kloop_fd *fde;
	int result;
	int old_sockflags;
	socklen_t address_len;
	struct sockaddr_storage address;
	void (*before_connect)(void *private_data);
	void (*after_connect)(void *private_data);
	void *private_data;
};

void async_connect_cleanup(kloop_req *req, enum kloop_req_state)
{
	auto *state = kloop_req_data(req, struct async_connect_state);
	hpool_free(state->fde);
	state->fde = nullptr;
	if (state->fd != -1) {
		if (fcntl(state->fd, F_SETFL, state->old_sockflags) == -1)
			abort(); // the descriptor was valid when the request started
		// F_SETFL does not undo a mode switched with FIONBIO
		if (!(state->old_sockflags & O_NONBLOCK))
			set_blocking(state->fd, true);
		state->fd = -1;
	}
}

void async_connect_connected(kloop_context *, kloop_fd *, uint16_t, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = kloop_req_data(req, struct async_connect_state);
	int socket_error = 0;
	socklen_t slen = sizeof(socket_error);
	if (getsockopt(state->fd, SOL_SOCKET, SO_ERROR, &socket_error, &slen) == -1) {
		kloop_req_error(req, (uint64_t)errno);
		return;
	}
	if (socket_error != 0) {
		kloop_req_error(req, (uint64_t)socket_error);
		return;
	}
	kloop_req_done(req);
}

/* ---- writev ---- */

struct writev_state {
	kloop_context *ev;
	int fd;
	kloop_fd *fde;
	struct iovec *iov;
	int count;
	size_t total_size;
	uint16_t flags;
	bool err_on_readability;
	korvi::async::writev_prepare_fn prepare;
	void *prepare_data;
};

void writev_cleanup(kloop_req *req, enum kloop_req_state)
{
	auto *state = kloop_req_data(req, struct writev_state);
	hpool_free(state->fde);
	state->fde = nullptr;
}

// Writes what the socket takes each time it is writable, until the
// vector is used up. With err_on_readability, input arriving while the
// write runs fails it (EPIPE: the peer speaks out of turn); otherwise the
// read side merely stops being watched, and the input and any connection
// error are left to the caller's reader.
void writev_handler(kloop_context *, kloop_fd *fde, uint16_t flags, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = kloop_req_data(req, struct writev_state);

	if ((state->flags & KLOOP_FD_READ) && (flags & KLOOP_FD_READ)) {
		if (state->err_on_readability) {
			// the peer must not send while we write
			kloop_req_error(req, EPIPE);
			return;
		}
		int value = 0;
		if (ioctl(state->fd, FIONREAD, &value) == -1) {
			kloop_req_error(req, EPIPE);
			return;
		}
		// the caller's reader takes the input and sees any connection error
		state->flags &= ~KLOOP_FD_READ;
		kloop_fd_set_flags(fde, kloop_fd_get_flags(fde) & ~KLOOP_FD_READ);
		if (!(flags & KLOOP_FD_WRITE))
			return;
	}

	// a server that has gone fails the write, never the caller's process
	ssize_t written = korvi::tsocket::bsd_writev(state->fd, state->iov, state->count);
	if (written < 0 && errno == EINTR)
		return;
	if (written < 0) {
		kloop_req_error(req, (uint64_t)errno);
		return;
	}
	if (written == 0) {
		kloop_req_error(req, EPIPE);
		return;
	}
	state->total_size += (size_t)written;
	if (!iov_advance(&state->iov, &state->count, (size_t)written)) {
		kloop_req_error(req, EIO);
		return;
	}
	if (state->count == 0)
		kloop_req_done(req);
}

// The write's turn: the vector takes its final form, then the descriptor
// is watched. False when the request failed instead.
bool writev_start(kloop_req *req, writev_state *state)
{
	korvi::async::writev_prepare_fn prepare = state->prepare;
	state->prepare = nullptr; // once: it may free what prepare_data points to
	if (prepare != nullptr && !prepare(state->iov, &state->count, state->prepare_data)) {
		kloop_req_error(req, ENOMEM);
		return false;
	}
	state->fde = kloop_add_fd(state->ev, state, state->fd, state->flags, writev_handler, req);
	if (state->fde == nullptr) {
		kloop_req_error(req, ENOMEM);
		return false;
	}
	return true;
}

void writev_trigger(kloop_req *req, void *)
{
	writev_start(req, kloop_req_data(req, struct writev_state));
}

/* ---- read_packet ---- */

struct read_packet_state {
	int fd;
	kloop_fd *fde;
	uint8_t *buf;
	size_t nread;
	read_packet_more_fn more;
	void *private_data;
};

void read_packet_cleanup(kloop_req *req, enum kloop_req_state)
{
	auto *state = kloop_req_data(req, struct read_packet_state);
	hpool_free(state->fde);
	state->fde = nullptr;
}

// Reads until buf is full, then asks `more` (through packet_next_size)
// how much the packet still needs: 0 completes the read, an error fails
// it. A peer that closes fails it with EPIPE.
void read_packet_handler(kloop_context *, kloop_fd *, uint16_t, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = kloop_req_data(req, struct read_packet_state);
	size_t total = hpool_get_size(state->buf);

	ssize_t nread = recv(state->fd, state->buf + state->nread, total - state->nread, 0);
	if (nread == -1 && errno == ENOTSOCK)
		nread = read(state->fd, state->buf + state->nread, total - state->nread);
	if (nread == -1 && errno == EINTR)
		return;
	if (nread == -1) {
		kloop_req_error(req, (uint64_t)errno);
		return;
	}
	if (nread == 0) {
		kloop_req_error(req, EPIPE);
		return;
	}
	state->nread += (size_t)nread;
	if (state->nread < total)
		return;

	size_t grown_size = 0;
	int err = korvi::async::packet_next_size(state->more, state->buf, total, state->private_data, &grown_size);
	if (err != 0) {
		kloop_req_error(req, (uint64_t)err);
		return;
	}
	if (grown_size == 0) {
		kloop_req_done(req);
		return;
	}
	uint8_t *grown = nullptr;
	if (grown_size <= UINT32_MAX)
		grown = hpool_realloc_array(state, state->buf, uint8_t, grown_size);
	if (grown == nullptr) {
		kloop_req_error(req, ENOMEM);
		return;
	}
	state->buf = grown;
}

/* ---- wait_for_read ---- */

struct wait_for_read_state {
	kloop_fd *fde;
	int fd;
	bool check_errors;
};

void wait_for_read_cleanup(kloop_req *req, enum kloop_req_state)
{
	auto *state = kloop_req_data(req, struct wait_for_read_state);
	hpool_free(state->fde);
	state->fde = nullptr;
}

// With check_errors, readability that is the peer's close (EPIPE) or a
// socket error fails the wait; a descriptor that is not a socket counts
// as readable.
void wait_for_read_done(kloop_context *, kloop_fd *, uint16_t flags, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = kloop_req_data(req, struct wait_for_read_state);
	if (!(flags & KLOOP_FD_READ))
		return;
	if (!state->check_errors) {
		kloop_req_done(req);
		return;
	}
	char c;
	ssize_t nread = recv(state->fd, &c, 1, MSG_PEEK);
	if (nread == 0) {
		kloop_req_error(req, EPIPE);
		return;
	}
	if (nread == -1 && errno == EINTR)
		return;
	if (nread == -1 && errno == ENOTSOCK) {
		kloop_req_done(req); // not a socket: nothing to check
		return;
	}
	if (nread == -1) {
		kloop_req_error(req, (uint64_t)errno);
		return;
	}
	kloop_req_done(req);
}

} // namespace

kloop_req *async_connect_send(HPOOL_CTX *mem_ctx, kloop_context *ev, int fd, const struct sockaddr *address,
                              socklen_t address_len, void (*before_connect)(void *private_data),
                              void (*after_connect)(void *private_data), void *private_data) noexcept
{
	async_connect_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct async_connect_state);
	if (req == nullptr)
		return nullptr;
	state->fd = fd;
	state->before_connect = before_connect;
	state->after_connect = after_connect;
	state->private_data = private_data;

	state->old_sockflags = fcntl(fd, F_GETFL, 0);
	if (state->old_sockflags == -1) {
		state->fd = -1; // nothing to restore
		kloop_req_error(req, (uint64_t)errno);
		return kloop_req_post(req, ev);
	}
	kloop_req_set_cleanup_fn(req, async_connect_cleanup);

	state->address_len = address_len;
	if (address_len > sizeof(state->address)) {
		kloop_req_error(req, EINVAL);
		return kloop_req_post(req, ev);
	}
	memcpy(&state->address, address, address_len);

	if (set_blocking(fd, false) == -1) {
		kloop_req_error(req, (uint64_t)errno);
		return kloop_req_post(req, ev);
	}

	if (state->before_connect != nullptr)
		state->before_connect(state->private_data);
	state->result = connect(fd, address, address_len);
	int connect_errno = errno;
	if (state->after_connect != nullptr)
		state->after_connect(state->private_data);

	if (state->result == 0) {
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	if (connect_errno == EINPROGRESS || connect_errno == EALREADY) {
		// A refused connect reports POLLERR/POLLHUP, which only a read
		// watch delivers; a write watch alone would never fire.
		state->fde = kloop_add_fd(ev, state, fd, KLOOP_FD_READ | KLOOP_FD_WRITE, async_connect_connected, req);
		if (state->fde == nullptr) {
			kloop_req_error(req, ENOMEM);
			return kloop_req_post(req, ev);
		}
		return req;
	}
	kloop_req_error(req, (uint64_t)connect_errno);
	return kloop_req_post(req, ev);
}

int async_connect_recv(kloop_req *req, int *perrno) noexcept
{
	int err = kloop_req_simple_recv_unix(req);
	if (err != 0) {
		*perrno = err;
		return -1;
	}
	return 0;
}

kloop_req *korvi::async::writev_prepared_send(HPOOL_CTX *mem_ctx, kloop_context *ev, kloop_queue *queue, int fd,
                                              bool err_on_readability, struct iovec *iov, int count,
                                              writev_prepare_fn prepare, void *prepare_data) noexcept
{
	writev_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct writev_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->fd = fd;
	state->total_size = 0;
	state->count = count;
	if (count < 0) {
		kloop_req_error(req, EINVAL);
		return kloop_req_post(req, ev);
	}
	state->iov = static_cast<struct iovec *>(hpool_memdup(state, iov, sizeof(struct iovec) * (size_t)count));
	if (count > 0 && state->iov == nullptr) {
		kloop_req_error(req, ENOMEM);
		return kloop_req_post(req, ev);
	}
	state->flags = KLOOP_FD_READ | KLOOP_FD_WRITE;
	state->err_on_readability = err_on_readability;
	state->prepare = prepare;
	state->prepare_data = prepare_data;
	kloop_req_set_cleanup_fn(req, writev_cleanup);

	if (queue == nullptr) {
		if (!writev_start(req, state))
			return kloop_req_post(req, ev);
		return req;
	}
	if (!kloop_queue_add(queue, ev, req, writev_trigger, nullptr)) {
		kloop_req_error(req, ENOMEM);
		return kloop_req_post(req, ev);
	}
	return req;
}

kloop_req *writev_send(HPOOL_CTX *mem_ctx, kloop_context *ev, kloop_queue *queue, int fd, bool err_on_readability,
                       struct iovec *iov, int count) noexcept
{
	return korvi::async::writev_prepared_send(mem_ctx, ev, queue, fd, err_on_readability, iov, count, nullptr,
	                                          nullptr);
}

size_t korvi::async::writev_sent(kloop_req *req) noexcept
{
	return kloop_req_data(req, struct writev_state)->total_size;
}

ssize_t writev_recv(kloop_req *req, int *perrno) noexcept
{
	auto *state = kloop_req_data(req, struct writev_state);
	if (kloop_req_is_unix_error(req, perrno)) {
		kloop_req_received(req);
		return -1;
	}
	ssize_t ret = (ssize_t)state->total_size;
	kloop_req_received(req);
	return ret;
}

kloop_req *read_packet_send(HPOOL_CTX *mem_ctx, kloop_context *ev, int fd, size_t initial, read_packet_more_fn more,
                            void *private_data) noexcept
{
	read_packet_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct read_packet_state);
	if (req == nullptr)
		return nullptr;
	state->fd = fd;
	state->more = more;
	state->private_data = private_data;
	state->nread = 0;
	kloop_req_set_cleanup_fn(req, read_packet_cleanup);

	state->buf = hpool_array(state, uint8_t, initial);
	if (initial == 0 || initial > UINT32_MAX || state->buf == nullptr) {
		kloop_req_error(req, initial == 0 ? EINVAL : ENOMEM);
		return kloop_req_post(req, ev);
	}
	state->fde = kloop_add_fd(ev, state, fd, KLOOP_FD_READ, read_packet_handler, req);
	if (state->fde == nullptr) {
		kloop_req_error(req, ENOMEM);
		return kloop_req_post(req, ev);
	}
	return req;
}

ssize_t read_packet_recv(kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pbuf, int *perrno) noexcept
{
	auto *state = kloop_req_data(req, struct read_packet_state);
	if (kloop_req_is_unix_error(req, perrno)) {
		kloop_req_received(req);
		return -1;
	}
	*pbuf = hpool_steal(mem_ctx, state->buf);
	ssize_t len = (ssize_t)hpool_get_size(*pbuf);
	kloop_req_received(req);
	return len;
}

kloop_req *wait_for_read_send(HPOOL_CTX *mem_ctx, kloop_context *ev, int fd, bool check_errors) noexcept
{
	wait_for_read_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct wait_for_read_state);
	if (req == nullptr)
		return nullptr;
	state->fd = fd;
	state->check_errors = check_errors;
	kloop_req_set_cleanup_fn(req, wait_for_read_cleanup);
	state->fde = kloop_add_fd(ev, state, fd, KLOOP_FD_READ, wait_for_read_done, req);
	if (state->fde == nullptr) {
		kloop_req_error(req, ENOMEM);
		return kloop_req_post(req, ev);
	}
	return req;
}

bool wait_for_read_recv(kloop_req *req, int *perr) noexcept
{
	int err = kloop_req_simple_recv_unix(req);
	if (err != 0) {
		*perr = err;
		return false;
	}
	return true;
}
