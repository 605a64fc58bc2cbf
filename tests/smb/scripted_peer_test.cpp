// The transport against a scripted Python server (tests/smb/scripted_peer.py)
// that builds its replies with impacket's SMB structures and signs, seals and
// derives keys with python3-cryptography and impacket: negotiation paths,
// a 3.1.1 session whose keys depend on the pre-authentication hash, a
// compound, interim reply and cancel, breaks and late replies, sealing.

#include "smb/peer_util.h"

#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include <sstream>
#include <string>
#include <vector>

#include "smb/internal.h"

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

const uint8_t session_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct scripted_peer {
	FILE *pipe = nullptr;
	int port = 0;
	std::vector<std::string> lines;

	explicit scripted_peer(const std::string &args)
	{
		std::string cmd =
		        "/usr/bin/python3 " + std::string(KORVI_SOURCE_DIR) + "/tests/smb/scripted_peer.py " + args;
		pipe = popen(cmd.c_str(), "r");
		char line[512];
		if (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr)
			sscanf(line, "PORT=%d", &port);
		if (port == 0)
			ADD_FAILURE() << "scripted peer did not start: " << cmd;
	}
	// Collects the peer's log up to its end.
	void finish()
	{
		if (pipe == nullptr)
			return;
		char line[512];
		while (fgets(line, sizeof(line), pipe) != nullptr) {
			lines.emplace_back(line);
			if (lines.back().rfind("END", 0) == 0)
				break;
		}
		pclose(pipe);
		pipe = nullptr;
		if (getenv("SCRIPTED_PEER_LOG") != nullptr) {
			for (const auto &l : lines)
				fputs(l.c_str(), stderr);
		}
	}
	~scripted_peer() { finish(); }

	// The requests of the log with the given command.
	std::vector<std::string> requests(int cmd)
	{
		std::vector<std::string> out;
		std::string key = "REQ cmd=" + std::to_string(cmd) + " ";
		for (const auto &l : lines) {
			if (l.rfind(key, 0) == 0)
				out.push_back(l);
		}
		return out;
	}
};

long field(const std::string &line, const std::string &name)
{
	size_t p = line.find(" " + name + "=");
	return p == std::string::npos ? -1 : strtol(line.c_str() + p + name.size() + 2, nullptr, 10);
}

struct client {
	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	smbXcli_conn *conn = nullptr;
	smbXcli_session *session = nullptr;
	~client() { hpool_free(mem); }

	bool connect(int port, enum smb_signing_setting signing = SMB_SIGNING_REQUIRED)
	{
		int fd = connect_loopback(port);
		if (fd == -1)
			return false;
		struct GUID guid = {};
		guid.time_low = 0x4b4f5256;
		conn = smbXcli_conn_create(mem, fd, "scripted", signing, 0x800000D4, &guid, SMB2_CAP_LARGE_MTU);
		return conn != nullptr;
	}

	// Two session-setup rounds with made-up tokens, then the session key.
	NTSTATUS login()
	{
		session = smbXcli_session_create(mem, conn);
		uint8_t tok[4] = {'T', 'O', 'K', '1'};
		DATA_BLOB t = data_blob_const(tok, 4);
		for (int round = 0; round < 2; round++) {
			kloop_req *req = smb2cli_session_setup_send(mem, ev, conn, 5000, session, 0, 0, 0, 0, &t);
			if (!kloop_req_poll(req, ev))
				return NT_STATUS_INTERNAL_ERROR;
			struct iovec *iov = nullptr;
			DATA_BLOB out;
			NTSTATUS st = smb2cli_session_setup_recv(req, mem, &iov, &out);
			if (NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
				continue;
			if (!NT_STATUS_IS_OK(st))
				return st;
			return smb2cli_session_set_session_key(session, data_blob_const(session_key, 16), iov);
		}
		return NT_STATUS_INTERNAL_ERROR;
	}
};

} // namespace

TEST(ScriptedPeer, NegotiationPaths)
{
	struct row {
		const char *variant;
		enum protocol_types min, max;
		uint32_t want;
		enum protocol_types proto;
		uint16_t cipher;
	} rows[] = {
	        {"smb1-nt1", PROTOCOL_NT1, PROTOCOL_SMB3_11, 0, PROTOCOL_NT1, 0},
	        {"direct202", PROTOCOL_NT1, PROTOCOL_SMB3_11, 0, PROTOCOL_SMB2_02, 0},
	        {"wildcard", PROTOCOL_NT1, PROTOCOL_SMB3_11, 0, PROTOCOL_SMB3_11, SMB2_ENCRYPTION_AES128_GCM},
	        {"no-preauth", PROTOCOL_SMB2_02, PROTOCOL_SMB3_11, 0xC00000C3, PROTOCOL_NONE, 0},
	        {"encryption-cap", PROTOCOL_SMB2_02, PROTOCOL_SMB3_11, 0xC00000C3, PROTOCOL_NONE, 0},
	        {"no-cipher", PROTOCOL_SMB2_02, PROTOCOL_SMB3_11, 0, PROTOCOL_SMB3_11, 0},
	        {"smb300-encryption", PROTOCOL_SMB2_02, PROTOCOL_SMB3_11, 0, PROTOCOL_SMB3_00,
	         SMB2_ENCRYPTION_AES128_CCM},
	};
	std::string args = "negotiate";
	for (const row &r : rows)
		args += std::string(" ") + r.variant;
	scripted_peer peer(args);
	ASSERT_NE(peer.port, 0);
	for (const row &r : rows) {
		SCOPED_TRACE(r.variant);
		client c;
		ASSERT_TRUE(c.connect(peer.port, SMB_SIGNING_DEFAULT));
		NTSTATUS st = smbXcli_negprot(c.conn, 5000, r.min, r.max);
		EXPECT_EQ(NT_STATUS_V(st), r.want) << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st))
			continue;
		EXPECT_EQ(smbXcli_conn_protocol(c.conn), r.proto);
		EXPECT_EQ(c.conn->smb2.server.cipher, r.cipher);
		if (r.proto >= PROTOCOL_SMB2_02) {
			kloop_req *echo = smb2cli_echo_send(c.mem, c.ev, c.conn, 1000);
			kloop_req_poll(echo, c.ev);
		}
	}
	peer.finish();
	std::string all;
	for (const auto &l : peer.lines)
		all += l;
	// The mixed negotiate offers NT1 and both SMB2 strings; after the
	// wildcard answer the SMB2 negotiate (message id 1) offers all eight.
	EXPECT_NE(all.find("NT LANMAN 1.0"), std::string::npos);
	EXPECT_NE(all.find("SMB 2.???"), std::string::npos);
	EXPECT_NE(all.find("dialects=202,210,222,224,300,302,310,311"), std::string::npos);
	bool mid1 = false;
	for (const auto &l : peer.requests(0))
		mid1 |= field(l, "mid") == 1;
	EXPECT_TRUE(mid1);
}

TEST(ScriptedPeer, SignedSessionCompoundInterimAndCancel)
{
	scripted_peer peer("signed");
	ASSERT_NE(peer.port, 0);
	client c;
	ASSERT_TRUE(c.connect(peer.port));
	ASSERT_TRUE(NT_STATUS_IS_OK(smbXcli_negprot(c.conn, 5000, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11)));
	// The keys hang on the pre-authentication hash: the peer's signature on
	// the final reply checks only when both sides hashed the same bytes.
	NTSTATUS st = c.login();
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(c.session->smb2->should_sign);

	uint8_t b24[24] = {24}, b9[9] = {9}, b16[16] = {16};
	kloop_req *reqs[3] = {
	        smb2cli_req_create(c.mem, c.ev, c.conn, SMB2_OP_FLUSH, 0, 0, 5000, nullptr, c.session, b24, 24, nullptr,
	                           0, 0),
	        smb2cli_req_create(c.mem, c.ev, c.conn, SMB2_OP_FLUSH, 0, 0, 5000, nullptr, c.session, b9, 9, nullptr,
	                           0, 0),
	        smb2cli_req_create(c.mem, c.ev, c.conn, SMB2_OP_FLUSH, 0, 0, 5000, nullptr, c.session, b16, 16, nullptr,
	                           0, 0),
	};
	ASSERT_TRUE(NT_STATUS_IS_OK(smb2cli_req_compound_submit(reqs, 3)));
	for (kloop_req *r : reqs) {
		ASSERT_TRUE(kloop_req_poll(r, c.ev));
		EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_req_recv(r, nullptr, nullptr, nullptr, 0)));
	}

	uint8_t notify[32] = {32};
	kloop_req *n = smb2cli_req_send(c.mem, c.ev, c.conn, SMB2_OP_NOTIFY, 0, 0, 5000, nullptr, c.session, notify, 32,
	                                nullptr, 0, 0);
	smb2cli_req_set_notify_async(n);
	while (kloop_req_is_in_progress(n) && !kloop_req_data(n, struct smbXcli_req_state)->smb2.got_async)
		kloop_loop_once(c.ev);
	EXPECT_TRUE(kloop_req_is_in_progress(n));
	st = smb2cli_req_recv(n, nullptr, nullptr, nullptr, 0);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_PENDING)) << nt_errstr(st);
	EXPECT_TRUE(kloop_req_cancel(n));
	while (kloop_req_is_in_progress(n))
		kloop_loop_once(c.ev);
	EXPECT_TRUE(NT_STATUS_EQUAL(smb2cli_req_recv(n, nullptr, nullptr, nullptr, 0), NT_STATUS_CANCELLED));
	hpool_free(c.mem);
	c.mem = nullptr;

	peer.finish();
	auto flushes = peer.requests(SMB2_OP_FLUSH);
	ASSERT_EQ(flushes.size(), 3u);
	EXPECT_EQ(field(flushes[0], "next"), 88);
	EXPECT_EQ(field(flushes[1], "next"), 80);
	EXPECT_EQ(field(flushes[2], "next"), 0);
	for (const auto &f : flushes)
		EXPECT_EQ(field(f, "flags") & 8, 8);
	auto cancels = peer.requests(SMB2_OP_CANCEL);
	ASSERT_EQ(cancels.size(), 1u);
	EXPECT_EQ(field(cancels[0], "flags") & 2, 2);
	EXPECT_EQ(field(cancels[0], "async"), 0xABCD);
	EXPECT_EQ(field(cancels[0], "mid"), 0);
}

TEST(ScriptedPeer, SurvivesBreaksKeepalivesAndALateReply)
{
	scripted_peer peer("breaks");
	ASSERT_NE(peer.port, 0);
	client c;
	ASSERT_TRUE(c.connect(peer.port));
	ASSERT_TRUE(NT_STATUS_IS_OK(smbXcli_negprot(c.conn, 5000, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11)));
	ASSERT_TRUE(NT_STATUS_IS_OK(c.login()));
	uint8_t read_body[48] = {49};
	kloop_req *read = smb2cli_req_send(c.mem, c.ev, c.conn, SMB2_OP_READ, 0, 0, 5000, nullptr, c.session, read_body,
	                                   48, nullptr, 0, 1024);
	while (kloop_req_data(read, struct smbXcli_req_state)->write_req != nullptr)
		kloop_loop_once(c.ev);
	hpool_free(read);
	NTSTATUS st = smb2cli_echo(c.conn, 5000);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(smbXcli_conn_is_connected(c.conn));
	// The connection still matches what comes next.
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_echo(c.conn, 5000)));
}

TEST(ScriptedPeer, SealedSessions)
{
	for (const char *variant : {"smb300", ""}) {
		SCOPED_TRACE(variant);
		scripted_peer peer(std::string("sealed ") + (variant[0] ? variant : "gcm"));
		ASSERT_NE(peer.port, 0);
		client c;
		ASSERT_TRUE(c.connect(peer.port, SMB_SIGNING_DESIRED));
		ASSERT_TRUE(NT_STATUS_IS_OK(smbXcli_negprot(c.conn, 5000, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11)));
		NTSTATUS st = c.login();
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(c.session->smb2->should_encrypt);
		uint8_t *data = nullptr;
		uint32_t len = 0;
		st = smb2cli_read(c.conn, 5000, c.session, nullptr, 100, 0, 1, 2, 0, 0, c.mem, &data, &len);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), "scripted data");
		hpool_free(c.mem);
		c.mem = nullptr;
		peer.finish();
		auto reads = peer.requests(SMB2_OP_READ);
		ASSERT_EQ(reads.size(), 1u);
		EXPECT_EQ(field(reads[0], "sealed"), 1);
		EXPECT_EQ(field(reads[0], "flags") & 8, 0);
	}
}

TEST(ScriptedPeer, UnsignedFinalSessionSetupIsRefused)
{
	scripted_peer peer("unsigned-final");
	ASSERT_NE(peer.port, 0);
	client c;
	ASSERT_TRUE(c.connect(peer.port, SMB_SIGNING_DEFAULT));
	ASSERT_TRUE(NT_STATUS_IS_OK(smbXcli_negprot(c.conn, 5000, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11)));
	EXPECT_TRUE(NT_STATUS_EQUAL(c.login(), NT_STATUS_ACCESS_DENIED));
}

TEST(ScriptedPeer, FinalSessionSetupReplyVerdicts)
{
	// Below 3.1.0 a server that does not require signing may send the final
	// reply unsigned; it is taken unless we require signing, a signed one
	// is always checked, and a session that signs checks all later replies.
	struct row {
		const char *variant;
		enum smb_signing_setting signing;
		uint32_t login;
		bool should_sign;
		uint32_t later;
	} rows[] = {
	        {"0210-unsigned", SMB_SIGNING_OFF, 0, false, 0},
	        {"0210-unsigned", SMB_SIGNING_DEFAULT, 0, false, 0},
	        {"0210-unsigned", SMB_SIGNING_DESIRED, 0, true, 0xC0000022},
	        {"0210-unsigned", SMB_SIGNING_REQUIRED, 0xC0000022, false, 0},
	        {"0210-signed", SMB_SIGNING_DEFAULT, 0, false, 0},
	        {"0210-badsig", SMB_SIGNING_DEFAULT, 0xC0000022, false, 0},
	        {"0311-unsigned", SMB_SIGNING_DEFAULT, 0xC0000022, false, 0},
	};
	std::string args = "final";
	for (const row &r : rows)
		args += std::string(" ") + r.variant;
	scripted_peer peer(args);
	ASSERT_NE(peer.port, 0);
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.variant << " signing " << r.signing);
		client c;
		ASSERT_TRUE(c.connect(peer.port, r.signing));
		ASSERT_TRUE(NT_STATUS_IS_OK(smbXcli_negprot(c.conn, 5000, PROTOCOL_SMB2_02, PROTOCOL_SMB3_11)));
		NTSTATUS st = c.login();
		EXPECT_EQ(NT_STATUS_V(st), r.login) << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st))
			continue;
		EXPECT_EQ(c.session->smb2->should_sign, r.should_sign);
		st = smb2cli_flush(c.conn, 5000, c.session, nullptr, 1, 2);
		EXPECT_EQ(NT_STATUS_V(st), r.later) << nt_errstr(st);
	}
}
