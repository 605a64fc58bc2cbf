// A caller's bound on a whole connect: the blocking connects wait for a
// silent server the connection's time-out at each step, and the way to end
// sooner is an end time on the request of a _send form. At that time the
// request fails with a time-out, and freeing it shuts the half-made
// connection down, so the server sees the socket close.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include "libsmb_conn/sock_util.h"

using namespace korvi::libsmb::test;

namespace {

// A server that takes the TCP connection (the kernel's backlog does) and
// never answers a byte.
struct silent_server {
	int lfd = listener("127.0.0.1", 0);
	uint16_t port = 0;
	silent_server()
	{
		struct sockaddr_in sin = {};
		socklen_t len = sizeof(sin);
		if (lfd >= 0 && getsockname(lfd, reinterpret_cast<struct sockaddr *>(&sin), &len) == 0)
			port = ntohs(sin.sin_port);
	}
	~silent_server()
	{
		if (lfd >= 0)
			close(lfd);
	}
};

// Whether the peer of fd closes within ms: what it sent (the negotiate)
// is read past until a read returns 0.
bool closes_within(int fd, int ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
		struct pollfd pfd = {fd, POLLIN, 0};
		if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) != 1)
			return false;
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == 0)
			return true;
		if (n < 0)
			return false;
	}
}

TEST(ConnectBound, EndTimeOnTheRequestEndsAConnectToASilentServer)
{
	// The defaults: a file that does not exist still sets them.
	lp_load_client("/dev/null/none");
	for (bool full : {false, true}) {
		SCOPED_TRACE(full ? "cli_full_connection_send" : "cli_start_connection_send");
		silent_server srv;
		ASSERT_NE(srv.port, 0);
		struct sockaddr_storage ss = addr_of("127.0.0.1");
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct kloop_context *ev = korvi_kloop_context_init(mem);
		ASSERT_NE(ev, nullptr);
		struct kloop_req *req =
		        full ? cli_full_connection_send(mem, ev, "CLIENT", "127.0.0.1", &ss, srv.port, "IPC$", "IPC", "",
		                                        "", "", 0, SMB_SIGNING_DEFAULT)
		             : cli_start_connection_send(mem, ev, "CLIENT", "127.0.0.1", &ss, srv.port,
		                                         SMB_SIGNING_DEFAULT, 0);
		ASSERT_NE(req, nullptr);
		ASSERT_TRUE(kloop_req_set_endtime(req, ev, timeval_current_ofs_msec(300)));
		auto t0 = std::chrono::steady_clock::now();
		ASSERT_TRUE(kloop_req_poll(req, ev));
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
		                  .count();
		struct cli_state *cli = nullptr;
		NTSTATUS st = full ? cli_full_connection_recv(req, &cli) : cli_start_connection_recv(req, &cli);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
		EXPECT_EQ(cli, nullptr);
		EXPECT_GE(ms, 250);
		EXPECT_LT(ms, 5000);
		// The connection reached the server; freeing the request closes it.
		int afd = accept_within(srv.lfd, 1000);
		ASSERT_GE(afd, 0);
		hpool_free(req);
		EXPECT_TRUE(closes_within(afd, 5000));
		close(afd);
		hpool_free(mem);
	}
}

TEST(ConnectBound, APortPast16BitsIsRefusedWithoutConnecting)
{
	// Cut to 16 bits, the first would reach the server below.
	lp_load_client("/dev/null/none");
	silent_server srv;
	ASSERT_NE(srv.port, 0);
	struct sockaddr_storage ss = addr_of("127.0.0.1");
	for (int port : {int(srv.port) + 65536, -1}) {
		for (bool full : {false, true}) {
			SCOPED_TRACE(testing::Message() << (full ? "cli_full_connection_send" : "cli_start_connection_send")
			                                << " port " << port);
			HPOOL_CTX *mem = hpool_new(nullptr);
			struct kloop_context *ev = korvi_kloop_context_init(mem);
			ASSERT_NE(ev, nullptr);
			struct kloop_req *req =
			        full ? cli_full_connection_send(mem, ev, "CLIENT", "127.0.0.1", &ss, port, "IPC$", "IPC",
			                                        "", "", "", 0, SMB_SIGNING_DEFAULT)
			             : cli_start_connection_send(mem, ev, "CLIENT", "127.0.0.1", &ss, port,
			                                         SMB_SIGNING_DEFAULT, 0);
			ASSERT_NE(req, nullptr);
			ASSERT_TRUE(kloop_req_set_endtime(req, ev, timeval_current_ofs_msec(300)));
			ASSERT_TRUE(kloop_req_poll(req, ev));
			struct cli_state *cli = nullptr;
			NTSTATUS st = full ? cli_full_connection_recv(req, &cli) : cli_start_connection_recv(req, &cli);
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER)) << nt_errstr(st);
			EXPECT_EQ(cli, nullptr);
			hpool_free(req);
			hpool_free(mem);
			int afd = accept_within(srv.lfd, 50);
			EXPECT_LT(afd, 0);
			if (afd >= 0)
				close(afd);
		}
	}
}

} // namespace
