// A server that stops answering (impacket, SIGSTOP) bounds every call by the
// context's time-out, however many requests the call makes: a stat on an
// idle cached connection (probe, shut-down, a new connection's negotiate)
// and on a fresh one, a read that stops mid-file and the close after it.
// Once the server goes on, the next call connects anew.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "smbc/internal.h"
#include "smbc/smbc_fixture.h"

namespace {

using namespace korvi::smbc::test;

constexpr int timeout_ms = 2000;

// The state letter of /proc/PID/stat ('T' once stopped).
char process_state(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	size_t paren = text.rfind(')');
	return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// Stops the peer's process, and returns once it is stopped (a signal is
// delivered after kill returns: a request sent at once could still be
// answered); continues it when it goes, so that the peer's own teardown
// can end it.
struct stopped {
	pid_t pid;
	explicit stopped(pid_t p) : pid(p)
	{
		EXPECT_EQ(kill(pid, SIGSTOP), 0);
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (process_state(pid) != 'T' && std::chrono::steady_clock::now() < until)
			std::this_thread::yield();
		EXPECT_EQ(process_state(pid), 'T');
	}
	~stopped() { kill(pid, SIGCONT); }
};

template <typename F>
double seconds_of(F f)
{
	auto t0 = std::chrono::steady_clock::now();
	f();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class TimeoutPeer : public ::testing::TestWithParam<peer_kind> {};

TEST_P(TimeoutPeer, ACallEndsWithinItsTimeOutOnAStoppedServer)
{
	smbc_peer peer(GetParam());
	peer.dir.write("f.txt", "hello\n");
	peer.dir.write("big.bin", std::string(4 << 20, 'x'));
	ASSERT_TRUE(peer.start());
	smbc_ctx c(GetParam());
	smbc_setTimeout(c, timeout_ms);
	auto stat_ = [&](struct stat *st) { return smbc_getFunctionStat(c)(c, peer.url("/f.txt").c_str(), st); };
	struct stat st = {};
	ASSERT_EQ(stat_(&st), 0) << strerror(errno);
	ASSERT_NE(c->internal->servers, nullptr);

	const double bound = 1.2 * timeout_ms / 1000;
	for (bool idle : {true, false}) {
		SCOPED_TRACE(idle ? "idle connection (probed first)" : "connection probed just now");
		SMBCSRV *srv = c->internal->servers;
		if (idle) {
			srv->last_echo -= timeout_ms / 1000 + 2;
		} else {
			srv->last_echo = 0;
			ASSERT_EQ(stat_(&st), 0) << strerror(errno);
		}
		int rc = 0, err = 0;
		double took;
		{
			stopped s(peer.impacket.pid);
			took = seconds_of([&] {
				rc = stat_(&st);
				err = errno;
			});
		}
		printf("stat on a stopped server (%s, %s): %.2f s\n", peer_name(GetParam()),
		       idle ? "idle" : "fresh", took);
		EXPECT_EQ(rc, -1);
		EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
		EXPECT_LT(took, bound);
		// The server goes on: the next call connects anew and succeeds.
		ASSERT_EQ(stat_(&st), 0) << strerror(errno);
		EXPECT_EQ(st.st_size, 6);
	}

	// A read that stops mid-file, and the close after it.
	SMBCFILE *f = smbc_getFunctionOpen(c)(c, peer.url("/big.bin").c_str(), O_RDONLY, 0);
	ASSERT_NE(f, nullptr) << strerror(errno);
	std::string buf(1 << 20, '\0');
	ASSERT_EQ(smbc_getFunctionRead(c)(c, f, buf.data(), buf.size()), ssize_t(buf.size())) << strerror(errno);
	ssize_t got = 0;
	int read_err = 0, close_rc = 0;
	double read_took, close_took;
	{
		stopped s(peer.impacket.pid);
		read_took = seconds_of([&] {
			got = smbc_getFunctionRead(c)(c, f, buf.data(), buf.size());
			read_err = errno;
		});
		close_took = seconds_of([&] { close_rc = smbc_getFunctionClose(c)(c, f); });
	}
	printf("read, close on a stopped server (%s): %.2f s, %.2f s\n", peer_name(GetParam()), read_took,
	       close_took);
	EXPECT_EQ(got, -1);
	EXPECT_EQ(read_err, ETIMEDOUT) << strerror(read_err);
	EXPECT_LT(read_took, bound);
	EXPECT_LT(close_took, bound);
	EXPECT_EQ(close_rc, -1);
	EXPECT_EQ(c->internal->files, nullptr);
	ASSERT_EQ(stat_(&st), 0) << strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TimeoutPeer,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2),
                         [](const ::testing::TestParamInfo<peer_kind> &i) { return std::string(peer_name(i.param)); });

} // namespace
