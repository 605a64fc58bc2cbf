#pragma once
// The server's answer to an SMB2 NEGOTIATE with message id mid, framed: an
// error (NOT_SUPPORTED), which ends the request at once. Tests and the
// waiting bench play servers that answer with it.
#include <korvi/status.h>

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> negotiate_error(uint64_t mid)
{
	std::vector<uint8_t> a(4 + 64 + 9, 0);
	a[3] = 64 + 9;
	uint8_t *h = a.data() + 4;
	h[0] = 0xFE, h[1] = 'S', h[2] = 'M', h[3] = 'B';
	h[4] = 64;
	const uint32_t status = NT_STATUS_V(NT_STATUS_NOT_SUPPORTED);
	for (int i = 0; i < 4; i++)
		h[8 + i] = uint8_t(status >> (8 * i));
	h[14] = 1; // one credit
	h[16] = 1; // a response
	for (int i = 0; i < 8; i++)
		h[24 + i] = uint8_t(mid >> (8 * i));
	h[64] = 9;
	return a;
}
