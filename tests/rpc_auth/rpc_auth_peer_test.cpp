// Pipes bound with the bind data that authenticates, against the
// /usr/bin/python3 responder that checks NTLMSSP with impacket's NTLM
// (tests/rpc/ntlm_rpc_peer.py: user KORVI\alice, password "Secret-1"):
// NTLMSSP and SPNEGO at integrity and privacy with echo calls that must
// round-trip signed or sealed, and a wrong password.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/param_kx3.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "common/temp_dir.h"
#include "rpc/rpc_bind_data_hooks.h"
#include "rpc/rpc_gensec_hooks.h"
#include "rpc_auth/script_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace korvi::auth {
const korvi::rpc::gensec_hooks *rpc_gensec_hooks() noexcept;
}
namespace korvi::libsmb {
korvi::rpc::generic_auth_start_fn rpc_generic_auth_start() noexcept;
}

namespace {

class RpcAuthPeer : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Both routines come with the library; naming them keeps their files
		// in this statically linked program.
		ASSERT_EQ(korvi::rpc::get_gensec_hooks()->update, korvi::auth::rpc_gensec_hooks()->update);
		ASSERT_EQ(korvi::rpc::get_generic_auth_start_hook(), korvi::libsmb::rpc_generic_auth_start());
		// The generic client state reads the process configuration, as a
		// client program has it: here every default.
		korvi::test::temp_dir dir("rpcauth");
		ASSERT_TRUE(lp_load_client(dir.write("smb.conf", "[global]\n").c_str()));
		peer_ = new korvi::test::script_peer("tests/rpc/ntlm_rpc_peer.py", {});
		ASSERT_EQ(sscanf(peer_->line().c_str(), "PORT=%hu", &port_), 1) << "the NTLM responder did not start";
	}
	static void TearDownTestSuite()
	{
		delete peer_;
		peer_ = nullptr;
	}
	void SetUp() override { mem_ = hpool_new(nullptr); }
	void TearDown() override { hpool_free(mem_); }

	NTSTATUS open_pipe(struct rpc_pipe_client **pipe)
	{
		struct sockaddr_storage ss = {};
		auto *sin = (struct sockaddr_in *)&ss;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return rpc_pipe_open_tcp_at_port(mem_, "127.0.0.1", &ss, port_, &ndr_table_rpcecho, pipe);
	}

	// Opens and binds as KORVI\alice with the given password.
	NTSTATUS bind(enum dcerpc_AuthType type, enum dcerpc_AuthLevel level, const char *password,
	              struct rpc_pipe_client **pipe)
	{
		NTSTATUS status = open_pipe(pipe);
		struct pipe_auth_data *auth = nullptr;
		if (NT_STATUS_IS_OK(status)) {
			status = rpccli_generic_bind_data(*pipe, type, level, "127.0.0.1", "host", "KORVI", "alice",
			                                  password, KERBEROS_DISABLED, nullptr, &auth);
		}
		return NT_STATUS_IS_OK(status) ? rpc_pipe_bind(*pipe, auth) : status;
	}

	NTSTATUS add_one(struct rpc_pipe_client *p, uint32_t in, uint32_t *out)
	{
		uint32_t room = 0;
		struct echo_AddOne r = {};
		r.in.in_data = in;
		r.out.out_data = &room;
		NTSTATUS status = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
		                                             NDR_ECHO_ADDONE, mem_, &r);
		if (NT_STATUS_IS_OK(status)) {
			*out = *r.out.out_data;
		}
		return status;
	}

	// echo_EchoData of len bytes must come back byte for byte.
	void echo_round_trip(struct rpc_pipe_client *p, size_t len)
	{
		std::vector<uint8_t> data(len);
		for (size_t i = 0; i < len; i++) {
			data[i] = (uint8_t)(i * 13 + 5);
		}
		struct echo_EchoData e = {};
		e.in.len = (uint32_t)len;
		e.in.in_data = data.data();
		NTSTATUS status = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
		                                             NDR_ECHO_ECHODATA, mem_, &e);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		ASSERT_NE(e.out.out_data, nullptr);
		EXPECT_EQ(memcmp(e.out.out_data, data.data(), len), 0);
	}

	static korvi::test::script_peer *peer_;
	static uint16_t port_;
	HPOOL_CTX *mem_ = nullptr;
};

korvi::test::script_peer *RpcAuthPeer::peer_ = nullptr;
uint16_t RpcAuthPeer::port_ = 0;

TEST_F(RpcAuthPeer, BoundPipesCarryCallsSignedOrSealed)
{
	struct Case {
		const char *what;
		enum dcerpc_AuthType type;
		enum dcerpc_AuthLevel level;
	} cases[] = {
	        {"ntlmssp privacy", DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_PRIVACY},
	        {"ntlmssp integrity", DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_INTEGRITY},
	        {"spnego privacy", DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_PRIVACY},
	        {"spnego integrity", DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_INTEGRITY},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct rpc_pipe_client *p = nullptr;
		NTSTATUS status = bind(c.type, c.level, "Secret-1", &p);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_EQ(p->auth->auth_type, c.type);
		EXPECT_EQ(p->auth->auth_level, c.level);
		EXPECT_TRUE(p->auth->hdr_signing) << "the responder agrees to header signing";
		uint32_t out = 0;
		status = add_one(p, 41, &out);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_EQ(out, 42u);
		// one fragment, then several each way (every fragment protected on its own)
		echo_round_trip(p, 1);
		echo_round_trip(p, 12000);
		hpool_free(p);
	}
}

TEST_F(RpcAuthPeer, CredentialsObjectBindsLikeItsItems)
{
	struct cli_credentials *creds = cli_credentials_init(mem_);
	ASSERT_NE(creds, nullptr);
	cli_credentials_parse_string(creds, "KORVI\\alice%Secret-1", OBTAINED_SPECIFIED);
	// a hand-made object has no workstation from the configuration
	cli_credentials_set_workstation(creds, "CLIENT", OBTAINED_SPECIFIED);
	cli_credentials_set_kerberos_state(creds, KERBEROS_DISABLED);
	struct rpc_pipe_client *p = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(open_pipe(&p)));
	struct pipe_auth_data *auth = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_generic_bind_data_from_creds(
	        p, DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_PRIVACY, "127.0.0.1", "host", creds, &auth)));
	NTSTATUS status = rpc_pipe_bind(p, auth);
	ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	echo_round_trip(p, 4257);
	DATA_BLOB key = data_blob_null;
	EXPECT_TRUE(NT_STATUS_IS_OK(cli_get_session_key(mem_, p, &key)));
	EXPECT_EQ(key.length, 16u);
}

TEST_F(RpcAuthPeer, WrongPasswordIsRefused)
{
	// SPNEGO hears the refusal in the last alter-context answer: the bind fails.
	struct rpc_pipe_client *p = nullptr;
	NTSTATUS status = bind(DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_PRIVACY, "wrong", &p);
	EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_LOGON_FAILURE)) << nt_errstr(status);

	// Raw NTLMSSP ends with AUTH3, which has no answer: the first call is refused.
	p = nullptr;
	status = bind(DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_PRIVACY, "wrong", &p);
	ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	uint32_t out = 0;
	status = add_one(p, 1, &out);
	EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_ACCESS_DENIED)) << nt_errstr(status);
	EXPECT_EQ(out, 0u) << "nothing written on a refused call";
}

// Local-system bind data over a unix socket: one leg with the fixed
// tokens at level connect, then calls without auth trailers; a refused
// token fails the bind.
TEST(RpcAuthNcalrpc, LocalSystemBindOverAUnixSocket)
{
	ASSERT_EQ(korvi::rpc::get_generic_auth_start_hook(), korvi::libsmb::rpc_generic_auth_start());
	korvi::test::temp_dir dir("rpcauth-ncalrpc");
	for (const char *mode : {"accept", "refuse"}) {
		SCOPED_TRACE(mode);
		std::string path = dir.file(mode);
		korvi::test::script_peer peer("tests/rpc_auth/ncalrpc_peer.py", {path, mode});
		ASSERT_EQ(peer.line(), "READY\n");
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct rpc_pipe_client *p = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(rpc_pipe_open_ncalrpc(mem, path.c_str(), &ndr_table_rpcecho, &p)));
		struct pipe_auth_data *auth = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_ncalrpc_bind_data(p, &auth)));
		NTSTATUS status = rpc_pipe_bind(p, auth);
		if (strcmp(mode, "refuse") == 0) {
			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_LOGON_FAILURE)) << nt_errstr(status);
			hpool_free(mem);
			continue;
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_EQ(p->auth->auth_type, DCERPC_AUTH_TYPE_NCALRPC_AS_SYSTEM);
		EXPECT_FALSE(p->auth->client_hdr_signing) << "no header signing below integrity";
		uint32_t room = 0;
		struct echo_AddOne r = {};
		r.in.in_data = 7;
		r.out.out_data = &room;
		status = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho, NDR_ECHO_ADDONE,
		                                    mem, &r);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_EQ(*r.out.out_data, 8u);
		hpool_free(mem);
	}
}

} // namespace
