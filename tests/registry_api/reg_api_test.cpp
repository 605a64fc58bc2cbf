#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvi/registry.h>
#include <korvi/security.h>

#include "registry_db/reg_fixture.h"

namespace {

using korvi::test::make_token;
using korvi::test::one_ace_sd;

class RegApi : public korvi::test::RegistryFixture {
protected:
	struct security_token *admin = nullptr;
	struct security_token *everyone = nullptr;

	void SetUp() override
	{
		RegistryFixture::SetUp();
		ASSERT_TRUE(W_ERROR_IS_OK(registry_init_smbconf(nullptr)));
		ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &admin)));
		everyone = make_token(mem, {&global_sid_World}, false);
	}
	struct registry_key *create(const char *path, uint32_t *action = nullptr)
	{
		struct registry_key *key = nullptr;
		uint32_t a = 0;
		WERROR werr = reg_create_path(mem, path, KEY_ALL_ACCESS, admin, &a, &key);
		EXPECT_TRUE(W_ERROR_IS_OK(werr)) << path << ": " << win_errstr(werr);
		if (action != nullptr) {
			*action = a;
		}
		return key;
	}
	bool exists(const char *path)
	{
		struct registry_key *key = nullptr;
		WERROR werr = reg_open_path(mem, path, KEY_READ, admin, &key);
		hpool_free(key);
		return W_ERROR_IS_OK(werr);
	}
	uint32_t subkey_count(struct registry_key *key)
	{
		uint32_t n = 0, maxlen = 0, maxsize = 0, nv = 0, maxn = 0, maxv = 0, sdsize = 0;
		NTTIME t = 1;
		EXPECT_TRUE(
		        W_ERROR_IS_OK(reg_queryinfokey(key, &n, &maxlen, &maxsize, &nv, &maxn, &maxv, &sdsize, &t)));
		return n;
	}
};

TEST_F(RegApi, OpeningPathsAndHives)
{
	struct registry_key *key = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, "hklm\\software", KEY_READ, everyone, &key)));
	EXPECT_STREQ(key->key->name, "HKLM\\software");
	EXPECT_EQ(key->key->access_granted, 0x20019u);
	EXPECT_EQ(key->key->ops, &regdb_ops);
	int refs = korvi::registry::regdb_refcount();
	hpool_free(key);
	EXPECT_EQ(korvi::registry::regdb_refcount(), refs - 1);

	for (const char *hive : {"HKLM", "HKLM\\", "HKEY_LOCAL_MACHINE", "hkey_LOCAL_MACHINE\\"}) {
		ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, hive, KEY_READ, everyone, &key))) << hive;
		EXPECT_STREQ(key->key->name, "HKLM") << hive;
	}
	ASSERT_TRUE(W_ERROR_IS_OK(reg_openhive(mem, "HKEY_PERFORMANCE_DATA", KEY_READ, everyone, &key)));
	EXPECT_EQ(key->key->type, 1u);
	EXPECT_TRUE(W_ERROR_EQUAL(reg_openhive(mem, "HKXX", KEY_READ, everyone, &key), WERR_BADFILE));
	EXPECT_TRUE(W_ERROR_EQUAL(reg_openhive(mem, "HKLM\\SOFTWARE", KEY_READ, everyone, &key), WERR_INVALID_PARAM));
	EXPECT_TRUE(W_ERROR_EQUAL(reg_openhive(mem, "HKLM", KEY_READ, nullptr, &key), WERR_NOMEM));

	// A path and name table: nothing reaches the database's own records.
	std::string n254(254, 'n');
	std::string n255(255, 'n');
	const struct {
		std::string path;
		WERROR open;
	} paths[] = {
	        {"\\\\hklm\\software\\\\", WERR_BADFILE}, {"KORVI_REGVAL\\HKLM", WERR_BADFILE},
	        {"INFO/version", WERR_BADFILE},           {"\\", WERR_BADFILE},
	        {"HKLM\\SOFTWARE\\\\", WERR_OK},          {"HKLM\\" + n255, WERR_BADFILE},
	};
	for (const auto &r : paths) {
		WERROR werr = reg_open_path(mem, r.path.c_str(), KEY_READ, admin, &key);
		EXPECT_TRUE(W_ERROR_EQUAL(werr, r.open)) << r.path << ": " << win_errstr(werr);
	}
	uint32_t action = 0;
	EXPECT_TRUE(W_ERROR_EQUAL(reg_create_path(mem, ("HKLM\\" + n255).c_str(), KEY_READ, admin, &action, &key),
	                          WERR_INVALID_PARAM));
	EXPECT_TRUE(W_ERROR_IS_OK(reg_create_path(mem, ("HKLM\\" + n254).c_str(), KEY_READ, admin, &action, &key)));
	EXPECT_EQ(action, (uint32_t)REG_CREATED_NEW_KEY);
	// An empty middle name stays at the key: no empty name is ever stored.
	ASSERT_TRUE(W_ERROR_IS_OK(reg_create_path(mem, "HKLM\\a\\\\b", KEY_READ, admin, &action, &key)));
	EXPECT_STREQ(key->key->name, "HKLM\\a\\b");
	korvi::test::close_registry();
	auto recs = records();
	EXPECT_EQ(recs["HKLM\\A"], korvi::test::subkey_list({"b"}));
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_open()));
	EXPECT_TRUE(W_ERROR_EQUAL(reg_delete_path(admin, "HKLM"), WERR_INVALID_PARAM));
	EXPECT_TRUE(W_ERROR_EQUAL(reg_delete_path(admin, "HKLM\\"), WERR_INVALID_PARAM));
}

TEST_F(RegApi, IntermediateLevelsNeedOnlyEnumerate)
{
	hpool_free(create("HKLM\\A\\B"));
	struct registry_key *a = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, "HKLM\\A", KEY_ALL_ACCESS, admin, &a)));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setkeysecurity(
	        a, one_ace_sd(mem, &global_sid_World, SEC_ACE_TYPE_ACCESS_ALLOWED, KEY_ENUMERATE_SUB_KEYS))));
	struct registry_key *hklm = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_openhive(mem, "HKLM", KEY_READ, everyone, &hklm)));
	struct registry_key *b = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_openkey(mem, hklm, "A\\B\\", KEY_READ, &b)));
	EXPECT_STREQ(b->key->name, "HKLM\\A\\B");
	EXPECT_TRUE(W_ERROR_EQUAL(reg_openkey(mem, hklm, "A", KEY_READ, &b), WERR_ACCESS_DENIED));
	struct registry_key *same = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_openkey(mem, hklm, "", KEY_READ, &same)));
	EXPECT_STREQ(same->key->name, "HKLM");
}

TEST_F(RegApi, CreateWholeOrNothing)
{
	struct registry_key *a = create("HKLM\\A");
	struct registry_key *c = nullptr;
	uint32_t action = 0;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_createkey(mem, a, "B\\C", KEY_ALL_ACCESS, &c, &action)));
	EXPECT_EQ(action, (uint32_t)REG_CREATED_NEW_KEY);
	EXPECT_STREQ(c->key->name, "HKLM\\A\\B\\C");
	ASSERT_TRUE(W_ERROR_IS_OK(reg_createkey(mem, a, "B\\C", KEY_ALL_ACCESS, &c, &action)));
	EXPECT_EQ(action, (uint32_t)REG_OPENED_EXISTING_KEY);
	ASSERT_TRUE(W_ERROR_IS_OK(reg_createkey(mem, a, "B\\C", KEY_ALL_ACCESS, &c, nullptr)));

	// The last level's create fails: the new middle level goes with it.
	std::string bad = "X\\" + std::string(255, 'c');
	EXPECT_TRUE(W_ERROR_EQUAL(reg_createkey(mem, a, bad.c_str(), KEY_ALL_ACCESS, &c, &action), WERR_INVALID_PARAM));
	EXPECT_FALSE(exists("HKLM\\A\\X"));
	EXPECT_EQ(subkey_count(a), 1u);
	korvi::test::close_registry();
	EXPECT_EQ(records().count("HKLM\\A\\X"), 0u);
}

TEST_F(RegApi, DeleteKeys)
{
	struct registry_key *a = create("HKLM\\A");
	hpool_free(create("HKLM\\A\\B\\C1"));
	hpool_free(create("HKLM\\A\\B\\C2\\D"));
	hpool_free(create("HKLM\\A\\Leaf"));
	EXPECT_TRUE(W_ERROR_EQUAL(reg_deletekey(a, "B"), WERR_ACCESS_DENIED));
	EXPECT_TRUE(W_ERROR_EQUAL(reg_deletekey(a, "Missing"), WERR_BADFILE));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_deletekey(a, "leaf")));
	EXPECT_FALSE(exists("HKLM\\A\\Leaf"));

	ASSERT_TRUE(W_ERROR_IS_OK(reg_deletesubkeys_recursive(a, "B")));
	EXPECT_TRUE(exists("HKLM\\A\\B"));
	struct registry_key *b = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, "HKLM\\A\\B", KEY_READ, admin, &b)));
	EXPECT_EQ(subkey_count(b), 0u);

	hpool_free(create("HKLM\\A\\B\\C2\\D"));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_deletekey_recursive(a, "B")));
	EXPECT_FALSE(exists("HKLM\\A\\B"));
	EXPECT_EQ(subkey_count(a), 0u);
	korvi::test::close_registry();
	for (const auto &[k, v] : records()) {
		EXPECT_EQ(k.find("HKLM\\A\\"), std::string::npos) << k;
	}
}

TEST_F(RegApi, Values)
{
	struct registry_key *k = create("HKLM\\V");
	char *name = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(reg_enumkey(mem, k, 0, &name, nullptr), WERR_NO_MORE_ITEMS));
	struct registry_value *sz = registry_value_sz(mem, "text");
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(k, "A", sz)));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(k, "B", registry_value_dw(mem, 7))));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(k, "C", registry_value_dw(mem, 8))));

	int seq = regdb_get_seqnum();
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(k, "a", sz))); // same bytes and type
	EXPECT_EQ(regdb_get_seqnum(), seq);
	struct registry_value bin = {REG_BINARY, sz->data};
	ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(k, "A", &bin))); // same bytes, other type: stored
	EXPECT_NE(regdb_get_seqnum(), seq);
	struct registry_value *got = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_queryvalue(mem, k, "a", &got)));
	EXPECT_EQ(got->type, (uint32_t)REG_BINARY);
	EXPECT_TRUE(W_ERROR_EQUAL(reg_queryvalue(mem, k, "none", &got), WERR_BADFILE));

	seq = regdb_get_seqnum();
	EXPECT_TRUE(W_ERROR_EQUAL(reg_deletevalue(k, "none"), WERR_BADFILE));
	EXPECT_EQ(regdb_get_seqnum(), seq);

	const char *names[] = {"b", "missing"};
	uint32_t found = 99;
	struct registry_value *vals = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_querymultiplevalues(mem, k, 2, names, &found, &vals)));
	EXPECT_EQ(found, 1u);
	EXPECT_EQ(vals[0].type, (uint32_t)REG_DWORD);
	EXPECT_EQ(vals[0].data.length, 4u);
	EXPECT_EQ(vals[1].type, 0u);
	EXPECT_EQ(vals[1].data.data, nullptr);
	found = 99;
	EXPECT_TRUE(W_ERROR_IS_OK(reg_querymultiplevalues(mem, k, 0, names, &found, &vals)));
	EXPECT_EQ(found, 99u);

	uint32_t n, maxlen, maxsize, nv, maxn, maxv, sdsize;
	NTTIME t = 1;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_queryinfokey(k, &n, &maxlen, &maxsize, &nv, &maxn, &maxv, &sdsize, &t)));
	EXPECT_EQ(nv, 3u);
	EXPECT_EQ(maxn, 1u);
	EXPECT_EQ(maxv, 10u);
	EXPECT_EQ(t, 0u);
	EXPECT_GT(sdsize, 20u);

	char *vname = nullptr;
	struct registry_value *v = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_enumvalue(mem, k, 2, &vname, &v)));
	EXPECT_STREQ(vname, "A"); // replaced values move to the end
	EXPECT_TRUE(W_ERROR_EQUAL(reg_enumvalue(mem, k, 3, &vname, &v), WERR_NO_MORE_ITEMS));

	ASSERT_TRUE(W_ERROR_IS_OK(reg_deleteallvalues(k)));
	EXPECT_TRUE(W_ERROR_EQUAL(reg_enumvalue(mem, k, 0, nullptr, &v), WERR_NO_MORE_ITEMS));
	uint32_t version = 0;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_getversion(&version)));
	EXPECT_EQ(version, 5u);
	EXPECT_TRUE(W_ERROR_EQUAL(reg_getversion(nullptr), WERR_INVALID_PARAM));
	korvi::test::close_registry();
	EXPECT_EQ(records().count("KORVI_REGVAL\\HKLM\\V"), 0u);
}

TEST_F(RegApi, RightsOfAnOpenKey)
{
	hpool_free(create("HKLM\\R\\Sub"));
	struct registry_key *k = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, "HKLM\\R", KEY_QUERY_VALUE, admin, &k)));
	char *name = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(reg_enumkey(mem, k, 0, &name, nullptr), WERR_ACCESS_DENIED));
	EXPECT_TRUE(W_ERROR_EQUAL(reg_setvalue(k, "x", registry_value_dw(mem, 1)), WERR_ACCESS_DENIED));
	struct security_descriptor *sd = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(reg_getkeysecurity(mem, k, &sd), WERR_ACCESS_DENIED));

	// A descriptor with an owner needs WRITE_OWNER besides WRITE_DAC.
	ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, "HKLM\\R", 0x40000, admin, &k)));
	struct security_descriptor *owned = one_ace_sd(mem, &global_sid_World, SEC_ACE_TYPE_ACCESS_ALLOWED, KEY_READ);
	owned->owner_sid = (struct dom_sid *)&global_sid_Builtin_Administrators;
	EXPECT_TRUE(W_ERROR_EQUAL(reg_setkeysecurity(k, owned), WERR_ACCESS_DENIED));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, "HKLM\\R", 0xC0000, admin, &k)));
	EXPECT_TRUE(W_ERROR_IS_OK(reg_setkeysecurity(k, owned)));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, "HKLM\\R", 0x20000, admin, &k)));
	ASSERT_TRUE(W_ERROR_IS_OK(reg_getkeysecurity(mem, k, &sd)));
	EXPECT_TRUE(dom_sid_equal(sd->owner_sid, &global_sid_Builtin_Administrators));
	owned->owner_sid = nullptr;
}

} // namespace
