/* Memory limits: records that count the bytes of a subtree, and the walks
 * that move a subtree between records. */
#include "hpool/hpool_internal.h"

#include <cerrno>
#include <cstdlib>

namespace korvi::hpool {

bool memlimit_check(const memlimit *l, size_t n)
{
	for (; l != nullptr; l = l->upper) {
		if (l->max_size != 0 && (l->cur_size >= l->max_size || l->max_size - l->cur_size < n)) {
			return false;
		}
	}
	return true;
}

void memlimit_grow(memlimit *l, size_t n)
{
	for (; l != nullptr; l = l->upper) {
		if (l->cur_size + n < l->cur_size) {
			abort_msg("logic error in hpool_memlimit_grow\n");
		}
		l->cur_size += n;
	}
}

void memlimit_shrink(memlimit *l, size_t n)
{
	while (l != nullptr) {
		if (l->cur_size < n) {
			abort_msg("logic error in hpool_memlimit_shrink\n");
		}
		l->cur_size -= n;
		memlimit *up = l->upper;
		if (l->parent == nullptr && l->cur_size == 0) {
			free(l); /* its owner went first: the last it counted is gone */
		}
		l = up;
	}
}

void memlimit_release(chunk *tc, size_t block)
{
	memlimit *l = tc->limit;
	if (l == nullptr) {
		return;
	}
	tc->limit = nullptr;
	/* A record goes with its owner, once it counts nothing else. What it
	 * may count still is a subtree that a release under way had taken out
	 * of the tree when a destructor in it freed this owner: the record then
	 * lives on without one until the last of that subtree is released. */
	if (l->parent == tc) {
		l->parent = nullptr;
	}
	memlimit_shrink(l, block);
}

size_t limit_walk(chunk *tc, memlimit *old_rec, memlimit *new_rec, bool repoint)
{
	if (in_release(tc)) {
		return 0;
	}
	if (tc->limit != nullptr && tc->limit != old_rec && tc->limit->parent == tc) {
		if (repoint && tc->limit->upper == old_rec) {
			tc->limit->upper = new_rec;
		}
		return tc->limit->cur_size;
	}
	size_t total;
	if (tc->flags & FLAG_POOL) {
		total = (tc->flags & FLAG_POOLMEM) ? 0 : P + H + pool_of_pool_chunk(tc)->poolsize;
	} else if (tc->flags & FLAG_POOLMEM) {
		total = 0;
	} else {
		total = H + tc->size;
	}
	if (repoint && tc->limit == old_rec) {
		tc->limit = new_rec;
	}
	const unsigned mark = tc->flags & FLAG_LOOP;
	tc->flags |= FLAG_LOOP;
	for (chunk *c = tc->child; c != nullptr; c = c->next) {
		total += limit_walk(c, old_rec, new_rec, repoint);
	}
	tc->flags = (tc->flags & ~FLAG_LOOP) | mark;
	return total;
}

} // namespace korvi::hpool

using namespace korvi::hpool;

extern "C" {

int hpool_set_memlimit(const void *ctx, size_t max_size) noexcept
{
	chunk *tc = tc_from_ptr(ctx);
	/* a record made now would count a subtree that is going, and outlive
	 * it */
	if (being_released(tc)) {
		return -1;
	}
	chain_clear(tc);
	if (tc->limit != nullptr && tc->limit->parent == tc) {
		tc->limit->max_size = max_size;
		return 0;
	}
	memlimit *l = inject_failure() ? nullptr : (memlimit *)malloc(sizeof(memlimit));
	if (l == nullptr) {
		return 1;
	}
	memlimit *prev = tc->limit;
	l->parent = tc;
	l->max_size = max_size;
	l->upper = prev;
	l->cur_size = limit_walk(tc, prev, l, true);
	return 0;
}

} // extern "C"
