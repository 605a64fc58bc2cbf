// The UNIX-extension operations over SMB1 TRANSACTION2 information levels
// in the 0x200 range: links, ACL blobs, stat, chmod and chown, POSIX open,
// mkdir, unlink and rmdir, and POSIX byte-range locks. None tests whether
// the server announced the extensions: the server's status comes back.

#include "libsmb/clifile_internal.h"

#include <korvi/charset.h>
#include <korvi/platform_time.h>
#include <korvi/smb_util.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

// Turns each call into one TRANSACTION2 exchange, offered as a send and recv pair plus a blocking
// form that runs the pair through cli_blocking. Operations that only set something on a path build
// a payload and go through setpath_send, whose callback passes on the bare status. Queries keep
// the raw reply in the request's state until recv decodes it or hands it over. Open, mkdir and the
// locks compose their own parameters for cli_trans_send, the first two because they parse reply
// data, the locks because they address an open fnum. A recv belongs after its request has
// finished, and outputs are filled in only on success.
constexpr uint16_t UNIX_BASIC = 0x0200;
constexpr uint16_t UNIX_LINK = 0x0201;
constexpr uint16_t UNIX_HLINK = 0x0203;
constexpr uint16_t POSIX_ACL = 0x0204;
constexpr uint16_t POSIX_LOCK = 0x0208;
constexpr uint16_t POSIX_OPEN = 0x0209;
constexpr uint16_t POSIX_UNLINK = 0x020A;

// A SET_PATH_INFORMATION whose result is its status, under the state type
// name of the operation.
struct posix_setpath_state {
	int unused;
};

// The argument is evaluated first, so the status is taken from subreq before the helper finishes
// the outer request with it.
void posix_setpath_done(kloop_req *subreq)
{
	kloop_req_simple_finish_ntstatus(subreq, cli_setpathinfo_recv(subreq));
}

// Common path for symlink, hardlink, setacl, chmod, chown, unlink and rmdir. Null comes back only
// when the request itself cannot be allocated; a later failure returns a request that has already
// failed and is posted on ev, so callers learn of it through the usual recv. The recv functions of
// these operations never look into the state, which is why one state type can serve under several
// type names.
kloop_req *setpath_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name,
                        const char *location, uint16_t level, const char *path, const uint8_t *data, size_t len,
                        bool data_ok = true)
{
	posix_setpath_state *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(*state), type_name, location);
	if (req == nullptr)
		return nullptr;
	// data_ok tells a payload that could not be built from one that is merely null or empty: the
	// pointer and length are not judged here, and only false turns into an out-of-memory result.
	if (!data_ok) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	// The sub-request is allocated under state, which ties its lifetime to the outer request.
	kloop_req *subreq = cli_setpathinfo_send(state, ev, cli, level, path, data, len);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, posix_setpath_done, req);
	return req;
}

// The link target or existing name with its terminator.
kloop_req *link_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name, const char *location,
                     uint16_t level, const char *data_name, const char *newname)
{
	// The payload lives in a pool of its own that is freed before returning, so nothing may hold
	// on to data once setpath_send has returned.
	HPOOL_CTX *tmp = hpool_new(nullptr);
	uint8_t *data = tmp != nullptr ? trans2_bytes_push_path(smb_bytes_new(tmp), cli, data_name) : nullptr;
	// The new name is the path the request acts on and the other name travels as data: making link
	// "b" that points to "a" sends path "b" with data "a" plus terminator. A null data is reported
	// through the request instead of as a null return.
	kloop_req *req = setpath_send(mem_ctx, ev, cli, type_name, location, level, newname, data, smb_bytes_len(data),
	                              data != nullptr);
	hpool_free(tmp);
	return req;
}

// Blocking form for operations whose only result is a status. Send is called with the frame to
// allocate on and the event context to run in, and must return the request.
template <typename Send>
NTSTATUS blocking_simple(cli_state *cli, Send send)
{
	return cli_blocking(cli, send, [](kloop_req *req) { return kloop_req_simple_recv_ntstatus(req); });
}

} // namespace

// link_target is the text stored in the link, sent as data; newname is the path that gets created.
struct kloop_req *cli_posix_symlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                         const char *link_target, const char *newname) noexcept
{
	return link_send(mem_ctx, ev, cli, "struct cli_posix_symlink_state", __location__, UNIX_LINK, link_target,
	                 newname);
}

NTSTATUS cli_posix_symlink_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_symlink(struct cli_state *cli, const char *link_target, const char *newname) noexcept
{
	return blocking_simple(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_posix_symlink_send(frame, ev, cli, link_target, newname);
	});
}

// Same exchange as a symlink but at the hard-link level, so oldname names an existing file on the
// server and not free text.
struct kloop_req *cli_posix_hardlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                          const char *oldname, const char *newname) noexcept
{
	return link_send(mem_ctx, ev, cli, "struct cli_posix_hardlink_state", __location__, UNIX_HLINK, oldname,
	                 newname);
}

NTSTATUS cli_posix_hardlink_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_hardlink(struct cli_state *cli, const char *oldname, const char *newname) noexcept
{
	return blocking_simple(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_posix_hardlink_send(frame, ev, cli, oldname, newname);
	});
}

// ---- readlink ----

namespace {

// Holds the reply exactly as received, in the connection's character set, because the conversion
// waits for cli_posix_readlink_recv.
struct cli_posix_readlink_state {
	uint8_t *data;
	uint32_t num_data;
};

void cli_posix_readlink_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_posix_readlink_state);
	// The reply bytes are allocated on state, not on subreq, so they outlast the hpool_free that
	// follows.
	NTSTATUS status = cli_qpathinfo_recv(subreq, state, &state->data, &state->num_data);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	// The empty reply is tested first, since num_data - 1 would otherwise wrap around. Looking at
	// one byte suits both encodings: "ab" ends in 00 as single bytes (61 62 00) and as UTF-16LE
	// (61 00 62 00 00 00).
	if (state->num_data == 0 || state->data[state->num_data - 1] != 0) {
		kloop_req_nterror(req, NT_STATUS_DATA_ERROR);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_posix_readlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                          const char *fname, size_t len) noexcept
{
	cli_posix_readlink_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_posix_readlink_state);
	if (req == nullptr)
		return nullptr;
	// A UTF-16 reply of n characters may convert to three times as many
	// bytes in the unix charset.
	size_t max = len;
	// With len 1000 the reply limit is 3000 on a Unicode connection and 1000 otherwise. When the
	// product overflows, max holds a wrapped value and is replaced by the largest size_t.
	if (smbXcli_conn_use_unicode(cli->conn) && __builtin_mul_overflow(len, size_t(3), &max))
		max = SIZE_MAX;
	// The limit is passed on as 32 bits and must not be cut silently: with a 64-bit size_t on a
	// Unicode connection, len 0x55555555 gives 0xFFFFFFFF and passes, while 0x55555556 gives
	// 0x100000002 and is refused.
	if (max > UINT32_MAX) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	// Queries the same level that creates a symlink when it is set.
	kloop_req *subreq = cli_qpathinfo_send(state, ev, cli, fname, UNIX_LINK, 1, uint32_t(max));
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_posix_readlink_done, req);
	return req;
}

// Converts the stored reply and copies at most len bytes of it. The converted string is allocated
// on state and goes away with the request, so retpath must be the caller's own memory.
NTSTATUS cli_posix_readlink_recv(struct kloop_req *req, struct cli_state *cli, char *retpath, size_t len) noexcept
{
	auto *state = kloop_req_data(req, struct cli_posix_readlink_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	char *converted = nullptr;
	size_t converted_size = 0;
	// The encoding is looked up again here and not remembered from the send, so cli has to be the
	// connection the request went out on.
	charset_t from = smbXcli_conn_use_unicode(cli->conn) ? CHARSET_UTF16LE : CHARSET_DOS;
	if (!convert_string_hpool(state, from, CHARSET_UNIX, state->data, state->num_data, &converted, &converted_size))
		return NT_STATUS_NO_MEMORY;
	// The count includes the terminator the server sent: a target "ab" converts to 3 bytes and
	// needs len of at least 3 to arrive whole. A len of 0 is an error, not an empty success.
	size_t n = std::min(len, converted_size);
	if (n == 0)
		return NT_STATUS_DATA_ERROR;
	memcpy(retpath, converted, n);
	return NT_STATUS_OK;
}

// The same len goes to both halves, so the size asked of the server and the bound of the copy stay
// in step.
NTSTATUS cli_posix_readlink(struct cli_state *cli, const char *fname, char *linkpath, size_t len) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_posix_readlink_send(frame, ev, cli, fname, len);
	        },
	        [&](kloop_req *req) { return cli_posix_readlink_recv(req, cli, linkpath, len); });
}

// ---- ACL blobs ----

struct kloop_req *cli_posix_getacl_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                        const char *fname) noexcept
{
	// No minimum size is asked for, so callers have to expect an empty blob. The bytes are passed
	// on undecoded.
	return qpath_data_send(mem_ctx, ev, cli, "struct cli_posix_getacl_state", __location__, fname, POSIX_ACL, 0,
	                       0xFFFF);
}

// Moves the blob from the request's state to mem_ctx, so it survives the request and the caller
// frees it. The move empties the state's pointer, so call this once per request.
NTSTATUS cli_posix_getacl_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, size_t *prb_size, char **retbuf) noexcept
{
	auto *state = kloop_req_data(req, struct qpath_data_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*prb_size = state->num_data;
	*retbuf = reinterpret_cast<char *>(hpool_move(mem_ctx, &state->data));
	return NT_STATUS_OK;
}

// mem_ctx must not be tied to the request: the blob is handed to it so that it can outlive the
// frame the request was allocated on.
NTSTATUS cli_posix_getacl(struct cli_state *cli, const char *fname, HPOOL_CTX *mem_ctx, size_t *prb_size,
                          char **retbuf) noexcept
{
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_posix_getacl_send(frame, ev, cli, fname); },
	        [&](kloop_req *req) { return cli_posix_getacl_recv(req, mem_ctx, prb_size, retbuf); });
}

// The blob is sent as given, without a look at its layout; acl_buf must hold acl_buf_size bytes.
struct kloop_req *cli_posix_setacl_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                        const char *fname, const void *acl_buf, size_t acl_buf_size) noexcept
{
	return setpath_send(mem_ctx, ev, cli, "struct cli_posix_setacl_state", __location__, POSIX_ACL, fname,
	                    static_cast<const uint8_t *>(acl_buf), acl_buf_size);
}

NTSTATUS cli_posix_setacl_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_setacl(struct cli_state *cli, const char *fname, const void *acl_buf, size_t acl_buf_size) noexcept
{
	return blocking_simple(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_posix_setacl_send(frame, ev, cli, fname, acl_buf, acl_buf_size);
	});
}

// ---- stat, chmod, chown ----

struct kloop_req *cli_posix_stat_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      const char *fname) noexcept
{
	// Both limits are 100, the exact size of the record. unix_basic_to_stat has no length check of
	// its own and reads up to its last field, which ends at 92 + 8 = 100.
	return qpath_data_send(mem_ctx, ev, cli, "struct cli_posix_stat_state", __location__, fname, UNIX_BASIC, 100,
	                       100);
}

// Decodes the fixed little-endian record by byte offset; d must point to at least 100 readable
// bytes. Numbers are picked out with le32 and le64, so neither the host's byte order nor the odd
// placement of 64-bit fields, such as offset 76, matters.
void korvi::libsmb::unix_basic_to_stat(const uint8_t *d, struct stat_ex *sbuf)
{
	const char *p = reinterpret_cast<const char *>(d);
	sbuf->st_ex_size = int64_t(le64(d + 0));
	// The record counts allocated bytes while st_ex_blocks counts units of 512: 8192 becomes 16.
	sbuf->st_ex_blocks = blkcnt_t(le32(d + 8) / 512);
	// The wire order is change, access, then modification time; swapping these offsets would still
	// yield plausible dates.
	sbuf->st_ex_ctime = interpret_long_date(p + 16);
	sbuf->st_ex_atime = interpret_long_date(p + 24);
	sbuf->st_ex_mtime = interpret_long_date(p + 32);
	sbuf->st_ex_uid = uid_t(le32(d + 40));
	sbuf->st_ex_gid = gid_t(le32(d + 48));
	// File type and permissions are separate wire fields, each with its own encoding, and are
	// joined into one mode here.
	sbuf->st_ex_mode = unix_filetype_from_wire(le32(d + 56)) | wire_perms_to_unix(le32(d + 84));
	// Two wire numbers are packed into one, the first above the low 8 bits: 8 and 1 give 0x801.
	sbuf->st_ex_rdev = dev_t((uint64_t(le32(d + 60)) << 8) | le32(d + 68));
	sbuf->st_ex_ino = le64(d + 76);
	sbuf->st_ex_nlink = nlink_t(le64(d + 92));
}

// The decoded record is written straight into sbuf, which stays untouched when the request failed.
NTSTATUS cli_posix_stat_recv(struct kloop_req *req, struct stat_ex *sbuf) noexcept
{
	auto *state = kloop_req_data(req, struct qpath_data_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	unix_basic_to_stat(state->data, sbuf);
	return NT_STATUS_OK;
}

NTSTATUS cli_posix_stat(struct cli_state *cli, const char *fname, struct stat_ex *sbuf) noexcept
{
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_posix_stat_send(frame, ev, cli, fname); },
	        [&](kloop_req *req) { return cli_posix_stat_recv(req, sbuf); });
}

namespace {

/* The UNIX basic record as chmod and chown send it: size, allocation and
 * the three times all ones (unchanged), the rest zero, then the low halves
 * of the user id (40), group id (48) and permissions (84). */
kloop_req *unix_basic_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name,
                           const char *location, const char *fname, uint32_t uid, uint32_t gid, uint32_t perms)
{
	uint8_t data[100] = {};
	// The 40 bytes are five 64-bit fields: size and allocation at 0 and 8, the times at 16, 24 and
	// 32. Without this the zeroed array would ask for size 0 and zero times.
	memset(data, 0xFF, 40);
	put_le32(data + 40, uid);
	put_le32(data + 48, gid);
	put_le32(data + 84, perms);
	// data is on the stack, so as with the link payload it must not be needed after setpath_send
	// returns.
	return setpath_send(mem_ctx, ev, cli, type_name, location, UNIX_BASIC, fname, data, sizeof(data));
}

} // namespace

// Passes all ones for both ids so that ownership stays as it is; only the permissions carry a
// value.
struct kloop_req *cli_posix_chmod_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       const char *fname, mode_t mode) noexcept
{
	return unix_basic_send(mem_ctx, ev, cli, "struct cli_posix_chmod_state", __location__, fname, 0xFFFFFFFF,
	                       0xFFFFFFFF, unix_perms_to_wire(mode));
}

NTSTATUS cli_posix_chmod_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_chmod(struct cli_state *cli, const char *fname, mode_t mode) noexcept
{
	return blocking_simple(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_posix_chmod_send(frame, ev, cli, fname, mode);
	});
}

// The mirror of chmod, with the permissions left as all ones. An id of -1 converts to 0xFFFFFFFF,
// the same value chmod sends, so it leaves that id alone.
struct kloop_req *cli_posix_chown_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       const char *fname, uid_t uid, gid_t gid) noexcept
{
	return unix_basic_send(mem_ctx, ev, cli, "struct cli_posix_chown_state", __location__, fname, uint32_t(uid),
	                       uint32_t(gid), 0xFFFFFFFF);
}

NTSTATUS cli_posix_chown_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_chown(struct cli_state *cli, const char *fname, uid_t uid, gid_t gid) noexcept
{
	return blocking_simple(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_posix_chown_send(frame, ev, cli, fname, uid, gid);
	});
}

// ---- open, mkdir, unlink, rmdir ----

uint32_t korvi::libsmb::posix_open_flags_to_wire(int flags)
{
	// The access mode is a value under O_ACCMODE and not a set of independent bits, so it is
	// compared; read-only is what remains. For example O_RDWR | O_CREAT | O_EXCL becomes 0x4 |
	// 0x10 | 0x20 = 0x34. Flags not named here are dropped without an error.
	uint32_t wire;
	if ((flags & O_ACCMODE) == O_WRONLY)
		wire = 0x2;
	else if ((flags & O_ACCMODE) == O_RDWR)
		wire = 0x4;
	else
		wire = 0x1;
	if (flags & O_CREAT)
		wire |= 0x10;
	if (flags & O_EXCL)
		wire |= 0x20;
	if (flags & O_TRUNC)
		wire |= 0x40;
	if (flags & O_APPEND)
		wire |= 0x80;
	// O_SYNC can consist of several bits, on Linux including the O_DSYNC one, so all of them must
	// be set; a plain nonzero test would take O_DSYNC for O_SYNC.
	if ((flags & O_SYNC) == O_SYNC)
		wire |= 0x100;
#ifdef O_DIRECT
	if (flags & O_DIRECT)
		wire |= 0x800;
#endif
	return wire;
}

namespace {

// Shared by open and mkdir. The setup word, parameters and data are kept here, not on the stack,
// so they last as long as the request that sends them.
struct cli_posix_open_internal_state {
	uint16_t setup;
	uint8_t *param;
	uint8_t data[18];
	uint16_t fnum;
};

void cli_posix_open_internal_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_posix_open_internal_state);
	uint8_t *data = nullptr;
	uint32_t num_data = 0;
	// At least 12 bytes of data are demanded, which is what makes the read at data + 2 below valid
	// without another check. The bytes land on state, so subreq can be freed first.
	NTSTATUS status =
	        cli_trans_recv(subreq, state, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, &data, 12, &num_data);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	// The file number is the second 16-bit field of the reply; nothing else of it is kept, so the
	// data is released right away.
	state->fnum = le16(data + 2);
	hpool_free(data);
	kloop_req_done(req);
}

/* POSIX open data (18 bytes): oplock request 0 (4), wire open flags (4),
 * permissions (4), 0 (4), 0xFFFF: no information level back (2). */
kloop_req *posix_open_internal_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *fname,
                                    uint32_t wire_flags, mode_t mode)
{
	cli_posix_open_internal_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_posix_open_internal_state);
	if (req == nullptr)
		return nullptr;
	// The word is stored byte by byte in little-endian order, so it is already in wire form on any
	// host.
	put_le16(reinterpret_cast<uint8_t *>(&state->setup), 0x0006); // TRANS2_SET_PATH_INFORMATION
	// Two bytes of level and four that stay zero; the path is appended behind these six.
	uint8_t *param = hpool_zero_array(state, uint8_t, 6);
	if (param != nullptr)
		put_le16(param, POSIX_OPEN);
	state->param = trans2_bytes_push_path(param, cli, fname);
	if (kloop_req_nomem(state->param, req))
		return kloop_req_post(req, ev);
	// Bytes 0 to 3 and 12 to 15 are not written here: they count on the state starting out zeroed.
	put_le32(state->data + 4, wire_flags);
	put_le32(state->data + 8, unix_perms_to_wire(mode));
	put_le16(state->data + 16, 0xFFFF);
	// The last argument limits the reply data to 12 bytes, the same number
	// cli_posix_open_internal_done demands; change the two together.
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0x32, nullptr, 0, 0, 0, &state->setup, 1, 0, state->param,
	                                   smb_bytes_len(state->param), 2, state->data, 18, 12);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_posix_open_internal_done, req);
	return req;
}

} // namespace

struct kloop_req *cli_posix_open_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      const char *fname, int flags, mode_t mode) noexcept
{
	return posix_open_internal_send(mem_ctx, ev, cli, fname, posix_open_flags_to_wire(flags), mode);
}

// Hands out the file number that the later lock and unlock calls take as fnum.
NTSTATUS cli_posix_open_recv(struct kloop_req *req, uint16_t *pfnum) noexcept
{
	auto *state = kloop_req_data(req, struct cli_posix_open_internal_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*pfnum = state->fnum;
	return NT_STATUS_OK;
}

NTSTATUS cli_posix_open(struct cli_state *cli, const char *fname, int flags, mode_t mode, uint16_t *pfnum) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_posix_open_send(frame, ev, cli, fname, flags, mode);
	        },
	        [&](kloop_req *req) { return cli_posix_open_recv(req, pfnum); });
}

struct kloop_req *cli_posix_mkdir_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       const char *fname, mode_t mode) noexcept
{
	// O_CREAT alone maps to 0x11, read-only plus create, and 0x200 marks a directory, so 0x211 is
	// sent.
	return posix_open_internal_send(mem_ctx, ev, cli, fname, posix_open_flags_to_wire(O_CREAT) | 0x200, mode);
}

// The request is an open underneath and its reply is parsed as one, but only the status is
// reported.
NTSTATUS cli_posix_mkdir_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_mkdir(struct cli_state *cli, const char *fname, mode_t mode) noexcept
{
	return blocking_simple(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_posix_mkdir_send(frame, ev, cli, fname, mode);
	});
}

namespace {

// File and directory removal share one level; the two-byte payload tells them apart, 0 for unlink
// and 1 for rmdir.
kloop_req *posix_unlink_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name,
                             const char *location, const char *fname, uint16_t is_dir)
{
	uint8_t data[2];
	put_le16(data, is_dir);
	return setpath_send(mem_ctx, ev, cli, type_name, location, POSIX_UNLINK, fname, data, 2);
}

} // namespace

struct kloop_req *cli_posix_unlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                        const char *fname) noexcept
{
	return posix_unlink_send(mem_ctx, ev, cli, "struct cli_posix_unlink_state", __location__, fname, 0);
}

NTSTATUS cli_posix_unlink_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_unlink(struct cli_state *cli, const char *fname) noexcept
{
	return blocking_simple(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_posix_unlink_send(frame, ev, cli, fname); });
}

struct kloop_req *cli_posix_rmdir_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       const char *fname) noexcept
{
	return posix_unlink_send(mem_ctx, ev, cli, "struct cli_posix_rmdir_state", __location__, fname, 1);
}

NTSTATUS cli_posix_rmdir_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_rmdir(struct cli_state *cli, const char *fname) noexcept
{
	return blocking_simple(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_posix_rmdir_send(frame, ev, cli, fname); });
}

// ---- POSIX locks ----

namespace {

// Fixed-size buffers suffice here: a lock names its file by number, so no path has to be appended.
struct cli_posix_lock_state {
	uint16_t setup;
	uint8_t param[4];
	uint8_t data[24];
};

void cli_posix_lock_done(kloop_req *subreq)
{
	// No reply words or bytes are wanted, hence the null outputs and zero minimums; the status is
	// the whole answer.
	NTSTATUS status =
	        cli_trans_recv(subreq, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
	kloop_req_simple_finish_ntstatus(subreq, status);
}

/* POSIX lock data (24 bytes): lock type (2), flags (2: 1 waits), process
 * id (4), offset (8), length (8). */
kloop_req *posix_lock_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, uint16_t fnum, uint64_t offset,
                           uint64_t len, bool wait_lock, uint16_t wire_type)
{
	cli_posix_lock_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_posix_lock_state);
	if (req == nullptr)
		return nullptr;
	put_le16(reinterpret_cast<uint8_t *>(&state->setup), 0x0008); // TRANS2_SET_FILE_INFORMATION
	// The parameters are the file number followed by the level, the reverse of the path requests,
	// where the level comes first.
	put_le16(state->param, fnum);
	put_le16(state->param + 2, POSIX_LOCK);
	put_le16(state->data + 0, wire_type);
	put_le16(state->data + 2, wait_lock ? 1 : 0);
	// The process id is read from cli at send time and names the owner of the lock, so an unlock
	// has to go out under the same id as the lock it undoes.
	put_le32(state->data + 4, cli_getpid(cli));
	put_le64(state->data + 8, offset);
	put_le64(state->data + 16, len);
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0x32, nullptr, 0, 0, 0, &state->setup, 1, 0, state->param, 4,
	                                   2, state->data, 24, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_posix_lock_done, req);
	return req;
}

} // namespace

// Translates the caller's lock types to wire types: 0 and 1 stay as they are and 4, unlock,
// becomes 2.
struct kloop_req *cli_posix_lock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      uint16_t fnum, uint64_t offset, uint64_t len, bool wait_lock,
                                      int lock_type) noexcept
{
	uint16_t wire;
	switch (lock_type) {
	case 0: // read
		wire = 0;
		break;
	case 1: // write
		wire = 1;
		break;
	case 4: // unlock
		wire = 2;
		break;
	default:
		// An unknown type sends nothing and gives null, which a caller cannot tell from a failed
		// allocation.
		return nullptr;
	}
	return posix_lock_send(mem_ctx, ev, cli, fnum, offset, len, wait_lock, wire);
}

NTSTATUS cli_posix_lock_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_lock(struct cli_state *cli, uint16_t fnum, uint64_t offset, uint64_t len, bool wait_lock,
                        int lock_type) noexcept
{
	// Narrower than cli_posix_lock_send: type 4 is refused here, so blocking callers release a
	// range through cli_posix_unlock. The check also gives a bad type a clear status before any
	// request is made.
	if (lock_type != 0 && lock_type != 1)
		return NT_STATUS_INVALID_PARAMETER;
	return blocking_simple(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_posix_lock_send(frame, ev, cli, fnum, offset, len, wait_lock, lock_type);
	});
}

struct kloop_req *cli_posix_unlock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                        uint16_t fnum, uint64_t offset, uint64_t len) noexcept
{
	// An unlock is a lock request of type 4 that never waits; offset and len select the range to
	// release.
	return cli_posix_lock_send(mem_ctx, ev, cli, fnum, offset, len, false, 4);
}

NTSTATUS cli_posix_unlock_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_posix_unlock(struct cli_state *cli, uint16_t fnum, uint64_t offset, uint64_t len) noexcept
{
	return blocking_simple(cli, [&](HPOOL_CTX *frame, kloop_context *ev) {
		return cli_posix_unlock_send(frame, ev, cli, fnum, offset, len);
	});
}
