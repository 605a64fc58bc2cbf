/*
 * Measures an encoded name, and builds a four-byte header whose length field has 17 bits.
 */
#include <cstddef>
#include <cstdint>

#include "os/narrow.h"

int name_len(const unsigned char *buf, size_t buf_len)
{
	if (buf_len < 1) {
		return -1;
	}
	if ((buf[0] & 0xC0) == 0xC0) {
		return buf_len < 2 ? -1 : 2;
	}
	// Starts at 1 for the closing zero byte; a label of 5 bytes then adds 6.
	size_t len = 1;
	const unsigned char *s = buf;
	while (*s != 0) {
		len += (size_t)*s + 1;
		// Tested before s moves, so the next length byte read lies inside the buffer.
		if (len > buf_len) {
			return -1;
		}
		s += *s + 1;
	}
	int out = -1;
	return korvi::narrow_to(len, &out) ? out : -1;
}

bool session_header(uint8_t nb_hdr[4], int called_len, int calling_len)
{
	if (called_len < 0 || calling_len < 0 || called_len + int64_t(calling_len) > 0x1FFFF)
		return false;
	uint32_t len = uint32_t(called_len + calling_len);
	nb_hdr[0] = 0x81;
	nb_hdr[1] = uint8_t((len >> 16) & 1);
	nb_hdr[2] = uint8_t((len >> 8) & 0xff);
	nb_hdr[3] = uint8_t(len & 0xff);
	return true;
}
