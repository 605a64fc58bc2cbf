// tshark's service control dissector reads the requests and replies we
// push for the calls impacket's scmr module does not have or shapes
// otherwise: the service bits, the configuration change, the name
// look-ups, the A forms, the second configuration calls, the extended
// status and enumerations and the empty calls. tshark decodes the fields
// of a few of them only (the manager open among them); for the rest it
// checks the framing of every request and reply.
#include "ndr_svcctl/svcctl_util.h"

#include "common/dcerpc_capture.h"

#include <cstring>

using namespace svcctl_test;

namespace {

TEST(SvcctlTshark, CallsDissectWithoutMalformed)
{
	Mem mem;
	HPOOL_CTX *m = mem.ctx;
	korvi::test::DcerpcCapture cap(m, &ndr_table_svcctl, 4446);
	struct policy_handle h = handle(0x11);
	uint32_t zero = 0, len = 32, tag = 3;
	const char *dn = "Display Of Svc", *kn = "KeySvc", *grp = "GroupOne";

	struct svcctl_SetServiceStatus s7 = {};
	cap.call(7, &s7);
	struct svcctl_NotifyBootConfigStatus s9 = {};
	cap.call(9, &s9);

	for (uint32_t op : {10u, 22u}) {
		struct svcctl_SCSetServiceBitsW b = {};
		b.in.handle = &h;
		b.in.bits = 0x3;
		b.in.bitson = 1;
		cap.call(op, &b);
	}
	for (uint32_t op : {11u, 23u}) {
		struct svcctl_ChangeServiceConfigW c = {};
		c.in.handle = &h;
		c.in.type = 0x10;
		c.in.start_type = SVCCTL_AUTO_START;
		c.in.binary_path = "C:\\path\\svc.exe";
		c.in.display_name = "NewDisplay";
		c.out.tag_id = &tag;
		cap.call(op, &c);
	}
	for (uint32_t op : {20u, 21u, 32u, 33u}) {
		struct svcctl_GetServiceDisplayNameW g = {};
		g.in.handle = &h;
		g.in.service_name = "LookupSvc";
		g.in.display_name_length = &len;
		g.out.display_name = (op == 21 || op == 33) ? &kn : &dn;
		g.out.display_name_length = &len;
		cap.call(op, &g);
	}
	// the A form's names are UTF-16 here, where tshark reads 8-bit text:
	// only the W form goes through it
	struct svcctl_OpenSCManagerW oa = {};
	oa.in.MachineName = "MACHINEW";
	oa.in.DatabaseName = "ServicesActive";
	oa.in.access_mask = SC_RIGHT_MGR_CONNECT;
	oa.out.handle = &h;
	cap.call(15, &oa);
	struct svcctl_OpenServiceA os = {};
	os.in.scmanager_handle = &h;
	os.in.ServiceName = "ServiceA";
	os.in.access_mask = 4;
	os.out.handle = &h;
	cap.call(28, &os);
	uint8_t cfg[8] = {};
	struct svcctl_QueryServiceConfigA qa = {};
	qa.in.handle = &h;
	qa.in.offered = 8;
	qa.out.query = cfg;
	qa.out.needed = &zero;
	cap.call(29, &qa);

	for (uint32_t op : {34u, 35u, 43u}) {
		void *r = calls.record(m, op);
		cap.call(op, r);
	}
	uint8_t one = 1;
	for (uint32_t op : {36u, 37u}) {
		struct svcctl_ChangeServiceConfig2W c = {};
		c.in.handle = &h;
		c.in.info_level = 1;
		c.in.info = &one;
		cap.call(op, &c);
	}
	uint8_t buf[16] = {};
	struct svcctl_QueryServiceConfig2A q2 = {};
	q2.in.handle = &h;
	q2.in.info_level = SERVICE_CONFIG_DESCRIPTION;
	q2.in.offered = 16;
	q2.out.buffer = buf;
	q2.out.needed = &zero;
	cap.call(38, &q2);
	struct svcctl_QueryServiceStatusEx sx = {};
	sx.in.handle = &h;
	sx.in.offered = 16;
	sx.out.buffer = buf;
	sx.out.needed = &len;
	cap.call(40, &sx);
	const char *g41 = grp;
	struct EnumServicesStatusExA ea = {};
	ea.in.scmanager = &h;
	ea.in.type = 0x30;
	ea.in.state = SERVICE_STATE_ALL;
	ea.in.offered = 16;
	ea.out.services = buf;
	ea.out.needed = ea.out.service_returned = &zero;
	ea.out.group_name = &g41;
	cap.call(41, &ea);
	struct EnumServicesStatusExW ew = {};
	ew.in.scmanager = &h;
	ew.in.type = 0x30;
	ew.in.state = SERVICE_STATE_ALL;
	ew.in.offered = 16;
	ew.in.group_name = grp;
	ew.out.services = buf;
	ew.out.needed = ew.out.service_returned = &zero;
	cap.call(42, &ew);

	std::string out = cap.dissect();
	ASSERT_NE(out.find("SVCCTL"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"MACHINEW", "ServicesActive", "OpenSCManagerW", "QueryServiceStatusEx (40)",
	                         "EnumServicesStatusExW (42)", "ScSendTSMessage (43)"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
