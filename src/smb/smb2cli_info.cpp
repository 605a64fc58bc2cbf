// SMB2 QUERY_DIRECTORY, QUERY_INFO and SET_INFO request builders.

#include "smb/internal.h"

#include <korvi/charset.h>
#include <korvi/smb2cli.h>

#include <cstring>

#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

struct smb2cli_query_directory_state {
	uint8_t fixed[32];
	uint8_t dyn_pad[1];
	smb_ucs2_t *mask;
	struct iovec *recv_iov;
	uint8_t *data;
	uint32_t data_length;
};

void query_directory_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_query_directory_state);
	if (!smb2cli_finish_plain(subreq, 0x09, state, &state->recv_iov))
		return;
	const uint8_t *body = static_cast<const uint8_t *>(state->recv_iov[1].iov_base);
	uint16_t offset = le16(body + 2);
	uint32_t length = le32(body + 4);
	if (offset != SMB2_HDR_BODY + 8 || length > state->recv_iov[2].iov_len) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	state->data = static_cast<uint8_t *>(state->recv_iov[2].iov_base);
	state->data_length = length;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *smb2cli_query_directory_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                               uint32_t timeout_msec, struct smbXcli_session *session,
                                               struct smbXcli_tcon *tcon, uint8_t level, uint8_t flags,
                                               uint32_t file_index, uint64_t fid_persistent, uint64_t fid_volatile,
                                               const char *mask, uint32_t outbuf_len) noexcept
{
	smb2cli_query_directory_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_query_directory_state);
	if (req == nullptr)
		return nullptr;
	size_t mask_len = 0;
	if (!push_ucs2_hpool(state, &state->mask, mask != nullptr ? mask : "", &mask_len)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	mask_len = mask_len >= 2 ? mask_len - 2 : 0;
	if (mask_len > UINT16_MAX) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	uint8_t *fixed = state->fixed;
	put_le16(fixed, 33);
	fixed[2] = level;
	fixed[3] = flags;
	put_le32(fixed + 4, file_index);
	put_le64(fixed + 8, fid_persistent);
	put_le64(fixed + 16, fid_volatile);
	put_le16(fixed + 24, SMB2_HDR_BODY + 32);
	put_le16(fixed + 26, uint16_t(mask_len));
	put_le32(fixed + 28, outbuf_len);
	const uint8_t *dyn = mask_len != 0 ? reinterpret_cast<const uint8_t *>(state->mask) : state->dyn_pad;
	uint32_t dyn_len = mask_len != 0 ? uint32_t(mask_len) : 1;
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_QUERY_DIRECTORY, 0, 0, timeout_msec, tcon,
	                                     session, state->fixed, 32, dyn, dyn_len, outbuf_len);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, query_directory_done, req);
	return req;
}

NTSTATUS smb2cli_query_directory_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **data,
                                      uint32_t *data_length) noexcept
{
	auto *state = kloop_req_data(req, struct smb2cli_query_directory_state);
	NTSTATUS status;
	*data = nullptr;
	*data_length = 0;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	hpool_steal(mem_ctx, state->recv_iov);
	*data = state->data;
	*data_length = state->data_length;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS smb2cli_query_directory(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                                 struct smbXcli_tcon *tcon, uint8_t level, uint8_t flags, uint32_t file_index,
                                 uint64_t fid_persistent, uint64_t fid_volatile, const char *mask, uint32_t outbuf_len,
                                 HPOOL_CTX *mem_ctx, uint8_t **data, uint32_t *data_length) noexcept
{
	*data = nullptr;
	*data_length = 0;
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_query_directory_send(frame, ev, conn, timeout_msec, session, tcon, level, flags,
		                                            file_index, fid_persistent, fid_volatile, mask, outbuf_len);
	        },
	        [&](kloop_req *req) { return smb2cli_query_directory_recv(req, mem_ctx, data, data_length); });
}

// ---- QUERY_INFO ----

namespace {

struct smb2cli_query_info_state {
	uint8_t fixed[40];
	uint8_t dyn_pad[1];
	uint32_t max_output_length;
	struct iovec *recv_iov;
	DATA_BLOB out_output_buffer;
	bool out_valid;
};

// BUFFER_OVERFLOW (the answer is longer than max_output_length allows)
// still hands out what came (out_valid), with that status; the buffer
// points into the reply, which stays on state.
void query_info_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_query_info_state);
	static const struct smb2cli_expected_reply expected[] = {{STATUS_BUFFER_OVERFLOW, 0x09}, {NT_STATUS_OK, 0x09}};
	NTSTATUS status = smb2cli_req_recv(subreq, state, &state->recv_iov, expected, 2);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, STATUS_BUFFER_OVERFLOW)) {
		kloop_req_nterror(req, status);
		return;
	}
	const uint8_t *body = static_cast<const uint8_t *>(state->recv_iov[1].iov_base);
	uint16_t offset = le16(body + 2);
	uint32_t length = le32(body + 4);
	if (offset != 0 && length != 0) {
		if (offset != SMB2_HDR_BODY + 8 || length > state->recv_iov[2].iov_len ||
		    length > state->max_output_length) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		state->out_output_buffer = data_blob_const(state->recv_iov[2].iov_base, length);
	}
	state->out_valid = true;
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *smb2cli_query_info_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                          uint32_t timeout_msec, struct smbXcli_session *session,
                                          struct smbXcli_tcon *tcon, uint8_t in_info_type, uint8_t in_file_info_class,
                                          uint32_t in_max_output_length, const DATA_BLOB *in_input_buffer,
                                          uint32_t in_additional_info, uint32_t in_flags, uint64_t in_fid_persistent,
                                          uint64_t in_fid_volatile) noexcept
{
	smb2cli_query_info_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_query_info_state);
	if (req == nullptr)
		return nullptr;
	state->max_output_length = in_max_output_length;
	uint8_t *fixed = state->fixed;
	put_le16(fixed, 0x29);
	fixed[2] = in_info_type;
	fixed[3] = in_file_info_class;
	put_le32(fixed + 4, in_max_output_length);
	const uint8_t *dyn = state->dyn_pad;
	uint32_t dyn_len = 1;
	if (in_input_buffer != nullptr) {
		uint32_t in_len = 0;
		if (!korvi::narrow_to(in_input_buffer->length, &in_len)) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
		put_le16(fixed + 8, SMB2_HDR_BODY + 40);
		put_le32(fixed + 12, in_len);
		if (in_len != 0) {
			dyn = in_input_buffer->data;
			dyn_len = in_len;
		}
	}
	put_le32(fixed + 16, in_additional_info);
	put_le32(fixed + 20, in_flags);
	put_le64(fixed + 24, in_fid_persistent);
	put_le64(fixed + 32, in_fid_volatile);
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_GETINFO, 0, 0, timeout_msec, tcon, session,
	                                     state->fixed, 40, dyn, dyn_len, in_max_output_length);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, query_info_done, req);
	return req;
}

NTSTATUS smb2cli_query_info_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, DATA_BLOB *out_output_buffer) noexcept
{
	auto *state = kloop_req_data(req, struct smb2cli_query_info_state);
	NTSTATUS status = NT_STATUS_OK;
	if (out_output_buffer != nullptr)
		*out_output_buffer = data_blob_null;
	if (kloop_req_is_nterror(req, &status) && !state->out_valid) {
		kloop_req_received(req);
		return status;
	}
	hpool_steal(mem_ctx, state->recv_iov);
	if (out_output_buffer != nullptr)
		*out_output_buffer = state->out_output_buffer;
	kloop_req_received(req);
	return status;
}

NTSTATUS smb2cli_query_info(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                            struct smbXcli_tcon *tcon, uint8_t in_info_type, uint8_t in_file_info_class,
                            uint32_t in_max_output_length, const DATA_BLOB *in_input_buffer,
                            uint32_t in_additional_info, uint32_t in_flags, uint64_t in_fid_persistent,
                            uint64_t in_fid_volatile, HPOOL_CTX *mem_ctx, DATA_BLOB *out_output_buffer) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER_MIX,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_query_info_send(frame, ev, conn, timeout_msec, session, tcon, in_info_type,
		                                       in_file_info_class, in_max_output_length, in_input_buffer,
		                                       in_additional_info, in_flags, in_fid_persistent,
		                                       in_fid_volatile);
	        },
	        [&](kloop_req *req) { return smb2cli_query_info_recv(req, mem_ctx, out_output_buffer); });
}

// ---- SET_INFO ----

namespace {

struct smb2cli_set_info_state {
	uint8_t fixed[32];
	uint8_t dyn_pad[1];
};

void set_info_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	if (smb2cli_finish_plain(subreq, 0x02))
		kloop_req_done(req);
}

} // namespace

struct kloop_req *smb2cli_set_info_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                        uint32_t timeout_msec, struct smbXcli_session *session,
                                        struct smbXcli_tcon *tcon, uint8_t in_info_type, uint8_t in_file_info_class,
                                        const DATA_BLOB *in_input_buffer, uint32_t in_additional_info,
                                        uint64_t in_fid_persistent, uint64_t in_fid_volatile) noexcept
{
	smb2cli_set_info_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_set_info_state);
	if (req == nullptr)
		return nullptr;
	uint8_t *fixed = state->fixed;
	put_le16(fixed, 0x21);
	fixed[2] = in_info_type;
	fixed[3] = in_file_info_class;
	const uint8_t *dyn = state->dyn_pad;
	uint32_t dyn_len = 1;
	if (in_input_buffer != nullptr) {
		uint32_t in_len = 0;
		if (!korvi::narrow_to(in_input_buffer->length, &in_len)) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
		put_le32(fixed + 4, in_len);
		put_le16(fixed + 8, SMB2_HDR_BODY + 32);
		if (in_len != 0) {
			dyn = in_input_buffer->data;
			dyn_len = in_len;
		}
	}
	put_le32(fixed + 12, in_additional_info);
	put_le64(fixed + 16, in_fid_persistent);
	put_le64(fixed + 24, in_fid_volatile);
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_SETINFO, 0, 0, timeout_msec, tcon, session,
	                                     state->fixed, 32, dyn, dyn_len, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, set_info_done, req);
	return req;
}

NTSTATUS smb2cli_set_info_recv(struct kloop_req *req) noexcept
{
	NTSTATUS status = kloop_req_simple_recv_ntstatus(req);
	kloop_req_received(req);
	return status;
}

NTSTATUS smb2cli_set_info(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                          struct smbXcli_tcon *tcon, uint8_t in_info_type, uint8_t in_file_info_class,
                          const DATA_BLOB *in_input_buffer, uint32_t in_additional_info, uint64_t in_fid_persistent,
                          uint64_t in_fid_volatile) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER_MIX,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_set_info_send(frame, ev, conn, timeout_msec, session, tcon, in_info_type,
		                                     in_file_info_class, in_input_buffer, in_additional_info,
		                                     in_fid_persistent, in_fid_volatile);
	        },
	        smb2cli_set_info_recv);
}
