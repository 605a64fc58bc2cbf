// The watch a connection keeps on its server while requests wait, over
// loopback TCP against a server played by the test: a connection whose
// request went out whole and was taken looks at its socket no more until a
// time-out falls due, however many wait beside it; a connection the kernel
// gives up after unanswered retransmissions ends as lost, not timed out; a
// server that trickles its reply keeps the request waiting while it does.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/smbXcli_base.h>
#include <korvi/status.h>

#include "smb/internal.h"
#include "smb/negotiate_error.h"

namespace {

void wake_noop(kloop_context *, kloop_timer *, struct timeval, void *) {}

// A listener on a free loopback port, and the client and server ends of
// the connections made to it.
struct loopback {
	int listener = -1;
	struct sockaddr_in addr = {};
	std::vector<int> servers;

	loopback()
	{
		listener = socket(AF_INET, SOCK_STREAM, 0);
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(addr);
		if (listener == -1 || bind(listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
		    listen(listener, 1024) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
			ADD_FAILURE() << "no loopback listener";
	}
	~loopback()
	{
		for (int fd : servers)
			close(fd);
		if (listener != -1)
			close(listener);
	}
	// A connected client socket; its server end joins servers.
	int connect_one()
	{
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (fd == -1 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
			ADD_FAILURE() << "connect: " << strerror(errno);
			return -1;
		}
		int s = accept(listener, nullptr, nullptr);
		if (s == -1)
			ADD_FAILURE() << "accept: " << strerror(errno);
		servers.push_back(s);
		return fd;
	}
	// Bytes that wait unread at server end i.
	int queued(size_t i) const
	{
		int n = 0;
		return ioctl(servers[i], SIOCINQ, &n) == 0 ? n : 0;
	}
};

// Runs the loop until done() holds, at most bound_ms; a timer of the
// test's own wakes each turn that nothing else does.
template <typename Done>
bool run_until(HPOOL_CTX *mem, kloop_context *ev, Done done, long bound_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		HPOOL_CTX *tmp = hpool_new(mem);
		kloop_add_timer(ev, tmp, kloop_timeval_current_ofs(0, 10 * 1000), wake_noop, nullptr);
		kloop_loop_once(ev);
		hpool_free(tmp);
	}
	return true;
}

} // namespace

// Many connections, each with a NEGOTIATE under a long time-out that the
// server has taken and not answered: once the peers hold every byte, no
// connection looks at its socket again until a time-out falls due, however
// long they wait. They used to look every
// 50 ms each for the whole wait, and with a few thousand on one loop the
// looks filled every turn and no socket was served.
TEST(IdleWaits, ConnectionsWhoseRequestsWereTakenLookNoMore)
{
	constexpr size_t n = 200;
	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	loopback lb;
	std::vector<smbXcli_conn *> conns;
	std::vector<kloop_req *> reqs;
	uint64_t looks_before = korvi::smb::conn_looks_made.load();
	for (size_t i = 0; i < n; i++) {
		int fd = lb.connect_one();
		ASSERT_NE(fd, -1);
		smbXcli_conn *c = smbXcli_conn_create(mem, fd, "peer", SMB_SIGNING_DEFAULT, 0, nullptr, 0);
		ASSERT_NE(c, nullptr);
		kloop_req *r = smbXcli_negprot_send(mem, ev, c, 20000, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11);
		ASSERT_NE(r, nullptr);
		conns.push_back(c);
		reqs.push_back(r);
	}
	auto all_arrived = [&] {
		for (size_t i = 0; i < n; i++)
			if (lb.queued(i) == 0)
				return false;
		return true;
	};
	ASSERT_TRUE(run_until(mem, ev, all_arrived, 20000));
	auto none_looks = [&] {
		for (smbXcli_conn *c : conns)
			if (c->look_timer != nullptr)
				return false;
		return true;
	};
	ASSERT_TRUE(run_until(mem, ev, none_looks, 20000)) << "connections still look at their sockets";
	// A look while the write waited for the loop's turn, a few while the
	// peer's acknowledgement was delayed: a handful each at most.
	uint64_t looks = korvi::smb::conn_looks_made.load() - looks_before;
	EXPECT_LE(looks, 20 * n);
	// Turns of the loop while they wait make no look at all.
	int turns = 0;
	run_until(mem, ev, [&] { return ++turns > 30; }, 20000);
	EXPECT_EQ(korvi::smb::conn_looks_made.load() - looks_before, looks);
	for (kloop_req *r : reqs)
		EXPECT_TRUE(kloop_req_is_in_progress(r));
	hpool_free(mem);
}

// The server's kernel stops taking anything (a filter on its socket drops
// every segment) and the client's kernel gives up after its retransmissions
// (TCP_USER_TIMEOUT): the request ends with the connection lost, long
// before its own time-out. The socket's ETIMEDOUT used to read as the
// request's time-out (NT_STATUS_IO_TIMEOUT).
TEST(LostConnections, AConnectionTheKernelGaveUpIsAbortedNotTimedOut)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	loopback lb;
	int fd = lb.connect_one();
	ASSERT_NE(fd, -1);
	struct sock_filter drop_all[] = {{BPF_RET | BPF_K, 0, 0, 0}};
	struct sock_fprog prog = {1, drop_all};
	ASSERT_EQ(setsockopt(lb.servers[0], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)), 0) << strerror(errno);
	unsigned give_up_ms = 300;
	ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof(give_up_ms)), 0);
	smbXcli_conn *c = smbXcli_conn_create(mem, fd, "peer", SMB_SIGNING_DEFAULT, 0, nullptr, 0);
	ASSERT_NE(c, nullptr);
	kloop_req *r = smbXcli_negprot_send(mem, ev, c, 600000, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11);
	ASSERT_NE(r, nullptr);
	ASSERT_TRUE(run_until(mem, ev, [&] { return !kloop_req_is_in_progress(r); }, 120000));
	NTSTATUS status = smbXcli_negprot_recv(r);
	EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_ABORTED)) << nt_errstr(status);
	EXPECT_FALSE(smbXcli_conn_is_connected(c));
	hpool_free(mem);
}

// A server that answers a byte every 100 ms under a 300 ms time-out: the
// request waits while the bytes come, though the answer's header stays
// short of whole for several time-outs (whose reply it is cannot show yet),
// and ends with the answer once the rest comes; a server that stops after
// those bytes ends the request one time-out after the last of them. Bytes
// of a header not yet whole used to count for nothing, so the request
// ended at its time-out while the server was still answering. After a
// message that is no reply (a keepalive) they count for nothing again: a
// server that trickles messages which turn out to be no replies keeps no
// request waiting.
TEST(TrickledReplies, BytesKeepTheRequestWaitingAndSilenceEndsIt)
{
	using std::chrono::milliseconds;
	using std::chrono::steady_clock;
	constexpr uint32_t timeout_ms = 300;
	constexpr size_t trickled = 20; // of the 77 bytes: the header's first 16
	struct {
		const char *name;
		bool idle_first; // a keepalive before the trickle
		bool rest;       // the rest of the answer after the trickle
		NTSTATUS want;
	} const cases[] = {
	        {"answered", false, true, NT_STATUS_NOT_SUPPORTED},
	        {"stopped", false, false, NT_STATUS_IO_TIMEOUT},
	        {"after no reply", true, false, NT_STATUS_IO_TIMEOUT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		HPOOL_CTX *mem = hpool_new(nullptr);
		kloop_context *ev = korvi_kloop_context_init(mem);
		loopback lb;
		int fd = lb.connect_one();
		ASSERT_NE(fd, -1);
		smbXcli_conn *conn = smbXcli_conn_create(mem, fd, "peer", SMB_SIGNING_DEFAULT, 0, nullptr, 0);
		ASSERT_NE(conn, nullptr);
		kloop_req *r = smbXcli_negprot_send(mem, ev, conn, timeout_ms, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11);
		ASSERT_NE(r, nullptr);
		auto ended = [&] { return !kloop_req_is_in_progress(r); };
		// The request, whole at the server.
		std::vector<uint8_t> in;
		auto whole = [&] {
			uint8_t buf[4096];
			ssize_t n = recv(lb.servers[0], buf, sizeof(buf), MSG_DONTWAIT);
			if (n > 0)
				in.insert(in.end(), buf, buf + n);
			return in.size() >= 4 && in.size() >= 4 + (size_t(in[1]) << 16 | size_t(in[2]) << 8 | in[3]);
		};
		ASSERT_TRUE(run_until(mem, ev, whole, 10000));
		ASSERT_GE(in.size(), 4u + 32u);
		uint64_t mid = 0;
		for (int i = 0; i < 8; i++)
			mid |= uint64_t(in[4 + 24 + i]) << (8 * i);
		std::vector<uint8_t> answer = negotiate_error(mid);
		if (c.idle_first) {
			// once the connection has seen the server take the request
			ASSERT_TRUE(run_until(mem, ev, [&] { return conn->look_timer == nullptr; }, 10000));
			const uint8_t keepalive[4] = {0x85, 0, 0, 0};
			ASSERT_EQ(write(lb.servers[0], keepalive, sizeof(keepalive)), ssize_t(sizeof(keepalive)));
		}
		auto last = steady_clock::now();
		size_t i = 0;
		for (; i < trickled; i++) {
			auto left = std::chrono::duration_cast<milliseconds>(last + milliseconds(100) - steady_clock::now());
			if (run_until(mem, ev, ended, left.count()))
				break;
			ASSERT_EQ(write(lb.servers[0], &answer[i], 1), 1);
			last = steady_clock::now();
		}
		if (c.idle_first) {
			// ended at the time-out, the bytes after the keepalive
			// counting for nothing
			EXPECT_LT(i, trickled);
			EXPECT_LE(i, 2 * timeout_ms / 100);
		} else {
			ASSERT_EQ(i, trickled) << "ended after " << i << " bytes, a byte each 100 ms";
		}
		if (c.rest && i == trickled) {
			ASSERT_EQ(write(lb.servers[0], &answer[trickled], answer.size() - trickled),
			          ssize_t(answer.size() - trickled));
		}
		ASSERT_TRUE(run_until(mem, ev, ended, 10000));
		auto silent = std::chrono::duration_cast<milliseconds>(steady_clock::now() - last);
		NTSTATUS status = smbXcli_negprot_recv(r);
		EXPECT_TRUE(NT_STATUS_EQUAL(status, c.want)) << nt_errstr(status);
		if (!c.rest && !c.idle_first) {
			// the client dates the last byte from its socket, to the
			// millisecond
			EXPECT_GE(silent.count(), timeout_ms - 10);
			EXPECT_LT(silent.count(), 2 * timeout_ms);
		}
		hpool_free(mem);
	}
}
