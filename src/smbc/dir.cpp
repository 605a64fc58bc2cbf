// Directory handles: opendir reads the whole listing into the handle's
// entry list; readdir, getdents, telldir and lseekdir then walk that list
// without traffic, and closedir frees it.
#include "smbc/dir_internal.h"
#include "smbc/internal.h"

#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/platform_errno.h>
#include <korvi/smbc.h>

#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

#include <climits>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace korvi::smbc;

namespace {

void free_dir(SMBCFILE *dir)
{
	if (dir == nullptr)
		return;
	dir_entries_free(dir);
	free(dir->url);
	free(dir);
}

// Whether dir is a directory handle of the context; false with errno as
// the handle calls answer a bad context, an unknown handle or a file handle.
bool check_dir_handle(SMBCCTX *context, SMBCFILE *dir, const char *caller, bool log)
{
	if (!context_ok(context)) {
		if (log)
			DEBUG(0, ("Invalid context in %s()\n", caller));
		errno = EINVAL;
		return false;
	}
	if (dir == nullptr || !SMBC_dlist_contains(context->internal->files, dir)) {
		if (log)
			DEBUG(0, ("Invalid dir in %s()\n", caller));
		errno = EBADF;
		return false;
	}
	if (dir->is_file) {
		if (log)
			DEBUG(0, ("Found file vs directory in %s()\n", caller));
		errno = ENOTDIR;
		return false;
	}
	return true;
}

// Lists a share directory into dir; false with errno set.
bool list_directory(HPOOL_CTX *frame, SMBCCTX *context, SMBCFILE *dir, const char *server, uint16_t port,
                    const char *share, char *path, char **workgroup, char **user, char **password)
{
	dir->dir_type = SMBC_FILE_SHARE;
	SMBCSRV *srv = SMBC_server(frame, context, true, server, port, share, workgroup, user, password);
	if (srv == nullptr)
		return false;
	dir->server = srv;

	size_t path_len = strlen(path);
	char *mask = hpool_asprintf(frame, "%s\\*", path);
	if (mask == nullptr) {
		errno = ENOMEM;
		return false;
	}
	struct cli_state *targetcli = nullptr;
	char *targetpath = nullptr;
	NTSTATUS status = cli_resolve_path(frame, "", context->internal->auth_info, srv->connection, mask, &targetcli,
	                                   &targetpath);
	if (!NT_STATUS_IS_OK(status)) {
		d_printf("Could not resolve %s\n", mask);
		errno = map_errno_from_nt_status(status);
		return false;
	}
	status = cli_list(targetcli, targetpath, dos_directory | dos_system | dos_hidden, file_entry_add, dir);
	if (NT_STATUS_IS_OK(status))
		return true;

	int saved_errno = dir->dir_error != 0 ? dir->dir_error : request_errno(context, targetcli, status);
	if (saved_errno == EINVAL) {
		// A file named as a directory: the server calls the mask invalid.
		mask[path_len] = '\0';
		uint16_t mode = 0;
		struct timespec t[4] = {};
		if (SMBC_getatr(context, srv, mask, &mode, nullptr, &t[0], &t[1], &t[2], &t[3], nullptr) &&
		    (mode & dos_directory) == 0)
			saved_errno = ENOTDIR;
	}
	dir_entries_free(dir);
	const struct smbc_server_cache_ops &cache = context->callbacks;
	if (cli_is_error(targetcli) && cache.check_server != nullptr && cache.check_server(context, srv) != 0 &&
	    cache.remove_unused_server != nullptr && cache.remove_unused_server(context, srv) != 0 &&
	    cache.remove_cached_server != nullptr)
		cache.remove_cached_server(context, srv);
	errno = saved_errno;
	return false;
}

} // namespace

SMBCFILE *SMBC_opendir_ctx(SMBCCTX *context, const char *fname) noexcept
{
	korvi::smbc::call_scope scope(context);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	SMBCFILE *dir = nullptr;
	int err = 0;
	char *workgroup = nullptr, *server = nullptr, *share = nullptr, *path = nullptr;
	char *user = nullptr, *password = nullptr, *options = nullptr;
	uint16_t port = 0;
	bool ok = false;

	if (!context_ok(context)) {
		DEBUG(4, ("no valid context\n"));
		err = SMBC_ERRNO_NO_CONTEXT;
		goto fail;
	}
	if (fname == nullptr) {
		DEBUG(4, ("no valid fname\n"));
		err = SMBC_ERRNO_NO_FNAME;
		goto fail;
	}
	if (SMBC_parse_path(frame, context, fname, &workgroup, &server, &port, &share, &path, &user, &password,
	                    &options) != 0) {
		DEBUG(4, ("no valid path\n"));
		err = SMBC_ERRNO_BAD_PATH;
		goto fail;
	}
	DEBUG(4, ("parsed path: fname='%s' server='%s' share='%s' path='%s' options='%s'\n", url_redacted(frame, fname),
	          server, share, path, options));
	if (SMBC_check_options(server, share, path, options) != 0) {
		DEBUG(4, ("unacceptable options (%s)\n", options));
		err = SMBC_ERRNO_OPTIONS;
		goto fail;
	}
	if (user == nullptr || user[0] == '\0') {
		user = hpool_strdup(frame, context->user);
		if (user == nullptr) {
			err = ENOMEM;
			goto fail;
		}
	}

	dir = static_cast<SMBCFILE *>(korvi::sys_calloc(1, sizeof(struct smbc_file)));
	if (dir == nullptr || (dir->url = korvi::sys_strdup(fname)) == nullptr) {
		err = ENOMEM;
		goto fail;
	}

	if (server[0] == '\0') {
		if (share[0] != '\0' || path[0] != '\0') {
			err = SMBC_ERRNO_NO_SERVER;
			goto fail;
		}
		ok = list_workgroups(frame, context, dir, workgroup, port, user, password);
	} else if (share[0] == '\0') {
		if (path[0] != '\0') {
			err = SMBC_ERRNO_PATH_NO_SHARE;
			goto fail;
		}
		ok = list_server(frame, context, dir, server, port, &workgroup, &user, &password);
	} else {
		ok = list_directory(frame, context, dir, server, port, share, path, &workgroup, &user, &password);
	}
	// An entry that could not be stored makes the listing incomplete: that
	// is a failure, not a shorter list.
	if (ok && dir->dir_error != 0) {
		ok = false;
		errno = dir->dir_error;
	}
	if (!ok) {
		err = errno;
		goto fail;
	}
	list_add_front(context->internal->files, dir);
	hpool_free(frame);
	return dir;

fail:
	free_dir(dir);
	hpool_free(frame);
	errno = err;
	return nullptr;
}

int SMBC_closedir_ctx(SMBCCTX *context, SMBCFILE *dir) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context)) {
		errno = EINVAL;
		return -1;
	}
	if (dir == nullptr || !SMBC_dlist_contains(context->internal->files, dir)) {
		errno = EBADF;
		return -1;
	}
	// A file handle freed here would leave its file open on the server.
	if (dir->is_file) {
		errno = ENOTDIR;
		return -1;
	}
	dir_entries_free(dir);
	list_remove(context->internal->files, dir);
	free_dir(dir);
	return 0;
}

struct smbc_dir_entry *SMBC_readdir_ctx(SMBCCTX *context, SMBCFILE *dir) noexcept
{
	if (!check_dir_handle(context, dir, "SMBC_readdir_ctx", true))
		return nullptr;
	if (dir->dir_cursor == nullptr)
		return nullptr;
	if (dir->dir_cursor->entry == nullptr) {
		errno = ENOENT;
		return nullptr;
	}
	struct smbc_dir_entry *out = &context->internal->readdir_entry.entry;
	dir_entry_export(context, out, dir->dir_cursor->entry, SMBC_DIRENT_TEXT_ROOM);
	dir->dir_cursor = dir->dir_cursor->next;
	return out;
}

int SMBC_getdents_ctx(SMBCCTX *context, SMBCFILE *dir, struct smbc_dir_entry *dirp, int count) noexcept
{
	if (!check_dir_handle(context, dir, "SMBC_getdents_ctx", false))
		return -1;
	// The caller's buffer may have any alignment: its records are written
	// byte-wise, never through a typed pointer.
	auto *out = reinterpret_cast<char *>(dirp);
	size_t room = count > 0 ? size_t(count) : 0;
	size_t written = 0;
	struct smbc_dir_entry *decoded = &context->internal->readdir_entry.entry;
	while (dir->dir_cursor != nullptr) {
		if (dir->dir_cursor->entry == nullptr) {
			errno = ENOENT;
			return -1;
		}
		dir_entry_export(context, decoded, dir->dir_cursor->entry, SMBC_DIRENT_TEXT_ROOM);
		size_t len = decoded->entry_length;
		if (len > room - written) {
			if (written == 0) {
				errno = EINVAL;
				return -1;
			}
			errno = 0;
			KORVI_BOUND(written <= INT_MAX); // within room, the caller's int count
			return int(written);
		}
		char *rec = out + written;
		memcpy(rec, decoded, len);
		char *comment = rec + offsetof(struct smbc_dir_entry, name) + decoded->name_length + 1;
		memcpy(rec + offsetof(struct smbc_dir_entry, comment), &comment, sizeof(comment));
		written += len;
		// Each record starts aligned for the record type, so a reader can
		// step by entry_length and use the fields in place.
		uint32_t padded = uint32_t(len);
		while (written < room &&
		       reinterpret_cast<uintptr_t>(out + written) % alignof(struct smbc_dir_entry) != 0) {
			out[written++] = '\0';
			padded++;
		}
		memcpy(rec + offsetof(struct smbc_dir_entry, entry_length), &padded, sizeof(padded));
		dir->dir_cursor = dir->dir_cursor->next;
	}
	// Never past room, the caller's int count.
	KORVI_BOUND(written <= INT_MAX);
	return int(written);
}

off_t SMBC_telldir_ctx(SMBCCTX *context, SMBCFILE *dir) noexcept
{
	if (!check_dir_handle(context, dir, "SMBC_telldir_ctx", false))
		return -1;
	if (dir->dir_cursor == nullptr)
		return -1;
	return off_t(reinterpret_cast<intptr_t>(dir->dir_cursor->entry));
}

int SMBC_lseekdir_ctx(SMBCCTX *context, SMBCFILE *dir, off_t offset) noexcept
{
	if (!check_dir_handle(context, dir, "SMBC_lseekdir_ctx", false))
		return -1;
	if (offset == 0) {
		dir->dir_cursor = dir->dir_entries;
		return 0;
	}
	if (offset == -1) {
		dir->dir_cursor = nullptr;
		return 0;
	}
	struct smbc_dir_entry *entry = dir_entry_find(dir->dir_entries, offset);
	if (entry == nullptr) {
		errno = EINVAL;
		return -1;
	}
	struct dir_entry_node *node = dir->dir_entries;
	while (node->entry != entry)
		node = node->next;
	dir->dir_cursor = node;
	return 0;
}

int SMBC_fstatdir_ctx(SMBCCTX *context, SMBCFILE *dir, struct stat *st) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context)) {
		errno = EINVAL;
		return -1;
	}
	if (dir == nullptr || !SMBC_dlist_contains(context->internal->files, dir)) {
		errno = EBADF;
		return -1;
	}
	if (context->stat == nullptr) {
		errno = EINVAL;
		return -1;
	}
	// The record a stat of the directory's URL gives.
	return context->stat(context, dir->url, st);
}
