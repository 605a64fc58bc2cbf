// Small helpers shared by the event-loop tests.
#pragma once

#include <korvi/hpool.h>
#include <korvi/kloop.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kloop_test {

// A connected socket pair closed at scope end (unless released).
struct SockPair {
	int fd[2] = {-1, -1};
	SockPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
	~SockPair()
	{
		for (int f : fd)
			if (f != -1)
				close(f);
	}
	void put(int side, const char *s = "x") { EXPECT_GT(write(fd[side], s, strlen(s)), 0); }
};

// An hpool context freed at scope end.
struct Mem {
	void *ctx = hpool_new(nullptr);
	~Mem() { hpool_free(ctx); }
	operator void *() const { return ctx; }
};

// Records the names handlers report, in order.
struct Log {
	std::vector<std::string> seen;
	void add(const std::string &s) { seen.push_back(s); }
};

} // namespace kloop_test
