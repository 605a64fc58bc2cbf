// Authenticated pipes through the security layer's hooks against a
// /usr/bin/python3 responder that authenticates with impacket's NTLM
// (tests/rpc/ntlm_rpc_peer.py): NTLMSSP and SPNEGO binds at integrity and
// privacy, signed or sealed calls in one and several fragments both ways,
// header signing, the session key, and a wrong password; a signature cut
// short by the server, with and without extended session security.
#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/param.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include "common/log_capture.h"
#include "rpc_auth/script_peer.h"
#include "rpc/rpc_gensec_hooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace korvi::auth {
const korvi::rpc::gensec_hooks *rpc_gensec_hooks() noexcept;
}

namespace {

struct Peer {
	explicit Peer(std::vector<std::string> args = {}) : proc("tests/rpc/ntlm_rpc_peer.py", args) {}
	korvi::test::script_peer proc;
	int port = 0;
	bool start() { return sscanf(proc.line().c_str(), "PORT=%d", &port) == 1; }
};

// A pipe bound with the given auth type and level as alice.
NTSTATUS open_authenticated(HPOOL_CTX *mem, int port, uint8_t auth_type, uint8_t auth_level, const char *password,
                            struct rpc_pipe_client **pipe)
{
	struct sockaddr_storage ss = {};
	auto *sin = (struct sockaddr_in *)&ss;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	NTSTATUS status = rpc_pipe_open_tcp_at_port(mem, "127.0.0.1", &ss, (uint16_t)port, &ndr_table_rpcecho, pipe);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	struct pipe_auth_data *auth = hpool_zero(*pipe, struct pipe_auth_data);
	struct cli_credentials *creds = cli_credentials_init(auth);
	if (auth == nullptr || creds == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	cli_credentials_set_username(creds, "alice", OBTAINED_SPECIFIED);
	cli_credentials_set_domain(creds, "KORVI", OBTAINED_SPECIFIED);
	cli_credentials_set_password(creds, password, OBTAINED_SPECIFIED);
	cli_credentials_set_workstation(creds, "CLIENT", OBTAINED_SPECIFIED);
	auth->auth_type = (enum dcerpc_AuthType)auth_type;
	auth->auth_level = (enum dcerpc_AuthLevel)auth_level;
	auth->auth_context_id = 1;
	const korvi::rpc::gensec_hooks *h = korvi::auth::rpc_gensec_hooks();
	status = h->client_start(auth, creds, "host", "127.0.0.1", auth_type, auth_level, &auth->auth_ctx);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return rpc_pipe_bind(*pipe, auth);
}

TEST(PipeNtlmPeer, SignedAndSealedCalls)
{
	const korvi::rpc::gensec_hooks *installed = korvi::rpc::get_gensec_hooks();
	ASSERT_NE(installed, nullptr);
	EXPECT_EQ(installed->update, korvi::auth::rpc_gensec_hooks()->update) << "installed with the library";
	Peer peer;
	ASSERT_TRUE(peer.start());
	struct Case {
		const char *what;
		uint8_t type;
		uint8_t level;
	} cases[] = {
	        {"ntlmssp integrity", DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_INTEGRITY},
	        {"ntlmssp privacy", DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_PRIVACY},
	        {"spnego integrity", DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_INTEGRITY},
	        {"spnego privacy", DCERPC_AUTH_TYPE_SPNEGO, DCERPC_AUTH_LEVEL_PRIVACY},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct rpc_pipe_client *p = nullptr;
		NTSTATUS status = open_authenticated(mem, peer.port, c.type, c.level, "Secret-1", &p);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_TRUE(p->auth->client_hdr_signing);
		EXPECT_TRUE(p->auth->hdr_signing) << "the responder agrees to header signing";

		for (uint32_t in : {1u, 41u}) {
			uint32_t out = 0;
			struct echo_AddOne r = {};
			r.in.in_data = in;
			r.out.out_data = &out;
			status = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
			                                    NDR_ECHO_ADDONE, mem, &r);
			ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
			EXPECT_EQ(*r.out.out_data, in + 1);
		}
		// several fragments each way: every one signed (sealed) on its own
		std::vector<uint8_t> data(10000);
		for (size_t i = 0; i < data.size(); i++) {
			data[i] = (uint8_t)(i * 7 + 3);
		}
		struct echo_EchoData e = {};
		e.in.len = (uint32_t)data.size();
		e.in.in_data = data.data();
		status = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho, NDR_ECHO_ECHODATA,
		                                    mem, &e);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		ASSERT_NE(e.out.out_data, nullptr);
		EXPECT_EQ(memcmp(e.out.out_data, data.data(), data.size()), 0);

		DATA_BLOB key;
		EXPECT_TRUE(NT_STATUS_IS_OK(cli_get_session_key(mem, p, &key)));
		EXPECT_EQ(key.length, 16u);
		hpool_free(mem);
	}

	// a wrong password binds (auth3 has no answer) but no call passes
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct rpc_pipe_client *p = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(
	        open_authenticated(mem, peer.port, DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_PRIVACY, "wrong", &p)));
	uint32_t out = 0;
	struct echo_AddOne r = {};
	r.in.in_data = 1;
	r.out.out_data = &out;
	EXPECT_TRUE(NT_STATUS_EQUAL(
	        dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho, NDR_ECHO_ADDONE, mem, &r),
	        NT_STATUS_ACCESS_DENIED));
	hpool_free(mem);
}

NTSTATUS add_one(struct rpc_pipe_client *p, HPOOL_CTX *mem, uint32_t in, uint32_t *out)
{
	struct echo_AddOne r = {};
	r.in.in_data = in;
	r.out.out_data = out;
	NTSTATUS status =
	        dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho, NDR_ECHO_ADDONE, mem, &r);
	if (NT_STATUS_IS_OK(status)) {
		*out = *r.out.out_data;
	}
	return status;
}

// A reply whose verifier is 4 bytes long fails its call with an error, in
// the older signing form too, where the check compares from byte 8 on.
TEST(PipeNtlmPeer, ShortVerifierFailsTheCall)
{
	struct Case {
		const char *what;
		bool no_ess;
		uint8_t type;
	} cases[] = {
	        {"ntlmssp without extended session security", true, DCERPC_AUTH_TYPE_NTLMSSP},
	        {"spnego without extended session security", true, DCERPC_AUTH_TYPE_SPNEGO},
	        {"ntlmssp with extended session security", false, DCERPC_AUTH_TYPE_NTLMSSP},
	};
	struct loadparm_context *lp = loadparm_init_global(false);
	ASSERT_NE(lp, nullptr);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Without NTLMv2 the client accepts a challenge that leaves out
		// extended session security.
		ASSERT_TRUE(lpcfg_set_cmdline(lp, "client ntlmv2 auth", c.no_ess ? "no" : "yes"));
		Peer peer(c.no_ess ? std::vector<std::string>{"--no-ess"} : std::vector<std::string>{});
		ASSERT_TRUE(peer.start());
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct rpc_pipe_client *p = nullptr;
		NTSTATUS status =
		        open_authenticated(mem, peer.port, c.type, DCERPC_AUTH_LEVEL_INTEGRITY, "Secret-1", &p);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		// signed both ways in the form negotiated
		uint32_t out = 0;
		status = add_one(p, mem, 41, &out);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_EQ(out, 42u);

		korvi::test::LogCapture log;
		status = add_one(p, mem, 0xdead, &out);
		EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_ACCESS_DENIED)) << nt_errstr(status);
		if (c.no_ess) {
			EXPECT_TRUE(log.has("short signature (4 bytes)")) << log.text;
		}
		hpool_free(mem);
	}
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "client ntlmv2 auth", "yes"));
}

} // namespace
