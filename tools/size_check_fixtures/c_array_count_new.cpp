/*
 * The caller's size_t count is passed on at its full width.
 */
#include <cstddef>

extern "C" void *array_entry(const void *ctx, size_t el_size, size_t count, const char *name);

void *c_caller(const void *ctx, size_t n)
{
	return array_entry(ctx, 1, n, "char");
}
