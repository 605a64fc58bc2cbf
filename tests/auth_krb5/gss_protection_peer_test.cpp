// Packet protection over a real Heimdal GSS-API context pair: sealing with
// a signed header checked by the library's own unwrap, MICs both ways,
// session keys and signature sizes.
#include <gtest/gtest.h>

#include <korvi/gssapi_helpers.h>
#include <korvi/hpool.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "auth_krb5/gss_pair.h"
#include "auth_krb5/kdc_peer.h"
#include "common/temp_dir.h"

namespace {

korvi::test::kdc_peer kdc;

struct GssProtection : ::testing::Test {
	static void SetUpTestSuite()
	{
		ASSERT_TRUE(kdc.start("--principal alice:pw1 --service cifs/srv.korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
	}
	static void TearDownTestSuite() { kdc.stop(); }

	korvi::test::temp_dir dir{"krb5-gss"};
	HPOOL_CTX *mem = nullptr;
	korvi::test::gss_pair pair;

	void SetUp() override
	{
		mem = hpool_new(nullptr);
		std::string cc = "FILE:" + dir.path() + "/cc";
		krb5_context k = nullptr;
		ASSERT_EQ(krb5_init_context(&k), 0);
		krb5_principal p = nullptr;
		krb5_ccache ccache = nullptr;
		ASSERT_EQ(krb5_parse_name(k, "alice@KORVI.TEST", &p), 0);
		ASSERT_EQ(krb5_cc_resolve(k, cc.c_str(), &ccache), 0);
		ASSERT_EQ(kerberos_kinit_password_cc(k, ccache, p, "pw1", nullptr, nullptr, nullptr, nullptr), 0);
		krb5_cc_close(k, ccache);
		krb5_free_principal(k, p);
		krb5_free_context(k);
		ASSERT_TRUE(pair.establish(cc, kdc.keytab, "cifs@srv.korvi.test",
		                           GSS_C_MUTUAL_FLAG | GSS_C_DCE_STYLE | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG));
	}
	void TearDown() override { hpool_free(mem); }
};

TEST_F(GssProtection, SealWithSignedHeaderUnwrapsWithTheLibrary)
{
	std::vector<uint8_t> pdu(100);
	for (size_t i = 0; i < pdu.size(); i++) {
		pdu[i] = (uint8_t)i;
	}
	std::vector<uint8_t> plain = pdu;
	uint8_t *data = pdu.data() + 16;
	size_t len = 64;
	size_t sig_size = gssapi_get_sig_size(pair.client, GSS_KRB5_MECHANISM, pair.flags, len);
	ASSERT_GT(sig_size, 0u);
	DATA_BLOB sig{};
	ASSERT_EQ(NT_STATUS_V(gssapi_seal_packet(pair.client, GSS_KRB5_MECHANISM, true, sig_size, data, len, pdu.data(),
	                                         pdu.size(), mem, &sig)),
	          0u);
	EXPECT_NE(std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(plain.begin() + 16, plain.begin() + 80));

	// The peer's own unwrap, with the same header and trailer signed.
	std::vector<uint8_t> copy = pdu;
	gss_iov_buffer_desc iov[4];
	iov[0] = {GSS_IOV_BUFFER_TYPE_HEADER, {sig.length, sig.data}};
	iov[1] = {GSS_IOV_BUFFER_TYPE_SIGN_ONLY, {16, copy.data()}};
	iov[2] = {GSS_IOV_BUFFER_TYPE_DATA, {len, copy.data() + 16}};
	iov[3] = {GSS_IOV_BUFFER_TYPE_SIGN_ONLY, {20, copy.data() + 80}};
	OM_uint32 min = 0;
	int conf = 0;
	ASSERT_EQ(gss_unwrap_iov(&min, pair.server, &conf, nullptr, iov, 4), GSS_S_COMPLETE);
	EXPECT_EQ(conf, 1);
	EXPECT_EQ(copy, plain);

	// A changed header byte breaks it for us as well.
	pdu[3] ^= 1;
	EXPECT_EQ(NT_STATUS_V(gssapi_unseal_packet(pair.server, GSS_KRB5_MECHANISM, true, data, len, pdu.data(),
	                                           pdu.size(), &sig)),
	          NT_STATUS_V(NT_STATUS_ACCESS_DENIED));
}

TEST_F(GssProtection, SealUnsealRoundTripAndBounds)
{
	std::vector<uint8_t> pdu(40, 7);
	size_t sig_size = gssapi_get_sig_size(pair.client, GSS_KRB5_MECHANISM, pair.flags, 40);
	DATA_BLOB sig{};
	// Data covering the whole PDU: both signed-only parts are empty.
	ASSERT_EQ(NT_STATUS_V(gssapi_seal_packet(pair.client, GSS_KRB5_MECHANISM, true, sig_size, pdu.data(), 40,
	                                         pdu.data(), 40, mem, &sig)),
	          0u);
	ASSERT_EQ(NT_STATUS_V(gssapi_unseal_packet(pair.server, GSS_KRB5_MECHANISM, true, pdu.data(), 40, pdu.data(),
	                                           40, &sig)),
	          0u);
	EXPECT_EQ(pdu, std::vector<uint8_t>(40, 7));

	EXPECT_EQ(NT_STATUS_V(gssapi_seal_packet(pair.client, GSS_KRB5_MECHANISM, true, sig_size, pdu.data() + 30, 20,
	                                         pdu.data(), 40, mem, &sig)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(NT_STATUS_V(gssapi_unseal_packet(pair.server, GSS_KRB5_MECHANISM, true, pdu.data() + 1, 40,
	                                           pdu.data(), 40, &sig)),
	          NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(NT_STATUS_V(gssapi_seal_packet(pair.client, GSS_KRB5_MECHANISM, false, 0, pdu.data(), 40, nullptr, 0,
	                                         mem, &sig)),
	          NT_STATUS_V(NT_STATUS_ACCESS_DENIED));
}

TEST_F(GssProtection, MicsBothWaysAndKeys)
{
	std::vector<uint8_t> pdu(50, 3);
	DATA_BLOB sig{};
	ASSERT_EQ(NT_STATUS_V(gssapi_sign_packet(pair.client, GSS_KRB5_MECHANISM, true, pdu.data() + 10, 20, pdu.data(),
	                                         50, mem, &sig)),
	          0u);
	EXPECT_EQ(NT_STATUS_V(gssapi_check_packet(pair.server, GSS_KRB5_MECHANISM, true, pdu.data() + 10, 20,
	                                          pdu.data(), 50, &sig)),
	          0u);
	// Without header signing only the data counts: a changed header passes.
	ASSERT_EQ(NT_STATUS_V(gssapi_sign_packet(pair.server, GSS_KRB5_MECHANISM, false, pdu.data() + 10, 20,
	                                         pdu.data(), 50, mem, &sig)),
	          0u);
	pdu[0] ^= 1;
	EXPECT_EQ(NT_STATUS_V(gssapi_check_packet(pair.client, GSS_KRB5_MECHANISM, false, pdu.data() + 10, 20,
	                                          pdu.data(), 50, &sig)),
	          0u);
	pdu[12] ^= 1;
	EXPECT_EQ(NT_STATUS_V(gssapi_check_packet(pair.client, GSS_KRB5_MECHANISM, false, pdu.data() + 10, 20,
	                                          pdu.data(), 50, &sig)),
	          NT_STATUS_V(NT_STATUS_ACCESS_DENIED));

	DATA_BLOB ck{};
	DATA_BLOB sk{};
	uint32_t ct = 0;
	uint32_t st = 0;
	ASSERT_EQ(NT_STATUS_V(gssapi_get_session_key(mem, pair.client, &ck, &ct)), 0u);
	ASSERT_EQ(NT_STATUS_V(gssapi_get_session_key(mem, pair.server, &sk, &st)), 0u);
	EXPECT_EQ(ct, (uint32_t)ENCTYPE_AES256_CTS_HMAC_SHA1_96);
	EXPECT_EQ(st, ct);
	ASSERT_EQ(ck.length, 32u);
	EXPECT_EQ(data_blob_cmp(&ck, &sk), 0);
	// Integrity only with an AES key: 28.
	EXPECT_EQ(gssapi_get_sig_size(pair.client, GSS_KRB5_MECHANISM, GSS_C_INTEG_FLAG, 10), 28u);
	EXPECT_EQ(gssapi_get_sig_size(pair.client, GSS_KRB5_MECHANISM, GSS_C_CONF_FLAG, 10), 0u);

	// The peer's KDC issues no PAC.
	DATA_BLOB pac{};
	EXPECT_NE(NT_STATUS_V(gssapi_obtain_pac_blob(mem, pair.server, GSS_C_NO_NAME, &pac)), 0u);
	char *text = gssapi_error_string(mem, GSS_S_BAD_SIG, 0, GSS_KRB5_MECHANISM);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(std::string(text).find(": "), std::string::npos);
}

} // namespace
