/*
 * Checks a cache of key and value entries, grouped by kind and held within a byte budget by
 * evicting the least recently used. It covers eviction order, replacement, flushing by kind,
 * cached pool objects and the process-wide cache that a null cache argument selects. Caches made
 * with budget 0 serve the tests in which nothing may be evicted. The closing test repeats random
 * operations on a model of the recency order and sizes, which has to follow the cache's accounting
 * exactly.
 */
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/util_memcache.h>

#include <list>
#include <map>
#include <random>
#include <string>

namespace {

constexpr memcache_type kBytes = 1;
constexpr memcache_type kObject = 3;

// Callers pass temporary strings, whose bytes stay valid until the full expression ends, and so
// for the whole cache call.
DATA_BLOB blob(const std::string &s)
{
	return data_blob_const(s.data(), s.size());
}

// Copies the value out, so the result stays usable after the entry is evicted or replaced. A hit
// also makes the entry the most recently used, which the eviction tests rely on.
std::string lookup(memcache *c, memcache_type n, const std::string &key)
{
	DATA_BLOB v;
	if (!memcache_lookup(c, n, blob(key), &v))
		return "<absent>";
	return std::string(reinterpret_cast<const char *>(v.data), v.length);
}

class MemCache : public ::testing::Test {
protected:
	void *ctx = nullptr;
	void SetUp() override { ctx = hpool_named_const(nullptr, 0, "memcache test"); }
	void TearDown() override { hpool_free(ctx); }
};

// The accounted size of an entry is its header plus key and value; measure
// the header once so the budget tests can be exact.
size_t header_size(void *ctx)
{
	memcache *c = memcache_init(ctx, 0);
	memcache_add(c, kBytes, blob("k"), blob("v"));
	size_t total = 0;
	// Find the smallest budget that still keeps the one entry.
	for (size_t budget = 1; budget < 1024; budget++) {
		// A fresh cache for each budget keeps the attempts independent. The first budget that
		// keeps the entry equals header + 1 + 1, so a header of 40 bytes would be found at 42.
		memcache *t = memcache_init(ctx, budget);
		memcache_add(t, kBytes, blob("k"), blob("v"));
		bool kept = lookup(t, kBytes, "k") == "v";
		hpool_free(t);
		if (kept) {
			total = budget;
			break;
		}
	}
	hpool_free(c);
	return total - 2;
}

TEST_F(MemCache, EvictsLeastRecentlyUsed)
{
	size_t h = header_size(ctx);
	ASSERT_GT(h, 0u);
	// Each entry accounts for 60 bytes; a budget of 100 holds one.
	std::string value(60 - h - 2, 'v');
	// Two entries need 120 bytes, more than 100, so adding k2 pushes out k1.
	memcache *c = memcache_init(ctx, 100);
	memcache_add(c, kBytes, blob("k1"), blob(value));
	memcache_add(c, kBytes, blob("k2"), blob(value));
	EXPECT_EQ(lookup(c, kBytes, "k1"), "<absent>");
	EXPECT_EQ(lookup(c, kBytes, "k2"), value);

	// With room for two, a lookup refreshes k1 so k2 goes on the third add.
	memcache *d = memcache_init(ctx, 120);
	// Both entries together account for exactly 120, which is still within the budget. The third
	// add makes 180, and dropping one entry brings it back to 120.
	memcache_add(d, kBytes, blob("k1"), blob(value));
	memcache_add(d, kBytes, blob("k2"), blob(value));
	EXPECT_EQ(lookup(d, kBytes, "k1"), value);
	memcache_add(d, kBytes, blob("k3"), blob(value));
	EXPECT_EQ(lookup(d, kBytes, "k1"), value);
	EXPECT_EQ(lookup(d, kBytes, "k2"), "<absent>");
	EXPECT_EQ(lookup(d, kBytes, "k3"), value);

	// An entry larger than the whole budget is evicted at once.
	memcache *e = memcache_init(ctx, 10);
	// This entry accounts for h + 3 + (58 - h) = 61 bytes against a budget of 10.
	memcache_add(e, kBytes, blob("big"), blob(value));
	EXPECT_EQ(lookup(e, kBytes, "big"), "<absent>");
}

TEST_F(MemCache, ReplaceKindsAndEmptyKeys)
{
	memcache *c = memcache_init(ctx, 0);
	memcache_add(c, kBytes, blob(""), blob("x"));
	EXPECT_EQ(lookup(c, kBytes, ""), "<absent>");

	memcache_add(c, kBytes, blob("a"), blob("long value"));
	memcache_add(c, kBytes, blob("b"), blob("other"));
	// The replacement is tried both ways, first with a shorter value and then with one longer than
	// any before it under this key.
	memcache_add(c, kBytes, blob("a"), blob("short"));
	EXPECT_EQ(lookup(c, kBytes, "a"), "short");
	memcache_add(c, kBytes, blob("a"), blob("a much longer value than before"));
	EXPECT_EQ(lookup(c, kBytes, "a"), "a much longer value than before");

	memcache_add(c, 7, blob("a"), blob("kind seven"));
	EXPECT_EQ(lookup(c, 7, "a"), "kind seven");
	// The key "a" now exists under kinds 1, 2 and 7. Flushing one kind has to stop at its boundary
	// and leave the same key under the others.
	memcache_add(c, 2, blob("a"), blob("kind two"));
	memcache_add(c, 2, blob("z"), blob("kind two z"));
	memcache_flush(c, kBytes);
	EXPECT_EQ(lookup(c, kBytes, "a"), "<absent>");
	EXPECT_EQ(lookup(c, kBytes, "b"), "<absent>");
	EXPECT_EQ(lookup(c, 7, "a"), "kind seven");
	EXPECT_EQ(lookup(c, 2, "a"), "kind two");
	memcache_flush(c, 2);
	EXPECT_EQ(lookup(c, 2, "z"), "<absent>");
	EXPECT_EQ(lookup(c, 7, "a"), "kind seven");
	memcache_delete(c, 7, blob("a"));
	EXPECT_EQ(lookup(c, 7, "a"), "<absent>");
}

// A value length whose entry size wraps around to a small one is refused:
// nothing is stored and no byte beyond the entry is written.
TEST_F(MemCache, WrappingLengthsAreRefused)
{
	memcache *c = memcache_init(ctx, 0);
	char small[16] = {};
	for (size_t claimed : {SIZE_MAX, SIZE_MAX - 5, SIZE_MAX - 64}) {
		SCOPED_TRACE(claimed);
		// With SIZE_MAX the sum header + 10 + SIZE_MAX wraps to header + 9. Copying by the claimed
		// length would run far past the 16 bytes of small.
		memcache_add(c, kBytes, blob("0123456789"), data_blob_const(small, claimed));
		EXPECT_EQ(lookup(c, kBytes, "0123456789"), "<absent>");
	}
	// The same key is then accepted with an honest length, so the refusals left the cache usable.
	memcache_add(c, kBytes, blob("0123456789"), blob("fits"));
	EXPECT_EQ(lookup(c, kBytes, "0123456789"), "fits");
}

int destroyed;
int count_destruction(void *)
{
	destroyed++;
	return 0;
}

TEST_F(MemCache, ObjectKindsOwnTheirObjects)
{
	memcache *c = memcache_init(ctx, 0);
	destroyed = 0;
	void *obj = hpool_named_const(ctx, 16, "cached object");
	_hpool_set_destructor(obj, count_destruction);
	// The add clears the caller's pointer as it takes ownership, so the address is saved here for
	// the comparisons below.
	void *keep = obj;
	memcache_add_hpool(c, kObject, blob("user"), &obj);
	EXPECT_EQ(obj, nullptr);
	EXPECT_EQ(hpool_parent(keep), c);
	EXPECT_EQ(memcache_lookup_hpool(c, kObject, blob("user")), keep);
	memcache_delete(c, kObject, blob("user"));
	EXPECT_EQ(destroyed, 1);

	void *obj2 = hpool_named_const(ctx, 16, "cached object");
	_hpool_set_destructor(obj2, count_destruction);
	memcache_add_hpool(c, kObject, blob("user"), &obj2);
	// The second object is still cached at this point. As a child of the cache it is destroyed
	// along with it, which raises the count to 2.
	hpool_free(c);
	EXPECT_EQ(destroyed, 2);
}

TEST_F(MemCache, GlobalCache)
{
	// The global cache outlives a single test, so it is cleared first. Without one, an add through
	// null stores nothing and a lookup finds nothing.
	memcache_set_global(nullptr);
	memcache_add(nullptr, kBytes, blob("k"), blob("v"));
	EXPECT_EQ(lookup(nullptr, kBytes, "k"), "<absent>");
	memcache *g = memcache_init(nullptr, 0);
	memcache_set_global(g);
	memcache_add(nullptr, kBytes, blob("k"), blob("v"));
	EXPECT_EQ(lookup(g, kBytes, "k"), "v");
	// g and g2 have no parent, so TearDown does not free them. Installing g2 frees g, and freeing
	// g here as well would be a double free.
	memcache *g2 = memcache_init(nullptr, 0);
	memcache_set_global(g2); // frees g
	EXPECT_EQ(lookup(nullptr, kBytes, "k"), "<absent>");
	hpool_free(g2); // uninstalls itself
	EXPECT_EQ(lookup(nullptr, kBytes, "k"), "<absent>");
}

// Against an LRU model: a list of keys, most recent first, and sizes.
TEST_F(MemCache, RandomOperationsAgainstLru)
{
	size_t h = header_size(ctx);
	const size_t budget = 4000;
	memcache *c = memcache_init(ctx, budget);
	std::mt19937 rng(4242);
	std::list<std::pair<int, std::string>> lru; // (kind, key), front = most recent
	std::map<std::pair<int, std::string>, std::string> values;
	size_t size = 0;
	auto touch = [&](const std::pair<int, std::string> &k) {
		lru.remove(k);
		lru.push_front(k);
	};
	auto erase = [&](std::pair<int, std::string> k) { // by value: callers pass list elements
		lru.remove(k);
		// The size is reduced before values.erase, because the length of the old value is read
		// from that map.
		size -= h + k.second.size() + values[k].size();
		values.erase(k);
	};
	for (int step = 0; step < 20000; step++) {
		// Gives kind 1 or 7. With 60 key names each there are 120 possible entries, enough to
		// overrun the budget and keep eviction busy.
		int kind = 1 + static_cast<int>(rng() % 2) * 6;
		std::pair<int, std::string> k{kind, "key" + std::to_string(rng() % 60)};
		int op = static_cast<int>(rng() % 10);
		if (op < 5) {
			std::string v(rng() % 200, static_cast<char>('a' + rng() % 26));
			memcache_add(c, static_cast<memcache_type>(kind), blob(k.second), blob(v));
			auto it = values.find(k);
			// A value that is no longer than the old one is replaced in place: going from 50 bytes
			// to 30 lowers the size by 20 and leaves the order alone. A longer value is removed
			// and added anew at the front.
			if (it != values.end() && v.size() <= it->second.size()) {
				size -= it->second.size() - v.size();
				it->second = v; // keeps its recency position
			} else {
				if (it != values.end())
					erase(k);
				values[k] = v;
				lru.push_front(k);
				size += h + k.second.size() + v.size();
				// Eviction runs from the back and stops as soon as the total fits, so a total
				// equal to the budget stays.
				while (size > budget && !lru.empty())
					erase(lru.back());
			}
		} else if (op < 8) {
			auto it = values.find(k);
			std::string got = lookup(c, static_cast<memcache_type>(kind), k.second);
			if (it == values.end()) {
				ASSERT_EQ(got, "<absent>");
			} else {
				ASSERT_EQ(got, it->second);
				// The lookup above refreshed the entry in the cache. Without the same move here
				// the two orders would drift apart and later evictions would differ.
				touch(k);
			}
		} else if (op < 9) {
			memcache_delete(c, static_cast<memcache_type>(kind), blob(k.second));
			if (values.count(k))
				erase(k);
		} else if (rng() % 20 == 0) {
			memcache_flush(c, static_cast<memcache_type>(kind));
			for (auto it = values.begin(); it != values.end();) {
				// The successor is taken first because erase invalidates the iterator to the
				// removed element.
				auto next = std::next(it);
				if (it->first.first == kind)
					erase(it->first);
				it = next;
			}
		}
	}
	for (const auto &kv : values)
		ASSERT_EQ(lookup(c, static_cast<memcache_type>(kv.first.first), kv.first.second), kv.second);
}

} // namespace
