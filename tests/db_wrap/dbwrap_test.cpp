// The wrapper calls over each back-end: records, fall-backs, the typed and
// transactional helpers, the flat form, the stored callback, transactions
// and the lock-order rule.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <korvi/param.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "db/wrap/dbwrap_private.h"
#include "db_wrap/dbwrap_fixture.h"

using namespace dbwtest;

namespace {

class DbwrapAll : public DbwrapTest, public ::testing::WithParamInterface<backend> {};

INSTANTIATE_TEST_SUITE_P(backends, DbwrapAll, ::testing::Values(backend::kvf, backend::rbt, backend::cache),
                         [](const auto &info) { return std::string(backend_name(info.param)); });

TEST_P(DbwrapAll, RecordsAndFallbacks)
{
	db_context *db = open(GetParam());
	ASSERT_NE(db, nullptr);
	NTSTATUS st;

	EXPECT_EQ(fetch(db, "k", &st), "<none>");
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NOT_FOUND));
	EXPECT_FALSE(dbwrap_exists(db, d("k")));
	EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_fetch(db, mem, d("k"), nullptr), NT_STATUS_INVALID_PARAMETER));

	// A locked record of a missing key has an empty value; storing through
	// it does not change what the record shows.
	db_record *rec = dbwrap_fetch_locked(db, mem, d("k"));
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(dbwrap_record_get_db(rec), db);
	EXPECT_EQ(str(dbwrap_record_get_key(rec)), "k");
	EXPECT_EQ(dbwrap_record_get_value(rec).dsize, 0u);
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(rec, d("v1"), 0)));
	EXPECT_EQ(str(dbwrap_record_get_key(rec)), "k");
	hpool_free(rec);
	EXPECT_EQ(fetch(db, "k"), "v1");
	EXPECT_TRUE(dbwrap_exists(db, d("k")));
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_parse_record(db, d("k"), nullptr, nullptr)));

	rec = dbwrap_try_fetch_locked(db, mem, d("k"));
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(str(dbwrap_record_get_value(rec)), "v1");
	hpool_free(rec);

	// A zero-length value is found, and empty.
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "empty", "")));
	KVF_DATA v = {(unsigned char *)"x", 1};
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_fetch(db, mem, d("empty"), &v)));
	EXPECT_EQ(v.dsize, 0u);
	EXPECT_EQ(v.dptr, nullptr);

	// A longer value replaces a shorter one, a shorter one a longer one.
	std::string big(1000, 'b');
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "k", big)));
	EXPECT_EQ(fetch(db, "k"), big);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "k", "s")));
	EXPECT_EQ(fetch(db, "k"), "s");

	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_delete(db, d("k"))));
	EXPECT_FALSE(dbwrap_exists(db, d("k")));
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_purge(db, d("k"))));
	if (GetParam() != backend::rbt) {
		// The in-memory back-end deletes a missing key without complaint.
		EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_delete(db, d("k")), NT_STATUS_NOT_FOUND));
	}

	EXPECT_EQ(dbwrap_check(db), 0);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "a", "1")));
	EXPECT_EQ(dump(db).size(), 2u);
	if (GetParam() == backend::cache) {
		// No wipe of its own, and the fall-back's transaction needs a
		// persistent database.
		EXPECT_EQ(dbwrap_wipe(db), -1);
		return;
	}
	EXPECT_EQ(dbwrap_wipe(db), 0);
	EXPECT_TRUE(dump(db).empty());
	EXPECT_FALSE(dbwrap_exists(db, d("a")));
}

TEST_P(DbwrapAll, TraverseDeletesAndCounts)
{
	db_context *db = open(GetParam());
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 20; i++) {
		ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "key" + std::to_string(i), std::to_string(i))));
	}
	int count = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse(
	        db,
	        [](db_record *rec, void *) {
		        std::string k = str(dbwrap_record_get_key(rec));
		        if (std::stoi(k.substr(3)) % 2 == 0) {
			        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_delete(rec)));
		        }
		        return 0;
	        },
	        nullptr, &count)));
	EXPECT_EQ(count, 20);
	auto m = dump(db);
	EXPECT_EQ(m.size(), 10u);
	EXPECT_EQ(m.count("key1"), 1u);
	EXPECT_EQ(m.count("key2"), 0u);

	// Read traversals refuse changes.
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse_read(
	        db,
	        [](db_record *rec, void *) {
		        EXPECT_TRUE(
		                NT_STATUS_EQUAL(dbwrap_record_store(rec, d("x"), 0), NT_STATUS_MEDIA_WRITE_PROTECTED));
		        EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_record_delete(rec), NT_STATUS_MEDIA_WRITE_PROTECTED));
		        return 0;
	        },
	        nullptr, &count)));
	EXPECT_EQ(count, 10);
	EXPECT_EQ(dump(db), m);

	// A walk its callback stops reports the records it visited.
	int seen = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_traverse_read(
	        db, [](db_record *, void *p) { return ++*(int *)p == 3 ? 1 : 0; }, &seen, &count)));
	EXPECT_EQ(seen, 3);
	EXPECT_EQ(count, 3);
}

TEST_P(DbwrapAll, TypedHelpers)
{
	db_context *db = open(GetParam());
	ASSERT_NE(db, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_bystring(db, "three", d("abc"), 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_int32_bystring(db, "i", -2)));
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_uint32_bystring(db, "u", 0xfffffffeU)));

	// Stored as 4 bytes little-endian under a key with its NUL.
	EXPECT_EQ(fetch(db, std::string("u\0", 2)), std::string("\xfe\xff\xff\xff", 4));

	struct {
		const char *key;
		NTSTATUS status;
		int32_t value;
	} fetches[] = {
	        {"i", NT_STATUS_OK, -2},
	        {"u", NT_STATUS_OK, -2},
	        {"three", NT_STATUS_INTERNAL_DB_CORRUPTION, 99},
	        {"missing", NT_STATUS_NOT_FOUND, 99},
	};
	for (const auto &c : fetches) {
		int32_t v = 99;
		EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_fetch_int32_bystring(db, c.key, &v), c.status)) << c.key;
		EXPECT_EQ(v, c.value) << c.key;
		uint32_t u = 99;
		EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_fetch_uint32_bystring(db, c.key, &u), c.status)) << c.key;
		EXPECT_EQ((int32_t)u, c.value) << c.key;
	}
	EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_fetch_int32(db, string_term_kvf_data("i"), nullptr),
	                            NT_STATUS_INVALID_PARAMETER));

	// Atomic changes: a missing record starts from *oldval, which then stays
	// as it was; a stored one is read back into *oldval; the sum wraps.
	struct {
		const char *key;
		uint32_t oldval_in;
		uint32_t change;
		NTSTATUS status;
		uint32_t oldval_out;
		std::string stored;
	} changes[] = {
	        {"new", 7, 5, NT_STATUS_OK, 7, std::string("\x0c\0\0\0", 4)},
	        {"new", 0, 1, NT_STATUS_OK, 12, std::string("\x0d\0\0\0", 4)},
	        {"u", 0, 3, NT_STATUS_OK, 0xfffffffeU, std::string("\x01\0\0\0", 4)},
	        {"three", 1, 1, NT_STATUS_UNSUCCESSFUL, 1, "abc"},
	};
	for (const auto &c : changes) {
		uint32_t old = c.oldval_in;
		EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_change_uint32_atomic_bystring(db, c.key, &old, c.change), c.status))
		        << c.key;
		EXPECT_EQ(old, c.oldval_out) << c.key;
		EXPECT_EQ(fetch(db, std::string(c.key) + '\0'), c.stored) << c.key;
	}
	int32_t old = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_change_int32_atomic_bystring(db, "i", &old, -3)));
	EXPECT_EQ(old, -2);
	int32_t now = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_fetch_int32(db, string_term_kvf_data("i"), &now)));
	EXPECT_EQ(now, -5);

	// Upper-cased keys.
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_bystring_upper(db, "MiXed", d("v"), 0)));
	EXPECT_EQ(fetch(db, std::string("MIXED\0", 6)), "v");
	KVF_DATA v = {nullptr, 0};
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_fetch_bystring_upper(db, mem, "mixed", &v)));
	EXPECT_EQ(str(v), "v");
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_delete_bystring_upper(db, "mIxEd")));
	EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_fetch_bystring(db, mem, "MIXED", &v), NT_STATUS_NOT_FOUND));
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_purge_bystring(db, "MIXED")));
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_delete_bystring(db, "three")));
}

TEST_P(DbwrapAll, MarshallRoundTrip)
{
	db_context *db = open(GetParam());
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> want = {
	        {"a", "1"}, {"bb", ""}, {std::string("c\0c", 3), std::string(300, 'x')}, {"", "empty key"}};
	for (const auto &[k, v] : want) {
		ASSERT_TRUE(NT_STATUS_IS_OK(store(db, k, v)));
	}
	size_t total = 0;
	for (const auto &[k, v] : want) {
		total += 16 + k.size() + v.size();
	}
	EXPECT_EQ(dbwrap_marshall(db, nullptr, 0), total);

	// A buffer too small for the whole database takes the records that fit
	// and still reports the whole size.
	std::vector<uint8_t> small(20, 0xee);
	EXPECT_EQ(dbwrap_marshall(db, small.data(), small.size()), total);

	std::vector<uint8_t> buf(total);
	ASSERT_EQ(dbwrap_marshall(db, buf.data(), buf.size()), total);
	db_context *copy = db_open_rbt(mem);
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_unmarshall(copy, buf.data(), buf.size())));
	EXPECT_EQ(dump(copy), want);

	// The small buffer holds the records of the full form that fit, in
	// order, and nothing after them.
	size_t fits = 0;
	for (size_t ofs = 0; ofs < total;) {
		uint64_t klen, vlen;
		memcpy(&klen, buf.data() + ofs, 8);
		memcpy(&vlen, buf.data() + ofs + 8 + klen, 8);
		ofs += 16 + klen + vlen;
		if (ofs > small.size()) {
			break;
		}
		fits = ofs;
	}
	EXPECT_EQ(memcmp(small.data(), buf.data(), fits), 0);
	for (size_t i = fits; i < small.size(); i++) {
		EXPECT_EQ(small[i], 0xee) << i;
	}
}

std::vector<uint8_t> pair_bytes(const std::string &k, const std::string &v)
{
	std::vector<uint8_t> b;
	auto put = [&](const std::string &s) {
		uint64_t n = s.size();
		for (int i = 0; i < 8; i++) {
			b.push_back((uint8_t)(n >> (8 * i)));
		}
		b.insert(b.end(), s.begin(), s.end());
	};
	put(k);
	put(v);
	return b;
}

TEST(DbwrapMarshall, ParseBuffers)
{
	std::vector<uint8_t> two = pair_bytes("k1", "v1");
	std::vector<uint8_t> second = pair_bytes("k2", "value2");
	two.insert(two.end(), second.begin(), second.end());
	std::vector<uint8_t> huge_len = pair_bytes("k", "v");
	huge_len[8 + 1 + 7] = 0x80; // the value's length field's top byte

	struct {
		const char *name;
		std::vector<uint8_t> buf;
		NTSTATUS status;
		size_t pairs;
	} cases[] = {
	        {"empty", {}, NT_STATUS_OK, 0},
	        {"two pairs", two, NT_STATUS_OK, 2},
	        {"truncated length", std::vector<uint8_t>(two.begin(), two.begin() + 5), NT_STATUS_INVALID_PARAMETER,
	         0},
	        {"key without value", std::vector<uint8_t>(two.begin(), two.begin() + 10), NT_STATUS_OK, 0},
	        {"value length past end", std::vector<uint8_t>(two.begin(), two.end() - 1), NT_STATUS_INVALID_PARAMETER,
	         1},
	        {"short value length", std::vector<uint8_t>(two.begin(), two.begin() + 26 + 12),
	         NT_STATUS_INVALID_PARAMETER, 1},
	        {"length near 2^64", huge_len, NT_STATUS_INVALID_PARAMETER, 0},
	};
	for (const auto &c : cases) {
		std::vector<std::pair<std::string, std::string>> got;
		NTSTATUS st = dbwrap_parse_marshall_buf(
		        c.buf.data(), c.buf.size(),
		        [](KVF_DATA k, KVF_DATA v, void *p) {
			        ((std::vector<std::pair<std::string, std::string>> *)p)->emplace_back(str(k), str(v));
			        return true;
		        },
		        &got);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, c.status)) << c.name << ": " << NT_STATUS_V(st);
		EXPECT_EQ(got.size(), c.pairs) << c.name;
	}

	// A callback returning false stops the walk successfully.
	size_t calls = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_parse_marshall_buf(
	        two.data(), two.size(),
	        [](KVF_DATA, KVF_DATA, void *p) {
		        ++*(size_t *)p;
		        return false;
	        },
	        &calls)));
	EXPECT_EQ(calls, 1u);
}

TEST(DbwrapMarshall, UnmarshallUnderAllocationFailures)
{
	std::vector<uint8_t> buf;
	for (int i = 0; i < 5; i++) {
		auto p = pair_bytes("key" + std::to_string(i), std::string(i * 40, 'v'));
		buf.insert(buf.end(), p.begin(), p.end());
	}
	korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		db_context *db = db_open_rbt(mem);
		if (db == nullptr) {
			return false;
		}
		NTSTATUS st = dbwrap_unmarshall(db, buf.data(), buf.size());
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			hpool_free(db);
			return false;
		}
		EXPECT_EQ(dump(db).size(), 5u);
		return true;
	});
}

TEST_F(DbwrapTest, KvfFetchUnderAllocationFailures)
{
	db_context *db = open_kvf();
	ASSERT_NE(db, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "k", std::string(100, 'v'))));
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		KVF_DATA v = {nullptr, 0};
		if (!NT_STATUS_IS_OK(dbwrap_fetch(db, m, d("k"), &v))) {
			return false;
		}
		db_record *rec = dbwrap_fetch_locked(db, m, d("k"));
		if (rec == nullptr) {
			hpool_free(v.dptr);
			return false;
		}
		EXPECT_EQ(str(dbwrap_record_get_value(rec)), str(v));
		hpool_free(rec);
		return true;
	});
	// Nothing stays locked: another handle's non-blocking lock succeeds.
	db_record *rec = dbwrap_try_fetch_locked(db, mem, d("k"));
	EXPECT_NE(rec, nullptr);
}

// The copy read in one go against parsing in place: the same bytes, the
// same status, for records inside and beyond one read's reach, an empty one
// and an absent one, in and out of a transaction.
TEST_F(DbwrapTest, KvfParseCopyGivesWhatParseGives)
{
	db_context *db = open_kvf();
	ASSERT_NE(db, nullptr);
	const std::string values[] = {"", "v", std::string(900, 'a'), std::string(5000, 'b')};
	for (size_t i = 0; i < 4; i++)
		ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "k" + std::to_string(i), values[i])));
	auto read = [&](bool copy, const std::string &key) {
		std::string got = "<none>";
		auto parser = [](KVF_DATA, KVF_DATA v, void *p) {
			*(std::string *)p = std::string((const char *)v.dptr, v.dsize);
		};
		NTSTATUS status = copy ? korvi::dbwrap::parse_copy(db, d(key), parser, &got)
		                       : dbwrap_parse_record(db, d(key), parser, &got);
		return std::string(nt_errstr(status)) + ":" + got;
	};
	for (bool in_transaction : {false, true}) {
		if (in_transaction)
			ASSERT_EQ(dbwrap_transaction_start(db), 0);
		for (const char *key : {"k0", "k1", "k2", "k3", "k2", "absent", "k3"})
			EXPECT_EQ(read(true, key), read(false, key)) << key;
		if (in_transaction)
			ASSERT_EQ(dbwrap_transaction_cancel(db), 0);
	}
	EXPECT_TRUE(NT_STATUS_IS_OK(korvi::dbwrap::parse_copy(db, d("k1"), nullptr, nullptr)));
}

// Writes through every backend with each allocation failing in turn: a
// failed store leaves the key as it was, a failed delete keeps the value,
// and a failed counter change does not move the counter.
TEST_P(DbwrapAll, WritesUnderAllocationFailures)
{
	db_context *db = open(GetParam());
	ASSERT_NE(db, nullptr);
	uint32_t counter = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_uint32_bystring(db, "n", counter)));
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true; // some allocations have a fallback; the values are checked either way
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *) {
		        NTSTATUS st = store(db, "w", "value");
		        if (!NT_STATUS_IS_OK(st)) {
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY)) << nt_errstr(st);
			        EXPECT_EQ(fetch(db, "w"), "<none>");
			        return false;
		        }
		        uint32_t old = 0;
		        st = dbwrap_change_uint32_atomic_bystring(db, "n", &old, 1);
		        if (NT_STATUS_IS_OK(st)) {
			        EXPECT_EQ(old, counter);
			        counter++;
		        } else {
			        uint32_t now = 0;
			        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_fetch_uint32_bystring(db, "n", &now)));
			        EXPECT_EQ(now, counter);
		        }
		        NTSTATUS del = dbwrap_delete(db, d("w"));
		        if (!NT_STATUS_IS_OK(del)) {
			        EXPECT_TRUE(NT_STATUS_EQUAL(del, NT_STATUS_NO_MEMORY)) << nt_errstr(del);
			        EXPECT_EQ(fetch(db, "w"), "value");
			        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_delete(db, d("w"))));
			        return false;
		        }
		        return NT_STATUS_IS_OK(st);
	        },
	        nullptr, opts);
	EXPECT_EQ(fetch(db, "w"), "<none>");
	uint32_t now = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_fetch_uint32_bystring(db, "n", &now)));
	EXPECT_EQ(now, counter);
}

struct callback_log {
	std::vector<std::string> keys;
	db_context *db = nullptr;
};

TEST_P(DbwrapAll, StoredCallback)
{
	db_context *db = open(GetParam());
	ASSERT_NE(db, nullptr);
	callback_log log;
	dbwrap_set_stored_callback(
	        db,
	        [](db_context *cdb, db_record *rec, void *p) {
		        auto *l = (callback_log *)p;
		        l->db = cdb;
		        l->keys.push_back(str(dbwrap_record_get_key(rec)));
	        },
	        &log);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "a", "1")));
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "b", "2")));
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_delete(db, d("a"))));
	if (GetParam() != backend::rbt) {
		// A failed delete does not call back.
		EXPECT_FALSE(NT_STATUS_IS_OK(dbwrap_delete(db, d("a"))));
	}
	EXPECT_EQ(log.keys, (std::vector<std::string>{"a", "b", "a"}));
	EXPECT_EQ(log.db, db);
	dbwrap_set_stored_callback(db, nullptr, nullptr);
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "d", "4")));
	EXPECT_EQ(log.keys.size(), 3u);
	if (GetParam() == backend::cache) {
		// The cache walks its backing database's own records.
		return;
	}
	dbwrap_set_stored_callback(
	        db,
	        [](db_context *, db_record *rec, void *p) {
		        ((callback_log *)p)->keys.push_back(str(dbwrap_record_get_key(rec)));
	        },
	        &log);
	// Deleting the current record of a walk still shows its key.
	dbwrap_traverse(
	        db, [](db_record *rec, void *) { return NT_STATUS_IS_OK(dbwrap_record_delete(rec)) ? 0 : 1; }, nullptr,
	        nullptr);
	ASSERT_EQ(log.keys.size(), 5u);
	std::sort(log.keys.begin() + 3, log.keys.end());
	EXPECT_EQ(log.keys, (std::vector<std::string>{"a", "b", "a", "b", "d"}));
	// A back-end's own wipe does not call back.
	ASSERT_TRUE(NT_STATUS_IS_OK(store(db, "c", "3")));
	EXPECT_EQ(dbwrap_wipe(db), 0);
	EXPECT_EQ(log.keys.size(), 6u);
}

int counted_transaction_starts = 0;
int counting_start(db_context *)
{
	counted_transaction_starts++;
	return 0;
}

TEST_F(DbwrapTest, TransactionsNeedPersistentDatabases)
{
	korvi::test::LogCapture logs;
	db_context *temp = open_kvf("temp.kvf", KVF_CLEAR_IF_FIRST);
	ASSERT_NE(temp, nullptr);
	EXPECT_FALSE(dbwrap_is_persistent(temp));
	EXPECT_EQ(dbwrap_transaction_start(temp), -1);
	EXPECT_TRUE(logs.has("transactions not supported on non-persistent database " + dir.file("temp.kvf")));
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(dbwrap_trans_store_bystring(temp, "k", d("v"), 0), NT_STATUS_INTERNAL_DB_CORRUPTION));
	EXPECT_EQ(fetch(temp, std::string("k\0", 2)), "<none>");

	// The in-memory back-end's slot is never reached.
	db_context *rbt = db_open_rbt(mem);
	rbt->transaction_start = counting_start;
	EXPECT_EQ(dbwrap_transaction_start(rbt), -1);
	EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_transaction_start_nonblock(rbt), NT_STATUS_UNSUCCESSFUL));
	EXPECT_EQ(counted_transaction_starts, 0);
	EXPECT_STREQ(dbwrap_name(rbt), "dbwrap rbt");
}

TEST_F(DbwrapTest, TransactionalHelpers)
{
	db_context *db = open_kvf();
	ASSERT_NE(db, nullptr);
	EXPECT_TRUE(dbwrap_is_persistent(db));
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_trans_store_bystring(db, "s", d("v"), 0)));
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_trans_store_int32_bystring(db, "i", 41)));
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_trans_store_uint32_bystring(db, "u", 7)));
	int32_t old = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_trans_change_int32_atomic_bystring(db, "i", &old, 1)));
	EXPECT_EQ(old, 41);
	uint32_t uold = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_trans_change_uint32_atomic_bystring(db, "u", &uold, 1)));
	EXPECT_EQ(uold, 7u);
	int32_t i = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_fetch_int32_bystring(db, "i", &i)));
	EXPECT_EQ(i, 42);

	// A failing action is cancelled: none of its changes stay.
	struct action_state {
		int calls = 0;
	} as;
	NTSTATUS st = dbwrap_trans_do(
	        db,
	        [](db_context *db, void *p) {
		        ((action_state *)p)->calls++;
		        EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_store_bystring(db, "s", d("changed"), 0)));
		        return NT_STATUS_ACCESS_DENIED;
	        },
	        &as);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED));
	EXPECT_EQ(as.calls, 1);
	EXPECT_EQ(fetch(db, std::string("s\0", 2)), "v");

	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_trans_traverse(
	        db,
	        [](db_record *rec, void *) { return NT_STATUS_IS_OK(dbwrap_record_store(rec, d("t"), 0)) ? 0 : -1; },
	        nullptr)));
	EXPECT_EQ(fetch(db, std::string("s\0", 2)), "t");
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_trans_delete_bystring(db, "s")));
	EXPECT_TRUE(NT_STATUS_EQUAL(dbwrap_trans_delete_bystring(db, "s"), NT_STATUS_NOT_FOUND));
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_transaction_start_nonblock(db)));
	EXPECT_EQ(dbwrap_transaction_cancel(db), 0);
}

TEST_F(DbwrapTest, KvfIdentityAndSharedChainLocks)
{
	db_context *db = open_kvf();
	ASSERT_NE(db, nullptr);
	struct stat st;
	ASSERT_EQ(stat(dir.file("t.kvf").c_str(), &st), 0);
	uint8_t id[16] = {};
	EXPECT_EQ(dbwrap_db_id(db, id, 4), 12u);
	EXPECT_EQ(id[0], 0);
	EXPECT_EQ(dbwrap_db_id(db, id, sizeof(id)), 12u);
	uint32_t dev;
	uint64_t ino;
	memcpy(&dev, id, 4);
	memcpy(&ino, id + 4, 8);
	EXPECT_EQ(dev, (uint32_t)st.st_dev);
	EXPECT_EQ(ino, (uint64_t)st.st_ino);
	EXPECT_STREQ(dbwrap_name(db), dir.file("t.kvf").c_str());

	// A record held in another process: the try form fails at once, the
	// waiting form gets the record once that process lets go.
	int to_child[2], to_parent[2];
	ASSERT_EQ(pipe(to_child), 0);
	ASSERT_EQ(pipe(to_parent), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		db_record *rec = dbwrap_fetch_locked(db, nullptr, d("held"));
		char c = rec ? 'L' : 'F';
		(void)!write(to_parent[1], &c, 1);
		(void)!read(to_child[0], &c, 1);
		if (rec) {
			dbwrap_record_store(rec, d("child"), 0);
		}
		_exit(0);
	}
	char c = 0;
	ASSERT_EQ(read(to_parent[0], &c, 1), 1);
	ASSERT_EQ(c, 'L');
	EXPECT_EQ(dbwrap_try_fetch_locked(db, mem, d("held")), nullptr);
	(void)!write(to_child[1], "g", 1);
	db_record *rec = dbwrap_fetch_locked(db, mem, d("held"));
	ASSERT_NE(rec, nullptr);
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_EQ(str(dbwrap_record_get_value(rec)), "child");
	hpool_free(rec);
	for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) {
		close(fd);
	}
}

// Without a lock order the wrapper leaves the order of records to its
// caller: two records of different chains held at once, each stored, and
// released in either order.
TEST_F(DbwrapTest, KvfTwoRecordsHeldWithoutALockOrder)
{
	db_context *db = open_kvf();
	ASSERT_NE(db, nullptr);
	db_record *a = dbwrap_fetch_locked(db, mem, d("a"));
	ASSERT_NE(a, nullptr);
	db_record *b = dbwrap_fetch_locked(db, mem, d("b"));
	ASSERT_NE(b, nullptr);
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(b, d("2"), 0)));
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(a, d("1"), 0)));
	hpool_free(a);
	hpool_free(b);
	EXPECT_EQ(fetch(db, "a"), "1");
	EXPECT_EQ(fetch(db, "b"), "2");
}

TEST_F(DbwrapTest, LocalOpenTakesTheConfiguredTuning)
{
	struct loadparm_context *lp = loadparm_init(mem);
	ASSERT_NE(lp, nullptr);
	ASSERT_TRUE(lpcfg_do_global_parameter(lp, "kvf_hashsize:tuned.kvf", "17"));
	ASSERT_TRUE(lpcfg_do_global_parameter(lp, "use mmap", "no"));
	struct {
		const char *name;
		int hash_size;
		int want_hash;
	} cases[] = {
	        {"tuned.kvf", 0, 17},  // the option of the file's base name
	        {"other.kvf", 0, 131}, // no option: the engine's default
	        {"given.kvf", 53, 53}, // a caller's size wins
	};
	for (const auto &c : cases) {
		std::string path = dir.file(c.name);
		db_context *db = dbwrap_local_open(mem, lp, path.c_str(), c.hash_size, 0, O_RDWR | O_CREAT, 0600,
		                                   DBWRAP_LOCK_ORDER_2, 0);
		ASSERT_NE(db, nullptr) << c.name;
		struct kvf_wrap *w = kvf_wrap_open(mem, path.c_str(), 0, 0, O_RDWR, 0);
		ASSERT_NE(w, nullptr);
		EXPECT_EQ(kvf_hash_size(w->kvf), c.want_hash) << c.name;
		EXPECT_TRUE(kvf_get_flags(w->kvf) & KVF_NOMMAP) << c.name;
	}
	errno = 0;
	EXPECT_EQ(db_open_kvf(mem, dir.file("none/x.kvf").c_str(), 0, 0, O_RDWR, 0600, DBWRAP_LOCK_ORDER_NONE, 0),
	          nullptr);
	EXPECT_EQ(errno, ENOENT);
}

// kvf_open_log reads the global configuration through the engine's hooks,
// which the databases area installs when the library (or the archive) loads.
TEST_F(DbwrapTest, OpenLogTakesTheGlobalConfiguration)
{
	ASSERT_TRUE(lp_set_cmdline("kvf_hashsize:logged.kvf", "19"));
	struct {
		const char *name;
		int hash_size;
		int want_hash;
	} cases[] = {
	        {"logged.kvf", 0, 19},  // the option of the file's base name
	        {"plain.kvf", 0, 131},  // no option: the engine's default
	        {"logged.kvf", 53, 19}, // the file exists: its size stays
	        {"sized.kvf", 53, 53},  // a caller's size wins
	};
	for (const auto &c : cases) {
		struct kvf_context *kvf =
		        kvf_open_log(dir.file(c.name).c_str(), c.hash_size, KVF_DEFAULT, O_RDWR | O_CREAT, 0600);
		ASSERT_NE(kvf, nullptr) << c.name;
		EXPECT_EQ(kvf_hash_size(kvf), c.want_hash) << c.name;
		kvf_close(kvf);
	}
	ASSERT_TRUE(lp_set_cmdline("kvf_hashsize:logged.kvf", "0"));
}

// Lock order: the rule holds within one process and is checked at every
// lock; breaking it ends the process.
class DbwrapLockOrder : public DbwrapTest {
public:
	db_context *l1 = nullptr, *l2 = nullptr, *l2b = nullptr, *l3 = nullptr;
	void SetUp() override
	{
		l1 = open_kvf("l1.kvf", 0, DBWRAP_LOCK_ORDER_1);
		l2 = open_kvf("l2.kvf", 0, DBWRAP_LOCK_ORDER_2);
		l2b = open_kvf("l2b.kvf", 0, DBWRAP_LOCK_ORDER_2);
		l3 = open_kvf("l3.kvf", 0, DBWRAP_LOCK_ORDER_3);
		ASSERT_TRUE(l1 && l2 && l2b && l3);
	}
};

TEST_F(DbwrapLockOrder, RisingOrderAndRelease)
{
	db_record *r1 = dbwrap_fetch_locked(l1, mem, d("a"));
	db_record *r2 = dbwrap_fetch_locked(l2, mem, d("a"));
	db_record *r3 = dbwrap_try_fetch_locked(l3, mem, d("a"));
	ASSERT_TRUE(r1 && r2 && r3);
	// Freed in any order, every level is clear again afterwards.
	hpool_free(r1);
	hpool_free(r3);
	hpool_free(r2);
	r1 = dbwrap_fetch_locked(l2b, mem, d("a"));
	ASSERT_NE(r1, nullptr);
	hpool_free(r1);
	r1 = dbwrap_fetch_locked(l1, mem, d("b"));
	ASSERT_NE(r1, nullptr);
	hpool_free(r1);
	// Whole-record helpers keep the rule: each frees what it locked.
	EXPECT_TRUE(NT_STATUS_IS_OK(store(l3, "x", "1")));
	EXPECT_TRUE(NT_STATUS_IS_OK(store(l1, "x", "1")));
	uint32_t old = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_change_uint32_atomic_bystring(l2, "c", &old, 1)));
}

TEST_F(DbwrapLockOrder, RisingOrderLogs)
{
	korvi::test::LogCapture logs;
	db_record *r2 = dbwrap_fetch_locked(l2, mem, d("a"));
	ASSERT_NE(r2, nullptr);
	EXPECT_TRUE(logs.has("check lock order 2 for " + dir.file("l2.kvf")));
	EXPECT_TRUE(logs.has("lock order:  1:<none> 2:" + dir.file("l2.kvf") + " 3:<none>"));
	hpool_free(r2);
	EXPECT_TRUE(logs.has("release lock order 2 for " + dir.file("l2.kvf")));
}

using DbwrapLockOrderDeathTest = DbwrapLockOrder;

TEST_F(DbwrapLockOrderDeathTest, OutOfOrderPanics)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct {
		const char *name;
		db_context *DbwrapLockOrder::*held;
		db_context *DbwrapLockOrder::*wanted;
	} cases[] = {
	        {"same level", &DbwrapLockOrder::l2, &DbwrapLockOrder::l2b},
	        {"same database", &DbwrapLockOrder::l2, &DbwrapLockOrder::l2},
	        {"lower after higher", &DbwrapLockOrder::l3, &DbwrapLockOrder::l2},
	        {"level 1 after 3", &DbwrapLockOrder::l3, &DbwrapLockOrder::l1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each child runs the set-up again and dies before the tear-down:
		// it removes its own directory first (the databases stay open).
		EXPECT_DEATH(
		        {
			        dir.remove_now();
			        db_record *h = dbwrap_fetch_locked(this->*c.held, mem, d("a"));
			        if (h != nullptr) {
				        dbwrap_try_fetch_locked(this->*c.wanted, mem, d("b"));
			        }
		        },
		        "invalid lock_order");
	}
	l3->lock_order = (dbwrap_lock_order)4;
	EXPECT_DEATH(
	        {
		        dir.remove_now();
		        dbwrap_fetch_locked(l3, mem, d("a"));
	        },
	        "invalid lock_order");
	l3->lock_order = DBWRAP_LOCK_ORDER_3;
}

} // namespace

namespace {

using namespace dbwtest;

// A locked record kept past its database's free: its store and delete are
// refused, its lock level goes back with the database (another database may
// take it), and its own free reaches nothing of the database.
TEST_F(DbwrapTest, RecordKeptPastItsDatabase)
{
	for (backend b : {backend::kvf, backend::rbt, backend::cache}) {
		SCOPED_TRACE((int)b);
		HPOOL_CTX *rec_mem = hpool_new(nullptr);
		db_context *db = b == backend::kvf ? open_kvf("gone.kvf", KVF_KEEP_SEQUENCE, DBWRAP_LOCK_ORDER_1) : open(b);
		ASSERT_NE(db, nullptr);
		db_record *rec = dbwrap_fetch_locked(db, rec_mem, d("k"));
		ASSERT_NE(rec, nullptr);
		hpool_free(db);
		EXPECT_EQ(dbwrap_record_store(rec, d("v"), 0), NT_STATUS_INVALID_HANDLE);
		EXPECT_EQ(dbwrap_record_delete(rec), NT_STATUS_INVALID_HANDLE);
		EXPECT_EQ(dbwrap_record_get_db(rec), nullptr);
		db_context *next = open_kvf("next.kvf", KVF_KEEP_SEQUENCE, DBWRAP_LOCK_ORDER_1);
		ASSERT_NE(next, nullptr);
		db_record *other = dbwrap_fetch_locked(next, mem, d("k"));
		ASSERT_NE(other, nullptr);
		EXPECT_TRUE(NT_STATUS_IS_OK(dbwrap_record_store(other, d("w"), 0)));
		hpool_free(other);
		hpool_free(rec_mem);
		hpool_free(next);
	}
}

} // namespace
