// Starting and stopping outside peers and connecting to them on loopback.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <vector>
#include <cstdlib>
#include <string>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/smbXcli_base.h>
#include "common/peers_dir.h"

namespace korvi::smb::test {

inline int connect_loopback(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd == -1)
		return -1;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(uint16_t(port));
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	for (int i = 0; i < 100; i++) {
		if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0) {
			int one = 1;
			setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
			return fd;
		}
		usleep(50000);
	}
	close(fd);
	return -1;
}

// The shared peers folder (tests/common/peers_dir.h).
inline std::string peers_dir()
{
	return korvi::test::peers_dir(KORVI_SOURCE_DIR);
}

// A ksmbd VM started with the given options; fails the test loudly when it
// cannot start.
struct ksmbd_peer {
	int port = 0;
	int pid = 0;

	bool start(const std::string &options)
	{
		std::string cmd = peers_dir() + "/ksmbd/start --lifetime 900 " + options;
		// The VM's own kernel has been seen to die while booting on a
		// loaded host, before the server ran: a second boot is tried
		// before the test counts it as a failure (the script has
		// reported the first one on standard error).
		for (int attempt = 0; attempt < 2; attempt++) {
			FILE *p = popen(cmd.c_str(), "r");
			if (p == nullptr)
				return false;
			char line[256] = {};
			bool got = fgets(line, sizeof(line), p) != nullptr;
			pclose(p);
			if (got && sscanf(line, "PORT=%d PID=%d", &port, &pid) == 2)
				return true;
		}
		ADD_FAILURE() << "ksmbd peer did not start: " << cmd;
		return false;
	}
	void stop()
	{
		if (pid == 0)
			return;
		std::string cmd = peers_dir() + "/ksmbd/stop " + std::to_string(pid);
		(void)system(cmd.c_str());
		pid = 0;
	}
	~ksmbd_peer() { stop(); }
};

// A child process whose first output line is "PORT=n"; killed on destruction.
struct spawned_peer {
	pid_t pid = -1;
	int port = 0;

	bool start(const std::vector<std::string> &argv)
	{
		int fds[2];
		if (pipe(fds) != 0)
			return false;
		pid = fork();
		if (pid == 0) {
			dup2(fds[1], 1);
			close(fds[0]);
			std::vector<char *> args;
			for (const auto &a : argv)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		close(fds[1]);
		FILE *out = fdopen(fds[0], "r");
		char line[128] = {};
		bool got = out != nullptr && fgets(line, sizeof(line), out) != nullptr;
		if (out != nullptr)
			fclose(out);
		if (!got || sscanf(line, "PORT=%d", &port) != 1) {
			ADD_FAILURE() << "peer did not start: " << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
			return false;
		}
		return true;
	}
	~spawned_peer()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
	}
};

} // namespace korvi::smb::test
