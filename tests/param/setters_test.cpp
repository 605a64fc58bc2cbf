// Conversions, handlers, parametric options and the computed accessors.

#include <gtest/gtest.h>

#include <korvi/debug.h>
#include <korvi/param.h>

#include <sys/stat.h>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"
#include "param_fixture.h"

namespace {

// A context with a pool of its own. mem must stay declared before lp, because members are
// initialised in declaration order and loadparm_init takes mem. The destructor frees only the
// pool, so neither lp nor anything obtained from it may be used after the holder is gone.
struct ctx_holder {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	~ctx_holder() { hpool_free(mem); }
	std::string value(const char *name)
	{
		const struct parm_struct *p = lpcfg_parm_struct(lp, name);
		// The null service makes this read the context's own value, which is what
		// lpcfg_do_global_parameter changes, even for rows that shares can set too.
		return param_test::printed(p, lpcfg_parm_ptr(lp, nullptr, p));
	}
};

} // namespace

TEST(ParamSet, Conversions)
{
	// ok and printed are independent: a refused value normally leaves the old one, but a refused
	// "smb ports" empties the list. Sizes take a suffix: " 4 k " is 4 * 1024 = 4096, and 1G is
	// 2^30, while 2G is 2^31, one more than INT_MAX, and is refused. "create mask" is read as
	// octal, so "0x1ff" ends at the 'x' and gives 0, and "9" has no valid digit. "lm interval"
	// goes by the prefix, so "0x10" is 16.
	struct {
		const char *name, *value;
		bool ok;
		const char *printed; // nullptr: unchanged
	} cases[] = {
	        {"max xmit", "1G", true, "1073741824"},
	        {"max xmit", "2G", false, nullptr},
	        {"max xmit", " 4 k ", true, "4096"},
	        {"max xmit", "-1", false, nullptr},
	        {"max xmit", "12Q", false, nullptr},
	        {"printing", "cups", false, nullptr},
	        {"printing", "LPRng", true, "lprng"},
	        {"create mask", "0x1ff", true, "0000"},
	        {"create mask", "9", false, nullptr},
	        {"create mask", "8", false, nullptr},
	        {"create mask", "010", true, "0010"},
	        {"create mask", "40000000001", false, nullptr}, // past int: 1 once cut
	        {"create mask", "-1", true, "-1"},
	        {"lm interval", "0x10", true, "16"},
	        {"lm interval", "", true, "-1"},
	        {"lm interval", "12abc", true, "12"},
	        {"bind interfaces only", "", false, nullptr},
	        {"bind interfaces only", " T R U E ", true, "Yes"},
	        {"bind interfaces only", "maybe", false, nullptr},
	        {"mangling char", "xyz", true, "x"},
	        {"server max protocol", "smb2_10", true, "SMB2"},
	        {"security", "user", true, "USER"},
	        {"netbios name", "lower", true, "LOWER"},
	        {"smb ports", "445 139", true, "445 139"},
	        {"smb ports", "0", false, ""},
	        {"smb ports", "65536", false, ""},
	        {"smb ports", "12a", false, ""},
	        {"smb ports", "", false, nullptr},
	        {"nbt port", "70000", false, nullptr}, // a port past 16 bits keeps the one there was
	        {"nbt port", "-1", false, nullptr},
	        {"krb5 port", "65536", false, nullptr},
	        {"cldap port", "65535", true, "65535"},
	        {"dgram port", "0", true, "0"},
	        {"smb2 max credits", "0", true, "8192"},
	        {"smb2 max credits", "-5", true, "8192"},
	        {"smb2 max credits", "100", true, "100"},
	};
	for (const auto &c : cases) {
		// Each row gets a new context, so before is the built-in default and no earlier row can
		// affect it.
		ctx_holder h;
		std::string before = h.value(c.name);
		EXPECT_EQ(lpcfg_do_global_parameter(h.lp, c.name, c.value), c.ok) << c.name << "=" << c.value;
		EXPECT_EQ(h.value(c.name), c.printed != nullptr ? c.printed : before) << c.name << "=" << c.value;
	}
}

TEST(ParamSet, ListEdits)
{
	ctx_holder h;
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "server services", "a b"));
	// A sign on the first word turns the whole value into an edit of the present list "a b": c is
	// appended, a is removed, and b is there already, so it is not added twice.
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "server services", "+c -a +b"));
	EXPECT_EQ(h.value("server services"), "b, c");
	// The first word has no sign, so the value replaces the list and "+y" is kept as ordinary
	// text.
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "server services", "x +y"));
	EXPECT_EQ(h.value("server services"), "x, +y");
	// A word without a sign is an error inside an edit, but the edits before it are not undone: z
	// stays in the list although the call returns false.
	EXPECT_FALSE(lpcfg_do_global_parameter(h.lp, "server services", "+z plain"));
	EXPECT_EQ(h.value("server services"), "x, +y, z");
	// An empty value is accepted and leaves the list alone; it does not clear it.
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "server services", ""));
	EXPECT_EQ(h.value("server services"), "x, +y, z");
	// with no list, signs are ordinary text
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "dcerpc endpoint servers", "-"));
	ctx_holder g;
	struct loadparm_global *glob = g.lp->globals;
	hpool_free(glob->server_services);
	// The pointer is cleared after the free so that the setter finds no list, rather than one
	// already released. With nothing to edit, "+a" then keeps its sign.
	glob->server_services = nullptr;
	EXPECT_TRUE(lpcfg_do_global_parameter(g.lp, "server services", "+a b"));
	EXPECT_EQ(g.value("server services"), "+a, b");
}

TEST(ParamSet, SynonymsAndMarks)
{
	ctx_holder h;
	struct loadparm_service *s = lpcfg_add_service(h.lp, nullptr, "share");
	ASSERT_NE(s, nullptr);
	// "write ok" is the inverse of "read only", so "no" here makes the share read-only.
	EXPECT_TRUE(lpcfg_do_service_parameter(h.lp, s, "write ok", "no"));
	EXPECT_TRUE(lpcfg_read_only(s, lpcfg_default_service(h.lp)));
	EXPECT_TRUE(lpcfg_do_service_parameter(h.lp, s, "read only", "no"));
	std::string dump = param_test::dump_of(h.lp);
	EXPECT_NE(dump.find("\tread only = No\n"), std::string::npos) << dump;
	// The dump prints the row under one name only, whichever synonym was used to set it.
	EXPECT_EQ(dump.find("write"), std::string::npos) << dump;
	// a global row in a share section is ignored, not an error
	EXPECT_TRUE(lpcfg_do_service_parameter(h.lp, s, "workgroup", "x"));
	EXPECT_STREQ(lpcfg_workgroup(h.lp), "WORKGROUP");
	// setting a global clears its at-default mark even when the value is the default
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "workgroup", "WORKGROUP"));
	// dump_of leaves out defaults here, so the presence of this line shows that the mark is gone.
	EXPECT_NE(param_test::dump_of(h.lp).find("workgroup = WORKGROUP"), std::string::npos);
	// a self-contained context stores a UTF-8 DOS charset as given
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "dos charset", "UTF-8"));
	EXPECT_STREQ(lpcfg_dos_charset(h.lp), "UTF-8");
	// The set above came through the ordinary setter, which does not mark the parameter as given
	// on the command line; lpcfg_set_option below does.
	EXPECT_TRUE(lpcfg_parm_is_cmdline(h.lp, "workgroup") == false);
	EXPECT_TRUE(lpcfg_set_option(h.lp, "workgroup=cmd"));
	EXPECT_TRUE(lpcfg_parm_is_cmdline(h.lp, "workgroup"));
	EXPECT_FALSE(lpcfg_set_option(h.lp, "no equals sign"));
	EXPECT_FALSE(lpcfg_set_cmdline(h.lp, "unknown thing", "1"));
	// This expects success: an empty "lm interval" is a valid value, stored as -1.
	EXPECT_FALSE(lpcfg_set_cmdline(h.lp, "lm interval", "") == false);
}

TEST(ParamSet, ParametricOptions)
{
	ctx_holder h;
	struct loadparm_service *a = lpcfg_add_service(h.lp, nullptr, "a");
	struct loadparm_service *b = lpcfg_add_service(h.lp, nullptr, "b");
	// Case and blanks do not count in parametric names, so "My Type : Opt", "my type:opt" and the
	// pair "mytype", "opt" all name one option.
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "My Type : Opt", "global"));
	EXPECT_TRUE(lpcfg_do_service_parameter(h.lp, a, "my type:opt", "share"));
	EXPECT_STREQ(lpcfg_parm_string(h.lp, a, "mytype", "opt"), "share");
	// Share b has no such option of its own, so the lookup falls back to the global one. Without a
	// context, as in the next check, there is nothing to fall back to.
	EXPECT_STREQ(lpcfg_parm_string(h.lp, b, "my type", "opt"), "global");
	EXPECT_EQ(lpcfg_parm_string(nullptr, b, "my type", "opt"), nullptr);
	// Parametric values are stored as text without a check, so even "maybe" is accepted.
	// Conversion happens in the getters.
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "t:bool", "maybe"));
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "t:empty", ""));
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "t:size", "3G"));
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "t:list", "a, b;c"));
	// The option exists but is no valid boolean, and the result is false, not the default of true.
	EXPECT_FALSE(lpcfg_parm_bool(h.lp, nullptr, "t", "bool", true));
	// An empty value is not an absent one: the int getter gives -1 and the long getter 0, and only
	// the missing option gives the default 7.
	EXPECT_EQ(lpcfg_parm_int(h.lp, nullptr, "t", "empty", 7), -1);
	EXPECT_EQ(lpcfg_parm_long(h.lp, nullptr, "t", "empty", 7), 0);
	EXPECT_EQ(lpcfg_parm_int(h.lp, nullptr, "t", "absent", 7), 7);
	// 3G is 3221225472, more than an int can hold, so the default 5 comes back.
	EXPECT_EQ(lpcfg_parm_bytes(h.lp, nullptr, "t", "size", 5), 5);
	const char **l = lpcfg_parm_string_list(h.mem, h.lp, nullptr, "t", "list", nullptr);
	ASSERT_NE(l, nullptr);
	EXPECT_STREQ(l[0], "a");
	// The comma separates entries and the semicolon does not.
	EXPECT_STREQ(l[1], "b;c");
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "kvf_hashsize:secrets.kvf", "1234"));
	// The option is found by the last component of the path, here "secrets.kvf".
	EXPECT_EQ(lpcfg_kvf_hash_size(h.lp, "/var/lib/secrets.kvf"), 1234);
	// a command-line option keeps its value against a file's
	EXPECT_TRUE(lpcfg_set_cmdline(h.lp, "x:y", "cmd"));
	// The call reports success although the value is ignored, so a configuration file that repeats
	// a command-line option still loads.
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "X : Y", "file"));
	EXPECT_STREQ(lpcfg_parm_string(h.lp, nullptr, "x", "y"), "cmd");
}

TEST(ParamSet, ComputedAccessors)
{
	ctx_holder h;
	struct loadparm_service *s = lpcfg_add_service(h.lp, nullptr, "p");
	struct loadparm_service *def = lpcfg_default_service(h.lp);
	for (int v : {0, -1, 10000}) {
		// The field is written directly, past any conversion, to show that the accessor itself
		// turns 0, negative and too large values into 9999.
		s->max_print_jobs = v;
		EXPECT_EQ(lpcfg_maxprintjobs(s, def), 9999) << v;
	}
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "client ipc max protocol", "CORE"));
	EXPECT_EQ(lpcfg_client_ipc_max_protocol(h.lp), 5);
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "client ipc max protocol", "default"));
	// "default" is resolved by the accessor, and differently for each: 13 for IPC connections, 5
	// for the ordinary client maximum below.
	EXPECT_EQ(lpcfg_client_ipc_max_protocol(h.lp), 13);
	EXPECT_EQ(lpcfg_client_max_protocol(h.lp), 5);
	EXPECT_FALSE(lpcfg_bind_interfaces_only(nullptr));
	EXPECT_EQ(lpcfg_workgroup(nullptr), nullptr);
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_STREQ(lpcfg_private_db_path(mem, h.lp, "secrets"),
	             (std::string(lpcfg_private_dir(h.lp)) + "/secrets.kvf").c_str());
	// A name that starts with a drive letter counts as absolute and gets neither the directory nor
	// a suffix.
	EXPECT_STREQ(lpcfg_private_path(mem, h.lp, "c:/x"), "c:/x");
	lpcfg_load(h.lp, "smb.conf");
	// "smb.conf" was given without a directory, so paths beside it start at ".".
	EXPECT_STREQ(lpcfg_config_path(mem, h.lp, "x"), "./x");
	hpool_free(mem);
}

TEST(ParamSet, AddServiceSurvivesAllocationFailures)
{
	HPOOL_CTX *base = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(base);
	ASSERT_NE(lp, nullptr);
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true; // a string that cannot be copied is logged and left empty
	korvi::test::run_alloc_failures(
	        [lp](HPOOL_CTX *) {
		        // The context is shared by all runs, so the block count is taken anew in each; an
		        // array grown by an earlier run is then already part of it.
		        size_t before = hpool_total_blocks(lp);
		        struct loadparm_service *s = lpcfg_add_service(lp, nullptr, "share");
		        // The result is noted before the share is removed, because s must not be used
		        // after that. Removing it lets the next run add "share" afresh.
		        bool ok = s != nullptr;
		        lpcfg_killunused(lp, nullptr, nullptr);
		        // a failed or removed share leaves at most the grown slot array behind
		        EXPECT_LE(hpool_total_blocks(lp), before + 1);
		        return ok;
	        },
	        nullptr, opts);
	hpool_free(base);
}

TEST(ParamSet, DirectoryPaths)
{
	korvi::test::temp_dir dir("paths");
	ctx_holder h;
	// The two trailing slashes must not show up in the joined path.
	std::string lockdir = dir.file("lock") + "//";
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "lock directory", lockdir.c_str()));
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *p = lpcfg_lock_path(mem, h.lp, "names.kvf");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(std::string(p), dir.file("lock") + "/names.kvf");
	struct stat st;
	// The test only made up the name; the directory exists because lpcfg_lock_path created it.
	EXPECT_EQ(stat(dir.file("lock").c_str(), &st), 0);
	EXPECT_STREQ(lpcfg_lock_path(mem, h.lp, "c:/x/y"), "c:/x/y");
	EXPECT_STREQ(lpcfg_lock_path(mem, h.lp, "/abs"), "/abs");
	EXPECT_EQ(lpcfg_lock_path(mem, h.lp, nullptr), nullptr);
	// Directories cannot be created under /proc, not even by root, so the state path has to come
	// back null instead of naming a place that does not exist.
	EXPECT_TRUE(lpcfg_do_global_parameter(h.lp, "state directory", "/proc/no/such/dir"));
	EXPECT_EQ(lpcfg_state_path(mem, h.lp, "x"), nullptr);
	EXPECT_EQ(lpcfg_gensec_settings(mem, h.lp), nullptr);
	hpool_free(mem);
}

// A set whose copy cannot be made reports it and leaves the value it found:
// the typed setter of each kind of row and the handlers that store text.
TEST(ParamSet, FailedCopyKeepsTheOldValue)
{
	struct {
		const char *name, *old_value, *new_value;
		// the text is kept even when its parser refuses it (out of memory too)
		bool stored_when_refused;
	} cases[] = {
	        {"server string", "old text", "new text", false},  // string
	        {"workgroup", "OLDGROUP", "newgroup", false},      // upper-case string
	        {"interfaces", "eth0 eth1", "eth2", false},        // command list
	        {"server services", "smb rpc", "nbt dns", false},  // list
	        {"netbios aliases", "ONE TWO", "three", false},    // list handler
	        {"realm", "OLD.EXAMPLE", "new.example", false},    // three fields together
	        {"log level", "1", "2", true},                     // stored, then parsed
	        {"unix charset", "UTF-8", "ISO-8859-1", false},    // charset handlers
	        {"dos charset", "CP850", "CP437", false},
	        {"idmap backend", "rid", "ldap", false},
	};
	for (const auto &c : cases) {
		ctx_holder h;
		ASSERT_TRUE(lpcfg_do_global_parameter(h.lp, c.name, c.old_value)) << c.name;
		// The printed form is kept for comparison because the setter may reshape the text:
		// "newgroup" is stored in upper case, and lists print with commas.
		const std::string old_printed = h.value(c.name);
		// Setting "realm" also changes the DNS domain, so a failed set must leave that as it was
		// too. A null domain becomes "" because std::string cannot be built from null.
		auto dns = [&] { return std::string(lpcfg_dnsdomain(h.lp) != nullptr ? lpcfg_dnsdomain(h.lp) : ""); };
		const std::string old_dns = dns();
		size_t failed = korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *) {
			        bool ok = lpcfg_do_global_parameter(h.lp, c.name, c.new_value);
			        if (!ok) {
				        std::string now = h.value(c.name);
				        // For "log level" both texts are acceptable after a failure, the old "1"
				        // or the new "2", depending on whether the copy or the parsing failed. All
				        // other rows must show the old value.
				        if (!c.stored_when_refused || now != c.new_value)
					        EXPECT_EQ(now, old_printed) << c.name;
				        EXPECT_EQ(dns(), old_dns) << c.name;
			        }
			        return ok;
		        },
		        [&](HPOOL_CTX *) { EXPECT_NE(h.value(c.name), old_printed) << c.name; });
		// A count of zero would mean that no run failed, and then the checks inside the lambda
		// would have proved nothing.
		EXPECT_GT(failed, 0u) << c.name;
	}
	// The "log level" row changes debug levels that belong to the process, not to the context, so
	// they are set back for the tests that follow.
	debug_parse_levels("0");
}

// The printer commands have no way to report: a command that cannot be
// copied keeps the text it had, never an absent one.
TEST(ParamSet, PrinterCommandsSurviveAllocationFailures)
{
	ctx_holder h;
	// The share outlives the single runs, so each run starts from the commands the previous one
	// left, and a failed copy has an older text to fall back on.
	struct loadparm_service *s = lpcfg_add_service(h.lp, nullptr, "printer");
	ASSERT_NE(s, nullptr);
	korvi::test::alloc_fail_options opts;
	// The lambda returns true in every run, since init_printer_values gives no result; success
	// after an injected failure must therefore be allowed.
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        // sysv then bsd commands, over whatever the last run left
		        for (int printing : {1, 0}) {
			        s->printing = printing;
			        init_printer_values(h.lp, s, s);
			        for (char *cmd : {s->lpq_command, s->lprm_command, s->print_command, s->queuepause_command})
				        EXPECT_NE(cmd, nullptr) << printing;
		        }
		        return true;
	        },
	        nullptr, opts);
	// Each run ends with the bsd pass, and the pause command is still a System V one.
	EXPECT_STREQ(s->queuepause_command, "disable %p");
}
