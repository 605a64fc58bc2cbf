// The client context: defaults, initialisation, freeing, options, the
// accessors' storage rules and the DFS credentials record.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <korvi/param.h>
#include <korvi/smbc.h>

#include "common/temp_dir.h"
#include "smbc/internal.h"

namespace {

using korvi::smbc::initialized_context_count;
using korvi::smbc::module_is_initialized;

intptr_t opt(SMBCCTX *c, const char *name)
{
	return reinterpret_cast<intptr_t>(smbc_option_get(c, (char *)name));
}

void auth_plain(const char *, const char *, char *, int, char *, int, char *, int) {}
void auth_ctx(SMBCCTX *, const char *, const char *, char *, int, char *, int, char *, int) {}

// A context that is freed at the end whatever the test did.
struct owned_ctx {
	SMBCCTX *c = smbc_new_context();
	~owned_ctx()
	{
		if (c != nullptr)
			smbc_free_context(c, 1);
	}
	SMBCCTX *release()
	{
		SMBCCTX *r = c;
		c = nullptr;
		return r;
	}
};

TEST(Context, NewContextHasTheDefaults)
{
	unsetenv("LIBFSXCLIENT_NO_CCACHE");
	owned_ctx o;
	SMBCCTX *c = o.c;
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(smbc_getDebug(c), 0);
	EXPECT_EQ(smbc_getTimeout(c), 20000);
	EXPECT_EQ(smbc_getPort(c), 0);
	EXPECT_EQ(smbc_getNetbiosName(c), nullptr);
	EXPECT_EQ(smbc_getWorkgroup(c), nullptr);
	EXPECT_EQ(smbc_getUser(c), nullptr);
	EXPECT_EQ(opt(c, "use_ccache"), 1);
	EXPECT_EQ(c->flags, uint32_t(SMB_CTX_FLAG_USE_CCACHE));
	EXPECT_EQ(opt(c, "browse_max_lmb_count"), 3);
	EXPECT_EQ(opt(c, "open_share_mode"), SMBC_SHAREMODE_DENY_NONE);
	EXPECT_STREQ(static_cast<char *>(smbc_option_get(c, (char *)"smb_encrypt_level")), "none");
	for (const char *name :
	     {"full_time_names", "urlencode_readdir_entries", "one_share_per_server", "use_kerberos",
	      "fallback_after_kerberos", "no_auto_anonymous_login", "user_data", "auth_function", "smb_encrypt_on"})
		EXPECT_EQ(opt(c, name), 0) << name;
	EXPECT_FALSE(smbc_getOptionCaseSensitive(c));
	EXPECT_FALSE(smbc_getOptionUseNTHash(c));
	EXPECT_EQ(smbc_getFunctionAuthData(c), SMBC_get_auth_data);
	EXPECT_EQ(smbc_getFunctionOpen(c), SMBC_open_ctx);
	EXPECT_EQ(smbc_getFunctionNotify(c), SMBC_notify_ctx);
	EXPECT_EQ(smbc_getFunctionStatVFS(c), SMBC_statvfs_ctx);
	EXPECT_EQ(smbc_getFunctionPurgeCachedServers(c), SMBC_purge_cached_servers);
	EXPECT_EQ(smbc_getFunctionCheckServer(c), SMBC_check_server);

	setenv("LIBFSXCLIENT_NO_CCACHE", "", 1);
	owned_ctx no_ccache;
	unsetenv("LIBFSXCLIENT_NO_CCACHE");
	EXPECT_EQ(opt(no_ccache.c, "use_ccache"), 0);
}

TEST(Context, InitRefusesWhatItMust)
{
	EXPECT_EQ(smbc_init_context(nullptr), nullptr);
	EXPECT_EQ(errno, EBADF);

	owned_ctx none;
	smbc_setFunctionAuthData(none.c, nullptr);
	errno = 0;
	EXPECT_EQ(smbc_init_context(none.c), nullptr);
	EXPECT_EQ(errno, EINVAL);

	for (int level : {101, -1}) {
		owned_ctx o;
		smbc_setDebug(o.c, level);
		errno = 0;
		EXPECT_EQ(smbc_init_context(o.c), nullptr) << level;
		EXPECT_EQ(errno, EINVAL);
	}
	owned_ctx top;
	smbc_setDebug(top.c, 100);
	EXPECT_EQ(smbc_init_context(top.c), top.c);
	smbc_setDebug(top.c, 0);
}

TEST(Context, InitFillsNamesAndRaisesShortTimeouts)
{
	const char *saved_user = getenv("USER");
	std::string keep = saved_user != nullptr ? saved_user : "";
	unsetenv("USER");
	{
		owned_ctx o;
		ASSERT_EQ(smbc_init_context(o.c), o.c);
		EXPECT_STREQ(smbc_getUser(o.c), "guest");
		EXPECT_STREQ(smbc_getNetbiosName(o.c), lp_netbios_name());
		EXPECT_STREQ(smbc_getWorkgroup(o.c), "WORKGROUP");
	}
	setenv("USER", "envuser", 1);
	{
		owned_ctx o;
		smbc_setNetbiosName(o.c, "MINE");
		smbc_setWorkgroup(o.c, "MYWG");
		ASSERT_EQ(smbc_init_context(o.c), o.c);
		EXPECT_STREQ(smbc_getUser(o.c), "envuser");
		EXPECT_STREQ(smbc_getNetbiosName(o.c), "MINE");
		EXPECT_STREQ(smbc_getWorkgroup(o.c), "MYWG");
	}
	if (saved_user != nullptr)
		setenv("USER", keep.c_str(), 1);
	else
		unsetenv("USER");

	const struct {
		int given, after;
	} timeouts[] = {{1, 1000}, {999, 1000}, {0, 0}, {1000, 1000}, {-5, -5}};
	for (const auto &t : timeouts) {
		owned_ctx o;
		smbc_setTimeout(o.c, t.given);
		ASSERT_EQ(smbc_init_context(o.c), o.c);
		EXPECT_EQ(smbc_getTimeout(o.c), t.after) << t.given;
	}
}

TEST(Context, CountsEachInitialisedContextOnceAndShutsTheModuleDownAtZero)
{
	ASSERT_EQ(initialized_context_count(), 0);
	SMBCCTX *a = smbc_new_context();
	SMBCCTX *b = smbc_new_context();
	ASSERT_TRUE(module_is_initialized());
	ASSERT_EQ(smbc_init_context(a), a);
	errno = 1234;
	EXPECT_EQ(smbc_init_context(a), nullptr);
	EXPECT_EQ(errno, 1234);
	EXPECT_EQ(initialized_context_count(), 1);

	// b was never initialised: freeing it leaves a's count alone.
	EXPECT_EQ(smbc_free_context(b, 0), 0);
	EXPECT_EQ(initialized_context_count(), 1);
	EXPECT_TRUE(module_is_initialized());

	EXPECT_EQ(smbc_free_context(a, 0), 0);
	EXPECT_EQ(initialized_context_count(), 0);
	EXPECT_FALSE(module_is_initialized());
	owned_ctx again;
	EXPECT_TRUE(module_is_initialized());
}

// A close slot that takes the handle off the list as the default does.
int closes = 0;
int counting_close(SMBCCTX *c, SMBCFILE *f)
{
	closes++;
	korvi::smbc::list_remove(c->internal->files, f);
	free(f->url);
	free(f);
	return 0;
}

TEST(Context, FreeRefusesWithOpenHandlesUnlessForced)
{
	EXPECT_EQ(smbc_free_context(nullptr, 0), 1);
	EXPECT_EQ(errno, EBADF);

	owned_ctx o;
	ASSERT_EQ(smbc_init_context(o.c), o.c);
	auto *f = static_cast<SMBCFILE *>(calloc(1, sizeof(SMBCFILE)));
	f->url = strdup("smb://srv/share/f");
	f->is_file = true;
	korvi::smbc::list_add_front(o.c->internal->files, f);

	errno = 0;
	EXPECT_EQ(smbc_free_context(o.c, 0), 1);
	EXPECT_EQ(errno, EBUSY);
	EXPECT_EQ(o.c->internal->files, f);

	closes = 0;
	smbc_setFunctionClose(o.c, counting_close);
	EXPECT_EQ(smbc_free_context(o.release(), 1), 0);
	EXPECT_EQ(closes, 1);
}

TEST(Context, ForcedFreeReleasesHandlesAReplacedCloseKept)
{
	owned_ctx o;
	ASSERT_EQ(smbc_init_context(o.c), o.c);
	smbc_setFunctionClose(o.c, [](SMBCCTX *, SMBCFILE *) { return -1; });
	for (int i = 0; i < 3; i++) {
		auto *f = static_cast<SMBCFILE *>(calloc(1, sizeof(SMBCFILE)));
		f->url = strdup("smb://srv/share/f");
		korvi::smbc::list_add_front(o.c->internal->files, f);
	}
	// The leak checker of the sanitizer tree sees what would be left.
	EXPECT_EQ(smbc_free_context(o.release(), 1), 0);
}

TEST(Context, NamedOptions)
{
	owned_ctx o;
	SMBCCTX *c = o.c;
	EXPECT_EQ(smbc_option_get(c, (char *)"debug_to_stderr"), nullptr);
	EXPECT_EQ(opt(c, "debug_stderr"), intptr_t(smbc_getOptionDebugToStderr(c)));
	EXPECT_EQ(smbc_option_get(c, (char *)"no_such_option"), nullptr);
	smbc_option_set(c, (char *)"no_such_option", 1); // ignored

	smbc_option_set(c, (char *)"smb_encrypt_level", "require");
	EXPECT_EQ(smbc_getOptionSmbEncryptionLevel(c), SMBC_ENCRYPTLEVEL_REQUIRE);
	smbc_option_set(c, (char *)"smb_encrypt_level", "mandatory");
	EXPECT_STREQ(static_cast<char *>(smbc_option_get(c, (char *)"smb_encrypt_level")), "require");

	struct {
		const char *name;
		int value;
		intptr_t got;
	} rows[] = {
	        {"full_time_names", 5, 1},           {"open_share_mode", 2, 2},      {"browse_max_lmb_count", 0, 0},
	        {"urlencode_readdir_entries", 9, 1}, {"one_share_per_server", 3, 1}, {"use_kerberos", 1, 1},
	        {"fallback_after_kerberos", 1, 1},   {"use_ccache", 0, 0},           {"no_auto_anonymous_login", 7, 1},
	};
	for (const auto &r : rows) {
		smbc_option_set(c, (char *)r.name, r.value);
		EXPECT_EQ(opt(c, r.name), r.got) << r.name;
	}
	// A share mode the enumeration cannot hold is ignored (the setter's
	// own refusal is tried from C, tests/cabi/smbc.c).
	for (int bad : {100, -1, 8}) {
		smbc_option_set(c, (char *)"open_share_mode", bad);
		EXPECT_EQ(opt(c, "open_share_mode"), 2) << bad;
	}
	EXPECT_EQ(c->flags, uint32_t(SMB_CTX_FLAG_USE_KERBEROS | SMB_CTX_FLAG_FALLBACK_AFTER_KERBEROS |
	                             SMBCCTX_FLAG_NO_AUTO_ANONYMOUS_LOGIN));

	int data = 0;
	smbc_option_set(c, (char *)"user_data", &data);
	EXPECT_EQ(smbc_option_get(c, (char *)"user_data"), &data);
}

TEST(Context, AccessorsStoreAsTheyPromise)
{
	owned_ctx o;
	SMBCCTX *c = o.c;
	// Two of the booleans keep the value given; the others become 0 or 1.
	smbc_setOptionUrlEncodeReaddirEntries(c, 5);
	smbc_setOptionOneSharePerServer(c, 6);
	smbc_setOptionCaseSensitive(c, 7);
	smbc_setOptionUseNTHash(c, 8);
	EXPECT_EQ(smbc_getOptionUrlEncodeReaddirEntries(c), 5);
	EXPECT_EQ(smbc_getOptionOneSharePerServer(c), 6);
	EXPECT_EQ(smbc_getOptionCaseSensitive(c), 1);
	EXPECT_EQ(smbc_getOptionUseNTHash(c), 1);
	smbc_setOptionUseNTHash(c, 0);
	EXPECT_EQ(smbc_getOptionUseNTHash(c), 0);

	smbc_setFunctionAuthData(c, auth_plain);
	smbc_setFunctionAuthDataWithContext(c, auth_ctx);
	EXPECT_EQ(smbc_getFunctionAuthData(c), nullptr);
	EXPECT_EQ(smbc_option_get(c, (char *)"auth_function"), reinterpret_cast<void *>(auth_ctx));
	smbc_setFunctionAuthData(c, auth_plain);
	EXPECT_EQ(smbc_getFunctionAuthDataWithContext(c), nullptr);
	EXPECT_EQ(smbc_option_get(c, (char *)"auth_function"), nullptr);

	smbc_setUser(c, "first");
	smbc_setUser(c, "second");
	EXPECT_STREQ(smbc_getUser(c), "second");
	smbc_setUser(c, nullptr);
	EXPECT_EQ(smbc_getUser(c), nullptr);

	// Nothing crashes on a missing context.
	EXPECT_EQ(smbc_getTimeout(nullptr), 0);
	smbc_setTimeout(nullptr, 5);
	EXPECT_EQ(smbc_getFunctionOpen(nullptr), nullptr);
	EXPECT_EQ(smbc_option_get(nullptr, (char *)"use_ccache"), nullptr);
}

TEST(Context, CredentialsWithFallbackUseTheContextsNames)
{
	owned_ctx o;
	SMBCCTX *c = o.c;
	smbc_setWorkgroup(c, "CTXWG");
	smbc_setUser(c, "ctxuser");
	smbc_setOptionUseKerberos(c, true);
	smbc_set_credentials_with_fallback(c, nullptr, nullptr, nullptr);
	const user_auth_info *info = c->internal->auth_info;
	ASSERT_NE(info, nullptr);
	EXPECT_STREQ(info->domain, "CTXWG");
	EXPECT_STREQ(info->username, "ctxuser");
	EXPECT_STREQ(info->password, "");
	EXPECT_TRUE(info->use_kerberos);
	EXPECT_TRUE(info->use_ccache);

	smbc_set_credentials_with_fallback(c, "", "u", "p");
	EXPECT_STREQ(c->internal->auth_info->domain, "CTXWG");
	EXPECT_STREQ(c->internal->auth_info->password, "p");
	smbc_set_credentials_with_fallback(nullptr, "w", "u", "p");
	EXPECT_NE(smbc_version(), nullptr);
}

TEST(Context, ModuleReadsTheUsersConfigurationFromHome)
{
	ASSERT_FALSE(module_is_initialized());
	korvi::test::temp_dir home("smbc-home");
	ASSERT_EQ(mkdir(home.file(".smb").c_str(), 0700), 0);
	home.write(".smb/smb.conf", "[global]\n\tworkgroup = HOMEWG\n\tnetbios name = HOMEHOST\n");
	const char *saved = getenv("HOME");
	std::string keep = saved != nullptr ? saved : "";
	setenv("HOME", home.path().c_str(), 1);
	{
		owned_ctx o;
		ASSERT_EQ(smbc_init_context(o.c), o.c);
		EXPECT_STREQ(smbc_getWorkgroup(o.c), "HOMEWG");
		EXPECT_STREQ(smbc_getNetbiosName(o.c), "HOMEHOST");
	}
	if (saved != nullptr)
		setenv("HOME", keep.c_str(), 1);
	else
		unsetenv("HOME");
	// The module went down with the last context; the next one reloads.
	EXPECT_FALSE(module_is_initialized());
	owned_ctx o;
	ASSERT_EQ(smbc_init_context(o.c), o.c);
	EXPECT_STREQ(smbc_getWorkgroup(o.c), "WORKGROUP");
}

// A host program's thread table: the count is changed only between its
// lock and unlock of the mutex the module made.
void *count_mutex = nullptr;
int count_locks = 0, count_unlocks = 0, count_mutexes_made = 0;
int create_mutex(const char *name, void **plock, const char *)
{
	auto *m = new pthread_mutex_t;
	pthread_mutex_init(m, nullptr);
	*plock = m;
	if (strcmp(name, "initialized_ctx_count_mutex") == 0) {
		count_mutex = m;
		count_mutexes_made++;
	}
	return 0;
}
int lock_mutex(void *lock, int op, const char *)
{
	if (lock == count_mutex)
		(op == 1 ? count_locks : count_unlocks)++;
	return op == 1 ? pthread_mutex_lock(static_cast<pthread_mutex_t *>(lock))
	               : pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lock));
}
int create_tls(const char *, void **pkey, const char *)
{
	auto *k = new pthread_key_t;
	*pkey = k;
	return pthread_key_create(k, nullptr);
}
int set_tls(void *key, const void *val, const char *)
{
	return pthread_setspecific(*(pthread_key_t *)key, val);
}
void *get_tls(void *key, const char *)
{
	return pthread_getspecific(*(pthread_key_t *)key);
}
const smb_thread_functions table = {create_mutex, nullptr, lock_mutex, create_tls, nullptr, set_tls, get_tls};

void thread_table_child()
{
	if (module_is_initialized() || smb_thread_set_functions(&table) != 0)
		exit(3);
	SMBCCTX *a = smbc_new_context();
	SMBCCTX *b = smbc_new_context();
	if (count_mutex == nullptr || smbc_init_context(a) != a || smbc_init_context(b) != b)
		exit(1);
	int after_init = count_locks;
	smbc_free_context(a, 0);
	smbc_free_context(b, 0);
	if (after_init != 2 || count_locks != 4 || count_unlocks != 4 || module_is_initialized())
		exit(2);
	// the module starts again on the same count mutex
	SMBCCTX *c = smbc_new_context();
	if (c == nullptr || smbc_init_context(c) != c)
		exit(4);
	smbc_free_context(c, 0);
	exit(count_mutexes_made == 1 && count_locks == 6 && count_unlocks == 6 && !module_is_initialized() ? 0 : 5);
}

// In a child process: a thread table stays for the life of the process.
TEST(ContextDeath, ThreadTableGuardsTheCount)
{
	EXPECT_EXIT(thread_table_child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
