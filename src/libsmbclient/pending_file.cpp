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
