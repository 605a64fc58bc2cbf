// The runtime-heap calls of the identity-mapping client, behind one seam so
// that tests can fail any allocation.
#include <cstdlib>
#include <cstring>

#include "xgc/internal.h"

namespace korvi::xgc {

namespace detail {
bool (*heap_fail_hook)() = nullptr;
} // namespace detail

namespace {
bool fail_now() noexcept
{
	return detail::heap_fail_hook != nullptr && detail::heap_fail_hook();
}
} // namespace

void *heap_malloc(size_t size) noexcept
{
	return fail_now() ? nullptr : malloc(size);
}
void *heap_calloc(size_t count, size_t size) noexcept
{
	return fail_now() ? nullptr : calloc(count, size);
}
void *heap_realloc(void *ptr, size_t size) noexcept
{
	return fail_now() ? nullptr : realloc(ptr, size);
}
char *heap_strdup(const char *s) noexcept
{
	return fail_now() ? nullptr : strdup(s);
}
char *heap_strndup(const char *s, size_t n) noexcept
{
	return fail_now() ? nullptr : strndup(s, n);
}
void heap_free(void *ptr) noexcept
{
	free(ptr);
}

void wipe(void *p, size_t n) noexcept
{
	if (p != nullptr && n > 0)
		explicit_bzero(p, n);
}

void heap_free_secret(void *p, size_t n) noexcept
{
	wipe(p, n);
	free(p);
}

} // namespace korvi::xgc
