// What the files of the client pipe share: the states of an exchange and of
// a request (a request reads the byte order of its exchange's last packet,
// the binding handle starts requests of its own), and the few routines one
// file of the pipe calls in another. Nothing here leaves the area.
#pragma once

#include "kloop/req_watch.h"
#include "rpc/rpc_gensec_hooks.h"
#include "rpc/rpc_transport_internal.h"
#include "util/blob/byteorder.h"

#include <korvi/rpc_client.h>

#include <sys/uio.h>

// A request over a pipe keeps the pipe. Its send's watch_for_req clears cli
// when the caller frees the pipe (or the cli_state under it) while the
// request waits: the request then ends with
// NT_STATUS_CONNECTION_DISCONNECTED and sub, the request in flight, loses
// its callback (kloop/req_watch.h).
struct rpc_api_pipe_state {
	struct kloop_context *ev;
	struct rpc_pipe_client *cli;
	struct kloop_req *sub;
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

struct rpc_api_pipe_req_state {
	struct kloop_context *ev;
	struct rpc_pipe_client *cli;
	struct kloop_req *sub;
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

namespace korvi::rpc::pipe {

// Replies whose first fragment announces less than this are sized from the
// announcement at once.
constexpr size_t RPC_HINT_PRESIZE_LIMIT = 0xF00000;

inline const korvi::rpc::gensec_hooks *hooks_for(const struct pipe_auth_data *auth)
{
	if (auth == nullptr || auth->auth_type == DCERPC_AUTH_TYPE_NONE || auth->auth_ctx == nullptr) {
		return nullptr;
	}
	return korvi::rpc::get_gensec_hooks();
}

inline void drop_transport(struct rpc_pipe_client *cli)
{
	hpool_free(cli->transport);
	cli->transport = nullptr;
}

// A field of a packet header in the byte order its data representation
// names.
inline uint16_t header_u16(const uint8_t *hdr, size_t ofs)
{
	return hdr[DCERPC_DREP_OFFSET] & DCERPC_DREP_LE ? korvi::load_le16(hdr + ofs) : korvi::load_be16(hdr + ofs);
}

inline uint32_t header_u32(const uint8_t *hdr, size_t ofs)
{
	return hdr[DCERPC_DREP_OFFSET] & DCERPC_DREP_LE ? korvi::load_le32(hdr + ofs) : korvi::load_be32(hdr + ofs);
}

// data_blob_append that takes nothing as success.
bool blob_append(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const void *data, size_t length);

// Writes (or reads) exactly size bytes over the transport; a stream that
// ends first fails a read with a protocol error. A transport of this
// library freed while the request waits ends it with
// NT_STATUS_CONNECTION_DISCONNECTED.
struct kloop_req *rpc_rw_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_cli_transport *transport,
                              uint8_t *data, size_t size, bool write);

// The fragment checks of rpc_pipe_check.cpp.
NTSTATUS pull_response_header(const uint8_t *hdr, size_t frag_length, const uint8_t *stub, struct ncacn_packet *pkt);
NTSTATUS pull_fragment(HPOOL_CTX *mem_ctx, const DATA_BLOB *frag, struct ncacn_packet *pkt);
// Checks the parsed fragment in state->pkt against the call: the packet
// type expected, the call id, the flags, and for a response its auth
// trailer (signature or seal undone in place in state->incoming_frag).
// *rdata is then the response's stub (for other types the whole
// fragment). The first response with a reasonable alloc hint sizes
// state->reply_pdu once. A BIND_NAK is NETWORK_ACCESS_DENIED, a FAULT its
// mapped status whatever its call id.
NTSTATUS validate_current_pdu(struct rpc_api_pipe_state *state, DATA_BLOB *rdata);

// The requests of rpc_pipe_request.cpp that the binding handle's raw calls
// start and read.
struct kloop_req *rpc_api_pipe_req_start(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct rpc_pipe_client *cli,
                                         uint16_t op_num, const DATA_BLOB *req_data, DATA_BLOB in_data);
bool rpc_api_pipe_req_big_endian(struct kloop_req *req);

} // namespace korvi::rpc::pipe
