// A program's C++ code reaching the array forms with counts of size_t: one
// the exported functions' unsigned count cannot hold fails whole, as from C.
#include <gtest/gtest.h>

#include <korvi/hpool.h>

#include <cstdint>

namespace {

struct thing {
	int value;
};

TEST(HpoolWideCount, CountsPastThirtyTwoBitsFail)
{
#ifdef KORVI_BUILDING_LIBRARY
	GTEST_SKIP() << "built as the library's own code";
#endif
	HPOOL_CTX *ctx = hpool_new(nullptr);
	char *keep = hpool_array(ctx, char, 8);
	ASSERT_NE(keep, nullptr);
	const size_t wide = (size_t(1) << 32) + 16;
	const long long negative = -1;
	for (size_t count : {wide, size_t(UINT32_MAX) + 1, SIZE_MAX, size_t(negative)}) {
		EXPECT_EQ(hpool_array(ctx, char, count), nullptr) << count;
		EXPECT_EQ(hpool_zero_array(ctx, char, count), nullptr) << count;
		EXPECT_EQ(hpool_array_size(ctx, 1, count), nullptr) << count;
		EXPECT_EQ(hpool_realloc_array(ctx, keep, char, count), nullptr) << count;
		EXPECT_EQ(hpool_pooled_object(ctx, thing, count, 64), nullptr) << count;
	}
	EXPECT_EQ(hpool_array(ctx, char, negative), nullptr);
	EXPECT_EQ(hpool_get_size(keep), 8u);
	EXPECT_EQ(hpool_total_blocks(ctx), 2u);
	// What fits still goes through.
	thing *t = hpool_pooled_object(ctx, thing, size_t(2), size_t(64));
	ASSERT_NE(t, nullptr);
	EXPECT_NE(hpool_array(t, char, size_t(16)), nullptr);
	hpool_free(ctx);
}

} // namespace
