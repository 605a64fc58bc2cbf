// Stand-ins for the file, stat, security-descriptor and extended-attribute
// operations until they are written: each fails with ENOSYS, so the
// operation slots can name their real defaults and the library links. The
// owner deletes this file.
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

SMBCFILE *SMBC_open_ctx(SMBCCTX *, const char *, int, mode_t) noexcept
{
	return not_yet<SMBCFILE *>(nullptr);
}
SMBCFILE *SMBC_creat_ctx(SMBCCTX *, const char *, mode_t) noexcept
{
	return not_yet<SMBCFILE *>(nullptr);
}
ssize_t SMBC_read_ctx(SMBCCTX *, SMBCFILE *, void *, size_t) noexcept
{
	return not_yet<ssize_t>(-1);
}
ssize_t SMBC_write_ctx(SMBCCTX *, SMBCFILE *, const void *, size_t) noexcept
{
	return not_yet<ssize_t>(-1);
}
off_t SMBC_splice_ctx(SMBCCTX *, SMBCFILE *, SMBCFILE *, off_t, smbc_splice_cb_fn, void *) noexcept
{
	return not_yet<off_t>(-1);
}
off_t SMBC_lseek_ctx(SMBCCTX *, SMBCFILE *, off_t, int) noexcept
{
	return not_yet<off_t>(-1);
}
int SMBC_ftruncate_ctx(SMBCCTX *, SMBCFILE *, off_t) noexcept
{
	return not_yet(-1);
}
int SMBC_close_ctx(SMBCCTX *, SMBCFILE *) noexcept
{
	return not_yet(-1);
}

int SMBC_stat_ctx(SMBCCTX *, const char *, struct stat *) noexcept
{
	return not_yet(-1);
}
int SMBC_fstat_ctx(SMBCCTX *, SMBCFILE *, struct stat *) noexcept
{
	return not_yet(-1);
}
int SMBC_statvfs_ctx(SMBCCTX *, const char *, struct statvfs *) noexcept
{
	return not_yet(-1);
}
int SMBC_fstatvfs_ctx(SMBCCTX *, SMBCFILE *, struct statvfs *) noexcept
{
	return not_yet(-1);
}

int SMBC_setxattr_ctx(SMBCCTX *, const char *, const char *, const void *, size_t, int) noexcept
{
	return not_yet(-1);
}
int SMBC_getxattr_ctx(SMBCCTX *, const char *, const char *, void *, size_t) noexcept
{
	return not_yet(-1);
}
int SMBC_removexattr_ctx(SMBCCTX *, const char *, const char *) noexcept
{
	return not_yet(-1);
}
int SMBC_listxattr_ctx(SMBCCTX *, const char *, char *, size_t) noexcept
{
	return not_yet(-1);
}

smbc_bool SMBC_getatr(SMBCCTX *, SMBCSRV *, const char *, uint16_t *, off_t *, struct timespec *, struct timespec *,
                      struct timespec *, struct timespec *, ino_t *) noexcept
{
	return not_yet(0);
}
smbc_bool SMBC_setatr(SMBCCTX *, SMBCSRV *, char *, time_t, time_t, time_t, time_t, uint16_t) noexcept
{
	return not_yet(0);
}
smbc_bool SMBC_dlist_contains(SMBCFILE *list, SMBCFILE *p) noexcept
{
	for (; p != nullptr && list != nullptr; list = list->next) {
		if (list == p) {
			return 1;
		}
	}
	return 0;
}
int SMBC_errno(SMBCCTX *, struct cli_state *cli) noexcept
{
	return cli_errno(cli);
}

int cacl_set(SMBCCTX *, void *, struct cli_state *, struct cli_state *, struct policy_handle *, const char *, char *,
             int, int) noexcept
{
	return not_yet(-1);
}
int cacl_get(SMBCCTX *, void *, SMBCSRV *, struct cli_state *, struct policy_handle *, const char *, const char *,
             char *, int) noexcept
{
	return not_yet(-1);
}
DOS_ATTR_DESC *dos_attr_query(SMBCCTX *, void *, const char *, SMBCSRV *) noexcept
{
	return not_yet<DOS_ATTR_DESC *>(nullptr);
}
