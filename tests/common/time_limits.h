// Wall-clock bounds of the tests that guard against runaway (quadratic or
// exponential) work. The sanitizer trees run several times slower (the
// ThreadSanitizer one the slowest), and the whole suite runs in parallel on
// a shared machine, so a bound that is generous for the normal tree is
// stretched there.
#pragma once

#include <chrono>

namespace korvi::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSlowdown = 10;
#elif __has_feature(address_sanitizer)
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

// A bound of ms milliseconds in the normal tree.
inline constexpr std::chrono::milliseconds runaway_bound(long ms)
{
	return std::chrono::milliseconds(ms * kSlowdown);
}

} // namespace korvi::test
