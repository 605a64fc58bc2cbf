// Little- and big-endian loads and stores of 16, 32 and 64 bits, the one set
// every wire format, record layout and hash of the library uses. They work a
// byte at a time, so no pointer needs alignment and no result depends on the
// host's byte order; compilers turn them into single moves where they can.
#pragma once

#include <cstdint>

namespace korvi {

inline uint16_t load_le16(const uint8_t *p)
{
	return uint16_t(p[0] | p[1] << 8);
}

inline uint32_t load_le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t load_le64(const uint8_t *p)
{
	return uint64_t(load_le32(p)) | uint64_t(load_le32(p + 4)) << 32;
}

inline uint16_t load_be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

inline uint32_t load_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t load_be64(const uint8_t *p)
{
	return uint64_t(load_be32(p)) << 32 | load_be32(p + 4);
}

inline void store_le16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t(v & 0xFF);
	p[1] = uint8_t((v >> 8) & 0xFF);
}

inline void store_le32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v & 0xFF);
	p[1] = uint8_t((v >> 8) & 0xFF);
	p[2] = uint8_t((v >> 16) & 0xFF);
	p[3] = uint8_t((v >> 24) & 0xFF);
}

inline void store_le64(uint8_t *p, uint64_t v)
{
	store_le32(p, uint32_t(v & 0xFFFFFFFF));
	store_le32(p + 4, uint32_t(v >> 32));
}

inline void store_be16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t((v >> 8) & 0xFF);
	p[1] = uint8_t(v & 0xFF);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t((v >> 24) & 0xFF);
	p[1] = uint8_t((v >> 16) & 0xFF);
	p[2] = uint8_t((v >> 8) & 0xFF);
	p[3] = uint8_t(v & 0xFF);
}

inline void store_be64(uint8_t *p, uint64_t v)
{
	store_be32(p, uint32_t(v >> 32));
	store_be32(p + 4, uint32_t(v & 0xFFFFFFFF));
}

} // namespace korvi
