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

namespace {

// Runs body in a child with the files mounted over /etc; its exit status.
template <typename F>
int in_mount_namespace(const std::string &hosts, const std::string &resolv, F body)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
		    mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
			fprintf(stderr, "mount namespace: %s\n", strerror(errno));
			_exit(100);
		}
		_exit(body());
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

#define CHECK(cond)                                                                \
	do {                                                                       \
		if (!(cond)) {                                                     \
			fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
			return 1;                                                  \
		}                                                                  \
	} while (0)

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
	std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
	int rc = in_mount_namespace(hosts, resolv, [] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct kloop_context *ev = kloop_context_init(mem);
		struct nbt_name n;
		make_nbt_name_server(&n, "twohost");
		struct socket_address **addrs = nullptr;
		char **names = nullptr;
		CHECK(NT_STATUS_IS_OK(resolve_name_dns_ex_recv(
		        resolve_name_dns_ex_send(mem, ev, nullptr, 0, 445, &n, true), mem, &addrs, &names)));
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
		CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
		CHECK(NT_STATUS_EQUAL(resolve_name_dns_ex_recv(c, mem, &addrs, &names),
		                      NT_STATUS_OBJECT_NAME_NOT_FOUND));

		// a lookup freed while its child runs leaves no child behind
		c = resolve_name_dns_ex_send(mem, ev, nullptr, 0, 445, &n, true);
		CHECK(c != nullptr);
		hpool_free(c);
		CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);

		// the host method in a context: lmhosts misses, the host answers
		struct resolve_context *ctx = resolve_context_init(mem);
		CHECK(resolve_context_add_lmhosts_method(ctx) && resolve_context_add_host_method(ctx));
		const char **all = nullptr;
		CHECK(NT_STATUS_IS_OK(resolve_name_multiple_recv(resolve_name_send(ctx, mem, &n, ev), mem, &all)));
		CHECK(all[0] != nullptr && strcmp(all[0], "10.55.0.1") == 0 && strcmp(all[1], "10.55.0.2") == 0);
		hpool_free(mem);
		return 0;
	});
	EXPECT_EQ(rc, 0);
}

} // namespace
