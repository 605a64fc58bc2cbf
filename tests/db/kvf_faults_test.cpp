// What a failed commit leaves, a damaged free list that reaches into a live
// record, and flags that only an open may set.
#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;
using korvi::kvf::io_verdict;
using korvi::kvf::sys_call;

namespace {

// Fails the nth call of one kind (and, for writes, of one length) on any
// descriptor; counts flushes without waiting for the disk.
struct nth_call {
	sys_call call;
	int n;
	size_t len; // 0: any
	int seen;
	bool fired;
} plan;

io_verdict fail_nth(int, sys_call call, size_t len)
{
	io_verdict v;
	v.skip = call == sys_call::sync;
	if (call == plan.call && (plan.len == 0 || len == plan.len) && ++plan.seen == plan.n) {
		plan.fired = true;
		v.error = EIO;
	}
	return v;
}

class KvfFaults : public KvfTest {
protected:
	std::string saved;
	bool had = false;
	void SetUp() override
	{
		if (const char *v = getenv("KVF_NO_FSYNC")) {
			saved = v;
			had = true;
		}
		unsetenv("KVF_NO_FSYNC"); // the flushes are what fails here
	}
	void TearDown() override
	{
		korvi::kvf::set_io_fault_hook(nullptr);
		if (had) {
			setenv("KVF_NO_FSYNC", saved.c_str(), 1);
		}
	}
	void arm(sys_call call, int n, size_t len = 0)
	{
		plan = {call, n, len, 0, false};
		korvi::kvf::set_io_fault_hook(fail_nth);
	}
	void disarm() { korvi::kvf::set_io_fault_hook(nullptr); }
	// 48 records, then a transaction that grows the file by 60 more.
	kvf_context *grown_transaction(std::map<std::string, std::string> &before)
	{
		kvf_context *db = open_db("f.kvf", 31);
		EXPECT_NE(db, nullptr);
		for (int i = 0; i < 48; i++) {
			std::string k = "old" + std::to_string(i);
			EXPECT_EQ(store(db, k, std::string(200, 'o')), 0);
			before[k] = std::string(200, 'o');
		}
		EXPECT_EQ(kvf_transaction_start(db), 0);
		for (int i = 0; i < 60; i++) {
			EXPECT_EQ(store(db, "new" + std::to_string(i), std::string(300, 'n')), 0);
		}
		EXPECT_EQ(store(db, "old0", std::string(200, 'x')), 0);
		return db;
	}
	void expect_file(const std::map<std::string, std::string> &want, const std::string &what)
	{
		kvf_context *db = open_db("f.kvf", 31);
		ASSERT_NE(db, nullptr) << what;
		EXPECT_EQ(dump(db), want) << what;
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0) << what;
		EXPECT_EQ(kvf_trans_store(db, d("next"), d("commit"), KVF_STORE_REPLACE), 0) << what;
		kvf_close(db);
	}
};

// The flush after the pages fails in a commit that grew the file: the
// commit is rolled back then and there, whatever the caller does next, and
// the file holds the records it held before.
TEST_F(KvfFaults, FailedFlushAfterThePagesLeavesTheOldRecords)
{
	const struct {
		const char *then;
		std::function<void(kvf_context *)> next;
	} cases[] = {
	        {"close", [](kvf_context *) {}},
	        {"cancel, close",
	         [](kvf_context *db) {
		         EXPECT_EQ(kvf_transaction_cancel(db), -1); // nothing left to cancel
		         EXPECT_EQ(kvf_error(db), KVF_ERR_EINVAL);
	         }},
	        {"store, close", [](kvf_context *db) { EXPECT_EQ(store(db, "after", "x"), 0); }},
	};
	for (const auto &c : cases) {
		unlink(path("f.kvf").c_str());
		std::map<std::string, std::string> before;
		kvf_context *db = grown_transaction(before);
		ASSERT_NE(db, nullptr);
		arm(sys_call::sync, 3); // the first two make the area and its magic durable
		EXPECT_EQ(kvf_transaction_commit(db), -1) << c.then;
		EXPECT_TRUE(plan.fired) << c.then;
		disarm();
		EXPECT_EQ(kvf_error(db), KVF_ERR_IO) << c.then;
		EXPECT_EQ(fetch(db, "old0"), std::string(200, 'o')) << c.then;
		c.next(db);
		kvf_close(db);
		auto want = before;
		if (std::string(c.then) == "store, close") {
			want["after"] = "x";
		}
		expect_file(want, c.then);
	}
}

// Clearing the valid magic, the commit's last write, fails: the commit
// reports the failure and rolls back, rather than reporting success over
// an area that the next lock or open would replay, taking the commit away.
TEST_F(KvfFaults, FailedClearingOfTheMagicIsReportedAndRolledBack)
{
	std::map<std::string, std::string> before;
	kvf_context *db = grown_transaction(before);
	ASSERT_NE(db, nullptr);
	// The writes of four bytes after the area's: its magic, the pages' heads
	// go in runs; the last one of the commit clears the magic. Counted by a
	// dry run on a copy first.
	kvf_close(db);
	unlink(path("f.kvf").c_str());
	db = grown_transaction(before);
	plan = {sys_call::write, 1 << 30, 4, 0, false};
	korvi::kvf::set_io_fault_hook(fail_nth);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	int fours = plan.seen;
	disarm();
	kvf_close(db);
	ASSERT_GT(fours, 1);
	unlink(path("f.kvf").c_str());
	before.clear();
	db = grown_transaction(before);
	arm(sys_call::write, fours, 4);
	int ret = kvf_transaction_commit(db);
	EXPECT_TRUE(plan.fired);
	disarm();
	EXPECT_EQ(ret, -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_IO);
	// the handle goes on from the old records
	EXPECT_EQ(store(db, "after", "x"), 0);
	EXPECT_EQ(fetch(db, "new0"), "<none>");
	kvf_close(db);
	before["after"] = "x";
	expect_file(before, "after the failed clearing");
}

// A damaged free-list link (the head, or an entry's next) reaches a
// well-formed free entry that lies inside a live record's value, bytes its
// user chose: a store whose chain walk passed that record refuses the
// entry, inside a transaction and outside, and the record stays whole.
TEST_F(KvfFaults, FreeEntryInsideALiveRecordIsRefused)
{
	for (bool via_next : {false, true}) {
		for (bool in_transaction : {true, false}) {
			std::string what = std::string(via_next ? "an entry's next" : "the head") +
			                   (in_transaction ? ", in a transaction" : ", a plain store");
			unlink(path("d.kvf").c_str());
			kvf_context *db = open_db("d.kvf", 1); // one chain: every store walks the victim
			ASSERT_NE(db, nullptr);
			const std::string victim(300, 'v');
			ASSERT_EQ(store(db, "victim", victim), 0);
			// a real free entry at the head, too small for the stores below
			// (live records on both sides: it merges with none)
			ASSERT_EQ(store(db, "gone", std::string(10, 'g')), 0);
			ASSERT_EQ(store(db, "keep", std::string(10, 'k')), 0);
			ASSERT_EQ(kvf_delete(db, d("gone")), 0);
			const std::string victim_key = "victim";
			KVF_DATA key = d(victim_key);
			kvf_record r;
			kvf_off_t off = korvi::kvf::find(db, key, db->hash_fn(&key), &r);
			ASSERT_NE(off, 0u);
			kvf_off_t free_head;
			ASSERT_EQ(kvf_ofs_read(db, korvi::kvf::FREELIST_TOP, &free_head), 0);
			ASSERT_NE(free_head, 0u);
			kvf_close(db);
			// the forged entry, inside the value: header, and a tailer 224 on
			kvf_off_t forged = (off + 24 + 6 + 16 + 3) & ~3u;
			std::vector<uint8_t> b = dir.read_bytes("d.kvf");
			uint32_t hdr[6] = {0, 200, 0, 0, 0, korvi::kvf::FREE_MAGIC};
			memcpy(&b[forged], hdr, sizeof(hdr));
			uint32_t tailer = 224;
			memcpy(&b[forged + 224 - 4], &tailer, 4);
			memcpy(&b[via_next ? free_head : korvi::kvf::FREELIST_TOP], &forged, 4);
			dir.write("d.kvf", b);
			const std::string forged_value = std::string((const char *)&b[off + 24 + 6], 300);

			db = open_db("d.kvf", 1);
			ASSERT_NE(db, nullptr);
			int ret = 0;
			if (in_transaction) {
				ASSERT_EQ(kvf_transaction_start(db), 0);
				for (int i = 0; i < 5 && ret == 0; i++) {
					ret = store(db, "k" + std::to_string(i), std::string(30, 'k'));
				}
				ret = ret == 0 ? kvf_transaction_commit(db) : (kvf_transaction_cancel(db), -1);
			} else {
				for (int i = 0; i < 5 && ret == 0; i++) {
					ret = store(db, "k" + std::to_string(i), std::string(30, 'k'));
				}
			}
			EXPECT_EQ(ret, -1) << what;
			EXPECT_EQ(kvf_error(db), KVF_ERR_CORRUPT) << what;
			EXPECT_EQ(fetch(db, "victim"), forged_value) << what;
			kvf_close(db);
		}
	}
}

// Flags that only mean something at open are refused later, with an error
// and no change: KVF_INTERNAL on a file would send every store into a copy
// in memory that the close drops.
TEST_F(KvfFaults, OpenOnlyFlagsAreRefusedAfterOpen)
{
	const unsigned open_only[] = {KVF_INTERNAL, KVF_CLEAR_IF_FIRST, KVF_NOMMAP, KVF_BYTE_SWAPPED,
	                              KVF_BIG_ENDIAN_FILE, KVF_KEEP_DEAD, KVF_INCOMPATIBLE_HASH, KVF_MUTEX_LOCKING,
	                              0x10000};
	for (unsigned f : open_only) {
		for (bool add : {true, false}) {
			std::string what = std::string(add ? "add " : "remove ") + std::to_string(f);
			unlink(path().c_str());
			kvf_context *db = open_db();
			ASSERT_NE(db, nullptr);
			int flags = kvf_get_flags(db);
			if (add) {
				kvf_add_flags(db, f);
			} else {
				kvf_remove_flags(db, f);
			}
			EXPECT_EQ(kvf_error(db), KVF_ERR_EINVAL) << what;
			EXPECT_EQ(kvf_get_flags(db), flags) << what;
			EXPECT_EQ(store(db, "key", "value"), 0) << what;
			kvf_close(db);
			db = open_db();
			ASSERT_NE(db, nullptr);
			EXPECT_EQ(fetch(db, "key"), "value") << what;
			kvf_close(db);
		}
	}
	// what may change on an open handle still does
	kvf_context *db = open_db();
	ASSERT_NE(db, nullptr);
	kvf_add_flags(db, KVF_KEEP_SEQUENCE | KVF_SKIP_SYNC);
	EXPECT_EQ(kvf_get_flags(db) & (KVF_KEEP_SEQUENCE | KVF_SKIP_SYNC), KVF_KEEP_SEQUENCE | KVF_SKIP_SYNC);
	kvf_remove_flags(db, KVF_KEEP_SEQUENCE);
	EXPECT_EQ(kvf_get_flags(db) & KVF_KEEP_SEQUENCE, 0);
	kvf_close(db);
}

} // namespace
