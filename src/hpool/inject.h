/* Fault injection for the tests: while armed, the allocation that brings the
 * countdown to zero fails as if memory ran out (errno ENOMEM). Disarmed it
 * costs one relaxed load on each allocation. Its own header, so that the
 * runtime-heap calls of sys_alloc.h reach it without the allocator's
 * layout: a file that used the layout through them would then build only
 * in the trees that check their invariants. */
#ifndef KORVI_HPOOL_INJECT_H
#define KORVI_HPOOL_INJECT_H

#include <atomic>
#include <cerrno>

namespace korvi::hpool {

extern std::atomic<long> fail_countdown;
extern std::atomic<bool> fail_fired;

inline bool inject_failure()
{
	if (__builtin_expect(fail_countdown.load(std::memory_order_relaxed) == 0, 1)) {
		return false;
	}
	if (fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1) {
		fail_fired.store(true, std::memory_order_relaxed);
		errno = ENOMEM;
		return true;
	}
	return false;
}

} // namespace korvi::hpool

#endif
