/* Password-database lookups for user names that may arrive in any letter
 * case, with a process-wide cache; and the table of file-server hooks that
 * a server program installs (empty in the library, where each hook does
 * nothing, or exits for the two exit hooks).
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_USER_H
#define KORVI_PLATFORM_USER_H

#include <pwd.h>
#include <stdbool.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

/* A copy under mem_ctx of the entry for exactly this name (cache first),
 * or NULL for an unknown user or out of memory. */
KORVI_EXPORT struct passwd *_Get_Pwnam(HPOOL_CTX *mem_ctx, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT void flush_pwnam_cache(void) KORVI_NOEXCEPT;
/* Tries the lower-case, given and upper-case forms and then mixed cases up
 * to the "username level"; a copy under mem_ctx or NULL. */
KORVI_EXPORT struct passwd *Get_Pwnam_alloc(HPOOL_CTX *mem_ctx, const char *user) KORVI_NOEXCEPT;
/* user2 is a work buffer of at least 256 bytes holding a copy of user; it
 * ends up holding the variant that matched. */
KORVI_EXPORT struct passwd *Get_Pwnam_internals(HPOOL_CTX *mem_ctx, const char *user, char *user2) KORVI_NOEXCEPT;
/* The home directory under mem_ctx, or NULL. */
KORVI_EXPORT char *get_user_home_dir(HPOOL_CTX *mem_ctx, const char *user) KORVI_NOEXCEPT;

struct files_struct;
struct smbd_lock_element;
struct messaging_context;
struct auth_session_info;
enum file_close_type {
	NORMAL_CLOSE = 0,
	SHUTDOWN_CLOSE = 1,
	ERROR_CLOSE = 2
};
enum level2_contention_type {
	LEVEL2_CONTEND_ALLOC_SHRINK,
	LEVEL2_CONTEND_ALLOC_GROW,
	LEVEL2_CONTEND_SET_FILE_LEN,
	LEVEL2_CONTEND_FILL_SPARSE,
	LEVEL2_CONTEND_WRITE,
	LEVEL2_CONTEND_WINDOWS_BRL,
	LEVEL2_CONTEND_POSIX_BRL
};

struct fsvd_shim {
	void (*cancel_pending_lock_requests_by_fid)(struct files_struct *fsp, struct smbd_lock_element *lock,
	                                            enum file_close_type close_type);
	void (*send_stat_cache_delete_message)(struct messaging_context *msg_ctx, const char *name);
	bool (*change_to_root_user)(void);
	bool (*become_authenticated_pipe_user)(struct auth_session_info *session_info);
	bool (*unbecome_authenticated_pipe_user)(void);
	void (*contend_level2_oplocks_begin)(struct files_struct *fsp, enum level2_contention_type type);
	void (*contend_level2_oplocks_end)(struct files_struct *fsp, enum level2_contention_type type);
	void (*become_root)(void);
	void (*unbecome_root)(void);
	void (*exit_server)(const char *reason);
	void (*exit_server_cleanly)(const char *reason);
};

/* Copies the table (NULL clears it). */
KORVI_EXPORT void set_fsvd_shim(const struct fsvd_shim *shim) KORVI_NOEXCEPT;
KORVI_EXPORT void cancel_pending_lock_requests_by_fid(struct files_struct *fsp, struct smbd_lock_element *lock,
                                                      enum file_close_type close_type) KORVI_NOEXCEPT;
KORVI_EXPORT void send_stat_cache_delete_message(struct messaging_context *msg_ctx, const char *name) KORVI_NOEXCEPT;
KORVI_EXPORT bool change_to_root_user(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool become_authenticated_pipe_user(struct auth_session_info *session_info) KORVI_NOEXCEPT;
KORVI_EXPORT bool unbecome_authenticated_pipe_user(void) KORVI_NOEXCEPT;
KORVI_EXPORT void contend_level2_oplocks_begin(struct files_struct *fsp,
                                               enum level2_contention_type type) KORVI_NOEXCEPT;
KORVI_EXPORT void contend_level2_oplocks_end(struct files_struct *fsp, enum level2_contention_type type) KORVI_NOEXCEPT;
KORVI_EXPORT void become_root(void) KORVI_NOEXCEPT;
KORVI_EXPORT void unbecome_root(void) KORVI_NOEXCEPT;
/* Without a hook: exit status 1 / 0. Never return. */
KORVI_EXPORT KORVI_NORETURN void exit_server(const char *reason) KORVI_NOEXCEPT;
KORVI_EXPORT KORVI_NORETURN void exit_server_cleanly(const char *reason) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
