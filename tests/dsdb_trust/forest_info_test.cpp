// Forest trust information: the DNS name comparison, the top-level name
// lookups, the checked append, the stored and LSA forms and the readers of
// trusted domain object messages.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "dsdb/dsdb_trust_internal.h"
#include "dsdb_trust/trust_util.h"
#include "ndr/typed_fn.h"

using namespace trust_test;

namespace {

class ForestInfo : public ::testing::Test {
protected:
	void SetUp() override { mem = hpool_new(nullptr); }
	void TearDown() override { hpool_free(mem); }
	HPOOL_CTX *mem = nullptr;
};

TEST(DnsNameCmp, Table)
{
	std::string labels256;
	for (int i = 0; i < 255; i++)
		labels256 += "a.";
	labels256 += "com"; // 256 labels
	struct {
		const char *a, *b;
		int want;
	} cases[] = {
	        {"a.example.com", "example.com", -2},
	        {"example.com", "a.example.com", 2},
	        {"Example.COM", "example.com", 0},
	        {"example.com.", "example.com", 0},
	        {"example.com", "example.com.", 0},
	        {"example.org", "example.com", 1},
	        {"example.com", "example.org", -1},
	        {nullptr, nullptr, 0},
	        {"example.com", nullptr, -2},
	        {nullptr, "example.com", 2},
	        {"", "example.com", -1},
	        {"", "", 0},
	        {".", "", -2}, // one character keeps its dot: two empty labels
	        // the whole remainder is compared: the hyphen sorts below the dot
	        {"a-b.com", "a.com", -1},
	        {"x.a-b.com", "a.com", -1},
	        {"b.example.com", "a.example.com", 1},
	        {"com", "example.com", 2},
	        {labels256.c_str(), "a.com", -1},
	        {"a.com", labels256.c_str(), 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dsdb_trust_dns_name_cmp(c.a, c.b), c.want)
		        << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
	// 255 labels still split: a name below its parent.
	std::string labels255 = labels256.substr(2);
	EXPECT_EQ(dsdb_trust_dns_name_cmp(labels255.c_str(), "a.com"), -2);
}

TEST_F(ForestInfo, Lookups)
{
	auto *info =
	        make_fti(mem, {null_slot(), tln("example.com", LSA_TLN_DISABLED_ADMIN), tln("example.com"),
	                       excl("sub.example.com", LSA_TLN_DISABLED_NEW), dom("x.example.com", "X", "S-1-5-21-1")});
	EXPECT_EQ(dsdb_trust_tln_match_index(info, LSA_FOREST_TRUST_TOP_LEVEL_NAME, 0, "a.example.com"), 1);
	EXPECT_EQ(dsdb_trust_tln_match_index(info, LSA_FOREST_TRUST_TOP_LEVEL_NAME, 0x7, "a.example.com"), 2);
	EXPECT_TRUE(dsdb_trust_has_enabled_tln(info, "EXAMPLE.com"));
	EXPECT_FALSE(dsdb_trust_has_enabled_tln(info, "com"));
	EXPECT_FALSE(dsdb_trust_has_enabled_tln(info, "example.org"));
	// exclusions count whatever their flags
	EXPECT_TRUE(dsdb_trust_has_tln_exclusion(info, "a.sub.example.com"));
	EXPECT_FALSE(dsdb_trust_has_tln_exclusion(info, "example.com"));
	// domain records are no top-level names
	EXPECT_EQ(dsdb_trust_tln_match_index(info, LSA_FOREST_TRUST_TOP_LEVEL_NAME, 0x7, "y.x.example.com"), 2);

	// A record without its name string has no labels: everything lies below it.
	auto *unnamed = make_fti(mem, {tln(nullptr)});
	EXPECT_TRUE(dsdb_trust_has_enabled_tln(unnamed, "anything.org"));
	EXPECT_EQ(dsdb_trust_tln_match_index(nullptr, LSA_FOREST_TRUST_TOP_LEVEL_NAME, 0, "x"), -1);
}

TEST_F(ForestInfo, AppendChecksTheRecord)
{
	struct {
		rec r;
		NTSTATUS want;
	} cases[] = {
	        {tln("example.com", 0x2, 7), NT_STATUS_OK},
	        {excl("a.example.com"), NT_STATUS_OK},
	        {dom("example.com", "ABCDEFGHIJKLMNO", "S-1-5-21-1-2-3"), NT_STATUS_OK},
	        {dom("example.com", "ABCDEFGHIJKLMNOP", "S-1-5-21-1-2-3"), NT_STATUS_INVALID_PARAMETER},
	        {dom("example.com", "", "S-1-5-21-1-2-3"), NT_STATUS_INVALID_PARAMETER},
	        {dom("example.com", nullptr, "S-1-5-21-1-2-3"), NT_STATUS_INVALID_PARAMETER},
	        {dom("example.com", "EXAMPLE", nullptr), NT_STATUS_INVALID_PARAMETER},
	        {dom(nullptr, "EXAMPLE", "S-1-5-21-1"), NT_STATUS_INVALID_PARAMETER},
	        {tln(""), NT_STATUS_INVALID_PARAMETER},
	        {tln(nullptr), NT_STATUS_INVALID_PARAMETER},
	        {{3, "example.com"}, NT_STATUS_INVALID_PARAMETER},
	};
	for (const auto &c : cases) {
		auto *src = make_fti(mem, {c.r});
		auto *info = hpool_zero(mem, struct lsa_ForestTrustInformation);
		NTSTATUS st = dsdb_trust_forest_info_append(info, src->entries[0]);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, c.want)) << describe(src) << ": " << NT_STATUS_V(st);
		if (NT_STATUS_IS_OK(c.want)) {
			ASSERT_EQ(info->count, 1u);
			EXPECT_EQ(describe(info), describe(src));
			EXPECT_EQ(info->entries[0]->time, c.r.time);
			// a copy, not the caller's strings
			EXPECT_NE(dsdb_trust_record_name(info->entries[0]), dsdb_trust_record_name(src->entries[0]));
		} else {
			EXPECT_EQ(info->count, 0u);
		}
	}
}

// A list whose count is already the largest takes no more, and keeps its
// array: one more would wrap to a resize to nothing, which takes the array
// away from the list that still points at it.
TEST_F(ForestInfo, AppendToAFullCountIsRefused)
{
	auto *src = make_fti(mem, {dom("example.com", "EXAMPLE", "S-1-5-21-1-2-3")});
	auto *info = hpool_zero(mem, struct lsa_ForestTrustInformation);
	info->entries = hpool_zero_array(info, struct lsa_ForestTrustRecord *, 1);
	info->count = UINT32_MAX;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_forest_info_append(info, src->entries[0]), NT_STATUS_NO_MEMORY));
	EXPECT_EQ(info->count, UINT32_MAX);
	EXPECT_EQ(hpool_parent(info->entries), info);
	auto *coll = hpool_zero(mem, struct lsa_ForestTrustCollisionInfo);
	coll->entries = hpool_zero_array(coll, struct lsa_ForestTrustCollisionRecord *, 1);
	coll->count = UINT32_MAX;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_collision_append(coll, LSA_FOREST_TRUST_COLLISION_OTHER, 3, 4, "ref.org"),
	                            NT_STATUS_NO_MEMORY));
	EXPECT_EQ(coll->count, UINT32_MAX);
	EXPECT_EQ(hpool_parent(coll->entries), coll);
}

TEST_F(ForestInfo, AppendAllocationFailures)
{
	auto *src = make_fti(mem, {dom("example.com", "EXAMPLE", "S-1-5-21-1-2-3")});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		auto *info = hpool_zero(ctx, struct lsa_ForestTrustInformation);
		if (info == nullptr)
			return false;
		NTSTATUS st = dsdb_trust_forest_info_append(info, src->entries[0]);
		size_t blocks = hpool_total_blocks(info);
		bool ok = NT_STATUS_IS_OK(st);
		if (!ok) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(info->count, 0u);
			// at most the grown, empty slot array stays
			EXPECT_LE(blocks, 2u);
			hpool_free(info);
		}
		return ok;
	});
}

struct lsa_ForestTrustInformation *sample(void *mem)
{
	return make_fti(mem, {tln("example.com", 0, 130000000000000000ULL), excl("sub.example.com", 0x2, 5),
	                      dom("example.com", "EXAMPLE", "S-1-5-21-1-2-3", 0x5, 99)});
}

TEST_F(ForestInfo, StoredFormRoundTrip)
{
	auto *lsa = sample(mem);
	struct ForestTrustInfo *fti = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_forest_info_from_lsa(mem, lsa, &fti)));
	EXPECT_EQ(fti->version, 1u);
	ASSERT_EQ(fti->count, 3u);
	EXPECT_EQ(fti->records[2].record.type, FOREST_TRUST_DOMAIN_INFO);

	// through the stored blob and back
	DATA_BLOB blob;
	ASSERT_EQ(ndr_push_struct_blob(&blob, mem, fti, korvi::ndr::push_fn<ndr_push_ForestTrustInfo>),
	          NDR_ERR_SUCCESS);
	struct ForestTrustInfo pulled = {};
	ASSERT_EQ(ndr_pull_struct_blob_all(&blob, mem, &pulled, korvi::ndr::pull_fn<ndr_pull_ForestTrustInfo>),
	          NDR_ERR_SUCCESS);
	struct lsa_ForestTrustInformation *back = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_forest_info_to_lsa(mem, &pulled, &back)));
	EXPECT_EQ(describe(back), describe(lsa));
	for (uint32_t i = 0; i < 3; i++)
		EXPECT_EQ(back->entries[i]->time, lsa->entries[i]->time);
}

TEST_F(ForestInfo, ConversionErrors)
{
	struct ForestTrustInfo *fti = nullptr;
	struct lsa_ForestTrustInformation *lsa = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_forest_info_from_lsa(mem, make_fti(mem, {tln("a"), null_slot()}), &fti),
	                            NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_forest_info_from_lsa(mem, make_fti(mem, {{3, "a"}}), &fti),
	                            NT_STATUS_NOT_SUPPORTED));
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(dsdb_trust_forest_info_from_lsa(mem, make_fti(mem, {dom("a.com", "A", nullptr)}), &fti),
	                        NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(fti, nullptr);

	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_forest_info_from_lsa(mem, sample(mem), &fti)));
	fti->version = 2;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_forest_info_to_lsa(mem, fti, &lsa), NT_STATUS_INVALID_PARAMETER));
	fti->version = 1;
	// An unknown record type keeps its own status rather than a lack of memory.
	fti->records[1].record.type = (enum ForestTrustInfoRecordType)3;
	size_t before = hpool_total_blocks(mem);
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_forest_info_to_lsa(mem, fti, &lsa), NT_STATUS_NOT_SUPPORTED));
	EXPECT_EQ(lsa, nullptr);
	EXPECT_EQ(hpool_total_blocks(mem), before);
}

TEST_F(ForestInfo, ConversionAllocationFailures)
{
	auto *lsa = sample(mem);
	struct ForestTrustInfo *stored = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_forest_info_from_lsa(mem, lsa, &stored)));
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct ForestTrustInfo *fti = nullptr;
		NTSTATUS st = dsdb_trust_forest_info_from_lsa(ctx, lsa, &fti);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(fti, nullptr);
		}
		return NT_STATUS_IS_OK(st);
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct lsa_ForestTrustInformation *out = nullptr;
		NTSTATUS st = dsdb_trust_forest_info_to_lsa(ctx, stored, &out);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(out, nullptr);
		}
		return NT_STATUS_IS_OK(st);
	});
}

class MessageReaders : public ForestInfo {
protected:
	struct vrx_message *msg(std::initializer_list<std::pair<const char *, std::string>> attrs)
	{
		struct vrx_message *m = vrx_msg_new(mem);
		for (const auto &a : attrs) {
			auto *data = (uint8_t *)hpool_memdup(m, a.second.data(), a.second.size() + 1);
			struct vrx_val v = {data, (uint32_t)a.second.size()};
			vrx_msg_add_value(m, a.first, &v, nullptr);
		}
		return m;
	}
	std::string sid_bytes(const char *text)
	{
		struct dom_sid s;
		EXPECT_TRUE(dom_sid_parse(text, &s));
		DATA_BLOB b;
		EXPECT_EQ(ndr_push_struct_blob(&b, mem, &s, korvi::ndr::push_fn<ndr_push_dom_sid>), NDR_ERR_SUCCESS);
		return std::string((const char *)b.data, b.length);
	}
	std::string blob_of(struct ForestTrustInfo *fti)
	{
		DATA_BLOB b;
		EXPECT_EQ(ndr_push_struct_blob(&b, mem, fti, korvi::ndr::push_fn<ndr_push_ForestTrustInfo>),
		          NDR_ERR_SUCCESS);
		return std::string((const char *)b.data, b.length);
	}
};

TEST_F(MessageReaders, ParseForestInfo)
{
	struct ForestTrustInfo *fti = nullptr, *stored = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_parse_forest_info(mem, msg({{"cn", "x"}}), &fti), NT_STATUS_NOT_FOUND));
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_forest_info_from_lsa(mem, sample(mem), &stored)));
	std::string blob = blob_of(stored);
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(dsdb_trust_parse_forest_info(mem, msg({{"msDS-TrustForestTrustInfo", blob}}), &fti)));
	EXPECT_EQ(fti->count, 3u);
	EXPECT_STREQ(fti->records[1].record.data.name.string, "sub.example.com");
	fti = nullptr;
	for (const std::string &bad : {blob + std::string(1, '\0'), blob.substr(0, blob.size() - 3), std::string()}) {
		EXPECT_TRUE(NT_STATUS_EQUAL(
		        dsdb_trust_parse_forest_info(mem, msg({{"msDS-TrustForestTrustInfo", bad}}), &fti),
		        NT_STATUS_INTERNAL_DB_CORRUPTION));
		EXPECT_EQ(fti, nullptr);
	}
	auto *m = msg({{"msDS-TrustForestTrustInfo", blob}});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct ForestTrustInfo *out = nullptr;
		NTSTATUS st = dsdb_trust_parse_forest_info(ctx, m, &out);
		// a pull that runs out of memory reads as a broken value
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			            NT_STATUS_EQUAL(st, NT_STATUS_INTERNAL_DB_CORRUPTION));
		}
		return NT_STATUS_IS_OK(st);
	});
}

TEST_F(MessageReaders, ParseTdoInfo)
{
	std::string sid = sid_bytes("S-1-5-21-4-5-6");
	struct lsa_TrustDomainInfoInfoEx *tdo = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_parse_tdo_info(mem,
	                                                      msg({{"trustPartner", "other.org"},
	                                                           {"flatName", "OTHER"},
	                                                           {"securityIdentifier", sid},
	                                                           {"trustType", "2"},
	                                                           {"trustDirection", "3"},
	                                                           {"trustAttributes", "8"}}),
	                                                      &tdo)));
	EXPECT_STREQ(tdo->domain_name.string, "other.org");
	EXPECT_STREQ(tdo->netbios_name.string, "OTHER");
	EXPECT_EQ(dom_sid_string(mem, tdo->sid), std::string("S-1-5-21-4-5-6"));
	EXPECT_EQ(tdo->trust_type, LSA_TRUST_TYPE_UPLEVEL);
	EXPECT_EQ(tdo->trust_direction, 3u);
	EXPECT_EQ(tdo->trust_attributes, 8u);

	tdo = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_parse_tdo_info(
	        mem, msg({{"trustPartner", "o"}, {"flatName", "O"}, {"securityIdentifier", sid}}), &tdo)));
	EXPECT_EQ(tdo->trust_type, 0);
	for (auto missing : {msg({{"flatName", "O"}, {"securityIdentifier", sid}}),
	                     msg({{"trustPartner", "o"}, {"securityIdentifier", sid}}),
	                     msg({{"trustPartner", "o"}, {"flatName", "O"}}),
	                     msg({{"trustPartner", "o"}, {"flatName", "O"}, {"securityIdentifier", "xx"}})}) {
		tdo = nullptr;
		EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_parse_tdo_info(mem, missing, &tdo),
		                            NT_STATUS_INTERNAL_DB_CORRUPTION));
		EXPECT_EQ(tdo, nullptr);
	}
}

} // namespace
