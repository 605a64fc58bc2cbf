// tshark's witness dissector reads the requests and replies we push,
// the notification response's sub-context of messages included.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_witness.h>

#include "common/dcerpc_capture.h"

using namespace ndrgen_test;

TEST(WitnessTshark, CallsDissect)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_witness, 49230);
	struct policy_handle handle = {};
	handle.uuid = example_guid();

	struct witness_interfaceList empty = {};
	struct witness_interfaceList *plist = &empty;
	struct witness_GetInterfaceList list = {};
	list.out.interface_list = &plist;
	cap.call(NDR_WITNESS_GETINTERFACELIST, &list);

	struct witness_Register reg = {};
	reg.in.version = WITNESS_V1;
	reg.in.net_name = "fileserver";
	reg.in.ip_address = "192.168.1.10";
	reg.in.client_computer_name = "client7";
	reg.out.context_handle = &handle;
	cap.call(NDR_WITNESS_REGISTER, &reg);

	struct witness_RegisterEx regex = {};
	regex.in.version = WITNESS_V2;
	regex.in.net_name = "fileserver";
	regex.in.share_name = "projects";
	regex.in.ip_address = "192.168.1.10";
	regex.in.client_computer_name = "client7";
	regex.in.flags = WITNESS_REGISTER_IP_NOTIFICATION;
	regex.in.timeout = 120;
	regex.out.context_handle = &handle;
	cap.call(NDR_WITNESS_REGISTEREX, &regex);

	union witness_notifyResponse_message msg = {};
	msg.resource_change.type = WITNESS_RESOURCE_STATE_UNAVAILABLE;
	msg.resource_change.name = "projects";
	struct witness_notifyResponse resp = {WITNESS_NOTIFY_RESOURCE_CHANGE, 0, 1, &msg};
	struct witness_notifyResponse *presp = &resp;
	struct witness_AsyncNotify notify = {};
	notify.in.context_handle = handle;
	notify.out.response = &presp;
	cap.call(NDR_WITNESS_ASYNCNOTIFY, &notify);

	struct witness_UnRegister unreg = {};
	unreg.in.context_handle = handle;
	cap.call(NDR_WITNESS_UNREGISTER, &unreg);

	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want :
	     {"fileserver", "projects", "client7", "192.168.1.10", "GetInterfaceList", "AsyncNotify", "UnRegister"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}
