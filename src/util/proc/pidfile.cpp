// Pid files. The creator's write lock on byte 0 is what marks a live
// daemon: a reader that can take a read lock knows nobody holds it.
#include <korvi/util_pidfile.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/util_general.h>
#include <korvi/util_sys.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char *pid_path(const char *piddir, const char *name)
{
	return hpool_asprintf(nullptr, "%s/%s.pid", piddir, name);
}

// The pid of whoever holds a lock conflicting with a read lock on byte 0,
// 0 when nobody does, or -1 when somebody does who cannot be named.
pid_t lock_holder(int fd)
{
	if (fcntl_lock(fd, F_SETLK, 0, 1, F_RDLCK))
		return 0;
	struct flock lock;
	memset(&lock, 0, sizeof(lock));
	lock.l_type = F_RDLCK;
	lock.l_whence = SEEK_SET;
	lock.l_start = 0;
	lock.l_len = 1;
	if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_pid > 0)
		return lock.l_pid;
	// Refused, but the holder went away in between or cannot be named
	// (an open-file-description lock reports no pid): err on the side of
	// a running daemon.
	return -1;
}

// The pid of the daemon holding the file; 0 for none, the file then
// deleted; -1 for a holder that cannot be named, the file then kept.

pid_t check_pidfile(const char *path)
{
	int fd = open(path, O_NONBLOCK | O_RDONLY, 0644);
	if (fd == -1)
		return 0;

	char pidstr[20];
	memset(pidstr, 0, sizeof(pidstr));
	ssize_t got = read(fd, pidstr, sizeof(pidstr) - 1);
	int ret = -1;
	if (got > 0) {
		ret = atoi(pidstr);
		if (ret <= 0) {
			DEBUG(1, ("Could not parse contents of pidfile %s\n", path));
		} else if (!process_exists_by_pid(ret)) {
			DEBUG(10, ("Process with PID=%d does not exist.\n", ret));
		} else if (fcntl_lock(fd, F_SETLK, 0, 1, F_RDLCK)) {
			DEBUG(10, ("Process with PID=%d is not a Korvi process.\n", ret));
		} else {
			close(fd);
			DEBUG(10, ("Process with PID=%d is running.\n", ret));
			return ret;
		}
	}
	if (got <= 0 || ret <= 0) {
		// An empty or half-written file may belong to a daemon that has
		// created and locked it but not yet written its pid.
		pid_t holder = lock_holder(fd);
		if (holder != 0) {
			close(fd);
			DEBUG(10, ("Process with PID=%d is running.\n", static_cast<int>(holder)));
			return holder;
		}
	}
	close(fd);
	DEBUG(10, ("Deleting %s, since %d is not a Korvi process.\n", path, got > 0 ? ret : -1));
	unlink(path);
	return 0;
}

} // namespace

extern "C" {

pid_t pidfile_pid(const char *piddir, const char *name) noexcept
{
	char *path = pid_path(piddir, name);
	if (path == nullptr)
		return 0;
	pid_t ret = check_pidfile(path);
	hpool_free(path);
	// The file is held but by nobody we could signal: a caller that
	// passes what we return to kill() must not get -1.
	return ret > 0 ? ret : 0;
}

void pidfile_create(const char *piddir, const char *name) noexcept
{
	char *path = pid_path(piddir, name);
	if (path == nullptr) {
		DEBUG(0, ("ERROR: Out of memory\n"));
		exit(1);
	}
	// A competitor may delete our file between its creation and our lock
	// (it found it empty and unlocked); the inode check after locking
	// catches that, and we start over. The retries are bounded: a file
	// that cannot be deleted (a directory of that name, say) would
	// otherwise keep us here for ever.
	constexpr int kAttempts = 10;
	for (int attempt = 1;; attempt++) {
		pid_t pid = check_pidfile(path);
		if (pid != 0) {
			DEBUG(0, ("ERROR: %s is already running. File %s exists and process id %d is running.\n", name,
			          path, static_cast<int>(pid)));
			exit(1);
		}
		int fd = open(path, O_NONBLOCK | O_CREAT | O_WRONLY | O_EXCL, 0644);
		if (fd == -1) {
			if (errno == EEXIST && attempt < kAttempts)
				continue;
			DEBUG(0, ("ERROR: can't open %s: Error was %s\n", path, strerror(errno)));
			exit(1);
		}
		smb_set_close_on_exec(fd);
		if (!fcntl_lock(fd, F_SETLK, 0, 1, F_WRLCK)) {
			DEBUG(0, ("ERROR: %s : fcntl lock of file %s failed. Error was %s\n", name, path,
			          strerror(errno)));
			exit(1);
		}
		struct stat by_fd, by_path;
		if (fstat(fd, &by_fd) != 0 || stat(path, &by_path) != 0 || by_fd.st_ino != by_path.st_ino ||
		    by_fd.st_dev != by_path.st_dev) {
			close(fd);
			if (attempt < kAttempts)
				continue;
			DEBUG(0, ("ERROR: can't open %s: Error was %s\n", path, strerror(EEXIST)));
			exit(1);
		}
		char buf[20];
		memset(buf, 0, sizeof(buf));
		snprintf(buf, sizeof(buf) - 1, "%u\n", static_cast<unsigned>(getpid()));
		size_t len = strlen(buf);
		ssize_t written = write(fd, buf, len);
		if (written < 0 || static_cast<size_t>(written) != len) {
			DEBUG(0, ("ERROR: can't write to file %s: %s\n", path, strerror(errno)));
			exit(1);
		}
		// The descriptor stays open: its lock marks this daemon as alive.
		break;
	}
	hpool_free(path);
}

void pidfile_unlink(const char *piddir, const char *name) noexcept
{
	char *path = pid_path(piddir, name);
	if (path == nullptr) {
		DEBUG(0, ("ERROR: Out of memory\n"));
		exit(1);
	}
	if (unlink(path) == -1)
		DEBUG(0, ("Failed to delete pidfile %s. Error was %s\n", path, strerror(errno)));
	hpool_free(path);
}

} // extern "C"
