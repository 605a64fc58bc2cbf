/*
 * Runs shell commands with captured output, talks to a program over a socket pair, and copies file
 * ranges between descriptors. Captured output arrives as an open descriptor that the caller must
 * rewind, read and close. The socket test also reads the kernel's tables under /proc to show that
 * this process holds no listening TCP socket while the program runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <korvi/hpool.h>
#include <korvi/platform_run.h>

#include "common/temp_dir.h"

namespace {

std::string read_from(int fd)
{
	std::string out;
	char buf[4096];
	ssize_t n;
	// Captured output leaves the offset at its end, so reading without this rewind would give
	// nothing.
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		out.append(buf, (size_t)n);
	}
	return out;
}

TEST(Smbrun, OutputCapturedWhateverTheStatus)
{
	int fd = -1;
	// The shell exits with 1 after writing, yet the call is expected to return 0 with the output
	// kept. 20000 bytes also take more than one read of the 4096-byte buffer.
	EXPECT_EQ(smbrun_no_sanitize("head -c 20000 /dev/zero | tr '\\0' x; exit 1", &fd), 0);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 20000);
	EXPECT_EQ(read_from(fd), std::string(20000, 'x'));
	struct stat st;
	fstat(fd, &st);
	// A link count of 0 means the output file has no name any more and disappears when the
	// descriptor is closed.
	EXPECT_EQ(st.st_nlink, 0u);
	close(fd);

	EXPECT_EQ(smbrun("echo discarded", nullptr), 0);
	// The sanitized form runs the command characters as text.
	EXPECT_EQ(smbrun("echo a;echo b", &fd), 0);
	EXPECT_EQ(read_from(fd), "a;echo b\n");
	close(fd);
	EXPECT_EQ(smbrun("echo bad\xff", &fd), 82);
	// The failed call resets the descriptor, which still held the number closed above, so there is
	// nothing to close.
	EXPECT_EQ(fd, -1);
}

// Listening TCP sockets held by this process (other tests run in parallel
// and may listen themselves): the local addresses of LISTEN rows whose
// inode is one of our descriptors.
std::set<std::string> own_listeners()
{
	std::set<std::string> inodes;
	for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
		// A descriptor can be gone by the time its link is read; the error code form skips it
		// instead of throwing.
		std::error_code ec;
		std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
		if (!ec && target.rfind("socket:[", 0) == 0) {
			// Drops the 8 characters of "socket:[" and the closing bracket: "socket:[123]" has 12
			// characters, so 3 are kept.
			inodes.insert(target.substr(8, target.size() - 9));
		}
	}
	std::set<std::string> ports;
	for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
		std::ifstream in(file);
		std::string line;
		// The first row holds column titles.
		std::getline(in, line);
		while (std::getline(in, line)) {
			std::istringstream row(line);
			std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
			row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
			// 0A is the LISTEN state in these tables.
			if (state == "0A" && inodes.count(inode) != 0) {
				ports.insert(local);
			}
		}
	}
	return ports;
}

TEST(SockExec, TalksOverTheSocketPairWithNoListener)
{
	int fd = sock_exec("read line; echo \"got:$line\"; read again; echo \"$again\" | tr a-z A-Z");
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "hello\n", 6), 6);
	char buf[64] = {};
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "got:hello\n");
	// While the program runs, nothing new listens anywhere.
	EXPECT_TRUE(own_listeners().empty());
	ASSERT_EQ(write(fd, "quiet\n", 6), 6);
	n = read(fd, buf, sizeof(buf) - 1);
	EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "QUIET\n");
	// A read of 0 shows that the program has ended and closed its side.
	EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);
	close(fd);
}

TEST(TransferFile, RangesAndEnd)
{
	korvi::test::temp_dir dir("xfer");
	std::string data(200000, 'd');
	for (size_t i = 0; i < data.size(); i++) {
		data[i] = (char)('a' + i % 26);
	}
	int in = open(dir.write("in", data).c_str(), O_RDONLY);
	int out = open(dir.file("out").c_str(), O_RDWR | O_CREAT, 0600);
	// The copy is expected to begin at byte 0 regardless of this offset.
	lseek(in, 500, SEEK_SET);
	EXPECT_EQ(transfer_file(in, out, 150000), 150000);
	EXPECT_EQ(dir.read("out"), data.substr(0, 150000));
	// Asking beyond the end copies what exists, and the output is rewritten from its start, not
	// appended to the earlier 150000 bytes.
	EXPECT_EQ(transfer_file(in, out, 300000), 200000);
	EXPECT_EQ(dir.read("out"), data);
	EXPECT_EQ(transfer_file(in, out, ((int64_t)1 << 32) + 10), 200000); // not cut to 10
	EXPECT_EQ(transfer_file(in, out, -1), -1);
	EXPECT_EQ(transfer_file(in, out, 0), 0);
	EXPECT_EQ(transfer_file(-1, out, 10), -1);
	close(in);
	close(out);
}

} // namespace
