// Printer and job information levels in reply buffers (relative offsets
// from each record, pointees packed from the buffer's end), the
// hand-written level-2 writer and the spooler's security descriptor, and
// the job- and printer-setting containers that travel by value.
#include "ndr_spoolss/spoolss_util.h"

#include <korvi/security.h>

#include <algorithm>
#include <functional>

using namespace spoolss_test;

namespace {

bool has(const std::string &text, const char *needle)
{
	return text.find(needle) != std::string::npos;
}

struct Sd {
	struct dom_sid owner, group;
	struct security_acl sacl, dacl;
	struct security_descriptor sd;
	Sd()
	{
		EXPECT_TRUE(dom_sid_parse("S-1-5-32-544", &owner));
		EXPECT_TRUE(dom_sid_parse("S-1-5-18", &group));
		sacl = {SECURITY_ACL_REVISION_NT4, 8, 0, nullptr};
		dacl = {SECURITY_ACL_REVISION_ADS, 8, 0, nullptr};
		sd = {};
		sd.revision = SECURITY_DESCRIPTOR_REVISION_1;
		sd.type = SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PRESENT | SEC_DESC_SACL_PRESENT;
		sd.owner_sid = &owner;
		sd.group_sid = &group;
		sd.sacl = &sacl;
		sd.dacl = &dacl;
	}
};

// The scalars of every element, then the buffers of every element, as the
// enumeration buffers hold them.
template <typename U, typename Fn>
enum ndr_err_code push_array(struct ndr_push *ndr, Fn fn, U *u, size_t n, uint32_t level)
{
	for (size_t i = 0; i < n; i++) {
		NDR_CHECK(ndr_push_set_switch_value(ndr, &u[i], level));
		NDR_CHECK(fn(ndr, NDR_SCALARS, &u[i]));
	}
	for (size_t i = 0; i < n; i++) {
		NDR_CHECK(fn(ndr, NDR_BUFFERS, &u[i]));
	}
	return NDR_ERR_SUCCESS;
}

TEST(SpoolssInfo, PrinterArrayStacksFromTheEnd)
{
	Mem m;
	// each pointee its own storage: the notes are keyed by it
	const char *a[6] = {"a", "a", "a", "a", "a", "a"};
	union spoolss_PrinterInfo u[2];
	memset(u, 0, sizeof(u));
	for (size_t i = 0; i < 2; i++) {
		u[i].info1.flags = PRINTER_ENUM_LOCAL;
		u[i].info1.description = a[3 * i];
		u[i].info1.name = a[3 * i + 1];
		u[i].info1.comment = a[3 * i + 2];
	}
	struct ndr_push *outer = ndr_push_init_ctx(m.ctx);
	struct ndr_push *sub = nullptr;
	ASSERT_EQ(ndr_push_subcontext_start(outer, &sub, 0, 64), NDR_ERR_SUCCESS);
	ASSERT_EQ(push_array(sub, ndr_push_spoolss_PrinterInfo, u, 2, 1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_subcontext_end(outer, sub, 0, 64), NDR_ERR_SUCCESS);
	Bytes b(outer->data, outer->data + outer->offset);
	ASSERT_EQ(b.size(), 64u);
	EXPECT_EQ(le32(b, 4), 60u);
	EXPECT_EQ(le32(b, 8), 56u);
	EXPECT_EQ(le32(b, 12), 52u);
	EXPECT_EQ(le32(b, 20), 32u);
	EXPECT_EQ(le32(b, 24), 28u);
	EXPECT_EQ(le32(b, 28), 24u);
	EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 40), Bytes(8, 0));
	for (size_t at : {40, 44, 48, 52, 56, 60}) {
		EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 4), utf16z("a")) << at;
	}

	struct ndr_pull *pl = pull_over(m.ctx, b);
	union spoolss_PrinterInfo back[2];
	memset(back, 0, sizeof(back));
	for (auto &e : back) {
		ASSERT_EQ(ndr_pull_set_switch_value(pl, &e, 1), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_pull_spoolss_PrinterInfo(pl, NDR_SCALARS, &e), NDR_ERR_SUCCESS);
	}
	for (auto &e : back) {
		ASSERT_EQ(ndr_pull_spoolss_PrinterInfo(pl, NDR_BUFFERS, &e), NDR_ERR_SUCCESS);
		ASSERT_NE(e.info1.comment, nullptr);
		EXPECT_STREQ(e.info1.comment, "a");
		EXPECT_EQ(e.info1.flags, PRINTER_ENUM_LOCAL);
	}
	// a second buffers pass finds its notes used up
	EXPECT_EQ(ndr_pull_spoolss_PrinterInfo(pl, NDR_BUFFERS, &back[0]), NDR_ERR_TOKEN);
}

TEST(SpoolssInfo, JobReverseLayoutAndSizes)
{
	Mem m;
	const char *ab = "ab", *c = "c";
	union spoolss_JobInfo u;
	memset(&u, 0, sizeof(u));
	u.info1.job_id = 5;
	u.info1.printer_name = ab;
	Bytes b = push_in_buffer(m.ctx, ndr_push_spoolss_JobInfo, &u, 1, 100);
	ASSERT_EQ(b.size(), 100u);
	EXPECT_EQ(le32(b, 4), 94u);
	EXPECT_EQ(Bytes(b.begin() + 94, b.end()), utf16z("ab"));
	EXPECT_EQ(Bytes(b.begin() + 64, b.begin() + 94), Bytes(30, 0));
	u.info1.server_name = c;
	b = push_in_buffer(m.ctx, ndr_push_spoolss_JobInfo, &u, 1, 100);
	EXPECT_EQ(le32(b, 8), 90u);
	EXPECT_EQ(Bytes(b.begin() + 90, b.begin() + 94), utf16z("c"));

	union spoolss_JobInfo back;
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_spoolss_JobInfo, b, &back, 1), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.info1.printer_name, "ab");
	EXPECT_STREQ(back.info1.server_name, "c");
	EXPECT_EQ(back.info1.user_name, nullptr);

	// two records: the second's pointees lie below the first's, its
	// offsets counted from its own first byte
	union spoolss_JobInfo two[2];
	memset(two, 0, sizeof(two));
	const char *ab2 = "ab";
	two[0].info1.printer_name = ab;
	two[1].info1.printer_name = ab2;
	struct ndr_push *outer = ndr_push_init_ctx(m.ctx);
	struct ndr_push *sub = nullptr;
	ASSERT_EQ(ndr_push_subcontext_start(outer, &sub, 0, 200), NDR_ERR_SUCCESS);
	ASSERT_EQ(push_array(sub, ndr_push_spoolss_JobInfo, two, 2, 1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_subcontext_end(outer, sub, 0, 200), NDR_ERR_SUCCESS);
	Bytes b2(outer->data, outer->data + outer->offset);
	EXPECT_EQ(le32(b2, 4), 194u);
	EXPECT_EQ(le32(b2, 68), 124u);
	EXPECT_EQ(Bytes(b2.begin() + 188, b2.begin() + 194), utf16z("ab"));

	// sizes: the union measures in the reverse layout (pointees padded
	// to 8), the record in the forward one
	memset(&u, 0, sizeof(u));
	u.info1.printer_name = ab;
	EXPECT_EQ(ndr_size_spoolss_JobInfo(&u, 1, 0), 72u);
	EXPECT_EQ(ndr_size_spoolss_JobInfo1(&u.info1, 0), 70u);
	union spoolss_JobInfo u4;
	memset(&u4, 0, sizeof(u4));
	u4.info4.printer_name = ab;
	u4.info4.size_high = 0x77;
	EXPECT_EQ(ndr_size_spoolss_JobInfo(&u4, 4, 0), 120u);
	EXPECT_EQ(ndr_size_spoolss_JobInfo4(&u4.info4, 0), 114u);
	struct Fixed {
		uint32_t level;
		size_t size;
	} fixed[] = {{1, 64}, {2, 104}, {3, 12}, {4, 108}};
	for (const Fixed &f : fixed) {
		union spoolss_JobInfo e;
		memset(&e, 0, sizeof(e));
		EXPECT_EQ(ndr_size_spoolss_JobInfo(&e, f.level, 0), f.size) << f.level;
		Bytes w = push_in_buffer(m.ctx, ndr_push_spoolss_JobInfo, &e, f.level, (int)f.size);
		EXPECT_EQ(w.size(), f.size) << f.level;
	}
	Bytes l4 = push_in_buffer(m.ctx, ndr_push_spoolss_JobInfo, &u4, 4, 120);
	EXPECT_EQ(le32(l4, 104), 0x77u);

	// without the buffer's end the reverse layout cannot place a pointee
	struct ndr_push *plain = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(plain, &u, 1), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_spoolss_JobInfo(plain, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_RELATIVE);
	union spoolss_JobInfo empty;
	memset(&empty, 0, sizeof(empty));
	plain = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(plain, &empty, 1), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_spoolss_JobInfo(plain, NDR_SCALARS | NDR_BUFFERS, &empty), NDR_ERR_SUCCESS);
	EXPECT_EQ(plain->offset, 64u);
}

TEST(SpoolssInfo, LevelsWithoutAnArm)
{
	Mem m;
	union spoolss_PrinterInfo p;
	memset(&p, 0, sizeof(p));
	union spoolss_JobInfo j;
	memset(&j, 0, sizeof(j));
	struct Case {
		const char *what;
		std::function<enum ndr_err_code(struct ndr_push *, int)> push;
		std::function<enum ndr_err_code(struct ndr_pull *, int)> pull;
	} cases[] = {
	        {"printer level 10",
	         [&](struct ndr_push *n, int f) {
		         NDR_CHECK(ndr_push_set_switch_value(n, &p, 10));
		         return ndr_push_spoolss_PrinterInfo(n, f, &p);
	         },
	         [&](struct ndr_pull *n, int f) {
		         NDR_CHECK(ndr_pull_set_switch_value(n, &p, 10));
		         return ndr_pull_spoolss_PrinterInfo(n, f, &p);
	         }},
	        {"job level 5",
	         [&](struct ndr_push *n, int f) {
		         NDR_CHECK(ndr_push_set_switch_value(n, &j, 5));
		         return ndr_push_spoolss_JobInfo(n, f, &j);
	         },
	         [&](struct ndr_pull *n, int f) {
		         NDR_CHECK(ndr_pull_set_switch_value(n, &j, 5));
		         return ndr_pull_spoolss_JobInfo(n, f, &j);
	         }},
	};
	for (const Case &c : cases) {
		struct ndr_push *a = ndr_push_init_ctx(m.ctx);
		EXPECT_EQ(c.push(a, NDR_SCALARS), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(a->offset, 0u) << c.what;
		EXPECT_EQ(c.push(ndr_push_init_ctx(m.ctx), NDR_SCALARS | NDR_BUFFERS), NDR_ERR_TOKEN) << c.what;
		EXPECT_EQ(c.pull(pull_over(m.ctx, Bytes(8, 0)), NDR_SCALARS | NDR_BUFFERS), NDR_ERR_TOKEN) << c.what;
		EXPECT_EQ(c.push(ndr_push_init_ctx(m.ctx), 0x400), NDR_ERR_FLAGS) << c.what;
	}
	EXPECT_EQ(ndr_size_spoolss_PrinterInfo(&p, 10, 0), 0u);
	EXPECT_EQ(ndr_size_spoolss_JobInfo(&j, 5, 0), 0u);
	std::string text = SPOOLSS_PRINT_UNION(m.ctx, spoolss_PrinterInfo, 10, &p);
	EXPECT_TRUE(has(text, "u                        : union spoolss_PrinterInfo(case 10)\n")) << text;
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

	// levels 8 and 9 share a record; 6 has no buffers and aligns to 4
	EXPECT_TRUE(
	        has(SPOOLSS_PRINT_UNION(m.ctx, spoolss_PrinterInfo, 9, &p), "info9: struct spoolss_DeviceModeInfo"));
	EXPECT_TRUE(
	        has(SPOOLSS_PRINT_UNION(m.ctx, spoolss_PrinterInfo, 8, &p), "info8: struct spoolss_DeviceModeInfo"));
	p.info6.status = PRINTER_STATUS_PAUSED;
	EXPECT_EQ(to_hex(push_in_buffer(m.ctx, ndr_push_spoolss_PrinterInfo, &p, 6, 4)), "01000000");
	EXPECT_EQ(ndr_size_spoolss_PrinterInfo(&p, 6, NDR_FLAG_NDR64), 4u);
}

struct Printer2 {
	uint8_t extra[5];
	struct spoolss_DeviceMode dm;
	Sd sd;
	const char *names[11] = {"\\\\srv", "\\\\srv\\lp", "lp",       "LPT1:", "Generic", "comment",
	                         "hall",    "sep",         "winprint", "RAW",   "p"};
	union spoolss_PrinterInfo u;
	Printer2()
	{
		dm = devmode(5, extra);
		memset(&u, 0, sizeof(u));
		struct spoolss_PrinterInfo2 &r = u.info2;
		const char **slots[] = {&r.servername,     &r.printername, &r.sharename, &r.portname,
		                         &r.drivername,     &r.comment,     &r.location,  &r.sepfile,
		                         &r.printprocessor, &r.datatype,    &r.parameters};
		for (size_t i = 0; i < 11; i++) {
			*slots[i] = names[i];
		}
		r.devmode = &dm;
		r.secdesc = &sd.sd;
		r.attributes = PRINTER_ATTRIBUTE_SHARED;
		r.priority = 99;
		r.status = PRINTER_STATUS_PAUSED;
		r.cjobs = 3;
	}
};

void expect_printer2(const struct spoolss_PrinterInfo2 &r)
{
	ASSERT_NE(r.servername, nullptr);
	EXPECT_STREQ(r.servername, "\\\\srv");
	ASSERT_NE(r.parameters, nullptr);
	EXPECT_STREQ(r.parameters, "p");
	ASSERT_NE(r.devmode, nullptr);
	EXPECT_STREQ(r.devmode->devicename, "Printer");
	EXPECT_EQ(r.devmode->driverextra_data.length, 5u);
	ASSERT_NE(r.secdesc, nullptr);
	ASSERT_NE(r.secdesc->group_sid, nullptr);
	EXPECT_EQ(r.secdesc->group_sid->sub_auths[0], 18u);
	ASSERT_NE(r.secdesc->dacl, nullptr);
	EXPECT_EQ(r.secdesc->dacl->revision, SECURITY_ACL_REVISION_ADS);
	EXPECT_EQ(r.priority, 99u);
	EXPECT_EQ(r.cjobs, 3u);
}

TEST(SpoolssInfo, Printer2LayoutAndOutOfOrderPointees)
{
	Mem m;
	Printer2 p;
	Bytes b = push_in_buffer(m.ctx, ndr_push_spoolss_PrinterInfo, &p.u, 2, 4096);
	ASSERT_EQ(b.size(), 4096u);
	uint32_t dm = le32(b, 28), sd = le32(b, 48);
	EXPECT_EQ(dm % 4, 0u);
	EXPECT_EQ(sd % 4, 0u);
	EXPECT_LT(sd, dm);
	uint32_t lowest_string = 4096;
	for (size_t i = 0; i < 13; i++) {
		if (i != 7 && i != 12) {
			lowest_string = std::min(lowest_string, le32(b, i * 4));
		}
	}
	EXPECT_GT(lowest_string, dm);
	EXPECT_EQ(le32(b, 0) + 12, 4096u); // servername highest: "\\srv" and its zero unit
	// the descriptor's own offsets count from its first byte, SACL first
	Bytes sdb(b.begin() + sd, b.end());
	EXPECT_EQ(le32(sdb, 12), 20u); // sacl
	EXPECT_EQ(le32(sdb, 16), 28u); // dacl
	EXPECT_EQ(le32(sdb, 4), 36u);  // owner
	EXPECT_EQ(le32(sdb, 8), 52u);  // group, last

	union spoolss_PrinterInfo back;
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_spoolss_PrinterInfo, b, &back, 2), NDR_ERR_SUCCESS);
	expect_printer2(back.info2);

	// the forward layout puts the device mode and the descriptor after all
	// strings: the pull follows each offset wherever it points
	struct ndr_push *fw = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_spoolss_PrinterInfo2(fw, NDR_SCALARS | NDR_BUFFERS, &p.u.info2), NDR_ERR_SUCCESS);
	Bytes f(fw->data, fw->data + fw->offset);
	EXPECT_GT(le32(f, 28), le32(f, 44));
	EXPECT_GT(le32(f, 48), le32(f, 28));
	EXPECT_EQ(f.size(), ndr_size_spoolss_PrinterInfo2(&p.u.info2, 0));
	struct spoolss_PrinterInfo2 back2;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_PrinterInfo2, f, &back2), NDR_ERR_SUCCESS);
	expect_printer2(back2);

	// priority: the pull takes 99 and refuses 100, the writer sends either
	Bytes hot = b;
	hot[56] = 100;
	EXPECT_EQ(pull_union(m.ctx, ndr_pull_spoolss_PrinterInfo, hot, &back, 2), NDR_ERR_RANGE);
	p.u.info2.priority = 100;
	EXPECT_EQ(le32(push_in_buffer(m.ctx, ndr_push_spoolss_PrinterInfo, &p.u, 2, 4096), 56), 100u);

	// an offset past the data, and a buffer too small for the pointees
	Bytes far = b;
	far[0] = 0xF0;
	far[1] = 0xFF;
	EXPECT_EQ(pull_union(m.ctx, ndr_pull_spoolss_PrinterInfo, far, &back, 2), NDR_ERR_BUFSIZE);
	enum ndr_err_code err;
	push_in_buffer(m.ctx, ndr_push_spoolss_PrinterInfo, &p.u, 2, 200, &err);
	EXPECT_EQ(err, NDR_ERR_RELATIVE);

	std::string text = SPOOLSS_PRINT_UNION(m.ctx, spoolss_PrinterInfo, 2, &p.u);
	EXPECT_TRUE(has(text, "secdesc                  : *")) << text;
	EXPECT_TRUE(has(text, "secdesc: struct security_descriptor")) << text;
	EXPECT_TRUE(has(text, "devmode: struct spoolss_DeviceMode")) << text;
}

TEST(SpoolssInfo, JobPriorityAndDeviceModeAlignment)
{
	Mem m;
	uint8_t extra[3];
	struct spoolss_DeviceMode dm = devmode(3, extra);
	const char *doc = "d";
	union spoolss_JobInfo u;
	memset(&u, 0, sizeof(u));
	u.info2.document_name = doc;
	u.info2.devmode = &dm;
	u.info2.priority = 99;
	Bytes b = push_in_buffer(m.ctx, ndr_push_spoolss_JobInfo, &u, 2, 512);
	// the string at the end on an even offset, the device mode below it
	// starting at the end minus its length rounded down to 4
	EXPECT_EQ(le32(b, 16), 508u);
	EXPECT_EQ(le32(b, 40), (508u - 223u) & ~3u);
	union spoolss_JobInfo back;
	ASSERT_EQ(pull_union(m.ctx, ndr_pull_spoolss_JobInfo, b, &back, 2), NDR_ERR_SUCCESS);
	ASSERT_NE(back.info2.devmode, nullptr);
	EXPECT_EQ(back.info2.devmode->driverextra_data.length, 3u);
	b[56] = 100;
	EXPECT_EQ(pull_union(m.ctx, ndr_pull_spoolss_JobInfo, b, &back, 2), NDR_ERR_RANGE);
	Bytes l1(64, 0);
	l1[32] = 100;
	EXPECT_EQ(pull_union(m.ctx, ndr_pull_spoolss_JobInfo, l1, &back, 1), NDR_ERR_RANGE);
	l1[32] = 99;
	EXPECT_EQ(pull_union(m.ctx, ndr_pull_spoolss_JobInfo, l1, &back, 1), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.info1.printer_name, nullptr);
}

TEST(SpoolssInfo, SecurityDescriptorOrder)
{
	Mem m;
	Sd s;
	Bytes b = push(m.ctx, ndr_push_spoolss_security_descriptor, &s.sd, NDR_FLAG_RELATIVE_REVERSE);
	ASSERT_EQ(b.size(), 20u + 8 + 8 + 16 + 12);
	EXPECT_EQ(le32(b, 12), 20u);
	EXPECT_EQ(le32(b, 8), 52u);
	struct security_descriptor back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_security_descriptor, b, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.owner_sid, nullptr);
	EXPECT_EQ(back.owner_sid->sub_auths[1], 544u);
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_security_descriptor, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.type, s.sd.type);
	// the generic writer puts the SIDs first; both read back the same
	Bytes g = push(m.ctx, ndr_push_security_descriptor, &s.sd);
	EXPECT_EQ(le32(g, 4), 20u);
	EXPECT_NE(g, b);
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, spoolss_security_descriptor, "sd", &s.sd),
	          NDRGEN_PRINT(m.ctx, security_descriptor, "sd", &s.sd));

	// through a level-3 record its offsets still count from its own start
	union spoolss_PrinterInfo u;
	memset(&u, 0, sizeof(u));
	u.info3.secdesc = &s.sd;
	Bytes r = push_in_buffer(m.ctx, ndr_push_spoolss_PrinterInfo, &u, 3, 128);
	uint32_t at = le32(r, 0);
	EXPECT_EQ(at, 128u - (uint32_t)b.size());
	EXPECT_EQ(Bytes(r.begin() + at, r.end()), b);
}

TEST(SpoolssInfo, SettingContainers)
{
	Mem m;
	struct spoolss_JobInfo3 j3 = {7, 8, 9};
	struct spoolss_SetJobInfo1 s1 = {};
	struct spoolss_SetJobInfo2 s2 = {};
	struct spoolss_SetJobInfo4 s4 = {};
	s2._devmode_ptr = 5;
	s2._secdesc_ptr = 6;
	struct spoolss_SetPrinterInfo6 p6 = {PRINTER_STATUS_PAUSED};
	struct spoolss_SetPrinterInfo0 p0 = {};
	struct spoolss_SetPrinterInfo2 p2 = {};
	struct spoolss_SetPrinterInfo8 p8 = {5};
	struct Case {
		const char *what;
		uint32_t level;
		bool printer;
		void *arm;
		uint32_t flags;
		size_t size;
	} cases[] = {
	        {"job level 3", 3, false, &j3, 0, 24},
	        {"job level 1, no strings", 1, false, &s1, 0, 76},
	        {"job level 2", 2, false, &s2, 0, 116},
	        {"job level 4", 4, false, &s4, 0, 120},
	        {"job level 2 under NDR64", 2, false, &s2, NDR_FLAG_NDR64, 0},
	        {"job level 7", 7, false, nullptr, 0, 8},
	        {"job level 1, null arm", 1, false, nullptr, 0, 12},
	        {"printer level 6", 6, true, &p6, 0, 16},
	        {"printer level 6, null arm", 6, true, nullptr, 0, 12},
	        {"printer level 0", 0, true, &p0, 0, 12 + 124},
	        {"printer level 2", 2, true, &p2, 0, 12 + 84},
	        {"printer level 8", 8, true, &p8, 0, 16},
	        {"printer level 8 under NDR64", 8, true, &p8, NDR_FLAG_NDR64, 32},
	        {"printer level 10", 10, true, nullptr, 0, 8},
	};
	for (const Case &c : cases) {
		Bytes b;
		if (c.printer) {
			struct spoolss_SetPrinterInfoCtr ctr = {};
			ctr.level = c.level;
			ctr.info.info0 = (struct spoolss_SetPrinterInfo0 *)c.arm;
			b = push(m.ctx, ndr_push_spoolss_SetPrinterInfoCtr, &ctr, c.flags);
			struct spoolss_SetPrinterInfoCtr back;
			ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_SetPrinterInfoCtr, b, &back, c.flags), NDR_ERR_SUCCESS)
			        << c.what;
			EXPECT_EQ(back.info.info0 != nullptr, c.arm != nullptr && c.level <= 9) << c.what;
		} else {
			struct spoolss_JobInfoContainer ctr = {};
			ctr.level = c.level;
			ctr.info.info1 = (struct spoolss_SetJobInfo1 *)c.arm;
			b = push(m.ctx, ndr_push_spoolss_JobInfoContainer, &ctr, c.flags);
			struct spoolss_JobInfoContainer back;
			ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_JobInfoContainer, b, &back, c.flags), NDR_ERR_SUCCESS)
			        << c.what;
			EXPECT_EQ(back.info.info1 != nullptr, c.arm != nullptr && c.level <= 4) << c.what;
			if (c.level == 2 && c.arm != nullptr) {
				EXPECT_EQ(back.info.info2->_devmode_ptr, 5u) << c.what;
				EXPECT_EQ(back.info.info2->_secdesc_ptr, 6u) << c.what;
			}
		}
		if (c.size) {
			EXPECT_EQ(b.size(), c.size) << c.what;
		}
		ASSERT_GE(b.size(), 8u) << c.what;
		EXPECT_EQ(le32(b, 0), c.level) << c.what;
		EXPECT_EQ(le32(b, c.flags ? 8 : 4), c.level) << c.what;
	}

	// the level twice: a discriminant that differs fails the pull
	struct spoolss_JobInfoContainer jb;
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_JobInfoContainer, hex("02000000 01000000 00000000"), &jb),
	          NDR_ERR_BAD_SWITCH);
	struct spoolss_SetPrinterInfoCtr pb;
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_SetPrinterInfoCtr, hex("02000000 03000000 00000000"), &pb),
	          NDR_ERR_BAD_SWITCH);

	// priority is checked on pull only
	s1.priority = 100;
	struct spoolss_JobInfoContainer ctr = {1, {}};
	ctr.info.info1 = &s1;
	Bytes b = push(m.ctx, ndr_push_spoolss_JobInfoContainer, &ctr);
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_JobInfoContainer, b, &jb), NDR_ERR_RANGE);
	p2.priority = 100;
	struct spoolss_SetPrinterInfoCtr pc = {2, {}};
	pc.info.info2 = &p2;
	b = push(m.ctx, ndr_push_spoolss_SetPrinterInfoCtr, &pc);
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_SetPrinterInfoCtr, b, &pb), NDR_ERR_RANGE);

	// strings of a setting record follow its scalars in member order
	const char *srv = "s", *prn = "p";
	p0.servername = srv;
	p0.printername = prn;
	pc = {0, {}};
	pc.info.info0 = &p0;
	b = push(m.ctx, ndr_push_spoolss_SetPrinterInfoCtr, &pc);
	ASSERT_EQ(b.size(), 12u + 124 + 16 + 16);
	EXPECT_EQ(b[12 + 124 + 12], 's');

	pc = {10, {}};
	std::string text = NDRGEN_PRINT(m.ctx, spoolss_SetPrinterInfoCtr, "ctr", &pc);
	EXPECT_TRUE(has(text, "info                     : union spoolss_SetPrinterInfo(case 10)\n")) << text;
	struct spoolss_SetPrinterInfo1 p1 = {PRINTER_ATTRIBUTE_SHARED, nullptr, nullptr, nullptr};
	pc = {1, {}};
	pc.info.info1 = &p1;
	text = NDRGEN_PRINT(m.ctx, spoolss_SetPrinterInfoCtr, "ctr", &pc);
	EXPECT_TRUE(has(text, "1: PRINTER_ATTRIBUTE_SHARED")) << text;
}

} // namespace
