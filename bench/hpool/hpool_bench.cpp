// The allocator against glibc malloc and mimalloc, by time.
//
// glibc's speed on the same loop moves with the state its heap was left in
// by the cases before, so every glibc sample runs in a fresh process (this
// program started again with --glibc-sample=CASE): one untimed round to
// fault the pages in, then the timed round, whose seconds the child prints.
// mimalloc (Debian's libmimalloc) is loaded with dlopen(RTLD_LOCAL), so it
// serves only the calls made through its own entry points and never
// replaces the process's malloc; its heaps start empty for every sample
// (mi_heap_new ... mi_heap_destroy), which is the analogue of a parent
// freed with all its children.
#include "bench/common/pair.h"
#include "bench/hpool/mimalloc.h"
#include "bench/hpool/run_self.h"

#include <korvi/hpool.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>


namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;
using korvi::bench::self_timed;

// The targets the README quotes, each by its name here (a test reads both
// and fails when they disagree).
// The tree reads 0.23-0.25x glibc's fresh process on a quiet host (seven
// runs) and 0.32x under a load of 12-21 on 15 processors, and made twice
// as slow (KORVI_BENCH_SLOWDOWN=2) 0.48x on the quiet host, which met the
// old 0.5x: 0.4x holds what the tree reads loaded and misses at twice its
// time.
constexpr double tree_glibc_target = 0.4;
constexpr double tree_mi_malloc_target = 1.5;
constexpr double tree_fault_target = 60;
// The pool carves at 0.13x glibc's fresh process under a load of 12-21
// (0.13-0.18x on a quiet host, 0.19-0.23x under a load of about twice the
// processors), and made twice as slow read 0.245x, which met the old
// 0.25x: 0.22x misses at twice the time and keeps all but the top of the
// loaded spread.
constexpr double pool_glibc_target = 0.22;
constexpr double pool_mi_malloc_target = 0.8;
// The records of 16-256 bytes read 0.67-0.72x mimalloc's time on a quiet
// host (seven runs; 0.85x in earlier ones), and made twice as slow 1.41x,
// which met the old 1.5x: 1.2x holds the slowest reading with room and
// misses at twice the time.
constexpr double mixed_mi_malloc_target = 1.2;
constexpr double strdup_target = 1.5;

constexpr int N = 1000000;
// timed rounds of a fresh glibc process, after its untimed one
constexpr int glibc_timed_rounds = 4;

// What every side must hand out: N distinct, writable blocks of the sizes
// asked for (64 bytes each, or the mixed sizes), none overlapping another.
std::string check_blocks(std::vector<void *> &v, const std::vector<size_t> *sizes = nullptr)
{
	std::vector<std::pair<char *, size_t>> sorted(v.size());
	for (size_t i = 0; i < v.size(); i++) {
		if (v[i] == nullptr)
			return "allocation failed";
		const size_t n = sizes ? (*sizes)[i] : 64;
		memset(v[i], 0x5A, n);
		sorted[i] = {static_cast<char *>(v[i]), n};
	}
	std::sort(sorted.begin(), sorted.end());
	for (size_t i = 1; i < sorted.size(); i++)
		if (sorted[i].first < sorted[i - 1].first + sorted[i - 1].second)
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

// Sizes of the mixed case: 16 to 256 bytes, the same sequence every run.
const std::vector<size_t> &mixed_sizes()
{
	static const std::vector<size_t> v = [] {
		std::vector<size_t> s(N);
		uint32_t x = 12345;
		for (int i = 0; i < N; i++) {
			x = x * 1103515245u + 12345u;
			s[i] = 16 + (x >> 8) % 241;
		}
		return s;
	}();
	return v;
}

// ---- glibc, one fresh process per sample ----

double seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// N blocks of 64 bytes (or of the mixed sizes), then every one freed.
double glibc_round(bool mixed)
{
	static std::vector<void *> v(N);
	const std::vector<size_t> &sizes = mixed_sizes();
	const auto t0 = std::chrono::steady_clock::now();
	for (int i = 0; i < N; i++) {
		v[i] = malloc(mixed ? sizes[i] : 64);
		benchmark::DoNotOptimize(v[i]);
	}
	for (int i = 0; i < N; i++)
		free(v[i]);
	return seconds_since(t0);
}

// In the child: the untimed round, then the timed ones, each printed.
int glibc_child(const char *which)
{
	const bool mixed = strncmp(which, "mixed", 5) == 0;
	mixed_sizes();
	glibc_round(mixed);
	for (int r = 0; r < glibc_timed_rounds; r++)
		printf("%.9f\n", glibc_round(mixed));
	return 0;
}

// Which of a fresh process's timed rounds a glibc sample takes. The tree
// takes the first. For the mixed sizes glibc's time swings from one round
// to the next between two states some 7x apart (the heap's top trimmed
// back and grown again, or kept), and a fresh process's first round always
// lands on the slow one; both states are measured, each the fastest or the
// slowest of the process's rounds.
enum class glibc_pick {
	first,
	fastest,
	slowest
};

double glibc_fresh_sample(const char *which, glibc_pick pick = glibc_pick::first)
{
	bool ok = false;
	const std::string out = korvi::bench::run_self({std::string("--glibc-sample=") + which}, &ok);
	std::vector<double> rounds;
	for (const char *p = out.c_str(); *p != '\0';) {
		char *end = nullptr;
		const double t = strtod(p, &end);
		if (end == p)
			break;
		rounds.push_back(t);
		p = end;
	}
	if (rounds.size() != size_t(glibc_timed_rounds) || !ok)
		abort();
	switch (pick) {
	case glibc_pick::fastest:
		return *std::min_element(rounds.begin(), rounds.end());
	case glibc_pick::slowest:
		return *std::max_element(rounds.begin(), rounds.end());
	default:
		return rounds.front();
	}
}

// ---- mimalloc, through its own entry points only ----

using korvi::bench::mi;
using korvi::bench::mimalloc;

// N blocks from a new heap, released with the heap.
void mi_heap_round(bool mixed)
{
	const mimalloc &m = mi();
	const std::vector<size_t> &sizes = mixed_sizes();
	void *heap = m.heap_new();
	for (int i = 0; i < N; i++)
		benchmark::DoNotOptimize(m.heap_malloc(heap, mixed ? sizes[i] : 64));
	m.heap_destroy(heap);
}

struct mi_malloc_side {
	bool mixed = false;
	std::vector<void *> v = std::vector<void *>(N);
	void operator()()
	{
		const mimalloc &m = mi();
		const std::vector<size_t> &sizes = mixed_sizes();
		for (int i = 0; i < N; i++) {
			v[i] = m.malloc(mixed ? sizes[i] : 64);
			benchmark::DoNotOptimize(v[i]);
		}
		for (int i = 0; i < N; i++)
			m.free(v[i]);
	}
};

// mimalloc's blocks from mi_malloc, checked like ours, then freed.
std::string check_mi_malloc(bool mixed)
{
	const mimalloc &m = mi();
	if (!m.ok)
		return "libmimalloc.so.2 not loaded (libmimalloc-dev)";
	std::vector<void *> v(N);
	for (int i = 0; i < N; i++)
		v[i] = m.malloc(mixed ? mixed_sizes()[i] : 64);
	std::string e = check_blocks(v, mixed ? &mixed_sizes() : nullptr);
	for (void *p : v)
		m.free(p);
	return e.empty() ? e : "mimalloc: " + e;
}

// mimalloc's blocks of one heap round, checked like ours.
std::string check_mi_heap(bool mixed)
{
	const mimalloc &m = mi();
	if (!m.ok)
		return "libmimalloc.so.2 not loaded (libmimalloc-dev)";
	std::vector<void *> v(N);
	void *heap = m.heap_new();
	for (int i = 0; i < N; i++)
		v[i] = m.heap_malloc(heap, mixed ? mixed_sizes()[i] : 64);
	std::string e = check_blocks(v, mixed ? &mixed_sizes() : nullptr);
	m.heap_destroy(heap);
	return e.empty() ? e : "mimalloc: " + e;
}

void children_under(void *pool)
{
	void *parent = hpool_named_const(pool, 0, "parent");
	for (int i = 0; i < N; i++)
		benchmark::DoNotOptimize(hpool_named_const(parent, 64, "chunk"));
	hpool_free(parent);
}

void mixed_under(void *pool)
{
	const std::vector<size_t> &sizes = mixed_sizes();
	void *parent = hpool_named_const(pool, 0, "parent");
	for (int i = 0; i < N; i++)
		benchmark::DoNotOptimize(hpool_named_const(parent, sizes[i], "chunk"));
	hpool_free(parent);
}

std::string check_mixed()
{
	void *parent = hpool_named_const(nullptr, 0, "parent");
	std::vector<void *> v(N);
	for (int i = 0; i < N; i++)
		v[i] = hpool_named_const(parent, mixed_sizes()[i], "chunk");
	std::string e = check_blocks(v, &mixed_sizes());
	if (e.empty() && hpool_total_blocks(parent) != size_t(N) + 1)
		e = "the parent does not hold every chunk";
	hpool_free(parent);
	return e.empty() ? e : "hpool: " + e;
}

// The pool the pool cases carve from: made and touched once, since
// reusing one is what pools are for and the first touch of fresh pages
// would measure the kernel.
std::shared_ptr<void> touched_pool()
{
	std::shared_ptr<void> pool(hpool_pool(nullptr, size_t(N + 1) * 192), [](void *p) { hpool_free(p); });
	children_under(pool.get());
	return pool;
}

// One million 64-byte children of one parent (from the heap, or carved
// from `pool`) made and freed with the parent, against base; base_check
// (when given) checks the baseline's blocks first.
pair_case children_case(double target, std::shared_ptr<void> pool, std::function<std::string()> base_check,
                        korvi::bench::side base)
{
	pair_case c;
	c.target = target;
	c.keep = pool;
	c.check = [pool, base_check] {
		std::string e = base_check ? base_check() : std::string();
		return e.empty() ? check_children(pool.get()) : e;
	};
	void *p = pool.get();
	c.ours = batch("hpool", [p] { children_under(p); });
	c.base = std::move(base);
	return c;
}

korvi::bench::side glibc_fresh(const char *which, glibc_pick pick = glibc_pick::first)
{
	const char *name = pick == glibc_pick::fastest   ? "glibc, fast state"
	                   : pick == glibc_pick::slowest ? "glibc, slow state"
	                                                 : "glibc, fresh process";
	return self_timed(name, [which, pick] { return glibc_fresh_sample(which, pick); });
}

// (a) one million named 64-byte chunks under one parent, freed with the
// parent, against one million malloc and free in a fresh glibc process,
// against a mimalloc heap made, filled and destroyed, and against
// mimalloc's malloc and free.
// Target tree_glibc_target (its reason beside it). With every processor
// contended (a load of 19-34 on 15) both the tree before and after the
// reserve followed its need read 1.3-1.75x here: glibc's fresh processes,
// run between our rounds, take the caches and the processors.
pair_case children()
{
	return children_case(tree_glibc_target, nullptr, nullptr, glibc_fresh("tree"));
}

// Where the rest of our time goes here, by instruction and cache counts
// (callgrind, a 32 MiB last-level cache, per million children; they do not
// move with the load as the times do): mimalloc spends 31 instructions and
// 1.0 M line misses on the whole round, one line per 64-byte block and none
// at the destroy. We spend 65 instructions and 2.0 M misses making the
// children (a 64-byte header before the 64 user bytes: two lines for each
// header) and 50 instructions and 1.5 M misses releasing them, since each
// child's header must be read (destructor, references, children, limit)
// and written (released mark, the location that reports a later access, the
// slab's list). The lines are the time: about 3x mimalloc's on this machine.
//
// A heap destroy visits no block, while freeing a parent must visit each
// child: against mi_heap_destroy the tree is reported only. Its target is
// against mimalloc's malloc and free per child: at most 1.5x, as for the
// mixed sizes below.
//
// Per chunk made and freed, a million per round (callgrind for the
// instructions, getrusage for the rest, the Release library, loops
// included): hpool 144 instructions (73 making it, 57 releasing, the rest
// the loop) against mimalloc's 65. The reserve keeps the 123 MiB of slabs
// such a tree spans from one round to the next (72 MiB as spares, the rest
// as whole regions whose pages went back lazily): no minor fault a round
// once settled, against 14-24 with the rest mapped afresh each round
// (7,168-12,288 without large pages), 555 with a reserve of 8 slabs, and
// mimalloc's 0-5 (the fault cases below). A round ran at 0.96x mimalloc's
// under a load of 12-17 on 15 (1.11x with the rest mapped afresh, 2.8-3.0x
// with the 8 slabs at a load of 19-34).
pair_case children_mi_heap()
{
	return children_case(0, nullptr, [] { return check_mi_heap(false); },
	                     batch("mi_heap_destroy", [] { mi_heap_round(false); }));
}

pair_case children_mi_malloc()
{
	return children_case(tree_mi_malloc_target, nullptr, [] { return check_mi_malloc(false); },
	                     batch("mi_malloc+mi_free", mi_malloc_side()));
}

// The same, interleaved with another allocator in the process: before each
// timed round of either side, untimed, a million 64-byte blocks taken from
// malloc and freed again. The system allocator keeps such blocks unmerged
// and merges them all when next asked for a large block; our slabs, while
// they came from it each round, paid for that merge inside the tree.
double after_malloc_round(const std::function<void()> &round)
{
	static std::vector<void *> v(N);
	for (int i = 0; i < N; i++) {
		v[i] = malloc(64);
		benchmark::DoNotOptimize(v[i]);
	}
	for (int i = 0; i < N; i++)
		free(v[i]);
	const auto t0 = std::chrono::steady_clock::now();
	round();
	return seconds_since(t0);
}

pair_case children_mi_malloc_interleaved()
{
	pair_case c = children_case(tree_mi_malloc_target, nullptr, [] { return check_mi_malloc(false); }, {});
	c.min_sample = 0;
	c.ours = self_timed("hpool", [] { return after_malloc_round([] { children_under(nullptr); }); });
	auto mi_side = std::make_shared<mi_malloc_side>();
	c.base = self_timed("mi_malloc+mi_free", [mi_side] { return after_malloc_round([mi_side] { (*mi_side)(); }); });
	return c;
}

// Minor page faults per round of the tree of (a): a million 64-byte chunks
// under one parent, made and freed, against a million mi_malloc and
// mi_free (reported beside it). Each sample is a fresh process (this
// program again, with --faults-sample=SIDE:PAGES) that makes warm_rounds
// untimed rounds, then four, and prints their mean faults per round.
// Target: at most 60.
//
// The reserve keeps 72 MiB of the 123 MiB of slabs such a tree spans as
// spares and the regions past it mapped, their pages handed back lazily,
// so a round faults in nothing as long as the kernel has not taken those
// pages back. Without the regions kept, the last 51 MiB came afresh each
// round: one fault for each region on 2 MiB pages (14-24 a round), 512 on
// small ones (7,168-12,288). So the figure is measured twice: with the
// host's large pages, and with none (prctl PR_SET_THP_DISABLE at the start
// of the sample's process, the case that large pages hid).
constexpr int fault_rounds = 4;
// The untimed rounds before a loop's rounds count, on every side. Three:
// work done once gives its slabs back at once, so the reserve follows a
// tree's need from its second round on, and the third is the first to
// take the never touched slabs of the last region the second mapped (the
// tree of a million chunks faulted 416 times in its third round, none in
// the rounds after).
constexpr int warm_rounds = 3;

using korvi::bench::minor_faults;

// In the child: side is "hpool" or "mimalloc", pages "large" (as the
// host gives them) or "small" (none large for this process).
int faults_child(const char *which)
{
	const char *colon = strchr(which, ':');
	if (colon == nullptr)
		return 2;
	if (strcmp(colon + 1, "small") == 0 && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
		return 2;
	std::function<void()> round;
	if (strncmp(which, "hpool:", 6) == 0) {
		round = [] { children_under(nullptr); };
	} else {
		if (!mi().ok)
			return 2;
		round = mi_malloc_side();
	}
	for (int r = 0; r < warm_rounds; r++)
		round();
	const long before = minor_faults();
	for (int r = 0; r < fault_rounds; r++)
		round();
	printf("%.2f\n", double(minor_faults() - before) / fault_rounds);
	return 0;
}

double faults_sample(const std::string &which)
{
	bool ok = false;
	const std::string out = korvi::bench::run_self({"--faults-sample=" + which}, &ok);
	if (!ok)
		abort();
	return strtod(out.c_str(), nullptr);
}

pair_case tree_faults(const char *pages)
{
	pair_case c;
	c.kind = ratio_kind::count;
	c.unit = "faults";
	c.target = tree_fault_target;
	c.check = [] {
		std::string e = check_mi_malloc(false);
		return e.empty() ? check_children(nullptr) : e;
	};
	const std::string p(pages);
	c.ours = self_timed("hpool", [p] { return faults_sample("hpool:" + p); });
	c.base = self_timed("mi_malloc+mi_free", [p] { return faults_sample("mimalloc:" + p); });
	return c;
}

// The tree of (a) at every size a caller's work may have: n 64-byte
// chunks under one parent, made and freed again and again, against n
// mi_malloc and mi_free. What the reserve keeps must not fit one size
// alone: below some size it kept too little and the tree mapped its slabs
// afresh each round, faulting at every one. Each sample is a fresh process
// (--sweep-sample=SIDE:PAGES:IDLE:N:WHAT) that makes warm_rounds untimed
// rounds, then rounds whose mean it prints: the seconds a round takes, or
// its minor faults. PAGES is "large" (as the host gives them) or "small" (none
// large), IDLE "busy" or "idle" (the process sleeps a second before each
// round: what was kept must still be there). Every fault row has a time
// row beside it, since a count of 0 met by a path twice as slow still
// reads 0. Targets: at most 1.5x mimalloc's time, at most 60 faults a
// round.
constexpr int sweep_sizes[] = {1000, 3000, 10000, 30000, 100000, 1000000};
constexpr double sweep_time_target = 1.5;
constexpr double sweep_fault_target = 60;

std::vector<void *> &sweep_blocks()
{
	static std::vector<void *> v;
	return v;
}

void sweep_round(bool ours, int n)
{
	if (ours) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		for (int i = 0; i < n; i++)
			benchmark::DoNotOptimize(hpool_named_const(parent, 64, "chunk"));
		hpool_free(parent);
		return;
	}
	const mimalloc &m = mi();
	std::vector<void *> &v = sweep_blocks();
	for (int i = 0; i < n; i++) {
		v[i] = m.malloc(64);
		benchmark::DoNotOptimize(v[i]);
	}
	for (int i = 0; i < n; i++)
		m.free(v[i]);
}

int sweep_child(const char *shape)
{
	char side[16], pages[16], idle[16], what[16];
	int n = 0;
	if (sscanf(shape, "%15[^:]:%15[^:]:%15[^:]:%d:%15s", side, pages, idle, &n, what) != 5 || n <= 0)
		return 2;
	if (strcmp(pages, "small") == 0 && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
		return 2;
	const bool ours = strcmp(side, "hpool") == 0, idles = strcmp(idle, "idle") == 0;
	if (!ours && !mi().ok)
		return 2;
	sweep_blocks().resize(size_t(n));
	for (int r = 0; r < warm_rounds; r++)
		sweep_round(ours, n);
	// enough rounds busy that a sample of the small trees outlasts the clock's grain
	const int rounds = idles ? 2 : std::max(4, 4000000 / n);
	double seconds = 0;
	long faults = 0;
	for (int r = 0; r < rounds; r++) {
		if (idles)
			usleep(1000000);
		const long f0 = minor_faults();
		const auto t0 = std::chrono::steady_clock::now();
		sweep_round(ours, n);
		seconds += seconds_since(t0);
		faults += minor_faults() - f0;
	}
	printf("%.9g\n", strcmp(what, "faults") == 0 ? double(faults) / rounds : seconds / rounds);
	return 0;
}

pair_case sweep_case(int n, const char *pages, bool idle, bool faults)
{
	pair_case c;
	if (faults) {
		c.kind = ratio_kind::count;
		c.unit = "faults";
		c.target = sweep_fault_target;
	} else {
		c.target = sweep_time_target;
		c.items = size_t(n);
		c.min_sample = 0;
	}
	if (idle)
		c.reps = 5;
	c.check = [] {
		std::string e = check_mi_malloc(false);
		return e.empty() ? check_children(nullptr) : e;
	};
	const std::string shape = std::string(pages) + (idle ? ":idle:" : ":busy:") + std::to_string(n) +
	                         (faults ? ":faults" : ":time");
	auto sample = [](const std::string &which) {
		bool ok = false;
		const std::string out = korvi::bench::run_self({"--sweep-sample=" + which}, &ok);
		if (!ok)
			abort();
		return strtod(out.c_str(), nullptr);
	};
	c.ours = self_timed("hpool", [shape, sample] { return sample("hpool:" + shape); });
	c.base = self_timed("mi_malloc+mi_free", [shape, sample] { return sample("mimalloc:" + shape); });
	return c;
}

const int sweep_registered = [] {
	for (int n : sweep_sizes) {
		for (const char *pages : {"large", "small"}) {
			// rounds after a pause: the gap rows (gaps.cpp), whose
			// waits overlap where these, one process a sample, waited
			// out a second each round, eight minutes of the run
			for (bool idle : {false}) {
				for (bool faults : {false, true}) {
					const std::string name = "hpool/sweep " + std::to_string(n) + " " +
					                         (faults ? "faults" : "time") + ", " + pages + " pages" +
					                         (idle ? ", after idle" : "");
					korvi::bench::register_pair(name.c_str(),
					                            [=] { return sweep_case(n, pages, idle, faults); });
				}
			}
		}
	}
	return 0;
}();

// (b) the same carved from one pool that holds them all. Target
// pool_glibc_target (its reason beside it). The base faults a fresh heap in
// while the pool faults nothing, so the ratio follows the host's load:
// with the processors themselves contended (a load of 19-34 on 15, every
// side 2-4x slower) it read 0.35-0.57x, 0.85-0.96x slowed, where no
// target of this base holds; the pool against mimalloc below (0.8x) moves
// less with the load.
pair_case pool_children()
{
	return children_case(pool_glibc_target, touched_pool(), nullptr, glibc_fresh("tree"));
}

pair_case pool_mi_malloc()
{
	return children_case(pool_mi_malloc_target, touched_pool(), [] { return check_mi_malloc(false); },
	                     batch("mi_malloc+mi_free", mi_malloc_side()));
}

pair_case pool_mi_heap()
{
	return children_case(0, touched_pool(), [] { return check_mi_heap(false); },
	                     batch("mi_heap_destroy", [] { mi_heap_round(false); }));
}

// (c) the tree of (a) with sizes from 16 to 256 bytes; against glibc in
// both of its states (reported), against mimalloc's malloc and free per
// child (at most 1.5x).
pair_case mixed_glibc(glibc_pick pick)
{
	pair_case c;
	c.check = check_mixed;
	c.ours = batch("hpool", [] { mixed_under(nullptr); });
	c.base = glibc_fresh("mixed", pick);
	return c;
}

pair_case mixed_mi_malloc()
{
	pair_case c;
	c.target = mixed_mi_malloc_target;
	c.check = [] {
		std::string e = check_mi_malloc(true);
		return e.empty() ? check_mixed() : e;
	};
	c.ours = batch("hpool", [] { mixed_under(nullptr); });
	c.base = batch("mi_malloc+mi_free", mi_malloc_side{true});
	return c;
}

pair_case mixed_mi_heap()
{
	pair_case c;
	c.check = [] {
		std::string e = check_mi_heap(true);
		return e.empty() ? check_mixed() : e;
	};
	c.ours = batch("hpool", [] { mixed_under(nullptr); });
	c.base = batch("mi_heap_destroy", [] { mi_heap_round(true); });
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
	c.target = strdup_target;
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

// A directory search's results: 100,000 records of 26 chunks each (a
// message, its zeroed element array, seven names, value arrays and values,
// the DN and two of its strings), made one record after the other under one
// parent, which is then freed; against the same blocks from mi_malloc, each
// freed in the order made. The sizes repeat every run.
constexpr int RECORDS = 100000;
constexpr int RECORD_CHUNKS = 26;

// The block sizes of record r in the order they are made.
template <class F> void record_sizes(int r, F &&f)
{
	f(48);
	f(7 * 24);
	for (int e = 0; e < 7; e++) {
		f(8 + (size_t)(e * 5 + r) % 24);
		f(16);
		f(8 + (size_t)(r * 13 + e * 31) % 100);
	}
	f(80);
	f(24);
	f(16);
}

void records_under(void *ctx, std::vector<void *> *made = nullptr)
{
	void *top = hpool_named_const(ctx, 0, "results");
	for (int r = 0; r < RECORDS; r++) {
		void *msg = hpool_named_const(top, 48, "vrx_message");
		void *els = _hpool_zero(msg, 7 * 24, "vrx_message_element");
		for (int e = 0; e < 7; e++) {
			char *name = hpool_strndup(els, "objectClassXXXXXXXXXXXXXXXXXXXX", 7 + (size_t)(e * 5 + r) % 24);
			void *vals = hpool_named_const(els, 16, "vrx_val");
			void *v = hpool_named_const(vals, 8 + (size_t)(r * 13 + e * 31) % 100, "uint8_t");
			if (made != nullptr) {
				made->insert(made->end(), {name, vals, v});
			}
		}
		void *dn = hpool_named_const(msg, 80, "vrx_dn");
		char *a = hpool_strdup(dn, "uid=user000000,ou=peopl");
		char *b = hpool_strdup(dn, "dc=korvi,dc=tes");
		if (made != nullptr) {
			made->insert(made->end(), {msg, els, dn, a, b});
		}
	}
	if (made == nullptr) {
		hpool_free(top);
	}
}

struct mi_records_side {
	std::vector<void *> v = std::vector<void *>((size_t)RECORDS * RECORD_CHUNKS);
	void operator()()
	{
		const mimalloc &m = mi();
		size_t n = 0;
		for (int r = 0; r < RECORDS; r++) {
			record_sizes(r, [&](size_t size) {
				v[n] = m.malloc(size);
				benchmark::DoNotOptimize(v[n]);
				n++;
			});
		}
		for (void *p : v)
			m.free(p);
	}
};

pair_case records_case()
{
	pair_case c;
	c.check = [] {
		const mimalloc &m = mi();
		if (!m.ok)
			return std::string("libmimalloc.so.2 not loaded (libmimalloc-dev)");
		void *ctx = hpool_named_const(nullptr, 0, "ctx");
		std::vector<void *> made;
		records_under(ctx, &made);
		std::string e = made.size() == (size_t)RECORDS * RECORD_CHUNKS &&
		                                hpool_total_blocks(ctx) == made.size() + 2
		                        ? std::string()
		                        : "hpool: the results do not hold every chunk";
		hpool_free(ctx);
		return e;
	};
	c.ours = batch("hpool", [] { records_under(nullptr); });
	c.base = batch("mi_malloc+mi_free", mi_records_side{});
	return c;
}

} // namespace

KORVI_BENCH_PAIR("hpool/tree vs glibc", children);
KORVI_BENCH_PAIR("hpool/tree vs mi_heap", children_mi_heap);
KORVI_BENCH_PAIR("hpool/tree vs mi_malloc", children_mi_malloc);
KORVI_BENCH_PAIR("hpool/tree vs mi_malloc, malloc between", children_mi_malloc_interleaved);
KORVI_BENCH_PAIR("hpool/tree faults, large pages", [] { return tree_faults("large"); });
KORVI_BENCH_PAIR("hpool/tree faults, no large pages", [] { return tree_faults("small"); });
KORVI_BENCH_PAIR("hpool/pool vs glibc", pool_children);
KORVI_BENCH_PAIR("hpool/pool vs mi_malloc", pool_mi_malloc);
KORVI_BENCH_PAIR("hpool/pool vs mi_heap", pool_mi_heap);
KORVI_BENCH_PAIR("hpool/mixed 16-256 vs glibc fast", [] { return mixed_glibc(glibc_pick::fastest); });
KORVI_BENCH_PAIR("hpool/mixed 16-256 vs glibc slow", [] { return mixed_glibc(glibc_pick::slowest); });
KORVI_BENCH_PAIR("hpool/mixed 16-256 vs mi_malloc", mixed_mi_malloc);
KORVI_BENCH_PAIR("hpool/mixed 16-256 vs mi_heap", mixed_mi_heap);
KORVI_BENCH_PAIR("hpool/pool_floor", pool_floor);
KORVI_BENCH_PAIR("hpool/strdup", strdup_case);
KORVI_BENCH_PAIR("hpool/records vs mi_malloc", records_case);

// memory.cpp
int memory_main(int argc, char **argv);
int gaps_child(const char *gap);

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++)
		if (strcmp(argv[i], "--memory") == 0 || strncmp(argv[i], "--memory-row=", 13) == 0)
			return memory_main(argc, argv);
	if (argc == 2 && strncmp(argv[1], "--glibc-sample=", 15) == 0)
		return glibc_child(argv[1] + 15);
	if (argc == 2 && strncmp(argv[1], "--faults-sample=", 16) == 0)
		return faults_child(argv[1] + 16);
	if (argc == 2 && strncmp(argv[1], "--sweep-sample=", 15) == 0)
		return sweep_child(argv[1] + 15);
	if (argc == 2 && strncmp(argv[1], "--gaps-sample=", 14) == 0)
		return gaps_child(argv[1] + 14);
	return korvi::bench::main(argc, argv);
}
