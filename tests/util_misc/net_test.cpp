#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/util_net.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

sockaddr_storage v4(const char *addr, uint16_t port = 0)
{
	sockaddr_storage ss;
	in_addr ip;
	inet_pton(AF_INET, addr, &ip);
	in_addr_to_sockaddr_storage(&ss, ip);
	set_sockaddr_port(reinterpret_cast<sockaddr *>(&ss), port);
	return ss;
}

sockaddr_storage v6()
{
	sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	ss.ss_family = AF_INET6;
	return ss;
}

const sockaddr *sa(const sockaddr_storage &ss)
{
	return reinterpret_cast<const sockaddr *>(&ss);
}

TEST(Net, AddressTexts)
{
	EXPECT_TRUE(is_ipaddress_v4("10.1.2.3"));
	EXPECT_FALSE(is_ipaddress_v4("10.1.2"));
	EXPECT_FALSE(is_ipaddress_v4("localhost"));
	EXPECT_FALSE(is_ipaddress("::1"));
	EXPECT_FALSE(is_ipaddress_v6("::1"));
	EXPECT_FALSE(is_ipv6_literal("[::1]"));

	EXPECT_EQ(interpret_addr("10.1.2.3"), htonl(0x0A010203));
	EXPECT_EQ(interpret_addr("255.255.255.255"), 0u);
	EXPECT_EQ(interpret_addr("no-such-host.invalid"), 0u);
	EXPECT_EQ(interpret_addr("localhost"), htonl(INADDR_LOOPBACK));
	EXPECT_EQ(interpret_addr("::1"), 0u) << "no IPv4 address";
	EXPECT_EQ(interpret_addr2("127.0.0.1").s_addr, htonl(INADDR_LOOPBACK));

	sockaddr_storage ss;
	ASSERT_TRUE(interpret_string_addr(&ss, "192.168.7.9", AI_NUMERICHOST));
	EXPECT_EQ(ss.ss_family, AF_INET);
	char buf[64];
	EXPECT_STREQ(print_sockaddr(buf, sizeof(buf), &ss), "192.168.7.9");
	ASSERT_TRUE(interpret_string_addr_prefer_ipv4(&ss, "localhost", 0));
	EXPECT_STREQ(print_sockaddr(buf, sizeof(buf), &ss), "127.0.0.1");
	// IPv4 only: an IPv6 literal does not resolve, and the output stays
	// the zeroed IPv4 record.
	EXPECT_FALSE(interpret_string_addr(&ss, "::1", 0));
	EXPECT_EQ(ss.ss_family, AF_INET);
	EXPECT_TRUE(is_zero_addr(&ss));
	addrinfo *res = nullptr;
	ASSERT_TRUE(interpret_string_addr_internal(&res, "localhost", 0));
	for (addrinfo *p = res; p; p = p->ai_next)
		EXPECT_EQ(p->ai_family, AF_INET);
	freeaddrinfo(res);

	void *ctx = hpool_named_const(nullptr, 0, "net test");
	sockaddr_storage a = v4("10.0.0.1", 445);
	EXPECT_STREQ(print_canonical_sockaddr(ctx, &a), "10.0.0.1");
	sockaddr_storage six = v6();
	EXPECT_EQ(print_canonical_sockaddr(ctx, &six), nullptr);
	hpool_free(ctx);

	char untouched[4] = "abc";
	print_sockaddr_len(untouched, 0, sa(a), sizeof(sockaddr_in));
	EXPECT_STREQ(untouched, "abc");
}

TEST(Net, Classification)
{
	in_addr ip;
	inet_pton(AF_INET, "127.0.0.2", &ip);
	EXPECT_FALSE(is_loopback_ip_v4(ip));
	sockaddr_storage lo = v4("127.0.0.1");
	EXPECT_TRUE(is_loopback_addr(sa(lo)));
	sockaddr_storage ll = v4("169.254.10.20"), notll = v4("10.0.254.169");
	EXPECT_TRUE(is_linklocal_addr(&ll));
	EXPECT_FALSE(is_linklocal_addr(&notll));
	sockaddr_storage bc = v4("255.255.255.255"), any = v4("0.0.0.0");
	EXPECT_TRUE(is_broadcast_addr(sa(bc)));
	EXPECT_TRUE(is_address_any(sa(any)));
	EXPECT_TRUE(is_zero_addr(&any));
	in_addr zero{};
	EXPECT_TRUE(is_zero_ip_v4(zero));
	zero_ip_v4(&ip);
	EXPECT_EQ(ip.s_addr, 0u);
	zero_ip_v4(nullptr);

	sockaddr_storage a = v4("10.1.2.3", 1), b = v4("10.1.2.3", 2), c = v4("10.1.9.9"), mask = v4("255.255.0.0"),
	                 six = v6();
	EXPECT_TRUE(sockaddr_equal(sa(a), sa(b))) << "ports not compared";
	EXPECT_FALSE(sockaddr_equal(sa(a), sa(c)));
	EXPECT_TRUE(same_net(sa(a), sa(c), sa(mask)));
	EXPECT_FALSE(same_net(sa(a), sa(six), sa(mask)));
	EXPECT_FALSE(is_loopback_addr(sa(six)));

	EXPECT_EQ(get_sockaddr_port(&a), 1);
	set_sockaddr_port(reinterpret_cast<sockaddr *>(&six), 99);
	EXPECT_EQ(get_sockaddr_port(&six), 0);
	sockaddr_storage z;
	zero_sockaddr(&z);
	EXPECT_EQ(z.ss_family, AF_INET);
}

int getint(int fd, int level, int opt)
{
	int v = -1;
	socklen_t len = sizeof(v);
	getsockopt(fd, level, opt, &v, &len);
	return v;
}

TEST(Net, SocketQueriesAndOptions)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
	socklen_t len = sizeof(sin);
	getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
	EXPECT_EQ(get_socket_port(fd), ntohs(sin.sin_port));
	EXPECT_EQ(get_socket_port(-1), -1);
	char buf[32];
	EXPECT_STREQ(client_socket_addr(fd, buf, sizeof(buf)), "127.0.0.1");
	EXPECT_STREQ(client_socket_addr(-1, buf, sizeof(buf)), "0.0.0.0");
	EXPECT_EQ(client_socket_addr(fd, buf, 7), nullptr);

	set_socket_options(fd, "TCP_NODELAY SO_SNDBUF=8192,IPTOS_LOWDELAY");
	EXPECT_EQ(getint(fd, IPPROTO_TCP, TCP_NODELAY), 1);
	EXPECT_GE(getint(fd, SOL_SOCKET, SO_SNDBUF), 8192); // the kernel doubles it
	EXPECT_EQ(getint(fd, IPPROTO_IP, IP_TOS), IPTOS_LOWDELAY);
	set_socket_options(fd, "tcp_nodelay=0 IPTOS_THROUGHPUT=1 \"SO_KEEPALIVE\" NO_SUCH_OPTION");
	EXPECT_EQ(getint(fd, IPPROTO_TCP, TCP_NODELAY), 0);
	EXPECT_EQ(getint(fd, IPPROTO_IP, IP_TOS), IPTOS_THROUGHPUT) << "fixed value despite '=1'";
	EXPECT_EQ(getint(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
	close(fd);
}

} // namespace
