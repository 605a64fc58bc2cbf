// The acceptors' memory keytab of machine-account keys.
#include <gtest/gtest.h>

#include <korvi/gse_krb5.h>
#include <korvi/param.h>
#include <korvi/secrets.h>
#include <korvi/security.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "common/temp_dir.h"

namespace {

struct ServerKeytab : ::testing::Test {
	korvi::test::temp_dir dir{"krb5-srvkt"};
	krb5_context ctx = nullptr;

	void SetUp() override
	{
		secrets_shutdown();
		std::string priv = dir.path() + "/private";
		EXPECT_TRUE(lp_set_cmdline("private dir", priv.c_str()));
		EXPECT_TRUE(lp_set_cmdline("netbios name", "MYHOST"));
		EXPECT_TRUE(lp_set_cmdline("workgroup", "MYDOM"));
		EXPECT_TRUE(lp_set_cmdline("realm", "KORVI.TEST"));
		EXPECT_TRUE(lp_set_cmdline("server role", "standalone"));
		EXPECT_TRUE(lp_set_cmdline("kerberos method", "secrets only"));
		ASSERT_TRUE(secrets_init_path(priv.c_str()));
		std::string conf = dir.path() + "/krb5.conf";
		std::ofstream(conf) << "[libdefaults]\n\tdefault_realm = KORVI.TEST\n\tdefault_keytab_name = FILE:"
		                    << dir.path() << "/system.kt\n";
		setenv("KRB5_CONFIG", conf.c_str(), 1);
		ASSERT_EQ(krb5_init_context(&ctx), 0);
		flush();
	}
	void TearDown() override
	{
		flush();
		krb5_free_context(ctx);
		unsetenv("KRB5_CONFIG");
		secrets_shutdown();
	}

	// The memory keytab outlives each test's references; empty it.
	void flush()
	{
		krb5_keytab kt;
		ASSERT_EQ(krb5_kt_resolve(ctx, "MEMORY:cifs_srv_keytab", &kt), 0);
		krb5_kt_cursor c;
		krb5_keytab_entry e;
		while (krb5_kt_start_seq_get(ctx, kt, &c) == 0) {
			bool got = krb5_kt_next_entry(ctx, kt, &e, &c) == 0;
			krb5_kt_end_seq_get(ctx, kt, &c);
			if (!got) {
				break;
			}
			krb5_kt_remove_entry(ctx, kt, &e);
			krb5_kt_free_entry(ctx, &e);
		}
		krb5_kt_close(ctx, kt);
	}

	// "principal/kvno/type" -> the key bytes.
	std::multimap<std::string, std::string> entries(krb5_keytab kt)
	{
		std::multimap<std::string, std::string> out;
		krb5_kt_cursor c;
		krb5_keytab_entry e;
		if (krb5_kt_start_seq_get(ctx, kt, &c) == 0) {
			while (krb5_kt_next_entry(ctx, kt, &e, &c) == 0) {
				char *n = nullptr;
				krb5_unparse_name(ctx, e.principal, &n);
				out.emplace(std::string(n) + "/" + std::to_string(e.vno) + "/" +
				                    std::to_string(e.keyblock.keytype),
				            std::string((const char *)e.keyblock.keyvalue.data,
				                        e.keyblock.keyvalue.length));
				krb5_xfree(n);
				krb5_kt_free_entry(ctx, &e);
			}
			krb5_kt_end_seq_get(ctx, kt, &c);
		}
		return out;
	}
};

TEST_F(ServerKeytab, SecretsFillKeepsADigestMarkerAndRefillsOnChange)
{
	ASSERT_TRUE(secrets_store_machine_password("machine-pw-1", "MYDOM", 2));
	krb5_keytab kt = nullptr;
	ASSERT_EQ(gse_krb5_get_server_keytab(ctx, &kt), 0);
	auto first = entries(kt);
	ASSERT_EQ(first.count("myhost$@korvi.test/0/-99"), 1u);
	std::string marker = first.find("myhost$@korvi.test/0/-99")->second;
	EXPECT_EQ(marker.size(), 32u);
	EXPECT_EQ(marker.find("machine-pw-1"), std::string::npos);
	EXPECT_EQ(first.count("myhost$@korvi.test/0/18"), 1u);
	EXPECT_EQ(first.count("myhost$@korvi.test/0/23"), 1u);
	krb5_kt_close(ctx, kt);

	// Unchanged password: the marker matches and nothing is added.
	ASSERT_EQ(gse_krb5_get_server_keytab(ctx, &kt), 0);
	EXPECT_EQ(entries(kt), first);
	krb5_kt_close(ctx, kt);

	// A new password: flushed, refilled, the previous keys under 0xFFFFFFFF.
	struct dom_sid sid = {1, 4, {0, 0, 0, 0, 0, 5}, {21, 1, 2, 3}};
	ASSERT_TRUE(secrets_store_machine_pw_sync("machine-pw-2", "machine-pw-1", "MYDOM", "KORVI.TEST", nullptr, 0x1C,
	                                          &sid, 0, 2, false));
	ASSERT_EQ(gse_krb5_get_server_keytab(ctx, &kt), 0);
	auto second = entries(kt);
	char *prev = secrets_fetch_prev_machine_password("MYDOM");
	EXPECT_STREQ(prev, "machine-pw-1");
	free(prev);
	EXPECT_NE(second.find("myhost$@korvi.test/0/-99")->second, marker);
	// The library keeps the version as a signed number: 0xFFFFFFFF reads -1.
	ASSERT_EQ(second.count("myhost$@korvi.test/-1/23"), 1u);
	EXPECT_NE(second.find("myhost$@korvi.test/0/23")->second, first.find("myhost$@korvi.test/0/23")->second);
	EXPECT_EQ(second.find("myhost$@korvi.test/-1/23")->second, first.find("myhost$@korvi.test/0/23")->second);
	krb5_kt_close(ctx, kt);
}

TEST_F(ServerKeytab, NoMachinePassword)
{
	krb5_keytab kt = reinterpret_cast<krb5_keytab>(1);
	EXPECT_EQ(gse_krb5_get_server_keytab(ctx, &kt), KRB5_LIBOS_CANTREADPWD);
	EXPECT_EQ(kt, nullptr);
}

TEST_F(ServerKeytab, SystemKeytabCopiesAcceptedNamesInAnyCase)
{
	krb5_keytab sys;
	ASSERT_EQ(krb5_kt_resolve(ctx, ("FILE:" + dir.path() + "/system.kt").c_str(), &sys), 0);
	for (const char *p : {"CIFS/MYHOST@KORVI.TEST", "host/myhost.korvi.test@KORVI.TEST", "other/x@KORVI.TEST"}) {
		krb5_keytab_entry e{};
		ASSERT_EQ(krb5_parse_name(ctx, p, &e.principal), 0);
		e.vno = 3;
		uint8_t b[16] = {9};
		ASSERT_EQ(krb5_keyblock_init(ctx, ENCTYPE_ARCFOUR_HMAC, b, 16, &e.keyblock), 0);
		ASSERT_EQ(krb5_kt_add_entry(ctx, sys, &e), 0);
		krb5_kt_free_entry(ctx, &e);
	}
	krb5_kt_close(ctx, sys);

	// "secrets and keytab" without a machine password still succeeds.
	EXPECT_TRUE(lp_set_cmdline("kerberos method", "secrets and keytab"));
	krb5_keytab kt = nullptr;
	ASSERT_EQ(gse_krb5_get_server_keytab(ctx, &kt), 0);
	auto got = entries(kt);
	// Once per accepted name it equals (the short name and, without DNS, the "fqdn").
	EXPECT_GE(got.count("CIFS/MYHOST@KORVI.TEST/3/23"), 1u);
	EXPECT_EQ(got.count("other/x@KORVI.TEST/3/23"), 0u);
	krb5_kt_close(ctx, kt);
	EXPECT_TRUE(lp_set_cmdline("kerberos method", "secrets only"));
}

} // namespace
