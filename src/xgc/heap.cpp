// The runtime-heap calls of the identity-mapping client: the library's one
// allocation-failure switch (hpool/sys_alloc.h) lets tests fail any of them.
#include <cstdlib>
#include <cstring>

#include "hpool/sys_alloc.h"
#include "xgc/internal.h"

namespace korvi::xgc {

void *heap_malloc(size_t size) noexcept
{
	return korvi::sys_malloc(size);
}
void *heap_calloc(size_t count, size_t size) noexcept
{
	return korvi::sys_calloc(count, size);
}
void *heap_realloc(void *ptr, size_t size) noexcept
{
	return korvi::sys_realloc(ptr, size);
}
char *heap_strdup(const char *s) noexcept
{
	return korvi::sys_strdup(s);
}
char *heap_strndup(const char *s, size_t n) noexcept
{
	return korvi::sys_strndup(s, n);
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
