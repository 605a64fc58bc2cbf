#include "os/assert.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace korvi {

// Written with write(2) from a stack buffer: the allocator itself asserts,
// so this path may not allocate or take the logging lock.
void assert_failed(const char *expr, const char *file, int line, const char *func) noexcept
{
	char buf[512];
	int n = snprintf(buf, sizeof(buf), "korvi: assertion failed: %s (%s:%d, %s)\n", expr, file, line, func);
	if (n > 0) {
		ssize_t w = write(STDERR_FILENO, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
		(void)w;
	}
	abort();
}

} // namespace korvi
