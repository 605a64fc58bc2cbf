// The client library's attribute server against a real LSA pipe: impacket's
// SMB server at 2.0.2 with \PIPE\lsarpc served by impacket's RPC server and
// LSA records, and one fixed security descriptor for every file. The
// attribute server opens IPC$, the pipe and a policy; the descriptor's text
// then shows the account names the pipe resolves, and the SIDs it cannot.
#include "smbc/smbc_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "smb/peer_util.h"

using namespace korvi::smbc::test;

namespace {

struct lsa_peer {
	korvi::test::temp_dir share{"smbc-lsa"};
	korvi::smb::test::spawned_peer peer;

	bool start()
	{
		std::string f = share.file("report.txt");
		int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
		if (fd < 0 || write(fd, "abc", 3) != 3)
			return false;
		close(fd);
		if (!peer.start({"/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/smbc_lsa/sd_lsa_server.py",
		                 share.path()}))
			return false;
		int c = korvi::smb::test::connect_loopback(peer.port);
		if (c < 0)
			return false;
		close(c);
		return true;
	}
	std::string url(const char *path) const
	{
		return "smb://127.0.0.1:" + std::to_string(peer.port) + "/SHARE" + path;
	}
};

std::string get(SMBCCTX *ctx, const std::string &url, const char *name)
{
	int need = smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), name, nullptr, 0);
	EXPECT_GT(need, 0) << name << ": " << strerror(errno);
	if (need <= 0)
		return "";
	std::vector<char> buf(need);
	int got = smbc_getFunctionGetxattr(ctx)(ctx, url.c_str(), name, buf.data(), buf.size());
	EXPECT_GE(got, 0) << name << ": " << strerror(errno);
	return got >= 0 ? std::string(buf.data(), got) : "";
}

TEST(SmbcAttrServer, DescriptorShowsNamesThroughTheLsaPipe)
{
	lsa_peer p;
	ASSERT_TRUE(p.start());
	smbc_ctx ctx(peer_kind::impacket_smb2);
	ASSERT_NE(ctx.ctx, nullptr);
	std::string url = p.url("/report.txt");

	// a name ending in "+" asks for account names; an unmapped SID stays a SID
	EXPECT_EQ(get(ctx, url, "system.nt_sec_desc.*+"), "REVISION:1,OWNER:DOM\\alice,GROUP:BUILTIN\\Administrators,"
	                                                  "ACL:DOM\\alice:0/0/0x001f01ff,ACL:DOM\\bob:0/0/0x001200a9,"
	                                                  "ACL:S-1-5-21-9-9-9-2000:0/0/0x00120089");
	EXPECT_EQ(get(ctx, url, "system.nt_sec_desc.owner+"), "DOM\\alice");
	EXPECT_EQ(get(ctx, url, "system.nt_sec_desc.group+"), "BUILTIN\\Administrators");
	std::string aces = get(ctx, url, "system.nt_sec_desc.acl.*+");
	EXPECT_NE(aces.find("DOM\\bob:0/0/0x001200a9"), std::string::npos) << aces;

	// without the "+" the SIDs are written as strings, with no look-up
	EXPECT_EQ(get(ctx, url, "system.nt_sec_desc.*"),
	          "REVISION:1,OWNER:S-1-5-21-1-2-3-1104,GROUP:S-1-5-32-544,"
	          "ACL:S-1-5-21-1-2-3-1104:0/0/0x001f01ff,ACL:S-1-5-21-1-2-3-1105:0/0/0x001200a9,"
	          "ACL:S-1-5-21-9-9-9-2000:0/0/0x00120089");
	EXPECT_EQ(get(ctx, url, "system.nt_sec_desc.owner"), "S-1-5-21-1-2-3-1104");

	// the share's root goes through the same attribute server and policy
	EXPECT_EQ(get(ctx, p.url("/"), "system.nt_sec_desc.owner+"), "DOM\\alice");
}

int set(SMBCCTX *ctx, const std::string &url, const char *name, const std::string &value)
{
	return smbc_getFunctionSetxattr(ctx)(ctx, url.c_str(), name, value.data(), value.size(), 0);
}

// Changes name their accounts: the pipe looks the names up, and the server
// stores the SIDs it is sent; an unknown name changes nothing.
TEST(SmbcAttrServer, ChangesLookUpNamesThroughTheLsaPipe)
{
	lsa_peer p;
	ASSERT_TRUE(p.start());
	smbc_ctx ctx(peer_kind::impacket_smb2);
	ASSERT_NE(ctx.ctx, nullptr);
	std::string url = p.url("/report.txt");

	EXPECT_EQ(set(ctx, url, "system.nt_sec_desc.owner+", "DOM\\bob"), 0) << strerror(errno);
	EXPECT_EQ(get(ctx, url, "system.nt_sec_desc.owner"), "S-1-5-21-1-2-3-1105");
	EXPECT_EQ(get(ctx, url, "system.nt_sec_desc.owner+"), "DOM\\bob");

	EXPECT_EQ(set(ctx, url, "system.nt_sec_desc.acl+", "BUILTIN\\Administrators:0/0/0x001f01ff"), 0)
	        << strerror(errno);
	std::string aces = get(ctx, url, "system.nt_sec_desc.acl.*+");
	EXPECT_NE(aces.find("BUILTIN\\Administrators:0/0/0x001f01ff"), std::string::npos) << aces;

	EXPECT_EQ(set(ctx, url, "system.nt_sec_desc.owner+", "DOM\\nobody"), -1);
	EXPECT_EQ(get(ctx, url, "system.nt_sec_desc.owner+"), "DOM\\bob");
}

} // namespace
