// Unsigned arithmetic that wraps on purpose. The sanitizer trees stop on an
// unsigned overflow (a count, size or offset that wrapped is a fault), so
// the places where the algorithm itself works modulo 2^N say so here:
//
// - korvi::wrap_add / wrap_sub / wrap_mul for one operation: a hash step, a
//   counter or sequence number turning over, a serial-number difference, a
//   range test written as one unsigned subtraction (c - 'a' < 26);
// - KORVI_MODULAR on a whole function whose every operation is modular by
//   definition: a digest's compression function, a cipher's rounds, a hash
//   mix. Nothing that computes a size, a count or an offset belongs in such
//   a function.
//
// Outside the sanitizer trees both are plain arithmetic.
#pragma once

#include <concepts>

#if defined(__clang__)
#define KORVI_MODULAR __attribute__((no_sanitize("unsigned-integer-overflow")))
#else
#define KORVI_MODULAR
#endif

namespace korvi {

// The operands' own type is the result's: no promotion to int for narrow
// types, so a uint16_t sequence number turns over at 65536, as it should.
template <std::unsigned_integral T>
[[nodiscard]] KORVI_MODULAR constexpr T wrap_add(T a, T b) noexcept
{
	return static_cast<T>(a + b);
}

template <std::unsigned_integral T>
[[nodiscard]] KORVI_MODULAR constexpr T wrap_sub(T a, T b) noexcept
{
	return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
[[nodiscard]] KORVI_MODULAR constexpr T wrap_mul(T a, T b) noexcept
{
	return static_cast<T>(a * b);
}

static_assert(wrap_add<unsigned>(0xFFFFFFFFu, 2u) == 1u);
static_assert(wrap_sub<unsigned>(0u, 1u) == 0xFFFFFFFFu);
static_assert(wrap_add<unsigned short>(0xFFFF, 1) == 0);

} // namespace korvi
