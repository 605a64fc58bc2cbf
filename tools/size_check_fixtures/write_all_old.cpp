// The daemon transport's write loop returned its size_t count as an int:
// a request of 4 GiB - 1 bytes went out whole and was reported failed.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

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
	return static_cast<int>(done); // expect (i)
}
