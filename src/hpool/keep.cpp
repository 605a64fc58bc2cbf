/* What is kept for reuse, process-wide: a reserve of emptied slabs (the
 * spares), of regions whose slabs all went back, and of released large
 * blocks. Nothing of it runs on a thread of its own: what the reserve
 * holds past its floor decays, a little more at each call into the
 * allocator of any thread the longer the reserve goes undrawn on, what it
 * has no room for goes back at once, and all of it goes back when the
 * library is unloaded. */
#include "hpool/slab_shared.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace korvi::hpool {

/* Mirrors of the reserve's state for the calls that look at it without
 * keep_lock: written only under it, read relaxed by anyone. */
std::atomic<unsigned> large_kept_count{0};
std::atomic<long> kept_region_count{0};
std::atomic<long> reserve_due{NOTHING_DUE};
pthread_mutex_t keep_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<long> clock_skew{0};

namespace {

/* The window over which what the reserve holds past its floor decays
 * once nothing draws on it: a share of what it held at the last draw, the
 * rest back to the kernel, falling along a smooth step from all of it to
 * none at the window's end (the floor goes too then). The step starts
 * flat, so work that pauses a few seconds between rounds finds nearly all
 * of its slabs again: with the reserve given back whole after 2 s, a tree
 * of 10^5 chunks every 2.1 s faulted 2,636 times a round at 18x
 * mimalloc's time; a round every 10 s finds 93% of what the reserve held
 * past its floor, the rest of it lazily freed pages taken again without a
 * fault (what goes first are spares, whose regions stay). Its middle is
 * steep, so a process that stops working holds half of it after 30 s and
 * none after a minute. Only the allocator's calls move it (no thread of
 * ours runs it): a process that makes no call keeps the reserve as it
 * was, and its first call gives back what the time since took off.
 * Written under keep_lock (the tests' hook, the unload: 0 keeps nothing
 * from then on), read relaxed. */
std::atomic<long> spare_ms{DECAY_MS};

/* What is kept, under keep_lock: emptied slabs and emptied regions (each
 * list newest first, each with the time it was kept) and released large
 * blocks (oldest first). keep_lock is
 * taken alone or inside slab_lock (a slab emptied by a drain of remote
 * blocks is kept while the drain holds that); region_lock is taken inside
 * it, when a spare goes back to its region and by the validator. What goes
 * back leaves the reserve under the lock, so that a fork never sees memory
 * that is neither kept nor returned. */
slab_hdr *spares;
long spares_oldest_at; /* spared_at of the last spare on the list, while there is one */
region *kept_regions;  /* linked by next; kept_region_count of them */
long regions_oldest_at; /* kept_at of the last kept region, while there is one */
kept_block large[LARGE_KEPT];
unsigned large_n;     /* blocks in large[], at most LARGE_KEPT */
size_t large_bytes;   /* their usable bytes, at most LARGE_KEPT_BYTES */

constexpr long NEVER = LONG_MIN / 2;
/* When slabs or regions were last drawn on (a spare or a kept region
 * taken, or the bounds raised by a need), and the bounds of spares and
 * regions then: the peak their decay starts from. Under keep_lock. */
long drawn_at = NEVER;
/* Whether an emptied slab was turned away for the bound of spares since
 * the reserve's last look (give_back_due_locked, every sixty-fourth of
 * the window at most while it holds anything): the reserve overflows,
 * and a spare that joins a region holding nothing else but a few spares
 * goes home with them (keep_spare). Work whose spares all fit, round
 * after round, keeps them where they lie. Under keep_lock. */
bool spares_turned_away;
long spare_peak = SPARE_MIN;
long region_peak = 0;
/* The same for the large blocks (one kept or taken), and the blocks
 * then. Under keep_lock. */
long large_drawn_at = NEVER;
long large_peak;

/* How long the reserve has gone undrawn on, as its decay counts it: the
 * time from look to look while calls come, but a pause between calls
 * (longer than PAUSE_STEPS steps of the decay) only once the calls after
 * it, up to the next pause, have drawn nothing either. The first call
 * after a pause does not know whether the process stopped using the
 * memory or the next round is about to take it: counted at once, a round
 * of a tree of 10^5 chunks every 60 s found nothing kept and faulted its
 * slabs in afresh (3,144 faults, 21x mimalloc's time), and one every 30 s
 * half of it. Work that pauses between rounds draws in each round, and
 * keeps what its rounds take whatever the pause; memory that a round
 * leaves unused goes back at the next pause's call, so a process that
 * calls rarely gives back what it no longer uses by its second call.
 * Under keep_lock. */
struct undrawn {
	long counted = 0; /* ms */
	long pending = 0; /* the last pause, ms: counted at the next, when nothing drew between */
};
constexpr long PAUSE_STEPS = 4;
undrawn slabs_undrawn, large_undrawn;
/* The reserve's last look (give_back_due_locked), or NEVER while it held
 * nothing since. Under keep_lock. */
long last_look = NEVER;

/* Each count stops at the window, past which the decay keeps nothing. */
void count_look(undrawn &u, long since, long pause, long window)
{
	const long at_most = window > since ? since : window;
	if (at_most <= pause) {
		u.counted += at_most;
	} else {
		u.counted += u.pending;
		u.pending = at_most;
	}
	u.counted = u.counted < window ? u.counted : window;
}

/* How long what was drawn at drawn_at has gone undrawn on (past any
 * window when nothing has been drawn). */
long undrawn_for(long drawn_at_ms, const undrawn &u)
{
	return drawn_at_ms == NEVER ? LONG_MAX / 4 : u.counted;
}

/* How many spares the reserve may hold now, between SPARE_MIN and
 * SPARE_CEIL: what recent work needed. Raised (reserve_note_need) when a
 * thread takes a fresh slab within the window after slabs went back
 * (work done again), to the slabs the process then holds; lowered by the
 * decay from its peak (give_back_due_locked), and by what an ending
 * thread held at its most. Changed under keep_lock, read relaxed
 * by the raise's first look. spare_count never passes it. */
std::atomic<long> spare_bound{SPARE_MIN};

/* How many emptied regions the reserve may keep now, between 0 and
 * REGIONS_KEPT_CEIL: as many as the slabs recent work held fill. Raised
 * with the bound of spares, lowered by the decay from its peak. Changed under keep_lock, read relaxed by the first looks of
 * the raise and of keep_region. kept_region_count never passes it. */
std::atomic<long> region_bound{0};

/* When a slab last went back with its pages taken at once, or a region to
 * the kernel (coarse ms; long ago: none since the reserve started afresh).
 * Any thread, relaxed. */
std::atomic<long> slabs_returned_at{NEVER};

/* The same for large blocks: when one last went back to the system
 * allocator, and when a large chunk was last asked for within the
 * window after that (or took a kept block). A released large block is
 * kept only within the window after such an ask: a
 * stream of buffers asks again, and a large tree freed once gives its
 * buffers back at once. Any thread, relaxed. */
std::atomic<long> large_returned_at{NEVER};
std::atomic<long> large_asked_at{NEVER};

struct keep_guard {
	keep_guard() { lock_allocator(&keep_lock); }
	~keep_guard() { pthread_mutex_unlock(&keep_lock); }
	keep_guard(const keep_guard &) = delete;
	keep_guard &operator=(const keep_guard &) = delete;
};

/* Under keep_lock. */
bool nothing_kept()
{
	return spares == nullptr && kept_regions == nullptr && large_n == 0;
}

/* Whether a slab's advice waits for the decay (unadvised_slabs). Under
 * keep_lock the count only falls meanwhile: a slab joins it under
 * keep_lock, and leaves it when taken again under region_lock alone. */
bool advice_waits()
{
	return unadvised_slabs.load(std::memory_order_relaxed) != 0;
}

/* Whether the reserve has nothing a look of it would come to. Under
 * keep_lock. */
bool nothing_due()
{
	return nothing_kept() && !advice_waits();
}

/* The share of a peak the reserve still holds after idle ms undrawn on:
 * 1 - smoothstep(idle / window). */
double kept_share(long idle, long window)
{
	if (idle <= 0) {
		return 1;
	}
	if (idle >= window) {
		return 0;
	}
	const double x = (double)idle / (double)window;
	return 1 - x * x * (3 - 2 * x);
}

/* least + what the peak holds past it, times share, rounded up: the decay
 * takes whole pieces only once their share is gone. */
long decayed(long peak, long least, double share)
{
	if (peak <= least)
		return least;
	// share is a fraction of 0 to 1, so the product stays within what the
	// peak holds past least; a share outside it keeps the peak
	long part = 0;
	if (!korvi::narrow_to(std::ceil((double)(peak - least) * share), &part) || part < 0 || part > peak - least)
		return peak;
	return least + part;
}

/* How often a call looks again while something is kept: the decay moves
 * in steps of a sixty-fourth of its window. */
long decay_step(long window)
{
	return window / 64 > 0 ? window / 64 : 1;
}

/* The time of the next look, for the check every call makes. Under
 * keep_lock, after each change of the lists. */
void set_due()
{
	KORVI_ASSERT(spare_count.load(std::memory_order_relaxed) <= spare_bound.load(std::memory_order_relaxed));
	KORVI_ASSERT(spare_bound.load(std::memory_order_relaxed) <= SPARE_CEIL);
	KORVI_ASSERT(kept_region_count.load(std::memory_order_relaxed) <= region_bound.load(std::memory_order_relaxed));
	KORVI_ASSERT(region_bound.load(std::memory_order_relaxed) <= REGIONS_KEPT_CEIL);
	KORVI_ASSERT(large_n <= LARGE_KEPT && large_bytes <= LARGE_KEPT_BYTES);
	const long window = spare_ms.load(std::memory_order_relaxed);
	if (nothing_due()) {
		last_look = NEVER;
	} else if (last_look == NEVER) {
		last_look = now_ms();
	}
	reserve_due.store(nothing_due() ? NOTHING_DUE : now_ms() + decay_step(window), std::memory_order_relaxed);
}

/* The newest entries of a kept list (count of them) past the first keep,
 * cut off the list and returned, null-terminated. Everything kept has gone
 * unused as long as the reserve (the decay follows its last draw, not each
 * entry's age), and the walk from the newest end costs only what goes: from
 * the oldest it crossed the whole list, a miss of the cache for each of
 * some 2,000 spares at every step of the decay. The oldest, when it stays,
 * keeps its time. */
template <class T> T *cut_newest(T *&list, long count, long keep)
{
	if (count <= keep) {
		return nullptr;
	}
	T *due = list, *last = nullptr;
	for (long n = count - keep; n > 0 && list != nullptr; n--) {
		last = list;
		list = list->next;
	}
	if (last != nullptr) {
		last->next = nullptr;
	}
	if (list != nullptr) {
		list->prev = nullptr;
	}
	return due;
}

/* e at the head of a list kept newest first, stamped now. The spares'
 * list is linked both ways, so that a region's spares leave it wherever
 * they lie (spares_leave_region_locked). */
template <class T> void push_kept(T *&list, long T::*at, long &oldest, T *e)
{
	e->*at = now_ms();
	if (list == nullptr) {
		oldest = e->*at;
	} else {
		list->prev = e;
	}
	e->prev = nullptr;
	e->next = list;
	list = e;
}

/* The bit of spare s in its region (0 for a block of the system
 * allocator's). */
uint32_t spare_bit(const slab_hdr *s)
{
	return s->home == nullptr ? 0 : slot_bit(s->home, s);
}

/* s, off the spares' list, is no longer a spare of its region. Under
 * keep_lock. */
void spare_unmark(slab_hdr *s)
{
	if (s->home != nullptr) {
		s->home->spared.fetch_and(~spare_bit(s), std::memory_order_relaxed);
	}
}

/* s off the spares' list, wherever it lies. Under keep_lock. */
void spare_unlink(slab_hdr *s)
{
	if (s->next == nullptr && s->prev != nullptr) {
		spares_oldest_at = s->prev->spared_at;
	}
	list_unlink(spares, s);
	spare_count.fetch_sub(1, std::memory_order_relaxed);
	spare_unmark(s);
}

/* A bound and its peak lowered by what no longer needs them (an ended
 * thread's work), not below least. */
void lower_bound(std::atomic<long> &bound, long &peak, long by, long least)
{
	const long b = bound.load(std::memory_order_relaxed) - by;
	bound.store(b > least ? b : least, std::memory_order_relaxed);
	peak = peak - by > least ? peak - by : least;
}

/* Gives back what the decay has taken off since the reserve was last
 * drawn on (with all: everything, and the bounds of spares and regions
 * start again from their least); the oldest go first. Under keep_lock:
 * give_back_for_good takes region_lock inside it, and free the system
 * allocator's own lock, neither of which calls back. */
void give_back_due_locked(bool all)
{
	const long now = now_ms(), window = spare_ms.load(std::memory_order_relaxed);
	const long since = last_look == NEVER ? 0 : now - last_look;
	last_look = now;
	count_look(slabs_undrawn, since, PAUSE_STEPS * decay_step(window), window);
	count_look(large_undrawn, since, PAUSE_STEPS * decay_step(window), window);
	const long idle = undrawn_for(drawn_at, slabs_undrawn);
	spares_turned_away = false;
	const double share = all ? 0 : kept_share(idle, window);
	spare_bound.store(decayed(spare_peak, SPARE_MIN, share), std::memory_order_relaxed);
	region_bound.store(decayed(region_peak, 0, share), std::memory_order_relaxed);
	/* past the window the floor goes too */
	const long spares_kept = all || idle >= window ? 0 : spare_bound.load(std::memory_order_relaxed);
	slab_hdr *due_spares = cut_newest(spares, spare_count.load(std::memory_order_relaxed), spares_kept);
	/* all of them leave their regions' spares before the first goes
	 * back: one that empties a region of large pages sends that region's
	 * other spares home too, and those must be the list's */
	for (slab_hdr *s = due_spares; s != nullptr; s = s->next) {
		spare_unmark(s);
	}
	for (slab_hdr *s = due_spares; s != nullptr;) {
		slab_hdr *next = s->next;
		spare_count.fetch_sub(1, std::memory_order_relaxed);
		if (all) {
			give_back_for_good(s);
		} else {
			give_back_decayed(s);
		}
		s = next;
	}
	for (region *r = cut_newest(kept_regions, kept_region_count.load(std::memory_order_relaxed),
	                            region_bound.load(std::memory_order_relaxed));
	     r != nullptr;) {
		region *next = r->next;
		kept_region_count.fetch_sub(1, std::memory_order_relaxed);
		region_unmap(r);
		r = next;
	}
	/* The slabs that went home keeping their pages get the lazy advice
	 * once the reserve has gone unused through the window: periodic work
	 * finds them as it left them. Given a share at each look, as the
	 * spares go, the advice of a few of them cost the first call after a
	 * pause of 10 s (a tree of 1,000 chunks) as much again as its work. */
	if ((all || idle >= window) && advice_waits()) {
		advise_deferred();
	}
	if (all) {
		spare_peak = SPARE_MIN;
		region_peak = 0;
		drawn_at = NEVER;
		large_peak = 0;
		large_drawn_at = NEVER;
		slabs_undrawn = {};
		large_undrawn = {};
		last_look = NEVER;
		slabs_returned_at.store(NEVER, std::memory_order_relaxed);
		large_returned_at.store(NEVER, std::memory_order_relaxed);
		large_asked_at.store(NEVER, std::memory_order_relaxed);
	}
	const double large_share = all ? 0 : kept_share(undrawn_for(large_drawn_at, large_undrawn), window);
	const long large_kept = decayed(large_peak, 0, large_share);
	unsigned due = 0;
	while (due < large_n && (long)(large_n - due) > large_kept) {
		large_bytes -= large[due].cap;
		free(large[due].block);
		due++;
	}
	KORVI_BOUND(due <= large_n);
	memmove(&large[0], &large[due], (large_n - due) * sizeof(kept_block));
	large_n -= due;
	large_kept_count.store(large_n, std::memory_order_relaxed);
	set_due();
}

/* give_back_due_locked once the next look is due: what each lock of the
 * reserve's paths costs is then one read of the coarse clock. Under
 * keep_lock. */
void poll_locked()
{
	if (now_ms() >= reserve_due.load(std::memory_order_relaxed)) {
		give_back_due_locked(false);
	}
}

/* Slabs or regions taken from the reserve, or its bounds raised: the
 * decay starts again from the bounds as they are now. Under keep_lock,
 * the caller having given back what the decay took off until now
 * (poll_locked): a look after would apply the old decay to the new
 * bounds. */
void note_drawn()
{
	drawn_at = now_ms();
	slabs_undrawn = {};
	spare_peak = spare_bound.load(std::memory_order_relaxed);
	region_peak = region_bound.load(std::memory_order_relaxed);
}

/* The same for the large blocks, kept or taken: the decay starts from
 * those held now. Under keep_lock, after poll_locked. */
void note_large_drawn()
{
	const long now = now_ms(), window = spare_ms.load(std::memory_order_relaxed);
	const long held = decayed(large_peak, 0, kept_share(undrawn_for(large_drawn_at, large_undrawn), window));
	large_drawn_at = now;
	large_undrawn = {};
	large_peak = held > (long)large_n ? held : (long)large_n;
}

/* At unload (dlclose) and at exit: the reserve lives in the library's
 * static data, and a library loaded and unloaded again and again would
 * lose all it held each time. Nothing is kept after it: a release that
 * runs later (another library's destructor, a thread still at work at
 * exit) gives its memory back at once. */
__attribute__((destructor)) void reserve_unload()
{
	keep_guard g;
	spare_ms.store(0, std::memory_order_relaxed);
	give_back_due_locked(true);
}

} // namespace

void reserve_return_due() noexcept
{
	keep_guard g;
	poll_locked();
}

void reserve_note_return() noexcept
{
	slabs_returned_at.store(now_ms(), std::memory_order_relaxed);
}

void reserve_note_need(long held)
{
	if (held <= 0) {
		return;
	}
	/* The reserve follows the need, at every size, once the process asks
	 * again for slabs it gave back within the reserve's time: work done
	 * again. A tree of a few thousand chunks made and freed again and
	 * again spans more slabs than the least bound of spares, and without
	 * a region kept (and the slabs past the spares handed back lazily,
	 * which a kept region makes them) it faulted in those slabs afresh
	 * each round (192 faults a round at 10,000 chunks); handed back
	 * lazily past the least spares, its slabs were written again each
	 * round, every page's first write a walk of the page tables, and it
	 * ran at 1.6-1.7x mimalloc's time at 10,000 and 30,000 chunks. Work
	 * done once gives its slabs back at once, whatever its size (once
	 * within the decay's window: work that comes back every few seconds
	 * is work done again): a tree
	 * of a million chunks made once and freed kept 72 MiB of spares and
	 * 128 MiB of regions in a process that then idled (a forked child's
	 * 1 MiB grew its resident set by 1.56 MiB more, kept lazily). Such
	 * work done again maps its slabs afresh once, in its second round. */
	if (now_ms() - slabs_returned_at.load(std::memory_order_relaxed) >= spare_ms.load(std::memory_order_relaxed)) {
		return;
	}
	const long spares = held < SPARE_CEIL ? held : SPARE_CEIL;
	const long filled = (held + REGION_SLABS - 1) / REGION_SLABS;
	const long regions = filled < REGIONS_KEPT_CEIL ? filled : REGIONS_KEPT_CEIL;
	if (spares <= spare_bound.load(std::memory_order_relaxed) &&
	    regions <= region_bound.load(std::memory_order_relaxed)) {
		return;
	}
	keep_guard g;
	poll_locked();
	if (spares > spare_bound.load(std::memory_order_relaxed)) {
		spare_bound.store(spares, std::memory_order_relaxed);
	}
	if (regions > region_bound.load(std::memory_order_relaxed)) {
		region_bound.store(regions, std::memory_order_relaxed);
	}
	note_drawn();
}

bool reserve_thread_ended(long peak) noexcept
{
	if (peak <= 0) {
		return false;
	}
	keep_guard g;
	lower_bound(spare_bound, spare_peak, peak, SPARE_MIN);
	lower_bound(region_bound, region_peak, (peak + REGION_SLABS - 1) / REGION_SLABS, 0);
	/* the newest go: what the ended thread's work emptied last */
	while (spares != nullptr &&
	       spare_count.load(std::memory_order_relaxed) > spare_bound.load(std::memory_order_relaxed)) {
		slab_hdr *s = spares;
		spare_unlink(s);
		give_back_for_good(s);
	}
	while (kept_regions != nullptr &&
	       kept_region_count.load(std::memory_order_relaxed) > region_bound.load(std::memory_order_relaxed)) {
		region *r = kept_regions;
		kept_regions = r->next;
		kept_region_count.fetch_sub(1, std::memory_order_relaxed);
		region_unmap(r);
	}
	set_due();
	return spare_bound.load(std::memory_order_relaxed) == SPARE_MIN;
}

void reserve_drop_orphaned_spares() noexcept
{
	/* 32 rounds of 8 threads that each made and freed 50,000 chunks and
	 * ended left the floor's 8 spares, emptied by threads gone, in regions
	 * of large pages that held nothing else: 4-12 MiB resident for 512 KiB
	 * (2.2x glibc's resident set afterwards, 3-5x by the cgroup). A live
	 * thread's own spares stay (a spare keeps the owner that emptied it):
	 * its small trees made again and again take them. */
	keep_guard g;
	/* off the list first, then back: one that empties a region sends the
	 * region's other spares home too, off the list as the walk goes */
	slab_hdr *gone = nullptr;
	for (slab_hdr *s = spares; s != nullptr;) {
		slab_hdr *next = s->next;
		if (!heap_live_locked(__atomic_load_n(&s->owner, __ATOMIC_RELAXED))) {
			spare_unlink(s);
			s->next = gone;
			gone = s;
		}
		s = next;
	}
	while (gone != nullptr) {
		slab_hdr *s = gone;
		gone = s->next;
		give_back_for_good(s);
	}
	set_due();
}

long reserve_window() noexcept
{
	return spare_ms.load(std::memory_order_relaxed);
}

long reserve_pause() noexcept
{
	return PAUSE_STEPS * decay_step(spare_ms.load(std::memory_order_relaxed));
}

bool reserve_follows_need() noexcept
{
	return region_bound.load(std::memory_order_relaxed) > 0;
}

void keep_spare(slab_hdr *s)
{
	/* Work done once keeps no spare: until the process asks again, within
	 * the window, for slabs it gave back (reserve_note_need, after which
	 * the reserve follows the need and decays), an emptied slab goes back
	 * at the free that empties it. A process that freed a tree of a
	 * million chunks and made no further call held the least spares for
	 * good, and they held their regions: on large pages a region's other
	 * slabs go back only with the last, so two regions stayed resident
	 * (4 MiB; 12.3 MiB against glibc's 8.5 by the resident set, 5.4
	 * against 1.5 by the cgroup's usage); without the large pages' part
	 * of it still 8.8 / 1.9. Work done again pays once, in its second
	 * round, the pages of the slabs past the class's own. */
	const bool once = !reserve_follows_need();
	{
		keep_guard g;
		if (!once && spare_ms.load(std::memory_order_relaxed) > 0 &&
		    spare_count.load(std::memory_order_relaxed) < spare_bound.load(std::memory_order_relaxed)) {
			push_kept(spares, &slab_hdr::spared_at, spares_oldest_at, s);
			spare_count.fetch_add(1, std::memory_order_relaxed);
			slab_hdr *thin = nullptr;
			if (region *r = s->home) {
				lock_allocator(&region_lock);
				r->spared.fetch_or(spare_bit(s), std::memory_order_relaxed);
				/* While the reserve turns slabs away, the last slab of
				 * a region to empty may be a spare among a few: past
				 * the bound the others went home, and no later slab
				 * of the region goes home to take the spares with it
				 * (slab_home). They go now, and the region empties. */
				if (spares_turned_away && only_few_spares(r, r->used)) {
					thin = spares_leave_region_locked(r, r->used);
				}
				pthread_mutex_unlock(&region_lock);
			}
			while (thin != nullptr) {
				slab_hdr *next = thin->next;
				give_back_decayed(thin);
				thin = next;
			}
			set_due();
			poll_locked();
			return;
		}
		if (!once && spare_ms.load(std::memory_order_relaxed) > 0) {
			spares_turned_away = true;
		}
		poll_locked();
	}
	give_back(s);
}

namespace {

/* Whether the reserve has room for a region. Under keep_lock, or a first
 * look without it. */
bool region_room()
{
	return spare_ms.load(std::memory_order_relaxed) > 0 &&
	       kept_region_count.load(std::memory_order_relaxed) < region_bound.load(std::memory_order_relaxed);
}

/* r onto the kept regions. Under keep_lock, with room; the caller sets
 * the due time once its changes are done. */
void push_region(region *r)
{
	r->prev = nullptr;
	push_kept(kept_regions, &region::kept_at, regions_oldest_at, r);
	kept_region_count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

bool keep_region(region *r)
{
	if (!region_room()) {
		return false;
	}
	/* Kept as it is, its pages resident: the decay gives it to the
	 * kernel whole, and work that comes back takes it as it was. Handed
	 * back lazily at once, a region on small pages cost its release a
	 * walk of the kernel's over every page and the next round a write
	 * that marked each page dirty again: a tree of a million 64-byte
	 * chunks on small pages, made and freed again and again, spent a
	 * third of its time there (25 regions a round; 11.7 ns a chunk, 1.8x
	 * mimalloc's time, against 7.5-8.3). On large pages the advice is
	 * one entry of the page tables, but a host short of memory takes
	 * such regions within seconds (on the inactive list with the page
	 * cache), and the next round faults them in again on small pages:
	 * the gap rows' tree of a million chunks, 0 faults a round kept
	 * resident, faulted 3,600-10,700 times a round at gaps of 0-5 s on
	 * a host at a load of 80 with its page cache churning. */
	keep_guard g;
	if (!keep_region_locked(r)) {
		return false;
	}
	set_due();
	poll_locked();
	return true;
}

bool keep_region_locked(region *r)
{
	if (!region_room()) {
		return false;
	}
	push_region(r);
	return true;
}

namespace {

/* The newest entry of a kept list, off it, or null; keep_lock taken only
 * while count (the list's mirror) says there is one. */
template <class T> T *take_newest(T *&list, std::atomic<long> &count)
{
	if (count.load(std::memory_order_relaxed) == 0) {
		return nullptr;
	}
	keep_guard g;
	poll_locked();
	note_drawn();
	T *e = list;
	if (e != nullptr) {
		list = e->next;
		if (list != nullptr) {
			list->prev = nullptr;
			/* the one after, whose link the next take writes: rounds
			 * that take a few hundred spares waited on each */
			if (list->next != nullptr) {
				__builtin_prefetch(list->next, 1);
			}
		}
		count.fetch_sub(1, std::memory_order_relaxed);
		if constexpr (std::is_same_v<T, slab_hdr>) {
			spare_unmark(e);
		}
		set_due();
	}
	return e;
}

} // namespace

slab_hdr *spares_leave_region_locked(region *r, uint32_t mask)
{
	slab_hdr *chain = nullptr;
	for (uint32_t left = mask; left != 0; left &= left - 1) {
		const unsigned i = (unsigned)__builtin_ctz(left);
		slab_hdr *s = (slab_hdr *)(r->base + (size_t)i * SLAB_BYTES);
		KORVI_ASSERT(s->home == r);
		spare_unlink(s);
		s->next = chain;
		chain = s;
	}
	return chain;
}

void reserve_changed_locked()
{
	set_due();
}

region *take_kept_region()
{
	return take_newest(kept_regions, kept_region_count);
}

slab_hdr *take_spare()
{
	return take_newest(spares, spare_count);
}

void keep_fork_child()
{
	/* What the parent kept is the parent's reuse: a child, which mostly
	 * runs a little and ends or starts another program, gives it back
	 * now rather than hold it until its next call into the allocator,
	 * and keeps after its own need. */
	give_back_due_locked(true);
}

chunk *large_take(size_t size)
{
	const size_t need = H + size;
	keep_guard g;
	poll_locked();
	for (unsigned i = large_n; i > 0;) {
		i--;
		if (large[i].cap < need || large[i].cap - need > need) {
			continue;
		}
		chunk *tc = large[i].block;
		large_bytes -= large[i].cap;
		size_t after = (size_t)i + 1;
		KORVI_BOUND(after <= large_n && large_n <= LARGE_KEPT);
		memmove(&large[i], &large[after], (large_n - after) * sizeof(kept_block));
		large_n--;
		large_kept_count.store(large_n, std::memory_order_relaxed);
		large_asked_at.store(now_ms(), std::memory_order_relaxed);
		note_large_drawn();
		set_due();
		return tc;
	}
	return nullptr;
}

void large_note_ask() noexcept
{
	const long now = now_ms();
	if (now - large_returned_at.load(std::memory_order_relaxed) < spare_ms.load(std::memory_order_relaxed)) {
		large_asked_at.store(now, std::memory_order_relaxed);
	}
}

bool large_keep(chunk *tc)
{
	const size_t cap = malloc_usable_size(tc);
	if (cap > LARGE_KEPT_BYTES) {
		return false;
	}
	keep_guard g;
	poll_locked();
	const long keep = spare_ms.load(std::memory_order_relaxed), now = now_ms();
	if (keep <= 0) {
		return false;
	}
	if (now - large_asked_at.load(std::memory_order_relaxed) >= keep) {
		/* no large chunk asked for since one went back: work done once */
		large_returned_at.store(now, std::memory_order_relaxed);
		return false;
	}
	/* the oldest make room */
	unsigned drop = 0;
	while (drop < large_n && (large_n - drop == LARGE_KEPT || large_bytes + cap > LARGE_KEPT_BYTES)) {
		large_bytes -= large[drop].cap;
		free(large[drop].block);
		drop++;
	}
	KORVI_BOUND(drop <= large_n);
	memmove(&large[0], &large[drop], (large_n - drop) * sizeof(kept_block));
	large_n -= drop;
	large[large_n++] = {tc, cap, now};
	large_bytes += cap;
	large_kept_count.store(large_n, std::memory_order_relaxed);
	note_large_drawn();
	set_due();
	return true;
}

long test_spare_bound() noexcept
{
	keep_guard g;
	return spare_bound.load(std::memory_order_relaxed);
}

long test_regions_kept() noexcept
{
	keep_guard g;
	return kept_region_count.load(std::memory_order_relaxed);
}

long test_region_bound() noexcept
{
	keep_guard g;
	return region_bound.load(std::memory_order_relaxed);
}

unsigned test_large_kept() noexcept
{
	keep_guard g;
	return large_n;
}

void test_clock_advance(long ms) noexcept
{
	clock_skew.fetch_add(ms, std::memory_order_relaxed);
}

/* Also puts the bounds of spares and regions back to their least when ms
 * is 0. */
void test_slab_spare_time(long ms) noexcept
{
	keep_guard g;
	spare_ms.store(ms < 0 ? DECAY_MS : ms, std::memory_order_relaxed);
	if (ms == 0) {
		give_back_due_locked(true);
	} else {
		set_due();
	}
}

bool validate_kept(const char **why) noexcept
{
	auto fail = [why](const char *what) {
		if (why != nullptr) {
			*why = what;
		}
		return false;
	};
	/* A kept list (the spares' or the regions'): within its bound (itself
	 * within least..most), newest first, its oldest time and count as
	 * recorded, each entry sound. */
	auto list_sound = [&fail](const auto *e, auto at, long oldest, long count, long bound, long least, long most,
	                          auto &&entry_sound) {
		const bool of_spares = std::is_same_v<decltype(e), const slab_hdr *>;
		auto say = [&](const char *spares_text, const char *regions_text) {
			return of_spares ? spares_text : regions_text;
		};
		long n = 0, newer = LONG_MAX;
		for (; e != nullptr; e = e->next) {
			if (++n > bound) {
				return fail(say("spares past their bound", "kept regions past their bound"));
			}
			if (e->*at > newer) {
				return fail(say("spares out of order", "kept regions out of order"));
			}
			newer = e->*at;
			if (e->next == nullptr && e->*at != oldest) {
				return fail(say("oldest spare's time differs from the one recorded",
				                "oldest kept region's time differs from the one recorded"));
			}
			if (!entry_sound(e)) {
				return false;
			}
		}
		if (n != count) {
			return fail(say("spare count differs from the spares", "kept region count differs from the regions"));
		}
		if (bound < least || bound > most) {
			return fail(say("the bound of spares is outside its range",
			                "the bound of kept regions is outside its range"));
		}
		return true;
	};
	keep_guard g;
	if (spares != nullptr && spares->prev != nullptr) {
		return fail("spares' list links broken");
	}
	if (!list_sound(spares, &slab_hdr::spared_at, spares_oldest_at, spare_count.load(std::memory_order_relaxed),
	                spare_bound.load(std::memory_order_relaxed), SPARE_MIN, SPARE_CEIL, [&](const slab_hdr *s) {
		                if (s->live != 0) {
			                return fail("spare with live blocks");
		                }
		                if (s->next != nullptr && s->next->prev != s) {
			                return fail("spares' list links broken");
		                }
		                if (s->home != nullptr &&
		                    (s->home->spared.load(std::memory_order_relaxed) & spare_bit(s)) == 0) {
			                return fail("spare not marked in its region");
		                }
		                return validate_regions(s, why);
	                })) {
		return false;
	}
	/* and the other way: a region marks as spares only those kept, or a
	 * slab back in use would go home with them (slab_home) */
	std::pair<const region *, uint32_t> marks[SPARE_CEIL];
	const region *homes[SPARE_CEIL];
	size_t n = 0, regions = 0;
	for (const slab_hdr *s = spares; s != nullptr; s = s->next) {
		if (n == (size_t)SPARE_CEIL) {
			return fail("spares past their bound"); // list_sound has counted them
		}
		if (s->home != nullptr) {
			marks[n++] = {s->home, spare_bit(s)};
		}
	}
	std::sort(marks, marks + n);
	for (size_t i = 0; i < n;) {
		const region *r = marks[i].first;
		uint32_t bits = 0;
		for (; i < n && marks[i].first == r; i++) {
			bits |= marks[i].second;
		}
		if (r->spared.load(std::memory_order_relaxed) != bits) {
			return fail("a region marks a spare it does not keep");
		}
		homes[regions++] = r;
	}
	if (!validate_spared_regions(homes, homes + regions, why)) {
		return false;
	}
	if (!list_sound(kept_regions, &region::kept_at, regions_oldest_at,
	                kept_region_count.load(std::memory_order_relaxed), region_bound.load(std::memory_order_relaxed), 0,
	                REGIONS_KEPT_CEIL, [&](const region *r) {
		                return r->used == 0 && r->spared.load(std::memory_order_relaxed) == 0 &&
		                                       ((uintptr_t)r->base & (REGION_BYTES - 1)) == 0
		                               ? true
		                               : fail("kept region with a slab handed out or spared, or off its boundary");
	                })) {
		return false;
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
	/* Nothing due must mean nothing held. The other way round is left
	 * alone: a slab taken again leaves the advice's count without the
	 * reserve's lock, and a look may be due with nothing left for it. */
	if (reserve_due.load(std::memory_order_relaxed) == NOTHING_DUE && !nothing_due()) {
		return fail("the reserve's due time disagrees with what it holds");
	}
	return validate_regions(nullptr, why);
}

bool test_nothing_kept() noexcept
{
	keep_guard g;
	return nothing_kept();
}

} // namespace korvi::hpool
