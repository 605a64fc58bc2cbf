/* The tree validator: every link, count and record of a subtree checked
 * against what the allocator keeps. The tests and the fuzz target call it
 * after each step; nothing on the library's own paths does. */
#include "hpool/hpool_internal.h"

namespace korvi::hpool {
namespace {

// How many counted objects of one pool the walk has met; validate_tree compares the total with the
// pool's own object_count at the end.
struct pool_tally {
	const pool_hdr *pool;
	unsigned members;
};

// State shared by the whole recursion. It holds at most 64 distinct pools; past that the tallies
// are incomplete and validate_tree skips the pool comparison instead of judging by partial
// numbers.
struct walk_state {
	const char *why = nullptr;
	pool_tally pools[64];
	unsigned npools = 0;
	bool pools_overflowed = false;
};

// Returns false so that a check can end with "return fail(...)". Only the first reason is kept, so
// a later failure cannot hide it.
bool fail(walk_state &st, const char *why)
{
	if (st.why == nullptr) {
		st.why = why;
	}
	return false;
}

void tally_member(walk_state &st, const pool_hdr *ph)
{
	for (unsigned i = 0; i < st.npools; i++) {
		if (st.pools[i].pool == ph) {
			st.pools[i].members++;
			return;
		}
	}
	if (st.npools == sizeof(st.pools) / sizeof(st.pools[0])) {
		st.pools_overflowed = true;
		return;
	}
	st.pools[st.npools++] = {ph, 1};
}

/* What a record counts for tc itself, as limit_walk counts it. */
size_t own_block(const chunk *tc)
{
	if (tc->flags & FLAG_POOL) {
		// A pool chunk accounts for its whole area at once, so anything carved from a pool, a
		// nested pool included, adds 0; otherwise the same bytes would count twice.
		return (tc->flags & FLAG_POOLMEM) ? 0 : P + H + pool_of_pool_chunk(tc)->poolsize;
	}
	return (tc->flags & FLAG_POOLMEM) ? 0 : H + tc->size;
}

bool check_refs(walk_state &st, const chunk *tc)
{
	if (!tc->has_ext) {
		return true;
	}
	if (tc->dtor == nullptr) {
		return fail(st, "side record missing");
	}
	const reference_handle *prev = nullptr;
	for (const reference_handle *h = chunk_refs(tc); h != nullptr; h = h->next) {
		// Each handle must point at this chunk's memory and back at the handle before it; the
		// first one must have a null prev.
		if (h->ptr != tc_ptr(tc) || h->prev != prev) {
			return fail(st, "reference list links");
		}
		if (tc_raw(h)->name != REFERENCE_MARKER || (tc_raw(h)->flags & FLAG_FREE)) {
			return fail(st, "reference handle not a live handle chunk");
		}
		prev = h;
	}
	return true;
}

/* parent is NULL for the top of the walk, whose own links are not checked. */
bool check_chunk(walk_state &st, chunk *tc, const chunk *parent, const chunk *newer)
{
	if ((tc->flags & ~FLAG_MASK) != magic) {
		return fail(st, "bad magic");
	}
	if (tc->flags & FLAG_FREE) {
		return fail(st, "released chunk in the tree");
	}
	// The mark is set on a chunk while its children are walked, so a chunk that turns up again
	// beneath itself stops here instead of recursing for ever.
	if (tc->flags & FLAG_LOOP) {
		return fail(st, "walk mark left set");
	}
	if (parent != nullptr) {
		// The first child's link holds the parent's address tagged with LINK_PARENT; every later
		// sibling's link holds the plain address of the sibling before it.
		if (newer == nullptr) {
			if (parent->child != tc || tc->link != ((uintptr_t)parent | LINK_PARENT)) {
				return fail(st, "list head does not point back at its parent");
			}
		} else if (tc->link != (uintptr_t)newer || newer->next != tc) {
			return fail(st, "sibling links disagree");
		}
		memlimit *expect = parent->limit;
		// A chunk that owns a record chains it to the parent's record through upper; any other
		// chunk shares the parent's record pointer, null included.
		if (tc->limit != nullptr && tc->limit->parent == tc) {
			if (tc->limit->upper != expect) {
				return fail(st, "record's upper is not the parent's record");
			}
		} else if (tc->limit != expect) {
			return fail(st, "chunk not counted by its parent's record");
		}
	}
	if (tc->flags & FLAG_POOLMEM) {
		const pool_hdr *ph = tc->pool;
		if (ph == nullptr || ph->object_count < 1) {
			return fail(st, "member of a pool that counts no objects");
		}
		if (member_span_start(tc) < first_member_pos(ph) || member_span_end(tc) > (char *)ph->end) {
			return fail(st, "member outside its pool's carved area");
		}
		tally_member(st, ph);
	} else if (tc->slab != nullptr) {
		const slab_hdr *s = tc->slab;
		const char *at = (const char *)tc;
		// A block starts at a whole multiple of the block size: with blocks of 64, offset 128
		// passes and offset 100 fails (remainder 36). Header and payload together must fit in one
		// block.
		if (!SLAB_ON || (tc->flags & FLAG_POOL) || at < s->start || at >= s->bump ||
		    (size_t)(at - s->start) % s->block != 0 || H + tc->size > s->block) {
			return fail(st, "block outside its slab");
		}
		if (s->touched < s->bump) {
			return fail(st, "slab handed out blocks past the memory it marks in use");
		}
		if (s->ask_to > s->touched || (!s->page_ahead && s->ask_to != s->touched) ||
		    s->ask_bump != ask_bump_for(s, s->ask_to)) {
			return fail(st, "slab asks ahead past the memory it marks in use");
		}
		if ((slab_block_pages(s, (uintptr_t)(at - (const char *)s)) & s->dropped) != 0) {
			return fail(st, "live block on a page its slab handed back");
		}
	}
	if (tc->flags & FLAG_POOL) {
		const pool_hdr *ph = pool_of_pool_chunk(tc);
		if (ph->object_count < 1 || (char *)ph->end < first_member_pos(ph) ||
		    (char *)ph->end > pool_area_end(ph)) {
			return fail(st, "pool header out of range");
		}
		if (ph->depth > POOL_CHAIN) {
			return fail(st, "open chain too deep");
		}
		for (unsigned i = 0; i < ph->depth; i++) {
			const pool_link &l = ph->chain[i];
			// Entries must strictly rise in both address and count_before, with each count_before
			// below the pool's object_count.
			if ((l.tc->flags & FLAG_FREE) || l.count_before >= ph->object_count ||
			    (i > 0 && ((char *)l.tc <= (char *)ph->chain[i - 1].tc ||
			               l.count_before <= ph->chain[i - 1].count_before))) {
				return fail(st, "open chain out of order");
			}
		}
		tally_member(st, ph); /* the live pool chunk is one of its count */
	}
	if (!check_refs(st, tc)) {
		return false;
	}
	if (tc->limit != nullptr && tc->limit->parent == tc) {
		size_t sum = own_block(tc);
		for (chunk *c = tc->child; c != nullptr; c = c->next) {
			sum += limit_walk(c, nullptr, nullptr, false);
		}
		if (sum != tc->limit->cur_size) {
			return fail(st, "record's count differs from the bytes under it");
		}
	}
	tc->flags |= FLAG_LOOP;
	const chunk *prev = nullptr;
	bool ok = true;
	// Stops at the first bad child; the mark is still cleared below, so a failed walk leaves no
	// FLAG_LOOP behind.
	for (chunk *c = tc->child; c != nullptr && ok; c = c->next) {
		ok = check_chunk(st, c, tc, prev);
		prev = c;
	}
	tc->flags &= ~FLAG_LOOP;
	return ok;
}

} // namespace

// The walk writes FLAG_LOOP into the chunks for a while even though ctx is const, so nothing else
// may use the tree meanwhile.
bool validate_tree(const void *ctx, const char **why) noexcept
{
	walk_state st;
	bool ok = ctx != nullptr && check_chunk(st, tc_raw(ctx), nullptr, nullptr);
	if (ok && !st.pools_overflowed) {
		/* A pool counts its live pool chunk and its live members, some
		 * of which may live outside this subtree. */
		for (unsigned i = 0; i < st.npools && ok; i++) {
			// Only an excess is an error: 3 objects met against a count of 5 pass, 6 against 5
			// fail.
			if (st.pools[i].members > st.pools[i].pool->object_count) {
				ok = fail(st, "pool counts fewer objects than it holds");
			}
		}
	}
	if (ctx == nullptr) {
		st.why = "no context";
	}
	if (why != nullptr) {
		*why = st.why;
	}
	// The heap and kept checks run only once the tree has passed, so they cannot replace a reason
	// the walk gave.
	return ok && validate_heap(why) && validate_kept(why);
}

} // namespace korvi::hpool
