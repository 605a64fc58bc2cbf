/* Internal layout of the allocator, shared by its source files and its
 * tests. See README.md for the picture of a chunk and of a pool. */
#ifndef KORVI_HPOOL_INTERNAL_H
#define KORVI_HPOOL_INTERNAL_H

#include <korvi/hpool.h>

#include "os/assert.h"
#include "os/narrow.h"
#include "os/wrap.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hpool/inject.h"

namespace korvi::hpool {

/* Arms the countdown: the nth allocation from now fails (0 disarms), and
 * clears the fired mark. */
void test_fail_nth(long n) noexcept;
/* Whether an armed countdown has fired since it was armed. */
bool test_fail_fired() noexcept;

struct memlimit;
struct pool_hdr;
struct slab_hdr;
struct reference_handle;

/* What few chunks need: a chunk with references keeps its destructor and
 * the head of its reference list here, reached through the destructor
 * field while has_ext is set. */
struct chunk_ext {
	hpool_destructor destructor;
	reference_handle *refs;
};

/* Lives immediately in front of the user memory. Only the head of a sibling
 * list knows the parent, so the head's back link holds the parent (tagged
 * with LINK_PARENT) where every other sibling holds its newer sibling:
 * one word for both. The size shares the first word with the flags (no size
 * passes MAX_SIZE) and the mark of a side record. That keeps the header at
 * 64 bytes and the user memory 16-byte aligned. */
struct chunk {
	unsigned flags; /* magic in the upper 28 bits, FLAG_* below */
	union {
		/* Written whole when a chunk is made: storing the bit fields
		 * alone would first read the fresh, uncached header. */
		uint32_t size_word;
		struct {
			uint32_t size : 28;   /* user size (0 for a pool, type size for a pooled object) */
			uint32_t has_ext : 1; /* the destructor field points at a chunk_ext */
			/* With FLAG_LOOP, marks of a chunk that stays in the tree
			 * while a walk depends on it (the walk mark alone: being
			 * released). walked: hpool_free_children is releasing its
			 * children, and a release of it is refused. held: the
			 * owner that a release's vetoing children go to; a
			 * release of it goes ahead and tells that release.
			 * dying: its destructor is running. This mark, not the
			 * destructor field, says so: the destructor may clear
			 * or replace its own destructor, and a release of the
			 * chunk from it must still be refused. */
			uint32_t walked : 1;
			uint32_t held : 1;
			uint32_t dying : 1;
		};
	};
	chunk *next;      /* older sibling */
	uintptr_t link;   /* newer sibling; in the head: parent | LINK_PARENT, or 0 */
	chunk *child;     /* newest child */
	void *dtor;       /* NULL, a callback, DESTRUCTOR_RUNNING, or (has_ext) a chunk_ext */
	const char *name; /* NULL, REFERENCE_MARKER, text; after release: location */
	memlimit *limit;  /* the record that counts this chunk */
	union {
		pool_hdr *pool; /* for pool members: the pool they came from */
		slab_hdr *slab; /* for other chunks: the slab of the block, or NULL (a block of its own) */
	};
};

constexpr uintptr_t LINK_PARENT = 1;

/* The newer sibling, or NULL in the head of a list. */
inline chunk *link_prev(const chunk *tc)
{
	return (tc->link & LINK_PARENT) ? nullptr : (chunk *)tc->link;
}

/* The parent as the head of a list records it; NULL in any other sibling. */
inline chunk *link_parent(const chunk *tc)
{
	return (tc->link & LINK_PARENT) ? (chunk *)(tc->link & ~LINK_PARENT) : nullptr;
}

/* The open chain of a pool: chunks of the pool (its pool chunk, members)
 * each of which has, as plain descendants, every object carved after it,
 * and nothing else anywhere. The newest carved member is the top; carving
 * under a chunk of the chain cuts the chain above that chunk. Releasing a
 * chunk of the chain is then a matter of the counts: the objects carved
 * since it go at once, without a visit to each. Whatever could make a
 * descendant need a visit cuts the chain below that descendant (a
 * destructor, a reference) or clears it (a move, a limit, a resize, a chunk
 * from the system or a pool among them). */
constexpr unsigned POOL_CHAIN = 4;
struct pool_link {
	chunk *tc;
	unsigned count_before; /* object_count just before tc was carved (0 for the pool chunk) */
};

struct pool_hdr {
	void *end;             /* first free byte of the pool area */
	unsigned object_count; /* 1 for the live pool chunk + 1 per live member */
	unsigned lead;         /* bytes of the system block in front of this header */
	size_t poolsize;       /* bytes in the pool area */
	unsigned depth;        /* entries of the open chain */
	/* Bytes from the pool area's start to the end of what has been carved
	 * since the block came from the system (its pages below are in
	 * memory): a carve asks ahead only below it, for the reason a slab's
	 * mark gives. Fits: a pool area is at most MAX_SIZE bytes. */
	uint32_t touched;
	pool_link chain[POOL_CHAIN];
};

struct memlimit {
	chunk *parent; /* owner; null once the owner went before the last it counts (freed then) */
	memlimit *upper;
	size_t max_size; /* 0: no maximum at this level */
	size_t cur_size;
};

struct reference_handle {
	reference_handle *next, *prev;
	void *ptr;
	const char *location;
};

constexpr size_t align16(size_t n)
{
	return (n + 15) & ~size_t(15);
}

constexpr size_t H = align16(sizeof(chunk));    /* header distance */
constexpr size_t P = align16(sizeof(pool_hdr)); /* pool header extent */

constexpr unsigned FLAG_FREE = 0x01;
constexpr unsigned FLAG_LOOP = 0x02;
constexpr unsigned FLAG_POOL = 0x04;
constexpr unsigned FLAG_POOLMEM = 0x08;
constexpr unsigned FLAG_MASK = 0x0F;

constexpr size_t MAX_SIZE = 0x0FFFFFFF;
static_assert(MAX_SIZE < (1u << 28), "chunk sizes are kept in 28 bits");
static_assert(sizeof(void *) != 8 || sizeof(chunk) == 64, "the header is meant to span one cache line");

/* Blocks of small chunks come from per-thread slabs (slab.cpp). Under
 * AddressSanitizer there are no slabs and no rounding: every chunk is a block
 * of its own, so that overruns and uses after release are still seen at the
 * byte. */
#if defined(__SANITIZE_ADDRESS__)
#define KORVI_HPOOL_NO_SLAB 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVI_HPOOL_NO_SLAB 1
#endif
#endif
#ifdef KORVI_HPOOL_NO_SLAB
constexpr bool SLAB_ON = false;
#else
constexpr bool SLAB_ON = true;
#endif
/* Classes of 16 bytes of user capacity: class k holds blocks of H + 16 k
 * bytes, up to 320 (256 user bytes: the small records, names and strings
 * most callers make). */
constexpr size_t SLAB_CLASSES = 17;
constexpr size_t SLAB_MAX = (SLAB_CLASSES - 1) * 16;
constexpr size_t SLAB_BYTES = 64 * 1024;
/* The kernel's page, what a partly used slab hands back one by one. */
constexpr size_t SMALL_PAGE_BYTES = 4096;
static_assert(SLAB_BYTES / SMALL_PAGE_BYTES <= 16, "a slab's pages are bits of a 16-bit mask");
/* How many spans ahead a run of carves, of slab blocks taken or of
 * children released asks the cache for the header it will reach: with
 * 128-byte spans, 24 (3 KiB) kept a run of a million 64-byte chunks about
 * 10% faster than 8 on this kind of machine, whose memory is far. */
constexpr uintptr_t RUN_AHEAD = 24;
/* How many spans ahead the release of a parent's leaves asks once it has
 * released RUN_FAR_AFTER of them: past that many siblings (1 MiB of
 * 64-byte headers, the second-level cache) the headers come from further
 * out, and 24 spans ahead the walk still waited on each. Released alone,
 * a tree of a million 64-byte chunks took 3.3-3.7 ns a chunk asking 24
 * spans ahead, 3.0 at 40, 2.9 at 56, 2.7 at 72 and 96. The same asking
 * from the first sibling on cost the trees of 10^3 and 10^4 chunks, whose
 * headers are at hand, 2-3% more time. */
constexpr uintptr_t RUN_AHEAD_FAR = 72;
constexpr unsigned RUN_FAR_AFTER = 16384;
/* How many blocks ahead a take from a slab's list of released blocks asks
 * for the block the list's stride leads to. Blocks released one by one in
 * the order they were made lie on the list a span apart, from the top
 * down: followed link by link, with only the next block asked for, each
 * take waited on the one after it. Rounds of 10^4 chunks made on blocks a
 * round that kept 1 in 32 had released took 1.6-1.9x mimalloc's time with
 * the next block alone asked for; 8 blocks ahead 1.5x, 24 1.1-1.2x. */
constexpr uintptr_t LIST_AHEAD = 24;
/* How many blocks on a single release asks for, the way the slab's
 * releases go: chunks freed one by one in the order they were made (a
 * queue of requests, a round that keeps a few of its chunks) reach each
 * block of a slab in turn, and with several sizes the next of the same
 * slab comes many frees later. Each free otherwise waited on its header:
 * 96,875 frees of such a round took 1.6 ms against 0.8 at 2 blocks, 0.6
 * at 4 and 0.55 at 8. The way: from the block the slab's last release
 * left at the head of its list. Blocks made from a free list go down the
 * slab where the frees before them went up (the list hands out the last
 * freed first), so every other round of such work freed downwards, and
 * asked for blocks already gone. FREE_NEAR too: a round's blocks come
 * from lists that earlier rounds' survivors broke, and mostly go one to
 * four blocks at a time with a jump between stretches; asking 8 on alone
 * covered about half of the headers of the later rounds of two such
 * works sharing the slabs, asking 2 on as well two thirds to four fifths. */
constexpr uintptr_t FREE_AHEAD = 8;
constexpr uintptr_t FREE_NEAR = 2;
/* How far past that a release of slab siblings, once per 4 KiB page it
 * enters, asks for a line: the page below the one the asking reaches. On
 * small pages each page the release enters misses the TLB, and the walk
 * (under a hypervisor two sets of tables, whose lines the release itself
 * has pushed out of the cache) held up the chase from sibling to sibling;
 * asked for a page early, it is done before the release gets there.
 * Freeing a million 64-byte children took about a sixth less time on
 * small pages, and no more on large ones. The bump pointer asks a page
 * ahead too, once per page and only on small pages in a large process
 * (slab_asks_page_ahead): asked everywhere, it cost a tenth on a search's
 * results, whose classes take their blocks in short turns, and 5-8% on
 * the hot trees. */
constexpr uintptr_t PAGE_AHEAD = 4096;
/* Asks the cache for the header that starts at a, for writing: its first
 * line and its last. Blocks of H + 16 k bytes with k no multiple of 4 put
 * half of their headers or more across two lines, and asking for a + 32
 * left the second line of those that start 16 bytes into a line to the
 * store that wrote it: rounds of 10^5 chunks of mixed sizes spent a
 * quarter of their allocation time waiting there. */
__attribute__((always_inline)) inline void ask_header(uintptr_t a)
{
	__builtin_prefetch((const void *)a, 1);
	__builtin_prefetch((const void *)(a + H - 1), 1);
}

constexpr size_t slab_class(size_t size)
{
	return (size + 15) >> 4;
}
constexpr size_t class_block(size_t k)
{
	return H + k * 16;
}

inline const char *const REFERENCE_MARKER = reinterpret_cast<const char *>(1);
inline const hpool_destructor DESTRUCTOR_RUNNING = reinterpret_cast<hpool_destructor>(intptr_t(-1));

/* What magic holds until the library is set up: no header matches it (the
 * magic of a header never has the loop bit), so every fast path falls to
 * the general one, which sets it up, without a test of its own. */
constexpr unsigned MAGIC_UNSET = FLAG_LOOP;

extern unsigned magic;
extern void *null_context;

/* The user pointer of a header and back. No check: tc_raw is for pointers
 * already known to be chunks (the allocator's own); anything from a caller
 * goes through tc_from_ptr. */
inline void *tc_ptr(const chunk *tc)
{
	return (char *)tc + H;
}
inline chunk *tc_raw(const void *ptr)
{
	return (chunk *)((char *)ptr - H);
}

/* el_size * count bytes for an array chunk, or false when el_size is 0 or
 * count is not below (MAX_SIZE + 1) / el_size. The bound is tested as
 * "one element more still fits", by a multiplication: the division it
 * stands for took a few dozen cycles on every array made. */
inline bool array_bytes(size_t el_size, unsigned count, size_t *bytes)
{
	size_t one_more;
	if (el_size == 0 || __builtin_mul_overflow((size_t)count + 1, el_size, &one_more) || one_more > MAX_SIZE + 1) {
		return false;
	}
	*bytes = one_more - el_size;
	return true;
}

/* Ends the process (through the abort hook) naming what the header holds:
 * a released chunk, a pointer that was never one, or memory overwritten. */
[[noreturn]] void bad_magic(const chunk *tc);

/* Validated header of a user pointer: a pointer that is no live chunk ends
 * the process in bad_magic, so a caller never sees a bad header. */
inline chunk *tc_from_ptr(const void *ptr)
{
	chunk *tc = tc_raw(ptr);
	if (__builtin_expect((tc->flags & ~(FLAG_LOOP | FLAG_POOL | FLAG_POOLMEM)) != magic, 0)) {
		bad_magic(tc);
	}
	return tc;
}

/* Walks back to the head of the sibling list: O(siblings). Nothing that
 * runs per allocation or per release of a plain chunk calls it. NULL for a
 * top-level chunk. The caller owns the tree (one thread at a time) for the
 * walk: the links are read without any lock. */
inline chunk *find_parent(const chunk *tc)
{
	uintptr_t l = tc->link;
	while (l != 0 && !(l & LINK_PARENT)) {
		KORVI_ASSERT(((const chunk *)l)->next == tc);
		tc = (const chunk *)l;
		l = tc->link;
	}
	KORVI_ASSERT(l != LINK_PARENT);
	return (chunk *)(l & ~LINK_PARENT);
}

/* Whether tc carries the walk mark of a release under way (a loop, for
 * the walks over a tree), not that of a chunk that a walk below depends on
 * (walked, held). */
inline bool in_release(const chunk *tc)
{
	return (tc->flags & FLAG_LOOP) && !tc->walked && !tc->held && !tc->dying;
}

/* The references and the destructor of tc, wherever has_ext keeps them;
 * the setter keeps the extension (and with it the references) in place.
 * Never allocate, never fail. */
inline reference_handle *chunk_refs(const chunk *tc)
{
	return tc->has_ext ? ((const chunk_ext *)tc->dtor)->refs : nullptr;
}

inline hpool_destructor chunk_destructor(const chunk *tc)
{
	return tc->has_ext ? ((const chunk_ext *)tc->dtor)->destructor : (hpool_destructor)tc->dtor;
}

inline void set_chunk_destructor(chunk *tc, hpool_destructor d)
{
	if (tc->has_ext) {
		((chunk_ext *)tc->dtor)->destructor = d;
	} else {
		tc->dtor = (void *)d;
	}
}

/* Whether a release of tc is under way: its destructor is running, or a
 * release walk has taken it (or an ancestor it goes with) out of the tree.
 * A reference taken on such a chunk, a move of it, a resize or a limit
 * set on it would outlive it or be lost with it, so the entry points a
 * destructor may call refuse them (NULL or -1, nothing changed). */
inline bool being_released(const chunk *tc)
{
	return tc->dying || in_release(tc);
}

/* The slabs that went back past the spares to regions on small pages that
 * stay, while the reserve follows the need, keep their pages until the
 * reserve has gone unused through its window (advise_deferred, a run of
 * neighbours in one call): they are the reserve's too, taken again first
 * by the next round. Handed back at once, lazily, a tree of a few thousand chunks
 * made and freed again and again made one madvise call for each slab past
 * the spares every round (51 a round at 30,000 chunks, 2.8x mimalloc's
 * time), and rounds of 10^5 chunks that keep 1 in 32 gave the same 2 MiB
 * of slabs the advice each round, a fifth of the time of the release that
 * empties them. Raised under keep_lock and region_lock (the reserve's next
 * look made due before keep_lock goes), lowered under region_lock (a slab
 * taken again, the window's end), read relaxed. region.cpp. */
extern std::atomic<long> unadvised_slabs;
/* The lazy advice for all of them. Takes region_lock. */
void advise_deferred() noexcept;

#ifndef likely
#define likely(x) __builtin_expect(!!(x), 1)
#endif
#ifndef unlikely
#define unlikely(x) __builtin_expect(!!(x), 0)
#endif

/* ---- released memory fill (HPOOL_FREE_FILL), tree.cpp ---- */

extern std::atomic<bool> fill_looked_up;
extern std::atomic<bool> fill_enabled;
extern std::atomic<unsigned char> fill_byte;
/* Reads HPOOL_FREE_FILL once (the first release, or after
 * reset_free_fill_lookup) and publishes it through the atomics above, so
 * any thread may run it; a race only repeats the same lookup. */
void fill_lookup();

/* Overwrites n released bytes at p with the fill byte when filling is on;
 * the caller has called fill_lookup before the first use. */
inline void fill(void *p, size_t n)
{
	if (unlikely(fill_enabled.load(std::memory_order_acquire)) && n != 0) {
		memset(p, fill_byte.load(std::memory_order_relaxed), n);
	}
}

/* ---- small blocks: per-thread slabs (slab.cpp) ----
 *
 * Chunks of up to SLAB_MAX user bytes (not pools or pool members) are the
 * bulk of all allocations. A thread takes their blocks from slabs of its
 * own: SLAB_BYTES pieces of regions mapped from the kernel, each cut into
 * blocks of one class by a bump pointer, with a list of the blocks released
 * to it. The chunk's slab field leads back to its slab, so a release costs
 * a push on that list; a slab whose blocks are all back goes to the spares
 * and then back to its region, except that each class keeps the one it
 * hands blocks out from.
 *
 * Only the owning thread touches a slab's list, count and marks. A block
 * released by another thread goes, under the slab lock, onto the slab's
 * remote list; the owner takes those back when it next needs a slab. At
 * thread exit the owner gives back its empty slabs and leaves the others as
 * orphans, whose blocks are then released under the lock and whose slab
 * goes when its last block does. */
struct thread_heap;

/* The owner field of an orphan: no heap has this id. */
constexpr uint64_t SLAB_ORPHAN = ~uint64_t(0);

struct slab_hdr {
	chunk *free;    /* released blocks, through their next field */
	char *bump;     /* first block never handed out */
	char *limit;    /* bump hands out blocks below this */
	uint64_t owner; /* id of the owning heap, or SLAB_ORPHAN; read by others atomically */
	unsigned live;  /* blocks handed out and not yet back on the list */
	unsigned block; /* bytes per block */
	unsigned char cls;
	bool full; /* on the heap's full list, else on its class's list */
	/* The marks count (see slab_marks): a take from the list then
	 * clears its block's. Beside the list's head, which every take
	 * reads. */
	bool marked;
	/* page_ends counts (below): the single takes and releases keep it. */
	bool counted;
	/* The slab's pages (a bit for each SMALL_PAGE_BYTES) handed back to
	 * the kernel while it stayed partly used. Every block that touches
	 * one is free and off the free list, until the slab has no other
	 * block to give and takes them all back (slab_restore). */
	uint16_t dropped;
	/* A release that leaves live at or below this may hand the slab's
	 * free pages back at once (slab_thin_note); 0: none. Set when the
	 * slab fills, and after each hand-back to half what was live then. */
	uint16_t thin_at;
	/* While counted: for each SMALL_PAGE_BYTES of the slab, how many ends
	 * (first byte, last byte) of the blocks counted in live lie in it, so
	 * that a page no live block touches counts 0. What the look over a
	 * thread's partly used slabs (slab_look) reads instead of walking each
	 * free list: through blocks freed over 64 KiB that walk was a chase of
	 * misses, about 33 us a slab, and the first call after a pause of 30 s
	 * or more paid it for some 300 slabs (a tree of 1,000 chunks, 2-32 ms
	 * a round, 55-726x mimalloc's time). Only the slabs the look reads are
	 * counted: a region's slab that goes from full to partly used by a
	 * single release starts from its class's full count less that block
	 * (slab_settle), and a look that finds a slab uncounted walks its list
	 * once and counts it. From then on each take from the list and each
	 * single release keeps it; a run of releases (a parent's children),
	 * the bump pointer starting afresh and a new slab leave the slab
	 * uncounted. Kept at every take and release, the count cost a tree of
	 * 1,000 chunks made and freed a third more time (two increments of a
	 * byte in memory, each waiting on the last). Two ends a block, counted
	 * alike whether they share a page: no branch. A page holds at most
	 * 64 blocks, 129 ends. */
	uint8_t page_ends[SLAB_BYTES / SMALL_PAGE_BYTES];
	slab_hdr *prev, *next;
	char *start;       /* first block */
	thread_heap *heap; /* the owner, while it lives */
	chunk *remote;     /* blocks released by other threads (under the lock) */
	slab_hdr *queue_next;
	union {
		long spared_at; /* on the owner's spare list: since when (coarse ms) */
		/* With pages handed back (dropped), or fell, when they last went
		 * or would have (the owner's work clock, ms: work_clock): a
		 * spare has none. */
		long dropped_at;
	};
	/* Where the blocks that the class's slab before this one handed out
	 * ended, when this one was made: a release of siblings made one after
	 * the other reaches that slab's top after this one's first block, and
	 * asks for it ahead. Only a number, never followed: that slab may
	 * be gone. */
	uintptr_t below;
	struct region *home; /* the region it was cut from; null: a block of the system allocator's */
	/* The end of the blocks the slab's memory has handed out since the
	 * system last gave it (its pages below are in memory): a take from
	 * the bump pointer asks ahead only below it. Past it the pages may
	 * not be mapped in yet, where a prefetch does nothing but walk the
	 * page tables, on every take: a chunk made and freed again and again
	 * in an emptied slab cost ten times its take and release. Kept while
	 * the slab is a spare, whose memory stays; the whole slab on a region
	 * of large pages. Set by slab_memory. */
	char *touched;
	/* Cut from memory on small pages (a region mapped or since taken off
	 * large pages, one in a process that refused them, or a block of the
	 * system allocator's) in a process large enough to miss the TLB
	 * (slab_asks_page_ahead): its takes from the bump pointer ask a
	 * page ahead (ask_to). */
	bool page_ahead;
	bool queued; /* on the owner's queue of slabs with remote blocks (under the lock) */
	/* Fell to its mark since it last filled, when its work had come back
	 * of late and its pages stayed (slab_thin_note; the time in
	 * dropped_at): filled again within a window, the work came back
	 * again. */
	bool fell;
	/* The pages (bits as in dropped) that no live block touched at its
	 * heap's last look over its partly used slabs (slab_look), and those
	 * of them free at the look before too: those still free at the next
	 * look have stayed unused through two windows, and go back. Cleared
	 * while the slab hands out blocks or is full. */
	uint16_t idle_pages, idle_twice;
	/* Under the lock, while the owner lives: the pages (bits as in
	 * dropped) that another thread's release handed back because every
	 * block touching them was on the remote list, the blocks it took off
	 * that list with them, and the blocks released onto it since the
	 * last such look. The owner's next take of the list makes them its
	 * own dropped pages (take_remote). */
	uint16_t remote_dropped;
	uint16_t remote_gone;
	uint16_t remote_new;
	/* How far the bump pointer's asking ahead goes before it looks again
	 * (at most touched): touched itself, or with page_ahead
	 * the end of the page the asking reached, so that the look, once per
	 * page, asks for the page after it too (see slab_ask_edge). */
	char *ask_to;
	/* ask_to as the take tests it: the highest bump pointer (after the
	 * take) whose asking ahead stays below ask_to, 0 when none does.
	 * Set with ask_to (set_ask_to), so that the take compares the
	 * pointer it has at hand. */
	uintptr_t ask_bump;
	/* How far past the bump pointer a take asks for the header it will
	 * write (slab_ask_reach), in bytes: far for a run of one class, a
	 * third as far for a slab whose class's takes interleave with
	 * others' (set by slab_begin from the heap's reach for the class). */
	unsigned ask_reach;
	/* The heap's take clock when the slab began handing out blocks from
	 * its first (slab_begin): what its fill measures the interleaving
	 * of its class's takes with (slab_filled). */
	uint64_t begun_at;
};

/* A slab's free marks: a bit for each 64 bytes from the header on (no two
 * blocks start in the same 64), set for the block that starts there when a
 * chunk with siblings gave it back alone or another thread gave it back,
 * until a take hands it out again. What a release of a parent whose
 * children lie in the slab reads to ask for the next of them
 * (release_plain_run_mixed); only a guess, never followed: a block that a
 * parent's release gave back stays unmarked. They count only while the
 * slab's marked flag is up: the first mark clears them and raises it; the
 * bump pointer starting afresh, the slab's cut and the hand-back of their
 * page (marks_at_hand) lower it. So nothing reads or writes the page
 * before a mark is due: a slab whose blocks have not reached it leaves it
 * out of memory. They take the slab's last bytes, past its
 * blocks: in the header, which they would have made 128 bytes longer, the
 * blocks started two lines later, and a tree of a million 64-byte chunks
 * took a twentieth more time. */
constexpr size_t SLAB_MARK_WORDS = SLAB_BYTES / 64 / 64;
constexpr size_t SLAB_MARK_BYTES = SLAB_MARK_WORDS * sizeof(uint64_t);
/* Where in a slab its marks start, and its blocks end. */
constexpr size_t SLAB_MARKS_AT = SLAB_BYTES - SLAB_MARK_BYTES;
inline uint64_t *slab_marks(slab_hdr *s)
{
	return (uint64_t *)((char *)s + SLAB_MARKS_AT);
}
inline const uint64_t *slab_marks(const slab_hdr *s)
{
	return (const uint64_t *)((const char *)s + SLAB_MARKS_AT);
}
/* The page of a slab's marks, as a bit of its page masks (dropped). Its
 * owner may hand it back with the blocks on it, and the marks go with it:
 * nothing writes them until the slab takes its pages back, so that no
 * mark faults the page in again. */
constexpr unsigned SLAB_MARKS_PAGE = 1u << (SLAB_BYTES / SMALL_PAGE_BYTES - 1);
/* Whether s's marks may be read and written: their page has not gone back
 * with the blocks on it. */
inline bool marks_at_hand(const slab_hdr *s)
{
	return (s->dropped & SLAB_MARKS_PAGE) == 0;
}
/* Where the first block of a slab cut from a region lies (a slot there is
 * on a SLAB_BYTES boundary): what the marks' guesses count from. */
constexpr size_t SLAB_FIRST_BLOCK = (((sizeof(slab_hdr) + 15) & ~(size_t)15) + 63) & ~(size_t)63;
/* The bit of the block at c in s's marks. */
inline unsigned mark_bit(const slab_hdr *s, const void *c)
{
	const uintptr_t at = (uintptr_t)c - (uintptr_t)s;
	// a block of s lies within the slab
	KORVI_BOUND(at < SLAB_BYTES);
	return (unsigned)(at >> 6);
}
inline void mark_free(slab_hdr *s, const void *c)
{
	if (likely(marks_at_hand(s))) {
		if (unlikely(!s->marked)) {
			memset(slab_marks(s), 0, SLAB_MARK_BYTES);
			s->marked = true;
		}
		const unsigned j = mark_bit(s, c);
		slab_marks(s)[j >> 6] |= uint64_t(1) << (j & 63);
	}
}
/* A block taken from s's list. */
inline void unmark_taken(slab_hdr *s, const void *c)
{
	if (unlikely(s->marked)) {
		const unsigned j = mark_bit(s, c);
		slab_marks(s)[j >> 6] &= ~(uint64_t(1) << (j & 63));
	}
}
inline void clear_marks(slab_hdr *s)
{
	s->marked = false;
}

/* The pages of slab s that a block starting from bytes into it touches,
 * as bits of its page mask (dropped). */
inline unsigned slab_block_pages(const slab_hdr *s, uintptr_t from)
{
	const uintptr_t first = from / SMALL_PAGE_BYTES, last = (from + s->block - 1) / SMALL_PAGE_BYTES;
	KORVI_ASSERT(last < SLAB_BYTES / SMALL_PAGE_BYTES);
	return (2u << last) - (1u << first);
}

/* Block c of s joins live, or leaves it: its first and last bytes count in
 * their pages (page_ends). */
__attribute__((always_inline)) inline void ends_taken(slab_hdr *s, const chunk *c)
{
	const uintptr_t at = (uintptr_t)c - (uintptr_t)s;
	// a block of s lies within the slab
	KORVI_BOUND(at + s->block <= SLAB_BYTES);
	s->page_ends[at / SMALL_PAGE_BYTES]++;
	s->page_ends[(at + s->block - 1) / SMALL_PAGE_BYTES]++;
}
__attribute__((always_inline)) inline void ends_released(slab_hdr *s, const chunk *c)
{
	const uintptr_t at = (uintptr_t)c - (uintptr_t)s;
	// a block of s lies within the slab
	KORVI_BOUND(at + s->block <= SLAB_BYTES);
	// a live block of a counted slab counts its two ends
	KORVI_ASSERT(s->page_ends[at / SMALL_PAGE_BYTES] > 0 &&
	             s->page_ends[(at + s->block - 1) / SMALL_PAGE_BYTES] > 0);
	s->page_ends[at / SMALL_PAGE_BYTES]--;
	s->page_ends[(at + s->block - 1) / SMALL_PAGE_BYTES]--;
}

/* Where a release of siblings made one after the other, now at c, asks
 * ahead: the sibling reach bytes on (RUN_AHEAD or RUN_AHEAD_FAR spans),
 * lower in c's slab or, past its first block, at the top of the slab the
 * class had before (a number, never
 * followed: a prefetch of an address no longer ours does no harm). 0 when
 * there is no slab before: the address would wrap to the top of the
 * address space, and a prefetch there cost the processor more than the
 * release it was meant to help, at every small tree freed whole. */
inline uintptr_t run_ahead(const slab_hdr *s, const chunk *c, uintptr_t reach)
{
	const uintptr_t at = (uintptr_t)c, start = (uintptr_t)s->start;
	if (likely(at - start >= reach)) {
		return at - reach;
	}
	const uintptr_t short_by = reach - (at - start);
	return s->below > short_by ? s->below - short_by : 0;
}

/* The line a release of siblings at c, which asks at ahead, asks for a
 * page early (see PAGE_AHEAD): once per page, at the lowest block to start
 * in it, and only within the slab (below it lies another's, maybe long
 * gone); 0 for none. */
inline uintptr_t release_page_ahead(const slab_hdr *s, const chunk *c, uintptr_t ahead, uintptr_t reach)
{
	const uintptr_t start = (uintptr_t)s->start;
	if (((uintptr_t)c & (PAGE_AHEAD - 1)) >= s->block) {
		return 0;
	}
	// Near the slab's start ahead lies in the class's slab before, which
	// may lie above this one: only an ahead inside this slab counts.
	if ((uintptr_t)c - start < reach) {
		return 0;
	}
	return ahead >= start + PAGE_AHEAD ? ahead - PAGE_AHEAD : 0;
}

/* Large blocks (chunks of LARGE_MIN user bytes or more, each a block of
 * the system allocator's) that were released, kept for a while for the
 * next large chunks of any thread: the system allocator gives such blocks
 * back to the kernel and takes fresh pages again, and a stream of buffers
 * of a MiB or more (an SMB connection's replies) then spent more time
 * faulting in and zeroing pages than using them. The count covers a window
 * of requests in flight, each holding a reply of that size, for a few
 * connections; the bytes bound the memory the process holds on to. */
constexpr size_t LARGE_MIN = (size_t)128 << 10;
constexpr unsigned LARGE_KEPT = 16;
constexpr size_t LARGE_KEPT_BYTES = (size_t)16 << 20;
/* The reserve of emptied slabs (keep.cpp), process-wide: past its bound an
 * emptied slab goes back to its region at once. No thread of ours gives
 * the reserve back while the process idles, so the most it may hold is
 * what an idle process holds; the memory table (bench_hpool --memory,
 * settled MiB after 2 s idle, at most 1.2x glibc's in the same run) sized
 * all three figures.
 *
 * SPARE_MIN, the least bound (work done once keeps no spare at all,
 * whatever its size: the bound rises, and spares are kept, only once the
 * process asks again, within the reserve's time, for slabs it gave back),
 * what the bound falls
 * back to as spares pass their time unused and as threads end, and where
 * a forked child and a reset (test_slab_spare_time(0)) start. A child
 * forked after a MiB of chunks grew 1.11-1.22 MiB with 8 against glibc's
 * 1.44-1.50, and 1.64-1.73 with 16 (1.20x at worst).
 *
 * Once work comes back the bound follows it: it rises to the slabs the
 * process holds as it takes fresh ones, so that a tree made and freed
 * again and again finds its slabs in the reserve instead of faulting fresh
 * pages in each time (with 8 spares a tree of a million 64-byte chunks
 * cost 555 minor faults a round and ran at 2x mimalloc's time), and it
 * falls by each spare that passes its time unused and by what an ending
 * thread held at its most.
 *
 * SPARE_CEIL, the most: 72 MiB, within 1.2x of what glibc's heap holds
 * after 16 threads made and freed trees of 16-256 bytes again and again
 * and idle (the table's threads row); the tree of a million 64-byte chunks
 * spans 123 MiB of slabs.
 *
 * The rest of such a tree comes from regions that emptied whole: the
 * reserve keeps them mapped with their pages handed back lazily
 * (MADV_FREE), as many as the slabs recent work held fill (at most
 * REGIONS_KEPT_CEIL), and each that passes its time unused lowers that by
 * one. The kernel takes such pages when it runs short, without asking the
 * process; until it does, a slab cut from them again is written without a
 * fault. With the tree's last 51 MiB unmapped and mapped afresh each round,
 * a round cost 512 minor faults for each region of small pages (some 9,700
 * where the kernel gave none large) and one for each of large pages. The
 * ceiling, 128 MiB, holds what that tree and the tree of a million chunks
 * of 16-256 bytes (some 200 MiB of slabs) need past the spares. */
constexpr long SPARE_MIN = 8;
constexpr long SPARE_CEIL = 72 * (long)((1 << 20) / SLAB_BYTES);
constexpr long REGIONS_KEPT_CEIL = 64;

/* ms the tests move the clock on by (test_clock_advance), 0 otherwise;
 * any thread, relaxed. */
extern std::atomic<long> clock_skew;

/* The coarse monotonic clock, in ms: what stamps kept memory. */
inline long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + clock_skew.load(std::memory_order_relaxed);
}

/* When the oldest thing in the reserve is due to go back (coarse ms), or
 * NOTHING_DUE while the reserve is empty: written under keep_lock with
 * each change of the reserve, read without a lock by the calls that check
 * it, so that a call costs one load while nothing is kept (a stale read
 * only moves the give-back to a later call). */
constexpr long NOTHING_DUE = LONG_MAX;
extern std::atomic<long> reserve_due;
/* Gives back what the reserve has held past its time (keep.cpp), and
 * lowers the bound of spares by the spares that went. Any thread, holding
 * none of the allocator's locks: takes keep_lock, and region_lock inside
 * it. */
void reserve_return_due() noexcept;
/* What each call into the allocator that takes more than a slab's block
 * at hand does first: a load of the due time and, while something is
 * kept, a read of the coarse clock (no system call). */
inline void reserve_poll()
{
	const long due = reserve_due.load(std::memory_order_relaxed);
	if (unlikely(due != NOTHING_DUE) && now_ms() >= due) {
		reserve_return_due();
	}
}

/* A kept large block, oldest first in the list. */
struct kept_block {
	chunk *block;
	size_t cap; /* its usable size */
	long at;    /* when it was kept (coarse ms) */
};

/* Where a thread's heap is in its life: not armed (no slab taken yet; a
 * zeroed thread-local starts here), armed (closed at the thread's exit),
 * closed (its thread is ending: new chunks get blocks of their own). */
enum class heap_state : unsigned char { unarmed = 0, armed, closed };

struct thread_heap {
	slab_hdr *avail[SLAB_CLASSES];    /* slabs with room; the first hands out blocks */
	slab_hdr *full;                   /* slabs without room, all classes */
	uint64_t id;                      /* 0 while not armed, and once closed */
	slab_hdr *queue;                  /* slabs with remote blocks (under the lock) */
	size_t remote_bytes;              /* the bytes of the blocks on their remote lists (under the lock) */
	thread_heap *reg_prev, *reg_next; /* the registry of live heaps (under the lock) */
	bool pending;                     /* queue not empty; read without the lock */
	heap_state state;
	/* Slabs on the heap's lists now, and the most there have been since
	 * it was armed: what the thread's work needed of the reserve, which
	 * its exit takes back out of the reserve's bounds. */
	unsigned slabs, slabs_peak;
	/* When the thread next looks over its partly used slabs for pages
	 * that stayed free through the reserve's window (slab_look), coarse
	 * ms; 0 before its first. */
	long look_at;
	/* A look under way (heap_look_step): the class whose list it is on,
	 * and the next slab there to look at (null: the class is done).
	 * A slab that leaves the list moves the cursor on. */
	bool looking;
	unsigned char look_cls;
	slab_hdr *look_next;
	/* When a block was last taken from a page handed back less than a
	 * window before (slab_restore), on the work clock (below); 0 with
	 * came_back false: never. Within a window of it the thread's work
	 * comes back, and its partly used slabs keep their free pages until
	 * the looks find them unused through two windows; otherwise they go
	 * back as the slab falls to its mark, work done once giving its
	 * memory back at once. */
	long came_back_at;
	bool came_back;
	/* Whether the work came back (came_back_at set) since the last pause
	 * the work clock saw. */
	bool work_drew;
	/* The thread's work clock (work_clock), ms: the time between its
	 * calls, a pause (reserve_pause) only once the calls after it, up to
	 * the next pause, did not come back; the last pause not yet counted;
	 * the coarse time of the clock's last reading (0: none yet). */
	long work_ms, work_pending, work_seen;
	/* For each class, the slab that last fell to its mark (null: none):
	 * its pages go when the next slab of the class falls to its own, so
	 * that a tree freed slab after slab, each emptied before the next
	 * begins, hands back no page that its next round would fault in
	 * again. Cleared when the slab leaves. */
	slab_hdr *thin_wait[SLAB_CLASSES];
	/* Takes of a block at hand left until one looks at the reserve's
	 * time and the partly used slabs (slab_tick): a thread that only
	 * makes and frees small chunks still gives back what is due. Below
	 * 0 once due (and 0 in a new thread's heap): the take counts it
	 * down and tests the sign in one step, where a test before the
	 * count cost a tree of 1,000 chunks made and freed a twentieth of
	 * its making (2.84 ns a chunk against 2.72). */
	short ticks;
	/* The takes counted down before the last reset of ticks: with what
	 * ticks has counted since, the thread's take clock (take_clock). */
	uint64_t takes_ticked;
	/* For each class, how many blocks ahead the take from the bump
	 * pointer asks in the class's next slab (0: RUN_AHEAD), from how
	 * the class's last slab filled (slab_filled). */
	unsigned char reach[SLAB_CLASSES];
};
/* How many takes at hand a tick covers: a check of the clock per 256
 * allocations is lost in their time. */
constexpr short TAKES_PER_POLL = 255;

/* Plain thread-local data (no constructor), so that reaching it costs no
 * more than a lookup of the thread's block. It keeps a dynamic TLS model:
 * an initial-exec heap would mark the shared library STATIC_TLS, and hosts
 * that open it with dlopen (language bindings, plugin loaders) could then
 * fail to load it. The build reaches it through TLS descriptors where the
 * compiler has them, which for a library loaded with the program is one
 * load instead of a call to __tls_get_addr per allocation. */
extern __thread thread_heap heap;

/* The takes the thread has made (approximately: a new heap's first count
 * down starts it at 255), from the tick's count down. */
inline uint64_t take_clock()
{
	return heap.takes_ticked + (uint64_t)(TAKES_PER_POLL - heap.ticks);
}

/* ticks starts a new count down; the take clock goes on. */
inline void ticks_reset()
{
	heap.takes_ticked += (uint64_t)(TAKES_PER_POLL - heap.ticks);
	heap.ticks = TAKES_PER_POLL;
}

/* How many large blocks the reserve holds (keep.cpp): written under
 * keep_lock, read without it so that a large chunk looks for one only
 * when some are kept. */
extern std::atomic<unsigned> large_kept_count;

/* Every TAKES_PER_POLL takes of a block at hand, and in the slow half:
 * gives back what the reserve's decay has taken off (reserve_poll) and,
 * once a window, looks over the thread's partly used slabs for pages that
 * stayed free through it. Owning thread, holding no lock. */
void slab_tick();
/* The slow half of slab_take: arms the heap, takes back remote blocks,
 * moves exhausted slabs aside, makes a new slab. NULL when no slab can
 * serve (closed heap, no memory): the caller takes a block of its own.
 * Runs on the owning thread only; takes the slab lock only to drain the
 * remote lists, never while it holds another lock. */
chunk *slab_take_slow(size_t k);
/* A block went back onto a slab that was full or is now empty: moves the
 * slab between the heap's lists, and keeps an empty one (not the class's
 * current one) as a spare, giving back the spares kept too long. Owning
 * thread only, with the slab lock held or not. */
void slab_settle(slab_hdr *s);
/* An owned slab, neither full nor empty, fell to its mark: unless the
 * thread's work came back of late, it waits as its class's candidate, and
 * the candidate it displaces hands back the pages that no live block
 * touches. Owning thread only. */
void slab_thin_note(slab_hdr *s);
/* A block of a slab that another heap (or none) owns: goes onto the slab's
 * remote list under the slab lock, and an orphan slab whose last block this
 * was is released. The caller holds no lock; tc must not be touched after. */
void slab_remote_free(chunk *tc, slab_hdr *s);

/* How far past the bump pointer (after a take) the take asks: the header
 * a few blocks on, whose 64 bytes must lie below ask_to. */
inline uintptr_t slab_ask_reach(const slab_hdr *s)
{
	return s->ask_reach;
}

/* The ask_bump that goes with an ask_to of to. */
inline uintptr_t ask_bump_for(const slab_hdr *s, const char *to)
{
	const uintptr_t span = slab_ask_reach(s) + 64;
	return (uintptr_t)to >= span ? (uintptr_t)to - span : 0;
}

inline void set_ask_to(slab_hdr *s, char *to)
{
	s->ask_to = to;
	s->ask_bump = ask_bump_for(s, to);
}

/* How many blocks ahead the take from the bump pointer asks when the
 * class's takes interleave with other classes' (a round of records of
 * many sizes): with 16 classes, RUN_AHEAD blocks of one are some 400
 * takes on, and the lines asked for that far left the cache before their
 * take came (rounds of 10^5 chunks of 16-256 bytes: 0.99 ms of making at
 * RUN_AHEAD, 0.81 at 12, 0.73-0.76 at 4 and 8), where a run of one class
 * needs the whole reach (a tree of a million chunks took 3-6% longer at
 * 12). */
constexpr unsigned RUN_AHEAD_SHARED = 8;

/* s starts handing out blocks from its first: it asks as far ahead as its
 * class's last slab found right, and its fill measures from now. Out of
 * line: the release that empties the slab at hand calls it, and inlined
 * it cost that walk registers. */
__attribute__((noinline)) void slab_begin(slab_hdr *s) noexcept;

/* The slab that serves its class hands out its blocks from the first
 * again: every block is back, so the list and the marks say nothing, and
 * its asking starts afresh (slab_begin). */
inline void slab_restart(slab_hdr *s)
{
	s->counted = false;
	s->free = nullptr;
	s->bump = s->start;
	clear_marks(s);
	slab_begin(s);
}

/* The bump pointer has handed out memory past what s marked in use: the
 * mark follows it, and so does the asking of a slab that asks no page
 * ahead (its ask_to is touched). */
__attribute__((always_inline)) inline void slab_touched_to_bump(slab_hdr *s)
{
	s->touched = s->bump;
	if (!s->page_ahead) {
		set_ask_to(s, s->bump);
	}
}

/* The bump pointer's asking ahead, at ahead, has gone past ask_to: on
 * small pages into a new page of memory in use, where it asks for the
 * page after it too (each page the takes enter otherwise misses the TLB
 * as they get there, and on small pages under a hypervisor the walk of
 * two sets of tables held every take of the page up); past the memory in
 * use, where it asks for nothing and marks what the take reached. Slabs
 * without page_ahead, whose ask_to is touched, come here only at the
 * slab's end. */
__attribute__((always_inline)) inline void slab_ask_edge(slab_hdr *s, uintptr_t ahead)
{
	const uintptr_t touched = (uintptr_t)s->touched;
	if (ahead + 64 <= touched) {
		ask_header(ahead);
		const uintptr_t next_page = (ahead | (SMALL_PAGE_BYTES - 1)) + 1;
		if (ahead + PAGE_AHEAD + 64 <= touched) {
			__builtin_prefetch((const void *)(ahead + PAGE_AHEAD), 1);
		}
		set_ask_to(s, (char *)(next_page + 64 < touched ? next_page + 64 : touched));
	} else if (s->bump > s->touched) {
		slab_touched_to_bump(s);
	}
}

/* The slab that serves the class of size at hand, or NULL when none is or
 * a tick is due. */
__attribute__((always_inline)) inline slab_hdr *slab_at_hand(size_t size)
{
	thread_heap *const h = &heap;
	if (unlikely(--h->ticks < 0)) {
		return nullptr;
	}
	return h->avail[slab_class(size)];
}

/* The first block of s's free list, which is not empty. */
__attribute__((always_inline)) inline chunk *slab_take_listed(slab_hdr *s)
{
	chunk *c = s->free;
	/* a released block keeps its slab field, which nothing but a take
	 * from the bump pointer writes */
	KORVI_ASSERT(c != nullptr && c->slab == s);
	chunk *const n = c->next;
	s->free = n;
	unmark_taken(s, c);
	s->live++;
	if (s->counted) {
		ends_taken(s, c);
	}
	/* the block the next take hands out, whose link that take reads: a
	 * free list of blocks far apart is a chase of misses otherwise */
	__builtin_prefetch(n, 1);
	/* and the block the list's stride leads to some takes on (only an
	 * address inside the memory the slab has handed out: the guess is
	 * never followed) */
	const uintptr_t start = (uintptr_t)s->start, stride = korvi::wrap_sub((uintptr_t)n, (uintptr_t)c);
	const uintptr_t guess = korvi::wrap_add((uintptr_t)n, korvi::wrap_mul(LIST_AHEAD, stride));
	/* c was handed out: the memory in use reaches past its header */
	const uintptr_t in_use = (uintptr_t)s->touched - start, at = korvi::wrap_sub(guess, start);
	if (n != nullptr && at <= in_use - H) {
		ask_header(guess);
	}
	return c;
}

/* A block from s's bump pointer, or NULL when the slab has handed out all.
 * The header a few blocks on is asked for; where that asking reaches the
 * edge of what the slab has in use, *edge is where it would ask, and the
 * caller finishes it (slab_ask_edge) once it is done with the block. */
__attribute__((always_inline)) inline chunk *slab_take_bump(slab_hdr *s, uintptr_t *edge)
{
	*edge = 0;
	if (unlikely(s->bump >= s->limit)) {
		return nullptr;
	}
	chunk *const c = (chunk *)s->bump;
	char *const bump = s->bump + s->block;
	s->bump = bump;
	s->live++;
	/* the header a few blocks on, which a run of allocations writes
	 * next, where the slab's memory has been in use */
	const uintptr_t ahead = (uintptr_t)bump + slab_ask_reach(s);
	if (likely((uintptr_t)bump <= s->ask_bump)) {
		ask_header(ahead);
	} else {
		*edge = ahead;
	}
	c->slab = s;
	return c;
}

/* A block from the slab that serves the class, or NULL when it has none
 * at hand or a tick is due: every caller falls back to a slow half that
 * ticks (slab_take_slow, alloc_chunk_any). A call to slab_tick here made
 * the fast paths save registers and set up a frame on every allocation,
 * and the heap is reached once: through TLS descriptors each access of
 * it was a call of its own. */
__attribute__((always_inline)) inline chunk *slab_take_fast(size_t size)
{
	slab_hdr *const s = slab_at_hand(size);
	if (unlikely(s == nullptr)) {
		return nullptr;
	}
	if (s->free != nullptr) {
		return slab_take_listed(s);
	}
	uintptr_t edge;
	chunk *const c = slab_take_bump(s, &edge);
	if (unlikely(edge != 0)) {
		slab_ask_edge(s, edge);
	}
	return c;
}

/* The asking ahead a take left to its caller (slab_ask_edge), done last:
 * returns the user pointer of tc. Out of line, and called as the last
 * thing, so that the take itself keeps every value in a register it may
 * clobber and saves none. */
__attribute__((noinline)) void *slab_ask_edge_then(chunk *tc, uintptr_t ahead) noexcept;

__attribute__((always_inline)) inline chunk *slab_take(size_t size)
{
	chunk *c = slab_take_fast(size);
	return likely(c != nullptr) ? c : slab_take_slow(slab_class(size));
}

/* A pool's block of this many bytes or more asks the kernel for 2 MiB
 * pages over the span it holds whole. Carving a pool member after member
 * otherwise misses the TLB on every 4 KiB page, and under a hypervisor each
 * miss walks two sets of page tables: a pool of a million 64-byte members
 * was carved and freed in 9 ms on small pages and 6.4 ms on large ones.
 * Only pools: they are filled from one end, so the large pages hold little
 * the pool does not use, where a large buffer may be touched here and
 * there. Only blocks this large: the system allocator maps each of them on
 * its own and unmaps it when it is freed, so the advice goes with the
 * block, where a smaller one may sit in its heap and leave the advice on
 * memory that other blocks use next. */
constexpr size_t HUGE_ADVICE_MIN = (size_t)32 << 20;
/* The large page of a kernel with 4 KiB pages: one page-table level up. */
constexpr size_t LARGE_PAGE_BYTES = (size_t)2 << 20;
/* Asks for 2 MiB pages over the part of [block, block + bytes) that holds
 * them whole; with small, asks for small pages there (where the kernel
 * would give large ones unasked). Advice only: nothing fails. */
void advise_pages(void *block, size_t bytes, bool small) noexcept;

/* A kept large block that holds H + size bytes without wasting more than
 * as much again, taken out of the process-wide reserve and the caller's;
 * NULL when none does. Any thread, holding no lock: takes keep_lock, and
 * gives back what is due while it holds it (keep.cpp). */
chunk *large_take(size_t size);
/* A large chunk is about to get a block of the system allocator's: when
 * one went back within the reserve's time, the work asks again, and the
 * next released large blocks are kept. Any thread, holding no lock. */
void large_note_ask() noexcept;
/* Keeps a released large block for reuse: true, and the reserve owns it;
 * false, and the caller frees it, for a block larger than the reserve's
 * bytes, while nothing may be kept (a spare time of 0, and from the
 * library's unload on) or unless a large chunk was asked for within the
 * reserve's time after one went back (or took a kept block). To make room the oldest kept blocks go back, as
 * many as the count and the bytes need. Any thread, holding no lock: takes
 * keep_lock (keep.cpp). */
bool large_keep(chunk *tc);

/* A block for a chunk of this size without pool or prefix, its slab field
 * set; NULL when the system has no memory. */
__attribute__((always_inline)) inline chunk *block_obtain(size_t size)
{
	if (SLAB_ON && size <= SLAB_MAX) {
		chunk *tc = slab_take(size);
		if (likely(tc != nullptr)) {
			return tc;
		}
	}
	if (SLAB_ON && unlikely(size >= LARGE_MIN)) {
		if (large_kept_count.load(std::memory_order_relaxed) != 0) {
			chunk *tc = large_take(size);
			if (tc != nullptr) {
				tc->slab = nullptr;
				return tc;
			}
		}
		large_note_ask();
	}
	// every path here refused sizes past MAX_SIZE first
	KORVI_BOUND(size <= MAX_SIZE);
	chunk *tc = (chunk *)malloc(H + size);
	if (likely(tc != nullptr)) {
		tc->slab = nullptr;
	}
	return tc;
}

/* Whether this thread owns s, so that its list and count are ours to
 * change without the lock. */
inline bool slab_owned(const slab_hdr *s)
{
	return __atomic_load_n(&s->owner, __ATOMIC_RELAXED) == heap.id;
}

/* slab_put_run with the blocks out of page_ends already, or the slab
 * uncounted. */
__attribute__((always_inline)) inline void slab_put_listed(slab_hdr *s, chunk *first, chunk *last, unsigned n)
{
	KORVI_ASSERT(s->live >= n);
	last->next = s->free;
	s->free = first;
	s->live -= n;
	if (unlikely(s->live == 0)) {
		if (s == heap.avail[s->cls] && s->bump < s->limit && s->below == 0) {
			/* the slab that serves its class starts afresh (one that
			 * served a larger tree goes to the spares: slab_settle) */
			slab_restart(s);
			return;
		}
		slab_settle(s);
	} else if (unlikely(s->full)) {
		slab_settle(s);
	} else if (unlikely(s->live <= s->thin_at)) {
		slab_thin_note(s);
	}
}

/* A run's blocks out of the page_ends of s: the links just written, so
 * the walk stays in the cache. Out of line: the run's release keeps its
 * registers. */
__attribute__((noinline)) void ends_released_run(slab_hdr *s, const chunk *first, unsigned n) noexcept;

/* n released blocks of an owned slab, already linked from first to last
 * through their next fields, go onto its list at once: one update of the
 * list and the count for a run of blocks, and the slab settles as it would
 * have after the last of them alone. Only a slab that counts its pages'
 * ends walks the run again for them: a parent's children mostly empty
 * slabs that count nothing (made from the bump pointer and freed whole);
 * a slab left uncounted by the runs of a context of kept chunks, freed
 * after the next round's allocations, was walked again by each look. */
__attribute__((always_inline)) inline void slab_put_run(slab_hdr *s, chunk *first, chunk *last, unsigned n)
{
	if (unlikely(s->counted)) {
		ends_released_run(s, first, n);
	}
	slab_put_listed(s, first, last, n);
}

/* One released block of an owned slab onto its list. */
__attribute__((always_inline)) inline void slab_put_one(slab_hdr *s, chunk *c)
{
	if (s->counted) {
		ends_released(s, c);
	}
	slab_put_listed(s, c, c, 1);
}

/* Hand a released block of a chunk without pool or prefix back. */
__attribute__((always_inline)) inline void release_block(chunk *tc)
{
	slab_hdr *s = tc->slab;
	if (!SLAB_ON || s == nullptr) {
		if (!SLAB_ON || likely(tc->size < LARGE_MIN) || !large_keep(tc)) {
			free(tc);
		}
		return;
	}
	if (likely(slab_owned(s))) {
		slab_put_one(s, tc);
		return;
	}
	slab_remote_free(tc, s);
}

/* Test hooks: the number of slabs held from the system by all threads and
 * not kept as spares, the number kept as spares, a switch that makes new
 * slabs unobtainable (as when memory runs out), the window over which the
 * reserve decays and partly used slabs' free pages must stay unused (in
 * milliseconds; negative: the default; 0 gives everything back at once,
 * another window takes effect at the next call; 0 also puts the bounds of
 * spares and regions back to their least), the number of large blocks kept, whether the reserve holds
 * nothing, how many spares it may hold now, the emptied regions it keeps and
 * may keep, and how many regions have been mapped from the kernel. */
long test_slab_count() noexcept;
long test_slab_spares() noexcept;
void test_slab_refuse(bool on) noexcept;
void test_slab_spare_time(long ms) noexcept;
unsigned test_large_kept() noexcept;
bool test_nothing_kept() noexcept;
long test_spare_bound() noexcept;
long test_regions_kept() noexcept;
long test_region_bound() noexcept;
/* Moves the allocator's clock on by ms (the reserve's decay and the looks
 * over partly used slabs read it), so that tests need not sleep. */
void test_clock_advance(long ms) noexcept;
/* Whether the calling thread's look over its partly used slabs is under
 * way (it goes a few slabs a tick). */
bool test_heap_looking() noexcept;
/* How many looks at a partly used slab walked its free list to count its
 * pages' ends (the slab was not counted). */
long test_looks_walked() noexcept;
long test_regions_mapped() noexcept;
/* Regions mapped now (mapped and not yet unmapped). */
long test_regions_held() noexcept;
/* Pages that partly used slabs have handed back and not taken again, over
 * the process; and all they have handed back so far. */
long test_slab_pages_dropped() noexcept;
long test_slab_pages_handed() noexcept;
/* Regions taken off large pages so that a part could go back. */
long test_regions_split() noexcept;

/* ---- pools (pool.cpp) ---- */

constexpr size_t POOL_ALIGN = 64;
constexpr size_t POOL_LINE_OFFSET = 32;
/* malloc gives 16-byte alignment at least */
constexpr size_t POOL_LEAD_MAX = POOL_ALIGN - 16;

inline pool_hdr *pool_of_pool_chunk(const chunk *tc)
{
	return (pool_hdr *)((char *)tc - P);
}

inline chunk *pool_chunk_of(const pool_hdr *ph)
{
	return (chunk *)((char *)ph + P);
}

inline char *pool_area_end(const pool_hdr *ph)
{
	return (char *)tc_ptr(pool_chunk_of(ph)) + ph->poolsize;
}

inline char *next_chunk(const chunk *tc)
{
	return (char *)tc + align16(H + tc->size);
}

/* Where the span carved for a member ends (a pool carved from a pool spans
 * its whole area, not just its size field). */
inline char *member_span_end(const chunk *tc)
{
	if (tc->flags & FLAG_POOL) {
		size_t poolsize = pool_of_pool_chunk(tc)->poolsize;
		KORVI_BOUND(poolsize <= MAX_SIZE);
		return (char *)tc + align16(H + poolsize);
	}
	return next_chunk(tc);
}

inline char *member_span_start(const chunk *tc)
{
	return (tc->flags & FLAG_POOL) ? (char *)tc - P : (char *)tc;
}

inline char *first_member_pos(const pool_hdr *ph)
{
	return next_chunk(pool_chunk_of(ph));
}

inline void fill_pool_tail(pool_hdr *ph)
{
	if (unlikely(fill_enabled.load(std::memory_order_acquire))) {
		uintptr_t end = (uintptr_t)pool_area_end(ph);
		uintptr_t at = (uintptr_t)ph->end;
		if (at < end) {
			memset(ph->end, fill_byte.load(std::memory_order_relaxed), end - at);
		}
	}
}

inline pool_hdr *pool_for_parent(const chunk *parent)
{
	return (parent->flags & FLAG_POOL) ? pool_of_pool_chunk(parent) : parent->pool;
}

/* Takes a span from the pool, or returns NULL when it does not fit. Only the
 * flags and the pool field are set here. */
/* Something a plain release would not undo happened to tc or below it. */
inline void chain_clear(const chunk *tc)
{
	if (tc->flags & (FLAG_POOL | FLAG_POOLMEM)) {
		pool_for_parent(tc)->depth = 0;
		if ((tc->flags & (FLAG_POOL | FLAG_POOLMEM)) == (FLAG_POOL | FLAG_POOLMEM)) {
			tc->pool->depth = 0;
		}
	}
}

/* A destructor or a reference on tc: the chunks of the chain below it (its
 * ancestors) must not release it unvisited. tc itself and the chunks above
 * it stay: their own release handles tc first. */
inline void chain_guard(const chunk *tc)
{
	if (!(tc->flags & FLAG_POOLMEM)) {
		return; /* a pool chunk is the bottom of its own chain */
	}
	pool_hdr *ph = tc->pool;
	unsigned i = 0;
	while (i < ph->depth && (const char *)ph->chain[i].tc < (const char *)tc) {
		i++;
	}
	if (i != 0) {
		for (unsigned j = i; j < ph->depth; j++) {
			ph->chain[j - i] = ph->chain[j];
		}
		ph->depth -= i;
	}
}

/* tc was carved under parent: it joins the chain above parent, or starts
 * a new one. count_before is the pool's count before the carve. */
__attribute__((always_inline)) inline void chain_carved(pool_hdr *ph, const chunk *parent, chunk *tc,
                                                        unsigned count_before)
{
	unsigned d = ph->depth;
	if (d >= 2 && ph->chain[d - 2].tc == parent) {
		/* a younger sibling of the top, as in a run of children: it
		 * takes the top's place (entries are distinct, so the top
		 * is not parent) */
		ph->chain[d - 1] = {tc, count_before};
		return;
	}
	while (d != 0 && ph->chain[d - 1].tc != parent) {
		d--;
	}
	if (d < POOL_CHAIN) {
		ph->chain[d] = {tc, count_before};
		d++;
	}
	ph->depth = d;
}

/* tc of the pool leaves on its own: the chain keeps only the chunks before
 * it, which still have every later object below them. */
inline void chain_released(pool_hdr *ph, const chunk *tc)
{
	unsigned d = ph->depth;
	while (d != 0 && (const char *)ph->chain[d - 1].tc >= (const char *)tc) {
		d--;
	}
	ph->depth = d;
}

/* The next span at the pool's end for an object of size bytes, with prefix
 * bytes of room before its header; null when the area has no room left,
 * and the caller allocates elsewhere. The member counts in object_count
 * from here on. */
__attribute__((always_inline)) inline chunk *pool_carve(pool_hdr *ph, size_t size, size_t prefix)
{
	KORVI_BOUND(size <= MAX_SIZE && prefix <= P);
	size_t span = align16(H + size + prefix);
	char *at = (char *)ph->end;
	KORVI_ASSERT(ph->object_count >= 1);
	KORVI_ASSERT(at >= first_member_pos(ph) && at <= pool_area_end(ph));
	if (unlikely((size_t)(pool_area_end(ph) - at) < span)) {
		return nullptr;
	}
	chunk *tc = (chunk *)(at + prefix);
	ph->end = at + span;
	/* the header a run of carves writes a few spans on, where the pool
	 * has carved before or has large pages (mapped in whole) */
	const uintptr_t ahead = (uintptr_t)at + RUN_AHEAD * (uintptr_t)span;
	char *area = (char *)tc_ptr(pool_chunk_of(ph));
	if (ahead + 64 <= (uintptr_t)area + ph->touched || ph->poolsize >= HUGE_ADVICE_MIN) {
		ask_header(ahead);
	} else if (at + span > area + ph->touched) {
		// within the pool's area, at most MAX_SIZE bytes
		const uintptr_t touched = (uintptr_t)(at + span) - (uintptr_t)area;
		KORVI_BOUND(touched <= MAX_SIZE);
		ph->touched = (uint32_t)touched;
	}
	tc->flags = magic | FLAG_POOLMEM;
	tc->pool = ph;
	ph->object_count++;
	return tc;
}

/* Releases a member whose subtree is already gone (free_tc did it): it
 * leaves the pool's count, its span is carved again once it is the last
 * (the pool's end moves back) or once only the pool chunk is left (the pool
 * starts afresh), and the last one out after the pool chunk releases the
 * block. A pool count of 0 is a broken tree: the process ends. */
void pool_release_member(chunk *tc, const char *location);
/* The pool chunk and all members are gone: give back the block. The block
 * leaves the limits that counted it; ph is invalid after. */
void pool_release_block(pool_hdr *ph, const char *location);
/* The pool chunk itself is released (its subtree gone): while members live
 * elsewhere in the tree the block stays for them but leaves the limits that
 * counted it now; with none left it goes at once. */
void pool_release_pool_chunk(chunk *tc, const char *location);

/* ---- memory limits (limit.cpp) ---- */

/* Whether n more bytes fit under l and every record above it (a record with
 * max_size 0 refuses nothing). Changes nothing: the caller that goes on
 * calls memlimit_grow with the same n once the memory is its. */
bool memlimit_check(const memlimit *l, size_t n);
/* Count n bytes more (grow) or less (shrink) in l and every record above
 * it; a record without an owner goes once it counts nothing. A count that
 * would wrap, or go below 0, is a broken tree: the process ends through
 * abort_msg. The caller owns the tree (one thread). */
void memlimit_grow(memlimit *l, size_t n);
void memlimit_shrink(memlimit *l, size_t n);
/* A released chunk's block leaves its limits; a record the chunk owns goes
 * with it. */
void memlimit_release(chunk *tc, size_t block);
/* Sum of what the records count for the subtree at tc; chunks counted by
 * old_rec are repointed at new_rec, records owned further down whose upper
 * was old_rec get new_rec as upper. With repoint false only the sum is
 * made. */
size_t limit_walk(chunk *tc, memlimit *old_rec, memlimit *new_rec, bool repoint);

/* ---- references (reference.cpp) ---- */

/* Logs where each reference on tc was taken (for a refused release). */
void log_references(const chunk *tc);
/* The destructor of a reference handle: takes the handle off the list of
 * the chunk it refers to; returns 0 (a handle never vetoes). */
int reference_destructor(void *ptr);
/* Drops the newest reference on ptr held by context: 0, or -1 when context
 * holds none (nothing changed). Releases the handle, never ptr itself. */
int unlink_reference(const void *context, const void *ptr);

/* ---- the tree (tree.cpp) ---- */

/* The successor takes over the back link: the parent when tc was the head,
 * else tc's newer sibling. A former head keeps its parent link (as the
 * lookup of a released chunk's former parent expects); any other chunk is
 * left with none. */
inline void unlink_siblings(chunk *tc)
{
	uintptr_t l = tc->link;
	chunk *next = tc->next;
	KORVI_ASSERT(next == nullptr || next->link == (uintptr_t)tc);
	if (l & LINK_PARENT) {
		KORVI_ASSERT(((chunk *)(l & ~LINK_PARENT))->child == tc);
		((chunk *)(l & ~LINK_PARENT))->child = next;
	} else {
		if (l != 0) {
			KORVI_ASSERT(((chunk *)l)->next == tc);
			((chunk *)l)->next = next;
		}
		tc->link = 0;
	}
	if (next != nullptr) {
		next->link = l;
	}
	tc->next = nullptr;
}

/* tc becomes parent's newest child, the head of its children; tc must be
 * linked nowhere (unlink_siblings first). */
inline void insert_child(chunk *parent, chunk *tc)
{
	chunk *head = parent->child;
	KORVI_ASSERT(tc != parent);
	KORVI_ASSERT(head == nullptr || head->link == ((uintptr_t)parent | LINK_PARENT));
	if (head != nullptr) {
		head->link = (uintptr_t)tc;
	}
	tc->next = head;
	/* the tag added to the header's address (headers are 16-byte
	 * aligned, so it is the same as setting the bit), reckoned from the
	 * user pointer: the compiler then takes it from the pointer the
	 * caller passed, where it kept a register for the header's address */
	tc->link = (uintptr_t)tc_ptr(parent) - (H - LINK_PARENT);
	parent->child = tc;
}

/* The system-allocator half of alloc_chunk, out of line so that carving
 * from a pool stays a short path. */
chunk *alloc_from_system(size_t size, size_t prefix, memlimit *limit);

/* size + prefix + H cannot wrap: size is at most MAX_SIZE and the prefix at
 * most P. Every case: the first allocation, no context, fault injection,
 * pools carved, the slabs and the system allocator. */
__attribute__((noinline)) chunk *alloc_chunk_any(const void *context, size_t size, size_t prefix, const char *name);

/* The fields every new chunk's header starts with (its flags, links and
 * block fields are its block's business). */
__attribute__((always_inline)) inline void init_header(chunk *tc, size_t size, memlimit *limit, const char *name)
{
	// refused above MAX_SIZE (28 bits) before any chunk is made
	KORVI_BOUND(size <= MAX_SIZE);
	tc->size_word = (uint32_t)size; /* has_ext 0 */
	tc->limit = limit;
	tc->dtor = nullptr;
	tc->child = nullptr;
	tc->name = name;
}

/* The header of a chunk just taken for parent, before it joins the list. */
__attribute__((always_inline)) inline void init_child(chunk *parent, chunk *tc, size_t size, const char *name)
{
	init_header(tc, size, parent->limit, name);
	insert_child(parent, tc);
}

/* A block from the slab made parent's newest child, for a parent that
 * counts against no limit: init_child with the flags and the size in one
 * store, since the take is short enough that each instruction of it
 * counts. */
__attribute__((always_inline)) inline void init_slab_child(chunk *parent, chunk *tc, unsigned m, size_t size,
                                                           const char *name)
{
	static_assert(offsetof(chunk, size_word) == sizeof(unsigned), "flags and size share the first word");
	KORVI_BOUND(size <= SLAB_MAX);
	KORVI_ASSERT(parent->limit == nullptr);
	const uint64_t first = std::endian::native == std::endian::little ? (uint64_t)m | ((uint64_t)size << 32)
	                                                                  : ((uint64_t)m << 32) | size;
	memcpy((void *)tc, &first, sizeof first);
	tc->child = nullptr;
	tc->dtor = nullptr;
	tc->name = name;
	tc->limit = nullptr;
	insert_child(parent, tc);
}

/* What nearly every allocation is: a member carved from the pool its
 * parent is in, or a small chunk under a parent without a limit from this
 * thread's slab at hand. It calls nothing but, in its tail, the general
 * path for all else (which starts afresh: nothing here changes any state
 * before it knows it can finish), so that it sets up none of the frame
 * and saved registers the general path needs. */
__attribute__((always_inline)) inline chunk *alloc_chunk(const void *context, size_t size, size_t prefix,
                                                         const char *name)
{
	if (likely(context != nullptr) && likely(prefix == 0) && likely(size <= MAX_SIZE) &&
	    likely(fail_countdown.load(std::memory_order_relaxed) == 0)) {
		chunk *parent = tc_raw(context);
		const unsigned m = magic; /* MAGIC_UNSET until the library is set up */
		if (likely((parent->flags & ~(FLAG_LOOP | FLAG_POOL | FLAG_POOLMEM)) == m)) {
			chunk *tc;
			if (parent->flags & (FLAG_POOL | FLAG_POOLMEM)) {
				pool_hdr *ph = pool_for_parent(parent);
				unsigned before = ph->object_count;
				tc = pool_carve(ph, size, 0);
				if (likely(tc != nullptr)) {
					chain_carved(ph, parent, tc, before);
					init_child(parent, tc, size, name);
					return tc;
				}
			} else if (SLAB_ON && parent->limit == nullptr && size <= SLAB_MAX) {
				tc = slab_take_fast(size);
				if (likely(tc != nullptr)) {
					tc->flags = magic;
					init_child(parent, tc, size, name);
					return tc;
				}
			}
		}
	}
	return alloc_chunk_any(context, size, prefix, name);
}

/* The user pointer of alloc_chunk_any, or NULL: what the entry points that
 * hand out the pointer call last, so that their call is a jump. */
__attribute__((noinline)) void *alloc_ptr_any(const void *context, size_t size, const char *name) noexcept;
/* A member carved under parent (of a pool, a live chunk) at the pool's
 * end, as alloc_ptr does it, or else what alloc_ptr_any makes. */
__attribute__((noinline)) void *alloc_ptr_pooled(chunk *parent, size_t size, const char *name) noexcept;

/* Zeroes the user memory of a chunk whose block holds align16(size) bytes
 * for it (a slab block's class), in whole 16-byte stores: the records
 * zeroed at birth are short, and a library call costs more than they. */
__attribute__((always_inline)) inline void zero_rounded(void *p, size_t size)
{
	typedef long long v16 __attribute__((vector_size(16)));
	v16 *d = (v16 *)p;
	v16 z = {0, 0};
	/* One zeroed register for all the stores: left to itself the
	 * compiler zeroes one again before each store of the fall-through,
	 * which doubled the instructions of the zeroing. */
#if defined(__x86_64__) || defined(__i386__)
	__asm__("" : "+x"(z));
#endif
	static_assert(SLAB_MAX == 16 * 16, "one store per 16 bytes of the largest class");
	switch ((size + 15) >> 4) {
	case 16:
		d[15] = z;
		[[fallthrough]];
	case 15:
		d[14] = z;
		[[fallthrough]];
	case 14:
		d[13] = z;
		[[fallthrough]];
	case 13:
		d[12] = z;
		[[fallthrough]];
	case 12:
		d[11] = z;
		[[fallthrough]];
	case 11:
		d[10] = z;
		[[fallthrough]];
	case 10:
		d[9] = z;
		[[fallthrough]];
	case 9:
		d[8] = z;
		[[fallthrough]];
	case 8:
		d[7] = z;
		[[fallthrough]];
	case 7:
		d[6] = z;
		[[fallthrough]];
	case 6:
		d[5] = z;
		[[fallthrough]];
	case 5:
		d[4] = z;
		[[fallthrough]];
	case 4:
		d[3] = z;
		[[fallthrough]];
	case 3:
		d[2] = z;
		[[fallthrough]];
	case 2:
		d[1] = z;
		[[fallthrough]];
	case 1:
		d[0] = z;
		[[fallthrough]];
	default:
		break;
	}
}

/* What alloc_ptr makes from the free list of s, the slab at hand for
 * size: out of line, so that the take from the bump pointer, which trees
 * made afresh take, saves no register (the marks and the guess of a listed
 * take need more than the registers a call may clobber). */
template <bool Zero>
__attribute__((noinline)) void *alloc_ptr_listed(chunk *parent, slab_hdr *s, size_t size, const char *name) noexcept;

/* alloc_chunk for the entry points that return the user pointer. The
 * chunk from a slab, the bulk of all, is made here without a frame or a
 * saved register; every other case is a jump to a function of its own. A
 * size past SLAB_MAX never reaches the slab test, so that test also keeps
 * sizes past MAX_SIZE out; the other paths check them. */
template <bool Zero = false>
__attribute__((always_inline)) inline void *alloc_ptr(const void *context, size_t size, const char *name)
{
	if (likely(context != nullptr) && likely(fail_countdown.load(std::memory_order_relaxed) == 0)) {
		chunk *parent = tc_raw(context);
		const unsigned m = magic; /* MAGIC_UNSET until the library is set up */
		/* a live parent outside pools in one test, a pool's in a second */
		const unsigned d = (parent->flags & ~FLAG_LOOP) ^ m;
		if (unlikely(d != 0)) {
			if ((d & ~(FLAG_POOL | FLAG_POOLMEM)) == 0) {
				void *p = alloc_ptr_pooled(parent, size, name);
				if (Zero && p != nullptr) {
					memset(p, 0, size);
				}
				return p;
			}
		} else {
			if (SLAB_ON && likely(size <= SLAB_MAX) && likely(parent->limit == nullptr)) {
				slab_hdr *const s = slab_at_hand(size);
				if (likely(s != nullptr)) {
					if (s->free != nullptr) {
						return alloc_ptr_listed<Zero>(parent, s, size, name);
					}
					uintptr_t edge;
					chunk *tc = slab_take_bump(s, &edge);
					if (likely(tc != nullptr)) {
						init_slab_child(parent, tc, m, size, name);
						if (Zero) {
							zero_rounded(tc_ptr(tc), size);
						}
						if (unlikely(edge != 0)) {
							return slab_ask_edge_then(tc, edge);
						}
						return tc_ptr(tc);
					}
				}
			}
		}
	}
	void *p = alloc_ptr_any(context, size, name);
	if (Zero && p != nullptr) {
		memset(p, 0, size);
	}
	return p;
}

/* The body of alloc_chunk_any (tree.cpp), for that one caller. */
inline chunk *alloc_chunk_any_inline(const void *context, size_t size, size_t prefix, const char *name)
{
	if (unlikely(magic == MAGIC_UNSET)) {
		hpool_lib_init();
	}
	if (heap.ticks <= 0) {
		slab_tick();
	} else {
		ticks_reset();
		reserve_poll();
	}
	if (context == nullptr) {
		context = null_context;
	}
	if (unlikely(size > MAX_SIZE) || unlikely(inject_failure())) {
		return nullptr;
	}
	chunk *tc;
	if (context != nullptr) {
		chunk *parent = tc_from_ptr(context);
		memlimit *limit = parent->limit;
		tc = nullptr;
		if (parent->flags & (FLAG_POOL | FLAG_POOLMEM)) {
			pool_hdr *ph = pool_for_parent(parent);
			unsigned before = ph->object_count;
			tc = pool_carve(ph, size, prefix);
			if (likely(tc != nullptr) && prefix == 0) {
				chain_carved(ph, parent, tc, before);
			} else {
				/* a pool inside, or a chunk from the system */
				ph->depth = 0;
			}
		}
		if (tc == nullptr) {
			tc = SLAB_ON && limit == nullptr && prefix == 0 && size <= SLAB_MAX ? slab_take_fast(size)
			                                                                    : nullptr;
			if (likely(tc != nullptr)) {
				tc->flags = magic;
			} else {
				tc = alloc_from_system(size, prefix, limit);
				if (unlikely(tc == nullptr)) {
					return nullptr;
				}
			}
		}
		init_header(tc, size, limit, name);
		insert_child(parent, tc);
		return tc;
	}
	tc = alloc_from_system(size, prefix, nullptr);
	if (unlikely(tc == nullptr)) {
		return nullptr;
	}
	init_header(tc, size, nullptr, name);
	tc->next = nullptr;
	tc->link = 0;
	return tc;
}

/* The release routine, for a validated header. */
int free_tc(chunk *tc, const char *location) noexcept;
/* Releases tc with its subtree at once when it is on its pool's open
 * chain; false when it is not (nothing done then). */
bool pool_release_chain(chunk *tc, const char *location);
/* _hpool_free without its reference hand-over: 0 released, -1 refused
 * (references, a vetoing or running destructor); a refusal changes nothing. */
int free_internal(void *ptr, const char *location) noexcept;
/* Moves ptr under new_ctx (NULL: the null context), moving its bytes
 * between the limit records; returns ptr (NULL for a NULL ptr). Never
 * allocates, so never fails for a live ptr; the caller owns both trees. */
void *steal_internal(const void *new_ctx, const void *ptr) noexcept;
/* Whether ptr is tc or an ancestor of it, looking up at most 10,000 levels
 * (a deeper or looping tree answers false). */
bool is_parent_internal(const chunk *tc, const void *ptr);

/* Formats the text into a chunk of its own and hands it to the log hook;
 * nothing when no hook is set, and the message is dropped when out of
 * memory. The caller must hold no tree in a state a new chunk could not
 * join (the text is a top-level chunk, released before return). */
void log_msg(const char *fmt, ...) KORVI_PRINTF(1, 2);
/* Logs the reason, then calls the abort hook or abort(). */
[[noreturn]] void abort_msg(const char *reason);

/* Checks the subtree at ctx (a live user pointer) against what the design
 * keeps: magic and flags, both sibling links, the tagged back link of each
 * list head, pool members inside their pool's carved area and no more of
 * them than the pool counts, every chunk counted by its parent's record (or
 * owning one whose upper is that record), and each record's count equal to
 * the bytes under it. Returns true when all hold; else false, and *why (if
 * given) names the first fault. It walks the whole subtree: for tests. */
bool validate_tree(const void *ctx, const char **why = nullptr) noexcept;
/* Checks the calling thread's slabs (validate_tree runs it): each one's
 * live count and page_ends are those of the blocks it handed out that are
 * neither on its free list nor on a page it handed back. */
bool validate_heap(const char **why = nullptr) noexcept;
/* Checks what the slabs share process-wide (validate_tree ends with it):
 * the regions with room, the spares (each held in its region, no live
 * block, newest first, as many as counted, within their bound) and the
 * kept large blocks (oldest first, counted, within their bounds). */
bool validate_kept(const char **why = nullptr) noexcept;

/* Test hooks: forget the HPOOL_FREE_FILL lookup so that the next release
 * reads the environment again. */
void reset_free_fill_lookup();
/* Test hook: how many children with children a release goes down into
 * before it asks the cache ahead for the next ones (0: the default again). */
void test_ask_after(unsigned n) noexcept;
/* The chunks of the blocks below ptr's in its slab (one cut from a
 * region) that the slab's marks show live, the highest first, at most max
 * of them into out; how many. */
size_t test_unmarked_below(const void *ptr, const void **out, size_t max) noexcept;

// A stack frame as hpool_stackframe() opens one, or NULL when there is no
// memory for it: library code that can report a failure uses this, so that
// running out of memory is an error and not the end of the process.
HPOOL_CTX *try_stackframe(const char *location) noexcept;

} // namespace korvi::hpool

#endif
