// A DCE/RPC exchange at privacy level in a pcap: bind, bind_ack and auth3
// carry our client's and server's NTLMSSP messages, a request carries a
// stub sealed by our client. tshark, given the password, decrypts it.
#include <gtest/gtest.h>

#include <korvi/gensec.h>
#include <korvi/status.h>

#include <string>

#include "auth/auth_fixture.h"
#include "auth/fake_auth.h"
#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

using korvi::test::gensec_env;

namespace {

// Builds DCE/RPC PDUs by hand around a live NTLMSSP handshake and has tshark decrypt the sealed
// request. The struct appends little-endian integers and raw bytes to a string; frame() adds the
// common header, the auth trailer and a token around such a body. The handshake must finish before
// the request is sealed, since sealing uses the client's session. The capture then needs the three
// handshake messages ahead of the request, because tshark derives the keys from them and the
// password.
struct pdu {
	std::string b;
	void u8(uint8_t v) { b.push_back((char)v); }
	void u16(uint16_t v) { u8((uint8_t)v), u8((uint8_t)(v >> 8)); }
	void u32(uint32_t v) { u16((uint16_t)v), u16((uint16_t)(v >> 16)); }
	void raw(const void *p, size_t n) { b.append((const char *)p, n); }
	void syntax(const uint8_t uuid[16], uint32_t version) { raw(uuid, 16), u32(version); }
};

const uint8_t kEcho[16] = {0xc5, 0x5e, 0xa1, 0x60, 0xe8, 0x4d, 0xd7, 0x11,
                           0xa6, 0x37, 0x00, 0x50, 0x56, 0xa2, 0x01, 0x82};
const uint8_t kNdr[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                          0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};

// Header, body, auth trailer (type 10, level 6) and token; lengths filled in.
std::string frame(uint8_t ptype, const std::string &body, uint8_t auth_pad, const DATA_BLOB &token)
{
	pdu p;
	// Protocol version 5.0, the PDU type, then flags marking this as both the first and the last
	// fragment.
	p.u8(5), p.u8(0), p.u8(ptype), p.u8(0x03);
	// Written little-endian this is 10 00 00 00, the data representation that declares
	// little-endian integers.
	p.u32(0x10);
	// Fragment length is 16 header bytes, the body, 8 trailer bytes and the token. For the request
	// that is 16 + 24 + 8 + 16 = 64.
	p.u16((uint16_t)(16 + body.size() + 8 + token.length));
	// The auth length counts the token alone, without the 8-byte trailer before it.
	p.u16((uint16_t)token.length);
	p.u32(1);
	p.b += body;
	p.u8(10), p.u8(6), p.u8(auth_pad), p.u8(0);
	p.u32(0);
	p.raw(token.data, token.length);
	return p.b;
}

TEST(NtlmsspTshark, DecryptsOurSeal)
{
	gensec_env env;
	korvi::test::fake_auth auth(env.mem, "Secret1");
	struct gensec_security *c = nullptr, *s = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_client_start(env.mem, &c, env.settings)));
	gensec_set_credentials(c, env.creds("alice", "KORVI", "Secret1"));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(c, 10, 6)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_server_start(env.mem, env.settings, auth.ctx, &s)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_start_mech_by_authtype(s, 10, 6)));
	DATA_BLOB neg, chal, au, none;
	ASSERT_TRUE(
	        NT_STATUS_EQUAL(gensec_update(c, env.mem, data_blob_null, &neg), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_EQUAL(gensec_update(s, env.mem, neg, &chal), NT_STATUS_MORE_PROCESSING_REQUIRED));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(c, env.mem, chal, &au)));
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_update(s, env.mem, au, &none)));

	pdu bind;
	bind.u16(5840), bind.u16(5840), bind.u32(0);
	bind.u8(1), bind.u8(0), bind.u16(0);
	bind.u16(0), bind.u8(1), bind.u8(0);
	bind.syntax(kEcho, 1), bind.syntax(kNdr, 2);
	pdu ack;
	ack.u16(5840), ack.u16(5840), ack.u32(0x1234);
	ack.u16(0), ack.u16(0); // empty secondary address, padded to 4
	ack.u8(1), ack.u8(0), ack.u16(0);
	ack.u16(0), ack.u16(0), ack.syntax(kNdr, 2);
	pdu auth3;
	auth3.u32(0);

	// Request: AddOne(41), stub padded to 16 bytes, sealed over the whole PDU.
	pdu req;
	req.u32(4), req.u16(0), req.u16(0);
	uint8_t stub[16] = {41, 0, 0, 0};
	std::string body = req.b + std::string((const char *)stub, sizeof(stub));
	uint8_t sig_placeholder[16] = {};
	// The signature covers the header, so both length fields must be right before it exists. A
	// 16-byte dummy token makes frame() compute them; the 12 is the padding after the 4 real stub
	// bytes.
	std::string pkt = frame(0, body, 12, data_blob_const(sig_placeholder, 16));
	size_t stub_ofs = 16 + req.b.size();
	// Cuts the dummy token off again: 64 - 16 leaves 48 bytes of header, body and trailer to be
	// signed.
	std::string whole = pkt.substr(0, pkt.size() - 16);
	DATA_BLOB sig;
	// Encrypts the 16 stub bytes at offset 16 + 8 = 24 in place, inside the same buffer that is
	// signed as a whole.
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_seal_packet(c, env.mem, (uint8_t *)&whole[stub_ofs], 16,
	                                               (const uint8_t *)whole.data(), whole.size(), &sig)));
	pkt = whole + std::string((const char *)sig.data, sig.length);

	korvi::test::pcap_writer w(40002, 135);
	// PDU types 11, 12 and 16 are bind, bind_ack and auth3; the sealed request is type 0.
	w.add(true, frame(11, bind.b, 0, neg));
	w.add(false, frame(12, ack.b, 0, chal));
	w.add(true, frame(16, auth3.b, 0, au));
	w.add(true, pkt);
	korvi::test::temp_dir dir("ntlmseal");
	std::string path = dir.path() + "/seal.pcap";
	ASSERT_TRUE(w.write(path));
	std::string tree = korvi::test::command_output(
	        "tshark -o ntlmssp.nt_password:Secret1 -d tcp.port==135,dcerpc -r " + path + " -V 2>/dev/null");
	EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
	// 41 as the stub's little-endian uint32, the 12 pad bytes not shown.
	EXPECT_NE(tree.find("Decrypted stub data: 29000000"), std::string::npos) << tree;
}

} // namespace
