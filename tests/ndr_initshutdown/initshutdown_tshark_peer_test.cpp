// tshark's remote shutdown dissector reads the requests and replies we
// push for the three calls.
#include "ndr_initshutdown/initshutdown_util.h"

#include "common/dcerpc_capture.h"

using namespace initshutdown_test;

TEST(InitshutdownTshark, CallsDissect)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_initshutdown, 49200);
	uint16_t host = 0x5c;
	struct lsa_StringLarge msg = {0, 0, "going down"};
	struct initshutdown_Init init = {};
	init.in = {&host, &msg, 30, 1, 0};
	cap.call(NDR_INITSHUTDOWN_INIT, &init);
	struct initshutdown_Abort abort = {};
	abort.in.server = &host;
	cap.call(NDR_INITSHUTDOWN_ABORT, &abort);
	struct initshutdown_InitEx ex = {};
	ex.in = {nullptr, &msg, 45, 0, 1, 0x80020002};
	ex.out.result = WERR_ACCESS_DENIED;
	cap.call(NDR_INITSHUTDOWN_INITEX, &ex);
	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"going down", "Timeout: 30", "Timeout: 45", "Abort", "InitEx"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}
