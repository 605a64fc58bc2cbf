// The file, stat and attribute calls through the compatibility interface
// (integer descriptors over the process-wide context) against impacket
// (NT1, 2.0.2) and ksmbd (2.1, 3.1.1), with the files as the truth.

#include "smbc_file/file_fixture.h"

#include <fcntl.h>

#include <sys/statvfs.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace korvi::smbc::test;

namespace {

void old_style_auth(const char *, const char *, char *wg, int wglen, char *un, int unlen, char *pw, int pwlen)
{
	fill(wg, wglen, "WORKGROUP");
	fill(un, unlen, "tester");
	fill(pw, pwlen, "secret123");
}

class SmbcCompat : public testing::TestWithParam<peer_kind> {
protected:
	smbc_peer &peer() { return file_peers::get().of(GetParam()); }
	// Each test puts a context for its dialect in the process-wide place
	// (the connection cache does not tell two peers on one address apart).
	void SetUp() override
	{
		ctx = std::make_unique<peer_ctx>(GetParam());
		smbc_setFunctionAuthData(*ctx, old_style_auth);
		smbc_set_context(*ctx);
	}
	std::unique_ptr<peer_ctx> ctx;
};

TEST_P(SmbcCompat, FileCallsThroughDescriptors)
{
	std::string name = unique_name("c", GetParam()) + ".bin";
	std::string url = peer().url("/" + name);
	std::vector<uint8_t> data = pattern(100000, 3);

	int fd = smbc_creat(url.c_str(), 0644);
	ASSERT_GE(fd, 10000) << strerror(errno);
	EXPECT_EQ(smbc_write(fd, data.data(), data.size()), (ssize_t)data.size());
	errno = 0;
	EXPECT_EQ(smbc_lseek(fd, -1, SEEK_SET), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_lseek(fd, 0, SEEK_CUR), (off_t)data.size());
	EXPECT_EQ(smbc_lseek(fd, 10, SEEK_SET), 10);
	EXPECT_EQ(smbc_write(fd, "ten", 3), 3);
	memcpy(data.data() + 10, "ten", 3);
	if (is_ksmbd(GetParam())) {
		EXPECT_EQ(smbc_ftruncate(fd, 90000), 0);
		data.resize(90000);
	}
	struct stat st;
	memset(&st, 0, sizeof(st));
	ASSERT_EQ(smbc_fstat(fd, &st), 0) << strerror(errno);
	EXPECT_EQ((size_t)st.st_size, data.size());
	EXPECT_EQ(smbc_close(fd), 0);
	errno = 0;
	EXPECT_EQ(smbc_close(fd), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(smbc_read(fd, data.data(), 1), -1);
	EXPECT_EQ(errno, EBADF);

	truth t = truth_of(peer(), name);
	EXPECT_EQ(t.size, data.size());
	EXPECT_EQ(t.sha256, sha256_hex(data.data(), data.size()));

	fd = smbc_open(url.c_str(), O_RDONLY, 0);
	ASSERT_GE(fd, 10000) << strerror(errno);
	std::vector<uint8_t> got(data.size());
	size_t have = 0;
	while (have < got.size()) {
		ssize_t n = smbc_read(fd, got.data() + have, got.size() - have);
		ASSERT_GT(n, 0) << strerror(errno);
		have += (size_t)n;
	}
	EXPECT_EQ(got, data);
	EXPECT_EQ(smbc_lseek(fd, 0, SEEK_END), (off_t)data.size());
	EXPECT_EQ(smbc_close(fd), 0);

	memset(&st, 0, sizeof(st));
	ASSERT_EQ(smbc_stat(url.c_str(), &st), 0) << strerror(errno);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ((size_t)st.st_size, data.size());
	struct statvfs vfs;
	EXPECT_EQ(smbc_statvfs(const_cast<char *>(url.c_str()), &vfs), 0) << strerror(errno);
	EXPECT_NE(vfs.f_flag & SMBC_VFS_FEATURE_NO_UNIXCIFS, 0u);
	errno = 0;
	EXPECT_EQ(smbc_open(peer().url("/no-such").c_str(), O_RDONLY, 0), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_P(SmbcCompat, AttributesThroughDescriptorsAndUrls)
{
	std::string name = unique_name("a", GetParam()) + ".txt";
	std::string url = peer().url("/" + name);
	int fd = smbc_creat(url.c_str(), 0644);
	ASSERT_GE(fd, 10000) << strerror(errno);
	EXPECT_EQ(smbc_write(fd, "12345", 5), 5);

	char buf[512];
	int need = smbc_fgetxattr(fd, "system.dos_attr.size", nullptr, 0);
	ASSERT_EQ(need, 2) << strerror(errno);
	ASSERT_EQ(smbc_fgetxattr(fd, "system.dos_attr.size", buf, sizeof(buf)), 1);
	EXPECT_STREQ(buf, "5");
	EXPECT_EQ(smbc_close(fd), 0);

	ASSERT_GT(smbc_getxattr(url.c_str(), "system.dos_attr.*", buf, sizeof(buf)), 0) << strerror(errno);
	EXPECT_EQ(std::string(buf).rfind("MODE:0x", 0), 0u) << buf;
	EXPECT_EQ(smbc_listxattr(url.c_str(), buf, sizeof(buf)), 373);
	errno = 0;
	EXPECT_EQ(smbc_getxattr(url.c_str(), "system.nt_sec_desc.*", buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EOPNOTSUPP); // no attribute server (no LSA policy) on these peers
	if (is_ksmbd(GetParam())) {
		EXPECT_EQ(smbc_setxattr(url.c_str(), "system.dos_attr.m_time", "1600000000", 10, 0), 0)
		        << strerror(errno);
		struct stat st;
		memset(&st, 0, sizeof(st));
		ASSERT_EQ(smbc_stat(url.c_str(), &st), 0);
		EXPECT_EQ(st.st_mtime, 1600000000);
	}
	errno = 0;
	EXPECT_EQ(smbc_removexattr(url.c_str(), "system.nt_sec_desc.owner"), -1);
	EXPECT_NE(errno, 0);
	// Attributes past the 16 bits they travel in are refused, not cut to
	// the archive bit alone.
	errno = 0;
	EXPECT_EQ(smbc_setxattr(url.c_str(), "system.dos_attr.mode", "0x10020", 7, 0), -1);
	EXPECT_EQ(errno, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Peers, SmbcCompat, testing::ValuesIn(all_peers), peer_param_name);

} // namespace
