// impacket's print spooler records (rprn and the asynchronous par) as the
// independent reader of what we push and writer of what we pull: opening
// and closing printers, enumeration requests and level-2 reply buffers,
// device-mode and driver containers, notification options.
#include "ndr_spoolss/spoolss_util.h"

#include <korvi/security.h>

#include <cstdio>

using namespace spoolss_test;

namespace {

std::string run(const std::string &args)
{
	std::string cmd = "/usr/bin/python3 " KORVI_SOURCE_DIR "/tests/ndr_spoolss/impacket_rprn.py " + args + " 2>&1";
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr) {
		return out;
	}
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
		out.append(buf, n);
	}
	pclose(p);
	while (!out.empty() && out.back() == '\n') {
		out.pop_back();
	}
	return out;
}

std::string decode(const char *kind, const Bytes &b)
{
	return run(std::string("decode ") + kind + " " + to_hex(b));
}

Bytes encode(const char *kind)
{
	return hex(run(std::string("encode ") + kind).c_str());
}

struct policy_handle example_handle()
{
	struct policy_handle h = {};
	h.handle_type = 0x04030201;
	uint8_t *u = (uint8_t *)&h.uuid;
	for (int i = 0; i < 16; i++) {
		u[i] = (uint8_t)(5 + i);
	}
	return h;
}

const char *kHandleHex = "0102030405060708090a0b0c0d0e0f1011121314";

TEST(SpoolssImpacket, ImpacketReadsOurRequests)
{
	Mem m;
	uint8_t extra[1];
	struct spoolss_DeviceMode dm = devmode(0, extra);
	struct spoolss_UserLevel1 u1 = {28,
	                                "ws",
	                                "me",
	                                7601,
	                                SPOOLSS_MAJOR_VERSION_2008_VISTA,
	                                SPOOLSS_MINOR_VERSION_XP,
	                                PROCESSOR_ARCHITECTURE_AMD64};
	struct spoolss_OpenPrinterEx op = {};
	op.in.printername = "\\\\srv\\lp";
	op.in.devmode_ctr.devmode = &dm;
	op.in.access_mask = PRINTER_ACCESS_USE;
	op.in.userlevel_ctr.level = 1;
	op.in.userlevel_ctr.user_info.level1 = &u1;
	Bytes b = push_call(m.ctx, ndr_push_spoolss_OpenPrinterEx, &op, NDR_IN);
	const char *want =
	        "name=\\\\srv\\lp type=- dm=220:Printer access=0x8 level=1 client=ws user=me build=7601 arch=9";
	EXPECT_EQ(decode("openprinterex", b), want);
	// the asynchronous interface opens with the same body
	EXPECT_EQ(decode("par_openprinter", b), want);

	struct policy_handle h = example_handle();
	struct spoolss_ClosePrinter cp = {};
	cp.in.handle = &h;
	cp.out.handle = &h;
	EXPECT_EQ(decode("closeprinter", push_call(m.ctx, ndr_push_spoolss_ClosePrinter, &cp, NDR_IN)),
	          "handle=" + to_hex(push(m.ctx, ndr_push_policy_handle, &h)));
	EXPECT_EQ(decode("closeprinter_rep", push_call(m.ctx, ndr_push_spoolss_ClosePrinter, &cp, NDR_OUT)),
	          "handle=" + to_hex(push(m.ctx, ndr_push_policy_handle, &h)) + " err=0");

	std::vector<uint8_t> space(256);
	DATA_BLOB buf = data_blob_const(space.data(), space.size());
	struct spoolss_EnumPrinters ep = {};
	ep.in.flags = PRINTER_ENUM_LOCAL;
	ep.in.server = "srv";
	ep.in.level = 2;
	ep.in.buffer = &buf;
	ep.in.offered = 256;
	EXPECT_EQ(decode("enumprinters", push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &ep, NDR_IN)),
	          "flags=0x2 name=srv level=2 offered=256");

	const char *names[] = {"Generic", "Windows x64", "a.dll", "b.gpd", "c.dll"};
	struct spoolss_AddDriverInfo2 d2 = {
	        SPOOLSS_DRIVER_VERSION_200X, names[0], names[1], names[2], names[3], names[4]};
	struct spoolss_AddPrinterDriverEx ad = {};
	ad.in.servername = "srv";
	ad.in.info_ctr = (struct spoolss_AddDriverInfoCtr *)hpool_zero(m.ctx, struct spoolss_AddDriverInfoCtr);
	ad.in.info_ctr->level = 2;
	ad.in.info_ctr->info.info2 = &d2;
	ad.in.flags = APD_COPY_NEW_FILES;
	EXPECT_EQ(decode("adddriver", push_call(m.ctx, ndr_push_spoolss_AddPrinterDriverEx, &ad, NDR_IN)),
	          "server=srv level=2 version=3 name=Generic env=Windows x64 path=a.dll data=b.gpd config=c.dll "
	          "flags=0x8");

	uint16_t fields[2] = {JOB_NOTIFY_FIELD_STATUS, JOB_NOTIFY_FIELD_DOCUMENT};
	struct spoolss_NotifyOptionType t = {JOB_NOTIFY_TYPE, 0, 0, 0, 2, (union spoolss_Field *)fields};
	struct spoolss_NotifyOption opt = {2, 0, 1, &t};
	struct spoolss_RemoteFindFirstPrinterChangeNotifyEx ff = {};
	ff.in.handle = &h;
	ff.in.flags = PRINTER_CHANGE_ADD_JOB;
	ff.in.local_machine = "\\\\ws";
	ff.in.printer_local = 7;
	ff.in.notify_options = &opt;
	EXPECT_EQ(
	        decode("notify", push_call(m.ctx, ndr_push_spoolss_RemoteFindFirstPrinterChangeNotifyEx, &ff, NDR_IN)),
	        "flags=0x100 options=0 machine=\\\\ws local=7 version=2 count=1 types=1:10,13");
}

TEST(SpoolssImpacket, ImpacketReadsOurReplyBuffers)
{
	Mem m;
	uint8_t extra[1];
	struct spoolss_DeviceMode dm = devmode(0, extra);
	struct dom_sid owner;
	ASSERT_TRUE(dom_sid_parse("S-1-5-32-544", &owner));
	struct security_descriptor sd = {};
	sd.revision = SECURITY_DESCRIPTOR_REVISION_1;
	sd.owner_sid = &owner;
	const char *s[11] = {"\\\\srv", "\\\\srv\\lp", "lp",       "LPT1:", "Generic", "c",
	                     "l",       "sep",         "winprint", "RAW",   "p"};
	union spoolss_PrinterInfo p;
	memset(&p, 0, sizeof(p));
	struct spoolss_PrinterInfo2 &r2 = p.info2;
	const char **slots[] = {&r2.servername,     &r2.printername, &r2.sharename, &r2.portname,
	                         &r2.drivername,     &r2.comment,     &r2.location,  &r2.sepfile,
	                         &r2.printprocessor, &r2.datatype,    &r2.parameters};
	for (int i = 0; i < 11; i++) {
		*slots[i] = s[i];
	}
	r2.devmode = &dm;
	r2.secdesc = &sd;
	r2.priority = 5;
	r2.status = PRINTER_STATUS_PAUSED;
	std::vector<uint8_t> space(1024);
	DATA_BLOB buf = data_blob_const(space.data(), space.size());
	uint32_t count = 1, needed = ndr_size_spoolss_EnumPrinters_info(m.ctx, 2, 1, &p);
	union spoolss_PrinterInfo *pp = &p;
	struct spoolss_EnumPrinters ep = {};
	ep.in.level = 2;
	ep.in.buffer = &buf;
	ep.in.offered = 1024;
	ep.out.count = &count;
	ep.out.needed = &needed;
	ep.out.info = &pp;
	Bytes rep = push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &ep, NDR_OUT);
	EXPECT_EQ(decode("enumprinters_rep", rep),
	          "needed=" + std::to_string(needed) +
	                  " count=1 err=0 len=1024 \\\\srv,\\\\srv\\lp,lp,LPT1:,Generic,c,l,sep,winprint,RAW,p "
	                  "dm=Printer sd=1 "
	                  "prio=5 status=0x1");

	const char *dn = "Generic", *env = "Windows x64", *dp = "a.dll", *df = "b.gpd", *cf = "c.dll";
	union spoolss_DriverInfo d;
	memset(&d, 0, sizeof(d));
	d.info2 = {SPOOLSS_DRIVER_VERSION_200X, dn, env, dp, df, cf};
	union spoolss_DriverInfo *pd = &d;
	struct spoolss_EnumPrinterDrivers ed = {};
	ed.in.level = 2;
	std::vector<uint8_t> dspace(256);
	DATA_BLOB dbuf = data_blob_const(dspace.data(), dspace.size());
	ed.in.buffer = &dbuf;
	ed.in.offered = 256;
	needed = ndr_size_spoolss_EnumPrinterDrivers_info(m.ctx, 2, 1, &d);
	ed.out.count = &count;
	ed.out.needed = &needed;
	ed.out.info = &pd;
	EXPECT_EQ(decode("enumdrivers_rep", push_call(m.ctx, ndr_push_spoolss_EnumPrinterDrivers, &ed, NDR_OUT)),
	          "needed=" + std::to_string(needed) +
	                  " count=1 err=0 len=256 3:Generic,Windows x64,a.dll,b.gpd,c.dll");
}

TEST(SpoolssImpacket, WePullWhatImpacketPacks)
{
	Mem m;
	for (const char *kind : {"openprinterex", "par_openprinter"}) {
		struct spoolss_OpenPrinterEx op = {};
		ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_OpenPrinterEx, encode(kind), &op, NDR_IN), NDR_ERR_SUCCESS)
		        << kind;
		EXPECT_STREQ(op.in.printername, "\\\\srv\\lp");
		EXPECT_STREQ(op.in.datatype, "RAW");
		ASSERT_NE(op.in.devmode_ctr.devmode, nullptr);
		EXPECT_EQ(op.in.devmode_ctr._ndr_size, 220u);
		EXPECT_STREQ(op.in.devmode_ctr.devmode->devicename, "dev");
		EXPECT_STREQ(op.in.devmode_ctr.devmode->formname, "A4");
		EXPECT_EQ(op.in.access_mask, (uint32_t)PRINTER_ACCESS_USE);
		ASSERT_EQ(op.in.userlevel_ctr.level, 1u);
		EXPECT_STREQ(op.in.userlevel_ctr.user_info.level1->user, "me");
		EXPECT_EQ(op.in.userlevel_ctr.user_info.level1->processor, PROCESSOR_ARCHITECTURE_AMD64);
	}

	struct spoolss_ClosePrinter cp = {};
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_ClosePrinter, encode("closeprinter"), &cp, NDR_IN),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_policy_handle, cp.in.handle)), kHandleHex);

	for (const char *kind : {"enumprinters", "par_enumprinters"}) {
		struct spoolss_EnumPrinters ep = {};
		ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinters, encode(kind), &ep, NDR_IN), NDR_ERR_SUCCESS)
		        << kind;
		EXPECT_EQ(ep.in.flags, (uint32_t)(PRINTER_ENUM_LOCAL | PRINTER_ENUM_SHARED));
		EXPECT_STREQ(ep.in.server, "srv");
		EXPECT_EQ(ep.in.level, 2u);
		ASSERT_NE(ep.in.buffer, nullptr);
		EXPECT_EQ(ep.in.offered, 16u);
	}

	// the reply buffer impacket carries: our pull splits it into entries
	struct spoolss_EnumPrinters ep = {};
	ep.in.level = 2;
	ep.in.offered = 512;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinters, encode("enumprinters_rep"), &ep, NDR_OUT,
	                    NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(*ep.out.count, 1u);
	ASSERT_NE(*ep.out.info, nullptr);
	const struct spoolss_PrinterInfo2 &p2 = (*ep.out.info)[0].info2;
	EXPECT_STREQ(p2.printername, "\\\\srv\\lp");
	EXPECT_STREQ(p2.printprocessor, "winprint");
	ASSERT_NE(p2.devmode, nullptr);
	EXPECT_STREQ(p2.devmode->devicename, "dev");
	EXPECT_EQ(p2.secdesc, nullptr);
	EXPECT_EQ(p2.attributes, (uint32_t)PRINTER_ATTRIBUTE_SHARED);
	EXPECT_EQ(p2.averageppm, 3u);

	struct spoolss_EnumPrinterDrivers ed = {};
	ed.in.level = 2;
	ed.in.offered = 256;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinterDrivers, encode("enumdrivers_rep"), &ed, NDR_OUT,
	                    NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(*ed.out.info, nullptr);
	EXPECT_STREQ((*ed.out.info)[0].info2.config_file, "c.dll");
	EXPECT_EQ((*ed.out.info)[0].info2.version, SPOOLSS_DRIVER_VERSION_200X);

	struct spoolss_AddPrinterDriverEx ad = {};
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_AddPrinterDriverEx, encode("adddriver"), &ad, NDR_IN),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(ad.in.info_ctr->level, 2u);
	EXPECT_STREQ(ad.in.info_ctr->info.info2->data_file, "b.gpd");
	EXPECT_EQ(ad.in.flags, (uint32_t)APD_COPY_NEW_FILES);

	struct spoolss_RemoteFindFirstPrinterChangeNotifyEx ff = {};
	ASSERT_EQ(
	        pull_call(m.ctx, ndr_pull_spoolss_RemoteFindFirstPrinterChangeNotifyEx, encode("notify"), &ff, NDR_IN),
	        NDR_ERR_SUCCESS);
	ASSERT_NE(ff.in.notify_options, nullptr);
	ASSERT_EQ(ff.in.notify_options->count, 1u);
	EXPECT_EQ(ff.in.notify_options->types[0].type, JOB_NOTIFY_TYPE);
	EXPECT_EQ(ff.in.notify_options->types[0].fields[1].field, JOB_NOTIFY_FIELD_DOCUMENT);
	EXPECT_STREQ(ff.in.local_machine, "\\\\ws");
}

} // namespace
