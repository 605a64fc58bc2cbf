// The daemon's records as asynchronous reads and writes on an event
// context, over any connected stream descriptor: both directions of both
// records, and one request-and-answer exchange. A record a reader returns
// is one block: the fixed record followed by its extra data.
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <korvi/async_sock.h>

#include "xgc/internal.h"

using namespace korvi::xgc;

namespace {

struct req_read_state {
	struct nssgated_request *request;
	size_t extra_limit;
	ssize_t nread;
	bool over_cap;
};

struct resp_read_state {
	struct nssgated_response *response;
	ssize_t nread;
	bool over_cap;
};

struct req_write_state {
	struct iovec iov[2];
	int count;
	ssize_t nwritten;
};
using resp_write_state = req_write_state;

struct xg_simple_trans_state {
	struct kloop_context *ev;
	int fd;
	struct nssgated_response *response;
};

ssize_t req_more(uint8_t *buf, size_t buflen, void *private_data) noexcept
{
	auto *state = static_cast<req_read_state *>(private_data);
	if (buflen == 4)
		return get_u32(buf, 0) == NSSGATE_REQUEST_SIZE ? NSSGATE_REQUEST_SIZE - 4 : -1;
	if (buflen == NSSGATE_REQUEST_SIZE) {
		uint32_t extra = get_u32(buf, offsetof(struct nssgated_request, extra_len));
		if (state->extra_limit != 0 ? extra > state->extra_limit : extra > block_limit) {
			state->over_cap = state->extra_limit == 0;
			return -1;
		}
		return static_cast<ssize_t>(extra);
	}
	return 0;
}

ssize_t resp_more(uint8_t *buf, size_t buflen, void *private_data) noexcept
{
	auto *state = static_cast<resp_read_state *>(private_data);
	if (buflen != 4)
		return 0;
	uint32_t length = get_u32(buf, 0);
	if (length < NSSGATE_RESPONSE_SIZE)
		return -1;
	if (length > max_answer_length) {
		// Refused before the buffer grows.
		state->over_cap = true;
		return -1;
	}
	return static_cast<ssize_t>(length - 4);
}

// Takes the packet a record read got: false once the request has failed
// (EMSGSIZE when the cap refused the record).
template <typename State>
bool take_packet(struct kloop_req *subreq, struct kloop_req *req, State *state, uint8_t **buf) noexcept
{
	int err = 0;
	ssize_t n = read_packet_recv(subreq, state, buf, &err);
	hpool_free(subreq);
	if (n == -1) {
		kloop_req_error(req, static_cast<uint64_t>(state->over_cap ? EMSGSIZE : err));
		return false;
	}
	state->nread = n;
	return true;
}

// The bytes a record read got, with the record moved onto mem_ctx.
template <typename State, typename Record>
ssize_t record_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, Record *State::*record, Record **out, int *err) noexcept
{
	auto *state = kloop_req_data(req, State);
	int e = 0;
	if (kloop_req_is_unix_error(req, &e)) {
		if (err != nullptr)
			*err = e;
		kloop_req_received(req);
		return -1;
	}
	ssize_t n = state->nread;
	if (out != nullptr)
		*out = hpool_move(mem_ctx, &(state->*record));
	kloop_req_received(req);
	return n;
}

void req_read_done(struct kloop_req *subreq) noexcept
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct req_read_state);
	uint8_t *buf = nullptr;
	if (!take_packet(subreq, req, state, &buf))
		return;
	state->request = reinterpret_cast<struct nssgated_request *>(buf);
	state->request->extra_data.data = state->request->extra_len != 0 ? buf + NSSGATE_REQUEST_SIZE : nullptr;
	kloop_req_done(req);
}

void resp_read_done(struct kloop_req *subreq) noexcept
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct resp_read_state);
	uint8_t *buf = nullptr;
	if (!take_packet(subreq, req, state, &buf))
		return;
	state->response = reinterpret_cast<struct nssgated_response *>(buf);
	state->response->extra_data.data =
	        state->response->length > NSSGATE_RESPONSE_SIZE ? buf + NSSGATE_RESPONSE_SIZE : nullptr;
	kloop_req_done(req);
}

void write_done(struct kloop_req *subreq) noexcept
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct req_write_state);
	int err = 0;
	ssize_t n = writev_recv(subreq, &err);
	hpool_free(subreq);
	if (n == -1) {
		kloop_req_error(req, static_cast<uint64_t>(err));
		return;
	}
	state->nwritten = n;
	kloop_req_done(req);
}

struct kloop_req *write_pieces(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct kloop_queue *queue, int fd,
                               void *record, size_t size, void *extra, size_t extra_size) noexcept
{
	req_write_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct req_write_state);
	if (req == nullptr)
		return nullptr;
	if (extra_size != 0 && extra == nullptr) {
		kloop_req_error(req, EINVAL);
		return kloop_req_post(req, ev);
	}
	state->iov[0] = {record, size};
	state->iov[1] = {extra, extra_size};
	state->count = extra_size != 0 ? 2 : 1;
	// Fail-on-readable: a peer that closes or speaks out of turn while a
	// record is being written ends the write with EPIPE.
	struct kloop_req *subreq = writev_send(state, ev, queue, fd, true, state->iov, state->count);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, write_done, req);
	return req;
}

ssize_t write_recv(struct kloop_req *req, int *err) noexcept
{
	auto *state = kloop_req_data(req, struct req_write_state);
	int e = 0;
	if (kloop_req_is_unix_error(req, &e)) {
		if (err != nullptr)
			*err = e;
		kloop_req_received(req);
		return -1;
	}
	ssize_t n = state->nwritten;
	kloop_req_received(req);
	return n;
}

void trans_read_done(struct kloop_req *subreq) noexcept;

void trans_write_done(struct kloop_req *subreq) noexcept
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct xg_simple_trans_state);
	int err = 0;
	ssize_t n = xg_req_write_recv(subreq, &err);
	hpool_free(subreq);
	if (n == -1) {
		kloop_req_error(req, static_cast<uint64_t>(err));
		return;
	}
	subreq = xg_resp_read_send(state, state->ev, state->fd);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, trans_read_done, req);
}

void trans_read_done(struct kloop_req *subreq) noexcept
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct xg_simple_trans_state);
	int err = 0;
	ssize_t n = xg_resp_read_recv(subreq, state, &state->response, &err);
	hpool_free(subreq);
	if (n == -1) {
		kloop_req_error(req, static_cast<uint64_t>(err));
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *xg_req_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd, size_t extra_limit) noexcept
{
	req_read_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct req_read_state);
	if (req == nullptr)
		return nullptr;
	state->extra_limit = extra_limit;
	struct kloop_req *subreq = read_packet_send(state, ev, fd, 4, req_more, state);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, req_read_done, req);
	return req;
}

ssize_t xg_req_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct nssgated_request **preq, int *err) noexcept
{
	return record_recv(req, mem_ctx, &req_read_state::request, preq, err);
}

struct kloop_req *xg_req_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct kloop_queue *queue, int fd,
                                    struct nssgated_request *request) noexcept
{
	if (request == nullptr)
		return nullptr;
	return write_pieces(mem_ctx, ev, queue, fd, request, NSSGATE_REQUEST_SIZE, request->extra_data.data,
	                    request->extra_len);
}

ssize_t xg_req_write_recv(struct kloop_req *req, int *err) noexcept
{
	return write_recv(req, err);
}

struct kloop_req *xg_resp_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd) noexcept
{
	resp_read_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct resp_read_state);
	if (req == nullptr)
		return nullptr;
	struct kloop_req *subreq = read_packet_send(state, ev, fd, 4, resp_more, state);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, resp_read_done, req);
	return req;
}

ssize_t xg_resp_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct nssgated_response **presp,
                          int *err) noexcept
{
	return record_recv(req, mem_ctx, &resp_read_state::response, presp, err);
}

struct kloop_req *xg_resp_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct kloop_queue *queue, int fd,
                                     struct nssgated_response *response) noexcept
{
	if (response == nullptr)
		return nullptr;
	size_t extra = response->length > NSSGATE_RESPONSE_SIZE ? response->length - NSSGATE_RESPONSE_SIZE : 0;
	return write_pieces(mem_ctx, ev, queue, fd, response, NSSGATE_RESPONSE_SIZE, response->extra_data.data, extra);
}

ssize_t xg_resp_write_recv(struct kloop_req *req, int *err) noexcept
{
	return write_recv(req, err);
}

struct kloop_req *xg_simple_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct kloop_queue *queue, int fd,
                                       struct nssgated_request *request) noexcept
{
	if (request == nullptr)
		return nullptr;
	xg_simple_trans_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct xg_simple_trans_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->fd = fd;
	request->length = NSSGATE_REQUEST_SIZE;
	struct kloop_req *subreq = xg_req_write_send(state, ev, queue, fd, request);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, trans_write_done, req);
	return req;
}

int xg_simple_trans_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct nssgated_response **presp, int *err) noexcept
{
	auto *state = kloop_req_data(req, struct xg_simple_trans_state);
	int e = 0;
	if (kloop_req_is_unix_error(req, &e)) {
		if (err != nullptr)
			*err = e;
		kloop_req_received(req);
		return -1;
	}
	if (presp != nullptr)
		*presp = hpool_move(mem_ctx, &state->response);
	kloop_req_received(req);
	return 0;
}
