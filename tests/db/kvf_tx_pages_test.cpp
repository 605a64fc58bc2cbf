// The pages of a transaction: a page cached for a lookup is read only in
// the chunks asked for, and the rest when something needs it (a later
// lookup, a write, the commit, an old recovery area emptied over it). The
// same work done with every page read whole must leave the same file, byte
// for byte, and the same records at every step.
#include <random>

#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

namespace {

using model = std::map<std::string, std::string>;

std::vector<uint8_t> file_bytes(const std::string &p)
{
	std::vector<uint8_t> b;
	FILE *f = fopen(p.c_str(), "rb");
	if (f == nullptr) {
		return b;
	}
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
		b.insert(b.end(), buf, buf + n);
	}
	fclose(f);
	return b;
}

// Bytes and calls the engine read from its descriptors while counting,
// and bytes it wrote.
size_t bytes_read = 0, read_calls = 0, bytes_written = 0;
korvi::kvf::io_verdict count_reads(int, korvi::kvf::sys_call call, size_t len)
{
	if (call == korvi::kvf::sys_call::read) {
		bytes_read += len;
		read_calls++;
	} else if (call == korvi::kvf::sys_call::write) {
		bytes_written += len;
	}
	return {};
}

class KvfTxPages : public KvfTest {
protected:
	void TearDown() override
	{
		korvi::kvf::whole_page_reads = false;
		korvi::kvf::eager_growth = false;
		korvi::kvf::general_page_access = false;
		korvi::kvf::originals_fail = false;
		korvi::kvf::set_io_fault_hook(nullptr);
	}

	// A seeded run of transactions on a table whose chain heads span
	// several pages: stores, appends and deletes of keys that share
	// chains and pages, values from a few bytes to more than a page (the
	// file grows and the recovery area moves, its old place emptied),
	// lookups inside the transaction after its writes, some transactions
	// cancelled (some of them once prepared), some commits prepared first,
	// every tenth one of up to big operations. Every lookup and
	// every commit is checked against a map.
	struct workload {
		uint32_t hash_size;
		uint32_t keys;
		int big;
		int flags = 0;    // open flags (byte order)
		int max_dead = 0; // dead records kept per chain
		// stores of values of at most 120 bytes and lookups only: the
		// recovery area, once grown, takes every commit's data where it
		// is, and the file's header page is seldom written
		bool small_stores = false;
	};
	enum class way {
		chunks,       // pages read in the chunks asked for, grown space paged when written
		whole_pages,  // every page read whole
		eager_growth, // grown space paged at once, as filler
		general,      // no short cut for reads and writes within a page held
		no_originals, // no memory for the copy of a page first written
	};
	void run(const std::string &name, way how, const workload &w)
	{
		korvi::kvf::whole_page_reads = how == way::whole_pages;
		korvi::kvf::eager_growth = how == way::eager_growth;
		korvi::kvf::general_page_access = how == way::general;
		korvi::kvf::originals_fail = how == way::no_originals;
		kvf_context *db = open_db(name, w.hash_size, w.flags);
		ASSERT_NE(db, nullptr);
		if (w.max_dead != 0) {
			kvf_set_max_dead(db, w.max_dead);
		}
		std::mt19937 rng(7);
		model m;
		auto key = [&](uint32_t i) { return "key-" + std::to_string(i); };
		for (int tx = 0; tx < 120; tx++) {
			ASSERT_EQ(kvf_transaction_start(db), 0);
			model work = m;
			int ops = 1 + (int)(rng() % (tx % 10 == 9 ? w.big : 25));
			for (int i = 0; i < ops; i++) {
				std::string k = key(rng() % w.keys);
				uint32_t what = rng() % 10;
				if (w.small_stores && what >= 5) {
					what = 9;
				}
				if (what < 5) {
					size_t len = w.small_stores   ? 1 + rng() % 120
					             : rng() % 8 == 0 ? 4096 + rng() % 6000
					                              : 1 + rng() % 300;
					std::string v(len, (char)('a' + rng() % 26));
					ASSERT_EQ(store(db, k, v), 0);
					work[k] = v;
				} else if (what < 7) {
					std::string v(1 + rng() % 40, 'z');
					ASSERT_EQ(kvf_append(db, d(k), d(v)), 0);
					work[k] += v;
				} else if (what < 9) {
					int r = kvf_delete(db, d(k));
					ASSERT_EQ(r == 0, work.erase(k) == 1) << k;
				} else {
					auto it = work.find(k);
					ASSERT_EQ(fetch(db, k), it == work.end() ? "<none>" : it->second) << k;
				}
			}
			if (tx % 7 == 3) {
				ASSERT_EQ(kvf_transaction_cancel(db), 0);
			} else if (tx % 11 == 5) {
				// prepared, then given up: the recovery area as it was
				ASSERT_EQ(kvf_transaction_prepare_commit(db), 0);
				ASSERT_EQ(kvf_transaction_cancel(db), 0);
			} else {
				if (tx % 5 == 1) {
					ASSERT_EQ(kvf_transaction_prepare_commit(db), 0);
				}
				ASSERT_EQ(kvf_transaction_commit(db), 0);
				m = work;
			}
			ASSERT_EQ(dump(db), m) << "after transaction " << tx;
		}
		// The last one prepared and given up: what the prepare changed in
		// the file is put back, not only overwritten by a later commit.
		ASSERT_EQ(kvf_transaction_start(db), 0);
		ASSERT_EQ(store(db, key(1), "last"), 0);
		ASSERT_EQ(kvf_transaction_prepare_commit(db), 0);
		ASSERT_EQ(kvf_transaction_cancel(db), 0);
		ASSERT_EQ(dump(db), m);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
		korvi::kvf::whole_page_reads = false;
		korvi::kvf::eager_growth = false;
		korvi::kvf::general_page_access = false;
		korvi::kvf::originals_fail = false;
	}
	// The workload done both ways leaves the same file.
	void compare(way other)
	{
		auto &fast = korvi::kvf::fast_paths;
		int lone_runs = 0; // workloads whose commits took the lone pages' loop
		for (const workload &w :
		     {workload{131, 300, 60}, workload{4099, 400, 200}, workload{100003, 3000, 600},
		      workload{4099, 400, 200, KVF_BYTE_SWAPPED}, workload{4099, 400, 200, 0, 3},
		      workload{100003, 30000, 40, 0, 0, true}, workload{131, 3000, 40, KVF_BYTE_SWAPPED, 3, true}}) {
			std::string tag = std::to_string(w.hash_size) + "-" + std::to_string(w.flags) + "-" +
			                  std::to_string(w.max_dead) + (w.small_stores ? "-small" : "");
			SCOPED_TRACE(tag);
			const uint64_t gather = fast.gather, lone = fast.lone_pages;
			ASSERT_NO_FATAL_FAILURE(run("chunks" + tag + ".kvf", way::chunks, w));
			// the short cuts the other way is held to ran (the lone pages
			// only where some page has no neighbour to write with)
			EXPECT_GT(fast.gather, gather);
			lone_runs += fast.lone_pages > lone;
			const uint64_t other_gather = fast.gather, other_lone = fast.lone_pages;
			ASSERT_NO_FATAL_FAILURE(run("other" + tag + ".kvf", other, w));
			if (other == way::general) {
				EXPECT_EQ(fast.gather, other_gather) << "the general way took a short cut";
				EXPECT_EQ(fast.lone_pages, other_lone) << "the general way took a short cut";
			} else if (other == way::no_originals) {
				EXPECT_GT(fast.gather, other_gather) << "the gathering without copies did not run";
			}
			std::vector<uint8_t> a = file_bytes(path("chunks" + tag + ".kvf")),
			                     b = file_bytes(path("other" + tag + ".kvf"));
			ASSERT_FALSE(a.empty());
			EXPECT_TRUE(a == b) << "sizes " << a.size() << " and " << b.size();
		}
		EXPECT_GE(lone_runs, 4);
	}
};

// Chunk reads, the first chunks read with the recovery word, runs of
// chain-head pages, and pages first written read only up to that write,
// against every page read whole and alone: a table whose heads fit in the
// first page, one of a few pages of heads, and one of a hundred whose big
// transactions touch most of them (and then read pages whole and heads in
// runs); in both byte orders and with dead records kept.
TEST_F(KvfTxPages, ChunkReadsLeaveTheFileOfWholePageReads)
{
	compare(way::whole_pages);
}

// Space a transaction grows the file by gets pages only where it writes,
// and reads as filler elsewhere: the same file, byte for byte, as every
// page of the growth made at once (the file grows both in place of a
// recovery area and in front of a new one in these workloads).
TEST_F(KvfTxPages, GrowthPagedWhenWrittenLeavesTheFileOfEagerGrowth)
{
	compare(way::eager_growth);
}

// Reads and writes within one page the transaction holds (a block written
// before, a cached page) are served there at once; the general path that
// splits at pages, fills missing chunks and makes blocks must give the
// same records at every step and the same file.
TEST_F(KvfTxPages, ShortCutsWithinAPageLeaveTheFileOfTheGeneralPath)
{
	compare(way::general);
}

// A page first written whose copy finds no memory has its recovery data
// read from the file, by the commit's fast gathering into the old area
// (the pieces copied once the pages are read) and by the general way: the
// same records at every step and the same file as with the copies kept.
TEST_F(KvfTxPages, NoMemoryForKeptPagesLeavesTheSameFile)
{
	compare(way::no_originals);
}

// Writes the engine makes while counting; the one numbered fail_write_at
// fails. Read by the process-wide fault hook: one test's at a time.
size_t writes_seen = 0, fail_write_at = 0;
korvi::kvf::io_verdict fail_one_write(int, korvi::kvf::sys_call call, size_t)
{
	korvi::kvf::io_verdict v;
	v.skip = call == korvi::kvf::sys_call::sync; // counted, not waited for
	if (call == korvi::kvf::sys_call::write && ++writes_seen == fail_write_at) {
		v.error = EIO;
	}
	return v;
}

// Each write of commits of a few stores on a big table fails in turn (the
// recovery data, its magic, each lone page the fast loop writes, the
// cleared magic): the fast paths end the commit, and leave the file, as
// the general way does, in both byte orders.
TEST_F(KvfTxPages, FailedWritesEndAsOnTheGeneralPath)
{
	for (int flags : {0, KVF_BYTE_SWAPPED}) {
		SCOPED_TRACE(flags);
		uint64_t lone_taken = 0, gather_taken = 0;
		auto run = [&](way how, size_t k, size_t *writes) {
			std::string name = std::to_string(flags) + (how == way::general ? "-wgeneral-" : "-wshort-") +
			                   std::to_string(k) + ".kvf";
			kvf_context *db = open_db(name, 100003, flags);
			EXPECT_NE(db, nullptr);
			if (db == nullptr) {
				return std::string();
			}
			// the file's first records and an area large enough for the
			// commits below, which then gather into it
			std::string outcome;
			for (int warm = 0; warm < 2; warm++) {
				EXPECT_EQ(kvf_transaction_start(db), 0);
				for (int i = 0; i < 20; i++) {
					EXPECT_EQ(
					        store(db, "w" + std::to_string(warm * 100 + i), std::string(100, 'w')),
					        0);
				}
				EXPECT_EQ(kvf_transaction_commit(db), 0);
			}
			korvi::kvf::general_page_access = how == way::general;
			writes_seen = 0;
			fail_write_at = k;
			const uint64_t lone = korvi::kvf::fast_paths.lone_pages, gather = korvi::kvf::fast_paths.gather;
			korvi::kvf::set_io_fault_hook(fail_one_write);
			for (int tx = 0; tx < 2; tx++) {
				outcome += " start " + std::to_string(kvf_transaction_start(db));
				for (int i = 0; i < 10; i++) {
					outcome +=
					        " " + std::to_string(store(db, "k" + std::to_string(tx * 100 + i * 7),
					                                   std::string(60, 'v')));
				}
				outcome += " commit " + std::to_string(kvf_transaction_commit(db));
			}
			lone_taken = korvi::kvf::fast_paths.lone_pages - lone;
			gather_taken = korvi::kvf::fast_paths.gather - gather;
			korvi::kvf::set_io_fault_hook(nullptr);
			korvi::kvf::general_page_access = false;
			*writes = writes_seen;
			outcome += " check " + std::to_string(kvf_check(db, nullptr, nullptr));
			kvf_close(db);
			std::vector<uint8_t> b = file_bytes(path(name));
			return outcome + " file " + std::string(b.begin(), b.end());
		};
		size_t total = 0, n;
		run(way::chunks, 0, &total);
		ASSERT_GT(total, 6u);
		// the commits gathered into the old area and wrote pages by the
		// lone pages' loop: the ways compared below differ
		EXPECT_GE(lone_taken, 1u);
		EXPECT_EQ(gather_taken, 2u);
		for (size_t k = 1; k <= total; k++) {
			std::string a = run(way::chunks, k, &n), b = run(way::general, k, &n);
			EXPECT_TRUE(a == b) << "write " << k << ": " << a.substr(0, a.find(" file ")) << " against "
			                    << b.substr(0, b.find(" file "));
		}
	}
}

// Reads the engine makes while counting; the one numbered fail_at fails.
size_t reads_seen = 0, fail_at = 0;
korvi::kvf::io_verdict fail_one_read(int, korvi::kvf::sys_call call, size_t)
{
	korvi::kvf::io_verdict v;
	if (call == korvi::kvf::sys_call::read && ++reads_seen == fail_at) {
		v.error = EIO;
	}
	return v;
}

// Each read of a transaction of a few stores on a big table fails in turn
// (chain heads first met, the pages its records go to): the short cuts end
// each store, the commit and the file as the general path does, in both
// byte orders.
TEST_F(KvfTxPages, FailedReadsEndAsOnTheGeneralPath)
{
	for (int flags : {0, KVF_BYTE_SWAPPED}) {
		SCOPED_TRACE(flags);
		auto run = [&](way how, size_t k, size_t *reads) {
			std::string name = std::to_string(flags) + (how == way::general ? "-general-" : "-short-") +
			                   std::to_string(k) + ".kvf";
			kvf_context *db = open_db(name, 100003, flags);
			EXPECT_NE(db, nullptr);
			if (db == nullptr) {
				return std::string();
			}
			EXPECT_EQ(store(db, "first", "x"), 0); // the file's first records and area
			korvi::kvf::general_page_access = how == way::general;
			reads_seen = 0;
			fail_at = k;
			korvi::kvf::set_io_fault_hook(fail_one_read);
			std::string outcome = std::to_string(kvf_transaction_start(db));
			if (outcome == "0") {
				for (int i = 0; i < 10; i++) {
					outcome += " " + std::to_string(store(db, "k" + std::to_string(i),
					                                      std::string(100, 'v')));
				}
				outcome += " commit " + std::to_string(kvf_transaction_commit(db));
			}
			korvi::kvf::set_io_fault_hook(nullptr);
			korvi::kvf::general_page_access = false;
			*reads = reads_seen;
			kvf_close(db);
			std::vector<uint8_t> b = file_bytes(path(name));
			return outcome + " file " + std::string(b.begin(), b.end());
		};
		size_t total = 0, n;
		run(way::chunks, 0, &total);
		ASSERT_GT(total, 10u);
		for (size_t k = 1; k <= total; k++) {
			std::string a = run(way::chunks, k, &n), b = run(way::general, k, &n);
			EXPECT_TRUE(a == b) << "read " << k << ": " << a.substr(0, a.find(" file ")) << " against "
			                    << b.substr(0, b.find(" file "));
		}
	}
}

// A transaction that touches many pages reads them whole (chain heads in
// runs of pages where the next are not in the transaction yet), and the
// rest of a page it read in part all at once: about as many reads as every
// page read whole and alone, not a read for each chunk the later stores of
// a page's chains want.
TEST_F(KvfTxPages, ManyStoresReadEachPageAboutOnce)
{
	size_t calls[2];
	for (int whole = 0; whole < 2; whole++) {
		korvi::kvf::whole_page_reads = whole != 0;
		kvf_context *db = open_db(whole ? "whole.kvf" : "runs.kvf", 100003);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, "first", "x"), 0);
		read_calls = 0;
		korvi::kvf::set_io_fault_hook(count_reads);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		for (int i = 0; i < 2000; i++) {
			ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(100, 'v')), 0);
		}
		ASSERT_EQ(kvf_transaction_commit(db), 0);
		korvi::kvf::set_io_fault_hook(nullptr);
		calls[whole] = read_calls;
		EXPECT_EQ(fetch(db, "k1999"), std::string(100, 'v'));
		kvf_close(db);
	}
	korvi::kvf::whole_page_reads = false;
	EXPECT_LE(calls[0], calls[1] + calls[1] / 4) << calls[0] << " reads, " << calls[1] << " page by page";
}

// The first transaction of a fresh big table grows the file by a quarter
// for its few records: it reads a chunk per chain head as any small one
// does (the grown space is not pages it came back to), and writes the
// growth once, as filler, with only its written pages over it.
TEST_F(KvfTxPages, GrowingTransactionWritesTheGrowthOnce)
{
	kvf_context *db = open_db("grow.kvf", 100003);
	ASSERT_NE(db, nullptr);
	auto size = [&] { return file_bytes(path("grow.kvf")).size(); };
	size_t before = size();
	bytes_read = bytes_written = 0;
	korvi::kvf::set_io_fault_hook(count_reads);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	for (int i = 0; i < 10; i++) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(100, 'v')), 0);
	}
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	korvi::kvf::set_io_fault_hook(nullptr);
	size_t grown = size() - before, page = (size_t)getpagesize();
	ASSERT_GT(grown, 64 * page);
	EXPECT_LT(bytes_read, (4 + 10 / 2) * page);
	EXPECT_LT(bytes_written, grown + 16 * page) << "grown by " << grown;
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(fetch(db, "k" + std::to_string(i)), std::string(100, 'v'));
	}
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

// The recovery data keeps the old bytes of what the commit overwrites
// below the old end of file only: the page the old end cuts has no old
// bytes past it (recovery cuts the file there), and none may be taken from
// memory that never held the file's.
TEST_F(KvfTxPages, RecoveryDataEndsAtTheOldEndOfFile)
{
	kvf_context *db = open_db("cut.kvf", 100003); // its end is inside a page
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(kvf_transaction_start(db), 0);
	for (int i = 0; i < 10; i++) {
		ASSERT_EQ(store(db, "k" + std::to_string(i), std::string(100, 'v')), 0);
	}
	ASSERT_EQ(kvf_transaction_commit(db), 0);
	kvf_close(db);
	std::vector<uint8_t> b = file_bytes(path("cut.kvf"));
	ASSERT_GT(b.size(), 48u);
	uint32_t area = le32(b, 44);
	ASSERT_NE(area, 0u);
	ASSERT_LE((size_t)area + 24, b.size());
	uint32_t old_size = le32(b, area + 8), data_len = le32(b, area + 12);
	ASSERT_NE(old_size % (uint32_t)getpagesize(), 0u);
	ASSERT_LE((size_t)area + 24 + data_len, b.size());
	int pieces = 0;
	for (size_t p = area + 24, end = area + 24 + data_len - 4; p + 8 <= end; pieces++) {
		uint32_t ofs = le32(b, p), len = le32(b, p + 4);
		EXPECT_LE((uint64_t)ofs + len, old_size) << "piece at " << ofs;
		p += 8 + len;
	}
	EXPECT_GT(pieces, 0);
}

// A transaction of a few stores on a big table reads the chunk of each
// chain head it looks up, not the head's page: less than a page per store
// beyond the few pages every commit reads (the header, the free entry, the
// page it carves from).
TEST_F(KvfTxPages, FewStoresReadLessThanAPageEach)
{
	kvf_context *db = open_db("big.kvf", 100003);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, "first", "x"), 0); // the file's first records and area
	for (int round = 0; round < 2; round++) {
		bytes_read = 0;
		korvi::kvf::set_io_fault_hook(count_reads);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		for (int i = 0; i < 10; i++) {
			ASSERT_EQ(store(db, "k" + std::to_string(round * 10 + i), std::string(100, 'v')), 0);
		}
		ASSERT_EQ(kvf_transaction_commit(db), 0);
		korvi::kvf::set_io_fault_hook(nullptr);
		EXPECT_LT(bytes_read, (size_t)(4 + 10 / 2) * (size_t)getpagesize()) << "round " << round;
	}
	for (int i = 0; i < 20; i++) {
		EXPECT_EQ(fetch(db, "k" + std::to_string(i)), std::string(100, 'v'));
	}
	kvf_close(db);
}

} // namespace

namespace {

// Small transactions of one kind in a row carve their records from the
// same free entry, each below the last: once the handle has seen one, a
// transaction reads the bytes its records overwrite in one call, also
// where they straddle two pages, and not the rest of either page. The
// header, the recovery area's header, each chain head and the free entry
// are a read each besides.
TEST_F(KvfTxPages, SteadySmallTransactionsFillTheirRecordsInOneRead)
{
	kvf_context *db = open_db("steady.kvf", 100003);
	ASSERT_NE(db, nullptr);
	ASSERT_EQ(store(db, "first", "x"), 0);
	const size_t page = (size_t)getpagesize(), heads = 10;
	int n = 0;
	for (int tx = 0; tx < 12; tx++) {
		bytes_read = read_calls = 0;
		korvi::kvf::set_io_fault_hook(count_reads);
		ASSERT_EQ(kvf_transaction_start(db), 0);
		for (size_t i = 0; i < heads; i++) {
			ASSERT_EQ(store(db, "k" + std::to_string(n++), std::string(100, 'v')), 0);
		}
		ASSERT_EQ(kvf_transaction_commit(db), 0);
		korvi::kvf::set_io_fault_hook(nullptr);
		if (tx >= 2) {
			EXPECT_LE(read_calls, heads + 4) << "transaction " << tx;
			EXPECT_LT(bytes_read, heads * (page / 64) + page) << "transaction " << tx;
		}
	}
	for (int i = 0; i < n; i++) {
		EXPECT_EQ(fetch(db, "k" + std::to_string(i)), std::string(100, 'v'));
	}
	EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
	kvf_close(db);
}

} // namespace
