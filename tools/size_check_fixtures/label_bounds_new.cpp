// A name's labels pulled from a packet, each checked against the room
// left after the offset, which never wraps.
#include <cstddef>
#include <cstdint>

struct pull {
	const uint8_t *data;
	uint32_t data_size;
	uint32_t offset;
};

bool label_fits(const pull *p, uint32_t len)
{
	if (p->offset > p->data_size || len >= p->data_size - p->offset)
		return false;
	return true;
}

bool read_at(size_t map_size, uint32_t off, size_t n)
{
	return n <= map_size && off <= map_size - n ? true : false;
}

size_t words(const uint8_t *p, uint32_t len)
{
	size_t n = 0;
	for (uint64_t i = 0; i + 4 <= len; i += 4)
		n += p[i] != 0;
	return n;
}
