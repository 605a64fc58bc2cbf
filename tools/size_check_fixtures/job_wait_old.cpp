// A job's function says how long to wait before its next run; -1 means
// "do not run again". Any other negative value made unsigned waits for
// some 136 years.
#include <cstdint>

void wakeup_after(uint32_t secs);

void schedule(int (*fn)(void *), void *arg)
{
	int wait_secs = fn(arg);
	if (wait_secs == -1)
		return;
	wakeup_after((uint32_t)wait_secs); // expect (v)
}
