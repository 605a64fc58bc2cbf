// The identity-mapping daemon's authentication answer as a netlogon level-3
// validation.
#include <gtest/gtest.h>

#include <korvi/auth_sam_reply.h>
#include <korvi/hpool.h>
#include <korvi/security.h>
#include <korvi/util_time.h>
#include <korvi/xgclient.h>
#include <korvi/gen/ndr_netlogon.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"

#include <cstring>

namespace {

struct dom_sid sid(const char *s)
{
	struct dom_sid out {};
	EXPECT_TRUE(string_to_sid(&out, s));
	return out;
}

// The identity-mapping daemon's answer: user, primary group, a domain group,
// a builtin alias.
struct XgcAnswer : ::testing::Test {
	HPOOL_CTX *mem = nullptr;
	xgcSidWithAttr sids[4]{};
	xgcAuthUserInfo info{};
	char account[6] = "alice";
	char domain[6] = "KORVI";
	char server[4] = "DC1";
	char home[3] = "H:";

	static void set(xgcSidWithAttr *out, const char *s)
	{
		struct dom_sid d = sid(s);
		out->sid.sid_rev_num = d.sid_rev_num;
		out->sid.num_auths = (uint8_t)d.num_auths;
		memcpy(out->sid.id_auth, d.id_auth, 6);
		memcpy(out->sid.sub_auths, d.sub_auths, sizeof(d.sub_auths));
		out->attributes = 3;
	}

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		set(&sids[0], "S-1-5-21-1-2-3-1104");
		set(&sids[1], "S-1-5-21-1-2-3-513");
		set(&sids[2], "S-1-5-21-1-2-3-1200");
		set(&sids[3], "S-1-5-32-545");
		info.num_sids = 4;
		info.sids = sids;
		info.account_name = account;
		info.domain_name = domain;
		info.logon_server = server;
		info.home_drive = home;
		info.user_flags = NETLOGON_GUEST;
		info.acct_flags = 0x10;
		info.logon_count = 4;
		info.logon_time = 1700000000;
		info.pass_must_change_time = 1800000000;
		memset(info.user_session_key, 0x44, 16);
		memset(info.lm_session_key, 0x55, 8);
	}
	void TearDown() override { hpool_free(mem); }
};

TEST_F(XgcAnswer, BecomesALevelThreeValidation)
{
	struct netr_SamInfo3 *sam3 = xgcAuthUserInfo_to_netr_SamInfo3(mem, &info);
	ASSERT_NE(sam3, nullptr);
	const struct netr_SamBaseInfo &b = sam3->base;
	struct dom_sid dom = sid("S-1-5-21-1-2-3");
	EXPECT_TRUE(dom_sid_equal(b.domain_sid, &dom));
	EXPECT_EQ(b.rid, 1104u);
	EXPECT_EQ(b.primary_gid, 513u);
	// The primary group is listed among the groups as well.
	ASSERT_EQ(b.groups.count, 2u);
	EXPECT_EQ(b.groups.rids[0].rid, 513u);
	EXPECT_EQ(b.groups.rids[1].rid, 1200u);
	EXPECT_EQ(b.groups.rids[1].attributes, 7u);
	ASSERT_EQ(sam3->sidcount, 1u);
	struct dom_sid alias = sid("S-1-5-32-545");
	EXPECT_TRUE(dom_sid_equal(sam3->sids[0].sid, &alias));
	EXPECT_EQ(sam3->sids[0].attributes, 7u);
	EXPECT_EQ(b.user_flags, (uint32_t)NETLOGON_GUEST); // NETLOGON_EXTRA_SIDS is not added
	NTTIME t = 0;
	unix_to_nt_time(&t, 1700000000);
	EXPECT_EQ(b.logon_time, t);
	unix_to_nt_time(&t, 1800000000);
	EXPECT_EQ(b.force_password_change, t);
	EXPECT_STREQ(b.account_name.string, "alice");
	EXPECT_NE(b.account_name.string, account);
	EXPECT_STREQ(b.logon_domain.string, "KORVI");
	EXPECT_STREQ(b.logon_server.string, "DC1");
	EXPECT_STREQ(b.home_drive.string, "H:");
	EXPECT_EQ(b.full_name.string, nullptr);
	EXPECT_EQ(b.logon_count, 4);
	EXPECT_EQ(b.acct_flags, 0x10u);
	EXPECT_EQ(b.key.key[0], 0x44);
	EXPECT_EQ(b.LMSessKey.key[7], 0x55);

	// It converts on as a validation: user, primary group (again as a group),
	// the domain group and the alias.
	union netr_Validation v {};
	v.sam3 = sam3;
	struct auth_user_info_dc *dc = nullptr;
	ASSERT_EQ(NT_STATUS_V(make_user_info_dc_netlogon_validation(mem, "", 3, &v, true, &dc)), 0u);
	EXPECT_EQ(dc->num_sids, 5u);
	EXPECT_EQ(dc->info->authenticated, 0);
}

TEST_F(XgcAnswer, UnusableAnswersGiveNone)
{
	{
		korvi::test::LogCapture log;
		set(&sids[1], "S-1-5-21-9-9-9-513");
		EXPECT_EQ(xgcAuthUserInfo_to_netr_SamInfo3(mem, &info), nullptr);
		EXPECT_TRUE(log.has("The primary group sid domain does notmatch user sid domain for user: alice"));
	}
	set(&sids[1], "S-1-5-21-1-2-3"); // the domain itself has no RID
	EXPECT_EQ(xgcAuthUserInfo_to_netr_SamInfo3(mem, &info), nullptr);
	set(&sids[1], "S-1-5-21-1-2-3-513");
	info.num_sids = 1;
	EXPECT_EQ(xgcAuthUserInfo_to_netr_SamInfo3(mem, &info), nullptr);
	info.num_sids = 4;
	sids[3].sid.num_auths = 16;
	EXPECT_EQ(xgcAuthUserInfo_to_netr_SamInfo3(mem, &info), nullptr);
	EXPECT_EQ(hpool_total_blocks(mem), 1u);
}

TEST_F(XgcAnswer, UnderAllocationFailures)
{
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *m) { return xgcAuthUserInfo_to_netr_SamInfo3(m, &info) != nullptr; }, nullptr);
}

} // namespace
