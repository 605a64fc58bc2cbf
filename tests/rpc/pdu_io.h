// The server side of the RPC tests' socket pairs: whole reads and one PDU
// at a time (its length from the common header).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <vector>

namespace korvi::rpc::test {

inline bool read_exact(int fd, uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t r = read(fd, p, n);
		if (r <= 0) {
			return false;
		}
		p += r;
		n -= (size_t)r;
	}
	return true;
}

// One PDU from the client; empty when the stream ended.
inline std::vector<uint8_t> read_pdu(int fd)
{
	std::vector<uint8_t> b(16);
	if (!read_exact(fd, b.data(), 16)) {
		return {};
	}
	uint16_t len = (uint16_t)(b[8] | b[9] << 8);
	b.resize(len);
	if (len < 16 || !read_exact(fd, b.data() + 16, len - 16)) {
		return {};
	}
	return b;
}

} // namespace korvi::rpc::test
