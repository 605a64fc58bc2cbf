// The SMB1 session setups without security blobs against a scripted peer
// that decodes our requests with impacket's structures: LANMAN2 plaintext
// and challenge-response, NT1 plaintext, NTLMv1, NTLMv2 and guest; the
// refusals of the default settings; DOS errors; the anonymous retry.
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "smb/peer_util.h"

using korvi::smb::test::spawned_peer;

namespace {

// Sends SMB1 session setups to a scripted Python server and compares what the client reports with
// what the server logged. A scripted object starts the server with a dialect and security mode,
// and setups() reads the requests back from its log. A settings object changes client options for
// a scope and has to exist before the connection is made. connect_to stops short of the logon, so
// that a test can call cli_session_setup with its own arguments; the anonymous retry belongs to
// cli_full_connection and is tested through that.
struct scripted {
	korvi::test::temp_dir dir{"cliconn-legacy"};
	spawned_peer peer;
	scripted(const char *dialect, int secmode, bool dos_errors = false)
	{
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(KORVI_SOURCE_DIR) + "/tests/libsmb_conn/legacy_server.py",
		                                 dir.file("log"),
		                                 "--dialect",
		                                 dialect,
		                                 "--secmode",
		                                 std::to_string(secmode)};
		if (dos_errors)
			argv.push_back("--dos-errors");
		peer.start(argv);
	}
	// The logged session setups, one JSON text per request.
	std::vector<std::string> setups()
	{
		std::vector<std::string> out;
		std::ifstream f(dir.file("log"));
		// The match is on raw text, so the blank after the colon must be just as the server writes
		// it. The file is read anew on each call and gives the requests in the order logged.
		for (std::string line; std::getline(f, line);)
			if (line.find("\"cmd\": 115") != std::string::npos)
				out.push_back(line);
		return out;
	}
};

// A plain substring search. Closing quotes in the pieces matter: "user": "c" does not match a
// longer name that starts with c.
bool has(const std::string &json, const std::string &piece)
{
	return json.find(piece) != std::string::npos;
}

struct settings {
	explicit settings(std::map<std::string, std::string> values) : values_(std::move(values))
	{
		for (auto &[k, v] : values_)
			EXPECT_TRUE(lp_set_cmdline(k.c_str(), v.c_str()));
	}
	// Resets a fixed list of four options, whatever values_ holds. A test that sets another option
	// needs a line here as well, or its value stays on for later tests.
	~settings()
	{
		// Back to the client defaults the other tests assume.
		EXPECT_TRUE(lp_set_cmdline("client lanman auth", "no"));
		EXPECT_TRUE(lp_set_cmdline("client plaintext auth", "no"));
		EXPECT_TRUE(lp_set_cmdline("client ntlmv2 auth", "yes"));
		EXPECT_TRUE(lp_set_cmdline("client use spnego", "yes"));
	}

private:
	std::map<std::string, std::string> values_;
};

// Returns a connection without a session. A failure is recorded by EXPECT, as ASSERT cannot be
// used in a function that returns a value, so callers must check for null before going on.
cli_state *connect_to(int port, int signing = SMB_SIGNING_DEFAULT)
{
	cli_state *cli = nullptr;
	NTSTATUS st = cli_start_connection(&cli, "KORVI", "127.0.0.1", nullptr, port, signing, 0);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	return cli;
}

TEST(LegacySetup, WhatGoesOut)
{
	struct row {
		const char *what;
		const char *dialect;
		// In the rows below, 1 goes with plaintext passwords, 3 with challenge-response and 2 with
		// share level.
		int secmode;
		std::map<std::string, std::string> conf;
		const char *user;
		std::vector<std::string> expect; // pieces of the logged request
	};
	const std::string pw_hex = "736563726574313233"; // "secret123"
	// The password pieces end in a quote, so they fix the length too: LANMAN2 is expected to send
	// the 9 bytes alone, NT1 the same bytes and a 00. LANMAN2 also has the user name in capitals,
	// where NT1 keeps "tester" as given.
	const std::vector<row> rows = {
	        {"LANMAN2 plaintext",
	         "LANMAN2",
	         1,
	         {{"client lanman auth", "yes"}, {"client plaintext auth", "yes"}},
	         "tester",
	         {"\"wct\": 10", "\"password\": \"" + pw_hex + "\"", "\"user\": \"TESTER\"", "\"domain\": \"DOM\""}},
	        {"LANMAN2 challenge-response",
	         "LANMAN2",
	         3,
	         {{"client lanman auth", "yes"}},
	         "tester",
	         {"\"wct\": 10", "\"lm_ok\": true"}},
	        {"NT1 plaintext",
	         "NT1",
	         1,
	         {{"client plaintext auth", "yes"}},
	         "tester",
	         {"\"wct\": 13", "\"password\": \"" + pw_hex + "00\"", "\"user\": \"tester\"", "\"domain\": \"DOM\""}},
	        {"NT1 NTLMv1",
	         "NT1",
	         3,
	         {{"client ntlmv2 auth", "no"}, {"client lanman auth", "yes"}},
	         "tester",
	         {"\"wct\": 13", "\"lm_ok\": true", "\"ntv1_ok\": true"}},
	        {"NT1 NTLMv2",
	         "NT1",
	         3,
	         {{"client use spnego", "no"}},
	         "tester",
	         {"\"ntv2_ok\": true", "\"domain\": \"DOM\""}},
	        // The domain in front of the user wins over the workgroup given;
	        // the backslash is looked for first.
	        {"domain in the user name",
	         "NT1",
	         1,
	         {{"client plaintext auth", "yes"}},
	         "dom\\bob",
	         {"\"user\": \"bob\"", "\"domain\": \"DOM\""}},
	        {"backslash before slash",
	         "NT1",
	         1,
	         {{"client plaintext auth", "yes"}},
	         "a/b\\c",
	         {"\"user\": \"c\"", "\"domain\": \"A/B\""}},
	        {"NT1 guest",
	         "NT1",
	         3,
	         {},
	         "",
	         {"\"wct\": 13", "\"password\": \"\"", "\"user\": \"\"", "\"domain\": \"\""}},
	        // Share level: the password belongs to the tree connect, so it goes
	        // out empty even with plaintext passwords forbidden.
	        {"NT1 share level", "NT1", 2, {}, "tester", {"\"password\": \"00\"", "\"user\": \"tester\""}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scripted server(r.dialect, r.secmode);
		ASSERT_NE(server.peer.port, 0);
		// Lives for one row only, and its destructor also runs when an assertion leaves the test
		// early.
		settings s(r.conf);
		cli_state *cli = connect_to(server.peer.port);
		ASSERT_NE(cli, nullptr);
		// A user name with a domain in it is paired with a different workgroup, so the expected
		// domain can only have come from the name. With "dom\bob" the log must show DOM and not
		// OTHER.
		const char *workgroup = strpbrk(r.user, "\\/") != nullptr ? "OTHER" : "DOM";
		// The lengths count the terminating NUL: 9 characters and 1.
		NTSTATUS st = cli_session_setup(cli, r.user, "secret123", 10, "secret123", 10, workgroup);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_STREQ(cli->server_os, "Unix");
		EXPECT_STREQ(cli->server_type, "Scripted");
		EXPECT_STREQ(cli->server_domain, "SCRIPTDOM");
		EXPECT_EQ(cli_state_get_uid(cli), 100);
		cli_shutdown(cli);
		std::vector<std::string> logged = server.setups();
		// Exactly one request: the client neither retried nor tried a second form. It also guards
		// the index below.
		ASSERT_EQ(logged.size(), 1u);
		for (const std::string &piece : r.expect)
			EXPECT_TRUE(has(logged[0], piece)) << piece << " in " << logged[0];
	}
}

// What the default settings refuse is refused before anything is sent.
TEST(LegacySetup, DefaultSettingsRefuseWeakForms)
{
	struct row {
		const char *what;
		const char *dialect;
		int secmode;
	};
	// The last row has the dialect and mode of "NT1 NTLMv2" above, which succeeds; the difference
	// is that "client use spnego" is left at yes here.
	const row rows[] = {
	        {"LM response", "LANMAN2", 3},
	        {"LANMAN2 plaintext", "LANMAN2", 1},
	        {"NT1 plaintext", "NT1", 1},
	        {"NTLMv1 without extended security", "NT1", 3},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scripted server(r.dialect, r.secmode);
		ASSERT_NE(server.peer.port, 0);
		cli_state *cli = connect_to(server.peer.port);
		ASSERT_NE(cli, nullptr);
		// No settings object is made in this test, so it depends on the others having put the
		// defaults back.
		NTSTATUS st = cli_session_setup(cli, "tester", "secret123", 10, "secret123", 10, "");
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED)) << nt_errstr(st);
		cli_shutdown(cli);
		// The empty log shows that the refusal came from the client, not from the server.
		EXPECT_TRUE(server.setups().empty());
	}
}

TEST(LegacySetup, DosErrorsAndRawStatus)
{
	scripted server("LANMAN2", 1, true);
	ASSERT_NE(server.peer.port, 0);
	settings s(std::map<std::string, std::string>{{"client lanman auth", "yes"}, {"client plaintext auth", "yes"}});
	for (bool map : {true, false}) {
		SCOPED_TRACE(map);
		cli_state *cli = connect_to(server.peer.port);
		ASSERT_NE(cli, nullptr);
		// Set before the session setup, because it decides the form of the status that call
		// returns.
		cli->map_dos_errors = map;
		NTSTATUS st = cli_session_setup(cli, "baduser", "x", 2, "x", 2, "");
		// The raw status keeps the DOS class and code in both passes. Only the returned one
		// follows the flag: dos_to_ntstatus(2, 2) when mapping is on, NT_STATUS_DOS(2, 2) when it
		// is off.
		EXPECT_TRUE(NT_STATUS_EQUAL(cli->raw_status, NT_STATUS_DOS(2, 2))) << nt_errstr(cli->raw_status);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, map ? dos_to_ntstatus(2, 2) : NT_STATUS_DOS(2, 2))) << nt_errstr(st);
		EXPECT_TRUE(cli_is_dos_error(cli));
		uint8_t eclass = 0;
		uint32_t ecode = 0;
		// Class and code come back as 2 and 2 even in the pass where the returned status was
		// mapped.
		cli_dos_error(cli, &eclass, &ecode);
		EXPECT_EQ(eclass, 2);
		EXPECT_EQ(ecode, 2u);
		cli_shutdown(cli);
	}
}

TEST(LegacySetup, AnonymousRetry)
{
	struct row {
		const char *what;
		int secmode;
		bool connects;
	};
	const row rows[] = {
	        {"retried as guest", 3, true},
	        // 0x08: the server requires signing, so the client must sign.
	        {"skipped when signing is mandatory", 3 | 8, false},
	};
	// Made outside the loop, so it covers both rows and keeps the logons in the form without
	// security blobs.
	settings s(std::map<std::string, std::string>{{"client use spnego", "no"}});
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scripted server("NT1", r.secmode);
		ASSERT_NE(server.peer.port, 0);
		cli_state *cli = nullptr;
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, server.peer.port, "SHARE",
		                                  "?????", "baduser", "", "secret123",
		                                  CLI_FULL_CONNECTION_ANONYMOUS_FALLBACK, SMB_SIGNING_DEFAULT);
		// Read before the branches because both need it; the call above has already had its
		// answers from the server.
		std::vector<std::string> logged = server.setups();
		if (r.connects) {
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			EXPECT_TRUE(cli_state_has_tcon(cli));
			EXPECT_EQ(cli_state_get_tid(cli), 7);
			EXPECT_EQ(cli->legacy_server, 0); // "A:\0NTFS\0" is not the 3-byte form
			cli_shutdown(cli);
			// The first setup is the refused "baduser", the second the retry, which must carry an
			// empty user name.
			ASSERT_EQ(logged.size(), 2u);
			EXPECT_TRUE(has(logged[1], "\"user\": \"\""));
		} else {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_LOGON_FAILURE)) << nt_errstr(st);
			EXPECT_EQ(cli, nullptr);
			// The status alone would not tell a skipped retry from a failed one; a single logged
			// setup does.
			EXPECT_EQ(logged.size(), 1u);
		}
	}
}

} // namespace
