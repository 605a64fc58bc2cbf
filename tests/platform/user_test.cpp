#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <korvi/hpool.h>
#include <korvi/platform_user.h>
#include <korvi/util_memcache.h>

#include "platform/hooks.h"

namespace {

// Test users in the system's password database, made with useradd and
// removed afterwards; needs root.
// Names carry the process id: test processes run side by side.
std::string alice, bob;

std::string upper(std::string s)
{
	for (auto &c : s) {
		c = (char)toupper((unsigned char)c);
	}
	return s;
}

int sh(const std::string &cmd)
{
	return system(cmd.c_str());
}

class SystemUsers : public ::testing::Test {
protected:
	static bool made;
	static void SetUpTestSuite()
	{
		if (geteuid() != 0 || system("command -v useradd >/dev/null") != 0) {
			return;
		}
		alice = "kva" + std::to_string(getpid());
		bob = "Kvb" + std::to_string(getpid());
		made = sh("useradd -M -d /nonexistent/" + alice + " " + alice) == 0 &&
		       sh("useradd --badname -M -d /nonexistent/" + bob + " " + bob) == 0;
	}
	static void TearDownTestSuite()
	{
		if (made) {
			sh("userdel " + alice + "; userdel " + bob);
		}
	}
	void SetUp() override
	{
		if (!made) {
			GTEST_SKIP() << "cannot add test users";
		}
		memcache_set_global(memcache_init(nullptr, 0));
		ctx = hpool_init("users");
	}
	void TearDown() override
	{
		hpool_free(ctx);
		memcache_set_global(nullptr);
		korvi::platform::set_config_hooks({});
	}
	HPOOL_CTX *ctx = nullptr;
};
bool SystemUsers::made = false;

TEST_F(SystemUsers, LowerCaseStepAndCache)
{
	struct passwd *pw = Get_Pwnam_alloc(ctx, upper(alice).c_str());
	ASSERT_NE(pw, nullptr);
	EXPECT_EQ(pw->pw_name, alice);
	EXPECT_EQ(hpool_parent(pw), ctx);

	// Gone from the system, still answered by the cache until flushed.
	sh("userdel " + alice);
	pw = Get_Pwnam_alloc(ctx, alice.c_str());
	ASSERT_NE(pw, nullptr);
	EXPECT_EQ(pw->pw_dir, "/nonexistent/" + alice);
	flush_pwnam_cache();
	EXPECT_EQ(Get_Pwnam_alloc(ctx, alice.c_str()), nullptr);
	sh("useradd -M -d /nonexistent/" + alice + " " + alice);
	std::string mixed = alice;
	mixed[0] = (char)toupper(mixed[0]);
	char *home = get_user_home_dir(ctx, mixed.c_str());
	ASSERT_NE(home, nullptr);
	EXPECT_EQ(home, "/nonexistent/" + alice);
	EXPECT_EQ(hpool_parent(home), ctx);
}

TEST_F(SystemUsers, LetterCombinationsFollowUsernameLevel)
{
	EXPECT_EQ(Get_Pwnam_alloc(ctx, upper(bob).c_str()), nullptr);
	korvi::platform::config_hooks hooks{};
	hooks.username_level = [] { return 1; };
	korvi::platform::set_config_hooks(hooks);
	char work[256];
	snprintf(work, sizeof(work), "%s", upper(bob).c_str());
	struct passwd *pw = Get_Pwnam_internals(ctx, upper(bob).c_str(), work);
	ASSERT_NE(pw, nullptr);
	EXPECT_EQ(pw->pw_name, bob);
	EXPECT_EQ(work, bob);
	// Exactly as given also works at level 0.
	korvi::platform::set_config_hooks({});
	EXPECT_NE(Get_Pwnam_alloc(ctx, bob.c_str()), nullptr);
}

TEST(Users, EmptyAndUnknownNames)
{
	EXPECT_EQ(Get_Pwnam_alloc(nullptr, ""), nullptr);
	EXPECT_EQ(Get_Pwnam_alloc(nullptr, nullptr), nullptr);
	EXPECT_EQ(get_user_home_dir(nullptr, "no-such-korvi-user"), nullptr);
	char work[256] = "";
	EXPECT_EQ(Get_Pwnam_internals(nullptr, "x", work), nullptr);
	// A name longer than the work buffer is cut, not overrun.
	std::string longname(400, 'q');
	EXPECT_EQ(Get_Pwnam_alloc(nullptr, longname.c_str()), nullptr);
}

TEST(FsvdShim, EmptyHooksAndInstalledOnes)
{
	become_root();
	unbecome_root();
	EXPECT_FALSE(change_to_root_user());
	EXPECT_FALSE(become_authenticated_pipe_user(nullptr));
	EXPECT_FALSE(unbecome_authenticated_pipe_user());
	cancel_pending_lock_requests_by_fid(nullptr, nullptr, NORMAL_CLOSE);
	send_stat_cache_delete_message(nullptr, "x");
	contend_level2_oplocks_begin(nullptr, LEVEL2_CONTEND_WRITE);
	contend_level2_oplocks_end(nullptr, LEVEL2_CONTEND_WRITE);
	EXPECT_EXIT(exit_server_cleanly("bye"), ::testing::ExitedWithCode(0), "");
	EXPECT_EXIT(exit_server("bye"), ::testing::ExitedWithCode(1), "");

	static int roots;
	struct fsvd_shim shim;
	memset(&shim, 0, sizeof(shim));
	shim.become_root = [] { roots++; };
	shim.change_to_root_user = [] { return true; };
	shim.exit_server_cleanly = [](const char *) { _exit(7); };
	set_fsvd_shim(&shim);
	become_root();
	EXPECT_EQ(roots, 1);
	EXPECT_TRUE(change_to_root_user());
	EXPECT_EXIT(exit_server_cleanly("bye"), ::testing::ExitedWithCode(7), "");
	set_fsvd_shim(nullptr);
	become_root();
	EXPECT_EQ(roots, 1);
}

} // namespace
