// Helpers shared by the file operations of the connection layer.
#pragma once

#include <korvi/cli_file.h>
#include <korvi/libsmb.h>
#include <korvi/smbXcli_base.h>

#include "libsmb/cli_internal.h"
#include "smb/internal.h"
#include "os/assert.h"
#include "smb/wire.h"

namespace korvi::libsmb {

using korvi::smb::le16;
using korvi::smb::le32;
using korvi::smb::le64;
using korvi::smb::put_le16;
using korvi::smb::put_le32;
using korvi::smb::put_le64;

inline bool cli_is_smb2(cli_state *cli)
{
	return smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02;
}

inline uint32_t cli_timeout(const cli_state *cli)
{
	return korvi::libsmb::cli_request_timeout(cli);
}

// The blocking twin of a _send/_recv pair on a connection-layer object.
template <typename Send, typename Recv>
NTSTATUS cli_blocking(cli_state *cli, Send send, Recv recv)
{
	return korvi::libsmb::run_blocking(cli->conn, NT_STATUS_INVALID_PARAMETER, send, recv);
}

// Opens a path over SMB2 for the twins that work on a name: as a file, and
// once more as a directory when the server says it is one.
NTSTATUS smb2_open_by_path(cli_state *cli, const char *name, uint32_t desired_access, uint16_t *pfnum);

// One blocking SMB2 SET_INFO of a payload on an open file number.
NTSTATUS smb2_set_info_fnum(cli_state *cli, uint16_t fnum, uint8_t info_type, uint8_t info_class, const DATA_BLOB *blob,
                            uint32_t additional_info);

// One blocking SMB2 QUERY_INFO of at most 0xFFFF bytes on an open file
// number; the output points into a reply moved onto mem_ctx.
NTSTATUS smb2_query_info_fnum(cli_state *cli, uint16_t fnum, uint8_t info_type, uint8_t info_class,
                              uint32_t additional_info, HPOOL_CTX *mem_ctx, DATA_BLOB *out);

// What every SMB2 twin refuses before anything else.
inline bool smb2_twin_refused(cli_state *cli)
{
	return smbXcli_conn_has_async_calls(cli->conn) || !cli_is_smb2(cli);
}

// The TRANSACTION2 full-size file-system query (total, available to the
// caller, actually available, sectors per unit, bytes per sector), which
// the file-system information calls install; without it cli_disk_size
// asks the older disk query on SMB1.
typedef NTSTATUS (*cli_fs_full_size_fn)(cli_state *cli, uint64_t *total, uint64_t *caller_avail, uint64_t *actual_avail,
                                        uint64_t *sectors_per_unit, uint64_t *bytes_per_sector);
void set_fs_full_size_hook(cli_fs_full_size_fn fn);

// An SMB1 request whose only result is its status. The caller creates the
// request with this state under its own type name, fills the words (wire
// order) and the byte area (an hpool chunk under the state, or none), then
// starts it.
struct smb1_status_state {
	// unwatched: read by the start alone
	cli_state *cli;
	uint16_t vwv[24];
	uint8_t *bytes;
};

inline uint8_t *vwv_bytes(uint16_t *vwv)
{
	return reinterpret_cast<uint8_t *>(vwv);
}

kloop_req *smb1_status_create(HPOOL_CTX *mem_ctx, smb1_status_state **pstate, const char *type_name,
                              const char *location);
// Sends what the state holds; a byte area that could not be built
// (bytes none while want_bytes) fails the request with NT_STATUS_NO_MEMORY.
kloop_req *smb1_status_start(kloop_req *req, kloop_context *ev, uint8_t cmd, uint8_t additional_flags, uint8_t wct,
                             bool want_bytes);
NTSTATUS smb1_status_recv(kloop_req *req);
// The completion of such a request, for callers that create the SMB1
// sub-request themselves (to chain it).
void smb1_status_done(kloop_req *subreq);

// A byte area that starts empty, for the string and byte helpers.
inline uint8_t *smb_bytes_new(HPOOL_CTX *ctx)
{
	return hpool_array(ctx, uint8_t, 0);
}

// The byte and string helpers (cli_bytes.cpp) grow an area no further than
// UINT32_MAX, what a request's 32-bit counts carry.
inline uint32_t smb_bytes_len(const uint8_t *bytes)
{
	if (bytes == nullptr)
		return 0;
	// Areas of the helpers above only, which grow() keeps within UINT32_MAX.
	size_t n = hpool_get_size(bytes);
	KORVI_BOUND(n <= UINT32_MAX);
	return uint32_t(n);
}

// 0x04 and a name with its terminator: the buffer-format form of a path.
uint8_t *smb_bytes_push_path(uint8_t *bytes, cli_state *cli, const char *path);
// A name with its terminator in the TRANSACTION2 alignment.
uint8_t *trans2_bytes_push_path(uint8_t *bytes, cli_state *cli, const char *path);

// A TRANS2 path query whose reply data stays on the request until its
// _recv reads it from the state.
struct qpath_data_state {
	uint8_t *data;
	uint32_t num_data;
};
kloop_req *qpath_data_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name,
                           const char *location, const char *fname, uint16_t level, uint32_t min_rdata,
                           uint32_t max_rdata);

// Reads an SMB1 EA list (the reply to SMB_INFO_QUERY_ALL_EAS) into an
// array on ctx. With pea_list none only the count is given. False for a
// malformed list (exhausted memory included); nothing is left on ctx then.
bool parse_ea_list(HPOOL_CTX *ctx, const uint8_t *rdata, size_t len, size_t *pnum_eas, struct ea_struct **pea_list);

// OPEN_ANDX open function and access mode from POSIX open flags and a DOS
// share mode.
void openx_params(int flags, int share_mode, unsigned *open_func, unsigned *access_mode);
// The NT create parameters cli_open asks for; false for a combination the
// NT create cannot express.
bool open_to_ntcreate(const char *fname, int flags, int share_mode, uint32_t *access, uint32_t *share,
                      uint32_t *disposition, uint32_t *options);

// Largest payload of one SMB1 READ_ANDX, and of one WRITE_ANDX with the
// given mode and word count.
uint32_t cli_read_andx_max_len(cli_state *cli);
uint32_t cli_write_andx_max_len(cli_state *cli, uint16_t mode, uint8_t wct);

// The copy of cli_splice through the client: 1 MiB reads and writes.
NTSTATUS cli_splice_by_copy(cli_state *srccli, cli_state *dstcli, uint16_t src_fnum, uint16_t dst_fnum, uint64_t size,
                            uint64_t src_offset, uint64_t dst_offset, uint64_t *written, cli_splice_cb_fn splice_cb,
                            void *priv);

// The change records of a notification reply into an array on mem_ctx
// (none for no records). Records whose offsets do not advance or leave the
// block are NT_STATUS_INVALID_NETWORK_RESPONSE; nothing is left on mem_ctx
// on failure.
NTSTATUS parse_notify_changes(HPOOL_CTX *mem_ctx, const uint8_t *params, size_t len, uint16_t flags2,
                              uint32_t *pnum_changes, struct notify_change **pchanges);
// The shadow-copy reply: the count, and with get_names the labels as an
// array of strings on mem_ctx.
NTSTATUS parse_shadow_copy_data(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len, bool get_names, char ***pnames,
                                int *pnum_names);

// The UNIX basic information record (100 bytes) into the stat fields it
// carries; the others keep what the caller put there.
void unix_basic_to_stat(const uint8_t *data, struct stat_ex *sbuf);
// POSIX open flags in their UNIX-extensions wire form.
uint32_t posix_open_flags_to_wire(int flags);

} // namespace korvi::libsmb
