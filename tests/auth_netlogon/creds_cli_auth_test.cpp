// Establishing the secure channel against the in-process server: the
// authenticate fall-backs and retries, the flags a session must carry, the
// record a failure leaves (none), and the capability check after an
// schannel bind.
#include <gtest/gtest.h>

#include <korvi/netlogon_creds_cli.h>
#include <korvi/status.h>

#include <string>

#include "auth/netlogon/netlogon_creds_cli_internal.h"
#include "auth_netlogon/nl_fake_server.h"

namespace {

using nltest::nl_server;

constexpr uint32_t proposed = 0x610FFFFF;
constexpr uint32_t required = 0x40004004;

struct Auth : ::testing::Test {
	HPOOL_CTX *mem = hpool_new(nullptr);
	nl_server srv;
	struct netlogon_creds_cli_context *ctx = nullptr;
	struct dcerpc_binding_handle *h = nullptr;

	void make(uint32_t req_flags)
	{
		hpool_free(ctx);
		ASSERT_EQ(netlogon_creds_cli_context_tmp("ws1", "WS1$", SEC_CHAN_WKSTA, proposed, req_flags, 6, "dc1",
		                                         "DOM", mem, &ctx),
		          NT_STATUS_OK);
	}
	void SetUp() override
	{
		make(required);
		h = nltest::fake_handle(mem, &srv);
		ASSERT_NE(h, nullptr);
	}
	void TearDown() override { hpool_free(mem); }

	uint32_t stored_flags()
	{
		struct netlogon_creds_CredentialState *c = nullptr;
		if (!NT_STATUS_IS_OK(netlogon_creds_cli_get(ctx, mem, &c))) {
			return 0xdeadbeef;
		}
		uint32_t f = c->negotiate_flags;
		hpool_free(c);
		return f;
	}
	bool has_record()
	{
		struct netlogon_creds_CredentialState *c = nullptr;
		NTSTATUS st = netlogon_creds_cli_get(ctx, mem, &c);
		hpool_free(c);
		return NT_STATUS_IS_OK(st);
	}
	uint32_t stored_sequence()
	{
		struct netlogon_creds_CredentialState *c = nullptr;
		if (!NT_STATUS_IS_OK(netlogon_creds_cli_lock(ctx, mem, &c))) {
			return 0;
		}
		uint32_t s = c->sequence;
		hpool_free(c);
		return s;
	}
};

// Each case: the server's knobs, the context's required flags, the outcome,
// the calls made and the flags of the stored record.
TEST_F(Auth, NegotiationCases)
{
	struct tc {
		const char *name;
		uint32_t server_flags;
		std::vector<uint32_t> unknown;
		uint32_t required_flags;
		NTSTATUS expect;
		std::vector<uint32_t> calls;
		uint32_t flags;
	};
	const uint32_t no_aes = proposed & ~(uint32_t)NETLOGON_NEG_SUPPORTS_AES;
	const tc cases[] = {
	        {"aes", 0x613FFFFF, {}, required, NT_STATUS_OK, {4, 26}, proposed},
	        // The server keys the session by the flags it grants: the first
	        // credential fails and its flags are offered again.
	        {"strong key, no aes", no_aes, {}, required, NT_STATUS_OK, {4, 26, 4, 26}, no_aes},
	        {"only authenticate2", 0x613FFFFF, {26}, required, NT_STATUS_OK, {4, 26, 4, 15}, proposed},
	        {"no flags call, flags required",
	         0x613FFFFF,
	         {26, 15},
	         required,
	         NT_STATUS_DOWNGRADE_DETECTED,
	         {4, 26, 4, 15},
	         0},
	        {"no flags call, none required", 0x613FFFFF, {26, 15}, 0, NT_STATUS_OK, {4, 26, 4, 15, 4, 5}, 0},
	        // Refused flags that lack a required one end it with the refusal.
	        {"no strong key",
	         no_aes & ~(uint32_t)NETLOGON_NEG_STRONG_KEYS,
	         {},
	         required,
	         NT_STATUS_ACCESS_DENIED,
	         {4, 26},
	         0},
	        {"accepted without strong key",
	         no_aes & ~(uint32_t)NETLOGON_NEG_STRONG_KEYS,
	         {},
	         0,
	         NT_STATUS_OK,
	         {4, 26, 4, 26},
	         no_aes & ~(uint32_t)NETLOGON_NEG_STRONG_KEYS},
	};
	for (const tc &c : cases) {
		SCOPED_TRACE(c.name);
		make(c.required_flags);
		srv.server_flags = c.server_flags;
		srv.unknown_opnums = c.unknown;
		srv.opnums.clear();
		EXPECT_EQ(netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr), c.expect);
		EXPECT_EQ(srv.opnums, c.calls);
		EXPECT_EQ(ctx->db.locked_state, nullptr);
		if (NT_STATUS_IS_OK(c.expect)) {
			EXPECT_EQ(stored_flags(), c.flags);
		} else {
			EXPECT_FALSE(has_record());
		}
	}
}

TEST_F(Auth, DesSessionWithoutFlagsStillChains)
{
	make(0);
	srv.unknown_opnums = {26, 15};
	ASSERT_EQ(netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr), NT_STATUS_OK);
	struct netlogon_creds_CredentialState *c = nullptr;
	ASSERT_EQ(netlogon_creds_cli_get(ctx, mem, &c), NT_STATUS_OK);
	for (int i = 8; i < 16; i++) {
		EXPECT_EQ(c->session_key[i], 0) << i;
	}
	// A chained call agrees with the server on the DES chain; the server
	// did not negotiate authenticated RPC, so any binding will do.
	srv.auth_type = 0;
	srv.auth_level = 0;
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "new-pw", nullptr), NT_STATUS_OK);
	uint8_t expect[16];
	ASSERT_TRUE(E_md4hash("new-pw", expect));
	EXPECT_EQ(memcmp(srv.received_hash.hash, expect, 16), 0);
}

TEST_F(Auth, RetriesAndRefusals)
{
	// The server's counter-proposal is offered exactly on the next round.
	const uint32_t smaller = proposed & ~(uint32_t)NETLOGON_NEG_SUPPORTS_AES;
	srv.insist_flags = smaller;
	EXPECT_EQ(netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr), NT_STATUS_OK);
	ASSERT_EQ(srv.offered_flags.size(), 2u);
	EXPECT_EQ(srv.offered_flags[0], proposed);
	EXPECT_EQ(srv.offered_flags[1], smaller);
	EXPECT_EQ(stored_flags(), smaller);
	srv.insist_flags = 0;

	// A wrong current hash: denied without a previous one, accepted with
	// the right previous one after a second exchange.
	struct samr_Password wrong = srv.pw;
	wrong.hash[0] ^= 1;
	srv.opnums.clear();
	EXPECT_EQ(netlogon_creds_cli_auth(ctx, h, wrong, nullptr), NT_STATUS_ACCESS_DENIED);
	EXPECT_FALSE(has_record());
	EXPECT_EQ(ctx->db.locked_state, nullptr);
	srv.opnums.clear();
	EXPECT_EQ(netlogon_creds_cli_auth(ctx, h, wrong, &srv.pw), NT_STATUS_OK);
	EXPECT_EQ(srv.opnums, (std::vector<uint32_t>{4, 26, 4, 26}));
	EXPECT_TRUE(has_record());

	// A server credential that does not match: denied and forgotten.
	srv.wrong_server_credential = true;
	EXPECT_EQ(netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr), NT_STATUS_ACCESS_DENIED);
	EXPECT_FALSE(has_record());
	EXPECT_EQ(ctx->db.locked_state, nullptr);
	srv.wrong_server_credential = false;

	// A transport error ends it with that error.
	srv.transport_error = NT_STATUS_CONNECTION_RESET;
	EXPECT_EQ(netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr), NT_STATUS_CONNECTION_RESET);
	srv.transport_error = NT_STATUS_OK;

	// One lock at a time.
	ASSERT_EQ(netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr), NT_STATUS_OK);
	struct netlogon_creds_CredentialState *locked = nullptr;
	ASSERT_EQ(netlogon_creds_cli_lock(ctx, mem, &locked), NT_STATUS_OK);
	srv.opnums.clear();
	EXPECT_EQ(netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr), NT_STATUS_LOCK_NOT_GRANTED);
	EXPECT_TRUE(srv.opnums.empty());
	EXPECT_EQ(ctx->db.locked_state->creds, locked);
	hpool_free(locked);
	EXPECT_EQ(netlogon_creds_cli_auth(nullptr, h, srv.pw, nullptr), NT_STATUS_INVALID_PARAMETER);
}

TEST_F(Auth, CapabilityCheck)
{
	struct tc {
		const char *name;
		uint32_t server_flags;
		uint8_t auth_type;
		NTSTATUS caps_result;
		uint32_t caps_xor;
		std::vector<uint32_t> unknown;
		bool wrong_reply;
		NTSTATUS expect;
		bool record_kept;
		bool chain_advanced;
	};
	const uint32_t no_aes = 0x613FFFFF & ~(uint32_t)NETLOGON_NEG_SUPPORTS_AES;
	const tc cases[] = {
	        {"matching", 0x613FFFFF, 68, NT_STATUS_OK, 0, {}, false, NT_STATUS_OK, true, true},
	        {"not schannel",
	         0x613FFFFF,
	         10,
	         NT_STATUS_OK,
	         0,
	         {},
	         false,
	         NT_STATUS_INVALID_PARAMETER_MIX,
	         true,
	         false},
	        {"other flags",
	         0x613FFFFF,
	         68,
	         NT_STATUS_OK,
	         0x4,
	         {},
	         false,
	         NT_STATUS_DOWNGRADE_DETECTED,
	         false,
	         false},
	        {"no aes", no_aes, 68, NT_STATUS_OK, 0, {}, false, NT_STATUS_DOWNGRADE_DETECTED, false, false},
	        {"unknown with aes",
	         0x613FFFFF,
	         68,
	         NT_STATUS_NOT_IMPLEMENTED,
	         0,
	         {},
	         false,
	         NT_STATUS_DOWNGRADE_DETECTED,
	         false,
	         false},
	        {"unknown, strong key only",
	         no_aes,
	         68,
	         NT_STATUS_NOT_IMPLEMENTED,
	         0,
	         {},
	         false,
	         NT_STATUS_OK,
	         true,
	         false},
	        {"no such call, strong key",
	         no_aes,
	         68,
	         NT_STATUS_OK,
	         0,
	         {21},
	         false,
	         NT_STATUS_DOWNGRADE_DETECTED,
	         false,
	         false},
	        {"wrong reply credential",
	         0x613FFFFF,
	         68,
	         NT_STATUS_OK,
	         0,
	         {},
	         true,
	         NT_STATUS_ACCESS_DENIED,
	         false,
	         false},
	        {"other result",
	         0x613FFFFF,
	         68,
	         NT_STATUS_INVALID_LEVEL,
	         0,
	         {},
	         false,
	         NT_STATUS_INVALID_LEVEL,
	         true,
	         false},
	};
	for (const tc &c : cases) {
		SCOPED_TRACE(c.name);
		nl_server s;
		struct dcerpc_binding_handle *hh = nltest::fake_handle(mem, &s);
		s.server_flags = c.server_flags;
		ASSERT_EQ(netlogon_creds_cli_auth(ctx, hh, s.pw, nullptr), NT_STATUS_OK);
		uint32_t before = stored_sequence();
		s.auth_type = c.auth_type;
		s.caps_result = c.caps_result;
		s.caps_xor = (int32_t)c.caps_xor;
		s.unknown_opnums = c.unknown;
		s.wrong_reply_authenticator = c.wrong_reply;
		s.opnums.clear();
		EXPECT_EQ(netlogon_creds_cli_check(ctx, hh), c.expect);
		EXPECT_EQ(ctx->db.locked_state, nullptr);
		EXPECT_EQ(s.opnums.empty(), c.auth_type != 68);
		EXPECT_EQ(has_record(), c.record_kept);
		if (c.record_kept) {
			EXPECT_EQ(stored_sequence() != before, c.chain_advanced);
		}
		hpool_free(hh);
	}
}

// The binding handle, or the context, freed while a call of the chain
// waits, its answer given but not yet taken (after 0 or 1 turns of the
// loop: the lock's or challenge's answer, then the next call's): the chain
// ends with NT_STATUS_CONNECTION_DISCONNECTED (the handle) or
// NT_STATUS_INVALID_HANDLE (the context), asking nothing more and leaving
// no lock (and, after an authentication, no record).
TEST_F(Auth, HandleOrContextFreedWhileACallWaits)
{
	for (bool context_gone : {false, true}) {
		for (bool check : {false, true}) {
			for (int turns : {0, 1}) {
				SCOPED_TRACE(std::string(context_gone ? "context" : "handle") + ", " +
				             (check ? "check" : "auth") + " after " + std::to_string(turns));
				nl_server s;
				struct dcerpc_binding_handle *hh = nltest::fake_handle(mem, &s);
				if (ctx == nullptr) {
					make(required);
				}
				if (check) {
					ASSERT_EQ(netlogon_creds_cli_auth(ctx, hh, s.pw, nullptr), NT_STATUS_OK);
				}
				HPOOL_CTX *frame = hpool_new(mem);
				struct kloop_context *ev = korvi_kloop_context_init(frame);
				struct kloop_req *req = check ? netlogon_creds_cli_check_send(frame, ev, ctx, hh)
				                              : netlogon_creds_cli_auth_send(frame, ev, ctx, hh, s.pw, nullptr);
				ASSERT_NE(req, nullptr);
				for (int i = 0; i < turns; i++) {
					kloop_loop_once(ev);
				}
				ASSERT_TRUE(kloop_req_is_in_progress(req));
				size_t calls = s.opnums.size();
				if (context_gone) {
					hpool_free(ctx);
					ctx = nullptr;
				} else {
					hpool_free(hh);
				}
				for (int i = 0; i < 20 && kloop_req_is_in_progress(req); i++) {
					kloop_loop_once(ev);
				}
				ASSERT_FALSE(kloop_req_is_in_progress(req));
				NTSTATUS st = check ? netlogon_creds_cli_check_recv(req) : netlogon_creds_cli_auth_recv(req);
				EXPECT_EQ(st, context_gone ? NT_STATUS_INVALID_HANDLE : NT_STATUS_CONNECTION_DISCONNECTED)
				        << nt_errstr(st);
				EXPECT_EQ(s.opnums.size(), calls) << "nothing asked after the free";
				if (!context_gone) {
					EXPECT_EQ(ctx->db.locked_state, nullptr);
					if (!check) {
						EXPECT_FALSE(has_record());
					}
				}
				hpool_free(frame);
				if (context_gone) {
					hpool_free(hh);
				}
			}
		}
	}
}

} // namespace
