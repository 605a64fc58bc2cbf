// DNS names with label compression, and the counted names, strings and
// string lists of stored records and record data.
#include "common/hex.h"
#include "common/ndr_alloc_fail.h"
#include "common/ndr_fixture.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_dns.h>
#include <korvi/gen/ndr_dnsp.h>
#include <korvi/ndr_dns.h>

#include "ndr/typed_fn.h"

#include <string>
#include <vector>

using korvi::test::hex;
using korvi::test::Mem;
using korvi::test::pull_over;
using korvi::test::unhex;

namespace {

std::string label(size_t n, char c = 'x')
{
	return std::string(n, c);
}

// n labels "a", dotted
std::string labels(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += i ? ".a" : "a";
	}
	return s;
}

TEST(DnsString, PushCompressesAgainstEarlierNamesOfTheContext)
{
	Mem mem;
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	struct {
		const char *name;
		const char *bytes;
	} seq[] = {
	        {"a.b.c", "01610162016300"},
	        {"b.c", "c002"},
	        {"x.b.c", "0178c002"},
	        {"A.B", "014101420"
	                "0"},                 // matching is case-sensitive
	        {"a.b.c.", "01610162016300"}, // exact text only: the dot keeps it from matching
	        {"", "00"},
	        {".", "00"}, // the root
	        {nullptr, "00"},
	};
	for (const auto &c : seq) {
		uint32_t before = push->offset;
		ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, c.name), NDR_ERR_SUCCESS)
		        << (c.name ? c.name : "NULL");
		EXPECT_EQ(hex(push->data + before, push->offset - before), c.bytes) << (c.name ? c.name : "NULL");
	}
	// buffers alone write nothing
	uint32_t before = push->offset;
	ASSERT_EQ(ndr_push_dns_string(push, NDR_BUFFERS, "q"), NDR_ERR_SUCCESS);
	EXPECT_EQ(push->offset, before);
}

TEST(DnsString, CompressionKeysOutliveTheCallersText)
{
	// the caller reuses its buffer for the next name, then frees it: the
	// second name is written in full, and a third push compares with the
	// keys the context kept, not with freed text
	Mem mem;
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	char *text = hpool_strdup(mem.ctx, "a.b.c");
	ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, text), NDR_ERR_SUCCESS);
	memcpy(text, "x.y.z", 6);
	ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, text), NDR_ERR_SUCCESS);
	hpool_free(text);
	ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, "b.c"), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, "y.z"), NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(push->data, push->offset), "01610162016300"
	                                         "01780179017a00"
	                                         "c002"
	                                         "c009");
}

TEST(DnsString, NoCompressionWritesInFullAndOffersNothing)
{
	Mem mem;
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	push->flags |= NDR_FLAG_NO_COMPRESSION;
	ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, "a.b"), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, "a.b"), NDR_ERR_SUCCESS);
	push->flags &= ~NDR_FLAG_NO_COMPRESSION;
	ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, "a.b"), NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(push->data, push->offset), "0161016200016101620001610162"
	                                         "00");
}

TEST(DnsString, PushLimits)
{
	struct {
		std::string name;
		enum ndr_err_code err;
	} cases[] = {
	        {label(63), NDR_ERR_SUCCESS},
	        {label(64), NDR_ERR_STRING},
	        {"a..b", NDR_ERR_STRING},
	        {".a", NDR_ERR_STRING},
	        // 4 x 63-byte labels: 4 x 64 + 1 = 257 bytes on the wire
	        {label(63) + "." + label(63) + "." + label(63) + "." + label(61), NDR_ERR_SUCCESS},
	        {label(63) + "." + label(63) + "." + label(63) + "." + label(62), NDR_ERR_STRING},
	        {labels(127), NDR_ERR_SUCCESS},
	        {labels(128), NDR_ERR_STRING},
	};
	for (const auto &c : cases) {
		Mem mem;
		struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
		EXPECT_EQ(ndr_push_dns_string(push, NDR_SCALARS, c.name.c_str()), c.err) << c.name.size();
	}
}

TEST(DnsString, AnEndingFirstWrittenPastThePointerRangeFailsWhenRepeated)
{
	Mem mem;
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	ASSERT_EQ(ndr_push_zero(push, 0x4000), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, "far.away"), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_dns_string(push, NDR_SCALARS, "x.away"), NDR_ERR_STRING);
}

struct PullCase {
	const char *what;
	const char *bytes; // the name starts at start
	uint32_t start;
	enum ndr_err_code err;
	const char *name;
	uint32_t end; // offset after the name
};

TEST(DnsString, PullTable)
{
	std::string many;
	for (int i = 0; i < 127; i++) {
		many += "0161";
	}
	std::string too_many = many + "0161";
	std::string name_256; // 4 labels of 63 + 0x3c bytes... 257 on the wire
	for (int i = 0; i < 3; i++) {
		name_256 += "3f" + hex(std::vector<uint8_t>(63, 'x'));
	}
	std::string name_255 = name_256 + "3d" + hex(std::vector<uint8_t>(61, 'x')) + "00";
	name_256 += "3e" + hex(std::vector<uint8_t>(62, 'x')) + "00";
	struct PullCase cases[] = {
	        {"plain", "01610162016300", 0, NDR_ERR_SUCCESS, "a.b.c", 7},
	        {"empty", "00", 0, NDR_ERR_SUCCESS, "", 1},
	        {"pointer back",
	         "0162016300"
	         "0161c000",
	         5, NDR_ERR_SUCCESS, "a.b.c", 9},
	        {"pointer to a pointer",
	         "016300"
	         "0162c000"
	         "0161c003",
	         7, NDR_ERR_SUCCESS, "a.b.c", 11},
	        {"label cut at a zero byte", "0361006200", 0, NDR_ERR_SUCCESS, "a", 5},
	        {"127 labels", nullptr, 0, NDR_ERR_SUCCESS, nullptr, 255},
	        {"128 labels", nullptr, 0, NDR_ERR_STRING, nullptr, 0},
	        {"255 wire bytes", nullptr, 0, NDR_ERR_SUCCESS, nullptr, 255},
	        {"256 wire bytes", nullptr, 0, NDR_ERR_STRING, nullptr, 0},
	        {"pointer to itself", "c000", 0, NDR_ERR_STRING, nullptr, 0},
	        {"loop through a label", "0161c000", 0, NDR_ERR_STRING, nullptr, 0},
	        {"two pointers in a loop",
	         "00"
	         "c003"
	         "c001",
	         3, NDR_ERR_STRING, nullptr, 0},
	        {"pointer forwards", "c002016100", 0, NDR_ERR_STRING, nullptr, 0},
	        {"pointer into its own name",
	         "0161"
	         "0162c000",
	         0, NDR_ERR_STRING, nullptr, 0},
	        {"reserved 0x40", "4061", 0, NDR_ERR_STRING, nullptr, 0},
	        {"reserved 0x80", "8061", 0, NDR_ERR_STRING, nullptr, 0},
	        {"label past the end", "0561", 0, NDR_ERR_STRING, nullptr, 0},
	        {"no end", "0161", 0, NDR_ERR_STRING, nullptr, 0},
	        {"half a pointer", "c0", 0, NDR_ERR_STRING, nullptr, 0},
	        {"pointer past the end", "01610162c0ff", 0, NDR_ERR_STRING, nullptr, 0},
	};
	for (auto &c : cases) {
		std::string bytes = c.bytes ? c.bytes : "";
		std::string want = c.name ? c.name : "";
		if (std::string(c.what) == "127 labels") {
			bytes = many + "00";
			want = labels(127);
		} else if (std::string(c.what) == "128 labels") {
			bytes = too_many + "00";
		} else if (std::string(c.what) == "255 wire bytes") {
			bytes = name_255;
			want = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
		} else if (std::string(c.what) == "256 wire bytes") {
			bytes = name_256;
		}
		Mem mem;
		struct ndr_pull *pull = pull_over(mem.ctx, unhex(bytes));
		pull->offset = c.start;
		const char *name = nullptr;
		enum ndr_err_code err = ndr_pull_dns_string(pull, NDR_SCALARS, &name);
		EXPECT_EQ(err, c.err) << c.what;
		if (c.err == NDR_ERR_SUCCESS && err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(want, name) << c.what;
			EXPECT_EQ(pull->offset, c.end) << c.what;
		} else if (err != NDR_ERR_SUCCESS) {
			EXPECT_EQ(pull->offset, c.start) << c.what << ": a failed pull keeps the offset";
		}
	}
}

TEST(DnsString, ReservedLengthMessagesShowTheTopBits)
{
	for (const char *b : {"40", "80"}) {
		Mem mem;
		korvi::test::LogCapture log;
		struct ndr_pull *pull = pull_over(mem.ctx, unhex(std::string(b) + "00"));
		const char *name = nullptr;
		EXPECT_EQ(ndr_pull_dns_string(pull, NDR_SCALARS, &name), NDR_ERR_STRING);
		EXPECT_NE(log.text.find(std::string("reserved length field: 0x") + b), std::string::npos) << log.text;
	}
}

TEST(DnsString, RoundTripsUnderAllocationFailures)
{
	auto bytes = unhex("0161016201630000"
	                   "0178c002");
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		HPOOL_CTX *scratch = hpool_new(mem);
		if (scratch == nullptr) {
			return NDR_ERR_ALLOC;
		}
		struct ndr_push *push = ndr_push_init_ctx(scratch);
		enum ndr_err_code err = push == nullptr ? NDR_ERR_ALLOC : NDR_ERR_SUCCESS;
		for (const char *s : {"a.b.c", "", "x.b.c"}) {
			if (err == NDR_ERR_SUCCESS) {
				err = ndr_push_dns_string(push, NDR_SCALARS, s);
			}
		}
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(hex(push->data, push->offset), hex(bytes));
			DATA_BLOB blob = ndr_push_blob(push);
			struct ndr_pull *pull = ndr_pull_init_blob(&blob, scratch);
			err = pull == nullptr ? NDR_ERR_ALLOC : NDR_ERR_SUCCESS;
			for (const char *s : {"a.b.c", "", "x.b.c"}) {
				const char *got = nullptr;
				if (err == NDR_ERR_SUCCESS) {
					err = ndr_pull_dns_string(pull, NDR_SCALARS, &got);
				}
				if (err == NDR_ERR_SUCCESS) {
					EXPECT_STREQ(got, s);
				}
			}
		}
		hpool_free(scratch);
		return err;
	});
}

TEST(DnspName, PushTable)
{
	std::string t254 = label(63) + "." + label(63) + "." + label(63) + "." + label(61) + ".";
	struct {
		std::string name;
		enum ndr_err_code err;
		const char *bytes;
	} cases[] = {
	        {"a.b", NDR_ERR_SUCCESS, "05020161016200"},
	        {"a.b.", NDR_ERR_SUCCESS, "05020161016200"},
	        {".", NDR_ERR_SUCCESS, "02010000"},
	        {"", NDR_ERR_SUCCESS, "02010000"},
	        {t254, NDR_ERR_SUCCESS, nullptr},                      // 254 text bytes with the dot: T = 255
	        {t254.substr(0, 254) + "x", NDR_ERR_BUFSIZE, nullptr}, // no final dot: T = 256
	        {"x" + t254, NDR_ERR_BUFSIZE, nullptr},
	};
	for (const auto &c : cases) {
		Mem mem;
		struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
		EXPECT_EQ(ndr_push_dnsp_name(push, NDR_SCALARS, c.name.c_str()), c.err) << c.name.size();
		if (c.bytes != nullptr) {
			EXPECT_EQ(hex(push->data, push->offset), c.bytes) << c.name;
		} else if (c.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(push->offset, 257u);
			EXPECT_EQ(push->data[0], 255);
		}
	}
}

TEST(DnspName, PullTable)
{
	std::string long_text; // 4 x 64 - 1 = 255 text bytes with terminator: too long
	for (int i = 0; i < 4; i++) {
		long_text += "3f" + hex(std::vector<uint8_t>(63, 'x'));
	}
	struct {
		const char *what;
		std::string bytes;
		enum ndr_err_code err;
		const char *name;
		uint32_t end;
	} cases[] = {
	        {"plain", "05020161016200", NDR_ERR_SUCCESS, "a.b", 7},
	        {"padded", "0702016101620000ff", NDR_ERR_SUCCESS, "a.b", 9},
	        {"root", "02010000", NDR_ERR_SUCCESS, "", 4},
	        {"not terminated", "0502016101627a", NDR_ERR_ALLOC, nullptr, 0},
	        {"overrun", "03020161016200", NDR_ERR_ALLOC, nullptr, 0},
	        {"text of 255 bytes", "ff04" + long_text + "00", NDR_ERR_RANGE, nullptr, 0},
	        {"short", "050201610162", NDR_ERR_BUFSIZE, nullptr, 0},
	        {"padding past the end", "09020161016200", NDR_ERR_BUFSIZE, nullptr, 0},
	};
	for (const auto &c : cases) {
		Mem mem;
		struct ndr_pull *pull = pull_over(mem.ctx, unhex(c.bytes));
		const char *name = nullptr;
		EXPECT_EQ(ndr_pull_dnsp_name(pull, NDR_SCALARS, &name), c.err) << c.what;
		if (c.err == NDR_ERR_SUCCESS && name != nullptr) {
			EXPECT_STREQ(name, c.name) << c.what;
			EXPECT_EQ(pull->offset, c.end) << c.what;
		}
	}
}

TEST(DnspString, LengthLimitAndRoundTrip)
{
	Mem mem;
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	EXPECT_EQ(ndr_push_dnsp_string(push, NDR_SCALARS, label(256).c_str()), NDR_ERR_BUFSIZE);
	EXPECT_EQ(push->offset, 0u);
	ASSERT_EQ(ndr_push_dnsp_string(push, NDR_SCALARS, label(255).c_str()), NDR_ERR_SUCCESS);
	ASSERT_EQ(push->offset, 256u);
	DATA_BLOB blob = ndr_push_blob(push);
	struct ndr_pull *pull = ndr_pull_init_blob(&blob, mem.ctx);
	const char *s = nullptr;
	ASSERT_EQ(ndr_pull_dnsp_string(pull, NDR_SCALARS, &s), NDR_ERR_SUCCESS);
	EXPECT_EQ(std::string(s), label(255));
	pull->offset = 0;
	pull->data_size = 100;
	EXPECT_EQ(ndr_pull_dnsp_string(pull, NDR_SCALARS, &s), NDR_ERR_BUFSIZE);
}

TEST(DnspStringList, PullsToTheEndAndPrintsOnOneLine)
{
	Mem mem;
	struct dnsp_string_list list = {};
	struct ndr_pull *pull = pull_over(mem.ctx, unhex("0361626300"));
	ASSERT_EQ(ndr_pull_dnsp_string_list(pull, NDR_SCALARS, &list), NDR_ERR_SUCCESS);
	ASSERT_EQ(list.count, 2);
	EXPECT_STREQ(list.str[0], "abc");
	EXPECT_STREQ(list.str[1], "");

	pull = pull_over(mem.ctx, {});
	ASSERT_EQ(ndr_pull_dnsp_string_list(pull, NDR_SCALARS, &list), NDR_ERR_SUCCESS);
	EXPECT_EQ(list.count, 0);
	EXPECT_NE(list.str, nullptr);

	const char *ab[] = {"a", "b"};
	struct dnsp_string_list two = {2, ab};
	char *text = ndr_print_struct_string(mem.ctx, korvi::ndr::print_fn<ndr_print_dnsp_string_list>, "txt", &two);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "    txt                      : \"a\" \"b\"\n");
	EXPECT_EQ(ndr_size_dnsp_string_list(&two, 0), 4u);

	struct dnsp_string_list copy = {};
	ASSERT_EQ(ndr_dnsp_string_list_copy(mem.ctx, &two, &copy), NDR_ERR_SUCCESS);
	ASSERT_EQ(copy.count, 2);
	EXPECT_STREQ(copy.str[1], "b");
	EXPECT_NE(copy.str[1], ab[1]);
}

// A count with no strings behind it: refused, printed as such, never read.
TEST(DnspStringList, ACountWithNoArray)
{
	Mem mem;
	struct dnsp_string_list none = {2, nullptr};
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	ASSERT_NE(push, nullptr);
	EXPECT_EQ(ndr_push_dnsp_string_list(push, NDR_SCALARS, &none), NDR_ERR_INVALID_POINTER);
	EXPECT_EQ(push->offset, 0u);
	char *text = ndr_print_struct_string(mem.ctx, korvi::ndr::print_fn<ndr_print_dnsp_string_list>, "txt", &none);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "    txt                      : ARRAY(2) : NULL\n");
	struct dnsp_string_list copy = {};
	EXPECT_EQ(ndr_dnsp_string_list_copy(mem.ctx, &none, &copy), NDR_ERR_INVALID_POINTER);
	EXPECT_EQ(copy.str, nullptr);
}

TEST(DnspStringList, A256thStringFails)
{
	Mem mem;
	struct dnsp_string_list list = {};
	EXPECT_EQ(ndr_pull_dnsp_string_list(pull_over(mem.ctx, std::vector<uint8_t>(255, 0)), NDR_SCALARS, &list),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(list.count, 255);
	EXPECT_EQ(ndr_pull_dnsp_string_list(pull_over(mem.ctx, std::vector<uint8_t>(256, 0)), NDR_SCALARS, &list),
	          NDR_ERR_RANGE);
}

TEST(DnspStringList, PullAndCopyUnderAllocationFailures)
{
	auto bytes = unhex("0161026263000378797a");
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		HPOOL_CTX *scratch = hpool_new(mem);
		if (scratch == nullptr) {
			return NDR_ERR_ALLOC;
		}
		DATA_BLOB blob = {bytes.data(), bytes.size()};
		struct ndr_pull *pull = ndr_pull_init_blob(&blob, scratch);
		struct dnsp_string_list list = {}, copy = {};
		enum ndr_err_code err =
		        pull == nullptr ? NDR_ERR_ALLOC : ndr_pull_dnsp_string_list(pull, NDR_SCALARS, &list);
		if (err == NDR_ERR_SUCCESS) {
			err = ndr_dnsp_string_list_copy(mem, &list, &copy);
		}
		hpool_free(scratch);
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(copy.count, 4);
			EXPECT_STREQ(copy.str[3], "xyz");
			hpool_free(copy.str);
		} else {
			EXPECT_EQ(copy.str, nullptr);
		}
		return err;
	});
}

} // namespace
