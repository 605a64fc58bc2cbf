// The per-thread cache of released small blocks: a block handed out again
// must hold the whole class it serves, whatever its history, and a cached
// block must still read as released.
#include "hpool/support/hpool_fixture.h"

#include "hpool/hpool_internal.h"

#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace hpool_test;
using korvi::hpool::bin_capacity;
using korvi::hpool::CACHE_BINS;
using korvi::hpool::CACHE_DEPTH;
using korvi::hpool::CACHE_MAX;
using korvi::hpool::H;

namespace {

class Cache : public HpoolTest {};

size_t block_room(const void *p)
{
	return malloc_usable_size(korvi::hpool::tc_raw(p));
}

TEST_F(Cache, ReusedBlocksHoldTheirWholeClass)
{
	std::vector<void *> gone;
	for (size_t s = 0; s <= CACHE_MAX; s++) {
		gone.push_back(hpool_named_const(root, s, "small"));
	}
	// blocks whose size field says less or other than how they were made
	void *shrunk = hpool_named_const(root, 1000, "shrunk");
	ASSERT_EQ(_hpool_realloc(root, shrunk, 5, "shrunk"), shrunk); // kept in place
	gone.push_back(shrunk);
	gone.push_back(_hpool_realloc(root, hpool_named_const(root, 3, "grown"), CACHE_MAX - 1, "grown"));
	void *pool = hpool_pool(root, 64);
	void *left = _hpool_realloc(pool, hpool_named_const(pool, 8, "m"), CACHE_MAX, "left");
	ASSERT_NE(left, nullptr);
	EXPECT_EQ(korvi::hpool::tc_from_ptr(left)->flags & korvi::hpool::FLAG_POOLMEM, 0u);
	gone.push_back(left);
	for (void *p : gone) {
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(hpool_free(p), 0);
	}

	// every class at its largest size, more than the cache holds
	for (size_t b = 0; b < CACHE_BINS; b++) {
		const size_t size = bin_capacity(b);
		for (unsigned i = 0; i < 2 * CACHE_DEPTH; i++) {
			char *p = (char *)hpool_named_const(root, size, "again");
			ASSERT_NE(p, nullptr);
			ASSERT_GE(block_room(p), H + size) << "class " << b << " block " << i;
			memset(p, 0x5a, size);
			EXPECT_EQ(hpool_parent(p), root);
			EXPECT_EQ(hpool_get_size(p), size);
			EXPECT_STREQ(hpool_get_name(p), "again");
		}
	}
	hpool_free_children(root);
	char *s = hpool_strdup(root, "after");
	EXPECT_STREQ(s, "after");
	EXPECT_EQ(hpool_total_blocks(root), 2u);
}

TEST_F(Cache, CachedBlockReadsAsReleased)
{
	if (!korvi::hpool::CACHE_ON) {
		GTEST_SKIP() << "no cache under AddressSanitizer";
	}
	void *x = hpool_named_const(root, 10, "x");
	ASSERT_EQ(_hpool_free(x, "first:1"), 0);
	log_text.clear();
	EXPECT_EXIT(_hpool_free(x, "second:2"), testing::ExitedWithCode(abort_exit_code),
	            "first free may be at first:1\n(.|\n)*ABORT: Bad hpool magic value - access after free");
	// the block serves the next chunk of its class as a fresh one
	void *y = hpool_named_const(root, 12, "y");
	EXPECT_EQ(y, x);
	EXPECT_STREQ(hpool_get_name(y), "y");
	EXPECT_EQ(hpool_parent(y), root);
}

TEST_F(Cache, BlocksCrossThreads)
{
	std::vector<char *> made;
	for (int i = 0; i < 200; i++) {
		made.push_back(hpool_strdup(root, i % 2 ? "odd one" : "even"));
	}
	std::thread t([&] {
		for (char *p : made) {
			hpool_free(p);
		}
		void *own = hpool_named_const(nullptr, 0, "own");
		for (int i = 0; i < 200; i++) {
			hpool_free(hpool_strdup(own, "thread local"));
		}
		hpool_free(own);
	}); // the thread's cache goes back to the system when it ends
	t.join();
	EXPECT_EQ(hpool_total_blocks(root), 1u);
	for (int i = 0; i < 200; i++) {
		char *s = hpool_strdup(root, "main again");
		ASSERT_STREQ(s, "main again");
	}
}

} // namespace
