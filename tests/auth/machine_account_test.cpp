// Machine-account credentials: the key-value store alone, a directory
// record through a stand-in of the directory code, which of the two wins,
// escaped filters, the keytab name rule and the domain SID lookup.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/credentials_secrets.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/secrets.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include <cstring>
#include <map>
#include <string>

#include "auth/credentials_internal.h"
#include "auth/machine_account.h"
#include "common/alloc_fail.h"
#include "common/temp_dir.h"

namespace {

// One directory record the stand-in answers every search with.
struct fake_directory {
	bool present = true;
	std::string dn = "flatname=MYDOM,cn=Primary Domains";
	std::map<std::string, std::string> attrs;
	std::string last_filter, last_base;
	int last_scope = 0;
};
fake_directory *g_fake = nullptr;
int g_vrx_token = 0;

korvi::auth::secrets_directory_ops fake_ops()
{
	korvi::auth::secrets_directory_ops o = {};
	o.connect = [](HPOOL_CTX *, struct loadparm_context *) {
		return reinterpret_cast<struct vrx_context *>(&g_vrx_token);
	};
	o.encode_value = [](HPOOL_CTX *mem, const char *v) {
		std::string out;
		for (const char *p = v; *p; p++) {
			if (*p == '(' || *p == ')' || *p == '*' || *p == '\\') {
				char hex[4];
				snprintf(hex, sizeof hex, "\\%02x", (unsigned char)*p);
				out += hex;
			} else {
				out += *p;
			}
		}
		return hpool_strdup(mem, out.c_str());
	};
	o.search_one = [](struct vrx_context *, HPOOL_CTX *, void **msg, const char *base, int scope,
	                  const char *const *, const char *filter, const char **err) {
		g_fake->last_filter = filter;
		g_fake->last_base = base != nullptr ? base : "";
		g_fake->last_scope = scope;
		if (!g_fake->present) {
			*err = "no such record";
			return 32;
		}
		*msg = g_fake;
		return 0;
	};
	o.strerror = [](int code) { return code == 32 ? "No such object" : "error"; };
	o.msg_string = [](void *msg, const char *attr) -> const char * {
		auto *f = static_cast<fake_directory *>(msg);
		auto it = f->attrs.find(attr);
		return it != f->attrs.end() ? it->second.c_str() : nullptr;
	};
	o.msg_blob = [](void *msg, const char *attr, DATA_BLOB *out) {
		auto *f = static_cast<fake_directory *>(msg);
		auto it = f->attrs.find(attr);
		if (it == f->attrs.end()) {
			return false;
		}
		*out = data_blob_const(it->second.data(), it->second.size());
		return true;
	};
	o.msg_int = [](void *msg, const char *attr, int64_t deflt) -> int64_t {
		auto *f = static_cast<fake_directory *>(msg);
		auto it = f->attrs.find(attr);
		return it != f->attrs.end() ? std::stoll(it->second) : deflt;
	};
	o.msg_time = [](void *msg, const char *attr, time_t *out) {
		auto *f = static_cast<fake_directory *>(msg);
		auto it = f->attrs.find(attr);
		if (it == f->attrs.end()) {
			return false;
		}
		*out = (time_t)std::stoll(it->second);
		return true;
	};
	o.msg_dn = [](HPOOL_CTX *mem, void *msg) -> const char * {
		return hpool_strdup(mem, static_cast<fake_directory *>(msg)->dn.c_str());
	};
	o.relative_path = [](HPOOL_CTX *mem, struct vrx_context *, const char *name) {
		return hpool_asprintf(mem, "/p/%s", name);
	};
	o.url = [](struct vrx_context *) { return "/p/secrets.vrx"; };
	return o;
}

struct MachineAccount : ::testing::Test {
	korvi::test::temp_dir dir{"machine"};
	HPOOL_CTX *mem = nullptr;
	struct loadparm_context *lp = nullptr;
	fake_directory fake;
	korvi::auth::secrets_directory_ops ops = fake_ops();

	void SetUp() override
	{
		secrets_shutdown();
		std::string priv = dir.path() + "/private";
		mem = hpool_new(nullptr);
		lp = loadparm_init(mem);
		for (auto [k, v] : {std::pair<const char *, const char *>{"private dir", priv.c_str()},
		                    {"netbios name", "MYHOST"},
		                    {"workgroup", "MYDOM"},
		                    {"realm", "MYDOM.TEST"},
		                    {"server role", "member server"},
		                    {"security", "ads"}}) {
			ASSERT_TRUE(lpcfg_set_cmdline(lp, k, v)) << k;
		}
		ASSERT_TRUE(secrets_init_path(priv.c_str()));
		g_fake = &fake;
		korvi::auth::set_secrets_directory_ops(nullptr);
	}
	void TearDown() override
	{
		korvi::auth::set_secrets_directory_ops(nullptr);
		hpool_free(mem);
		secrets_shutdown();
	}

	struct cli_credentials *cred()
	{
		struct cli_credentials *c = cli_credentials_init(mem);
		cli_credentials_set_domain(c, "MYDOM", OBTAINED_SPECIFIED);
		return c;
	}
	void store_kvf(const char *pw, uint32_t when)
	{
		ASSERT_TRUE(secrets_store_machine_password(pw, "MYDOM", 2));
		uint8_t t[4] = {(uint8_t)when, (uint8_t)(when >> 8), (uint8_t)(when >> 16), (uint8_t)(when >> 24)};
		ASSERT_TRUE(secrets_store("SECRETS/MACHINE_LAST_CHANGE_TIME/MYDOM", t, 4));
	}
	void directory_record(const char *secret, uint32_t when)
	{
		fake.attrs = {{"samAccountName", "DIRHOST$"},
		              {"flatname", "MYDOM"},
		              {"realm", "DIR.REALM"},
		              {"whenChanged", std::to_string(when)},
		              {"privateKeytab", "machine.keytab"},
		              {"secureChannelType", "6"},
		              {"msDS-KeyVersionNumber", "3"}};
		if (secret != nullptr) {
			fake.attrs["secret"] = secret;
		}
		korvi::auth::set_secrets_directory_ops(&ops);
	}
};

TEST_F(MachineAccount, KeyValueStoreAlone)
{
	store_kvf("kv-old", 100);
	store_kvf("kv-pw", 200);
	struct cli_credentials *c = cred();
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_credentials_set_machine_account(c, lp)));
	EXPECT_STREQ(cli_credentials_get_username(c), "MYHOST$");
	EXPECT_STREQ(cli_credentials_get_password(c), "kv-pw");
	EXPECT_STREQ(cli_credentials_get_old_password(c), "kv-old");
	EXPECT_STREQ(cli_credentials_get_realm(c), "MYDOM.TEST");
	EXPECT_EQ(cli_credentials_get_kerberos_state(c), KERBEROS_AUTO);
	EXPECT_EQ(cli_credentials_get_password_last_changed_time(c), 200);
	EXPECT_EQ(cli_credentials_get_secure_channel_type(c), 2u);

	// Kerberos is off for a domain other than the configured workgroup.
	ASSERT_TRUE(secrets_store_machine_password("other-pw", "OTHER", 2));
	struct cli_credentials *o = cli_credentials_init(mem);
	cli_credentials_set_domain(o, "OTHER", OBTAINED_SPECIFIED);
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_credentials_set_machine_account(o, lp)));
	EXPECT_EQ(cli_credentials_get_kerberos_state(o), KERBEROS_DISABLED);
}

TEST_F(MachineAccount, WhichStoreWins)
{
	struct {
		const char *name;
		const char *dir_secret;
		uint32_t dir_time;
		uint32_t kvf_time;
		const char *user;
		const char *password;
	} cases[] = {
	        {"same password and time: the directory record", "kv-pw", 200, 200, "DIRHOST$", "kv-pw"},
	        {"the key-value store is newer", "dir-pw", 150, 200, "MYHOST$", "kv-pw"},
	        {"the directory record is newer", "dir-pw", 300, 200, "DIRHOST$", "dir-pw"},
	        {"same time, other password: the key-value store", "dir-pw", 200, 200, "MYHOST$", "kv-pw"},
	};
	for (const auto &tc : cases) {
		store_kvf("kv-pw", tc.kvf_time);
		directory_record(tc.dir_secret, tc.dir_time);
		struct cli_credentials *c = cred();
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_credentials_set_machine_account(c, lp))) << tc.name;
		EXPECT_STREQ(cli_credentials_get_username(c), tc.user) << tc.name;
		EXPECT_STREQ(cli_credentials_get_password(c), tc.password) << tc.name;
		if (strcmp(tc.user, "DIRHOST$") == 0) {
			EXPECT_STREQ(cli_credentials_get_realm(c), "DIR.REALM") << tc.name;
			EXPECT_EQ(cli_credentials_get_kvno(c), 3) << tc.name;
			EXPECT_EQ(c->keytab_obtained, OBTAINED_SPECIFIED) << tc.name;
		}
	}
	EXPECT_EQ(fake.last_base, "cn=Primary Domains");
	EXPECT_EQ(fake.last_filter, "(&(flatname=MYDOM)(objectclass=primaryDomain))");
}

TEST_F(MachineAccount, NeitherStoreMakesItAnonymous)
{
	directory_record("x", 1);
	fake.present = false;
	struct cli_credentials *c = cred();
	cli_credentials_set_username(c, "someone", OBTAINED_SPECIFIED);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_credentials_set_machine_account(c, lp), NT_STATUS_CANT_ACCESS_DOMAIN_INFO));
	EXPECT_TRUE(cli_credentials_is_anonymous(c));
}

// The channel type is a 32-bit word: a record holding more is damaged and
// refused by both readers, never cut to a type that looks valid (2^32 + 6
// would read as a BDC's).
TEST_F(MachineAccount, ChannelTypePastThirtyTwoBitsIsRefused)
{
	directory_record("dir-pw", 300);
	fake.attrs["secureChannelType"] = "4294967302";
	struct cli_credentials *c = cred();
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_credentials_set_machine_account(c, lp), NT_STATUS_CANT_ACCESS_DOMAIN_INFO));
	EXPECT_TRUE(cli_credentials_is_anonymous(c));
	EXPECT_NE(cli_credentials_get_secure_channel_type(c), (uint32_t)SEC_CHAN_BDC);

	uint8_t raw[24] = {1, 4, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
	fake.attrs["objectSid"] = std::string((const char *)raw, sizeof raw);
	enum netr_SchannelType type = SEC_CHAN_NULL;
	char *err = nullptr;
	EXPECT_EQ(secrets_get_domain_sid(mem, lp, "MYDOM", &type, &err), nullptr);
	EXPECT_STREQ(err, "Invalid secureChannelType for MYDOM in /p/secrets.vrx");
	EXPECT_EQ(type, SEC_CHAN_NULL);
}

TEST_F(MachineAccount, HashOnlyRecordsAndEscapedNames)
{
	directory_record(nullptr, 10);
	fake.attrs["unicodePwd"] = std::string("0123456789abcdefEXTRA");
	struct cli_credentials *c = cli_credentials_init(mem);
	char *err = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        cli_credentials_set_secrets(c, lp, nullptr, "cn=Primary Domains", "(flatname=MYDOM)", &err)));
	EXPECT_EQ(cli_credentials_get_password(c), nullptr);
	const struct samr_Password *nt = cli_credentials_get_nt_hash(c, mem);
	ASSERT_NE(nt, nullptr);
	EXPECT_EQ(memcmp(nt->hash, "0123456789abcdef", 16), 0);

	// A name with parentheses is matched literally.
	struct cli_credentials *p = cli_credentials_init(mem);
	cli_credentials_set_domain(p, "EVIL)(objectclass=*", OBTAINED_SPECIFIED);
	cli_credentials_set_machine_account_db_ctx(p, lp, nullptr);
	EXPECT_EQ(fake.last_filter, "(&(flatname=EVIL\\29\\28OBJECTCLASS=\\2a)(objectclass=primaryDomain))");

	// A failed search through the caller's filter makes the credentials anonymous.
	fake.present = false;
	struct cli_credentials *f = cli_credentials_init(mem);
	cli_credentials_set_username(f, "someone", OBTAINED_SPECIFIED);
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_credentials_set_secrets(f, lp, nullptr, "cn=x", "(a=b)", &err),
	                            NT_STATUS_CANT_ACCESS_DOMAIN_INFO));
	EXPECT_TRUE(cli_credentials_is_anonymous(f));
	ASSERT_NE(err, nullptr);
	EXPECT_NE(strstr(err, "Could not find entry to match filter: '(a=b)' base: 'cn=x'"), nullptr) << err;
}

TEST_F(MachineAccount, KeytabNames)
{
	directory_record("x", 1);
	EXPECT_STREQ(keytab_name_from_msg(mem, nullptr, reinterpret_cast<struct vrx_message *>(&fake)),
	             "FILE:/p/machine.keytab");
	fake.attrs["krb5Keytab"] = "FILE:/etc/krb5.keytab";
	EXPECT_STREQ(keytab_name_from_msg(mem, nullptr, reinterpret_cast<struct vrx_message *>(&fake)),
	             "FILE:/etc/krb5.keytab");
	fake.attrs.erase("krb5Keytab");
	fake.attrs.erase("privateKeytab");
	EXPECT_EQ(keytab_name_from_msg(mem, nullptr, reinterpret_cast<struct vrx_message *>(&fake)), nullptr);
}

TEST_F(MachineAccount, PendingLoadRunsOnFirstRead)
{
	store_kvf("kv-pw", 5);
	struct cli_credentials *c = cred();
	cli_credentials_set_machine_account_pending(c, lp);
	EXPECT_STREQ(cli_credentials_get_username(c), "MYHOST$");
	EXPECT_STREQ(cli_credentials_get_password(c), "kv-pw");

	// A configuration the caller frees before the first read still names
	// the account.
	HPOOL_CTX *owner = hpool_new(nullptr);
	struct loadparm_context *own = loadparm_init(owner);
	ASSERT_TRUE(lpcfg_set_cmdline(own, "netbios name", "OTHER"));
	ASSERT_TRUE(lpcfg_set_cmdline(own, "workgroup", "MYDOM"));
	ASSERT_TRUE(lpcfg_set_cmdline(own, "private dir", (dir.path() + "/private").c_str()));
	struct cli_credentials *later = cred();
	cli_credentials_set_machine_account_pending(later, own);
	hpool_free(owner);
	EXPECT_STREQ(cli_credentials_get_username(later), "OTHER$");
	EXPECT_STREQ(cli_credentials_get_password(later), "kv-pw");
}

TEST_F(MachineAccount, DomainSid)
{
	char *err = nullptr;
	EXPECT_EQ(secrets_get_domain_sid(mem, lp, "MYDOM", nullptr, &err), nullptr); // no directory code
	directory_record("x", 1);
	struct dom_sid want = {};
	ASSERT_TRUE(string_to_sid(&want, "S-1-5-21-1-2-3"));
	uint8_t raw[24] = {1, 4, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
	fake.attrs["objectSid"] = std::string((const char *)raw, sizeof raw);
	enum netr_SchannelType type = SEC_CHAN_NULL;
	struct dom_sid *sid = secrets_get_domain_sid(mem, lp, "MYDOM", &type, &err);
	ASSERT_NE(sid, nullptr) << (err ? err : "");
	EXPECT_TRUE(dom_sid_equal(sid, &want));
	EXPECT_EQ((int)type, 6);
	EXPECT_EQ(fake.last_scope, 1);

	fake.attrs.erase("secureChannelType");
	EXPECT_EQ(secrets_get_domain_sid(mem, lp, "MYDOM", &type, &err), nullptr);
	EXPECT_STREQ(err, "Failed to find secureChannelType for MYDOM in /p/secrets.vrx");
	fake.attrs["objectSid"] = "\x01";
	EXPECT_EQ(secrets_get_domain_sid(mem, lp, "MYDOM", nullptr, &err), nullptr);
	EXPECT_STREQ(err, "Failed to parse SID on record for MYDOM in /p/secrets.vrx");
}

// Under failing allocations a load ends in an error with the credentials
// anonymous, or in a complete account; never in half of one.
TEST_F(MachineAccount, AllocationFailures)
{
	store_kvf("kv-pw", 200);
	for (bool with_directory : {false, true}) {
		if (with_directory) {
			directory_record("dir-pw", 300);
		}
		korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *m) {
			        struct cli_credentials *c = cli_credentials_init(m);
			        if (c == nullptr) {
				        return false;
			        }
			        if (!cli_credentials_set_domain(c, "MYDOM", OBTAINED_SPECIFIED)) {
				        hpool_free(c);
				        return false;
			        }
			        NTSTATUS st = cli_credentials_set_machine_account(c, lp);
			        if (!NT_STATUS_IS_OK(st)) {
				        hpool_free(c);
				        return false;
			        }
			        EXPECT_STREQ(cli_credentials_get_password(c), with_directory ? "dir-pw" : "kv-pw");
			        EXPECT_STREQ(cli_credentials_get_username(c), with_directory ? "DIRHOST$" : "MYHOST$");
			        hpool_free(c);
			        return true;
		        },
		        nullptr, {20000, true});
	}
}

} // namespace
