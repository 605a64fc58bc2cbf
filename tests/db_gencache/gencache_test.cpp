// The timed cache under a fake clock: expiry and deleted entries, refreshes
// that write nothing, the stored format, stabilize after the write count
// and between processes, iteration over both files, the memory cache.
#include "db_gencache/gencache_fixture.h"

#include <limits>
#include <set>
#include <vector>

#include <korvi/kvf_util.h>

using namespace gctest;

namespace {

struct raw_entry {
	bool found = false;
	time_t timeout = -1;
	std::string data;
};

raw_entry parse(const char *key)
{
	raw_entry e;
	e.found = gencache_parse(
	        key,
	        [](time_t t, DATA_BLOB b, void *p) {
		        auto *r = (raw_entry *)p;
		        r->timeout = t;
		        r->data.assign((const char *)b.data, b.length);
	        },
	        &e);
	return e;
}

TEST_F(GencacheTest, ExpiryAndDeletedEntries)
{
	if (!under_faketime()) {
		return;
	}
	// The first write of a fresh cache stabilizes at once.
	ASSERT_TRUE(gencache_set("first", "x", start_time + 10));
	ASSERT_TRUE(gencache_set("k", "x", start_time + 10));
	// Stored as "%12u/" then the string with its NUL.
	auto notrans = contents(file("gencache_notrans.kvf"));
	EXPECT_EQ(notrans[std::string("k\0", 2)], std::string("  1900000010/x\0", 15));

	time_t t = 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	char *v = nullptr;
	ASSERT_TRUE(gencache_get("k", mem, &v, &t));
	EXPECT_STREQ(v, "x");
	EXPECT_EQ(t, start_time + 10);

	// An entry whose expiry is now is expired, and becomes a deleted entry.
	set_now(start_time + 10);
	bool was_expired = false;
	DATA_BLOB b;
	EXPECT_FALSE(gencache_get_data_blob("k", mem, &b, &t, &was_expired));
	EXPECT_TRUE(was_expired);
	EXPECT_EQ(b.data, nullptr);
	raw_entry e = parse("k");
	EXPECT_TRUE(e.found);
	EXPECT_EQ(e.timeout, 0);
	EXPECT_EQ(e.data, std::string("\0", 1));
	// A deleted entry reads as no entry at all.
	was_expired = true;
	EXPECT_FALSE(gencache_get_data_blob("k", mem, nullptr, nullptr, &was_expired));
	EXPECT_FALSE(was_expired);

	// Delete: absent false, expired true, live true and gone afterwards.
	EXPECT_FALSE(gencache_del("absent"));
	ASSERT_TRUE(gencache_set("soon", "1", start_time + 11));
	ASSERT_TRUE(gencache_set("live", "2", start_time + 100));
	set_now(start_time + 11);
	EXPECT_TRUE(gencache_del("soon"));
	EXPECT_TRUE(gencache_del("live"));
	EXPECT_EQ(get("live"), "<none>");
	EXPECT_FALSE(gencache_del("live"));

	// Blobs need not be strings; gencache_get insists on one.
	DATA_BLOB raw = data_blob_const("ab", 2);
	ASSERT_TRUE(gencache_set_data_blob("blob", &raw, start_time + 100));
	EXPECT_EQ(get("blob"), "<none>");
	ASSERT_TRUE(gencache_get_data_blob("blob", mem, &b, nullptr, nullptr));
	EXPECT_EQ(std::string((char *)b.data, b.length), "ab");
	hpool_free(mem);
}

TEST_F(GencacheTest, RefreshWithinATenthWritesNothing)
{
	if (!under_faketime()) {
		return;
	}
	struct kvf_context *notrans = file("gencache_notrans.kvf");
	struct {
		const char *what;
		const char *value;
		time_t timeout;
		bool writes;
	} cases[] = {
	        {"same", "v", start_time + 1000, false},
	        {"5% further", "v", start_time + 1050, false},
	        {"exactly 10% further", "v", start_time + 1100, false},
	        {"20% further", "v", start_time + 1400, true},
	        {"shorter", "v", start_time + 900, true},
	        {"the earliest time_t", "v", std::numeric_limits<time_t>::min(), true},
	        {"back to the stored one", "v", start_time + 900, true},
	        {"other data", "w", start_time + 900, true},
	        {"in the past", "w", start_time - 1, true},
	        {"before the epoch", "w", -5, true},
	};
	ASSERT_TRUE(gencache_set("k", "v", start_time + 1000));
	for (const auto &c : cases) {
		int before = kvf_get_seqnum(notrans);
		ASSERT_TRUE(gencache_set("k", c.value, c.timeout)) << c.what;
		EXPECT_EQ(kvf_get_seqnum(notrans) != before, c.writes) << c.what;
	}
	// A stored expiry before the epoch reads as long past.
	EXPECT_EQ(contents(notrans)[std::string("k\0", 2)], std::string("           0/w\0", 15));
}

TEST_F(GencacheTest, InvalidValuesAndTheReservedKey)
{
	if (!under_faketime()) {
		return;
	}
	struct kvf_context *notrans = file("gencache_notrans.kvf");
	ASSERT_TRUE(gencache_set("good", "g", start_time + 100));
	for (const char *bad : {"1900000100x/v", "/v", "   /v", "1900000100"}) {
		ASSERT_EQ(kvf_store(notrans, string_term_kvf_data("bad"), string_kvf_data(bad), 0), 0);
		EXPECT_EQ(get("bad"), "<none>") << bad;
		EXPECT_FALSE(parse("bad").found) << bad;
	}
	std::set<std::string> seen;
	gencache_iterate([](const char *k, const char *, time_t, void *p) { ((std::set<std::string> *)p)->insert(k); },
	                 &seen, "*");
	EXPECT_EQ(seen, (std::set<std::string>{"good"}));

	// Stabilize moves the good entry and leaves the bad one where it is.
	ASSERT_TRUE(gencache_stabilize());
	EXPECT_EQ(contents(file("gencache.kvf")).count(std::string("good\0", 5)), 1u);
	EXPECT_EQ(contents(notrans).count(std::string("bad\0", 4)), 1u);

	EXPECT_FALSE(gencache_set("@LAST_STABILIZED", "1", start_time + 100));
	EXPECT_FALSE(parse("@LAST_STABILIZED").found);
	EXPECT_FALSE(gencache_set(nullptr, "1", start_time + 100));
	EXPECT_FALSE(gencache_set_data_blob("k", nullptr, start_time + 100));
	EXPECT_FALSE(gencache_get(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(GencacheTest, StabilizeAfterTheWriteCount)
{
	if (!under_faketime()) {
		return;
	}
	// The first write finds no stabilize ever done and runs one; the
	// 101st of the process runs the next.
	for (int i = 1; i <= 100; i++) {
		ASSERT_TRUE(gencache_set(("key" + std::to_string(i)).c_str(), "v", start_time + 1000));
	}
	auto persistent = contents(file("gencache.kvf"));
	auto notrans = contents(file("gencache_notrans.kvf"));
	EXPECT_EQ(persistent.size(), 1u);
	EXPECT_EQ(notrans.size(), 100u); // 99 entries and "@LAST_STABILIZED"
	EXPECT_EQ(notrans[std::string("@LAST_STABILIZED\0", 17)], std::to_string(start_time) + '\0');

	ASSERT_TRUE(gencache_set("key101", "v", start_time + 1000));
	persistent = contents(file("gencache.kvf"));
	notrans = contents(file("gencache_notrans.kvf"));
	EXPECT_EQ(persistent.size(), 101u);
	EXPECT_EQ(notrans.size(), 1u);
	EXPECT_EQ(notrans.count(std::string("@LAST_STABILIZED\0", 17)), 1u);
	EXPECT_EQ(get("key50"), "v");

	// A deleted entry leaves the persistent file at the next run, which
	// the interval starts once it has passed.
	ASSERT_TRUE(gencache_del("key1"));
	EXPECT_EQ(contents(file("gencache.kvf")).size(), 101u);
	set_now(start_time + 301);
	ASSERT_TRUE(gencache_set("fresh", "v", start_time + 3000));
	persistent = contents(file("gencache.kvf"));
	EXPECT_EQ(persistent.size(), 101u);
	EXPECT_EQ(persistent.count(std::string("key1\0", 5)), 0u);
	EXPECT_EQ(persistent.count(std::string("fresh\0", 6)), 1u);
}

TEST_F(GencacheTest, StabilizeTimeNearTheEndsOfTimeT)
{
	if (!under_faketime()) {
		return;
	}
	ASSERT_TRUE(gencache_set("first", "v", start_time + 5000)); // stabilizes
	set_now(start_time + 1000);
	// The shared file's time plus the interval, past either end: a sum
	// above the top is never due, one below the bottom always is.
	struct row {
		const char *last, *interval;
		bool stabilizes;
	};
	const row rows[] = {
	        {"9223372036854775807", "300", false},
	        {"9223372036854775000", "2000", false},
	        {"-9223372036854775808", "-1", true},
	};
	int i = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.last);
		ASSERT_TRUE(lp_set_cmdline("gencache:stabilize_interval", r.interval));
		struct kvf_context *notrans = file("gencache_notrans.kvf");
		ASSERT_NE(notrans, nullptr);
		std::string last = std::string(r.last) + '\0';
		ASSERT_EQ(kvf_store(notrans, KVF_DATA{(unsigned char *)"@LAST_STABILIZED", 17},
		                    KVF_DATA{(unsigned char *)last.data(), last.size()}, 0),
		          0);
		std::string key = "k" + std::to_string(i++);
		ASSERT_TRUE(gencache_set(key.c_str(), "v", start_time + 5000));
		EXPECT_EQ(contents(file("gencache.kvf")).count(key + '\0'), r.stabilizes ? 1u : 0u);
	}
}

TEST_F(GencacheTest, ConcurrentStabilizersLoseNothing)
{
	if (!under_faketime()) {
		return;
	}
	// A transaction held elsewhere: stabilize gives way at once, with
	// success, and leaves the writes waiting.
	ASSERT_TRUE(gencache_set("early", "v", start_time + 1000));
	ASSERT_TRUE(gencache_set("waiting", "v", start_time + 1000));
	int to_child[2], to_parent[2];
	ASSERT_EQ(pipe(to_child), 0);
	ASSERT_EQ(pipe(to_parent), 0);
	pid_t holder = fork();
	ASSERT_GE(holder, 0);
	if (holder == 0) {
		char c = kvf_transaction_start(file("gencache.kvf")) == 0 ? 'T' : 'F';
		(void)!write(to_parent[1], &c, 1);
		(void)!read(to_child[0], &c, 1);
		_exit(0);
	}
	char c = 0;
	ASSERT_EQ(read(to_parent[0], &c, 1), 1);
	ASSERT_EQ(c, 'T');
	EXPECT_TRUE(gencache_stabilize());
	EXPECT_EQ(contents(file("gencache_notrans.kvf")).count(std::string("waiting\0", 8)), 1u);
	(void)!write(to_child[1], "g", 1);
	waitpid(holder, nullptr, 0);

	// Two processes writing and stabilizing at the same time.
	constexpr int per_child = 250;
	pid_t kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		ASSERT_GE(kids[k], 0);
		if (kids[k] == 0) {
			bool ok = true;
			for (int i = 0; i < per_child; i++) {
				std::string key = "p" + std::to_string(k) + "_" + std::to_string(i);
				ok = gencache_set(key.c_str(), key.c_str(), start_time + 1000) && ok;
				if (i % 7 == 0) {
					// May give way to the other process's writes
					// or run: either way nothing is lost.
					gencache_stabilize();
				}
			}
			_exit(ok ? 0 : 1);
		}
	}
	for (pid_t k : kids) {
		int status = 0;
		ASSERT_EQ(waitpid(k, &status, 0), k);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	ASSERT_TRUE(gencache_stabilize());
	auto persistent = contents(file("gencache.kvf"));
	for (int k = 0; k < 2; k++) {
		for (int i = 0; i < per_child; i++) {
			std::string key = "p" + std::to_string(k) + "_" + std::to_string(i);
			EXPECT_EQ(get(key.c_str()), key);
			EXPECT_EQ(persistent.count(key + '\0'), 1u) << key;
		}
	}
	EXPECT_EQ(contents(file("gencache_notrans.kvf")).size(), 1u);
	for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) {
		close(fd);
	}
}

TEST_F(GencacheTest, IterateReportsEachKeyOnceNewestFirst)
{
	if (!under_faketime()) {
		return;
	}
	ASSERT_TRUE(gencache_set("name/a", "old", start_time + 100));
	ASSERT_TRUE(gencache_set("name/b", "b", start_time + 100));
	ASSERT_TRUE(gencache_set("other", "o", start_time + 100));
	ASSERT_TRUE(gencache_stabilize());
	ASSERT_TRUE(gencache_set("name/a", "new", start_time + 200));
	ASSERT_TRUE(gencache_del("name/b"));
	// A key without its NUL, written by someone else.
	ASSERT_EQ(kvf_store(file("gencache_notrans.kvf"), string_kvf_data("name/raw"),
	                    string_kvf_data("  1900000100/r"), 0),
	          0);

	std::map<std::string, std::pair<std::string, time_t>> seen;
	gencache_iterate(
	        [](const char *k, const char *v, time_t t, void *p) {
		        auto *m = (std::map<std::string, std::pair<std::string, time_t>> *)p;
		        EXPECT_EQ(m->count(k), 0u) << k;
		        (*m)[k] = {v, t};
	        },
	        &seen, "name/*");
	EXPECT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen["name/a"], std::make_pair(std::string("new"), start_time + 200));
	EXPECT_EQ(seen["name/b"], std::make_pair(std::string(""), (time_t)0));
	EXPECT_EQ(seen["name/raw"], std::make_pair(std::string("r"), start_time + 100));

	size_t all = 0;
	gencache_iterate_blobs([](const char *, DATA_BLOB, time_t, void *p) { ++*(size_t *)p; }, &all, "*");
	EXPECT_EQ(all, 4u);
}

TEST_F(GencacheTest, MemoryCacheAnswersUntilAnyWrite)
{
	if (!under_faketime()) {
		return;
	}
	memcache_set_global(memcache_init(nullptr, 0));
	struct kvf_context *notrans = file("gencache_notrans.kvf");
	ASSERT_TRUE(gencache_set("m", "one", start_time + 100));
	EXPECT_EQ(get("m"), "one");
	EXPECT_EQ(get("m"), "one");
	// Changed behind the cache's back without moving the sequence number:
	// the memory copy still answers.
	kvf_remove_flags(notrans, KVF_KEEP_SEQUENCE);
	ASSERT_EQ(kvf_store(notrans, string_term_kvf_data("m"), string_kvf_data("  1900000100/two"), 0), 0);
	kvf_add_flags(notrans, KVF_KEEP_SEQUENCE);
	EXPECT_EQ(get("m"), "one");
	// Any write of any process moves it, and the file answers again.
	ASSERT_TRUE(gencache_set("unrelated", "x", start_time + 100));
	DATA_BLOB b;
	HPOOL_CTX *mem = hpool_new(nullptr);
	ASSERT_TRUE(gencache_get_data_blob("m", mem, &b, nullptr, nullptr));
	EXPECT_EQ(std::string((char *)b.data, b.length), "two");
	hpool_free(mem);
	memcache_set_global(nullptr);
}

} // namespace
