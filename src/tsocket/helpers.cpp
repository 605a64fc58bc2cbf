// Queued sends and PDU readers over the channels of this area.

#include "os/assert.h"
#include "tsocket/internal.h"
#include "kloop/req_watch.h"
#include "kloop/posted.h"

#include <cerrno>
#include <cstdint>

#include <korvi/debug.h>
#include <korvi/status.h>

using korvi::kloop::nterror_posted;

// ---- queued operations ----

struct tdgram_sendto_queue_state {
	kloop_context *ev;
	tdgram_context *dgram;
	const uint8_t *buf;
	size_t len;
	tsocket_address *dst;
	ssize_t ret;
};

struct tstream_writev_queue_state {
	kloop_context *ev;
	tstream_context *stream;
	const struct iovec *vector;
	size_t count;
	int ret;
};

struct tstream_readv_pdu_queue_state {
	kloop_context *ev;
	tstream_context *stream;
	tstream_readv_pdu_next_vector_t next_vector_fn;
	void *next_vector_private;
	int ret;
};

using korvi::tsocket::count_done;

namespace {

// Queues req and reports what the caller gets back (step 3 of a queued send).
// The channel its state keeps in *slot may be freed while it waits in the
// queue or on its operation: that ends it with EPIPE.
kloop_req *queue_req_watched(kloop_queue *queue, kloop_context *ev, kloop_req *req, kloop_queue_trigger_fn_t trigger,
                         void *slot)
{
	if (!korvi::kloop::req_watch_held(req, ev, slot, EPIPE) ||
	    kloop_queue_add_optimize_empty(queue, ev, req, trigger, nullptr) == nullptr) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	return req;
}

// The queued operation's own request is over: its result becomes req's.
template <typename State, decltype(State::ret) (*Recv)(kloop_req *, int *)>
decltype(State::ret) queued_result(State *, kloop_req *subreq, int *sys_errno)
{
	return Recv(subreq, sys_errno);
}

template <typename State, decltype(State::ret) (*Recv)(kloop_req *, int *)>
constexpr kloop_req_fn queue_done = count_done<State, queued_result<State, Recv>, true>;

void tdgram_sendto_queue_trigger(kloop_req *req, void *)
{
	auto *state = kloop_req_data(req, struct tdgram_sendto_queue_state);
	if (state->dgram == nullptr)
		return; // its release ended the request
	kloop_req *subreq = tdgram_sendto_send(state, state->ev, state->dgram, state->buf, state->len, state->dst);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, queue_done<tdgram_sendto_queue_state, tdgram_sendto_recv>, req);
}

void tstream_writev_queue_trigger(kloop_req *req, void *)
{
	auto *state = kloop_req_data(req, struct tstream_writev_queue_state);
	if (state->stream == nullptr)
		return; // its release ended the request
	kloop_req *subreq = tstream_writev_send(state, state->ev, state->stream, state->vector, state->count);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, queue_done<tstream_writev_queue_state, tstream_writev_recv>, req);
}

void tstream_readv_pdu_queue_trigger(kloop_req *req, void *)
{
	auto *state = kloop_req_data(req, struct tstream_readv_pdu_queue_state);
	if (state->stream == nullptr)
		return; // its release ended the request
	kloop_req *subreq = tstream_readv_pdu_send(state, state->ev, state->stream, state->next_vector_fn,
	                                           state->next_vector_private);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, queue_done<tstream_readv_pdu_queue_state, tstream_readv_pdu_recv>, req);
}

} // namespace

struct kloop_req *tdgram_sendto_queue_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tdgram_context *dgram,
                                           struct kloop_queue *queue, const uint8_t *buf, size_t len,
                                           struct tsocket_address *dst) noexcept
{
	struct tdgram_sendto_queue_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tdgram_sendto_queue_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->dgram = dgram;
	state->buf = buf;
	state->len = len;
	state->dst = dst;
	state->ret = -1;
	return queue_req_watched(queue, ev, req, tdgram_sendto_queue_trigger, &state->dgram);
}

ssize_t tdgram_sendto_queue_recv(struct kloop_req *req, int *perrno) noexcept
{
	return korvi::tsocket::state_ret_recv<tdgram_sendto_queue_state>(req, perrno);
}

struct kloop_req *tstream_writev_queue_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                            struct tstream_context *stream, struct kloop_queue *queue,
                                            const struct iovec *vector, size_t count) noexcept
{
	struct tstream_writev_queue_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_writev_queue_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->stream = stream;
	state->vector = vector;
	state->count = count;
	state->ret = -1;
	return queue_req_watched(queue, ev, req, tstream_writev_queue_trigger, &state->stream);
}

int tstream_writev_queue_recv(struct kloop_req *req, int *perrno) noexcept
{
	return korvi::tsocket::state_ret_recv<tstream_writev_queue_state>(req, perrno);
}

struct kloop_req *tstream_readv_pdu_queue_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                               struct tstream_context *stream, struct kloop_queue *queue,
                                               tstream_readv_pdu_next_vector_t next_vector_fn,
                                               void *next_vector_private) noexcept
{
	struct tstream_readv_pdu_queue_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_readv_pdu_queue_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->stream = stream;
	state->next_vector_fn = next_vector_fn;
	state->next_vector_private = next_vector_private;
	state->ret = -1;
	return queue_req_watched(queue, ev, req, tstream_readv_pdu_queue_trigger, &state->stream);
}

int tstream_readv_pdu_queue_recv(struct kloop_req *req, int *perrno) noexcept
{
	return korvi::tsocket::state_ret_recv<tstream_readv_pdu_queue_state>(req, perrno);
}

// ---- vector PDU reader ----

struct tstream_readv_pdu_state {
	kloop_context *ev;
	tstream_context *stream;
	tstream_readv_pdu_next_vector_t next_vector_fn;
	void *next_vector_private;
	struct iovec *vector;
	size_t count;
	uint32_t total_read;
};

namespace {

void tstream_readv_pdu_readv_done(kloop_req *subreq);

// Asks next_vector_fn for the next vectors to fill (they live under state
// until the next ask) and reads them whole; no vectors mean the PDU is
// complete. A PDU past 4 GiB fails with EMSGSIZE, vectors of no length
// with EINVAL (the read would never end).
void tstream_readv_pdu_ask_for_next_vector(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct tstream_readv_pdu_state);
	bool later_pass = state->count != 0;

	hpool_free(state->vector);
	state->vector = nullptr;
	state->count = 0;

	if (state->next_vector_fn(state->stream, state->next_vector_private, state, &state->vector, &state->count) ==
	    -1) {
		kloop_req_error(req, errno);
		return;
	}
	if (state->count == 0) {
		kloop_req_done(req);
		return;
	}

	uint32_t to_read = 0;
	for (size_t i = 0; i < state->count; i++) {
		uint64_t tmp = static_cast<uint64_t>(to_read) + state->vector[i].iov_len;
		if (tmp > UINT32_MAX) {
			kloop_req_error(req, EMSGSIZE);
			return;
		}
		to_read = static_cast<uint32_t>(tmp);
	}
	if (to_read == 0) {
		kloop_req_error(req, EINVAL);
		return;
	}
	if (static_cast<uint64_t>(state->total_read) + to_read > UINT32_MAX) {
		kloop_req_error(req, EMSGSIZE);
		return;
	}

	// every piece after the first is tried at once: its bytes usually
	// arrived together with the header that announced them
	bool old_optimize = false;
	if (later_pass)
		old_optimize = tstream_bsd_optimize_readv(state->stream, true);
	kloop_req *subreq = tstream_readv_send(state, state->ev, state->stream, state->vector, state->count);
	if (later_pass)
		tstream_bsd_optimize_readv(state->stream, old_optimize);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, tstream_readv_pdu_readv_done, req);
}

void tstream_readv_pdu_readv_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct tstream_readv_pdu_state);
	int sys_errno = 0;
	int ret = tstream_readv_recv(subreq, &sys_errno);
	hpool_free(subreq);
	if (ret == -1) {
		kloop_req_error(req, sys_errno);
		return;
	}
	// the ask refused vectors that would carry the total past 32 bits
	KORVI_ASSERT(static_cast<uint64_t>(state->total_read) + static_cast<uint64_t>(ret) <= UINT32_MAX);
	state->total_read += static_cast<uint32_t>(ret);
	tstream_readv_pdu_ask_for_next_vector(req);
}

} // namespace

struct kloop_req *tstream_readv_pdu_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                         tstream_readv_pdu_next_vector_t next_vector_fn,
                                         void *next_vector_private) noexcept
{
	struct tstream_readv_pdu_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_readv_pdu_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->stream = stream;
	state->next_vector_fn = next_vector_fn;
	state->next_vector_private = next_vector_private;
	// the stream freed while a read waits ends the PDU with EPIPE
	if (!korvi::kloop::req_watch_held(req, ev, &state->stream, EPIPE)) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}

	tstream_readv_pdu_ask_for_next_vector(req);
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	return req;
}

int tstream_readv_pdu_recv(struct kloop_req *req, int *perrno) noexcept
{
	auto *state = kloop_req_data(req, struct tstream_readv_pdu_state);
	int ret = tsocket_simple_int_recv(req, perrno);
	if (ret == 0)
		ret = static_cast<int>(state->total_read);
	kloop_req_received(req);
	return ret;
}

// ---- blob PDU reader ----

// The packet framing's default limit (PACKET_DEFAULT_MAX_SIZE).
constexpr size_t kPduBlobDefaultMax = 16U * 1024U * 1024U;

struct tstream_read_pdu_blob_state {
	kloop_context *ev;
	tstream_context *stream;
	tstream_read_pdu_blob_full_fn_t full_fn;
	void *full_private;
	DATA_BLOB pdu_blob;
	struct iovec tmp_vector;
	size_t max_size;
};

namespace {

void tstream_read_pdu_blob_done(kloop_req *subreq);

bool read_pdu_blob_start_read(kloop_req *req, tstream_read_pdu_blob_state *state)
{
	kloop_req *subreq = tstream_readv_send(state, state->ev, state->stream, &state->tmp_vector, 1);
	if (kloop_req_nomem(subreq, req))
		return false;
	kloop_req_set_callback(subreq, tstream_read_pdu_blob_done, req);
	return true;
}

// After each read full_fn says whether the blob holds a whole PDU (OK),
// wants more (MORE_ENTRIES, with the PDU's size when the header tells it,
// else 0 for one byte more) or is bad. The blob grows to the size asked,
// never past max_size, which is all that stands between a peer's length
// field and the allocation.
void tstream_read_pdu_blob_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct tstream_read_pdu_blob_state);
	int sys_errno = 0;
	int ret = tstream_readv_recv(subreq, &sys_errno);
	hpool_free(subreq);
	if (ret == -1) {
		kloop_req_nterror(req, map_nt_error_from_unix_common(sys_errno));
		return;
	}

	size_t packet_size = 0;
	NTSTATUS status = state->full_fn(state->full_private, state->pdu_blob, &packet_size);
	if (NT_STATUS_IS_OK(status)) {
		kloop_req_done(req);
		return;
	}
	if (!NT_STATUS_EQUAL(status, STATUS_MORE_ENTRIES)) {
		kloop_req_nterror(req, status);
		return;
	}

	size_t old_size = state->pdu_blob.length;
	size_t new_size = packet_size > 0 ? packet_size : old_size + 1;
	if (new_size <= old_size) {
		kloop_req_nterror(req, NT_STATUS_INVALID_BUFFER_SIZE);
		return;
	}
	// The length comes from the peer: refuse it, as the packet framing
	// does, before reserving anything of that size.
	if (new_size > state->max_size) {
		DEBUG(0, ("tstream_read_pdu_blob_done: invalid packet_size %lu above the limit %lu\n",
		          static_cast<unsigned long>(new_size), static_cast<unsigned long>(state->max_size)));
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		return;
	}
	// the allocator counts in 32 bits
	if (new_size > UINT32_MAX) {
		kloop_req_oom(req);
		return;
	}
	uint8_t *buf = hpool_realloc_array(state, state->pdu_blob.data, uint8_t, new_size);
	if (kloop_req_nomem(buf, req))
		return;
	state->pdu_blob.data = buf;
	state->pdu_blob.length = new_size;
	state->tmp_vector.iov_base = buf + old_size;
	state->tmp_vector.iov_len = new_size - old_size;
	read_pdu_blob_start_read(req, state);
}

} // namespace

struct kloop_req *tstream_read_pdu_blob_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                             struct tstream_context *stream, size_t initial_read_size,
                                             tstream_read_pdu_blob_full_fn_t full_fn, void *full_private) noexcept
{
	struct tstream_read_pdu_blob_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_read_pdu_blob_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->stream = stream;
	state->full_fn = full_fn;
	state->full_private = full_private;
	state->max_size = kPduBlobDefaultMax;
	// the stream freed while a read waits ends the PDU
	if (!korvi::kloop::req_watch_held_nt(req, ev, &state->stream, NT_STATUS_CONNECTION_DISCONNECTED)) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}

	if (initial_read_size == 0 || initial_read_size > UINT32_MAX) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	uint8_t *buf = hpool_array(state, uint8_t, initial_read_size);
	if (kloop_req_nomem(buf, req))
		return kloop_req_post(req, ev);
	state->pdu_blob.data = buf;
	state->pdu_blob.length = initial_read_size;
	state->tmp_vector.iov_base = buf;
	state->tmp_vector.iov_len = initial_read_size;
	if (!read_pdu_blob_start_read(req, state))
		return kloop_req_post(req, ev);
	return req;
}

void tstream_read_pdu_blob_set_max_size(struct kloop_req *req, size_t max_size) noexcept
{
	if (req == nullptr)
		return;
	auto *state = hpool_get_type(_kloop_req_data(req), struct tstream_read_pdu_blob_state);
	if (state != nullptr)
		state->max_size = max_size;
}

NTSTATUS tstream_read_pdu_blob_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, DATA_BLOB *pdu_blob) noexcept
{
	auto *state = kloop_req_data(req, struct tstream_read_pdu_blob_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*pdu_blob = state->pdu_blob;
	hpool_steal(mem_ctx, pdu_blob->data);
	kloop_req_received(req);
	return NT_STATUS_OK;
}
