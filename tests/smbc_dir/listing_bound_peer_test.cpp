// opendir against a server whose listing never ends (impacket over SMB2 and
// over SMB1, answering every directory query or search with new entries):
// the listing stops at its bound with ENOMEM instead of growing until
// memory runs out, frees what it read, and the context stays usable.
#include "smbc_dir/dir_support.h"

#include "common/time_limits.h"

#include <korvi/param_kx3.h>

#include <malloc.h>

#include <cerrno>
#include <chrono>

namespace {

using namespace korvi::smbc::test;

class SmbcListingBound : public ::testing::TestWithParam<bool> {};

TEST_P(SmbcListingBound, EndlessListingFailsAtTheBound)
{
	bool smb2 = GetParam();
	korvi::test::temp_dir share{"smbc-endless"};
	korvi::smb::test::spawned_peer server;
	std::vector<std::string> argv = {"/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py",
	                                 share.path()};
	if (smb2)
		argv.push_back("smb2");
	argv.push_back("endless");
	ASSERT_TRUE(server.start(argv));
	smbc_ctx ctx(smb2 ? peer_kind::impacket_smb2 : peer_kind::impacket_nt1);
	ASSERT_NE(ctx.ctx, nullptr);
	ASSERT_TRUE(lp_set_cmdline("smbc:max listing size", "2M"));
	std::string url = "smb://127.0.0.1:" + std::to_string(server.port) + "/SHARE/";
	size_t before = mallinfo2().uordblks;
	auto start = std::chrono::steady_clock::now();
	errno = 0;
	SMBCFILE *dir = SMBC_opendir_ctx(ctx, url.c_str());
	int err = errno;
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(30000));
	EXPECT_EQ(dir, nullptr);
	EXPECT_EQ(err, ENOMEM) << strerror(err);
	// the entries read are freed (the connection stays cached)
	EXPECT_LT(mallinfo2().uordblks, before + (1u << 20));
	ASSERT_TRUE(lp_set_cmdline("smbc:max listing size", "64M"));
	if (dir != nullptr) {
		SMBC_closedir_ctx(ctx, dir);
	}
}

INSTANTIATE_TEST_SUITE_P(Dialects, SmbcListingBound, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Smb2" : "Smb1"; });

} // namespace
