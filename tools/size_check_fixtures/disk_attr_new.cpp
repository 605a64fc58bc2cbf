// A disk attribute reply's block size: the product of two 16-bit words
// made in 64 bits, where it always fits.
#include <cstdint>

static inline uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}

int64_t block_size(const uint8_t *w)
{
	return int64_t(le16(w + 2)) * le16(w + 4);
}
