#include <gtest/gtest.h>

#include <korvi/registry.h>
#include <korvi/security.h>

#include "registry_db/reg_fixture.h"

namespace {

using korvi::test::make_token;

class RegBackend : public korvi::test::RegistryFixture {
protected:
	void SetUp() override
	{
		RegistryFixture::SetUp();
		ASSERT_TRUE(W_ERROR_IS_OK(registry_init_smbconf(nullptr)));
		ASSERT_TRUE(W_ERROR_IS_OK(regdb_open()));
	}
	struct registry_key_handle handle(const char *path)
	{
		struct registry_key_handle h = {};
		h.name = (char *)path;
		h.ops = reghook_cache_find(path);
		return h;
	}
};

TEST_F(RegBackend, HookCacheFindsTheDeepestRegistration)
{
	const struct {
		const char *path;
		const struct registry_ops *ops;
	} rows[] = {
	        {"HKLM\\SOFTWARE\\Korvi\\smbconf", &smbconf_reg_ops},
	        {"hklm\\software\\KORVI\\smbconf\\share\\deeper", &smbconf_reg_ops},
	        {"HKLM\\SOFTWARE", &regdb_ops},
	        {"HKLM\\SOFTWARE\\KorviX", &regdb_ops},
	        {"HKLM\\SOFTWARE\\Korvi\\smbconfX", &regdb_ops},
	        {"HKCU", &regdb_ops},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(reghook_cache_find(r.path), r.ops) << r.path;
	}
	EXPECT_EQ(reghook_cache_find(nullptr), nullptr);
	EXPECT_TRUE(W_ERROR_EQUAL(reghook_cache_add(nullptr, &regdb_ops), WERR_INVALID_PARAM));
	EXPECT_TRUE(W_ERROR_EQUAL(reghook_cache_add("HKLM\\X", nullptr), WERR_INVALID_PARAM));
	// Registering again replaces.
	ASSERT_TRUE(W_ERROR_IS_OK(reghook_cache_add("HKLM\\Swap", &smbconf_reg_ops)));
	ASSERT_TRUE(W_ERROR_IS_OK(reghook_cache_add("hklm\\SWAP", &regdb_ops)));
	EXPECT_EQ(reghook_cache_find("HKLM\\Swap\\x"), &regdb_ops);
	reghook_dump_cache(10);
}

TEST_F(RegBackend, EmptySlotsHaveDefaults)
{
	static const struct registry_ops empty = {};
	struct registry_key_handle h = {0, (char *)"HKLM\\X", 0, &empty};
	struct regsubkey_ctr *s = nullptr;
	struct regval_ctr *v = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s)));
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &v)));
	EXPECT_FALSE(store_reg_keys(&h, s));
	EXPECT_FALSE(store_reg_values(&h, v));
	EXPECT_TRUE(W_ERROR_EQUAL(create_reg_subkey(&h, "x"), WERR_NOT_SUPPORTED));
	EXPECT_TRUE(W_ERROR_EQUAL(delete_reg_subkey(&h, "x", false), WERR_NOT_SUPPORTED));
	EXPECT_EQ(fetch_reg_keys(&h, s), -1);
	EXPECT_EQ(fetch_reg_values(&h, v), -1);
	EXPECT_TRUE(W_ERROR_EQUAL(regkey_set_secdesc(&h, nullptr), WERR_ACCESS_DENIED));
	EXPECT_TRUE(reg_subkeys_need_update(&h, s));
	EXPECT_TRUE(reg_values_need_update(&h, v));

	// The default descriptor.
	struct security_descriptor *sd = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regkey_get_secdesc(mem, &h, &sd)));
	EXPECT_EQ(sd->revision, SECURITY_DESCRIPTOR_REVISION_1);
	EXPECT_TRUE(sd->type & SEC_DESC_SELF_RELATIVE);
	EXPECT_TRUE(dom_sid_equal(sd->owner_sid, &global_sid_Builtin_Administrators));
	EXPECT_TRUE(dom_sid_equal(sd->group_sid, &global_sid_System));
	EXPECT_EQ(sd->sacl, nullptr);
	ASSERT_NE(sd->dacl, nullptr);
	EXPECT_EQ(sd->dacl->revision, SECURITY_ACL_REVISION_NT4);
	ASSERT_EQ(sd->dacl->num_aces, 3u);
	const struct {
		const struct dom_sid *sid;
		uint32_t mask;
	} aces[] = {{&global_sid_World, 0x20019},
	            {&global_sid_Builtin_Administrators, 0xF003F},
	            {&global_sid_System, 0xF003F}};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(sd->dacl->aces[i].type, SEC_ACE_TYPE_ACCESS_ALLOWED);
		EXPECT_EQ(sd->dacl->aces[i].flags, 0);
		EXPECT_TRUE(dom_sid_equal(&sd->dacl->aces[i].trustee, aces[i].sid));
		EXPECT_EQ(sd->dacl->aces[i].access_mask, aces[i].mask);
	}
}

TEST_F(RegBackend, AccessChecks)
{
	struct security_token *everyone = make_token(mem, {&global_sid_World}, false);
	struct security_token *diskop = make_token(mem, {&global_sid_World}, true);
	struct registry_key_handle db_key = handle("HKLM\\SOFTWARE");
	struct registry_key_handle conf_key = handle("HKLM\\SOFTWARE\\Korvi\\smbconf");
	// Whatever the process's rights (these tests may run as root), the
	// descriptor or the back-end decides.
	const struct {
		struct registry_key_handle *key;
		struct security_token *token;
		uint32_t requested;
		bool ok;
		uint32_t granted;
	} rows[] = {
	        {&db_key, everyone, KEY_READ, true, 0x20019},
	        {&db_key, everyone, 0x80000000 /* generic read */, true, 0x20019},
	        {&db_key, everyone, KEY_SET_VALUE, false, 0},
	        {&db_key, everyone, 0x40000000 /* generic write */, false, 0},
	        {&db_key, everyone, KEY_CREATE_SUB_KEY, false, 0},
	        {&conf_key, everyone, KEY_QUERY_VALUE, false, 0},
	        {&conf_key, everyone, 0, false, 0},
	        {&conf_key, diskop, KEY_QUERY_VALUE, true, 0xF003F},
	        {&conf_key, diskop, 0, true, 0xF003F},
	};
	for (const auto &r : rows) {
		uint32_t granted = 0;
		EXPECT_EQ(regkey_access_check(r.key, r.requested, &granted, r.token), r.ok)
		        << r.key->name << " " << std::hex << r.requested;
		if (r.ok) {
			EXPECT_EQ(granted, r.granted) << r.key->name << " " << std::hex << r.requested;
		}
	}
}

} // namespace
