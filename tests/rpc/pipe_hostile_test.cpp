// The pipe against a scripted server on a socket pair: every hostile
// answer ends the call with a clear status, drops the transport when the
// stream is out of step, and leaks nothing; answers of any fragment shape,
// however the reads cut them, join to the stub that was sent; requests in
// many fragments carry the packet builder's headers.
#include "rpc/pdu_io.h"
#include "common/alloc_fail.h"
#include "common/split_feed.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

uint32_t call_id_of(const Bytes &pdu)
{
	return pdu[12] | pdu[13] << 8 | pdu[14] << 16 | (uint32_t)pdu[15] << 24;
}

Bytes packet(enum dcerpc_pkt_type ptype, uint32_t call_id, union dcerpc_payload *u, uint8_t flags = 3)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB b;
	EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, ptype, flags, 0, call_id, u, &b)));
	Bytes r(b.data, b.data + b.length);
	hpool_free(mem);
	return r;
}

Bytes response(uint32_t call_id, const Bytes &stub)
{
	union dcerpc_payload u = {};
	u.response.alloc_hint = (uint32_t)stub.size();
	u.response.stub_and_verifier = data_blob_const(stub.data(), stub.size());
	return packet(DCERPC_PKT_RESPONSE, call_id, &u);
}

Bytes fault(uint32_t call_id, uint32_t status)
{
	union dcerpc_payload u = {};
	u.fault.status = (enum dcerpc_nca_status)status;
	return packet(DCERPC_PKT_FAULT, call_id, &u);
}

Bytes bind_ack(uint32_t call_id, uint16_t xmit, uint16_t recv, uint16_t result, bool ndr = true)
{
	struct dcerpc_ack_ctx ctx = {};
	ctx.result = (enum dcerpc_bind_ack_result)result;
	ctx.syntax = ndr ? ndr_transfer_syntax_ndr : ndr_transfer_syntax_ndr64;
	union dcerpc_payload u = {};
	u.bind_ack.max_xmit_frag = xmit;
	u.bind_ack.max_recv_frag = recv;
	u.bind_ack.secondary_address = "135";
	u.bind_ack.num_results = 1;
	u.bind_ack.ctx_list = &ctx;
	return packet(DCERPC_PKT_BIND_ACK, call_id, &u);
}

void write_all(int fd, const Bytes &b)
{
	size_t off = 0;
	while (off < b.size()) {
		ssize_t n = write(fd, b.data() + off, b.size() - off);
		if (n <= 0) {
			return;
		}
		off += (size_t)n;
	}
}

// The client's end of the connection the server script on this thread
// serves (-1: none known).
thread_local int script_client_fd = -1;

// The server's part: given the client's first PDU, what to write back
// (nothing and the stream closes).
using Script = std::function<void(int fd, const Bytes &request)>;

// A pipe of the echo interface under mem on the connected socket fd.
struct rpc_pipe_client *echo_pipe(HPOOL_CTX *mem, int fd, const char *host)
{
	auto *p = hpool_zero(mem, struct rpc_pipe_client);
	p->abstract_syntax = ndr_table_rpcecho.syntax_id;
	p->transfer_syntax = ndr_transfer_syntax_ndr;
	p->desthost = hpool_strdup(p, host);
	p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
	p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
	EXPECT_TRUE(NT_STATUS_IS_OK(rpc_transport_sock_init(p, fd, &p->transport)));
	return p;
}

struct Rig {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct rpc_pipe_client *p = nullptr;
	std::thread server;
	int sfd = -1;
	int cfd = -1; // the client's end

	explicit Rig(Script script)
	{
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		cfd = sv[0];
		p = echo_pipe(mem, sv[0], "scripted");
		p->binding_handle = rpccli_bh_create(p, nullptr, &ndr_table_rpcecho);
		sfd = sv[1];
		server = std::thread([script, fd = sv[1], client = sv[0]] {
			script_client_fd = client;
			Bytes req = read_pdu(fd);
			if (!req.empty()) {
				script(fd, req);
			}
			shutdown(fd, SHUT_WR);
			char buf[4096];
			while (read(fd, buf, sizeof buf) > 0) {
			}
		});
	}
	~Rig()
	{
		hpool_free(mem); // closes the client end, which ends the server
		server.join();
		close(sfd);
	}
	NTSTATUS add_one(uint32_t *out)
	{
		struct echo_AddOne r = {};
		r.in.in_data = 1;
		r.out.out_data = out;
		NTSTATUS status = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_rpcecho,
		                                             NDR_ECHO_ADDONE, mem, &r);
		if (NT_STATUS_IS_OK(status)) {
			*out = *r.out.out_data; // the pipe's handle allocates [ref] outs
		}
		return status;
	}
	NTSTATUS bind()
	{
		struct pipe_auth_data *auth = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(p, &auth)));
		return rpc_pipe_bind(p, auth);
	}
};

TEST(PipeHostile, RepliesToARequest)
{
	const Bytes two = {2, 0, 0, 0};
	struct Case {
		const char *what;
		Script script;
		uint32_t status;
		bool connected_after;
	} cases[] = {
	        {"response", [&](int fd, const Bytes &q) { write_all(fd, response(call_id_of(q), two)); }, 0, true},
	        {"foreign call id", [&](int fd, const Bytes &q) { write_all(fd, response(call_id_of(q) + 1, two)); },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), false},
	        {"fault of another call", [&](int fd, const Bytes &q) { write_all(fd, fault(call_id_of(q) + 1, 5)); },
	         NT_STATUS_V(NT_STATUS_ACCESS_DENIED), true},
	        {"fault", [&](int fd, const Bytes &q) { write_all(fd, fault(call_id_of(q), 5)); },
	         NT_STATUS_V(NT_STATUS_ACCESS_DENIED), true},
	        {"frag_length below 16",
	         [&](int fd, const Bytes &q) {
		         Bytes r = response(call_id_of(q), two);
		         r[8] = 10;
		         r[9] = 0;
		         write_all(fd, r);
	         },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), false},
	        {"close mid-fragment",
	         [&](int fd, const Bytes &q) {
		         Bytes r = response(call_id_of(q), two);
		         r.resize(20);
		         write_all(fd, r);
	         },
	         NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED), false},
	        {"wrong packet type",
	         [&](int fd, const Bytes &q) { write_all(fd, bind_ack(call_id_of(q), 4280, 4280, 0)); },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), false},
	        {"auth trailer on level none",
	         [&](int fd, const Bytes &q) {
		         Bytes r = response(call_id_of(q), Bytes{2, 0, 0, 0, 10, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4});
		         r[10] = 4;
		         write_all(fd, r);
	         },
	         NT_STATUS_V(NT_STATUS_INVALID_PARAMETER), false},
	        {"endianness changes",
	         [&](int fd, const Bytes &q) {
		         Bytes first = response(call_id_of(q), Bytes{0, 0});
		         first[3] = DCERPC_PFC_FLAG_FIRST;
		         first[4] = 0; // big-endian first fragment
		         std::swap(first[8], first[9]);
		         for (int i = 12; i < 14; i++) {
			         std::swap(first[i], first[27 - i]);
		         }
		         Bytes second = response(call_id_of(q), Bytes{0, 2});
		         second[3] = DCERPC_PFC_FLAG_LAST;
		         write_all(fd, first);
		         write_all(fd, second);
	         },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig(c.script);
		uint32_t out = 0;
		NTSTATUS status = rig.add_one(&out);
		EXPECT_EQ(NT_STATUS_V(status), c.status) << nt_errstr(status);
		EXPECT_EQ(rpccli_is_connected(rig.p), c.connected_after);
		if (c.status == 0) {
			EXPECT_EQ(out, 2u);
		}
		if (!c.connected_after) {
			// later calls fail at once
			EXPECT_EQ(NT_STATUS_V(rig.add_one(&out)), NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED));
		}
	}
}

TEST(PipeHostile, BigEndianReplyIsDecodedBigEndian)
{
	Rig rig([](int fd, const Bytes &q) {
		Bytes r = response(call_id_of(q), Bytes{0, 0, 0, 9});
		r[4] = 0;
		std::swap(r[8], r[9]);
		uint32_t id = call_id_of(q);
		r[12] = (uint8_t)(id >> 24);
		r[13] = (uint8_t)(id >> 16);
		r[14] = (uint8_t)(id >> 8);
		r[15] = (uint8_t)id;
		std::swap(r[16], r[19]); // alloc_hint
		std::swap(r[17], r[18]);
		write_all(fd, r);
	});
	uint32_t out = 0;
	NTSTATUS status = rig.add_one(&out);
	ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	EXPECT_EQ(out, 9u);
}

TEST(PipeHostile, TimeOutDropsTheTransport)
{
	// Silence, or part of a 64-byte response (its header cut short, or
	// the header alone) and then silence.
	const Bytes parts[] = {{}, {5, 0, 2, 3, 0x10, 0, 0, 0, 64, 0}, {5, 0, 2, 3, 0x10, 0, 0, 0, 64, 0, 0, 0, 1, 0, 0, 0}};
	for (const Bytes &part : parts) {
		SCOPED_TRACE(part.size());
		Rig rig([&part](int fd, const Bytes &) {
			write_all(fd, part);
			// silent until the client gives up and drops its end (the
			// bound only ends a client that never does)
			struct pollfd pfd = {fd, POLLIN, 0};
			(void)poll(&pfd, 1, 60000);
		});
		rpccli_set_timeout(rig.p, 100);
		uint32_t out = 0;
		NTSTATUS status = rig.add_one(&out);
		EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(NT_STATUS_IO_TIMEOUT)) << nt_errstr(status);
		EXPECT_FALSE(rpccli_is_connected(rig.p));
		EXPECT_EQ(rpccli_set_timeout(rig.p, 5), 10000u);
	}
}

TEST(PipeHostile, BindAnswers)
{
	struct Case {
		const char *what;
		Script script;
		uint32_t status;
		uint16_t frag;
	} cases[] = {
	        {"accepted", [](int fd, const Bytes &q) { write_all(fd, bind_ack(call_id_of(q), 5840, 5840, 0)); }, 0,
	         5840},
	        {"send size is the smaller of the two",
	         [](int fd, const Bytes &q) { write_all(fd, bind_ack(call_id_of(q), 5840, 4280, 0)); }, 0, 4280},
	        {"rejected context",
	         [](int fd, const Bytes &q) { write_all(fd, bind_ack(call_id_of(q), 4280, 4280, 2)); },
	         NT_STATUS_V(NT_STATUS_BUFFER_TOO_SMALL), 0},
	        {"other transfer syntax",
	         [](int fd, const Bytes &q) { write_all(fd, bind_ack(call_id_of(q), 4280, 4280, 0, false)); },
	         NT_STATUS_V(NT_STATUS_BUFFER_TOO_SMALL), 0},
	        {"fragments too small",
	         [](int fd, const Bytes &q) { write_all(fd, bind_ack(call_id_of(q), 1431, 4280, 0)); },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), 0},
	        {"bind_nak",
	         [](int fd, const Bytes &q) {
		         union dcerpc_payload u = {};
		         u.bind_nak.reject_reason = DCERPC_BIND_NAK_REASON_PROTOCOL_VERSION_NOT_SUPPORTED;
		         write_all(fd, packet(DCERPC_PKT_BIND_NAK, call_id_of(q), &u));
	         },
	         NT_STATUS_V(NT_STATUS_NETWORK_ACCESS_DENIED), 0},
	        {"closed", [](int, const Bytes &) {}, 0xffffffff, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig(c.script);
		NTSTATUS status = rig.bind();
		if (c.status == 0xffffffff) {
			EXPECT_FALSE(NT_STATUS_IS_OK(status));
			EXPECT_FALSE(rpccli_is_connected(rig.p));
			continue;
		}
		EXPECT_EQ(NT_STATUS_V(status), c.status) << nt_errstr(status);
		if (c.status == 0) {
			EXPECT_EQ(rig.p->max_xmit_frag, c.frag);
			ASSERT_NE(rig.p->auth, nullptr);
			EXPECT_EQ(rig.p->auth->auth_type, DCERPC_AUTH_TYPE_NONE);
		}
	}
	// auth level packet sends no verifier: refused before anything is sent
	Rig rig([](int, const Bytes &) {});
	struct pipe_auth_data *auth = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(rig.p, &auth)));
	auth->auth_level = DCERPC_AUTH_LEVEL_PACKET;
	EXPECT_EQ(NT_STATUS_V(rpc_pipe_bind(rig.p, auth)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
	// another auth type without an installed security layer
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(rig.p, &auth)));
	auth->auth_type = DCERPC_AUTH_TYPE_NTLMSSP;
	auth->auth_level = DCERPC_AUTH_LEVEL_INTEGRITY;
	EXPECT_EQ(NT_STATUS_V(rpc_pipe_bind(rig.p, auth)), NT_STATUS_V(NT_STATUS_NOT_IMPLEMENTED));
}

// One read can bring thousands of fragments; taking them must not cost a
// stack frame each, so the call runs on a small stack here.
TEST(PipeHostile, ThousandsOfTinyFragmentsInOneRead)
{
	constexpr int kFragments = 30000;
	Rig rig([](int fd, const Bytes &q) {
		Bytes all;
		for (int i = 0; i < kFragments; i++) {
			Bytes f = response(call_id_of(q), i + 1 == kFragments ? Bytes{2, 0, 0, 0} : Bytes{});
			f[3] = (uint8_t)((i == 0 ? DCERPC_PFC_FLAG_FIRST : 0) |
			                 (i + 1 == kFragments ? DCERPC_PFC_FLAG_LAST : 0));
			all.insert(all.end(), f.begin(), f.end());
		}
		write_all(fd, all);
	});
	struct Run {
		Rig *rig;
		uint32_t out = 0;
		NTSTATUS status = NT_STATUS_INTERNAL_ERROR;
	} run{&rig};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 512 * 1024);
	pthread_t t;
	ASSERT_EQ(pthread_create(
	                  &t, &attr,
	                  [](void *arg) -> void * {
		                  auto *r = static_cast<Run *>(arg);
		                  r->status = r->rig->add_one(&r->out);
		                  return nullptr;
	                  },
	                  &run),
	          0);
	pthread_join(t, nullptr);
	pthread_attr_destroy(&attr);
	EXPECT_TRUE(NT_STATUS_IS_OK(run.status)) << nt_errstr(run.status);
	EXPECT_EQ(run.out, 2u);
}

TEST(PipeHostile, RequestFragments)
{
	// 4257 stub bytes at level none: a first fragment of 4256 and one of 1
	std::vector<Bytes> seen;
	Rig rig([&seen](int fd, const Bytes &q) {
		seen.push_back(q);
		while (!(seen.back()[3] & DCERPC_PFC_FLAG_LAST)) {
			seen.push_back(read_pdu(fd));
		}
		write_all(fd, response(call_id_of(q), Bytes{}));
	});
	std::vector<uint8_t> data(4257 - 8, 0x5a);
	struct echo_SinkData r = {};
	r.in.len = (uint32_t)data.size();
	r.in.data = data.data();
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(rig.p->binding_handle, nullptr, &ndr_table_rpcecho,
	                                                       NDR_ECHO_SINKDATA, rig.mem, &r)));
	// the server answered after it had read every fragment
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].size(), 4280u);
	EXPECT_EQ(seen[0][3], DCERPC_PFC_FLAG_FIRST);
	EXPECT_EQ(seen[1].size(), 25u);
	EXPECT_EQ(seen[1][3], DCERPC_PFC_FLAG_LAST);
	EXPECT_EQ(seen[1][16], 1) << "alloc_hint of the last fragment";
	EXPECT_EQ(call_id_of(seen[0]), call_id_of(seen[1]));
}

// A stub past the 32-bit sent counts and alloc_hint fails before a byte of
// it is read or sent (the blob below only claims its length).
TEST(PipeHostile, RequestTooLongForTheCountsIsRefused)
{
	Rig rig([](int, const Bytes &) {});
	struct kloop_context *ev = korvi_kloop_context_init(rig.mem);
	uint8_t in[4] = {};
	DATA_BLOB huge = data_blob_const(in, (size_t)UINT32_MAX + 1);
	struct kloop_req *req = rpc_api_pipe_req_send(rig.mem, ev, rig.p, NDR_ECHO_SINKDATA, &huge);
	ASSERT_NE(req, nullptr);
	NTSTATUS status;
	kloop_req_poll_ntstatus(req, ev, &status);
	DATA_BLOB reply = {};
	EXPECT_EQ(NT_STATUS_V(rpc_api_pipe_req_recv(req, rig.mem, &reply)), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER));
}

// An opnum past the request header's 16 bits is refused before a byte is
// sent: cut down, 65536 would go out as call 0.
TEST(PipeHostile, OpnumWiderThanTheHeaderIsRefused)
{
	for (uint32_t opnum : {0x10000u + NDR_ECHO_ADDONE, 0x10000u + NDR_ECHO_SINKDATA, UINT32_MAX}) {
		std::atomic<bool> sent{false};
		NTSTATUS status;
		{
			Rig rig([&sent](int, const Bytes &) { sent = true; });
			uint8_t in[4] = {1, 0, 0, 0};
			uint8_t *out = nullptr;
			size_t out_len = 0;
			uint32_t out_flags = 0;
			status = dcerpc_binding_handle_raw_call(rig.p->binding_handle, nullptr, opnum, 0, in, sizeof in,
			                                        rig.mem, &out, &out_len, &out_flags);
			EXPECT_EQ(out, nullptr) << opnum;
		} // the server has read all the client wrote once the rig is gone
		EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)) << opnum;
		EXPECT_FALSE(sent) << opnum;
	}
}

} // namespace

namespace {

TEST(PipeHelpers, ValidateBuildAndExactIo)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct rpc_pipe_client *p = hpool_zero(mem, struct rpc_pipe_client);
	p->desthost = hpool_strdup(p, "helpers");
	struct Case {
		Bytes frag;
		uint8_t expected;
		uint32_t call_id;
		uint32_t status;
	} cases[] = {
	        {response(5, Bytes{1, 2, 3, 4}), DCERPC_PKT_RESPONSE, 5, 0},
	        {response(5, Bytes{1, 2, 3, 4}), DCERPC_PKT_RESPONSE, 6, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	        {bind_ack(5, 4280, 4280, 0), DCERPC_PKT_RESPONSE, 5, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	        {fault(9, 5), DCERPC_PKT_RESPONSE, 9, NT_STATUS_V(NT_STATUS_ACCESS_DENIED)},
	        {fault(9, 5), DCERPC_PKT_RESPONSE, 10, NT_STATUS_V(NT_STATUS_ACCESS_DENIED)},
	};
	for (Case &c : cases) {
		struct ncacn_packet pkt = {};
		DATA_BLOB raw = {c.frag.data(), c.frag.size()};
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_pull_ncacn_packet(mem, &raw, &pkt)));
		DATA_BLOB rdata = data_blob_null, reply = data_blob_null;
		EXPECT_EQ(NT_STATUS_V(cli_pipe_validate_current_pdu(mem, p, &pkt, &raw, c.expected, c.call_id, &rdata,
		                                                    &reply)),
		          c.status);
		if (c.status == 0) {
			EXPECT_EQ(rdata.length, 4u);
			EXPECT_EQ(reply.length, 4u) << "sized from the alloc hint";
		}
	}
	DATA_BLOB bind;
	DATA_BLOB none = data_blob_null;
	ASSERT_TRUE(NT_STATUS_IS_OK(create_bind_or_alt_ctx_internal(
	        mem, DCERPC_PKT_BIND, 3, &ndr_table_rpcecho.syntax_id, &ndr_transfer_syntax_ndr, &none, true, &bind)));
	EXPECT_EQ(bind.length, 72u);
	EXPECT_EQ(bind.data[3], 0x07) << "first, last and header signing on a bind";
	// No trailer at all is the same as an empty one; a trailer shorter than
	// its header is refused.
	DATA_BLOB bind2;
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(create_bind_or_alt_ctx_internal(mem, DCERPC_PKT_BIND, 3, &ndr_table_rpcecho.syntax_id,
	                                                        &ndr_transfer_syntax_ndr, nullptr, true, &bind2)));
	ASSERT_EQ(bind2.length, bind.length);
	EXPECT_EQ(memcmp(bind2.data, bind.data, bind.length), 0);
	uint8_t four[4] = {};
	DATA_BLOB short_trailer = data_blob_const(four, sizeof four);
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(create_bind_or_alt_ctx_internal(mem, DCERPC_PKT_BIND, 3, &ndr_table_rpcecho.syntax_id,
	                                                        &ndr_transfer_syntax_ndr, &short_trailer, true, &bind2),
	                        NT_STATUS_INVALID_PARAMETER));
	// nor one whose token passes the header's 16-bit auth length
	std::vector<uint8_t> huge(8 + 65536 + 4);
	DATA_BLOB long_trailer = data_blob_const(huge.data(), huge.size());
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(create_bind_or_alt_ctx_internal(mem, DCERPC_PKT_BIND, 3, &ndr_table_rpcecho.syntax_id,
	                                                        &ndr_transfer_syntax_ndr, &long_trailer, true, &bind2),
	                        NT_STATUS_INVALID_PARAMETER));

	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	struct rpc_cli_transport *t = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpc_transport_sock_init(mem, sv[0], &t)));
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	uint8_t msg[5] = {1, 2, 3, 4, 5};
	struct kloop_req *w = rpc_write_send(mem, ev, t, msg, sizeof msg);
	NTSTATUS st;
	ASSERT_TRUE(kloop_req_poll_ntstatus(w, ev, &st));
	EXPECT_TRUE(NT_STATUS_IS_OK(rpc_write_recv(w)));
	uint8_t got[5] = {};
	ASSERT_EQ(read(sv[1], got, 5), 5);
	ASSERT_EQ(write(sv[1], "abc", 3), 3);
	close(sv[1]);
	uint8_t in[4];
	struct kloop_req *r = rpc_read_send(mem, ev, t, in, sizeof in);
	kloop_req_poll_ntstatus(r, ev, &st);
	EXPECT_FALSE(NT_STATUS_IS_OK(rpc_read_recv(r))) << "the stream ends after 3 of 4 bytes";
	hpool_free(mem);
}

} // namespace

// ---- replies read straight into the reassembled buffer ----

namespace {

void put32(Bytes &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		b[at + i] = (uint8_t)(v >> (8 * i));
	}
}

// One response fragment of n stub bytes from stub at off (no hpool: servers
// build their answers while allocations are being failed).
Bytes raw_response(uint32_t call_id, const Bytes &stub, size_t off, size_t n, uint8_t flags, uint32_t hint)
{
	Bytes f;
	f.reserve(24 + n);
	f.resize(24);
	f[0] = 5;
	f[2] = DCERPC_PKT_RESPONSE;
	f[3] = flags;
	f[4] = DCERPC_DREP_LE;
	f[8] = (uint8_t)(24 + n);
	f[9] = (uint8_t)((24 + n) >> 8);
	put32(f, 12, call_id);
	put32(f, 16, hint);
	f.insert(f.end(), stub.begin() + (ptrdiff_t)off, stub.begin() + (ptrdiff_t)(off + n));
	return f;
}

// The SourceData answer of len bytes: the array size, then i * 7 + 3.
Bytes source_stub(uint32_t len)
{
	Bytes s(4 + len);
	put32(s, 0, len);
	for (uint32_t i = 0; i < len; i++) {
		s[4 + i] = (uint8_t)(i * 7 + 3);
	}
	return s;
}

enum class hint {
	remaining,
	zero,
	huge,
	large,
	one
};

// The stub in fragments of bodies[i] bytes (cycled), FIRST and LAST set.
Bytes fragments(uint32_t call_id, const Bytes &stub, const std::vector<size_t> &bodies, hint h = hint::remaining)
{
	Bytes all;
	size_t off = 0;
	for (size_t i = 0; off < stub.size(); i++) {
		size_t n = std::min(bodies[i % bodies.size()], stub.size() - off);
		uint8_t flags =
		        (off == 0 ? DCERPC_PFC_FLAG_FIRST : 0) | (off + n == stub.size() ? DCERPC_PFC_FLAG_LAST : 0);
		uint32_t hv = h == hint::remaining ? (uint32_t)(stub.size() - off)
		              : h == hint::zero    ? 0
		              : h == hint::huge    ? 0xffffffffu
		              : h == hint::large   ? 64u << 20
		                                   : 1;
		Bytes f = raw_response(call_id, stub, off, n, flags, hv);
		all.insert(all.end(), f.begin(), f.end());
		off += n;
	}
	return all;
}

// Writes b in pieces of the given sizes (cycled), each once the client has
// taken the one before, so that the reader's reads end inside headers and
// bodies.
void write_in_pieces(int fd, const Bytes &b, const std::vector<size_t> &pieces)
{
	korvi::test::split_plan plan{"pieces", {}};
	for (size_t i = 0, at = 0; at < b.size(); i++) {
		at += std::min(pieces[i % pieces.size()], b.size() - at);
		if (at < b.size())
			plan.cuts.push_back(at);
	}
	korvi::test::deliver(fd, b, plan, [] { korvi::test::wait_drained(script_client_fd, nullptr); });
}

NTSTATUS source_data(struct dcerpc_binding_handle *h, HPOOL_CTX *mem, uint32_t len, Bytes *out)
{
	uint8_t unused = 0;
	struct echo_SourceData s = {};
	s.in.len = len;
	s.out.data = &unused; // the pipe's handle allocates [ref] outs
	NTSTATUS status = dcerpc_binding_handle_call(h, nullptr, &ndr_table_rpcecho, NDR_ECHO_SOURCEDATA, mem, &s);
	if (NT_STATUS_IS_OK(status)) {
		out->assign(s.out.data, s.out.data + len);
	}
	return status;
}

const std::vector<size_t> kAtOnce = {1u << 30};

TEST(PipeReassembly, FragmentsOfEveryShapeJoinInOrder)
{
	constexpr uint32_t kLen = 200000;
	struct Case {
		const char *what;
		std::vector<size_t> bodies;
		std::vector<size_t> pieces;
		hint h;
	} cases[] = {
	        {"equal fragments in one write", {4256}, kAtOnce, hint::remaining},
	        {"reads ending inside headers and bodies",
	         {4256},
	         {4280 + 10, 7, 13, 4000, 1, 30000, 23},
	         hint::remaining},
	        {"reads ending on fragment boundaries", {4256}, {4280, 4280 * 3, 24, 4256}, hint::remaining},
	        {"fragments shorter and longer than the one before",
	         {4256, 100, 4256, 4256, 3000, 9000, 1, 4256, 4256, 0x7000},
	         {6000, 50000, 333},
	         hint::remaining},
	        {"an empty fragment between full ones", {4256, 4256, 0, 4256}, {9000, 70000}, hint::remaining},
	        {"alloc_hint 0", {4256}, {5000, 100000}, hint::zero},
	        {"alloc_hint beyond the bound", {4256}, {5000, 100000}, hint::huge},
	        {"alloc_hint far too large but within the bound", {4256}, {5000, 100000}, hint::large},
	        {"alloc_hint far too small", {4256}, {5000, 100000}, hint::one},
	};
	const Bytes stub = source_stub(kLen);
	const Bytes want(stub.begin() + 4, stub.end());
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig([&](int fd, const Bytes &q) {
			write_in_pieces(fd, fragments(call_id_of(q), stub, c.bodies, c.h), c.pieces);
		});
		Bytes got;
		NTSTATUS status = source_data(rig.p->binding_handle, rig.mem, kLen, &got);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_TRUE(got == want);
		EXPECT_TRUE(rpccli_is_connected(rig.p));
	}
}

// A bad fragment among good ones that are read straight into the reply ends
// the call as it would anywhere else, and drops the stream.
TEST(PipeReassembly, HostileFragmentsBehindGoodOnes)
{
	constexpr uint32_t kLen = 100000;
	const Bytes stub = source_stub(kLen);
	// fragment i of the 4256-byte layout at byte offset of(i)
	auto of = [](size_t i) { return i * 4280; };
	struct Case {
		const char *what;
		std::function<void(Bytes &all)> spoil;
		uint32_t status;
	} cases[] = {
	        {"another call id in the ninth fragment", [&](Bytes &all) { all[of(8) + 12] ^= 1; },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	        {"frag_length below 16 in the ninth fragment",
	         [&](Bytes &all) {
		         all[of(8) + 8] = 12;
		         all[of(8) + 9] = 0;
	         },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	        {"another packet type in the ninth fragment", [&](Bytes &all) { all[of(8) + 2] = DCERPC_PKT_REQUEST; },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	        {"an auth trailer on level none in the ninth fragment", [&](Bytes &all) { all[of(8) + 10] = 16; },
	         NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)},
	        {"the stream ends inside a body", [&](Bytes &all) { all.resize(of(12) + 2000); },
	         NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED)},
	        {"the stream ends inside a header", [&](Bytes &all) { all.resize(of(12) + 10); },
	         NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED)},
	        {"big-endian from the ninth fragment on",
	         [&](Bytes &all) {
		         for (size_t at = of(8); at < all.size(); at += 4280) {
			         all[at + 4] = 0;
			         std::swap(all[at + 8], all[at + 9]);
		         }
	         },
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig([&](int fd, const Bytes &q) {
			Bytes all = fragments(call_id_of(q), stub, {4256});
			c.spoil(all);
			// the first read ends inside the second fragment, the rest come in
			// large pieces
			write_in_pieces(fd, all, {6000, 1u << 20});
		});
		Bytes got;
		NTSTATUS status = source_data(rig.p->binding_handle, rig.mem, kLen, &got);
		EXPECT_EQ(NT_STATUS_V(status), c.status) << nt_errstr(status);
		EXPECT_FALSE(rpccli_is_connected(rig.p));
	}
}

// Every allocation of a call whose answer is read straight into the reply
// may fail: the call then fails cleanly (or, where a buffer for the direct
// reads could not be had, goes the ordinary way) and leaves nothing behind.
TEST(PipeReassembly, OutOfMemoryLeavesNothing)
{
	constexpr uint32_t kLen = 40000;
	const Bytes stub = source_stub(kLen);
	const Bytes want(stub.begin() + 4, stub.end());
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *m) {
		        int sv[2];
		        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
			        ADD_FAILURE() << "socketpair";
			        return false;
		        }
		        std::thread server([&, fd = sv[1], client = sv[0]] {
			        script_client_fd = client;
			        Bytes q = read_pdu(fd);
			        if (!q.empty()) {
				        write_in_pieces(fd, fragments(call_id_of(q), stub, {4256}),
				                        {6000, 9000, 1u << 20});
			        }
			        shutdown(fd, SHUT_WR);
		        });
		        bool ok = false;
		        struct rpc_pipe_client *p = hpool_zero(m, struct rpc_pipe_client);
		        if (p != nullptr) {
			        p->abstract_syntax = ndr_table_rpcecho.syntax_id;
			        p->transfer_syntax = ndr_transfer_syntax_ndr;
			        p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
			        p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
			        if (NT_STATUS_IS_OK(rpc_transport_sock_init(p, sv[0], &p->transport))) {
				        p->binding_handle = rpccli_bh_create(p, nullptr, &ndr_table_rpcecho);
			        }
			        sv[0] = -1; // the transport has it, or closed it
			        if (p->binding_handle != nullptr) {
				        Bytes got;
				        NTSTATUS status = source_data(p->binding_handle, p, kLen, &got);
				        ok = NT_STATUS_IS_OK(status) && got == want;
				        if (!NT_STATUS_IS_OK(status)) {
					        EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY))
					                << nt_errstr(status);
				        }
			        }
			        hpool_free(p);
		        }
		        if (sv[0] != -1) {
			        close(sv[0]);
		        }
		        server.join();
		        close(sv[1]);
		        return ok;
	        },
	        nullptr, opts);
}

// A connected pair of TCP sockets on loopback: the client's end first.
bool tcp_pair(int sv[2])
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	bool ok = l >= 0 && bind(l, (struct sockaddr *)&sin, sizeof sin) == 0 && listen(l, 1) == 0 &&
	          getsockname(l, (struct sockaddr *)&sin, &len) == 0;
	sv[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
	ok = ok && sv[0] >= 0 && connect(sv[0], (struct sockaddr *)&sin, sizeof sin) == 0;
	sv[1] = ok ? accept(l, nullptr, nullptr) : -1;
	if (l >= 0) {
		close(l);
	}
	return ok && sv[1] >= 0;
}

// The joined reply is bounded at 15 MiB: a server that sends more, or never
// sets LAST, ends the call with a protocol error, however the alloc_hint
// reads, long before the client holds much more than the bound (the call's
// context refuses to grow past 28 MiB).
TEST(PipeReassembly, ReplyIsBoundedAtFifteenMiB)
{
	static constexpr size_t kBody = 4256;
	static constexpr size_t kEndless = 64u << 20; // what the endless server sends at most
	struct Case {
		const char *what;
		size_t total; // stub bytes the server offers; kEndless never ends
		uint32_t hint;
		uint32_t status;
	} cases[] = {
	        {"exactly the bound", RPC_MAX_REPLY_SIZE, RPC_MAX_REPLY_SIZE, 0},
	        {"one byte past the bound", RPC_MAX_REPLY_SIZE + 1, 0, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	        {"no LAST fragment, no alloc_hint", kEndless, 0, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	        {"no LAST fragment, alloc_hint at the bound", kEndless, RPC_MAX_REPLY_SIZE - 1,
	         NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)},
	};
	const Bytes body = source_stub(kBody);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int sv[2];
		ASSERT_TRUE(tcp_pair(sv));
		std::thread server([&c, &body, fd = sv[1]] {
			Bytes q = read_pdu(fd);
			if (q.empty()) {
				return;
			}
			for (size_t off = 0; off < c.total;) {
				size_t n = std::min(kBody, c.total - off);
				bool last = c.total != kEndless && off + n == c.total;
				uint8_t flags = (off == 0 ? DCERPC_PFC_FLAG_FIRST : 0) | (last ? DCERPC_PFC_FLAG_LAST : 0);
				Bytes f = raw_response(call_id_of(q), body, 0, n, flags, c.hint);
				if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != (ssize_t)f.size()) {
					return; // the client has hung up
				}
				off += n;
			}
		});
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct rpc_pipe_client *p = echo_pipe(mem, sv[0], "endless");
		rpccli_set_timeout(p, 5000);
		struct kloop_context *ev = korvi_kloop_context_init(mem);
		HPOOL_CTX *call = hpool_new(mem);
		ASSERT_EQ(hpool_set_memlimit(call, 28u << 20), 0);
		uint8_t in[4] = {};
		DATA_BLOB in_blob = data_blob_const(in, sizeof in);
		struct kloop_req *req = rpc_api_pipe_req_send(call, ev, p, NDR_ECHO_SOURCEDATA, &in_blob);
		ASSERT_NE(req, nullptr);
		NTSTATUS status;
		kloop_req_poll_ntstatus(req, ev, &status);
		DATA_BLOB reply = {};
		status = rpc_api_pipe_req_recv(req, mem, &reply);
		EXPECT_EQ(NT_STATUS_V(status), c.status) << nt_errstr(status);
		if (NT_STATUS_IS_OK(status)) {
			EXPECT_EQ(reply.length, RPC_MAX_REPLY_SIZE);
			EXPECT_TRUE(rpccli_is_connected(p));
		} else {
			EXPECT_FALSE(rpccli_is_connected(p)) << "a protocol error drops the transport";
		}
		hpool_free(mem); // closes the client's end if the call has not
		server.join();
		close(sv[1]);
	}
}

// Fragments before the last go out as header and stub-slice vectors: their
// headers are byte for byte the packet builder's, the slices the stub's.
TEST(PipeRequests, FragmentsAsVectorsMatchThePacketBuilder)
{
	for (size_t n : {4256u - 8, 4257u - 8, 3 * 4256u - 8, 3 * 4256u + 1 - 8, 483 * 4256u + 100}) {
		SCOPED_TRACE(n);
		std::vector<Bytes> seen;
		Rig rig([&seen](int fd, const Bytes &q) {
			seen.push_back(q);
			while (!seen.back().empty() && !(seen.back()[3] & DCERPC_PFC_FLAG_LAST)) {
				seen.push_back(read_pdu(fd));
			}
			write_all(fd, response(call_id_of(q), Bytes{}));
		});
		Bytes data(n);
		for (size_t i = 0; i < n; i++) {
			data[i] = (uint8_t)(i * 13 + 1);
		}
		struct echo_SinkData r = {};
		r.in.len = (uint32_t)n;
		r.in.data = data.data();
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_binding_handle_call(
		        rig.p->binding_handle, nullptr, &ndr_table_rpcecho, NDR_ECHO_SINKDATA, rig.mem, &r)));
		Bytes stub(8);
		put32(stub, 0, (uint32_t)n);
		put32(stub, 4, (uint32_t)n);
		stub.insert(stub.end(), data.begin(), data.end());
		size_t frags = (stub.size() + 4255) / 4256;
		ASSERT_EQ(seen.size(), frags);
		Bytes joined;
		for (size_t i = 0; i < frags; i++) {
			SCOPED_TRACE(i);
			const Bytes &f = seen[i];
			size_t off = i * 4256;
			size_t len = std::min<size_t>(4256, stub.size() - off);
			union dcerpc_payload u = {};
			u.request.alloc_hint = (uint32_t)(stub.size() - off);
			u.request.opnum = NDR_ECHO_SINKDATA;
			u.request.stub_and_verifier = data_blob_const(stub.data() + off, len);
			uint8_t flags =
			        (i == 0 ? DCERPC_PFC_FLAG_FIRST : 0) | (i + 1 == frags ? DCERPC_PFC_FLAG_LAST : 0);
			Bytes expect = packet(DCERPC_PKT_REQUEST, call_id_of(seen[0]), &u, flags);
			ASSERT_EQ(f.size(), expect.size());
			EXPECT_TRUE(f == expect);
		}
	}
}

// ---- bytes behind the answer ----

// What a server sends behind a complete answer belongs to the stream's next
// answer, however the reads fall: the call completes, and the next call
// reads those bytes first (a fragment of another call here, which fails
// it). Each answer goes under every split plan (whole, cut at every offset,
// fragment by fragment, a byte at a time, random cuts), a piece sent once
// the client has read the one before or its first call is over.
TEST(PipeReassembly, BytesBehindTheAnswerGoToTheNextCall)
{
	struct Case {
		const char *what;
		uint32_t len;
		std::vector<size_t> bodies;
	} cases[] = {
	        {"three fragments of the same length", 116, {40}},
	        {"a shorter last fragment", 100, {40}},
	        {"one fragment", 20, {40}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const Bytes stub = source_stub(c.len);
		const Bytes want(stub.begin() + 4, stub.end());
		const Bytes behind = raw_response(0, source_stub(36), 0, 40, DCERPC_PFC_FLAG_FIRST | DCERPC_PFC_FLAG_LAST, 40);
		const Bytes first = fragments(1, stub, c.bodies);
		std::vector<size_t> sizes;
		for (size_t at = 0; at < first.size(); at += (size_t)(first[at + 8] | first[at + 9] << 8))
			sizes.push_back((size_t)(first[at + 8] | first[at + 9] << 8));
		sizes.push_back(behind.size());
		const size_t total = first.size() + behind.size();
		for (const auto &plan : korvi::test::split_plans(total, korvi::test::boundaries_of(sizes), 23)) {
			SCOPED_TRACE(plan.name);
			std::atomic<bool> first_done{false};
			std::atomic<int> client{-1};
			Rig rig([&](int fd, const Bytes &q) {
				Bytes all = fragments(call_id_of(q), stub, c.bodies);
				all.insert(all.end(), behind.begin(), behind.end());
				korvi::test::deliver(fd, all, plan, [&] {
					korvi::test::wait_drained(client.load(), [&] { return first_done.load(); });
				});
				(void)read_pdu(fd); // the second call
			});
			client = rig.cfd;
			Bytes got;
			NTSTATUS status = source_data(rig.p->binding_handle, rig.mem, c.len, &got);
			first_done = true;
			ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
			EXPECT_TRUE(got == want);
			EXPECT_TRUE(rpccli_is_connected(rig.p));
			status = source_data(rig.p->binding_handle, rig.mem, c.len, &got);
			EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR)) << nt_errstr(status);
			EXPECT_FALSE(rpccli_is_connected(rig.p));
		}
	}
}

// A fault, whatever call id it carries, ends the call with its status and
// keeps the pipe; bytes behind it are the next answer's.
TEST(PipeReassembly, FaultOfAnotherCallKeepsThePipe)
{
	for (bool ahead : {false, true}) {
		SCOPED_TRACE(ahead ? "next answer sent with the fault" : "next answer sent when asked");
		Rig rig([ahead](int fd, const Bytes &q) {
			Bytes out = fault(call_id_of(q) + 7, 5);
			Bytes next = response(call_id_of(q) + 1, Bytes{2, 0, 0, 0});
			if (ahead) {
				out.insert(out.end(), next.begin(), next.end());
			}
			write_all(fd, out);
			Bytes q2 = read_pdu(fd);
			if (!ahead && !q2.empty()) {
				write_all(fd, response(call_id_of(q2), Bytes{2, 0, 0, 0}));
			}
		});
		uint32_t out = 0;
		EXPECT_EQ(NT_STATUS_V(rig.add_one(&out)), NT_STATUS_V(NT_STATUS_ACCESS_DENIED));
		EXPECT_TRUE(rpccli_is_connected(rig.p));
		NTSTATUS status = rig.add_one(&out);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_EQ(out, 2u);
	}
}

// A caller's own transport, which hands out as much as each read asks,
// cannot keep bytes read past an answer: the pipe reads it exactly.
struct MemoryTransport {
	Bytes in;
	size_t ofs = 0;
	size_t written = 0;
};

struct mem_read_state {
	ssize_t n;
};

struct kloop_req *mem_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, uint8_t *data, size_t size, void *priv)
{
	auto *t = static_cast<MemoryTransport *>(priv);
	struct mem_read_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct mem_read_state);
	if (req == nullptr) {
		return nullptr;
	}
	size_t n = std::min(size, t->in.size() - t->ofs);
	memcpy(data, t->in.data() + t->ofs, n);
	t->ofs += n;
	state->n = (ssize_t)n;
	if (n == 0) {
		kloop_req_nterror(req, NT_STATUS_END_OF_FILE);
	} else {
		kloop_req_done(req);
	}
	return kloop_req_post(req, ev);
}

NTSTATUS mem_read_recv(struct kloop_req *req, ssize_t *n)
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		return status;
	}
	*n = kloop_req_data(req, struct mem_read_state)->n;
	return NT_STATUS_OK;
}

struct kloop_req *mem_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const uint8_t *, size_t size,
                                 void *priv)
{
	static_cast<MemoryTransport *>(priv)->written += size;
	struct mem_read_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct mem_read_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->n = (ssize_t)size;
	kloop_req_done(req);
	return kloop_req_post(req, ev);
}

bool mem_is_connected(void *) { return true; }
unsigned int mem_set_timeout(void *, unsigned int) { return 0; }

TEST(PipeReassembly, OwnTransportIsReadExactly)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	MemoryTransport mt;
	// the call ids this process hands out next: the first request's and the
	// second's
	uint32_t id = rpc_call_id_next() + 1;
	const Bytes stub = source_stub(116);
	mt.in = fragments(id, stub, {40});
	Bytes next = fragments(id + 1, stub, {40});
	mt.in.insert(mt.in.end(), next.begin(), next.end());
	auto *p = hpool_zero(mem, struct rpc_pipe_client);
	p->abstract_syntax = ndr_table_rpcecho.syntax_id;
	p->transfer_syntax = ndr_transfer_syntax_ndr;
	p->desthost = hpool_strdup(p, "memory");
	p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
	p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
	p->transport = hpool_zero(p, struct rpc_cli_transport);
	p->transport->transport = NCACN_IP_TCP;
	p->transport->read_send = mem_read_send;
	p->transport->read_recv = mem_read_recv;
	p->transport->write_send = mem_write_send;
	p->transport->write_recv = mem_read_recv;
	p->transport->is_connected = mem_is_connected;
	p->transport->set_timeout = mem_set_timeout;
	p->transport->priv = &mt;
	p->binding_handle = rpccli_bh_create(p, nullptr, &ndr_table_rpcecho);
	const Bytes want(stub.begin() + 4, stub.end());
	for (int call = 0; call < 2; call++) {
		SCOPED_TRACE(call);
		Bytes got;
		NTSTATUS status = source_data(p->binding_handle, mem, 116, &got);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		EXPECT_TRUE(got == want);
		EXPECT_TRUE(rpccli_is_connected(p));
	}
	EXPECT_EQ(mt.ofs, mt.in.size());
	hpool_free(mem);
}

} // namespace
