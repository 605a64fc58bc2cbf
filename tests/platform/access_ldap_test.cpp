/*
 * Checks the host access lists and the LDAP escaping of the platform library. The access part runs
 * a table of deny and allow lists through allow_access, then calls list_match directly for the
 * EXCEPT rule. The LDAP part compares both escape functions with python-ldap where that is
 * installed, and with fixed strings in any case. Filter escapes are allocated on a pool, while RDN
 * escapes are released with free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <korvi/hpool.h>
#include <korvi/platform_access.h>
#include <korvi/platform_ldap.h>

#include "common/alloc_fail.h"
#include "common/command.h"
#include "common/temp_dir.h"
#include "platform/hooks.h"

namespace {

TEST(Access, Table)
{
	const char *deny_all[] = {"ALL", nullptr};
	const char *allow_lo[] = {"127.0.0.1", nullptr};
	const char *allow_net[] = {"192.168.1.", "EXCEPT", "192.168.1.7", nullptr};
	const char *allow_cidr[] = {"10.0.0.0/8", nullptr};
	const char *allow_mask[] = {"10.0.0.0/255.0.0.0", nullptr};
	// A mask that cannot be read matches nothing, so with this as the allow list the client is
	// refused.
	const char *allow_bad[] = {"10.0.0.0/x", nullptr};
	const char *allow_domain[] = {".example.com", nullptr};
	// LOCAL matches a name without a dot, such as "pc", but not the name "unknown", although that
	// has no dot either.
	const char *allow_local[] = {"LOCAL", nullptr};
	const char *allow_group[] = {"@staff", nullptr};
	// The question mark stands for exactly one character, so "host12.lan" fails, and case is
	// ignored, so "HOST1.lan" passes.
	const char *allow_wild[] = {"host?.lan", "*.corp", nullptr};
	const char *allow_mapped[] = {"10.1.2.3", nullptr};
	const char *empty[] = {nullptr};
	// A null or empty list counts as absent. With an allow list alone the client must match it;
	// with a deny list alone it must not. With both, a match in allow wins over deny, and a client
	// in neither is let in, as the last row shows with 1.1.1.1.
	const struct {
		const char **deny, **allow;
		const char *name, *addr;
		bool allowed;
	} rows[] = {
	        {deny_all, allow_lo, "", "127.0.0.1", true},
	        {deny_all, nullptr, "", "127.0.0.1", false},
	        {deny_all, allow_net, "", "127.0.0.1", false},
	        {nullptr, nullptr, "", "1.2.3.4", true},
	        {empty, empty, "", "1.2.3.4", true},
	        {nullptr, allow_net, "", "192.168.1.20", true},
	        {nullptr, allow_net, "", "192.168.1.7", false},
	        {nullptr, allow_net, "", "192.168.10.1", false},
	        {nullptr, allow_cidr, "", "10.1.2.3", true},
	        {nullptr, allow_cidr, "", "11.1.2.3", false},
	        {nullptr, allow_mask, "", "10.1.2.3", true},
	        {nullptr, allow_bad, "", "10.1.2.3", false},
	        {nullptr, allow_domain, "pc.example.com", "1.1.1.1", true},
	        {nullptr, allow_domain, "example.com", "1.1.1.1", false},
	        {nullptr, allow_local, "pc", "1.1.1.1", true},
	        {nullptr, allow_local, "pc.lan", "1.1.1.1", false},
	        {nullptr, allow_local, "unknown", "1.1.1.1", false},
	        {nullptr, allow_group, "pc", "1.1.1.1", false},
	        {nullptr, allow_wild, "HOST1.lan", "1.1.1.1", true},
	        {nullptr, allow_wild, "x.corp", "1.1.1.1", true},
	        {nullptr, allow_wild, "host12.lan", "1.1.1.1", false},
	        {nullptr, allow_mapped, "", "::ffff:10.1.2.3", true},
	        {deny_all, allow_cidr, "", "10.9.9.9", true},
	        {deny_all, allow_cidr, "", "11.9.9.9", false},
	        {allow_cidr, nullptr, "", "10.9.9.9", false},
	        {allow_cidr, nullptr, "", "11.9.9.9", true},
	        {allow_net, allow_cidr, "", "1.1.1.1", true},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(allow_access(r.deny, r.allow, r.name, r.addr), r.allowed)
		        << r.name << " " << r.addr << " allow " << (r.allow && r.allow[0] ? r.allow[0] : "-")
		        << " deny " << (r.deny && r.deny[0] ? r.deny[0] : "-");
	}
	// EXCEPT is not nested: a second one is just another exception.
	const char *nested[] = {"ALL", "EXCEPT", "10.", "EXCEPT", "10.0.0.1", nullptr};
	struct access_client c = {"", "10.0.0.1"};
	EXPECT_FALSE(list_match(nested, &c, client_match));
	c.addr = "11.0.0.1";
	EXPECT_TRUE(list_match(nested, &c, client_match));
	EXPECT_FALSE(list_match(nullptr, &c, client_match));
}

// True only if the interpreter starts and both modules can be imported; a missing interpreter
// gives a nonzero status too.
bool have_python_ldap()
{
	return system("/usr/bin/python3 -c 'import ldap.filter, ldap.dn' 2>/dev/null") == 0;
}

// Filter and RDN escapes against python-ldap's escape_filter_chars and
// escape_dn_chars.
TEST(Ldap, EscapesAgainstPythonLdap)
{
	if (!have_python_ldap()) {
		GTEST_SKIP() << "python3-ldap missing";
	}
	// Besides the special characters these cover the empty string, non-ASCII bytes, a leading #
	// and blanks at either end, where RDN rules depend on position.
	const char *inputs[] = {
	        "a*b(c)\\d", "",       "plain",  "Smith, John", "#1=2", "x+y<z>;\"q\"", "\xc3\xa9t\xc3\xa9 (x)",
	        " lead",     "trail ", "mid dle"};
	korvi::test::temp_dir dir("ldap");
	HPOOL_CTX *ctx = hpool_init("ldap");
	for (const char *in : inputs) {
		// The input travels through a file, so its quotes and backslashes need no escaping for the
		// shell.
		std::string file = dir.write("in", in);
		std::string py =
		        "/usr/bin/python3 -c 'import sys, ldap.filter as f, ldap.dn as d; s = open(sys.argv[1], "
		        "encoding=\"utf-8\").read(); sys.stdout.write(f.escape_filter_chars(s) + \"\\n\" + "
		        "d.escape_dn_chars(s))' " +
		        file;
		std::string out = korvi::test::command_output(py);
		// The script prints the filter form, a newline and the RDN form. The first newline is the
		// divider because no input contains one.
		size_t nl = out.find('\n');
		ASSERT_NE(nl, std::string::npos);
		char *filter = escape_ldap_string(ctx, in);
		ASSERT_NE(filter, nullptr);
		EXPECT_EQ(filter, out.substr(0, nl)) << in;
		char *rdn = escape_rdn_val_string_alloc(in);
		ASSERT_NE(rdn, nullptr);
		EXPECT_EQ(rdn, out.substr(nl + 1)) << in;
		free(rdn);
	}
	hpool_free(ctx);
}

TEST(Ldap, EscapesAndDebugHook)
{
	HPOOL_CTX *ctx = hpool_init("ldap");
	// A filter escape is a backslash and the character's hex code: * is 2a, the brackets are 28
	// and 29, and the backslash is 5c.
	EXPECT_STREQ(escape_ldap_string(ctx, "a*b(c)\\d"), "a\\2ab\\28c\\29\\5cd");
	EXPECT_STREQ(escape_ldap_string(ctx, ""), "");
	char *r = escape_rdn_val_string_alloc("Smith, John");
	EXPECT_STREQ(r, "Smith\\, John");
	free(r);
	// RDN escapes put a backslash before the character itself; # needs it here because it comes
	// first.
	r = escape_rdn_val_string_alloc("#1=2");
	EXPECT_STREQ(r, "\\#1\\=2");
	free(r);
	hpool_free(ctx);
	korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *mem) { return escape_ldap_string(mem, "(a*)(b*)\\") != nullptr; });

	// Nothing is compared in these steps: they pass if the calls return, with a level hook
	// installed and after the hooks are cleared again.
	init_ldap_debugging();
	korvi::platform::config_hooks hooks{};
	hooks.ldap_debug_level = [] { return 1; };
	korvi::platform::set_config_hooks(hooks);
	init_ldap_debugging();
	korvi::platform::set_config_hooks({});
	init_ldap_debugging();
}

} // namespace
