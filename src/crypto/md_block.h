// The block buffering and final padding that MD5, SHA-256 and SHA-512 have in
// common: input is gathered into whole blocks, and the message ends with
// 0x80, zeros and the bit count so that the last block is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os/assert.h"

namespace korvi::crypto {

// Adds len bytes to a 64-bit bit count kept as two 32-bit words, low first.
inline void md_count_bits(uint32_t count[2], size_t len)
{
	const uint64_t bits = (uint64_t(count[1]) << 32 | count[0]) + (uint64_t(len) << 3);
	count[0] = uint32_t(bits & 0xFFFFFFFF);
	count[1] = uint32_t(bits >> 32);
}

// Feeds len bytes to compress(blocks, nblocks) a whole block at a time.
// buffer holds the pending bytes of an unfinished block; whole blocks of
// the input go to compress without being copied.
template <size_t Block, class Compress>
inline void md_absorb(uint8_t (&buffer)[Block], size_t pending, const uint8_t *p, size_t len, Compress compress)
{
	KORVI_ASSERT(pending < Block);
	if (len == 0)
		return;
	if (pending) {
		const size_t room = Block - pending;
		if (len < room) {
			memcpy(buffer + pending, p, len);
			return;
		}
		memcpy(buffer + pending, p, room);
		compress(buffer, size_t(1));
		p += room;
		len -= room;
	}
	if (len >= Block) {
		compress(p, len / Block);
		p += len - len % Block;
		len %= Block;
	}
	if (len)
		memcpy(buffer, p, len);
}

// Ends a message of which pending bytes wait in the block buffer: update()
// receives 0x80, the zeros and the encoded length (LenBytes bytes), which
// together fill the last block.
template <size_t Block, size_t LenBytes, class Update>
inline void md_pad(size_t pending, const uint8_t (&length)[LenBytes], Update update)
{
	uint8_t pad[Block + LenBytes] = {0x80};
	const size_t padlen = ((2 * Block - LenBytes) - pending - 1) % Block + 1;
	KORVI_ASSERT(pending < Block && (pending + padlen + LenBytes) % Block == 0);
	memcpy(pad + padlen, length, LenBytes);
	update(pad, padlen + LenBytes);
}

} // namespace korvi::crypto
