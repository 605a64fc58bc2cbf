// The print database's stored records: the string forms string_flags
// selects, forms, drivers and their file lists, device modes, printers
// with their value lists (against a reference reader in Python), short
// records and the decode calls.
#include "ndr_spoolss/spoolss_util.h"

#include "common/command.h"
#include "common/ndr_alloc_fail.h"
#include "common/temp_dir.h"

#include <korvi/gen/ndr_ntprinting.h>
#include <korvi/ndr_ntprinting.h>

#include <sstream>

using namespace spoolss_test;

namespace {

Bytes z(const char *s)
{
	Bytes b(s, s + strlen(s));
	b.push_back(0);
	return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

// A name outside ASCII, except in the DOS charset, whose table the
// configuration chooses.
const char *accented(uint32_t sf)
{
	return (sf & 0x4) ? "drvE" : "drv\xc3\xa9";
}

struct ntprinting_driver driver(uint32_t sf, const char **files)
{
	struct ntprinting_driver d = {};
	d.string_flags = sf;
	d.version = 3;
	d.name = accented(sf);
	d.environment = "Windows x64";
	d.driverpath = d.datafile = d.configfile = d.helpfile = "";
	d.monitorname = "m";
	d.defaultdatatype = "RAW";
	d.dependent_files = files;
	return d;
}

TEST(Ntprinting, StringFlagsAndDriver)
{
	struct {
		uint32_t in, out;
	} table[] = {{0, 0x1040}, {0x4, 0x44}, {0x2000, 0x2040}, {0x2004, 0x44}, {0x1, 0x1040}};
	for (auto &t : table) {
		EXPECT_EQ(ndr_ntprinting_string_flags(t.in), t.out) << t.in;
	}

	Mem m;
	const char *files[] = {"A", "B", nullptr};
	Bytes tail = cat({z("Windows x64"), z(""), z(""), z(""), z(""), z("m"), z("RAW")});
	struct Case {
		uint32_t sf;
		Bytes name;
	} cases[] = {{0, z("drv\xc3\xa9")}, {0x2000, z("drv\xc3\xa9")}, {0x4, {}}, {0x2004, {}}};
	Bytes dos;
	for (const Case &c : cases) {
		struct ntprinting_driver d = driver(c.sf, files);
		Bytes b = push(m.ctx, ndr_push_ntprinting_driver, &d);
		ASSERT_FALSE(b.empty()) << c.sf;
		EXPECT_EQ(le32(b, 0), 3u);
		Bytes want_end = {'A', 0, 'B'};
		EXPECT_EQ(Bytes(b.end() - 3, b.end()), want_end) << c.sf;
		if (!c.name.empty()) {
			EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 4 + c.name.size()), c.name) << c.sf;
		} else if (dos.empty()) {
			dos = b;
			EXPECT_EQ(b.size(), 4u + 5 + tail.size() + 3);
		} else {
			EXPECT_EQ(b, dos) << "the DOS bit wins over raw";
		}
		struct ntprinting_driver back = {};
		back.string_flags = c.sf;
		struct ndr_pull *pl = pull_over(m.ctx, b);
		ASSERT_EQ(ndr_pull_ntprinting_driver(pl, NDR_SCALARS, &back), NDR_ERR_SUCCESS) << c.sf;
		EXPECT_STREQ(back.name, accented(c.sf)) << c.sf;
		ASSERT_NE(back.dependent_files, nullptr);
		EXPECT_STREQ(back.dependent_files[0], "A");
		EXPECT_STREQ(back.dependent_files[1], "B");
		EXPECT_EQ(back.dependent_files[2], nullptr);
	}

	// no files: the record ends after the data type's zero, and the list
	// comes back absent, not as an empty list; an empty list goes out the same
	const char *none[] = {nullptr};
	for (const char **files_in : {(const char **)nullptr, none}) {
		struct ntprinting_driver d = driver(0, files_in);
		Bytes b = push(m.ctx, ndr_push_ntprinting_driver, &d);
		EXPECT_EQ(b.back(), 0);
		EXPECT_EQ(b[b.size() - 2], 'W');
		struct ntprinting_driver back = {};
		ASSERT_EQ(pull(m.ctx, ndr_pull_ntprinting_driver, b, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.dependent_files, nullptr);
		// a record cut right after its name: the later strings read empty
		ASSERT_EQ(pull(m.ctx, ndr_pull_ntprinting_driver, Bytes(b.begin(), b.begin() + 4 + 6), &back),
		          NDR_ERR_SUCCESS);
		EXPECT_STREQ(back.name, "drv\xc3\xa9");
		EXPECT_STREQ(back.defaultdatatype, "");
		EXPECT_EQ(back.dependent_files, nullptr);
	}
}

TEST(Ntprinting, FormAndDeviceMode)
{
	Mem m;
	struct ntprinting_form f = {1, 2, 210000, 297000, 0, 0, 210000, 297000};
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_uint8(p, NDR_SCALARS, 0xEE), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_ntprinting_form(p, NDR_SCALARS | NDR_BUFFERS, &f), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 33u);
	Bytes fb(p->data + 1, p->data + 33);
	EXPECT_EQ(le32(fb, 12), 297000u);

	struct ntprinting_devicemode d = {};
	d.devicename = "dev";
	d.formname = "A4";
	d.collate = 1;
	d.panningheight = 9;
	Bytes b = push(m.ctx, ndr_push_ntprinting_devicemode, &d);
	ASSERT_EQ(b.size(), 4u + 3 + 18 * 2 + 14 * 4 + 4);
	EXPECT_EQ(le32(b, b.size() - 4), 0u);
	uint8_t priv[3] = {7, 8, 9};
	DATA_BLOB blob = data_blob_const(priv, 3);
	d.nt_dev_private = &blob;
	Bytes bp = push(m.ctx, ndr_push_ntprinting_devicemode, &d);
	ASSERT_EQ(bp.size(), b.size() + 4 + 3);
	EXPECT_NE(le32(bp, b.size() - 4), 0u);
	EXPECT_EQ(le32(bp, b.size()), 3u);
	EXPECT_EQ(bp.back(), 9);
	struct ntprinting_devicemode back = {};
	ASSERT_EQ(pull(m.ctx, ndr_pull_ntprinting_devicemode, bp, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.nt_dev_private, nullptr);
	EXPECT_EQ(back.nt_dev_private->length, 3u);
	EXPECT_EQ(back.panningheight, 9u);
	bp.pop_back();
	EXPECT_EQ(pull(m.ctx, ndr_pull_ntprinting_devicemode, bp, &back), NDR_ERR_BUFSIZE);
}

struct Printer {
	struct ntprinting_devicemode dm = {};
	struct ntprinting_printer_data data[2] = {};
	uint8_t v0[4] = {7, 0, 0, 0};
	uint8_t v1[2] = {'x', 0};
	struct ntprinting_printer r = {};
	explicit Printer(uint32_t sf)
	{
		struct ntprinting_printer_info &i = r.info;
		i.string_flags = sf;
		i.priority = 1;
		i.setuptime = 42;
		const char **s[] = {&i.servername,     &i.printername, &i.sharename, &i.portname,
		                    &i.drivername,     &i.comment,     &i.location,  &i.sepfile,
		                    &i.printprocessor, &i.datatype,    &i.parameters};
		const char *text = (sf & 0x4) ? "nE" : "n\xc3\xa9";
		for (auto *p : s) {
			*p = text;
		}
		dm.devicename = (sf & 0x4) ? "devE" : "dev\xc3\xa9";
		dm.formname = "A4";
		data[0] = {0, 0x20008, "ChangeID", 4, data_blob_const(v0, 4)};
		data[1] = {0, 0x2000c, (sf & 0x4) ? "KE" : "K\xc3\xa9", 1, data_blob_const(v1, 2)};
		r.devmode = &dm;
		r.count = 2;
		r.printer_data = data;
	}
};

TEST(Ntprinting, PrinterRecords)
{
	Mem m;
	// no device mode, no values: the settings, a zero marker, the end mark
	struct ntprinting_printer empty = {};
	const char *e = "";
	const char **s[] = {&empty.info.servername, &empty.info.printername, &empty.info.sharename,
	                    &empty.info.portname,   &empty.info.drivername,  &empty.info.comment,
	                    &empty.info.location,   &empty.info.sepfile,     &empty.info.printprocessor,
	                    &empty.info.datatype,   &empty.info.parameters};
	for (auto *p : s) {
		*p = e;
	}
	Bytes b = push(m.ctx, ndr_push_ntprinting_printer, &empty);
	ASSERT_EQ(b.size(), 44u + 11 + 8);
	struct ntprinting_printer back = {};
	struct ndr_pull *pl = pull_over(m.ctx, b);
	ASSERT_EQ(ndr_pull_ntprinting_printer(pl, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.devmode, nullptr);
	EXPECT_EQ(back.count, 0u);
	EXPECT_EQ(pl->offset, b.size());

	// the device mode and every value take the charset of the settings
	for (uint32_t sf : {0u, 0x4u, 0x2000u}) {
		Printer p(sf);
		Bytes w = push(m.ctx, ndr_push_ntprinting_printer, &p.r);
		ASSERT_FALSE(w.empty()) << sf;
		back = {};
		back.info.string_flags = sf;
		ASSERT_EQ(pull(m.ctx, ndr_pull_ntprinting_printer, w, &back), NDR_ERR_SUCCESS) << sf;
		back.info.string_flags = sf;
		pl = pull_over(m.ctx, w);
		ASSERT_EQ(ndr_pull_ntprinting_printer(pl, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS) << sf;
		EXPECT_EQ(pl->offset, w.size());
		ASSERT_NE(back.devmode, nullptr);
		EXPECT_STREQ(back.devmode->devicename, p.dm.devicename) << sf;
		ASSERT_EQ(back.count, 2u);
		EXPECT_STREQ(back.printer_data[1].name, p.data[1].name) << sf;
		EXPECT_EQ(back.printer_data[1].data.length, 2u);
		EXPECT_STREQ(back.info.parameters, p.r.info.parameters);

		// no end mark: every value still reads; a cut inside a value fails
		Bytes open(w.begin(), w.end() - 4);
		back = {};
		back.info.string_flags = sf;
		ASSERT_EQ(ndr_pull_ntprinting_printer(pull_over(m.ctx, open), NDR_SCALARS | NDR_BUFFERS, &back),
		          NDR_ERR_SUCCESS);
		EXPECT_EQ(back.count, 2u);
		Bytes cut(w.begin(), w.end() - 6);
		EXPECT_EQ(ndr_pull_ntprinting_printer(pull_over(m.ctx, cut), NDR_SCALARS | NDR_BUFFERS, &back),
		          NDR_ERR_BUFSIZE);
		Bytes short_info(w.begin(), w.begin() + 30);
		EXPECT_EQ(ndr_pull_ntprinting_printer(pull_over(m.ctx, short_info), NDR_SCALARS | NDR_BUFFERS, &back),
		          NDR_ERR_BUFSIZE);
	}

	// many values: the list grows as it reads
	std::vector<struct ntprinting_printer_data> many(40);
	Printer p(0);
	uint8_t one = 1;
	for (auto &v : many) {
		v = {0, 0x20000, "v", 3, data_blob_const(&one, 1)};
	}
	p.r.count = (uint32_t)many.size();
	p.r.printer_data = many.data();
	Bytes w = push(m.ctx, ndr_push_ntprinting_printer, &p.r);
	back = {};
	ASSERT_EQ(pull(m.ctx, ndr_pull_ntprinting_printer, w, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.count, 40u);
	DATA_BLOB wire = data_blob_const(w.data(), w.size());
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          return korvi::test::pull_scratch(mem, wire, &back, ndr_pull_ntprinting_printer);
	          }),
	          5u);
}

std::string lines_of(const struct ntprinting_printer &r)
{
	std::ostringstream o;
	const struct ntprinting_printer_info &i = r.info;
	uint32_t ints[] = {i.attributes, i.priority,   i.default_priority, i.starttime,    i.untiltime, i.status,
	                   i.cjobs,      i.averageppm, i.changeid,         i.c_setprinter, i.setuptime};
	const char *names[] = {"attributes", "priority",   "default_priority", "starttime",    "untiltime", "status",
	                       "cjobs",      "averageppm", "changeid",         "c_setprinter", "setuptime"};
	for (size_t k = 0; k < 11; k++) {
		o << names[k] << "=" << ints[k] << "\n";
	}
	const char *sn[] = {"servername", "printername", "sharename",      "portname", "drivername", "comment",
	                    "location",   "sepfile",     "printprocessor", "datatype", "parameters"};
	const char *sv[] = {i.servername, i.printername, i.sharename,      i.portname, i.drivername, i.comment,
	                    i.location,   i.sepfile,     i.printprocessor, i.datatype, i.parameters};
	for (size_t k = 0; k < 11; k++) {
		o << sn[k] << "=" << sv[k] << "\n";
	}
	if (r.devmode != nullptr) {
		const struct ntprinting_devicemode &d = *r.devmode;
		o << "devicename=" << d.devicename << "\nformname=" << d.formname << "\n";
		uint32_t u16[] = {d.specversion,   d.driverversion, d.size,       d.driverextra, d.orientation,
		                  d.papersize,     d.paperlength,   d.paperwidth, d.scale,       d.copies,
		                  d.defaultsource, d.printquality,  d.color,      d.duplex,      d.yresolution,
		                  d.ttoption,      d.collate,       d.logpixels};
		const char *n16[] = {"specversion",   "driverversion", "size",       "driverextra", "orientation",
		                     "papersize",     "paperlength",   "paperwidth", "scale",       "copies",
		                     "defaultsource", "printquality",  "color",      "duplex",      "yresolution",
		                     "ttoption",      "collate",       "logpixels"};
		for (size_t k = 0; k < 18; k++) {
			o << n16[k] << "=" << u16[k] << "\n";
		}
		uint32_t u32[] = {d.fields,           d.bitsperpel, d.pelswidth,    d.pelsheight,   d.displayflags,
		                  d.displayfrequency, d.icmmethod,  d.icmintent,    d.mediatype,    d.dithertype,
		                  d.reserved1,        d.reserved2,  d.panningwidth, d.panningheight};
		const char *n32[] = {"fields",           "bitsperpel", "pelswidth",    "pelsheight",   "displayflags",
		                     "displayfrequency", "icmmethod",  "icmintent",    "mediatype",    "dithertype",
		                     "reserved1",        "reserved2",  "panningwidth", "panningheight"};
		for (size_t k = 0; k < 14; k++) {
			o << n32[k] << "=" << u32[k] << "\n";
		}
		if (d.nt_dev_private != nullptr) {
			o << "nt_dev_private="
			  << to_hex(Bytes(d.nt_dev_private->data, d.nt_dev_private->data + d.nt_dev_private->length))
			  << "\n";
		}
	}
	for (uint32_t k = 0; k < r.count; k++) {
		const struct ntprinting_printer_data &v = r.printer_data[k];
		o << "value=" << v.name << "," << v.type << ","
		  << to_hex(Bytes(v.data.data, v.data.data + v.data.length)) << "\n";
	}
	o << "count=" << r.count << "\nleft=0\n";
	return o.str();
}

TEST(Ntprinting, ReferenceReaderBothWays)
{
	Mem m;
	korvi::test::temp_dir dir("ntprinting");
	ASSERT_TRUE(dir.ok());
	// what we write, the reference reads
	Printer p(0);
	uint8_t priv[2] = {0xAB, 0xCD};
	DATA_BLOB blob = data_blob_const(priv, 2);
	p.dm.nt_dev_private = &blob;
	p.dm.specversion = 0x401;
	p.dm.dithertype = 3;
	Bytes w = push(m.ctx, ndr_push_ntprinting_printer, &p.r);
	std::string path = dir.write("ours.kvf", w);
	std::string ref = korvi::test::python_output("tests/ndr_spoolss/ntprinting_ref.py", "decode " + path);
	EXPECT_EQ(ref, lines_of(p.r));

	// what the reference writes, we read
	std::string theirs = dir.file("theirs.kvf");
	korvi::test::python_output("tests/ndr_spoolss/ntprinting_ref.py", "encode " + theirs);
	Bytes t = dir.read_bytes("theirs.kvf");
	ASSERT_FALSE(t.empty());
	struct ntprinting_printer back = {};
	struct ndr_pull *pl = pull_over(m.ctx, t);
	ASSERT_EQ(ndr_pull_ntprinting_printer(pl, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(pl->offset, t.size());
	EXPECT_EQ(lines_of(back),
	          korvi::test::python_output("tests/ndr_spoolss/ntprinting_ref.py", "decode " + theirs));
	EXPECT_STREQ(back.info.comment, "comment-\xc3\xa9");
	ASSERT_NE(back.devmode, nullptr);
	EXPECT_EQ(back.devmode->panningheight, 1013u);
	// and our encoding of it is byte for byte theirs
	EXPECT_EQ(push(m.ctx, ndr_push_ntprinting_printer, &back), t);
}

TEST(Ntprinting, DecodeCallsAndTable)
{
	Mem m;
	struct decode_ntprinting_form c = {};
	c.in.form.width = 5;
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(ndr_push_decode_ntprinting_form(p, 0x80, &c), NDR_ERR_FLAGS);
	EXPECT_EQ(ndr_push_decode_ntprinting_form(p, NDR_OUT | NDR_SET_VALUES, &c), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 0u);
	ASSERT_EQ(ndr_push_decode_ntprinting_form(p, NDR_IN, &c), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 32u);
	struct ndr_pull *pl = pull_over(m.ctx, Bytes(p->data, p->data + 32));
	struct decode_ntprinting_form back = {};
	EXPECT_EQ(ndr_pull_decode_ntprinting_form(pl, 0x80, &back), NDR_ERR_FLAGS);
	EXPECT_EQ(ndr_pull_decode_ntprinting_form(pl, NDR_OUT, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(pl->offset, 0u);
	ASSERT_EQ(ndr_pull_decode_ntprinting_form(pl, NDR_IN, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.in.form.width, 5u);

	const struct ndr_interface_table *t = ndr_table_by_name("ntprinting");
	ASSERT_EQ(t, &ndr_table_ntprinting);
	EXPECT_EQ(t->num_calls, 3u);
	EXPECT_STREQ(t->calls[2].name, "decode_ntprinting_printer");
	EXPECT_STREQ(t->helpstring, "kx3 printing kvf formats");
	EXPECT_EQ(t->syntax_id.if_version, 0u);
	EXPECT_STREQ(t->endpoints->names[0], "ncacn_np:[\\pipe\\ntprinting]");
	char *text = ndr_print_function_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, int f, const void *r) {
		        ndr_print_decode_ntprinting_form(n, nm, f, (const struct decode_ntprinting_form *)r);
	        },
	        "c", NDR_IN | NDR_OUT, &c);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(std::string(text).find("width                    : 0x00000005 (5)"), std::string::npos) << text;
}

} // namespace
