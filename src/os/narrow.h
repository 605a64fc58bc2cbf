// A size, count, length or offset that goes into a narrower integer (a wire
// field of 8, 16 or 32 bits, an int result, an unsigned count) goes through
// one of these, so that a value that does not fit fails the operation the
// caller sees, with nothing written, instead of travelling on cut: a cut
// length describes bytes that are not where it says, and a peer reads the
// rest of a record from the wrong place.
//
// The size check (tools/size_check.py) reads the names below: a conversion
// written with narrow_to or fits is checked; one written with low_bits is a
// cut the format itself asks for (the low 16 bits of a length field that a
// record defines so, a hash mixed into a word, a byte taken out of a longer
// integer); each use is named, with the format or algorithm that asks for
// the cut, in tools/size_check_low_bits.txt.
//
// Where the value cannot come from outside and its bound is an invariant of
// the code (a loop over a table of fixed size, a length built just above),
// KORVI_BOUND(expr) states that bound above the site: the assertion, ASan
// and fuzz trees evaluate it there and abort when it fails, and the size
// check reads its expression as the site's range. A comment is no bound.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "os/assert.h"

#define KORVI_BOUND(cond) KORVI_ASSERT(cond)

namespace korvi {

// Whether v is representable in To, for any two integer types (signed and
// unsigned compared by value, not by the usual conversions).
template <std::integral To, std::integral From>
[[nodiscard]] constexpr bool fits(From v) noexcept
{
	return std::in_range<To>(v);
}

// *out = v when v fits in To, and true; false with *out untouched otherwise.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr bool narrow_to(From v, To *out) noexcept
{
	if (!std::in_range<To>(v))
		return false;
	*out = static_cast<To>(v);
	return true;
}

// *out = v cut toward zero, and true, when v lies in To's range; false with
// *out untouched for a value outside it, an infinity or NaN (a conversion
// out of range is undefined).
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr bool narrow_to(From v, To *out) noexcept
{
	// Both bounds are powers of two, exact in any floating type: the lowest
	// value of To, and one past its highest.
	constexpr From lo = std::is_signed_v<To> ? -From(1ull << (sizeof(To) * 8 - 2)) * 2 : From(0);
	constexpr From hi = std::is_signed_v<To> ? From(1ull << (sizeof(To) * 8 - 2)) * 2
	                                         : From(1ull << (sizeof(To) * 8 - 1)) * 2;
	if (!(v >= lo && v < hi)) // false for NaN too
		return false;
	*out = static_cast<To>(v);
	return true;
}

// The low bits of v, on purpose: only where the format or the algorithm
// wants the cut (see above). Never for a size the next step relies on.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr To low_bits(From v) noexcept
{
	return static_cast<To>(v);
}

} // namespace korvi
