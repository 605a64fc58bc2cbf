// Reads under the all-record read lock: the chain heads come from one read
// of the hash table, kept only while that lock is held. The same reads with
// the copy switched off (each head read from the file) must give the same
// results in every layout, and a fetch must cost one read of its record.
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

// Turns the copy off for its lifetime.
struct without_copy {
	without_copy() { korvi::kvf::no_head_copy = true; }
	~without_copy() { korvi::kvf::no_head_copy = false; }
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

} // namespace
