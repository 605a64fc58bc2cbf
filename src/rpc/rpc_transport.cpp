// The byte transport of a pipe over a stream (TCP, a local socket or an SMB
// named pipe): a read queue and a write queue, time-outs per operation, and
// a stream that is dropped for good on the first failure. Over a named pipe
// a write and the start of its answer may also go as one transaction.
#include "rpc/rpc_np_hooks.h"
#include "rpc/rpc_transport_internal.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>
#include <korvi/util_sys.h>
#include <korvi/util_time.h>

#include "hpool/hpool_internal.h"
#include "tsocket/bsd_direct.h"
#include "kloop/posted.h"
#include "os/narrow.h"
#include "util/misc/chunk_watch.h"

#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

using korvi::kloop::nterror_posted;

struct rpc_tstream_state;

// An operation of the transport (a read, a write, a transaction) while its
// state lives. Dropping the stream frees it under the operation's stream
// requests, which then never call back: the transport ends the operations
// itself, so the transport lists them.
struct rpc_tstream_op {
	struct rpc_tstream_op *prev, *next;
	// the transport while the operation is listed, else NULL
	struct rpc_tstream_state *ts;
	struct kloop_req *req;
	struct kloop_context *ev;
	// the stream requests it waits on (a transaction's write and read)
	struct kloop_req *sub[2];
};

// A read that waits for the socket without the queued path: it holds the
// read queue's head, so that reads started meanwhile wait their turn.
struct rpc_direct_wait {
	struct kloop_req *req;
	struct kloop_context *ev;
	// the transport while the read waits on its stream, else NULL
	struct rpc_tstream_state *ts;
	struct kloop_queue_entry *hold;
	const struct iovec *vector;
	size_t count;
};

struct rpc_tstream_state {
	// unwatched: the transport's own stream; when it drops or the
	// transport goes, the transport ends the reads, writes and
	// transactions it holds
	struct tstream_context *stream;
	struct kloop_queue *read_queue;
	struct kloop_queue *write_queue;
	unsigned int timeout;
	// The named-pipe routines when the stream is an SMB named pipe.
	const korvi::rpc::np_stream_hooks *np;
	// The socket took the last write whole just now and nothing was read
	// since: the next read waits for readiness before it tries, since an
	// answer to that write is rarely there yet.
	bool just_written;
	// the read waiting on the stream, if any
	struct rpc_direct_wait *waiter;
	// Bytes a pipe's exchange read past the end of its answer: the
	// stream's next bytes, which the next reads take before the stream's.
	uint8_t *ahead;
	size_t ahead_ofs;
	size_t ahead_len;
	// the operations in flight, and the loop the last one was started on,
	// which may be freed first (nothing is scheduled on it then)
	struct rpc_tstream_op *ops;
	struct kloop_context *loop_ev;
	korvi::util::chunk_watch *loop;
};

namespace {

bool rpc_tstream_is_connected(void *priv)
{
	auto *ts = static_cast<rpc_tstream_state *>(priv);
	if (ts->stream == nullptr) {
		return false;
	}
	// A named pipe whose SMB connection went away reports -1.
	return ts->np == nullptr || tstream_pending_bytes(ts->stream) != -1;
}

unsigned int rpc_tstream_set_timeout(void *priv, unsigned int timeout)
{
	auto *ts = static_cast<rpc_tstream_state *>(priv);
	if (!rpc_tstream_is_connected(priv)) {
		return 0;
	}
	unsigned int orig = ts->timeout;
	ts->timeout = timeout;
	if (ts->np != nullptr) {
		return ts->np->set_timeout(ts->stream, timeout);
	}
	return orig;
}

NTSTATUS rpc_tstream_disconnected_status(const rpc_tstream_state *ts)
{
	return ts->np != nullptr ? NT_STATUS_PIPE_DISCONNECTED : NT_STATUS_CONNECTION_DISCONNECTED;
}

// What a failed operation of the stream ends with: over a named pipe the
// status the SMB request failed with (a server refusing the call on the
// pipe says why); otherwise, or when no SMB request failed, the errno's.
NTSTATUS rpc_tstream_failure(const rpc_tstream_state *ts, int err)
{
	if (ts->np != nullptr && ts->np->failed_status != nullptr && ts->stream != nullptr) {
		NTSTATUS status = ts->np->failed_status(ts->stream);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	return map_nt_error_from_unix(err);
}

// The read waiting on ts stops waiting: no more readiness reports, and
// the reads queued behind it may start.
void end_wait(rpc_tstream_state *ts)
{
	rpc_direct_wait *w = ts->waiter;
	if (w == nullptr) {
		return;
	}
	ts->waiter = nullptr;
	w->ts = nullptr;
	if (ts->stream != nullptr) {
		korvi::tsocket::bsd_stop_waiting(ts->stream);
	}
	hpool_free(w->hold);
	w->hold = nullptr;
}

// Frees the stream. A read that waits on the socket directly fails with
// CONNECTION_DISCONNECTED, every other operation still in flight (failing,
// whose own failure is under way, excepted) with the transport's
// disconnected status, their callbacks deferred to their loop's next turn.
void rpc_tstream_disconnect(rpc_tstream_state *ts, struct kloop_req *failing = nullptr)
{
	rpc_direct_wait *w = ts->waiter;
	// A loop freed before the transport (a caller's misuse) has nothing
	// left to deliver the failure on: the read is left as it is then.
	bool on_loop = w != nullptr && ts->stream != nullptr && korvi::tsocket::bsd_watch_on_loop(ts->stream);
	// The operations' stream requests go while the stream is there (a
	// cancel); their end comes once it went.
	rpc_tstream_op *ops = ts->ops;
	ts->ops = nullptr;
	for (rpc_tstream_op *op = ops; op != nullptr; op = op->next) {
		op->ts = nullptr;
		for (struct kloop_req *&sub : op->sub) {
			hpool_free(sub);
			sub = nullptr;
		}
	}
	end_wait(ts);
	hpool_free(ts->stream);
	ts->stream = nullptr;
	if (on_loop) {
		// the stream went under a read that waited on it: that read
		// fails, from the loop
		kloop_req_defer_callback(w->req, w->ev);
		kloop_req_nterror(w->req, NT_STATUS_CONNECTION_DISCONNECTED);
	}
	bool loop_there = korvi::util::chunk_watch_get(ts->loop) != nullptr;
	NTSTATUS status = rpc_tstream_disconnected_status(ts);
	while (ops != nullptr) {
		rpc_tstream_op *op = ops;
		ops = op->next;
		op->prev = op->next = nullptr;
		// (an operation on another loop than the last may find its loop
		// freed: it is left as it is)
		if (op->req != failing && loop_there && op->ev == ts->loop_ev && kloop_req_is_in_progress(op->req)) {
			kloop_req_defer_callback(op->req, op->ev);
			kloop_req_nterror(op->req, status);
		}
	}
}

int rpc_tstream_state_destructor(rpc_tstream_state *ts)
{
	rpc_tstream_disconnect(ts);
	return 0;
}

template <typename State>
int op_state_destructor(State *state)
{
	rpc_tstream_op *op = &state->op;
	if (op->ts != nullptr) {
		if (op->prev != nullptr) {
			op->prev->next = op->next;
		} else {
			op->ts->ops = op->next;
		}
		if (op->next != nullptr) {
			op->next->prev = op->prev;
		}
		op->ts = nullptr;
	}
	return 0;
}

// A request of the transport starts only while its stream is there: else
// it fails with the disconnection, from the loop (false; the caller hands
// req out as it is). Its state takes the transport and is listed on it
// (until the state goes).
template <typename State>
bool take_transport(struct kloop_req *req, struct kloop_context *ev, rpc_tstream_state *transp, State *state)
{
	if (!rpc_tstream_is_connected(transp)) {
		kloop_req_nterror(req, rpc_tstream_disconnected_status(transp));
		kloop_req_post(req, ev);
		return false;
	}
	if (transp->loop_ev != ev || korvi::util::chunk_watch_get(transp->loop) == nullptr) {
		korvi::util::chunk_watch_end(transp->loop);
		transp->loop = korvi::util::chunk_watch_new(transp, ev);
		transp->loop_ev = transp->loop != nullptr ? ev : nullptr;
		if (transp->loop == nullptr) {
			kloop_req_oom(req);
			kloop_req_post(req, ev);
			return false;
		}
	}
	state->transp = transp;
	rpc_tstream_op *op = &state->op;
	op->ts = transp;
	op->req = req;
	op->ev = ev;
	op->next = transp->ops;
	if (op->next != nullptr) {
		op->next->prev = op;
	}
	transp->ops = op;
	hpool_set_destructor(state, op_state_destructor<State>);
	return true;
}

// The stream request sub of op is in flight (true) or done (false).
void op_sub(rpc_tstream_op *op, struct kloop_req *sub, bool in_flight)
{
	for (struct kloop_req *&slot : op->sub) {
		if (in_flight ? slot == nullptr : slot == sub) {
			slot = in_flight ? sub : nullptr;
			return;
		}
	}
}

// The end time of a stream operation starting now. None (zero) over a
// named pipe: the pipe's SMB requests bound the server's silence with the
// transport's time-out (set_timeout hands it to the pipe) and go on while
// their replies come, however slowly; an end time fixed at the start would
// end an exchange whose answer is still coming.
struct timeval endtime_of(const rpc_tstream_state *ts)
{
	return ts->np != nullptr ? timeval_zero() : timeval_current_ofs_msec(ts->timeout);
}

// Gives a stream operation of req its end time (none when zero) and
// completion; false (req failed for want of memory) when subreq is missing
// or the timer cannot be made.
bool arm_subreq(struct kloop_req *req, rpc_tstream_op *op, struct kloop_req *subreq, struct kloop_context *ev,
                struct timeval endtime, kloop_req_fn done)
{
	if (kloop_req_nomem(subreq, req)) {
		return false;
	}
	if (!timeval_is_zero(&endtime) && !kloop_req_set_endtime(subreq, ev, endtime)) {
		kloop_req_oom(req);
		return false;
	}
	op_sub(op, subreq, true);
	kloop_req_set_callback(subreq, done, req);
	return true;
}

// The end of a read or write through a stream queue, for every state that
// counts what moved: a failure drops the connection.
template <class State, ssize_t State::*Moved, int (*Recv)(struct kloop_req *, int *) noexcept>
void stream_op_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, State);
	int err;
	state->*Moved = Recv(subreq, &err);
	op_sub(&state->op, subreq, false);
	hpool_free(subreq);
	if (state->*Moved < 0) {
		NTSTATUS status = rpc_tstream_failure(state->transp, err);
		rpc_tstream_disconnect(state->transp, req);
		kloop_req_nterror(req, status);
		return;
	}
	if constexpr (requires { state->sent_at_once; }) {
		state->*Moved += (ssize_t)state->sent_at_once;
	}
	kloop_req_done(req);
}

// A socket stream that nothing else is reading (writing) from: its
// operations may skip the queue and the readiness wait when the socket can
// take them at once. Named pipes and busy queues keep the queued path.
bool direct_ok(const rpc_tstream_state *ts, bool write)
{
	return ts->np == nullptr && kloop_queue_length(write ? ts->write_queue : ts->read_queue) == 0 &&
	       korvi::tsocket::bsd_stream_idle(ts->stream, write);
}

// The end of a read that waited, whichever way it ends (the time-out, or the
// caller freeing it, included) while still waiting; a time-out drops the
// stream, as a failed read does.
template <class State>
void direct_read_cleanup(struct kloop_req *req, enum kloop_req_state req_state)
{
	auto *state = kloop_req_data(req, State);
	if (state == nullptr || state->wait.ts == nullptr) {
		return;
	}
	rpc_tstream_state *ts = state->wait.ts;
	end_wait(ts);
	if (req_state == KLOOP_REQ_TIMED_OUT) {
		rpc_tstream_disconnect(ts);
	}
}

// The socket became readable: one readv (a spurious report finds nothing
// and the wait goes on).
template <class State>
void direct_read_ready(void *private_data)
{
	auto *req = static_cast<struct kloop_req *>(private_data);
	auto *state = kloop_req_data(req, State);
	rpc_tstream_state *ts = state->wait.ts;
	ssize_t n = korvi::tsocket::bsd_try_readv(ts->stream, state->wait.vector, state->wait.count);
	if (n < 0 && errno == EAGAIN) {
		return;
	}
	int err = errno;
	end_wait(ts);
	if (n > 0) {
		state->nread = n;
		kloop_req_done(req);
		return;
	}
	rpc_tstream_disconnect(ts, req);
	kloop_req_nterror(req, map_nt_error_from_unix(err));
}

// A read of what has arrived, up to the vector's size: one readv when bytes
// are there; otherwise a wait for them that holds the read queue's head
// (reads started meanwhile wait their turn) and ends with what one readv
// brings once the socket is readable. The outcome is that of a queued read
// over the pending bytes. False when the queued path must take the read;
// else req is either finished or waiting. A read that waits keeps a copy of
// the vector when copy is set (else the vector must stay valid meanwhile).
template <class State>
bool direct_read(struct kloop_req *req, State *state, struct kloop_context *ev, const struct iovec *vector,
                 size_t count, bool copy)
{
	rpc_tstream_state *transp = state->transp;
	if (!direct_ok(transp, false)) {
		return false;
	}
	bool try_now = !transp->just_written;
	transp->just_written = false;
	if (try_now) {
		ssize_t n = korvi::tsocket::bsd_try_readv(transp->stream, vector, count);
		if (n > 0) {
			state->nread = n;
			kloop_req_done(req);
			return true;
		}
		if (errno != EAGAIN) {
			int err = errno;
			rpc_tstream_disconnect(transp, req);
			kloop_req_nterror(req, map_nt_error_from_unix(err));
			return true;
		}
	}
	if (copy) {
		vector = static_cast<const struct iovec *>(hpool_memdup(state, vector, sizeof(struct iovec) * count));
		if (kloop_req_nomem(vector, req)) {
			return true;
		}
	}
	rpc_direct_wait *w = &state->wait;
	w->hold = kloop_queue_add_entry(transp->read_queue, ev, req, nullptr, nullptr);
	if (kloop_req_nomem(w->hold, req)) {
		return true;
	}
	w->req = req;
	w->ev = ev;
	w->vector = vector;
	w->count = count;
	w->ts = transp;
	transp->waiter = w;
	kloop_req_set_cleanup_fn(req, direct_read_cleanup<State>);
	if (!kloop_req_set_endtime(req, ev, endtime_of(transp))) {
		return true; // failed for want of memory; the cleanup let go of the rest
	}
	if (korvi::tsocket::bsd_wait_readable(transp->stream, ev, direct_read_ready<State>, req) == -1) {
		int err = errno;
		end_wait(transp);
		rpc_tstream_disconnect(transp, req);
		kloop_req_nterror(req, map_nt_error_from_unix(err));
	}
	return true;
}

// A write of total bytes (the vector's, which the caller summed) tried at
// once on an idle socket stream: true when that settled it (all sent, or
// failed); otherwise the vector is advanced past what went and
// sent_at_once counts it, and the queued path sends the rest.
template <class State>
bool direct_write(struct kloop_req *req, State *state, struct iovec **vector, size_t *count, size_t total)
{
	rpc_tstream_state *transp = state->transp;
	if (!direct_ok(transp, true)) {
		return false;
	}
	ssize_t n = korvi::tsocket::bsd_try_writev(transp->stream, *vector, *count);
	if (n < 0 && errno != EAGAIN) {
		int err = errno;
		rpc_tstream_disconnect(transp, req);
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return true;
	}
	if (n < 0) {
		return false;
	}
	if ((size_t)n == total) {
		transp->just_written = true;
		state->nwritten = n;
		kloop_req_done(req);
		return true;
	}
	// bsd_try_writev refuses a vector of more than IOV_MAX entries.
	size_t entries = *count;
	KORVI_BOUND(entries <= IOV_MAX);
	int left = (int)entries;
	iov_advance(vector, &left, (size_t)n);
	*count = (size_t)left;
	state->sent_at_once = (size_t)n;
	return false;
}

// What a read or write moved, or its failure.
template <class State, ssize_t State::*Moved>
NTSTATUS stream_op_recv(struct kloop_req *req, ssize_t *moved)
{
	auto *state = kloop_req_data(req, State);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		return status;
	}
	*moved = state->*Moved;
	return NT_STATUS_OK;
}

// Hands the bytes kept ahead to the buffers, in order: the count taken.
size_t take_ahead(rpc_tstream_state *ts, const struct iovec *vector, size_t count)
{
	size_t taken = 0;
	for (size_t i = 0; i < count && ts->ahead_len > 0; i++) {
		size_t n = vector[i].iov_len < ts->ahead_len ? vector[i].iov_len : ts->ahead_len;
		memcpy(vector[i].iov_base, ts->ahead + ts->ahead_ofs, n);
		ts->ahead_ofs += n;
		ts->ahead_len -= n;
		taken += n;
	}
	if (ts->ahead_len == 0) {
		hpool_free(ts->ahead);
		ts->ahead = nullptr;
		ts->ahead_ofs = 0;
	}
	return taken;
}

} // namespace

struct rpc_tstream_next_vector_state {
	uint8_t *buf;
	size_t len;
	off_t ofs;
	size_t remaining;
	bool took_pending;
};

struct rpc_tstream_read_state {
	struct rpc_tstream_op op;
	struct rpc_tstream_state *transp;
	struct rpc_tstream_next_vector_state next_vector;
	struct iovec iov;
	struct rpc_direct_wait wait;
	ssize_t nread;
};

namespace {

// The next vector of a read into buf: one byte while nothing has come (so
// that the read waits), else what the stream holds already, as far as buf
// has room; what was pending beyond it is counted in remaining. The read
// ends short once what had arrived is taken: an RPC read returns what is
// there, it does not wait to fill the buffer.
int rpc_tstream_next_vector(struct tstream_context *stream, void *private_data, HPOOL_CTX *mem_ctx,
                            struct iovec **_vector, size_t *count)
{
	auto *state = static_cast<rpc_tstream_next_vector_state *>(private_data);
	*_vector = nullptr;
	*count = 0;
	if ((size_t)state->ofs == state->len || state->took_pending) {
		// full, or all that had arrived is taken: hand it back without
		// asking the stream again
		return 0;
	}
	ssize_t pending = tstream_pending_bytes(stream);
	if (pending == -1) {
		return -1;
	}
	if (pending == 0 && state->ofs != 0) {
		return 0; // a short read: hand back what arrived
	}
	size_t wanted;
	if (pending == 0) {
		wanted = 1; // wait for the first byte
	} else {
		size_t missing = state->len - (size_t)state->ofs;
		wanted = (size_t)pending;
		if (wanted > missing) {
			state->remaining = wanted - missing;
			wanted = missing;
		} else {
			state->took_pending = true;
		}
	}
	struct iovec *vector = hpool_array(mem_ctx, struct iovec, 1);
	if (vector == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	vector[0].iov_base = state->buf + state->ofs;
	vector[0].iov_len = wanted;
	state->ofs += (off_t)wanted;
	*_vector = vector;
	*count = 1;
	return 0;
}


struct kloop_req *rpc_tstream_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, uint8_t *data, size_t size,
                                        void *priv)
{
	auto *transp = static_cast<rpc_tstream_state *>(priv);
	struct rpc_tstream_read_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_tstream_read_state);
	if (req == nullptr || !take_transport(req, ev, transp, state)) {
		return req;
	}
	state->next_vector.buf = data;
	state->next_vector.len = size > UINT16_MAX ? UINT16_MAX : size;
	state->iov = {data, state->next_vector.len};
	if (size > 0 && transp->ahead_len > 0) {
		state->nread = (ssize_t)take_ahead(transp, &state->iov, 1);
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	if (size > 0 && direct_read(req, state, ev, &state->iov, 1, false)) {
		return kloop_req_is_in_progress(req) ? req : kloop_req_post(req, ev);
	}
	struct kloop_req *subreq = tstream_readv_pdu_queue_send(state, ev, transp->stream, transp->read_queue,
	                                                        rpc_tstream_next_vector, &state->next_vector);
	if (!arm_subreq(req, &state->op, subreq, ev, endtime_of(transp),
	                stream_op_done<rpc_tstream_read_state, &rpc_tstream_read_state::nread,
	                               tstream_readv_pdu_queue_recv>)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS rpc_tstream_read_recv(struct kloop_req *req, ssize_t *size)
{
	return stream_op_recv<rpc_tstream_read_state, &rpc_tstream_read_state::nread>(req, size);
}

} // namespace

struct rpc_tstream_write_state {
	struct rpc_tstream_op op;
	struct kloop_context *ev;
	struct rpc_tstream_state *transp;
	struct iovec iov;
	size_t sent_at_once;
	ssize_t nwritten;
};

namespace {


// Writes data whole: tried at once on an idle socket, the rest (or all)
// queued behind the other writes under the transport's time-out. A failed
// write drops the transport. data must outlive the request.
struct kloop_req *rpc_tstream_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const uint8_t *data, size_t size,
                                         void *priv)
{
	auto *transp = static_cast<rpc_tstream_state *>(priv);
	struct rpc_tstream_write_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_tstream_write_state);
	if (req == nullptr || !take_transport(req, ev, transp, state)) {
		return req;
	}
	state->ev = ev;
	state->iov.iov_base = const_cast<uint8_t *>(data);
	state->iov.iov_len = size;
	struct iovec *vector = &state->iov;
	size_t count = 1;
	if (size > 0 && direct_write(req, state, &vector, &count, size)) {
		return kloop_req_post(req, ev);
	}
	struct kloop_req *subreq =
	        tstream_writev_queue_send(state, ev, transp->stream, transp->write_queue, vector, count);
	if (!arm_subreq(req, &state->op, subreq, ev, endtime_of(transp),
	                stream_op_done<rpc_tstream_write_state, &rpc_tstream_write_state::nwritten,
	                               tstream_writev_queue_recv>)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS rpc_tstream_write_recv(struct kloop_req *req, ssize_t *sent)
{
	return stream_op_recv<rpc_tstream_write_state, &rpc_tstream_write_state::nwritten>(req, sent);
}

} // namespace

// ---- several buffers per operation (socket streams only) ----

struct rpc_tstream_readv_state {
	struct rpc_tstream_op op;
	struct rpc_tstream_state *transp;
	const struct iovec *vector;
	size_t count;
	size_t total;
	size_t ofs;
	bool took_pending;
	struct rpc_direct_wait wait;
	ssize_t nread;
};

struct rpc_tstream_writev_state {
	struct rpc_tstream_op op;
	struct rpc_tstream_state *transp;
	struct iovec *vector;
	size_t sent_at_once;
	ssize_t nwritten;
};

namespace {

// The one-buffer rules of rpc_tstream_next_vector over the buffers in turn:
// what is pending (at least one byte to wait for), at most what is missing.
int rpc_tstream_readv_next_vector(struct tstream_context *stream, void *private_data, HPOOL_CTX *mem_ctx,
                                  struct iovec **_vector, size_t *count)
{
	auto *state = static_cast<rpc_tstream_readv_state *>(private_data);
	*_vector = nullptr;
	*count = 0;
	if (state->ofs == state->total || state->took_pending) {
		return 0;
	}
	ssize_t pending = tstream_pending_bytes(stream);
	if (pending == -1) {
		return -1;
	}
	if (pending == 0 && state->ofs != 0) {
		return 0;
	}
	size_t missing = state->total - state->ofs;
	size_t wanted = pending == 0 ? 1 : (size_t)pending;
	if (pending != 0 && wanted <= missing) {
		state->took_pending = true;
	}
	if (wanted > missing) {
		wanted = missing;
	}
	// the buffers that cover [ofs, ofs + wanted)
	size_t first = 0;
	size_t skip = state->ofs;
	while (skip >= state->vector[first].iov_len) {
		skip -= state->vector[first].iov_len;
		first++;
	}
	size_t n = 0;
	for (size_t i = first, left = wanted + skip; left > 0; i++) {
		n++;
		left -= left < state->vector[i].iov_len ? left : state->vector[i].iov_len;
	}
	KORVI_BOUND(n < SIZE_MAX / sizeof(struct iovec)); // entries of a vector in memory
	struct iovec *vector = hpool_array(mem_ctx, struct iovec, n);
	if (vector == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	size_t left = wanted;
	for (size_t i = 0; i < n; i++) {
		const struct iovec &v = state->vector[first + i];
		size_t from = i == 0 ? skip : 0;
		size_t len = v.iov_len - from < left ? v.iov_len - from : left;
		vector[i].iov_base = static_cast<uint8_t *>(v.iov_base) + from;
		vector[i].iov_len = len;
		left -= len;
	}
	state->ofs += wanted;
	*_vector = vector;
	*count = n;
	return 0;
}

} // namespace

bool korvi::rpc::transport_can_keep_ahead(const struct rpc_cli_transport *transport) noexcept
{
	return transport != nullptr && transport->read_send == rpc_tstream_read_send;
}

bool korvi::rpc::transport_keep_ahead(struct rpc_cli_transport *transport, const uint8_t *data, size_t size) noexcept
{
	if (size == 0) {
		return true;
	}
	if (!transport_can_keep_ahead(transport)) {
		return false;
	}
	auto *ts = static_cast<rpc_tstream_state *>(transport->priv);
	// what is still kept came later in the stream than these bytes
	size_t total = 0;
	if (__builtin_add_overflow(size, ts->ahead_len, &total)) {
		return false;
	}
	uint8_t *p = hpool_array(ts, uint8_t, total);
	if (p == nullptr) {
		return false;
	}
	memcpy(p, data, size);
	if (ts->ahead_len > 0) {
		memcpy(p + size, ts->ahead + ts->ahead_ofs, ts->ahead_len);
	}
	hpool_free(ts->ahead);
	ts->ahead = p;
	ts->ahead_ofs = 0;
	ts->ahead_len += size;
	return true;
}

bool korvi::rpc::transport_has_vectors(const struct rpc_cli_transport *transport) noexcept
{
	return transport != nullptr && transport->read_send == rpc_tstream_read_send &&
	       static_cast<const rpc_tstream_state *>(transport->priv)->np == nullptr;
}

struct kloop_req *korvi::rpc::transport_readv_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                   struct rpc_cli_transport *transport, const struct iovec *vector,
                                                   size_t count) noexcept
{
	auto *transp = static_cast<rpc_tstream_state *>(transport->priv);
	struct rpc_tstream_readv_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_tstream_readv_state);
	if (req == nullptr || !take_transport(req, ev, transp, state)) {
		return req;
	}
	for (size_t i = 0; i < count; i++) {
		state->total += vector[i].iov_len;
	}
	if (state->total == 0) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (transp->ahead_len > 0) {
		state->nread = (ssize_t)take_ahead(transp, vector, count);
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	if (direct_read(req, state, ev, vector, count, true)) {
		return kloop_req_is_in_progress(req) ? req : kloop_req_post(req, ev);
	}
	KORVI_BOUND(count < SIZE_MAX / sizeof(struct iovec));
	struct iovec *copy = static_cast<struct iovec *>(hpool_memdup(state, vector, sizeof(struct iovec) * count));
	if (kloop_req_nomem(copy, req)) {
		return kloop_req_post(req, ev);
	}
	state->vector = copy;
	state->count = count;
	struct kloop_req *subreq = tstream_readv_pdu_queue_send(state, ev, transp->stream, transp->read_queue,
	                                                        rpc_tstream_readv_next_vector, state);
	if (!arm_subreq(req, &state->op, subreq, ev, endtime_of(transp),
	                stream_op_done<rpc_tstream_readv_state, &rpc_tstream_readv_state::nread,
	                               tstream_readv_pdu_queue_recv>)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS korvi::rpc::transport_readv_recv(struct kloop_req *req, ssize_t *received) noexcept
{
	return stream_op_recv<rpc_tstream_readv_state, &rpc_tstream_readv_state::nread>(req, received);
}

struct kloop_req *korvi::rpc::transport_writev_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                    struct rpc_cli_transport *transport, const struct iovec *vector,
                                                    size_t count) noexcept
{
	auto *transp = static_cast<rpc_tstream_state *>(transport->priv);
	struct rpc_tstream_writev_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_tstream_writev_state);
	if (req == nullptr || !take_transport(req, ev, transp, state)) {
		return req;
	}
	// the queue hands the vector to the stream only when its turn comes
	KORVI_BOUND(count < SIZE_MAX / sizeof(struct iovec));
	state->vector = static_cast<struct iovec *>(hpool_memdup(state, vector, sizeof(struct iovec) * count));
	if (kloop_req_nomem(state->vector, req)) {
		return kloop_req_post(req, ev);
	}
	size_t total = 0;
	for (size_t i = 0; i < count; i++) {
		total += vector[i].iov_len;
	}
	struct iovec *rest = state->vector;
	if (total > 0 && direct_write(req, state, &rest, &count, total)) {
		return kloop_req_post(req, ev);
	}
	struct kloop_req *subreq =
	        tstream_writev_queue_send(state, ev, transp->stream, transp->write_queue, rest, count);
	if (!arm_subreq(req, &state->op, subreq, ev, endtime_of(transp),
	                stream_op_done<rpc_tstream_writev_state, &rpc_tstream_writev_state::nwritten,
	                               tstream_writev_queue_recv>)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

ssize_t korvi::rpc::transport_try_write(struct rpc_cli_transport *transport, const uint8_t *data, size_t size,
                                        NTSTATUS *status) noexcept
{
	if (!transport_has_vectors(transport) || size == 0) {
		return 0;
	}
	auto *transp = static_cast<rpc_tstream_state *>(transport->priv);
	if (!rpc_tstream_is_connected(transp) || !direct_ok(transp, true)) {
		return 0;
	}
	struct iovec iov = {const_cast<uint8_t *>(data), size};
	ssize_t n = korvi::tsocket::bsd_try_writev(transp->stream, &iov, 1);
	if (n >= 0) {
		transp->just_written = (size_t)n == size;
		return n;
	}
	if (errno == EAGAIN) {
		return 0;
	}
	*status = map_nt_error_from_unix(errno);
	rpc_tstream_disconnect(transp);
	return -1;
}

NTSTATUS korvi::rpc::transport_writev_recv(struct kloop_req *req, ssize_t *sent) noexcept
{
	return stream_op_recv<rpc_tstream_writev_state, &rpc_tstream_writev_state::nwritten>(req, sent);
}

struct rpc_tstream_trans_state {
	struct rpc_tstream_op op;
	struct kloop_context *ev;
	struct rpc_tstream_state *transp;
	struct iovec req;
	uint32_t max_rdata_len;
	uint8_t *rep_buf;
	// the part of rep_buf still to read from the stream
	struct iovec rep;
	bool rep_given;
	// the bytes kept ahead filled the answer: the write ends the request
	bool rep_full;
};

namespace {

// The answer's one vector, handed out once.
int rpc_tstream_trans_next_vector(struct tstream_context *stream, void *private_data, HPOOL_CTX *mem_ctx,
                                  struct iovec **_vector, size_t *count)
{
	(void)stream;
	auto *state = static_cast<rpc_tstream_trans_state *>(private_data);
	*_vector = nullptr;
	*count = 0;
	if (state->rep_given) {
		return 0;
	}
	struct iovec *vector = hpool_array(mem_ctx, struct iovec, 1);
	if (vector == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	vector[0] = state->rep;
	state->rep_given = true;
	*_vector = vector;
	*count = 1;
	return 0;
}

void rpc_tstream_trans_writev_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_tstream_trans_state);
	int err;
	int ret = tstream_writev_queue_recv(subreq, &err);
	op_sub(&state->op, subreq, false);
	hpool_free(subreq);
	// The read may have ended the transaction already.
	if (ret < 0 && kloop_req_is_in_progress(req)) {
		NTSTATUS status = rpc_tstream_failure(state->transp, err);
		rpc_tstream_disconnect(state->transp, req);
		kloop_req_nterror(req, status);
		return;
	}
	if (ret >= 0 && state->rep_full) {
		kloop_req_done(req);
	}
}

void rpc_tstream_trans_readv_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_tstream_trans_state);
	int err;
	int ret = tstream_readv_pdu_queue_recv(subreq, &err);
	op_sub(&state->op, subreq, false);
	hpool_free(subreq);
	if (!kloop_req_is_in_progress(req)) {
		return; // the write failed first
	}
	if (ret < 0) {
		NTSTATUS status = rpc_tstream_failure(state->transp, err);
		rpc_tstream_disconnect(state->transp, req);
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

// A write and the read of its answer (at most max_rdata_len bytes). Over
// an idle named pipe the two go as one pipe transaction; otherwise as a
// plain write and a plain read, each queued behind the others. A failed
// read or write drops the transport. data must outlive the request.
struct kloop_req *rpc_tstream_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const uint8_t *data,
                                         size_t data_len, uint32_t max_rdata_len, void *priv)
{
	auto *transp = static_cast<rpc_tstream_state *>(priv);
	struct rpc_tstream_trans_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_tstream_trans_state);
	if (req == nullptr || !take_transport(req, ev, transp, state)) {
		return req;
	}
	state->ev = ev;
	state->req.iov_base = const_cast<uint8_t *>(data);
	state->req.iov_len = data_len;
	state->max_rdata_len = max_rdata_len;
	struct timeval endtime = endtime_of(transp);
	// Only an idle pipe can pair this write with its read; otherwise they go
	// as a plain write and a plain read, in queue order. Bytes kept ahead
	// are the answer's start: the read takes them first.
	if (transp->np != nullptr && transp->ahead_len == 0 && kloop_queue_length(transp->read_queue) == 0 &&
	    kloop_queue_length(transp->write_queue) == 0) {
		NTSTATUS status = transp->np->use_trans(transp->stream);
		if (!NT_STATUS_IS_OK(status)) {
			return nterror_posted(req, ev, status, __location__);
		}
	}
	struct kloop_req *subreq =
	        tstream_writev_queue_send(state, ev, transp->stream, transp->write_queue, &state->req, 1);
	if (!arm_subreq(req, &state->op, subreq, ev, endtime, rpc_tstream_trans_writev_done)) {
		return kloop_req_post(req, ev);
	}

	state->rep_buf = hpool_array(state, uint8_t, max_rdata_len == 0 ? 1 : max_rdata_len);
	if (kloop_req_nomem(state->rep_buf, req)) {
		return kloop_req_post(req, ev);
	}
	state->rep = {state->rep_buf, max_rdata_len};
	size_t kept = take_ahead(transp, &state->rep, 1);
	if (kept == max_rdata_len) {
		state->rep_full = true;
		return req;
	}
	state->rep = {state->rep_buf + kept, max_rdata_len - kept};
	subreq = tstream_readv_pdu_queue_send(state, ev, transp->stream, transp->read_queue,
	                                      rpc_tstream_trans_next_vector, state);
	if (!arm_subreq(req, &state->op, subreq, ev, endtime, rpc_tstream_trans_readv_done)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS rpc_tstream_trans_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **prdata, uint32_t *prdata_len)
{
	auto *state = kloop_req_data(req, struct rpc_tstream_trans_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*prdata = hpool_move(mem_ctx, &state->rep_buf);
	*prdata_len = state->max_rdata_len;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS rpc_transport_tstream_init(HPOOL_CTX *mem_ctx, struct tstream_context **stream,
                                    struct rpc_cli_transport **presult) noexcept
{
	struct rpc_cli_transport *result = hpool_zero(mem_ctx, struct rpc_cli_transport);
	if (result == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	auto *state = hpool_zero(result, struct rpc_tstream_state);
	if (state == nullptr) {
		hpool_free(result);
		return NT_STATUS_NO_MEMORY;
	}
	state->read_queue = kloop_queue_create(state, "read_queue");
	state->write_queue = kloop_queue_create(state, "write_queue");
	if (state->read_queue == nullptr || state->write_queue == nullptr) {
		hpool_free(result);
		return NT_STATUS_NO_MEMORY;
	}
	const korvi::rpc::np_stream_hooks *np = korvi::rpc::get_np_stream_hooks();
	if (np != nullptr && np->is_np(*stream)) {
		state->np = np;
		result->trans_send = rpc_tstream_trans_send;
		result->trans_recv = rpc_tstream_trans_recv;
	}
	state->stream = hpool_move(state, stream);
	state->timeout = RPCCLI_DEFAULT_TIMEOUT;
	hpool_set_destructor(state, rpc_tstream_state_destructor);
	result->priv = state;
	result->read_send = rpc_tstream_read_send;
	result->read_recv = rpc_tstream_read_recv;
	result->write_send = rpc_tstream_write_send;
	result->write_recv = rpc_tstream_write_recv;
	result->is_connected = rpc_tstream_is_connected;
	result->set_timeout = rpc_tstream_set_timeout;
	*presult = result;
	return NT_STATUS_OK;
}

NTSTATUS rpc_transport_sock_init(HPOOL_CTX *mem_ctx, int fd, struct rpc_cli_transport **presult) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		close(fd);
		return NT_STATUS_NO_MEMORY;
	}
	struct tstream_context *stream = nullptr;
	if (ev_set_blocking(fd, false) != 0 || tstream_bsd_existing_socket(frame, fd, &stream) != 0) {
		NTSTATUS status = map_nt_error_from_unix(errno);
		close(fd);
		hpool_free(frame);
		return status;
	}
	NTSTATUS status = rpc_transport_tstream_init(mem_ctx, &stream, presult);
	hpool_free(frame); // a stream not taken over closes the socket
	return status;
}
