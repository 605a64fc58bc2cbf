// Invariant checks are on in every tree the tests run in.
#include <gtest/gtest.h>

#include "os/assert.h"

namespace {

int evaluations;
bool counted(bool v)
{
	evaluations++;
	return v;
}

TEST(AssertDeath, FailedInvariantAbortsWithItsText)
{
#if defined(KORVI_ASSERTIONS)
	EXPECT_DEATH(KORVI_ASSERT(counted(1 + 1 == 3)), "korvi: assertion failed: counted\\(1 \\+ 1 == 3\\)");
	evaluations = 0;
	KORVI_ASSERT(counted(true));
	EXPECT_EQ(evaluations, 1);
#else
	GTEST_SKIP() << "built without assertions";
#endif
}

} // namespace
