/*
 * Checks the OS/2 style helpers on a real file system and real sockets. The attribute tests
 * compare the wrappers with the plain xattr calls and the getfattr and setfattr tools, and are
 * skipped where user attributes do not work. The transfer tests write into one end of a socket
 * pair and let the helper read the other, all in one thread. Failures are judged by both the
 * return value and errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <korvi/platform_os2.h>

#include "common/command.h"
#include "common/temp_dir.h"

using korvi::test::command_output;
using korvi::test::temp_dir;

namespace {

bool have_attr_tools()
{
	return system("command -v getfattr >/dev/null 2>&1 && command -v setfattr >/dev/null 2>&1") == 0;
}

// user. attributes need a file system that has them (ext4, tmpfs).
bool xattrs_supported(const std::string &file)
{
	if (setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) {
		return false;
	}
	// A probe left behind would add to the listings, whose exact length is checked later.
	removexattr(file.c_str(), "user.probe");
	return true;
}

// Gives each test a fresh file in its own directory. A skip in SetUp also keeps the test body from
// running.
struct XattrFile : ::testing::Test {
	temp_dir dir{"xattr"};
	std::string file;
	void SetUp() override
	{
		file = dir.write("f", "data");
		if (!xattrs_supported(file)) {
			GTEST_SKIP() << "no user xattrs here";
		}
	}
};

TEST_F(XattrFile, SetGetListRemoveSeenByAttrTools)
{
	if (!have_attr_tools()) {
		GTEST_SKIP() << "getfattr/setfattr missing";
	}
	// The wrapper adds "user." where it is missing and keeps it where it is present, so these two
	// become user.A and user.BB. With a path given, the descriptor is -1.
	ASSERT_EQ(unisetxattr(file.c_str(), -1, "A", "x", 1, 0), 0);
	ASSERT_EQ(unisetxattr(file.c_str(), -1, "user.BB", "yy", 2, 0), 0);
	EXPECT_EQ(command_output("getfattr --only-values -n user.A " + file), "x");
	EXPECT_EQ(command_output("getfattr --only-values -n user.BB " + file), "yy");

	command_output("setfattr -n user.Tool -v hello " + file);
	char buf[16];
	EXPECT_EQ(unigetxattr(file.c_str(), -1, "Tool", buf, sizeof(buf)), 5);
	// Values carry no NUL, so the string is built from the returned length.
	EXPECT_EQ(std::string(buf, 5), "hello");

	// A length query, then a buffer too small to hold all names.
	EXPECT_EQ(unilistxattr(file.c_str(), -1, nullptr, 0), 2 + 3 + 5);
	char small[3];
	errno = 0;
	EXPECT_EQ(unilistxattr(file.c_str(), -1, small, sizeof(small)), -1);
	EXPECT_EQ(errno, ERANGE);
	char list[64];
	ssize_t n = unilistxattr(file.c_str(), -1, list, sizeof(list));
	// Names are listed without "user." and each with its NUL: "A" takes 2 bytes, "BB" 3 and "Tool"
	// 5. Their order is up to the file system, so the names are searched for, not compared in
	// place.
	ASSERT_EQ(n, 10);
	std::string names(list, (size_t)n);
	EXPECT_NE(names.find(std::string("A\0", 2)), std::string::npos);
	EXPECT_NE(names.find(std::string("BB\0", 3)), std::string::npos);

	EXPECT_EQ(uniremovexattr(file.c_str(), -1, "Tool"), 0);
	// With no match grep prints 0 but exits with 1; "|| true" hides that status.
	EXPECT_EQ(command_output("getfattr -d " + file + " | grep -c Tool || true"), "0\n");
}

TEST_F(XattrFile, Table)
{
	// 5 + 250 gives exactly 255 characters, the longest name accepted here; the other name is one
	// longer.
	const std::string prefixed255 = "user." + std::string(250, 'p');
	const std::string name256(256, 'n');
	// One byte more than the 65535 that a 16-bit length can hold, which must give E2BIG.
	std::string big(65536, 'v');
	struct Case {
		const char *what;
		int (*op)(const std::string &, const std::string &);
		std::string name;
		int result;
		int err;
	};
	auto set = [](const std::string &f, const std::string &n) {
		return unisetxattr(f.c_str(), -1, n.c_str(), "v", 1, 0);
	};
	auto get = [](const std::string &f, const std::string &n) {
		char b[8];
		return (int)unigetxattr(f.c_str(), -1, n.c_str(), b, sizeof(b));
	};
	auto rm = [](const std::string &f, const std::string &n) { return uniremovexattr(f.c_str(), -1, n.c_str()); };
	// Order matters: the first row creates the attribute whose 1-byte value the second row reads.
	const Case cases[] = {
	        {"set 255", set, prefixed255, 0, 0},
	        {"get 255", get, prefixed255, 1, 0},
	        {"set 256", set, name256, -1, EINVAL},
	        {"get 256", get, name256, -1, EINVAL},
	        {"remove 256", rm, name256, -1, EINVAL},
	        {"missing", get, "nothere", -1, ENODATA},
	        {"remove missing", rm, "nothere", -1, ENODATA},
	};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(c.op(file, c.name), c.result) << c.what;
		if (c.result < 0) {
			EXPECT_EQ(errno, c.err) << c.what;
		}
	}
	errno = 0;
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "big", big.data(), big.size(), 0), -1);
	EXPECT_EQ(errno, E2BIG);
	// ext4 keeps values within one block, so the largest one OS/2
	// allows is not tried here.
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "big", big.data(), 3000, 0), 0);
	// A null buffer of size 0 asks for the length only.
	EXPECT_EQ(unigetxattr(file.c_str(), -1, "big", nullptr, 0), 3000);
	EXPECT_EQ(unisetxattr(nullptr, 0, "x", "v", 1, 0), -1);
	// A null value is an error once its size is not zero.
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "x", nullptr, 1, 0), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(XattrFile, FlagsCaseBlindAndZeroLength)
{
	// The flags keep their usual meaning through the wrapper: replacing needs an existing
	// attribute and creating needs a missing one.
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "Mixed", "ab", 2, XATTR_REPLACE), -1);
	EXPECT_EQ(errno, ENOATTR);
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "Mixed", "ab", 2, XATTR_CREATE), 0);
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "Mixed", "cd", 2, XATTR_CREATE), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "Mixed", "cd", 2, XATTR_REPLACE), 0);

	// The exact name is missing: the case-blind scan finds it.
	char buf[4];
	EXPECT_EQ(unigetxattr(file.c_str(), -1, "MIXED", buf, sizeof(buf)), 2);
	EXPECT_EQ(std::string(buf, 2), "cd");
	errno = 0;
	// The size check also holds when the name was found by the case-blind scan: 2 bytes do not fit
	// into 1.
	EXPECT_EQ(unigetxattr(file.c_str(), -1, "mixed", buf, 1), -1);
	EXPECT_EQ(errno, ERANGE);

	// A zero-length set removes the attribute (found case-blind as well).
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "mixed", "", 0, 0), 0);
	// The plain call with the exact stored name shows that the attribute is really gone, not just
	// hidden by the wrapper.
	EXPECT_EQ(getxattr(file.c_str(), "user.Mixed", buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, ENODATA);
	// Removing what is no longer there by a zero-length set still succeeds.
	EXPECT_EQ(unisetxattr(file.c_str(), -1, "mixed", "", 0, 0), 0);

	// Through a descriptor.
	int fd = open(file.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(unisetxattr(nullptr, fd, "Fd", "1", 1, 0), 0);
	EXPECT_EQ(unigetxattr(nullptr, fd, "fd", nullptr, 0), 1);
	// "Fd" and its NUL make 3 bytes, so nothing else is left on the file.
	EXPECT_EQ(unilistxattr(nullptr, fd, nullptr, 0), 3);
	EXPECT_EQ(uniremovexattr(nullptr, fd, "FD"), 0);
	EXPECT_EQ(unilistxattr(nullptr, fd, nullptr, 0), 0);
	close(fd);
}

TEST(Os2, MapErrno)
{
	const struct {
		int rc, err;
	} rows[] = {{2, ENOENT},   {3, ENOENT},  {5, EACCES},   {32, EACCES},   {6, EBADF},   {8, ERANGE},
	            {111, ERANGE}, {87, EINVAL}, {124, EINVAL}, {254, ENOATTR}, {999, EINVAL}};
	// Several codes share one errno, and a code without an entry of its own, such as 999, ends as
	// EINVAL.
	for (const auto &r : rows) {
		errno = 0;
		maperrno(r.rc);
		EXPECT_EQ(errno, r.err) << r.rc;
	}
}

TEST(Os2, ExePathAndAttributes)
{
	char name[1024];
	ASSERT_TRUE(os2_GetExeName(name, sizeof(name)));
	char path[1024];
	// This call takes no buffer size, so the caller must provide enough room for a full path.
	ASSERT_TRUE(os2_GetExePath(path));
	// The path is the name up to its last slash, without that slash; its length therefore equals
	// the slash's position.
	EXPECT_EQ(std::string(name).rfind('/'), strlen(path));
	EXPECT_EQ(std::string(name).substr(0, strlen(path)), path);
	char tiny[4];
	// A name that does not fit is a failure, not a shortened result.
	EXPECT_FALSE(os2_GetExeName(tiny, sizeof(tiny)));

	temp_dir dir("attr");
	std::string ro = dir.write("ro", "x");
	chmod(ro.c_str(), 0444);
	dir.write(".hidden", "x");
	// The result reads backwards: 0 means the attribute matches, 1 that it does not or that no
	// file was found. Mode 0444 answers to 0x01 and a leading dot to 0x02, and the last path
	// component may be a pattern.
	EXPECT_EQ(os2_isattribute(ro.c_str(), 0x01), 0);
	EXPECT_EQ(os2_isattribute(dir.file("r*").c_str(), 0x01), 0);
	EXPECT_EQ(os2_isattribute(dir.file(".h*").c_str(), 0x02), 0);
	EXPECT_EQ(os2_isattribute(ro.c_str(), 0x02), 1);
	EXPECT_EQ(os2_isattribute(ro.c_str(), 0x04), 1);
	EXPECT_EQ(os2_isattribute(ro.c_str(), 0x20), 1);
	EXPECT_EQ(os2_isattribute(dir.file("none*").c_str(), 0x01), 1);
	// Without write permission the open below would fail for a user other than root.
	chmod(ro.c_str(), 0644);

	int fd = open(ro.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	// The file holds one byte, so this grows it.
	EXPECT_EQ(os2_ftruncate(fd, 100000), 0);
	struct stat st;
	fstat(fd, &st);
	EXPECT_EQ(st.st_size, 100000);
	close(fd);
	EXPECT_EQ(os2_ftruncate(-1, 1), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST(Os2, PipeRandomAndSendfile)
{
	int fds[2];
	ASSERT_EQ(os2_pipe(fds), 0);
	EXPECT_EQ(write(fds[1], "z", 1), 1);
	char c;
	EXPECT_EQ(read(fds[0], &c, 1), 1);
	close(fds[0]);
	close(fds[1]);

	// ORing 64 bytes gives zero only if every one of them was zero, which random bytes practically
	// never do.
	unsigned char seen = 0;
	for (int i = 0; i < 64; i++) {
		seen |= randbyte();
	}
	EXPECT_NE(seen, 0);
	errno = 0;
	EXPECT_EQ(sys_sendfile(1, 0, nullptr, 0, 10), -1);
	EXPECT_EQ(errno, ENOSYS);
}

// sp[0] is the receiving end and sp[1] the sending one. A test that closes sp[1] must set it to
// -1, or TearDown would close that number a second time.
struct Transfer : ::testing::Test {
	int sp[2] = {-1, -1};
	void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0); }
	void TearDown() override
	{
		close(sp[0]);
		if (sp[1] != -1) {
			close(sp[1]);
		}
	}
	// The whole amount goes out before anything is read, so it must fit into the socket's buffer;
	// otherwise this write would block for good.
	void send_bytes(size_t n)
	{
		std::string s(n, 'q');
		ASSERT_EQ(write(sp[1], s.data(), n), (ssize_t)n);
	}
};

TEST_F(Transfer, RecvfileToFileDiscardAndFailingTarget)
{
	temp_dir dir("recv");
	std::string path = dir.write("out", "");
	int fd = open(path.c_str(), O_RDWR);
	send_bytes(100);
	// Writing 100 bytes at offset 10 leaves a file of 110 bytes.
	EXPECT_EQ(sys_recvfile(sp[0], fd, 10, 100), 100);
	struct stat st;
	fstat(fd, &st);
	EXPECT_EQ(st.st_size, 110);
	close(fd);

	send_bytes(50);
	// With -1 as target there is no file to write to, and the result is 0, not the byte count.
	EXPECT_EQ(sys_recvfile(sp[0], -1, -1, 50), 0);
	EXPECT_EQ(sys_recvfile(sp[0], -1, -1, 0), 0);

	// A target that refuses the first write: the count is still consumed.
	int ro = open(path.c_str(), O_RDONLY);
	send_bytes(70);
	send_bytes(1);
	errno = 0;
	EXPECT_EQ(sys_recvfile(sp[0], ro, -1, 70), -1);
	EXPECT_EQ(errno, EBADF);
	char c;
	// This is the extra byte sent after the 70, so the failing call must not have read past its
	// count.
	EXPECT_EQ(read(sp[0], &c, 1), 1);
	close(ro);
}

TEST_F(Transfer, RecvfileKeepsWhatWasWrittenBeforeEndOfData)
{
	temp_dir dir("recv");
	std::string path = dir.write("out", "");
	int fd = open(path.c_str(), O_RDWR);
	send_bytes(30);
	close(sp[1]);
	sp[1] = -1;
	// The sender is gone after 30 of the 100 bytes; the caller gets the short count and not an
	// error.
	EXPECT_EQ(sys_recvfile(sp[0], fd, 0, 100), 30);
	close(fd);
}

TEST_F(Transfer, DrainRestoresFlags)
{
	send_bytes(200000);
	int flags = fcntl(sp[0], F_GETFL);
	fcntl(sp[0], F_SETFL, flags | O_NONBLOCK);
	EXPECT_EQ(drain_socket(sp[0], 200000), 200000);
	// The socket must still be non-blocking, whatever happened to its flags during the drain.
	EXPECT_NE(fcntl(sp[0], F_GETFL) & O_NONBLOCK, 0);
	EXPECT_EQ(drain_socket(sp[0], 0), 0);
	close(sp[1]);
	sp[1] = -1;
	// Unlike sys_recvfile above, a stream that ends before the count is reached is an error here.
	EXPECT_EQ(drain_socket(sp[0], 5), -1);
}

} // namespace
