// Path operations that change the name space or a file's attributes by
// URL: mkdir, rmdir, unlink, rename, chmod and utimes. Each parses the URL,
// finds the connection, follows DFS and sends one request, then turns the
// server's refusals into the errno a POSIX caller expects.
#include "smbc/dir_internal.h"
#include "smbc/internal.h"

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_errno.h>
#include <korvi/platform_general.h>
#include <korvi/smbXcli_base.h>
#include <korvi/smbc.h>
#include <korvi/util_genrand.h>

#include "hpool/hpool_internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

using namespace korvi::smbc;

namespace {

// Directory listings that tell rmdir's refusals apart include hidden and
// system entries; unlink removes hidden and system files too.
constexpr uint16_t list_attributes = dos_directory | dos_system | dos_hidden;
constexpr uint16_t unlink_attributes = dos_system | dos_hidden;

// Frees the call's frame on every way out.
struct frame_guard {
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	~frame_guard() { hpool_free(frame); }
	frame_guard() = default;
	frame_guard(const frame_guard &) = delete;
	frame_guard &operator=(const frame_guard &) = delete;
};

// Why a call on this context cannot start (0 when it can): EINVAL for a
// context not set up, ENOMEM when the call has no frame.
int start_error(const SMBCCTX *context, const frame_guard &g)
{
	if (!context_ok(context))
		return EINVAL;
	return g.frame == nullptr ? ENOMEM : 0;
}

int fail(int err)
{
	errno = err;
	return -1;
}


// The DOS attributes of path on cli; false when they cannot be read.
bool read_attributes(struct cli_state *cli, const char *path, uint16_t *attr)
{
	off_t size = 0;
	time_t write_time = 0;
	return NT_STATUS_IS_OK(cli_getatr(cli, path, attr, &size, &write_time));
}

// Replaces dst by src when a plain rename refused because dst exists. dst
// is first renamed aside, so that whatever fails afterwards can put it
// back: the name space is either as it was or src sits at dst.
bool rename_replacing(HPOOL_CTX *frame, struct cli_state *cli, const char *src, const char *dst)
{
	// Only a file is replaced, as the delete of the aside copy could never
	// remove a directory (and over SMB2 might remove it with its content).
	uint16_t attr = 0;
	if (!read_attributes(cli, dst, &attr) || (attr & dos_directory) != 0)
		return false;
	char *aside = nullptr;
	bool moved = false;
	for (int attempt = 0; attempt < 8 && !moved; attempt++) {
		aside = hpool_asprintf(frame, "%s.~%08x", dst, generate_random());
		if (aside == nullptr)
			return false;
		NTSTATUS status = cli_rename(cli, dst, aside);
		if (NT_STATUS_IS_OK(status))
			moved = true;
		else if (!NT_STATUS_EQUAL(status, NT_STATUS_OBJECT_NAME_COLLISION))
			return false;
	}
	if (!moved)
		return false;
	if (!NT_STATUS_IS_OK(cli_rename(cli, src, dst))) {
		(void)cli_rename(cli, aside, dst);
		return false;
	}
	if (!NT_STATUS_IS_OK(cli_unlink(cli, aside, unlink_attributes))) {
		// The old target cannot be deleted (a directory, or refused): undo.
		if (NT_STATUS_IS_OK(cli_rename(cli, dst, src)))
			(void)cli_rename(cli, aside, dst);
		return false;
	}
	return true;
}

// Over SMB2 the connection layer removes by opening with delete-on-close,
// which neither refuses a directory for unlink (it is removed, over some
// servers with its content) nor reports a directory that is not empty for
// rmdir (the server then keeps it and the close succeeds). Those cases are
// told apart before anything is removed.
bool removes_by_delete_on_close(struct cli_state *cli)
{
	return smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02;
}

// Whether path on cli is a directory; false also when it cannot be read.
bool is_directory(struct cli_state *cli, const char *path)
{
	uint16_t attr = 0;
	return read_attributes(cli, path, &attr) && (attr & dos_directory) != 0;
}

// Whether a directory holds anything but "." and "..".
bool has_entries(HPOOL_CTX *frame, SMBCCTX *context, struct cli_state *cli, const char *path, bool *found)
{
	char *mask = hpool_asprintf(frame, "%s\\*", path);
	if (mask == nullptr)
		return false;
	*found = false;
	if (!NT_STATUS_IS_OK(cli_list(cli, mask, list_attributes, rmdir_entry_check, found)))
		DEBUG(5, ("smbc_rmdir: cli_list returned an error: %d\n", SMBC_errno(context, cli)));
	return true;
}

// The DOS attributes a POSIX mode stands for.
uint16_t mode_to_dos(mode_t mode)
{
	uint16_t attr = 0;
	if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
		attr |= dos_readonly;
	if ((mode & S_IXUSR) != 0 && lp_map_archive(-1))
		attr |= dos_archive;
	if ((mode & S_IXGRP) != 0 && lp_map_system(-1))
		attr |= dos_system;
	if ((mode & S_IXOTH) != 0 && lp_map_hidden(-1))
		attr |= dos_hidden;
	return attr;
}

// ctime's text, at most 31 characters, without its line break.
void time_text(time_t t, char (&buf)[32])
{
	char full[64] = {};
	if (ctime_r(&t, full) == nullptr)
		full[0] = '\0';
	size_t n = strcspn(full, "\n");
	if (n > sizeof(buf) - 1)
		n = sizeof(buf) - 1;
	memcpy(buf, full, n);
	buf[n] = '\0';
}

} // namespace

namespace korvi::smbc {

int request_errno(SMBCCTX *context, struct cli_state *cli, NTSTATUS status) noexcept
{
	if (NT_STATUS_EQUAL(cli_nt_error(cli), status))
		return SMBC_errno(context, cli);
	int err = map_errno_from_nt_status(status);
	return err != 0 ? err : EINVAL;
}

NTSTATUS rmdir_entry_check(const char *mnt, struct file_info *finfo, const char *mask, void *state) noexcept
{
	(void)mnt;
	(void)mask;
	if (strcmp(finfo->name, ".") != 0 && strcmp(finfo->name, "..") != 0)
		*static_cast<bool *>(state) = true;
	return NT_STATUS_OK;
}

bool resolve_target(HPOOL_CTX *frame, SMBCCTX *context, struct cli_state *cli, const char *path,
                    struct cli_state **targetcli, char **targetpath) noexcept
{
	NTSTATUS status = cli_resolve_path(frame, "", context->internal->auth_info, cli, path, targetcli, targetpath);
	if (!NT_STATUS_IS_OK(status)) {
		d_printf("Could not resolve %s\n", path);
		errno = ENOENT;
		return false;
	}
	return true;
}

bool parse_target(HPOOL_CTX *frame, SMBCCTX *context, const char *fname, path_target *t) noexcept
{
	if (fname == nullptr || SMBC_parse_path(frame, context, fname, &t->workgroup, &t->server, &t->port, &t->share,
	                                        &t->path, &t->user, &t->password, nullptr) != 0) {
		errno = EINVAL;
		return false;
	}
	if (t->user == nullptr || t->user[0] == '\0') {
		t->user = hpool_strdup(frame, context->user);
		if (t->user == nullptr) {
			errno = ENOMEM;
			return false;
		}
	}
	return true;
}

bool open_target(HPOOL_CTX *frame, SMBCCTX *context, const char *fname, path_target *t) noexcept
{
	if (!parse_target(frame, context, fname, t))
		return false;
	t->srv = SMBC_server(frame, context, true, t->server, t->port, t->share, &t->workgroup, &t->user, &t->password);
	if (t->srv == nullptr)
		return false;
	return resolve_target(frame, context, t->srv->connection, t->path, &t->targetcli, &t->targetpath);
}

} // namespace korvi::smbc

int SMBC_mkdir_ctx(SMBCCTX *context, const char *fname, mode_t mode) noexcept
{
	korvi::smbc::call_scope scope(context);
	(void)mode;
	frame_guard g;
	if (int err = start_error(context, g))
		return fail(err);
	if (fname != nullptr)
		DEBUG(4, ("smbc_mkdir(%s)\n", url_redacted(g.frame, fname)));
	path_target t;
	if (!open_target(g.frame, context, fname, &t))
		return -1;
	NTSTATUS status = cli_mkdir(t.targetcli, t.targetpath);
	if (!NT_STATUS_IS_OK(status))
		return fail(request_errno(context, t.targetcli, status));
	return 0;
}

int SMBC_rmdir_ctx(SMBCCTX *context, const char *fname) noexcept
{
	korvi::smbc::call_scope scope(context);
	frame_guard g;
	if (int err = start_error(context, g))
		return fail(err);
	if (fname != nullptr)
		DEBUG(4, ("smbc_rmdir(%s)\n", url_redacted(g.frame, fname)));
	path_target t;
	if (!open_target(g.frame, context, fname, &t))
		return -1;
	bool found = false;
	if (removes_by_delete_on_close(t.targetcli) && is_directory(t.targetcli, t.targetpath)) {
		if (!has_entries(g.frame, context, t.targetcli, t.targetpath, &found))
			return fail(ENOMEM);
		if (found)
			return fail(ENOTEMPTY);
	}
	NTSTATUS status = cli_rmdir(t.targetcli, t.targetpath);
	if (NT_STATUS_IS_OK(status))
		return 0;
	int err = request_errno(context, t.targetcli, status);
	if (err != EACCES)
		return fail(err);
	// Access denied also answers a directory that is not empty: look.
	if (!has_entries(g.frame, context, t.targetcli, t.targetpath, &found))
		return fail(ENOMEM);
	return fail(found ? ENOTEMPTY : EACCES);
}

int SMBC_unlink_ctx(SMBCCTX *context, const char *fname) noexcept
{
	korvi::smbc::call_scope scope(context);
	frame_guard g;
	if (int err = start_error(context, g))
		return fail(err);
	path_target t;
	if (!open_target(g.frame, context, fname, &t))
		return -1;
	if (removes_by_delete_on_close(t.targetcli) && is_directory(t.targetcli, t.targetpath))
		return fail(EISDIR);
	NTSTATUS status = cli_unlink(t.targetcli, t.targetpath, unlink_attributes);
	if (NT_STATUS_IS_OK(status))
		return 0;
	int err = request_errno(context, t.targetcli, status);
	if (err == EACCES) {
		// Access denied also answers the unlink of a directory.
		uint16_t mode = 0;
		struct timespec ts[4] = {};
		if (!SMBC_getatr(context, t.srv, t.path, &mode, nullptr, &ts[0], &ts[1], &ts[2], &ts[3], nullptr))
			err = errno;
		else if ((mode & dos_directory) != 0)
			err = EISDIR;
	}
	return fail(err);
}

int SMBC_rename_ctx(SMBCCTX *ocontext, const char *oname, SMBCCTX *ncontext, const char *nname) noexcept
{
	korvi::smbc::call_scope scope(ocontext);
	if (!context_ok(ocontext) || !context_ok(ncontext) || oname == nullptr || nname == nullptr)
		return fail(EINVAL);
	frame_guard g;
	HPOOL_CTX *frame = g.frame;
	if (frame == nullptr)
		return fail(ENOMEM);
	DEBUG(4, ("smbc_rename(%s,%s)\n", url_redacted(frame, oname), url_redacted(frame, nname)));

	path_target o, n;
	if (!parse_target(frame, ocontext, oname, &o) || !parse_target(frame, ncontext, nname, &n))
		return -1;
	if (strcmp(o.server, n.server) != 0 || strcmp(o.share, n.share) != 0 || strcmp(o.user, n.user) != 0)
		return fail(EXDEV);

	SMBCSRV *srv =
	        SMBC_server(frame, ocontext, true, o.server, o.port, o.share, &o.workgroup, &o.user, &o.password);
	if (srv == nullptr)
		return -1;
	smbc_set_credentials_with_fallback(ocontext, o.workgroup, o.user, o.password);
	if (!resolve_target(frame, ocontext, srv->connection, o.path, &o.targetcli, &o.targetpath))
		return -1;
	smbc_set_credentials_with_fallback(ncontext, o.workgroup, n.user, n.password);
	if (!resolve_target(frame, ncontext, srv->connection, n.path, &n.targetcli, &n.targetpath))
		return -1;
	const char *oremote = smbXcli_conn_remote_name(o.targetcli->conn);
	const char *nremote = smbXcli_conn_remote_name(n.targetcli->conn);
	if (oremote == nullptr || nremote == nullptr || strcmp(oremote, nremote) != 0 ||
	    o.targetcli->share == nullptr || n.targetcli->share == nullptr ||
	    strcmp(o.targetcli->share, n.targetcli->share) != 0)
		return fail(EXDEV);

	NTSTATUS status = cli_rename(o.targetcli, o.targetpath, n.targetpath);
	if (NT_STATUS_IS_OK(status))
		return 0;
	int err = request_errno(ocontext, o.targetcli, status);
	if (err == EEXIST && rename_replacing(frame, o.targetcli, o.targetpath, n.targetpath))
		return 0;
	return fail(err);
}

int SMBC_chmod_ctx(SMBCCTX *context, const char *fname, mode_t newmode) noexcept
{
	korvi::smbc::call_scope scope(context);
	frame_guard g;
	if (int err = start_error(context, g))
		return fail(err);
	if (fname != nullptr)
		DEBUG(4, ("smbc_chmod(%s, 0%3o)\n", url_redacted(g.frame, fname), unsigned(newmode)));
	path_target t;
	if (!open_target(g.frame, context, fname, &t))
		return -1;
	NTSTATUS status = cli_setatr(t.targetcli, t.targetpath, mode_to_dos(newmode), 0);
	if (!NT_STATUS_IS_OK(status))
		return fail(request_errno(context, t.targetcli, status));
	return 0;
}

int SMBC_utimes_ctx(SMBCCTX *context, const char *fname, struct timeval *tbuf) noexcept
{
	korvi::smbc::call_scope scope(context);
	frame_guard g;
	if (int err = start_error(context, g))
		return fail(err);
	time_t access_time, write_time;
	if (tbuf == nullptr) {
		access_time = write_time = time(nullptr);
	} else {
		access_time = tbuf[0].tv_sec;
		write_time = tbuf[1].tv_sec;
	}
	if (fname != nullptr) {
		char atext[32], mtext[32];
		time_text(access_time, atext);
		time_text(write_time, mtext);
		DEBUG(4, ("smbc_utimes(%s, atime = %s mtime = %s)\n", url_redacted(g.frame, fname), atext, mtext));
	}
	path_target t;
	if (!open_target(g.frame, context, fname, &t))
		return -1;
	// The attributes stay as they are (0xFFFF): a change of times is no
	// change of mode.
	bool ok;
	if (t.targetcli == t.srv->connection) {
		ok = SMBC_setatr(context, t.srv, t.targetpath, 0, access_time, write_time, 0, 0xFFFF);
	} else {
		// The DFS target: the same server record's state over the target's
		// connection.
		struct smbc_server target = *t.srv;
		target.connection = t.targetcli;
		target.next = target.prev = nullptr;
		ok = SMBC_setatr(context, &target, t.targetpath, 0, access_time, write_time, 0, 0xFFFF);
		t.srv->set_path_info_unsupported |= target.set_path_info_unsupported;
	}
	return ok ? 0 : -1;
}
