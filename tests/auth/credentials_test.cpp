// The credentials object: levels, parsing, guessing from the environment
// and files, callbacks, principal derivation, and that no copy of a
// replaced or freed password stays in memory.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/gen/ndr_samr.h>
#include <korvi/param.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "auth/credentials_internal.h"
#include "common/alloc_fail.h"
#include "common/temp_dir.h"

namespace {

struct creds_fixture : ::testing::Test {
	HPOOL_CTX *mem = hpool_init("creds");
	struct cli_credentials *c = cli_credentials_init(mem);
	void TearDown() override { hpool_free(mem); }
	std::string s(const char *v) { return v != nullptr ? v : "(null)"; }
};

using Credentials = creds_fixture;

TEST_F(Credentials, ParseForms)
{
	struct row {
		const char *text;
		const char *user, *domain, *password, *principal, *realm;
		bool anonymous;
	} rows[] = {
	        {"DOM\\alice%pw%with%percent", "alice", "DOM", "pw%with%percent", nullptr, nullptr, false},
	        {"dom/alice", "alice", "DOM", nullptr, nullptr, nullptr, false},
	        {"alice@realm.example", nullptr, nullptr, nullptr, "alice@realm.example", "REALM.EXAMPLE", false},
	        {"bob%secret", "bob", nullptr, "secret", nullptr, nullptr, false},
	        {"%", "", "", nullptr, nullptr, nullptr, true},
	};
	for (const auto &r : rows) {
		struct cli_credentials *x = cli_credentials_init(mem);
		cli_credentials_parse_string(x, r.text, OBTAINED_SPECIFIED);
		EXPECT_EQ(s(x->username), s(r.user)) << r.text;
		EXPECT_EQ(s(x->domain), s(r.domain)) << r.text;
		EXPECT_EQ(s(x->password), s(r.password)) << r.text;
		EXPECT_EQ(s(x->principal), s(r.principal)) << r.text;
		EXPECT_EQ(s(x->realm), s(r.realm)) << r.text;
		if (r.user != nullptr) {
			EXPECT_EQ(cli_credentials_is_anonymous(x), r.anonymous) << r.text;
		}
	}
}

TEST_F(Credentials, LevelsDecide)
{
	EXPECT_TRUE(cli_credentials_set_username(c, "a", OBTAINED_ENVIRONMENT));
	EXPECT_TRUE(cli_credentials_set_username(c, "b", OBTAINED_ENVIRONMENT));
	EXPECT_FALSE(cli_credentials_set_username(c, "c", OBTAINED_NONE));
	EXPECT_STREQ(cli_credentials_get_username(c), "b");
	EXPECT_FALSE(cli_credentials_set_username_callback(c, [](struct cli_credentials *) { return "cb"; }));

	// A configured workgroup stays a default: a callback still replaces it.
	struct loadparm_context *lp = loadparm_init(mem);
	EXPECT_TRUE(lpcfg_do_global_parameter(lp, "workgroup", "CONFWG"));
	cli_credentials_set_conf(c, lp);
	EXPECT_EQ(c->domain_obtained, OBTAINED_NONE);
	EXPECT_TRUE(cli_credentials_set_domain_callback(c, [](struct cli_credentials *) { return "CBDOM"; }));
	EXPECT_STREQ(cli_credentials_get_domain(c), "CBDOM");
	EXPECT_EQ(c->domain_obtained, OBTAINED_CALLBACK_RESULT);

	// Kerberos material below a new user name's level is dropped.
	c->ccache = hpool_new(c);
	c->ccache_obtained = OBTAINED_FILE;
	cli_credentials_set_username(c, "u", OBTAINED_SPECIFIED);
	EXPECT_EQ(c->ccache, nullptr);
	EXPECT_EQ(c->ccache_min_obtained, OBTAINED_SPECIFIED);
}

TEST_F(Credentials, PrincipalAndNtlmName)
{
	cli_credentials_set_username(c, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_domain(c, "D", OBTAINED_SPECIFIED);
	cli_credentials_set_realm(c, "R", OBTAINED_ENVIRONMENT);
	enum credentials_obtained lvl;
	EXPECT_STREQ(cli_credentials_get_principal_and_obtained(c, mem, &lvl), "alice@D");
	EXPECT_EQ(lvl, OBTAINED_SPECIFIED);
	cli_credentials_set_realm(c, "R", OBTAINED_SPECIFIED);
	EXPECT_STREQ(cli_credentials_get_principal_and_obtained(c, mem, &lvl), "alice@R");

	struct cli_credentials *p = cli_credentials_init(mem);
	cli_credentials_set_principal(p, "bob@R", OBTAINED_SPECIFIED);
	cli_credentials_set_username(p, "alice", OBTAINED_ENVIRONMENT);
	cli_credentials_set_domain(p, "DOM", OBTAINED_ENVIRONMENT);
	const char *u, *d;
	cli_credentials_get_ntlm_username_domain(p, mem, &u, &d);
	EXPECT_STREQ(u, "bob@R");
	EXPECT_STREQ(d, "");
	cli_credentials_set_username(p, "alice", OBTAINED_SPECIFIED);
	cli_credentials_get_ntlm_username_domain(p, mem, &u, &d);
	EXPECT_STREQ(u, "alice");
	EXPECT_STREQ(d, "DOM");
	EXPECT_STREQ(cli_credentials_get_unparsed_name(p, mem), "DOM\\alice");
}

int g_calls = 0;

TEST_F(Credentials, PasswordCallbackRetries)
{
	g_calls = 0;
	ASSERT_TRUE(cli_credentials_set_password_callback(c, [](struct cli_credentials *x) {
		// Reading its own item inside the callback gives the unset value
		// (the first time; later the earlier answer) and does not recurse.
		if (g_calls++ == 0) {
			EXPECT_EQ(cli_credentials_get_password(x), nullptr);
		}
		return "tried";
	}));
	EXPECT_STREQ(cli_credentials_get_password(c), "tried");
	EXPECT_TRUE(cli_credentials_wrong_password(c));
	cli_credentials_get_password(c);
	EXPECT_TRUE(cli_credentials_wrong_password(c));
	cli_credentials_get_password(c);
	EXPECT_FALSE(cli_credentials_wrong_password(c));
	cli_credentials_get_password(c);
	EXPECT_EQ(g_calls, 3);
}

TEST_F(Credentials, GuessFromEnvironmentAndFiles)
{
	korvi::test::temp_dir dir("creds");
	std::string pwfile = dir.path() + "/pw";
	FILE *f = fopen(pwfile.c_str(), "w");
	fputs("filepass\nsecond line\n", f);
	fclose(f);

	struct env_case {
		const char *user, *passwd, *passwd_file;
		const char *want_user, *want_password;
	} rows[] = {
	        {"alice%envpass", nullptr, nullptr, "alice", "envpass"},
	        {"alice", "frompasswd", nullptr, "alice", "frompasswd"},
	        // A file outranks the environment.
	        {"alice", "frompasswd", pwfile.c_str(), "alice", "filepass"},
	};
	for (const auto &r : rows) {
		std::string user = r.user;
		setenv("USER", user.c_str(), 1);
		unsetenv("LOGNAME");
		r.passwd ? setenv("PASSWD", r.passwd, 1) : unsetenv("PASSWD");
		r.passwd_file ? setenv("PASSWD_FILE", r.passwd_file, 1) : unsetenv("PASSWD_FILE");
		unsetenv("PASSWD_FD");
		struct cli_credentials *x = cli_credentials_init(mem);
		cli_credentials_set_kerberos_state(x, KERBEROS_DISABLED);
		cli_credentials_guess(x, nullptr);
		EXPECT_STREQ(cli_credentials_get_username(x), r.want_user) << r.user;
		EXPECT_STREQ(cli_credentials_get_password(x), r.want_password) << r.user;
		// The password left the environment.
		EXPECT_STREQ(getenv("USER"), r.want_user);
	}
	unsetenv("PASSWD");
	unsetenv("PASSWD_FILE");

	// PASSWD_FD: a carriage return is part of the password; nothing is an error.
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ASSERT_EQ(write(fds[1], "sixchr\r\n", 8), 8);
	close(fds[1]);
	setenv("PASSWD_FD", std::to_string(fds[0]).c_str(), 1);
	struct cli_credentials *x = cli_credentials_init(mem);
	cli_credentials_guess(x, nullptr);
	EXPECT_STREQ(cli_credentials_get_password(x), "sixchr\r");
	EXPECT_EQ(x->password_obtained, OBTAINED_FILE);
	close(fds[0]);
	unsetenv("PASSWD_FD");
	ASSERT_EQ(pipe(fds), 0);
	close(fds[1]);
	EXPECT_FALSE(cli_credentials_parse_password_fd(x, fds[0], OBTAINED_SPECIFIED));
	close(fds[0]);

	// A credentials file, each name case- and space-insensitive.
	std::string cf = dir.path() + "/creds";
	f = fopen(cf.c_str(), "w");
	fputs("username = carol\nPassWord =\t p=w\ndomain=dom\nignored line\n", f);
	fclose(f);
	struct cli_credentials *y = cli_credentials_init(mem);
	ASSERT_TRUE(cli_credentials_parse_file(y, cf.c_str(), OBTAINED_SPECIFIED));
	EXPECT_STREQ(cli_credentials_get_username(y), "carol");
	EXPECT_STREQ(cli_credentials_get_password(y), "p=w");
	EXPECT_STREQ(cli_credentials_get_domain(y), "DOM");
	EXPECT_FALSE(cli_credentials_parse_file(y, (dir.path() + "/missing").c_str(), OBTAINED_SPECIFIED));
}

bool contains(const void *hay, size_t n, const char *needle)
{
	return memmem(hay, n, needle, strlen(needle)) != nullptr;
}

TEST(CredentialsSecrets, NoCopyAfterReplaceOrFree)
{
	const size_t pool_size = 64 * 1024;
	HPOOL_CTX *top = hpool_init("secrets");
	void *pool = hpool_pool(top, pool_size);
	ASSERT_NE(pool, nullptr);
	struct cli_credentials *c = cli_credentials_init(pool);
	cli_credentials_set_username(c, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_domain(c, "D", OBTAINED_SPECIFIED);
	cli_credentials_parse_string(c, "D\\alice%Old-Secret-77", OBTAINED_SPECIFIED);
	struct samr_Password *h = cli_credentials_get_nt_hash(c, pool);
	ASSERT_NE(h, nullptr);
	uint8_t hash[16];
	memcpy(hash, h->hash, 16);
	hpool_free(h);
	ASSERT_TRUE(contains(pool, pool_size, "Old-Secret-77"));
	cli_credentials_set_password(c, "New-Secret-88", OBTAINED_SPECIFIED);
	EXPECT_FALSE(contains(pool, pool_size, "Old-Secret-77"));
	EXPECT_EQ(memmem(pool, pool_size, hash, 16), nullptr);
	struct samr_Password nh;
	memset(nh.hash, 0x5c, 16);
	cli_credentials_set_nt_hash(c, &nh, OBTAINED_SPECIFIED);
	EXPECT_FALSE(contains(pool, pool_size, "New-Secret-88"));
	hpool_free(c);
	uint8_t pattern[16];
	memset(pattern, 0x5c, 16);
	EXPECT_EQ(memmem(pool, pool_size, pattern, 16), nullptr);
	hpool_free(top);
}

} // namespace

namespace {

TEST(CredentialsAlloc, ParseAndGuessUnderAllocationFailures)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		struct cli_credentials *c = cli_credentials_init(mem);
		if (c == nullptr)
			return false;
		cli_credentials_parse_string(c, "DOM\\alice%secret", OBTAINED_SPECIFIED);
		bool ok = c->username != nullptr && c->domain != nullptr && c->password != nullptr;
		char *name = ok ? cli_credentials_get_unparsed_name(c, mem) : nullptr;
		ok = ok && name != nullptr && strcmp(name, "DOM\\alice") == 0;
		if (!ok)
			hpool_free(c);
		hpool_free(name);
		return ok;
	});
}

} // namespace
