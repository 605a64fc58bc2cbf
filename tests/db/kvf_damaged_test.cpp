// Damaged files: cycles in a chain and in the free list, recovery fields
// pointing past the end. Each fails with the corrupt-database error within a
// time bound, and rescue returns what can still be reached.
#include <sys/stat.h>
#include <time.h>

#include "common/io_fail.h"
#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

namespace {

double now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

int accept_any(KVF_DATA, KVF_DATA, void *)
{
	return 0;
}

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
	memcpy(&b[off], &v, 4);
}

std::map<std::string, std::string> rescued(kvf_context *db, int *ret)
{
	std::map<std::string, std::string> m;
	*ret = kvf_rescue(
	        db,
	        [](KVF_DATA k, KVF_DATA v, void *p) {
		        (*(std::map<std::string, std::string> *)p)[std::string((char *)k.dptr, k.dsize)] =
		                std::string((char *)v.dptr, v.dsize);
	        },
	        &m);
	return m;
}

} // namespace

class KvfDamaged : public KvfTest {
protected:
	void SetUp() override { alarm(20); } // a hang ends the test run
	void TearDown() override { alarm(0); }
	// A one-chain file with three records; returns their offsets, newest first.
	std::vector<uint32_t> three_records(std::map<std::string, std::string> &want)
	{
		kvf_context *db = open_db("d.kvf", 1);
		EXPECT_NE(db, nullptr);
		for (int i = 0; i < 3; i++) {
			std::string k = "r" + std::to_string(i), v = "value" + std::to_string(i);
			EXPECT_EQ(store(db, k, v), 0);
			want[k] = v;
		}
		kvf_close(db);
		auto b = dir.read_bytes("d.kvf");
		std::vector<uint32_t> offs;
		for (uint32_t off = le32(b, 172); off; off = le32(b, off)) {
			offs.push_back(off);
		}
		EXPECT_EQ(offs.size(), 3u);
		return offs;
	}
	// A new file of 131 chains holding 48 records of 80 bytes, left open;
	// want gets their values by key.
	kvf_context *forty_eight(const std::string &name, std::map<std::string, std::string> &want)
	{
		kvf_context *db = open_db(name);
		EXPECT_NE(db, nullptr);
		for (int i = 0; db != nullptr && i < 48; i++) {
			std::string k = "k" + std::to_string(i);
			want[k] = std::string(80, (char)('a' + i % 26));
			EXPECT_EQ(store(db, k, want[k]), 0);
		}
		return db;
	}
	// The offset of each record in the chains of a file image, by key.
	static std::map<std::string, uint32_t> record_offsets(const std::vector<uint8_t> &b, uint32_t chains)
	{
		std::map<std::string, uint32_t> at;
		for (uint32_t h = 0; h < chains; h++) {
			for (uint32_t off = le32(b, 172 + 4 * h); off; off = le32(b, off)) {
				at[std::string((const char *)&b[off + 24], le32(b, off + 8))] = off;
			}
		}
		return at;
	}
};

TEST_F(KvfDamaged, ChainCycle)
{
	std::map<std::string, std::string> want;
	auto offs = three_records(want);
	auto b = dir.read_bytes("d.kvf");
	put32(b, offs[2], offs[0]); // the oldest points back at the newest
	dir.write("d.kvf", b);
	kvf_context *db = open_db("d.kvf", 1, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	double t0 = now();
	EXPECT_EQ(fetch(db, "absent"), "<none>");
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	EXPECT_EQ(kvf_delete(db, d("absent")), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	EXPECT_EQ(store(db, "new", "x"), -1);
	EXPECT_EQ(kvf_traverse_read(db, nullptr, nullptr), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	// also when the traversal reads through its blocks
	ASSERT_EQ(kvf_lockall_read(db), 0);
	EXPECT_EQ(kvf_traverse_read(db, nullptr, nullptr), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	EXPECT_EQ(kvf_unlockall_read(db), 0);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	EXPECT_LT(now() - t0, 2.0);
	int ret;
	EXPECT_EQ(rescued(db, &ret), want);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(db->num_lockrecs, 0);
	kvf_close(db);
}

TEST_F(KvfDamaged, FreeListCycle)
{
	kvf_context *db = open_db("f.kvf", 7);
	ASSERT_NE(db, nullptr);
	// interleave so the freed records are not neighbours and stay separate
	for (int i = 0; i < 6; i++) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(20, 'v')), 0);
	}
	ASSERT_EQ(kvf_delete(db, d("k1")), 0);
	ASSERT_EQ(kvf_delete(db, d("k3")), 0);
	ASSERT_EQ(kvf_delete(db, d("k5")), 0);
	kvf_close(db);
	auto b = dir.read_bytes("f.kvf");
	std::vector<uint32_t> fl;
	for (uint32_t off = le32(b, 168); off; off = le32(b, off)) {
		fl.push_back(off);
	}
	ASSERT_GE(fl.size(), 2u);
	for (auto o : fl) {
		if (getenv("KVF_TEST_LOG")) {
			fprintf(stderr, "free %u len %u magic %x\n", o, le32(b, o + 4), le32(b, o + 20));
		}
	}
	put32(b, fl.back(), fl.front());
	dir.write("f.kvf", b);
	db = open_db("f.kvf", 7, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	double t0 = now();
	int n;
	EXPECT_EQ(kvf_validate_freelist(db, &n), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	EXPECT_EQ(store(db, "big", std::string(20000, 'b')), -1); // fits no entry: the walk meets the cycle
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), -1);
	EXPECT_EQ(fetch(db, "k0"), std::string(20, 'v'));
	int ret;
	auto r = rescued(db, &ret);
	EXPECT_EQ(r.size(), 3u);
	// the size walk merges neighbours as it goes; it must end either way
	kvf_freelist_size(db);
	EXPECT_LT(now() - t0, 2.0);
	kvf_close(db);
}

// One damaged next pointer makes the free list reach a live record: every
// walk of the list refuses with the corrupt-database error and writes
// nothing, so the record is never handed out as free space.
TEST_F(KvfDamaged, FreeListReachingALiveRecordChangesNothing)
{
	kvf_context *db = open_db("l.kvf", 7);
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 6; i++) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(20, 'v')), 0);
	}
	ASSERT_EQ(kvf_delete(db, d("k1")), 0);
	ASSERT_EQ(kvf_delete(db, d("k3")), 0);
	kvf_close(db);
	auto b = dir.read_bytes("l.kvf");
	uint32_t last = 0;
	for (uint32_t off = le32(b, 168); off; off = le32(b, off)) {
		last = off;
	}
	ASSERT_NE(last, 0u);
	// the live record k4: the head of its chain
	uint32_t live = 0;
	for (uint32_t h = 0; h < 7 && live == 0; h++) {
		for (uint32_t off = le32(b, 172 + 4 * h); off; off = le32(b, off)) {
			if (le32(b, off + 12) == 20 && memcmp(&b[off + 24], "k4", 2) == 0) {
				live = off;
			}
		}
	}
	ASSERT_NE(live, 0u);
	put32(b, last, live);
	dir.write("l.kvf", b);
	struct probe {
		const char *name;
		int (*run)(kvf_context *);
	} probes[] = {
	        {"store that fits no free entry before the live one",
	         [](kvf_context *k) { return store(k, "new", std::string(300, 'n')); }},
	        {"free-list size", [](kvf_context *k) { return kvf_freelist_size(k) < 0 ? -1 : 0; }},
	        {"free-list validation",
	         [](kvf_context *k) {
		         int n;
		         return kvf_validate_freelist(k, &n);
	         }},
	};
	for (const probe &p : probes) {
		db = open_db("l.kvf", 7, 0, O_RDWR);
		ASSERT_NE(db, nullptr);
		EXPECT_EQ(p.run(db), -1) << p.name;
		EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT) << p.name;
		EXPECT_EQ(fetch(db, "k4"), std::string(20, 'v')) << p.name;
		kvf_close(db);
		EXPECT_EQ(dir.read_bytes("l.kvf"), b) << p.name;
	}
}

TEST_F(KvfDamaged, RecoveryFieldsPastTheEnd)
{
	kvf_context *db = open_db("r.kvf", 7);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "a", "1"), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	kvf_close(db);
	auto good = dir.read_bytes("r.kvf");
	uint32_t head = le32(good, 44);
	ASSERT_NE(head, 0u);
	struct {
		const char *what;
		size_t off;
		uint32_t value;
		bool valid_magic;
	} cases[] = {
	        {"head past the end", 44, 0x7ffffff0, false},
	        {"entry offset past the end", head + 24, 0x7ffffff0, true},
	        {"entry length past the area", head + 28, 0x00fffff0, true},
	        {"area length past the end", head + 4, 0x7ffffff0, true},
	        {"restore size past the end", head + 8, 0x7ffffff0, true},
	};
	for (auto &c : cases) {
		auto b = good;
		// a valid area with one entry {0, 8} and its final word
		uint32_t rec_len = le32(b, head + 4);
		put32(b, head + 12, 8 + 8 + 4);
		put32(b, head + 20, 0xf53bc0e7);
		put32(b, head + 24, 0);
		put32(b, head + 28, 8);
		memset(&b[head + 32], 0xee, 8);
		put32(b, head + 40, 24 + rec_len);
		put32(b, c.off, c.value);
		dir.write("r.kvf", b);
		double t0 = now();
		errno = 0;
		EXPECT_EQ(open_db("r.kvf", 7, 0, O_RDWR), nullptr) << c.what;
		EXPECT_EQ(dir.read_bytes("r.kvf"), b) << c.what << ": the file was changed";
		// the same through an open database: error 1
		dir.write("r.kvf", good);
		db = open_db("r.kvf", 7, 0, O_RDWR);
		ASSERT_NE(db, nullptr);
		dir.write("r.kvf", b);
		EXPECT_TRUE(kvf_needs_recovery(db)) << c.what;
		EXPECT_EQ(kvf_transaction_recover(db), -1) << c.what;
		EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT) << c.what;
		EXPECT_EQ(dir.read_bytes("r.kvf"), b) << c.what;
		kvf_close(db);
		EXPECT_LT(now() - t0, 2.0);
		(void)c.valid_magic;
	}
}

TEST_F(KvfDamaged, RescueWithZeroedChainHeads)
{
	kvf_context *db = open_db("z.kvf", 5);
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> want;
	for (int i = 0; i < 20; i++) {
		std::string k = "z" + std::to_string(i);
		ASSERT_EQ(store(db, k, k + k), 0);
		want[k] = k + k;
	}
	ASSERT_EQ(kvf_delete(db, d("z7")), 0);
	want.erase("z7");
	kvf_close(db);
	auto b = dir.read_bytes("z.kvf");
	for (int h = 0; h < 5; h++) {
		put32(b, 172 + 4 * h, 0);
	}
	dir.write("z.kvf", b);
	db = open_db("z.kvf", 5, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), -1);
	int ret;
	EXPECT_EQ(rescued(db, &ret), want);
	EXPECT_EQ(ret, 0);
	kvf_close(db);
}

TEST_F(KvfDamaged, CheckFindsHeadOnAFreeRecord)
{
	kvf_context *db = open_db("h.kvf", 3);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, "a", "1"), 0);
	ASSERT_EQ(store(db, "b", "2"), 0);
	ASSERT_EQ(kvf_delete(db, d("a")), 0);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	char *summary = kvf_summary(db);
	ASSERT_NE(summary, nullptr);
	EXPECT_NE(strstr(summary, "Number of records: 1\n"), nullptr) << summary;
	free(summary);
	kvf_close(db);
	auto b = dir.read_bytes("h.kvf");
	uint32_t free_rec = le32(b, 168);
	ASSERT_NE(free_rec, 0u);
	static const std::string b_key = "b";
	KVF_DATA kd = d(b_key);
	uint32_t chain = kvf_old_hash(&kd) % 3;
	put32(b, 172 + 4 * ((chain + 1) % 3), free_rec);
	dir.write("h.kvf", b);
	db = open_db("h.kvf", 3, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	kvf_close(db);
}

// A header claiming more key and data than its record holds: the summary
// counts no padding for it, not a length wrapped past 4 GiB.
TEST_F(KvfDamaged, SummaryOfAnOverlongHeader)
{
	kvf_context *db = open_db("s.kvf", 3);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, "k", "v"), 0);
	kvf_close(db);
	auto b = dir.read_bytes("s.kvf");
	static const std::string key = "k";
	KVF_DATA kd = d(key);
	uint32_t rec = le32(b, 172 + 4 * (kvf_old_hash(&kd) % 3));
	ASSERT_NE(rec, 0u);
	put32(b, rec + 12, le32(b, rec + 4) + 100); // data_len past rec_len
	dir.write("s.kvf", b);
	db = open_db("s.kvf", 3, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	char *summary = kvf_summary(db);
	ASSERT_NE(summary, nullptr);
	EXPECT_NE(strstr(summary, "Smallest/average/largest padding: 0/0/0\n"), nullptr) << summary;
	free(summary);
	kvf_close(db);
}

// Lengths in a header that claim more than the record's space: a write over
// that record or free entry fails with the corrupt-database error and
// changes no byte, and a fetch returns nothing rather than its neighbours'
// bytes. The small ones have their tailer in the read that finds them; the
// large ones need it read, by a fetch too.
TEST_F(KvfDamaged, LengthsPastTheRecordAreRefusedBeforeAnyWrite)
{
	std::map<std::string, std::string> want;
	kvf_context *db = forty_eight("l.kvf", want);
	ASSERT_NE(db, nullptr);
	want["big"] = std::string(3000, 'B');
	ASSERT_EQ(store(db, "big", want["big"]), 0);
	ASSERT_EQ(kvf_delete(db, d("k20")), 0);
	want.erase("k20");
	kvf_close(db);
	auto good = dir.read_bytes("l.kvf");
	auto at = record_offsets(good, 131);
	std::vector<uint32_t> free_list;
	for (uint32_t off = le32(good, 168); off; off = le32(good, off)) {
		free_list.push_back(off);
	}
	ASSERT_EQ(free_list.size(), 2u); // k20's slot, and what is left of the space records came from
	uint32_t small_free = le32(good, free_list[0] + 4) < 200 ? free_list[0] : free_list[1];
	uint32_t large_free = small_free == free_list[0] ? free_list[1] : free_list[0];
	enum op {
		replace,
		insert,
		remove,
		append,
		fetch_only
	};
	struct {
		const char *what;
		uint32_t field; // offset of the patched word
		uint32_t add;
		op what_op;
		std::string key;
		size_t size;
	} cases[] = {
	        {"record length, replace", at["k7"] + 4, 256, replace, "k7", 300},
	        {"record length, delete", at["k7"] + 4, 256, remove, "k7", 0},
	        {"large record length, replace", at["big"] + 4, 256, replace, "big", 3200},
	        {"large record length, delete", at["big"] + 4, 256, remove, "big", 0},
	        {"small free entry length, insert", small_free + 4, 256, insert, "new", 80},
	        {"large free entry length, insert", large_free + 4, 256, insert, "new", 300},
	        {"value length, fetch", at["k9"] + 12, 200, fetch_only, "k9", 0},
	        // the whole span inside the search's read: parsed where it was read
	        {"record length by a little, fetch", at["k7"] + 4, 8, fetch_only, "k7", 0},
	        // past the first read: the tailer is read apart, or with the data
	        {"large record length, fetch", at["big"] + 4, 256, fetch_only, "big", 0},
	        {"large record length by a little, fetch", at["big"] + 4, 8, fetch_only, "big", 0},
	        {"value length, append", at["k9"] + 12, 200, append, "k9", 10},
	        {"value length, replace", at["k9"] + 12, 200, replace, "k9", 80},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto b = good;
		put32(b, c.field, le32(b, c.field) + c.add);
		dir.write("l.kvf", b);
		db = open_db("l.kvf", 131, 0, O_RDWR);
		ASSERT_NE(db, nullptr);
		std::string v(c.size, 'Z');
		int r = 0;
		KVF_ERROR fetch_error = KVF_SUCCESS;
		switch (c.what_op) {
		case replace:
			r = store(db, c.key, v);
			break;
		case insert:
			r = store(db, c.key, v, KVF_STORE_INSERT);
			break;
		case remove:
			r = kvf_delete(db, d(c.key));
			break;
		case append:
			r = kvf_append(db, d(c.key), d(v));
			break;
		case fetch_only:
			r = fetch(db, c.key) == "<none>" ? -1 : 0;
			fetch_error = kvf_error(db);
			// nor does a parser or a traversal see the span
			EXPECT_EQ(kvf_parse_record(db, d(c.key), accept_any, nullptr), -1);
			EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
			for (auto &[k, val] : dump(db)) {
				EXPECT_TRUE(k != c.key && want.count(k) && val == want[k]) << k;
			}
			break;
		}
		EXPECT_EQ(r, -1);
		EXPECT_EQ(c.what_op == fetch_only ? fetch_error : kvf_error(db), KVF_ERR_CORRUPT);
		EXPECT_EQ(dir.read_bytes("l.kvf"), b) << "the file was changed";
		for (auto &[k, val] : want) {
			if (k != c.key) {
				EXPECT_EQ(fetch(db, k), val) << k;
			}
		}
		EXPECT_EQ(db->num_lockrecs, 0);
		kvf_close(db);
	}
}

// Another process cuts the file's tail under an open handle: the repack
// fails with the error that stopped it, never "Success".
TEST_F(KvfDamaged, RepackOfAFileCutShortGivesTheRealError)
{
	std::map<std::string, std::string> want;
	kvf_context *db = forty_eight("c.kvf", want);
	ASSERT_NE(db, nullptr);
	// a commit puts the recovery area at the end of the file
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "tx", "1"), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	kvf_close(db);
	auto good = dir.read_bytes("c.kvf");
	uint32_t area = le32(good, 44);
	ASSERT_GT(area, 0u);
	struct {
		const char *what;
		size_t size;
		KVF_ERROR want;
	} cases[] = {
	        {"into the recovery area", good.size() - 100, KVF_ERR_CORRUPT},
	        {"into the records, the area gone", area - 1000, KVF_ERR_CORRUPT},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		dir.write("c.kvf", good);
		db = open_db("c.kvf", 131, 0, O_RDWR);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(truncate(path("c.kvf").c_str(), (off_t)c.size), 0);
		EXPECT_EQ(kvf_repack(db), -1);
		EXPECT_EQ(kvf_error(db), c.want) << kvf_errorstr(db);
		EXPECT_EQ(db->transaction, nullptr);
		kvf_close(db);
	}
}

// Recovery in another process cuts what a rolled-back transaction added to
// the file; a handle that knew the longer file still reads, replaces and
// deletes the record at the new end, whose reads would reach past it.
TEST_F(KvfDamaged, FileCutBackUnderAHandleKeepsItsLastRecordWorking)
{
	std::map<std::string, std::string> want;
	kvf_context *db = forty_eight("s.kvf", want);
	ASSERT_NE(db, nullptr);
	kvf_close(db);
	auto b = dir.read_bytes("s.kvf");
	size_t size = b.size();
	uint32_t last = 0; // the record nearest the end
	std::string last_key;
	for (auto &[k, off] : record_offsets(b, 131)) {
		if (off > last) {
			last = off;
			last_key = k;
		}
	}
	ASSERT_GT(last + 1000, size);
	b.resize(size + 8192, 0x42); // what the rolled-back transaction had added
	dir.write("s.kvf", b);
	db = open_db("s.kvf", 131, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(truncate(path("s.kvf").c_str(), (off_t)size), 0);
	EXPECT_EQ(fetch(db, last_key), want[last_key]);
	EXPECT_EQ(store(db, last_key, std::string(80, 'w')), 0);
	EXPECT_EQ(fetch(db, last_key), std::string(80, 'w'));
	EXPECT_EQ(kvf_delete(db, d(last_key)), 0);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

// The old recovery area is reused, or freed when too small, by the length
// its header claims. A length that runs past the end of the file, or wraps
// past 4 GiB onto the records, is refused as corruption before the commit
// writes a byte: neither a filler and tailer over records nor a free entry
// that the new area would overlap.
TEST_F(KvfDamaged, RecoveryAreaLengthPastTheFileIsRefused)
{
	std::map<std::string, std::string> want;
	kvf_context *db = forty_eight("a.kvf", want);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "tx", "1"), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	kvf_close(db);
	want["tx"] = "1";
	const auto good = dir.read_bytes("a.kvf");
	const uint32_t head = le32(good, 44);
	ASSERT_GT(head, 0u);
	const uint32_t len = le32(good, head + 4);
	ASSERT_EQ(head + 24 + len, good.size()) << "the area is not at the end";
	const uint32_t first = 168 + 4 * (131 + 1); // where the records start
	struct {
		const char *what;
		uint32_t rec_len;
		size_t size; // the file cut to this size first, 0 for not
	} cases[] = {
	        {"past the end, reused", len + 4096, 0},
	        {"wrapping onto the records, reused", uint32_t(0x100000000ull - head - 24 + first + 8), 0},
	        // An area of 64 bytes at the end, too small for the commit.
	        {"past the end, freed", 64 + 8, size_t(head) + 24 + 64},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto b = good;
		if (c.size != 0) {
			b.resize(c.size);
		}
		put32(b, head + 4, c.rec_len);
		dir.write("a.kvf", b);
		db = open_db("a.kvf", 131, 0, O_RDWR);
		ASSERT_NE(db, nullptr);
		// the check says what the commit below finds
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), -1);
		EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		for (int i = 0; i < 48; i += 4) {
			ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(90, 'z')), 0);
		}
		EXPECT_EQ(kvf_transaction_commit(db), -1);
		EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT) << kvf_errorstr(db);
		EXPECT_EQ(db->transaction, nullptr);
		EXPECT_EQ(dir.read_bytes("a.kvf"), b) << "the file was changed";
		EXPECT_EQ(dump(db), want);
		kvf_close(db);
	}
}

namespace {

// A word of a file image in the file's byte order.
uint32_t word(const std::vector<uint8_t> &b, size_t off, bool swapped)
{
	uint32_t v = le32(b, off);
	return swapped ? __builtin_bswap32(v) : v;
}

void set_word(std::vector<uint8_t> &b, size_t off, uint32_t v, bool swapped)
{
	put32(b, off, swapped ? __builtin_bswap32(v) : v);
}

using visits = std::map<std::string, int>;

int count_visit(kvf_context *, KVF_DATA k, KVF_DATA, void *p)
{
	(*(visits *)p)[std::string((char *)k.dptr, k.dsize)]++;
	return 0;
}

// The traversals a damaged chain is met by: read and write, through the
// block reader under the all-record lock, and inside a transaction.
struct traversal {
	const char *name;
	int (*run)(kvf_context *, visits *);
};

const traversal traversals[] = {
        {"read", [](kvf_context *db, visits *v) { return kvf_traverse_read(db, count_visit, v); }},
        {"write", [](kvf_context *db, visits *v) { return kvf_traverse(db, count_visit, v); }},
        {"read under the all-record lock",
         [](kvf_context *db, visits *v) {
	         if (kvf_lockall_read(db) != 0) {
		         return -2;
	         }
	         int r = kvf_traverse_read(db, count_visit, v);
	         return kvf_unlockall_read(db) != 0 ? -2 : r;
         }},
        {"read in a transaction",
         [](kvf_context *db, visits *v) {
	         if (kvf_transaction_start(db) != 0) {
		         return -2;
	         }
	         int r = kvf_traverse_read(db, count_visit, v);
	         return kvf_transaction_cancel(db) != 0 ? -2 : r;
         }},
        {"write in a transaction",
         [](kvf_context *db, visits *v) {
	         if (kvf_transaction_start(db) != 0) {
		         return -2;
	         }
	         int r = kvf_traverse(db, count_visit, v);
	         return kvf_transaction_cancel(db) != 0 ? -2 : r;
         }},
};

// The keys of every record by kvf_firstkey and kvf_nextkey: their number,
// or -1 when the iteration ended on an error.
int next_keys(kvf_context *db, visits *v)
{
	KVF_DATA k = kvf_firstkey(db);
	while (k.dptr != nullptr) {
		(*v)[std::string((char *)k.dptr, k.dsize)]++;
		KVF_DATA n = kvf_nextkey(db, k);
		free(k.dptr);
		k = n;
	}
	return kvf_error(db) == KVF_SUCCESS ? (int)v->size() : -1;
}

} // namespace

// One changed next pointer makes a cycle, or joins a chain into another:
// every traversal hands each record out at most once and fails as corrupt,
// in one chain or several, in either byte order, with dead records kept
// (one in the cycle) or not.
TEST_F(KvfDamaged, ACycleOrAJoinHandsNoRecordOutTwice)
{
	struct layout {
		int hash;
		int flags;
		bool join; // the chain's last record leads into another chain
		bool back; // its first leads back in the file, to another's last
	};
	const layout layouts[] = {
	        {1, 0, false, false},
	        {7, 0, false, false},
	        {1, KVF_BYTE_SWAPPED, false, false},
	        {7, KVF_BYTE_SWAPPED | KVF_KEEP_DEAD, false, false},
	        {1, KVF_KEEP_DEAD, false, false},
	        {7, 0, true, false},
	        {7, KVF_BYTE_SWAPPED | KVF_KEEP_DEAD, true, false},
	        {7, 0, true, true},
	        {7, KVF_KEEP_DEAD, true, true},
	};
	for (const layout &l : layouts) {
		const bool swapped = (l.flags & KVF_BYTE_SWAPPED) != 0;
		std::string what = "hash " + std::to_string(l.hash) + ", flags " + std::to_string(l.flags) +
		                   (l.join ? l.back ? ", join back" : ", join" : ", cycle");
		unlink(path("c.kvf").c_str());
		kvf_context *db = open_db("c.kvf", l.hash, l.flags);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 40; i++) {
			ASSERT_EQ(store(db, "c" + std::to_string(i), std::string(50, (char)('a' + i % 26))), 0);
		}
		kvf_close(db);
		auto b = dir.read_bytes("c.kvf");
		// the chains, each record's offset in chain order
		std::vector<std::vector<uint32_t>> chains((size_t)l.hash);
		for (int h = 0; h < l.hash; h++) {
			for (uint32_t off = word(b, 172 + 4 * h, swapped); off != 0; off = word(b, off, swapped)) {
				chains[(size_t)h].push_back(off);
			}
		}
		auto longest = std::max_element(chains.begin(), chains.end(),
		                                [](auto &x, auto &y) { return x.size() < y.size(); });
		ASSERT_GE(longest->size(), 3u) << what;
		if (l.join) {
			auto other = longest == chains.begin() ? longest + 1 : chains.begin();
			ASSERT_FALSE(other->empty()) << what;
			if (l.back) {
				// the other chain's record that lies first in the file
				uint32_t to = *std::min_element(other->begin(), other->end());
				ASSERT_LT(to, (*longest)[1]) << what;
				set_word(b, (*longest)[1], to, swapped);
			} else {
				set_word(b, longest->back(), other->front(), swapped);
			}
		} else {
			set_word(b, (*longest)[1], (*longest)[0], swapped); // the second leads back to the first
		}
		std::string key0((const char *)&b[(*longest)[0] + 24], word(b, (*longest)[0] + 8, swapped));
		for (const traversal &t : traversals) {
			dir.write("c.kvf", b);
			db = open_db("c.kvf", l.hash, l.flags & KVF_KEEP_DEAD, O_RDWR);
			ASSERT_NE(db, nullptr) << what;
			if (l.flags & KVF_KEEP_DEAD) {
				// the first of the cycle stays in its chain, dead
				ASSERT_EQ(kvf_delete(db, d(key0)), 0) << what;
			}
			visits v;
			double t0 = now();
			EXPECT_EQ(t.run(db, &v), -1) << what << ", " << t.name;
			EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT) << what << ", " << t.name;
			EXPECT_LT(now() - t0, 2.0) << what << ", " << t.name;
			for (auto &[k, n] : v) {
				EXPECT_EQ(n, 1) << what << ", " << t.name << ": " << k;
			}
			EXPECT_LE(v.size(), 40u) << what << ", " << t.name;
			if (!swapped && strcmp(t.name, "read under the all-record lock") == 0) {
				// the block reader knows before it hands out any
				EXPECT_TRUE(v.empty()) << what << ", " << t.name;
			}
			EXPECT_EQ(db->num_lockrecs, 0) << what << ", " << t.name;
			kvf_close(db);
		}
	}
}

namespace {

// Makes the dead record of chains whose neighbour after it in the file
// has the given magic claim that neighbour's space too.
void swallow_after_dead(std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw,
                        uint32_t after_magic)
{
	for (auto &chain : chains) {
		for (uint32_t off : chain) {
			uint32_t len = word(b, off + 4, sw), after = off + 24 + len;
			if (word(b, off + 20, sw) == 0xfee1dead && word(b, after + 20, sw) == after_magic) {
				set_word(b, off + 4, len + 24 + word(b, after + 4, sw), sw);
				return;
			}
		}
	}
	ADD_FAILURE() << "no dead record before a span of magic " << std::hex << after_magic;
}

} // namespace

// One damaged file, one verdict: the chain walk, the write traversal, the
// block reader under the all-record lock, the traversals inside a
// transaction and kvf_firstkey/kvf_nextkey fail alike on a record in a
// chain its hash does not name, a bad magic, a tailer that does not close
// its record, a link past the end, a record leading to itself, a key length
// running past its record and a dead record whose length runs over the
// record or the free entry after it, in either byte order, with dead
// records kept or not; and on the file undamaged all succeed, the block
// reader reading it.
TEST_F(KvfDamaged, EveryTraversalGivesOneVerdict)
{
	struct damage {
		const char *what;
		// changes the image b; chains holds each chain's records in order
		void (*apply)(std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool swapped);
	};
	const damage damages[] = {
	        {"none", [](std::vector<uint8_t> &, const std::vector<std::vector<uint32_t>> &, bool) {}},
	        {"two chains' heads swapped",
	         [](std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw) {
		         set_word(b, 172 + 4 * 0, chains[1].front(), sw);
		         set_word(b, 172 + 4 * 1, chains[0].front(), sw);
	         }},
	        {"a bad magic",
	         [](std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw) {
		         set_word(b, chains[0][1] + 20, 0x12345678, sw);
	         }},
	        {"a tailer that does not close its record",
	         [](std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw) {
		         uint32_t off = chains[0][1];
		         set_word(b, off + 24 + word(b, off + 4, sw) - 4, 12, sw);
	         }},
	        {"a link past the end",
	         [](std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw) {
		         set_word(b, chains[0][1], 0x7ffffff0, sw);
	         }},
	        {"a record leading to itself",
	         [](std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw) {
		         set_word(b, chains[0][1], chains[0][1], sw);
	         }},
	        {"a key length running past its record",
	         [](std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw) {
		         uint32_t off = chains[0][1];
		         set_word(b, off + 8, word(b, off + 8, sw) + 40, sw);
	         }},
	        {"a dead record's length over the record after it",
	         [](std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw) {
		         swallow_after_dead(b, chains, sw, 0x26011999);
	         }},
	        // the spans still follow one another: the block reader's own
	        // check of the dead record finds it
	        {"a dead record's length over the free entry after it",
	         [](std::vector<uint8_t> &b, const std::vector<std::vector<uint32_t>> &chains, bool sw) {
		         swallow_after_dead(b, chains, sw, 0xd9fee666);
	         }},
	};
	std::vector<traversal> all(std::begin(traversals), std::end(traversals));
	all.push_back({"first and next key", next_keys});
	for (int flags : {0, KVF_BYTE_SWAPPED}) {
		const bool swapped = flags != 0;
		unlink(path("v.kvf").c_str());
		kvf_context *db = open_db("v.kvf", 7, flags);
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 40; i++) {
			ASSERT_EQ(store(db, "v" + std::to_string(i), std::string(30, (char)('a' + i % 26))), 0);
		}
		// a record of the middle of the file freed, and others left dead
		// in their chains, the neighbours of the free one among them
		ASSERT_EQ(kvf_delete(db, d("v31")), 0);
		kvf_close(db);
		db = open_db("v.kvf", 7, KVF_KEEP_DEAD, O_RDWR);
		ASSERT_NE(db, nullptr);
		for (const char *k : {"v20", "v30", "v32"}) {
			ASSERT_EQ(kvf_delete(db, d(k)), 0);
		}
		kvf_close(db);
		const auto good = dir.read_bytes("v.kvf");
		std::vector<std::vector<uint32_t>> chains(7);
		for (int h = 0; h < 7; h++) {
			for (uint32_t off = word(good, 172 + 4 * h, swapped); off != 0; off = word(good, off, swapped)) {
				chains[(size_t)h].push_back(off);
			}
			ASSERT_GE(chains[(size_t)h].size(), 2u);
		}
		for (const damage &dm : damages) {
			auto b = good;
			dm.apply(b, chains, swapped);
			for (int keep : {0, KVF_KEEP_DEAD}) {
				std::string what = std::string(dm.what) + (swapped ? ", swapped" : "") +
				                   (keep ? ", dead kept" : "");
				const bool sound = strcmp(dm.what, "none") == 0;
				// the first traversal's error (the chain walk's) is every one's
				KVF_ERROR first = KVF_SUCCESS;
				for (const traversal &t : all) {
					dir.write("v.kvf", b);
					db = open_db("v.kvf", 7, keep, O_RDWR);
					ASSERT_NE(db, nullptr) << what;
					visits v;
					uint64_t scans = korvi::kvf::fast_paths.scan;
					int r = t.run(db, &v);
					if (sound) {
						EXPECT_EQ(r, 36) << what << ", " << t.name;
					} else {
						EXPECT_EQ(r, -1) << what << ", " << t.name;
						if (first == KVF_SUCCESS) {
							first = kvf_error(db);
							EXPECT_TRUE(first == KVF_ERR_CORRUPT || first == KVF_ERR_IO) << what;
						}
						EXPECT_EQ(kvf_error(db), first) << what << ", " << t.name;
					}
					if (sound && !swapped && strcmp(t.name, "read under the all-record lock") == 0) {
						EXPECT_EQ(korvi::kvf::fast_paths.scan, scans + 1) << "the block reader did not read it";
					}
					EXPECT_EQ(db->num_lockrecs, 0) << what << ", " << t.name;
					kvf_close(db);
				}
			}
		}
	}
}

// A recovery area whose magic is valid but whose final word does not match
// (its data not all on the disk) is not replayed, and cuts nothing: the
// records stored after its commit, past the size it names, stay; the magic
// is cleared and the file takes transactions again. Both byte orders.
TEST_F(KvfDamaged, ATornRecoveryAreaCutsNothing)
{
	for (int flags : {0, KVF_BYTE_SWAPPED}) {
		const bool swapped = flags != 0;
		SCOPED_TRACE(swapped ? "swapped" : "host order");
		unlink(path("t.kvf").c_str());
		kvf_context *db = open_db("t.kvf", 7, flags);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		ASSERT_EQ(store(db, "in", "the transaction"), 0);
		ASSERT_EQ(kvf_transaction_commit(db), 0);
		// after the area, past the size it names
		for (int i = 0; i < 30; i++) {
			ASSERT_EQ(store(db, "after" + std::to_string(i), std::string(100, 'a')), 0);
		}
		auto want = dump(db);
		kvf_close(db);
		auto b = dir.read_bytes("t.kvf");
		uint32_t head = word(b, 44, swapped);
		ASSERT_NE(head, 0u);
		ASSERT_LT(word(b, head + 8, swapped), b.size()) << "the area names the size before the stores";
		uint32_t data_len = word(b, head + 12, swapped);
		set_word(b, head + 20, 0xf53bc0e7, swapped);
		set_word(b, head + 24 + data_len - 4, 0x11111111, swapped);
		dir.write("t.kvf", b);
		db = open_db("t.kvf", 7, 0, O_RDWR);
		ASSERT_NE(db, nullptr);
		EXPECT_EQ(dir.read_bytes("t.kvf").size(), b.size()) << "the file was cut";
		EXPECT_EQ(dump(db), want);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		EXPECT_FALSE(kvf_needs_recovery(db));
		ASSERT_EQ(kvf_transaction_start(db), 0);
		ASSERT_EQ(store(db, "next", "1"), 0);
		EXPECT_EQ(kvf_transaction_commit(db), 0);
		kvf_close(db);
	}
}

// A record forged inside the value of another (its own key, hash and
// tailer) and linked into the chain C, B, F, A: every write that would go
// through F (the delete of A, a replace or append that moves A, the
// traversal that frees A dead) fails as corrupt and leaves every byte of
// the file as it was.
TEST_F(KvfDamaged, WritesThroughARecordForgedInsideAnotherAreRefused)
{
	struct op {
		const char *name;
		int flags;
		bool a_dead; // A deleted (kept dead) before the forgery
		int (*run)(kvf_context *);
	};
	const op ops[] = {
	        {"delete", 0, false, [](kvf_context *db) { return kvf_delete(db, d("A")); }},
	        {"replace that moves the record", 0, false,
	         [](kvf_context *db) { return store(db, "A", std::string(300, 'n')); }},
	        {"append", 0, false, [](kvf_context *db) { return kvf_append(db, d("A"), d(std::string(300, 'p'))); }},
	        {"traversal freeing a dead record", KVF_KEEP_DEAD, true,
	         [](kvf_context *db) { return kvf_traverse(db, nullptr, nullptr) < 0 ? -1 : 0; }},
	};
	for (const op &o : ops) {
		unlink(path("f.kvf").c_str());
		kvf_context *db = open_db("f.kvf", 1, o.flags);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, "A", "aaaa"), 0);
		ASSERT_EQ(store(db, "B", "bbbb"), 0);
		ASSERT_EQ(store(db, "C", std::string(200, 'c')), 0);
		if (o.a_dead) {
			ASSERT_EQ(kvf_delete(db, d("A")), 0);
		}
		kvf_close(db);
		auto b = dir.read_bytes("f.kvf");
		const uint32_t c = le32(b, 172), bo = le32(b, c), a = le32(b, bo);
		ASSERT_EQ(std::string((const char *)&b[c + 24], 1), "C");
		ASSERT_EQ(std::string((const char *)&b[a + 24], 1), "A");
		// F, whole and well made, at the first aligned offset of C's value
		const uint32_t f = c + 28;
		std::string fk = "F";
		KVF_DATA fkd = d(fk);
		put32(b, f, a);
		put32(b, f + 4, 32);
		put32(b, f + 8, 1);
		put32(b, f + 12, 4);
		put32(b, f + 16, kvf_old_hash(&fkd));
		put32(b, f + 20, 0x26011999);
		memcpy(&b[f + 24], "Fffff", 5);
		put32(b, f + 24 + 32 - 4, 24 + 32);
		put32(b, bo, f); // B leads to F, F to A
		dir.write("f.kvf", b);
		db = open_db("f.kvf", 1, o.flags & KVF_KEEP_DEAD, O_RDWR);
		ASSERT_NE(db, nullptr);
		EXPECT_EQ(o.run(db), -1) << o.name;
		EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT) << o.name;
		EXPECT_EQ(db->num_lockrecs, 0) << o.name;
		kvf_close(db);
		EXPECT_TRUE(dir.read_bytes("f.kvf") == b) << o.name << ": the file changed";
	}
}

namespace {

// The first n keys ("k<i>") that a database of two chains puts in chain.
std::vector<std::string> keys_of_chain(kvf_context *db, uint32_t chain, int n)
{
	std::vector<std::string> keys;
	for (int i = 0; (int)keys.size() < n; i++) {
		std::string k = "k" + std::to_string(i);
		KVF_DATA kd = d(k);
		if (db->hash_fn(&kd) % 2 == chain) {
			keys.push_back(k);
		}
	}
	return keys;
}

// The bytes of a database: its file, or the image of one in memory.
std::vector<uint8_t> image_of(kvf_context *db, const std::string &file)
{
	if (db->map_ptr != nullptr) {
		return std::vector<uint8_t>(db->map_ptr, db->map_ptr + db->map_size);
	}
	std::vector<uint8_t> b;
	FILE *f = fopen(file.c_str(), "rb");
	if (f != nullptr) {
		int c;
		while ((c = fgetc(f)) != EOF) {
			b.push_back((uint8_t)c);
		}
		fclose(f);
	}
	return b;
}

} // namespace

// A file of two chains: A and B in chain 0 (B leading to A), C alone in
// chain 1, and F, a record of chain 0 forged inside C's value and linked
// B -> F -> A. The walk of chain 0 never meets C, yet every write through F
// (the unlink of A by a delete, by a replace that moves A, by a traversal
// freeing A dead) is refused as corrupt and changes no byte, however the
// database is open: a plain file, no mmap, no locks, inside a transaction,
// in memory.
TEST_F(KvfDamaged, WritesThroughARecordForgedInAnotherChainAreRefused)
{
	struct op {
		const char *name;
		bool a_dead; // A deleted (kept dead) before the forgery
		int (*run)(kvf_context *, const std::string &a);
	};
	const op ops[] = {
	        {"delete", false, [](kvf_context *db, const std::string &a) { return kvf_delete(db, d(a)); }},
	        {"replace that moves the record", false,
	         [](kvf_context *db, const std::string &a) { return store(db, a, std::string(300, 'n')); }},
	        {"traversal freeing a dead record", true,
	         [](kvf_context *db, const std::string &) { return kvf_traverse(db, nullptr, nullptr) < 0 ? -1 : 0; }},
	};
	struct mode {
		const char *name;
		int flags;
		bool transaction;
	};
	const mode modes[] = {{"a plain file", 0, false},
	                      {"no mmap", KVF_NOMMAP, false},
	                      {"no locks", KVF_NOLOCK, false},
	                      {"a transaction", 0, true},
	                      {"memory", KVF_INTERNAL, false}};
	for (const mode &m : modes) {
		for (const op &o : ops) {
			const std::string what = std::string(o.name) + ", " + m.name;
			unlink(path("f.kvf").c_str());
			const int flags = m.flags | (o.a_dead ? KVF_KEEP_DEAD : 0);
			kvf_context *db = open_db("f.kvf", 2, flags);
			ASSERT_NE(db, nullptr) << what;
			const auto c0 = keys_of_chain(db, 0, 3), c1 = keys_of_chain(db, 1, 1);
			const std::string A = c0[0], B = c0[1], F = c0[2], C = c1[0];
			ASSERT_EQ(store(db, A, "aaaa"), 0);
			ASSERT_EQ(store(db, B, "bbbb"), 0);
			ASSERT_EQ(store(db, C, std::string(200, 'c')), 0);
			if (o.a_dead) {
				ASSERT_EQ(kvf_delete(db, d(A)), 0);
			}
			std::vector<uint8_t> b = image_of(db, path("f.kvf"));
			const uint32_t bo = le32(b, 172), a = le32(b, bo), c = le32(b, 176);
			ASSERT_EQ(std::string((const char *)&b[a + 24], A.size()), A) << what;
			ASSERT_EQ(std::string((const char *)&b[c + 24], C.size()), C) << what;
			// F, whole and well made, at the first aligned offset of C's value
			const uint32_t f = (c + 24 + (uint32_t)C.size() + 3) & ~3u;
			KVF_DATA fkd = d(F);
			put32(b, f, a);
			put32(b, f + 4, 32);
			put32(b, f + 8, (uint32_t)F.size());
			put32(b, f + 12, 4);
			put32(b, f + 16, db->hash_fn(&fkd));
			put32(b, f + 20, 0x26011999);
			memcpy(&b[f + 24], F.data(), F.size());
			memcpy(&b[f + 24 + F.size()], "ffff", 4);
			put32(b, f + 24 + 32 - 4, 24 + 32);
			put32(b, bo, f); // B leads to F, F to A
			if (db->map_ptr != nullptr) {
				memcpy(db->map_ptr, b.data(), b.size());
			} else {
				kvf_close(db);
				dir.write("f.kvf", b);
				db = open_db("f.kvf", 2, flags & ~KVF_NOMMAP, O_RDWR);
				ASSERT_NE(db, nullptr) << what;
			}
			EXPECT_EQ(fetch(db, F), "ffff") << what << ": the forgery is linked";
			if (m.transaction) {
				ASSERT_EQ(kvf_transaction_start(db), 0);
			}
			EXPECT_EQ(o.run(db, A), -1) << what;
			EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT) << what;
			if (m.transaction) {
				kvf_transaction_cancel(db);
			}
			EXPECT_EQ(db->num_lockrecs, 0) << what;
			EXPECT_TRUE(image_of(db, path("f.kvf")) == b) << what << ": the database changed";
			EXPECT_EQ(fetch(db, C), std::string((const char *)&b[c + 24 + C.size()], 200)) << what;
			kvf_close(db);
		}
	}
}

// Links other than a chain's that lead into another record's value, each
// to a well-made header there: the free list's head (a store would carve
// the entry), the recovery word (a commit would write its recovery data
// there), and a record's tailer word before a record being deleted (its
// free space would merge into the entry). Each write is refused as corrupt
// and the record whose value holds the forgery stays whole.
TEST_F(KvfDamaged, OtherLinksIntoAnotherRecordsValueAreRefused)
{
	enum class link { free_head, recovery_word, tailer };
	for (link l : {link::free_head, link::recovery_word, link::tailer}) {
		const char *what = l == link::free_head ? "the free list's head"
		                   : l == link::recovery_word ? "the recovery word"
		                                              : "a tailer";
		unlink(path("g.kvf").c_str());
		kvf_context *db = open_db("g.kvf", 2);
		ASSERT_NE(db, nullptr);
		const auto c0 = keys_of_chain(db, 0, 3), c1 = keys_of_chain(db, 1, 1);
		const std::string C = c1[0];
		ASSERT_EQ(store(db, c0[0], "first"), 0);
		ASSERT_EQ(store(db, C, std::string(400, 'c')), 0);
		ASSERT_EQ(store(db, c0[1], "after"), 0); // carved below C: lies right before it
		kvf_close(db);
		std::vector<uint8_t> b = dir.read_bytes("g.kvf");
		const uint32_t c = le32(b, 176), after = le32(b, 172);
		ASSERT_EQ(std::string((const char *)&b[after + 24], c0[1].size()), c0[1]);
		const uint32_t clen = le32(b, c + 4);
		const uint32_t f = (c + 24 + (uint32_t)C.size() + 3) & ~3u;
		uint32_t magic = 0xd9fee666, len = 200;
		if (l == link::recovery_word) {
			magic = 0; // an area no longer valid, as a commit leaves it
		}
		if (l == link::tailer) {
			// the record after C in the file is the first stored: the
			// forged entry ends where C's span does, and C's tailer says so
			ASSERT_EQ(le32(b, after), c + 24 + clen);
			len = c + 24 + clen - f - 24;
			put32(b, c + 24 + clen - 4, 24 + len);
		} else {
			put32(b, f + 24 + len - 4, 24 + len);
		}
		put32(b, f, 0);
		put32(b, f + 4, len);
		put32(b, f + 8, 0);
		put32(b, f + 12, 0);
		put32(b, f + 16, 0);
		put32(b, f + 20, magic);
		if (l == link::free_head) {
			put32(b, 168, f);
		} else if (l == link::recovery_word) {
			put32(b, 44, f);
		}
		dir.write("g.kvf", b);
		auto value_of = [&](const std::vector<uint8_t> &img) {
			return std::vector<uint8_t>(img.begin() + c + 24, img.begin() + c + 24 + (long)C.size() + 400);
		};
		db = open_db("g.kvf", 2, 0, O_RDWR);
		ASSERT_NE(db, nullptr) << what;
		int ret;
		if (l == link::free_head) {
			ret = store(db, c0[2], "new");
		} else if (l == link::recovery_word) {
			ASSERT_EQ(kvf_transaction_start(db), 0);
			ret = store(db, c0[2], std::string(100, 'n'));
			ret = ret == 0 ? kvf_transaction_commit(db) : (kvf_transaction_cancel(db), -1);
		} else {
			ret = kvf_delete(db, d(c0[0]));
		}
		EXPECT_EQ(ret, -1) << what;
		EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT) << what;
		kvf_close(db);
		EXPECT_TRUE(value_of(dir.read_bytes("g.kvf")) == value_of(b)) << what << ": C's value changed";
	}
}

// A span that is no span (an orphaned header damaged) breaks the walk of
// the records from their start: where spans begin past it is not known, so
// a write through a record there is refused as corrupt, and one before it
// is not; a repack rewrites the file, after which both are written again.
TEST_F(KvfDamaged, WritesPastABreakInTheRecordsWaitForARepack)
{
	kvf_context *db = open_db("b.kvf", 1);
	ASSERT_NE(db, nullptr);
	// carved from the end down: "late" lies before "lost", "early" after it
	ASSERT_EQ(store(db, "early", "e"), 0);
	ASSERT_EQ(store(db, "lost", "l"), 0);
	ASSERT_EQ(store(db, "late", "n"), 0);
	kvf_close(db);
	std::vector<uint8_t> b = dir.read_bytes("b.kvf");
	const uint32_t late = le32(b, 172), lost = le32(b, late), early = le32(b, lost);
	ASSERT_LT(late, lost);
	ASSERT_LT(lost, early);
	put32(b, late, early);         // "lost" leaves its chain
	put32(b, lost + 20, 0x5eed5eed); // and its header is no header
	dir.write("b.kvf", b);
	db = open_db("b.kvf", 1, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), -1);
	EXPECT_EQ(kvf_delete(db, d("early")), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	EXPECT_EQ(store(db, "late", "N"), 0);
	EXPECT_EQ(kvf_repack(db), 0);
	EXPECT_EQ(kvf_delete(db, d("early")), 0);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	EXPECT_EQ(dump(db), (std::map<std::string, std::string>{{"late", "N"}}));
	kvf_close(db);
}

// A fetch on a chain that runs in a cycle stops in reads proportional to
// the chain, not to what a file of its size could hold (a 5.5 MB file:
// 229,000 records).
TEST_F(KvfDamaged, AFetchOnACycledChainStopsAtTheCycle)
{
	std::map<std::string, std::string> want;
	auto offs = three_records(want);
	auto b = dir.read_bytes("d.kvf");
	put32(b, offs[2], offs[1]); // the oldest leads back to the middle one
	b.resize(5500000, 0x42);
	dir.write("d.kvf", b);
	kvf_context *db = open_db("d.kvf", 1, 0, O_RDWR);
	ASSERT_NE(db, nullptr);
	korvi::test::io_fail_switch sw;
	sw.arm(kvf_fd(db), 0, korvi::test::io_fault::eio);
	EXPECT_EQ(fetch(db, "absent"), "<none>");
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	EXPECT_EQ(kvf_delete(db, d("absent")), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
	int keys = 0;
	KVF_DATA k = kvf_firstkey(db);
	for (; k.dptr != nullptr && keys < 100; keys++) {
		KVF_DATA n = kvf_nextkey(db, k);
		free(k.dptr);
		k = n;
	}
	free(k.dptr);
	EXPECT_LE(keys, 6) << "key iteration went round the cycle";
	sw.disarm();
	EXPECT_LT(sw.calls(), 200) << "reads and locks of a fetch, a delete and a key iteration";
	kvf_close(db);
}

// Zeroed space is dead space: at the end of the file, and inside it where
// a record follows, whose next field may be zero too.
TEST_F(KvfDamaged, ZeroedSpacePassesTheCheck)
{
	struct damage {
		const char *what;
		int zeroed; // the record of three_records zeroed (-1: none), its chain mended
		size_t tail; // zero bytes added at the end
	};
	const damage damages[] = {
	        {"zero tail of one header", -1, 24},
	        {"zero tail of a page", -1, 4096},
	        {"zero tail of a megabyte", -1, 1 << 20},
	        {"zeroed record before the last, whose next is 0", 1, 0},
	        {"zeroed record before one whose next is not 0", 0, 0},
	        {"zeroed last record", 2, 0},
	        {"zeroed record and zero tail", 1, 4096},
	};
	for (const damage &dm : damages) {
		unlink(path("d.kvf").c_str());
		std::map<std::string, std::string> want;
		auto offs = three_records(want);
		auto b = dir.read_bytes("d.kvf");
		if (dm.zeroed >= 0) {
			const uint32_t z = offs[(size_t)dm.zeroed], len = 24 + le32(b, z + 4);
			std::string key((const char *)&b[z + 24], le32(b, z + 8));
			// whatever pointed at it points past it
			for (uint32_t at = 172; le32(b, at) != 0; at = le32(b, at)) {
				if (le32(b, at) == z) {
					put32(b, at, le32(b, z));
					break;
				}
			}
			memset(&b[z], 0, len);
			want.erase(key);
		}
		b.resize(b.size() + dm.tail, 0);
		dir.write("d.kvf", b);
		kvf_context *db = open_db("d.kvf", 1, 0, O_RDWR);
		ASSERT_NE(db, nullptr) << dm.what;
		std::string log;
		struct kvf_logging_context l = {keep_log, &log};
		kvf_set_logging_function(db, &l);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << dm.what << ": " << log;
		char *s = kvf_summary(db);
		EXPECT_NE(s, nullptr) << dm.what;
		free(s);
		EXPECT_EQ(dump(db), want) << dm.what;
		// the file takes stores, and still passes
		EXPECT_EQ(store(db, "new", std::string(100, 'n')), 0) << dm.what;
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << dm.what << ": " << log;
		kvf_close(db);
	}
}

// A free-list entry that carries the used magic is refused, not taken:
// nothing tells it from a live record a damaged link reached, whose bytes
// a store would then overwrite. The file is recovered by a repack, which
// rebuilds the free list from the records the chains hold.
TEST_F(KvfDamaged, AFreeEntryWithTheUsedMagicIsRecoveredByARepack)
{
	for (bool live : {false, true}) {
		SCOPED_TRACE(live ? "the link reaches a live record" : "an entry left with the used magic");
		unlink(path("u.kvf").c_str());
		kvf_context *db = open_db("u.kvf", 7);
		ASSERT_NE(db, nullptr);
		std::map<std::string, std::string> want;
		for (int i = 0; i < 6; i++) {
			std::string k = "k" + std::to_string(i);
			want[k] = std::string(20 + i, 'v');
			ASSERT_EQ(store(db, k, want[k]), 0);
		}
		ASSERT_EQ(kvf_delete(db, d("k1")), 0);
		ASSERT_EQ(kvf_delete(db, d("k3")), 0);
		want.erase("k1");
		want.erase("k3");
		kvf_close(db);
		auto b = dir.read_bytes("u.kvf");
		uint32_t last = 0;
		for (uint32_t off = le32(b, 168); off; off = le32(b, off)) {
			last = off;
		}
		ASSERT_NE(last, 0u);
		if (live) {
			put32(b, last, record_offsets(b, 7).at("k4"));
		} else {
			put32(b, last + 20, 0x26011999);
		}
		dir.write("u.kvf", b);
		db = open_db("u.kvf", 7, 0, O_RDWR);
		ASSERT_NE(db, nullptr);
		EXPECT_EQ(store(db, "big", std::string(400, 'b')), -1);
		EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT);
		EXPECT_NE(kvf_check(db, nullptr, nullptr), 0);
		ASSERT_EQ(kvf_repack(db), 0);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		EXPECT_EQ(dump(db), want);
		for (int i = 0; i < 20; i++) {
			ASSERT_EQ(store(db, "n" + std::to_string(i), std::string(400, 'n')), 0);
		}
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
	}
}
