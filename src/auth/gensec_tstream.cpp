// A byte stream whose every unit travels wrapped by a security context:
// writes are cut into chunks, wrapped and sent with a 4-byte big-endian
// length; reads collect one unit at a time, unwrap it and hand out the
// plain bytes.
#include "auth/gensec_internal.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"
#include "util/misc/chunk_watch.h"

#include <korvi/kloop.h>
#include <korvi/tsocket.h>

#include <cerrno>
#include <cstring>
#include <sys/uio.h>

namespace {

constexpr uint32_t kMaxUnit = 0x0FFFFFFF;
// A unit is read into memory that grows with what has come, from this much
// on and doubling: a length is the peer's word, up to 256 MiB.
constexpr size_t kFirstPiece = 0x10000;

struct tstream_gensec {
	// Either may be freed under the stream: its watch clears the pointer and
	// ends the read and write in flight (one each at most) with EPIPE.
	struct tstream_context *plain_stream;
	struct gensec_security *gensec_security;
	struct kloop_req *read_req;
	struct kloop_context *read_ev;
	struct kloop_req *write_req;
	struct kloop_context *write_ev;
	int error;
	size_t max_unwrapped_size;
	size_t max_wrapped_size;
	struct {
		uint64_t ofs;
		size_t left;
		DATA_BLOB unwrapped;
	} read;
};

ssize_t pending_bytes(struct tstream_context *stream)
{
	auto *s = tstream_context_data(stream, struct tstream_gensec);
	if (s->error != 0) {
		errno = s->error;
		return -1;
	}
	return (ssize_t)s->read.left;
}

// Inside the release of the plain stream or the context: the stream fails
// from now on, and what waits ends in a later turn.
void end_in_flight(struct tstream_gensec *s)
{
	if (s->error == 0) {
		s->error = EPIPE;
	}
	struct kloop_req *reqs[2] = {s->read_req, s->write_req};
	struct kloop_context *evs[2] = {s->read_ev, s->write_ev};
	for (int i = 0; i < 2; i++) {
		if (reqs[i] != nullptr && kloop_req_is_in_progress(reqs[i])) {
			kloop_req_defer_callback(reqs[i], evs[i]);
			kloop_req_error(reqs[i], EPIPE);
		}
	}
}

void plain_stream_gone(void *arg)
{
	auto *s = static_cast<struct tstream_gensec *>(arg);
	s->plain_stream = nullptr;
	end_in_flight(s);
}

void gensec_gone(void *arg)
{
	auto *s = static_cast<struct tstream_gensec *>(arg);
	s->gensec_security = nullptr;
	end_in_flight(s);
}

// The slot in s of a read or write in flight, cleared when its state goes.
template <struct kloop_req *tstream_gensec::*Slot>
struct in_flight {
	struct tstream_gensec *s;
};

template <struct kloop_req *tstream_gensec::*Slot>
int in_flight_destructor(in_flight<Slot> *f)
{
	f->s->*Slot = nullptr;
	return 0;
}

// Marks req as the stream's read (or write) in flight until its state goes.
template <struct kloop_req *tstream_gensec::*Slot, struct kloop_context *tstream_gensec::*Ev>
bool set_in_flight(struct kloop_req *req, struct kloop_context *ev, struct tstream_gensec *s)
{
	auto *f = hpool_zero(_kloop_req_data(req), in_flight<Slot>);
	if (f == nullptr) {
		return false;
	}
	f->s = s;
	s->*Slot = req;
	s->*Ev = ev;
	hpool_set_destructor(f, (in_flight_destructor<Slot>));
	return true;
}

// ---- reading ----

struct readv_state {
	struct kloop_context *ev;
	// unwatched: a back-end state under the request the release of the context marks received
	struct tstream_context *stream;
	struct iovec *vector;
	int count;
	struct {
		bool asked_for_hdr;
		uint8_t hdr[4];
		bool asked_for_blob;
		uint32_t len;
		DATA_BLOB blob; // the bytes asked for so far
	} wrapped;
	int ret;
};

void readv_wrapped_next(struct kloop_req *req);

int next_vector(struct tstream_context *, void *private_data, HPOOL_CTX *mem_ctx, struct iovec **_vector,
                size_t *_count)
{
	auto *state = (struct readv_state *)private_data;
	if (!state->wrapped.asked_for_hdr) {
		struct iovec *v = hpool_array(mem_ctx, struct iovec, 1);
		if (v == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		v[0].iov_base = state->wrapped.hdr;
		v[0].iov_len = 4;
		state->wrapped.asked_for_hdr = true;
		*_vector = v;
		*_count = 1;
		return 0;
	}
	if (!state->wrapped.asked_for_blob) {
		uint32_t len = korvi::load_be32(state->wrapped.hdr);
		// Oversized units fail before anything is allocated for them.
		if (len == 0 || len > kMaxUnit) {
			errno = EMSGSIZE;
			return -1;
		}
		state->wrapped.len = len;
		state->wrapped.asked_for_blob = true;
	}
	size_t have = state->wrapped.blob.length;
	if (have < state->wrapped.len) {
		size_t grow = have == 0 ? kFirstPiece : 2 * have;
		if (grow > state->wrapped.len) {
			grow = state->wrapped.len;
		}
		uint8_t *p = hpool_realloc(state, state->wrapped.blob.data, uint8_t, grow);
		struct iovec *v = hpool_array(mem_ctx, struct iovec, 1);
		if (p == nullptr || v == nullptr) {
			if (p != nullptr) {
				state->wrapped.blob.data = p;
			}
			errno = ENOMEM;
			return -1;
		}
		state->wrapped.blob = data_blob_const(p, grow);
		v[0].iov_base = p + have;
		v[0].iov_len = grow - have;
		*_vector = v;
		*_count = 1;
		return 0;
	}
	*_vector = nullptr;
	*_count = 0;
	return 0;
}

// Copies what the current token still holds; true when the vector is full.
bool deliver(struct readv_state *state, struct tstream_gensec *s)
{
	while (s->read.left > 0 && state->count > 0) {
		size_t n = state->vector[0].iov_len < s->read.left ? state->vector[0].iov_len : s->read.left;
		memcpy(state->vector[0].iov_base, s->read.unwrapped.data + s->read.ofs, n);
		state->vector[0].iov_base = (uint8_t *)state->vector[0].iov_base + n;
		state->vector[0].iov_len -= n;
		s->read.ofs += n;
		s->read.left -= n;
		// tstream_readv_send and tstream_writev_send hold a vector to INT32_MAX bytes in all
		KORVI_BOUND(n <= INT32_MAX);
		state->ret += (int)n;
		if (state->vector[0].iov_len == 0) {
			state->vector++;
			state->count--;
		}
	}
	return state->count == 0;
}

void readv_done(struct kloop_req *subreq)
{
	auto *req = (struct kloop_req *)_kloop_req_callback_data(subreq);
	auto *state = kloop_req_data(req, struct readv_state);
	struct tstream_gensec *s = tstream_context_data(state->stream, struct tstream_gensec);
	int sys_errno = 0;
	int ret = tstream_readv_pdu_recv(subreq, &sys_errno);
	hpool_free(subreq);
	if (!kloop_req_is_in_progress(req)) {
		return; // ended when the plain stream or the context went
	}
	if (ret == -1) {
		s->error = sys_errno;
		kloop_req_error(req, sys_errno);
		return;
	}
	DATA_BLOB plain = data_blob_null;
	NTSTATUS status = gensec_unwrap(s->gensec_security, state->stream, &state->wrapped.blob, &plain);
	data_blob_free(&state->wrapped.blob);
	if (!NT_STATUS_IS_OK(status)) {
		s->error = EIO;
		kloop_req_error(req, EIO);
		return;
	}
	s->read.unwrapped = plain;
	s->read.left = plain.length;
	s->read.ofs = 0;
	readv_wrapped_next(req);
}

void readv_wrapped_next(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct readv_state);
	struct tstream_gensec *s = tstream_context_data(state->stream, struct tstream_gensec);
	if (deliver(state, s)) {
		kloop_req_done(req);
		return;
	}
	data_blob_free(&s->read.unwrapped);
	s->read.ofs = 0;
	s->read.left = 0;
	memset(&state->wrapped, 0, sizeof(state->wrapped));
	struct kloop_req *subreq = tstream_readv_pdu_send(state, state->ev, s->plain_stream, next_vector, state);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	kloop_req_set_callback(subreq, readv_done, req);
}

struct kloop_req *readv_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                             struct iovec *vector, size_t count)
{
	struct readv_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct readv_state);
	if (req == nullptr) {
		return nullptr;
	}
	struct tstream_gensec *s = tstream_context_data(stream, struct tstream_gensec);
	state->ev = ev;
	state->stream = stream;
	if (s->error != 0) {
		kloop_req_error(req, s->error);
		return kloop_req_post(req, ev);
	}
	state->vector = hpool_array(state, struct iovec, count);
	if (kloop_req_nomem(state->vector, req) ||
	    (!set_in_flight<&tstream_gensec::read_req, &tstream_gensec::read_ev>(req, ev, s) && kloop_req_nomem(nullptr, req))) {
		return kloop_req_post(req, ev);
	}
	// tstream_readv_send and tstream_writev_send hold a vector to max_vector_entries
	KORVI_BOUND(count <= INT32_MAX);
	memcpy(state->vector, vector, sizeof(struct iovec) * count);
	state->count = (int)count;
	readv_wrapped_next(req);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

// Both directions report the same way: -1 with errno, or the byte count.
static int finish_io_recv(struct kloop_req *req, int ret, int *perrno)
{
	int err = 0;
	if (kloop_req_is_unix_error(req, &err)) {
		*perrno = err;
		kloop_req_received(req);
		return -1;
	}
	kloop_req_received(req);
	return ret;
}

int readv_recv(struct kloop_req *req, int *perrno)
{
	return finish_io_recv(req, kloop_req_data(req, struct readv_state)->ret, perrno);
}

// ---- writing ----

struct writev_state {
	struct kloop_context *ev;
	// unwatched: a back-end state under the request the release of the context marks received
	struct tstream_context *stream;
	struct iovec *vector;
	int count;
	struct {
		uint64_t ofs;
		size_t left;
		DATA_BLOB blob;
	} unwrapped;
	struct {
		uint8_t hdr[4];
		DATA_BLOB blob;
		struct iovec iov[2];
	} wrapped;
	int ret;
};

void writev_wrapped_next(struct kloop_req *req);

void writev_done(struct kloop_req *subreq)
{
	auto *req = (struct kloop_req *)_kloop_req_callback_data(subreq);
	auto *state = kloop_req_data(req, struct writev_state);
	struct tstream_gensec *s = tstream_context_data(state->stream, struct tstream_gensec);
	int sys_errno = 0;
	int ret = tstream_writev_recv(subreq, &sys_errno);
	hpool_free(subreq);
	if (!kloop_req_is_in_progress(req)) {
		return; // ended when the plain stream or the context went
	}
	if (ret == -1) {
		s->error = sys_errno;
		kloop_req_error(req, sys_errno);
		return;
	}
	writev_wrapped_next(req);
}

void writev_wrapped_next(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct writev_state);
	struct tstream_gensec *s = tstream_context_data(state->stream, struct tstream_gensec);
	data_blob_free(&state->wrapped.blob);
	state->unwrapped.ofs = 0;
	state->unwrapped.left = state->unwrapped.blob.length;
	size_t filled = 0;
	while (state->unwrapped.left > 0 && state->count > 0) {
		size_t n = state->vector[0].iov_len < state->unwrapped.left ? state->vector[0].iov_len
		                                                            : state->unwrapped.left;
		memcpy(state->unwrapped.blob.data + state->unwrapped.ofs, state->vector[0].iov_base, n);
		state->vector[0].iov_base = (uint8_t *)state->vector[0].iov_base + n;
		state->vector[0].iov_len -= n;
		state->unwrapped.ofs += n;
		state->unwrapped.left -= n;
		filled += n;
		// tstream_readv_send and tstream_writev_send hold a vector to INT32_MAX bytes in all
		KORVI_BOUND(n <= INT32_MAX);
		state->ret += (int)n;
		if (state->vector[0].iov_len == 0) {
			state->vector++;
			state->count--;
		}
	}
	if (filled == 0) {
		kloop_req_done(req);
		return;
	}
	DATA_BLOB chunk = data_blob_const(state->unwrapped.blob.data, filled);
	NTSTATUS status = gensec_wrap(s->gensec_security, state, &chunk, &state->wrapped.blob);
	// The wrapped token goes out behind a 32-bit length.
	if (!NT_STATUS_IS_OK(status) || state->wrapped.blob.length > UINT32_MAX) {
		s->error = EIO;
		kloop_req_error(req, EIO);
		return;
	}
	uint32_t len = (uint32_t)state->wrapped.blob.length;
	korvi::store_be32(state->wrapped.hdr, len);
	state->wrapped.iov[0].iov_base = state->wrapped.hdr;
	state->wrapped.iov[0].iov_len = 4;
	state->wrapped.iov[1].iov_base = state->wrapped.blob.data;
	state->wrapped.iov[1].iov_len = state->wrapped.blob.length;
	struct kloop_req *subreq = tstream_writev_send(state, state->ev, s->plain_stream, state->wrapped.iov, 2);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	kloop_req_set_callback(subreq, writev_done, req);
}

struct kloop_req *writev_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                              const struct iovec *vector, size_t count)
{
	struct writev_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct writev_state);
	if (req == nullptr) {
		return nullptr;
	}
	struct tstream_gensec *s = tstream_context_data(stream, struct tstream_gensec);
	state->ev = ev;
	state->stream = stream;
	if (s->error != 0) {
		kloop_req_error(req, s->error);
		return kloop_req_post(req, ev);
	}
	state->vector = hpool_array(state, struct iovec, count);
	if (kloop_req_nomem(state->vector, req) ||
	    (!set_in_flight<&tstream_gensec::write_req, &tstream_gensec::write_ev>(req, ev, s) && kloop_req_nomem(nullptr, req))) {
		return kloop_req_post(req, ev);
	}
	// tstream_readv_send and tstream_writev_send hold a vector to max_vector_entries
	KORVI_BOUND(count <= INT32_MAX);
	memcpy(state->vector, vector, sizeof(struct iovec) * count);
	state->count = (int)count;
	size_t total = 0;
	for (size_t i = 0; i < count; i++) {
		total += vector[i].iov_len;
	}
	size_t chunk = total < s->max_unwrapped_size ? total : s->max_unwrapped_size;
	state->unwrapped.blob = data_blob_hpool(state, nullptr, chunk);
	if (chunk != 0 && kloop_req_nomem(state->unwrapped.blob.data, req)) {
		return kloop_req_post(req, ev);
	}
	writev_wrapped_next(req);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

int writev_recv(struct kloop_req *req, int *perrno)
{
	return finish_io_recv(req, kloop_req_data(req, struct writev_state)->ret, perrno);
}

// ---- disconnect ----

struct disconnect_state {
	int dummy;
};

struct kloop_req *disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream)
{
	struct disconnect_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct disconnect_state);
	if (req == nullptr) {
		return nullptr;
	}
	struct tstream_gensec *s = tstream_context_data(stream, struct tstream_gensec);
	if (s->error != 0) {
		kloop_req_error(req, s->error);
		return kloop_req_post(req, ev);
	}
	// The plain stream is the caller's: forgotten, not closed.
	s->plain_stream = nullptr;
	s->error = ENOTCONN;
	kloop_req_done(req);
	return kloop_req_post(req, ev);
}

int disconnect_recv(struct kloop_req *req, int *perrno)
{
	int err = 0;
	if (kloop_req_is_unix_error(req, &err)) {
		*perrno = err;
		kloop_req_received(req);
		return -1;
	}
	kloop_req_received(req);
	return 0;
}

const struct tstream_context_ops kGensecOps = {
        "gensec", pending_bytes, readv_send, readv_recv, writev_send, writev_recv, disconnect_send, disconnect_recv,
};

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT NTSTATUS _gensec_create_tstream(HPOOL_CTX *mem_ctx, struct gensec_security *gensec_security,
                                             struct tstream_context *plain_stream,
                                             struct tstream_context **_gensec_stream, const char *location) noexcept
{
	struct tstream_gensec *s = nullptr;
	struct tstream_context *stream = _tstream_context_create(
	        mem_ctx, &kGensecOps, &s, sizeof(struct tstream_gensec), "struct tstream_gensec", location);
	if (stream == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (!gensec_have_feature(gensec_security, GENSEC_FEATURE_SIGN) &&
	    !gensec_have_feature(gensec_security, GENSEC_FEATURE_SEAL)) {
		hpool_free(stream);
		return NT_STATUS_INVALID_PARAMETER;
	}
	s->plain_stream = plain_stream;
	s->gensec_security = gensec_security;
	if (korvi::util::chunk_watch_new(s, plain_stream, plain_stream_gone, s) == nullptr ||
	    korvi::util::chunk_watch_new(s, gensec_security, gensec_gone, s) == nullptr) {
		hpool_free(stream);
		return NT_STATUS_NO_MEMORY;
	}
	s->max_unwrapped_size = gensec_max_input_size(gensec_security);
	s->max_wrapped_size = gensec_max_wrapped_size(gensec_security);
	*_gensec_stream = stream;
	return NT_STATUS_OK;
}

KORVI_END_DECLS
