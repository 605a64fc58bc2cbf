/* A test hook that tells whether a call reached into an object's memory:
 * while a test watches a subtree, a resize or release of a chunk the
 * subtree held when the watch began (or a release of one of its
 * ancestors) is noted. The paths that resize or release check one plain
 * flag, so an unwatched process pays a load and a branch. Not exported:
 * the tests link the static archive. */
#ifndef KORVI_HPOOL_WATCH_H
#define KORVI_HPOOL_WATCH_H

#include <atomic>

#include "hpool/hpool_internal.h"

namespace korvi::hpool {

enum class watch_event : unsigned char { resize, release, release_children };

extern std::atomic<bool> watch_armed;
void watch_note(const void *ptr, watch_event what, size_t size) noexcept;

inline void watch_touch(const void *ptr, watch_event what, size_t size = 0) noexcept
{
	if (unlikely(watch_armed.load(std::memory_order_relaxed))) {
		watch_note(ptr, what, size);
	}
}

/* Starts watching the subtree of root on this thread (root NULL: nothing
 * to watch); test_watch_end stops and says whether the subtree's memory
 * was grown, moved, shrunk or released since. One watch at a time. */
void test_watch_begin(const void *root) noexcept;
bool test_watch_end() noexcept;

} // namespace korvi::hpool

#endif
