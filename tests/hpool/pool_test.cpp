// Pools, pooled objects, resizing and memory limits. Every size-based
// expectation is derived from the native header sizes H and P.
#include "hpool/support/hpool_fixture.h"
#include "common/cpu_clock.h"

#include "hpool/hpool_internal.h"

#include <cerrno>
#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

using namespace hpool_test;
using korvi::hpool::align16;
using korvi::hpool::H;
using korvi::hpool::P;

namespace {

class Pool : public HpoolTest {};

bool is_member(const void *p)
{
	return (korvi::hpool::tc_from_ptr(p)->flags & korvi::hpool::FLAG_POOLMEM) != 0;
}
korvi::hpool::pool_hdr *hdr(const void *pool)
{
	return (korvi::hpool::pool_hdr *)((char *)pool - H - P);
}

TEST_F(Pool, CarvingUntilFull)
{
	const size_t poolsize = 1000;
	const size_t span = align16(H + 1);
	const size_t fit = poolsize / span; // 15 on the 32-bit target
	void *pool = hpool_pool(root, poolsize);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(hpool_get_size(pool), 0u);
	char *prev = nullptr;
	for (size_t i = 0; i < fit; i++) {
		char *m = (char *)hpool_named_const(pool, 1, "m");
		ASSERT_TRUE(is_member(m)) << i;
		if (prev != nullptr) {
			EXPECT_EQ((size_t)(m - prev), span);
		} else {
			EXPECT_EQ(m, (char *)pool + H);
		}
		prev = m;
	}
	void *outside = hpool_named_const(pool, 1, "outside");
	EXPECT_FALSE(is_member(outside));
	// children of members come from the same pool
	void *big = hpool_pool(root, 4 * align16(H + 8));
	void *m1 = hpool_named_const(big, 8, "m1");
	void *m2 = hpool_named_const(m1, 8, "m2");
	EXPECT_TRUE(is_member(m2));
	EXPECT_EQ((char *)m2 - (char *)m1, (ptrdiff_t)align16(H + 8));
}

TEST_F(Pool, ReleaseOrderReuseAndReset)
{
	const size_t span = align16(H + 16);
	void *pool = hpool_pool(root, 8 * span);
	auto *ph = hdr(pool);
	char *start = (char *)pool;
	void *m[4];
	for (auto &x : m) {
		x = hpool_named_const(pool, 16, "m");
	}
	EXPECT_EQ((char *)ph->end, start + 4 * span);
	EXPECT_EQ(ph->object_count, 5u);
	// reverse order: each release gives its span back
	hpool_free(m[3]);
	EXPECT_EQ((char *)ph->end, start + 3 * span);
	hpool_free(m[2]);
	EXPECT_EQ((char *)ph->end, start + 2 * span);
	// not the last carved: its span stays until the pool empties
	hpool_free(m[0]);
	EXPECT_EQ((char *)ph->end, start + 2 * span);
	hpool_free(m[1]);
	EXPECT_EQ((char *)ph->end, start); // only the pool chunk left: reset
	EXPECT_EQ(ph->object_count, 1u);
	void *again = hpool_named_const(pool, 16, "again");
	EXPECT_EQ((char *)again, start + H);
}

TEST_F(Pool, PoolChunkFreedBeforeMembers)
{
	void *pool = hpool_pool(root, 1024);
	void *keeper = hpool_named_const(root, 0, "keeper");
	char *a = hpool_strdup(pool, "member a");
	char *b = hpool_strdup(pool, "member b");
	hpool_steal(keeper, a);
	hpool_steal(keeper, b);
	EXPECT_EQ(hpool_free(pool), 0);
	EXPECT_STREQ(a, "member a"); // still valid
	EXPECT_STREQ(b, "member b");
	EXPECT_EQ(hdr(pool)->object_count, 2u);
	EXPECT_EQ(hpool_free(a), 0);
	EXPECT_EQ(hpool_free(b), 0); // the last one returns the block (ASan checks)
}

TEST_F(Pool, PooledObject)
{
	struct obj {
		char body[24];
	};
	obj *o = hpool_pooled_object(root, obj, 2, 40);
	ASSERT_NE(o, nullptr);
	EXPECT_STREQ(hpool_get_name(o), "obj");
	EXPECT_EQ(hpool_get_size(o), sizeof(obj));
	void *s1 = hpool_named_const(o, 30, "s1");
	void *s2 = hpool_named_const(o, 10, "s2");
	EXPECT_TRUE(is_member(s1));
	EXPECT_TRUE(is_member(s2));
	EXPECT_EQ((char *)s1, (char *)o + align16(sizeof(obj)) + H);
	EXPECT_EQ(_hpool_pooled_object(root, 16, "x", ~0u, 0), nullptr);
	EXPECT_EQ(_hpool_pooled_object(root, SIZE_MAX - 4, "x", 0, 8), nullptr);
	EXPECT_EQ(_hpool_pooled_object(root, 16, "x", 0, SIZE_MAX - 100), nullptr);
}

TEST_F(Pool, NestedPool)
{
	void *outer = hpool_pool(root, 4096);
	void *inner = hpool_pool(outer, 512);
	EXPECT_TRUE(is_member(inner));
	void *m = hpool_named_const(inner, 8, "m");
	EXPECT_TRUE(is_member(m));
	EXPECT_EQ(korvi::hpool::tc_from_ptr(m)->pool, hdr(inner));
	EXPECT_EQ(hpool_free(inner), 0);
	EXPECT_EQ(hdr(outer)->object_count, 1u);
}

struct realloc_case {
	const char *what;
	size_t from, to;
	bool same_place;
};

class Resize : public HpoolTest, public ::testing::WithParamInterface<realloc_case> {};

TEST_P(Resize, OutsidePool)
{
	const realloc_case &c = GetParam();
	char *p = (char *)hpool_named_const(root, c.from, "x");
	memset(p, 'a', c.from);
	char *q = (char *)_hpool_realloc(root, p, c.to, "y");
	ASSERT_NE(q, nullptr);
	if (c.same_place) {
		EXPECT_EQ(q, p) << c.what;
	}
	EXPECT_EQ(hpool_get_size(q), c.to);
	// a resize that keeps its place leaves the name alone
	EXPECT_STREQ(hpool_get_name(q), c.same_place ? "x" : "y");
	for (size_t i = 0; i < std::min(c.from, c.to); i++) {
		ASSERT_EQ(q[i], 'a');
	}
	EXPECT_EQ(hpool_parent(q), root);
}

INSTANTIATE_TEST_SUITE_P(Cases, Resize,
                         ::testing::Values(realloc_case{"small shrink stays", 4096, 3073, true},
                                           realloc_case{"large shrink", 4096, 3072, false},
                                           realloc_case{"grow", 100, 5000, false},
                                           realloc_case{"equal", 64, 64, true}));

TEST_F(Pool, ResizeKeepsTreeLinks)
{
	void *parent = hpool_named_const(root, 0, "parent");
	hpool_named_const(parent, 1, "older");
	char *p = (char *)hpool_named_const(parent, 8, "p");
	hpool_named_const(parent, 1, "newer");
	char *kid = hpool_strdup(p, "kid");
	p = (char *)_hpool_realloc(parent, p, 100000, "p");
	EXPECT_EQ(hpool_parent(p), parent);
	EXPECT_EQ(hpool_parent(kid), p);
	EXPECT_EQ(hpool_total_blocks(parent), 5u);
	EXPECT_EQ(hpool_free(parent), 0);
}

TEST_F(Pool, ResizeRefusals)
{
	void *pool = hpool_pool(root, 256);
	EXPECT_EQ(_hpool_realloc(root, pool, 100, "x"), nullptr);
	char *s = hpool_strdup(root, "s");
	hpool_reference(pool, s);
	EXPECT_EQ(_hpool_realloc(root, s, 100, "x"), nullptr);
	EXPECT_EQ(_hpool_realloc(root, s, 0x10000000, "x"), nullptr);
	// size 0 acts as unlink
	char *t = hpool_strdup(root, "t");
	EXPECT_EQ(_hpool_realloc(root, t, 0, "x"), nullptr);
	EXPECT_EQ(hpool_total_blocks(root), 4u); // root, pool, handle, s
	char *n = (char *)_hpool_realloc(root, nullptr, 10, "fresh");
	EXPECT_STREQ(hpool_get_name(n), "fresh");
}

TEST_F(Pool, ResizeInsidePool)
{
	const size_t poolsize = 8 * align16(H + 64);
	void *pool = hpool_pool(root, poolsize);
	auto *ph = hdr(pool);
	char *first = (char *)pool + H;

	// only member: moves to the pool's start when it grows
	char *a = (char *)hpool_named_const(pool, 16, "a");
	strcpy(a, "hello");
	char *a2 = (char *)_hpool_realloc(pool, a, 200, "a");
	EXPECT_EQ(a2, first);
	EXPECT_TRUE(is_member(a2));
	EXPECT_STREQ(a2, "hello");
	EXPECT_EQ((char *)ph->end, (char *)pool + align16(H + 200));

	// last carved of several: grows in place
	char *b = (char *)hpool_named_const(pool, 16, "b");
	char *b2 = (char *)_hpool_realloc(pool, b, 100, "b");
	EXPECT_EQ(b2, b);
	EXPECT_EQ((char *)ph->end, b - H + align16(H + 100));

	// not the last carved: carved again from the pool
	char *c = (char *)hpool_named_const(pool, 16, "c");
	strcpy(a2, "moved");
	char *a3 = (char *)_hpool_realloc(pool, a2, 250, "a");
	EXPECT_NE(a3, a2);
	EXPECT_TRUE(is_member(a3));
	EXPECT_STREQ(a3, "moved");

	// shrink of a member keeps its place
	char *c2 = (char *)_hpool_realloc(pool, c, 8, "c");
	EXPECT_EQ(c2, c);

	// too big for the pool: leaves it
	char *big = (char *)_hpool_realloc(pool, c2, poolsize * 2, "big");
	ASSERT_NE(big, nullptr);
	EXPECT_FALSE(is_member(big));
	EXPECT_EQ(hpool_parent(big), pool);
	EXPECT_EQ(hpool_free(pool), 0);
}

TEST_F(Pool, MemoryLimits)
{
	void *ctx = hpool_named_const(root, 0, "limited");
	ASSERT_EQ(hpool_set_memlimit(ctx, 1000), 0);
	auto *rec = korvi::hpool::tc_from_ptr(ctx)->limit;
	EXPECT_EQ(rec->cur_size, H);
	const size_t block = H + 100;
	std::vector<void *> kids;
	size_t expect = H;
	while (expect + block <= 1000) {
		void *k = hpool_named_const(ctx, 100, "k");
		ASSERT_NE(k, nullptr);
		kids.push_back(k);
		expect += block;
		EXPECT_EQ(rec->cur_size, expect);
	}
	errno = 0;
	EXPECT_EQ(hpool_named_const(ctx, 100, "k"), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	hpool_free(kids.back());
	EXPECT_EQ(rec->cur_size, expect - block);
	EXPECT_NE(hpool_named_const(ctx, 100, "k"), nullptr);

	// resize beyond the limit
	errno = 0;
	EXPECT_EQ(_hpool_realloc(ctx, kids[0], 1000, "k"), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_NE(_hpool_realloc(ctx, kids[0], 50, "k"), nullptr);
	EXPECT_EQ(rec->cur_size, expect - 50);

	// raising the maximum keeps the same record
	EXPECT_EQ(hpool_set_memlimit(ctx, 100000), 0);
	EXPECT_EQ(korvi::hpool::tc_from_ptr(ctx)->limit, rec);

	// nested limits: a 0 limit refuses nothing but the record above counts
	void *sub = hpool_named_const(ctx, 0, "sub");
	ASSERT_EQ(hpool_set_memlimit(sub, 0), 0);
	auto *subrec = korvi::hpool::tc_from_ptr(sub)->limit;
	EXPECT_EQ(subrec->upper, rec);
	size_t before = rec->cur_size;
	void *s1 = hpool_named_const(sub, 10, "s1");
	ASSERT_NE(s1, nullptr);
	EXPECT_EQ(subrec->cur_size, 2 * H + 10);
	EXPECT_EQ(rec->cur_size, before + H + 10);

	// moving a subtree out takes its bytes along
	void *outside = hpool_named_const(root, 0, "outside");
	char *moved = hpool_strdup(ctx, "moving");
	size_t with = rec->cur_size;
	hpool_steal(outside, moved);
	EXPECT_EQ(rec->cur_size, with - (H + 7));
	EXPECT_EQ(korvi::hpool::tc_from_ptr(moved)->limit, nullptr);
	hpool_steal(ctx, moved);
	EXPECT_EQ(rec->cur_size, with);
	hpool_steal(outside, sub); // owns its record: the record goes along
	EXPECT_EQ(rec->cur_size, with - subrec->cur_size);
	EXPECT_EQ(subrec->upper, nullptr);

	// a pool counts its whole block once
	size_t b4 = rec->cur_size;
	void *pool = hpool_pool(ctx, 512);
	EXPECT_EQ(rec->cur_size, b4 + P + H + 512);
	hpool_named_const(pool, 10, "member");
	EXPECT_EQ(rec->cur_size, b4 + P + H + 512);
	hpool_free(pool);
	EXPECT_EQ(rec->cur_size, b4);

	EXPECT_NE(hpool_named_const(ctx, 5000, "big"), nullptr);
	EXPECT_EQ(hpool_free(ctx), 0);
	EXPECT_EQ(hpool_free(outside), 0);
}

// A limit on a chunk carved from a pool counts nothing for the chunks carved
// from the same pool under it (the pool's bytes were counted where it was
// made), as hpool.h says; a chunk from the system under it is counted and
// refused.
TEST_F(Pool, LimitOnPoolMemberCountsOnlySystemChunks)
{
	void *pool = hpool_pool(root, 4096);
	ASSERT_NE(pool, nullptr);
	void *member = hpool_named_const(pool, 16, "member");
	ASSERT_TRUE(is_member(member));
	ASSERT_EQ(hpool_set_memlimit(member, 200), 0);
	auto *rec = korvi::hpool::tc_from_ptr(member)->limit;
	EXPECT_EQ(rec->cur_size, 0u);
	// well past 200 bytes, all from the pool
	for (int i = 0; i < 20; i++) {
		void *c = hpool_named_const(member, 64, "carved");
		ASSERT_NE(c, nullptr) << i;
		EXPECT_TRUE(is_member(c));
	}
	EXPECT_EQ(rec->cur_size, 0u);
	// too large for the pool's rest: from the system, over the limit
	errno = 0;
	EXPECT_EQ(hpool_named_const(member, 8192, "big"), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(hpool_free(pool), 0);
}

// A record owned by a pool member, or by a pool carved from a pool, goes when
// its chunk goes, and the records above it end where they started.
TEST_F(Pool, MemoryLimitOnMemberIsReleased)
{
	void *ctx = hpool_named_const(root, 0, "limited");
	ASSERT_EQ(hpool_set_memlimit(ctx, 1 << 20), 0);
	auto *rec = korvi::hpool::tc_from_ptr(ctx)->limit;
	void *pool = hpool_pool(ctx, 4096);
	const size_t base = rec->cur_size;

	void *m = hpool_named_const(pool, 16, "m");
	ASSERT_TRUE(is_member(m));
	ASSERT_EQ(hpool_set_memlimit(m, 0), 0);
	auto *mrec = korvi::hpool::tc_from_ptr(m)->limit;
	EXPECT_EQ(mrec->upper, rec);
	EXPECT_EQ(mrec->cur_size, 0u);                 // its span is the pool's
	void *big = hpool_named_const(m, 8000, "big"); // does not fit: from the system
	ASSERT_FALSE(is_member(big));
	EXPECT_EQ(mrec->cur_size, H + 8000);
	EXPECT_EQ(rec->cur_size, base + H + 8000);
	EXPECT_EQ(hpool_free(m), 0);
	EXPECT_EQ(rec->cur_size, base);

	void *inner = hpool_pool(pool, 512);
	ASSERT_TRUE(is_member(inner));
	ASSERT_EQ(hpool_set_memlimit(inner, 0), 0);
	hpool_named_const(inner, 8, "im");
	EXPECT_EQ(hpool_free(inner), 0);
	EXPECT_EQ(rec->cur_size, base);

	// The records themselves: many rounds leave the heap where it was
	// (the sanitizer build reports any that stays).
	const int rounds = 2000;
	size_t before = mallinfo2().uordblks;
	for (int i = 0; i < rounds; i++) {
		void *x = hpool_named_const(pool, 16, "x");
		ASSERT_EQ(hpool_set_memlimit(x, 0), 0);
		void *y = hpool_pool(pool, 64);
		ASSERT_EQ(hpool_set_memlimit(y, 0), 0);
		ASSERT_EQ(hpool_free(x), 0);
		ASSERT_EQ(hpool_free(y), 0);
	}
	size_t after = mallinfo2().uordblks;
	EXPECT_LT(after > before ? after - before : 0, rounds * sizeof(korvi::hpool::memlimit));
	EXPECT_EQ(rec->cur_size, base);
	EXPECT_EQ(hpool_free(ctx), 0);
}

} // namespace

// A pool under a limited context gives up its member to another parent; the
// limited context goes (and its record with it) while the member lives on.
// Releasing the member then releases the pool block, which must not reach
// the record that is gone.
TEST_F(Pool, LimitRecordGoneBeforePoolBlock)
{
	void *limited = hpool_named_const(root, 0, "limited");
	ASSERT_EQ(hpool_set_memlimit(limited, 1 << 20), 0);
	auto *rec = korvi::hpool::tc_from_ptr(limited)->limit;
	const size_t base = rec->cur_size;
	void *pool = hpool_pool(limited, 1024);
	void *member = hpool_named_const(pool, 32, "member");
	ASSERT_TRUE(is_member(member));
	void *other = hpool_named_const(root, 0, "other");
	hpool_steal(other, member);
	EXPECT_EQ(korvi::hpool::tc_from_ptr(member)->limit, nullptr);

	// The pool chunk leaves the subtree: its block no longer counts there,
	// although the member keeps the block alive.
	void *pool2 = hpool_pool(limited, 1024);
	void *member2 = hpool_named_const(pool2, 32, "member2");
	hpool_steal(other, member2);
	EXPECT_EQ(hpool_free(pool2), 0);
	EXPECT_EQ(rec->cur_size, base + P + H + 1024);

	EXPECT_EQ(hpool_free(limited), 0);
	EXPECT_EQ(hpool_free(member), 0);
	EXPECT_EQ(hpool_free(member2), 0);
	EXPECT_EQ(hpool_total_blocks(other), 1u);
	EXPECT_EQ(hpool_free(other), 0);
}

// A carve asks the cache ahead only over what the pool has carved since
// its block came from the system: a member made and freed again and again
// at the end of a new pool, whose pages further on are not mapped in yet,
// walked the page tables at each carve and took ten times as long as a
// small chunk made and freed under a plain parent.
TEST_F(Pool, CarveAsksAheadOnlyOverCarvedMemory)
{
	constexpr size_t size = 113;
	auto churn_ns = [&](void *parent) {
		double best = 1e30;
		for (int round = 0; round < 7; round++) {
			auto t0 = korvi::test::thread_cpu_clock::now();
			for (int i = 0; i < 20000; i++) {
				void *p = hpool_named_const(parent, size, "c");
				memset(p, 1, size);
				hpool_free(p);
			}
			std::chrono::duration<double, std::nano> d = korvi::test::thread_cpu_clock::now() - t0;
			best = std::min(best, d.count() / 20000);
		}
		return best;
	};
	void *pool = hpool_pool(root, 1 << 20);
	auto *ph = hdr(pool);
	const double pooled = churn_ns(pool);
	// the mark covers what was carved, within the area
	EXPECT_GE(ph->touched, align16(H + size));
	EXPECT_LE(ph->touched, ph->poolsize);
	void *plain = hpool_named_const(root, 0, "plain");
	const double slab = churn_ns(plain);
	EXPECT_LT(pooled, 4 * slab) << pooled << " ns in the pool, " << slab << " ns under a plain parent";
	hpool_free(plain);
	hpool_free(pool);
}

int allow_count;
int count_and_allow(void *)
{
	allow_count++;
	return 0;
}

// A chunk whose pool has carved nothing since it but plain descendants goes
// with them at once, and the pool's count and end come out as a visit to
// each would leave them; anything that needs a visit still gets one.
TEST_F(Pool, SubtreeCarvedLastGoesAtOnce)
{
	void *pool = hpool_pool(root, 64 * 1024);
	auto *ph = hdr(pool);
	void *keep = hpool_named_const(pool, 16, "keep");
	void *end_before = ph->end;
	void *parent = hpool_named_const(pool, 0, "parent");
	for (int i = 0; i < 100; i++) {
		void *c = hpool_named_const(parent, 32, "c");
		hpool_strdup(c, "grandchild");
	}
	EXPECT_EQ(ph->object_count, 2u + 1 + 200);
	EXPECT_EQ(hpool_free(parent), 0);
	EXPECT_EQ(ph->object_count, 2u);
	EXPECT_EQ(ph->end, end_before);
	EXPECT_EQ(hpool_total_blocks(pool), 2u);

	// a destructor below needs its call: the chain loses the chunks above
	// it, it runs; the chunks above it still go at once
	parent = hpool_named_const(pool, 0, "parent");
	void *c = hpool_named_const(parent, 8, "c");
	allow_count = 0;
	hpool_set_destructor(c, count_and_allow);
	EXPECT_EQ(ph->depth, 1u);
	EXPECT_EQ(ph->chain[0].tc, korvi::hpool::tc_raw(c));
	hpool_strdup(c, "below the destructor");
	EXPECT_EQ(hpool_free(parent), 0);
	EXPECT_EQ(allow_count, 1);
	EXPECT_EQ(ph->object_count, 2u);
	EXPECT_EQ(ph->end, end_before);

	// a member moved out keeps living when its former parent goes
	parent = hpool_named_const(pool, 0, "parent");
	c = hpool_strdup(parent, "moved out");
	hpool_named_const(parent, 8, "stays");
	hpool_steal(root, c);
	EXPECT_EQ(hpool_free(parent), 0);
	EXPECT_STREQ((const char *)c, "moved out");
	EXPECT_EQ(ph->object_count, 3u);

	// the pool chunk itself, with everything carved in it; its own
	// destructor (as a stack frame has) runs first
	EXPECT_EQ(hpool_free(c), 0);
	void *p2 = hpool_pool(root, 4096);
	hpool_set_destructor(p2, count_and_allow);
	EXPECT_EQ(hdr(p2)->depth, 1u);
	void *m = hpool_named_const(p2, 0, "m");
	hpool_strdup(m, "x");
	allow_count = 0;
	EXPECT_EQ(hpool_free(p2), 0);
	EXPECT_EQ(allow_count, 1);
	EXPECT_EQ(hpool_free(keep), 0);
	EXPECT_EQ(hpool_total_blocks(root), 2u);
	EXPECT_EQ(hpool_free(pool), 0);
}
