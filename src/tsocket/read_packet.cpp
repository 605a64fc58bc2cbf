// The stream packet reader (tstream_read_packet_send, declared in
// <korvi/tsocket_packet.h>): reads the first bytes a caller names, then asks
// its callback how many more belong to the packet, until it says none.
#include <korvi/tsocket_packet.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/tsocket.h>

#include "kloop/req_watch.h"
#include "tsocket/async/packet_more.h"

#include <cerrno>
#include <cstdint>
#include <sys/uio.h>

namespace {

struct tstream_read_packet_state {
	struct kloop_context *ev;
	struct tstream_context *stream;
	ssize_t (*more)(uint8_t *buf, size_t buflen, void *private_data);
	void *private_data;
	uint8_t *buf;
	struct iovec iov;
};

void tstream_read_packet_done(struct kloop_req *subreq);

void read_next(struct kloop_req *req, struct tstream_read_packet_state *state)
{
	struct kloop_req *subreq = tstream_readv_send(state, state->ev, state->stream, &state->iov, 1);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	kloop_req_set_callback(subreq, tstream_read_packet_done, req);
}

// After each full read `more` says how big the packet is now known to be
// (through packet_next_size): 0 completes it, more grows the buffer and
// reads the rest. A stream that ends first fails with EPIPE.
void tstream_read_packet_done(struct kloop_req *subreq)
{
	auto *req = (struct kloop_req *)kloop_req_callback_data_void(subreq);
	auto *state = kloop_req_data(req, struct tstream_read_packet_state);
	int err = 0;
	int ret = tstream_readv_recv(subreq, &err);
	hpool_free(subreq);
	if (ret == 0) {
		err = EPIPE;
	}
	if (ret <= 0) {
		kloop_req_error(req, err);
		return;
	}
	size_t total = hpool_get_size(state->buf);
	size_t grown_size = 0;
	err = korvi::async::packet_next_size(state->more, state->buf, total, state->private_data, &grown_size);
	if (err != 0) {
		kloop_req_error(req, err);
		return;
	}
	if (grown_size == 0) {
		kloop_req_done(req);
		return;
	}
	if (grown_size > UINT32_MAX) {
		kloop_req_error(req, EMSGSIZE);
		return;
	}
	uint8_t *tmp = (uint8_t *)_hpool_realloc_array(state, state->buf, 1, grown_size, "uint8_t");
	if (kloop_req_nomem(tmp, req)) {
		return;
	}
	state->buf = tmp;
	state->iov.iov_base = state->buf + total;
	state->iov.iov_len = grown_size - total;
	read_next(req, state);
}

} // namespace

KORVI_EXPORT struct kloop_req *
tstream_read_packet_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream, size_t initial,
                         ssize_t (*more)(uint8_t *buf, size_t buflen, void *private_data), void *private_data) noexcept
{
	struct tstream_read_packet_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_read_packet_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->stream = stream;
	state->more = more;
	state->private_data = private_data;
	if (initial == 0 || initial > UINT32_MAX) {
		kloop_req_error(req, EINVAL);
		return kloop_req_post(req, ev);
	}
	state->buf = (uint8_t *)_hpool_array(state, 1, initial, "uint8_t");
	if (kloop_req_nomem(state->buf, req)) {
		return kloop_req_post(req, ev);
	}
	state->iov.iov_base = state->buf;
	state->iov.iov_len = initial;
	// the stream freed while a read waits ends the packet with EPIPE
	if (!korvi::kloop::req_watch_held(req, ev, &state->stream, EPIPE)) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	struct kloop_req *subreq = tstream_readv_send(state, ev, stream, &state->iov, 1);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, tstream_read_packet_done, req);
	return req;
}

KORVI_EXPORT ssize_t tstream_read_packet_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pbuf,
                                              int *perrno) noexcept
{
	auto *state = kloop_req_data(req, struct tstream_read_packet_state);
	if (kloop_req_is_unix_error(req, perrno)) {
		return -1;
	}
	*pbuf = hpool_steal(mem_ctx, state->buf);
	return (ssize_t)hpool_get_size(*pbuf);
}
