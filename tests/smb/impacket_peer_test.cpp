// The transport against impacket's SimpleSMBServer (SMB1 NT1 and SMB
// 2.0.2): negotiation, a signed NTLMSSP session, tree connect with the
// negotiation check, and file I/O checked against the files on disk.

#include "smb/peer_util.h"

#include <korvi/gen/ndr_misc.h>
#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include <fstream>
#include <sstream>

#include "smb/internal.h"
#include "smb/session_util.h"
#include "common/tmp_path.h"

using namespace korvi::smb;
using namespace korvi::smb::test;

namespace {

std::string share_dir()
{
	static std::string dir;
	if (dir.empty()) {
		dir = korvi::test::process_dir("korvi-impacket-share-");
		std::ofstream(dir + "/seed.txt") << "from the disk\n";
	}
	return dir;
}

std::string file_contents(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

struct impacket_server {
	spawned_peer peer;
	explicit impacket_server(bool smb2)
	{
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py",
		                                 share_dir()};
		if (smb2)
			argv.push_back("smb2");
		peer.start(argv);
	}
};

smbXcli_conn *connect_to(HPOOL_CTX *mem, int port, enum smb_signing_setting signing)
{
	int fd = connect_loopback(port);
	if (fd == -1)
		return nullptr;
	struct GUID guid = GUID_random();
	return smbXcli_conn_create(mem, fd, "127.0.0.1", signing, 0x800000D4, &guid, 0);
}

} // namespace

TEST(ImpacketServer, NegotiationNt1Smb202AndMixed)
{
	impacket_server smb2(true);
	ASSERT_NE(smb2.peer.port, 0);
	impacket_server smb1(false);
	ASSERT_NE(smb1.peer.port, 0);
	struct row {
		int port;
		enum protocol_types min, max, want;
	} rows[] = {
	        {smb2.peer.port, PROTOCOL_SMB2_02, PROTOCOL_SMB2_02, PROTOCOL_SMB2_02},
	        {smb2.peer.port, PROTOCOL_NT1, PROTOCOL_SMB3_11, PROTOCOL_SMB2_02},
	        {smb1.peer.port, PROTOCOL_NT1, PROTOCOL_NT1, PROTOCOL_NT1},
	        {smb1.peer.port, PROTOCOL_NT1, PROTOCOL_SMB3_11, PROTOCOL_NT1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.min << ".." << r.max);
		HPOOL_CTX *mem = hpool_new(nullptr);
		smbXcli_conn *conn = connect_to(mem, r.port, SMB_SIGNING_DEFAULT);
		ASSERT_NE(conn, nullptr);
		NTSTATUS st = smbXcli_negprot(conn, 10000, r.min, r.max);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(smbXcli_conn_protocol(conn), r.want);
		if (r.want == PROTOCOL_NT1) {
			EXPECT_TRUE(smbXcli_conn_use_unicode(conn));
		}
		hpool_free(mem);
	}
}

TEST(ImpacketServer, SignedSmb202FileRoundTrip)
{
	impacket_server server(true);
	ASSERT_NE(server.peer.port, 0);
	HPOOL_CTX *mem = hpool_new(nullptr);
	smbXcli_conn *conn = connect_to(mem, server.peer.port, SMB_SIGNING_REQUIRED);
	ASSERT_NE(conn, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(smbXcli_negprot(conn, 10000, PROTOCOL_SMB2_02, PROTOCOL_SMB2_02)));
	ntlm_login l = smb2_ntlm_login(mem, conn, "tester", "secret123");
	ASSERT_TRUE(NT_STATUS_IS_OK(l.status)) << nt_errstr(l.status);
	smbXcli_tcon *tcon = smbXcli_tcon_create(mem);
	NTSTATUS st = smb2cli_tcon(conn, 10000, l.session, tcon, 0, "\\\\127.0.0.1\\SHARE");
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);

	uint64_t fp, fv;
	st = smb2cli_create(conn, 10000, l.session, tcon, "seed.txt", 0, 2, 0x00120089, 0x80, 7, 1, 0x40, nullptr, &fp,
	                    &fv, nullptr, nullptr, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	uint8_t *data = nullptr;
	uint32_t len = 0;
	st = smb2cli_read(conn, 10000, l.session, tcon, 100, 0, fp, fv, 0, 0, mem, &data, &len);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), "from the disk\n");
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_close(conn, 10000, l.session, tcon, 0, fp, fv)));

	st = smb2cli_create(conn, 10000, l.session, tcon, "written.txt", 0, 2, 0x0012019F, 0x80, 7, 5, 0x40, nullptr,
	                    &fp, &fv, nullptr, nullptr, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	const char text[] = "korvi over SMB 2.0.2\n";
	uint32_t written = 0;
	st = smb2cli_write(conn, 10000, l.session, tcon, sizeof(text) - 1, 0, fp, fv, 0, 0,
	                   reinterpret_cast<const uint8_t *>(text), &written);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(written, sizeof(text) - 1);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb2cli_close(conn, 10000, l.session, tcon, 0, fp, fv)));
	EXPECT_EQ(file_contents(share_dir() + "/written.txt"), text);
	hpool_free(mem);
}

namespace {

// An SMB1 NTLMSSP logon (extended security session setup) and a tree
// connect, built from the request engine directly.
struct smb1_share {
	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	smbXcli_conn *conn = nullptr;
	smbXcli_session *session = nullptr;
	smbXcli_tcon *tcon = nullptr;
	~smb1_share() { hpool_free(mem); }

	bool open(int port)
	{
		conn = connect_to(mem, port, SMB_SIGNING_OFF);
		if (conn == nullptr || !NT_STATUS_IS_OK(smbXcli_negprot(conn, 10000, PROTOCOL_NT1, PROTOCOL_NT1)))
			return false;
		ntlm_login l = smb1_ntlm_login(mem, ev, conn, "tester", "secret123");
		EXPECT_TRUE(NT_STATUS_IS_OK(l.status)) << nt_errstr(l.status);
		if (!NT_STATUS_IS_OK(l.status))
			return false;
		session = l.session;
		NTSTATUS st;
		tcon = smb1_tree_connect(mem, ev, conn, session, "\\\\127.0.0.1\\SHARE", &st);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return tcon != nullptr;
	}
};

} // namespace

TEST(ImpacketServer, Nt1FileRoundTrip)
{
	impacket_server server(false);
	ASSERT_NE(server.peer.port, 0);
	smb1_share s;
	ASSERT_TRUE(s.open(server.peer.port));
	DATA_BLOB echo = data_blob_string_const("ping");
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_echo(s.conn, 10000, 1, echo)));

	uint16_t fnum = 0;
	NTSTATUS st = smb1cli_ntcreatex(s.conn, 10000, 1, s.tcon, s.session, "smb1.txt", 0, 0, 0x0012019F, 0, 0x80, 7,
	                                5, 0x40, 2, 0, &fnum);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	const char text[] = "korvi over NT1\n";
	uint32_t written = 0;
	st = smb1cli_writex(s.conn, 10000, 1, s.tcon, s.session, fnum, 0, reinterpret_cast<const uint8_t *>(text), 0,
	                    sizeof(text) - 1, &written, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(written, sizeof(text) - 1);
	kloop_req *r = smb1cli_readx_send(s.mem, s.ev, s.conn, 10000, 1, s.tcon, s.session, fnum, 0, 100);
	ASSERT_TRUE(kloop_req_poll(r, s.ev));
	uint32_t received = 0;
	uint8_t *buf = nullptr;
	st = smb1cli_readx_recv(r, &received, &buf);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), received), text);
	// TRANSACTION2 QUERY_FILE_INFORMATION, standard information: the end of
	// file is what was written.
	uint16_t setup[1] = {0x0007};
	uint8_t param[4];
	put_le16(param, fnum);
	put_le16(param + 2, 0x0102);
	uint8_t *rdata = nullptr;
	uint32_t nrdata = 0;
	uint16_t flags2 = 0;
	st = smb1cli_trans(s.mem, s.conn, 0x32, 0, 0, 0, 0, 10000, 1, s.tcon, s.session, nullptr, 0, 0, 0, setup, 1, 0,
	                   param, sizeof(param), 2, nullptr, 0, 1024, &flags2, nullptr, 0, nullptr, nullptr, 0, nullptr,
	                   &rdata, 22, &nrdata);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_NE(flags2 & 0x4000, 0); // NT status codes, as negotiated
	ASSERT_GE(nrdata, 22u);
	EXPECT_EQ(le64(rdata + 8), sizeof(text) - 1);
	EXPECT_TRUE(NT_STATUS_IS_OK(smb1cli_close(s.conn, 10000, 1, s.tcon, s.session, fnum, 0)));
	EXPECT_EQ(file_contents(share_dir() + "/smb1.txt"), text);
}
