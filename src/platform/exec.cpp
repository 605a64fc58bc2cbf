// Running commands and moving bytes. sock_exec hands the program one end
// of a local socket pair: nothing else on the host can connect in its
// place, as it could to a listening loopback port.
#include <errno.h>
#include <korvi/platform_run.h>

#include <korvi/debug.h>
#include <korvi/platform_os2.h>
#include <korvi/platform_string.h>
#include <korvi/platform_uid.h>
#include <korvi/util_general.h>
#include <korvi/util_sys.h>

#include "hpool/sys_alloc.h"
#include "util/hooks.h"
#include "os/narrow.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int setup_out_fd(void)
{
	char *path = hpool_asprintf(nullptr, "%s/smb.XXXXXX", tmpdir());
	if (path == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	mode_t mask = umask(S_IRWXO | S_IRWXG);
	int fd = mkstemp(path);
	int saved = errno;
	umask(mask);
	if (fd == -1) {
		DEBUG(0, ("setup_out_fd: Failed to create file %s. (%s)\n", path, strerror(saved)));
		hpool_free(path);
		errno = saved;
		return -1;
	}
	DEBUG(10, ("setup_out_fd: Created tmp file %s\n", path));
	unlink(path);
	hpool_free(path);
	return fd;
}

int smbrun_internal(const char *cmd, int *outfd, bool sanitize)
{
	if (outfd != nullptr) {
		*outfd = setup_out_fd();
		if (*outfd == -1) {
			return -1;
		}
	}
	char *newcmd = nullptr;
	if (sanitize) {
		newcmd = escape_shell_string(cmd);
		if (newcmd == nullptr) {
			if (outfd != nullptr) {
				close(*outfd);
				*outfd = -1;
			}
			return 82;
		}
	}
	FILE *pipe = popen(newcmd != nullptr ? newcmd : cmd, "re");
	free(newcmd);
	if (pipe == nullptr) {
		if (outfd != nullptr) {
			close(*outfd);
			*outfd = -1;
		}
		return 83;
	}
	char buf[8192];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
		if (outfd != nullptr) {
			write_data(*outfd, buf, n);
		}
	}
	pclose(pipe);
	return 0;
}

ssize_t fd_pread(void *fd, void *buf, size_t len, off_t offset)
{
	return sys_pread(*(int *)fd, buf, len, offset);
}

ssize_t fd_pwrite(void *fd, const void *buf, size_t len, off_t offset)
{
	return sys_pwrite(*(int *)fd, buf, len, offset);
}

} // namespace

KORVI_EXPORT int smbrun(const char *cmd, int *outfd) noexcept
{
	return smbrun_internal(cmd, outfd, true);
}

KORVI_EXPORT int smbrun_no_sanitize(const char *cmd, int *outfd) noexcept
{
	return smbrun_internal(cmd, outfd, false);
}

KORVI_EXPORT int smbrunsecret(const char *cmd, const char *secret) noexcept
{
	int ifd[2];
	if (os2_pipe(ifd) == -1) {
		return -1;
	}
	struct sigaction old_chld;
	sigaction(SIGCHLD, nullptr, &old_chld);
	CatchChildLeaveStatus();
	pid_t pid = fork();
	if (pid < 0) {
		int saved = errno;
		DEBUG(0, ("smbrunsecret: fork failed with error %s\n", strerror(saved)));
		sigaction(SIGCHLD, &old_chld, nullptr);
		close(ifd[0]);
		close(ifd[1]);
		return saved;
	}
	if (pid == 0) {
		CatchChild();
		close(ifd[1]);
		close(0);
		if (dup2(ifd[0], 0) != 0) {
			DEBUG(2, ("Failed to create stdin file descriptor\n"));
			close(ifd[0]);
			_exit(80);
		}
		// current_user lives with the security code, which lends its ids
		// here; without it they read as zero, as it starts.
		uint64_t cu_uid = 0, cu_gid = 0;
		if (auto *ids = korvi::hooks::current_user_ids.get())
			ids(&cu_uid, &cu_gid);
		// An id past its type is nobody's: cut, it could be root's.
		uid_t uid = 0;
		gid_t gid = 0;
		if (!korvi::narrow_to(cu_uid, &uid) || !korvi::narrow_to(cu_gid, &gid)) {
			_exit(81);
		}
		become_user_permanently(uid, gid);
		if (!non_root_mode()) {
			if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
				_exit(81);
			}
		}
		for (int fd = 3; fd < 256; fd++) {
			close(fd);
		}
		execl("/bin/sh", "sh", "-c", cmd, (char *)nullptr);
		_exit(82);
	}
	close(ifd[0]);
	size_t towrite = strlen(secret);
	ssize_t wrote = write_data(ifd[1], secret, towrite);
	if (wrote != (ssize_t)towrite) {
		DEBUG(0, ("smbrunsecret: wrote %ld of %lu bytes\n", (long)wrote, (unsigned long)towrite));
	}
	fsync(ifd[1]);
	close(ifd[1]);
	int status = 0;
	pid_t wpid;
	while ((wpid = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
	}
	int saved = errno;
	sigaction(SIGCHLD, &old_chld, nullptr);
	if (wpid != pid) {
		DEBUG(2, ("waitpid(%d) : %s\n", (int)pid, strerror(saved)));
		return -1;
	}
	if (WIFEXITED(status)) {
		return WEXITSTATUS(status);
	}
	return status;
}

KORVI_EXPORT int sock_exec(const char *prog) noexcept
{
	int fd[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
		DEBUG(0, ("socketpair_tcp failed (%s)\n", strerror(errno)));
		return -1;
	}
	pid_t pid = fork();
	if (pid < 0) {
		DEBUG(0, ("sock_exec: fork failed (%s)\n", strerror(errno)));
		close(fd[0]);
		close(fd[1]);
		return -1;
	}
	if (pid == 0) {
		close(fd[0]);
		close(0);
		close(1);
		if (dup(fd[1]) == -1 || dup(fd[1]) == -1) {
			_exit(1);
		}
		close(fd[1]);
		int status = system(prog);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
	}
	close(fd[1]);
	return fd[0];
}

KORVI_EXPORT int64_t transfer_file_internal(void *in_file, void *out_file, size_t n,
                                            ssize_t (*pread_fn)(void *, void *, size_t, off_t),
                                            ssize_t (*pwrite_fn)(void *, const void *, size_t, off_t)) noexcept
{
	if (n == 0) {
		return 0;
	}
	constexpr size_t kChunk = 65536;
	char *buf = (char *)korvi::sys_malloc(kChunk);
	if (buf == nullptr) {
		return -1;
	}
	size_t total = 0;
	while (total < n) {
		size_t num_to_read = n - total < kChunk ? n - total : kChunk;
		ssize_t read_ret = pread_fn(in_file, buf, num_to_read, (off_t)total);
		if (read_ret == -1) {
			DEBUG(0, ("transfer_file_internal: read failure. Error = %s\n", strerror(errno)));
			free(buf);
			return -1;
		}
		if (read_ret == 0) {
			break;
		}
		size_t num_written = 0;
		while (num_written < (size_t)read_ret) {
			ssize_t write_ret = pwrite_fn(out_file, buf + num_written, (size_t)read_ret - num_written,
			                              (off_t)(total + num_written));
			if (write_ret == -1) {
				DEBUG(0, ("transfer_file_internal: write failure. Error = %s\n", strerror(errno)));
				free(buf);
				return -1;
			}
			if (write_ret == 0) {
				free(buf);
				return (int64_t)total;
			}
			num_written += (size_t)write_ret;
		}
		total += (size_t)read_ret;
	}
	free(buf);
	return (int64_t)total;
}

KORVI_EXPORT int64_t transfer_file(int infd, int outfd, int64_t n) noexcept
{
	if (n < 0) {
		errno = EINVAL;
		return -1;
	}
	return transfer_file_internal(&infd, &outfd, (size_t)n, fd_pread, fd_pwrite);
}
