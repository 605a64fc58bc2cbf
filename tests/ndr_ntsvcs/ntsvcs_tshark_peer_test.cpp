// tshark's Plug and Play dissector reads the requests and replies we push
// for the calls with members and a few result-only ones, with no
// malformed packet among them. It names the operations but leaves their
// stubs undecoded, so this checks the framing and the opnums.
#include "ndr_gen/ndr_calls.h"

#include "common/dcerpc_capture.h"

#include <korvi/gen/ndr_ntsvcs.h>

using namespace ndrgen_test;

namespace {

TEST(NtsvcsTshark, CallsDissectWithoutMalformed)
{
	Mem mem;
	HPOOL_CTX *m = mem.ctx;
	korvi::test::DcerpcCapture cap(m, &ndr_table_ntsvcs, 4447);
	uint16_t version = 0x0400, veto = 2;
	uint32_t len = 6, size = 12, pf = 1;
	enum winreg_Type type = REG_SZ;
	uint16_t units[6] = {'R', 'O', 'O', 'T', 0, 0};
	uint8_t bytes[12] = {'N', 0, 'a', 0, 'm', 0, 'e', 0, 0, 0, 0, 0};

	struct PNP_GetVersion v = {};
	v.out.version = &version;
	cap.call(2, &v);

	struct PNP_ValidateDeviceInstance vi = {};
	vi.in.devicepath = "ROOT\\LEGACY_X\\0000";
	vi.in.flags = 1;
	cap.call(6, &vi);

	struct PNP_GetDeviceList dl = {};
	dl.in.filter = "ROOT";
	dl.in.length = dl.out.length = &len;
	dl.in.flags = CM_GETIDLIST_FILTER_ENUMERATOR;
	dl.out.buffer = units;
	cap.call(10, &dl);

	struct PNP_GetDeviceListSize ds = {};
	ds.in.devicename = "ROOT";
	ds.in.flags = CM_GETIDLIST_FILTER_SERVICE;
	ds.out.size = &len;
	cap.call(11, &ds);

	struct PNP_GetDeviceRegProp rp = {};
	rp.in.devicepath = "ROOT\\LEGACY_X\\0000";
	rp.in.property = 1;
	rp.in.reg_data_type = rp.out.reg_data_type = &type;
	rp.in.buffer_size = rp.out.buffer_size = &size;
	rp.in.needed = rp.out.needed = &size;
	rp.out.buffer = bytes;
	cap.call(13, &rp);

	const char *name = "Veto";
	struct PNP_HwProfFlags hf = {};
	hf.in.action = 1;
	hf.in.devicepath = "ROOT\\LEGACY_X\\0000";
	hf.in.profile_flags = hf.out.profile_flags = &pf;
	hf.in.veto_type = hf.out.veto_type = &veto;
	hf.in.name_length = 260;
	hf.out.unknown5a = &name;
	cap.call(40, &hf);

	struct PNP_HwProfInfo info = {};
	info.profile_handle = 1;
	info.friendly_name[0] = 'P';
	struct PNP_GetHwProfInfo hi = {};
	hi.in.idx = 0;
	hi.in.info = hi.out.info = &info;
	hi.in.size = 168;
	cap.call(41, &hi);

	for (uint32_t op : {0u, 1u, 3u, 64u}) {
		WERROR result = WERR_OK;
		cap.call(op, &result);
	}

	std::string out = cap.dissect();
	ASSERT_NE(out.find("PNP"), std::string::npos) << out;
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want :
	     {"PNP_GetVersion (2)", "PNP_ValidateDeviceInstance (6)", "PNP_GetDeviceRegProp (13)",
	      "PNP_HwProfFlags (40)", "PNP_GetHwProfInfo (41)", "PNP_GetServerSideDeviceInstallFlags (64)"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

} // namespace
