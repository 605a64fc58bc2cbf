// stat, fstat, statvfs and fstatvfs against impacket (NT1, 2.0.2) and ksmbd
// (2.1, 3.1.1), checked against the files on the server.

#include "smbc_file/file_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <functional>

#include "smbc/internal.h"

using namespace korvi::smbc::test;

namespace {

// Runs one set of metadata checks for each kind in all_peers, with a new client context per test
// and a server taken from file_peers, which the fixture does not own. Calls go through the
// function pointers held in the context, as stat_url shows for the path form. The seeded entries
// (seed.bin, small.txt, sub) are only read; a test that needs its own times writes a file under a
// unique name, so the tests do not depend on their order.
class SmbcStat : public testing::TestWithParam<peer_kind> {
protected:
	smbc_peer &peer() { return file_peers::get().of(GetParam()); }
	int stat_url(SMBCCTX *ctx, const std::string &path, struct stat *st)
	{
		return smbc_getFunctionStat(ctx)(ctx, peer().url(path).c_str(), st);
	}
};

TEST_P(SmbcStat, FilesAndDirectories)
{
	peer_ctx ctx(GetParam());
	struct stat st;
	memset(&st, 0, sizeof(st));
	ASSERT_EQ(stat_url(ctx, "/seed.bin", &st), 0) << strerror(errno);
	truth t = truth_of(peer(), "seed.bin");
	EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
	EXPECT_EQ((uint64_t)st.st_size, t.size);
	// Blocks are 512-byte units rounded up: 512 bytes give (512 + 511) / 512 = 1, and 513 bytes
	// give 2.
	EXPECT_EQ(st.st_blocks, (blkcnt_t)((seed_size + 511) / 512));
	EXPECT_EQ(st.st_blksize, 512);
	EXPECT_EQ(st.st_nlink, 1u);
	// The owner reported is the user running the client, not the file's owner on the server.
	EXPECT_EQ(st.st_uid, getuid());
	EXPECT_EQ(st.st_mtime, seed_mtime);
	EXPECT_NE(st.st_ino, 0u);
	// Write permission for the owner unless the file is read-only.
	EXPECT_EQ((st.st_mode & S_IWUSR) != 0, (t.attributes & 0x1) == 0) << std::hex << t.attributes;

	struct stat other;
	memset(&other, 0, sizeof(other));
	ASSERT_EQ(stat_url(ctx, "/small.txt", &other), 0) << strerror(errno);
	EXPECT_EQ(other.st_dev, st.st_dev) << "one share, one device";
	EXPECT_EQ(other.st_size, 13);

	// The empty path names the root of the share, which has to look like any other directory.
	for (const char *dir : {"/sub", ""}) {
		struct stat ds;
		memset(&ds, 0, sizeof(ds));
		ASSERT_EQ(stat_url(ctx, dir, &ds), 0) << dir << ": " << strerror(errno);
		EXPECT_TRUE(S_ISDIR(ds.st_mode)) << dir;
		// The mask keeps the read and execute bits alone, so the write bits of a directory are
		// left open here.
		EXPECT_EQ(ds.st_mode & 0555, 0555u) << dir;
		EXPECT_EQ(ds.st_nlink, 2u) << dir;
		EXPECT_EQ(ds.st_dev, st.st_dev) << dir;
	}
}

TEST_P(SmbcStat, Errors)
{
	peer_ctx ctx(GetParam());
	struct stat st;
	errno = 0;
	EXPECT_EQ(stat_url(ctx, "/no-such-file", &st), -1);
	EXPECT_EQ(errno, ENOENT);
	// One slash after the scheme makes this a malformed URL, which is told apart from a missing
	// file by EINVAL.
	EXPECT_EQ(smbc_getFunctionStat(ctx)(ctx, "smb:/x", &st), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_getFunctionStat(ctx)(ctx, nullptr, &st), -1);
	EXPECT_EQ(errno, EINVAL);
	// The function pointer comes from the valid context and only the argument is null, so the call
	// itself has to reject it.
	EXPECT_EQ(smbc_getFunctionStat(ctx)(nullptr, peer().url("/seed.bin").c_str(), &st), -1);
	EXPECT_EQ(errno, EINVAL);
	// A missing handle is EBADF, where a missing path above is EINVAL.
	EXPECT_EQ(smbc_getFunctionFstat(ctx)(ctx, nullptr, &st), -1);
	EXPECT_EQ(errno, EBADF);
	struct statvfs vfs;
	EXPECT_EQ(smbc_getFunctionFstatVFS(ctx)(ctx, nullptr, &vfs), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(smbc_getFunctionStatVFS(ctx)(ctx, peer().url("/no-such-file").c_str(), &vfs), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_P(SmbcStat, FstatMatchesStat)
{
	peer_ctx ctx(GetParam());
	struct stat by_url, by_handle;
	memset(&by_url, 0, sizeof(by_url));
	memset(&by_handle, 0, sizeof(by_handle));
	ASSERT_EQ(stat_url(ctx, "/seed.bin", &by_url), 0) << strerror(errno);
	SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, peer().url("/seed.bin").c_str(), O_RDONLY, 0);
	ASSERT_NE(f, nullptr) << strerror(errno);
	ASSERT_EQ(smbc_getFunctionFstat(ctx)(ctx, f, &by_handle), 0) << strerror(errno);
	EXPECT_EQ(by_handle.st_size, by_url.st_size);
	EXPECT_EQ(by_handle.st_mode, by_url.st_mode);
	EXPECT_EQ(by_handle.st_mtime, by_url.st_mtime);
	EXPECT_EQ(by_handle.st_dev, by_url.st_dev);
	EXPECT_EQ(by_handle.st_nlink, 1u);

	struct statvfs vfs;
	// Filled with ones so that the zeros expected below prove the call wrote those fields.
	memset(&vfs, 0xff, sizeof(vfs));
	ASSERT_EQ(smbc_getFunctionFstatVFS(ctx)(ctx, f, &vfs), 0);
	// None of the peers offers the UNIX extensions.
	EXPECT_NE(vfs.f_flag & SMBC_VFS_FEATURE_NO_UNIXCIFS, 0u);
	EXPECT_EQ(vfs.f_bavail, 0u);
	EXPECT_EQ(vfs.f_files, 0u);
	EXPECT_EQ(vfs.f_namemax, 0u);
	// The full-size query is an SMB1 request: over SMB2 the sizes stay 0.
	if (GetParam() == peer_kind::impacket_nt1) {
		EXPECT_GT(vfs.f_bsize, 0u);
		EXPECT_GT(vfs.f_blocks, 0u);
	}
	// Closed before the path form runs: the file list checked at the end is then empty unless
	// statvfs left a handle of its own.
	EXPECT_EQ(smbc_getFunctionClose(ctx)(ctx, f), 0);

	struct statvfs by_path;
	memset(&by_path, 0, sizeof(by_path));
	ASSERT_EQ(smbc_getFunctionStatVFS(ctx)(ctx, peer().url("/seed.bin").c_str(), &by_path), 0) << strerror(errno);
	EXPECT_EQ(by_path.f_flag, vfs.f_flag);
	EXPECT_EQ(by_path.f_blocks, vfs.f_blocks);
	// statvfs closes what it opened.
	EXPECT_EQ(ctx->internal->files, nullptr);
}

// Every record the calls fill, pre-filled with junk, comes back with whole
// times: the nanoseconds are the server's (below one second), and futimens
// takes them. On impacket the share is local, so the time is known; that
// server sends it in whole seconds, so its nanoseconds are 0 or, should it
// ever send them, the file's.
TEST_P(SmbcStat, TimesAreWholeWhateverTheRecordHeld)
{
	peer_ctx ctx(GetParam());
	const bool local = !is_ksmbd(GetParam());
	const std::string name = unique_name("nsec", GetParam());
	// Seven seconds off the seeded time, so a record of seed.bin cannot pass for this file's. SMB
	// times count 100 ns units, and 123456700 ns is exactly 1234567 of them, so nothing is lost to
	// rounding.
	struct timespec want = {seed_mtime + 7, 123456700};
	if (local) {
		peer().dir.write(name, "x");
		struct timespec times[2] = {want, want};
		ASSERT_EQ(utimensat(AT_FDCWD, peer().dir.file(name).c_str(), times, 0), 0) << strerror(errno);
	}
	const std::string file = local ? "/" + name : "/seed.bin";
	SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, peer().url(file).c_str(), O_RDONLY, 0);
	ASSERT_NE(f, nullptr) << strerror(errno);
	SMBCFILE *d = smbc_getFunctionOpendir(ctx)(ctx, peer().url("/sub").c_str());
	ASSERT_NE(d, nullptr) << strerror(errno);

	// The lambdas capture by reference, so f and d must stay open until the loop below is done.
	struct {
		const char *call;
		std::function<int(struct stat *)> fill;
		bool is_file;
	} const calls[] = {
	        {"stat", [&](struct stat *st) { return stat_url(ctx, file, st); }, true},
	        {"fstat", [&](struct stat *st) { return smbc_getFunctionFstat(ctx)(ctx, f, st); }, true},
	        {"stat of a directory", [&](struct stat *st) { return stat_url(ctx, "/sub", st); }, false},
	        {"fstatdir", [&](struct stat *st) { return smbc_getFunctionFstatdir(ctx)(ctx, d, st); }, false},
	};
	korvi::test::temp_dir scratch{"smbc-nsec"};
	scratch.write("target", "");
	// Read-only is enough: setting explicit times takes ownership of the file, not write access.
	int target = open(scratch.file("target").c_str(), O_RDONLY);
	ASSERT_GE(target, 0);
	for (const auto &c : calls) {
		SCOPED_TRACE(c.call);
		struct stat st;
		// A nanosecond field left untouched would be 0xabab..., negative as a signed long, and
		// fail the range check below.
		memset(&st, 0xab, sizeof(st));
		ASSERT_EQ(c.fill(&st), 0) << strerror(errno);
		for (const struct timespec *ts : {&st.st_atim, &st.st_mtim, &st.st_ctim}) {
			EXPECT_GE(ts->tv_nsec, 0);
			EXPECT_LT(ts->tv_nsec, 1000000000);
		}
		if (c.is_file && local) {
			EXPECT_EQ(st.st_mtim.tv_sec, want.tv_sec);
			EXPECT_TRUE(st.st_mtim.tv_nsec == 0 || st.st_mtim.tv_nsec == want.tv_nsec) << st.st_mtim.tv_nsec;
		} else if (c.is_file) {
			EXPECT_EQ(st.st_mtim.tv_sec, seed_mtime);
		}
		// Access time first, then write time, as futimens expects; it refuses nanoseconds outside
		// 0 to 999999999 with EINVAL, apart from its two special values.
		struct timespec times[2] = {st.st_atim, st.st_mtim};
		EXPECT_EQ(futimens(target, times), 0) << strerror(errno);
	}
	close(target);
	EXPECT_EQ(smbc_getFunctionClosedir(ctx)(ctx, d), 0);
	EXPECT_EQ(smbc_getFunctionClose(ctx)(ctx, f), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, SmbcStat, testing::ValuesIn(all_peers), peer_param_name);

} // namespace
