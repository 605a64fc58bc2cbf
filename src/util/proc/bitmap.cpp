// Fixed-size bit sets: bit i is bit (i mod 32) of word i / 32.
#include <korvi/util_proc.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>

#include <cstring>

struct bitmap {
	uint32_t n;
	uint32_t b[1];
};

namespace {

constexpr size_t kHeader = offsetof(bitmap, b);

uint32_t words(uint32_t n)
{
	return n / 32 + (n % 32 != 0 ? 1 : 0);
}

// The first clear bit in [from, to), skipping full words; -1 when none.
int first_clear(const bitmap *b, unsigned from, unsigned to)
{
	for (unsigned i = from; i < to;) {
		const uint32_t word = b->b[i / 32];
		if (word == 0xFFFFFFFFu) {
			i = (i / 32 + 1) * 32;
			continue;
		}
		if (!(word & (1u << (i % 32))))
			return static_cast<int>(i);
		i++;
	}
	return -1;
}

} // namespace

extern "C" {

struct bitmap *bitmap_hpool(void *mem_ctx, int n) noexcept
{
	if (n < 0)
		return nullptr;
	size_t size = kHeader + words(static_cast<uint32_t>(n)) * sizeof(uint32_t);
	auto *bm = static_cast<bitmap *>(_hpool_zero(mem_ctx, size, "struct bitmap"));
	if (bm == nullptr)
		return nullptr;
	bm->n = static_cast<uint32_t>(n);
	return bm;
}

bool bitmap_set(struct bitmap *b, unsigned i) noexcept
{
	if (i >= b->n) {
		DEBUG(0, ("Setting invalid bitmap entry %d (of %d)\n", static_cast<int>(i), static_cast<int>(b->n)));
		return false;
	}
	b->b[i / 32] |= 1u << (i % 32);
	return true;
}

bool bitmap_clear(struct bitmap *b, unsigned i) noexcept
{
	if (i >= b->n) {
		DEBUG(0, ("clearing invalid bitmap entry %d (of %d)\n", static_cast<int>(i), static_cast<int>(b->n)));
		return false;
	}
	b->b[i / 32] &= ~(1u << (i % 32));
	return true;
}

bool bitmap_query(struct bitmap *b, unsigned i) noexcept
{
	if (i >= b->n)
		return false;
	return (b->b[i / 32] & (1u << (i % 32))) != 0;
}

int bitmap_copy(struct bitmap *const dst, const struct bitmap *const src) noexcept
{
	if (&dst->b[0] == &src->b[0])
		smb_panic("assert failed: dst->b != src->b");
	uint32_t count = dst->n < src->n ? dst->n : src->n;
	memcpy(dst->b, src->b, sizeof(uint32_t) * words(count));
	return static_cast<int>(count);
}

int bitmap_find(struct bitmap *b, unsigned ofs) noexcept
{
	if (ofs > b->n)
		ofs = 0;
	int found = first_clear(b, ofs, b->n);
	return found >= 0 ? found : first_clear(b, 0, ofs);
}

} // extern "C"
