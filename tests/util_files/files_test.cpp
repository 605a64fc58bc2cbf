/*
 * Runs the file helpers against real files in a temporary directory that the fixture sets up for
 * each test. A test writes its input with put(), reads it back through the function under test and
 * compares text, counts, file positions or modes. Loaded data is allocated under one pool context,
 * which TearDown() frees as a whole, so the tests don't free single results.
 */
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/util_file.h>

#include "common/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class Files : public ::testing::Test {
protected:
	void *ctx = nullptr;
	korvi::test::temp_dir tmp{"files"};
	std::string dir;
	void SetUp() override
	{
		ctx = hpool_named_const(nullptr, 0, "files test");
		ASSERT_TRUE(tmp.ok());
		dir = tmp.path();
	}
	void TearDown() override { hpool_free(ctx); }
	// Returns the full path of the written file. The write is checked with EXPECT, since the
	// ASSERT macros can't be used in a function that returns a value.
	std::string put(const std::string &name, const std::string &content)
	{
		std::string path = dir + "/" + name;
		EXPECT_TRUE(file_save(path.c_str(), content.data(), content.size()));
		return path;
	}
	// Reads the file to its end and collects the lines. With buf null, fgets_slash() allocates
	// each line and it must be freed here; with a caller's buffer the same memory is used again,
	// so each line is copied before the next read.
	std::vector<std::string> slash_lines(const std::string &content, char *buf = nullptr, size_t max = 100)
	{
		std::string path = put("slash", content);
		XFILE *f = x_fopen(path.c_str(), O_RDONLY, 0);
		EXPECT_NE(f, nullptr);
		std::vector<std::string> out;
		char *line;
		while ((line = fgets_slash(buf, max, f)) != nullptr) {
			out.emplace_back(line);
			if (buf == nullptr)
				free(line);
		}
		x_fclose(f);
		return out;
	}
};

TEST_F(Files, FgetsSlashContinuations)
{
	using V = std::vector<std::string>;
	// Backslash and line feed vanish together with the indentation of the next line, while the
	// blank before the backslash stays: that blank is the one between b and c.
	EXPECT_EQ(slash_lines("a = b \\\n    c\nnext\n"), (V{"a = b c", "next"}));
	EXPECT_EQ(slash_lines("x \\   \n  y\r\n"), (V{"x y"}));
	EXPECT_EQ(slash_lines("   lead\nlast without newline"), (V{"lead", "last without newline"}));
	EXPECT_EQ(slash_lines(""), V{});
	std::string longline(5000, 'q');
	EXPECT_EQ(slash_lines(longline + "\nz\n"), (V{longline, "z"})) << "allocated buffers grow";
	char buf[10];
	// Ten bytes hold nine characters and the terminator, so the 16 characters arrive as 9 and 7.
	EXPECT_EQ(slash_lines("0123456789abcdef\n", buf, sizeof(buf)), (V{"012345678", "9abcdef"}));
}

TEST_F(Files, LoadAndLines)
{
	std::string p = put("four", "a\nb\n");
	int n = -1;
	char **lines = file_lines_load(p.c_str(), &n, 0, ctx);
	ASSERT_NE(lines, nullptr);
	EXPECT_EQ(n, 2);
	EXPECT_STREQ(lines[0], "a");
	EXPECT_STREQ(lines[1], "b");
	// The empty rest after the last line feed is stored as a line but not counted in n; a null
	// pointer follows it.
	EXPECT_STREQ(lines[2], "");
	EXPECT_EQ(lines[3], nullptr);
	EXPECT_EQ(hpool_parent(lines[0]), lines) << "the buffer hangs on the array";

	p = put("three", "a\r\nb");
	lines = file_lines_load(p.c_str(), &n, 0, ctx);
	EXPECT_EQ(n, 1);
	EXPECT_STREQ(lines[0], "a");
	// The unterminated last line is reachable at index n although n is 1.
	EXPECT_STREQ(lines[1], "b");

	p = put("blanks", "x\n\n\n\n");
	lines = file_lines_load(p.c_str(), &n, 0, ctx);
	// Trailing blank lines are taken off the count.
	EXPECT_EQ(n, 1);

	p = put("big", "0123456789abcdef");
	size_t size = 0;
	// The limit of 10 cuts the 16 bytes, and the result is still terminated.
	char *data = file_load(p.c_str(), &size, 10, ctx);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(size, 10u);
	EXPECT_STREQ(data, "0123456789");
	EXPECT_EQ(file_load((dir + "/missing").c_str(), &size, 0, ctx), nullptr);
	EXPECT_EQ(file_load("", &size, 0, ctx), nullptr);
	EXPECT_EQ(file_load(nullptr, &size, 0, ctx), nullptr);

	int fd = open(p.c_str(), O_RDONLY);
	lines = fd_lines_load(fd, &n, 0, ctx);
	close(fd);
	EXPECT_EQ(n, 0) << "one line without a line feed is not counted";
	EXPECT_STREQ(lines[0], "0123456789abcdef");
}

TEST_F(Files, Afdgets)
{
	std::string p = put("two", "first line\nsecond\n");
	int fd = open(p.c_str(), O_RDONLY);
	// The hint of 4 is shorter than the line, so the buffer has to grow.
	char *l1 = afdgets(fd, ctx, 4);
	ASSERT_NE(l1, nullptr);
	EXPECT_STREQ(l1, "first line");
	// Ten characters and the line feed make 11. The next call depends on this position to start at
	// "second".
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 11) << "just behind the line feed";
	char *l2 = afdgets(fd, ctx, 0);
	EXPECT_STREQ(l2, "second");
	EXPECT_EQ(afdgets(fd, ctx, 0), nullptr);
	close(fd);
	p = put("tail", "no newline");
	fd = open(p.c_str(), O_RDONLY);
	EXPECT_STREQ(afdgets(fd, ctx, 0), "no newline");
	close(fd);
}

TEST_F(Files, SaveCompareAndPrintf)
{
	std::string p = dir + "/saved";
	// A fixed umask makes the expected 0644 independent of the caller's environment.
	mode_t old = umask(022);
	ASSERT_TRUE(file_save(p.c_str(), "long content", 12));
	umask(old);
	struct stat st;
	ASSERT_EQ(stat(p.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	// Without truncation the file would read "shortcontent".
	ASSERT_TRUE(file_save(p.c_str(), "short", 5));
	size_t size;
	EXPECT_STREQ(file_load(p.c_str(), &size, 0, ctx), "short") << "truncated";
	ASSERT_TRUE(file_save_mode((dir + "/m").c_str(), "x", 1, 0600));
	ASSERT_EQ(stat((dir + "/m").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_FALSE(file_save((dir + "/no/such").c_str(), "x", 1));

	EXPECT_TRUE(file_compare(p.c_str(), p.c_str()));
	std::string q = put("q", "short");
	EXPECT_TRUE(file_compare(p.c_str(), q.c_str()));
	// Same length, last byte different: comparing sizes alone would not notice.
	put("q", "shorT");
	EXPECT_FALSE(file_compare(p.c_str(), q.c_str()));
	EXPECT_FALSE(file_compare(p.c_str(), (dir + "/missing").c_str()));

	int fd = open((dir + "/pf").c_str(), O_CREAT | O_WRONLY, 0600);
	EXPECT_EQ(fdprintf(fd, "%s=%d\n", "x", 42), 5);
	EXPECT_EQ(fdprintf(fd, "%s", ""), 0);
	close(fd);
	EXPECT_STREQ(file_load((dir + "/pf").c_str(), &size, 0, ctx), "x=42\n");
}

} // namespace
