// A disk attribute reply's block size: two 16-bit words widened to int
// one by one, whose product overflows int for 65535 x 65535.
#include <cstdint>

static inline uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}

int64_t block_size(const uint8_t *w)
{
	return int(le16(w + 2)) * int(le16(w + 4)); // expect (vii)
}
