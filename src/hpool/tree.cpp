/* Chunks and the ownership tree: allocation, release, moves, names and
 * parents, null tracking, the autofree context, the library's hooks. */
#include "hpool/hpool_internal.h"
#include "hpool/watch.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/narrow.h"
#include "os/wrap.h"

namespace korvi::hpool {

unsigned magic = MAGIC_UNSET;
void *null_context;
std::atomic<bool> fill_looked_up{false};
// Any thread's first release may look the setting up while others read it;
// the byte is stored before the flag that publishes it.
std::atomic<bool> fill_enabled{false};
std::atomic<unsigned char> fill_byte{0};

namespace {

void *autofree_context;
hpool_log_fn log_hook;
hpool_abort_fn abort_hook;

/* memcpy for the short texts most copies are: up to 32 bytes take
 * overlapping moves instead of a library call. Reads stay within [src, src + n). */
inline void copy_short(char *dst, const char *src, size_t n)
{
	if (n >= 8 && n <= 16) {
		uint64_t a, b;
		memcpy(&a, src, 8);
		memcpy(&b, src + n - 8, 8);
		memcpy(dst, &a, 8);
		memcpy(dst + n - 8, &b, 8);
	} else if (n >= 4 && n < 8) {
		uint32_t a, b;
		memcpy(&a, src, 4);
		memcpy(&b, src + n - 4, 4);
		memcpy(dst, &a, 4);
		memcpy(dst + n - 4, &b, 4);
	} else if (n != 0 && n < 4) {
		dst[0] = src[0];
		dst[n >> 1] = src[n >> 1];
		dst[n - 1] = src[n - 1];
	} else if (n > 16 && n <= 32) {
		uint64_t a, b, c, d;
		memcpy(&a, src, 8);
		memcpy(&b, src + 8, 8);
		memcpy(&c, src + n - 16, 8);
		memcpy(&d, src + n - 8, 8);
		memcpy(dst, &a, 8);
		memcpy(dst + 8, &b, 8);
		memcpy(dst + n - 16, &c, 8);
		memcpy(dst + n - 8, &d, 8);
	} else {
		memcpy(dst, src, n);
	}
}

/* A leaf without destructor, references or limit (references keep the
 * destructor field set) needs none of the checks
 * of the release routine; this is what freeing a parent with many plain
 * children spends its time on. Returns false when the slow path must run. */
inline bool is_plain_leaf(const chunk *tc)
{
	unsigned kind = tc->flags & ~magic;
	/* the three fields in one test: a branch each cost the single
	 * release a tenth of its time */
	return (kind & ~FLAG_POOLMEM) == 0 &&
	       ((uintptr_t)tc->child | (uintptr_t)tc->dtor | (uintptr_t)tc->limit) == 0 &&
	       fill_looked_up.load(std::memory_order_relaxed);
}

/* Release a plain leaf that has already left its sibling list. A member
 * whose pool keeps other live members needs only its header marked, the
 * count lowered and, when it was the last carved, its span given back. */
inline void release_plain_leaf(chunk *tc, const char *location)
{
	if (tc->flags & FLAG_POOLMEM) {
		pool_hdr *ph = tc->pool;
		unsigned n = ph->object_count;
		KORVI_ASSERT(n >= 1 && next_chunk(tc) <= (char *)ph->end);
		if (likely(n > 2)) {
			tc->flags |= FLAG_FREE;
			tc->name = location;
			fill(tc_ptr(tc), tc->size);
			ph->object_count = n - 1;
			chain_released(ph, tc);
			if (next_chunk(tc) == ph->end) {
				ph->end = tc;
			}
			return;
		}
		pool_release_member(tc, location);
		return;
	}
	tc->flags |= FLAG_FREE;
	tc->name = location;
	fill(tc_ptr(tc), tc->size);
	release_block(tc);
}

/* is_plain_leaf once the fill setting is known to have been looked up,
 * with the magic in a register: the test between two siblings of a run. */
inline bool is_plain_sibling(const chunk *tc, unsigned m)
{
	return ((tc->flags & ~m) & ~FLAG_POOLMEM) == 0 &&
	       ((uintptr_t)tc->child | (uintptr_t)tc->dtor | (uintptr_t)tc->limit) == 0;
}

/* Released blocks of one owned slab gathered for slab_put_run. */
struct gathered_run {
	slab_hdr *s;
	chunk *first, *last;
	unsigned n;
	/* the next blocks of the run at or above this were asked for, or
	 * need not be (0: the run does not follow the marks) */
	uintptr_t ask_below;
};
static_assert(SLAB_CLASSES <= 32, "a bit per class marks its gathered run");

/* Hands every gathered run to its slab. */
inline void put_gathered(gathered_run *runs, unsigned pending)
{
	while (pending != 0) {
		gathered_run &g = runs[__builtin_ctz(pending)];
		slab_put_run(g.s, g.first, g.last, g.n);
		pending &= pending - 1;
	}
}

/* The header that a release of the chunks of c's class, lower in its slab,
 * reaches a few of them on, and once per page a line a page further. */
__attribute__((always_inline)) inline void ask_ahead(const slab_hdr *s, const chunk *c, uintptr_t reach)
{
	const uintptr_t ahead = run_ahead(s, c, reach);
	if (ahead != 0) {
		ask_header(ahead);
		const uintptr_t far = release_page_ahead(s, c, ahead, reach);
		if (far != 0) {
			__builtin_prefetch((const void *)far, 1);
		}
	}
}

/* ask_ahead for a block c at least reach above its slab's start (near is
 * start + reach), what it asks for there, from values a loop keeps: with
 * the slab's fields read at each sibling, the release of a tree made from
 * the bump pointer kept fewer of its own in registers and read them again
 * from the stack (4-5 instructions a chunk more, the sweep's trees of
 * 10^3 to 10^6 chunks 2-12% slower). */
__attribute__((always_inline)) inline void ask_within(const chunk *c, uintptr_t reach, uintptr_t near, uintptr_t block)
{
	const uintptr_t at = (uintptr_t)c, ahead = at - reach;
	ask_header(ahead);
	if ((at & (PAGE_AHEAD - 1)) < block && at - near >= PAGE_AHEAD) {
		__builtin_prefetch((const void *)(ahead - PAGE_AHEAD), 1);
	}
}

/* ask_ahead RUN_AHEAD spans on */
__attribute__((always_inline)) inline void ask_ahead(const slab_hdr *s, const chunk *c)
{
	ask_ahead(s, c, RUN_AHEAD * (uintptr_t)s->block);
}

/* For each class, the bits of the marks (mark_bit) at which one of its
 * blocks starts, in a slab cut from a region. */
struct class_starts {
	uint64_t m[SLAB_CLASSES][SLAB_MARK_WORDS];
};
constexpr class_starts make_starts()
{
	class_starts t{};
	for (size_t k = 0; k < SLAB_CLASSES; k++) {
		const size_t b = class_block(k);
		for (size_t off = SLAB_FIRST_BLOCK; off <= SLAB_MARKS_AT - b; off += b) {
			t.m[k][off / 64 / 64] |= uint64_t(1) << (off / 64 % 64);
		}
	}
	return t;
}
constexpr class_starts starts = make_starts();

/* 2^32 / the class's block, rounded up: an offset within a slab times it,
 * shifted down 32, is the offset over the block, exactly (the error stays
 * below 2^16 / 2^32, under one block's part). */
struct class_inverses {
	uint64_t m[SLAB_CLASSES];
};
constexpr class_inverses make_inverses()
{
	class_inverses t{};
	for (size_t k = 0; k < SLAB_CLASSES; k++) {
		t.m[k] = ((uint64_t(1) << 32) + class_block(k) - 1) / class_block(k);
	}
	return t;
}
constexpr class_inverses inverses = make_inverses();

/* The blocks of s that start at bits of word w of the marks, below bit
 * limit (64: all), which the marks do not show given back (none, while
 * they do not count). */
inline uint64_t unmarked_starts(const slab_hdr *s, unsigned w, unsigned limit)
{
	const uint64_t below = limit >= 64 ? ~uint64_t(0) : (uint64_t(1) << limit) - 1;
	const uint64_t given_back = s->marked ? slab_marks(s)[w] : 0;
	return starts.m[s->cls][w] & ~given_back & below;
}

/* The block of s that starts at bit j of its marks. */
inline uintptr_t block_at_bit(const slab_hdr *s, unsigned j)
{
	const uintptr_t off = (uintptr_t)j * 64 - SLAB_FIRST_BLOCK;
	const uintptr_t i = ((off + s->block - 1) * inverses.m[s->cls]) >> 32;
	return (uintptr_t)s + SLAB_FIRST_BLOCK + i * s->block;
}

/* Whether the marks show every block between lo and hi (lo lower, both
 * of s, a slab of a region) given back: then the siblings of a release
 * that went from hi to lo follow the slab's live blocks downwards. */
inline bool nothing_unmarked_between(const slab_hdr *s, const chunk *lo, const chunk *hi)
{
	const unsigned jl = mark_bit(s, lo), jh = mark_bit(s, hi);
	for (unsigned w = jl >> 6; w <= jh >> 6; w++) {
		uint64_t bits = unmarked_starts(s, w, w == jh >> 6 ? jh & 63 : 64);
		if (w == jl >> 6) {
			bits &= ~((uint64_t(2) << (jl & 63)) - 1);
		}
		if (bits != 0) {
			return false;
		}
	}
	return true;
}

/* Calls visit with each block below c in s (a slab of a region) that the
 * marks show live, the highest first, at most most of them. */
template <typename Visit>
inline void each_unmarked_below(const slab_hdr *s, const chunk *c, size_t most, Visit &&visit)
{
	const unsigned j = mark_bit(s, c);
	const unsigned top_word = j >> 6;
	for (unsigned w = top_word + 1; w-- > 0;) {
		uint64_t bits = unmarked_starts(s, w, w == top_word ? j & 63 : 64);
		while (bits != 0) {
			if (most-- == 0) {
				return;
			}
			const unsigned top = 63 - (unsigned)__builtin_clzll(bits);
			bits &= ~(uint64_t(1) << top);
			visit(block_at_bit(s, w * 64 + top));
		}
	}
}

/* Whether a release may take s's marks for its guesses: a slab cut from a
 * region (a block of the system allocator's lays its blocks out otherwise)
 * whose marks' page is in memory. */
inline bool marks_guide(const slab_hdr *s)
{
	return s->home != nullptr && marks_at_hand(s);
}

/* How many blocks below a sibling ask_unmarked_below asks for: more than
 * most slabs keep live when a round keeps 1 in 32 of what it made. */
constexpr unsigned ASK_LIVE = 32;

/* Asks for the headers of the blocks below c in s (a slab of a region)
 * that the marks show live, the highest first, at most ASK_LIVE of them,
 * and for the header and the marks of the slab the class had before s,
 * which a release of siblings made one after the other reaches after s's
 * lowest (a number only: that slab may be gone). Returns the lowest block
 * asked for, or c. Out of line: a loop of its own in the walk's would
 * cost its registers. */
__attribute__((noinline)) uintptr_t ask_unmarked_below(const slab_hdr *s, const chunk *c)
{
	if (s->below != 0) {
		const uintptr_t before = s->below & ~(uintptr_t)(SLAB_BYTES - 1);
		for (uintptr_t at = 0; at < SLAB_FIRST_BLOCK; at += 64) {
			__builtin_prefetch((const void *)(before + at), 1);
		}
		/* the first read of a run there, before its first sibling's
		 * link leads on: the release of the 3,125 kept of 10^5 chunks
		 * of 16-256 bytes took 0.20 ms a round against 0.235 */
		for (uintptr_t at = SLAB_MARKS_AT; at < SLAB_BYTES; at += 64) {
			__builtin_prefetch((const void *)(before + at), 0);
		}
	}
	uintptr_t lowest = (uintptr_t)c;
	each_unmarked_below(s, c, ASK_LIVE, [&lowest](uintptr_t block) {
		ask_header(block);
		lowest = block;
	});
	return lowest;
}

/* Releases the run of plain leaves that starts at c (the head of its
 * list, all of whose siblings go with their parent) and returns the first
 * sibling that is not one, or NULL. Each header is visited once: nothing
 * relinks the siblings that follow, and the blocks of one slab go onto its
 * list as one run. Siblings of several sizes interleave the slabs of their
 * classes, so each class gathers a run of its own.
 *
 * The walk is a chase of links, a wait on memory at each sibling whose
 * header is not at hand. Where a parent kept a few of many chunks it made
 * (the rest freed one by one), its children are what stays live of their
 * slabs, and the slabs' marks name them ahead of the chase: once the
 * second sibling of a run is the live block below the first, the run asks
 * for the live blocks below it, and from then on each new run asks for
 * the live blocks below its first at once. Rounds that keep 1 in 32 of
 * 10^5 chunks of 16-256 bytes released the 3,125 kept in 0.47 ms a round
 * without, 0.22 with, 0.18 asking at each new run's first sibling (where
 * asking for its second alone left the third to wait). A parent whose
 * children share their slabs with other parents' (contexts made side by
 * side) fails the check and asks for nothing: asking for the live blocks
 * below each run's first took releases of 3,000 such contexts of 40 chunks
 * from 5.7 ms to 10.6. Siblings in neighbouring blocks (a tree made one
 * chunk after the other) are ask_ahead's: asking for them again cost a
 * tree of a million chunks of 16-256 bytes a seventh more time. */
__attribute__((noinline)) chunk *release_plain_run_mixed(chunk *c, const char *location)
{
	const bool filling = fill_enabled;
	const unsigned m = magic;
	gathered_run runs[SLAB_CLASSES];
	unsigned pending = 0; /* bit k: runs[k] holds blocks */
	/* the siblings have followed their slabs' live blocks */
	bool following = false;
	do {
		chunk *next = c->next;
		slab_hdr *s = (c->flags & FLAG_POOLMEM) ? nullptr : c->slab;
		if (SLAB_ON && s != nullptr) {
			/* Siblings made one after the other sit one span apart
			 * in their slab, the older lower, and each class's
			 * still follow each other in theirs: ask for the one a
			 * few places on while this one goes. */
			ask_ahead(s, c);
			const unsigned k = s->cls;
			gathered_run &g = runs[k];
			if (unlikely(!(pending & (1u << k)) || g.s != s)) {
				if (pending & (1u << k)) {
					slab_put_run(g.s, g.first, g.last, g.n);
					pending &= ~(1u << k);
				}
				if (unlikely(!slab_owned(s))) {
					put_gathered(runs, pending);
					pending = 0;
					release_plain_leaf(c, location);
					c = next;
					continue;
				}
				/* once siblings have followed the marks, the
				 * live blocks below the run's first */
				g.ask_below = following && marks_guide(s) ? ask_unmarked_below(s, c) : UINTPTR_MAX;
				g.s = s;
				g.last = c;
				g.first = nullptr;
				g.n = 0;
				pending |= 1u << k;
			} else if ((uintptr_t)c < g.ask_below) {
				if ((uintptr_t)c + s->block == (uintptr_t)g.first) {
					/* the block below: ask_ahead's guess serves
					 * a run of neighbours */
					g.ask_below = (uintptr_t)c;
				} else if (marks_guide(s) && c < g.first && nothing_unmarked_between(s, c, g.first)) {
					following = true;
					g.ask_below = ask_unmarked_below(s, c);
				} else {
					g.ask_below = 0;
				}
			}
			c->flags |= FLAG_FREE;
			c->name = location;
			if (unlikely(filling) && c->size != 0) {
				memset(tc_ptr(c), fill_byte, c->size);
			}
			c->next = g.first;
			g.first = c;
			g.n++;
		} else {
			/* other steps left to the chase, where such guesses
			 * only crowd it */
			// a step downwards wraps high and is left alone
			const uintptr_t step = korvi::wrap_sub((uintptr_t)c, (uintptr_t)next);
			if (step <= 1024) {
				const uintptr_t ahead = korvi::wrap_sub<uintptr_t>((uintptr_t)c, RUN_AHEAD * step);
				ask_header(ahead);
			}
			/* what else a slab's count could see goes after the
			 * gathered runs */
			put_gathered(runs, pending);
			pending = 0;
			release_plain_leaf(c, location);
		}
		c = next;
	} while (c != nullptr && is_plain_sibling(c, m));
	put_gathered(runs, pending);
	return c;
}

/* A plain leaf (no pool member) whose block is of slab s. */
inline bool same_slab_leaf(const chunk *c, unsigned m, const slab_hdr *s)
{
	return c->flags == m && c->slab == s && ((uintptr_t)c->child | (uintptr_t)c->dtor | (uintptr_t)c->limit) == 0;
}

/* The header a release of siblings that go up their slab (made from its
 * free list, which frees in the order of making left highest first)
 * reaches a few of them on: only below the bump pointer, where the slab
 * has handed out its memory. */
__attribute__((always_inline)) inline void ask_above(const slab_hdr *s, const chunk *c, uintptr_t reach)
{
	const uintptr_t ahead = (uintptr_t)c + reach;
	if (ahead + 64 <= (uintptr_t)s->bump) {
		ask_header(ahead);
	}
}

/* Releases c and the siblings after it while they are plain leaves of slab
 * s, putting each onto the run that first heads (n blocks); returns the
 * first sibling that is not. Siblings made one after the other lie one
 * block apart: the older lower when the bump pointer made them, higher
 * when a free list did (Up). The walk goes on from that guess when the
 * link agrees, so that the next sibling's loads wait for a predicted
 * branch instead of the load of this one's link, and asks for the header
 * reach bytes on in the same direction. The barrier keeps the compiler
 * from taking the link for the guess it equals. */
template <bool Up>
__attribute__((always_inline)) inline chunk *release_stretch(chunk *c, slab_hdr *s, unsigned m, const char *location,
                                                             chunk *&first, unsigned &n, uintptr_t reach)
{
	const uintptr_t block = s->block;
	/* ask_ahead's bound, out of the loop: the lowest block whose reach
	 * stays inside the slab */
	const uintptr_t near = (uintptr_t)s->start + reach;
	do {
		chunk *const next = c->next;
		/* as in the general form: the sibling a few places on */
		if (Up) {
			ask_above(s, c, reach);
		} else if (likely((uintptr_t)c >= near)) {
			ask_within(c, reach, near, block);
		} else {
			ask_ahead(s, c, reach);
		}
		c->flags = m | FLAG_FREE;
		c->name = location;
		c->next = first;
		first = c;
		n++;
		chunk *guess = (chunk *)(Up ? (uintptr_t)c + block : (uintptr_t)c - block);
		if (likely(next == guess)) {
			__asm__("" : "+r"(guess));
			c = guess;
		} else {
			c = next;
		}
	} while (c != nullptr && same_slab_leaf(c, m, s));
	return c;
}

/* How many runs of one slab's leaves release_plain_run takes one after the
 * other before it hands the rest to the general form. Most parents hold a
 * few records of one size and a leaf or two of other sizes (a name, a
 * value): each such run goes onto its slab's list straight from registers,
 * which costs less than setting up the table of the general form for a
 * leaf or two. Past a few runs the sizes interleave (a long list of
 * records of many sizes), and a run per change of slab would update the
 * lists and counts of the same few slabs again and again: the general form
 * gathers each class's blocks into one run instead. */
constexpr unsigned SHORT_RUNS = 4;
/* A stretch of this many leaves or more is no sign of interleaved sizes:
 * the children of a large tree of one size go slab after slab, and the
 * general form cost 10^4 and 10^5 of them a tenth more time. */
constexpr unsigned LONG_RUN = 64;

/* release_plain_run_mixed for what most parents hold: a few plain leaves,
 * each consecutive stretch of them from one slab of this thread. Each
 * stretch goes onto its slab's list in one step, with the blocks kept in
 * registers instead of a table per class; a sibling of a pool, of another
 * thread's slab or of no slab, the fill on, or more than SHORT_RUNS
 * stretches shorter than LONG_RUN hand the rest to the general form. The first leaf of a
 * stretch asks for no header ahead, but in the walk that asks (Ask, a
 * large tree of records): short runs have none of their own to ask for,
 * and a long one misses one prefetch, where in a large tree the next
 * leaves of the class lie lower in its slab. */
template <bool Ask> inline chunk *release_plain_run(chunk *c, const char *location)
{
	const unsigned m = magic;
	if (!SLAB_ON || unlikely(fill_enabled.load(std::memory_order_relaxed))) {
		return release_plain_run_mixed(c, location);
	}
	/* the siblings released so far, which choose how far ahead to ask */
	size_t walked = 0;
	for (unsigned runs = SHORT_RUNS;;) {
		slab_hdr *const s = c->slab;
		if (c->flags != m || s == nullptr || unlikely(!slab_owned(s))) {
			return release_plain_run_mixed(c, location);
		}
		if (Ask) {
			ask_ahead(s, c);
		}
		chunk *const last = c;
		chunk *next = c->next;
		c->flags = m | FLAG_FREE;
		c->name = location;
		chunk *first = c;
		unsigned n = 1;
		c = next;
		if (c != nullptr && same_slab_leaf(c, m, s)) {
			const uintptr_t reach =
			        (walked < RUN_FAR_AFTER ? RUN_AHEAD : RUN_AHEAD_FAR) * (uintptr_t)s->block;
			c = (uintptr_t)c < (uintptr_t)last ? release_stretch<false>(c, s, m, location, first, n, reach)
			                                   : release_stretch<true>(c, s, m, location, first, n, reach);
		}
		// one slab's chunks, each at least 16 bytes
		KORVI_BOUND(n <= SLAB_BYTES / 16);
		slab_put_run(s, first, last, n);
		walked += n;
		/* in memory, not a register: one more live across the
		 * stretch's loop put its span onto the stack, read again at
		 * each sibling (trees in the cache took 4% longer) */
		__asm__("" : "+m"(walked));
		if (c == nullptr || !is_plain_sibling(c, m)) {
			return c;
		}
		/* a long stretch (a large tree's slab after slab) is what
		 * this form does best, and does not count */
		if (n < LONG_RUN && --runs == 0) {
			return release_plain_run_mixed(c, location);
		}
	}
}

/* free_plain_leaf for a leaf that is no block of this thread's slabs, or
 * with the fill on: what it may call needs saved registers. */
__attribute__((noinline)) int free_plain_leaf_any(chunk *tc, const char *location) noexcept
{
	release_plain_leaf(tc, location);
	return 0;
}

/* The release of a leaf that _hpool_free found plain, once it has left
 * its list; the block of one of this thread's slabs, with the fill off,
 * goes back in _hpool_free itself, without a frame. */
__attribute__((always_inline)) inline int free_plain_leaf(chunk *tc, const char *location)
{
	/* Only a chunk with siblings is marked free in its slab (a parent's
	 * release reads the marks): the extra line cost chunks of no parent
	 * freed one by one in no order a twelfth more time. */
	const bool sibling = tc->next != nullptr || link_prev(tc) != nullptr;
	unlink_siblings(tc);
	slab_hdr *s = (tc->flags & FLAG_POOLMEM) ? nullptr : tc->slab;
	if (SLAB_ON && likely(s != nullptr) && likely(!fill_enabled.load(std::memory_order_acquire)) &&
	    likely(slab_owned(s))) {
		tc->flags |= FLAG_FREE;
		tc->name = location;
		/* (the last live block empties the slab, whose marks then
		 * stop counting) */
		if (sibling && s->live > 1) {
			mark_free(s, tc);
		}
		/* the blocks some frees on, if frees follow the order the
		 * blocks were made in, the way the slab's last release went
		 * (only blocks handed out: from the start to the bump pointer;
		 * a guess below the start wraps high). Last before the list
		 * takes the block, and the barrier after it makes the list's
		 * update read the slab's fields again: held in registers from
		 * here on, they cost every release three saved registers and
		 * a frame. */
		const uintptr_t block = s->block;
		/* block, or minus block downwards: no branch, the way changes
		 * from slab to slab */
		const uintptr_t down = (uintptr_t)tc < (uintptr_t)s->free ? ~uintptr_t(0) : 0;
		const uintptr_t way = korvi::wrap_sub(block ^ down, down);
		const uintptr_t start = (uintptr_t)s->start, span = (uintptr_t)s->bump - start;
		const uintptr_t near = korvi::wrap_add((uintptr_t)tc, korvi::wrap_mul(FREE_NEAR, way));
		const uintptr_t ahead = korvi::wrap_add((uintptr_t)tc, korvi::wrap_mul(FREE_AHEAD, way));
		/* near lies between the block and ahead */
		if (korvi::wrap_sub(ahead, start) < span) {
			ask_header(near);
			ask_header(ahead);
		} else if (korvi::wrap_sub(near, start) < span) {
			ask_header(near);
		}
		__asm__("" ::: "memory");
		slab_put_one(s, tc);
		return 0;
	}
	return free_plain_leaf_any(tc, location);
}

/* _hpool_free of a chunk with references: only the one reference of a
 * chunk under the null context is given up for it; any other is an error
 * of the caller's, and nothing is released. */
__attribute__((noinline)) int free_referenced(void *ptr, chunk *tc, const char *location) noexcept
{
	chunk *p = find_parent(tc);
	void *parent = p != nullptr ? tc_ptr(p) : nullptr;
	if (parent == null_context && chunk_refs(tc)->next == nullptr) {
		return hpool_unlink(null_context, ptr);
	}
	log_msg("ERROR: hpool_free with references at %s\n", location);
	log_references(tc);
	return -1;
}

int autofree_destructor(void *)
{
	autofree_context = nullptr;
	return 0;
}

void autofree_exit()
{
	_hpool_free(autofree_context, __location__);
}

void log_stderr(const char *message)
{
	fprintf(stderr, "%s", message);
}

__attribute__((constructor(101))) void library_constructor()
{
	hpool_lib_init();
}

/* The named forms: the name is a formatted text kept as a child. */
void *named_v(const void *context, size_t size, const char *fmt, va_list ap) KORVI_PRINTF(3, 0);
void *named_v(const void *context, size_t size, const char *fmt, va_list ap)
{
	void *ptr = _hpool(context, size);
	if (ptr == nullptr) {
		return nullptr;
	}
	char *name = hpool_vasprintf(ptr, fmt, ap);
	if (name == nullptr) {
		free_internal(ptr, __location__);
		return nullptr;
	}
	tc_raw(name)->name = ".name";
	tc_raw(ptr)->name = name;
	return ptr;
}

} // namespace

void fill_lookup()
{
	const char *v = getenv("HPOOL_FREE_FILL");
	if (v != nullptr) {
		// The fill is one byte: its low byte is what a wider number asks for.
		fill_byte.store((unsigned char)(strtoul(v, nullptr, 0) & 0xff), std::memory_order_relaxed);
		fill_enabled.store(true, std::memory_order_release);
	} else {
		fill_enabled.store(false, std::memory_order_release);
	}
	fill_looked_up.store(true, std::memory_order_relaxed);
}

chunk *alloc_from_system(size_t size, size_t prefix, memlimit *limit)
{
	// the callers refused sizes past MAX_SIZE; the prefix is 0 or P
	KORVI_BOUND(size <= MAX_SIZE && prefix <= P);
	size_t total = size + prefix + H;
	if (unlikely(limit != nullptr) && !memlimit_check(limit, total)) {
		errno = ENOMEM;
		return nullptr;
	}
	chunk *tc;
	if (prefix == 0) {
		tc = block_obtain(size);
		if (unlikely(tc == nullptr)) {
			return nullptr;
		}
	} else {
		/* The pool area starts at a fixed place in a cache line
		 * (POOL_LINE_OFFSET), so members whose spans are multiples of
		 * 64 bytes all sit alike in their lines: their first four
		 * fields (flags, next, link, child) share one line. Left to
		 * malloc, that place changes from block to block; a bulk of
		 * 64-byte members measured about 15% slower at the place
		 * large blocks get, and twice as slow with the header on a
		 * line start. */
		char *raw = (char *)malloc(total + POOL_LEAD_MAX);
		if (unlikely(raw == nullptr)) {
			return nullptr;
		}
		if (unlikely(total >= HUGE_ADVICE_MIN)) {
			advise_pages(raw, total + POOL_LEAD_MAX, false);
		}
		size_t lead = korvi::wrap_sub<uintptr_t>(POOL_LINE_OFFSET, (uintptr_t)(raw + prefix + H)) & (POOL_ALIGN - 1);
		char *block = raw + lead;
		((pool_hdr *)block)->lead = (unsigned)lead;
		tc = (chunk *)(block + prefix);
		tc->pool = nullptr;
	}
	tc->flags = magic;
	if (unlikely(limit != nullptr)) {
		memlimit_grow(limit, total);
	}
	return tc;
}

template <bool Zero>
void *alloc_ptr_listed(chunk *parent, slab_hdr *s, size_t size, const char *name) noexcept
{
	chunk *tc = slab_take_listed(s);
	init_slab_child(parent, tc, magic, size, name);
	if (Zero) {
		zero_rounded(tc_ptr(tc), size);
	}
	return tc_ptr(tc);
}
template void *alloc_ptr_listed<false>(chunk *, slab_hdr *, size_t, const char *) noexcept;
template void *alloc_ptr_listed<true>(chunk *, slab_hdr *, size_t, const char *) noexcept;

chunk *alloc_chunk_any(const void *context, size_t size, size_t prefix, const char *name)
{
	return alloc_chunk_any_inline(context, size, prefix, name);
}

void *alloc_ptr_any(const void *context, size_t size, const char *name) noexcept
{
	chunk *tc = alloc_chunk_any(context, size, 0, name);
	return likely(tc != nullptr) ? tc_ptr(tc) : nullptr;
}

void *alloc_ptr_pooled(chunk *parent, size_t size, const char *name) noexcept
{
	if (likely(size <= MAX_SIZE)) {
		pool_hdr *ph = pool_for_parent(parent);
		unsigned before = ph->object_count;
		chunk *tc = pool_carve(ph, size, 0);
		if (likely(tc != nullptr)) {
			chain_carved(ph, parent, tc, before);
			init_child(parent, tc, size, name);
			return tc_ptr(tc);
		}
	}
	return alloc_ptr_any(tc_ptr(parent), size, name);
}

/* The end of a release once tc's children are gone: its block goes back,
 * leaving the limits or the pool that counted it. */
__attribute__((always_inline)) inline void release_emptied(chunk *tc, const char *location)
{
	tc->flags |= FLAG_FREE;
	tc->name = location;
	if (unlikely(tc->flags & (FLAG_POOL | FLAG_POOLMEM))) {
		if (tc->flags & FLAG_POOL) {
			pool_release_pool_chunk(tc, location);
		} else {
			/* A member's span is not counted, but a record it owns
			 * goes with it. */
			if (tc->limit != nullptr) {
				memlimit_release(tc, 0);
			}
			pool_release_member(tc, location);
		}
		return;
	}
	if (unlikely(tc->limit != nullptr)) {
		memlimit_release(tc, H + tc->size);
	}
	fill(tc_ptr(tc), tc->size);
	release_block(tc);
}

/* How many levels of children without destructor, references or pool
 * free_children_inline goes down in one frame before it calls free_tc for
 * the next: records of records (a message, its elements, their values)
 * nest a few deep, and a call per level spent more on the frame than on
 * the chunk. */
constexpr unsigned DESCEND_MAX = 8;
/* How many children with children of their own a release goes down into
 * before it asks the cache ahead for the ones to come: a tree of fewer
 * records is in the cache already, most of it, where the asking cost a
 * few percent. Counted at the descents only, a flat tree never asks, and
 * the count costs nothing per leaf. The tests lower it (test_ask_after). */
constexpr unsigned ASK_AFTER = 16384;
/* Process-wide: ASK_AFTER but while a test has set another (relaxed: a
 * release that reads the old one only asks sooner or later). */
static std::atomic<unsigned> ask_after{ASK_AFTER};

/* The owner that the vetoing children of a chunk being released (of)
 * go to: the parent its back link names (null: the null context). A
 * destructor run by the release may free that owner too; then the owner is
 * held (its held mark), and its release, seeing the mark, clears owner in
 * each record of this thread's list that names it, and of's back link,
 * which would name a released chunk. */
struct veto_owner {
	chunk *owner;
	chunk *of;
	veto_owner *up;
};
__thread veto_owner *held_owners;

/* The chunk is no longer held: its loop mark goes too, unless a walk of
 * its own children set it. */
inline void unhold(chunk *tc) noexcept
{
	tc->held = 0;
	if (!tc->walked && !tc->dying) {
		tc->flags &= ~FLAG_LOOP;
	}
}

/* A held owner is being released: the releases it was holding for send
 * their vetoing children to the null context instead. */
__attribute__((noinline)) void release_held(chunk *tc) noexcept
{
	for (veto_owner *v = held_owners; v != nullptr; v = v->up) {
		if (v->owner == tc) {
			v->owner = nullptr;
			v->of->link = 0;
		}
	}
	unhold(tc);
}

__attribute__((noinline)) void free_children_asking(chunk *tc, chunk **above, unsigned depth,
                                                    const veto_owner *top_owner, const char *location) noexcept;

/* Release the children of tc; those that refuse go to a new owner. Inlined
 * into the release of a chunk, which is where nearly every parent goes. A
 * child that free_tc would take apart with no callback of its own (not a
 * pool's, no destructor and so no references, not being released) is
 * taken apart here: it leaves its list and its children go as tc's would,
 * its parent kept on a stack as free_tc's frame would keep it, and then
 * its block. above holds depth chunks whose children are being released.
 *
 * Past ask_after descents the walk goes on in the copy that asks ahead
 * (Ask): each child of a slab asks for the one of its class a few places
 * lower, and so does the first leaf of each stretch. A large tree of
 * records was made one record after the other, and each class's blocks of
 * it follow each other in their slabs, the newest highest: the headers this
 * walk reaches next are below. */
template <bool Ask>
__attribute__((always_inline)) inline void free_children_walk(chunk *tc, chunk **above, unsigned depth,
                                                              const veto_owner *top_owner, const char *location)
{
	/* the caller has looked the fill setting up */
	KORVI_ASSERT(fill_looked_up.load(std::memory_order_relaxed));
	const unsigned m = magic;
	unsigned unasked = Ask ? 0 : ask_after.load(std::memory_order_relaxed);
	for (;;) {
		while (tc->child != nullptr) {
			/* A run of plain leaves goes without relinking each
			 * successor; releasing them cannot touch the chunks
			 * still in the list. */
			chunk *c = tc->child;
			if (is_plain_sibling(c, m)) {
				c = release_plain_run<Ask>(c, location);
				tc->child = c;
				if (c == nullptr) {
					break;
				}
				c->link = (uintptr_t)tc | LINK_PARENT;
			}
			if (Ask && SLAB_ON && !(c->flags & FLAG_POOLMEM) && c->slab != nullptr) {
				ask_ahead(c->slab, c);
			}
			if (c->flags == m && c->dtor == nullptr && likely(depth < DESCEND_MAX)) {
				unlink_siblings(c);
				c->flags = m | FLAG_LOOP;
				above[depth++] = tc;
				tc = c;
				if (!Ask && unlikely(--unasked == 0)) {
					free_children_asking(tc, above, depth, top_owner, location);
					return;
				}
				continue;
			}
			const void *new_parent = null_context;
			if (unlikely(chunk_refs(c) != nullptr)) {
				/* The owner to be is the holder of the reference
				 * that free_tc gives up for it: the newest one
				 * held from outside c's own subtree (those inside
				 * go first). */
				for (reference_handle *h = chunk_refs(c); h != nullptr; h = h->next) {
					if (!is_parent_internal(tc_raw(h), tc_ptr(c))) {
						chunk *p = find_parent(tc_raw(h));
						if (p != nullptr) {
							new_parent = tc_ptr(p);
						}
						break;
					}
				}
			}
			if (likely(free_tc(c, location) == 0)) {
				continue;
			}
			if (tc->child != c && find_parent(c) != tc) {
				continue; /* its destructor moved it */
			}
			/* An owner inside the refusing child's own subtree would
			 * make a loop; fall back to the ancestors then. */
			if (new_parent != nullptr && new_parent != null_context &&
			    hpool_is_parent(new_parent, tc_ptr(c))) {
				new_parent = null_context;
			}
			if (new_parent == null_context) {
				/* Below the top, the chunk whose children these
				 * are left its list as its parent's head and is
				 * itself being released by this walk: its parent
				 * lives. The top's owner may have been freed by a
				 * destructor: top_owner says. */
				chunk *p = depth == 0 && top_owner != nullptr ? top_owner->owner : find_parent(tc);
				if (p != nullptr) {
					new_parent = tc_ptr(p);
				}
			}
			steal_internal(new_parent, tc_ptr(c));
		}
		if (depth == 0) {
			return;
		}
		release_emptied(tc, location);
		tc = above[--depth];
	}
}

void free_children_asking(chunk *tc, chunk **above, unsigned depth, const veto_owner *top_owner,
                          const char *location) noexcept
{
	free_children_walk<true>(tc, above, depth, top_owner, location);
}

__attribute__((always_inline)) inline void free_children_inline(chunk *const top, const veto_owner *top_owner,
                                                                const char *location)
{
	chunk *above[DESCEND_MAX];
	free_children_walk<false>(top, above, 0, top_owner, location);
}

/* The children of a chunk that stays: its parent, as the lookup finds it
 * at each veto, lives (a release of the chunk itself is refused meanwhile,
 * so a freed parent would have moved it). */
void free_children_internal(chunk *tc, const char *location)
{
	if (unlikely(!fill_looked_up.load(std::memory_order_relaxed))) {
		fill_lookup();
	}
	free_children_inline(tc, nullptr, location);
}

/* The release of tc's children once tc has left its list. Where the
 * owner of their vetoes is a chunk no release holds on to already, it is
 * held for the walk. */
__attribute__((noinline)) void free_children_of_released(chunk *tc, const char *location) noexcept
{
	veto_owner v{link_parent(tc), tc, nullptr};
	chunk *x = v.owner;
	/* a parent being released lives as long as this walk, and one whose
	 * children are being released refuses to go */
	const bool hold = x != nullptr && (!(x->flags & FLAG_LOOP) || x->held);
	const bool mark = hold && !(x->flags & FLAG_LOOP);
	if (hold) {
		if (mark) {
			x->held = 1;
			x->flags |= FLAG_LOOP;
		}
		v.up = held_owners;
		held_owners = &v;
	}
	free_children_inline(tc, &v, location);
	if (hold) {
		held_owners = v.up;
		if (mark && v.owner != nullptr) {
			unhold(x);
		}
	}
}

bool is_parent_internal(const chunk *tc, const void *ptr)
{
	for (int count = 10000; tc != nullptr && count > 0; count--) {
		if (tc_ptr(tc) == ptr) {
			return true;
		}
		tc = find_parent(tc);
	}
	return false;
}

int free_tc(chunk *tc, const char *location) noexcept
{
	if (unlikely(!fill_looked_up.load(std::memory_order_relaxed))) {
		fill_lookup();
	}
	void *ptr = tc_ptr(tc);
	while (unlikely(chunk_refs(tc) != nullptr)) {
		chunk *h = tc_raw(chunk_refs(tc));
		bool is_child = is_parent_internal(h, ptr);
		free_tc(h, location);
		if (!is_child) {
			return -1;
		}
		tc = tc_from_ptr(ptr);
	}
	if (unlikely(tc->flags & FLAG_LOOP)) {
		if (tc->walked || tc->dying) {
			/* hpool_free_children is releasing its children, or
			 * its destructor is running */
			return -1;
		}
		if (!tc->held) {
			return 0; /* being released further up */
		}
	}
	if (unlikely(tc->dtor != nullptr)) {
		hpool_destructor d = chunk_destructor(tc);
		if (d != nullptr && d != DESTRUCTOR_RUNNING) {
			/* The loop bit keeps the walks from taking the chunk
			 * as a plain leaf while its destructor runs, whatever
			 * that does to the destructor field. */
			tc->dying = 1;
			tc->flags |= FLAG_LOOP;
			set_chunk_destructor(tc, DESTRUCTOR_RUNNING);
			const int vetoed = d(ptr) == -1;
			tc->dying = 0;
			tc->flags = (tc->flags & ~FLAG_LOOP) | (tc->held || tc->walked ? FLAG_LOOP : 0);
			if (vetoed) {
				if (chunk_destructor(tc) == DESTRUCTOR_RUNNING) {
					set_chunk_destructor(tc, d);
				}
				return -1;
			}
		}
		if (tc->has_ext) {
			free(tc->dtor);
			tc->has_ext = 0;
		}
		tc->dtor = nullptr;
	}
	if (unlikely(tc->held)) {
		release_held(tc);
	}
	if (unlikely(tc->flags & (FLAG_POOL | FLAG_POOLMEM)) && tc->child != nullptr &&
	    pool_release_chain(tc, location)) {
		return 0;
	}
	unlink_siblings(tc);
	tc->flags |= FLAG_LOOP;
	if (tc->child != nullptr) {
		if (likely(tc->link == 0) || (link_parent(tc) != nullptr && in_release(link_parent(tc)))) {
			/* no owner to hold: a top-level chunk, one that was no
			 * head, or one whose parent is being released around it */
			const veto_owner v{link_parent(tc), tc, nullptr};
			free_children_inline(tc, &v, location);
		} else {
			free_children_of_released(tc, location);
		}
	}
	release_emptied(tc, location);
	return 0;
}

int free_internal(void *ptr, const char *location) noexcept
{
	if (ptr == nullptr) {
		return -1;
	}
	return free_tc(tc_from_ptr(ptr), location);
}

namespace {

/* steal_internal for a move that needs more than the links: references,
 * limits or pools on either side, or the null context. */
__attribute__((noinline)) void *steal_general(const void *new_ctx, const void *ptr, chunk *tc) noexcept
{
	if (new_ctx == nullptr) {
		new_ctx = null_context;
	}
	chunk *nt = new_ctx != nullptr ? tc_from_ptr(new_ctx) : nullptr;
	if (nt != nullptr && (nt == tc || link_parent(tc) == nt)) {
		return const_cast<void *>(ptr);
	}
	chain_clear(tc);
	if (nt != nullptr) {
		chain_clear(nt);
	}

	/* Take the subtree out of the records that counted it. */
	memlimit *old_rec = tc->limit;
	bool owns = old_rec != nullptr && old_rec->parent == tc;
	size_t total = 0;
	if (old_rec != nullptr) {
		if (owns) {
			total = old_rec->cur_size;
			memlimit_shrink(old_rec->upper, total);
			old_rec->upper = nullptr;
		} else {
			total = limit_walk(tc, old_rec, nullptr, false);
			memlimit_shrink(old_rec, total);
		}
	}

	unlink_siblings(tc);
	memlimit *new_rec = nt != nullptr ? nt->limit : nullptr;
	if (nt == nullptr) {
		tc->link = 0;
	} else {
		insert_child(nt, tc);
	}

	if (owns) {
		old_rec->upper = new_rec;
		memlimit_grow(new_rec, total);
	} else if (old_rec != nullptr || new_rec != nullptr) {
		if (old_rec == nullptr) {
			total = limit_walk(tc, nullptr, new_rec, true);
		} else {
			limit_walk(tc, old_rec, new_rec, true);
		}
		memlimit_grow(new_rec, total);
	}
	return const_cast<void *>(ptr);
}

/* The move of the validated header tc of ptr. What nearly every move is
 * (no references, limits or pools on either side) changes nothing but the
 * links, here without a frame; all else is a jump to steal_general. */
__attribute__((always_inline)) inline void *steal_tc(const void *new_ctx, const void *ptr, chunk *tc)
{
	if (likely(!tc->has_ext) && likely(new_ctx != nullptr)) {
		chunk *nt = tc_from_ptr(new_ctx);
		if (likely(((tc->flags | nt->flags) & (FLAG_POOL | FLAG_POOLMEM)) == 0) &&
		    likely(((uintptr_t)tc->limit | (uintptr_t)nt->limit) == 0)) {
			if (nt != tc && link_parent(tc) != nt) {
				unlink_siblings(tc);
				insert_child(nt, tc);
			}
			return const_cast<void *>(ptr);
		}
	}
	return steal_general(new_ctx, ptr, tc);
}

/* _hpool_steal_loc for a chunk with references: a move away from the
 * parent they were taken under is worth a warning. */
__attribute__((noinline)) void *steal_noted(const void *new_ctx, const void *ptr, chunk *tc,
                                            const char *location) noexcept
{
	if (chunk_refs(tc) != nullptr && hpool_parent(ptr) != new_ctx) {
		log_msg("WARNING: hpool_steal with references at %s\n", location);
		log_references(tc);
	}
	return steal_general(new_ctx, ptr, tc);
}

} // namespace

void *steal_internal(const void *new_ctx, const void *ptr) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	return steal_tc(new_ctx, ptr, tc_from_ptr(ptr));
}

std::atomic<long> fail_countdown{0};
std::atomic<bool> fail_fired{false};

void test_fail_nth(long n) noexcept
{
	fail_fired.store(false, std::memory_order_relaxed);
	fail_countdown.store(n, std::memory_order_relaxed);
}

bool test_fail_fired() noexcept
{
	return fail_fired.load(std::memory_order_relaxed);
}

void bad_magic(const chunk *tc)
{
	if (tc->flags & FLAG_FREE) {
		log_msg("hpool: access after free error - first free may be at %s\n", tc->name);
		abort_msg("Bad hpool magic value - access after free");
	}
	abort_msg("Bad hpool magic value - unknown value");
}

void log_msg(const char *fmt, ...)
{
	hpool_log_fn fn = log_hook;
	if (fn == nullptr) {
		return;
	}
	va_list ap;
	va_start(ap, fmt);
	char *text = hpool_vasprintf(nullptr, fmt, ap);
	va_end(ap);
	if (text == nullptr) {
		return;
	}
	fn(text);
	free_internal(text, __location__);
}

void abort_msg(const char *reason)
{
	log_msg("%s\n", reason);
	hpool_abort_fn fn = abort_hook;
	if (fn != nullptr) {
		fn(reason);
	}
	abort();
}

size_t test_unmarked_below(const void *ptr, const void **out, size_t max) noexcept
{
	const chunk *c = tc_raw(ptr);
	const slab_hdr *s = (c->flags & FLAG_POOLMEM) ? nullptr : c->slab;
	if (s == nullptr || !marks_guide(s)) {
		return 0;
	}
	size_t n = 0;
	each_unmarked_below(s, c, max, [out, &n](uintptr_t block) { out[n++] = tc_ptr((const chunk *)block); });
	return n;
}

void test_ask_after(unsigned n) noexcept
{
	ask_after.store(n != 0 ? n : ASK_AFTER, std::memory_order_relaxed);
}

void reset_free_fill_lookup()
{
	fill_looked_up.store(false, std::memory_order_relaxed);
}

} // namespace korvi::hpool

using namespace korvi::hpool;

extern "C" {

void hpool_lib_init(void) noexcept
{
	if (magic != MAGIC_UNSET) {
		return;
	}
	unsigned m = korvi::low_bits<unsigned>((uintptr_t)&hpool_lib_init) & ~FLAG_MASK;
	if (m == 0) {
		/* Low 32 bits of the address all but zero: any fixed value that
		 * still differs per copy. */
		m = (unsigned)((uintptr_t)&hpool_lib_init >> 32) & ~FLAG_MASK;
		if (m == 0) {
			m = 0xE8150000u;
		}
	}
	magic = m;
}

int hpool_version_major(void) noexcept
{
	return 2;
}

int hpool_version_minor(void) noexcept
{
	return 0;
}

unsigned int hpool_test_get_magic(void) noexcept
{
	return magic;
}

void *_hpool(const void *context, size_t size) noexcept
{
	return alloc_ptr(context, size, nullptr);
}

void *hpool_named_const(const void *context, size_t size, const char *name) noexcept
{
	return alloc_ptr(context, size, name);
}

/* Here rather than with the other string operations so that they share
 * the inlined allocation path: short copies are among the most frequent
 * calls. */
/* The first len bytes of p as a string chunk named by its own text. */
__attribute__((always_inline)) inline char *dup_text(const void *t, const char *p, size_t len)
{
	// the length of a text in memory
	KORVI_BOUND(len <= PTRDIFF_MAX);
	chunk *tc = alloc_chunk(t, len + 1, 0, nullptr);
	if (unlikely(tc == nullptr)) {
		return nullptr;
	}
	char *ret = (char *)tc_ptr(tc);
	tc->name = ret;
	copy_short(ret, p, len);
	ret[len] = '\0';
	return ret;
}

char *hpool_strdup(const void *t, const char *p) noexcept
{
	return p != nullptr ? dup_text(t, p, strlen(p)) : nullptr;
}

char *hpool_strndup(const void *t, const char *p, size_t n) noexcept
{
	return p != nullptr ? dup_text(t, p, strnlen(p, n)) : nullptr;
}

void *_hpool_array(const void *ctx, size_t el_size, unsigned count, const char *name) noexcept
{
	size_t bytes;
	if (!array_bytes(el_size, count, &bytes)) {
		return nullptr;
	}
	return alloc_ptr(ctx, bytes, name);
}

void *hpool_named(const void *context, size_t size, const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	void *ptr = named_v(context, size, fmt, ap);
	va_end(ap);
	return ptr;
}

void *hpool_init(const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	void *ptr = named_v(nullptr, 0, fmt, ap);
	va_end(ap);
	return ptr;
}

void *_hpool_zero(const void *ctx, size_t size, const char *name) noexcept
{
	return alloc_ptr<true>(ctx, size, name);
}

void *_hpool_memdup(const void *t, const void *p, size_t size, const char *name) noexcept
{
	void *n = alloc_ptr(t, size, name);
	if (n != nullptr && size != 0) {
		memcpy(n, p, size);
	}
	return n;
}

const char *hpool_set_name(const void *ptr, const char *fmt, ...) noexcept
{
	chunk *tc = tc_from_ptr(ptr);
	va_list ap;
	va_start(ap, fmt);
	char *name = hpool_vasprintf(ptr, fmt, ap);
	va_end(ap);
	if (name == nullptr) {
		return nullptr;
	}
	tc_raw(name)->name = ".name";
	tc->name = name;
	return name;
}

void hpool_set_name_const(const void *ptr, const char *name) noexcept
{
	tc_from_ptr(ptr)->name = name;
}

const char *hpool_get_name(const void *ptr) noexcept
{
	chunk *tc = tc_from_ptr(ptr);
	if (unlikely(tc->name == REFERENCE_MARKER)) {
		return ".reference";
	}
	if (tc->name == nullptr) {
		return "UNNAMED";
	}
	return tc->name;
}

void *hpool_check_name(const void *ptr, const char *name) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	const char *pname = hpool_get_name(ptr);
	if (pname == name || strcmp(pname, name) == 0) {
		return const_cast<void *>(ptr);
	}
	return nullptr;
}

void *_hpool_get_type_abort(const void *ptr, const char *name, const char *location) noexcept
{
	if (likely(hpool_check_name(ptr, name) != nullptr)) {
		return const_cast<void *>(ptr);
	}
	const char *pname = ptr != nullptr ? hpool_get_name(ptr) : "NULL";
	/* On the stack: the abort hook need not return, so nothing could free
	 * a text made in the tree, and this cannot fail for lack of memory. */
	char reason[1024];
	if (snprintf(reason, sizeof(reason), "%s: Type mismatch: name[%s] expected[%s]", location, pname, name) < 0) {
		abort_msg("Type mismatch");
	}
	abort_msg(reason);
}

void *hpool_parent(const void *ptr) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *p = find_parent(tc_from_ptr(ptr));
	return p != nullptr ? tc_ptr(p) : nullptr;
}

const char *hpool_parent_name(const void *ptr) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *p = find_parent(tc_from_ptr(ptr));
	return p != nullptr ? p->name : nullptr;
}

void *hpool_find_parent_byname(const void *ctx, const char *name) noexcept
{
	if (ctx == nullptr) {
		return nullptr;
	}
	for (chunk *tc = tc_from_ptr(ctx); tc != nullptr; tc = find_parent(tc)) {
		if (tc->name != nullptr && tc->name != REFERENCE_MARKER && strcmp(tc->name, name) == 0) {
			return tc_ptr(tc);
		}
	}
	return nullptr;
}

int hpool_is_parent(const void *context, const void *ptr) noexcept
{
	if (context == nullptr) {
		return 0;
	}
	return is_parent_internal(tc_from_ptr(context), ptr) ? 1 : 0;
}

void hpool_show_parents(const void *context, FILE *file) noexcept
{
	if (context == nullptr) {
		fprintf(file, "hpool no parents for NULL\n");
		fflush(file);
		return;
	}
	chunk *tc = tc_from_ptr(context);
	fprintf(file, "hpool parents of '%s'\n", hpool_get_name(context));
	for (; tc != nullptr; tc = find_parent(tc)) {
		fprintf(file, "\t'%s'\n", hpool_get_name(tc_ptr(tc)));
	}
	fflush(file);
}

void _hpool_set_destructor(const void *ptr, hpool_destructor destructor) noexcept
{
	chunk *tc = tc_from_ptr(ptr);
	chain_guard(tc);
	set_chunk_destructor(tc, destructor);
}

namespace {

/* _hpool_free of a chunk that is not a plain leaf: the release walk. */
__attribute__((noinline)) int free_walked(chunk *tc, const char *location) noexcept
{
	reserve_poll();
	return free_tc(tc, location);
}

/* _hpool_free once the pointer is known and the watch told. A plain leaf
 * of this thread's slabs goes back here with no call but, at times, the
 * slab's settling: every other case is a jump to a function of its own,
 * so that the common one saves no register and sets up no frame. */
__attribute__((always_inline)) inline int free_unwatched(void *ptr, const char *location)
{
	chunk *tc = tc_from_ptr(ptr);
	if (unlikely(chunk_refs(tc) != nullptr)) {
		return free_referenced(ptr, tc, location);
	}
	if (likely(is_plain_leaf(tc))) {
		return free_plain_leaf(tc, location);
	}
	return free_walked(tc, location);
}

__attribute__((noinline)) int free_watched(void *ptr, const char *location) noexcept
{
	watch_note(ptr, watch_event::release, 0);
	return free_unwatched(ptr, location);
}

} // namespace

int _hpool_free(void *ptr, const char *location) noexcept
{
	if (unlikely(ptr == nullptr)) {
		return -1;
	}
	if (unlikely(watch_armed.load(std::memory_order_relaxed))) {
		return free_watched(ptr, location);
	}
	return free_unwatched(ptr, location);
}

void hpool_free_children(void *ptr) noexcept
{
	if (ptr == nullptr) {
		return;
	}
	watch_touch(ptr, watch_event::release_children);
	chunk *tc = tc_from_ptr(ptr);
	chunk *name_tc = nullptr;
	if (tc->name != nullptr && tc->name != REFERENCE_MARKER) {
		for (chunk *c = tc->child; c != nullptr; c = c->next) {
			if (tc_ptr(c) == tc->name) {
				name_tc = c;
				break;
			}
		}
		if (name_tc != nullptr) {
			unlink_siblings(name_tc);
		}
	}
	/* marked while its children go: a destructor's release of it is
	 * refused (it stays, as this call promises), and a release of an
	 * ancestor moves it as it would a vetoing child */
	const bool walked = tc->walked;
	const unsigned mark = tc->flags & FLAG_LOOP;
	tc->walked = 1;
	tc->flags |= FLAG_LOOP;
	free_children_internal(tc, __location__);
	tc->walked = walked;
	tc->flags = (tc->flags & ~FLAG_LOOP) | mark | (tc->held ? FLAG_LOOP : 0);
	if (name_tc != nullptr) {
		insert_child(tc, name_tc);
	}
}

void *_hpool_steal_loc(const void *new_ctx, const void *ptr, const char *location) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *tc = tc_from_ptr(ptr);
	/* moved out of a release under way, it would be released there all
	 * the same and left a child of its new parent */
	if (unlikely((tc->flags & FLAG_LOOP) || tc->dtor != nullptr) && being_released(tc)) {
		return nullptr;
	}
	if (unlikely(tc->has_ext)) {
		return steal_noted(new_ctx, ptr, tc, location);
	}
	return steal_tc(new_ctx, ptr, tc);
}

void *_hpool_move(const void *new_ctx, const void *pptr) noexcept
{
	const void **pp = (const void **)const_cast<void *>(pptr);
	void *ret = _hpool_steal_loc(new_ctx, *pp, __location__);
	if (ret != nullptr) {
		*pp = nullptr;
	}
	return ret;
}

void *hpool_reparent(const void *old_parent, const void *new_parent, const void *ptr) noexcept
{
	if (ptr == nullptr) {
		return nullptr;
	}
	chunk *tc = tc_from_ptr(ptr);
	if (being_released(tc)) {
		return nullptr;
	}
	if (hpool_parent(ptr) == old_parent) {
		return steal_internal(new_parent, ptr);
	}
	for (reference_handle *h = chunk_refs(tc); h != nullptr; h = h->next) {
		if (hpool_parent(h) == old_parent) {
			steal_internal(new_parent, h);
			return const_cast<void *>(ptr);
		}
	}
	return nullptr;
}

void hpool_enable_null_tracking(void) noexcept
{
	if (null_context == nullptr) {
		null_context = hpool_named_const(nullptr, 0, "null_context");
		if (autofree_context != nullptr) {
			steal_internal(null_context, autofree_context);
		}
	}
}

void hpool_enable_null_tracking_no_autofree(void) noexcept
{
	if (null_context == nullptr) {
		null_context = hpool_named_const(nullptr, 0, "null_context");
	}
}

void hpool_disable_null_tracking(void) noexcept
{
	if (null_context == nullptr) {
		return;
	}
	chunk *nt = tc_from_ptr(null_context);
	for (chunk *c = nt->child; c != nullptr; c = c->next) {
		if ((c->link & ~LINK_PARENT) == (uintptr_t)nt) {
			c->link = 0;
		}
	}
	for (chunk *c = nt->next; c != nullptr; c = c->next) {
		if ((c->link & ~LINK_PARENT) == (uintptr_t)nt) {
			c->link = 0;
		}
	}
	nt->child = nullptr;
	nt->next = nullptr;
	void *old = null_context;
	null_context = nullptr;
	_hpool_free(old, __location__);
}

void *hpool_autofree_context(void) noexcept
{
	if (autofree_context == nullptr) {
		autofree_context = hpool_named_const(nullptr, 0, "autofree_context");
		if (autofree_context == nullptr) {
			return nullptr;
		}
		_hpool_set_destructor(autofree_context, autofree_destructor);
		atexit(autofree_exit);
	}
	return autofree_context;
}

void hpool_set_log_fn(hpool_log_fn log_fn) noexcept
{
	log_hook = log_fn;
}

void hpool_set_log_stderr(void) noexcept
{
	log_hook = log_stderr;
}

void hpool_set_abort_fn(hpool_abort_fn abort_fn) noexcept
{
	abort_hook = abort_fn;
}

} // extern "C"
