// File handles of a client context: open/creat, read, write, server-side
// copy, lseek, ftruncate and close on "smb://" URLs, and the attribute
// query and update by path that stat, unlink, utimes and the DOS attribute
// calls share.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <limits>

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/platform_errno.h>
#include <korvi/smbc.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"
#include "smbc/dir_internal.h"
#include "smbc/file_internal.h"
#include "smbc/internal.h"
#include "hpool/sys_alloc.h"

namespace {

using korvi::smbc::context_ok;

// The handle, when it is open in this context; pointers are only compared,
// so a stale or foreign one is never dereferenced.
SMBCFILE *open_handle(SMBCCTX *context, SMBCFILE *file) noexcept
{
	return SMBC_dlist_contains(context->internal->files, file) ? file : nullptr;
}

// Whether a call may go on with this handle; when not, errno says why:
// EINVAL for a context not set up, EBADF for a handle not open in it.
bool handle_ok(SMBCCTX *context, SMBCFILE *file) noexcept
{
	if (!context_ok(context)) {
		errno = EINVAL;
		return false;
	}
	if (open_handle(context, file) == nullptr) {
		errno = EBADF;
		return false;
	}
	return true;
}

// The size of an open file: asked of the handle, and when the handle may
// not read attributes (opened write-only), of its path.
bool size_of(SMBCCTX *context, SMBCFILE *file, off_t *size) noexcept
{
	struct cli_state *cli = file->target_connection;
	uint16_t fnum = file->file_number;
	if (NT_STATUS_IS_OK(cli_qfileinfo_basic(cli, fnum, nullptr, size, nullptr, nullptr, nullptr, nullptr, nullptr)))
		return true;
	if (NT_STATUS_IS_OK(cli_getattrE(cli, fnum, nullptr, size, nullptr, nullptr, nullptr)))
		return true;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return false;
	char *server = nullptr, *share = nullptr, *path = nullptr, *user = nullptr, *password = nullptr;
	uint16_t port = 0;
	int saved = errno;
	bool ok = SMBC_parse_path(frame, context, file->url, nullptr, &server, &port, &share, &path, &user, &password,
	                          nullptr) == 0 &&
	          SMBC_getatr(context, file->server, path, nullptr, size, nullptr, nullptr, nullptr, nullptr, nullptr);
	errno = saved;
	hpool_free(frame);
	return ok;
}

void free_handle(SMBCFILE *file) noexcept
{
	free(file->url);
	free(file);
}

// *offset moved on by n bytes; false, with *offset kept, when that passes
// the largest position an off_t holds (a caller may seek near it, and a
// server's count is believed no further).
[[nodiscard]] bool advance(off_t *offset, uint64_t n) noexcept
{
	off_t next = 0;
	if (n > (uint64_t)std::numeric_limits<off_t>::max() || __builtin_add_overflow(*offset, (off_t)n, &next))
		return false;
	*offset = next;
	return true;
}

} // namespace

namespace korvi::smbc {

int smbc_errno_of(SMBCCTX *context, struct cli_state *cli, NTSTATUS status) noexcept
{
	// The connection's view adds the DOS-error mapping of its last reply,
	// and once the connection is gone it reads "disconnected": right for a
	// reply refused (a bad signature drops the connection), wrong for a
	// time-out that ended it, which must still read as one.
	bool timed_out = NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT) && !cli_state_is_connected(cli);
	if (!NT_STATUS_IS_OK(status) && (!NT_STATUS_EQUAL(status, cli->raw_status) || timed_out))
		return map_errno_from_nt_status(status);
	return SMBC_errno(context, cli);
}

} // namespace korvi::smbc

using korvi::smbc::smbc_errno_of;

int SMBC_errno(SMBCCTX *context, struct cli_state *c) noexcept
{
	(void)context;
	int ret = cli_errno(c);
	if (cli_is_dos_error(c)) {
		uint8_t eclass = 0;
		uint32_t ecode = 0;
		cli_dos_error(c, &eclass, &ecode);
		DEBUG(3, ("smbc_error %d %d (0x%x) -> %d\n", eclass, (int)ecode, (unsigned)ecode, ret));
	} else {
		NTSTATUS status = cli_nt_error(c);
		DEBUG(3, ("smbc errno %s -> %d\n", nt_errstr(status), ret));
	}
	return ret;
}

smbc_bool SMBC_dlist_contains(SMBCFILE *list, SMBCFILE *p) noexcept
{
	if (p == nullptr)
		return false;
	for (SMBCFILE *f = list; f != nullptr; f = f->next) {
		if (f == p)
			return true;
	}
	return false;
}

SMBCFILE *SMBC_open_ctx(SMBCCTX *context, const char *fname, int flags, mode_t mode) noexcept
{
	korvi::smbc::call_scope scope(context);
	(void)mode;
	if (!context_ok(context) || fname == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	SMBCFILE *result = nullptr;
	do {
		korvi::smbc::path_target t;
		if (!korvi::smbc::parse_target(frame, context, fname, &t))
			break;
		char *path = t.path;
		SMBCSRV *srv = SMBC_server(frame, context, true, t.server, t.port, t.share, &t.workgroup, &t.user,
		                           &t.password);
		if (srv == nullptr) {
			if (errno == EPERM)
				errno = EACCES;
			break;
		}
		size_t plen = strlen(path);
		if (plen > 0 && path[plen - 1] == '\\') {
			// A URL ending in "/" names a directory.
			int eno = SMBC_errno(context, srv->connection);
			result = smbc_getFunctionOpendir(context)(context, fname);
			if (result == nullptr)
				errno = eno;
			break;
		}

		auto *file = static_cast<SMBCFILE *>(korvi::sys_calloc(1, sizeof(SMBCFILE)));
		if (file == nullptr) {
			errno = ENOMEM;
			break;
		}
		struct cli_state *targetcli = nullptr;
		char *targetpath = nullptr;
		NTSTATUS status = cli_resolve_path(frame, "", context->internal->auth_info, srv->connection, path,
		                                   &targetcli, &targetpath);
		if (!NT_STATUS_IS_OK(status)) {
			d_printf("Could not resolve %s\n", path);
			free(file);
			errno = ENOENT;
			break;
		}
		uint16_t fd = 0;
		status = cli_open(targetcli, targetpath, flags, context->internal->share_mode, &fd);
		if (!NT_STATUS_IS_OK(status)) {
			free(file);
			errno = smbc_errno_of(context, targetcli, status);
			break;
		}
		file->url = korvi::sys_strdup(fname);
		if (file->url == nullptr) {
			cli_close(targetcli, fd);
			free(file);
			errno = ENOMEM;
			break;
		}
		file->file_number = fd;
		file->server = srv;
		file->offset = 0;
		file->is_file = true;
		file->target_connection = targetcli;
		korvi::smbc::list_add_front(context->internal->files, file);

		// Append positions the file once, here: later writes do not seek.
		if ((flags & O_APPEND) != 0 && SMBC_lseek_ctx(context, file, 0, SEEK_END) < 0) {
			SMBC_close_ctx(context, file);
			errno = ENXIO;
			break;
		}
		result = file;
	} while (false);
	hpool_free(frame);
	return result;
}

SMBCFILE *SMBC_creat_ctx(SMBCCTX *context, const char *path, mode_t mode) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context)) {
		errno = EINVAL;
		return nullptr;
	}
	return SMBC_open_ctx(context, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

ssize_t SMBC_read_ctx(SMBCCTX *context, SMBCFILE *file, void *buf, size_t count) noexcept
{
	korvi::smbc::call_scope scope(context, false);
	DEBUG(4, ("smbc_read(%p, %zu)\n", (void *)file, count));
	if (!handle_ok(context, file))
		return -1;
	if (buf == nullptr) {
		errno = EINVAL;
		return -1;
	}
	// a read reaches no further than the last position a file offset holds
	// (the position is never negative: lseek refuses that)
	const auto room = (uint64_t)(std::numeric_limits<off_t>::max() - file->offset);
	if (count > room)
		count = (size_t)room;
	size_t got = 0;
	NTSTATUS status = cli_read(file->target_connection, file->file_number, static_cast<char *>(buf),
	                           (uint64_t)file->offset, count, &got);
	if (!NT_STATUS_IS_OK(status)) {
		errno = smbc_errno_of(context, file->target_connection, status);
		return -1;
	}
	if (got > count || !advance(&file->offset, got)) {
		errno = EIO; // more than was asked for
		return -1;
	}
	DEBUG(4, ("  --> %ld\n", (long)got));
	return (ssize_t)got;
}

ssize_t SMBC_write_ctx(SMBCCTX *context, SMBCFILE *file, const void *buf, size_t count) noexcept
{
	korvi::smbc::call_scope scope(context, false);
	if (!handle_ok(context, file))
		return -1;
	if (buf == nullptr) {
		errno = EINVAL;
		return -1;
	}
	// a write that would end past the largest file position is refused,
	// as a local file refuses one past its largest size
	off_t end = file->offset;
	if (!advance(&end, count)) {
		errno = EFBIG;
		return -1;
	}
	NTSTATUS status = cli_writeall(file->target_connection, file->file_number, 0, static_cast<const uint8_t *>(buf),
	                               (uint64_t)file->offset, count, nullptr);
	if (!NT_STATUS_IS_OK(status)) {
		errno = map_errno_from_nt_status(status);
		return -1;
	}
	file->offset = end;
	return (ssize_t)count;
}

off_t SMBC_splice_ctx(SMBCCTX *context, SMBCFILE *srcfile, SMBCFILE *dstfile, off_t count,
                      int (*splice_cb)(off_t n, void *priv), void *priv) noexcept
{
	korvi::smbc::call_scope scope(context, false);
	if (!handle_ok(context, srcfile) || !handle_ok(context, dstfile))
		return -1;
	if (count < 0) {
		errno = EINVAL;
		return -1;
	}
	// a copy reaches no further than the last position either offset holds
	const off_t furthest = std::max(srcfile->offset, dstfile->offset);
	if (count > std::numeric_limits<off_t>::max() - furthest)
		count = std::numeric_limits<off_t>::max() - furthest;
	uint64_t written = 0;
	// The callback takes the public off_t form; the connection layer's
	// takes uint64_t, so a small trampoline carries it across.
	struct progress {
		int (*fn)(off_t n, void *priv);
		void *priv;
		static int call(uint64_t n, void *p) noexcept
		{
			auto *self = static_cast<progress *>(p);
			return self->fn((off_t)n, self->priv);
		}
	} prog = {splice_cb, priv};
	NTSTATUS status =
	        cli_splice(srcfile->target_connection, dstfile->target_connection, srcfile->file_number,
	                   dstfile->file_number, (uint64_t)count, (uint64_t)srcfile->offset, (uint64_t)dstfile->offset,
	                   &written, splice_cb != nullptr ? progress::call : nullptr, &prog);
	if (!NT_STATUS_IS_OK(status)) {
		errno = smbc_errno_of(context, srcfile->target_connection, status);
		return -1;
	}
	// written is at most count, which both offsets hold
	if (written > (uint64_t)count || !advance(&srcfile->offset, written) || !advance(&dstfile->offset, written)) {
		errno = EIO;
		return -1;
	}
	return (off_t)written;
}

off_t SMBC_lseek_ctx(SMBCCTX *context, SMBCFILE *file, off_t offset, int whence) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!handle_ok(context, file))
		return -1;
	if (!file->is_file) {
		errno = EINVAL;
		return -1;
	}
	off_t target = 0;
	switch (whence) {
	case SEEK_SET:
		target = offset;
		break;
	case SEEK_CUR:
		if (__builtin_add_overflow((off_t)file->offset, offset, &target)) {
			errno = EINVAL;
			return -1;
		}
		break;
	case SEEK_END: {
		off_t size = 0;
		if (!size_of(context, file, &size)) {
			errno = EINVAL;
			return -1;
		}
		if (__builtin_add_overflow(size, offset, &target)) {
			errno = EINVAL;
			return -1;
		}
		break;
	}
	default:
		errno = EINVAL;
		return -1;
	}
	// A position before the start of the file is refused and the offset
	// kept, as a local file would.
	if (target < 0) {
		errno = EINVAL;
		return -1;
	}
	file->offset = target;
	return target;
}

int SMBC_ftruncate_ctx(SMBCCTX *context, SMBCFILE *file, off_t length) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!handle_ok(context, file))
		return -1;
	// A negative length would become a size near 2^64.
	if (!file->is_file || length < 0) {
		errno = EINVAL;
		return -1;
	}
	if (!NT_STATUS_IS_OK(cli_ftruncate(file->target_connection, file->file_number, (uint64_t)length))) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

int SMBC_close_ctx(SMBCCTX *context, SMBCFILE *file) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!handle_ok(context, file))
		return -1;
	if (!file->is_file)
		return smbc_getFunctionClosedir(context)(context, file);

	NTSTATUS status = cli_close(file->target_connection, file->file_number);
	if (!NT_STATUS_IS_OK(status)) {
		SMBCSRV *srv = file->server;
		if (DEBUGLVL(3)) {
			HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
			DEBUG(3, ("cli_close failed on %s. purging server.\n",
			          korvi::smbc::url_redacted(frame, file->url)));
			hpool_free(frame);
		}
		errno = smbc_errno_of(context, file->target_connection, status);
		korvi::smbc::list_remove(context->internal->files, file);
		free_handle(file);
		smbc_getFunctionRemoveUnusedServer(context)(context, srv);
		return -1;
	}
	korvi::smbc::list_remove(context->internal->files, file);
	free_handle(file);
	return 0;
}

smbc_bool SMBC_getatr(SMBCCTX *context, SMBCSRV *srv, const char *path, uint16_t *mode, off_t *size,
                      struct timespec *create_time_ts, struct timespec *access_time_ts, struct timespec *write_time_ts,
                      struct timespec *change_time_ts, ino_t *ino) noexcept
{
	if (!context_ok(context)) {
		errno = EINVAL;
		return false;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		errno = ENOMEM;
		return false;
	}
	bool ok = false;
	do {
		char *fixedpath = nullptr;
		if (strcasecmp(path, ".") == 0 || strcasecmp(path, "..") == 0) {
			fixedpath = hpool_strdup(frame, "\\");
		} else {
			fixedpath = hpool_strdup(frame, path);
			if (fixedpath != nullptr) {
				size_t len = strlen(fixedpath);
				while (len >= 3 && strcmp(fixedpath + len - 3, "\\..") == 0)
					fixedpath[len -= 3] = '\0';
				while (len >= 2 && strcmp(fixedpath + len - 2, "\\.") == 0)
					fixedpath[len -= 2] = '\0';
			}
		}
		if (fixedpath == nullptr) {
			errno = ENOMEM;
			break;
		}
		DEBUG(4, ("SMBC_getatr: sending qpathinfo\n"));
		struct cli_state *targetcli = nullptr;
		char *targetpath = nullptr;
		NTSTATUS status = cli_resolve_path(frame, "", context->internal->auth_info, srv->connection, fixedpath,
		                                   &targetcli, &targetpath);
		if (!NT_STATUS_IS_OK(status)) {
			d_printf("Couldn't resolve %s\n", path);
			errno = ENOENT;
			break;
		}
		if (!srv->query_path_info2_unsupported) {
			status = cli_qpathinfo2(targetcli, targetpath, create_time_ts, access_time_ts, write_time_ts,
			                        change_time_ts, size, mode, ino);
			if (NT_STATUS_IS_OK(status)) {
				ok = true;
				break;
			}
			srv->query_path_info2_unsupported = true;
		}
		if (!srv->query_path_info3_unsupported) {
			status = cli_qpathinfo3(targetcli, targetpath, create_time_ts, access_time_ts, write_time_ts,
			                        change_time_ts, size, mode, ino);
			if (NT_STATUS_IS_OK(status)) {
				ok = true;
				break;
			}
			srv->query_path_info3_unsupported = true;
		}
		if ((smb1cli_conn_capabilities(targetcli->conn) & korvi::smbc::smb1_cap_nt_smbs) == 0) {
			time_t write_time = 0;
			status = cli_getatr(targetcli, targetpath, mode, size, &write_time);
			if (NT_STATUS_IS_OK(status)) {
				struct timespec w = {write_time, 0};
				if (create_time_ts != nullptr)
					*create_time_ts = w;
				if (access_time_ts != nullptr)
					*access_time_ts = w;
				if (write_time_ts != nullptr)
					*write_time_ts = w;
				if (change_time_ts != nullptr)
					*change_time_ts = w;
				if (ino != nullptr)
					*ino = 0;
				ok = true;
				break;
			}
		}
		// Every form failed: try them all again next time.
		srv->query_path_info2_unsupported = false;
		srv->query_path_info3_unsupported = false;
		errno = EPERM;
	} while (false);
	hpool_free(frame);
	return ok;
}

smbc_bool SMBC_setatr(SMBCCTX *context, SMBCSRV *srv, char *path, time_t create_time, time_t access_time,
                      time_t write_time, time_t change_time, uint16_t mode) noexcept
{
	// Here, as in the set-information request itself, 0 and 0xFFFF leave
	// the attributes and 0x80 (normal) clears them; the connection layer's
	// calls take 0 for "clear" and 0x80 or 0xFFFF for "leave".
	bool keep_mode = mode == 0 || mode == 0xFFFF;
	uint16_t cli_mode = keep_mode ? 0xFFFF : (mode == 0x80 ? 0 : mode);
	if (!srv->set_path_info_unsupported) {
		if (NT_STATUS_IS_OK(cli_setpathinfo_basic(srv->connection, path, create_time, access_time, write_time,
		                                          change_time, cli_mode)))
			return true;
	}
	srv->set_path_info_unsupported = true;

	uint16_t fd = 0;
	NTSTATUS status = cli_open(srv->connection, path, O_RDWR, SMBC_SHAREMODE_DENY_NONE, &fd);
	if (!NT_STATUS_IS_OK(status)) {
		errno = smbc_errno_of(context, srv->connection, status);
		return false;
	}
	status = cli_setattrE(srv->connection, fd, change_time, access_time, write_time);
	NTSTATUS close_status = cli_close(srv->connection, fd);
	if (NT_STATUS_IS_OK(status))
		status = close_status;
	if (NT_STATUS_IS_OK(status) && !keep_mode)
		status = cli_setatr(srv->connection, path, cli_mode, 0);
	if (!NT_STATUS_IS_OK(status)) {
		errno = smbc_errno_of(context, srv->connection, status);
		return false;
	}
	return true;
}
