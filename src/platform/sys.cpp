// System-call wrappers: retries of interrupted calls, the extended stat
// record with the birth time from statx, the shell-free command runner and
// the group-list lookup.
#include <korvi/platform_sys.h>

#include <korvi/debug.h>
#include <korvi/platform_os2.h>
#include <korvi/util_identity.h>
#include <korvi/util_sys.h>
#include <korvi/util_time.h>

#include "platform/env_lock.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvi::platform {

namespace {
// Statically initialised, so it can be taken before any set-up code has run. It is not recursive:
// a thread that holds it must not lock it again.
pthread_mutex_t environment_mutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

void lock_environment() noexcept
{
	pthread_mutex_lock(&environment_mutex);
}

void unlock_environment() noexcept
{
	pthread_mutex_unlock(&environment_mutex);
}

} // namespace korvi::platform

namespace {

// One running child of sys_popen: the parent's read end of the pipe, the process to wait for and
// the link to the next older entry.
struct popen_list {
	int fd;
	pid_t child_pid;
	popen_list *next;
};

// Newest first. sys_popen adds an entry, and sys_pclose finds it by descriptor and takes it out.
// Neither takes a lock for it, so callers have to serialise these calls.
popen_list *popen_chain;

// The earlier of two times; on equal times the second.
struct timespec earlier(struct timespec a, struct timespec b)
{
	return timespec_compare(&a, &b) < 0 ? a : b;
}

// Estimates a birth time as the earliest of the change, modification and access times. A null
// access time would win that comparison, so it is left out: with ctime 100, mtime 90 and atime 0
// the result is 90. The flag marks the value as an estimate that update_stat_ex_mtime may replace.
void make_birthtime(struct stat_ex *dst)
{
	struct timespec c_m = earlier(dst->st_ex_ctime, dst->st_ex_mtime);
	struct timespec all = earlier(c_m, dst->st_ex_atime);
	dst->st_ex_btime = null_timespec(all) ? c_m : all;
	dst->st_ex_calculated_birthtime = true;
}

// Copies the stat fields and settles the birth time. A null btime pointer and a null time both
// mean that none is known, and then it is estimated from the other times.
void fill_stat_ex(struct stat_ex *dst, const struct stat *src, bool fake_dir_create_times, const struct timespec *btime)
{
	memset(dst, 0, sizeof(*dst));
	dst->st_ex_dev = src->st_dev;
	dst->st_ex_ino = src->st_ino;
	dst->st_ex_mode = src->st_mode;
	dst->st_ex_nlink = src->st_nlink;
	dst->st_ex_uid = src->st_uid;
	dst->st_ex_gid = src->st_gid;
	dst->st_ex_rdev = src->st_rdev;
	dst->st_ex_size = src->st_size;
	dst->st_ex_atime = src->st_atim;
	dst->st_ex_mtime = src->st_mtim;
	dst->st_ex_ctime = src->st_ctim;
	if (fake_dir_create_times && S_ISDIR(src->st_mode)) {
		// Replaced just below in every case; kept for the record's callers.
		dst->st_ex_btime.tv_sec = 315493200;
		dst->st_ex_btime.tv_nsec = 0;
	}
	dst->st_ex_btime = btime != nullptr ? *btime : timespec{0, 0};
	dst->st_ex_calculated_birthtime = false;
	// Comes after the three times are copied, because make_birthtime reads them, and after the
	// flag is cleared, because it sets the flag again.
	if (null_timespec(dst->st_ex_btime)) {
		make_birthtime(dst);
	}
	dst->st_ex_blksize = src->st_blksize;
	dst->st_ex_blocks = src->st_blocks;
	dst->st_ex_flags = 0;
}

// The birth time the file system keeps, or a null time.
struct timespec birth_time(int dirfd, const char *path, int flags)
{
	struct statx stx;
	struct timespec ts = {0, 0};
	// statx can succeed on a file system that keeps no birth time, so the returned mask decides
	// whether the field holds a value. A null time makes fill_stat_ex fall back to an estimate.
	if (statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME)) {
		ts.tv_sec = stx.stx_btime.tv_sec;
		ts.tv_nsec = stx.stx_btime.tv_nsec;
	}
	return ts;
}

// Shared end of the three stat calls. A failed call passes through with sbuf untouched.
// Directories are reported with size 0, whatever the file system says.
int finish_stat(int ret, struct stat *st, struct stat_ex *sbuf, bool fake, struct timespec btime)
{
	if (ret != 0) {
		return ret;
	}
	if (S_ISDIR(st->st_mode)) {
		st->st_size = 0;
	}
	fill_stat_ex(sbuf, st, fake, &btime);
	return 0;
}

// Splits at blanks and tabs into a null-terminated argument array; quotes and backslashes have no
// meaning here. "ls -l /tmp" gives 3 words in an array of 4. A command of nothing but blanks fails
// with EINVAL, lack of memory with ENOMEM.
char **extract_args(HPOOL_CTX *mem_ctx, const char *command)
{
	char *trunc_cmd = hpool_strdup(mem_ctx, command);
	if (trunc_cmd == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		errno = ENOMEM;
		return nullptr;
	}
	unsigned count = 0;
	char *saveptr = nullptr;
	// strtok_r writes terminators into its text, so the count is made on a throwaway copy and the
	// words are later cut from a fresh one.
	for (char *p = strtok_r(trunc_cmd, " \t", &saveptr); p != nullptr; p = strtok_r(nullptr, " \t", &saveptr)) {
		count++;
	}
	hpool_free(trunc_cmd);
	if (count == 0) {
		errno = EINVAL;
		return nullptr;
	}
	char **argl = hpool_array(mem_ctx, char *, size_t(count) + 1);
	// The words point into this copy. As a child of argl it lives as long as the array, and a
	// single hpool_free(argl) releases both.
	char *copy = argl != nullptr ? hpool_strdup(argl, command) : nullptr;
	if (copy == nullptr) {
		DEBUG(0, ("hpool failed\n"));
		hpool_free(argl);
		errno = ENOMEM;
		return nullptr;
	}
	unsigned i = 0;
	for (char *p = strtok_r(copy, " \t", &saveptr); p != nullptr; p = strtok_r(nullptr, " \t", &saveptr)) {
		argl[i++] = p;
	}
	argl[i] = nullptr;
	return argl;
}

// Runs getgrouplist with _NO_NSSGATED set to "1" for the duration of the call. The guard covers
// the change, the lookup and the reset, since the environment belongs to the whole process.
int sys_getgrouplist(const char *user, gid_t gid, gid_t *groups, int *grpcnt)
{
	DEBUG(10, ("sys_getgrouplist: user [%s]\n", user));
	korvi::platform::environment_guard guard;
	const char *before = getenv("_NO_NSSGATED");
	// Evaluated before setenv, which may invalidate the string getenv returned.
	bool was_set = before != nullptr && strcmp(before, "1") == 0;
	setenv("_NO_NSSGATED", "1", 1);
	int ret = getgrouplist(user, gid, groups, grpcnt);
	int saved = errno;
	// Any earlier state other than "1", unset included, ends up as "0"; the variable is not
	// removed.
	if (!was_set) {
		setenv("_NO_NSSGATED", "0", 1);
	}
	// setenv may change errno, and the caller should see the one from the lookup.
	errno = saved;
	return ret;
}

} // namespace

// Also retries on EAGAIN, so a caller does not get that error even from a non-blocking socket; the
// call loops until the socket takes data or fails in another way.
KORVI_EXPORT ssize_t sys_send(int s, const void *msg, size_t len, int flags) noexcept
{
	ssize_t ret;
	do {
		ret = send(s, msg, len, flags);
	} while (ret == -1 && (errno == EINTR || errno == EAGAIN));
	return ret;
}

// Retries interrupted calls only. Unlike sys_send it hands EAGAIN back, so non-blocking reads can
// return empty-handed.
KORVI_EXPORT ssize_t sys_recvfrom(int s, void *buf, size_t len, int flags, struct sockaddr *from,
                                  socklen_t *fromlen) noexcept
{
	ssize_t ret;
	do {
		ret = recvfrom(s, buf, len, flags, from, fromlen);
	} while (ret == -1 && errno == EINTR);
	return ret;
}

// The retry also covers a blocking lock request such as F_SETLKW: a signal does not end the wait.
KORVI_EXPORT int sys_fcntl_ptr(int fd, int cmd, void *arg) noexcept
{
	int ret;
	do {
		ret = fcntl(fd, cmd, arg);
	} while (ret == -1 && errno == EINTR);
	return ret;
}

KORVI_EXPORT int sys_fcntl_long(int fd, int cmd, long arg) noexcept
{
	int ret;
	do {
		ret = fcntl(fd, cmd, arg);
	} while (ret == -1 && errno == EINTR);
	return ret;
}

// Does not retry on EINTR; sys_pclose loops around it for that reason.
KORVI_EXPORT pid_t sys_waitpid(pid_t pid, int *status, int options) noexcept
{
	return waitpid(pid, status, options);
}

KORVI_EXPORT int sys_mknod(const char *path, mode_t mode, dev_t dev) noexcept
{
	return mknod(path, mode, dev);
}

KORVI_EXPORT int sys_getgroups(int setlen, gid_t *gidset) noexcept
{
	return getgroups(setlen, gidset);
}

// The first argument is ignored; just the list is passed on.
KORVI_EXPORT int sys_setgroups(gid_t, int setlen, gid_t *gidset) noexcept
{
	return korvi_setgroups(setlen, gidset);
}

KORVI_EXPORT long sys_random(void) noexcept
{
	return random();
}

KORVI_EXPORT void sys_srandom(unsigned int seed) noexcept
{
	srandom(seed);
}

// With a null buffer and size 0 the C library allocates the path itself, so the caller releases it
// with free(). Null on failure, with errno set.
KORVI_EXPORT char *sys_getwd(void) noexcept
{
	return getcwd(nullptr, 0);
}

// Falls back to 16 when sysconf gives an error or no positive limit, and caps larger values at
// INT_MAX so that the cast cannot wrap.
KORVI_EXPORT int groups_max(void) noexcept
{
	long ret = sysconf(_SC_NGROUPS_MAX);
	return ret <= 0 ? 16 : (int)std::min<long>(ret, INT_MAX);
}

// Takes bits 8 to 15 as the major number and leaves all others to unix_dev_minor: 0x0801 is major
// 8, minor 1, and 0x12345678 is major 0x56, minor 0x12340078.
KORVI_EXPORT uint32_t unix_dev_major(dev_t dev) noexcept
{
	return (uint32_t)((dev >> 8) & 0xff);
}

KORVI_EXPORT uint32_t unix_dev_minor(dev_t dev) noexcept
{
	return korvi::low_bits<uint32_t>(dev & ~(dev_t)0xff00); // the minor is defined as the low word less the major byte
}

// Returns the error number itself, as posix_fallocate does, and leaves errno alone; sys_fallocate
// below uses the -1 and errno convention instead.
KORVI_EXPORT int sys_posix_fallocate(int, off_t, off_t) noexcept
{
	return ENOSYS;
}

KORVI_EXPORT int sys_fallocate(int, uint32_t, off_t, off_t) noexcept
{
	errno = ENOSYS;
	return -1;
}

// The descriptor is not taken over or closed, so it stays with the caller.
KORVI_EXPORT DIR *sys_fdopendir(int) noexcept
{
	errno = ENOSYS;
	return nullptr;
}

// Does nothing and returns nothing, so a caller cannot learn from it whether a lock is in force.
KORVI_EXPORT void kernel_flock(int, uint32_t, uint32_t) noexcept {}

KORVI_EXPORT void set_effective_capability(int) noexcept {}

KORVI_EXPORT void drop_effective_capability(int) noexcept {}

// Follows symbolic links, for the birth time as well. That time is fetched only after stat
// succeeded, so the errno of a failed stat is not overwritten.
KORVI_EXPORT int sys_stat(const char *fname, struct stat_ex *sbuf, bool fake_dir_create_times) noexcept
{
	struct stat st;
	int ret = stat(fname, &st);
	return finish_stat(ret, &st, sbuf, fake_dir_create_times,
	                   ret == 0 ? birth_time(AT_FDCWD, fname, 0) : timespec{});
}

KORVI_EXPORT int sys_fstat(int fd, struct stat_ex *sbuf, bool fake_dir_create_times) noexcept
{
	struct stat st;
	int ret = fstat(fd, &st);
	// The empty path with AT_EMPTY_PATH makes statx look at the descriptor itself.
	return finish_stat(ret, &st, sbuf, fake_dir_create_times,
	                   ret == 0 ? birth_time(fd, "", AT_EMPTY_PATH) : timespec{});
}

KORVI_EXPORT int sys_lstat(const char *fname, struct stat_ex *sbuf, bool fake_dir_create_times) noexcept
{
	struct stat st;
	int ret = lstat(fname, &st);
	// AT_SYMLINK_NOFOLLOW keeps the birth time on the link itself, matching lstat; without it the
	// record would mix the link with its target.
	return finish_stat(ret, &st, sbuf, fake_dir_create_times,
	                   ret == 0 ? birth_time(AT_FDCWD, fname, AT_SYMLINK_NOFOLLOW) : timespec{});
}

// Goes to fill_stat_ex directly, so the birth time is an estimate and a directory keeps the size
// given in src, unlike with sys_stat.
KORVI_EXPORT void init_stat_ex_from_stat(struct stat_ex *dst, const struct stat *src,
                                         bool fake_dir_create_times) noexcept
{
	// struct stat carries no birth time here.
	fill_stat_ex(dst, src, fake_dir_create_times, nullptr);
}

// An estimated birth time depends on the modification time and is worked out again; one that was
// read or set explicitly stays.
KORVI_EXPORT void update_stat_ex_mtime(struct stat_ex *dst, struct timespec write_ts) noexcept
{
	dst->st_ex_mtime = write_ts;
	if (dst->st_ex_calculated_birthtime) {
		make_birthtime(dst);
	}
}

// Clearing the flag keeps a later update_stat_ex_mtime from replacing this time with an estimate.
KORVI_EXPORT void update_stat_ex_create_time(struct stat_ex *dst, struct timespec create_time) noexcept
{
	dst->st_ex_btime = create_time;
	dst->st_ex_calculated_birthtime = false;
}

// Starts the command without a shell and returns a descriptor to read its standard output from;
// sys_pclose must end it. execv does not search PATH, so the first word has to be a path to the
// program. Returns -1 with errno set on failure.
KORVI_EXPORT int sys_popen(const char *command) noexcept
{
	if (command == nullptr || *command == '\0') {
		errno = EINVAL;
		return -1;
	}
	int pipe_fds[2];
	if (os2_pipe(pipe_fds) < 0) {
		DEBUG(0, ("sys_popen: error opening pipe: %s\n", strerror(errno)));
		return -1;
	}
	int parent_end = pipe_fds[0];
	int child_end = pipe_fds[1];
	auto *entry = (popen_list *)korvi::sys_calloc(1, sizeof(popen_list));
	char **argl = nullptr;
	int saved;
	if (entry == nullptr) {
		DEBUG(0, ("sys_popen: malloc failed\n"));
		errno = ENOMEM;
		goto err_exit;
	}
	argl = extract_args(nullptr, command);
	if (argl == nullptr) {
		DEBUG(0, ("sys_popen: extract_args() failed: %s\n", strerror(errno)));
		goto err_exit;
	}
	entry->child_pid = fork();
	if (entry->child_pid == -1) {
		DEBUG(0, ("sys_popen: fork failed: %s\n", strerror(errno)));
		goto err_exit;
	}
	if (entry->child_pid == 0) {
		close(parent_end);
		// If the pipe's write end already is descriptor 1, closing it would take away the child's
		// output.
		if (child_end != STDOUT_FILENO) {
			dup2(child_end, STDOUT_FILENO);
			close(child_end);
		}
		// The child inherits the read ends of the other running commands. Held open here, they
		// would keep those commands from noticing that their reader has gone.
		for (popen_list *p = popen_chain; p != nullptr; p = p->next) {
			close(p->fd);
		}
		execv(argl[0], argl);
		DEBUG(0, ("sys_popen: ERROR executing command '%s': %s\n", command, strerror(errno)));
		// _exit skips exit handlers and the flushing of stdio buffers copied from the parent. 127
		// is the shell's customary status for a command that could not be run.
		_exit(127);
	}
	// The parent must drop its write end, or reading would not reach end of file when the child
	// exits.
	close(child_end);
	hpool_free(argl);
	entry->fd = parent_end;
	entry->next = popen_chain;
	popen_chain = entry;
	return parent_end;

err_exit:
	// Saved first, because the clean-up calls below may change errno.
	saved = errno;
	free(entry);
	hpool_free(argl);
	close(parent_end);
	close(child_end);
	errno = saved;
	return -1;
}

// Returns the raw wait status, not the exit code: exit code 1 arrives as 256 and needs
// WEXITSTATUS. An fd that sys_popen did not return, or that was already closed here, gives -1.
KORVI_EXPORT int sys_pclose(int fd) noexcept
{
	// ptr refers to the link that leads to the entry, so the first entry and a later one are
	// unlinked the same way.
	popen_list **ptr = &popen_chain;
	while (*ptr != nullptr && (*ptr)->fd != fd) {
		ptr = &(*ptr)->next;
	}
	popen_list *entry = *ptr;
	if (entry == nullptr) {
		return -1;
	}
	*ptr = entry->next;
	// Closed before the wait: a child blocked on a full pipe then fails its write, where otherwise
	// both sides would wait for each other.
	if (close(entry->fd) < 0) {
		// The child is still waited for, so it does not stay a zombie.
		int saved = errno;
		int status;
		while (sys_waitpid(entry->child_pid, &status, 0) < 0 && errno == EINTR) {
		}
		free(entry);
		errno = saved;
		return -1;
	}
	int wstatus = 0;
	pid_t wait_pid;
	do {
		wait_pid = sys_waitpid(entry->child_pid, &wstatus, 0);
	} while (wait_pid == -1 && errno == EINTR);
	free(entry);
	return wait_pid == -1 ? -1 : wstatus;
}

// Collects the user's groups with the primary one put in first. The outputs are written only on
// success, and the array then belongs to mem_ctx.
KORVI_EXPORT bool getgroups_unix_user(HPOOL_CTX *mem_ctx, const char *user, gid_t primary_gid, gid_t **ret_groups,
                                      uint32_t *p_ngroups) noexcept
{
	// Passed in as the room available and changed by the lookup to the number of groups. The cap
	// of 128 matches the local array, which spares an allocation for users with few groups.
	int max_grp = groups_max() < 128 ? groups_max() : 128;
	gid_t local[128];
	gid_t *temp_groups = local;
	gid_t *allocated = nullptr;
	if (sys_getgrouplist(user, primary_gid, temp_groups, &max_grp) == -1) {
		// the count the lookup says it needs
		if (max_grp <= 0) {
			return false;
		}
		allocated = hpool_array(nullptr, gid_t, max_grp);
		if (allocated == nullptr) {
			return false;
		}
		temp_groups = allocated;
		// One retry with the size the first lookup asked for. If it still does not fit, for
		// instance because groups were added in between, the call fails.
		if (sys_getgrouplist(user, primary_gid, temp_groups, &max_grp) == -1) {
			DEBUG(0, ("get_user_groups: failed to get the unix group list\n"));
			hpool_free(allocated);
			return false;
		}
	}
	// The list grows on a scratch context: a failed step drops the array
	// it was growing, which must not stay behind on mem_ctx.
	HPOOL_CTX *scratch = hpool_new(nullptr);
	gid_t *groups = nullptr;
	uint32_t ngrp = 0;
	bool ok = scratch != nullptr && add_gid_to_array_unique(scratch, primary_gid, &groups, &ngrp);
	for (int i = 0; ok && i < max_grp; i++) {
		ok = add_gid_to_array_unique(scratch, temp_groups[i], &groups, &ngrp);
	}
	hpool_free(allocated);
	if (ok) {
		// Moves the finished array out of scratch before scratch is freed, which would otherwise
		// take the array with it.
		hpool_steal(mem_ctx, groups);
		*p_ngroups = ngrp;
		*ret_groups = groups;
	}
	hpool_free(scratch);
	return ok;
}
