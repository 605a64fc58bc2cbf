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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <korvi/hpool.h>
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
