// DCE/RPC packet utilities: raw header fields, the auth trailer, header
// checks, reading one PDU from a stream, default endpoints, the security
// verification trailer and the bind-time feature syntax; and the
// hand-written parts of the packet records (bind-nak pull, trailer push,
// command count).
#include "ndr/ndr_dcerpc_int.h"
#include "ndr/ndr_gen.h"

#include <korvi/dcerpc.h>
#include <korvi/debug.h>
#include <korvi/status.h>
#include <korvi/util_proc.h>

#include "hpool/hpool_internal.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include "os/narrow.h"

namespace {

const uint8_t sec_vt_magic[8] = DCERPC_SEC_VT_MAGIC;

bool drep_little(const uint8_t *data)
{
	return (data[DCERPC_DREP_OFFSET] & DCERPC_DREP_LE) != 0;
}

uint16_t get16(const uint8_t *p, bool little)
{
	return little ? (uint16_t)(p[0] | p[1] << 8) : (uint16_t)(p[0] << 8 | p[1]);
}

void put16(uint8_t *p, bool little, uint16_t v)
{
	if (little) {
		p[0] = (uint8_t)(v & 0xFF);
		p[1] = (uint8_t)(v >> 8);
	} else {
		p[0] = (uint8_t)(v >> 8);
		p[1] = (uint8_t)(v & 0xFF);
	}
}

} // namespace

uint16_t dcerpc_get_frag_length(const DATA_BLOB *blob) noexcept
{
	return get16(blob->data + DCERPC_FRAG_LEN_OFFSET, drep_little(blob->data));
}

void dcerpc_set_frag_length(DATA_BLOB *blob, uint16_t v) noexcept
{
	put16(blob->data + DCERPC_FRAG_LEN_OFFSET, drep_little(blob->data), v);
}

void dcerpc_set_auth_length(DATA_BLOB *blob, uint16_t v) noexcept
{
	put16(blob->data + DCERPC_AUTH_LEN_OFFSET, drep_little(blob->data), v);
}

uint8_t dcerpc_get_endian_flag(DATA_BLOB *blob) noexcept
{
	return blob->data[DCERPC_DREP_OFFSET];
}

NTSTATUS dcerpc_pull_auth_trailer(const struct ncacn_packet *pkt, HPOOL_CTX *mem_ctx, const DATA_BLOB *pkt_trailer,
                                  struct dcerpc_auth *auth, uint32_t *_auth_length, bool auth_data_only) noexcept
{
	*auth = dcerpc_auth{};
	if (_auth_length != nullptr) {
		*_auth_length = 0;
		if (auth_data_only) {
			return NT_STATUS_INTERNAL_ERROR;
		}
	} else if (!auth_data_only) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (pkt->auth_length == 0 || pkt->auth_length > pkt->frag_length ||
	    DCERPC_NCACN_PAYLOAD_OFFSET + DCERPC_AUTH_TRAILER_LENGTH + pkt->auth_length > pkt->frag_length ||
	    pkt_trailer->length > 0xFFFF) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	uint32_t auth_length = DCERPC_AUTH_TRAILER_LENGTH + pkt->auth_length;
	if (pkt_trailer->length < auth_length) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	uint16_t data_and_pad = (uint16_t)(pkt_trailer->length - auth_length);

	struct ndr_pull *ndr = ndr_pull_init_blob(pkt_trailer, mem_ctx);
	if (ndr == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (!(pkt->drep[0] & DCERPC_DREP_LE)) {
		ndr->flags |= NDR_FLAG_BIGENDIAN;
	}
	enum ndr_err_code ndr_err = ndr_pull_advance(ndr, data_and_pad);
	if (NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		ndr_err = ndr_pull_dcerpc_auth(ndr, NDR_SCALARS | NDR_BUFFERS, auth);
	}
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		hpool_free(ndr);
		*auth = dcerpc_auth{};
		return ndr_map_error2ntstatus(ndr_err);
	}

	uint32_t max_pad_len = 0;
	uint32_t fixed = DCERPC_REQUEST_LENGTH + DCERPC_AUTH_TRAILER_LENGTH + pkt->auth_length;
	if (pkt->frag_length > fixed) {
		max_pad_len = pkt->frag_length - fixed;
	}
	if (auth->auth_pad_length > max_pad_len) {
		DEBUG(1, (__location__ ": ERROR: pad length to large. max %u got %u\n", max_pad_len,
		          auth->auth_pad_length));
		hpool_free(ndr);
		*auth = dcerpc_auth{};
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	if (auth_data_only && data_and_pad == 0 && auth->auth_pad_length > 0) {
		// bind, alter and auth3 carry no stub data: their pad length means nothing
		auth->auth_pad_length = 0;
	}
	if (data_and_pad < auth->auth_pad_length || (auth_data_only && data_and_pad != auth->auth_pad_length)) {
		DEBUG(1, (__location__ ": ERROR: pad length mismatch. Calculated %u  got %u\n", data_and_pad,
		          auth->auth_pad_length));
		hpool_free(ndr);
		*auth = dcerpc_auth{};
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	DBG_DEBUG("auth_pad_length %u\n", (unsigned)auth->auth_pad_length);
	hpool_steal(mem_ctx, auth->credentials.data);
	hpool_free(ndr);
	if (_auth_length != nullptr) {
		*_auth_length = auth_length;
	}
	return NT_STATUS_OK;
}

NTSTATUS dcerpc_verify_ncacn_packet_header(const struct ncacn_packet *pkt, enum dcerpc_pkt_type ptype,
                                           size_t max_auth_info, uint8_t required_flags,
                                           uint8_t optional_flags) noexcept
{
	if (pkt->rpc_vers != 5 || pkt->rpc_vers_minor != 0 || pkt->auth_length > pkt->frag_length ||
	    pkt->ptype != ptype) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	if (max_auth_info > 0xFFFF) {
		return NT_STATUS_INTERNAL_ERROR;
	}
	if (pkt->auth_length > 0) {
		if (max_auth_info <= DCERPC_AUTH_TRAILER_LENGTH) {
			return NT_STATUS_RPC_PROTOCOL_ERROR;
		}
		if (pkt->auth_length > max_auth_info - DCERPC_AUTH_TRAILER_LENGTH) {
			return NT_STATUS_RPC_PROTOCOL_ERROR;
		}
	}
	if ((pkt->pfc_flags & required_flags) != required_flags) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	if (pkt->pfc_flags & ~(optional_flags | required_flags)) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	if ((pkt->drep[0] & ~DCERPC_DREP_LE) != 0 || pkt->drep[1] != 0 || pkt->drep[2] != 0 || pkt->drep[3] != 0) {
		return NT_STATUS_RPC_PROTOCOL_ERROR;
	}
	return NT_STATUS_OK;
}

// ---- one PDU from a stream ----

struct dcerpc_read_ncacn_packet_state {
	DATA_BLOB buffer;
	struct ncacn_packet *pkt;
};

namespace {

int read_ncacn_next_vector(struct tstream_context *, void *private_data, HPOOL_CTX *mem_ctx, struct iovec **_vector,
                           size_t *_count)
{
	auto *state = static_cast<dcerpc_read_ncacn_packet_state *>(private_data);
	*_vector = nullptr;
	*_count = 0;
	size_t ofs;
	size_t want;
	if (state->buffer.length == 0) {
		ofs = 0;
		want = DCERPC_NCACN_PAYLOAD_OFFSET;
		state->buffer.data = hpool_array(state, uint8_t, want);
		if (state->buffer.data == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		state->buffer.length = want;
	} else if (state->buffer.length == DCERPC_NCACN_PAYLOAD_OFFSET) {
		uint16_t frag_len = dcerpc_get_frag_length(&state->buffer);
		if (frag_len <= DCERPC_NCACN_PAYLOAD_OFFSET) {
			return 0; // the packet pull refuses it
		}
		uint8_t *grown = hpool_realloc(state, state->buffer.data, uint8_t, frag_len);
		if (grown == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		state->buffer.data = grown;
		state->buffer.length = frag_len;
		ofs = DCERPC_NCACN_PAYLOAD_OFFSET;
		want = frag_len - DCERPC_NCACN_PAYLOAD_OFFSET;
	} else {
		return 0;
	}
	struct iovec *vector = hpool_array(mem_ctx, struct iovec, 1);
	if (vector == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	vector[0].iov_base = state->buffer.data + ofs;
	vector[0].iov_len = want;
	*_vector = vector;
	*_count = 1;
	return 0;
}

void read_ncacn_packet_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct dcerpc_read_ncacn_packet_state);
	int sys_errno;
	int ret = tstream_readv_pdu_recv(subreq, &sys_errno);
	hpool_free(subreq);
	if (ret == -1) {
		kloop_req_nterror(req, map_nt_error_from_unix_common(sys_errno));
		return;
	}
	struct ndr_pull *ndr = ndr_pull_init_blob(&state->buffer, state->pkt);
	if (kloop_req_nomem(ndr, req)) {
		return;
	}
	if (state->buffer.length < DCERPC_NCACN_PAYLOAD_OFFSET) {
		hpool_free(ndr);
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	if (!drep_little(state->buffer.data)) {
		ndr->flags |= NDR_FLAG_BIGENDIAN;
	}
	if (state->buffer.data[DCERPC_PFC_OFFSET] & DCERPC_PFC_FLAG_OBJECT_UUID) {
		ndr->flags |= NDR_FLAG_OBJECT_PRESENT;
	}
	enum ndr_err_code ndr_err = ndr_pull_ncacn_packet(ndr, NDR_SCALARS | NDR_BUFFERS, state->pkt);
	hpool_free(ndr);
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_err)) {
		kloop_req_nterror(req, ndr_map_error2ntstatus(ndr_err));
		return;
	}
	if (state->pkt->frag_length != state->buffer.length) {
		kloop_req_nterror(req, NT_STATUS_RPC_PROTOCOL_ERROR);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *dcerpc_read_ncacn_packet_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                struct tstream_context *stream) noexcept
{
	struct dcerpc_read_ncacn_packet_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct dcerpc_read_ncacn_packet_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->pkt = hpool_zero(state, struct ncacn_packet);
	if (kloop_req_nomem(state->pkt, req)) {
		return kloop_req_post(req, ev);
	}
	struct kloop_req *subreq = tstream_readv_pdu_send(state, ev, stream, read_ncacn_next_vector, state);
	if (kloop_req_nomem(subreq, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(subreq, read_ncacn_packet_done, req);
	return req;
}

NTSTATUS dcerpc_read_ncacn_packet_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct ncacn_packet **pkt,
                                       DATA_BLOB *buffer) noexcept
{
	auto *state = kloop_req_data(req, struct dcerpc_read_ncacn_packet_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*pkt = hpool_move(mem_ctx, &state->pkt);
	if (buffer != nullptr) {
		buffer->data = hpool_move(mem_ctx, &state->buffer.data);
		buffer->length = state->buffer.length;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

char *dcerpc_default_transport_endpoint(HPOOL_CTX *mem_ctx, enum dcerpc_transport_t transport,
                                        const struct ndr_interface_table *table) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return nullptr;
	}
	const char *p = nullptr;
	for (uint32_t i = 0; table->endpoints != nullptr && i < table->endpoints->count; i++) {
		struct dcerpc_binding *b = nullptr;
		if (!NT_STATUS_IS_OK(dcerpc_parse_binding(frame, table->endpoints->names[i], &b))) {
			continue;
		}
		const char *ep = dcerpc_binding_get_string_option(b, "endpoint");
		if (ep == nullptr) {
			continue;
		}
		enum dcerpc_transport_t bt = dcerpc_binding_get_transport(b);
		if (transport == NCA_UNKNOWN) {
			transport = bt;
		}
		if (bt != transport) {
			continue;
		}
		p = ep;
		break;
	}
	if (p == nullptr) {
		hpool_free(frame);
		return nullptr;
	}
	if (transport == NCACN_NP) {
		if (strncasecmp(p, "\\pipe\\", 6) == 0) {
			p += 6;
		}
		if (p[0] == '\\') {
			p += 1;
		}
	}
	char *r = hpool_strdup(mem_ctx, p);
	hpool_free(frame);
	return r;
}

// ---- security verification trailer ----

struct dcerpc_sec_vt_header2 dcerpc_sec_vt_header2_from_ncacn_packet(const struct ncacn_packet *pkt) noexcept
{
	struct dcerpc_sec_vt_header2 ret = {};
	ret.ptype = pkt->ptype;
	memcpy(ret.drep, pkt->drep, sizeof(ret.drep));
	ret.call_id = pkt->call_id;
	switch (pkt->ptype) {
	case DCERPC_PKT_REQUEST:
		ret.context_id = pkt->u.request.context_id;
		ret.opnum = pkt->u.request.opnum;
		break;
	case DCERPC_PKT_RESPONSE:
		ret.context_id = pkt->u.response.context_id;
		break;
	case DCERPC_PKT_FAULT:
		ret.context_id = pkt->u.fault.context_id;
		break;
	default:
		break;
	}
	return ret;
}

bool dcerpc_sec_vt_header2_equal(const struct dcerpc_sec_vt_header2 *v1,
                                 const struct dcerpc_sec_vt_header2 *v2) noexcept
{
	return v1->ptype == v2->ptype && memcmp(v1->drep, v2->drep, sizeof(v1->drep)) == 0 &&
	       v1->call_id == v2->call_id && v1->context_id == v2->context_id && v1->opnum == v2->opnum;
}

namespace {

bool sec_vt_valid(const struct dcerpc_sec_verification_trailer *r)
{
	if (r->count.count == 0) {
		return true;
	}
	if (memcmp(r->magic, sec_vt_magic, sizeof(sec_vt_magic)) != 0) {
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	struct bitmap *seen = frame != nullptr ? bitmap_hpool(frame, DCERPC_SEC_VT_COMMAND_ENUM + 1) : nullptr;
	bool ok = seen != nullptr;
	for (uint32_t i = 0; ok && i < r->count.count; i++) {
		unsigned cmd = r->commands[i].command & DCERPC_SEC_VT_COMMAND_ENUM;
		if (bitmap_query(seen, cmd)) {
			ok = false;
			break;
		}
		bitmap_set(seen, cmd);
		switch (cmd) {
		case DCERPC_SEC_VT_COMMAND_BITMASK1:
		case DCERPC_SEC_VT_COMMAND_PCONTEXT:
		case DCERPC_SEC_VT_COMMAND_HEADER2:
			break;
		default:
			if (r->commands[i].u._unknown.length % 4 != 0) {
				ok = false;
			}
			break;
		}
	}
	hpool_free(frame);
	return ok;
}

bool sec_vt_syntax_check(const char *what, const struct ndr_syntax_id *given, const struct ndr_syntax_id *cmd)
{
	if (ndr_syntax_id_equal(given, cmd)) {
		return true;
	}
	if (HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__)) {
		DEBUG(10, ("SEC_VT check pcontext %s failed: %s vs. %s\n", what, ndr_syntax_id_to_string(frame, given),
		           ndr_syntax_id_to_string(frame, cmd)));
		hpool_free(frame);
	}
	return false;
}

} // namespace

bool dcerpc_sec_verification_trailer_check(const struct dcerpc_sec_verification_trailer *vt, const uint32_t *bitmask1,
                                           const struct dcerpc_sec_vt_pcontext *pcontext,
                                           const struct dcerpc_sec_vt_header2 *header2) noexcept
{
	if (!sec_vt_valid(vt)) {
		return false;
	}
	for (uint32_t i = 0; i < vt->count.count; i++) {
		const struct dcerpc_sec_vt *c = &vt->commands[i];
		bool must = (c->command & DCERPC_SEC_VT_MUST_PROCESS) != 0;
		switch (c->command & DCERPC_SEC_VT_COMMAND_ENUM) {
		case DCERPC_SEC_VT_COMMAND_BITMASK1:
			if (bitmask1 == nullptr) {
				if (must) {
					DEBUG(10, ("SEC_VT check Bitmask1 must_process_command failed\n"));
					return false;
				}
			} else if ((c->u.bitmask1 & DCERPC_SEC_VT_CLIENT_SUPPORTS_HEADER_SIGNING) &&
			           !(*bitmask1 & DCERPC_SEC_VT_CLIENT_SUPPORTS_HEADER_SIGNING)) {
				DEBUG(10, ("SEC_VT check Bitmask1 client_header_signing failed\n"));
				return false;
			}
			break;
		case DCERPC_SEC_VT_COMMAND_PCONTEXT:
			if (pcontext == nullptr) {
				if (must) {
					DEBUG(10, ("SEC_VT check Pcontext must_process_command failed\n"));
					return false;
				}
			} else if (!sec_vt_syntax_check("abstract_syntax", &pcontext->abstract_syntax,
			                                &c->u.pcontext.abstract_syntax) ||
			           !sec_vt_syntax_check("transfer_syntax", &pcontext->transfer_syntax,
			                                &c->u.pcontext.transfer_syntax)) {
				return false;
			}
			break;
		case DCERPC_SEC_VT_COMMAND_HEADER2:
			if (header2 == nullptr) {
				if (must) {
					DEBUG(10, ("SEC_VT check Header2 must_process_command failed\n"));
					return false;
				}
			} else if (!dcerpc_sec_vt_header2_equal(header2, &c->u.header2)) {
				DEBUG(10, ("SEC_VT check Header2 failed\n"));
				return false;
			}
			break;
		default:
			if (must) {
				DEBUG(10, ("SEC_VT check Unknown must_process_command failed\n"));
				return false;
			}
			break;
		}
	}
	return true;
}

enum ndr_err_code ndr_pop_dcerpc_sec_verification_trailer(struct ndr_pull *ndr, HPOOL_CTX *mem_ctx,
                                                          struct dcerpc_sec_verification_trailer **_r) noexcept
{
	*_r = nullptr;
	auto *r = hpool_zero(mem_ctx, struct dcerpc_sec_verification_trailer);
	if (r == nullptr) {
		return NDR_ERR_ALLOC;
	}
	if (ndr->data_size < sizeof(sec_vt_magic)) {
		*_r = r;
		return NDR_ERR_SUCCESS;
	}
	uint32_t start = (ndr->data_size - (uint32_t)sizeof(sec_vt_magic)) & ~3u;
	uint32_t stop = start > 1024 ? start - 1024 : 0;
	bool found = false;
	uint32_t ofs = start;
	for (;;) {
		if (memcmp(ndr->data + ofs, sec_vt_magic, sizeof(sec_vt_magic)) == 0) {
			found = true;
			break;
		}
		// ofs never goes below stop: it steps down only while 4 above it
		if (ofs - stop < 4 || ofs < 4) {
			break;
		}
		ofs -= 4;
	}
	if (!found) {
		*_r = r;
		return NDR_ERR_SUCCESS;
	}
	KORVI_BOUND(ofs <= ndr->data_size); // the search starts below data_size and only goes down
	DATA_BLOB blob = data_blob_const(ndr->data + ofs, ndr->data_size - ofs);
	struct ndr_pull *sub = ndr_pull_init_blob(&blob, r);
	if (sub == nullptr) {
		hpool_free(r);
		return NDR_ERR_ALLOC;
	}
	enum ndr_err_code err = ndr_pull_dcerpc_sec_verification_trailer(sub, NDR_SCALARS | NDR_BUFFERS, r);
	if (err == NDR_ERR_ALLOC) {
		hpool_free(r);
		return NDR_ERR_ALLOC;
	}
	if (!NDR_ERR_CODE_IS_SUCCESS(err) || sub->data_size - sub->offset > 16) {
		// the magic belonged to the stub data
		hpool_free(sub);
		hpool_free_children(r);
		*r = dcerpc_sec_verification_trailer{};
		*_r = r;
		return NDR_ERR_SUCCESS;
	}
	hpool_free(sub);
	ndr->data_size = ofs;
	*_r = r;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_dcerpc_sec_vt_count(struct ndr_push *ndr, int ndr_flags,
                                               const struct dcerpc_sec_vt_count *) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_dcerpc_sec_vt_count(struct ndr_pull *ndr, int ndr_flags,
                                               struct dcerpc_sec_vt_count *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t saved_ofs = ndr->offset;
	r->count = 0;
	for (;;) {
		uint16_t command;
		uint16_t length;
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &command));
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &length));
		NDR_CHECK(ndr_pull_advance(ndr, length));
		uint16_t counted = 0;
		if (!korvi::narrow_to(r->count + 1, &counted)) {
			return ndr_pull_error(ndr, NDR_ERR_RANGE, "more verification commands than the count holds");
		}
		r->count = counted;
		if (command & DCERPC_SEC_VT_COMMAND_END) {
			break;
		}
	}
	ndr->offset = saved_ofs;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_dcerpc_sec_verification_trailer(struct ndr_push *ndr, int ndr_flags,
                                                           const struct dcerpc_sec_verification_trailer *r) noexcept
{
	if (r->commands == nullptr && r->count.count != 0) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array commands with %u elements",
		                      (unsigned)r->count.count);
	}
	uint32_t saved_flags = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_PRINT_ARRAY_HEX);
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		uint32_t pad_flags = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_ALIGN4);
		NDR_CHECK(ndr_push_DATA_BLOB(ndr, NDR_SCALARS, r->_pad));
		ndr->flags = pad_flags;
		// the magic is a constant of the format, whatever the record holds
		NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, sec_vt_magic, sizeof(sec_vt_magic)));
		NDR_CHECK(ndr_push_dcerpc_sec_vt_count(ndr, NDR_SCALARS, &r->count));
		for (uint32_t i = 0; i < r->count.count; i++) {
			NDR_CHECK(ndr_push_dcerpc_sec_vt(ndr, NDR_SCALARS, &r->commands[i]));
		}
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	ndr->flags = saved_flags;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_dcerpc_bind_nak(struct ndr_pull *ndr, int ndr_flags, struct dcerpc_bind_nak *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_CHECK(ndr_pull_dcerpc_bind_nak_reason(ndr, NDR_SCALARS, &r->reject_reason));
	r->num_versions = 0;
	if (ndr->offset < ndr->data_size) {
		NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &r->num_versions));
	}
	NDR_PULL_ARRAY_CHECK(ndr, r->num_versions, sizeof(*r->versions), 2);
	NDR_PULL_ALLOC_N(ndr, r->versions, r->num_versions);
	HPOOL_CTX *mem_save = NDR_PULL_GET_MEM_CTX(ndr);
	NDR_PULL_SET_MEM_CTX(ndr, r->versions);
	for (uint32_t i = 0; i < r->num_versions; i++) {
		NDR_CHECK(ndr_pull_dcerpc_bind_nak_version(ndr, NDR_SCALARS, &r->versions[i]));
	}
	NDR_PULL_SET_MEM_CTX(ndr, mem_save);
	uint32_t pad_flags = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_REMAINING);
	NDR_CHECK(ndr_pull_DATA_BLOB(ndr, NDR_SCALARS, &r->_pad));
	ndr->flags = pad_flags;
	NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	return NDR_ERR_SUCCESS;
}

// ---- bind-time features ----

namespace {

struct ndr_syntax_id bind_time_features_prefix()
{
	struct ndr_syntax_id s = {};
	s.uuid.time_low = 0x6cb71c2c;
	s.uuid.time_mid = 0x9812;
	s.uuid.time_hi_and_version = 0x4540;
	s.if_version = 1;
	return s;
}

} // namespace

bool dcerpc_extract_bind_time_features(struct ndr_syntax_id s, uint64_t *_features) noexcept
{
	uint64_t features = 0;
	uint8_t bytes[8];
	memcpy(bytes, s.uuid.clock_seq, 2);
	memcpy(bytes + 2, s.uuid.node, 6);
	for (int i = 7; i >= 0; i--) {
		features = features << 8 | bytes[i];
	}
	memset(s.uuid.clock_seq, 0, sizeof(s.uuid.clock_seq));
	memset(s.uuid.node, 0, sizeof(s.uuid.node));
	struct ndr_syntax_id prefix = bind_time_features_prefix();
	bool match = ndr_syntax_id_equal(&s, &prefix);
	if (_features != nullptr) {
		*_features = match ? features : 0;
	}
	return match;
}

struct ndr_syntax_id dcerpc_construct_bind_time_features(uint64_t features) noexcept
{
	struct ndr_syntax_id s = bind_time_features_prefix();
	uint8_t bytes[8];
	for (int i = 0; i < 8; i++) {
		bytes[i] = korvi::low_bits<uint8_t>(features >> (8 * i));
	}
	memcpy(s.uuid.clock_seq, bytes, 2);
	memcpy(s.uuid.node, bytes + 2, 6);
	return s;
}
