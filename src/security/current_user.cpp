// The identity a host program runs users' commands under. Its type holds the
// generated struct security_unix_token, so it lives here rather than beside
// smbrunsecret (src/platform/exec.cpp), which reads the ids through a hook.
#include <korvi/platform_exec.h>

#include "util/hooks.h"

KORVI_EXPORT struct current_user current_user;

namespace {

void current_user_ids(uint64_t *uid, uint64_t *gid) noexcept
{
	*uid = current_user.ut.uid;
	*gid = current_user.ut.gid;
}

} // namespace

KORVI_INSTALL_HOOK(current_user_ids, current_user_ids)
