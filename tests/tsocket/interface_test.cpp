// Interface lists: the rules of the "interfaces" entries over a fixed
// probe, and the real probe inside a network namespace with dummy links.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/socket.h>

#include "tsocket/socket/interface.h"

namespace {

sockaddr_storage v4(const char *text)
{
	sockaddr_storage ss = {};
	auto *in = reinterpret_cast<sockaddr_in *>(&ss);
	in->sin_family = AF_INET;
	inet_pton(AF_INET, text, &in->sin_addr);
	return ss;
}

iface_struct probe(const char *name, const char *ip, const char *mask, unsigned flags)
{
	iface_struct i = {};
	strcpy(i.name, name);
	i.flags = flags;
	i.ip = v4(ip);
	i.netmask = v4(mask);
	make_bcast(&i.bcast, &i.ip, &i.netmask);
	return i;
}

// One list entry as text. The defaulted comparison lets a whole vector be checked at once, so
// order and count matter as well as content.
struct Entry {
	std::string ip, bcast, mask;
	bool operator==(const Entry &) const = default;
};

std::vector<Entry> entries(interface *list)
{
	std::vector<Entry> out;
	for (int i = 0; i < iface_list_count(list); i++)
		out.push_back({iface_list_n_ip(list, i), iface_list_n_bcast(list, i), iface_list_n_netmask(list, i)});
	return out;
}

TEST(InterfaceList, Entries)
{
	const unsigned up_bcast = IFF_UP | IFF_BROADCAST;
	std::vector<iface_struct> probed = {
	        probe("lan0", "192.168.1.5", "255.255.255.0", up_bcast),
	        probe("lan1", "10.0.0.1", "255.0.0.0", up_bcast),
	        probe("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK),
	        probe("tun0", "172.16.0.1", "255.255.255.255", IFF_UP | IFF_POINTOPOINT),
	};
	struct Case {
		std::vector<const char *> config;
		std::vector<Entry> want;
	};
	const Case cases[] = {
	        // no parameter: every probed broadcast interface but loopback
	        {{}, {{"192.168.1.5", "192.168.1.255", "255.255.255.0"}, {"10.0.0.1", "10.255.255.255", "255.0.0.0"}}},
	        {{"lan*"},
	         {{"192.168.1.5", "192.168.1.255", "255.255.255.0"}, {"10.0.0.1", "10.255.255.255", "255.0.0.0"}}},
	        {{"l*"},
	         {{"192.168.1.5", "192.168.1.255", "255.255.255.0"},
	          {"10.0.0.1", "10.255.255.255", "255.0.0.0"},
	          {"127.0.0.1", "127.255.255.255", "255.0.0.0"}}},
	        {{"192.168.1.5/16"}, {{"192.168.1.5", "192.168.255.255", "255.255.0.0"}}},
	        {{"192.168.1.0/24"}, {{"192.168.1.5", "192.168.1.255", "255.255.255.0"}}},
	        {{"192.168.1.255/255.255.255.0"}, {{"192.168.1.5", "192.168.1.255", "255.255.255.0"}}},
	        {{"10.0.0.0/16"}, {{"10.0.0.1", "10.255.255.255", "255.255.0.0"}}},
	        {{"192.168.7.0/24"}, {}},
	        {{"10.0.0.1/33"}, {}},
	        {{"10.0.0.1/x"}, {}},
	        {{"10.0.0.1/32"}, {{"10.0.0.1", "10.255.255.255", "255.255.255.255"}}},
	        {{"10.0.0.1;speed=1000"}, {{"10.0.0.1", "10.255.255.255", "255.0.0.0"}}},
	        {{"10.0.0.1", "lan1"}, {{"10.0.0.1", "10.255.255.255", "255.0.0.0"}}}, // no duplicate
	        {{"172.16.0.1"}, {}},                                                  // point-to-point: no broadcast
	        {{"203.0.113.9/24"}, {{"203.0.113.9", "203.0.113.255", "255.255.255.0"}}},
	};
	for (const Case &c : cases) {
		HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "ifaces");
		std::vector<const char *> config = c.config;
		// The builder gets no count for the entries, so a null pointer has to end them. The empty
		// case passes a null array instead of a lone terminator.
		config.push_back(nullptr);
		interface *list = nullptr;
		korvi::tsocket::build_interface_list(ctx, c.config.empty() ? nullptr : config.data(), true,
		                                     probed.data(), static_cast<int>(probed.size()), &list);
		EXPECT_EQ(entries(list), c.want) << (c.config.empty() ? "(none)" : c.config[0]);
		hpool_free(ctx);
	}
	// the probe is left as it was
	EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&probed[0].netmask)->sin_addr.s_addr, htonl(0xffffff00));
}

TEST(InterfaceList, Queries)
{
	std::vector<iface_struct> probed = {
	        probe("a", "192.168.1.5", "255.255.255.0", IFF_UP | IFF_BROADCAST),
	        probe("b", "10.0.0.1", "255.0.0.0", IFF_UP | IFF_BROADCAST),
	};
	HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "q");
	interface *list = nullptr;
	korvi::tsocket::build_interface_list(ctx, nullptr, true, probed.data(), 2, &list);
	EXPECT_STREQ(iface_list_best_ip(list, "10.9.8.7"), "10.0.0.1");
	EXPECT_STREQ(iface_list_best_ip(list, "printserver"), "192.168.1.5");
	EXPECT_STREQ(iface_list_best_ip(list, "8.8.8.8"), "192.168.1.5");
	EXPECT_TRUE(iface_list_is_local(list, "192.168.1.200"));
	EXPECT_TRUE(iface_list_is_local(list, "0.0.0.0"));
	EXPECT_FALSE(iface_list_is_local(list, "8.8.8.8"));
	EXPECT_FALSE(iface_list_is_local(list, "printserver"));
	EXPECT_TRUE(iface_list_same_net("10.1.1.1", "10.2.2.2", "255.0.0.0"));
	EXPECT_FALSE(iface_list_same_net("10.1.1.1", "10.2.2.2", "255.255.0.0"));
	EXPECT_FALSE(iface_list_same_net("10.1.1.1", "x", "255.0.0.0"));
	EXPECT_TRUE(iface_list_n_is_v4(list, 1));
	// Index 2 is one past the end of this list of two; the accessors must answer false or null
	// there.
	EXPECT_FALSE(iface_list_n_is_v4(list, 2));
	EXPECT_EQ(iface_list_n_ip(list, 2), nullptr);
	const char **wild = iface_list_wildcard(ctx);
	EXPECT_STREQ(wild[0], "0.0.0.0");
	EXPECT_EQ(wild[1], nullptr);

	sockaddr_storage m, in = v4("1.2.3.4");
	EXPECT_TRUE(make_netmask(&m, &in, 24));
	EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&m)->sin_addr.s_addr, htonl(0xffffff00));
	// The two ends of the prefix range: 0 is valid and must overwrite the earlier mask with zero,
	// while 33 exceeds the 32 bits of an IPv4 address and is refused.
	EXPECT_TRUE(make_netmask(&m, &in, 0));
	EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&m)->sin_addr.s_addr, 0u);
	EXPECT_FALSE(make_netmask(&m, &in, 33));
	hpool_free(ctx);
}

// ---- the real probe in a namespace ----

int sh(const std::string &cmd)
{
	// Yields 0 only if the shell ran the command and it succeeded; its output is thrown away.
	return system((cmd + " >/dev/null 2>&1").c_str());
}

// Collects what the command prints on standard output. If it cannot be started the result is
// empty, just as for a command that prints nothing.
std::string run(const std::string &cmd)
{
	std::string out;
	FILE *f = popen(cmd.c_str(), "r");
	if (f == nullptr)
		return out;
	char buf[512];
	while (fgets(buf, sizeof(buf), f) != nullptr)
		out += buf;
	pclose(f);
	return out;
}

TEST(InterfaceProbe, MatchesTheSystemInANamespace)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a network namespace";
	std::string ns = "korvi-ts-" + std::to_string(getpid());
	std::string in = "ip netns exec " + ns + " ";
	ASSERT_EQ(sh("ip netns add " + ns), 0) << "cannot create a network namespace";
	// Removes the namespace on every return from the test, including those made by a failed
	// ASSERT. The forked child leaves through _exit, so it does not run this destructor.
	struct Cleanup {
		std::string ns;
		~Cleanup() { sh("ip netns delete " + ns); }
	} cleanup{ns};
	// dummy links where the kernel has them, else one end of a veth pair
	// (the other end stays down and carries no address)
	for (const char *link : {"lan0", "lan1", "dup0", "down0"}) {
		std::string l = link;
		if (sh(in + "ip link add " + l + " type dummy") != 0) {
			ASSERT_EQ(sh(in + "ip link add " + l + " type veth peer name " + l + "p"), 0);
		}
	}
	const char *setup[] = {
	        "ip link set lo up",
	        "ip link set lan0 up",
	        "ip addr add 192.168.1.1/24 dev lan0",
	        "ip link set lan1 up",
	        "ip addr add 10.0.0.1/8 dev lan1",
	        "ip addr add 10.0.0.1/16 dev lan0", // same address, other mask: kept
	        "ip link set dup0 up",
	        "ip addr add 192.168.1.1/24 dev dup0", // same address and mask: once
	        "ip addr add 172.16.5.5/24 dev down0", // not up: not probed
	};
	for (const char *cmd : setup)
		ASSERT_EQ(sh(in + cmd), 0) << cmd;

	// probe from a child that joined the namespace
	int pfd[2];
	ASSERT_EQ(pipe(pfd), 0);
	// setns moves the calling thread into the namespace; doing that in a child keeps the test
	// process in its own network.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(pfd[0]);
		int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
		// The exit codes tell the failures apart: 2 for joining the namespace, 3 for writing the
		// result, 1 for a probe that returned a negative count.
		if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
			_exit(2);
		HPOOL_CTX *ctx = hpool_named_const(nullptr, 0, "probe");
		iface_struct *ifs = nullptr;
		int n = get_interfaces(ctx, &ifs);
		std::string out;
		for (int i = 0; i < n; i++) {
			char ip[16], mask[16], bc[16];
			inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ifs[i].ip)->sin_addr, ip, 16);
			inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ifs[i].netmask)->sin_addr, mask, 16);
			inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ifs[i].bcast)->sin_addr, bc, 16);
			out += std::string(ip) + " " + mask + " " + bc + "\n";
		}
		if (write(pfd[1], out.data(), out.size()) < 0)
			_exit(3);
		_exit(n < 0 ? 1 : 0);
	}
	// The parent must drop its copy of the write end, or read would never report end of file. It
	// also drains the pipe before waitpid, so a child blocked on a full pipe cannot hang both.
	close(pfd[1]);
	std::string probed;
	char buf[512];
	ssize_t r;
	while ((r = read(pfd[0], buf, sizeof(buf))) > 0)
		probed.append(buf, static_cast<size_t>(r));
	close(pfd[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

	// what the system reports: address/prefix of every up IPv4 address
	std::set<std::pair<uint32_t, uint32_t>> expected;
	std::string listing = run(in + "ip -4 -o addr show up");
	size_t pos = 0;
	while ((pos = listing.find(" inet ", pos)) != std::string::npos) {
		pos += 6;
		size_t slash = listing.find('/', pos);
		size_t end = listing.find(' ', slash);
		std::string ip = listing.substr(pos, slash - pos);
		int prefix = std::stoi(listing.substr(slash + 1, end - slash - 1));
		uint32_t a;
		inet_pton(AF_INET, ip.c_str(), &a);
		// Shifting a 32-bit value by 32 is undefined, hence the branch for prefix 0. A prefix of
		// 24 shifts by 8 and gives 0xffffff00.
		uint32_t mask = prefix == 0 ? 0 : 0xffffffffU << (32 - prefix);
		// Host byte order makes the set sort by numeric address, then mask, and drop the repeated
		// pair from dup0. The probe must return its entries in this same order, since the texts
		// are compared whole.
		expected.insert({ntohl(a), mask});
	}
	std::string want;
	for (auto &[addr, mask] : expected) {
		char ip[16], m[16], bc[16];
		uint32_t na = htonl(addr), nm = htonl(mask), nb = htonl((addr & mask) | ~mask);
		inet_ntop(AF_INET, &na, ip, 16);
		inet_ntop(AF_INET, &nm, m, 16);
		inet_ntop(AF_INET, &nb, bc, 16);
		want += std::string(ip) + " " + m + " " + bc + "\n";
	}
	EXPECT_EQ(probed, want);
	EXPECT_EQ(expected.size(), 4u); // 10.0.0.1 twice, 127.0.0.1, 192.168.1.1 once
}

} // namespace
