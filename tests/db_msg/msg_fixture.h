// A messaging setup in a scratch directory: the lock and private
// directories point into it, an event context drives everything, and
// helper processes can be started and waited for while the loop runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/param_kx3.h>

#include "common/temp_dir.h"

extern char **environ;

namespace msgtest {

// A started program whose standard output the test reads.
struct child {
	pid_t pid = -1;
	int out = -1; // non-blocking read end of its stdout
	std::string text;

	// Reads what is there without blocking.
	void drain()
	{
		char buf[4096];
		ssize_t n;
		while (out != -1 && (n = read(out, buf, sizeof(buf))) > 0) {
			text.append(buf, (size_t)n);
		}
	}
	int wait()
	{
		int status = -1;
		if (pid > 0) {
			waitpid(pid, &status, 0);
			pid = -1;
		}
		drain();
		if (out != -1) {
			close(out);
			out = -1;
		}
		return status;
	}
	~child()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
		}
		wait();
	}
};

class MsgFixture : public ::testing::Test {
protected:
	korvi::test::temp_dir dir{"msg"};
	HPOOL_CTX *mem = nullptr;
	struct kloop_context *ev = nullptr;

	void SetUp() override
	{
		mkdir(dir.file("lock").c_str(), 0755);
		mkdir(dir.file("private").c_str(), 0700);
		EXPECT_TRUE(lp_set_cmdline("lock directory", dir.file("lock").c_str()));
		EXPECT_TRUE(lp_set_cmdline("private dir", dir.file("private").c_str()));
		mem = hpool_new(nullptr);
		ev = kloop_context_init(mem);
		ASSERT_NE(ev, nullptr);
	}
	void TearDown() override { hpool_free(mem); }

	std::string sock_dir() const { return dir.file("private") + "/msg.sock"; }
	std::string lock_dir() const { return dir.file("lock") + "/msg.lock"; }

	// Turns the loop until done() holds or the time is up.
	bool pump(const std::function<bool()> &done, int timeout_ms = 10000)
	{
		struct timeval end = kloop_timeval_current_ofs(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
		while (!done()) {
			struct timeval now = kloop_timeval_current();
			if (kloop_timeval_compare(&now, &end) > 0) {
				return false;
			}
			// A fired timer is freed by the loop; one that did not fire
			// is ours to free.
			struct kloop_timer *t = nullptr;
			t = kloop_add_timer(ev, mem, kloop_timeval_current_ofs(0, 10000), tick, &t);
			kloop_loop_once(ev);
			hpool_free(t);
		}
		return true;
	}

	// Starts argv[0] with the scratch directories in its arguments' reach.
	void spawn(child &c, const std::vector<std::string> &args)
	{
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, p[1], 1);
		std::vector<char *> argv;
		for (const auto &a : args) {
			argv.push_back(const_cast<char *>(a.c_str()));
		}
		argv.push_back(nullptr);
		ASSERT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
		posix_spawn_file_actions_destroy(&fa);
		close(p[1]);
		c.out = p[0];
		fcntl(c.out, F_SETFL, O_NONBLOCK);
	}

	// Waits (turning the loop) for a line of the child's output that starts
	// with prefix; returns the rest of it.
	std::string wait_line(child &c, const std::string &prefix, int timeout_ms = 10000)
	{
		std::string found;
		pump(
		        [&] {
			        c.drain();
			        size_t pos = 0;
			        while (pos < c.text.size()) {
				        size_t nl = c.text.find('\n', pos);
				        if (nl == std::string::npos) {
					        break;
				        }
				        std::string line = c.text.substr(pos, nl - pos);
				        if (line.rfind(prefix, 0) == 0) {
					        found = line.substr(prefix.size());
					        c.text.erase(0, nl + 1);
					        return true;
				        }
				        pos = nl + 1;
			        }
			        return false;
		        },
		        timeout_ms);
		return found;
	}

	// The child's exit, turning the loop meanwhile.
	int wait_exit(child &c, int timeout_ms = 20000)
	{
		int status = -1;
		pump(
		        [&] {
			        c.drain();
			        pid_t r = waitpid(c.pid, &status, WNOHANG);
			        if (r == c.pid) {
				        c.pid = -1;
				        return true;
			        }
			        return false;
		        },
		        timeout_ms);
		c.wait();
		return status;
	}

private:
	static void tick(struct kloop_context *, struct kloop_timer *, struct timeval, void *p)
	{
		*static_cast<struct kloop_timer **>(p) = nullptr;
	}
};

} // namespace msgtest
