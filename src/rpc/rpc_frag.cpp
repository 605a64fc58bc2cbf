// Fragment-at-a-time reading: completing one fragment of which the start is
// already held, and the combined send-and-read-the-header step. The pipe's
// own exchange reads ahead into one buffer instead; these serve callers
// that drive a transport one fragment at a time.
#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "os/assert.h"
#include "kloop/posted.h"
#include "kloop/req_watch.h"
#include "os/narrow.h"
#include "rpc/rpc_transport_internal.h"

using korvi::kloop::nterror_posted;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

// The pipe (or transport) a request reads over, which its caller may free
// while it waits: a watch then clears the pointer and ends the request with
// NT_STATUS_CONNECTION_DISCONNECTED, sub losing its callback.
struct get_complete_frag_state {
	struct kloop_context *ev;
	struct rpc_pipe_client *cli;
	struct kloop_req *sub;
	uint16_t frag_len;
	DATA_BLOB *pdu;
};

namespace {

// Grows the caller's blob in place; a blob without buffer gets one under
// the request's owner.
bool grow_pdu(HPOOL_CTX *owner, DATA_BLOB *pdu, size_t size)
{
	if (pdu->length >= size) {
		return true;
	}
	uint8_t *p = hpool_realloc(pdu->data != nullptr ? hpool_parent(pdu->data) : owner, pdu->data, uint8_t, size);
	if (p == nullptr) {
		return false;
	}
	pdu->data = p;
	pdu->length = size;
	return true;
}

void get_complete_frag_got_rest(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	NTSTATUS status = rpc_read_recv(subreq);
	hpool_free(subreq);
	kloop_req_data(req, struct get_complete_frag_state)->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

// The header is complete: reads what the fragment length says is missing.
// False when the request ended (done or failed) here.
bool get_complete_frag_read_rest(struct kloop_req *req, size_t received)
{
	auto *state = kloop_req_data(req, struct get_complete_frag_state);
	// the whole header is held: the fragment length is read from it
	KORVI_ASSERT(received >= DCERPC_NCACN_PAYLOAD_OFFSET && state->pdu->length >= received);
	state->frag_len = dcerpc_get_frag_length(state->pdu);
	if (state->frag_len < DCERPC_NCACN_PAYLOAD_OFFSET) {
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return false;
	}
	if (received >= state->frag_len) {
		kloop_req_done(req);
		return false;
	}
	if (!grow_pdu(hpool_parent(req), state->pdu, state->frag_len)) {
		kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		return false;
	}
	// the rest lands inside the buffer, after what is already held
	KORVI_ASSERT(received < state->frag_len && state->pdu->length >= state->frag_len);
	struct kloop_req *subreq = rpc_read_send(state, state->ev, state->cli->transport, state->pdu->data + received,
	                                         state->frag_len - received);
	if (kloop_req_nomem(subreq, req)) {
		return false;
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, get_complete_frag_got_rest, req);
	return true;
}

void get_complete_frag_got_header(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	NTSTATUS status = rpc_read_recv(subreq);
	hpool_free(subreq);
	kloop_req_data(req, struct get_complete_frag_state)->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	get_complete_frag_read_rest(req, DCERPC_NCACN_PAYLOAD_OFFSET);
}

} // namespace

struct kloop_req *get_complete_frag_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_pipe_client *cli,
                                         DATA_BLOB *pdu) noexcept
{
	struct get_complete_frag_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct get_complete_frag_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->cli = cli;
	state->frag_len = DCERPC_NCACN_PAYLOAD_OFFSET;
	state->pdu = pdu;
	if (cli == nullptr || pdu == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (korvi::kloop::watch_for_req(state, req, ev, &state->cli, &state->sub) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	size_t received = pdu->length;
	if (received < DCERPC_NCACN_PAYLOAD_OFFSET) {
		if (!grow_pdu(mem_ctx, pdu, DCERPC_NCACN_PAYLOAD_OFFSET)) {
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
		struct kloop_req *subreq = rpc_read_send(state, ev, cli->transport, pdu->data + received,
		                                         DCERPC_NCACN_PAYLOAD_OFFSET - received);
		if (kloop_req_nomem(subreq, req)) {
			return kloop_req_post(req, ev);
		}
		state->sub = subreq;
		kloop_req_set_callback(subreq, get_complete_frag_got_header, req);
		return req;
	}
	if (!get_complete_frag_read_rest(req, received)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

NTSTATUS get_complete_frag_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

struct cli_api_pipe_state {
	struct kloop_context *ev;
	struct rpc_cli_transport *transport;
	struct kloop_req *sub;
	uint8_t *rdata;
	uint32_t rdata_len;
};

namespace {

void cli_api_pipe_trans_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_api_pipe_state);
	NTSTATUS status = state->transport->trans_recv(subreq, state, &state->rdata, &state->rdata_len);
	hpool_free(subreq);
	state->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	kloop_req_done(req);
}

void cli_api_pipe_read_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_api_pipe_state);
	ssize_t received = 0;
	NTSTATUS status = state->transport->read_recv(subreq, &received);
	hpool_free(subreq);
	state->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	state->rdata_len = 0;
	if (received > 0 && !korvi::narrow_to(received, &state->rdata_len)) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	kloop_req_done(req);
}

void cli_api_pipe_write_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_api_pipe_state);
	NTSTATUS status = rpc_write_recv(subreq);
	hpool_free(subreq);
	state->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	state->rdata = hpool_array(state, uint8_t, DCERPC_NCACN_PAYLOAD_OFFSET);
	if (kloop_req_nomem(state->rdata, req)) {
		return;
	}
	// at most one header: the rest belongs to the fragment reader
	subreq = state->transport->read_send(state, state->ev, state->rdata, DCERPC_NCACN_PAYLOAD_OFFSET,
	                                     state->transport->priv);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, cli_api_pipe_read_done, req);
}

} // namespace

struct kloop_req *cli_api_pipe_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_cli_transport *transport,
                                    const uint8_t *data, size_t data_len, uint32_t max_rdata_len) noexcept
{
	struct cli_api_pipe_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_api_pipe_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->transport = transport;
	if (max_rdata_len < DCERPC_NCACN_PAYLOAD_OFFSET) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (transport == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_CONNECTION_DISCONNECTED, __location__);
	}
	// (a caller's own transport record may be no chunk to watch)
	if (korvi::rpc::transport_can_keep_ahead(transport) &&
	    korvi::kloop::watch_for_req(state, req, ev, &state->transport, &state->sub) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	struct kloop_req *subreq;
	if (transport->trans_send != nullptr) {
		subreq = transport->trans_send(state, ev, data, data_len, max_rdata_len, transport->priv);
		if (kloop_req_nomem(subreq, req)) {
			return kloop_req_post(req, ev);
		}
		state->sub = subreq;
		kloop_req_set_callback(subreq, cli_api_pipe_trans_done, req);
		return req;
	}
	subreq = rpc_write_send(state, ev, transport, data, data_len);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, cli_api_pipe_write_done, req);
	return req;
}

NTSTATUS cli_api_pipe_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **prdata, uint32_t *prdata_len) noexcept
{
	auto *state = kloop_req_data(req, struct cli_api_pipe_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*prdata = hpool_move(mem_ctx, &state->rdata);
	*prdata_len = state->rdata_len;
	kloop_req_received(req);
	return NT_STATUS_OK;
}
