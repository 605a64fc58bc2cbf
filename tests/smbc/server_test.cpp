// Server connections that fail before a session exists, against loopback
// listeners of the test's own: refused connects, negotiations that end or
// never answer, and the argument checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/param_kx3.h>
#include <korvi/smbc.h>

#include "smbc/internal.h"

namespace {

// A loopback listener: each connection is closed at once, or held open
// without a word until the listener goes.
struct listener {
	int fd = -1;
	int port = 0;
	bool silent;
	std::atomic<bool> stop{false};
	std::thread th;

	explicit listener(bool hold_silently) : silent(hold_silently)
	{
		fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sin);
		if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd, 8) != 0 ||
		    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
			ADD_FAILURE() << "no listener";
		port = ntohs(sin.sin_port);
		th = std::thread([this] {
			std::vector<int> held;
			while (!stop) {
				int c = accept(fd, nullptr, nullptr);
				if (c < 0)
					break;
				if (silent)
					held.push_back(c);
				else
					close(c);
			}
			for (int c : held)
				close(c);
		});
	}
	~listener()
	{
		stop = true;
		shutdown(fd, SHUT_RDWR);
		close(fd);
		th.join();
	}
};

// A port on which nothing listens.
int closed_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
	getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
	close(fd);
	return ntohs(sin.sin_port);
}

class ServerFailures : public ::testing::Test {
protected:
	void SetUp() override
	{
		c = smbc_new_context();
		ASSERT_NE(c, nullptr);
		smbc_setTimeout(c, 1000);
		ASSERT_EQ(smbc_init_context(c), c);
		mem = hpool_new(nullptr);
		wg = hpool_strdup(mem, "WG");
		user = hpool_strdup(mem, "u");
		pass = hpool_strdup(mem, "p");
	}
	void TearDown() override
	{
		hpool_free(mem);
		EXPECT_EQ(smbc_free_context(c, 0), 0);
	}
	SMBCSRV *server(const char *name, int port, const char *share = "share")
	{
		errno = 0;
		return SMBC_server(mem, c, true, name, uint16_t(port), share, &wg, &user, &pass);
	}

	SMBCCTX *c = nullptr;
	HPOOL_CTX *mem = nullptr;
	char *wg, *user, *pass;
};

TEST_F(ServerFailures, ArgumentsAreChecked)
{
	EXPECT_EQ(server("", 445), nullptr);
	EXPECT_EQ(errno, EPERM);
	EXPECT_EQ(server(nullptr, 445), nullptr);
	EXPECT_EQ(errno, EPERM);

	char *none = nullptr;
	errno = 0;
	EXPECT_EQ(SMBC_server(mem, c, true, "127.0.0.1", 1, "share", &wg, &none, &pass), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(SMBC_server(mem, c, true, "127.0.0.1", 1, "share", &wg, nullptr, &pass), nullptr);
	EXPECT_EQ(errno, EINVAL);

	SMBCCTX *fresh = smbc_new_context();
	errno = 0;
	EXPECT_EQ(SMBC_server(mem, fresh, true, "127.0.0.1", 1, "share", &wg, &user, &pass), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(SMBC_remove_unused_server(fresh, nullptr), 1);
	smbc_free_context(fresh, 0);
	EXPECT_EQ(c->internal->servers, nullptr);
}

TEST_F(ServerFailures, RefusedConnectKeepsItsErrno)
{
	EXPECT_EQ(server("127.0.0.1", closed_port()), nullptr);
	EXPECT_EQ(errno, ECONNREFUSED);
	EXPECT_EQ(c->internal->servers, nullptr);
	EXPECT_EQ(smbc_getServerCacheData(c), nullptr);
}

TEST_F(ServerFailures, AnyFailedNegotiationIsATimeOut)
{
	{
		listener hangs_up(false);
		EXPECT_EQ(server("127.0.0.1", hangs_up.port), nullptr);
		EXPECT_EQ(errno, ETIMEDOUT);
	}
	listener silent(true);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(server("127.0.0.1", silent.port), nullptr);
	EXPECT_EQ(errno, ETIMEDOUT);
	// The context's time-out bounds the wait.
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
	EXPECT_EQ(c->internal->servers, nullptr);
}

// ---- servers that stop in the middle of a message after the negotiation ----

// Answers the negotiation (an SMB1 one with the SMB2 wildcard dialect, an
// SMB2 one with the first dialect offered below 3.1.1), then writes `part`
// in reply to the next request and falls silent. It hangs up after 5 s, so
// that a client blocked in a read ends late with another error instead of
// never.
struct stalling_server {
	int fd = -1;
	int port = 0;
	std::vector<uint8_t> part;
	std::atomic<bool> stalled{false};
	std::thread th;

	static bool read_frame(int c, std::vector<uint8_t> &pdu)
	{
		uint8_t hdr[4];
		if (recv(c, hdr, 4, MSG_WAITALL) != 4)
			return false;
		pdu.assign(size_t(hdr[1]) << 16 | size_t(hdr[2]) << 8 | hdr[3], 0);
		return pdu.empty() || recv(c, pdu.data(), pdu.size(), MSG_WAITALL) == ssize_t(pdu.size());
	}
	static void put16(std::vector<uint8_t> &b, size_t o, uint16_t v)
	{
		b[o] = uint8_t(v), b[o + 1] = uint8_t(v >> 8);
	}
	static void put32(std::vector<uint8_t> &b, size_t o, uint32_t v)
	{
		put16(b, o, uint16_t(v)), put16(b, o + 2, uint16_t(v >> 16));
	}
	static void send_negotiate_reply(int c, const std::vector<uint8_t> &req)
	{
		uint16_t dialect = 0x02FF;
		uint64_t mid = 0;
		if (req.size() >= 64 + 36 && req[0] == 0xFE) {
			memcpy(&mid, req.data() + 24, 8);
			uint16_t count = uint16_t(req[66] | req[67] << 8);
			for (size_t i = 0; i < count && 100 + 2 * i + 1 < req.size(); i++) {
				uint16_t d = uint16_t(req[100 + 2 * i] | req[101 + 2 * i] << 8);
				if (d < 0x0311) {
					dialect = d;
					break;
				}
			}
		}
		std::vector<uint8_t> r(4 + 64 + 65, 0);
		r[3] = uint8_t(r.size() - 4);
		uint8_t *h = r.data() + 4;
		h[0] = 0xFE, h[1] = 'S', h[2] = 'M', h[3] = 'B', h[4] = 64;
		h[14] = 1;    // a credit
		h[16] = 1;    // a reply
		memcpy(h + 24, &mid, 8);
		size_t b = 4 + 64;
		put16(r, b, 0x41);
		put16(r, b + 2, 1);
		put16(r, b + 4, dialect);
		put32(r, b + 28, 65536);
		put32(r, b + 32, 65536);
		put32(r, b + 36, 65536);
		put16(r, b + 56, 128);
		(void)!send(c, r.data(), r.size(), MSG_NOSIGNAL);
	}

	explicit stalling_server(std::vector<uint8_t> bytes_then_silence) : part(std::move(bytes_then_silence))
	{
		fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sin);
		if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd, 8) != 0 ||
		    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
			ADD_FAILURE() << "no listener";
		port = ntohs(sin.sin_port);
		th = std::thread([this] {
			int c = accept(fd, nullptr, nullptr);
			if (c < 0)
				return;
			std::vector<uint8_t> pdu;
			while (read_frame(c, pdu)) {
				bool negotiate = pdu.size() > 12 && ((pdu[0] == 0xFF && pdu[4] == 0x72) ||
				                                     (pdu[0] == 0xFE && pdu[12] == 0 && pdu[13] == 0));
				if (!negotiate) {
					stalled = true;
					(void)!send(c, part.data(), part.size(), MSG_NOSIGNAL);
					struct pollfd p = {fd, POLLIN, 0};
					poll(&p, 1, 5000); // the listener's shutdown ends the wait early
					break;
				}
				send_negotiate_reply(c, pdu);
			}
			close(c);
		});
	}
	~stalling_server()
	{
		shutdown(fd, SHUT_RDWR);
		th.join();
		close(fd);
	}
};

TEST_F(ServerFailures, PartOfAReplyAfterTheNegotiationThenSilenceIsATimeOut)
{
	struct smb2_client {
		smb2_client() { EXPECT_TRUE(lp_set_cmdline("client max protocol", "SMB2_10")); }
		~smb2_client() { EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1")); }
	} smb2;
	const std::vector<uint8_t> parts[] = {
	        {0x00},                                // one byte of a frame header
	        {0x85, 0, 0, 0},                       // a keepalive
	        {0x00, 0x00, 0x01, 0x00, 0xFE, 'S', 'M'}, // the start of a 256-byte reply
	};
	for (const auto &part : parts) {
		SCOPED_TRACE(part.size());
		stalling_server srv(part);
		auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(server("127.0.0.1", srv.port), nullptr);
		EXPECT_EQ(errno, ETIMEDOUT);
		EXPECT_TRUE(srv.stalled);
		// The context's time-out (1 s) bounds the wait.
		EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
		EXPECT_EQ(c->internal->servers, nullptr);
	}
}

// ---- the credentials callback through the look-up ----

int asked = 0;
void fills_to_the_brim(SMBCCTX *, const char *, const char *, char *wg, int wglen, char *un, int unlen, char *pw,
                       int pwlen)
{
	asked++;
	memset(wg, 'w', size_t(wglen));
	memset(un, 'u', size_t(unlen));
	memset(pw, 'p', size_t(pwlen));
}

TEST_F(ServerFailures, LookupAsksOnceAndCutsWhatTheCallbackWrote)
{
	smbc_setFunctionAuthDataWithContext(c, fills_to_the_brim);
	char *empty_user = hpool_strdup(mem, ""), *empty_pass = hpool_strdup(mem, "");
	asked = 0;
	EXPECT_EQ(SMBC_find_server(mem, c, "srv", "share", &wg, &empty_user, &empty_pass), nullptr);
	EXPECT_EQ(asked, 1);
	EXPECT_EQ(strlen(wg), 255u);
	EXPECT_EQ(strlen(empty_user), 255u);
	EXPECT_EQ(strlen(empty_pass), 255u);
	// With user and password known the callback is not asked.
	EXPECT_EQ(SMBC_find_server(mem, c, "srv", "share", &wg, &user, &pass), nullptr);
	EXPECT_EQ(asked, 1);
}

// ---- port 0: the NetBIOS port first for IPC$ and server-level work ----

// Listens on 127.0.0.1:port of the current network namespace, closes
// every connection and notes the order of arrival across listeners; on
// 139 it also keeps the called name's type from the session request.
std::atomic<int> arrivals{0};
struct fixed_listener {
	int fd = -1;
	std::atomic<int> first_arrival{0};
	std::atomic<int> called_type{-1};
	std::thread th;
	explicit fixed_listener(int port)
	{
		fd = socket(AF_INET, SOCK_STREAM, 0);
		int one = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(uint16_t(port));
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd, 8) != 0)
			_exit(10);
		th = std::thread([this, port] {
			for (;;) {
				int c = accept(fd, nullptr, nullptr);
				if (c < 0)
					return;
				int expected = 0;
				first_arrival.compare_exchange_strong(expected, ++arrivals);
				unsigned char req[72] = {};
				if (port == 139 && recv(c, req, sizeof(req), MSG_WAITALL) >= 37 && req[0] == 0x81) {
					// the first name: length byte, 30 characters of name, 2 of type
					called_type = ((req[35] - 'A') << 4) | (req[36] - 'A');
				}
				close(c);
			}
		});
	}
	~fixed_listener()
	{
		shutdown(fd, SHUT_RDWR);
		close(fd);
		th.join();
	}
};

bool loopback_up()
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr = {};
	strcpy(ifr.ifr_name, "lo");
	bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
	ifr.ifr_flags |= IFF_UP;
	ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
	close(s);
	return ok;
}

bool private_network_possible()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(unshare(CLONE_NEWNET) == 0 && loopback_up() ? 0 : 1);
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Exit code 0 when IPC$ and the empty share went to 139 first, with the
// server name type, and an ordinary share straight to 445.
void port_order_child()
{
	if (unshare(CLONE_NEWNET) != 0 || !loopback_up())
		_exit(11);
	SMBCCTX *c = smbc_new_context();
	smbc_setTimeout(c, 1000);
	if (smbc_init_context(c) != c)
		_exit(12);
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *wg = hpool_strdup(mem, "WG"), *user = hpool_strdup(mem, "u"), *pass = hpool_strdup(mem, "p");
	int code = 0;
	for (const char *share : {"IPC$", "", "share"}) {
		fixed_listener nb(139), direct(445);
		arrivals = 0;
		if (SMBC_server(mem, c, true, "127.0.0.1", 0, share, &wg, &user, &pass) != nullptr)
			code = 13;
		bool ordinary = strcmp(share, "share") == 0;
		if (ordinary ? direct.first_arrival != 1 : (nb.first_arrival != 1 || nb.called_type != 0x20))
			code = ordinary ? 14 : 15;
	}
	hpool_free(mem);
	smbc_free_context(c, 1);
	_exit(code);
}

TEST(ServerPorts, PortZeroTriesTheNetbiosPortFirstOnlyForIpcAndTheServer)
{
	if (!private_network_possible())
		GTEST_SKIP() << "no private network namespace here";
	EXPECT_EXIT(port_order_child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
