// The entry list of a directory handle without a server: building it,
// readdir's decoding with its bounded copy, getdents' packing, and the
// positions of telldir and lseekdir.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/param_kx3.h>

#include "common/alloc_fail.h"
#include "smbc/internal.h"

namespace {

// An initialised context holding one directory handle, with no connection.
struct fake_dir {
	SMBCCTX ctx{};
	struct smbc_context_internal internal {};
	SMBCFILE dir{};

	explicit fake_dir(int dir_type = SMBC_FILE_SHARE)
	{
		ctx.internal = &internal;
		internal.initialized = true;
		internal.files = &dir;
		dir.dir_type = dir_type;
	}
	~fake_dir() { dir_entries_free(&dir); }
	fake_dir(const fake_dir &) = delete;
	fake_dir &operator=(const fake_dir &) = delete;

	void add(const char *name, const char *comment = "", uint32_t type = SMBC_FILE)
	{
		ASSERT_EQ(dir_entry_add(&dir, name, comment, type), 0);
	}
	std::vector<std::string> names()
	{
		std::vector<std::string> out;
		for (dir_entry_node *n = dir.dir_entries; n != nullptr; n = n->next)
			out.push_back(n->entry->name);
		return out;
	}
	struct smbc_dir_entry *readdir() { return SMBC_readdir_ctx(&ctx, &dir); }
};

constexpr size_t fixed = sizeof(struct smbc_dir_entry);
constexpr size_t name_at = offsetof(struct smbc_dir_entry, name);

TEST(SmbcDirEntries, StoredRecordHoldsNameThenCommentWithSlack)
{
	fake_dir d;
	d.add("report.txt", "a note", SMBC_FILE);
	d.add(nullptr, nullptr, SMBC_DIR);
	const struct smbc_dir_entry *e = d.dir.dir_entries->entry;
	EXPECT_EQ(e->entry_type, unsigned(SMBC_FILE));
	EXPECT_EQ(e->name_length, 10u);
	EXPECT_EQ(e->comment_length, 6u);
	EXPECT_EQ(e->entry_length, fixed + 10 + 6 + 2);
	EXPECT_STREQ(e->name, "report.txt");
	EXPECT_EQ(e->comment, e->name + 11);
	EXPECT_STREQ(e->comment, "a note");
	// Missing texts are empty ones.
	const struct smbc_dir_entry *empty = d.dir.dir_last->entry;
	EXPECT_STREQ(empty->name, "");
	EXPECT_STREQ(empty->comment, "");
	EXPECT_EQ(empty->entry_length, fixed + 2);
	EXPECT_EQ(d.dir.dir_cursor, d.dir.dir_entries);
}

TEST(SmbcDirEntries, WorkgroupsFromSeveralBrowsersAreListedOnce)
{
	fake_dir d(SMBC_WORKGROUP);
	for (const char *wg : {"WORKGROUP", "Workgroup", "WORKGROUP", "OTHER", "WORKGROUP", "OTHER"})
		workgroup_entry_add(wg, 0, "", &d.dir);
	EXPECT_EQ(d.names(), (std::vector<std::string>{"WORKGROUP", "Workgroup", "OTHER"}));
	EXPECT_EQ(d.dir.dir_last->next, nullptr);
	EXPECT_STREQ(d.dir.dir_last->entry->name, "OTHER");
	EXPECT_EQ(d.dir.dir_entries->entry->entry_type, unsigned(SMBC_WORKGROUP));
}

TEST(SmbcDirEntries, ShareTypesMapToEntryTypes)
{
	struct {
		uint32_t share_type;
		unsigned int entry_type;
	} rows[] = {
	        {0, SMBC_FILE_SHARE},          {0x80000000, SMBC_FILE_SHARE}, {1, SMBC_PRINTER_SHARE},
	        {0x80000001, SMBC_FILE_SHARE}, {2, SMBC_COMMS_SHARE},         {0x80000002, SMBC_FILE_SHARE},
	        {3, SMBC_IPC_SHARE},           {0x80000003, SMBC_IPC_SHARE},  {0x40000000, SMBC_FILE_SHARE},
	};
	fake_dir shares(SMBC_FILE_SHARE), servers(SMBC_SERVER);
	for (const auto &r : rows) {
		share_entry_add("S", r.share_type, "c", &shares.dir);
		share_entry_add("S", r.share_type, "c", &servers.dir);
		EXPECT_EQ(shares.dir.dir_last->entry->entry_type, r.entry_type) << std::hex << r.share_type;
		EXPECT_EQ(servers.dir.dir_last->entry->entry_type, unsigned(SMBC_SERVER)) << std::hex << r.share_type;
	}
}

TEST(SmbcDirEntries, ListedFilesTakeTheirKindFromTheDirectoryBit)
{
	fake_dir d;
	struct file_info f = {};
	char name[] = "sub";
	f.name = name;
	f.mode = 0x10 | 0x02;
	EXPECT_TRUE(NT_STATUS_IS_OK(file_entry_add("", &f, "\\*", &d.dir)));
	f.mode = 0x20;
	EXPECT_TRUE(NT_STATUS_IS_OK(file_entry_add("", &f, "\\*", &d.dir)));
	EXPECT_EQ(d.dir.dir_entries->entry->entry_type, unsigned(SMBC_DIR));
	EXPECT_EQ(d.dir.dir_last->entry->entry_type, unsigned(SMBC_FILE));
	EXPECT_STREQ(d.dir.dir_last->entry->comment, "");
}

// A listing keeps at most its bound of entry bytes: the entry past it fails
// with ENOMEM (the listing then stops), and a workgroup listed twice gives
// its bytes back.
TEST(SmbcDirEntries, ListingsStopAtTheirBound)
{
	struct {
		const char *bound; // "smbc:max listing size", or the default
		size_t bytes;
	} rows[] = {{nullptr, SMBC_MAX_LISTING_SIZE}, {"100K", 100 * 1024}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.bytes);
		if (r.bound != nullptr) {
			ASSERT_TRUE(lp_set_cmdline("smbc:max listing size", r.bound));
		}
		fake_dir d;
		struct file_info f = {};
		char name[] = "a-file-name-of-24-bytes.";
		f.name = name;
		size_t cost = fixed + strlen(name) + 2 + sizeof(dir_entry_node);
		size_t fit = r.bytes / cost;
		for (size_t i = 0; i < fit; i++) {
			ASSERT_TRUE(NT_STATUS_IS_OK(file_entry_add("", &f, "\\*", &d.dir))) << i;
		}
		EXPECT_EQ(NT_STATUS_V(file_entry_add("", &f, "\\*", &d.dir)), NT_STATUS_V(NT_STATUS_NO_MEMORY));
		EXPECT_EQ(d.dir.dir_error, ENOMEM);
		dir_entries_free(&d.dir);
		EXPECT_EQ(d.dir.dir_entries, nullptr);
	}
	// 100K: duplicate workgroups cost nothing
	fake_dir w(SMBC_WORKGROUP);
	for (int i = 0; i < 20000; i++) {
		workgroup_entry_add("WORKGROUP", 0, "", &w.dir);
	}
	EXPECT_EQ(w.dir.dir_error, 0);
	EXPECT_EQ(w.names(), std::vector<std::string>{"WORKGROUP"});
	ASSERT_TRUE(lp_set_cmdline("smbc:max listing size", "64M"));
}

TEST(SmbcDirEntries, ReaddirWalksToTheEndAndLeavesErrno)
{
	fake_dir d;
	d.add("a", "first");
	d.add("b");
	struct smbc_dir_entry *e = d.readdir();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e, &d.internal.readdir_entry.entry);
	EXPECT_STREQ(e->name, "a");
	EXPECT_STREQ(e->comment, "first");
	EXPECT_EQ(e->comment, e->name + 2);
	ASSERT_NE(e = d.readdir(), nullptr);
	EXPECT_STREQ(e->name, "b");
	errno = 1234;
	EXPECT_EQ(d.readdir(), nullptr);
	EXPECT_EQ(errno, 1234);
	EXPECT_EQ(SMBC_telldir_ctx(&d.ctx, &d.dir), -1);
	EXPECT_EQ(errno, 1234);
}

TEST(SmbcDirEntries, HandleChecks)
{
	fake_dir d;
	d.add("a");
	SMBCFILE stranger{};
	SMBCCTX uninit{};
	struct smbc_context_internal uninit_internal {};
	uninit.internal = &uninit_internal;
	struct smbc_dir_entry buf[4];

	struct {
		const char *what;
		SMBCCTX *ctx;
		SMBCFILE *dir;
		int err;
	} rows[] = {
	        {"null context", nullptr, &d.dir, EINVAL},
	        {"uninitialised context", &uninit, &d.dir, EINVAL},
	        {"null handle", &d.ctx, nullptr, EBADF},
	        {"handle of no list", &d.ctx, &stranger, EBADF},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		errno = 0;
		EXPECT_EQ(SMBC_readdir_ctx(r.ctx, r.dir), nullptr);
		EXPECT_EQ(errno, r.err);
		errno = 0;
		EXPECT_EQ(SMBC_getdents_ctx(r.ctx, r.dir, buf, sizeof(buf)), -1);
		EXPECT_EQ(errno, r.err);
		errno = 0;
		EXPECT_EQ(SMBC_telldir_ctx(r.ctx, r.dir), -1);
		EXPECT_EQ(errno, r.err);
		errno = 0;
		EXPECT_EQ(SMBC_lseekdir_ctx(r.ctx, r.dir, 0), -1);
		EXPECT_EQ(errno, r.err);
		errno = 0;
		EXPECT_EQ(SMBC_closedir_ctx(r.ctx, r.dir), -1);
		EXPECT_EQ(errno, r.err);
	}
	// A file handle on the list is not a directory.
	d.dir.is_file = true;
	errno = 0;
	EXPECT_EQ(d.readdir(), nullptr);
	EXPECT_EQ(errno, ENOTDIR);
	errno = 0;
	EXPECT_EQ(SMBC_getdents_ctx(&d.ctx, &d.dir, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, ENOTDIR);
	errno = 0;
	EXPECT_EQ(SMBC_lseekdir_ctx(&d.ctx, &d.dir, 0), -1);
	EXPECT_EQ(errno, ENOTDIR);
	errno = 0;
	EXPECT_EQ(SMBC_closedir_ctx(&d.ctx, &d.dir), -1);
	EXPECT_EQ(errno, ENOTDIR);
	EXPECT_EQ(d.internal.files, &d.dir);
	d.dir.is_file = false;
}

// A listing that runs out of memory part way: the entry that failed is not
// on the list, dir_error says ENOMEM, and what was added reads back whole
// through readdir and getdents (URL-encoded, the decoding path that copies).
TEST(SmbcDirEntries, ListingUnderAllocationFailure)
{
	size_t runs = korvi::test::run_alloc_failures([](HPOOL_CTX *) {
		fake_dir d;
		d.ctx.urlencode_readdir_entries = 1;
		share_entry_add("data", 0, "the data share", &d.dir);
		share_entry_add("IPC$", 3, "remote IPC", &d.dir);
		workgroup_entry_add("WORKGROUP", 0, "", &d.dir);
		workgroup_entry_add("WORKGROUP", 0, "", &d.dir);
		struct file_info f = {};
		f.name = const_cast<char *>("a file");
		NTSTATUS st = file_entry_add("", &f, "*", &d.dir);
		size_t listed = d.names().size();
		size_t read = 0;
		while (d.readdir() != nullptr)
			read++;
		EXPECT_EQ(read, listed);
		SMBC_lseekdir_ctx(&d.ctx, &d.dir, 0);
		alignas(8) char buf[4096];
		int got =
		        SMBC_getdents_ctx(&d.ctx, &d.dir, reinterpret_cast<struct smbc_dir_entry *>(buf), sizeof(buf));
		EXPECT_EQ(got > 0, listed > 0);
		if (d.dir.dir_error != 0) {
			EXPECT_EQ(d.dir.dir_error, ENOMEM);
			EXPECT_LE(listed, 4u);
			return false;
		}
		EXPECT_TRUE(NT_STATUS_IS_OK(st));
		EXPECT_EQ(listed, 4u);
		return true;
	});
	EXPECT_EQ(runs, 10u) << "two heap blocks for each of five entries";
}

TEST(SmbcDirEntries, PositionsOfTelldirComeBackThroughLseekdir)
{
	fake_dir d;
	for (const char *n : {"a", "b", "c", "d", "e"})
		d.add(n);
	ASSERT_NE(d.readdir(), nullptr);
	off_t pos = SMBC_telldir_ctx(&d.ctx, &d.dir);
	ASSERT_NE(pos, -1);
	ASSERT_NE(pos, 0);
	for (const char *n : {"b", "c", "d"}) {
		struct smbc_dir_entry *e = d.readdir();
		ASSERT_NE(e, nullptr);
		EXPECT_STREQ(e->name, n);
	}
	ASSERT_EQ(SMBC_lseekdir_ctx(&d.ctx, &d.dir, pos), 0);
	EXPECT_STREQ(d.readdir()->name, "b");

	ASSERT_EQ(SMBC_lseekdir_ctx(&d.ctx, &d.dir, 0), 0);
	EXPECT_STREQ(d.readdir()->name, "a");
	ASSERT_EQ(SMBC_lseekdir_ctx(&d.ctx, &d.dir, -1), 0);
	EXPECT_EQ(d.readdir(), nullptr);

	// A value never handed out leaves the cursor where it was.
	ASSERT_EQ(SMBC_lseekdir_ctx(&d.ctx, &d.dir, pos), 0);
	errno = 0;
	EXPECT_EQ(SMBC_lseekdir_ctx(&d.ctx, &d.dir, pos + 1), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_STREQ(d.readdir()->name, "b");
}

TEST(SmbcDirEntries, ReaddirNeverWritesPastTheTextRoom)
{
	fake_dir d;
	std::string long_name(3000, 'n');
	std::string comment(600, 'c');
	d.add(long_name.c_str(), "short");
	d.add("name", comment.c_str());
	std::string mid_name(700, 'm');
	d.add(mid_name.c_str(), comment.c_str());

	struct smbc_dir_entry *e = d.readdir();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->name_length, unsigned(SMBC_DIRENT_TEXT_ROOM - 2));
	EXPECT_EQ(std::string(e->name), long_name.substr(0, SMBC_DIRENT_TEXT_ROOM - 2));
	EXPECT_STREQ(e->comment, "");
	EXPECT_EQ(e->comment_length, 0u);
	EXPECT_LE(e->entry_length, name_at + SMBC_DIRENT_TEXT_ROOM);
	EXPECT_EQ(e->entry_length, name_at + SMBC_DIRENT_TEXT_ROOM);

	// Fits whole: copied as stored.
	ASSERT_NE(e = d.readdir(), nullptr);
	EXPECT_EQ(e->entry_length, fixed + 4 + 600 + 2);
	EXPECT_EQ(std::string(e->comment), comment);

	// Name whole, the comment cut to what is left.
	ASSERT_NE(e = d.readdir(), nullptr);
	EXPECT_EQ(std::string(e->name), mid_name);
	EXPECT_EQ(e->comment, e->name + 701);
	EXPECT_EQ(e->comment_length, unsigned(SMBC_DIRENT_TEXT_ROOM - 700 - 2));
	EXPECT_EQ(strlen(e->comment), e->comment_length);
	EXPECT_EQ(e->entry_length, name_at + SMBC_DIRENT_TEXT_ROOM);
}

TEST(SmbcDirEntries, UrlEncodedNamesCarryTheirEncodedLength)
{
	fake_dir d;
	d.ctx.urlencode_readdir_entries = 1;
	d.add("a b%c", "note");
	std::string many(400, ' '); // 1200 bytes encoded
	d.add(many.c_str(), "lost");

	struct smbc_dir_entry *e = d.readdir();
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e->name, "a%20b%25c");
	EXPECT_EQ(e->name_length, 9u);
	EXPECT_EQ(e->comment, e->name + 10);
	EXPECT_STREQ(e->comment, "note");
	EXPECT_EQ(e->entry_length, name_at + 9 + 1 + 4 + 1);

	ASSERT_NE(e = d.readdir(), nullptr);
	EXPECT_EQ(e->name_length % 3, 0u);
	EXPECT_LT(e->name_length, unsigned(SMBC_DIRENT_TEXT_ROOM));
	EXPECT_LE(e->entry_length, name_at + SMBC_DIRENT_TEXT_ROOM);
	EXPECT_EQ(e->comment, e->name + e->name_length + 1);
}

// The entries a getdents buffer holds, stepped by entry_length.
std::vector<std::string> unpack(const char *buf, int len)
{
	std::vector<std::string> out;
	for (int at = 0; at < len;) {
		struct smbc_dir_entry e;
		memcpy(&e, buf + at, sizeof(e));
		const char *name = buf + at + name_at;
		EXPECT_EQ(e.comment, name + e.name_length + 1);
		EXPECT_EQ(strlen(name), e.name_length);
		out.push_back(name);
		EXPECT_GT(e.entry_length, 0u);
		at += int(e.entry_length);
		EXPECT_LE(at, len);
	}
	return out;
}

TEST(SmbcDirEntries, GetdentsPacksAlignedRecordsWithinTheCount)
{
	fake_dir d;
	for (const char *n : {"one", "two", "three"})
		d.add(n);
	const int one_len = int(fixed + 3 + 0 + 2);
	alignas(struct smbc_dir_entry) char buf[512];

	// Exactly one record: no pad byte.
	memset(buf, 0x55, sizeof(buf));
	EXPECT_EQ(SMBC_getdents_ctx(&d.ctx, &d.dir, reinterpret_cast<struct smbc_dir_entry *>(buf), one_len), one_len);
	EXPECT_EQ(buf[one_len], 0x55);
	EXPECT_EQ(unpack(buf, one_len), std::vector<std::string>{"one"});

	// Too small for the next record.
	errno = 0;
	EXPECT_EQ(SMBC_getdents_ctx(&d.ctx, &d.dir, reinterpret_cast<struct smbc_dir_entry *>(buf), 10), -1);
	EXPECT_EQ(errno, EINVAL);

	// The rest in one go: padded to the record's alignment, pads counted.
	memset(buf, 0x55, sizeof(buf));
	errno = 99;
	int got = SMBC_getdents_ctx(&d.ctx, &d.dir, reinterpret_cast<struct smbc_dir_entry *>(buf), sizeof(buf));
	size_t two_len = fixed + 3 + 2, three_len = fixed + 5 + 2;
	auto pad = [](size_t n) {
		return (n + alignof(struct smbc_dir_entry) - 1) / alignof(struct smbc_dir_entry) *
		       alignof(struct smbc_dir_entry);
	};
	EXPECT_EQ(got, int(pad(two_len) + pad(three_len)));
	EXPECT_EQ(unpack(buf, got), (std::vector<std::string>{"two", "three"}));
	struct smbc_dir_entry first;
	memcpy(&first, buf, sizeof(first));
	EXPECT_EQ(first.entry_length, pad(two_len));
	EXPECT_EQ(SMBC_getdents_ctx(&d.ctx, &d.dir, reinterpret_cast<struct smbc_dir_entry *>(buf), sizeof(buf)), 0);

	// A partly filled buffer returns what fits with errno 0, and the next
	// call goes on with the record that did not fit.
	ASSERT_EQ(SMBC_lseekdir_ctx(&d.ctx, &d.dir, 0), 0);
	errno = 99;
	got = SMBC_getdents_ctx(&d.ctx, &d.dir, reinterpret_cast<struct smbc_dir_entry *>(buf), int(pad(one_len) + 8));
	EXPECT_EQ(got, int(pad(one_len)));
	EXPECT_EQ(errno, 0);
	EXPECT_STREQ(d.readdir()->name, "two");
}

TEST(SmbcDirEntries, GetdentsIntoAnUnalignedBuffer)
{
	fake_dir d;
	d.add("x", "comment");
	d.add("y");
	alignas(8) char storage[256];
	char *buf = storage + 1;
	int got = SMBC_getdents_ctx(&d.ctx, &d.dir, reinterpret_cast<struct smbc_dir_entry *>(buf), 200);
	ASSERT_GT(got, 0);
	EXPECT_EQ(unpack(buf, got), (std::vector<std::string>{"x", "y"}));
}

TEST(SmbcDirEntries, ClosedirFreesTheListAndUnlinksTheHandle)
{
	SMBCCTX ctx{};
	struct smbc_context_internal internal {};
	ctx.internal = &internal;
	internal.initialized = true;
	auto *dir = static_cast<SMBCFILE *>(calloc(1, sizeof(SMBCFILE)));
	auto *other = static_cast<SMBCFILE *>(calloc(1, sizeof(SMBCFILE)));
	ASSERT_NE(dir, nullptr);
	ASSERT_NE(other, nullptr);
	dir->url = strdup("smb://srv/share/d");
	ASSERT_EQ(dir_entry_add(dir, "a", "", SMBC_FILE), 0);
	// files: dir, other
	internal.files = dir;
	dir->next = other;
	other->prev = dir;
	EXPECT_EQ(SMBC_closedir_ctx(&ctx, dir), 0);
	EXPECT_EQ(internal.files, other);
	EXPECT_EQ(other->prev, nullptr);
	errno = 0;
	EXPECT_EQ(SMBC_closedir_ctx(&ctx, dir), -1);
	EXPECT_EQ(errno, EBADF);
	free(other);
}

} // namespace
