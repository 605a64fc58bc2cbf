// The in-memory back-end against std::map under random operations, its
// traversal-list rules while the callback changes records, and the read
// cache's answers before and after the backing database changes (also from
// another process).
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "db/wrap/dbwrap_private.h"
#include "db_wrap/dbwrap_fixture.h"

using namespace dbwtest;

namespace {

TEST_F(DbwrapTest, RbtMatchesMapUnderRandomOperations)
{
	db_context *db = db_open_rbt(mem);
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> model;
	std::mt19937 rng(1234);
	auto random_key = [&] {
		// Short keys over a small alphabet: prefixes of each other and
		// repeats are common.
		std::string k(rng() % 4, 'a');
		for (auto &c : k) {
			c = (char)('a' + rng() % 3);
		}
		return k;
	};
	for (int op = 0; op < 20000; op++) {
		std::string k = random_key();
		switch (rng() % 5) {
		case 0:
		case 1: {
			std::string v(rng() % 40, (char)('A' + rng() % 26));
			ASSERT_TRUE(NT_STATUS_IS_OK(store(db, k, v)));
			model[k] = v;
			break;
		}
		case 2:
			ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_delete(db, d(k))));
			model.erase(k);
			break;
		case 3: {
			NTSTATUS st;
			std::string got = fetch(db, k, &st);
			auto it = model.find(k);
			if (it == model.end()) {
				ASSERT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NOT_FOUND)) << k;
			} else {
				ASSERT_EQ(got, it->second) << k;
			}
			ASSERT_EQ(dbwrap_exists(db, d(k)), it != model.end()) << k;
			break;
		}
		case 4:
			if (op % 50 == 0) {
				ASSERT_EQ(dump(db), model) << "after operation " << op;
			}
			break;
		}
	}
	EXPECT_EQ(dump(db), model);
	EXPECT_EQ(dbwrap_wipe(db), 0);
	EXPECT_TRUE(dump(db).empty());
}

TEST_F(DbwrapTest, RbtKeysArePrefixDistinct)
{
	db_context *db = db_open_rbt(mem);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "abc", "3")));
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "ab", "2")));
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, std::string("ab\0", 3), "z")));
	EXPECT_EQ(fetch(db, "ab"), "2");
	EXPECT_EQ(fetch(db, "abc"), "3");
	EXPECT_EQ(fetch(db, std::string("ab\0", 3)), "z");
	EXPECT_EQ(fetch(db, "a"), "<none>");
	EXPECT_EQ(dump(db).size(), 3u);
}

struct walk_state {
	std::multiset<std::string> seen;
	std::string grow;
	std::string remove;
};

TEST_F(DbwrapTest, RbtWritableWalkWhileRecordsChange)
{
	db_context *db = db_open_rbt(mem);
	std::set<std::string> keys;
	for (int i = 0; i < 64; i++) {
		std::string k = "k" + std::to_string(i * 37 % 64);
		keys.insert(k);
		ASSERT_TRUE(NT_STATUS_IS_OK(store(db, k, "v")));
	}

	// Every callback grows its own record (moving it to a new node) and
	// the in-place store of a shorter value keeps its node: every record
	// is still visited, the current one at most twice.
	walk_state ws;
	int count = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse(
	        db,
	        [](db_record *rec, void *p) {
		        auto *w = (walk_state *)p;
		        std::string k = str(dbwrap_record_get_key(rec));
		        w->seen.insert(k);
		        if (w->seen.count(k) == 1) {
			        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(rec, d(std::string(100, 'L')), 0)));
			        EXPECT_EQ(str(dbwrap_record_get_key(rec)), k);
			        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(rec, d(std::string(50, 'S')), 0)));
		        }
		        return 0;
	        },
	        &ws, &count)));
	for (const auto &k : keys) {
		EXPECT_GE(ws.seen.count(k), 1u) << k;
		EXPECT_LE(ws.seen.count(k), 2u) << k;
	}
	for (const auto &[k, v] : dump(db)) {
		EXPECT_EQ(v, std::string(50, 'S')) << k;
	}

	// Deleting the current record continues with its successor; deleting
	// a record further on skips only that one.
	ws = walk_state{};
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse(
	        db,
	        [](db_record *rec, void *p) {
		        auto *w = (walk_state *)p;
		        std::string k = str(dbwrap_record_get_key(rec));
		        w->seen.insert(k);
		        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_delete(rec)));
		        if (w->remove.empty()) {
			        w->remove = k == "k5" ? "k6" : "k5";
			        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_delete(dbwrap_record_get_db(rec), d(w->remove))));
		        }
		        return 0;
	        },
	        &ws, &count)));
	EXPECT_EQ(count, 63);
	EXPECT_EQ(ws.seen.size(), 63u);
	EXPECT_EQ(ws.seen.count(ws.remove), 0u);
	EXPECT_TRUE(dump(db).empty());
}

TEST_F(DbwrapTest, RbtReadWalkRefusesChangesAndNesting)
{
	db_context *db = db_open_rbt(mem);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "a", "1")));
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "b", "2")));
	int count = 0;
	// Inside a read walk a fetched record cannot change, and a writable
	// walk becomes a read walk.
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse_read(
	        db,
	        [](db_record *rec, void *) {
		        db_context *rdb = dbwrap_record_get_db(rec);
		        EXPECT_TRUE(NT_STATUS_EQUAL(store(rdb, "c", "3"), NT_STATUS_MEDIA_WRITE_PROTECTED));
		        EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_delete(rdb, d("a")), NT_STATUS_MEDIA_WRITE_PROTECTED));
		        int inner = 0;
		        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse(
		                rdb,
		                [](db_record *r, void *) {
			                return NT_STATUS_EQUAL(dbwrap_record_store(r, d("x"), 0),
			                                       NT_STATUS_MEDIA_WRITE_PROTECTED)
			                               ? 0
			                               : 1;
		                },
		                nullptr, &inner)));
		        EXPECT_EQ(inner, 2);
		        return 0;
	        },
	        nullptr, &count)));
	EXPECT_EQ(count, 2);
	// A writable walk inside a writable walk is refused.
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse(
	        db,
	        [](db_record *rec, void *) {
		        dbwrap_traverse_fn inner = [](db_record *, void *) { return 0; };
		        EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_traverse(dbwrap_record_get_db(rec), inner, nullptr, nullptr),
		                                    NT_STATUS_INTERNAL_DB_CORRUPTION));
		        EXPECT_TRUE(
		                NT_STATUS_EQUAL(dbwrap_traverse(dbwrap_record_get_db(rec), nullptr, nullptr, nullptr),
		                                NT_STATUS_INVALID_PARAMETER));
		        return 0;
	        },
	        nullptr, &count)));
	EXPECT_EQ(dump(db), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// A fetched record holds its key: a second one of the key, absent or
// present, is refused as a failed lock until the first is freed; other
// keys are not held.
TEST_F(DbwrapTest, RbtFetchedRecordHoldsItsKey)
{
	db_context *db = db_open_rbt(mem);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "present", "old")));
	for (const char *key : {"absent", "present"}) {
		SCOPED_TRACE(key);
		db_record *first = dbwrap_fetch_locked(db, mem, d(key));
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(dbwrap_fetch_locked(db, mem, d(key)), nullptr);
		EXPECT_FALSE(NT_STATUS_IS_OK(store(db, key, "by another")));
		EXPECT_TRUE(NT_STATUS_IS_OK(store(db, "other", "o")));
		// A value larger than the stored one moves the record to a new node.
		ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(first, d(std::string(64, 'F')), 0)));
		EXPECT_FALSE(NT_STATUS_IS_OK(dbwrap_delete(db, d(key))));
		hpool_free(first);
		db_record *second = dbwrap_fetch_locked(db, mem, d(key));
		ASSERT_NE(second, nullptr);
		EXPECT_EQ(str(dbwrap_record_get_value(second)), std::string(64, 'F'));
		ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(second, d("second"), 0)));
		hpool_free(second);
		EXPECT_EQ(fetch(db, key), "second");
	}
	EXPECT_EQ(dump(db).size(), 3u);

	// A record that outlives its database leaves nothing behind.
	HPOOL_CTX *rec_mem = hpool_new(nullptr);
	db_context *gone = db_open_rbt(mem);
	ASSERT_NE(dbwrap_fetch_locked(gone, rec_mem, d("k")), nullptr);
	hpool_free(gone);
	hpool_free(rec_mem);
}

// A wipe would free the nodes a walk or a fetched record points into: it
// is refused until they are done, and then empties the database.
TEST_F(DbwrapTest, RbtWipeWaitsForWalksAndRecords)
{
	db_context *db = db_open_rbt(mem);
	for (const char *k : {"a", "b", "c"}) {
		ASSERT_TRUE(NT_STATUS_IS_OK(store(db, k, "v")));
	}
	auto wipe_inside = [](db_record *rec, void *p) {
		EXPECT_EQ(dbwrap_wipe(dbwrap_record_get_db(rec)), -1);
		++*(int *)p;
		return 0;
	};
	int calls = 0, count = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse(db, wipe_inside, &calls, &count)));
	EXPECT_EQ(count, 3);
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse_read(db, wipe_inside, &calls, &count)));
	EXPECT_EQ(count, 3);
	EXPECT_EQ(calls, 6);

	db_record *rec = dbwrap_fetch_locked(db, mem, d("b"));
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(dbwrap_wipe(db), -1);
	EXPECT_EQ(str(dbwrap_record_get_value(rec)), "v");
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(rec, d("longer value"), 0)));
	hpool_free(rec);
	EXPECT_EQ(dump(db), (std::map<std::string, std::string>{{"a", "v"}, {"b", "longer value"}, {"c", "v"}}));
	EXPECT_EQ(dbwrap_wipe(db), 0);
	EXPECT_TRUE(dump(db).empty());
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "a", "again")));
	EXPECT_EQ(fetch(db, "a"), "again");
}

// A writable walk's callback may change the record it stands on through a
// record of its own: the walk goes on from where it stood, its record still
// reads the key, and every other record is visited once.
TEST_F(DbwrapTest, RbtWalkSurvivesItsKeyChangedByAnotherRecord)
{
	enum change { grow, shrink, remove_it, grow_then_remove, grow_twice };
	for (change how : {grow, shrink, remove_it, grow_then_remove, grow_twice}) {
		SCOPED_TRACE((int)how);
		db_context *db = db_open_rbt(mem);
		for (const char *k : {"a", "b", "c", "d"}) {
			ASSERT_TRUE(NT_STATUS_IS_OK(store(db, k, "v")));
		}
		struct walk_state {
			change how;
			HPOOL_CTX *mem;
			std::multiset<std::string> seen;
			bool changed = false;
		} st{how, mem, {}};
		auto cb = [](db_record *rec, void *p) {
			auto *s = (walk_state *)p;
			std::string key = str(dbwrap_record_get_key(rec));
			s->seen.insert(key);
			if (key != "b" || s->changed) {
				return 0;
			}
			s->changed = true;
			db_context *db = dbwrap_record_get_db(rec);
			int stores = s->how == grow_twice ? 2 : s->how == remove_it ? 0 : 1;
			for (int i = 0; i < stores; i++) {
				db_record *other = dbwrap_fetch_locked(db, s->mem, d("b"));
				EXPECT_NE(other, nullptr);
				std::string v = s->how == shrink ? "" : std::string(64 << i, 'G');
				EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(other, d(v), 0)));
				hpool_free(other);
			}
			if (s->how == remove_it || s->how == grow_then_remove) {
				db_record *other = dbwrap_fetch_locked(db, s->mem, d("b"));
				EXPECT_NE(other, nullptr);
				EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_delete(other)));
				hpool_free(other);
			}
			// The walk's own record still views its key.
			EXPECT_EQ(str(dbwrap_record_get_key(rec)), "b");
			return 0;
		};
		int count = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse(db, cb, &st, &count)));
		for (const char *k : {"a", "c", "d"}) {
			EXPECT_EQ(st.seen.count(k), 1u) << k;
		}
		std::map<std::string, std::string> want = {{"a", "v"}, {"c", "v"}, {"d", "v"}};
		if (how == grow || how == grow_twice) {
			want["b"] = std::string(how == grow ? 64 : 128, 'G');
		} else if (how == shrink) {
			want["b"] = "";
		}
		EXPECT_EQ(dump(db), want);
		hpool_free(db);
	}
}

TEST_F(DbwrapTest, RbtIdIsTheObjectAddress)
{
	db_context *db = db_open_rbt(mem);
	uint8_t id[sizeof(void *)] = {};
	EXPECT_EQ(dbwrap_db_id(db, id, 1), sizeof(void *));
	EXPECT_EQ(dbwrap_db_id(db, id, sizeof(id)), sizeof(void *));
	void *p;
	memcpy(&p, id, sizeof(p));
	EXPECT_EQ(p, (void *)db);
	EXPECT_EQ(dbwrap_get_seqnum(db), 0);
}

// Counts the reads that reach the backing database.
struct counting_backing {
	NTSTATUS (*parse)(db_context *, KVF_DATA, dbwrap_parser_fn, void *);
	int reads = 0;
};
counting_backing counter;

NTSTATUS counted_parse(db_context *db, KVF_DATA key, dbwrap_parser_fn fn, void *p)
{
	counter.reads++;
	return counter.parse(db, key, fn, p);
}

TEST_F(DbwrapTest, CacheAnswersUntilTheSequenceNumberMoves)
{
	db_context *backing = open_kvf();
	ASSERT_NE(backing, nullptr);
	counter = counting_backing{backing->parse_record};
	backing->parse_record = counted_parse;
	ASSERT_TRUE(NT_STATUS_IS_OK(store(backing, "present", "p")));
	db_context *cache = db_open_cache(mem, backing);
	ASSERT_NE(cache, nullptr);
	EXPECT_STREQ(dbwrap_name(cache), dbwrap_name(backing));
	EXPECT_EQ(hpool_parent(backing), cache->private_data);

	NTSTATUS st;
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(fetch(cache, "present"), "p");
		EXPECT_EQ(fetch(cache, "missing", &st), "<none>");
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NOT_FOUND));
		EXPECT_FALSE(dbwrap_exists(cache, d("missing")));
	}
	EXPECT_EQ(counter.reads, 2);

	// A write to the backing database (not through the cache) moves its
	// number: the key cached as missing is found at the next read.
	int before = dbwrap_get_seqnum(cache);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(backing, "missing", "now")));
	EXPECT_NE(dbwrap_get_seqnum(cache), before);
	EXPECT_EQ(fetch(cache, "missing"), "now");
	EXPECT_TRUE(dbwrap_exists(cache, d("missing")));
	EXPECT_EQ(counter.reads, 3);
}

TEST_F(DbwrapTest, CacheSeesAnotherProcessStore)
{
	db_context *cache = db_open_cache(mem, open_kvf());
	ASSERT_NE(cache, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(cache, "k", "old")));
	EXPECT_EQ(fetch(cache, "k"), "old");
	EXPECT_EQ(fetch(cache, "gone"), "<none>");

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// A handle of its own, as another program would open it.
		HPOOL_CTX *m = hpool_new(nullptr);
		db_context *other = db_open_kvf(m, dir.file("t.kvf").c_str(), 0, KVF_KEEP_SEQUENCE, O_RDWR, 0,
		                                DBWRAP_LOCK_ORDER_NONE, 0);
		bool ok = other && NT_STATUS_IS_OK(store(other, "k", "new")) &&
		          NT_STATUS_IS_OK(store(other, "gone", "here"));
		_exit(ok ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(fetch(cache, "k"), "new");
	EXPECT_EQ(fetch(cache, "gone"), "here");
}

} // namespace
