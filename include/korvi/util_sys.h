/* Thin layers over the operating system: descriptor modes and the null
 * device, system-call wrappers that survive interruptions, id switching,
 * signal set-up and I/O vectors.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_SYS_H
#define KORVI_UTIL_SYS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Descriptor modes. */
KORVI_EXPORT int set_blocking(int fd, bool set) KORVI_NOEXCEPT;
KORVI_EXPORT bool smb_set_close_on_exec(int fd) KORVI_NOEXCEPT;
/* Points fd at the null device; 0 or an errno value (errno is not set). */
KORVI_EXPORT int close_low_fd(int fd) KORVI_NOEXCEPT;

/* read/write/writev retry EINTR and EAGAIN at once (so on a non-blocking
 * descriptor they spin until it is ready); pread/pwrite retry EINTR only. */
KORVI_EXPORT ssize_t sys_read(int fd, void *buf, size_t count) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t sys_write(int fd, const void *buf, size_t count) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t sys_writev(int fd, const struct iovec *iov, int iovcnt) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t sys_pread(int fd, void *buf, size_t count, off_t off) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t off) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t write_data_iov(int fd, const struct iovec *orig_iov, int iovcnt) KORVI_NOEXCEPT;
KORVI_EXPORT ssize_t write_data(int fd, const void *buffer, size_t n) KORVI_NOEXCEPT;
/* n once n bytes are read; 0 at end of file, -1 on error (bytes read so far
 * stay in the buffer). */
KORVI_EXPORT ssize_t read_data(int fd, void *buffer, size_t n) KORVI_NOEXCEPT;
/* An interrupted poll is restarted with the time that remains. */
KORVI_EXPORT int sys_poll_intr(struct pollfd *fds, int num_fds, int timeout) KORVI_NOEXCEPT;
/* getnameinfo, taking a sockaddr_storage length as the family's own; its result (0 or an EAI_ code). */
KORVI_EXPORT int sys_getnameinfo(const struct sockaddr *psa, socklen_t salen, char *host, size_t hostlen, char *service,
                                 size_t servlen, int flags) KORVI_NOEXCEPT;

/* The credential system calls under the library's names: 0, or -1 with errno. */
KORVI_EXPORT int korvi_setresuid(uid_t ruid, uid_t euid, uid_t suid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_setresgid(gid_t rgid, gid_t egid, gid_t sgid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_setreuid(uid_t ruid, uid_t euid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_setregid(gid_t rgid, gid_t egid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_seteuid(uid_t euid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_setegid(gid_t egid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_setuid(uid_t uid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_setgid(gid_t gid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_setgroups(int setlen, const gid_t *gidset) KORVI_NOEXCEPT;
/* Not available here: -1 with ENOSYS. */
KORVI_EXPORT int korvi_setuidx(int flags, uid_t uid) KORVI_NOEXCEPT;
KORVI_EXPORT int korvi_setgidx(int flags, gid_t gid) KORVI_NOEXCEPT;

/* Signal set-up. */
KORVI_EXPORT void BlockSignals(bool block, int signum) KORVI_NOEXCEPT;
/* Returns the handler installed before. */
KORVI_EXPORT void (*CatchSignal(int signum, void (*handler)(int)) KORVI_NOEXCEPT)(int);
KORVI_EXPORT void CatchChild(void) KORVI_NOEXCEPT;
KORVI_EXPORT void CatchChildLeaveStatus(void) KORVI_NOEXCEPT;

/* I/O vectors. */
KORVI_EXPORT ssize_t iov_buflen(const struct iovec *iov, int iovcnt) KORVI_NOEXCEPT;
/* Copies whole elements while they fit; returns the total of all of them. */
KORVI_EXPORT ssize_t iov_buf(const struct iovec *iov, int iovcnt, uint8_t *buf, size_t buflen) KORVI_NOEXCEPT;
/* Drops n leading bytes, modifying the elements in place. */
KORVI_EXPORT bool iov_advance(struct iovec **iov, int *iovcnt, size_t n) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
