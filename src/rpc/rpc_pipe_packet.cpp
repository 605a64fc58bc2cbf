// Building and parsing whole packets and their auth trailers: marshalling,
// fragment sizing, signing and sealing on the way out, checking and
// unsealing on the way in. They hold no state of a call, so the bind, the
// requests and callers that drive a transport themselves all build on the
// same few routines, and the one place that touches a security context's
// packet operations is easy to audit.
#include "os/narrow.h"
#include "ndr/typed_fn.h"
#include "rpc/rpc_pipe_internal.h"

#include <korvi/debug.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"

#include <cstring>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

using namespace korvi::rpc::pipe;

// The auth_length argument only fills the header field; no auth bytes are appended here. A caller
// that adds a stub or footer afterwards must set the fragment length again, as prepare_next_frag
// does.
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
	// A shallow copy: pointers inside the payload stay the caller's and need to live only until
	// the push below returns.
	r.u = *u;
	enum ndr_err_code err = ndr_push_struct_blob(blob, mem_ctx, &r, korvi::ndr::push_fn<ndr_push_ncacn_packet>);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		return ndr_map_error2ntstatus(err);
	}
	// The length is known only once the packet is marshalled, so it is patched into the finished
	// bytes. The wire field has 16 bits: a blob of 65535 bytes passes, one of 65536 is refused.
	uint16_t frag_length = 0;
	if (!korvi::narrow_to(blob->length, &frag_length)) {
		// The blob is freed and nulled together, so a caller that sees the error holds no dangling
		// pointer.
		hpool_free(blob->data);
		*blob = data_blob_null;
		return NT_STATUS_INVALID_PARAMETER;
	}
	dcerpc_set_frag_length(blob, frag_length);
	if (DEBUGLEVEL_CLASS[DBGC_ALL] >= 10) {
		ndr_print_debug(korvi::ndr::print_fn<ndr_print_ncacn_packet>, "&r", &r);
	}
	return NT_STATUS_OK;
}

NTSTATUS dcerpc_pull_ncacn_packet(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, struct ncacn_packet *r) noexcept
{
	// The flag and byte order bytes are read straight from the buffer below, before the parser
	// does any bounds checking of its own.
	if (blob->length < DCERPC_NCACN_PAYLOAD_OFFSET) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	struct ndr_pull *ndr = ndr_pull_init_blob(blob, mem_ctx);
	if (ndr == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	// The parser must know the sender's byte order before it reads its first multi-byte field, so
	// this is set ahead of the pull.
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
	// The blob must hold exactly one fragment, with neither missing nor surplus bytes. On this
	// failure r has already been filled in, but must not be used.
	if (r->frag_length != blob->length) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	return NT_STATUS_OK;
}

// With empty credentials this yields just the fixed trailer, which dcerpc_add_auth_footer needs
// because the signature is computed over that trailer and can only follow it.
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

// Splits the room of one fragment among header, data, padding, trailer and signature. The data
// counted is whatever the caller has left, for requests stub and verification trailer together.
// The subtractions are unsigned, so max_xmit_frag must exceed the header and trailer;
// rpc_api_pipe_req_start ensures this for requests.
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
	// For example, with a 4280 byte limit, a 24 byte header, an 8 byte trailer, a 16 byte
	// signature and 16 byte alignment, 4248 bytes remain, 4232 after the signature, 4224 rounded
	// down. With 5000 bytes left, 4224 go out unpadded in a fragment of 4272; with 100 left, the
	// padding is 12 and the fragment 160.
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
	// A signature as large as the room would make the subtraction below wrap or leave nothing for
	// data.
	if (*auth_len == 0 || *auth_len >= max_len) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	max_len -= *auth_len;
	// Rounding down keeps full fragments free of padding, and leaves room for the padding of a
	// shorter one within max_xmit_frag.
	max_len &= ~(size_t)(DCERPC_AUTH_PAD_ALIGNMENT - 1);
	*data_to_send = data_left < max_len ? data_left : max_len;
	*pad_len = (DCERPC_AUTH_PAD_ALIGNMENT - *data_to_send % DCERPC_AUTH_PAD_ALIGNMENT) % DCERPC_AUTH_PAD_ALIGNMENT;
	*frag_len = header_len + *data_to_send + *pad_len + DCERPC_AUTH_TRAILER_LENGTH + *auth_len;
	return NT_STATUS_OK;
}

namespace korvi::rpc::pipe {

bool blob_append(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const void *data, size_t length)
{
	// Empty parts succeed untouched, so callers may pass a null pointer with a zero length.
	if (length == 0) {
		return true;
	}
	return data_blob_append(mem_ctx, blob, data, length);
}

} // namespace korvi::rpc::pipe

// Expects a request packet whose header already carries the final fragment and auth lengths, since
// the whole packet is handed to the signing hook. On failure rpc_out may already have grown and is
// not restored.
NTSTATUS dcerpc_add_auth_footer(struct pipe_auth_data *auth, size_t pad_len, DATA_BLOB *rpc_out) noexcept
{
	if (auth->auth_type == DCERPC_AUTH_TYPE_NONE) {
		return NT_STATUS_OK;
	}
	static const uint8_t pad[DCERPC_AUTH_PAD_ALIGNMENT] = {};
	// Bounds the read from the zero array, and the value later narrowed to the trailer's 8-bit
	// field.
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
		DEBUG(0, ("Failed to add %zu bytes auth blob.\n", trailer.length));
		status = NT_STATUS_NO_MEMORY;
	}
	const korvi::rpc::gensec_hooks *h = hooks_for(auth);
	if (NT_STATUS_IS_OK(status) && h == nullptr) {
		status = NT_STATUS_INVALID_PARAMETER;
	}
	DATA_BLOB sig = data_blob_null;
	if (NT_STATUS_IS_OK(status)) {
		// Taken only after padding and trailer are appended, as growing the blob may move its
		// buffer.
		uint8_t *payload = rpc_out->data + DCERPC_REQUEST_LENGTH;
		// The payload is data plus padding, without the trailer: with a 24 byte header, 100 bytes
		// of data, 12 of padding and an 8 byte trailer, the packet has 144 bytes and the payload
		// 112.
		size_t payload_len = rpc_out->length - DCERPC_REQUEST_LENGTH - DCERPC_AUTH_TRAILER_LENGTH;
		if (auth->auth_level == DCERPC_AUTH_LEVEL_PRIVACY) {
			status = h->seal_packet(auth->auth_ctx, frame, payload, payload_len, rpc_out->data,
			                        rpc_out->length, &sig);
		} else {
			status = h->sign_packet(auth->auth_ctx, frame, payload, payload_len, rpc_out->data,
			                        rpc_out->length, &sig);
		}
	}
	// The signature goes last, outside the bytes it was computed over.
	if (NT_STATUS_IS_OK(status) && !blob_append(hpool_parent(rpc_out->data), rpc_out, sig.data, sig.length)) {
		DEBUG(0, ("Failed to add %zu bytes auth blob.\n", sig.length));
		status = NT_STATUS_NO_MEMORY;
	}
	hpool_free(frame);
	return status;
}

// On entry pkt_trailer spans what follows the header; on success its length is cut down to the
// stub alone. Its length may also have changed when an error is returned.
NTSTATUS dcerpc_check_auth(struct pipe_auth_data *auth, struct ncacn_packet *pkt, DATA_BLOB *pkt_trailer,
                           uint8_t header_size, DATA_BLOB *raw_pkt) noexcept
{
	// Keeps the payload range inside raw_pkt for the hooks; the header test comes first so that
	// the subtraction cannot go negative.
	if (raw_pkt->length != pkt->frag_length || header_size > pkt->frag_length ||
	    pkt_trailer->length > (size_t)(pkt->frag_length - header_size)) {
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
	// At the protected levels a packet without a verifier is refused, otherwise it would be
	// accepted unchecked.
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
	// These fields come from the peer's packet and must match the context set up for this pipe
	// before its hooks are used.
	if (auth_info.auth_type != auth->auth_type || auth_info.auth_level != auth->auth_level ||
	    auth_info.auth_context_id != auth->auth_context_id) {
		hpool_free(frame);
		return NT_STATUS_INVALID_PARAMETER;
	}
	// What remains is stub plus padding, the same span the sending side signs.
	pkt_trailer->length -= auth_length;
	if (auth->auth_type != DCERPC_AUTH_TYPE_NONE) {
		DEBUG(10, ("GENSEC auth\n"));
		const korvi::rpc::gensec_hooks *h = hooks_for(auth);
		uint8_t *payload = raw_pkt->data + header_size;
		// Leaves out the signature but keeps the auth trailer, mirroring the length passed when
		// signing.
		size_t whole_len = raw_pkt->length - auth_info.credentials.length;
		if (h == nullptr) {
			status = NT_STATUS_INVALID_PARAMETER;
		} else if (auth->auth_level == DCERPC_AUTH_LEVEL_PRIVACY) {
			status = h->unseal_packet(auth->auth_ctx, payload, pkt_trailer->length, raw_pkt->data,
			                          whole_len, &auth_info.credentials);
			if (NT_STATUS_IS_OK(status)) {
				// Unsealing worked on raw_pkt, so the plain bytes are copied over the still sealed
				// ones that the caller reads.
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
	// Padding is dropped only after the check, because the signature covers it: 112 bytes with 12
	// of padding leave a stub of 100.
	pkt_trailer->length -= auth_info.auth_pad_length;
	hpool_free(frame);
	return NT_STATUS_OK;
}
