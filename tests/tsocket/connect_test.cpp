// Single and multi-address connects of socket objects, with loopback
// listeners and a fake name resolver.

#include "tsocket/support/fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <korvi/socket.h>
#include <korvi/status.h>
#include <korvi/util_sys.h>

#include "tsocket/socket/resolve.h"
#include "common/tmp_path.h"

using tsocket_test::LoopTest;

namespace {

// Resolves every name to the addresses of the current test.
std::vector<std::string> fake_addresses;
const char *fake_family = "ipv4";
int fake_resolve_calls = 0;

composite_context *fake_send(resolve_context *, HPOOL_CTX *mem_ctx, uint32_t, uint16_t, const char *, kloop_context *ev)
{
	fake_resolve_calls++;
	composite_context *c = composite_create(mem_ctx, ev);
	auto **list = hpool_zero_array(c, socket_address *, fake_addresses.size() + 1);
	for (size_t i = 0; i < fake_addresses.size(); i++)
		list[i] = socket_address_from_strings(list, fake_family, fake_addresses[i].c_str(), 0);
	c->private_data = list;
	composite_done(c);
	return c;
}

NTSTATUS fake_recv(composite_context *c, HPOOL_CTX *mem_ctx, socket_address ***addrs)
{
	NTSTATUS status = composite_wait(c);
	if (NT_STATUS_IS_OK(status))
		*addrs = hpool_steal(mem_ctx, static_cast<socket_address **>(c->private_data));
	hpool_free(c);
	return status;
}

const korvi::tsocket::name_resolver fake_resolver = {fake_send, fake_recv};

class ConnectTest : public LoopTest {
protected:
	void SetUp() override
	{
		LoopTest::SetUp();
		korvi::tsocket::set_name_resolver(&fake_resolver);
		fake_family = "ipv4";
		fake_resolve_calls = 0;
	}
	void TearDown() override
	{
		korvi::tsocket::set_name_resolver(nullptr);
		for (int fd : fds)
			close(fd);
		LoopTest::TearDown();
	}
	std::vector<int> fds;
};

uint16_t free_port()
{
	uint16_t port = 0;
	int fd = tsocket_test::tcp_listener("127.0.0.1", &port);
	close(fd);
	return port;
}

// A listener whose accept queue is full: new connects hang.
int hanging_listener(const char *addr, uint16_t port, std::vector<int> *keep)
{
	int lfd = tsocket_test::tcp_listener(addr, &port, 0);
	for (int i = 0; i < 4; i++) {
		int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		sockaddr_in in = {};
		in.sin_family = AF_INET;
		in.sin_port = htons(port);
		inet_pton(AF_INET, addr, &in.sin_addr);
		connect(c, reinterpret_cast<sockaddr *>(&in), sizeof(in));
		keep->push_back(c);
	}
	usleep(20000);
	return lfd;
}

uint16_t peer_port(socket_context *s)
{
	sockaddr_in in = {};
	socklen_t len = sizeof(in);
	getpeername(s->fd, reinterpret_cast<sockaddr *>(&in), &len);
	return ntohs(in.sin_port);
}

int open_descriptors()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (readdir(d) != nullptr)
		n++;
	closedir(d);
	return n;
}

std::string peer_ip(socket_context *s)
{
	sockaddr_in in = {};
	socklen_t len = sizeof(in);
	getpeername(s->fd, reinterpret_cast<sockaddr *>(&in), &len);
	char buf[16];
	return inet_ntop(AF_INET, &in.sin_addr, buf, sizeof(buf));
}

TEST_F(ConnectTest, SingleConnect)
{
	uint16_t port = 0;
	fds.push_back(tsocket_test::tcp_listener("127.0.0.1", &port));
	socket_context *s = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &s, 0)));
	hpool_steal(mem, s);
	socket_address *any = socket_address_from_strings(mem, "ipv4", "0.0.0.0", 0);
	socket_address *srv = socket_address_from_strings(mem, "ipv4", "127.0.0.1", port);
	EXPECT_TRUE(NT_STATUS_IS_OK(socket_connect_ev(s, any, srv, 0, ev)));
	EXPECT_EQ(s->state, SOCKET_CLIENT_CONNECTED);

	close(fds.back());
	fds.pop_back();
	socket_context *r = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &r, 0)));
	hpool_steal(mem, r);
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_connect_ev(r, nullptr, srv, 0, ev), NT_STATUS_CONNECTION_REFUSED));
	EXPECT_EQ(r->state, SOCKET_INITIAL);
}

TEST_F(ConnectTest, StaggeredAttemptsFirstSuccessWins)
{
	// A hangs, B accepts: the second attempt starts after 2 ms and wins
	uint16_t port = free_port();
	fds.push_back(hanging_listener("127.0.0.1", port, &fds));
	uint16_t bport = port;
	fds.push_back(tsocket_test::tcp_listener("127.0.0.2", &bport));
	fake_addresses = {"127.0.0.1", "127.0.0.2"};

	uint16_t ports[] = {port};
	int fds_before = open_descriptors();
	auto start = std::chrono::steady_clock::now();
	socket_context *s = nullptr;
	uint16_t got_port = 0;
	NTSTATUS st = socket_connect_multi(mem, "server", 1, ports, nullptr, ev, &s, &got_port);
	auto elapsed = std::chrono::steady_clock::now() - start;
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(got_port, port);
	EXPECT_EQ(peer_ip(s), "127.0.0.2");
	EXPECT_EQ(hpool_parent(s), mem);
	EXPECT_GE(elapsed, std::chrono::microseconds(2000));
	EXPECT_EQ(fake_resolve_calls, 1);
	// the hanging loser went with the request: only the winner is open
	EXPECT_EQ(open_descriptors(), fds_before + 1);
}

TEST_F(ConnectTest, AttemptRefusedAtOnceStartsTheNextWithoutWaiting)
{
	// a local path that is no socket refuses every connect inside its
	// send; fifty attempts on the 2 ms stagger alone would need 98 ms
	std::string path = korvi::test::tmp_root() + "/korvi-refuse-" + std::to_string(getpid());
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);
	fake_family = "unix";
	fake_addresses.assign(50, path);
	uint16_t ports[] = {1};
	// Counted in the loop's waits, not in time (which a loaded machine or
	// a sanitizer stretches): each stagger step would be a wait for its
	// timer, 49 of them.
	int waits = 0;
	kloop_set_trace_callback(
	        ev,
	        [](enum kloop_trace_point point, void *p) {
		        if (point == KLOOP_TRACE_BEFORE_WAIT)
			        ++*static_cast<int *>(p);
	        },
	        &waits);
	socket_context *s = nullptr;
	uint16_t got_port = 0;
	NTSTATUS st = socket_connect_multi(mem, "server", 1, ports, nullptr, ev, &s, &got_port);
	kloop_set_trace_callback(ev, nullptr, nullptr);
	unlink(path.c_str());
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_CONNECTION_REFUSED)) << nt_errstr(st);
	EXPECT_LT(waits, 10);
}

TEST_F(ConnectTest, NonBlockingConnectReportsMoreProcessing)
{
	// a full accept queue keeps the handshake from finishing
	uint16_t port = free_port();
	fds.push_back(hanging_listener("127.0.0.1", port, &fds));
	socket_context *s = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &s, 0)));
	hpool_steal(mem, s);
	ASSERT_EQ(set_blocking(s->fd, false), 0);
	socket_address *srv = socket_address_from_strings(mem, "ipv4", "127.0.0.1", port);
	NTSTATUS st = socket_connect(s, nullptr, srv, 0);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED)) << nt_errstr(st);
	EXPECT_EQ(s->state, SOCKET_INITIAL);

	// a connect that succeeds inside its send still waits for the
	// descriptor to report ready
	uint16_t lport = 0;
	fds.push_back(tsocket_test::tcp_listener("127.0.0.1", &lport));
	socket_context *u = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("ipv4", SOCKET_STREAM, &u, 0)));
	hpool_steal(mem, u);
	socket_address *l = socket_address_from_strings(mem, "ipv4", "127.0.0.1", lport);
	composite_context *c = socket_connect_send(u, nullptr, l, 0, ev);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->state, COMPOSITE_IN_PROGRESS);
	EXPECT_TRUE(NT_STATUS_IS_OK(socket_connect_recv(c)));
	EXPECT_EQ(u->state, SOCKET_CLIENT_CONNECTED);
}

struct Order {
	std::vector<std::string> seen;
	size_t succeed_at;
};

struct establish_state {
	int unused;
};

kloop_req *establish_send(HPOOL_CTX *mem_ctx, kloop_context *ev, socket_context *sock, socket_address *addr,
                          void *private_data)
{
	auto *o = static_cast<Order *>(private_data);
	establish_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct establish_state);
	o->seen.push_back(peer_ip(sock) + ":" + std::to_string(peer_port(sock)));
	(void)addr;
	if (o->seen.size() == o->succeed_at)
		kloop_req_done(req);
	else
		kloop_req_nterror(req, NT_STATUS_ACCESS_DENIED);
	return kloop_req_post(req, ev);
}

NTSTATUS establish_recv(kloop_req *req)
{
	return kloop_req_simple_recv_ntstatus(req);
}

std::vector<std::string> started;

void record_start(const socket_address *addr)
{
	started.push_back(std::string(addr->addr) + ":" + std::to_string(addr->port));
}

// The attempts start every address of a port before the next port. Each
// starts when the one before fails or 2 ms after it started, so on a
// loaded machine several are under way at once and end in the network's
// order: the establish step sees each connected attempt once, in whatever
// order they connect, and the one it lets succeed decides the port.
TEST_F(ConnectTest, AttemptOrderAddressesThenPorts)
{
	uint16_t p1 = 0, p2 = 0;
	fds.push_back(tsocket_test::tcp_listener("127.0.0.1", &p1));
	uint16_t q = p1;
	fds.push_back(tsocket_test::tcp_listener("127.0.0.2", &q));
	fds.push_back(tsocket_test::tcp_listener("127.0.0.1", &p2));
	q = p2;
	fds.push_back(tsocket_test::tcp_listener("127.0.0.2", &q));
	fake_addresses = {"127.0.0.1", "127.0.0.2"};
	started.clear();
	korvi::tsocket::set_multi_attempt_observer(record_start);

	Order order{{}, 4};
	connect_multi_establish ex = {&order, establish_send, establish_recv};
	uint16_t ports[] = {p1, p2};
	socket_context *s = nullptr;
	uint16_t got_port = 0;
	NTSTATUS st = socket_connect_multi_ex(mem, "server", 2, ports, nullptr, ev, &ex, &s, &got_port);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	std::vector<std::string> want = {"127.0.0.1:" + std::to_string(p1), "127.0.0.2:" + std::to_string(p1),
	                                 "127.0.0.1:" + std::to_string(p2), "127.0.0.2:" + std::to_string(p2)};
	EXPECT_EQ(started, want);
	std::vector<std::string> established = order.seen;
	std::sort(established.begin(), established.end());
	std::vector<std::string> sorted_want = want;
	std::sort(sorted_want.begin(), sorted_want.end());
	EXPECT_EQ(established, sorted_want);
	ASSERT_EQ(order.seen.size(), 4u);
	EXPECT_EQ(order.seen.back(), std::string(peer_ip(s)) + ":" + std::to_string(got_port));
	EXPECT_EQ(got_port, peer_port(s));

	// every establish fails: the last attempt's error is the result
	started.clear();
	Order none{{}, 99};
	connect_multi_establish ex2 = {&none, establish_send, establish_recv};
	st = socket_connect_multi_ex(mem, "server", 2, ports, nullptr, ev, &ex2, &s, &got_port);
	korvi::tsocket::set_multi_attempt_observer(nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED)) << nt_errstr(st);
	EXPECT_EQ(none.seen.size(), 4u);
	EXPECT_EQ(started, want);
}

TEST_F(ConnectTest, AllRefused)
{
	fake_addresses = {"127.0.0.1", "127.0.0.2"};
	uint16_t ports[] = {free_port(), free_port()};
	socket_context *s = nullptr;
	uint16_t got_port = 0;
	NTSTATUS st = socket_connect_multi(mem, "server", 2, ports, nullptr, ev, &s, &got_port);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_CONNECTION_REFUSED)) << nt_errstr(st);

	fake_addresses = {};
	st = socket_connect_multi(mem, "server", 1, ports, nullptr, ev, &s, &got_port);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_OBJECT_NAME_NOT_FOUND)) << nt_errstr(st);
}

TEST_F(LoopTest, BuiltInResolver)
{
	uint16_t port = 0;
	int lfd = tsocket_test::tcp_listener("127.0.0.1", &port);
	uint16_t ports[] = {port};
	for (const char *name : {"127.0.0.1", "LocalHost"}) {
		socket_context *s = nullptr;
		uint16_t got = 0;
		NTSTATUS st = socket_connect_multi(mem, name, 1, ports, nullptr, ev, &s, &got);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << name << ": " << nt_errstr(st);
		EXPECT_EQ(got, port);
	}
	socket_context *s = nullptr;
	uint16_t got = 0;
	EXPECT_TRUE(NT_STATUS_EQUAL(socket_connect_multi(mem, "fileserver", 1, ports, nullptr, ev, &s, &got),
	                            NT_STATUS_BAD_NETWORK_NAME));
	close(lfd);
}

} // namespace
