// The value a C caller passed for an enumeration, read without reading it
// as the enumeration: a C program may pass any int, and in C++ a value
// outside the enumeration's range is undefined the moment it is loaded as
// that type. Public entries test the raw value first and only then use it.
#pragma once

#include "os/wrap.h"

#include <bit>
#include <type_traits>

namespace korvi {

// bit_cast copies the object's bytes, as a memcpy would, but is a constant
// expression, so a range can be checked at compile time too.
template <typename E>
constexpr auto enum_raw(const E &e) noexcept
{
	static_assert(std::is_enum_v<E>);
	return std::bit_cast<std::underlying_type_t<E>>(e);
}

// Whether e holds one of first..last (the enumeration's values run without
// a gap from first to last).
template <typename E>
constexpr bool enum_in(const E &e, E first, E last) noexcept
{
	// one unsigned comparison, whatever the signedness: below first wraps high
	using U = unsigned long long;
	return korvi::wrap_sub((U)enum_raw(e), (U)enum_raw(first)) <= korvi::wrap_sub((U)enum_raw(last), (U)enum_raw(first));
}

namespace enum_range_check {
enum class signed_e : int { lo = -2, mid = 0, hi = 3 };
enum unsigned_e : unsigned { a = 1, b, c };
static_assert(enum_in(signed_e::mid, signed_e::lo, signed_e::hi));
static_assert(enum_in(signed_e::lo, signed_e::lo, signed_e::hi) && enum_in(signed_e::hi, signed_e::lo, signed_e::hi));
static_assert(!enum_in(static_cast<signed_e>(-3), signed_e::lo, signed_e::hi));
static_assert(!enum_in(static_cast<signed_e>(4), signed_e::lo, signed_e::hi));
static_assert(!enum_in(static_cast<unsigned_e>(0), a, c) && !enum_in(static_cast<unsigned_e>(4), a, c));
static_assert(enum_in(b, a, c));
} // namespace enum_range_check

} // namespace korvi
