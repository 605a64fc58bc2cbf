// The authenticated legs of the pipe with a test security context (fixed
// tokens, a 16-byte signature): bind, alter context and auth3 under one
// call id, header signing, fragment sizes, auth padding, the verification
// trailer and the checks of signed replies.
#include "rpc/pdu_io.h"
#include "rpc/rpc_gensec_hooks.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct test_ctx {
	int legs = 0;
	std::string seen;
};

NTSTATUS t_update(void *ctx, HPOOL_CTX *out_mem, const DATA_BLOB *in, DATA_BLOB *out)
{
	auto *c = static_cast<test_ctx *>(ctx);
	c->seen += std::string((const char *)in->data, in->length) + ";";
	c->legs++;
	const char *tok = c->legs == 1 ? "TOK1" : c->legs == 2 ? "TOK2" : "TOK3";
	*out = data_blob_hpool_named(out_mem, tok, 4, "token");
	return c->legs < 3 ? NT_STATUS_MORE_PROCESSING_REQUIRED : NT_STATUS_OK;
}

bool t_have_feature(void *, uint32_t feature)
{
	return feature == 0x40;
}

size_t t_sig_size(void *, size_t)
{
	return 16;
}

uint8_t checksum(const uint8_t *p, size_t n)
{
	uint8_t s = 0;
	for (size_t i = 0; i < n; i++) {
		s = (uint8_t)(s * 31 + p[i]);
	}
	return s;
}

NTSTATUS t_sign(void *, HPOOL_CTX *mem, const uint8_t *, size_t, const uint8_t *whole, size_t whole_len, DATA_BLOB *sig)
{
	*sig = data_blob_hpool_named(mem, nullptr, 16, "sig");
	memset(sig->data, checksum(whole, whole_len), 16);
	return NT_STATUS_OK;
}

NTSTATUS t_check(void *, const uint8_t *, size_t, const uint8_t *whole, size_t whole_len, const DATA_BLOB *sig)
{
	if (sig->length != 16 || sig->data[0] != checksum(whole, whole_len)) {
		return NT_STATUS_ACCESS_DENIED;
	}
	return NT_STATUS_OK;
}

const korvi::rpc::gensec_hooks test_hooks = {
        nullptr, t_update, t_have_feature, t_sig_size, t_sign, nullptr, t_check, nullptr, nullptr, nullptr,
};

using korvi::rpc::test::read_exact;
using korvi::rpc::test::read_pdu;

struct Server {
	std::vector<Bytes> got;
	std::thread t;
	int fd;

	Bytes auth_trailer(const char *token)
	{
		Bytes a = {DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_INTEGRITY, 0, 0, 1, 0, 0, 0};
		a.insert(a.end(), token, token + strlen(token));
		return a;
	}

	Bytes ack(enum dcerpc_pkt_type type, uint32_t call_id, const char *token)
	{
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct dcerpc_ack_ctx ctx = {};
		ctx.syntax = ndr_transfer_syntax_ndr;
		Bytes auth = auth_trailer(token);
		union dcerpc_payload u = {};
		u.bind_ack.max_xmit_frag = 4280;
		u.bind_ack.max_recv_frag = 4280;
		u.bind_ack.num_results = 1;
		u.bind_ack.ctx_list = &ctx;
		u.bind_ack._pad1 = data_blob_null;
		u.bind_ack.auth_info = data_blob_const(auth.data(), auth.size());
		DATA_BLOB b;
		// the acknowledgement of a bind turns header signing on
		uint8_t flags = 3 | (type == DCERPC_PKT_BIND_ACK ? DCERPC_PFC_FLAG_SUPPORT_HEADER_SIGN : 0);
		EXPECT_TRUE(NT_STATUS_IS_OK(
		        dcerpc_push_ncacn_packet(mem, type, flags, (uint16_t)strlen(token), call_id, &u, &b)));
		Bytes r(b.data, b.data + b.length);
		hpool_free(mem);
		return r;
	}

	// a signed response with a 4-byte stub padded to 16
	Bytes response(uint32_t call_id)
	{
		Bytes stub = {3, 0, 0, 0};
		Bytes pkt = {5, 0, DCERPC_PKT_RESPONSE, 3, 0x10, 0, 0, 0, 0, 0, 16, 0};
		for (int i = 0; i < 4; i++) {
			pkt.push_back((uint8_t)(call_id >> (8 * i)));
		}
		Bytes body = {4, 0, 0, 0, 0, 0, 0, 0};
		pkt.insert(pkt.end(), body.begin(), body.end());
		pkt.insert(pkt.end(), stub.begin(), stub.end());
		pkt.insert(pkt.end(), 12, 0); // padding to 16
		Bytes trailer = {DCERPC_AUTH_TYPE_NTLMSSP, DCERPC_AUTH_LEVEL_INTEGRITY, 12, 0, 1, 0, 0, 0};
		pkt.insert(pkt.end(), trailer.begin(), trailer.end());
		uint16_t len = (uint16_t)(pkt.size() + 16);
		pkt[8] = (uint8_t)len;
		pkt[9] = (uint8_t)(len >> 8);
		uint8_t sum = checksum(pkt.data(), pkt.size());
		pkt.insert(pkt.end(), 16, sum);
		return pkt;
	}

	explicit Server(int sfd) : fd(sfd)
	{
		t = std::thread([this] {
			for (;;) {
				Bytes q = read_pdu(fd);
				if (q.empty()) {
					return;
				}
				got.push_back(q);
				uint32_t id = q[12] | q[13] << 8 | q[14] << 16 | (uint32_t)q[15] << 24;
				Bytes r;
				if (q[2] == DCERPC_PKT_BIND) {
					r = ack(DCERPC_PKT_BIND_ACK, id, "SRV1");
				} else if (q[2] == DCERPC_PKT_ALTER) {
					r = ack(DCERPC_PKT_ALTER_RESP, id, "SRV2");
				} else if (q[2] == DCERPC_PKT_REQUEST && (q[3] & DCERPC_PFC_FLAG_LAST)) {
					r = response(id);
				}
				if (!r.empty() && write(fd, r.data(), r.size()) != (ssize_t)r.size()) {
					return;
				}
			}
		});
	}
	~Server()
	{
		t.join();
		close(fd);
	}
};

TEST(PipeAuth, LegsFragmentsAndSignedReplies)
{
	const korvi::rpc::gensec_hooks *installed = korvi::rpc::get_gensec_hooks();
	const korvi::rpc::gensec_hooks saved = installed != nullptr ? *installed : korvi::rpc::gensec_hooks{};
	korvi::rpc::set_gensec_hooks(&test_hooks);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	Server server(sv[1]);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct rpc_pipe_client *p = hpool_zero(mem, struct rpc_pipe_client);
	p->abstract_syntax = ndr_table_rpcecho.syntax_id;
	p->transfer_syntax = ndr_transfer_syntax_ndr;
	p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
	p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpc_transport_sock_init(p, sv[0], &p->transport)));
	p->binding_handle = rpccli_bh_create(p, nullptr, &ndr_table_rpcecho);

	test_ctx ctx;
	struct pipe_auth_data *auth = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(p, &auth)));
	auth->auth_type = DCERPC_AUTH_TYPE_NTLMSSP;
	auth->auth_level = DCERPC_AUTH_LEVEL_INTEGRITY;
	auth->auth_context_id = 1;
	auth->auth_ctx = &ctx;
	NTSTATUS status = rpc_pipe_bind(p, auth);
	ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	EXPECT_EQ(ctx.seen, ";SRV1;SRV2;");
	EXPECT_TRUE(p->auth->hdr_signing);

	// fragment sizes with a 16-byte signature
	size_t send, frag, alen, pad;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_guess_sizes(p->auth, 24, 5000, 4280, &send, &frag, &alen, &pad)));
	EXPECT_EQ(send, 4224u);
	EXPECT_EQ(frag, 4272u);
	EXPECT_EQ(pad, 0u);
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_guess_sizes(p->auth, 24, 776, 4280, &send, &frag, &alen, &pad)));
	EXPECT_EQ(pad, 8u);
	EXPECT_EQ(frag, 832u);

	// a 5-byte stub: padding, the verification trailer, a signed reply
	std::vector<uint8_t> in = {1, 2, 3, 4, 5};
	uint8_t *out = nullptr;
	size_t out_len = 0;
	uint32_t flags = 0;
	status = dcerpc_binding_handle_raw_call(p->binding_handle, nullptr, 2, 0, in.data(), in.size(), mem, &out,
	                                        &out_len, &flags);
	ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	ASSERT_EQ(out_len, 4u);
	EXPECT_EQ(out[0], 3);
	EXPECT_TRUE(p->auth->verified_bitmask1);
	EXPECT_TRUE(p->verified_pcontext);
	hpool_free(mem);
	server.t.join();
	server.t = std::thread([] {});

	ASSERT_EQ(server.got.size(), 4u);
	const Bytes &bind = server.got[0], &alter = server.got[1], &auth3 = server.got[2], &req = server.got[3];
	EXPECT_EQ(bind[2], DCERPC_PKT_BIND);
	EXPECT_EQ(bind[3] & DCERPC_PFC_FLAG_SUPPORT_HEADER_SIGN, DCERPC_PFC_FLAG_SUPPORT_HEADER_SIGN);
	EXPECT_EQ(alter[2], DCERPC_PKT_ALTER);
	EXPECT_EQ(alter[3] & DCERPC_PFC_FLAG_SUPPORT_HEADER_SIGN, 0);
	EXPECT_EQ(auth3[2], DCERPC_PKT_AUTH3);
	EXPECT_EQ(memcmp(bind.data() + 12, alter.data() + 12, 4), 0) << "one call id for the bind";
	EXPECT_EQ(memcmp(bind.data() + 12, auth3.data() + 12, 4), 0);
	EXPECT_EQ(std::string(auth3.end() - 4, auth3.end()), "TOK3");
	EXPECT_NE(memcmp(bind.data() + 12, req.data() + 12, 4), 0) << "the request takes the next id";
	// stub 5, 3 zero bytes, then the trailer's magic; header signing in force: no header2
	const uint8_t magic[8] = DCERPC_SEC_VT_MAGIC;
	EXPECT_EQ(memcmp(req.data() + 24 + 5, "\0\0\0", 3), 0);
	EXPECT_EQ(memcmp(req.data() + 24 + 8, magic, 8), 0);
	size_t auth_len = req[10];
	EXPECT_EQ(auth_len, 16u);
	size_t trailer_at = req.size() - auth_len - 8;
	EXPECT_EQ((trailer_at - 24) % 16, 0u) << "data and padding fill whole 16-byte blocks";
	// stub 5 + 3 + trailer (8 magic, bitmask1 2+2+4, pcontext 2+2+40) = 68: 12 bytes of padding
	EXPECT_EQ(req[trailer_at + 2], 12);
	korvi::rpc::set_gensec_hooks(installed != nullptr ? &saved : nullptr);
}

} // namespace
