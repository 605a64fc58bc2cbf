#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <korvi/platform_uid.h>

namespace {

constexpr uid_t kNobody = 65534;

TEST(Uid, InitialIdsAndModes)
{
	sec_init();
	uid_t first = sec_initial_uid();
	EXPECT_EQ(first, geteuid());
	EXPECT_EQ(sec_initial_gid(), getegid());
	sec_init();
	EXPECT_EQ(sec_initial_uid(), first);
	EXPECT_TRUE(root_mode());
	EXPECT_EQ(non_root_mode(), first != 0);
	EXPECT_EQ(is_setuid_root(), geteuid() == 0 && getuid() != 0);
	errno = 0;
	EXPECT_EQ(set_thread_credentials(1, 1, 0, nullptr), -1);
	EXPECT_EQ(errno, ENOSYS);
}

// Each switch runs in a child so the test process keeps its ids.
TEST(Uid, TemporarySwitchAndRestore)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root";
	}
	EXPECT_EXIT(
	        {
		        sec_init();
		        save_re_uid();
		        set_effective_uid(kNobody);
		        if (geteuid() != kNobody || getuid() != 0 || root_mode()) {
			        _exit(2);
		        }
		        restore_re_uid();
		        if (geteuid() != 0 || getuid() != 0 || !root_mode()) {
			        _exit(3);
		        }
		        save_re_gid();
		        set_effective_gid(kNobody);
		        if (getegid() != kNobody) {
			        _exit(4);
		        }
		        restore_re_gid();
		        if (getegid() != 0) {
			        _exit(5);
		        }
		        // Real and effective both to the former effective id.
		        set_effective_uid(kNobody);
		        set_re_uid();
		        _exit(getuid() == kNobody && geteuid() == kNobody ? 0 : 6);
	        },
	        ::testing::ExitedWithCode(0), "");
}

TEST(Uid, PermanentSwitchCannotBeUndone)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root";
	}
	EXPECT_EXIT(
	        {
		        become_user_permanently(kNobody, kNobody);
		        if (getuid() != kNobody || geteuid() != kNobody || getgid() != kNobody) {
			        _exit(2);
		        }
		        gain_root_privilege();
		        _exit(geteuid() == kNobody ? 0 : 3);
	        },
	        ::testing::ExitedWithCode(0), "");
}

// A process without root: the root steps of the restore and of set_re_uid
// are refused gains, and the ids they lead back to are already in place.
TEST(Uid, UnprivilegedRestoreKeepsRunning)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root to become another user";
	}
	EXPECT_EXIT(
	        {
		        become_user_permanently(kNobody, kNobody);
		        save_re_uid();
		        restore_re_uid();
		        if (getuid() != kNobody || geteuid() != kNobody) {
			        _exit(2);
		        }
		        set_re_uid();
		        _exit(getuid() == kNobody && geteuid() == kNobody ? 0 : 3);
	        },
	        ::testing::ExitedWithCode(0), "");
}

// A refused drop does not return to the caller.
TEST(UidDeathTest, RefusedDropPanics)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root";
	}
	EXPECT_DEATH(
	        {
		        become_user_permanently(kNobody, kNobody);
		        set_effective_uid(12345);
		        _exit(0);
	        },
	        "set_effective_uid");
	EXPECT_DEATH(
	        {
		        become_user_permanently(kNobody, kNobody);
		        restore_re_gid();
		        set_effective_gid(12345);
		        _exit(0);
	        },
	        "set_effective_gid|restore_re_gid");
}

} // namespace
