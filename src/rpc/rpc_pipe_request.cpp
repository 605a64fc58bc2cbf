// Requests: a stub cut into fragments with their verification trailer and
// auth footers, batched or written as vectors of header and stub slice, the
// last one sent through the exchange. It is apart because its sizing and
// batching change for speed on their own, and the binding handle's raw call
// is nothing but a request started from here.
#include "ndr/typed_fn.h"
#include "rpc/rpc_pipe_internal.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "os/assert.h"
#include "os/narrow.h"
#include "util/blob/byteorder.h"

#include "hpool/hpool_internal.h"
#include "kloop/posted.h"

#include <cstring>

using korvi::kloop::nterror_posted;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

using namespace korvi::rpc::pipe;

namespace {

// From the integrity level up, the trailer after the stub that lets the
// server check what the header does not protect: the header-signing
// bitmask and the presentation context until verified once, the header
// fields while the header is not signed. Left empty when nothing needs
// saying; padded so that it starts 4-aligned. The verify_* flags note what
// it carries: a good reply marks those verified for the later calls.
NTSTATUS create_verification_trailer(struct rpc_api_pipe_req_state *state)
{
	struct pipe_auth_data *a = state->cli->auth;
	if (a == nullptr || a->auth_level < DCERPC_AUTH_LEVEL_INTEGRITY) {
		return NT_STATUS_OK;
	}
	struct dcerpc_sec_vt cmds[3] = {};
	uint16_t n = 0;
	if (!a->verified_bitmask1) {
		cmds[n].command = DCERPC_SEC_VT_COMMAND_BITMASK1;
		cmds[n].u.bitmask1 = a->client_hdr_signing ? DCERPC_SEC_VT_CLIENT_SUPPORTS_HEADER_SIGNING : 0;
		n++;
		state->verify_bitmask1 = true;
	}
	if (!state->cli->verified_pcontext) {
		cmds[n].command = DCERPC_SEC_VT_COMMAND_PCONTEXT;
		cmds[n].u.pcontext.abstract_syntax = state->cli->abstract_syntax;
		cmds[n].u.pcontext.transfer_syntax = state->cli->transfer_syntax;
		n++;
		state->verify_pcontext = true;
	}
	if (!a->hdr_signing) {
		cmds[n].command = DCERPC_SEC_VT_COMMAND_HEADER2;
		cmds[n].u.header2.ptype = DCERPC_PKT_REQUEST;
		cmds[n].u.header2.drep[0] = DCERPC_DREP_LE;
		cmds[n].u.header2.call_id = state->call_id;
		cmds[n].u.header2.context_id = 0;
		cmds[n].u.header2.opnum = state->op_num;
		n++;
	}
	if (n == 0) {
		return NT_STATUS_OK;
	}
	cmds[n - 1].command |= DCERPC_SEC_VT_COMMAND_END;
	struct dcerpc_sec_verification_trailer t = {};
	const uint8_t magic[8] = DCERPC_SEC_VT_MAGIC;
	memcpy(t.magic, magic, sizeof(magic));
	t.count.count = n;
	t.commands = cmds;
	if (DEBUGLEVEL_CLASS[DBGC_ALL] >= 10) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_dcerpc_sec_verification_trailer>, "&t", &t);
	}
	DATA_BLOB blob;
	enum ndr_err_code err =
	        ndr_push_struct_blob(&blob, state, &t, korvi::ndr::push_fn<ndr_push_dcerpc_sec_verification_trailer>);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		return ndr_map_error2ntstatus(err);
	}
	size_t align = state->req_data->length % 4;
	if (align == 0) {
		state->req_trailer = blob;
		return NT_STATUS_OK;
	}
	static const uint8_t zeros[4] = {};
	DATA_BLOB t2 = data_blob_null;
	if (!data_blob_append(state, &t2, zeros, 4 - align) || !data_blob_append(state, &t2, blob.data, blob.length)) {
		return NT_STATUS_NO_MEMORY;
	}
	state->req_trailer = t2;
	return NT_STATUS_OK;
}

// Fragments of these levels carry no auth trailer (none, or no pipe auth).
bool no_auth_trailer(const struct pipe_auth_data *a)
{
	return a == nullptr || a->auth_level == DCERPC_AUTH_LEVEL_NONE || a->auth_level == DCERPC_AUTH_LEVEL_CONNECT;
}

// The request header the packet builder makes for a request without object
// UUID, written in place (24 bytes, little-endian).
void put_request_header(uint8_t *h, uint8_t flags, size_t frag_len, size_t auth_len, uint32_t call_id,
                        size_t alloc_hint, uint16_t opnum)
{
	h[0] = 5;
	h[1] = 0;
	h[2] = DCERPC_PKT_REQUEST;
	h[3] = flags;
	h[4] = DCERPC_DREP_LE;
	h[5] = h[6] = h[7] = 0;
	// The caller passes dcerpc_guess_sizes's frag_len, at most max_xmit_frag
	// (a uint16_t), and auth_len below it; rpc_api_pipe_req_start refuses
	// a stub and trailer above UINT32_MAX.
	KORVI_BOUND(frag_len <= UINT16_MAX);
	KORVI_BOUND(auth_len <= UINT16_MAX);
	KORVI_BOUND(alloc_hint <= UINT32_MAX);
	korvi::store_le16(h + DCERPC_FRAG_LEN_OFFSET, (uint16_t)frag_len);
	korvi::store_le16(h + DCERPC_AUTH_LEN_OFFSET, (uint16_t)auth_len);
	korvi::store_le32(h + DCERPC_CALL_ID_OFFSET, call_id);
	korvi::store_le32(h + DCERPC_NCACN_PAYLOAD_OFFSET, (uint32_t)alloc_hint);
	korvi::store_le16(h + DCERPC_NCACN_PAYLOAD_OFFSET + 4, 0); // context id
	korvi::store_le16(h + DCERPC_NCACN_PAYLOAD_OFFSET + 6, opnum);
}

// Builds the next request fragment into state->rpc_out, replacing the
// last one: as much of the stub, then of the verification trailer, as
// max_xmit_frag leaves room for beside the auth footer; FIRST on the first
// fragment, LAST when nothing is left (*is_last_frag), signed or sealed as
// the pipe's auth level wants. A failure ends the request: the sent
// counters may have moved on already.
NTSTATUS prepare_next_frag(struct rpc_api_pipe_req_state *state, bool *is_last_frag)
{
	size_t data_left = state->req_data->length - state->req_data_sent;
	size_t trailer_left = state->req_trailer.length - state->req_trailer_sent;
	size_t total_left = data_left + trailer_left;
	if (total_left < data_left || total_left < trailer_left) {
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	struct pipe_auth_data none = {};
	none.auth_type = DCERPC_AUTH_TYPE_NONE;
	none.auth_level = DCERPC_AUTH_LEVEL_NONE;
	struct pipe_auth_data *auth = state->cli->auth != nullptr ? state->cli->auth : &none;
	size_t data_thistime, frag_len, auth_len, pad_len;
	NTSTATUS status = dcerpc_guess_sizes(auth, DCERPC_REQUEST_LENGTH, total_left, state->cli->max_xmit_frag,
	                                     &data_thistime, &frag_len, &auth_len, &pad_len);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	KORVI_ASSERT(data_thistime <= total_left);
	uint8_t flags = 0;
	if (state->req_data_sent == 0) {
		flags |= DCERPC_PFC_FLAG_FIRST;
	}
	if (data_thistime == total_left) {
		flags |= DCERPC_PFC_FLAG_LAST;
	}
	hpool_free(state->rpc_out.data);
	state->rpc_out = data_blob_null;
	size_t data_part = data_thistime < data_left ? data_thistime : data_left;
	// a fragment carries at most what its 16-bit length can say
	KORVI_BOUND(data_part <= data_thistime && data_thistime <= UINT16_MAX);
	size_t trailer_part = data_thistime - data_part;
	if (no_auth_trailer(auth) && DEBUGLEVEL_CLASS[DBGC_ALL] < 10) {
		// header and stub in one buffer of the fragment's size (the packet
		// builder's bytes; it is only needed to print the header)
		size_t len = DCERPC_REQUEST_LENGTH + data_part + trailer_part;
		uint8_t *out = hpool_array(state, uint8_t, len);
		if (out == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		put_request_header(out, flags, frag_len, auth_len, state->call_id, total_left, state->op_num);
		if (data_part > 0) {
			memcpy(out + DCERPC_REQUEST_LENGTH, state->req_data->data + state->req_data_sent, data_part);
		}
		if (trailer_part > 0) {
			memcpy(out + DCERPC_REQUEST_LENGTH + data_part,
			       state->req_trailer.data + state->req_trailer_sent, trailer_part);
		}
		state->rpc_out = data_blob_const(out, len);
	} else {
		union dcerpc_payload u = {};
		// rpc_api_pipe_req_start refuses a stub and trailer above UINT32_MAX
		KORVI_BOUND(total_left <= UINT32_MAX);
		u.request.alloc_hint = (uint32_t)total_left;
		u.request.context_id = 0;
		u.request.opnum = state->op_num;
		// dcerpc_guess_sizes keeps auth_len below frag_len, at most
		// max_xmit_frag (a uint16_t)
		KORVI_BOUND(frag_len <= UINT16_MAX);
		KORVI_BOUND(auth_len <= UINT16_MAX);
		status = dcerpc_push_ncacn_packet(state, DCERPC_PKT_REQUEST, flags, (uint16_t)auth_len, state->call_id,
		                                  &u, &state->rpc_out);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		dcerpc_set_frag_length(&state->rpc_out, (uint16_t)frag_len);
		if (!blob_append(state, &state->rpc_out, state->req_data->data + state->req_data_sent, data_part) ||
		    !blob_append(state, &state->rpc_out, state->req_trailer.data + state->req_trailer_sent,
		                 trailer_part)) {
			return NT_STATUS_NO_MEMORY;
		}
	}
	// Parts of a stub and trailer that rpc_api_pipe_req_start kept below
	// UINT32_MAX.
	KORVI_BOUND(data_part <= UINT32_MAX);
	KORVI_BOUND(trailer_part <= UINT32_MAX);
	state->req_data_sent += (uint32_t)data_part;
	state->req_trailer_sent += (uint32_t)trailer_part;
	switch (auth->auth_level) {
	case DCERPC_AUTH_LEVEL_NONE:
	case DCERPC_AUTH_LEVEL_CONNECT:
		break;
	case DCERPC_AUTH_LEVEL_INTEGRITY:
	case DCERPC_AUTH_LEVEL_PRIVACY:
		status = dcerpc_add_auth_footer(auth, pad_len, &state->rpc_out);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		break;
	default:
		return NT_STATUS_INVALID_PARAMETER;
	}
	*is_last_frag = (flags & DCERPC_PFC_FLAG_LAST) != 0;
	return NT_STATUS_OK;
}

void rpc_api_pipe_req_write_done(struct kloop_req *subreq);
void rpc_api_pipe_req_done(struct kloop_req *subreq);
void rpc_api_pipe_req_send_frag(struct kloop_req *req);

void rpc_api_pipe_req_exchange_last(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_req_state);
	struct kloop_req *subreq =
	        rpc_api_pipe_send(state, state->ev, state->cli, &state->rpc_out, DCERPC_PKT_RESPONSE, state->call_id);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, rpc_api_pipe_req_done, req);
}

// Fragments per vector write: a header and a stub slice each, within the
// stream's vector limit.
constexpr size_t kReqVectorFrags = 480;

// Whether the fragments before the last can go out as vectors: no auth
// trailer to sign or seal (then there is no verification trailer either)
// and a stream that writes vectors.
bool req_vectors_ok(const struct rpc_api_pipe_req_state *state)
{
	return no_auth_trailer(state->cli->auth) && state->req_trailer.length == 0 &&
	       korvi::rpc::transport_has_vectors(state->cli->transport);
}

// Lays out the next fragments before the last (at most kReqVectorFrags) as
// header and stub slice pairs in frag_iov; their headers are the packet
// builder's, with flags, frag_length and alloc_hint set per fragment.
// Returns how many, 0 when only the last is left.
NTSTATUS gather_req_frags(struct rpc_api_pipe_req_state *state, size_t *count)
{
	*count = 0;
	// rpc_api_pipe_req_start refuses a max_xmit_frag below
	// DCERPC_REQUEST_LENGTH + 56
	uint16_t max_frag = state->cli->max_xmit_frag;
	KORVI_BOUND(max_frag >= DCERPC_REQUEST_LENGTH + 56);
	size_t max_data = size_t(max_frag) - DCERPC_REQUEST_LENGTH;
	if (state->req_data->length - state->req_data_sent <= max_data) {
		return NT_STATUS_OK;
	}
	if (state->frag_hdrs == nullptr) {
		state->frag_hdrs = hpool_array(state, uint8_t, kReqVectorFrags * DCERPC_REQUEST_LENGTH);
		state->frag_iov = hpool_array(state, struct iovec, 2 * kReqVectorFrags);
		if (state->frag_hdrs == nullptr || state->frag_iov == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
	}
	union dcerpc_payload u = {};
	// rpc_api_pipe_req_start refuses a stub above UINT32_MAX
	size_t data_left = state->req_data->length - state->req_data_sent;
	KORVI_BOUND(data_left <= UINT32_MAX);
	u.request.alloc_hint = (uint32_t)data_left;
	u.request.context_id = 0;
	u.request.opnum = state->op_num;
	DATA_BLOB header = data_blob_null;
	NTSTATUS status = dcerpc_push_ncacn_packet(state, DCERPC_PKT_REQUEST, 0, 0, state->call_id, &u, &header);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	KORVI_ASSERT(header.length == DCERPC_REQUEST_LENGTH);
	size_t n = 0;
	size_t total = 0;
	for (; n < kReqVectorFrags; n++) {
		size_t left = state->req_data->length - state->req_data_sent;
		if (left <= max_data) {
			break;
		}
		uint8_t *h = state->frag_hdrs + n * DCERPC_REQUEST_LENGTH;
		memcpy(h, header.data, DCERPC_REQUEST_LENGTH);
		h[3] = state->req_data_sent == 0 ? DCERPC_PFC_FLAG_FIRST : 0;
		KORVI_BOUND(left <= UINT32_MAX);
		korvi::store_le16(h + DCERPC_FRAG_LEN_OFFSET, (uint16_t)(DCERPC_REQUEST_LENGTH + max_data));
		korvi::store_le32(h + DCERPC_NCACN_PAYLOAD_OFFSET, (uint32_t)left);
		state->frag_iov[2 * n] = {h, DCERPC_REQUEST_LENGTH};
		state->frag_iov[2 * n + 1] = {const_cast<uint8_t *>(state->req_data->data) + state->req_data_sent,
		                              max_data};
		state->req_data_sent += (uint32_t)max_data;
		total += DCERPC_REQUEST_LENGTH + max_data;
	}
	hpool_free(header.data);
	DEBUG(5, ("rpc_write_send: data_to_write: %zu\n", total));
	*count = 2 * n;
	return NT_STATUS_OK;
}

void rpc_api_pipe_req_vector_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	ssize_t sent = 0;
	NTSTATUS status = korvi::rpc::transport_writev_recv(subreq, &sent);
	hpool_free(subreq);
	kloop_req_data(req, struct rpc_api_pipe_req_state)->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	rpc_api_pipe_req_send_frag(req);
}

// Prepares fragments and writes those before the last in batches of up to
// 256 KiB, one write each (or, without auth trailers, as vectors of header
// and stub slice); the last one goes through the exchange.
void rpc_api_pipe_req_send_frag(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_req_state);
	if (req_vectors_ok(state)) {
		size_t count = 0;
		NTSTATUS status = gather_req_frags(state, &count);
		if (kloop_req_nterror(req, status)) {
			return;
		}
		if (count > 0) {
			struct kloop_req *subreq = korvi::rpc::transport_writev_send(
			        state, state->ev, state->cli->transport, state->frag_iov, count);
			if (kloop_req_nomem(subreq, req)) {
				return;
			}
			state->sub = subreq;
			kloop_req_set_callback(subreq, rpc_api_pipe_req_vector_done, req);
			return;
		}
	}
	hpool_free(state->batch.data);
	state->batch = data_blob_null;
	for (;;) {
		bool is_last = false;
		NTSTATUS status = prepare_next_frag(state, &is_last);
		if (kloop_req_nterror(req, status)) {
			return;
		}
		if (is_last) {
			state->last_ready = true;
			break;
		}
		if (!data_blob_append(state, &state->batch, state->rpc_out.data, state->rpc_out.length)) {
			kloop_req_oom(req);
			return;
		}
		if (state->batch.length >= 256 * 1024) {
			break;
		}
	}
	if (state->batch.length == 0) {
		rpc_api_pipe_req_exchange_last(req);
		return;
	}
	struct kloop_req *subreq =
	        rpc_rw_send(state, state->ev, state->cli->transport, state->batch.data, state->batch.length, true);
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, rpc_api_pipe_req_write_done, req);
}

void rpc_api_pipe_req_write_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_api_pipe_req_state);
	NTSTATUS status = kloop_req_simple_recv_ntstatus(subreq);
	hpool_free(subreq);
	state->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	if (state->last_ready) {
		rpc_api_pipe_req_exchange_last(req);
		return;
	}
	rpc_api_pipe_req_send_frag(req);
}

void rpc_api_pipe_req_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_api_pipe_req_state);
	// only the byte order of the reply is needed from its last packet
	const struct ncacn_packet *pkt = kloop_req_data(subreq, struct rpc_api_pipe_state)->pkt;
	bool big_endian = pkt != nullptr && !(pkt->drep[0] & DCERPC_DREP_LE);
	NTSTATUS status = rpc_api_pipe_recv(subreq, state, nullptr, &state->reply_pdu);
	hpool_free(subreq);
	state->sub = nullptr;
	if (kloop_req_nterror(req, status)) {
		return;
	}
	state->big_endian = big_endian;
	if (state->cli->auth != nullptr) {
		if (state->verify_bitmask1) {
			state->cli->auth->verified_bitmask1 = true;
		}
		if (state->verify_pcontext) {
			state->cli->verified_pcontext = true;
		}
	}
	kloop_req_done(req);
}

} // namespace

namespace korvi::rpc::pipe {

// A request over req_data, or (req_data NULL) over in_data, which its state
// then keeps.
struct kloop_req *rpc_api_pipe_req_start(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_pipe_client *cli,
                                         uint16_t op_num, const DATA_BLOB *req_data, DATA_BLOB in_data)
{
	struct rpc_api_pipe_req_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_api_pipe_req_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->cli = cli;
	state->op_num = op_num;
	state->in_data = in_data;
	state->req_data = req_data != nullptr ? req_data : &state->in_data;
	state->call_id = rpc_call_id_next();
	if (cli->max_xmit_frag < DCERPC_REQUEST_LENGTH + 56) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	NTSTATUS status = create_verification_trailer(state);
	if (kloop_req_nterror(req, status)) {
		return kloop_req_post(req, ev);
	}
	// the sent counts and alloc_hint are 32-bit: a longer request would
	// wrap them and send the wrong bytes
	if (state->req_data->length > UINT32_MAX - state->req_trailer.length) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (korvi::kloop::watch_for_req(state, req, ev, &state->cli, &state->sub) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	rpc_api_pipe_req_send_frag(req);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

// Whether the request behind a raw call received a big-endian reply.
bool rpc_api_pipe_req_big_endian(struct kloop_req *req)
{
	return kloop_req_data(req, struct rpc_api_pipe_req_state)->big_endian;
}

} // namespace korvi::rpc::pipe

struct kloop_req *rpc_api_pipe_req_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_pipe_client *cli,
                                        uint16_t op_num, const DATA_BLOB *req_data) noexcept
{
	return rpc_api_pipe_req_start(mem_ctx, ev, cli, op_num, req_data, data_blob_null);
}

NTSTATUS rpc_api_pipe_req_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, DATA_BLOB *reply_pdu) noexcept
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_req_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		*reply_pdu = data_blob_null;
		kloop_req_received(req);
		return status;
	}
	reply_pdu->data = hpool_move(mem_ctx, &state->reply_pdu.data);
	reply_pdu->length = state->reply_pdu.length;
	kloop_req_received(req);
	return NT_STATUS_OK;
}
