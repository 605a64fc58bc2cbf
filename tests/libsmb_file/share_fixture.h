// A logged-on, tree-connected cli_state against a real server on loopback:
// impacket's SimpleSMBServer (SMB1 NT1 or SMB 2.0.2, the share a local
// directory) or the ksmbd VM (SMB 2.1 to 3.1.1).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <korvi/cli_file.h>
#include <korvi/credentials.h>
#include <korvi/gensec.h>
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include "smb/internal.h"
#include "smb/peer_util.h"
#include "smb/session_util.h"

namespace korvi::libsmb::test {

using korvi::smb::le16;
using korvi::smb::put_le16;
using korvi::smb::put_le32;
using korvi::smb::test::connect_loopback;
using korvi::smb::test::ksmbd_peer;
using korvi::smb::test::spawned_peer;

inline std::string file_contents(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
	std::vector<uint8_t> v(n);
	uint32_t x = seed;
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = uint8_t(x >> 16);
	}
	return v;
}

// impacket's server over a directory that the test reads as the truth.
struct impacket_share {
	spawned_peer peer;
	impacket_share(const std::string &dir, bool smb2)
	{
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py", dir};
		if (smb2)
			argv.push_back("smb2");
		peer.start(argv);
	}
};

struct share_conn {
	HPOOL_CTX *mem = hpool_new(nullptr);
	cli_state *cli = nullptr;
	~share_conn() { hpool_free(mem); }

	// NT1 or one SMB2 dialect; share is the share's name on the server.
	bool open(int port, enum protocol_types proto, const char *share, int signing = SMB_SIGNING_DEFAULT)
	{
		int fd = connect_loopback(port);
		if (fd == -1)
			return false;
		cli = cli_state_create(mem, fd, "127.0.0.1", nullptr, signing, 0);
		if (cli == nullptr)
			return false;
		NTSTATUS st = smbXcli_negprot(cli->conn, 10000, proto, proto);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st))
			return false;
		std::string unc = std::string("\\\\127.0.0.1\\") + share;
		if (proto >= PROTOCOL_SMB2_02) {
			korvi::smb::test::ntlm_login l =
			        korvi::smb::test::smb2_ntlm_login(cli, cli->conn, "tester", "secret123");
			EXPECT_TRUE(NT_STATUS_IS_OK(l.status)) << nt_errstr(l.status);
			if (!NT_STATUS_IS_OK(l.status))
				return false;
			cli->smb2.session = l.session;
			cli->smb2.tcon = smbXcli_tcon_create(cli);
			st = smb2cli_tcon(cli->conn, 10000, cli->smb2.session, cli->smb2.tcon, 0, unc.c_str());
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			return NT_STATUS_IS_OK(st);
		}
		return smb1_logon() && smb1_tcon(unc);
	}

private:
	// An extended-security NTLMSSP session setup round on cli's SMB1 session.
	NTSTATUS setup_round(struct gensec_security *g, DATA_BLOB *in)
	{
		DATA_BLOB token = data_blob_null;
		NTSTATUS gst = gensec_update(g, mem, *in, &token);
		if (!NT_STATUS_IS_OK(gst) && !NT_STATUS_EQUAL(gst, NT_STATUS_MORE_PROCESSING_REQUIRED))
			return gst;
		uint16_t vwv[12] = {};
		uint8_t *w = reinterpret_cast<uint8_t *>(vwv);
		w[0] = 0xFF;
		put_le16(w + 4, 0xFFFF);
		put_le16(w + 6, 2);
		put_le16(w + 8, 1);
		put_le16(w + 14, uint16_t(token.length));
		put_le32(w + 20, 0x800000D4);
		std::vector<uint8_t> b(token.data, token.data + token.length);
		b.resize(b.size() + 5, 0); // pad and two empty UTF-16 strings
		uint8_t *hdr = nullptr, *rbytes = nullptr;
		uint8_t wct = 0;
		uint16_t *rvwv = nullptr;
		uint32_t num_bytes = 0;
		kloop_context *ev = korvi_kloop_context_init(mem);
		kloop_req *req = cli_smb_send(mem, ev, cli, 0x73, 0, 12, vwv, uint32_t(b.size()), b.data());
		if (req == nullptr || !kloop_req_poll(req, ev))
			return NT_STATUS_INTERNAL_ERROR;
		NTSTATUS st = cli_smb_recv(req, mem, &hdr, 4, &wct, &rvwv, &num_bytes, &rbytes);
		if (!NT_STATUS_IS_OK(st) && !NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
			return st;
		smb1cli_session_set_id(cli->smb1.session, le16(hdr + 4 + 28));
		uint16_t blob_len = le16(reinterpret_cast<uint8_t *>(rvwv) + 6);
		*in = data_blob_const(rbytes, blob_len < num_bytes ? blob_len : num_bytes);
		return st;
	}

	bool smb1_logon()
	{
		struct loadparm_context *lp = loadparm_init(mem);
		gensec_init();
		struct gensec_security *g = nullptr;
		gensec_client_start(mem, &g, lpcfg_gensec_settings(mem, lp));
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_username(c, "tester", OBTAINED_SPECIFIED);
		cli_credentials_set_domain(c, "", OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, "secret123", OBTAINED_SPECIFIED);
		cli_credentials_set_workstation(c, "KORVI", OBTAINED_SPECIFIED);
		gensec_set_credentials(g, c);
		gensec_set_target_hostname(g, "127.0.0.1");
		gensec_set_target_service(g, "cifs");
		if (!NT_STATUS_IS_OK(gensec_start_mech_by_oid(g, GENSEC_OID_NTLMSSP)))
			return false;
		DATA_BLOB in = data_blob_null;
		NTSTATUS st = setup_round(g, &in);
		if (NT_STATUS_EQUAL(st, NT_STATUS_MORE_PROCESSING_REQUIRED))
			st = setup_round(g, &in);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return NT_STATUS_IS_OK(st);
	}

	bool smb1_tcon(const std::string &unc)
	{
		uint16_t vwv[4] = {};
		uint8_t *w = reinterpret_cast<uint8_t *>(vwv);
		w[0] = 0xFF;
		put_le16(w + 6, 1);
		// A one-byte empty password, the path, the service type.
		bool ucs2 = smbXcli_conn_use_unicode(cli->conn);
		HPOOL_CTX *frame = hpool_stackframe();
		uint8_t *bb = hpool_array(mem, uint8_t, 1);
		bb[0] = 0;
		bb = smb_bytes_push_str(bb, ucs2, unc.c_str(), unc.size() + 1, nullptr);
		bb = trans2_bytes_push_bytes(bb, reinterpret_cast<const uint8_t *>("?????"), 6);
		std::vector<uint8_t> b(bb, bb + hpool_get_size(bb));
		hpool_free(frame);
		kloop_context *ev = korvi_kloop_context_init(mem);
		kloop_req *req = cli_smb_send(mem, ev, cli, 0x75, 0, 4, vwv, uint32_t(b.size()), b.data());
		if (req == nullptr || !kloop_req_poll(req, ev))
			return false;
		uint8_t *hdr = nullptr;
		NTSTATUS st = cli_smb_recv(req, mem, &hdr, 0, nullptr, nullptr, nullptr, nullptr);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st))
			return false;
		smb1cli_tcon_set_id(cli->smb1.tcon, le16(hdr + 4 + 24));
		return true;
	}
};

} // namespace korvi::libsmb::test
