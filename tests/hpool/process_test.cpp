// The allocator as a process sees it from outside: it starts no thread,
// opens no file, leaves no forked child hanging on one of its locks, and
// nothing of it runs once the library is unloaded. The cases that need a
// process that has never made a small chunk, or one that must not open a
// file, run in a program of their own (helper/process_helper.cpp).
#include <korvi/hpool.h>

#include "common/sanitizers.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

extern char **environ;

namespace {

// The resident set of this process, in KiB (0 when unreadable).
long resident_kib()
{
	FILE *f = fopen("/proc/self/statm", "r");
	long pages = 0, resident = 0;
	if (f != nullptr) {
		if (fscanf(f, "%ld %ld", &pages, &resident) != 2) {
			resident = 0;
		}
		fclose(f);
	}
	return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The shared library loaded apart from this program's copy, and its entry
// points for making and freeing a chunk; in a forked child, which exits
// 3 or 4 when it cannot be had.
struct loaded {
	void *handle;
	void *(*make)(const void *, size_t);
	int (*release)(void *, const char *);
};

loaded load_library()
{
	loaded l{dlopen(KORVI_SHARED_LIB, RTLD_NOW | RTLD_LOCAL), nullptr, nullptr};
	if (l.handle == nullptr) {
		_exit(3);
	}
	l.make = (void *(*)(const void *, size_t))dlsym(l.handle, "_hpool");
	l.release = (int (*)(void *, const char *))dlsym(l.handle, "_hpool_free");
	if (l.make == nullptr || l.release == nullptr) {
		_exit(4);
	}
	return l;
}

// Waits up to timeout_s (which only a hang reaches) for pid; what became
// of it, "exit 0" when all went well. A hung process is killed.
std::string outcome(pid_t pid, int timeout_s)
{
	const time_t until = time(nullptr) + timeout_s;
	for (;;) {
		int status = 0;
		const pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid) {
			if (WIFEXITED(status)) {
				return "exit " + std::to_string(WEXITSTATUS(status));
			}
			return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "?";
		}
		if (r < 0) {
			return "lost";
		}
		if (time(nullptr) > until) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return "hung";
		}
		struct timespec ts = {0, 1000000};
		nanosleep(&ts, nullptr);
	}
}

std::string run_helper(const char *scenario)
{
	char exe[] = KORVI_HPOOL_HELPER;
	std::string arg = scenario;
	char *argv[] = {exe, arg.data(), nullptr};
	pid_t pid;
	if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) {
		return "not started";
	}
	return outcome(pid, 600);
}

// Forks from threads of a process that has made only large chunks, while
// others free them: every child goes on (the helper bounds each wait).
TEST(Process, ForksOfALargeOnlyProcessGoOn)
{
#if KORVI_TEST_ASAN
	// Under AddressSanitizer the allocator keeps nothing and takes none of
	// its locks for large chunks, and the sanitizer's own heap (of clang
	// 14) takes no lock around a fork: a child may hang in it.
	GTEST_SKIP() << "no lock of the allocator's on this path under AddressSanitizer";
#endif
	EXPECT_EQ(run_helper("large-fork"), "exit 0");
}

// A burst of small and large chunks leaves the process with one thread.
TEST(Process, ABurstStartsNoThread)
{
	EXPECT_EQ(run_helper("threads"), "exit 0");
}

// Allocating under a sandbox that ends the process on any open of a file.
TEST(Process, AllocatesWithoutOpeningAFile)
{
	EXPECT_EQ(run_helper("no-open"), "exit 0");
}

// The shared library loaded, a large chunk made and freed (which the
// allocator may keep), the library unloaded: 200 times, each in a child
// that lives on a while afterwards, twenty at a time. None may crash.
TEST(Process, UnloadedAfterKeepingALargeChunk)
{
	int failed = 0;
	std::string last;
	for (int batch = 0; batch < 10; batch++) {
		pid_t pids[20];
		for (pid_t &pid : pids) {
			pid = fork();
			ASSERT_GE(pid, 0);
			if (pid != 0) {
				continue;
			}
			const loaded lib = load_library();
			auto make = lib.make;
			auto release = lib.release;
			void *p = make(nullptr, size_t(1) << 20);
			if (p == nullptr) {
				_exit(5);
			}
			memset(p, 1, 4096);
			release(p, "unload test");
			dlclose(lib.handle);
			// what would still run of the library runs now
			struct timespec ts = {0, 50 * 1000000};
			nanosleep(&ts, nullptr);
			_exit(0);
		}
		for (pid_t pid : pids) {
			const std::string o = outcome(pid, 120);
			if (o != "exit 0") {
				failed++;
				last = o;
			}
		}
	}
	EXPECT_EQ(failed, 0) << "last: " << last;
}

// The reserve lives in the library's static data: a program that loads
// the library, uses it from a thread it joins and unloads it, again and
// again, holds no more at the end than after the first round. Each round
// makes 200,000 chunks of 64 bytes and 16 of 1 MiB under one parent and
// frees the parent (the reserve then holds slabs and large blocks).
TEST(Process, UnloadGivesTheReserveBack)
{
#if KORVI_TEST_ASAN || KORVI_TEST_TSAN
	// nothing is kept under AddressSanitizer, whose own heap holds what
	// was freed (its quarantine); ThreadSanitizer's runtime keeps state of
	// its own for each load (about 1 MiB a round here). Either grows the
	// resident set by itself.
	GTEST_SKIP() << "the sanitizer's runtime holds memory of its own";
#endif
	constexpr int rounds = 20;
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(fds[0]);
		long rss[rounds];
		for (long &r : rss) {
			const loaded lib = load_library();
			auto make = lib.make;
			auto release = lib.release;
			bool made = true;
			std::thread user([&] {
				void *parent = make(nullptr, 0);
				for (int i = 0; i < 200000 && made; i++) {
					made = make(parent, 64) != nullptr;
				}
				for (int i = 0; i < 16 && made; i++) {
					void *p = make(parent, size_t(1) << 20);
					made = p != nullptr;
					if (made) {
						memset(p, 1, size_t(1) << 20);
					}
				}
				release(parent, "unload rounds");
			});
			user.join();
			if (!made || dlclose(lib.handle) != 0) {
				_exit(5);
			}
			r = resident_kib();
		}
		const ssize_t n = write(fds[1], rss, sizeof rss);
		_exit(n == ssize_t(sizeof rss) ? 0 : 6);
	}
	close(fds[1]);
	long rss[rounds] = {};
	size_t got = 0;
	while (got < sizeof rss) {
		const ssize_t n = read(fds[0], (char *)rss + got, sizeof rss - got);
		if (n <= 0) {
			break;
		}
		got += size_t(n);
	}
	close(fds[0]);
	ASSERT_EQ(outcome(pid, 300), "exit 0");
	ASSERT_EQ(got, sizeof rss);
	std::string figures;
	for (long r : rss) {
		figures += std::to_string(r / 1024) + " ";
	}
	printf("resident MiB after each round: %s\n", figures.c_str());
	// a few MiB for the system allocator's own heap and the loader
	EXPECT_LE(rss[rounds - 1] - rss[0], 4 * 1024) << figures;
}

} // namespace
