// SMB2 file numbers: the table from 16-bit numbers to SMB2 file ids, create
// and close behind those numbers, and the path operations that need only a
// create, a close or one SET_INFO.

#include "libsmb/clifile_internal.h"
#include "smb/wire_names.h"
#include "hpool/hpool_internal.h"

#include <korvi/security.h>
#include <korvi/gen/ndr_fscc.h>
#include <korvi/charset.h>
#include <korvi/smb2cli.h>
#include <korvi/util_idtree.h>

#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;
using namespace korvi::smb;

namespace {

constexpr int FNUM_FIRST = 1;
constexpr int FNUM_LAST = 0xFFFE;

// Keeps a copy of ph in cli's handle table under a new fnum (1..0xFFFE);
// the copy is cli's until smb2_fnum_release. NO_MEMORY also when every
// fnum is taken.
NTSTATUS smb2_fnum_store(cli_state *cli, const smb2_hnd *ph, uint16_t *pfnum)
{
	auto *owned = static_cast<smb2_hnd *>(hpool_memdup(cli, ph, sizeof(*ph)));
	if (owned == nullptr)
		return NT_STATUS_NO_MEMORY;
	hpool_set_name_const(owned, "struct smb2_hnd");
	if (cli->smb2.open_handles == nullptr) {
		cli->smb2.open_handles = idr_init(cli);
		if (cli->smb2.open_handles == nullptr) {
			hpool_free(owned);
			return NT_STATUS_NO_MEMORY;
		}
	}
	int id = idr_get_new_above(cli->smb2.open_handles, owned, FNUM_FIRST, FNUM_LAST);
	if (id == -1) {
		hpool_free(owned);
		return NT_STATUS_NO_MEMORY;
	}
	KORVI_ASSERT(id >= FNUM_FIRST && id <= FNUM_LAST);
	*pfnum = uint16_t(id);
	return NT_STATUS_OK;
}

NTSTATUS smb2_fnum_release(cli_state *cli, smb2_hnd *ph, uint16_t fnum)
{
	if (cli->smb2.open_handles == nullptr || idr_find(cli->smb2.open_handles, fnum) != ph)
		return NT_STATUS_INVALID_PARAMETER;
	idr_remove(cli->smb2.open_handles, fnum);
	hpool_free(ph);
	return NT_STATUS_OK;
}

uint8_t create_flags_to_oplock_level(uint32_t create_flags)
{
	if (create_flags & 0x4)
		return 0x09; // batch
	if (create_flags & 0x2)
		return 0x08; // exclusive
	return 0;
}

// ---- create ----

struct cli_smb2_create_fnum_state {
	cli_state *cli;
	cli_create_results cr;
	uint16_t fnum;
	kloop_req *subreq;
};

void cli_smb2_create_fnum_done(kloop_req *subreq);

bool cli_smb2_create_fnum_cancel(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_smb2_create_fnum_state);
	return state->subreq != nullptr && kloop_req_cancel(state->subreq);
}

void cli_smb2_create_fnum_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_smb2_create_fnum_state);
	smb2_hnd h = {};
	state->subreq = nullptr;
	NTSTATUS status = smb2cli_create_recv(subreq, &h.fid_persistent, &h.fid_volatile, &state->cr, nullptr, nullptr);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	if (state->cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	// A number we cannot hand out leaves the server's handle open: there is
	// no request left to close it with.
	status = smb2_fnum_store(state->cli, &h, &state->fnum);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_smb2_create_fnum_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                            const char *fname, uint32_t create_flags, uint32_t desired_access,
                                            uint32_t file_attributes, uint32_t share_access,
                                            uint32_t create_disposition, uint32_t create_options) noexcept
{
	cli_smb2_create_fnum_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_smb2_create_fnum_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	// (before any failure: the receipt writes the status into cli)
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	if (!cli_is_smb2(cli) || fname == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (cli->backup_intent)
		create_options |= korvi::smb::FILE_OPEN_FOR_BACKUP_INTENT;
	// One leading and one trailing backslash go: SMB2 names are relative to
	// the share and carry no separator at either end.
	if (fname[0] == '\\')
		fname++;
	size_t len = strlen(fname);
	if (len > 0 && fname[len - 1] == '\\') {
		char *copy = hpool_strndup(state, fname, len - 1);
		if (kloop_req_nomem(copy, req))
			return kloop_req_post(req, ev);
		fname = copy;
	}
	kloop_req *subreq = smb2cli_create_send(
	        state, ev, cli->conn, cli_timeout(cli), cli->smb2.session, cli->smb2.tcon, fname,
	        create_flags_to_oplock_level(create_flags), korvi::smb::SMB2_IMPERSONATION_IMPERSONATION,
	        desired_access, file_attributes, share_access, create_disposition, create_options, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	state->subreq = subreq;
	kloop_req_set_callback(subreq, cli_smb2_create_fnum_done, req);
	kloop_req_set_cancel_fn(req, cli_smb2_create_fnum_cancel);
	return req;
}

NTSTATUS cli_smb2_create_fnum_recv(struct kloop_req *req, uint16_t *pfnum, struct cli_create_results *cr) noexcept
{
	auto *state = kloop_req_data(req, struct cli_smb2_create_fnum_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		if (state->cli != nullptr)
			state->cli->raw_status = status;
		kloop_req_received(req);
		return status;
	}
	if (pfnum != nullptr)
		*pfnum = state->fnum;
	if (cr != nullptr)
		*cr = state->cr;
	if (state->cli != nullptr)
		state->cli->raw_status = NT_STATUS_OK;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS cli_smb2_create_fnum(struct cli_state *cli, const char *fname, uint32_t create_flags, uint32_t desired_access,
                              uint32_t file_attributes, uint32_t share_access, uint32_t create_disposition,
                              uint32_t create_options, uint16_t *pfnum, struct cli_create_results *cr) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_smb2_create_fnum_send(frame, ev, cli, fname, create_flags, desired_access,
		                                         file_attributes, share_access, create_disposition,
		                                         create_options);
	        },
	        [&](kloop_req *req) { return cli_smb2_create_fnum_recv(req, pfnum, cr); });
}

// ---- close ----

NTSTATUS map_fnum_to_smb2_handle(struct cli_state *cli, uint16_t fnum, struct smb2_hnd **ph) noexcept
{
	if (cli->smb2.open_handles == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	auto *found = static_cast<smb2_hnd *>(idr_find(cli->smb2.open_handles, fnum));
	if (found == nullptr)
		return NT_STATUS_INVALID_HANDLE;
	*ph = found;
	return NT_STATUS_OK;
}

namespace {

struct cli_smb2_close_fnum_state {
	cli_state *cli;
	uint16_t fnum;
	smb2_hnd *ph;
};

void cli_smb2_close_fnum_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_smb2_close_fnum_state);
	NTSTATUS status = smb2cli_close_recv(subreq);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	if (state->cli == nullptr) {
		// (the handle went with it)
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	status = smb2_fnum_release(state->cli, state->ph, state->fnum);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_smb2_close_fnum_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                           uint16_t fnum) noexcept
{
	cli_smb2_close_fnum_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_smb2_close_fnum_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	state->fnum = fnum;
	// (before any failure: the receipt writes the status into cli)
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	if (!cli_is_smb2(cli)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	NTSTATUS status = map_fnum_to_smb2_handle(cli, fnum, &state->ph);
	if (kloop_req_nterror(req, status))
		return kloop_req_post(req, ev);
	kloop_req *subreq = smb2cli_close_send(state, ev, cli->conn, cli_timeout(cli), cli->smb2.session,
	                                       cli->smb2.tcon, 0, state->ph->fid_persistent, state->ph->fid_volatile);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_smb2_close_fnum_done, req);
	return req;
}

NTSTATUS cli_smb2_close_fnum_recv(struct kloop_req *req) noexcept
{
	cli_state *cli = kloop_req_data(req, struct cli_smb2_close_fnum_state)->cli;
	NTSTATUS status = kloop_req_simple_recv_ntstatus(req);
	if (cli != nullptr)
		cli->raw_status = status;
	return status;
}

NTSTATUS cli_smb2_close_fnum(struct cli_state *cli, uint16_t fnum) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_smb2_close_fnum_send(frame, ev, cli, fnum); },
	        [&](kloop_req *req) { return cli_smb2_close_fnum_recv(req); });
}

// ---- path operations ----

NTSTATUS korvi::libsmb::smb2_open_by_path(cli_state *cli, const char *name, uint32_t desired_access, uint16_t *pfnum)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	size_t len = strlen(name);
	if (len > 0 && name[len - 1] == '\\') {
		name = hpool_strndup(frame, name, len - 1);
		if (name == nullptr) {
			hpool_free(frame);
			return NT_STATUS_NO_MEMORY;
		}
	}
	NTSTATUS status =
	        cli_smb2_create_fnum(cli, name, 0, desired_access, 0, FILE_SHARE_ALL, FILE_OPEN, 0, pfnum, nullptr);
	if (NT_STATUS_EQUAL(status, NT_STATUS_FILE_IS_A_DIRECTORY))
		status = cli_smb2_create_fnum(cli, name, 0, desired_access, FSCC_FILE_ATTRIBUTE_DIRECTORY,
		                              FILE_SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE, pfnum, nullptr);
	hpool_free(frame);
	return status;
}

namespace {

NTSTATUS create_and_close(cli_state *cli, const char *name, uint32_t access, uint32_t attrs, uint32_t share,
                          uint32_t disposition, uint32_t options)
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint16_t fnum = 0;
	NTSTATUS status =
	        cli_smb2_create_fnum(cli, name, 0, access, attrs, share, disposition, options, &fnum, nullptr);
	if (!NT_STATUS_IS_OK(status))
		return status;
	return cli_smb2_close_fnum(cli, fnum);
}

} // namespace

NTSTATUS korvi::libsmb::smb2_set_info_fnum(cli_state *cli, uint16_t fnum, uint8_t info_type, uint8_t info_class,
                                           const DATA_BLOB *blob, uint32_t additional_info)
{
	smb2_hnd *ph = nullptr;
	NTSTATUS status = map_fnum_to_smb2_handle(cli, fnum, &ph);
	if (!NT_STATUS_IS_OK(status))
		return status;
	return smb2cli_set_info(cli->conn, cli_timeout(cli), cli->smb2.session, cli->smb2.tcon, info_type, info_class,
	                        blob, additional_info, ph->fid_persistent, ph->fid_volatile);
}

NTSTATUS korvi::libsmb::smb2_query_info_fnum(cli_state *cli, uint16_t fnum, uint8_t info_type, uint8_t info_class,
                                             uint32_t additional_info, HPOOL_CTX *mem_ctx, DATA_BLOB *out)
{
	smb2_hnd *ph = nullptr;
	NTSTATUS status = map_fnum_to_smb2_handle(cli, fnum, &ph);
	if (!NT_STATUS_IS_OK(status))
		return status;
	return smb2cli_query_info(cli->conn, cli_timeout(cli), cli->smb2.session, cli->smb2.tcon, info_type, info_class,
	                          0xFFFF, nullptr, additional_info, 0, ph->fid_persistent, ph->fid_volatile, mem_ctx,
	                          out);
}

NTSTATUS cli_smb2_mkdir(struct cli_state *cli, const char *dname) noexcept
{
	return create_and_close(cli, dname, FILE_READ_ATTRIBUTES, FSCC_FILE_ATTRIBUTE_DIRECTORY,
	                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE);
}

namespace {


bool is_dot_name(const uint8_t *name, uint32_t len)
{
	// "." or ".." in UTF-16LE
	if (len != 2 && len != 4)
		return false;
	for (uint32_t i = 0; i < len; i += 2)
		if (name[i] != '.' || name[i + 1] != 0)
			return false;
	return true;
}

// Whether the open directory lists anything besides "." and "..". Some
// servers take a delete-pending directory with its whole tree, others
// report success and keep it, so the client asks before marking it.
// NT_STATUS_OK: empty; NT_STATUS_DIRECTORY_NOT_EMPTY: it holds entries; any
// other status: the listing failed.
NTSTATUS smb2_dir_is_empty(cli_state *cli, const smb2_hnd *ph)
{
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	NTSTATUS status = NT_STATUS_OK;
	// "." and ".." fill at most two batches; a server that keeps sending
	// only those is taken as having nothing else.
	for (int round = 0; round < 3; round++) {
		uint8_t *data = nullptr;
		uint32_t len = 0;
		status = smb2cli_query_directory(cli->conn, cli_timeout(cli), cli->smb2.session, cli->smb2.tcon,
		                                 FILE_NAMES_INFORMATION, 0, 0, ph->fid_persistent, ph->fid_volatile,
		                                 "*", 0xFFFF, frame, &data, &len);
		if (NT_STATUS_EQUAL(status, STATUS_NO_MORE_FILES)) {
			status = NT_STATUS_OK;
			break;
		}
		if (!NT_STATUS_IS_OK(status))
			break;
		// Entry: next offset (4), file index (4), name length (4), name.
		size_t off = 0;
		while (NT_STATUS_IS_OK(status)) {
			if (len - off < 12) {
				status = NT_STATUS_INVALID_NETWORK_RESPONSE;
				break;
			}
			uint32_t next = le32(data + off);
			uint32_t name_len = le32(data + off + 8);
			if (name_len > len - off - 12) {
				status = NT_STATUS_INVALID_NETWORK_RESPONSE;
				break;
			}
			if (!is_dot_name(data + off + 12, name_len))
				status = NT_STATUS_DIRECTORY_NOT_EMPTY;
			if (next == 0 || next >= len - off)
				break;
			off += next;
		}
		if (!NT_STATUS_IS_OK(status))
			break;
	}
	hpool_free(frame);
	return status;
}

// Marks the open fnum delete-pending unless an earlier step already failed
// (status), then closes it; the first failure is what the caller sees.
NTSTATUS delete_pending_and_close(cli_state *cli, uint16_t fnum, NTSTATUS status)
{
	if (NT_STATUS_IS_OK(status)) {
		uint8_t delete_pending = 1;
		DATA_BLOB blob = data_blob_const(&delete_pending, 1);
		status = smb2_set_info_fnum(cli, fnum, SMB2_INFO_FILE, FILE_DISPOSITION_INFORMATION, &blob, 0);
	}
	NTSTATUS closed = cli_smb2_close_fnum(cli, fnum);
	return NT_STATUS_IS_OK(status) ? closed : status;
}

} // namespace

/* Both removals open the name without delete-on-close, check that it is what
 * the call removes and only then set FileDispositionInformation. Servers
 * differ in what they let a delete-on-close create take: some skip the
 * non-directory check when delete-on-close is asked (and so remove an empty
 * directory on unlink), some remove a marked directory with its whole tree,
 * some report success for a non-empty one and keep it. A refusal now comes
 * back as the SET_INFO's status instead of being lost in the close. */
NTSTATUS cli_smb2_rmdir(struct cli_state *cli, const char *dname) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint16_t fnum = 0;
	cli_create_results cr = {};
	// DELETE, and list directory for the emptiness check.
	NTSTATUS status =
	        cli_smb2_create_fnum(cli, dname, 0, SEC_STD_DELETE | FILE_LIST_DIRECTORY, FSCC_FILE_ATTRIBUTE_DIRECTORY,
	                             FILE_SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE, &fnum, &cr);
	if (!NT_STATUS_IS_OK(status))
		return status;
	smb2_hnd *ph = nullptr;
	status = map_fnum_to_smb2_handle(cli, fnum, &ph);
	if (NT_STATUS_IS_OK(status) && (cr.file_attributes & 0x10) == 0)
		status = NT_STATUS_NOT_A_DIRECTORY;
	// A listing that fails ends the call with its status, nothing marked.
	if (NT_STATUS_IS_OK(status))
		status = smb2_dir_is_empty(cli, ph);
	return delete_pending_and_close(cli, fnum, status);
}

// Non-directory file (0x40): a directory is refused at the create, or by
// its attributes where the server lets the create through.
NTSTATUS cli_smb2_unlink(struct cli_state *cli, const char *fname) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint16_t fnum = 0;
	cli_create_results cr = {};
	NTSTATUS status = cli_smb2_create_fnum(cli, fname, 0, SEC_STD_DELETE, FSCC_FILE_ATTRIBUTE_NORMAL,
	                                       FILE_SHARE_ALL, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &fnum, &cr);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (cr.file_attributes & 0x10)
		status = NT_STATUS_FILE_IS_A_DIRECTORY;
	return delete_pending_and_close(cli, fnum, status);
}

/* FileRenameInformation as sent:
 *   0  replace-if-exists (1 byte, always 0), 7 reserved bytes
 *   8  root directory handle (8 bytes, 0)
 *  16  name length in bytes (32 bits)
 *  20  the name in UTF-16LE, no terminator */
NTSTATUS cli_smb2_rename(struct cli_state *cli, const char *fname_src, const char *fname_dst) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint16_t fnum = 0;
	NTSTATUS status = smb2_open_by_path(cli, fname_src, SEC_STD_DELETE, &fnum);
	if (!NT_STATUS_IS_OK(status))
		return status;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		cli_smb2_close_fnum(cli, fnum);
		return NT_STATUS_NO_MEMORY;
	}
	status = NT_STATUS_NO_MEMORY;
	if (fname_dst[0] == '\\')
		fname_dst++;
	size_t len = strlen(fname_dst);
	const char *dst = fname_dst;
	if (len > 0 && fname_dst[len - 1] == '\\')
		dst = hpool_strndup(frame, fname_dst, len - 1);
	smb_ucs2_t *ucs = nullptr;
	size_t ucs_len = 0;
	uint32_t name_field = 0;
	uint8_t *buf = nullptr;
	if (dst == nullptr)
		goto done;
	if (!push_ucs2_hpool(frame, &ucs, dst, &ucs_len) || ucs_len < 2) {
		status = NT_STATUS_INVALID_PARAMETER;
		goto done;
	}
	ucs_len -= 2;
	if (!korvi::narrow_to(ucs_len, &name_field)) {
		status = NT_STATUS_INVALID_PARAMETER;
		goto done;
	}
	buf = static_cast<uint8_t *>(hpool_zero_size(frame, 20 + size_t(name_field)));
	if (buf == nullptr)
		goto done;
	put_le32(buf + 16, name_field);
	memcpy(buf + 20, ucs, name_field);
	{
		DATA_BLOB blob = data_blob_const(buf, 20 + ucs_len);
		status = smb2_set_info_fnum(cli, fnum, SMB2_INFO_FILE, FILE_RENAME_INFORMATION, &blob, 0);
	}
done:
	cli_smb2_close_fnum(cli, fnum);
	hpool_free(frame);
	return status;
}

NTSTATUS cli_smb2_ftruncate(struct cli_state *cli, uint16_t fnum, uint64_t newsize) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint8_t buf[8];
	put_le64(buf, newsize);
	DATA_BLOB blob = data_blob_const(buf, sizeof(buf));
	NTSTATUS status = smb2_set_info_fnum(cli, fnum, SMB2_INFO_FILE, FILE_END_OF_FILE_INFORMATION, &blob, 0);
	cli->raw_status = status;
	return status;
}

NTSTATUS cli_smb2_setpathinfo(struct cli_state *cli, const char *name, uint8_t info_type, uint8_t info_class,
                              const DATA_BLOB *blob) noexcept
{
	if (smb2_twin_refused(cli))
		return NT_STATUS_INVALID_PARAMETER;
	uint16_t fnum = 0;
	NTSTATUS status = smb2_open_by_path(cli, name, FILE_WRITE_ATTRIBUTES, &fnum);
	if (NT_STATUS_IS_OK(status)) {
		status = smb2_set_info_fnum(cli, fnum, info_type, info_class, blob, 0);
		cli_smb2_close_fnum(cli, fnum);
	}
	cli->raw_status = status;
	return status;
}
