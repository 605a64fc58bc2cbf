// Shared by the packet readers over a file descriptor and over a stream:
// once the buffer is full, the caller's callback says whether the packet is
// complete, broken, or wants more bytes.
#pragma once

#include <korvi/async_sock.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace korvi::async {

// 0 with *grown_size 0: the packet is complete. 0 with *grown_size set: the
// buffer must grow to that many bytes, which never wraps around. Otherwise
// the errno value the read ends with. The callback's results other than -1,
// 0 and a positive count are taken as unsigned, so they overflow as well.
inline int packet_next_size(read_packet_more_fn more, uint8_t *buf, size_t total, void *private_data,
                            size_t *grown_size)
{
	*grown_size = 0;
	if (more == nullptr) {
		return 0;
	}
	ssize_t n = more(buf, total, private_data);
	if (n == -1) {
		return EIO;
	}
	if (n == 0) {
		return 0;
	}
	size_t grown = 0;
	if (__builtin_add_overflow(total, (size_t)n, &grown)) {
		return EMSGSIZE;
	}
	*grown_size = grown;
	return 0;
}

} // namespace korvi::async
