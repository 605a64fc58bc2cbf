// The thread proxy, the thread pool and asynchronous function calls.

#include "common/sanitizers.h"
#include "kloop/fncall_internal.h"
#include "kloop/internal.h"
#include "kloop/support/kloop_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

using namespace kloop_test;

namespace {

struct ProxyLog {
	std::vector<int> ran;
	int null_private = 0;
};

ProxyLog *g_proxy_log;

void proxied(kloop_context *, kloop_immediate *, void *p)
{
	if (p == nullptr) {
		g_proxy_log->null_private++;
		return;
	}
	g_proxy_log->ran.push_back(*static_cast<int *>(p));
}

void schedule_one(kloop_thread_proxy *tp, int value, bool with_private)
{
	kloop_immediate *im = kloop_create_immediate(nullptr);
	if (!with_private) {
		kloop_thread_proxy_schedule(tp, &im, proxied, nullptr);
		EXPECT_EQ(nullptr, im);
		return;
	}
	int *v = hpool_zero(nullptr, int);
	*v = value;
	kloop_thread_proxy_schedule(tp, &im, proxied, &v);
	EXPECT_EQ(nullptr, im);
	EXPECT_EQ(nullptr, v);
}

} // namespace

TEST(KloopThreadProxy, NewestFirstWithinAWakeUp)
{
	Mem mem;
	ProxyLog log;
	g_proxy_log = &log;
	kloop_context *ev = kloop_context_init(mem);
	kloop_thread_proxy *tp = kloop_thread_proxy_create(ev);
	ASSERT_NE(nullptr, tp);
	std::thread t([&] {
		schedule_one(tp, 1, true);
		schedule_one(tp, 2, true);
		schedule_one(tp, 0, false);
	});
	t.join();
	for (int i = 0; i < 5; i++) // read handler, three immediates, the free
		ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ((std::vector<int>{2, 1}), log.ran);
	EXPECT_EQ(1, log.null_private);
	EXPECT_EQ(nullptr, ev->immediate_events);
}

TEST(KloopThreadProxy, ManyThreads)
{
	Mem mem;
	ProxyLog log;
	g_proxy_log = &log;
	kloop_context *ev = kloop_context_init(mem);
	kloop_thread_proxy *tp = kloop_thread_proxy_create(ev);
	ASSERT_NE(nullptr, tp);
	constexpr int threads = 4, each = 50;
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&, t] {
			for (int i = 0; i < each; i++)
				schedule_one(tp, t * 1000 + i, true);
		});
	while (log.ran.size() < (size_t)threads * each)
		ASSERT_EQ(0, kloop_loop_once(ev));
	for (auto &th : pool)
		th.join();
	std::vector<int> per_thread_last(threads, -1);
	std::sort(log.ran.begin(), log.ran.end());
	EXPECT_EQ(std::unique(log.ran.begin(), log.ran.end()), log.ran.end());
	hpool_free(tp); // entries not yet freed go with it
}

/* ---- thread pool ---- */

namespace {

std::mutex g_order_mutex;
std::vector<int> g_order;

void record_job(void *p)
{
	std::lock_guard<std::mutex> lock(g_order_mutex);
	g_order.push_back(*static_cast<int *>(p));
}

std::vector<int> read_ids(pthreadpool *pool, size_t n)
{
	std::vector<int> ids;
	while (ids.size() < n) {
		int id;
		int got = pthreadpool_finished_jobs(pool, &id, 1);
		EXPECT_EQ(1, got);
		if (got != 1)
			break;
		ids.push_back(id);
	}
	return ids;
}

std::atomic<bool> g_release;
std::atomic<bool> g_blocked;
void blocked_job(void *)
{
	g_blocked = true;
	while (!g_release.load())
		usleep(1000);
}

// The threads of this process, as the kernel counts them.
int thread_count()
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	int n = -1;
	while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
		if (sscanf(line, "Threads: %d", &n) == 1)
			break;
	if (f != nullptr)
		fclose(f);
	return n;
}

} // namespace

TEST(KloopThreadPool, OneWorkerRunsJobsInOrder)
{
	pthreadpool *pool;
	ASSERT_EQ(0, pthreadpool_init(1, &pool));
	g_order.clear();
	int vals[3] = {1, 2, 3};
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(0, pthreadpool_add_job(pool, 10 + i, record_job, &vals[i]));
	EXPECT_EQ((std::vector<int>{10, 11, 12}), read_ids(pool, 3));
	EXPECT_EQ((std::vector<int>{1, 2, 3}), g_order);
	EXPECT_EQ(0, pthreadpool_destroy(pool));
}

TEST(KloopThreadPool, RingGrowsKeepingTheOrder)
{
	pthreadpool *pool;
	ASSERT_EQ(0, pthreadpool_init(1, &pool));
	g_release = false;
	g_blocked = false;
	g_order.clear();
	// a blocked worker; the head moves (the worker took its job) before
	// the ring fills
	ASSERT_EQ(0, pthreadpool_add_job(pool, 1, blocked_job, nullptr));
	int vals[8] = {0, 1, 2, 3, 4, 5, 6, 7};
	ASSERT_EQ(0, pthreadpool_add_job(pool, 2, record_job, &vals[0]));
	while (!g_blocked.load())
		usleep(1000);
	for (int i = 1; i < 8; i++)
		ASSERT_EQ(0, pthreadpool_add_job(pool, 2 + i, record_job, &vals[i]));
	EXPECT_EQ(EBUSY, pthreadpool_destroy(pool)); // jobs still queued
	g_release = true;
	std::vector<int> ids = read_ids(pool, 9);
	EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}), ids);
	EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), g_order);
	EXPECT_EQ(0, pthreadpool_destroy(pool));
}

TEST(KloopThreadPool, IdleWorkersExitAndRoomForOneId)
{
	// The thread sanitizer starts a thread of its own with the process's
	// first new thread: a thread started and joined first lets the count
	// below hold only the pool's workers.
	std::thread([] {}).join();
	int before = thread_count();
	pthreadpool *pool;
	ASSERT_EQ(0, pthreadpool_init(0, &pool));
	int v = 0;
	ASSERT_EQ(0, pthreadpool_add_job(pool, 5, record_job, &v));
	ASSERT_EQ(0, pthreadpool_add_job(pool, 6, record_job, &v));
	int ids[2];
	EXPECT_EQ(1, pthreadpool_finished_jobs(pool, ids, 1));
	EXPECT_EQ(1, pthreadpool_finished_jobs(pool, ids + 1, 1));
	// the workers leave after their idle second (a loaded machine may
	// take longer to run them to their end)
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (thread_count() > before && std::chrono::steady_clock::now() < end)
		usleep(10000);
	EXPECT_EQ(before, thread_count());
	{
		std::lock_guard<std::mutex> lock(g_order_mutex);
	}
	ASSERT_EQ(0, pthreadpool_add_job(pool, 7, record_job, &v)); // starts a new worker
	EXPECT_EQ(std::vector<int>{7}, read_ids(pool, 1));
	EXPECT_EQ(0, pthreadpool_destroy(pool));
}

TEST(KloopThreadPool, ForkedChildStartsWithoutWorkers)
{
	// a free number below the pool's pipe, which a child's new pipe
	// would take unless it keeps the old numbers
	int hole = open("/dev/null", O_RDONLY);
	ASSERT_NE(-1, hole);
	pthreadpool *pool;
	ASSERT_EQ(0, pthreadpool_init(2, &pool));
	close(hole);
	const int sig_fd = pthreadpool_signal_fd(pool);
	int v = 0;
#if !KORVI_TEST_TSAN
	// a worker alive at the fork; the thread sanitizer cannot follow a
	// thread of the parent into the child, so that build forks without one
	ASSERT_EQ(0, pthreadpool_add_job(pool, 1, record_job, &v));
	EXPECT_EQ(std::vector<int>{1}, read_ids(pool, 1));
#endif
	pid_t pid = fork();
	ASSERT_NE(-1, pid);
	if (pid == 0) {
		int id = 0;
		if (pthreadpool_signal_fd(pool) != sig_fd)
			_exit(3);
		if (pthreadpool_add_job(pool, 9, record_job, &v) != 0)
			_exit(1);
		if (pthreadpool_finished_jobs(pool, &id, 1) != 1 || id != 9)
			_exit(2);
		int r = pthreadpool_destroy(pool);
		if (r != 0)
			_exit(10 + r);
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
	EXPECT_EQ(0, pthreadpool_destroy(pool));
}

/* ---- function calls ---- */

namespace {

struct CallData {
	std::atomic<int> *counter;
	int value;
};

// A job's data under owner, counted into counter when the job runs.
CallData *call_data(HPOOL_CTX *owner, std::atomic<int> &counter, int value = 0)
{
	auto *d = hpool_zero(owner, CallData);
	d->counter = &counter;
	d->value = value;
	return d;
}

void call_fn(void *p)
{
	auto *d = static_cast<CallData *>(p);
	d->value *= 2;
	d->counter->fetch_add(1);
}

void slow_fn(void *p)
{
	usleep(50000);
	call_fn(p);
}

// A job that ends only once the test lets it.
std::atomic<bool> g_gate;
std::atomic<bool> g_gated_running;
void gated_fn(void *p)
{
	g_gated_running = true;
	while (!g_gate.load())
		usleep(1000);
	call_fn(p);
}

} // namespace

TEST(KloopFncall, CallsCompleteOnTheLoop)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	fncall_context *fc = fncall_context_init(mem, 2);
	ASSERT_NE(nullptr, fc);
	std::atomic<int> counter{0};
	void *owner = hpool_new(mem);
	auto *d = call_data(owner, counter, 21);
	kloop_req *req = fncall_send(mem, ev, fc, call_fn, d);
	ASSERT_NE(nullptr, req);
	ASSERT_TRUE(kloop_req_poll(req, ev));
	int err = 0;
	EXPECT_EQ(0, fncall_recv(req, &err));
	EXPECT_EQ(42, d->value);
	EXPECT_EQ(owner, hpool_parent(d)); // back under its parent
	hpool_free(req);
	hpool_free(fc);
}

TEST(KloopFncall, FreedRequestLeavesAnOrphanUntilTheJobEnds)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	fncall_context *fc = fncall_context_init(mem, 1);
	std::atomic<int> counter{0};
	void *owner = hpool_new(mem);
	auto *d = call_data(owner, counter, 1);
	kloop_req *req = fncall_send(mem, ev, fc, slow_fn, d);
	hpool_free(req); // the job is still running: its data stays alive
	EXPECT_EQ(1u, fc->num_orphaned);
	// a second call drives the loop until the first id arrives as well
	auto *d2 = call_data(owner, counter, 1);
	kloop_req *req2 = fncall_send(mem, ev, fc, call_fn, d2);
	ASSERT_TRUE(kloop_req_poll(req2, ev));
	EXPECT_EQ(2, counter.load());
	EXPECT_EQ(0u, fc->num_orphaned);
	hpool_free(req2);
	hpool_free(fc);
}

// The child gets the parent's context with a job still running there:
// freeing it must not wait for a job no thread of the child runs.
TEST(KloopFncall, AForkedChildFreesTheContextWithoutWaitingForTheParentsJobs)
{
#if KORVI_TEST_TSAN
	GTEST_SKIP() << "the thread sanitizer cannot follow a parent's running worker into the child";
#endif
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	fncall_context *fc = fncall_context_init(mem, 1);
	std::atomic<int> counter{0};
	g_gate = false;
	g_gated_running = false;
	kloop_req *req = fncall_send(mem, ev, fc, gated_fn, call_data(mem, counter, 1));
	hpool_free(req);
	kloop_req *pending = fncall_send(mem, ev, fc, call_fn, call_data(mem, counter, 1));
	ASSERT_NE(nullptr, pending);
	// Forked only once the parent's worker waits in its job: a worker
	// still starting is inside the allocator, and under the address
	// sanitizer, whose allocator takes no lock around a fork, the child's
	// first allocation then waits for ever on the lock the worker held.
	for (int i = 0; i < 10000 && !g_gated_running.load(); i++)
		usleep(1000);
	ASSERT_TRUE(g_gated_running.load()) << "the parent's job never started";
	pid_t pid = fork();
	ASSERT_NE(-1, pid);
	if (pid == 0) {
		// the child's own job, whose request it lets go, is still waited for
		std::atomic<int> own{0};
		auto *d = call_data(mem, own, 1);
		hpool_free(fncall_send(mem, ev, fc, slow_fn, d));
		hpool_free(fc);
		_exit(own.load() == 1 ? 0 : 1);
	}
	int status = -1;
	pid_t got = 0;
	for (int i = 0; i < 10000 && got == 0; i++) {
		got = waitpid(pid, &status, WNOHANG);
		if (got == 0)
			usleep(1000);
	}
	if (got == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
	EXPECT_EQ(pid, got) << "the child waited for its parent's job";
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	g_gate = true;
	ASSERT_TRUE(kloop_req_poll(pending, ev));
	hpool_free(pending);
	hpool_free(fc);
	EXPECT_EQ(2, counter.load());
}

TEST(KloopFncall, EndTimeThenLateCompletion)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	fncall_context *fc = fncall_context_init(mem, 1);
	std::atomic<int> counter{0};
	auto *d = call_data(mem, counter, 1);
	int callbacks = 0;
	g_gate = false;
	kloop_req *req = fncall_send(mem, ev, fc, gated_fn, d);
	kloop_req_set_callback(
	        req, [](kloop_req *r) { ++*static_cast<int *>(_kloop_req_callback_data(r)); }, &callbacks);
	kloop_req_set_endtime(req, ev, kloop_timeval_current_ofs(0, 1000));
	ASSERT_TRUE(kloop_req_poll(req, ev));
	int err = 0;
	EXPECT_EQ(-1, fncall_recv(req, &err));
	EXPECT_EQ(ETIMEDOUT, err);
	// the job's late completion does not finish the request a second time
	g_gate = true;
	while (counter.load() == 0)
		usleep(1000);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(1, callbacks);
	hpool_free(req);
	hpool_free(fc);
}

TEST(KloopFncall, JobIdsSkipZeroAndPendingIds)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	fncall_context *fc = fncall_context_init(mem, 1);
	std::atomic<int> counter{0};
	auto *d = call_data(mem, counter);
	fc->next_job_id = -1;
	kloop_req *a = fncall_send(mem, ev, fc, slow_fn, d); // id -1
	auto *d2 = call_data(mem, counter);
	kloop_req *b = fncall_send(mem, ev, fc, call_fn, d2); // 0 skipped: id 1
	EXPECT_EQ(-1, kloop_req_data(a, struct fncall_state)->job_id);
	EXPECT_EQ(1, kloop_req_data(b, struct fncall_state)->job_id);
	fc->next_job_id = -1; // -1 and 1 are still pending, 0 is never used
	auto *d3 = call_data(mem, counter);
	kloop_req *c = fncall_send(mem, ev, fc, call_fn, d3);
	EXPECT_EQ(2, kloop_req_data(c, struct fncall_state)->job_id);
	// the counter wraps round at the top of the range
	fc->next_job_id = INT_MAX;
	auto *d4 = call_data(mem, counter);
	kloop_req *e = fncall_send(mem, ev, fc, call_fn, d4);
	auto *d5 = call_data(mem, counter);
	kloop_req *f = fncall_send(mem, ev, fc, call_fn, d5);
	EXPECT_EQ(INT_MAX, kloop_req_data(e, struct fncall_state)->job_id);
	EXPECT_EQ(INT_MIN, kloop_req_data(f, struct fncall_state)->job_id);
	for (kloop_req *r : {a, b, c, e, f})
		ASSERT_TRUE(kloop_req_poll(r, ev));
	EXPECT_EQ(5, counter.load());
	hpool_free(fc);
}

// A job that ends once its own gate opens, counting itself done.
struct GatedData {
	std::atomic<bool> *gate;
	std::atomic<int> *finished;
};

void own_gate_fn(void *p)
{
	auto *d = static_cast<GatedData *>(p);
	while (!d->gate->load())
		usleep(1000);
	d->finished->fetch_add(1);
}

TEST(KloopFncall, JobIdsSkipOrphans)
{
	Mem mem;
	kloop_context *ev = kloop_context_init(mem);
	fncall_context *fc = fncall_context_init(mem, 2);
	std::atomic<bool> gate_a{false}, gate_b{false};
	std::atomic<int> finished{0};
	auto *da = hpool_zero(mem, GatedData);
	*da = {&gate_a, &finished};
	kloop_req *a = fncall_send(mem, ev, fc, own_gate_fn, da);
	int orphan_id = kloop_req_data(a, struct fncall_state)->job_id;
	hpool_free(a); // still running: an orphan
	ASSERT_EQ(1u, fc->num_orphaned);
	// the counter has come round to the orphan's id
	fc->next_job_id = orphan_id;
	auto *db = hpool_zero(mem, GatedData);
	*db = {&gate_b, &finished};
	kloop_req *b = fncall_send(mem, ev, fc, own_gate_fn, db);
	EXPECT_NE(orphan_id, kloop_req_data(b, struct fncall_state)->job_id);
	// the orphan's completion ends the orphan, not the new request
	gate_a = true;
	while (finished.load() == 0)
		usleep(1000);
	ASSERT_EQ(0, kloop_loop_once(ev));
	EXPECT_EQ(0u, fc->num_orphaned);
	EXPECT_TRUE(kloop_req_is_in_progress(b));
	gate_b = true;
	ASSERT_TRUE(kloop_req_poll(b, ev));
	EXPECT_EQ(2, finished.load());
	hpool_free(b);
	hpool_free(fc);
}
