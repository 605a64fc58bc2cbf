// What an incoming fragment may be: the response header parsed in place in
// the sender's byte order, and the checks of type, flags, call id and auth
// trailer that every fragment passes before any of it reaches a reply. They
// are apart from the reading so that the rules a hostile peer meets are in
// one short file, shared by the exchange and by callers that read fragments
// themselves.
#include "rpc/rpc_pipe_internal.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"

#include <cstring>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

using namespace korvi::rpc::pipe;

namespace korvi::rpc::pipe {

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
		// A fault's call id is not compared, as a bind rejection's is not:
		// the fault is a whole fragment, so the stream stays in step.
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

} // namespace korvi::rpc::pipe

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
