// NT4 names of users, and the name mapping of logons, through the name
// cracking of a two-domain fixture database.

#include <gtest/gtest.h>

#include <korvi/auth4.h>
#include <korvi/status.h>

#include <string>

#include "auth4/auth4_internal.h"
#include "dsdb_crack/crack_fixture.h"

namespace {

class Auth4Crack : public crack_test::CrackFixture {};

TEST_F(Auth4Crack, ToNt4)
{
	const std::string jdoe = "CN=jdoe,CN=Users," + base_dn;
	struct {
		uint32_t offered;
		std::string name;
		NTSTATUS want;
		const char *domain, *account;
	} rows[] = {
	        {8, "jdoe@example.com", NT_STATUS_OK, "EXAMPLE", "jdoe"},
	        {1, jdoe, NT_STATUS_OK, "EXAMPLE", "jdoe"},
	        {2, "EXAMPLE\\jdoe", NT_STATUS_OK, "EXAMPLE", "jdoe"},
	        {8, "nobody@example.com", NT_STATUS_NO_SUCH_USER, nullptr, nullptr},
	        {2, "EXAMPLE\\nobody", NT_STATUS_NO_SUCH_USER, nullptr, nullptr},
	};
	for (const auto &r : rows) {
		const char *d = nullptr, *a = nullptr;
		NTSTATUS st = korvi::auth4::crack_to_nt4(vrx, mem, r.offered, r.name.c_str(), &d, &a);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.want)) << r.name << " " << nt_errstr(st);
		if (r.domain != nullptr && NT_STATUS_IS_OK(st)) {
			EXPECT_STREQ(d, r.domain);
			EXPECT_STREQ(a, r.account);
		}
	}
}

TEST_F(Auth4Crack, WrapperEdges)
{
	const char *d = nullptr, *a = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(crack_auto_name_to_nt4_name(mem, nullptr, lp, "", &d, &a)));
	EXPECT_STREQ(d, "");
	EXPECT_STREQ(a, "");
	ASSERT_TRUE(NT_STATUS_IS_OK(crack_name_to_nt4_name(mem, nullptr, lp, 8, nullptr, &d, &a)));
	EXPECT_STREQ(a, "");
	EXPECT_EQ(NT_STATUS_V(crack_auto_name_to_nt4_name(mem, nullptr, lp, "plainname", &d, &a)),
	          NT_STATUS_V(NT_STATUS_NO_SUCH_USER));
}

TEST_F(Auth4Crack, MapUserInfoThroughTheSam)
{
	struct {
		const char *account, *domain;
		NTSTATUS want;
		const char *mapped_domain, *mapped_account;
	} rows[] = {
	        // A principal name: domain and account from its NT4 form.
	        {"jdoe@example.com", "", NT_STATUS_OK, "EXAMPLE", "jdoe"},
	        {"nobody@example.com", "", NT_STATUS_NO_SUCH_USER, nullptr, nullptr},
	        // A known domain keeps its NetBIOS name; an unknown one maps to
	        // the default domain.
	        {"jdoe", "EXAMPLE", NT_STATUS_OK, "EXAMPLE", "jdoe"},
	        {"jdoe", "ELSEWHERE", NT_STATUS_OK, "DEFAULT", "jdoe"},
	};
	for (const auto &r : rows) {
		struct auth_usersupplied_info ui = {};
		ui.client_account_name = r.account;
		ui.client_domain_name = r.domain;
		struct auth_usersupplied_info *m = nullptr;
		NTSTATUS st = map_user_info(vrx, mem, "DEFAULT", &ui, &m);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.want)) << r.account << " " << nt_errstr(st);
		if (r.mapped_domain != nullptr && NT_STATUS_IS_OK(st)) {
			EXPECT_STREQ(m->mapped_domain_name, r.mapped_domain) << r.account;
			EXPECT_STREQ(m->mapped_account_name, r.mapped_account) << r.account;
		}
	}
}

} // namespace
