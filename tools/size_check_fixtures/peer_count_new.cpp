/*
 * Counts and lengths are checked or widened before use, each function standing on its own.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os/narrow.h"

int take(const uint8_t *p, int len);

int relay(const uint8_t *p, uint32_t count)
{
	int len = 0;
	if (!korvi::narrow_to(count, &len))
		return -1;
	return take(p, len);
}

void copy_out(uint8_t *dst, const uint8_t *src, int len)
{
	if (len < 0)
		return;
	memcpy(dst, src, len);
}

uint32_t area(uint16_t w, uint16_t h)
{
	// Without the cast both operands promote to int, which 65535 * 65535 overflows.
	return uint32_t(w) * h;
}

bool put_len(uint8_t *p, size_t size)
{
	uint16_t f = 0;
	if (!korvi::narrow_to(size, &f))
		return false;
	memcpy(p, &f, 2);
	return true;
}
