/* What is kept for reuse, process-wide: emptied slabs (the spares) and
 * released large blocks, and the keeper thread that gives them back once
 * they have been kept long enough, whether or not any thread allocates
 * again. */
#include "hpool/slab_shared.h"

#include <malloc.h>
#include <signal.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace korvi::hpool {

std::atomic<unsigned> large_kept_count{0};
pthread_mutex_t keep_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

/* How long an empty slab or a released large block is kept for reuse
 * before it goes back. A tree of a million small chunks made and freed
 * again and again would otherwise give its slabs back and ask for them
 * again each time, and a region whose slabs are all back goes to the
 * kernel, whose fresh pages are faulted in and zeroed again. (When slabs
 * were blocks of the system allocator, that allocator, asked for a slab,
 * first merged every small block other code had freed to it since: for a
 * million freed 64-byte blocks that doubled the time of making the tree.)
 * Kept memory is asked for nothing. What is kept is the process's, not a
 * thread's: the keeper thread (below) gives it back once it has been kept
 * this long, whether or not any thread allocates again. */
constexpr long SPARE_MS = 1000;
std::atomic<long> spare_ms{SPARE_MS};
/* The bound of the spares: 256 MiB of slabs, more than a tree of a million
 * chunks of 16 to 256 bytes spans. Past it an emptied slab goes back at
 * once. */
constexpr long SPARE_MAX = 4096;

/* What is kept for reuse, process-wide, under keep_lock: emptied slabs
 * (newest first, each with the time it was kept) and released large
 * blocks (oldest first). The keeper thread, started with the first thing
 * kept, sleeps until the oldest is due and gives back what has been kept
 * longer than the spare time; nothing is kept when it cannot be started.
 * keep_lock is taken alone or inside slab_lock (a slab emptied by a drain
 * of remote blocks is kept while the drain holds that); region_lock is
 * taken inside it only by the validator. */
pthread_cond_t keeper_wake;   /* something kept after nothing, or a new spare time */
pthread_cond_t keeper_passed; /* the keeper gave back what was due */
pthread_once_t keep_once = PTHREAD_ONCE_INIT;
slab_hdr *spares;
kept_block large[LARGE_KEPT];
unsigned large_n;
size_t large_bytes;
enum class keeper_state { none, running, failed };
keeper_state keeper = keeper_state::none;

struct keep_guard {
	keep_guard() { pthread_mutex_lock(&keep_lock); }
	~keep_guard() { pthread_mutex_unlock(&keep_lock); }
	keep_guard(const keep_guard &) = delete;
	keep_guard &operator=(const keep_guard &) = delete;
};

void init_conds()
{
	pthread_condattr_t a;
	pthread_condattr_init(&a);
	pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
	pthread_cond_init(&keeper_wake, &a);
	pthread_cond_init(&keeper_passed, &a);
	pthread_condattr_destroy(&a);
}

bool nothing_kept()
{
	return spares == nullptr && large_n == 0;
}

/* What has been kept for the spare time or longer (with all: everything),
 * taken off the lists; returns how many ms until the next is due, or -1
 * when nothing is left. Under keep_lock. */
long take_due(bool all, slab_hdr **slabs, kept_block *blocks, unsigned *nblocks)
{
	const long now = now_ms(), keep = spare_ms.load(std::memory_order_relaxed);
	long next = -1;
	slab_hdr **link = &spares, *last = nullptr;
	while (*link != nullptr && !all && now - (*link)->spared_at < keep) {
		last = *link;
		link = &(*link)->next;
	}
	*slabs = *link;
	*link = nullptr;
	long n = 0;
	for (slab_hdr *s = *slabs; s != nullptr; s = s->next) {
		n++;
	}
	spare_count.fetch_sub(n, std::memory_order_relaxed);
	if (last != nullptr) {
		next = keep - (now - last->spared_at);
	}
	unsigned due = 0;
	while (due < large_n && (all || now - large[due].at >= keep)) {
		blocks[due] = large[due];
		large_bytes -= large[due].cap;
		due++;
	}
	memmove(&large[0], &large[due], (large_n - due) * sizeof(kept_block));
	large_n -= due;
	large_kept_count.store(large_n, std::memory_order_relaxed);
	*nblocks = due;
	if (large_n != 0) {
		const long l = keep - (now - large[0].at);
		next = next < 0 || l < next ? l : next;
	}
	return next;
}

/* Outside keep_lock. */
void give_back_taken(slab_hdr *s, const kept_block *blocks, unsigned n)
{
	while (s != nullptr) {
		slab_hdr *next = s->next;
		give_back(s);
		s = next;
	}
	for (unsigned i = 0; i < n; i++) {
		free(blocks[i].block);
	}
}

/* Gives back what is due now; see take_due. */
void give_back_due(bool all)
{
	slab_hdr *s;
	kept_block blocks[LARGE_KEPT];
	unsigned n;
	{
		keep_guard g;
		(void)take_due(all, &s, blocks, &n);
		pthread_cond_broadcast(&keeper_wake);
		pthread_cond_broadcast(&keeper_passed);
	}
	give_back_taken(s, blocks, n);
}

/* A thread-exit destructor keeps the library loaded while this thread
 * has it pending, and the keeper never ends: no dlclose unmaps its code. */
struct keeper_pin {
	~keeper_pin() {}
};

void *keeper_main(void *)
{
	static thread_local keeper_pin pin;
	(void)&pin;
	pthread_mutex_lock(&keep_lock);
	for (;;) {
		slab_hdr *s;
		kept_block blocks[LARGE_KEPT];
		unsigned n;
		const long next = take_due(false, &s, blocks, &n);
		if (s != nullptr || n != 0) {
			pthread_mutex_unlock(&keep_lock);
			give_back_taken(s, blocks, n);
			pthread_mutex_lock(&keep_lock);
			continue;
		}
		pthread_cond_broadcast(&keeper_passed);
		if (next < 0) {
			pthread_cond_wait(&keeper_wake, &keep_lock);
		} else {
			struct timespec ts;
			clock_gettime(CLOCK_MONOTONIC, &ts);
			/* one more ms: the coarse clock that stamps what is kept
			 * runs up to a tick behind */
			const long ms = next + 1 + (long)(ts.tv_nsec / 1000000);
			ts.tv_sec += ms / 1000;
			ts.tv_nsec = (ts.tv_nsec % 1000000) + (ms % 1000) * 1000000;
			if (ts.tv_nsec >= 1000000000) {
				ts.tv_sec++;
				ts.tv_nsec -= 1000000000;
			}
			(void)pthread_cond_timedwait(&keeper_wake, &keep_lock, &ts);
		}
	}
	return nullptr;
}

/* Whether something may be kept: the spare time is on and the keeper
 * runs (started here the first time). Under keep_lock. */
bool keeping()
{
	if (spare_ms.load(std::memory_order_relaxed) <= 0) {
		return false;
	}
	if (keeper == keeper_state::none) {
		pthread_once(&keep_once, init_conds);
		/* the keeper takes none of the process's signals */
		sigset_t all, old;
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &old);
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
		pthread_attr_setstacksize(&attr, 256 * 1024);
		pthread_t t;
		keeper = pthread_create(&t, &attr, keeper_main, nullptr) == 0 ? keeper_state::running
		                                                              : keeper_state::failed;
		pthread_attr_destroy(&attr);
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
	}
	return keeper == keeper_state::running;
}

} // namespace

/* An emptied slab, off its thread's lists: kept for reuse, or given back
 * when nothing may be kept or the spares are at their bound. */
void keep_spare(slab_hdr *s)
{
	{
		keep_guard g;
		if (spare_count.load(std::memory_order_relaxed) < SPARE_MAX && keeping()) {
			if (nothing_kept()) {
				pthread_cond_signal(&keeper_wake);
			}
			s->spared_at = now_ms();
			s->next = spares;
			spares = s;
			spare_count.fetch_add(1, std::memory_order_relaxed);
			return;
		}
	}
	give_back(s);
}

/* The newest spare (the one most likely still in the caches), or null. */
slab_hdr *take_spare()
{
	if (spare_count.load(std::memory_order_relaxed) == 0) {
		return nullptr;
	}
	keep_guard g;
	slab_hdr *s = spares;
	if (s != nullptr) {
		spares = s->next;
		spare_count.fetch_sub(1, std::memory_order_relaxed);
	}
	return s;
}

void keep_fork_child()
{
	/* The next thing kept starts a keeper, and the conditions its waits
	 * left behind are made afresh. */
	if (keeper == keeper_state::running) {
		keeper = keeper_state::none;
		init_conds();
	}
}

chunk *large_take(size_t size)
{
	const size_t need = H + size;
	keep_guard g;
	for (unsigned i = large_n; i-- > 0;) {
		if (large[i].cap < need || large[i].cap - need > need) {
			continue;
		}
		chunk *tc = large[i].block;
		large_bytes -= large[i].cap;
		memmove(&large[i], &large[i + 1], (large_n - i - 1) * sizeof(kept_block));
		large_n--;
		large_kept_count.store(large_n, std::memory_order_relaxed);
		return tc;
	}
	return nullptr;
}


bool large_keep(chunk *tc)
{
	const size_t cap = malloc_usable_size(tc);
	if (cap > LARGE_KEPT_BYTES) {
		return false;
	}
	/* the oldest make room */
	kept_block dropped[LARGE_KEPT];
	unsigned drop = 0;
	{
		keep_guard g;
		if (!keeping()) {
			return false;
		}
		if (nothing_kept()) {
			pthread_cond_signal(&keeper_wake);
		}
		while (drop < large_n && (large_n - drop == LARGE_KEPT || large_bytes + cap > LARGE_KEPT_BYTES)) {
			large_bytes -= large[drop].cap;
			dropped[drop] = large[drop];
			drop++;
		}
		memmove(&large[0], &large[drop], (large_n - drop) * sizeof(kept_block));
		large_n -= drop;
		large[large_n++] = {tc, cap, now_ms()};
		large_bytes += cap;
		large_kept_count.store(large_n, std::memory_order_relaxed);
	}
	give_back_taken(nullptr, dropped, drop);
	return true;
}

unsigned test_large_kept() noexcept
{
	keep_guard g;
	return large_n;
}

void test_slab_spare_time(long ms) noexcept
{
	spare_ms.store(ms < 0 ? SPARE_MS : ms, std::memory_order_relaxed);
	pthread_once(&keep_once, init_conds);
	give_back_due(false);
}

bool validate_kept(const char **why) noexcept
{
	auto fail = [why](const char *what) {
		if (why != nullptr) {
			*why = what;
		}
		return false;
	};
	keep_guard g;
	long n = 0, newer = LONG_MAX;
	for (const slab_hdr *s = spares; s != nullptr; s = s->next) {
		if (++n > SPARE_MAX) {
			return fail("spares past their bound");
		}
		if (s->spared_at > newer) {
			return fail("spares out of order");
		}
		newer = s->spared_at;
		if (s->live != 0) {
			return fail("spare with live blocks");
		}
		if (!validate_regions(s, why)) {
			return false;
		}
	}
	if (n != spare_count.load(std::memory_order_relaxed)) {
		return fail("spare count differs from the spares");
	}
	if (large_n > LARGE_KEPT || large_kept_count.load(std::memory_order_relaxed) != large_n) {
		return fail("kept large blocks miscounted");
	}
	size_t bytes = 0;
	for (unsigned i = 0; i < large_n; i++) {
		if (large[i].block == nullptr || (i > 0 && large[i].at < large[i - 1].at)) {
			return fail("kept large blocks out of order");
		}
		bytes += large[i].cap;
	}
	if (bytes != large_bytes || bytes > LARGE_KEPT_BYTES) {
		return fail("kept large bytes differ from the blocks or pass their bound");
	}
	return validate_regions(nullptr, why);
}

bool test_wait_nothing_kept(long ms) noexcept
{
	pthread_once(&keep_once, init_conds);
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	ts.tv_sec += ms / 1000;
	ts.tv_nsec += (ms % 1000) * 1000000;
	if (ts.tv_nsec >= 1000000000) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000;
	}
	keep_guard g;
	while (!nothing_kept()) {
		if (pthread_cond_timedwait(&keeper_passed, &keep_lock, &ts) != 0) {
			break;
		}
	}
	return nothing_kept();
}

} // namespace korvi::hpool
