// The allocation-failure hook and the helper every area's tests use.
#include <gtest/gtest.h>

#include <cstring>

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"

namespace {

// Checks the failure hook by hand, then through run_alloc_failures, then against resizing. Arming
// it with n lets n - 1 allocations pass and fails the next one once: with 3, two succeed, the
// third returns null with ENOMEM and the fourth succeeds. Arming with 0 clears a failure still
// pending.
TEST(AllocFail, NthAllocationFailsOnce)
{
	void *root = hpool_new(nullptr);
	korvi::hpool::test_fail_nth(3);
	EXPECT_NE(hpool_new(root), nullptr);
	EXPECT_NE(hpool_size(root, 8), nullptr);
	errno = 0;
	EXPECT_EQ(hpool_size(root, 8), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_TRUE(korvi::hpool::test_fail_fired());
	EXPECT_NE(hpool_size(root, 8), nullptr);
	korvi::hpool::test_fail_nth(0);
	hpool_free(root);
}

TEST(AllocFail, HelperWalksEveryAllocation)
{
	// Four allocations (the copy, the formatted text, the reference's handle
	// and its side record) give four failing runs.
	size_t runs = korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *ctx) {
		        char *a = hpool_strdup(ctx, "one");
		        if (a == nullptr) {
			        return false;
		        }
		        char *b = hpool_asprintf(a, "%s-two", a);
		        if (b == nullptr || hpool_reference(ctx, b) == nullptr) {
			        hpool_free(a);
			        return false;
		        }
		        // The tree then holds ctx, a, b and the reference's handle, hence 4 blocks; the
		        // side record is not counted.
		        return true;
	        },
	        [](HPOOL_CTX *ctx) { EXPECT_EQ(hpool_total_blocks(ctx), 4u); });
	EXPECT_EQ(runs, 4u);
}

TEST(AllocFail, GrowingReallocCanFailShrinkingCannot)
{
	void *root = hpool_new(nullptr);
	char *p = (char *)hpool_size(root, 64);
	korvi::hpool::test_fail_nth(1);
	EXPECT_EQ(_hpool_realloc(root, p, 128, "p"), nullptr);
	// p is still valid after the failed growth. Shrinking to 32 keeps the block and allocates
	// nothing, so this failure stays pending.
	korvi::hpool::test_fail_nth(1);
	EXPECT_EQ(_hpool_realloc(root, p, 32, "p"), p);
	korvi::hpool::test_fail_nth(0);
	hpool_free(root);
}

} // namespace
