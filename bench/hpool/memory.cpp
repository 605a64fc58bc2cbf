// The allocator's memory against glibc malloc and mimalloc: what a
// process holds at its peak and what it still holds once it has gone idle.
//
//     build-bench/bench/bench_hpool --memory [--idle-ms=N] [--memory-reps=N]
//
// Every sample runs in a fresh process (this program started again with
// --memory-row=ROW:SIDE), which does the row's work, frees everything it
// made and then does nothing for the idle time (2 s by default) before it
// reads its resident set. The sides' samples interleave (hpool, glibc,
// mimalloc, hpool, ...; 3 rounds by default) and the table shows each
// figure's median. Figures are MiB of the whole process (VmHWM at the
// peak, VmRSS settled), for the forked row the mean growth of each child
// over its own start; "lazy" is the part of the settled figure the kernel
// may take back at will (LazyFree: pages handed back with MADV_FREE and not
// written since), and "held" the settled figure less it. Every side holds
// the pointers of its blocks alike, in memory mapped for them alone (no
// allocator's), the hpool side too although its tree would hold them.
// Each sample also prints a digest of its work (the blocks it made, their
// sizes and what it read back from them), and a row whose sides' digests
// differ fails the run before any figure counts.
//
// Target: each row's settled figure at most 1.2x glibc's in the same run
// (the forked row's growth likewise), by the whole resident set: what a
// container's account counts, the lazily freed pages too, which the kernel
// takes only when it runs short. The held figure (settled less lazy) is
// printed beside it. No thread of the allocator's own gives its reserve
// back while the process idles; work done once leaves only the least of
// it (hpool.h and the README say what it keeps and what that buys). A
// missed target ends the run with status 2, differing work with status 1.
#include <korvi/hpool.h>

#include "bench/common/pair.h"
#include "bench/hpool/run_self.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

long idle_ms = 2000;
int reps = 3;
// Each row's settled figure against glibc's; see the top of the file.
constexpr double settled_target = 1.2;

// One allocator's entry points; the tree of the hpool side is a parent
// with children, freed with the parent.
struct allocator {
	void *(*alloc)(size_t) = nullptr;
	void (*release)(void *) = nullptr;
	bool tree = false;
};

allocator side_named(const char *name)
{
	allocator a;
	if (strcmp(name, "hpool") == 0) {
		a.tree = true;
	} else if (strcmp(name, "glibc") == 0) {
		a.alloc = malloc;
		a.release = free;
	} else if (strcmp(name, "mimalloc") == 0) {
		void *h = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
		if (h != nullptr) {
			a.alloc = (void *(*)(size_t))dlsym(h, "mi_malloc");
			a.release = (void (*)(void *))dlsym(h, "mi_free");
		}
		if (a.alloc == nullptr || a.release == nullptr) {
			fprintf(stderr, "libmimalloc.so.2 not loaded (libmimalloc-dev)\n");
			exit(2);
		}
	} else {
		fprintf(stderr, "unknown side %s\n", name);
		exit(2);
	}
	return a;
}

// What a sample did, the same on every side: the blocks it made, their
// bytes, and what it read back from the blocks it still held (a block
// another overlapped reads back the other's fill).
struct work_digest {
	uint64_t blocks = 0, bytes = 0, read = 0;
	void made(size_t size)
	{
		blocks++;
		bytes += size;
	}
	void merge(const work_digest &o)
	{
		blocks += o.blocks;
		bytes += o.bytes;
		read += o.read;
	}
};
work_digest digest;
std::mutex digest_lock;

void merge_digest(const work_digest &d)
{
	std::lock_guard<std::mutex> l(digest_lock);
	digest.merge(d);
}

// The fill of the block made i-th, which the rows that read blocks back
// check.
unsigned char fill_of(size_t i)
{
	return (unsigned char)(i * 31 + 7);
}

// A block of size bytes from side a, filled, under parent on the hpool
// side (NULL: a top-level chunk).
void *make(const allocator &a, void *parent, size_t size, unsigned char fill, work_digest &d)
{
	void *p = a.tree ? hpool_named_const(parent, size, "chunk") : a.alloc(size);
	if (p == nullptr)
		abort();
	memset(p, fill, size);
	d.made(size);
	return p;
}

// Reads a block back: its first and last byte must be its fill.
void read_back(const void *p, size_t size, unsigned char fill, work_digest &d)
{
	const unsigned char *b = (const unsigned char *)p;
	d.read += b[0] == fill && b[size - 1] == fill ? 1 : 1000000;
}

void drop(const allocator &a, void *p)
{
	if (a.tree)
		hpool_free(p);
	else
		a.release(p);
}

// n blocks of the given sizes (touched), then all of them released. The
// pointers live in a mapping of their own, unmapped with the release, on
// every side.
struct tree_of {
	const allocator &a;
	void *parent = nullptr;
	void **blocks = nullptr;
	size_t n = 0, cap = 0;
	work_digest d;

	explicit tree_of(const allocator &al) : a(al)
	{
		if (a.tree)
			parent = hpool_named_const(nullptr, 0, "parent");
	}
	~tree_of()
	{
		unmap();
		merge_digest(d);
	}
	void unmap()
	{
		if (blocks != nullptr)
			munmap(blocks, cap * sizeof(void *));
		blocks = nullptr;
		n = cap = 0;
	}
	void reserve(size_t count)
	{
		void *m = mmap(nullptr, count * sizeof(void *), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			abort();
		blocks = (void **)m;
		cap = count;
	}
	void add(size_t size)
	{
		if (n == cap)
			abort();
		blocks[n] = make(a, parent, size, 0x5A, d);
		n++;
	}
	void release()
	{
		if (a.tree) {
			hpool_free(parent);
			parent = nullptr;
		} else {
			for (size_t i = 0; i < n; i++)
				a.release(blocks[i]);
		}
		unmap();
	}
};

// A field of /proc/self/status in MiB.
double status_mib(const char *field)
{
	FILE *f = fopen("/proc/self/status", "r");
	if (f == nullptr)
		return -1;
	char line[256];
	double mib = -1;
	const size_t n = strlen(field);
	while (fgets(line, sizeof line, f) != nullptr) {
		if (strncmp(line, field, n) == 0 && line[n] == ':') {
			mib = strtod(line + n + 1, nullptr) / 1024.0;
			break;
		}
	}
	fclose(f);
	return mib;
}

// The resident pages the kernel may take back when it runs short
// (MADV_FREE), in MiB: counted in VmRSS until it does.
double lazy_free_mib()
{
	FILE *f = fopen("/proc/self/smaps_rollup", "r");
	if (f == nullptr)
		return -1;
	char line[256];
	double mib = -1;
	while (fgets(line, sizeof line, f) != nullptr) {
		if (strncmp(line, "LazyFree:", 9) == 0) {
			mib = strtod(line + 9, nullptr) / 1024.0;
			break;
		}
	}
	fclose(f);
	return mib;
}

void idle()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
}

// What a sample prints once idle: peak, settled, the lazy part, the digest.
void print_settled()
{
	std::lock_guard<std::mutex> l(digest_lock);
	printf("%.1f %.1f lazy %.1f work %llu:%llu:%llu\n", status_mib("VmHWM"), status_mib("VmRSS"), lazy_free_mib(),
	       (unsigned long long)digest.blocks, (unsigned long long)digest.bytes, (unsigned long long)digest.read);
	fflush(stdout);
}

// Threads that do their work, report it done, then wait idle until the
// row has read its figures.
void run_threads(int count, const std::function<void(int)> &work)
{
	std::mutex m;
	std::condition_variable cv;
	int done = 0;
	bool measured = false;
	std::vector<std::thread> threads;
	for (int i = 0; i < count; i++) {
		threads.emplace_back([&, i] {
			work(i);
			std::unique_lock<std::mutex> l(m);
			done++;
			cv.notify_all();
			cv.wait(l, [&] { return measured; });
		});
	}
	{
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [&] { return done == count; });
	}
	idle();
	print_settled();
	{
		std::lock_guard<std::mutex> l(m);
		measured = true;
	}
	cv.notify_all();
	for (auto &t : threads)
		t.join();
}

uint32_t next_size(uint32_t &x)
{
	x = x * 1103515245u + 12345u;
	return 16 + (x >> 8) % 241;
}

// one million 64-byte blocks, freed at once
void row_tree(const allocator &a)
{
	{
		tree_of t(a);
		t.reserve(1000000);
		for (int i = 0; i < 1000000; i++)
			t.add(64);
		t.release();
	}
	idle();
	print_settled();
}

// 16 threads each make and free five trees of 100,000 blocks of 16 to 256
// bytes
void row_threads(const allocator &a)
{
	run_threads(16, [&a](int) {
		uint32_t x = 12345;
		for (int round = 0; round < 5; round++) {
			tree_of t(a);
			t.reserve(100000);
			for (int i = 0; i < 100000; i++)
				t.add(next_size(x));
			t.release();
		}
	});
}

// 32 threads each read 20 replies of 1 MiB, one after the other
void row_large(const allocator &a)
{
	run_threads(32, [&a](int) {
		work_digest d;
		for (int i = 0; i < 20; i++) {
			const size_t mib = size_t(1) << 20;
			void *p = a.tree ? hpool_size(nullptr, mib) : a.alloc(mib);
			if (p == nullptr)
				abort();
			memset(p, i, mib);
			d.made(mib);
			drop(a, p);
		}
		merge_digest(d);
	});
}

// 100 forked children each make 1 MiB of 64-byte blocks, free them and
// idle; each reports its growth at the peak and settled.
void row_fork(const allocator &a)
{
	constexpr int children = 100;
	std::vector<int> fds;
	std::vector<pid_t> pids;
	for (int i = 0; i < children; i++) {
		int p[2];
		if (pipe(p) != 0)
			abort();
		const pid_t pid = fork();
		if (pid < 0)
			abort();
		if (pid == 0) {
			close(p[0]);
			const double start = status_mib("VmRSS"), lazy_start = std::max(lazy_free_mib(), 0.0);
			double peak;
			{
				tree_of t(a);
				t.reserve(16384);
				for (int k = 0; k < 16384; k++)
					t.add(64);
				peak = status_mib("VmRSS");
				t.release();
			}
			idle();
			char buf[64];
			const int n = snprintf(buf, sizeof buf, "%f %f %f\n", peak - start, status_mib("VmRSS") - start,
			                       std::max(lazy_free_mib(), 0.0) - lazy_start);
			if (write(p[1], buf, size_t(n)) != n)
				_exit(1);
			_exit(0);
		}
		close(p[1]);
		fds.push_back(p[0]);
		pids.push_back(pid);
	}
	double peak = 0, settled = 0, lazy = 0;
	for (int i = 0; i < children; i++) {
		char buf[64] = {0};
		if (read(fds[i], buf, sizeof buf - 1) <= 0)
			abort();
		close(fds[i]);
		double p, s, l;
		if (sscanf(buf, "%lf %lf %lf", &p, &s, &l) != 3)
			abort();
		peak += p;
		settled += s;
		lazy += l;
		int status;
		waitpid(pids[i], &status, 0);
		digest.made(16384 * 64);
	}
	printf("+%.2f +%.2f lazy %.2f work %llu:%llu:0\n", peak / children, settled / children, lazy / children,
	       (unsigned long long)digest.blocks, (unsigned long long)digest.bytes);
}

// A burst: two million blocks of 16 to 256 bytes made at once (some
// 400 MiB of slabs, past every bound of what is kept) and freed at once,
// then idle.
void row_burst(const allocator &a)
{
	{
		tree_of t(a);
		t.reserve(2000000);
		uint32_t x = 777;
		for (int i = 0; i < 2000000; i++)
			t.add(next_size(x));
		t.release();
	}
	idle();
	print_settled();
}

// A pipe: a producer thread makes batches of 1,000 blocks of 16 to 256
// bytes (one parent per batch on the hpool side) and hands each to a
// consumer thread, which reads every block back and frees it; 1,000
// batches, at most 8 in flight. pipe_exit: both threads end before the
// idle time; pipe_idle: both stay alive and idle through it.
struct batch_of {
	void *parent = nullptr;
	std::vector<std::pair<void *, uint32_t>> blocks;
	size_t first = 0;
};

void pipe_work(const allocator &a, bool stay, const std::function<void()> &at_rest)
{
	constexpr int batches = 1000, per_batch = 1000, in_flight = 8;
	std::mutex m;
	std::condition_variable cv;
	std::vector<batch_of *> queue;
	int made = 0, finished = 0;
	bool rest_over = false;
	auto wait_rest = [&] {
		std::unique_lock<std::mutex> l(m);
		finished++;
		cv.notify_all();
		cv.wait(l, [&] { return rest_over || !stay; });
	};
	std::thread producer([&] {
		work_digest d;
		uint32_t x = 4242;
		size_t index = 0;
		for (int b = 0; b < batches; b++) {
			batch_of *batch = new batch_of;
			if (a.tree)
				batch->parent = hpool_named_const(nullptr, 0, "batch");
			batch->first = index;
			for (int i = 0; i < per_batch; i++) {
				const uint32_t size = next_size(x);
				batch->blocks.emplace_back(make(a, batch->parent, size, fill_of(index++), d), size);
			}
			std::unique_lock<std::mutex> l(m);
			cv.wait(l, [&] { return queue.size() < size_t(in_flight); });
			queue.push_back(batch);
			made++;
			cv.notify_all();
		}
		merge_digest(d);
		wait_rest();
	});
	std::thread consumer([&] {
		work_digest d;
		for (int b = 0; b < batches; b++) {
			batch_of *batch;
			{
				std::unique_lock<std::mutex> l(m);
				cv.wait(l, [&] { return !queue.empty(); });
				batch = queue.front();
				queue.erase(queue.begin());
				cv.notify_all();
			}
			size_t index = batch->first;
			for (auto &[p, size] : batch->blocks)
				read_back(p, size, fill_of(index++), d);
			if (a.tree) {
				hpool_free(batch->parent);
			} else {
				for (auto &[p, size] : batch->blocks)
					a.release(p);
			}
			delete batch;
		}
		merge_digest(d);
		wait_rest();
	});
	{
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [&] { return finished == 2; });
	}
	if (!stay) {
		producer.join();
		consumer.join();
	}
	at_rest();
	if (stay) {
		{
			std::lock_guard<std::mutex> l(m);
			rest_over = true;
		}
		cv.notify_all();
		producer.join();
		consumer.join();
	}
}

void row_pipe(const allocator &a)
{
	pipe_work(a, false, [] {
		idle();
		print_settled();
	});
}

void row_pipe_idle(const allocator &a)
{
	pipe_work(a, true, [] {
		idle();
		print_settled();
	});
}

// Short-lived threads: 32 rounds of 8 threads, each making a tree of
// 50,000 blocks of 16 to 256 bytes (some 10 MiB), freeing it and ending;
// idle after the last round is joined.
void row_short_threads(const allocator &a)
{
	for (int round = 0; round < 32; round++) {
		std::vector<std::thread> threads;
		for (int t = 0; t < 8; t++) {
			threads.emplace_back([&a, round, t] {
				uint32_t x = uint32_t(round * 8 + t);
				tree_of tree(a);
				tree.reserve(50000);
				for (int i = 0; i < 50000; i++)
					tree.add(next_size(x));
				tree.release();
			});
		}
		for (std::thread &t : threads)
			t.join();
	}
	idle();
	print_settled();
}

// Sparse: a million blocks of 16 to 256 bytes, each its own top-level
// block, of which every 32nd stays and the others are freed one by one;
// idle, then the kept ones read back (after the figures) and freed.
void row_sparse(const allocator &a)
{
	constexpr size_t n = 1000000, every = 32;
	tree_of t(a);
	t.reserve(n);
	std::vector<uint32_t> sizes(n);
	uint32_t x = 99;
	for (size_t i = 0; i < n; i++) {
		sizes[i] = next_size(x);
		t.blocks[i] = make(a, nullptr, sizes[i], fill_of(i), t.d);
	}
	t.n = n;
	for (size_t i = 0; i < n; i++)
		if (i % every != 0)
			drop(a, t.blocks[i]);
	for (size_t i = 0; i < n; i += every)
		read_back(t.blocks[i], sizes[i], fill_of(i), t.d);
	merge_digest(t.d);
	t.d = {};
	std::vector<uint32_t>().swap(sizes);
	idle();
	print_settled();
	for (size_t i = 0; i < n; i += every)
		drop(a, t.blocks[i]);
}

// One large free: a context holding 64 buffers of 1 MiB and 500,000
// blocks of 16 to 256 bytes, freed in one call (glibc and mimalloc: every
// block freed in turn, the most they can), then idle.
void row_large_free(const allocator &a)
{
	{
		tree_of t(a);
		t.reserve(500064);
		uint32_t x = 31337;
		for (int i = 0; i < 500000; i++) {
			if (i % 7813 == 0)
				t.add(size_t(1) << 20);
			t.add(next_size(x));
		}
		t.release();
	}
	idle();
	print_settled();
}

struct row {
	const char *name;
	const char *what;
	void (*run)(const allocator &);
};

const row rows[] = {
    {"tree", "one million 64-byte blocks freed at once, then idle", row_tree},
    {"threads", "16 threads make and free trees of 16-256 bytes, then idle", row_threads},
    {"large", "32 threads each read 20 x 1 MiB, then idle", row_large},
    {"fork", "100 forked children, 1 MiB of 64-byte blocks each (MiB per child)", row_fork},
    {"burst", "2 million blocks of 16-256 bytes made at once and freed, then idle", row_burst},
    {"pipe", "a producer thread hands 1,000 x 1,000 blocks to a consumer that frees them; both end", row_pipe},
    {"pipe_idle", "the same pipe, both threads idle after it", row_pipe_idle},
    {"short_threads", "32 rounds of 8 threads, each makes and frees 50,000 blocks and ends", row_short_threads},
    {"sparse", "a million blocks of 16-256 bytes, every 32nd kept, the rest freed one by one", row_sparse},
    {"large_free", "64 x 1 MiB and 500,000 small blocks under one context, freed in one call", row_large_free},
};

const char *const sides[] = {"hpool", "glibc", "mimalloc"};

// One sample's figures, parsed from what the child printed.
struct sample {
	bool ok = false;
	double peak = 0, settled = 0, lazy = 0;
	std::string work;
};

sample run_child(const char *row, const char *side)
{
	bool ok = false;
	const std::string out = korvi::bench::run_self(
	        {std::string("--memory-row=") + row + ":" + side, "--idle-ms=" + std::to_string(idle_ms)}, &ok);
	sample s;
	std::string text = out;
	std::replace(text.begin(), text.end(), '+', ' '); // the forked row's growths
	char work[128] = {0};
	double peak, settled, lazy;
	if (!ok || sscanf(text.c_str(), "%lf %lf lazy %lf work %127s", &peak, &settled, &lazy, work) != 4)
		return s;
	s.ok = true;
	s.peak = peak;
	s.settled = settled;
	s.lazy = std::max(lazy, 0.0);
	s.work = work;
	return s;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

// Runs the rows (--memory), those named with --memory-rows=A,B, or one
// sample (--memory-row=ROW:SIDE).
int memory_main(int argc, char **argv)
{
	const char *one = nullptr;
	std::string only;
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--idle-ms=", 10) == 0)
			idle_ms = atol(argv[i] + 10);
		else if (strncmp(argv[i], "--memory-reps=", 14) == 0)
			reps = std::max(1, atoi(argv[i] + 14));
		else if (strncmp(argv[i], "--memory-rows=", 14) == 0)
			only = std::string(",") + (argv[i] + 14) + ",";
		else if (strncmp(argv[i], "--memory-row=", 13) == 0)
			one = argv[i] + 13;
	}
	if (one != nullptr) {
		const char *colon = strchr(one, ':');
		if (colon == nullptr)
			return 2;
		const std::string name(one, size_t(colon - one));
		const allocator a = side_named(colon + 1);
		for (const row &r : rows) {
			if (name == r.name) {
				r.run(a);
				return 0;
			}
		}
		return 2;
	}
	printf("MiB, medians of %d interleaved fresh processes a side: peak / settled after %ld ms idle, and the "
	       "settled figure's lazy part; target: hpool's settled figure at most %.1fx glibc's by the whole "
	       "resident set (\"rss\"), the ratio of the settled figures less their lazy parts (\"held\") beside "
	       "it; host load %s\n",
	       reps, idle_ms, settled_target, korvi::bench::host_load().c_str());
	printf("%-13s %-24s %-24s %-24s %-5s %-5s %-6s  %s\n", "row", "hpool", "glibc", "mimalloc", "rss", "held",
	       "target", "what");
	int met = 0, missed = 0, differ = 0;
	for (const row &r : rows) {
		if (!only.empty() && only.find(std::string(",") + r.name + ",") == std::string::npos)
			continue;
		std::vector<double> peak[3], settled[3], held[3], lazy[3];
		std::string work[3];
		bool failed = false, differs = false;
		for (int rep = 0; rep < reps; rep++) {
			for (int s = 0; s < 3; s++) {
				const sample x = run_child(r.name, sides[s]);
				if (!x.ok) {
					failed = true;
					continue;
				}
				if (work[s].empty())
					work[s] = x.work;
				differs |= x.work != work[s];
				peak[s].push_back(x.peak);
				settled[s].push_back(x.settled);
				lazy[s].push_back(x.lazy);
				held[s].push_back(x.settled - x.lazy);
			}
		}
		differs |= work[0] != work[1] || work[0] != work[2];
		char cells[3][64];
		for (int s = 0; s < 3; s++) {
			if (settled[s].empty())
				snprintf(cells[s], sizeof cells[s], "failed");
			else
				snprintf(cells[s], sizeof cells[s], "%.1f / %.1f lazy %.1f", median(peak[s]), median(settled[s]),
				         median(lazy[s]));
		}
		// a settled figure can be a growth near 0: each ratio is of at
		// least a tenth of a MiB
		auto ratio_of = [](double ours, double base) { return std::max(ours, 0.1) / std::max(base, 0.1); };
		const bool measured = !failed && !settled[0].empty() && !settled[1].empty();
		const double rss = measured ? ratio_of(median(settled[0]), median(settled[1])) : -1;
		const double held_ratio = measured ? ratio_of(median(held[0]), median(held[1])) : -1;
		const bool ok = measured && !differs && rss <= settled_target;
		const char *verdict = differs ? "DIFFER" : ok ? "met" : "MISSED";
		if (differs)
			differ++;
		else
			(ok ? met : missed)++;
		printf("%-13s %-24s %-24s %-24s %-5.2f %-5.2f %-6s  %s\n", r.name, cells[0], cells[1], cells[2], rss,
		       held_ratio, verdict, r.what);
		if (differs)
			printf("  work differs: hpool %s, glibc %s, mimalloc %s\n", work[0].c_str(), work[1].c_str(),
			       work[2].c_str());
		fflush(stdout);
	}
	printf("host load at the end: %s\n", korvi::bench::host_load().c_str());
	printf("targets: %d met, %d missed, 0 reported, %d differ\n", met, missed, differ);
	return differ != 0 ? 1 : missed == 0 ? 0 : 2;
}
