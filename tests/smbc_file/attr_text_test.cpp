// The parts of stat and the extended-attribute calls that need no server:
// mode bits and blocks from DOS attributes, generated inodes, the DOS
// attribute text, the name list.

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <korvi/platform_general.h>
#include <korvi/smbc.h>

#include "smbc/internal.h"

using namespace korvi::smbc;

namespace {

// An initialised context record without connections, enough for the
// calls that only read its options.
struct bare_ctx {
	smbc_context ctx = {};
	smbc_context_internal internal = {};
	bare_ctx(bool full_time_names = false)
	{
		internal.initialized = true;
		internal.full_time_names = full_time_names;
		ctx.internal = &internal;
	}
	SMBCCTX *operator&() { return &ctx; }
};

TEST(SmbcStat, ModeAndBlocksFromDosAttributes)
{
	bare_ctx c;
	struct row {
		int dos;
		mode_t mode;
		nlink_t nlink;
	} const rows[] = {
	        {0x20, 0100744, 1}, {0x21, 0100544, 1}, {0x00, 0100644, 1}, {0x10, 040755, 2},
	        {0x07, 0100455, 1}, {0x11, 040555, 2},  {0x80, 0100644, 1}, {0x30, 040755, 2},
	};
	for (const auto &r : rows) {
		struct stat st = {};
		st.st_ino = 99;
		smbc_fill_stat(&c, &st, "smb://srv/share/f", 10, r.dos);
		EXPECT_EQ(st.st_mode, r.mode) << std::hex << r.dos;
		EXPECT_EQ(st.st_nlink, r.nlink) << std::hex << r.dos;
		EXPECT_EQ(st.st_ino, 99u) << "a server's index is kept";
		EXPECT_EQ(st.st_uid, getuid());
		EXPECT_EQ(st.st_gid, getgid());
		EXPECT_EQ(st.st_blksize, 512);
	}
	struct {
		off_t size;
		blkcnt_t blocks;
	} const sizes[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}, {(off_t)1 << 40, (blkcnt_t)1 << 31},
	                        {INT64_MAX, (blkcnt_t)1 << 54}, {INT64_MAX - 511, ((blkcnt_t)1 << 54) - 1}};
	for (const auto &s : sizes) {
		struct stat st = {};
		smbc_fill_stat(&c, &st, "smb://srv/share/f", s.size, 0);
		EXPECT_EQ(st.st_size, s.size);
		EXPECT_EQ(st.st_blocks, s.blocks) << s.size;
	}
}

TEST(SmbcStat, InodeFromName)
{
	bare_ctx c;
	EXPECT_EQ(smbc_inode_from_name(&c, ""), 2u);
	const char *url = "smb://SRV/share/f";
	EXPECT_EQ(smbc_inode_from_name(&c, url), (ino_t)(int64_t)(int32_t)str_checksum(url));
	// Spelling differences give other inodes.
	EXPECT_NE(smbc_inode_from_name(&c, "smb://SRV/share/f"), smbc_inode_from_name(&c, "smb://srv/share/f"));
	struct stat st = {};
	smbc_fill_stat(&c, &st, url, 1, 0);
	EXPECT_EQ(st.st_ino, smbc_inode_from_name(&c, url));

	bare_ctx off;
	off.internal.initialized = false;
	errno = 0;
	EXPECT_EQ(smbc_inode_from_name(&off, url), (ino_t)-1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(smbc_inode_from_name(nullptr, url), (ino_t)-1);
}

DOS_ATTR_DESC current()
{
	DOS_ATTR_DESC d = {};
	d.mode = 0x20;
	d.size = 5;
	d.create_time = 100;
	d.access_time = 200;
	d.write_time = 300;
	d.change_time = 400;
	d.inode = 7;
	return d;
}

TEST(SmbcXattr, DosAttributeText)
{
	struct row {
		bool full;
		const char *text;
		DOS_ATTR_DESC want;
		int start_mode;
	};
	auto with = [](auto f) {
		DOS_ATTR_DESC d = current();
		f(d);
		return d;
	};
	const row rows[] = {
	        {false, "mode:0x21", with([](DOS_ATTR_DESC &d) { d.mode = 0x21; }), 0x20},
	        {false, "MODE:0", with([](DOS_ATTR_DESC &d) { d.mode = 0x80; }), 0x20},
	        {false, "MODE:0", with([](DOS_ATTR_DESC &d) { d.mode = 0x10; }), 0x12},
	        {false, "*:MODE:0x2,SIZE:12345,A_TIME:1000\tM_TIME:2000\nC_TIME:3000,INODE:99",
	         with([](DOS_ATTR_DESC &d) {
		         d.mode = 0x2;
		         d.size = 12345;
		         d.access_time = 1000;
		         d.write_time = 2000;
		         d.change_time = 3000;
		         d.inode = 99;
	         }),
	         0x20},
	        // Short names know no create time; full names know only theirs.
	        {false, "CREATE_TIME:5,ACCESS_TIME:6", current(), 0x20},
	        {true, "*:CREATE_TIME:5,ACCESS_TIME:6,WRITE_TIME:7,CHANGE_TIME:8,A_TIME:9", with([](DOS_ATTR_DESC &d) {
		         d.create_time = 5;
		         d.access_time = 6;
		         d.write_time = 7;
		         d.change_time = 8;
	         }),
	         0x20},
	        {false, "a_time:42", with([](DOS_ATTR_DESC &d) { d.access_time = 42; }), 0x20},
	        // The character behind a time name is skipped unchecked; a name with
	        // nothing behind it changes nothing.
	        {false, "M_TIME=77", with([](DOS_ATTR_DESC &d) { d.write_time = 77; }), 0x20},
	        {false, "M_TIME", current(), 0x20},
	        {false, "MODE", current(), 0x20},
	        {false, "bogus:1,,\"quoted\"", current(), 0x20},
	        // Numbers no 64-bit integer holds are kept as -1 and 0, not
	        // converted out of range (UBSan's float-cast check in the ASan tree).
	        {false, "SIZE:1e300,INODE:-5e30", with([](DOS_ATTR_DESC &d) {
		         d.size = -1;
		         d.inode = 0;
	         }),
	         0x20},
	        {false, "SIZE:nan,INODE:1e20", with([](DOS_ATTR_DESC &d) {
		         d.size = -1;
		         d.inode = 0;
	         }),
	         0x20},
	        {false, "", current(), 0x20},
	};
	for (const auto &r : rows) {
		bare_ctx c(r.full);
		DOS_ATTR_DESC d = current();
		d.mode = r.start_mode;
		dos_attr_from_text(&c, &d, nullptr, r.text);
		DOS_ATTR_DESC w = r.want;
		if (strstr(r.text, "MODE:") == nullptr && strstr(r.text, "mode:") == nullptr)
			w.mode = r.start_mode;
		EXPECT_EQ(d.mode, w.mode) << r.text;
		EXPECT_EQ(d.size, w.size) << r.text;
		EXPECT_EQ(d.create_time, w.create_time) << r.text;
		EXPECT_EQ(d.access_time, w.access_time) << r.text;
		EXPECT_EQ(d.write_time, w.write_time) << r.text;
		EXPECT_EQ(d.change_time, w.change_time) << r.text;
		EXPECT_EQ(d.inode, w.inode) << r.text;
	}
}

std::vector<std::string> split_names(const char *buf, size_t len)
{
	std::vector<std::string> names;
	size_t i = 0;
	while (i < len && buf[i] != '\0') {
		names.emplace_back(buf + i);
		i += names.back().size() + 1;
	}
	EXPECT_EQ(i + 1, len) << "one NUL ends the list";
	return names;
}

TEST(SmbcXattr, NameList)
{
	struct {
		bool full;
		int len;
		size_t count;
		const char *last;
	} const rows[] = {{false, 373, 17, "system.dos_attr.m_time"}, {true, 415, 18, "system.dos_attr.change_time"}};
	for (const auto &r : rows) {
		bare_ctx c(r.full);
		EXPECT_EQ(SMBC_listxattr_ctx(&c, nullptr, nullptr, 0), r.len);
		std::vector<char> buf(r.len);
		errno = 0;
		EXPECT_EQ(SMBC_listxattr_ctx(&c, "smb://ignored", buf.data(), r.len - 1), -1);
		EXPECT_EQ(errno, ERANGE);
		ASSERT_EQ(SMBC_listxattr_ctx(&c, "smb://ignored", buf.data(), buf.size()), r.len);
		auto names = split_names(buf.data(), buf.size());
		ASSERT_EQ(names.size(), r.count);
		EXPECT_EQ(names.front(), "system.*");
		EXPECT_EQ(names[13], "system.dos_attr.mode");
		EXPECT_EQ(names.back(), r.last);
	}
	bare_ctx off;
	off.internal.initialized = false;
	EXPECT_EQ(SMBC_listxattr_ctx(&off, nullptr, nullptr, 0), -1);
}

} // namespace
