// A job's function says how long to wait before its next run; -1 means
// "do not run again", and any other negative value a time already past.
#include <cstdint>

void wakeup_after(uint32_t secs);

void schedule(int (*fn)(void *), void *arg)
{
	int wait_secs = fn(arg);
	if (wait_secs == -1)
		return;
	if (wait_secs < 0)
		wait_secs = 0;
	wakeup_after((uint32_t)wait_secs);
}
