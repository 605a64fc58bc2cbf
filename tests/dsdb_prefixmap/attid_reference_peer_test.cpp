// ATTIDs of random OIDs, and the replication form of the map, against an
// independent implementation.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/gen/ndr_drsuapi.h>
#include <korvi/hpool.h>

#include "ndr/typed_fn.h"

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

// The replication form of the initial map, with and without its schemaInfo
// entry, in the bytes impacket marshals for SCHEMA_PREFIX_TABLE.
TEST(AttidReference, ReplicationFormAsImpacketMarshalsIt)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct dsdb_schema_prefixmap *pfm = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_new(mem, &pfm)));
	const char *info = "FF0000002A00112233445566778899AABBCCDDEEFF";
	for (const char *schema_info : {(const char *)nullptr, info}) {
		SCOPED_TRACE(schema_info ? "with schemaInfo" : "without schemaInfo");
		struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_drsuapi_pfm_from_schema_pfm(pfm, schema_info, mem, &ctr)));
		DATA_BLOB b;
		ASSERT_EQ(ndr_push_struct_blob(&b, mem, ctr,
		                               korvi::ndr::push_fn<ndr_push_drsuapi_DsReplicaOIDMapping_Ctr>),
		          NDR_ERR_SUCCESS);
		std::string hex;
		for (size_t i = 0; i < b.length; i++) {
			char d[3];
			snprintf(d, sizeof d, "%02x", b.data[i]);
			hex += d;
		}
		EXPECT_EQ(ndrfs_test::script_output("tests/dsdb_prefixmap/attid_reference.py",
		                                    "table " + hex + " " + (schema_info ? schema_info : "-")),
		          "equal");
	}
	hpool_free(mem);
}

} // namespace
