/* Per-thread slabs of small blocks: making and giving back slabs, blocks
 * released by other threads, the close at thread exit and the state after a
 * fork. The hot take and release paths are inline in hpool_internal.h. */
#include "hpool/hpool_internal.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvi::hpool {

__thread thread_heap heap;

struct region {
	region *prev, *next; /* on the list of regions with a free slab (under region_lock) */
	char *base;
	uint32_t used; /* a bit for each slab handed out (under region_lock) */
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

/* How long an empty slab is kept for reuse before it goes back to its
 * region. A tree of a million small chunks made and freed again and again
 * would otherwise give its slabs back and ask for them again each time,
 * and a region whose slabs are all back goes to the kernel, whose fresh
 * pages are faulted in and zeroed again. (When slabs were blocks of the
 * system allocator, that allocator, asked for a slab, first merged every
 * small block other code had freed to it since: for a million freed 64-byte
 * blocks that doubled the time of making the tree.) Kept slabs are asked
 * for nothing. A thread looks at its spares when it takes
 * or empties a slab, a few times a second at most, and gives back those
 * kept longer than this; at its exit it gives them all back. */
constexpr long SPARE_MS = 1000;
std::atomic<long> spare_ms{SPARE_MS};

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

/* A free slab of r, marked taken. Called with region_lock held. */
char *region_slot(region *r)
{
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
	const bool large_pages = slab_count.load(std::memory_order_relaxed) >= (long)REGION_SLABS;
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
	bool empty;
	{
		region_guard g;
		if (r->used == ~0u) {
			list_push(open_regions, r);
		}
		r->used &= ~(1u << (((char *)s - r->base) / SLAB_BYTES));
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

/* Gives back the spares kept longer than the spare time; with all, every
 * one. Owning thread only. */
void trim_spares(bool all)
{
	const long now = now_ms(), keep = spare_ms.load(std::memory_order_relaxed);
	if (!all && heap.spare_trimmed != 0 && now - heap.spare_trimmed < keep / 4) {
		return;
	}
	heap.spare_trimmed = now;
	slab_hdr **link = &heap.spare;
	while (*link != nullptr && !all && now - (*link)->spared_at < keep) {
		link = &(*link)->next;
	}
	slab_hdr *s = *link;
	*link = nullptr;
	while (s != nullptr) {
		slab_hdr *n = s->next;
		spare_count.fetch_sub(1, std::memory_order_relaxed);
		give_back(s);
		s = n;
	}
}

/* Frees the kept large blocks older than the spare time; with all, every
 * one. Owning thread only. */
void trim_large(bool all)
{
	const long now = now_ms(), keep = spare_ms.load(std::memory_order_relaxed);
	unsigned w = 0;
	for (unsigned i = 0; i < heap.large_n; i++) {
		if (!all && now - heap.large[i].at < keep) {
			heap.large[w++] = heap.large[i];
			continue;
		}
		heap.large_bytes -= heap.large[i].cap;
		free(heap.large[i].block);
	}
	heap.large_n = w;
}

/* Takes the kept blocks [from, from + count) off the list, the later ones
 * moving up in their order. */
void large_remove(unsigned from, unsigned count)
{
	for (unsigned i = from; i < from + count; i++) {
		heap.large_bytes -= heap.large[i].cap;
	}
	memmove(&heap.large[from], &heap.large[from + count], (heap.large_n - from - count) * sizeof(kept_block));
	heap.large_n -= count;
}

/* An emptied slab of this thread's, off its lists, kept for reuse. */
void keep_spare(slab_hdr *s)
{
	s->spared_at = now_ms();
	s->next = heap.spare;
	heap.spare = s;
	spare_count.fetch_add(1, std::memory_order_relaxed);
	trim_spares(false);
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
	trim_spares(true);
	trim_large(true);
}

struct heap_guard {
	~heap_guard() { heap_close(); }
};

void fork_prepare()
{
	pthread_mutex_lock(&slab_lock);
	pthread_mutex_lock(&region_lock);
}

void fork_parent()
{
	pthread_mutex_unlock(&region_lock);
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
	pthread_mutex_unlock(&region_lock);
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
	char *raw;
	if (heap.spare != nullptr) {
		/* the newest spare: the one most likely still in the caches */
		raw = (char *)heap.spare;
		heap.spare = heap.spare->next;
		spare_count.fetch_sub(1, std::memory_order_relaxed);
	} else {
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
	if (heap.spare != nullptr) {
		trim_spares(false);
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
	trim_large(false);
	for (unsigned i = heap.large_n; i-- > 0;) {
		if (heap.large[i].cap < need || heap.large[i].cap - need > need) {
			continue;
		}
		chunk *tc = heap.large[i].block;
		large_remove(i, 1);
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
	/* Only an armed heap is closed at its thread's exit, which frees
	 * what it keeps. */
	if (heap.state != 1 || spare_ms.load(std::memory_order_relaxed) <= 0) {
		return false;
	}
	const size_t cap = malloc_usable_size(tc);
	if (cap > LARGE_KEPT_BYTES) {
		return false;
	}
	trim_large(false);
	/* the oldest make room */
	unsigned drop = 0;
	size_t bytes = heap.large_bytes;
	while (drop < heap.large_n && (heap.large_n - drop == LARGE_KEPT || bytes + cap > LARGE_KEPT_BYTES)) {
		bytes -= heap.large[drop].cap;
		free(heap.large[drop++].block);
	}
	large_remove(0, drop);
	heap.large[heap.large_n++] = {tc, cap, now_ms()};
	heap.large_bytes += cap;
	return true;
}

unsigned test_large_kept() noexcept
{
	return heap.large_n;
}

void test_slab_spare_time(long ms) noexcept
{
	spare_ms.store(ms < 0 ? SPARE_MS : ms, std::memory_order_relaxed);
	heap.spare_trimmed = 0;
}

void test_slab_refuse(bool on) noexcept
{
	slab_refused.store(on, std::memory_order_relaxed);
}

} // namespace korvi::hpool
