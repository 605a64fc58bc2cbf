/*
 * Finds every allocation an operation makes by failing the nth one, with n rising by one per round
 * and a new context each time. The first round in which the armed failure is never reached must
 * succeed and ends the search. An operation with three allocations takes four rounds and yields 3.
 */
#include "common/alloc_fail.h"

#include <gtest/gtest.h>

#include "hpool/hpool_internal.h"

namespace korvi::test {

size_t run_alloc_failures(const std::function<bool(HPOOL_CTX *mem_ctx)> &op,
                          const std::function<void(HPOOL_CTX *mem_ctx)> &check, const alloc_fail_options &opts)
{
	size_t failed_runs = 0;
	// The extra round leaves room for the clean run after max_runs failing ones.
	for (long n = 1; (size_t)n <= opts.max_runs + 1; n++) {
		HPOOL_CTX *mem_ctx = hpool_named_const(nullptr, 0, "alloc_fail");
		if (mem_ctx == nullptr) {
			ADD_FAILURE() << "no memory for the test context";
			return failed_runs;
		}
		if (opts.before_run) {
			opts.before_run();
		}
		korvi::hpool::test_fail_nth(n);
		bool ok = op(mem_ctx);
		// Read before disarming, and disarmed before check() or any reporting can allocate.
		bool fired = korvi::hpool::test_fail_fired();
		korvi::hpool::test_fail_nth(0);
		if (!fired) {
			EXPECT_TRUE(ok) << "the operation failed with no allocation failing (run " << n << ")";
			if (ok && check) {
				check(mem_ctx);
			}
			hpool_free(mem_ctx);
			return failed_runs;
		}
		failed_runs++;
		if (ok) {
			EXPECT_TRUE(opts.success_after_failure_ok)
			        << "allocation " << n << " failed but the operation reported success";
			if (check) {
				check(mem_ctx);
			}
		} else {
			// The one remaining block is mem_ctx itself.
			EXPECT_EQ(hpool_total_blocks(mem_ctx), 1u)
			        << "allocation " << n << " failed and the operation left blocks behind";
		}
		hpool_free(mem_ctx);
		if (::testing::Test::HasFailure()) {
			return failed_runs;
		}
	}
	ADD_FAILURE() << "the operation still allocated after " << opts.max_runs << " failing runs";
	return failed_runs;
}

} // namespace korvi::test
