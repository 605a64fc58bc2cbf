// Allocation failures over the spooler pulls and the pushes that allocate
// (sub-contexts, size measurements): every failing run ends in
// NDR_ERR_ALLOC with nothing left behind.
#include "ndr_spoolss/spoolss_util.h"

#include "common/ndr_alloc_fail.h"

#include <korvi/security.h>

using namespace spoolss_test;
using korvi::test::ndr_alloc_failures;
using korvi::test::pull_scratch;
using korvi::test::push_flags;

namespace {

TEST(SpoolssAllocFail, PrinterLevelTwoBuffer)
{
	Mem m;
	uint8_t extra[5];
	struct spoolss_DeviceMode dm = devmode(5, extra);
	struct dom_sid owner;
	ASSERT_TRUE(dom_sid_parse("S-1-5-32-544", &owner));
	struct security_acl dacl = {SECURITY_ACL_REVISION_NT4, 8, 0, nullptr};
	struct security_descriptor sd = {};
	sd.revision = SECURITY_DESCRIPTOR_REVISION_1;
	sd.owner_sid = &owner;
	sd.dacl = &dacl;
	const char *srv = "\\\\srv", *prn = "lp", *drv = "Generic";
	union spoolss_PrinterInfo u;
	memset(&u, 0, sizeof(u));
	u.info2.servername = srv;
	u.info2.printername = prn;
	u.info2.drivername = drv;
	u.info2.devmode = &dm;
	u.info2.secdesc = &sd;
	Bytes b = push_in_buffer(m.ctx, ndr_push_spoolss_PrinterInfo, &u, 2, 1024);
	ASSERT_EQ(b.size(), 1024u);
	DATA_BLOB wire = data_blob_const(b.data(), b.size());
	union spoolss_PrinterInfo back;
	auto pull2 = [](struct ndr_pull *ndr, int flags, union spoolss_PrinterInfo *r) {
		NDR_CHECK(ndr_pull_set_switch_value(ndr, r, 2));
		return ndr_pull_spoolss_PrinterInfo(ndr, flags, r);
	};
	size_t runs = ndr_alloc_failures([&](HPOOL_CTX *mem) { return pull_scratch(mem, wire, &back, pull2); },
	                                 [&](HPOOL_CTX *) {
		                                 ASSERT_NE(back.info2.devmode, nullptr);
		                                 EXPECT_STREQ(back.info2.devmode->formname, "Letter");
		                                 ASSERT_NE(back.info2.secdesc, nullptr);
		                                 EXPECT_STREQ(back.info2.drivername, "Generic");
	                                 });
	EXPECT_GT(runs, 5u);
	runs = ndr_alloc_failures([&](HPOOL_CTX *mem) {
		enum ndr_err_code err;
		Bytes again = push_in_buffer(mem, ndr_push_spoolss_PrinterInfo, &u, 2, 1024, &err);
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(again, b);
		}
		return err;
	});
	EXPECT_GT(runs, 0u);
}

TEST(SpoolssAllocFail, ContainersAndLists)
{
	Mem m;
	uint8_t extra[3];
	struct spoolss_DeviceMode dm = devmode(3, extra);
	struct spoolss_DevmodeContainer dc = {0, &dm};
	DATA_BLOB w;
	ASSERT_EQ(push_flags(m.ctx, &dc, ndr_push_spoolss_DevmodeContainer, 0, &w), NDR_ERR_SUCCESS);
	struct spoolss_DevmodeContainer dback;
	EXPECT_GT(ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          return pull_scratch(mem, w, &dback, ndr_pull_spoolss_DevmodeContainer);
	          }),
	          2u);
	EXPECT_GT(ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          DATA_BLOB out;
		          return push_flags(mem, &dc, ndr_push_spoolss_DevmodeContainer, 0, &out);
	          }),
	          0u);

	const char *names[] = {"a", "bc", "def", nullptr};
	struct spoolss_StringArray sa = {0, names};
	ASSERT_EQ(push_flags(m.ctx, &sa, ndr_push_spoolss_StringArray, 0, &w), NDR_ERR_SUCCESS);
	// the count is measured by a push of its own: a measurement that ran
	// out of memory fails the push instead of sending a wrong count
	EXPECT_GT(ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          DATA_BLOB out;
		          enum ndr_err_code err = push_flags(mem, &sa, ndr_push_spoolss_StringArray, 0, &out);
		          if (err == NDR_ERR_SUCCESS) {
			          EXPECT_EQ(Bytes(out.data, out.data + out.length), Bytes(w.data, w.data + w.length));
		          }
		          return err;
	          }),
	          1u);
	struct spoolss_StringArray sback;
	EXPECT_GT(ndr_alloc_failures(
	                  [&](HPOOL_CTX *mem) { return pull_scratch(mem, w, &sback, ndr_pull_spoolss_StringArray); },
	                  [&](HPOOL_CTX *) { EXPECT_STREQ(sback.string[2], "def"); }),
	          2u);

	const char *doc = "doc", *user = "u";
	struct spoolss_SetJobInfo2 j2 = {};
	j2.document_name = doc;
	j2.user_name = user;
	struct spoolss_JobInfoContainer jc = {2, {}};
	jc.info.info2 = &j2;
	ASSERT_EQ(push_flags(m.ctx, &jc, ndr_push_spoolss_JobInfoContainer, 0, &w), NDR_ERR_SUCCESS);
	struct spoolss_JobInfoContainer jback;
	EXPECT_GT(
	        ndr_alloc_failures(
	                [&](HPOOL_CTX *mem) { return pull_scratch(mem, w, &jback, ndr_pull_spoolss_JobInfoContainer); },
	                [&](HPOOL_CTX *) { EXPECT_STREQ(jback.info.info2->document_name, "doc"); }),
	        2u);

	const char *guid = "{g}";
	struct spoolss_SetPrinterInfo7 p7 = {guid, DSPRINT_PUBLISH};
	struct spoolss_SetPrinterInfoCtr pc = {7, {}};
	pc.info.info7 = &p7;
	ASSERT_EQ(push_flags(m.ctx, &pc, ndr_push_spoolss_SetPrinterInfoCtr, 0, &w), NDR_ERR_SUCCESS);
	struct spoolss_SetPrinterInfoCtr pback;
	EXPECT_GT(ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          return pull_scratch(mem, w, &pback, ndr_pull_spoolss_SetPrinterInfoCtr);
	          }),
	          1u);
}

} // namespace
