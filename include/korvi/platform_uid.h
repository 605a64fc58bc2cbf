/* User-id switching for code that may run with raised privileges: the ids
 * the process started with, temporary and permanent switches of the real
 * and effective ids. A switch away from the current identity that the
 * system refuses ends the process through smb_panic: carrying on would run
 * with rights the caller meant to give up. A refused step toward root (the
 * gain_root_* calls, the first step of restore_re_uid and of set_re_uid) is
 * only logged, so a process without root can run them.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_UID_H
#define KORVI_PLATFORM_UID_H

#include <stdbool.h>
#include <sys/types.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Records the effective ids on the first call; later calls do nothing. */
KORVI_EXPORT void sec_init(void) KORVI_NOEXCEPT;
KORVI_EXPORT uid_t sec_initial_uid(void) KORVI_NOEXCEPT;
KORVI_EXPORT gid_t sec_initial_gid(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool root_mode(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool non_root_mode(void) KORVI_NOEXCEPT;
/* Gains are logged when refused; callers that need them compare ids. */
KORVI_EXPORT void gain_root_privilege(void) KORVI_NOEXCEPT;
KORVI_EXPORT void gain_root_group_privilege(void) KORVI_NOEXCEPT;
/* The rest end the process when the system refuses them. */
KORVI_EXPORT void set_effective_uid(uid_t uid) KORVI_NOEXCEPT;
KORVI_EXPORT void set_effective_gid(gid_t gid) KORVI_NOEXCEPT;
KORVI_EXPORT void save_re_uid(void) KORVI_NOEXCEPT;
KORVI_EXPORT void restore_re_uid_fromroot(void) KORVI_NOEXCEPT;
KORVI_EXPORT void restore_re_uid(void) KORVI_NOEXCEPT;
KORVI_EXPORT void save_re_gid(void) KORVI_NOEXCEPT;
KORVI_EXPORT void restore_re_gid(void) KORVI_NOEXCEPT;
/* Real and effective uid both become the former effective uid; 0. */
KORVI_EXPORT int set_re_uid(void) KORVI_NOEXCEPT;
KORVI_EXPORT void become_user_permanently(uid_t uid, gid_t gid) KORVI_NOEXCEPT;
/* Always -1 with ENOSYS. */
KORVI_EXPORT int set_thread_credentials(uid_t uid, gid_t gid, size_t setlen, const gid_t *gidset) KORVI_NOEXCEPT;
KORVI_EXPORT bool is_setuid_root(void) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
