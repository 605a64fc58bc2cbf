// The secure-channel client end to end against the netlogon server of
// nrpc_server.py (impacket's nrpc and lsad records, schannel written from
// the published algorithms): the challenge and third authenticate with AES
// and with the strong-key flags, the older authenticate calls with their
// DES session key, password sets whose authenticator chain and encryption
// the server checks, schannel-sealed second pipes over TCP
// and over SMB named pipes (netlogon with its capability check, lsarpc),
// and a wrong server credential that leaves no state.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/libsmb.h>
#include <korvi/netlogon_creds_cli.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/rpc_client.h>
#include <korvi/rpc_lsa.h>
#include <korvi/rpc_np.h>
#include <korvi/status.h>

#include <cstdio>

#include "common/temp_dir.h"
#include "libsmb/rpc_np_internal.h"
#include "rpc/rpc_bind_data_hooks.h"
#include "rpc/rpc_gensec_hooks.h"
#include "rpc_auth/script_peer.h"
#include "auth/netlogon/netlogon_creds_cli_internal.h"

// The routines the library installs into the RPC client at start-up;
// naming them keeps their files in this program.
namespace korvi::auth {
const korvi::rpc::gensec_hooks *rpc_gensec_hooks() noexcept;
}
namespace korvi::libsmb {
korvi::rpc::generic_auth_start_fn rpc_generic_auth_start() noexcept;
netlogon_check_fn netlogon_check_installed() noexcept;
}

namespace {

constexpr uint32_t proposed = 0x610FFFFF;
constexpr uint32_t required = 0x40004004;

struct nrpc_peer {
	korvi::test::temp_dir share{"nrpc-share"};
	korvi::test::script_peer server{"tests/auth_netlogon/nrpc_server.py", {share.path()}};
	int tcp = 0;
	int smb = 0;
	nrpc_peer()
	{
		if (sscanf(server.line().c_str(), "TCP=%d SMB=%d", &tcp, &smb) != 2) {
			ADD_FAILURE() << "the netlogon server did not start: " << server.line();
		}
	}
};

struct Peer : ::testing::Test {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct samr_Password hash = {};
	void SetUp() override
	{
		ASSERT_TRUE(E_md4hash("machine-pw", hash.hash));
		ASSERT_EQ(korvi::rpc::get_generic_auth_start_hook(), korvi::libsmb::rpc_generic_auth_start());
		ASSERT_EQ(korvi::rpc::get_gensec_hooks()->update, korvi::auth::rpc_gensec_hooks()->update);
		ASSERT_NE(korvi::libsmb::netlogon_check_installed(), nullptr);
	}
	void TearDown() override { hpool_free(mem); }

	struct netlogon_creds_cli_context *context(const char *computer, uint32_t required_flags = required)
	{
		struct netlogon_creds_cli_context *ctx = nullptr;
		EXPECT_EQ(netlogon_creds_cli_context_tmp(computer, "WS$", SEC_CHAN_WKSTA, proposed, required_flags, 6,
		                                         "DC1", "DOM", mem, &ctx),
		          NT_STATUS_OK);
		return ctx;
	}
	struct rpc_pipe_client *anonymous(int port)
	{
		struct rpc_pipe_client *p = nullptr;
		struct pipe_auth_data *auth = nullptr;
		NTSTATUS st =
		        rpc_pipe_open_tcp_at_port(mem, "127.0.0.1", nullptr, (uint16_t)port, &ndr_table_netlogon, &p);
		EXPECT_EQ(st, NT_STATUS_OK) << nt_errstr(st);
		if (p == nullptr) {
			return nullptr;
		}
		EXPECT_EQ(rpccli_anon_bind_data(p, &auth), NT_STATUS_OK);
		st = rpc_pipe_bind(p, auth);
		EXPECT_EQ(st, NT_STATUS_OK) << nt_errstr(st);
		return p;
	}
	struct cli_credentials *machine_creds(const char *computer)
	{
		struct cli_credentials *creds = cli_credentials_init(mem);
		cli_credentials_set_username(creds, "WS$", OBTAINED_SPECIFIED);
		cli_credentials_set_domain(creds, "DOM", OBTAINED_SPECIFIED);
		cli_credentials_set_workstation(creds, computer, OBTAINED_SPECIFIED);
		return creds;
	}
	// A second TCP pipe bound with schannel at privacy over the stored
	// secure channel, with bind data from a credentials object or from the
	// names and the credential state.
	struct rpc_pipe_client *sealed(int port, struct netlogon_creds_cli_context *ctx, const char *computer,
	                               bool from_creds)
	{
		struct rpc_pipe_client *p = nullptr;
		NTSTATUS st =
		        rpc_pipe_open_tcp_at_port(mem, "127.0.0.1", nullptr, (uint16_t)port, &ndr_table_netlogon, &p);
		EXPECT_EQ(st, NT_STATUS_OK) << nt_errstr(st);
		if (p == nullptr) {
			return nullptr;
		}
		struct netlogon_creds_CredentialState *locked = nullptr;
		EXPECT_EQ(netlogon_creds_cli_lock(ctx, mem, &locked), NT_STATUS_OK);
		struct cli_credentials *creds = machine_creds(computer);
		EXPECT_TRUE(cli_credentials_set_netlogon_creds(creds, locked));
		struct pipe_auth_data *auth = nullptr;
		if (from_creds) {
			st = rpccli_generic_bind_data_from_creds(p, DCERPC_AUTH_TYPE_SCHANNEL,
			                                         DCERPC_AUTH_LEVEL_PRIVACY, "127.0.0.1", "netlogon",
			                                         creds, &auth);
		} else {
			st = rpccli_generic_bind_data(p, DCERPC_AUTH_TYPE_SCHANNEL, DCERPC_AUTH_LEVEL_PRIVACY,
			                              "127.0.0.1", "netlogon", "DOM", "WS$", "", KERBEROS_DISABLED,
			                              locked, &auth);
		}
		EXPECT_EQ(st, NT_STATUS_OK) << nt_errstr(st);
		if (NT_STATUS_IS_OK(st)) {
			st = rpc_pipe_bind(p, auth);
			EXPECT_EQ(st, NT_STATUS_OK) << nt_errstr(st);
		}
		cli_credentials_set_netlogon_creds(creds, nullptr);
		hpool_free(locked);
		return NT_STATUS_IS_OK(st) ? p : nullptr;
	}
};

TEST_F(Peer, SecureChannelOverTcpWithAesAndStrongKeys)
{
	nrpc_peer peer;
	ASSERT_NE(peer.tcp, 0);
	for (const char *computer : {"AESWS", "STRONGWS"}) {
		SCOPED_TRACE(computer);
		bool aes = computer[0] == 'A';
		struct netlogon_creds_cli_context *ctx = context(computer);
		struct rpc_pipe_client *plain = anonymous(peer.tcp);
		ASSERT_NE(plain, nullptr);
		ASSERT_EQ(netlogon_creds_cli_auth(ctx, plain->binding_handle, hash, nullptr), NT_STATUS_OK);
		struct netlogon_creds_CredentialState *c = nullptr;
		ASSERT_EQ(netlogon_creds_cli_get(ctx, mem, &c), NT_STATUS_OK);
		EXPECT_EQ((c->negotiate_flags & NETLOGON_NEG_SUPPORTS_AES) != 0, aes);
		EXPECT_NE(c->negotiate_flags & NETLOGON_NEG_STRONG_KEYS, 0u);

		// The chain goes only over a protected pipe.
		EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, plain->binding_handle, "new-machine-pw", nullptr),
		          NT_STATUS_INVALID_PARAMETER_MIX);

		struct rpc_pipe_client *pipe = sealed(peer.tcp, ctx, computer, aes);
		ASSERT_NE(pipe, nullptr);
		// The server checks each authenticator and decrypts the password
		// (AES-CFB8 or RC4 under the session key): it accepts only the
		// expected one, and the chain stays in step across both calls.
		EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, pipe->binding_handle, "other-pw", nullptr),
		          NT_STATUS_WRONG_PASSWORD);
		EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, pipe->binding_handle, "new-machine-pw", nullptr),
		          NT_STATUS_OK);
		// The capabilities come back over the sealed pipe; without AES the
		// session counts as downgraded and is forgotten.
		EXPECT_EQ(netlogon_creds_cli_check(ctx, pipe->binding_handle),
		          aes ? NT_STATUS_OK : NT_STATUS_DOWNGRADE_DETECTED);
		struct netlogon_creds_CredentialState *left = nullptr;
		EXPECT_EQ(netlogon_creds_cli_get(ctx, mem, &left), aes ? NT_STATUS_OK : NT_STATUS_NOT_FOUND);
		hpool_free(pipe);
		hpool_free(plain);
	}
}

// Servers without the newer authenticate calls: the second one with the
// full flags, or the first one alone with the DES session key, which only a
// context that requires no flags accepts. Their chains are checked by
// password sets over sealed pipes (the newer call, or the DES-encrypted
// hash of the old one).
TEST_F(Peer, OlderServers)
{
	nrpc_peer peer;
	ASSERT_NE(peer.tcp, 0);
	struct tc {
		const char *computer;
		uint32_t required_flags;
		NTSTATUS expect;
		uint32_t flags;
	};
	const tc cases[] = {
	        {"OLDWS", required, NT_STATUS_OK, proposed},
	        {"DESWS", 0, NT_STATUS_OK, 0},
	        {"DESWS2", required, NT_STATUS_DOWNGRADE_DETECTED, 0},
	};
	for (const tc &c : cases) {
		SCOPED_TRACE(c.computer);
		struct netlogon_creds_cli_context *ctx = context(c.computer, c.required_flags);
		struct rpc_pipe_client *plain = anonymous(peer.tcp);
		ASSERT_NE(plain, nullptr);
		ASSERT_EQ(netlogon_creds_cli_auth(ctx, plain->binding_handle, hash, nullptr), c.expect);
		struct netlogon_creds_CredentialState *st = nullptr;
		if (!NT_STATUS_IS_OK(c.expect)) {
			EXPECT_EQ(netlogon_creds_cli_get(ctx, mem, &st), NT_STATUS_NOT_FOUND);
			hpool_free(plain);
			continue;
		}
		ASSERT_EQ(netlogon_creds_cli_get(ctx, mem, &st), NT_STATUS_OK);
		EXPECT_EQ(st->negotiate_flags, c.flags);
		if (c.flags == 0) {
			for (int i = 8; i < 16; i++) {
				EXPECT_EQ(st->session_key[i], 0) << i;
			}
		}
		struct rpc_pipe_client *pipe = sealed(peer.tcp, ctx, c.computer, false);
		ASSERT_NE(pipe, nullptr);
		EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, pipe->binding_handle, "wrong-pw", nullptr),
		          NT_STATUS_WRONG_PASSWORD);
		EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, pipe->binding_handle, "new-machine-pw", nullptr),
		          NT_STATUS_OK);
		hpool_free(pipe);
		hpool_free(plain);
	}
}

TEST_F(Peer, WrongServerCredentialOrPasswordLeavesNoState)
{
	nrpc_peer peer;
	ASSERT_NE(peer.tcp, 0);
	struct samr_Password wrong = hash;
	wrong.hash[5] ^= 0x20;
	struct tc {
		const char *computer;
		const struct samr_Password *pw;
	};
	for (const tc &c : {tc{"BADCREDWS", &hash}, tc{"AESWS2", &wrong}}) {
		SCOPED_TRACE(c.computer);
		struct netlogon_creds_cli_context *ctx = context(c.computer);
		struct rpc_pipe_client *plain = anonymous(peer.tcp);
		ASSERT_NE(plain, nullptr);
		EXPECT_EQ(netlogon_creds_cli_auth(ctx, plain->binding_handle, *c.pw, nullptr), NT_STATUS_ACCESS_DENIED);
		struct netlogon_creds_CredentialState *left = nullptr;
		EXPECT_EQ(netlogon_creds_cli_get(ctx, mem, &left), NT_STATUS_NOT_FOUND);
		EXPECT_EQ(ctx->db.locked_state, nullptr);
		hpool_free(plain);
	}
}

// The client starts from the defaults of an empty configuration.
struct client_config {
	korvi::test::temp_dir conf{"nrpc-conf"};
	client_config()
	{
		std::string path = conf.write("smb.conf", std::string());
		EXPECT_TRUE(lp_load_client(path.c_str()));
		EXPECT_TRUE(lp_set_cmdline("client max protocol", "SMB2_02"));
	}
	~client_config() { EXPECT_TRUE(lp_set_cmdline("client max protocol", "NT1")); }
};

TEST_F(Peer, SchannelPipesOverSmb)
{
	nrpc_peer peer;
	ASSERT_NE(peer.smb, 0);
	client_config config;
	cli_state *cli = nullptr;
	NTSTATUS st = cli_full_connection(&cli, "KORVI", "127.0.0.1", nullptr, peer.smb, "IPC$", "?????", "tester", "",
	                                  "secret123", 0, SMB_SIGNING_DEFAULT);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);

	for (const char *computer : {"AESNP", "STRONGNP"}) {
		SCOPED_TRACE(computer);
		bool aes = computer[0] == 'A';
		struct netlogon_creds_cli_context *ctx = context(computer);
		struct rpc_pipe_client *plain = nullptr;
		st = cli_rpc_pipe_open_noauth(cli, &ndr_table_netlogon, &plain);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		ASSERT_EQ(netlogon_creds_cli_auth(ctx, plain->binding_handle, hash, nullptr), NT_STATUS_OK);

		// The opener binds with schannel and checks the capabilities over
		// the new pipe; a session without AES fails that check and is
		// forgotten.
		struct cli_credentials *creds = machine_creds(computer);
		struct rpc_pipe_client *nl = nullptr;
		st = cli_rpc_pipe_open_schannel_with_creds(cli, &ndr_table_netlogon, NCACN_NP, creds, ctx, &nl);
		EXPECT_EQ(st, aes ? NT_STATUS_OK : NT_STATUS_DOWNGRADE_DETECTED) << nt_errstr(st);
		EXPECT_EQ(cli_credentials_get_netlogon_creds(creds), nullptr);
		EXPECT_EQ(ctx->db.locked_state, nullptr);
		if (!aes) {
			EXPECT_EQ(nl, nullptr);
			struct netlogon_creds_CredentialState *left = nullptr;
			EXPECT_EQ(netlogon_creds_cli_get(ctx, mem, &left), NT_STATUS_NOT_FOUND);
			hpool_free(plain);
			continue;
		}
		ASSERT_NE(nl, nullptr);
		EXPECT_EQ(netlogon_creds_cli_ServerPasswordSet(ctx, nl->binding_handle, "new-machine-pw", nullptr),
		          NT_STATUS_OK);

		// Another interface on the same secure channel: the server answers
		// the policy calls only when they come sealed.
		struct rpc_pipe_client *lsa = nullptr;
		st = cli_rpc_pipe_open_schannel_with_creds(cli, &ndr_table_lsarpc, NCACN_NP, creds, ctx, &lsa);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		struct policy_handle pol = {};
		st = rpccli_lsa_open_policy2(lsa, mem, true, LSA_POLICY_LOOKUP_NAMES, &pol);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(pol.uuid.time_low, 0x4e4e4e4eu);
		NTSTATUS result = NT_STATUS_UNSUCCESSFUL;
		EXPECT_EQ(dcerpc_lsa_Close(lsa->binding_handle, mem, &pol, &result), NT_STATUS_OK);
		EXPECT_EQ(result, NT_STATUS_OK);

		struct rpc_pipe_client *anon_lsa = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_rpc_pipe_open_noauth(cli, &ndr_table_lsarpc, &anon_lsa)));
		EXPECT_EQ(rpccli_lsa_open_policy2(anon_lsa, mem, true, LSA_POLICY_LOOKUP_NAMES, &pol),
		          NT_STATUS_ACCESS_DENIED);
		hpool_free(anon_lsa);
		hpool_free(lsa);
		hpool_free(nl);
		hpool_free(plain);
	}
	cli_shutdown(cli);
}

} // namespace
