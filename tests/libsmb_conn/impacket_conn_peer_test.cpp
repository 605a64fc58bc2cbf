// Full connections against impacket's SimpleSMBServer at NT1 and 2.0.2:
// NTLMSSP with signing required, tree connect, a file written through the
// connection and read from the disk, the anonymous retry, and long text
// passwords on the wire as tshark reads them.
#include "libsmb_conn/proxy.h"

#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/smb1cli.h>
#include <korvi/status.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/command.h"
#include "common/temp_dir.h"
#include "smb/internal.h"
#include "smb/peer_util.h"

using korvi::smb::test::spawned_peer;

namespace {

// Runs whole client connections against a Python SMB server started as a separate process, and
// checks them from both ends: the client's own state, and the shared directory or the recorded
// bytes. An impacket object owns the directory and the server on it, while a protocol_setting
// holds the client's highest dialect for its scope. cli_full_connection then yields the cli_state
// that write_file and the checks use, and cli_shutdown has to end it. The port 139 test does all
// this in a child process, and the password test puts a recording proxy between client and server.
std::string file_contents(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	// A file that cannot be opened gives an empty string, so a missing file shows up as a mismatch
	// in the caller.
	ss << f.rdbuf();
	return ss.str();
}

struct impacket {
	// Declared before peer: the directory exists when the server is started on its path, and it
	// outlives the server because members are destroyed in reverse order.
	korvi::test::temp_dir share{"cliconn-share"};
	spawned_peer peer;
	explicit impacket(bool smb2)
	{
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(KORVI_SOURCE_DIR) + "/tests/libsmb_conn/conn_server.py",
		                                 share.path()};
		if (smb2)
			argv.push_back("--smb2");
		// The result is not looked at here, since a constructor cannot return it; the tests stop
		// when peer.port is 0.
		peer.start(argv);
	}
};

// Holds a process-wide setting for one scope. The end of the scope puts back the fixed value NT1,
// not the earlier one, so nesting two of these would lose the outer value. The checks are EXPECT
// because gtest's ASSERT returns from the function, which constructors and destructors do not
// allow.
struct protocol_setting {
	explicit protocol_setting(const char *max) { EXPECT_TRUE(lp_set_cmdline("client max protocol", max)); }
	~protocol_setting() { EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1")); }
};

// Writes a file through the tree connection with the dialect's own create,
// write and close, so that the disk shows what the session can do.
void write_file(cli_state *cli, const char *name, const std::string &text)
{
	// The comparison relies on the order of the protocol values. SMB2 names an open file by two
	// 64-bit ids together with the session and tree objects; SMB1 uses one 16-bit fnum.
	if (smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02) {
		uint64_t fid_persistent = 0, fid_volatile = 0;
		NTSTATUS st = smb2cli_create(cli->conn, uint32_t(cli->timeout), cli->smb2.session, cli->smb2.tcon, name,
		                             0, 2, 0x0012019F, 0x80, 7, 5, 0x40, nullptr, &fid_persistent,
		                             &fid_volatile, nullptr, nullptr, nullptr);
		// A fatal assertion leaves only this helper, not the test that called it; the caller then
		// goes on to its comparison with the file on disk.
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		st = smb2cli_write(cli->conn, uint32_t(cli->timeout), cli->smb2.session, cli->smb2.tcon,
		                   uint32_t(text.size()), 0, fid_persistent, fid_volatile, 0, 0,
		                   reinterpret_cast<const uint8_t *>(text.data()), nullptr);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		st = smb2cli_close(cli->conn, uint32_t(cli->timeout), cli->smb2.session, cli->smb2.tcon, 0,
		                   fid_persistent, fid_volatile);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return;
	}
	uint16_t fnum = 0;
	NTSTATUS st = smb1cli_ntcreatex(cli->conn, uint32_t(cli->timeout), cli->smb1.pid, cli->smb1.tcon,
	                                cli->smb1.session, name, 0, 0, 0x0012019F, 0, 0x80, 7, 5, 0x40, 2, 0, &fnum);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	uint32_t written = 0;
	st = smb1cli_writex(cli->conn, uint32_t(cli->timeout), cli->smb1.pid, cli->smb1.tcon, cli->smb1.session, fnum,
	                    0, reinterpret_cast<const uint8_t *>(text.data()), 0, uint32_t(text.size()), &written,
	                    nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	// The server may accept fewer bytes than offered and still report success, so the count is
	// compared as well.
	EXPECT_EQ(written, text.size());
	st = smb1cli_close(cli->conn, uint32_t(cli->timeout), cli->smb1.pid, cli->smb1.tcon, cli->smb1.session, fnum,
	                   0);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
}

TEST(ImpacketConnection, FullConnectionWithSigningRequired)
{
	struct row {
		bool smb2;
		const char *max;
		enum protocol_types expect;
		int signing;
	};
	// impacket leaves its SMB1 replies unsigned (all-zero signatures), so
	// only the 2.0.2 connection can insist on signing.
	const row rows[] = {{false, "NT1", PROTOCOL_NT1, SMB_SIGNING_DEFAULT},
	                    {true, "SMB2_02", PROTOCOL_SMB2_02, SMB_SIGNING_REQUIRED}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.max);
		// Made anew for each row, because the dialect is fixed on the server's command line.
		impacket server(r.smb2);
		ASSERT_NE(server.peer.port, 0);
		// Has to be in place before the connection is made, since it bounds what the client
		// negotiates.
		protocol_setting proto(r.max);
		cli_state *cli = nullptr;
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, server.peer.port, "SHARE",
		                                  "?????", "tester", "", "secret123", 0, r.signing);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		// The setting is only an upper bound, so the dialect really agreed on is checked too.
		EXPECT_EQ(smbXcli_conn_protocol(cli->conn), r.expect);
		EXPECT_TRUE(cli_state_has_tcon(cli));
		EXPECT_STREQ(cli->share, "SHARE");
		if (r.smb2) {
			EXPECT_TRUE(smbXcli_conn_signing_mandatory(cli->conn));
			EXPECT_TRUE(smbXcli_session_is_authenticated(cli->smb2.session));
		} else {
			// SMB1 identifies the session by a uid in the header; one that is not zero shows that
			// the server assigned it.
			EXPECT_NE(cli_state_get_uid(cli), 0);
		}
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_echo(cli, 1, data_blob_string_const("ping"))));
		write_file(cli, "written.txt", "through the connection layer\n");
		// Read straight from the server's directory, so the check does not depend on the client's
		// own read path.
		EXPECT_EQ(file_contents(server.share.file("written.txt")), "through the connection layer\n");

		// Only the tree goes away here. The session stays, which is why the tree connect below
		// works without another logon.
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_tdis(cli)));
		EXPECT_FALSE(cli_state_has_tcon(cli));
		st = cli_tree_connect(cli, "SHARE", "?????", "", 1);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(cli_state_has_tcon(cli));
		// Nothing releases cli by itself, and this comes while the server is still running.
		cli_shutdown(cli);
	}
}

TEST(ImpacketConnection, WrongPasswordFails)
{
	impacket server(true);
	ASSERT_NE(server.peer.port, 0);
	protocol_setting proto("SMB2_02");
	cli_state *cli = nullptr;
	NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, server.peer.port, "SHARE", "?????",
	                                  "tester", "", "wrong-password", 0, SMB_SIGNING_DEFAULT);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_LOGON_FAILURE)) << nt_errstr(st);
	// After a failure the caller gets no connection, so there is nothing to shut down.
	EXPECT_EQ(cli, nullptr);
}

TEST(ImpacketConnection, NetbiosSessionOnPort139)
{
	// The lambda runs in a forked child, where a failed gtest check would be lost with the child's
	// memory. It therefore reports by text: empty for success, otherwise the reason.
	std::string r = korvi::libsmb::test::in_netns([] {
		// Created inside the lambda so that its destructor runs on return; in_netns ends the child
		// with _exit, which runs none.
		korvi::test::temp_dir share("cliconn-nb");
		spawned_peer peer;
		if (!peer.start({"/usr/bin/python3",
		                 std::string(KORVI_SOURCE_DIR) + "/tests/libsmb_conn/conn_server.py", share.path(),
		                 "--port", "139"}))
			return std::string("no server");
		cli_state *cli = nullptr;
		// Starts as a failure so that the loop below makes at least one attempt. With 50 attempts
		// and 100 ms between them, the pauses add up to about 5 seconds.
		NTSTATUS st = NT_STATUS_UNSUCCESSFUL;
		// The server needs a moment between printing its port and accepting.
		for (int i = 0; i < 50 && !NT_STATUS_IS_OK(st); i++) {
			st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, 139, "SHARE", "?????", "tester",
			                         "", "secret123", 0, SMB_SIGNING_DEFAULT);
			if (!NT_STATUS_IS_OK(st))
				usleep(100000);
		}
		if (!NT_STATUS_IS_OK(st))
			return std::string("connect: ") + nt_errstr(st);
		// Worked out before the shutdown, after which cli must not be read.
		bool ok = cli_state_has_tcon(cli) && smbXcli_conn_protocol(cli->conn) == PROTOCOL_NT1;
		cli_shutdown(cli);
		return ok ? std::string() : std::string("no tree connection");
	});
	if (r == "skip")
		GTEST_SKIP() << "no private network namespace here";
	EXPECT_EQ(r, "");
}

// Text passwords of 23 and 24 characters take the NTLMv2 path; the
// password itself never crosses the wire.
TEST(ImpacketConnection, LongTextPasswordsGoOutAsNtlmv2)
{
	struct row {
		const char *user;
		const char *password;
		bool spnego;
	};
	const row rows[] = {
	        {"pw23", "abcdefghijklmnopqrstuvw", true},
	        {"pw24", "abcdefghijklmnopqrstuvwx", true},
	        {"pw23", "abcdefghijklmnopqrstuvw", false},
	        {"pw24", "abcdefghijklmnopqrstuvwx", false},
	};
	impacket server(false);
	ASSERT_NE(server.peer.port, 0);
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.user) + (r.spnego ? " spnego" : " nt1"));
		// A proxy accepts a single connection, so each row gets its own, while the server is
		// shared by all four.
		korvi::libsmb::test::recording_proxy proxy(server.peer.port);
		ASSERT_NE(proxy.port, 0);
		if (!r.spnego)
			EXPECT_TRUE(lp_set_cmdline("client use spnego", "no"));
		cli_state *cli = nullptr;
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, proxy.port, "SHARE", "?????",
		                                  r.user, "", r.password,
		                                  r.spnego ? 0 : CLI_FULL_CONNECTION_DONT_SPNEGO, SMB_SIGNING_DEFAULT);
		// Put back before the assertion, which may leave the test and would otherwise carry "no"
		// into later ones.
		EXPECT_TRUE(lp_set_cmdline("client use spnego", "yes"));
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		cli_shutdown(cli);
		// Joins the relay thread, so the recording is complete before it is searched.
		proxy.stop();

		std::string wire = proxy.all_bytes();
		EXPECT_EQ(wire.find(r.password), std::string::npos);
		// SMB also carries text as UTF-16LE. For these ASCII passwords that is each character
		// followed by a zero byte: "ab" becomes 61 00 62 00.
		std::string utf16;
		for (const char *p = r.password; *p; p++) {
			utf16 += *p;
			utf16 += '\0';
		}
		EXPECT_EQ(wire.find(utf16), std::string::npos);

		std::string pcap = proxy.write_pcap();
		std::string field = "ntlmssp.ntlmv2_response";
		// The port is the one write_pcap puts into the capture, not the proxy's. One frame number
		// is printed per match, so any output proves that a response was sent; a failing tshark
		// prints nothing and fails the check too.
		std::string out = korvi::test::command_output("tshark -n -r " + pcap + " -d tcp.port==445,nbss -Y " +
		                                              field + " -T fields -e frame.number 2>/dev/null");
		EXPECT_FALSE(out.empty()) << "no NTLMv2 response on the wire";
		unlink(pcap.c_str());
	}
}

} // namespace
