// The host method's child process against the system resolver, inside a
// mount namespace whose /etc/hosts and /etc/resolv.conf the test provides.
#include <gtest/gtest.h>

#include <korvi/kloop.h>
#include <korvi/resolve.h>
#include <korvi/socket.h>
#include <korvi/status.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/temp_dir.h"
#include "common/peers_dir.h"

namespace {

// Runs body in a child with the files mounted over /etc; its exit status.
template <typename F>
int in_mount_namespace(const std::string &hosts, const std::string &resolv, F body)
{
	// Mounting in a forked child confines the changes to it: its namespace goes when it exits, and
	// the test process keeps the real /etc files.
	pid_t pid = fork();
	if (pid == 0) {
		// The order matters. The new namespace must exist before any mount, and "/" must be made
		// private before the two binds, or shared propagation could carry them back to the system.
		// The chain stops at the first failure, so errno belongs to the call that failed.
		if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
		    mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
			fprintf(stderr, "mount namespace: %s\n", strerror(errno));
			// _exit skips the exit handlers and stdio buffers copied from the parent, which would
			// otherwise run or print twice. Status 100 tells a failed setup from the 1 that CHECK
			// returns.
			_exit(100);
		}
		_exit(body());
	}
	int status = 0;
	waitpid(pid, &status, 0);
	// A child killed by a signal has no exit status, so 200 stands for it and a crash in body
	// cannot pass as 0.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// A gtest assertion failing in the forked child would be recorded in the child's memory and lost.
// This one prints to stderr and returns 1 from the enclosing function, which must therefore return
// int.
#define CHECK(cond)                                                                \
	do {                                                                       \
		if (!(cond)) {                                                     \
			fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
			return 1;                                                  \
		}                                                                  \
	} while (0)

// A result without a text address becomes "?", which matches no expected string, so the comparison
// fails without reading a null pointer.
std::string text(const struct socket_address *a)
{
	if (a->addr != nullptr) {
		return std::string(a->addr) + ":" + std::to_string(a->port);
	}
	return "?";
}

TEST(ResolveHost, ChildLookupsThroughTheSystemResolver)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root for a mount namespace";
	}
	korvi::test::temp_dir dir("resolve-host");
	std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n10.55.0.1 twohost\n10.55.0.2 twohost\n");
	// Names missing from the hosts file may go on to this nameserver. One attempt of one second
	// keeps the failing lookups short.
	std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
	int rc = in_mount_namespace(hosts, resolv, [] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct kloop_context *ev = kloop_context_init(mem);
		struct nbt_name n;
		make_nbt_name_server(&n, "twohost");
		struct socket_address **addrs = nullptr;
		char **names = nullptr;
		// The hosts file holds no ports: the 445 in the results is the port given to the send
		// call. The final true is the same in each lookup here.
		CHECK(NT_STATUS_IS_OK(resolve_name_dns_ex_recv(
		        resolve_name_dns_ex_send(mem, ev, nullptr, 0, 445, &n, true), mem, &addrs, &names)));
		// The array ends with a null pointer, so checking the third slot proves there are exactly
		// two addresses before they are read.
		CHECK(addrs[0] != nullptr && addrs[1] != nullptr && addrs[2] == nullptr);
		CHECK(text(addrs[0]) == "10.55.0.1:445");
		CHECK(text(addrs[1]) == "10.55.0.2:445");
		CHECK(strcmp(names[0], "twohost") == 0 && strcmp(names[1], "twohost") == 0);

		// an unknown name, and one the entry syntax cannot carry
		for (const char *bad : {"nosuchhost.invalid", "two@host"}) {
			make_nbt_name_server(&n, bad);
			CHECK(NT_STATUS_EQUAL(
			        resolve_name_dns_ex_recv(resolve_name_dns_ex_send(mem, ev, nullptr, 0, 445, &n, true),
			                                 mem, &addrs, &names),
			        NT_STATUS_OBJECT_NAME_NOT_FOUND));
		}
		// NetBIOS only: no child at all
		make_nbt_name_server(&n, "twohost");
		struct composite_context *c =
		        resolve_name_dns_ex_send(mem, ev, nullptr, RESOLVE_NBT_ONLY, 445, &n, true);
		// With WNOHANG, waitpid gives 0 while a child runs and a pid for one that ended unreaped.
		// Only -1 with ECHILD means there is none, so this also shows that the earlier lookups
		// reaped theirs.
		CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
		CHECK(NT_STATUS_EQUAL(resolve_name_dns_ex_recv(c, mem, &addrs, &names),
		                      NT_STATUS_OBJECT_NAME_NOT_FOUND));

		// a lookup freed while its child runs leaves no child behind
		c = resolve_name_dns_ex_send(mem, ev, nullptr, 0, 445, &n, true);
		CHECK(c != nullptr);
		// The context is freed in place of calling recv. Killing the child would not be enough for
		// the next check: it must be reaped too, or waitpid would return its pid.
		hpool_free(c);
		CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);

		// the host method in a context: lmhosts misses, the host answers
		struct resolve_context *ctx = resolve_context_init(mem);
		// n still holds "twohost" from the lookups above.
		CHECK(resolve_context_add_lmhosts_method(ctx) && resolve_context_add_host_method(ctx));
		const char **all = nullptr;
		CHECK(NT_STATUS_IS_OK(resolve_name_multiple_recv(resolve_name_send(ctx, mem, &n, ev), mem, &all)));
		CHECK(all[0] != nullptr && strcmp(all[0], "10.55.0.1") == 0 && strcmp(all[1], "10.55.0.2") == 0);
		hpool_free(mem);
		return 0;
	});
	EXPECT_EQ(rc, 0);
}

// The same child lookups through DNS: a network namespace of its own with
// the bind9 peer on port 53 and a resolv.conf naming it.
TEST(ResolveHost, ChildLookupsThroughDns)
{
	if (geteuid() != 0 || access("/usr/sbin/named", X_OK) != 0) {
		GTEST_SKIP() << "needs root and bind9";
	}
	korvi::test::temp_dir dir("resolve-dns");
	std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n");
	std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
	std::string peer = korvi::test::peer_script(KORVI_SOURCE_DIR, "bind9", "");
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// A new network namespace starts with its loopback down and no port in use, so port 53 is
		// free even if the system runs a name server of its own.
		if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
		    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
		    mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
			_exit(100);
		}
		// an address besides the loopback, so that AI_ADDRCONFIG asks for IPv4
		if (system("ip link set lo up && (ip link add d0 type dummy || ip link add d0 type veth peer name d1) "
		           "&& "
		           "ip addr add 10.88.0.1/24 dev d0 && ip link set d0 up") != 0) {
			_exit(101);
		}
		// peer is joined straight onto the file names, so it must end with its own separator. The
		// script's stderr is dropped, leaving the pipe with the line that carries the PID.
		std::string start =
		        peer + "start --port 53 --lifetime 60 --records " + peer + "sample.records 2>/dev/null";
		FILE *f = popen(start.c_str(), "r");
		char line[128] = {0};
		if (f == nullptr || fgets(line, sizeof(line), f) == nullptr) {
			_exit(102);
		}
		pclose(f);
		// The 4 skips "PID=", so "PID=1234\n" leaves "1234\n" and the loop below trims the
		// newline. Left in, it would split the stop command in two.
		const char *pidp = strstr(line, "PID=");
		std::string named_pid = pidp != nullptr ? std::string(pidp + 4) : "";
		while (!named_pid.empty() && (named_pid.back() == '\n' || named_pid.back() == ' ')) {
			named_pid.pop_back();
		}
		// The checks sit in a lambda called on the spot, so a failing CHECK leaves the lambda
		// alone and the name server is still stopped below.
		int rc = [] {
			HPOOL_CTX *mem = hpool_new(nullptr);
			struct kloop_context *ev = kloop_context_init(mem);
			struct nbt_name n;
			make_nbt_name_server(&n, "multi.korvi.test");
			struct socket_address **addrs = nullptr;
			char **names = nullptr;
			CHECK(NT_STATUS_IS_OK(resolve_name_dns_ex_recv(
			        resolve_name_dns_ex_send(mem, ev, nullptr, 0, 389, &n, true), mem, &addrs, &names)));
			std::string got;
			for (int i = 0; addrs[i] != nullptr; i++) {
				got += text(addrs[i]) + ";";
			}
			// The order of address records in a DNS answer is not fixed, so both orders pass.
			CHECK(got == "127.0.0.2:389;127.0.0.3:389;" || got == "127.0.0.3:389;127.0.0.2:389;");
			CHECK(strcmp(names[0], "multi.korvi.test") == 0);
			make_nbt_name_server(&n, "nosuch.korvi.test");
			CHECK(NT_STATUS_EQUAL(
			        resolve_name_dns_ex_recv(resolve_name_dns_ex_send(mem, ev, nullptr, 0, 389, &n, true),
			                                 mem, &addrs, &names),
			        NT_STATUS_OBJECT_NAME_NOT_FOUND));
			hpool_free(mem);
			return 0;
		}();
		if (!named_pid.empty()) {
			std::string stop = peer + "stop " + named_pid + " >/dev/null 2>&1";
			(void)system(stop.c_str());
		}
		_exit(rc);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	// The raw wait status is printed, with the exit code in its high byte: a failed interface
	// setup, 101, shows as 25856.
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
