// The packet exchange: one packet out, then every fragment of the answer
// read, checked and reassembled into the reply. Its reading is where the
// pipe's speed lives (bytes read ahead, response bodies read straight into
// the reply, guessed fragment runs in one scatter read), and it is kept on
// its own so that this buffer arithmetic can be read without the bind and
// request logic around it; what a fragment may be is decided elsewhere.
#include "os/narrow.h"
#include "rpc/rpc_pipe_internal.h"
#include "os/assert.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"
#include "kloop/posted.h"

#include <algorithm>
#include <cstring>

using korvi::kloop::nterror_posted;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

using namespace korvi::rpc::pipe;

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

// The exchange has its answer (a reply or a fault): whatever was read past
// it is the stream's next bytes and stays with the transport for the next
// read, so that the call's verdict never depends on how the reads fell. The
// stream is taken as exact reads would take it. False (the exchange failed,
// the transport dropped) when memory runs out.
bool keep_read_ahead(struct kloop_req *req, struct rpc_api_pipe_state *state)
{
	if (state->rend == state->rstart || state->cli->transport == nullptr) {
		return true;
	}
	if (!korvi::rpc::transport_keep_ahead(state->cli->transport, state->rbuf + state->rstart,
	                                       state->rend - state->rstart)) {
		api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
		return false;
	}
	state->rstart = state->rend = 0;
	return true;
}

// The body length a response header announces.
size_t header_body(const uint8_t *hdr)
{
	DATA_BLOB head = data_blob_const(hdr, DCERPC_RESPONSE_LENGTH);
	const uint16_t frag_len = dcerpc_get_frag_length(&head);
	return frag_len > DCERPC_RESPONSE_LENGTH ? frag_len - DCERPC_RESPONSE_LENGTH : 0;
}

// A response with stub bytes and no auth trailer: the checks need its header
// only, so its body may go straight into the reply.
bool direct_candidate(const uint8_t *hdr)
{
	DATA_BLOB head = data_blob_const(hdr, DCERPC_RESPONSE_LENGTH);
	return hdr[2] == DCERPC_PKT_RESPONSE && dcerpc_get_frag_length(&head) > DCERPC_RESPONSE_LENGTH &&
	       header_u16(hdr, DCERPC_AUTH_LEN_OFFSET) == 0;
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
// already in the reply; bytes read behind the fragment that ends the
// exchange must be in rbuf[rstart, rend) by then.
bool rpc_api_pipe_got_frag(struct kloop_req *req, bool direct)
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
	DEBUG(10, ("rpc_api_pipe: got frag len of %zu at offset %zu: %s\n", state->frag_have, state->reply_pdu_offset,
	           nt_errstr(status)));
	if (!NT_STATUS_IS_OK(status)) {
		bool drop = state->pkt->ptype != DCERPC_PKT_FAULT ||
		            NT_STATUS_EQUAL(status, NT_STATUS_RPC_PROTOCOL_ERROR) ||
		            NT_STATUS_EQUAL(status, NT_STATUS_RPC_SEC_PKG_ERROR);
		if (!drop && !keep_read_ahead(req, state)) {
			return false;
		}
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
		if (!keep_read_ahead(req, state)) {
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
		DEBUG(10, ("rpc_api_pipe: %s returned %zu bytes.\n", rpccli_peer_text(state, state->cli),
		           state->reply_pdu.length));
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
	state->sub = subreq;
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
	KORVI_BOUND(before <= left);
	size_t in_tail = left - before;
	KORVI_ASSERT(before + in_tail <= state->rcap);
	memmove(state->rbuf + before, state->rbuf, in_tail);
	size_t done = 0;
	for (size_t i = index; done < before; i++) {
		size_t from = i == index ? ofs : 0;
		KORVI_BOUND(from <= state->iov[i].iov_len);
		size_t len = std::min(state->iov[i].iov_len - from, before - done);
		memcpy(state->rbuf + done, static_cast<uint8_t *>(state->iov[i].iov_base) + from, len);
		done += len;
	}
	state->rstart = 0;
	state->rend = before + in_tail;
}

// Sorts what one scatter read brought: first the rest of the current
// body, then each guessed slot in turn. A slot whose header announces the
// guessed body size (or less) is a fragment read in place; anything else,
// and everything after a shorter fragment, moves to the read-ahead buffer
// for the ordinary path. Each whole fragment goes through
// rpc_api_pipe_got_frag, which may end the request (the function then
// returns at once).
void rpc_api_pipe_direct_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_api_pipe_state);
	ssize_t n = 0;
	NTSTATUS status = korvi::rpc::transport_readv_recv(subreq, &n);
	hpool_free(subreq);
	state->sub = nullptr;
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
		if (left > 0 && (state->direct_hdr[3] & DCERPC_PFC_FLAG_LAST)) {
			// the bytes behind the answer's end go where the exchange keeps them
			spill_to_rbuf(state, state->slot_iov, 0, left);
			left = 0;
		}
		if (!rpc_api_pipe_got_frag(req, true)) {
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
			if (rpc_api_pipe_got_frag(req, true)) {
				rpc_api_pipe_next(req);
			}
			return;
		}
		if (left > 0 && (hdr[3] & DCERPC_PFC_FLAG_LAST)) {
			spill_to_rbuf(state, index + 2, 0, left);
			left = 0;
		}
		if (!rpc_api_pipe_got_frag(req, true)) {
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
	state->sub = nullptr;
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
				if (!rpc_api_pipe_got_frag(req, false)) {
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
	// A caller's own transport cannot keep what was read past the answer:
	// it is read exactly, never beyond the fragment.
	size_t most = SIZE_MAX;
	if (!korvi::rpc::transport_can_keep_ahead(state->cli->transport)) {
		want = need;
		most = need - avail;
	}
	if (state->rcap - state->rstart < want) {
		KORVI_BOUND(state->rstart <= state->rend && avail == state->rend - state->rstart);
		memmove(state->rbuf, state->rbuf + state->rstart, state->rend - state->rstart);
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
	struct kloop_req *subreq = state->cli->transport->read_send(state, state->ev, state->rbuf + state->rend,
	                                                            std::min(state->rcap - state->rend, most),
	                                                            state->cli->transport->priv);
	if (subreq == nullptr) {
		api_pipe_fail(req, NT_STATUS_NO_MEMORY, true);
		return;
	}
	state->sub = subreq;
	kloop_req_set_callback(subreq, rpc_api_pipe_read_done, req);
}

void rpc_api_pipe_written(struct kloop_req *req, NTSTATUS status);

void rpc_api_pipe_write_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	NTSTATUS status = kloop_req_simple_recv_ntstatus(subreq);
	hpool_free(subreq);
	kloop_req_data(req, struct rpc_api_pipe_state)->sub = nullptr;
	rpc_api_pipe_written(req, status);
}

void rpc_api_pipe_writev_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	ssize_t sent = 0;
	NTSTATUS status = korvi::rpc::transport_writev_recv(subreq, &sent);
	hpool_free(subreq);
	kloop_req_data(req, struct rpc_api_pipe_state)->sub = nullptr;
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
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (cli->transport == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_CONNECTION_DISCONNECTED, __location__);
	}
	if (korvi::kloop::watch_for_req(state, req, ev, &state->cli, &state->sub) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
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
		state->sub = subreq;
		kloop_req_set_callback(subreq, rpc_api_pipe_writev_done, req);
		return req;
	}
	subreq = rpc_rw_send(state, ev, cli->transport, data->data, data->length, true);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	state->sub = subreq;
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
