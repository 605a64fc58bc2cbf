/* The runtime-heap allocations of the library. Code that needs malloc,
 * calloc, realloc, strdup or strndup calls these instead, so that the test
 * trees can fail the Nth allocation of either kind, hpool chunk or heap
 * block, with the one countdown of tests/common/alloc_fail.h.
 *
 * In the trees that check their invariants (KORVI_ASSERTIONS: every tree
 * but Release, which the benchmarks build) each call first asks the
 * countdown, one relaxed load while it is disarmed; in Release they are the
 * C functions themselves.
 * A failed call behaves as the C one does when memory runs out: it returns
 * NULL with errno ENOMEM, and a failed realloc leaves the old block alone. */
#ifndef KORVI_HPOOL_SYS_ALLOC_H
#define KORVI_HPOOL_SYS_ALLOC_H

#include <cstdlib>
#include <cstring>

#if defined(KORVI_ASSERTIONS)
#include "hpool/inject.h"
#endif

namespace korvi {

#if defined(KORVI_ASSERTIONS)
inline bool sys_alloc_fails() noexcept
{
	return korvi::hpool::inject_failure();
}
#else
constexpr bool sys_alloc_fails() noexcept
{
	return false;
}
#endif

inline void *sys_malloc(size_t size) noexcept
{
	return sys_alloc_fails() ? nullptr : malloc(size);
}

inline void *sys_calloc(size_t count, size_t size) noexcept
{
	return sys_alloc_fails() ? nullptr : calloc(count, size);
}

inline void *sys_realloc(void *ptr, size_t size) noexcept
{
	return sys_alloc_fails() ? nullptr : realloc(ptr, size);
}

inline char *sys_strdup(const char *s) noexcept
{
	return sys_alloc_fails() ? nullptr : strdup(s);
}

inline char *sys_strndup(const char *s, size_t n) noexcept
{
	return sys_alloc_fails() ? nullptr : strndup(s, n);
}

} // namespace korvi

#endif
