// % substitution: every macro, the environment form, unknown letters and
// inserted values holding shell characters.

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include <korvi/param.h>
#include <korvi/platform_general.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"

namespace {

// Runs one substitution on a pool of its own. The result is copied into a std::string before the
// pool goes, because the returned text may live in that pool. A null result becomes the text
// "(null)", so failures can be compared like any other value.
std::string sub(const char *user, const char *domain, const char *text)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *s = hpool_sub_basic(mem, user, domain, text);
	std::string r = s != nullptr ? s : "(null)";
	hpool_free(mem);
	return r;
}

} // namespace

TEST(ParamSubst, Macros)
{
	korvi::test::temp_dir dir("subst");
	// The configuration is an empty file made by the test, so the expected values below do not
	// hang on settings of the host.
	ASSERT_TRUE(lp_load_global(dir.write("empty.conf", "").c_str()));
	const char *host = myhostname();
	ASSERT_NE(host, nullptr);
	// Both names are given in mixed case and expected back in lower case from %L, %N and %m. The
	// false leaves the local name open to later change.
	EXPECT_TRUE(set_local_machine_name("Srv.One", false));
	EXPECT_TRUE(set_remote_machine_name("Client7", false));
	sub_set_socket_ids("::ffff:10.1.2.3", "peer.example", "10.9.9.9");
	// The semicolon must come out of %$(HOMESRV) as an underscore, giving a_b.
	setenv("HOMESRV", "a;b", 1);
	unsetenv("KORVI_UNSET_VAR");
	// A null want stands for the process id, known only at run time. Unterminated, unset and
	// unknown macros must come back exactly as written, and "%Lx" shows that a macro ends after
	// its one letter.
	struct {
		const char *text, *want;
	} cases[] = {
	        {"%U at %D", "joe at DOM"},
	        {"%U/%U", "joe/joe"},
	        {"no macro", "no macro"},
	        {"%I", "10.1.2.3"},
	        {"%i", "10.9.9.9"},
	        {"%L", "srv.one"},
	        {"%Lx", "srv.onex"},
	        {"%N", "srv.one"},
	        {"%m", "client7"},
	        {"%M", "peer.example"},
	        {"%R", "UNKNOWN"},
	        {"%d", nullptr},
	        {"%h", host},
	        {"%v", KORVI_VERSION_TEXT},
	        {"%w", "\\"},
	        {"%$(HOMESRV)", "a_b"},
	        {"%$(HOMESRV", "%$(HOMESRV"},
	        {"%$(KORVI_UNSET_VAR)", "%$(KORVI_UNSET_VAR)"},
	        {"%LOGONSERVER%", "%LOGONSERVER%"},
	        {"%Q stays", "%Q stays"},
	        {"ends with %", "ends with %"},
	};
	// The user is passed as "Joe" and the domain as "dom", while the rows want "joe" and "DOM":
	// the first is lowered and the second raised.
	for (const auto &c : cases) {
		std::string want = c.want != nullptr ? c.want : std::to_string(getpid());
		EXPECT_EQ(sub("Joe", "dom", c.text), want) << c.text;
	}
	// the platform's client architecture; the node number of a node in no cluster
	EXPECT_EQ(sub("u", "d", "%a"), "UNKNOWN");
	set_remote_arch(RA_WINXP);
	EXPECT_EQ(sub("u", "d", "%a"), get_remote_arch_str());
	EXPECT_NE(sub("u", "d", "%a"), "UNKNOWN");
	// The architecture outlives the call that sets it, so it is put back to unknown.
	set_remote_arch(RA_UNKNOWN);
	EXPECT_EQ(sub("u", "d", "%V"), "4294967295");
	// a value from a peer cannot start a macro or reach a shell
	EXPECT_EQ(sub("x$(id);`rm -rf`'\"%U\n", "d", "[%U]"), "[x_(id)__rm -rf____u_]");
	sub_set_socket_ids("", "", "");
	EXPECT_EQ(sub("u", "d", "%I %i"), "0.0.0.0 0.0.0.0");
	// A macro whose value is null fails the whole call and does not expand to nothing. %G fails
	// here too, as it depends on the user.
	EXPECT_EQ(sub(nullptr, "d", "%U"), "(null)");
	EXPECT_EQ(sub(nullptr, "d", "%G"), "(null)");
	EXPECT_EQ(sub("u", nullptr, "%D"), "(null)");
	EXPECT_EQ(sub("korvi-no-such-user", "d", "[%G]"), "[%G]") << "an unknown user leaves the macro";
	EXPECT_EQ(sub("u", "d", nullptr), "(null)");
	// The text changes with the clock, so its layout is checked: YYYY/MM/DD HH:MM:SS is 19
	// characters long, with a slash at index 4 and a colon at 13.
	std::string t = sub("u", "d", "%T");
	EXPECT_EQ(t.size(), 19u) << t;
	EXPECT_EQ(t[4], '/');
	EXPECT_EQ(t[13], ':');

	char buf[8] = "%U%U%U";
	// The buffer is expanded in place and cut to fit: "abcabcabc" needs ten bytes with its
	// terminator, so seven characters and the terminator remain.
	standard_sub_basic("abc", "d", buf, sizeof(buf));
	EXPECT_STREQ(buf, "abcabca");

	sub_set_smb_name(" HOST1$ ");
	// With these fields empty, get_current_username falls back to the stored smb name, which comes
	// back trimmed and lowered but with its trailing $.
	set_current_user_info("", "", "");
	EXPECT_STREQ(get_current_username(), "host1$");
	sub_set_smb_name("A*B");
	EXPECT_STREQ(get_current_username(), "a_b");
	// Once a name is set as permanent, a later call still returns true but changes nothing. These
	// steps must therefore follow the %L and %N cases.
	EXPECT_TRUE(set_local_machine_name("perm", true));
	EXPECT_TRUE(set_local_machine_name("other", false));
	EXPECT_STREQ(get_local_machine_name(), "perm");

	HPOOL_CTX *mem = hpool_new(nullptr);
	// A gid of (gid_t)-1 yields NO_GROUP from %G.
	EXPECT_STREQ(hpool_sub_specified(mem, "%G/%U/%D", "ann", nullptr, "DOM", 0, (gid_t)-1), "NO_GROUP/ann/DOM");
	hpool_free(mem);
}

// The names may be handed back from the fields they are stored in.
TEST(ParamSubst, CurrentUserInfoFromItsOwnFields)
{
	set_current_user_info("ann", "ann_unix", "DOM");
	set_current_user_info(current_user_info.smb_name, current_user_info.unix_name, current_user_info.domain);
	EXPECT_STREQ(current_user_info.smb_name, "ann");
	EXPECT_STREQ(current_user_info.unix_name, "ann_unix");
	EXPECT_STREQ(current_user_info.domain, "DOM");
	// Crossed over, each read before any is written.
	set_current_user_info(current_user_info.domain, current_user_info.smb_name, current_user_info.unix_name);
	// Writing the fields one by one would go wrong here: smb_name would become "DOM" first, and
	// unix_name would then read "DOM" in place of "ann".
	EXPECT_STREQ(current_user_info.smb_name, "DOM");
	EXPECT_STREQ(current_user_info.unix_name, "ann");
	EXPECT_STREQ(current_user_info.domain, "ann_unix");
	EXPECT_STREQ(get_current_username(), "DOM");
	// The stored smb name handed back while the fields are empty.
	set_current_user_info("", "", "");
	sub_set_smb_name("bob");
	set_current_user_info(get_current_username(), get_current_username(), nullptr);
	EXPECT_STREQ(current_user_info.smb_name, "bob");
	EXPECT_STREQ(current_user_info.unix_name, "bob");
	EXPECT_STREQ(current_user_info.domain, "");
	set_current_user_info("", "", "");
}

// An unterminated "%$(" is reported once per value, not once for each later
// "%$(" with the rest of the value quoted again each time.
TEST(ParamSubst, UnterminatedEnvironmentLoggedOnce)
{
	// No closing bracket occurs anywhere, so there are 2001 openings in a value of 10009
	// characters.
	std::string text = "a %$(HOME";
	for (int i = 0; i < 2000; i++)
		text += " %$(X";
	std::string out;
	size_t logged = 0;
	{
		korvi::test::LogCapture log;
		out = sub("u", "d", text.c_str());
		// Stepping one past the start of a match keeps find from returning the same match again.
		for (size_t at = 0; (at = log.text.find("Unterminated environment variable", at)) != std::string::npos; at++)
			logged++;
		// The bound leaves room to quote the value once. Quoting the rest at each opening would
		// run to about ten million characters.
		EXPECT_LT(log.text.size(), 2 * text.size());
	}
	EXPECT_EQ(out, text);
	EXPECT_EQ(logged, 1u);
}

TEST(ParamSubst, LpStringTrimsOuterQuotes)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	EXPECT_STREQ(lp_string(mem, "\"word\""), "word");
	// The outer quotes belong to two separate words; stripping them would leave a" "b.
	EXPECT_STREQ(lp_string(mem, "\"a\" \"b\""), "\"a\" \"b\"");
	EXPECT_EQ(lp_string(mem, nullptr), nullptr);
	hpool_free(mem);
}

TEST(ParamSubst, SurvivesAllocationFailures)
{
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true; // case conversion keeps its buffer when shrinking it fails
	korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *mem) {
		        char *s = hpool_sub_basic(mem, "user", "dom", "%U@%D on %L %$(HOME) %I");
		        return s != nullptr;
	        },
	        nullptr, opts);
}

TEST(ParamSubst, AdvancedSet)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	// %u gives the connected user and %U the name passed as "joe". %g and %H rely on the system's
	// accounts: group 0 must be called root and root's home must be /root.
	char *s = hpool_sub_advanced(mem, "root", "root", "/srv/x", 0, "joe", "dom", "%S|%P|%u|%g|%H|%p|%U");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "root|/srv/x|root|root|/root|/root|joe");
	// Six bytes hold five characters and the terminator, so "abcabc" loses its last letter.
	char buf[6] = "%S%S";
	standard_sub_advanced("abc", "u", "/", 0, "u", "d", buf, sizeof(buf));
	EXPECT_STREQ(buf, "abcab");
	hpool_free(mem);
}
