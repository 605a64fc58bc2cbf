// System-call wrappers: I/O that survives interruptions, complete writes
// and reads, an interruption-proof poll, the name lookup and id switching.

#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <korvi/util_sys.h>
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

extern "C" {

// Wraps system calls so that callers need not handle interruptions, short transfers or awkward
// argument sizes themselves. The single-call wrappers repeat a call that a signal cut off;
// write_data and write_data_iov build on sys_writev, and read_data on sys_read, to go on until the
// full count is moved or a call returns 0 or an error. The id functions at the end pass their
// arguments to the system and return its result, apart from those that fail with ENOSYS.
KORVI_EXPORT ssize_t sys_read(int fd, void *buf, size_t count) noexcept
{
	ssize_t ret;
	do {
		ret = read(fd, buf, count);
	} while (ret == -1 && (errno == EINTR || errno == EAGAIN));
	return ret;
}

KORVI_EXPORT ssize_t sys_write(int fd, const void *buf, size_t count) noexcept
{
	ssize_t ret;
	do {
		ret = write(fd, buf, count);
	} while (ret == -1 && (errno == EINTR || errno == EAGAIN));
	return ret;
}

KORVI_EXPORT ssize_t sys_writev(int fd, const struct iovec *iov, int iovcnt) noexcept
{
	ssize_t ret;
	do {
		ret = writev(fd, iov, iovcnt);
	} while (ret == -1 && (errno == EINTR || errno == EAGAIN));
	return ret;
}

// Only EINTR is retried here; unlike in sys_read, EAGAIN goes back to the caller.
KORVI_EXPORT ssize_t sys_pread(int fd, void *buf, size_t count, off_t off) noexcept
{
	ssize_t ret;
	do {
		ret = pread(fd, buf, count, off);
	} while (ret == -1 && errno == EINTR);
	return ret;
}

KORVI_EXPORT ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t off) noexcept
{
	ssize_t ret;
	do {
		ret = pwrite(fd, buf, count, off);
	} while (ret == -1 && errno == EINTR);
	return ret;
}

// Tries the whole vector in one call first and makes a copy only after a short write. If a later
// write fails or returns 0, the result is the count sent so far, so a caller must compare it with
// the total.
KORVI_EXPORT ssize_t write_data_iov(int fd, const struct iovec *orig_iov, int iovcnt) noexcept
{
	ssize_t to_send = iov_buflen(orig_iov, iovcnt);
	// iov_buflen gives 0 for a negative count, so the count needs its own test before it sizes the
	// copy.
	if (to_send == -1 || iovcnt < 0) {
		errno = EINVAL;
		return -1;
	}
	ssize_t thistime = sys_writev(fd, orig_iov, iovcnt);
	if (thistime <= 0)
		return thistime;
	ssize_t sent = thistime;
	if (sent == to_send)
		return to_send;

	// The caller's vector stays untouched; a copy is advanced instead.
	struct iovec *copy = (struct iovec *)korvi::sys_malloc(sizeof(struct iovec) * (size_t)iovcnt);
	if (copy == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	memcpy(copy, orig_iov, sizeof(struct iovec) * (size_t)iovcnt);
	struct iovec *iov = copy;
	// Each round first drops what the previous write sent. With 10 bytes to send and writes of 4
	// and 6, the vector advances by 4 once and the loop ends at sent = 10.
	while (sent < to_send) {
		// the round before wrote something, or the loop left
		KORVI_BOUND(thistime > 0);
		if (!iov_advance(&iov, &iovcnt, (size_t)thistime)) {
			free(copy);
			errno = EIO;
			return -1;
		}
		thistime = sys_writev(fd, iov, iovcnt);
		if (thistime <= 0)
			break;
		sent += thistime;
	}
	free(copy);
	return sent;
}

KORVI_EXPORT ssize_t write_data(int fd, const void *buffer, size_t n) noexcept
{
	struct iovec iov;
	iov.iov_base = const_cast<void *>(buffer);
	iov.iov_len = n;
	return write_data_iov(fd, &iov, 1);
}

// Returns n or the result of the read that stopped it: if the input ends early the result is 0,
// although bytes already read are in the buffer.
KORVI_EXPORT ssize_t read_data(int fd, void *buffer, size_t n) noexcept
{
	size_t nread = 0;
	while (nread < n) {
		ssize_t ret = sys_read(fd, (char *)buffer + nread, n - nread);
		if (ret <= 0)
			return ret;
		nread += (size_t)ret;
	}
	return (ssize_t)n;
}

KORVI_EXPORT int sys_poll_intr(struct pollfd *fds, int num_fds, int timeout) noexcept
{
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int orig_timeout = timeout;
	for (;;) {
		int ret = poll(fds, (nfds_t)num_fds, timeout);
		if (ret != -1 || errno != EINTR)
			return ret;
		// A negative timeout waits without limit, so there is nothing to shorten.
		if (orig_timeout < 0)
			continue;
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long long elapsed_ms =
		        ((long long)(now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec)) /
		        1000000;
		// The remainder is taken from the first start, not from the last round, so rounding does
		// not add up. A timeout of 1000 interrupted after 300 ms polls again with 700; once the
		// time has run out, the clamp to 0 makes a last poll that does not wait.
		long long left = orig_timeout - elapsed_ms;
		timeout = (int)std::clamp<long long>(left, 0, orig_timeout);
	}
}

KORVI_EXPORT int sys_getnameinfo(const struct sockaddr *psa, socklen_t salen, char *host, size_t hostlen, char *service,
                                 size_t servlen, int flags) noexcept
{
	// Callers often pass the size of the generic storage record; the
	// lookup wants the size of the family's own record.
	if (salen == sizeof(struct sockaddr_storage)) {
		if (psa->sa_family == AF_INET)
			salen = sizeof(struct sockaddr_in);
		else if (psa->sa_family == AF_INET6)
			salen = sizeof(struct sockaddr_in6);
	}
	// socklen_t is 32 bits wide, so a larger size is capped; a bare cast would keep only its low
	// bits.
	return getnameinfo(psa, salen, host, (socklen_t)std::min<size_t>(hostlen, UINT32_MAX), service,
	                   (socklen_t)std::min<size_t>(servlen, UINT32_MAX), flags);
}

KORVI_EXPORT int korvi_setresuid(uid_t ruid, uid_t euid, uid_t suid) noexcept
{
	return setresuid(ruid, euid, suid);
}

KORVI_EXPORT int korvi_setresgid(gid_t rgid, gid_t egid, gid_t sgid) noexcept
{
	return setresgid(rgid, egid, sgid);
}

KORVI_EXPORT int korvi_setreuid(uid_t ruid, uid_t euid) noexcept
{
	return setreuid(ruid, euid);
}

KORVI_EXPORT int korvi_setregid(gid_t rgid, gid_t egid) noexcept
{
	return setregid(rgid, egid);
}

KORVI_EXPORT int korvi_seteuid(uid_t euid) noexcept
{
	return seteuid(euid);
}

KORVI_EXPORT int korvi_setegid(gid_t egid) noexcept
{
	return setegid(egid);
}

KORVI_EXPORT int korvi_setuid(uid_t uid) noexcept
{
	return setuid(uid);
}

KORVI_EXPORT int korvi_setgid(gid_t gid) noexcept
{
	return setgid(gid);
}

KORVI_EXPORT int korvi_setgroups(int setlen, const gid_t *gidset) noexcept
{
	// A negative count cast to size_t would become a huge one.
	if (setlen < 0) {
		errno = EINVAL;
		return -1;
	}
	return setgroups((size_t)setlen, gidset);
}

KORVI_EXPORT int korvi_setuidx(int, uid_t) noexcept
{
	errno = ENOSYS;
	return -1;
}

KORVI_EXPORT int korvi_setgidx(int, gid_t) noexcept
{
	errno = ENOSYS;
	return -1;
}

} // extern "C"
