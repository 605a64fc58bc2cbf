// The calls on the credential chain against the in-process server: the
// password set in its three encryptions and with a version, the logon's
// choice between the unlocked call and the chain (and its fall-backs), the
// trust queries, and what each failure does to the stored record.
#include <gtest/gtest.h>

#include <korvi/netlogon_creds_cli.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "libsmb/rpc_np_internal.h"
#include "auth/netlogon/netlogon_creds_cli_internal.h"
#include "auth_netlogon/nl_fake_server.h"

namespace korvi::libsmb {
netlogon_check_fn netlogon_check_installed() noexcept;
}

namespace {

using nltest::nl_server;

constexpr uint32_t proposed = 0x610FFFFF;

struct Calls : ::testing::Test {
	HPOOL_CTX *mem = hpool_new(nullptr);
	nl_server srv;
	struct netlogon_creds_cli_context *ctx = nullptr;
	struct dcerpc_binding_handle *h = nullptr;

	void SetUp() override
	{
		ASSERT_EQ(netlogon_creds_cli_context_tmp("ws1", "WS1$", SEC_CHAN_WKSTA, proposed, 0x40004004, 6, "dc1",
		                                         "DOM", mem, &ctx),
		          NT_STATUS_OK);
		h = nltest::fake_handle(mem, &srv);
	}
	void TearDown() override { hpool_free(mem); }
	void auth(uint32_t server_flags)
	{
		srv.server_flags = server_flags;
		ASSERT_EQ(netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr), NT_STATUS_OK);
		srv.opnums.clear();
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
		EXPECT_EQ(netlogon_creds_cli_lock(ctx, mem, &c), NT_STATUS_OK);
		uint32_t s = c != nullptr ? c->sequence : 0;
		hpool_free(c);
		return s;
	}
};

std::vector<uint8_t> utf16(const std::string &s)
{
	std::vector<uint8_t> out;
	for (char c : s) {
		out.push_back((uint8_t)c);
		out.push_back(0);
	}
	return out;
}

uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

TEST_F(Calls, PasswordSetByAlgorithm)
{
	struct tc {
		const char *name;
		uint32_t flags;
	};
	const uint32_t rc4 = 0x613FFFFF & ~(uint32_t)NETLOGON_NEG_SUPPORTS_AES;
	for (const tc &c : {tc{"aes", 0x613FFFFF}, tc{"rc4", rc4}}) {
		SCOPED_TRACE(c.name);
		auth(c.flags);
		uint32_t version = 0x11223344;
		ASSERT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "Secret-1", &version), NT_STATUS_OK);
		EXPECT_EQ(srv.opnums, (std::vector<uint32_t>{30}));
		// The server reads the buffer back: the password at the end, the
		// version record directly in front of it.
		uint32_t len = le32(srv.received_pwbuf + 512);
		ASSERT_EQ(len, 16u);
		std::vector<uint8_t> want = utf16("Secret-1");
		EXPECT_EQ(memcmp(srv.received_pwbuf + 512 - len, want.data(), len), 0);
		const uint8_t *v = srv.received_pwbuf + 512 - len - 12;
		EXPECT_EQ(le32(v), 0u);
		EXPECT_EQ(le32(v + 4), version);
		EXPECT_EQ(le32(v + 8), 0x02231968u);
		// The long time-out held for the call only.
		EXPECT_EQ(srv.timeout_at_call, 600000u);
		EXPECT_EQ(srv.timeout, 10000u);
		// The next call still agrees with the server's chain.
		EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "Secret-2", nullptr), NT_STATUS_OK);
	}
	// Without the second password set the NT hash goes DES-encrypted.
	nl_server old;
	struct dcerpc_binding_handle *oh = nltest::fake_handle(mem, &old);
	struct netlogon_creds_cli_context *c2 = nullptr;
	ASSERT_EQ(netlogon_creds_cli_context_tmp("ws1", "WS1$", SEC_CHAN_WKSTA, proposed, 0x40004004, 6, "dc1", "DOM",
	                                         mem, &c2),
	          NT_STATUS_OK);
	old.server_flags = 0x613FFFFF & ~(uint32_t)NETLOGON_NEG_PASSWORD_SET2;
	ASSERT_EQ(netlogon_creds_cli_auth(c2, oh, old.pw, nullptr), NT_STATUS_OK);
	ASSERT_EQ(netlogon_creds_cli_ServerPasswordSet(c2, oh, "Secret-3", nullptr), NT_STATUS_OK);
	EXPECT_EQ(old.count(6), 1);
	uint8_t want[16];
	ASSERT_TRUE(E_md4hash("Secret-3", want));
	EXPECT_EQ(memcmp(old.received_hash.hash, want, 16), 0);
}

TEST_F(Calls, PasswordSetRefusals)
{
	auth(0x613FFFFF);
	uint32_t version = 1;
	// 250 characters (500 bytes) leave room for the version, 251 do not,
	// and that is known before anything is sent.
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, std::string(251, 'x').c_str(), &version),
	          NT_STATUS_INVALID_PARAMETER_MIX);
	EXPECT_TRUE(srv.opnums.empty());
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, std::string(250, 'x').c_str(), &version), NT_STATUS_OK);
	EXPECT_EQ(le32(srv.received_pwbuf + 512), 500u);
	EXPECT_EQ(le32(srv.received_pwbuf + 8), 0x02231968u);
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, nullptr, nullptr), NT_STATUS_INVALID_PARAMETER_MIX);

	// A chain that negotiated authenticated RPC refuses an unprotected or
	// connect-level binding.
	for (uint8_t type : {0, 10}) {
		srv.auth_type = type;
		srv.opnums.clear();
		EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "pw", nullptr), NT_STATUS_INVALID_PARAMETER_MIX);
		EXPECT_TRUE(srv.opnums.empty());
	}
	srv.auth_type = 68;
	srv.auth_level = 2;
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "pw", nullptr), NT_STATUS_INVALID_PARAMETER_MIX);
	srv.auth_level = 6;
	EXPECT_TRUE(has_record());

	// An ordinary refusal keeps the record, advanced as the server's
	// chain is, so the next call agrees; a wrong reply credential deletes
	// it.
	srv.call_result = NT_STATUS_WRONG_PASSWORD;
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "pw", nullptr), NT_STATUS_WRONG_PASSWORD);
	EXPECT_TRUE(has_record());
	EXPECT_EQ(ctx->db.locked_state, nullptr);
	EXPECT_EQ(srv.timeout, 10000u);
	srv.call_result = NT_STATUS_OK;
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "pw", nullptr), NT_STATUS_OK);
	srv.wrong_reply_authenticator = true;
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "pw", nullptr), NT_STATUS_ACCESS_DENIED);
	EXPECT_FALSE(has_record());
	EXPECT_EQ(srv.timeout, 10000u);
	// Without a record the lock's status comes back.
	EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, h, "pw", nullptr), NT_STATUS_NOT_FOUND);
}

struct logon_input {
	struct netr_PasswordInfo pw = {};
	struct netr_NetworkInfo net = {};
	union netr_LogonLevel interactive = {};
	union netr_LogonLevel network = {};
	logon_input()
	{
		// Not one byte repeated: a constant field encrypts to all zeros
		// whenever the first key-stream byte equals it (1 in 256), and an
		// all-zero field is, by the protocol, one that was never encrypted.
		memset(pw.lmpassword.hash, 0x31, 16);
		memset(pw.ntpassword.hash, 0x32, 16);
		pw.lmpassword.hash[1] = 0x41;
		pw.ntpassword.hash[1] = 0x42;
		interactive.password = &pw;
		memset(net.challenge, 7, 8);
		network.network = &net;
	}
};

struct logon_out {
	uint16_t level = 0;
	union netr_Validation *validation = nullptr;
	uint8_t authoritative = 0;
	uint32_t flags = 0;
};

NTSTATUS logon(struct netlogon_creds_cli_context *ctx, struct dcerpc_binding_handle *h, HPOOL_CTX *mem,
               enum netr_LogonInfoClass level, const union netr_LogonLevel *in, logon_out *out)
{
	return netlogon_creds_cli_LogonSamLogon(ctx, h, level, in, mem, &out->level, &out->validation,
	                                        &out->authoritative, &out->flags);
}

TEST_F(Calls, LogonPathChoice)
{
	auth(0x613FFFFF);
	logon_input in;
	logon_out out;
	uint32_t seq = stored_sequence();

	// A fresh context knows nothing of the server: the first logon takes
	// the lock, whose read allows the unlocked call, made under the lock.
	ASSERT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_OK);
	EXPECT_EQ(srv.opnums, (std::vector<uint32_t>{39}));
	EXPECT_EQ(out.level, 6);
	EXPECT_EQ(out.authoritative, 1);
	EXPECT_EQ(out.flags, 0x77u);
	ASSERT_NE(out.validation->sam6, nullptr);
	EXPECT_EQ(out.validation->sam6->base.rid, 1104u);
	EXPECT_EQ(out.validation->sam6->base.key.key[0], 0xA5);
	EXPECT_EQ(ctx->db.locked_state, nullptr);
	EXPECT_EQ(stored_sequence(), seq);

	// At integrity: level 3 with the session keys decrypted by a
	// read-only copy; an interactive logon's hashes go encrypted and the
	// caller's record stays as it was.
	srv.auth_level = 5;
	srv.opnums.clear();
	ASSERT_EQ(logon(ctx, h, mem, NetlogonInteractiveInformation, &in.interactive, &out), NT_STATUS_OK);
	EXPECT_EQ(srv.opnums, (std::vector<uint32_t>{39}));
	EXPECT_EQ(srv.last_validation_level, 3);
	EXPECT_EQ(out.level, 3);
	EXPECT_EQ(out.validation->sam3->base.key.key[15], 0xA5);
	EXPECT_EQ(out.validation->sam3->base.LMSessKey.key[0], 0x5A);
	EXPECT_EQ(srv.received_password.ntpassword.hash[0], 0x32);
	EXPECT_EQ(in.pw.ntpassword.hash[0], 0x32);
	EXPECT_EQ(stored_sequence(), seq);

	// A server refusing level 6 is asked for level 3 at once and never
	// for 6 again on this context.
	srv.auth_level = 6;
	srv.v6_result = NT_STATUS_INVALID_INFO_CLASS;
	srv.opnums.clear();
	ASSERT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_OK);
	EXPECT_EQ(srv.opnums, (std::vector<uint32_t>{39, 39}));
	EXPECT_EQ(out.level, 3);
	EXPECT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_OK);
	EXPECT_EQ(srv.opnums.size(), 3u);

	// The logon's own failure comes back; the record stays.
	srv.logon_result = NT_STATUS_NO_SUCH_USER;
	EXPECT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_NO_SUCH_USER);
	EXPECT_EQ(out.authoritative, 1);
	EXPECT_TRUE(has_record());
}

TEST_F(Calls, LogonFallsBackToTheChain)
{
	auth(0x613FFFFF);
	logon_input in;
	logon_out out;
	uint32_t seq = stored_sequence();
	srv.unknown_opnums = {39};
	ASSERT_EQ(logon(ctx, h, mem, NetlogonInteractiveInformation, &in.interactive, &out), NT_STATUS_OK);
	EXPECT_EQ(srv.opnums, (std::vector<uint32_t>{39, 45}));
	EXPECT_EQ(out.level, 3);
	EXPECT_EQ(out.flags, 0x55u);
	EXPECT_EQ(out.validation->sam3->base.key.key[0], 0xA5);
	EXPECT_EQ(srv.received_password.lmpassword.hash[3], 0x31);
	EXPECT_NE(stored_sequence(), seq);

	// Known to be missing: straight to the chain; then without the flags
	// call to the oldest one, with flags 0.
	srv.unknown_opnums = {39, 45};
	srv.opnums.clear();
	out.flags = 9;
	ASSERT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_OK);
	EXPECT_EQ(srv.opnums, (std::vector<uint32_t>{45, 2}));
	EXPECT_EQ(out.flags, 0u);

	// A failed logon still stores the advanced chain: the next call agrees.
	srv.logon_result = NT_STATUS_WRONG_PASSWORD;
	EXPECT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_WRONG_PASSWORD);
	srv.logon_result = NT_STATUS_OK;
	EXPECT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_OK);
	EXPECT_TRUE(has_record());

	// A wrong reply credential deletes the record; without one the logon
	// fails with the lock's status.
	srv.wrong_reply_authenticator = true;
	EXPECT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_ACCESS_DENIED);
	EXPECT_FALSE(has_record());
	EXPECT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out), NT_STATUS_NOT_FOUND);
	EXPECT_EQ(ctx->db.locked_state, nullptr);
}

TEST_F(Calls, LogonWithoutAnyLogonCallForgetsTheChannel)
{
	auth(0x613FFFFF);
	logon_input in;
	logon_out out;
	srv.unknown_opnums = {39, 45, 2};
	EXPECT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &out),
	          NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE);
	EXPECT_FALSE(has_record());
}

TEST_F(Calls, TrustQueriesAndDns)
{
	auth(0x613FFFFF);
	struct samr_Password now = {}, before = {};
	memset(before.hash, 0xee, 16);
	struct netr_TrustInfo *ti = nullptr;
	ASSERT_EQ(netlogon_creds_cli_ServerGetTrustInfo(ctx, h, mem, &now, &before, &ti), NT_STATUS_OK);
	EXPECT_EQ(memcmp(now.hash, srv.pw.hash, 16), 0);
	EXPECT_EQ(before.hash[0], 0) << "an all-zero hash stays zero";
	ASSERT_NE(ti, nullptr);
	EXPECT_EQ(hpool_parent(ti), mem);
	// Only a sealed schannel pipe may carry the hashes.
	srv.auth_level = 5;
	srv.opnums.clear();
	EXPECT_EQ(netlogon_creds_cli_ServerGetTrustInfo(ctx, h, mem, &now, nullptr, nullptr),
	          NT_STATUS_INVALID_PARAMETER_MIX);
	EXPECT_TRUE(srv.opnums.empty());

	struct lsa_ForestTrustInformation *fti = nullptr;
	ASSERT_EQ(netlogon_creds_cli_GetForestTrustInformation(ctx, h, mem, &fti), NT_STATUS_OK);
	EXPECT_NE(fti, nullptr);

	struct NL_DNS_NAME_INFO names[2] = {};
	names[0].dns_domain_info = "dc1.dom.example";
	names[1].dns_domain_info = "_ldap._tcp.dom.example";
	struct NL_DNS_NAME_INFO_ARRAY arr = {2, names};
	ASSERT_EQ(netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords(ctx, h, "site", 600, &arr), NT_STATUS_OK);
	EXPECT_EQ(names[0].status, 0x2au);
	EXPECT_EQ(names[1].status, 0x2bu);
	EXPECT_EQ(netlogon_creds_cli_DsrUpdateReadOnlyServerDnsRecords(ctx, h, "site", 600, nullptr),
	          NT_STATUS_INVALID_PARAMETER);
	EXPECT_EQ(srv.count(48), 1);
}

TEST_F(Calls, CheckHookInstalled)
{
	korvi::libsmb::netlogon_check_fn fn = korvi::libsmb::netlogon_check_installed();
	ASSERT_NE(fn, nullptr);
	auth(0x613FFFFF);
	EXPECT_EQ(fn(ctx, h), NT_STATUS_OK);
	srv.auth_type = 10;
	EXPECT_EQ(fn(ctx, h), NT_STATUS_INVALID_PARAMETER_MIX);
}

// The unlocked logon and the check that keeps the chain read replies and
// decrypt them without any database write, so every allocation on the way
// can fail.
TEST_F(Calls, AllocationFailures)
{
	auth(0x613FFFFF & ~(uint32_t)NETLOGON_NEG_SUPPORTS_AES);
	logon_input in;
	logon_out warm;
	// the first logon reads the record for the try flags
	ASSERT_EQ(logon(ctx, h, mem, NetlogonNetworkInformation, &in.network, &warm), NT_STATUS_OK);
	for (uint8_t level : {6, 5}) {
		SCOPED_TRACE((int)level);
		// A failed comparison with the stored session only restarts the
		// logon, which then succeeds.
		korvi::test::alloc_fail_options opts;
		opts.success_after_failure_ok = true;
		srv.auth_level = level;
		size_t runs = korvi::test::run_alloc_failures(
		        [&](HPOOL_CTX *m) {
			        logon_out out;
			        struct kloop_context *ev = kloop_context_init(m);
			        if (ev == nullptr) {
				        return false;
			        }
			        struct kloop_req *req = netlogon_creds_cli_LogonSamLogon_send(
			                m, ev, ctx, h, NetlogonInteractiveInformation, &in.interactive, 0);
			        NTSTATUS st = NT_STATUS_NO_MEMORY;
			        if (req == nullptr || !kloop_req_poll_ntstatus(req, ev, &st) ||
			            !NT_STATUS_IS_OK(st = netlogon_creds_cli_LogonSamLogon_recv(
			                                     req, m, &out.level, &out.validation, &out.authoritative,
			                                     &out.flags))) {
				        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
				                    NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED) ||
				                    NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER))
				                << nt_errstr(st);
				        hpool_free(req);
				        hpool_free(ev);
				        return false;
			        }
			        bool ok = out.validation != nullptr && out.validation->sam3 != nullptr &&
			                  out.validation->sam3->base.key.key[0] == 0xA5;
			        hpool_free(req);
			        hpool_free(out.validation);
			        hpool_free(ev);
			        return ok;
		        },
		        nullptr, opts);
		EXPECT_GT(runs, 20u);
	}
	// The check's reply from a server without the call, which keeps the
	// chain as it was.
	srv.caps_result = NT_STATUS_NOT_IMPLEMENTED;
	size_t runs = korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct kloop_context *ev = kloop_context_init(m);
		if (ev == nullptr) {
			return false;
		}
		struct kloop_req *req = netlogon_creds_cli_check_send(m, ev, ctx, h);
		NTSTATUS st = NT_STATUS_NO_MEMORY;
		if (req != nullptr && kloop_req_poll_ntstatus(req, ev, &st)) {
			st = netlogon_creds_cli_check_recv(req);
		}
		hpool_free(req);
		hpool_free(ev);
		EXPECT_EQ(ctx->db.locked_state, nullptr);
		if (!NT_STATUS_IS_OK(st)) {
			EXPECT_EQ(st, NT_STATUS_NO_MEMORY) << nt_errstr(st);
			return false;
		}
		return true;
	});
	EXPECT_GT(runs, 5u);
	EXPECT_TRUE(has_record());
	EXPECT_EQ(ctx->db.locked_state, nullptr);
}

} // namespace

// The calls that write the record: establishing the channel, then a logon
// and a password set on the chain, with every allocation on the way failing
// in turn (the store's own included). A failure leaves nothing locked, and
// each run starts from a fresh channel so that a chain broken by an earlier
// run does not count.
TEST_F(Calls, ChainWritesUnderAllocationFailures)
{
	logon_input in;
	srv.unknown_opnums = {39};
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	size_t runs = korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *m) {
		        logon_out out;
		        NTSTATUS st = netlogon_creds_cli_auth(ctx, h, srv.pw, nullptr);
		        if (NT_STATUS_IS_OK(st)) {
			        st = logon(ctx, h, m, NetlogonInteractiveInformation, &in.interactive, &out);
		        }
		        if (NT_STATUS_IS_OK(st)) {
			        st = netlogon_creds_cli_ServerPasswordSet(ctx, h, "Secret-1", nullptr);
		        }
		        EXPECT_EQ(ctx->db.locked_state, nullptr);
		        hpool_free(out.validation);
		        if (!NT_STATUS_IS_OK(st)) {
			        // A password that cannot be converted is refused as a
			        // parameter mix, whatever the reason.
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER_MIX))
			                << nt_errstr(st);
			        return false;
		        }
		        return true;
	        },
	        nullptr, opts);
	EXPECT_GT(runs, 20u);
	EXPECT_TRUE(has_record());
	EXPECT_EQ(srv.opnums.back(), 30u);
}
