// The server-side store: names in any case find one record, over-long
// names are refused, and a failed check leaves the stored chain in place.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <korvi/dbwrap.h>
#include <korvi/param.h>
#include <korvi/schannel_state.h>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"
#include "auth_schannel/schannel_fixture.h"

namespace {

constexpr uint32_t aes_flags = 0x610FFFFF;

struct Store : ::testing::Test {
	korvi::test::temp_dir dir{"schannel"};
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = nullptr;
	struct db_context *keeper = nullptr;
	void SetUp() override
	{
		lp = loadparm_init(mem);
		ASSERT_NE(lp, nullptr);
		ASSERT_TRUE(lpcfg_do_global_parameter(lp, "private dir", dir.path().c_str()));
		// A serving process keeps the store open; otherwise every open
		// would be the first and wipe it.
		keeper = open_schannel_session_store(mem, lp);
		ASSERT_NE(keeper, nullptr);
	}
	void TearDown() override { hpool_free(mem); }
};

TEST_F(Store, SaveAndGetInAnyCase)
{
	schantest::chain ch(mem, "ws1", aes_flags);
	ASSERT_EQ(schannel_save_creds_state(mem, lp, ch.server), NT_STATUS_OK);
	for (const char *name : {"WS1", "Ws1", "ws1"}) {
		struct netlogon_creds_CredentialState *got = nullptr;
		ASSERT_EQ(schannel_get_creds_state(mem, lp, name, &got), NT_STATUS_OK) << name;
		EXPECT_EQ(memcmp(got->session_key, ch.server->session_key, 16), 0);
		EXPECT_EQ(memcmp(got->client.data, ch.server->client.data, 8), 0);
		EXPECT_EQ(got->negotiate_flags, aes_flags);
		EXPECT_STREQ(got->computer_name, "ws1");
	}
	KVF_DATA v;
	EXPECT_EQ(dbwrap_fetch_bystring(keeper, mem, "SECRETS/SCHANNEL/WS1", &v), NT_STATUS_OK);
	struct stat st;
	ASSERT_EQ(stat(dir.file("schannel_store.kvf").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	struct netlogon_creds_CredentialState *got = nullptr;
	EXPECT_EQ(schannel_get_creds_state(mem, lp, "other", &got), NT_STATUS_NOT_FOUND);
	EXPECT_EQ(got, nullptr);
}

TEST_F(Store, OverlongNameIsNotStored)
{
	schantest::chain ch(mem, "ABCDEFGHIJKLMNOP", aes_flags);
	EXPECT_EQ(schannel_save_creds_state(mem, lp, ch.server), STATUS_BUFFER_OVERFLOW);
	struct netlogon_creds_CredentialState *got = nullptr;
	EXPECT_EQ(schannel_get_creds_state(mem, lp, "ABCDEFGHIJKLMNOP", &got), NT_STATUS_NOT_FOUND);
	struct netr_Authenticator a = {}, ret;
	EXPECT_EQ(schannel_check_creds_state(mem, lp, "ABCDEFGHIJKLMNOP", &a, &ret, nullptr), NT_STATUS_NOT_FOUND);
}

TEST_F(Store, CheckStepsTheStoredChain)
{
	for (uint32_t flags : {aes_flags, 0x600FFFFFu /* strong key, no AES */}) {
		SCOPED_TRACE(flags);
		schantest::chain ch(mem, "ws1", flags);
		ASSERT_EQ(schannel_save_creds_state(mem, lp, ch.server), NT_STATUS_OK);
		struct netr_Authenticator next, ret;
		netlogon_creds_client_authenticator(ch.client, &next);
		struct netr_Authenticator wrong = next;
		wrong.cred.data[0] ^= 1;
		memset(&ret, 0xee, sizeof(ret));
		struct netlogon_creds_CredentialState *out = ch.server;
		EXPECT_EQ(schannel_check_creds_state(mem, lp, "ws1", &wrong, &ret, &out), NT_STATUS_ACCESS_DENIED);
		EXPECT_EQ(out, nullptr);
		const struct netr_Authenticator zero = {};
		EXPECT_EQ(memcmp(&ret, &zero, sizeof(ret)), 0);
		// The failure stored nothing: the right authenticator still fits.
		ASSERT_EQ(schannel_check_creds_state(mem, lp, "WS1", &next, &ret, &out), NT_STATUS_OK);
		EXPECT_TRUE(netlogon_creds_client_check(ch.client, &ret.cred));
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(out->sequence, ch.client->sequence);
		// A replay of a used authenticator is refused.
		EXPECT_EQ(schannel_check_creds_state(mem, lp, "ws1", &next, &ret, nullptr), NT_STATUS_ACCESS_DENIED);
		netlogon_creds_client_authenticator(ch.client, &next);
		ASSERT_EQ(schannel_check_creds_state(mem, lp, "ws1", &next, &ret, nullptr), NT_STATUS_OK);
		EXPECT_TRUE(netlogon_creds_client_check(ch.client, &ret.cred));
	}
}

TEST_F(Store, UnopenableStoreAndBadRecord)
{
	struct loadparm_context *bad = loadparm_init(mem);
	std::string file = dir.write("plain", "x");
	ASSERT_TRUE(lpcfg_do_global_parameter(bad, "private dir", (file + "/sub").c_str()));
	schantest::chain ch(mem, "ws1", aes_flags);
	struct netlogon_creds_CredentialState *got = nullptr;
	struct netr_Authenticator a = {}, ret;
	EXPECT_EQ(open_schannel_session_store(mem, bad), nullptr);
	EXPECT_EQ(schannel_save_creds_state(mem, bad, ch.server), NT_STATUS_ACCESS_DENIED);
	EXPECT_EQ(schannel_get_creds_state(mem, bad, "ws1", &got), NT_STATUS_ACCESS_DENIED);
	EXPECT_EQ(schannel_check_creds_state(mem, bad, "ws1", &a, &ret, nullptr), NT_STATUS_ACCESS_DENIED);

	const uint8_t junk[5] = {1, 2, 3, 4, 5};
	ASSERT_EQ(dbwrap_store_bystring(keeper, "SECRETS/SCHANNEL/WS2", KVF_DATA{(uint8_t *)junk, 5}, 1), NT_STATUS_OK);
	NTSTATUS st = schannel_get_creds_state(mem, lp, "ws2", &got);
	EXPECT_FALSE(NT_STATUS_IS_OK(st));
	EXPECT_NE(st, NT_STATUS_NOT_FOUND);
	EXPECT_EQ(got, nullptr);
}

TEST_F(Store, ReadsUnderAllocationFailures)
{
	schantest::chain ch(mem, "ws1", aes_flags);
	ASSERT_EQ(schannel_save_creds_state(mem, lp, ch.server), NT_STATUS_OK);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct netlogon_creds_CredentialState *got = nullptr;
		if (!NT_STATUS_IS_OK(schannel_get_creds_state(m, lp, "WS1", &got))) {
			return false;
		}
		return memcmp(got->session_key, ch.server->session_key, 16) == 0;
	});
}

} // namespace
