// Reads and writes of an exact number of bytes over a transport whose
// operations may stop short. They are apart because the exchange, the
// request batches and outside callers all need exactly this loop, and it
// knows nothing of packets: a short stream is its only failure of its own.
#include "rpc/rpc_pipe_internal.h"
#include "kloop/posted.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

using korvi::kloop::nterror_posted;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

using namespace korvi::rpc::pipe;

struct rpc_rw_state {
	struct kloop_context *ev;
	struct rpc_cli_transport *transport;
	// the transport's operation in flight
	struct kloop_req *sub;
	uint8_t *data;
	size_t size;
	size_t done;
	bool write;
};

namespace {

void rpc_rw_next(struct kloop_req *req);

void rpc_rw_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_rw_state);
	ssize_t n = 0;
	NTSTATUS status =
	        state->write ? state->transport->write_recv(subreq, &n) : state->transport->read_recv(subreq, &n);
	hpool_free(subreq);
	state->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	if (n <= 0 && !state->write) {
		// a stream that ends before the bytes of a fragment did
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	state->done += (size_t)n;
	if (state->done >= state->size) {
		kloop_req_done(req);
		return;
	}
	rpc_rw_next(req);
}

void rpc_rw_next(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct rpc_rw_state);
	struct kloop_req *subreq =
	        state->write ? state->transport->write_send(state, state->ev, state->data + state->done,
	                                                    state->size - state->done, state->transport->priv)
	                     : state->transport->read_send(state, state->ev, state->data + state->done,
	                                                   state->size - state->done, state->transport->priv);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, rpc_rw_done, req);
}

} // namespace

namespace korvi::rpc::pipe {

struct kloop_req *rpc_rw_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_cli_transport *transport,
                              uint8_t *data, size_t size, bool write)
{
	struct rpc_rw_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_rw_state);
	if (req == nullptr) {
		return nullptr;
	}
	DEBUG(5, ("%s: data_to_%s: %zu\n", write ? "rpc_write_send" : "rpc_read_send", write ? "write" : "read", size));
	state->ev = ev;
	state->transport = transport;
	state->data = data;
	state->size = size;
	state->write = write;
	if (transport == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_CONNECTION_DISCONNECTED, __location__);
	}
	if (size == 0) {
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	// A transport of this library freed while the bytes wait (with its
	// pipe, or dropped from it) ends the request, which must not ask the
	// freed record for its operation's end; a caller's own record may be no
	// chunk to watch.
	if (korvi::rpc::transport_can_keep_ahead(transport) &&
	    korvi::kloop::watch_for_req(state, req, ev, &state->transport, &state->sub) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	rpc_rw_next(req);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

} // namespace korvi::rpc::pipe

struct kloop_req *rpc_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_cli_transport *transport,
                                uint8_t *data, size_t size) noexcept
{
	return rpc_rw_send(mem_ctx, ev, transport, data, size, false);
}

NTSTATUS rpc_read_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

struct kloop_req *rpc_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_cli_transport *transport,
                                 const uint8_t *data, size_t size) noexcept
{
	return rpc_rw_send(mem_ctx, ev, transport, const_cast<uint8_t *>(data), size, true);
}

NTSTATUS rpc_write_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}
