// The client credential record: key and flags of a context, the lock token
// and its one-at-a-time rule, store/delete only of the locked state, the
// read-only copy and the try-flags the reads keep.
#include <string>

#include <gtest/gtest.h>

#include <korvi/dbwrap.h>
#include <korvi/kloop.h>
#include <korvi/netlogon_creds_cli.h>
#include <korvi/param.h>

#include "common/alloc_fail.h"
#include "auth_schannel/schannel_fixture.h"

namespace {

constexpr uint32_t default_flags = 0x610FFFFF;

struct Cli : ::testing::Test {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct netlogon_creds_cli_context *ctx = nullptr;
	void SetUp() override
	{
		ASSERT_EQ(netlogon_creds_cli_context_tmp("ws1", "WS1$", SEC_CHAN_WKSTA, default_flags, 0x40004004, 6,
		                                         "dc1.example.com", "dom", mem, &ctx),
		          NT_STATUS_OK);
	}
	void TearDown() override { hpool_free(mem); }
	struct netlogon_creds_CredentialState *state(uint32_t flags)
	{
		auto *c = hpool_zero(mem, struct netlogon_creds_CredentialState);
		c->negotiate_flags = flags;
		memset(c->session_key, 0x11, sizeof(c->session_key));
		c->sequence = 7;
		memset(c->seed.data, 0x22, 8);
		memset(c->client.data, 0x33, 8);
		memset(c->server.data, 0x44, 8);
		c->secure_channel_type = SEC_CHAN_WKSTA;
		c->computer_name = "WS1";
		c->account_name = "WS1$";
		return c;
	}
};

TEST_F(Cli, KeyNameAndDebugString)
{
	char *s = netlogon_creds_cli_debug_string(ctx, mem);
	EXPECT_STREQ(s, "netlogon_creds_cli:CLI[WS1/WS1$]/SRV[DC1/DOM]");
	EXPECT_EQ(ctx->db.key_data.dsize, strlen("CLI[WS1/WS1$]/SRV[DC1/DOM]") + 1);
	EXPECT_EQ(ctx->db.key_data.dptr[ctx->db.key_data.dsize - 1], 0);
	EXPECT_EQ(netlogon_creds_cli_auth_level(ctx), 6);
	EXPECT_EQ(netlogon_creds_cli_auth_level(nullptr), 0);
	// The NetBIOS form of the server names the same record.
	struct netlogon_creds_cli_context *nb = nullptr;
	ASSERT_EQ(netlogon_creds_cli_context_tmp("WS1", "ws1$", SEC_CHAN_WKSTA, 0, 0, 5, "DC1", "DOM", mem, &nb),
	          NT_STATUS_OK);
	EXPECT_STREQ(nb->db.key_name, ctx->db.key_name);
	EXPECT_EQ(netlogon_creds_cli_context_tmp(nullptr, "a", SEC_CHAN_WKSTA, 0, 0, 5, "b", "c", mem, &nb),
	          NT_STATUS_INVALID_PARAMETER);
}

TEST_F(Cli, LockStoreGetValidateDelete)
{
	struct netlogon_creds_CredentialState *creds = nullptr;
	// No record: the lock fails and leaves the context free to try again.
	EXPECT_EQ(netlogon_creds_cli_lock(ctx, mem, &creds), NT_STATUS_NOT_FOUND);
	EXPECT_EQ(ctx->db.locked_state, nullptr);
	EXPECT_EQ(netlogon_creds_cli_get(ctx, mem, &creds), NT_STATUS_NOT_FOUND);

	schantest::put_record(ctx, state(default_flags));
	ASSERT_EQ(netlogon_creds_cli_lock(ctx, mem, &creds), NT_STATUS_OK);
	EXPECT_EQ(creds->sequence, 7u);
	struct netlogon_creds_CredentialState *second = nullptr;
	EXPECT_EQ(netlogon_creds_cli_lock(ctx, mem, &second), NT_STATUS_LOCK_NOT_GRANTED);
	EXPECT_EQ(second, nullptr);

	// The copy keeps the session but cannot step the chain, and may not be
	// stored in place of the locked state.
	struct netlogon_creds_CredentialState *copy = nullptr;
	ASSERT_EQ(netlogon_creds_cli_get(ctx, mem, &copy), NT_STATUS_OK);
	EXPECT_EQ(copy->sequence, 0u);
	const uint8_t zero[8] = {};
	EXPECT_EQ(memcmp(copy->seed.data, zero, 8), 0);
	EXPECT_EQ(memcmp(copy->client.data, zero, 8), 0);
	EXPECT_EQ(memcmp(copy->server.data, zero, 8), 0);
	EXPECT_EQ(copy->session_key[0], 0x11);
	EXPECT_TRUE(netlogon_creds_cli_validate(ctx, copy));
	struct netlogon_creds_CredentialState *not_locked = copy;
	EXPECT_EQ(netlogon_creds_cli_store(ctx, &not_locked), NT_STATUS_INVALID_PAGE_PROTECTION);
	EXPECT_EQ(not_locked, nullptr);
	ASSERT_EQ(netlogon_creds_cli_get(ctx, mem, &copy), NT_STATUS_OK);
	struct netlogon_creds_CredentialState *null_state = nullptr;
	EXPECT_EQ(netlogon_creds_cli_store(ctx, &null_state), NT_STATUS_INVALID_PAGE_PROTECTION);

	creds->sequence = 9;
	creds->session_key[0] = 0x55;
	ASSERT_EQ(netlogon_creds_cli_store(ctx, &creds), NT_STATUS_OK);
	EXPECT_EQ(creds, nullptr);
	EXPECT_EQ(ctx->db.locked_state, nullptr);
	EXPECT_FALSE(netlogon_creds_cli_validate(ctx, copy)); // the session changed

	ASSERT_EQ(netlogon_creds_cli_lock(ctx, mem, &creds), NT_STATUS_OK);
	EXPECT_EQ(creds->sequence, 9u);
	EXPECT_EQ(creds->session_key[0], 0x55);
	hpool_free(creds); // freeing the state ends the lock as well
	EXPECT_EQ(ctx->db.locked_state, nullptr);

	ASSERT_EQ(netlogon_creds_cli_lock(ctx, mem, &creds), NT_STATUS_OK);
	ASSERT_EQ(netlogon_creds_cli_delete(ctx, &creds), NT_STATUS_OK);
	EXPECT_EQ(netlogon_creds_cli_get(ctx, mem, &copy), NT_STATUS_NOT_FOUND);
	EXPECT_FALSE(netlogon_creds_cli_validate(ctx, state(default_flags)));
}

TEST_F(Cli, RefusedRecords)
{
	struct netlogon_creds_CredentialState *creds = nullptr;
	// Settings now require AUTHENTICATED_RPC and strong keys: an older record
	// without them is a downgrade for both readers.
	schantest::put_record(ctx, state(default_flags & ~0x40000000u));
	EXPECT_EQ(netlogon_creds_cli_get(ctx, mem, &creds), NT_STATUS_DOWNGRADE_DETECTED);
	EXPECT_EQ(netlogon_creds_cli_lock(ctx, mem, &creds), NT_STATUS_DOWNGRADE_DETECTED);
	EXPECT_EQ(ctx->db.locked_state, nullptr);

	const uint8_t junk[3] = {1, 2, 3};
	ASSERT_EQ(dbwrap_store(ctx->db.ctx, ctx->db.key_data, KVF_DATA{(uint8_t *)junk, sizeof(junk)}, 1),
	          NT_STATUS_OK);
	NTSTATUS st = netlogon_creds_cli_get(ctx, mem, &creds);
	EXPECT_FALSE(NT_STATUS_IS_OK(st));
	EXPECT_NE(st, NT_STATUS_NOT_FOUND);
	EXPECT_EQ(creds, nullptr);
}

TEST_F(Cli, TryFlagsFollowTheStoredFlags)
{
	EXPECT_EQ(ctx->server.cached_flags, 0u);
	EXPECT_FALSE(ctx->server.try_validation6 || ctx->server.try_logon_ex || ctx->server.try_logon_with);
	ctx->client.required_flags = 0;
	struct {
		uint32_t flags;
		bool v6, ex, with;
	} cases[] = {
	        {0x00000004, false, false, true},
	        {0x40000004, false, true, true},
	        {0x40080004, true, true, true},
	        {0x00080004, false, false, true},
	};
	struct netlogon_creds_CredentialState *creds = nullptr;
	for (const auto &c : cases) {
		schantest::put_record(ctx, state(c.flags));
		ASSERT_EQ(netlogon_creds_cli_get(ctx, mem, &creds), NT_STATUS_OK);
		EXPECT_EQ(ctx->server.cached_flags, c.flags);
		EXPECT_EQ(ctx->server.try_validation6, c.v6) << std::hex << c.flags;
		EXPECT_EQ(ctx->server.try_logon_ex, c.ex) << std::hex << c.flags;
		EXPECT_EQ(ctx->server.try_logon_with, c.with) << std::hex << c.flags;
	}
	// A refusal recorded by a caller survives reads of unchanged flags.
	ctx->server.try_logon_with = false;
	ASSERT_EQ(netlogon_creds_cli_lock(ctx, mem, &creds), NT_STATUS_OK);
	EXPECT_FALSE(ctx->server.try_logon_with);
	hpool_free(creds);
}

TEST_F(Cli, ContextFreedWhileLocked)
{
	schantest::put_record(ctx, state(default_flags));
	struct netlogon_creds_CredentialState *creds = nullptr;
	HPOOL_CTX *owner = hpool_new(nullptr);
	ASSERT_EQ(netlogon_creds_cli_lock(ctx, owner, &creds), NT_STATUS_OK);
	hpool_free(mem);
	mem = hpool_new(nullptr);
	hpool_free(owner); // must not reach into the freed context
}

// Writes go through the database's stack frames, whose failure aborts by
// design; the building and reading paths are run under failures.
TEST_F(Cli, AllocationFailures)
{
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct netlogon_creds_cli_context *c = nullptr;
		if (!NT_STATUS_IS_OK(netlogon_creds_cli_context_tmp("ws1", "WS1$", SEC_CHAN_WKSTA, default_flags, 0, 6,
		                                                    "dc1", "dom", m, &c))) {
			return false;
		}
		char *s = netlogon_creds_cli_debug_string(c, m);
		hpool_free(c);
		return s != nullptr;
	});
	schantest::put_record(ctx, state(default_flags));
	struct kloop_context *ev = kloop_context_init(mem);
	ASSERT_NE(ev, nullptr);
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct netlogon_creds_CredentialState *copy = nullptr, *locked = nullptr;
		if (!NT_STATUS_IS_OK(netlogon_creds_cli_get(ctx, m, &copy))) {
			return false;
		}
		struct kloop_req *req = netlogon_creds_cli_lock_send(m, ev, ctx);
		NTSTATUS st = NT_STATUS_NO_MEMORY;
		if (req == nullptr || !kloop_req_poll_ntstatus(req, ev, &st) ||
		    !NT_STATUS_IS_OK(st = netlogon_creds_cli_lock_recv(req, m, &locked))) {
			hpool_free(req);
			hpool_free(copy);
			EXPECT_EQ(ctx->db.locked_state, nullptr);
			return false;
		}
		hpool_free(req);
		EXPECT_EQ(locked->sequence, 7u);
		hpool_free(locked);
		EXPECT_EQ(ctx->db.locked_state, nullptr);
		return copy->sequence == 0;
	});
}

// Contexts from the configuration, on an in-memory global database.
struct Global : ::testing::Test {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = nullptr;
	void SetUp() override
	{
		// One installation per process (ctest runs each test alone).
		static bool installed = false;
		if (!installed) {
			struct db_context *db = db_open_rbt(nullptr);
			ASSERT_EQ(netlogon_creds_cli_set_global_db(&db), NT_STATUS_OK);
			EXPECT_EQ(db, nullptr);
			installed = true;
		}
		lp = loadparm_init(mem);
		ASSERT_NE(lp, nullptr);
		ASSERT_TRUE(lpcfg_do_global_parameter(lp, "netbios name", "ws1"));
	}
	void TearDown() override { hpool_free(mem); }
};

TEST_F(Global, InstalledDatabaseStays)
{
	struct db_context *other = db_open_rbt(mem);
	EXPECT_EQ(netlogon_creds_cli_set_global_db(&other), NT_STATUS_INVALID_PARAMETER_MIX);
	EXPECT_NE(other, nullptr);
	EXPECT_EQ(netlogon_creds_cli_open_global_db(lp), NT_STATUS_OK);
}

TEST_F(Global, FlagsFromTheSettings)
{
	struct {
		enum netr_SchannelType type;
		std::vector<std::pair<const char *, const char *>> opts;
		NTSTATUS status;
		uint32_t required, proposed;
		uint8_t auth_level;
	} cases[] = {
	        {SEC_CHAN_WKSTA, {}, NT_STATUS_OK, 0x40004004, 0x610FFFFF, 6},
	        {SEC_CHAN_WKSTA,
	         {{"client schannel", "no"}, {"require strong key", "no"}, {"nssgate sealed pipes", "no"}},
	         NT_STATUS_OK,
	         0,
	         0x210FFFFF,
	         5},
	        {SEC_CHAN_WKSTA,
	         {{"security", "ads"}, {"client schannel", "no"}},
	         NT_STATUS_OK,
	         0x40024004,
	         0x610FFFFF,
	         6},
	        {SEC_CHAN_DOMAIN, {{"reject md5 servers", "yes"}}, NT_STATUS_OK, 0x41024004, 0x610FFFFF, 6},
	        {SEC_CHAN_DNS_DOMAIN, {}, NT_STATUS_OK, 0x40024004, 0x611FFFFF, 6},
	        {SEC_CHAN_BDC, {{"client schannel", "no"}}, NT_STATUS_OK, 0x40024004, 0x610FFFFF, 6},
	        {SEC_CHAN_RODC, {}, NT_STATUS_OK, 0x40224004, 0x613FFFFF, 6},
	        {SEC_CHAN_WKSTA, {{"neutralize nt4 emulation", "yes"}}, NT_STATUS_OK, 0x40004004, 0x611FFFFF, 6},
	        // Per-domain overrides: words and numbers as the global setting,
	        // an unreadable value keeps the global one.
	        {SEC_CHAN_WKSTA,
	         {{"client schannel", "no"}, {"require strong key", "no"}, {"client schannel:DOM", "yes"}},
	         NT_STATUS_OK,
	         0x40000004,
	         0x610FFFFF,
	         6},
	        {SEC_CHAN_WKSTA,
	         {{"require strong key", "no"}, {"client schannel:DOM", "0"}},
	         NT_STATUS_OK,
	         0,
	         0x210FFFFF,
	         6},
	        {SEC_CHAN_WKSTA,
	         {{"require strong key", "no"}, {"client schannel:DOM", "bogus"}},
	         NT_STATUS_OK,
	         0x40000004,
	         0x610FFFFF,
	         6},
	        {SEC_CHAN_WKSTA, {{"require strong key:DOM", "no"}}, NT_STATUS_OK, 0x40000004, 0x610FFFFF, 6},
	        {SEC_CHAN_WKSTA, {{"require strong key:OTHER", "no"}}, NT_STATUS_OK, 0x40004004, 0x610FFFFF, 6},
	        {SEC_CHAN_LANMAN, {}, NT_STATUS_INVALID_PARAMETER, 0, 0, 0},
	        {SEC_CHAN_WKSTA, {{"netbios name", "ABCDEFGHIJKLMNOP"}}, NT_STATUS_INVALID_PARAMETER_MIX, 0, 0, 0},
	};
	int i = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(i++);
		struct loadparm_context *l = loadparm_init(mem);
		ASSERT_TRUE(lpcfg_do_global_parameter(l, "netbios name", "ws1"));
		for (const auto &o : c.opts) {
			ASSERT_TRUE(lpcfg_do_global_parameter(l, o.first, o.second)) << o.first;
		}
		struct netlogon_creds_cli_context *ctx = nullptr;
		ASSERT_EQ(netlogon_creds_cli_context_global(l, nullptr, "WS1$", c.type, "dc1.example.com", "DOM", mem,
		                                            &ctx),
		          c.status);
		if (!NT_STATUS_IS_OK(c.status)) {
			EXPECT_EQ(ctx, nullptr);
			continue;
		}
		EXPECT_EQ(ctx->client.required_flags, c.required) << std::hex << ctx->client.required_flags;
		EXPECT_EQ(ctx->client.proposed_flags, c.proposed) << std::hex << ctx->client.proposed_flags;
		EXPECT_EQ(netlogon_creds_cli_auth_level(ctx), c.auth_level);
		EXPECT_EQ(ctx->db.g_ctx, nullptr);
		EXPECT_STREQ(ctx->db.key_name, "CLI[WS1/WS1$]/SRV[DC1/DOM]");
	}
}

} // namespace
