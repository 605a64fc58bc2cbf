// Name-space operations over SMB1: rename, NT rename and hard link,
// delete, directories, delete on close, directory check and temporary
// files. The blocking rename, unlink, mkdir and rmdir go to their SMB2
// twins from SMB 2.02 on.

#include "libsmb/clifile_internal.h"
#include "hpool/hpool_internal.h"

#include <korvi/platform_charcnv.h>
#include <korvi/platform_string.h>

#include <cstring>

using namespace korvi::libsmb;

namespace {

// 0x04, the first name, 0x04, the second name: the two-name byte area.
uint8_t *two_names(HPOOL_CTX *ctx, cli_state *cli, const char *first, const char *second)
{
	if (second == nullptr)
		return nullptr;
	uint8_t *bytes = smb_bytes_push_path(smb_bytes_new(ctx), cli, first);
	bytes = smb_bytes_push_bytes(bytes, 4, reinterpret_cast<const uint8_t *>(""), 0);
	return smb_bytes_push_str(bytes, smbXcli_conn_use_unicode(cli->conn), second, strlen(second) + 1, nullptr);
}

kloop_req *rename_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name,
                       const char *location, uint8_t cmd, uint8_t wct, uint16_t level, const char *src, const char *dst)
{
	smb1_status_state *state;
	kloop_req *req = smb1_status_create(mem_ctx, &state, type_name, location);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	uint8_t *w = vwv_bytes(state->vwv);
	put_le16(w + 0, 0x16); // hidden, system and directories match too
	put_le16(w + 2, level);
	state->bytes = two_names(state, cli, src, dst);
	return smb1_status_start(req, ev, cmd, 0, wct, true);
}

template <typename Send>
NTSTATUS blocking_status(cli_state *cli, Send send)
{
	return cli_blocking(cli, send, [](kloop_req *req) { return smb1_status_recv(req); });
}

} // namespace

struct kloop_req *cli_rename_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                  const char *fname_src, const char *fname_dst) noexcept
{
	return rename_send(mem_ctx, ev, cli, "struct cli_rename_state", __location__, 0x07, 1, 0, fname_src, fname_dst);
}

NTSTATUS cli_rename_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_rename(struct cli_state *cli, const char *fname_src, const char *fname_dst) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_rename(cli, fname_src, fname_dst);
	return blocking_status(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_rename_send(frame, ev, cli, fname_src, fname_dst);
	});
}

struct kloop_req *cli_ntrename_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                    const char *fname_src, const char *fname_dst) noexcept
{
	return rename_send(mem_ctx, ev, cli, "struct cli_ntrename_internal_state", __location__, 0xA5, 4, 0x0104,
	                   fname_src, fname_dst);
}

NTSTATUS cli_ntrename_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_ntrename(struct cli_state *cli, const char *fname_src, const char *fname_dst) noexcept
{
	return blocking_status(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_ntrename_send(frame, ev, cli, fname_src, fname_dst);
	});
}

struct kloop_req *cli_nt_hardlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       const char *fname_src, const char *fname_dst) noexcept
{
	return rename_send(mem_ctx, ev, cli, "struct cli_ntrename_internal_state", __location__, 0xA5, 4, 0x0103,
	                   fname_src, fname_dst);
}

NTSTATUS cli_nt_hardlink_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_nt_hardlink(struct cli_state *cli, const char *fname_src, const char *fname_dst) noexcept
{
	return blocking_status(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_nt_hardlink_send(frame, ev, cli, fname_src, fname_dst);
	});
}

namespace {

kloop_req *one_path_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name,
                         const char *location, uint8_t cmd, uint8_t wct, uint16_t word0, const char *path)
{
	smb1_status_state *state;
	kloop_req *req = smb1_status_create(mem_ctx, &state, type_name, location);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	put_le16(vwv_bytes(state->vwv), word0);
	state->bytes = smb_bytes_push_path(smb_bytes_new(state), cli, path);
	return smb1_status_start(req, ev, cmd, 0, wct, true);
}

} // namespace

struct kloop_req *cli_unlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                  const char *fname, uint16_t mayhave_attrs) noexcept
{
	return one_path_send(mem_ctx, ev, cli, "struct cli_unlink_state", __location__, 0x06, 1, mayhave_attrs, fname);
}

NTSTATUS cli_unlink_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_unlink(struct cli_state *cli, const char *fname, uint16_t mayhave_attrs) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_unlink(cli, fname);
	return blocking_status(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_unlink_send(frame, ev, cli, fname, mayhave_attrs);
	});
}

struct kloop_req *cli_mkdir_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                 const char *dname) noexcept
{
	return one_path_send(mem_ctx, ev, cli, "struct cli_mkdir_state", __location__, 0x00, 0, 0, dname);
}

NTSTATUS cli_mkdir_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_mkdir(struct cli_state *cli, const char *dname) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_mkdir(cli, dname);
	return blocking_status(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_mkdir_send(frame, ev, cli, dname); });
}

struct kloop_req *cli_rmdir_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                 const char *dname) noexcept
{
	return one_path_send(mem_ctx, ev, cli, "struct cli_rmdir_state", __location__, 0x01, 0, 0, dname);
}

NTSTATUS cli_rmdir_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_rmdir(struct cli_state *cli, const char *dname) noexcept
{
	if (cli_is_smb2(cli))
		return cli_smb2_rmdir(cli, dname);
	return blocking_status(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_rmdir_send(frame, ev, cli, dname); });
}

struct kloop_req *cli_chkpath_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                   const char *fname) noexcept
{
	return one_path_send(mem_ctx, ev, cli, "struct cli_chkpath_state", __location__, 0x10, 0, 0, fname);
}

NTSTATUS cli_chkpath_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_chkpath(struct cli_state *cli, const char *path) noexcept
{
	if (path == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	char *copy = hpool_strdup(frame, path);
	if (copy == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	trim_char(copy, '\0', '\\');
	const char *sent = copy[0] != '\0' ? copy : "\\";
	NTSTATUS status = blocking_status(
	        cli, [&](HPOOL_CTX *ctx, kloop_context *ev) { return cli_chkpath_send(ctx, ev, cli, sent); });
	hpool_free(frame);
	return status;
}

namespace {

struct cli_nt_delete_on_close_state {
	uint16_t setup;
	uint8_t param[6];
	uint8_t data[1];
};

void cli_nt_delete_on_close_done(kloop_req *subreq)
{
	NTSTATUS status =
	        cli_trans_recv(subreq, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
	kloop_req_simple_finish_ntstatus(subreq, status);
}

} // namespace

struct kloop_req *cli_nt_delete_on_close_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                              uint16_t fnum, bool flag) noexcept
{
	cli_nt_delete_on_close_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_nt_delete_on_close_state);
	if (req == nullptr)
		return nullptr;
	put_le16(reinterpret_cast<uint8_t *>(&state->setup), 0x0008); // TRANS2_SET_FILE_INFORMATION
	put_le16(state->param, fnum);
	put_le16(state->param + 2, 0x0102); // SMB_SET_FILE_DISPOSITION_INFO
	state->data[0] = flag ? 1 : 0;
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0x32, nullptr, 0, 0, 0, &state->setup, 1, 0, state->param, 6,
	                                   2, state->data, 1, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_nt_delete_on_close_done, req);
	return req;
}

NTSTATUS cli_nt_delete_on_close_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_nt_delete_on_close(struct cli_state *cli, uint16_t fnum, bool flag) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_nt_delete_on_close_send(frame, ev, cli, fnum, flag);
	        },
	        [](kloop_req *req) { return cli_nt_delete_on_close_recv(req); });
}

namespace {

struct cli_ctemp_state {
	uint16_t vwv[3];
	uint16_t fnum;
	char *ret_path;
};

void cli_ctemp_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_ctemp_state);
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	NTSTATUS status = cli_smb_recv(subreq, state, nullptr, 1, &wct, &vwv, &num_bytes, &bytes);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	state->fnum = le16(reinterpret_cast<const uint8_t *>(vwv));
	if (num_bytes < 2) {
		hpool_free(subreq);
		kloop_req_nterror(req, NT_STATUS_DATA_ERROR);
		return;
	}
	// The whole byte area is the name, read as ASCII; a name that does not
	// convert is reported by _recv.
	pull_string_hpool(state, nullptr, 0, &state->ret_path, bytes, num_bytes, STR_ASCII);
	hpool_free(subreq);
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_ctemp_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                 const char *path) noexcept
{
	cli_ctemp_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_ctemp_state);
	if (req == nullptr)
		return nullptr;
	uint8_t *w = vwv_bytes(state->vwv);
	put_le32(w + 2, 0xFFFFFFFF); // creation time
	uint8_t *bytes = smb_bytes_push_path(smb_bytes_new(state), cli, path);
	if (kloop_req_nomem(bytes, req))
		return kloop_req_post(req, ev);
	kloop_req *subreq = cli_smb_send(state, ev, cli, 0x0E, 0, 3, state->vwv, smb_bytes_len(bytes), bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_ctemp_done, req);
	return req;
}

NTSTATUS cli_ctemp_recv(struct kloop_req *req, HPOOL_CTX *ctx, uint16_t *pfnum, char **outfile) noexcept
{
	auto *state = kloop_req_data(req, struct cli_ctemp_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (state->ret_path == nullptr)
		return NT_STATUS_NO_MEMORY;
	if (outfile != nullptr) {
		*outfile = hpool_strdup(ctx, state->ret_path);
		if (*outfile == nullptr)
			return NT_STATUS_NO_MEMORY;
	}
	if (pfnum != nullptr)
		*pfnum = state->fnum;
	return NT_STATUS_OK;
}

NTSTATUS cli_ctemp(struct cli_state *cli, HPOOL_CTX *ctx, const char *path, uint16_t *pfnum, char **out_path) noexcept
{
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_ctemp_send(frame, ev, cli, path); },
	        [&](kloop_req *req) { return cli_ctemp_recv(req, ctx, pfnum, out_path); });
}
