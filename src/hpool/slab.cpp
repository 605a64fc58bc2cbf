/* Per-thread slabs of small blocks: making and giving back slabs, blocks
 * released by other threads, the close at thread exit and the state after a
 * fork. Also the 2 MiB regions the slabs are cut from, and what is kept for
 * reuse (emptied slabs, released large blocks) with the thread that gives
 * it back once it has been kept long enough. The hot take and release
 * paths are inline in hpool_internal.h. */
#include "hpool/hpool_internal.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvi::hpool {

__thread thread_heap heap;
std::atomic<unsigned> large_kept_count{0};

struct region {
	region *prev, *next; /* on the list of regions with a free slab (under region_lock) */
	char *base;
	uint32_t used;    /* a bit for each slab handed out (under region_lock) */
	bool large_pages; /* asked for 2 MiB pages */
};

namespace {

/* Guards what more than one thread reaches: the remote lists and queues,
 * orphan slabs, the registry of live heaps. The owner's own paths never
 * take it. */
pthread_mutex_t slab_lock = PTHREAD_MUTEX_INITIALIZER;
thread_heap *registry;
std::atomic<uint64_t> next_heap_id{1};
std::atomic<long> slab_count{0};
std::atomic<long> spare_count{0};
std::atomic<bool> slab_refused{false};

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

long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
pthread_once_t fork_once = PTHREAD_ONCE_INIT;

/* Blocks start this far into a cache line: with 64-byte headers a block's
 * first four fields then share a line with the end of the block before,
 * which measured faster for long runs of small chunks than headers on line
 * starts. */
constexpr size_t SLAB_LINE_OFFSET = 32;

struct lock_guard {
	lock_guard() { pthread_mutex_lock(&slab_lock); }
	~lock_guard() { pthread_mutex_unlock(&slab_lock); }
	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;
};

/* The slabs' and the regions' lists: doubly linked, a null prev at the
 * head. */
template <class T> void list_push(T *&head, T *e)
{
	e->prev = nullptr;
	e->next = head;
	if (head != nullptr) {
		head->prev = e;
	}
	head = e;
}

template <class T> void list_unlink(T *&head, T *e)
{
	if (e->prev != nullptr) {
		e->prev->next = e->next;
	} else {
		KORVI_ASSERT(head == e);
		head = e->next;
	}
	if (e->next != nullptr) {
		e->next->prev = e->prev;
	}
}

/* Slabs are cut from regions mapped from the kernel, REGION_SLABS of them
 * on a 2 MiB boundary, rather than taken from the system allocator one by
 * one: once a process holds a region's worth of slabs, the regions it maps
 * ask for 2 MiB pages. A tree of a million 64-byte chunks spans 32,000
 * small pages, and every miss of the TLB walks the page tables (under a
 * hypervisor two sets of them); on large pages making and freeing it took
 * a fifth less time. The regions mapped before that ask for small pages,
 * also where the kernel would give large ones unasked, so that a process
 * with a few small chunks never holds a large page for them.
 *
 * A slab's memory stays with its region until the region's last slab goes
 * back, when the region goes back to the kernel. */
constexpr size_t REGION_BYTES = LARGE_PAGE_BYTES;
constexpr unsigned REGION_SLABS = REGION_BYTES / SLAB_BYTES;
static_assert(REGION_SLABS == 32, "a region's slabs are the bits of one word");

/* Guards the regions' list and their slab bits. Taken alone, or inside
 * slab_lock (a slab emptied by a drain of remote blocks can go back while
 * the drain holds that), never the other way round. */
pthread_mutex_t region_lock = PTHREAD_MUTEX_INITIALIZER;
region *open_regions; /* regions with a free slab (under region_lock) */

struct region_guard {
	region_guard() { pthread_mutex_lock(&region_lock); }
	~region_guard() { pthread_mutex_unlock(&region_lock); }
	region_guard(const region_guard &) = delete;
	region_guard &operator=(const region_guard &) = delete;
};

/* What the process holds in memory (its resident bytes), or 0 when that
 * cannot be read. Read with plain system calls: this runs inside the
 * allocator. */
size_t resident_bytes()
{
	const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		return 0;
	}
	char buf[128];
	const ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0) {
		return 0;
	}
	buf[n] = '\0';
	/* "size resident shared ..." in pages */
	const char *p = buf;
	while (*p != '\0' && *p != ' ') {
		p++;
	}
	const unsigned long pages = strtoul(p, nullptr, 10);
	return (size_t)pages * (size_t)sysconf(_SC_PAGESIZE);
}

/* Whether a new region asks for 2 MiB pages: where one such page costs
 * under about 3% of what the process already holds. A tree of a million
 * 64-byte chunks spans 32,000 small pages, and on large pages making and
 * freeing it took a fifth less time; a process of a few MiB that asked for
 * them held a whole 2 MiB page for its first few chunks. */
bool large_pages_fit()
{
	constexpr size_t FIT = 32 * LARGE_PAGE_BYTES;
	const size_t rss = resident_bytes();
	if (rss != 0) {
		return rss >= FIT;
	}
	return (size_t)slab_count.load(std::memory_order_relaxed) * SLAB_BYTES >= FIT;
}

/* A free slab of r, marked taken. Called with region_lock held. */
char *region_slot(region *r)
{
	KORVI_ASSERT(r->used != ~0u);
	const unsigned i = (unsigned)__builtin_ctz(~r->used);
	r->used |= 1u << i;
	if (r->used == ~0u) {
		list_unlink(open_regions, r);
	}
	return r->base + i * SLAB_BYTES;
}

/* REGION_BYTES on their own boundary, or null. The kernel puts a new
 * mapping just below the last, so after the first region the plain request
 * mostly lands on a boundary too, and, asking for the same pages as the
 * region above it, shares its mapping. */
char *map_region(bool large_pages)
{
	void *m = mmap(nullptr, REGION_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED) {
		return nullptr;
	}
	char *base = (char *)m;
	if (((uintptr_t)m & (REGION_BYTES - 1)) != 0) {
		munmap(m, REGION_BYTES);
		const size_t span = 2 * REGION_BYTES;
		m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED) {
			return nullptr;
		}
		char *raw = (char *)m;
		base = (char *)(((uintptr_t)raw + REGION_BYTES - 1) & ~(uintptr_t)(REGION_BYTES - 1));
		if (base != raw) {
			munmap(raw, base - raw);
		}
		if (raw + span != base + REGION_BYTES) {
			munmap(base + REGION_BYTES, raw + span - (base + REGION_BYTES));
		}
	}
	advise_pages(base, REGION_BYTES, !large_pages);
	return base;
}

/* A slab's worth of memory and the region it belongs to (null: a block of
 * the system allocator's, when no region could be mapped); null when there
 * is no memory at all. */
char *slab_memory(region **home)
{
	{
		region_guard g;
		if (open_regions != nullptr) {
			*home = open_regions;
			return region_slot(open_regions);
		}
	}
	const bool large_pages = large_pages_fit();
	char *base = map_region(large_pages);
	region *r = base != nullptr ? (region *)malloc(sizeof(region)) : nullptr;
	if (r == nullptr) {
		if (base != nullptr) {
			munmap(base, REGION_BYTES);
		}
		*home = nullptr;
		return (char *)malloc(SLAB_BYTES);
	}
	r->base = base;
	r->used = 0;
	r->large_pages = large_pages;
	region_guard g;
	list_push(open_regions, r);
	*home = r;
	return region_slot(r);
}

/* Any thread, with or without slab_lock. */
void give_back(slab_hdr *s)
{
	slab_count.fetch_sub(1, std::memory_order_relaxed);
	region *r = s->home;
	if (r == nullptr) {
		free(s);
		return;
	}
	/* A region on small pages that stays gives the slab's pages back:
	 * its other slabs keep it mapped, maybe for long. Done while the slab
	 * is still ours; once its bit is clear another thread may take it. A
	 * region on large pages is one of a large process's. */
	if (!r->large_pages) {
		(void)madvise(s, SLAB_BYTES, MADV_DONTNEED);
	}
	bool empty;
	{
		region_guard g;
		if (r->used == ~0u) {
			list_push(open_regions, r);
		}
		const uint32_t bit = 1u << (((char *)s - r->base) / SLAB_BYTES);
		KORVI_ASSERT((r->used & bit) != 0);
		r->used &= ~bit;
		empty = r->used == 0;
		if (empty) {
			list_unlink(open_regions, r);
		}
	}
	if (empty) {
		munmap(r->base, REGION_BYTES);
		free(r);
	}
}

/* What is kept for reuse, process-wide, under keep_lock: emptied slabs
 * (newest first, each with the time it was kept) and released large
 * blocks (oldest first). The keeper thread, started with the first thing
 * kept, sleeps until the oldest is due and gives back what has been kept
 * longer than the spare time; nothing is kept when it cannot be started.
 * keep_lock is taken alone or inside slab_lock (a slab emptied by a drain
 * of remote blocks is kept while the drain holds that); region_lock is
 * never taken inside it. */
pthread_mutex_t keep_lock = PTHREAD_MUTEX_INITIALIZER;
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

void avail_unlink(slab_hdr *s)
{
	list_unlink(heap.avail[s->cls], s);
}

void full_unlink(slab_hdr *s)
{
	list_unlink(heap.full, s);
}

/* Behind the slab that hands out blocks, so that only that one can be
 * empty: any other slab goes to the spares when it empties. */
void avail_insert(slab_hdr *s)
{
	slab_hdr *head = heap.avail[s->cls];
	s->full = false;
	if (head == nullptr) {
		list_push(heap.avail[s->cls], s);
		return;
	}
	s->prev = head;
	s->next = head->next;
	if (head->next != nullptr) {
		head->next->prev = s;
	}
	head->next = s;
}

void full_insert(slab_hdr *s)
{
	s->full = true;
	list_push(heap.full, s);
}

/* The blocks other threads released to s are back on its own list. */
void take_remote(slab_hdr *s)
{
	chunk *c = s->remote;
	s->remote = nullptr;
	s->queued = false;
	while (c != nullptr) {
		chunk *n = c->next;
		c->next = s->free;
		s->free = c;
		KORVI_ASSERT(s->live > 0);
		s->live--;
		c = n;
	}
}

/* Called with the lock held. */
void drain_queue_locked()
{
	slab_hdr *q = heap.queue;
	heap.queue = nullptr;
	__atomic_store_n(&heap.pending, false, __ATOMIC_RELAXED);
	while (q != nullptr) {
		slab_hdr *n = q->queue_next;
		take_remote(q);
		slab_settle(q);
		q = n;
	}
}

void drain_queue()
{
	lock_guard g;
	drain_queue_locked();
}

bool heap_registered(const thread_heap *h, uint64_t id)
{
	for (const thread_heap *r = registry; r != nullptr; r = r->reg_next) {
		if (r == h) {
			return r->id == id;
		}
	}
	return false;
}

void orphan(slab_hdr *s)
{
	KORVI_ASSERT(s->remote == nullptr && !s->queued);
	__atomic_store_n(&s->owner, SLAB_ORPHAN, __ATOMIC_RELAXED);
	s->heap = nullptr;
	s->full = false;
	s->prev = s->next = nullptr;
}

/* At thread exit: empty slabs go back, the others become orphans. Blocks
 * released after this (by this thread's later exit work too) take the
 * locked path, and new chunks get blocks of their own. */
void heap_close()
{
	slab_hdr *empty = nullptr;
	{
		lock_guard g;
		if (heap.reg_prev != nullptr) {
			heap.reg_prev->reg_next = heap.reg_next;
		} else {
			registry = heap.reg_next;
		}
		if (heap.reg_next != nullptr) {
			heap.reg_next->reg_prev = heap.reg_prev;
		}
		for (slab_hdr *q = heap.queue; q != nullptr; q = q->queue_next) {
			take_remote(q);
		}
		heap.queue = nullptr;
		auto leave = [&empty](slab_hdr *s) {
			if (s->live == 0) {
				s->next = empty;
				empty = s;
			} else {
				orphan(s);
			}
		};
		for (size_t k = 0; k < SLAB_CLASSES; k++) {
			for (slab_hdr *s = heap.avail[k]; s != nullptr;) {
				slab_hdr *n = s->next;
				leave(s);
				s = n;
			}
			heap.avail[k] = nullptr;
		}
		for (slab_hdr *s = heap.full; s != nullptr;) {
			slab_hdr *n = s->next;
			leave(s);
			s = n;
		}
		heap.full = nullptr;
		heap.id = 0;
		heap.state = -1;
	}
	while (empty != nullptr) {
		slab_hdr *n = empty->next;
		give_back(empty);
		empty = n;
	}
}

struct heap_guard {
	~heap_guard() { heap_close(); }
};

void fork_prepare()
{
	pthread_mutex_lock(&slab_lock);
	pthread_mutex_lock(&keep_lock);
	pthread_mutex_lock(&region_lock);
}

void fork_parent()
{
	pthread_mutex_unlock(&region_lock);
	pthread_mutex_unlock(&keep_lock);
	pthread_mutex_unlock(&slab_lock);
}

/* Only the forking thread lives on, and it was in no slab operation. The
 * other heaps' state may be torn, so they leave the registry unread: a
 * release of one of their blocks leaves the block where it is, and their
 * slabs stay with the child as the system allocator's other memory does. */
void fork_child()
{
	registry = nullptr;
	if (heap.state > 0) {
		heap.reg_prev = heap.reg_next = nullptr;
		registry = &heap;
	}
	/* The keeper did not come along: the next thing kept starts one, and
	 * the conditions its waits left behind are made afresh. */
	if (keeper == keeper_state::running) {
		keeper = keeper_state::none;
		init_conds();
	}
	pthread_mutex_unlock(&region_lock);
	pthread_mutex_unlock(&keep_lock);
	pthread_mutex_unlock(&slab_lock);
}

void register_fork_handlers()
{
	pthread_atfork(fork_prepare, fork_parent, fork_child);
}

/* The first slab a thread needs arms the close at its exit. The runtime
 * keeps the library loaded while a thread still has it pending. */
void heap_arm()
{
	pthread_once(&fork_once, register_fork_handlers);
	static thread_local heap_guard guard;
	(void)&guard;
	lock_guard g;
	heap.id = next_heap_id.fetch_add(1, std::memory_order_relaxed);
	heap.reg_prev = nullptr;
	heap.reg_next = registry;
	if (registry != nullptr) {
		registry->reg_prev = &heap;
	}
	registry = &heap;
	heap.state = 1;
}

/* A fresh slab of size class k from the system, owned by this thread's
 * heap and placed behind the class's current slab; null when the system
 * has no memory or slabs are refused, and the caller takes the system
 * allocator for the block instead. below: where the blocks of the class's
 * slab before it ended (0: none). */
slab_hdr *slab_new(size_t k, uintptr_t below)
{
	if (slab_refused.load(std::memory_order_relaxed)) {
		return nullptr;
	}
	char *raw = (char *)take_spare();
	if (raw == nullptr) {
		region *home;
		if ((raw = slab_memory(&home)) == nullptr) {
			return nullptr;
		}
		((slab_hdr *)raw)->home = home;
		slab_count.fetch_add(1, std::memory_order_relaxed);
	}
	slab_hdr *s = (slab_hdr *)raw;
	char *first = raw + align16(sizeof(slab_hdr));
	first += (SLAB_LINE_OFFSET - (uintptr_t)first) & 63;
	s->free = nullptr;
	s->block = (unsigned)class_block(k);
	s->start = first;
	s->bump = first;
	s->limit = raw + SLAB_BYTES - s->block + 1;
	__atomic_store_n(&s->owner, heap.id, __ATOMIC_RELAXED);
	s->live = 0;
	s->cls = (unsigned char)k;
	s->queued = false;
	s->heap = &heap;
	s->remote = nullptr;
	s->queue_next = nullptr;
	s->below = below;
	avail_insert(s);
	return s;
}

} // namespace

void slab_settle(slab_hdr *s)
{
	if (s->live == 0) {
		slab_hdr *head = heap.avail[s->cls];
		if (s == head) {
			s->free = nullptr;
			s->bump = s->start;
			return;
		}
		if (s->full) {
			full_unlink(s);
		} else {
			avail_unlink(s);
		}
		if (head != nullptr && head->live == 0 && s > head) {
			/* Of two empty slabs the one further up stays, and the
			 * one below goes to the spares: the kernel maps new
			 * regions below the old ones, so the lower slab's region
			 * is the likelier to empty whole and go back. */
			avail_unlink(head);
			s->free = nullptr;
			s->bump = s->start;
			s->full = false;
			list_push(heap.avail[s->cls], s);
			s = head;
		}
		keep_spare(s);
		return;
	}
	if (s->full) {
		full_unlink(s);
		avail_insert(s);
	}
}

chunk *slab_take_slow(size_t k)
{
	if (unlikely(heap.state <= 0)) {
		if (heap.state < 0) {
			return nullptr;
		}
		heap_arm();
	}
	if (__atomic_load_n(&heap.pending, __ATOMIC_RELAXED)) {
		drain_queue();
	}
	slab_hdr *s;
	uintptr_t below = 0;
	for (;;) {
		s = heap.avail[k];
		if (s == nullptr) {
			s = slab_new(k, below);
			if (s == nullptr) {
				return nullptr;
			}
			break;
		}
		if (s->free != nullptr || s->bump < s->limit) {
			break;
		}
		below = (uintptr_t)s->bump;
		avail_unlink(s);
		full_insert(s);
	}
	chunk *c = s->free;
	if (c != nullptr) {
		s->free = c->next;
	} else {
		c = (chunk *)s->bump;
		s->bump += s->block;
	}
	s->live++;
	c->slab = s;
	return c;
}

void slab_remote_free(chunk *tc, slab_hdr *s)
{
	slab_hdr *gone = nullptr;
	{
		lock_guard g;
		uint64_t owner = __atomic_load_n(&s->owner, __ATOMIC_RELAXED);
		if (owner == SLAB_ORPHAN) {
			tc->next = s->free;
			s->free = tc;
			KORVI_ASSERT(s->live > 0);
			if (--s->live == 0) {
				gone = s;
			}
		} else if (heap_registered(s->heap, owner)) {
			thread_heap *h = s->heap;
			tc->next = s->remote;
			s->remote = tc;
			if (!s->queued) {
				s->queued = true;
				s->queue_next = h->queue;
				h->queue = s;
				__atomic_store_n(&h->pending, true, __ATOMIC_RELAXED);
			}
		}
		/* else the owner did not come along through a fork: the block
		 * stays marked released in its slab */
	}
	if (gone != nullptr) {
		give_back(gone);
	}
}

long test_slab_count() noexcept
{
	return slab_count.load(std::memory_order_relaxed) - spare_count.load(std::memory_order_relaxed);
}

long test_slab_spares() noexcept
{
	return spare_count.load(std::memory_order_relaxed);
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

void advise_pages(void *block, size_t bytes, bool small) noexcept
{
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
	constexpr uintptr_t LARGE_PAGE = LARGE_PAGE_BYTES;
	const uintptr_t from = ((uintptr_t)block + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
	const uintptr_t to = ((uintptr_t)block + bytes) & ~(LARGE_PAGE - 1);
	if (from < to) {
		/* A kernel without large pages refuses the advice and leaves
		 * the pages as they were, which is no failure of the block. */
		(void)madvise((void *)from, to - from, small ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
	}
#else
	(void)block;
	(void)bytes;
	(void)small;
#endif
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

void test_slab_refuse(bool on) noexcept
{
	slab_refused.store(on, std::memory_order_relaxed);
}

} // namespace korvi::hpool
