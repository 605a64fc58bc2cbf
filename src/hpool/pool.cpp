/* Pools: one block whose members are carved from its end, and the release
 * of members, of the pool chunk and of the block. */
#include "hpool/hpool_internal.h"

#include <cstdlib>
#include <cstring>

namespace korvi::hpool {

void pool_release_member(chunk *tc, const char *location)
{
	pool_hdr *ph = tc->pool;
	chunk *ptc = pool_chunk_of(ph);
	tc->flags |= FLAG_FREE;
	tc->name = location;
	fill(tc_ptr(tc), (tc->flags & FLAG_POOL) ? 0 : tc->size);
	if (ph->object_count == 0) {
		abort_msg("Pool object count zero!");
	}
	KORVI_ASSERT(member_span_start(tc) >= first_member_pos(ph) && member_span_end(tc) <= (char *)ph->end);
	ph->object_count--;
	chain_released(ph, tc);
	if (ph->object_count == 1 && !(ptc->flags & FLAG_FREE)) {
		ph->end = first_member_pos(ph);
		fill_pool_tail(ph);
		return;
	}
	if (ph->object_count == 0) {
		ptc->name = location;
		pool_release_block(ph, location);
		return;
	}
	if (member_span_end(tc) == ph->end) {
		ph->end = member_span_start(tc);
	}
}

void pool_release_block(pool_hdr *ph, const char *location)
{
	chunk *ptc = pool_chunk_of(ph);
	if (ptc->flags & FLAG_POOLMEM) {
		/* A pool carved from a pool counts nothing of its own. */
		memlimit_release(ptc, 0);
		pool_release_member(ptc, location);
		return;
	}
	memlimit_release(ptc, P + H + ph->poolsize);
	fill(tc_ptr(ptc), ptc->size);
	free((char *)ph - ph->lead);
}

bool pool_release_chain(chunk *tc, const char *location)
{
	/* Released memory is filled byte by byte, so that path visits each. */
	if (fill_enabled.load(std::memory_order_relaxed)) {
		return false;
	}
	pool_hdr *ph = pool_for_parent(tc);
	unsigned k = ph->depth;
	while (k != 0 && ph->chain[k - 1].tc != tc) {
		k--;
	}
	if (k == 0) {
		return false;
	}
	k--;
	KORVI_ASSERT(ph->object_count > ph->chain[k].count_before);
	unlink_siblings(tc);
	tc->flags |= FLAG_FREE;
	tc->name = location;
	ph->object_count = ph->chain[k].count_before;
	ph->depth = k;
	if (ph->object_count == 0) {
		/* the pool chunk itself, or its last member after it went */
		pool_chunk_of(ph)->name = location;
		pool_release_block(ph, location);
	} else if (ph->object_count == 1 && !(pool_chunk_of(ph)->flags & FLAG_FREE)) {
		ph->end = first_member_pos(ph);
	} else {
		ph->end = tc;
	}
	return true;
}

void pool_release_pool_chunk(chunk *tc, const char *location)
{
	pool_hdr *ph = pool_of_pool_chunk(tc);
	if (ph->object_count == 0) {
		abort_msg("Pool object count zero!");
	}
	ph->object_count--;
	if (ph->object_count > 0) {
		ph->depth = 0; /* the members left are no one's descendants now */
		/* Members outlive the pool chunk, and may sit anywhere by now:
		 * the records above the chunk can go before the last of them.
		 * The chunk has left the tree, so its block leaves the records
		 * now, and nothing points at them any more. */
		memlimit_release(tc, (tc->flags & FLAG_POOLMEM) ? 0 : P + H + ph->poolsize);
		return;
	}
	pool_release_block(ph, location);
}

} // namespace korvi::hpool

using namespace korvi::hpool;

extern "C" {

void *hpool_pool(const void *context, size_t size) noexcept
{
	chunk *tc = alloc_chunk(context, size, P, nullptr);
	if (tc == nullptr) {
		return nullptr;
	}
	tc->flags |= FLAG_POOL;
	tc->size = 0;
	pool_hdr *ph = pool_of_pool_chunk(tc);
	ph->object_count = 1;
	ph->end = tc_ptr(tc);
	ph->poolsize = size;
	ph->touched = 0;
	ph->depth = 1;
	ph->chain[0] = {tc, 0};
	if (unlikely(!fill_looked_up.load(std::memory_order_relaxed))) {
		fill_lookup();
	}
	fill_pool_tail(ph);
	return tc_ptr(tc);
}

void *_hpool_pooled_object(const void *ctx, size_t type_size, const char *type_name, unsigned num_subobjects,
                           size_t total_subobjects_size) noexcept
{
	size_t poolsize = 0;
	if (__builtin_add_overflow(type_size, total_subobjects_size, &poolsize)) {
		return nullptr;
	}
	if (num_subobjects == ~0u) {
		return nullptr;
	}
	size_t per = H + P + 15;
	size_t n = (size_t)num_subobjects + 1;
	if (n > SIZE_MAX / per) {
		return nullptr;
	}
	size_t slack = n * per;
	if (__builtin_add_overflow(poolsize, slack, &poolsize)) {
		return nullptr;
	}
	void *ret = hpool_pool(ctx, poolsize);
	if (ret == nullptr) {
		return nullptr;
	}
	chunk *tc = tc_raw(ret);
	pool_hdr *ph = pool_of_pool_chunk(tc);
	KORVI_BOUND(type_size <= MAX_SIZE); // hpool_pool took it
	tc->size = (uint32_t)type_size;
	ph->end = (char *)ph->end + align16(type_size);
	tc->name = type_name;
	return ret;
}

} // extern "C"
