/*
 * Checks the helpers that turn sockets and addresses into names, decide whether a name means this
 * host, and resolve addresses asynchronously. They run against real loopback sockets and the
 * resolver of the machine, so some expectations accept more than one answer. The config hooks, the
 * global memory cache and the NetBIOS names are shared by the whole process; a test that changes
 * the hooks or the cache resets them before it ends, so that later tests start from the defaults.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_names.h>
#include <korvi/tsocket.h>
#include <korvi/util_memcache.h>

#include "platform/hooks.h"

namespace {

TEST(Names, PeerAddress)
{
	char buf[64];
	EXPECT_STREQ(get_peer_addr(-1, buf, sizeof(buf)), "0.0.0.0");
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Port 0 lets the kernel choose a free port; getsockname then fetches the number that connect
	// needs.
	bind(s, (struct sockaddr *)&sin, sizeof(sin));
	listen(s, 1);
	socklen_t l = sizeof(sin);
	getsockname(s, (struct sockaddr *)&sin, &l);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	// Nobody calls accept: the kernel completes the handshake for a connection waiting in the
	// backlog.
	ASSERT_EQ(connect(c, (struct sockaddr *)&sin, sizeof(sin)), 0);
	EXPECT_STREQ(client_addr(c, buf, sizeof(buf)), "127.0.0.1");
	// A listening socket has no peer, so it gives the same fallback text as the invalid
	// descriptor.
	EXPECT_STREQ(get_peer_addr(s, buf, sizeof(buf)), "0.0.0.0");
	close(c);
	close(s);
}

TEST(Names, RemoteHostnameWithAndWithoutLookups)
{
	HPOOL_CTX *ctx = hpool_init("names");
	struct tsocket_address *addr = nullptr;
	ASSERT_EQ(_tsocket_address_inet_from_strings(ctx, "ip", "127.0.0.1", 445, &addr, __location__), 0);
	char *name = nullptr;
	// No process-wide cache: the computed name still comes back.
	EXPECT_EQ(get_remote_hostname(addr, &name, ctx), 0);
	EXPECT_STREQ(name, "127.0.0.1");
	memcache_set_global(memcache_init(nullptr, 0));
	EXPECT_EQ(get_remote_hostname(addr, &name, ctx), 0);
	EXPECT_STREQ(name, "127.0.0.1");

	korvi::platform::config_hooks hooks{};
	hooks.hostname_lookups = [] { return true; };
	korvi::platform::set_config_hooks(hooks);
	// The cache still holds this address from the lookup-less call.
	EXPECT_EQ(get_remote_hostname(addr, &name, ctx), 0);
	EXPECT_STREQ(name, "127.0.0.1");
	// A fresh cache drops the numeric name stored earlier; otherwise the lookup enabled by the
	// hook would not be reached.
	memcache_set_global(memcache_init(nullptr, 0));
	struct tsocket_address *addr2 = nullptr;
	ASSERT_EQ(_tsocket_address_inet_from_strings(ctx, "ip", "127.0.0.1", 139, &addr2, __location__), 0);
	EXPECT_EQ(get_remote_hostname(addr2, &name, ctx), 0);
	char expect[256] = "";
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// If this fails, expect stays empty. What loopback resolves to depends on the host, so the
	// test takes either this name or UNKNOWN.
	getnameinfo((struct sockaddr *)&sin, sizeof(sin), expect, sizeof(expect), nullptr, 0, 0);
	EXPECT_TRUE(strcmp(name, expect) == 0 || strcmp(name, "UNKNOWN") == 0) << name;
	korvi::platform::set_config_hooks({});
	memcache_set_global(nullptr);
	hpool_free(ctx);
}

TEST(Names, ThisHost)
{
	// The leading backslashes are skipped and case is ignored.
	EXPECT_TRUE(is_myname_or_ipaddr("\\\\LOCALHOST"));
	EXPECT_TRUE(is_myname_or_ipaddr("127.0.0.1"));
	EXPECT_FALSE(is_myname_or_ipaddr("0.0.0.0"));
	EXPECT_FALSE(is_myname_or_ipaddr("192.0.2.77"));
	EXPECT_FALSE(is_myname_or_ipaddr(nullptr));
	// Checked before the hook is installed, so the later match on the same name can be credited to
	// the hook.
	EXPECT_FALSE(is_myname("KORVISRV"));
	korvi::platform::config_hooks hooks{};
	hooks.netbios_name = []() -> const char * { return "KorviSrv"; };
	korvi::platform::set_config_hooks(hooks);
	const char *aliases[] = {"alias-with-a-long-name", nullptr};
	ASSERT_TRUE(set_netbios_aliases(aliases));
	EXPECT_TRUE(is_myname("korvisrv"));
	// NetBIOS names hold 15 characters: "alias-with-a-long-name" is cut to "alias-with-a-lo", and
	// the comparison ignores case.
	EXPECT_TRUE(is_myname("ALIAS-WITH-A-LO"));
	// Only the part after the last backslash counts, so the server name in front does not matter.
	EXPECT_TRUE(is_myname_or_ipaddr("\\\\server\\KorviSrv"));
	EXPECT_FALSE(is_myname("OTHER"));
	korvi::platform::set_config_hooks({});
	gfree_names();
	char hn[256];
	gethostname(hn, sizeof(hn));
	EXPECT_TRUE(is_myname_or_ipaddr(hn));
	const char *full = get_mydnsfullname();
	if (full != nullptr) {
		HPOOL_CTX *ctx = hpool_init("dom");
		char *dom = get_mydnsdomname(ctx);
		ASSERT_NE(dom, nullptr);
		const char *dot = strchr(full, '.');
		// The domain is what follows the first dot: "host.example.org" gives "example.org", and a
		// name without a dot gives an empty string.
		EXPECT_STREQ(dom, dot ? dot + 1 : "");
		hpool_free(ctx);
	}
}

TEST(Names, GetaddrinfoOnThePool)
{
	HPOOL_CTX *ctx = hpool_init("gai");
	struct kloop_context *ev = kloop_context_init(ctx);
	struct fncall_context *pool = fncall_context_init(ctx, 2);
	ASSERT_NE(pool, nullptr);
	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	// Numeric hosts only: no DNS query is made, so the second request fails the same way on every
	// machine.
	hints.ai_flags = AI_NUMERICHOST;
	struct kloop_req *req = getaddrinfo_send(ctx, ev, pool, "127.0.0.1", "445", &hints);
	ASSERT_NE(req, nullptr);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	struct addrinfo *res = nullptr;
	ASSERT_EQ(getaddrinfo_recv(req, &res), 0);
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(ntohs(((struct sockaddr_in *)res->ai_addr)->sin_port), 445);
	// Once received, the list belongs to the caller and is released separately from the request.
	freeaddrinfo(res);
	hpool_free(req);
	req = getaddrinfo_send(ctx, ev, pool, "not an address", nullptr, &hints);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	EXPECT_NE(getaddrinfo_recv(req, &res), 0);
	hpool_free(req);
	// Freed before it was received: the result list goes with it.
	req = getaddrinfo_send(ctx, ev, pool, "127.0.0.1", nullptr, &hints);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	hpool_free(req);
	hpool_free(ctx);
}

} // namespace
