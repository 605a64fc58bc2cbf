// Change-notify records: the file-notify entry with its padding and size,
// a short tail pad at the end of a buffer, watches with their UTF-8 paths
// and local pointers, and the nested depth arrays.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_notify.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

TEST(NdrProdNotify, FileNotifyInformationPadding)
{
	Mem m;
	struct {
		const char *name;
		size_t size;
		const char *tail;
	} cases[] = {
	        {"a.txt", 24,
	         "61002e00740078007400"
	         "0000"},
	        {"a.tx", 20, "61002e0074007800"},
	        {"", 12, ""},
	};
	for (const auto &c : cases) {
		struct FILE_NOTIFY_INFORMATION f = {};
		f.Action = FILE_ACTION_ADDED;
		f.FileName1 = c.name;
		f.FileNameLength = 77; // stale
		Bytes b = push(m.ctx, ndr_push_FILE_NOTIFY_INFORMATION, &f);
		ASSERT_EQ(b.size(), c.size) << c.name;
		EXPECT_EQ(ndr_size_FILE_NOTIFY_INFORMATION(&f, 0), c.size) << c.name;
		EXPECT_EQ(b[8], 2 * strlen(c.name));
		EXPECT_EQ(to_hex(Bytes(b.begin() + 12, b.end())), c.tail) << c.name;
		struct FILE_NOTIFY_INFORMATION back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_FILE_NOTIFY_INFORMATION, b, &back), NDR_ERR_SUCCESS);
		EXPECT_STREQ(back.FileName1, c.name);
		EXPECT_EQ(back.Action, FILE_ACTION_ADDED);
	}

	// At the very end of a buffer that is not a multiple of 4 the pad is
	// shorter instead of failing.
	struct FILE_NOTIFY_INFORMATION f = {};
	f.Action = FILE_ACTION_RENAMED_NEW_NAME;
	f.FileName1 = "a.txt";
	Bytes b = push(m.ctx, ndr_push_FILE_NOTIFY_INFORMATION, &f);
	b.resize(23);
	struct FILE_NOTIFY_INFORMATION back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_FILE_NOTIFY_INFORMATION, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back._pad.length, 1u);
	b[4] = 9; // unknown action: carried and printed as unknown
	ASSERT_EQ(pull(m.ctx, ndr_pull_FILE_NOTIFY_INFORMATION, b, &back), NDR_ERR_SUCCESS);
	std::string text = NDRGEN_PRINT(m.ctx, FILE_NOTIFY_INFORMATION, "f", &back);
	EXPECT_NE(text.find("UNKNOWN_ENUM_VALUE"), std::string::npos) << text;
}

TEST(NdrProdNotify, WatchesAndEvents)
{
	Mem m;
	struct notify_entry e = {};
	e.server = {1, 2, 3, 4};
	e.filter = 0x17;
	e.dir_id = {5, 6, 7};
	e.path = "/";
	e.path_len = 1;
	e.private_data = &e;
	Bytes b = push(m.ctx, ndr_push_notify_entry, &e);
	// server 0-23, three words 24-35, dir_id 36-59, "/" and its zero at
	// 60-61, padding, path_len 64-67, then the pointer's own bytes
	ASSERT_EQ(b.size(), 68 + sizeof(void *));
	EXPECT_EQ(to_hex(Bytes(b.begin() + 60, b.begin() + 68)), "2f00000001000000");
	struct notify_entry back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_notify_entry, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.path, "/");
	EXPECT_EQ(back.private_data, (void *)&e);
	EXPECT_EQ(back.dir_id.extid, 7u);

	// A path without its terminator before the end.
	Bytes cut(b.begin(), b.begin() + 61);
	EXPECT_NE(pull(m.ctx, ndr_pull_notify_entry, cut, &back), NDR_ERR_SUCCESS);

	struct notify_event ev = {};
	ev.action = 1;
	ev.dir = "";
	ev.path = "x";
	Bytes eb = push(m.ctx, ndr_push_notify_event, &ev);
	EXPECT_EQ(to_hex(Bytes(eb.begin(), eb.begin() + 7)), "01000000"
	                                                     "00"
	                                                     "7800");

	struct notify_array empty = {};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_notify_array, &empty)), "00000000");

	struct notify_entry two[2] = {e, e};
	two[1].path = "/sub";
	struct notify_depth depths[2] = {};
	depths[0].num_entries = 2;
	depths[0].entries = two;
	depths[1].max_mask = 0xFF;
	struct notify_array arr = {2, depths};
	Bytes ab = push(m.ctx, ndr_push_notify_array, &arr);
	struct notify_array aback;
	ASSERT_EQ(pull(m.ctx, ndr_pull_notify_array, ab, &aback), NDR_ERR_SUCCESS);
	ASSERT_EQ(aback.num_depths, 2u);
	EXPECT_STREQ(aback.depth[0].entries[1].path, "/sub");
	EXPECT_EQ(aback.depth[1].max_mask, 0xFFu);
	EXPECT_EQ(aback.depth[1].num_entries, 0u);

	DATA_BLOB blob = data_blob_const(ab.data(), ab.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct notify_array r;
		return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_notify_array);
	});
}
