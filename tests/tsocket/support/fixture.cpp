/*
 * Supplies the tsocket tests with an event loop, a memory context and ready-connected sockets.
 * SetUp creates the root context first and the loop under it, and TearDown frees just that root,
 * so whatever a test allocates there ends with it. Tests start requests and then call run_until,
 * which turns the loop until their condition holds or time runs out. Plain descriptors handed out
 * by the helpers are not tied to the context and are left to the caller.
 */
#include "tsocket/support/fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <korvi/status.h>

namespace tsocket_test {

namespace {
// a fired timer is gone: forget it so it is not freed twice
void nop_timer(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	*static_cast<kloop_timer **>(private_data) = nullptr;
}
} // namespace

void LoopTest::SetUp()
{
	mem = hpool_named_const(nullptr, 0, "tsocket test");
	ASSERT_NE(mem, nullptr);
	ev = kloop_context_init(mem);
	ASSERT_NE(ev, nullptr);
}

void LoopTest::TearDown()
{
	hpool_free(mem);
}

bool LoopTest::run_until(const std::function<bool()> &done, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	// a timer keeps each turn short so the deadline is seen
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		kloop_timer *te = nullptr;
		// If the timer fires, nop_timer clears te through this pointer; if another event ended the
		// turn, te still names a live timer, which is freed below.
		te = kloop_add_timer(ev, mem, kloop_timeval_current_ofs(0, 20000), nop_timer, &te);
		kloop_loop_once(ev);
		hpool_free(te);
	}
	return true;
}

int tcp_listener(const char *addr, uint16_t *port, int backlog)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	EXPECT_GE(fd, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in in = {};
	in.sin_family = AF_INET;
	in.sin_port = htons(*port);
	inet_pton(AF_INET, addr, &in.sin_addr);
	EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0) << strerror(errno);
	EXPECT_EQ(listen(fd, backlog), 0);
	socklen_t len = sizeof(in);
	// Reads back the port the kernel picked when *port was 0.
	getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len);
	*port = ntohs(in.sin_port);
	return fd;
}

void tcp_pair(int *client, int *server)
{
	uint16_t port = 0;
	int lfd = tcp_listener("127.0.0.1", &port);
	int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in in = {};
	in.sin_family = AF_INET;
	in.sin_port = htons(port);
	in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
	int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
	ASSERT_GE(sfd, 0);
	close(lfd);
	// Set only after connecting, so that connect() above could simply block until done.
	fcntl(cfd, F_SETFL, fcntl(cfd, F_GETFL) | O_NONBLOCK);
	*client = cfd;
	*server = sfd;
}

tsocket_address *inet_addr(HPOOL_CTX *mem, const char *addr, uint16_t port)
{
	tsocket_address *a = nullptr;
	EXPECT_EQ(tsocket_address_inet_from_strings(mem, "ipv4", addr, port, &a), 0);
	return a;
}

socket_context *connected_unix_socket(HPOOL_CTX *mem, int *peer)
{
	int sv[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
	socket_context *sock = nullptr;
	EXPECT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_STREAM, &sock, 0)));
	// The socket was created without mem, so it is moved there to be freed with it.
	hpool_steal(mem, sock);
	// Swaps the descriptor socket_create opened for one end of the pair. No connect runs, so the
	// state is set by hand.
	close(sock->fd);
	sock->fd = sv[0];
	sock->state = SOCKET_CLIENT_CONNECTED;
	*peer = sv[1];
	return sock;
}

} // namespace tsocket_test
