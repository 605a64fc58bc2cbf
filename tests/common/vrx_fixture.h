// A directory database context of its own for each test, in a memory
// context freed after it (header-only).
#pragma once

#include <korvi/hpool.h>
#include <korvi/vrx.h>

#include <gtest/gtest.h>

namespace korvi::test {

class vrx_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		ASSERT_NE(vrx, nullptr);
	}
	void TearDown() override { hpool_free(mem); }

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

} // namespace korvi::test
