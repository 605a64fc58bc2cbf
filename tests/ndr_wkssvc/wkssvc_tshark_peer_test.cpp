// tshark's workstation-service dissector reads the requests and replies we
// push for the calls impacket has no form of: user information, transport
// deletion, message sending, logon domain names, the old join, unjoin,
// rename and validation forms and the joinable OU list.
#include "ndr_wkssvc/wkssvc_util.h"

#include "common/command.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

#include <korvi/rpc_client.h>

using namespace wkssvc_test;

namespace {

std::string str(const DATA_BLOB &b)
{
	return std::string((const char *)b.data, b.length);
}

// One bound connection to port 3344 and the calls pushed over it.
class Capture {
public:
	explicit Capture(HPOOL_CTX *mem) : mem_(mem), pcap_(40002, 3344)
	{
		struct ndr_syntax_id transfer = ndr_transfer_syntax_ndr;
		struct dcerpc_ctx_list ctx = {};
		ctx.num_transfer_syntaxes = 1;
		ctx.abstract_syntax = ndr_table_wkssvc.syntax_id;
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
		a.bind_ack.secondary_address = "3344";
		a.bind_ack.num_results = 1;
		a.bind_ack.ctx_list = &ack_ctx;
		EXPECT_TRUE(NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem, DCERPC_PKT_BIND_ACK, 3, 0, 1, &a, &b)));
		pcap_.add(false, str(b));
	}

	void call(uint32_t opnum, const void *r, bool reply = true)
	{
		call_id_++;
		enum ndr_err_code err;
		Bytes in = wpush(mem_, opnum, NDR_IN, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << wrow(opnum)->name;
		Bytes out = wpush(mem_, opnum, NDR_OUT, r, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << wrow(opnum)->name;
		union dcerpc_payload q = {};
		q.request.alloc_hint = (uint32_t)in.size();
		q.request.opnum = (uint16_t)opnum;
		q.request.stub_and_verifier = data_blob_const(in.data(), in.size());
		DATA_BLOB b;
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_REQUEST, 3, 0, call_id_, &q, &b)));
		pcap_.add(true, str(b));
		if (!reply) {
			return;
		}
		union dcerpc_payload p = {};
		p.response.alloc_hint = (uint32_t)out.size();
		p.response.stub_and_verifier = data_blob_const(out.data(), out.size());
		ASSERT_TRUE(
		        NT_STATUS_IS_OK(dcerpc_push_ncacn_packet(mem_, DCERPC_PKT_RESPONSE, 3, 0, call_id_, &p, &b)));
		pcap_.add(false, str(b));
	}

	std::string dissect()
	{
		korvi::test::temp_dir dir("wkssvc-tshark");
		std::string path = dir.file("wkssvc.pcap");
		EXPECT_TRUE(pcap_.write(path));
		return korvi::test::command_output("tshark -r " + path + " -d tcp.port==3344,dcerpc -V 2>&1");
	}

private:
	HPOOL_CTX *mem_;
	korvi::test::pcap_writer pcap_;
	uint32_t call_id_ = 1;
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
