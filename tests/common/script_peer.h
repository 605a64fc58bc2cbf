// A Python peer script of the source tree for a test: it prints what it
// listens on as its first line and serves until its standard input closes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace korvi::test {

class script_peer {
public:
	script_peer() = default;
	script_peer(const script_peer &) = delete;
	script_peer &operator=(const script_peer &) = delete;

	// Starts script (a path such as "tests/rpc/rpc_peer.py") under Debian's
	// /usr/bin/python3 and returns its first line; empty when it did not
	// start or said nothing within 30 s.
	std::string start(const char *script)
	{
		std::string path = std::string(KORVI_SOURCE_DIR) + "/" + script;
		int in[2], out[2];
		if (pipe(in) != 0) {
			return "";
		}
		if (pipe(out) != 0) {
			close(in[0]);
			close(in[1]);
			return "";
		}
		pid_ = fork();
		if (pid_ == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			close(in[1]);
			close(out[0]);
			execl("/usr/bin/python3", "python3", path.c_str(), (char *)nullptr);
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		in_fd_ = in[1];
		std::string line;
		struct pollfd pfd = {out[0], POLLIN, 0};
		while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&pfd, 1, 30000) == 1) {
			char buf[256];
			ssize_t n = read(out[0], buf, sizeof buf);
			if (n <= 0) {
				break;
			}
			line.append(buf, (size_t)n);
		}
		close(out[0]);
		return line;
	}

	// Closing its input asks the peer to stop; one that has not within 5 s
	// is killed.
	~script_peer()
	{
		if (in_fd_ >= 0) {
			close(in_fd_);
		}
		if (pid_ > 0) {
			for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) != pid_; i++) {
				usleep(100000);
			}
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}

private:
	pid_t pid_ = -1;
	int in_fd_ = -1;
};

} // namespace korvi::test
