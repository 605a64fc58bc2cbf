// The spooler's calls: the interface table and its placeholder rows, the
// buffer-and-subcontext replies, the enumeration calls that build and
// split their byte strings, and prints that keep secrets out.
#include "ndr_spoolss/spoolss_util.h"

#include "common/ndr_alloc_fail.h"

#include <korvi/status.h>

using namespace spoolss_test;

namespace {

bool has(const std::string &text, const char *needle)
{
	return text.find(needle) != std::string::npos;
}

const struct ndr_interface_call &row(uint32_t opnum)
{
	return ndr_table_spoolss.calls[opnum];
}

// A call record pushed through its table row.
Bytes push_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	enum ndr_err_code e = row(opnum).ndr_push(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

enum ndr_err_code pull_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, void *r, uint32_t ctx_flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	return row(opnum).ndr_pull(ndr, flags, r);
}

std::string print_row(HPOOL_CTX *mem, uint32_t opnum, int flags, const void *r)
{
	struct ndr_print *p = nullptr;
	(void)p;
	char *s = ndr_print_function_string(mem, row(opnum).ndr_print, "r", flags, r);
	return s ? std::string(s) : std::string();
}

TEST(SpoolssCalls, TableAndPlaceholders)
{
	Mem m;
	const struct ndr_interface_table *t = ndr_table_by_name("spoolss");
	ASSERT_EQ(t, &ndr_table_spoolss);
	EXPECT_EQ(t->num_calls, 114u);
	EXPECT_STREQ(t->helpstring, "Spooler SubSystem");
	EXPECT_EQ(t->syntax_id.if_version, 1u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\spoolss]");
	EXPECT_EQ(ndr_interface_num_calls(&t->syntax_id.uuid, 1), 114u);
	EXPECT_EQ(ndr_interface_num_calls(&t->syntax_id.uuid, 0x00010001), 0xFFFFFFFFu);
	EXPECT_STREQ(ndr_interface_name(&t->syntax_id.uuid, 1), "spoolss");
	EXPECT_EQ(ndr_table_by_syntax(&t->syntax_id), t);
	uint32_t rows = 0;
	while (t->calls[rows].name != nullptr) {
		const struct ndr_interface_call &c = t->calls[rows];
		EXPECT_NE(c.ndr_push, nullptr);
		EXPECT_NE(c.ndr_pull, nullptr);
		EXPECT_NE(c.ndr_print, nullptr);
		EXPECT_EQ(c.in_pipes.num_pipes, 0u);
		rows++;
	}
	EXPECT_EQ(rows, 114u);
	struct {
		uint32_t opnum;
		const char *name;
	} names[] = {{0, "spoolss_EnumPrinters"},
	             {28, "spoolss_WaitForPrinterChange"},
	             {49, "spoolss_AddPrintProvidor"},
	             {68, "spoolss_44"},
	             {79, "spoolss_EnumPrinterDataEx"},
	             {96, "spoolss_60"},
	             {109, "spoolss_6d"},
	             {113, "spoolss_RpcEnumJobNamedProperties"}};
	for (auto &n : names) {
		EXPECT_STREQ(t->calls[n.opnum].name, n.name);
	}

	// a placeholder: an empty request, a reply of the result alone
	struct spoolss_44 p = {};
	EXPECT_TRUE(push_row(m.ctx, 68, NDR_IN, &p).empty());
	EXPECT_EQ(push_row(m.ctx, 68, NDR_OUT, &p), Bytes(4, 0));
	enum ndr_err_code err;
	push_row(m.ctx, 68, 0x80, &p, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
	EXPECT_EQ(pull_row(m.ctx, 68, NDR_OUT, Bytes(3, 0), &p), NDR_ERR_BUFSIZE);
	std::string text = print_row(m.ctx, 68, NDR_IN | NDR_OUT, &p);
	EXPECT_TRUE(has(text, "in: struct spoolss_44")) << text;
	EXPECT_TRUE(has(text, "result                   : WERR_OK")) << text;
}

TEST(SpoolssCalls, GetPrinterSubcontextReply)
{
	Mem m;
	struct policy_handle h = {};
	h.handle_type = 1;
	uint8_t b[64] = {};
	DATA_BLOB buf = data_blob_const(b, sizeof(b));
	const char *name = "lp";
	union spoolss_PrinterInfo info;
	memset(&info, 0, sizeof(info));
	info.info1.name = name;
	uint32_t needed = 24;
	struct spoolss_GetPrinter r = {};
	r.in.handle = &h;
	r.in.level = 1;
	r.in.buffer = &buf;
	r.in.offered = 64;
	r.out.info = &info;
	r.out.needed = &needed;
	Bytes req = push_call(m.ctx, ndr_push_spoolss_GetPrinter, &r, NDR_IN);
	ASSERT_EQ(req.size(), 20u + 4 + 4 + 4 + 64 + 4);
	EXPECT_EQ(le32(req, 20), 1u);
	Bytes rep = push_call(m.ctx, ndr_push_spoolss_GetPrinter, &r, NDR_OUT);
	ASSERT_EQ(rep.size(), 4u + 4 + 64 + 4 + 4);
	EXPECT_EQ(le32(rep, 4), 64u);
	// the name at the end of the 64 bytes, counted from the record
	EXPECT_EQ(le32(rep, 8 + 8), 64u - 6);

	struct spoolss_GetPrinter back = {};
	back.in = r.in;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_GetPrinter, rep, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(back.out.info, nullptr);
	EXPECT_STREQ(back.out.info->info1.name, "lp");
	EXPECT_EQ(*back.out.needed, 24u);
	// a header other than offered is refused
	rep[4] = 60;
	EXPECT_EQ(pull_call(m.ctx, ndr_pull_spoolss_GetPrinter, rep, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUBCONTEXT);
	// a NULL [ref] handle fails before anything is written
	r.in.handle = nullptr;
	enum ndr_err_code err;
	push_call(m.ctx, ndr_push_spoolss_GetPrinter, &r, NDR_IN, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}

// A reply whose printer records all name one long text: each record
// decodes it again, so the reply pays for every copy and is refused once
// they pass its budget, instead of growing by a thousand times its size.
TEST(SpoolssCalls, EnumPrintersRecordsSharingOneText)
{
	Mem m;
	const uint32_t count = 2000;
	std::string long_name(14999, 'p'); // 30000 bytes with its zero: the counts after it stay aligned
	Bytes text = utf16z(long_name.c_str());
	uint32_t text_at = count * 16;
	uint32_t offered = text_at + (uint32_t)text.size();
	Bytes rep(8, 0);
	rep[0] = 1; // the buffer's referent
	for (int i = 0; i < 4; i++) {
		rep[4 + i] = (uint8_t)(offered >> (8 * i));
	}
	for (uint32_t e = 0; e < count; e++) {
		Bytes entry(16, 0);
		for (int f = 1; f < 4; f++) { // description, name, comment: from the record's start
			uint32_t ofs = text_at - e * 16;
			for (int i = 0; i < 4; i++) {
				entry[4 * f + i] = (uint8_t)(ofs >> (8 * i));
			}
		}
		rep.insert(rep.end(), entry.begin(), entry.end());
	}
	rep.insert(rep.end(), text.begin(), text.end());
	Bytes tail(12, 0); // needed, count, result
	for (int i = 0; i < 4; i++) {
		tail[i] = (uint8_t)(offered >> (8 * i));
		tail[4 + i] = (uint8_t)(count >> (8 * i));
	}
	rep.insert(rep.end(), tail.begin(), tail.end());

	struct spoolss_EnumPrinters back = {};
	back.in.level = 1;
	back.in.offered = offered;
	korvi::test::LogCapture log;
	EXPECT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinters, rep, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_ALLOC)
	        << log.text;
	EXPECT_LE(hpool_total_size(m.ctx),
	          (uint64_t)NDR_PULL_BUDGET_FACTOR * rep.size() + NDR_PULL_BUDGET_BASE + 2 * rep.size());
}

TEST(SpoolssCalls, EnumPrintersBuffers)
{
	Mem m;
	struct spoolss_EnumPrinters r = {};
	r.in.flags = PRINTER_ENUM_LOCAL;
	r.in.level = 1;
	Bytes req = push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &r, NDR_IN);
	EXPECT_EQ(req, hex("02000000 00000000 01000000 00000000 00000000"));
	enum ndr_err_code err;
	r.in.offered = 100;
	push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &r, NDR_IN, &err);
	EXPECT_EQ(err, NDR_ERR_BUFSIZE);
	std::vector<uint8_t> small(50);
	DATA_BLOB sb = data_blob_const(small.data(), small.size());
	r.in.buffer = &sb;
	push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &r, NDR_IN, &err);
	EXPECT_EQ(err, NDR_ERR_BUFSIZE);

	// a reply with a buffer and no records is offered zero bytes
	std::vector<uint8_t> space(4096);
	DATA_BLOB buf = data_blob_const(space.data(), space.size());
	r.in.buffer = &buf;
	r.in.offered = 4096;
	uint32_t count = 0, needed = 0;
	union spoolss_PrinterInfo *none = nullptr;
	r.out.count = &count;
	r.out.needed = &needed;
	r.out.info = &none;
	Bytes empty = push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &r, NDR_OUT);
	ASSERT_EQ(empty.size(), 4u + 4 + 4096 + 12);
	EXPECT_EQ(Bytes(empty.begin() + 8, empty.begin() + 8 + 4096), Bytes(4096, 0));

	// two printers: fixed parts first, names from the end
	const char *names[6] = {"d1", "n1", "c1", "d2", "n2", "c2"};
	union spoolss_PrinterInfo two[2];
	memset(two, 0, sizeof(two));
	for (int i = 0; i < 2; i++) {
		two[i].info1.flags = PRINTER_ENUM_ICON8;
		two[i].info1.description = names[3 * i];
		two[i].info1.name = names[3 * i + 1];
		two[i].info1.comment = names[3 * i + 2];
	}
	union spoolss_PrinterInfo *ptwo = two;
	r.out.info = &ptwo;
	count = 2;
	needed = ndr_size_spoolss_EnumPrinters_info(m.ctx, 1, 2, two);
	EXPECT_EQ(needed, 2u * 16 + 6 * 8);
	Bytes rep = push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &r, NDR_OUT);
	ASSERT_EQ(rep.size(), 4u + 4 + 4096 + 12);
	Bytes inner(rep.begin() + 8, rep.begin() + 8 + 4096);
	EXPECT_EQ(le32(inner, 4), 4096u - 6);
	EXPECT_EQ(le32(inner, 16 + 4), 4096u - 6 * 4 - 16);

	struct spoolss_EnumPrinters back = {};
	back.in = r.in;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinters, rep, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(*back.out.count, 2u);
	ASSERT_NE(*back.out.info, nullptr);
	EXPECT_STREQ((*back.out.info)[1].info1.comment, "c2");
	EXPECT_EQ(*back.out.needed, needed);
	std::string text = print_call<ndr_print_spoolss_EnumPrinters>(m.ctx, "r", NDR_OUT, &back);
	EXPECT_TRUE(has(text, "info: ARRAY(2)")) << text;

	// an answer bigger than the buffer: the counts come back, no entries
	Bytes big = rep;
	big[8 + 4096] = 0x00;
	big[8 + 4096 + 1] = 0x20;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinters, big, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(*back.out.needed, 0x2000u);
	EXPECT_EQ(*back.out.count, 2u);
	EXPECT_EQ(*back.out.info, nullptr);
	text = print_call<ndr_print_spoolss_EnumPrinters>(m.ctx, "r", NDR_OUT, &back);
	EXPECT_FALSE(has(text, "ARRAY(2)")) << text;
	// a count the buffer cannot hold is refused before anything is made
	Bytes many = rep;
	many[8 + 4096 + 4 + 3] = 0x10;
	EXPECT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinters, many, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_BUFSIZE);
	// entries that do not fit the offered bytes fail the push
	std::vector<uint8_t> tiny(40);
	DATA_BLOB tb = data_blob_const(tiny.data(), tiny.size());
	r.in.buffer = &tb;
	r.in.offered = 40;
	push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &r, NDR_OUT, &err);
	EXPECT_NE(err, NDR_ERR_SUCCESS);

	// the in-pull gives the out part its targets
	r.in.buffer = &buf;
	r.in.offered = 4096;
	Bytes rq = push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &r, NDR_IN);
	struct spoolss_EnumPrinters srv = {};
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinters, rq, &srv, NDR_IN), NDR_ERR_SUCCESS);
	ASSERT_NE(srv.out.info, nullptr);
	EXPECT_EQ(*srv.out.info, nullptr);
	ASSERT_NE(srv.out.count, nullptr);
	EXPECT_EQ(srv.in.offered, 4096u);

	// allocation failures over the reply's pull
	DATA_BLOB wire = data_blob_const(rep.data(), rep.size());
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          struct spoolss_EnumPrinters b2 = {};
		          b2.in = r.in;
		          HPOOL_CTX *scratch = hpool_new(mem);
		          struct ndr_pull *ndr = scratch ? ndr_pull_init_blob(&wire, scratch) : nullptr;
		          if (ndr == nullptr) {
			          hpool_free(scratch);
			          return NDR_ERR_ALLOC;
		          }
		          ndr->flags |= NDR_FLAG_REF_ALLOC;
		          enum ndr_err_code e = ndr_pull_spoolss_EnumPrinters(ndr, NDR_OUT, &b2);
		          hpool_free(scratch);
		          return e;
	          }),
	          5u);
}

// The same text pulled back from two records.
void same_text(const char *want, const char *got, const char *what)
{
	ASSERT_NE(got, nullptr) << what;
	EXPECT_STREQ(got, want) << what;
}

// A server builds the records of one reply from shared texts (every
// driver of one environment names the same string, every job the same
// printer): each record's offset must lead to the text from that record's
// own start, whichever record wrote its copy first. Drivers at level 3,
// jobs at level 1 and printers at level 2 (with one device mode for both),
// each reply pushed, pulled back and compared field by field.
TEST(SpoolssCalls, EnumerationRecordsSharingOneString)
{
	Mem m;
	SharedTextReplies r(m.ctx);
	DATA_BLOB &buf = r.buf;
	std::vector<uint8_t> &space = r.space;
	struct spoolss_EnumPrinterDrivers &ed = r.ed;
	Bytes drep = push_call(m.ctx, ndr_push_spoolss_EnumPrinterDrivers, &ed, NDR_OUT);
	ASSERT_FALSE(drep.empty());
	struct spoolss_EnumPrinterDrivers dback = {};
	dback.in = ed.in;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinterDrivers, drep, &dback, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(*dback.out.count, 2u);
	for (int i = 0; i < 2; i++) {
		const struct spoolss_DriverInfo3 &want = r.drivers[i].info3, &got = (*dback.out.info)[i].info3;
		EXPECT_EQ(got.version, want.version);
		same_text(want.driver_name, got.driver_name, "driver_name");
		same_text(want.architecture, got.architecture, "architecture");
		same_text(want.driver_path, got.driver_path, "driver_path");
		same_text(want.data_file, got.data_file, "data_file");
		same_text(want.monitor_name, got.monitor_name, "monitor_name");
		same_text(want.default_datatype, got.default_datatype, "default_datatype");
		EXPECT_EQ(got.config_file, nullptr);
	}

	struct spoolss_EnumJobs &ej = r.ej;
	Bytes jrep = push_call(m.ctx, ndr_push_spoolss_EnumJobs, &ej, NDR_OUT);
	ASSERT_FALSE(jrep.empty());
	struct spoolss_EnumJobs jback = {};
	jback.in = ej.in;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumJobs, jrep, &jback, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(*jback.out.count, 2u);
	for (int i = 0; i < 2; i++) {
		const struct spoolss_JobInfo1 &want = r.jobs[i].info1, &got = (*jback.out.info)[i].info1;
		EXPECT_EQ(got.job_id, want.job_id);
		same_text(want.printer_name, got.printer_name, "printer_name");
		same_text(want.server_name, got.server_name, "server_name");
		same_text(want.user_name, got.user_name, "user_name");
		same_text(want.document_name, got.document_name, "document_name");
		same_text(want.data_type, got.data_type, "data_type");
		EXPECT_EQ(got.text_status, nullptr);
		EXPECT_EQ(got.submitted.minute, want.submitted.minute);
	}

	uint8_t extra[3];
	struct spoolss_DeviceMode dm = devmode(3, extra);
	const char *pnames[2] = {"lp", "lp2"}, *port = "LPT1:", *drv = "Generic", *proc = "winprint";
	union spoolss_PrinterInfo printers[2];
	memset(printers, 0, sizeof(printers));
	for (int i = 0; i < 2; i++) {
		struct spoolss_PrinterInfo2 &p = printers[i].info2;
		p.servername = r.srv;
		p.printername = pnames[i];
		p.sharename = pnames[i];
		p.portname = port;
		p.drivername = drv;
		p.devmode = &dm;
		p.printprocessor = proc;
		p.datatype = r.raw;
		p.priority = 1 + (uint32_t)i;
	}
	union spoolss_PrinterInfo *pprinters = printers;
	uint32_t pcount = 2, pneeded = ndr_size_spoolss_EnumPrinters_info(m.ctx, 2, 2, printers);
	struct spoolss_EnumPrinters ep = {};
	ep.in.flags = PRINTER_ENUM_LOCAL;
	ep.in.level = 2;
	ep.in.buffer = &buf;
	ep.in.offered = (uint32_t)space.size();
	ep.out.count = &pcount;
	ep.out.info = &pprinters;
	ep.out.needed = &pneeded;
	Bytes prep = push_call(m.ctx, ndr_push_spoolss_EnumPrinters, &ep, NDR_OUT);
	ASSERT_FALSE(prep.empty());
	struct spoolss_EnumPrinters pback = {};
	pback.in = ep.in;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinters, prep, &pback, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(*pback.out.count, 2u);
	for (int i = 0; i < 2; i++) {
		const struct spoolss_PrinterInfo2 &want = printers[i].info2, &got = (*pback.out.info)[i].info2;
		same_text(want.servername, got.servername, "servername");
		same_text(want.printername, got.printername, "printername");
		same_text(want.sharename, got.sharename, "sharename");
		same_text(want.portname, got.portname, "portname");
		same_text(want.drivername, got.drivername, "drivername");
		same_text(want.printprocessor, got.printprocessor, "printprocessor");
		same_text(want.datatype, got.datatype, "datatype");
		ASSERT_NE(got.devmode, nullptr);
		EXPECT_STREQ(got.devmode->formname, dm.formname);
		EXPECT_EQ(got.devmode->driverextra_data.length, 3u);
		EXPECT_EQ(got.priority, want.priority);
	}

	// a push that runs out of memory on the way fails whole; one that gets
	// through gives the same bytes
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          enum ndr_err_code err;
		          Bytes again = push_call(mem, ndr_push_spoolss_EnumPrinterDrivers, &ed, NDR_OUT, &err);
		          if (err == NDR_ERR_SUCCESS) {
			          EXPECT_EQ(again, drep);
		          }
		          return err;
	          }),
	          2u);
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          enum ndr_err_code err;
		          Bytes again = push_call(mem, ndr_push_spoolss_EnumPrinters, &ep, NDR_OUT, &err);
		          if (err == NDR_ERR_SUCCESS) {
			          EXPECT_EQ(again, prep);
		          }
		          return err;
	          }),
	          2u);
}

TEST(SpoolssCalls, EnumPrinterDataExForward)
{
	Mem m;
	struct policy_handle h = {};
	const char *n1 = "ChangeID";
	uint8_t v1[4] = {9, 0, 0, 0};
	DATA_BLOB d1 = data_blob_const(v1, 4);
	struct spoolss_PrinterEnumValues vals[1] = {{n1, 0, REG_DWORD, &d1, 0}};
	struct spoolss_PrinterEnumValues *pv = vals;
	uint32_t count = 1, needed = 0;
	needed = ndr_size_spoolss_EnumPrinterDataEx_info(m.ctx, 1, vals);
	EXPECT_EQ(needed, 20u + 18 + 2 + 4);
	struct spoolss_EnumPrinterDataEx r = {};
	r.in.handle = &h;
	r.in.key_name = "PrinterDriverData";
	r.in.offered = 128;
	r.out.count = &count;
	r.out.needed = &needed;
	r.out.info = &pv;
	Bytes rep = push_call(m.ctx, ndr_push_spoolss_EnumPrinterDataEx, &r, NDR_OUT);
	ASSERT_EQ(rep.size(), 4u + 128 + 12);
	Bytes inner(rep.begin() + 4, rep.begin() + 4 + 128);
	EXPECT_EQ(le32(inner, 0), 20u);  // the name right after the fixed part
	EXPECT_EQ(le32(inner, 12), 40u); // the dword 4-aligned after it
	struct spoolss_EnumPrinterDataEx back = {};
	back.in = r.in;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinterDataEx, rep, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(*back.out.info, nullptr);
	EXPECT_STREQ((*back.out.info)[0].value_name, "ChangeID");
	EXPECT_EQ((*back.out.info)[0].data->data[0], 9);
	// offered below needed: an empty blob, no entries
	r.in.offered = 8;
	Bytes nob = push_call(m.ctx, ndr_push_spoolss_EnumPrinterDataEx, &r, NDR_OUT);
	EXPECT_EQ(le32(nob, 0), 0u);
}

TEST(SpoolssCalls, EnumPrinterKeyUnits)
{
	Mem m;
	struct policy_handle h = {};
	uint32_t units = 0, needed = 0;
	union spoolss_KeyNames keys;
	memset(&keys, 0, sizeof(keys));
	const char *names[] = {"DsSpooler", nullptr};
	keys.string_array = names;
	struct spoolss_EnumPrinterKey r = {};
	r.in.handle = &h;
	r.in.key_name = "";
	r.in.offered = 64;
	units = 11;
	r.out._ndr_size = &units;
	r.out.key_buffer = &keys;
	r.out.needed = &needed;
	Bytes rep = push_call(m.ctx, ndr_push_spoolss_EnumPrinterKey, &r, NDR_OUT);
	ASSERT_EQ(rep.size(), 4u + 22 + 2 + 8); // needed is 4-aligned after the key list
	struct spoolss_EnumPrinterKey back = {};
	back.in = r.in;
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinterKey, rep, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.out.key_buffer->string_array[0], "DsSpooler");
	// a unit count whose doubling would wrap 32 bits is refused, not cut
	Bytes wrap = rep;
	wrap[0] = 1;
	wrap[3] = 0x80;
	EXPECT_EQ(pull_call(m.ctx, ndr_pull_spoolss_EnumPrinterKey, wrap, &back, NDR_OUT, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_RANGE);
}

// The name EnumPrinterData returns is a text in exactly value_offered / 2
// units: converted and zero-filled on push, converted back to its first
// zero on pull, printed as a string.
TEST(SpoolssCalls, EnumPrinterDataNameIsAText)
{
	Mem m;
	uint32_t vneeded = 6, dneeded = 0;
	enum winreg_Type type = REG_SZ;
	uint8_t data[2] = {};
	struct spoolss_EnumPrinterData r = {};
	r.in.value_offered = 11; // 5 units
	r.in.data_offered = 2;
	r.out.value_name = hpool_strdup(m.ctx, "abc");
	r.out.value_needed = &vneeded;
	r.out.type = &type;
	r.out.data = data;
	r.out.data_needed = &dneeded;
	Bytes rep = push_row(m.ctx, NDR_SPOOLSS_ENUMPRINTERDATA, NDR_OUT, &r);
	ASSERT_GE(rep.size(), 14u);
	EXPECT_EQ(to_hex(Bytes(rep.begin(), rep.begin() + 14)), "05000000"
	                                                        "610062006300"
	                                                        "00000000");
	struct spoolss_EnumPrinterData back = {};
	back.in = r.in;
	ASSERT_EQ(pull_row(m.ctx, NDR_SPOOLSS_ENUMPRINTERDATA, NDR_OUT, rep, &back, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.out.value_name, "abc");
	EXPECT_TRUE(has(print_row(m.ctx, NDR_SPOOLSS_ENUMPRINTERDATA, NDR_OUT, &back), "value_name               : 'abc'"));
	// a name longer than the units offered does not convert into them
	r.out.value_name = "abcdef";
	enum ndr_err_code err;
	push_row(m.ctx, NDR_SPOOLSS_ENUMPRINTERDATA, NDR_OUT, &r, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);
	// none at all: refused while there are units to fill, before any byte
	r.out.value_name = nullptr;
	push_row(m.ctx, NDR_SPOOLSS_ENUMPRINTERDATA, NDR_OUT, &r, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	r.in.value_offered = 1;
	push_row(m.ctx, NDR_SPOOLSS_ENUMPRINTERDATA, NDR_OUT, &r, &err);
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
}

// A string in place has no NULL test: a NULL one is three zero counts.
TEST(SpoolssCalls, NullStringsInPlaceGoOutEmpty)
{
	Mem m;
	struct spoolss_DeletePrinterDriver d = {};
	d.in.driver = "d";
	EXPECT_EQ(to_hex(push_row(m.ctx, NDR_SPOOLSS_DELETEPRINTERDRIVER, NDR_IN, &d)),
	          "00000000"
	          "000000000000000000000000"
	          "020000000000000002000000"
	          "64000000");
	struct spoolss_AddPrintProcessor a = {};
	EXPECT_EQ(to_hex(push_row(m.ctx, NDR_SPOOLSS_ADDPRINTPROCESSOR, NDR_IN, &a)),
	          "00000000" + std::string(3 * 24, '0'));
	// the split enumeration's own record too
	struct policy_handle h = {};
	struct _spoolss_EnumPrinterDataEx e = {};
	e.in.handle = &h;
	e.in.offered = 8;
	Bytes in = push_call(m.ctx, ndr_push__spoolss_EnumPrinterDataEx, &e, NDR_IN);
	ASSERT_EQ(in.size(), 20u + 12 + 4);
	EXPECT_EQ(to_hex(Bytes(in.begin() + 20, in.end())), std::string(24, '0') + "08000000");
}

TEST(SpoolssCalls, PrintsAndPrivateRows)
{
	Mem m;
	struct policy_handle h = {};
	uint32_t status = 0, needed = 0;
	uint8_t secret[] = "password=hunter2";
	struct spoolss_XcvData x = {};
	x.in.handle = &h;
	x.in.function_name = "AddPort";
	x.in.in_data = data_blob_const(secret, sizeof(secret));
	x.in.status_code = &status;
	x.out.status_code = &status;
	x.out.needed = &needed;
	std::string text = print_row(m.ctx, 88, NDR_IN, &x);
	EXPECT_FALSE(has(text, "hunter2")) << text;
	EXPECT_TRUE(has(text, "in_data")) << text;
	EXPECT_TRUE(has(text, "<redacted>")) << text;
	Bytes b = push_row(m.ctx, 88, NDR_IN, &x);
	ASSERT_FALSE(b.empty());
	struct spoolss_XcvData back = {};
	ASSERT_EQ(pull_row(m.ctx, 88, NDR_IN, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.in._in_data_length, sizeof(secret));
	EXPECT_STREQ(back.in.function_name, "AddPort");

	// the community name of a port-monitor record never shows either
	struct spoolss_PortData2 pd = {};
	pd.portname = pd.hostaddress = pd.queue = pd.device_type = "";
	pd.snmpcommunity = "c0mmunity";
	EXPECT_FALSE(has(NDRGEN_PRINT(m.ctx, spoolss_PortData2, "r", &pd), "c0mmunity"));

	// OpenPrinterEx: the user-level container in place
	struct spoolss_UserLevel1 u1 = {};
	u1.client = "ws";
	u1.user = "me";
	u1.processor = PROCESSOR_ARCHITECTURE_AMD64;
	struct spoolss_OpenPrinterEx op = {};
	op.in.printername = "\\\\srv\\lp";
	op.in.access_mask = PRINTER_ACCESS_USE;
	op.in.userlevel_ctr.level = 1;
	op.in.userlevel_ctr.user_info.level1 = &u1;
	struct policy_handle out = {};
	op.out.handle = &out;
	Bytes ob = push_call(m.ctx, ndr_push_spoolss_OpenPrinterEx, &op, NDR_IN);
	struct spoolss_OpenPrinterEx opb = {};
	ASSERT_EQ(pull_call(m.ctx, ndr_pull_spoolss_OpenPrinterEx, ob, &opb, NDR_IN), NDR_ERR_SUCCESS);
	EXPECT_STREQ(opb.in.userlevel_ctr.user_info.level1->user, "me");
	EXPECT_EQ(opb.in.access_mask, (uint32_t)PRINTER_ACCESS_USE);
}

} // namespace
