/* The 2 MiB regions that slabs are cut from: mapping them from the kernel,
 * handing out and taking back their slabs, whether a new one asks for
 * large pages, and the page advice for large pool blocks. */
#include "hpool/slab_shared.h"

#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>

namespace korvi::hpool {

pthread_mutex_t region_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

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
 * back, when the region is offered to the reserve (keep.cpp), and goes back
 * to the kernel when the reserve has no room for it. */
static_assert(REGION_SLABS == 32, "a region's slabs are the bits of one word");

region *open_regions; /* regions with a free slab (under region_lock) */

struct region_guard {
	region_guard() { lock_allocator(&region_lock); }
	~region_guard() { pthread_mutex_unlock(&region_lock); }
	region_guard(const region_guard &) = delete;
	region_guard &operator=(const region_guard &) = delete;
};

/* The most slabs the allocator has held at once (sampled as it maps a
 * region). A process that has held a large tree's slabs makes such trees
 * again: the small reserve gives most of their regions back, and the
 * next tree's regions are on large pages from the start (faulting in a
 * tree of a million chunks on small pages took several times as long). A
 * forked child starts from what it holds. Read and raised without a lock
 * by any thread that maps a region: a raise lost to another thread's only
 * puts the large-page advice off to a later region. */
std::atomic<long> slabs_peak{0};

/* Regions mapped from the kernel so far, and of them still mapped, for
 * the tests. */
std::atomic<long> regions_mapped{0};
std::atomic<long> regions_held{0};

/* Whether a new region asks for 2 MiB pages: where one such page costs
 * under about 3% of what the process already holds. A tree of a million
 * 64-byte chunks spans 32,000 small pages, and on large pages making and
 * freeing it took a fifth less time; a process of a few MiB that asked for
 * them held a whole 2 MiB page for its first few chunks. */

bool large_pages_fit()
{
	constexpr size_t FIT = 32 * LARGE_PAGE_BYTES;
	/* The slabs the allocator holds, counted as it maps them: the
	 * process's own figure would be a file to read inside an allocation,
	 * which a sandbox that refuses opening files forbids. */
	const long now = slab_count.load(std::memory_order_relaxed);
	long peak = slabs_peak.load(std::memory_order_relaxed);
	if (now > peak) {
		slabs_peak.store(now, std::memory_order_relaxed);
		peak = now;
	}
	return (size_t)peak * SLAB_BYTES >= FIT;
}

/* The pages of r's slabs in mask back to the kernel with the advice
 * given, a run of neighbours in one call; the slabs are no one's
 * meanwhile. */
void advise_run(region *r, uint32_t mask, int advice)
{
	for_each_run(mask, [r, advice](unsigned i, unsigned n) {
		(void)madvise(r->base + (size_t)i * SLAB_BYTES, (size_t)n * SLAB_BYTES, advice);
	});
}

/* The same lazily (the kernel takes them when it runs short). */
void advise_slabs(region *r, uint32_t mask)
{
#ifdef MADV_FREE
	advise_run(r, mask, MADV_FREE);
#else
	(void)r;
	(void)mask;
#endif
}

/* A free slab of r, marked taken. Called with region_lock held. */
char *region_slot(region *r)
{
	KORVI_ASSERT(r->used != ~0u);
	const unsigned i = (unsigned)__builtin_ctz(~r->used);
	r->used |= 1u << i;
	if (r->unadvised & (1u << i)) {
		/* taken again before its advice: its pages stay */
		r->unadvised &= ~(1u << i);
		unadvised_slabs.fetch_sub(1, std::memory_order_relaxed);
	}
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
		// base is raw rounded up, within the span with a region after it
		if (base != raw) {
			munmap(raw, (uintptr_t)base - (uintptr_t)raw);
		}
		if (raw + span != base + REGION_BYTES) {
			munmap(base + REGION_BYTES, (uintptr_t)(raw + span) - (uintptr_t)(base + REGION_BYTES));
		}
	}
	advise_pages(base, REGION_BYTES, !large_pages);
	return base;
}

/* The process's refusal of large pages (prctl): above 0 where it refused
 * them, whose pages are then small whatever a region asks for; below 0
 * where the kernel cannot say. */
int large_pages_refused()
{
#ifdef PR_GET_THP_DISABLE
	return prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
#else
	return 0;
#endif
}

/* A kept region mapped on small pages, taken once new regions ask for
 * large ones: its pages go and it asks for large pages, as a region mapped
 * now would. It was mapped while the process was small and would
 * otherwise stay on small pages for as long as the reserve keeps it: in
 * rounds of a million 64-byte chunks some 40% of the tree lay on such
 * regions, and each round took 1.6-2.0x mimalloc's time against 1.1-1.2x
 * with the whole tree on large pages. The region holds nothing, so no
 * large page is rebuilt under live chunks; one split to hand back a
 * partly used slab's pages (mapped large) stays as it is. Not where the
 * process refused large pages, whose pages would come back one fault
 * each. The region is no one's (off the reserve, not yet open). */
void onto_large_pages(region *r)
{
#if defined(MADV_HUGEPAGE) && defined(PR_GET_THP_DISABLE)
	if (r->mapped_large || large_pages_refused() != 0) {
		return;
	}
	if (madvise(r->base, REGION_BYTES, MADV_HUGEPAGE) != 0) {
		return;
	}
	if (madvise(r->base, REGION_BYTES, MADV_DONTNEED) != 0) {
		(void)madvise(r->base, REGION_BYTES, MADV_NOHUGEPAGE);
		return;
	}
	r->large_pages.store(true, std::memory_order_relaxed);
	r->mapped_large = true;
#else
	(void)r;
#endif
}

} // namespace

/* Where the slab lies on small pages and the process is as large as new
 * regions ask for large pages: a tree that spans more pages than the TLB
 * holds. A small process's trees, on small pages, made and freed in
 * short rounds from the class's one slab, took 6-7% longer with the
 * asking, which helped them nothing. */
bool slab_asks_page_ahead(const region *home)
{
	const bool small = home == nullptr || !home->large_pages.load(std::memory_order_relaxed) || home->refused_large;
	return small && large_pages_fit();
}

void regions_fork_child() noexcept
{
	slabs_peak.store(slab_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

/* A slab's worth of memory and the region it belongs to (null: a block of
 * the system allocator's, when no region could be mapped); null when there
 * is no memory at all. A region with room goes first, then one the reserve
 * kept, whose pages are likelier in memory than a new one's. */
/* A slot's memory marked in use as far as it is mapped in: a region on
 * large pages is whole once its first byte is, one on small pages from the
 * slot's start on (its pages are new or were given back). */
static char *marked(char *slot, const region *r)
{
	((slab_hdr *)slot)->touched = r->large_pages ? slot + SLAB_BYTES : slot;
	return slot;
}

char *slab_memory(region **home)
{
	{
		region_guard g;
		if (open_regions != nullptr) {
			*home = open_regions;
			return marked(region_slot(open_regions), open_regions);
		}
	}
	if (region *kept = take_kept_region()) {
		if (!kept->large_pages.load(std::memory_order_relaxed) && large_pages_fit()) {
			onto_large_pages(kept);
		}
		region_guard g;
		list_push(open_regions, kept);
		*home = kept;
		return marked(region_slot(kept), kept);
	}
	const bool large_pages = large_pages_fit();
	char *base = map_region(large_pages);
	region *r = base != nullptr ? (region *)malloc(sizeof(region)) : nullptr;
	if (r == nullptr) {
		if (base != nullptr) {
			munmap(base, REGION_BYTES);
		}
		*home = nullptr;
		char *raw = (char *)malloc(SLAB_BYTES);
		if (raw != nullptr) {
			((slab_hdr *)raw)->touched = raw;
		}
		return raw;
	}
	r->base = base;
	r->used = 0;
	r->unadvised = 0;
	r->spared.store(0, std::memory_order_relaxed);
	r->large_pages.store(large_pages, std::memory_order_relaxed);
	r->mapped_large = large_pages;
	r->refused_large = large_pages_refused() > 0;
	regions_mapped.fetch_add(1, std::memory_order_relaxed);
	regions_held.fetch_add(1, std::memory_order_relaxed);
	region_guard g;
	list_push(open_regions, r);
	*home = r;
	return marked(region_slot(r), r);
}

namespace {

/* Whether a region that empties may be kept: by give_back (keep_lock
 * free), by give_back_decayed (keep_lock held), or not (give_back_for_good). */
enum class region_fate { keep, keep_locked, unmap };

void slab_home(slab_hdr *s, region_fate fate)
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
	 * region on large pages is one of a large process's. While the
	 * reserve follows a large need, the slab is likely taken again soon
	 * (the region's free slots go first), and its pages go back lazily:
	 * the kernel takes them only when it runs short, and a reuse before
	 * that costs no fault. A tree of a million 64-byte chunks made again
	 * and again otherwise faulted in, each round, the small pages of the
	 * region where the reserve's bound cut it, some 500 faults. */
	bool defer = false;
	if (!r->large_pages) {
#ifdef MADV_FREE
		const int advice = reserve_follows_need() ? MADV_FREE : MADV_DONTNEED;
		/* what the decay sends home has been unused through it */
		defer = advice == MADV_FREE && fate == region_fate::keep;
#else
		const int advice = MADV_DONTNEED;
#endif
		if (!defer) {
			(void)madvise(s, SLAB_BYTES, advice);
		}
		if (advice == MADV_DONTNEED) {
			reserve_note_return();
		}
	}
	/* A region on large pages stays resident whole while any slab of
	 * it is held, and spares that outlive the rest of it would keep it
	 * so: 16 threads that made and freed trees again and again left
	 * their 1,152 spares over some 135 regions, 270 MiB resident where
	 * the reserve's bounds say 72 MiB of spares and 64 kept regions. So
	 * a slab that leaves such a region holding only spares, fewer than
	 * its free slots, takes them home with it: the region empties and
	 * goes the way an emptied region goes (kept within the regions'
	 * bound, else to the kernel). A region mostly of spares
	 * stays: its spares are most of what it holds. That needs keep_lock,
	 * taken before region_lock; the region is ours (this slab's bit)
	 * until the bit is cleared, so the look is made again with it. A
	 * slab whose advice waits is the reserve's too: keep_lock is taken
	 * first, and the reserve's next look made due under it, so that no
	 * one who holds it sees the slab counted and nothing due. */
	const uint32_t bit = slot_bit(r, s);
	bool keep_held = fate != region_fate::keep, took_keep = false;
	if (defer && !keep_held) {
		lock_allocator(&keep_lock);
		keep_held = took_keep = true;
	}
	bool empty;
	slab_hdr *thin = nullptr;
	for (;;) {
		lock_allocator(&region_lock);
		KORVI_ASSERT((r->used & bit) != 0);
		const uint32_t left = r->used & ~bit;
		const bool only_spares = only_few_spares(r, left);
		if (only_spares && !keep_held) {
			pthread_mutex_unlock(&region_lock);
			lock_allocator(&keep_lock);
			keep_held = took_keep = true;
			continue;
		}
		if (r->used == ~0u) {
			list_push(open_regions, r);
		}
		r->used = left;
		if (defer) {
			r->unadvised |= bit;
			unadvised_slabs.fetch_add(1, std::memory_order_relaxed);
		}
		empty = r->used == 0;
		if (empty) {
			/* the slabs whose advice waited go with the region:
			 * kept, it stays as it is until the decay unmaps it */
			list_unlink(open_regions, r);
			unadvised_slabs.fetch_sub(__builtin_popcount(r->unadvised), std::memory_order_relaxed);
			r->unadvised = 0;
		} else if (only_spares) {
			/* exact: keep_lock is held */
			thin = spares_leave_region_locked(r, left);
		}
		pthread_mutex_unlock(&region_lock);
		break;
	}
	if (took_keep && fate == region_fate::keep) {
		fate = region_fate::keep_locked;
	}
	if (empty) {
		const bool kept = fate == region_fate::keep          ? keep_region(r)
		                  : fate == region_fate::keep_locked ? keep_region_locked(r)
		                                                     : false;
		if (!kept) {
			reserve_note_return();
			region_unmap(r);
		}
	}
	/* the last of them empties the region */
	while (thin != nullptr) {
		slab_hdr *next = thin->next;
		slab_home(thin, fate);
		thin = next;
	}
	if (took_keep) {
		reserve_changed_locked();
		pthread_mutex_unlock(&keep_lock);
	}
}

} // namespace

std::atomic<long> unadvised_slabs{0};

void advise_deferred() noexcept
{
	/* Under region_lock, so that no slab of the advice is taken while its
	 * pages go: a take waits for the calls, a few once the window ends. */
	region_guard g;
	for (region *r = open_regions; r != nullptr; r = r->next) {
		if (r->unadvised != 0) {
			advise_slabs(r, r->unadvised);
			unadvised_slabs.fetch_sub(__builtin_popcount(r->unadvised), std::memory_order_relaxed);
			r->unadvised = 0;
		}
	}
}

void give_back(slab_hdr *s)
{
	slab_home(s, region_fate::keep);
}

void give_back_decayed(slab_hdr *s)
{
	slab_home(s, region_fate::keep_locked);
}

void give_back_for_good(slab_hdr *s)
{
	slab_home(s, region_fate::unmap);
}

void region_unmap(region *r)
{
	regions_held.fetch_sub(1, std::memory_order_relaxed);
	munmap(r->base, REGION_BYTES);
	free(r);
}

long test_regions_mapped() noexcept
{
	return regions_mapped.load(std::memory_order_relaxed);
}

long test_regions_held() noexcept
{
	return regions_held.load(std::memory_order_relaxed);
}

bool validate_regions(const slab_hdr *s, const char **why) noexcept
{
	auto fail = [why](const char *what) {
		if (why != nullptr) {
			*why = what;
		}
		return false;
	};
	region_guard g;
	size_t n = 0;
	long unadvised = 0;
	for (const region *r = open_regions; r != nullptr; r = r->next) {
		unadvised += __builtin_popcount(r->unadvised);
		/* more than the address space holds: a loop */
		if (++n > ((size_t)1 << 30) / REGION_SLABS) {
			return fail("regions' list loops");
		}
		if (((uintptr_t)r->base & (REGION_BYTES - 1)) != 0) {
			return fail("region off its 2 MiB boundary");
		}
		if (r->used == ~0u) {
			return fail("full region on the list of regions with room");
		}
		if (r->used == 0) {
			return fail("region with no slab still held");
		}
		if ((r->unadvised & r->used) != 0) {
			return fail("slab held with its advice still due");
		}
		if ((r->spared.load(std::memory_order_relaxed) & ~r->used) != 0) {
			return fail("spare marked in a free slot");
		}
		if ((r->prev == nullptr) != (r == open_regions) || (r->next != nullptr && r->next->prev != r)) {
			return fail("regions' list links broken");
		}
	}
	if (unadvised != unadvised_slabs.load(std::memory_order_relaxed)) {
		return fail("count of slabs whose advice is due astray");
	}
	if (s != nullptr && s->home != nullptr) {
		const region *r = s->home;
		const uintptr_t at = (uintptr_t)s - (uintptr_t)r->base;
		if (at >= REGION_BYTES || at % SLAB_BYTES != 0) {
			return fail("slab outside its region");
		}
		if ((r->used & (1u << (at / SLAB_BYTES))) == 0) {
			return fail("slab held but free in its region");
		}
	}
	return true;
}

bool validate_spared_regions(const region *const *homes, const region *const *end, const char **why) noexcept
{
	region_guard g;
	for (const region *r = open_regions; r != nullptr; r = r->next) {
		if (r->spared.load(std::memory_order_relaxed) != 0 && !std::binary_search(homes, end, r)) {
			if (why != nullptr) {
				*why = "a region marks a spare it does not keep";
			}
			return false;
		}
	}
	return true;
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


} // namespace korvi::hpool
