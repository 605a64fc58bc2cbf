/* What the per-thread slabs (slab.cpp), the 2 MiB regions they are cut
 * from (region.cpp) and what is kept for reuse (keep.cpp) share. Lock
 * order: slab_lock, then keep_lock, then region_lock; each may also be
 * taken alone. */
#ifndef KORVI_HPOOL_SLAB_SHARED_H
#define KORVI_HPOOL_SLAB_SHARED_H

#include "hpool/hpool_internal.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

namespace korvi::hpool {

/* Process-wide counts: slabs held from the regions or the system
 * allocator (spares included), and of those the spares. */
extern std::atomic<long> slab_count;
extern std::atomic<long> spare_count;

/* Takes one of the allocator's locks (slab_lock, keep_lock, region_lock),
 * the first time registering the fork handlers that take all three around
 * a fork (slab.cpp): whichever is used first, a fork never finds one held
 * by a thread the child does not have. */
void lock_allocator(pthread_mutex_t *m);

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

/* Calls f(first, count) for each run of neighbouring set bits of mask,
 * lowest first: the slabs of a region, or the pages of a slab, that one
 * call to the kernel covers. */
template <class F> void for_each_run(uint32_t mask, F &&f)
{
	while (mask != 0) {
		const unsigned i = (unsigned)__builtin_ctz(mask);
		const uint32_t from_i = mask >> i;
		const unsigned n = from_i == ~0u >> i ? 32 - i : (unsigned)__builtin_ctz(~from_i);
		f(i, n);
		mask &= n == 32 ? 0 : ~(((1u << n) - 1) << i);
	}
}

/* ---- regions (region.cpp) ---- */

/* What slabs are cut from: REGION_SLABS of them, on a 2 MiB boundary (why,
 * in region.cpp). */
constexpr size_t REGION_BYTES = LARGE_PAGE_BYTES;
constexpr unsigned REGION_SLABS = REGION_BYTES / SLAB_BYTES;

struct region {
	/* On the list of regions with a free slab (under region_lock), or,
	 * emptied, on the reserve's list of kept regions (next only, under
	 * keep_lock). */
	region *prev, *next;
	char *base;
	uint32_t used;    /* a bit for each slab handed out (under region_lock) */
	/* A bit for each free slab whose pages are still to be handed back
	 * (under region_lock): the advice waits for the reserve's decay (see
	 * unadvised_slabs). None while the region is empty or kept. */
	uint32_t unadvised;
	/* On 2 MiB pages: asked for them when mapped, and not yet taken off
	 * them so that a partly used slab's pages could go back (by its
	 * owner, while others read it). */
	std::atomic<bool> large_pages;
	/* Mapped asking for 2 MiB pages: whose emptied slabs went back to it
	 * unadvised while it was on them, and which is handed back whole
	 * when it empties. */
	bool mapped_large;
	/* Mapped in a process that had refused large pages (prctl): its
	 * pages are small whatever it asked for. */
	bool refused_large;
	/* A bit for each of its slabs that is a spare: set under keep_lock
	 * and region_lock, cleared under keep_lock as the spare leaves the
	 * reserve. Exact under keep_lock; under region_lock alone a bit may
	 * still show a spare that is leaving. None while the region is kept. */
	std::atomic<uint32_t> spared;
	long kept_at;     /* emptied and kept: since when (coarse ms) */
};

/* The bit of the slab at slab in r's masks (used, unadvised, spared). */
inline uint32_t slot_bit(const region *r, const void *slab)
{
	return 1u << (((const char *)slab - r->base) / SLAB_BYTES);
}

/* Whether r, on large pages, would hold nothing but spares, fewer than
 * its free slots, with only the slabs in held handed out: resident whole
 * for a few spares, it goes home with them instead (why, in slab_home).
 * Under region_lock; exact with keep_lock held too. */
inline bool only_few_spares(const region *r, uint32_t held)
{
	return r->large_pages.load(std::memory_order_relaxed) && held != 0 &&
	       (held & ~r->spared.load(std::memory_order_relaxed)) == 0 && 2 * __builtin_popcount(held) < (int)REGION_SLABS;
}

/* Whether the takes of a slab cut now from home (null: a block of the
 * system allocator's) ask a page ahead (slab_hdr::page_ahead). */
bool slab_asks_page_ahead(const region *home);

/* Guards the regions' list and their slab bits. */
extern pthread_mutex_t region_lock;
/* A slab's memory from a region (mapping a new one when none has room),
 * its region in *home; or a block of the system allocator's with a null
 * home, or null when neither can be had. */
char *slab_memory(region **home);
/* A slab that leaves its thread's lists for good: back to its region or to
 * the system allocator. A region that empties with it is offered to the
 * reserve (keep_region) and goes to the kernel when refused; one on large
 * pages that it leaves holding only a few spares (only_few_spares) takes
 * keep_lock and sends them home too. Any thread, holding no lock or
 * slab_lock, never keep_lock. */
void give_back(slab_hdr *s);
/* The same for a slab that the reserve gives back, under keep_lock: its
 * region goes to the kernel with its last slab. */
void give_back_for_good(slab_hdr *s);
/* The same for a spare the reserve's decay gives back, under keep_lock: a
 * region that empties with it is offered to the reserve
 * (keep_region_locked), whose regions decay after it. Without that, the
 * spares a pause of a few seconds took off emptied a region now and then,
 * which the next round mapped afresh. */
void give_back_decayed(slab_hdr *s);
/* The spares of r in mask (each with its bit in r->spared), off the
 * reserve and chained through next: a region on large pages that holds
 * nothing else empties with them (slab_home). With keep_lock and
 * region_lock held. */
slab_hdr *spares_leave_region_locked(region *r, uint32_t mask);
/* After what went back with keep_lock held outside the reserve's own
 * calls (slab_home's spares of a region): the reserve's next look. With
 * keep_lock held. */
void reserve_changed_locked();
/* An emptied region, off every list, back to the kernel. Any lock held or
 * none. */
void region_unmap(region *r);
/* Checks the regions with a free slab, and that the slab s (when given)
 * holds its region's bit; false with *why naming the first fault. Under
 * region_lock, taken here. */
bool validate_regions(const slab_hdr *s, const char **why) noexcept;
/* Whether no region with a free slab marks a spare unless it is among
 * homes up to end (sorted): the regions of the spares kept. With
 * keep_lock held; takes region_lock. */
bool validate_spared_regions(const region *const *homes, const region *const *end, const char **why) noexcept;
/* In a forked child: the large-page decision starts from what it holds. */
void regions_fork_child() noexcept;

/* ---- what is kept for reuse (keep.cpp) ---- */

/* Guards the spares, the kept large blocks, the bound of spares and the
 * reserve's due time (whose mirrors the calls read without it). */
extern pthread_mutex_t keep_lock;
/* An emptied slab, off its thread's lists: kept for reuse, or given back
 * at once when nothing may be kept (spare time 0) or the spares are at
 * their bound; kept while the reserve turns slabs away, in a region on
 * large pages that then holds only a few spares, it goes home with them.
 * Any thread, holding no lock or slab_lock; takes keep_lock, and gives
 * back what is due while it holds it. */
void keep_spare(slab_hdr *s);
/* The newest spare (the one most likely still in the caches), off the
 * reserve and the caller's, or null. Any thread, holding no lock; takes
 * keep_lock only while spares are counted. */
slab_hdr *take_spare();
/* A thread took a fresh slab (none was spare) while the process held this
 * many slabs besides the spares: within the reserve's time after slabs
 * went back (work done again), the reserve may keep as many spares (at
 * most SPARE_CEIL) and the regions they fill once they empty. Any thread,
 * holding no lock; takes keep_lock only to raise the bounds. */
void reserve_note_need(long held);
/* A thread ended whose heap held at most peak slabs: its work needs the
 * reserve no more. The bounds of spares and of kept regions fall by what
 * that work held, and what the reserve keeps past them goes back at once:
 * a dead thread's emptied slabs kept until some later call would be
 * memory of a thread that is gone. True when the bound of spares is then
 * at its floor. Any thread, holding no lock; takes keep_lock. */
bool reserve_thread_ended(long peak) noexcept;
/* At the floor, after a thread's end: the spares that no live thread
 * emptied go back too. With slab_lock held (heap_live_locked); takes
 * keep_lock. */
void reserve_drop_orphaned_spares() noexcept;
/* Whether id is a live heap's. With slab_lock held (slab.cpp). */
bool heap_live_locked(uint64_t id) noexcept;
/* A slab went back to its region with its pages taken at once, or a region
 * to the kernel: a fresh slab taken within the reserve's time after is a
 * need that came back. Any thread, any lock; a relaxed store. */
void reserve_note_return() noexcept;
/* The reserve's window by default, ms (why, in keep.cpp). */
constexpr long DECAY_MS = 60000;
/* The window over which the reserve decays (ms; 0 while nothing may be
 * kept), which is also how long a partly used slab's free pages stay
 * before they go back (DECAY_MS while nothing is kept). Any thread; a
 * relaxed read. */
long reserve_window() noexcept;
/* How long a gap between calls must be for the reserve's decay to take it
 * for a pause (ms), which it counts only once the calls after it have
 * drawn nothing (keep.cpp). Any thread; a relaxed read. */
long reserve_pause() noexcept;
/* Whether the reserve may keep an emptied region (the process has held
 * slabs of late): a slab given back to a region then hands its pages back
 * lazily. Any thread; a relaxed read. */
bool reserve_follows_need() noexcept;
/* A region whose last slab went back, off the list of regions with room:
 * kept whole for the next slabs, as it is until the decay unmaps it (true), or
 * refused (false: past the kept regions' bound, or nothing may be kept),
 * when the caller unmaps it. Any thread, holding no lock or slab_lock;
 * takes keep_lock. */
bool keep_region(region *r);
/* keep_region with keep_lock held. */
bool keep_region_locked(region *r);
/* The newest kept region, off the reserve, its slabs all free; or null.
 * Any thread, holding no lock; takes keep_lock only while regions are
 * kept. */
region *take_kept_region();
/* In a forked child, with keep_lock held and region_lock free: gives back
 * what the parent kept, and the bounds of spares and regions start from
 * their least. */
void keep_fork_child();

} // namespace korvi::hpool

#endif
