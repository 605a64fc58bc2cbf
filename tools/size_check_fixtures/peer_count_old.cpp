// Forms a peer's values took: a 32-bit count handed on as an int length, an
// int length of -1 as a copy size, a product of two 16-bit fields in int, a
// 32-bit length cut to a 16-bit field.
#include <cstddef>
#include <cstdint>
#include <cstring>

int take(const uint8_t *p, int len);

int relay(const uint8_t *p, uint32_t count)
{
	return take(p, count); // expect (v)
}

void copy_out(uint8_t *dst, const uint8_t *src, int len)
{
	memcpy(dst, src, len); // expect (v)
}

uint32_t area(uint16_t w, uint16_t h)
{
	return w * h; // expect (vii)
}

void put_len(uint8_t *p, size_t size)
{
	unsigned t = (unsigned)size; // expect (i)
	uint16_t f = (uint16_t)t; // expect (i)
	memcpy(p, &f, 2);
}
