// The allocator against glibc malloc, measured in the same run, by time.
#include "bench/common/pair.h"

#include <korvi/hpool.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

constexpr int N = 1000000;

// What both sides of (a) and (b) must hand out: N distinct, writable
// 64-byte blocks.
std::string check_blocks(std::vector<void *> &v)
{
	for (void *p : v) {
		if (p == nullptr)
			return "allocation failed";
		memset(p, 0x5A, 64);
	}
	std::vector<void *> sorted(v);
	std::sort(sorted.begin(), sorted.end());
	for (size_t i = 1; i < sorted.size(); i++)
		if (static_cast<char *>(sorted[i]) < static_cast<char *>(sorted[i - 1]) + 64)
			return "blocks overlap";
	return "";
}

std::string check_children(void *pool)
{
	std::vector<void *> ours(N), theirs(N);
	void *parent = hpool_named_const(pool, 0, "parent");
	for (int i = 0; i < N; i++)
		ours[i] = hpool_named_const(parent, 64, "chunk");
	std::string e = check_blocks(ours);
	if (e.empty() && hpool_total_blocks(parent) != size_t(N) + 1)
		e = "the parent does not hold every chunk";
	hpool_free(parent);
	for (int i = 0; i < N; i++)
		theirs[i] = malloc(64);
	std::string f = check_blocks(theirs);
	for (void *p : theirs)
		free(p);
	return e.empty() ? f : "hpool: " + e;
}

struct malloc_side {
	std::vector<void *> v = std::vector<void *>(N);
	void operator()()
	{
		for (int i = 0; i < N; i++) {
			v[i] = malloc(64);
			benchmark::DoNotOptimize(v[i]);
		}
		for (int i = 0; i < N; i++)
			free(v[i]);
	}
};

void children_under(void *pool)
{
	void *parent = hpool_named_const(pool, 0, "parent");
	for (int i = 0; i < N; i++)
		benchmark::DoNotOptimize(hpool_named_const(parent, 64, "chunk"));
	hpool_free(parent);
}

// (a) one million named 64-byte chunks under one parent, freed with the
// parent, against one million malloc and free.
pair_case children()
{
	pair_case c;
	c.kind = ratio_kind::time;
	c.target = 1.2;
	c.check = [] { return check_children(nullptr); };
	c.ours = batch("hpool", [] { children_under(nullptr); });
	c.base = batch("malloc", malloc_side());
	return c;
}

// (b) the same carved from one pool that holds them all.
pair_case pool_children()
{
	// The pool is made and touched once: reusing one is what pools are for,
	// and the first touch of fresh pages would measure the kernel.
	std::shared_ptr<void> pool(hpool_pool(nullptr, size_t(N + 1) * 192), [](void *p) { hpool_free(p); });
	children_under(pool.get());
	pair_case c;
	c.kind = ratio_kind::time;
	c.target = 0.5;
	c.keep = pool;
	c.check = [pool] { return check_children(pool.get()); };
	void *p = pool.get();
	c.ours = batch("hpool", [p] { children_under(p); });
	c.base = batch("malloc", malloc_side());
	return c;
}

// The floor of (b) on this machine: what carving one million 64-byte
// objects costs when it is nothing but a bump of a pointer, a 64-byte
// header written and a link into the parent's list, over memory laid out
// as the pool lays it out. The check compares the layout with the pool's.
struct bare_header {
	bare_header *next, *prev, *parent, *child;
	const char *name;
	size_t size;
	void *a, *b;
};
static_assert(sizeof(bare_header) == 64);

pair_case pool_floor()
{
	constexpr size_t SPAN = sizeof(bare_header) + 64;
	std::shared_ptr<void> area(aligned_alloc(64, N * SPAN + 64), free);
	memset(area.get(), 0, N * SPAN + 64);
	pair_case c;
	c.kind = ratio_kind::time;
	c.keep = area;
	c.check = [] {
		// the pool hands out the same spans: one header and the user bytes
		void *pool = hpool_pool(nullptr, size_t(N + 1) * 192);
		void *parent = hpool_named_const(pool, 0, "parent");
		char *a = (char *)hpool_named_const(parent, 64, "chunk");
		char *b = (char *)hpool_named_const(parent, 64, "chunk");
		std::string e = b - a == (ptrdiff_t)SPAN ? "" : "the pool's spans differ from the floor's";
		hpool_free(pool);
		return e;
	};
	char *base = (char *)area.get();
	c.ours = batch("bare carve", [base] {
		bare_header parent{};
		char *at = base;
		for (int i = 0; i < N; i++) {
			bare_header *h = (bare_header *)at;
			at += SPAN;
			h->next = parent.child;
			h->prev = nullptr;
			h->parent = &parent;
			h->child = nullptr;
			h->name = "chunk";
			h->size = 64;
			h->a = h->b = nullptr;
			if (parent.child != nullptr)
				parent.child->prev = h;
			parent.child = h;
			benchmark::DoNotOptimize(h);
		}
		benchmark::DoNotOptimize(parent.child);
	});
	c.base = batch("malloc", malloc_side());
	return c;
}

// (c) short strings, each copied and freed.
const char *const words[] = {"alpha", "bravo", "charlie", "delta", "echo.example", "fox", "golf-17", "hotel"};

pair_case strdup_case()
{
	std::shared_ptr<void> ctx(hpool_named_const(nullptr, 0, "ctx"), [](void *p) { hpool_free(p); });
	pair_case c;
	c.kind = ratio_kind::time;
	c.target = 1.5;
	c.keep = ctx;
	c.check = [ctx] {
		for (const char *w : words) {
			char *a = hpool_strdup(ctx.get(), w);
			char *b = strdup(w);
			const bool same = a && b && strcmp(a, b) == 0;
			hpool_free(a);
			free(b);
			if (!same)
				return std::string("copies differ");
		}
		return std::string();
	};
	void *x = ctx.get();
	c.ours = batch("hpool", [x] {
		for (int i = 0; i < N; i++) {
			char *s = hpool_strdup(x, words[i & 7]);
			benchmark::DoNotOptimize(s);
			hpool_free(s);
		}
	});
	c.base = batch("malloc", [] {
		for (int i = 0; i < N; i++) {
			char *s = strdup(words[i & 7]);
			benchmark::DoNotOptimize(s);
			free(s);
		}
	});
	return c;
}

} // namespace

KORVI_BENCH_PAIR("hpool/children_freed_with_parent", children);
KORVI_BENCH_PAIR("hpool/pool_children", pool_children);
KORVI_BENCH_PAIR("hpool/pool_floor", pool_floor);
KORVI_BENCH_PAIR("hpool/strdup", strdup_case);

KORVI_BENCH_MAIN();
