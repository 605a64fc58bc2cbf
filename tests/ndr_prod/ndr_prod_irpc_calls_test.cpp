// The internal calls: their request and reply layouts, the union levels
// and [ref] checks, and the client stubs over a scripted binding handle
// (results, transport failures, a request freed before its receive).
#include "common/ndr_alloc_fail.h"
#include "ndr_gen/ndr_gen_util.h"
#include "ndr/ndr_irpc_int.h"
#include "ndr_rpc/fake_handle.h"

#include <korvi/gen/ndr_irpc.h>
#include <korvi/kloop.h>

using namespace ndrgen_test;
using ndr_rpc_test::fake_ops;
using ndr_rpc_test::Handle;

namespace {

template <typename T, typename Fn>
Bytes push_call(HPOOL_CTX *mem, Fn fn, const T *r, int half, enum ndr_err_code *err = nullptr)
{
	return push(mem, fn, r, 0, err, half);
}

} // namespace

TEST(NdrProdIrpcCalls, RequestAndReplyLayouts)
{
	Mem m;
	struct drepl_trigger_repl_secret trig = {};
	trig.in.user_dn = "CN=u";
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_drepl_trigger_repl_secret, &trig, NDR_IN)), "434e3d7500");

	struct drepl_takeFSMORole role = {};
	role.in.role = DREPL_PDC_MASTER;
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_drepl_takeFSMORole, &role, NDR_IN)), "04000000");

	// no addresses: the name and a zero count only
	struct nbtd_proxy_wins_challenge ch = {};
	ch.in.name.name = "A";
	ch.in.name.type = NBT_NAME_CLIENT;
	Bytes b = push_call(m.ctx, ndr_push_nbtd_proxy_wins_challenge, &ch, NDR_IN);
	ASSERT_GE(b.size(), 4u);
	EXPECT_EQ(to_hex(Bytes(b.end() - 4, b.end())), "00000000");

	struct nbtd_proxy_wins_addr addrs[2] = {{"10.0.0.1"}, {"192.168.1.2"}};
	ch.in.num_addrs = 2;
	ch.in.addrs = addrs;
	Bytes two = push_call(m.ctx, ndr_push_nbtd_proxy_wins_challenge, &ch, NDR_IN);
	EXPECT_EQ(to_hex(Bytes(two.end() - 12, two.end())), "02000000"
	                                                    "0100000a"
	                                                    "0201a8c0");
	struct nbtd_proxy_wins_challenge back = {};
	DATA_BLOB blob = data_blob_const(two.data(), two.size());
	struct ndr_pull *p = ndr_pull_init_blob(&blob, m.ctx);
	ASSERT_EQ(ndr_pull_nbtd_proxy_wins_challenge(p, NDR_IN, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.in.num_addrs, 2u);
	EXPECT_STREQ(back.in.addrs[1].addr, "192.168.1.2");

	// a count announcing more addresses than the bytes hold
	two.resize(two.size() - 4);
	blob = data_blob_const(two.data(), two.size());
	p = ndr_pull_init_blob(&blob, m.ctx);
	EXPECT_NE(ndr_pull_nbtd_proxy_wins_challenge(p, NDR_IN, &back), NDR_ERR_SUCCESS);

	struct dnsupdate_RODC rodc = {};
	struct NL_DNS_NAME_INFO_ARRAY names = {};
	rodc.in.dns_ttl = 600;
	rodc.in.dns_names = &names;
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_dnsupdate_RODC, &rodc, NDR_IN)), "00000000"
	                                                                            "00000000"
	                                                                            "58020000"
	                                                                            "00000000"
	                                                                            "00000000");

	struct nbtd_getdcname dc = {};
	EXPECT_EQ(to_hex(push_call(m.ctx, ndr_push_nbtd_getdcname, &dc, NDR_OUT)), "00000000");
}

TEST(NdrProdIrpcCalls, LevelsAndRefPointersAreChecked)
{
	Mem m;
	enum ndr_err_code err;
	struct nbtd_information ni = {};
	ni.in.level = (enum nbtd_info_level)1;
	push_call(m.ctx, ndr_push_nbtd_information, &ni, NDR_OUT, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);

	struct smbsrv_information si = {};
	si.in.level = (enum smbsrv_info_level)2;
	push_call(m.ctx, ndr_push_smbsrv_information, &si, NDR_OUT, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);

	struct nbtd_getdcname dc = {};
	dc.in.domainname = dc.in.ip_address = dc.in.my_computername = dc.in.my_accountname = "";
	push_call(m.ctx, ndr_push_nbtd_getdcname, &dc, NDR_IN, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	struct dnsupdate_RODC rodc = {};
	for (int half : {NDR_IN, NDR_OUT}) {
		push_call(m.ctx, ndr_push_dnsupdate_RODC, &rodc, half, &err);
		EXPECT_EQ(err, NDR_ERR_INVALID_POINTER) << half;
	}
}

TEST(NdrProdIrpcCalls, SessionListingRoundTripsAndSurvivesAllocationFailures)
{
	Mem m;
	struct smbsrv_session_info s[2] = {};
	s[0].vuid = 7;
	s[0].account_name = "alice";
	s[0].domain_name = "DOM";
	s[0].client_ip = "10.0.0.9";
	s[1].account_name = s[1].domain_name = s[1].client_ip = "";
	struct smbsrv_information si = {};
	si.in.level = SMBSRV_INFO_SESSIONS;
	si.out.info.sessions.num_sessions = 2;
	si.out.info.sessions.sessions = s;
	Bytes b = push_call(m.ctx, ndr_push_smbsrv_information, &si, NDR_OUT);
	ASSERT_FALSE(b.empty());
	DATA_BLOB blob = data_blob_const(b.data(), b.size());

	size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		struct smbsrv_information back = {};
		back.in.level = SMBSRV_INFO_SESSIONS;
		HPOOL_CTX *scratch = hpool_new(mem);
		struct ndr_pull *p = scratch != nullptr ? ndr_pull_init_blob(&blob, scratch) : nullptr;
		if (p == nullptr) {
			hpool_free(scratch);
			return NDR_ERR_ALLOC;
		}
		enum ndr_err_code e = ndr_pull_smbsrv_information(p, NDR_OUT, &back);
		if (e == NDR_ERR_SUCCESS) {
			EXPECT_EQ(back.out.info.sessions.num_sessions, 2u);
			EXPECT_STREQ(back.out.info.sessions.sessions[0].account_name, "alice");
			EXPECT_EQ(back.out.info.sessions.sessions[0].vuid, 7u);
		} else {
			hpool_free(scratch);
		}
		return e;
	});
	EXPECT_GT(runs, 2u);
}

namespace {

struct IrpcHandle : Handle {
	IrpcHandle() : Handle(&fake_ops, &ndr_table_irpc) { f->ref_alloc = true; }
};

} // namespace

TEST(NdrProdIrpcStubs, ResultsFailuresAndRecordForm)
{
	struct {
		const char *reply;
		NTSTATUS transport;
		bool ok;
		uint32_t werr;
	} cases[] = {
	        {"00000000", NT_STATUS_OK, true, 0},
	        {"05000000", NT_STATUS_OK, true, 5},
	        {"00000000", NT_STATUS_CONNECTION_RESET, false, 0xdead},
	        {"0000", NT_STATUS_OK, false, 0xdead},
	};
	for (const auto &c : cases) {
		IrpcHandle t;
		t.reply = hex(c.reply);
		t.f->reply_status = c.transport;
		WERROR w = W_ERROR(0xdead);
		NTSTATUS st = dcerpc_dreplsrv_refresh(t.h, t.mem.ctx, &w);
		EXPECT_EQ(NT_STATUS_IS_OK(st), c.ok) << c.reply;
		EXPECT_EQ(W_ERROR_V(w), c.werr) << c.reply;
		EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_DREPLSRV_REFRESH);
	}

	// record form of a record-only call: the reply lands in the record
	IrpcHandle t;
	struct nbtd_statistics stats = {};
	stats.total_sent = 9;
	struct nbtd_information rep = {};
	rep.in.level = NBTD_INFO_STATISTICS;
	rep.out.info.stats = &stats;
	t.reply = push_call(t.mem.ctx, ndr_push_nbtd_information, &rep, NDR_OUT);
	ASSERT_FALSE(t.reply.empty());
	struct nbtd_information ni = {};
	ni.in.level = NBTD_INFO_STATISTICS;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_nbtd_information_r(t.h, t.mem.ctx, &ni)));
	EXPECT_EQ(to_hex(t.request), "00000000");
	ASSERT_NE(ni.out.info.stats, nullptr);
	EXPECT_EQ(ni.out.info.stats->total_sent, 9u);
}

TEST(NdrProdIrpcStubs, TriggerFreedBeforeReceiveStillDelivers)
{
	IrpcHandle t;
	struct kloop_context *ev = korvi_kloop_context_init(t.mem.ctx);
	HPOOL_CTX *tmp = hpool_new(t.mem.ctx);
	struct drepl_trigger_repl_secret r = {};
	r.in.user_dn = "CN=x";
	struct kloop_req *req = dcerpc_drepl_trigger_repl_secret_r_send(tmp, ev, t.h, &r);
	ASSERT_NE(req, nullptr);
	hpool_free(req);
	hpool_free(tmp);
	EXPECT_EQ(t.f->raw_calls, 1);
	EXPECT_EQ(to_hex(t.request), "434e3d7800");
	EXPECT_EQ(t.f->last_opnum, (uint32_t)NDR_DREPL_TRIGGER_REPL_SECRET);
}

TEST(NdrProdIrpcStubs, DnsUpdateReplacesTheCallersList)
{
	IrpcHandle t;
	struct NL_DNS_NAME_INFO one = {};
	one.dns_register = 1;
	one.status = 0x22;
	struct NL_DNS_NAME_INFO_ARRAY src_list = {1, &one};
	struct dnsupdate_RODC src = {};
	src.out.dns_names = &src_list;
	t.reply = push_call(t.mem.ctx, ndr_push_dnsupdate_RODC, &src, NDR_OUT);
	ASSERT_FALSE(t.reply.empty());

	struct NL_DNS_NAME_INFO_ARRAY mine = {};
	Mem out;
	NTSTATUS result = NT_STATUS_UNSUCCESSFUL;
	ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_dnsupdate_RODC(t.h, out.ctx, nullptr, nullptr, 60, &mine, &result)));
	EXPECT_TRUE(NT_STATUS_IS_OK(result));
	ASSERT_EQ(mine.count, 1u);
	EXPECT_EQ(mine.names[0].status, 0x22u);
}
