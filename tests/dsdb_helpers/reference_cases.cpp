// The SAM account-flag reader and the access check on a DN against values
// made by an independent implementation (impacket's samr constants and a
// security descriptor built with its ldaptypes).
#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/security.h>

#include "common/command.h"
#include "dsdb_helpers/db_fixture.h"

namespace {

class HelpersReference : public dsdb_test::DbFixture {};

std::string unhex(const std::string &hex)
{
	std::string out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2) {
		out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
	}
	return out;
}

TEST_F(HelpersReference, AccountFlagsMatchTheSamConstants)
{
	std::istringstream ref(korvi::test::python_output("tests/dsdb_helpers/helpers_reference.py", "flags"));
	unsigned uf = 0, acb = 0, rows = 0;
	while (ref >> uf >> acb) {
		struct vrx_message *m = msg("CN=u,DC=x", {{"userAccountControl", {std::to_string(uf)}}});
		EXPECT_EQ(samdb_result_acct_flags(m, nullptr), acb) << "userAccountControl " << uf;
		rows++;
	}
	EXPECT_GT(rows, 15u);
}

TEST_F(HelpersReference, ObjectAcesDecideByPropertySet)
{
	const char *set = "4c164200-20c0-11d0-a768-00aa006e0529";
	std::string sd =
	        unhex(korvi::test::python_output("tests/dsdb_helpers/helpers_reference.py", std::string("sd ") + set));
	ASSERT_FALSE(sd.empty());
	add("DC=x", {{"objectClass", {"domain"}}});
	add("CN=a,DC=x", {{"objectClass", {"user"}}, {"nTSecurityDescriptor", {sd}}});
	struct security_token *token = security_token_initialise(mem);
	token->sids = hpool_array(token, struct dom_sid, 1);
	ASSERT_TRUE(dom_sid_parse("S-1-1-0", &token->sids[0]));
	token->num_sids = 1;
	// reading the set is allowed; writing it is denied by the ACE before
	EXPECT_EQ(dsdb_check_access_on_dn(vrx, mem, dn("CN=a,DC=x"), token, 0x10, set), 0);
	EXPECT_EQ(dsdb_check_access_on_dn(vrx, mem, dn("CN=a,DC=x"), token, 0x20, set), 50);
	// object ACEs of that set grant nothing for another set or for none
	EXPECT_EQ(
	        dsdb_check_access_on_dn(vrx, mem, dn("CN=a,DC=x"), token, 0x10, "bf967a86-0de6-11d0-a285-00aa003049e2"),
	        50);
	EXPECT_EQ(dsdb_check_access_on_dn(vrx, mem, dn("CN=a,DC=x"), token, 0x10, nullptr), 50);
}

} // namespace
