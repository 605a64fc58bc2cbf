// A source a caller took from the destination it is appended to moves when
// the destination grows: a function that grows one from a source notes
// first whether, and where, the source lies inside it, and reads it from
// that offset of the grown block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvi {

// Whether p lies in the size bytes at base (base may be NULL), and at which
// offset.
inline bool offset_in(const void *base, size_t size, const void *p, size_t *offset) noexcept
{
	uintptr_t at = (uintptr_t)p, start = (uintptr_t)base;
	if (base == nullptr || at < start || at - start >= size)
		return false;
	*offset = (size_t)(at - start);
	return true;
}

} // namespace korvi
