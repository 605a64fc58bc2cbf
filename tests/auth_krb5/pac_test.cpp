// PAC signing and verification, against Heimdal's own PAC verifier too.
#include "ndr/typed_fn.h"
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/krb5_pac.h>
#include <korvi/util_time.h>

#include <cstring>
#include <string>

namespace {

struct Pac : ::testing::Test {
	krb5_context ctx = nullptr;
	HPOOL_CTX *mem = nullptr;
	krb5_keyblock srv{};
	krb5_keyblock kdc{};
	krb5_principal client = nullptr;
	time_t authtime = 1700000000;

	union PAC_INFO info[5]{};
	struct PAC_BUFFER bufs[5]{};
	struct PAC_LOGON_INFO logon {};
	struct PAC_DATA pac {};

	void SetUp() override
	{
		ASSERT_EQ(krb5_init_context(&ctx), 0);
		mem = hpool_new(nullptr);
		uint8_t k1[32];
		uint8_t k2[32];
		memset(k1, 1, sizeof(k1));
		memset(k2, 2, sizeof(k2));
		ASSERT_EQ(krb5_keyblock_init(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, k1, 32, &srv), 0);
		ASSERT_EQ(krb5_keyblock_init(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, k2, 32, &kdc), 0);
		ASSERT_EQ(krb5_parse_name(ctx, "alice@KORVI.TEST", &client), 0);
		logon.info3.base.account_name.string = "alice";
		logon.info3.base.rid = 1104;
		info[0].logon_info.info = &logon;
		unix_to_nt_time(&info[1].logon_name.logon_time, authtime);
		info[1].logon_name.account_name = "alice";
		PAC_TYPE types[4] = {PAC_TYPE_LOGON_INFO, PAC_TYPE_LOGON_NAME, PAC_TYPE_SRV_CHECKSUM,
		                     PAC_TYPE_KDC_CHECKSUM};
		for (int i = 0; i < 4; i++) {
			bufs[i].type = types[i];
			bufs[i].info = &info[i];
		}
		pac.num_buffers = 4;
		pac.version = 0;
		pac.buffers = bufs;
	}
	void TearDown() override
	{
		krb5_free_principal(ctx, client);
		krb5_free_keyblock_contents(ctx, &srv);
		krb5_free_keyblock_contents(ctx, &kdc);
		hpool_free(mem);
		krb5_free_context(ctx);
	}

	DATA_BLOB signed_pac()
	{
		DATA_BLOB blob{};
		EXPECT_EQ(kerberos_encode_pac(mem, &pac, ctx, &kdc, &srv, &blob), 0);
		return blob;
	}
	NTSTATUS decode(DATA_BLOB blob, const krb5_keyblock *s, const krb5_keyblock *k, krb5_const_principal p,
	                time_t t)
	{
		struct PAC_DATA *out = nullptr;
		return kerberos_decode_pac(mem, blob, ctx, k, s, p, t, &out);
	}
};

TEST_F(Pac, SignedPacVerifiesHereAndWithHeimdal)
{
	DATA_BLOB blob = signed_pac();
	EXPECT_EQ(NT_STATUS_V(decode(blob, &srv, &kdc, client, authtime)), 0u);
	struct PAC_LOGON_INFO *li = nullptr;
	ASSERT_EQ(NT_STATUS_V(kerberos_pac_logon_info(mem, blob, ctx, &kdc, &srv, client, authtime, &li)), 0u);
	EXPECT_EQ(li->info3.base.rid, 1104u);

	krb5_pac hp = nullptr;
	ASSERT_EQ(krb5_pac_parse(ctx, blob.data, blob.length, &hp), 0);
	EXPECT_EQ(krb5_pac_verify(ctx, hp, authtime, client, &srv, &kdc), 0);
	krb5_pac_free(ctx, hp);
}

TEST_F(Pac, NegativeCases)
{
	DATA_BLOB good = signed_pac();
	krb5_keyblock other{};
	uint8_t k3[32];
	memset(k3, 3, sizeof(k3));
	ASSERT_EQ(krb5_keyblock_init(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, k3, 32, &other), 0);
	krb5_principal bob = nullptr;
	krb5_principal upper = nullptr;
	krb5_principal other_realm = nullptr;
	ASSERT_EQ(krb5_parse_name(ctx, "bob@KORVI.TEST", &bob), 0);
	ASSERT_EQ(krb5_parse_name(ctx, "ALICE@KORVI.TEST", &upper), 0);
	ASSERT_EQ(krb5_parse_name(ctx, "alice@ELSEWHERE", &other_realm), 0);

	// The server signature sits after the 8+4*16 header and the two data areas.
	std::string corrupted((const char *)good.data, good.length);
	size_t srv_off = *(const uint32_t *)(good.data + 8 + 2 * 16 + 8);
	corrupted[srv_off + 4] ^= 1;
	DATA_BLOB bad_sig{(uint8_t *)corrupted.data(), corrupted.size()};

	struct {
		const char *what;
		DATA_BLOB blob;
		const krb5_keyblock *s, *k;
		krb5_const_principal p;
		time_t t;
		NTSTATUS want;
	} cases[] = {
	        {"wrong service key", good, &other, &kdc, client, authtime, NT_STATUS_ACCESS_DENIED},
	        {"wrong KDC key", good, &srv, &other, client, authtime, NT_STATUS_ACCESS_DENIED},
	        {"corrupted server signature", bad_sig, &srv, &kdc, client, authtime, NT_STATUS_ACCESS_DENIED},
	        {"corrupted, unchecked without keys", bad_sig, nullptr, &kdc, client, authtime, NT_STATUS_OK},
	        {"other name", good, &srv, &kdc, bob, authtime, NT_STATUS_ACCESS_DENIED},
	        {"name in other case", good, &srv, &kdc, upper, authtime, NT_STATUS_ACCESS_DENIED},
	        {"same name, other realm", good, &srv, &kdc, other_realm, authtime, NT_STATUS_OK},
	        {"other time", good, &srv, &kdc, client, authtime + 1, NT_STATUS_ACCESS_DENIED},
	        {"time checked without keys", good, nullptr, nullptr, client, authtime + 1, NT_STATUS_ACCESS_DENIED},
	        {"time 0 skips the check", good, &srv, &kdc, client, 0, NT_STATUS_OK},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(NT_STATUS_V(decode(c.blob, c.s, c.k, c.p, c.t)), NT_STATUS_V(c.want)) << c.what;
	}

	// Three buffers, or four without a logon name.
	pac.num_buffers = 3;
	bufs[2] = bufs[3];
	pac.buffers[1].type = PAC_TYPE_SRV_CHECKSUM;
	pac.buffers[1].info = &info[2];
	DATA_BLOB three{};
	struct PAC_DATA p3 = pac;
	ASSERT_EQ(ndr_push_struct_blob(&three, mem, &p3, korvi::ndr::push_fn<ndr_push_PAC_DATA>), NDR_ERR_SUCCESS);
	EXPECT_EQ(NT_STATUS_V(decode(three, nullptr, nullptr, nullptr, 0)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));

	krb5_free_principal(ctx, bob);
	krb5_free_principal(ctx, upper);
	krb5_free_principal(ctx, other_realm);
	krb5_free_keyblock_contents(ctx, &other);
}

TEST_F(Pac, ChecksumTypeMustFitTheKey)
{
	krb5_keyblock aes128{};
	uint8_t k[16] = {4};
	ASSERT_EQ(krb5_keyblock_init(ctx, ENCTYPE_AES128_CTS_HMAC_SHA1_96, k, 16, &aes128), 0);
	uint8_t data[8] = {0};
	uint8_t sigb[12] = {0};
	struct PAC_SIGNATURE_DATA sig {
		(uint32_t) CKSUMTYPE_HMAC_SHA1_96_AES_256, data_blob_const(sigb, 12)
	};
	EXPECT_EQ(check_pac_checksum(data_blob_const(data, 8), &sig, ctx, &aes128), EINVAL);
	sig.type = 99;
	EXPECT_EQ(check_pac_checksum(data_blob_const(data, 8), &sig, ctx, &aes128), EINVAL);
	sig.type = (uint32_t)CKSUMTYPE_HMAC_SHA1_96_AES_128;
	EXPECT_EQ(check_pac_checksum(data_blob_const(data, 8), &sig, ctx, &aes128), KRB5KRB_AP_ERR_BAD_INTEGRITY);
	krb5_free_keyblock_contents(ctx, &aes128);
}

} // namespace
