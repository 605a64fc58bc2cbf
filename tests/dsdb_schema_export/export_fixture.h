// The fixture schema loaded and attached by reference to a database context
// without storage, for the description and export tests.
#pragma once

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/hpool.h>
#include <korvi/vrx_module.h>

#include "dsdb_fixture/schema_fixture.h"

namespace dsdb_export_test {

class SchemaFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		schema = dsdb_fixture::load_schema(vrx, mem);
		ASSERT_NE(schema, nullptr);
		ASSERT_EQ(dsdb_reference_schema(vrx, schema, false), VRX_SUCCESS);
	}
	void TearDown() override { hpool_free(mem); }

	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
	struct dsdb_schema *schema = nullptr;
};

} // namespace dsdb_export_test
