// Replication metadata against a real database: partner records, partition
// USNs, the up-to-dateness vector, partial replica heads, directory server
// GUID checks and the read-only filtered attribute set.
#include <gtest/gtest.h>

#include <korvi/gen/ndr_drsblobs.h>

#include "dsdb_facts/facts_fixture.h"

namespace {

// The tests use DC=x as the partition and DC1 as the local server, whose invocation id is guid(2).
class ReplMeta : public dsdb_facts_test::Domain {
protected:
	void SetUp() override
	{
		Domain::SetUp();
		build_forest();
	}
	// Builds a partner record in which version chooses the filled half of ctr. The number n
	// appears in the failure count and the source GUID, so a record can be recognised after a
	// round trip. The other-info part is allocated on mem, and the dns string is only pointed to,
	// so it must outlive the record.
	struct repsFromToBlob record(uint32_t version, uint8_t n, const char *dns)
	{
		struct repsFromToBlob r = {};
		r.version = version;
		if (version == 1) {
			r.ctr.ctr1.consecutive_sync_failures = n;
			r.ctr.ctr1.source_dsa_obj_guid = guid(n);
			// Only version 1 records get a USN here: n = 3 gives 1003.
			r.ctr.ctr1.highwatermark.highest_usn = 1000 + n;
			auto *oi = hpool_zero(mem, struct repsFromTo1OtherInfo);
			oi->dns_name = dns;
			r.ctr.ctr1.other_info = oi;
		} else {
			r.ctr.ctr2.consecutive_sync_failures = n;
			r.ctr.ctr2.source_dsa_obj_guid = guid(n);
			auto *oi = hpool_zero(mem, struct repsFromTo2OtherInfo);
			oi->dns_name1 = dns;
			oi->dns_name2 = dns;
			r.ctr.ctr2.other_info = oi;
		}
		return r;
	}
	// Encodes an up-to-dateness vector in the order of ids, without sorting, so tests can store an
	// unsorted one. Id 3 gets USN 103 and, in version 2, sync time 5003; version 1 cursors carry
	// no time.
	std::string vector_blob(uint32_t version, std::vector<uint8_t> ids)
	{
		struct replUpToDateVectorBlob b = {};
		b.version = version;
		std::vector<struct drsuapi_DsReplicaCursor2> c2;
		std::vector<struct drsuapi_DsReplicaCursor> c1;
		for (uint8_t id : ids) {
			c2.push_back({guid(id), 100u + id, 5000u + id});
			c1.push_back({guid(id), 100u + id});
		}
		if (version == 2) {
			// The blob only points into the local vectors, so they must stay unchanged until the
			// push below has encoded them.
			b.ctr.ctr2.count = (uint32_t)ids.size();
			b.ctr.ctr2.cursors = c2.data();
		} else {
			b.ctr.ctr1.count = (uint32_t)ids.size();
			b.ctr.ctr1.cursors = c1.data();
		}
		DATA_BLOB out;
		EXPECT_EQ(ndr_push_struct_blob(&out, mem, &b, korvi::ndr::push_fn<ndr_push_replUpToDateVectorBlob>),
		          NDR_ERR_SUCCESS);
		return std::string((const char *)out.data, out.length);
	}
	// Reads the entry afresh from the database. A failed search is recorded as a test failure and
	// also returns false.
	bool has_attr(const char *d, const char *attr)
	{
		struct vrx_result *res = nullptr;
		const char *attrs[] = {attr, nullptr};
		EXPECT_EQ(vrx_search(vrx, mem, &res, dn(d), VRX_SCOPE_BASE, attrs, nullptr), 0);
		return res != nullptr && res->count == 1 && vrx_msg_find_element(res->msgs[0], attr) != nullptr;
	}
};

TEST_F(ReplMeta, PartnerRecordsRoundTrip)
{
	// A non-null pointer to nothing useful, and likewise count = 9, so the checks below prove that
	// the load wrote both outputs although it found no records.
	struct repsFromToBlob *got = (struct repsFromToBlob *)&got;
	uint32_t count = 9;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_loadreps(vrx, mem, dn("DC=x"), "repsFrom", &got, &count)));
	EXPECT_EQ(got, nullptr);
	EXPECT_EQ(count, 0u);
	// For loading, a missing entry is the same as an entry without partners: success and a count
	// of zero.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_loadreps(vrx, mem, dn("DC=nowhere"), "repsFrom", &got, &count)));
	EXPECT_EQ(count, 0u);
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_loadreps(vrx, mem, dn("DC=x"), "repsFrom", nullptr, &count),
	                          WERR_INVALID_PARAMETER));
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_loadreps(vrx, mem, dn("DC=x"), "repsFrom", &got, nullptr),
	                          WERR_INVALID_PARAMETER));

	// One record of each version, stored together, so each value has to be decoded by its own
	// version and the order has to be kept.
	struct repsFromToBlob recs[] = {record(1, 3, "dc3.x"), record(2, 4, "dc4.x")};
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_savereps(vrx, mem, dn("DC=x"), "repsFrom", recs, 2)));
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_loadreps(vrx, mem, dn("DC=x"), "repsFrom", &got, &count)));
	ASSERT_EQ(count, 2u);
	EXPECT_EQ(got[0].version, 1u);
	EXPECT_EQ(got[0].ctr.ctr1.consecutive_sync_failures, 3u);
	EXPECT_EQ(got[0].ctr.ctr1.highwatermark.highest_usn, 1003u);
	struct GUID g3 = guid(3), g4 = guid(4);
	EXPECT_TRUE(GUID_equal(&got[0].ctr.ctr1.source_dsa_obj_guid, &g3));
	// Asserted, not just expected, because the next line follows the pointer.
	ASSERT_NE(got[0].ctr.ctr1.other_info, nullptr);
	EXPECT_STREQ(got[0].ctr.ctr1.other_info->dns_name, "dc3.x");
	EXPECT_EQ(got[1].version, 2u);
	EXPECT_TRUE(GUID_equal(&got[1].ctr.ctr2.source_dsa_obj_guid, &g4));
	ASSERT_NE(got[1].ctr.ctr2.other_info, nullptr);
	ASSERT_NE(got[1].ctr.ctr2.other_info->dns_name1, nullptr);
	EXPECT_STREQ(got[1].ctr.ctr2.other_info->dns_name1, "dc4.x");

	// Saving replaces; saving none removes the attribute.
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_savereps(vrx, mem, dn("DC=x"), "repsFrom", &recs[1], 1)));
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_loadreps(vrx, mem, dn("DC=x"), "repsFrom", &got, &count)));
	EXPECT_EQ(count, 1u);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_savereps(vrx, mem, dn("DC=x"), "repsFrom", nullptr, 0)));
	EXPECT_FALSE(has_attr("DC=x", "repsFrom"));
	// Saving is stricter than loading: the missing entry that loaded as empty is an error here.
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_savereps(vrx, mem, dn("DC=nowhere"), "repsTo", recs, 1),
	                          WERR_DS_DRA_INTERNAL_ERROR));

	// A damaged record fails the load and leaves no partial result.
	ASSERT_EQ(vrx_modify(vrx, msg("DC=x", {{"repsTo", {"\x01\x00\x00\x00"}}}, VRX_FLAG_MOD_ADD)), 0);
	EXPECT_TRUE(
	        W_ERROR_EQUAL(dsdb_loadreps(vrx, mem, dn("DC=x"), "repsTo", &got, &count), WERR_DS_DRA_INTERNAL_ERROR));
	// Both outputs still held the single record from the earlier load, so null and zero show that
	// the failure cleared them.
	EXPECT_EQ(got, nullptr);
	EXPECT_EQ(count, 0u);
}

TEST_F(ReplMeta, PartitionUsn)
{
	// Both start at 9 so that the zero expected below must have been written by the call.
	uint64_t usn = 9, urgent = 9;
	// Without a stored @REPLCHANGED record the call still succeeds and reports USN 0.
	ASSERT_EQ(dsdb_load_partition_usn(vrx, dn("DC=x"), &usn, &urgent), 0);
	EXPECT_EQ(usn, 0u);
	add("@REPLCHANGED", {{"uSNHighest", {"4242"}}, {"uSNUrgent", {"17"}}});
	ASSERT_EQ(dsdb_load_partition_usn(vrx, dn("DC=x"), &usn, &urgent), 0);
	EXPECT_EQ(usn, 4242u);
	EXPECT_EQ(urgent, 17u);
	// The urgent USN is optional, and a null pointer for it is accepted.
	ASSERT_EQ(dsdb_load_partition_usn(vrx, dn("DC=x"), &usn, nullptr), 0);
	EXPECT_EQ(usn, 4242u);
}

TEST_F(ReplMeta, UpToDatenessVector)
{
	// Our invocation id is guid(2); the others are guid(1) and guid(3).
	const NTTIME epoch = 116444736000000000ULL;
	// Each case gives the ids stored before the load and the ids expected after it, in sorted
	// order. Our own id 2 is expected whether or not it was stored.
	struct {
		const char *what;
		std::vector<uint8_t> stored; // empty: no vector stored
		std::vector<uint8_t> want;
	} cases[] = {
	        {"no vector", {}, {2}},
	        {"ours appended and sorted", {3, 1}, {1, 2, 3}},
	        {"ours updated in place", {3, 2, 1}, {1, 2, 3}},
	};
	for (const auto &c : cases) {
		// Replacing with no values removes the vector left by the previous case.
		ASSERT_EQ(vrx_modify(vrx, msg("DC=x", {{"replUpToDateVector", {}}}, VRX_FLAG_MOD_REPLACE)), 0);
		if (!c.stored.empty()) {
			ASSERT_EQ(vrx_modify(vrx, msg("DC=x", {{"replUpToDateVector", {vector_blob(2, c.stored)}}},
			                              VRX_FLAG_MOD_REPLACE)),
			          0);
		}
		uint64_t seq = 0;
		// Read after the writes above and before the load, because another write in between would
		// move the number that our own cursor is compared with.
		ASSERT_EQ(vrx_sequence_number(vrx, 0, &seq), 0);
		struct drsuapi_DsReplicaCursor2 *v2 = nullptr;
		uint32_t n = 0;
		ASSERT_EQ(dsdb_load_udv_v2(vrx, dn("DC=x"), mem, &v2, &n), 0) << c.what;
		// Has to stop the test on a mismatch, since the loop below indexes c.want by n.
		ASSERT_EQ(n, c.want.size()) << c.what;
		for (uint32_t i = 0; i < n; i++) {
			struct GUID g = guid(c.want[i]);
			EXPECT_TRUE(GUID_equal(&v2[i].source_dsa_invocation_id, &g)) << c.what << " " << i;
			// Our cursor is made fresh at load time. In the third case the stored values 102 and
			// 5002 are replaced, not kept.
			if (c.want[i] == 2) {
				EXPECT_EQ(v2[i].highest_usn, seq) << c.what;
				// The time is the Unix epoch as an NTTIME, which counts 100 ns steps from 1601:
				// 11644473600 seconds times 10,000,000.
				EXPECT_EQ(v2[i].last_sync_success, epoch) << c.what;
			} else {
				// Cursors of other servers come back as vector_blob stored them, for example 103
				// and 5003 for id 3.
				EXPECT_EQ(v2[i].highest_usn, 100u + c.want[i]) << c.what;
				EXPECT_EQ(v2[i].last_sync_success, 5000u + c.want[i]) << c.what;
			}
		}
		struct drsuapi_DsReplicaCursor *v1 = nullptr;
		ASSERT_EQ(dsdb_load_udv_v1(vrx, dn("DC=x"), mem, &v1, &n), 0);
		ASSERT_EQ(n, c.want.size());
		for (uint32_t i = 0; i < n; i++) {
			// The version 1 load must give the same cursors in the same order; it differs only in
			// having no sync time.
			EXPECT_TRUE(GUID_equal(&v1[i].source_dsa_invocation_id, &v2[i].source_dsa_invocation_id));
			EXPECT_EQ(v1[i].highest_usn, v2[i].highest_usn);
		}
	}

	struct drsuapi_DsReplicaCursor2 *v2 = nullptr;
	// An unlikely count, checked again after the two failing loads to show that they leave it
	// alone.
	uint32_t n = 7;
	ASSERT_EQ(vrx_modify(vrx, msg("DC=x", {{"replUpToDateVector", {vector_blob(1, {1})}}}, VRX_FLAG_MOD_REPLACE)),
	          0);
	// A stored version 1 vector is well formed but not accepted; it fails with the same 21 as
	// bytes that do not decode at all.
	EXPECT_EQ(dsdb_load_udv_v2(vrx, dn("DC=x"), mem, &v2, &n), 21);
	ASSERT_EQ(vrx_modify(vrx, msg("DC=x", {{"replUpToDateVector", {"junk"}}}, VRX_FLAG_MOD_REPLACE)), 0);
	EXPECT_EQ(dsdb_load_udv_v2(vrx, dn("DC=x"), mem, &v2, &n), 21);
	EXPECT_EQ(n, 7u);
	EXPECT_EQ(dsdb_load_udv_v2(vrx, dn("DC=nowhere"), mem, &v2, &n), 32);
}

TEST_F(ReplMeta, VectorWithoutOurInvocationId)
{
	// Deleting with no values listed removes the whole attribute, so our own cursor has no id to
	// carry and the load fails.
	ASSERT_EQ(vrx_modify(vrx, msg(kNtds, {{"invocationId", {}}}, VRX_FLAG_MOD_DELETE)), 0);
	struct drsuapi_DsReplicaCursor2 *v2 = nullptr;
	uint32_t n = 0;
	EXPECT_EQ(dsdb_load_udv_v2(vrx, dn("DC=x"), mem, &v2, &n), 1);
	EXPECT_NE(std::string(vrx_errstring(vrx)).find("operations error"), std::string::npos);
}

TEST_F(ReplMeta, CursorOrderIsTheInvocationIdOrder)
{
	// The USNs run against the ids, 9 for the lower id and 1 for the higher, so the results show
	// that the USN plays no part.
	struct drsuapi_DsReplicaCursor2 a = {guid(1), 9, 0}, b = {guid(2), 1, 0};
	EXPECT_LT(drsuapi_DsReplicaCursor2_compare(&a, &b), 0);
	EXPECT_GT(drsuapi_DsReplicaCursor2_compare(&b, &a), 0);
	EXPECT_EQ(drsuapi_DsReplicaCursor2_compare(&a, &a), 0);
	// Equal ids with USNs 0 and 5 still compare equal.
	struct drsuapi_DsReplicaCursor c = {guid(1), 0}, d = {guid(1), 5};
	EXPECT_EQ(drsuapi_DsReplicaCursor_compare(&c, &d), 0);
}

TEST_F(ReplMeta, PartialReplicaHeadIsCreatedOnce)
{
	struct vrx_dn *nc = dn("DC=child,DC=x");
	ASSERT_EQ(dsdb_create_partial_replica_NC(vrx, nc), 0);
	// The second call finds the head in place and reports success, so callers need not check
	// first.
	ASSERT_EQ(dsdb_create_partial_replica_NC(vrx, nc), 0);
	struct vrx_result *res = nullptr;
	ASSERT_EQ(vrx_search(vrx, mem, &res, nc, VRX_SCOPE_BASE, nullptr, nullptr), 0);
	ASSERT_EQ(res->count, 1u);
	struct vrx_message_element *oc = vrx_msg_find_element(res->msgs[0], "objectClass");
	ASSERT_NE(oc, nullptr);
	// Exactly two values in this order also shows that the repeated call appended nothing.
	ASSERT_EQ(oc->num_values, 2u);
	EXPECT_EQ(vrx_val_string_cmp(&oc->values[0], "top"), 0);
	EXPECT_EQ(vrx_val_string_cmp(&oc->values[1], "domainDNS"), 0);
	// The fallback of 0 makes a missing instanceType fail the comparison.
	EXPECT_EQ(vrx_msg_find_attr_as_uint(res->msgs[0], "instanceType", 0), 11u);
}

TEST_F(ReplMeta, DsaGuidBelongsToItsAccount)
{
	// The SIDs differ only in the last number, 1000 against 1001, so a match on the domain part
	// alone is not enough.
	struct dom_sid dc = parse_sid(kDcSid), other = parse_sid("S-1-5-21-1-2-3-1001");
	// Succeeds because the server above the NTDS Settings object with this GUID has a
	// serverReference whose SID component equals the account's SID.
	EXPECT_EQ(dsdb_validate_dsa_guid(vrx, &ntds_guid, &dc), 0);
	EXPECT_EQ(dsdb_validate_dsa_guid(vrx, &ntds_guid, &other), 1);
	struct GUID unknown = guid(5);
	// No object in the forest has guid(5), so even the right account is refused.
	EXPECT_EQ(dsdb_validate_dsa_guid(vrx, &unknown, &dc), 1);
	// A server whose reference carries no SID cannot vouch for any account.
	ASSERT_EQ(vrx_modify(vrx, msg(kServer, {{"serverReference", {kComputer}}}, VRX_FLAG_MOD_REPLACE)), 0);
	// The reference still names the right computer, whose entry holds the SID, but the check reads
	// the SID from the reference itself.
	EXPECT_EQ(dsdb_validate_dsa_guid(vrx, &ntds_guid, &dc), 1);
}

// Needs no database, so it uses a plain TEST without the fixture.
TEST(ReplMetaFas, ReadOnlyFilteredAttributeSet)
{
	// Either flag is enough on its own to put cn in the set. The secret attributes stay out
	// whatever their flags say, and the upper-case name shows that they are matched without regard
	// to case.
	struct {
		const char *name;
		uint32_t schemaFlagsEx;
		uint32_t searchFlags;
		bool want;
	} cases[] = {
	        {"cn", 0, 0, false},
	        {"cn", 1, 0, true},
	        {"cn", 0, 0x200, true},
	        {"unicodePwd", 1, 0x200, false},
	        {"SUPPLEMENTALCREDENTIALS", 0, 0x200, false},
	        {"clearTextPassword", 1, 0, false},
	        {"pekList", 0, 0x200, false},
	};
	for (const auto &c : cases) {
		// Zeroed first, so that only the three fields set below can affect the answer.
		struct dsdb_attribute a = {};
		a.lDAPDisplayName = c.name;
		a.schemaFlagsEx = c.schemaFlagsEx;
		a.searchFlags = c.searchFlags;
		EXPECT_EQ(dsdb_attr_in_rodc_fas(&a), c.want)
		        << c.name << " " << c.schemaFlagsEx << " " << c.searchFlags;
	}
}

} // namespace
