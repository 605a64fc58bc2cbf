// tshark's server service dissector reads the requests and replies we
// push for the calls impacket's srvs module does not have or shapes
// otherwise: the character device and queue calls, the service bits, the
// transport add and delete, the two-step share deletion, the server
// setting and the reserved numbers.
#include "ndr_srvsvc/srvsvc_util.h"

#include "common/dcerpc_capture.h"

#include <cstring>

using namespace srvsvc_test;

namespace {

TEST(SrvsvcTshark, CallsDissectWithoutMalformed)
{
	Mem mem;
	HPOOL_CTX *m = mem.ctx;
	korvi::test::DcerpcCapture cap(m, &ndr_table_srvsvc, 4445);
	uint32_t total = 1, resume = 0, perr = 0;

	struct srvsvc_NetCharDevInfo1 d1 = {"LPT1", 2, "alice", 30};
	struct srvsvc_NetCharDevCtr1 dc1 = {1, &d1};
	struct srvsvc_NetCharDevInfoCtr dctr = {};
	dctr.level = 1;
	dctr.ctr.ctr1 = &dc1;
	struct srvsvc_NetCharDevEnum de = {};
	de.in.server_unc = "\\\\SRV";
	de.in.info_ctr = &dctr;
	de.in.max_buffer = 0xffffffff;
	de.in.resume_handle = &resume;
	de.out.info_ctr = &dctr;
	de.out.totalentries = &total;
	de.out.resume_handle = &resume;
	cap.call(0, &de);

	union srvsvc_NetCharDevInfo di;
	di.info1 = &d1;
	struct srvsvc_NetCharDevGetInfo dg = {};
	dg.in.device_name = "LPT1";
	dg.in.level = 1;
	dg.out.info = &di;
	cap.call(1, &dg);

	struct srvsvc_NetCharDevControl dcl = {};
	dcl.in.device_name = "LPT1";
	dcl.in.opcode = 2;
	cap.call(2, &dcl);

	struct srvsvc_NetCharDevQInfo1 q1 = {"Q1", 5, "LPT1 LPT2", 1, 0};
	struct srvsvc_NetCharDevQCtr1 qc1 = {1, &q1};
	struct srvsvc_NetCharDevQInfoCtr qctr = {};
	qctr.level = 1;
	qctr.ctr.ctr1 = &qc1;
	struct srvsvc_NetCharDevQEnum qe = {};
	qe.in.user = "alice";
	qe.in.info_ctr = &qctr;
	qe.in.max_buffer = 100;
	qe.out.info_ctr = &qctr;
	qe.out.totalentries = &total;
	cap.call(3, &qe);

	union srvsvc_NetCharDevQInfo qi;
	qi.info1 = &q1;
	struct srvsvc_NetCharDevQGetInfo qg = {};
	qg.in.queue_name = "Q1";
	qg.in.user = "alice";
	qg.in.level = 1;
	qg.out.info = &qi;
	cap.call(4, &qg);

	struct srvsvc_NetCharDevQSetInfo qs = {};
	qs.in.queue_name = "Q1";
	qs.in.level = 1;
	qs.in.info = qi;
	qs.in.parm_error = &perr;
	qs.out.parm_error = &perr;
	cap.call(5, &qs);

	struct srvsvc_NetCharDevQPurge qp = {};
	qp.in.queue_name = "Q1";
	cap.call(6, &qp);
	struct srvsvc_NetCharDevQPurgeSelf qps = {};
	qps.in.queue_name = "Q1";
	qps.in.computer_name = "\\\\PC";
	cap.call(7, &qps);

	struct srvsvc_NetSrvInfo1016 hidden = {1};
	union srvsvc_NetSrvInfo si;
	si.info1016 = &hidden;
	struct srvsvc_NetSrvSetInfo ss = {};
	ss.in.level = 1016;
	ss.in.info = &si;
	ss.in.parm_error = &perr;
	ss.out.parm_error = &perr;
	cap.call(22, &ss);

	uint8_t addr[4] = {10, 0, 0, 1};
	struct srvsvc_NetTransportAdd ta = {};
	ta.in.level = 1;
	ta.in.info.info1 = {1, "\\Device\\X", addr, 4, "0a000001", "WG"};
	cap.call(25, &ta);
	struct srvsvc_NetTransportInfo0 t0 = {1, "\\Device\\X", addr, 4, nullptr};
	struct srvsvc_NetTransportDel td = {};
	td.in.level = 0;
	td.in.info0 = &t0;
	cap.call(27, &td);

	struct srvsvc_NetSetServiceBits sb = {};
	sb.in.transport = "\\Device\\X";
	sb.in.servicebits = 0x3;
	sb.in.updateimmediately = 1;
	cap.call(29, &sb);
	struct srvsvc_NetServerSetServiceBitsEx sbx = {};
	sbx.in.emulated_server_unc = "ALIAS";
	sbx.in.servicebitsofinterest = 0xff;
	sbx.in.servicebits = 0x3;
	cap.call(42, &sbx);

	struct policy_handle hnd = {};
	hnd.handle_type = 1;
	memset(&hnd.uuid, 0x11, sizeof(hnd.uuid));
	struct srvsvc_NetShareDelStart dst = {};
	dst.in.share = "old";
	dst.out.hnd = &hnd;
	cap.call(37, &dst);
	struct srvsvc_NetShareDelCommit dcm = {};
	dcm.in.hnd = &hnd;
	dcm.out.hnd = nullptr;
	cap.call(38, &dcm);

	struct srvsvc_NETRPRNAMECANONICALIZE p34 = {};
	cap.call(34, &p34);
	for (uint32_t op = 43; op <= 53; op++) {
		void *r = calls.record(m, op);
		cap.call(op, r);
	}

	std::string out = cap.dissect();
	ASSERT_NE(out.find("SRVSVC"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"LPT1", "alice", "LPT1 LPT2", "\\\\PC", "\\Device\\X", "ALIAS", "WG"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
