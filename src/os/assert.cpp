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

#if defined(KORVI_ASSERT_SITES)
// Only the site-report tree has this. A fixed table, no allocation: the
// allocator's own assertions come here too. Two threads racing on a new site
// may both report it, which the script reading the reports takes as one.
void assert_site_reached(const char *file, int line) noexcept
{
	struct seen {
		const char *file;
		int line;
	};
	static seen table[1 << 14];
	size_t h = ((size_t)file * 31u + (size_t)line) & (sizeof(table) / sizeof(table[0]) - 1);
	for (size_t probe = 0; probe < sizeof(table) / sizeof(table[0]); probe++) {
		seen &s = table[(h + probe) & (sizeof(table) / sizeof(table[0]) - 1)];
		if (s.file == file && s.line == line)
			return;
		if (s.file == nullptr) {
			s.file = file;
			s.line = line;
			char buf[512];
			int n = snprintf(buf, sizeof(buf), "korvi-assert-site: %s:%d\n", file, line);
			if (n > 0) {
				ssize_t w = write(STDERR_FILENO, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
				(void)w;
			}
			return;
		}
	}
}
#endif

} // namespace korvi
