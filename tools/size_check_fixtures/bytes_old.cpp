// Kinds (ii) and (iii) in small: a 32-bit sum widened into a copy length,
// and a wider value stored into a 16-bit field without a cast.
#include <cstddef>
#include <cstdint>
#include <cstring>

void copy_pair(uint8_t *dst, const uint8_t *src, uint32_t a, uint32_t b)
{
	memcpy(dst, src, a + b); // expect (ii)
}

struct hdr {
	uint16_t len;
	uint8_t kind;
};

void fill(struct hdr *h, size_t len, int kind)
{
	h->len = len; // expect (iii)
	h->kind = kind; // expect (iii)
	h->len += kind; // expect (iii)
}

#include "os/narrow.h"

// A length cut by low_bits where no format asks for it (the list of low_bits
// uses does not name it).
void put_len(struct hdr *h, size_t len)
{
	h->len = korvi::low_bits<uint16_t>(len); // expect (low_bits)
}
