// Attributes, sizes and times over SMB1, the generic TRANSACTION2
// information requests, disk space and the raw SMB1 IOCTL.
//
// SMB1 times of these calls are in the server's local time; the zone offset
// learnt at negotiation (seconds to add to get UTC) converts them.

#include "libsmb/clifile_internal.h"
#include "os/narrow.h"
#include "hpool/hpool_internal.h"

#include <korvi/platform_time.h>
#include <korvi/util_time.h>

#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

// Fills the NTSTATUS outputs of the SMB1 receive helper for a reply that
// must carry at least min_wct words.
struct smb1_reply {
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	const uint8_t *w() const { return reinterpret_cast<const uint8_t *>(vwv); }
};

NTSTATUS recv_reply(kloop_req *subreq, HPOOL_CTX *mem_ctx, uint8_t min_wct, smb1_reply *r)
{
	return cli_smb_recv(subreq, mem_ctx, nullptr, min_wct, &r->wct, &r->vwv, &r->num_bytes, &r->bytes);
}

// The completion of a request whose reply of at least MinWct words Parse
// reads into the state.
template <typename State, uint8_t MinWct, void (*Parse)(State *, const uint8_t *)>
void words_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, State);
	smb1_reply r;
	NTSTATUS status = recv_reply(subreq, state, MinWct, &r);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	Parse(state, r.w());
	hpool_free(subreq);
	kloop_req_done(req);
}

} // namespace

// ---- QUERY_INFORMATION2 ----

namespace {

struct cli_getattrE_state {
	uint16_t vwv[1];
	int zone_offset;
	uint16_t attr;
	off_t size;
	time_t change_time;
	time_t access_time;
	time_t write_time;
};

/* QUERY_INFORMATION2 reply words (bytes): 0 creation date/time pair
 * (reported as the change time), 4 last access, 8 last write, 12 data
 * size (32 bits), 16 allocation size (not read), 20 attributes. */
void cli_getattrE_parse(cli_getattrE_state *state, const uint8_t *w)
{
	state->change_time = pull_dos_date2(w + 0, state->zone_offset);
	state->access_time = pull_dos_date2(w + 4, state->zone_offset);
	state->write_time = pull_dos_date2(w + 8, state->zone_offset);
	state->size = off_t(le32(w + 12));
	state->attr = le16(w + 20);
}

} // namespace

struct kloop_req *cli_getattrE_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                    uint16_t fnum) noexcept
{
	cli_getattrE_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_getattrE_state);
	if (req == nullptr)
		return nullptr;
	put_le16(vwv_bytes(state->vwv), fnum);
	state->zone_offset = smb1cli_conn_server_time_zone(cli->conn);
	kloop_req *subreq = cli_smb_send(state, ev, cli, 0x23, 0, 1, state->vwv, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, words_done<cli_getattrE_state, 11, cli_getattrE_parse>, req);
	return req;
}

NTSTATUS cli_getattrE_recv(struct kloop_req *req, uint16_t *attr, off_t *size, time_t *change_time, time_t *access_time,
                           time_t *write_time) noexcept
{
	auto *state = kloop_req_data(req, struct cli_getattrE_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (attr != nullptr)
		*attr = state->attr;
	if (size != nullptr)
		*size = state->size;
	if (change_time != nullptr)
		*change_time = state->change_time;
	if (access_time != nullptr)
		*access_time = state->access_time;
	if (write_time != nullptr)
		*write_time = state->write_time;
	return NT_STATUS_OK;
}

NTSTATUS cli_getattrE(struct cli_state *cli, uint16_t fnum, uint16_t *attr, off_t *size, time_t *change_time,
                      time_t *access_time, time_t *write_time) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_getattrE(cli, fnum, attr, size, change_time, access_time, write_time);
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_getattrE_send(frame, ev, cli, fnum); },
	        [&](kloop_req *req) {
		        return cli_getattrE_recv(req, attr, size, change_time, access_time, write_time);
	        });
}

// ---- QUERY_INFORMATION ----

namespace {

struct cli_getatr_state {
	int zone_offset;
	uint16_t attr;
	off_t size;
	time_t write_time;
};

/* QUERY_INFORMATION reply words (bytes): 0 attributes, 2 last write UTIME,
 * 6 size (32 bits). */
void cli_getatr_parse(cli_getatr_state *state, const uint8_t *w)
{
	state->attr = le16(w + 0);
	state->write_time = pull_dos_date3(w + 2, state->zone_offset);
	state->size = off_t(le32(w + 6));
}

} // namespace

struct kloop_req *cli_getatr_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                  const char *fname) noexcept
{
	cli_getatr_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_getatr_state);
	if (req == nullptr)
		return nullptr;
	state->zone_offset = smb1cli_conn_server_time_zone(cli->conn);
	uint8_t *bytes = smb_bytes_push_path(smb_bytes_new(state), cli, fname);
	if (kloop_req_nomem(bytes, req))
		return kloop_req_post(req, ev);
	kloop_req *subreq = cli_smb_send(state, ev, cli, 0x08, 0, 0, nullptr, smb_bytes_len(bytes), bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, words_done<cli_getatr_state, 4, cli_getatr_parse>, req);
	return req;
}

NTSTATUS cli_getatr_recv(struct kloop_req *req, uint16_t *attr, off_t *size, time_t *write_time) noexcept
{
	auto *state = kloop_req_data(req, struct cli_getatr_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (attr != nullptr)
		*attr = state->attr;
	if (size != nullptr)
		*size = state->size;
	if (write_time != nullptr)
		*write_time = state->write_time;
	return NT_STATUS_OK;
}

NTSTATUS cli_getatr(struct cli_state *cli, const char *fname, uint16_t *attr, off_t *size, time_t *write_time) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_getatr(cli, fname, attr, size, write_time);
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_getatr_send(frame, ev, cli, fname); },
	        [&](kloop_req *req) { return cli_getatr_recv(req, attr, size, write_time); });
}

// ---- SET_INFORMATION2 and SET_INFORMATION ----

struct kloop_req *cli_setattrE_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                    time_t change_time, time_t access_time, time_t write_time) noexcept
{
	smb1_status_state *state;
	kloop_req *req = smb1_status_create(mem_ctx, &state, "struct cli_setattrE_state", __location__);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	int zone = smb1cli_conn_server_time_zone(cli->conn);
	uint8_t *w = vwv_bytes(state->vwv);
	put_le16(w + 0, fnum);
	push_dos_date2(w, 2, change_time, zone);
	push_dos_date2(w, 6, access_time, zone);
	push_dos_date2(w, 10, write_time, zone);
	return smb1_status_start(req, ev, 0x22, 0, 7, false);
}

NTSTATUS cli_setattrE_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_setattrE(struct cli_state *cli, uint16_t fnum, time_t change_time, time_t access_time,
                      time_t write_time) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_setattrE(cli, fnum, change_time, access_time, write_time);
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_setattrE_send(frame, ev, cli, fnum, change_time, access_time, write_time);
	        },
	        [&](kloop_req *req) { return cli_setattrE_recv(req); });
}

struct kloop_req *cli_setatr_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                  const char *fname, uint16_t attr, time_t mtime) noexcept
{
	smb1_status_state *state;
	kloop_req *req = smb1_status_create(mem_ctx, &state, "struct cli_setatr_state", __location__);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	uint8_t *w = vwv_bytes(state->vwv);
	put_le16(w + 0, attr);
	push_dos_date3(w, 2, mtime, smb1cli_conn_server_time_zone(cli->conn));
	// The second, empty name field ends with one more terminator.
	uint8_t *bytes = smb_bytes_push_path(smb_bytes_new(state), cli, fname);
	bytes = smb_bytes_push_bytes(bytes, 4, w, 0);
	state->bytes = smb_bytes_push_str(bytes, smbXcli_conn_use_unicode(cli->conn), "", 1, nullptr);
	return smb1_status_start(req, ev, 0x09, 0, 8, true);
}

NTSTATUS cli_setatr_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_setatr(struct cli_state *cli, const char *fname, uint16_t attr, time_t mtime) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_setatr(cli, fname, attr, mtime);
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_setatr_send(frame, ev, cli, fname, attr, mtime);
	        },
	        [&](kloop_req *req) { return cli_setatr_recv(req); });
}

// ---- TRANSACTION2 information requests ----

namespace {

// Parameter block of the path requests: level (2 bytes), 4 zero bytes,
// then the path with its terminator.
uint8_t *path_info_param(HPOOL_CTX *ctx, cli_state *cli, uint16_t level, const char *path)
{
	auto *param = hpool_zero_array(ctx, uint8_t, 6);
	if (param == nullptr)
		return nullptr;
	put_le16(param, level);
	return trans2_bytes_push_path(param, cli, path);
}

struct cli_setpathinfo_state {
	uint16_t setup;
	uint8_t *param;
	uint8_t *data;
};

void cli_setpathinfo_done(kloop_req *subreq)
{
	NTSTATUS status =
	        cli_trans_recv(subreq, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
	kloop_req_simple_finish_ntstatus(subreq, status);
}

} // namespace

struct kloop_req *cli_setpathinfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       uint16_t level, const char *path, const uint8_t *data, size_t data_len) noexcept
{
	cli_setpathinfo_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_setpathinfo_state);
	if (req == nullptr)
		return nullptr;
	put_le16(reinterpret_cast<uint8_t *>(&state->setup), 0x0006);
	state->param = path_info_param(state, cli, level, path);
	if (kloop_req_nomem(state->param, req))
		return kloop_req_post(req, ev);
	if (data_len > UINT32_MAX || (data_len != 0 && data == nullptr)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (data_len != 0) {
		state->data = static_cast<uint8_t *>(hpool_memdup(state, data, data_len));
		if (kloop_req_nomem(state->data, req))
			return kloop_req_post(req, ev);
	}
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0x32, nullptr, 0, 0, 0, &state->setup, 1, 0, state->param,
	                                   smb_bytes_len(state->param), 2, state->data, uint32_t(data_len), 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_setpathinfo_done, req);
	return req;
}

NTSTATUS cli_setpathinfo_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_setpathinfo(struct cli_state *cli, uint16_t level, const char *path, const uint8_t *data,
                         size_t data_len) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_setpathinfo_send(frame, ev, cli, level, path, data, data_len);
	        },
	        [&](kloop_req *req) { return cli_setpathinfo_recv(req); });
}

namespace {

// Shared by the path and file queries: the reply's data and FLAGS2 word.
struct cli_qinfo_state {
	uint16_t setup;
	uint8_t *param;
	uint32_t min_rdata;
	uint16_t recv_flags2;
	uint8_t *rdata;
	uint32_t num_rdata;
};

void cli_qinfo_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = static_cast<cli_qinfo_state *>(_kloop_req_data(req));
	NTSTATUS status = cli_trans_recv(subreq, state, &state->recv_flags2, nullptr, 0, nullptr, nullptr, 0, nullptr,
	                                 &state->rdata, state->min_rdata, &state->num_rdata);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

kloop_req *qinfo_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name, uint16_t setup,
                      uint8_t *(*build)(HPOOL_CTX *, cli_state *, const void *), const void *arg, uint32_t min_rdata,
                      uint32_t max_rdata)
{
	cli_qinfo_state *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(*state), type_name, __location__);
	if (req == nullptr)
		return nullptr;
	put_le16(reinterpret_cast<uint8_t *>(&state->setup), setup);
	state->min_rdata = min_rdata;
	state->param = build(state, cli, arg);
	if (kloop_req_nomem(state->param, req))
		return kloop_req_post(req, ev);
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0x32, nullptr, 0, 0, 0, &state->setup, 1, 0, state->param,
	                                   smb_bytes_len(state->param), 2, nullptr, 0, max_rdata);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_qinfo_done, req);
	return req;
}

NTSTATUS qinfo_recv(kloop_req *req, HPOOL_CTX *mem_ctx, uint16_t *recv_flags2, uint8_t **rdata, uint32_t *num_rdata)
{
	auto *state = static_cast<cli_qinfo_state *>(_kloop_req_data(req));
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (recv_flags2 != nullptr)
		*recv_flags2 = state->recv_flags2;
	if (num_rdata != nullptr)
		*num_rdata = state->num_rdata;
	if (rdata != nullptr)
		*rdata = hpool_move(mem_ctx, &state->rdata);
	else
		hpool_free(state->rdata);
	state->rdata = nullptr;
	return NT_STATUS_OK;
}

struct path_arg {
	uint16_t level;
	const char *path;
};

uint8_t *build_path_param(HPOOL_CTX *ctx, cli_state *cli, const void *arg)
{
	auto *a = static_cast<const path_arg *>(arg);
	return path_info_param(ctx, cli, a->level, a->path);
}

struct file_arg {
	uint16_t fnum;
	uint16_t level;
};

uint8_t *build_file_param(HPOOL_CTX *ctx, cli_state *, const void *arg)
{
	auto *a = static_cast<const file_arg *>(arg);
	auto *param = hpool_array(ctx, uint8_t, 4);
	if (param == nullptr)
		return nullptr;
	put_le16(param, a->fnum);
	put_le16(param + 2, a->level);
	return param;
}

} // namespace

struct kloop_req *cli_qpathinfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                     const char *fname, uint16_t level, uint32_t min_rdata, uint32_t max_rdata) noexcept
{
	path_arg arg = {level, fname};
	return qinfo_send(mem_ctx, ev, cli, "struct cli_qpathinfo_state", 0x0005, build_path_param, &arg, min_rdata,
	                  max_rdata);
}

NTSTATUS cli_qpathinfo_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **rdata, uint32_t *num_rdata) noexcept
{
	return qinfo_recv(req, mem_ctx, nullptr, rdata, num_rdata);
}

namespace {

void qpath_data_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct qpath_data_state);
	NTSTATUS status = cli_qpathinfo_recv(subreq, state, &state->data, &state->num_data);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

} // namespace

kloop_req *korvi::libsmb::qpath_data_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name,
                                          const char *location, const char *fname, uint16_t level, uint32_t min_rdata,
                                          uint32_t max_rdata)
{
	qpath_data_state *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(*state), type_name, location);
	if (req == nullptr)
		return nullptr;
	kloop_req *subreq = cli_qpathinfo_send(state, ev, cli, fname, level, min_rdata, max_rdata);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, qpath_data_done, req);
	return req;
}

NTSTATUS cli_qpathinfo(HPOOL_CTX *mem_ctx, struct cli_state *cli, const char *fname, uint16_t level, uint32_t min_rdata,
                       uint32_t max_rdata, uint8_t **rdata, uint32_t *num_rdata) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_qpathinfo_send(frame, ev, cli, fname, level, min_rdata, max_rdata);
	        },
	        [&](kloop_req *req) { return cli_qpathinfo_recv(req, mem_ctx, rdata, num_rdata); });
}

struct kloop_req *cli_qfileinfo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                     uint16_t level, uint32_t min_rdata, uint32_t max_rdata) noexcept
{
	file_arg arg = {fnum, level};
	return qinfo_send(mem_ctx, ev, cli, "struct cli_qfileinfo_state", 0x0007, build_file_param, &arg, min_rdata,
	                  max_rdata);
}

NTSTATUS cli_qfileinfo_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint16_t *recv_flags2, uint8_t **rdata,
                            uint32_t *num_rdata) noexcept
{
	return qinfo_recv(req, mem_ctx, recv_flags2, rdata, num_rdata);
}

NTSTATUS cli_qfileinfo(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint16_t fnum, uint16_t level, uint32_t min_rdata,
                       uint32_t max_rdata, uint16_t *recv_flags2, uint8_t **rdata, uint32_t *num_rdata) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_qfileinfo_send(frame, ev, cli, fnum, level, min_rdata, max_rdata);
	        },
	        [&](kloop_req *req) { return cli_qfileinfo_recv(req, mem_ctx, recv_flags2, rdata, num_rdata); });
}

// ---- disk space ----

namespace {

struct cli_dskattr_state {
	int bsize;
	int total;
	int avail;
	bool bsize_too_large;
};

/* QUERY_INFORMATION_DISK reply words: 0 total units, 1 blocks per unit,
 * 2 block size, 3 free units. */
void cli_dskattr_parse(cli_dskattr_state *state, const uint8_t *w)
{
	// Two 16-bit factors may give a block size past what the int it is
	// handed out as holds (65535 x 65535): refused, not made negative.
	uint32_t bsize = uint32_t(le16(w + 2)) * uint32_t(le16(w + 4));
	state->bsize_too_large = !korvi::narrow_to(bsize, &state->bsize);
	state->total = le16(w + 0);
	state->avail = le16(w + 6);
}

} // namespace

struct kloop_req *cli_dskattr_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli) noexcept
{
	cli_dskattr_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_dskattr_state);
	if (req == nullptr)
		return nullptr;
	kloop_req *subreq = cli_smb_send(state, ev, cli, 0x80, 0, 0, nullptr, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, words_done<cli_dskattr_state, 4, cli_dskattr_parse>, req);
	return req;
}

NTSTATUS cli_dskattr_recv(struct kloop_req *req, int *bsize, int *total, int *avail) noexcept
{
	auto *state = kloop_req_data(req, struct cli_dskattr_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (state->bsize_too_large)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	*bsize = state->bsize;
	*total = state->total;
	*avail = state->avail;
	return NT_STATUS_OK;
}

NTSTATUS cli_dskattr(struct cli_state *cli, int *bsize, int *total, int *avail) noexcept
{
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_dskattr_send(frame, ev, cli); },
	        [&](kloop_req *req) { return cli_dskattr_recv(req, bsize, total, avail); });
}

namespace {

cli_fs_full_size_fn fs_full_size_hook = nullptr;

bool dskattr_fallback(NTSTATUS status)
{
	static const NTSTATUS fallback[] = {
	        NT_STATUS_NOT_IMPLEMENTED,        NT_STATUS_NOT_SUPPORTED,        NT_STATUS_INVALID_INFO_CLASS,
	        NT_STATUS_PROCEDURE_NOT_FOUND,    NT_STATUS_INVALID_LEVEL,        NT_STATUS_INVALID_PARAMETER,
	        NT_STATUS_INVALID_DEVICE_REQUEST, NT_STATUS_INVALID_DEVICE_STATE, NT_STATUS_CTL_FILE_NOT_SUPPORTED,
	        NT_STATUS_UNSUCCESSFUL,
	};
	for (NTSTATUS s : fallback)
		if (NT_STATUS_EQUAL(status, s))
			return true;
	return false;
}

} // namespace

void korvi::libsmb::set_fs_full_size_hook(cli_fs_full_size_fn fn)
{
	fs_full_size_hook = fn;
}

NTSTATUS cli_disk_size(struct cli_state *cli, const char *path, uint64_t *bsize, uint64_t *total,
                       uint64_t *avail) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_dskattr(cli, path, bsize, total, avail);
	// The full-size file-system query belongs to the file-system
	// information calls; until they are present the older query answers.
	NTSTATUS status = NT_STATUS_NOT_SUPPORTED;
	if (fs_full_size_hook != nullptr) {
		uint64_t t = 0, a = 0, actual = 0, sectors_per_unit = 0, bytes_per_sector = 0;
		status = fs_full_size_hook(cli, &t, &a, &actual, &sectors_per_unit, &bytes_per_sector);
		if (NT_STATUS_IS_OK(status)) {
			if (total != nullptr)
				*total = t;
			if (avail != nullptr)
				*avail = a;
			if (bsize != nullptr)
				*bsize = sectors_per_unit * bytes_per_sector;
			return NT_STATUS_OK;
		}
	}
	if (!dskattr_fallback(status))
		return status;
	int b = 0, t = 0, a = 0;
	status = cli_dskattr(cli, &b, &t, &a);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (bsize != nullptr)
		*bsize = uint64_t(int64_t(b));
	if (total != nullptr)
		*total = uint64_t(int64_t(t));
	if (avail != nullptr)
		*avail = uint64_t(int64_t(a));
	return NT_STATUS_OK;
}

// ---- raw IOCTL ----

NTSTATUS cli_raw_ioctl(struct cli_state *cli, uint16_t fnum, uint32_t code, DATA_BLOB *blob) noexcept
{
	uint16_t vwv[3];
	uint8_t *w = vwv_bytes(vwv);
	put_le16(w + 0, fnum);
	put_le16(w + 2, uint16_t(code >> 16));
	put_le16(w + 4, uint16_t(code & 0xFFFF));
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status =
	        cli_smb(frame, cli, 0x27, 0, 3, vwv, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
	hpool_free(frame);
	if (NT_STATUS_IS_OK(status) && blob != nullptr)
		*blob = data_blob_null;
	return status;
}
