// Session setup against a scripted server on a socket pair: which request
// each dialect gets, malformed replies, the SMB1 room check, and the reply
// string reader under allocation failures.
#include "libsmb_conn/cli_harness.h"

#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/alloc_fail.h"
#include "libsmb/cli_internal.h"

using namespace korvi::libsmb;
using namespace korvi::libsmb::test;
using korvi::smb::test::mid1;
using korvi::smb::test::smb1_reply;

namespace {

constexpr uint8_t SMBsesssetupX = 0x73;

TEST(SessionSetup, CoreSendsNothing)
{
	CliHarness h;
	h.as_nt1();
	h.cli->conn->protocol = PROTOCOL_COREPLUS;
	kloop_req *req = cli_session_setup_send(h.mem, h.ev, h.cli, "tester", "pw", 3, "pw", 3, "");
	ASSERT_NE(req, nullptr);
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_session_setup_recv(req)));
	EXPECT_FALSE(h.peer_readable(20));
}

TEST(SessionSetup, RequestByDialect)
{
	{
		SCOPED_TRACE("NT1 with extended security");
		CliHarness h;
		h.as_nt1(0x80000000 | 0x40 | 0x10);
		kloop_req *req = cli_session_setup_send(h.mem, h.ev, h.cli, "tester", "pw", 3, "pw", 3, "");
		ASSERT_NE(req, nullptr);
		bytes pdu = h.read_pdu();
		EXPECT_EQ(pdu[4], SMBsesssetupX);
		EXPECT_EQ(pdu[32], 12); // the security-blob form
		uint32_t caps = uint32_t(pdu[33 + 20] | pdu[33 + 21] << 8 | pdu[33 + 22] << 16 | pdu[33 + 23] << 24);
		EXPECT_EQ(caps, 0x80000050u);
		hpool_free(req);
	}
	{
		SCOPED_TRACE("SMB 2.0.2");
		CliHarness h;
		h.as_smb2(PROTOCOL_SMB2_02);
		h.cli->conn->smb2.cur_credits = 10;
		kloop_req *req = cli_session_setup_send(h.mem, h.ev, h.cli, "", "", 0, "", 0, "");
		ASSERT_NE(req, nullptr);
		bytes pdu = h.read_pdu();
		EXPECT_EQ(pdu[0], 0xFE);
		EXPECT_EQ(pdu[12], 0x01); // SESSION_SETUP
		EXPECT_NE(h.cli->smb2.session, nullptr);
		hpool_free(req);
	}
}

// A server token longer than the data bytes it came in: the setup fails
// and the connection forgets its user id.
TEST(SessionSetup, TokenLongerThanTheReply)
{
	CliHarness h;
	h.as_nt1(0x80000000 | 0x40 | 0x10);
	kloop_req *req = cli_session_setup_send(h.mem, h.ev, h.cli, "tester", "pw", 3, "pw", 3, "");
	ASSERT_NE(req, nullptr);
	bytes pdu = h.read_pdu();
	bytes words(8, 0);
	words[0] = 0xFF;
	words[6] = 200; // token length
	bytes reply = smb1_reply(SMBsesssetupX, mid1(pdu), NT_STATUS_V(NT_STATUS_MORE_PROCESSING_REQUIRED), true,
	                         {{words, {'a', 'b', 'c'}}});
	reply[28] = 0x42; // a user id the failure must not leave behind
	h.send_pdu(reply);
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_session_setup_recv(req), NT_STATUS_INVALID_NETWORK_RESPONSE));
	EXPECT_EQ(cli_state_get_uid(h.cli), 0);
	hpool_free(req);
}

TEST(SessionSetup, LegacyReplyWithTooFewWords)
{
	CliHarness h;
	h.as_nt1(0x40 | 0x10);
	h.cli->conn->smb1.server.security_mode = 3;
	kloop_req *req = cli_session_setup_send(h.mem, h.ev, h.cli, "", "", 0, "", 0, "");
	ASSERT_NE(req, nullptr);
	bytes pdu = h.read_pdu();
	EXPECT_EQ(pdu[32], 13); // guest
	h.send_pdu(smb1_reply(SMBsesssetupX, mid1(pdu), 0, true, {{bytes(4, 0), {}}}));
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_session_setup_recv(req), NT_STATUS_INVALID_NETWORK_RESPONSE));
	hpool_free(req);
}

TEST(SessionSetup, NoRoomForATokenOnSmb1)
{
	CliHarness h;
	h.as_nt1(0x80000000 | 0x40 | 0x10);
	h.cli->conn->smb1.max_xmit = 81;
	kloop_req *req = cli_session_setup_send(h.mem, h.ev, h.cli, "tester", "pw", 3, "pw", 3, "");
	ASSERT_NE(req, nullptr);
	h.wait(req);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_session_setup_recv(req), NT_STATUS_INVALID_PARAMETER));
	EXPECT_FALSE(h.peer_readable(0));
	hpool_free(req);
}

TEST(SessionSetup, ReplyStrings)
{
	CliHarness h;
	uint8_t hdr[32] = {0xFF, 'S', 'M', 'B'};
	struct row {
		const char *what;
		std::string data;
		const char *os, *lanman, *domain;
	};
	const row rows[] = {
	        {"all three", std::string("Unix\0Srv\0DOM\0", 13), "Unix", "Srv", "DOM"},
	        {"ends before the third", std::string("Unix\0Srv\0", 9), "Unix", "Srv", ""},
	        {"nothing", std::string(), "", "", ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_session_setup_read_strings(
		        h.cli, hdr, reinterpret_cast<const uint8_t *>(r.data.data()), r.data.size())));
		EXPECT_STREQ(h.cli->server_os, r.os);
		EXPECT_STREQ(h.cli->server_type, r.lanman);
		EXPECT_STREQ(h.cli->server_domain, r.domain);
	}
	// Every allocation of the reader may fail: it reports it and the
	// connection keeps the strings of the reply before, all three.
	const std::string old("OldOS\0OldSrv\0OLDDOM\0", 21);
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        cli_session_setup_read_strings(h.cli, hdr, reinterpret_cast<const uint8_t *>(old.data()), old.size())));
	const std::string data("Unix\0Srv\0DOM\0", 13);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *) {
		NTSTATUS st = cli_session_setup_read_strings(h.cli, hdr, reinterpret_cast<const uint8_t *>(data.data()),
		                                             data.size());
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_STREQ(h.cli->server_os, "OldOS");
			EXPECT_STREQ(h.cli->server_type, "OldSrv");
			EXPECT_STREQ(h.cli->server_domain, "OLDDOM");
		}
		return NT_STATUS_IS_OK(st);
	});
	EXPECT_STREQ(h.cli->server_domain, "DOM");
}

} // namespace

#include <korvi/asn1.h>

#include "common/temp_dir.h"

namespace {

// The server offers Kerberos; the password kinit cannot reach a KDC. The
// process's KRB5CCNAME is never set, and the fallback flag decides whether
// NTLMSSP goes on.
TEST(SessionSetup, KerberosKinitFailure)
{
	korvi::test::temp_dir dir("cliconn-krb5");
	std::string conf =
	        dir.write("krb5.conf", "[libdefaults]\n default_realm = NOWHERE.TEST\n dns_lookup_kdc = false\n"
	                               " dns_lookup_realm = false\n[realms]\n NOWHERE.TEST = {\n"
	                               "  kdc = 127.0.0.1:1\n }\n");
	setenv("KRB5_CONFIG", conf.c_str(), 1);
	unsetenv("KRB5CCNAME");
	struct row {
		const char *what;
		int flags;
		bool ntlmssp_follows;
	};
	const row rows[] = {
	        {"fallback", CLI_FULL_CONNECTION_USE_KERBEROS | CLI_FULL_CONNECTION_FALLBACK_AFTER_KERBEROS, true},
	        {"no fallback", CLI_FULL_CONNECTION_USE_KERBEROS, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		CliHarness h(r.flags);
		h.as_nt1(0x80000000 | 0x40 | 0x10);
		struct asn1_data *d = asn1_init(h.mem);
		asn1_push_tag(d, KORVI_ASN1_APPLICATION(0));
		asn1_write_OID(d, "1.3.6.1.5.5.2");
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(0));
		asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
		asn1_push_tag(d, KORVI_ASN1_CONTEXT(0));
		asn1_push_tag(d, KORVI_ASN1_SEQUENCE(0));
		asn1_write_OID(d, "1.2.840.113554.1.2.2");
		asn1_write_OID(d, "1.3.6.1.4.1.311.2.2.10");
		for (int i = 0; i < 4; i++)
			asn1_pop_tag(d);
		asn1_pop_tag(d);
		ASSERT_TRUE(asn1_extract_blob(d, h.cli->conn, &h.cli->conn->smb1.server.gss_blob));

		kloop_req *req = cli_session_setup_send(h.mem, h.ev, h.cli, "tester", "secret", 7, "secret", 7, "");
		ASSERT_NE(req, nullptr);
		EXPECT_TRUE(h.cli->got_kerberos_mechanism);
		EXPECT_EQ(getenv("KRB5CCNAME"), nullptr);
		if (r.ntlmssp_follows) {
			bytes pdu = h.read_pdu();
			EXPECT_EQ(pdu[4], 0x73);
			// The NTLMSSP negotiate message inside the first token.
			std::string s(pdu.begin(), pdu.end());
			EXPECT_NE(s.find("NTLMSSP"), std::string::npos);
		} else {
			h.wait(req);
			EXPECT_FALSE(NT_STATUS_IS_OK(cli_session_setup_recv(req)));
			EXPECT_FALSE(h.peer_readable(0));
		}
		hpool_free(req);
	}
	unsetenv("KRB5_CONFIG");
}

} // namespace

namespace {

// Building the SMB1 setups and the tree connect: whichever allocation fails,
// the request comes back failed, none, or (where the transport has a way
// around the failure) still going, and nothing leaks.
TEST(SessionSetup, BuildersSurviveAllocationFailures)
{
	struct row {
		const char *what;
		uint16_t secmode;
		std::function<kloop_req *(HPOOL_CTX *, CliHarness &)> build;
	};
	const row rows[] = {
	        {"guest", 3, [](HPOOL_CTX *m, CliHarness &h) { return cli_session_setup_guest_send(m, h.ev, h.cli); }},
	        {"NT1", 3,
	         [](HPOOL_CTX *m, CliHarness &h) {
		         return cli_session_setup_nt1_send(m, h.ev, h.cli, "user", "secret", 7, "secret", 7, "dom",
		                                           true);
	         }},
	        {"plaintext", 1,
	         [](HPOOL_CTX *m, CliHarness &h) {
		         return cli_session_setup_plain_send(m, h.ev, h.cli, "user", "secret", "dom");
	         }},
	        {"LANMAN2", 3,
	         [](HPOOL_CTX *m, CliHarness &h) {
		         return cli_session_setup_lanman2_send(m, h.ev, h.cli, "user", "secret", 7, "dom", true);
	         }},
	        {"tree connect", 2,
	         [](HPOOL_CTX *m, CliHarness &h) {
		         return cli_tcon_andx_send(m, h.ev, h.cli, "share", "?????", "secret", 7);
	         }},
	};
	EXPECT_TRUE(lp_set_cmdline("client lanman auth", "yes"));
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// A failed submission may end its connection, so every run gets a
		// fresh one, made before the failures are counted.
		std::vector<std::unique_ptr<CliHarness>> pool;
		for (int i = 0; i < 100; i++) {
			pool.push_back(std::make_unique<CliHarness>());
			pool.back()->as_nt1(0x40 | 0x10 | 0x4);
			pool.back()->cli->conn->smb1.server.security_mode = r.secmode;
		}
		size_t next = 0;
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *mem) {
			        CliHarness &h = *pool.at(next++);
			        kloop_req *req = r.build(mem, h);
			        bool built = req != nullptr && kloop_req_is_in_progress(req);
			        hpool_free(req);
			        return built;
		        },
		        nullptr, {100, true});
	}
	EXPECT_TRUE(lp_set_cmdline("client lanman auth", "no"));
}

} // namespace

namespace {

// Runs the loop until the request ends or the peer has something to read.
void settle(CliHarness &h, kloop_req *req)
{
	for (int i = 0; i < 1000 && kloop_req_is_in_progress(req) && !h.peer_readable(0); i++)
		kloop_loop_once(h.ev);
}

// Passwords and responses whose length does not fit the 16-bit word that
// announces it, though every byte would fit the frame: the request is
// refused before a byte goes out; one that just fits goes out with its
// length whole.
TEST(SessionSetup, LengthWordsAreNeverCut)
{
	const std::string long_pass(70000, 'p');
	const std::string longest(0xFFFF, 'p');
	const std::string fits_bcc(0xFFBF, 'p');
	const std::string zeros(70000, '\0');
	struct row {
		const char *what;
		uint16_t secmode;
		std::function<kloop_req *(CliHarness &)> build;
		int word;   // the request's word holding the length
		int length; // -1: refused
	};
	const row rows[] = {
	        {"LANMAN2 plaintext", 1,
	         [&](CliHarness &h) {
		         return cli_session_setup_lanman2_send(h.mem, h.ev, h.cli, "user", long_pass.c_str(),
		                                               long_pass.size() + 1, "dom", true);
	         },
	         7, -1},
	        // 65535 bytes fit the length word, but not the 16-bit byte count
	        // beside the names; a little less fits both.
	        {"LANMAN2 plaintext of 65535 bytes", 1,
	         [&](CliHarness &h) {
		         return cli_session_setup_lanman2_send(h.mem, h.ev, h.cli, "user", longest.c_str(),
		                                               longest.size() + 1, "dom", true);
	         },
	         7, -1},
	        {"LANMAN2 plaintext of 65471 bytes", 1,
	         [&](CliHarness &h) {
		         return cli_session_setup_lanman2_send(h.mem, h.ev, h.cli, "user", fits_bcc.c_str(),
		                                               fits_bcc.size() + 1, "dom", true);
	         },
	         7, 0xFFBF},
	        {"plaintext", 1,
	         [&](CliHarness &h) {
		         return cli_session_setup_plain_send(h.mem, h.ev, h.cli, "user", long_pass.c_str(), "dom");
	         },
	         7, -1},
	        {"NT1 with a ready NT response of 70000 bytes", 3,
	         [&](CliHarness &h) {
		         return cli_session_setup_nt1_send(h.mem, h.ev, h.cli, "user", long_pass.c_str(), 24,
		                                           long_pass.c_str(), long_pass.size(), "dom", false);
	         },
	         8, -1},
	        {"tree connect, share-level plaintext", 0,
	         [&](CliHarness &h) {
		         return cli_tcon_andx_send(h.mem, h.ev, h.cli, "share", "?????", long_pass.c_str(),
		                                   int(long_pass.size() + 1));
	         },
	         3, -1},
	        {"tree connect, password as given", 2,
	         [&](CliHarness &h) {
		         return cli_tcon_andx_send(h.mem, h.ev, h.cli, "share", "?????", zeros.data(),
		                                   int(zeros.size()));
	         },
	         3, -1},
	};
	EXPECT_TRUE(lp_set_cmdline("client plaintext auth", "yes"));
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		CliHarness h;
		h.as_nt1();
		h.cli->conn->smb1.server.security_mode = r.secmode;
		kloop_req *req = r.build(h);
		ASSERT_NE(req, nullptr);
		settle(h, req);
		if (r.length < 0) {
			EXPECT_FALSE(h.peer_readable(0)) << "nothing may go out";
			ASSERT_FALSE(kloop_req_is_in_progress(req));
			NTSTATUS st = NT_STATUS_OK;
			EXPECT_TRUE(kloop_req_is_nterror(req, &st));
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER)) << nt_errstr(st);
		} else {
			bytes pdu = h.read_pdu();
			EXPECT_EQ(pdu[33 + 2 * r.word] | pdu[34 + 2 * r.word] << 8, r.length);
		}
		hpool_free(req);
	}
	EXPECT_TRUE(lp_set_cmdline("client plaintext auth", "no"));
}

} // namespace
