// stat, fstat, statvfs and fstatvfs on "smb://" URLs and handles: DOS
// attributes, sizes and Windows times turned into the platform's records,
// with permissions, owner, link count and inode made up by fixed rules.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/platform_general.h>
#include <korvi/smbXcli_base.h>
#include <korvi/smbc.h>

#include "hpool/hpool_internal.h"
#include "smbc/dir_internal.h"
#include "smbc/file_internal.h"
#include "smbc/internal.h"

using korvi::smbc::context_ok;

namespace {

// Fills stat and statvfs records for a URL or an open handle from what the server reports over
// SMB. Both stat calls gather size, mode, times and inode into locals, store the inode first, let
// smbc_fill_stat derive the made-up fields, then add times and device number. Temporary strings
// live on a pool frame that is freed before the return. The statvfs call by URL stats the target
// to learn its kind, opens it, and passes the handle to the fstatvfs call.
constexpr uint16_t dos_readonly = 0x01;
constexpr uint16_t dos_hidden = 0x02;
constexpr uint16_t dos_system = 0x04;
constexpr uint16_t dos_directory = 0x10;
constexpr uint16_t dos_archive = 0x20;

// Archive, system and hidden travel in the three execute bits, and read-only shows as a missing
// owner write bit. A file with archive alone (0x20) becomes S_IFREG | 0744; one with read-only and
// hidden (0x03) becomes S_IFREG | 0445. A directory starts with all execute bits set, so those
// three flags leave no trace there.
mode_t mode_from_dos(int dos) noexcept
{
	mode_t m = (dos & dos_directory) != 0 ? (S_IFDIR | 0555) : (S_IFREG | 0444);
	if ((dos & dos_archive) != 0)
		m |= S_IXUSR;
	if ((dos & dos_system) != 0)
		m |= S_IXGRP;
	if ((dos & dos_hidden) != 0)
		m |= S_IXOTH;
	if ((dos & dos_readonly) == 0)
		m |= S_IWUSR;
	return m;
}

// Tests the level before building anything, so a quiet run pays for neither the frame nor the
// redacted copy.
void log_url(int level, const char *fmt, const char *url) noexcept
{
	if (!DEBUGLVL(level))
		return;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	DEBUG(level, (fmt, korvi::smbc::url_redacted(frame, url)));
	hpool_free(frame);
}

// Whole times, nanoseconds included: a record's own bytes left there would
// make times that futimens and the like refuse.
void set_times(struct stat *st, const struct timespec &access, const struct timespec &write,
               const struct timespec &change) noexcept
{
	st->st_atim = access;
	st->st_mtim = write;
	st->st_ctim = change;
}

} // namespace

namespace korvi::smbc {

ino_t smbc_inode_from_name(SMBCCTX *context, const char *name) noexcept
{
	if (!context_ok(context)) {
		errno = EINVAL;
		return (ino_t)-1;
	}
	// Without a name there is nothing to sum. The fixed number is not 0, because smbc_fill_stat
	// reads 0 as "no inode yet".
	if (name == nullptr || name[0] == '\0')
		return 2;
	// The casts sign-extend the 32-bit sum: with a 64-bit ino_t, 0x80000000 becomes
	// 0xFFFFFFFF80000000, while 0x7FFFFFFF stays as it is. Different names can share a sum, so
	// equal numbers do not prove the same file.
	return (ino_t)(int64_t)(int32_t)str_checksum(name);
}

// Reads st_ino before deciding whether to write it, so the caller must first store the server's
// inode or 0 there; leftover bytes would pass for an inode. Times and st_dev are left for the
// caller.
void smbc_fill_stat(SMBCCTX *context, struct stat *st, const char *fname, off_t size, int mode) noexcept
{
	st->st_mode = mode_from_dos(mode);
	st->st_size = size;
	st->st_blksize = 512;
	// The size is the server's: rounding up by adding 511 would overflow
	// near the top of the range, a division then a carry cannot.
	uint64_t bytes = (uint64_t)size;
	// A size of 1000 gives 1 + 1 = 2 blocks, 1024 gives exactly 2, and 0 gives 0.
	st->st_blocks = (blkcnt_t)(bytes / 512 + (bytes % 512 != 0 ? 1 : 0));
	st->st_rdev = 0;
	// User and group are those of the calling process, not of the file's owner on the server.
	st->st_uid = getuid();
	st->st_gid = getgid();
	st->st_nlink = (mode & dos_directory) != 0 ? 2 : 1;
	if (st->st_ino == 0)
		st->st_ino = smbc_inode_from_name(context, fname);
}

} // namespace korvi::smbc

// Writes to st only once the server has answered, so a failed call leaves the caller's record as
// it was.
int SMBC_stat_ctx(SMBCCTX *context, const char *fname, struct stat *st) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context) || fname == nullptr || st == nullptr) {
		errno = EINVAL;
		return -1;
	}
	log_url(4, "smbc_stat(%s)\n", fname);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	int ret = -1;
	// Runs once: break is the way to the shared hpool_free, with ret still -1.
	do {
		korvi::smbc::path_target t;
		if (!korvi::smbc::parse_target(frame, context, fname, &t))
			break;
		char *path = t.path;
		SMBCSRV *srv =
		        SMBC_server(frame, context, 1, t.server, t.port, t.share, &t.workgroup, &t.user, &t.password);
		if (srv == nullptr)
			break;
		uint16_t mode = 0;
		off_t size = 0;
		struct timespec access_ts = {}, write_ts = {}, change_ts = {};
		ino_t ino = 0;
		if (!SMBC_getatr(context, srv, path, &mode, &size, nullptr, &access_ts, &write_ts, &change_ts, &ino)) {
			errno = SMBC_errno(context, srv->connection);
			break;
		}
		// Has to precede smbc_fill_stat, which derives a number from fname when it finds 0 here.
		st->st_ino = ino;
		korvi::smbc::smbc_fill_stat(context, st, fname, size, mode);
		set_times(st, access_ts, write_ts, change_ts);
		st->st_dev = srv->device_number;
		ret = 0;
	} while (false);
	hpool_free(frame);
	return ret;
}

// Tries up to three sources for a file: the handle's basic information, the cli_getattrE query on
// the same handle, and last a lookup by path. Directory handles go to the fstatdir function set on
// the context.
int SMBC_fstat_ctx(SMBCCTX *context, SMBCFILE *file, struct stat *st) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context) || st == nullptr) {
		errno = EINVAL;
		return -1;
	}
	// The pointer is looked up in the context's list before anything behind it is read, so an
	// unknown handle ends in EBADF and is not dereferenced.
	if (!SMBC_dlist_contains(context->internal->files, file)) {
		errno = EBADF;
		return -1;
	}
	if (!file->is_file)
		return smbc_getFunctionFstatdir(context)(context, file, st);

	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	int ret = -1;
	char *server = nullptr, *share = nullptr, *path = nullptr, *user = nullptr, *password = nullptr;
	uint16_t port = 0;
	do {
		if (SMBC_parse_path(frame, context, file->url, nullptr, &server, &port, &share, &path, &user, &password,
		                    nullptr) != 0) {
			errno = EINVAL;
			break;
		}
		struct cli_state *targetcli = nullptr;
		char *targetpath = nullptr;
		NTSTATUS status = cli_resolve_path(frame, "", context->internal->auth_info, file->server->connection,
		                                   path, &targetcli, &targetpath);
		if (!NT_STATUS_IS_OK(status)) {
			d_printf("Could not resolve %s\n", path);
			errno = ENOENT;
			break;
		}
		uint16_t mode = 0;
		off_t size = 0;
		struct timespec access_ts = {}, write_ts = {}, change_ts = {};
		uint64_t ino = 0;
		status = cli_qfileinfo_basic(targetcli, (uint16_t)file->file_number, &mode, &size, nullptr, &access_ts,
		                             &write_ts, &change_ts, &ino);
		if (!NT_STATUS_IS_OK(status)) {
			time_t change_time = 0, access_time = 0, write_time = 0;
			status = cli_getattrE(targetcli, (uint16_t)file->file_number, &mode, &size, &change_time,
			                      &access_time, &write_time);
			if (NT_STATUS_IS_OK(status)) {
				// This query gives whole seconds and no inode, so nanoseconds are 0, and the inode
				// 0 makes smbc_fill_stat derive one from file->url.
				change_ts = {change_time, 0};
				access_ts = {access_time, 0};
				write_ts = {write_time, 0};
				ino = 0;
			} else {
				// A handle opened write-only may not read its own
				// attributes; its path may.
				ino_t path_ino = 0;
				int saved = errno;
				bool ok = SMBC_getatr(context, file->server, path, &mode, &size, nullptr, &access_ts,
				                      &write_ts, &change_ts, &path_ino);
				// Puts errno back so that a lookup that succeeds in the end leaves no stray error
				// behind; a failed one sets its own just below.
				errno = saved;
				if (!ok) {
					errno = EINVAL;
					break;
				}
				ino = path_ino;
			}
		}
		st->st_ino = (ino_t)ino;
		korvi::smbc::smbc_fill_stat(context, st, file->url, size, mode);
		set_times(st, access_ts, write_ts, change_ts);
		st->st_dev = file->server->device_number;
		ret = 0;
	} while (false);
	hpool_free(frame);
	return ret;
}

// The context and path are checked by SMBC_stat_ctx, but st only by SMBC_fstatvfs_ctx, after the
// target has been opened.
int SMBC_statvfs_ctx(SMBCCTX *context, const char *path, struct statvfs *st) noexcept
{
	korvi::smbc::call_scope scope(context);
	struct stat statbuf = {};
	if (SMBC_stat_ctx(context, path, &statbuf) < 0)
		return -1;
	SMBCFILE *file = nullptr;
	bool is_dir = S_ISDIR(statbuf.st_mode);
	if (is_dir) {
		file = SMBC_opendir_ctx(context, path);
	} else if (S_ISREG(statbuf.st_mode)) {
		file = SMBC_open_ctx(context, path, O_RDONLY, 0);
	} else {
		errno = ENOSYS;
		return -1;
	}
	if (file == nullptr)
		return -1;
	int ret = SMBC_fstatvfs_ctx(context, file, st);
	// Closing may change errno, so the value left by SMBC_fstatvfs_ctx is carried across it.
	int saved = errno;
	if (is_dir)
		SMBC_closedir_ctx(context, file);
	else
		SMBC_close_ctx(context, file);
	errno = saved;
	return ret;
}

// A file-system query that fails is not an error here: the record was cleared, its fields stay 0,
// and the call still returns 0.
int SMBC_fstatvfs_ctx(SMBCCTX *context, SMBCFILE *file, struct statvfs *st) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context) || st == nullptr) {
		errno = EINVAL;
		return -1;
	}
	if (!SMBC_dlist_contains(context->internal->files, file)) {
		errno = EBADF;
		return -1;
	}
	memset(st, 0, sizeof(*st));
	// The share's own connection: file-system facts belong to the share,
	// not to a DFS target behind one of its paths.
	struct cli_state *cli = file->server->connection;
	unsigned long flags = 0;

	if ((smb1cli_conn_capabilities(cli->conn) & korvi::smbc::smb1_cap_unix) == 0) {
		uint64_t total = 0, caller = 0, actual = 0, sectors_per_unit = 0, bytes_per_sector = 0;
		if (NT_STATUS_IS_OK(cli_get_fs_full_size_info(cli, &total, &caller, &actual, &sectors_per_unit,
		                                              &bytes_per_sector))) {
			st->f_bsize = (unsigned long)bytes_per_sector;
			st->f_frsize = (unsigned long)sectors_per_unit;
			st->f_blocks = (fsblkcnt_t)total;
			st->f_bfree = (fsblkcnt_t)actual;
		}
		// Tells the caller that this branch supplies no f_bavail, f_files, f_ffree or f_fsid.
		flags |= SMBC_VFS_FEATURE_NO_UNIXCIFS;
	} else {
		uint32_t optimal = 0, block_size = 0;
		uint64_t total = 0, avail = 0, user_avail = 0, files = 0, free_files = 0, fsid = 0;
		if (NT_STATUS_IS_OK(cli_get_posix_fs_info(cli, &optimal, &block_size, &total, &avail, &user_avail,
		                                          &files, &free_files, &fsid))) {
			st->f_bsize = block_size;
			st->f_blocks = (fsblkcnt_t)total;
			st->f_bfree = (fsblkcnt_t)avail;
			st->f_bavail = (fsblkcnt_t)user_avail;
			st->f_files = (fsfilcnt_t)files;
			st->f_ffree = (fsfilcnt_t)free_files;
			// Keeps the low 32 bits, which fit an unsigned long of either width: 0x100000005 is
			// stored as 5.
			st->f_fsid = (unsigned long)(fsid & 0xFFFFFFFFu);
		}
	}

	uint32_t fs_attr = 0;
	// When the server does not answer, the context's own option decides; otherwise a clear bit 0x1
	// means that case is ignored.
	if (!NT_STATUS_IS_OK(cli_get_fs_attr_info(cli, &fs_attr))) {
		if (!smbc_getOptionCaseSensitive(context))
			flags |= SMBC_VFS_FEATURE_CASE_INSENSITIVE;
	} else if ((fs_attr & 0x1) == 0) {
		flags |= SMBC_VFS_FEATURE_CASE_INSENSITIVE;
	}

	// The tree connection sits in a different member for SMB2 and later, so the protocol has to be
	// known before either is read.
	struct smbXcli_tcon *tcon =
	        smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02 ? cli->smb2.tcon : cli->smb1.tcon;
	if (smbXcli_conn_dfs_supported(cli->conn) && tcon != nullptr && smbXcli_tcon_is_dfs_share(tcon))
		flags |= SMBC_VFS_FEATURE_DFS;

	// Holds SMBC_VFS_FEATURE bits, not the mount flags such as ST_RDONLY that a local statvfs
	// gives.
	st->f_flag = flags;
	return 0;
}
