// The record parsers of the listing, stream, quota and referral replies:
// fields read where the formats put them, malformed records refused (or,
// for TRANS2 listings, ending the walk) without reading past the data.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>

#include <korvi/cli_list.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "libsmb/clilist_internal.h"
#include "libsmb_list/fixtures.h"

using namespace korvi::clilist;
using namespace korvi::clilist::test;

namespace {

struct Mem {
	Mem() : ctx(hpool_new(nullptr)) {}
	~Mem() { hpool_free(ctx); }
	HPOOL_CTX *ctx;
};

// ---- SMB2 directory entries ----

TEST(Smb2DirEntry, FieldsAndRefusals)
{
	Mem m;
	bytes good = dir_entry(true, "report.txt", "REPORT~1.TXT", 0x120, 12345);
	// Names hang on the entry, so entries are allocated as in the listing.
	file_info &fi = *hpool_zero(m.ctx, struct file_info);
	uint32_t next = 99;
	ASSERT_EQ(parse_finfo_id_both_directory_info(good.data(), good.size(), &fi, &next), NT_STATUS_OK);
	EXPECT_EQ(next, 0u);
	EXPECT_STREQ(fi.name, "report.txt");
	EXPECT_STREQ(fi.short_name, "REPORT~1.TXT");
	EXPECT_EQ(fi.mode, 0x20) << "bits above the low byte never reach the entry";
	EXPECT_EQ(fi.size, 12345u);
	EXPECT_EQ(fi.mtime_ts.tv_sec, 1700000000);
	EXPECT_EQ(fi.atime_ts.tv_sec, 1700000000 - 10);
	EXPECT_EQ(fi.ctime_ts.tv_sec, 1700000000 + 10);

	struct bad_case {
		const char *what;
		bytes entry;
	};
	bytes beyond = good;
	put32(beyond, 0, uint32_t(good.size() + 8));
	bytes short25 = good;
	short25[68] = 25;
	bytes long_name = good;
	put32(long_name, 60, uint32_t(good.size()));
	bytes bare(104, 0);
	const bad_case cases[] = {
	        {"three bytes", bytes(3, 0)},        {"next entry beyond the reply", beyond},
	        {"short name of 25 bytes", short25}, {"name past the entry", long_name},
	        {"no room for a name", bare},
	};
	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.what);
		file_info *f = hpool_zero(m.ctx, struct file_info);
		EXPECT_EQ(parse_finfo_id_both_directory_info(c.entry.data(), c.entry.size(), f, &next),
		          NT_STATUS_INFO_LENGTH_MISMATCH);
		hpool_free(f);
	}
}

// ---- TRANS2 listing entries ----

bytes level1_entry(const std::string &name, bool unicode, size_t pos_in_data)
{
	bytes e(27, 0);
	put32(e, 16, 777);
	put16(e, 24, 0x21);
	bytes n = unicode ? utf16(name) : bytes(name.begin(), name.end());
	e[26] = uint8_t(n.size());
	if (unicode && ((pos_in_data + 27) & 1))
		e.push_back(0xEE); // pad byte before a name at an odd offset
	append(e, n);
	e.push_back(0);
	if (unicode)
		e.push_back(0);
	return e;
}

bytes level2_entry(const std::string &name, uint32_t ea_size)
{
	bytes e(31, 0);
	put32(e, 16, 5);
	put32(e, 26, ea_size);
	e[30] = uint8_t(name.size());
	append(e, bytes(name.begin(), name.end()));
	e.push_back(0);
	return e;
}

struct walk_result {
	NTSTATUS status;
	std::vector<std::string> names;
	bool end_of_search;
	file_info first;
};

walk_result walk(HPOOL_CTX *ctx, int level, uint16_t flags2, bytes data, uint16_t count,
                 const char *continued = nullptr)
{
	walk_result r{};
	file_info *finfo = hpool_array(ctx, struct file_info, 0);
	size_t num = 0;
	uint32_t resume = 0;
	trans2_walk w{level, flags2, 0, continued};
	r.status =
	        trans2_list_entries(ctx, w, data.data(), data.size(), count, &finfo, &num, &resume, &r.end_of_search);
	for (size_t i = 0; i < num; i++)
		r.names.emplace_back(finfo[i].name);
	if (num > 0)
		r.first = finfo[0];
	return r;
}

TEST(Trans2Entries, LevelsAndEndings)
{
	Mem m;
	const uint16_t unicode = 0x8000;

	// Level 0x104: the last announced entry carries a garbage offset, which
	// is rewritten to the end of the data.
	bytes both = chain({dir_entry(false, "a.txt", "", 0x20, 1), dir_entry(false, "b.txt", "", 0x10, 2)});
	size_t second = le32(both.data());
	put32(both, second, 0xDEAD);
	walk_result r = walk(m.ctx, 0x104, unicode, both, 2);
	EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "b.txt"}));
	EXPECT_FALSE(r.end_of_search);
	EXPECT_EQ(r.first.size, 1u);
	EXPECT_EQ(r.first.ea_size, 0u);

	// Level 1 with Unicode names: an entry ending at an odd offset pads one
	// byte before the next name.
	bytes l1 = level1_entry("one", true, 0);
	append(l1, level1_entry("three", true, l1.size()));
	r = walk(m.ctx, 1, unicode, l1, 2);
	EXPECT_EQ(r.names, (std::vector<std::string>{"one", "three"}));
	EXPECT_EQ(r.first.ea_size, 0xFFFFFFFFu);
	EXPECT_EQ(r.first.size, 777u);
	EXPECT_EQ(r.first.mode, 0x21);

	// Level 2 in the DOS character set with its EA size.
	bytes l2 = level2_entry("x.dat", 64);
	append(l2, level2_entry("y.dat", 0));
	r = walk(m.ctx, 2, 0, l2, 2);
	EXPECT_EQ(r.names, (std::vector<std::string>{"x.dat", "y.dat"}));
	EXPECT_EQ(r.first.ea_size, 64u);

	// Five announced, three present: three entries and the end of the search.
	bytes three = chain(
	        {dir_entry(false, "1", "", 0, 0), dir_entry(false, "2", "", 0, 0), dir_entry(false, "3", "", 0, 0)});
	r = walk(m.ctx, 0x104, unicode, three, 5);
	EXPECT_EQ(r.names.size(), 3u);
	EXPECT_TRUE(r.end_of_search);

	// A FIND_NEXT2 whose first entry repeats the continued name.
	r = walk(m.ctx, 0x104, unicode, three, 3, "1");
	EXPECT_TRUE(r.names.empty());
	EXPECT_TRUE(r.end_of_search);

	// A truncated entry ends the walk with what came before it.
	bytes cut = chain({dir_entry(false, "kept", "", 0, 0), dir_entry(false, "lost", "", 0, 0)});
	cut.resize(cut.size() - 20);
	r = walk(m.ctx, 0x104, unicode, cut, 2);
	EXPECT_EQ(r.names, (std::vector<std::string>{"kept"}));
	EXPECT_TRUE(r.end_of_search);
}

TEST(Trans2Entries, ShortTailNeverWrittenOrRead)
{
	// The last entry has fewer than 4 bytes: the offset rewrite must not
	// write past the data, and the parse ends the walk.
	Mem m;
	bytes data = dir_entry(false, "a", "", 0, 0);
	while (data.size() % 8)
		data.push_back(0);
	put32(data, 0, uint32_t(data.size()));
	data.push_back(0x11);
	data.push_back(0x22);
	bytes copy = data;
	walk_result r = walk(m.ctx, 0x104, 0x8000, data, 2);
	EXPECT_EQ(r.names, (std::vector<std::string>{"a"}));
	EXPECT_TRUE(r.end_of_search);
}

// The exported entry parser on a record the caller reuses: an entry too
// short for its level leaves no trace of the previous one.
TEST(Trans2Entries, ReusedRecordKeepsNothingOfThePreviousEntry)
{
	Mem m;
	struct row {
		int level;
		uint16_t flags2;
		bytes whole;
	} rows[] = {
	        {0x104, 0x8000, dir_entry(false, "first.txt", "", 0x20, 5)},
	        {1, 0, level1_entry("first.txt", false, 0)},
	        {2, 0, level2_entry("first.txt", 64)},
	};
	for (row &r : rows) {
		SCOPED_TRACE(r.level);
		struct file_info finfo;
		memset(&finfo, 0, sizeof(finfo));
		const char *p = reinterpret_cast<const char *>(r.whole.data());
		interpret_long_filename(m.ctx, nullptr, r.level, p, r.flags2, p, p + r.whole.size(), &finfo, nullptr,
		                        nullptr);
		ASSERT_NE(finfo.name, nullptr);
		EXPECT_STREQ(finfo.name, "first.txt");
		bytes shorter(r.whole.begin(), r.whole.begin() + 10);
		const char *q = reinterpret_cast<const char *>(shorter.data());
		size_t n = interpret_long_filename(m.ctx, nullptr, r.level, q, r.flags2, q, q + shorter.size(), &finfo,
		                                   nullptr, nullptr);
		EXPECT_EQ(n, shorter.size());
		EXPECT_EQ(finfo.name, nullptr);
		EXPECT_EQ(finfo.size, 0u);
		EXPECT_EQ(finfo.mode, 0);
	}
	struct file_info finfo = {};
	EXPECT_EQ(interpret_long_filename(m.ctx, nullptr, 1, nullptr, 0, nullptr, nullptr, &finfo, nullptr, nullptr), 0u);
}

TEST(Trans2Entries, AllocationFailures)
{
	bytes both = chain({dir_entry(false, "a.txt", "", 0x20, 1), dir_entry(false, "b.txt", "", 0x10, 2)});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		file_info *finfo = nullptr;
		size_t num = 0;
		uint32_t resume = 0;
		bool eos = false;
		bytes data = both;
		trans2_walk w{0x104, 0x8000, 0, nullptr};
		NTSTATUS st = trans2_list_entries(ctx, w, data.data(), data.size(), 2, &finfo, &num, &resume, &eos);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_EQ(st, NT_STATUS_NO_MEMORY);
			return false;
		}
		// A name that could not be allocated ends the listing early, as a
		// malformed entry does; whatever was kept is intact.
		for (size_t i = 0; i < num; i++)
			EXPECT_NE(finfo[i].name, nullptr);
		if (num != 2) {
			hpool_free(finfo);
			return false;
		}
		return true;
	});
}

TEST(CoreSearch, EntriesAndFailures)
{
	Mem m;
	bytes raw(2 * 43, 0);
	for (int i = 0; i < 2; i++) {
		size_t o = size_t(i) * 43;
		raw[o + 21] = uint8_t(0x10 * i);
		put32(raw, o + 26, uint32_t(100 + i));
		const char *name = i == 0 ? "AUTOEXEC.BAT" : "DOS";
		memcpy(&raw[o + 30], name, strlen(name));
	}
	file_info *finfo = nullptr;
	size_t num = 0;
	ASSERT_EQ(core_search_entries(m.ctx, raw.data(), raw.size(), 0, &finfo, &num), NT_STATUS_OK);
	ASSERT_EQ(num, 2u);
	EXPECT_STREQ(finfo[0].name, "AUTOEXEC.BAT");
	EXPECT_STREQ(finfo[0].short_name, "AUTOEXEC.BAT");
	EXPECT_STREQ(finfo[1].name, "DOS");
	EXPECT_EQ(finfo[1].mode, 0x10);
	EXPECT_EQ(finfo[1].size, 101u);
	EXPECT_EQ(finfo[1].ea_size, 0u);

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		file_info *f = nullptr;
		size_t n = 0;
		NTSTATUS st = core_search_entries(ctx, raw.data(), raw.size(), 0, &f, &n);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_EQ(st, NT_STATUS_NO_MEMORY);
			return false;
		}
		return true;
	});
}

// ---- streams ----

TEST(Streams, ParseAndRefuse)
{
	Mem m;
	unsigned int num = 7;
	stream_struct *streams = reinterpret_cast<stream_struct *>(1);
	EXPECT_TRUE(parse_streams_blob(m.ctx, nullptr, 0, &num, &streams));
	EXPECT_EQ(num, 0u);
	EXPECT_EQ(streams, nullptr);

	bytes first = stream_entry("::$DATA", 10, 0);
	while (first.size() % 8)
		first.push_back(0);
	put32(first, 0, uint32_t(first.size()));
	bytes two = first;
	append(two, stream_entry(":alt:$DATA", 3, 0));
	ASSERT_TRUE(parse_streams_blob(m.ctx, two.data(), two.size(), &num, &streams));
	ASSERT_EQ(num, 2u);
	EXPECT_STREQ(streams[0].name, "::$DATA");
	EXPECT_EQ(streams[0].size, 10u);
	EXPECT_STREQ(streams[1].name, ":alt:$DATA");
	EXPECT_EQ(streams[1].alloc_size, 3u + 4096);

	bytes past = two;
	put32(past, first.size(), 4096);
	bytes name_past = stream_entry(":x:$DATA", 1, 0);
	put32(name_past, 4, 200);
	for (const bytes *bad : {&past, &name_past}) {
		HPOOL_CTX *scratch = hpool_new(nullptr);
		EXPECT_FALSE(parse_streams_blob(scratch, bad->data(), bad->size(), &num, &streams));
		EXPECT_EQ(hpool_total_blocks(scratch), 1u) << "a refused list leaves nothing behind";
		hpool_free(scratch);
	}

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		unsigned int n = 0;
		stream_struct *s = nullptr;
		return parse_streams_blob(ctx, two.data(), two.size(), &n, &s);
	});
}

// A name of 4 GiB - 2 bytes with its two terminator bytes needs more than a
// 32-bit count: the list is refused, not parsed into a buffer sized by the
// wrapped sum. The data is a sparse mapping of which only the header is
// written; nothing past it is read.
TEST(Streams, NameWhoseTerminatorPassesThirtyTwoBits)
{
	const size_t nlen = 0xFFFFFFFEu;
	const size_t len = 24 + nlen;
	void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	auto *p = static_cast<uint8_t *>(map);
	memset(p, 0, 24);
	p[4] = 0xFE;
	p[5] = p[6] = p[7] = 0xFF;
	Mem m;
	unsigned int num = 7;
	stream_struct *streams = nullptr;
	EXPECT_FALSE(parse_streams_blob(m.ctx, p, len, &num, &streams));
	EXPECT_EQ(hpool_total_blocks(m.ctx), 1u);
	munmap(map, len);
}

// ---- quota records ----

TEST(Quota, RecordParse)
{
	bytes rec = quota_record(0x50, 1001, 1 << 20, 1 << 30, 2ull << 30);
	SMB_NTQUOTA_STRUCT qt = {};
	unsigned int offset = 0;
	ASSERT_TRUE(parse_quota_record(reinterpret_cast<const char *>(rec.data()), unsigned(rec.size()), &offset, &qt));
	EXPECT_EQ(offset, 0x50u);
	EXPECT_EQ(qt.qtype, SMB_USER_QUOTA_TYPE);
	EXPECT_EQ(qt.usedspace, 1u << 20);
	EXPECT_EQ(qt.softlim, 1u << 30);
	EXPECT_EQ(qt.hardlim, 2ull << 30);
	EXPECT_EQ(qt.sid.num_auths, 5);
	EXPECT_EQ(qt.sid.sub_auths[4], 1001u);

	// The next offset comes back even when the record is refused.
	bytes sid_too_long = rec;
	put32(sid_too_long, 4, 200);
	offset = 0;
	EXPECT_FALSE(parse_quota_record(reinterpret_cast<const char *>(sid_too_long.data()),
	                                unsigned(sid_too_long.size()), &offset, &qt));
	EXPECT_EQ(offset, 0x50u);
	EXPECT_FALSE(parse_quota_record(reinterpret_cast<const char *>(rec.data()), 39, &offset, &qt));
	bytes bad_sid = rec;
	bad_sid[41] = 15; // more sub-authorities than the SID length holds
	EXPECT_FALSE(parse_quota_record(reinterpret_cast<const char *>(bad_sid.data()), unsigned(bad_sid.size()),
	                                &offset, &qt));
}

// A NULL connection, record or list is refused, as any bad argument is;
// these ended the process before.
TEST(QuotaCalls, NullArgumentsRefused)
{
	SMB_NTQUOTA_STRUCT qt = {};
	SMB_NTQUOTA_LIST *list = nullptr;
	unsigned int offset = 0;
	const char rec[64] = {};
	EXPECT_FALSE(parse_quota_record(nullptr, sizeof(rec), &offset, &qt));
	EXPECT_FALSE(parse_quota_record(rec, sizeof(rec), nullptr, &qt));
	EXPECT_FALSE(parse_quota_record(rec, sizeof(rec), &offset, nullptr));
	const NTSTATUS got[] = {
	        cli_get_user_quota(nullptr, 1, &qt),    cli_set_user_quota(nullptr, 1, &qt),
	        cli_list_user_quota(nullptr, 1, &list), cli_get_fs_quota_info(nullptr, 1, &qt),
	        cli_set_fs_quota_info(nullptr, 1, &qt),
	};
	for (NTSTATUS st : got)
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER)) << nt_errstr(st);
	EXPECT_EQ(list, nullptr);
}

bytes quota_reply(std::vector<bytes> records)
{
	bytes out;
	for (size_t i = 0; i < records.size(); i++) {
		bytes &r = records[i];
		while (i + 1 < records.size() && r.size() % 8)
			r.push_back(0);
		put32(r, 0, i + 1 < records.size() ? uint32_t(r.size()) : 0);
		append(out, r);
	}
	return out;
}

TEST(Quota, ListWalk)
{
	struct walk_case {
		const char *what;
		bytes reply;
		walk_end end;
		std::vector<uint32_t> rids; // head first
	};
	bytes stuck = quota_reply({quota_record(0, 1, 0, 0, 0), quota_record(0, 2, 0, 0, 0)});
	put32(stuck, 0, 8); // inside the record it belongs to
	bytes past = quota_reply({quota_record(0, 1, 0, 0, 0), quota_record(0, 2, 0, 0, 0)});
	put32(past, 0, uint32_t(past.size() + 8));
	bytes sid_cut = quota_reply({quota_record(0, 1, 0, 0, 0), quota_record(0, 2, 0, 0, 0)});
	sid_cut.resize(sid_cut.size() - 4);
	const walk_case cases[] = {
	        {"three records, newest at the head",
	         quota_reply({quota_record(0, 1, 0, 0, 0), quota_record(0, 2, 0, 0, 0), quota_record(0, 3, 0, 0, 0)}),
	         walk_end::more,
	         {3, 2, 1}},
	        {"an offset that does not get past its record", stuck, walk_end::malformed, {}},
	        {"an offset past the reply", past, walk_end::malformed, {}},
	        {"a SID longer than the data left stops with what came before", sid_cut, walk_end::stop, {1}},
	};
	for (const walk_case &c : cases) {
		SCOPED_TRACE(c.what);
		HPOOL_CTX *list_ctx = nullptr;
		SMB_NTQUOTA_LIST *list = nullptr;
		walk_end end = walk_quota_reply(c.reply.data(), uint32_t(c.reply.size()), &list_ctx, &list);
		EXPECT_EQ(int(end), int(c.end));
		if (end == walk_end::more || end == walk_end::stop) {
			std::vector<uint32_t> rids;
			for (SMB_NTQUOTA_LIST *p = list; p != nullptr; p = p->next)
				rids.push_back(p->quotas->sid.sub_auths[4]);
			EXPECT_EQ(rids, c.rids);
			if (list != nullptr) {
				EXPECT_EQ(list->prev->next, nullptr) << "the head's prev is the tail";
			}
		}
		hpool_free(list_ctx);
	}
	SMB_NTQUOTA_LIST *none = nullptr;
	free_ntquota_list(&none);
	EXPECT_EQ(none, nullptr);
}

// ---- DFS ----

TEST(DfsReferral, ReplyParse)
{
	Mem m;
	bytes path = utf16("\\srv\\dfs\\link\\sub");
	path.push_back(0);
	path.push_back(0);
	client_dfs_referral *refs = nullptr;
	size_t num = 0, consumed = 0;

	bytes two = referral_reply(uint16_t(utf16("\\srv\\dfs\\link").size()), {"\\a\\s1", "\\b\\s2\\x"}, 2);
	ASSERT_EQ(parse_dfs_referral_reply(m.ctx, two.data(), two.size(), true, path.data(), path.size(), true, &refs,
	                                   &num, &consumed),
	          NT_STATUS_OK);
	ASSERT_EQ(num, 2u);
	EXPECT_EQ(consumed, strlen("\\srv\\dfs\\link"));
	EXPECT_STREQ(refs[0].target_path, "\\a\\s1");
	EXPECT_STREQ(refs[1].target_path, "\\b\\s2\\x");
	EXPECT_EQ(refs[0].ttl_low, 300u);
	EXPECT_EQ(refs[0].ttl_high, 1u);

	// More consumed than the path has: bounded by the path, terminator
	// excluded.
	bytes greedy = referral_reply(0xFFFF, {"\\a\\s1"}, 1);
	ASSERT_EQ(parse_dfs_referral_reply(m.ctx, greedy.data(), greedy.size(), true, path.data(), path.size(), true,
	                                   &refs, &num, &consumed),
	          NT_STATUS_OK);
	EXPECT_EQ(consumed, strlen("\\srv\\dfs\\link\\sub"));

	// Another version leaves its record without a path.
	bytes v2 = referral_reply(4, {"\\a\\s1"}, 1, 2);
	ASSERT_EQ(parse_dfs_referral_reply(m.ctx, v2.data(), v2.size(), true, path.data(), path.size(), true, &refs,
	                                   &num, &consumed),
	          NT_STATUS_OK);
	ASSERT_EQ(num, 1u);
	EXPECT_EQ(refs[0].target_path, nullptr);

	// The DOS character set when the exchange was not in Unicode.
	const char dos_path[] = "\\srv\\dfs\\link";
	ASSERT_EQ(parse_dfs_referral_reply(m.ctx, greedy.data(), greedy.size(), false,
	                                   reinterpret_cast<const uint8_t *>(dos_path), sizeof(dos_path), false, &refs,
	                                   &num, &consumed),
	          NT_STATUS_OK);
	EXPECT_EQ(consumed, strlen(dos_path));

	bytes one_of_two = referral_reply(4, {"\\a\\s1"}, 2);
	one_of_two.resize(8 + 34); // the entry, without its strings
	bytes offset_past = referral_reply(4, {"\\a\\s1"}, 1);
	put16(offset_past, 8 + 16, 0x4000);
	bytes stub = referral_reply(4, {"\\a\\s1"}, 1);
	stub.resize(8 + 17);
	const bytes *bad[] = {&one_of_two, &offset_past, &stub};
	for (const bytes *b : bad) {
		HPOOL_CTX *scratch = hpool_new(nullptr);
		EXPECT_EQ(parse_dfs_referral_reply(scratch, b->data(), b->size(), true, path.data(), path.size(), true,
		                                   &refs, &num, &consumed),
		          NT_STATUS_INVALID_NETWORK_RESPONSE);
		EXPECT_EQ(num, 0u);
		EXPECT_EQ(hpool_total_blocks(scratch), 1u);
		hpool_free(scratch);
	}

	// Replies whose cost is not bounded by their length: refused, and in
	// memory capped at a few times the reply.
	const std::string long_path = "\\" + std::string(150, 'x');
	bytes stuck = referral_reply(4, {long_path}, 1);
	put16(stuck, 8 + 2, 0); // an entry of no size, announced as often as the reply could hold
	put16(stuck, 2, uint16_t((stuck.size() - 8) / 18));
	bytes overhang = referral_reply(4, {"\\a\\s1"}, 1);
	put16(overhang, 8 + 2, uint16_t(overhang.size())); // reaching past the reply
	bytes too_many = referral_reply(4, {"\\a\\s1"}, 0xFFFF);
	bytes shared = referral_reply(4, std::vector<std::string>(8, "\\a"), 8);
	append(shared, utf16(long_path));
	for (size_t i = 0; i < 8; i++) // every entry naming the one long path
		put16(shared, 8 + i * 34 + 16, uint16_t(shared.size() - utf16(long_path).size() - (8 + i * 34)));
	shared.push_back(0);
	shared.push_back(0);
	struct costly_case {
		const char *what;
		const bytes *reply;
	};
	const costly_case costly[] = {
	        {"an entry of size 0", &stuck},
	        {"an entry past the reply's end", &overhang},
	        {"a count the reply cannot hold", &too_many},
	        {"entries copying one long path", &shared},
	};
	for (const costly_case &c : costly) {
		SCOPED_TRACE(c.what);
		HPOOL_CTX *scratch = hpool_new(nullptr);
		ASSERT_EQ(hpool_set_memlimit(scratch, 16 * c.reply->size() + 4096), 0);
		EXPECT_EQ(parse_dfs_referral_reply(scratch, c.reply->data(), c.reply->size(), true, path.data(),
		                                   path.size(), true, &refs, &num, &consumed),
		          NT_STATUS_INVALID_NETWORK_RESPONSE);
		EXPECT_EQ(num, 0u);
		hpool_free(scratch);
	}

	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		client_dfs_referral *r = nullptr;
		size_t n = 0, c = 0;
		NTSTATUS st = parse_dfs_referral_reply(ctx, two.data(), two.size(), true, path.data(), path.size(),
		                                       true, &r, &n, &c);
		return NT_STATUS_IS_OK(st);
	});
}

TEST(DfsPaths, SplitAndTrim)
{
	Mem m;
	struct split_case {
		const char *target;
		bool ok;
		const char *server, *share, *extra;
	};
	const split_case splits[] = {
	        {"\\srv\\share", true, "srv", "share", ""},
	        {"\\srv\\share\\dir\\file", true, "srv", "share", "dir\\file"},
	        {"\\srv\\share\\", true, "srv", "share", ""},
	        {"srv\\share", false, nullptr, nullptr, nullptr},
	        {"\\srv", false, nullptr, nullptr, nullptr},
	};
	for (const split_case &c : splits) {
		SCOPED_TRACE(c.target);
		char *server, *share, *extra;
		ASSERT_EQ(dfs_target_split(m.ctx, c.target, &server, &share, &extra), c.ok);
		if (c.ok) {
			EXPECT_STREQ(server, c.server);
			EXPECT_STREQ(share, c.share);
			EXPECT_STREQ(extra, c.extra);
		} else {
			EXPECT_EQ(server, nullptr);
		}
	}
	struct trim_case {
		const char *path, *want;
	};
	const trim_case trims[] = {
	        {"\\\\/dir\\file", "dir\\file"},
	        {"dir\\sub\\*.txt", "dir\\sub"},
	        {"dir\\a?c\\x", "dir"},
	        {"*", ""},
	        {"dir\\", "dir"},
	        {"dir\\sub/", "dir\\sub"},
	};
	for (const trim_case &c : trims) {
		SCOPED_TRACE(c.path);
		char *t = dfs_query_path_trim(m.ctx, c.path);
		ASSERT_NE(t, nullptr);
		EXPECT_STREQ(t, c.want);
	}
}

} // namespace
