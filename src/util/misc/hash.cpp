// Bob Jenkins' lookup3 "hashlittle", taken byte by byte. The key-value
// files store it as their hash (kvf_jenkins_hash) and the platform layer's
// str_checksum is it, so its results may never change.
#include "util/hash.h"
#include "os/narrow.h"
#include "os/wrap.h"

namespace korvi::util {

namespace {

inline uint32_t rot(uint32_t x, int k)
{
	return (x << k) | (x >> (32 - k));
}

KORVI_MODULAR inline void mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
	a -= c;
	a ^= rot(c, 4);
	c += b;
	b -= a;
	b ^= rot(a, 6);
	a += c;
	c -= b;
	c ^= rot(b, 8);
	b += a;
	a -= c;
	a ^= rot(c, 16);
	c += b;
	b -= a;
	b ^= rot(a, 19);
	a += c;
	c -= b;
	c ^= rot(b, 4);
	b += a;
}

} // namespace

KORVI_MODULAR void jenkins_final_mix(uint32_t &a, uint32_t &b, uint32_t &c) noexcept
{
	c ^= b;
	c -= rot(b, 14);
	a ^= c;
	a -= rot(c, 11);
	b ^= a;
	b -= rot(a, 25);
	c ^= b;
	c -= rot(b, 16);
	a ^= c;
	a -= rot(c, 4);
	b ^= a;
	b -= rot(a, 14);
	c ^= b;
	c -= rot(b, 24);
}

// Byte-at-a-time, so the result is the same on either byte order.
KORVI_MODULAR uint32_t jenkins_hash(const void *key, size_t length, uint32_t initval) noexcept
{
	const uint8_t *k = (const uint8_t *)key;
	uint32_t a, b, c;
	a = b = c = 0xdeadbeef + korvi::low_bits<uint32_t>(length) + initval; // the mix takes the length's low word
	while (length > 12) {
		a += k[0] + ((uint32_t)k[1] << 8) + ((uint32_t)k[2] << 16) + ((uint32_t)k[3] << 24);
		b += k[4] + ((uint32_t)k[5] << 8) + ((uint32_t)k[6] << 16) + ((uint32_t)k[7] << 24);
		c += k[8] + ((uint32_t)k[9] << 8) + ((uint32_t)k[10] << 16) + ((uint32_t)k[11] << 24);
		mix(a, b, c);
		length -= 12;
		k += 12;
	}
	switch (length) {
	case 12:
		c += (uint32_t)k[11] << 24;
		[[fallthrough]];
	case 11:
		c += (uint32_t)k[10] << 16;
		[[fallthrough]];
	case 10:
		c += (uint32_t)k[9] << 8;
		[[fallthrough]];
	case 9:
		c += k[8];
		[[fallthrough]];
	case 8:
		b += (uint32_t)k[7] << 24;
		[[fallthrough]];
	case 7:
		b += (uint32_t)k[6] << 16;
		[[fallthrough]];
	case 6:
		b += (uint32_t)k[5] << 8;
		[[fallthrough]];
	case 5:
		b += k[4];
		[[fallthrough]];
	case 4:
		a += (uint32_t)k[3] << 24;
		[[fallthrough]];
	case 3:
		a += (uint32_t)k[2] << 16;
		[[fallthrough]];
	case 2:
		a += (uint32_t)k[1] << 8;
		[[fallthrough]];
	case 1:
		a += k[0];
		break;
	case 0:
		return c;
	}
	jenkins_final_mix(a, b, c);
	return c;
}

} // namespace korvi::util
