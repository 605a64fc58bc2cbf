// wkssvc_NetWkstaGetInfo at level 100 over \PIPE\wkssvc of impacket's SMB
// server (2.0.2): the named-pipe RPC transport, the table's row for the
// push and the pull, the binding handle in between.
#include "ndr_wkssvc/wkssvc_util.h"

#include "smb/peer_util.h"
#include "smb/session_util.h"

#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/rpc_np.h>

#include <fstream>
#include "common/tmp_path.h"

using namespace wkssvc_test;
using namespace korvi::smb::test;

namespace {

bool load_client_defaults()
{
	static bool loaded = [] {
		std::string path_buf = korvi::test::tmp_template("korvi-wks-conf-");
		char *path = path_buf.data();
		int fd = mkstemp(path);
		if (fd == -1) {
			return false;
		}
		close(fd);
		bool ok = lp_load_client(path);
		unlink(path);
		return ok;
	}();
	return loaded;
}

} // namespace

TEST(WkssvcSmb, GetInfoLevel100OverTheWorkstationPipe)
{
	ASSERT_TRUE(load_client_defaults());
	std::string tmpl_buf = korvi::test::tmp_template("korvi-wks-share-");
	char *tmpl = tmpl_buf.data();
	std::string share = mkdtemp(tmpl);
	std::ofstream(share + "/seed.txt") << "seed\n";
	spawned_peer server;
	server.start(
	        {"/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py", share, "smb2"});
	ASSERT_NE(server.port, 0);

	Mem m;
	int fd = connect_loopback(server.port);
	ASSERT_NE(fd, -1);
	cli_state *cli = cli_state_create(m.ctx, fd, "127.0.0.1", nullptr, SMB_SIGNING_DEFAULT, 0);
	ASSERT_NE(cli, nullptr);
	NTSTATUS st = smbXcli_negprot(cli->conn, 10000, PROTOCOL_SMB2_02, PROTOCOL_SMB2_02);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	ntlm_login l = smb2_ntlm_login(m.ctx, cli->conn, "tester", "secret123");
	ASSERT_TRUE(NT_STATUS_IS_OK(l.status)) << nt_errstr(l.status);
	cli->smb2.session = l.session;
	cli->smb2.tcon = smbXcli_tcon_create(m.ctx);
	st = smb2cli_tcon(cli->conn, 10000, cli->smb2.session, cli->smb2.tcon, 0, "\\\\127.0.0.1\\IPC$");
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);

	struct rpc_pipe_client *pipe = nullptr;
	st = cli_rpc_pipe_open_noauth(cli, &ndr_table_wkssvc, &pipe);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	struct wkssvc_NetWkstaGetInfo r = {};
	r.in.server_name = "\\\\127.0.0.1";
	r.in.level = 100;
	st = dcerpc_binding_handle_call(pipe->binding_handle, nullptr, &ndr_table_wkssvc, NDR_WKSSVC_NETWKSTAGETINFO,
	                                m.ctx, &r);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_TRUE(W_ERROR_IS_OK(r.out.result)) << win_errstr(r.out.result);
	ASSERT_NE(r.out.info->info100, nullptr);
	EXPECT_EQ(r.out.info->info100->platform_id, PLATFORM_ID_NT);
	EXPECT_EQ(r.out.info->info100->version_major, 5u);
	EXPECT_EQ(r.out.info->info100->version_minor, 0u);
	hpool_free(pipe);
	cli_shutdown(cli);
	(void)system(("rm -rf " + share).c_str());
}
