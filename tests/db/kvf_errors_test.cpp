// The one error channel of a handle: every call that fails leaves its reason
// in kvf_error, whatever the code was before, and an open that fails says
// why in errno.
#include <sys/wait.h>

#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

namespace {

struct failure_case {
	const char *name;
	bool read_only; // run on a read-only handle of the file
	// Brings the handle to the state the failing call needs (may be null).
	void (*setup)(kvf_context *);
	// The call under test: true when it reported a failure.
	bool (*fails)(kvf_context *);
	enum KVF_ERROR code;
};

int store_in_traverse(kvf_context *db, KVF_DATA, KVF_DATA, void *ret)
{
	*(int *)ret = store(db, "other", "x");
	return 1;
}

// The wipe failed and the record is still there (its code kept for the
// check after this).
bool wiped_nothing(kvf_context *db)
{
	int r = kvf_wipe_all(db);
	enum KVF_ERROR e = db->ecode;
	bool kept = fetch(db, "k") == "v";
	db->ecode = e;
	return r == -1 && kept;
}

const KVF_DATA no_bytes = {nullptr, 5};

const failure_case cases[] = {
        {"fetch of an absent key", false, nullptr, [](kvf_context *db) { return fetch(db, "none") == "<none>"; },
         KVF_ERR_NOEXIST},
        {"parse of an absent key", false, nullptr,
         [](kvf_context *db) {
	         return kvf_parse_record(db, d("none"), [](KVF_DATA, KVF_DATA, void *) { return 0; }, nullptr) == -1;
         },
         KVF_ERR_NOEXIST},
        {"delete of an absent key", false, nullptr, [](kvf_context *db) { return kvf_delete(db, d("none")) == -1; },
         KVF_ERR_NOEXIST},
        {"insert over an existing key", false, nullptr,
         [](kvf_context *db) { return store(db, "k", "v", KVF_STORE_INSERT) == -1; }, KVF_ERR_EXISTS},
        {"modify of an absent key", false, nullptr,
         [](kvf_context *db) { return store(db, "none", "v", KVF_STORE_MODIFY) == -1; }, KVF_ERR_NOEXIST},
        {"store on a read-only handle", true, nullptr, [](kvf_context *db) { return store(db, "k", "w") == -1; },
         KVF_ERR_RDONLY},
        {"append on a read-only handle", true, nullptr,
         [](kvf_context *db) { return kvf_append(db, d("k"), d("w")) == -1; }, KVF_ERR_RDONLY},
        {"delete on a read-only handle", true, nullptr, [](kvf_context *db) { return kvf_delete(db, d("k")) == -1; },
         KVF_ERR_RDONLY},
        // the whole-file lock the wipe takes first is refused as a lock
        {"wipe on a read-only handle", true, nullptr, [](kvf_context *db) { return kvf_wipe_all(db) == -1; },
         KVF_ERR_LOCK},
        // under a lock the caller holds that the whole-file write lock
        // cannot join, the wipe is refused before it writes anything
        {"wipe with a chain locked", false, [](kvf_context *db) { ASSERT_EQ(kvf_chainlock(db, d("k")), 0); },
         wiped_nothing, KVF_ERR_LOCK},
        {"wipe under the whole-file read lock", false, [](kvf_context *db) { ASSERT_EQ(kvf_lockall_read(db), 0); },
         wiped_nothing, KVF_ERR_LOCK},
        {"transaction on a read-only handle", true, nullptr,
         [](kvf_context *db) { return kvf_transaction_start(db) == -1; }, KVF_ERR_EINVAL},
        {"store inside a read traverse", false, nullptr,
         [](kvf_context *db) {
	         int ret = 0;
	         kvf_traverse_read(db, store_in_traverse, &ret);
	         return ret == -1;
         },
         KVF_ERR_RDONLY},
        {"commit without a transaction", false, nullptr,
         [](kvf_context *db) { return kvf_transaction_commit(db) == -1; }, KVF_ERR_EINVAL},
        {"prepare without a transaction", false, nullptr,
         [](kvf_context *db) { return kvf_transaction_prepare_commit(db) == -1; }, KVF_ERR_EINVAL},
        {"cancel without a transaction", false, nullptr,
         [](kvf_context *db) { return kvf_transaction_cancel(db) == -1; }, KVF_ERR_EINVAL},
        {"nested start where nesting is off", false,
         [](kvf_context *db) {
	         kvf_remove_flags(db, KVF_ALLOW_NESTING);
	         ASSERT_EQ(kvf_transaction_start(db), 0);
         },
         [](kvf_context *db) { return kvf_transaction_start(db) == -1; }, KVF_ERR_NESTING},
        {"transaction with a chain locked", false, [](kvf_context *db) { ASSERT_EQ(kvf_chainlock(db, d("k")), 0); },
         [](kvf_context *db) { return kvf_transaction_start(db) == -1; }, KVF_ERR_LOCK},
        {"unlock of a chain not locked", false, nullptr,
         [](kvf_context *db) { return kvf_chainunlock(db, d("k")) == -1; }, KVF_ERR_LOCK},
        {"lock of a chain past the table", false, nullptr,
         [](kvf_context *db) { return kvf_lock(db, 1000, F_WRLCK) == -1; }, KVF_ERR_LOCK},
        // a length past the file offsets, or a type word whose low 16 bits
        // are a write lock, would lock other bytes than asked for
        {"byte-range lock past the file offsets", false, nullptr,
         [](kvf_context *db) { return kvf_brlock(db, F_WRLCK, 100, SIZE_MAX, 0) == -1; }, KVF_ERR_EINVAL},
        {"byte-range unlock past the file offsets", false, nullptr,
         [](kvf_context *db) { return kvf_brunlock(db, F_WRLCK, 100, SIZE_MAX) == -1; }, KVF_ERR_EINVAL},
        {"byte-range lock of no lock type", false, nullptr,
         [](kvf_context *db) { return kvf_brlock(db, 0x10000 | F_WRLCK, 100, 1, 0) == -1; }, KVF_ERR_EINVAL},
        {"next key of an absent key", false, nullptr,
         [](kvf_context *db) {
	         KVF_DATA k = kvf_nextkey(db, d("none"));
	         free(k.dptr);
	         return k.dptr == nullptr;
         },
         KVF_ERR_NOEXIST},
        // bytes without a pointer to them, as a key or a value, are
        // refused before anything reads them
        {"fetch of bytes without a pointer", false, nullptr,
         [](kvf_context *db) { return kvf_fetch(db, no_bytes).dptr == nullptr; }, KVF_ERR_EINVAL},
        {"parse of bytes without a pointer", false, nullptr,
         [](kvf_context *db) {
	         return kvf_parse_record(db, no_bytes, [](KVF_DATA, KVF_DATA, void *) { return 0; }, nullptr) == -1;
         },
         KVF_ERR_EINVAL},
        {"exists of bytes without a pointer", false, nullptr,
         [](kvf_context *db) { return kvf_exists(db, no_bytes) == 0; }, KVF_ERR_EINVAL},
        {"store of a key without a pointer", false, nullptr,
         [](kvf_context *db) { return kvf_store(db, no_bytes, d("v"), 0) == -1; }, KVF_ERR_EINVAL},
        {"store of a value without a pointer", true, nullptr,
         [](kvf_context *db) { return kvf_store(db, d("k"), no_bytes, 0) == -1; }, KVF_ERR_EINVAL},
        {"append of a value without a pointer", false, nullptr,
         [](kvf_context *db) { return kvf_append(db, d("k"), no_bytes) == -1 && fetch(db, "k") == "v"; },
         KVF_ERR_EINVAL},
        {"delete of bytes without a pointer", false, nullptr,
         [](kvf_context *db) { return kvf_delete(db, no_bytes) == -1; }, KVF_ERR_EINVAL},
        {"chain lock of bytes without a pointer", false, nullptr,
         [](kvf_context *db) {
	         return kvf_chainlock(db, no_bytes) == -1 && kvf_chainlock_read(db, no_bytes) == -1 &&
	                kvf_chainlock_mark(db, no_bytes) == -1 && kvf_chainlock_with_timeout(db, no_bytes, 1) == -1;
         },
         KVF_ERR_EINVAL},
        {"next key after bytes without a pointer", false, nullptr,
         [](kvf_context *db) { return kvf_nextkey(db, no_bytes).dptr == nullptr; }, KVF_ERR_EINVAL},
        {"transaction inside a read traverse", false, nullptr,
         [](kvf_context *db) {
	         kvf_traverse_read(
	                 db,
	                 [](kvf_context *k, KVF_DATA, KVF_DATA, void *) {
		                 k->ecode = KVF_SUCCESS;
		                 return kvf_transaction_start(k) == -1 ? 1 : 0;
	                 },
	                 nullptr);
	         return kvf_error(db) != KVF_SUCCESS;
         },
         KVF_ERR_EINVAL},
};

class KvfErrors : public KvfTest {};

// Each failure path sets the code, from a handle whose code was cleared
// before the call and from one that still held an unrelated code.
TEST_F(KvfErrors, EveryFailureSetsItsCode)
{
	{
		kvf_context *db = open_db();
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, "k", "v"), 0);
		kvf_close(db);
	}
	for (const failure_case &c : cases) {
		for (enum KVF_ERROR before : {KVF_SUCCESS, KVF_ERR_CORRUPT}) {
			kvf_context *db = kvf_open(path().c_str(), 0, 0, c.read_only ? O_RDONLY : O_RDWR, 0600);
			ASSERT_NE(db, nullptr) << c.name;
			if (c.setup != nullptr) {
				c.setup(db);
			}
			db->ecode = before;
			EXPECT_TRUE(c.fails(db)) << c.name;
			EXPECT_EQ(kvf_error(db), c.code) << c.name << " (code before: " << before << ")";
			kvf_transaction_cancel(db);
			kvf_close(db);
		}
	}
}

// The hash functions, which cannot fail, hash bytes without a pointer as
// none.
TEST(KvfHash, BytesWithoutAPointerHashAsNone)
{
	KVF_DATA none = {nullptr, 5}, empty = {nullptr, 0};
	EXPECT_EQ(kvf_jenkins_hash(&none), kvf_jenkins_hash(&empty));
	EXPECT_EQ(kvf_old_hash(&none), kvf_old_hash(&empty));
}

// An open that fails has no handle: errno tells why.
TEST_F(KvfErrors, FailedOpenSetsErrno)
{
	struct {
		const char *name;
		std::string file;
		int kvf_flags;
		int open_flags;
		int err;
	} opens[] = {
	        {"no name", "", 0, O_RDWR | O_CREAT, EINVAL},
	        {"write-only", path("w.kvf"), 0, O_WRONLY | O_CREAT, EINVAL},
	        {"both nesting flags", path("n.kvf"), KVF_ALLOW_NESTING | KVF_DISALLOW_NESTING, O_RDWR | O_CREAT, EINVAL},
	        {"an unknown flag bit", path("u.kvf"), 0x2000, O_RDWR | O_CREAT, EINVAL},
	        {"the top flag bit", path("u.kvf"), (int)0x80000000u, O_RDWR | O_CREAT, EINVAL},
	        {"missing file", path("missing.kvf"), 0, O_RDWR, ENOENT},
	        {"mutexes", path("m.kvf"), KVF_MUTEX_LOCKING | KVF_CLEAR_IF_FIRST, O_RDWR | O_CREAT, ENOSYS},
	};
	for (const auto &o : opens) {
		errno = 0;
		kvf_context *db = kvf_open(o.file.empty() ? nullptr : o.file.c_str(), 0, o.kvf_flags, o.open_flags, 0600);
		EXPECT_EQ(db, nullptr) << o.name;
		EXPECT_EQ(errno, o.err) << o.name;
		if (db != nullptr) {
			kvf_close(db);
		}
	}
	// an unknown bit creates no file
	EXPECT_NE(access(path("u.kvf").c_str(), F_OK), 0);
	// every defined bit but the mutexes is still accepted
	kvf_context *db = kvf_open(path("all.kvf").c_str(), 0,
	                           KVF_CLEAR_IF_FIRST | KVF_NOLOCK | KVF_NOMMAP | KVF_SKIP_SYNC | KVF_KEEP_SEQUENCE |
	                                   KVF_KEEP_DEAD | KVF_ALLOW_NESTING | KVF_INCOMPATIBLE_HASH |
	                                   KVF_BIG_ENDIAN_FILE,
	                           O_RDWR | O_CREAT, 0600);
	ASSERT_NE(db, nullptr);
	kvf_close(db);
}

} // namespace
