// A stream name's length from the reply, plus its terminator, in 32 bits:
// a length of 4 GiB - 2 made a 0-byte chunk the copy then overran. The
// comparison with the reply's remaining length bounds nothing, that length
// being itself unbounded.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvi/hpool.h"

uint8_t *name_of(HPOOL_CTX *ctx, const uint8_t *e, uint32_t nlen, size_t data_len, size_t ofs)
{
	if (nlen > data_len - ofs - 24)
		return nullptr;
	uint8_t *vstr = hpool_zero_array(ctx, uint8_t, nlen + 2); // expect (ii)
	if (vstr != nullptr)
		memcpy(vstr, e + 24, nlen);
	return vstr;
}
