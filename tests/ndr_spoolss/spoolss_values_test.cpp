// Spooler time, enumerations and bit sets, the device mode and its
// container, and the string list: wire forms, the sizes that are computed
// rather than held, refused values and print text.
#include "ndr_spoolss/spoolss_util.h"

#include <cstdlib>
#include <ctime>

using namespace spoolss_test;

namespace {

bool has(const std::string &text, const char *needle)
{
	return text.find(needle) != std::string::npos;
}

TEST(SpoolssValues, TimeAndTimeCtr)
{
	Mem m;
	struct spoolss_Time t = {2014, 3, 1, 10, 12, 30, 5, 999};
	struct spoolss_TimeCtr c = {0, &t};
	Bytes b = push(m.ctx, ndr_push_spoolss_TimeCtr, &c);
	ASSERT_EQ(b.size(), 24u);
	EXPECT_EQ(le32(b, 0), 16u);
	EXPECT_NE(le32(b, 4), 0u);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 8, b.end())), "de07030001000a000c001e000500e703");

	struct spoolss_TimeCtr none = {77, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_spoolss_TimeCtr, &none)), "0000000000000000");

	// a held size other than the record's comes back as read; set-values
	// printing shows the computed one
	Bytes odd = b;
	odd[0] = 20;
	struct spoolss_TimeCtr back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_TimeCtr, odd, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.size, 20u);
	ASSERT_NE(back.time, nullptr);
	EXPECT_EQ(back.time->millisecond, 999u);
	EXPECT_TRUE(
	        has(NDRGEN_PRINT(m.ctx, spoolss_TimeCtr, "c", &back), "size                     : 0x00000014 (20)"));
	EXPECT_TRUE(has(SPOOLSS_PRINT_SET_VALUES(m.ctx, spoolss_TimeCtr, &back),
	                "size                     : 0x00000010 (16)"));

	// the time prints as the local-time text of that moment
	setenv("TZ", "UTC", 1);
	tzset();
	std::string text = NDRGEN_PRINT(m.ctx, spoolss_TimeCtr, "c", &c);
	EXPECT_TRUE(has(text, "time: struct spoolss_Time")) << text;
	EXPECT_TRUE(has(text, "Mon Mar 10 12:30:05 2014")) << text;
}

TEST(SpoolssValues, EnumerationsAndBitSets)
{
	Mem m;
	struct Case {
		const char *what;
		std::string text;
		const char *want;
	};
	struct spoolss_PrinterInfo0 p0 = {};
	p0.processor_type = PROCESSOR_AMD_X8664;
	p0.processor_architecture = PROCESSOR_ARCHITECTURE_AMD64;
	struct spoolss_PrinterInfo0 p0u = {};
	p0u.processor_type = (enum spoolss_ProcessorType)8664;
	struct spoolss_PrinterInfo1 p1 = {};
	p1.flags = PRINTER_ENUM_CONNECTIONS;
	struct spoolss_PrinterInfo7 p7 = {};
	p7.action = DSPRINT_PUBLISH | DSPRINT_PENDING;
	struct spoolss_DeviceMode d = {};
	d.devicename = d.formname = "";
	d.papersize = DMPAPER_A6;
	d.printquality = DMRES_DRAFT;
	struct spoolss_DeviceMode d2 = d;
	d2.papersize = (enum spoolss_DeviceModePaperSize)42;
	const Case cases[] = {
	        {"8864 is the x64 processor", NDRGEN_PRINT(m.ctx, spoolss_PrinterInfo0, "r", &p0),
	         "processor_type           : PROCESSOR_AMD_X8664 (8864)"},
	        {"8664 has no name", NDRGEN_PRINT(m.ctx, spoolss_PrinterInfo0, "r", &p0u),
	         "processor_type           : UNKNOWN_ENUM_VALUE (8664)"},
	        {"architecture", NDRGEN_PRINT(m.ctx, spoolss_PrinterInfo0, "r", &p0),
	         "processor_architecture   : PROCESSOR_ARCHITECTURE_AMD64 (9)"},
	        {"shared mask, first name", NDRGEN_PRINT(m.ctx, spoolss_PrinterInfo1, "r", &p1),
	         "1: PRINTER_ENUM_CONNECTIONS"},
	        {"shared mask, second name", NDRGEN_PRINT(m.ctx, spoolss_PrinterInfo1, "r", &p1),
	         "1: PRINTER_ENUM_FAVORITE"},
	        {"pending action", NDRGEN_PRINT(m.ctx, spoolss_PrinterInfo7, "r", &p7), "1: DSPRINT_PENDING"},
	        {"publish action", NDRGEN_PRINT(m.ctx, spoolss_PrinterInfo7, "r", &p7), "1: DSPRINT_PUBLISH"},
	        {"paper 70", NDRGEN_PRINT(m.ctx, spoolss_DeviceMode, "r", &d),
	         "papersize                : DMPAPER_A6 (70)"},
	        {"paper 42 has no name", NDRGEN_PRINT(m.ctx, spoolss_DeviceMode, "r", &d2),
	         "papersize                : UNKNOWN_ENUM_VALUE (42)"},
	        {"draft quality", NDRGEN_PRINT(m.ctx, spoolss_DeviceMode, "r", &d),
	         "printquality             : DMRES_DRAFT (65535)"},
	};
	for (const Case &c : cases) {
		EXPECT_TRUE(has(c.text, c.want)) << c.what << "\n" << c.text;
	}
	EXPECT_FALSE(has(NDRGEN_PRINT(m.ctx, spoolss_PrinterInfo7, "r", &p7), "1: DSPRINT_UPDATE"));

	// the processor architecture is 16 bits, 32 under NDR64, and comes
	// back widened; level 0's fixed part is 124 bytes
	Bytes b = push(m.ctx, ndr_push_spoolss_PrinterInfo0, &p0);
	ASSERT_EQ(b.size(), 124u);
	EXPECT_EQ(le16(b, 108), 9u);
	struct spoolss_PrinterInfo0 back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_PrinterInfo0, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.processor_architecture, PROCESSOR_ARCHITECTURE_AMD64);
	EXPECT_EQ(back.processor_type, PROCESSOR_AMD_X8664);
	// a 16-bit enumeration held above 0xffff is refused, not sent as its
	// low bits (another paper size)
	d.papersize = (enum spoolss_DeviceModePaperSize)0x10046;
	struct ndr_push *dp = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(dp, nullptr);
	EXPECT_EQ(ndr_push_spoolss_DeviceMode(dp, NDR_SCALARS | NDR_BUFFERS, &d), NDR_ERR_RANGE);
	d.papersize = (enum spoolss_DeviceModePaperSize)0x46;
	Bytes db = push(m.ctx, ndr_push_spoolss_DeviceMode, &d);
	ASSERT_EQ(db.size(), 220u);
	EXPECT_EQ(le16(db, 78), 0x46u);
}

TEST(SpoolssValues, DeviceModeVectors)
{
	Mem m;
	uint8_t extra[5];
	struct spoolss_DeviceMode d = devmode(0, extra);
	d.__driverextra_length = 99; // ignored: the blob's length goes out
	Bytes b = push(m.ctx, ndr_push_spoolss_DeviceMode, &d);
	ASSERT_EQ(b.size(), 220u);
	EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), utf16z("Printer"));
	EXPECT_EQ(le16(b, 64), 0x401u);
	EXPECT_EQ(le16(b, 68), 220u);
	EXPECT_EQ(le16(b, 70), 0u);
	EXPECT_EQ(le32(b, 72), DEVMODE_ORIENTATION | DEVMODE_PAPERSIZE | DEVMODE_FORMNAME);
	EXPECT_EQ(le16(b, 76), 2u);
	EXPECT_EQ(le16(b, 90), 0xFFFCu);
	EXPECT_EQ(Bytes(b.begin() + 102, b.begin() + 116), utf16z("Letter"));
	EXPECT_EQ(le16(b, 166), 0x1234u);
	EXPECT_EQ(le32(b, 216), 0xCAFEF00Du);

	struct Case {
		size_t extra;
		uint32_t flags;
		size_t len;
	} cases[] = {{0, 0, 220}, {5, 0, 225}, {5, NDR_FLAG_NDR64, 228}, {4, NDR_FLAG_NDR64, 224}};
	for (const Case &c : cases) {
		d = devmode(c.extra, extra);
		Bytes w = push(m.ctx, ndr_push_spoolss_DeviceMode, &d, c.flags);
		ASSERT_EQ(w.size(), c.len) << c.extra << " " << c.flags;
		EXPECT_EQ(ndr_size_spoolss_DeviceMode(&d, c.flags), c.len);
		EXPECT_EQ(le16(w, 70), c.extra);
		for (size_t i = 220 + c.extra; i < c.len; i++) {
			EXPECT_EQ(w[i], 0) << i;
		}
		struct spoolss_DeviceMode back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_DeviceMode, w, &back, c.flags), NDR_ERR_SUCCESS);
		EXPECT_STREQ(back.devicename, "Printer");
		EXPECT_STREQ(back.formname, "Letter");
		EXPECT_EQ(back.driverextra_data.length, c.extra);
		EXPECT_EQ(back.__driverextra_length, c.extra);
		EXPECT_EQ(back.size, 220u);
		if (c.extra > 0) {
			EXPECT_EQ(memcmp(back.driverextra_data.data, extra, c.extra), 0);
		}
	}
	EXPECT_EQ(_ndr_size_spoolss_DeviceMode(nullptr, 0), 0u);

	// names: exactly 32 units fill the field unterminated, 33 are refused
	std::string n32(32, 'n'), n33(33, 'n');
	d = devmode(0, extra);
	d.devicename = n32.c_str();
	Bytes full = push(m.ctx, ndr_push_spoolss_DeviceMode, &d);
	ASSERT_EQ(full.size(), 220u);
	EXPECT_EQ(le16(full, 62), 'n');
	struct spoolss_DeviceMode back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_DeviceMode, full, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.devicename, n32);
	d.devicename = n33.c_str();
	enum ndr_err_code err;
	push(m.ctx, ndr_push_spoolss_DeviceMode, &d, 0, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);
	d.devicename = "";
	Bytes empty = push(m.ctx, ndr_push_spoolss_DeviceMode, &d);
	EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 64), Bytes(64, 0));

	// private bytes beyond the 16-bit count are refused, not cut
	std::vector<uint8_t> big(65536, 1);
	d = devmode(0, extra);
	d.driverextra_data = data_blob_const(big.data(), big.size());
	push(m.ctx, ndr_push_spoolss_DeviceMode, &d, 0, &err);
	EXPECT_EQ(err, NDR_ERR_RANGE);
	d.driverextra_data.length = 65535;
	EXPECT_EQ(push(m.ctx, ndr_push_spoolss_DeviceMode, &d).size(), 220u + 65535u);

	// a count beyond the data, and a short fixed part
	d = devmode(5, extra);
	Bytes w = push(m.ctx, ndr_push_spoolss_DeviceMode, &d);
	w.pop_back();
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_DeviceMode, w, &back), NDR_ERR_BUFSIZE);
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_DeviceMode, Bytes(w.begin(), w.begin() + 40), &back), NDR_ERR_BUFSIZE);

	// set-values printing shows the computed count, size as held
	d.__driverextra_length = 1;
	d.size = 7;
	std::string text = SPOOLSS_PRINT_SET_VALUES(m.ctx, spoolss_DeviceMode, &d);
	EXPECT_TRUE(has(text, "__driverextra_length     : 0x0005 (5)")) << text;
	EXPECT_TRUE(has(text, "size                     : 0x0007 (7)")) << text;
	EXPECT_TRUE(has(NDRGEN_PRINT(m.ctx, spoolss_DeviceMode, "r", &d), "__driverextra_length     : 0x0001 (1)"));
}

TEST(SpoolssValues, DevmodeContainer)
{
	Mem m;
	uint8_t extra[5];
	struct spoolss_DeviceMode d = devmode(5, extra);
	struct spoolss_DevmodeContainer c = {1234, &d};
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		Bytes b = push(m.ctx, ndr_push_spoolss_DevmodeContainer, &c, flags);
		// the size is measured in the outer syntax (NDR64 rounds to 4);
		// the device mode inside is plain NDR, zero-filled to that size
		uint32_t size = flags ? 228 : 225;
		size_t at = flags ? 16 : 8;
		ASSERT_EQ(b.size(), at + (flags ? 8 : 4) + size) << flags;
		EXPECT_EQ(le32(b, 0), size);
		EXPECT_NE(le32(b, flags ? 8 : 4), 0u);
		EXPECT_EQ(le32(b, at), size);
		EXPECT_EQ(b[b.size() - size + 220], 0xA0);
		struct spoolss_DevmodeContainer back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_DevmodeContainer, b, &back, flags), NDR_ERR_SUCCESS);
		EXPECT_EQ(back._ndr_size, size);
		ASSERT_NE(back.devmode, nullptr);
		EXPECT_STREQ(back.devmode->formname, "Letter");
		EXPECT_EQ(back.devmode->driverextra_data.length, 5u);
	}

	struct spoolss_DevmodeContainer none = {9, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_spoolss_DevmodeContainer, &none)), "0000000000000000");

	// a count above the device mode's own length: the surplus is skipped
	Bytes b = push(m.ctx, ndr_push_spoolss_DevmodeContainer, &c);
	Bytes longer = b;
	longer[0] = 228;
	longer[8] = 228;
	longer.insert(longer.end(), {0, 0, 0});
	longer.push_back(0x5A);
	struct spoolss_DevmodeContainer back;
	struct ndr_pull *pl = pull_over(m.ctx, longer);
	memset(&back, 0, sizeof(back));
	ASSERT_EQ(ndr_pull_spoolss_DevmodeContainer(pl, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(pl->offset, longer.size() - 1);
	EXPECT_EQ(back.devmode->driverextra_data.length, 5u);
	// a count that differs from _ndr_size
	Bytes mismatch = b;
	mismatch[0] = 224;
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_DevmodeContainer, mismatch, &back), NDR_ERR_SUBCONTEXT);

	std::string text = SPOOLSS_PRINT_SET_VALUES(m.ctx, spoolss_DevmodeContainer, &c);
	EXPECT_TRUE(has(text, "_ndr_size                : 0x000000e1 (225)")) << text;
	EXPECT_TRUE(has(NDRGEN_PRINT(m.ctx, spoolss_DevmodeContainer, "c", &c),
	                "_ndr_size                : 0x000004d2 (1234)"));
}

TEST(SpoolssValues, StringArrayCounts)
{
	Mem m;
	const char *ab[] = {"a", "bc", nullptr};
	const char *none[] = {nullptr};
	const char *one[] = {"a", nullptr};
	struct Case {
		const char *what;
		const char **list;
		uint32_t flags;
		uint32_t count;
		const char *wire;
	} cases[] = {
	        {"two strings", ab, 0, 6,
	         "06000000"
	         "61000000"
	         "620063000000"
	         "0000"},
	        {"no list", nullptr, 0, 1,
	         "01000000"
	         "0000"},
	        {"an empty list", none, 0, 1,
	         "01000000"
	         "0000"},
	        {"one string", one, 0, 3,
	         "03000000"
	         "61000000"
	         "0000"},
	        {"one string, NDR64 trailer", one, NDR_FLAG_NDR64, 4,
	         "04000000"
	         "61000000"
	         "0000"
	         "0000"},
	};
	for (const Case &c : cases) {
		struct spoolss_StringArray r = {99, c.list};
		Bytes b = push(m.ctx, ndr_push_spoolss_StringArray, &r, c.flags);
		EXPECT_EQ(to_hex(b), std::string(c.wire)) << c.what;
		EXPECT_EQ(le32(b, 0), c.count) << c.what;
		EXPECT_EQ(ndr_size_spoolss_StringArray(&r, c.flags), (uint32_t)b.size()) << c.what;
		struct spoolss_StringArray back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_StringArray, b, &back, c.flags), NDR_ERR_SUCCESS) << c.what;
		ASSERT_NE(back.string, nullptr) << c.what;
		size_t n = 0;
		while (back.string[n] != nullptr) {
			n++;
		}
		size_t want = 0;
		while (c.list != nullptr && c.list[want] != nullptr) {
			want++;
		}
		EXPECT_EQ(n, want) << c.what;
	}
	EXPECT_EQ(ndr_size_spoolss_StringArray(nullptr, 0), 4u);

	// the closing zero unit missing: the data's end ends the list
	struct spoolss_StringArray back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_StringArray, hex("05000000 6100 0000 6200 6300 0000"), &back),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(back.string[1], nullptr);
	EXPECT_STREQ(back.string[1], "bc");
	EXPECT_EQ(back.string[2], nullptr);
	// an empty string in the middle ends the pulled list
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_StringArray, hex("07000000 6100 0000 0000 6200 0000 0000"), &back),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.string[0], "a");
	EXPECT_EQ(back.string[1], nullptr);
	// a held count that disagrees stays as read; set-values shows the real one
	EXPECT_EQ(back._ndr_size, 7u);
	std::string text = SPOOLSS_PRINT_SET_VALUES(m.ctx, spoolss_StringArray, &back);
	EXPECT_TRUE(has(text, "_ndr_size                : 0x00000003 (3)")) << text;
}

} // namespace

namespace {

TEST(SpoolssValues, UniversalDriverExtra)
{
	Mem m;
	struct spoolss_UNIDRVEXTRA u = {};
	u.dwSignature = (enum spoolss_DM_Signature)1;
	u.wVer = 7;
	u.aOptions[127] = 0xABCD;
	u.dwBookletFlags = SPOOLSS_DM_BOOKLET_RIGHT_FLIP;
	struct {
		uint16_t exp;
		uint16_t full;
	} cases[] = {{0, 572}, {100, 672}, {65000, 36}};
	for (auto &c : cases) {
		u.wCoreJTExpSize = c.exp;
		Bytes b = push(m.ctx, ndr_push_spoolss_UNIDRVEXTRA, &u);
		ASSERT_EQ(b.size(), 572u);
		EXPECT_EQ(le32(b, 0), 0x554E4944u);
		EXPECT_EQ(le16(b, 4), 0x22u);
		EXPECT_EQ(le16(b, 8), c.full) << c.exp;
		EXPECT_EQ(le32(b, 48 + 127 * 4), 0xABCDu);
		EXPECT_EQ(le32(b, 568), 1u);
	}
	EXPECT_EQ(ndr_size_spoolss_UNIDRVEXTRA(&u, 0), 572u);
	Bytes b = push(m.ctx, ndr_push_spoolss_UNIDRVEXTRA, &u);
	b[0] = 0x11;
	struct spoolss_UNIDRVEXTRA back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_spoolss_UNIDRVEXTRA, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ((uint32_t)back.dwSignature, 0x554E4911u);
	EXPECT_EQ(back.wCoreFullSize, 36u);
	EXPECT_EQ(pull(m.ctx, ndr_pull_spoolss_UNIDRVEXTRA, Bytes(b.begin(), b.begin() + 571), &back), NDR_ERR_BUFSIZE);
	std::string text = SPOOLSS_PRINT_SET_VALUES(m.ctx, spoolss_UNIDRVEXTRA, &u);
	EXPECT_TRUE(has(text, "SPOOLSS_DM_SIGNATURE_UNIDRVEXTRA")) << text;
	EXPECT_TRUE(has(text, "wCoreFullSize            : 0x0024 (36)")) << text;
	EXPECT_TRUE(has(text, "aOptions: ARRAY(128)")) << text;
	EXPECT_FALSE(has(NDRGEN_PRINT(m.ctx, spoolss_UNIDRVEXTRA, "r", &u), "SPOOLSS_DM_SIGNATURE_UNIDRVEXTRA"));
}

} // namespace
