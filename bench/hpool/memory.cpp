// The allocator's memory against glibc malloc and mimalloc: what a
// process holds at its peak and what it still holds once it has gone idle.
//
//     build-bench/bench/bench_hpool --memory [--idle-ms=N]
//
// Every row runs once per side in a fresh process (this program started
// again with --memory-row=ROW:SIDE), which frees everything it made and
// then does nothing for the idle time (2 s by default) before it reads its
// resident set. The threads of the threaded rows stay alive and idle
// through that time: what they kept must go back without them. Figures are
// MiB of the whole process (VmHWM at the peak, VmRSS settled), for the
// forked row the mean growth of each child over its own start; "lazy" is
// the part of the settled figure the kernel may take back at will
// (LazyFree: pages handed back with MADV_FREE and not written since).
// Every side holds the pointers of its blocks alike, in memory mapped for
// them alone (no allocator's), the hpool side too although its tree would
// hold them.
//
// Target: each row's settled figure less its lazy part (what the process
// holds) at most 1.2x glibc's in the same run (the forked row's growth
// likewise). The lazy part is not held: the kernel takes those pages when
// it runs short, from an idle process too, without asking it and without
// writing them anywhere, as it takes clean file pages; until then they
// show in the resident set, whose ratio the table prints beside (reported
// only). The allocator keeps a reserve of emptied slabs (as many as recent
// work held, at most 72 MiB), of regions emptied past them (their pages
// handed back lazily) and of large blocks, and no thread of its own gives
// it back while the process idles: what settles is the reserve, the slabs
// each thread still hands blocks out from, and the regions the reserve's
// slabs keep mapped. A missed target ends the run with status 2.
#include <korvi/hpool.h>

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

// n blocks of the given sizes (touched), then all of them released. The
// pointers live in a mapping of their own, unmapped with the release, on
// every side.
struct tree_of {
	const allocator &a;
	void *parent = nullptr;
	void **blocks = nullptr;
	size_t n = 0, cap = 0;

	explicit tree_of(const allocator &al) : a(al)
	{
		if (a.tree)
			parent = hpool_named_const(nullptr, 0, "parent");
	}
	~tree_of() { unmap(); }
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
		void *p = a.tree ? hpool_named_const(parent, size, "chunk") : a.alloc(size);
		if (p == nullptr || n == cap)
			abort();
		memset(p, 0x5A, size);
		blocks[n++] = p;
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

// Threads that do their work, report it done, then wait idle until the
// row has read its figures.
void run_threads(int count, const std::function<void()> &work)
{
	std::mutex m;
	std::condition_variable cv;
	int done = 0;
	bool measured = false;
	std::vector<std::thread> threads;
	for (int i = 0; i < count; i++) {
		threads.emplace_back([&] {
			work();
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
	printf("%.1f %.1f lazy %.1f\n", status_mib("VmHWM"), status_mib("VmRSS"), lazy_free_mib());
	fflush(stdout);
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
	tree_of t(a);
	t.reserve(1000000);
	for (int i = 0; i < 1000000; i++)
		t.add(64);
	t.release();
	idle();
	printf("%.1f %.1f lazy %.1f\n", status_mib("VmHWM"), status_mib("VmRSS"), lazy_free_mib());
}

// 16 threads each make and free five trees of 100,000 blocks of 16 to 256
// bytes
void row_threads(const allocator &a)
{
	run_threads(16, [&a] {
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
	run_threads(32, [&a] {
		for (int i = 0; i < 20; i++) {
			const size_t mib = size_t(1) << 20;
			void *p = a.tree ? hpool_size(nullptr, mib) : a.alloc(mib);
			if (p == nullptr)
				abort();
			memset(p, i, mib);
			if (a.tree)
				hpool_free(p);
			else
				a.release(p);
		}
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
			tree_of t(a);
			t.reserve(16384);
			for (int k = 0; k < 16384; k++)
				t.add(64);
			const double peak = status_mib("VmRSS");
			t.release();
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
	}
	printf("+%.2f +%.2f lazy %.2f\n", peak / children, settled / children, lazy / children);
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
};

const char *const sides[] = {"hpool", "glibc", "mimalloc"};

std::string run_child(const char *row, const char *side)
{
	bool ok = false;
	std::string out = korvi::bench::run_self(
	        {std::string("--memory-row=") + row + ":" + side, "--idle-ms=" + std::to_string(idle_ms)}, &ok);
	if (!ok)
		return "failed";
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

} // namespace

// Runs the rows (--memory) or one of them (--memory-row=ROW:SIDE).
int memory_main(int argc, char **argv)
{
	const char *one = nullptr;
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--idle-ms=", 10) == 0)
			idle_ms = atol(argv[i] + 10);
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
	printf("MiB, peak / settled after %ld ms idle, and the settled figure's lazy part; target: hpool's settled "
	       "less lazy at most %.1fx glibc's (\"held\"); \"rss\", the settled figures' ratio, reported\n",
	       idle_ms, settled_target);
	printf("%-8s %-26s %-26s %-26s %-5s %-5s %-6s  %s\n", "row", "hpool", "glibc", "mimalloc", "held", "rss", "target",
	       "what");
	int met = 0, missed = 0;
	for (const row &r : rows) {
		std::string cells[3];
		double settled[3] = {0, 0, 0}, lazy[3] = {0, 0, 0};
		bool got[3] = {false, false, false};
		for (int s = 0; s < 3; s++) {
			cells[s] = run_child(r.name, sides[s]);
			const size_t sp = cells[s].find(' ');
			if (sp != std::string::npos) {
				char *end = nullptr;
				settled[s] = strtod(cells[s].c_str() + sp + 1, &end);
				got[s] = true;
				if (strncmp(end, " lazy ", 6) == 0)
					lazy[s] = std::max(strtod(end + 6, nullptr), 0.0);
				cells[s].replace(sp, 1, " / ");
			}
		}
		// a settled figure can be a growth near 0: each ratio is of at
		// least a tenth of a MiB
		auto ratio_of = [](double ours, double base) { return std::max(ours, 0.1) / std::max(base, 0.1); };
		const bool measured = got[0] && got[1];
		const double held = measured ? ratio_of(settled[0] - lazy[0], settled[1] - lazy[1]) : -1;
		const double rss = measured ? ratio_of(settled[0], settled[1]) : -1;
		const bool ok = held >= 0 && held <= settled_target;
		(ok ? met : missed)++;
		printf("%-8s %-26s %-26s %-26s %-5.2f %-5.2f %-6s  %s\n", r.name, cells[0].c_str(), cells[1].c_str(),
		       cells[2].c_str(), held, rss, ok ? "met" : "MISSED", r.what);
		fflush(stdout);
	}
	printf("targets: %d met, %d missed, 0 reported, 0 differ\n", met, missed);
	return missed == 0 ? 0 : 2;
}
