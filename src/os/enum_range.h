// The value a C caller passed for an enumeration, read without reading it
// as the enumeration: a C program may pass any int, and in C++ a value
// outside the enumeration's range is undefined the moment it is loaded as
// that type. Public entries test the raw value first and only then use it.
#pragma once

#include <cstring>
#include <type_traits>

namespace korvi {

template <typename E>
constexpr auto enum_raw(const E &e) noexcept
{
	static_assert(std::is_enum_v<E>);
	std::underlying_type_t<E> raw;
	std::memcpy(&raw, &e, sizeof raw);
	return raw;
}

// Whether e holds one of first..last (the enumeration's values run without
// a gap from first to last).
template <typename E>
constexpr bool enum_in(const E &e, E first, E last) noexcept
{
	// one unsigned comparison, whatever the signedness: below first wraps high
	using U = unsigned long long;
	return (U)enum_raw(e) - (U)enum_raw(first) <= (U)enum_raw(last) - (U)enum_raw(first);
}

} // namespace korvi
