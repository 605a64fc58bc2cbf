// The allocator's memory against glibc malloc and mimalloc: what a
// process holds at its peak and what it still holds as it idles on.
//
//     build-bench/bench/bench_hpool --memory [--idle-ms=2000,10000,100000]
//         [--memory-reps=3] [--memory-rows=A,B] [--memory-jobs=24]
//
// Every sample runs in a fresh process (this program started again with
// --memory-row=ROW:SIDE), which does the row's work, frees everything it
// made and then does nothing, reading its figures at each point of the
// idle time (2, 10 and 100 s after the work by default). The sides'
// samples interleave (hpool, glibc, mimalloc, hpool, ...; 3 rounds by
// default) and the table shows each figure's median.
//
// Two figures, in MiB of the whole process (for the forked row the mean
// growth of each child over its own start):
// - the resident set (VmHWM at the peak, VmRSS after), with its "lazy"
//   part, which the kernel may take back at will (LazyFree: pages handed
//   back with MADV_FREE and not written since);
// - the usage of a memory cgroup that holds the sample alone (what a
//   container's limit counts: the lazy pages too, and a page handed back
//   inside a large page that the kernel has not split). Run as root on a
//   host whose memory controller lets the bench make cgroups under its
//   own (cgroup v1, or v2 where the bench's cgroup already gives its
//   children the memory controller; the bench changes no cgroup's
//   controllers), each sample gets a cgroup of its own, joins it before it
//   loads its allocator, and the cgroup is removed once the sample has
//   ended. Where no cgroup can be made the table says so and is judged by
//   the resident set alone.
// Every side holds the pointers of its blocks alike, in memory mapped for
// them alone (no allocator's), the hpool side too although its tree would
// hold them. Each sample also prints a digest of its work (the blocks it
// made, their sizes and what it read back from them), and a row whose
// sides' digests differ fails the run before any figure counts.
//
// The samples' work runs one at a time and their idle times overlap: the
// next sample starts once the last has done its work, with at most
// --memory-jobs samples alive at once (each holds what it settled on), so
// the run takes about the time of the work plus a few rounds of the
// longest idle time, some 5 to 8 minutes with the defaults, where one
// sample after the other would take two and a half hours. The run prints
// its own time.
//
// Target: at every point of the idle time after the first (10 s and
// 100 s), each row's figure at most 1.2x glibc's in the same run, by the
// resident set and by the cgroup's usage alike; the first point (2 s) is
// printed only. No thread of the allocator's own gives its reserve back
// while the process idles (hpool.h and the README say what it keeps and
// when it goes back). A missed target ends the run with status 2,
// differing work with status 1. KORVI_BENCH_SLOWDOWN leaves these rows as
// they are: they count bytes, not time, and the run has no target of time.
#include <korvi/hpool.h>

#include "bench/common/pair.h"
#include "tests/common/proc_fields.h"
#include "bench/hpool/mimalloc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

extern char **environ;

namespace {

// The points of the idle time at which a sample reads its figures, in ms
// after its work; every one after the first is judged (a single one is).
std::vector<long> idle_points = {2000, 10000, 100000};
int reps = 3;
// Samples alive at once: what the overlapping idle times hold together.
int jobs = 24;
constexpr int max_jobs = 64;
// Each row's figures against glibc's; see the top of the file.
constexpr double settled_target = 1.2;
// In a sample: the memory cgroup it runs in alone, or empty.
std::string own_cgroup;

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
		const korvi::bench::mimalloc &m = korvi::bench::mi();
		if (!m.ok) {
			fprintf(stderr, "libmimalloc.so.2 not loaded (libmimalloc-dev)\n");
			exit(2);
		}
		a.alloc = m.malloc;
		a.release = m.free;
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
	const long kb = korvi::test::proc_field("/proc/self/smaps_rollup", "LazyFree");
	return kb < 0 ? -1 : (double)kb / 1024.0;
}

// A figure of the sample's own cgroup in MiB (the v1 file's name, else
// the v2 one's), or -1 without one.
double cgroup_mib(const char *v1, const char *v2)
{
	if (own_cgroup.empty())
		return -1;
	for (const char *name : {v1, v2}) {
		FILE *f = fopen((own_cgroup + "/" + name).c_str(), "r");
		if (f == nullptr)
			continue;
		unsigned long long bytes = 0;
		const bool ok = fscanf(f, "%llu", &bytes) == 1;
		fclose(f);
		if (ok)
			return double(bytes) / (1024.0 * 1024.0);
	}
	return -1;
}

double cgroup_usage_mib()
{
	return cgroup_mib("memory.usage_in_bytes", "memory.current");
}

double cgroup_peak_mib()
{
	return cgroup_mib("memory.max_usage_in_bytes", "memory.peak");
}

// The work is done: says so (the next sample may start its work), then
// waits for each point of the idle time and calls at(ms) there.
void idle_through(const std::function<void(long)> &at)
{
	printf("done\n");
	fflush(stdout);
	const auto end = std::chrono::steady_clock::now();
	for (long ms : idle_points) {
		std::this_thread::sleep_until(end + std::chrono::milliseconds(ms));
		at(ms);
	}
}

// What a sample prints at each point of its idle time: peak, resident,
// the lazy part, the cgroup's usage and peak, the digest.
void settle()
{
	idle_through([](long ms) {
		std::lock_guard<std::mutex> l(digest_lock);
		printf("at %ld %.1f %.1f lazy %.1f cg %.1f %.1f work %llu:%llu:%llu\n", ms, status_mib("VmHWM"),
		       status_mib("VmRSS"), lazy_free_mib(), cgroup_usage_mib(), cgroup_peak_mib(),
		       (unsigned long long)digest.blocks, (unsigned long long)digest.bytes,
		       (unsigned long long)digest.read);
		fflush(stdout);
	});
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
	settle();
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
	settle();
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

// One line from fd (at most cap - 1 bytes), or false at its end.
bool read_line(int fd, char *buf, size_t cap)
{
	size_t n = 0;
	while (n + 1 < cap) {
		char c;
		const ssize_t r = read(fd, &c, 1);
		if (r <= 0)
			return false;
		if (c == '\n')
			break;
		buf[n++] = c;
	}
	buf[n] = '\0';
	return true;
}

// 100 forked children each make 1 MiB of 64-byte blocks, free them and
// idle; each reports its growth at the peak and, at each point of the
// idle time (which runs from when the last child is done), its growth
// since; the cgroup's growth, which all of them share, counts a hundredth
// to each.
void row_fork(const allocator &a)
{
	constexpr int children = 100;
	const double cg_start = cgroup_usage_mib();
	std::vector<int> reports, gos;
	std::vector<pid_t> pids;
	for (int i = 0; i < children; i++) {
		int report[2], go[2];
		if (pipe(report) != 0 || pipe(go) != 0)
			abort();
		const pid_t pid = fork();
		if (pid < 0)
			abort();
		if (pid == 0) {
			close(report[0]);
			close(go[1]);
			// the earlier children's ends: a child whose parent is gone
			// reads the end of its own go pipe
			for (size_t k = 0; k < reports.size(); k++) {
				close(reports[k]);
				close(gos[k]);
			}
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
			char buf[64];
			int n = snprintf(buf, sizeof buf, "%f\n", peak - start);
			if (write(report[1], buf, size_t(n)) != n)
				_exit(1);
			for (size_t k = 0; k < idle_points.size(); k++) {
				char c;
				if (read(go[0], &c, 1) != 1)
					_exit(1);
				n = snprintf(buf, sizeof buf, "%f %f\n", status_mib("VmRSS") - start,
				             std::max(lazy_free_mib(), 0.0) - lazy_start);
				if (write(report[1], buf, size_t(n)) != n)
					_exit(1);
			}
			_exit(0);
		}
		close(report[1]);
		close(go[0]);
		reports.push_back(report[0]);
		gos.push_back(go[1]);
		pids.push_back(pid);
	}
	double peak = 0;
	for (int i = 0; i < children; i++) {
		char buf[64];
		if (!read_line(reports[i], buf, sizeof buf))
			abort();
		peak += strtod(buf, nullptr);
		digest.made(16384 * 64);
	}
	const double cg_peak = cgroup_peak_mib() - cg_start;
	idle_through([&](long ms) {
		const double cg = cgroup_usage_mib() - cg_start;
		double settled = 0, lazy = 0;
		for (int i = 0; i < children; i++) {
			char buf[64];
			double s, l;
			if (write(gos[i], "g", 1) != 1 || !read_line(reports[i], buf, sizeof buf) ||
			    sscanf(buf, "%lf %lf", &s, &l) != 2)
				abort();
			settled += s;
			lazy += l;
		}
		printf("at %ld +%.2f +%.2f lazy %.2f cg %.2f %.2f work %llu:%llu:0\n", ms, peak / children,
		       settled / children, lazy / children, own_cgroup.empty() ? -1 : cg / children,
		       own_cgroup.empty() ? -1 : cg_peak / children, (unsigned long long)digest.blocks,
		       (unsigned long long)digest.bytes);
		fflush(stdout);
	});
	for (int i = 0; i < children; i++) {
		close(reports[i]);
		close(gos[i]);
		int status;
		waitpid(pids[i], &status, 0);
	}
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
	settle();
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
		settle();
	});
}

void row_pipe_idle(const allocator &a)
{
	pipe_work(a, true, [] {
		settle();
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
	settle();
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
	settle();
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
	settle();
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

// ---- the samples' own cgroups ----

// The directory of this process's memory cgroup, or empty with *why said.
std::string memory_cgroup_dir(std::string *why)
{
	// v1: "ID:memory,...:PATH"; v2: "0::PATH"
	std::string v1_path, v2_path;
	FILE *f = fopen("/proc/self/cgroup", "r");
	if (f == nullptr) {
		*why = "no /proc/self/cgroup";
		return "";
	}
	char line[1024];
	while (fgets(line, sizeof line, f) != nullptr) {
		line[strcspn(line, "\n")] = '\0';
		char *c1 = strchr(line, ':'), *c2 = c1 != nullptr ? strchr(c1 + 1, ':') : nullptr;
		if (c2 == nullptr)
			continue;
		const std::string controllers(c1 + 1, size_t(c2 - c1 - 1));
		if (controllers.empty())
			v2_path = c2 + 1;
		else if (("," + controllers + ",").find(",memory,") != std::string::npos)
			v1_path = c2 + 1;
	}
	fclose(f);
	// mountinfo: ID PARENT MAJ:MIN ROOT POINT OPTIONS ... - TYPE SOURCE SUPER
	f = fopen("/proc/self/mountinfo", "r");
	if (f == nullptr) {
		*why = "no /proc/self/mountinfo";
		return "";
	}
	std::string dir;
	while (dir.empty() && fgets(line, sizeof line, f) != nullptr) {
		char root[512], point[512], type[64], super[512] = "";
		const char *dash = strstr(line, " - ");
		if (dash == nullptr || sscanf(line, "%*s %*s %*s %511s %511s", root, point) != 2 ||
		    sscanf(dash + 3, "%63s %*s %511s", type, super) < 1)
			continue;
		const bool v1 = strcmp(type, "cgroup") == 0 && !v1_path.empty() &&
		                ("," + std::string(super) + ",").find(",memory,") != std::string::npos;
		const bool v2 = strcmp(type, "cgroup2") == 0 && !v2_path.empty() && v1_path.empty();
		if (!v1 && !v2)
			continue;
		std::string path = v1 ? v1_path : v2_path;
		const std::string r(root);
		if (r != "/") {
			if (path.compare(0, r.size(), r) != 0)
				continue; // a cgroup outside what this mount shows
			path = path.substr(r.size());
		}
		dir = std::string(point) + path;
	}
	fclose(f);
	if (dir.empty())
		*why = "no memory cgroup mounted";
	return dir;
}

// A cgroup for each sample under the bench's own, while the sample lives;
// the live ones are in a table a signal can clean up.
struct live_sample {
	std::atomic<pid_t> pid{0};
	char cgroup[512] = "";
};
live_sample live[max_jobs];
std::string cgroup_base;

// Makes the cgroup of sample index, or returns empty.
std::string make_cgroup(int index)
{
	if (cgroup_base.empty())
		return "";
	const std::string dir = cgroup_base + "/korvi-memory-" + std::to_string(getpid()) + "-" + std::to_string(index);
	if (mkdir(dir.c_str(), 0755) != 0)
		return "";
	// v2 shows the memory files only where the parent hands the
	// controller down
	if (access((dir + "/memory.usage_in_bytes").c_str(), R_OK) != 0 &&
	    access((dir + "/memory.current").c_str(), R_OK) != 0) {
		rmdir(dir.c_str());
		return "";
	}
	return dir;
}

// A cgroup whose last process has just ended may be busy for a moment.
void remove_cgroup(const std::string &dir)
{
	for (int i = 0; i < 100 && rmdir(dir.c_str()) != 0 && errno == EBUSY; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Interrupted: the live samples end and their cgroups go.
void on_signal(int sig)
{
	for (live_sample &l : live)
		if (pid_t p = l.pid.load(); p > 0)
			kill(p, SIGKILL);
	for (live_sample &l : live) {
		if (pid_t p = l.pid.load(); p > 0)
			waitpid(p, nullptr, 0);
		if (l.cgroup[0] != '\0')
			rmdir(l.cgroup);
	}
	signal(sig, SIG_DFL);
	raise(sig);
}

// In a sample: joins its cgroup and starts again in it (--joined), so
// that the cgroup counts the whole process from its start as a
// container's would (file pages the host had read before stay counted
// where they were first read). The sample ends with its parent: the
// cgroup could not go otherwise.
bool join_cgroup(int argc, char **argv, bool joined, pid_t parent)
{
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || (parent != 0 && getppid() != parent))
		return false;
	if (own_cgroup.empty() || joined)
		return true;
	FILE *f = fopen((own_cgroup + "/cgroup.procs").c_str(), "w");
	if (f == nullptr)
		return false;
	const bool ok = fprintf(f, "%d\n", int(getpid())) > 0;
	if (fclose(f) != 0 || !ok)
		return false;
	std::vector<char *> args(argv, argv + argc);
	char flag[] = "--joined";
	args.push_back(flag);
	args.push_back(nullptr);
	execv("/proc/self/exe", args.data());
	return false;
}

// ---- the run ----

// One sample's figures at one point (the first: its peaks too).
struct figures {
	double peak = 0, rss = 0, lazy = 0, cg = -1, cg_peak = -1;
};

struct job {
	const row *r = nullptr;
	int side = 0;
	int slot = -1;
	std::string cgroup;
	std::vector<figures> at; // one per idle point
	std::string work;
	bool ok = false;
	bool done = false;     // its work is done (or it ended)
	bool finished = false; // it ended
};

std::mutex run_lock;
std::condition_variable run_cv;
int alive = 0;

// Reads a sample's lines until it ends, then removes its cgroup.
void follow(job &j, pid_t pid, int fd)
{
	FILE *f = fdopen(fd, "r");
	char line[512];
	bool parsed = true;
	while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
		if (strcmp(line, "done\n") == 0) {
			std::lock_guard<std::mutex> l(run_lock);
			j.done = true;
			run_cv.notify_all();
			continue;
		}
		std::replace(line, line + strlen(line), '+', ' '); // the forked row's growths
		long ms;
		figures x;
		char work[128];
		if (sscanf(line, "at %ld %lf %lf lazy %lf cg %lf %lf work %127s", &ms, &x.peak, &x.rss, &x.lazy, &x.cg,
		           &x.cg_peak, work) != 7) {
			parsed = false;
			continue;
		}
		x.lazy = std::max(x.lazy, 0.0);
		j.at.push_back(x);
		j.work = work;
	}
	if (f != nullptr)
		fclose(f);
	else
		close(fd);
	int status = 0;
	waitpid(pid, &status, 0);
	live[j.slot].pid = 0;
	if (!j.cgroup.empty())
		remove_cgroup(j.cgroup);
	std::lock_guard<std::mutex> l(run_lock);
	live[j.slot].cgroup[0] = '\0';
	j.ok = parsed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && j.at.size() == idle_points.size();
	j.done = j.finished = true;
	alive--;
	run_cv.notify_all();
}

// Starts sample j in a free slot; false when it cannot be started.
bool start(job &j, int index, std::vector<std::thread> &threads)
{
	for (int s = 0; s < max_jobs; s++) {
		if (live[s].pid == 0 && live[s].cgroup[0] == '\0') {
			j.slot = s;
			break;
		}
	}
	if (j.slot < 0)
		return false;
	j.cgroup = make_cgroup(index);
	snprintf(live[j.slot].cgroup, sizeof live[j.slot].cgroup, "%s", j.cgroup.c_str());
	std::string points;
	for (long ms : idle_points)
		points += (points.empty() ? "" : ",") + std::to_string(ms);
	std::vector<std::string> args = {"/proc/self/exe", std::string("--memory-row=") + j.r->name + ":" + sides[j.side],
	                                 "--idle-ms=" + points, "--memory-parent=" + std::to_string(getpid())};
	if (!j.cgroup.empty())
		args.push_back("--cgroup=" + j.cgroup);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		abort();
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
	pid_t pid;
	const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	close(fds[1]);
	if (rc != 0) {
		close(fds[0]);
		if (!j.cgroup.empty())
			remove_cgroup(j.cgroup);
		live[j.slot].cgroup[0] = '\0';
		return false;
	}
	live[j.slot].pid = pid;
	alive++;
	threads.emplace_back(follow, std::ref(j), pid, fds[0]);
	return true;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct tally {
	int met = 0, missed = 0, differ = 0;
};

// The row's lines: the peaks, then each idle point with its verdict.
void print_row(const row &r, const std::vector<job *> &samples, bool with_cgroup, tally &t)
{
	const size_t points = idle_points.size();
	std::string work[3];
	bool failed = false, differs = false;
	for (const job *j : samples) {
		if (!j->ok) {
			failed = true;
			continue;
		}
		if (work[j->side].empty())
			work[j->side] = j->work;
		differs |= j->work != work[j->side];
	}
	differs |= work[0] != work[1] || work[0] != work[2];
	// medians of each side's figures at each point; the peaks from the
	// first point's line
	auto med = [&](int side, size_t at, double figures::*field) {
		std::vector<double> v;
		for (const job *j : samples)
			if (j->ok && j->side == side && j->at[at].*field >= 0)
				v.push_back(j->at[at].*field);
		return v.empty() ? -1 : median(v);
	};
	auto cell = [&](int side, size_t at, bool peak) {
		char buf[64];
		const double rss = med(side, at, peak ? &figures::peak : &figures::rss);
		const double cg = med(side, at, peak ? &figures::cg_peak : &figures::cg);
		if (rss < 0)
			return std::string("failed");
		int n = peak ? snprintf(buf, sizeof buf, "%.1f", rss)
		             : snprintf(buf, sizeof buf, "%.1f (%.1f)", rss, med(side, at, &figures::lazy));
		if (with_cgroup)
			snprintf(buf + n, sizeof buf - size_t(n), cg < 0 ? " / -" : " / %.1f", cg);
		return std::string(buf);
	};
	// a figure can be a growth near 0: each ratio is of at least a tenth
	// of a MiB
	auto ratio_of = [](double ours, double base) { return std::max(ours, 0.1) / std::max(base, 0.1); };
	printf("%-13s %-6s %-22s %-22s %-22s %-11s %-6s  %s\n", r.name, "peak", cell(0, 0, true).c_str(),
	       cell(1, 0, true).c_str(), cell(2, 0, true).c_str(), "", "", r.what);
	for (size_t at = 0; at < points && !failed; at++) {
		const double rss = ratio_of(med(0, at, &figures::rss), med(1, at, &figures::rss));
		const double ours_cg = med(0, at, &figures::cg), base_cg = med(1, at, &figures::cg);
		const bool cg_known = with_cgroup && ours_cg >= 0 && base_cg >= 0;
		const double cg = cg_known ? ratio_of(ours_cg, base_cg) : -1;
		const bool judged = at > 0 || points == 1;
		const bool ok = rss <= settled_target && (!with_cgroup || (cg_known && cg <= settled_target));
		const char *verdict = differs ? "DIFFER" : !judged ? "shown" : ok ? "met" : "MISSED";
		if (judged && !differs)
			(ok ? t.met : t.missed)++;
		char when[16], ratios[32];
		snprintf(when, sizeof when, "%g s", double(idle_points[at]) / 1000);
		if (cg_known)
			snprintf(ratios, sizeof ratios, "%.2f / %.2f", rss, cg);
		else
			snprintf(ratios, sizeof ratios, "%.2f", rss);
		printf("%-13s %-6s %-22s %-22s %-22s %-11s %s\n", "", when, cell(0, at, false).c_str(),
		       cell(1, at, false).c_str(), cell(2, at, false).c_str(), ratios, verdict);
	}
	if (failed) {
		printf("  a sample failed\n");
		t.missed++;
	}
	if (differs) {
		printf("  work differs: hpool %s, glibc %s, mimalloc %s\n", work[0].c_str(), work[1].c_str(),
		       work[2].c_str());
		t.differ++;
	}
	fflush(stdout);
}

} // namespace

// Runs the rows (--memory), those named with --memory-rows=A,B, or one
// sample (--memory-row=ROW:SIDE).
int memory_main(int argc, char **argv)
{
	const char *one = nullptr;
	std::string only;
	bool joined = false;
	pid_t parent = 0; // the run that started this sample: gone already, the sample stops
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--idle-ms=", 10) == 0) {
			idle_points.clear();
			for (const char *p = argv[i] + 10; *p != '\0';) {
				char *end;
				const long ms = strtol(p, &end, 10);
				if (end == p || ms < 0 || (!idle_points.empty() && ms <= idle_points.back())) {
					fprintf(stderr, "--idle-ms: rising times in ms, with commas between them\n");
					return 2;
				}
				idle_points.push_back(ms);
				p = *end == ',' ? end + 1 : end;
			}
			if (idle_points.empty())
				return 2;
		} else if (strncmp(argv[i], "--memory-reps=", 14) == 0) {
			reps = std::max(1, atoi(argv[i] + 14));
		} else if (strncmp(argv[i], "--memory-jobs=", 14) == 0) {
			jobs = std::clamp(atoi(argv[i] + 14), 1, max_jobs);
		} else if (strncmp(argv[i], "--memory-rows=", 14) == 0) {
			only = std::string(",") + (argv[i] + 14) + ",";
		} else if (strncmp(argv[i], "--memory-row=", 13) == 0) {
			one = argv[i] + 13;
		} else if (strncmp(argv[i], "--cgroup=", 9) == 0) {
			own_cgroup = argv[i] + 9;
		} else if (strcmp(argv[i], "--joined") == 0) {
			joined = true;
		} else if (strncmp(argv[i], "--memory-parent=", 16) == 0) {
			parent = pid_t(atol(argv[i] + 16));
		}
	}
	if (one != nullptr) {
		const char *colon = strchr(one, ':');
		if (colon == nullptr || !join_cgroup(argc, argv, joined, parent))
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
	const auto started = std::chrono::steady_clock::now();
	std::string why;
	cgroup_base = memory_cgroup_dir(&why);
	if (!cgroup_base.empty()) {
		// one cgroup made and removed again says whether samples get theirs
		const std::string probe = make_cgroup(-1);
		if (probe.empty()) {
			why = "cannot make a memory cgroup under " + cgroup_base + " (" + strerror(errno) + ")";
			cgroup_base.clear();
		} else {
			remove_cgroup(probe);
		}
	}
	const bool with_cgroup = !cgroup_base.empty();
	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);
	signal(SIGHUP, on_signal);
	std::string points;
	for (long ms : idle_points) {
		char buf[32];
		snprintf(buf, sizeof buf, "%s%g s", points.empty() ? "" : ", ", double(ms) / 1000);
		points += buf;
	}
	printf("MiB, medians of %d interleaved fresh processes a side: the peak, then at %s after the work the "
	       "resident set (its lazy part)%s; target: at each point after the first, hpool at most %.1fx "
	       "glibc by %s; host load %s\n",
	       reps, points.c_str(), with_cgroup ? " / the usage of the sample's own memory cgroup" : "",
	       settled_target, with_cgroup ? "both figures (ratios rss / cgroup)" : "the resident set",
	       korvi::bench::host_load().c_str());
	if (!with_cgroup)
		printf("no memory cgroup for the samples (%s): judged by the resident set alone\n", why.c_str());
	if (korvi::bench::slowdown() > 1)
		printf("KORVI_BENCH_SLOWDOWN=%zu leaves these rows as they are: they count bytes, not time\n",
		       korvi::bench::slowdown());
	printf("%-13s %-6s %-22s %-22s %-22s %-11s %-6s  %s\n", "row", "at", "hpool", "glibc", "mimalloc", "ratio",
	       "target", "what");
	fflush(stdout);
	// every sample in the order they start: row by row, the sides
	// interleaved round after round
	std::vector<const row *> chosen;
	for (const row &r : rows)
		if (only.empty() || only.find(std::string(",") + r.name + ",") != std::string::npos)
			chosen.push_back(&r);
	std::vector<job> all;
	for (const row *r : chosen)
		for (int rep = 0; rep < reps; rep++)
			for (int s = 0; s < 3; s++) {
				job j;
				j.r = r;
				j.side = s;
				all.push_back(std::move(j));
			}
	std::vector<std::thread> threads;
	tally t;
	size_t printed = 0; // rows printed, in order
	auto print_ready = [&] {
		for (; printed < chosen.size(); printed++) {
			std::vector<job *> samples;
			for (job &j : all)
				if (j.r == chosen[printed])
					samples.push_back(&j);
			if (!std::all_of(samples.begin(), samples.end(), [](const job *j) { return j->finished; }))
				break;
			print_row(*chosen[printed], samples, with_cgroup, t);
		}
	};
	{
		std::unique_lock<std::mutex> l(run_lock);
		for (size_t i = 0; i < all.size(); i++) {
			run_cv.wait(l, [&] {
				print_ready();
				return alive < jobs;
			});
			job &j = all[i];
			if (!start(j, int(i), threads)) {
				j.done = j.finished = true;
				continue;
			}
			run_cv.wait(l, [&] {
				print_ready();
				return j.done;
			});
		}
		run_cv.wait(l, [&] {
			print_ready();
			return alive == 0;
		});
		print_ready();
	}
	for (std::thread &th : threads)
		th.join();
	const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	printf("%zu samples, at most %d alive at once, in %.0f s; host load at the end: %s\n", all.size(), jobs, took,
	       korvi::bench::host_load().c_str());
	printf("targets: %d met, %d missed, 0 reported, %d differ\n", t.met, t.missed, t.differ);
	return t.differ != 0 ? 1 : t.missed == 0 ? 0 : 2;
}
