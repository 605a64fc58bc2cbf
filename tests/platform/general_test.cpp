/*
 * Checks the platform helpers: client type, user and host names, file and lock queries, array
 * growth, error mapping, core dumps, the path tree and the audit tables. Several of them keep
 * process-wide state, such as the client type, the configuration hooks and the core directory, so
 * the order of steps within a test matters. Calls that end the process run inside gtest death
 * tests, whose child process keeps its changes to itself. Only files it leaves on disk can be seen
 * by the parent afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <korvi/hpool.h>
#include <korvi/platform_errno.h>
#include <korvi/platform_general.h>
#include <korvi/platform_pathtree.h>

#include "common/temp_dir.h"
#include "platform/hooks.h"

using korvi::test::temp_dir;

namespace {

TEST(General, RemoteArch)
{
	EXPECT_STREQ(get_remote_arch_str(), "UNKNOWN");
	// A value without a known name is stored as RA_UNKNOWN, so the name lookup stays defined.
	set_remote_arch((enum remote_arch_types)13);
	EXPECT_EQ(get_remote_arch(), RA_UNKNOWN);
	EXPECT_STREQ(get_remote_arch_str(), "UNKNOWN");
	set_remote_arch(RA_KORVI);
	EXPECT_STREQ(get_remote_arch_str(), "Korvi");
	ra_lanman_string("Windows XP 5.2");
	EXPECT_EQ(get_remote_arch(), RA_WINXP64);
	// This string does not change the setting, so the type from the call before must still be
	// there.
	ra_lanman_string("Windows 2000 5.0");
	EXPECT_EQ(get_remote_arch(), RA_WINXP64);
	ra_lanman_string("Windows Server 2003 5.2");
	EXPECT_STREQ(get_remote_arch_str(), "Win2K3");
}

TEST(General, NamesAndIds)
{
	EXPECT_EQ(nametouid("no-such-korvi-user-1000"), (uid_t)-1);
	// Text that is no user name is read as a number, but only if it is one to the end: "10x" gives
	// the failure value.
	EXPECT_EQ(nametouid("1000"), 1000u);
	EXPECT_EQ(nametouid("10x"), (uid_t)-1);
	EXPECT_EQ(nametouid("root"), 0u);
	// The number may carry a base prefix: 0x10 is 16.
	EXPECT_EQ(nametogid("0x10"), 16u);
	EXPECT_EQ(nametogid("root"), 0u);
	EXPECT_EQ(nametogid("no-such-korvi-group"), (gid_t)-1);
	// The name lookups take no context, so a stack frame is opened around them to collect what
	// they allocate. An id without an account comes back as decimal text.
	HPOOL_CTX *frame = hpool_stackframe();
	EXPECT_STREQ(uidtoname(0), "root");
	EXPECT_STREQ(uidtoname(4123456), "4123456");
	EXPECT_STREQ(gidtoname(0), "root");
	EXPECT_STREQ(gidtoname(4123456), "4123456");
	hpool_free(frame);

	ASSERT_NE(myhostname(), nullptr);
	EXPECT_EQ(strchr(myhostname(), '.'), nullptr);
	// Compares pointers, not text: repeated calls must hand back the same stored name.
	EXPECT_EQ(myhostname(), myhostname());
	std::string up = myhostname_upper();
	for (char c : up) {
		EXPECT_FALSE(c >= 'a' && c <= 'z');
	}
	char fqdn[256];
	// The .invalid domain is reserved and does not resolve. On failure the buffer still receives
	// the name as given.
	EXPECT_FALSE(name_to_fqdn(fqdn, "no-such-host.invalid"));
	EXPECT_STREQ(fqdn, "no-such-host.invalid");
}

TEST(General, FilesAndLocks)
{
	temp_dir dir("gen");
	std::string f = dir.write("f", "0123456789");
	struct stat_ex sx, sy;
	EXPECT_TRUE(file_exist_stat(f.c_str(), &sx, false));
	EXPECT_TRUE(file_exist_stat(f.c_str(), nullptr, false));
	EXPECT_FALSE(file_exist_stat(dir.path().c_str(), nullptr, false));
	EXPECT_EQ(get_file_size_stat(&sx), 10u);
	sys_stat(f.c_str(), &sy, false);
	EXPECT_TRUE(check_same_dev_ino(&sx, &sy));
	EXPECT_TRUE(check_same_stat(&sx, &sy));
	sys_stat(dir.path().c_str(), &sy, false);
	EXPECT_FALSE(check_same_dev_ino(&sx, &sy));

	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", dir.file("sock").c_str());
	ASSERT_EQ(bind(s, (struct sockaddr *)&sun, sizeof(sun)), 0);
	EXPECT_TRUE(socket_exist(dir.file("sock").c_str()));
	EXPECT_FALSE(socket_exist(f.c_str()));
	// Closing the socket does not remove its name from the directory, which is why it is counted
	// in the listing further down.
	close(s);

	int fd = open(f.c_str(), O_RDWR);
	EXPECT_EQ(write_data_at_offset(fd, "abc", 3, 4), 3);
	// An offset of -1 writes at the current position. The write at offset 4 did not move it, so
	// 'Z' replaces the first digit.
	EXPECT_EQ(write_data_at_offset(fd, "Z", 1, -1), 1);
	EXPECT_EQ(dir.read("f"), "Z123abc789");
	EXPECT_EQ(write_data_at_offset(-1, "Z", 1, 0), -1);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// A pipe cannot seek, so the offset is ignored and the bytes are written in order.
	EXPECT_EQ(write_data_at_offset(p[1], "pipe", 4, 10), 4);
	char buf[8] = {};
	EXPECT_EQ(read(p[0], buf, sizeof(buf)), 4);
	close(p[0]);
	close(p[1]);

	// A lock held by a child blocks ours: F_GETLK names it.
	int go[2];
	ASSERT_EQ(pipe(go), 0);
	// A process does not see its own record locks as a conflict, so another process has to hold
	// this one.
	pid_t child = fork();
	if (child == 0) {
		struct flock lk = {};
		lk.l_type = F_WRLCK;
		lk.l_whence = SEEK_SET;
		lk.l_start = 2;
		lk.l_len = 3;
		int cfd = open(f.c_str(), O_RDWR);
		fcntl(cfd, F_SETLK, &lk);
		char c = 'x';
		(void)write(go[1], &c, 1);
		// Record locks vanish when their holder exits, so the child sleeps until it is killed.
		pause();
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(go[0], &c, 1), 1);
	off_t off = 0, count = 10;
	int type = F_RDLCK;
	pid_t pid = 0;
	// The arguments go in as the range and type wanted and come back as the lock in the way: bytes
	// 0 to 9 are asked about, and the child's start 2 and length 3 are returned.
	EXPECT_TRUE(fcntl_getlock(fd, &off, &count, &type, &pid));
	EXPECT_EQ(type, F_WRLCK);
	EXPECT_EQ(off, 2);
	EXPECT_EQ(count, 3);
	EXPECT_EQ(pid, child);
	kill(child, SIGKILL);
	// Waiting makes sure the child and its lock are gone before the next query, which needs its
	// range and type set again because the first answer overwrote them.
	waitpid(child, nullptr, 0);
	off = 0;
	count = 10;
	type = F_RDLCK;
	EXPECT_TRUE(fcntl_getlock(fd, &off, &count, &type, &pid));
	EXPECT_EQ(type, F_UNLCK);
	// a type past the lock's short is refused, not cut to a read lock
	type = 0x10000 | F_RDLCK;
	errno = 0;
	EXPECT_FALSE(fcntl_getlock(fd, &off, &count, &type, &pid));
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(type, 0x10000 | F_RDLCK);
	close(fd);
	EXPECT_FALSE(fcntl_getlock(-1, &off, &count, &type, &pid));
	EXPECT_EQ(set_maxfiles(77), 77);

	DIR *d = opendir(dir.path().c_str());
	HPOOL_CTX *frame = hpool_stackframe();
	int names = 0;
	while (readdirname(d) != nullptr) {
		names++;
	}
	EXPECT_EQ(names, 4); // ".", "..", f and sock
	hpool_free(frame);
	closedir(d);
	EXPECT_EQ(readdirname(nullptr), nullptr);
}

TEST(General, MemoryAndSmallHelpers)
{
	HPOOL_CTX *ctx = hpool_init("large");
	uint32_t *array = nullptr;
	uint32_t count = 0;
	ssize_t size = 0;
	// The first element reserves room for 128, so the 129th is the one that forces doubling to
	// 256.
	for (uint32_t i = 0; i < 129; i++) {
		add_to_large_array(ctx, sizeof(uint32_t), &i, &array, &count, &size);
		if (i == 0) {
			EXPECT_EQ(size, 128);
		}
	}
	EXPECT_EQ(size, 256);
	EXPECT_EQ(count, 129u);
	EXPECT_EQ(array[128], 128u);
	hpool_free(ctx);
	ctx = hpool_init("huge");
	char big[64] = {};
	char *arr = nullptr;
	count = 0;
	// Starts at 4194304 elements of 64 bytes, which is 0x10000000 bytes in total. The size becomes
	// -1 and nothing is added; that mark stays, so a later call fails as well.
	size = 0x10000000 / 64;
	add_to_large_array(ctx, sizeof(big), big, &arr, &count, &size);
	EXPECT_EQ(size, -1);
	EXPECT_EQ(count, 0u);
	add_to_large_array(ctx, sizeof(big), big, &arr, &count, &size);
	EXPECT_EQ(size, -1);
	hpool_free(ctx);

	EXPECT_DEATH(smb_xmalloc_array(0, 1), "zero size");
	// 16 times this count is exactly 0x10000000, so a product that reaches the limit is already
	// refused.
	EXPECT_DEATH(smb_xmalloc_array(16, 0x10000000 / 16), "too large");
	void *p = smb_xmalloc_array(4, 4);
	zero_free(p, 16);
	zero_free(nullptr, 1);

	struct timeval tv = {1, 1};
	// One microsecond over the second counts as a whole millisecond: the conversion rounds up.
	EXPECT_EQ(timeval_to_msec(tv), 1001);
	NTSTATUS r;
	EXPECT_FALSE(any_nt_status_not_ok(NT_STATUS_OK, NT_STATUS_OK, &r));
	EXPECT_TRUE(any_nt_status_not_ok(NT_STATUS_OK, NT_STATUS_NO_MEMORY, &r));
	EXPECT_TRUE(NT_STATUS_EQUAL(r, NT_STATUS_NO_MEMORY));
	// With two failures the first argument is the one reported.
	EXPECT_TRUE(any_nt_status_not_ok(NT_STATUS_ACCESS_DENIED, NT_STATUS_NO_MEMORY, &r));
	EXPECT_TRUE(NT_STATUS_EQUAL(r, NT_STATUS_ACCESS_DENIED));
	// the engine's lookup3 values
	EXPECT_EQ(str_checksum(nullptr), 0u);
	EXPECT_EQ(str_checksum(""), 0xdeadbeefu);
	EXPECT_EQ(str_checksum("Four score and seven years ago"), 0x17770551u);

	ctx = hpool_init("dirname");
	char *parent = nullptr;
	const char *name = nullptr;
	EXPECT_TRUE(parent_dirname(ctx, "a/b/c", &parent, &name));
	EXPECT_STREQ(parent, "a/b");
	EXPECT_STREQ(name, "c");
	// A path without a slash has "." as its parent, and the name is the whole input.
	EXPECT_TRUE(parent_dirname(ctx, "c", &parent, &name));
	EXPECT_STREQ(parent, ".");
	EXPECT_STREQ(name, "c");
	hpool_free(ctx);
	EXPECT_NE(strchr(korvi_version_string(), '.'), nullptr);
	EXPECT_STREQ(tab_depth(1, 3), "");
}

TEST(Errno, BothTables)
{
	// Zero does not map to success: a caller that reports a failure without errno set must still
	// get an error.
	const struct {
		int err;
		NTSTATUS status;
	} to_nt[] = {{0, NT_STATUS_UNSUCCESSFUL},
	             {EAGAIN, NT_STATUS_NETWORK_BUSY},
	             {ESRCH, NT_STATUS_ACCESS_DENIED},
	             {EINTR, NT_STATUS_RETRY},
	             {ENODATA, NT_STATUS_NOT_FOUND},
	             {EOVERFLOW, NT_STATUS_ALLOTTED_SPACE_EXCEEDED},
	             {ENOENT, NT_STATUS_OBJECT_NAME_NOT_FOUND}};
	for (const auto &r : to_nt) {
		EXPECT_TRUE(NT_STATUS_EQUAL(map_nt_error_from_unix(r.err), r.status)) << r.err;
	}
	// The top two bits give the severity. Success codes such as 0x00000103 map to 0;
	// informational, warning and unlisted error codes map to EINVAL. The two tables are not
	// inverses: EINTR becomes NT_STATUS_RETRY, which comes back as EAGAIN.
	const struct {
		NTSTATUS status;
		int err;
	} to_errno[] = {{NT_STATUS_OK, 0},
	                {NT_STATUS(0x00000103), 0},
	                {NT_STATUS(0x40000000), EINVAL},
	                {NT_STATUS(0x80000005), EINVAL},
	                {NT_STATUS(0xC0FFFFFF), EINVAL},
	                {NT_STATUS_IO_TIMEOUT, ETIMEDOUT},
	                {NT_STATUS_SHARING_VIOLATION, EBUSY},
	                {NT_STATUS_RETRY, EAGAIN},
	                {NT_STATUS_CONNECTION_RESET, ENETRESET},
	                {NT_STATUS_NOT_SAME_DEVICE, EXDEV}};
	for (const auto &r : to_errno) {
		EXPECT_EQ(map_errno_from_nt_status(r.status), r.err) << std::hex << NT_STATUS_V(r.status);
	}
}

TEST(CoreDump, DirectoryModeAndRefusals)
{
	temp_dir dir("core");
	std::string log = dir.file("log.client");
	// The directory is derived from the log file's own: cores/prog is created beside log.client.
	dump_core_setup("prog", log.c_str());
	struct stat st;
	ASSERT_EQ(stat(dir.file("cores").c_str(), &st), 0);
	// The mode must be exactly 0700, since another mode on an existing directory is refused
	// further down.
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	ASSERT_EQ(stat(dir.file("cores/prog").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));

	// Core files off: exit status 1, and no change of directory.
	korvi::platform::config_hooks hooks{};
	hooks.enable_core_files = [] { return false; };
	korvi::platform::set_config_hooks(hooks);
	EXPECT_EXIT(dump_core(), ::testing::ExitedWithCode(1), "administratively disabled");
	// The hooks are process-wide, so they are reset here; otherwise the next call would again exit
	// with 1 instead of aborting.
	korvi::platform::set_config_hooks({});
	// With the path set up, the abort happens inside the core directory.
	EXPECT_DEATH(dump_core(), "dumping core in .*cores/prog");

	// A cores directory with the wrong mode is refused.
	temp_dir bad("core");
	mkdir(bad.file("cores").c_str(), 0755);
	// mkdir's mode is reduced by the umask, so chmod sets 0755 for certain.
	chmod(bad.file("cores").c_str(), 0755);
	// Runs in a child because the setup changes process-wide state. Exit code 2 would mean that
	// the subdirectory was created despite the wrong mode.
	EXPECT_EXIT(
	        {
		        dump_core_setup("prog", bad.file("log.x").c_str());
		        struct stat s2;
		        _exit(stat(bad.file("cores/prog").c_str(), &s2) == 0 ? 2 : 0);
	        },
	        ::testing::ExitedWithCode(0), "");
	// With the setup refused there is no core path, so the dump ends in a plain exit with 1 and
	// not in an abort.
	EXPECT_EXIT(
	        {
		        dump_core_setup("prog", bad.file("log.x").c_str());
		        dump_core();
	        },
	        ::testing::ExitedWithCode(1), "");
}

// The kx3 panic runs the panic action, then dumps core (here refused).
TEST(CoreDump, PanicRunsTheActionFirst)
{
	temp_dir dir("panic");
	// Static, so the lambda can use it without capturing and the pointer it returns stays valid
	// after the call.
	static std::string marker;
	marker = "touch " + dir.file("ran");
	EXPECT_EXIT(
	        {
		        korvi::platform::config_hooks hooks{};
		        hooks.panic_action = []() -> const char * { return marker.c_str(); };
		        hooks.enable_core_files = [] { return false; };
		        korvi::platform::set_config_hooks(hooks);
		        smb_panic_kx3("test panic");
	        },
	        ::testing::ExitedWithCode(1), "PANIC \\(pid [0-9]+\\): test panic");
	struct stat st;
	// The panic ran in the child, but the file its action touched is on disk, which proves that
	// the action came before the exit.
	EXPECT_EQ(stat(dir.file("ran").c_str(), &st), 0);
}

TEST(PathTree, DeepestDataWins)
{
	int root_data, a, b;
	struct sorted_tree *tree = pathtree_init(&root_data);
	ASSERT_NE(tree, nullptr);
	EXPECT_TRUE(pathtree_add(tree, "\\HKLM\\SOFTWARE", &a));
	// This also creates the node X on the way to Y, without data of its own. A search for X
	// therefore falls back to the data at SOFTWARE, and a path that matches nothing gets the
	// root's.
	EXPECT_TRUE(pathtree_add(tree, "\\HKLM\\SOFTWARE\\X\\Y", &b));
	char p1[] = "\\HKLM\\SOFTWARE\\X";
	// A search works without the leading backslash and ignores case, while adding a path without
	// it is refused below.
	char p2[] = "HKLM\\SOFTWARE\\X\\Y\\Z";
	char p3[] = "\\HKCU";
	char p4[] = "\\hklm\\software";
	EXPECT_EQ(pathtree_find(tree, p1), &a);
	EXPECT_EQ(pathtree_find(tree, p2), &b);
	EXPECT_EQ(pathtree_find(tree, p3), &root_data);
	EXPECT_EQ(pathtree_find(tree, p4), &a);
	EXPECT_FALSE(pathtree_add(tree, "HKLM", &a));
	EXPECT_FALSE(pathtree_add(nullptr, "\\HKLM", &a));
	EXPECT_EQ(pathtree_find(nullptr, p1), nullptr);

	struct tree_node *n = tree->root;
	char c[] = "c", aa[] = "a", bb[] = "b";
	struct tree_node *parent = pathtree_birth_child(n, c);
	// The children are added as c, a, b and must end up sorted.
	pathtree_birth_child(parent, c);
	pathtree_birth_child(parent, aa);
	pathtree_birth_child(parent, bb);
	ASSERT_EQ(parent->num_children, 3);
	EXPECT_STREQ(parent->children[0]->key, "a");
	EXPECT_STREQ(parent->children[1]->key, "b");
	EXPECT_STREQ(parent->children[2]->key, "c");
	EXPECT_EQ(pathtree_find_child(parent, "B"), parent->children[1]);
	EXPECT_EQ(pathtree_find_child(parent, "d"), nullptr);
	pathtree_print_keys(tree, 0);
	hpool_free(tree);
}

TEST(Audit, Tables)
{
	EXPECT_STREQ(audit_category_str(1), "LSA_AUDIT_CATEGORY_LOGON");
	EXPECT_STREQ(audit_param_str(8), "ACCOUNT");
	EXPECT_STREQ(audit_description_str(7), "Directory service access");
	EXPECT_EQ(audit_category_str(9), nullptr);
	uint32_t cat;
	EXPECT_TRUE(get_audit_category_from_param("logon", &cat));
	EXPECT_EQ(cat, 1u);
	EXPECT_FALSE(get_audit_category_from_param("nope", &cat));
	// A failed lookup overwrites the output with -1, so the category found before does not linger.
	EXPECT_EQ(cat, (uint32_t)-1);
	HPOOL_CTX *ctx = hpool_init("audit");
	// The value is a pair of bits, 1 for success and 2 for failure, so 3 names both. 4 lies
	// outside them and gives null instead of "None".
	EXPECT_STREQ(audit_policy_str(ctx, 0), "None");
	EXPECT_STREQ(audit_policy_str(ctx, 1), "Success");
	EXPECT_STREQ(audit_policy_str(ctx, 2), "Failure");
	EXPECT_STREQ(audit_policy_str(ctx, 3), "Success, Failure");
	EXPECT_EQ(audit_policy_str(ctx, 4), nullptr);
	hpool_free(ctx);
}

} // namespace
