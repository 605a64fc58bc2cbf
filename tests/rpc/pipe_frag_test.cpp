// The bind-leg builders and the fragment-at-a-time readers: what each
// packet carries, how much a reader takes from the stream, and clean
// failures (with no leak) when memory runs out.
#include "common/alloc_fail.h"
#include "rpc/rpc_gensec_hooks.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct pipe_auth_data ntlm_auth()
{
	// Zeroed first, so auth_ctx stays null until a test sets it.
	struct pipe_auth_data a = {};
	a.auth_type = DCERPC_AUTH_TYPE_NTLMSSP;
	a.auth_level = DCERPC_AUTH_LEVEL_INTEGRITY;
	// Not zero, so a builder that left the field out would fail the check on the parsed trailer.
	a.auth_context_id = 7;
	return a;
}

TEST(PipeBuilders, BindAlterAndAuth3Legs)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct pipe_auth_data a = ntlm_auth();
	const uint8_t tok[5] = {'T', 'O', 'K', 'E', 'N'};
	DATA_BLOB token = data_blob_const(tok, sizeof tok);
	DATA_BLOB empty = data_blob_null;
	const struct ndr_syntax_id *abs = &ndr_table_rpcecho.syntax_id;
	const struct ndr_syntax_id *xfer = &ndr_transfer_syntax_ndr;
	// Flags 0x03 mark a packet as both first and last fragment; 0x07 adds the header signing bit.
	// auth_length counts the token alone (5 for "TOKEN"), not the 8-byte trailer header before it.
	struct Case {
		const char *what;
		DATA_BLOB out;
		uint8_t ptype;
		uint8_t flags;
		uint16_t auth_length;
	} cases[] = {
	        {"bind without token", {}, DCERPC_PKT_BIND, 0x03, 0},
	        {"bind with token and signing", {}, DCERPC_PKT_BIND, 0x07, 5},
	        {"alter", {}, DCERPC_PKT_ALTER, 0x03, 5},
	        {"auth3", {}, DCERPC_PKT_AUTH3, 0x03, 5},
	};
	ASSERT_TRUE(NT_STATUS_IS_OK(create_bind_request(mem, &a, 9, abs, xfer, &empty, false, &cases[0].out)));
	ASSERT_TRUE(NT_STATUS_IS_OK(create_bind_request(mem, &a, 9, abs, xfer, &token, true, &cases[1].out)));
	ASSERT_TRUE(NT_STATUS_IS_OK(create_alter_context_request(mem, &a, 9, abs, xfer, &token, &cases[2].out)));
	ASSERT_TRUE(NT_STATUS_IS_OK(create_rpc_bind_auth3(mem, &a, 9, &token, &cases[3].out)));
	// 16 bytes of common header, 12 of fixed bind fields and 44 for one context with its two
	// 20-byte syntax ids: 72, with no trailer for an empty token.
	EXPECT_EQ(cases[0].out.length, 72u);
	// Header, the 4 pad bytes of an AUTH3 body, the trailer header and the token: 33 bytes.
	EXPECT_EQ(cases[3].out.length, 16u + 4 + 8 + 5);
	for (Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct ncacn_packet pkt = {};
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_pull_ncacn_packet(mem, &c.out, &pkt)));
		EXPECT_EQ(pkt.ptype, c.ptype);
		EXPECT_EQ(pkt.pfc_flags, c.flags);
		EXPECT_EQ(pkt.call_id, 9u);
		EXPECT_EQ(pkt.auth_length, c.auth_length);
		if (c.auth_length == 0) {
			continue;
		}
		// BIND and ALTER parse into the same union arm; AUTH3 has its own, so reading the wrong
		// one would give a meaningless trailer.
		const DATA_BLOB *info = c.ptype == DCERPC_PKT_AUTH3 ? &pkt.u.auth3.auth_info : &pkt.u.bind.auth_info;
		struct dcerpc_auth auth = {};
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_pull_auth_trailer(&pkt, mem, info, &auth, nullptr, true)));
		EXPECT_EQ(auth.auth_type, DCERPC_AUTH_TYPE_NTLMSSP);
		EXPECT_EQ(auth.auth_level, DCERPC_AUTH_LEVEL_INTEGRITY);
		EXPECT_EQ(auth.auth_context_id, 7u);
		EXPECT_EQ(auth.auth_pad_length, 0);
		ASSERT_EQ(auth.credentials.length, 5u);
		EXPECT_EQ(memcmp(auth.credentials.data, tok, 5), 0);
	}
	// The failure runs below can do without mem: what they capture lies on the stack or in static
	// tables, and they build into the context they are handed.
	hpool_free(mem);

	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		DATA_BLOB b;
		return NT_STATUS_IS_OK(create_bind_request(m, &a, 9, abs, xfer, &token, true, &b));
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		DATA_BLOB b;
		return NT_STATUS_IS_OK(create_alter_context_request(m, &a, 9, abs, xfer, &token, &b));
	});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		DATA_BLOB b;
		return NT_STATUS_IS_OK(create_rpc_bind_auth3(m, &a, 9, &token, &b));
	});
}

NTSTATUS first_token(void *, HPOOL_CTX *out_mem, const DATA_BLOB *in, DATA_BLOB *out)
{
	EXPECT_EQ(in->length, 0u) << "the first leg has no input";
	*out = data_blob_hpool_named(out_mem, "NEG", 3, "token");
	// A first leg that succeeds still reports MORE_PROCESSING_REQUIRED, because the server has yet
	// to answer. The builder must pass this status on unchanged, and the token with it.
	return out->data != nullptr ? NT_STATUS_MORE_PROCESSING_REQUIRED : NT_STATUS_NO_MEMORY;
}

bool signs_header(void *, uint32_t feature)
{
	// The answer does not depend on the auth level, so the false expected at CONNECT below has to
	// come from the builder's own look at the level.
	return feature == 0x40;
}

TEST(PipeBuilders, FirstTokenFromTheSecurityContext)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct rpc_pipe_client *p = hpool_zero(mem, struct rpc_pipe_client);
	p->auth = hpool_zero(p, struct pipe_auth_data);
	*p->auth = ntlm_auth();
	// Only the address matters: the hooks in this test ignore their context argument.
	int ctx = 0;
	p->auth->auth_ctx = &ctx;
	DATA_BLOB token;
	// Starts true, so the CONNECT case cannot pass merely because the variable began as false.
	bool signing = true;
	const korvi::rpc::gensec_hooks *installed = korvi::rpc::get_gensec_hooks();
	// The hooks are process-wide, so the table is copied before it is replaced. After that,
	// installed only tells whether there was one to put back.
	const korvi::rpc::gensec_hooks saved = installed != nullptr ? *installed : korvi::rpc::gensec_hooks{};
	korvi::rpc::set_gensec_hooks(nullptr);
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(create_generic_auth_rpc_bind_req(p, mem, &token, &signing), NT_STATUS_NOT_IMPLEMENTED))
	        << "no security layer installed";

	korvi::rpc::gensec_hooks hooks = {};
	hooks.update = first_token;
	hooks.have_feature = signs_header;
	korvi::rpc::set_gensec_hooks(&hooks);
	struct Case {
		enum dcerpc_AuthLevel level;
		bool signing;
	} cases[] = {
	        {DCERPC_AUTH_LEVEL_CONNECT, false},
	        {DCERPC_AUTH_LEVEL_INTEGRITY, true},
	        {DCERPC_AUTH_LEVEL_PRIVACY, true},
	};
	for (const Case &c : cases) {
		p->auth->auth_level = c.level;
		EXPECT_TRUE(NT_STATUS_EQUAL(create_generic_auth_rpc_bind_req(p, mem, &token, &signing),
		                            NT_STATUS_MORE_PROCESSING_REQUIRED));
		ASSERT_EQ(token.length, 3u);
		EXPECT_EQ(memcmp(token.data, "NEG", 3), 0);
		EXPECT_EQ(signing, c.signing) << "level " << c.level;
	}
	korvi::rpc::set_gensec_hooks(installed != nullptr ? &saved : nullptr);
	hpool_free(mem);
}

// One client pipe over a socket pair, with the test holding the other end as peer. A constructor
// cannot return a failure, so ok stays false unless the whole setup worked, and tests check it
// first.
struct Stream {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct rpc_pipe_client *p = nullptr;
	struct kloop_context *ev = nullptr;
	int peer = -1;
	bool ok = false;

	Stream()
	{
		if (mem == nullptr || (p = hpool_zero(mem, struct rpc_pipe_client)) == nullptr ||
		    (ev = korvi_kloop_context_init(mem)) == nullptr) {
			return;
		}
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
			return;
		}
		// Stored before the transport is set up, so the destructor closes it even if that fails.
		// The other end belongs to the transport from the next call on and is not closed here.
		peer = sv[1];
		ok = NT_STATUS_IS_OK(rpc_transport_sock_init(p, sv[0], &p->transport));
	}
	~Stream()
	{
		hpool_free(mem);
		if (peer != -1) {
			close(peer);
		}
	}
	void send(const Bytes &b) const
	{
		// MSG_NOSIGNAL turns a write to a closed end into a failed assertion instead of a SIGPIPE
		// that kills the test program.
		ASSERT_EQ(::send(peer, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size());
	}
	void hang_up()
	{
		close(peer);
		// Keeps the destructor from closing the same descriptor number twice.
		peer = -1;
	}
	NTSTATUS complete(HPOOL_CTX *m, DATA_BLOB *pdu) const
	{
		struct kloop_req *req = get_complete_frag_send(m, ev, p, pdu);
		if (req == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		NTSTATUS status;
		// If the loop itself fails, status already holds the reason; otherwise the reader's own
		// result replaces it.
		if (kloop_req_poll_ntstatus(req, ev, &status)) {
			status = get_complete_frag_recv(req);
		}
		// Callers look at pdu after this, so its bytes must not hang off the request.
		hpool_free(req);
		return status;
	}
};

// A fragment header announcing len bytes, then the body bytes 0x20, 0x21...
Bytes fragment(uint16_t len, size_t body)
{
	// The length sits in bytes 8 and 9, low byte first: 4000 is 0xA0, 0x0F. It is independent of
	// body, so fragment(40, 10) announces 40 bytes but holds 26.
	Bytes b = {5, 0, 2, 3, 0x10, 0, 0, 0, (uint8_t)len, (uint8_t)(len >> 8), 0, 0, 1, 0, 0, 0};
	for (size_t i = 0; i < body; i++) {
		b.push_back((uint8_t)(0x20 + i));
	}
	return b;
}

TEST(PipeFragments, CompletesOneFragmentAndNoMore)
{
	// The failing rows show how the buffer grows: to 16 for the header, then to the announced
	// length before the body is in. A bad length therefore leaves 16, and a stream that ends early
	// leaves 40 although only 26 bytes came.
	struct Case {
		const char *what;
		size_t held;     // bytes of the fragment already in pdu
		Bytes wire;      // what the peer writes
		bool hang_up;    // the peer closes after writing
		uint32_t status; // expected
		size_t length;   // pdu length afterwards
	} cases[] = {
	        {"nothing held", 0, fragment(40, 24), false, 0, 40},
	        {"part of the header held", 5, fragment(40, 24), false, 0, 40},
	        {"header held", 16, fragment(40, 24), false, 0, 40},
	        {"whole fragment held", 40, fragment(40, 24), false, 0, 40},
	        {"length below a header", 0, fragment(15, 0), false, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), 16},
	        {"held header too short", 16, fragment(8, 0), false, NT_STATUS_V(NT_STATUS_RPC_PROTOCOL_ERROR), 16},
	        {"ends mid-fragment", 0, fragment(40, 10), true, NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED), 40},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Stream s;
		ASSERT_TRUE(s.ok);
		DATA_BLOB pdu = data_blob_null;
		if (c.held > 0) {
			pdu = data_blob_hpool_named(s.mem, c.wire.data(), c.held, "pdu");
		}
		// The peer writes only what is not held yet: with 16 of 40 held, 24 bytes and then the
		// next fragment's 20.
		Bytes rest(c.wire.begin() + (ptrdiff_t)c.held, c.wire.end());
		const Bytes next = fragment(20, 4);
		rest.insert(rest.end(), next.begin(), next.end());
		// Without this cut the next fragment's 20 bytes would fill the 14 that are missing, and
		// the read would succeed.
		if (c.hang_up) {
			rest.resize(c.wire.size() - c.held);
		}
		if (!rest.empty()) {
			s.send(rest);
		}
		if (c.hang_up) {
			s.hang_up();
		}
		EXPECT_EQ(NT_STATUS_V(s.complete(s.mem, &pdu)), c.status);
		EXPECT_EQ(pdu.length, c.length);
		if (c.status != 0) {
			continue;
		}
		EXPECT_EQ(memcmp(pdu.data, c.wire.data(), 40), 0);
		// the next fragment is still whole on the stream
		DATA_BLOB second = data_blob_null;
		// Had the first read taken even one byte too many, this one would start inside a header.
		EXPECT_TRUE(NT_STATUS_IS_OK(s.complete(s.mem, &second)));
		ASSERT_EQ(second.length, 20u);
		EXPECT_EQ(memcmp(second.data, next.data(), 20), 0);
	}
}

// A failed read may drop the transport (the stream is out of step), so each
// run has a stream of its own, made before the failures start.
TEST(PipeFragments, OutOfMemoryLeavesNothing)
{
	// The pdu starts with 3 of these bytes, so a run has to complete the header as well as the
	// body.
	const Bytes frag = fragment(4000, 3984);
	// Held by pointer because a Stream owns its context and descriptor: a copy made when the
	// vector grows would free both twice.
	std::vector<std::unique_ptr<Stream>> streams;
	for (int i = 0; i < 64; i++) {
		streams.push_back(std::make_unique<Stream>());
		ASSERT_TRUE(streams.back()->ok);
		streams.back()->send(Bytes(frag.begin() + 3, frag.end()));
	}
	size_t run = 0;
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		// 64 is only a guess at the number of runs; needing more is reported as a failure rather
		// than indexing past the end.
		if (run == streams.size()) {
			ADD_FAILURE() << "more runs than streams";
			return false;
		}
		Stream &s = *streams[run++];
		DATA_BLOB pdu = data_blob_hpool_named(m, frag.data(), 3, "pdu");
		// The first allocation to fail may be the test's own, which counts as a clean failure too.
		if (pdu.data == nullptr) {
			return false;
		}
		NTSTATUS status = s.complete(m, &pdu);
		if (!NT_STATUS_IS_OK(status)) {
			EXPECT_TRUE(NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY)) << nt_errstr(status);
			// The partly filled buffer stays the caller's after a failed read, so the caller frees
			// it.
			hpool_free(pdu.data);
			return false;
		}
		return pdu.length == 4000 && memcmp(pdu.data, frag.data(), 4000) == 0;
	});
}

TEST(PipeFragments, SendAndReadTheStartOfTheAnswer)
{
	Stream s;
	ASSERT_TRUE(s.ok);
	const Bytes packet = fragment(24, 8);
	const Bytes answer = fragment(48, 32);
	NTSTATUS status;

	// The last argument bounds the answer; 8 is less than the 16-byte header, so the call is
	// refused.
	struct kloop_req *req = cli_api_pipe_send(s.mem, s.ev, s.p->transport, packet.data(), packet.size(), 8);
	ASSERT_TRUE(kloop_req_poll_ntstatus(req, s.ev, &status));
	uint8_t *rdata = nullptr;
	uint32_t rlen = 0;
	EXPECT_TRUE(NT_STATUS_EQUAL(cli_api_pipe_recv(req, s.mem, &rdata, &rlen), NT_STATUS_INVALID_PARAMETER));

	// This thread plays both ends, so the answer must be queued before the loop waits for it.
	s.send(answer);
	req = cli_api_pipe_send(s.mem, s.ev, s.p->transport, packet.data(), packet.size(), 4280);
	ASSERT_TRUE(kloop_req_poll_ntstatus(req, s.ev, &status));
	ASSERT_TRUE(NT_STATUS_IS_OK(cli_api_pipe_recv(req, s.mem, &rdata, &rlen)));
	// Freed before rdata is used: the received bytes now belong to s.mem.
	hpool_free(req);
	Bytes got(24);
	ASSERT_EQ(read(s.peer, got.data(), got.size()), 24);
	EXPECT_EQ(got, packet);
	ASSERT_GE(rlen, 1u);
	ASSERT_LE(rlen, 16u) << "one header at most: the rest is the fragment reader's";
	EXPECT_EQ(memcmp(rdata, answer.data(), rlen), 0);

	// the fragment reader goes on from what was read
	DATA_BLOB pdu = {rdata, rlen};
	// Whatever the first read brought is kept: after 16 bytes, for instance, the reader takes the
	// other 32 from the stream.
	ASSERT_TRUE(NT_STATUS_IS_OK(s.complete(s.mem, &pdu)));
	ASSERT_EQ(pdu.length, 48u);
	EXPECT_EQ(memcmp(pdu.data, answer.data(), 48), 0);
}

} // namespace
