// A number read from a directory entry's extended component: a value the
// field cannot hold is refused.
#include <cstdint>
#include <cstdlib>

#include "os/narrow.h"

template <typename T>
bool component_number(const char *s, T *out)
{
	unsigned long long v = strtoull(s, nullptr, 0);
	return korvi::narrow_to(v, out);
}

bool component_uint32(const char *s, uint32_t *out)
{
	return component_number(s, out);
}
