/* Per-thread slabs of small blocks: making slabs and handing them back,
 * blocks released by other threads, the close at thread exit and the state
 * after a fork. The regions the slabs are cut from are in region.cpp, what
 * is kept for reuse in keep.cpp; the hot take and release paths are inline
 * in hpool_internal.h. */
#include "hpool/slab_shared.h"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace korvi::hpool {

__thread thread_heap heap;
std::atomic<long> slab_count{0};
std::atomic<long> spare_count{0};


namespace {

/* Guards what more than one thread reaches: the remote lists and queues,
 * orphan slabs, the registry of live heaps. The owner's own paths never
 * take it. */
pthread_mutex_t slab_lock = PTHREAD_MUTEX_INITIALIZER;
thread_heap *registry;
std::atomic<uint64_t> next_heap_id{1};
std::atomic<bool> slab_refused{false};
/* Pages partly used slabs have handed back (slab_look) and not taken
 * again, for the tests: changed by any thread, relaxed, each change by
 * the thread that owns the slab (or, for an orphan, under slab_lock). */
std::atomic<long> pages_dropped{0};
/* And all pages they have handed back so far. */
std::atomic<long> pages_handed{0};
/* Looks that walked a slab's free list to count its pages' ends
 * (slab_look), for the tests; relaxed. */
std::atomic<long> looks_walked{0};
/* Regions taken off large pages (region_split), for the tests; relaxed. */
std::atomic<long> regions_split{0};


/* A slab's first block starts on a cache line, so that in the classes
 * whose blocks are whole lines (64-byte chunks among them) a header is one
 * line: making and freeing chunks whose user bytes are not written then
 * touches half the lines. A million 64-byte chunks made and freed took a
 * quarter less time, on small pages as on large ones, than with blocks 32
 * bytes into a line, whose headers spanned two. */
constexpr size_t SLAB_LINE_OFFSET = 0;
static_assert(SLAB_LINE_OFFSET == 0, "the marks' guesses count a region slab's blocks from SLAB_FIRST_BLOCK");

struct lock_guard {
	lock_guard() { lock_allocator(&slab_lock); }
	~lock_guard() { pthread_mutex_unlock(&slab_lock); }
	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;
};


/* The thread's work clock (ms), on which its partly used slabs measure
 * whether their work comes back: the pauses between calls count as the
 * reserve's decay counts them (keep.cpp), once the calls after one came
 * back for nothing. Measured on the coarse clock, rounds of 10^5 chunks
 * that kept 1 in 32 a minute apart or more found each time that their
 * work had not come back within a window, handed their pages back at
 * the mark, and faulted them in again the next round (65 faults a
 * round). */
long work_clock(long now)
{
	if (heap.work_seen != 0) {
		const long since = now - heap.work_seen;
		if (since <= reserve_pause()) {
			heap.work_ms += since;
		} else {
			if (!heap.work_drew) {
				heap.work_ms += heap.work_pending;
			}
			heap.work_pending = since;
			heap.work_drew = false;
		}
	}
	heap.work_seen = now;
	return heap.work_ms;
}
long work_clock()
{
	return work_clock(now_ms());
}

/* The thread's work came back for what it freed (see thin_eagerly). */
void work_came_back(long work)
{
	heap.came_back_at = work;
	heap.came_back = true;
	heap.work_drew = true;
}

/* The slab after s becomes its class's first when s leaves: the one that
 * hands out blocks, which no look reads and which leaves the list only
 * full (counted afresh as it comes back: slab_settle) or empty, so it
 * counts nothing meanwhile. Counted, a tree of 10^4 chunks made from
 * the lists of the slabs a keeping round left took a fifth longer. */
void avail_unlink(slab_hdr *s)
{
	if (heap.look_next == s) {
		heap.look_next = s->next;
	}
	if (heap.avail[s->cls] == s && s->next != nullptr) {
		s->next->counted = false;
	}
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

/* A full slab has no free page; once blocks come back, its pages count
 * as unused only from the next look on. A slab that filled may later
 * serve work that keeps only some of its blocks: once an eighth of them
 * is left, it may hand back the pages the others freed. */
void full_insert(slab_hdr *s)
{
	s->full = true;
	s->idle_pages = s->idle_twice = 0;
	list_push(heap.full, s);
	if (s->fell) {
		s->fell = false;
		const long work = work_clock();
		if (work - s->dropped_at < reserve_window()) {
			work_came_back(work);
		}
	}
	const unsigned mark = s->live / 8;
	// a slab holds at most SLAB_BYTES / H blocks, each at least a header
	KORVI_BOUND(mark <= SLAB_BYTES / H);
	s->thin_at = (uint16_t)mark;
}

/* The slab's pages that block i touches, as bits of its page mask. */
unsigned block_pages(const slab_hdr *s, unsigned i)
{
	return slab_block_pages(s, (uintptr_t)s->start + (uintptr_t)i * s->block - (uintptr_t)s);
}

/* The slab's pages are all its own again (it emptied or goes away): no
 * block is off its list any more. Emptied on its owner's thread within a
 * window of handing pages back or of falling to its mark, it was work that
 * kept some chunks a while and came back for them: its next use of the
 * slab, as a spare or from its region, takes those pages again. */
void forget_dropped(slab_hdr *s, bool ours)
{
	if (ours && (s->dropped != 0 || s->fell)) {
		const long work = work_clock();
		if (work - s->dropped_at < reserve_window()) {
			work_came_back(work);
		}
	}
	if (s->dropped != 0) {
		pages_dropped.fetch_sub(__builtin_popcount(s->dropped), std::memory_order_relaxed);
		s->dropped = 0;
	}
	s->idle_pages = s->idle_twice = 0;
	s->thin_at = 0;
	s->fell = false;
}

/* A slab that leaves its heap's lists is no longer its class's candidate
 * (slab_thin_note). */
void leave_thin_wait(const slab_hdr *s)
{
	if (heap.thin_wait[s->cls] == s) {
		heap.thin_wait[s->cls] = nullptr;
	}
}

/* Whether the thread's partly used slabs hand their free pages back as
 * they fall to their mark: not within a window of a block taken from a
 * page handed back a window before it (slab_restore), of a slab that
 * emptied within a window of its hand-back (forget_dropped), or of a slab
 * filled again within a window of falling to its mark while its pages
 * stayed (full_insert), when its work comes back for what it freed.
 * Rounds of 10^5 chunks that kept one in 32 until the next: handed back
 * at once every round, each faulted in 444-670 pages again; a million
 * chunks kept so once and then left idle held 215 MiB resident with the
 * hand-back waiting a window, where glibc held 160 (119 now). */
bool thin_eagerly(long work)
{
	return !heap.came_back || work - heap.came_back_at >= reserve_window();
}

/* Takes a region of large pages off them, so that a part can go back:
 * the advice over a part of a large page in use splits it, but the
 * kernel's merger later rebuilt it (the sparse row's million chunks
 * climbed from 114 MiB resident back to 179 within two minutes with no
 * allocator call, and the memory cgroup counted 177 throughout). Advised
 * not to be merged, the range stays on small pages. The region stays so
 * until it goes back to the kernel: it is likely to hold a sparse tree's
 * kept chunks again, and new regions still ask for large pages. False
 * when the kernel refuses, and nothing of the region goes back. */
bool region_split(region *r)
{
	if (!r->large_pages.load(std::memory_order_relaxed)) {
		return true;
	}
#ifdef MADV_NOHUGEPAGE
	if (madvise(r->base, REGION_BYTES, MADV_NOHUGEPAGE) != 0) {
		return false;
	}
	if (r->large_pages.exchange(false, std::memory_order_relaxed)) {
		regions_split.fetch_add(1, std::memory_order_relaxed);
	}
	return true;
#else
	return false;
#endif
}

/* The most blocks a slab holds: those of the smallest class. */
constexpr unsigned SLAB_MOST_BLOCKS = SLAB_BYTES / class_block(0) + 1;

/* page_ends of a region's slab of each class whose blocks are all live. */
struct page_ends_of {
	uint8_t ends[SLAB_BYTES / SMALL_PAGE_BYTES];
};
constexpr page_ends_of full_page_ends(size_t k)
{
	page_ends_of e{};
	const size_t block = class_block(k);
	for (size_t at = SLAB_FIRST_BLOCK; block <= SLAB_MARKS_AT - at; at += block) {
		e.ends[at / SMALL_PAGE_BYTES]++;
		e.ends[(at + block - 1) / SMALL_PAGE_BYTES]++;
	}
	return e;
}
template <size_t... K> constexpr std::array<page_ends_of, sizeof...(K)> full_page_ends_all(std::index_sequence<K...>)
{
	return {full_page_ends(K)...};
}
constexpr std::array<page_ends_of, SLAB_CLASSES> class_page_ends =
        full_page_ends_all(std::make_index_sequence<SLAB_CLASSES>());

/* The blocks the slab's bump pointer has handed out. */
unsigned blocks_handed(const slab_hdr *s)
{
	const size_t n = ((uintptr_t)s->bump - (uintptr_t)s->start) / s->block;
	// the bump pointer stays within the slab, whose blocks are at least a header
	KORVI_BOUND(n <= SLAB_MOST_BLOCKS);
	return (unsigned)n;
}

/* Marks in listed (bits by block index) the blocks of s on the list
 * that starts at c, each of which lies among its first n. */
void mark_listed(const slab_hdr *s, const chunk *c, unsigned n, uint64_t *listed)
{
	for (; c != nullptr; c = c->next) {
		const size_t at = ((uintptr_t)c - (uintptr_t)s->start) / s->block;
		// a listed block lies among the slab's blocks (below the bump pointer, for its own list)
		KORVI_BOUND(at < n);
		listed[at / 64] |= (uint64_t)1 << (at % 64);
	}
}

/* s counted afresh from its list (listed, the blocks on it among its first
 * n, which the bump pointer handed out): a block on neither the list nor
 * a page handed back is live. */
void count_ends(slab_hdr *s, unsigned n, const uint64_t *listed)
{
	memset(s->page_ends, 0, sizeof s->page_ends);
	for (unsigned i = 0; i < n; i++) {
		if ((listed[i / 64] >> (i % 64) & 1) == 0 && (block_pages(s, i) & s->dropped) == 0) {
			ends_taken(s, (const chunk *)(s->start + (size_t)i * s->block));
		}
	}
	s->counted = true;
}

/* The pages of s that a block counted in live touches (page_ends), as
 * bits of its page masks. */
unsigned pages_in_use(const slab_hdr *s)
{
	unsigned pages = 0;
	for (unsigned p = 0; p < SLAB_BYTES / SMALL_PAGE_BYTES; p++) {
		pages |= (s->page_ends[p] != 0 ? 1u : 0u) << p;
	}
	return pages;
}

/* Looks at an owned, partly used slab that hands out no blocks: the pages
 * no live block touches that were free at the last look too (nothing took
 * a block of such a slab since), or all of them when eager (the slab fell
 * to its mark, and the thread's work did not come back: thin_eagerly), go
 * back to the kernel, and those free now are noted for the next look. A
 * tree that kept one chunk in 32 otherwise
 * held all its slabs' memory (a million chunks of 16-256 bytes: 215 MiB
 * resident after its frees, where glibc's heap held 160); handed back as
 * soon as a slab fell to an eighth of its blocks, the pages were faulted
 * in again by the next round of such work (444-670 faults a round of
 * 10^5 chunks) and by a loop's timers firing in random order (3,776
 * madvise calls in 17 rounds of 10,000 timers). The free blocks that touch
 * those pages leave the free list, so that nothing writes them until the
 * slab needs them (slab_restore); the list is written again in address
 * order. Only slabs cut from regions: a region on large pages is taken
 * off them first (region_split). */
void slab_look(slab_hdr *s, bool eager, long work)
{
	if (s->live == 0 || s->full || s == heap.avail[s->cls] || s->home == nullptr || s->bump < s->limit) {
		s->idle_pages = s->idle_twice = 0;
		return;
	}
	if (eager) {
		/* whatever goes back, the slab may again once half of what
		 * is live now has gone */
		const unsigned mark = s->live / 2;
		KORVI_BOUND(mark <= SLAB_BYTES / H);
		s->thin_at = (uint16_t)mark;
	}
	const unsigned n = blocks_handed(s);
	uint64_t listed[(SLAB_MOST_BLOCKS + 63) / 64] = {};
	const bool walked = !s->counted;
	if (walked) {
		looks_walked.fetch_add(1, std::memory_order_relaxed);
		mark_listed(s, s->free, n, listed);
		count_ends(s, n, listed);
	}
	/* The pages a live block touches stay; so does the first, under the
	 * slab's header. */
	const unsigned busy = 1 | pages_in_use(s);
	const unsigned all = (1u << (SLAB_BYTES / SMALL_PAGE_BYTES)) - 1;
	const unsigned free_now = all & ~busy & ~(unsigned)s->dropped;
	const unsigned candidates = eager ? free_now : free_now & s->idle_twice;
	unsigned handed = 0;
	if (candidates != 0 && !region_split(s->home)) {
		s->idle_pages = s->idle_twice = 0;
		return;
	}
	/* the list read before the advice zeroes the links on those pages:
	 * only when some go, the walk being a chase through the slab */
	if (candidates != 0 && !walked) {
		mark_listed(s, s->free, n, listed);
	}
	for_each_run(candidates, [s, &handed](unsigned p, unsigned n) {
		if (madvise((char *)s + p * SMALL_PAGE_BYTES, n * SMALL_PAGE_BYTES, MADV_DONTNEED) == 0) {
			handed |= ((1u << n) - 1) << p;
		}
	});
	KORVI_BOUND((free_now & ~handed) <= 0xFFFF);
	s->idle_twice = (uint16_t)(free_now & ~handed & s->idle_pages);
	s->idle_pages = (uint16_t)(free_now & ~handed);
	if (handed == 0) {
		return;
	}
	const unsigned dropped = s->dropped | handed;
	KORVI_BOUND(dropped <= 0xFFFF);
	s->dropped = (uint16_t)dropped;
	s->dropped_at = work;
	if (handed & SLAB_MARKS_PAGE) {
		clear_marks(s); /* the page comes back zeroed */
	}
	pages_dropped.fetch_add(__builtin_popcount(handed), std::memory_order_relaxed);
	pages_handed.fetch_add(__builtin_popcount(handed), std::memory_order_relaxed);
	/* The list again from the marks, read before the pages went: none of
	 * the blocks on it touches a page handed back. */
	chunk *head = nullptr;
	for (unsigned i = n; i-- > 0;) {
		if ((listed[i / 64] >> (i % 64) & 1) != 0 && (block_pages(s, i) & s->dropped) == 0) {
			chunk *c = (chunk *)(s->start + (size_t)i * s->block);
			c->next = head;
			head = c;
		}
	}
	s->free = head;
}

/* The lines of a slab's header that its look reads and writes (the
 * counts, the lists' link, the region and the idle pages), asked for one
 * slab ahead: the next is looked at beside this one or at the next tick,
 * a few hundred takes later. The headers are cold after a pause: the look
 * over the partly used slabs the gap rows' keeping rounds leave cost the
 * trees of 10^4 and 10^5 chunks made after it some 22 and 104 us (372 and
 * 818 us against 350 and 714 without a look, medians of 11); asked ahead,
 * 10 and 72 (360, 786), and in the gap rows at 60 and 300 s
 * the tree of 10^4 read 1.38x and 1.28x mimalloc's processor time where
 * it read 1.47x and 1.39x. */
inline void ask_look(const slab_hdr *s)
{
	__builtin_prefetch(&s->live, 1);
	__builtin_prefetch(&s->next, 0);
	__builtin_prefetch(&s->idle_pages, 1);
}

/* How many of the thread's partly used slabs a tick looks at while a look
 * is under way. Each is a miss of the cache or more (the slab's header,
 * cold after a pause): some 300 slabs looked at in one call, the first of
 * a round after a pause of a minute (a tree of 1,000 chunks), took it from
 * 40 us to 150; a few a tick, the look goes with the work, a few hundred
 * takes apart. */
constexpr unsigned LOOK_STEP = 2;

/* Goes on with the look under way, at most budget slabs: the thread's
 * partly used slabs looked at (slab_look), so that their pages go back
 * once they have stayed free through two whole windows, whatever the count
 * of their blocks. Only the owner's calls run it: a thread that makes no
 * further slab call keeps them. */
void heap_look_step(long work, unsigned budget)
{
	while (heap.looking) {
		slab_hdr *s = heap.look_next;
		if (s == nullptr) {
			if (++heap.look_cls >= SLAB_CLASSES) {
				heap.looking = false;
				return;
			}
			heap.look_next = heap.avail[heap.look_cls];
			if (heap.look_next != nullptr) {
				ask_look(heap.look_next);
			}
			continue;
		}
		if (budget == 0) {
			return;
		}
		budget--;
		slab_hdr *const next = s->next;
		heap.look_next = next;
		if (next != nullptr) {
			ask_look(next);
		}
		slab_look(s, false, work);
	}
}

/* Once a window: a look over the thread's partly used slabs begins (the
 * one before, if a thread that calls rarely has not finished it, ends
 * first). */
void heap_look(long now, long work)
{
	heap_look_step(work, UINT_MAX);
	/* with nothing kept (the fuzz targets, the unload) the pages still
	 * wait a whole window, not a look every millisecond */
	const long window = reserve_window();
	heap.look_at = now + (window > 0 ? window : DECAY_MS);
	heap.looking = true;
	heap.look_cls = 0;
	heap.look_next = heap.avail[0];
}

/* Every block the bump pointer handed out that touches one of pages (all
 * free, off the list) goes onto the list, lowest first; how many. */
unsigned list_blocks_on(slab_hdr *s, unsigned pages)
{
	unsigned count = 0;
	for (unsigned i = blocks_handed(s); i-- > 0;) {
		if ((block_pages(s, i) & pages) != 0) {
			chunk *c = (chunk *)(s->start + (size_t)i * s->block);
			c->next = s->free;
			c->slab = s; /* the page came back zeroed */
			s->free = c;
			count++;
		}
	}
	return count;
}

/* The blocks the bump pointer handed out that touch one of pages (all
 * counted in live, about to leave it) leave page_ends; how many. */
unsigned ends_released_on(slab_hdr *s, unsigned pages)
{
	unsigned count = 0;
	for (unsigned i = blocks_handed(s); i-- > 0;) {
		if ((block_pages(s, i) & pages) != 0) {
			ends_released(s, (const chunk *)(s->start + (size_t)i * s->block));
			count++;
		}
	}
	return count;
}

/* A slab with pages handed back has no other block to give: every block
 * that touches them is free (nothing could take it), and goes onto the
 * list, which faults the pages in again. */
void slab_restore(slab_hdr *s)
{
	KORVI_ASSERT(s->free == nullptr && s->dropped != 0);
	(void)list_blocks_on(s, s->dropped);
	pages_dropped.fetch_sub(__builtin_popcount(s->dropped), std::memory_order_relaxed);
	s->dropped = 0;
	const long work = work_clock();
	if (work - s->dropped_at < reserve_window()) {
		work_came_back(work);
	}
}

/* The blocks other threads released to s are back on its own list, and
 * the pages their releases handed back are its own dropped pages (their
 * blocks free and off the list until the slab has no other to give).
 * Owning thread, under the lock. */
void take_remote(slab_hdr *s)
{
	chunk *c = s->remote;
	s->remote = nullptr;
	s->queued = false;
	size_t n_back = 0;
	while (c != nullptr) {
		chunk *n = c->next;
		c->next = s->free;
		s->free = c;
		mark_free(s, c);
		KORVI_ASSERT(s->live > 0);
		s->live--;
		if (s->counted) {
			ends_released(s, c);
		}
		n_back++;
		c = n;
	}
	// the releases counted each block on the list in
	KORVI_ASSERT(heap.remote_bytes >= n_back * s->block);
	heap.remote_bytes -= n_back * s->block;
	s->remote_new = 0;
	if (s->remote_dropped == 0) {
		return;
	}
	/* the blocks that left the list were live, and no page its owner
	 * handed back has a block on the list */
	KORVI_ASSERT(s->live >= s->remote_gone && (s->dropped & s->remote_dropped) == 0);
	s->live -= s->remote_gone;
	if (s->counted) {
		const unsigned gone = ends_released_on(s, s->remote_dropped);
		// exactly the blocks that left the list touch those pages
		KORVI_ASSERT(gone == s->remote_gone);
		(void)gone;
	}
	if (s->bump >= s->limit) {
		/* its blocks come back when the slab has no other to give */
		s->dropped = (uint16_t)(s->dropped | s->remote_dropped);
		s->dropped_at = work_clock();
	} else {
		/* A slab that still hands out blocks from its bump pointer
		 * starts afresh when it empties, with no look at dropped
		 * pages: the blocks go onto the list now, their pages faulted
		 * in again. */
		const unsigned back = list_blocks_on(s, s->remote_dropped);
		// exactly the blocks that left the list touch those pages
		KORVI_ASSERT(back == s->remote_gone);
		(void)back;
		pages_dropped.fetch_sub(__builtin_popcount(s->remote_dropped), std::memory_order_relaxed);
	}
	s->remote_dropped = 0;
	s->remote_gone = 0;
}

/* How many bytes of released blocks a live thread's slabs may hold on
 * their remote lists before the releasing threads hand the pages back
 * themselves. An owner takes its lists in at its next slab step (every
 * 256th take among them), so a thread at work holds a few batches' worth
 * at most; one that idles, all that others released to it since: a
 * producer thread that made 1,000 batches of 1,000 chunks of 16-256 bytes
 * for a consumer and then idled held the slabs of the last nine, 2.4 MiB,
 * for good (1.35x glibc's cgroup usage; 1.06-1.16x now). A page that
 * also holds a block the owner took in earlier stays: the owner may hand
 * that out. At work, that pipe's producer held up to 430 KiB so: with a
 * bound of 256 KiB it faulted some 180 pages more a million chunks, with
 * this 70-120. */
constexpr size_t REMOTE_HELD_BYTES = 512 * 1024;

/* Under the lock, s owned by the live heap h, on a region of small pages
 * (a part of a large page would split it): the pages of s that only blocks
 * on its remote list touch go back to the kernel, and those blocks leave
 * the list (remote_dropped, remote_gone). Nothing but the lock's holder
 * touches such a block until its owner takes the list (take_remote), so
 * the advice is given before the lock goes. Only the remote list and the
 * slab's fixed fields (start, block) are read: the owner changes the rest
 * without the lock. The first page, under the header, stays, and so does
 * the last, under the marks, which the owner may be writing. */
void remote_hand_back(slab_hdr *s, thread_heap *h)
{
	if (s->home == nullptr || s->home->large_pages.load(std::memory_order_relaxed)) {
		return;
	}
	const size_t blocks = ((uintptr_t)s + SLAB_MARKS_AT - (uintptr_t)s->start) / s->block;
	// the slab's blocks start past its header and are at least a header each
	KORVI_BOUND(blocks <= SLAB_MOST_BLOCKS);
	const unsigned n = (unsigned)blocks;
	uint64_t listed[(SLAB_MOST_BLOCKS + 63) / 64] = {};
	mark_listed(s, s->remote, n, listed);
	unsigned some = 0, others = 1 | SLAB_MARKS_PAGE;
	for (unsigned i = 0; i < n; i++) {
		const unsigned pages = block_pages(s, i);
		if ((listed[i / 64] >> (i % 64) & 1) != 0) {
			some |= pages;
		} else if ((pages & s->remote_dropped) == 0) {
			others |= pages;
		}
	}
	const unsigned handed = some & ~others & ~(unsigned)s->remote_dropped;
	if (handed == 0) {
		return;
	}
	/* off the list before the advice zeroes the links */
	unsigned gone = 0;
	for (chunk **at = &s->remote; *at != nullptr;) {
		chunk *c = *at;
		if ((slab_block_pages(s, (uintptr_t)c - (uintptr_t)s) & handed) != 0) {
			*at = c->next;
			gone++;
		} else {
			at = &c->next;
		}
	}
	/* a page the kernel refuses stays as it was, counted as handed back:
	 * its blocks come back onto the list as the others' do */
	for_each_run(handed, [s](unsigned p, unsigned run) {
		(void)madvise((char *)s + p * SMALL_PAGE_BYTES, run * SMALL_PAGE_BYTES, MADV_DONTNEED);
	});
	const unsigned gone_all = s->remote_gone + gone, dropped_all = s->remote_dropped | handed;
	// each block leaves the list once, and a slab has 16 pages
	KORVI_BOUND(gone_all <= SLAB_MOST_BLOCKS && dropped_all <= 0xFFFF);
	s->remote_gone = (uint16_t)gone_all;
	s->remote_dropped = (uint16_t)dropped_all;
	h->remote_bytes -= (size_t)gone * s->block;
	pages_dropped.fetch_add(__builtin_popcount(handed), std::memory_order_relaxed);
	pages_handed.fetch_add(__builtin_popcount(handed), std::memory_order_relaxed);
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
	s->counted = false;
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
				forget_dropped(s, true);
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
		for (slab_hdr *&w : heap.thin_wait) {
			w = nullptr;
		}
		heap.looking = false;
		heap.look_next = nullptr;
		heap.id = 0;
		heap.state = heap_state::closed;
		heap.slabs = 0;
	}
	while (empty != nullptr) {
		slab_hdr *n = empty->next;
		give_back(empty);
		empty = n;
	}
	if (reserve_thread_ended(heap.slabs_peak)) {
		lock_guard g;
		reserve_drop_orphaned_spares();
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
	if (heap.state == heap_state::armed) {
		heap.reg_prev = heap.reg_next = nullptr;
		registry = &heap;
	}
	pthread_mutex_unlock(&region_lock);
	keep_fork_child();
	regions_fork_child();
	pthread_mutex_unlock(&keep_lock);
	pthread_mutex_unlock(&slab_lock);
}

pthread_once_t fork_once = PTHREAD_ONCE_INIT;

/* Registered by the first lock taken, whichever. A library that is
 * unloaded takes its handlers with it. */
void register_fork_handlers()
{
	pthread_atfork(fork_prepare, fork_parent, fork_child);
}

/* The first slab a thread needs arms the close at its exit. The runtime
 * keeps the library loaded while a thread still has it pending. */
void heap_arm()
{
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
	heap.state = heap_state::armed;
}

/* A fresh slab of size class k from the system, owned by this thread's
 * heap and placed behind the class's current slab; null when the system
 * has no memory or slabs are refused, and the caller takes the system
 * allocator for the block instead. below: where the blocks of the class's
 * slab before it ended (0: none). */
slab_hdr *slab_new(size_t k, uintptr_t below)
{
	KORVI_ASSERT(k < SLAB_CLASSES);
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
		const long held = slab_count.fetch_add(1, std::memory_order_relaxed) + 1;
		reserve_note_need(held - spare_count.load(std::memory_order_relaxed));
	}
	slab_hdr *s = (slab_hdr *)raw;
	char *first = raw + align16(sizeof(slab_hdr));
	first += (SLAB_LINE_OFFSET - (uintptr_t)first) & 63;
	s->free = nullptr;
	KORVI_ASSERT(s->home == nullptr || first == raw + SLAB_FIRST_BLOCK);
	clear_marks(s);
	// k < SLAB_CLASSES (asserted above), so a block is at most H + 256 bytes
	const size_t block = class_block(k);
	KORVI_BOUND(block <= H + 256);
	s->block = (unsigned)block;
	s->start = first;
	s->bump = first;
	s->limit = raw + SLAB_MARKS_AT - s->block + 1;
	s->page_ahead = slab_asks_page_ahead(s->home);
	s->cls = (unsigned char)k;
	s->ask_to = s->page_ahead ? first : s->touched;
	slab_begin(s);
	__atomic_store_n(&s->owner, heap.id, __ATOMIC_RELAXED);
	s->live = 0;
	s->counted = false;
	s->queued = false;
	s->idle_pages = s->idle_twice = 0;
	s->dropped = 0;
	s->thin_at = 0;
	s->fell = false;
	s->heap = &heap;
	s->remote = nullptr;
	s->remote_dropped = 0;
	s->remote_gone = 0;
	s->remote_new = 0;
	s->queue_next = nullptr;
	s->below = below;
	avail_insert(s);
	if (++heap.slabs > heap.slabs_peak) {
		heap.slabs_peak = heap.slabs;
	}
	return s;
}

} // namespace

bool heap_live_locked(uint64_t id) noexcept
{
	for (const thread_heap *r = registry; r != nullptr; r = r->reg_next) {
		if (r->id == id) {
			return true;
		}
	}
	return false;
}

void lock_allocator(pthread_mutex_t *m)
{
	pthread_once(&fork_once, register_fork_handlers);
	pthread_mutex_lock(m);
}

void slab_settle(slab_hdr *s)
{
	if (s->live == 0) {
		forget_dropped(s, true);
		leave_thin_wait(s);
		slab_hdr *head = heap.avail[s->cls];
		if (s == head) {
			/* A slab that filled, or came after another of its
			 * class, served a tree larger than itself: it goes to
			 * the spares like the others, so that a thread that then
			 * idles holds no emptied slab of its own. The class's
			 * only slab, never filled, serves the small trees made
			 * and freed again and again, and stays, reset. */
			if (s->bump < s->limit && s->below == 0) {
				slab_restart(s);
				return;
			}
			avail_unlink(s);
			heap.slabs--;
			keep_spare(s);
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
			slab_restart(s);
			if (s->page_ahead) {
				set_ask_to(s, s->start);
			}
			s->full = false;
			list_push(heap.avail[s->cls], s);
			s = head;
			leave_thin_wait(s);
		}
		heap.slabs--;
		keep_spare(s);
		return;
	}
	if (s->full) {
		full_unlink(s);
		avail_insert(s);
		/* Its list is what was just put on it (a release or a run
		 * of them, in the cache): every other block is live, but on
		 * pages handed back meanwhile by other threads' releases, and
		 * the slab counts as the look reads it. */
		if (s->home != nullptr && s->dropped == 0 && s != heap.avail[s->cls]) {
			memcpy(s->page_ends, class_page_ends[s->cls].ends, sizeof s->page_ends);
			s->counted = true;
			for (const chunk *c = s->free; c != nullptr; c = c->next) {
				ends_released(s, c);
			}
		} else {
			s->counted = false;
		}
	}
}

void slab_tick()
{
	ticks_reset();
	reserve_poll();
	const long now = now_ms();
	const long work = work_clock(now);
	if (now >= heap.look_at) {
		heap_look(now, work);
	}
	heap_look_step(work, LOOK_STEP);
}

void slab_begin(slab_hdr *s) noexcept
{
	const unsigned blocks = heap.reach[s->cls] != 0 ? heap.reach[s->cls] : (unsigned)RUN_AHEAD;
	s->ask_reach = blocks * s->block;
	s->begun_at = take_clock();
	set_ask_to(s, s->ask_to);
}

void *slab_ask_edge_then(chunk *tc, uintptr_t ahead) noexcept
{
	slab_ask_edge(tc->slab, ahead);
	return tc_ptr(tc);
}

namespace {

/* s has handed out its last block: how many takes of all classes each of
 * its blocks took says whether its class's takes ran alone or among
 * others', and so how far ahead the class's next slab asks. (A slab that
 * came from another heap, at its thread's exit or fork, measures from
 * that heap's clock: only a guess goes wrong.) */
void slab_filled(const slab_hdr *s)
{
	const uint64_t blocks = (uint64_t)(s->bump - s->start) / s->block;
	const uint64_t takes = korvi::wrap_sub(take_clock(), s->begun_at);
	heap.reach[s->cls] = (unsigned char)(blocks != 0 && takes > 3 * blocks ? RUN_AHEAD_SHARED : RUN_AHEAD);
}

} // namespace

chunk *slab_take_slow(size_t k)
{
	slab_tick();
	if (unlikely(heap.state != heap_state::armed)) {
		if (heap.state == heap_state::closed) {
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
		if (s->dropped != 0) {
			slab_restore(s);
			break;
		}
		below = (uintptr_t)s->bump;
		slab_filled(s);
		avail_unlink(s);
		full_insert(s);
	}
	chunk *c = s->free;
	if (c != nullptr) {
		s->free = c->next;
		unmark_taken(s, c);
	} else {
		c = (chunk *)s->bump;
		s->bump += s->block;
		if (s->bump > s->touched) {
			slab_touched_to_bump(s);
		}
	}
	s->live++;
	if (s->counted) {
		// a counted slab hands out no block from its bump pointer
		KORVI_ASSERT(s->bump >= s->limit);
		ends_taken(s, c);
	}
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
				forget_dropped(s, false);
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
			h->remote_bytes += s->block;
			/* a page's worth more since the last look */
			if (++s->remote_new * s->block >= SMALL_PAGE_BYTES && h->remote_bytes > REMOTE_HELD_BYTES) {
				s->remote_new = 0;
				remote_hand_back(s, h);
			}
		}
		/* else the owner did not come along through a fork: the block
		 * stays marked released in its slab */
	}
	if (gone != nullptr) {
		give_back(gone);
	}
}

void slab_thin_note(slab_hdr *s)
{
	s->thin_at = 0;
	const long work = work_clock();
	if (!thin_eagerly(work)) {
		s->fell = true;
		s->dropped_at = work;
		return;
	}
	slab_hdr *const waiting = heap.thin_wait[s->cls];
	heap.thin_wait[s->cls] = s;
	if (waiting != nullptr && waiting != s) {
		slab_look(waiting, true, work);
	}
}

bool validate_heap(const char **why) noexcept
{
	auto sound = [why](const slab_hdr *s) {
		if (s->counted && (s->home == nullptr || s->bump < s->limit)) {
			*why = "a slab counts its pages' ends while it hands out blocks from its bump pointer";
			return false;
		}
		const unsigned n = blocks_handed(s);
		uint64_t listed[(SLAB_MOST_BLOCKS + 63) / 64] = {};
		unsigned on_list = 0;
		for (const chunk *c = s->free; c != nullptr; c = c->next) {
			const uintptr_t at = (uintptr_t)c - (uintptr_t)s->start;
			if (at % s->block != 0 || at / s->block >= n || ++on_list > n) {
				*why = "a slab's free list leaves its blocks";
				return false;
			}
			listed[at / s->block / 64] |= (uint64_t)1 << (at / s->block % 64);
		}
		unsigned ends[SLAB_BYTES / SMALL_PAGE_BYTES] = {};
		unsigned live = 0;
		for (unsigned i = 0; i < n; i++) {
			const uintptr_t from = (uintptr_t)s->start + (uintptr_t)i * s->block - (uintptr_t)s;
			if ((listed[i / 64] >> (i % 64) & 1) != 0 || (slab_block_pages(s, from) & s->dropped) != 0) {
				continue;
			}
			live++;
			ends[from / SMALL_PAGE_BYTES]++;
			ends[(from + s->block - 1) / SMALL_PAGE_BYTES]++;
		}
		if (live != s->live) {
			*why = "a slab's live count differs from its blocks";
			return false;
		}
		for (unsigned p = 0; p < SLAB_BYTES / SMALL_PAGE_BYTES && s->counted; p++) {
			if (ends[p] != s->page_ends[p]) {
				*why = "a slab's count of ends in a page differs from its live blocks";
				return false;
			}
		}
		return true;
	};
	const char *ignored;
	if (why == nullptr) {
		why = &ignored;
	}
	for (size_t k = 0; k < SLAB_CLASSES; k++) {
		for (const slab_hdr *s = heap.avail[k]; s != nullptr; s = s->next) {
			if (!sound(s)) {
				return false;
			}
		}
	}
	for (const slab_hdr *s = heap.full; s != nullptr; s = s->next) {
		if (!sound(s)) {
			return false;
		}
	}
	if (heap.looking && heap.look_next != nullptr) {
		const slab_hdr *s = heap.look_cls < SLAB_CLASSES ? heap.avail[heap.look_cls] : nullptr;
		while (s != nullptr && s != heap.look_next) {
			s = s->next;
		}
		if (s == nullptr) {
			*why = "the look under way is at a slab off its class's list";
			return false;
		}
	}
	return true;
}

void ends_released_run(slab_hdr *s, const chunk *first, unsigned n) noexcept
{
	for (const chunk *c = first; n-- > 0; c = c->next) {
		// the run links n blocks
		KORVI_ASSERT(c != nullptr);
		ends_released(s, c);
	}
}

long test_looks_walked() noexcept
{
	return looks_walked.load(std::memory_order_relaxed);
}

bool test_heap_looking() noexcept
{
	return heap.looking;
}

long test_regions_split() noexcept
{
	return regions_split.load(std::memory_order_relaxed);
}

long test_slab_pages_dropped() noexcept
{
	return pages_dropped.load(std::memory_order_relaxed);
}

long test_slab_pages_handed() noexcept
{
	return pages_handed.load(std::memory_order_relaxed);
}

long test_slab_count() noexcept
{
	return slab_count.load(std::memory_order_relaxed) - spare_count.load(std::memory_order_relaxed);
}

long test_slab_spares() noexcept
{
	return spare_count.load(std::memory_order_relaxed);
}

void test_slab_refuse(bool on) noexcept
{
	slab_refused.store(on, std::memory_order_relaxed);
}

} // namespace korvi::hpool

