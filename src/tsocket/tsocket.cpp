// The generic layer of addresses, datagram channels and streams: argument
// checks, one pending operation per direction, the backend's work as a
// sub-request, and the errno convention of the results.

#include "tsocket/internal.h"
#include "os/narrow.h"

#include <cerrno>
#include <climits>
#include <cstring>

using korvi::tsocket::count_done;
using korvi::tsocket::fail_posted;
using korvi::tsocket::simple_recv;
using korvi::tsocket::state_ret_recv;

namespace {

constexpr size_t max_vector_entries = 1024;

// 0 when the vector may be read or written; else the errno to fail with.
int check_vector(const struct iovec *vector, size_t count)
{
	if (count > max_vector_entries)
		return EMSGSIZE;
	uint64_t total = 0;
	for (size_t i = 0; i < count; i++) {
		if (vector[i].iov_len > static_cast<uint64_t>(INT32_MAX) - total)
			return EMSGSIZE;
		total += vector[i].iov_len;
	}
	return total == 0 ? EINVAL : 0;
}

// Addresses, channels and streams alike: the public record, named
// obj_type, with the backend's zeroed state of psize bytes under it.
template <typename Obj, typename Ops>
Obj *object_create(HPOOL_CTX *mem_ctx, const Ops *ops, void *pstate, size_t psize, const char *type,
                   const char *location, const char *obj_type, hpool_destructor destructor)
{
	auto *obj = static_cast<Obj *>(_hpool_zero(mem_ctx, sizeof(Obj), obj_type));
	if (obj == nullptr)
		return nullptr;
	obj->location = location;
	obj->ops = ops;
	obj->private_data = _hpool_zero(obj, psize, type);
	if (obj->private_data == nullptr) {
		hpool_free(obj);
		return nullptr;
	}
	if (destructor != nullptr)
		_hpool_set_destructor(obj, destructor);
	*static_cast<void **>(pstate) = obj->private_data;
	return obj;
}

} // namespace

struct tsocket_address *_tsocket_address_create(HPOOL_CTX *mem_ctx, const struct tsocket_address_ops *ops, void *pstate,
                                                size_t psize, const char *type, const char *location) noexcept
{
	return object_create<tsocket_address>(mem_ctx, ops, pstate, psize, type, location, "struct tsocket_address",
	                                      nullptr);
}

char *tsocket_address_string(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx) noexcept
{
	if (addr == nullptr)
		return hpool_strdup(mem_ctx, "NULL");
	return addr->ops->string(addr, mem_ctx);
}

struct tsocket_address *_tsocket_address_copy(const struct tsocket_address *addr, HPOOL_CTX *mem_ctx,
                                              const char *location) noexcept
{
	if (addr == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	return addr->ops->copy(addr, mem_ctx, location);
}

// ---- datagram channels ----

namespace {

int tdgram_context_destructor(tdgram_context *dgram)
{
	// the requests' states clear these slots when they go
	if (dgram->recvfrom_req != nullptr)
		kloop_req_received(dgram->recvfrom_req);
	if (dgram->sendto_req != nullptr)
		kloop_req_received(dgram->sendto_req);
	return 0;
}

int tstream_context_destructor(tstream_context *stream)
{
	if (stream->readv_req != nullptr)
		kloop_req_received(stream->readv_req);
	if (stream->writev_req != nullptr)
		kloop_req_received(stream->writev_req);
	return 0;
}

} // namespace

struct tdgram_context *_tdgram_context_create(HPOOL_CTX *mem_ctx, const struct tdgram_context_ops *ops, void *pstate,
                                              size_t psize, const char *type, const char *location) noexcept
{
	return object_create<tdgram_context>(mem_ctx, ops, pstate, psize, type, location, "struct tdgram_context",
	                     HPOOL_DESTRUCTOR(tdgram_context_destructor));
}

void *_tdgram_context_data(struct tdgram_context *dgram) noexcept
{
	return dgram->private_data;
}

struct tstream_context *_tstream_context_create(HPOOL_CTX *mem_ctx, const struct tstream_context_ops *ops, void *pstate,
                                                size_t psize, const char *type, const char *location) noexcept
{
	return object_create<tstream_context>(mem_ctx, ops, pstate, psize, type, location, "struct tstream_context",
	                     HPOOL_DESTRUCTOR(tstream_context_destructor));
}

void *_tstream_context_data(struct tstream_context *stream) noexcept
{
	return stream->private_data;
}

ssize_t tstream_pending_bytes(struct tstream_context *stream) noexcept
{
	return stream->ops->pending_bytes(stream);
}

int tsocket_simple_int_recv(struct kloop_req *req, int *perrno) noexcept
{
	enum kloop_req_state state;
	uint64_t error = 0;

	if (!kloop_req_is_error(req, &state, &error))
		return 0;
	switch (state) {
	case KLOOP_REQ_NO_MEMORY:
		*perrno = ENOMEM;
		break;
	case KLOOP_REQ_TIMED_OUT:
		*perrno = ETIMEDOUT;
		break;
	case KLOOP_REQ_USER_ERROR:
		*perrno = static_cast<int>(korvi::low_bits<uint32_t>(error)); // the errno is the low word
		break;
	default:
		*perrno = EIO;
		break;
	}
	return -1;
}

// ---- receive-from ----

struct tdgram_recvfrom_state {
	const struct tdgram_context_ops *ops;
	// unwatched: the release of the context marks this request received, its state freed with it
	struct tdgram_context *dgram;
	uint8_t *buf;
	size_t len;
	struct tsocket_address *src;
};

namespace {

int tdgram_recvfrom_destructor(tdgram_recvfrom_state *state)
{
	if (state->dgram != nullptr)
		state->dgram->recvfrom_req = nullptr;
	return 0;
}

// The datagram's length is its result.
ssize_t recvfrom_result(tdgram_recvfrom_state *state, kloop_req *subreq, int *sys_errno)
{
	ssize_t ret = state->ops->recvfrom_recv(subreq, sys_errno, state, &state->buf, &state->src);
	if (ret != -1)
		state->len = static_cast<size_t>(ret);
	return ret;
}

} // namespace

struct kloop_req *tdgram_recvfrom_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                       struct tdgram_context *dgram) noexcept
{
	struct tdgram_recvfrom_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tdgram_recvfrom_state);
	if (req == nullptr)
		return nullptr;
	state->ops = dgram->ops;
	state->dgram = dgram;

	if (dgram->recvfrom_req != nullptr)
		return fail_posted(req, ev, EBUSY, __location__);
	dgram->recvfrom_req = req;
	hpool_set_destructor(state, tdgram_recvfrom_destructor);

	kloop_req *subreq = state->ops->recvfrom_send(state, ev, dgram);
	if (subreq == nullptr) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, count_done<tdgram_recvfrom_state, recvfrom_result>, req);
	return req;
}

ssize_t tdgram_recvfrom_recv(struct kloop_req *req, int *perrno, HPOOL_CTX *mem_ctx, uint8_t **buf,
                             struct tsocket_address **src) noexcept
{
	return korvi::tsocket::recvfrom_state_recv<tdgram_recvfrom_state>(req, perrno, mem_ctx, buf, src);
}

// ---- send-to ----

struct tdgram_sendto_state {
	const struct tdgram_context_ops *ops;
	// unwatched: the release of the context marks this request received, its state freed with it
	struct tdgram_context *dgram;
	ssize_t ret;
};

namespace {

int tdgram_sendto_destructor(tdgram_sendto_state *state)
{
	if (state->dgram != nullptr)
		state->dgram->sendto_req = nullptr;
	return 0;
}

ssize_t sendto_result(tdgram_sendto_state *state, kloop_req *subreq, int *sys_errno)
{
	return state->ops->sendto_recv(subreq, sys_errno);
}

} // namespace

struct kloop_req *tdgram_sendto_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tdgram_context *dgram,
                                     const uint8_t *buf, size_t len, const struct tsocket_address *dst) noexcept
{
	struct tdgram_sendto_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tdgram_sendto_state);
	if (req == nullptr)
		return nullptr;
	state->ops = dgram->ops;
	state->dgram = dgram;
	state->ret = -1;

	if (len == 0)
		return fail_posted(req, ev, EINVAL, __location__);
	if (dgram->sendto_req != nullptr)
		return fail_posted(req, ev, EBUSY, __location__);
	dgram->sendto_req = req;
	hpool_set_destructor(state, tdgram_sendto_destructor);

	kloop_req *subreq = state->ops->sendto_send(state, ev, dgram, buf, len, dst);
	if (subreq == nullptr) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, count_done<tdgram_sendto_state, sendto_result>, req);
	return req;
}

ssize_t tdgram_sendto_recv(struct kloop_req *req, int *perrno) noexcept
{
	return state_ret_recv<tdgram_sendto_state>(req, perrno);
}

// ---- disconnect (both kinds) ----

struct tdgram_disconnect_state {
	const struct tdgram_context_ops *ops;
};

struct tstream_disconnect_state {
	const struct tstream_context_ops *ops;
};

namespace {

template <typename State>
int disconnect_result(State *state, kloop_req *subreq, int *sys_errno)
{
	return state->ops->disconnect_recv(subreq, sys_errno);
}

} // namespace

namespace {

// Either kind: no disconnect while an operation is pending (busy).
template <typename State, typename Ctx>
kloop_req *disconnect_send(HPOOL_CTX *mem_ctx, kloop_context *ev, Ctx *ctx, bool busy, const char *type)
{
	State *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(State), type, __location__);
	if (req == nullptr)
		return nullptr;
	state->ops = ctx->ops;
	if (busy)
		return fail_posted(req, ev, EBUSY, __location__);
	kloop_req *subreq = state->ops->disconnect_send(state, ev, ctx);
	if (subreq == nullptr) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, count_done<State, disconnect_result<State>>, req);
	return req;
}

} // namespace

struct kloop_req *tdgram_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                         struct tdgram_context *dgram) noexcept
{
	return disconnect_send<tdgram_disconnect_state>(mem_ctx, ev, dgram,
	                                                dgram->recvfrom_req != nullptr || dgram->sendto_req != nullptr,
	                                                "struct tdgram_disconnect_state");
}

int tdgram_disconnect_recv(struct kloop_req *req, int *perrno) noexcept
{
	return simple_recv(req, perrno);
}

struct kloop_req *tstream_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                          struct tstream_context *stream) noexcept
{
	return disconnect_send<tstream_disconnect_state>(mem_ctx, ev, stream,
	                                                 stream->readv_req != nullptr || stream->writev_req != nullptr,
	                                                 "struct tstream_disconnect_state");
}

int tstream_disconnect_recv(struct kloop_req *req, int *perrno) noexcept
{
	return simple_recv(req, perrno);
}

// ---- vector read and write ----

struct tstream_readv_state {
	const struct tstream_context_ops *ops;
	// unwatched: the release of the context marks this request received, its state freed with it
	struct tstream_context *stream;
	int ret;
};

struct tstream_writev_state {
	const struct tstream_context_ops *ops;
	// unwatched: the release of the context marks this request received, its state freed with it
	struct tstream_context *stream;
	int ret;
};

namespace {

// Either direction's state leaves its slot in the stream when it goes.
template <typename State, kloop_req *tstream_context::*Slot>
int vector_state_destructor(State *state)
{
	if (state->stream != nullptr)
		state->stream->*Slot = nullptr;
	return 0;
}

int readv_result(tstream_readv_state *state, kloop_req *subreq, int *sys_errno)
{
	return state->ops->readv_recv(subreq, sys_errno);
}

int writev_result(tstream_writev_state *state, kloop_req *subreq, int *sys_errno)
{
	return state->ops->writev_recv(subreq, sys_errno);
}

// The read's own state (its copy of the vector, its handler) goes before the
// read finishes, so that a caller may start the next read from its
// callback at once.
const kloop_req_fn tstream_readv_done = count_done<tstream_readv_state, readv_result, true>;
const kloop_req_fn tstream_writev_done = count_done<tstream_writev_state, writev_result>;

// Either direction: the vector checks, one operation per direction, and
// the backend's work as a sub-request finished by done.
template <typename State, kloop_req *tstream_context::*Slot, typename Iovec>
kloop_req *vector_send(HPOOL_CTX *mem_ctx, kloop_context *ev, tstream_context *stream, Iovec *vector, size_t count,
                       const char *type,
                       kloop_req *(*backend_send)(HPOOL_CTX *, kloop_context *, tstream_context *, Iovec *, size_t),
                       kloop_req_fn done)
{
	State *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(State), type, __location__);
	if (req == nullptr)
		return nullptr;
	state->ops = stream->ops;
	state->stream = stream;
	state->ret = -1;

	int err = check_vector(vector, count);
	if (err != 0)
		return fail_posted(req, ev, err, __location__);
	if (stream->*Slot != nullptr)
		return fail_posted(req, ev, EBUSY, __location__);
	stream->*Slot = req;
	hpool_set_destructor(state, (vector_state_destructor<State, Slot>));

	kloop_req *subreq = backend_send(state, ev, stream, vector, count);
	if (subreq == nullptr) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, done, req);
	return req;
}

} // namespace

struct kloop_req *tstream_readv_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                     struct iovec *vector, size_t count) noexcept
{
	return vector_send<tstream_readv_state, &tstream_context::readv_req>(
	        mem_ctx, ev, stream, vector, count, "struct tstream_readv_state", stream->ops->readv_send,
	        tstream_readv_done);
}

int tstream_readv_recv(struct kloop_req *req, int *perrno) noexcept
{
	return state_ret_recv<tstream_readv_state>(req, perrno);
}

struct kloop_req *tstream_writev_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                      const struct iovec *vector, size_t count) noexcept
{
	return vector_send<tstream_writev_state, &tstream_context::writev_req>(
	        mem_ctx, ev, stream, vector, count, "struct tstream_writev_state", stream->ops->writev_send,
	        tstream_writev_done);
}

int tstream_writev_recv(struct kloop_req *req, int *perrno) noexcept
{
	return state_ret_recv<tstream_writev_state>(req, perrno);
}
