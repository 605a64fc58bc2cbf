// The LSA records: the counted strings and their limits, the policy and
// domain information unions, the count bounds at each limit and one past
// it, privilege sets, data buffers and forest trust records.
#include "ndr_lsa/lsa_util.h"

#include "common/pcap_writer.h"
#include "ndr/ndr_lsa_int.h"
#include "ndr/typed_fn.h"

#include <functional>

using namespace lsa_test;

namespace {

template <typename T>
struct StringCase {
	const char *what;
	const char *text; // nullptr: a NULL string
	const char *wire;
};

template <typename T, typename Push, typename Pull>
void string_cases(const std::vector<StringCase<T>> &cases, Push push_fn, Pull pull_fn)
{
	for (const auto &c : cases) {
		Mem m;
		T r = {};
		r.length = 0x7777; // never read on push: recomputed from the text
		r.size = 0x7777;
		r.string = c.text;
		Bytes b = push(m.ctx, push_fn, &r);
		EXPECT_EQ(to_hex(b), to_hex(hex(c.wire))) << c.what;
		T back;
		ASSERT_EQ(pull(m.ctx, pull_fn, b, &back), NDR_ERR_SUCCESS) << c.what;
		if (c.text == nullptr) {
			EXPECT_EQ(back.string, nullptr) << c.what;
		} else {
			ASSERT_NE(back.string, nullptr) << c.what;
			EXPECT_STREQ(back.string, c.text) << c.what;
		}
	}
}

} // namespace

TEST(LsaStrings, WireFormsOfTheFourCountedStrings)
{
	string_cases<struct lsa_String>(
	        {
	                {"abc", "abc", "06000600 00000200 03000000 00000000 03000000 610062006300"},
	                {"empty", "", "00000000 00000200 00000000 00000000 00000000"},
	                {"NULL", nullptr, "00000000 00000000"},
	        },
	        ndr_push_lsa_String, ndr_pull_lsa_String);
	string_cases<struct lsa_StringLarge>(
	        {
	                {"abc", "abc", "06000800 00000200 04000000 00000000 03000000 610062006300"},
	                {"empty", "", "00000200 00000200 01000000 00000000 00000000"},
	                {"NULL", nullptr, "00000000 00000000"},
	        },
	        ndr_push_lsa_StringLarge, ndr_pull_lsa_StringLarge);
	string_cases<struct lsa_AsciiString>(
	        {
	                {"abc", "abc", "03000300 00000200 03000000 00000000 03000000 616263"},
	                {"NULL", nullptr, "00000000 00000000"},
	        },
	        ndr_push_lsa_AsciiString, ndr_pull_lsa_AsciiString);
	string_cases<struct lsa_AsciiStringLarge>(
	        {
	                {"abc", "abc", "03000400 00000200 04000000 00000000 03000000 616263"},
	                {"empty", "", "00000100 00000200 01000000 00000000 00000000"},
	        },
	        ndr_push_lsa_AsciiStringLarge, ndr_pull_lsa_AsciiStringLarge);
}

// The 16-bit byte counts bound the text: at the limit it goes, one unit more
// is refused instead of sending truncated counts.
TEST(LsaStrings, TextsBeyondTheSixteenBitCountsAreRefused)
{
	struct Case {
		const char *what;
		std::function<enum ndr_err_code(struct ndr_push *, const char *)> push_fn;
		size_t limit;
	};
	const Case cases[] = {
	        {"lsa_String",
	         [](struct ndr_push *n, const char *s) {
		         struct lsa_String r = {0, 0, s};
		         return ndr_push_lsa_String(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         32767},
	        {"lsa_StringLarge",
	         [](struct ndr_push *n, const char *s) {
		         struct lsa_StringLarge r = {0, 0, s};
		         return ndr_push_lsa_StringLarge(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         32766},
	        {"lsa_AsciiString",
	         [](struct ndr_push *n, const char *s) {
		         struct lsa_AsciiString r = {0, 0, s};
		         return ndr_push_lsa_AsciiString(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         65535},
	        {"lsa_AsciiStringLarge",
	         [](struct ndr_push *n, const char *s) {
		         struct lsa_AsciiStringLarge r = {0, 0, s};
		         return ndr_push_lsa_AsciiStringLarge(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         65534},
	};
	for (const auto &c : cases) {
		Mem m;
		std::string at(c.limit, 'a');
		std::string past(c.limit + 1, 'a');
		EXPECT_EQ(c.push_fn(ndr_push_init_ctx(m.ctx), at.c_str()), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(c.push_fn(ndr_push_init_ctx(m.ctx), past.c_str()), NDR_ERR_LENGTH) << c.what;
	}
}

TEST(LsaStrings, PulledCountsAreCheckedAgainstHalfTheByteFields)
{
	Mem m;
	struct lsa_String s;
	// length 5, size 7: the UTF-16 form must carry length 2 and size 3
	EXPECT_EQ(pull(m.ctx, ndr_pull_lsa_String, hex("05000700 00000200 03000000 00000000 02000000 61006200"), &s),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(s.string, "ab");
	EXPECT_EQ(pull(m.ctx, ndr_pull_lsa_String,
	               hex("05000700 00000200 07000000 00000000 05000000 6100620063006400 6500"), &s),
	          NDR_ERR_ARRAY_SIZE);
	struct lsa_AsciiString a;
	EXPECT_EQ(pull(m.ctx, ndr_pull_lsa_AsciiString, hex("05000700 00000200 07000000 00000000 05000000 6162636465"),
	               &a),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(a.string, "abcde");
	// a size below the length is refused before the text is read
	EXPECT_EQ(pull(m.ctx, ndr_pull_lsa_String, hex("04000200 00000200 01000000 00000000 02000000 61006200"), &s),
	          NDR_ERR_ARRAY_SIZE);
}

TEST(LsaStrings, BinaryStringCarriesTheCallersCountsWithinItsArray)
{
	Mem m;
	uint16_t units[4] = {1, 2, 3, 4};
	struct lsa_BinaryString r = {6, 8, units};
	Bytes b = push(m.ctx, ndr_push_lsa_BinaryString, &r);
	EXPECT_EQ(to_hex(b), to_hex(hex("06000800 00000200 04000000 00000000 03000000 010002000300")));
	struct lsa_BinaryString back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_lsa_BinaryString, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.array[2], 3);
	char *text = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_lsa_BinaryString>, "b", &r);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(std::string(text).find("array: ARRAY(3)"), std::string::npos) << text;

	// a length beyond the array the size describes would read past it
	r.length = 10;
	enum ndr_err_code err;
	EXPECT_TRUE(push(m.ctx, ndr_push_lsa_BinaryString, &r, 0, &err).empty());
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
	r.array = nullptr;
	r.length = 6;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_lsa_BinaryString, &r)), "0600080000000000");
}

TEST(LsaStrings, StringsListsElementScalarsBeforeTheirTexts)
{
	Mem m;
	struct lsa_String names[2] = {{0, 0, "a"}, {0, 0, "b"}};
	struct lsa_Strings r = {2, names};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_lsa_Strings, &r)),
	          to_hex(hex("02000000 00000200 02000000 02000200 04000200 02000200 08000200"
	                     " 01000000 00000000 01000000 6100 0000 01000000 00000000 01000000 6200")));
}

// Count bounds of the lookup and trust records, at each limit and one past it.
// Pulls read the count first; the lookup counts are bounded on push as well.
TEST(LsaRanges, CountsAtTheirLimitAndOnePast)
{
	struct Case {
		const char *what;
		uint64_t limit;
		std::function<Bytes(uint64_t)> wire;
		std::function<enum ndr_err_code(struct ndr_pull *)> pull_fn;
		std::function<enum ndr_err_code(struct ndr_push *, uint64_t)> push_fn; // set when push is bounded too
	};
	auto count_ptr = [](uint64_t v) {
		Bytes b;
		korvi::test::pcapw::put32(b, (uint32_t)v);
		korvi::test::pcapw::put32(b, 0);
		return b;
	};
	auto with_max = [&](uint64_t v) {
		Bytes b = count_ptr(v);
		korvi::test::pcapw::put32(b, 7);
		return b;
	};
	auto privset = [](uint64_t v) {
		Bytes b;
		korvi::test::pcapw::put32(b, (uint32_t)v);
		korvi::test::pcapw::put32(b, (uint32_t)v);
		korvi::test::pcapw::put32(b, 0);
		b.insert(b.end(), (size_t)v * 12, 0);
		return b;
	};
	const Case cases[] = {
	        {"lsa_SidArray", 20480, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_SidArray r = {};
		         return ndr_pull_lsa_SidArray(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         [](struct ndr_push *n, uint64_t v) {
		         struct lsa_SidArray r = {(uint32_t)v, nullptr};
		         return ndr_push_lsa_SidArray(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         }},
	        {"lsa_TransNameArray", 20480, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_TransNameArray r = {};
		         return ndr_pull_lsa_TransNameArray(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         [](struct ndr_push *n, uint64_t v) {
		         struct lsa_TransNameArray r = {(uint32_t)v, nullptr};
		         return ndr_push_lsa_TransNameArray(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         }},
	        {"lsa_TransSidArray", 1000, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_TransSidArray r = {};
		         return ndr_pull_lsa_TransSidArray(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         [](struct ndr_push *n, uint64_t v) {
		         struct lsa_TransSidArray r = {(uint32_t)v, nullptr};
		         return ndr_push_lsa_TransSidArray(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         }},
	        {"lsa_RefDomainList", 1000, with_max,
	         [](struct ndr_pull *n) {
		         struct lsa_RefDomainList r = {};
		         return ndr_pull_lsa_RefDomainList(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         [](struct ndr_push *n, uint64_t v) {
		         struct lsa_RefDomainList r = {(uint32_t)v, nullptr, 7};
		         return ndr_push_lsa_RefDomainList(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         }},
	        {"lsa_TransNameArray2", 1000, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_TransNameArray2 r = {};
		         return ndr_pull_lsa_TransNameArray2(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         [](struct ndr_push *n, uint64_t v) {
		         struct lsa_TransNameArray2 r = {(uint32_t)v, nullptr};
		         return ndr_push_lsa_TransNameArray2(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         }},
	        {"lsa_TransSidArray2", 1000, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_TransSidArray2 r = {};
		         return ndr_pull_lsa_TransSidArray2(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         nullptr},
	        {"lsa_TransSidArray3", 1000, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_TransSidArray3 r = {};
		         return ndr_pull_lsa_TransSidArray3(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         nullptr},
	        {"lsa_PrivilegeSet", 1000, privset,
	         [](struct ndr_pull *n) {
		         struct lsa_PrivilegeSet r = {};
		         return ndr_pull_lsa_PrivilegeSet(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         nullptr},
	        {"lsa_DATA_BUF2", 65536, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_DATA_BUF2 r = {};
		         return ndr_pull_lsa_DATA_BUF2(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         nullptr},
	        {"lsa_RightSet", 256, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_RightSet r = {};
		         return ndr_pull_lsa_RightSet(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         nullptr},
	        {"lsa_ForestTrustInformation", 4000, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_ForestTrustInformation r = {};
		         return ndr_pull_lsa_ForestTrustInformation(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         nullptr},
	        {"lsa_ForestTrustBinaryData", 131072, count_ptr,
	         [](struct ndr_pull *n) {
		         struct lsa_ForestTrustBinaryData r = {};
		         return ndr_pull_lsa_ForestTrustBinaryData(n, NDR_SCALARS | NDR_BUFFERS, &r);
	         },
	         nullptr},
	};
	for (const auto &c : cases) {
		Mem m;
		EXPECT_EQ(c.pull_fn(pull_over(m.ctx, c.wire(c.limit))), NDR_ERR_SUCCESS) << c.what;
		korvi::test::LogCapture log;
		EXPECT_EQ(c.pull_fn(pull_over(m.ctx, c.wire(c.limit + 1))), NDR_ERR_RANGE) << c.what;
		EXPECT_TRUE(log.has("value out of range")) << c.what;
		if (c.push_fn) {
			EXPECT_EQ(c.push_fn(ndr_push_init_ctx(m.ctx), c.limit), NDR_ERR_SUCCESS) << c.what;
			EXPECT_EQ(c.push_fn(ndr_push_init_ctx(m.ctx), c.limit + 1), NDR_ERR_RANGE) << c.what;
		}
	}
	// unbounded counts stay unbounded
	Mem m;
	struct lsa_ForestTrustCollisionInfo ci = {};
	EXPECT_EQ(ndr_pull_lsa_ForestTrustCollisionInfo(pull_over(m.ctx, count_ptr(4001)), NDR_SCALARS | NDR_BUFFERS,
	                                                &ci),
	          NDR_ERR_SUCCESS);
	struct lsa_DomainList dl = {};
	EXPECT_EQ(ndr_pull_lsa_DomainList(pull_over(m.ctx, count_ptr(100000)), NDR_SCALARS | NDR_BUFFERS, &dl),
	          NDR_ERR_SUCCESS);
}

TEST(LsaPolicyInformation, ArmSizesAndBadLevels)
{
	struct Case {
		uint32_t level;
		size_t size; // 0: refused
	};
	const Case cases[] = {{6, 8}, {10, 3}, {1, 44}, {0, 0}, {15, 0}};
	for (const auto &c : cases) {
		Mem m;
		union lsa_PolicyInformation u;
		memset(&u, 0, sizeof(u));
		u.role.role = LSA_ROLE_BACKUP;
		struct ndr_push *n = ndr_push_init_ctx(m.ctx);
		ASSERT_EQ(ndr_push_set_switch_value(n, &u, c.level), NDR_ERR_SUCCESS);
		korvi::test::LogCapture log;
		enum ndr_err_code err = ndr_push_lsa_PolicyInformation(n, NDR_SCALARS | NDR_BUFFERS, &u);
		if (c.size == 0) {
			EXPECT_EQ(err, NDR_ERR_BAD_SWITCH) << c.level;
			EXPECT_TRUE(log.has("Bad switch value")) << c.level;
			char *text = ndr_print_union_string(
			        m.ctx, korvi::ndr::print_fn<ndr_print_lsa_PolicyInformation>, "info", c.level, &u);
			ASSERT_NE(text, nullptr);
			EXPECT_NE(std::string(text).find("UNKNOWN LEVEL"), std::string::npos) << text;
			continue;
		}
		ASSERT_EQ(err, NDR_ERR_SUCCESS) << c.level;
		EXPECT_EQ(n->offset, c.size) << c.level;
	}
	// the discriminant must match the level the caller recorded, even
	// where two levels share one arm
	Mem m;
	Bytes b = hex("0c00 0000");
	union lsa_PolicyInformation u;
	struct ndr_pull *p = pull_over(m.ctx, b);
	ASSERT_EQ(ndr_pull_set_switch_value(p, &u, 13), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_pull_lsa_PolicyInformation(p, NDR_SCALARS, &u), NDR_ERR_BAD_SWITCH);
}

TEST(LsaTrustedDomainInfo, LevelsWithoutBuffersAndBadLevels)
{
	for (uint32_t level : {3u, 13u}) {
		Mem m;
		union lsa_TrustedDomainInfo u;
		memset(&u, 0, sizeof(u));
		struct ndr_push *n = ndr_push_init_ctx(m.ctx);
		ASSERT_EQ(ndr_push_set_switch_value(n, &u, level), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_push_lsa_TrustedDomainInfo(n, NDR_BUFFERS, &u), NDR_ERR_SUCCESS);
		EXPECT_EQ(n->offset, 0u);
	}
	for (uint32_t level : {0u, 14u}) {
		for (int flags : {NDR_SCALARS, NDR_BUFFERS}) {
			Mem m;
			union lsa_TrustedDomainInfo u;
			memset(&u, 0, sizeof(u));
			struct ndr_push *n = ndr_push_init_ctx(m.ctx);
			ASSERT_EQ(ndr_push_set_switch_value(n, &u, level), NDR_ERR_SUCCESS);
			EXPECT_EQ(ndr_push_lsa_TrustedDomainInfo(n, flags, &u), NDR_ERR_BAD_SWITCH) << level;
		}
	}
	// all four pointers NULL: 24 bytes of scalars and nothing else
	Mem m;
	struct lsa_TrustDomainInfoAuthInfo ai = {};
	ai.incoming_count = 2;
	EXPECT_EQ(push(m.ctx, ndr_push_lsa_TrustDomainInfoAuthInfo, &ai).size(), 24u);
}

TEST(LsaBuffers, PrivilegeSetAndDataBufferLayouts)
{
	Mem m;
	struct lsa_PrivilegeSet ps = {0, 0x55, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_lsa_PrivilegeSet, &ps)), "000000000000000055000000");

	uint8_t data[16] = {1, 2, 3, 4, 5};
	struct lsa_DATA_BUF db = {5, 16, data};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_lsa_DATA_BUF, &db)),
	          to_hex(hex("05000000 10000000 00000200 10000000 00000000 05000000 0102030405")));
	struct lsa_DATA_BUF back;
	korvi::test::LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_lsa_DATA_BUF,
	               hex("05000000 04000000 00000200 04000000 00000000 05000000 0102030405"), &back),
	          NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size 4 should exceed array length 5")) << log.text;
	EXPECT_EQ(pull(m.ctx, ndr_pull_lsa_DATA_BUF,
	               hex("05000000 08000000 00000200 10000000 00000000 05000000 0102030405"), &back),
	          NDR_ERR_ARRAY_SIZE);

	// max_size travels as stored, even below count
	struct lsa_RefDomainList rl = {0, nullptr, 0xfffffff0};
	struct lsa_RefDomainList rb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_lsa_RefDomainList, push(m.ctx, ndr_push_lsa_RefDomainList, &rl), &rb),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(rb.max_size, 0xfffffff0u);
}

TEST(LsaForestTrust, RecordsAndNullEntries)
{
	Mem m;
	struct lsa_ForestTrustRecord tln = {};
	tln.type = LSA_FOREST_TRUST_TOP_LEVEL_NAME;
	tln.forest_trust_data.top_level_name.string = "ab";
	struct lsa_ForestTrustRecord bin = {};
	bin.type = (enum lsa_ForestTrustRecordType)7; // any other level is binary data
	uint8_t raw[2] = {0xaa, 0xbb};
	bin.forest_trust_data.data.length = 2;
	bin.forest_trust_data.data.data = raw;
	struct lsa_ForestTrustRecord *entries[3] = {&tln, nullptr, &bin};
	struct lsa_ForestTrustInformation fti = {3, entries};
	Bytes b = push(m.ctx, ndr_push_lsa_ForestTrustInformation, &fti);
	// count, array id, size 3, three ids (the middle one 0)
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 24)),
	          to_hex(hex("03000000 00000200 03000000 04000200 00000000 08000200")));
	// the top-level name record: flags, type, padding, time, discriminant, padding, string scalars
	EXPECT_EQ(to_hex(Bytes(b.begin() + 24, b.begin() + 24 + 28)),
	          to_hex(hex("00000000 0000 0000 0000000000000000 0000 0000 04000600 0c000200")));
	struct lsa_ForestTrustInformation back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_lsa_ForestTrustInformation, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.count, 3u);
	EXPECT_EQ(back.entries[1], nullptr);
	EXPECT_STREQ(back.entries[0]->forest_trust_data.top_level_name.string, "ab");
	EXPECT_EQ(back.entries[2]->forest_trust_data.data.data[1], 0xbb);

	// a discriminant that disagrees with the record's type
	Bytes bad = b;
	bad[24 + 16] = 1;
	EXPECT_EQ(pull(m.ctx, ndr_pull_lsa_ForestTrustInformation, bad, &back), NDR_ERR_BAD_SWITCH);
}
