// The generated remote management client calls end to end against a
// loopback server built on impacket's DCERPCServer and its mgmt records
// (mgmt_server.py): every call in both the argument and the record forms,
// synchronous and asynchronous. The server echoes what it decoded from
// each request, so the values checked here crossed both marshallers.
#include "ndr_mgmt/mgmt_util.h"

#include "rpc_auth/script_peer.h"

#include <korvi/kloop.h>
#include <korvi/rpc_client.h>

#include <arpa/inet.h>

using namespace mgmt_test;

namespace {

constexpr uint32_t kProtoWrongSize = 98; // the server answers another array size

struct Peer {
	korvi::test::script_peer proc{"tests/ndr_mgmt/mgmt_server.py", {}};
	Mem m;
	struct rpc_pipe_client *p = nullptr;
	struct dcerpc_binding_handle *h = nullptr;

	void open()
	{
		int port = 0;
		ASSERT_EQ(sscanf(proc.line().c_str(), "MGMT=%d", &port), 1) << proc.line();
		struct sockaddr_storage ss = {};
		auto *sin = (struct sockaddr_in *)&ss;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		NTSTATUS st = rpc_pipe_open_tcp_at_port(m.ctx, "127.0.0.1", &ss, (uint16_t)port, &ndr_table_mgmt, &p);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		struct pipe_auth_data *auth = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(p, &auth)));
		st = rpc_pipe_bind(p, auth);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		h = p->binding_handle;
	}
};

} // namespace

TEST(MgmtPeer, AllFiveCallsAgainstImpacket)
{
	Peer peer;
	ASSERT_NO_FATAL_FAILURE(peer.open());

	// inq_if_ids: the vector pointer lands in the caller's cell
	{
		Mem out;
		struct rpc_if_id_vector_t *vec = nullptr;
		WERROR result = WERR_NOT_ENOUGH_MEMORY;
		NTSTATUS st = dcerpc_mgmt_inq_if_ids(peer.h, out.ctx, &vec, &result);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(W_ERROR_IS_OK(result));
		ASSERT_NE(vec, nullptr);
		ASSERT_EQ(vec->count, 2u);
		ASSERT_NE(vec->if_id[0].id, nullptr);
		ASSERT_NE(vec->if_id[1].id, nullptr);
		EXPECT_TRUE(ndr_syntax_id_equal(vec->if_id[0].id, &ndr_table_mgmt.syntax_id));
		char *other = GUID_string(out.ctx, &vec->if_id[1].id->uuid);
		EXPECT_STREQ(other, "12345778-1234-abcd-ef00-0123456789ab");
		EXPECT_EQ(vec->if_id[1].id->if_version, 0u);
	}

	// inq_stats, asynchronously: the server echoes both in words and sends
	// more values than max_count; the array belongs to recv's context
	{
		struct kloop_context *ev = korvi_kloop_context_init(peer.m.ctx);
		ASSERT_NE(ev, nullptr);
		struct mgmt_statistics stats = {};
		struct kloop_req *req = dcerpc_mgmt_inq_stats_send(peer.m.ctx, ev, peer.h, 2, 0xdeadbeef, &stats);
		ASSERT_NE(req, nullptr);
		ASSERT_TRUE(kloop_req_poll(req, ev));
		HPOOL_CTX *keep = hpool_new(peer.m.ctx);
		WERROR result = WERR_NOT_ENOUGH_MEMORY;
		NTSTATUS st = dcerpc_mgmt_inq_stats_recv(req, keep, &result);
		hpool_free(req);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(W_ERROR_IS_OK(result));
		ASSERT_EQ(stats.count, 4u);
		EXPECT_EQ(stats.statistics[0], 2u);
		EXPECT_EQ(stats.statistics[1], 0xdeadbeefu);
		EXPECT_EQ(stats.statistics[2], 100u);
		EXPECT_EQ(stats.statistics[3], 101u);
		EXPECT_GT(hpool_total_blocks(keep), 1u) << "the values live under recv's context";
		hpool_free(keep);
	}

	// is_server_listening: the status and a plain uint32 result
	{
		Mem out;
		uint32_t status = 0;
		uint32_t result = 0;
		NTSTATUS st = dcerpc_mgmt_is_server_listening(peer.h, out.ctx, &status, &result);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(status, 1u);
		EXPECT_EQ(result, 7u);
	}

	// stop_server_listening through the record form, synchronous and
	// asynchronous: a failing result is not a failing status
	{
		Mem out;
		struct mgmt_stop_server_listening r = {};
		NTSTATUS st = dcerpc_mgmt_stop_server_listening_r(peer.h, out.ctx, &r);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_EQ(W_ERROR_V(r.out.result), 5u);
		struct kloop_context *ev = korvi_kloop_context_init(out.ctx);
		WERROR result = WERR_OK;
		struct kloop_req *req = dcerpc_mgmt_stop_server_listening_send(out.ctx, ev, peer.h);
		ASSERT_NE(req, nullptr);
		ASSERT_TRUE(kloop_req_poll(req, ev));
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_mgmt_stop_server_listening_recv(req, out.ctx, &result)));
		hpool_free(req);
		EXPECT_EQ(W_ERROR_V(result), 5u);
	}

	// inq_princ_name: the name fills the caller's buffer; the record form
	// leaves a new string in the record
	{
		Mem out;
		char buf[256];
		memset(buf, 'x', sizeof buf);
		WERROR result = WERR_NOT_ENOUGH_MEMORY;
		NTSTATUS st = dcerpc_mgmt_inq_princ_name(peer.h, out.ctx, 9, sizeof buf, buf, &result);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_TRUE(W_ERROR_IS_OK(result));
		EXPECT_STREQ(buf, "proto9-size256");

		struct mgmt_inq_princ_name r = {};
		r.in.authn_proto = 16;
		r.in.princ_name_size = 32;
		r.out.princ_name = buf;
		st = dcerpc_mgmt_inq_princ_name_r(peer.h, out.ctx, &r);
		ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		EXPECT_STREQ(r.out.princ_name, "proto16-size32");
		EXPECT_NE(r.out.princ_name, buf);
		EXPECT_STREQ(buf, "proto9-size256") << "the record form copies nothing";

		// a name that does not fit the buffer is refused by the reply's own
		// checks, and an array size other than the one asked for too
		result = WERR_NOT_ENOUGH_MEMORY;
		memset(buf, 'x', sizeof buf);
		EXPECT_FALSE(NT_STATUS_IS_OK(dcerpc_mgmt_inq_princ_name(peer.h, out.ctx, 9, 8, buf, &result)));
		EXPECT_FALSE(NT_STATUS_IS_OK(
		        dcerpc_mgmt_inq_princ_name(peer.h, out.ctx, kProtoWrongSize, sizeof buf, buf, &result)));
		EXPECT_TRUE(W_ERROR_EQUAL(result, WERR_NOT_ENOUGH_MEMORY)) << "no result after a failure";
		EXPECT_EQ(buf[0], 'x');
	}
}
