/* Process identity and installed-file paths: root privileges for the
 * lifetime of an object, copies of password-database entries, unique id
 * lists, and the paths of modules and data files.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_IDENTITY_H
#define KORVI_UTIL_IDENTITY_H

#include <stdbool.h>
#include <stdint.h>
#include <pwd.h>
#include <sys/types.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

struct saved_state;

/* Switches the effective uid to 0 until the returned object is freed. */
KORVI_EXPORT struct saved_state *root_privileges(void) KORVI_NOEXCEPT;
KORVI_EXPORT uid_t root_privileges_original_uid(void *s) KORVI_NOEXCEPT;
KORVI_EXPORT struct passwd *tcopy_passwd(void *mem_ctx, const struct passwd *from) KORVI_NOEXCEPT;
KORVI_EXPORT struct passwd *getpwnam_alloc(void *mem_ctx, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT struct passwd *getpwuid_alloc(void *mem_ctx, uid_t uid) KORVI_NOEXCEPT;
KORVI_EXPORT bool add_gid_to_array_unique(void *mem_ctx, gid_t gid, gid_t **gids, uint32_t *num_gids) KORVI_NOEXCEPT;
KORVI_EXPORT bool add_uid_to_array_unique(void *mem_ctx, uid_t uid, uid_t **uids, uint32_t *num_uids) KORVI_NOEXCEPT;
KORVI_EXPORT char *modules_path(void *mem_ctx, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT char *data_path(void *mem_ctx, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT const char *shlib_ext(void) KORVI_NOEXCEPT;
KORVI_EXPORT int prctl_set_comment(const char *comment) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
