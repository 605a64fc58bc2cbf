// Print lines of the basic routines and the string entry points (golden text).
#include "ndr_engine_util.h"

#include <korvi/status.h>

#include <cstdio>
#include <cstring>

using namespace ndrtest;

namespace {

struct sample {
	uint16_t level;
	uint8_t bytes[4];
	const char *name;
};

void print_sample(struct ndr_print *ndr, const char *name, const void *p)
{
	const sample *r = static_cast<const sample *>(p);
	ndr_print_struct(ndr, name, "sample");
	ndr->depth++;
	ndr_print_uint16(ndr, "level", r->level);
	ndr_print_array_uint8(ndr, "bytes", r->bytes, 4);
	ndr_print_ptr(ndr, "name", r->name);
	if (r->name) {
		ndr->depth++;
		ndr_print_string(ndr, "name", r->name);
		ndr->depth--;
	}
	ndr->depth--;
}

// Runs one print routine into a string, at depth 1.
template <typename F>
std::string line(F f, uint32_t flags = 0)
{
	Mem m;
	struct ndr_print *ndr = hpool_zero(m.ctx, struct ndr_print);
	char *out = hpool_strdup(m.ctx, "");
	ndr->print = ndr_print_string_helper;
	ndr->private_data = &out;
	ndr->depth = 1;
	ndr->flags = flags;
	f(ndr);
	return out;
}

} // namespace

TEST(NdrEnginePrint, BasicLines)
{
	struct {
		std::string got;
		const char *want;
	} cases[] = {
	        {line([](auto n) { ndr_print_uint16(n, "v", 10); }), "    v                        : 0x000a (10)\n"},
	        {line([](auto n) { ndr_print_uint8(n, "v", 255); }), "    v                        : 0xff (255)\n"},
	        {line([](auto n) { ndr_print_uint32(n, "v", 1); }), "    v                        : 0x00000001 (1)\n"},
	        {line([](auto n) { ndr_print_int32(n, "v", -3); }), "    v                        : -3\n"},
	        {line([](auto n) { ndr_print_hyper(n, "v", (uint64_t)-1); }),
	         "    v                        : 0xffffffffffffffff (-1)\n"},
	        {line([](auto n) { ndr_print_udlong(n, "v", 2); }),
	         "    v                        : 0x0000000000000002 (2)\n"},
	        {line([](auto n) { ndr_print_bool(n, "v", true); }), "    v                        : true\n"},
	        {line([](auto n) { ndr_print_ptr(n, "p", nullptr); }), "    p                        : NULL\n"},
	        {line([](auto n) { ndr_print_ptr(n, "p", n); }), "    p                        : *\n"},
	        {line([](auto n) { ndr_print_string(n, "s", "x"); }), "    s                        : 'x'\n"},
	        {line([](auto n) { ndr_print_string(n, "s", nullptr); }), "    s                        : NULL\n"},
	        {line([](auto n) { ndr_print_null(n); }), "    UNEXPECTED NULL POINTER\n"},
	        {line([](auto n) { ndr_print_struct(n, "r", "rec"); }), "    r: struct rec\n"},
	        {line([](auto n) { ndr_print_enum(n, "e", "ENUM", nullptr, 7); }),
	         "    e                        : UNKNOWN_ENUM_VALUE (7)\n"},
	        {line([](auto n) { ndr_print_enum(n, "e", "ENUM", "SEVEN", 7); }, NDR_FLAG_PRINT_ARRAY_HEX),
	         "    e                        : SEVEN (0x7)\n"},
	        {line([](auto n) { ndr_print_union(n, "u", 26, "info"); }),
	         "    u                        : union info(case 26)\n"},
	        {line([](auto n) { ndr_print_union(n, "u", 26, "info"); }, NDR_FLAG_PRINT_ARRAY_HEX),
	         "    u                        : union info(case 0x1A)\n"},
	        {line([](auto n) { ndr_print_bad_level(n, "u", (uint16_t)0x10005); }), "    UNKNOWN LEVEL 5\n"},
	        {line([](auto n) { ndr_print_bitmap_flag(n, 4, "FIELD", 0x30, 0x20); }),
	         "    0x02: FIELD                     (2)\n"},
	        {line([](auto n) { ndr_print_bitmap_flag(n, 4, "BIT", 0x4, 0x4); }),
	         "       1: BIT                      \n"},
	        {line([](auto n) { ndr_print_bitmap_flag(n, 4, "NONE", 0, 0xff); }), ""},
	        {line([](auto n) { ndr_print_time_t(n, "t", 0); }), "    t                        : (time_t)0\n"},
	        {line([](auto n) { ndr_print_time_t(n, "t", (time_t)-1); }),
	         "    t                        : (time_t)-1\n"},
	        {line([](auto n) { ndr_print_NTSTATUS(n, "r", NT_STATUS(0)); }),
	         "    r                        : NT_STATUS_OK\n"},
	        {line([](auto n) { ndr_print_ipv4address(n, "a", "10.0.0.1"); }),
	         "    a                        : 10.0.0.1\n"},
	        {line(
	                 [](auto n) {
		                 uint8_t b[4] = {0xde, 0xad, 0xbe, 0xef};
		                 ndr_print_array_uint8(n, "b", b, 4);
	                 },
	                 NDR_FLAG_PRINT_ARRAY_HEX),
	         "    b                        : deadbeef\n"},
	        {line([](auto n) { ndr_print_array_uint8(n, "b", nullptr, 3); }), "    b: ARRAY(3) : NULL\n"},
	        {line([](auto n) {
		         const char *a[] = {"x", "y", nullptr};
		         ndr_print_string_array(n, "list", a);
	         }),
	         "    list: ARRAY(2)\n        [0]                      : 'x'\n        [1]                      : "
	         "'y'\n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.got, c.want);
	}
	std::string t = line([](auto n) { ndr_print_time_t(n, "t", 86400); });
	EXPECT_EQ(t.find("(time_t)"), std::string::npos);
}

TEST(NdrEnginePrint, ByteArraysAndDumps)
{
	uint8_t b33[33] = {};
	b33[0] = 0x41;
	std::string dump = line([&](auto n) { ndr_print_array_uint8(n, "b", b33, 33); }, NDR_FLAG_PRINT_ARRAY_HEX);
	EXPECT_EQ(dump.rfind("    b: ARRAY(33)\n", 0), 0u);
	EXPECT_NE(dump.find("[0000] 41 00"), std::string::npos) << dump;

	uint8_t b2[2] = {1, 2};
	EXPECT_EQ(line([&](auto n) { ndr_print_array_uint8(n, "b", b2, 2); }),
	          "    b: ARRAY(2)\n"
	          "        [0]                      : 0x01 (1)\n"
	          "        [1]                      : 0x02 (2)\n");

	DATA_BLOB blob = data_blob_const(b2, 2);
	std::string bl = line([&](auto n) { ndr_print_DATA_BLOB(n, "blob", blob); });
	EXPECT_EQ(bl.rfind("    blob                     : DATA_BLOB length=2\n", 0), 0u);
	EXPECT_NE(bl.find("[0000] 01 02"), std::string::npos) << bl;
	EXPECT_EQ(line([&](auto n) { ndr_print_DATA_BLOB(n, "blob", data_blob_null); }),
	          "    blob                     : DATA_BLOB length=0\n");
}

TEST(NdrEnginePrint, StructStringEntryPoint)
{
	Mem m;
	sample s = {10, {1, 2, 3, 4}, "nm"};
	char *text = ndr_print_struct_string(m.ctx, print_sample, "s", &s);
	ASSERT_NE(text, nullptr);
	EXPECT_EQ(hpool_parent(text), m.ctx);
	EXPECT_STREQ(text, "    s: struct sample\n"
	                   "        level                    : 0x000a (10)\n"
	                   "        bytes: ARRAY(4)\n"
	                   "            [0]                      : 0x01 (1)\n"
	                   "            [1]                      : 0x02 (2)\n"
	                   "            [2]                      : 0x03 (3)\n"
	                   "            [3]                      : 0x04 (4)\n"
	                   "        name                     : *\n"
	                   "            name                     : 'nm'\n");

	char *u = ndr_print_union_string(
	        m.ctx,
	        [](struct ndr_print *ndr, const char *name, const void *p) {
		        ndr_print_union(ndr, name, (int)ndr_print_get_switch_value(ndr, p), "un");
	        },
	        "x", 3, &s);
	EXPECT_STREQ(u, "    x                        : union un(case 3)\n");
}

TEST(NdrEnginePrint, DebugEntryPointWritesToTheLog)
{
	LogCapture log;
	sample s = {1, {0, 0, 0, 0}, nullptr};
	ndr_print_debug(print_sample, "dbg", &s);
	EXPECT_TRUE(log.has("    dbg: struct sample")) << log.text;
	EXPECT_TRUE(log.has("        name                     : NULL"));
}

TEST(NdrEnginePrint, LongTextGrowsInPlaceAsTheLineByLineHelperBuildsIt)
{
	// lines of every length around the text's growth steps, at several
	// depths and with the line ends off for a stretch: the string entry
	// point's text is the one the line-by-line helper appends
	auto print = [](struct ndr_print *ndr, const char *name, const void *) {
		ndr_print_struct(ndr, name, "long");
		std::string s;
		for (uint32_t i = 0; i < 3000; i++) {
			s.assign(i % 700, (char)('a' + i % 26));
			ndr->depth = 1 + i % 5;
			ndr->no_newline = i % 97 < 3;
			ndr_print_string(ndr, "s", s.c_str());
		}
		ndr->no_newline = false;
		ndr->depth = 1;
	};
	Mem m;
	char *text = ndr_print_struct_string(m.ctx, print, "r", nullptr);
	ASSERT_NE(text, nullptr);
	struct ndr_print slow = {};
	char *joined = hpool_strdup(m.ctx, "");
	slow.print = ndr_print_string_helper;
	slow.private_data = &joined;
	slow.depth = 1;
	print(&slow, "r", nullptr);
	ASSERT_NE(joined, nullptr);
	EXPECT_EQ(strlen(text), strlen(joined));
	EXPECT_STREQ(text, joined);
}
