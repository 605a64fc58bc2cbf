/*
 * Runs the system-call wrappers against real sockets, pipes, timers, signals and child processes.
 * Short writes and interrupted waits are provoked with small socket buffers, reader threads and an
 * alarm. Tests that would disturb the whole process, by closing stdin or reaping children, run in
 * a death-test child that reports through its exit code; the other signal tests put the handler or
 * the mask back. The iovec helpers at the end need only memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <korvi/util_sys.h>

namespace {

// Owns both ends of a connected pair and closes them when the test leaves its scope, also through
// an ASSERT. The -1 defaults keep the destructor from closing anything if socketpair failed.
struct SocketPair {
	int fd[2] = {-1, -1};
	SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~SocketPair()
	{
		for (int f : fd)
			if (f != -1)
				close(f);
	}
};

TEST(FdMode, Blocking)
{
	SocketPair sp;
	EXPECT_EQ(set_blocking(sp.fd[0], false), 0);
	EXPECT_NE(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK, 0);
	char c;
	// Nothing has been sent, so only a descriptor that really is non-blocking returns here; a
	// blocking one would hang.
	EXPECT_EQ(read(sp.fd[0], &c, 1), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(set_blocking(sp.fd[0], true), 0);
	EXPECT_EQ(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK, 0);

	// Duplicating and closing gives a number that is no longer open, which makes both wrappers
	// take their error path.
	int closed = dup(0);
	close(closed);
	EXPECT_EQ(set_blocking(closed, true), -1);
	EXPECT_FALSE(smb_set_close_on_exec(closed));
}

TEST(FdMode, CloseOnExecKeepsOtherFlags)
{
	SocketPair sp;
	// The flags have to start at zero for the exact comparison below to show what the call added.
	ASSERT_EQ(fcntl(sp.fd[0], F_GETFD), 0);
	EXPECT_TRUE(smb_set_close_on_exec(sp.fd[0]));
	EXPECT_EQ(fcntl(sp.fd[0], F_GETFD), FD_CLOEXEC);
}

TEST(FdMode, CloseLowFdPointsAtTheNullDevice)
{
	SocketPair sp;
	// A duplicate is used so that the pair's destructor does not close the same number a second
	// time.
	int fd = dup(sp.fd[0]);
	ASSERT_GE(fd, 0);
	// The number stays in use, now on the null device, so a later open cannot be given it. The
	// write and the read below show that it is open for both.
	EXPECT_EQ(close_low_fd(fd), 0);
	EXPECT_EQ(write(fd, "x", 1), 1); // the null device swallows it
	char c;
	EXPECT_EQ(read(fd, &c, 1), 0);
	close(fd);
}

TEST(FdModeDeathTest, CloseLowFdOnAClosedStdin)
{
	// With 0 already closed, the next open returns 0 itself, so the helper meets the case where
	// the new descriptor is the wanted one. Comparing st_rdev shows that it is the null device.
	EXPECT_EXIT(
	        {
		        close(0);
		        int ret = close_low_fd(0);
		        struct stat st;
		        struct stat null_st;
		        fstat(0, &st);
		        stat("/dev/null", &null_st);
		        _exit(ret == 0 && st.st_rdev == null_st.st_rdev ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "");
}

TEST(Syscalls, WriteDataKeepsWritingShortWrites)
{
	SocketPair sp;
	// A small send buffer against a megabyte of data keeps the write from completing in one go.
	int sndbuf = 4096;
	setsockopt(sp.fd[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	std::string data(1 << 20, '\0');
	// The bytes repeat only every 256 positions, so most lost, doubled or shifted pieces would
	// show in the comparison.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 7);
	std::string got;
	// The reader has to run alongside the write, which would otherwise block for good once the
	// buffers are full. The main thread looks at got only after the join.
	std::thread reader([&] {
		char buf[1000]; // small reads force many partial writes
		while (got.size() < data.size()) {
			ssize_t n = read(sp.fd[0], buf, sizeof(buf));
			if (n <= 0)
				break;
			got.append(buf, (size_t)n);
		}
	});
	EXPECT_EQ(write_data(sp.fd[1], data.data(), data.size()), (ssize_t)data.size());
	reader.join();
	EXPECT_EQ(got, data);
}

TEST(Syscalls, WriteDataIovLeavesTheCallersVectorAlone)
{
	SocketPair sp;
	int sndbuf = 4096;
	setsockopt(sp.fd[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	// A five-byte piece between two large ones makes the writer carry on both inside an entry and
	// across entry borders.
	std::string a(300000, 'a'), b(5, 'b'), c(300000, 'c');
	struct iovec iov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
	// Resuming after a short write means moving bases and lengths forward. This snapshot shows
	// that it happens on a copy and not in the caller's array.
	struct iovec orig[3];
	memcpy(orig, iov, sizeof(iov));
	size_t total = a.size() + b.size() + c.size();
	std::string got;
	std::thread reader([&] {
		char buf[4096];
		while (got.size() < total) {
			ssize_t n = read(sp.fd[0], buf, sizeof(buf));
			if (n <= 0)
				break;
			got.append(buf, (size_t)n);
		}
	});
	EXPECT_EQ(write_data_iov(sp.fd[1], iov, 3), (ssize_t)total);
	reader.join();
	EXPECT_EQ(got, a + b + c);
	EXPECT_EQ(memcmp(orig, iov, sizeof(iov)), 0);
}

TEST(Syscalls, WriteDataIovOverflow)
{
	SocketPair sp;
	char x = 'x';
	// Each length is half the range of size_t, so the sum wraps to exactly 0. The total has to be
	// checked before any write, as each entry really points at a single byte.
	struct iovec iov[2] = {{&x, SIZE_MAX / 2 + 1}, {&x, SIZE_MAX / 2 + 1}};
	errno = 0;
	EXPECT_EQ(write_data_iov(sp.fd[1], iov, 2), -1);
	EXPECT_EQ(errno, EINVAL);
	char c;
	EXPECT_EQ(recv(sp.fd[0], &c, 1, MSG_DONTWAIT), -1); // nothing was written
}

TEST(Syscalls, ReadData)
{
	SocketPair sp;
	ASSERT_EQ(write(sp.fd[1], "abcd", 4), 4);
	// Ends the stream after four bytes while ten are asked for. The result is then 0 and not 4,
	// although the four bytes are already in buf.
	shutdown(sp.fd[1], SHUT_WR);
	char buf[10] = {};
	EXPECT_EQ(read_data(sp.fd[0], buf, 10), 0); // end of file came first
	EXPECT_STREQ(buf, "abcd");

	SocketPair sp2;
	ASSERT_EQ(write(sp2.fd[1], "0123456789", 10), 10);
	EXPECT_EQ(read_data(sp2.fd[0], buf, 10), 10);
	EXPECT_EQ(read_data(-1, buf, 1), -1);
}

TEST(Syscalls, ReadRetriesEagainPreadDoesNot)
{
	SocketPair sp;
	// The writer waits 50 ms, so the first reads find the socket empty and get EAGAIN.
	set_blocking(sp.fd[0], false);
	std::thread writer([&] {
		usleep(50000);
		EXPECT_EQ(write(sp.fd[1], "z", 1), 1);
	});
	char c = 0;
	EXPECT_EQ(sys_read(sp.fd[0], &c, 1), 1); // spins through EAGAIN
	writer.join();
	EXPECT_EQ(c, 'z');

	// A pipe has no file position, so pread fails at once with ESPIPE.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	fcntl(p[0], F_SETFL, O_NONBLOCK);
	EXPECT_EQ(sys_pread(p[0], &c, 1, 0), -1);
	EXPECT_EQ(errno, ESPIPE);
	close(p[0]);
	close(p[1]);
}

std::atomic<int> alarms{0};
struct timespec alarm_at;
void on_alarm(int)
{
	clock_gettime(CLOCK_MONOTONIC, &alarm_at);
	alarms++;
}

// The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1000 - 800 =
// 200 ms.
long ms_between(const struct timespec &a, const struct timespec &b)
{
	return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

TEST(Syscalls, PollRestartsWithTheRemainingTime)
{
	SocketPair sp;
	alarms = 0;
	// The handler must be in place before the timer starts, since SIGALRM by default ends the
	// process.
	void (*old)(int) = CatchSignal(SIGALRM, on_alarm);
	struct pollfd pfd = {sp.fd[0], POLLIN, 0};
	// The alarm half way: a poll restarted with the whole second again
	// would end a second after the alarm, the right one half a second
	// after it, so a loaded machine has half a second of room.
	struct itimerval it = {};
	it.it_value.tv_usec = 500000;
	setitimer(ITIMER_REAL, &it, nullptr);
	struct timespec start, end;
	clock_gettime(CLOCK_MONOTONIC, &start);
	// The signal must not surface as EINTR: the call returns 0 as for a plain timeout, after about
	// one second in all.
	EXPECT_EQ(sys_poll_intr(&pfd, 1, 1000), 0);
	clock_gettime(CLOCK_MONOTONIC, &end);
	CatchSignal(SIGALRM, old);
	EXPECT_EQ(alarms.load(), 1);
	EXPECT_GE(ms_between(start, end), 950);
	EXPECT_LT(ms_between(alarm_at, end), 1000);
}

TEST(Syscalls, GetnameinfoAcceptsTheStorageSize)
{
	struct sockaddr_storage ss = {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	sin->sin_port = htons(445);
	sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	char host[64], serv[16];
	// The length passed is that of the whole storage and not of the IPv4 address in it, which a
	// caller that keeps addresses in sockaddr_storage would naturally pass.
	EXPECT_EQ(sys_getnameinfo((struct sockaddr *)&ss, sizeof(ss), host, sizeof(host), serv, sizeof(serv),
	                          NI_NUMERICHOST | NI_NUMERICSERV),
	          0);
	EXPECT_STREQ(host, "127.0.0.1");
	EXPECT_STREQ(serv, "445");

	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
	// Clears the IPv4 address before the same storage is used for IPv6.
	memset(&ss, 0, sizeof(ss));
	sin6->sin6_family = AF_INET6;
	sin6->sin6_addr = in6addr_loopback;
	EXPECT_EQ(sys_getnameinfo((struct sockaddr *)&ss, sizeof(ss), host, sizeof(host), nullptr, 0, NI_NUMERICHOST),
	          0);
	EXPECT_STREQ(host, "::1");
}

TEST(Syscalls, IdSwitching)
{
	// Cleared first so that ENOSYS can only come from the call that follows.
	errno = 0;
	EXPECT_EQ(korvi_setuidx(0, 0), -1);
	EXPECT_EQ(errno, ENOSYS);
	errno = 0;
	EXPECT_EQ(korvi_setgidx(0, 0), -1);
	EXPECT_EQ(errno, ENOSYS);
	// Setting the ids one already has succeeds for anyone.
	EXPECT_EQ(korvi_seteuid(geteuid()), 0);
	EXPECT_EQ(korvi_setegid(getegid()), 0);
	// An id of -1 means "leave unchanged", so these calls need no privilege and do not alter the
	// test process.
	EXPECT_EQ(korvi_setresuid((uid_t)-1, (uid_t)-1, (uid_t)-1), 0);
	EXPECT_EQ(korvi_setresgid((gid_t)-1, (gid_t)-1, (gid_t)-1), 0);
	EXPECT_EQ(korvi_setreuid((uid_t)-1, (uid_t)-1), 0);
	EXPECT_EQ(korvi_setregid((gid_t)-1, (gid_t)-1), 0);
}

void dummy_handler(int) {}

TEST(Signals, RestartFlagExceptForAlarm)
{
	struct sigaction act;
	// CatchSignal returns the handler it replaces, which is kept to be put back at the end.
	void (*old_alrm)(int) = CatchSignal(SIGALRM, dummy_handler);
	sigaction(SIGALRM, nullptr, &act);
	EXPECT_EQ(act.sa_handler, dummy_handler);
	// Without SA_RESTART an alarm can break a blocking call off with EINTR; SIGTERM below does get
	// the flag.
	EXPECT_EQ(act.sa_flags & SA_RESTART, 0);
	EXPECT_TRUE(sigismember(&act.sa_mask, SIGALRM));
	EXPECT_EQ(CatchSignal(SIGALRM, old_alrm), dummy_handler);

	void (*old_term)(int) = CatchSignal(SIGTERM, dummy_handler);
	sigaction(SIGTERM, nullptr, &act);
	EXPECT_NE(act.sa_flags & SA_RESTART, 0);
	CatchSignal(SIGTERM, old_term);
}

TEST(Signals, BlockAndUnblock)
{
	sigset_t set;
	BlockSignals(true, SIGUSR2);
	// With a null set this only reads the current mask, and the first argument has no effect.
	sigprocmask(SIG_BLOCK, nullptr, &set);
	EXPECT_TRUE(sigismember(&set, SIGUSR2));
	BlockSignals(false, SIGUSR2);
	sigprocmask(SIG_BLOCK, nullptr, &set);
	EXPECT_FALSE(sigismember(&set, SIGUSR2));
}

TEST(SignalsDeathTest, CatchChildReapsEveryFinishedChild)
{
	// Pending SIGCHLDs do not queue, so two ended children leave just one signal. WNOWAIT waits
	// for each end without reaping it. ECHILD from the last waitpid then shows that the handler
	// took both.
	EXPECT_EXIT(
	        {
		        // Both children end while SIGCHLD is blocked, so one handler run
		        // has to reap the two of them.
		        BlockSignals(true, SIGCHLD);
		        CatchChild();
		        pid_t a = fork();
		        if (a == 0)
			        _exit(0);
		        pid_t b = fork();
		        if (b == 0)
			        _exit(0);
		        // both ended (still unreaped), then the one SIGCHLD pending
		        // runs its handler as the mask drops
		        siginfo_t si;
		        waitid(P_PID, (id_t)a, &si, WEXITED | WNOWAIT);
		        waitid(P_PID, (id_t)b, &si, WEXITED | WNOWAIT);
		        BlockSignals(false, SIGCHLD);
		        bool reaped = waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
		        _exit(reaped ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "");
}

TEST(SignalsDeathTest, CatchChildLeaveStatusKeepsTheStatus)
{
	// If the handler reaped the child, waitpid would fail with ECHILD. Getting the exit code 9
	// shows that the status was left for the caller.
	EXPECT_EXIT(
	        {
		        CatchChildLeaveStatus();
		        pid_t a = fork();
		        if (a == 0)
			        _exit(9);
		        // the child has ended and its SIGCHLD's handler has run (as
		        // this call returns) before the status is asked for
		        siginfo_t si;
		        waitid(P_PID, (id_t)a, &si, WEXITED | WNOWAIT);
		        int status = 0;
		        bool ok = waitpid(a, &status, 0) == a && WEXITSTATUS(status) == 9;
		        _exit(ok ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "");
}

TEST(Iov, BufferAndLength)
{
	char a[] = "abc", b[] = "defg", c[] = "hijkl";
	struct iovec iov[3] = {{a, 3}, {b, 4}, {c, 5}};
	uint8_t buf[8] = {};
	// The result is the full length 3 + 4 + 5 = 12 even though buf holds 8, so a result above the
	// buffer size tells the caller that data is missing. The third entry does not fit and is not
	// copied in part, so buf[7] stays 0.
	EXPECT_EQ(iov_buf(iov, 3, buf, sizeof(buf)), 12);
	EXPECT_EQ(memcmp(buf, "abcdefg", 7), 0);
	EXPECT_EQ(buf[7], 0);
	EXPECT_EQ(iov_buflen(iov, 3), 12);
	EXPECT_EQ(iov_buflen(iov, 0), 0);
	// The sum passes SIZE_MAX and is reported as -1 instead of wrapping to 0.
	struct iovec huge[2] = {{a, SIZE_MAX}, {b, 1}};
	EXPECT_EQ(iov_buflen(huge, 2), -1);
}

TEST(Iov, Advance)
{
	char data[12];
	// The two empty entries sit right where 3 + 5 = 8 bytes end. Advancing by 8 must step over
	// them too, leaving one entry of 4 bytes at data + 8.
	auto make = [&](std::vector<struct iovec> &v) {
		v = {{data, 3}, {data + 3, 5}, {data + 8, 0}, {data + 8, 0}, {data + 8, 4}};
	};
	std::vector<struct iovec> v;
	struct {
		size_t n;
		bool ok;
		int count;
		size_t first_len;
		char *first_base;
	} cases[] = {
	        {0, true, 5, 3, data},     {8, true, 1, 4, data + 8}, {9, true, 1, 3, data + 9},
	        {2, true, 5, 1, data + 2}, {12, true, 0, 0, nullptr}, {13, false, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		// Rebuilt for each case because advancing changes the entries in place: after 2 bytes the
		// first one has length 1 and starts at data + 2.
		make(v);
		struct iovec *iov = v.data();
		int cnt = (int)v.size();
		EXPECT_EQ(iov_advance(&iov, &cnt, c.n), c.ok) << c.n;
		// When asked to go past the 12 bytes, only the false result is checked, not the state of
		// the vector.
		if (!c.ok)
			continue;
		EXPECT_EQ(cnt, c.count) << c.n;
		if (cnt > 0) {
			EXPECT_EQ(iov[0].iov_len, c.first_len) << c.n;
			EXPECT_EQ(iov[0].iov_base, c.first_base) << c.n;
		}
	}
}

} // namespace
