// Random bytes from getrandom(2), which blocks only until the kernel's pool
// has been seeded once after boot and never returns short reads of up to
// 256 bytes; longer requests and signals are handled by looping.
#include "os/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

KORVI_EXPORT size_t os2_randget(void *buf, size_t count) noexcept
{
	auto *p = static_cast<unsigned char *>(buf);
	size_t done = 0;
	while (done < count) {
		ssize_t n = getrandom(p + done, count - done, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			// Handing out zeros as keys would be worse than stopping.
			fprintf(stderr, "os2_randget: getrandom failed: errno %d\n", errno);
			abort();
		}
		done += static_cast<size_t>(n);
	}
	return count;
}
