// SMB1 CLOSE, NT_CREATE_ANDX, ECHO, READ_ANDX and WRITE_ANDX builders.

#include "smb/internal.h"

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/smb1cli.h>

#include <cstring>

#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

constexpr uint32_t CAP_LARGE_FILES = 0x00000008;

NTSTATUS simple_smb1_status(kloop_req *subreq, const struct smb1cli_expected_reply *expected, size_t n,
                            uint8_t *wct = nullptr, uint16_t **vwv = nullptr, HPOOL_CTX *mem = nullptr,
                            uint32_t *num_bytes = nullptr, uint8_t **bytes = nullptr, uint8_t **inbuf = nullptr,
                            uint8_t **hdr = nullptr)
{
	return smb1cli_req_recv(subreq, mem, nullptr, hdr, wct, vwv, nullptr, num_bytes, bytes, nullptr, inbuf,
	                        expected, n);
}

struct smb1cli_close_state {
	uint16_t vwv[3];
};

void close_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	static const struct smb1cli_expected_reply expected[] = {{NT_STATUS_OK, 0}};
	NTSTATUS status = simple_smb1_status(subreq, expected, 1);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *smb1cli_close_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon,
                                     struct smbXcli_session *session, uint16_t fnum, uint32_t last_modified) noexcept
{
	smb1cli_close_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb1cli_close_state);
	if (req == nullptr)
		return nullptr;
	auto *w = reinterpret_cast<uint8_t *>(state->vwv);
	put_le16(w, fnum);
	put_le32(w + 2, last_modified);
	kloop_req *subreq = smb1cli_req_send(state, ev, conn, 0x04, 0, 0, 0, 0, timeout_msec, pid, tcon, session, 3,
	                                     state->vwv, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, close_done, req);
	return req;
}

NTSTATUS smb1cli_close_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smb1cli_close(struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon,
                       struct smbXcli_session *session, uint16_t fnum, uint32_t last_modified) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb1cli_close_send(frame, ev, conn, timeout_msec, pid, tcon, session, fnum,
		                                  last_modified);
	        },
	        smb1cli_close_recv);
}

// ---- NT_CREATE_ANDX ----

namespace {

struct smb1cli_ntcreatex_state {
	uint16_t vwv[24];
	uint8_t *bytes;
	uint16_t fnum;
};

void ntcreatex_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb1cli_ntcreatex_state);
	static const struct smb1cli_expected_reply expected[] = {
	        {NT_STATUS_OK, 34},
	        {NT_STATUS_OK, 42},
	        {NT_STATUS_OK, 50},
	};
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	NTSTATUS status = simple_smb1_status(subreq, expected, 3, &wct, &vwv, state);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	state->fnum = le16(reinterpret_cast<const uint8_t *>(vwv) + 5);
	hpool_free(subreq);
	kloop_req_done(req);
}

} // namespace

struct kloop_req *smb1cli_ntcreatex_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                         uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon,
                                         struct smbXcli_session *session, const char *fname, uint32_t CreatFlags,
                                         uint32_t RootDirectoryFid, uint32_t DesiredAccess, uint64_t AllocationSize,
                                         uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition,
                                         uint32_t CreateOptions, uint32_t ImpersonationLevel,
                                         uint8_t SecurityFlags) noexcept
{
	smb1cli_ntcreatex_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb1cli_ntcreatex_state);
	if (req == nullptr)
		return nullptr;
	size_t name_len = 0;
	size_t total = 0;
	if (smbXcli_conn_use_unicode(conn)) {
		smb_ucs2_t *name = nullptr;
		if (!push_ucs2_hpool(state, &name, fname != nullptr ? fname : "", &name_len)) {
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
		// The byte area starts at an odd offset: one pad byte puts the
		// string on an even one.
		KORVI_BOUND(name_len < SIZE_MAX / 2); // a string converted in memory
		total = 1 + name_len + 2;
		state->bytes = static_cast<uint8_t *>(hpool_zero_size(state, total));
		if (kloop_req_nomem(state->bytes, req))
			return kloop_req_post(req, ev);
		memcpy(state->bytes + 1, name, name_len);
	} else {
		char *name = nullptr;
		if (!push_ascii_hpool(state, &name, fname != nullptr ? fname : "", &name_len)) {
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
		KORVI_BOUND(name_len < SIZE_MAX / 2);
		total = name_len + 1;
		state->bytes = static_cast<uint8_t *>(hpool_zero_size(state, total));
		if (kloop_req_nomem(state->bytes, req))
			return kloop_req_post(req, ev);
		memcpy(state->bytes, name, name_len);
	}
	// The name's length is a 16-bit field.
	uint32_t total32 = 0;
	if (name_len > UINT16_MAX || !korvi::narrow_to(total, &total32)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	auto *w = reinterpret_cast<uint8_t *>(state->vwv);
	w[0] = 0xFF;
	put_le16(w + 5, uint16_t(name_len));
	put_le32(w + 7, CreatFlags);
	put_le32(w + 11, RootDirectoryFid);
	put_le32(w + 15, DesiredAccess);
	put_le64(w + 19, AllocationSize);
	put_le32(w + 27, FileAttributes);
	put_le32(w + 31, ShareAccess);
	put_le32(w + 35, CreateDisposition);
	put_le32(w + 39, CreateOptions);
	put_le32(w + 43, ImpersonationLevel);
	w[47] = SecurityFlags;
	kloop_req *subreq = smb1cli_req_send(state, ev, conn, 0xA2, 0, 0, 0, 0, timeout_msec, pid, tcon, session, 24,
	                                     state->vwv, total32, state->bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, ntcreatex_done, req);
	return req;
}

NTSTATUS smb1cli_ntcreatex_recv(struct kloop_req *req, uint16_t *pfnum) noexcept
{
	auto *state = kloop_req_data(req, struct smb1cli_ntcreatex_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (pfnum != nullptr)
		*pfnum = state->fnum;
	return NT_STATUS_OK;
}

NTSTATUS smb1cli_ntcreatex(struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon,
                           struct smbXcli_session *session, const char *fname, uint32_t CreatFlags,
                           uint32_t RootDirectoryFid, uint32_t DesiredAccess, uint64_t AllocationSize,
                           uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition,
                           uint32_t CreateOptions, uint32_t ImpersonationLevel, uint8_t SecurityFlags,
                           uint16_t *pfnum) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb1cli_ntcreatex_send(frame, ev, conn, timeout_msec, pid, tcon, session, fname,
		                                      CreatFlags, RootDirectoryFid, DesiredAccess, AllocationSize,
		                                      FileAttributes, ShareAccess, CreateDisposition, CreateOptions,
		                                      ImpersonationLevel, SecurityFlags);
	        },
	        [&](kloop_req *req) { return smb1cli_ntcreatex_recv(req, pfnum); });
}

// ---- ECHO ----

namespace {

struct smb1cli_echo_state {
	uint16_t vwv[1];
	DATA_BLOB data;
	uint16_t num_echos;
};

// The server answers an echo num_echos times under its one MID: after
// each reply but the last the request goes back to pending for the next.
// A reply whose data differ from what was sent fails it.
void echo_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb1cli_echo_state);
	static const struct smb1cli_expected_reply expected[] = {{NT_STATUS_OK, 1}};
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		kloop_req_oom(req);
		return;
	}
	NTSTATUS status = simple_smb1_status(subreq, expected, 1, nullptr, nullptr, frame, &num_bytes, &bytes);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(frame);
		kloop_req_nterror(req, status);
		return;
	}
	bool same =
	        num_bytes == state->data.length && (num_bytes == 0 || memcmp(bytes, state->data.data, num_bytes) == 0);
	hpool_free(frame);
	if (!same) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	// A reply to an echo of no count ends it as the last one would.
	if (state->num_echos <= 1) {
		kloop_req_done(req);
		return;
	}
	state->num_echos--;
	// Every echo comes with the same MID: wait for the next one.
	if (!smbXcli_req_set_pending(subreq)) {
		kloop_req_oom(req);
		return;
	}
}

} // namespace

struct kloop_req *smb1cli_echo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                    uint32_t timeout_msec, uint16_t num_echos, DATA_BLOB data) noexcept
{
	smb1cli_echo_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb1cli_echo_state);
	if (req == nullptr)
		return nullptr;
	uint32_t data_len = 0;
	if (!korvi::narrow_to(data.length, &data_len)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	put_le16(reinterpret_cast<uint8_t *>(state->vwv), num_echos);
	state->data = data;
	state->num_echos = num_echos;
	kloop_req *subreq = smb1cli_req_send(state, ev, conn, 0x2B, 0, 0, 0, 0, timeout_msec, 0, nullptr, nullptr, 1,
	                                     state->vwv, data_len, data.data);
	if (subreq == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	kloop_req_set_callback(subreq, echo_done, req);
	return req;
}

NTSTATUS smb1cli_echo_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smb1cli_echo(struct smbXcli_conn *conn, uint32_t timeout_msec, uint16_t num_echos, DATA_BLOB data) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb1cli_echo_send(frame, ev, conn, timeout_msec, num_echos, data);
	        },
	        smb1cli_echo_recv);
}

// ---- READ_ANDX ----

NTSTATUS korvi::smb::smb1_readx_reply_data(const uint16_t *vwv, uint32_t requested, const uint8_t *hdr,
                                           uint8_t *bytes, uint32_t num_bytes, uint32_t *received,
                                           uint8_t **data)
{
	const auto *w = reinterpret_cast<const uint8_t *>(vwv);
	uint32_t count = le16(w + 10) + uint32_t(le16(w + 14)) * 65536;
	if (count > requested) {
		DEBUG(5, ("server returned more than we wanted!\n"));
		return NT_STATUS_UNEXPECTED_IO_ERROR;
	}
	// Above 0xFFFF the 16-bit byte count cannot hold the length.
	if (count < 0xFFFF && count > num_bytes) {
		DEBUG(5, ("server announced more bytes than sent\n"));
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	*received = count;
	*data = bytes;
	if (count == 0) {
		// Nothing to point at: servers differ in the offset of an empty read.
		return NT_STATUS_OK;
	}
	size_t bytes_offset = size_t(bytes - hdr);
	size_t data_offset = le16(w + 12);
	if (data_offset < bytes_offset || data_offset - bytes_offset > num_bytes ||
	    count > num_bytes - (data_offset - bytes_offset)) {
		DEBUG(5, ("server returned invalid read&x data offset\n"));
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	*data = bytes + (data_offset - bytes_offset);
	return NT_STATUS_OK;
}

namespace {

struct smb1cli_readx_state {
	uint32_t size;
	uint16_t vwv[12];
	uint8_t *inbuf;
	uint32_t received;
	uint8_t *buf;
	bool out_valid;
};

// As with SMB2 reads, BUFFER_OVERFLOW still hands the data out
// (out_valid); they point into the reply, kept on state as inbuf.
void readx_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb1cli_readx_state);
	static const struct smb1cli_expected_reply expected[] = {{NT_STATUS_OK, 12}, {STATUS_BUFFER_OVERFLOW, 12}};
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	uint8_t *hdr = nullptr;
	NTSTATUS status =
	        simple_smb1_status(subreq, expected, 2, &wct, &vwv, state, &num_bytes, &bytes, &state->inbuf, &hdr);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, STATUS_BUFFER_OVERFLOW)) {
		kloop_req_nterror(req, status);
		return;
	}
	NTSTATUS data_status =
	        smb1_readx_reply_data(vwv, state->size, hdr, bytes, num_bytes, &state->received, &state->buf);
	if (!NT_STATUS_IS_OK(data_status)) {
		kloop_req_nterror(req, data_status);
		return;
	}
	state->out_valid = true;
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *smb1cli_readx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon,
                                     struct smbXcli_session *session, uint16_t fnum, uint64_t offset,
                                     uint32_t size) noexcept
{
	smb1cli_readx_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb1cli_readx_state);
	if (req == nullptr)
		return nullptr;
	state->size = size;
	bool large = (smb1cli_conn_capabilities(conn) & CAP_LARGE_FILES) != 0;
	if (!large && (offset >> 32) != 0) {
		DEBUG(10, ("smb1cli_readx_send got large offset where the server does not support it\n"));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	auto *w = reinterpret_cast<uint8_t *>(state->vwv);
	w[0] = 0xFF;
	put_le16(w + 4, fnum);
	put_le32(w + 6, uint32_t(offset & 0xFFFFFFFF));
	put_le16(w + 10, uint16_t(size & 0xFFFF));
	put_le16(w + 12, uint16_t(size & 0xFFFF));
	put_le16(w + 14, uint16_t(size >> 16));
	uint8_t wct = 10;
	if (large) {
		put_le32(w + 20, uint32_t(offset >> 32));
		wct = 12;
	}
	kloop_req *subreq = smb1cli_req_create(state, ev, conn, 0x2E, 0, 0, 0, 0, timeout_msec, pid, tcon, session, wct,
	                                       state->vwv, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, readx_done, req);
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	return req;
}

NTSTATUS smb1cli_readx_recv(struct kloop_req *req, uint32_t *received, uint8_t **rcvbuf) noexcept
{
	auto *state = kloop_req_data(req, struct smb1cli_readx_state);
	NTSTATUS status = NT_STATUS_OK;
	*received = 0;
	*rcvbuf = nullptr;
	if (kloop_req_is_nterror(req, &status) && !state->out_valid)
		return status;
	*received = state->received;
	*rcvbuf = state->buf;
	return status;
}

// ---- WRITE_ANDX ----

namespace {

struct smb1cli_writex_state {
	uint32_t size;
	uint16_t vwv[14];
	uint8_t pad;
	struct iovec iov[2];
	uint32_t written;
	uint32_t available;
};

void writex_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb1cli_writex_state);
	static const struct smb1cli_expected_reply expected[] = {{NT_STATUS_OK, 6}};
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	// The reply's words are taken into the frame, out of the subrequest
	// freed below: without a frame they would go with it.
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		hpool_free(subreq);
		kloop_req_oom(req);
		return;
	}
	NTSTATUS status = simple_smb1_status(subreq, expected, 1, &wct, &vwv, frame);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(frame);
		kloop_req_nterror(req, status);
		return;
	}
	const auto *w = reinterpret_cast<const uint8_t *>(vwv);
	state->written = le16(w + 4);
	if (state->size > UINT16_MAX)
		state->written |= uint32_t(le16(w + 8)) << 16;
	state->available = le16(w + 6);
	hpool_free(frame);
	kloop_req_done(req);
}

} // namespace

struct kloop_req *smb1cli_writex_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                      uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon,
                                      struct smbXcli_session *session, uint16_t fnum, uint16_t mode, const uint8_t *buf,
                                      uint64_t offset, uint32_t size) noexcept
{
	smb1cli_writex_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb1cli_writex_state);
	if (req == nullptr)
		return nullptr;
	state->size = size;
	bool large = (smb1cli_conn_capabilities(conn) & CAP_LARGE_FILES) != 0;
	if (!large && (offset >> 32) != 0) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	uint8_t wct = large ? 14 : 12;
	auto *w = reinterpret_cast<uint8_t *>(state->vwv);
	w[0] = 0xFF;
	put_le16(w + 4, fnum);
	put_le32(w + 6, uint32_t(offset & 0xFFFFFFFF));
	put_le16(w + 14, mode);
	put_le16(w + 18, uint16_t(size >> 16));
	put_le16(w + 20, uint16_t(size & 0xFFFF));
	put_le16(w + 22, uint16_t(36 + 2 * wct));
	if (large)
		put_le32(w + 24, uint32_t(offset >> 32));
	state->iov[0] = {&state->pad, 1};
	state->iov[1] = {const_cast<uint8_t *>(buf), size};
	kloop_req *subreq = smb1cli_req_create(state, ev, conn, 0x2F, 0, 0, 0, 0, timeout_msec, pid, tcon, session, wct,
	                                       state->vwv, 2, state->iov);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, writex_done, req);
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	return req;
}

NTSTATUS smb1cli_writex_recv(struct kloop_req *req, uint32_t *pwritten, uint32_t *pvwv2) noexcept
{
	auto *state = kloop_req_data(req, struct smb1cli_writex_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (pwritten != nullptr)
		*pwritten = state->written;
	if (pvwv2 != nullptr)
		*pvwv2 = state->available;
	return NT_STATUS_OK;
}

NTSTATUS smb1cli_writex(struct smbXcli_conn *conn, uint32_t timeout_msec, uint32_t pid, struct smbXcli_tcon *tcon,
                        struct smbXcli_session *session, uint16_t fnum, uint16_t mode, const uint8_t *buf,
                        uint64_t offset, uint32_t size, uint32_t *pwritten, uint32_t *pvwv2) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb1cli_writex_send(frame, ev, conn, timeout_msec, pid, tcon, session, fnum, mode, buf,
		                                   offset, size);
	        },
	        [&](kloop_req *req) { return smb1cli_writex_recv(req, pwritten, pvwv2); });
}
