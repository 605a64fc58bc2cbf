// Work that comes back after a pause: what the allocator kept for reuse
// must still be there when the next round comes, a few seconds later, and
// work that keeps part of what it made must not fault the rest in again
// each round. Against mimalloc (dlopen RTLD_LOCAL, its own entry points)
// and glibc malloc (the process's own), side by side in one process.
//
// Rows, each a time row (against mimalloc, at most 1.5x) and a fault row
// (minor faults a round, at most 60), with glibc's figures in the note:
// - tree N: N 64-byte chunks under one parent, made and freed, N from 10^3
//   to 10^6;
// - keep 1/32: 10^5 chunks of 16-256 bytes made one by one (on the hpool
//   side under the round's context) and freed but every 32nd, which lives
//   until the next round frees it (the context) before its allocations;
// - keep 1/32 late: the same, the survivors freed after the next round's
//   allocations (before its frees);
// at gaps of 0, 1, 2.5, 5, 10, 30, 60, 90, 120 and 300 s between rounds.
// A gap waits at most 10 s of real time: past that the allocator's own
// clock (its test hook) is moved on by the rest, so that a gap of 300 s
// costs 10 s of waiting. Neither baseline keeps a clock of its own
// (nothing they hold changes between 10 s and 300 s of a process that
// makes no call), and the host's caches are as cold after 10 s as after
// 300. Beside each time row, what the process holds after the gap, just
// before the round: its resident set, the part of it lazily freed, and
// the regions hpool maps (medians over the rounds).
//
// One child process per gap (--gaps-sample=GAP_MS), all five at once, so
// the waits overlap (their rounds take turns): each makes gap_warm_rounds
// busy rounds, then gap_rounds rounds, each after the gap, each round
// every row on every side (the sides' order turning from round to round).
// What the allocator keeps is the process's, so within a round the rows
// follow each other as a server's requests of several sizes would; the
// first call of a round is the first after the gap. The child prints a line per row, side and
// round; the pairs below hand those samples out in order.
#include "bench/common/pair.h"
#include "bench/hpool/mimalloc.h"
#include "bench/hpool/run_self.h"
#include "tests/common/proc_fields.h"
#include "hpool/hpool_internal.h"
#include "hpool/slab_shared.h"

#include <korvi/hpool.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int gaps_child(const char *gap);

namespace {

using korvi::bench::pair_case;
using korvi::bench::ratio_kind;
using korvi::bench::self_timed;

constexpr long gap_ms[] = {0, 1000, 2500, 5000, 10000, 30000, 60000, 90000, 120000, 300000};
// The most of a gap waited in real time (the rest moves hpool's clock).
constexpr long real_gap_most = 10000;
constexpr int tree_sizes[] = {1000, 10000, 100000, 1000000};
constexpr int keep_chunks = 100000;
constexpr int keep_every = 32;
// The untimed rounds first: work done once gives its slabs back at once,
// so the reserve follows from the second round on (and the third first
// takes the last slabs the second mapped).
constexpr int gap_warm_rounds = 3;
// Rounds measured: each side takes each place in the round's order twice.
// The place counts: in the tree of 10^4 chunks both sides ran fastest in
// the middle (hpool 65 us, mimalloc 56) and slowest last (85, 70), and in
// five rounds, the harness's least for a median, hpool came last twice
// where mimalloc did once, and in the middle once where mimalloc did
// twice.
constexpr int gap_rounds = 6;
constexpr double gap_time_target = 1.5;
constexpr double gap_fault_target = 60;

enum side_id { hpool_side, mi_side, glibc_side, side_count };
const char *const side_names[] = {"hpool", "mimalloc", "glibc"};

using korvi::bench::mi;
using korvi::bench::minor_faults;

std::vector<void *> &blocks()
{
	static std::vector<void *> v(1000000);
	return v;
}

void tree_round(side_id side, int n)
{
	if (side == hpool_side) {
		void *parent = hpool_named_const(nullptr, 0, "parent");
		for (int i = 0; i < n; i++)
			benchmark::DoNotOptimize(hpool_named_const(parent, 64, "chunk"));
		hpool_free(parent);
		return;
	}
	std::vector<void *> &v = blocks();
	for (int i = 0; i < n; i++) {
		v[i] = side == mi_side ? mi().malloc(64) : malloc(64);
		benchmark::DoNotOptimize(v[i]);
	}
	for (int i = 0; i < n; i++)
		side == mi_side ? mi().free(v[i]) : free(v[i]);
}

const std::vector<size_t> &keep_sizes()
{
	static const std::vector<size_t> v = [] {
		std::vector<size_t> s(keep_chunks);
		uint32_t x = 2027;
		for (size_t &z : s) {
			x = x * 1103515245u + 12345u;
			z = 16 + (x >> 8) % 241;
		}
		return s;
	}();
	return v;
}

// What each side kept of its last round, freed by its next: on the hpool
// side the round's context, which holds them; one set for each order.
struct kept_set {
	std::vector<void *> blocks[side_count];
	void *round = nullptr;
};
kept_set kept[2];

// late: the last round's survivors live on while this round makes its
// chunks, and are freed between its allocations and its frees (a server's
// requests that outlive the next batch), where the other order frees them
// first.
void keep_round(side_id side, bool late)
{
	auto release = [side](void *p) {
		if (side == hpool_side)
			hpool_free(p);
		else if (side == mi_side)
			mi().free(p);
		else
			free(p);
	};
	kept_set &k = kept[late ? 1 : 0];
	void *last = k.round;
	std::vector<void *> &last_blocks = k.blocks[side];
	auto release_last = [&] {
		if (side == hpool_side)
			hpool_free(last);
		else
			for (void *p : last_blocks)
				release(p);
		last_blocks.clear();
	};
	if (!late)
		release_last();
	if (side == hpool_side)
		k.round = hpool_named_const(nullptr, 0, "round");
	const std::vector<size_t> &sizes = keep_sizes();
	std::vector<void *> &v = blocks();
	for (int i = 0; i < keep_chunks; i++) {
		const size_t n = sizes[size_t(i)];
		v[i] = side == hpool_side ? hpool_named_const(k.round, n, "chunk")
		       : side == mi_side  ? mi().malloc(n)
		                          : malloc(n);
		benchmark::DoNotOptimize(v[i]);
	}
	if (late)
		release_last();
	for (int i = 0; i < keep_chunks; i++) {
		if (i % keep_every == 0)
			last_blocks.push_back(v[i]);
		else
			release(v[i]);
	}
}

// Row r: the trees in order, then the keeping rounds, survivors freed
// first, then freed after the next round's allocations.
constexpr int tree_rows = int(sizeof(tree_sizes) / sizeof(tree_sizes[0]));
constexpr int row_count = tree_rows + 2;

std::string row_name(int r)
{
	return r < tree_rows ? "tree " + std::to_string(tree_sizes[r])
	       : r == tree_rows ? "keep 1/32"
	                        : "keep 1/32 late";
}

void run_row(int r, side_id side)
{
	if (r < tree_rows)
		tree_round(side, tree_sizes[r]);
	else
		keep_round(side, r > tree_rows);
}

// seconds: the round's time, what the row judges; cpu: the time the
// thread ran in it; switched: whether the kernel switched the process out
// in it (involuntarily), which adds a slice of the host's scheduler to the
// round's time (at a load of 15-30 on 15 processors some 4 ms, on either
// side alike: a round of the tree of 10^6 chunks read 11-12 ms where its
// processor time read 7-8).
struct sample {
	double seconds = 0, faults = 0, cpu = 0;
	bool switched = false;
};

// samples[gap][row][side]: one a measured round
using gap_table = std::vector<std::vector<std::vector<std::vector<sample>>>>;

// What the process held after each gap, MiB: resident, lazily freed,
// hpool's regions. held[gap]: one a measured round.
struct held_sample {
	double resident = 0, lazy = 0, regions = 0;
};
std::vector<std::vector<held_sample>> &gap_held()
{
	static std::vector<std::vector<held_sample>> v(sizeof(gap_ms) / sizeof(gap_ms[0]));
	return v;
}

// All five gaps' children at once, on the first row asked for.
const gap_table &gap_samples()
{
	static const gap_table t = [] {
		const size_t gaps = sizeof(gap_ms) / sizeof(gap_ms[0]);
		gap_table table(gaps, std::vector<std::vector<std::vector<sample>>>(
		                          row_count, std::vector<std::vector<sample>>(side_count)));
		std::vector<std::thread> runs;
		std::mutex m;
		for (size_t g = 0; g < gaps; g++) {
			runs.emplace_back([g, &table, &m] {
				bool ok = false;
				const std::string out =
				    korvi::bench::run_self({"--gaps-sample=" + std::to_string(gap_ms[g])}, &ok);
				if (!ok)
					abort();
				std::lock_guard<std::mutex> l(m);
				const char *p = out.c_str();
				int row, side, used, switched;
				double secs, faults, cpu;
				for (;;) {
					held_sample h;
					if (sscanf(p, "held %lf %lf %lf\n%n", &h.resident, &h.lazy, &h.regions, &used) == 3) {
						gap_held()[g].push_back(h);
						p += used;
						continue;
					}
					if (sscanf(p, "%d %d %lf %lf %lf %d\n%n", &row, &side, &secs, &faults, &cpu, &switched,
					           &used) != 6)
						break;
					if (row < 0 || row >= row_count || side < 0 || side >= side_count)
						abort();
					table[g][size_t(row)][size_t(side)].push_back({secs, faults, cpu, switched != 0});
					p += used;
				}
			});
		}
		for (std::thread &r : runs)
			r.join();
		return table;
	}();
	return t;
}

std::string check_sides()
{
	if (!mi().ok)
		return "libmimalloc.so.2 not loaded (libmimalloc-dev)";
	// every side's blocks distinct and writable: the tree of 10^3 on each
	std::vector<void *> a(1000), b(1000), c(1000);
	void *parent = hpool_named_const(nullptr, 0, "parent");
	std::string e;
	for (int i = 0; i < 1000; i++) {
		a[size_t(i)] = hpool_named_const(parent, 64, "chunk");
		b[size_t(i)] = mi().malloc(64);
		c[size_t(i)] = malloc(64);
		if (a[size_t(i)] == nullptr || b[size_t(i)] == nullptr || c[size_t(i)] == nullptr)
			e = "allocation failed";
		else {
			memset(a[size_t(i)], 1, 64);
			memset(b[size_t(i)], 2, 64);
			memset(c[size_t(i)], 3, 64);
		}
	}
	if (e.empty() && hpool_total_blocks(parent) != 1001)
		e = "hpool: the parent does not hold every chunk";
	hpool_free(parent);
	for (int i = 0; i < 1000; i++) {
		mi().free(b[size_t(i)]);
		free(c[size_t(i)]);
	}
	return e;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

pair_case gap_case(size_t g, int row, bool faults)
{
	pair_case c;
	if (faults) {
		c.kind = ratio_kind::count;
		c.unit = "faults";
		c.target = gap_fault_target;
	} else {
		c.target = gap_time_target;
		c.min_sample = 0;
	}
	c.reps = gap_rounds;
	c.check = check_sides;
	// the samples handed out in turn (again from the first for a second
	// measurement)
	auto next = [g, row, faults](side_id side) {
		auto at = std::make_shared<size_t>(0);
		return [g, row, faults, side, at] {
			const std::vector<sample> &s = gap_samples()[g][size_t(row)][size_t(side)];
			if (s.empty())
				abort();
			const sample &x = s[(*at)++ % s.size()];
			return faults ? x.faults : x.seconds;
		};
	};
	c.ours = self_timed("hpool", next(hpool_side));
	c.base = self_timed("mi_malloc+mi_free", next(mi_side));
	c.note = [g, row, faults] {
		std::vector<double> v;
		for (const sample &x : gap_samples()[g][size_t(row)][glibc_side])
			v.push_back(faults ? x.faults : x.seconds * 1e3);
		char line[320];
		if (faults) {
			snprintf(line, sizeof(line), "glibc %.0f faults a round", median(v));
		} else {
			// what the host's scheduler did to the time: the ratio by
			// the threads' processor time, and the rounds switched out
			std::vector<double> cpu[2];
			int switched[2] = {0, 0};
			for (side_id side : {hpool_side, mi_side}) {
				for (const sample &x : gap_samples()[g][size_t(row)][side]) {
					cpu[side].push_back(x.cpu);
					switched[side] += x.switched ? 1 : 0;
				}
			}
			const double mi_cpu = median(cpu[mi_side]);
			std::vector<double> rss, lazy, regions;
			for (const held_sample &h : gap_held()[g]) {
				rss.push_back(h.resident);
				lazy.push_back(h.lazy);
				regions.push_back(h.regions);
			}
			snprintf(line, sizeof(line),
			         "glibc %.3f ms a round; by processor time %.2fx, rounds switched out %d (hpool) and %d "
			         "(mimalloc) of %zu; after the gap %.1f MiB resident (%.1f lazy), hpool's regions %.0f MiB",
			         median(v), mi_cpu > 0 ? median(cpu[hpool_side]) / mi_cpu : 0.0, switched[hpool_side],
			         switched[mi_side], cpu[hpool_side].size(), median(rss), median(lazy), median(regions));
		}
		return std::string(line);
	};
	return c;
}

const int gaps_registered = [] {
	for (size_t g = 0; g < sizeof(gap_ms) / sizeof(gap_ms[0]); g++) {
		for (int row = 0; row < row_count; row++) {
			for (bool faults : {false, true}) {
				char gap[16];
				snprintf(gap, sizeof(gap), "%g", double(gap_ms[g]) / 1000);
				const std::string name = "hpool/gaps " + row_name(row) + " " +
				                         (faults ? "faults" : "time") + ", " + gap + " s apart";
				korvi::bench::register_pair(name.c_str(), [=] { return gap_case(g, row, faults); });
			}
		}
	}
	return 0;
}();

// The children run at once so that their waits overlap, but not their
// rounds: each round holds a lock on the program's own file, which every
// child of the gaps takes, so that no round shares the caches and the
// memory bus with another child's. Rounds that overlapped put the larger
// side (each hpool chunk carries its header) further behind: over three
// runs of the 25 time cells the ratios averaged 1.26 (5 cells above 1.4)
// with the rounds free to overlap and 1.20 (2) without.
class round_lock {
public:
	round_lock() : fd_(open("/proc/self/exe", O_RDONLY | O_CLOEXEC))
	{
		if (fd_ < 0 || flock(fd_, LOCK_EX) != 0)
			abort();
	}
	~round_lock()
	{
		flock(fd_, LOCK_UN);
		close(fd_);
	}
	round_lock(const round_lock &) = delete;
	round_lock &operator=(const round_lock &) = delete;

private:
	int fd_;
};

// The calling thread's processor time, s.
double thread_seconds()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// How often the kernel has switched the calling thread out before it
// blocked (its slice ran out, or another took the processor).
long involuntary_switches()
{
	rusage r{};
	getrusage(RUSAGE_THREAD, &r);
	return r.ru_nivcsw;
}

// A field of /proc/self/smaps_rollup in bytes, 0 when unknown.
long rollup_bytes(const char *field)
{
	const long kb = korvi::test::proc_field("/proc/self/smaps_rollup", field);
	return kb < 0 ? 0 : kb * 1024;
}

} // namespace

// In the child: the warm rounds, then the measured ones, each after the
// gap, every row on every side, a line "ROW SIDE SECONDS FAULTS CPU
// SWITCHED" each (sample).
int gaps_child(const char *gap)
{
	const long ms = strtol(gap, nullptr, 10);
	if (ms < 0 || !mi().ok)
		return 2;
	for (int r = 0; r < gap_warm_rounds; r++) {
		const round_lock held;
		for (int row = 0; row < row_count; row++)
			for (int s = 0; s < side_count; s++)
				run_row(row, side_id(s));
	}
	for (int r = 0; r < gap_rounds; r++) {
		const long real = ms < real_gap_most ? ms : real_gap_most;
		if (real > 0)
			usleep(useconds_t(real) * 1000);
		if (ms > real)
			korvi::hpool::test_clock_advance(ms - real);
		printf("held %.1f %.1f %.0f\n", double(rollup_bytes("Rss")) / (1 << 20),
		       double(rollup_bytes("LazyFree")) / (1 << 20),
		       double(korvi::hpool::test_regions_held()) * double(korvi::hpool::REGION_BYTES) / (1 << 20));
		const round_lock held;
		for (int row = 0; row < row_count; row++) {
			for (int k = 0; k < side_count; k++) {
				const side_id s = side_id((k + r) % side_count);
				const long f0 = minor_faults(), switched0 = involuntary_switches();
				const double cpu0 = thread_seconds();
				const auto t0 = std::chrono::steady_clock::now();
				run_row(row, s);
				const double secs =
				    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
				printf("%d %d %.9g %ld %.9g %d\n", row, int(s), secs, minor_faults() - f0,
				       thread_seconds() - cpu0, involuntary_switches() != switched0 ? 1 : 0);
			}
		}
	}
	return 0;
}
