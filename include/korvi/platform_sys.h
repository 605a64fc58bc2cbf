/* System-call wrappers of the kx3 layer: one form of each call, interrupted
 * calls repeated inside, the extended stat record, a shell-free command
 * runner behind a pollable pipe, and a user's group list. Failures are the
 * system's: -1 with errno, NULL, or false.
 *
 * The stat record holds struct timespec, which <time.h> declares in C11 and
 * C++ but in C99 only with POSIX in view: a strict -std=c99 program defines
 * _POSIX_C_SOURCE 200809L before its first include to use this header (or
 * one that includes it). Its block size is an int64_t, wide enough for
 * blksize_t, which the ISO modes hide.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_SYS_H
#define KORVI_PLATFORM_SYS_H

#include <dirent.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

struct stat_ex {
	dev_t st_ex_dev;
	uint64_t st_ex_ino;
	mode_t st_ex_mode;
	nlink_t st_ex_nlink;
	uid_t st_ex_uid;
	gid_t st_ex_gid;
	dev_t st_ex_rdev;
	int64_t st_ex_size;
	struct timespec st_ex_atime;
	struct timespec st_ex_mtime;
	struct timespec st_ex_ctime;
	struct timespec st_ex_btime;
	bool st_ex_calculated_birthtime;
	int64_t st_ex_blksize;
	blkcnt_t st_ex_blocks;
	uint32_t st_ex_flags;
};

/* The call's own results (-1 with errno); interrupted calls repeat here,
 * never in the caller. */
KORVI_EXPORT ssize_t sys_send(int s, const void *msg, size_t len, int flags) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t sys_recvfrom(int s, void *buf, size_t len, int flags, struct sockaddr *from,
                                  socklen_t *fromlen) KORVI_NOEXCEPT;
KORVI_EXPORT int sys_fcntl_ptr(int fd, int cmd, void *arg) KORVI_NOEXCEPT;
KORVI_EXPORT int sys_fcntl_long(int fd, int cmd, long arg) KORVI_NOEXCEPT;
KORVI_EXPORT pid_t sys_waitpid(pid_t pid, int *status, int options) KORVI_NOEXCEPT;
KORVI_EXPORT int sys_mknod(const char *path, mode_t mode, dev_t dev) KORVI_NOEXCEPT;
KORVI_EXPORT int sys_getgroups(int setlen, gid_t *gidset) KORVI_NOEXCEPT;
/* primary_gid is not used. */
KORVI_EXPORT int sys_setgroups(gid_t primary_gid, int setlen, gid_t *gidset) KORVI_NOEXCEPT;
KORVI_EXPORT long sys_random(void) KORVI_NOEXCEPT;
KORVI_EXPORT void sys_srandom(unsigned int seed) KORVI_NOEXCEPT;
/* The current directory from the system allocator (free() it), or NULL. */
KORVI_EXPORT char *sys_getwd(void) KORVI_NOEXCEPT;
KORVI_EXPORT int groups_max(void) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t unix_dev_major(dev_t dev) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t unix_dev_minor(dev_t dev) KORVI_NOEXCEPT;

/* ENOSYS returned, errno untouched. */
KORVI_EXPORT int sys_posix_fallocate(int fd, off_t offset, off_t len) KORVI_NOEXCEPT;
/* -1 with ENOSYS. */
KORVI_EXPORT int sys_fallocate(int fd, uint32_t mode, off_t offset, off_t len) KORVI_NOEXCEPT;
/* NULL with ENOSYS. */
KORVI_EXPORT DIR *sys_fdopendir(int fd) KORVI_NOEXCEPT;
KORVI_EXPORT void kernel_flock(int fd, uint32_t share_access, uint32_t access_mask) KORVI_NOEXCEPT;
KORVI_EXPORT void set_effective_capability(int capability) KORVI_NOEXCEPT;
KORVI_EXPORT void drop_effective_capability(int capability) KORVI_NOEXCEPT;

/* 0, or -1 with errno (sbuf untouched). A directory's size reads as 0. */
KORVI_EXPORT int sys_stat(const char *fname, struct stat_ex *sbuf, bool fake_dir_create_times) KORVI_NOEXCEPT;
KORVI_EXPORT int sys_fstat(int fd, struct stat_ex *sbuf, bool fake_dir_create_times) KORVI_NOEXCEPT;
KORVI_EXPORT int sys_lstat(const char *fname, struct stat_ex *sbuf, bool fake_dir_create_times) KORVI_NOEXCEPT;
/* The birth time is the earliest of ctime, mtime and atime (flagged as
 * calculated) where the system has none. */
KORVI_EXPORT void init_stat_ex_from_stat(struct stat_ex *dst, const struct stat *src,
                                         bool fake_dir_create_times) KORVI_NOEXCEPT;
KORVI_EXPORT void update_stat_ex_mtime(struct stat_ex *dst, struct timespec write_ts) KORVI_NOEXCEPT;
KORVI_EXPORT void update_stat_ex_create_time(struct stat_ex *dst, struct timespec create_time) KORVI_NOEXCEPT;

/* The read end of the command's standard output, or -1 with errno. The
 * command is split at blanks and run without a shell. */
KORVI_EXPORT int sys_popen(const char *command) KORVI_NOEXCEPT;
/* The child's wait status, or -1. */
KORVI_EXPORT int sys_pclose(int fd) KORVI_NOEXCEPT;

/* The user's groups, primary_gid first, each once, in an array under
 * mem_ctx; false on failure (nothing allocated then). */
KORVI_EXPORT bool getgroups_unix_user(HPOOL_CTX *mem_ctx, const char *user, gid_t primary_gid, gid_t **ret_groups,
                                      uint32_t *p_ngroups) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
