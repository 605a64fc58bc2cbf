// Stand-ins for the directory, path and print operations until they are
// written: each fails with ENOSYS, so the operation slots can name their
// real defaults and the library links. The owner deletes this file.
#include <cerrno>

#include "libsmbclient/internal.h"

namespace {
template <typename R>
R not_yet(R r) noexcept
{
	errno = ENOSYS;
	return r;
}
} // namespace

SMBCFILE *SMBC_opendir_ctx(SMBCCTX *, const char *) noexcept
{
	return not_yet<SMBCFILE *>(nullptr);
}
int SMBC_closedir_ctx(SMBCCTX *, SMBCFILE *) noexcept
{
	return not_yet(-1);
}
struct smbc_dir_entry *SMBC_readdir_ctx(SMBCCTX *, SMBCFILE *) noexcept
{
	return not_yet<struct smbc_dir_entry *>(nullptr);
}
int SMBC_getdents_ctx(SMBCCTX *, SMBCFILE *, struct smbc_dir_entry *, int) noexcept
{
	return not_yet(-1);
}
off_t SMBC_telldir_ctx(SMBCCTX *, SMBCFILE *) noexcept
{
	return not_yet<off_t>(-1);
}
int SMBC_lseekdir_ctx(SMBCCTX *, SMBCFILE *, off_t) noexcept
{
	return not_yet(-1);
}
int SMBC_fstatdir_ctx(SMBCCTX *, SMBCFILE *, struct stat *) noexcept
{
	return not_yet(-1);
}
int SMBC_notify_ctx(SMBCCTX *, SMBCFILE *, smbc_bool, uint32_t, unsigned int, smbc_notify_callback_fn, void *) noexcept
{
	return not_yet(-1);
}
int SMBC_mkdir_ctx(SMBCCTX *, const char *, mode_t) noexcept
{
	return not_yet(-1);
}
int SMBC_rmdir_ctx(SMBCCTX *, const char *) noexcept
{
	return not_yet(-1);
}
int SMBC_chmod_ctx(SMBCCTX *, const char *, mode_t) noexcept
{
	return not_yet(-1);
}
int SMBC_utimes_ctx(SMBCCTX *, const char *, struct timeval *) noexcept
{
	return not_yet(-1);
}
int SMBC_unlink_ctx(SMBCCTX *, const char *) noexcept
{
	return not_yet(-1);
}
int SMBC_rename_ctx(SMBCCTX *, const char *, SMBCCTX *, const char *) noexcept
{
	return not_yet(-1);
}

SMBCFILE *SMBC_open_print_job_ctx(SMBCCTX *, const char *) noexcept
{
	return not_yet<SMBCFILE *>(nullptr);
}
int SMBC_print_file_ctx(SMBCCTX *, const char *, SMBCCTX *, const char *) noexcept
{
	return not_yet(-1);
}
int SMBC_list_print_jobs_ctx(SMBCCTX *, const char *, smbc_list_print_job_fn) noexcept
{
	return not_yet(-1);
}
int SMBC_unlink_print_job_ctx(SMBCCTX *, const char *, int) noexcept
{
	return not_yet(-1);
}

int SMBC_check_options(char *, char *, char *, char *) noexcept
{
	return not_yet(-1);
}
int net_share_enum_rpc(struct cli_state *, void (*)(const char *, uint32_t, const char *, void *), void *) noexcept
{
	return not_yet(-1);
}
int dir_entry_add(SMBCFILE *, const char *, const char *, uint32_t) noexcept
{
	return not_yet(-1);
}
void workgroup_entry_add(const char *, uint32_t, const char *, void *) noexcept
{
	errno = ENOSYS;
}
void share_entry_add(const char *, uint32_t, const char *, void *) noexcept
{
	errno = ENOSYS;
}
NTSTATUS file_entry_add(const char *, struct file_info *, const char *, void *) noexcept
{
	return not_yet(NT_STATUS_NOT_IMPLEMENTED);
}
void dir_entries_free(SMBCFILE *) noexcept {}
