// Reads under the all-record read lock: the chain heads come from one read
// of the hash table, and records from pieces of the file read whole, both
// kept only while that lock is held. The same reads with the copies
// switched off (each head and record read from the file) must give the
// same results in every layout; without the pieces a fetch costs one read
// of its record, with them a run of fetches one read a piece.
#include <sys/wait.h>

#include <random>
#include <set>

#include "common/io_fail.h"
#include "db/kvf/internal.h"
#include "db/kvf_fixture.h"

using namespace kvftest;

namespace {

struct layout {
	int hash;
	bool swapped;
	bool keep_dead;
	bool internal;
	std::string name() const
	{
		return std::string(internal ? "mem" : "file") + "_h" + std::to_string(hash) +
		       (swapped ? "_swapped" : "_host") + (keep_dead ? "_dead5" : "_dead0");
	}
};

std::vector<layout> layouts()
{
	std::vector<layout> v;
	for (bool internal : {false, true}) {
		for (int h : {1, 7, 131, 10007}) {
			for (bool sw : {false, true}) {
				for (bool kd : {false, true}) {
					v.push_back({h, sw, kd, internal});
				}
			}
		}
	}
	return v;
}

// Turns the copies off for its lifetime.
struct without_copy {
	without_copy() { korvi::kvf::no_head_copy = true; }
	~without_copy() { korvi::kvf::no_head_copy = false; }
};

// Turns the pieces' copy alone off for its lifetime.
struct without_pieces {
	without_pieces() { korvi::kvf::no_piece_copy = true; }
	~without_pieces() { korvi::kvf::no_piece_copy = false; }
};

class KvfHeads : public KvfTest {
protected:
	kvf_context *open_layout(const layout &l, const std::string &n)
	{
		int flags = (l.swapped ? KVF_BYTE_SWAPPED : 0) | (l.keep_dead ? KVF_KEEP_DEAD : 0) |
		            (l.internal ? KVF_INTERNAL : 0);
		return kvf_open(l.internal ? nullptr : path(n).c_str(), l.hash, flags, O_RDWR | O_CREAT, 0600);
	}

	// A seeded run: rounds of stores and deletes outside the lock (which
	// move chain heads), each followed by fetches, existence tests, parses,
	// a read traversal, a key walk and a store under kvf_lockall_read. Every
	// answer goes into the transcript and is checked against a model.
	std::string run(const layout &l, const std::string &file)
	{
		kvf_context *db = open_layout(l, file);
		EXPECT_NE(db, nullptr);
		if (db == nullptr) {
			return "";
		}
		std::mt19937 rng(0x68656164u + (unsigned)l.hash);
		std::map<std::string, std::string> model;
		std::string t;
		auto key = [&] { return "k" + std::to_string(rng() % 120); };
		auto value = [&] { return std::string(1 + rng() % 600, (char)('a' + rng() % 26)); };
		for (int round = 0; round < 12; round++) {
			for (int i = 0; i < 40; i++) {
				std::string k = key();
				if (rng() % 3 == 0) {
					int r = kvf_delete(db, d(k));
					EXPECT_EQ(r == 0, model.erase(k) == 1) << k;
				} else {
					std::string v = value();
					EXPECT_EQ(store(db, k, v), 0) << k;
					model[k] = v;
				}
			}
			EXPECT_EQ(kvf_lockall_read(db), 0);
			if (rng() % 2) {
				EXPECT_EQ(kvf_lockall_read(db), 0); // nested: the inner release keeps the lock
				EXPECT_EQ(kvf_unlockall_read(db), 0);
			}
			for (int i = 0; i < 60; i++) {
				std::string k = key();
				auto it = model.find(k);
				std::string want = it == model.end() ? "<none>" : it->second;
				switch (rng() % 3) {
				case 0: {
					std::string got = fetch(db, k);
					EXPECT_EQ(got, want) << l.name() << " round " << round << " fetch " << k;
					t += got + "|";
					break;
				}
				case 1: {
					int e = kvf_exists(db, d(k));
					EXPECT_EQ(e, it != model.end() ? 1 : 0) << k;
					t += std::to_string(e) + "|";
					break;
				}
				default: {
					std::string got = "<none>";
					int r = kvf_parse_record(
					        db, d(k),
					        [](KVF_DATA, KVF_DATA v, void *p) {
						        *(std::string *)p = std::string((const char *)v.dptr, v.dsize);
						        return 0;
					        },
					        &got);
					EXPECT_EQ(got, want) << k;
					t += std::to_string(r) + got + "|";
				}
				}
			}
			std::map<std::string, std::string> walked = dump(db);
			EXPECT_EQ(walked, model) << l.name() << " round " << round;
			std::set<std::string> keys;
			for (KVF_DATA k = kvf_firstkey(db); k.dptr != nullptr;) {
				keys.insert(std::string((const char *)k.dptr, k.dsize));
				KVF_DATA next = kvf_nextkey(db, k);
				free(k.dptr);
				k = next;
			}
			EXPECT_EQ(keys.size(), model.size());
			t += std::to_string(walked.size()) + "/" + std::to_string(keys.size()) + "|";
			// A store through the handle while it holds the read lock is
			// refused (no write lock can be had under it), in memory too.
			std::string k = key();
			int r = store(db, k, value());
			EXPECT_EQ(r, -1);
			EXPECT_EQ(kvf_error(db), KVF_ERR_LOCK);
			EXPECT_EQ(fetch(db, k), model.count(k) ? model[k] : "<none>") << k;
			t += std::to_string(r) + "|";
			EXPECT_EQ(kvf_unlockall_read(db), 0);
		}
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
		return t;
	}
};

TEST_F(KvfHeads, LockedReadsGiveWhatHeadReadsFromTheFileGive)
{
	for (const layout &l : layouts()) {
		SCOPED_TRACE(l.name());
		std::string with = run(l, "with-" + l.name() + ".kvf");
		std::string without;
		{
			without_copy off;
			without = run(l, "without-" + l.name() + ".kvf");
		}
		EXPECT_EQ(with, without);
		if (::testing::Test::HasFailure()) {
			return; // one layout's failures say it all
		}
	}
}

// Keys that each lie first in a chain of their own.
std::vector<std::string> one_per_chain(int hash, int n)
{
	std::vector<std::string> keys;
	std::set<uint32_t> used;
	for (int i = 0; (int)keys.size() < n; i++) {
		std::string k = "key" + std::to_string(i);
		KVF_DATA kd = d(k);
		if (used.insert(kvf_old_hash(&kd) % (uint32_t)hash).second) {
			keys.push_back(k);
		}
	}
	return keys;
}

// Under the read lock a fetch is soon one read of its record: the first
// head reads go to the file, two for each page of the table (a table of
// 10007 heads spans 9), and the next brings the heads of all chains in one
// read, again after the lock was let go and taken anew. Without the lock
// (or without the copy) each fetch reads its chain's head too.
TEST_F(KvfHeads, AFetchUnderTheReadLockIsOneReadOfItsRecord)
{
	without_pieces records_read_each; // the heads' copy alone
	for (bool swapped : {false, true}) {
		SCOPED_TRACE(swapped ? "swapped" : "host order");
		const int hash = 10007, n = 40, rented = 18;
		kvf_context *db = kvf_open(path(swapped ? "s.kvf" : "h.kvf").c_str(), hash,
		                           swapped ? KVF_BYTE_SWAPPED : 0, O_RDWR | O_CREAT, 0600);
		ASSERT_NE(db, nullptr);
		std::vector<std::string> keys = one_per_chain(hash, n);
		for (auto &k : keys) {
			ASSERT_EQ(store(db, k, "value of " + k), 0);
		}
		auto reads_of_fetches = [&] {
			korvi::test::io_fail_switch sw;
			sw.arm(db->fd, 0, korvi::test::io_fault::eio);
			for (auto &k : keys) {
				EXPECT_EQ(fetch(db, k), "value of " + k);
			}
			return sw.calls();
		};
		// a parser is given the value where the search read it
		auto reads_of_parses = [&] {
			korvi::test::io_fail_switch sw;
			sw.arm(db->fd, 0, korvi::test::io_fault::eio);
			for (auto &k : keys) {
				std::string got;
				EXPECT_EQ(kvf_parse_record(
				                  db, d(k),
				                  [](KVF_DATA, KVF_DATA v, void *p) {
					                  *(std::string *)p = std::string((const char *)v.dptr, v.dsize);
					                  return 3;
				                  },
				                  &got),
				          3);
				EXPECT_EQ(got, "value of " + k);
			}
			return sw.calls();
		};
		for (int cycle = 0; cycle < 2; cycle++) {
			ASSERT_EQ(kvf_lockall_read(db), 0);
			EXPECT_EQ(reads_of_fetches(), n + rented + 1);
			EXPECT_EQ(reads_of_fetches(), n);
			EXPECT_EQ(reads_of_parses(), n);
			ASSERT_EQ(kvf_unlockall_read(db), 0);
		}
		const long unlocked = reads_of_fetches(); // a copy kept past the lock would read less
		{
			without_copy off;
			EXPECT_EQ(reads_of_fetches(), unlocked);
			ASSERT_EQ(kvf_lockall_read(db), 0);
			EXPECT_EQ(reads_of_fetches(), 2 * n);
			ASSERT_EQ(kvf_unlockall_read(db), 0);
		}
		// The table's read failing fails the fetch, as a head's read would.
		ASSERT_EQ(kvf_lockall_read(db), 0);
		for (int i = 0; i < rented; i++) {
			EXPECT_EQ(fetch(db, keys[0]), "value of " + keys[0]);
		}
		{
			korvi::test::io_fail_switch sw;
			sw.arm(db->fd, 1, korvi::test::io_fault::eio);
			EXPECT_EQ(fetch(db, keys[0]), "<none>");
			EXPECT_EQ(kvf_error(db), KVF_ERR_IO);
			EXPECT_TRUE(sw.fired());
		}
		EXPECT_EQ(fetch(db, keys[0]), "value of " + keys[0]);
		ASSERT_EQ(kvf_unlockall_read(db), 0);
		kvf_close(db);
	}
}

// Bytes this process has read from files so far.
long long bytes_read()
{
	FILE *f = fopen("/proc/self/io", "r");
	long long v = -1;
	char line[128];
	while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
		if (sscanf(line, "rchar: %lld", &v) == 1) {
			break;
		}
	}
	if (f != nullptr) {
		fclose(f);
	}
	return v;
}

// A read lock taken for a few lookups in a file of a million chains reads
// what those lookups need, not the 4 MB of the table; many lookups under
// one lock still come to one read of the table and one read a fetch.
TEST_F(KvfHeads, AFewLookupsUnderTheReadLockLeaveALargeTableUnread)
{
	without_pieces records_read_each;
	const int hash = 1000003, n = 8;
	kvf_context *db = kvf_open(path("large.kvf").c_str(), hash, 0, O_RDWR | O_CREAT, 0600);
	ASSERT_NE(db, nullptr);
	std::vector<std::string> keys = one_per_chain(hash, n);
	for (auto &k : keys) {
		ASSERT_EQ(store(db, k, "value of " + k), 0);
	}
	for (int cycle = 0; cycle < 3; cycle++) {
		ASSERT_EQ(kvf_lockall_read(db), 0);
		long long before = bytes_read();
		ASSERT_GE(before, 0);
		for (auto &k : keys) {
			EXPECT_EQ(fetch(db, k), "value of " + k);
		}
		EXPECT_EQ(kvf_exists(db, d("absent")), 0);
		EXPECT_LT(bytes_read() - before, 64 * 1024) << "cycle " << cycle;
		ASSERT_EQ(kvf_unlockall_read(db), 0);
	}
	ASSERT_EQ(kvf_lockall_read(db), 0);
	for (int i = 0; i < 2000; i++) { // past two reads for each of the 977 pages
		EXPECT_EQ(fetch(db, keys[i % n]), "value of " + keys[i % n]);
	}
	{
		korvi::test::io_fail_switch sw;
		sw.arm(db->fd, 0, korvi::test::io_fault::eio);
		for (auto &k : keys) {
			EXPECT_EQ(fetch(db, k), "value of " + k);
		}
		EXPECT_EQ(sw.calls(), n);
	}
	ASSERT_EQ(kvf_unlockall_read(db), 0);
	kvf_close(db);
}

// Records far apart under the read lock: a record's piece is only noted
// the first time (one read of the record, as without the pieces), copied
// the second (one read of the piece), and read from the copy from then on.
// Records laid out one after the other cost a read a piece from the first
// pass on. What the copies hold goes with the lock: a record changed
// between two locks reads changed. In both byte orders.
TEST_F(KvfHeads, RecordsUnderTheReadLockAreReadAPieceAtATime)
{
	for (bool swapped : {false, true}) {
		SCOPED_TRACE(swapped ? "swapped" : "host order");
		kvf_context *db = kvf_open(path(swapped ? "ps.kvf" : "ph.kvf").c_str(), 131,
		                           swapped ? KVF_BYTE_SWAPPED : 0, O_RDWR | O_CREAT, 0600);
		ASSERT_NE(db, nullptr);
		const int n = 12;
		std::vector<std::string> apart, close;
		for (int i = 0; i < n; i++) {
			apart.push_back("apart" + std::to_string(i));
			ASSERT_EQ(store(db, apart.back(), "value of " + apart.back()), 0);
			// a spacer of three pieces keeps the next record two pieces off
			ASSERT_EQ(store(db, "spacer" + std::to_string(i), std::string(3 * 4096, 's')), 0);
		}
		for (int i = 0; i < 200; i++) {
			close.push_back("close" + std::to_string(i));
			ASSERT_EQ(store(db, close.back(), std::string(60 + i % 50, 'a' + i % 26)), 0);
		}
		auto reads_of = [&](const std::vector<std::string> &keys, bool close_values) {
			korvi::test::io_fail_switch sw;
			sw.arm(db->fd, 0, korvi::test::io_fault::eio);
			for (size_t i = 0; i < keys.size(); i++) {
				EXPECT_EQ(fetch(db, keys[i]), close_values ? std::string(60 + i % 50, 'a' + i % 26)
				                                           : "value of " + keys[i]);
			}
			return sw.calls();
		};
		for (int cycle = 0; cycle < 2; cycle++) {
			ASSERT_EQ(kvf_lockall_read(db), 0);
			reads_of(apart, false); // the heads, and each record noted
			// each piece copied (two for a record that crosses into the next)
			const long second = reads_of(apart, false);
			EXPECT_GE(second, n);
			EXPECT_LE(second, n + 2);
			EXPECT_EQ(reads_of(apart, false), 0) << "all from the copies";
			const long first = reads_of(close, true);
			const long pieces = 200 * (24 + 8 + 110) / 4096 + 2;
			EXPECT_LE(first, pieces + 3) << "about a read a piece";
			EXPECT_EQ(reads_of(close, true), 0);
			ASSERT_EQ(kvf_unlockall_read(db), 0);
			// Changed between the locks: the next lock reads it anew.
			for (size_t i = 0; i < apart.size(); i++) {
				ASSERT_EQ(store(db, apart[i], "value of " + apart[i]), 0); // moves it
			}
			ASSERT_EQ(store(db, close[7], "changed"), 0);
			ASSERT_EQ(kvf_lockall_read(db), 0);
			EXPECT_EQ(fetch(db, close[7]), "changed");
			ASSERT_EQ(kvf_unlockall_read(db), 0);
			ASSERT_EQ(store(db, close[7], std::string(60 + 7 % 50, 'a' + 7 % 26)), 0);
		}
		kvf_close(db);
	}
}

// A piece whose read fails or comes short leaves the lookup to read its
// record from the file as before, and nothing of the failed piece is kept.
TEST_F(KvfHeads, AFailedReadOfAPieceFallsBackToTheRecord)
{
	kvf_context *db = open_db("pf.kvf", 1031); // chains of one record: a lookup reads its own
	ASSERT_NE(db, nullptr);
	// Three runs of records, each three pieces off the one before.
	std::vector<std::string> keys;
	for (int run = 0; run < 3; run++) {
		for (int i = 0; i < 10; i++) {
			keys.push_back("k" + std::to_string(run) + "-" + std::to_string(i));
			ASSERT_EQ(store(db, keys.back(), "value of " + keys.back()), 0);
		}
		ASSERT_EQ(store(db, "spacer" + std::to_string(run), std::string(3 * 4096, 's')), 0);
	}
	ASSERT_EQ(kvf_lockall_read(db), 0);
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(fetch(db, keys[i]), "value of " + keys[i]); // the heads copied, the first run too
	}
	EXPECT_EQ(fetch(db, keys[10]), "value of " + keys[10]); // notes the second run's piece
	{
		// The next fetch there copies the piece: that read (the first
		// call) fails, the record's own read after it works.
		korvi::test::io_fail_switch sw;
		sw.arm(db->fd, 1, korvi::test::io_fault::eio);
		EXPECT_EQ(fetch(db, keys[11]), "value of " + keys[11]);
		EXPECT_TRUE(sw.fired());
	}
	{
		// A short read of the piece is a failure too.
		korvi::test::io_fail_switch sw;
		sw.arm(db->fd, 1, korvi::test::io_fault::short_io);
		EXPECT_EQ(fetch(db, keys[12]), "value of " + keys[12]);
		EXPECT_TRUE(sw.fired());
	}
	{
		// Nothing of the failed reads was kept: the piece is read now,
		// and its records come from it after.
		korvi::test::io_fail_switch sw;
		sw.arm(db->fd, 0, korvi::test::io_fault::eio);
		EXPECT_EQ(fetch(db, keys[13]), "value of " + keys[13]);
		EXPECT_EQ(sw.calls(), 1);
		for (int i = 10; i < 20; i++) {
			EXPECT_EQ(fetch(db, keys[i]), "value of " + keys[i]);
		}
		EXPECT_EQ(sw.calls(), 1);
	}
	for (auto &k : keys) {
		EXPECT_EQ(fetch(db, k), "value of " + k);
	}
	ASSERT_EQ(kvf_unlockall_read(db), 0);
	kvf_close(db);
}

// Free space is read from the file even under the read lock: another
// process merging free entries holds the free-list lock alone, outside the
// all-record range, so a piece kept from before its merge would give a
// check a free entry's new header with its old tailer.
TEST_F(KvfHeads, FreeSpaceMergedByAnotherProcessReadsAsTheFileHasIt)
{
	for (bool pieces : {false, true}) {
		SCOPED_TRACE(pieces ? "pieces" : "no pieces");
		korvi::kvf::no_piece_copy = !pieces;
		const std::string file = pieces ? "m1.kvf" : "m0.kvf";
		kvf_context *db = open_db(file, 131);
		ASSERT_NE(db, nullptr);
		ASSERT_EQ(store(db, "pad", std::string(20000, 'p')), 0);
		ASSERT_EQ(store(db, "Z", "zzzz"), 0);
		ASSERT_EQ(store(db, "R", std::string(100, 'r')), 0);
		ASSERT_EQ(store(db, "L", std::string(6000, 'l')), 0);
		ASSERT_EQ(kvf_delete(db, d("R")), 0);
		ASSERT_EQ(kvf_delete(db, d("L")), 0); // R stays an entry of its own
		ASSERT_EQ(kvf_check(db, nullptr, nullptr), 0);
		ASSERT_EQ(kvf_lockall_read(db), 0);
		EXPECT_EQ(fetch(db, "Z"), "zzzz");
		EXPECT_EQ(fetch(db, "Z"), "zzzz"); // copies the piece that holds R's tailer
		pid_t pid = fork();
		if (pid == 0) {
			kvf_close(db);
			kvf_context *other = kvf_open(path(file).c_str(), 0, 0, O_RDWR, 0600);
			_exit(other != nullptr && kvf_freelist_size(other) >= 0 ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_record rec;
		kvf_off_t head = 0;
		ASSERT_EQ(kvf_ofs_read(db, 168, &head), 0);
		EXPECT_EQ(kvf_rec_free_read(db, head, &rec), 0);
		EXPECT_EQ(fetch(db, "Z"), "zzzz");
		EXPECT_EQ(kvf_unlockall_read(db), 0);
		EXPECT_EQ(kvf_check(db, nullptr, nullptr), 0);
		kvf_close(db);
		korvi::kvf::no_piece_copy = false;
	}
}

} // namespace
