// The configuration loader over the registry configuration: shares and
// globals kept in the registry reach the loaded configuration, and a
// registry change counts as a changed configuration source. The loader's
// registry handle and its back-end choice are process-wide, so each test
// runs in a process of its own (as ctest runs them).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include <korvi/param_accessors.h>
#include <korvi/param_kx3.h>
#include <korvi/smbconf.h>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "registry_db/reg_fixture.h"
#include "smbconf_fixture.h"

using smbconf_test::ctx_ptr;

namespace {

// A registry in a scratch state directory that survives the loader's
// re-initialisation of the globals, holding one share and one global.
struct registry_config {
	korvi::test::temp_dir dir{"smbconf-loader"};
	ctx_ptr conf;

	registry_config()
	{
		korvi::test::close_registry();
		const std::string state = dir.file("state");
		mkdir(state.c_str(), 0700);
		EXPECT_TRUE(lp_set_cmdline("state directory", state.c_str()));
		struct smbconf_ctx *c = nullptr;
		EXPECT_EQ(smbconf_init_reg(nullptr, &c, nullptr), SBC_ERR_OK);
		conf.reset(c);
		char *names[] = {(char *)"path", (char *)"comment"};
		char *values[] = {(char *)"/srv/reg", (char *)"from the registry"};
		struct smbconf_service share = {(char *)"regshare", 2, names, values};
		EXPECT_EQ(smbconf_create_set_share(c, &share), SBC_ERR_OK);
		EXPECT_EQ(smbconf_set_global_parameter(c, "workgroup", "REGWG"), SBC_ERR_OK);
	}
};

} // namespace

TEST(SmbconfLoader, ConfigBackendRegistryLoadsRegistryShares)
{
	registry_config reg;
	ASSERT_TRUE(reg.conf);
	const std::string file = reg.dir.write("smb.conf", "[global]\n workgroup = FILEWG\n config backend = registry\n"
	                                                   "[fileshare]\n path = /srv/file\n");
	ASSERT_TRUE(lp_load_with_registry_shares(file.c_str()));
	EXPECT_TRUE(lp_config_backend_is_registry());
	EXPECT_STREQ(lp_workgroup(), "REGWG");
	int snum = lp_servicenumber("regshare");
	ASSERT_GE(snum, 0);
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_STREQ(lp_comment(mem, snum), "from the registry");
	hpool_free(mem);
	// The file's shares are not read once the registry is the back-end.
	EXPECT_LT(lp_servicenumber("fileshare"), 0);
}

TEST(SmbconfLoader, IncludeRegistryReadsTheRegistryGlobalsAndNoticesChanges)
{
	registry_config reg;
	ASSERT_TRUE(reg.conf);
	const std::string file = reg.dir.write("smb.conf", "[global]\n workgroup = FILEWG\n include = registry\n"
	                                                   "[fileshare]\n path = /srv/file\n");
	{
		korvi::test::LogCapture log;
		bool ok = lp_load_with_shares(file.c_str());
		ASSERT_TRUE(ok) << log.text;
	}
	EXPECT_FALSE(lp_config_backend_is_registry());
	EXPECT_STREQ(lp_workgroup(), "REGWG");
	EXPECT_TRUE(lp_registry_shares());
	EXPECT_GE(lp_servicenumber("fileshare"), 0);
	EXPECT_LT(lp_servicenumber("regshare"), 0); // only the globals are included

	EXPECT_FALSE(lp_file_list_changed());
	ASSERT_EQ(smbconf_set_global_parameter(reg.conf.get(), "workgroup", "NEWWG"), SBC_ERR_OK);
	EXPECT_TRUE(lp_file_list_changed());
	EXPECT_FALSE(lp_file_list_changed());
	ASSERT_TRUE(lp_load_with_shares(file.c_str()));
	EXPECT_STREQ(lp_workgroup(), "NEWWG");
}
