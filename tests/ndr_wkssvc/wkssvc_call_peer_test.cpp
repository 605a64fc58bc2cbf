// wkssvc_NetWkstaGetInfo through ndr_table_wkssvc and the binding handle
// against impacket's workstation server (tests/rpc/rpc_peer.py, on TCP):
// the call layer pushes with the table's row and pulls the reply with it.
#include "ndr_wkssvc/wkssvc_util.h"

#include "rpc_auth/script_peer.h"

#include <korvi/rpc_client.h>

#include <arpa/inet.h>

using namespace wkssvc_test;

namespace {

// The peer prints its ports and serves until its input closes.
struct Peer {
	korvi::test::script_peer proc{"tests/rpc/rpc_peer.py", {}};
	int wkst = 0;
	bool start() { return sscanf(proc.line().c_str(), "WKST=%d", &wkst) == 1; }
};

} // namespace

TEST(WkssvcCallPeer, GetInfoLevel100ThroughTheTable)
{
	Peer peer;
	ASSERT_TRUE(peer.start());
	Mem m;
	struct sockaddr_storage ss = {};
	auto *sin = (struct sockaddr_in *)&ss;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	struct rpc_pipe_client *p = nullptr;
	NTSTATUS st = rpc_pipe_open_tcp_at_port(m.ctx, "127.0.0.1", &ss, (uint16_t)peer.wkst, &ndr_table_wkssvc, &p);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	struct pipe_auth_data *auth = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(rpccli_anon_bind_data(p, &auth)));
	st = rpc_pipe_bind(p, auth);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);

	struct wkssvc_NetWkstaGetInfo r = {};
	r.in.server_name = "127.0.0.1";
	r.in.level = 100;
	st = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_wkssvc, NDR_WKSSVC_NETWKSTAGETINFO,
	                                m.ctx, &r);
	ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	ASSERT_TRUE(W_ERROR_IS_OK(r.out.result)) << win_errstr(r.out.result);
	ASSERT_NE(r.out.info, nullptr);
	ASSERT_NE(r.out.info->info100, nullptr);
	EXPECT_EQ(r.out.info->info100->platform_id, PLATFORM_ID_NT);
	EXPECT_EQ(r.out.info->info100->version_major, 5u);
	EXPECT_EQ(r.out.info->info100->version_minor, 0u);
	EXPECT_EQ(r.out.info->info100->server_name, nullptr);

	// impacket answers a level it lacks with the discriminant 0: a reply
	// whose union does not match the request's level is refused whole
	struct wkssvc_NetWkstaGetInfo bad = {};
	bad.in.level = 102;
	st = dcerpc_binding_handle_call(p->binding_handle, nullptr, &ndr_table_wkssvc, NDR_WKSSVC_NETWKSTAGETINFO,
	                                m.ctx, &bad);
	EXPECT_FALSE(NT_STATUS_IS_OK(st));
}
