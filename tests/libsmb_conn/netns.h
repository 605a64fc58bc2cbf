// Running a piece of a test inside a private network namespace, where it
// may own ports 139 and 445 on loopback without meeting anyone's servers.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace korvi::libsmb::test {

// Runs fn in a child process inside a new network namespace with loopback
// up; returns what the child reported ("" for success, "skip" when the
// namespace could not be made).
inline std::string in_netns(const std::function<std::string()> &fn)
{
	int p[2];
	if (pipe(p) != 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		std::string result;
		if (unshare(CLONE_NEWNET) != 0) {
			result = "skip";
		} else {
			int s = socket(AF_INET, SOCK_DGRAM, 0);
			struct ifreq ifr = {};
			strcpy(ifr.ifr_name, "lo");
			ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
			if (s < 0 || ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
				result = "skip";
			else
				result = fn();
			if (s >= 0)
				close(s);
		}
		(void)!write(p[1], result.data(), result.size());
		close(p[1]);
		_exit(0);
	}
	close(p[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof(buf))) > 0)
		out.append(buf, size_t(n));
	close(p[0]);
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	if (!WIFEXITED(wstatus))
		return "child died";
	return out;
}

} // namespace korvi::libsmb::test
