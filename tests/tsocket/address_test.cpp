// Socket-backend addresses: parsing, text forms, raw forms.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <string>

#include <korvi/hpool.h>
#include <korvi/tsocket.h>

namespace {

struct Mem {
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "address test");
	~Mem() { hpool_free(ctx); }
};

TEST(TsocketAddress, InetFromStrings)
{
	struct Case {
		const char *fam;
		const char *addr;
		uint16_t port;
		int err; // 0: parses
		const char *text;
	};
	const Case cases[] = {
	        {"ip", "192.0.2.7", 445, 0, "ipv4:192.0.2.7:445"},
	        {"IP", "10.1.2.3", 1, 0, "ipv4:10.1.2.3:1"},
	        {"IPV4", "127.0.0.1", 65535, 0, "ipv4:127.0.0.1:65535"},
	        {"ipv4", nullptr, 0, 0, "ipv4:0.0.0.0:0"},
	        {"ipv6", "::1", 1, EAFNOSUPPORT, nullptr},
	        {"inet", "1.2.3.4", 1, EAFNOSUPPORT, nullptr},
	        {"ipv4", "::1", 1, EINVAL, nullptr},
	        {"ip", "::1", 1, EAFNOSUPPORT, nullptr}, // an IPv6 answer is refused
	        {"ipv4", "host.example", 1, EINVAL, nullptr},
	        {"ipv4", "1.2.3.4.5", 1, EINVAL, nullptr},
	};
	for (const Case &c : cases) {
		Mem m;
		tsocket_address *a = nullptr;
		errno = 0;
		int ret = tsocket_address_inet_from_strings(m.ctx, c.fam, c.addr, c.port, &a);
		SCOPED_TRACE(std::string(c.fam) + " " + (c.addr ? c.addr : "NULL"));
		if (c.err != 0) {
			EXPECT_EQ(ret, -1);
			EXPECT_EQ(errno, c.err);
			continue;
		}
		ASSERT_EQ(ret, 0);
		char *text = tsocket_address_string(a, m.ctx);
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, c.text);
		EXPECT_TRUE(tsocket_address_is_inet(a, "ip"));
		EXPECT_TRUE(tsocket_address_is_inet(a, "IPv4"));
		EXPECT_FALSE(tsocket_address_is_inet(a, "ipv6"));
		EXPECT_FALSE(tsocket_address_is_unix(a));
	}
	Mem m;
	EXPECT_STREQ(tsocket_address_string(nullptr, m.ctx), "NULL");
}

TEST(TsocketAddress, AccessorsAndCopy)
{
	Mem m;
	tsocket_address *a = nullptr;
	ASSERT_EQ(tsocket_address_inet_from_strings(m.ctx, "ip", "192.0.2.1", 139, &a), 0);
	EXPECT_EQ(tsocket_address_inet_port(a), 139);
	EXPECT_EQ(tsocket_address_inet_set_port(a, 445), 0);
	tsocket_address *copy = tsocket_address_copy(a, m.ctx);
	ASSERT_NE(copy, nullptr);
	hpool_free(a);
	EXPECT_STREQ(tsocket_address_string(copy, m.ctx), "ipv4:192.0.2.1:445");
	EXPECT_STREQ(tsocket_address_inet_addr_string(copy, m.ctx), "192.0.2.1");

	tsocket_address *u = nullptr;
	ASSERT_EQ(tsocket_address_unix_from_path(m.ctx, "/tmp/x", &u), 0);
	errno = 0;
	EXPECT_EQ(tsocket_address_inet_port(u), 0);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(tsocket_address_inet_set_port(u, 1), -1);
	EXPECT_EQ(tsocket_address_inet_addr_string(u, m.ctx), nullptr);
	EXPECT_EQ(tsocket_address_unix_path(copy, m.ctx), nullptr);
	EXPECT_STREQ(tsocket_address_unix_path(u, m.ctx), "/tmp/x");
	EXPECT_STREQ(tsocket_address_string(u, m.ctx), "unix:/tmp/x");
	EXPECT_FALSE(tsocket_address_is_inet(u, "ip"));
}

TEST(TsocketAddress, UnixPathLimit)
{
	Mem m;
	tsocket_address *u = nullptr;
	std::string p107(107, 'a'), p108(108, 'a');
	ASSERT_EQ(tsocket_address_unix_from_path(m.ctx, p107.c_str(), &u), 0);
	EXPECT_EQ(tsocket_address_unix_path(u, m.ctx), p107);
	errno = 0;
	EXPECT_EQ(tsocket_address_unix_from_path(m.ctx, p108.c_str(), &u), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	ASSERT_EQ(tsocket_address_unix_from_path(m.ctx, nullptr, &u), 0);
	EXPECT_STREQ(tsocket_address_string(u, m.ctx), "unix:");
}

TEST(TsocketAddress, RawForms)
{
	Mem m;
	// longer raw inputs are cut to the family's size
	uint8_t raw[200] = {};
	auto *in = reinterpret_cast<sockaddr_in *>(raw);
	in->sin_family = AF_INET;
	in->sin_port = htons(88);
	in->sin_addr.s_addr = htonl(0x7f000001);
	tsocket_address *a = nullptr;
	ASSERT_EQ(tsocket_address_bsd_from_sockaddr(m.ctx, reinterpret_cast<sockaddr *>(raw), 28, &a), 0);
	uint8_t out[128];
	memset(out, 0xee, sizeof(out));
	EXPECT_EQ(tsocket_address_bsd_sockaddr(a, reinterpret_cast<sockaddr *>(out), sizeof(out)), 16);
	for (size_t i = 16; i < sizeof(out); i++)
		ASSERT_EQ(out[i], 0) << i;
	EXPECT_EQ(tsocket_address_bsd_sockaddr(a, reinterpret_cast<sockaddr *>(out), 15), -1);

	memset(raw, 0, sizeof(raw));
	auto *un = reinterpret_cast<sockaddr_un *>(raw);
	un->sun_family = AF_UNIX;
	strcpy(un->sun_path, "/run/x");
	ASSERT_EQ(tsocket_address_bsd_from_sockaddr(m.ctx, reinterpret_cast<sockaddr *>(raw), 200, &a), 0);
	EXPECT_EQ(tsocket_address_bsd_sockaddr(a, reinterpret_cast<sockaddr *>(out), sizeof(out)), 110);

	struct {
		int family;
		size_t len;
		int err;
	} bad[] = {{AF_INET, 0, EINVAL}, {AF_INET, 15, EINVAL}, {AF_INET6, 28, EAFNOSUPPORT}};
	for (auto &b : bad) {
		memset(raw, 0, sizeof(raw));
		reinterpret_cast<sockaddr *>(raw)->sa_family = static_cast<sa_family_t>(b.family);
		errno = 0;
		EXPECT_EQ(tsocket_address_bsd_from_sockaddr(m.ctx, reinterpret_cast<sockaddr *>(raw), b.len, &a), -1);
		EXPECT_EQ(errno, b.err);
	}
}

} // namespace
