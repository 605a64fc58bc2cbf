// Daemon start-up helpers and status lines.
#include <korvi/util_proc.h>

#include <korvi/debug.h>
#include <korvi/util_sys.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" {

void become_daemon(bool do_fork, bool no_session, bool log_stdout) noexcept
{
	// The daemon stays in the calling process: its callers rely on the
	// process id they started, so do_fork is accepted and set aside.
	(void)do_fork;
	if (!no_session)
		setsid();
	if (!log_stdout)
		close_low_fds(false, true, false);
}

void exit_daemon(const char *msg, int error) noexcept
{
	DEBUG(0, ("STATUS=daemon failed to start: %s, error code %d\n", msg, error));
	exit(1);
}

void daemon_ready(const char *daemon) noexcept
{
	if (daemon == nullptr)
		daemon = "Korvi";
	DEBUG(0, ("STATUS=daemon '%s' finished starting up and ready to serve connections\n", daemon));
}

void daemon_status(const char *daemon, const char *msg) noexcept
{
	if (daemon == nullptr)
		daemon = "Korvi";
	DEBUG(0, ("STATUS=daemon '%s' : %s", daemon, msg));
}

void close_low_fds(bool stdin_too, bool stdout_too, bool stderr_too) noexcept
{
	const bool which[3] = {stdin_too, stdout_too, stderr_too};
	for (int fd = 0; fd < 3; fd++) {
		if (!which[fd])
			continue;
		int ret = close_low_fd(fd);
		if (ret != 0)
			DEBUG(0, ("%s: close_low_fd(%d) failed: %s\n", "close_low_fds", fd, strerror(ret)));
	}
}

} // extern "C"
