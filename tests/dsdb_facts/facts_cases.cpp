// Own-server identity and domain facts against a real database: the caches,
// the NTDS Settings object, reference DNs, roles and fixed containers.
#include <gtest/gtest.h>

#include "dsdb_facts/facts_fixture.h"

#include <korvi/ndr.h>
#include <korvi/ndr_sid.h>
#include <korvi/status.h>

#include "ndr/typed_fn.h"

namespace {

using Facts = dsdb_facts_test::Domain;

TEST_F(Facts, DomainSidIsReadOnceThenCached)
{
	add("DC=x", {{"objectClass", {"domain"}}});
	// No objectSid yet: nothing is cached and the next call searches again.
	EXPECT_EQ(samdb_domain_sid(vrx), nullptr);
	EXPECT_EQ(samdb_domain_sid_cache_only(vrx), nullptr);
	struct vrx_message *m = msg("DC=x", {{"objectSid", {sid_bytes("S-1-5-21-1-2-3")}}}, VRX_FLAG_MOD_ADD);
	ASSERT_EQ(vrx_modify(vrx, m), 0);
	const struct dom_sid *sid = samdb_domain_sid(vrx);
	ASSERT_NE(sid, nullptr);
	struct dom_sid want = parse_sid("S-1-5-21-1-2-3");
	EXPECT_TRUE(dom_sid_equal(sid, &want));
	EXPECT_EQ(samdb_domain_sid_cache_only(vrx), sid);

	// A set SID replaces the cache; the directory is not read again.
	struct dom_sid other = parse_sid("S-1-5-21-7-8-9");
	ASSERT_TRUE(samdb_set_domain_sid(vrx, &other));
	ASSERT_NE(samdb_domain_sid(vrx), nullptr);
	EXPECT_TRUE(dom_sid_equal(samdb_domain_sid(vrx), &other));
	EXPECT_EQ(samdb_domain_sid_cache_only(vrx), samdb_domain_sid(vrx));
	EXPECT_FALSE(samdb_set_domain_sid(vrx, nullptr));
	EXPECT_TRUE(dom_sid_equal(samdb_domain_sid_cache_only(vrx), &other));
}

TEST_F(Facts, DomainSidWithoutDefaultBase)
{
	EXPECT_EQ(vrx_set_opaque(vrx, "defaultNamingContext", nullptr), 0);
	EXPECT_EQ(samdb_domain_sid(vrx), nullptr);
}

} // namespace

namespace {

class Forest : public dsdb_facts_test::Domain {
protected:
	void SetUp() override
	{
		Domain::SetUp();
		build_forest();
	}
	std::string text(struct vrx_dn *d) { return d != nullptr ? vrx_dn_get_linearized(d) : "(null)"; }
};

TEST_F(Forest, ServerObjectsFollowTheNtdsSettingsDn)
{
	EXPECT_EQ(text(samdb_ntds_settings_dn(vrx, mem)), kNtds);
	EXPECT_EQ(text(samdb_server_dn(vrx, mem)), kServer);
	EXPECT_EQ(text(samdb_server_site_dn(vrx, mem)), kSite);
	// The forced DN replaces the lookup entirely.
	ASSERT_TRUE(samdb_set_ntds_settings_dn(vrx, dn("CN=NTDS Settings,CN=DC9,CN=Servers,CN=S9,DC=y")));
	EXPECT_EQ(text(samdb_server_dn(vrx, mem)), "CN=DC9,CN=Servers,CN=S9,DC=y");
	EXPECT_EQ(text(samdb_server_site_dn(vrx, mem)), "CN=S9,DC=y");
	EXPECT_FALSE(samdb_set_ntds_settings_dn(vrx, nullptr));
	EXPECT_EQ(text(samdb_server_dn(vrx, mem)), "CN=DC9,CN=Servers,CN=S9,DC=y");
}

TEST_F(Forest, IdentityGuidsAreReadOnceAndCached)
{
	const struct GUID *inv = samdb_ntds_invocation_id(vrx);
	ASSERT_NE(inv, nullptr);
	struct GUID g2 = guid(2);
	EXPECT_TRUE(GUID_equal(inv, &g2));
	const struct GUID *own = samdb_ntds_objectGUID(vrx);
	ASSERT_NE(own, nullptr);
	EXPECT_TRUE(GUID_equal(own, &ntds_guid));

	// Later changes in the directory are not seen; a set value is.
	ASSERT_EQ(vrx_delete(vrx, dn(kNtds)), 0);
	EXPECT_EQ(samdb_ntds_invocation_id(vrx), inv);
	struct GUID g7 = guid(7);
	ASSERT_TRUE(samdb_set_ntds_invocation_id(vrx, &g7));
	ASSERT_TRUE(samdb_set_ntds_objectGUID(vrx, &g7));
	EXPECT_TRUE(GUID_equal(samdb_ntds_invocation_id(vrx), &g7));
	EXPECT_TRUE(GUID_equal(samdb_ntds_objectGUID(vrx), &g7));
}

TEST_F(Forest, InvocationIdMissingOrUnreadable)
{
	struct vrx_message *m = msg(kNtds, {{"invocationId", {}}}, VRX_FLAG_MOD_DELETE);
	ASSERT_EQ(vrx_modify(vrx, m), 0);
	EXPECT_EQ(samdb_ntds_invocation_id(vrx), nullptr);
	m = msg(kNtds, {{"invocationId", {"short"}}}, VRX_FLAG_MOD_ADD);
	ASSERT_EQ(vrx_modify(vrx, m), 0);
	EXPECT_EQ(samdb_ntds_invocation_id(vrx), nullptr);
	ASSERT_TRUE(samdb_set_ntds_settings_dn(vrx, dn("CN=gone,DC=x")));
	EXPECT_EQ(samdb_ntds_objectGUID(vrx), nullptr);
}

TEST_F(Forest, ZeroInvocationIdIsRefused)
{
	struct GUID zero = {}, one = {};
	one.time_low = 1;
	ASSERT_TRUE(samdb_set_ntds_invocation_id(vrx, &one));
	EXPECT_FALSE(samdb_set_ntds_invocation_id(vrx, &zero));
	const struct GUID *kept = samdb_ntds_invocation_id(vrx);
	ASSERT_NE(kept, nullptr);
	EXPECT_EQ(kept->time_low, 1u);
	// A zero id that reached the cache some other way is refused on read.
	auto *cached = hpool_new(vrx, struct GUID);
	*cached = zero;
	ASSERT_EQ(vrx_set_opaque(vrx, "cache.invocation_id", cached), 0);
	EXPECT_EQ(samdb_ntds_invocation_id(vrx), nullptr);
}

TEST_F(Forest, OptionsCategoryAndGlobalCatalog)
{
	uint32_t options = 99;
	ASSERT_EQ(samdb_ntds_options(vrx, &options), 0);
	EXPECT_EQ(options, 1u);
	EXPECT_TRUE(samdb_is_gc(vrx));
	ASSERT_EQ(samdb_ntds_site_settings_options(vrx, &options), 0);
	EXPECT_EQ(options, 16u);
	EXPECT_STREQ(samdb_ntds_object_category(mem, vrx), "CN=NTDS-DSA,CN=Schema,CN=Configuration,DC=x");

	ASSERT_EQ(vrx_modify(vrx, msg(kNtds, {{"options", {}}}, VRX_FLAG_MOD_DELETE)), 0);
	ASSERT_EQ(samdb_ntds_options(vrx, &options), 0);
	EXPECT_EQ(options, 0u);
	EXPECT_FALSE(samdb_is_gc(vrx));

	ASSERT_TRUE(samdb_set_ntds_settings_dn(vrx, dn("CN=NTDS Settings,CN=DC9,CN=Servers,CN=S9,DC=x")));
	options = 99;
	EXPECT_EQ(samdb_ntds_options(vrx, &options), 32);
	EXPECT_EQ(samdb_ntds_site_settings_options(vrx, &options), 32);
	EXPECT_EQ(options, 99u);
	EXPECT_FALSE(samdb_is_gc(vrx));
	EXPECT_EQ(samdb_ntds_object_category(mem, vrx), nullptr);
}

TEST_F(Forest, ReferenceDns)
{
	add("CN=r,DC=x", {{"objectClass", {"container"}}, {"ref", {"not a dn"}}});
	struct {
		const char *base;
		const char *attr;
		int ret;
		const char *error; // start of the error text
	} cases[] = {
	        {"DC=x", "rIDManagerReference", 0, nullptr},
	        {"CN=r,DC=x", "ref", 16, "Cannot interpret attribute ref of CN=r,DC=x as a dn"},
	        {"CN=r,DC=x", "other", 16, "Cannot find attribute other of CN=r,DC=x to calculate reference dn"},
	        {"CN=missing,DC=x", "ref", 32,
	         "Cannot find DN CN=missing,DC=x to get attribute ref for reference dn: "},
	};
	for (const auto &c : cases) {
		struct vrx_dn *out = nullptr;
		EXPECT_EQ(samdb_reference_dn(vrx, mem, dn(c.base), c.attr, &out), c.ret) << c.base << " " << c.attr;
		if (c.ret == 0) {
			EXPECT_EQ(text(out), "CN=RID Manager$,CN=System,DC=x");
		} else {
			EXPECT_EQ(out, nullptr);
			EXPECT_EQ(std::string(vrx_errstring(vrx)).rfind(c.error, 0), 0u) << vrx_errstring(vrx);
		}
	}

	struct vrx_dn *out = nullptr;
	ASSERT_EQ(samdb_server_reference_dn(vrx, mem, &out), 0);
	EXPECT_EQ(text(out), kComputer);
	struct dom_sid sid;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_get_extended_dn_sid(out, &sid, "SID")));
	struct dom_sid want = parse_sid(kDcSid);
	EXPECT_TRUE(dom_sid_equal(&sid, &want));
	// A SID component that does not read fails with the marshalling's status.
	{
		struct vrx_dn *bad = vrx_dn_copy(mem, out);
		const uint8_t cut[] = {1, 4, 0, 0, 0, 0, 0, 5, 21, 0};
		const uint8_t range[] = {1, 16, 0, 0, 0, 0, 0, 5};
		for (const auto &bytes : {std::string((const char *)cut, sizeof(cut)),
		                          std::string((const char *)range, sizeof(range)), std::string(13, '\1')}) {
			struct vrx_val v = {(uint8_t *)bytes.data(), (uint32_t)bytes.size()};
			ASSERT_EQ(vrx_dn_set_extended_component(bad, "SID", &v), 0);
			struct dom_sid ref;
			DATA_BLOB b = {v.data, v.length};
			NTSTATUS expected = ndr_map_error2ntstatus(
			        ndr_pull_struct_blob_all(&b, mem, &ref, korvi::ndr::pull_fn<ndr_pull_dom_sid>));
			struct dom_sid got = want;
			NTSTATUS st = dsdb_get_extended_dn_sid(bad, &got, "SID");
			EXPECT_FALSE(NT_STATUS_IS_OK(st));
			EXPECT_TRUE(NT_STATUS_EQUAL(st, expected)) << nt_errstr(st);
			EXPECT_TRUE(dom_sid_equal(&got, &want)) << "a failed read leaves the SID alone";
		}
	}
	ASSERT_EQ(samdb_rid_manager_dn(vrx, mem, &out), 0);
	EXPECT_EQ(text(out), "CN=RID Manager$,CN=System,DC=x");
	ASSERT_EQ(samdb_rid_set_dn(vrx, mem, &out), 0);
	EXPECT_EQ(text(out), std::string("CN=RID Set,") + kComputer);

	ASSERT_TRUE(samdb_set_ntds_settings_dn(vrx, dn("CN=x")));
	EXPECT_EQ(samdb_server_reference_dn(vrx, mem, &out), 32);
}

TEST_F(Forest, RolesAndTheirOwners)
{
	bool ours = false;
	ASSERT_EQ(samdb_dn_is_our_ntdsa(vrx, dn(("<GUID=" + guid_text(ntds_guid) + ">;CN=a").c_str()), &ours), 0);
	EXPECT_TRUE(ours);
	ASSERT_EQ(samdb_dn_is_our_ntdsa(vrx, dn(("<GUID=" + guid_text(guid(5)) + ">;CN=a").c_str()), &ours), 0);
	EXPECT_FALSE(ours);
	EXPECT_EQ(samdb_dn_is_our_ntdsa(vrx, dn("CN=a"), &ours), 1);
	EXPECT_TRUE(samdb_is_pdc(vrx));
	ASSERT_EQ(samdb_reference_dn_is_our_ntdsa(vrx, dn("CN=RID Manager$,CN=System,DC=x"), "fSMORoleOwner", &ours),
	          0);
	EXPECT_FALSE(ours);

	HPOOL_CTX *scratch = hpool_new(mem);
	struct vrx_dn *role = nullptr, *owner = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_get_fsmo_role_info(scratch, vrx, DREPL_PDC_MASTER, &role, &owner)));
	EXPECT_EQ(text(role), "DC=x");
	EXPECT_EQ(text(owner), kNtds);
	ASSERT_TRUE(W_ERROR_IS_OK(dsdb_get_fsmo_role_info(scratch, vrx, DREPL_RID_MASTER, &role, &owner)));
	EXPECT_EQ(text(role), "CN=RID Manager$,CN=System,DC=x");
	EXPECT_EQ(text(owner), "CN=Other");
	// No owner stored on these role objects.
	for (auto r : {DREPL_SCHEMA_MASTER, DREPL_INFRASTRUCTURE_MASTER, DREPL_NAMING_MASTER})
		EXPECT_TRUE(W_ERROR_EQUAL(dsdb_get_fsmo_role_info(scratch, vrx, r, &role, &owner),
		                          WERR_DS_DRA_INTERNAL_ERROR))
		        << r;
	role = owner = (struct vrx_dn *)&role;
	EXPECT_TRUE(W_ERROR_EQUAL(dsdb_get_fsmo_role_info(scratch, vrx, (enum drepl_role_master)7, &role, &owner),
	                          WERR_DS_DRA_INTERNAL_ERROR));
	EXPECT_EQ(role, (struct vrx_dn *)&role);
	EXPECT_EQ(owner, (struct vrx_dn *)&role);
	hpool_free(scratch);

	// Without a readable owner nobody is the PDC.
	ASSERT_EQ(vrx_modify(vrx, msg("DC=x", {{"fSMORoleOwner", {}}}, VRX_FLAG_MOD_DELETE)), 0);
	EXPECT_FALSE(samdb_is_pdc(vrx));
}

TEST_F(Forest, ReadOnlyServers)
{
	bool rodc = true;
	struct GUID unknown = guid(5);
	ASSERT_EQ(samdb_is_rodc(vrx, &unknown, &rodc), 0);
	EXPECT_FALSE(rodc);
	ASSERT_EQ(vrx_modify(vrx, msg(kNtds, {{"msDS-isRODC", {"TRUE"}}}, VRX_FLAG_MOD_ADD)), 0);
	ASSERT_EQ(samdb_is_rodc(vrx, &ntds_guid, &rodc), 0);
	EXPECT_TRUE(rodc);
	rodc = false;
	ASSERT_EQ(samdb_rodc(vrx, &rodc), 0);
	EXPECT_TRUE(rodc);
	// Cached: a change in the directory is not seen, a set answer is.
	ASSERT_EQ(vrx_modify(vrx, msg(kNtds, {{"msDS-isRODC", {"FALSE"}}}, VRX_FLAG_MOD_REPLACE)), 0);
	ASSERT_EQ(samdb_rodc(vrx, &rodc), 0);
	EXPECT_TRUE(rodc);
	ASSERT_TRUE(samdb_set_am_rodc(vrx, false));
	ASSERT_EQ(samdb_rodc(vrx, &rodc), 0);
	EXPECT_FALSE(rodc);

	EXPECT_EQ(vrx_set_opaque(vrx, "configurationNamingContext", nullptr), 0);
	EXPECT_EQ(samdb_is_rodc(vrx, &ntds_guid, &rodc), 1);
}

TEST_F(Forest, FixedContainersAndLevels)
{
	EXPECT_EQ(text(samdb_aggregate_schema_dn(vrx, mem)), "CN=Aggregate,CN=Schema,CN=Configuration,DC=x");
	EXPECT_EQ(text(samdb_partitions_dn(vrx, mem)), "CN=Partitions,CN=Configuration,DC=x");
	EXPECT_EQ(text(samdb_infrastructure_dn(vrx, mem)), "CN=Infrastructure,DC=x");
	EXPECT_EQ(text(samdb_sites_dn(vrx, mem)), "CN=Sites,CN=Configuration,DC=x");
	EXPECT_EQ(vrx_set_opaque(vrx, "schemaNamingContext", nullptr), 0);
	EXPECT_EQ(samdb_aggregate_schema_dn(vrx, mem), nullptr);

	EXPECT_EQ(dsdb_functional_level(vrx), 0);
	EXPECT_EQ(dsdb_forest_functional_level(vrx), 0);
	auto *level = hpool_new(vrx, int);
	*level = 7;
	ASSERT_EQ(vrx_set_opaque(vrx, "domainFunctionality", level), 0);
	EXPECT_EQ(dsdb_functional_level(vrx), 7);
	EXPECT_EQ(dsdb_forest_functional_level(vrx), 0);

	struct security_descriptor *sd = samdb_default_security_descriptor(mem);
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ(sd->owner_sid, nullptr);
	EXPECT_EQ(sd->dacl, nullptr);
}

} // namespace

namespace {

using RootDse = dsdb_facts_test::Domain;

TEST_F(RootDse, NtdsSettingsDnFromTheRootEntry)
{
	EXPECT_EQ(samdb_ntds_settings_dn(vrx, mem), nullptr);
	add("", {{"dsServiceName", {"CN=NTDS Settings,CN=DC2,CN=Servers,CN=S2,CN=Sites,CN=Configuration,DC=x"}}});
	struct vrx_dn *d = samdb_ntds_settings_dn(vrx, mem);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(vrx_dn_get_linearized(d),
	             "CN=NTDS Settings,CN=DC2,CN=Servers,CN=S2,CN=Sites,CN=Configuration,DC=x");
	EXPECT_STREQ(vrx_dn_get_linearized(samdb_server_site_dn(vrx, mem)), "CN=S2,CN=Sites,CN=Configuration,DC=x");
	// A forced DN wins over the root entry.
	ASSERT_TRUE(samdb_set_ntds_settings_dn(vrx, dn("CN=NTDS Settings,CN=DC1,CN=Servers,CN=S1,DC=x")));
	EXPECT_STREQ(vrx_dn_get_linearized(samdb_server_dn(vrx, mem)), "CN=DC1,CN=Servers,CN=S1,DC=x");
}

} // namespace
