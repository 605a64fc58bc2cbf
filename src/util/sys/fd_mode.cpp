// Descriptor modes and pointing a descriptor at the null device.

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <korvi/util_sys.h>

extern "C" {

KORVI_EXPORT int set_blocking(int fd, bool set) noexcept
{
	if (fcntl(fd, F_GETFL, 0) == -1)
		return -1;
	int non_blocking = set ? 0 : 1;
	return ioctl(fd, FIONBIO, &non_blocking);
}

KORVI_EXPORT bool smb_set_close_on_exec(int fd) noexcept
{
	int flags = fcntl(fd, F_GETFD, 0);
	if (flags == -1)
		return false;
	return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != -1;
}

KORVI_EXPORT int close_low_fd(int fd) noexcept
{
	int nul = open("/dev/null", O_RDWR, 0);
	if (nul == -1 && errno == ENFILE) {
		// The system's file table is full: give up fd's entry first.
		if (close(fd) == -1)
			return errno;
		nul = open("/dev/null", O_RDWR, 0);
	}
	if (nul == -1)
		nul = open("/dev/null", O_WRONLY, 0);
	if (nul == -1)
		return errno;
	if (nul == fd)
		return 0;

	int ret = 0;
	if (dup2(nul, fd) == -1)
		ret = errno;
	close(nul);
	return ret;
}

} // extern "C"
