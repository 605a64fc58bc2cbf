// Own-server identity and domain facts against a real database: the caches,
// the NTDS Settings object, reference DNs, roles and fixed containers.
#include <gtest/gtest.h>

#include "dsdb_facts/facts_fixture.h"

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
