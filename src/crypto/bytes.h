// Small helpers shared by the crypto sources, with the byte-order loads and
// stores of util/blob/byteorder.h under the names these sources have always used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/blob/byteorder.h"

namespace korvi::crypto {

using korvi::load_be32;
using korvi::load_be64;
using korvi::load_le32;
using korvi::load_le64;
using korvi::store_be32;
using korvi::store_be64;
using korvi::store_le32;
using korvi::store_le64;

inline uint32_t rol32(uint32_t x, unsigned n)
{
	return (x << n) | (x >> ((32 - n) & 31));
}
inline uint32_t ror32(uint32_t x, unsigned n)
{
	return (x >> n) | (x << ((32 - n) & 31));
}
inline uint64_t ror64(uint64_t x, unsigned n)
{
	return (x >> n) | (x << ((64 - n) & 63));
}

// out = a ^ b over 16 bytes; any of the three may be the same block.
inline void xor16(uint8_t *out, const uint8_t *a, const uint8_t *b)
{
	uint64_t a0, a1, b0, b1;
	memcpy(&a0, a, 8);
	memcpy(&a1, a + 8, 8);
	memcpy(&b0, b, 8);
	memcpy(&b1, b + 8, 8);
	a0 ^= b0;
	a1 ^= b1;
	memcpy(out, &a0, 8);
	memcpy(out + 8, &a1, 8);
}

// Clearing that the compiler may not drop as a dead store.
inline void wipe(void *p, size_t n)
{
	memset(p, 0, n);
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

} // namespace korvi::crypto
