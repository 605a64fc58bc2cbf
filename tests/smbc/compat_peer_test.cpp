// The compatibility calls against the peers, with the files as truth: the
// file calls through descriptors, and the descriptor table's limit with the
// refused open closed again on the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "smbc/smbc_fixture.h"

namespace {

using namespace korvi::smbc::test;

// impacket keeps one local descriptor per open file.
void raise_open_file_limit()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192) {
		rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
}

class CompatPeer : public ::testing::TestWithParam<peer_kind> {};

TEST_P(CompatPeer, FileCallsThroughDescriptors)
{
	smbc_peer peer(GetParam());
	peer.dir.write("seed.txt", "0123456789");
	ASSERT_TRUE(peer.start());
	smbc_ctx c(GetParam());
	smbc_set_context(c);

	int fd = smbc_creat(peer.url("/made.txt").c_str(), 0644);
	ASSERT_GE(fd, 10000) << strerror(errno);
	EXPECT_EQ(smbc_write(fd, "hello world", 11), 11);
	EXPECT_EQ(smbc_close(fd), 0);

	fd = smbc_open(peer.url("/made.txt").c_str(), O_RDWR, 0);
	ASSERT_GE(fd, 10000) << strerror(errno);
	EXPECT_EQ(smbc_lseek(fd, 6, SEEK_SET), 6);
	char buf[32] = {};
	EXPECT_EQ(smbc_read(fd, buf, sizeof(buf)), 5);
	EXPECT_STREQ(buf, "world");
	// Grown, not shrunk: impacket's server sets the end of file by writing
	// its last byte, so it cannot cut a file short.
	EXPECT_EQ(smbc_ftruncate(fd, 16), 0);
	struct stat st;
	EXPECT_EQ(smbc_fstat(fd, &st), 0);
	EXPECT_EQ(st.st_size, 16);
	// a write that would end past the largest file position is refused
	// before it is sent, and the position kept: the sum of the two would
	// overflow the offset
	const off_t last = std::numeric_limits<off_t>::max() - 2;
	EXPECT_EQ(smbc_lseek(fd, last, SEEK_SET), last);
	errno = 0;
	EXPECT_EQ(smbc_write(fd, "0123456789", 10), -1);
	EXPECT_EQ(errno, EFBIG);
	EXPECT_EQ(smbc_lseek(fd, 0, SEEK_CUR), last);
	EXPECT_EQ(smbc_close(fd), 0);
	errno = 0;
	EXPECT_EQ(smbc_read(fd, buf, 1), -1);
	EXPECT_EQ(errno, EBADF);
	if (!is_ksmbd(GetParam())) {
		EXPECT_EQ(peer.dir.read("made.txt"), std::string("hello world\0\0\0\0\0", 16));
	}

	fd = smbc_open(peer.url("/seed.txt").c_str(), O_RDONLY, 0);
	ASSERT_GE(fd, 10000) << strerror(errno);
	EXPECT_EQ(smbc_lseek(fd, -3, SEEK_END), 7);
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(smbc_read(fd, buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "789");
	EXPECT_EQ(smbc_close(fd), 0);

	EXPECT_EQ(smbc_stat(peer.url("/made.txt").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 16);
	EXPECT_EQ(smbc_unlink(peer.url("/made.txt").c_str()), 0);
	errno = 0;
	EXPECT_EQ(smbc_open(peer.url("/made.txt").c_str(), O_RDONLY, 0), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_P(CompatPeer, AfterTwoThousandFortyEightOpensTheNextIsRefusedAndClosed)
{
	raise_open_file_limit();
	smbc_peer peer(GetParam());
	peer.dir.write("f.txt", "content");
	peer.dir.write("extra.txt", "extra");
	ASSERT_TRUE(peer.start());
	smbc_ctx c(GetParam());
	smbc_set_context(c);

	const std::string f = peer.url("/f.txt"), extra = peer.url("/extra.txt");
	for (int i = 0; i < 2048; i++) {
		int fd = smbc_open(f.c_str(), O_RDONLY, 0);
		ASSERT_EQ(fd, 10000 + i) << strerror(errno);
	}
	errno = 0;
	EXPECT_EQ(smbc_open(extra.c_str(), O_RDONLY, 0), -1);
	EXPECT_EQ(errno, EMFILE);

	// Had the refused open stayed open on the server, an open that denies
	// every other opener would meet a sharing violation.
	smbc_ctx probe(GetParam());
	smbc_setOptionOpenShareMode(probe, SMBC_SHAREMODE_DENY_ALL);
	SMBCFILE *alone = smbc_getFunctionOpen(probe)(probe, extra.c_str(), O_RDWR, 0);
	EXPECT_NE(alone, nullptr) << strerror(errno);
	if (alone != nullptr) {
		EXPECT_EQ(smbc_getFunctionClose(probe)(probe, alone), 0);
	}

	// A released number is the next one handed out.
	EXPECT_EQ(smbc_close(10777), 0);
	int fd = smbc_open(extra.c_str(), O_RDONLY, 0);
	EXPECT_EQ(fd, 10777) << strerror(errno);
	char buf[8] = {};
	EXPECT_EQ(smbc_read(fd, buf, sizeof(buf) - 1), 5);
	EXPECT_STREQ(buf, "extra");
	for (int i = 0; i < 2048; i++)
		EXPECT_EQ(smbc_close(10000 + i), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, CompatPeer,
                         ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2, peer_kind::ksmbd_21,
                                           peer_kind::ksmbd_311),
                         [](const auto &info) { return std::string(peer_name(info.param)); });

} // namespace
