/*
 * Tests buffered XFILE streams by comparing what a stream call reports with what an independent
 * reader then finds in the file. Each fixture test gets its own temporary directory, and the file
 * at path_ does not exist until a test writes it or opens it with O_CREAT. Bytes absent from
 * contents() after a successful write are therefore still in the stream's buffer, which is how the
 * buffering modes are told apart. The last test closes the process-wide stdout and so runs in a
 * child process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <korvi/util_xfile.h>

#include "common/temp_dir.h"

namespace {

class XFileTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fatal failure here makes gtest skip the test body, so no test runs without a
		// directory.
		ASSERT_TRUE(tmp_.ok());
		dir_ = tmp_.path();
		path_ = tmp_.file("f");
	}
	// Opens the file afresh on each call and sees just what has reached the kernel. A missing file
	// also gives "", the same as an empty one.
	std::string contents()
	{
		std::ifstream in(path_, std::ios::binary);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
	void write_file(const std::string &text)
	{
		std::ofstream out(path_, std::ios::binary);
		out << text;
	}
	korvi::test::temp_dir tmp_{"xfile"};
	std::string dir_, path_;
};

TEST_F(XFileTest, ReadWriteAccessIsRefused)
{
	errno = 0;
	// O_CREAT would leave a file behind if the open were reached, so the access() check shows that
	// the mode is refused first.
	EXPECT_EQ(x_fopen(path_.c_str(), O_RDWR | O_CREAT, 0600), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_NE(access(path_.c_str(), F_OK), 0); // nothing was created
	EXPECT_EQ(x_fopen((dir_ + "/missing/x").c_str(), O_RDONLY, 0), nullptr);
}

TEST_F(XFileTest, LineBufferingFlushesAtANewline)
{
	XFILE *f = x_fopen(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(x_setlinebuf(f), 0);
	EXPECT_EQ(x_fwrite("abc", 1, 3, f), 3u);
	EXPECT_EQ(contents(), "");
	// The newline sends out the whole buffer, including the "e5" after it, not just the text up to
	// the line end.
	EXPECT_EQ(x_fprintf(f, "d\ne%d", 5), 4);
	EXPECT_EQ(contents(), "abcd\ne5");
	// The result counts items, two of two bytes, not the four bytes.
	EXPECT_EQ(x_fwrite("xyzw", 2, 2, f), 2u);
	EXPECT_EQ(contents(), "abcd\ne5");
	EXPECT_EQ(x_fclose(f), 0);
	EXPECT_EQ(contents(), "abcd\ne5xyzw");
}

TEST_F(XFileTest, FullBufferingWritesWhenFull)
{
	XFILE *f = x_fopen(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(x_setvbuf(f, nullptr, X_BUF_FULL, 4), 0);
	// With a 4-byte buffer, ten bytes make two full writes, "0123" and "4567", and "89" waits for
	// the flush.
	EXPECT_EQ(x_fwrite("0123456789", 1, 10, f), 10u);
	EXPECT_EQ(contents(), "01234567");
	EXPECT_EQ(x_fflush(f), 0);
	EXPECT_EQ(contents(), "0123456789");
	ASSERT_EQ(x_setbuffer(f, nullptr, 0), 0); // unbuffered
	EXPECT_EQ(x_fwrite("!", 1, 1, f), 1u);
	EXPECT_EQ(contents(), "0123456789!");
	x_fclose(f);
}

// Bytes still in the buffer at the close that the device refuses are lost:
// the close reports it rather than 0. A read stream has nothing to lose.
TEST_F(XFileTest, CloseReportsBufferedBytesItCouldNotWrite)
{
	XFILE *f = x_fopen("/dev/full", O_WRONLY, 0);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(x_fwrite("abc", 1, 3, f), 3u); // buffered, not yet written
	errno = 0;
	EXPECT_EQ(x_fclose(f), -1);
	EXPECT_EQ(errno, ENOSPC);

	write_file("r");
	XFILE *r = x_fopen(path_.c_str(), O_RDONLY, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(x_fgetc(r), 'r');
	EXPECT_EQ(x_fclose(r), 0);
}

TEST_F(XFileTest, FgetsAndFgetc)
{
	write_file("ab\ncd");
	XFILE *f = x_fopen(path_.c_str(), O_RDONLY, 0);
	ASSERT_NE(f, nullptr);
	char buf[10];
	// A size of 1 has room for the terminator alone: null comes back and nothing is consumed, as
	// the next call still gets the first line.
	EXPECT_EQ(x_fgets(buf, 1, f), nullptr);
	EXPECT_EQ(x_fgets(buf, 10, f), buf);
	EXPECT_STREQ(buf, "ab\n");
	EXPECT_EQ(x_fgets(buf, 10, f), buf);
	EXPECT_STREQ(buf, "cd");
	EXPECT_EQ(x_fgets(buf, 10, f), nullptr);
	EXPECT_EQ(x_feof(f), 1);
	EXPECT_EQ(x_fgetc(f), -1);

	// End of file sticks until a seek clears it.
	EXPECT_EQ(x_tseek(f, 1, SEEK_SET), 1);
	EXPECT_EQ(x_feof(f), 0);
	EXPECT_EQ(x_fgetc(f), 'b');
	char two[3] = {};
	EXPECT_EQ(x_fread(two, 2, 1, f), 1u);
	EXPECT_STREQ(two, "\nc");
	EXPECT_EQ(x_fread(two, 2, 1, f), 0u); // a partial item does not count
	EXPECT_EQ(x_feof(f), 1);
	x_fclose(f);
}

TEST_F(XFileTest, UnsupportedSeekFailsTheStream)
{
	write_file("hello");
	XFILE *f = x_fopen(path_.c_str(), O_RDONLY, 0);
	ASSERT_NE(f, nullptr);
	errno = 0;
	// SEEK_CUR is refused and the error sticks: reads and even a SEEK_SET, valid on a healthy
	// stream, fail afterwards.
	EXPECT_EQ(x_tseek(f, 0, SEEK_CUR), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(x_ferror(f), 1);
	EXPECT_EQ(x_fgetc(f), -1);
	EXPECT_EQ(x_tseek(f, 0, SEEK_SET), -1);
	char buf[8];
	EXPECT_EQ(x_fgets(buf, sizeof(buf), f), nullptr);
	x_fclose(f);
}

TEST_F(XFileTest, ReadStreamsAreAlwaysFullyBuffered)
{
	write_file("abc");
	XFILE *f = x_fopen(path_.c_str(), O_RDONLY, 0);
	ASSERT_NE(f, nullptr);
	// Asking for no buffering reports success but leaves the mode at full.
	EXPECT_EQ(x_setvbuf(f, nullptr, X_BUF_NONE, 0), 0);
	EXPECT_EQ(f->buftype, X_BUF_FULL);
	EXPECT_EQ(x_fgetc(f), 'a');
	// Unread bytes would be lost: refused.
	EXPECT_EQ(x_setvbuf(f, nullptr, X_BUF_FULL, 16), -1);
	EXPECT_EQ(x_fgetc(f), 'b');
	x_fclose(f);
}

TEST_F(XFileTest, DupSharesTheFileButNotTheBuffer)
{
	XFILE *f = x_fopen(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_NE(f, nullptr);
	x_fwrite("one", 1, 3, f);
	// The duplicate starts with an empty buffer but shares the file offset. Closing g writes "two"
	// at 0 and moves the offset to 3, so f's "one" lands behind it.
	XFILE *g = x_fdup(f);
	ASSERT_NE(g, nullptr);
	EXPECT_NE(x_fileno(g), x_fileno(f));
	x_fwrite("two", 1, 3, g);
	EXPECT_EQ(x_fclose(g), 0);
	EXPECT_EQ(contents(), "two");
	EXPECT_EQ(x_fclose(f), 0);
	EXPECT_EQ(contents(), "twoone");
}

TEST(XFileStdDeathTest, ClosingStdoutKeepsTheStaticRecord)
{
	// "pending" has no newline, so the close has to flush it. The verdict goes to stderr because
	// EXPECT_EXIT matches its pattern there.
	EXPECT_EXIT(
	        {
		        x_fwrite("flushed\n", 1, 8, x_stdout);
		        x_fwrite("pending", 1, 7, x_stdout);
		        bool ok = x_fclose(x_stdout) == 0 && x_fileno(x_stdout) == -1 && fcntl(1, F_GETFD) == -1 &&
		                  x_stdout->buftype == X_BUF_LINE;
		        x_fprintf(x_stderr, ok ? "ok\n" : "bad\n");
		        _exit(ok ? 0 : 1);
	        },
	        ::testing::ExitedWithCode(0), "ok");
}

} // namespace
