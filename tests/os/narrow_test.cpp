/*
 * Checks that korvi::narrow_to reports whether a floating value fits the target integer and leaves
 * the target alone when it refuses. One table drives a signed 64-bit, an unsigned 32-bit and a
 * signed 8-bit target side by side; the checks after it cover the top of uint64_t and a float
 * source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "os/narrow.h"

namespace {

// A floating value reaches an integer only through the checked form: the
// edges of each type, the values just past them, infinities and NaN.
TEST(OsNarrow, FloatingValuesNarrowOnlyInsideTheRange)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	// 127.9 is cut to 127 and fits int8_t, while 128.0 does not; -0.9 is refused for uint32_t
	// although cutting it gives 0.
	struct {
		double v;
		bool i64, u32, i8;
	} cases[] = {
	        {0.0, true, true, true},
	        {-0.9, true, false, true},
	        {127.9, true, true, true},
	        {128.0, true, true, false},
	        {-128.0, true, false, true},
	        {-129.0, true, false, false},
	        {4294967295.0, true, true, false},
	        {4294967296.0, true, false, false},
	        {-9223372036854775808.0, true, false, false},
	        {9223372036854775808.0, false, false, false},
	        {1e300, false, false, false},
	        {-inf, false, false, false},
	        {inf, false, false, false},
	        {nan, false, false, false},
	};
	for (const auto &c : cases) {
		int64_t a = 7;
		uint32_t b = 7;
		int8_t d = 7;
		EXPECT_EQ(korvi::narrow_to(c.v, &a), c.i64) << c.v;
		EXPECT_EQ(korvi::narrow_to(c.v, &b), c.u32) << c.v;
		EXPECT_EQ(korvi::narrow_to(c.v, &d), c.i8) << c.v;
		// The cast is defined only for values in range, so it is evaluated just where the table
		// says the value fits.
		if (c.i64)
			EXPECT_EQ(a, static_cast<int64_t>(std::trunc(c.v))) << c.v;
		else
			EXPECT_EQ(a, 7) << "left as it was for " << c.v;
		if (!c.u32)
			EXPECT_EQ(b, 7u) << c.v;
	}
	uint64_t u = 0;
	EXPECT_TRUE(korvi::narrow_to(18446744073709549568.0, &u)); // the largest double below 2^64
	EXPECT_FALSE(korvi::narrow_to(18446744073709551616.0, &u));
	float f = 3.5f;
	int16_t s = 0;
	EXPECT_TRUE(korvi::narrow_to(f, &s));
	EXPECT_EQ(s, 3);
}

} // namespace
