// The three ways a site is accepted: checked, bounded and annotated, and a
// byte taken out of a word by its own value.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os/assert.h"
#include "os/narrow.h"

void copy_pair(uint8_t *dst, const uint8_t *src, uint32_t a, uint32_t b)
{
	memcpy(dst, src, size_t(a) + b);
}

struct hdr {
	uint16_t len;
	uint8_t kind;
	uint8_t lo;
	uint16_t hash;
};

bool fill(struct hdr *h, size_t len, int kind, uint64_t v)
{
	if (!korvi::narrow_to(len, &h->len))
		return false;
	if (kind < 0 || kind > 255)
		return false;
	h->kind = kind;
	KORVI_ASSERT(len < 0x8000);
	h->len = len;
	h->lo = (uint8_t)(v >> 56);
	h->lo = v & 0xff;
	h->hash = korvi::low_bits<uint16_t>(v ^ (v >> 16));
	h->len = len * 2; // bound: the assert above keeps it below 0x10000
	return true;
}
