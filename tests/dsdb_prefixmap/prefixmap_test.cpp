// The OID prefix map: ATTIDs from OIDs and back, and how the map grows.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/gen/ndr_drsuapi.h>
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
	// A last arc past 32 bits is refused, not cut to the ATTID of 2.5.4.3.
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_attid_from_oid(pfm, "2.5.4.4294967299", &attid), WERR_INVALID_PARAMETER));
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

const char schema_info_hex[] = "FF0000000A0123456789ABCDEF0123456789ABCDEF";

TEST_F(PrefixMap, ReplicationFormRoundTrip)
{
	uint32_t attid;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(pfm, "1.3.6.1.4.1.7165.4.1", &attid)));
	struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_drsuapi_pfm_from_schema_pfm(pfm, schema_info_hex, mem, &ctr)));
	ASSERT_EQ(ctr->num_mappings, 21u);
	EXPECT_EQ(ctr->mappings[20].id_prefix, 0u);
	EXPECT_EQ(ctr->mappings[20].oid.length, 21u);
	EXPECT_EQ(ctr->mappings[19].id_prefix, 27u);
	struct dsdb_schema_prefixmap *back = nullptr;
	const char *info = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_from_drsuapi_pfm(ctr, true, mem, &back, &info)));
	EXPECT_STREQ(info, schema_info_hex);
	ASSERT_EQ(back->num_prefixes, 20u);
	for (uint32_t i = 0; i < 20; i++) {
		EXPECT_EQ(back->prefixes[i].prefix_id, pfm->prefixes[i].prefix_id);
		EXPECT_EQ(data_blob_cmp(&back->prefixes[i].prefix_bytes, &pfm->prefixes[i].prefix_bytes), 0);
	}
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_contains_drsuapi_pfm(pfm, ctr)));
	// Containment ignores the ids.
	for (uint32_t i = 0; i + 1 < ctr->num_mappings; i++)
		ctr->mappings[i].id_prefix += 100;
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_contains_drsuapi_pfm(pfm, ctr)));
	struct dsdb_schema_prefixmap *initial = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_new(mem, &initial)));
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_contains_drsuapi_pfm(initial, ctr), WERR_DS_DRA_SCHEMA_MISMATCH));
	// The schemaInfo text is only there with its entry.
	EXPECT_TRUE(
	        W_ERROR_EQUAL(dsdb_schema_pfm_from_drsuapi_pfm(ctr, false, mem, &back, &info), WERR_INVALID_PARAMETER));
}

TEST_F(PrefixMap, ReplicationFormChecks)
{
	uint8_t oid[] = {0x55, 0x04};
	uint8_t info[21] = {0xFF};
	struct drsuapi_DsReplicaOIDMapping m[2] = {};
	m[0].oid.length = 2;
	m[0].oid.binary_oid = oid;
	m[1].oid.length = 21;
	m[1].oid.binary_oid = info;
	struct drsuapi_DsReplicaOIDMapping_Ctr ctr = {2, m};
	struct dsdb_schema_prefixmap *out = nullptr;
	EXPECT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_from_drsuapi_pfm(&ctr, true, mem, &out, nullptr)));
	m[1].oid.length = 20;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_from_drsuapi_pfm(&ctr, true, mem, &out, nullptr),
	                          WERR_INVALID_PARAMETER));
	m[1].oid.length = 21;
	info[0] = 0;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_from_drsuapi_pfm(&ctr, true, mem, &out, nullptr),
	                          WERR_INVALID_PARAMETER));
	ctr.num_mappings = 1;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_from_drsuapi_pfm(&ctr, true, mem, &out, nullptr),
	                          WERR_INVALID_PARAMETER));
	// Without the flag, a prefix starting with 0xFF is refused.
	oid[0] = 0xFF;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_from_drsuapi_pfm(&ctr, false, mem, &out, nullptr),
	                          WERR_INVALID_PARAMETER));
	struct dsdb_schema_prefixmap empty = {};
	struct drsuapi_DsReplicaOIDMapping_Ctr *res = nullptr;
	EXPECT_TRUE(
	        W_ERROR_EQUAL(dsdb_drsuapi_pfm_from_schema_pfm(&empty, nullptr, mem, &res), WERR_INVALID_PARAMETER));
	// a count the mappings' 32 bits cannot take with the schemaInfo entry
	// (one more would wrap to an empty array) is refused before a prefix is read
	struct dsdb_schema_prefixmap full = {};
	full.num_prefixes = UINT32_MAX;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_drsuapi_pfm_from_schema_pfm(&full, schema_info_hex, mem, &res),
	                          WERR_INVALID_PARAMETER));
}

// An ATTID carries 15 bits of prefix id: a map read with a larger id is
// refused, and an add that would need one fails, so no two OIDs share an
// ATTID (with 0xFFFF present, 0x10000 would make 1.2.840.113556.1.4.221
// the ATTID of 2.5.4.221).
TEST_F(PrefixMap, IdsNoAttidCarries)
{
	uint8_t oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x01, 0x04};
	struct drsuapi_DsReplicaOIDMapping m[1] = {};
	m[0].oid.length = sizeof(oid);
	m[0].oid.binary_oid = oid;
	struct drsuapi_DsReplicaOIDMapping_Ctr ctr = {1, m};
	for (uint32_t id : {0x8000u, 0xFFFFu, 0x10000u, 0xFFFFFFFFu}) {
		SCOPED_TRACE(id);
		m[0].id_prefix = id;
		struct dsdb_schema_prefixmap *out = nullptr;
		EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_from_drsuapi_pfm(&ctr, false, mem, &out, nullptr),
		                          WERR_INVALID_PARAMETER));
		EXPECT_EQ(out, nullptr);
	}

	// the largest id that makes an ATTID is read, and leaves no room to add
	m[0].id_prefix = 0x7FFF;
	struct dsdb_schema_prefixmap *full = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_from_drsuapi_pfm(&ctr, false, mem, &full, nullptr)));
	uint32_t attid = 0;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_schema_pfm_make_attid(full, "1.2.840.113556.1.4.221", &attid)));
	EXPECT_EQ(attid, 0x7FFF00DDu);
	attid = 0x1234;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_make_attid(full, "2.5.4.221", &attid), WERR_NO_MORE_ITEMS));
	EXPECT_EQ(attid, 0x1234u);
	EXPECT_EQ(full->num_prefixes, 1u);

	// a map a caller filled with such an id gives no ATTID from it
	pfm->prefixes[9].prefix_id = 0xFFFF;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_make_attid(pfm, "1.2.840.113556.1.4.221", &attid),
	                          WERR_INVALID_PARAMETER));
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_schema_pfm_make_attid(pfm, "1.9.9.1", &attid), WERR_NO_MORE_ITEMS));
	EXPECT_EQ(attid, 0x1234u);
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
	korvi::test::run_alloc_failures([](HPOOL_CTX *ctx) {
		struct dsdb_schema_prefixmap *m = nullptr;
		struct drsuapi_DsReplicaOIDMapping_Ctr *ctr = nullptr;
		if (!W_ERROR_IS_OK(dsdb_schema_pfm_new(ctx, &m)))
			return false;
		bool ok = W_ERROR_IS_OK(dsdb_drsuapi_pfm_from_schema_pfm(m, schema_info_hex, ctx, &ctr));
		struct dsdb_schema_prefixmap *back = nullptr;
		const char *info = nullptr;
		ok = ok && W_ERROR_IS_OK(dsdb_schema_pfm_from_drsuapi_pfm(ctr, true, ctx, &back, &info));
		if (!ok) {
			hpool_free(ctr);
			hpool_free(m);
		}
		return ok;
	});
}

} // namespace
