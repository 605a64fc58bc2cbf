// The bind9 peer on port 53 inside a private network and mount namespace
// whose /etc/resolv.conf and /etc/hosts the test provides, so that the
// system resolver and the client's own transport both reach it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "libsmb_conn/netns.h"
#include "common/peers_dir.h"

namespace korvi::dns::test {

inline std::string peer_script(const char *peer, const char *name)
{
	return korvi::test::peer_script(KORVI_SOURCE_DIR, peer, name);
}

struct bind9_peer {
	std::string pid;

	// Starts named on 127.0.0.1:53 with the given extra arguments; false
	// when it does not come up.
	bool start(const std::string &args)
	{
		std::string cmd = peer_script("bind9", "start") + " --port 53 --lifetime 120 " + args + "";
		FILE *f = popen(cmd.c_str(), "r");
		char line[256] = {0};
		bool got = f != nullptr && fgets(line, sizeof(line), f) != nullptr;
		if (f != nullptr) {
			pclose(f);
		}
		const char *p = got ? strstr(line, "PID=") : nullptr;
		if (p == nullptr) {
			return false;
		}
		pid = std::string(p + 4);
		while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
			pid.pop_back();
		}
		return !pid.empty();
	}

	void stop()
	{
		if (!pid.empty()) {
			std::string cmd = peer_script("bind9", "stop") + " " + pid + " >/dev/null 2>&1";
			(void)!system(cmd.c_str());
			pid.clear();
		}
	}
};

// Runs body in a child process inside new network and mount namespaces,
// loopback up, with the files mounted over /etc/hosts and
// /etc/resolv.conf. The child's report: "" for success, "skip" when the
// namespaces cannot be made, else what failed.
inline std::string in_dns_namespace(const std::string &hosts, const std::string &resolv,
                                    const std::function<std::string()> &body)
{
	return korvi::libsmb::test::in_netns([&]() -> std::string {
		if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			return "skip";
		}
		if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
		    mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
			return "mounting the resolver files failed";
		}
		return body();
	});
}

} // namespace korvi::dns::test

#define DNS_CHECK(cond)                                                                           \
	do {                                                                                      \
		if (!(cond)) {                                                                    \
			return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond; \
		}                                                                                 \
	} while (0)
