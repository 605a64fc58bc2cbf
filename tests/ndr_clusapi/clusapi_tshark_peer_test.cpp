// tshark's cluster-interface dissector reads the requests and replies we
// synthesize for each family of calls: enumeration lists, notification
// batches in both record forms, multi-node replies, control calls,
// two-list enumerations and read batches.
#include "ndr_clusapi/clusapi_util.h"

#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

#include <korvi/rpc_client.h>

using namespace clusapi_test;

namespace {

std::string str(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

class Capture {
public:
	explicit Capture(HPOOL_CTX *mem) : mem_(mem), pcap_(40001, 3343)
	{
		struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
		struct dcerpc_ctx_list ctx = {};
		ctx.num_transfer_syntaxes = 1;
		ctx.abstract_syntax = ndr_table_clusapi.syntax_id;
		ctx.transfer_syntaxes = &transfer;
		union dcerpc_payload u = {};
		u.bind.max_xmit_frag = 4280;
		u.bind.max_recv_frag = 4280;
		u.bind.num_contexts = 1;
		u.bind.ctx_list = &ctx;
		DATA_BLOB b;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND, 3, 0, 1, &u, &b)));
		pcap_.add(true, str(b));
		struct dcerpc_ack_ctx ack_ctx = {};
		ack_ctx.syntax = transfer;
		union dcerpc_payload a = {};
		a.bind_ack.max_xmit_frag = 4280;
		a.bind_ack.max_recv_frag = 4280;
		a.bind_ack.secondary_address = "3343";
		a.bind_ack.num_results = 1;
		a.bind_ack.ctx_list = &ack_ctx;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND_ACK, 3, 0, 1, &a, &b)));
		pcap_.add(false, str(b));
	}

	// The request and reply of one call, both pushed from the record.
	void call(uint32_t opnum, const void *r)
	{
		call_id_++;
		enum ndr_err_code err;
		Bytes in = push_row(mem_, opnum, NDR_IN, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << row(opnum)->name;
		Bytes out = push_row(mem_, opnum, NDR_OUT, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << row(opnum)->name;
		union dcerpc_payload q = {};
		q.request.alloc_hint = (uint32_t)in.size();
		q.request.opnum = (uint16_t)opnum;
		q.request.stub_and_verifier = data_blob_const(in.data(), in.size());
		DATA_BLOB b;
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_REQUEST, 3, 0, call_id_, &q, &b)));
		pcap_.add(true, str(b));
		union dcerpc_payload p = {};
		p.response.alloc_hint = (uint32_t)out.size();
		p.response.stub_and_verifier = data_blob_const(out.data(), out.size());
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_RESPONSE, 3, 0, call_id_, &p, &b)));
		pcap_.add(false, str(b));
	}

	std::string dissect()
	{
		korvi::test::temp_dir dir("clusapi-tshark");
		std::string path = dir.file("clusapi.pcap");
		EXPECT_TRUE(pcap_.write(path));
		return korvi::test::command_output("tshark -r " + path + " -d tcp.port==3343,dcerpc -V 2>&1");
	}

private:
	HPOOL_CTX *mem_;
	korvi::test::pcap_writer pcap_;
	uint32_t call_id_ = 1;
};

struct policy_handle handle(uint8_t b)
{
	struct policy_handle h = {};
	h.handle_type = 1;
	memset(&h.uuid, b, sizeof(h.uuid));
	return h;
}

TEST(ClusapiTshark, CallFamiliesDissectWithoutMalformed)
{
	Mem mem;
	Capture cap(mem.ctx);
	WERROR ok = WERR_OK;

	// ENUM_LIST: CreateEnum
	struct ENUM_ENTRY ent[2] = {{CLUSTER_ENUM_RESOURCE, "ResourceOne"}, {CLUSTER_ENUM_GROUP, "GroupTwo"}};
	struct ENUM_LIST list = {2, ent};
	struct ENUM_LIST *plist = &list;
	struct clusapi_CreateEnum ce = {};
	ce.in.dwType = CLUSTER_ENUM_RESOURCE | CLUSTER_ENUM_GROUP;
	ce.out.ReturnEnum = &plist;
	ce.out.rpc_status = &ok;
	cap.call(7, &ce);

	// CreateEnumEx: an id list and a name list
	struct ENUM_LIST *pnone = nullptr;
	struct clusapi_CreateEnumEx cx = {};
	cx.in.hCluster = handle(0x22);
	cx.in.dwType = CLUSTER_ENUM_NODE;
	cx.out.ReturnIdEnum = &plist;
	cx.out.ReturnNameEnum = &pnone;
	cx.out.rpc_status = &ok;
	cap.call(125, &cx);

	// control call with input and output bytes
	uint8_t inbuf[3] = {1, 2, 3}, outbuf[8] = {9, 8, 7, 6};
	uint32_t returned = 4, required = 4;
	struct clusapi_ResourceControl rc = {};
	rc.in.hResource = handle(0x33);
	rc.in.dwControlCode = 0x01000005;
	rc.in.lpInBuffer = inbuf;
	rc.in.nInBufferSize = 3;
	rc.in.nOutBufferSize = 8;
	rc.out.lpOutBuffer = outbuf;
	rc.out.lpBytesReturned = &returned;
	rc.out.lpcbRequired = &required;
	rc.out.rpc_status = &ok;
	cap.call(73, &rc);

	// NOTIFICATION_RPC: GetNotifyV2
	uint32_t key = 77, count = 1;
	uint8_t payload[4] = {0xde, 0xad, 0xbe, 0xef};
	struct NOTIFICATION_RPC n = {};
	n.dwNotifyKey = &key;
	n.NotificationData.FilterAndType.dwObjectType = 1;
	n.NotificationData.FilterAndType.FilterFlags = 0x4;
	n.NotificationData.buffer = payload;
	n.NotificationData.dwBufferSize = 4;
	n.NotificationData.ObjectId = "obj-id";
	n.NotificationData.Name = "NodeA";
	struct NOTIFICATION_RPC *pn = &n;
	struct clusapi_GetNotifyV2 gv = {};
	gv.in.hNotify = handle(0x44);
	gv.out.Notifications = &pn;
	gv.out.dwNumNotifications = &count;
	cap.call(139, &gv);

	// NOTIFICATION_DATA_ASYNC_RPC: GetNotifyAsync
	struct NOTIFICATION_DATA_ASYNC_RPC na = {55, 2, "AsyncName"};
	struct NOTIFICATION_DATA_ASYNC_RPC *pna = &na;
	struct clusapi_GetNotifyAsync ga = {};
	ga.in.hNotify = handle(0x45);
	ga.out.Notifications = &pna;
	ga.out.dwNumNotifications = &count;
	cap.call(147, &ga);

	// MRR: ClusterMrr with one node's reply
	uint8_t result[2] = {0x10, 0x20};
	struct CLUSTER_MRR_NODE_RESPONSE node = {"MrrNode", HRES_ERROR(0), 2, result};
	struct CLUSTER_MRR_RESPONSE resp = {1, &node};
	struct CLUSTER_MRR_RESPONSE *presp = &resp;
	struct clusapi_ClusterMrr mrr = {};
	mrr.in.hCluster = handle(0x55);
	mrr.in.fExcludeSelf = 1;
	mrr.in.nodeSet = 0x3;
	mrr.in.dwTimeout = 1000;
	mrr.out.ppInfo = &presp;
	mrr.out.rpc_status = &ok;
	cap.call(142, &mrr);

	// ExecuteReadBatch: bytes in, bytes out
	uint8_t cmds[5] = {1, 2, 3, 4, 5}, results[3] = {7, 7, 7};
	uint8_t *presults = results;
	uint32_t nresults = 3;
	struct clusapi_ExecuteReadBatch rb = {};
	rb.in.hKey = handle(0x66);
	rb.in.cbInData = 5;
	rb.in.lpInData = cmds;
	rb.out.cbOutData = &nresults;
	rb.out.lpOutData = &presults;
	rb.out.rpc_status = &ok;
	cap.call(145, &rb);

	std::string out = cap.dissect();
	ASSERT_NE(out.find("CLUSAPI"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want :
	     {"CreateEnum", "ResourceOne", "GroupTwo", "CreateEnumEx", "ResourceControl", "GetNotifyV2", "obj-id",
	      "NodeA", "GetNotifyAsync", "AsyncName", "ClusterMrr", "MrrNode", "ExecuteReadBatch"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
