// The SAM account checks, the user information of an entry and the
// successful-logon accounting, against a fixture database.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "auth4_sam/sam_fixture.h"
#include "common/free_watch.h"

namespace {

using auth4_test::kDay;
using auth4_test::now_nt;

class Auth4Account : public auth4_test::SamFixture {};

std::string bytes(size_t n, uint8_t v)
{
	return std::string(n, (char)v);
}

TEST_F(Auth4Account, Rules)
{
	const std::string old_pw = std::to_string(now_nt() - 50 * kDay);
	struct {
		const char *name;
		sam_test::attrs_t attrs;
		const char *workstation;
		uint32_t logon_parameters;
		bool password_change;
		NTSTATUS want;
	} rows[] = {
	        {"plain", {}, nullptr, 0, false, NT_STATUS_OK},
	        {"disabled", {{"userAccountControl", {"514"}}}, nullptr, 0, false, NT_STATUS_ACCOUNT_DISABLED},
	        {"locked",
	         {{"msDS-User-Account-Control-Computed", {"16"}}},
	         nullptr,
	         0,
	         false,
	         NT_STATUS_ACCOUNT_LOCKED_OUT},
	        // The lock comes before an expired password.
	        {"lockedexp",
	         {{"msDS-User-Account-Control-Computed", {"16"}}, {"pwdLastSet", {old_pw}}},
	         nullptr,
	         0,
	         false,
	         NT_STATUS_ACCOUNT_LOCKED_OUT},
	        {"expired", {{"accountExpires", {"1"}}}, nullptr, 0, false, NT_STATUS_ACCOUNT_EXPIRED},
	        {"mustchange", {{"pwdLastSet", {"0"}}}, nullptr, 0, false, NT_STATUS_PASSWORD_MUST_CHANGE},
	        {"mustchange2", {{"pwdLastSet", {"0"}}}, nullptr, 0, true, NT_STATUS_OK},
	        {"pwexpired", {{"pwdLastSet", {old_pw}}}, nullptr, 0, false, NT_STATUS_PASSWORD_EXPIRED},
	        {"noexpire",
	         {{"pwdLastSet", {old_pw}}, {"userAccountControl", {"66048"}}},
	         nullptr,
	         0,
	         false,
	         NT_STATUS_OK},
	        // Workstation lists: empty items skipped, any case, blanks kept.
	        {"ws1", {{"userWorkstations", {"WS1,,ws2"}}}, "WS2", 0, false, NT_STATUS_OK},
	        {"ws2", {{"userWorkstations", {"WS1, WS3"}}}, "WS3", 0, false, NT_STATUS_INVALID_WORKSTATION},
	        {"ws3", {{"userWorkstations", {"WS1"}}}, nullptr, 0, false, NT_STATUS_OK},
	        {"hours0", {{"logonHours", {bytes(21, 0)}}}, nullptr, 0, false, NT_STATUS_INVALID_LOGON_HOURS},
	        {"hoursall", {{"logonHours", {bytes(21, 0xff)}}}, nullptr, 0, false, NT_STATUS_OK},
	        {"hours20", {{"logonHours", {bytes(20, 0xff)}}}, nullptr, 0, false, NT_STATUS_INVALID_LOGON_HOURS},
	        {"hours22", {{"logonHours", {bytes(22, 0xff)}}}, nullptr, 0, false, NT_STATUS_INVALID_LOGON_HOURS},
	        {"domtrust",
	         {{"userAccountControl", {"2048"}}},
	         nullptr,
	         0x820,
	         false,
	         NT_STATUS_NOLOGON_INTERDOMAIN_TRUST_ACCOUNT},
	        {"svrtrust",
	         {{"userAccountControl", {"8192"}}},
	         nullptr,
	         0,
	         false,
	         NT_STATUS_NOLOGON_SERVER_TRUST_ACCOUNT},
	        {"svrtrust2", {{"userAccountControl", {"8192"}}}, nullptr, 0x20, false, NT_STATUS_OK},
	        {"wstrust",
	         {{"userAccountControl", {"4096"}}},
	         nullptr,
	         0x20,
	         false,
	         NT_STATUS_NOLOGON_WORKSTATION_TRUST_ACCOUNT},
	        {"wstrust2", {{"userAccountControl", {"4096"}}}, nullptr, 0x800, false, NT_STATUS_OK},
	};
	uint32_t rid = 1100;
	for (const auto &r : rows) {
		struct vrx_message *m = read(user(r.name, rid++, r.attrs));
		ASSERT_NE(m, nullptr);
		NTSTATUS st = authsam_account_ok(mem, vrx, r.logon_parameters, dn(auth4_test::kDomainDn), m,
		                                 r.workstation, r.name, false, r.password_change);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(r.want)) << r.name << ": " << nt_errstr(st);
	}
}

// Run in a child under faketime: the account is allowed exactly at the
// hour given in AUTH4_HOUR of the 168-hour week and refused with that one
// bit cleared.
TEST_F(Auth4Account, LogonHoursProbe)
{
	const char *hour = getenv("AUTH4_HOUR");
	if (hour == nullptr) {
		GTEST_SKIP() << "run by LogonHoursAtWeekEdges";
	}
	int n = atoi(hour);
	std::string only(21, '\0'), all_but(21, '\xff');
	only[n / 8] = (char)(1 << (n % 8));
	all_but[n / 8] = (char)~(1 << (n % 8));
	struct vrx_message *yes = read(user("yes", 1200, {{"logonHours", {only}}}));
	struct vrx_message *no = read(user("no", 1201, {{"logonHours", {all_but}}}));
	EXPECT_TRUE(NT_STATUS_IS_OK(
	        authsam_account_ok(mem, vrx, 0, dn(auth4_test::kDomainDn), yes, nullptr, "yes", false, false)));
	EXPECT_EQ(NT_STATUS_V(
	                  authsam_account_ok(mem, vrx, 0, dn(auth4_test::kDomainDn), no, nullptr, "no", false, false)),
	          NT_STATUS_V(NT_STATUS_INVALID_LOGON_HOURS));
}

TEST_F(Auth4Account, LogonHoursAtWeekEdges)
{
	if (free_watch::available()) {
		// the preloaded clock looks its symbols up while the sanitizer's
		// allocator is still starting, and the child never gets going
		GTEST_SKIP() << "faketime cannot run under the address sanitizer";
	}
	if (system("command -v faketime >/dev/null 2>&1") != 0) {
		GTEST_SKIP() << "faketime not installed";
	}
	// 2026-12-27 is a Sunday: hour 0 of the week; the Saturday before
	// ends it with hour 167.
	struct {
		const char *when;
		int hour;
	} rows[] = {{"2026-12-27 00:30:00", 0}, {"2026-12-26 23:30:00", 167}, {"2026-12-28 13:05:00", 37}};
	for (const auto &r : rows) {
		std::string cmd = std::string("TZ=UTC AUTH4_HOUR=") + std::to_string(r.hour) + " faketime '" + r.when +
		                  "' /proc/" + std::to_string(getpid()) +
		                  "/exe --gtest_filter=Auth4Account.LogonHoursProbe >/dev/null 2>&1";
		EXPECT_EQ(system(cmd.c_str()), 0) << r.when;
	}
}

TEST_F(Auth4Account, UserInfoOfAnEntry)
{
	add(std::string("CN=g1,CN=Users,") + auth4_test::kDomainDn,
	    {{"objectClass", {"group"}}, {"objectSid", {sid("S-1-5-21-1-2-3-1500")}}, {"groupType", {"-2147483646"}}});
	std::string dnw = user("ws$", 1300,
	                       {{"userAccountControl", {"4096"}},
	                        {"msDS-User-Account-Control-Computed", {"67108864"}},
	                        {"displayName", {"Workstation"}},
	                        {"logonCount", {"7"}}});
	struct vrx_message *m = read(dnw);
	DATA_BLOB key = data_blob_const("0123456789abcdef", 16);
	struct auth_user_info_dc *dc = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(authsam_make_user_info_dc(mem, vrx, "SERVER", "EXAMPLE", dn(auth4_test::kDomainDn),
	                                                      m, key, data_blob_null, &dc)));
	ASSERT_GE(dc->num_sids, 3u);
	char buf[128];
	dom_sid_string_buf(&dc->sids[0], buf, sizeof(buf));
	EXPECT_STREQ(buf, "S-1-5-21-1-2-3-1300");
	dom_sid_string_buf(&dc->sids[1], buf, sizeof(buf));
	EXPECT_STREQ(buf, "S-1-5-21-1-2-3-513");
	// A read-only controller's account gets the RODC group last.
	dom_sid_string_buf(&dc->sids[dc->num_sids - 1], buf, sizeof(buf));
	EXPECT_STREQ(buf, "S-1-5-21-1-2-3-498");
	EXPECT_STREQ(dc->info->account_name, "ws$");
	EXPECT_STREQ(dc->info->domain_name, "EXAMPLE");
	EXPECT_STREQ(dc->info->full_name, "Workstation");
	EXPECT_STREQ(dc->info->home_drive, "");
	EXPECT_STREQ(dc->info->logon_server, "SERVER");
	EXPECT_EQ(dc->info->logon_count, 7);
	EXPECT_TRUE(dc->info->authenticated);
	EXPECT_EQ(dc->user_session_key.length, 16u);
	EXPECT_NE(dc->user_session_key.data, key.data);
	EXPECT_EQ(dc->lm_session_key.length, 0u);

	// A server trust account gets Enterprise Domain Controllers.
	m = read(user("dc$", 1301, {{"userAccountControl", {"8192"}}}));
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        authsam_make_user_info_dc(mem, vrx, "SERVER", "EXAMPLE", dn(auth4_test::kDomainDn), m, key, key, &dc)));
	dom_sid_string_buf(&dc->sids[dc->num_sids - 1], buf, sizeof(buf));
	EXPECT_STREQ(buf, "S-1-5-9");

	// Counts past the record's 16 bits show as its most, not as their low bits.
	m = read(user("busy", 1302, {{"logonCount", {"70000"}}, {"badPwdCount", {"65537"}}}));
	ASSERT_TRUE(NT_STATUS_IS_OK(authsam_make_user_info_dc(mem, vrx, "SERVER", "EXAMPLE", dn(auth4_test::kDomainDn),
	                                                      m, key, data_blob_null, &dc)));
	EXPECT_EQ(dc->info->logon_count, UINT16_MAX);
	EXPECT_EQ(dc->info->bad_password_count, UINT16_MAX);

	// By DN, without keys.
	ASSERT_TRUE(NT_STATUS_IS_OK(authsam_get_user_info_dc_principal(mem, lp, vrx, nullptr, dn(dnw.c_str()), &dc)));
	EXPECT_STREQ(dc->info->account_name, "ws$");
	EXPECT_EQ(dc->user_session_key.length, 0u);
	std::string missing = std::string("CN=nobody,CN=Users,") + auth4_test::kDomainDn;
	EXPECT_EQ(NT_STATUS_V(authsam_get_user_info_dc_principal(mem, lp, vrx, nullptr, dn(missing.c_str()), &dc)),
	          NT_STATUS_V(NT_STATUS_NO_SUCH_USER));
	EXPECT_EQ(NT_STATUS_V(authsam_get_user_info_dc_principal(mem, lp, vrx, nullptr, nullptr, &dc)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
}

// An entry the caller did not pass is a refusal, not a read through NULL.
TEST_F(Auth4Account, MissingEntryIsRefused)
{
	EXPECT_EQ(NT_STATUS_V(authsam_account_ok(mem, vrx, 0, dn(auth4_test::kDomainDn), nullptr, nullptr, "none",
	                                         false, false)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	struct auth_user_info_dc *dc = nullptr;
	DATA_BLOB key = data_blob_null;
	EXPECT_EQ(NT_STATUS_V(authsam_make_user_info_dc(mem, vrx, "SERVER", "EXAMPLE", dn(auth4_test::kDomainDn),
	                                                nullptr, key, key, &dc)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(dc, nullptr);
}

TEST_F(Auth4Account, SuccessAccounting)
{
	struct {
		const char *name;
		sam_test::attrs_t attrs;
		bool interactive;
		bool writes_last_logon;
	} rows[] = {
	        {"first", {}, false, true},
	        {"net", {{"lastLogon", {"5"}}}, false, false},
	        {"inter", {{"lastLogon", {"5"}}}, true, true},
	        {"badcount", {{"lastLogon", {"5"}}, {"badPwdCount", {"2"}}}, false, true},
	};
	uint32_t rid = 1400;
	for (const auto &r : rows) {
		std::string d = user(r.name, rid++, r.attrs);
		ASSERT_TRUE(NT_STATUS_IS_OK(
		        authsam_logon_success_accounting(vrx, read(d), dn(auth4_test::kDomainDn), r.interactive)))
		        << r.name;
		struct vrx_message *after = read(d);
		uint64_t ll = vrx_msg_find_attr_as_uint64(after, "lastLogon", 0);
		EXPECT_EQ(ll > 5, r.writes_last_logon) << r.name;
		EXPECT_EQ(vrx_msg_find_attr_as_int(after, "badPwdCount", 0), 0) << r.name;
		// Default sync interval: a timestamp never set is written now.
		EXPECT_GT(vrx_msg_find_attr_as_uint64(after, "lastLogonTimestamp", 0), now_nt() - kDay) << r.name;
	}

	// Interval 0 never touches the timestamp; under the default one that is
	// younger than 9 days stays, one older than 14 is rewritten, whatever
	// the draw.
	std::string d = user("recent", 1450, {{"lastLogonTimestamp", {std::to_string(now_nt() - 8 * kDay)}}});
	std::string z = user("zero", 1451, {{"lastLogonTimestamp", {"1"}}});
	std::string old = user("old", 1452, {{"lastLogonTimestamp", {std::to_string(now_nt() - 15 * kDay)}}});
	uint64_t before = vrx_msg_find_attr_as_uint64(read(d), "lastLogonTimestamp", 0);
	ASSERT_TRUE(NT_STATUS_IS_OK(authsam_logon_success_accounting(vrx, read(d), dn(auth4_test::kDomainDn), false)));
	EXPECT_EQ(vrx_msg_find_attr_as_uint64(read(d), "lastLogonTimestamp", 0), before);
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(authsam_logon_success_accounting(vrx, read(old), dn(auth4_test::kDomainDn), false)));
	EXPECT_GT(vrx_msg_find_attr_as_uint64(read(old), "lastLogonTimestamp", 0), now_nt() - kDay);
	struct vrx_message *mod = msg(auth4_test::kDomainDn, {{"msDS-LogonTimeSyncInterval", {"0"}}});
	ASSERT_EQ(dsdb_replace(vrx, mod, 0), VRX_SUCCESS);
	ASSERT_TRUE(NT_STATUS_IS_OK(authsam_logon_success_accounting(vrx, read(z), dn(auth4_test::kDomainDn), true)));
	EXPECT_EQ(vrx_msg_find_attr_as_uint64(read(z), "lastLogonTimestamp", 0), 1u);

	// A domain that cannot be read is reported as such, not as no memory.
	std::string lost = std::string("DC=gone,") + auth4_test::kDomainDn;
	EXPECT_EQ(NT_STATUS_V(authsam_logon_success_accounting(vrx, read(z), dn(lost.c_str()), true)),
	          NT_STATUS_V(NT_STATUS_INTERNAL_DB_CORRUPTION));
}

} // namespace
