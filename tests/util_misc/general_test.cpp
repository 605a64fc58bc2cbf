#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/util_general.h>
#include <korvi/util_identity.h>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"
#include "util/hooks.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class General : public ::testing::Test {
protected:
	void *ctx = nullptr;
	korvi::test::temp_dir tmp{"general"};
	std::string dir;
	void SetUp() override
	{
		ctx = hpool_named_const(nullptr, 0, "general test");
		ASSERT_TRUE(tmp.ok());
		dir = tmp.path();
	}
	void TearDown() override { hpool_free(ctx); }
	int entries()
	{
		int n = 0;
		DIR *d = opendir(dir.c_str());
		while (struct dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
		return n;
	}
};

TEST_F(General, TmpdirAndUnlinkedTemp)
{
	const char *old = getenv("TMPDIR");
	std::string saved = old ? old : "";
	unsetenv("TMPDIR");
	EXPECT_STREQ(tmpdir(), "/tmp");
	setenv("TMPDIR", dir.c_str(), 1);
	EXPECT_EQ(std::string(tmpdir()), dir);

	int fd = create_unlink_tmp(nullptr);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(write(fd, "x", 1), 1);
	close(fd);
	EXPECT_EQ(entries(), 0) << "no name left behind";

	std::string longdir(PATH_MAX + 100, 'd');
	errno = 0;
	// The name is built in a buffer of the directory's length plus 25, so
	// only mkstemp can fail for a long directory: ENAMETOOLONG or ENOENT.
	EXPECT_EQ(create_unlink_tmp(longdir.c_str()), -1);
	if (old)
		setenv("TMPDIR", saved.c_str(), 1);
	else
		unsetenv("TMPDIR");
}

TEST_F(General, FilesAndDirectories)
{
	std::string file = dir + "/f";
	int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
	close(fd);
	chmod(file.c_str(), 0640);
	EXPECT_TRUE(file_exist(file.c_str()));
	EXPECT_FALSE(file_exist(dir.c_str()));
	EXPECT_NE(file_modtime(file.c_str()), 0);
	EXPECT_EQ(file_modtime((dir + "/missing").c_str()), 0);
	struct stat st;
	EXPECT_TRUE(file_check_permissions(file.c_str(), geteuid(), 0640, &st));
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_FALSE(file_check_permissions(file.c_str(), geteuid(), 0600, nullptr));
	EXPECT_FALSE(file_check_permissions(file.c_str(), geteuid() + 1, 0640, nullptr));

	errno = 0;
	EXPECT_FALSE(directory_exist(file.c_str()));
	EXPECT_EQ(errno, ENOTDIR);
	EXPECT_TRUE(directory_exist(dir.c_str()));
	EXPECT_TRUE(directory_create_or_exist(file.c_str(), 0755)) << "exists, whatever it is";
	EXPECT_FALSE(directory_create_or_exist_strict(file.c_str(), geteuid(), 0755));

	mode_t old = umask(077);
	std::string sub = dir + "/sub";
	EXPECT_TRUE(directory_create_or_exist(sub.c_str(), 0755));
	umask(old);
	ASSERT_EQ(stat(sub.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0755u) << "the mask does not narrow the mode";
	EXPECT_TRUE(directory_create_or_exist_strict(sub.c_str(), geteuid(), 0755));
	EXPECT_FALSE(directory_create_or_exist_strict(sub.c_str(), geteuid(), 0700));
	EXPECT_FALSE(directory_create_or_exist((dir + "/no/such").c_str(), 0755));
}

TEST_F(General, ProcessesSleepAndLocks)
{
	EXPECT_FALSE(process_exists_by_pid(0));
	EXPECT_FALSE(process_exists_by_pid(-1));
	EXPECT_TRUE(process_exists_by_pid(getpid()));
	EXPECT_TRUE(process_exists_by_pid(1)) << "EPERM still means it exists";

	auto t0 = std::chrono::steady_clock::now();
	smb_msleep(0);
	smb_msleep(30);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
	EXPECT_GE(ms.count(), 30);
	EXPECT_LT(ms.count(), 2000);

	std::string file = dir + "/lock";
	int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
	ASSERT_GE(fd, 0);
	// A type past the lock record's short is refused, not cut to another
	// type (0x10001 would lock as F_WRLCK).
	errno = 0;
	EXPECT_FALSE(fcntl_lock(fd, F_SETLK, 0, 1, 0x10000 | F_WRLCK));
	EXPECT_EQ(errno, EINVAL);
	EXPECT_TRUE(fcntl_lock(fd, F_SETLK, 0, 1, F_WRLCK));
	EXPECT_FALSE(fcntl_lock(fd, F_GETLK, 0, 1, F_WRLCK)) << "our own lock";
	pid_t child = fork();
	if (child == 0) {
		int cfd = open(file.c_str(), O_RDWR);
		bool locked = fcntl_lock(cfd, F_GETLK, 0, 1, F_WRLCK);
		bool got = fcntl_lock(cfd, F_SETLK, 0, 1, F_RDLCK);
		_exit(locked && !got ? 0 : 1);
	}
	int status;
	waitpid(child, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);

	char *name = get_myname(ctx);
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(strchr(name, '.'), nullptr);
}

std::string dump(const uint8_t *buf, int len, bool omit)
{
	std::string out;
	dump_data_cb(
	        buf, len, omit, [](const char *s, void *p) { *static_cast<std::string *>(p) += s; }, &out);
	return out;
}

TEST_F(General, HexDumps)
{
	uint8_t twenty[20];
	for (int i = 0; i < 20; i++)
		twenty[i] = static_cast<uint8_t>(0x41 + i);
	twenty[3] = 0x01;
	EXPECT_EQ(dump(twenty, 20, false),
	          "[0000] 41 42 43 01 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50   ABC.EFGH IJKLMNOP\n"
	          "[0010] 51 52 53 54 " +
	                  std::string(39, ' ') + "QRST \n");
	uint8_t zeros[64] = {};
	EXPECT_EQ(dump(zeros, 64, true),
	          "[0000] 00 00 00 00 00 00 00 00   00 00 00 00 00 00 00 00   ........ ........\n"
	          "skipping zero buffer bytes\n"
	          "[0030] 00 00 00 00 00 00 00 00   00 00 00 00 00 00 00 00   ........ ........\n");
	EXPECT_EQ(dump(twenty, 0, false), "");
	uint8_t ten[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(dump(ten, 10, false),
	          "[0000] 30 31 32 33 34 35 36 37   38 39 " + std::string(20, ' ') + "01234567 89\n");
}

TEST_F(General, StringsAndHex)
{
	char s1[] = "  x  ";
	EXPECT_TRUE(trim_string(s1, " ", " "));
	EXPECT_STREQ(s1, "x");
	char s2[] = "  x  ";
	EXPECT_FALSE(trim_string(s2, nullptr, nullptr));
	char s3[] = "aaab";
	EXPECT_TRUE(trim_string(s3, "a", nullptr));
	EXPECT_STREQ(s3, "b");
	char s4[] = "abab";
	EXPECT_TRUE(trim_string(s4, nullptr, "ab"));
	EXPECT_STREQ(s4, "");
	EXPECT_FALSE(trim_string(nullptr, "a", "b"));
	EXPECT_EQ(count_chars("a,b,,c", ','), 3u);

	char out[8];
	EXPECT_EQ(strhex_to_str(out, sizeof(out), "0x0a1B", 6), 2u);
	EXPECT_EQ(out[0], 0x0A);
	EXPECT_EQ(out[1], 0x1B);
	EXPECT_EQ(strhex_to_str(out, sizeof(out), "0g12", 4), 0u);
	EXPECT_EQ(strhex_to_str(out, sizeof(out), "123", 3), 1u);
	EXPECT_EQ(out[0], 0x12);
	EXPECT_EQ(strhex_to_str(out, 2, "0102030405", 10), 2u) << "bounded by the output";
	DATA_BLOB b = strhex_to_data_blob(ctx, "0XdeadBEEF");
	ASSERT_EQ(b.length, 4u);
	EXPECT_EQ(b.data[0], 0xDE);
	EXPECT_EQ(b.data[3], 0xEF);

	char hexbuf[5];
	const uint8_t bytes[] = {0x0A, 0xFF};
	hex_encode_buf(hexbuf, bytes, 2);
	EXPECT_STREQ(hexbuf, "0AFF");
	char *h = hex_encode_hpool(ctx, bytes, 2);
	EXPECT_STREQ(h, "0AFF");
	EXPECT_STREQ(hpool_get_name(h), "0AFF");

	EXPECT_EQ(strcmp_safe(nullptr, nullptr), 0);
	EXPECT_EQ(strcmp_safe(nullptr, "a"), 1);
	EXPECT_EQ(strcmp_safe("a", nullptr), -1);
	EXPECT_LT(strcmp_safe("a", "b"), 0);
	EXPECT_EQ(ascii_len_n("abc", 10), 4u);
	EXPECT_EQ(ascii_len_n("abc", 3), 3u);
	EXPECT_TRUE(all_zero(nullptr, 5));
	const uint8_t z[3] = {0, 0, 1};
	EXPECT_TRUE(all_zero(z, 2));
	EXPECT_FALSE(all_zero(z, 3));
}

TEST_F(General, SystemAllocatorWrappers)
{
	EXPECT_EQ(smb_memdup("x", 0), nullptr);
	char *d = static_cast<char *>(smb_memdup("xyz", 3));
	EXPECT_EQ(memcmp(d, "xyz", 3), 0);
	free(d);
	char *x = smb_xstrndup("abcdef", 3);
	EXPECT_STREQ(x, "abc");
	free(x);
	EXPECT_EQ(malloc_array(8, 0), nullptr);
	EXPECT_EQ(malloc_array(0, 4), nullptr);
	EXPECT_EQ(malloc_array(1u << 20, 0x1000), nullptr) << "beyond 2^31";
	EXPECT_EQ(calloc_array(0, 4), nullptr);
	EXPECT_EQ(calloc_array(8, 0x7FFFFFFF / 8), nullptr);
	void *c = calloc_array(4, 4);
	EXPECT_TRUE(all_zero(static_cast<uint8_t *>(c), 16));
	free(c);
	EXPECT_EQ(memalign_array(0, 16, 4), nullptr);
	void *m = memalign_array(8, 64, 4);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 64, 0u);
	free(m);
	void *p = malloc(4);
	EXPECT_EQ(realloc_array(p, 8, 0, true), nullptr) << "freed, not leaked";
	EXPECT_DEATH(smb_xmalloc(0), "");
}

TEST_F(General, AnonymousSharedMemory)
{
	auto *p = static_cast<uint8_t *>(anonymous_shared_allocate(100));
	ASSERT_NE(p, nullptr);
	memset(p, 0, 100);
	pid_t child = fork();
	if (child == 0) {
		p[0] = 42;
		_exit(0);
	}
	waitpid(child, nullptr, 0);
	EXPECT_EQ(p[0], 42) << "shared with the child";
	errno = 0;
	EXPECT_EQ(anonymous_shared_resize(p, 200, true), nullptr);
	EXPECT_EQ(errno, ENOSPC);
	anonymous_shared_free(p);
	anonymous_shared_free(nullptr);
	errno = 0;
	EXPECT_EQ(anonymous_shared_allocate(SIZE_MAX - 4), nullptr);
	EXPECT_EQ(errno, ENOMEM);
}

TEST_F(General, IdentityAndPaths)
{
	gid_t *gids = nullptr;
	uint32_t n = 0;
	EXPECT_TRUE(add_gid_to_array_unique(ctx, 100, &gids, &n));
	EXPECT_TRUE(add_gid_to_array_unique(ctx, 100, &gids, &n));
	EXPECT_EQ(n, 1u);
	EXPECT_TRUE(add_gid_to_array_unique(ctx, 7, &gids, &n));
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(gids[1], 7u);
	EXPECT_STREQ(hpool_get_name(gids), "gid_t");
	uid_t *uids = nullptr;
	uint32_t un = 3;
	EXPECT_FALSE(add_uid_to_array_unique(ctx, 1, &uids, &un)) << "count without array";

	// A failed growth empties the array without leaving it on the context.
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		gid_t *g = nullptr;
		uint32_t count = 0;
		for (gid_t id = 1; id <= 4; id++) {
			if (!add_gid_to_array_unique(mem, id, &g, &count)) {
				EXPECT_EQ(g, nullptr);
				EXPECT_EQ(count, 0u);
				return false;
			}
		}
		return count == 4 && g[3] == 4;
	});

	struct passwd *pw = getpwuid_alloc(ctx, 0);
	ASSERT_NE(pw, nullptr);
	EXPECT_STREQ(pw->pw_name, "root");
	EXPECT_EQ(pw->pw_uid, 0u);
	struct passwd *byname = getpwnam_alloc(ctx, "root");
	ASSERT_NE(byname, nullptr);
	EXPECT_STREQ(byname->pw_dir, pw->pw_dir);
	EXPECT_EQ(hpool_parent(byname->pw_shell), byname);
	EXPECT_EQ(getpwnam_alloc(ctx, "no-such-user-korvi"), nullptr);

	uid_t before = geteuid();
	struct saved_state *s = root_privileges();
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(root_privileges_original_uid(s), before);
	hpool_free(s);
	EXPECT_EQ(geteuid(), before);

	// The directories come from the configuration's hooks; a partial build
	// without the configuration has none to give.
	char *mp = modules_path(ctx, "x");
	char *dp = data_path(ctx, "upcase.dat");
	if (korvi::hooks::get_dyn_MODULESDIR.get() != nullptr) {
		ASSERT_NE(mp, nullptr);
		std::string mps = mp;
		EXPECT_EQ(mps.substr(mps.size() - 2), "/x");
		EXPECT_STREQ(shlib_ext(), "so");
		ASSERT_NE(dp, nullptr);
		EXPECT_NE(strstr(dp, "/upcase.dat"), nullptr);
	} else {
		EXPECT_EQ(mp, nullptr);
		EXPECT_EQ(shlib_ext(), nullptr);
		EXPECT_EQ(dp, nullptr);
	}
	EXPECT_EQ(prctl_set_comment("ignored"), 0);
}

} // namespace
