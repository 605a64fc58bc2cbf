// Nested group expansion, account, group and alias creation, group members
// and RID lookups against a real database.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/dsdb_sam.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"
#include "dsdb/groups.h"
#include "dsdb_sam/sam_fixture.h"

namespace {

// Runs the group functions against a database that the fixture builds anew for each test, and
// compares SIDs, DNs, stored attributes and status codes with fixed expectations. The helpers
// write group records whose memberOf values are extended DNs, and a walk gets from such a SID to
// the stored object through the fixture's search hook. Nested expansion is driven through two
// entry points, one taking DN text and one taking a SID, and the helper for the second checks its
// list against the first. Two tests repeat the work with allocations failing at chosen points and
// check what is left behind.
class Groups : public sam_test::SamFixture {
protected:
	// Computed at each call because base_dn is set in SetUp, after the object is constructed.
	std::string users() { return "CN=Users," + base_dn; }
	// Group name -> SID; memberOf values carry the SIDs of the groups.
	void group(const char *name, const char *sid, const char *group_type,
	           const std::vector<std::pair<const char *, const char *>> &member_of)
	{
		// The groups named here need not be stored yet: loop_graph writes A with a memberOf value
		// for B before B exists.
		std::vector<std::string> of;
		for (const auto &m : member_of)
			of.push_back(ext(m.second, std::string("CN=") + m.first + "," + users()));
		sam_test::attrs_t attrs = {{"objectClass", {"group"}},
		                           {"sAMAccountName", {name}},
		                           {"objectSid", {sam_test::sid_bytes(sid)}},
		                           {"groupType", {group_type}}};
		// A group without parents gets no memberOf attribute at all, where msg() would otherwise
		// add an element holding no values.
		if (!of.empty())
			attrs.push_back({"memberOf", of});
		add(std::string("CN=") + name + "," + users(), attrs);
	}
	std::vector<std::string> expand(const std::string &value, bool only_childs, const char *filter,
	                                NTSTATUS expect = NT_STATUS_OK)
	{
		// The value points into the caller's string without copying it, and its length leaves out
		// the terminator.
		struct vrx_val v = {(uint8_t *)value.data(), (uint32_t)value.size()};
		struct dom_sid *sids = nullptr;
		// The count starts at a wrong number on purpose. A call that finds nothing must set it to
		// 0 itself, or the loop below would read 77 entries from a null array.
		unsigned int n = 77;
		NTSTATUS st = dsdb_expand_nested_groups(vrx, &v, only_childs, filter, mem, &sids, &n);
		EXPECT_TRUE(NT_STATUS_EQUAL(st, expect)) << nt_errstr(st);
		std::vector<std::string> out;
		// The status is part of the loop condition, so after an expected error the result is empty
		// and neither sids nor n is read.
		for (unsigned int i = 0; NT_STATUS_IS_OK(st) && i < n; i++)
			out.push_back(sid_str(&sids[i]));
		return out;
	}
	// The walk from "<SID=sid>" made as a DN, checked against the text's.
	std::vector<std::string> expand_sid(const char *text, bool only_childs, const char *filter)
	{
		struct dom_sid sid;
		EXPECT_TRUE(dom_sid_parse(text, &sid));
		struct dom_sid *sids = nullptr;
		unsigned int n = 77;
		// The SID goes in as a struct, with no DN text made by the test; the count again starts at
		// 77 to show that it is reset.
		NTSTATUS st = korvi::dsdb::expand_groups_of_sid(vrx, &sid, only_childs, filter, mem, &sids, &n);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		std::vector<std::string> out;
		for (unsigned int i = 0; NT_STATUS_IS_OK(st) && i < n; i++)
			out.push_back(sid_str(&sids[i]));
		// Each call also runs the text walk from the same SID. The lists must agree in order as
		// well as in content, and since expand() expects success here, this helper suits only
		// starts that do not fail.
		EXPECT_EQ(out, expand("<SID=" + std::string(text) + ">", only_childs, filter)) << text;
		return out;
	}
	// Gives the value of the first component as stored in the DN, without escaping. The string is
	// built from the length, so it does not depend on a terminator. The DN must have at least one
	// component.
	std::string rdn_of(struct vrx_dn *d)
	{
		const struct vrx_val *v = vrx_dn_get_rdn_val(d);
		return std::string((const char *)v->data, v->length);
	}
	void loop_graph();
	unsigned count(const char *filter)
	{
		struct vrx_result *res = nullptr;
		// The filter is passed as an argument to "%s", so a percent sign in it is not taken as a
		// format. A failed search returns 0 but also records a test failure, so an expected count
		// of 0 cannot hide it.
		EXPECT_EQ(vrx_search(vrx, mem, &res, dn(base_dn.c_str()), VRX_SCOPE_SUBTREE, nullptr, "%s", filter), 0);
		return res != nullptr ? res->count : 0;
	}
};

// As a signed 32-bit number this is 0x80000002, so it differs from DISTRIBUTION, which is 2, only
// in the top bit. The filter in the walk tests compares the whole value, which is how C drops out.
constexpr const char *SEC_GLOBAL = "-2147483646";
constexpr const char *DISTRIBUTION = "2";
// All five SIDs lie in the fixture's domain S-1-5-21-1-2-3 and differ only in the last number.
constexpr const char *A = "S-1-5-21-1-2-3-2001", *B = "S-1-5-21-1-2-3-2002", *C = "S-1-5-21-1-2-3-2003",
                     *D = "S-1-5-21-1-2-3-2004", *U = "S-1-5-21-1-2-3-1500";

// A and B are members of each other; C does not match a security-group
// filter and D is reachable only through C; the user U is in C and A.
void Groups::loop_graph()
{
	group("A", A, SEC_GLOBAL, {{"B", B}});
	group("B", B, SEC_GLOBAL, {{"A", A}});
	group("D", D, SEC_GLOBAL, {});
	group("C", C, DISTRIBUTION, {{"D", D}});
	// C is listed before A, and the unfiltered results depend on that order. The entry brings its
	// own objectSid and has no sAMAccountName, so the fixture's add hook leaves it as it is.
	add("CN=u," + users(), {{"objectClass", {"user"}},
	                        {"objectSid", {sam_test::sid_bytes(U)}},
	                        {"memberOf", {ext(C, "CN=C," + users()), ext(A, "CN=A," + users())}}});
}

TEST_F(Groups, NestedLoopFilterAndForeignPrincipal)
{
	loop_graph();
	const std::string start = "<SID=" + std::string(U) + ">";
	using v = std::vector<std::string>;
	// The walk meets C first, but its groupType of 2 fails the filter, so C is not collected and D
	// behind it is not reached. A passes, then B through A. B leads back to A, which is already in
	// the list, and the walk ends.
	EXPECT_EQ(expand(start, true, "(groupType=-2147483646)"), (v{A, B}));
	// Without a filter, depth first in stored order, each SID once.
	EXPECT_EQ(expand(start, true, nullptr), (v{C, D, A, B}));
	// With the flag clear the starting object is itself collected.
	EXPECT_EQ(expand(ext(U, "CN=u," + users()), false, nullptr), (v{U, C, D, A, B}));

	// A SID of another domain: its foreign security principal's groups,
	// never the SID itself.
	const char *foreign = "S-1-5-21-9-9-9-500";
	// The principal is named by the SID text itself. The fixture makes no
	// ForeignSecurityPrincipals container, so the entry is added without a parent entry.
	add("CN=" + std::string(foreign) + ",CN=ForeignSecurityPrincipals," + base_dn,
	    {{"objectClass", {"foreignSecurityPrincipal"}},
	     {"objectSID", {foreign}},
	     {"memberOf", {ext(B, "CN=B," + users())}}});
	// The principal names only B, B names A, and A names B again, which gives B and then A. The
	// starting SID stays out because the flag is set.
	EXPECT_EQ(expand("<SID=" + std::string(foreign) + ">", true, nullptr), (v{B, A}));
	// A SID with no stored object is no error: the status is success and the list is empty.
	EXPECT_EQ(expand("<SID=S-1-5-21-9-9-9-501>", true, nullptr), (v{}));

	// Started from the SID itself, the walk finds what the text finds: the
	// object's groups, a foreign principal's, none for a SID not stored.
	EXPECT_EQ(expand_sid(U, true, "(groupType=-2147483646)"), (v{A, B}));
	EXPECT_EQ(expand_sid(U, true, nullptr), (v{C, D, A, B}));
	EXPECT_EQ(expand_sid(U, false, nullptr), (v{U, C, D, A, B}));
	EXPECT_EQ(expand_sid(foreign, true, nullptr), (v{B, A}));
	EXPECT_EQ(expand_sid("S-1-5-21-9-9-9-501", true, nullptr), (v{}));
	// A long SID with 14 sub-authorities, 2 to 15, is handled like the short unknown one: success
	// and an empty list.
	EXPECT_EQ(expand_sid("S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true, nullptr), (v{}));
	struct dom_sid u;
	ASSERT_TRUE(dom_sid_parse(U, &u));
	struct dom_sid *sids = nullptr;
	unsigned int n = 0;
	// A null database is refused with its own status even though the SID is valid.
	EXPECT_TRUE(NT_STATUS_EQUAL(korvi::dsdb::expand_groups_of_sid(nullptr, &u, true, nullptr, mem, &sids, &n),
	                            NT_STATUS_INVALID_SYSTEM_SERVICE));
}

TEST_F(Groups, ExpansionUnderAllocationFailure)
{
	// The graph of the walk test: a loop, a filtered-out branch, a foreign
	// principal. A failed allocation anywhere in the walk, the database's
	// searches included, must end in an error, never in a shorter list.
	loop_graph();
	const char *foreign = "S-1-5-21-9-9-9-500";
	add("CN=" + std::string(foreign) + ",CN=ForeignSecurityPrincipals," + base_dn,
	    {{"objectClass", {"foreignSecurityPrincipal"}},
	     {"objectSID", {foreign}},
	     {"memberOf", {ext(B, "CN=B," + users())}}});
	using v = std::vector<std::string>;
	// Each case holds the starting SID, the entry point to use, the flag, the filter and the full
	// list expected. Two cases go through the text form and two through the SID form, over the
	// same graph.
	struct walk_case {
		const char *start;
		bool by_sid, only_childs;
		const char *filter;
		v want;
	} cases[] = {
	        {U, false, true, "(groupType=-2147483646)", {A, B}},
	        {foreign, false, true, nullptr, {B, A}},
	        {U, true, false, nullptr, {U, C, D, A, B}},
	        {foreign, true, true, nullptr, {B, A}},
	};
	for (const walk_case &c : cases) {
		SCOPED_TRACE(std::string(c.start) + (c.by_sid ? " by SID" : " by text"));
		// The operation below captures this string by reference and points a value into it, so it
		// has to live until the failure runs are over.
		const std::string text = "<SID=" + std::string(c.start) + ">";
		struct dom_sid start;
		ASSERT_TRUE(dom_sid_parse(c.start, &start));
		struct dom_sid *sids = nullptr;
		unsigned int n = 0;
		// The operation is repeated, so it first drops the results of the run before. A pointer
		// left over from an earlier run could otherwise reach the hpool_free in the error branch.
		auto op = [&](HPOOL_CTX *ctx) {
			sids = nullptr;
			n = 0;
			struct vrx_val val = {(uint8_t *)text.data(), (uint32_t)text.size()};
			NTSTATUS st = c.by_sid ? korvi::dsdb::expand_groups_of_sid(vrx, &start, c.only_childs, c.filter,
			                                                           ctx, &sids, &n)
			                       : dsdb_expand_nested_groups(vrx, &val, c.only_childs, c.filter, ctx,
			                                                   &sids, &n);
			if (!NT_STATUS_IS_OK(st)) {
				// What was appended stays the caller's, on its context.
				hpool_free(sids);
				return false;
			}
			return true;
		};
		// Compares the whole list in order, so a branch lost to a swallowed error shows up as a
		// difference even though the status was success.
		auto check = [&](HPOOL_CTX *) {
			v got;
			for (unsigned int i = 0; i < n; i++)
				got.push_back(sid_str(&sids[i]));
			EXPECT_EQ(got, c.want);
		};
		// The record cache and the debug log go on without memory, so a
		// walk may succeed after a failure: then its list must be whole.
		korvi::test::alloc_fail_options opts;
		opts.success_after_failure_ok = true;
		EXPECT_GT(korvi::test::run_alloc_failures(op, check, opts), 0u);
	}
}

TEST_F(Groups, ExpansionInputs)
{
	// No SID component: nothing added, the count reset for a null array.
	EXPECT_EQ(expand("CN=u," + users(), true, nullptr), std::vector<std::string>{});
	// Text that does not parse as a DN is reported as corruption of the database, since such
	// values normally come from stored attributes.
	expand("not a dn", true, nullptr, NT_STATUS_INTERNAL_DB_CORRUPTION);
	// A SID component that does not decode gives the decoder's status.
	expand("<SID=>;CN=u,DC=example,DC=com", true, nullptr, NT_STATUS_BUFFER_TOO_SMALL);
	// The length 13 counts the text without its terminator: 5 for "<SID=", 7 for the SID and 1 for
	// the closing bracket. The DN is well formed, so the status below can only come from the null
	// database.
	struct vrx_val v = {(uint8_t *)"<SID=S-1-5-1>", 13};
	struct dom_sid *sids = nullptr;
	unsigned int n = 0;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_expand_nested_groups(nullptr, &v, true, nullptr, mem, &sids, &n),
	                            NT_STATUS_INVALID_SYSTEM_SERVICE));
}

TEST_F(Groups, AccountKinds)
{
	// The last four fields are filled for accepted rows only. In refused rows they stay null, and
	// the loop moves on before it reads them.
	struct row {
		const char *name;
		uint32_t flags;
		NTSTATUS status;
		const char *container = nullptr;
		const char *cn = nullptr;
		const char *object_class = nullptr;
		const char *uac = nullptr;
	};
	// For machine accounts the trailing $ is required and is dropped from the CN, while
	// sAMAccountName keeps it: "host1$" becomes CN=host1. The flags must be exactly one of the
	// three accepted kinds, so adding ACB_PWNOEXP to ACB_NORMAL is refused. The userAccountControl
	// numbers share the low part 34: 512 + 34 is 546, 4096 + 34 is 4130 and 8192 + 34 is 8226.
	const row rows[] = {
	        {"jdoe", ACB_NORMAL, NT_STATUS_OK, "CN=Users", "jdoe", "user", "546"},
	        {"host1$", ACB_WSTRUST, NT_STATUS_OK, "CN=Computers", "host1", "computer", "4130"},
	        {"dc1$", ACB_SVRTRUST, NT_STATUS_OK, "OU=Domain Controllers", "dc1", "computer", "8226"},
	        {"host2", ACB_WSTRUST, NT_STATUS_UNSUCCESSFUL},
	        {"dc2", ACB_SVRTRUST, NT_STATUS_UNSUCCESSFUL},
	        {"x", ACB_NORMAL | ACB_PWNOEXP, NT_STATUS_INVALID_PARAMETER},
	        {"trust$", ACB_DOMTRUST, NT_STATUS_INVALID_PARAMETER},
	        {"x", 0, NT_STATUS_INVALID_PARAMETER},
	        {"", ACB_NORMAL, NT_STATUS_INVALID_PARAMETER},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct dom_sid *sid = nullptr;
		struct vrx_dn *out = nullptr;
		// No SID is forced, so the fixture's add hook assigns one from its counter.
		NTSTATUS st = dsdb_add_user(vrx, mem, r.name, r.flags, nullptr, &sid, &out);
		ASSERT_TRUE(NT_STATUS_EQUAL(st, r.status)) << nt_errstr(st);
		// A refused call must leave the DN result null, and there is no object to look at.
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_EQ(out, nullptr);
			continue;
		}
		EXPECT_EQ(std::string(vrx_dn_get_linearized(out)),
		          std::string("CN=") + r.cn + "," + r.container + "," + base_dn);
		struct vrx_message *m = nullptr;
		const char *attrs[] = {"sAMAccountName", "objectClass", "userAccountControl", "objectSid", nullptr};
		ASSERT_EQ(dsdb_search_one(vrx, mem, &m, out, VRX_SCOPE_BASE, attrs, 0, nullptr), 0);
		EXPECT_STREQ(vrx_msg_find_attr_as_string(m, "sAMAccountName", ""), r.name);
		EXPECT_STREQ(vrx_msg_find_attr_as_string(m, "objectClass", ""), r.object_class);
		EXPECT_STREQ(vrx_msg_find_attr_as_string(m, "userAccountControl", ""), r.uac);
		// The SID handed back must be the one in the database, not merely a valid one, so it is
		// compared with the stored value.
		struct dom_sid *stored = samdb_result_dom_sid(mem, m, "objectSid");
		ASSERT_NE(stored, nullptr);
		EXPECT_TRUE(dom_sid_equal(stored, sid));
	}
	// Nothing half-made by the refused rows.
	EXPECT_EQ(count("(objectClass=user)"), 1u);
	// The two machine accounts are missing from the user count above because their objectClass
	// does not include user.
	EXPECT_EQ(count("(objectClass=computer)"), 2u);
}

TEST_F(Groups, ExistingNamesAndForcedSid)
{
	struct dom_sid forced, *sid = nullptr;
	dom_sid_parse("S-1-5-21-1-2-3-4242", &forced);
	struct vrx_dn *out = nullptr;
	// With a forced SID the new entry already carries objectSid, so the fixture's add hook does
	// not draw one from its counter.
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_add_user(vrx, mem, "jdoe", ACB_NORMAL, &forced, &sid, &out)));
	EXPECT_EQ(sid_str(sid), "S-1-5-21-1-2-3-4242");
	struct vrx_dn *again = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_add_user(vrx, mem, "jdoe", ACB_NORMAL, nullptr, nullptr, &again),
	                            NT_STATUS_USER_EXISTS));
	EXPECT_EQ(again, nullptr);
	// The refused second creation left no other entry with this name.
	EXPECT_EQ(count("(sAMAccountName=jdoe)"), 1u);

	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_add_domain_group(vrx, mem, "staff", &sid, &out)));
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_add_domain_group(vrx, mem, "staff", &sid, &out), NT_STATUS_GROUP_EXISTS));
	// Users, groups and aliases share one set of account names. The status follows the kind being
	// created and not the kind already there: the existing "staff" is a group, yet the alias call
	// answers that the alias exists.
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_add_domain_alias(vrx, mem, "staff", &sid, &out), NT_STATUS_ALIAS_EXISTS));

	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_add_domain_alias(vrx, mem, "printers", &sid, &out)));
	struct vrx_message *m = nullptr;
	const char *attrs[] = {"groupType", "objectClass", nullptr};
	ASSERT_EQ(dsdb_search_one(vrx, mem, &m, out, VRX_SCOPE_BASE, attrs, 0, nullptr), 0);
	// This is 0x80000004 as a signed 32-bit number: the top bit of SEC_GLOBAL with 4 in place of
	// 2.
	EXPECT_STREQ(vrx_msg_find_attr_as_string(m, "groupType", ""), "-2147483644");
	EXPECT_STREQ(vrx_msg_find_attr_as_string(m, "objectClass", ""), "group");
}

TEST_F(Groups, NamesAreOneRdnValue)
{
	// Each name becomes exactly one object directly in its container.
	const char *names[] = {"a,CN=Computers", "x+sn=y", "b=c", "back\\slash", "#hash", "q\"uote;<>"};
	unsigned made = 0;
	for (const char *name : names) {
		SCOPED_TRACE(name);
		for (int kind = 0; kind < 3; kind++) {
			// The digit keeps the three objects made from one name apart, since the kinds share
			// their account names: "#hash" gives "#hash0", "#hash1" and "#hash2".
			std::string n = std::string(name) + std::to_string(kind);
			struct dom_sid *sid = nullptr;
			struct vrx_dn *out = nullptr;
			NTSTATUS st = kind == 0   ? dsdb_add_user(vrx, mem, n.c_str(), ACB_NORMAL, nullptr, &sid, &out)
			              : kind == 1 ? dsdb_add_domain_group(vrx, mem, n.c_str(), &sid, &out)
			                          : dsdb_add_domain_alias(vrx, mem, n.c_str(), &sid, &out);
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			made++;
			// Four components are the CN, CN=Users, DC=example and DC=com. Without escaping,
			// "a,CN=Computers0" would be split at its comma and give five.
			EXPECT_EQ(vrx_dn_get_comp_num(out), 4);
			EXPECT_EQ(rdn_of(out), n);
			struct vrx_dn *parent = vrx_dn_get_parent(mem, out);
			// The count alone would not notice a wrong container of the same depth, so the parent
			// is compared too.
			EXPECT_EQ(vrx_dn_compare(parent, dn(users().c_str())), 0);
			// Found again from its stored text.
			struct vrx_dn *back = dn(vrx_dn_get_linearized(out));
			// Parsing the linearized text again must give the raw name, which shows that the
			// escaping is undone without loss.
			EXPECT_EQ(rdn_of(back), n);
		}
	}
	// Six names in three kinds make 18 objects. The fixture's own entries have no sAMAccountName
	// and are not counted.
	EXPECT_EQ(count("(sAMAccountName=*)"), made);
	EXPECT_EQ(count("(objectClass=computer)"), 0u);
}

TEST_F(Groups, AddResultsMapToStatus)
{
	struct row {
		int result;
		NTSTATUS user, group, alias;
	};
	// The three kinds differ in two rows. An existing entry gives a status of its own for each
	// kind, and an unwilling server means access denied for a user but corruption for a group or
	// alias.
	const row rows[] = {
	        {VRX_ERR_ENTRY_ALREADY_EXISTS, NT_STATUS_USER_EXISTS, NT_STATUS_GROUP_EXISTS, NT_STATUS_ALIAS_EXISTS},
	        {VRX_ERR_INSUFFICIENT_ACCESS_RIGHTS, NT_STATUS_ACCESS_DENIED, NT_STATUS_ACCESS_DENIED,
	         NT_STATUS_ACCESS_DENIED},
	        {VRX_ERR_UNWILLING_TO_PERFORM, NT_STATUS_ACCESS_DENIED, NT_STATUS_INTERNAL_DB_CORRUPTION,
	         NT_STATUS_INTERNAL_DB_CORRUPTION},
	        {VRX_ERR_OPERATIONS_ERROR, NT_STATUS_INTERNAL_DB_CORRUPTION, NT_STATUS_INTERNAL_DB_CORRUPTION,
	         NT_STATUS_INTERNAL_DB_CORRUPTION},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.result);
		// Set after the fixture has added its own entries, because from here on the add hook ends
		// every add with this code. SetUp resets it for the next test.
		sam_test::state().add_result = r.result;
		struct dom_sid *sid = nullptr;
		struct vrx_dn *out = nullptr;
		EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_add_user(vrx, mem, "u", ACB_NORMAL, nullptr, &sid, &out), r.user));
		EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_add_domain_group(vrx, mem, "g", &sid, &out), r.group));
		EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_add_domain_alias(vrx, mem, "a", &sid, &out), r.alias));
		// None of the three calls may have set the DN. Nothing was stored either, which is why the
		// same names serve for each row.
		EXPECT_EQ(out, nullptr);
	}
}

TEST_F(Groups, MembersAndRids)
{
	// The middle value has no SID component and is skipped, so three values give two SIDs in
	// stored order. The members are not stored as objects in this test: their SIDs come from the
	// values alone.
	add("CN=g," + users(),
	    {{"objectClass", {"group"}},
	     {"member", {ext(U, "CN=u," + users()), "CN=nosid," + users(), ext(A, "CN=A," + users())}}});
	add("CN=empty," + users(), {{"objectClass", {"group"}}});
	struct dom_sid *members = nullptr;
	unsigned int n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_enum_group_mem(vrx, mem, dn(("CN=g," + users()).c_str()), &members, &n)));
	ASSERT_EQ(n, 2u);
	EXPECT_EQ(sid_str(&members[0]), U);
	EXPECT_EQ(sid_str(&members[1]), A);
	struct dom_sid dummy = {};
	// The pointer starts at a real struct so that the null below proves the call wrote it. An
	// empty group gives a null array and a count of 0.
	members = &dummy;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_enum_group_mem(vrx, mem, dn(("CN=empty," + users()).c_str()), &members, &n)));
	EXPECT_EQ(members, nullptr);
	EXPECT_EQ(n, 0u);
	// A group that does not exist is an error, unlike one without members.
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_enum_group_mem(vrx, mem, dn(("CN=none," + users()).c_str()), &members, &n),
	                            NT_STATUS_OBJECT_NAME_NOT_FOUND));

	add("CN=jdoe," + users(), {{"objectClass", {"user"}},
	                           {"objectSid", {sam_test::sid_bytes("S-1-5-21-1-2-3-1104")}},
	                           {"sAMAccountName", {"jdoe"}},
	                           {"sAMAccountType", {"805306368"}}});
	// The types stored in the two records are 0x30000000 and 0x10000000. The lookups below expect
	// SID_NAME_USER for the first and SID_NAME_DOM_GRP for the second.
	add("CN=admins," + users(), {{"objectClass", {"group"}},
	                             {"objectSid", {sam_test::sid_bytes("S-1-5-21-1-2-3-512")}},
	                             {"sAMAccountName", {"admins"}},
	                             {"sAMAccountType", {"268435456"}}});
	struct dom_sid domain;
	dom_sid_parse(sam_test::domain_sid_text, &domain);
	// Only the middle one is stored: the domain SID with 1104 appended is jdoe's SID. One hit
	// among three gives the "some unmapped" status.
	const uint32_t rids[] = {1103, 1104, 1105};
	const char **names = hpool_zero_array(mem, const char *, 3);
	// An unmapped RID leaves its name slot untouched while its type is set to unknown. A caller
	// must therefore clear the names first, as the zeroed array does for the third slot.
	names[0] = "kept";
	enum lsa_SidType types[3];
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_lookup_rids(vrx, mem, &domain, 3, rids, names, types), STATUS_SOME_UNMAPPED));
	EXPECT_STREQ(names[0], "kept");
	EXPECT_STREQ(names[1], "jdoe");
	EXPECT_EQ(names[2], nullptr);
	EXPECT_EQ(types[0], SID_NAME_UNKNOWN);
	EXPECT_EQ(types[1], SID_NAME_USER);
	EXPECT_EQ(types[2], SID_NAME_UNKNOWN);
	// The results follow the order of the RIDs passed in, so the group comes first here.
	const uint32_t both[] = {512, 1104};
	EXPECT_TRUE(NT_STATUS_IS_OK(dsdb_lookup_rids(vrx, mem, &domain, 2, both, names, types)));
	EXPECT_EQ(types[0], SID_NAME_DOM_GRP);
	// The count of 1 limits the call to 1103, which is not stored, so nothing is mapped.
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_lookup_rids(vrx, mem, &domain, 1, rids, names, types), NT_STATUS_NONE_MAPPED));
}

TEST_F(Groups, CreationUnderAllocationFailure)
{
	// One creation runs several thousand allocations through the database
	// stack, so past the first few hundred only every 13th is failed.
	for (int kind = 0; kind < 3; kind++) {
		SCOPED_TRACE(kind);
		bool fired = true;
		// Run n fails the nth allocation. The loop ends with the first run in which no failure
		// fired, meaning n has passed the number of allocations made. The steps are 1, 2 and so on
		// up to 400, then 413, 426 and onwards.
		for (long n = 1; fired; n += n < 400 ? 1 : 13) {
			// A fresh database each run: a failed allocation inside the
			// database's own transaction start leaves it unusable.
			std::string name = "n" + std::to_string(kind) + "x" + std::to_string(n);
			// fresh_db() overwrites the vrx member without freeing it, so the old handle has to go
			// first. The old file stays in the directory, which is why each run uses a new name
			// such as "n0x1.kvf".
			hpool_free(vrx);
			ASSERT_NO_FATAL_FAILURE(fresh_db((name + ".kvf").c_str()));
			// A separate top-level context, so that the block count below sees only what the call
			// left on it.
			HPOOL_CTX *ctx = hpool_new(nullptr);
			struct dom_sid *sid = nullptr;
			struct vrx_dn *out = nullptr;
			// Armed only after the database is built, so that n counts allocations of the creation
			// and not of the setup.
			korvi::hpool::test_fail_nth(n);
			NTSTATUS st = kind == 0 ? dsdb_add_user(vrx, ctx, name.c_str(), ACB_NORMAL, nullptr, &sid, &out)
			              : kind == 1 ? dsdb_add_domain_group(vrx, ctx, name.c_str(), &sid, &out)
			                          : dsdb_add_domain_alias(vrx, ctx, name.c_str(), &sid, &out);
			fired = korvi::hpool::test_fail_fired();
			// Disarmed before the checks, since they allocate themselves: count() searches the
			// database.
			korvi::hpool::test_fail_nth(0);
			if (NT_STATUS_IS_OK(st)) {
				// The database's caches and logging fall back without
				// memory, so a failed allocation there may still succeed.
				ASSERT_TRUE(sid != nullptr && out != nullptr);
			} else {
				// An error is acceptable only if a failure was really injected. Otherwise the
				// creation itself went wrong, and the status is printed.
				ASSERT_TRUE(fired) << nt_errstr(st);
				EXPECT_EQ(out, nullptr);
				// The one block is the context itself: a failed call must leave nothing allocated
				// on the caller's context.
				EXPECT_EQ(hpool_total_blocks(ctx), 1u) << "run " << n;
				// A group is made without a transaction, so it stays
				// when a step after its add fails.
				if (kind != 1) {
					// A user or alias whose creation failed must be gone from the database again.
					EXPECT_EQ(count(("(sAMAccountName=" + name + ")").c_str()), 0u)
					        << "run " << n << " " << nt_errstr(st);
				}
			}
			hpool_free(ctx);
			// Stops the test if the failure keeps firing, which would otherwise let the loop run
			// on without end.
			ASSERT_LT(n, 20000);
		}
	}
}

} // namespace
