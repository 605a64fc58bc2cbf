// tshark's metadata search dissector reads the requests and replies we
// push for open, unknown1 and close. The dissector decodes the contents
// of the cmd blobs as a search query, which the opaque bytes of a test
// are not, so cmd is checked by its wire vectors only.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_mdssvc.h>

#include "common/dcerpc_capture.h"

using namespace ndrgen_test;

TEST(MdssvcTshark, CallsDissect)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_mdssvc, 49231);
	struct policy_handle handle = {};
	handle.uuid = example_guid();
	uint32_t dev = 7, u2 = 0x17, u3 = 0, status = 0, flags = 0x6b000001, u7 = 0;

	struct mdssvc_open open = {};
	open.in.device_id = &dev;
	open.in.unkn2 = &u2;
	open.in.unkn3 = &u3;
	open.in.share_mount_path = "/srv/projects";
	open.in.share_name = "projects";
	open.out.device_id = &dev;
	open.out.unkn2 = &u2;
	open.out.unkn3 = &u3;
	open.out.share_path = "/srv/projects/docs";
	open.out.handle = &handle;
	cap.call(NDR_MDSSVC_OPEN, &open);

	struct mdssvc_unknown1 u1 = {};
	u1.in.handle = handle;
	u1.in.device_id = dev;
	u1.in.uid = 1000;
	u1.in.gid = 1000;
	u1.out.status = &status;
	u1.out.flags = &flags;
	u1.out.unkn7 = &u7;
	cap.call(NDR_MDSSVC_UNKNOWN1, &u1);

	struct mdssvc_close close = {};
	close.in.in_handle = handle;
	close.in.device_id = dev;
	close.out.out_handle = &handle;
	close.out.status = &status;
	cap.call(NDR_MDSSVC_CLOSE, &close);

	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"/srv/projects", "projects", "/srv/projects/docs", "unknown1"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}
