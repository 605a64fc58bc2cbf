// End to end over SMB: a full connection to IPC$, an anonymous srvsvc pipe
// over its named pipe and srvsvc_NetShareEnumAll through the generated
// stubs, against impacket's SimpleSMBServer (levels 1 and 2, NT1 and
// 2.0.2) and against ksmbd at 3.1.1 (level 1).
#include "ndr_srvsvc/srvsvc_util.h"

#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/rpc_np.h>

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "common/temp_dir.h"
#include "smb/peer_util.h"
#include "common/tmp_path.h"

using namespace srvsvc_test;
using korvi::smb::test::ksmbd_peer;
using korvi::smb::test::spawned_peer;

namespace {

// The client defaults of an empty configuration, loaded once.
void load_client_defaults()
{
	static bool loaded = [] {
		std::string path_buf = korvi::test::tmp_template("korvi-srvsvc-conf-");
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
	ASSERT_TRUE(loaded);
}

struct Connection {
	Mem mem;
	cli_state *cli = nullptr;
	rpc_pipe_client *pipe = nullptr;

	Connection(int port, const char *max_protocol)
	{
		load_client_defaults();
		EXPECT_TRUE(lp_set_cmdline("client max protocol", max_protocol));
		NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, port, "IPC$", "IPC", "tester",
		                                  "", "secret123", 0, SMB_SIGNING_DEFAULT);
		EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1"));
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st)) {
			return;
		}
		st = cli_rpc_pipe_open_noauth(cli, &ndr_table_srvsvc, &pipe);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	}
	~Connection()
	{
		hpool_free(pipe);
		cli_shutdown(cli);
	}
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// The share listing's call at a level; the container comes back.
	struct srvsvc_NetShareInfoCtr enum_all(uint32_t level, uint32_t *total)
	{
		struct srvsvc_NetShareInfoCtr ctr = {};
		ctr.level = level;
		if (level == 1) {
			ctr.ctr.ctr1 = hpool_zero(mem.ctx, struct srvsvc_NetShareCtr1);
		} else {
			ctr.ctr.ctr2 = hpool_zero(mem.ctx, struct srvsvc_NetShareCtr2);
		}
		uint32_t resume = 0;
		WERROR result = W_ERROR(1);
		NTSTATUS st = dcerpc_srvsvc_NetShareEnumAll(pipe->binding_handle, mem.ctx, "\\\\127.0.0.1", &ctr,
		                                            0xffffffff, total, &resume, &result);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(W_ERROR_V(result), 0u);
		return ctr;
	}
};

std::string lower(std::string s)
{
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
	return s;
}

TEST(SrvsvcSmb, ImpacketShareEnumAllAtLevelsOneAndTwo)
{
	korvi::test::temp_dir share("srvsvc-share");
	for (bool smb2 : {false, true}) {
		SCOPED_TRACE(smb2 ? "SMB 2.0.2" : "NT1");
		spawned_peer peer;
		std::vector<std::string> argv = {"/usr/bin/python3",
		                                 std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py",
		                                 share.path()};
		if (smb2) {
			argv.push_back("smb2");
		}
		peer.start(argv);
		ASSERT_NE(peer.port, 0);
		Connection c(peer.port, smb2 ? "SMB2_02" : "NT1");
		ASSERT_NE(c.pipe, nullptr);

		uint32_t total = 0;
		struct srvsvc_NetShareInfoCtr one = c.enum_all(1, &total);
		ASSERT_NE(one.ctr.ctr1, nullptr);
		EXPECT_EQ(total, one.ctr.ctr1->count);
		bool saw_share = false, saw_ipc = false;
		for (uint32_t i = 0; i < one.ctr.ctr1->count; i++) {
			const struct srvsvc_NetShareInfo1 &s = one.ctr.ctr1->array[i];
			if (std::string(s.name) == "SHARE") {
				saw_share = true;
				EXPECT_EQ(s.type, STYPE_DISKTREE);
				EXPECT_STREQ(s.comment, "korvi test share");
			}
			saw_ipc |= std::string(s.name) == "IPC$";
		}
		EXPECT_TRUE(saw_share);
		EXPECT_TRUE(saw_ipc);

		// impacket answers every level with its level-1 list: the reply's
		// level, not the one asked for, selects the arm
		struct srvsvc_NetShareInfoCtr two = c.enum_all(2, &total);
		ASSERT_EQ(two.level, 1u);
		ASSERT_NE(two.ctr.ctr1, nullptr);
		EXPECT_EQ(two.ctr.ctr1->count, one.ctr.ctr1->count);
	}
}

TEST(SrvsvcSmb, KsmbdShareEnumAllAt311)
{
	ksmbd_peer peer;
	ASSERT_TRUE(peer.start(""));
	Connection c(peer.port, "SMB3_11");
	ASSERT_NE(c.pipe, nullptr);
	EXPECT_EQ(smbXcli_conn_protocol(c.cli->conn), PROTOCOL_SMB3_11);
	uint32_t total = 0;
	struct srvsvc_NetShareInfoCtr one = c.enum_all(1, &total);
	ASSERT_NE(one.ctr.ctr1, nullptr);
	std::vector<std::string> names;
	for (uint32_t i = 0; i < one.ctr.ctr1->count; i++) {
		names.push_back(lower(one.ctr.ctr1->array[i].name));
	}
	EXPECT_NE(std::find(names.begin(), names.end(), "share"), names.end()) << names.size();
	EXPECT_NE(std::find(names.begin(), names.end(), "ipc$"), names.end());
}

} // namespace
