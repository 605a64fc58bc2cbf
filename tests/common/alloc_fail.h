// Allocation-failure testing: runs an operation again and again with the
// 1st, 2nd, 3rd ... allocation failing, until it runs through with no
// failure at all. Each failing run must end in the operation's documented
// error (the operation reports it by returning false) and leave nothing
// behind on the memory context it was given.
#pragma once

#include <cstddef>
#include <functional>

#include <korvi/hpool.h>

namespace korvi::test {

struct alloc_fail_options {
	// Stop after this many failing runs (a runaway operation fails the test).
	size_t max_runs = 20000;
	// The operation may succeed although an allocation failed (it has a
	// fallback that needs no memory); otherwise that fails the test.
	bool success_after_failure_ok = false;
	// Runs before each run with no failure armed: for state the operation
	// needs afresh (a peer connection that a failed run may have dropped).
	std::function<void()> before_run;
};

// op(mem_ctx): true when the operation succeeded, false when it failed as it
// documents. On false, mem_ctx must hold no more blocks than it did before.
// After a true return, check() (if given) checks the result on mem_ctx.
// Returns the number of runs in which an allocation was failed.
size_t run_alloc_failures(const std::function<bool(HPOOL_CTX *mem_ctx)> &op,
                          const std::function<void(HPOOL_CTX *mem_ctx)> &check = nullptr,
                          const alloc_fail_options &opts = {});

} // namespace korvi::test
