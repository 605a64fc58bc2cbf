// The OID prefix map: ATTIDs from OIDs and back, and how the map grows.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/hpool.h>

#include "common/alloc_fail.h"

namespace {

class PrefixMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_new(mem, &pfm)));
	}
	void TearDown() override { hpool_free(mem); }

	std::string back(uint32_t attid)
	{
		const char *oid = nullptr;
		WERROR werr = dsdb_schema_pfm_oid_from_attid(pfm, attid, mem, &oid);
		return W_ERROR_IS_OK(werr) ? std::string(oid) : std::string("werr:") + std::to_string(W_ERROR_V(werr));
	}

	HPOOL_CTX *mem = nullptr;
	struct dsdb_schema_prefixmap *pfm = nullptr;
};

TEST_F(PrefixMap, InitialMap)
{
	ASSERT_EQ(pfm->num_prefixes, 19u);
	EXPECT_EQ(pfm->prefixes[0].prefix_id, 0u);
	ASSERT_EQ(pfm->prefixes[0].prefix_bytes.length, 2u);
	EXPECT_EQ(pfm->prefixes[0].prefix_bytes.data[0], 0x55);
	EXPECT_EQ(pfm->prefixes[0].prefix_bytes.data[1], 0x04);
	EXPECT_EQ(pfm->prefixes[11].prefix_id, 19u);
	EXPECT_EQ(pfm->prefixes[18].prefix_id, 26u);
	EXPECT_STREQ(hpool_get_name(pfm->prefixes), "struct dsdb_schema_prefixmap_oid");
}

TEST_F(PrefixMap, AttidKinds)
{
	const struct {
		uint32_t attid;
		enum dsdb_attid_type kind;
	} cases[] = {
	        {0, DSDB_ATTID_KIND_PREFIX_MAPPED},     {0x7FFFFFFF, DSDB_ATTID_KIND_PREFIX_MAPPED},
	        {0x80000000, DSDB_ATTID_KIND_INTID},    {0xBFFFFFFF, DSDB_ATTID_KIND_INTID},
	        {0xC0000000, DSDB_ATTID_KIND_RESERVED}, {0xFFFEFFFF, DSDB_ATTID_KIND_RESERVED},
	        {0xFFFF0000, DSDB_ATTID_KIND_INTERNAL}, {0xFFFFFFFF, DSDB_ATTID_KIND_INTERNAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dsdb_pfm_get_attid_type(c.attid), c.kind) << std::hex << c.attid;
}

TEST_F(PrefixMap, OidToAttidAndBack)
{
	const struct {
		const char *oid;
		uint32_t attid;
	} cases[] = {
	        {"2.5.4.3", 0x00000003},
	        {"2.5.4.127", 0x0000007F},
	        {"2.5.4.128", 0x00000080},
	        {"1.2.840.113556.1.4.221", 0x000900DD},
	        {"1.2.840.113556.1.4.16383", 0x00093FFF},
	        {"2.5.6.0", 0x00010000},
	        {"0.9.2342.19200300.100.1.25", 0x00150019},
	        {"1.2.840.113556.1.5.7000.53", 0x00170035},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.oid);
		uint32_t attid = 0;
		ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_attid_from_oid(pfm, c.oid, &attid)));
		EXPECT_EQ(attid, c.attid);
		EXPECT_EQ(back(c.attid), c.oid);
	}
	EXPECT_EQ(pfm->num_prefixes, 19u);
}

TEST_F(PrefixMap, Errors)
{
	uint32_t attid = 0xdead;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_attid_from_oid(pfm, "25", &attid), WERR_INVALID_PARAMETER));
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_attid_from_oid(nullptr, "2.5.4.3", &attid), WERR_INVALID_PARAMETER));
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_attid_from_oid(pfm, "1.3.6.1.4.1.7165.4.1", &attid), WERR_NOT_FOUND));
	EXPECT_EQ(attid, 0xdeadu);
	EXPECT_EQ(pfm->num_prefixes, 19u);
	EXPECT_EQ(back(0x80000000), "werr:" + std::to_string(W_ERROR_V(WERR_INVALID_PARAMETER)));
	EXPECT_EQ(back(0x000B0001), "werr:" + std::to_string(W_ERROR_V(WERR_DS_NO_ATTRIBUTE_OR_VALUE)));
	uint32_t idx = 0;
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_find_oid(pfm, "2.5.6.1", &idx)));
	EXPECT_EQ(idx, 1u);
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_find_oid(pfm, "1.9.1", &idx), WERR_NOT_FOUND));
}

TEST_F(PrefixMap, MakeAttidAddsPrefixes)
{
	uint32_t a1 = 0, a2 = 0, a3 = 0;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(pfm, "1.3.6.1.4.1.7165.4.1", &a1)));
	EXPECT_EQ(a1, 0x001B0001u);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(pfm, "1.3.6.1.4.1.7165.5.200", &a2)));
	EXPECT_EQ(a2, 0x001C00C8u);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(pfm, "1.3.6.1.4.1.7165.4.9", &a3)));
	EXPECT_EQ(a3, 0x001B0009u);
	EXPECT_EQ(pfm->num_prefixes, 21u);
	EXPECT_EQ(back(a2), "1.3.6.1.4.1.7165.5.200");

	struct dsdb_schema_prefixmap *copy = dsdb_schema_pfm_copy_shallow(mem, pfm);
	ASSERT_NE(copy, nullptr);
	ASSERT_EQ(copy->num_prefixes, 21u);
	EXPECT_NE(copy->prefixes, pfm->prefixes);
	EXPECT_EQ(copy->prefixes[20].prefix_bytes.data, pfm->prefixes[20].prefix_bytes.data);
	EXPECT_EQ(copy->prefixes[20].prefix_id, 28u);
}

// An arc of 16384 and more takes three BER bytes and only two leave the
// prefix, so such OIDs land under a prefix of their own.
TEST_F(PrefixMap, ArcsAbove16383)
{
	uint32_t a = 0, b = 0;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(pfm, "1.2.840.113556.1.4.16384", &a)));
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(pfm, "1.2.840.113556.1.4.16385", &b)));
	EXPECT_EQ(a, 0x001B8000u);
	EXPECT_EQ(b, 0x001B8001u);
	EXPECT_EQ(pfm->num_prefixes, 20u);
	EXPECT_EQ(back(a), "1.2.840.113556.1.4.16384");
	EXPECT_EQ(back(b), "1.2.840.113556.1.4.16385");
}

TEST_F(PrefixMap, SchemaInfoValidity)
{
	uint8_t info[21] = {0xFF, 0, 0, 0, 1};
	DATA_BLOB b = data_blob_const(info, 21);
	EXPECT_TRUE(dsdb_schema_info_blob_is_valid(&b));
	b.length = 20;
	EXPECT_FALSE(dsdb_schema_info_blob_is_valid(&b));
	info[0] = 0;
	b.length = 21;
	EXPECT_FALSE(dsdb_schema_info_blob_is_valid(&b));
	EXPECT_FALSE(dsdb_schema_info_blob_is_valid(nullptr));
}

TEST(PrefixMapAlloc, FailuresLeaveNothing)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		struct dsdb_schema_prefixmap *m = nullptr;
		if (!W_ERROR_IS_OK(dsdb_schema_pfm_new(ctx, &m)))
			return false;
		uint32_t attid;
		if (!W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(m, "1.3.6.1.4.1.7165.4.1", &attid))) {
			// A failed extension leaves the map as it was.
			EXPECT_EQ(m->num_prefixes, 19u);
			hpool_free(m);
			return false;
		}
		return true;
	});
}

} // namespace
