#include "hpool/thread_rule.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace korvi {

#if defined(KORVI_ASSERTIONS)

// Like assert_failed (os/assert.cpp): whatever the other thread is doing
// to the state, this path touches none of it.
void thread_rule_broken(const char *what) noexcept
{
	char buf[768];
	int n = snprintf(buf, sizeof(buf),
	                 "korvi: two threads inside %s at once. Calls that may touch process-wide state (every "
	                 "connect, login, name conversion, configuration read and log line) must not run at the "
	                 "same time in two threads: hold one lock of your own around every call into the library, "
	                 "or let one thread do all library work (README.md, \"Threads\").\n",
	                 what);
	if (n > 0) {
		ssize_t w = write(STDERR_FILENO, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
		(void)w;
	}
	abort();
}
#endif

} // namespace korvi
