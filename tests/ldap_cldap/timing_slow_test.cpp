// A search with the default timing on a silent peer: three datagrams ten
// seconds apart, then the time-out at thirty seconds.
#include <gtest/gtest.h>

#include <korvi/cldap.h>
#include <korvi/hpool.h>
#include <korvi/tsocket.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ldap_cldap/cldap_responder.h"

namespace {

using namespace korvi::test::cldap;

// The total wait is taken here on a steady clock, while the spacing between datagrams comes from
// the times in the responder's own log.
TEST(CldapTiming, DefaultsOnASilentPeer)
{
	korvi::test::temp_dir dir("cldapslow");
	responder peer(dir);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct tsocket_address *local = nullptr;
	ASSERT_EQ(0, _tsocket_address_inet_from_strings(mem, "ip", "127.0.0.1", 0, &local, __location__));
	struct cldap_socket *c = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(cldap_socket_init(mem, local, nullptr, &c)));
	const char *attrs[] = {"cn", nullptr};
	struct cldap_search io;
	// No timing member is set after this, so the search runs on its defaults.
	memset(&io, 0, sizeof(io));
	io.in.dest_address = "127.0.0.1";
	io.in.dest_port = peer.port();
	io.in.filter = "(mode=silent)";
	io.in.attributes = attrs;
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_IO_TIMEOUT), NT_STATUS_V(cldap_search(c, mem, &io)));
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_GE(took, 29.9);
	EXPECT_LT(took, 35.0); // not a fourth ten-second turn
	EXPECT_EQ(3u, peer.count("request silent "));
	std::string log = peer.lines();
	// Each search starts one past the previous match, so a, b and d are successive entries. The
	// pattern is four characters long, so each number is read from four past its match, and stod
	// stops at the first character that cannot belong to it.
	size_t a = log.find("\nat "), b = log.find("\nat ", a + 1), d = log.find("\nat ", b + 1);
	ASSERT_NE(std::string::npos, d);
	double t1 = std::stod(log.substr(a + 4)), t2 = std::stod(log.substr(b + 4)), t3 = std::stod(log.substr(d + 4));
	EXPECT_NEAR(10.0, t2 - t1, 1.0);
	EXPECT_NEAR(10.0, t3 - t2, 1.0);
	hpool_free(mem);
}

} // namespace
