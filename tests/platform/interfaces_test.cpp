#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include <korvi/platform_interfaces.h>

#include "common/command.h"
#include "platform/hooks.h"

namespace {

std::string text(const struct sockaddr_storage *ss)
{
	char buf[64] = "";
	if (ss != nullptr && ss->ss_family == AF_INET) {
		inet_ntop(AF_INET, &((const struct sockaddr_in *)ss)->sin_addr, buf, sizeof(buf));
	}
	return buf;
}

const struct kx3_interface *find(const char *ip)
{
	for (int i = 0; i < iface_count(); i++) {
		if (text(&get_interface(i)->ip) == ip) {
			return get_interface(i);
		}
	}
	return nullptr;
}

const char **interfaces_line;
const char **interfaces_hook()
{
	return interfaces_line;
}

#define CHECK(cond)                                                                  \
	do {                                                                         \
		if (!(cond)) {                                                       \
			fprintf(stderr, "failed at line %d: %s\n", __LINE__, #cond); \
			_exit(1);                                                    \
		}                                                                    \
	} while (0)

// Everything runs in a child inside its own network namespace with two
// veth ends; the results are checked against "ip -4 -o addr" and Python's
// ipaddress module.
void run_in_namespace()
{
	CHECK(unshare(CLONE_NEWNET) == 0);
	CHECK(system("ip link set lo up && ip link add kv0 type veth peer name kv1 && "
	             "ip addr add 10.77.0.1/24 dev kv0 && ip addr add 192.168.1.5/16 dev kv1 && "
	             "ip link set kv0 up && ip link set kv1 up") == 0);
	// The ends' carrier comes up a moment after the links do, and with it
	// their flags: a list taken before would look changed at once.
	bool carrier = false;
	for (int i = 0; i < 300 && !carrier; i++) {
		carrier = system("ip link show kv0 | grep -q 'LOWER_UP.*state UP' && ip link show kv1 | grep -q "
		                 "'LOWER_UP.*state UP'") == 0;
		if (!carrier)
			usleep(10000);
	}
	CHECK(carrier);
	korvi::platform::config_hooks hooks{};
	hooks.interfaces = interfaces_hook;
	korvi::platform::set_config_hooks(hooks);

	// No "interfaces" line: every broadcast interface, not loopback.
	interfaces_line = nullptr;
	CHECK(load_interfaces());
	std::istringstream ip_out(korvi::test::command_output("ip -4 -o addr show | awk '$2 != \"lo\" {print $4}'"));
	int seen = 0;
	for (std::string cidr; ip_out >> cidr;) {
		std::string py = korvi::test::command_output(
		        "python3 -c 'import ipaddress,sys; n = ipaddress.ip_interface(sys.argv[1]); "
		        "print(n.ip, n.network.netmask, n.network.broadcast_address)' " +
		        cidr);
		std::istringstream f(py);
		std::string ipaddr, mask, bcast;
		f >> ipaddr >> mask >> bcast;
		const struct kx3_interface *e = find(ipaddr.c_str());
		CHECK(e != nullptr);
		CHECK(text(&e->netmask) == mask);
		CHECK(text(&e->bcast) == bcast);
		seen++;
	}
	CHECK(seen == 2);
	CHECK(iface_count() == 2);
	CHECK(find("127.0.0.1") == nullptr);
	CHECK(iface_count_v4_nl() == 2);
	CHECK(text(iface_n_bcast(0)) == "192.168.255.255" || text(iface_n_bcast(0)) == "10.77.0.255");
	struct in_addr a;
	inet_pton(AF_INET, "10.77.0.1", &a);
	CHECK(ismyip_v4(a));
	inet_pton(AF_INET, "10.77.0.99", &a);
	CHECK(!ismyip_v4(a));
	CHECK(is_local_net_v4(a));
	inet_pton(AF_INET, "10.78.0.1", &a);
	CHECK(!is_local_net_v4(a));
	CHECK(first_ipv4_iface() != nullptr);
	CHECK(!interfaces_changed());

	// A network line narrows the mask of the matching interface only in
	// the list; a self-defined entry carries its extras; duplicates and
	// bad prefixes are dropped; names match as patterns.
	const char *line[] = {"192.168.1.0/24",
	                      "10.0.0.7/8;speed=100000000,capability=rss,if_index=3",
	                      "192.168.1.5",
	                      "10.9.9.9/33",
	                      "172.16.0.1/255.255.255.0",
	                      "kv0",
	                      "kv*",
	                      nullptr};
	interfaces_line = line;
	CHECK(load_interfaces());
	const struct kx3_interface *e = find("192.168.1.5");
	CHECK(e != nullptr);
	CHECK(text(&e->netmask) == "255.255.255.0");
	e = find("10.0.0.7");
	CHECK(e != nullptr);
	CHECK(strcmp(e->name, "10.0.0.7/8") == 0);
	CHECK(text(&e->bcast) == "10.255.255.255");
	CHECK(e->linkspeed == 100000000);
	CHECK(e->capability == FSCTL_NET_IFACE_RSS_CAPABLE);
	CHECK(e->if_index == 3);
	CHECK(find("10.9.9.9") == nullptr);
	e = find("172.16.0.1");
	CHECK(e != nullptr && e->linkspeed == 1000000000);
	CHECK(find("10.77.0.1") != nullptr);
	CHECK(iface_count() == 4);
	// The last added comes first.
	CHECK(text(iface_n_sockaddr_storage(0)) == "10.77.0.1");
	CHECK(iface_n_ip_v4(4) == nullptr);

	// Without any interface and without a line, an error, not an exit.
	interfaces_line = nullptr;
	CHECK(system("ip link del kv0") == 0);
	CHECK(system("ip addr flush dev lo && ip link set lo down") == 0);
	CHECK(!load_interfaces());
	CHECK(iface_count() == 0);
	gfree_interfaces();
	_exit(0);
}

TEST(Interfaces, VethEndsAgainstIpAndPython)
{
	if (geteuid() != 0 || system("command -v ip >/dev/null") != 0) {
		GTEST_SKIP() << "needs root and ip";
	}
	EXPECT_EXIT(run_in_namespace(), ::testing::ExitedWithCode(0), "");
}

} // namespace
