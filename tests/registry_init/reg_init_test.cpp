/*
 * Checks what registry start-up leaves behind: the hook that answers for a key path, the records
 * in the database, and a reference count back at 0. The fixture tests call an init function and
 * then compare hook look-ups and the whole record set, so a stray record shows as well as a
 * lacking one. The token test at the end uses no fixture.
 */
#include <gtest/gtest.h>

#include <korvi/registry.h>
#include <korvi/security.h>

#include "common/alloc_fail.h"
#include "registry_db/reg_fixture.h"

namespace {

using korvi::test::le32;

class RegInit : public korvi::test::RegistryFixture {};

TEST_F(RegInit, SmbconfOnAFreshDirectoryAndAgain)
{
	ASSERT_TRUE(W_ERROR_IS_OK(registry_init_smbconf(nullptr)));
	EXPECT_EQ(korvi::registry::regdb_refcount(), 0);
	EXPECT_EQ(reghook_cache_find("HKLM\\SOFTWARE\\Korvi\\smbconf"), &smbconf_reg_ops);
	// Look-up ignores case and covers keys below the hooked one, while the parent key stays with
	// the plain database hook.
	EXPECT_EQ(reghook_cache_find("hklm\\software\\korvi\\SMBCONF\\share"), &smbconf_reg_ops);
	EXPECT_EQ(reghook_cache_find("HKLM\\SOFTWARE\\Korvi"), &regdb_ops);
	auto first = records();
	EXPECT_EQ(first["HKLM\\SOFTWARE\\KORVI\\SMBCONF"], le32(0));
	EXPECT_EQ(first["INFO/version"], le32(3));
	EXPECT_EQ(first.count("KORVI_REGVAL\\HKLM\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\EVENTLOG"), 1u);

	ASSERT_TRUE(W_ERROR_IS_OK(registry_init_smbconf(nullptr)));
	// Repeating either init function must neither add nor alter a record.
	EXPECT_EQ(records(), first);
	ASSERT_TRUE(W_ERROR_IS_OK(registry_init_basic()));
	EXPECT_EQ(korvi::registry::regdb_refcount(), 0);
	EXPECT_EQ(records(), first);
}

TEST_F(RegInit, SmbconfElsewhereAndOutsideEveryHive)
{
	ASSERT_TRUE(W_ERROR_IS_OK(registry_init_smbconf("HKLM\\Custom\\conf")));
	EXPECT_EQ(reghook_cache_find("HKLM\\CUSTOM\\CONF\\x"), &smbconf_reg_ops);
	EXPECT_EQ(records()["HKLM\\CUSTOM\\CONF"], le32(0));
	// The first two have the form of database record names, and the last starts below no hive.
	for (const char *bad : {"KORVI_REGVAL\\HKLM", "INFO/version", "", "SOFTWARE\\x"}) {
		EXPECT_TRUE(W_ERROR_EQUAL(registry_init_smbconf(bad), WERR_INVALID_PARAM)) << bad;
	}
	EXPECT_EQ(korvi::registry::regdb_refcount(), 0);
}

TEST_F(RegInit, UnknownVersionRegistersNothing)
{
	// A fresh store gets version 3, so 4 is unknown here and must stay the sole record.
	write_raw({{"INFO/version", le32(4)}});
	const struct registry_ops *before = reghook_cache_find("HKLM");
	EXPECT_TRUE(W_ERROR_EQUAL(registry_init_basic(), WERR_CAN_NOT_COMPLETE));
	EXPECT_TRUE(W_ERROR_EQUAL(registry_init_smbconf("HKLM\\Elsewhere"), WERR_CAN_NOT_COMPLETE));
	EXPECT_EQ(reghook_cache_find("HKLM"), before);
	EXPECT_NE(reghook_cache_find("HKLM\\Elsewhere"), &smbconf_reg_ops);
	EXPECT_EQ(records().size(), 1u);
}

TEST(RegAdminToken, OneSidOnePrivilege)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct security_token *t = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &t)));
	ASSERT_EQ(t->num_sids, 1u);
	EXPECT_TRUE(dom_sid_equal(&t->sids[0], &global_sid_Builtin_Administrators));
	EXPECT_TRUE(security_token_has_privilege(t, SEC_PRIV_DISK_OPERATOR));
	// Comparing the whole mask rules out further privileges.
	EXPECT_EQ(t->privilege_mask, sec_privilege_mask(SEC_PRIV_DISK_OPERATOR));
	EXPECT_TRUE(NT_STATUS_EQUAL(registry_create_admin_token(mem, nullptr), NT_STATUS_INVALID_PARAMETER));
	hpool_free(mem);
	korvi::test::run_alloc_failures([](HPOOL_CTX *m) {
		struct security_token *tok = nullptr;
		return NT_STATUS_IS_OK(registry_create_admin_token(m, &tok));
	});
}

} // namespace
