// User information to and from the netlogon records, and through a PAC.
#include <gtest/gtest.h>

#include <korvi/auth_sam_reply.h>
#include <korvi/hpool.h>
#include <korvi/krb5_pac.h>
#include <korvi/security.h>
#include <korvi/util_time.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct dom_sid sid(const char *s)
{
	struct dom_sid out {};
	EXPECT_TRUE(string_to_sid(&out, s));
	return out;
}

struct UserInfo : ::testing::Test {
	HPOOL_CTX *mem = nullptr;
	struct auth_user_info info {};
	std::vector<struct dom_sid> sids;
	struct auth_user_info_dc dc {};
	uint8_t key[16];

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		info.account_name = "alice";
		info.domain_name = "KORVI";
		info.authenticated = 1;
		info.logon_count = 3;
		sids = {sid("S-1-5-21-1-2-3-1104"), sid("S-1-5-21-1-2-3-513"), sid("S-1-5-21-1-2-3-1200"),
		        sid("S-1-5-32-545"), sid("S-1-5-21-9-9-9-77")};
		dc.num_sids = (uint32_t)sids.size();
		dc.sids = sids.data();
		dc.info = &info;
		memset(key, 0x11, sizeof(key));
		dc.user_session_key = data_blob_const(key, 16);
	}
	void TearDown() override { hpool_free(mem); }
};

TEST_F(UserInfo, BaseInfoAndSamInfo3)
{
	struct netr_SamBaseInfo *base = nullptr;
	ASSERT_EQ(NT_STATUS_V(auth_convert_user_info_dc_sambaseinfo(mem, &dc, &base)), 0u);
	EXPECT_EQ(base->rid, 1104u);
	EXPECT_EQ(base->primary_gid, 513u);
	ASSERT_EQ(base->groups.count, 1u);
	EXPECT_EQ(base->groups.rids[0].rid, 1200u);
	EXPECT_EQ(base->groups.rids[0].attributes, 7u);
	EXPECT_EQ(base->user_flags, 0u);
	EXPECT_EQ(memcmp(base->key.key, key, 16), 0);
	EXPECT_STREQ(base->logon_domain.string, "KORVI");

	struct netr_SamInfo3 *sam3 = nullptr;
	ASSERT_EQ(NT_STATUS_V(auth_convert_user_info_dc_saminfo3(mem, &dc, &sam3)), 0u);
	ASSERT_EQ(sam3->sidcount, 2u);
	EXPECT_TRUE(dom_sid_equal(sam3->sids[0].sid, &sids[3]));
	EXPECT_TRUE(dom_sid_equal(sam3->sids[1].sid, &sids[4]));
	EXPECT_NE(sam3->base.user_flags & NETLOGON_EXTRA_SIDS, 0u);

	// One SID: the primary group is the user; a guest; a key of another length.
	dc.num_sids = 1;
	info.authenticated = 0;
	dc.user_session_key = data_blob_const(key, 8);
	ASSERT_EQ(NT_STATUS_V(auth_convert_user_info_dc_sambaseinfo(mem, &dc, &base)), 0u);
	EXPECT_EQ(base->primary_gid, base->rid);
	EXPECT_EQ(base->groups.count, 0u);
	EXPECT_EQ(base->user_flags, (uint32_t)NETLOGON_GUEST);
	EXPECT_TRUE(std::vector<uint8_t>(base->key.key, base->key.key + 16) == std::vector<uint8_t>(16, 0));
	struct auth_user_info *back = nullptr;
	ASSERT_EQ(NT_STATUS_V(make_user_info_SamBaseInfo(mem, "x", base, true, &back)), 0u);
	EXPECT_EQ(back->authenticated, 0);
	EXPECT_STREQ((const char *)back->account_name, "alice");
	dc.num_sids = 0;
	EXPECT_EQ(NT_STATUS_V(auth_convert_user_info_dc_sambaseinfo(mem, &dc, &base)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
}

TEST_F(UserInfo, ThroughASignedPac)
{
	krb5_context ctx = nullptr;
	ASSERT_EQ(krb5_init_context(&ctx), 0);
	krb5_keyblock srv{};
	krb5_keyblock kdc{};
	uint8_t k1[32];
	memset(k1, 5, sizeof(k1));
	ASSERT_EQ(krb5_keyblock_init(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, k1, 32, &srv), 0);
	ASSERT_EQ(krb5_keyblock_init(ctx, ENCTYPE_ARCFOUR_HMAC, k1, 16, &kdc), 0);
	krb5_principal client = nullptr;
	ASSERT_EQ(krb5_parse_name(ctx, "alice@KORVI.TEST", &client), 0);
	DATA_BLOB blob{};
	ASSERT_EQ(kerberos_create_pac(mem, &dc, ctx, &kdc, &srv, client, 1700000000, &blob), 0);

	struct PAC_DATA *pac = nullptr;
	ASSERT_EQ(NT_STATUS_V(kerberos_decode_pac(mem, blob, ctx, &kdc, &srv, client, 1700000000, &pac)), 0u);
	ASSERT_EQ(pac->num_buffers, 4u);
	EXPECT_EQ(pac->buffers[0].type, PAC_TYPE_LOGON_INFO);
	EXPECT_EQ(pac->buffers[1].type, PAC_TYPE_LOGON_NAME);
	EXPECT_EQ(pac->buffers[2].type, PAC_TYPE_SRV_CHECKSUM);
	EXPECT_EQ(pac->buffers[3].type, PAC_TYPE_KDC_CHECKSUM);
	EXPECT_EQ((int32_t)pac->buffers[3].info->kdc_cksum.type, CKSUMTYPE_HMAC_MD5);

	struct auth_user_info_dc *out = nullptr;
	struct PAC_SIGNATURE_DATA srv_sig {};
	ASSERT_EQ(NT_STATUS_V(kerberos_pac_blob_to_user_info_dc(mem, blob, ctx, &out, &srv_sig, nullptr)), 0u);
	ASSERT_EQ(out->num_sids, 5u);
	for (uint32_t i = 0; i < 5; i++) {
		EXPECT_TRUE(dom_sid_equal(&out->sids[i], &sids[i])) << i;
	}
	EXPECT_EQ(srv_sig.signature.length, 12u);
	EXPECT_EQ(out->user_session_key.length, 16u);

	krb5_pac hp = nullptr;
	ASSERT_EQ(krb5_pac_parse(ctx, blob.data, blob.length, &hp), 0);
	EXPECT_EQ(krb5_pac_verify(ctx, hp, 1700000000, client, &srv, &kdc), 0);
	krb5_pac_free(ctx, hp);

	// Resource groups need their domain SID.
	struct PAC_LOGON_INFO li {};
	li.info3 = pac->buffers[0].info->logon_info.info->info3;
	struct samr_RidWithAttribute rg = {900, 7};
	li.res_groups.count = 1;
	li.res_groups.rids = &rg;
	EXPECT_EQ(NT_STATUS_V(make_user_info_dc_pac(mem, &li, &out)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	struct dom_sid res_dom = sid("S-1-5-21-7-7-7");
	li.res_group_dom_sid = &res_dom;
	ASSERT_EQ(NT_STATUS_V(make_user_info_dc_pac(mem, &li, &out)), 0u);
	struct dom_sid want = sid("S-1-5-21-7-7-7-900");
	EXPECT_TRUE(dom_sid_equal(&out->sids[out->num_sids - 1], &want));

	krb5_free_principal(ctx, client);
	krb5_free_keyblock_contents(ctx, &srv);
	krb5_free_keyblock_contents(ctx, &kdc);
	krb5_free_context(ctx);
}

// A level-3 validation: two groups, three extra SIDs of which one is empty.
struct Validation : ::testing::Test {
	HPOOL_CTX *mem = nullptr;
	struct dom_sid domain = sid("S-1-5-21-1-2-3");
	struct dom_sid extra[2] = {sid("S-1-5-32-545"), sid("S-1-5-21-9-9-9-77")};
	struct samr_RidWithAttribute groups[2] = {{1200, 1}, {1201, 0}};
	struct netr_SidAttr sids[3] = {{&extra[0], 0}, {nullptr, 7}, {&extra[1], 7}};
	struct netr_SamInfo3 sam3 {};

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		sam3.base.domain_sid = &domain;
		sam3.base.rid = 1104;
		sam3.base.primary_gid = 513;
		sam3.base.groups.count = 2;
		sam3.base.groups.rids = groups;
		sam3.base.account_name.string = "alice";
		sam3.base.logon_domain.string = "KORVI";
		sam3.base.logon_count = 9;
		sam3.sidcount = 3;
		sam3.sids = sids;
	}
	void TearDown() override { hpool_free(mem); }

	NTSTATUS convert(uint16_t level, const union netr_Validation *v, struct auth_user_info_dc **out,
	                 bool authenticated = true)
	{
		return make_user_info_dc_netlogon_validation(mem, "fallback", level, v, authenticated, out);
	}
};

TEST_F(Validation, LevelsAndTheirSids)
{
	const char *want3[] = {"S-1-5-21-1-2-3-1104", "S-1-5-21-1-2-3-513", "S-1-5-21-1-2-3-1200",
	                       "S-1-5-21-1-2-3-1201", "S-1-5-32-545",       "S-1-5-21-9-9-9-77"};
	union netr_Validation v {};
	v.sam3 = &sam3;
	struct auth_user_info_dc *dc = nullptr;
	ASSERT_EQ(NT_STATUS_V(convert(3, &v, &dc)), 0u);
	ASSERT_EQ(dc->num_sids, 6u);
	for (uint32_t i = 0; i < dc->num_sids; i++) {
		struct dom_sid w = sid(want3[i]);
		EXPECT_TRUE(dom_sid_equal(&dc->sids[i], &w)) << i;
	}
	EXPECT_STREQ((const char *)dc->info->account_name, "alice");
	EXPECT_STREQ((const char *)dc->info->domain_name, "KORVI");
	EXPECT_EQ(dc->info->logon_count, 9);
	EXPECT_EQ(dc->info->authenticated, 1);
	EXPECT_EQ(dc->user_session_key.length, 0u);
	EXPECT_EQ(dc->lm_session_key.length, 0u);

	// Levels 2 and 6 start with the same base; their extra SIDs are not used.
	struct netr_SamInfo2 sam2 {};
	sam2.base = sam3.base;
	sam2.base.account_name.string = nullptr;
	sam2.base.user_flags = NETLOGON_GUEST;
	memset(sam2.base.key.key, 0x22, 16);
	memset(sam2.base.LMSessKey.key, 0x33, 8);
	v.sam2 = &sam2;
	ASSERT_EQ(NT_STATUS_V(convert(2, &v, &dc)), 0u);
	EXPECT_EQ(dc->num_sids, 4u);
	EXPECT_STREQ((const char *)dc->info->account_name, "fallback");
	EXPECT_EQ(dc->info->authenticated, 0);
	ASSERT_EQ(dc->user_session_key.length, 16u);
	EXPECT_EQ(dc->user_session_key.data[15], 0x22);
	ASSERT_EQ(dc->lm_session_key.length, 8u);

	// Back again: the guest flag and the keys come through unchanged.
	struct netr_SamBaseInfo *base = nullptr;
	ASSERT_EQ(NT_STATUS_V(auth_convert_user_info_dc_sambaseinfo(mem, dc, &base)), 0u);
	EXPECT_EQ(base->user_flags, (uint32_t)NETLOGON_GUEST);
	EXPECT_EQ(memcmp(base->key.key, sam2.base.key.key, 16), 0);
	EXPECT_EQ(memcmp(base->LMSessKey.key, sam2.base.LMSessKey.key, 8), 0);
	EXPECT_EQ(base->groups.count, 2u);

	struct netr_SamInfo6 sam6 {};
	sam6.base = sam3.base;
	sam6.sidcount = 3;
	sam6.sids = sids;
	v.sam6 = &sam6;
	ASSERT_EQ(NT_STATUS_V(convert(6, &v, &dc)), 0u);
	EXPECT_EQ(dc->num_sids, 4u);
}

TEST_F(Validation, Refusals)
{
	union netr_Validation v {};
	v.sam3 = &sam3;
	struct auth_user_info_dc *dc = nullptr;
	EXPECT_EQ(NT_STATUS_V(convert(4, &v, &dc)), NT_STATUS_V(NT_STATUS_INVALID_LEVEL));
	EXPECT_EQ(NT_STATUS_V(convert(1, &v, &dc)), NT_STATUS_V(NT_STATUS_INVALID_LEVEL));
	union netr_Validation empty {};
	for (uint16_t level : {2, 3, 6}) {
		EXPECT_EQ(NT_STATUS_V(convert(level, &empty, &dc)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)) << level;
	}

	struct {
		const char *what;
		void (*spoil)(struct netr_SamInfo3 *);
	} cases[] = {
	        {"groups above 65535", [](struct netr_SamInfo3 *s) { s->base.groups.count = 65536; }},
	        {"extra SIDs above 65535", [](struct netr_SamInfo3 *s) { s->sidcount = 65536; }},
	        {"groups without their array", [](struct netr_SamInfo3 *s) { s->base.groups.rids = nullptr; }},
	        {"extra SIDs without their array", [](struct netr_SamInfo3 *s) { s->sids = nullptr; }},
	};
	for (const auto &c : cases) {
		struct netr_SamInfo3 spoilt = sam3;
		c.spoil(&spoilt);
		v.sam3 = &spoilt;
		EXPECT_EQ(NT_STATUS_V(convert(3, &v, &dc)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)) << c.what;
	}

	struct netr_SamInfo3 no_domain = sam3;
	no_domain.base.domain_sid = nullptr;
	v.sam3 = &no_domain;
	korvi::test::LogCapture log;
	EXPECT_EQ(NT_STATUS_V(convert(3, &v, &dc)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(log.has("Cannot operate on a Netlogon Validation without a domain SID"));
	EXPECT_EQ(hpool_total_blocks(mem), 1u);
}

TEST_F(Validation, UnderAllocationFailures)
{
	union netr_Validation v {};
	v.sam3 = &sam3;
	memset(sam3.base.key.key, 1, 16);
	memset(sam3.base.LMSessKey.key, 1, 8);
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *m) {
		        struct auth_user_info_dc *dc = nullptr;
		        NTSTATUS st = make_user_info_dc_netlogon_validation(m, "x", 3, &v, true, &dc);
		        if (!NT_STATUS_IS_OK(st)) {
			        EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_NO_MEMORY));
			        return false;
		        }
		        return dc->num_sids == 6 && dc->lm_session_key.length == 8;
	        },
	        nullptr);
}

} // namespace
