// Records, dead records, free list, transactions and traversal in one
// process.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>

#include <chrono>

#include "common/alloc_fail.h"
#include "common/io_fail.h"
#include "common/time_limits.h"
#include "db/kvf/internal.h"
#include "db/kvf/scan.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

class KvfRecords : public KvfTest {
protected:
	kvf_context *db = nullptr;
	void SetUp() override
	{
		db = open_db();
		ASSERT_NE(db, nullptr);
		log_to_stderr(db);
	}
	void TearDown() override
	{
		if (db) {
			EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
			kvf_close(db);
		}
	}
};

TEST_F(KvfRecords, StoreModes)
{
	struct {
		const char *key, *val;
		int flag, ret, err;
		const char *after;
	} steps[] = {
	        {"a", "1", KVF_STORE_MODIFY, -1, KVF_ERR_NOEXIST, "<none>"},
	        {"a", "1", KVF_STORE_INSERT, 0, 0, "1"},
	        {"a", "2", KVF_STORE_INSERT, -1, KVF_ERR_EXISTS, "1"},
	        {"a", "3", KVF_STORE_MODIFY, 0, 0, "3"},
	        {"a", "4", KVF_STORE_REPLACE, 0, 0, "4"},
	        {"b", "5", KVF_STORE_REPLACE, 0, 0, "5"},
	        {"a", "", KVF_STORE_REPLACE, 0, 0, ""},
	};
	for (auto &s : steps) {
		EXPECT_EQ(store(db, s.key, s.val, s.flag), s.ret) << s.key << s.val;
		if (s.ret != 0) {
			EXPECT_EQ(kvf_error(db), s.err);
		}
		EXPECT_EQ(fetch(db, s.key), s.after);
	}
	EXPECT_EQ(kvf_exists(db, d("b")), 1);
	EXPECT_EQ(kvf_delete(db, d("b")), 0);
	EXPECT_EQ(kvf_exists(db, d("b")), 0);
	EXPECT_EQ(kvf_delete(db, d("b")), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_NOEXIST);
	EXPECT_STREQ(kvf_errorstr(db), "Record does not exist");
}

TEST_F(KvfRecords, ErrorTexts)
{
	const char *texts[] = {"Success",
	                       "Corrupt database",
	                       "IO Error",
	                       "Locking error",
	                       "Out of memory",
	                       "Record exists",
	                       "Lock exists on other keys",
	                       "Invalid error code",
	                       "Record does not exist",
	                       "Invalid parameter",
	                       "write not permitted",
	                       "Invalid error code",
	                       "Invalid error code"};
	for (int i = 0; i <= 12; i++) {
		db->ecode = (KVF_ERROR)i;
		EXPECT_STREQ(kvf_errorstr(db), texts[i]) << i;
	}
	db->ecode = KVF_SUCCESS;
}

TEST_F(KvfRecords, AllocationSizesAndInPlaceUpdates)
{
	ASSERT_EQ(store(db, "abc", "12345"), 0);
	kvf_record rec;
	static const std::string abc = "abc";
	KVF_DATA k = d(abc);
	kvf_off_t off = kvf_find_lock_hash(db, k, db->hash_fn(&k), F_RDLCK, &rec);
	ASSERT_NE(off, 0u);
	kvf_unlock(db, (int)(rec.full_hash % 131), F_RDLCK);
	EXPECT_EQ(rec.rec_len, 16u);
	// the first record of a fresh file sits at the end of the grown file
	struct stat st;
	ASSERT_EQ(stat(path().c_str(), &st), 0);
	EXPECT_EQ(off + 24 + rec.rec_len, (kvf_off_t)st.st_size);
	// shrinking stays in place, growing past rec_len moves to the chain head
	ASSERT_EQ(store(db, "abc", "12"), 0);
	kvf_off_t off2 = kvf_find_lock_hash(db, k, db->hash_fn(&k), F_RDLCK, &rec);
	kvf_unlock(db, (int)(rec.full_hash % 131), F_RDLCK);
	EXPECT_EQ(off2, off);
	ASSERT_EQ(store(db, "abc", std::string(40, 'x')), 0);
	kvf_off_t off3 = kvf_find_lock_hash(db, k, db->hash_fn(&k), F_RDLCK, &rec);
	kvf_unlock(db, (int)(rec.full_hash % 131), F_RDLCK);
	EXPECT_NE(off3, off);
	EXPECT_EQ(fetch(db, "abc"), std::string(40, 'x'));
}

TEST_F(KvfRecords, IdenticalStoreWritesNothingButCountsSequence)
{
	kvf_enable_seqnum(db);
	ASSERT_EQ(store(db, "k", "same"), 0);
	int seq = kvf_get_seqnum(db);
	auto before = dir.read_bytes("t.kvf");
	ASSERT_EQ(store(db, "k", "same"), 0);
	auto after = dir.read_bytes("t.kvf");
	EXPECT_EQ(kvf_get_seqnum(db), seq + 1);
	before[48] = after[48] = 0; // the sequence word
	before[49] = after[49] = 0;
	EXPECT_EQ(before, after);
}

TEST_F(KvfRecords, DeadRecordsPurgedAtMaxDead)
{
	kvf_close(db);
	db = open_db("dead.kvf", 1, KVF_KEEP_DEAD);
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 6; i++) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), "v"), 0);
	}
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(kvf_delete(db, d("k" + std::to_string(i))), 0);
	}
	EXPECT_EQ(korvi::kvf::count_dead(db, 0), 5);
	ASSERT_EQ(kvf_delete(db, d("k5")), 0);
	EXPECT_EQ(korvi::kvf::count_dead(db, 0), 1);
	EXPECT_EQ(fetch(db, "k5"), "<none>");
}

TEST_F(KvfRecords, FreeListMergesLeftNeighbours)
{
	// small and large neighbours take different read paths
	for (size_t len : {5, 700}) {
		SCOPED_TRACE(len);
		kvf_context *db = open_db("merge" + std::to_string(len) + ".kvf");
		ASSERT_NE(db, nullptr);
		for (int i = 0; i < 3; i++) {
			ASSERT_EQ(store(db, "m" + std::to_string(i), std::string(len, 'v')), 0);
		}
		int before = kvf_freelist_size(db);
		// allocation takes records from the end of the free record, so m2
		// lies left of m1, m1 left of m0: freeing m2 then m1 merges
		ASSERT_EQ(kvf_delete(db, d("m2")), 0);
		ASSERT_EQ(kvf_delete(db, d("m1")), 0);
		int n = 0;
		ASSERT_EQ(kvf_validate_freelist(db, &n), 0);
		EXPECT_EQ(kvf_freelist_size(db), before); // both merged into the free space on their left
		EXPECT_EQ(fetch(db, "m0"), std::string(len, 'v'));
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
	}
}

// The diagnostic dumps walk every chain and the free list, the free list
// among the chains as the list before the first.
TEST_F(KvfRecords, DumpsShowEveryChainAndTheFreeList)
{
	ASSERT_EQ(store(db, "kept", "value"), 0);
	ASSERT_EQ(store(db, "gone", std::string(300, 'g')), 0);
	ASSERT_EQ(kvf_delete(db, d("gone")), 0);
	testing::internal::CaptureStdout();
	int dumped = kvf_dump_all(db);
	std::string all = testing::internal::GetCapturedStdout();
	EXPECT_EQ(dumped, 0);
	EXPECT_NE(all.find("freelist:\n"), std::string::npos) << all;
	EXPECT_NE(all.find("key_len=4 data_len=5"), std::string::npos) << all;
	EXPECT_NE(all.find("magic=0xd9fee666"), std::string::npos) << all; // a free record in the dump
	EXPECT_EQ(all.find("ERROR"), std::string::npos) << all;
	testing::internal::CaptureStdout();
	int listed = kvf_printfreelist(db);
	std::string free_list = testing::internal::GetCapturedStdout();
	EXPECT_EQ(listed, 0);
	EXPECT_NE(free_list.find("freelist top=[0x"), std::string::npos) << free_list;
	EXPECT_NE(free_list.find("entry offset=[0x"), std::string::npos) << free_list;
	EXPECT_NE(free_list.find("total rec_len = [0x"), std::string::npos) << free_list;
}

// Freed right to left, two neighbours stay two entries until an allocation
// walk meets the right one and merges it into the left one; small and large
// neighbours take different read paths.
TEST_F(KvfRecords, AllocationWalkMergesAFreeLeftNeighbour)
{
	for (size_t len : {5, 700}) {
		SCOPED_TRACE(len);
		kvf_context *db = open_db("walk" + std::to_string(len) + ".kvf");
		ASSERT_NE(db, nullptr);
		std::string p = "w";
		for (int i = 0; i < 3; i++) {
			ASSERT_EQ(store(db, p + std::to_string(i), std::string(len, 'a' + i)), 0);
		}
		// file order: ... [2][1][0]; 0 goes first, so 1 is its free left neighbour
		ASSERT_EQ(kvf_delete(db, d(p + "0")), 0);
		ASSERT_EQ(kvf_delete(db, d(p + "1")), 0);
		int before = 0, after = 0;
		ASSERT_EQ(kvf_validate_freelist(db, &before), 0);
		// too big for either neighbour alone: without the merge it would
		// come from the free space and leave the entries as they are
		std::string big(2 * len, 'x');
		ASSERT_EQ(store(db, p + "s", big), 0);
		ASSERT_EQ(kvf_validate_freelist(db, &after), 0);
		EXPECT_LT(after, before);
		EXPECT_EQ(fetch(db, p + "2"), std::string(len, 'c'));
		EXPECT_EQ(fetch(db, p + "s"), big);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
	}
}

// One chain holds every record: deletes and replaces that move their record
// unlink it at the head, in the middle and at the end of the chain.
TEST_F(KvfRecords, UnlinkAnywhereInAChain)
{
	struct {
		const char *name;
		int victim; // stored 0, 1, 2, 3: 3 is the head, 0 the tail
		bool replace;
	} cases[] = {
	        {"delete head", 3, false}, {"delete middle", 1, false}, {"delete tail", 0, false},
	        {"move head", 3, true},    {"move middle", 2, true},    {"move tail", 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kvf_context *one = open_db(std::string(c.name) + ".kvf", 1);
		ASSERT_NE(one, nullptr);
		std::map<std::string, std::string> model;
		for (int i = 0; i < 4; i++) {
			std::string k = "c" + std::to_string(i);
			ASSERT_EQ(store(one, k, "v" + std::to_string(i)), 0);
			model[k] = "v" + std::to_string(i);
		}
		std::string k = "c" + std::to_string(c.victim);
		if (c.replace) {
			ASSERT_EQ(store(one, k, std::string(300, 'r')), 0); // does not fit in place
			model[k] = std::string(300, 'r');
		} else {
			ASSERT_EQ(kvf_delete(one, d(k)), 0);
			model.erase(k);
		}
		EXPECT_EQ(dump(one), model);
		for (auto &[mk, mv] : model) {
			EXPECT_EQ(fetch(one, mk), mv);
		}
		EXPECT_EQ(kvf_check(one, nullptr, nullptr), 0);
		kvf_close(one);
	}
}

TEST_F(KvfRecords, ExpandAdjust)
{
	EXPECT_EQ(kvf_expand_adjust(696, 40, 4096), 8192u - 696);
	EXPECT_EQ(kvf_expand_adjust(0xfffffff0u, 0x100, 4096), 0x100u);
	// no page size to round to: an error, not a division by zero
	for (int page : {0, -4096}) {
		errno = 0;
		EXPECT_EQ(kvf_expand_adjust(696, 40, page), 0u) << page;
		EXPECT_EQ(errno, EINVAL) << page;
	}
	kvf_off_t s;
	EXPECT_FALSE(kvf_add_off_t(0xffffffffu, 1, &s));
	unsigned char *p = kvf_alloc_read(db, 0, 0);
	ASSERT_NE(p, nullptr);
	free(p);
}

TEST_F(KvfRecords, AppendAndParse)
{
	ASSERT_EQ(kvf_append(db, d("l"), d("ab")), 0);
	ASSERT_EQ(kvf_append(db, d("l"), d("cd")), 0);
	EXPECT_EQ(fetch(db, "l"), "abcd");
	std::string seen;
	int r = kvf_parse_record(
	        db, d("l"),
	        [](KVF_DATA, KVF_DATA v, void *p) {
		        *(std::string *)p = std::string((char *)v.dptr, v.dsize);
		        return 7;
	        },
	        &seen);
	EXPECT_EQ(r, 7);
	EXPECT_EQ(seen, "abcd");
	EXPECT_EQ(kvf_parse_record(
	                  db, d("none"), [](KVF_DATA, KVF_DATA, void *) { return 0; }, nullptr),
	          -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_NOEXIST);
}

TEST_F(KvfRecords, LockNesting)
{
	ASSERT_EQ(kvf_chainlock(db, d("x")), 0);
	ASSERT_EQ(kvf_chainlock(db, d("x")), 0);
	EXPECT_EQ(db->num_lockrecs, 1);
	ASSERT_EQ(kvf_chainunlock(db, d("x")), 0);
	EXPECT_EQ(db->num_lockrecs, 1);
	ASSERT_EQ(kvf_chainunlock(db, d("x")), 0);
	EXPECT_EQ(db->num_lockrecs, 0);
	// a write lock on a chain held for reading is refused
	ASSERT_EQ(kvf_chainlock_read(db, d("x")), 0);
	EXPECT_EQ(kvf_chainlock(db, d("x")), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_LOCK);
	ASSERT_EQ(kvf_chainunlock_read(db, d("x")), 0);
	// database-wide read lock: chain reads pass without a file lock, writes fail
	ASSERT_EQ(kvf_lockall_read(db), 0);
	EXPECT_EQ(kvf_chainlock_read(db, d("x")), 0);
	EXPECT_EQ(kvf_chainlock(db, d("x")), -1);
	EXPECT_EQ(kvf_unlockall_read(db), 0);
	// marks record a lock without touching the file
	ASSERT_EQ(kvf_chainlock_mark(db, d("y")), 0);
	EXPECT_EQ(db->num_lockrecs, 1);
	ASSERT_EQ(kvf_chainlock_unmark(db, d("y")), 0);
	EXPECT_EQ(db->num_lockrecs, 0);
}

TEST_F(KvfRecords, Transactions)
{
	ASSERT_EQ(store(db, "base", "0"), 0);
	auto image = dir.read_bytes("t.kvf");
	// a transaction that changes nothing leaves the file alone
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	EXPECT_EQ(dir.read_bytes("t.kvf"), image);
	// nested pairs change nothing until the outer commit
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "a", "1"), 0);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "b", "2"), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	EXPECT_EQ(dir.read_bytes("t.kvf"), image);
	EXPECT_EQ(fetch(db, "b"), "2");
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	EXPECT_EQ(fetch(db, "a"), "1");
	// a nested cancel makes the outer commit fail with error 2
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "c", "3"), 0);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(kvf_transaction_cancel(db), 0);
	EXPECT_EQ(kvf_transaction_commit(db), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_IO);
	EXPECT_EQ(fetch(db, "c"), "<none>");
	// a prepared transaction refuses writes with error 9
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "d", "4"), 0);
	ASSERT_EQ(kvf_transaction_prepare_commit(db), 0);
	EXPECT_EQ(store(db, "e", "5"), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_EINVAL);
	EXPECT_EQ(kvf_transaction_commit(db), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_EINVAL); // the refusal's own code
	EXPECT_EQ(fetch(db, "d"), "<none>");
	// cancel puts everything back
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(kvf_delete(db, d("a")), 0);
	ASSERT_EQ(kvf_transaction_cancel(db), 0);
	EXPECT_EQ(fetch(db, "a"), "1");
	EXPECT_EQ(db->num_lockrecs, 0);
}

// A prepared commit that extended the file for its records, then given up:
// the file goes back to its size, and neither this handle nor the next
// opener takes the zeros it was extended with for records.
TEST_F(KvfRecords, CancelAfterPrepareGivesTheGrownSpaceBack)
{
	ASSERT_EQ(store(db, "a", "1"), 0);
	// A commit that rewrites a large record leaves a recovery area large
	// enough for the next one: only the records then extend the file.
	ASSERT_EQ(store(db, "wide", std::string(40000, 'w')), 0);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "wide", std::string(40000, 'v')), 0);
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	struct stat before;
	ASSERT_EQ(fstat(kvf_fd(db), &before), 0);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	ASSERT_EQ(store(db, "big", std::string(3 * (size_t)before.st_size, 'x')), 0);
	ASSERT_EQ(kvf_transaction_prepare_commit(db), 0);
	ASSERT_EQ(kvf_transaction_cancel(db), 0);
	struct stat after;
	ASSERT_EQ(fstat(kvf_fd(db), &after), 0);
	EXPECT_EQ(after.st_size, before.st_size);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	EXPECT_EQ(fetch(db, "big"), "<none>");
	ASSERT_EQ(store(db, "b", std::string(5000, 'y')), 0);
	kvf_close(db);
	db = open_db();
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	EXPECT_EQ(fetch(db, "a"), "1");
}

// The chain heads a traversal inside a transaction walks must be the
// transaction's own: whether the traversal comes before or after the
// changes, and whatever chain (empty or not) they touch.
TEST_F(KvfRecords, TraversalInsideATransactionSeesItsOwnChanges)
{
	std::map<std::string, std::string> model;
	for (int i = 0; i < 40; i++) {
		model["k" + std::to_string(i)] = std::to_string(i);
		ASSERT_EQ(store(db, "k" + std::to_string(i), std::to_string(i)), 0);
	}
	for (bool traverse_first : {false, true}) {
		SCOPED_TRACE(traverse_first);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		if (traverse_first) {
			EXPECT_EQ(dump(db), model);
		}
		for (int i = traverse_first ? 1 : 0; i < 40; i += 3) {
			ASSERT_EQ(kvf_delete(db, d("k" + std::to_string(i))), 0);
			model.erase("k" + std::to_string(i));
		}
		for (int i = 0; i < 300; i += 7) {
			std::string k = "n" + std::to_string(i) + (traverse_first ? "t" : "");
			ASSERT_EQ(store(db, k, "v"), 0);
			model[k] = "v";
		}
		EXPECT_EQ(dump(db), model);
		ASSERT_EQ(kvf_transaction_commit(db), 0);
		EXPECT_EQ(dump(db), model);
	}
}

TEST_F(KvfRecords, DisallowNesting)
{
	kvf_add_flags(db, KVF_DISALLOW_NESTING);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	EXPECT_EQ(kvf_transaction_start(db), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_NESTING);
	ASSERT_EQ(kvf_transaction_cancel(db), 0);
}

namespace {

// The file's own I/O, but the first write once armed fails; the commit
// arms it when its recovery data is durable, so the first page write fails.
korvi::kvf::methods failing_io;
bool fail_next_write = false;

int failing_write(kvf_context *db, kvf_off_t off, const void *buf, kvf_off_t len)
{
	if (fail_next_write) {
		fail_next_write = false;
		errno = EIO;
		db->ecode = KVF_ERR_IO;
		return -1;
	}
	return korvi::kvf::io_methods.write(db, off, buf, len);
}

void arm_at_recovery_durable(korvi::kvf::commit_stage s)
{
	if (s == korvi::kvf::commit_stage::recovery_durable) {
		fail_next_write = true;
	}
}

} // namespace

// A commit whose page write fails is rolled back and leaves the handle as
// it was before the transaction: its size is the file's, every record reads.
TEST_F(KvfRecords, CommitFailingOnAPageWriteLeavesTheHandleAsBefore)
{
	for (int i = 0; i < 48; i++) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(80, (char)('a' + i % 26))), 0);
	}
	auto before = dump(db);
	failing_io = korvi::kvf::io_methods;
	failing_io.write = failing_write;
	db->methods = &failing_io;
	ASSERT_EQ(kvf_transaction_start(db), 0);
	for (int i = 0; i < 400; i++) { // enough to grow the file
		ASSERT_EQ(store(db, "t" + std::to_string(i), std::string(100, 'x')), 0);
	}
	korvi::kvf::commit_stage_hook = arm_at_recovery_durable;
	EXPECT_EQ(kvf_transaction_commit(db), -1);
	korvi::kvf::commit_stage_hook = nullptr;
	db->methods = &korvi::kvf::io_methods;
	EXPECT_FALSE(fail_next_write);
	EXPECT_EQ(db->transaction, nullptr);
	struct stat st;
	ASSERT_EQ(stat(path().c_str(), &st), 0);
	EXPECT_EQ((off_t)db->map_size, st.st_size);
	EXPECT_FALSE(kvf_needs_recovery(db));
	for (auto &[k, v] : before) {
		EXPECT_EQ(fetch(db, k), v) << k;
	}
	EXPECT_EQ(dump(db), before);
	EXPECT_EQ(store(db, "after", "1"), 0);
	EXPECT_EQ(fetch(db, "after"), "1");
}

TEST_F(KvfRecords, BigTransactionGrowsAndMayRepack)
{
	ASSERT_EQ(kvf_transaction_start(db), 0);
	for (int i = 0; i < 2000; i++) {
		ASSERT_EQ(store(db, "key" + std::to_string(i), std::string(i % 50, 'z')), 0);
	}
	for (int i = 0; i < 2000; i += 2) {
		ASSERT_EQ(kvf_delete(db, d("key" + std::to_string(i))), 0);
	}
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	auto m = dump(db);
	EXPECT_EQ(m.size(), 1000u);
	EXPECT_EQ(m["key1"], std::string(1, 'z'));
	EXPECT_EQ(kvf_wipe_all(db), 0);
	EXPECT_EQ(dump(db).size(), 0u);
	EXPECT_EQ(kvf_repack(db), 0);
}

// A head entry that holds the record but leaves too little to split is not
// taken at once: an exact fit further down the list is. x (64 bytes) and
// y (56) are freed, y first, so the list runs x, y, the rest of the space;
// z asks for 56 and must take y, leaving x at the head.
TEST_F(KvfRecords, HeadTooSmallToSplitGivesWayToAnExactFit)
{
	for (bool in_transaction : {false, true}) {
		SCOPED_TRACE(in_transaction);
		kvf_context *db = open_db(in_transaction ? "fit_t.kvf" : "fit.kvf");
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, "x", std::string(47, 'x')), 0);
		ASSERT_EQ(store(db, "s1", "1"), 0);
		ASSERT_EQ(store(db, "y", std::string(39, 'y')), 0);
		ASSERT_EQ(store(db, "s2", "2"), 0);
		ASSERT_EQ(kvf_delete(db, d("y")), 0);
		ASSERT_EQ(kvf_delete(db, d("x")), 0);
		if (in_transaction) {
			ASSERT_EQ(kvf_transaction_start(db), 0);
		}
		ASSERT_EQ(store(db, "z", std::string(39, 'z')), 0);
		kvf_off_t head = 0;
		kvf_record rec;
		ASSERT_EQ(kvf_ofs_read(db, korvi::kvf::FREELIST_TOP, &head), 0);
		ASSERT_EQ(kvf_rec_free_read(db, head, &rec), 0);
		EXPECT_EQ(rec.rec_len, 64u);
		if (in_transaction) {
			ASSERT_EQ(kvf_transaction_commit(db), 0);
		}
		EXPECT_EQ(fetch(db, "z"), std::string(39, 'z'));
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
	}
}

// Slots freed between records that stay can hold nothing bigger: stores of
// a bigger size must neither walk all of them each time nor lose the space
// they are carved from, in a transaction or not.
TEST_F(KvfRecords, SlotsTooSmallForAStoreCostNoWalkEach)
{
	constexpr int kSlots = 20000;
	for (bool in_transaction : {true, false}) {
		SCOPED_TRACE(in_transaction);
		kvf_context *db = open_db(in_transaction ? "slots_t.kvf" : "slots.kvf", 10007);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		for (int i = 0; i < kSlots; i++) {
			ASSERT_EQ(store(db, "s" + std::to_string(i), std::string(16, 's')), 0);
			ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(16, 'k')), 0);
		}
		// freed in a transaction of their own, which does not grow the file
		// and so does not repack it
		ASSERT_EQ(kvf_transaction_commit(db), 0);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		for (int i = 0; i < kSlots; i++) {
			ASSERT_EQ(kvf_delete(db, d("s" + std::to_string(i))), 0);
		}
		ASSERT_EQ(kvf_transaction_commit(db), 0);
		int slots = 0;
		ASSERT_EQ(kvf_validate_freelist(db, &slots), 0);
		ASSERT_GT(slots, kSlots);
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < kSlots; i += 1000) {
			if (in_transaction) {
				ASSERT_EQ(kvf_transaction_start(db), 0);
			}
			for (int j = i; j < i + 1000; j++) {
				ASSERT_EQ(store(db, "b" + std::to_string(j), std::string(64, 'b')), 0);
			}
			if (in_transaction) {
				ASSERT_EQ(kvf_transaction_commit(db), 0);
			}
		}
		// a second or less here; a walk of every slot per store takes minutes
		EXPECT_LT(std::chrono::steady_clock::now() - t0, korvi::test::runaway_bound(10000));
		EXPECT_EQ(fetch(db, "b19999"), std::string(64, 'b'));
		EXPECT_EQ(fetch(db, "k0"), std::string(16, 'k'));
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
	}
}

TEST_F(KvfRecords, TraversalDeletingAndStoring)
{
	for (int i = 0; i < 50; i++) {
		ASSERT_EQ(store(db, "t" + std::to_string(i), "v"), 0);
	}
	EXPECT_EQ(kvf_traverse(db, nullptr, nullptr), 50);
	struct st {
		int calls = 0;
	} s;
	int n = kvf_traverse(
	        db,
	        [](kvf_context *db, KVF_DATA k, KVF_DATA, void *p) {
		        ((st *)p)->calls++;
		        std::string key((char *)k.dptr, k.dsize);
		        if (kvf_delete(db, k) != 0) {
			        return -1;
		        }
		        if (key[0] == 't') {
			        return store(db, "n" + key, "new") != 0 ? -1 : 0;
		        }
		        return 0;
	        },
	        &s);
	EXPECT_GE(n, 50);
	EXPECT_EQ(s.calls, n);
	auto m = dump(db);
	for (auto &[k, v] : m) {
		EXPECT_EQ(k[0], 'n') << k;
	}
	// a callback returning non-zero on the third record
	int calls = 0;
	EXPECT_EQ(kvf_traverse_read(
	                  db, [](kvf_context *, KVF_DATA, KVF_DATA, void *p) { return ++*(int *)p == 3 ? 1 : 0; },
	                  &calls),
	          3);
	// a read-only traversal refuses writes
	EXPECT_EQ(kvf_traverse_read(
	                  db,
	                  [](kvf_context *db, KVF_DATA k, KVF_DATA, void *) {
		                  EXPECT_EQ(kvf_delete(db, k), -1);
		                  EXPECT_EQ(kvf_error(db), KVF_ERR_RDONLY);
		                  return 1;
	                  },
	                  nullptr),
	          1);
}

TEST_F(KvfRecords, FirstNextKeyOverAChangingFile)
{
	EXPECT_EQ(kvf_traverse(db, nullptr, nullptr), 0);
	EXPECT_EQ(kvf_firstkey(db).dptr, nullptr);
	for (int i = 0; i < 30; i++) {
		ASSERT_EQ(store(db, "f" + std::to_string(i), "v"), 0);
	}
	std::set<std::string> seen;
	KVF_DATA k = kvf_firstkey(db);
	int step = 0;
	while (k.dptr != nullptr) {
		std::string key((char *)k.dptr, k.dsize);
		EXPECT_TRUE(seen.insert(key).second) << key;
		if (step++ % 3 == 0) {
			EXPECT_EQ(kvf_delete(db, k), 0); // the current one goes
		}
		KVF_DATA next = kvf_nextkey(db, k);
		free(k.dptr);
		k = next;
	}
	EXPECT_EQ(seen.size(), 30u);
	EXPECT_EQ(kvf_nextkey(db, d("absent")).dptr, nullptr);
}

TEST_F(KvfRecords, InternalDatabase)
{
	kvf_context *mem = kvf_open(nullptr, 0, KVF_INTERNAL, O_RDWR | O_CREAT, 0);
	ASSERT_NE(mem, nullptr);
	EXPECT_STREQ(kvf_name(mem), "__KVF_INTERNAL__");
	for (int i = 0; i < 100; i++) {
		ASSERT_EQ(store(mem, std::to_string(i), std::to_string(i * i)), 0);
	}
	EXPECT_EQ(fetch(mem, "9"), "81");
	EXPECT_EQ(kvf_transaction_start(mem), -1);
	EXPECT_EQ(kvf_check(mem, nullptr, nullptr), 0);
	kvf_close(mem);
}

// Hash sizes whose image passes 4 GiB, past what the 32-bit offsets of the
// format reach: refused, not opened on the few bytes a 32-bit sum of the
// image's size leaves (on which every store failed).
TEST_F(KvfRecords, InternalDatabasePastFourGiBIsRefused)
{
	for (int hash_size : {0x3FFFFFD5, 0x3FFFFFFE, 0x3FFFFFFF, 0x40000000, INT_MAX}) {
		SCOPED_TRACE(hash_size);
		errno = 0;
		kvf_context *mem = kvf_open(nullptr, hash_size, KVF_INTERNAL, O_RDWR | O_CREAT, 0);
		EXPECT_EQ(mem, nullptr);
		EXPECT_EQ(errno, EINVAL);
		if (mem != nullptr)
			kvf_close(mem);
	}
}

TEST_F(KvfRecords, OpenEdgeCases)
{
	// the same file twice in one process, also under another path
	errno = 0;
	EXPECT_EQ(open_db(), nullptr);
	EXPECT_EQ(errno, EBUSY);
	ASSERT_EQ(link(path().c_str(), path("other.kvf").c_str()), 0);
	errno = 0;
	EXPECT_EQ(open_db("other.kvf"), nullptr);
	EXPECT_EQ(errno, EBUSY);
	errno = 0;
	EXPECT_EQ(kvf_open(path("wo.kvf").c_str(), 0, 0, O_WRONLY | O_CREAT, 0600), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// mutex locking: dropped read-only, refused for writing
	kvf_context *ro = kvf_open(path("m.kvf").c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
	ASSERT_NE(ro, nullptr);
	kvf_close(ro);
	ro = kvf_open(path("m.kvf").c_str(), 0, KVF_MUTEX_LOCKING, O_RDONLY, 0);
	ASSERT_NE(ro, nullptr);
	EXPECT_FALSE(kvf_get_flags(ro) & KVF_MUTEX_LOCKING);
	kvf_close(ro);
	errno = 0;
	EXPECT_EQ(kvf_open(path("m.kvf").c_str(), 0, KVF_MUTEX_LOCKING | KVF_CLEAR_IF_FIRST, O_RDWR, 0600), nullptr);
	EXPECT_EQ(errno, ENOSYS);
	errno = 0;
	EXPECT_EQ(kvf_open(path("m.kvf").c_str(), 0, KVF_MUTEX_LOCKING, O_RDWR, 0600), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// the side file has the database's mode
	struct stat st;
	ASSERT_EQ(stat((path() + "_AL").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KvfRecords, AllocationFailures)
{
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = false;
	int round = 0;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        std::string k = "af" + std::to_string(round++);
		        bool ok = kvf_transaction_start(db) == 0;
		        if (!ok) {
			        return false;
		        }
		        if (store(db, k, std::string(100, 'q')) != 0) {
			        kvf_transaction_cancel(db);
			        return false;
		        }
		        if (kvf_transaction_commit(db) != 0) {
			        if (db->transaction) {
				        kvf_transaction_cancel(db);
			        }
			        return false;
		        }
		        return true;
	        },
	        nullptr, opts);
	EXPECT_EQ(db->transaction, nullptr);
	EXPECT_EQ(db->num_lockrecs, 0);
	// every failed round left nothing; the last one stored its key
	auto m = dump(db);
	EXPECT_EQ(m.size(), 1u);
}

// Read and write system calls of this process so far (/proc/self/io).
uint64_t io_calls()
{
	FILE *f = fopen("/proc/self/io", "r");
	uint64_t n = 0;
	unsigned long long v;
	char line[128];
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
		if (sscanf(line, "syscr: %llu", &v) == 1 || sscanf(line, "syscw: %llu", &v) == 1) {
			n += v;
		}
	}
	if (f != nullptr) {
		fclose(f);
	}
	return n;
}

// With the read lock on every record held, a traversal reads the file front
// to back in blocks: it must see the records an unlocked one
// sees, each once (in the file's order, not the chains'), with records
// across block edges and longer than a block, dead records, free entries
// and the recovery area between them, in few reads; the lock cannot be let
// go inside it.
TEST_F(KvfRecords, TraversalUnderTheAllRecordLockSeesTheSameRecords)
{
	kvf_close(db);
	db = open_db("scan.kvf", 31, KVF_KEEP_DEAD);
	ASSERT_NE(db, nullptr);
	log_to_stderr(db);
	for (int i = 0; i < 600; i++) {
		size_t len = (size_t)(i * 97 % 5000) + (i % 50 == 0 ? 40000 : 0) + (i == 300 ? 1500000 : 0);
		ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(len, (char)('a' + i % 26))), 0);
	}
	for (int i = 0; i < 600; i += 7) {
		ASSERT_EQ(kvf_delete(db, d("k" + std::to_string(i))), 0);
	}
	ASSERT_EQ(kvf_transaction_start(db), 0);
	for (int i = 1; i < 600; i += 11) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), "changed " + std::to_string(i)), 0);
	}
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	int dead = 0;
	for (uint32_t h = 0; h < 31; h++) {
		dead += korvi::kvf::count_dead(db, h);
	}
	ASSERT_GT(dead, 0);
	using seen = std::vector<std::pair<std::string, std::string>>;
	seen plain, locked, scanned;
	auto collect = [](kvf_context *db, KVF_DATA k, KVF_DATA v, void *p) {
		auto *s = (seen *)p;
		if (s->size() == 200 && db->allrecord_lock.count > 0) {
			EXPECT_EQ(kvf_unlockall_read(db), -1);
		}
		s->emplace_back(std::string((char *)k.dptr, k.dsize), std::string((char *)v.dptr, v.dsize));
		return 0;
	};
	// 600 stored, every 7th deleted, some of those stored again
	const int live = 600 - 86 + 8;
	ASSERT_EQ(kvf_traverse_read(db, collect, &plain), live);
	ASSERT_EQ(kvf_lockall_read(db), 0);
	uint64_t calls = io_calls();
	const uint64_t scans = korvi::kvf::fast_paths.scan;
	EXPECT_EQ(kvf_traverse_read(db, collect, &locked), live);
	calls = io_calls() - calls - 2; // less the reads of the count itself
	EXPECT_EQ(korvi::kvf::fast_paths.scan, scans + 1) << "the block reader did not read it";
	// the file read in blocks, twice at most, never a read per record
	EXPECT_LE(calls, 2 * ((uint64_t)db->map_size / korvi::kvf::SCAN_BLOCK + 3)) << "file of " << db->map_size;
	// and it was the block reader that read it
	db->traverse_read++;
	EXPECT_EQ(korvi::kvf::scan_traverse(db, collect, &scanned), live);
	db->traverse_read--;
	EXPECT_EQ(kvf_unlockall_read(db), 0);
	std::sort(plain.begin(), plain.end());
	std::sort(locked.begin(), locked.end());
	std::sort(scanned.begin(), scanned.end());
	EXPECT_EQ(locked, plain);
	EXPECT_EQ(scanned, plain);
	// a callback that stops the traversal stops it at once
	ASSERT_EQ(kvf_lockall_read(db), 0);
	int n = 0;
	EXPECT_EQ(kvf_traverse_read(
	                  db, [](kvf_context *, KVF_DATA, KVF_DATA, void *p) { return ++*(int *)p == 3 ? 1 : 0; }, &n),
	          3);
	EXPECT_EQ(kvf_unlockall_read(db), 0);
	// the engine's own reads and writes are its own again afterwards
	EXPECT_EQ(store(db, "after", "x"), 0);
	EXPECT_EQ(fetch(db, "after"), "x");
}

// Files the block reader does not follow are traversed by the chain walk:
// one read without the all-record lock, or an internal database.
TEST_F(KvfRecords, TraversalUnderTheAllRecordLockLeavesOddFilesToTheChainWalk)
{
	ASSERT_EQ(store(db, "a", "1"), 0);
	ASSERT_EQ(store(db, "b", "2"), 0);
	ASSERT_EQ(kvf_lockall_read(db), 0);
	db->traverse_read++;
	EXPECT_EQ(korvi::kvf::scan_traverse(db, nullptr, nullptr), 2);
	db->traverse_read--;
	EXPECT_EQ(kvf_unlockall_read(db), 0);
	// without the lock the file may change under a reader: not for it
	db->traverse_read++;
	EXPECT_EQ(korvi::kvf::scan_traverse(db, nullptr, nullptr), korvi::kvf::SCAN_UNFIT);
	db->traverse_read--;
	kvf_context *mem = kvf_open("mem", 7, KVF_INTERNAL, O_RDWR | O_CREAT, 0600);
	ASSERT_NE(mem, nullptr);
	ASSERT_EQ(store(mem, "m", "1"), 0);
	ASSERT_EQ(kvf_lockall_read(mem), 0);
	mem->traverse_read++;
	EXPECT_EQ(korvi::kvf::scan_traverse(mem, nullptr, nullptr), korvi::kvf::SCAN_UNFIT);
	mem->traverse_read--;
	EXPECT_EQ(kvf_traverse_read(mem, nullptr, nullptr), 1);
	EXPECT_EQ(kvf_unlockall_read(mem), 0);
	kvf_close(mem);
}

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
	memcpy(&b[off], &v, 4);
}

int collect_pair(kvf_context *, KVF_DATA k, KVF_DATA v, void *p)
{
	((pairs *)p)->emplace_back(std::string((char *)k.dptr, k.dsize), std::string((char *)v.dptr, v.dsize));
	return 0;
}

// The block reader's records (it must be the one that reads them), sorted.
int scanned(kvf_context *db, pairs *out)
{
	if (kvf_lockall_read(db) != 0) {
		return -2;
	}
	db->traverse_read++;
	int r = korvi::kvf::scan_traverse(db, collect_pair, out);
	db->traverse_read--;
	kvf_unlockall_read(db);
	std::sort(out->begin(), out->end());
	return r;
}

// How many chain links lead forward in the file (from a record to one
// behind it), read from the file's image.
int forward_links(const std::vector<uint8_t> &b, int hash)
{
	int n = 0;
	for (int h = 0; h < hash; h++) {
		uint32_t off = le32(b, 172 + 4 * (size_t)h);
		for (int steps = 0; off != 0 && steps < 100000; steps++) {
			uint32_t next = le32(b, off);
			n += next > off;
			off = next;
		}
	}
	return n;
}

} // namespace

// Every read of the block reader failing in turn, and every one returning
// half its bytes: a short read is read on, a failed one ends the traversal
// with an I/O error (or, before any record is handed out, leaves the file
// to the chain walk), and no record is handed out twice or damaged. The
// chains' heads (more of them than a block holds) and the records (several
// blocks) are read by each.
TEST_F(KvfRecords, TraversalUnderTheAllRecordLockSurvivesEachReadFailing)
{
	kvf_context *t = open_db("r.kvf", 70001);
	ASSERT_NE(t, nullptr);
	ASSERT_GT((size_t)t->hash_size * 4, korvi::kvf::SCAN_BLOCK);
	for (int i = 0; i < 3000; i++) {
		ASSERT_EQ(store(t, "key " + std::to_string(i), std::string(200 + i % 97, (char)('a' + i % 26))), 0);
	}
	pairs all;
	ASSERT_EQ(scanned(t, &all), 3000);
	long reads = 0;
	{
		korvi::test::io_fail_switch sw;
		ASSERT_EQ(kvf_lockall_read(t), 0);
		sw.arm(t->fd, 0, korvi::test::io_fault::eio);
		pairs seen;
		t->traverse_read++;
		EXPECT_EQ(korvi::kvf::scan_traverse(t, collect_pair, &seen), 3000);
		t->traverse_read--;
		reads = sw.calls();
		sw.disarm();
		ASSERT_EQ(kvf_unlockall_read(t), 0);
	}
	ASSERT_GT(reads, 4);
	for (auto how : {korvi::test::io_fault::eio, korvi::test::io_fault::short_io}) {
		for (long at = 1; at <= reads; at++) {
			SCOPED_TRACE(std::string(korvi::test::io_fault_name(how)) + " at read " + std::to_string(at));
			ASSERT_EQ(kvf_lockall_read(t), 0);
			pairs seen;
			int r;
			{
				korvi::test::io_fail_switch sw;
				sw.arm(t->fd, at, how);
				t->traverse_read++;
				r = korvi::kvf::scan_traverse(t, collect_pair, &seen);
				t->traverse_read--;
				EXPECT_TRUE(sw.fired());
			}
			ASSERT_EQ(kvf_unlockall_read(t), 0);
			std::sort(seen.begin(), seen.end());
			EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
			EXPECT_TRUE(std::includes(all.begin(), all.end(), seen.begin(), seen.end()));
			if (how == korvi::test::io_fault::short_io) {
				EXPECT_EQ(r, 3000);
				EXPECT_EQ(seen, all);
			} else if (r == korvi::kvf::SCAN_UNFIT) {
				EXPECT_TRUE(seen.empty());
			} else {
				EXPECT_EQ(r, -1);
				EXPECT_EQ(kvf_error(t), KVF_ERR_IO);
			}
		}
	}
	kvf_close(t);
}

// The block reader learns which records the chains hold without walking
// them: it must hand out what the chain walk hands out, each record once,
// in every layout: one chain or many, dead records kept or purged, and
// records stored into space freed before them, whose chains lead forward
// in the file as well as back, over files of several of its parts.
TEST_F(KvfRecords, BlockReaderSeesTheChainWalksRecordsInEveryLayout)
{
	struct layout {
		int hash;
		int flags;
		int max_dead;
		bool reuse; // delete most, then store new keys into the space freed
	};
	const layout layouts[] = {
	        {1, 0, 0, false},   {7, 0, 0, true},     {131, 0, 0, true},           {1, KVF_KEEP_DEAD, 0, true},
	        {31, 0, 3, true},   {7, KVF_KEEP_DEAD, 0, false}, {4099, 0, 0, true},
	};
	for (const layout &l : layouts) {
		std::string what = "hash " + std::to_string(l.hash) + ", flags " + std::to_string(l.flags) +
		                   ", max_dead " + std::to_string(l.max_dead) + (l.reuse ? ", reused" : "");
		unlink(path("l.kvf").c_str());
		kvf_context *t = open_db("l.kvf", l.hash, l.flags);
		ASSERT_NE(t, nullptr) << what;
		if (l.max_dead > 0) {
			kvf_set_max_dead(t, l.max_dead);
		}
		for (int i = 0; i < 400; i++) {
			ASSERT_EQ(store(t, "k" + std::to_string(i), std::string((size_t)(i * 37 % 700) + 1, 'a')), 0);
		}
		for (int i = 0; i < 400; i += (l.reuse ? 1 : 5)) {
			if (i % 9 != 0) {
				ASSERT_EQ(kvf_delete(t, d("k" + std::to_string(i))), 0) << what;
			}
		}
		if (l.reuse) {
			for (int i = 0; i < 300; i++) {
				ASSERT_EQ(store(t, "n" + std::to_string(i), std::string((size_t)(i * 13 % 300) + 1, 'b')), 0);
			}
		}
		pairs walked, read;
		ASSERT_GT(kvf_traverse_read(t, collect_pair, &walked), 0) << what;
		std::sort(walked.begin(), walked.end());
		// the chains settled by the sweep over the file's parts, with no
		// doubt for the check in the chains' order to clear
		const uint64_t swept = korvi::kvf::fast_paths.scan_swept;
		EXPECT_EQ(scanned(t, &read), (int)walked.size()) << what;
		EXPECT_EQ(korvi::kvf::fast_paths.scan_swept, swept + 1) << what;
		EXPECT_GT(t->map_size, 2u << korvi::kvf::SCAN_PART_SHIFT)
		        << what << ": the file is not in several parts";
		EXPECT_EQ(read, walked) << what;
		EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end()) << what;
		kvf_close(t);
		if (l.reuse && l.hash < 1000) {
			EXPECT_GT(forward_links(dir.read_bytes("l.kvf"), l.hash), 0) << what << ": no link led forward";
		}
	}
}

// A link the chain walk must judge itself (into a record, to a free entry,
// past the end, off a word) leaves the file to it before the block reader
// hands out any record, and one into another chain is corrupt before then; with memory failing, the reader leaves it to the
// walk too, which sees each record once or fails for want of memory.
TEST_F(KvfRecords, BlockReaderLeavesOddLinksAndFailedMemoryToTheChainWalk)
{
	kvf_close(db);
	db = nullptr;
	unlink(path("o.kvf").c_str());
	kvf_context *t = open_db("o.kvf", 7, 0);
	ASSERT_NE(t, nullptr);
	// records long enough for the file to be in several of the reader's
	// parts, so that links lead from one into another
	for (int i = 0; i < 60; i++) {
		ASSERT_EQ(store(t, "o" + std::to_string(i), std::string(3000, 'c')), 0);
	}
	ASSERT_EQ(kvf_delete(t, d("o5")), 0); // a free entry
	pairs all;
	ASSERT_EQ(kvf_traverse_read(t, collect_pair, &all), 59);
	std::sort(all.begin(), all.end());
	kvf_close(t);
	const auto b = dir.read_bytes("o.kvf");
	uint32_t free_entry = le32(b, 168);
	ASSERT_NE(free_entry, 0u);
	// The link of the record that lies last in the file is changed: it
	// leads back, and waits for the part it leads into (another part, for
	// the first records). Into a record before it, or the words around the
	// start of the one just before it, it is a link no span's start takes;
	// to the first of another chain it is a join.
	uint32_t head = 0, head_chain = 0, last = 0, last_chain = 0;
	for (uint32_t h = 0; h < 7; h++) {
		if (le32(b, 172 + 4 * (size_t)h) > head) {
			head = le32(b, 172 + 4 * (size_t)h);
			head_chain = h;
		}
		for (uint32_t off = le32(b, 172 + 4 * (size_t)h); off != 0; off = le32(b, off)) {
			if (off > last) {
				last = off;
				last_chain = h;
			}
		}
	}
	uint32_t older = UINT32_MAX, other = UINT32_MAX, before = 0;
	for (uint32_t h = 0; h < 7; h++) {
		for (uint32_t off = le32(b, 172 + 4 * (size_t)h); off != 0; off = le32(b, off)) {
			older = std::min(older, off);
			if (h != last_chain) {
				other = std::min(other, off);
			}
			if (off < last) {
				before = std::max(before, off);
			}
		}
	}
	ASSERT_GT(last - older, 2u << korvi::kvf::SCAN_PART_SHIFT);
	ASSERT_LT(other, last);
	// which link (the last record's, or another chain's head) is made to lead
	// where, and what the reader says
	const uint32_t second_head = 172 + 4 * ((head_chain + 1) % 7);
	const struct {
		uint32_t at, to;
		int ret;
	} odd[] = {
	        {last, last + 4, korvi::kvf::SCAN_UNFIT},
	        {last, older + 4, korvi::kvf::SCAN_UNFIT},
	        {last, free_entry, korvi::kvf::SCAN_UNFIT},
	        {last, (uint32_t)b.size() + 64, korvi::kvf::SCAN_UNFIT},
	        {last, last + 2, korvi::kvf::SCAN_UNFIT},
	        {last, before - 8, korvi::kvf::SCAN_UNFIT},
	        {last, before - 4, korvi::kvf::SCAN_UNFIT},
	        {last, before + 4, korvi::kvf::SCAN_UNFIT},
	        {last, before + 8, korvi::kvf::SCAN_UNFIT},
	        {last, before + 12, korvi::kvf::SCAN_UNFIT},
	        {last, before + 16, korvi::kvf::SCAN_UNFIT},
	        {last, other, -1},
	        {second_head, head, -1},
	};
	// The file with the word at `at` made `to`, opened as t and read by the
	// block reader into *read.
	auto scan_changed = [&](uint32_t at, uint32_t to, pairs *read) {
		auto c = b;
		put32(c, at, to);
		dir.write("o.kvf", c);
		t = open_db("o.kvf", 7, 0, O_RDWR);
		return t != nullptr ? scanned(t, read) : INT_MIN;
	};
	for (const auto &o : odd) {
		pairs read;
		EXPECT_EQ(scan_changed(o.at, o.to, &read), o.ret) << "link to " << o.to;
		ASSERT_NE(t, nullptr);
		if (o.ret == -1) {
			EXPECT_EQ(kvf_error(t), KVF_ERR_CORRUPT) << "link to " << o.to;
		}
		EXPECT_TRUE(read.empty()) << "link to " << o.to;
		kvf_close(t);
	}
	// A record whose key and value overrun its length, or whose tailer does
	// not close it, fails the reader as corrupt, and is not handed out.
	const uint32_t rec_len = le32(b, head + 4), key_len = le32(b, head + 8);
	const std::string damaged_key((const char *)&b[head + 24], key_len);
	const struct {
		uint32_t at, to;
	} damaged[] = {
	        {head + 8, rec_len - 4 - le32(b, head + 12) + 1},
	        {head + 12, UINT32_MAX - key_len + 1},
	        {head + 24 + rec_len - 4, rec_len + 24 + 4},
	};
	for (const auto &o : damaged) {
		pairs read;
		EXPECT_EQ(scan_changed(o.at, o.to, &read), -1) << "word at " << o.at;
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(kvf_error(t), KVF_ERR_CORRUPT) << "word at " << o.at;
		EXPECT_TRUE(std::includes(all.begin(), all.end(), read.begin(), read.end()));
		for (const auto &kv : read) {
			EXPECT_NE(kv.first, damaged_key);
		}
		kvf_close(t);
	}
	// Odd heads are met in the order of the chains: two leading to one
	// record before one leading out of the file are a join, one leading out
	// before the two leaves the file to the chain walk. Chains made empty
	// between them (none) change nothing of that order.
	const uint32_t out = (uint32_t)b.size() + 64, none = UINT32_MAX;
	const struct {
		uint32_t heads[3];
		int ret;
	} odd_heads[] = {
	        {{out, 0, 0}, korvi::kvf::SCAN_UNFIT},
	        {{head, head, out}, -1},
	        {{out, head, head}, korvi::kvf::SCAN_UNFIT},
	        {{head, out, head}, korvi::kvf::SCAN_UNFIT},
	        {{head, none, head}, -1},
	        {{out, none, head}, korvi::kvf::SCAN_UNFIT},
	        {{none, head, head}, -1},
	};
	for (const auto &o : odd_heads) {
		auto c = b;
		for (uint32_t h = 0; h < 3; h++) {
			if (o.heads[h] != 0) {
				put32(c, 172 + 4 * (size_t)h, o.heads[h] == none ? 0 : o.heads[h]);
			}
		}
		dir.write("o.kvf", c);
		t = open_db("o.kvf", 7, 0, O_RDWR);
		ASSERT_NE(t, nullptr);
		pairs read;
		EXPECT_EQ(scanned(t, &read), o.ret) << o.heads[0] << " " << o.heads[1] << " " << o.heads[2];
		EXPECT_TRUE(read.empty());
		kvf_close(t);
	}
	dir.write("o.kvf", b);
	t = open_db("o.kvf", 7, 0, O_RDWR);
	ASSERT_NE(t, nullptr);
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        pairs seen;
		        if (kvf_lockall_read(t) != 0) {
			        return false;
		        }
		        int r = kvf_traverse_read(t, collect_pair, &seen);
		        EXPECT_EQ(kvf_unlockall_read(t), 0);
		        std::sort(seen.begin(), seen.end());
		        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
		        if (r < 0) {
			        EXPECT_EQ(kvf_error(t), KVF_ERR_OOM);
			        return false;
		        }
		        EXPECT_EQ(seen, all);
		        return true;
	        },
	        nullptr, opts);
	kvf_close(t);
}

// The block reader settles a file in one sweep over its parts and leaves
// any doubt to the check in the chains' order: a link changed to lead
// where the walk must judge it is never taken as sound, whichever way it
// leads and through whichever part, and a chain cut short leaves its rest
// to neither. The file's chains lead both back and forward through many
// parts; the links changed are those of records spread over it, and of
// heads.
TEST_F(KvfRecords, BlockReaderTakesNoOddLinkInAnyPartOrDirection)
{
	kvf_close(db);
	db = nullptr;
	const uint32_t hash = 131;
	unlink(path("w.kvf").c_str());
	kvf_context *t = open_db("w.kvf", (int)hash, 0);
	ASSERT_NE(t, nullptr);
	for (int i = 0; i < 2000; i++) {
		ASSERT_EQ(store(t, "w" + std::to_string(i), std::string((size_t)(i * 37 % 250) + 1, 'w')), 0);
	}
	ASSERT_EQ(kvf_delete(t, d("w1000")), 0); // a free entry
	kvf_close(t);
	const auto b = dir.read_bytes("w.kvf");
	ASSERT_GT(b.size(), 4u << korvi::kvf::SCAN_PART_SHIFT);
	const uint32_t free_entry = le32(b, 168);
	ASSERT_NE(free_entry, 0u);
	const uint32_t free_chain = le32(b, free_entry + 16) % hash;
	std::vector<std::vector<uint32_t>> chains(hash);
	int back = 0, forth = 0;
	for (uint32_t h = 0; h < hash; h++) {
		for (uint32_t off = le32(b, 172 + 4 * (size_t)h); off != 0; off = le32(b, off)) {
			chains[h].push_back(off);
			uint32_t next = le32(b, off);
			back += next != 0 && next < off;
			forth += next > off;
		}
	}
	ASSERT_GT(back, 200);
	ASSERT_GT(forth, 200);
	struct word {
		uint32_t at, to;
	};
	struct odd {
		std::vector<word> words;
		int ret;
	};
	std::vector<odd> odds;
	const int unfit = korvi::kvf::SCAN_UNFIT;
	// The records whose links are changed: every 23rd of each chain's
	// order, from chains taken in turn, and the records of the free
	// entry's chain (its old hash names it, so only its magic tells it
	// from theirs).
	std::vector<std::pair<uint32_t, uint32_t>> picked; // record, its chain
	for (uint32_t h = 0; h < hash; h += 3) {
		for (size_t k = h % 23; k < chains[h].size(); k += 23) {
			picked.emplace_back(chains[h][k], h);
		}
	}
	for (uint32_t r : chains[free_chain]) {
		picked.emplace_back(r, free_chain);
	}
	for (const auto &[r, h] : picked) {
		const std::vector<uint32_t> &other = chains[(h + 1) % hash];
		ASSERT_FALSE(other.empty());
		// a span start the link is led around: its own next, or another
		// chain's record
		const uint32_t near = le32(b, r) != 0 ? le32(b, r) : other.back();
		for (int by : {-8, -4, 4, 8, 12, 16}) {
			odds.push_back({{{r, near + by}}, unfit});
		}
		// (the free entry made the free list's last: a free span it leads
		// to would give itself away)
		odds.push_back({{{r, free_entry}, {free_entry, 0}}, unfit});
		odds.push_back({{{r, other[other.size() / 2]}}, -1});
	}
	// the links of two records of different chains crossed: each record
	// still met once, in the other's chain; crossed into two chains' last
	// records, the one record after each crossing is all that tells
	for (size_t k = 0; k + 1 < picked.size(); k += 2) {
		const auto [r, h] = picked[k];
		const auto [q, g] = picked[k + 1];
		if (h != g && le32(b, r) != 0 && le32(b, q) != 0) {
			odds.push_back({{{r, le32(b, q)}, {q, le32(b, r)}}, -1});
		}
	}
	for (uint32_t h = 0; h + 1 < hash; h += 2) {
		const std::vector<uint32_t> &x = chains[h], &y = chains[h + 1];
		if (x.size() >= 2 && y.size() >= 2) {
			odds.push_back({{{x[x.size() - 2], y.back()}, {y[y.size() - 2], x.back()}}, -1});
		}
	}
	// heads: to the free entry (of this chain by its old hash), around a
	// record's start, into another chain
	odds.push_back({{{172 + 4 * free_chain, free_entry}, {free_entry, 0}}, unfit});
	for (uint32_t h = 0; h < hash; h += 7) {
		const uint32_t head = 172 + 4 * h;
		if (!chains[h].empty()) {
			odds.push_back({{{head, chains[h].front() + 4}}, unfit});
			odds.push_back({{{head, chains[h].front() - 4}}, unfit});
		}
		if (!chains[(h + 1) % hash].empty()) {
			odds.push_back({{{head, chains[(h + 1) % hash].back()}}, -1});
		}
	}
	auto with = [&](const std::vector<word> &words) {
		auto c = b;
		for (const word &w : words) {
			put32(c, w.at, w.to);
		}
		dir.write("w.kvf", c);
		kvf_context *x = open_db("w.kvf", (int)hash, 0, O_RDWR);
		EXPECT_NE(x, nullptr);
		return x;
	};
	for (const odd &o : odds) {
		std::string what;
		for (const word &w : o.words) {
			what += " word at " + std::to_string(w.at) + " made " + std::to_string(w.to);
		}
		t = with(o.words);
		ASSERT_NE(t, nullptr);
		pairs read;
		EXPECT_EQ(scanned(t, &read), o.ret) << what;
		EXPECT_TRUE(read.empty()) << what;
		kvf_close(t);
	}
	// a chain cut short: its rest is in no chain, handed out by neither
	for (size_t k = 0; k < picked.size(); k += 5) {
		const uint32_t r = picked[k].first;
		t = with({{r, 0}});
		ASSERT_NE(t, nullptr);
		pairs walked, read;
		const uint64_t swept = korvi::kvf::fast_paths.scan_swept;
		ASSERT_GT(kvf_traverse_read(t, collect_pair, &walked), 0);
		std::sort(walked.begin(), walked.end());
		EXPECT_EQ(scanned(t, &read), (int)walked.size()) << "cut at " << r;
		EXPECT_EQ(korvi::kvf::fast_paths.scan_swept, swept + 1) << "cut at " << r;
		EXPECT_EQ(read, walked) << "cut at " << r;
		kvf_close(t);
	}
}

namespace {

// How a laid-out file's chains lead through it.
enum class lay { forward, backward, rising, random_order, engine };

// A file of n records of varied lengths written directly after the header
// and table of a new file of hash chains: the forward layout's chains each
// lead to records further on, the backward's further back, the rising and
// random ones are one chain of every record in file order or at random.
std::vector<uint8_t> laid_out(const std::vector<uint8_t> &empty, lay l, uint32_t hash, size_t n)
{
	std::vector<uint8_t> b = empty;
	std::vector<std::vector<uint32_t>> order(hash);
	for (size_t i = 0; i < n; i++) {
		const std::string key = "lay" + std::to_string(i);
		const std::string val((size_t)(i * 37 % 200) + 1, (char)('a' + i % 26));
		KVF_DATA kd = d(key);
		kvf_record r{0, 0, (uint32_t)key.size(), (uint32_t)val.size(), kvf_old_hash(&kd), korvi::kvf::MAGIC_FOOD};
		r.rec_len = (uint32_t)((key.size() + val.size() + 3) / 4 * 4 + 4);
		const uint32_t off = (uint32_t)b.size(), total = korvi::kvf::REC_SIZE + r.rec_len;
		b.resize(b.size() + total);
		memcpy(&b[off], &r, sizeof r);
		memcpy(&b[off + sizeof r], key.data(), key.size());
		memcpy(&b[off + sizeof r + key.size()], val.data(), val.size());
		put32(b, off + total - 4, total);
		order[r.full_hash % hash].push_back(off);
	}
	std::mt19937 rng(11);
	for (uint32_t h = 0; h < hash; h++) {
		auto &o = order[h];
		if (l == lay::backward) {
			std::reverse(o.begin(), o.end());
		} else if (l == lay::random_order) {
			std::shuffle(o.begin(), o.end(), rng);
		}
		for (size_t j = 0; j + 1 < o.size(); j++) {
			put32(b, o[j], o[j + 1]);
		}
		put32(b, korvi::kvf::hash_top(h), o.empty() ? 0 : o.front());
	}
	return b;
}

} // namespace

// The sweep over the file's parts (the fast path) against the chain walk,
// in each layout the chains' links may take: all forward, all backward,
// one chain in file order or at random, and the engine's own with space
// reused. The sound file, and each with damage placed at the first, a
// middle and the last record of the file and at a chain's head: a link
// cut short or led past another record (still sound: the fast path
// settles it, handing out what the walk hands out), led off a span's
// start, past the end or into the bytes of a magic (left to the walk,
// nothing handed out), or led into another chain or round to a record
// before it (corrupt, as the walk finds it).
TEST_F(KvfRecords, BlockReaderSweepAgreesWithTheWalkInEveryLayoutAndDamage)
{
	kvf_close(db);
	db = nullptr;
	struct layout_case {
		const char *name;
		lay l;
		uint32_t hash;
	};
	const layout_case layouts[] = {
	        {"forward", lay::forward, 31},  {"backward", lay::backward, 31},   {"rising", lay::rising, 1},
	        {"random", lay::random_order, 1}, {"engine", lay::engine, 31},
	};
	const int unfit = korvi::kvf::SCAN_UNFIT;
	for (const layout_case &lc : layouts) {
		SCOPED_TRACE(lc.name);
		unlink(path("lay.kvf").c_str());
		kvf_context *t = open_db("lay.kvf", (int)lc.hash, 0);
		ASSERT_NE(t, nullptr);
		if (lc.l == lay::engine) {
			for (int i = 0; i < 1500; i++) {
				ASSERT_EQ(store(t, "e" + std::to_string(i), std::string((size_t)(i * 37 % 200) + 1, 'e')), 0);
			}
			for (int i = 0; i < 1500; i += 2) {
				ASSERT_EQ(kvf_delete(t, d("e" + std::to_string(i))), 0);
			}
			for (int i = 0; i < 700; i++) {
				ASSERT_EQ(store(t, "f" + std::to_string(i), std::string((size_t)(i * 13 % 150) + 1, 'f')), 0);
			}
		}
		kvf_close(t);
		std::vector<uint8_t> b = dir.read_bytes("lay.kvf");
		if (lc.l != lay::engine) {
			b = laid_out(b, lc.l, lc.hash, 1500);
		}
		ASSERT_GT(b.size(), 3u << korvi::kvf::SCAN_PART_SHIFT);
		// the records of the chains, in each chain's order, and where each is
		std::vector<std::vector<uint32_t>> chains(lc.hash);
		std::map<uint32_t, std::pair<uint32_t, size_t>> where; // record: chain, place
		int back = 0, forth = 0;
		for (uint32_t h = 0; h < lc.hash; h++) {
			for (uint32_t off = le32(b, korvi::kvf::hash_top(h)); off != 0; off = le32(b, off)) {
				where[off] = {h, chains[h].size()};
				chains[h].push_back(off);
				const uint32_t next = le32(b, off);
				back += next != 0 && next < off;
				forth += next > off;
			}
		}
		if (lc.l == lay::backward) {
			ASSERT_EQ(forth, 0);
		} else if (lc.l == lay::forward || lc.l == lay::rising) {
			ASSERT_EQ(back, 0);
		} else {
			ASSERT_GT(back, 100);
			ASSERT_GT(forth, 100);
		}
		// the records damaged: first, middle and last in the file, and the
		// head of the chain whose head lies latest
		std::vector<uint32_t> picked{where.begin()->first, std::next(where.begin(), where.size() / 2)->first,
		                             where.rbegin()->first};
		uint32_t latest_head = 0;
		for (uint32_t h = 0; h < lc.hash; h++) {
			if (!chains[h].empty()) {
				latest_head = std::max(latest_head, chains[h].front());
			}
		}
		picked.push_back(latest_head);
		struct word {
			uint32_t at, to;
		};
		struct damage {
			std::string what;
			std::vector<word> words;
			int ret; // 0: sound, the walk's records
		};
		std::vector<damage> damages{{"none", {}, 0}};
		for (uint32_t r : picked) {
			const auto [h, k] = where.at(r);
			const std::vector<uint32_t> &c = chains[h];
			const std::string at = " at " + std::to_string(r);
			// another span's start near it: its next, or the chain's first
			const uint32_t near = le32(b, r) != 0 ? le32(b, r) : c.front() != r ? c.front() : c.back();
			damages.push_back({"cut" + at, {{r, 0}}, 0});
			if (k + 2 < c.size()) {
				damages.push_back({"led past a record" + at, {{r, c[k + 2]}}, 0});
			}
			for (int by : {-4, 4, 8}) {
				damages.push_back({"led " + std::to_string(by) + " off a start" + at, {{r, near + by}}, unfit});
			}
			damages.push_back({"led past the end" + at, {{r, (uint32_t)b.size() + 64}}, unfit});
			damages.push_back({"magic spoilt" + at, {{r + 20, 0x12345678}}, unfit});
			if (k > 0) {
				damages.push_back({"led round" + at, {{r, c[k - 1]}}, -1});
			}
			if (lc.hash > 1) {
				const std::vector<uint32_t> &o = chains[(h + 1) % lc.hash];
				if (!o.empty()) {
					damages.push_back({"led into another chain" + at, {{r, o[o.size() / 2]}}, -1});
				}
			}
		}
		for (const damage &dm : damages) {
			SCOPED_TRACE(dm.what);
			auto c = b;
			for (const word &w : dm.words) {
				put32(c, w.at, w.to);
			}
			dir.write("lay.kvf", c);
			t = open_db("lay.kvf", (int)lc.hash, 0, O_RDWR);
			ASSERT_NE(t, nullptr);
			pairs walked, read;
			const int w = kvf_traverse_read(t, collect_pair, &walked);
			std::sort(walked.begin(), walked.end());
			const uint64_t swept = korvi::kvf::fast_paths.scan_swept;
			const int r = scanned(t, &read);
			if (dm.ret == 0) {
				EXPECT_GT(w, 0);
				EXPECT_EQ(r, w);
				EXPECT_EQ(read, walked);
				EXPECT_EQ(korvi::kvf::fast_paths.scan_swept, swept + 1) << "not settled by the sweep";
			} else {
				EXPECT_EQ(r, dm.ret);
				EXPECT_TRUE(read.empty());
				EXPECT_LT(w, 0) << "the walk found the file sound";
				if (dm.ret == -1) {
					EXPECT_EQ(kvf_error(t), KVF_ERR_CORRUPT);
				}
			}
			kvf_close(t);
		}
	}
}

// A search reads each record as far as the records it has read took, up
// to their tailers; misses must learn that too, or a run of them reads the
// longest extent for every record it passes.
TEST_F(KvfRecords, MissesLearnHowFarARecordReaches)
{
	for (int i = 0; i < 2000; i++) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(100, 'v')), 0);
	}
	kvf_close(db);
	db = open_db();
	ASSERT_NE(db, nullptr);
	EXPECT_EQ(db->walk_extent, 0u);
	for (int i = 0; i < 50; i++) {
		EXPECT_EQ(fetch(db, "missing" + std::to_string(i)), "<none>");
	}
	EXPECT_GT(db->walk_extent, 90u);
	EXPECT_LT(db->walk_extent, 300u);
	EXPECT_EQ(fetch(db, "k1234"), std::string(100, 'v'));
}

// Stores, appends and replaces after deletes: with dead records kept, the
// purge before an allocation frees the dead records of the store's own
// chain, whose space the allocation may then take. In every layout it runs
// in: one chain or several, either byte order, dead records kept or not,
// inside transactions or not.
TEST_F(KvfRecords, StoresAfterDeletesInEveryLayout)
{
	struct layout {
		int hash;
		int flags;
		bool in_transaction;
	};
	const layout layouts[] = {
	        {1, KVF_KEEP_DEAD, false},
	        {1, KVF_KEEP_DEAD, true},
	        {7, KVF_KEEP_DEAD, false},
	        {7, KVF_KEEP_DEAD, true},
	        {1, KVF_KEEP_DEAD | KVF_BYTE_SWAPPED, false},
	        {7, KVF_KEEP_DEAD | KVF_BYTE_SWAPPED, true},
	        {1, 0, false},
	        {7, 0, true},
	        {7, KVF_BYTE_SWAPPED, false},
	        // chains mostly empty, as in a large table: searches that end
	        // at the head
	        {10007, KVF_BYTE_SWAPPED, true},
	        {10007, 0, false},
	};
	for (const layout &l : layouts) {
		const std::string what = "hash " + std::to_string(l.hash) + ", flags " + std::to_string(l.flags) +
		                         (l.in_transaction ? ", in transactions" : "");
		const std::string name = "dead" + std::to_string(&l - layouts) + ".kvf";
		kvf_context *t = open_db(name, l.hash, l.flags);
		ASSERT_NE(t, nullptr) << what;
		log_to_stderr(t);
		std::map<std::string, std::string> model;
		auto put = [&](const std::string &k, const std::string &v, int flag) {
			EXPECT_EQ(store(t, k, v, flag), 0) << what << ": " << k << " error " << kvf_error(t);
			model[k] = v;
		};
		auto begin = [&] {
			if (l.in_transaction) {
				ASSERT_EQ(kvf_transaction_start(t), 0) << what;
			}
		};
		auto end = [&] {
			if (l.in_transaction) {
				ASSERT_EQ(kvf_transaction_commit(t), 0) << what;
			}
		};
		// the smallest case: one delete, then a larger insert
		begin();
		for (int i = 0; i < 10; i++) {
			put("s" + std::to_string(i), "v" + std::to_string(i), KVF_STORE_INSERT);
		}
		ASSERT_EQ(kvf_delete(t, d("s3")), 0) << what;
		model.erase("s3");
		put("s3", std::string(300, 'x'), KVF_STORE_INSERT);
		end();
		// many records, a third of them deleted, then appends, replaces
		// small and large, and inserts
		begin();
		for (int i = 0; i < 200; i++) {
			put("k" + std::to_string(i), std::string((size_t)(i * 37 % 500) + 1, (char)('a' + i % 26)),
			    KVF_STORE_INSERT);
		}
		for (int i = 0; i < 200; i += 3) {
			ASSERT_EQ(kvf_delete(t, d("k" + std::to_string(i))), 0) << what << " k" << i;
			model.erase("k" + std::to_string(i));
		}
		end();
		begin();
		for (int i = 1; i < 200; i += 5) {
			std::string k = "k" + std::to_string(i);
			ASSERT_EQ(kvf_append(t, d(k), d(std::string(100, '+'))), 0) << what << " " << k;
			model[k] += std::string(100, '+');
		}
		put("big40", std::string(40 << 10, 'B'), KVF_STORE_REPLACE);
		put("k2", std::string(64 << 10, 'C'), KVF_STORE_REPLACE);
		for (int i = 0; i < 200; i += 3) {
			// an append may have made it again
			std::string k = "k" + std::to_string(i);
			put(k, "again", model.count(k) != 0 ? KVF_STORE_REPLACE : KVF_STORE_INSERT);
		}
		end();
		EXPECT_EQ(dump(t), model) << what;
		EXPECT_EQ(kvf_traverse(t, nullptr, nullptr), (int)model.size()) << what;
		EXPECT_EQ(kvf_check(t, nullptr, nullptr), 0) << what;
		kvf_close(t);
	}
}

// A store may take a dead record of its chain, unlink it and link it at the
// head; one a traversal stands on would then lead the traversal back to the
// head, over the records it has handed out. The callback here deletes the
// second record it is handed (left dead: the traversal stands on it, and
// the flag keeps dead records) and stores a value that would fit in it.
TEST_F(KvfRecords, TraversalIsNotLedBackByAStoreTakingItsDeadRecord)
{
	struct layout {
		const char *what;
		int flags;
		bool in_transaction;
	};
	const layout layouts[] = {
	        {"file", KVF_KEEP_DEAD, false},
	        {"file, in a transaction", KVF_KEEP_DEAD, true},
	        {"file, other byte order", KVF_KEEP_DEAD | KVF_BYTE_SWAPPED, false},
	        {"memory", KVF_KEEP_DEAD | KVF_INTERNAL, false},
	};
	for (const layout &l : layouts) {
		kvf_context *t = open_db("led" + std::to_string(&l - layouts) + ".kvf", 1, l.flags);
		ASSERT_NE(t, nullptr) << l.what;
		log_to_stderr(t);
		for (const char *k : {"a", "b", "c", "e"}) {
			ASSERT_EQ(store(t, k, std::string(100, *k)), 0) << l.what;
		}
		if (l.in_transaction) {
			ASSERT_EQ(kvf_transaction_start(t), 0) << l.what;
		}
		struct walk {
			std::vector<std::string> visits;
			bool failed = false;
		} w;
		int n = kvf_traverse(
		        t,
		        [](kvf_context *t, KVF_DATA k, KVF_DATA, void *p) {
			        auto *w = (walk *)p;
			        w->visits.emplace_back((const char *)k.dptr, k.dsize);
			        if (w->visits.size() == 2 && (kvf_delete(t, k) != 0 || store(t, "x", "small") != 0)) {
				        w->failed = true;
			        }
			        return 0;
		        },
		        &w);
		EXPECT_FALSE(w.failed) << l.what;
		EXPECT_EQ(n, (int)w.visits.size()) << l.what << ", error " << kvf_error(t);
		std::set<std::string> once(w.visits.begin(), w.visits.end());
		EXPECT_EQ(once.size(), w.visits.size()) << l.what << ": a record handed out twice";
		for (const char *k : {"a", "b", "c", "e"}) {
			EXPECT_EQ(once.count(k), 1u) << l.what << ": " << k;
		}
		if (l.in_transaction) {
			ASSERT_EQ(kvf_transaction_commit(t), 0) << l.what;
		}
		std::map<std::string, std::string> want;
		for (const char *k : {"a", "b", "c", "e"}) {
			want[k] = std::string(100, *k);
		}
		want.erase(w.visits.size() > 1 ? w.visits[1] : "");
		want["x"] = "small";
		EXPECT_EQ(dump(t), want) << l.what;
		EXPECT_EQ(kvf_check(t, nullptr, nullptr), 0) << l.what;
		kvf_close(t);
	}
}

// kvf_trans_store and kvf_trans_delete inside a transaction run as a nested
// level of it; when that level's commit fails (an earlier nested level was
// cancelled), the caller's level stays open for the caller to end.
TEST_F(KvfRecords, TransactionalChangeInASpoiltTransactionLeavesItOpen)
{
	ASSERT_EQ(store(db, "kept", "1"), 0);
	for (bool del : {false, true}) {
		ASSERT_EQ(kvf_transaction_start(db), 0);
		ASSERT_EQ(store(db, "inside", "2"), 0);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		ASSERT_EQ(kvf_transaction_cancel(db), 0);
		EXPECT_EQ(del ? kvf_trans_delete(db, d("kept")) : kvf_trans_store(db, d("t"), d("3"), KVF_STORE_INSERT),
		          -1);
		EXPECT_EQ(kvf_error(db), KVF_ERR_IO);
		// the outer transaction is still there, spoilt
		EXPECT_EQ(kvf_transaction_commit(db), -1) << del;
		EXPECT_EQ(kvf_error(db), KVF_ERR_IO) << del;
		EXPECT_EQ(kvf_transaction_cancel(db), -1) << del;
		EXPECT_EQ(kvf_error(db), KVF_ERR_EINVAL) << del;
		EXPECT_EQ(dump(db), (std::map<std::string, std::string>{{"kept", "1"}})) << del;
	}
}

// A read-only traversal refuses every write of its callback, inside a
// transaction too, where the transaction's own pages would take them.
TEST_F(KvfRecords, ReadOnlyTraversalRefusesWritesInAndOutOfTransactions)
{
	ASSERT_EQ(store(db, "r", "1"), 0);
	for (bool in_transaction : {false, true}) {
		for (int call = 0; call < 3; call++) {
			if (in_transaction) {
				ASSERT_EQ(kvf_transaction_start(db), 0);
			}
			struct ctx {
				int call;
				int r = 0;
				KVF_ERROR e = KVF_SUCCESS;
			} c{call};
			EXPECT_EQ(kvf_traverse_read(
			                  db,
			                  [](kvf_context *db, KVF_DATA k, KVF_DATA, void *p) {
				                  auto *c = (ctx *)p;
				                  c->r = c->call == 0   ? store(db, "w", "2")
				                         : c->call == 1 ? kvf_append(db, k, d("+"))
				                                        : kvf_delete(db, k);
				                  c->e = kvf_error(db);
				                  return 0;
			                  },
			                  &c),
			          1);
			EXPECT_EQ(c.r, -1) << "call " << call << (in_transaction ? " in a transaction" : "");
			EXPECT_EQ(c.e, KVF_ERR_RDONLY)
			        << "call " << call << (in_transaction ? " in a transaction" : "");
			if (in_transaction) {
				ASSERT_EQ(kvf_transaction_commit(db), 0);
			}
			EXPECT_EQ(dump(db), (std::map<std::string, std::string>{{"r", "1"}}));
		}
	}
}

// A close inside nested transactions cancels all of them: the file is as it
// was, and (what the sanitizer build's leak check sees) none of their memory
// is left behind.
TEST_F(KvfRecords, CloseInsideNestedTransactionsCancelsThemAll)
{
	kvf_context *t = open_db("nest.kvf");
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(store(t, "kept", "1"), 0);
	kvf_close(t);
	for (int depth = 1; depth <= 3; depth++) {
		t = open_db("nest.kvf");
		ASSERT_NE(t, nullptr);
		for (int i = 0; i < depth; i++) {
			ASSERT_EQ(kvf_transaction_start(t), 0);
			ASSERT_EQ(store(t, "n" + std::to_string(i), std::string(5000, 'n')), 0);
		}
		EXPECT_EQ(kvf_close(t), 0);
		t = open_db("nest.kvf");
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(dump(t), (std::map<std::string, std::string>{{"kept", "1"}})) << "depth " << depth;
		EXPECT_EQ(kvf_check(t, nullptr, nullptr), 0);
		kvf_close(t);
	}
}
