// The account-manager interface end to end: an anonymous pipe to \PIPE\samr
// over SMB (NT1 and 2.0.2) against impacket's SMB server, with a small
// service that answers from impacket's own samr records, and the calls made
// through the pipe's binding handle with ndr_table_samr and their opnums.
#include "ndr_samr/samr_util.h"

#include "smb/peer_util.h"
#include "smb/session_util.h"

#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/rpc_client.h>
#include <korvi/rpc_np.h>
#include <korvi/status.h>

#include <fstream>
#include "common/tmp_path.h"

using namespace korvi::smb::test;
using namespace samr_test;

namespace {

std::string temp_share()
{
	static std::string dir;
	if (dir.empty()) {
		dir = korvi::test::process_dir("korvi-samr-share-");
		std::ofstream(dir + "/seed.txt") << "seed\n";
	}
	return dir;
}

void load_client_defaults()
{
	static bool loaded = [] {
		std::string path_buf = korvi::test::tmp_template("korvi-samr-conf-");
		char *path = path_buf.data();
		int fd = mkstemp(path);
		if (fd == -1)
			return false;
		close(fd);
		bool ok = lp_load_client(path);
		unlink(path);
		return ok;
	}();
	ASSERT_TRUE(loaded);
}

// A logged-on cli_state with a tree connection to IPC$.
struct cli_fixture {
	cli_fixture() { load_client_defaults(); }

	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	cli_state *cli = nullptr;

	~cli_fixture()
	{
		cli_shutdown(cli);
		hpool_free(mem);
	}

	bool connect(int port, enum protocol_types proto)
	{
		int fd = connect_loopback(port);
		if (fd == -1)
			return false;
		cli = cli_state_create(mem, fd, "127.0.0.1", nullptr, SMB_SIGNING_DEFAULT, 0);
		if (cli == nullptr)
			return false;
		NTSTATUS st = smbXcli_negprot(cli->conn, 10000, proto, proto);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st))
			return false;
		if (proto < PROTOCOL_SMB2_02) {
			ntlm_login l = smb1_ntlm_login(mem, ev, cli->conn, "tester", "secret123", cli->smb1.session);
			EXPECT_TRUE(NT_STATUS_IS_OK(l.status)) << nt_errstr(l.status);
			if (!NT_STATUS_IS_OK(l.status))
				return false;
			smbXcli_tcon *tcon =
			        smb1_tree_connect(mem, ev, cli->conn, cli->smb1.session, "\\\\127.0.0.1\\IPC$", &st);
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			if (tcon == nullptr)
				return false;
			smb1cli_tcon_set_id(cli->smb1.tcon, smb1cli_tcon_current_id(tcon));
			return true;
		}
		ntlm_login l = smb2_ntlm_login(mem, cli->conn, "tester", "secret123");
		EXPECT_TRUE(NT_STATUS_IS_OK(l.status)) << nt_errstr(l.status);
		if (!NT_STATUS_IS_OK(l.status))
			return false;
		cli->smb2.session = l.session;
		cli->smb2.tcon = smbXcli_tcon_create(mem);
		st = smb2cli_tcon(cli->conn, 10000, cli->smb2.session, cli->smb2.tcon, 0, "\\\\127.0.0.1\\IPC$");
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return NT_STATUS_IS_OK(st);
	}
};

NTSTATUS call(struct rpc_pipe_client *pipe, HPOOL_CTX *mem, uint32_t opnum, void *r)
{
	return dcerpc_binding_handle_call(pipe->binding_handle, nullptr, &ndr_table_samr, opnum, mem, r);
}

} // namespace

TEST(SamrPipe, CallsThroughTheBindingHandleAgainstImpacket)
{
	for (bool smb2 : {false, true}) {
		SCOPED_TRACE(smb2 ? "SMB 2.0.2" : "NT1");
		spawned_peer server;
		std::vector<std::string> argv = {
		        "/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/ndr_samr/impacket_samr_server.py",
		        temp_share()};
		if (smb2)
			argv.push_back("smb2");
		ASSERT_TRUE(server.start(argv));
		cli_fixture f;
		ASSERT_TRUE(f.connect(server.port, smb2 ? PROTOCOL_SMB2_02 : PROTOCOL_NT1));
		struct rpc_pipe_client *pipe = nullptr;
		NTSTATUS st = cli_rpc_pipe_open_noauth(f.cli, &ndr_table_samr, &pipe);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		HPOOL_CTX *mem = f.mem;

		// connect with versioned information both ways
		union samr_ConnectInfo in = {}, out = {};
		in.info1 = {SAMR_CONNECT_AFTER_W2K, 0};
		uint32_t level_out = 0;
		struct policy_handle connect_handle = {};
		struct samr_Connect5 c5 = {};
		c5.in.system_name = "\\\\127.0.0.1";
		c5.in.access_mask = SAMR_ACCESS_ENUM_DOMAINS | SAMR_ACCESS_LOOKUP_DOMAIN;
		c5.in.level_in = 1;
		c5.in.info_in = &in;
		c5.out.level_out = &level_out;
		c5.out.info_out = &out;
		c5.out.connect_handle = &connect_handle;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_CONNECT5, &c5)));
		ASSERT_TRUE(NT_STATUS_IS_OK(c5.out.result)) << nt_errstr(c5.out.result);
		// the pipe's handle pulls replies into new targets (NDR_FLAG_REF_ALLOC)
		EXPECT_EQ(*c5.out.level_out, 1u);
		EXPECT_EQ(c5.out.info_out->info1.client_version, SAMR_CONNECT_AFTER_W2K);
		EXPECT_EQ(c5.out.info_out->info1.unknown2, 0x30u);
		connect_handle = *c5.out.connect_handle;
		EXPECT_EQ(connect_handle.handle_type, 1u);

		// the domains of the server, then one of them by name
		uint32_t resume = 0, entries = 0;
		struct samr_SamArray *sam = nullptr;
		struct samr_EnumDomains ed = {};
		ed.in.connect_handle = &connect_handle;
		ed.in.resume_handle = &resume;
		ed.in.buf_size = 0xffff;
		ed.out.resume_handle = &resume;
		ed.out.sam = &sam;
		ed.out.num_entries = &entries;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_ENUMDOMAINS, &ed)));
		ASSERT_TRUE(NT_STATUS_IS_OK(ed.out.result));
		sam = *ed.out.sam;
		ASSERT_NE(sam, nullptr);
		ASSERT_EQ(sam->count, 2u);
		EXPECT_STREQ(sam->entries[0].name.string, "KORVI");
		EXPECT_STREQ(sam->entries[1].name.string, "Builtin");
		EXPECT_EQ(*ed.out.num_entries, 2u);

		struct lsa_String name = {0, 0, "KORVI"};
		struct dom_sid *sid = nullptr;
		struct samr_LookupDomain ld = {};
		ld.in.connect_handle = &connect_handle;
		ld.in.domain_name = &name;
		ld.out.sid = &sid;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_LOOKUPDOMAIN, &ld)));
		ASSERT_TRUE(NT_STATUS_IS_OK(ld.out.result));
		sid = *ld.out.sid;
		ASSERT_NE(sid, nullptr);
		EXPECT_EQ(sid->num_auths, 4);
		EXPECT_EQ(sid->sub_auths[3], 3u);
		struct lsa_String other = {0, 0, "ELSEWHERE"};
		struct dom_sid *none = nullptr;
		ld.in.domain_name = &other;
		ld.out.sid = &none;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_LOOKUPDOMAIN, &ld)));
		EXPECT_TRUE(NT_STATUS_EQUAL(ld.out.result, NT_STATUS_NO_SUCH_DOMAIN));
		EXPECT_EQ(*ld.out.sid, nullptr);

		// a domain, a user in it, the user's groups and full record
		struct policy_handle domain_handle = {}, user_handle = {};
		struct samr_OpenDomain od = {};
		od.in.connect_handle = &connect_handle;
		od.in.access_mask = SAMR_DOMAIN_ACCESS_OPEN_ACCOUNT;
		od.in.sid = sid;
		od.out.domain_handle = &domain_handle;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_OPENDOMAIN, &od)));
		domain_handle = *od.out.domain_handle;
		EXPECT_EQ(domain_handle.uuid.time_low, 0x52525252u);
		struct samr_OpenUser ou = {};
		ou.in.domain_handle = &domain_handle;
		ou.in.access_mask = SAMR_USER_ACCESS_GET_ATTRIBUTES;
		ou.in.rid = 1105;
		ou.out.user_handle = &user_handle;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_OPENUSER, &ou)));
		ASSERT_TRUE(NT_STATUS_IS_OK(ou.out.result));
		user_handle = *ou.out.user_handle;

		struct samr_RidWithAttributeArray *groups = nullptr;
		struct samr_GetGroupsForUser gg = {};
		gg.in.user_handle = &user_handle;
		gg.out.rids = &groups;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_GETGROUPSFORUSER, &gg)));
		groups = *gg.out.rids;
		ASSERT_NE(groups, nullptr);
		ASSERT_EQ(groups->count, 2u);
		EXPECT_EQ(groups->rids[1].rid, 1200u);
		EXPECT_EQ(groups->rids[1].attributes, 7u);

		union samr_UserInfo *info = nullptr;
		struct samr_QueryUserInfo qu = {};
		qu.in.user_handle = &user_handle;
		qu.in.level = UserAllInformation;
		qu.out.info = &info;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_QUERYUSERINFO, &qu)));
		info = *qu.out.info;
		ASSERT_NE(info, nullptr);
		EXPECT_STREQ(info->info21.account_name.string, "alice");
		EXPECT_STREQ(info->info21.full_name.string, "Alice Example");
		EXPECT_EQ(info->info21.rid, 1105u);
		EXPECT_EQ(info->info21.acct_flags, (uint32_t)ACB_NORMAL);
		EXPECT_EQ(info->info21.logon_hours.units_per_week, 168);
		ASSERT_NE(info->info21.logon_hours.bits, nullptr);
		EXPECT_EQ(info->info21.logon_hours.bits[20], 0xff);

		// a user the service does not know
		ou.in.rid = 4242;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_OPENUSER, &ou)));
		EXPECT_TRUE(NT_STATUS_EQUAL(ou.out.result, NT_STATUS_NO_SUCH_USER));

		struct samr_Close cl = {};
		cl.in.handle = &connect_handle;
		cl.out.handle = &connect_handle;
		ASSERT_TRUE(NT_STATUS_IS_OK(call(pipe, mem, NDR_SAMR_CLOSE, &cl)));
		EXPECT_TRUE(NT_STATUS_IS_OK(cl.out.result));
		EXPECT_TRUE(ndr_policy_handle_empty(cl.out.handle));
		hpool_free(pipe);
	}
}
