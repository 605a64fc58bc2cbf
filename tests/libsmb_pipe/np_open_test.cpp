// The named-pipe transport and the cli_state openers against an SMB2 server
// played by the test: the retry while a pipe is not available, the pipe
// list, the session key of anonymous pipes, binds refused, transports
// dropped after a protocol error, and the arguments refused up front.

#include <gtest/gtest.h>

#include <korvi/credentials.h>
#include <korvi/dbwrap.h>
#include <korvi/libsmb.h>
#include <korvi/netlogon_creds.h>
#include <korvi/netlogon_creds_cli.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/rpc_np.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "libsmb_pipe/client_defaults.h"
#include "libsmb_pipe/srvsvc_raw.h"
#include "rpc/rpc_bind_data_hooks.h"
#include "rpc/rpc_gensec_hooks.h"
#include "auth/netlogon/netlogon_creds_cli_internal.h"
#include "ndr/typed_fn.h"
#include "smb/harness.h"

// The security layer's routines, named so that this program links them in.
namespace korvi::libsmb {
korvi::rpc::generic_auth_start_fn rpc_generic_auth_start() noexcept;
}
namespace korvi::auth {
const korvi::rpc::gensec_hooks *rpc_gensec_hooks() noexcept;
}

using namespace korvi::smb;
using namespace korvi::smb::test;
using korvi::pipe_test::load_client_defaults;
using korvi::pipe_test::srvsvc_table;

namespace {

bytes rpc_packet(enum dcerpc_pkt_type ptype, uint32_t call_id, union dcerpc_payload *u)
{
	union dcerpc_payload empty = {};
	if (u == nullptr)
		u = &empty;
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB b = data_blob_null;
	EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, ptype, 3, 0, call_id, u, &b)));
	bytes r(b.data, b.data + b.length);
	hpool_free(mem);
	return r;
}

bytes bind_ack(uint32_t call_id)
{
	struct dcerpc_ack_ctx ctx = {};
	ctx.syntax = ndr_transfer_syntax_ndr;
	union dcerpc_payload u = {};
	u.bind_ack.max_xmit_frag = 4280;
	u.bind_ack.max_recv_frag = 4280;
	u.bind_ack.secondary_address = "\\PIPE\\srvsvc";
	u.bind_ack.num_results = 1;
	u.bind_ack.ctx_list = &ctx;
	return rpc_packet(DCERPC_PKT_BIND_ACK, call_id, &u);
}

bytes bind_nak(uint32_t call_id)
{
	union dcerpc_payload u = {};
	u.bind_nak.reject_reason = DCERPC_BIND_NAK_REASON_NOT_SPECIFIED;
	return rpc_packet(DCERPC_PKT_BIND_NAK, call_id, &u);
}

// An SMB2 server on the other end of a socket pair, answering from a thread
// so that the blocking openers can run in the test's own: CREATE opens
// pipes with fresh file ids, CLOSE and TREE_DISCONNECT succeed, WRITE takes
// everything, READ hands out what `pipe_data` holds. `hook` may answer a
// request itself (returning true).
struct scripted_server {
	HPOOL_CTX *mem = hpool_new(nullptr);
	cli_state *cli = nullptr;
	int peer_fd = -1;
	std::thread th;
	std::mutex m;
	std::vector<uint16_t> opcodes;
	bytes pipe_data;
	uint64_t next_fid = 100;
	std::function<bool(scripted_server &, const bytes &)> hook;

	scripted_server()
	{
		load_client_defaults();
		int fds[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		peer_fd = fds[1];
		cli = cli_state_create(mem, fds[0], "peer", nullptr, SMB_SIGNING_OFF, 0);
		smbXcli_conn *c = cli->conn;
		c->protocol = PROTOCOL_SMB2_10;
		c->min_protocol = c->max_protocol = PROTOCOL_SMB2_10;
		c->dispatch_incoming = smb2cli_conn_dispatch_reply;
		c->smb2.cur_credits = 100;
		cli->smb2.session = smbXcli_session_create(cli, c);
		cli->smb2.tcon = smbXcli_tcon_create(cli);
	}
	void start()
	{
		th = std::thread([this] { serve(); });
	}
	~scripted_server()
	{
		cli_shutdown(cli);
		if (th.joinable())
			th.join();
		close(peer_fd);
		hpool_free(mem);
	}

	void reply(const bytes &req, uint32_t status, const bytes &body)
	{
		smb2_reply r;
		r.opcode = opcode_of(req);
		r.mid = mid_of(req);
		r.status = status;
		r.credits = 10;
		r.body = body;
		bytes f = frame(smb2_build(r));
		// A client that gave up has hung up: no SIGPIPE for the server.
		(void)!send(peer_fd, f.data(), f.size(), MSG_NOSIGNAL);
	}

	bool read_full(uint8_t *p, size_t n)
	{
		size_t done = 0;
		while (done < n) {
			ssize_t r = read(peer_fd, p + done, n - done);
			if (r <= 0)
				return false;
			done += size_t(r);
		}
		return true;
	}

	void serve()
	{
		for (;;) {
			uint8_t hdr[4];
			if (!read_full(hdr, 4))
				return;
			bytes pdu(be24(hdr + 1));
			if (!read_full(pdu.data(), pdu.size()))
				return;
			std::lock_guard<std::mutex> lock(m);
			opcodes.push_back(opcode_of(pdu));
			if (hook && hook(*this, pdu))
				continue;
			answer_default(pdu);
		}
	}

	void answer_default(const bytes &pdu)
	{
		switch (opcode_of(pdu)) {
		case SMB2_OP_CREATE: {
			bytes body = body_of(0x59, 88);
			put64(body, 64, next_fid);
			put64(body, 72, next_fid++);
			reply(pdu, 0, body);
			break;
		}
		case SMB2_OP_CLOSE:
			reply(pdu, 0, body_of(0x3C, 60));
			break;
		case SMB2_OP_TDIS:
			reply(pdu, 0, body_of(4, 4));
			break;
		case SMB2_OP_WRITE: {
			bytes body = body_of(0x11, 16);
			put32(body, 4, le32(pdu.data() + 64 + 4));
			reply(pdu, 0, body);
			break;
		}
		case SMB2_OP_READ: {
			size_t n = std::min<size_t>(pipe_data.size(), le32(pdu.data() + 64 + 4));
			bytes body = body_of(0x11, 16 + n);
			body[2] = 0x50;
			put32(body, 4, uint32_t(n));
			std::copy(pipe_data.begin(), pipe_data.begin() + long(n), body.begin() + 16);
			pipe_data.erase(pipe_data.begin(), pipe_data.begin() + long(n));
			reply(pdu, n == 0 ? NT_STATUS_V(NT_STATUS_PIPE_EMPTY) : 0, n == 0 ? body_of(9, 9) : body);
			break;
		}
		default:
			reply(pdu, NT_STATUS_V(NT_STATUS_NOT_SUPPORTED), body_of(9, 9));
		}
	}

	size_t count(uint16_t opcode)
	{
		std::lock_guard<std::mutex> lock(m);
		return size_t(std::count(opcodes.begin(), opcodes.end(), opcode));
	}
};

// The bind's call id, from the BIND written to the pipe.
uint32_t call_id_of_write(const bytes &pdu)
{
	return le32(pdu.data() + 64 + 48 + 12);
}

// The 8-byte auth trailer header of the BIND a WRITE carries; empty when
// it has none.
bytes bind_auth_trailer(const bytes &write_pdu)
{
	bytes rpc(write_pdu.begin() + 64 + 48, write_pdu.end());
	uint16_t auth_len = uint16_t(rpc[10] | rpc[11] << 8);
	if (auth_len == 0 || rpc.size() < size_t(auth_len) + 8 + 16)
		return bytes();
	return bytes(rpc.end() - auth_len - 8, rpc.end() - auth_len);
}

} // namespace

TEST(NpOpen, RefusedUpFront)
{
	struct rpc_pipe_client *p = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(rpc_pipe_open_smb_np(nullptr, &srvsvc_table(), &p), NT_STATUS_INVALID_HANDLE));
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_rpc_pipe_open_noauth(nullptr, &srvsvc_table(), &p), NT_STATUS_INVALID_HANDLE));
	scripted_server s;
	s.start();
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_rpc_pipe_open_noauth_transport(s.cli, NCALRPC, &srvsvc_table(), &p),
	                            NT_STATUS_NOT_IMPLEMENTED));
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(s.count(SMB2_OP_CREATE), 0u);
}

// "RPC pipe srvsvc not available, retry N": waits of 0, 100 and 200 ms,
// then the open that works; and the end once the connection's time-out
// has passed.
TEST(NpOpen, RetriesWhilePipeNotAvailable)
{
	for (bool give_up : {false, true}) {
		SCOPED_TRACE(give_up ? "until the time-out" : "three refusals");
		std::vector<struct timeval> seen; // read by the server's thread until it is destroyed
		scripted_server s;
		s.cli->timeout = give_up ? 250 : 5000;
		s.hook = [&](scripted_server &srv, const bytes &pdu) {
			if (opcode_of(pdu) != SMB2_OP_CREATE)
				return false;
			seen.push_back(timeval_current());
			if (give_up || seen.size() <= 3) {
				srv.reply(pdu, NT_STATUS_V(NT_STATUS_PIPE_NOT_AVAILABLE), body_of(9, 9));
				return true;
			}
			return false;
		};
		s.start();
		struct rpc_cli_transport *t = nullptr;
		NTSTATUS st = rpc_transport_np_init(s.mem, s.cli, &srvsvc_table(), &t);
		std::lock_guard<std::mutex> lock(s.m);
		if (give_up) {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_PIPE_NOT_AVAILABLE)) << nt_errstr(st);
			EXPECT_GE(seen.size(), 3u);
			EXPECT_LE(seen.size(), 5u);
			continue;
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		ASSERT_EQ(seen.size(), 4u);
		// Each wait at least its own length (a timer never fires early),
		// and the three together under 600 ms, the least that any other
		// growth (100, 200, 300 or 0, 200, 400) takes: room for a loaded
		// machine's round trips without letting a wrong wait pass.
		const int64_t want_ms[] = {0, 100, 200};
		int64_t total = 0;
		for (int i = 0; i < 3; i++) {
			int64_t ms = usec_time_diff(&seen[size_t(i) + 1], &seen[size_t(i)]) / 1000;
			EXPECT_GE(ms, want_ms[i] - 5) << i;
			total += ms;
		}
		EXPECT_LT(total, 590);
		EXPECT_EQ(t->transport, NCA_UNKNOWN); // the opener sets the kind
		EXPECT_NE(t->trans_send, nullptr);
		EXPECT_TRUE(t->is_connected(t->priv));
		// The time-out is the pipe stream's, starting at the connection's.
		EXPECT_EQ(t->set_timeout(t->priv, 3000), 5000u);
		EXPECT_EQ(t->set_timeout(t->priv, 3000), 3000u);
		hpool_free(t);
	}
}

TEST(NpOpen, PipesJoinAndLeaveTheConnectionList)
{
	scripted_server s;
	s.start();
	struct rpc_pipe_client *a = nullptr, *b = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpc_pipe_open_smb_np(s.cli, &srvsvc_table(), &a)));
	ASSERT_TRUE(NT_STATUS_IS_OK(rpc_pipe_open_smb_np(s.cli, &srvsvc_table(), &b)));
	EXPECT_EQ(a->transport->transport, NCACN_NP);
	EXPECT_STREQ(a->desthost, "peer");
	EXPECT_STREQ(a->srv_name_slash, "\\\\PEER");
	EXPECT_EQ(hpool_parent(a), nullptr);
	// the newest pipe heads the list
	ASSERT_EQ(s.cli->pipe_list, b);
	EXPECT_EQ(b->next, a);
	hpool_free(a);
	EXPECT_EQ(s.cli->pipe_list, b);
	EXPECT_EQ(b->next, nullptr);
	EXPECT_EQ(s.count(SMB2_OP_CLOSE), 1u); // freeing closes the pipe on the server

	// A reply that breaks the protocol drops the transport, and the pipe
	// leaves the list with it.
	{
		std::lock_guard<std::mutex> lock(s.m);
		s.pipe_data = bytes(16, 0);
		s.pipe_data[0] = 5;
		s.pipe_data[2] = DCERPC_PKT_RESPONSE;
		s.pipe_data[4] = 0x10; // little-endian
		s.pipe_data[8] = 8;    // frag_length below the header
	}
	HPOOL_CTX *frame = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(frame);
	bytes request = rpc_packet(DCERPC_PKT_REQUEST, 7, nullptr);
	DATA_BLOB in = data_blob_const(request.data(), request.size());
	kloop_req *req = rpc_api_pipe_send(frame, ev, b, &in, DCERPC_PKT_RESPONSE, 7);
	ASSERT_TRUE(req != nullptr && kloop_req_poll(req, ev));
	NTSTATUS st = rpc_api_pipe_recv(req, frame, nullptr, nullptr);
	EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_RPC_PROTOCOL_ERROR)) << nt_errstr(st);
	hpool_free(frame);
	EXPECT_FALSE(rpccli_is_connected(b));
	EXPECT_EQ(s.cli->pipe_list, nullptr);
	hpool_free(b);
}

TEST(NpOpen, AnonymousPipeCarriesTheSessionKeyAndFailedBindsFreeThePipe)
{
	for (bool accept : {true, false}) {
		SCOPED_TRACE(accept ? "bind_ack" : "bind_nak");
		scripted_server s;
		const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
		s.cli->smb2.session->smb2->application_key = data_blob_hpool(s.cli, key, sizeof(key));
		s.hook = [&](scripted_server &srv, const bytes &pdu) {
			if (opcode_of(pdu) != SMB2_OP_WRITE)
				return false;
			uint32_t id = call_id_of_write(pdu);
			srv.pipe_data = accept ? bind_ack(id) : bind_nak(id);
			return false;
		};
		s.start();
		struct rpc_pipe_client *p = nullptr;
		NTSTATUS st = cli_rpc_pipe_open_noauth(s.cli, &srvsvc_table(), &p);
		if (!accept) {
			EXPECT_FALSE(NT_STATUS_IS_OK(st));
			EXPECT_EQ(p, nullptr);
			EXPECT_EQ(s.cli->pipe_list, nullptr);
			EXPECT_EQ(s.count(SMB2_OP_CLOSE), 1u);
			continue;
		}
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(p->auth->auth_type, DCERPC_AUTH_TYPE_NONE);
		DATA_BLOB got = data_blob_null;
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_get_session_key(s.mem, p, &got)));
		EXPECT_EQ(bytes(got.data, got.data + got.length), bytes(key, key + 16));
		hpool_free(p);
	}
}

// The credential-based openers bind with the type and level asked for,
// under context id 1; a refused bind leaves no pipe behind.
TEST(NpOpen, CredentialBindsCarryTypeAndLevel)
{
	ASSERT_EQ(korvi::rpc::get_generic_auth_start_hook(), korvi::libsmb::rpc_generic_auth_start());
	ASSERT_EQ(korvi::rpc::get_gensec_hooks()->update, korvi::auth::rpc_gensec_hooks()->update);
	for (bool with_creds_object : {true, false}) {
		SCOPED_TRACE(with_creds_object ? "cli_rpc_pipe_open_with_creds" : "cli_rpc_pipe_open_generic_auth");
		std::vector<uint8_t> trailer; // read by the server's thread until it is destroyed
		scripted_server s;
		s.hook = [&](scripted_server &srv, const bytes &pdu) {
			if (opcode_of(pdu) != SMB2_OP_WRITE)
				return false;
			trailer = bind_auth_trailer(pdu);
			srv.pipe_data = bind_nak(call_id_of_write(pdu));
			return false;
		};
		s.start();
		struct rpc_pipe_client *p = nullptr;
		NTSTATUS st;
		if (with_creds_object) {
			struct cli_credentials *creds = cli_credentials_init(s.mem);
			cli_credentials_set_username(creds, "tester", OBTAINED_SPECIFIED);
			cli_credentials_set_domain(creds, "DOM", OBTAINED_SPECIFIED);
			cli_credentials_set_password(creds, "secret123", OBTAINED_SPECIFIED);
			st = cli_rpc_pipe_open_with_creds(s.cli, &srvsvc_table(), NCACN_NP, DCERPC_AUTH_TYPE_NTLMSSP,
			                                  DCERPC_AUTH_LEVEL_PRIVACY, "peer", creds, &p);
		} else {
			st = cli_rpc_pipe_open_generic_auth(s.cli, &srvsvc_table(), NCACN_NP, nullptr,
			                                    DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_INTEGRITY,
			                                    "peer", "DOM", "tester", "secret123", &p);
		}
		EXPECT_FALSE(NT_STATUS_IS_OK(st));
		EXPECT_EQ(p, nullptr);
		EXPECT_EQ(s.cli->pipe_list, nullptr);
		std::lock_guard<std::mutex> lock(s.m);
		ASSERT_EQ(trailer.size(), 8u);
		EXPECT_EQ(trailer[0], DCERPC_AUTH_TYPE_NTLMSSP);
		EXPECT_EQ(trailer[1], with_creds_object ? DCERPC_AUTH_LEVEL_PRIVACY : DCERPC_AUTH_LEVEL_INTEGRITY);
		EXPECT_EQ(korvi::pipe_test::get32(trailer.data() + 4), 1u); // context id
	}
}

// A secure-channel bind refused with NT_STATUS_NETWORK_ACCESS_DENIED (a
// bind_nak) forgets the stored secure channel; a bind that fails otherwise
// (the pipe answers nothing) keeps it. The bind carries schannel at the
// context's level.
TEST(NpOpen, SchannelBindRefusedForgetsTheSecureChannel)
{
	for (bool nak : {true, false}) {
		SCOPED_TRACE(nak ? "bind_nak" : "no answer");
		scripted_server s;
		struct netlogon_creds_cli_context *ctx = nullptr;
		ASSERT_EQ(netlogon_creds_cli_context_tmp("WS1", "WS1$", SEC_CHAN_WKSTA, 0x600FFFFF, 0, 6, "DC1", "DOM",
		                                         s.mem, &ctx),
		          NT_STATUS_OK);
		auto *state = hpool_zero(s.mem, struct netlogon_creds_CredentialState);
		state->negotiate_flags = 0x600FFFFF;
		memset(state->session_key, 0x11, sizeof(state->session_key));
		state->secure_channel_type = SEC_CHAN_WKSTA;
		state->computer_name = "WS1";
		state->account_name = "WS1$";
		DATA_BLOB blob;
		ASSERT_EQ(ndr_push_struct_blob(&blob, s.mem, state,
		                               korvi::ndr::push_fn<ndr_push_netlogon_creds_CredentialState>),
		          NDR_ERR_SUCCESS);
		ASSERT_EQ(dbwrap_store(ctx->db.ctx, ctx->db.key_data, KVF_DATA{blob.data, blob.length},
		                       KVF_STORE_REPLACE),
		          NT_STATUS_OK);

		std::vector<uint8_t> trailer;
		s.hook = [&](scripted_server &srv, const bytes &pdu) {
			if (opcode_of(pdu) == SMB2_OP_READ && !nak) {
				srv.reply(pdu, NT_STATUS_V(NT_STATUS_PIPE_BROKEN), body_of(9, 9));
				return true;
			}
			if (opcode_of(pdu) != SMB2_OP_WRITE)
				return false;
			trailer = bind_auth_trailer(pdu);
			srv.pipe_data = bind_nak(call_id_of_write(pdu));
			return false;
		};
		s.start();
		struct cli_credentials *creds = cli_credentials_init(s.mem);
		cli_credentials_set_username(creds, "WS1$", OBTAINED_SPECIFIED);
		cli_credentials_set_domain(creds, "DOM", OBTAINED_SPECIFIED);
		cli_credentials_set_workstation(creds, "WS1", OBTAINED_SPECIFIED);
		struct rpc_pipe_client *p = nullptr;
		NTSTATUS st = cli_rpc_pipe_open_schannel_with_creds(s.cli, &srvsvc_table(), NCACN_NP, creds, ctx, &p);
		EXPECT_FALSE(NT_STATUS_IS_OK(st));
		EXPECT_EQ(NT_STATUS_EQUAL(st, NT_STATUS_NETWORK_ACCESS_DENIED), nak) << nt_errstr(st);
		EXPECT_EQ(p, nullptr);
		EXPECT_EQ(s.cli->pipe_list, nullptr);
		EXPECT_EQ(cli_credentials_get_netlogon_creds(creds), nullptr);
		struct netlogon_creds_CredentialState *left = nullptr;
		NTSTATUS got = netlogon_creds_cli_get(ctx, s.mem, &left);
		EXPECT_EQ(NT_STATUS_EQUAL(got, NT_STATUS_NOT_FOUND), nak) << nt_errstr(got);
		std::lock_guard<std::mutex> lock(s.m);
		ASSERT_EQ(trailer.size(), 8u);
		EXPECT_EQ(trailer[0], DCERPC_AUTH_TYPE_SCHANNEL);
		EXPECT_EQ(trailer[1], DCERPC_AUTH_LEVEL_PRIVACY);
	}
}

// A server that refuses a call by failing the pipe's SMB2 WRITE, READ or
// transceive (as ksmbd does for calls it does not serve) hands its status to
// the call, which the user can act on; the transport is gone all the same.
TEST(NpOpen, CallFailsWithTheStatusTheServerRefusedThePipeWith)
{
	for (uint16_t refused : {SMB2_OP_WRITE, SMB2_OP_READ, SMB2_OP_IOCTL}) {
		SCOPED_TRACE(refused);
		// Declared before the server, whose thread reads it until the server
		// is destroyed.
		std::atomic<int> phase{0}; // 1: the bind was written, 2: its answer read
		scripted_server s;
		s.hook = [&](scripted_server &srv, const bytes &pdu) {
			uint16_t op = opcode_of(pdu);
			if (phase == 2 && op == refused) {
				srv.reply(pdu, NT_STATUS_V(NT_STATUS_NOT_SUPPORTED), body_of(9, 9));
				return true;
			}
			if (phase == 0 && op == SMB2_OP_WRITE) {
				srv.pipe_data = bind_ack(call_id_of_write(pdu));
				phase = 1;
			} else if (phase == 1 && op == SMB2_OP_READ) {
				phase = 2;
			}
			return false;
		};
		s.start();
		struct rpc_pipe_client *p = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(cli_rpc_pipe_open_noauth(s.cli, &srvsvc_table(), &p)));
		std::vector<uint8_t> in = korvi::pipe_test::share_enum_level1_request("\\\\PEER");
		NTSTATUS st;
		if (refused == SMB2_OP_IOCTL) {
			// A request and its answer as one pipe transaction.
			bytes packet = rpc_packet(DCERPC_PKT_REQUEST, 9, nullptr);
			HPOOL_CTX *frame = hpool_new(nullptr);
			kloop_context *ev = korvi_kloop_context_init(frame);
			kloop_req *req = cli_api_pipe_send(frame, ev, p->transport, packet.data(), packet.size(), 4280);
			ASSERT_TRUE(req != nullptr && kloop_req_poll(req, ev));
			uint8_t *rdata = nullptr;
			uint32_t rlen = 0;
			st = cli_api_pipe_recv(req, frame, &rdata, &rlen);
			hpool_free(frame);
		} else {
			uint8_t *out = nullptr;
			size_t out_len = 0;
			uint32_t out_flags = 0;
			st = dcerpc_binding_handle_raw_call(p->binding_handle, nullptr, 15, 0, in.data(), in.size(), s.mem,
			                                    &out, &out_len, &out_flags);
		}
		EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NOT_SUPPORTED)) << nt_errstr(st);
		EXPECT_FALSE(rpccli_is_connected(p));
		EXPECT_EQ(s.count(refused), refused == SMB2_OP_IOCTL ? 1u : 2u);
		hpool_free(p);
	}
}

// What a pipe is opened on, freed while the open waits: for the server's
// reply to its create, or for the time to ask again after "not available".
// The open ends with a status and asks for nothing more; a create whose
// tree connection went is not made a stream (it has nothing to close on).
TEST(NpOpen, WhatThePipeIsOpenedOnFreedWhileTheOpenWaits)
{
	enum class gone { tcon, session, cli };
	struct seq {
		const char *name;
		bool retry; // waits to ask again (else for the create's reply)
		gone what;
		NTSTATUS want; // NT_STATUS_OK: any failure
	};
	const seq cases[] = {
	        {"reply, tree connection", false, gone::tcon, NT_STATUS_REQUEST_ABORTED},
	        {"reply, session", false, gone::session, NT_STATUS_REQUEST_ABORTED},
	        // (while a create waits, the goodbyes of the free wait for
	        // their replies, which this loop's connection reads: they time
	        // out, and the open with them)
	        {"reply, connection", false, gone::cli, NT_STATUS_OK},
	        {"retry, tree connection", true, gone::tcon, NT_STATUS_REQUEST_ABORTED},
	        {"retry, session", true, gone::session, NT_STATUS_REQUEST_ABORTED},
	        {"retry, connection", true, gone::cli, NT_STATUS_OK},
	};
	for (const seq &c : cases) {
		SCOPED_TRACE(c.name);
		bytes held; // the create left unanswered, read by the server's thread until it goes
		scripted_server s;
		s.cli->timeout = c.want.v == 0 ? 300 : 5000;
		s.hook = [&](scripted_server &srv, const bytes &pdu) {
			if (opcode_of(pdu) != SMB2_OP_CREATE)
				return false;
			if (c.retry) {
				srv.reply(pdu, NT_STATUS_V(NT_STATUS_PIPE_NOT_AVAILABLE), body_of(9, 9));
			} else {
				held = pdu;
			}
			return true;
		};
		s.start();
		HPOOL_CTX *frame = hpool_new(nullptr);
		kloop_context *ev = korvi_kloop_context_init(frame);
		kloop_req *req = rpc_transport_np_init_send(frame, ev, s.cli, &srvsvc_table());
		ASSERT_NE(req, nullptr);
		// A retry waits 0 ms after the first refusal, 100 ms after the
		// second: once the server has the second create, the open waits
		// for its refusal or the time to ask again.
		size_t creates = c.retry ? 2 : 1;
		for (int i = 0; i < 200 && s.count(SMB2_OP_CREATE) < creates; i++)
			kloop_loop_once(ev);
		ASSERT_EQ(s.count(SMB2_OP_CREATE), creates);
		switch (c.what) {
		case gone::tcon:
			hpool_free(s.cli->smb2.tcon);
			s.cli->smb2.tcon = nullptr;
			break;
		case gone::session:
			hpool_free(s.cli->smb2.session);
			s.cli->smb2.session = nullptr;
			break;
		case gone::cli:
			cli_shutdown(s.cli);
			s.cli = nullptr;
			break;
		}
		if (!c.retry) {
			std::lock_guard<std::mutex> lock(s.m);
			bytes body = body_of(0x59, 88);
			put64(body, 64, 7);
			put64(body, 72, 7);
			s.reply(held, 0, body);
		}
		for (int i = 0; i < 200 && kloop_req_is_in_progress(req); i++)
			kloop_loop_once(ev);
		ASSERT_FALSE(kloop_req_is_in_progress(req));
		struct rpc_cli_transport *t = nullptr;
		NTSTATUS st = rpc_transport_np_init_recv(req, frame, &t);
		if (NT_STATUS_IS_OK(c.want))
			EXPECT_FALSE(NT_STATUS_IS_OK(st));
		else
			EXPECT_TRUE(NT_STATUS_EQUAL(st, c.want)) << nt_errstr(st);
		EXPECT_EQ(t, nullptr);
		EXPECT_EQ(s.count(SMB2_OP_CREATE), creates);
		hpool_free(frame);
	}
}

// The tree connection or the session a call on a pipe is made over, freed
// while the call's request waits for the server: the call ends with a
// status.
TEST(NpOpen, WhatACallIsMadeOverFreedWhileItWaits)
{
	enum class gone { tcon, session };
	const std::pair<const char *, gone> cases[] = {
	        {"tree connection", gone::tcon},
	        {"session", gone::session},
	};
	for (const auto &[name, what] : cases) {
		SCOPED_TRACE(name);
		std::atomic<bool> hold{false};
		bytes held; // read by the server's thread until it goes
		scripted_server s;
		s.cli->timeout = 300;
		s.hook = [&](scripted_server &, const bytes &pdu) {
			if (!hold || opcode_of(pdu) != SMB2_OP_WRITE)
				return false;
			held = pdu;
			return true;
		};
		s.start();
		struct rpc_pipe_client *p = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(rpc_pipe_open_smb_np(s.cli, &srvsvc_table(), &p)));
		hold = true;
		HPOOL_CTX *frame = hpool_new(nullptr);
		kloop_context *ev = korvi_kloop_context_init(frame);
		bytes request = rpc_packet(DCERPC_PKT_REQUEST, 7, nullptr);
		DATA_BLOB in = data_blob_const(request.data(), request.size());
		kloop_req *req = rpc_api_pipe_send(frame, ev, p, &in, DCERPC_PKT_RESPONSE, 7);
		ASSERT_NE(req, nullptr);
		for (int i = 0; i < 200 && s.count(SMB2_OP_WRITE) < 1; i++)
			kloop_loop_once(ev);
		ASSERT_EQ(s.count(SMB2_OP_WRITE), 1u);
		switch (what) {
		case gone::tcon:
			hpool_free(s.cli->smb2.tcon);
			s.cli->smb2.tcon = nullptr;
			break;
		case gone::session:
			hpool_free(s.cli->smb2.session);
			s.cli->smb2.session = nullptr;
			break;
		}
		{
			std::lock_guard<std::mutex> lock(s.m);
			if (!held.empty()) {
				bytes body = body_of(0x11, 16);
				put32(body, 4, le32(held.data() + 64 + 4));
				s.reply(held, 0, body);
			}
		}
		// (a timer wakes each turn, so that a call that never ends fails
		// the test instead of hanging it)
		struct timeval end = timeval_current_ofs_msec(3000);
		while (kloop_req_is_in_progress(req) && !timeval_expired(&end)) {
			HPOOL_CTX *tmp = hpool_new(frame);
			kloop_add_timer(
			        ev, tmp, timeval_current_ofs_msec(20), [](kloop_context *, kloop_timer *, struct timeval, void *) {},
			        nullptr);
			kloop_loop_once(ev);
			hpool_free(tmp);
		}
		ASSERT_FALSE(kloop_req_is_in_progress(req));
		NTSTATUS st = rpc_api_pipe_recv(req, frame, nullptr, nullptr);
		EXPECT_FALSE(NT_STATUS_IS_OK(st));
		hpool_free(frame);
		hpool_free(p);
	}
}

// The pipe, the cli_state under it (cli_shutdown), or the pipe's transport
// (as a disconnect drops it), freed while a call on the pipe waits for the
// server to take its write: the call ends once, its callback run from the
// loop after the free, with NT_STATUS_CONNECTION_DISCONNECTED.
TEST(NpOpen, PipeOrConnectionFreedUnderACall)
{
	enum class gone { pipe, cli, transport };
	const std::pair<const char *, gone> cases[] = {
	        {"pipe", gone::pipe},
	        {"cli_shutdown", gone::cli},
	        {"transport", gone::transport},
	};
	for (const auto &[name, what] : cases) {
		for (bool handle_call : {false, true}) {
			SCOPED_TRACE(std::string(name) + (handle_call ? ", binding handle call" : ", exchange"));
			std::atomic<bool> hold{false};
			scripted_server s;
			s.cli->timeout = 5000;
			s.hook = [&](scripted_server &, const bytes &pdu) { return hold && opcode_of(pdu) == SMB2_OP_WRITE; };
			s.start();
			struct rpc_pipe_client *p = nullptr;
			ASSERT_TRUE(NT_STATUS_IS_OK(rpc_pipe_open_smb_np(s.cli, &srvsvc_table(), &p)));
			hold = true;
			HPOOL_CTX *frame = hpool_new(nullptr);
			kloop_context *ev = korvi_kloop_context_init(frame);
			bytes request = rpc_packet(DCERPC_PKT_REQUEST, 7, nullptr);
			DATA_BLOB in = data_blob_const(request.data(), request.size());
			uint8_t stub[4] = {};
			kloop_req *req = handle_call ? dcerpc_binding_handle_raw_call_send(frame, ev, p->binding_handle, nullptr,
			                                                                    0, 0, stub, sizeof stub)
			                             : rpc_api_pipe_send(frame, ev, p, &in, DCERPC_PKT_RESPONSE, 7);
			ASSERT_NE(req, nullptr);
			struct seen_t {
				int calls = 0;
				bool freeing = false;
				bool in_free = false;
			} seen;
			kloop_req_set_callback(
			        req,
			        [](kloop_req *r) {
				        auto *v = static_cast<seen_t *>(_kloop_req_callback_data(r));
				        v->calls++;
				        v->in_free |= v->freeing;
			        },
			        &seen);
			for (int i = 0; i < 200 && s.count(SMB2_OP_WRITE) < 1; i++)
				kloop_loop_once(ev);
			ASSERT_EQ(s.count(SMB2_OP_WRITE), 1u);
			seen.freeing = true;
			switch (what) {
			case gone::pipe:
				hpool_free(p);
				p = nullptr;
				break;
			case gone::cli:
				cli_shutdown(s.cli);
				s.cli = nullptr;
				p = nullptr;
				break;
			case gone::transport:
				hpool_free(p->transport);
				p->transport = nullptr;
				break;
			}
			seen.freeing = false;
			// (a timer wakes each turn, so that a call that never ends
			// fails the test instead of hanging it)
			struct timeval end = timeval_current_ofs_msec(3000);
			while (seen.calls == 0 && !timeval_expired(&end)) {
				HPOOL_CTX *tmp = hpool_new(frame);
				kloop_add_timer(
				        ev, tmp, timeval_current_ofs_msec(20),
				        [](kloop_context *, kloop_timer *, struct timeval, void *) {}, nullptr);
				kloop_loop_once(ev);
				hpool_free(tmp);
			}
			EXPECT_EQ(seen.calls, 1);
			EXPECT_FALSE(seen.in_free);
			if (seen.calls == 1) {
				NTSTATUS st;
				if (handle_call) {
					uint8_t *out = nullptr;
					size_t len = 0;
					uint32_t flags = 0;
					st = dcerpc_binding_handle_raw_call_recv(req, frame, &out, &len, &flags);
				} else {
					st = rpc_api_pipe_recv(req, frame, nullptr, nullptr);
				}
				EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_CONNECTION_DISCONNECTED)) << nt_errstr(st);
			}
			hpool_free(frame);
			hpool_free(p);
		}
	}
}
