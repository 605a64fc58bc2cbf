// tshark's spooler dissector reads the requests and reply buffers we push:
// a level-2 printer, a job, forms, ports, monitors, printer values and
// level-101 drivers, none of them malformed, and enumerations whose records
// share their strings.
#include "ndr_spoolss/spoolss_util.h"

#include "common/dcerpc_capture.h"

using namespace spoolss_test;

namespace {

TEST(SpoolssTshark, ReplyBuffersDissectWithoutMalformed)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_spoolss, 3378);
	struct policy_handle h = {};
	h.handle_type = 1;
	memset(&h.uuid, 0x42, sizeof(h.uuid));

	// GetPrinter level 2 with a device mode
	uint8_t extra[1];
	struct spoolss_DeviceMode dm = devmode(0, extra);
	const char *s[11] = {"\\\\srv", "\\\\srv\\lp", "lp",       "LPT1:", "Generic", "comment",
	                     "hall",    "sep",         "winprint", "RAW",   "p"};
	union spoolss_PrinterInfo pi;
	memset(&pi, 0, sizeof(pi));
	struct spoolss_PrinterInfo2 &r2 = pi.info2;
	const char **slots[] = {&r2.servername,     &r2.printername, &r2.sharename, &r2.portname,
	                         &r2.drivername,     &r2.comment,     &r2.location,  &r2.sepfile,
	                         &r2.printprocessor, &r2.datatype,    &r2.parameters};
	for (int i = 0; i < 11; i++) {
		*slots[i] = s[i];
	}
	r2.devmode = &dm;
	r2.priority = 1;
	std::vector<uint8_t> space(1024);
	DATA_BLOB buf = data_blob_const(space.data(), space.size());
	uint32_t needed = 600, count = 0;
	struct spoolss_GetPrinter gp = {};
	gp.in.handle = &h;
	gp.in.level = 2;
	gp.in.buffer = &buf;
	gp.in.offered = 1024;
	gp.out.info = &pi;
	gp.out.needed = &needed;
	cap.call(NDR_SPOOLSS_GETPRINTER, &gp);

	// GetJob level 1
	const char *pn = "lp", *doc = "report.txt", *user = "me";
	union spoolss_JobInfo ji;
	memset(&ji, 0, sizeof(ji));
	ji.info1.job_id = 7;
	ji.info1.printer_name = pn;
	ji.info1.document_name = doc;
	ji.info1.user_name = user;
	ji.info1.status = JOB_STATUS_PRINTING;
	ji.info1.submitted = {2014, 3, 1, 10, 12, 30, 5, 0};
	struct spoolss_GetJob gj = {};
	gj.in.handle = &h;
	gj.in.job_id = 7;
	gj.in.level = 1;
	gj.in.buffer = &buf;
	gj.in.offered = 1024;
	gj.out.info = &ji;
	gj.out.needed = &needed;
	cap.call(NDR_SPOOLSS_GETJOB, &gj);

	// EnumForms level 1: two forms
	const char *f1 = "A4", *f2 = "Letter";
	union spoolss_FormInfo forms[2];
	memset(forms, 0, sizeof(forms));
	forms[0].info1 = {SPOOLSS_FORM_BUILTIN, f1, {210000, 297000}, {0, 0, 210000, 297000}};
	forms[1].info1 = {SPOOLSS_FORM_BUILTIN, f2, {215900, 279400}, {0, 0, 215900, 279400}};
	union spoolss_FormInfo *pforms = forms;
	count = 2;
	struct spoolss_EnumForms ef = {};
	ef.in.handle = &h;
	ef.in.level = 1;
	ef.in.buffer = &buf;
	ef.in.offered = 1024;
	ef.out.count = &count;
	ef.out.info = &pforms;
	ef.out.needed = &needed;
	needed = ndr_size_spoolss_EnumForms_info(mem.ctx, 1, 2, forms);
	cap.call(NDR_SPOOLSS_ENUMFORMS, &ef);

	// EnumPorts level 2 (listed without its body dissected, as monitors)
	const char *port = "LPT1:", *mon = "Local Port", *desc = "Local Port";
	union spoolss_PortInfo ports[1];
	memset(ports, 0, sizeof(ports));
	ports[0].info2 = {port, mon, desc, SPOOLSS_PORT_TYPE_WRITE, 0};
	union spoolss_PortInfo *pports = ports;
	uint32_t pcount = 1;
	uint32_t pneeded = ndr_size_spoolss_EnumPorts_info(mem.ctx, 2, 1, ports);
	struct spoolss_EnumPorts eports = {};
	eports.in.servername = "srv";
	eports.in.level = 2;
	eports.in.buffer = &buf;
	eports.in.offered = 1024;
	eports.out.count = &pcount;
	eports.out.info = &pports;
	eports.out.needed = &pneeded;
	cap.call(NDR_SPOOLSS_ENUMPORTS, &eports);

	// EnumMonitors level 2 (tshark lists the call without dissecting its
	// body: it must still find nothing malformed)
	const char *mname = "Local Port", *env = "Windows x64", *dll = "localspl.dll";
	union spoolss_MonitorInfo mons[1];
	memset(mons, 0, sizeof(mons));
	mons[0].info2 = {mname, env, dll};
	union spoolss_MonitorInfo *pmons = mons;
	uint32_t mcount = 1, mneeded = ndr_size_spoolss_EnumMonitors_info(mem.ctx, 2, 1, mons);
	struct spoolss_EnumMonitors em = {};
	em.in.servername = "srv";
	em.in.level = 2;
	em.in.buffer = &buf;
	em.in.offered = 1024;
	em.out.count = &mcount;
	em.out.info = &pmons;
	em.out.needed = &mneeded;
	cap.call(NDR_SPOOLSS_ENUMMONITORS, &em);

	// EnumPrinterDataEx: a string and a dword
	const char *v1 = "ChangeID", *v2 = "Location";
	uint8_t d1[4] = {7, 0, 0, 0};
	uint8_t d2[] = {'h', 0, 'a', 0, 'l', 0, 'l', 0, 0, 0};
	DATA_BLOB b1 = data_blob_const(d1, sizeof(d1)), b2 = data_blob_const(d2, sizeof(d2));
	struct spoolss_PrinterEnumValues vals[2] = {{v1, 0, REG_DWORD, &b1, 0}, {v2, 0, REG_SZ, &b2, 0}};
	struct spoolss_PrinterEnumValues *pvals = vals;
	uint32_t vcount = 2, vneeded = ndr_size_spoolss_EnumPrinterDataEx_info(mem.ctx, 2, vals);
	struct spoolss_EnumPrinterDataEx ed = {};
	ed.in.handle = &h;
	ed.in.key_name = "PrinterDriverData";
	ed.in.offered = 512;
	ed.out.count = &vcount;
	ed.out.info = &pvals;
	ed.out.needed = &vneeded;
	cap.call(NDR_SPOOLSS_ENUMPRINTERDATAEX, &ed);

	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	for (const char *want : {"GetPrinter", "GetJob", "EnumForms", "EnumPorts", "EnumMonitors", "EnumPrinterDataEx",
	                         "winprint", "report.txt", "Letter", "ChangeID"}) {
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	}
}

// Driver info level 101 as EnumPrinterDrivers and GetPrinterDriver2 reply
// with it, from buffers of an even and of an odd size (the reverse layout
// then puts the file records at 0 and at 2 past a multiple of 4): tshark
// reads the records' names and finds nothing malformed.
TEST(SpoolssTshark, DriverLevel101Replies)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_spoolss, 3379);
	struct policy_handle h = {};
	h.handle_type = 1;
	memset(&h.uuid, 0x42, sizeof(h.uuid));
	// each entry has texts of its own: the reverse layout places a pointee
	// once per pointer
	struct texts {
		const char *fnames[3] = {"unidrv.dll", "unidrv.hlp", "pscript5.ntf"};
		const char *drv, *arch = "Windows x64", *mon = "Local Port", *dt = "RAW", *mfg = "Generic",
		                 *url = "http://print.example/", *hw = "generic_hw", *prov = "korvi";
		const char *prev[2] = {"Old Name", nullptr};
		const char **prevp = prev;
		struct spoolss_DriverFileInfo files[3] = {};
	} t[2];
	t[0].drv = "Generic Color";
	t[1].drv = "Generic Mono";
	union spoolss_DriverInfo di[2];
	memset(di, 0, sizeof(di));
	for (int i = 0; i < 2; i++) {
		for (int f = 0; f < 3; f++) {
			t[i].files[f].file_name = t[i].fnames[f];
			t[i].files[f].file_type = (enum spoolss_DriverFileType)(f + 1);
			t[i].files[f].file_version = 0x30000 + f;
		}
		struct spoolss_DriverInfo101 &d = di[i].info101;
		d.version = SPOOLSS_DRIVER_VERSION_200X;
		d.driver_name = t[i].drv;
		d.architecture = t[i].arch;
		d.file_info = t[i].files;
		d.file_count = 3 - i;
		d.monitor_name = t[i].mon;
		d.default_datatype = t[i].dt;
		d.previous_names = t[i].prevp;
		d.driver_date = 0x01d0000000000000ULL;
		d.driver_version = 0x000600010002ULL;
		d.manufacturer_name = t[i].mfg;
		d.manufacturer_url = t[i].url;
		d.hardware_id = t[i].hw;
		d.provider = t[i].prov;
	}
	for (uint32_t offered : {1024u, 1026u}) {
		std::vector<uint8_t> space(offered);
		DATA_BLOB buf = data_blob_const(space.data(), space.size());
		union spoolss_DriverInfo *pdi = di;
		uint32_t count = 2, needed = ndr_size_spoolss_EnumPrinterDrivers_info(mem.ctx, 101, 2, di);
		ASSERT_LE(needed, offered);
		struct spoolss_EnumPrinterDrivers ed = {};
		ed.in.server = "srv";
		ed.in.environment = "Windows x64";
		ed.in.level = 101;
		ed.in.buffer = &buf;
		ed.in.offered = offered;
		ed.out.count = &count;
		ed.out.info = &pdi;
		ed.out.needed = &needed;
		cap.call(NDR_SPOOLSS_ENUMPRINTERDRIVERS, &ed);

		uint32_t major = 3, minor = 0;
		struct spoolss_GetPrinterDriver2 gd = {};
		gd.in.handle = &h;
		gd.in.architecture = "Windows x64";
		gd.in.level = 101;
		gd.in.buffer = &buf;
		gd.in.offered = offered;
		gd.in.client_major_version = 3;
		gd.out.info = &di[1];
		gd.out.needed = &needed;
		gd.out.server_major_version = &major;
		gd.out.server_minor_version = &minor;
		cap.call(NDR_SPOOLSS_GETPRINTERDRIVER2, &gd);
	}
	// tshark's level-101 dissector reads the version, the name and the
	// environment, and leaves the rest as undecoded data
	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	size_t replies = 0;
	for (size_t at = 0; (at = out.find("Driver info level 101", at)) != std::string::npos; at++)
		replies++;
	EXPECT_EQ(replies, 4u) << out;
	for (const char *want :
	     {"Driver name: Generic Color", "Driver name: Generic Mono", "String: Windows x64", "Buffer size: 1026"})
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

// Enumeration replies whose records share their texts, as a server builds
// them: tshark must find every record's own strings behind its offsets.
TEST(SpoolssTshark, EnumerationRecordsSharingOneString)
{
	Mem mem;
	korvi::test::DcerpcCapture cap(mem.ctx, &ndr_table_spoolss, 3379);
	SharedTextReplies r(mem.ctx);
	cap.call(NDR_SPOOLSS_ENUMPRINTERDRIVERS, &r.ed);
	cap.call(NDR_SPOOLSS_ENUMJOBS, &r.ej);

	std::string out = cap.dissect();
	EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
	// the dissected lines that read exactly so
	auto lines = [&](const char *line) {
		std::string whole = std::string(" ") + line + "\n";
		size_t n = 0;
		for (size_t at = out.find(whole); at != std::string::npos; at = out.find(whole, at + 1)) {
			n++;
		}
		return n;
	};
	// each record's own strings, the shared ones in both records
	for (const char *want : {"Driver name: Generic / Text Only", "Driver name: HP LaserJet",
	                         "Document name: report.txt", "Document name: memo.txt"}) {
		EXPECT_EQ(lines(want), 1u) << want << "\n" << out;
	}
	for (const char *want : {"Environment name: Windows x64", "Monitor name: Local Port", "Default data type: RAW",
	                         "Printer name: lp", "Server name: \\\\srv", "User name: me"}) {
		EXPECT_EQ(lines(want), 2u) << want << "\n" << out;
	}
}

} // namespace
