// Default paths: variables, setters, default tests and the getters, which
// compute once per process (so each case runs in a child of its own).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <korvi/param.h>

namespace {

// Runs fn in a child with the environment given; the child exits 0 when fn
// returns true.
void in_child(const char *etc, bool (*fn)(const char *etc))
{
	// A fresh process: getters fill once and earlier tests of this one
	// already asked them.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
	        {
		        if (etc != nullptr)
			        setenv("ETC", etc, 1);
		        else
			        unsetenv("ETC");
		        unsetenv("UNIXROOT");
		        unsetenv("TMPDIR");
		        unsetenv("SMB_CONF_PATH");
		        _exit(fn(etc) ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "");
}

} // namespace

TEST(ParamPaths, GettersWithEtc)
{
	in_child("/opt/etc", [](const char *) {
		bool ok = strcmp(get_dyn_CONFIGFILE(), "/opt/etc/korvi/smb.conf") == 0;
		ok = ok && strcmp(get_dyn_LOCKDIR(), "/opt/etc/korvi/lock") == 0;
		ok = ok && strcmp(get_dyn_STATEDIR(), get_dyn_LOCKDIR()) == 0 &&
		     get_dyn_STATEDIR() != get_dyn_LOCKDIR();
		ok = ok && strcmp(get_dyn_CACHEDIR(), get_dyn_LOCKDIR()) == 0 &&
		     get_dyn_CACHEDIR() != get_dyn_STATEDIR();
		ok = ok && strcmp(get_dyn_PRIVATE_DIR(), "/opt/etc/korvi/private") == 0;
		ok = ok && strcmp(get_dyn_SCRIPTSBINDIR(), "/opt/etc/korvi/scripts") == 0;
		// the environment is never changed by a getter
		ok = ok && getenv("UNIXROOT") == nullptr && getenv("TMPDIR") == nullptr;
		// read once: a later change of ETC does not move a path already returned
		setenv("ETC", "/elsewhere", 1);
		ok = ok && strcmp(get_dyn_CONFIGFILE(), "/opt/etc/korvi/smb.conf") == 0;
		return ok;
	});
}

TEST(ParamPaths, GettersWithoutEtcUseTheCompiledDefaults)
{
	in_child(nullptr, [](const char *) {
		return strcmp(get_dyn_CONFIGFILE(), dyn_CONFIGFILE) == 0 &&
		       strcmp(get_dyn_LOCKDIR(), dyn_LOCKDIR) == 0 &&
		       strcmp(get_dyn_LMHOSTSFILE(), dyn_LMHOSTSFILE) == 0 && strcmp(get_dyn_SHLIBEXT(), "so") == 0 &&
		       strstr(get_dyn_MODULESDIR(), "/lib/korvi/modules") != nullptr &&
		       strstr(get_dyn_CODEPAGEDIR(), "/share/korvi/codepages") != nullptr;
	});
	EXPECT_TRUE(strstr(dyn_CONFIGFILE, "/korvi/etc/smb.conf") != nullptr);
}

// A default build puts the configuration, lock, state, cache and private
// directories under the install prefix, beside the modules directory.
TEST(ParamPaths, CompiledDefaultsFollowTheInstallPrefix)
{
	const std::string modules = dyn_MODULESDIR;
	const std::string tail = "/lib/korvi/modules";
	ASSERT_GT(modules.size(), tail.size());
	ASSERT_EQ(modules.substr(modules.size() - tail.size()), tail);
	const std::string prefix = modules.substr(0, modules.size() - tail.size());
	EXPECT_EQ(dyn_CONFIGFILE, prefix + "/korvi/etc/smb.conf");
	EXPECT_EQ(dyn_LOCKDIR, prefix + "/korvi/var/lock");
	EXPECT_EQ(dyn_STATEDIR, prefix + "/korvi/var/locks");
	EXPECT_EQ(dyn_CACHEDIR, prefix + "/korvi/var/cache");
	EXPECT_EQ(dyn_PRIVATE_DIR, prefix + "/korvi/private");
}

TEST(ParamPaths, OverLongResultIsRefusedWhole)
{
	static std::string etc(300, 'e');
	etc[0] = '/';
	in_child(etc.c_str(), [](const char *) {
		// neither cut nor built from the long value: the compiled default
		return strcmp(get_dyn_PIDDIR(), dyn_PIDDIR) == 0 && strcmp(get_dyn_CONFIGFILE(), dyn_CONFIGFILE) == 0;
	});
	static std::string fits(259 - strlen("/korvi/pid"), 'f');
	fits[0] = '/';
	in_child(fits.c_str(), [](const char *etc) {
		return strlen(get_dyn_PIDDIR()) == 259 && strncmp(get_dyn_PIDDIR(), etc, strlen(etc)) == 0;
	});
}

TEST(ParamPaths, SettersRestoreNothing)
{
	in_child(nullptr, [](const char *) {
		const char *compiled = dyn_CONFIGFILE;
		std::string compiled_text = compiled;
		bool ok = is_default_dyn_CONFIGFILE();
		ok = ok && set_dyn_CONFIGFILE(nullptr) == nullptr && dyn_CONFIGFILE == compiled;
		// the compiled text changes nothing while at the default
		ok = ok && set_dyn_CONFIGFILE(compiled_text.c_str()) == compiled && dyn_CONFIGFILE == compiled;
		const char *a = set_dyn_CONFIGFILE("/a.conf");
		ok = ok && a != nullptr && strcmp(dyn_CONFIGFILE, "/a.conf") == 0 && !is_default_dyn_CONFIGFILE();
		// and does not restore the default after a change
		ok = ok && set_dyn_CONFIGFILE(compiled_text.c_str()) == a && strcmp(dyn_CONFIGFILE, "/a.conf") == 0;
		const char *b = set_dyn_CONFIGFILE("/b.conf");
		ok = ok && b != a && strcmp(dyn_CONFIGFILE, "/b.conf") == 0;
		// the getter is another layer
		ok = ok && strcmp(get_dyn_CONFIGFILE(), compiled_text.c_str()) == 0;
		ok = ok && strcmp(lp_default_path(), "/b.conf") == 0;
		setenv("SMB_CONF_PATH", "", 1);
		ok = ok && strcmp(lp_default_path(), "") == 0;
		return ok;
	});
}
