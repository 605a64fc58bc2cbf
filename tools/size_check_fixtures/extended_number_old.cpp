// A number read from a directory entry's extended component, in the width
// of the field the caller asks for: the cast cuts a value past 32 bits.
#include <cstdint>
#include <cstdlib>

template <typename T>
bool component_number(const char *s, T *out)
{
	if constexpr (sizeof(T) == sizeof(uint64_t))
		*out = strtoull(s, nullptr, 0);
	else
		*out = (T)strtoull(s, nullptr, 0);
	return true;
}

bool component_uint32(const char *s, uint32_t *out)
{
	return component_number(s, out); // expect (xi)
}
