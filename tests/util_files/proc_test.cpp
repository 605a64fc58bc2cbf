/*
 * Checks the process helpers: bitmaps, disk usage, pid files, password input and daemon start.
 * Whatever would block, exit or change descriptors runs in a forked child, and the parent judges
 * it by exit status, pipe or lock. The pid file tests rest on one rule: the lock on the file, not
 * the number in it, decides whether a daemon is running. The password tests go through Pty, which
 * plays the user at a pseudo-terminal.
 */
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/util_pidfile.h>
#include <korvi/util_proc.h>

#include "common/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using korvi::test::temp_dir;

TEST(Bitmap, SetClearFindCopy)
{
	void *ctx = hpool_named_const(nullptr, 0, "bitmap test");
	struct bitmap *b = bitmap_hpool(ctx, 100);
	ASSERT_NE(b, nullptr);
	// Bit 5 stays the single clear one. A search from 70 finds nothing up to 99, goes on at 0 and
	// stops at 5.
	for (unsigned i = 0; i < 100; i++)
		if (i != 5) {
			ASSERT_TRUE(bitmap_set(b, i));
		}
	EXPECT_EQ(bitmap_find(b, 70), 5) << "wraps around";
	EXPECT_EQ(bitmap_find(b, 0), 5);
	EXPECT_FALSE(bitmap_set(b, 100));
	EXPECT_FALSE(bitmap_clear(b, 100));
	EXPECT_FALSE(bitmap_query(b, 100));
	ASSERT_TRUE(bitmap_set(b, 5));
	// With each bit set there is nothing to find, and the answer is -1.
	EXPECT_EQ(bitmap_find(b, 3), -1);
	ASSERT_TRUE(bitmap_clear(b, 99));
	EXPECT_EQ(bitmap_find(b, 200), 99) << "start beyond n begins at 0";

	struct bitmap *small = bitmap_hpool(ctx, 40);
	// The copy is limited to the smaller map and returns the number of bits copied, 40 of 100.
	EXPECT_EQ(bitmap_copy(small, b), 40);
	EXPECT_TRUE(bitmap_query(small, 39));
	// A map of no bits is still a valid object, but a search in it fails.
	struct bitmap *empty = bitmap_hpool(ctx, 0);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(bitmap_find(empty, 0), -1);
	EXPECT_DEATH(bitmap_copy(b, b), "");
	hpool_free(ctx);
}

TEST(FsUsage, AgreesWithStat)
{
	uint64_t dfree = 0, dsize = 0;
	ASSERT_EQ(sys_fsusage("/tmp", &dfree, &dsize), 0);
	FILE *p = popen("stat -f -c '%S %b %a' /tmp", "r");
	ASSERT_NE(p, nullptr);
	unsigned long long bsize, blocks, avail;
	ASSERT_EQ(fscanf(p, "%llu %llu %llu", &bsize, &blocks, &avail), 3);
	pclose(p);
	// Converts file system blocks to units of 512 bytes, as sys_fsusage() reports them: with
	// blocks of 4096 bytes, 10 blocks become 80 units.
	auto units = [&](unsigned long long n) { return bsize >= 512 ? n * (bsize / 512) : (n + 1) / (512 / bsize); };
	EXPECT_EQ(dsize, units(blocks));
	// Free space moves while the test runs (other tests write databases of
	// several MB to /tmp at the same time); a wrong unit would be off by a
	// factor, far beyond the 1 GiB allowed here.
	uint64_t want = units(avail);
	// Both values are unsigned, so the smaller is taken from the larger to keep the difference
	// from wrapping. 2097152 units of 512 bytes are 1 GiB.
	EXPECT_LT(dfree > want ? dfree - want : want - dfree, 2097152u);
	EXPECT_EQ(sys_fsusage("/no/such/path", &dfree, &dsize), -1);
}

TEST(PidFile, StaleAndInvalidFilesAreDeleted)
{
	temp_dir tmp("proc");
	ASSERT_TRUE(tmp.ok());
	const std::string &dir = tmp.path();
	std::string path = dir + "/d.pid";
	EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), 0);

	const char *contents[] = {"garbage\n", "-5\n", "0\n", ""};
	for (const char *c : contents) {
		FILE *f = fopen(path.c_str(), "w");
		fputs(c, f);
		fclose(f);
		// Text that gives no positive pid counts as stale: the answer is 0 and the file goes away.
		EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), 0) << c;
		EXPECT_NE(access(path.c_str(), F_OK), 0) << "deleted: '" << c << "'";
	}
	// A live process that holds no lock on the file.
	FILE *f = fopen(path.c_str(), "w");
	// The pid is that of this running test, so a check for a living process alone would wrongly
	// report a daemon.
	fprintf(f, "%d\n", static_cast<int>(getpid()));
	fclose(f);
	EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), 0);
	EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(PidFile, SecondProcessSeesTheLock)
{
	temp_dir tmp("proc");
	ASSERT_TRUE(tmp.ok());
	const std::string &dir = tmp.path();
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t daemon = fork();
	if (daemon == 0) {
		pidfile_create(dir.c_str(), "d");
		// The byte is sent after the file is created and locked. The parent waits for it,
		// otherwise it could look before the lock exists.
		if (write(ready[1], "x", 1) != 1)
			_exit(2);
		pause();
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), daemon);

	pid_t second = fork();
	if (second == 0) {
		// Expected to exit with status 1 inside pidfile_create(); reaching the _exit(0) below
		// means that the second start was let through.
		pidfile_create(dir.c_str(), "d");
		_exit(0);
	}
	int status;
	waitpid(second, &status, 0);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 1) << "refused to start twice";

	kill(daemon, SIGKILL);
	// Waiting makes sure the process is gone and the kernel has dropped its lock before the file
	// is checked again.
	waitpid(daemon, &status, 0);
	EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), 0) << "the daemon died";
	EXPECT_NE(access((dir + "/d.pid").c_str(), F_OK), 0);

	pidfile_create(dir.c_str(), "self");
	EXPECT_EQ(access((dir + "/self.pid").c_str(), F_OK), 0);
	pidfile_unlink(dir.c_str(), "self");
	EXPECT_NE(access((dir + "/self.pid").c_str(), F_OK), 0);
	pidfile_unlink(dir.c_str(), "self"); // only logged
	close(ready[0]);
	close(ready[1]);
}

// A pid file that can be neither read as one nor deleted (here a
// directory of that name) must end the start with status 1, not keep it
// retrying.
TEST(PidFile, UndeletableFileEndsTheStart)
{
	temp_dir tmp("proc");
	ASSERT_TRUE(tmp.ok());
	const std::string &dir = tmp.path();
	ASSERT_EQ(mkdir((dir + "/d.pid").c_str(), 0755), 0);
	// EXPECT_EXIT runs the call in a child process, so its exit doesn't end the test program.
	EXPECT_EXIT(pidfile_create(dir.c_str(), "d"), ::testing::ExitedWithCode(1), "");
	rmdir((dir + "/d.pid").c_str());
}

// A daemon that has created and locked its file but not yet written its
// pid must not lose the file to a second start.
TEST(PidFile, EmptyLockedFileIsNotStale)
{
	temp_dir tmp("proc");
	ASSERT_TRUE(tmp.ok());
	const std::string &dir = tmp.path();
	std::string path = dir + "/d.pid";
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t starting = fork();
	if (starting == 0) {
		int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
		// The braces zero the start offset, so the lock covers the first byte. A lock may lie
		// beyond the end of a file, which is why the empty file can be locked.
		struct flock lock {};
		lock.l_type = F_WRLCK;
		lock.l_whence = SEEK_SET;
		lock.l_len = 1;
		if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || write(ready[1], "x", 1) != 1)
			_exit(2);
		pause();
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	// The file holds no number, so the pid can only come from the kernel's record of who owns the
	// lock.
	EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), starting);
	EXPECT_EQ(access(path.c_str(), F_OK), 0) << "kept";
	kill(starting, SIGKILL);
	waitpid(starting, nullptr, 0);
	EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), 0);
	EXPECT_NE(access(path.c_str(), F_OK), 0);
	close(ready[0]);
	close(ready[1]);
}

// An open-file-description lock names no holder: the answer is still a
// pid or 0 (never -1, which kill() takes as every process), and the file,
// held by someone, stays, so a second start still refuses.
TEST(PidFile, HolderThatCannotBeNamed)
{
	temp_dir tmp("proc");
	ASSERT_TRUE(tmp.ok());
	const std::string &dir = tmp.path();
	std::string path = dir + "/d.pid";
	for (const char *contents : {"", "garbage\n"}) {
		// O_EXCL also proves that the round before has removed its file.
		int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, contents, strlen(contents)), static_cast<ssize_t>(strlen(contents)));
		// The zeroed structure matters here: F_OFD_SETLK demands that l_pid is 0.
		struct flock lock {};
		lock.l_type = F_WRLCK;
		lock.l_whence = SEEK_SET;
		lock.l_len = 1;
		ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
		EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), 0) << contents;
		EXPECT_EQ(access(path.c_str(), F_OK), 0) << "kept: '" << contents << "'";
		EXPECT_EXIT(pidfile_create(dir.c_str(), "d"), ::testing::ExitedWithCode(1), "");
		// The lock belongs to the open file, not to the process, and goes with the last descriptor
		// for it. The children of EXPECT_EXIT have ended by now, so this close releases it.
		close(fd);
		EXPECT_EQ(pidfile_pid(dir.c_str(), "d"), 0);
		EXPECT_NE(access(path.c_str(), F_OK), 0) << "stale once released";
	}
}

// Drives korvi_getpass in a child on a pseudo-terminal.
class Pty {
public:
	pid_t pid = -1;
	int master = -1;
	// A pipe beside the terminal carries the child's result, so it can't mix with prompts or
	// echoed input.
	int result[2] = {-1, -1};

	template <typename F>
	void start(F child_body)
	{
		ASSERT_EQ(pipe(result), 0);
		// In the child, the terminal becomes standard input, output and error, so the code under
		// test talks to master.
		pid = forkpty(&master, nullptr, nullptr, nullptr);
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(result[0]);
			std::string out = child_body();
			if (write(result[1], out.data(), out.size()) < 0)
				_exit(3);
			_exit(0);
		}
		// The parent must give up its write end, or finish() would never see the end of the pipe.
		close(result[1]);
	}
	// Reads terminal output until `marker` appears (or 10 s pass); what
	// follows the marker stays for the next call.
	std::string expect(const std::string &marker)
	{
		// 100 rounds of at most 100 ms give the limit of 10 seconds.
		for (int i = 0; i < 100 && pending.find(marker) == std::string::npos; i++) {
			pollfd p{master, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			char buf[256];
			ssize_t n = read(master, buf, sizeof(buf));
			if (n <= 0)
				break;
			pending.append(buf, static_cast<size_t>(n));
			all.append(buf, static_cast<size_t>(n));
		}
		size_t pos = pending.find(marker);
		EXPECT_NE(pos, std::string::npos) << "saw: " << pending;
		std::string seen = pending;
		// Only the text behind the marker is kept. Waiting for the same prompt twice therefore
		// needs it to be printed twice.
		pending = pos == std::string::npos ? "" : pending.substr(pos + marker.size());
		return seen;
	}
	void type(const std::string &s)
	{
		ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
	}
	std::string finish()
	{
		std::string out;
		char buf[256];
		ssize_t n;
		// Reads until the child has closed the pipe by exiting, then reaps it.
		while ((n = read(result[0], buf, sizeof(buf))) > 0)
			out.append(buf, static_cast<size_t>(n));
		int status;
		waitpid(pid, &status, 0);
		close(result[0]);
		// Drain what the terminal still shows.
		pollfd p{master, POLLIN, 0};
		// Ends after 50 ms of silence or when the read fails.
		while (poll(&p, 1, 50) > 0 && (n = read(master, buf, sizeof(buf))) > 0)
			all.append(buf, static_cast<size_t>(n));
		close(master);
		return out;
	}
	// Everything the terminal has shown, never shortened, so that a test can search it for echoed
	// input.
	std::string all;
	std::string pending;
};

TEST(GetPass, EchoOffOnATerminal)
{
	Pty t;
	t.start([] {
		char buf[64] = "";
		int rc = korvi_getpass("Password: ", buf, sizeof(buf), false, false);
		// Looked up in the child after the call, to show that echo is on again.
		struct termios tio;
		tcgetattr(0, &tio);
		bool echo_back = (tio.c_lflag & ECHO) != 0;
		return std::to_string(rc) + ":" + buf + ":" + (echo_back ? "echo" : "noecho");
	});
	t.expect("Password: ");
	t.type("s3cret\n");
	std::string out = t.finish();
	EXPECT_EQ(out, "0:s3cret:echo") << "echo restored afterwards";
	EXPECT_EQ(t.all.find("s3cret"), std::string::npos) << "typed text not echoed: " << t.all;
}

TEST(GetPass, VerifyMismatchAsksAgainAndEmptyKeepsDefault)
{
	Pty t;
	t.start([] {
		char buf[64] = "";
		int rc = korvi_getpass("PW: ", buf, sizeof(buf), false, true);
		return std::to_string(rc) + ":" + buf;
	});
	t.expect("PW: ");
	t.type("one\n");
	// After a mismatch the whole round starts over, first prompt included. The second pair agrees
	// and is returned.
	t.expect("Verifying, please re-enter. PW: ");
	t.type("two\n");
	t.expect("Mismatch - try again");
	t.expect("PW: ");
	t.type("three\n");
	t.expect("Verifying");
	t.type("three\n");
	EXPECT_EQ(t.finish(), "0:three");

	Pty d;
	d.start([] {
		// With the fourth argument true, an empty line leaves the text already in the buffer.
		char buf[16] = "default";
		int rc = korvi_getpass("PW: ", buf, sizeof(buf), true, false);
		return std::to_string(rc) + ":" + buf;
	});
	d.expect("PW: ");
	d.type("\n");
	EXPECT_EQ(d.finish(), "0:default");

	char buf[4];
	EXPECT_EQ(korvi_getpass(nullptr, buf, sizeof(buf), false, false), -1);
	// One byte has room for the terminator alone and is refused.
	EXPECT_EQ(korvi_getpass("x", buf, 1, false, false), -1);
}

TEST(GetPass, EndOfInputFails)
{
	Pty t;
	t.start([] {
		char buf[16] = "old";
		int rc = korvi_getpass("PW: ", buf, sizeof(buf), false, false);
		// The first byte is reported as a number: 0 shows a cleared buffer, where an untouched
		// "old" would give 111.
		return std::to_string(rc) + ":" + std::to_string(buf[0]);
	});
	t.expect("PW: ");
	t.type("\x04"); // end of input on a terminal
	EXPECT_EQ(t.finish(), "-1:0") << "buffer cleared";
}

TEST(Daemon, StatusLinesAndLowFds)
{
	daemon_ready(nullptr);
	daemon_status("test", "running\n");
	pid_t child = fork();
	if (child == 0) {
		// Done in a child, since it replaces descriptor 0 of the whole process.
		close_low_fds(true, false, false);
		char c;
		_exit(read(0, &c, 1) == 0 ? 0 : 1); // the null device: end of file
	}
	int status;
	waitpid(child, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The exit status is 1 whatever error number is passed, here 22.
	EXPECT_EXIT(exit_daemon("no config", 22), ::testing::ExitedWithCode(1), "");
}

} // namespace
