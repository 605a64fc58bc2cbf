// Per-thread slabs of small blocks: a block must hold the whole of its
// chunk whatever its resize history, a released block must still read as
// released, slabs must go back to the system when their blocks do (also
// when other threads release them, before or after their owner ends; an
// process keeps emptied ones for reuse a while, and released large
// blocks likewise), and
// a fork must leave the child a working allocator.
#include "hpool/support/hpool_fixture.h"
#include "common/cpu_clock.h"
#include "common/proc_fields.h"

#include "hpool/hpool_internal.h"
#include "hpool/slab_shared.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <random>
#include <thread>
#include <vector>

using namespace hpool_test;
using korvi::hpool::H;
using korvi::hpool::SLAB_BYTES;
using korvi::hpool::SLAB_CLASSES;
using korvi::hpool::SLAB_MAX;
using korvi::hpool::SLAB_ON;
using korvi::hpool::tc_from_ptr;
using korvi::hpool::test_slab_count;
using korvi::hpool::validate_tree;

namespace {

class Slab : public HpoolTest {};

// The process's resident bytes (from /proc/self/statm), 0 when unknown.
size_t resident_now()
{
	FILE *f = fopen("/proc/self/statm", "r");
	unsigned long size = 0, resident = 0;
	if (f == nullptr)
		return 0;
	const bool ok = fscanf(f, "%lu %lu", &size, &resident) == 2;
	fclose(f);
	return ok ? resident * (size_t)sysconf(_SC_PAGESIZE) : 0;
}

// Room the block of p has for user bytes: its class's, or (a block of its
// own) its size.
size_t room(const void *p)
{
	const korvi::hpool::chunk *tc = tc_from_ptr(p);
	return tc->slab != nullptr ? tc->slab->block - H : tc->size;
}

// No two of the blocks (start, size) share a byte.
void expect_disjoint(std::vector<std::pair<char *, size_t>> spans)
{
	std::sort(spans.begin(), spans.end());
	for (size_t i = 1; i < spans.size(); i++) {
		ASSERT_GE(spans[i].first, spans[i - 1].first + spans[i - 1].second) << "blocks overlap";
	}
}

void expect_sound(const void *ctx)
{
	const char *why = nullptr;
	EXPECT_TRUE(validate_tree(ctx, &why)) << why;
}

// Chunks of the sizes just released, made again under keep, must take the
// released blocks: no new slab, and no block shared with another of spans.
void expect_blocks_reused(void *keep, std::vector<std::pair<char *, size_t>> spans, const std::vector<size_t> &sizes,
                          long slabs)
{
	for (size_t size : sizes) {
		char *c = (char *)hpool_named_const(keep, size, "again");
		ASSERT_NE(c, nullptr);
		spans.emplace_back(c, size);
	}
	EXPECT_LE(test_slab_count(), slabs);
	ASSERT_NO_FATAL_FAILURE(expect_disjoint(spans));
	expect_sound(keep);
}

TEST_F(Slab, BlocksHoldTheirChunkThroughResizes)
{
	std::vector<char *> v;
	for (size_t s = 0; s <= SLAB_MAX + 20; s++) {
		char *p = (char *)hpool_named_const(root, s, "small");
		ASSERT_NE(p, nullptr);
		EXPECT_EQ((uintptr_t)p % 16, 0u);
		EXPECT_GE(room(p), s);
		memset(p, 0x5a, s);
		v.push_back(p);
	}
	expect_sound(root);

	// Grown within its class, across classes, out of the slabs and back.
	char *r = (char *)hpool_named_const(root, 3, "r");
	memcpy(r, "ab", 3);
	const size_t sizes[] = {12, 16, 17, 100, SLAB_MAX, SLAB_MAX + 1, 5000, 150, 7};
	for (size_t s : sizes) {
		r = (char *)_hpool_realloc(root, r, s, "r");
		ASSERT_NE(r, nullptr) << s;
		EXPECT_STREQ(r, "ab") << s;
		EXPECT_GE(room(r), s);
		EXPECT_EQ(hpool_get_size(r), s);
		memset(r + 3, 0x33, s - 3);
		expect_sound(root);
	}
	// A chunk with children moves, and the children follow.
	char *kid = hpool_strdup(r, "kid");
	r = (char *)_hpool_realloc(root, r, 180, "r");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(hpool_parent(kid), r);
	expect_sound(root);

	// A pool member leaving its pool lands in a slab.
	void *pool = hpool_pool(root, 128);
	void *left = _hpool_realloc(pool, hpool_named_const(pool, 8, "m"), 120, "left");
	ASSERT_NE(left, nullptr);
	EXPECT_EQ(tc_from_ptr(left)->flags & korvi::hpool::FLAG_POOLMEM, 0u);
	EXPECT_EQ(tc_from_ptr(left)->slab != nullptr, SLAB_ON);
	expect_sound(root);

	// A record counts the user sizes, not the classes.
	void *lim = hpool_named_const(root, 0, "lim");
	ASSERT_EQ(hpool_set_memlimit(lim, 10000), 0);
	char *a = (char *)hpool_named_const(lim, 20, "a");
	a = (char *)_hpool_realloc(lim, a, 30, "a");  // within the class
	a = (char *)_hpool_realloc(lim, a, 250, "a"); // out of the slabs
	a = (char *)_hpool_realloc(lim, a, 40, "a");
	ASSERT_NE(a, nullptr);
	expect_sound(root);
	EXPECT_EQ(hpool_total_size(lim), 40u);

	for (char *p : v) {
		EXPECT_EQ(hpool_free(p), 0);
	}
	hpool_free_children(root);
	EXPECT_EQ(hpool_total_blocks(root), 1u);
}

TEST_F(Slab, ReleasedBlockReadsAsReleased)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under AddressSanitizer";
	}
	void *keep = hpool_named_const(root, 10, "keep"); // the slab stays in use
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
	hpool_free(keep);
}

// Waits, on the clock the reserve is stamped with, until what it held at
// `since` (a reading of that clock) is due with the spare time set to ms;
// true when that is within 30 s. Nothing of the allocator runs meanwhile.
bool wait_until_due(long since, long ms)
{
	korvi::hpool::test_slab_spare_time(ms);
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (korvi::hpool::now_ms() < since + ms) {
		if (std::chrono::steady_clock::now() > until) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// n 64-byte chunks under one parent, freed with it.
// Enough calls into the allocator that one of them takes the general way
// (the reserve's poll, the look over partly used slabs).
void slab_calls()
{
	void *p = hpool_named_const(nullptr, 0, "calls");
	// and on until a look begun meanwhile has gone over every slab
	do {
		for (unsigned i = 0; i <= korvi::hpool::TAKES_PER_POLL; i++) {
			hpool_free(hpool_named_const(p, 16, "c"));
		}
	} while (korvi::hpool::test_heap_looking());
	hpool_free(p);
}

void tree(int n)
{
	void *parent = hpool_named_const(nullptr, 0, "parent");
	for (int i = 0; i < n; i++) {
		ASSERT_NE(hpool_named_const(parent, 64, "c"), nullptr);
	}
	hpool_free(parent);
}

// A round that keeps 1 in 32 of what it makes: c.size() chunks of 16-256
// bytes (their sizes turned by salt) made under ctx, freed but every 32nd,
// which ctx holds until the caller frees it.
void keep_round(void *ctx, std::vector<void *> &c, size_t salt)
{
	for (size_t i = 0; i < c.size(); i++) {
		c[i] = hpool_named_const(ctx, 16 + (i * 7919 + salt) % 241, "c");
		ASSERT_NE(c[i], nullptr);
	}
	for (size_t i = 0; i < c.size(); i++) {
		if (i % 32 != 0) {
			hpool_free(c[i]);
		}
	}
}

// Emptied slabs stay in a reserve that serves the next slabs of any
// thread, as many as work done again held (past a few); what passes the
// reserve goes back to its region at once, and what the reserve holds goes
// back, once due, at the next call into the allocator of any thread: the
// one that freed the tree may stay idle. A thread that makes nothing but
// small chunks from the slab at hand also gives it back, within a few
// hundred of them. What went back unused lowers the bound again; what a
// thread's work filled goes back when the thread ends.
TEST_F(Slab, EmptiedSlabsAreKeptForReuseThenGiveBack)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::SPARE_MIN;
	using korvi::hpool::test_nothing_kept;
	using korvi::hpool::test_slab_spares;
	using korvi::hpool::test_spare_bound;
	// kept for an hour, however slow the machine
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	EXPECT_EQ(test_spare_bound(), SPARE_MIN);
	const long slabs = test_slab_count();
	// work done once, at any size, keeps none: a process that then makes
	// no call held the least spares for good
	tree(100000); // some 200 slabs
	EXPECT_EQ(test_slab_spares(), 0);
	EXPECT_EQ(test_spare_bound(), SPARE_MIN);
	// done again (its slabs asked for again within the time), as many
	// as it held
	tree(100000);
	const long kept = test_slab_spares();
	EXPECT_GE(kept, 180);
	EXPECT_LE(kept, test_spare_bound());
	EXPECT_LE(test_slab_count(), slabs + long(SLAB_CLASSES));
	// the same tree again is made of the reserve: no slab is mapped
	// afresh, and the reserve is as full after
	const long held = test_slab_count() + test_slab_spares();
	tree(100000);
	EXPECT_EQ(test_slab_count() + test_slab_spares(), held);
	EXPECT_EQ(test_slab_spares(), kept);
	korvi::hpool::test_slab_spare_time(0);
	EXPECT_EQ(test_slab_spares(), 0);
	EXPECT_EQ(test_spare_bound(), SPARE_MIN);
	// a tree of a few slabs made once keeps none; made again (its slabs asked for again within the time), as
	// many as it held, none of them handed back
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	tree(int(SPARE_MIN) * 1000);
	EXPECT_EQ(test_slab_spares(), 0);
	tree(int(SPARE_MIN) * 1000);
	const long again = test_slab_spares();
	EXPECT_GT(again, SPARE_MIN);
	const long few_held = test_slab_count() + again;
	tree(int(SPARE_MIN) * 1000);
	EXPECT_EQ(test_slab_spares(), again);
	EXPECT_EQ(test_slab_count() + test_slab_spares(), few_held);
	korvi::hpool::test_slab_spare_time(0);
	tree(1000);
	EXPECT_EQ(test_slab_spares(), 0);
	// the reserve that a thread's work filled goes back when the thread
	// ends; while it idles, at the next call of this one
	for (bool ends : {true, false}) {
		korvi::hpool::test_slab_spare_time(0);
		korvi::hpool::test_slab_spare_time(3600 * 1000);
		const long held_before = test_slab_count() + test_slab_spares();
		std::mutex m;
		std::condition_variable cv;
		bool made = false, done = false;
		long spares_made = 0;
		std::thread other([&] {
			tree(50000);
			tree(50000);
			spares_made = test_slab_spares();
			std::unique_lock<std::mutex> l(m);
			made = true;
			cv.notify_all();
			cv.wait(l, [&] { return done || ends; });
		});
		{
			std::unique_lock<std::mutex> l(m);
			cv.wait(l, [&] { return made; });
		}
		EXPECT_GE(spares_made, 80);
		if (ends) {
			// the ended thread's reserve went back with it, the
			// floor's spares too: its emptied slabs kept for the
			// next call of some other thread were a leak in a
			// process that starts thread after thread
			other.join();
			EXPECT_LE(test_slab_count() + test_slab_spares(), held_before);
			EXPECT_EQ(test_spare_bound(), SPARE_MIN);
			EXPECT_EQ(korvi::hpool::test_regions_kept(), 0);
			continue;
		}
		// small chunks from the slab at hand only (taken now), after a
		// pause and after a second one (a pause counts once the calls
		// after it drew nothing up to the next)
		void *p = hpool_named_const(root, 0, "at hand");
		hpool_free(hpool_named_const(p, 16, "c"));
		const long spares = test_slab_spares(), bound = test_spare_bound();
		EXPECT_GE(spares, 80);
		EXPECT_TRUE(wait_until_due(korvi::hpool::now_ms(), 50));
		EXPECT_EQ(test_slab_spares(), spares); // nothing ran
		for (int pause = 0; pause < 2; pause++) {
			if (pause == 1) {
				EXPECT_EQ(test_slab_spares(), spares) << "given back at the first call after a pause";
				EXPECT_TRUE(wait_until_due(korvi::hpool::now_ms(), 50));
			}
			for (unsigned i = 0; i <= korvi::hpool::TAKES_PER_POLL && !test_nothing_kept(); i++) {
				hpool_free(hpool_named_const(p, 16, "c"));
			}
		}
		hpool_free(p);
		EXPECT_TRUE(test_nothing_kept());
		EXPECT_EQ(test_slab_spares(), 0);
		// each that went back unused lowers the bound
		EXPECT_EQ(test_spare_bound(), std::max(SPARE_MIN, bound - spares));
		{
			std::lock_guard<std::mutex> l(m);
			done = true;
		}
		cv.notify_all();
		other.join();
	}
	korvi::hpool::test_slab_spare_time(-1);
}

// A tree larger than the spares' ceiling empties whole regions past it:
// those are kept (as many as the slabs held fill) and the same tree again
// is cut from them and the spares, with no region mapped afresh. Once due
// they go back at the next call, each lowering the bound; a small process
// keeps none, and a reset keeps nothing and starts the bound from 0.
TEST_F(Slab, RegionsEmptiedPastTheSparesAreKeptThenGoBack)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "nothing is kept under the sanitizer";
	}
	using korvi::hpool::test_nothing_kept;
	using korvi::hpool::test_region_bound;
	using korvi::hpool::test_regions_kept;
	using korvi::hpool::test_regions_mapped;
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	EXPECT_EQ(test_region_bound(), 0);
	// 123 MiB of slabs, some 50 MiB past the spares: made once and
	// freed, the tree gives back every region and spare (it kept 72 MiB
	// of spares and 128 MiB of regions)
	constexpr int N = 1000000;
	tree(N);
	EXPECT_EQ(test_regions_kept(), 0);
	EXPECT_EQ(test_region_bound(), 0);
	EXPECT_EQ(korvi::hpool::test_slab_spares(), 0);
	// made again, it keeps them
	tree(N);
	const long kept = test_regions_kept(), bound = test_region_bound();
	EXPECT_GE(kept, 20);
	EXPECT_LE(kept, bound);
	EXPECT_LE(bound, korvi::hpool::REGIONS_KEPT_CEIL);
	EXPECT_TRUE(korvi::hpool::validate_kept());
	const long mapped = test_regions_mapped(), spares = korvi::hpool::test_slab_spares();
	tree(N);
	EXPECT_EQ(test_regions_mapped(), mapped) << "a region mapped afresh";
	// the region where the spares end holds a few of them and free slots
	// otherwise: its spares go home with the last other slab, and it is
	// kept whole, so round to round a region or two move between the two
	EXPECT_LE(std::abs(test_regions_kept() - kept), 2);
	EXPECT_LE(std::abs(korvi::hpool::test_slab_spares() - spares), (long)korvi::hpool::REGION_SLABS);
	EXPECT_TRUE(korvi::hpool::validate_kept());
	// due: the call after a second pause gives them back (the first
	// may be the next round's), and the bound falls by as many
	const long kept_now = test_regions_kept();
	EXPECT_TRUE(wait_until_due(korvi::hpool::now_ms(), 50));
	EXPECT_EQ(test_regions_kept(), kept_now); // nothing ran
	hpool_free(hpool_named_const(nullptr, 0, "one call"));
	EXPECT_EQ(test_regions_kept(), kept_now);
	EXPECT_TRUE(wait_until_due(korvi::hpool::now_ms(), 50));
	hpool_free(hpool_named_const(nullptr, 0, "one call"));
	EXPECT_TRUE(test_nothing_kept());
	EXPECT_EQ(test_regions_kept(), 0);
	(void)bound;
	EXPECT_EQ(test_region_bound(), 0); // the window passed: decayed whole
	korvi::hpool::test_slab_spare_time(0);
	EXPECT_EQ(test_region_bound(), 0);
	// threads that empty and take regions at once, their trees together
	// past the spares, leave the reserve sound (how many regions empty
	// whole depends on how the threads' frees interleave: a region of
	// slabs of several threads stays while one of them is a spare)
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	{
		constexpr int THREADS = 4;
		std::barrier all_made(THREADS);
		std::vector<std::thread> threads;
		for (int t = 0; t < THREADS; t++) {
			threads.emplace_back([&all_made] {
				for (int r = 0; r < 3; r++) {
					void *parent = hpool_named_const(nullptr, 0, "parent");
					for (int i = 0; i < N / 3; i++) {
						ASSERT_NE(hpool_named_const(parent, 64, "c"), nullptr);
					}
					all_made.arrive_and_wait();
					hpool_free(parent);
				}
			});
		}
		for (std::thread &t : threads) {
			t.join();
		}
	}
	EXPECT_TRUE(korvi::hpool::validate_kept());
	korvi::hpool::test_slab_spare_time(0);
	EXPECT_TRUE(test_nothing_kept());
	// a small tree likewise gives them back at once after it is made
	// once; made again, it keeps the regions they fill: the same tree
	// again maps none afresh and faults in none of its slabs (it did each
	// round, every slab past the least spares)
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	const int small_tree = 25600; // some 50 slabs
	tree(small_tree);
	EXPECT_EQ(test_region_bound(), 0);
	tree(small_tree);
	EXPECT_GE(test_region_bound(), 1);
	EXPECT_LE(test_region_bound(), 2);
	EXPECT_GT(korvi::hpool::test_spare_bound(), korvi::hpool::SPARE_MIN);
	const long small_mapped = test_regions_mapped();
	rusage before{}, after{};
	getrusage(RUSAGE_THREAD, &before);
	for (int r = 0; r < 3; r++) {
		tree(small_tree);
		EXPECT_EQ(test_regions_mapped(), small_mapped) << "a region mapped afresh, round " << r;
		// the slabs fit the spares: none went home to wait for its
		// advice
		EXPECT_EQ(korvi::hpool::unadvised_slabs.load(), 0);
	}
	getrusage(RUSAGE_THREAD, &after);
	// the slabs past the spares had their pages taken at once, some 670
	// faults a round; handed back lazily they fault only when the kernel
	// ran short meanwhile
	EXPECT_LT(after.ru_minflt - before.ru_minflt, 3 * 60);
	EXPECT_TRUE(korvi::hpool::validate_kept());
	korvi::hpool::test_slab_spare_time(0);
	EXPECT_EQ(test_region_bound(), 0);
	korvi::hpool::test_slab_spare_time(-1);
}

// A released large chunk's block is kept a while and serves the next
// large chunk it holds without wasting more than as much again; the
// process keeps a few (by count and bytes), and none past the spare time:
// the next call of any thread gives them back.
TEST_F(Slab, LargeBlocksAreKeptForReuseThenGiveBack)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "nothing is kept under the sanitizer";
	}
	using korvi::hpool::LARGE_KEPT;
	using korvi::hpool::LARGE_KEPT_BYTES;
	using korvi::hpool::LARGE_MIN;
	using korvi::hpool::test_large_kept;
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	// a thread of its own: a fresh heap, armed by a small chunk
	std::thread t([] {
		hpool_free(hpool_named_const(nullptr, 16, "arm"));
		const size_t mib = size_t(1) << 20;
		void *a = hpool_size(nullptr, mib);
		ASSERT_NE(a, nullptr);
		memset(a, 1, mib);
		hpool_free(a);
		// one made once goes back; asked for again within the time,
		// it is kept
		EXPECT_EQ(test_large_kept(), 0u);
		a = hpool_size(nullptr, mib);
		ASSERT_NE(a, nullptr);
		hpool_free(a);
		EXPECT_EQ(test_large_kept(), 1u);
		// the same size, and a smaller one that still fills half, reuse it
		void *b = hpool_size(nullptr, mib);
		EXPECT_EQ(b, a);
		EXPECT_EQ(test_large_kept(), 0u);
		hpool_free(b);
		void *c = hpool_size(nullptr, mib / 2 + 4096);
		EXPECT_EQ(c, a);
		hpool_free(c);
		// a chunk the kept block cannot hold, or would hold with more
		// than half to spare, gets a block of its own
		void *big = hpool_size(nullptr, 2 * mib);
		void *small = hpool_size(nullptr, LARGE_MIN);
		EXPECT_NE(big, a);
		EXPECT_NE(small, a);
		EXPECT_EQ(test_large_kept(), 1u);
		hpool_free(big);
		hpool_free(small);
		EXPECT_EQ(test_large_kept(), 3u);
		// a chunk keeps its contents through a resize of a reused block
		void *d = hpool_size(nullptr, mib);
		memset(d, 7, mib);
		d = hpool_realloc_size(nullptr, d, 3 * mib);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(((unsigned char *)d)[mib - 1], 7);
		hpool_free(d);
		// no more than a few, the oldest go first
		std::vector<void *> many;
		for (unsigned i = 0; i < LARGE_KEPT + 3; i++) {
			many.push_back(hpool_size(nullptr, LARGE_MIN + i * 8192));
		}
		for (void *p : many) {
			hpool_free(p);
		}
		EXPECT_EQ(test_large_kept(), LARGE_KEPT);
		// and no more bytes than the bound
		many.clear();
		for (size_t i = 0; i < LARGE_KEPT_BYTES / (4 * mib) + 2; i++) {
			many.push_back(hpool_size(nullptr, 4 * mib));
		}
		for (void *p : many) {
			hpool_free(p);
		}
		EXPECT_EQ(test_large_kept(), LARGE_KEPT_BYTES / (4 * mib + 4096));
		// past the spare time they go back, with no large chunk asked for
		korvi::hpool::test_slab_spare_time(0);
		EXPECT_EQ(test_large_kept(), 0u);
		void *e = hpool_size(nullptr, 8 * mib);
		hpool_free(e);
		EXPECT_EQ(test_large_kept(), 0u);
		korvi::hpool::test_slab_spare_time(3600 * 1000);
		hpool_free(hpool_size(nullptr, mib));
		EXPECT_EQ(test_large_kept(), 0u);
		hpool_free(hpool_size(nullptr, mib));
		EXPECT_EQ(test_large_kept(), 1u);
	});
	t.join();
	// the thread has ended; this one's call after a second pause gives
	// its block back
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	EXPECT_EQ(test_large_kept(), 1u);
	EXPECT_TRUE(wait_until_due(korvi::hpool::now_ms(), 50));
	EXPECT_EQ(test_large_kept(), 1u);
	hpool_free(hpool_named_const(nullptr, 0, "one call"));
	EXPECT_EQ(test_large_kept(), 1u);
	EXPECT_TRUE(wait_until_due(korvi::hpool::now_ms(), 50));
	hpool_free(hpool_named_const(nullptr, 0, "one call"));
	EXPECT_EQ(test_large_kept(), 0u);
	korvi::hpool::test_slab_spare_time(-1);
}

// Chunks freed one by one with every 32nd kept leave every slab partly
// used: the same count made again fills those slabs' holes before any
// slab is taken afresh.
TEST_F(Slab, PartlyUsedSlabsAreRefilledFirst)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	constexpr int N = 100000, EVERY = 32;
	std::vector<void *> c(N);
	for (int i = 0; i < N; i++) {
		ASSERT_NE(c[i] = hpool_named_const(root, 64, "c"), nullptr);
	}
	for (int i = 0; i < N; i++) {
		if (i % EVERY != 0) {
			ASSERT_EQ(hpool_free(c[i]), 0);
		}
	}
	const long held = test_slab_count() + korvi::hpool::test_slab_spares();
	const long mapped = korvi::hpool::test_regions_mapped();
	std::vector<void *> again;
	for (int i = 0; i < N - N / EVERY; i++) {
		again.push_back(hpool_named_const(root, 64, "again"));
		ASSERT_NE(again.back(), nullptr);
	}
	EXPECT_LE(test_slab_count() + korvi::hpool::test_slab_spares(), held + 1);
	EXPECT_EQ(korvi::hpool::test_regions_mapped(), mapped);
	expect_sound(root);
	for (void *p : again) {
		hpool_free(p);
	}
	for (int i = 0; i < N; i += EVERY) {
		hpool_free(c[i]);
	}
	korvi::hpool::test_slab_spare_time(-1);
}

// A tree that keeps a few of its chunks hands back the pages of its slabs
// that no kept chunk touches: at once the first time; once its chunks made
// again took such pages within the window, the next time only after they
// stayed free through a window; a window with no such take, and at once
// again. The kept chunks keep their bytes, and chunks made again take
// those pages back before any new slab. For blocks that divide a page and
// blocks that straddle pages. Regions on large pages (those mapped once
// the process holds 64 MiB of slabs) are taken off them before any of
// their pages goes back.
TEST_F(Slab, PartlyUsedSlabsHandBackTheirFreePages)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::test_slab_pages_dropped;
	const long page = sysconf(_SC_PAGESIZE);
	if (page != (long)korvi::hpool::SMALL_PAGE_BYTES) {
		GTEST_SKIP() << "pages of another size";
	}
	constexpr size_t PAGES = korvi::hpool::SLAB_BYTES / korvi::hpool::SMALL_PAGE_BYTES;
	constexpr long window = 3600 * 1000;
	korvi::hpool::test_slab_spare_time(window);
	struct pattern {
		size_t size;
		int every;
		int n;
	};
	for (const pattern &pt : {pattern{16, 64, 40000}, pattern{100, 32, 40000}, pattern{256, 32, 40000},
	                          pattern{100, 32, 500000}}) {
		const size_t size = pt.size;
		const int every = pt.every;
		const bool past_large = pt.n * (H + size) > (size_t(64) << 20);
		SCOPED_TRACE(size);
		SCOPED_TRACE(pt.n);
		const int N = pt.n;
		// what an earlier pattern took back has had a window to decay:
		// a pause, which counts once the calls after it, up to the
		// next pause, did not come back for what it freed
		korvi::hpool::test_clock_advance(window);
		slab_calls();
		korvi::hpool::test_clock_advance(window);
		const long dropped_before = test_slab_pages_dropped();
		const long split_before = korvi::hpool::test_regions_split();
		void *ctx = hpool_named_const(root, 0, "ctx");
		std::vector<char *> c(N);
		for (int i = 0; i < N; i++) {
			ASSERT_NE(c[i] = (char *)hpool_named_const(ctx, size, "c"), nullptr);
			memset(c[i], i & 0xff, size);
		}
		auto free_unkept = [&] {
			for (int i = 0; i < N; i++) {
				if (i % every != 0) {
					ASSERT_EQ(hpool_free(c[i]), 0);
				}
			}
		};
		free_unkept();
		// work done once: its pages go back at once, but in the last
		// slab of each class to fall to its mark
		const long eager = test_slab_pages_dropped() - dropped_before;
		EXPECT_GT(eager, 0);
		if (past_large) {
			EXPECT_GT(korvi::hpool::test_regions_split(), split_before);
		}
		// the work comes back for them within the window
		for (int i = 0; i < N; i++) {
			if (i % every != 0) {
				ASSERT_NE(c[i] = (char *)hpool_named_const(ctx, size, "c"), nullptr);
				memset(c[i], i & 0xff, size);
			}
		}
		ASSERT_LE(test_slab_pages_dropped() - dropped_before, (long)PAGES);
		const long refilled = test_slab_pages_dropped();
		free_unkept();
		// nothing goes back until the pages have stayed free through
		// two whole windows: the looks after one window and after the
		// next note them, the look after a third hands them back
		slab_calls();
		EXPECT_EQ(test_slab_pages_dropped(), refilled);
		for (int look = 0; look < 2; look++) {
			korvi::hpool::test_clock_advance(window);
			slab_calls();
			EXPECT_EQ(test_slab_pages_dropped(), refilled) << look;
		}
		korvi::hpool::test_clock_advance(window);
		slab_calls();
		const long handed = test_slab_pages_dropped() - dropped_before;
		// The kept chunks read as they were written.
		std::map<const korvi::hpool::slab_hdr *, unsigned> touched;
		for (int i = 0; i < N; i += every) {
			const korvi::hpool::slab_hdr *s = tc_from_ptr(c[i])->slab;
			const uintptr_t from = (uintptr_t)tc_from_ptr(c[i]) - (uintptr_t)s;
			for (uintptr_t p = from / (size_t)page; p <= (from + H + size - 1) / (size_t)page; p++) {
				touched[s] |= 1u << p;
			}
			for (size_t b = 0; b < size; b++) {
				ASSERT_EQ((unsigned char)c[i][b], (unsigned char)(i & 0xff)) << i;
			}
		}
		// Every page no kept chunk touches goes back (past the first,
		// under the slab's header), but in the slab that hands out the
		// class's blocks and the slab of the calls' own chunks.
		long untouched = 0;
		for (const auto &[s, pages] : touched) {
			untouched += (long)PAGES - __builtin_popcount(pages | 1u);
			// none hands back inside a large page
			if (s->dropped != 0) {
				EXPECT_FALSE(s->home->large_pages.load());
			}
		}
		EXPECT_LE(handed, untouched);
		EXPECT_GE(handed, untouched - 2 * (long)PAGES);
		EXPECT_GT(handed, 0);
		// What was handed back is out of memory.
		long out = 0;
		for (const auto &[s, pages] : touched) {
			unsigned char in[PAGES];
			ASSERT_EQ(mincore((void *)s, korvi::hpool::SLAB_BYTES, in), 0);
			for (unsigned char r : in) {
				out += (r & 1) == 0;
			}
		}
		EXPECT_GE(out, handed);
		expect_sound(ctx);
		// Made again, the chunks fill those slabs (no new ones) and take
		// every page back.
		const long held = test_slab_count() + korvi::hpool::test_slab_spares();
		std::vector<std::pair<char *, size_t>> spans;
		for (int i = 0; i < N; i += every) {
			spans.emplace_back(c[i], size);
		}
		for (int i = 0; i < N - N / every; i++) {
			char *a = (char *)hpool_named_const(ctx, size, "again");
			ASSERT_NE(a, nullptr);
			memset(a, 0x5a, size);
			spans.emplace_back(a, size);
		}
		EXPECT_LE(test_slab_count() + korvi::hpool::test_slab_spares(), held + 1);
		// (the refill may end before the last slab with pages handed
		// back needs them: the blocks never handed out of the slab the
		// class took from serve first, fewer than a slab holds)
		EXPECT_LE(test_slab_pages_dropped() - dropped_before, (long)PAGES);
		ASSERT_NO_FATAL_FAILURE(expect_disjoint(spans));
		for (int i = 0; i < N; i += every) {
			ASSERT_EQ((unsigned char)c[i][size - 1], (unsigned char)(i & 0xff)) << i;
		}
		expect_sound(ctx);
		hpool_free(ctx);
		EXPECT_EQ(test_slab_pages_dropped(), dropped_before);
	}
	korvi::hpool::test_slab_spare_time(-1);
}

// Rounds of work that keep 1 in 32 of their chunks until the next round:
// the first hands its free pages back at once, the second takes them again
// within the window, and from then on the rounds keep them, the thread's
// work coming back, whatever the pause between two rounds. A window of
// work without such a take (a pause counting only once the calls after it
// did not come back), and the next round hands back at once again; just
// short of a window it still waits. On a thread of its own, whose heap
// starts with no history.
TEST_F(Slab, WorkThatComesBackKeepsItsFreePages)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::test_clock_advance;
	using korvi::hpool::test_slab_pages_handed;
	constexpr long W = 60000;
	korvi::hpool::test_slab_spare_time(W);
	std::thread t([] {
		constexpr int N = 40000, EVERY = 32;
		std::vector<void *> kept;
		void *ctx = hpool_named_const(nullptr, 0, "ctx");
		auto round = [&] {
			for (void *p : kept) {
				hpool_free(p);
			}
			kept.clear();
			std::vector<void *> c;
			for (int i = 0; i < N; i++) {
				c.push_back(hpool_named_const(ctx, 16 + (i % 15) * 16, "c"));
				ASSERT_NE(c.back(), nullptr);
			}
			for (int i = 0; i < N; i++) {
				if (i % EVERY == 0) {
					kept.push_back(c[i]);
				} else {
					hpool_free(c[i]);
				}
			}
		};
		long before = test_slab_pages_handed();
		round();
		EXPECT_GT(test_slab_pages_handed(), before) << "work done once";
		// (the second round's first frees, of the chunks the first
		// kept, come before it takes the pages back, and hand back a few)
		test_clock_advance(W / 6);
		round();
		for (int r = 2; r < 6; r++) {
			test_clock_advance(W / 6);
			before = test_slab_pages_handed();
			round();
			EXPECT_EQ(test_slab_pages_handed(), before) << r;
		}
		// A pause, however long: the round after it comes back for what
		// the last one freed before the pause counts, and hands nothing
		// back at once.
		for (long gap : {W - 1000, W, 10 * W}) {
			SCOPED_TRACE(gap);
			round();
			test_clock_advance(gap);
			before = test_slab_pages_handed();
			round();
			EXPECT_EQ(test_slab_pages_handed(), before);
		}
		// A window of calls that do not come back, each less than a
		// pause after the last, or a pause with such calls after it up
		// to the next: the next round hands back at once, and just
		// short of a window it still waits.
		for (bool paused : {false, true}) {
			for (long span : {W - 1000, W}) {
				SCOPED_TRACE(paused ? "a pause" : "calls");
				SCOPED_TRACE(span);
				round();
				if (paused) {
					test_clock_advance(span);
					slab_calls();
					test_clock_advance(W / 8);
				} else {
					for (long t = 0; t < span; t += 1000) {
						test_clock_advance(1000);
						slab_calls();
					}
				}
				before = test_slab_pages_handed();
				round();
				EXPECT_EQ(test_slab_pages_handed() > before, span >= W);
			}
		}
		for (void *p : kept) {
			hpool_free(p);
		}
		hpool_free(ctx);
	});
	t.join();
	korvi::hpool::test_slab_spare_time(-1);
}

// The look over a thread's partly used slabs, once a window, reads each
// slab's count of live ends per page instead of walking its free list, a
// few slabs a tick: rounds of work that keep 1 in 32 (survivors freed
// first, by their context, and after the next round's allocations, one by
// one) leave a few hundred such slabs, every one counted as the validator
// recounts it, and a look begun after a window goes over them across
// ticks, walking no list. A count gone wrong is seen. On a thread of its
// own, whose heap starts with no history.
TEST_F(Slab, TheLookReadsEachSlabsCountsAFewSlabsATick)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	constexpr long W = 60000;
	korvi::hpool::test_slab_spare_time(W);
	std::thread t([] {
		constexpr int N = 100000, EVERY = 32;
		void *ctx = nullptr;
		std::vector<void *> late;
		auto round = [&] {
			void *next = hpool_named_const(nullptr, 0, "round");
			ASSERT_NE(next, nullptr);
			hpool_free(ctx);
			ctx = next;
			std::vector<void *> c(N), d(N);
			for (int i = 0; i < N; i++) {
				ASSERT_NE(c[i] = hpool_named_const(ctx, 16 + (size_t)i * 7919 % 241, "c"), nullptr);
			}
			for (int i = 0; i < N; i++) {
				ASSERT_NE(d[i] = hpool_named_const(nullptr, 16 + (size_t)i * 104729 % 241, "d"), nullptr);
			}
			for (void *p : late) {
				hpool_free(p);
			}
			late.clear();
			for (int i = 0; i < N; i++) {
				if (i % EVERY != 0) {
					hpool_free(c[i]);
					hpool_free(d[i]);
				} else {
					late.push_back(d[i]);
				}
			}
		};
		auto tick = [] {
			void *p = hpool_named_const(nullptr, 0, "tick");
			for (unsigned i = 0; i <= korvi::hpool::TAKES_PER_POLL; i++) {
				hpool_free(hpool_named_const(p, 16, "c"));
			}
			hpool_free(p);
		};
		for (int r = 0; r < 4; r++) {
			ASSERT_NO_FATAL_FAILURE(round());
			korvi::hpool::test_clock_advance(W / 6);
		}
		expect_sound(ctx);
		size_t partly = 0;
		for (const korvi::hpool::slab_hdr *s : [] {
			     std::vector<const korvi::hpool::slab_hdr *> v;
			     for (size_t k = 0; k < SLAB_CLASSES; k++)
				     for (const korvi::hpool::slab_hdr *s = korvi::hpool::heap.avail[k]; s != nullptr; s = s->next)
					     v.push_back(s);
			     return v;
		     }()) {
			// (the first of each class hands out blocks and counts nothing)
			if (s->live != 0 && s->bump >= s->limit && s->home != nullptr &&
			    s != korvi::hpool::heap.avail[s->cls]) {
				partly++;
				EXPECT_TRUE(s->counted) << s;
			}
		}
		EXPECT_GT(partly, 100u);
		const long walked = korvi::hpool::test_looks_walked();
		for (int look = 0; look < 3; look++) {
			korvi::hpool::test_clock_advance(W);
			tick();
			EXPECT_TRUE(korvi::hpool::test_heap_looking()) << "one tick looked at every slab";
			unsigned ticks = 1;
			while (korvi::hpool::test_heap_looking() && ticks < 10000) {
				tick();
				ticks++;
			}
			EXPECT_GE(ticks, partly / 4) << look;
			EXPECT_LE(ticks, partly + SLAB_CLASSES + 2) << look;
			EXPECT_EQ(korvi::hpool::test_looks_walked(), walked) << look;
			expect_sound(ctx);
		}
		// the validator recounts each slab
		korvi::hpool::slab_hdr *s = nullptr;
		for (void *p : late) {
			if (tc_from_ptr(p)->slab->counted) {
				s = tc_from_ptr(p)->slab;
				break;
			}
		}
		ASSERT_NE(s, nullptr);
		const char *why = nullptr;
		s->page_ends[15]++;
		EXPECT_FALSE(korvi::hpool::validate_tree(ctx, &why));
		EXPECT_STREQ(why, "a slab's count of ends in a page differs from its live blocks");
		s->page_ends[15]--;
		EXPECT_TRUE(korvi::hpool::validate_tree(ctx, &why)) << why;
		for (void *p : late) {
			hpool_free(p);
		}
		hpool_free(ctx);
	});
	t.join();
	korvi::hpool::test_slab_spare_time(-1);
}

// What the reserve holds past its floor follows the recent peak of the
// work and decays once nothing draws on it: work that comes back every
// sixth of the window, or every five windows, keeps its slabs (no region
// mapped afresh); unused while calls come, the slabs and the regions go
// back along the window's smooth step, in proportion to the time unused;
// a pause counts once the calls after it drew nothing up to the next, the
// floor going with the rest at the window's end. The same for large
// blocks. The clock is moved on, not waited for.
TEST_F(Slab, ReserveDecaysOverItsWindowOnceUnused)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "nothing is kept under the sanitizer";
	}
	using korvi::hpool::SPARE_MIN;
	using korvi::hpool::test_clock_advance;
	using korvi::hpool::test_slab_spares;
	constexpr long W = 60000;
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(W);
	// the class of the calls below keeps its slab at hand: they draw
	// nothing from the reserve
	auto one_call = [] { hpool_free(hpool_named_const(nullptr, 0, "one call")); };
	one_call();
	auto smoothstep = [](double x) { return x * x * (3 - 2 * x); };
	constexpr int N = 100000;
	tree(N);
	tree(N);
	const long peak = test_slab_spares();
	ASSERT_GT(peak, 10 * SPARE_MIN);
	const long mapped = korvi::hpool::test_regions_mapped();
	// each round draws on the reserve, however long the pause before it:
	// the first call after a pause gives nothing back (at five windows it
	// gave back all, and the round mapped its slabs afresh)
	for (long gap : {W / 6, 5 * W}) {
		for (int round = 0; round < 3; round++) {
			test_clock_advance(gap);
			tree(N);
			EXPECT_EQ(test_slab_spares(), peak) << gap << " " << round;
		}
	}
	EXPECT_EQ(korvi::hpool::test_regions_mapped(), mapped) << "periodic work mapped a region afresh";
	// unused while calls come (a look each step of the decay, none of
	// them drawing): the share of the time unused
	const long step = W / 64;
	auto calls_until = [&](long &since, long at) {
		while (since < at) {
			const long d = std::min(step, at - since);
			test_clock_advance(d);
			since += d;
			one_call();
		}
	};
	long since = 0;
	for (long at : {W / 6, W / 2, 5 * W / 6}) {
		SCOPED_TRACE(at);
		calls_until(since, at);
		const double kept = double(test_slab_spares() - SPARE_MIN) / double(peak - SPARE_MIN);
		EXPECT_NEAR(kept, 1 - smoothstep(double(at) / W), 0.03);
		EXPECT_TRUE(korvi::hpool::validate_kept());
	}
	// a pause: its first call takes nothing; the call after the next
	// pause, nothing drawn between, takes its share, the floor with the
	// rest at the window's end
	const long left = test_slab_spares();
	test_clock_advance(W - since);
	one_call();
	EXPECT_EQ(test_slab_spares(), left);
	test_clock_advance(W);
	one_call();
	EXPECT_TRUE(korvi::hpool::test_nothing_kept());
	EXPECT_EQ(korvi::hpool::test_spare_bound(), SPARE_MIN);

	// large blocks: a stream of buffers keeps as many as it freed, and
	// they decay the same way
	std::thread t([&] {
		using korvi::hpool::LARGE_KEPT;
		using korvi::hpool::test_large_kept;
		const size_t size = korvi::hpool::LARGE_MIN;
		hpool_free(hpool_size(nullptr, size));
		std::vector<void *> many;
		for (int round = 0; round < 2; round++) {
			for (unsigned i = 0; i < LARGE_KEPT; i++) {
				many.push_back(hpool_size(nullptr, size));
			}
			for (void *p : many) {
				hpool_free(p);
			}
			many.clear();
		}
		EXPECT_EQ(test_large_kept(), LARGE_KEPT);
		long at = 0;
		calls_until(at, W / 2);
		EXPECT_NEAR(double(test_large_kept()), LARGE_KEPT / 2.0, 1.0);
		const unsigned half = test_large_kept();
		test_clock_advance(W);
		one_call();
		EXPECT_EQ(test_large_kept(), half);
		test_clock_advance(W);
		one_call();
		EXPECT_EQ(test_large_kept(), 0u);
	});
	t.join();
	korvi::hpool::test_slab_spare_time(-1);
}

// What a round kept of its chunks is what stays live of their slabs, and
// the slabs' marks (which a parent's release reads to ask for its next
// children) name those blocks: below each kept chunk, the blocks the marks
// show live are the blocks whose headers say so, read one by one.
TEST_F(Slab, MarksNameTheLiveBlocksBelowAKeptChunk)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::chunk;
	using korvi::hpool::slab_hdr;
	std::vector<void *> c(100000);
	void *ctx = hpool_named_const(nullptr, 0, "round");
	keep_round(ctx, c, 0);
	hpool_free(ctx);
	ctx = hpool_named_const(nullptr, 0, "round");
	keep_round(ctx, c, 1);
	std::vector<const void *> marked(SLAB_BYTES / 64);
	size_t checked = 0;
	for (size_t i = 0; i < c.size(); i += 32) {
		const chunk *kept = tc_from_ptr(c[i]);
		const slab_hdr *s = kept->slab;
		if (s == nullptr || s->home == nullptr) {
			continue;
		}
		std::vector<const void *> live;
		for (const char *b = (const char *)kept - s->block; b >= s->start; b -= s->block) {
			if ((((const chunk *)b)->flags & korvi::hpool::FLAG_FREE) == 0) {
				live.push_back(korvi::hpool::tc_ptr((const chunk *)b));
			}
		}
		const size_t n = korvi::hpool::test_unmarked_below(c[i], marked.data(), marked.size());
		ASSERT_EQ(std::vector<const void *>(marked.begin(), marked.begin() + (long)n), live)
		        << "kept chunk " << i;
		checked++;
	}
	EXPECT_GT(checked, c.size() / 32 / 2);
	hpool_free(ctx);
	EXPECT_TRUE(korvi::hpool::validate_kept());
}

// Slabs that go back past the spares to regions of small pages that stay
// keep their pages while work draws on the reserve (rounds that keep 1 in
// 32 of their chunks, after a tree that fills the spares, gave the same
// slabs the lazy advice every round), and get it once the reserve has gone
// unused through its window: a pause of a few seconds costs the next
// round no advice. The validator counts them region by region throughout.
TEST_F(Slab, SlabsPastTheSparesKeepTheirPagesUntilTheDecay)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "nothing is kept under the sanitizer";
	}
	using korvi::hpool::test_clock_advance;
	using korvi::hpool::unadvised_slabs;
	constexpr long W = 60000;
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(W);
	std::vector<void *> c(100000);
	void *ctx = nullptr;
	long waiting = 0;
	for (int round = 0; round < 8 && waiting == 0; round++) {
		SCOPED_TRACE(round);
		tree(1000000);
		if (ctx != nullptr) {
			hpool_free(ctx);
		}
		ASSERT_TRUE(korvi::hpool::validate_kept());
		if (round >= 3) {
			waiting = unadvised_slabs.load();
		}
		ctx = hpool_named_const(nullptr, 0, "round");
		keep_round(ctx, c, 0);
		EXPECT_TRUE(korvi::hpool::validate_kept());
	}
	hpool_free(ctx);
	// the release left them for the next round, not advised at its end
	ASSERT_GT(waiting, 0);
	ASSERT_GT(unadvised_slabs.load(), 0);
	const long before = unadvised_slabs.load();
	auto one_call = [] { hpool_free(hpool_named_const(nullptr, 0, "one call")); };
	test_clock_advance(W / 100);
	one_call();
	EXPECT_EQ(unadvised_slabs.load(), before) << "advised while the work had just drawn";
	test_clock_advance(W - 1000 - W / 100);
	one_call();
	EXPECT_EQ(unadvised_slabs.load(), before) << "advised within the window";
	EXPECT_TRUE(korvi::hpool::validate_kept());
	test_clock_advance(1000);
	one_call();
	EXPECT_EQ(unadvised_slabs.load(), before) << "advised at the first call after a pause";
	// the calls since drew nothing: the next pause counts the last
	test_clock_advance(W);
	one_call();
	EXPECT_EQ(unadvised_slabs.load(), 0);
	EXPECT_TRUE(korvi::hpool::test_nothing_kept());
	EXPECT_TRUE(korvi::hpool::validate_kept());
	korvi::hpool::test_slab_spare_time(-1);
}

// The same while threads send slabs home and take them again, and the
// window ends again and again under them: whoever holds the reserve's lock
// never sees a slab whose advice waits with no look of the reserve due
// (the validator once did, between the slab's count and the look), and the
// counts agree with the regions' marks at every look.
TEST_F(Slab, AdviceThatWaitsStaysCountedWhileThreadsWork)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "nothing is kept under the sanitizer";
	}
	constexpr long W = 2000;
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(W);
	constexpr int THREADS = 4, ROUNDS = 8;
	std::atomic<int> rounds{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&rounds, t] {
			std::vector<void *> c(50000);
			void *ctx = nullptr;
			for (int round = 0; round < ROUNDS; round++, rounds++) {
				tree(150000 + 100000 * t);
				if (ctx != nullptr) {
					hpool_free(ctx);
				}
				ctx = hpool_named_const(nullptr, 0, "round");
				keep_round(ctx, c, (size_t)t);
			}
			hpool_free(ctx);
		});
	}
	const char *why = nullptr;
	bool sound = true;
	// looks until the threads are through, each window ending under them;
	// between two looks the threads finish a round, since a look that came
	// back at once could keep the lock from them (a mutex is not fair)
	for (long look = 0; rounds.load() < THREADS * ROUNDS; look++) {
		korvi::hpool::test_clock_advance(look % 4 == 0 ? W : W / 8);
		if (sound && !korvi::hpool::validate_kept(&why)) {
			sound = false;
			ADD_FAILURE() << why << ", look " << look;
		}
		for (const int seen = rounds.load(); rounds.load() == seen && seen < THREADS * ROUNDS;) {
			std::this_thread::yield();
		}
	}
	for (std::thread &t : threads) {
		t.join();
	}
	EXPECT_TRUE(korvi::hpool::validate_kept(&why)) << why;
	korvi::hpool::test_slab_spare_time(0);
	EXPECT_EQ(korvi::hpool::unadvised_slabs.load(), 0);
	EXPECT_TRUE(korvi::hpool::test_nothing_kept());
	korvi::hpool::test_slab_spare_time(-1);
}

// A tree freed whole, or chunk by chunk in either order, empties each slab
// before the next of its class thins: it hands back no page that its next
// round would fault in again, whatever classes it mixes.
TEST_F(Slab, TreesFreedSlabAfterSlabHandBackNoPage)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	enum class order { whole, made, reverse };
	for (order o : {order::whole, order::made, order::reverse}) {
		SCOPED_TRACE((int)o);
		const long before = korvi::hpool::test_slab_pages_handed();
		for (int round = 0; round < 3; round++) {
			void *ctx = hpool_named_const(root, 0, "ctx");
			std::vector<void *> c;
			for (int i = 0; i < 30000; i++) {
				c.push_back(hpool_named_const(ctx, 16 + (i % 3) * 112, "c"));
				ASSERT_NE(c.back(), nullptr);
			}
			if (o == order::made) {
				for (void *p : c) {
					hpool_free(p);
				}
			} else if (o == order::reverse) {
				for (size_t i = c.size(); i-- > 0;) {
					hpool_free(c[i]);
				}
			}
			hpool_free(ctx);
			EXPECT_EQ(korvi::hpool::test_slab_pages_handed(), before) << round;
		}
	}
}

TEST_F(Slab, FreedParentReturnsItsSlabs)
{
	const long before = test_slab_count();
	void *parent = hpool_named_const(root, 0, "parent");
	std::mt19937 rng(5);
	for (int i = 0; i < 200000; i++) {
		ASSERT_NE(hpool_named_const(parent, rng() % (SLAB_MAX + 1), "c"), nullptr);
	}
	if (SLAB_ON) {
		EXPECT_GT(test_slab_count(), before + 500);
	}
	expect_sound(parent);
	hpool_free(parent);
	// Each class keeps at most the slab it serves from.
	EXPECT_LE(test_slab_count(), before + long(SLAB_CLASSES));
}

// The VmFlags of the mapping that holds p (from /proc/self/smaps); empty
// when none does.
std::string vm_flags_of(const void *p)
{
	FILE *f = fopen("/proc/self/smaps", "r");
	if (f == nullptr) {
		return "";
	}
	char line[512];
	bool in = false;
	std::string flags;
	while (fgets(line, sizeof line, f) != nullptr) {
		unsigned long from, to;
		if (sscanf(line, "%lx-%lx ", &from, &to) == 2) {
			in = (uintptr_t)p >= from && (uintptr_t)p < to;
		} else if (in && strncmp(line, "VmFlags:", 8) == 0) {
			flags = line + 8;
			break;
		}
	}
	fclose(f);
	return flags;
}

// Sets the spare time for a test and puts the default back however the
// test ends.
struct spare_time_for_test {
	explicit spare_time_for_test(long ms) { korvi::hpool::test_slab_spare_time(ms); }
	~spare_time_for_test() { korvi::hpool::test_slab_spare_time(-1); }
};

// Threads that make and free their trees and end leave no spare they
// emptied once the bounds are back at their floor: rounds of such threads
// left the floor's spares in regions of large pages that held nothing
// else. A live thread's own spares stay when another thread ends.
TEST_F(Slab, EndedThreadsLeaveNoSpareTheyEmptied)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::SPARE_MIN;
	using korvi::hpool::test_slab_spares;
	using korvi::hpool::test_spare_bound;
	korvi::hpool::test_slab_spare_time(0);
	spare_time_for_test hour(3600 * 1000);
	const long held = test_slab_count();
	for (int round = 0; round < 2; round++) {
		std::vector<std::thread> threads;
		for (int t = 0; t < 3; t++) {
			threads.emplace_back([] {
				tree(30000);
				tree(30000); // done again: its spares are kept
			});
		}
		for (std::thread &t : threads) {
			t.join();
		}
		EXPECT_EQ(test_spare_bound(), SPARE_MIN);
		EXPECT_EQ(test_slab_spares(), 0) << "round " << round;
		EXPECT_EQ(test_slab_count(), held);
		EXPECT_EQ(korvi::hpool::test_regions_kept(), 0);
	}
	// this thread's small tree made again keeps its slabs as spares
	tree(3000);
	tree(3000);
	const long mine = test_slab_spares();
	ASSERT_GT(mine, 1);
	ASSERT_LE(mine, SPARE_MIN);
	// a thread that takes one of them for its chunk and ends
	std::thread([] { hpool_free(hpool_named_const(nullptr, 16, "one")); }).join();
	EXPECT_EQ(test_spare_bound(), SPARE_MIN);
	EXPECT_EQ(test_slab_spares(), mine - 1);
	EXPECT_TRUE(korvi::hpool::validate_kept());
}

// The validator walks what the threads share: a spare that still counts a
// live block, or a spare list out of order, is a fault it names.
TEST_F(Slab, ValidatorChecksTheSpares)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	korvi::hpool::test_slab_spare_time(0);
	spare_time_for_test hour(3600 * 1000);
	// work done again: done once it keeps no spare
	tree(20000);
	void *parent = hpool_named_const(nullptr, 0, "parent");
	std::vector<void *> c;
	for (int i = 0; i < 20000; i++) {
		c.push_back(hpool_named_const(parent, 64, "c"));
	}
	hpool_free(parent);
	const char *why = nullptr;
	ASSERT_TRUE(korvi::hpool::validate_kept(&why)) << why;
	// a released block keeps its slab field: the slabs of the newest
	// chunks emptied first and fill the reserve
	korvi::hpool::slab_hdr *s = korvi::hpool::tc_raw(c[c.size() - 1000])->slab;
	ASSERT_NE(s, nullptr);
	s->live++;
	EXPECT_FALSE(korvi::hpool::validate_kept(&why));
	EXPECT_STREQ(why, "spare with live blocks");
	s->live--;
	s->spared_at += 10 * 1000 * 1000;
	EXPECT_FALSE(korvi::hpool::validate_kept(&why));
	EXPECT_STREQ(why, "spares out of order");
	s->spared_at -= 10 * 1000 * 1000;
	EXPECT_TRUE(korvi::hpool::validate_kept(&why)) << why;
	// a spare's region marks it, and marks no slab in use: the slab of a
	// live chunk marked would go home with the spares
	ASSERT_NE(s->home, nullptr);
	const uint32_t bit = 1u << (((char *)s - s->home->base) / korvi::hpool::SLAB_BYTES);
	s->home->spared.fetch_and(~bit);
	EXPECT_FALSE(korvi::hpool::validate_kept(&why));
	EXPECT_STREQ(why, "spare not marked in its region");
	s->home->spared.fetch_or(bit);
	void *live = hpool_named_const(root, 64, "live");
	korvi::hpool::slab_hdr *in_use = korvi::hpool::tc_raw(live)->slab;
	ASSERT_NE(in_use, nullptr);
	ASSERT_NE(in_use->home, nullptr);
	const uint32_t used_bit = 1u << (((char *)in_use - in_use->home->base) / korvi::hpool::SLAB_BYTES);
	in_use->home->spared.fetch_or(used_bit);
	EXPECT_FALSE(korvi::hpool::validate_kept(&why));
	EXPECT_STREQ(why, "a region marks a spare it does not keep");
	in_use->home->spared.fetch_and(~used_bit);
	hpool_free(live);
	EXPECT_TRUE(korvi::hpool::validate_kept(&why)) << why;
}

// Small chunks' memory comes in regions that ask for 2 MiB pages once the
// process holds enough that one costs it little, and a region whose slabs are all back goes
// back to the kernel. A pool's block of many MiB asks for large pages over
// the span it holds whole; a plain chunk as large does not.
TEST_F(Slab, RegionsAskForLargePagesAndGoBack)
{
	// Without the kernel's large pages the advice is refused.
	const bool thp = access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
	constexpr size_t MIB = (size_t)1 << 20;
	char *pool = (char *)hpool_pool(root, 48 * MIB);
	char *plain = (char *)hpool_size(root, 48 * MIB);
	ASSERT_NE(pool, nullptr);
	ASSERT_NE(plain, nullptr);
	if (thp) {
		EXPECT_NE(vm_flags_of(pool + 24 * MIB).find(" hg"), std::string::npos);
	}
	EXPECT_EQ(vm_flags_of(plain + 24 * MIB).find(" hg"), std::string::npos);
	hpool_free(pool);
	hpool_free(plain);
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs in this tree";
	}
	spare_time_for_test no_spares(0);
	auto release = [](void *p) { hpool_free(p); };
	std::unique_ptr<void, decltype(release)> parent(hpool_named_const(root, 0, "parent"), release);
	const size_t probe = (16 * MIB) / (H + 64);
	size_t rss_at_probe = 0;
	std::vector<char *> c;
	for (int i = 0; i < 700000; i++) {
		if ((size_t)i == probe + 1)
			rss_at_probe = resident_now();
		c.push_back((char *)hpool_named_const(parent.get(), 64, "c"));
		ASSERT_NE(c.back(), nullptr);
	}
	// One chunk in each region's worth of them: past the first few the
	// process holds many slabs.
	std::vector<char *> sample;
	for (size_t i = 0; i < c.size(); i += (2 * MIB) / (H + 64)) {
		sample.push_back(c[i]);
	}
	// The threshold is the process's resident size, which a sanitizer's
	// shadow memory can put past 64 MiB early.
	const bool small_at_probe = rss_at_probe != 0 && rss_at_probe < 64 * MIB;
	if (thp && small_at_probe) {
		// a process of some 30 MiB holds no 2 MiB page for its chunks; past
		// 64 MiB one is under 3% of what it holds
		EXPECT_NE(vm_flags_of(c[probe]).find(" nh"), std::string::npos);
		EXPECT_NE(vm_flags_of(c.back()).find(" hg"), std::string::npos);
	}
	parent.reset();
	// The class keeps the slab it serves from; every other region is gone.
	const auto mapped = std::count_if(sample.begin(), sample.end(), [](char *p) { return !vm_flags_of(p).empty(); });
	EXPECT_LE(mapped, 1) << "emptied regions are still mapped";
}

// A field of /proc/self/smaps_rollup (kB as bytes), -1 when unknown.
long rollup(const char *field)
{
	const long kb = korvi::test::proc_field("/proc/self/smaps_rollup", field);
	return kb < 0 ? -1 : kb * 1024;
}

// What the header says of the emptied regions the reserve keeps, read
// from smaps: on either pages they stay resident, none of them lazily
// freed, and the next round takes them without a fault (lazily freed, the
// kernel of a host short of memory took them within seconds and the next
// round faulted them in again; on small pages each page's next write
// walked the tables). A sparse tree's free pages leave the resident set
// at once, their large pages split. Returns 0, or what failed: 1 regions
// kept, 2 a lazy part, 4 a fault of the next round, 16 prctl, 32 no
// memory, 64 the sparse tree's pages.
int kept_regions_as_the_header_says(bool small_pages)
{
	constexpr size_t MIB = (size_t)1 << 20;
	if (small_pages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
		return 16;
	}
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	int bad = 0;
	bool large_in_use = false;
	for (int round = 0; round < 3; round++) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		for (int i = 0; i < 1000000; i++) {
			if (hpool_named_const(parent, 64, "c") == nullptr) {
				return 32;
			}
		}
		const long lazy_live = rollup("LazyFree");
		large_in_use = rollup("AnonHugePages") >= (long)(32 * MIB);
		hpool_free(parent);
		if (round == 0) {
			continue; // work done once keeps nothing
		}
		const long kept = korvi::hpool::test_regions_kept();
		const long lazy_held = rollup("LazyFree");
		if (kept < 10) {
			bad |= 1;
		}
		if (lazy_held - lazy_live >= (long)(2 * MIB)) {
			bad |= 2;
		}
	}
	// the round after: its regions come out of the reserve unfaulted
	rusage before{}, after{};
	getrusage(RUSAGE_SELF, &before);
	tree(1000000);
	getrusage(RUSAGE_SELF, &after);
	if (after.ru_minflt - before.ru_minflt > 60) {
		bad |= 4;
	}
	// A sparse tree on large pages (one chunk in 256 kept), work done
	// once: the free pages of its partly used slabs leave the resident
	// set at once, their regions taken off large pages first. Made on a
	// fresh thread, whose work has not come back: the rounds above may
	// have come back for pages the looks handed back while they ran (more
	// looks fall in a round the slower the machine), after which this
	// thread keeps its free pages a window. The large-page count is
	// judged only where the kernel gave the tree large pages (a host short
	// of them gives small ones).
	if (!small_pages && large_in_use) {
		int sparse = 0;
		std::thread([&sparse] {
			const long huge_before = rollup("AnonHugePages");
			void *ctx = hpool_named_const(nullptr, 0, "sparse");
			std::vector<void *> c(500000);
			for (void *&p : c) {
				if ((p = hpool_named_const(ctx, 100, "c")) == nullptr) {
					sparse = 32;
					return;
				}
				memset(p, 1, 100);
			}
			const long rss = rollup("Rss"), huge = rollup("AnonHugePages");
			for (size_t i = 0; i < c.size(); i++) {
				if (i % 256 != 0) {
					hpool_free(c[i]);
				}
			}
			const long held = (long)(c.size() * (H + 112));
			const bool on_large = huge - huge_before >= held / 2;
			if (rss - rollup("Rss") < held / 2 || (on_large && huge - rollup("AnonHugePages") < held / 2)) {
				sparse = 64;
			}
			hpool_free(ctx);
		}).join();
		bad |= sparse;
	}
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(-1);
	return bad;
}

TEST_F(Slab, KeptRegionsReadInSmapsAsTheHeaderSays)
{
#ifdef SLAB_TEST_TSAN
	GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a threaded process";
#endif
	if (!SLAB_ON) {
		GTEST_SKIP() << "nothing is kept under the sanitizer";
	}
	if (rollup("LazyFree") < 0) {
		GTEST_SKIP() << "no smaps_rollup";
	}
	for (bool small_pages : {false, true}) {
		SCOPED_TRACE(small_pages ? "small pages" : "the host's pages");
		fflush(nullptr);
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			_exit(kept_regions_as_the_header_says(small_pages));
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 0)
		    << "1: regions kept, 2: a lazy part, 4: the next round's faults, 16: prctl, 32: out of memory, "
		       "64: a sparse tree's free pages still resident";
	}
}

// A region kept while the process was small asks for small pages; taken
// again once new regions ask for large ones, it is given fresh memory that
// asks for them too. A tree of a million chunks made again and again
// otherwise lay some 40% on small pages, every round, for as long as the
// reserve kept the regions its first round mapped.
TEST_F(Slab, KeptRegionsOfSmallPagesTakeLargeOnesOnceTheProcessIsLarge)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs in this tree";
	}
	if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) {
		GTEST_SKIP() << "no large pages on this kernel";
	}
	constexpr size_t MIB = (size_t)1 << 20;
	korvi::hpool::test_slab_spare_time(0);
	spare_time_for_test hour(3600 * 1000);
	auto round = [](size_t n, std::vector<char *> *sample) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		ASSERT_NE(parent, nullptr);
		for (size_t i = 0; i < n; i++) {
			char *c = (char *)hpool_named_const(parent, 64, "c");
			ASSERT_NE(c, nullptr);
			if (sample != nullptr && i % ((2 * MIB) / (H + 64)) == 0) {
				sample->push_back(c);
			}
		}
		// read while the tree lives: its regions are all mapped
		if (sample != nullptr) {
			const auto small = std::count_if(sample->begin(), sample->end(), [](char *p) {
				return vm_flags_of(p).find(" nh") != std::string::npos;
			});
			// the regions of the spares it took first, never emptied
			// whole, stay on small pages
			EXPECT_LE(small, 12) << "of " << sample->size() << " regions on small pages";
		}
		hpool_free(parent);
	};
	// Under 64 MiB the regions ask for small pages, and made again the
	// tree keeps them as spares. A tree of a million chunks then takes
	// those spares and new regions of large pages; freed, the spares' bound
	// holds its newest slabs, and the first tree's regions empty whole and
	// are kept. Made again, it takes the spares, then those regions.
	ASSERT_NO_FATAL_FAILURE(round(400000, nullptr));
	ASSERT_NO_FATAL_FAILURE(round(400000, nullptr));
	ASSERT_NO_FATAL_FAILURE(round(1000000, nullptr));
	ASSERT_GE(korvi::hpool::test_regions_kept(), 10) << "too few regions kept to take again";
	std::vector<char *> sample;
	ASSERT_NO_FATAL_FAILURE(round(1000000, &sample));
	EXPECT_TRUE(korvi::hpool::validate_kept());
}

// A spare on a region of large pages holds the whole region resident (its
// other slabs' pages go back only with the region), and work done once
// keeps no spare: a process that frees such a tree and makes no call holds
// no 2 MiB region for it. Done again, the tree keeps its slabs as before.
TEST_F(Slab, WorkDoneOnceKeepsNoRegionOfLargePages)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs in this tree";
	}
	using korvi::hpool::SPARE_MIN;
	using korvi::hpool::test_slab_spares;
	constexpr size_t MIB = (size_t)1 << 20;
	korvi::hpool::test_slab_spare_time(0);
	spare_time_for_test hour(3600 * 1000);
	auto round = [](std::vector<char *> *sample) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		ASSERT_NE(parent, nullptr);
		// past the 64 MiB after which regions ask for large pages
		for (size_t i = 0; i < 1200000; i++) {
			char *c = (char *)hpool_named_const(parent, 64, "c");
			ASSERT_NE(c, nullptr);
			if (sample != nullptr && i % ((2 * MIB) / (H + 64)) == 0) {
				sample->push_back(c);
			}
		}
		hpool_free(parent);
	};
	std::vector<char *> sample;
	ASSERT_NO_FATAL_FAILURE(round(&sample));
	const auto large_mapped = std::count_if(sample.begin(), sample.end(), [](char *p) {
		return vm_flags_of(p).find(" hg") != std::string::npos;
	});
	// the region the fixture's own chunks share may stay
	EXPECT_LE(large_mapped, 1) << "spares of work done once hold regions of large pages";
	EXPECT_EQ(test_slab_spares(), 0);
	ASSERT_NO_FATAL_FAILURE(round(nullptr));
	EXPECT_GT(test_slab_spares(), 10 * SPARE_MIN) << "work done again keeps its slabs";
}

// Slabs that another thread emptied go back while their owner takes in its
// queue of remote blocks, under the lock that guards that queue.
TEST_F(Slab, RemotelyEmptiedSlabsGoBackFromTheQueue)
{
	const long before = test_slab_count();
	spare_time_for_test no_spares(0);
	void *parent = hpool_named_const(nullptr, 0, "parent");
	for (int i = 0; i < 20000; i++) {
		ASSERT_NE(hpool_named_const(parent, 64, "c"), nullptr);
	}
	std::thread t([parent] { EXPECT_EQ(hpool_free(parent), 0); });
	t.join();
	// Past the rest of the current slab: the owner's next slab step takes in
	// the queue, and the emptied slabs go as spares kept no time at all.
	void *after = hpool_named_const(root, 0, "after");
	for (int i = 0; i < 2000; i++) {
		ASSERT_NE(hpool_named_const(after, 64, "c"), nullptr);
	}
	hpool_free(after);
	EXPECT_LE(test_slab_count(), before + long(SLAB_CLASSES));
	expect_sound(root);
}

// Which chunks' destructors ran, in order (the chunk's number).
std::vector<int> &destructed()
{
	static std::vector<int> v;
	return v;
}

int note_destructor(void *p)
{
	destructed().push_back(*(int *)p);
	return 0;
}

// A parent freed whole, its children plain leaves of two classes in short
// runs, blocks of their own and chunks with destructors or children among
// them: the plain ones go onto their slabs' lists a run at a time, the
// others the long way, and destructors run newest first, a chunk's before
// its own children's. Survivors moved out beforehand keep slabs in use, so
// their lists must come out whole: they hand out every released block
// again before a new slab is needed, each block once.
TEST_F(Slab, ParentFreedWholeWithMixedChildren)
{
	const long before = test_slab_count();
	void *parent = hpool_named_const(root, 0, "parent");
	void *keep = hpool_named_const(root, 0, "keep");
	std::vector<int> expected;
	std::vector<char *> kept;
	int freed40 = 0, freed200 = 0;
	constexpr int n = 20000;
	for (int i = 0; i < n; i++) {
		size_t size = (i / 7) % 2 ? 40 : 200;
		if (i % 101 == 0) {
			size = SLAB_MAX + 100;
		}
		char *c = (char *)hpool_named_const(parent, size, "c");
		ASSERT_NE(c, nullptr);
		memset(c, 0x33, size);
		if (i % 13 == 0) {
			kept.push_back(c);
			continue;
		}
		if (size <= SLAB_MAX) {
			(size == 40 ? freed40 : freed200)++;
		}
		if (i % 997 == 0) {
			*(int *)c = i;
			hpool_set_destructor(c, note_destructor);
		} else if (i % 1499 == 0) {
			int *g = (int *)hpool_named_const(c, sizeof(int), "grandchild");
			ASSERT_NE(g, nullptr);
			*g = -i;
			hpool_set_destructor(g, note_destructor);
			*(int *)c = i;
			hpool_set_destructor(c, note_destructor);
		}
	}
	for (char *c : kept) {
		hpool_steal(keep, c);
	}
	for (int i = n - 1; i >= 0; i--) {
		if (i % 13 != 0 && i % 997 == 0) {
			expected.push_back(i);
		} else if (i % 13 != 0 && i % 1499 == 0) {
			expected.push_back(i);
			expected.push_back(-i);
		}
	}
	expect_sound(parent);
	destructed().clear();
	// The blocks the release gives back are enough for as many chunks of
	// their classes again, with no more slabs than the tree held: a slab
	// that held no survivor goes back, and takes its place again.
	const long slabs = test_slab_count();
	EXPECT_EQ(hpool_free(parent), 0);
	EXPECT_EQ(destructed(), expected);
	expect_sound(keep);

	std::vector<std::pair<char *, size_t>> spans;
	for (char *c : kept) {
		spans.emplace_back(c, hpool_get_size(c));
	}
	std::vector<size_t> sizes(freed40, 40);
	sizes.insert(sizes.end(), freed200, 200);
	ASSERT_NO_FATAL_FAILURE(expect_blocks_reused(keep, spans, sizes, slabs));
	hpool_free(keep);
	EXPECT_LE(test_slab_count(), before + long(SLAB_CLASSES));
}

// Records as a search returns them (a message, its element array, each
// name, value array and value, a name and its parts), thousands of them,
// freed whole against the same records freed one after the other: the
// release of a large tree asks the cache ahead as it goes, and must do
// nothing else differently. Destructors deep down, references held from
// outside, counting limits on some messages, a pool's members and blocks of
// their own are among them: both ways call the same destructors in the same
// order, leave the same referenced chunks with their holder, count the same
// bytes in the limit above and leave sound trees and slabs.
TEST_F(Slab, RecordsFreedWholeAsOneAfterTheOther)
{
	struct outcome {
		std::vector<int> calls;
		std::vector<int> kept; // the holder's children, newest first
		size_t box_counted = 0, box_blocks = 0;
	};
	auto run = [&](bool whole) {
		outcome o;
		void *box = hpool_named_const(root, 0, "box");
		void *holder = hpool_named_const(root, 0, "holder");
		EXPECT_EQ(hpool_set_memlimit(box, 0), 0);
		void *top = hpool_named_const(box, 0, "results");
		void *pool = hpool_pool(top, 256 * 1024);
		EXPECT_NE(pool, nullptr);
		int id = 0;
		// values only take references: a message with one would refuse
		// its release one after the other
		auto make = [&](void *parent, size_t size, bool value = false) {
			char *c = (char *)hpool_named_const(parent, size, "c");
			EXPECT_NE(c, nullptr);
			memset(c, 0, size);
			*(int *)c = ++id;
			if (id % 97 == 0) {
				hpool_set_destructor(c, note_destructor);
			}
			if (value && id % 389 < 3) {
				EXPECT_EQ(hpool_reference(holder, c), c);
			}
			return c;
		};
		for (int r = 0; r < 4000; r++) {
			char *msg = make(r % 40 == 0 ? pool : top, 48);
			if (r % 61 == 0) {
				EXPECT_EQ(hpool_set_memlimit(msg, 0), 0);
			}
			char *els = make(msg, 7 * 24);
			for (int e = 0; e < 7; e++) {
				make(els, 8 + (size_t)(e * 5 + r) % 24);
				char *vals = make(els, 16);
				make(vals, (r * 7 + e) % 53 == 0 ? SLAB_MAX + 40 : 8 + (size_t)(r * 13 + e * 31) % 100, true);
			}
			char *dn = make(msg, 80);
			make(dn, 24);
			make(dn, 16);
		}
		destructed().clear();
		if (whole) {
			EXPECT_EQ(hpool_free(top), 0);
		} else {
			bool refused = false;
			for (void *c; !refused && (c = newest_child(top)) != nullptr;) {
				if (c == pool) {
					for (void *m; !refused && (m = newest_child(pool)) != nullptr;) {
						refused = hpool_free(m) != 0;
					}
				}
				refused = refused || hpool_free(c) != 0;
			}
			EXPECT_FALSE(refused);
			EXPECT_EQ(hpool_free(top), 0);
		}
		o.calls = destructed();
		for (const korvi::hpool::chunk *k = tc_from_ptr(holder)->child; k != nullptr; k = k->next) {
			o.kept.push_back(*(const int *)korvi::hpool::tc_ptr(k));
		}
		expect_sound(box);
		expect_sound(holder);
		o.box_counted = tc_from_ptr(box)->limit->cur_size;
		o.box_blocks = hpool_total_blocks(box);
		hpool_free(holder);
		hpool_free(box);
		return o;
	};
	const outcome whole = run(true), apart = run(false);
	EXPECT_FALSE(whole.calls.empty());
	EXPECT_FALSE(whole.kept.empty());
	EXPECT_EQ(whole.calls, apart.calls);
	EXPECT_EQ(whole.kept, apart.kept);
	EXPECT_EQ(whole.box_counted, apart.box_counted);
	EXPECT_EQ(whole.box_blocks, 1u);
	EXPECT_EQ(apart.box_blocks, 1u);
}

// A parent freed whole whose plain children change size class at every
// step, with blocks of a slab another (live) thread owns, pool members and
// blocks of their own among them: each class's blocks must go back to
// their own slab's list, and the other thread's to its slab's remote list.
// Survivors keep every slab in use, so the released blocks must serve as
// many chunks of their classes again without a new slab, each block once.
TEST_F(Slab, ParentFreedWholeWithInterleavedClasses)
{
	const long before = test_slab_count();
	void *parent = hpool_named_const(root, 0, "parent");
	void *keep = hpool_named_const(root, 0, "keep");
	void *pool = hpool_pool(root, 64 * 1024);
	ASSERT_NE(pool, nullptr);
	constexpr int n = 30000, foreign = 3000;

	// the other thread's chunks, made top-level and handed over; it lives
	// on (and owns their slabs) until the parent is gone
	std::vector<char *> theirs(foreign);
	std::mutex mu;
	std::condition_variable cv;
	bool made = false, done = false;
	std::thread t([&] {
		for (int i = 0; i < foreign; i++) {
			theirs[i] = (char *)hpool_named_const(nullptr, size_t(i % 17) * 16, "theirs");
		}
		std::unique_lock<std::mutex> l(mu);
		made = true;
		cv.notify_all();
		cv.wait(l, [&] { return done; });
	});
	{
		std::unique_lock<std::mutex> l(mu);
		cv.wait(l, [&] { return made; });
	}

	std::vector<int> freed(SLAB_CLASSES);
	std::vector<char *> kept;
	for (int i = 0; i < n; i++) {
		// the class moves by 5 each step: 17 is prime, so every class
		// follows every other
		const size_t k = size_t(i * 5) % SLAB_CLASSES;
		size_t size = k * 16 - (k != 0 ? size_t(i % 3) : 0);
		if (i % 97 == 0) {
			size = SLAB_MAX + 1 + size_t(i % 50);
		}
		char *c = (char *)hpool_named_const(parent, size, "c");
		ASSERT_NE(c, nullptr);
		memset(c, 0x44, size);
		if (i % 11 == 0) {
			kept.push_back(c);
		} else if (size <= SLAB_MAX) {
			freed[k]++;
		}
		if (i % 10 == 3) {
			ASSERT_NE(hpool_steal(parent, theirs[i / 10]), nullptr);
		}
		if (i % 501 == 0) {
			void *m = hpool_named_const(pool, 48, "member");
			ASSERT_NE(m, nullptr);
			hpool_steal(parent, m);
		}
	}
	for (char *c : kept) {
		hpool_steal(keep, c);
	}
	expect_sound(parent);
	const long slabs = test_slab_count();
	EXPECT_EQ(hpool_free(parent), 0);
	expect_sound(keep);
	expect_sound(pool);

	std::vector<std::pair<char *, size_t>> spans;
	for (char *c : kept) {
		spans.emplace_back(c, hpool_get_size(c));
	}
	std::vector<size_t> sizes;
	for (size_t k = 0; k < SLAB_CLASSES; k++) {
		sizes.insert(sizes.end(), size_t(freed[k]), k * 16);
	}
	ASSERT_NO_FATAL_FAILURE(expect_blocks_reused(keep, spans, sizes, slabs));
	hpool_free(keep);
	hpool_free(pool);
	{
		std::lock_guard<std::mutex> l(mu);
		done = true;
	}
	cv.notify_all();
	// its exit takes back what went to its remote lists
	t.join();
	EXPECT_LE(test_slab_count(), before + long(SLAB_CLASSES));
}

// Parents of a few children each, as most parents are: stretches of one
// class's blocks that change class a few times, more times than the short
// form takes before it hands over, or meet a pool member or a block of its
// own midway. Every released block must be back on its slab's list once:
// the slabs the parents emptied leave (all but the one that serves each
// class), as many chunks of each class again fit the slabs the parents
// had, and none overlaps another.
TEST_F(Slab, ParentsOfFewChildrenReleaseEachBlockOnce)
{
	const long before = test_slab_count();
	// a, b, c, d, e: plain leaves of five classes; o: a block of its own;
	// p: a member of a pool
	const char *const patterns[] = {"a",       "ba",        "aab", "abab", "abcabc", "aapbb",    "aobba",
	                                "abcdeab", "aaaabbbbc", "pab", "oab",  "abcdep", "ededcbaa", "abcdeabcde"};
	auto size_of = [](char k) -> size_t {
		switch (k) {
		case 'a':
			return 40;
		case 'b':
			return 200;
		case 'c':
			return 100;
		case 'd':
			return 16;
		case 'e':
			return 0;
		default:
			return SLAB_MAX + 100;
		}
	};
	void *pool = hpool_pool(root, 256 * 1024);
	ASSERT_NE(pool, nullptr);
	void *keep = hpool_named_const(root, 0, "keep");
	std::vector<void *> parents;
	std::vector<size_t> released;
	for (int round = 0; round < 200; round++) {
		for (const char *pat : patterns) {
			void *parent = hpool_named_const(root, 0, "parent");
			ASSERT_NE(parent, nullptr);
			for (const char *k = pat; *k != '\0'; k++) {
				void *c;
				if (*k == 'p') {
					c = hpool_named_const(pool, 48, "member");
					ASSERT_NE(c, nullptr);
					hpool_steal(parent, c);
				} else {
					c = hpool_named_const(parent, size_of(*k), "c");
					ASSERT_NE(c, nullptr);
					if (*k != 'o') {
						released.push_back(size_of(*k));
					}
				}
				memset(c, 0x55, hpool_get_size(c));
			}
			parents.push_back(parent);
		}
	}
	for (void *parent : parents) {
		expect_sound(parent);
	}
	const long slabs = test_slab_count();
	for (void *parent : parents) {
		EXPECT_EQ(hpool_free(parent), 0);
	}
	expect_sound(pool);
	EXPECT_LE(test_slab_count(), before + 5);
	ASSERT_NO_FATAL_FAILURE(expect_blocks_reused(keep, {}, released, slabs));
	hpool_free(keep);
	hpool_free(pool);
}

// A release of one slab's siblings goes on from the block below each one
// when the link names it: siblings taken from the free list lie between
// live chunks of another parent, one block below them, which must stay.
TEST_F(Slab, ReleaseFollowsTheLinksBetweenLiveNeighbours)
{
	void *parent = hpool_named_const(root, 0, "parent");
	void *others = hpool_named_const(root, 0, "others");
	ASSERT_NE(parent, nullptr);
	ASSERT_NE(others, nullptr);
	std::vector<size_t> released;
	auto add = [&](void *to, int n, std::vector<char *> *made) {
		for (int i = 0; i < n; i++) {
			char *c = (char *)hpool_named_const(to, 64, "c");
			ASSERT_NE(c, nullptr);
			memset(c, to == parent ? 0x11 : 0x22, 64);
			if (to == parent) {
				released.push_back(64);
			}
			if (made != nullptr) {
				made->push_back(c);
			}
		}
	};
	// one after the other, then between live neighbours (every other of
	// a run whose rest stays), then one after the other again
	ASSERT_NO_FATAL_FAILURE(add(parent, 150, nullptr));
	std::vector<char *> between;
	ASSERT_NO_FATAL_FAILURE(add(others, 120, &between));
	for (size_t i = 0; i < between.size(); i += 2) {
		EXPECT_EQ(hpool_free(between[i]), 0);
	}
	ASSERT_NO_FATAL_FAILURE(add(parent, 60, nullptr));
	ASSERT_NO_FATAL_FAILURE(add(parent, 150, nullptr));
	expect_sound(parent);
	const long slabs = test_slab_count();
	EXPECT_EQ(hpool_free(parent), 0);
	expect_sound(others);
	size_t live = 0;
	for (size_t i = 1; i < between.size(); i += 2) {
		ASSERT_EQ(hpool_get_size(between[i]), 64u);
		for (int b = 0; b < 64; b++) {
			ASSERT_EQ((unsigned char)between[i][b], 0x22);
		}
		live++;
	}
	EXPECT_EQ(hpool_get_size(others), 0u);
	EXPECT_EQ(live, between.size() / 2);
	void *keep = hpool_named_const(root, 0, "keep");
	std::vector<std::pair<char *, size_t>> spans;
	for (size_t i = 1; i < between.size(); i += 2) {
		spans.emplace_back(between[i], 64);
	}
	ASSERT_NO_FATAL_FAILURE(expect_blocks_reused(keep, spans, released, slabs));
	hpool_free(keep);
	hpool_free(others);
}

// The take from the bump pointer asks for the header it will write as far
// ahead as suits its class's takes: a third as far in the slab after one
// that filled among other classes' takes (rounds of records of many
// sizes, where the lines asked for the whole way left the cache before
// their take), the whole way after one that filled alone.
TEST_F(Slab, TheTakeAsksLessFarAheadAmongOtherClassesTakes)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	constexpr size_t size = 64;
	const size_t k = korvi::hpool::slab_class(size);
	auto reach_blocks = [&] {
		const korvi::hpool::slab_hdr *s = korvi::hpool::heap.avail[k];
		return s != nullptr ? s->ask_reach / s->block : 0;
	};
	auto fill_slabs = [&](void *ctx, bool among_others) {
		// two slabs' worth, so that one fills and the next begins
		const int n = int(2 * SLAB_BYTES / korvi::hpool::class_block(k));
		for (int i = 0; i < n; i++) {
			ASSERT_NE(hpool_named_const(ctx, size, "c"), nullptr);
			for (size_t other = 16; among_others && other <= SLAB_MAX; other += 16) {
				if (other != size) {
					ASSERT_NE(hpool_named_const(ctx, other, "o"), nullptr);
				}
			}
		}
	};
	void *ctx = hpool_named_const(root, 0, "ctx");
	fill_slabs(ctx, true);
	EXPECT_EQ(reach_blocks(), korvi::hpool::RUN_AHEAD_SHARED);
	fill_slabs(ctx, false);
	EXPECT_EQ(reach_blocks(), korvi::hpool::RUN_AHEAD);
	expect_sound(ctx);
	hpool_free(ctx);
}

// A tree made from a free list that frees in the order of making left (the
// highest block first) is handed out down its slab, where the bump pointer
// goes up: its release, which walks the newest first, goes up the slab.
// Each block must go back: every slab's count back to the blocks that stay,
// in a small tree and in one whose release asks further ahead once it has
// passed RUN_FAR_AFTER siblings.
TEST_F(Slab, ATreeMadeFromAFreeListGoesBackWhole)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	constexpr int every = 32;
	for (const int made : {3300, int(3 * korvi::hpool::RUN_FAR_AFTER)}) {
		SCOPED_TRACE(made);
		void *round = hpool_named_const(root, 0, "round");
		std::vector<void *> v(static_cast<size_t>(made));
		for (int i = 0; i < made; i++) {
			v[size_t(i)] = hpool_named_const(round, 64, "c");
		}
		std::map<const korvi::hpool::slab_hdr *, unsigned> stay;
		for (int i = 0; i < made; i++) {
			if (i % every != 0) {
				hpool_free(v[size_t(i)]);
			} else {
				stay[tc_from_ptr(v[size_t(i)])->slab]++;
			}
		}
		void *tree = hpool_named_const(root, 0, "tree");
		const void *before = nullptr;
		int down = 0;
		for (int i = 0; i < made - made / every - 1; i++) {
			void *p = hpool_named_const(tree, 64, "t");
			down += before != nullptr && p < before;
			before = p;
		}
		EXPECT_GT(down, made / 2) << "blocks handed out down their slab";
		expect_sound(tree);
		hpool_free(tree);
		for (const auto &[s, n] : stay) {
			EXPECT_EQ(s->live, n) << "a slab's blocks went back";
		}
		expect_sound(round);
		hpool_free(round);
	}
}

// The takes at hand write a new chunk's header in whole words, each in a
// function of its own: from the bump pointer, from the free list, zeroed
// or not. Each must leave the header the general path (taken while the
// failure countdown runs, far from its end) leaves, at every class.
TEST_F(Slab, EveryTakeWritesTheHeaderTheGeneralPathWrites)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::chunk;
	enum way {
		bump,
		listed,
		general
	};
	// The header of a chunk made the given way under a fresh parent with
	// one older sibling, its links given as what they point at.
	struct fields {
		unsigned flags;
		uint32_t size_word;
		bool next_is_older, link_is_parent, older_links_it;
		const void *child, *dtor, *name, *limit;
		bool slab_is_block_of;
		bool operator==(const fields &) const = default;
	};
	auto make = [&](way w, bool zero, size_t size) {
		void *parent = hpool_named_const(root, 0, "parent");
		void *older = hpool_named_const(parent, size, "older");
		korvi::hpool::slab_hdr *s = korvi::hpool::heap.avail[korvi::hpool::slab_class(size)];
		if (w == listed) {
			// a block freed beside a sibling heads the list
			hpool_free(hpool_named_const(parent, size, "freed"));
			s = korvi::hpool::heap.avail[korvi::hpool::slab_class(size)];
			EXPECT_NE(s->free, nullptr);
		} else if (w == bump) {
			// the list's blocks into a context of their own first (the
			// fixture's root releases it)
			void *drain = hpool_named_const(root, 0, "drain");
			while ((s = korvi::hpool::heap.avail[korvi::hpool::slab_class(size)])->free != nullptr) {
				hpool_named_const(drain, size, "d");
			}
			EXPECT_LT(s->bump, s->limit);
		} else {
			korvi::hpool::test_fail_nth(1000000);
		}
		char *p = (char *)(zero ? _hpool_zero(parent, size, "c") : hpool_named_const(parent, size, "c"));
		korvi::hpool::test_fail_nth(0);
		EXPECT_NE(p, nullptr);
		const chunk *tc = tc_from_ptr(p), *o = tc_from_ptr(older), *pc = tc_from_ptr(parent);
		EXPECT_TRUE(zero == false || std::all_of(p, p + size, [](char c) { return c == 0; }));
		fields f{tc->flags,
		         tc->size_word,
		         tc->next == o,
		         tc->link == ((uintptr_t)pc | korvi::hpool::LINK_PARENT),
		         o->link == (uintptr_t)tc,
		         tc->child,
		         tc->dtor,
		         tc->name,
		         tc->limit,
		         tc->slab != nullptr && (char *)tc >= tc->slab->start && (char *)tc < tc->slab->bump};
		EXPECT_EQ(pc->child, tc);
		expect_sound(parent);
		hpool_free(parent);
		return f;
	};
	for (size_t size : {(size_t)0, (size_t)1, (size_t)64, (size_t)250, SLAB_MAX}) {
		for (bool zero : {false, true}) {
			const fields want = make(general, zero, size);
			EXPECT_EQ(want.size_word, size);
			EXPECT_TRUE(want.next_is_older && want.link_is_parent && want.older_links_it &&
			            want.slab_is_block_of);
			for (way w : {bump, listed}) {
				EXPECT_TRUE(make(w, zero, size) == want)
				        << "size " << size << " zero " << zero << " way " << w;
			}
		}
	}
}

// A take from the bump pointer asks the cache ahead only over memory the
// slab has handed out since the system gave it: in a new slab the mark
// follows the bump pointer, and a slab started afresh keeps it. Past it the
// pages may not be mapped in, where each prefetch walked the page tables:
// a chunk made and freed again and again in an emptied slab, as a search
// makes a DN for each record it tries, took ten times as long as with a
// sibling of its class kept beside it.
TEST_F(Slab, BumpPointerAsksAheadOnlyOverMemoryInUse)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	constexpr size_t size = 250;
	// new slabs, not spares whose memory a tree before used
	korvi::hpool::test_slab_spare_time(0);
	void *parent = hpool_named_const(root, 0, "parent");
	std::vector<void *> run;
	for (int i = 0; i < 1000; i++) {
		void *p = hpool_named_const(parent, size, "c");
		ASSERT_NE(p, nullptr);
		const korvi::hpool::slab_hdr *s = tc_from_ptr(p)->slab;
		ASSERT_NE(s, nullptr);
		ASSERT_GE(s->touched, s->bump);
		ASSERT_LE(s->touched, (char *)s + korvi::hpool::SLAB_BYTES);
		run.push_back(p);
	}
	expect_sound(parent);
	hpool_free(parent);
	korvi::hpool::test_slab_spare_time(-1);

	// The least of several rounds of made-and-freed, alone and with a
	// sibling kept: the sibling keeps the slab from emptying.
	auto churn_ns = [&](bool sibling) {
		void *ctx = hpool_named_const(root, 0, "ctx");
		void *kept = sibling ? hpool_named_const(ctx, size, "kept") : nullptr;
		double best = 1e30;
		for (int round = 0; round < 7; round++) {
			auto t0 = korvi::test::thread_cpu_clock::now();
			for (int i = 0; i < 20000; i++) {
				void *p = hpool_named_const(ctx, size, "c");
				memset(p, 1, size);
				hpool_free(p);
			}
			std::chrono::duration<double, std::nano> d = korvi::test::thread_cpu_clock::now() - t0;
			best = std::min(best, d.count() / 20000);
		}
		hpool_free(kept);
		hpool_free(ctx);
		return best;
	};
	double alone = churn_ns(false), beside = churn_ns(true);
	EXPECT_LT(alone, 4 * beside) << alone << " ns alone, " << beside << " ns with a sibling";
}

// A release of siblings asks the cache ahead for one lower in its slab or,
// past the slab's first blocks, at the top of the class's slab before it,
// and asks nothing when there is none: the address would have wrapped to
// the top of the address space, where each prefetch cost more than the
// release, and a small tree freed whole took five times as long as its
// children freed one by one.
TEST_F(Slab, ReleaseAsksAheadOnlyWhereBlocksWere)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::RUN_AHEAD;
	using korvi::hpool::run_ahead;
	void *parent = hpool_named_const(root, 0, "parent");
	std::vector<void *> kids;
	for (int i = 0; i < 200; i++) {
		kids.push_back(hpool_named_const(parent, 100, "c"));
		ASSERT_NE(kids.back(), nullptr);
	}
	korvi::hpool::slab_hdr s = *tc_from_ptr(kids[0])->slab;
	const uintptr_t start = (uintptr_t)s.start;
	// as near as most releases ask and as far as a large tree's
	for (const uintptr_t spans : {RUN_AHEAD, korvi::hpool::RUN_AHEAD_FAR}) {
		const uintptr_t reach = spans * s.block;
		for (const uintptr_t below : {uintptr_t(0), uintptr_t(1), start - 4 * reach}) {
			s.below = below;
			for (unsigned n = 0; n < 2 * spans; n++) {
				auto *c = (const korvi::hpool::chunk *)(start + n * (uintptr_t)s.block);
				const uintptr_t ahead = run_ahead(&s, c, reach);
				SCOPED_TRACE(testing::Message()
				             << spans << " spans, below " << below << ", block " << n);
				if (n >= spans) {
					EXPECT_EQ(ahead, (uintptr_t)c - reach);
				} else if (below <= reach) {
					EXPECT_EQ(ahead, 0u);
				} else {
					EXPECT_EQ(ahead, below - (spans - n) * (uintptr_t)s.block);
				}
			}
		}
	}
	hpool_free(parent);

	// The least of several rounds: small trees freed whole against the
	// same trees with their children freed first.
	auto trees_ns = [&](bool one_by_one) {
		void *ctx = hpool_named_const(root, 0, "ctx");
		double best = 1e30;
		for (int round = 0; round < 7; round++) {
			auto t0 = korvi::test::thread_cpu_clock::now();
			for (int i = 0; i < 20000; i++) {
				void *p = hpool_named_const(ctx, 64, "tree");
				void *c[8];
				for (int k = 0; k < 8; k++) {
					c[k] = hpool_named_const(p, 16 + 8 * (k % 3), "c");
				}
				if (one_by_one) {
					for (int k = 7; k >= 0; k--) {
						hpool_free(c[k]);
					}
				}
				hpool_free(p);
			}
			std::chrono::duration<double, std::nano> d = korvi::test::thread_cpu_clock::now() - t0;
			best = std::min(best, d.count() / 20000);
		}
		hpool_free(ctx);
		return best;
	};
	double whole = trees_ns(false), apart = trees_ns(true);
	EXPECT_LT(whole, 2 * apart) << whole << " ns a tree freed whole, " << apart << " ns freed child by child";
}

// A release of siblings also asks once per page it enters for a line a page
// below its usual asking, so that the TLB misses of small pages are taken
// early. That line must lie in the slab (below it lies another slab, maybe
// long gone, where a prefetch walks the page tables for nothing) and come
// once per page, not at every block.
TEST_F(Slab, ReleaseAsksAPageAheadOncePerPageWithinTheSlab)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::PAGE_AHEAD;
	using korvi::hpool::SLAB_BYTES;
	void *parent = hpool_named_const(root, 0, "parent");
	for (const size_t size : {size_t(0), size_t(16), size_t(64), size_t(136), SLAB_MAX}) {
		void *p = hpool_named_const(parent, size, "c");
		ASSERT_NE(p, nullptr);
		korvi::hpool::slab_hdr s = *tc_from_ptr(p)->slab;
		const uintptr_t base = (uintptr_t)tc_from_ptr(p)->slab, start = (uintptr_t)s.start;
		// with the class's slab before lying below this one, above it,
		// and with none; as near as most releases ask and as far as a
		// large tree's
		for (const uintptr_t below : {uintptr_t(0), start - SLAB_BYTES / 2, start + 2 * SLAB_BYTES}) {
			for (const uintptr_t spans : {korvi::hpool::RUN_AHEAD, korvi::hpool::RUN_AHEAD_FAR}) {
				s.below = below;
				const uintptr_t reach = spans * s.block;
				std::vector<unsigned> asked(SLAB_BYTES / PAGE_AHEAD);
				for (uintptr_t at = start; at < (uintptr_t)s.limit; at += s.block) {
					auto *c = (const korvi::hpool::chunk *)at;
					const uintptr_t ahead = korvi::hpool::run_ahead(&s, c, reach);
					if (const uintptr_t far =
					            korvi::hpool::release_page_ahead(&s, c, ahead, reach)) {
						SCOPED_TRACE(testing::Message() << "size " << size << ", " << spans
						                                << " spans, block at " << at - base);
						EXPECT_GE(far, start);
						EXPECT_LE(far + PAGE_AHEAD, at);
						EXPECT_LT(far, (uintptr_t)s.limit);
						asked[(at - base) / PAGE_AHEAD]++;
					}
				}
				for (size_t page = 0; page < asked.size(); page++) {
					EXPECT_LE(asked[page], 1u) << "size " << size << ", page " << page;
				}
				// and it asks wherever it has room
				EXPECT_GE(std::count(asked.begin(), asked.end(), 1u), 8)
				        << "size " << size << ", " << spans << " spans";
			}
		}
	}
	hpool_free(parent);
}

// A slab's blocks start on cache lines: where blocks are whole lines, a
// chunk's header is one line, and a tree of such chunks made and freed
// touches half the lines that headers straddling two would.
TEST_F(Slab, HeadersOfWholeLineBlocksFillOneLine)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	void *parent = hpool_named_const(root, 0, "parent");
	for (size_t size = 0; size <= SLAB_MAX; size += 16) {
		for (int i = 0; i < 700; i++) {
			void *p = hpool_named_const(parent, size, "c");
			ASSERT_NE(p, nullptr);
			const korvi::hpool::chunk *tc = tc_from_ptr(p);
			ASSERT_NE(tc->slab, nullptr);
			EXPECT_EQ((uintptr_t)tc->slab->start % 64, 0u) << "size " << size;
			EXPECT_EQ((uintptr_t)p % 16, 0u) << "size " << size;
			if ((H + size) % 64 == 0) {
				ASSERT_EQ((uintptr_t)tc % 64, 0u) << "size " << size << ", chunk " << i;
			}
		}
	}
	expect_sound(parent);
	hpool_free(parent);
}

TEST_F(Slab, NoSlabMeansABlockOfItsOwn)
{
	korvi::hpool::test_slab_refuse(true);
	std::vector<void *> v;
	bool own = false;
	for (int i = 0; i < 3000; i++) {
		void *p = hpool_named_const(root, 100, "c");
		ASSERT_NE(p, nullptr);
		own |= tc_from_ptr(p)->slab == nullptr;
		v.push_back(p);
	}
	korvi::hpool::test_slab_refuse(false);
	EXPECT_TRUE(own);
	expect_sound(root);
	for (void *p : v) {
		EXPECT_EQ(hpool_free(p), 0);
	}
	EXPECT_EQ(hpool_total_blocks(root), 1u);
}

// Enough allocations of one class that the thread needs a slab again, which
// is when it takes back what other threads released.
void churn()
{
	void *t = hpool_named_const(nullptr, 0, "churn");
	for (int i = 0; i < 3000; i++) {
		hpool_named_const(t, 0, "c");
	}
	hpool_free(t);
}

TEST_F(Slab, OtherThreadReleasesWhileOwnerLives)
{
	const long before = test_slab_count();
	void *parent = hpool_named_const(nullptr, 0, "parent");
	std::vector<char *> kids;
	for (int i = 0; i < 50000; i++) {
		kids.push_back(hpool_strdup(parent, i % 3 ? "some text" : "a longer text of forty bytes or so......"));
	}
	std::thread t([&] {
		// a few on their own, the rest with the parent
		for (int i = 0; i < 1000; i++) {
			EXPECT_EQ(hpool_free(kids[i]), 0);
		}
		EXPECT_EQ(hpool_free(parent), 0);
	});
	t.join();
	churn();
	EXPECT_LE(test_slab_count(), before + long(SLAB_CLASSES));
	char *s = hpool_strdup(root, "after");
	EXPECT_STREQ(s, "after");
	expect_sound(root);
}

TEST_F(Slab, OrphanSlabsGoWithTheirLastBlock)
{
	const long before = test_slab_count();
	void *parent = nullptr;
	std::thread t([&] {
		parent = hpool_named_const(nullptr, 0, "parent");
		for (int i = 0; i < 50000; i++) {
			hpool_named_const(parent, i % 150, "c");
		}
		void *gone = hpool_named_const(nullptr, 0, "gone");
		for (int i = 0; i < 5000; i++) {
			hpool_named_const(gone, 64, "c");
		}
		hpool_free(gone);
	}); // the thread's slabs outlive it
	t.join();
	ASSERT_NE(parent, nullptr);
	if (SLAB_ON) {
		EXPECT_GT(test_slab_count(), before + 50);
	}
	expect_sound(parent);
	// released here: first a few from the middle, then the rest
	for (int i = 0; i < 100; i++) {
		void *c = newest_child(parent);
		ASSERT_EQ(hpool_free(c), 0);
	}
	EXPECT_EQ(hpool_free(parent), 0);
	EXPECT_EQ(test_slab_count(), before);
}

TEST_F(Slab, ManyThreadsHandBlocksOver)
{
	const long before = test_slab_count();
	std::mutex m;
	std::condition_variable cv;
	std::deque<void *> batches;
	int producing = 4;
	std::vector<std::thread> producers;
	for (int p = 0; p < 4; p++) {
		producers.emplace_back([&, p] {
			std::mt19937 rng(p);
			void *own = hpool_named_const(nullptr, 0, "own");
			for (int b = 0; b < 200; b++) {
				void *batch = hpool_named_const(nullptr, 0, "batch");
				for (int i = 0; i < 200; i++) {
					hpool_named_const(batch, rng() % (SLAB_MAX + 30), "c");
					hpool_free(hpool_named_const(own, rng() % 100, "mine"));
				}
				std::lock_guard<std::mutex> g(m);
				batches.push_back(batch);
				cv.notify_one();
			}
			hpool_free(own);
			std::lock_guard<std::mutex> g(m);
			producing--;
			cv.notify_all();
		});
	}
	std::thread consumer([&] {
		for (;;) {
			std::unique_lock<std::mutex> g(m);
			cv.wait(g, [&] { return !batches.empty() || producing == 0; });
			if (batches.empty()) {
				return;
			}
			void *b = batches.front();
			batches.pop_front();
			g.unlock();
			EXPECT_EQ(hpool_free(b), 0);
		}
	});
	for (auto &t : producers) {
		t.join();
	}
	consumer.join();
	EXPECT_EQ(test_slab_count(), before);
}

// A thread that idles while another releases what it made holds those
// blocks on its slabs' remote lists until its next call: past a bound the
// releasing thread hands their pages back itself (a backlog below it stays:
// an owner at work takes it in soon). The owner's next trees take every
// block in again, each once, none of them a page its slab handed back.
TEST_F(Slab, IdleOwnersPagesGoBackWithOtherThreadsReleases)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::test_slab_pages_dropped;
	using korvi::hpool::test_slab_pages_handed;
	constexpr int BIG = 40000; // 128-byte blocks: some 5 MiB
	std::mutex m;
	std::condition_variable cv;
	int asked = 0, done = 0; // the owner's steps: asked by this thread, done by it
	void *made = nullptr;
	std::vector<void *> kids;
	bool large_pages = false;
	auto fill = [](void *p, int i) { memset(p, (unsigned char)(i * 7 + 1), 64); };
	auto sound = [](void *p, int i) {
		const unsigned char *b = (const unsigned char *)p;
		return b[0] == (unsigned char)(i * 7 + 1) && b[63] == b[0];
	};
	// a tree of n chunks, each filled, under one parent: what step makes
	auto make = [&](int n) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		kids.clear();
		for (int i = 0; i < n; i++) {
			void *c = hpool_named_const(parent, 64, "c");
			ASSERT_NE(c, nullptr);
			fill(c, i);
			kids.push_back(c);
		}
		// slabs on large pages (or of the system allocator) keep their pages
		const korvi::hpool::region *home = tc_from_ptr(kids.back())->slab->home;
		large_pages = home == nullptr || home->large_pages.load();
		made = parent;
	};
	auto all_sound = [&] {
		for (size_t i = 0; i < kids.size(); i++) {
			if (!sound(kids[i], (int)i)) {
				return false;
			}
		}
		return true;
	};
	std::thread owner([&] {
		for (int step = 1; step <= 3; step++) {
			{
				std::unique_lock<std::mutex> l(m);
				cv.wait(l, [&] { return asked == step; });
			}
			if (step == 3) {
				// back at work: the tree again, and freed here too
				make(BIG);
				EXPECT_TRUE(all_sound());
				expect_sound(made);
				hpool_free(made);
			} else {
				make(step == 1 ? 2000 : BIG);
			}
			std::lock_guard<std::mutex> l(m);
			done = step;
			cv.notify_all();
		}
	});
	auto run = [&](int step) {
		std::unique_lock<std::mutex> l(m);
		asked = step;
		cv.notify_all();
		cv.wait(l, [&] { return done == step; });
	};
	// released here, each chunk checked first
	auto release = [&] {
		EXPECT_TRUE(all_sound());
		EXPECT_EQ(hpool_free(made), 0);
	};
	const long handed = test_slab_pages_handed(), dropped = test_slab_pages_dropped();
	run(1);
	release(); // 256 KiB
	EXPECT_EQ(test_slab_pages_handed(), handed);
	run(2);
	release(); // 5 MiB, the owner idle throughout
	if (!large_pages) {
		EXPECT_GE(test_slab_pages_handed() - handed, 800);
		EXPECT_EQ(test_slab_pages_dropped() - dropped, test_slab_pages_handed() - handed);
	}
	run(3);
	owner.join();
	// its slabs emptied, none keeps a page dropped
	EXPECT_EQ(test_slab_pages_dropped(), dropped);
}

// Owners at work and owners that idle, while one thread releases their
// trees: the releases hand pages back while the owners take their lists in
// and make more. Every chunk holds what its maker wrote until released,
// and all slabs go back at the end, none with a page still dropped.
TEST_F(Slab, OwnersTakeInWhatReleasesHandBackWhileTheyWork)
{
	using korvi::hpool::test_slab_pages_dropped;
	const long before = test_slab_count(), dropped = test_slab_pages_dropped();
	const long handed = korvi::hpool::test_slab_pages_handed();
	constexpr int OWNERS = 3, ROUNDS = 6, CHUNKS = 8000; // a tree some 1.6 MiB
	struct made_tree {
		void *parent;
		std::vector<std::pair<unsigned char *, size_t>> kids;
		unsigned char fill;
	};
	std::mutex m;
	std::condition_variable cv;
	std::deque<made_tree *> queue;
	int owners_left = OWNERS;
	std::vector<int> released(OWNERS, 0);
	std::vector<std::thread> owners;
	for (int o = 0; o < OWNERS; o++) {
		owners.emplace_back([&, o] {
			std::mt19937 rng(o + 1);
			for (int r = 0; r < ROUNDS; r++) {
				auto *t = new made_tree{hpool_named_const(nullptr, 0, "tree"), {}, (unsigned char)(o * 40 + r + 1)};
				for (int i = 0; i < CHUNKS; i++) {
					const size_t size = 16 + rng() % 241;
					auto *c = (unsigned char *)hpool_named_const(t->parent, size, "c");
					ASSERT_NE(c, nullptr);
					memset(c, t->fill, size);
					t->kids.emplace_back(c, size);
				}
				std::unique_lock<std::mutex> l(m);
				queue.push_back(t);
				cv.notify_all();
				if (r % 2 == 1) {
					// idle until all this owner made is released
					cv.wait(l, [&] { return released[o] == r + 1; });
				}
			}
			std::lock_guard<std::mutex> l(m);
			owners_left--;
			cv.notify_all();
		});
	}
	std::thread releaser([&] {
		for (;;) {
			std::unique_lock<std::mutex> l(m);
			cv.wait(l, [&] { return !queue.empty() || owners_left == 0; });
			if (queue.empty()) {
				return;
			}
			made_tree *t = queue.front();
			queue.pop_front();
			l.unlock();
			for (auto &[c, size] : t->kids) {
				EXPECT_TRUE(c[0] == t->fill && c[size - 1] == t->fill);
			}
			EXPECT_EQ(hpool_free(t->parent), 0);
			const int o = (t->fill - 1) / 40;
			delete t;
			l.lock();
			released[o]++;
			cv.notify_all();
		}
	});
	for (auto &t : owners) {
		t.join();
	}
	releaser.join();
	if (SLAB_ON) {
		// the idle owners' trees went back past the bound
		EXPECT_GT(korvi::hpool::test_slab_pages_handed(), handed);
	}
	EXPECT_EQ(test_slab_count(), before);
	EXPECT_EQ(test_slab_pages_dropped(), dropped);
	EXPECT_TRUE(korvi::hpool::validate_kept());
}

#if defined(__SANITIZE_THREAD__) // gcc
#define SLAB_TEST_TSAN 1
#elif defined(__has_feature) // clang
#if __has_feature(thread_sanitizer)
#define SLAB_TEST_TSAN 1
#endif
#endif

// What the parent kept for reuse is not the child's: a forked child gives
// it back at once, and keeps nothing it has not kept itself.
TEST_F(Slab, ForkedChildGivesBackWhatTheParentKept)
{
#ifdef SLAB_TEST_TSAN
	GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a threaded process";
#endif
	if (!SLAB_ON) {
		GTEST_SKIP() << "nothing is kept under the sanitizer";
	}
	korvi::hpool::test_slab_spare_time(3600 * 1000);
	// past the spares' ceiling, so that whole regions are kept too, and
	// made twice, so that the reserve keeps them
	for (int round = 0; round < 2; round++) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		for (int i = 0; i < 1000000; i++) {
			ASSERT_NE(hpool_named_const(parent, 64, "c"), nullptr);
		}
		hpool_free(parent);
		hpool_free(hpool_size(nullptr, size_t(1) << 20));
	}
	ASSERT_GT(korvi::hpool::test_slab_spares(), 0);
	ASSERT_GT(korvi::hpool::test_regions_kept(), 0);
	ASSERT_EQ(korvi::hpool::test_large_kept(), 1u);
	fflush(nullptr);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int bad = korvi::hpool::test_slab_spares() != 0 ? 1 : 0;
		bad |= korvi::hpool::test_large_kept() != 0 ? 2 : 0;
		bad |= korvi::hpool::test_regions_kept() != 0 || korvi::hpool::test_region_bound() != 0 ? 4 : 0;
		_exit(bad);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "1: spares, 2: large blocks, 4: regions the child still holds";
	// the parent's reserve is its own still
	EXPECT_GT(korvi::hpool::test_slab_spares(), 0);
	EXPECT_GT(korvi::hpool::test_regions_kept(), 0);
	EXPECT_EQ(korvi::hpool::test_large_kept(), 1u);
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(-1);
}

// The bump pointer asks a page ahead only on small pages of a large
// process: on a region that asked for large ones in a process that refused
// them (the pages are small all the same), not on one that has them, where
// the asking cost the hot trees 5-8%.
TEST_F(Slab, SlabsOfRefusedLargePagesAskAPageAhead)
{
#ifdef SLAB_TEST_TSAN
	GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a threaded process";
#endif
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	// Past 64 MiB of slabs new regions ask for large pages; the last
	// chunk's slab is cut from one of them. 0: as expected, 1: the region
	// did not ask, 2: the slab reads the wrong page kind.
	auto last_slab = [](bool refused) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		const korvi::hpool::slab_hdr *s = nullptr;
		for (int i = 0; i < 1000000; i++) {
			s = tc_from_ptr(hpool_named_const(parent, 64, "c"))->slab;
		}
		int bad = 0;
		if (s == nullptr || s->home == nullptr || !s->home->large_pages.load()) {
			bad = 1;
		} else if (s->page_ahead != refused || (!refused && s->ask_to != s->touched)) {
			bad = 2;
		}
		bad |= korvi::hpool::validate_tree(parent) ? 0 : 4;
		hpool_free(parent);
		return bad;
	};
	EXPECT_EQ(last_slab(false), 0);
	fflush(nullptr);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		_exit(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0 ? 8 : last_slab(true));
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no large pages asked, 2: wrong page kind, 4: validator, 8: prctl";
}

TEST_F(Slab, ForkedChildKeepsWorking)
{
#ifdef SLAB_TEST_TSAN
	GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork of a threaded process";
#endif
	// A thread that owns slabs with live blocks, busy when the fork comes.
	std::mutex m;
	std::condition_variable cv;
	bool ready = false, stop = false;
	void *theirs = nullptr;
	std::thread t([&] {
		void *ctx = hpool_named_const(nullptr, 0, "theirs");
		for (int i = 0; i < 2000; i++) {
			hpool_named_const(ctx, i % 100, "c");
		}
		std::unique_lock<std::mutex> g(m);
		theirs = ctx;
		ready = true;
		cv.notify_all();
		cv.wait(g, [&] { return stop; });
	});
	{
		std::unique_lock<std::mutex> g(m);
		cv.wait(g, [&] { return ready; });
	}
	void *mine = hpool_named_const(root, 0, "mine");
	for (int i = 0; i < 2000; i++) {
		hpool_named_const(mine, i % 100, "c");
	}
	fflush(nullptr);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int bad = 0;
		bad |= hpool_free(theirs) != 0 ? 1 : 0; // an owner that did not come along
		bad |= hpool_free(mine) != 0 ? 2 : 0;
		std::thread u([&] {
			void *c = hpool_named_const(nullptr, 0, "child thread");
			for (int i = 0; i < 5000; i++) {
				hpool_named_const(c, i % 100, "c");
			}
			hpool_free(c);
		});
		u.join();
		churn();
		bad |= validate_tree(root) ? 0 : 4;
		_exit(bad);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	{
		std::lock_guard<std::mutex> g(m);
		stop = true;
		cv.notify_all();
	}
	t.join();
	EXPECT_EQ(hpool_free(theirs), 0);
}

// A chunk of the threaded tests, filled whole with one byte and checked
// before it is released.
struct piece {
	unsigned char *p;
	size_t n;
	unsigned char v;
};

bool intact(const piece &c)
{
	for (size_t i = 0; i < c.n; i++) {
		if (c.p[i] != c.v) {
			return false;
		}
	}
	return true;
}

// Owners and releasers on the same slabs at once. Each owner makes chunks
// of every class (320-byte blocks, which span pages, among them), fills
// each whole with a pattern of its own, hands most to two releasing
// threads in batches (one in four under a memory limit, whose chunks go
// by the release walk) and goes on making, releasing its own chunks and
// checking those it keeps; in some rounds it only releases its own until
// the others have released what it handed over, so that their releases
// pass the bound and hand pages back under its local releases and looks;
// it ends while its last batches are still being released. Where the
// slabs are on, one releaser forks in the middle. Every chunk holds its
// pattern until released, the kept trees pass the validator, and all slabs
// go back, none with a page still dropped.
TEST_F(Slab, OwnersAndReleasersShareSlabsWhilePagesGoBack)
{
	using korvi::hpool::test_slab_pages_dropped;
	using korvi::hpool::test_slab_pages_handed;
	const long before = test_slab_count(), dropped = test_slab_pages_dropped();
	const long handed = test_slab_pages_handed();
	// a round's chunks some 3 MiB, its batches 48 chunks each
	constexpr int OWNERS = 2, RELEASERS = 2, ROUNDS = 6, CHUNKS = 20000, BATCH = 48;
	struct batch {
		void *parent;
		std::vector<piece> kids;
		int owner;
	};
	std::mutex m;
	std::condition_variable cv;
	std::deque<batch *> queue;
	std::vector<int> given(OWNERS, 0), released(OWNERS, 0);
	int owners_left = OWNERS, batches_seen = 0;
	std::atomic<int> spoilt{0};
	std::atomic<bool> small_pages{false};
	std::vector<std::thread> threads;
	for (int o = 0; o < OWNERS; o++) {
		threads.emplace_back([&, o] {
			std::mt19937 rng(o + 7);
			void *own = hpool_named_const(nullptr, 0, "own");
			std::vector<piece> kept;
			auto make = [&](void *parent) {
				const size_t n = rng() % 4 == 0 ? 241 + rng() % 16 : 1 + rng() % 256;
				auto *c = (unsigned char *)hpool_named_const(parent, n, "c");
				const piece p{c, n, (unsigned char)(rng() | 1)};
				if (c != nullptr) {
					memset(c, p.v, n);
				}
				return p;
			};
			auto drop_kept = [&](size_t at) {
				if (!intact(kept[at])) {
					spoilt++;
				}
				hpool_free(kept[at].p);
				kept[at] = kept.back();
				kept.pop_back();
			};
			for (int r = 0; r < ROUNDS; r++) {
				const bool idle = r % 2 == 1, last = r == ROUNDS - 1;
				auto *b = new batch{hpool_named_const(nullptr, 0, "batch"), {}, o};
				for (int i = 0; i < CHUNKS; i++) {
					if (i % 5 == 0) {
						kept.push_back(make(own));
					} else {
						b->kids.push_back(make(b->parent));
					}
					if (i % 7 == 0 && kept.size() > 64) {
						drop_kept(rng() % kept.size());
					}
					// slower takes let a backlog build between the owner's looks at its lists
					if (i % 3 == 0 && !kept.empty() && !intact(kept[rng() % kept.size()])) {
						spoilt++;
					}
					if (b->kids.size() == BATCH || i == CHUNKS - 1) {
						std::lock_guard<std::mutex> l(m);
						queue.push_back(b);
						given[o]++;
						cv.notify_all();
						if (i != CHUNKS - 1) {
							b = new batch{hpool_named_const(nullptr, 0, "batch"), {}, o};
							// one batch in four counted by a limit: its chunks go by the walk
							if (given[o] % 4 == 0) {
								EXPECT_EQ(hpool_set_memlimit(b->parent, 0), 0);
							}
						}
					}
				}
				const korvi::hpool::slab_hdr *slab = tc_from_ptr(kept.back().p)->slab;
				if (slab != nullptr && slab->home != nullptr && !slab->home->large_pages.load()) {
					small_pages = true;
				}
				if (last) {
					// idle while most of it goes, so that it ends with pages handed back
					std::unique_lock<std::mutex> l(m);
					cv.wait(l, [&] { return released[o] >= given[o] - given[o] / 16; });
					break;
				}
				if (idle) {
					// released here while the others release what it handed over
					while (kept.size() > CHUNKS / 40) {
						drop_kept(rng() % kept.size());
					}
					std::unique_lock<std::mutex> l(m);
					cv.wait(l, [&] { return released[o] == given[o]; });
				}
				expect_sound(own);
			}
			expect_sound(own);
			for (const piece &c : kept) {
				if (!intact(c)) {
					spoilt++;
				}
			}
			hpool_free(own);
			std::lock_guard<std::mutex> l(m);
			owners_left--;
			cv.notify_all();
			// ends now, its last batches still being released
		});
	}
	for (int t = 0; t < RELEASERS; t++) {
		threads.emplace_back([&, t] {
			std::mt19937 rng(t + 100);
			for (;;) {
				std::unique_lock<std::mutex> l(m);
				cv.wait(l, [&] { return !queue.empty() || owners_left == 0; });
				if (queue.empty()) {
					return;
				}
				batch *b = queue.front();
				queue.pop_front();
				const bool fork_here = ++batches_seen == 200;
				l.unlock();
				for (const piece &c : b->kids) {
					if (!intact(c)) {
						spoilt++;
					}
				}
#ifndef SLAB_TEST_TSAN
				// Under AddressSanitizer there are no slabs to follow into the
				// child, and the sanitizer's own heap (of clang 14) takes no
				// lock around a fork: a child forked while an owner allocates
				// could wait on one of its locks for ever.
				if (fork_here && SLAB_ON) {
					fflush(nullptr);
					const pid_t pid = fork();
					if (pid == 0) {
						// the owner did not come along: its blocks stay where they are
						int bad = hpool_free(b->parent) != 0 ? 1 : 0;
						churn();
						_exit(bad);
					}
					int status = 0;
					EXPECT_EQ(waitpid(pid, &status, 0), pid);
					EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
				}
#else
				(void)fork_here;
#endif
				if (rng() % 2 == 0) {
					EXPECT_EQ(hpool_free(b->parent), 0);
				} else {
					std::shuffle(b->kids.begin(), b->kids.end(), rng);
					for (const piece &c : b->kids) {
						EXPECT_EQ(hpool_free(c.p), 0);
					}
					EXPECT_EQ(hpool_free(b->parent), 0);
				}
				const int o = b->owner;
				delete b;
				l.lock();
				released[o]++;
				cv.notify_all();
			}
		});
	}
	for (auto &t : threads) {
		t.join();
	}
	EXPECT_EQ(spoilt.load(), 0) << "chunks whose bytes changed while live";
	if (SLAB_ON && small_pages) {
		EXPECT_GT(test_slab_pages_handed(), handed);
	}
	EXPECT_EQ(test_slab_count(), before);
	EXPECT_EQ(test_slab_pages_dropped(), dropped);
	EXPECT_TRUE(korvi::hpool::validate_kept());
}

// Threads that make and free trees again and again, then idle, hold what
// the reserve's bounds say: its spares, its kept regions and the slabs
// still in use. Their frees interleave, so the last spares lie scattered
// over regions whose other slabs all went home; on large pages each such
// region stayed resident whole for a few spares (16 threads left 1,152
// spares over some 135 regions, 270 MiB), memory that no bound counted.
TEST_F(Slab, IdleThreadsHoldNoRegionForAFewSpares)
{
	if (!SLAB_ON) {
		GTEST_SKIP() << "no slabs under the sanitizer";
	}
	using korvi::hpool::REGION_BYTES;
	using korvi::hpool::SLAB_BYTES;
	korvi::hpool::test_slab_spare_time(0);
	spare_time_for_test hour(3600 * 1000);
	// a tree past the point where regions ask for large pages, made once:
	// its regions go back, and every region mapped after is on them
	tree(1200 * (int)(SLAB_BYTES / 128));
	ASSERT_EQ(korvi::hpool::test_regions_kept(), 0);
	const size_t before = resident_now();
	constexpr int THREADS = 16, ROUNDS = 5, CHUNKS = 100000;
	std::mutex m;
	std::condition_variable cv;
	int done = 0;
	bool read = false;
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&] {
			uint32_t x = 12345;
			for (int round = 0; round < ROUNDS; round++) {
				void *parent = hpool_named_const(nullptr, 0, "parent");
				for (int i = 0; i < CHUNKS; i++) {
					x = x * 1103515245u + 12345u;
					if (hpool_named_const(parent, 16 + (x >> 8) % 241, "c") == nullptr) {
						ADD_FAILURE() << "no memory";
						break;
					}
				}
				hpool_free(parent);
			}
			// idle, alive: an ending thread would lower the bounds
			std::unique_lock<std::mutex> l(m);
			done++;
			cv.notify_all();
			cv.wait(l, [&] { return read; });
		});
	}
	{
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [&] { return done == THREADS; });
	}
	const size_t after = resident_now();
	const long spares = korvi::hpool::test_slab_spares(), kept = korvi::hpool::test_regions_kept();
	const long in_use = test_slab_count(), held = korvi::hpool::test_regions_held();
	EXPECT_TRUE(korvi::hpool::validate_kept());
	{
		std::lock_guard<std::mutex> l(m);
		read = true;
	}
	cv.notify_all();
	for (std::thread &t : threads) {
		t.join();
	}
	// each slab in use may hold its region; each spare may hold as much
	// again in free slots beside it; the kept regions are whole (the
	// thread sanitizer's shadow of the memory counts in the resident set
	// too)
	const size_t bounded = (size_t)kept * REGION_BYTES + (size_t)in_use * REGION_BYTES + (size_t)spares * 2 * SLAB_BYTES;
#ifndef SLAB_TEST_TSAN
	EXPECT_LE(after - std::min(after, before), bounded + (8u << 20))
	    << spares << " spares, " << kept << " regions kept, " << in_use << " slabs in use, " << held
	    << " regions mapped";
#else
	(void)before;
	(void)after;
	(void)bounded;
#endif
	// a region is kept, holds a slab in use, or holds spares in at least
	// half its slots (and one more: where the slabs made before the
	// process was large lie, on small pages)
	EXPECT_LE(held, kept + in_use + (spares + 15) / 16 + 1);
}

// Many threads make and free trees of mixed sizes while the reserve is at
// its bounds and its clock moves, so that spares are taken, turned away,
// decayed, given back at threads' ends and sent home with the last other
// slab of their region, all at once; other threads free part of each tree,
// also after its maker ended, and a fork comes midway. Every live chunk
// keeps its bytes, the reserve passes its validator throughout (a spare
// marked in its region is one it keeps, and each it keeps is marked), and
// once nothing may be kept every slab and region goes back.
TEST_F(Slab, ThreadsShareTheReserveAtItsBoundsWhileItDecays)
{
	using korvi::hpool::SLAB_BYTES;
	using korvi::hpool::test_clock_advance;
	constexpr long W = 60000;
#ifdef SLAB_TEST_TSAN
	constexpr int GENERATIONS = 2, THREADS = 8, ROUNDS = 6, CHUNKS = 20000;
#else
	// past the most spares the reserve keeps, so that it turns slabs away
	// (without slabs, under AddressSanitizer, a quarter: only the trees)
	constexpr int GENERATIONS = 3, THREADS = 12, ROUNDS = 6, CHUNKS = SLAB_ON ? 80000 : 20000;
#endif
	korvi::hpool::test_slab_spare_time(0);
	spare_time_for_test window(W);
	if (SLAB_ON) {
		// made once, past the point where new regions ask for large pages
		tree(1200 * (int)(SLAB_BYTES / 128));
	}
	korvi::hpool::test_slab_spare_time(0);
	korvi::hpool::test_slab_spare_time(W);
	const long before = test_slab_count(), dropped = korvi::hpool::test_slab_pages_dropped();
	const long regions = korvi::hpool::test_regions_held();
	struct batch {
		void *parent;
		std::vector<piece> kids;
	};
	std::mutex m;
	std::deque<batch *> handed;
	std::string why_first;
	std::atomic<int> spoilt{0}, unsound{0};
	std::atomic<long> checks{0};
	auto check = [&](const void *ctx) {
		const char *why = nullptr;
		if (!(ctx != nullptr ? validate_tree(ctx, &why) : korvi::hpool::validate_kept(&why))) {
			std::lock_guard<std::mutex> l(m);
			if (unsound++ == 0) {
				why_first = why != nullptr ? why : "?";
			}
		}
		checks++;
	};
	auto release = [&](batch *b, std::mt19937 &rng) {
		for (const piece &c : b->kids) {
			spoilt += intact(c) ? 0 : 1;
		}
		if (rng() % 2 == 0) {
			std::shuffle(b->kids.begin(), b->kids.end(), rng);
			for (size_t i = 0; i < b->kids.size(); i += 2) {
				EXPECT_EQ(hpool_free(b->kids[i].p), 0);
			}
		}
		EXPECT_EQ(hpool_free(b->parent), 0);
		delete b;
	};
	// the threads of a generation end each round together: their spares
	// then lie over regions that hold little else, and the clock moves
	// the decay by a step of the window (or past it) before they go on
	constexpr long STEPS[] = {W / 8, W / 2, W, W / 3, W / 16, W / 2};
	int round_ended = 0;
	auto step = [&]() noexcept {
		test_clock_advance(STEPS[round_ended++ % 6]);
		hpool_free(hpool_named_const(nullptr, 0, "one call"));
		check(nullptr);
	};
	std::barrier<decltype(step)> rounds(THREADS, step);
	auto worker = [&](int g, int t) {
		std::mt19937 rng(1000 * g + t);
		auto make_sized = [&](void *parent, size_t n) {
			auto *c = (unsigned char *)hpool_named_const(parent, n, "c");
			const piece p{c, c != nullptr ? n : 0, (unsigned char)(rng() | 1)};
			if (c == nullptr) {
				ADD_FAILURE() << "no memory";
			} else {
				memset(c, p.v, n);
			}
			return p;
		};
		auto make = [&](void *parent) {
			const unsigned pick = rng() % 20;
			return make_sized(parent, pick == 0 ? 0 : pick < 3 ? 257 + rng() % 400 : 1 + rng() % 256);
		};
		void *own = hpool_named_const(nullptr, 0, "own");
		std::vector<piece> kept;
		auto drop_kept = [&](size_t at) {
			spoilt += intact(kept[at]) ? 0 : 1;
			hpool_free(kept[at].p);
			kept[at] = kept.back();
			kept.pop_back();
		};
		for (int r = 0; r < ROUNDS; r++) {
			// a few chunks of one class kept across rounds, a tree, and a
			// batch for another thread to release: most slabs empty with
			// the tree, some with the batch, a few stay partly used
			for (int i = 0; i < 32; i++) {
				kept.push_back(make_sized(own, 48));
			}
			while (kept.size() > 96) {
				drop_kept(rng() % kept.size());
			}
			void *top = hpool_named_const(nullptr, 0, "tree");
			std::vector<piece> pieces;
			void *group = top;
			for (int i = 0; i < CHUNKS; i++) {
				if (i % 64 == 0) {
					group = hpool_named_const(top, 0, "group");
				}
				pieces.push_back(make(group));
			}
			auto *b = new batch{hpool_named_const(nullptr, 0, "handed"), {}};
			for (int i = 0; i < CHUNKS / 8; i++) {
				b->kids.push_back(make(b->parent));
			}
			for (const piece &c : pieces) {
				spoilt += intact(c) ? 0 : 1;
			}
			// whole, or chunk by chunk newest first (in random order
			// slabs would thin on the way and leave their large pages)
			if (rng() % 2 == 0) {
				for (size_t i = pieces.size(); i-- > 0;) {
					EXPECT_EQ(hpool_free(pieces[i].p), 0);
				}
			}
			EXPECT_EQ(hpool_free(top), 0);
			rounds.arrive_and_wait();
			// another thread's batch released while this one makes its next
			batch *theirs = nullptr;
			{
				std::lock_guard<std::mutex> l(m);
				handed.push_back(b);
				if (handed.size() > THREADS / 2) {
					theirs = handed.front();
					handed.pop_front();
				}
			}
			if (theirs != nullptr) {
				release(theirs, rng);
			}
			check(own);
#ifndef SLAB_TEST_TSAN
			if (SLAB_ON && g == GENERATIONS / 2 && t == 0 && r == ROUNDS / 2) {
				fflush(nullptr);
				const pid_t pid = fork();
				if (pid == 0) {
					int bad = hpool_free(own) != 0 ? 1 : 0;
					for (int i = 0; i < 3; i++) {
						tree(CHUNKS);
					}
					churn();
					bad |= validate_tree(root) ? 0 : 2;
					bad |= korvi::hpool::validate_kept() ? 0 : 4;
					_exit(bad);
				}
				int status = 0;
				EXPECT_EQ(waitpid(pid, &status, 0), pid);
				EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
			}
#endif
		}
		while (!kept.empty()) {
			drop_kept(kept.size() - 1);
		}
		EXPECT_EQ(hpool_free(own), 0);
		// ends with its last batches still to be released by others
	};
	for (int g = 0; g < GENERATIONS; g++) {
		std::vector<std::thread> threads;
		for (int t = 0; t < THREADS; t++) {
			threads.emplace_back(worker, g, t);
		}
		for (std::thread &t : threads) {
			t.join();
		}
	}
	std::mt19937 rng(7);
	for (batch *b : handed) {
		release(b, rng);
	}
	EXPECT_EQ(spoilt.load(), 0) << "chunks whose bytes changed while live";
	EXPECT_EQ(unsound.load(), 0) << why_first << " (of " << checks.load() << " checks)";
	korvi::hpool::test_slab_spare_time(0);
	EXPECT_TRUE(korvi::hpool::test_nothing_kept());
	EXPECT_EQ(test_slab_count(), before);
	EXPECT_EQ(korvi::hpool::test_slab_pages_dropped(), dropped);
	EXPECT_EQ(korvi::hpool::test_regions_held(), regions);
	EXPECT_TRUE(korvi::hpool::validate_kept());
}

} // namespace
