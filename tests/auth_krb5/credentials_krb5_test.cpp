// Password keytabs of credentials objects: the keys carry the salt of the
// account kind (machine accounts salt with their host principal).
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_krb5.h>
#include <korvi/hpool.h>
#include <korvi/param.h>

#include <cstring>

#include "common/alloc_fail.h"

namespace {

// The AES-256 key of the keytab, or an empty string.
std::string aes256_key(krb5_context ctx, krb5_keytab kt)
{
	krb5_kt_cursor cur;
	krb5_keytab_entry e;
	std::string key;
	if (krb5_kt_start_seq_get(ctx, kt, &cur) != 0) {
		return key;
	}
	while (krb5_kt_next_entry(ctx, kt, &e, &cur) == 0) {
		if (e.keyblock.keytype == ENCTYPE_AES256_CTS_HMAC_SHA1_96) {
			key.assign((const char *)e.keyblock.keyvalue.data, e.keyblock.keyvalue.length);
		}
		krb5_kt_free_entry(ctx, &e);
	}
	krb5_kt_end_seq_get(ctx, kt, &cur);
	return key;
}

TEST(CredentialsKeytab, SaltFollowsTheAccountKind)
{
	struct Case {
		const char *account, *realm, *salt;
	} cases[] = {
	        {"HOST1$", "Realm", "host/host1.realm@REALM"},
	        {"Alice", "Realm", "alice@REALM"},
	};
	for (const Case &t : cases) {
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct loadparm_context *lp = loadparm_init(mem);
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_username(c, t.account, OBTAINED_SPECIFIED);
		cli_credentials_set_realm(c, t.realm, OBTAINED_SPECIFIED);
		cli_credentials_set_password(c, "secret", OBTAINED_SPECIFIED);
		struct keytab_container *ktc = nullptr;
		ASSERT_EQ(cli_credentials_get_keytab(c, lp, &ktc), 0) << t.account;
		ASSERT_NE(ktc, nullptr);
		EXPECT_TRUE(ktc->from_password);
		krb5_context ctx = ktc->smb_krb5_context->krb5_context;

		krb5_principal salt = nullptr;
		ASSERT_EQ(krb5_parse_name(ctx, t.salt, &salt), 0);
		krb5_keyblock want;
		ASSERT_EQ(krb5_string_to_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, "secret", salt, &want), 0);
		std::string expected((const char *)want.keyvalue.data, want.keyvalue.length);
		EXPECT_EQ(aes256_key(ctx, ktc->keytab), expected) << t.account;
		krb5_free_keyblock_contents(ctx, &want);
		krb5_free_principal(ctx, salt);

		// Reused until the user name comes from a more trusted source.
		struct keytab_container *again = nullptr;
		ASSERT_EQ(cli_credentials_get_keytab(c, lp, &again), 0);
		EXPECT_EQ(again, ktc);
		hpool_free(mem);
	}
}

TEST(CredentialsKeytab, NoRealmMeansNoKeytab)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	struct cli_credentials *c = cli_credentials_init(mem);
	cli_credentials_set_username(c, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_password(c, "secret", OBTAINED_SPECIFIED);
	struct keytab_container *ktc = nullptr;
	EXPECT_EQ(cli_credentials_get_keytab(c, lp, &ktc), -1);
	hpool_free(mem);
}

TEST(CredentialsKeytab, PasswordKeytabUnderAllocationFailures)
{
	HPOOL_CTX *top = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(top);
	size_t runs = korvi::test::run_alloc_failures([&](HPOOL_CTX *mem) {
		struct cli_credentials *c = cli_credentials_init(mem);
		if (c == nullptr) {
			return false;
		}
		bool ok = cli_credentials_set_username(c, "HOST1$", OBTAINED_SPECIFIED) &&
		          cli_credentials_set_realm(c, "Realm", OBTAINED_SPECIFIED) &&
		          cli_credentials_set_password(c, "secret", OBTAINED_SPECIFIED);
		struct keytab_container *ktc = nullptr;
		ok = ok && cli_credentials_get_keytab(c, lp, &ktc) == 0 && ktc != nullptr;
		hpool_free(c);
		return ok;
	});
	EXPECT_GT(runs, 5u);
	hpool_free(top);
}

} // namespace
