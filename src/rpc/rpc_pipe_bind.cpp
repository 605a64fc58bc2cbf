// The bind: the bind, alter-context and third-leg packets, and the
// negotiation that drives the security context through them until the
// context is accepted and the fragment sizes are agreed. It is apart
// because its state machine runs once per pipe and shares nothing with a
// request's but the exchange it sends each leg through.
#include "rpc/rpc_pipe_internal.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"
#include "kloop/posted.h"
#include "os/narrow.h"

using korvi::kloop::nterror_posted;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

using namespace korvi::rpc::pipe;

bool check_bind_response(const struct dcerpc_bind_ack *r, const struct ndr_syntax_id *transfer) noexcept
{
	if (r->secondary_address_size == 0) {
		DEBUG(4, ("Ignoring length check -- ASU bug (server didn't fill in the pipe name correctly)"));
	}
	if (r->num_results < 1 || r->ctx_list == nullptr) {
		return false;
	}
	const struct dcerpc_ack_ctx *ctx = &r->ctx_list[0];
	if (!ndr_syntax_id_equal(transfer, &ctx->syntax)) {
		DEBUG(2, ("bind_rpc_pipe: transfer syntax differs\n"));
		return false;
	}
	if (r->num_results != 1 || ctx->result != DCERPC_BIND_ACK_RESULT_ACCEPTANCE) {
		// a rejected context leaves nothing to call through
		DEBUG(2, ("bind_rpc_pipe: bind denied results: %d reason: %x\n", r->num_results, ctx->reason.value));
		return false;
	}
	DEBUG(5, ("check_bind_response: accepted!\n"));
	return true;
}

NTSTATUS create_bind_or_alt_ctx_internal(HPOOL_CTX *mem_ctx, enum dcerpc_pkt_type ptype, uint32_t rpc_call_id,
                                         const struct ndr_syntax_id *abstract, const struct ndr_syntax_id *transfer,
                                         const DATA_BLOB *auth_info, bool client_hdr_signing, DATA_BLOB *blob) noexcept
{
	if (abstract == nullptr || transfer == nullptr || blob == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// No trailer is an empty one.
	const DATA_BLOB none = data_blob_null;
	if (auth_info == nullptr) {
		auth_info = &none;
	}
	if (auth_info->length > 0 && auth_info->length < DCERPC_AUTH_TRAILER_LENGTH) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// The header's auth length is 16 bits: a longer token cannot be sent.
	uint16_t auth_len = 0;
	if (auth_info->length > 0 && !korvi::narrow_to(auth_info->length - DCERPC_AUTH_TRAILER_LENGTH, &auth_len)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	uint8_t pfc_flags = DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST;
	if (client_hdr_signing && ptype == DCERPC_PKT_BIND) {
		pfc_flags |= DCERPC_PFC_FLAG_SUPPORT_HEADER_SIGN;
	}
	struct dcerpc_ctx_list ctx_list = {};
	ctx_list.context_id = 0;
	ctx_list.num_transfer_syntaxes = 1;
	ctx_list.abstract_syntax = *abstract;
	ctx_list.transfer_syntaxes = const_cast<struct ndr_syntax_id *>(transfer);
	union dcerpc_payload u = {};
	u.bind.max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
	u.bind.max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
	u.bind.assoc_group_id = 0;
	u.bind.num_contexts = 1;
	u.bind.ctx_list = &ctx_list;
	u.bind.auth_info = *auth_info;
	NTSTATUS status = dcerpc_push_ncacn_packet(mem_ctx, ptype, pfc_flags, auth_len, rpc_call_id, &u, blob);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to marshall bind/alter ncacn_packet.\n"));
	}
	return status;
}

NTSTATUS create_bind_request(HPOOL_CTX *mem_ctx, struct pipe_auth_data *auth, uint32_t rpc_call_id,
                             const struct ndr_syntax_id *abstract, const struct ndr_syntax_id *transfer,
                             const DATA_BLOB *auth_token, bool client_hdr_signing, DATA_BLOB *rpc_out) noexcept
{
	DATA_BLOB auth_info = data_blob_null;
	if (auth_token != nullptr && auth_token->length > 0) {
		NTSTATUS status = dcerpc_push_dcerpc_auth(mem_ctx, auth->auth_type, auth->auth_level, 0,
		                                          auth->auth_context_id, auth_token, &auth_info);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	NTSTATUS status = create_bind_or_alt_ctx_internal(mem_ctx, DCERPC_PKT_BIND, rpc_call_id, abstract, transfer,
	                                                  &auth_info, client_hdr_signing, rpc_out);
	hpool_free(auth_info.data);
	return status;
}

NTSTATUS create_alter_context_request(HPOOL_CTX *mem_ctx, struct pipe_auth_data *auth, uint32_t rpc_call_id,
                                      const struct ndr_syntax_id *abstract, const struct ndr_syntax_id *transfer,
                                      const DATA_BLOB *auth_token, DATA_BLOB *rpc_out) noexcept
{
	DATA_BLOB auth_info = data_blob_null;
	NTSTATUS status = dcerpc_push_dcerpc_auth(mem_ctx, auth->auth_type, auth->auth_level, 0, auth->auth_context_id,
	                                          auth_token, &auth_info);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	// header signing is offered on the bind only
	status = create_bind_or_alt_ctx_internal(mem_ctx, DCERPC_PKT_ALTER, rpc_call_id, abstract, transfer, &auth_info,
	                                         false, rpc_out);
	hpool_free(auth_info.data);
	return status;
}

NTSTATUS create_rpc_bind_auth3(HPOOL_CTX *mem_ctx, struct pipe_auth_data *auth, uint32_t rpc_call_id,
                               const DATA_BLOB *auth_token, DATA_BLOB *rpc_out) noexcept
{
	union dcerpc_payload u = {};
	u.auth3._pad = 0;
	NTSTATUS status = dcerpc_push_dcerpc_auth(mem_ctx, auth->auth_type, auth->auth_level, 0, auth->auth_context_id,
	                                          auth_token, &u.auth3.auth_info);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	// the trailer holds its header and the token; the packet's auth length counts the token alone
	const size_t auth_len = u.auth3.auth_info.length - DCERPC_AUTH_TRAILER_LENGTH;
	if (u.auth3.auth_info.length < DCERPC_AUTH_TRAILER_LENGTH || auth_len > UINT16_MAX) {
		hpool_free(u.auth3.auth_info.data);
		return NT_STATUS_INVALID_PARAMETER;
	}
	status = dcerpc_push_ncacn_packet(mem_ctx, DCERPC_PKT_AUTH3, DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST,
	                                  (uint16_t)auth_len, rpc_call_id, &u, rpc_out);
	hpool_free(u.auth3.auth_info.data);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("create_bind_or_alt_ctx_internal: failed to marshall RPC_HDR_RB.\n"));
	}
	return status;
}

namespace {

NTSTATUS auth_update(struct pipe_auth_data *auth, HPOOL_CTX *mem_ctx, const DATA_BLOB *in, DATA_BLOB *out)
{
	const korvi::rpc::gensec_hooks *h = hooks_for(auth);
	if (h == nullptr) {
		return NT_STATUS_NOT_IMPLEMENTED;
	}
	return h->update(auth->auth_ctx, mem_ctx, in, out);
}

} // namespace

NTSTATUS create_generic_auth_rpc_bind_req(struct rpc_pipe_client *cli, HPOOL_CTX *mem_ctx, DATA_BLOB *auth_token,
                                          bool *client_hdr_signing) noexcept
{
	if (cli == nullptr || cli->auth == nullptr || auth_token == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct pipe_auth_data *auth = cli->auth;
	DEBUG(5, ("create_generic_auth_rpc_bind_req: generate first token\n"));
	DATA_BLOB empty = data_blob_null;
	*auth_token = data_blob_null;
	NTSTATUS status = auth_update(auth, mem_ctx, &empty, auth_token);
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		return status;
	}
	if (client_hdr_signing != nullptr) {
		const korvi::rpc::gensec_hooks *h = hooks_for(auth);
		*client_hdr_signing = auth->auth_level >= DCERPC_AUTH_LEVEL_INTEGRITY && h != nullptr &&
		                      h->have_feature != nullptr && h->have_feature(auth->auth_ctx, 0x40);
	}
	return status;
}

struct rpc_pipe_bind_state {
	struct kloop_context *ev;
	struct rpc_pipe_client *cli;
	struct kloop_req *sub;
	DATA_BLOB rpc_out;
	bool auth3;
	uint32_t rpc_call_id;
};

namespace {

void rpc_pipe_bind_step_one_done(struct kloop_req *subreq);

// Sends an ALTER with token (expecting ALTER_RESP) or an AUTH3 with it.
void rpc_bind_next_leg(struct kloop_req *req, enum dcerpc_pkt_type ptype, const DATA_BLOB *token)
{
	auto *state = kloop_req_data(req, struct rpc_pipe_bind_state);
	struct pipe_auth_data *auth = state->cli->auth;
	hpool_free(state->rpc_out.data);
	state->rpc_out = data_blob_null;
	uint8_t expected;
	NTSTATUS status;
	if (ptype == DCERPC_PKT_AUTH3) {
		status = create_rpc_bind_auth3(state, auth, state->rpc_call_id, token, &state->rpc_out);
		state->auth3 = true;
		expected = DCERPC_PKT_AUTH3;
	} else {
		status = create_alter_context_request(state, auth, state->rpc_call_id, &state->cli->abstract_syntax,
		                                      &state->cli->transfer_syntax, token, &state->rpc_out);
		expected = DCERPC_PKT_ALTER_RESP;
	}
	if (kloop_req_nterror(req, status)) {
		return;
	}
	struct kloop_req *subreq =
	        rpc_api_pipe_send(state, state->ev, state->cli, &state->rpc_out, expected, state->rpc_call_id);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, rpc_pipe_bind_step_one_done, req);
}

// The answer to a bind leg (the BIND, then each ALTER; an AUTH3 gets
// none): the accepted transfer syntax is checked, the fragment sizes are
// taken (both at least 1432, else the transport is dropped), the server's
// auth trailer must keep our type, level and context id, and its token
// goes to the security context: MORE_PROCESSING_REQUIRED sends an ALTER,
// a last token of ours an AUTH3, none ends the bind. Header signing starts
// when both sides ask for it.
void rpc_pipe_bind_step_one_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_pipe_bind_state);
	struct pipe_auth_data *pauth = state->cli->auth;
	struct ncacn_packet *pkt = nullptr;
	NTSTATUS status = rpc_api_pipe_recv(subreq, state, &pkt, nullptr);
	hpool_free(subreq);
	state->sub = nullptr;
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(3, ("rpc_pipe_bind: %s bind request returned %s\n", rpccli_peer_text(state, state->cli),
		          nt_errstr(status)));
		kloop_req_nterror(req, status);
		return;
	}
	if (state->auth3) {
		kloop_req_done(req);
		return;
	}
	if (pkt == nullptr) {
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	if (!check_bind_response(&pkt->u.bind_ack, &state->cli->transfer_syntax)) {
		DEBUG(2, ("rpc_pipe_bind: check_bind_response failed.\n"));
		kloop_req_nterror(req, NT_STATUS_BUFFER_TOO_SMALL);
		return;
	}
	// Fragments below the smallest size every peer must take make
	// requests of no progress.
	if (pkt->u.bind_ack.max_xmit_frag < 1432 || pkt->u.bind_ack.max_recv_frag < 1432) {
		drop_transport(state->cli);
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	uint16_t frag = pkt->u.bind_ack.max_xmit_frag < pkt->u.bind_ack.max_recv_frag ? pkt->u.bind_ack.max_xmit_frag
	                                                                              : pkt->u.bind_ack.max_recv_frag;
	state->cli->max_xmit_frag = frag;
	state->cli->max_recv_frag = pkt->u.bind_ack.max_recv_frag;

	if (pauth->auth_type == DCERPC_AUTH_TYPE_NONE) {
		kloop_req_done(req);
		return;
	}
	if (pkt->auth_length == 0) {
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	struct dcerpc_auth auth;
	status = dcerpc_pull_auth_trailer(pkt, state, &pkt->u.bind_ack.auth_info, &auth, nullptr, true);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("Failed to pull dcerpc auth: %s.\n", nt_errstr(status)));
		kloop_req_nterror(req, status);
		return;
	}
	if (auth.auth_type != pauth->auth_type) {
		DEBUG(0, (__location__ " Auth type %u mismatch expected %u.\n", auth.auth_type, pauth->auth_type));
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	if (auth.auth_level != pauth->auth_level) {
		DEBUG(0, (__location__ " Auth level %u mismatch expected %u.\n", auth.auth_level, pauth->auth_level));
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	if (auth.auth_context_id != pauth->auth_context_id) {
		DEBUG(0, (__location__ " Auth context id %u mismatch expected %u.\n", auth.auth_context_id,
		          pauth->auth_context_id));
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	if ((pkt->pfc_flags & DCERPC_PFC_FLAG_SUPPORT_HEADER_SIGN) && pauth->client_hdr_signing) {
		pauth->hdr_signing = true;
		const korvi::rpc::gensec_hooks *h = hooks_for(pauth);
		if (h != nullptr && h->want_feature != nullptr) {
			h->want_feature(pauth->auth_ctx, 0x40);
		}
	}
	DATA_BLOB token = data_blob_null;
	status = auth_update(pauth, state, &auth.credentials, &token);
	if (NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		rpc_bind_next_leg(req, DCERPC_PKT_ALTER, &token);
		return;
	}
	if (kloop_req_nterror(req, status)) {
		return;
	}
	if (token.length == 0) {
		kloop_req_done(req);
		return;
	}
	rpc_bind_next_leg(req, DCERPC_PKT_AUTH3, &token);
}

} // namespace

struct kloop_req *rpc_pipe_bind_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_pipe_client *cli,
                                     struct pipe_auth_data *auth) noexcept
{
	struct rpc_pipe_bind_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_pipe_bind_state);
	if (req == nullptr) {
		return nullptr;
	}
	if (cli == nullptr || auth == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	DEBUG(5, ("Bind RPC Pipe: %s auth_type %u, auth_level %u\n", rpccli_peer_text(state, cli),
	          (unsigned)auth->auth_type, (unsigned)auth->auth_level));
	state->ev = ev;
	state->cli = cli;
	state->rpc_call_id = rpc_call_id_next();
	// The new authentication may be the pipe's current one or hang under it:
	// it leaves the old one before that is freed.
	struct pipe_auth_data *old_auth = cli->auth;
	cli->auth = hpool_move(cli, &auth);
	if (old_auth != cli->auth) {
		hpool_free(old_auth);
	}
	if (korvi::kloop::watch_for_req(state, req, ev, &state->cli, &state->sub) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}

	struct pipe_auth_data *pauth = cli->auth;
	if (pauth->auth_level == DCERPC_AUTH_LEVEL_PACKET) {
		// level packet would send no verifier at all
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	DATA_BLOB auth_token = data_blob_null;
	if (pauth->auth_type != DCERPC_AUTH_TYPE_NONE) {
		NTSTATUS status = create_generic_auth_rpc_bind_req(cli, state, &auth_token, &pauth->client_hdr_signing);
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			return nterror_posted(req, ev, status, __location__);
		}
	}
	NTSTATUS status =
	        create_bind_request(state, pauth, state->rpc_call_id, &cli->abstract_syntax, &cli->transfer_syntax,
	                            &auth_token, pauth->client_hdr_signing, &state->rpc_out);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	struct kloop_req *subreq =
	        rpc_api_pipe_send(state, ev, cli, &state->rpc_out, DCERPC_PKT_BIND_ACK, state->rpc_call_id);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, rpc_pipe_bind_step_one_done, req);
	return req;
}

NTSTATUS rpc_pipe_bind_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS rpc_pipe_bind(struct rpc_pipe_client *cli, struct pipe_auth_data *auth) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	if (frame == nullptr) {
		return status;
	}
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	if (ev != nullptr) {
		struct kloop_req *req = rpc_pipe_bind_send(frame, ev, cli, auth);
		if (req != nullptr && kloop_req_poll_ntstatus(req, ev, &status)) {
			status = rpc_pipe_bind_recv(req);
		}
	}
	hpool_free(frame);
	return status;
}
