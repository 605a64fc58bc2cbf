#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/status.h>
#include <korvi/platform_smb1.h>
#include <korvi/platform_socket.h>

#include "common/command.h"
#include "common/temp_dir.h"
#include "tsocket/fd_socket_internal.h"
#include "common/tcp_pcap.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct sockaddr_storage v4(const char *a)
{
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	auto *sin = (struct sockaddr_in *)&ss;
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, a, &sin->sin_addr);
	return ss;
}

int listener(uint16_t *port, int backlog)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(s, (struct sockaddr *)&sin, sizeof(sin));
	listen(s, backlog);
	socklen_t l = sizeof(sin);
	getsockname(s, (struct sockaddr *)&sin, &l);
	*port = ntohs(sin.sin_port);
	return s;
}

// Runs fn in a child inside a network namespace of its own with loopback
// up; fn returns 0 on success or a failure code.
bool have_netns()
{
	return geteuid() == 0 && system("command -v ip >/dev/null") == 0;
}

void in_netns(int (*fn)())
{
	if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
		fprintf(stderr, "no network namespace\n");
		_exit(100);
	}
	_exit(fn());
}

std::vector<int> attempt_waits;
void record_attempt(int wait_us)
{
	attempt_waits.push_back(wait_us);
}

int refused_at_once()
{
	uint16_t port;
	int s = listener(&port, 1);
	close(s);
	struct sockaddr_storage ss = v4("127.0.0.1");
	int fd = -1;
	auto start = clock_type::now();
	NTSTATUS status = open_socket_out(&ss, port, 5000, &fd);
	if (!NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_REFUSED) || fd != -1) {
		fprintf(stderr, "status %s\n", nt_errstr(status));
		return 1;
	}
	if (clock_type::now() - start > std::chrono::seconds(1)) {
		return 2;
	}
	// No route at all: unreachable at once.
	struct sockaddr_storage far = v4("10.99.0.1");
	status = open_socket_out(&far, 445, 5000, &fd);
	if (!NT_STATUS_EQUAL(status, NT_STATUS_NETWORK_UNREACHABLE)) {
		fprintf(stderr, "no route: %s\n", nt_errstr(status));
		return 3;
	}
	return 0;
}

TEST(NetNamespace, RefusedAndNoRouteAtOnce)
{
	if (!have_netns()) {
		GTEST_SKIP() << "needs root and ip";
	}
	EXPECT_EXIT(in_netns(refused_at_once), ::testing::ExitedWithCode(0), "");
}

// The accept queue is full, so the kernel drops our SYN; the server makes
// room after 100 ms and the kernel's retransmission then gets through,
// while our attempts keep running with growing waits.
int delayed_accept()
{
	uint16_t port;
	int s = listener(&port, 0);
	struct sockaddr_storage ss = v4("127.0.0.1");
	int filler = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(filler, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
		return 1;
	}
	std::thread server([s] {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		for (int i = 0; i < 2; i++) {
			int c = accept(s, nullptr, nullptr);
			if (c >= 0) {
				close(c);
			}
		}
	});
	attempt_waits.clear();
	korvi::tsocket::set_connect_attempt_observer(record_attempt);
	int fd = -1;
	NTSTATUS status = open_socket_out(&ss, port, 5000, &fd);
	korvi::tsocket::set_connect_attempt_observer(nullptr);
	server.join();
	close(filler);
	close(s);
	if (!NT_STATUS_IS_OK(status) || fd < 0) {
		fprintf(stderr, "status %s\n", nt_errstr(status));
		return 2;
	}
	// Handed over in blocking mode.
	if (fcntl(fd, F_GETFL) & O_NONBLOCK) {
		return 3;
	}
	close(fd);
	const int expected[] = {10000, 15000, 22500, 33750, 50625, 75937, 113905, 170857, 256285, 256285};
	if (attempt_waits.size() < 3) {
		fprintf(stderr, "%zu attempts\n", attempt_waits.size());
		return 4;
	}
	for (size_t i = 0; i < attempt_waits.size() && i < 10; i++) {
		if (attempt_waits[i] != expected[i]) {
			fprintf(stderr, "attempt %zu waited %d\n", i, attempt_waits[i]);
			return 5;
		}
	}
	return 0;
}

TEST(NetNamespace, DelayedAcceptAndBackOff)
{
	if (!have_netns()) {
		GTEST_SKIP() << "needs root and ip";
	}
	EXPECT_EXIT(in_netns(delayed_accept), ::testing::ExitedWithCode(0), "");
}

// Inside a network namespace of its own: a veth pair whose far end has no
// host, so the connect never completes; and the interfaces seen there.
TEST(NetNamespace, TimeoutWithoutAnswerAndSocketClosed)
{
	if (geteuid() != 0 || system("command -v ip >/dev/null") != 0) {
		GTEST_SKIP() << "needs root and ip";
	}
	EXPECT_EXIT(
	        {
		        if (unshare(CLONE_NEWNET) != 0) {
			        fprintf(stderr, "unshare failed\n");
			        _exit(2);
		        }
		        if (system("ip link set lo up && ip link add kv0 type veth peer name kv1 && "
		                   "ip addr add 10.77.0.1/24 dev kv0 && ip link set kv0 up && ip link set kv1 up") !=
		            0) {
			        _exit(3);
		        }
		        attempt_waits.clear();
		        korvi::tsocket::set_connect_attempt_observer(record_attempt);
		        struct sockaddr_storage ss = v4("10.77.0.2");
		        int before = dup(0);
		        close(before);
		        int fd = -1;
		        auto start = clock_type::now();
		        NTSTATUS status = open_socket_out(&ss, 445, 1500, &fd);
		        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)
		                            .count();
		        if (!NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT)) {
			        fprintf(stderr, "status %s\n", nt_errstr(status));
			        _exit(4);
		        }
		        if (took < 1400 || took > 2500) {
			        fprintf(stderr, "took %lld ms\n", (long long)took);
			        _exit(5);
		        }
		        // The socket went: the next descriptor is the one it had.
		        int after = dup(0);
		        if (after != before) {
			        fprintf(stderr, "descriptor leaked\n");
			        _exit(6);
		        }
		        if (attempt_waits.size() < 8 || attempt_waits[8] != 256285) {
			        fprintf(stderr, "attempts %zu\n", attempt_waits.size());
			        _exit(7);
		        }
		        // A negative time-out is a time already past, not 2^32 ms
		        // (the alarm ends a connect that waits for it).
		        alarm(30);
		        start = clock_type::now();
		        status = open_socket_out(&ss, 445, -1, &fd);
		        took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
		        if (!NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT) || took > 1000) {
			        fprintf(stderr, "negative time-out: %s after %lld ms\n", nt_errstr(status), (long long)took);
			        _exit(8);
		        }
		        _exit(0);
	        },
	        ::testing::ExitedWithCode(0), "");
}

TEST(Connect, LocalSocketAndDeferred)
{
	korvi::test::temp_dir dir("pipesock");
	int l = create_pipe_sock(dir.file("sockets").c_str(), "srv", 0755);
	ASSERT_GE(l, 0);
	struct stat st;
	ASSERT_EQ(stat(dir.file("sockets").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0755u);
	ASSERT_EQ(listen(l, 4), 0);
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	auto *sun = (struct sockaddr_un *)&ss;
	sun->sun_family = AF_UNIX;
	snprintf(sun->sun_path, sizeof(sun->sun_path), "%s", dir.file("sockets/srv").c_str());
	int fd = -1;
	EXPECT_TRUE(NT_STATUS_IS_OK(open_socket_out(&ss, 0, 1000, &fd)));
	close(fd);
	close(l);
	EXPECT_EQ(create_pipe_sock(dir.file("sockets").c_str(), std::string(200, 'n').c_str(), 0755), -1);

	uint16_t port;
	int s = listener(&port, 4);
	HPOOL_CTX *ctx = hpool_init("defer");
	struct kloop_context *ev = kloop_context_init(ctx);
	struct sockaddr_storage lo = v4("127.0.0.1");
	auto start = clock_type::now();
	struct kloop_req *req = open_socket_out_defer_send(ctx, ev, timeval{0, 200000}, &lo, port, 1000);
	ASSERT_NE(req, nullptr);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	EXPECT_TRUE(NT_STATUS_IS_OK(open_socket_out_defer_recv(req, &fd)));
	EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(190));
	close(fd);
	// A request freed before it finished closes its socket.
	int before = dup(0);
	close(before);
	req = open_socket_out_send(ctx, ev, &lo, port, 1000);
	ASSERT_NE(req, nullptr);
	hpool_free(req);
	int after = dup(0);
	EXPECT_EQ(after, before);
	close(after);
	hpool_free(ctx);
	close(s);
}

TEST(Sockets, InUdpAndPoll)
{
	struct sockaddr_storage lo = v4("127.0.0.1");
	int u = open_socket_in(SOCK_DGRAM, 0, 0, &lo, true);
	ASSERT_GE(u, 0);
	struct sockaddr_in sin;
	socklen_t l = sizeof(sin);
	getsockname(u, (struct sockaddr *)&sin, &l);
	int c = open_udp_socket("127.0.0.1", ntohs(sin.sin_port));
	ASSERT_GE(c, 0);
	EXPECT_EQ(send(c, "dgram", 5, 0), 5);
	int revents = 0;
	EXPECT_EQ(poll_intr_one_fd(u, POLLIN, 1000, &revents), 1);
	EXPECT_TRUE(revents & POLLIN);
	char buf[16];
	struct sockaddr_storage from;
	EXPECT_EQ(read_udp_v4_socket(u, buf, sizeof(buf), &from), 5u);
	EXPECT_EQ(from.ss_family, AF_INET);
	EXPECT_EQ(poll_one_fd(u, POLLIN, 0, &revents), 0);
	// events past a pollfd's short are refused, not cut to other events
	EXPECT_EQ(poll_one_fd(u, POLLIN | 0x10000, 0, &revents), -1);
	EXPECT_EQ(poll_intr_one_fd(u, POLLIN | 0x10000, 0, &revents), -1);
	EXPECT_EQ(poll_intr_one_fd(u, POLLIN, 10, &revents), 0);
	EXPECT_EQ(revents, 0);
	EXPECT_TRUE(is_a_socket(u));
	EXPECT_FALSE(is_a_socket(-1));
	EXPECT_EQ(open_udp_socket("not-an-address.invalid", 1), -1);
	close(u);
	close(c);
	// A port in use without rebind.
	int t = open_socket_in(SOCK_STREAM, 0, 0, &lo, false);
	ASSERT_GE(t, 0);
	l = sizeof(sin);
	getsockname(t, (struct sockaddr *)&sin, &l);
	listen(t, 1);
	EXPECT_EQ(open_socket_in(SOCK_STREAM, ntohs(sin.sin_port), 0, &lo, false), -1);
	close(t);
}

struct Stream : ::testing::Test {
	int sp[2] = {-1, -1};
	void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0); }
	void TearDown() override
	{
		for (int f : sp) {
			if (f != -1) {
				close(f);
			}
		}
	}
	void put(const std::vector<uint8_t> &b) { ASSERT_EQ(write(sp[1], b.data(), b.size()), (ssize_t)b.size()); }
};

TEST_F(Stream, TimedReads)
{
	char buf[16];
	size_t got = 99;
	EXPECT_TRUE(NT_STATUS_IS_OK(read_fd_with_timeout(sp[0], buf, 0, 0, 10, &got)));
	EXPECT_EQ(got, 99u);
	EXPECT_TRUE(NT_STATUS_IS_OK(read_fd_with_timeout(sp[0], buf, 0, 8, 10, &got)));
	EXPECT_EQ(got, 0u);
	EXPECT_TRUE(NT_STATUS_EQUAL(read_fd_with_timeout(sp[0], buf, 1, 8, 20, &got), NT_STATUS_IO_TIMEOUT));
	put({1, 2, 3});
	EXPECT_TRUE(NT_STATUS_IS_OK(read_fd_with_timeout(sp[0], buf, 2, 8, 100, &got)));
	EXPECT_EQ(got, 3u);
	put({4, 5});
	EXPECT_TRUE(NT_STATUS_IS_OK(read_data_ntstatus(sp[0], buf, 2)));
	close(sp[1]);
	sp[1] = -1;
	EXPECT_TRUE(NT_STATUS_EQUAL(read_fd_with_timeout(sp[0], buf, 1, 8, 100, &got), NT_STATUS_END_OF_FILE));
	EXPECT_TRUE(NT_STATUS_EQUAL(read_data_ntstatus(sp[0], buf, 1), NT_STATUS_END_OF_FILE));
}

TEST_F(Stream, NbssLengthsAndKeepalive)
{
	const struct {
		std::vector<uint8_t> hdr;
		size_t len;
	} rows[] = {{{0x00, 0x01, 0x00, 0x00}, 65536}, {{0x00, 0xFE, 0xFF, 0xFF}, 65535}, {{0x85, 0, 0, 0}, 0}};
	for (const auto &r : rows) {
		put(r.hdr);
		char hdr[4];
		size_t len = 1;
		EXPECT_TRUE(NT_STATUS_IS_OK(read_smb_length_return_keepalive(sp[0], hdr, 100, &len)));
		EXPECT_EQ(len, r.len);
	}
	EXPECT_TRUE(send_keepalive(sp[1]));
	char hdr[4];
	size_t len = 1;
	EXPECT_TRUE(NT_STATUS_IS_OK(read_smb_length_return_keepalive(sp[0], hdr, 100, &len)));
	EXPECT_EQ((uint8_t)hdr[0], 0x85);
	EXPECT_EQ(len, 0u);
}

// A keepalive to a server that has gone: false, and the process (whose
// SIGPIPE is left at its default here) lives on.
TEST(FdSocket, KeepaliveToClosedPeerFailsWithoutSignal)
{
	int sp[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
	struct sigaction dfl = {}, old = {};
	dfl.sa_handler = SIG_DFL;
	sigaction(SIGPIPE, &dfl, &old);
	close(sp[0]);
	EXPECT_FALSE(send_keepalive(sp[1]));
	close(sp[1]);
	sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(Stream, ReceiveSmbRawKeepsTheStreamInStep)
{
	std::vector<char> buffer(4 + 8 + 2, 'Z');
	size_t len = 0;
	// One byte too long: dropped whole, and the next packet reads fine.
	put({0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9});
	put({0, 0, 0, 3, 'a', 'b', 'c'});
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(receive_smb_raw(sp[0], buffer.data(), 8, 100, 0, &len), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_IS_OK(receive_smb_raw(sp[0], buffer.data(), 8, 100, 0, &len)));
	EXPECT_EQ(len, 3u);
	EXPECT_EQ(std::string(buffer.data() + 4, 3), "abc");
	EXPECT_EQ(buffer[7], 0);
	EXPECT_EQ(buffer[8], 0);
	// Cut to maxlen: the rest is dropped too.
	put({0, 0, 0, 6, 'l', 'o', 'n', 'g', 'e', 'r'});
	put({0, 0, 0, 1, '!'});
	EXPECT_TRUE(NT_STATUS_IS_OK(receive_smb_raw(sp[0], buffer.data(), 8, 100, 2, &len)));
	EXPECT_EQ(len, 2u);
	EXPECT_EQ(std::string(buffer.data() + 4, 2), "lo");
	EXPECT_TRUE(NT_STATUS_IS_OK(receive_smb_raw(sp[0], buffer.data(), 8, 100, 0, &len)));
	EXPECT_EQ(buffer[4], '!');
	// An over-long packet that never arrives in full fails the stream.
	put({0, 0, 0, 20, 1});
	EXPECT_TRUE(NT_STATUS_EQUAL(receive_smb_raw(sp[0], buffer.data(), 8, 50, 0, &len), NT_STATUS_IO_TIMEOUT));
}

TEST(Nbss, FramesReadByTshark)
{
	if (!korvi::test::have_tshark()) {
		GTEST_SKIP() << "tshark missing";
	}
	int sp[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
	ASSERT_TRUE(send_keepalive(sp[1]));
	std::vector<uint8_t> keep(4);
	ASSERT_EQ(read(sp[0], keep.data(), 4), 4);
	close(sp[0]);
	close(sp[1]);

	// A session message with a length above 0xFFFF: bit 16 in the flags.
	std::vector<uint8_t> big(4 + 32 + 3 + 70000, 0);
	memcpy(&big[4], "\xffSMB", 4);
	big[8] = 0x2b;
	big[36] = 0;
	set_message_bcc((char *)big.data(), 70000 + 1 - 1);
	big.resize(4 + 35 + 70000);
	korvi::test::temp_dir dir("nbss");
	std::string pcap = dir.file("nbss.pcap");
	korvi::test::write_tcp_pcap(pcap, {keep, big}, 40001, 139);
	std::string out = korvi::test::command_output("tshark -r " + pcap +
	                                              " -o tcp.desegment_tcp_streams:TRUE -T fields -e nbss.type "
	                                              "-e nbss.length 2>/dev/null");
	EXPECT_NE(out.find("0x85\t0"), std::string::npos) << out;
	EXPECT_NE(out.find("0x00\t70035"), std::string::npos) << out;
	EXPECT_EQ(korvi::test::command_output("tshark -r " + pcap + " -V 2>&1").find("Malformed"), std::string::npos);
}

} // namespace
