// The directory status record, DES salts and the private krb5.conf writer.
#include <gtest/gtest.h>

#include <korvi/ads_status.h>
#include <korvi/kerberos_kx3.h>
#include <korvi/param_kx3.h>
#include <korvi/secrets.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/temp_dir.h"

namespace {

TEST(AdsStatus, Mapping)
{
	struct {
		ADS_STATUS s;
		uint32_t nt;
	} cases[] = {
	        {ads_build_error(ENUM_ADS_ERROR_LDAP, 0, 0), 0},
	        {ads_build_error(ENUM_ADS_ERROR_LDAP, 3, 0), NT_STATUS_V(NT_STATUS_IO_TIMEOUT)},
	        {ads_build_error(ENUM_ADS_ERROR_LDAP, 49, 0), 0xF2000031},
	        {ads_build_error(ENUM_ADS_ERROR_KRB5, KRB5KDC_ERR_KEY_EXPIRED, 0),
	         NT_STATUS_V(NT_STATUS_PASSWORD_EXPIRED)},
	        {ads_build_error(ENUM_ADS_ERROR_SYSTEM, ENOMEM, 0), NT_STATUS_V(NT_STATUS_NO_MEMORY)},
	        {ads_build_error(ENUM_ADS_ERROR_GSS, 0, 0), 0},
	        {ads_build_error(ENUM_ADS_ERROR_GSS, 0x70000, 5), NT_STATUS_V(NT_STATUS_UNSUCCESSFUL)},
	        {ads_build_nt_error(ENUM_ADS_ERROR_NT, NT_STATUS_ACCESS_DENIED), NT_STATUS_V(NT_STATUS_ACCESS_DENIED)},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(NT_STATUS_V(ads_ntstatus(c.s)), c.nt) << c.s.error_type << " " << c.s.rc;
		EXPECT_NE(ads_errstr(c.s), nullptr);
	}
	// The wrong builder for the type gives the errno record {3, -1, 0}.
	ADS_STATUS bad = ads_build_error(ENUM_ADS_ERROR_NT, 5, 0);
	EXPECT_EQ(bad.error_type, 3u);
	EXPECT_EQ(bad.rc, (uint32_t)-1);
	bad = ads_build_nt_error(ENUM_ADS_ERROR_LDAP, NT_STATUS_OK);
	EXPECT_EQ(bad.error_type, 3u);
	EXPECT_STREQ(ads_errstr(ads_build_error(ENUM_ADS_ERROR_LDAP, 49, 0)), "Invalid credentials");
	ADS_STATUS odd{9, 1, 0};
	EXPECT_STREQ(ads_errstr(odd), "Unknown ADS error type!? (not compiled in?)");
	EXPECT_EQ(NT_STATUS_V(gss_err_to_ntstatus(0, 0)), 0u);
}

struct Kx3 : ::testing::Test {
	korvi::test::temp_dir dir{"krb5-kx3"};
	struct sockaddr_storage kdc {};

	void SetUp() override
	{
		secrets_shutdown();
		EXPECT_TRUE(lp_set_cmdline("lock dir", (dir.path() + "/lock").c_str()));
		EXPECT_TRUE(lp_set_cmdline("private dir", (dir.path() + "/private").c_str()));
		EXPECT_TRUE(lp_set_cmdline("netbios name", "MYHOST"));
		// The realm parameter is kept in upper case.
		EXPECT_TRUE(lp_set_cmdline("realm", "Korvi.Test"));
		EXPECT_TRUE(lp_set_cmdline("create krb5 conf", "yes"));
		mkdir((dir.path() + "/lock").c_str(), 0755);
		ASSERT_TRUE(secrets_init_path((dir.path() + "/private").c_str()));
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&kdc);
		sin->sin_family = AF_INET;
		inet_pton(AF_INET, "127.0.0.9", &sin->sin_addr);
		setenv("KRB5_CONFIG", "/unchanged", 1);
	}
	void TearDown() override
	{
		unsetenv("KRB5_CONFIG");
		secrets_shutdown();
	}
};

TEST_F(Kx3, DesSalts)
{
	char *salt = kerberos_standard_des_salt();
	EXPECT_STREQ(salt, "host/myhost.korvi.test@KORVI.TEST");
	free(salt);
	EXPECT_EQ(kerberos_secrets_fetch_des_salt(), nullptr);
	ASSERT_TRUE(kerberos_secrets_store_des_salt("host/other@KORVI.TEST"));
	salt = kerberos_secrets_fetch_des_salt();
	EXPECT_STREQ(salt, "host/other@KORVI.TEST");
	free(salt);
	ASSERT_TRUE(kerberos_secrets_store_des_salt(nullptr));
	EXPECT_EQ(kerberos_secrets_fetch_des_salt(), nullptr);

	ASSERT_TRUE(kerberos_secrets_store_salting_principal("cifs/srv", 23, "salt@R"));
	size_t n = 0;
	char *v = static_cast<char *>(secrets_fetch("SECRETS/SALTING_PRINCIPAL/cifs/srv@KORVI.TEST/enctype=23", &n));
	EXPECT_STREQ(v, "salt@R");
	EXPECT_EQ(n, 7u);
	free(v);
	ASSERT_TRUE(kerberos_secrets_store_salting_principal("cifs/srv@OTHER", 17, "x@R"));
	v = static_cast<char *>(secrets_fetch("SECRETS/SALTING_PRINCIPAL/cifs/srv@OTHER/enctype=17", nullptr));
	EXPECT_STREQ(v, "x@R");
	free(v);
}

TEST_F(Kx3, PrivateKrb5ConfRefusesNamesThatAreNotDnsNames)
{
	const std::string label63(63, 'a');
	struct {
		std::string realm, domain;
	} bad[] = {
	        {"KORVI.TEST\n[realms]", "korvi"},
	        {"KORVI]TEST", "korvi"},
	        {"KORVI/TEST", "korvi"},
	        {"KORVI.TEST", "../x"},
	        {".KORVI.TEST", "korvi"},
	        {"KORVI..TEST", "korvi"},
	        {"", "korvi"},
	        {label63 + "a.T", "k"},
	        {"KORVI.TEST", std::string(256, 'a')},
	        {"-KORVI.TEST", "korvi"},
	        {"KORVI TEST", "korvi"},
	};
	for (const auto &c : bad) {
		EXPECT_FALSE(
		        create_local_private_krb5_conf_for_domain(c.realm.c_str(), c.domain.c_str(), nullptr, &kdc))
		        << c.realm << " / " << c.domain;
	}
	EXPECT_STREQ(getenv("KRB5_CONFIG"), "/unchanged");
	struct sockaddr_storage v6 {};
	v6.ss_family = AF_INET6;
	EXPECT_FALSE(create_local_private_krb5_conf_for_domain("KORVI.TEST", "korvi", nullptr, &v6));
	EXPECT_FALSE(create_local_private_krb5_conf_for_domain(nullptr, "korvi", nullptr, &kdc));
	// Nothing at all was written.
	struct stat st;
	EXPECT_NE(stat((dir.path() + "/lock/smb_krb5/krb5.conf.korvi").c_str(), &st), 0);
	EXPECT_TRUE(create_local_private_krb5_conf_for_domain((label63 + ".T").c_str(), "korvi", nullptr, &kdc));
}

TEST_F(Kx3, PrivateKrb5ConfContentAndAtomicReplacement)
{
	ASSERT_TRUE(create_local_private_krb5_conf_for_domain("korvi.test", "KORVI", nullptr, &kdc));
	std::string path = dir.path() + "/lock/smb_krb5/krb5.conf.KORVI";
	EXPECT_STREQ(getenv("KRB5_CONFIG"), path.c_str());
	const char *et = "aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 RC4-HMAC DES-CBC-CRC DES-CBC-MD5";
	std::string want = std::string("[libdefaults]\n\tdefault_realm = KORVI.TEST\n\tdefault_tgs_enctypes = ") + et +
	                   "\n\tdefault_tkt_enctypes = " + et + "\n\tpreferred_enctypes = " + et +
	                   "\n\tdns_lookup_realm = false\n\n[realms]\n\tKORVI.TEST = {\n\t\tkdc = 127.0.0.9\n\t}\n\n";
	EXPECT_EQ(dir.read("lock/smb_krb5/krb5.conf.KORVI"), want);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	ino_t first = st.st_ino;

	// A second write is a new file renamed over the old one.
	inet_pton(AF_INET, "127.0.0.10", &reinterpret_cast<struct sockaddr_in *>(&kdc)->sin_addr);
	ASSERT_TRUE(create_local_private_krb5_conf_for_domain("korvi.test", "KORVI", nullptr, &kdc));
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_NE(st.st_ino, first);
	EXPECT_NE(dir.read("lock/smb_krb5/krb5.conf.KORVI").find("kdc = 127.0.0.10\n"), std::string::npos);

	// Switched off: nothing written, KRB5_CONFIG kept.
	EXPECT_TRUE(lp_set_cmdline("create krb5 conf", "no"));
	setenv("KRB5_CONFIG", "/unchanged", 1);
	EXPECT_FALSE(create_local_private_krb5_conf_for_domain("korvi.test", "OTHER", nullptr, &kdc));
	EXPECT_STREQ(getenv("KRB5_CONFIG"), "/unchanged");
	EXPECT_NE(stat((dir.path() + "/lock/smb_krb5/krb5.conf.OTHER").c_str(), &st), 0);
	EXPECT_TRUE(lp_set_cmdline("create krb5 conf", "yes"));
}

TEST_F(Kx3, RawAndSaltedKeys)
{
	krb5_context ctx = nullptr;
	ASSERT_EQ(krb5_init_context(&ctx), 0);
	krb5_data pw{5, const_cast<char *>("bytes")};
	krb5_keyblock key{};
	ASSERT_EQ(create_kerberos_key_from_string(ctx, nullptr, &pw, &key, ENCTYPE_ARCFOUR_HMAC, true), 0);
	EXPECT_EQ(std::string((const char *)key.keyvalue.data, key.keyvalue.length), "bytes");
	krb5_free_keyblock_contents(ctx, &key);

	// Salted by the stored DES salt when there is one.
	krb5_principal host = nullptr;
	ASSERT_EQ(krb5_parse_name(ctx, "myhost$@KORVI.TEST", &host), 0);
	ASSERT_TRUE(kerberos_secrets_store_des_salt("salt@KORVI.TEST"));
	ASSERT_EQ(create_kerberos_key_from_string(ctx, host, &pw, &key, ENCTYPE_AES128_CTS_HMAC_SHA1_96, false), 0);
	krb5_principal salt = nullptr;
	ASSERT_EQ(krb5_parse_name(ctx, "salt@KORVI.TEST", &salt), 0);
	krb5_keyblock want{};
	ASSERT_EQ(smb_krb5_create_key_from_string(ctx, salt, nullptr, &pw, ENCTYPE_AES128_CTS_HMAC_SHA1_96, &want), 0);
	EXPECT_EQ(memcmp(key.keyvalue.data, want.keyvalue.data, 16), 0);
	krb5_free_keyblock_contents(ctx, &key);
	krb5_free_keyblock_contents(ctx, &want);
	krb5_free_principal(ctx, salt);
	krb5_free_principal(ctx, host);
	krb5_free_context(ctx);
}

} // namespace
