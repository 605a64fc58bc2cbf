// tshark's cluster-interface dissector reads the requests and replies we
// synthesize for each family of calls: enumeration lists, notification
// batches in both record forms, multi-node replies, control calls,
// two-list enumerations and read batches.
#include "ndr_clusapi/clusapi_util.h"

#include "common/dcerpc_capture.h"

using namespace clusapi_test;

namespace {

// Feeds hand-built cluster calls into one capture and has tshark dissect them all together at the
// end. Each block fills the in and out members of one call's record from local variables and hands
// it over with its opnum. Since the text is judged after the last call, a failure message carries
// the dissection of the whole conversation.
class Capture : public korvi::test::DcerpcCapture {
public:
	explicit Capture(HPOOL_CTX *mem) : DcerpcCapture(mem, &ndr_table_clusapi, 3343) {}
};

// Fills all sixteen uuid bytes with b, so handles made from different values, such as 0x22 and
// 0x33, can be told apart in the dissection.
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
	// ReturnEnum points to a pointer to the list, so the list needs this extra variable between
	// them.
	struct ENUM_LIST *plist = &list;
	struct clusapi_CreateEnum ce = {};
	ce.in.dwType = CLUSTER_ENUM_RESOURCE | CLUSTER_ENUM_GROUP;
	ce.out.ReturnEnum = &plist;
	ce.out.rpc_status = &ok;
	// The opnum selects the marshalling row and has to match the type of the record: 7 is
	// CreateEnum.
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
	// Four bytes are returned from a buffer of eight. The count must not exceed nOutBufferSize, or
	// the push refuses the reply.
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
	// The protocol name must appear first; otherwise empty output would pass the search for
	// "Malformed" below.
	ASSERT_NE(out.find("CLUSAPI"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	// Besides call names, the list holds strings from inside the records, such as "obj-id" and
	// "MrrNode". Finding them shows that tshark followed the pointers into the data and did not
	// stop at the opnum.
	for (const char *want :
	     {"CreateEnum", "ResourceOne", "GroupTwo", "CreateEnumEx", "ResourceControl", "GetNotifyV2", "obj-id",
	      "NodeA", "GetNotifyAsync", "AsyncName", "ClusterMrr", "MrrNode", "ExecuteReadBatch"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
