/* Resizing: in place where the block or the pool allows it, else by a
 * move that takes the tree links along. */
#include "hpool/hpool_internal.h"
#include "hpool/watch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace korvi::hpool;

extern "C" {

// Tries the cheap ways first: a trim where the chunk lies, then room within its pool or slab
// block, and only then a new block. A null return for a nonzero size leaves the old chunk valid at
// its old address. The context counts only when ptr is null or size is 0.
void *_hpool_realloc(const void *context, void *ptr, size_t size, const char *name) noexcept
{
	watch_touch(ptr, size == 0 ? watch_event::release : watch_event::resize, size);
	if (size == 0) {
		hpool_unlink(context, ptr);
		return nullptr;
	}
	if (size > MAX_SIZE) {
		return nullptr;
	}
	if (ptr == nullptr) {
		return hpool_named_const(context, size, name);
	}
	chunk *tc = tc_from_ptr(ptr);
	/* nor a chunk that a walk depends on where it is (its children
	 * being released, or the owner their vetoes go to), nor one whose
	 * release is under way: the release holds on to its header */
	if (chunk_refs(tc) != nullptr || (tc->flags & (FLAG_POOL | FLAG_LOOP)) || being_released(tc)) {
		return nullptr;
	}
	chain_clear(tc);
	if (size > tc->size && inject_failure()) {
		return nullptr;
	}
	if (tc->limit != nullptr && size > tc->size && !memlimit_check(tc->limit, size - tc->size)) {
		errno = ENOMEM;
		return nullptr;
	}
	// A chunk under a limit skips this way, since its records must be shrunk further down.
	if (size < tc->size && tc->limit == nullptr) {
		if (tc->flags & FLAG_POOLMEM) {
			pool_hdr *ph = tc->pool;
			// Asked before the size changes, because next_chunk goes by the size.
			bool last = next_chunk(tc) == ph->end;
			fill((char *)ptr + size, tc->size - size);
			tc->size = (uint32_t)size;
			if (last) {
				ph->end = next_chunk(tc);
			}
			return ptr;
		}
		KORVI_BOUND(size < tc->size);
		// A cut of at most 1023 bytes stays put: 2000 to 1000 does, 2000 to 900 goes on.
		if (tc->size - size <= 1023) {
			fill((char *)ptr + size, tc->size - size);
			tc->size = (uint32_t)size;
			return ptr;
		}
	}
	if (tc->size == size) {
		return ptr;
	}

	size_t old_size = tc->size;
	chunk *new_tc = nullptr;
	bool left_pool = false;
	bool in_pool = false;
	tc->flags |= FLAG_FREE;
	if (tc->flags & FLAG_POOLMEM) {
		pool_hdr *ph = tc->pool;
		chunk *ptc = pool_chunk_of(ph);
		size_t old_span = align16(H + old_size);
		size_t new_span = align16(H + size);
		// The pool chunk counts as one object until it is freed: a count of 3 means 2 members, or
		// 3 once it has gone.
		unsigned live = ph->object_count - ((ptc->flags & FLAG_FREE) ? 0 : 1);
		char *first = first_member_pos(ph);
		char *area_end = pool_area_end(ph);
		if (live == 1 && (size_t)(area_end - first) >= new_span) {
			// The only member slides to the front of the pool, and the two places may overlap.
			memmove(first, tc, H + old_size);
			new_tc = (chunk *)first;
			ph->end = first + H + size;
			fill_pool_tail(ph);
			ph->end = first + new_span;
			in_pool = true;
		} else if (new_span == old_span) {
			// With H + size going from 100 to 110, both spans are 112, so nothing moves.
			tc->flags &= ~FLAG_FREE;
			tc->size = (uint32_t)size;
			return ptr;
		} else if (live > 1 && next_chunk(tc) == ph->end &&
		           (ptrdiff_t)(area_end - (char *)ph->end) >= (ptrdiff_t)new_span - (ptrdiff_t)old_span) {
			// The last member moves only the pool's end; the signed comparison lets a smaller span
			// through.
			tc->flags &= ~FLAG_FREE;
			tc->size = (uint32_t)size;
			ph->end = next_chunk(tc);
			return ptr;
		} else {
			new_tc = pool_carve(ph, size, 0);
			if (new_tc != nullptr) {
				in_pool = true;
			} else {
				new_tc = block_obtain(size);
				left_pool = new_tc != nullptr;
			}
			if (new_tc != nullptr) {
				// The copied header overwrites this field, so a block from outside the pool gets
				// its own value back.
				slab_hdr *home = new_tc->slab;
				memcpy(new_tc, tc, H + (old_size < size ? old_size : size));
				if (left_pool) {
					new_tc->slab = home;
				}
				// This may free the whole pool block, so from here on tc serves only as an address
				// to compare.
				pool_release_member(tc, "_hpool_realloc");
			}
		}
	} else if (SLAB_ON && tc->slab != nullptr) {
		if (H + size <= tc->slab->block) {
			/* still fits the block of its class */
			if (size < old_size) {
				fill((char *)ptr + size, old_size - size);
			}
			new_tc = tc;
		} else {
			new_tc = block_obtain(size);
			if (new_tc != nullptr) {
				slab_hdr *home = new_tc->slab;
				memcpy(new_tc, tc, H + (old_size < size ? old_size : size));
				new_tc->slab = home;
				tc->name = "_hpool_realloc";
				fill(ptr, old_size);
				release_block(tc);
			}
		}
	} else {
		new_tc = (chunk *)realloc(tc, H + size);
	}
	if (new_tc == nullptr) {
		tc->flags &= ~FLAG_FREE;
		return nullptr;
	}
	new_tc->flags &= ~FLAG_FREE;
	if (left_pool) {
		new_tc->flags &= ~FLAG_POOLMEM;
	}
	if (new_tc != tc) {
		// Only a first child links to its parent; a later one links to the sibling before it.
		if (link_parent(new_tc) != nullptr) {
			link_parent(new_tc)->child = new_tc;
		} else if (link_prev(new_tc) != nullptr) {
			link_prev(new_tc)->next = new_tc;
		}
		if (new_tc->next != nullptr) {
			new_tc->next->link = (uintptr_t)new_tc;
		}
		if (new_tc->child != nullptr) {
			new_tc->child->link = (uintptr_t)new_tc | LINK_PARENT;
		}
		if (new_tc->limit != nullptr && new_tc->limit->parent == tc) {
			// Otherwise memlimit_release would not know the chunk as the record's owner.
			new_tc->limit->parent = new_tc;
		}
	}
	if (new_tc->limit != nullptr) {
		if (left_pool) {
			// The pool's block was counted whole, so a chunk that leaves it is new to the records
			// in full.
			memlimit_grow(new_tc->limit, H + size);
		} else if (!in_pool) {
			if (size > old_size) {
				memlimit_grow(new_tc->limit, size - old_size);
			} else {
				memlimit_shrink(new_tc->limit, old_size - size);
			}
		}
	}
	new_tc->size = (uint32_t)size;
	new_tc->name = name;
	return tc_ptr(new_tc);
}

void *hpool_realloc_fn(const void *context, void *ptr, size_t size) noexcept
{
	return _hpool_realloc(context, ptr, size, nullptr);
}

} // extern "C"
