// What the configuration installs for the areas below it: the interface
// list of the socket layer, the module directory, and the logging settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/param_popt.h>
#include <korvi/platform_misc.h>
#include <korvi/socket.h>
#include <korvi/util_identity.h>
#include <korvi/util_modules.h>

#include "common/log_capture.h"
#include "common/temp_dir.h"

TEST(ParamHooks, InterfacesFromALoadedFileReachTheInterfaceList)
{
	korvi::test::temp_dir dir("ifaces");
	std::string conf = dir.write("smb.conf", "[global]\n interfaces = 127.0.0.1/8\n bind interfaces only = yes\n");
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	ASSERT_TRUE(lpcfg_load(lp, conf.c_str()));
	struct interface *ifaces = nullptr;
	load_interface_list(mem, lp, &ifaces);
	ASSERT_EQ(iface_list_count(ifaces), 1);
	EXPECT_STREQ(iface_list_n_ip(ifaces, 0), "127.0.0.1");
	EXPECT_STREQ(iface_list_n_netmask(ifaces, 0), "255.0.0.0");
	hpool_free(mem);
}

TEST(ParamHooksDeath, PlatformPathsFollowTheLoadedConfiguration)
{
	// In a child: the kx3 globals are process-wide.
	EXPECT_EXIT(
	        {
		        korvi::test::temp_dir dir("platpaths");
		        std::string conf = dir.write("smb.conf", "[global]\n lock directory = " + dir.path() +
		                                                         "/locks\n workgroup = HOOKWG\n");
		        bool ok = lp_load_global(conf.c_str());
		        char *p = lock_path("x.kvf");
		        bool right = ok && p != nullptr && std::string(p) == dir.path() + "/locks/x.kvf";
		        fprintf(stderr, "lock_path=%s\n", p != nullptr ? p : "(null)");
		        dir.remove_now();
		        exit(right ? 0 : 1);
	        },
	        testing::ExitedWithCode(0), "lock_path=");
}

// The modules directory is fixed at build time (the configuration offers no
// run-time setting for it), so nothing is written there: a relative name is
// checked by the file the loader tries, and a real load runs from a copy in
// a temporary directory named by its absolute path.
TEST(ParamHooks, ModulesLoadFromTheConfiguredDirectory)
{
	EXPECT_STREQ(shlib_ext(), get_dyn_SHLIBEXT());
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *path = modules_path(mem, "korvitest");
	ASSERT_NE(path, nullptr);
	EXPECT_EQ(std::string(path), std::string(get_dyn_MODULESDIR()) + "/korvitest");
	korvi::test::temp_dir dir("modules");
	std::string target = dir.file(std::string("probe_ok.") + shlib_ext());
	std::error_code ec;
	std::filesystem::copy_file(KORVI_BINARY_DIR "/tests/modules/korvi_test_module_ok.so", target, ec);
	ASSERT_FALSE(ec) << ec.message();
	EXPECT_TRUE(NT_STATUS_IS_OK(smb_load_module("korvitest", target.c_str())));
	{
		korvi::test::LogCapture log;
		EXPECT_FALSE(NT_STATUS_IS_OK(smb_load_module("korvitest", "no_such_module")));
		EXPECT_TRUE(log.has(std::string("Trying to load from ") + path + "/no_such_module." + shlib_ext()))
		        << log.text;
	}
	hpool_free(mem);
}

TEST(ParamHooks, ReopenLogsReadsTheLoadedConfiguration)
{
	korvi::test::temp_dir dir("logs");
	std::string log = dir.file("test.log");
	std::string conf = dir.write("smb.conf", "[global]\n log file = " + log + "\n timestamp logs = no\n");
	ASSERT_TRUE(lp_load_global(conf.c_str()));
	setup_logging("param_test", DEBUG_FILE);
	ASSERT_TRUE(reopen_logs());
	DEBUG(0, ("hello from the configured log\n"));
	std::ifstream in(log);
	std::string line;
	std::getline(in, line);
	EXPECT_EQ(line, "hello from the configured log");
	setup_logging("param_test", DEBUG_STDERR);
}

// The common credential options land in the command line's record.
TEST(ParamHooks, CredentialOptionsFillTheAuthRecord)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct user_auth_info *ai = user_auth_info_init(mem);
	popt_common_set_auth_info(ai);
	struct poptOption opts[] = {
	        {nullptr, 0, POPT_ARG_INCLUDE_TABLE, popt_common_credentials, 0, "Credentials", nullptr},
	        POPT_TABLEEND,
	};
	const char *argv[] = {"prog", "-U", "DOM\\alice%secret", "-k", "-S", "off", "-P", nullptr};
	poptContext pc = poptGetContext("prog", 7, argv, opts, 0);
	while (poptGetNextOpt(pc) > 0) {
	}
	poptFreeContext(pc);
	// The domain stays in the name here; credentials split it later.
	EXPECT_STREQ(get_cmdline_auth_info_username(ai), "DOM\\alice");
	EXPECT_STREQ(get_cmdline_auth_info_password(ai), "secret");
	EXPECT_TRUE(get_cmdline_auth_info_use_kerberos(ai));
	EXPECT_EQ(get_cmdline_auth_info_signing_state(ai), 0);
	EXPECT_TRUE(get_cmdline_auth_info_use_machine_account(ai));
	popt_common_set_auth_info(nullptr);
	hpool_free(mem);
}
