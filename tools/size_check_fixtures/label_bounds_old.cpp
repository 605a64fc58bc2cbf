// A name's labels pulled from a packet, each checked against the end of
// the data by a sum: an offset near the top of its type wraps the sum to a
// small value and the label is taken from past the end.
#include <cstddef>
#include <cstdint>

struct pull {
	const uint8_t *data;
	uint32_t data_size;
	uint32_t offset;
};

bool label_fits(const pull *p, uint32_t len)
{
	if (p->offset + len + 1 > p->data_size) // expect (xii)
		return false;
	return true;
}

bool read_at(size_t map_size, uint32_t off, size_t n)
{
	return (uint64_t)off + n <= map_size ? true : false; // expect (xii)
}

size_t words(const uint8_t *p, uint32_t len)
{
	size_t n = 0;
	for (uint32_t i = 0; i + 4 <= len; i += 4) // expect (xii)
		n += p[i] != 0;
	return n;
}
