// tshark's workstation-service dissector reads the requests and replies we
// push for the calls impacket has no form of: user information, transport
// deletion, message sending, logon domain names, the old join, unjoin,
// rename and validation forms and the joinable OU list.
#include "ndr_wkssvc/wkssvc_util.h"

#include "common/dcerpc_capture.h"

using namespace wkssvc_test;

namespace {

struct Capture : korvi::test::DcerpcCapture {
	explicit Capture(HPOOL_CTX *mem) : DcerpcCapture(mem, &ndr_table_wkssvc, 3344) {}
};

} // namespace

TEST(WkssvcTshark, CallsImpacketLacksDissectWithoutMalformed)
{
	Mem mem;
	Capture cap(mem.ctx);

	struct wkssvc_NetrWkstaUserInfo1 ui1 = {"alice", "EXAMPLE", "OTHERDOM", "DC1"};
	union wkssvc_NetrWkstaUserInfo ui;
	ui.info1 = &ui1;
	struct wkssvc_NetrWkstaUserGetInfo ug = {};
	ug.in.level = 1;
	ug.out.info = &ui;
	cap.call(3, &ug);

	uint32_t parm = 0;
	struct wkssvc_NetrWkstaUserSetInfo us = {};
	us.in.level = 1;
	us.in.info = &ui;
	us.in.parm_err = &parm;
	us.out.parm_err = &parm;
	cap.call(4, &us);

	struct wkssvc_NetrWkstaTransportDel td = {};
	td.in.server_name = "SERVER7";
	td.in.transport_name = "NetBT_Tcpip";
	td.in.unknown3 = 3;
	cap.call(7, &td);

	uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
	struct wkssvc_NetrMessageBufferSend mb = {};
	mb.in.message_name = "RECEIVER";
	mb.in.message_sender_name = "SENDER";
	mb.in.message_buffer = msg;
	mb.in.message_size = 5;
	cap.call(12, &mb);

	struct wkssvc_NetrLogonDomainNameAdd la = {};
	la.in.domain_name = "LOGONDOM";
	cap.call(14, &la);

	struct wkssvc_NetrJoinDomain jd = {};
	jd.in.domain_name = "JOINDOM";
	jd.in.account_ou = "OU=Machines";
	jd.in.Account = "joiner";
	jd.in.join_flags = WKSSVC_JOIN_FLAGS_JOIN_TYPE | WKSSVC_JOIN_FLAGS_ACCOUNT_CREATE;
	cap.call(16, &jd);

	struct wkssvc_NetrUnjoinDomain uj = {};
	uj.in.Account = "leaver";
	uj.in.unjoin_flags = WKSSVC_JOIN_FLAGS_ACCOUNT_DELETE;
	cap.call(17, &uj);

	struct wkssvc_NetrRenameMachineInDomain rn = {};
	rn.in.NewMachineName = "NEWNAME";
	rn.in.RenameOptions = WKSSVC_JOIN_FLAGS_ACCOUNT_CREATE;
	cap.call(18, &rn);

	struct wkssvc_NetrValidateName vn = {};
	vn.in.name = "CANDIDATE";
	vn.in.name_type = NetSetupDomain;
	cap.call(19, &vn);

	uint32_t num = 2;
	const char *ous[2] = {"OU=first", "OU=second"};
	const char **ou_list = ous;
	struct wkssvc_NetrGetJoinableOus jo = {};
	jo.in.domain_name = "OUDOM";
	jo.in.num_ous = &num;
	jo.out.num_ous = &num;
	jo.out.ous = &ou_list;
	// the reply's list is a pointer to a pointer to the array: tshark's
	// dissector reads no id for the inner pointer, so only the request
	cap.call(21, &jo, false);

	std::string out = cap.dissect();
	ASSERT_NE(out.find("WKSSVC"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"alice", "OTHERDOM", "SERVER7", "NetBT_Tcpip", "RECEIVER", "SENDER", "LOGONDOM",
	                         "JOINDOM", "OU=Machines", "joiner", "leaver", "NEWNAME", "CANDIDATE", "OUDOM"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}
