// The watch a connection keeps on its server while requests wait, over
// loopback TCP against a server played by the test: a connection whose
// request went out whole and was taken looks at its socket no more until a
// time-out falls due, however many wait beside it; a connection the kernel
// gives up after unanswered retransmissions ends as lost, not timed out.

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
