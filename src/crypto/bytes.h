// Byte-order loads and stores and small helpers shared by the crypto sources.
// All conversions go through memcpy so that no input needs alignment and the
// results do not depend on the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvi::crypto {

inline uint32_t load_le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
	p[2] = uint8_t(v >> 16);
	p[3] = uint8_t(v >> 24);
}

inline uint32_t load_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

inline uint64_t load_be64(const uint8_t *p)
{
	return uint64_t(load_be32(p)) << 32 | load_be32(p + 4);
}

inline void store_be64(uint8_t *p, uint64_t v)
{
	store_be32(p, uint32_t(v >> 32));
	store_be32(p + 4, uint32_t(v));
}

inline uint64_t load_le64(const uint8_t *p)
{
	return uint64_t(load_le32(p)) | uint64_t(load_le32(p + 4)) << 32;
}

inline void store_le64(uint8_t *p, uint64_t v)
{
	store_le32(p, uint32_t(v));
	store_le32(p + 4, uint32_t(v >> 32));
}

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
