// Opening, creating and closing files: NT create (SMB1 NT_CREATE_ANDX or
// the SMB2 twin), the NT_TRANSACT create with a security descriptor,
// OPEN_ANDX, the POSIX-style cli_open, close, truncate and flush.

#include "os/narrow.h"
#include "libsmb/clifile_internal.h"
#include "smb/wire_names.h"

#include <korvi/debug.h>
#include <korvi/platform_smb1.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <fcntl.h>

#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

// ---- NT create ----

namespace {

// The part both SMB1 create replies share from the creation time on: the
// four times, attributes, allocation size and end of file.
void pull_create_times(const uint8_t *t, cli_create_results *cr)
{
	cr->creation_time = le64(t + 0);
	cr->last_access_time = le64(t + 8);
	cr->last_write_time = le64(t + 16);
	cr->change_time = le64(t + 24);
	cr->file_attributes = le32(t + 32);
	cr->allocation_size = le64(t + 36);
	cr->end_of_file = le64(t + 44);
}

struct cli_ntcreate_state {
	// unwatched: read by the send alone
	cli_state *cli;
	uint16_t vwv[24];
	kloop_req *subreq;
	uint16_t fnum;
	cli_create_results cr;
};

bool cli_ntcreate_cancel(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_ntcreate_state);
	return state->subreq != nullptr && kloop_req_cancel(state->subreq);
}

void cli_ntcreate_smb2_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_ntcreate_state);
	state->subreq = nullptr;
	NTSTATUS status = cli_smb2_create_fnum_recv(subreq, &state->fnum, &state->cr);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

/* NT_CREATE_ANDX reply words (bytes): 4 oplock level, 5 FID, 7 create
 * action, 11/19/27/35 creation, last access, last write and change time,
 * 43 attributes, 47 allocation size, 55 end of file. */
void cli_ntcreate_smb1_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_ntcreate_state);
	state->subreq = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	NTSTATUS status = cli_smb_recv(subreq, state, nullptr, 34, &wct, &vwv, nullptr, nullptr);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	const uint8_t *w = reinterpret_cast<const uint8_t *>(vwv);
	state->cr.oplock_level = w[4];
	state->fnum = le16(w + 5);
	state->cr.create_action = le32(w + 7);
	pull_create_times(w + 11, &state->cr);
	hpool_free(subreq);
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_ntcreate_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                    const char *fname, uint32_t CreatFlags, uint32_t DesiredAccess,
                                    uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition,
                                    uint32_t CreateOptions, uint8_t SecurityFlags) noexcept
{
	cli_ntcreate_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_ntcreate_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	if (cli->use_oplocks)
		CreatFlags |= 0x6; // REQUEST_OPLOCK | REQUEST_BATCH_OPLOCK
	kloop_req *subreq;
	if (cli_is_smb2(cli)) {
		subreq = cli_smb2_create_fnum_send(state, ev, cli, fname, CreatFlags, DesiredAccess, FileAttributes,
		                                   ShareAccess, CreateDisposition, CreateOptions);
		if (kloop_req_nomem(subreq, req))
			return kloop_req_post(req, ev);
		kloop_req_set_callback(subreq, cli_ntcreate_smb2_done, req);
	} else {
		if (fname == nullptr) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
		}
		if (cli->backup_intent)
			CreateOptions |= korvi::smb::FILE_OPEN_FOR_BACKUP_INTENT;
		bool ucs2 = smbXcli_conn_use_unicode(cli->conn);
		size_t converted = 0;
		uint8_t *bytes = smb_bytes_push_str(smb_bytes_new(state), ucs2, fname, strlen(fname) + 1, &converted);
		bytes = smb_bytes_push_str(bytes, ucs2, "", 1, nullptr);
		if (kloop_req_nomem(bytes, req))
			return kloop_req_post(req, ev);
		// The name's length is a 16-bit field.
		if (converted > UINT16_MAX) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
		}
		uint8_t *w = vwv_bytes(state->vwv);
		w[0] = 0xFF;
		put_le16(w + 5, uint16_t(converted));
		put_le32(w + 7, CreatFlags);
		put_le32(w + 15, DesiredAccess);
		put_le32(w + 27, FileAttributes);
		put_le32(w + 31, ShareAccess);
		put_le32(w + 35, CreateDisposition);
		put_le32(w + 39, CreateOptions);
		put_le32(w + 43, korvi::smb::SMB2_IMPERSONATION_IMPERSONATION);
		w[47] = SecurityFlags;
		subreq = cli_smb_send(state, ev, cli, 0xA2, 0, 24, state->vwv, smb_bytes_len(bytes), bytes);
		if (kloop_req_nomem(subreq, req))
			return kloop_req_post(req, ev);
		kloop_req_set_callback(subreq, cli_ntcreate_smb1_done, req);
	}
	state->subreq = subreq;
	kloop_req_set_cancel_fn(req, cli_ntcreate_cancel);
	return req;
}

NTSTATUS cli_ntcreate_recv(struct kloop_req *req, uint16_t *pfnum, struct cli_create_results *cr) noexcept
{
	auto *state = kloop_req_data(req, struct cli_ntcreate_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	if (pfnum != nullptr)
		*pfnum = state->fnum;
	if (cr != nullptr)
		*cr = state->cr;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS cli_ntcreate(struct cli_state *cli, const char *fname, uint32_t CreatFlags, uint32_t DesiredAccess,
                      uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition, uint32_t CreateOptions,
                      uint8_t SecurityFlags, uint16_t *pfnum, struct cli_create_results *cr) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_ntcreate_send(frame, ev, cli, fname, CreatFlags, DesiredAccess, FileAttributes,
		                                 ShareAccess, CreateDisposition, CreateOptions, SecurityFlags);
	        },
	        [&](kloop_req *req) { return cli_ntcreate_recv(req, pfnum, cr); });
}

// ---- NT_TRANSACT create ----

namespace {

struct cli_nttrans_create_state {
	uint8_t *param;
	uint8_t *secdesc;
	size_t secdesc_len;
	uint16_t fnum;
	cli_create_results cr;
};

/* NT_TRANSACT_CREATE reply parameters: 0 oplock level, 2 FID, 4 create
 * action, 12/20/28/36 the four times, 44 attributes, 48 allocation size,
 * 56 end of file. */
void cli_nttrans_create_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_nttrans_create_state);
	uint8_t *param = nullptr;
	uint32_t num_param = 0;
	NTSTATUS status = cli_trans_recv(subreq, state, nullptr, nullptr, 0, nullptr, &param, 69, &num_param, nullptr,
	                                 0, nullptr);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	state->cr.oplock_level = param[0];
	state->fnum = le16(param + 2);
	state->cr.create_action = le32(param + 4);
	pull_create_times(param + 12, &state->cr);
	hpool_free(param);
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_nttrans_create_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                          const char *fname, uint32_t CreatFlags, uint32_t DesiredAccess,
                                          uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition,
                                          uint32_t CreateOptions, uint8_t SecurityFlags,
                                          struct security_descriptor *secdesc, struct ea_struct *eas,
                                          int num_eas) noexcept
{
	(void)eas;
	cli_nttrans_create_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_nttrans_create_state);
	if (req == nullptr)
		return nullptr;
	if (secdesc != nullptr) {
		NTSTATUS status = marshall_sec_desc(state, secdesc, &state->secdesc, &state->secdesc_len);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(10, ("marshall_sec_desc failed: %s\n", nt_errstr(status)));
			return nterror_posted(req, ev, status, __location__);
		}
	}
	if (num_eas != 0) {
		return nterror_posted(req, ev, NT_STATUS_NOT_IMPLEMENTED, __location__);
	}
	uint32_t sd_len = 0;
	if (fname == nullptr || !korvi::narrow_to(state->secdesc_len, &sd_len)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (cli->backup_intent)
		CreateOptions |= korvi::smb::FILE_OPEN_FOR_BACKUP_INTENT;
	size_t converted = 0;
	uint8_t *param = hpool_zero_array(state, uint8_t, 53);
	// The name goes without terminator; its length field counts none.
	param = trans2_bytes_push_str(param, smbXcli_conn_use_unicode(cli->conn), fname, strlen(fname), &converted);
	if (kloop_req_nomem(param, req))
		return kloop_req_post(req, ev);
	state->param = param;
	uint32_t name_field = 0;
	if (!korvi::narrow_to(converted, &name_field)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	put_le32(param + 0, CreatFlags);
	put_le32(param + 8, DesiredAccess);
	put_le32(param + 20, FileAttributes);
	put_le32(param + 24, ShareAccess);
	put_le32(param + 28, CreateDisposition);
	put_le32(param + 32, CreateOptions);
	put_le32(param + 36, sd_len);
	put_le32(param + 44, name_field);
	put_le32(param + 48, 2);
	param[52] = SecurityFlags;
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0xA0, nullptr, 0, 1, 0, nullptr, 0, 0, param,
	                                   smb_bytes_len(param), 128, state->secdesc, sd_len, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_nttrans_create_done, req);
	return req;
}

NTSTATUS cli_nttrans_create_recv(struct kloop_req *req, uint16_t *fnum, struct cli_create_results *cr) noexcept
{
	auto *state = kloop_req_data(req, struct cli_nttrans_create_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*fnum = state->fnum;
	if (cr != nullptr)
		*cr = state->cr;
	return NT_STATUS_OK;
}

NTSTATUS cli_nttrans_create(struct cli_state *cli, const char *fname, uint32_t CreatFlags, uint32_t DesiredAccess,
                            uint32_t FileAttributes, uint32_t ShareAccess, uint32_t CreateDisposition,
                            uint32_t CreateOptions, uint8_t SecurityFlags, struct security_descriptor *secdesc,
                            struct ea_struct *eas, int num_eas, uint16_t *pfid, struct cli_create_results *cr) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_nttrans_create_send(frame, ev, cli, fname, CreatFlags, DesiredAccess, FileAttributes,
		                                       ShareAccess, CreateDisposition, CreateOptions, SecurityFlags,
		                                       secdesc, eas, num_eas);
	        },
	        [&](kloop_req *req) { return cli_nttrans_create_recv(req, pfid, cr); });
}

// ---- OPEN_ANDX ----

void korvi::libsmb::openx_params(int flags, int share_mode, unsigned *open_func, unsigned *access_mode)
{
	unsigned func = 0;
	if (flags & O_CREAT)
		func |= 0x10;
	if (!(flags & O_EXCL))
		func |= (flags & O_TRUNC) ? 0x2 : 0x1;
	unsigned mode = unsigned(share_mode) << 4;
	if ((flags & O_ACCMODE) == O_RDWR)
		mode |= 2;
	else if ((flags & O_ACCMODE) == O_WRONLY)
		mode |= 1;
	if ((flags & O_SYNC) == O_SYNC)
		mode |= 0x4000; // write through
	if (share_mode == 7)    // FCB
		mode = 0xFF;
	*open_func = func;
	*access_mode = mode;
}

namespace {

struct cli_openx_state {
	uint16_t vwv[15];
	uint16_t fnum;
	struct iovec bytes;
};

void cli_openx_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_openx_state);
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	NTSTATUS status = cli_smb_recv(subreq, state, nullptr, 3, &wct, &vwv, nullptr, nullptr);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	state->fnum = le16(reinterpret_cast<const uint8_t *>(vwv) + 4);
	hpool_free(subreq);
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_openx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                   const char *fname, int flags, int share_mode, struct kloop_req **psmbreq) noexcept
{
	cli_openx_state *state;
	*psmbreq = nullptr;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_openx_state);
	if (req == nullptr)
		return nullptr;
	unsigned open_func, access_mode;
	openx_params(flags, share_mode, &open_func, &access_mode);
	// A share mode past the 16-bit access field would be cut into another one.
	uint16_t func16 = 0, mode16 = 0;
	if (!korvi::narrow_to(open_func, &func16) || !korvi::narrow_to(access_mode, &mode16)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	uint8_t *w = vwv_bytes(state->vwv);
	w[0] = 0xFF;
	put_le16(w + 6, mode16);
	put_le16(w + 8, 0x6); // search hidden and system files
	put_le16(w + 16, func16);
	uint8_t additional_flags = 0;
	if (cli->use_oplocks) {
		additional_flags = 0x60; // FLAG_REQUEST_OPLOCK | FLAG_REQUEST_BATCH_OPLOCK
		put_le16(w + 4, 0x6);
	}
	uint8_t *bytes = fname == nullptr
	                         ? nullptr
	                         : smb_bytes_push_str(smb_bytes_new(state), smbXcli_conn_use_unicode(cli->conn), fname,
	                                              strlen(fname) + 1, nullptr);
	if (bytes == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	state->bytes.iov_base = bytes;
	state->bytes.iov_len = smb_bytes_len(bytes);
	kloop_req *subreq =
	        cli_smb_req_create(state, ev, cli, 0x2D, additional_flags, 15, state->vwv, 1, &state->bytes);
	if (subreq == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	kloop_req_set_callback(subreq, cli_openx_done, req);
	*psmbreq = subreq;
	return req;
}

struct kloop_req *cli_openx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, const char *fname,
                                 int flags, int share_mode) noexcept
{
	kloop_req *subreq = nullptr;
	kloop_req *req = cli_openx_create(mem_ctx, ev, cli, fname, flags, share_mode, &subreq);
	if (req == nullptr)
		return nullptr;
	if (subreq == nullptr) // refused and posted
		return req;
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (kloop_req_nterror(req, status))
		return kloop_req_post(req, ev);
	return req;
}

NTSTATUS cli_openx_recv(struct kloop_req *req, uint16_t *pfnum) noexcept
{
	auto *state = kloop_req_data(req, struct cli_openx_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*pfnum = state->fnum;
	return NT_STATUS_OK;
}

NTSTATUS cli_openx(struct cli_state *cli, const char *fname, int flags, int share_mode, uint16_t *pfnum) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_openx_send(frame, ev, cli, fname, flags, share_mode);
	        },
	        [&](kloop_req *req) { return cli_openx_recv(req, pfnum); });
}

// ---- cli_open ----

namespace {

bool openx_fallback(NTSTATUS status)
{
	static const NTSTATUS fallback[] = {
	        NT_STATUS_NOT_IMPLEMENTED,      NT_STATUS_INVALID_INFO_CLASS,     NT_STATUS_PROCEDURE_NOT_FOUND,
	        NT_STATUS_INVALID_LEVEL,        NT_STATUS_INVALID_PARAMETER,      NT_STATUS_INVALID_DEVICE_REQUEST,
	        NT_STATUS_INVALID_DEVICE_STATE, NT_STATUS_CTL_FILE_NOT_SUPPORTED, NT_STATUS_UNSUCCESSFUL,
	};
	for (NTSTATUS s : fallback)
		if (NT_STATUS_EQUAL(status, s))
			return true;
	return false;
}

} // namespace

bool korvi::libsmb::open_to_ntcreate(const char *fname, int flags, int share_mode, uint32_t *access, uint32_t *share,
                                     uint32_t *disposition, uint32_t *options)
{
	unsigned open_func, access_mode;
	openx_params(flags, share_mode, &open_func, &access_mode);
	// openx_params composes both from masks of their 16-bit fields.
	KORVI_BOUND(open_func <= 0xFFFF);
	KORVI_BOUND(access_mode <= 0xFFFF);
	return map_open_params_to_ntcreate(fname, int(access_mode), int(open_func), access, share, disposition, options,
	                                   nullptr);
}

NTSTATUS cli_open(struct cli_state *cli, const char *fname, int flags, int share_mode, uint16_t *pfnum) noexcept
{
	uint32_t access = 0, share = 0, disposition = 0, options = 0;
	bool smb2 = cli_is_smb2(cli);
	if (!open_to_ntcreate(fname, flags, share_mode, &access, &share, &disposition, &options)) {
		// OPEN_ANDX is an SMB1 request: an SMB2 connection has nothing
		// to fall back to for a combination the NT create cannot say.
		if (smb2)
			return NT_STATUS_INVALID_PARAMETER;
		return cli_openx(cli, fname, flags, share_mode, pfnum);
	}
	cli_create_results cr = {};
	uint16_t fnum = 0;
	NTSTATUS status = cli_ntcreate(cli, fname, 0, access, 0, share, disposition, options, 0, &fnum, &cr);
	if (!smb2 && openx_fallback(status))
		return cli_openx(cli, fname, flags, share_mode, pfnum);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if ((options & 0x40) && (cr.file_attributes & 0x10)) {
		// Asked for a non-directory, got a directory: the server ignored
		// FILE_NON_DIRECTORY_FILE.
		status = cli_close(cli, fnum);
		if (!NT_STATUS_IS_OK(status))
			return status;
		cli->raw_status = NT_STATUS_FILE_IS_A_DIRECTORY;
		return NT_STATUS_FILE_IS_A_DIRECTORY;
	}
	*pfnum = fnum;
	return NT_STATUS_OK;
}

// ---- close, truncate, flush ----

struct kloop_req *cli_close_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                   struct kloop_req **psubreq) noexcept
{
	smb1_status_state *state;
	kloop_req *req = smb1_status_create(mem_ctx, &state, "struct cli_close_state", __location__);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	uint8_t *w = vwv_bytes(state->vwv);
	put_le16(w + 0, fnum);
	put_le32(w + 2, 0xFFFFFFFF); // leave the last write time
	kloop_req *subreq = cli_smb_req_create(state, ev, cli, 0x04, 0, 3, state->vwv, 0, nullptr);
	if (subreq == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	kloop_req_set_callback(subreq, smb1_status_done, req);
	*psubreq = subreq;
	return req;
}

struct kloop_req *cli_close_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                 uint16_t fnum) noexcept
{
	kloop_req *subreq = nullptr;
	kloop_req *req = cli_close_create(mem_ctx, ev, cli, fnum, &subreq);
	if (req == nullptr)
		return nullptr;
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (kloop_req_nterror(req, status))
		return kloop_req_post(req, ev);
	return req;
}

NTSTATUS cli_close_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_close(struct cli_state *cli, uint16_t fnum) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_close_fnum(cli, fnum);
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_close_send(frame, ev, cli, fnum); },
	        [&](kloop_req *req) { return cli_close_recv(req); });
}

namespace {

struct cli_ftruncate_state {
	uint16_t setup;
	uint8_t param[6];
	uint8_t data[8];
};

void cli_ftruncate_done(kloop_req *subreq)
{
	NTSTATUS status =
	        cli_trans_recv(subreq, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
	kloop_req_simple_finish_ntstatus(subreq, status);
}

} // namespace

struct kloop_req *cli_ftruncate_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                     uint64_t size) noexcept
{
	cli_ftruncate_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_ftruncate_state);
	if (req == nullptr)
		return nullptr;
	put_le16(reinterpret_cast<uint8_t *>(&state->setup), 0x0008); // TRANS2_SET_FILE_INFORMATION
	put_le16(state->param, fnum);
	put_le16(state->param + 2, 0x0104); // SMB_SET_FILE_END_OF_FILE_INFO
	put_le64(state->data, size);
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0x32, nullptr, 0, 0, 0, &state->setup, 1, 0, state->param, 6,
	                                   2, state->data, 8, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_ftruncate_done, req);
	return req;
}

NTSTATUS cli_ftruncate_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_ftruncate(struct cli_state *cli, uint16_t fnum, uint64_t size) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_ftruncate(cli, fnum, size);
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_ftruncate_send(frame, ev, cli, fnum, size); },
	        [&](kloop_req *req) { return cli_ftruncate_recv(req); });
}

struct kloop_req *cli_flush_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                 uint16_t fnum) noexcept
{
	smb1_status_state *state;
	kloop_req *req = smb1_status_create(mem_ctx, &state, "struct cli_flush_state", __location__);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	put_le16(vwv_bytes(state->vwv), fnum);
	return smb1_status_start(req, ev, 0x05, 0, 1, false);
}

NTSTATUS cli_flush_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_flush(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint16_t fnum) noexcept
{
	(void)mem_ctx;
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_flush_send(frame, ev, cli, fnum); },
	        [&](kloop_req *req) { return cli_flush_recv(req); });
}
