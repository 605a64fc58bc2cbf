// User information to and from the netlogon records, and through a PAC.
#include <gtest/gtest.h>

#include <korvi/auth_sam_reply.h>
#include <korvi/hpool.h>
#include <korvi/krb5_pac.h>
#include <korvi/security.h>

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

} // namespace
