// The pure parts of the file operations: the cli_open parameter mapping and
// the parsers and builders of EA lists, change records, shadow-copy data
// and symbolic-link reparse buffers, malformed input and exhausted memory
// included.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "libsmb/clifile_internal.h"

using namespace korvi::libsmb;
using bytes = std::vector<uint8_t>;

namespace {

// Stores v low byte first, the order these wire formats use: 0x0102 becomes 02 01. It indexes
// without growing the vector, so b must already hold ofs + 2 bytes.
void put16(bytes &b, size_t ofs, uint16_t v)
{
	b[ofs] = uint8_t(v);
	b[ofs + 1] = uint8_t(v >> 8);
}
void put32(bytes &b, size_t ofs, uint32_t v)
{
	// The low half goes first, which keeps all four bytes little-endian.
	put16(b, ofs, uint16_t(v));
	put16(b, ofs + 2, uint16_t(v >> 16));
}

} // namespace

TEST(CliOpen, FlagsMapToOpenAndXAndNtCreate)
{
	struct row {
		const char *name;
		int flags;
		int share_mode;
		bool mapped;
		uint32_t access, share, disposition;
		// The expected access_mode carries the share mode in its second hex digit and the access
		// in its lowest: share mode 4 with O_RDWR gives 0x42. O_SYNC adds 0x4000, hence 0x4042,
		// and share mode 7 yields 0xFF whatever the access.
		unsigned open_func, access_mode;
	} rows[] = {
	        {"f", O_RDWR | O_CREAT | O_EXCL, 4, true, 0x12019F, 3, 2, 0x10, 0x42},
	        {"f", O_RDONLY, 2, true, 0x120089, 1, 1, 0x01, 0x20},
	        {"f", O_WRONLY | O_TRUNC, 4, true, 0x120116, 3, 4, 0x02, 0x41},
	        {"f", O_RDWR | O_CREAT | O_TRUNC, 4, true, 0x12019F, 3, 5, 0x12, 0x42},
	        {"f", O_RDWR | O_CREAT, 4, true, 0x12019F, 3, 3, 0x11, 0x42},
	        {"f", O_RDWR, 7, true, 0x12019F, 0, 1, 0x01, 0xFF},            // FCB
	        {"f", O_RDONLY, 1, true, 0x120089, 0, 1, 0x01, 0x10},          // deny read and write
	        {"f", O_RDONLY, 3, true, 0x120089, 2, 1, 0x01, 0x30},          // deny read
	        {"f", O_RDONLY, 0, true, 0x120089, 1, 1, 0x01, 0x00},          // compatibility, read only
	        {"f", O_RDWR, 0, true, 0x12019F, 0, 1, 0x01, 0x02},            // compatibility, writable
	        {"prog.EXE", O_RDWR, 0, true, 0x12019F, 3, 1, 0x01, 0x02},     // executables share
	        {"f", O_RDWR | O_SYNC, 4, true, 0x12019F, 3, 1, 0x01, 0x4042}, // write through
	        {"f", O_RDONLY | O_EXCL, 4, false, 0, 0, 0, 0x00, 0x40},       // O_EXCL without O_CREAT
	        {"f", O_RDONLY, 5, false, 0, 0, 0, 0x01, 0x50},
	        {"f", O_RDONLY, 6, false, 0, 0, 0, 0x01, 0x60},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message()
		             << r.name << " flags " << std::hex << r.flags << " share " << r.share_mode);
		unsigned open_func = 0, access_mode = 0;
		// Runs for refused rows too, because this mapping has no failure result: share mode 5
		// still gives 0x50, and O_EXCL without O_CREAT gives an open_func of 0.
		openx_params(r.flags, r.share_mode, &open_func, &access_mode);
		EXPECT_EQ(open_func, r.open_func);
		EXPECT_EQ(access_mode, r.access_mode);
		uint32_t access = 0, share = 0, disposition = 0, options = 0;
		ASSERT_EQ(open_to_ntcreate(r.name, r.flags, r.share_mode, &access, &share, &disposition, &options),
		          r.mapped);
		// The zeros for access, share and disposition in a refused row are filler and are not
		// compared.
		if (!r.mapped)
			continue;
		EXPECT_EQ(access, r.access);
		EXPECT_EQ(share, r.share);
		EXPECT_EQ(disposition, r.disposition);
		// The options are the same for each mapped row, the O_SYNC one included, so they need no
		// column in the table.
		EXPECT_EQ(options, 0x40u);
	}
}

namespace {

// One SMB1 EA entry: flags, name length, value length, name, zero, value.
void add_ea(bytes &b, uint8_t flags, const std::string &name, const std::string &value)
{
	b.push_back(flags);
	// The name length has a single byte, so names passed here must stay under 256 characters or
	// the count would wrap. The zero after the name is not counted in it.
	b.push_back(uint8_t(name.size()));
	b.push_back(uint8_t(value.size()));
	b.push_back(uint8_t(value.size() >> 8));
	b.insert(b.end(), name.begin(), name.end());
	b.push_back(0);
	b.insert(b.end(), value.begin(), value.end());
}

// Builds a whole list: a 4-byte total size, then the entries, then stray filler bytes. The size
// counts itself, so one entry "a" = "b" gives 4 + (4 + 1 + 1 + 1) = 11.
bytes ea_list_bytes(const std::vector<std::pair<std::string, std::string>> &eas, size_t stray = 0)
{
	bytes b(4, 0);
	for (const auto &e : eas)
		add_ea(b, 0x80, e.first, e.second);
	b.resize(b.size() + stray, 0xAA);
	// Written last so that the stray bytes fall inside the declared size. The parser then meets a
	// tail within the list, not just data behind it.
	put32(b, 0, uint32_t(b.size()));
	return b;
}

} // namespace

TEST(EaList, ParsesWellFormedListsAndRefusesMalformedOnes)
{
	// Three stray bytes are one fewer than an entry's fixed header, so they cannot be taken for a
	// third entry.
	bytes two = ea_list_bytes({{"user.one", "1"}, {"user.two", ""}}, 3);
	bytes zero_size = {0, 0, 0, 0, 9, 9};
	// Smaller than the size field itself, yet not 0, which is accepted as an empty list.
	bytes size_two = {2, 0, 0, 0};
	bytes too_big = ea_list_bytes({{"a", "b"}});
	// The data has 11 bytes and the field now claims 12, the smallest overrun possible.
	put32(too_big, 0, uint32_t(too_big.size() + 1));
	// The bad entry comes second, so a valid first entry must not be enough for success.
	bytes empty_name = ea_list_bytes({{"a", "b"}, {"", "x"}});
	bytes value_past = ea_list_bytes({{"a", "bcd"}});
	// Offset 6 is the value length of the first entry: 4 bytes of size, then flags and name
	// length. The value starts at 10 in a 13-byte list, so raising its length from 3 to 4 ends it
	// one byte too far.
	put16(value_past, 6, 4);
	struct row {
		const char *what;
		bytes data;
		bool ok;
		size_t count;
	} rows[] = {
	        {"two entries and stray bytes", two, true, 2},
	        {"size 0 is no EAs", zero_size, true, 0},
	        {"only the size field", ea_list_bytes({}), true, 0},
	        {"under 4 bytes", {4, 0, 0}, false, 0},
	        {"size 2", size_two, false, 0},
	        {"size beyond the data", too_big, false, 0},
	        {"empty name", empty_name, false, 0},
	        {"value past the list", value_past, false, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		HPOOL_CTX *mem = hpool_new(nullptr);
		// A starting value no row expects, so a successful parse that leaves the count unset fails
		// the comparison.
		size_t num = 99;
		struct ea_struct *eas = nullptr;
		ASSERT_EQ(parse_ea_list(mem, r.data.data(), r.data.size(), &num, &eas), r.ok);
		if (r.ok) {
			EXPECT_EQ(num, r.count);
			EXPECT_EQ(eas == nullptr, r.count == 0);
		}
		hpool_free(mem);
	}

	HPOOL_CTX *mem = hpool_new(nullptr);
	size_t num = 0;
	struct ea_struct *eas = nullptr;
	ASSERT_TRUE(parse_ea_list(mem, two.data(), two.size(), &num, &eas));
	EXPECT_STREQ(eas[0].name, "user.one");
	EXPECT_EQ(eas[0].flags, 0x80);
	ASSERT_EQ(eas[0].value.length, 1u);
	EXPECT_EQ(eas[0].value.data[0], '1');
	EXPECT_EQ(eas[0].value.data[1], 0); // the uncounted zero byte
	EXPECT_EQ(eas[1].value.length, 0u);
	// An empty value still has a buffer holding its zero byte, so callers can read it as a C
	// string without a null check.
	ASSERT_NE(eas[1].value.data, nullptr);
	EXPECT_EQ(eas[1].value.data[0], 0);
	// Only the count when no array is asked for.
	num = 0;
	EXPECT_TRUE(parse_ea_list(mem, two.data(), two.size(), &num, nullptr));
	EXPECT_EQ(num, 2u);
	hpool_free(mem);

	// The callback allocates only from the pool it is handed and reports whether the parse
	// succeeded. Its outputs are locals, so no call sees results left by another.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		size_t n = 0;
		struct ea_struct *e = nullptr;
		return parse_ea_list(ctx, two.data(), two.size(), &n, &e);
	});
}

namespace {

// A change record: next offset, action, name length, UTF-16LE name (ASCII
// names only), padded to next when next is given.
void add_change(bytes &b, uint32_t next, uint32_t action, const std::string &name, size_t pad_to = 0)
{
	// Header offsets and padding are relative to the record's own start, since the block may
	// already hold earlier records.
	size_t start = b.size();
	b.resize(start + 12, 0);
	put32(b, start, next);
	put32(b, start + 4, action);
	// The length is in bytes, not characters: "abc" gives 6.
	put32(b, start + 8, uint32_t(2 * name.size()));
	for (char c : name) {
		b.push_back(uint8_t(c));
		b.push_back(0);
	}
	// Padding only ever lengthens a record; a pad_to at or below its present size does nothing.
	if (pad_to > b.size() - start)
		b.resize(start + pad_to, 0);
}

} // namespace

TEST(NotifyRecords, ParsesChangesAndRefusesBadOffsets)
{
	bytes two;
	// The record takes 12 + 6 = 18 bytes and is padded to 20, so its next offset of 20 lands
	// exactly on the second record.
	add_change(two, 20, 1, "abc", 20);
	add_change(two, 0, 3, "new.txt");
	bytes name_past;
	add_change(name_past, 0, 1, "abc");
	// Overwrites the name length, 6, with 40 in a block of only 18 bytes.
	put32(name_past, 8, 40);
	bytes next_past;
	add_change(next_past, 200, 1, "abc");
	add_change(next_past, 0, 2, "def");
	bytes second_points_past;
	add_change(second_points_past, 20, 1, "abc", 20);
	// The first link is good and the second leads outside the block. Both records are kept,
	// because a link past the end only stops the walk.
	add_change(second_points_past, 0x10000, 2, "def");
	bytes not_advancing;
	// An offset of 4 points back into the record's own 12-byte header. Unlike an offset past the
	// block, this is refused as malformed.
	add_change(not_advancing, 4, 1, "abc", 20);
	add_change(not_advancing, 0, 2, "def");
	struct row {
		const char *what;
		bytes data;
		NTSTATUS status;
		uint32_t count;
	} rows[] = {
	        {"two records in order", two, NT_STATUS_OK, 2},
	        {"empty block", {}, NT_STATUS_OK, 0},
	        {"12 bytes or fewer", bytes(12, 0), NT_STATUS_OK, 0},
	        {"name past the block", name_past, NT_STATUS_INVALID_NETWORK_RESPONSE, 0},
	        {"next offset past the block ends the list", next_past, NT_STATUS_OK, 1},
	        {"second record's next offset past the block", second_points_past, NT_STATUS_OK, 2},
	        {"next offset inside its own record", not_advancing, NT_STATUS_INVALID_NETWORK_RESPONSE, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		HPOOL_CTX *mem = hpool_new(nullptr);
		uint32_t num = 99;
		struct notify_change *changes = nullptr;
		NTSTATUS st = parse_notify_changes(mem, r.data.data(), r.data.size(), 0x8000, &num, &changes);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, r.status)) << nt_errstr(st);
		// Checked for failures as well: the parser must replace the 99 with 0 when it returns an
		// error.
		EXPECT_EQ(num, r.count);
		if (NT_STATUS_IS_OK(st) && r.count > 0) {
			EXPECT_STREQ(changes[0].name, "abc"); // each list begins with it
		}
		if (!NT_STATUS_IS_OK(st)) {
			// The one block left is the pool itself, so a failed parse must release whatever it
			// had allocated before the error.
			EXPECT_EQ(hpool_total_blocks(mem), 1u);
		}
		hpool_free(mem);
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t num = 0;
	struct notify_change *c = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(parse_notify_changes(mem, two.data(), two.size(), 0x8000, &num, &c)));
	EXPECT_EQ(c[0].action, 1u);
	EXPECT_STREQ(c[0].name, "abc");
	EXPECT_EQ(c[1].action, 3u);
	EXPECT_STREQ(c[1].name, "new.txt");
	hpool_free(mem);

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		uint32_t n = 0;
		struct notify_change *ch = nullptr;
		return NT_STATUS_IS_OK(parse_notify_changes(ctx, two.data(), two.size(), 0x8000, &n, &ch));
	});
}

TEST(ShadowCopyData, CountAlwaysLabelsOnlyWhenTheyFit)
{
	// A 12-byte header, then two labels of 50 bytes each: 24 UTF-16 characters and a two-byte
	// terminator. The count sits at offset 4 and the size of the label area at offset 8.
	bytes two(12 + 100, 0);
	put32(two, 4, 2);
	put32(two, 8, 100);
	const char *labels[] = {"@GMT-2015.06.01-12.00.00", "@GMT-2016.01.01-00.00.00"};
	// Only the low byte of each character is written; the high bytes and the terminators are
	// already zero from the vector's construction.
	for (int i = 0; i < 2; i++)
		for (size_t j = 0; j < 24; j++)
			two[12 + 50 * i + 2 * j] = uint8_t(labels[i][j]);
	bytes short_labels(12, 0);
	put32(short_labels, 8, 60); // label area beyond the data, count 0

	HPOOL_CTX *mem = hpool_new(nullptr);
	char **names = nullptr;
	int num = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(parse_shadow_copy_data(mem, two.data(), two.size(), true, &names, &num)));
	ASSERT_EQ(num, 2);
	EXPECT_STREQ(names[0], labels[0]);
	EXPECT_STREQ(names[1], labels[1]);
	// With names the label area must fit even for a count of 0; without
	// names only the count is read.
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        parse_shadow_copy_data(mem, short_labels.data(), short_labels.size(), true, &names, &num),
	        NT_STATUS_INVALID_NETWORK_RESPONSE));
	// Differs from the expected 0, so the next call must really store the count.
	num = 7;
	EXPECT_TRUE(NT_STATUS_IS_OK(
	        parse_shadow_copy_data(mem, short_labels.data(), short_labels.size(), false, &names, &num)));
	EXPECT_EQ(num, 0);
	// One byte short of the full 112, which cuts into the last label's terminator.
	bytes truncated(two.begin(), two.begin() + 111);
	EXPECT_FALSE(
	        NT_STATUS_IS_OK(parse_shadow_copy_data(mem, truncated.data(), truncated.size(), true, &names, &num)));
	hpool_free(mem);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		char **n = nullptr;
		int c = 0;
		return NT_STATUS_IS_OK(parse_shadow_copy_data(ctx, two.data(), two.size(), true, &n, &c));
	});
}

TEST(SymlinkReparse, EncodesAndDecodesTheBuffer)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint8_t *buf = nullptr;
	size_t len = 0;
	ASSERT_TRUE(symlink_reparse_buffer_marshall("a", nullptr, 1, mem, &buf, &len));
	// In order: the tag, a data length of 16 (12 fixed bytes plus 4 of names), a reserved field,
	// offset and length of the substitute name (0, 2) and of the print name (2, 2), the flags,
	// then both names. With no print name given, the substitute name is stored twice.
	const bytes want = {0x0C, 0, 0, 0xA0, 16, 0, 0, 0, 0, 0, 2, 0, 2, 0, 2, 0, 1, 0, 0, 0, 'a', 0, 'a', 0};
	EXPECT_EQ(bytes(buf, buf + len), want);
	EXPECT_FALSE(symlink_reparse_buffer_marshall(nullptr, "x", 0, mem, &buf, &len));

	char *sub = nullptr, *print = nullptr;
	uint32_t flags = 0;
	ASSERT_TRUE(symlink_reparse_buffer_marshall("dir\\target", "shown", 7, mem, &buf, &len));
	ASSERT_TRUE(symlink_reparse_buffer_parse(buf, len, mem, &sub, &print, &flags));
	EXPECT_STREQ(sub, "dir\\target");
	EXPECT_STREQ(print, "shown");
	EXPECT_EQ(flags, 7u);

	// The smallest accepted buffer: 8 bytes of header and the 12 fixed ones. Empty names must come
	// back as empty strings, not null, and the flags pointer may be null.
	bytes empty_names = {0x0C, 0, 0, 0xA0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	ASSERT_TRUE(symlink_reparse_buffer_parse(empty_names.data(), empty_names.size(), mem, &sub, &print, nullptr));
	EXPECT_STREQ(sub, "");
	EXPECT_STREQ(print, "");

	bytes other_tag = want;
	other_tag[3] = 0x80;
	bytes data_len_small = want;
	data_len_small[4] = 11;
	bytes data_len_big = want;
	data_len_big[4] = 17;
	bytes sub_past = want;
	// The substitute name now claims 6 bytes from offset 0, but the name area has only 4.
	sub_past[10] = 6;
	bytes print_past = want;
	// Moves the print name to offset 3; with its length of 2 it ends at 5, one past the name area.
	print_past[12] = 3;
	struct row {
		const char *what;
		bytes data;
	} bad[] = {{"19 bytes", bytes(want.begin(), want.begin() + 19)},
	           {"another tag", other_tag},
	           {"reparse data length below 12", data_len_small},
	           {"reparse data length beyond the buffer", data_len_big},
	           {"substitute name beyond the data", sub_past},
	           {"print name beyond the data", print_past}};
	for (const row &r : bad) {
		SCOPED_TRACE(r.what);
		EXPECT_FALSE(symlink_reparse_buffer_parse(r.data.data(), r.data.size(), mem, &sub, &print, &flags));
	}
	hpool_free(mem);

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		uint8_t *b = nullptr;
		size_t l = 0;
		return symlink_reparse_buffer_marshall("target", "print", 0, ctx, &b, &l);
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		char *s = nullptr, *p = nullptr;
		return symlink_reparse_buffer_parse(want.data(), want.size(), ctx, &s, &p, nullptr);
	});
}

TEST(UnixExtensions, OpenFlagsAndTheBasicRecord)
{
	// The wire gives each access mode a bit of its own, so O_RDONLY, which is 0 locally, must
	// become 1. The rest is added on top: O_RDWR with O_CREAT and O_EXCL is 0x4 + 0x10 + 0x20 =
	// 0x34.
	struct row {
		int flags;
		uint32_t wire;
	} rows[] = {{O_RDONLY, 0x1},
	            {O_WRONLY, 0x2},
	            {O_RDWR | O_CREAT | O_EXCL, 0x34},
	            {O_RDWR | O_TRUNC | O_APPEND, 0xC4},
	            {O_WRONLY | O_SYNC, 0x102},
	            {O_RDONLY | O_DIRECT, 0x801}};
	for (const row &r : rows)
		EXPECT_EQ(posix_open_flags_to_wire(r.flags), r.wire) << std::hex << r.flags;

	// Most fields are 8 bytes wide; put32 fills their low half and the zeroed vector supplies the
	// high half.
	bytes rec(100, 0);
	put32(rec, 0, 12345);
	// The record carries allocated bytes, while the stat counts 512-byte blocks: 4096 becomes 8.
	put32(rec, 8, 4096);
	for (size_t i = 16; i < 40; i++)
		rec[i] = 0xFF; // all three times unset
	put32(rec, 40, 1000);
	put32(rec, 48, 100);
	put32(rec, 56, 1); // directory
	put32(rec, 60, 8);
	put32(rec, 68, 1);
	put32(rec, 76, 777);
	put32(rec, 84, 0755);
	put32(rec, 92, 2);
	struct stat_ex st;
	memset(&st, 0, sizeof(st));
	// A marker value, to show that the conversion does not touch this field.
	st.st_ex_blksize = 99;
	unix_basic_to_stat(rec.data(), &st);
	EXPECT_EQ(st.st_ex_size, 12345);
	EXPECT_EQ(st.st_ex_blocks, 8);
	EXPECT_EQ(st.st_ex_atime.tv_sec, -1);
	EXPECT_EQ(st.st_ex_mtime.tv_sec, -1);
	EXPECT_EQ(st.st_ex_ctime.tv_sec, -1);
	EXPECT_EQ(st.st_ex_uid, 1000u);
	EXPECT_EQ(st.st_ex_gid, 100u);
	// The mode is joined from two fields of the record, the file type at offset 56 and the
	// permissions at offset 84, so each part is checked by itself.
	EXPECT_TRUE(S_ISDIR(st.st_ex_mode));
	EXPECT_EQ(st.st_ex_mode & 07777, 0755u);
	// Major 8 and minor 1 arrive as separate fields and are combined into one device number, 2049.
	EXPECT_EQ(st.st_ex_rdev, dev_t(8 << 8 | 1));
	EXPECT_EQ(st.st_ex_ino, 777u);
	EXPECT_EQ(st.st_ex_nlink, 2u);
	EXPECT_EQ(st.st_ex_blksize, 99); // not carried, left alone
}
