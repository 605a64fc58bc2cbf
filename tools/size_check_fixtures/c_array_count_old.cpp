// The C allocation API took an unsigned element count: a C caller's size_t
// count of 2^32 + 16 reached it cut to 16, and the caller overran the chunk.
#include <cstddef>

extern "C" void *array_entry(const void *ctx, size_t el_size, unsigned count, const char *name);

void *c_caller(const void *ctx, size_t n)
{
	return array_entry(ctx, 1, n, "char"); // expect (iv)
}
