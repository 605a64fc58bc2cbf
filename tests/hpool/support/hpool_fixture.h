// Shared helpers of the allocator tests: captured log lines, an abort hook
// that throws instead of ending the process, and a top-level root context.
#pragma once

#include <gtest/gtest.h>

#include <korvi/hpool.h>

#include <stdexcept>
#include <string>

namespace hpool_test {

/* The abort hook the fixture installs ends the process with this code after
 * writing the captured log and "ABORT: <reason>" to stderr, so a death test
 * can match both (an abort hook cannot unwind through the library). */
constexpr int abort_exit_code = 77;

extern std::string log_text;

/* User pointer of the newest child of ctx, or NULL. */
void *newest_child(const void *ctx);

void capture_log(const char *message);
[[noreturn]] void exit_abort(const char *reason);
void disable_leak_check();

class HpoolTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		log_text.clear();
		hpool_set_log_fn(capture_log);
		hpool_set_abort_fn(exit_abort);
		root = hpool_named_const(nullptr, 0, "root");
		ASSERT_NE(root, nullptr);
	}
	void TearDown() override
	{
		hpool_free(root);
		hpool_disable_null_tracking();
		hpool_set_log_fn(nullptr);
		hpool_set_abort_fn(nullptr);
	}
	void *root = nullptr;
};

} // namespace hpool_test
