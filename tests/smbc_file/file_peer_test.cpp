// File handles through the context's slots against impacket (NT1, 2.0.2)
// and ksmbd (2.1, 3.1.1), with the files on the server as the truth.

#include "smbc_file/file_fixture.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "smbc/internal.h"

using namespace korvi::smbc::test;

namespace {

class SmbcFile : public testing::TestWithParam<peer_kind> {
protected:
	smbc_peer &peer() { return file_peers::get().of(GetParam()); }

	SMBCFILE *open(SMBCCTX *ctx, const std::string &path, int flags)
	{
		return smbc_getFunctionOpen(ctx)(ctx, peer().url(path).c_str(), flags, 0644);
	}
	ssize_t write_all(SMBCCTX *ctx, SMBCFILE *f, const std::vector<uint8_t> &data)
	{
		return smbc_getFunctionWrite(ctx)(ctx, f, data.data(), data.size());
	}
	// ksmbd's end-of-file answers at 2.1 do not pass the signing check of
	// the transport, so there reads stay inside the file.
	bool reads_past_end() const { return GetParam() != peer_kind::ksmbd_21; }

	// Reads to the end, or (where reads must stay inside the file) the
	// size bytes that are there.
	std::vector<uint8_t> read_all(SMBCCTX *ctx, SMBCFILE *f, size_t size, size_t chunk = 65536)
	{
		std::vector<uint8_t> got;
		std::vector<uint8_t> buf(chunk);
		for (;;) {
			size_t want = buf.size();
			if (!reads_past_end()) {
				if (got.size() >= size)
					break;
				want = std::min(want, size - got.size());
			}
			ssize_t n = smbc_getFunctionRead(ctx)(ctx, f, buf.data(), want);
			EXPECT_GE(n, 0) << strerror(errno);
			if (n <= 0)
				break;
			got.insert(got.end(), buf.begin(), buf.begin() + n);
		}
		return got;
	}
	off_t seek(SMBCCTX *ctx, SMBCFILE *f, off_t off, int whence)
	{
		return smbc_getFunctionLseek(ctx)(ctx, f, off, whence);
	}
	int close(SMBCCTX *ctx, SMBCFILE *f) { return smbc_getFunctionClose(ctx)(ctx, f); }
};

TEST_P(SmbcFile, ReadsTheSeedAndStopsAtTheEnd)
{
	peer_ctx ctx(GetParam());
	SMBCFILE *f = open(ctx, "/seed.bin", O_RDONLY);
	ASSERT_NE(f, nullptr) << strerror(errno);
	std::vector<uint8_t> got = read_all(ctx, f, seed_size, 70000);
	EXPECT_EQ(got, pattern(seed_size, 7));
	// At the end a read gives 0 and leaves the offset.
	char c;
	if (reads_past_end()) {
		EXPECT_EQ(smbc_getFunctionRead(ctx)(ctx, f, &c, 1), 0);
	}
	EXPECT_EQ(seek(ctx, f, 0, SEEK_CUR), (off_t)seed_size);
	EXPECT_EQ(close(ctx, f), 0);
}

TEST_P(SmbcFile, WritesWhatTheServerStores)
{
	peer_ctx ctx(GetParam());
	std::string name = unique_name("w", GetParam()) + ".bin";
	SMBCFILE *f = smbc_getFunctionCreat(ctx)(ctx, peer().url("/" + name).c_str(), 0644);
	ASSERT_NE(f, nullptr) << strerror(errno);
	std::vector<uint8_t> data = pattern(170000, 11);
	std::vector<uint8_t> head(data.begin(), data.begin() + 100000), tail(data.begin() + 100000, data.end());
	EXPECT_EQ(write_all(ctx, f, head), (ssize_t)head.size());
	EXPECT_EQ(seek(ctx, f, 0, SEEK_CUR), (off_t)head.size());
	EXPECT_EQ(write_all(ctx, f, tail), (ssize_t)tail.size());
	EXPECT_EQ(seek(ctx, f, 1000, SEEK_SET), 1000);
	EXPECT_EQ(smbc_getFunctionWrite(ctx)(ctx, f, "XYZ", 3), 3);
	memcpy(data.data() + 1000, "XYZ", 3);
	// impacket's server answers a new end of file by writing a zero byte
	// there instead of cutting the file, so only ksmbd shows the cut.
	if (is_ksmbd(GetParam())) {
		EXPECT_EQ(smbc_getFunctionFtruncate(ctx)(ctx, f, 150000), 0);
		data.resize(150000);
		EXPECT_EQ(seek(ctx, f, 0, SEEK_END), 150000);
	}
	EXPECT_EQ(close(ctx, f), 0);

	truth t = truth_of(peer(), name);
	ASSERT_TRUE(t.present);
	EXPECT_EQ(t.size, data.size());
	EXPECT_EQ(t.sha256, sha256_hex(data.data(), data.size()));
	// creat truncates an existing file.
	f = smbc_getFunctionCreat(ctx)(ctx, peer().url("/" + name).c_str(), 0644);
	ASSERT_NE(f, nullptr) << strerror(errno);
	EXPECT_EQ(seek(ctx, f, 0, SEEK_END), 0);
	EXPECT_EQ(close(ctx, f), 0);
	EXPECT_EQ(truth_of(peer(), name).size, 0u);
}

TEST_P(SmbcFile, SeekTable)
{
	peer_ctx ctx(GetParam());
	SMBCFILE *f = open(ctx, "/seed.bin", O_RDONLY);
	ASSERT_NE(f, nullptr) << strerror(errno);
	struct row {
		off_t offset;
		int whence;
		off_t result; // -1: EINVAL, position kept
	} const rows[] = {
	        {100, SEEK_SET, 100},
	        {50, SEEK_CUR, 150},
	        {-150, SEEK_CUR, 0},
	        {-10, SEEK_END, (off_t)seed_size - 10},
	        {10, SEEK_END, (off_t)seed_size + 10},
	        {-1, SEEK_SET, -1},
	        {-(off_t)seed_size - 1, SEEK_END, -1},
	        {-((off_t)seed_size + 11), SEEK_CUR, -1},
	        {0, 3, -1},
	        {0, -1, -1},
	        {INT64_MAX, SEEK_CUR, -1},
	        {INT64_MAX, SEEK_END, -1},
	};
	off_t pos = 0;
	for (const auto &r : rows) {
		errno = 0;
		off_t got = seek(ctx, f, r.offset, r.whence);
		EXPECT_EQ(got, r.result) << r.offset << " " << r.whence;
		if (r.result < 0)
			EXPECT_EQ(errno, EINVAL);
		else
			pos = r.result;
		EXPECT_EQ(seek(ctx, f, 0, SEEK_CUR), pos) << "after " << r.offset << " " << r.whence;
	}
	// Reading past the end gives nothing.
	seek(ctx, f, 10, SEEK_END);
	char buf[16];
	if (reads_past_end()) {
		EXPECT_EQ(smbc_getFunctionRead(ctx)(ctx, f, buf, sizeof(buf)), 0);
	}
	EXPECT_EQ(close(ctx, f), 0);
}

TEST_P(SmbcFile, OpenErrors)
{
	peer_ctx ctx(GetParam());
	struct row {
		const char *path;
		int flags;
		int eno;
	} const rows[] = {
	        {"/no-such-file", O_RDONLY, ENOENT},
	        {"/no-such-dir/file", O_RDONLY, ENOENT},
	        {"/sub", O_RDONLY, EISDIR},
	        {"/small.txt", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
	};
	for (const auto &r : rows) {
		errno = 0;
		EXPECT_EQ(open(ctx, r.path, r.flags), nullptr) << r.path;
		EXPECT_EQ(errno, r.eno) << r.path << ": " << strerror(errno);
	}
	errno = 0;
	EXPECT_EQ(smbc_getFunctionOpen(ctx)(ctx, "smb:/x", O_RDONLY, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_getFunctionOpen(ctx)(ctx, nullptr, O_RDONLY, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_getFunctionCreat(ctx)(nullptr, peer().url("/x").c_str(), 0), nullptr);
	EXPECT_EQ(errno, EINVAL);

	SMBCCTX *fresh = smbc_new_context();
	ASSERT_NE(fresh, nullptr);
	errno = 0;
	EXPECT_EQ(SMBC_open_ctx(fresh, peer().url("/small.txt").c_str(), O_RDONLY, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_free_context(fresh, 0), 0);
}

// A URL ending in "/" is handed to the opendir slot; when that fails, the
// errno is the connection's, remembered before the call.
TEST_P(SmbcFile, DirectoryUrlGoesToOpendir)
{
	peer_ctx ctx(GetParam());
	static std::string opened;
	opened.clear();
	smbc_setFunctionOpendir(ctx, [](SMBCCTX *c, const char *fname) -> SMBCFILE * {
		(void)c;
		opened = fname;
		errno = ENOTDIR;
		return nullptr;
	});
	std::string url = peer().url("/sub/");
	errno = 0;
	EXPECT_EQ(open(ctx, "/sub/", O_RDONLY), nullptr);
	EXPECT_EQ(opened, url);
	EXPECT_NE(errno, ENOTDIR);
}

// With the real opendir the same URL gives a directory handle, which the
// file calls refuse or hand on.
TEST_P(SmbcFile, DirectoryHandles)
{
	peer_ctx ctx(GetParam());
	SMBCFILE *d = open(ctx, "/sub/", O_RDONLY);
	ASSERT_NE(d, nullptr) << strerror(errno);
	EXPECT_FALSE(d->is_file);
	errno = 0;
	EXPECT_EQ(seek(ctx, d, 0, SEEK_SET), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_getFunctionFtruncate(ctx)(ctx, d, 0), -1);
	EXPECT_EQ(errno, EINVAL);
	struct stat st;
	memset(&st, 0, sizeof(st));
	ASSERT_EQ(smbc_getFunctionFstat(ctx)(ctx, d, &st), 0) << strerror(errno);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	struct statvfs vfs;
	EXPECT_EQ(smbc_getFunctionFstatVFS(ctx)(ctx, d, &vfs), 0);
	EXPECT_EQ(close(ctx, d), 0);
	EXPECT_EQ(ctx->internal->files, nullptr);
	EXPECT_EQ(smbc_getFunctionStatVFS(ctx)(ctx, peer().url("/sub").c_str(), &vfs), 0) << strerror(errno);
	EXPECT_EQ(ctx->internal->files, nullptr) << "statvfs closes the directory it opened";
}

TEST_P(SmbcFile, AppendPositionsOnceAtOpen)
{
	peer_ctx ctx(GetParam());
	std::string name = unique_name("a", GetParam()) + ".txt";
	SMBCFILE *f = smbc_getFunctionCreat(ctx)(ctx, peer().url("/" + name).c_str(), 0644);
	ASSERT_NE(f, nullptr) << strerror(errno);
	ASSERT_EQ(smbc_getFunctionWrite(ctx)(ctx, f, "0123456789", 10), 10);
	ASSERT_EQ(close(ctx, f), 0);

	SMBCFILE *app = open(ctx, "/" + name, O_WRONLY | O_APPEND);
	ASSERT_NE(app, nullptr) << strerror(errno);
	EXPECT_EQ(seek(ctx, app, 0, SEEK_CUR), 10);
	// Another writer extends the file; the append handle stays at 10.
	SMBCFILE *other = open(ctx, "/" + name, O_WRONLY);
	ASSERT_NE(other, nullptr) << strerror(errno);
	ASSERT_EQ(seek(ctx, other, 10, SEEK_SET), 10);
	ASSERT_EQ(smbc_getFunctionWrite(ctx)(ctx, other, "abcdef", 6), 6);
	EXPECT_EQ(close(ctx, other), 0);
	EXPECT_EQ(smbc_getFunctionWrite(ctx)(ctx, app, "XY", 2), 2);
	EXPECT_EQ(seek(ctx, app, 0, SEEK_CUR), 12);
	EXPECT_EQ(close(ctx, app), 0);

	std::string want = "0123456789XYcdef";
	truth t = truth_of(peer(), name);
	EXPECT_EQ(t.size, want.size());
	EXPECT_EQ(t.sha256, sha256_hex(want.data(), want.size()));
}

TEST_P(SmbcFile, HandleChecks)
{
	peer_ctx ctx(GetParam());
	peer_ctx other(GetParam());
	SMBCFILE *f = open(ctx, "/small.txt", O_RDONLY);
	ASSERT_NE(f, nullptr) << strerror(errno);
	char buf[8];
	errno = 0;
	EXPECT_EQ(smbc_getFunctionRead(ctx)(ctx, f, nullptr, 4), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_getFunctionWrite(ctx)(ctx, f, nullptr, 4), -1);
	EXPECT_EQ(errno, EINVAL);
	// A handle of another context is refused without being looked at.
	EXPECT_EQ(smbc_getFunctionRead(other)(other, f, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(smbc_getFunctionClose(other)(other, f), -1);
	EXPECT_EQ(errno, EBADF);

	// A refused write leaves the offset.
	EXPECT_EQ(seek(ctx, f, 3, SEEK_SET), 3);
	EXPECT_EQ(smbc_getFunctionWrite(ctx)(ctx, f, "zz", 2), -1);
	EXPECT_NE(errno, 0);
	EXPECT_EQ(seek(ctx, f, 0, SEEK_CUR), 3);
	EXPECT_EQ(smbc_getFunctionRead(ctx)(ctx, f, buf, 0), 0);
	EXPECT_EQ(seek(ctx, f, 0, SEEK_CUR), 3);

	EXPECT_EQ(close(ctx, f), 0);
	for (int i = 0; i < 2; i++) {
		errno = 0;
		EXPECT_EQ(close(ctx, f), -1);
		EXPECT_EQ(errno, EBADF);
	}
	EXPECT_EQ(smbc_getFunctionRead(ctx)(ctx, f, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(seek(ctx, f, 0, SEEK_SET), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(smbc_getFunctionFtruncate(ctx)(ctx, f, 0), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(smbc_getFunctionRead(ctx)(ctx, nullptr, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(smbc_getFunctionRead(ctx)(nullptr, nullptr, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST_P(SmbcFile, SpliceCopiesBetweenHandles)
{
	peer_ctx ctx(GetParam());
	std::string name = unique_name("s", GetParam()) + ".bin";
	SMBCFILE *src = open(ctx, "/seed.bin", O_RDONLY);
	ASSERT_NE(src, nullptr) << strerror(errno);
	SMBCFILE *dst = smbc_getFunctionCreat(ctx)(ctx, peer().url("/" + name).c_str(), 0644);
	ASSERT_NE(dst, nullptr) << strerror(errno);
	ASSERT_EQ(smbc_getFunctionWrite(ctx)(ctx, dst, "hdr", 3), 3);
	ASSERT_EQ(seek(ctx, src, 1000, SEEK_SET), 1000);
	static int calls;
	calls = 0;
	off_t n = smbc_getFunctionSplice(ctx)(
	        ctx, src, dst, 200000,
	        [](off_t, void *) -> int {
		        calls++;
		        return 1;
	        },
	        nullptr);
	EXPECT_EQ(n, 200000) << strerror(errno);
	EXPECT_EQ(seek(ctx, src, 0, SEEK_CUR), 201000);
	EXPECT_EQ(seek(ctx, dst, 0, SEEK_CUR), 200003);
	EXPECT_EQ(close(ctx, src), 0);
	EXPECT_EQ(close(ctx, dst), 0);
	EXPECT_GT(calls, 0);

	std::vector<uint8_t> want = {'h', 'd', 'r'};
	std::vector<uint8_t> seed = pattern(seed_size, 7);
	want.insert(want.end(), seed.begin() + 1000, seed.begin() + 201000);
	truth t = truth_of(peer(), name);
	EXPECT_EQ(t.size, want.size());
	EXPECT_EQ(t.sha256, sha256_hex(want.data(), want.size()));

	errno = 0;
	EXPECT_EQ(smbc_getFunctionSplice(ctx)(ctx, src, dst, 1, nullptr, nullptr), -1);
	EXPECT_EQ(errno, EBADF);

	src = open(ctx, "/seed.bin", O_RDONLY);
	ASSERT_NE(src, nullptr);
	EXPECT_EQ(smbc_getFunctionSplice(ctx)(ctx, src, src, -1, nullptr, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(close(ctx, src), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, SmbcFile, testing::ValuesIn(all_peers), peer_param_name);

} // namespace
