/*
 * Copies the name at e + 24 into a chunk two bytes longer, its length widened to size_t before the
 * addition.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvi/hpool.h"

uint8_t *name_of(HPOOL_CTX *ctx, const uint8_t *e, uint32_t nlen, size_t data_len, size_t ofs)
{
	if (nlen > data_len - ofs - 24)
		return nullptr;
	uint8_t *vstr = hpool_zero_array(ctx, uint8_t, size_t(nlen) + 2);
	if (vstr != nullptr)
		memcpy(vstr, e + 24, nlen);
	return vstr;
}
