// tshark as the referee of what we put on the wire: our SMB2 and SMB1
// requests dissect without malformed fields and with the credits, offsets
// and AndX links we meant; an encrypted 3.1.1 exchange written to a pcap
// decrypts with the session id and keys given to tshark.

#include "smb/harness.h"

#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>

#include <string>

#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

// read_pdu hands out the message without its transport header. tshark dissects a TCP stream, so
// the header is put back.
std::string str(const bytes &pdu)
{
	bytes f = frame(pdu);
	return std::string(f.begin(), f.end());
}

std::string hexs(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

// Gives one line per packet, the fields parted by tabs in the order asked for. The port mapping
// makes tshark read port 445 as NetBIOS session frames. The arguments enter the command line as
// they are, so they must need no quoting.
std::string tshark(const std::string &pcap, const std::string &opts, const std::string &fields)
{
	return korvi::test::command_output("tshark -n -r " + pcap + " -d tcp.port==445,nbss " + opts + " -T fields " +
	                                   fields + " 2>/dev/null");
}

// True when no line's first field (_ws.malformed) is set.
bool none_malformed(const std::string &out)
{
	// _ws.malformed must be the first field asked for: when it is empty, the line begins with a
	// tab. Empty output passes too, so the callers also look for values they expect.
	size_t pos = 0;
	while (pos < out.size()) {
		if (out[pos] != '\t')
			return false;
		pos = out.find('\n', pos);
		if (pos == std::string::npos)
			break;
		pos++;
	}
	return true;
}

} // namespace

TEST(Tshark, Smb2RequestsDissectWithTheirCreditsAndOffsets)
{
	Harness h;
	h.as_smb2(PROTOCOL_SMB2_10, SMB2_CAP_LARGE_MTU);
	h.conn->smb2.cur_credits = 100;
	h.conn->smb2.max_credits = 200;
	korvi::test::pcap_writer pcap(40000, 445);
	smb2cli_create_send(h.mem, h.ev, h.conn, 0, nullptr, nullptr, "dir\\file.txt", 0, 2, 0x12019F, 0x80, 7, 1, 0x40,
	                    nullptr);
	pcap.add(true, str(h.read_pdu()));
	// One byte more than 65536 raises the credit charge to 2, which needs the large-MTU capability
	// and the credits set above. The directory query below asks for exactly 65536 and stays at 1.
	smb2cli_read_send(h.mem, h.ev, h.conn, 0, nullptr, nullptr, 65537, 4096, 1, 2, 0, 0);
	pcap.add(true, str(h.read_pdu()));
	uint8_t data[300] = {};
	smb2cli_write_send(h.mem, h.ev, h.conn, 0, nullptr, nullptr, 300, 0, 1, 2, 0, 0, data);
	pcap.add(true, str(h.read_pdu()));
	smb2cli_query_directory_send(h.mem, h.ev, h.conn, 0, nullptr, nullptr, 37, 0, 0, 1, 2, "*", 65536);
	pcap.add(true, str(h.read_pdu()));
	smb2cli_close_send(h.mem, h.ev, h.conn, 0, nullptr, nullptr, 1, 1, 2);
	pcap.add(true, str(h.read_pdu()));
	korvi::test::temp_dir dir("smb-pcap");
	std::string file = dir.path() + "/smb2.pcap";
	ASSERT_TRUE(pcap.write(file));
	std::string out =
	        tshark(file, "", "-e _ws.malformed -e smb2.cmd -e smb2.credit.charge -e smb2.credits.requested");
	EXPECT_TRUE(none_malformed(out)) << out;
	// Behind the empty first column come command and charge: 5 is CREATE, 8 READ and 14
	// QUERY_DIRECTORY.
	EXPECT_NE(out.find("\t5\t1\t"), std::string::npos) << out;
	EXPECT_NE(out.find("\t8\t2\t"), std::string::npos) << out;
	EXPECT_NE(out.find("\t14\t1\t"), std::string::npos) << out;
	std::string names = tshark(file, "", "-e smb2.filename -e smb2.find.pattern");
	EXPECT_NE(names.find("dir\\file.txt"), std::string::npos) << names;
	EXPECT_NE(names.find("*"), std::string::npos) << names;
}

TEST(Tshark, Smb1AndxChainDissects)
{
	Harness h;
	h.conn->protocol = PROTOCOL_NT1;
	h.conn->smb1.capabilities = 0x4 | 0x8 | 0x40;
	h.conn->smb1.max_xmit = 4096;
	h.conn->smb1.server.max_mux = 50;
	uint16_t v1[12] = {}, v2[12] = {};
	// The file id is the third word of READ_ANDX, at byte 4. The first two words, the link to the
	// next command, stay zero here and are filled in when the chain is built.
	put_le16(reinterpret_cast<uint8_t *>(v1) + 4, 7);
	put_le16(reinterpret_cast<uint8_t *>(v2) + 4, 7);
	kloop_req *reqs[2] = {
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12, v1, 0, nullptr),
	        smb1cli_req_create(h.mem, h.ev, h.conn, 0x2E, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 12, v2, 0, nullptr),
	};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb1cli_req_chain_submit(reqs, 2)));
	korvi::test::pcap_writer pcap(40001, 445);
	pcap.add(true, str(h.read_pdu()));
	korvi::test::temp_dir dir("smb-pcap");
	std::string file = dir.path() + "/smb1.pcap";
	ASSERT_TRUE(pcap.write(file));
	std::string out = tshark(file, "", "-e _ws.malformed -e smb.cmd -e smb.andxoffset");
	EXPECT_TRUE(none_malformed(out)) << out;
	// Both commands must show up in one packet. The first ends at 32 + 1 + 24 + 2 = 59, so the
	// second starts at 60 after a pad byte, and the first link must say so.
	EXPECT_NE(out.find("0x2e,0x2e"), std::string::npos) << out;
	EXPECT_NE(out.find("\t60,"), std::string::npos) << out;
}

TEST(Tshark, EncryptedSmb311ExchangeDecrypts)
{
	Harness h(SMB_SIGNING_DESIRED);
	h.as_smb2(PROTOCOL_SMB3_11, SMB2_CAP_LARGE_MTU, SMB2_ENCRYPTION_AES128_GCM);
	h.conn->smb2.cur_credits = 10;
	const uint8_t key[16] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
	                         0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30};
	const uint64_t sid = 0x0000400000000011ull;
	smbXcli_session *s = smbXcli_session_create(h.mem, h.conn);
	smb2cli_session_set_id_and_flags(s, sid, SMB2_SESSION_FLAG_ENCRYPT_DATA);
	uint8_t preauth[64] = {};
	uint8_t sign_key[16], c2s[16], s2c[16];
	// The test derives the keys itself, for signing, for the server's answer and for tshark. The
	// label lengths 14 and 16 count the terminating zero byte.
	smb2_key_derivation(key, 16, reinterpret_cast<const uint8_t *>("SMBSigningKey"), 14, preauth, 64, sign_key);
	smb2_key_derivation(key, 16, reinterpret_cast<const uint8_t *>("SMBC2SCipherKey"), 16, preauth, 64, c2s);
	smb2_key_derivation(key, 16, reinterpret_cast<const uint8_t *>("SMBS2CCipherKey"), 16, preauth, 64, s2c);
	smb2_reply fin;
	fin.opcode = SMB2_OP_SESSSETUP;
	fin.sid = sid;
	fin.body = body_of(9, 8);
	bytes finpdu = smb2_build(fin);
	// The session gets its key together with the final session setup reply, so the signature goes
	// on first. The reply is passed as the 64-byte header, 8 fixed body bytes and an empty rest.
	sign(finpdu, data_blob_const(sign_key, 16), PROTOCOL_SMB3_11);
	struct iovec iov[3] = {{finpdu.data(), 64}, {finpdu.data() + 64, 8}, {finpdu.data() + 72, 0}};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_session_set_session_key(s, data_blob_const(key, 16), iov)));

	korvi::test::pcap_writer pcap(40002, 445);
	smb2cli_flush_send(h.mem, h.ev, h.conn, 0, s, nullptr, 1, 2);
	bytes req = h.read_pdu();
	ASSERT_EQ(req[0], 0xFD);
	pcap.add(true, str(req));

	// The server's encrypted answer.
	smb2_reply rep;
	rep.opcode = SMB2_OP_FLUSH;
	rep.sid = sid;
	// The flush went out encrypted, so its message id cannot be read from the PDU; the
	// connection's counter already stands one past it.
	rep.mid = h.conn->smb2.mid - 1;
	rep.body = body_of(4, 4);
	bytes plain = smb2_build(rep);
	bytes tf(52, 0);
	tf[0] = 0xFD, tf[1] = 'S', tf[2] = 'M', tf[3] = 'B';
	put64(tf, 20, 99);
	put64(tf, 44, sid);
	bytes sealed = tf;
	sealed.insert(sealed.end(), plain.begin(), plain.end());
	// The pointers are taken after the insert, which may move the buffer. The message is encrypted
	// in place behind its 52-byte header, under the key for the server's direction.
	struct iovec enc[2] = {{sealed.data(), 52}, {sealed.data() + 52, plain.size()}};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2_signing_encrypt_pdu(data_blob_const(s2c, 16), 2, enc, 2)));
	pcap.add(false, str(sealed));

	korvi::test::temp_dir dir("smb-pcap");
	std::string file = dir.path() + "/sealed.pcap";
	ASSERT_TRUE(pcap.write(file));
	uint8_t sidb[8];
	put_le64(sidb, sid);
	// The session id is given as bytes in wire order, so 0x0000400000000011 becomes
	// 1100000000400000. After the session key the server's key comes before the client's.
	std::string uat = "-o uat:smb2_seskey_list:" + hexs(sidb, 8) + "," + hexs(key, 16) + "," + hexs(s2c, 16) + "," +
	                  hexs(c2s, 16);
	// Each frame must show the session id twice, from the transform header and from the SMB2
	// header inside it; the second can be read only once the frame is decrypted.
	std::string out = tshark(file, uat, "-e _ws.malformed -e smb2.cmd -e smb2.sesid");
	EXPECT_TRUE(none_malformed(out)) << out;
	// Both frames decrypt to FLUSH (command 7).
	EXPECT_EQ(out, "\t7\t0x0000400000000011,0x0000400000000011\n\t7\t0x0000400000000011,0x0000400000000011\n");
}
