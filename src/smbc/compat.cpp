// The compatibility interface: POSIX-like calls with integer descriptors,
// forwarded to the slots of one process-wide context. Descriptors are
// 10000 + n for the n-th distinct one, at most 2048 of them; a released
// descriptor is handed out again, the most recently released first.
#include <cerrno>
#include <cstdlib>
#include <sys/time.h>
#include <utime.h>

#include "smbc/internal.h"
#include "hpool/sys_alloc.h"

namespace {

constexpr int first_descriptor = 10000;
constexpr int max_descriptors = 2048;

// One descriptor; entries are never freed, a released one keeps its
// number on the free list.
struct smbc_compat_fd {
	SMBCFILE *file;
	int fd;
	smbc_compat_fd *next, *prev;
};

// Process-wide and unlocked: the interface serves one thread at a time.
SMBCCTX *compat_context = nullptr;
int compat_initialized = 0;
int compat_fd_count = 0;
smbc_compat_fd *compat_fds = nullptr;
smbc_compat_fd *compat_free_fds = nullptr;

int compat_fd_add(SMBCFILE *file) noexcept
{
	smbc_compat_fd *e = compat_free_fds;
	if (e != nullptr) {
		korvi::smbc::list_remove(compat_free_fds, e);
	} else {
		if (compat_fd_count >= max_descriptors) {
			errno = EMFILE;
			return -1;
		}
		e = static_cast<smbc_compat_fd *>(korvi::sys_calloc(1, sizeof(smbc_compat_fd)));
		if (e == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		e->fd = first_descriptor + compat_fd_count++;
	}
	e->file = file;
	korvi::smbc::list_add_front(compat_fds, e);
	return e->fd;
}

SMBCFILE *compat_fd_lookup(int fd) noexcept
{
	for (smbc_compat_fd *e = compat_fds; e != nullptr; e = e->next) {
		if (e->fd == fd)
			return e->file;
	}
	return nullptr;
}

void compat_fd_remove(int fd) noexcept
{
	for (smbc_compat_fd *e = compat_fds; e != nullptr; e = e->next) {
		if (e->fd == fd) {
			korvi::smbc::list_remove(compat_fds, e);
			e->file = nullptr;
			korvi::smbc::list_add_front(compat_free_fds, e);
			return;
		}
	}
}

// The process-wide context, or none (EINVAL) before smbc_init or
// smbc_set_context.
SMBCCTX *ctx() noexcept
{
	if (compat_context == nullptr)
		errno = EINVAL;
	return compat_context;
}

// The handle behind a descriptor, or none with EBADF: a descriptor that is
// not in use never reaches a slot, so a replaced operation is never handed
// a null handle.
SMBCFILE *handle(int fd) noexcept
{
	SMBCFILE *f = compat_fd_lookup(fd);
	if (f == nullptr)
		errno = EBADF;
	return f;
}

// Registers a freshly opened handle; when that fails the handle is closed
// again through close_fn and -1 is returned with the registration's errno.
template <typename Close>
int register_or_undo(SMBCCTX *c, SMBCFILE *file, Close close_fn) noexcept
{
	if (file == nullptr)
		return -1;
	int fd = compat_fd_add(file);
	if (fd < 0) {
		int saved = errno;
		close_fn(c, file);
		errno = saved;
	}
	return fd;
}

} // namespace

int smbc_init(smbc_get_auth_data_fn fn, int debug) noexcept
{
	if (compat_initialized)
		return 0;
	SMBCCTX *c = smbc_new_context();
	if (c == nullptr)
		return -1;
	smbc_setDebug(c, debug);
	smbc_setFunctionAuthData(c, fn);
	if (smbc_init_context(c) == nullptr) {
		int saved = errno;
		// A context whose init failed has reached no server and opened
		// nothing, so the free has nothing to refuse over.
		(void)smbc_free_context(c, 0);
		errno = saved;
		return -1;
	}
	compat_context = c;
	compat_initialized = 1;
	return 0;
}

SMBCCTX *smbc_set_context(SMBCCTX *new_context) noexcept
{
	SMBCCTX *old = compat_context;
	if (new_context != nullptr) {
		compat_context = new_context;
		compat_initialized = 1;
	}
	return old;
}

int smbc_open(const char *furl, int flags, mode_t mode) noexcept
{
	SMBCCTX *c = ctx();
	if (c == nullptr)
		return -1;
	return register_or_undo(c, smbc_getFunctionOpen(c)(c, furl, flags, mode), smbc_getFunctionClose(c));
}

int smbc_creat(const char *furl, mode_t mode) noexcept
{
	SMBCCTX *c = ctx();
	if (c == nullptr)
		return -1;
	SMBCFILE *file = smbc_getFunctionCreat(c)(c, furl, mode);
	return register_or_undo(c, file, [furl](SMBCCTX *cc, SMBCFILE *f) {
		smbc_getFunctionClose(cc)(cc, f);
		smbc_getFunctionUnlink(cc)(cc, furl);
	});
}

ssize_t smbc_read(int fd, void *buf, size_t bufsize) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionRead(c)(c, f, buf, bufsize) : -1;
}

ssize_t smbc_write(int fd, const void *buf, size_t bufsize) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionWrite(c)(c, f, buf, bufsize) : -1;
}

off_t smbc_lseek(int fd, off_t offset, int whence) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionLseek(c)(c, f, offset, whence) : -1;
}

int smbc_close(int fd) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	if (f == nullptr)
		return -1;
	// Released first: the descriptor is gone even when the close fails.
	compat_fd_remove(fd);
	return smbc_getFunctionClose(c)(c, f);
}

int smbc_unlink(const char *furl) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionUnlink(c)(c, furl) : -1;
}

int smbc_rename(const char *ourl, const char *nurl) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionRename(c)(c, ourl, c, nurl) : -1;
}

int smbc_opendir(const char *durl) noexcept
{
	SMBCCTX *c = ctx();
	if (c == nullptr)
		return -1;
	return register_or_undo(c, smbc_getFunctionOpendir(c)(c, durl), smbc_getFunctionClosedir(c));
}

int smbc_closedir(int dh) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(dh) : nullptr;
	if (f == nullptr)
		return -1;
	compat_fd_remove(dh);
	return smbc_getFunctionClosedir(c)(c, f);
}

int smbc_getdents(unsigned int dh, struct smbc_dir_entry *dirp, int count) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(int(dh)) : nullptr;
	return f != nullptr ? smbc_getFunctionGetdents(c)(c, f, dirp, count) : -1;
}

struct smbc_dir_entry *smbc_readdir(unsigned int dh) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(int(dh)) : nullptr;
	return f != nullptr ? smbc_getFunctionReaddir(c)(c, f) : nullptr;
}

off_t smbc_telldir(int dh) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(dh) : nullptr;
	return f != nullptr ? smbc_getFunctionTelldir(c)(c, f) : -1;
}

int smbc_lseekdir(int fd, off_t offset) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionLseekdir(c)(c, f, offset) : -1;
}

int smbc_mkdir(const char *durl, mode_t mode) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionMkdir(c)(c, durl, mode) : -1;
}

int smbc_rmdir(const char *durl) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionRmdir(c)(c, durl) : -1;
}

int smbc_notify(int dh, smbc_bool recursive, uint32_t completion_filter, unsigned int callback_timeout_ms,
                smbc_notify_callback_fn cb, void *private_data) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(dh) : nullptr;
	return f != nullptr ? smbc_getFunctionNotify(c)(c, f, recursive, completion_filter, callback_timeout_ms, cb,
	                                                private_data)
	                    : -1;
}

int smbc_stat(const char *url, struct stat *st) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionStat(c)(c, url, st) : -1;
}

int smbc_fstat(int fd, struct stat *st) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionFstat(c)(c, f, st) : -1;
}

int smbc_statvfs(char *url, struct statvfs *st) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionStatVFS(c)(c, url, st) : -1;
}

int smbc_fstatvfs(int fd, struct statvfs *st) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionFstatVFS(c)(c, f, st) : -1;
}

int smbc_ftruncate(int fd, off_t size) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionFtruncate(c)(c, f, size) : -1;
}

int smbc_chmod(const char *url, mode_t mode) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionChmod(c)(c, url, mode) : -1;
}

int smbc_utimes(const char *url, struct timeval *tbuf) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionUtimes(c)(c, url, tbuf) : -1;
}

int smbc_utime(const char *fname, struct utimbuf *utbuf) noexcept
{
	SMBCCTX *c = ctx();
	if (c == nullptr)
		return -1;
	if (utbuf == nullptr)
		return smbc_getFunctionUtimes(c)(c, fname, nullptr);
	struct timeval tv[2] = {};
	tv[0].tv_sec = utbuf->actime;
	tv[1].tv_sec = utbuf->modtime;
	return smbc_getFunctionUtimes(c)(c, fname, tv);
}

int smbc_setxattr(const char *url, const char *name, const void *value, size_t size, int flags) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionSetxattr(c)(c, url, name, value, size, flags) : -1;
}

int smbc_lsetxattr(const char *url, const char *name, const void *value, size_t size, int flags) noexcept
{
	return smbc_setxattr(url, name, value, size, flags);
}

int smbc_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionSetxattr(c)(c, f->url, name, value, size, flags) : -1;
}

int smbc_getxattr(const char *url, const char *name, void *value, size_t size) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionGetxattr(c)(c, url, name, value, size) : -1;
}

int smbc_lgetxattr(const char *url, const char *name, void *value, size_t size) noexcept
{
	return smbc_getxattr(url, name, value, size);
}

int smbc_fgetxattr(int fd, const char *name, void *value, size_t size) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionGetxattr(c)(c, f->url, name, value, size) : -1;
}

int smbc_removexattr(const char *url, const char *name) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionRemovexattr(c)(c, url, name) : -1;
}

int smbc_lremovexattr(const char *url, const char *name) noexcept
{
	return smbc_removexattr(url, name);
}

int smbc_fremovexattr(int fd, const char *name) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionRemovexattr(c)(c, f->url, name) : -1;
}

int smbc_listxattr(const char *url, char *list, size_t size) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionListxattr(c)(c, url, list, size) : -1;
}

int smbc_llistxattr(const char *url, char *list, size_t size) noexcept
{
	return smbc_listxattr(url, list, size);
}

int smbc_flistxattr(int fd, char *list, size_t size) noexcept
{
	SMBCCTX *c = ctx();
	SMBCFILE *f = c != nullptr ? handle(fd) : nullptr;
	return f != nullptr ? smbc_getFunctionListxattr(c)(c, f->url, list, size) : -1;
}

int smbc_print_file(const char *fname, const char *printq) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionPrintFile(c)(c, fname, c, printq) : -1;
}

int smbc_open_print_job(const char *fname) noexcept
{
	SMBCCTX *c = ctx();
	if (c == nullptr)
		return -1;
	return register_or_undo(c, smbc_getFunctionOpenPrintJob(c)(c, fname), smbc_getFunctionClose(c));
}

int smbc_list_print_jobs(const char *purl, smbc_list_print_job_fn fn) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionListPrintJobs(c)(c, purl, fn) : -1;
}

int smbc_unlink_print_job(const char *purl, int id) noexcept
{
	SMBCCTX *c = ctx();
	return c != nullptr ? smbc_getFunctionUnlinkPrintJob(c)(c, purl, id) : -1;
}
