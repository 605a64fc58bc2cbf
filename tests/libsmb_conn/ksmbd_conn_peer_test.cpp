// Full connections against the kernel's SMB server at 2.1, 3.1.1, and 3.0
// with mandatory encryption: dialect, signing or sealing, tree connect,
// echo, a second tree connect after a disconnect, logoff and shutdown with
// the SMB2 tree disconnect.
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include <string>
#include <thread>

#include "smb/internal.h"
#include "smb/peer_util.h"

using korvi::smb::test::ksmbd_peer;

namespace {

struct peer_case {
	const char *what;
	const char *options;
	const char *max_protocol;
	enum protocol_types expect;
	bool encrypted;
};

const peer_case kCases[] = {
        {"2.1", "--max-protocol SMB2_10", "SMB2_10", PROTOCOL_SMB2_10, false},
        {"3.1.1", "", "SMB3_11", PROTOCOL_SMB3_11, false},
        {"3.0 sealed", "--encryption mandatory --min-protocol SMB3_00 --max-protocol SMB3_00", "SMB3_00",
         PROTOCOL_SMB3_00, true},
};

TEST(KsmbdConnection, DialectsSigningAndSealing)
{
	ksmbd_peer peers[3];
	std::thread starters[3];
	for (int i = 0; i < 3; i++)
		starters[i] = std::thread([&peers, i] { peers[i].start(kCases[i].options); });
	for (std::thread &t : starters)
		t.join();

	for (int i = 0; i < 3; i++) {
		const peer_case &c = kCases[i];
		SCOPED_TRACE(c.what);
		ASSERT_NE(peers[i].port, 0);
		EXPECT_TRUE(lp_set_cmdline("client max protocol", c.max_protocol));
		cli_state *cli = nullptr;
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, peers[i].port, "share", "?????",
		                                  "tester", "", "secret123", 0, SMB_SIGNING_REQUIRED);
		EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1"));
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(smbXcli_conn_protocol(cli->conn), c.expect);
		EXPECT_TRUE(cli_state_has_tcon(cli));
		EXPECT_EQ(cli_state_is_encryption_on(cli), c.encrypted);
		EXPECT_TRUE(smbXcli_session_is_authenticated(cli->smb2.session));
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_echo(cli, 1, data_blob_null)));

		EXPECT_TRUE(NT_STATUS_IS_OK(cli_tdis(cli)));
		EXPECT_FALSE(cli_state_has_tcon(cli));
		st = cli_tree_connect(cli, "IPC$", "IPC", "", 1);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(cli_state_has_tcon(cli));

		EXPECT_TRUE(NT_STATUS_IS_OK(cli_ulogoff(cli)));
		EXPECT_EQ(smb2cli_session_current_id(cli->smb2.session), UINT64_MAX);
		cli_shutdown(cli);
	}
}

// The shutdown of a connection that still holds its tree sends the SMB2
// tree disconnect, and the server goes on serving new connections.
TEST(KsmbdConnection, ShutdownWithTreeAndAnonymousRefusal)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start(""));
	EXPECT_TRUE(lp_set_cmdline("client max protocol", "SMB3_11"));
	for (int round = 0; round < 2; round++) {
		cli_state *cli = nullptr;
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, peer.port, "share", "?????",
		                                  "tester", "", "secret123", 0, SMB_SIGNING_DEFAULT);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		cli_shutdown(cli);
	}
	// Wrong password, anonymous retry asked for, signing required: the
	// retry is skipped and the logon failure comes back.
	cli_state *cli = nullptr;
	NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, peer.port, "share", "?????", "tester",
	                                  "", "wrong", CLI_FULL_CONNECTION_ANONYMOUS_FALLBACK, SMB_SIGNING_REQUIRED);
	EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1"));
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_LOGON_FAILURE)) << nt_errstr(st);
	EXPECT_EQ(cli, nullptr);
}

} // namespace
