// ATTIDs of random OIDs against an independent implementation.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/hpool.h>

#include "ndr_fs/ndr_fs_util.h"

namespace {

TEST(AttidReference, RandomOidsBothWays)
{
	std::string out = ndrfs_test::script_output("tests/dsdb_prefixmap/attid_reference.py", "7 400");
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct dsdb_schema_prefixmap *pfm = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_new(mem, &pfm)));
	std::istringstream in(out);
	std::string oid, hex;
	int n = 0;
	while (in >> oid >> hex) {
		SCOPED_TRACE(oid);
		uint32_t want = (uint32_t)std::stoul(hex, nullptr, 16), got = 0;
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_attid_from_oid(pfm, oid.c_str(), &got)));
		EXPECT_EQ(got, want);
		const char *back = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_oid_from_attid(pfm, want, mem, &back)));
		EXPECT_EQ(oid, back);
		n++;
	}
	EXPECT_EQ(n, 400) << out;
	hpool_free(mem);
}

} // namespace
