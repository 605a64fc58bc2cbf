// The orders in which a program takes the kvf locks are its own: whatever
// it holds, a further lock call, store or traversal returns a status (a
// cycle with another process is the kernel's EDEADLK, told as
// KVF_ERR_LOCK), never an abort.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>

#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"
#include "db/support/kvf_lock_ops.h"
#include "common/proc_locks.h"

using namespace kvftest;

class KvfLocks : public KvfTest {};

// Two keys in different chains of a 131-chain file.
static const char *const key_a = "a";
static const char *const key_b = "b";

TEST_F(KvfLocks, ASecondLockUnderAHeldOneIsTheCallersOrder)
{
	struct {
		const char *name;
		int (*first)(kvf_context *);
		int (*second)(kvf_context *);
	} cases[] = {
	        {"chain lock, then another chain", [](kvf_context *db) { return kvf_chainlock(db, d(key_a)); },
	         [](kvf_context *db) { return kvf_chainlock(db, d(key_b)); }},
	        {"chain lock, then a store in another chain",
	         [](kvf_context *db) { return kvf_chainlock(db, d(key_a)); },
	         [](kvf_context *db) { return store(db, key_b, "2"); }},
	        {"chain read lock, then a delete in another chain",
	         [](kvf_context *db) { return kvf_chainlock_read(db, d(key_a)); },
	         [](kvf_context *db) { return kvf_delete(db, d(key_b)); }},
	        {"chain lock, then a read traversal",
	         [](kvf_context *db) { return kvf_chainlock(db, d(key_a)); },
	         [](kvf_context *db) { return kvf_traverse_read(db, nullptr, nullptr) >= 0 ? 0 : -1; }},
	        {"chain lock, then a writing traversal",
	         [](kvf_context *db) { return kvf_chainlock(db, d(key_a)); },
	         [](kvf_context *db) { return kvf_traverse(db, nullptr, nullptr) >= 0 ? 0 : -1; }},
	        {"free-list lock, then a store", [](kvf_context *db) { return kvf_lock(db, -1, F_WRLCK); },
	         [](kvf_context *db) { return store(db, key_b, "2"); }},
	        {"all-record read lock, then the transaction lock", [](kvf_context *db) { return kvf_lockall_read(db); },
	         [](kvf_context *db) { return kvf_transaction_lock(db, F_RDLCK, KVF_LOCK_WAIT); }},
	        {"sequence-number lock, then a store",
	         [](kvf_context *db) { return kvf_nest_lock(db, 48, F_WRLCK, KVF_LOCK_WAIT); },
	         [](kvf_context *db) { return store(db, key_b, "2"); }},
	        {"open lock, then a chain", [](kvf_context *db) { return kvf_nest_lock(db, 0, F_WRLCK, KVF_LOCK_WAIT); },
	         [](kvf_context *db) { return kvf_chainlock(db, d(key_b)); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kvf_context *db = open_db("o.kvf", 131);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, key_a, "1"), 0);
		ASSERT_EQ(store(db, key_b, "1"), 0);
		ASSERT_EQ(c.first(db), 0);
		// alone in the file, nothing stands in the way
		EXPECT_EQ(c.second(db), 0);
		kvf_close(db);
		unlink(path("o.kvf").c_str());
	}
}

// A callback that counts again the lock its call holds for it keeps that
// count once the call has let go of its own: the lock is the caller's from
// then on, and a later wait under it is the caller's order too.
TEST_F(KvfLocks, ALockACallbackCountsAgainIsTheCallersAfterTheCall)
{
	static const KVF_DATA ka = {(unsigned char *)"a", 1};
	struct {
		const char *name;
		int (*call)(kvf_context *);
		int (*release)(kvf_context *);
	} cases[] = {
	        {"a parser reads the chain again",
	         [](kvf_context *db) {
		         return kvf_parse_record(
		                 db, ka, [](KVF_DATA, KVF_DATA, void *p) { return kvf_chainlock_read((kvf_context *)p, ka); },
		                 db);
	         },
	         [](kvf_context *db) { return kvf_chainunlock_read(db, ka); }},
	        {"a writing traversal's callback locks the chain again",
	         [](kvf_context *db) {
		         int rc = kvf_traverse(
		                 db,
		                 [](kvf_context *h, KVF_DATA key, KVF_DATA, void *) {
			                 return key.dsize == 1 && key.dptr[0] == 'a' ? kvf_chainlock(h, ka) : 0;
		                 },
		                 nullptr);
		         return rc >= 0 ? 0 : -1;
	         },
	         [](kvf_context *db) { return kvf_chainunlock(db, ka); }},
	        {"a read traversal's callback reads the chain again",
	         [](kvf_context *db) {
		         int rc = kvf_traverse_read(
		                 db,
		                 [](kvf_context *h, KVF_DATA key, KVF_DATA, void *) {
			                 return key.dsize == 1 && key.dptr[0] == 'a' ? kvf_chainlock_read(h, ka) : 0;
		                 },
		                 nullptr);
		         return rc >= 0 ? 0 : -1;
	         },
	         [](kvf_context *db) { return kvf_chainunlock_read(db, ka); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kvf_context *db = open_db("c.kvf", 131);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, key_a, "1"), 0);
		ASSERT_EQ(store(db, key_b, "1"), 0);
		ASSERT_EQ(c.call(db), 0);
		// each waits for a lock while the chain of a is held
		EXPECT_EQ(kvf_chainlock(db, d(key_b)), 0);
		EXPECT_EQ(kvf_chainunlock(db, d(key_b)), 0);
		EXPECT_GE(kvf_traverse(db, nullptr, nullptr), -1);
		EXPECT_EQ(store(db, key_b, "2"), 0);
		EXPECT_EQ(c.release(db), 0);
		EXPECT_FALSE(kvf_have_extra_locks(db));
		kvf_close(db);
		unlink(path("c.kvf").c_str());
	}
}

// What the engine holds for itself while the caller's code runs (a
// transaction's locks between its calls, a traversal's transaction lock,
// a parser's chain, a check's all-record lock) is not the caller's to let
// go: an unlock that would take such a count fails with KVF_ERR_LOCK and
// takes nothing, and the holder ends as it would have. Counts the caller
// added on top stay its own.
namespace {
struct outcome {
	int rc = 0;
	int e = KVF_SUCCESS;
	int calls = 0;
};
outcome seen;     // of the unlock the case makes (once)
kvf_context *cur; // the case's handle, for callbacks that are given none
void noted(int rc)
{
	seen = {rc, kvf_error(cur), seen.calls + 1};
}
uint32_t chain_lock_of(kvf_context *db, const char *key)
{
	KVF_DATA k = {(unsigned char *)key, strlen(key)};
	return korvi::kvf::lock_offset((int)korvi::kvf::bucket(db, db->hash_fn(&k)));
}
} // namespace

TEST_F(KvfLocks, AnUnlockNeverTakesWhatTheEngineHoldsForItself)
{
	struct {
		const char *name;
		void (*run)(kvf_context *);
		const char *value; // of key a afterwards
		bool refused = true;
	} cases[] = {
	        {"the all-record lock of a prepared commit",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         ASSERT_EQ(kvf_transaction_prepare_commit(db), 0);
		         noted(kvf_unlockall(db));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"the upgradable all-record lock, released for reading",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         noted(kvf_unlockall_read(db));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"the all-record lock of a transaction, unmarked",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         noted(kvf_lockall_unmark(db));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"a count the caller added to the all-record lock, then the transaction's",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(kvf_lockall(db), 0);
		         EXPECT_EQ(kvf_unlockall(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         noted(kvf_unlockall(db));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"the transaction lock of a transaction",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         noted(kvf_transaction_unlock(db, F_WRLCK));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"a count the caller added to the transaction lock, then the transaction's by offset",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(kvf_transaction_lock(db, F_WRLCK, KVF_LOCK_WAIT), 0);
		         EXPECT_EQ(kvf_transaction_unlock(db, F_WRLCK), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         noted(kvf_nest_unlock(db, 8, F_WRLCK, false));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"the transaction lock of a transaction, unmarked",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         noted(kvf_transaction_write_lock_unmark(db));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"the open lock of a prepared commit",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         ASSERT_EQ(kvf_transaction_prepare_commit(db), 0);
		         noted(kvf_nest_unlock(db, 0, F_WRLCK, false));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"a prepared commit's locks, the caller releasing all it holds",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         ASSERT_EQ(kvf_transaction_prepare_commit(db), 0);
		         kvf_release_transaction_locks(db);
		         noted(kvf_unlockall(db));
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2"},
	        {"a writing traversal's transaction lock, then the next chain",
	         [](kvf_context *db) {
		         EXPECT_EQ(kvf_traverse(
		                           db,
		                           [](kvf_context *h, KVF_DATA, KVF_DATA, void *) {
			                           if (seen.calls == 0) {
				                           noted(kvf_transaction_unlock(h, F_WRLCK));
			                           }
			                           return 0;
		                           },
		                           nullptr),
		                   2);
	         },
	         "1"},
	        {"a read traversal's transaction lock",
	         [](kvf_context *db) {
		         EXPECT_EQ(kvf_traverse_read(
		                           db,
		                           [](kvf_context *h, KVF_DATA, KVF_DATA, void *) {
			                           if (seen.calls == 0) {
				                           noted(kvf_transaction_unlock(h, F_RDLCK));
			                           }
			                           return 0;
		                           },
		                           nullptr),
		                   2);
	         },
	         "1"},
	        {"a parser's chain",
	         [](kvf_context *db) {
		         EXPECT_EQ(kvf_parse_record(
		                           db, d(key_a),
		                           [](KVF_DATA, KVF_DATA, void *) {
			                           noted(kvf_chainunlock_read(cur, d(key_a)));
			                           return 0;
		                           },
		                           nullptr),
		                   0);
	         },
	         "1"},
	        {"a chain the caller counts under a transaction, which the parser's search does not",
	         [](kvf_context *db) {
		         ASSERT_EQ(kvf_transaction_start(db), 0);
		         ASSERT_EQ(store(db, key_a, "2"), 0);
		         ASSERT_EQ(kvf_nest_lock(db, chain_lock_of(db, key_a), F_RDLCK, KVF_LOCK_WAIT), 0);
		         EXPECT_EQ(kvf_parse_record(
		                           db, d(key_a),
		                           [](KVF_DATA, KVF_DATA, void *) {
			                           noted(kvf_nest_unlock(cur, chain_lock_of(cur, key_a), F_RDLCK, false));
			                           return 0;
		                           },
		                           nullptr),
		                   0);
		         EXPECT_EQ(kvf_transaction_commit(db), 0);
	         },
	         "2", false},
	        {"a check's all-record lock",
	         [](kvf_context *db) {
		         EXPECT_EQ(kvf_check(
		                           db,
		                           [](KVF_DATA, KVF_DATA, void *) {
			                           if (seen.calls == 0) {
				                           noted(kvf_unlockall_read(cur));
			                           }
			                           return 0;
		                           },
		                           nullptr),
		                   0);
	         },
	         "1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kvf_context *db = open_db("e.kvf", 131);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, key_a, "1"), 0);
		ASSERT_EQ(store(db, key_b, "1"), 0);
		cur = db;
		seen = {};
		c.run(db);
		EXPECT_EQ(seen.calls, 1);
		if (c.refused) {
			EXPECT_EQ(seen.rc, -1);
			EXPECT_EQ(seen.e, KVF_ERR_LOCK);
		} else {
			EXPECT_EQ(seen.rc, 0);
		}
		EXPECT_EQ(db->transaction, nullptr);
		EXPECT_FALSE(kvf_have_extra_locks(db));
		EXPECT_EQ(db->allrecord_lock.count, 0u);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		EXPECT_EQ(fetch(db, key_a), c.value);
		kvf_close(db);
		unlink(path("e.kvf").c_str());
		unlink((path("e.kvf") + "_AL").c_str());
	}
}

// Random lock sequences, each in a fresh file of a few chains (keys share
// chains) or many: none may stop the process, each call gives a status,
// and what the sequence leaves passes the check.
TEST_F(KvfLocks, RandomSequencesGiveStatuses)
{
	std::mt19937 rng(146);
	for (int hash : {3, 131}) {
		for (int n = 0; n < 1500; n++) {
			kvf_context *db = open_db("r.kvf", hash);
			ASSERT_NE(db, nullptr);
			std::vector<uint8_t> bytes(2 * (4 + rng() % 40));
			for (auto &b : bytes) {
				b = (uint8_t)rng();
			}
			log_to_stderr(db);
			kvflocks::ops o(db, bytes.data(), bytes.size());
			bool ok = o.run();
			EXPECT_TRUE(ok) << "hash " << hash << " sequence " << n << ": " << o.failure;
			kvf_close(db);
			unlink(path("r.kvf").c_str());
			unlink((path("r.kvf") + "_AL").c_str());
			if (!ok) {
				return;
			}
		}
	}
}

// Two processes closing a cycle: each holds one chain and asks for the
// other's. The kernel refuses the request that closes it (EDEADLK); the
// call that made it fails with KVF_ERR_LOCK, and the other process gets its
// lock once the first lets go.
TEST_F(KvfLocks, ACycleWithAnotherProcessIsTheKernelsRefusal)
{
	kvf_close(open_db("c.kvf", 131));
	int ready[2], go[2], result[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(go), 0);
	ASSERT_EQ(pipe(result), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		char c = 'n';
		kvf_context *c2 = kvf_open(path("c.kvf").c_str(), 0, 0, O_RDWR, 0600);
		if (c2 != nullptr && kvf_chainlock(c2, d(key_b)) == 0) {
			c = 'y';
		}
		if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) {
			_exit(1);
		}
		// waits for the parent's chain
		c = kvf_chainlock(c2, d(key_a)) == 0 ? 'y' : 'n';
		if (write(result[1], &c, 1) != 1) {
			_exit(1);
		}
		_exit(0);
	}
	close(ready[1]);
	close(go[0]);
	close(result[1]);
	kvf_context *db = open_db("c.kvf", 131);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_chainlock(db, d(key_a)), 0);
	char c = 0;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	ASSERT_EQ(c, 'y');
	ASSERT_EQ(write(go[1], "g", 1), 1);
	struct stat st;
	ASSERT_EQ(stat(path("c.kvf").c_str(), &st), 0);
	while (!korvi::test::waits_for_lock(pid, st.st_ino)) {
		sched_yield();
	}
	EXPECT_EQ(kvf_chainlock(db, d(key_b)), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_LOCK);
	// the handle is as before: it holds its own chain, and can use it
	EXPECT_EQ(store(db, key_a, "mine"), 0);
	EXPECT_EQ(kvf_chainunlock(db, d(key_a)), 0);
	ASSERT_EQ(read(result[0], &c, 1), 1);
	EXPECT_EQ(c, 'y');
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_FALSE(kvf_have_extra_locks(db));
	EXPECT_EQ(fetch(db, key_a), "mine");
	kvf_close(db);
	for (int fd : {ready[0], go[1], result[0]}) {
		close(fd);
	}
}

// A change outside a transaction holds the free-list lock from its first
// write to its end; when it cannot have it (the caller holds it for
// reading) it fails before it writes anything.
TEST_F(KvfLocks, AChangeThatCannotLockTheFreeListWritesNothing)
{
	kvf_context *db = open_db("f.kvf", 131);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, key_a, "1"), 0);
	ASSERT_EQ(store(db, key_b, "2"), 0);
	ASSERT_EQ(kvf_lock(db, -1, F_RDLCK), 0);
	EXPECT_EQ(kvf_delete(db, d(key_a)), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_LOCK);
	EXPECT_EQ(store(db, key_b, std::string(100, 'x')), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_LOCK);
	EXPECT_EQ(kvf_append(db, d(key_b), d("3")), -1);
	EXPECT_EQ(kvf_error(db), KVF_ERR_LOCK);
	ASSERT_EQ(kvf_unlock(db, -1, F_RDLCK), 0);
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	EXPECT_EQ(fetch(db, key_a), "1");
	EXPECT_EQ(fetch(db, key_b), "2");
	kvf_close(db);
}

// Ending a transaction releases every lock of the handle; inside a
// traversal of it that would leave the walk without its locks, so the
// outermost level ends only once the traversal is over.
TEST_F(KvfLocks, ATransactionDoesNotEndInsideItsTraversal)
{
	kvf_context *db = open_db("t.kvf", 131);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, key_a, "1"), 0);
	ASSERT_EQ(store(db, key_b, "2"), 0);
	for (auto end : {kvf_transaction_commit, kvf_transaction_prepare_commit, kvf_transaction_cancel}) {
		for (bool writing : {true, false}) {
			ASSERT_EQ(kvf_transaction_start(db), 0);
			ASSERT_EQ(store(db, "c", "3"), 0);
			struct ctx {
				int (*end)(kvf_context *);
				int rc, e;
			} c = {end, 0, 0};
			auto fn = [](kvf_context *h, KVF_DATA, KVF_DATA, void *p) {
				auto *cx = (ctx *)p;
				cx->rc = cx->end(h);
				cx->e = kvf_error(h);
				return 0;
			};
			EXPECT_EQ(writing ? kvf_traverse(db, fn, &c) : kvf_traverse_read(db, fn, &c), 3);
			EXPECT_EQ(c.rc, -1);
			EXPECT_EQ(c.e, KVF_ERR_LOCK);
			ASSERT_NE(db->transaction, nullptr);
			EXPECT_EQ(kvf_transaction_commit(db), 0);
			EXPECT_EQ(fetch(db, "c"), "3");
			ASSERT_EQ(kvf_delete(db, d("c")), 0);
		}
	}
	EXPECT_FALSE(kvf_have_extra_locks(db));
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}
