// Connecting sockets: the 445/139 race, the NetBIOS session request and its
// "*SMBSERVER" retry, and the staggered race over several addresses. Each
// case runs in a private network namespace so that it can own ports 445 and
// 139 on loopback addresses without meeting anyone else's servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <korvi/libsmb.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include "common/hex.h"
#include "common/split_feed.h"
#include "libsmb_conn/netns.h"
#include "libsmb_conn/sock_util.h"

using namespace korvi::libsmb::test;

namespace {

#define CHECK_OR_RETURN(cond, msg)               \
	do {                                     \
		if (!(cond))                     \
			return std::string(msg); \
	} while (0)

void expect_ok(const std::string &r)
{
	if (r == "skip")
		GTEST_SKIP() << "no private network namespace here";
	EXPECT_EQ(r, "");
}

TEST(SockConnect, NetbiosWinsWhen445IsRefused)
{
	expect_ok(in_netns([] {
		nbss_server srv{listener("127.0.0.1", 139), {0x82}, {}, {}};
		CHECK_OR_RETURN(srv.lfd >= 0, "no 139 listener");
		srv.start();
		struct sockaddr_storage ss = addr_of("127.0.0.1");
		int fd = -1;
		uint16_t port = 0;
		NTSTATUS status = smbsock_connect(&ss, 0, nullptr, -1, "CLIENT", -1, &fd, &port, 0);
		srv.join();
		CHECK_OR_RETURN(NT_STATUS_IS_OK(status), std::string("connect: ") + nt_errstr(status));
		CHECK_OR_RETURN(port == 139, "port " + std::to_string(port));
		close(fd);
		CHECK_OR_RETURN(srv.requests.size() == 1, "requests");
		const bytes &r = srv.requests[0];
		// Two 34-byte names without scope: called "*SMBSERVER"<20>, calling "CLIENT"<00>.
		CHECK_OR_RETURN(r.size() == 72 && r[0] == 0x81 && r[1] == 0 && r[2] == 0 && r[3] == 0x44, "header");
		CHECK_OR_RETURN(r[4] == 32 && r[37] == 0 && r[38] == 32 && r[71] == 0, "name lengths");
		// '*' is 0x2A: first-level encoding 'C','K'; type 0x20 ends in "CA".
		CHECK_OR_RETURN(r[5] == 'C' && r[6] == 'K' && r[35] == 'C' && r[36] == 'A', "called name");
		// 'C' is 0x43: "ED"; type 0x00 ends in "AA".
		CHECK_OR_RETURN(r[39] == 'E' && r[40] == 'D' && r[69] == 'A' && r[70] == 'A', "calling name");
		return std::string();
	}));
}

TEST(SockConnect, DirectWinsBeforeNetbiosStarts)
{
	expect_ok(in_netns([] {
		int l445 = listener("127.0.0.1", 445);
		int l139 = listener("127.0.0.1", 139);
		CHECK_OR_RETURN(l445 >= 0 && l139 >= 0, "listeners");
		struct sockaddr_storage ss = addr_of("127.0.0.1");
		int fd = -1;
		uint16_t port = 0;
		NTSTATUS status = smbsock_connect(&ss, 0, "SERVER", 0x20, nullptr, -1, &fd, &port, 0);
		CHECK_OR_RETURN(NT_STATUS_IS_OK(status), std::string("connect: ") + nt_errstr(status));
		CHECK_OR_RETURN(port == 445, "port");
		close(fd);
		usleep(30000);
		CHECK_OR_RETURN(accept_within(l139, 0) < 0, "a connection to 139 was made");
		// An explicit port other than 139 is plain TCP and reported as 445.
		int l9445 = listener("127.0.0.1", 9445);
		status = smbsock_connect(&ss, 9445, nullptr, -1, nullptr, -1, &fd, &port, 0);
		CHECK_OR_RETURN(NT_STATUS_IS_OK(status) && port == 445, "explicit port");
		close(fd);
		close(l9445);
		close(l445);
		close(l139);
		return std::string();
	}));
}

// A connect to port 139 of a server that answers each connection with the
// next of answers: the connect's status (the socket, when it succeeded,
// closed here) and the session requests the server read.
struct nbss_outcome {
	bool listening;
	NTSTATUS status;
	std::vector<bytes> requests;
};

nbss_outcome connect_to_139(const std::vector<uint8_t> &answers, const char *called)
{
	nbss_server srv{listener("127.0.0.1", 139), answers, {}, {}};
	if (srv.lfd < 0)
		return {false, NT_STATUS_OK, {}};
	srv.start();
	struct sockaddr_storage ss = addr_of("127.0.0.1");
	int fd = -1;
	uint16_t port = 0;
	NTSTATUS status = smbsock_connect(&ss, 139, called, 0x20, "CLIENT", 0, &fd, &port, 0);
	srv.join();
	if (NT_STATUS_IS_OK(status))
		close(fd);
	return {true, status, srv.requests};
}

TEST(SockConnect, RefusedNameRetriesAsSmbserverOnce)
{
	struct row {
		const char *called;
		std::vector<uint8_t> answers;
		size_t expect_requests;
		NTSTATUS expect;
	};
	const row rows[] = {
	        {"FILESRV", {0x83, 0x82}, 2, NT_STATUS_OK},
	        {"FILESRV", {0x83, 0x83}, 2, NT_STATUS_RESOURCE_NAME_NOT_FOUND},
	        {"*smbserver", {0x83}, 1, NT_STATUS_RESOURCE_NAME_NOT_FOUND},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.called);
		expect_ok(in_netns([&r] {
			nbss_outcome o = connect_to_139(r.answers, r.called);
			CHECK_OR_RETURN(o.listening, "no 139 listener");
			CHECK_OR_RETURN(NT_STATUS_EQUAL(o.status, r.expect), std::string("status ") + nt_errstr(o.status));
			CHECK_OR_RETURN(o.requests.size() == r.expect_requests, "request count");
			if (r.expect_requests == 2) {
				// The second request names "*SMBSERVER" (encoded 'C','K' first).
				const bytes &second = o.requests[1];
				CHECK_OR_RETURN(second[5] == 'C' && second[6] == 'K', "retry name");
			}
			return std::string();
		}));
	}
}

// The configured scope goes into both names of the session request. A
// label of more than 63 bytes has no length byte, and two names longer
// than the 17-bit length of the request cannot be announced: the connect
// fails with that status (set while the request is built, and given on as
// it was), and nothing reaches the server. A scope that fits goes out as
// labels.
TEST(SockConnect, ScopeTooLongForTheSessionRequest)
{
	std::string many;
	for (int i = 0; i < 1100; i++)
		many += (i ? "." : "") + std::string(63, 'l');
	struct row {
		const char *what;
		std::string scope;
		NTSTATUS expect;
	};
	const row rows[] = {
	        {"a label of 300 bytes", "short." + std::string(300, 'x'), NT_STATUS_INVALID_PARAMETER},
	        {"a label of 64 bytes", std::string(64, 'x'), NT_STATUS_INVALID_PARAMETER},
	        {"names past 0x1FFFF bytes", many, NT_STATUS_INVALID_PARAMETER},
	        {"two short labels", "AB.CDE", NT_STATUS_OK},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		expect_ok(in_netns([&r] {
			EXPECT_TRUE(lp_set_cmdline("netbios scope", r.scope.c_str()));
			nbss_outcome o = connect_to_139({0x82}, "FILESRV");
			CHECK_OR_RETURN(o.listening, "no 139 listener");
			CHECK_OR_RETURN(NT_STATUS_EQUAL(o.status, r.expect), std::string("status ") + nt_errstr(o.status));
			if (!NT_STATUS_IS_OK(o.status))
				return o.requests.empty() ? std::string() : std::string("a request went out");
			CHECK_OR_RETURN(o.requests.size() == 1, "request count");
			// Each name: 0x20, 32 encoded bytes, "\x02AB\x03CDE", 0.
			const bytes &q = o.requests[0];
			CHECK_OR_RETURN(q.size() == 4 + 2 * 41 && q[3] == 2 * 41, "length");
			std::string labels(q.begin() + 37, q.begin() + 46);
			CHECK_OR_RETURN(labels == std::string("\x02" "AB\x03" "CDE\0", 8) + "\x20",
			                "labels " + korvi::test::hex(reinterpret_cast<const uint8_t *>(labels.data()), labels.size()));
			return std::string();
		}));
	}
}

TEST(SockConnect, BothPathsFail)
{
	expect_ok(in_netns([] {
		struct sockaddr_storage ss = addr_of("127.0.0.1");
		int fd = -1;
		uint16_t port = 0;
		NTSTATUS status = smbsock_connect(&ss, 0, nullptr, -1, nullptr, -1, &fd, &port, 0);
		CHECK_OR_RETURN(NT_STATUS_IS_ERR(status), "no error");
		return std::string();
	}));
}

TEST(SockConnect, BlockingTimeout)
{
	expect_ok(in_netns([] {
		std::vector<int> keep;
		int l445 = stuck_listener("127.0.0.1", 445, keep);
		int l139 = stuck_listener("127.0.0.1", 139, keep);
		struct sockaddr_storage ss = addr_of("127.0.0.1");
		int fd = -1;
		uint16_t port = 0;
		auto t0 = std::chrono::steady_clock::now();
		NTSTATUS status = smbsock_connect(&ss, 0, nullptr, -1, nullptr, -1, &fd, &port, 1);
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
		                  .count();
		CHECK_OR_RETURN(NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT),
		                std::string("status ") + nt_errstr(status));
		CHECK_OR_RETURN(ms >= 900 && ms < 3000, "took " + std::to_string(ms) + " ms");
		for (int k : keep)
			close(k);
		close(l445);
		close(l139);
		return std::string();
	}));
}

// A session response cut short, then silence: the connect ends with its
// time-out. The server hangs up after 5 s, so that a client blocked in a
// read ends late instead of never.
TEST(SockConnect, SessionResponseCutShortIsATimeOut)
{
	const bytes parts[] = {{0x82}, {0x82, 0, 0}, {0x83, 0, 0, 1}};
	for (const bytes &part : parts) {
		SCOPED_TRACE(part.size());
		expect_ok(in_netns([&part] {
			int l139 = listener("127.0.0.1", 139);
			CHECK_OR_RETURN(l139 >= 0, "no 139 listener");
			std::thread srv([&] {
				int c = accept_within(l139, 3000);
				uint8_t hdr[4];
				if (c >= 0 && read_n(c, hdr, 4)) {
					bytes rest(size_t(hdr[2]) << 8 | hdr[3]);
					if (read_n(c, rest.data(), rest.size()))
						(void)!write(c, part.data(), part.size());
					struct pollfd p = {c, POLLIN, 0};
					poll(&p, 1, 5000);
				}
				if (c >= 0)
					close(c);
			});
			struct sockaddr_storage ss = addr_of("127.0.0.1");
			int fd = -1;
			uint16_t port = 0;
			auto t0 = std::chrono::steady_clock::now();
			NTSTATUS status = smbsock_connect(&ss, 139, "SERVER", 0x20, "CLIENT", 0, &fd, &port, 1);
			auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
			                                                                  t0)
			                  .count();
			srv.join();
			close(l139);
			CHECK_OR_RETURN(NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT),
			                std::string("status ") + nt_errstr(status));
			CHECK_OR_RETURN(ms >= 900 && ms < 3000, "took " + std::to_string(ms) + " ms");
			return std::string();
		}));
	}
}

// The session response after keepalives, with the start of the stream's
// next bytes behind it, connects the same however the reads cut it
// (whole, cut at every offset, frame by frame, a byte at a time, random
// cuts), and the bytes behind stay in the socket for the caller.
TEST(SockConnect, SessionResponseConnectsTheSameHoweverTheReadsFall)
{
	const bytes keepalive = {0x85, 0, 0, 0}, positive = {0x82, 0, 0, 0}, behind = {0, 0, 0, 0x48, 0xfe, 'S'};
	bytes stream;
	for (const bytes *b : {&keepalive, &keepalive, &positive, &behind})
		stream.insert(stream.end(), b->begin(), b->end());
	expect_ok(in_netns([&] {
		for (const auto &plan : korvi::test::split_plans(stream.size(), {4, 8, 12}, 29)) {
			int l139 = listener("127.0.0.1", 139);
			CHECK_OR_RETURN(l139 >= 0, "no 139 listener");
			std::atomic<bool> over{false};
			std::thread srv([&] {
				int c = accept_within(l139, 3000);
				int client = c >= 0 ? korvi::test::local_end_of(c) : -1;
				uint8_t hdr[4];
				if (c >= 0 && read_n(c, hdr, 4)) {
					bytes rest(size_t(hdr[2]) << 8 | hdr[3]);
					if (read_n(c, rest.data(), rest.size()))
						korvi::test::deliver(c, stream, plan, [&] {
							korvi::test::wait_drained(client, [&] { return over.load(); });
						});
					struct pollfd p = {c, POLLIN, 0};
					poll(&p, 1, 5000);
				}
				if (c >= 0)
					close(c);
			});
			struct sockaddr_storage ss = addr_of("127.0.0.1");
			int fd = -1;
			uint16_t port = 0;
			NTSTATUS status = smbsock_connect(&ss, 139, "SERVER", 0x20, "CLIENT", 0, &fd, &port, 5000);
			over = true;
			bytes after(behind.size());
			// The socket comes back non-blocking: wait for the bytes.
			struct pollfd pf = {fd, POLLIN, 0};
			if (NT_STATUS_IS_OK(status))
				fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
			bool kept = NT_STATUS_IS_OK(status) && poll(&pf, 1, 5000) == 1 &&
			            read_n(fd, after.data(), after.size()) && after == behind;
			if (NT_STATUS_IS_OK(status))
				close(fd);
			srv.join();
			close(l139);
			CHECK_OR_RETURN(NT_STATUS_IS_OK(status), plan.name + ": status " + nt_errstr(status));
			CHECK_OR_RETURN(kept, plan.name + ": the bytes behind the response did not stay");
		}
		return std::string();
	}));
}

TEST(SockConnect, SecondAddressWinsAndThirdNeverStarts)
{
	expect_ok(in_netns([] {
		std::vector<int> keep;
		int s445 = stuck_listener("127.0.0.1", 445, keep);
		int s139 = stuck_listener("127.0.0.1", 139, keep);
		int l2 = listener("127.0.0.2", 445);
		int l3 = listener("127.0.0.3", 445);
		int l3nb = listener("127.0.0.3", 139);
		CHECK_OR_RETURN(l2 >= 0 && l3 >= 0 && l3nb >= 0, "listeners");
		struct sockaddr_storage addrs[3] = {addr_of("127.0.0.1"), addr_of("127.0.0.2"), addr_of("127.0.0.3")};
		int fd = -1;
		size_t index = 99;
		uint16_t port = 0;
		NTSTATUS status =
		        smbsock_any_connect(addrs, nullptr, nullptr, nullptr, nullptr, 3, 0, 0, &fd, &index, &port);
		CHECK_OR_RETURN(NT_STATUS_IS_OK(status), std::string("status ") + nt_errstr(status));
		CHECK_OR_RETURN(index == 1 && port == 445, "index " + std::to_string(index));
		close(fd);
		usleep(40000);
		CHECK_OR_RETURN(accept_within(l3, 0) < 0 && accept_within(l3nb, 0) < 0, "third address was tried");

		// No addresses at all.
		status = smbsock_any_connect(addrs, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &fd, &index, &port);
		CHECK_OR_RETURN(NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER), "empty list");
		for (int k : keep)
			close(k);
		close(s445);
		close(s139);
		close(l2);
		close(l3);
		close(l3nb);
		return std::string();
	}));
}

} // namespace

namespace {

// cli_connect_nb: a name#type host sets the called name type; an address
// alone names the connection by its printed form and calls "*SMBSERVER";
// LIBSMB_PROG replaces resolution and TCP altogether.
TEST(SockConnect, ConnectNbNames)
{
	expect_ok(in_netns([] {
		nbss_server srv{listener("127.0.0.1", 139), {0x82, 0x82}, {}, {}};
		CHECK_OR_RETURN(srv.lfd >= 0, "no 139 listener");
		srv.start();
		struct sockaddr_storage ss = addr_of("127.0.0.1");
		cli_state *cli = nullptr;
		NTSTATUS st = cli_connect_nb("filesrv#1b", &ss, 139, 0x20, "CLIENT", SMB_SIGNING_DEFAULT, 0, &cli);
		CHECK_OR_RETURN(NT_STATUS_IS_OK(st), std::string("named: ") + nt_errstr(st));
		std::string remote = smbXcli_conn_remote_name(cli->conn);
		cli_shutdown(cli);
		CHECK_OR_RETURN(remote == "filesrv", "remote name " + remote);
		st = cli_connect_nb(nullptr, &ss, 139, 0x20, "CLIENT", SMB_SIGNING_DEFAULT, 0, &cli);
		CHECK_OR_RETURN(NT_STATUS_IS_OK(st), std::string("address: ") + nt_errstr(st));
		remote = smbXcli_conn_remote_name(cli->conn);
		cli_shutdown(cli);
		srv.join();
		CHECK_OR_RETURN(remote == "127.0.0.1", "remote name " + remote);
		CHECK_OR_RETURN(srv.requests.size() == 2, "requests");
		// Called-name type in the last two letters of the encoded name:
		// 0x1b is "BL", 0x20 is "CA".
		const bytes &a = srv.requests[0];
		const bytes &b = srv.requests[1];
		CHECK_OR_RETURN(a[35] == 'B' && a[36] == 'L', "type of filesrv#1b");
		CHECK_OR_RETURN(b[5] == 'C' && b[6] == 'K' && b[35] == 'C' && b[36] == 'A',
		                "*SMBSERVER for an address");

		CHECK_OR_RETURN(NT_STATUS_EQUAL(cli_connect_nb(nullptr, nullptr, 0, 0x20, nullptr, -1, 0, &cli),
		                                NT_STATUS_INVALID_PARAMETER),
		                "neither host nor address");
		// A name type wider than its byte is refused, not cut to another.
		for (const char *host : {"filesrv#100000020", "filesrv#1ff"})
			CHECK_OR_RETURN(NT_STATUS_EQUAL(cli_connect_nb(host, &ss, 139, 0x20, "CLIENT", SMB_SIGNING_DEFAULT, 0, &cli),
			                                NT_STATUS_INVALID_PARAMETER),
			                std::string("name type of ") + host);

		setenv("LIBSMB_PROG", "/bin/cat", 1);
		st = cli_connect_nb("no-such-host.invalid", nullptr, 0, 0x20, nullptr, SMB_SIGNING_DEFAULT, 0, &cli);
		unsetenv("LIBSMB_PROG");
		CHECK_OR_RETURN(NT_STATUS_IS_OK(st), std::string("LIBSMB_PROG: ") + nt_errstr(st));
		cli_shutdown(cli);
		return std::string();
	}));
}

} // namespace
