// A cli_state fully connected by the connection layer to a real server on
// loopback: impacket's SimpleSMBServer (SMB1 NT1 or SMB 2.0.2, the share a
// local directory) or the ksmbd VM (SMB 2.1 to 3.1.1).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <korvi/cli_file.h>
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include "smb/internal.h"
#include "smb/peer_util.h"
#include "common/tmp_path.h"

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

inline const char *protocol_name(enum protocol_types proto)
{
	switch (proto) {
	case PROTOCOL_NT1:
		return "NT1";
	case PROTOCOL_SMB2_02:
		return "SMB2_02";
	case PROTOCOL_SMB2_10:
		return "SMB2_10";
	case PROTOCOL_SMB3_00:
		return "SMB3_00";
	case PROTOCOL_SMB3_02:
		return "SMB3_02";
	default:
		return "SMB3_11";
	}
}

// A full connection (negotiation up to the dialect given as "client max
// protocol", NTLMSSP logon as tester, tree connect) made by the connection
// layer itself.
struct share_conn {
	cli_state *cli = nullptr;
	~share_conn() { cli_shutdown(cli); }

	bool open(int port, enum protocol_types proto, const char *share, int signing = SMB_SIGNING_DEFAULT)
	{
		// The client defaults of an empty configuration, loaded once.
		static bool loaded = [] {
			std::string path_buf = korvi::test::tmp_template("korvi-clifile-conf-");
			char *path = path_buf.data();
			int fd = mkstemp(path);
			if (fd < 0)
				return false;
			close(fd);
			bool ok = lp_load_client(path);
			unlink(path);
			return ok;
		}();
		EXPECT_TRUE(loaded);
		EXPECT_TRUE(lp_set_cmdline("client max protocol", protocol_name(proto)));
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, port, share, "?????", "tester",
		                                  "", "secret123", 0, signing);
		EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1"));
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st))
			return false;
		EXPECT_EQ(smbXcli_conn_protocol(cli->conn), proto);
		return smbXcli_conn_protocol(cli->conn) == proto;
	}
};

} // namespace korvi::libsmb::test
