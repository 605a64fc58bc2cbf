// The search and change helpers over a real database: flags to controls,
// the exactly-one rule, the counted searches and the small tests.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/security.h>

#include "dsdb_helpers/db_fixture.h"

namespace {

// These tests run the search and change helpers against four small records and compare LDAP result
// codes, counts and values. The users are chosen to differ: a and c share one domain SID and have
// a uid, while b belongs to another domain and has none, so a search for all three shows how a
// helper treats missing values and foreign SIDs. controls_for builds a search request without
// sending it, to read back the controls that a set of flags adds. Each test has its own database,
// so changes made in one don't reach the next. The HelperMaps tests need no database and work on
// plain values.
class Helpers : public dsdb_test::DbFixture {
protected:
	void SetUp() override
	{
		DbFixture::SetUp();
		add("DC=x", {{"objectClass", {"domain"}}});
		add("CN=a,DC=x", {{"objectClass", {"user"}},
		                  {"cn", {"a"}},
		                  {"uid", {"7"}},
		                  {"objectSid", {sid("S-1-5-21-1-2-3-500")}}});
		add("CN=b,DC=x",
		    {{"objectClass", {"user"}}, {"cn", {"b"}}, {"objectSid", {sid("S-1-5-21-9-9-9-501")}}});
		add("CN=c,DC=x", {{"objectClass", {"user"}},
		                  {"cn", {"c"}},
		                  {"uid", {"9"}},
		                  {"objectSid", {sid("S-1-5-21-1-2-3-502")}}});
	}
	// Builds the stored form by hand: revision, count, six authority bytes, then each
	// sub-authority in four bytes. S-1-5-21-1-2-3-500 has five of them, so it takes 8 + 4 * 5 = 28
	// bytes.
	std::string sid(const char *text)
	{
		struct dom_sid s;
		EXPECT_TRUE(dom_sid_parse(text, &s));
		// 68 is 8 + 4 * 15, room for the fifteen sub-authorities that a SID can have at most.
		uint8_t buf[68];
		size_t n = 8 + 4 * s.num_auths;
		buf[0] = s.sid_rev_num;
		buf[1] = s.num_auths;
		memcpy(buf + 2, s.id_auth, 6);
		// Sub-authorities go low byte first whatever the host's byte order: 500 is 0x1F4 and
		// becomes F4 01 00 00.
		for (int i = 0; i < s.num_auths; i++)
			for (int b = 0; b < 4; b++)
				buf[8 + 4 * i + b] = (uint8_t)(s.sub_auths[i] >> (8 * b));
		return std::string((const char *)buf, n);
	}
	std::vector<std::pair<std::string, bool>> controls_for(uint32_t flags, int *ret)
	{
		struct vrx_request *req = nullptr;
		EXPECT_EQ(vrx_build_search_req(&req, vrx, mem, dn("DC=x"), VRX_SCOPE_BASE, nullptr, nullptr, nullptr,
		                               nullptr, vrx_search_default_callback, nullptr),
		          VRX_SUCCESS);
		*ret = dsdb_request_add_controls(req, flags);
		std::vector<std::pair<std::string, bool>> out;
		// The array ends with a NULL entry, and the pointer itself may be NULL when no control was
		// added, as with flags 0.
		for (size_t i = 0; req->controls != nullptr && req->controls[i] != nullptr; i++)
			out.emplace_back(req->controls[i]->oid, req->controls[i]->critical != 0);
		return out;
	}
};

TEST_F(Helpers, FlagsBecomeControlsInOrder)
{
	int ret = -1;
	EXPECT_TRUE(controls_for(0, &ret).empty());
	// Two bits are set but one control is expected, so not each flag turns into a control.
	auto one = controls_for(0x0210, &ret);
	EXPECT_EQ(ret, 0);
	ASSERT_EQ(one.size(), 1u);
	EXPECT_EQ(one[0].first, VRX_CONTROL_EXTENDED_DN_OID);
	EXPECT_TRUE(one[0].second);
	auto all = controls_for(0xFFFF, &ret);
	EXPECT_EQ(ret, 0);
	const char *order[] = {
	        VRX_CONTROL_SEARCH_OPTIONS_OID,    DSDB_CONTROL_PRIVATE_C_OID,  VRX_CONTROL_SHOW_DELETED_OID,
	        VRX_CONTROL_SHOW_RECYCLED_OID,     DSDB_CONTROL_PRIVATE_A_OID,  VRX_CONTROL_EXTENDED_DN_OID,
	        VRX_CONTROL_REVEAL_INTERNALS,      VRX_CONTROL_RELAX_OID,       VRX_CONTROL_PERMISSIVE_MODIFY_OID,
	        DSDB_CONTROL_SYSTEM_OPERATION_OID, VRX_CONTROL_TREE_DELETE_OID, VRX_CONTROL_PROVISION_OID,
	        DSDB_CONTROL_PRIVATE_B_OID,        DSDB_CONTROL_PRIVATE_D_OID,  DSDB_CONTROL_PARTIAL_REPLICA_OID};
	// Stops the test on a wrong count, since the loop and the checks below index the list. Sixteen
	// set bits give fifteen controls.
	ASSERT_EQ(all.size(), 15u);
	for (size_t i = 0; i < 15; i++)
		EXPECT_EQ(all[i].first, order[i]) << i;
	// Whether a control is critical depends on the control: the first and the thirteenth are, the
	// second is not.
	EXPECT_TRUE(all[0].second);
	EXPECT_TRUE(all[12].second);
	EXPECT_FALSE(all[1].second);
}

TEST_F(Helpers, SearchOneNeedsExactlyOne)
{
	struct vrx_message *m = nullptr;
	// No match is an error with the output left NULL, not a success with an empty answer.
	EXPECT_EQ(dsdb_search_one(vrx, mem, &m, dn("DC=x"), VRX_SCOPE_SUBTREE, nullptr, 0, "(cn=zz)"), 32);
	EXPECT_EQ(m, nullptr);
	// Three users match; the helper answers 19, constraint violation, and hands out none of them
	// instead of picking the first.
	EXPECT_EQ(dsdb_search_one(vrx, mem, &m, dn("DC=x"), VRX_SCOPE_SUBTREE, nullptr, 0, "(objectClass=user)"), 19);
	EXPECT_EQ(m, nullptr);
	// A filter holding a percent sign is not formatted twice.
	EXPECT_EQ(dsdb_search_one(vrx, mem, &m, dn("DC=x"), VRX_SCOPE_SUBTREE, nullptr, 0, "(cn=%s)", "a%s"), 32);
	// The same format with a plain name finds its record, so the miss above comes from the value
	// and not from the format. ASSERT guards the use of m that follows.
	ASSERT_EQ(dsdb_search_one(vrx, mem, &m, dn("DC=x"), VRX_SCOPE_SUBTREE, nullptr, 0, "(cn=%s)", "a"), 0);
	EXPECT_STREQ(vrx_dn_get_linearized(m->dn), "CN=a,DC=x");
	struct vrx_result *res = nullptr;
	EXPECT_EQ(dsdb_search(vrx, mem, &res, dn("DC=x"), VRX_SCOPE_SUBTREE, nullptr, 0x0210, "(cn=b)"), 0);
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(res->count, 1u);
	// Looking up an absent DN fails with 32 and doesn't return a result with a count of 0.
	EXPECT_EQ(dsdb_search_dn(vrx, mem, &res, dn("CN=nosuch,DC=x"), nullptr, 0), 32);
}

TEST_F(Helpers, ChangesRunInTransactions)
{
	EXPECT_EQ(dsdb_add(vrx, msg("CN=d,DC=x", {{"objectClass", {"user"}}, {"cn", {"d"}}}), 0), 0);
	// The DN is already taken, which gives 68, entry already exists, even though the attributes
	// differ.
	EXPECT_EQ(dsdb_add(vrx, msg("CN=d,DC=x", {{"objectClass", {"user"}}}), 0), 68);
	// The element is flagged as an add on purpose, to show that dsdb_replace sets the flag itself.
	struct vrx_message *change = msg("CN=d,DC=x", {{"description", {"x"}}}, VRX_FLAG_MOD_ADD);
	EXPECT_EQ(dsdb_replace(vrx, change, 0), 0);
	// The caller's own message is changed, so it can't be reused afterwards as an add. The mask
	// leaves out flag bits that don't name the kind of change.
	EXPECT_EQ(change->elements[0].flags & VRX_FLAG_MOD_MASK, (unsigned)VRX_FLAG_MOD_REPLACE);
	// The record had no description before: replacing an absent attribute creates it.
	EXPECT_STREQ(samdb_search_string(vrx, mem, dn("CN=d,DC=x"), "description", nullptr), "x");
	EXPECT_EQ(dsdb_delete(vrx, dn("CN=d,DC=x"), 0), 0);
	EXPECT_EQ(samdb_search_count(vrx, mem, dn("DC=x"), "(cn=d)"), 0);
	// A change inside an outer transaction is undone with it.
	ASSERT_EQ(vrx_transaction_start(vrx), 0);
	EXPECT_EQ(dsdb_add(vrx, msg("CN=e,DC=x", {{"objectClass", {"user"}}}), 0), 0);
	ASSERT_EQ(vrx_transaction_cancel(vrx), 0);
	// Back to the three users of the set-up: d was deleted earlier and e went with the cancelled
	// transaction.
	EXPECT_EQ(samdb_search_count(vrx, mem, dn("DC=x"), "(objectClass=user)"), 3);
}

TEST_F(Helpers, CountedSearches)
{
	// A missing record gives the caller's default, with no sign that the search failed.
	EXPECT_EQ(samdb_search_uint(vrx, mem, 42, dn("CN=nosuch,DC=x"), "uid", nullptr), 42u);
	EXPECT_EQ(samdb_search_uint(vrx, mem, 42, dn("CN=a,DC=x"), "uid", nullptr), 7u);
	// Here the record exists but lacks uid, and the default comes back just the same.
	EXPECT_EQ(samdb_search_int64(vrx, mem, -5, dn("CN=b,DC=x"), "uid", nullptr), -5);
	// Three records match, so there is no single value to return and the answer is NULL.
	EXPECT_EQ(samdb_search_string(vrx, mem, dn("DC=x"), "cn", "(objectClass=user)"), nullptr);
	struct vrx_dn *found = samdb_search_dn(vrx, mem, dn("DC=x"), "(cn=%s)", "c");
	ASSERT_NE(found, nullptr);
	EXPECT_STREQ(vrx_dn_get_linearized(found), "CN=c,DC=x");
	struct dom_sid *s = samdb_search_dom_sid(vrx, mem, dn("DC=x"), "objectSid", "(cn=a)");
	ASSERT_NE(s, nullptr);
	// The last sub-authority is the account's relative id, 500 for CN=a.
	EXPECT_EQ(s->sub_auths[s->num_auths - 1], 500u);

	const char **strs = nullptr;
	// One match without the attribute, CN=b, fails the whole call; the two uids that exist are not
	// returned as a shorter list.
	EXPECT_EQ(samdb_search_string_multiple(vrx, mem, dn("DC=x"), &strs, "uid", "(objectClass=user)"), -1);
	EXPECT_EQ(samdb_search_string_multiple(vrx, mem, dn("DC=x"), &strs, "cn", "(objectClass=user)"), 3);
	ASSERT_NE(strs, nullptr);
	// The list has one more slot than the count, holding a closing NULL.
	EXPECT_EQ(strs[3], nullptr);

	struct dom_sid domain;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &domain));
	struct vrx_message **res = nullptr;
	const char *attrs[] = {"cn", "objectSid", nullptr};
	int n = samdb_search_domain(vrx, mem, dn("DC=x"), &res, attrs, &domain, "(objectClass=user)");
	// The filter matches three users, but b's SID starts with S-1-5-21-9-9-9 and is left out,
	// which leaves a and c.
	ASSERT_EQ(n, 2);
	for (int i = 0; i < n; i++)
		EXPECT_NE(std::string(vrx_dn_get_linearized(res[i]->dn)), "CN=b,DC=x");
}

TEST_F(Helpers, AllPartitionsWithABaseIsRefused)
{
	struct vrx_result *res = nullptr;
	// A base DN limits the search while the flag asks for all partitions, so the pair is refused
	// and res stays NULL.
	EXPECT_EQ(dsdb_search(vrx, mem, &res, dn("DC=x"), VRX_SCOPE_SUBTREE, nullptr, DSDB_SEARCH_SEARCH_ALL_PARTITIONS,
	                      nullptr),
	          VRX_ERR_OPERATIONS_ERROR);
	EXPECT_EQ(res, nullptr);
	// The same call without the flag succeeds, also with a NULL filter, so the flag is what caused
	// the refusal.
	EXPECT_EQ(dsdb_search(vrx, mem, &res, dn("DC=x"), VRX_SCOPE_SUBTREE, nullptr, 0, nullptr), VRX_SUCCESS);
	EXPECT_NE(res, nullptr);
}

TEST(HelperMaps, ResultCodesToStatus)
{
	// Codes 1 and 80 share the general failure status, so the mapping can't be turned back into a
	// code.
	const struct {
		int code;
		NTSTATUS status;
	} cases[] = {{0, NT_STATUS_OK},
	             {1, NT_STATUS_UNSUCCESSFUL},
	             {4, NT_STATUS_BUFFER_TOO_SMALL},
	             {16, NT_STATUS_NOT_FOUND},
	             {32, NT_STATUS_OBJECT_NAME_NOT_FOUND},
	             {50, NT_STATUS_ACCESS_DENIED},
	             {51, NT_STATUS_NETWORK_BUSY},
	             {65, NT_STATUS_INVALID_PARAMETER},
	             {68, NT_STATUS_ERROR_DS_OBJ_STRING_NAME_EXISTS},
	             {80, NT_STATUS_UNSUCCESSFUL}};
	for (const auto &c : cases)
		EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_vrx_err_to_ntstatus(c.code), c.status)) << c.code;
}

TEST(HelperMaps, AttributeInFilter)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct vrx_parse_tree *t1 = vrx_parse_tree(mem, "(&(cn=x)(!(Member=*)))");
	struct vrx_parse_tree *t2 = vrx_parse_tree(mem, "(|(x=1)(MEMBER=y))");
	struct vrx_parse_tree *t3 = vrx_parse_tree(mem, "(member:1.2.840.113556.1.4.1941:=y)");
	// The first filter names Member just once, in a negated presence test, and that is not counted
	// as a use of the attribute.
	EXPECT_FALSE(dsdb_attr_in_parse_tree(t1, "member"));
	// Names are compared without regard to case, and the search goes down into the branches of an
	// OR.
	EXPECT_TRUE(dsdb_attr_in_parse_tree(t2, "member"));
	// An extended match with a rule OID counts as a use too.
	EXPECT_TRUE(dsdb_attr_in_parse_tree(t3, "member"));
	const char *list[] = {"cn", "Member", nullptr};
	EXPECT_TRUE(is_attr_in_list(list, "MEMBER"));
	// Whole names are compared: Member in the list doesn't match the longer memberOf.
	EXPECT_FALSE(is_attr_in_list(list, "memberOf"));
	// Lengths are given by hand since the first value has a NUL inside. It ends the comparison
	// there, so the five bytes equal abc; ABCx sorts after the text and AB before it.
	struct vrx_val v5 = {(uint8_t *)"ABC\0x", 5}, v4 = {(uint8_t *)"ABCx", 4}, v2 = {(uint8_t *)"AB", 2};
	EXPECT_EQ(samdb_vrx_val_case_cmp("abc", &v5), 0);
	EXPECT_LT(samdb_vrx_val_case_cmp("abc", &v4), 0);
	EXPECT_EQ(samdb_vrx_val_case_cmp("abc", &v2), 1);
	// These tests have no fixture to free the pool, which owns the three parse trees.
	hpool_free(mem);
}

} // namespace
