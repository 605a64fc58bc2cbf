// The connection object: creation by flags, the DFS family teardown, the
// accessors that carry rules, the error views and the SMB1 frame layout.
#include "libsmb_conn/cli_harness.h"

#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "libsmb/cli_internal.h"

#include <korvi/rpc_client.h>

#include <cerrno>
#include <cstdlib>

using namespace korvi::libsmb;
using namespace korvi::libsmb::test;

namespace {

constexpr uint32_t CAP_UNICODE = 0x4;
constexpr uint32_t CAP_STATUS32 = 0x40;
constexpr uint32_t CAP_LEVEL_II_OPLOCKS = 0x80;
constexpr uint32_t CAP_EXTENDED_SECURITY = 0x80000000;

TEST(CliState, FreshConnectionDefaults)
{
	CliHarness h;
	cli_state *cli = h.cli;
	EXPECT_STREQ(cli->server_type, "");
	EXPECT_STREQ(cli->server_os, "");
	EXPECT_STREQ(cli->server_domain, "");
	EXPECT_STREQ(cli->dfs_mountpoint, "");
	EXPECT_EQ(cli->timeout, 20000);
	EXPECT_TRUE(cli->map_dos_errors);
	EXPECT_EQ(cli->initialised, 1);
	EXPECT_EQ(cli_state_get_tid(cli), 0xFFFF);
	EXPECT_FALSE(cli_state_has_tcon(cli));
	EXPECT_TRUE(cli_state_is_connected(cli));
	EXPECT_EQ(cli_state_get_vc_num(cli), uint16_t(getpid()));
	EXPECT_EQ(cli_getpid(cli), uint16_t(getpid()));
	EXPECT_EQ(cli_state_remote_realm(cli), nullptr);
	EXPECT_EQ(cli->smb2.session, nullptr);
	EXPECT_EQ(cli->smb2.tcon, nullptr);
	// Until an SMB1 reply came in, the last status is the internal error.
	EXPECT_TRUE(NT_STATUS_EQUAL(cli->raw_status, NT_STATUS_INTERNAL_ERROR));
	EXPECT_STREQ(cli_errstr(cli), nt_errstr(NT_STATUS_INTERNAL_ERROR));
	// The SMB2 capabilities offered are fixed.
	EXPECT_EQ(cli->conn->smb2.client.capabilities, 0x7Fu);
}

TEST(CliState, FlagsDecideWhatIsOffered)
{
	struct row {
		int flags;
		bool kerberos, fallback, oplocks, ccache, nt_hash;
		uint32_t caps_set, caps_clear;
	};
	const row rows[] = {
	        {0, false, false, false, false, false, CAP_EXTENDED_SECURITY | CAP_STATUS32 | CAP_UNICODE,
	         CAP_LEVEL_II_OPLOCKS},
	        // No SPNEGO wins over Kerberos; fallback needs Kerberos.
	        {0x1 | 0x2 | 0x8, false, false, false, false, false, 0, CAP_EXTENDED_SECURITY},
	        {0x2 | 0x8, true, true, false, false, false, CAP_EXTENDED_SECURITY, 0},
	        {0x8, false, false, false, false, false, 0, 0},
	        {0x10 | 0x20, false, false, true, false, false, CAP_LEVEL_II_OPLOCKS, 0},
	        {0x40 | 0x200, false, false, false, true, true, 0, 0},
	        {0x80, false, false, false, false, false, CAP_UNICODE, CAP_STATUS32},
	        {0x100, false, false, false, false, false, CAP_STATUS32, CAP_UNICODE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.flags);
		CliHarness h(r.flags);
		cli_state *cli = h.cli;
		EXPECT_EQ(cli->use_kerberos, r.kerberos);
		EXPECT_EQ(cli->fallback_after_kerberos, r.fallback);
		EXPECT_EQ(cli->use_oplocks, r.oplocks);
		EXPECT_EQ(cli->use_ccache, r.ccache);
		EXPECT_EQ(cli->pw_nt_hash, r.nt_hash);
		uint32_t caps = cli->conn->smb1.client.capabilities;
		EXPECT_EQ(caps & 0x0001F338u, 0x0001F338u);
		EXPECT_EQ(caps & r.caps_set, r.caps_set);
		EXPECT_EQ(caps & r.caps_clear, 0u);
	}
}

TEST(CliState, EnvironmentForcesDosErrorsEvenWhenEmpty)
{
	setenv("CLI_FORCE_DOSERR", "", 1);
	CliHarness h;
	unsetenv("CLI_FORCE_DOSERR");
	EXPECT_EQ(h.cli->conn->smb1.client.capabilities & CAP_STATUS32, 0u);
}

TEST(CliState, ProcessGuidIsUsedWhenSet)
{
	struct GUID saved = cli_state_client_guid;
	memset(&cli_state_client_guid, 0x5A, sizeof(cli_state_client_guid));
	CliHarness h;
	EXPECT_EQ(memcmp(&h.cli->conn->smb2.client.guid, &cli_state_client_guid, sizeof(struct GUID)), 0);
	cli_state_client_guid = saved;
	CliHarness h2, h3;
	EXPECT_NE(memcmp(&h2.cli->conn->smb2.client.guid, &h3.cli->conn->smb2.client.guid, sizeof(struct GUID)), 0);
}

TEST(CliState, RealmIsCopied)
{
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	char realm[] = "EXAMPLE.TEST";
	cli_state *cli = cli_state_create(nullptr, fds[0], "peer", realm, SMB_SIGNING_OFF, 0);
	ASSERT_NE(cli, nullptr);
	realm[0] = 'X';
	EXPECT_STREQ(cli_state_remote_realm(cli), "EXAMPLE.TEST");
	cli_shutdown(cli);
	close(fds[1]);
}

// A signing setting that names none reaches the transport, where it
// means signing off: the connection is made and does not sign.
TEST(CliState, SigningSettingThatNamesNoneMeansOff)
{
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	cli_state *cli = cli_state_create(nullptr, fds[0], "peer", nullptr, static_cast<enum smb_signing_setting>(9), 0);
	ASSERT_NE(cli, nullptr);
	EXPECT_FALSE(cli->conn->allow_signing);
	EXPECT_FALSE(smbXcli_conn_signing_mandatory(cli->conn));
	cli_shutdown(cli);
	close(fds[1]);
}

// The connection and everything under it go on every failed allocation;
// the socket is the caller's until the transport connection holds it.
TEST(CliState, CreationSurvivesAllocationFailures)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		int fds[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		cli_state *cli = cli_state_create(mem, fds[0], "peer", "REALM", SMB_SIGNING_DEFAULT, 0);
		if (cli == nullptr) {
			if (fcntl(fds[0], F_GETFD) != -1)
				close(fds[0]);
			close(fds[1]);
			return false;
		}
		close(fds[1]);
		return true;
	});
}

// What the reporting form says about the socket after each failed
// allocation is what happened to it (alone in this process, the descriptor
// itself can be asked): a caller that closes what is reported as its own
// never closes a number another thread has been given since.
TEST(CliState, CreationReportsWhetherTheSocketWent)
{
	size_t closed_by_transport = 0, left_to_caller = 0;
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		int fds[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		bool fd_closed = true;
		cli_state *cli =
		        cli_state_create_reporting(mem, fds[0], "peer", "REALM", SMB_SIGNING_DEFAULT, 0, &fd_closed);
		close(fds[1]);
		if (cli != nullptr) {
			EXPECT_FALSE(fd_closed);
			return true;
		}
		bool open = fcntl(fds[0], F_GETFD) != -1;
		EXPECT_EQ(fd_closed, !open);
		(fd_closed ? closed_by_transport : left_to_caller)++;
		if (open)
			close(fds[0]);
		return false;
	});
	// Both kinds of failure were met.
	EXPECT_GT(closed_by_transport, 0u);
	EXPECT_GT(left_to_caller, 0u);
}

cli_state *family_member(HPOOL_CTX *mem, int *peer)
{
	int fds[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	*peer = fds[1];
	return cli_state_create(mem, fds[0], "peer", nullptr, SMB_SIGNING_OFF, 0);
}

TEST(CliState, DfsFamilyShutdown)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	int pa, pb, pc;
	cli_state *a = family_member(mem, &pa);
	cli_state *b = family_member(mem, &pb);
	cli_state *c = family_member(mem, &pc);
	cli_dfs_family_append(a, b);
	cli_dfs_family_append(a, c);
	EXPECT_EQ(a->next, b);
	EXPECT_EQ(b->next, c);
	EXPECT_EQ(a->prev, c);
	EXPECT_EQ(cli_dfs_family_head(c), a);

	// A member leaves alone; the head and the rest stay linked.
	cli_shutdown(b);
	EXPECT_EQ(a->next, c);
	EXPECT_EQ(c->prev, a);
	EXPECT_EQ(a->prev, c);
	EXPECT_EQ(c->next, nullptr);

	// The head takes the family with it.
	int pd;
	cli_state *d = family_member(mem, &pd);
	cli_dfs_family_append(a, d);
	EXPECT_EQ(a->prev, d);
	size_t before = hpool_total_blocks(mem);
	cli_shutdown(a);
	EXPECT_LT(hpool_total_blocks(mem), before);
	EXPECT_EQ(hpool_total_blocks(mem), 1u);
	cli_shutdown(nullptr);
	hpool_free(mem);
	close(pa);
	close(pb);
	close(pc);
	close(pd);
}

TEST(CliState, CaseSensitiveAndAvailableSize)
{
	CliHarness h;
	h.as_nt1();
	smbXcli_tcon_set_fs_attributes(h.cli->smb1.tcon, 0x1);
	EXPECT_TRUE(cli_set_case_sensitive(h.cli, true));
	EXPECT_EQ(smbXcli_tcon_get_fs_attributes(h.cli->smb1.tcon) & 0x1, 0x1u);
	EXPECT_TRUE(cli_set_case_sensitive(h.cli, false));
	EXPECT_EQ(smbXcli_tcon_get_fs_attributes(h.cli->smb1.tcon) & 0x1, 0x0u);
	EXPECT_FALSE(cli_set_case_sensitive(h.cli, false));

	EXPECT_EQ(cli_state_available_size(h.cli, 96), 4096u - 96);
	EXPECT_EQ(cli_state_available_size(h.cli, 4096), 0u);
	EXPECT_EQ(cli_state_available_size(h.cli, 5000), 0u);
}

TEST(CliState, SetMessageLaysOutTheFrame)
{
	uint8_t buf[256];
	memset(buf, 0xAA, sizeof(buf));
	EXPECT_EQ(cli_set_message(buf, 17, 100, true), 173u);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[1], 0);
	EXPECT_EQ(buf[2] << 8 | buf[3], 169);
	EXPECT_EQ(memcmp(buf + 4, "\xFFSMB", 4), 0);
	EXPECT_EQ(buf[8], 0xAA); // header left as the caller wrote it
	EXPECT_EQ(buf[36], 17);
	EXPECT_EQ(buf[37], 0); // words cleared
	EXPECT_EQ(buf[37 + 34] | buf[38 + 34] << 8, 100);
	EXPECT_EQ(buf[39 + 34], 0); // data cleared
	EXPECT_EQ(buf[39 + 34 + 99], 0);
	EXPECT_EQ(buf[39 + 34 + 100], 0xAA);
	// Counts the word and byte count fields cannot say write nothing.
	for (auto [words, nbytes] : {std::pair{256, 0}, {-1, 0}, {17, 0x10000}, {17, -1}}) {
		uint8_t fresh[256];
		memset(fresh, 0xAA, sizeof(fresh));
		EXPECT_EQ(cli_set_message(fresh, words, nbytes, true), 0u) << words << " " << nbytes;
		EXPECT_EQ(fresh[0], 0xAA);
		EXPECT_EQ(fresh[36], 0xAA);
	}

	for (int cmd = 0; cmd < 256; cmd++) {
		bool andx = cmd == 0x24 || cmd == 0x2D || cmd == 0x2E || cmd == 0x2F || cmd == 0x73 || cmd == 0x74 ||
		            cmd == 0x75 || cmd == 0xA2;
		EXPECT_EQ(is_andx_req(uint8_t(cmd)), andx) << cmd;
	}
}

TEST(CliState, ErrorViews)
{
	CliHarness h;
	cli_state *cli = h.cli;
	struct row {
		NTSTATUS raw;
		bool is_error, nt_error, dos_error;
		int err;
	};
	const row rows[] = {
	        {NT_STATUS_OK, false, false, false, EINVAL},
	        {NT_STATUS(0x8000002D), false, false, false, EACCES},
	        {NT_STATUS_ACCESS_DENIED, true, true, false, EACCES},
	        {NT_STATUS_DOS(1, 2), true, false, true, ENOENT},
	        {NT_STATUS_DOS(0, 0), false, false, false, EINVAL},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(NT_STATUS_V(r.raw));
		cli->raw_status = r.raw;
		EXPECT_EQ(cli_is_error(cli), r.is_error);
		EXPECT_EQ(cli_is_nt_error(cli), r.nt_error);
		EXPECT_EQ(cli_is_dos_error(cli), r.dos_error);
		EXPECT_EQ(cli_errno(cli), r.err);
	}

	cli->raw_status = NT_STATUS_DOS(1, 2);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_nt_error(cli), dos_to_ntstatus(1, 2)));
	uint8_t eclass = 0;
	uint32_t ecode = 0;
	cli_dos_error(cli, &eclass, &ecode);
	EXPECT_EQ(eclass, 1);
	EXPECT_EQ(ecode, 2u);

	cli->rap_error = 5;
	EXPECT_STREQ(cli_errstr(cli), win_errstr(W_ERROR(5)));
	cli->rap_error = 0;

	// A dropped connection answers as disconnected in every view.
	smbXcli_conn_disconnect(cli->conn, NT_STATUS_OK);
	cli->raw_status = NT_STATUS_OK;
	EXPECT_FALSE(cli_state_is_connected(cli));
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_nt_error(cli), NT_STATUS_CONNECTION_DISCONNECTED));
	EXPECT_TRUE(cli_is_error(cli) && cli_is_nt_error(cli) && cli_is_dos_error(cli));
	cli_dos_error(cli, &eclass, &ecode);
	EXPECT_EQ(eclass, 1);
	EXPECT_EQ(ecode, 233u);
	EXPECT_STREQ(cli_errstr(cli), nt_errstr(NT_STATUS_CONNECTION_DISCONNECTED));

	EXPECT_STREQ(cli_errstr(nullptr), "[Programmer's error] cli_errstr called on unitialized cli_stat struct!\n");
}

} // namespace

namespace {

int g_pipes_freed;
int count_pipe_free(struct rpc_pipe_client *)
{
	g_pipes_freed++;
	return 0;
}

// Pipes come and go in any order; closing takes the rest, and a pipe whose
// own teardown unlinks it again changes nothing.
TEST(CliState, PipeList)
{
	CliHarness h;
	cli_state *cli = h.cli;
	rpc_pipe_client *p[3];
	for (auto &pipe : p) {
		pipe = hpool_zero(h.mem, struct rpc_pipe_client);
		hpool_set_destructor(pipe, count_pipe_free);
		cli_pipe_list_add(cli, pipe);
	}
	// a new pipe goes in at the head
	EXPECT_EQ(cli->pipe_list, p[2]);
	cli_pipe_list_remove(cli, p[1]);
	cli_pipe_list_remove(cli, p[1]);
	EXPECT_EQ(p[2]->next, p[0]);
	EXPECT_EQ(cli->pipe_list->prev, p[0]);
	g_pipes_freed = 0;
	cli_nt_pipes_close(cli);
	EXPECT_EQ(cli->pipe_list, nullptr);
	EXPECT_EQ(g_pipes_freed, 2);
	hpool_free(p[1]);
}

} // namespace
