// Server connections that fail before a session exists, against loopback
// listeners of the test's own: refused connects, negotiations that end or
// never answer, and the argument checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/smbc.h>

#include "libsmbclient/internal.h"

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

} // namespace
