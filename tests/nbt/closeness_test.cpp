// The closeness order of address and service lists against the configured
// interface 10.1.2.3/24.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/nbt_kx3.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_interfaces.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <utility>

#include "test_addrs.h"

namespace {

using nbt_test::v4;

std::string text(const struct sockaddr_storage &ss)
{
	char buf[INET6_ADDRSTRLEN];
	if (ss.ss_family == AF_INET) {
		inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr, buf, sizeof(buf));
	} else {
		inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof(buf));
	}
	return buf;
}

TEST(Closeness, NearestAndIpv4First)
{
	ASSERT_TRUE(lp_set_cmdline("interfaces", "10.1.2.3/24"));
	ASSERT_TRUE(load_interfaces());
	ASSERT_GE(iface_count(), 1);

	struct sockaddr_storage list[3] = {v4("192.168.7.9"), v4("10.1.2.3"), {}};
	auto *six = reinterpret_cast<struct sockaddr_in6 *>(&list[2]);
	six->sin6_family = AF_INET6;
	inet_pton(AF_INET6, "2001:db8::1", &six->sin6_addr);
	std::swap(list[0], list[2]); // the IPv6 one first
	sort_addresses_by_closeness(list, 3);
	EXPECT_EQ(text(list[0]), "10.1.2.3");
	EXPECT_EQ(text(list[1]), "192.168.7.9");
	EXPECT_EQ(text(list[2]), "2001:db8::1");
	EXPECT_GT(addr_compare(&list[2], &list[1]), 0);

	struct ip_service svc[3];
	memset(svc, 0, sizeof(svc));
	svc[0].ss = v4("10.9.0.1");
	svc[0].port = 445;
	svc[1].ss = v4("10.1.2.50");
	svc[1].port = 445;
	svc[2].ss = v4("10.1.2.50");
	svc[2].port = 139;
	sort_services_by_closeness(svc, 3);
	EXPECT_EQ(text(svc[0].ss) + ":" + std::to_string(svc[0].port), "10.1.2.50:139");
	EXPECT_EQ(text(svc[1].ss) + ":" + std::to_string(svc[1].port), "10.1.2.50:445");
	EXPECT_EQ(text(svc[2].ss), "10.9.0.1");

	struct ip_service one = svc[2];
	sort_services_by_closeness(&one, 1);
	EXPECT_EQ(text(one.ss), "10.9.0.1");
	EXPECT_TRUE(lp_set_cmdline("interfaces", ""));
	load_interfaces();
}

// A negative time-out once became a wait of some 71 minutes, and a
// negative wait a wrapped one: both are refused before anything is sent.
TEST(NameQueries, NegativeWaitOrTimeOutRefused)
{
	HPOOL_CTX *ctx = hpool_new(nullptr);
	struct kloop_context *ev = kloop_context_init(ctx);
	ASSERT_NE(ev, nullptr);
	struct sockaddr_storage to[2] = {v4("127.0.0.1"), v4("127.0.0.2")};
	for (auto [wait, timeout] : {std::pair{0, -1}, std::pair{-1, 1000}, std::pair{-1000, -1000}}) {
		struct kloop_req *req = name_queries_send(ctx, ev, "HOST", 0x20, false, true, to, 2, wait, timeout);
		ASSERT_NE(req, nullptr);
		ASSERT_TRUE(kloop_req_poll(req, ev));
		struct sockaddr_storage *addrs = nullptr;
		int n = 0;
		EXPECT_TRUE(NT_STATUS_EQUAL(name_queries_recv(req, ctx, &addrs, &n, nullptr, nullptr),
		                            NT_STATUS_INVALID_PARAMETER))
		        << wait << " " << timeout;
		hpool_free(req);
	}
	hpool_free(ctx);
}

} // namespace
