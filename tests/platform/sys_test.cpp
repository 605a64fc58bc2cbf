/*
 * Compares the system call wrappers with what the running system itself reports: stat and id serve
 * as references, and sys_popen starts real children. Birth time rules are checked on a hand-made
 * struct stat, where the times can be chosen freely. The group test needs root, because its
 * fixture adds two groups and a user to the host before the test and deletes them afterwards;
 * without them it is skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/platform_sys.h>

#include "common/alloc_fail.h"
#include "common/command.h"
#include "common/temp_dir.h"

using korvi::test::command_output;
using korvi::test::temp_dir;

namespace {

TEST(SysStat, DirectorySizeAndBirthTimeAgainstStat)
{
	temp_dir dir("stat");
	std::string file = dir.write("f", "hello");
	struct stat_ex sx;
	ASSERT_EQ(sys_stat(dir.path().c_str(), &sx, false), 0);
	// A directory's size is given as 0, whatever the file system stores for it.
	EXPECT_EQ(sx.st_ex_size, 0);
	EXPECT_TRUE(S_ISDIR(sx.st_ex_mode));
	ASSERT_EQ(sys_stat(file.c_str(), &sx, true), 0);
	EXPECT_EQ(sx.st_ex_size, 5);

	// stat prints 0 for %W when the birth time is unknown.
	long w = std::stol(command_output("stat -c %W " + file));
	if (w == 0) {
		// No birth time on this file system: the earliest of the others.
		EXPECT_TRUE(sx.st_ex_calculated_birthtime);
	} else {
		EXPECT_FALSE(sx.st_ex_calculated_birthtime);
		EXPECT_EQ(sx.st_ex_btime.tv_sec, w);
	}
	struct stat_ex fsx;
	int fd = open(file.c_str(), O_RDONLY);
	ASSERT_EQ(sys_fstat(fd, &fsx, false), 0);
	close(fd);
	EXPECT_EQ(fsx.st_ex_btime.tv_sec, sx.st_ex_btime.tv_sec);
	EXPECT_EQ(fsx.st_ex_ino, sx.st_ex_ino);

	symlink(file.c_str(), dir.file("link").c_str());
	// lstat describes the link itself and does not follow it to the file.
	ASSERT_EQ(sys_lstat(dir.file("link").c_str(), &sx, false), 0);
	EXPECT_TRUE(S_ISLNK(sx.st_ex_mode));

	// The fill pattern shows up any write to the structure: a failed call must leave it byte for
	// byte as it was.
	memset(&sx, 0x5a, sizeof(sx));
	struct stat_ex before = sx;
	errno = 0;
	EXPECT_EQ(sys_stat(dir.file("missing").c_str(), &sx, false), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(memcmp(&sx, &before, sizeof(sx)), 0);
}

TEST(SysStat, CalculatedBirthTime)
{
	struct stat st;
	memset(&st, 0, sizeof(st));
	st.st_mode = S_IFREG | 0644;
	// The earliest of the three times becomes the birth time, here the modification time,
	// nanoseconds included.
	st.st_atim = {300, 0};
	st.st_mtim = {200, 5};
	st.st_ctim = {250, 0};
	struct stat_ex sx;
	init_stat_ex_from_stat(&sx, &st, false);
	EXPECT_TRUE(sx.st_ex_calculated_birthtime);
	EXPECT_EQ(sx.st_ex_btime.tv_sec, 200);
	EXPECT_EQ(sx.st_ex_btime.tv_nsec, 5);

	// An access time of 0 counts as not set; otherwise it would win as the earliest.
	st.st_atim = {0, 0};
	init_stat_ex_from_stat(&sx, &st, false);
	EXPECT_EQ(sx.st_ex_btime.tv_sec, 200);

	// As long as the birth time is calculated, an earlier modification time pulls it along, here
	// from 200 to 100. Setting it outright to 50 clears the flag, and the later change to 10 no
	// longer moves it.
	update_stat_ex_mtime(&sx, {100, 0});
	EXPECT_EQ(sx.st_ex_btime.tv_sec, 100);
	update_stat_ex_create_time(&sx, {50, 0});
	EXPECT_FALSE(sx.st_ex_calculated_birthtime);
	update_stat_ex_mtime(&sx, {10, 0});
	EXPECT_EQ(sx.st_ex_btime.tv_sec, 50);
	EXPECT_EQ(sx.st_ex_mtime.tv_sec, 10);
}

TEST(Sys, SmallWrappersAndStubs)
{
	// The major number is the second byte. The minor number keeps all other bits where they are,
	// so 0x51234 gives 0x50034.
	EXPECT_EQ(unix_dev_major(0x1234), 0x12u);
	EXPECT_EQ(unix_dev_minor(0x1234), 0x34u);
	EXPECT_EQ(unix_dev_minor(0x51234), 0x50034u);
	EXPECT_GE(groups_max(), 16);
	errno = 0;
	// Two ways to report an error: this call returns the code and leaves errno alone, the next one
	// returns -1 and sets errno.
	EXPECT_EQ(sys_posix_fallocate(0, 0, 1), ENOSYS);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(sys_fallocate(0, 0, 0, 1), -1);
	EXPECT_EQ(errno, ENOSYS);
	EXPECT_EQ(sys_fdopendir(0), nullptr);
	EXPECT_EQ(errno, ENOSYS);
	kernel_flock(0, 0, 0);
	set_effective_capability(0);
	drop_effective_capability(0);
	char *wd = sys_getwd();
	ASSERT_NE(wd, nullptr);
	char buf[4096];
	EXPECT_STREQ(wd, getcwd(buf, sizeof(buf)));
	free(wd);
	// The same seed must give the same first number.
	sys_srandom(7);
	long a = sys_random();
	sys_srandom(7);
	EXPECT_EQ(sys_random(), a);
	// Standard input has to be open for this call to succeed.
	int fl = sys_fcntl_long(0, F_GETFD, 0);
	EXPECT_GE(fl, 0);
	EXPECT_EQ(sys_fcntl_ptr(-1, F_GETFL, nullptr), -1);
}

// Reads until end of file, which a pipe reports only once every copy of its write end is closed. A
// read error ends the loop too.
std::string read_all(int fd)
{
	std::string out;
	char buf[256];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		out.append(buf, (size_t)n);
	}
	return out;
}

TEST(SysPopen, RunsWithoutShell)
{
	// Runs of blanks and tabs split the command into words. With no shell in between, $HOME and ;x
	// reach echo as plain text, and echo joins its words with single blanks.
	int fd = sys_popen("/bin/echo a\tb   $HOME;x");
	ASSERT_GE(fd, 0);
	EXPECT_EQ(read_all(fd), "a b $HOME;x\n");
	int status = sys_pclose(fd);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);

	errno = 0;
	EXPECT_EQ(sys_popen(""), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(sys_popen(" \t "), -1);
	EXPECT_EQ(errno, EINVAL);

	// No search of PATH: the child cannot run "echo".
	fd = sys_popen("echo hi");
	ASSERT_GE(fd, 0);
	// Starting the child still succeeds; the failed exec shows only as empty output and exit
	// status 127.
	EXPECT_EQ(read_all(fd), "");
	status = sys_pclose(fd);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 127);
	// The first close gave up the entry for this descriptor, so a second one finds no child to
	// wait for.
	EXPECT_EQ(sys_pclose(fd), -1);

	// Two streams at once: the second child does not hold the first's end.
	int f1 = sys_popen("/bin/echo one");
	int f2 = sys_popen("/bin/echo two");
	EXPECT_EQ(read_all(f1), "one\n");
	EXPECT_EQ(read_all(f2), "two\n");
	EXPECT_EQ(sys_pclose(f1), 0);
	EXPECT_EQ(sys_pclose(f2), 0);
}

// Names carry the process id: test processes run side by side.
std::string grp_user;

// The accounts are made once for the suite, so the names and the flag are static. made is true
// only if every command of the setup succeeded, and both the skip and the removal depend on it.
class GroupUser : public ::testing::Test {
protected:
	static bool made;
	static std::string g1, g2;
	static void SetUpTestSuite()
	{
		if (geteuid() != 0) {
			return;
		}
		std::string id = std::to_string(getpid());
		grp_user = "kvu" + id;
		g1 = "kvg1" + id;
		g2 = "kvg2" + id;
		made = system(("groupadd " + g1 + " && groupadd " + g2 + " && useradd -M -G " + g1 + "," + g2 + " " +
		               grp_user)
		                      .c_str()) == 0;
	}
	static void TearDownTestSuite()
	{
		if (made) {
			// Semicolons let each removal run even if the one before it failed. The last one names
			// the user's own group, which userdel may already have deleted, so its message is
			// dropped.
			system(("userdel " + grp_user + "; groupdel " + g1 + "; groupdel " + g2 + "; groupdel " +
			        grp_user + " 2>/dev/null")
			               .c_str());
		}
	}
	void SetUp() override
	{
		if (!made) {
			GTEST_SKIP() << "cannot add a test user";
		}
	}
};
bool GroupUser::made = false;
std::string GroupUser::g1, GroupUser::g2;

TEST_F(GroupUser, ListMatchesIdWithPrimaryFirstOnce)
{
	std::istringstream ids(command_output("id -G " + grp_user));
	std::vector<gid_t> want;
	for (gid_t g; ids >> g;) {
		want.push_back(g);
	}
	// The primary group comes first in the output of id, followed by the two made above.
	ASSERT_GE(want.size(), 3u);
	gid_t primary = want[0];

	// The lookup changes this variable. Unset before, it ends as "0"; a value of "1" set
	// beforehand must be back after the call.
	unsetenv("_NO_NSSGATED");
	HPOOL_CTX *ctx = hpool_init("groups");
	gid_t *groups = nullptr;
	uint32_t n = 0;
	ASSERT_TRUE(getgroups_unix_user(ctx, grp_user.c_str(), primary, &groups, &n));
	ASSERT_EQ(n, want.size());
	EXPECT_EQ(groups[0], primary);
	// Only the first place is fixed, so both lists are sorted before comparing. Duplicates survive
	// sorting, and a primary group listed twice would show.
	std::vector<gid_t> got(groups, groups + n);
	std::sort(got.begin(), got.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);
	EXPECT_STREQ(getenv("_NO_NSSGATED"), "0");

	// Another primary group takes the place of the user's own.
	setenv("_NO_NSSGATED", "1", 1);
	// The count stays the same only while 4242 is not already one of the user's groups.
	ASSERT_TRUE(getgroups_unix_user(ctx, grp_user.c_str(), 4242, &groups, &n));
	EXPECT_EQ(groups[0], 4242u);
	EXPECT_EQ(n, want.size());
	EXPECT_STREQ(getenv("_NO_NSSGATED"), "1");
	unsetenv("_NO_NSSGATED");

	korvi::test::run_alloc_failures([primary](HPOOL_CTX *mem) {
		gid_t *g = nullptr;
		uint32_t c = 0;
		return getgroups_unix_user(mem, grp_user.c_str(), primary, &g, &c);
	});
	hpool_free(ctx);
}

} // namespace
