// Calls over a pipe whose client, binding handle or transport the caller
// frees while the call waits for a server that holds its answer: each
// request ends once, its callback run from the loop (never inside the free),
// with NT_STATUS_CONNECTION_DISCONNECTED; a request its caller freed first
// is left alone.
#include "rpc/pdu_io.h"
#include "rpc/rpc_gensec_hooks.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_mgmt.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using korvi::rpc::test::read_exact;
using korvi::rpc::test::read_pdu;

// The acknowledgement of a bind, with an auth trailer carrying token when
// one is given.
Bytes bind_ack(uint32_t call_id, const char *token)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct dcerpc_ack_ctx ctx = {};
	ctx.syntax = ndr_transfer_syntax_ndr;
	Bytes auth;
	if (token != nullptr) {
		auth = {DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_INTEGRITY, 0, 0, 1, 0, 0, 0};
		auth.insert(auth.end(), token, token + strlen(token));
	}
	union dcerpc_payload u = {};
	u.bind_ack.max_xmit_frag = 4280;
	u.bind_ack.max_recv_frag = 4280;
	u.bind_ack.num_results = 1;
	u.bind_ack.ctx_list = &ctx;
	u.bind_ack.auth_info = data_blob_const(auth.data(), auth.size());
	DATA_BLOB b;
	EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(
	        mem, DCERPC_PKT_BIND_ACK, 3, (uint16_t)(token != nullptr ? strlen(token) : 0), call_id, &u, &b)));
	Bytes r(b.data, b.data + b.length);
	hpool_free(mem);
	return r;
}

// A security context whose every leg asks for one more.
NTSTATUS t_update(void *, HPOOL_CTX *out_mem, const DATA_BLOB *, DATA_BLOB *out)
{
	*out = data_blob_hpool_named(out_mem, "TOKN", 4, "token");
	return NT_STATUS_MORE_PROCESSING_REQUIRED;
}

const korvi::rpc::gensec_hooks endless_hooks = {
        nullptr, t_update, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A server on a socket pair that answers a BIND (with an auth trailer when
// auth) and holds everything else unanswered; with reading off it reads
// nothing at all, so that the client's writes fill the socket and wait.
struct HoldingServer {
	int cfd = -1, sfd = -1; // the client's end, the server's
	std::atomic<int> held{0};
	std::thread t;

	HoldingServer(bool answer_bind, bool auth, bool reading)
	{
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		cfd = sv[0];
		sfd = sv[1];
		t = std::thread([this, answer_bind, auth, reading] {
			if (!reading) {
				// until the client's end closes
				struct pollfd pfd = {sfd, POLLRDHUP, 0};
				(void)poll(&pfd, 1, 60000);
				return;
			}
			for (;;) {
				Bytes q = read_pdu(sfd);
				if (q.empty()) {
					return;
				}
				uint32_t id = q[12] | q[13] << 8 | q[14] << 16 | (uint32_t)q[15] << 24;
				if (answer_bind && q[2] == DCERPC_PKT_BIND) {
					Bytes r = bind_ack(id, auth ? "SRV1" : nullptr);
					if (write(sfd, r.data(), r.size()) != (ssize_t)r.size()) {
						return;
					}
					continue;
				}
				held++;
			}
		});
	}
	// (the pipe's free, at the latest its owner's, closes the client's end)
	~HoldingServer()
	{
		t.join();
		close(sfd);
	}
	// Bytes the client wrote that the server has not read.
	int unread()
	{
		int n = 0;
		return ioctl(sfd, FIONREAD, &n) == 0 ? n : 0;
	}
};

struct rpc_pipe_client *echo_pipe(HPOOL_CTX *mem, int fd)
{
	auto *p = hpool_zero(mem, struct rpc_pipe_client);
	p->abstract_syntax = ndr_table_rpcecho.syntax_id;
	p->transfer_syntax = ndr_transfer_syntax_ndr;
	p->desthost = hpool_strdup(p, "holding");
	p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
	p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
	EXPECT_TRUE(NT_STATUS_IS_OK(rpc_transport_sock_init(p, fd, &p->transport)));
	p->binding_handle = rpccli_bh_create(p, nullptr, &ndr_table_rpcecho);
	return p;
}

// What the test frees while the request waits.
enum class Gone {
	pipe,
	handle,
	transport
};

struct Call {
	HPOOL_CTX *mem;
	struct kloop_context *ev;
	struct rpc_pipe_client *p;
	// what a request's receive needs beside it
	Bytes packet;
	DATA_BLOB blob;
	DATA_BLOB pdu;
	uint8_t buf[16];
	struct echo_AddOne add_one;
	uint32_t out;
	struct mgmt_statistics stats;
};

struct Case {
	const char *what;
	// reading: the server reads what comes (else nothing); writes: the
	// call writes (else it only reads)
	bool answer_bind, auth, reading, writes;
	Gone gone;
	std::function<struct kloop_req *(Call &)> send;
	std::function<NTSTATUS(struct kloop_req *, Call &)> recv;
};

Bytes request_packet(uint32_t call_id, size_t stub_len)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	Bytes stub(stub_len, 7);
	union dcerpc_payload u = {};
	u.request.alloc_hint = (uint32_t)stub.size();
	u.request.stub_and_verifier = data_blob_const(stub.data(), stub.size());
	DATA_BLOB b;
	EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_REQUEST, 3, 0, call_id, &u, &b)));
	Bytes r(b.data, b.data + b.length);
	hpool_free(mem);
	return r;
}

const Case cases[] = {
        {"exchange", false, false, true, true, Gone::pipe,
         [](Call &c) {
	         c.packet = request_packet(7, 4);
	         c.blob = data_blob_const(c.packet.data(), c.packet.size());
	         return rpc_api_pipe_send(c.mem, c.ev, c.p, &c.blob, DCERPC_PKT_RESPONSE, 7);
         },
         [](struct kloop_req *req, Call &c) { return rpc_api_pipe_recv(req, c.mem, nullptr, nullptr); }},
        {"request", false, false, true, true, Gone::pipe,
         [](Call &c) {
	         c.packet = Bytes(4, 1);
	         c.blob = data_blob_const(c.packet.data(), c.packet.size());
	         return rpc_api_pipe_req_send(c.mem, c.ev, c.p, 1, &c.blob);
         },
         [](struct kloop_req *req, Call &c) {
	         DATA_BLOB out;
	         return rpc_api_pipe_req_recv(req, c.mem, &out);
         }},
        // (its fragments written as vectors into a socket the server does
        // not read)
        {"request in many fragments", false, false, false, true, Gone::pipe,
         [](Call &c) {
	         c.packet = Bytes(4u << 20, 1);
	         c.blob = data_blob_const(c.packet.data(), c.packet.size());
	         return rpc_api_pipe_req_send(c.mem, c.ev, c.p, 1, &c.blob);
         },
         [](struct kloop_req *req, Call &c) {
	         DATA_BLOB out;
	         return rpc_api_pipe_req_recv(req, c.mem, &out);
         }},
        {"bind", false, false, true, true, Gone::pipe,
         [](Call &c) {
	         struct pipe_auth_data *auth = nullptr;
	         EXPECT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(c.mem, &auth)));
	         return rpc_pipe_bind_send(c.mem, c.ev, c.p, auth);
         },
         [](struct kloop_req *req, Call &) { return rpc_pipe_bind_recv(req); }},
        // (the BIND answered, the ALTER held)
        {"authenticated bind", true, true, true, true, Gone::pipe,
         [](Call &c) {
	         struct pipe_auth_data *auth = nullptr;
	         EXPECT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(c.mem, &auth)));
	         auth->auth_type = DCERPC_AUTH_TYPE_NTLMSSP;
	         auth->auth_level = DCERPC_AUTH_LEVEL_INTEGRITY;
	         auth->auth_context_id = 1;
	         auth->auth_ctx = auth; // (the test context keeps no state)
	         return rpc_pipe_bind_send(c.mem, c.ev, c.p, auth);
         },
         [](struct kloop_req *req, Call &) { return rpc_pipe_bind_recv(req); }},
        {"binding handle call, pipe freed", false, false, true, true, Gone::pipe,
         [](Call &c) {
	         c.add_one.in.in_data = 1;
	         c.add_one.out.out_data = &c.out;
	         return dcerpc_binding_handle_call_send(c.mem, c.ev, c.p->binding_handle, nullptr, &ndr_table_rpcecho,
	                                                NDR_ECHO_ADDONE, c.mem, &c.add_one);
         },
         [](struct kloop_req *req, Call &) { return dcerpc_binding_handle_call_recv(req); }},
        {"binding handle call, handle freed", false, false, true, true, Gone::handle,
         [](Call &c) {
	         c.add_one.in.in_data = 1;
	         c.add_one.out.out_data = &c.out;
	         return dcerpc_binding_handle_call_send(c.mem, c.ev, c.p->binding_handle, nullptr, &ndr_table_rpcecho,
	                                                NDR_ECHO_ADDONE, c.mem, &c.add_one);
         },
         [](struct kloop_req *req, Call &) { return dcerpc_binding_handle_call_recv(req); }},
        {"raw call, handle freed", false, false, true, true, Gone::handle,
         [](Call &c) {
	         c.packet = Bytes(4, 1);
	         return dcerpc_binding_handle_raw_call_send(c.mem, c.ev, c.p->binding_handle, nullptr, 1, 0,
	                                                    c.packet.data(), c.packet.size());
         },
         [](struct kloop_req *req, Call &c) {
	         uint8_t *out = nullptr;
	         size_t len = 0;
	         uint32_t flags = 0;
	         return dcerpc_binding_handle_raw_call_recv(req, c.mem, &out, &len, &flags);
         }},
        {"generated stub", false, false, true, true, Gone::pipe,
         [](Call &c) { return dcerpc_mgmt_inq_stats_send(c.mem, c.ev, c.p->binding_handle, 4, 0, &c.stats); },
         [](struct kloop_req *req, Call &c) {
	         WERROR result;
	         return dcerpc_mgmt_inq_stats_recv(req, c.mem, &result);
         }},
        {"fragment read", false, false, true, false, Gone::pipe,
         [](Call &c) {
	         c.pdu = data_blob_null;
	         return get_complete_frag_send(c.mem, c.ev, c.p, &c.pdu);
         },
         [](struct kloop_req *req, Call &) { return get_complete_frag_recv(req); }},
        {"transport read", false, false, true, false, Gone::transport,
         [](Call &c) { return rpc_read_send(c.mem, c.ev, c.p->transport, c.buf, sizeof c.buf); },
         [](struct kloop_req *req, Call &) { return rpc_read_recv(req); }},
        {"transport write and read", false, false, true, true, Gone::transport,
         [](Call &c) {
	         c.packet = request_packet(11, 4);
	         return cli_api_pipe_send(c.mem, c.ev, c.p->transport, c.packet.data(), c.packet.size(), 4280);
         },
         [](struct kloop_req *req, Call &c) {
	         uint8_t *rdata = nullptr;
	         uint32_t rlen = 0;
	         return cli_api_pipe_recv(req, c.mem, &rdata, &rlen);
         }},
};

struct Seen {
	int calls = 0;
	bool freeing = false;
	bool called_while_freeing = false;
};

void on_done(struct kloop_req *req)
{
	auto *seen = static_cast<Seen *>(_kloop_req_callback_data(req));
	seen->calls++;
	seen->called_while_freeing |= seen->freeing;
}

// One turn of the loop, at most 20 ms long, so that a request that never
// ends fails the wait below instead of hanging it.
void turn(struct kloop_context *ev, HPOOL_CTX *mem)
{
	HPOOL_CTX *tmp = hpool_new(mem);
	kloop_add_timer(
	        ev, tmp, timeval_current_ofs_msec(20), [](kloop_context *, kloop_timer *, struct timeval, void *) {},
	        nullptr);
	kloop_loop_once(ev);
	hpool_free(tmp);
}

void free_what(Call &c, Gone gone)
{
	switch (gone) {
	case Gone::pipe:
		hpool_free(c.p);
		c.p = nullptr;
		break;
	case Gone::handle:
		hpool_free(c.p->binding_handle);
		c.p->binding_handle = nullptr;
		break;
	case Gone::transport:
		hpool_free(c.p->transport);
		c.p->transport = nullptr;
		break;
	}
}

TEST(PipeFreed, CallsEndOnceWhenWhatTheyWaitOverIsFreed)
{
	const korvi::rpc::gensec_hooks *installed = korvi::rpc::get_gensec_hooks();
	const korvi::rpc::gensec_hooks saved = installed != nullptr ? *installed : korvi::rpc::gensec_hooks{};
	korvi::rpc::set_gensec_hooks(&endless_hooks);
	for (const Case &k : cases) {
		for (bool request_first : {false, true}) {
			SCOPED_TRACE(std::string(k.what) + (request_first ? ", request freed first" : ""));
			HoldingServer server(k.answer_bind, k.auth, k.reading);
			struct Mem {
				HPOOL_CTX *m = hpool_new(nullptr);
				~Mem() { hpool_free(m); }
			} owner;
			HPOOL_CTX *mem = owner.m;
			Call c = {};
			c.mem = mem;
			c.ev = korvi_kloop_context_init(mem);
			c.p = echo_pipe(mem, server.cfd);
			struct kloop_req *req = k.send(c);
			ASSERT_NE(req, nullptr);
			Seen seen;
			kloop_req_set_callback(req, on_done, &seen);
			// until the server holds the request, or the client's writes
			// wait on a full socket (a read waits from its first turn)
			struct timeval end = timeval_current_ofs_msec(5000);
			for (int turns = 0; kloop_req_is_in_progress(req) && !timeval_expired(&end); turns++) {
				bool waits = !k.writes   ? turns >= 2
				             : k.reading ? server.held > 0
				                         : server.unread() >= 64 * 1024;
				if (waits) {
					break;
				}
				turn(c.ev, mem);
			}
			ASSERT_TRUE(kloop_req_is_in_progress(req)) << "the request ended before the free";
			if (request_first) {
				hpool_free(req);
			}
			seen.freeing = true;
			free_what(c, k.gone);
			seen.freeing = false;
			if (request_first) {
				for (int i = 0; i < 5; i++) {
					turn(c.ev, mem);
				}
				EXPECT_EQ(seen.calls, 0);
			} else {
				end = timeval_current_ofs_msec(3000);
				while (seen.calls == 0 && !timeval_expired(&end)) {
					turn(c.ev, mem);
				}
				EXPECT_EQ(seen.calls, 1);
				EXPECT_FALSE(seen.called_while_freeing);
				if (seen.calls == 1) {
					NTSTATUS status = k.recv(req, c);
					EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED))
					        << nt_errstr(status);
				}
				// nothing more comes
				for (int i = 0; i < 3; i++) {
					turn(c.ev, mem);
				}
				EXPECT_EQ(seen.calls, 1);
			}
		}
	}
	korvi::rpc::set_gensec_hooks(installed != nullptr ? &saved : nullptr);
}


// Two reads on a transport of this library, the first waiting on the
// socket and the second queued behind it, when the transport is freed or
// its stream drops (the peer hangs up under the first): both end once,
// from the loop, the queued one with NT_STATUS_CONNECTION_DISCONNECTED.
TEST(PipeFreed, TransportOperationsEndWithTheirStream)
{
	for (bool free_transport : {true, false}) {
		SCOPED_TRACE(free_transport ? "transport freed" : "peer hung up");
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct kloop_context *ev = korvi_kloop_context_init(mem);
		struct rpc_cli_transport *t = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(rpc_transport_sock_init(mem, sv[0], &t)));
		auto recv = t->read_recv; // (the record goes with the transport)
		uint8_t buf[2][16];
		Seen seen[2];
		struct kloop_req *reqs[2];
		for (int i = 0; i < 2; i++) {
			reqs[i] = t->read_send(mem, ev, buf[i], sizeof buf[i], t->priv);
			ASSERT_NE(reqs[i], nullptr);
			kloop_req_set_callback(reqs[i], on_done, &seen[i]);
		}
		for (int i = 0; i < 2; i++) {
			turn(ev, mem);
		}
		ASSERT_TRUE(kloop_req_is_in_progress(reqs[0]) && kloop_req_is_in_progress(reqs[1]));
		seen[0].freeing = seen[1].freeing = true;
		if (free_transport) {
			hpool_free(t);
		} else {
			close(sv[1]);
			sv[1] = -1;
		}
		seen[0].freeing = seen[1].freeing = false;
		struct timeval end = timeval_current_ofs_msec(3000);
		while ((seen[0].calls == 0 || seen[1].calls == 0) && !timeval_expired(&end)) {
			turn(ev, mem);
		}
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(seen[i].calls, 1) << i;
			EXPECT_FALSE(seen[i].called_while_freeing) << i;
		}
		if (seen[1].calls == 1) {
			ssize_t n = 0;
			NTSTATUS status = recv(reqs[1], &n);
			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_CONNECTION_DISCONNECTED)) << nt_errstr(status);
		}
		if (seen[0].calls == 1) {
			ssize_t n = 0;
			EXPECT_FALSE(NT_STATUS_IS_OK(recv(reqs[0], &n)));
		}
		hpool_free(mem);
		if (sv[1] >= 0) {
			close(sv[1]);
		}
	}
}

} // namespace
