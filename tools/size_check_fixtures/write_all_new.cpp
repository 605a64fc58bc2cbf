#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// 0 once every byte is out, -1 otherwise: the count is not the result.
int write_all(int fd, const void *buf, size_t size)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	size_t done = 0;
	while (done < size) {
		ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL);
		if (n <= 0)
			return -1;
		done += static_cast<size_t>(n);
	}
	return 0;
}
