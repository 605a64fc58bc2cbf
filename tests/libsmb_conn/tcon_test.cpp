// TREE_CONNECT_ANDX as it goes out and as its reply is taken in, against a
// scripted server on a socket pair.
#include "libsmb_conn/cli_harness.h"

#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include <string>

using namespace korvi::libsmb::test;
using korvi::smb::test::mid1;
using korvi::smb::test::smb1_reply;

namespace {

// Sends tree connects through cli_tcon_andx_send on a CliHarness and plays the server at its other
// end. The first test reads the request back and checks the password length, path and service, or
// sees that a refused combination sends nothing. The second answers the request and checks what
// cli_tcon_andx_recv leaves in the cli_state.
constexpr uint8_t SMBtconX = 0x75;

// Parameter words are little-endian and start at byte 33, after the 32-byte header and the word
// count: word 2 is bytes 37 and 38.
uint16_t word(const bytes &pdu, int n)
{
	return uint16_t(pdu[33 + 2 * n] | pdu[34 + 2 * n] << 8);
}

// The data bytes of a request PDU (header 32, wct, words, byte count).
bytes data_of(const bytes &pdu)
{
	// Offset of the byte count: with four words it is 33 + 8 = 41, and the data starts at 43.
	size_t ofs = 33 + 2 * size_t(pdu[32]);
	size_t n = size_t(pdu[ofs] | pdu[ofs + 1] << 8);
	return bytes(pdu.begin() + long(ofs) + 2, pdu.begin() + long(ofs + 2 + n));
}

TEST(TreeConnect, PasswordFieldAndPath)
{
	struct row {
		const char *what;
		uint16_t secmode;
		bool lanman_auth;
		const char *pass;
		// Counts the terminating zero: "secret" gives 7.
		int passlen;
		NTSTATUS expect; // NT_STATUS_OK: the request goes out
		uint16_t pw_len;
	};
	const row rows[] = {
	        {"user level: one zero byte", 3, false, "secret", 7, NT_STATUS_OK, 1},
	        {"share level, LM response", 2, true, "secret", 7, NT_STATUS_OK, 24},
	        {"share level, LM refused", 2, false, "secret", 7, NT_STATUS_ACCESS_DENIED, 0},
	        {"share level, no password", 2, true, nullptr, 0, NT_STATUS_ACCESS_DENIED, 0},
	        {"share level, plaintext refused", 0, false, "secret", 7, NT_STATUS_ACCESS_DENIED, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_TRUE(lp_set_cmdline("client lanman auth", r.lanman_auth ? "yes" : "no"));
		CliHarness h;
		h.as_nt1(0x40 | 0x10 | 0x4); // Unicode
		h.cli->conn->smb1.server.security_mode = r.secmode;
		kloop_req *req = cli_tcon_andx_send(h.mem, h.ev, h.cli, "docs", "?????", r.pass, r.passlen);
		ASSERT_NE(req, nullptr);
		if (!NT_STATUS_IS_OK(r.expect)) {
			h.wait(req);
			EXPECT_TRUE(NT_STATUS_EQUAL(cli_tcon_andx_recv(req), r.expect));
			// The refusal is local: no byte of the request reached the server.
			EXPECT_FALSE(h.peer_readable(0));
			hpool_free(req);
			continue;
		}
		bytes pdu = h.read_pdu();
		EXPECT_EQ(pdu[4], SMBtconX);
		EXPECT_EQ(word(pdu, 2), 0x000C);
		EXPECT_EQ(word(pdu, 3), r.pw_len);
		bytes data = data_of(pdu);
		// The path upper-cased in UTF-16 (after a pad byte when the
		// password leaves an odd offset), the service type in ASCII.
		std::u16string want = u"\\\\PEER\\DOCS";
		std::string utf16;
		// The text is ASCII, so UTF-16LE is the character followed by a zero byte.
		for (char16_t c : want) {
			utf16 += char(c);
			utf16 += '\0';
		}
		std::string got(data.begin(), data.end());
		EXPECT_NE(got.find(utf16), std::string::npos);
		// The explicit length 6 keeps the terminating zero in the expected string.
		EXPECT_EQ(got.substr(got.size() - 6), std::string("?????\0", 6));
		hpool_free(req);
	}
	// The option outlives this test's harnesses, so it is left at "no" for the tests after it.
	EXPECT_TRUE(lp_set_cmdline("client lanman auth", "no"));
}

TEST(TreeConnect, ReplyValues)
{
	struct row {
		const char *what;
		enum protocol_types proto;
		bytes words;
		std::string data;
		// Only the first NT1 row expects 1: the same three words and three bytes give 0 under
		// LANMAN2, so both the dialect and the reply's shape decide.
		int legacy_server;
		const char *dev;
	};
	bytes three = {0xFF, 0, 0, 0, 0x20, 0};
	const row rows[] = {
	        {"NT1 three data bytes", PROTOCOL_NT1, three, std::string("A:\0", 3), 1, "A:"},
	        {"LANMAN2 three data bytes", PROTOCOL_LANMAN2, three, std::string("A:\0", 3), 0, "A:"},
	        {"two words, no data", PROTOCOL_NT1, {0xFF, 0, 0, 0}, std::string(), 0, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		CliHarness h;
		h.as_nt1();
		h.cli->conn->protocol = r.proto;
		h.cli->conn->smb1.server.security_mode = 3;
		kloop_req *req = cli_tcon_andx_send(h.mem, h.ev, h.cli, "docs", "?????", "", 1);
		ASSERT_NE(req, nullptr);
		bytes pdu = h.read_pdu();
		bytes reply =
		        smb1_reply(SMBtconX, mid1(pdu), 0, true, {{r.words, bytes(r.data.begin(), r.data.end())}});
		// Low byte of the 16-bit tree id, at offset 24 of the SMB1 header; cli_state_get_tid must
		// return it below.
		reply[24] = 9; // tree id
		h.send_pdu(reply);
		h.wait(req);
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_tcon_andx_recv(req)));
		EXPECT_EQ(h.cli->legacy_server, r.legacy_server);
		EXPECT_STREQ(h.cli->dev, r.dev);
		EXPECT_EQ(cli_state_get_tid(h.cli), 9);
		EXPECT_TRUE(cli_state_has_tcon(h.cli));
		EXPECT_STREQ(h.cli->share, "docs");
		hpool_free(req);
	}
}

} // namespace
