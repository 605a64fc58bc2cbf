// DFS across two impacket servers (127.0.0.1 and 127.0.0.2, port 445 in a
// private network namespace) whose referrals are scripted: a link to the
// other server, a link whose first target is unreachable, a referral loop
// and a proxy loop, and connections found again instead of made anew.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <korvi/cli_list.h>
#include <korvi/libsmb.h>
#include <korvi/platform_misc.h>
#include <korvi/status.h>

#include "common/temp_dir.h"
#include "libsmb_conn/netns.h"
#include "smb/peer_util.h"
#include "common/tmp_path.h"

using korvi::libsmb::test::in_netns;
using korvi::smb::test::spawned_peer;

namespace {

// Collects failures inside the namespace's child process.
struct report {
	std::ostringstream out;
	void check(bool ok, const std::string &what)
	{
		if (!ok)
			out << what << "\n";
	}
};

// Standard output of fn, for the manager's printed lines.
template <typename Fn>
std::string stdout_of(Fn fn)
{
	fflush(stdout);
	std::string path_buf = korvi::test::tmp_template("clilist-dfs-out-");
	char *path = path_buf.data();
	int fd = mkstemp(path);
	int saved = dup(1);
	dup2(fd, 1);
	fn();
	fflush(stdout);
	dup2(saved, 1);
	close(saved);
	close(fd);
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	unlink(path);
	return ss.str();
}

size_t family_size(cli_state *root)
{
	size_t n = 0;
	for (cli_state *p = root; p != nullptr; p = p->next)
		n++;
	return n;
}

TEST(DfsPeer, ReferralsLoopsAndProxies)
{
	korvi::test::temp_dir dir_a{"clilist-dfs-a"};
	korvi::test::temp_dir dir_b{"clilist-dfs-b"};
	dir_a.write("plain.txt", "a");
	std::string result = in_netns([&]() -> std::string {
		spawned_peer peer;
		if (!peer.start({"/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/libsmb_list/dfs_server.py",
		                 dir_a.path(), dir_b.path()}))
			return "dfs servers did not start";
		report r;
		HPOOL_CTX *mem = hpool_new(nullptr);
		user_auth_info *auth = user_auth_info_init(mem);
		set_cmdline_auth_info_username(auth, "tester");
		set_cmdline_auth_info_password(auth, "secret123");

		cli_state *root = nullptr;
		NTSTATUS st = cli_cm_open(mem, nullptr, "127.0.0.1", "DFSROOT", auth, false, false, 0, 0, 0x20, &root);
		if (!NT_STATUS_IS_OK(st))
			return std::string("root connection: ") + nt_errstr(st);
		r.check(smbXcli_tcon_is_dfs_share(root->smb1.tcon), "root share is in DFS");

		// A link to the other server: a new connection to its share, with
		// the link's extra path in front of the rest.
		cli_state *target = nullptr;
		char *path = nullptr;
		st = cli_resolve_path(mem, "", auth, root, "\\link\\sub\\file.txt", &target, &path);
		r.check(NT_STATUS_IS_OK(st), std::string("resolve link: ") + nt_errstr(st));
		if (NT_STATUS_IS_OK(st)) {
			r.check(strcmp(smbXcli_conn_remote_name(target->conn), "127.0.0.2") == 0, "link target server");
			r.check(strcmp(target->share, "SHARE2") == 0, "link target share");
			r.check(strcmp(path, "target\\sub\\file.txt") == 0, std::string("link target path: ") + path);
			r.check(strcmp(target->dfs_mountpoint, "\\DFSROOT\\link") == 0,
			        std::string("mount point: ") + target->dfs_mountpoint);
		}
		size_t before = family_size(root);
		cli_state *again = nullptr;
		st = cli_resolve_path(mem, "", auth, root, "\\link\\other", &again, &path);
		r.check(NT_STATUS_IS_OK(st) && again == target, "the second resolution reuses the connection");
		r.check(family_size(root) == before, "no connection added for a known target");

		// A plain file of the DFS root stays on the root in the full form.
		st = cli_resolve_path(mem, "", auth, root, "\\plain.txt", &again, &path);
		r.check(NT_STATUS_IS_OK(st) && again == root, std::string("plain file: ") + nt_errstr(st));
		if (NT_STATUS_IS_OK(st))
			r.check(strcmp(path, "\\127.0.0.1\\DFSROOT\\plain.txt") == 0,
			        std::string("plain path: ") + path);

		// First target unreachable: one line for it, then the second one.
		std::string printed =
		        stdout_of([&] { st = cli_resolve_path(mem, "", auth, root, "\\two\\x", &again, &path); });
		r.check(NT_STATUS_IS_OK(st), std::string("second referral: ") + nt_errstr(st));
		r.check(printed == "Connection to 127.0.0.9 failed (Error NT_STATUS_CONNECTION_REFUSED)\n"
		                   "Unable to follow dfs referral [\\127.0.0.9\\NOPE]\n",
		        "printed: " + printed);
		if (NT_STATUS_IS_OK(st))
			r.check(strcmp(path, "second\\x") == 0, std::string("second path: ") + path);

		// A target already connected wins even as the second referral:
		// nothing printed, nothing added.
		before = family_size(root);
		printed = stdout_of([&] { st = cli_resolve_path(mem, "", auth, root, "\\known\\y", &again, &path); });
		r.check(NT_STATUS_IS_OK(st) && again == target, std::string("known target: ") + nt_errstr(st));
		r.check(printed.empty() && family_size(root) == before, "known target without a new connection");

		// A link that refers to itself ends after the bounded depth with the
		// target reached.
		st = cli_resolve_path(mem, "", auth, root, "\\loop\\x", &again, &path);
		r.check(NT_STATUS_IS_OK(st), std::string("referral loop: ") + nt_errstr(st));
		r.check(again == root, "the loop stays on the root");

		// Proxies that point at each other: the redirection gives up.
		cli_state *proxied = nullptr;
		printed = stdout_of([&] {
			st = cli_cm_open(mem, nullptr, "127.0.0.1", "PROXY", auth, false, false, 0, 0, 0x20, &proxied);
		});
		r.check(NT_STATUS_EQUAL(st, NT_STATUS_PATH_NOT_COVERED), std::string("proxy loop: ") + nt_errstr(st));

		// Known server and share: no traffic, even without credentials.
		cli_state *known = nullptr;
		st = cli_cm_open(mem, root, "127.0.0.2", "share2", nullptr, false, false, 0, 0, 0x20, &known);
		r.check(NT_STATUS_IS_OK(st) && known == target, "lookup without auth info");
		cli_shutdown(root);
		hpool_free(mem);
		return r.out.str();
	});
	ASSERT_NE(result, "skip") << "no private network namespace";
	EXPECT_EQ(result, "");
}

} // namespace
