// The RPC client pipe: the pipe record's queries, the packet helpers, the
// packet exchange with fragment validation and reassembly, bind, requests
// and the pipe's binding-handle operations.
#include "ndr/typed_fn.h"
#include "rpc/rpc_gensec_hooks.h"
#include "rpc/rpc_transport_internal.h"
#include "hpool/assert.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"

#include <algorithm>
#include <cstring>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

namespace {

// Replies whose first fragment announces less than this are sized from the
// announcement at once.
constexpr size_t RPC_HINT_PRESIZE_LIMIT = 0xF00000;

uint32_t call_id_counter = 0;

const korvi::rpc::gensec_hooks *hooks_for(const struct pipe_auth_data *auth)
{
	if (auth == nullptr || auth->auth_type == DCERPC_AUTH_TYPE_NONE || auth->auth_ctx == nullptr) {
		return nullptr;
	}
	return korvi::rpc::get_gensec_hooks();
}

void drop_transport(struct rpc_pipe_client *cli)
{
	hpool_free(cli->transport);
	cli->transport = nullptr;
}

} // namespace

// ---- the pipe record ----

uint32_t rpc_call_id_next(void) noexcept
{
	return ++call_id_counter;
}

bool rpccli_is_connected(struct rpc_pipe_client *rpc_cli) noexcept
{
	if (rpc_cli == nullptr || rpc_cli->transport == nullptr) {
		return false;
	}
	return rpc_cli->transport->is_connected(rpc_cli->transport->priv);
}

unsigned int rpccli_set_timeout(struct rpc_pipe_client *rpc_cli, unsigned int timeout) noexcept
{
	if (rpc_cli == nullptr || rpc_cli->transport == nullptr || rpc_cli->transport->set_timeout == nullptr) {
		return RPCCLI_DEFAULT_TIMEOUT;
	}
	unsigned int old = rpc_cli->transport->set_timeout(rpc_cli->transport->priv, timeout);
	return old == 0 ? RPCCLI_DEFAULT_TIMEOUT : old;
}

const char *rpccli_peer_text(HPOOL_CTX *mem_ctx, struct rpc_pipe_client *p) noexcept
{
	char *s = hpool_asprintf(mem_ctx, "host %s", p->desthost != nullptr ? p->desthost : "");
	return s != nullptr ? s : "pipe";
}

NTSTATUS cli_get_session_key(HPOOL_CTX *mem_ctx, struct rpc_pipe_client *cli, DATA_BLOB *session_key) noexcept
{
	if (session_key == nullptr || cli == nullptr || cli->auth == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB key = data_blob_null;
	if (cli->auth->auth_type == DCERPC_AUTH_TYPE_NONE) {
		key = cli->auth->transport_session_key;
	} else {
		const korvi::rpc::gensec_hooks *h = hooks_for(cli->auth);
		if (h == nullptr || h->session_key == nullptr) {
			return NT_STATUS_NOT_IMPLEMENTED;
		}
		return h->session_key(cli->auth->auth_ctx, mem_ctx, session_key);
	}
	if (key.data == nullptr) {
		return NT_STATUS_NO_USER_SESSION_KEY;
	}
	*session_key = data_blob_hpool_named(mem_ctx, key.data, key.length, "session key");
	if (session_key->data == nullptr && key.length > 0) {
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

// ---- packet helpers ----

NTSTATUS dcerpc_push_ncacn_packet(HPOOL_CTX *mem_ctx, enum dcerpc_pkt_type ptype, uint8_t pfc_flags,
                                  uint16_t auth_length, uint32_t call_id, union dcerpc_payload *u,
                                  DATA_BLOB *blob) noexcept
{
	struct ncacn_packet r = {};
	r.rpc_vers = 5;
	r.rpc_vers_minor = 0;
	r.ptype = ptype;
	r.pfc_flags = pfc_flags;
	r.drep[0] = DCERPC_DREP_LE;
	r.auth_length = auth_length;
	r.call_id = call_id;
	r.u = *u;
	enum ndr_err_code err = ndr_push_struct_blob(blob, mem_ctx, &r, korvi::ndr::push_fn<ndr_push_ncacn_packet>);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		return ndr_map_error2ntstatus(err);
	}
	if (blob->length > UINT16_MAX) {
		hpool_free(blob->data);
		*blob = data_blob_null;
		return NT_STATUS_INVALID_PARAMETER;
	}
	dcerpc_set_frag_length(blob, (uint16_t)blob->length);
	if (DEBUGLEVEL_CLASS[DBGC_ALL] >= 10) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_ncacn_packet>, "&r", &r);
	}
	return NT_STATUS_OK;
}

NTSTATUS dcerpc_pull_ncacn_packet(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, struct ncacn_packet *r) noexcept
{
	if (blob->length < DCERPC_NCACN_PAYLOAD_OFFSET) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	struct ndr_pull *ndr = ndr_pull_init_blob(blob, mem_ctx);
	if (ndr == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (!(blob->data[DCERPC_DREP_OFFSET] & DCERPC_DREP_LE)) {
		ndr->flags |= NDR_FLAG_BIGENDIAN;
	}
	if (blob->data[DCERPC_PFC_OFFSET] & DCERPC_PFC_FLAG_OBJECT_UUID) {
		ndr->flags |= NDR_FLAG_OBJECT_PRESENT;
	}
	enum ndr_err_code err = ndr_pull_ncacn_packet(ndr, NDR_SCALARS | NDR_BUFFERS, r);
	hpool_free(ndr);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		return ndr_map_error2ntstatus(err);
	}
	if (DEBUGLEVEL_CLASS[DBGC_ALL] >= 10) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_ncacn_packet>, "&r", r);
	}
	if (r->frag_length != blob->length) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	return NT_STATUS_OK;
}

NTSTATUS dcerpc_push_dcerpc_auth(HPOOL_CTX *mem_ctx, enum dcerpc_AuthType auth_type, enum dcerpc_AuthLevel auth_level,
                                 uint8_t auth_pad_length, uint32_t auth_context_id, const DATA_BLOB *credentials,
                                 DATA_BLOB *blob) noexcept
{
	struct dcerpc_auth r = {};
	r.auth_type = auth_type;
	r.auth_level = auth_level;
	r.auth_pad_length = auth_pad_length;
	r.auth_reserved = 0;
	r.auth_context_id = auth_context_id;
	r.credentials = *credentials;
	enum ndr_err_code err = ndr_push_struct_blob(blob, mem_ctx, &r, korvi::ndr::push_fn<ndr_push_dcerpc_auth>);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		return ndr_map_error2ntstatus(err);
	}
	return NT_STATUS_OK;
}

NTSTATUS dcerpc_guess_sizes(struct pipe_auth_data *auth, size_t header_len, size_t data_left, size_t max_xmit_frag,
                            size_t *data_to_send, size_t *frag_len, size_t *auth_len, size_t *pad_len) noexcept
{
	size_t max_len;
	switch (auth->auth_level) {
	case DCERPC_AUTH_LEVEL_NONE:
	case DCERPC_AUTH_LEVEL_CONNECT:
		max_len = max_xmit_frag - header_len;
		*data_to_send = data_left < max_len ? data_left : max_len;
		*pad_len = 0;
		*auth_len = 0;
		*frag_len = header_len + *data_to_send;
		return NT_STATUS_OK;
	case DCERPC_AUTH_LEVEL_INTEGRITY:
	case DCERPC_AUTH_LEVEL_PRIVACY:
		break;
	default:
		// level packet sends no verifier (refused), level call is unsupported
		return NT_STATUS_INVALID_PARAMETER;
	}
	max_len = max_xmit_frag - header_len - DCERPC_AUTH_TRAILER_LENGTH;
	switch (auth->auth_type) {
	case DCERPC_AUTH_TYPE_SPNEGO:
	case DCERPC_AUTH_TYPE_NTLMSSP:
	case DCERPC_AUTH_TYPE_KRB5:
	case DCERPC_AUTH_TYPE_SCHANNEL:
		break;
	default:
		return NT_STATUS_INVALID_PARAMETER;
	}
	const korvi::rpc::gensec_hooks *h = hooks_for(auth);
	if (h == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	*auth_len = h->sig_size(auth->auth_ctx, max_len & ~(size_t)(DCERPC_AUTH_PAD_ALIGNMENT - 1));
	if (*auth_len == 0 || *auth_len >= max_len) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	max_len -= *auth_len;
	max_len &= ~(size_t)(DCERPC_AUTH_PAD_ALIGNMENT - 1);
	*data_to_send = data_left < max_len ? data_left : max_len;
	*pad_len = (DCERPC_AUTH_PAD_ALIGNMENT - *data_to_send % DCERPC_AUTH_PAD_ALIGNMENT) % DCERPC_AUTH_PAD_ALIGNMENT;
	*frag_len = header_len + *data_to_send + *pad_len + DCERPC_AUTH_TRAILER_LENGTH + *auth_len;
	return NT_STATUS_OK;
}

namespace {

bool blob_append(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const void *data, size_t length)
{
	if (length == 0) {
		return true;
	}
	return data_blob_append(mem_ctx, blob, data, length);
}

} // namespace

NTSTATUS dcerpc_add_auth_footer(struct pipe_auth_data *auth, size_t pad_len, DATA_BLOB *rpc_out) noexcept
{
	if (auth->auth_type == DCERPC_AUTH_TYPE_NONE) {
		return NT_STATUS_OK;
	}
	static const uint8_t pad[DCERPC_AUTH_PAD_ALIGNMENT] = {};
	if (pad_len > sizeof(pad)) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (!blob_append(hpool_parent(rpc_out->data), rpc_out, pad, pad_len)) {
		return NT_STATUS_NO_MEMORY;
	}
	DATA_BLOB empty = data_blob_null;
	DATA_BLOB trailer;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = dcerpc_push_dcerpc_auth(frame, auth->auth_type, auth->auth_level, (uint8_t)pad_len,
	                                          auth->auth_context_id, &empty, &trailer);
	if (NT_STATUS_IS_OK(status) &&
	    !blob_append(hpool_parent(rpc_out->data), rpc_out, trailer.data, trailer.length)) {
		DEBUG(0, ("Failed to add %u bytes auth blob.\n", (unsigned)trailer.length));
		status = NT_STATUS_NO_MEMORY;
	}
	const korvi::rpc::gensec_hooks *h = hooks_for(auth);
	if (NT_STATUS_IS_OK(status) && h == nullptr) {
		status = NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB sig = data_blob_null;
	if (NT_STATUS_IS_OK(status)) {
		uint8_t *payload = rpc_out->data + DCERPC_REQUEST_LENGTH;
		size_t payload_len = rpc_out->length - DCERPC_REQUEST_LENGTH - DCERPC_AUTH_TRAILER_LENGTH;
		if (auth->auth_level == DCERPC_AUTH_LEVEL_PRIVACY) {
			status = h->seal_packet(auth->auth_ctx, frame, payload, payload_len, rpc_out->data,
			                        rpc_out->length, &sig);
		} else {
			status = h->sign_packet(auth->auth_ctx, frame, payload, payload_len, rpc_out->data,
			                        rpc_out->length, &sig);
		}
	}
	if (NT_STATUS_IS_OK(status) && !blob_append(hpool_parent(rpc_out->data), rpc_out, sig.data, sig.length)) {
		DEBUG(0, ("Failed to add %u bytes auth blob.\n", (unsigned)sig.length));
		status = NT_STATUS_NO_MEMORY;
	}
	hpool_free(frame);
	return status;
}

NTSTATUS dcerpc_check_auth(struct pipe_auth_data *auth, struct ncacn_packet *pkt, DATA_BLOB *pkt_trailer,
                           uint8_t header_size, DATA_BLOB *raw_pkt) noexcept
{
	if (raw_pkt->length != pkt->frag_length || header_size > pkt->frag_length ||
	    pkt_trailer->length + header_size > pkt->frag_length) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	switch (auth->auth_level) {
	case DCERPC_AUTH_LEVEL_PRIVACY:
		DEBUG(10, ("Requested Privacy.\n"));
		break;
	case DCERPC_AUTH_LEVEL_INTEGRITY:
		DEBUG(10, ("Requested Integrity.\n"));
		break;
	case DCERPC_AUTH_LEVEL_CONNECT:
		if (pkt->auth_length == 0) {
			return NT_STATUS_OK;
		}
		break;
	case DCERPC_AUTH_LEVEL_NONE:
		if (pkt->auth_length != 0) {
			DEBUG(3, ("Got non-zero auth len on non authenticated connection!\n"));
			return NT_STATUS_INVALID_PARAMETER;
		}
		return NT_STATUS_OK;
	default:
		DEBUG(3, ("Unimplemented Auth Level %d", auth->auth_level));
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (pkt->auth_length == 0) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct dcerpc_auth auth_info;
	uint32_t auth_length;
	NTSTATUS status = dcerpc_pull_auth_trailer(pkt, frame, pkt_trailer, &auth_info, &auth_length, false);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(frame);
		return status;
	}
	if (auth_info.auth_type != auth->auth_type || auth_info.auth_level != auth->auth_level ||
	    auth_info.auth_context_id != auth->auth_context_id) {
		hpool_free(frame);
		return NT_STATUS_INVALID_PARAMETER;
	}
	pkt_trailer->length -= auth_length;
	if (auth->auth_type != DCERPC_AUTH_TYPE_NONE) {
		DEBUG(10, ("GENSEC auth\n"));
		const korvi::rpc::gensec_hooks *h = hooks_for(auth);
		uint8_t *payload = raw_pkt->data + header_size;
		size_t whole_len = raw_pkt->length - auth_info.credentials.length;
		if (h == nullptr) {
			status = NT_STATUS_INVALID_PARAMETER;
		} else if (auth->auth_level == DCERPC_AUTH_LEVEL_PRIVACY) {
			status = h->unseal_packet(auth->auth_ctx, payload, pkt_trailer->length, raw_pkt->data,
			                          whole_len, &auth_info.credentials);
			if (NT_STATUS_IS_OK(status)) {
				memcpy(pkt_trailer->data, payload, pkt_trailer->length);
			}
		} else if (auth->auth_level == DCERPC_AUTH_LEVEL_INTEGRITY) {
			status = h->check_packet(auth->auth_ctx, payload, pkt_trailer->length, raw_pkt->data, whole_len,
			                         &auth_info.credentials);
		} else {
			status = NT_STATUS_INVALID_PARAMETER;
		}
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(frame);
			return status;
		}
	}
	pkt_trailer->length -= auth_info.auth_pad_length;
	hpool_free(frame);
	return NT_STATUS_OK;
}

// ---- exact reads and writes ----

struct rpc_rw_state {
	struct kloop_context *ev;
	struct rpc_cli_transport *transport;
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
	kloop_req_set_callback(subreq, rpc_rw_done, req);
}

struct kloop_req *rpc_rw_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_cli_transport *transport,
                              uint8_t *data, size_t size, bool write)
{
	struct rpc_rw_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_rw_state);
	if (req == nullptr) {
		return nullptr;
	}
	DEBUG(5, ("%s: data_to_%s: %u\n", write ? "rpc_write_send" : "rpc_read_send", write ? "write" : "read",
	          (unsigned)size));
	state->ev = ev;
	state->transport = transport;
	state->data = data;
	state->size = size;
	state->write = write;
	if (transport == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return kloop_req_post(req, ev);
	}
	if (size == 0) {
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	rpc_rw_next(req);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

} // namespace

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

// ---- the packet exchange ----

struct rpc_api_pipe_state {
	struct kloop_context *ev;
	struct rpc_pipe_client *cli;
	uint8_t expected_pkt_type;
	uint32_t call_id;
	DATA_BLOB incoming_frag;
	size_t frag_have;
	// bytes read ahead: fragments are cut from rbuf[rstart, rend)
	uint8_t *rbuf;
	size_t rcap;
	size_t rstart;
	size_t rend;
	struct ncacn_packet *pkt;
	DATA_BLOB reply_pdu;
	size_t reply_pdu_offset;
	uint8_t endianess;
	// A response without auth trailer has its body read straight into the
	// reply at reply_pdu_offset: its header, body length and the body bytes
	// in place so far.
	bool direct;
	uint8_t direct_hdr[DCERPC_RESPONSE_LENGTH];
	size_t direct_body;
	size_t direct_have;
	// The body length of the last such fragment: later fragments are guessed
	// to be as long, so that one read spreads several over header slots and
	// their places in the reply. The guesses of the read in flight start at
	// iov[slot_iov]; the read-ahead buffer may follow them.
	size_t guess_body;
	struct iovec *iov;
	uint8_t *slots;
	size_t iov_count;
	size_t slot_iov;
	size_t guesses;
	bool tail;
	// the packet, when a socket stream writes it in one operation
	struct iovec out;
};

namespace {

void rpc_api_pipe_next(struct kloop_req *req);

constexpr size_t kStreamingReadSize = 0x40000;
// Guessed fragments per scatter read: enough for the read size at the
// usual fragment sizes.
constexpr size_t kDirectGuesses = 64;
constexpr size_t kDirectIov = 2 * kDirectGuesses + 2;

// Fails the exchange; a protocol error and every failure that leaves the
// stream out of step drop the transport.
void api_pipe_fail(struct kloop_req *req, NTSTATUS status, bool drop)
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	if (drop) {
		drop_transport(state->cli);
	}
	kloop_req_nterror(req, status);
}

uint16_t header_u16(const uint8_t *hdr, size_t ofs)
{
	return hdr[DCERPC_DREP_OFFSET] & DCERPC_DREP_LE ? (uint16_t)(hdr[ofs] | hdr[ofs + 1] << 8)
	                                                : (uint16_t)(hdr[ofs] << 8 | hdr[ofs + 1]);
}

// The body length a response header announces.
size_t header_body(const uint8_t *hdr)
{
	DATA_BLOB head = data_blob_const(hdr, DCERPC_RESPONSE_LENGTH);
	return dcerpc_get_frag_length(&head) - DCERPC_RESPONSE_LENGTH;
}

uint32_t header_u32(const uint8_t *hdr, size_t ofs)
{
	uint32_t a = hdr[ofs], b = hdr[ofs + 1], c = hdr[ofs + 2], d = hdr[ofs + 3];
	return hdr[DCERPC_DREP_OFFSET] & DCERPC_DREP_LE ? a | b << 8 | c << 16 | d << 24
	                                                : a << 24 | b << 16 | c << 8 | d;
}

// A response is parsed from its header alone, field by field as the packet
// parser reads them in the sender's byte order; its stub stays where it was
// read, right behind the header or already in the reply, and its padding
// byte is a view of the header too (rpc_api_pipe_recv copies it when the
// packet leaves).
NTSTATUS pull_response_header(const uint8_t *hdr, size_t frag_length, const uint8_t *stub, struct ncacn_packet *pkt)
{
	pkt->rpc_vers = hdr[0];
	pkt->rpc_vers_minor = hdr[1];
	pkt->ptype = (enum dcerpc_pkt_type)hdr[2];
	pkt->pfc_flags = hdr[3];
	memcpy(pkt->drep, hdr + DCERPC_DREP_OFFSET, sizeof pkt->drep);
	pkt->frag_length = header_u16(hdr, DCERPC_FRAG_LEN_OFFSET);
	pkt->auth_length = header_u16(hdr, DCERPC_AUTH_LEN_OFFSET);
	pkt->call_id = header_u32(hdr, DCERPC_CALL_ID_OFFSET);
	pkt->u.response.alloc_hint = header_u32(hdr, DCERPC_NCACN_PAYLOAD_OFFSET);
	pkt->u.response.context_id = header_u16(hdr, DCERPC_NCACN_PAYLOAD_OFFSET + 4);
	pkt->u.response.cancel_count = hdr[DCERPC_NCACN_PAYLOAD_OFFSET + 6];
	pkt->u.response._pad = data_blob_const(hdr + DCERPC_NCACN_PAYLOAD_OFFSET + 7, 1);
	if (pkt->frag_length != frag_length) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	pkt->u.response.stub_and_verifier = data_blob_const(stub, frag_length - DCERPC_RESPONSE_LENGTH);
	return NT_STATUS_OK;
}

// A response's stub stays where it was read (it is copied into the reply
// right after the checks); every other packet is parsed whole.
NTSTATUS pull_fragment(HPOOL_CTX *mem_ctx, const DATA_BLOB *frag, struct ncacn_packet *pkt)
{
	if (frag->length < DCERPC_REQUEST_LENGTH || frag->data[2] != DCERPC_PKT_RESPONSE) {
		return dcerpc_pull_ncacn_packet(mem_ctx, frag, pkt);
	}
	return pull_response_header(frag->data, frag->length, frag->data + DCERPC_RESPONSE_LENGTH, pkt);
}

// A response with stub bytes and no auth trailer: the checks need its header
// only, so its body may go straight into the reply.
bool direct_candidate(const uint8_t *hdr)
{
	DATA_BLOB head = data_blob_const(hdr, DCERPC_RESPONSE_LENGTH);
	return hdr[2] == DCERPC_PKT_RESPONSE && dcerpc_get_frag_length(&head) > DCERPC_RESPONSE_LENGTH &&
	       header_u16(hdr, DCERPC_AUTH_LEN_OFFSET) == 0;
}

NTSTATUS validate_current_pdu(struct rpc_api_pipe_state *state, DATA_BLOB *rdata)
{
	struct ncacn_packet *pkt = state->pkt;
	struct rpc_pipe_client *cli = state->cli;
	*rdata = state->incoming_frag;
	if (pkt->ptype == DCERPC_PKT_BIND_ACK && !(pkt->pfc_flags & DCERPC_PFC_FLAG_LAST)) {
		DEBUG(5, (__location__ ": bug in server (AS/U?), setting fragment first/last ON.\n"));
		pkt->pfc_flags |= DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST;
	}
	NTSTATUS status;
	switch (pkt->ptype) {
	case DCERPC_PKT_BIND_NAK:
		DEBUG(1, (__location__ ": Bind NACK received from %s!\n", rpccli_peer_text(state, cli)));
		status = dcerpc_verify_ncacn_packet_header(pkt, DCERPC_PKT_BIND_NAK, 0,
		                                           DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST, 0);
		return NT_STATUS_IS_OK(status) ? NT_STATUS_NETWORK_ACCESS_DENIED : status;
	case DCERPC_PKT_BIND_ACK:
	case DCERPC_PKT_ALTER_RESP:
		status = dcerpc_verify_ncacn_packet_header(
		        pkt, (enum dcerpc_pkt_type)state->expected_pkt_type, pkt->u.bind_ack.auth_info.length,
		        DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST,
		        DCERPC_PFC_FLAG_CONC_MPX | DCERPC_PFC_FLAG_PENDING_CANCEL_OR_HDR_SIGNING);
		break;
	case DCERPC_PKT_RESPONSE: {
		status = dcerpc_verify_ncacn_packet_header(pkt, (enum dcerpc_pkt_type)state->expected_pkt_type,
		                                           pkt->u.response.stub_and_verifier.length, 0,
		                                           DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST);
		if (!NT_STATUS_IS_OK(status)) {
			break;
		}
		DATA_BLOB stub = pkt->u.response.stub_and_verifier;
		if (cli->auth == nullptr) {
			status = pkt->auth_length == 0 ? NT_STATUS_OK : NT_STATUS_INVALID_PARAMETER;
		} else {
			status =
			        dcerpc_check_auth(cli->auth, pkt, &stub, DCERPC_RESPONSE_LENGTH, &state->incoming_frag);
		}
		if (!NT_STATUS_IS_OK(status)) {
			break;
		}
		*rdata = stub;
		DEBUG(10, ("Got pdu len %lu, data_len %lu\n", (unsigned long)state->incoming_frag.length,
		           (unsigned long)rdata->length));
		if (state->reply_pdu.length == 0 && pkt->u.response.alloc_hint != 0 &&
		    pkt->u.response.alloc_hint < RPC_HINT_PRESIZE_LIMIT) {
			// sized once from the hint; later fragments append in place
			uint8_t *buf = hpool_array(state, uint8_t, pkt->u.response.alloc_hint);
			if (buf == nullptr) {
				DEBUG(0,
				      ("reply alloc hint %d too large to allocate\n", (int)pkt->u.response.alloc_hint));
				return NT_STATUS_NO_MEMORY;
			}
			state->reply_pdu = data_blob_const(buf, pkt->u.response.alloc_hint);
		}
		break;
	}
	case DCERPC_PKT_FAULT:
		status = dcerpc_verify_ncacn_packet_header(pkt, DCERPC_PKT_FAULT, 0,
		                                           DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST,
		                                           DCERPC_PFC_FLAG_DID_NOT_EXECUTE);
		if (!NT_STATUS_IS_OK(status)) {
			break;
		}
		if (pkt->call_id != state->call_id) {
			// a fault for another call means the stream is out of step
			return NT_STATUS_RPC_PROTOCOL_ERROR;
		}
		DEBUG(1, (__location__ ": RPC fault code %s received from %s!\n",
		          dcerpc_errstr(state, pkt->u.fault.status), rpccli_peer_text(state, cli)));
		return dcerpc_fault_to_nt_status(pkt->u.fault.status);
	default:
		DEBUG(0, (__location__ "Unknown packet type %u received from %s!\n", (unsigned)pkt->ptype,
		          rpccli_peer_text(state, cli)));
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, (__location__ ": Connection to %s got an unexpected RPC packet type - %u, expected %u: %s\n",
		          rpccli_peer_text(state, cli), (unsigned)pkt->ptype, (unsigned)state->expected_pkt_type,
		          nt_errstr(status)));
		return status;
	}
	if (pkt->call_id != state->call_id) {
		DEBUG(3, (__location__ ": Connection to %s got an unexpected RPC call_id - %u, not %u\n",
		          rpccli_peer_text(state, cli), pkt->call_id, state->call_id));
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	return NT_STATUS_OK;
}

// Room in the reply for need bytes. A reply that has run out of room grows
// geometrically, in one step as far as the fragment's alloc_hint still
// announces when that is believable (at least this fragment, within the
// reply bound): the sizes stay those that growing fragment by fragment
// would reach. False when need passes the bound or memory runs out (the
// caller then takes the fragment the ordinary way, which reports either).
bool reserve_reply(struct rpc_api_pipe_state *state, size_t need, const uint8_t *hdr)
{
	if (state->reply_pdu.length >= need) {
		return true;
	}
	if (need > RPC_MAX_REPLY_SIZE) {
		return false;
	}
	size_t target = state->reply_pdu_offset + header_u32(hdr, DCERPC_NCACN_PAYLOAD_OFFSET);
	if (target < need || target > RPC_MAX_REPLY_SIZE) {
		target = need;
	}
	// A hint is the peer's word: before the data has come it reserves no
	// more than the ordinary path presizes, and later no more than twice
	// what came.
	size_t believed = std::max<size_t>(RPC_HINT_PRESIZE_LIMIT, 2 * state->reply_pdu_offset);
	if (target > believed) {
		target = std::max(need, believed);
	}
	size_t grow = state->reply_pdu.length > 0 ? state->reply_pdu.length : need;
	while (grow < target) {
		grow *= 2;
	}
	if (grow > RPC_MAX_REPLY_SIZE) {
		grow = RPC_MAX_REPLY_SIZE;
	}
	uint8_t *p = hpool_realloc(state, state->reply_pdu.data, uint8_t, grow);
	if (p == nullptr && grow > need) {
		grow = need;
		p = hpool_realloc(state, state->reply_pdu.data, uint8_t, grow);
	}
	if (p == nullptr) {
		return false;
	}
	state->reply_pdu = data_blob_const(p, grow);
	return true;
}

// True when the reply goes on past this fragment. The fragment is either
// incoming_frag or, when direct, the header in direct_hdr with its body
// already in the reply; more tells that bytes were read behind it.
bool rpc_api_pipe_got_frag(struct kloop_req *req, bool direct, bool more)
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	hpool_free(state->pkt);
	state->pkt = hpool_zero(state, struct ncacn_packet);
	if (state->pkt == nullptr) {
		api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
		return false;
	}
	NTSTATUS status;
	if (direct) {
		size_t frag_length = DCERPC_RESPONSE_LENGTH + state->direct_body;
		status = pull_response_header(state->direct_hdr, frag_length,
		                              state->reply_pdu.data + state->reply_pdu_offset, state->pkt);
		// Only the length of the raw fragment is looked at: without an auth
		// trailer no check reads its bytes.
		state->incoming_frag = data_blob_const(nullptr, frag_length);
		state->frag_have = frag_length;
		KORVI_ASSERT(!NT_STATUS_IS_OK(status) || state->pkt->auth_length == 0);
	} else {
		status = pull_fragment(state->pkt, &state->incoming_frag, state->pkt);
	}
	if (!NT_STATUS_IS_OK(status)) {
		api_pipe_fail(req, status, true);
		return false;
	}
	DATA_BLOB rdata;
	status = validate_current_pdu(state, &rdata);
	DEBUG(10, ("rpc_api_pipe: got frag len of %u at offset %u: %s\n", (unsigned)state->frag_have,
	           (unsigned)state->reply_pdu_offset, nt_errstr(status)));
	if (!NT_STATUS_IS_OK(status)) {
		bool drop = state->pkt->ptype != DCERPC_PKT_FAULT ||
		            NT_STATUS_EQUAL(status, NT_STATUS_RPC_PROTOCOL_ERROR) ||
		            NT_STATUS_EQUAL(status, NT_STATUS_RPC_SEC_PKG_ERROR);
		api_pipe_fail(req, status, drop);
		return false;
	}
	if ((state->pkt->pfc_flags & DCERPC_PFC_FLAG_FIRST) && !(state->pkt->drep[0] & DCERPC_DREP_LE)) {
		DEBUG(10,
		      ("rpc_api_pipe: On %s PDU data format is big-endian.\n", rpccli_peer_text(state, state->cli)));
		state->endianess = 0x00;
	}
	if (state->endianess != state->pkt->drep[0]) {
		DEBUG(0, ("rpc_api_pipe: Error : Endianness changed from %s to %s\n",
		          state->endianess ? "little" : "big", state->pkt->drep[0] ? "little" : "big"));
		api_pipe_fail(req, NT_STATUS_RPC_PROTOCOL_ERROR, true);
		return false;
	}
	if (state->reply_pdu_offset + rdata.length > RPC_MAX_REPLY_SIZE) {
		api_pipe_fail(req, NT_STATUS_RPC_PROTOCOL_ERROR, true);
		return false;
	}
	size_t need = state->reply_pdu_offset + rdata.length;
	if (state->reply_pdu.length < need) {
		KORVI_ASSERT(!direct);
		size_t grow = need;
		if (grow < state->reply_pdu.length * 2) {
			grow = state->reply_pdu.length * 2; // amortised when no hint sized it
		}
		if (grow > RPC_MAX_REPLY_SIZE) {
			grow = RPC_MAX_REPLY_SIZE;
		}
		uint8_t *p = hpool_realloc(state, state->reply_pdu.data, uint8_t, grow);
		if (p == nullptr) {
			api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
			return false;
		}
		state->reply_pdu = data_blob_const(p, grow);
	}
	uint8_t *dest = state->reply_pdu.data + state->reply_pdu_offset;
	KORVI_ASSERT(!direct || rdata.data == dest);
	if (rdata.length > 0 && rdata.data != dest) {
		memcpy(dest, rdata.data, rdata.length);
	}
	state->reply_pdu_offset += rdata.length;
	state->frag_have = 0;
	if (state->pkt->ptype == DCERPC_PKT_RESPONSE && state->pkt->auth_length == 0 && rdata.length > 0) {
		state->guess_body = rdata.length;
	}
	if (state->pkt->pfc_flags & DCERPC_PFC_FLAG_LAST) {
		if (state->rend != state->rstart || more) {
			// bytes behind the last fragment: the stream is out of step
			api_pipe_fail(req, NT_STATUS_RPC_PROTOCOL_ERROR, true);
			return false;
		}
		if (state->reply_pdu.length > 2 * state->reply_pdu_offset + (1u << 20) && state->reply_pdu_offset > 0) {
			// an alloc_hint that promised much more than came: give the rest back
			uint8_t *p = hpool_realloc(state, state->reply_pdu.data, uint8_t, state->reply_pdu_offset);
			if (p != nullptr) {
				state->reply_pdu.data = p;
			}
		}
		state->reply_pdu.length = state->reply_pdu_offset;
		DEBUG(10, ("rpc_api_pipe: %s returned %u bytes.\n", rpccli_peer_text(state, state->cli),
		           (unsigned)state->reply_pdu.length));
		kloop_req_done(req);
		return false;
	}
	if (state->rcap < 0x10000) {
		// an answer in several fragments: read in larger pieces
		uint8_t *p = hpool_realloc(state, state->rbuf, uint8_t, 0x10000);
		if (p == nullptr) {
			api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
			return false;
		}
		state->rbuf = p;
		state->rcap = 0x10000;
	}
	return true;
}

// Everything the scatter reads need beyond the reply: the vector and slots,
// and a read-ahead buffer that holds a whole read. False when out of memory
// (the ordinary path then goes on).
bool direct_buffers(struct rpc_api_pipe_state *state)
{
	if (state->iov == nullptr) {
		state->iov = hpool_array(state, struct iovec, kDirectIov);
		if (state->iov == nullptr) {
			return false;
		}
	}
	if (state->slots == nullptr) {
		state->slots = hpool_array(state, uint8_t, kDirectGuesses * DCERPC_RESPONSE_LENGTH);
		if (state->slots == nullptr) {
			return false;
		}
	}
	if (state->rcap < kStreamingReadSize) {
		uint8_t *p = hpool_realloc(state, state->rbuf, uint8_t, kStreamingReadSize);
		if (p == nullptr) {
			return false;
		}
		state->rbuf = p;
		state->rcap = kStreamingReadSize;
	}
	return true;
}

// The incomplete fragment at rstart goes on straight into the reply: its
// header is kept, the body bytes read so far move to their place. False
// when that cannot be (the fragment is then read the ordinary way).
bool start_direct(struct rpc_api_pipe_state *state)
{
	size_t avail = state->rend - state->rstart;
	KORVI_ASSERT(avail >= DCERPC_RESPONSE_LENGTH);
	if (!korvi::rpc::transport_has_vectors(state->cli->transport) || !direct_buffers(state)) {
		return false;
	}
	const uint8_t *hdr = state->rbuf + state->rstart;
	size_t body = header_body(hdr);
	if (!reserve_reply(state, state->reply_pdu_offset + body, hdr)) {
		return false;
	}
	size_t have = avail - DCERPC_RESPONSE_LENGTH;
	KORVI_ASSERT(have < body);
	memcpy(state->direct_hdr, hdr, DCERPC_RESPONSE_LENGTH);
	memcpy(state->reply_pdu.data + state->reply_pdu_offset, hdr + DCERPC_RESPONSE_LENGTH, have);
	state->rstart = state->rend = 0;
	state->direct = true;
	state->direct_body = body;
	state->direct_have = have;
	state->guess_body = body;
	return true;
}

// Whether a read of the reply brought bytes; else the call fails and the
// transport is dropped (a read that ends without data leaves nothing to check).
bool read_brought_data(struct kloop_req *req, struct rpc_api_pipe_state *state, NTSTATUS status, ssize_t n)
{
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("get_complete_frag failed: %s\n", nt_errstr(status)));
		api_pipe_fail(req, status, true);
		return false;
	}
	if (n <= 0) {
		DEBUG(3, ("rpc_api_pipe: %s failed to return data.\n", rpccli_peer_text(state, state->cli)));
		api_pipe_fail(req, NT_STATUS_RPC_PROTOCOL_ERROR, true);
		return false;
	}
	return true;
}

void rpc_api_pipe_direct_done(struct kloop_req *subreq);

// One scatter read: the rest of the current body (if any) into the reply,
// then header slots each followed by a guessed body in the reply while the
// reply has room, then the read-ahead buffer for whatever else arrives.
void rpc_api_pipe_direct_read(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	size_t n = 0;
	size_t total = 0;
	size_t pos = state->reply_pdu_offset;
	bool last = false;
	if (state->direct) {
		size_t rest = state->direct_body - state->direct_have;
		state->iov[n++] = {state->reply_pdu.data + pos + state->direct_have, rest};
		total = rest;
		pos += state->direct_body;
		last = (state->direct_hdr[3] & DCERPC_PFC_FLAG_LAST) != 0;
	}
	state->slot_iov = n;
	state->guesses = 0;
	size_t g = state->guess_body;
	while (!last && g > 0 && state->guesses < kDirectGuesses &&
	       total + DCERPC_RESPONSE_LENGTH + g <= kStreamingReadSize && pos + g <= state->reply_pdu.length) {
		state->iov[n++] = {state->slots + state->guesses * DCERPC_RESPONSE_LENGTH, DCERPC_RESPONSE_LENGTH};
		state->iov[n++] = {state->reply_pdu.data + pos, g};
		pos += g;
		total += DCERPC_RESPONSE_LENGTH + g;
		state->guesses++;
	}
	state->tail = total < kStreamingReadSize;
	if (state->tail) {
		state->iov[n++] = {state->rbuf, kStreamingReadSize - total};
	}
	state->iov_count = n;
	if (state->cli->transport == nullptr) {
		api_pipe_fail(req, NT_STATUS_CONNECTION_DISCONNECTED, false);
		return;
	}
	struct kloop_req *subreq =
	        korvi::rpc::transport_readv_send(state, state->ev, state->cli->transport, state->iov, n);
	if (subreq == nullptr) {
		api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
		return;
	}
	kloop_req_set_callback(subreq, rpc_api_pipe_direct_done, req);
}

// The left bytes of the last read from iov[index] at offset ofs on belong to
// later fragments: they move to the read-ahead buffer, in stream order.
void spill_to_rbuf(struct rpc_api_pipe_state *state, size_t index, size_t ofs, size_t left)
{
	size_t end = state->tail ? state->iov_count - 1 : state->iov_count;
	size_t before = 0; // bytes from (index, ofs) up to the read-ahead buffer
	for (size_t i = index; i < end; i++) {
		before += state->iov[i].iov_len - (i == index ? ofs : 0);
	}
	if (before > left) {
		before = left;
	}
	size_t in_tail = left - before;
	KORVI_ASSERT(before + in_tail <= state->rcap);
	memmove(state->rbuf + before, state->rbuf, in_tail);
	size_t done = 0;
	for (size_t i = index; done < before; i++) {
		size_t from = i == index ? ofs : 0;
		size_t len = state->iov[i].iov_len - from;
		if (len > before - done) {
			len = before - done;
		}
		memcpy(state->rbuf + done, static_cast<uint8_t *>(state->iov[i].iov_base) + from, len);
		done += len;
	}
	state->rstart = 0;
	state->rend = before + in_tail;
}

void rpc_api_pipe_direct_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	ssize_t n = 0;
	NTSTATUS status = korvi::rpc::transport_readv_recv(subreq, &n);
	hpool_free(subreq);
	if (!read_brought_data(req, state, status, n)) {
		return;
	}
	size_t left = (size_t)n;
	if (state->direct) {
		size_t rest = state->direct_body - state->direct_have;
		size_t take = left < rest ? left : rest;
		state->direct_have += take;
		left -= take;
		if (state->direct_have < state->direct_body) {
			rpc_api_pipe_direct_read(req);
			return;
		}
		state->direct = false;
		if (!rpc_api_pipe_got_frag(req, true, left > 0)) {
			return;
		}
	}
	size_t g = state->guess_body;
	for (size_t i = 0; i < state->guesses && left > 0; i++) {
		size_t index = state->slot_iov + 2 * i;
		const uint8_t *hdr = state->slots + i * DCERPC_RESPONSE_LENGTH;
		size_t body = 0;
		if (left >= DCERPC_RESPONSE_LENGTH && direct_candidate(hdr)) {
			body = header_body(hdr);
		}
		if (body == 0 || body > g) {
			// not the fragment that was guessed: the ordinary path takes it
			spill_to_rbuf(state, index, 0, left);
			rpc_api_pipe_next(req);
			return;
		}
		left -= DCERPC_RESPONSE_LENGTH;
		size_t got = left < g ? left : g;
		memcpy(state->direct_hdr, hdr, DCERPC_RESPONSE_LENGTH);
		state->direct_body = body;
		if (got < body) {
			state->direct = true;
			state->direct_have = got;
			rpc_api_pipe_direct_read(req);
			return;
		}
		left -= body;
		if (got > body) {
			// a shorter fragment: what follows it sits in its guessed place
			spill_to_rbuf(state, index + 1, body, left);
			if (rpc_api_pipe_got_frag(req, true, false)) {
				rpc_api_pipe_next(req);
			}
			return;
		}
		if (!rpc_api_pipe_got_frag(req, true, left > 0)) {
			return;
		}
	}
	if (left > 0) {
		// every guess taken: the rest is at the start of the read-ahead buffer
		KORVI_ASSERT(state->tail);
		state->rstart = 0;
		state->rend = left;
	}
	rpc_api_pipe_next(req);
}

void rpc_api_pipe_read_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	ssize_t n = 0;
	NTSTATUS status = state->cli->transport != nullptr ? state->cli->transport->read_recv(subreq, &n)
	                                                   : NT_STATUS_CONNECTION_DISCONNECTED;
	hpool_free(subreq);
	if (!read_brought_data(req, state, status, n)) {
		return;
	}
	state->rend += (size_t)n;
	rpc_api_pipe_next(req);
}

// Cuts the next fragment from the bytes read ahead, reading more (as much
// as arrives, up to the buffer's room) when it is not complete yet. A
// response body that is still missing is read straight into the reply.
void rpc_api_pipe_next(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	size_t avail;
	size_t need;
	for (;;) {
		avail = state->rend - state->rstart;
		need = DCERPC_NCACN_PAYLOAD_OFFSET;
		if (avail >= DCERPC_NCACN_PAYLOAD_OFFSET) {
			DATA_BLOB head = data_blob_const(state->rbuf + state->rstart, avail);
			uint16_t frag_len = dcerpc_get_frag_length(&head);
			if (frag_len < DCERPC_NCACN_PAYLOAD_OFFSET) {
				api_pipe_fail(req, NT_STATUS_RPC_PROTOCOL_ERROR, true);
				return;
			}
			if (avail >= frag_len) {
				state->incoming_frag = data_blob_const(state->rbuf + state->rstart, frag_len);
				state->frag_have = frag_len;
				state->rstart += frag_len;
				if (!rpc_api_pipe_got_frag(req, false, false)) {
					return;
				}
				// a loop, not a call: one read can bring thousands of tiny fragments
				continue;
			}
			if (avail >= DCERPC_RESPONSE_LENGTH && direct_candidate(state->rbuf + state->rstart) &&
			    start_direct(state)) {
				rpc_api_pipe_direct_read(req);
				return;
			}
			need = frag_len;
		}
		break;
	}
	if (avail == 0 && state->guess_body > 0 && korvi::rpc::transport_has_vectors(state->cli->transport) &&
	    direct_buffers(state)) {
		// between fragments of a reply that goes straight in
		rpc_api_pipe_direct_read(req);
		return;
	}
	// A reply that goes on past its first fragment is read in large pieces:
	// one read then brings many fragments instead of two at a time.
	size_t want = state->reply_pdu_offset != 0 && need < kStreamingReadSize ? kStreamingReadSize : need;
	if (state->rcap - state->rstart < want) {
		memmove(state->rbuf, state->rbuf + state->rstart, avail);
		state->rend = avail;
		state->rstart = 0;
	}
	if (state->rcap < want) {
		size_t cap = want < 0x10000 ? 0x10000 : want;
		uint8_t *p = hpool_realloc(state, state->rbuf, uint8_t, cap);
		if (p == nullptr) {
			api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
			return;
		}
		state->rbuf = p;
		state->rcap = cap;
	}
	if (state->cli->transport == nullptr) {
		api_pipe_fail(req, NT_STATUS_CONNECTION_DISCONNECTED, false);
		return;
	}
	struct kloop_req *subreq = state->cli->transport->read_send(
	        state, state->ev, state->rbuf + state->rend, state->rcap - state->rend, state->cli->transport->priv);
	if (subreq == nullptr) {
		api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
		return;
	}
	kloop_req_set_callback(subreq, rpc_api_pipe_read_done, req);
}

void rpc_api_pipe_written(struct kloop_req *req, NTSTATUS status);

void rpc_api_pipe_write_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	NTSTATUS status = kloop_req_simple_recv_ntstatus(subreq);
	hpool_free(subreq);
	rpc_api_pipe_written(req, status);
}

void rpc_api_pipe_writev_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	ssize_t sent = 0;
	NTSTATUS status = korvi::rpc::transport_writev_recv(subreq, &sent);
	hpool_free(subreq);
	rpc_api_pipe_written(req, status);
}

void rpc_api_pipe_written(struct kloop_req *req, NTSTATUS status)
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("cli_api_pipe failed: %s\n", nt_errstr(status)));
		api_pipe_fail(req, status, true);
		return;
	}
	if (state->expected_pkt_type == DCERPC_PKT_AUTH3) {
		kloop_req_done(req);
		return;
	}
	state->rcap = 8192;
	state->rbuf = hpool_array(state, uint8_t, state->rcap);
	if (state->rbuf == nullptr) {
		api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
		return;
	}
	rpc_api_pipe_next(req);
}

} // namespace

struct kloop_req *rpc_api_pipe_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_pipe_client *cli,
                                    DATA_BLOB *data, uint8_t expected_pkt_type, uint32_t call_id) noexcept
{
	struct rpc_api_pipe_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_api_pipe_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->cli = cli;
	state->expected_pkt_type = expected_pkt_type;
	state->call_id = call_id;
	state->endianess = DCERPC_DREP_LE;
	if (data->length > cli->max_xmit_frag) {
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		return kloop_req_post(req, ev);
	}
	if (cli->transport == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return kloop_req_post(req, ev);
	}
	DEBUG(5, ("rpc_api_pipe: %s\n", rpccli_peer_text(state, cli)));
	struct kloop_req *subreq;
	if (korvi::rpc::transport_has_vectors(cli->transport) && data->length > 0) {
		// A socket stream writes it all in one operation, as far as it can
		// at once: the answer is then awaited right away.
		DEBUG(5, ("rpc_write_send: data_to_write: %u\n", (unsigned)data->length));
		NTSTATUS status = NT_STATUS_OK;
		ssize_t n = korvi::rpc::transport_try_write(cli->transport, data->data, data->length, &status);
		if (n < 0 || (size_t)n == data->length) {
			rpc_api_pipe_written(req, status);
			return kloop_req_is_in_progress(req) ? req : kloop_req_post(req, ev);
		}
		state->out = {data->data + n, data->length - (size_t)n};
		subreq = korvi::rpc::transport_writev_send(state, ev, cli->transport, &state->out, 1);
		if (kloop_req_nomem(subreq, req)) {
			return kloop_req_post(req, ev);
		}
		kloop_req_set_callback(subreq, rpc_api_pipe_writev_done, req);
		return req;
	}
	subreq = rpc_rw_send(state, ev, cli->transport, data->data, data->length, true);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, rpc_api_pipe_write_done, req);
	return req;
}

NTSTATUS rpc_api_pipe_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct ncacn_packet **ppkt,
                           DATA_BLOB *reply_pdu) noexcept
{
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	if (state->expected_pkt_type == DCERPC_PKT_AUTH3) {
		if (ppkt != nullptr) {
			*ppkt = nullptr;
		}
		if (reply_pdu != nullptr) {
			*reply_pdu = data_blob_null;
		}
		kloop_req_received(req);
		return NT_STATUS_OK;
	}
	if (reply_pdu != nullptr) {
		reply_pdu->data = hpool_move(mem_ctx, &state->reply_pdu.data);
		reply_pdu->length = state->reply_pdu.length;
	}
	if (ppkt != nullptr) {
		if (state->pkt != nullptr && state->pkt->ptype == DCERPC_PKT_RESPONSE) {
			// the stub was a view of the read buffer; it is in the reply
			state->pkt->u.response.stub_and_verifier = data_blob_null;
			DATA_BLOB *pad = &state->pkt->u.response._pad;
			if (pad->length > 0) {
				*pad = data_blob_hpool(state->pkt, pad->data, pad->length);
				if (pad->data == nullptr) {
					kloop_req_received(req);
					return NT_STATUS_NO_MEMORY;
				}
			}
		}
		*ppkt = hpool_move(mem_ctx, &state->pkt);
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS cli_pipe_validate_current_pdu(HPOOL_CTX *mem_ctx, struct rpc_pipe_client *cli, struct ncacn_packet *pkt,
                                       DATA_BLOB *pdu, uint8_t expected_pkt_type, uint32_t call_id, DATA_BLOB *rdata,
                                       DATA_BLOB *reply_pdu) noexcept
{
	auto *state = hpool_zero(mem_ctx, struct rpc_api_pipe_state);
	if (state == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	state->cli = cli;
	state->pkt = pkt;
	state->incoming_frag = *pdu;
	state->expected_pkt_type = expected_pkt_type;
	state->call_id = call_id;
	state->reply_pdu = *reply_pdu;
	NTSTATUS status = validate_current_pdu(state, rdata);
	if (state->reply_pdu.data != reply_pdu->data) {
		// sized from the first response's alloc hint
		reply_pdu->data = (uint8_t *)hpool_steal(mem_ctx, state->reply_pdu.data);
		reply_pdu->length = state->reply_pdu.length;
	}
	state->pkt = nullptr;
	hpool_free(state);
	return status;
}

// ---- bind ----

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
	uint16_t auth_len = auth_info->length > 0 ? (uint16_t)(auth_info->length - DCERPC_AUTH_TRAILER_LENGTH) : 0;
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
	status = dcerpc_push_ncacn_packet(mem_ctx, DCERPC_PKT_AUTH3, DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST,
	                                  (uint16_t)(u.auth3.auth_info.length - DCERPC_AUTH_TRAILER_LENGTH),
	                                  rpc_call_id, &u, rpc_out);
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
	kloop_req_set_callback(subreq, rpc_pipe_bind_step_one_done, req);
}

void rpc_pipe_bind_step_one_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_pipe_bind_state);
	struct pipe_auth_data *pauth = state->cli->auth;
	struct ncacn_packet *pkt = nullptr;
	NTSTATUS status = rpc_api_pipe_recv(subreq, state, &pkt, nullptr);
	hpool_free(subreq);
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
	DEBUG(5, ("Bind RPC Pipe: %s auth_type %u, auth_level %u\n", rpccli_peer_text(state, cli),
	          (unsigned)auth->auth_type, (unsigned)auth->auth_level));
	state->ev = ev;
	state->cli = cli;
	state->rpc_call_id = rpc_call_id_next();
	hpool_free(cli->auth);
	cli->auth = hpool_move(cli, &auth);

	struct pipe_auth_data *pauth = cli->auth;
	if (pauth->auth_level == DCERPC_AUTH_LEVEL_PACKET) {
		// level packet would send no verifier at all
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		return kloop_req_post(req, ev);
	}
	DATA_BLOB auth_token = data_blob_null;
	if (pauth->auth_type != DCERPC_AUTH_TYPE_NONE) {
		NTSTATUS status = create_generic_auth_rpc_bind_req(cli, state, &auth_token, &pauth->client_hdr_signing);
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			kloop_req_nterror(req, status);
			return kloop_req_post(req, ev);
		}
	}
	NTSTATUS status =
	        create_bind_request(state, pauth, state->rpc_call_id, &cli->abstract_syntax, &cli->transfer_syntax,
	                            &auth_token, pauth->client_hdr_signing, &state->rpc_out);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return kloop_req_post(req, ev);
	}
	struct kloop_req *subreq =
	        rpc_api_pipe_send(state, ev, cli, &state->rpc_out, DCERPC_PKT_BIND_ACK, state->rpc_call_id);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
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

// ---- requests ----

struct rpc_api_pipe_req_state {
	struct kloop_context *ev;
	struct rpc_pipe_client *cli;
	uint16_t op_num;
	uint32_t call_id;
	const DATA_BLOB *req_data;
	uint32_t req_data_sent;
	DATA_BLOB req_trailer;
	uint32_t req_trailer_sent;
	bool verify_bitmask1;
	bool verify_pcontext;
	DATA_BLOB rpc_out;
	DATA_BLOB batch;
	bool last_ready;
	DATA_BLOB reply_pdu;
	bool big_endian;
	// Fragments without auth trailer go out as their headers here and
	// slices of the stub, several in one vector write.
	uint8_t *frag_hdrs;
	struct iovec *frag_iov;
	// the stub, when the request is the binding handle's raw call
	DATA_BLOB in_data;
};

namespace {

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

void put_le16(uint8_t *p, size_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

void put_le32(uint8_t *p, size_t v)
{
	put_le16(p, v);
	put_le16(p + 2, v >> 16);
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
	put_le16(h + DCERPC_FRAG_LEN_OFFSET, frag_len);
	put_le16(h + DCERPC_AUTH_LEN_OFFSET, auth_len);
	put_le32(h + DCERPC_CALL_ID_OFFSET, call_id);
	put_le32(h + DCERPC_NCACN_PAYLOAD_OFFSET, alloc_hint);
	put_le16(h + DCERPC_NCACN_PAYLOAD_OFFSET + 4, 0); // context id
	put_le16(h + DCERPC_NCACN_PAYLOAD_OFFSET + 6, opnum);
}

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
		u.request.alloc_hint = (uint32_t)total_left;
		u.request.context_id = 0;
		u.request.opnum = state->op_num;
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
	size_t max_data = state->cli->max_xmit_frag - DCERPC_REQUEST_LENGTH;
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
	u.request.alloc_hint = (uint32_t)(state->req_data->length - state->req_data_sent);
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
		put_le16(h + DCERPC_FRAG_LEN_OFFSET, DCERPC_REQUEST_LENGTH + max_data);
		put_le32(h + DCERPC_NCACN_PAYLOAD_OFFSET, left);
		state->frag_iov[2 * n] = {h, DCERPC_REQUEST_LENGTH};
		state->frag_iov[2 * n + 1] = {const_cast<uint8_t *>(state->req_data->data) + state->req_data_sent,
		                              max_data};
		state->req_data_sent += (uint32_t)max_data;
		total += DCERPC_REQUEST_LENGTH + max_data;
	}
	hpool_free(header.data);
	DEBUG(5, ("rpc_write_send: data_to_write: %u\n", (unsigned)total));
	*count = 2 * n;
	return NT_STATUS_OK;
}

void rpc_api_pipe_req_vector_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	ssize_t sent = 0;
	NTSTATUS status = korvi::rpc::transport_writev_recv(subreq, &sent);
	hpool_free(subreq);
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
	kloop_req_set_callback(subreq, rpc_api_pipe_req_write_done, req);
}

void rpc_api_pipe_req_write_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_api_pipe_req_state);
	NTSTATUS status = kloop_req_simple_recv_ntstatus(subreq);
	hpool_free(subreq);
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

namespace {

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
		kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
		return kloop_req_post(req, ev);
	}
	NTSTATUS status = create_verification_trailer(state);
	if (kloop_req_nterror(req, status)) {
		return kloop_req_post(req, ev);
	}
	rpc_api_pipe_req_send_frag(req);
	if (!kloop_req_is_in_progress(req)) {
		return kloop_req_post(req, ev);
	}
	return req;
}

} // namespace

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

namespace {

// Whether the request behind a raw call received a big-endian reply.
bool rpc_api_pipe_req_big_endian(struct kloop_req *req)
{
	return kloop_req_data(req, struct rpc_api_pipe_req_state)->big_endian;
}

} // namespace

// ---- the "rpccli" binding handle ----

struct rpccli_bh_state {
	struct rpc_pipe_client *rpc_cli;
};

struct rpccli_bh_disconnect_state {
	char _empty;
};

namespace {

struct rpc_pipe_client *bh_pipe(struct dcerpc_binding_handle *h)
{
	return dcerpc_binding_handle_data(h, struct rpccli_bh_state)->rpc_cli;
}

bool rpccli_bh_is_connected(struct dcerpc_binding_handle *h)
{
	return rpccli_is_connected(bh_pipe(h));
}

uint32_t rpccli_bh_set_timeout(struct dcerpc_binding_handle *h, uint32_t timeout)
{
	return rpccli_set_timeout(bh_pipe(h), timeout);
}

void rpccli_bh_auth_info(struct dcerpc_binding_handle *h, uint8_t *auth_type, uint8_t *auth_level)
{
	struct rpc_pipe_client *p = bh_pipe(h);
	if (p == nullptr || p->auth == nullptr) {
		return;
	}
	*auth_type = (uint8_t)p->auth->auth_type;
	*auth_level = (uint8_t)p->auth->auth_level;
}

// The raw call is the request itself: its state keeps the stub's blob.
struct kloop_req *rpccli_bh_raw_call_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct dcerpc_binding_handle *h,
                                          const struct GUID *, uint32_t opnum, uint32_t, const uint8_t *in_data,
                                          size_t in_length)
{
	struct rpc_pipe_client *p = bh_pipe(h);
	if (!rpccli_is_connected(p)) {
		struct rpc_api_pipe_req_state *state;
		struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_api_pipe_req_state);
		if (req == nullptr) {
			return nullptr;
		}
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return kloop_req_post(req, ev);
	}
	return rpc_api_pipe_req_start(mem_ctx, ev, p, (uint16_t)opnum, nullptr, data_blob_const(in_data, in_length));
}

NTSTATUS rpccli_bh_raw_call_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **out_data, size_t *out_length,
                                 uint32_t *out_flags)
{
	// a big-endian reply is unmarshalled big-endian
	bool big = rpc_api_pipe_req_big_endian(req);
	DATA_BLOB out = data_blob_null;
	NTSTATUS status = rpc_api_pipe_req_recv(req, mem_ctx, &out);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	*out_data = out.data;
	*out_length = out.length;
	*out_flags = big ? NDR_FLAG_BIGENDIAN : 0;
	return NT_STATUS_OK;
}

struct kloop_req *rpccli_bh_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                            struct dcerpc_binding_handle *h)
{
	struct rpccli_bh_disconnect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpccli_bh_disconnect_state);
	if (req == nullptr) {
		return nullptr;
	}
	auto *hs = dcerpc_binding_handle_data(h, struct rpccli_bh_state);
	if (!rpccli_is_connected(hs->rpc_cli)) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return kloop_req_post(req, ev);
	}
	drop_transport(hs->rpc_cli);
	hs->rpc_cli = nullptr;
	kloop_req_done(req);
	return kloop_req_post(req, ev);
}

NTSTATUS rpccli_bh_disconnect_recv(struct kloop_req *req)
{
	return kloop_req_simple_recv_ntstatus(req);
}

bool rpccli_bh_ref_alloc(struct dcerpc_binding_handle *)
{
	return true;
}

void rpccli_bh_do_ndr_print(struct dcerpc_binding_handle *, int flags, const void *r,
                            const struct ndr_interface_call *call)
{
	if (DEBUGLEVEL_CLASS[DBGC_ALL] < 10) {
		return;
	}
	if (flags & NDR_IN) {
		ndr_print_function_debug(call->ndr_print, call->name, NDR_IN | (flags & NDR_SET_VALUES), r);
	}
	if (flags & NDR_OUT) {
		ndr_print_function_debug(call->ndr_print, call->name, NDR_OUT, r);
	}
}

const struct dcerpc_binding_handle_ops rpccli_bh_ops = {
        .name = "rpccli",
        .is_connected = rpccli_bh_is_connected,
        .set_timeout = rpccli_bh_set_timeout,
        .auth_info = rpccli_bh_auth_info,
        .raw_call_send = rpccli_bh_raw_call_send,
        .raw_call_recv = rpccli_bh_raw_call_recv,
        .disconnect_send = rpccli_bh_disconnect_send,
        .disconnect_recv = rpccli_bh_disconnect_recv,
        .push_bigendian = nullptr,
        .ref_alloc = rpccli_bh_ref_alloc,
        .use_ndr64 = nullptr,
        .do_ndr_print = rpccli_bh_do_ndr_print,
        .ndr_push_failed = nullptr,
        .ndr_pull_failed = nullptr,
        .ndr_validate_in = nullptr,
        .ndr_validate_out = nullptr,
};

} // namespace

struct dcerpc_binding_handle *rpccli_bh_create(struct rpc_pipe_client *c, const struct GUID *object,
                                               const struct ndr_interface_table *table) noexcept
{
	struct rpccli_bh_state *hs;
	struct dcerpc_binding_handle *h =
	        dcerpc_binding_handle_create(c, &rpccli_bh_ops, object, table, &hs, struct rpccli_bh_state, __func__);
	if (h == nullptr) {
		return nullptr;
	}
	hs->rpc_cli = c;
	return h;
}
