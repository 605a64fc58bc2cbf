// A network namespace for the NetBIOS exchange tests: a veth pair with the
// client's address 10.77.0.1 and the server's 10.77.0.2 (and a second
// server address 10.77.0.3) on a /24, the name-server responder listening
// on UDP 137 there, and the calling thread moved into the namespace until
// the fixture goes (sockets made meanwhile stay in it).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace nbt_test {

class NbtNamespace : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0) {
			GTEST_SKIP() << "needs root for a network namespace";
		}
		ns_ = "korvi-nbt-" + std::to_string(getpid());
		std::string in = "ip netns exec " + ns_ + " ";
		ASSERT_EQ(sh("ip netns add " + ns_), 0);
		made_ = true;
		for (const std::string &cmd : {
		             in + "ip link set lo up",
		             in + "ip link add nbta type veth peer name nbtb",
		             in + "ip addr add 10.77.0.1/24 dev nbta",
		             in + "ip addr add 10.77.0.2/24 dev nbtb",
		             in + "ip addr add 10.77.0.3/24 dev nbtb",
		             in + "ip link set nbta up",
		             in + "ip link set nbtb up",
		     }) {
			ASSERT_EQ(sh(cmd), 0) << cmd;
		}
		log_ = dir_.file("received");
		int out[2];
		ASSERT_EQ(pipe(out), 0);
		pid_ = fork();
		ASSERT_GE(pid_, 0);
		if (pid_ == 0) {
			dup2(out[1], 1);
			close(out[0]);
			std::string script = KORVI_SOURCE_DIR "/tests/nbt/nbns_responder.py";
			execlp("ip", "ip", "netns", "exec", ns_.c_str(), "/usr/bin/python3", "-u", script.c_str(),
			       log_.c_str(), "10.77.0.2", "10.77.0.3", (char *)nullptr);
			_exit(127);
		}
		close(out[1]);
		char buf[16] = {0};
		ssize_t n = read(out[0], buf, sizeof(buf) - 1);
		ready_fd_ = out[0]; // open until the end, so the responder never writes into a closed pipe
		ASSERT_GT(n, 0) << "responder did not start";
		ASSERT_EQ(std::string(buf, 5), "ready");
		home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		int nsfd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(nsfd, 0);
		ASSERT_EQ(setns(nsfd, CLONE_NEWNET), 0);
		close(nsfd);
	}

	void TearDown() override
	{
		if (home_ >= 0) {
			EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
			close(home_);
		}
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
		if (ready_fd_ >= 0) {
			close(ready_fd_);
		}
		if (made_) {
			sh("ip netns delete " + ns_);
		}
	}

	// The packets the responder received: (seconds since it started, bytes).
	std::vector<std::pair<double, std::string>> received() const
	{
		std::vector<std::pair<double, std::string>> out;
		std::ifstream f(log_);
		double t;
		std::string hex;
		while (f >> t >> hex) {
			out.emplace_back(t, hex);
		}
		return out;
	}

	static int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

	korvi::test::temp_dir dir_{"nbt-ns"};
	std::string ns_;
	std::string log_;
	bool made_ = false;
	pid_t pid_ = -1;
	int home_ = -1;
	int ready_fd_ = -1;
};

} // namespace nbt_test
