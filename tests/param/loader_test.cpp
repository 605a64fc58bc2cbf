// Loading files into a loadparm context and into the kx3 records: include,
// copy, homes, shares, the dump's fixed point, command-line values, change
// detection and the role derivations.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utime.h>

#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_misc.h>
#include <ldap.h>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "param_fixture.h"

using param_test::dump_of;

namespace {

// Owns a pool and a context allocated on it; freeing the pool in the destructor releases the
// context too. Members are initialized in declaration order, so mem has to stay above lp. A test
// that needs a context untouched by earlier loads opens another holder.
struct ctx_holder {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	~ctx_holder() { hpool_free(mem); }
};

// Returns a golden file as one string, found through the source directory so that the working
// directory does not matter. A file that cannot be opened gives an empty string, which then shows
// up as a failed comparison in the caller.
std::string golden(const char *name)
{
	std::ifstream in(std::string(KORVI_SOURCE_DIR "/tests/param/golden/") + name);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

} // namespace

TEST(ParamLoad, IncludeDepthIsBounded)
{
	korvi::test::temp_dir dir("inc");
	// inc0 includes inc1 ... so that inc100 is the 101st level.
	for (int i = 0; i <= 101; i++) {
		std::string text = "[global]\n";
		// inc101 includes nothing, so the chain is finite and each file in it exists. The failure
		// expected below can therefore come only from the depth bound, not from a missing file or
		// a loop.
		if (i < 101)
			text += "include = " + dir.file("inc" + std::to_string(i + 1)) + "\n";
		dir.write("inc" + std::to_string(i), text);
	}
	{
		ctx_holder c;
		EXPECT_FALSE(lpcfg_load(c.lp, dir.file("inc0").c_str()));
	}
	EXPECT_FALSE(lp_load_global(dir.file("inc0").c_str()));
	// 100 levels are fine in both loaders.
	dir.write("inc100", "[global]\n");
	{
		// With inc100 rewritten, the chain runs from inc0 to inc100, which is 100 includes below
		// the top file. inc101 is still on disk but no longer reached.
		ctx_holder c;
		EXPECT_TRUE(lpcfg_load(c.lp, dir.file("inc0").c_str()));
	}
	EXPECT_TRUE(lp_load_global(dir.file("inc0").c_str()));
	// A file that includes itself ends too.
	std::string self = dir.write("self", "[global]\ninclude = " + dir.file("self") + "\n");
	ctx_holder c;
	EXPECT_FALSE(lpcfg_load(c.lp, self.c_str()));
}

// The two files given to lpcfg_load differ in one point: the missing path in "a" holds a %U
// substitution and is tolerated, while the plain missing path in "b" fails the load.
TEST(ParamLoad, IncludeMissingAndSubstituted)
{
	korvi::test::temp_dir dir("inc2");
	ctx_holder c;
	EXPECT_TRUE(lpcfg_load(c.lp, dir.write("a", "[global]\ninclude = /nonexistent/%U.conf\n").c_str()));
	ctx_holder d;
	EXPECT_FALSE(lpcfg_load(d.lp, dir.write("b", "[global]\ninclude = /nonexistent/x.conf\n").c_str()));
	// the kx3 loader ignores a missing include
	EXPECT_TRUE(lp_load_global(dir.file("b").c_str()));
}

TEST(ParamLoad, SharesCopyAndHomes)
{
	korvi::test::temp_dir dir("shares");
	std::string conf = dir.write("smb.conf", "[global]\n workgroup = dom\n realm = Example.Com\n"
	                                         "[Data]\n path = /srv/data\n comment = first\n kdc:x = 1\n"
	                                         "[other]\n copy = data\n comment = second\n"
	                                         "[DATA]\n read only = no\n"
	                                         "[homes]\n browseable = no\n"
	                                         "[nopath]\n comment = c\n");
	ctx_holder c;
	ASSERT_TRUE(lpcfg_load(c.lp, conf.c_str()));
	EXPECT_STREQ(lpcfg_workgroup(c.lp), "DOM");
	EXPECT_STREQ(lpcfg_realm(c.lp), "EXAMPLE.COM");
	EXPECT_STREQ(lpcfg_dnsdomain(c.lp), "example.com");
	// The four are data, other, homes and nopath: [DATA] continues [Data] instead of adding a
	// service, and [global] is not counted.
	EXPECT_EQ(lpcfg_numservices(c.lp), 4);
	struct loadparm_service *data = lpcfg_service(c.lp, "data");
	ASSERT_NE(data, nullptr);
	struct loadparm_service *def = lpcfg_default_service(c.lp);
	// The value comes from the second section, [DATA], while the comment checked below still comes
	// from the first, so the two sections are merged and not replaced.
	EXPECT_FALSE(lpcfg_read_only(data, def));
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_STREQ(lpcfg_comment(data, def, mem), "first");
	// a second section of the same name drops the parametric options
	EXPECT_EQ(lpcfg_get_parametric(c.lp, data, "kdc", "x"), nullptr);
	struct loadparm_service *other = lpcfg_service(c.lp, "other");
	// "copy = data" brings the path over, and the comment line after it in the section overrides
	// the copied one.
	EXPECT_STREQ(lpcfg_path(other, def, mem), "/srv/data");
	EXPECT_STREQ(lpcfg_comment(other, def, mem), "second");
	EXPECT_TRUE(other->available);
	struct loadparm_service *nopath = lpcfg_service(c.lp, "nopath");
	// A share without a path still loads and can be looked up, but it is marked unavailable.
	// [homes] has no path either and stays available, because its path is supplied per user by
	// lpcfg_add_home.
	EXPECT_FALSE(nopath->available);
	struct loadparm_service *homes = lpcfg_service(c.lp, "homes");
	EXPECT_TRUE(homes->available);
	// The new service takes its path from the last argument and gets a generated comment;
	// browseable comes out as no, as in [homes].
	ASSERT_TRUE(lpcfg_add_home(c.lp, "alice", homes, "alice", "/home/alice"));
	struct loadparm_service *alice = lpcfg_service(c.lp, "alice");
	EXPECT_STREQ(lpcfg_path(alice, def, mem), "/home/alice");
	EXPECT_STREQ(lpcfg_comment(alice, def, mem), "Home directory of alice");
	EXPECT_FALSE(lpcfg_browseable(alice, def));
	hpool_free(mem);

	// Four ways to fail a load: a section copying itself, a copy of a section that is defined only
	// further down, an empty section name, and a boolean that is neither yes nor no. Each gets a
	// context of its own, so one failure cannot cause the next.
	for (const char *bad : {"[a]\n path = /x\n copy = a\n", "[a]\n path = /x\n copy = later\n[later]\n path = /y\n",
	                        "[]\n path = /x\n", "[global]\n lm interval = 5\n bind interfaces only = maybe\n"}) {
		ctx_holder b;
		EXPECT_FALSE(lpcfg_load(b.lp, dir.write("bad.conf", bad).c_str())) << bad;
	}
}

TEST(ParamLoad, DumpReachesAFixedPoint)
{
	korvi::test::temp_dir dir("dump");
	std::string conf = dir.write(
	        "smb.conf", "[global]\n Workgroup = dom\n write ok = no\n server services = +foo -kdc\n"
	                    " name resolve order = wins \"a b\"\n create mask = 0600\n idmap config * : range = 1-2\n"
	                    "[share]\n path = /srv\n writable = yes\n hosts allow = 10.0.0.1 10.0.0.2\n");
	ctx_holder c;
	ASSERT_TRUE(lpcfg_load(c.lp, conf.c_str()));
	std::string first = dump_of(c.lp);
	// The golden text pins the exact output, including how synonyms and lists are written. The
	// round trip below would not catch a dump that is wrong in the same way both times.
	EXPECT_EQ(first, golden("fixed_point.dump"));
	ctx_holder d;
	ASSERT_TRUE(lpcfg_load(d.lp, dir.write("again.conf", first).c_str()));
	// Loading the dump and dumping again must give the same text, so whatever the dump writes has
	// to be readable by the loader without a change of meaning.
	EXPECT_EQ(dump_of(d.lp), first);

	ctx_holder e;
	ASSERT_TRUE(lpcfg_load(e.lp, dir.write("empty.conf", "").c_str()));
	// Values left at their defaults are not written, so an empty file dumps as nothing but the
	// header and the section line.
	EXPECT_EQ(dump_of(e.lp), "# Global parameters\n[global]\n");
}

TEST(ParamLoad, BridgedContextSeesTheKx3Records)
{
	korvi::test::temp_dir dir("bridge");
	std::string conf = dir.write("smb.conf", "[global]\n workgroup = kxdom\n max xmit = 8K\n"
	                                         "[s1]\n path = /s1\n comment = one\n");
	ASSERT_TRUE(lp_load_with_shares(conf.c_str()));
	HPOOL_CTX *mem = hpool_new(nullptr);
	// The context is built over the records that lp_load_with_shares has just filled; no
	// lpcfg_load is called on it, so the values read below can only have come through the helpers.
	struct loadparm_context *lp = loadparm_init_kx3(mem, loadparm_kx3_helpers());
	ASSERT_NE(lp, nullptr);
	EXPECT_STREQ(lpcfg_workgroup(lp), "KXDOM");
	EXPECT_STREQ(lp_workgroup(), "KXDOM");
	// The K suffix multiplies by 1024: 8K is 8 * 1024 = 8192.
	EXPECT_EQ(lpcfg_max_xmit(lp), 8192);
	struct loadparm_service *s1 = lpcfg_service(lp, "S1");
	ASSERT_NE(s1, nullptr);
	int snum = lp_servicenumber("s1");
	ASSERT_GE(snum, 0);
	EXPECT_STREQ(lp_comment(mem, snum), "one");
	// The fallback service passed here is the kx3 one, since the share belongs to the kx3 records
	// and not to a context loaded by itself.
	EXPECT_STREQ(lpcfg_comment(s1, lp_default_loadparm_service(), mem), "one");
	// a value set through the bridge reaches the kx3 accessor
	EXPECT_TRUE(lpcfg_do_global_parameter(lp, "netbios name", "bridged"));
	EXPECT_STREQ(lp_netbios_name(), "BRIDGED");
	// The file has no such section; the load with shares adds the service itself.
	EXPECT_GE(lp_servicenumber("IPC$"), 0);
	hpool_free(mem);
}

// The two settings whose handlers act outside the records: the LDAP
// library's debug level and the process's NetBIOS name table.
TEST(ParamLoad, BridgedContextAppliesLdapDebugAndAliases)
{
	korvi::test::temp_dir dir("bridge2");
	std::string conf = dir.write("smb.conf", "[global]\n");
	ASSERT_TRUE(lp_load_global(conf.c_str()));
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init_kx3(mem, loadparm_kx3_helpers());
	ASSERT_NE(lp, nullptr);
	ASSERT_TRUE(lpcfg_do_global_parameter(lp, "netbios name", "main"));
	// "main" repeats the NetBIOS name set just before, so it is dropped from the aliases. The
	// table becomes MAIN, ALPHA, BETA and ends with a null entry at index 3.
	ASSERT_TRUE(lpcfg_do_global_parameter(lp, "netbios aliases", "alpha main beta"));
	EXPECT_STREQ(my_netbios_names(0), "MAIN");
	EXPECT_STREQ(my_netbios_names(1), "ALPHA");
	EXPECT_STREQ(my_netbios_names(2), "BETA");
	EXPECT_EQ(my_netbios_names(3), nullptr);

	// The start value -1 matches neither expected level, so the checks can pass only if the
	// library wrote its own value. A null handle makes ldap_get_option read the library's global
	// setting.
	int level = -1;
	ASSERT_TRUE(lpcfg_do_global_parameter(lp, "ldap debug level", "3"));
	ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level), LDAP_OPT_SUCCESS);
	EXPECT_EQ(level, 3);
	ASSERT_TRUE(lpcfg_do_global_parameter(lp, "ldap debug level", "0"));
	ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level), LDAP_OPT_SUCCESS);
	EXPECT_EQ(level, 0);

	hpool_free(mem);
	// The names set above belong to the whole process, so the file is loaded again and the name
	// table rebuilt before other tests run.
	ASSERT_TRUE(lp_load_global(conf.c_str()));
	ASSERT_TRUE(init_names());
}

TEST(ParamLoad, CommandLineValuesSurviveReloads)
{
	korvi::test::temp_dir dir("cmdline");
	std::string conf = dir.write("smb.conf", "[global]\n workgroup = fromfile\n read only = no\n writeable = no\n"
	                                         " kdc:opt = file\n");
	// The overrides are set before any load, and each one contradicts a line of the file. An
	// unknown option name is refused.
	ASSERT_TRUE(lp_set_cmdline("workgroup", "cmdline"));
	ASSERT_TRUE(lp_set_cmdline("read only", "yes"));
	ASSERT_TRUE(lp_set_cmdline("kdc:opt", "cmd"));
	EXPECT_FALSE(lp_set_cmdline("no such option", "x"));
	// The second pass shows that a reload does not use up or lose the overrides.
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(lp_load_with_shares(conf.c_str()));
		EXPECT_STREQ(lp_workgroup(), "CMDLINE");
		// "writeable" is not next to "read only", so the file's value applies
		EXPECT_TRUE(lp_read_only(-1));
		EXPECT_STREQ(lp_parm_const_string(-1, "kdc", "opt", ""), "cmd");
	}
	ctx_holder c;
	ASSERT_TRUE(lpcfg_set_cmdline(c.lp, "read only", "yes"));
	ASSERT_TRUE(lpcfg_load(c.lp, dir.write("ro.conf", "[global]\n read only = no\n").c_str()));
	EXPECT_TRUE(lpcfg_read_only(nullptr, lpcfg_default_service(c.lp)));
	// The override was given for "read only", and it held against that same name above. "write ok"
	// is the inverted synonym, so its yes means read only = no and gets past the override.
	ASSERT_TRUE(lpcfg_load(c.lp, dir.write("wr.conf", "[global]\n write ok = yes\n").c_str()));
	EXPECT_FALSE(lpcfg_read_only(nullptr, lpcfg_default_service(c.lp)));
	// Undo for the other tests of this process.
	ASSERT_TRUE(lp_set_cmdline("workgroup", "WORKGROUP"));
}

// A value an enum parameter does not know is said once, however it comes
// (a command-line override or a file line, a special parameter's too), and
// changes nothing.
TEST(ParamLoad, AnInvalidEnumValueIsSaidOnce)
{
	korvi::test::temp_dir dir("badenum");
	// Counts the matches instead of only looking for one, so a message logged twice fails the
	// test.
	auto count = [](const std::string &text, const std::string &what) {
		size_t n = 0;
		for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
			n++;
		return n;
	};
	// A valid load first, so that max_before holds the value of a complete configuration and the
	// comparison after the refused override means something.
	ASSERT_TRUE(lp_load_client(dir.write("none.conf", "[global]\n").c_str()));
	int max_before = lp_client_max_protocol();
	{
		korvi::test::LogCapture log;
		EXPECT_FALSE(lp_set_cmdline("client max protocol", "bogus"));
		EXPECT_EQ(count(log.text, "Ignoring invalid value 'bogus' for parameter 'client max protocol'"), 1u)
		        << log.text;
		EXPECT_EQ(lp_client_max_protocol(), max_before);
		// Cleared before each attempt, so that a count covers the messages of that attempt alone.
		log.clear();
		EXPECT_FALSE(lp_set_cmdline("client signing", "sometimes"));
		EXPECT_EQ(count(log.text, "Ignoring invalid value 'sometimes' for parameter 'client signing'"), 1u)
		        << log.text;
		log.clear();
		// the load stops at the line and says it failed
		EXPECT_FALSE(lp_load_client(dir.write("bad.conf", "[global]\n client max protocol = nonsense\n").c_str()));
		EXPECT_EQ(count(log.text, "Ignoring invalid value 'nonsense' for parameter 'client max protocol'"), 1u)
		        << log.text;
		log.clear();
		ctx_holder c;
		// This goes straight to the setter of a separate context, with no file and no command
		// line, and the message must still come exactly once.
		EXPECT_FALSE(lpcfg_do_global_parameter(c.lp, "printing", "nonsense"));
		EXPECT_EQ(count(log.text, "Ignoring invalid value 'nonsense' for parameter 'printing'"), 1u) << log.text;
	}
	// The load of bad.conf stopped partway, so a valid file is loaded to leave the process-wide
	// records complete.
	ASSERT_TRUE(lp_load_client(dir.write("none.conf", "[global]\n").c_str()));
}

// A load that fails still leaves a usable configuration: the defaults, the
// command-line values and what the file set before the line that failed.
TEST(ParamLoad, FailedLoadKeepsTheDefaults)
{
	korvi::test::temp_dir dir("failedload");
	// Set before any of the failing loads, because the test expects the value to be there after
	// each of them.
	ASSERT_TRUE(lp_set_cmdline("server string", "from the caller"));
	EXPECT_FALSE(lp_load_client(dir.file("missing.conf").c_str()));
	EXPECT_STREQ(lp_workgroup(), "WORKGROUP");
	// A value above zero shows that the defaults were applied; a record that was merely cleared
	// would give 0.
	EXPECT_GT(lp_client_max_protocol(), 0);
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_STREQ(lp_server_string(mem), "from the caller");
	// The order of the lines matters: workgroup stands before the invalid value, so EARLY must
	// take effect although the load as a whole fails.
	EXPECT_FALSE(lp_load_client(
	        dir.write("bad.conf", "[global]\n workgroup = EARLY\n client max protocol = nonsense\n").c_str()));
	EXPECT_STREQ(lp_workgroup(), "EARLY");
	EXPECT_GT(lp_client_max_protocol(), 0);
	EXPECT_STREQ(lp_server_string(mem), "from the caller");
	hpool_free(mem);
	ASSERT_TRUE(lp_load_client(dir.write("empty.conf", "").c_str()));
}

// Deprecated options are warned about where a file or the caller sets
// them, never for the defaults every load applies.
TEST(ParamLoad, DeprecationWarnedOnlyWhereSet)
{
	korvi::test::temp_dir dir("deprecated");
	const std::string warning = "option is deprecated";
	{
		korvi::test::LogCapture log;
		// The level is set again before each step that looks for a warning, because a load in
		// between may have changed it.
		debug_parse_levels("3");
		ASSERT_TRUE(lp_load_client(dir.write("empty.conf", "").c_str()));
		ctx_holder c;
		ASSERT_NE(c.lp, nullptr);
		// Covers both ways of applying defaults: the kx3 load of an empty file and the setup of a
		// fresh context.
		EXPECT_FALSE(log.has(warning)) << log.text;

		debug_parse_levels("3");
		ASSERT_TRUE(lp_load_client(dir.write("set.conf", "[global]\n syslog = 2\n").c_str()));
		EXPECT_TRUE(log.has("WARNING: The \"syslog\" option is deprecated")) << log.text;
		// The file sets syslog but not this option, whose default is applied in the same load
		// without a warning.
		EXPECT_FALSE(log.has("\"enable privileges\" option is deprecated")) << log.text;
		log.clear();
		debug_parse_levels("3");
		EXPECT_TRUE(lpcfg_do_global_parameter(c.lp, "enable privileges", "no"));
		EXPECT_TRUE(log.has("WARNING: The \"enable privileges\" option is deprecated")) << log.text;
	}
	ASSERT_TRUE(lp_load_client(dir.write("empty.conf", "").c_str()));
}

TEST(ParamLoad, ChangeDetection)
{
	korvi::test::temp_dir dir("changes");
	std::string conf = dir.write("smb.conf", "[global]\n");
	ctx_holder c;
	ASSERT_TRUE(lpcfg_load(c.lp, conf.c_str()));
	EXPECT_FALSE(lpcfg_file_list_changed(c.lp));
	// A fixed time in the past differs from the one noted at load, so the test need not wait for
	// the clock to move. It also shows that a file turning older counts as a change.
	struct utimbuf t = {1000000000, 1000000000};
	ASSERT_EQ(utime(conf.c_str(), &t), 0);
	EXPECT_TRUE(lpcfg_file_list_changed(c.lp));
	// The call that reports a change also takes the new state as the current one, so the same
	// change is reported once.
	EXPECT_FALSE(lpcfg_file_list_changed(c.lp));

	// kx3: by time and by a changed expansion of the name
	set_current_user_info("joe", "joe", "DOM");
	dir.write("joe.conf", "[global]\n");
	// %U expands to the current user, so the include names joe.conf here, a file that exists.
	std::string main = dir.write("main.conf", "[global]\n include = " + dir.file("%U.conf") + "\n");
	ASSERT_TRUE(lp_load_global(main.c_str()));
	EXPECT_FALSE(lp_file_list_changed());
	ASSERT_EQ(utime(main.c_str(), &t), 0);
	EXPECT_TRUE(lp_file_list_changed());
	EXPECT_FALSE(lp_file_list_changed());
	// No file is touched here: the include now expands to ann.conf, and the different name alone
	// counts as a change.
	set_current_user_info("ann", "ann", "DOM");
	EXPECT_TRUE(lp_file_list_changed());
	EXPECT_FALSE(lp_file_list_changed());
	// The user info is process-wide and feeds later substitutions, so it is emptied again.
	set_current_user_info("", "", "");
}

TEST(ParamLoad, RoleAndSecurity)
{
	// Each row holds four inputs and the two results. With role 100 and security 0 the role
	// follows the logon settings: logons 1 and master 1 give 3, logons 1 and master 0 give 2, and
	// neither gives 0. With role 100 and security 4 the role becomes 1. In the last row an
	// explicit role 2 also yields to security 4 and ends as 1.
	struct {
		int role, security, logons, master, want_role, want_security;
	} cases[] = {
	        {100, 0, 0, 0, 0, 2}, {100, 0, 1, 1, 3, 2}, {100, 0, 1, 0, 2, 2}, {4, 5, 0, 0, 1, 5},
	        {1, 0, 0, 0, 1, 5},   {100, 4, 0, 0, 1, 4}, {0, 2, 0, 0, 0, 2},   {2, 4, 1, 0, 1, 4},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(lp_find_server_role(c.role, c.security, c.logons, c.master), c.want_role)
		        << c.role << "/" << c.security;
		EXPECT_EQ(lp_find_security(c.role, c.security), c.want_security) << c.role << "/" << c.security;
	}
	ctx_holder ctx;
	EXPECT_TRUE(lpcfg_do_global_parameter(ctx.lp, "domain logons", "yes"));
	EXPECT_EQ(lpcfg_server_role(ctx.lp), 3); // "domain master" Auto counts as set
	EXPECT_TRUE(lpcfg_do_global_parameter(ctx.lp, "domain master", "no"));
	// Changing one setting changes the answer at once on the same context, so the role is derived
	// from the current settings without a new load.
	EXPECT_EQ(lpcfg_server_role(ctx.lp), 2);
	EXPECT_STREQ(server_role_str(4), "ROLE_ACTIVE_DIRECTORY_DC");
	EXPECT_EQ(server_role_str(100), nullptr);
}

TEST(ParamLoad, Kx3DomainControllerAndRegistry)
{
	korvi::test::temp_dir dir("kx3dc");
	std::string dc = dir.write("dc.conf", "[global]\n server role = active directory domain controller\n"
	                                      "[share]\n path = /srv\n");
	ASSERT_TRUE(lp_load_initial_only(dc.c_str()));
	EXPECT_EQ(lp_server_role(), 4);
	// The file sets only the server role; this value and the three after it follow from that role.
	EXPECT_STREQ(lp_passdb_backend(), "korvi_dsdb");
	EXPECT_FALSE(lp_map_archive(-1));
	EXPECT_TRUE(lp_store_dos_attributes(-1));
	EXPECT_STREQ(lp_parm_const_string(-1, "rpc_server", "tcpip", ""), "no");

	// "include = registry" works only in [global], and not at all in a load
	// that does not allow it (the registry itself is tested with its area).
	std::string inc = dir.write("inc.conf", "[global]\n[s]\n path = /srv\n include = registry\n");
	// The load itself fails because the line stands in a share section. The next file has the same
	// line in [global], where this kind of load accepts it without reading the registry.
	EXPECT_FALSE(lp_load_with_shares(inc.c_str()));
	std::string ig = dir.write("ig.conf", "[global]\n include = registry\n");
	EXPECT_TRUE(lp_load_initial_only(ig.c_str()));
	struct smbconf_ctx *c = nullptr;
	// An empty path and a null result pointer are both refused with the same error value.
	EXPECT_EQ(smbconf_init(nullptr, &c, ""), 5);
	EXPECT_EQ(smbconf_init(nullptr, nullptr, "registry:"), 5);
	// A parameter without "=" reads as 0. The split is at the first "=", so "a=b=c" gives "b=c".
	EXPECT_EQ(get_int_param("n"), 0);
	EXPECT_EQ(get_int_param("n=42"), 42);
	EXPECT_STREQ(get_string_param("a=b=c"), "b=c");
}

TEST(ParamLoad, ProcessWideContextAndKx3Dump)
{
	korvi::test::temp_dir dir("global");
	std::string conf = dir.write("smb.conf", "[global]\n workgroup = pw\n[one]\n path = /one\n comment = c1\n");
	{
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct loadparm_context *lp = loadparm_init(mem);
		ASSERT_TRUE(lpcfg_load(lp, conf.c_str()));
		// A successful load puts the path of its file into the environment.
		EXPECT_STREQ(getenv("SMB_CONF_PATH"), conf.c_str());
		// freeing the context that became the process-wide one leaves no dangling pointer
		hpool_free(mem);
	}
	// loadparm_init_global(true) is given no path and takes the file from this variable, so it has
	// to be set before the call.
	setenv("SMB_CONF_PATH", conf.c_str(), 1);
	struct loadparm_context *g = loadparm_init_global(true);
	ASSERT_NE(g, nullptr);
	EXPECT_STREQ(lpcfg_workgroup(g), "PW");
	EXPECT_EQ(loadparm_init_global(true), g);
	// The process-wide context refuses to be freed and returns -1; the read after it shows that it
	// is still whole. Callers of loadparm_init_global share this one object.
	EXPECT_EQ(hpool_free(g), -1);
	EXPECT_STREQ(lpcfg_workgroup(g), "PW");

	ASSERT_TRUE(lp_load_with_shares(conf.c_str()));
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	lp_dump(f, false, lp_numservices());
	// open_memstream makes buf and len valid only after a flush or close, so the stream is closed
	// before they are read. The buffer then belongs to the caller and is released with free.
	fclose(f);
	std::string dump(buf, len);
	free(buf);
	EXPECT_NE(dump.find("\tworkgroup = PW\n"), std::string::npos) << dump;
	EXPECT_NE(dump.find("[one]\n\tcomment = c1\n\tpath = /one\n"), std::string::npos) << dump;
	EXPECT_FALSE(lp_use_sendfile(lp_servicenumber("one"), nullptr));
}

namespace {
// Filled by hook_a and hook_b as they run, so the test can compare the order of the calls.
std::vector<std::string> hook_order;
bool hook_a(struct loadparm_context *)
{
	hook_order.push_back("a");
	return true;
}
// Sets a value through the ordinary setter and passes on its result, since a hook's return value
// decides whether the setup of the context goes on.
bool hook_b(struct loadparm_context *lp)
{
	hook_order.push_back("b");
	return lpcfg_do_global_parameter(lp, "workgroup", "hooked");
}
// Stands for a hook that cannot do its work: once it is registered, loadparm_init must return
// null.
bool hook_fail(struct loadparm_context *)
{
	return false;
}
} // namespace

TEST(ParamLoad, DefaultsHooks)
{
	// Hooks stay registered for the process, so this runs in a fresh one.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The hook registered last runs first, hence b before a. The list is built outside EXPECT_EXIT
	// because the preprocessor would take the comma between its braces for one separating macro
	// arguments. A value set by a hook counts as a default, which is why the dump in the child
	// must not mention workgroup.
	const std::vector<std::string> expected_order = {"b", "a"};
	EXPECT_EXIT(
	        {
		        EXPECT_FALSE(lpcfg_register_defaults_hook("a", hook_a));
		        lpcfg_register_defaults_hook("b", hook_b);
		        HPOOL_CTX *mem = hpool_new(nullptr);
		        struct loadparm_context *lp = loadparm_init(mem);
		        bool ok = lp != nullptr && hook_order == expected_order &&
		                  strcmp(lpcfg_workgroup(lp), "HOOKED") == 0 &&
		                  param_test::dump_of(lp).find("workgroup") == std::string::npos;
		        lpcfg_register_defaults_hook("fail", hook_fail);
		        ok = ok && loadparm_init(mem) == nullptr;
		        hpool_free(mem);
		        _exit(ok ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "");
}

// Once a file has switched the backend to the registry, a later load of the same file must not
// fall back to reading it as plain text.
TEST(ParamLoad, RegistryBackendIsSticky)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	korvi::test::temp_dir dir("sticky");
	std::string conf = dir.write("smb.conf", "[global]\n config backend = registry\n workgroup = file\n");
	// The child leaves through _exit, which runs no destructors, so it removes the directory
	// itself. It reports success only if both loads failed and the backend is still the registry
	// after the second.
	EXPECT_EXIT(
	        {
		        // restarts on the registry, which is not there yet
		        bool first = lp_load_global(conf.c_str());
		        bool second = lp_load_global(conf.c_str());
		        dir.remove_now();
		        _exit(!first && !second && lp_config_backend_is_registry() ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "");
}
