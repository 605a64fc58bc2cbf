// A file system that reports a failed write only when the file is closed
// (NFS, a quota on some file systems): the save must not say it succeeded.
// The close of this program is wrapped so that one chosen file's close
// fails with EIO after the descriptor went, as Linux does.
#include <gtest/gtest.h>

#include <korvi/util_file.h>

#include "common/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<ino_t> failing_close_ino{0};

} // namespace

extern "C" int close(int fd)
{
	using close_fn = int (*)(int);
	static close_fn real = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
	struct stat st;
	ino_t ino = failing_close_ino.load();
	bool fail = ino != 0 && fstat(fd, &st) == 0 && st.st_ino == ino;
	int ret = real(fd);
	if (fail) {
		errno = EIO;
		return -1;
	}
	return ret;
}

namespace {

TEST(FileSave, ReportsAFailedClose)
{
	korvi::test::temp_dir tmp("save_close");
	ASSERT_TRUE(tmp.ok());
	std::string p = tmp.file("f");
	ASSERT_TRUE(file_save(p.c_str(), "old", 3));
	struct stat st;
	ASSERT_EQ(stat(p.c_str(), &st), 0);

	failing_close_ino = st.st_ino; // the save truncates the same file
	bool saved = file_save(p.c_str(), "new", 3);
	failing_close_ino = 0;
	EXPECT_FALSE(saved);
	EXPECT_TRUE(file_save(p.c_str(), "new", 3));
}

} // namespace
