// User-id switching. Each set*id call is checked: a refused gain is only
// logged (the caller tests the ids it needs), but a refused drop ends the
// process, because the caller would otherwise go on with the rights it
// asked to give up.
#include <korvi/platform_uid.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/util_sys.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

uid_t initial_uid;
gid_t initial_gid;
bool initialized;

uid_t saved_ruid, saved_euid;
gid_t saved_rgid, saved_egid;

void checked_drop(int ret, const char *what)
{
	if (ret != 0) {
		DEBUG(0, ("%s failed: %s\n", what, strerror(errno)));
		smb_panic(what);
	}
}

void checked_gain(int ret, const char *what)
{
	if (ret != 0) {
		DEBUG(1, ("%s failed: %s\n", what, strerror(errno)));
	}
}

} // namespace

KORVI_EXPORT void sec_init(void) noexcept
{
	if (!initialized) {
		initial_uid = geteuid();
		initial_gid = getegid();
		initialized = true;
	}
}

KORVI_EXPORT uid_t sec_initial_uid(void) noexcept
{
	return initial_uid;
}

KORVI_EXPORT gid_t sec_initial_gid(void) noexcept
{
	return initial_gid;
}

KORVI_EXPORT bool root_mode(void) noexcept
{
	return geteuid() == initial_uid;
}

KORVI_EXPORT bool non_root_mode(void) noexcept
{
	return initial_uid != 0;
}

KORVI_EXPORT void gain_root_privilege(void) noexcept
{
	checked_gain(korvi_setreuid(0, 0), "gain_root_privilege: setreuid");
	checked_gain(korvi_setuid(0), "gain_root_privilege: setuid");
}

KORVI_EXPORT void gain_root_group_privilege(void) noexcept
{
	checked_gain(korvi_setregid(0, 0), "gain_root_group_privilege: setregid");
	checked_gain(korvi_setgid(0), "gain_root_group_privilege: setgid");
}

KORVI_EXPORT void set_effective_uid(uid_t uid) noexcept
{
	checked_drop(korvi_setreuid((uid_t)-1, uid), "set_effective_uid: setreuid");
}

KORVI_EXPORT void set_effective_gid(gid_t gid) noexcept
{
	checked_drop(korvi_setregid((gid_t)-1, gid), "set_effective_gid: setregid");
}

KORVI_EXPORT void save_re_uid(void) noexcept
{
	saved_ruid = getuid();
	saved_euid = geteuid();
}

KORVI_EXPORT void restore_re_uid_fromroot(void) noexcept
{
	checked_drop(korvi_setreuid(saved_ruid, (uid_t)-1), "restore_re_uid: setreuid real");
	checked_drop(korvi_setreuid((uid_t)-1, saved_euid), "restore_re_uid: setreuid effective");
}

KORVI_EXPORT void restore_re_uid(void) noexcept
{
	// Taking root first is a gain that only a process with a saved root id
	// gets; without one the pair to restore is within reach anyway.
	checked_gain(korvi_setreuid((uid_t)-1, 0), "restore_re_uid: setreuid root");
	restore_re_uid_fromroot();
}

KORVI_EXPORT void save_re_gid(void) noexcept
{
	saved_rgid = getgid();
	saved_egid = getegid();
}

KORVI_EXPORT void restore_re_gid(void) noexcept
{
	checked_drop(korvi_setregid(saved_rgid, (gid_t)-1), "restore_re_gid: setregid real");
	checked_drop(korvi_setregid((gid_t)-1, saved_egid), "restore_re_gid: setregid effective");
}

KORVI_EXPORT int set_re_uid(void) noexcept
{
	uid_t uid = geteuid();
	checked_gain(korvi_setreuid(0, 0), "set_re_uid: setreuid root");
	checked_drop(korvi_setreuid(uid, (uid_t)-1), "set_re_uid: setreuid real");
	checked_drop(korvi_setreuid((uid_t)-1, uid), "set_re_uid: setreuid effective");
	return 0;
}

KORVI_EXPORT void become_user_permanently(uid_t uid, gid_t gid) noexcept
{
	gain_root_privilege();
	gain_root_group_privilege();
	checked_drop(korvi_setregid(gid, gid), "become_user_permanently: setregid");
	checked_drop(korvi_setgid(gid), "become_user_permanently: setgid");
	checked_drop(korvi_setreuid(uid, uid), "become_user_permanently: setreuid");
	checked_drop(korvi_setuid(uid), "become_user_permanently: setuid");
	if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
		smb_panic("become_user_permanently: ids not changed");
	}
}

KORVI_EXPORT int set_thread_credentials(uid_t, gid_t, size_t, const gid_t *) noexcept
{
	errno = ENOSYS;
	return -1;
}

KORVI_EXPORT bool is_setuid_root(void) noexcept
{
	return geteuid() == 0 && getuid() != 0;
}
