// Each construct of the generator over the small records of
// ndrgen_test.idl: the bytes pushed, what pull makes of them, the checks
// and their errors, and the print text.
#include <cstring>

#include <korvi/gen/ndr_misc.h>
#include <korvi/status.h>

#include "ndr/ndr_ndrgen_test.h"
#include "ndr_gen/ndr_gen_util.h"

using namespace ndrgen_test;

namespace {

const char *kGuidNdr = "045d888aeb1cc9119fe808002b104860";

TEST(NdrGenConstruct, ScalarsAlignmentAndNdr64)
{
	Mem m;
	struct test_scalars s = {0x01020304, TEST_BIG};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_scalars, &s)), "040302013412");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_scalars, &s, NDR_FLAG_NDR64)), "0403020134120000");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_scalars, &s, NDR_FLAG_BIGENDIAN)), "010203041234");

	struct test_scalars back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_scalars, hex("0403020134120000"), &back, NDR_FLAG_NDR64), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.a, 0x01020304u);
	EXPECT_EQ(back.e, TEST_BIG);

	// a hyper member makes the record 8-aligned; uint8 enums and 16-bit
	// bitmaps keep their widths
	struct test_align a = {0x1122, 0x0102030405060708ull, SMALL_B, TEST_FLAG_A | 0x20};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_align, &a)), "2211000000000000"
	                                                        "0807060504030201"
	                                                        "02"
	                                                        "00"
	                                                        "2100");

	enum ndr_err_code err;
	push(m.ctx, ndr_push_test_scalars, &s, 0, &err, NDR_SCALARS | 0x1000);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
}

TEST(NdrGenConstruct, BitmapAndEnumPrint)
{
	Mem m;
	struct test_align a = {1, 2, SMALL_A, TEST_FLAG_B | 0x30};
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, test_align, "a", &a),
	          "    a: struct test_align\n"
	          "        x                        : 0x0001 (1)\n"
	          "        h                        : 0x0000000000000002 (2)\n"
	          "        small                    : SMALL_A (1)\n"
	          "        bits                     : 0x0032 (50)\n"
	          "               0: TEST_FLAG_A              \n"
	          "               1: TEST_FLAG_B              \n"
	          "            0x03: TEST_FLAG_MASK            (3)\n");
}

struct PointersFixture {
	struct test_scalars inner = {1, TEST_ONE};
	uint32_t values[2] = {7, 8};
	struct test_pointers p;
	PointersFixture()
	{
		memset(&p, 0, sizeof(p));
		p.count = 2;
		p.name = "ab";
		p.inner = &inner;
		p.values = values;
		p.guid = example_guid();
	}
};

TEST(NdrGenConstruct, PointersDeferredAfterScalars)
{
	Mem m;
	PointersFixture f;
	const std::string want = std::string("02000000"
	                                     "00000200"
	                                     "04000200"
	                                     "08000200"
	                                     "00000000"
	                                     "00000000") +
	                         kGuidNdr +
	                         "03000000"
	                         "00000000"
	                         "03000000"
	                         "610062000000" // name
	                         "0000"
	                         "01000000"
	                         "0100" // inner
	                         "0000"
	                         "02000000"
	                         "07000000"
	                         "08000000"; // values
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_pointers, &f.p)), want);
	EXPECT_EQ(ndr_size_test_pointers(&f.p, 0), want.size() / 2);
	EXPECT_EQ(ndr_size_test_pointers(&f.p, NDR_FLAG_NO_NDR_SIZE), 0u);

	// pulled under a pull context without memory context: the targets hang
	// below a context made under the pull context
	struct test_pointers back;
	memset(&back, 0, sizeof(back));
	Bytes b = hex(want.c_str());
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, nullptr);
	ASSERT_EQ(ndr_pull_test_pointers(ndr, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, b.size());
	EXPECT_STREQ(back.name, "ab");
	ASSERT_NE(back.inner, nullptr);
	EXPECT_EQ(back.inner->e, TEST_ONE);
	ASSERT_NE(back.values, nullptr);
	EXPECT_EQ(back.values[1], 8u);
	EXPECT_EQ(back.full1, nullptr);
	EXPECT_EQ(hpool_parent(back.inner), ndr->current_mem_ctx);
	EXPECT_EQ(hpool_parent(ndr->current_mem_ctx), ndr);
	hpool_free(ndr);

	back = {};
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, test_pointers, "p", &f.p),
	          "    p: struct test_pointers\n"
	          "        count                    : 0x00000002 (2)\n"
	          "        name                     : *\n"
	          "            name                     : 'ab'\n"
	          "        inner                    : *\n"
	          "            inner: struct test_scalars\n"
	          "                a                        : 0x00000001 (1)\n"
	          "                e                        : TEST_ONE (1)\n"
	          "        values                   : *\n"
	          "            values: ARRAY(2)\n"
	          "                values                   : 0x00000007 (7)\n"
	          "                values                   : 0x00000008 (8)\n"
	          "        full1                    : NULL\n"
	          "        full2                    : NULL\n"
	          "        guid                     : 8a885d04-1ceb-11c9-9fe8-08002b104860\n");
}

TEST(NdrGenConstruct, PullChecksOnPointees)
{
	Mem m;
	PointersFixture f;
	Bytes good = push(m.ctx, ndr_push_test_pointers, &f.p);
	struct test_pointers back;
	struct Case {
		const char *what;
		size_t offset;
		uint32_t value;
		enum ndr_err_code err;
		const char *msg;
	} cases[] = {
	        // the values array claims 3 elements while count says 2
	        {"size_is mismatch", 0x44, 3, NDR_ERR_BUFSIZE, nullptr},
	        {"count mismatch", 0x00, 3, NDR_ERR_ARRAY_SIZE, "Bad array size - got 2 expected 3"},
	        {"string length above size", 0x30, 4, NDR_ERR_ARRAY_SIZE,
	         "Bad array size 3 should exceed array length 4"},
	        {"hostile array size", 0x44, 0x40000000, NDR_ERR_ALLOC, nullptr},
	        {"array size beyond the data", 0x44, 0x100000, NDR_ERR_BUFSIZE, nullptr},
	};
	for (const Case &c : cases) {
		Bytes b = good;
		memcpy(&b[c.offset], &c.value, 4);
		LogCapture log;
		EXPECT_EQ(pull(m.ctx, ndr_pull_test_pointers, b, &back), c.err) << c.what;
		if (c.msg) {
			EXPECT_TRUE(log.has(c.msg)) << c.what << ": " << log.text;
		}
	}

	// the size checks wait for the end of the buffers: a later pointee
	// that is cut short fails first
	f.p.full1 = &f.inner;
	Bytes b = push(m.ctx, ndr_push_test_pointers, &f.p);
	b[0] = 3;
	b.resize(b.size() - 2);
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_pointers, b, &back), NDR_ERR_BUFSIZE);
	b = push(m.ctx, ndr_push_test_pointers, &f.p);
	b[0] = 3;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_pointers, b, &back), NDR_ERR_ARRAY_SIZE);
}

TEST(NdrGenConstruct, EmbeddedRefPointer)
{
	Mem m;
	struct test_scalars s = {5, TEST_ZERO};
	struct test_refptr r = {&s, 9};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_refptr, &r)), "f1aef1ae"
	                                                         "0900"
	                                                         "0000"
	                                                         "05000000"
	                                                         "0000");
	r.must = nullptr;
	enum ndr_err_code err;
	LogCapture log;
	EXPECT_TRUE(push(m.ctx, ndr_push_test_refptr, &r, 0, &err).empty());
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	EXPECT_TRUE(log.has("NULL [ref] pointer"));
}

// Byte arrays are not zeroed before the wire fills them, so the part past
// the transmitted length must be zeroed on its own; a short wire must not
// leave an array half-filled with old heap bytes.
TEST(NdrGenConstruct, VaryingByteArrayTailIsZeroed)
{
	Mem m;
	// size 16, length 3; pointer; then conformance 16, offset 0, length 3
	Bytes wire = hex("10000000"
	                 "03000000"
	                 "00000200"
	                 "10000000"
	                 "00000000"
	                 "03000000"
	                 "616263");
	// dirty the heap the pull is likely to reuse
	uint8_t *junk[8];
	for (auto &j : junk) {
		j = hpool_array(m.ctx, uint8_t, 16);
		memset(j, 0xa5, 16);
	}
	for (auto *j : junk) {
		hpool_free(j);
	}
	struct test_varbytes back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_varbytes, wire, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.bytes, nullptr);
	EXPECT_EQ(memcmp(back.bytes, "abc", 3), 0);
	for (int i = 3; i < 16; i++) {
		EXPECT_EQ(back.bytes[i], 0) << i;
	}
	Bytes shorter(wire.begin(), wire.end() - 1);
	struct test_varbytes cut;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_varbytes, shorter, &cut), NDR_ERR_BUFSIZE);
}

TEST(NdrGenConstruct, VaryingFixedAndNestedArrays)
{
	Mem m;
	uint16_t vals[4] = {1, 2, 3, 4};
	struct test_arrays a;
	memset(&a, 0, sizeof(a));
	a.size = 4;
	a.length = 2;
	a.varying = vals;
	a.fixed[0] = 0xa;
	a.fixed[2] = 0xc;
	static const char *names[] = {"x", "y"};
	for (int i = 0; i < 2; i++) {
		a.recs[i].count = (uint32_t)i;
		a.recs[i].name = names[i];
	}
	Bytes b = push(m.ctx, ndr_push_test_arrays, &a);
	// varying: size 4, offset 0, length 2, two elements
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 24)), "04000000"
	                                                    "02000000"
	                                                    "00000200"
	                                                    "0a000000"
	                                                    "00000000"
	                                                    "0c000000");
	struct test_arrays back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_arrays, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.varying[1], 2);
	EXPECT_EQ(back.fixed[2], 0xcu);
	EXPECT_STREQ(back.recs[1].name, "y");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_arrays, &back)), to_hex(b));

	std::string text = NDRGEN_PRINT(m.ctx, test_arrays, "a", &a);
	EXPECT_NE(text.find("            varying: ARRAY(2)\n"
	                    "                varying                  : 0x0001 (1)\n"
	                    "                varying                  : 0x0002 (2)\n"
	                    "        fixed: ARRAY(3)\n"),
	          std::string::npos)
	        << text;
}

TEST(NdrGenConstruct, ConformantArrayOfStringPointers)
{
	Mem m;
	const char *strs[] = {"ab", nullptr, ""};
	struct test_string_list l = {3, strs};
	Bytes b = push(m.ctx, ndr_push_test_string_list, &l);
	// conformance, count, one id per element (0 for the NULL one), then the
	// strings of the non-NULL elements in index order
	EXPECT_EQ(to_hex(b), "03000000"
	                     "03000000"
	                     "00000200"
	                     "00000000"
	                     "04000200"
	                     "03000000"
	                     "00000000"
	                     "03000000"
	                     "61620000"
	                     "01000000"
	                     "00000000"
	                     "01000000"
	                     "00");
	struct test_string_list back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_string_list, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.count, 3u);
	EXPECT_STREQ(back.strs[0], "ab");
	EXPECT_EQ(back.strs[1], nullptr);
	EXPECT_STREQ(back.strs[2], "");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_string_list, &back)), to_hex(b));
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, test_string_list, "l", &l), "    l: struct test_string_list\n"
	                                                          "        count                    : 0x00000003 (3)\n"
	                                                          "        strs: ARRAY(3)\n"
	                                                          "            strs                     : *\n"
	                                                          "                strs                     : 'ab'\n"
	                                                          "            strs                     : NULL\n"
	                                                          "            strs                     : *\n"
	                                                          "                strs                     : ''\n");

	// a conformance other than the count is refused once the ids are read
	enum ndr_err_code err =
	        pull(m.ctx, ndr_pull_test_string_list, hex("02000000 03000000 00000000 00000000"), &back);
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
}

TEST(NdrGenConstruct, TrailingConformantAndInlineCount)
{
	Mem m;
	uint16_t tr[3] = {0x11, 0x22, 0x33};
	struct test_conformant c = {3, tr};
	// the size goes first, before the record's alignment
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_conformant, &c)), "03000000"
	                                                             "0300"
	                                                             "1100"
	                                                             "2200"
	                                                             "3300");
	struct test_conformant back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_conformant, hex("03000000 0300 1100 2200 3300"), &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.trailing[2], 0x33);
	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_conformant, hex("02000000 0300 1100 2200"), &back), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 2 expected 3")) << log.text;

	uint32_t counted[2] = {5, 6};
	struct test_inline_count ic = {2, counted};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_inline_count, &ic)), "0200"
	                                                                "0000"
	                                                                "05000000"
	                                                                "06000000");
	struct test_inline_count icb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_inline_count, hex("0200 0000 05000000 06000000"), &icb), NDR_ERR_SUCCESS);
	EXPECT_EQ(icb.counted[1], 6u);
}

TEST(NdrGenConstruct, Unions)
{
	Mem m;
	struct test_unions u;
	memset(&u, 0, sizeof(u));
	u.flags = 0x9; // selector flags & 7 = 1
	u.u.one = 0xdeadbeef;
	u.level = 5;
	u.v.five.a = 2;
	u.v.five.e = TEST_ONE;
	Bytes b = push(m.ctx, ndr_push_test_unions, &u);
	EXPECT_EQ(to_hex(b), "09000000"
	                     "0100"
	                     "0000"
	                     "efbeadde"
	                     "0500"
	                     "0000"
	                     "02000000"
	                     "0100");
	struct test_unions back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_unions, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.u.one, 0xdeadbeefu);
	EXPECT_EQ(back.v.five.e, TEST_ONE);
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, test_unions, "u", &u),
	          "    u: struct test_unions\n"
	          "        flags                    : 0x00000009 (9)\n"
	          "        u                        : union test_encap(case 1)\n"
	          "        one                      : 0xdeadbeef (3735928559)\n"
	          "        level                    : 0x0005 (5)\n"
	          "        v                        : union test_nodisc(case 5)\n"
	          "        five: struct test_scalars\n"
	          "            a                        : 0x00000002 (2)\n"
	          "            e                        : TEST_ONE (1)\n");

	// the discriminant on the wire must be the one the container selects
	Bytes bad = b;
	bad[4] = 2;
	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_unions, bad, &back), NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log.has("Bad switch value 2 for r at ")) << log.text;

	// a selector without an arm
	u.flags = 4;
	enum ndr_err_code err;
	EXPECT_TRUE(push(m.ctx, ndr_push_test_unions, &u, 0, &err).empty());
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log.has("Bad switch value 4 at "));
	std::string text = NDRGEN_PRINT(m.ctx, test_unions, "u", &u);
	EXPECT_NE(text.find("union test_encap(case 4)\n        UNKNOWN LEVEL 4\n"), std::string::npos) << text;

	// a level past the discriminant's 16 bits is refused: cut, 0x10001
	// would go out as arm 1 with the default arm's byte behind it
	struct test_encap_default_holder h;
	memset(&h, 0, sizeof(h));
	h.u.other = 0x77;
	for (uint32_t level : {0x10001u, 0xFFFFFFFFu}) {
		h.level = level;
		EXPECT_TRUE(push(m.ctx, ndr_push_test_encap_default_holder, &h, 0, &err).empty()) << level;
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH) << level;
	}
	h.level = 0xFFFF;
	Bytes hb = push(m.ctx, ndr_push_test_encap_default_holder, &h);
	ASSERT_GE(hb.size(), 6u);
	EXPECT_EQ(to_hex(Bytes(hb.begin(), hb.begin() + 6)), "ffff0000ffff");
	struct test_encap_default_holder hback;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_encap_default_holder, hb, &hback), NDR_ERR_SUCCESS);
	EXPECT_EQ(hback.u.other, 0x77);
	// a signed count of -1 is no count of 0xffffffff elements to send (and
	// to read past the caller's array for)
	uint32_t one = 5;
	struct test_signed_count sc1 = {-1, &one};
	EXPECT_TRUE(push(m.ctx, ndr_push_test_signed_count, &sc1, 0, &err).empty());
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
	sc1.n = 1;
	Bytes sb = push(m.ctx, ndr_push_test_signed_count, &sc1);
	EXPECT_EQ(to_hex(sb), "01000000"
	                      "01000000"
	                      "05000000");
	// pulled, a count of -1 matches no conformant size
	Bytes neg = hex("ffffffff ffffffff");
	struct test_signed_count sback;
	EXPECT_NE(pull(m.ctx, ndr_pull_test_signed_count, neg, &sback), NDR_ERR_SUCCESS);

	// an enumeration past its wire width is refused as well, not sent as
	// another of its values
	struct test_scalars sc;
	memset(&sc, 0, sizeof(sc));
	sc.e = (enum test_enum16)0x10001;
	EXPECT_TRUE(push(m.ctx, ndr_push_test_scalars, &sc, 0, &err).empty());
	EXPECT_EQ(err, NDR_ERR_RANGE);

	// an empty arm moves only the discriminant; a default arm takes the rest
	u.flags = 3;
	u.level = 9;
	u.v.other = 0x77;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_unions, &u)), "03000000"
	                                                         "0300"
	                                                         "0900"
	                                                         "7700");

	// a union never selected by its container marshals arm 0
	union test_nodisc nd;
	nd.zero = 0x42;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_nodisc, &nd)), "42");

	// the buffers phase refuses a level without an arm as well, even
	// where no arm has anything deferred
	union test_pinned pn;
	memset(&pn, 0, sizeof(pn));
	struct ndr_push *pu = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(pu, &pn, 3), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_test_pinned(pu, NDR_BUFFERS, &pn), NDR_ERR_BAD_SWITCH);
	struct ndr_pull *pl = pull_over(m.ctx, Bytes());
	ASSERT_EQ(ndr_pull_set_switch_value(pl, &pn, 3), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_pull_test_pinned(pl, NDR_BUFFERS, &pn), NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log.has("Bad switch value 3 at "));
	pl = pull_over(m.ctx, Bytes());
	ASSERT_EQ(ndr_pull_set_switch_value(pl, &pn, 2), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_pull_test_pinned(pl, NDR_BUFFERS, &pn), NDR_ERR_SUCCESS);
}

// [push_range]: the bound holds on push as on pull, at the limit and one past it.
TEST(NdrGenConstruct, PushRangeRefusesCountsBeyondTheBound)
{
	Mem m;
	uint32_t vals[4] = {1, 2, 3, 4};
	struct test_push_range r = {3, vals};
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	Bytes b = push(m.ctx, ndr_push_test_push_range, &r, 0, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	struct test_push_range back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_push_range, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.count, 3u);
	r.count = 4;
	LogCapture log;
	EXPECT_TRUE(push(m.ctx, ndr_push_test_push_range, &r, 0, &err).empty());
	EXPECT_EQ(err, NDR_ERR_RANGE);
	EXPECT_TRUE(log.has("value out of range"));
}

TEST(NdrGenConstruct, MemberAttributes)
{
	Mem m;
	struct test_scalars hidden_target = {1, TEST_ONE};
	struct test_attrs a;
	memset(&a, 0, sizeof(a));
	a.name_len = 99; // ignored: computed on push
	a.name = "hi";
	a.limited = 10;
	a.memory_only = 0x5555;
	a.hidden = 0x66;
	memcpy(a.key, "\x01\x02\x03\x04", 4);
	a.secret_ptr = &hidden_target;
	a.big = 0x01020304;
	a.fixed_name = "ab";
	Bytes b = push(m.ctx, ndr_push_test_attrs, &a);
	EXPECT_EQ(to_hex(b), std::string("0400") + "680069000000" + "0a000000" + "66000000" + "01020304" + "00000200" +
	                             "01020304" + "61006200000000000000000000000000" + "01000000" + "0100");

	struct test_attrs back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_attrs, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.name_len, 4);
	EXPECT_STREQ(back.name, "hi");
	EXPECT_EQ(back.memory_only, 0u);
	EXPECT_EQ(back.big, 0x01020304u);
	EXPECT_STREQ(back.fixed_name, "ab");

	for (uint32_t v : {0u, 11u}) {
		Bytes r = b;
		memcpy(&r[8], &v, 4);
		LogCapture log;
		EXPECT_EQ(pull(m.ctx, ndr_pull_test_attrs, r, &back), NDR_ERR_RANGE);
		EXPECT_TRUE(log.has("value out of range"));
	}

	std::string text = NDRGEN_PRINT(m.ctx, test_attrs, "a", &a);
	EXPECT_EQ(text, "    a: struct test_attrs\n"
	                "        name_len                 : 0x0063 (99)\n"
	                "        name                     : 'hi'\n"
	                "        limited                  : 0x0000000a (10)\n"
	                "        key                      : <redacted>\n"
	                "        secret_ptr               : *\n"
	                "            secret_ptr               : <redacted>\n"
	                "        big                      : 0x01020304 (16909060)\n"
	                "        fixed_name               : 'ab'\n");
	// with set values the computed value shows
	struct Wrap {
		const struct test_attrs *a;
	} w = {&a};
	std::string sv = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        n->flags |= NDR_FLAG_PRINT_SET_VALUES;
		        ndr_print_test_attrs(n, nm, ((const Wrap *)p)->a);
	        },
	        "a", &w);
	EXPECT_NE(sv.find("name_len                 : 0x0004 (4)"), std::string::npos);
	// a value its field cannot hold (the push refuses it) shows whole and
	// marked, not as the low 16 bits that would pass for what goes out
	std::string longer(40000, 'x');
	struct test_attrs wide = a;
	wide.name = longer.c_str();
	w.a = &wide;
	sv = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        n->flags |= NDR_FLAG_PRINT_SET_VALUES;
		        ndr_print_test_attrs(n, nm, ((const Wrap *)p)->a);
	        },
	        "a", &w);
	EXPECT_NE(sv.find("name_len                 : 80000 (does not fit the field)"), std::string::npos) << sv.substr(0, 120);
	w.a = &a;
	// a tool that asked for secrets gets them in full, and only that context
	std::string full = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        n->print_secrets = true;
		        ndr_print_test_attrs(n, nm, ((const Wrap *)p)->a);
	        },
	        "a", &w);
	EXPECT_EQ(full.find("<redacted>"), std::string::npos) << full;
	EXPECT_NE(full.find("[0]                      : 0x01"), std::string::npos) << full;
	EXPECT_NE(full.find("secret_ptr: struct test_scalars"), std::string::npos) << full;
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, test_attrs, "a", &a), text);
}

TEST(NdrGenConstruct, TypeFlagsAndSubcontext)
{
	Mem m;
	struct test_type_flag tf = {1, 2};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_type_flag, &tf)), "0102000000");

	struct test_subcontext s = {7, {0x11223344, TEST_ONE}, 0x99};
	Bytes b = push(m.ctx, ndr_push_test_subcontext, &s);
	EXPECT_EQ(to_hex(b), "07000000"
	                     "06000000"
	                     "443322110100"
	                     "9900");
	struct test_subcontext back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_subcontext, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.sub.a, 0x11223344u);
	EXPECT_EQ(back.after, 0x99);
	b[4] = 0x20; // content length beyond the data
	EXPECT_NE(pull(m.ctx, ndr_pull_test_subcontext, b, &back), NDR_ERR_SUCCESS);
}

TEST(NdrGenConstruct, RelativePointers)
{
	Mem m;
	struct test_scalars target = {0xaabbccdd, TEST_ONE};
	const char *nm = "q";
	struct test_relative r = {1, &target, nm};
	Bytes b = push(m.ctx, ndr_push_test_relative, &r);
	// offsets from the start of the record
	EXPECT_EQ(to_hex(b), "01000000"
	                     "0c000000"
	                     "12000000"
	                     "ddccbbaa0100"
	                     "71000000");
	struct test_relative back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_relative, b, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.rel, nullptr);
	EXPECT_EQ(back.rel->a, 0xaabbccddu);
	ASSERT_NE(back.rel_name, nullptr);
	EXPECT_STREQ(back.rel_name, "q");
	Bytes bad = b;
	bad[4] = 0x40;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_relative, bad, &back), NDR_ERR_BUFSIZE);
}

// A union that notes a relative base per arm: in a buffer of fixed size the
// arm's pointees go to its end, offsets counting from the arm; a level that
// noted no base fails its buffers part.
TEST(NdrGenConstruct, RelativeBaseUnionReverseLayout)
{
	Mem m;
	const char *nm = "ab";
	union test_reverse u;
	memset(&u, 0, sizeof(u));
	u.one.tag = 7;
	u.one.rel_name = nm;

	struct ndr_push *outer = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_uint32(outer, NDR_SCALARS, 0x11111111), NDR_ERR_SUCCESS);
	struct ndr_push *sub = nullptr;
	ASSERT_EQ(ndr_push_subcontext_start(outer, &sub, 0, 32), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_set_switch_value(sub, &u, 1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_test_reverse(sub, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_SUCCESS);
	EXPECT_EQ(sub->relative_end_offset, 26u);
	EXPECT_EQ(sub->flags & NDR_FLAG_RELATIVE_REVERSE, 0u);
	ASSERT_EQ(ndr_push_subcontext_end(outer, sub, 0, 32), NDR_ERR_SUCCESS);
	Bytes b(outer->data + 4, outer->data + outer->offset);
	EXPECT_EQ(to_hex(b), "07000000"
	                     "00000000"
	                     "1a000000"
	                     "0000000000000000000000000000"
	                     "610062000000");

	union test_reverse back;
	struct ndr_pull *pl = pull_over(m.ctx, b);
	ASSERT_EQ(ndr_pull_set_switch_value(pl, &back, 1), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_test_reverse(pl, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.one.tag, 7u);
	ASSERT_NE(back.one.rel_name, nullptr);
	EXPECT_STREQ(back.one.rel_name, "ab");

	// the reverse layout needs the buffer's end: a plain context has none
	enum ndr_err_code err;
	struct ndr_push *plain = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(plain, &u, 1), NDR_ERR_SUCCESS);
	err = ndr_push_test_reverse(plain, NDR_SCALARS | NDR_BUFFERS, &u);
	EXPECT_EQ(err, NDR_ERR_RELATIVE);

	// a level without an arm: the scalars pass, the buffers find no base
	for (int flags : {NDR_SCALARS, NDR_SCALARS | NDR_BUFFERS}) {
		struct ndr_push *p = ndr_push_init_ctx(m.ctx);
		ASSERT_EQ(ndr_push_set_switch_value(p, &u, 9), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_push_test_reverse(p, flags, &u), flags == NDR_SCALARS ? NDR_ERR_SUCCESS : NDR_ERR_TOKEN);
		struct ndr_pull *q = pull_over(m.ctx, hex("00000000"));
		ASSERT_EQ(ndr_pull_set_switch_value(q, &back, 9), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr_pull_test_reverse(q, flags, &back),
		          flags == NDR_SCALARS ? NDR_ERR_SUCCESS : NDR_ERR_TOKEN);
	}
	EXPECT_EQ(ndr_size_test_reverse(&u, 9, 0), 0u);
	// with the base taken back per arm, such a level is no error
	union test_reverse_armed ua;
	memset(&ua, 0, sizeof(ua));
	struct ndr_push *pa = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(pa, &ua, 9), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_test_reverse_armed(pa, NDR_SCALARS | NDR_BUFFERS, &ua), NDR_ERR_SUCCESS);
	EXPECT_EQ(pa->offset, 0u);
	union test_reverse_armed uback;
	struct ndr_pull *qa = pull_over(m.ctx, hex("00000000"));
	ASSERT_EQ(ndr_pull_set_switch_value(qa, &uback, 9), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_pull_test_reverse_armed(qa, NDR_SCALARS | NDR_BUFFERS, &uback), NDR_ERR_SUCCESS);
	// an arm still needs its scalars pass first
	pa = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(pa, &ua, 1), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_test_reverse_armed(pa, NDR_BUFFERS, &ua), NDR_ERR_TOKEN);
	// measured, the pointee follows the fixed part, padded to 8
	EXPECT_EQ(ndr_size_test_reverse(&u, 1, 0), 24u);
	std::string text = NDRGEN_PRINT(m.ctx, test_reverse, "u", &u);
	EXPECT_NE(text.find("union test_reverse(case 0)"), std::string::npos) << text;
}

} // namespace

// [size_is(n), string] T **p: a unique pointer to n unique string
// pointers; the ids of all elements come before the first string, and a
// NULL element is id 0 with no string.
TEST(NdrGenConstruct, PointerToStringPointers)
{
	Mem m;
	const char *strs[3] = {"x", nullptr, ""};
	struct test_string_ptrs r = {3, strs};
	Bytes b = push(m.ctx, ndr_push_test_string_ptrs, &r);
	EXPECT_EQ(to_hex(b), to_hex(hex("03000000 00000200 03000000 04000200 00000000 08000200"
	                                " 02000000 00000000 02000000 7800 0000 01000000 00000000 01000000 0000")));
	struct test_string_ptrs back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_string_ptrs, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.count, 3u);
	EXPECT_STREQ(back.strs[0], "x");
	EXPECT_EQ(back.strs[1], nullptr);
	EXPECT_STREQ(back.strs[2], "");
	struct test_string_ptrs none = {5, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_string_ptrs, &none)), "0500000000000000");
	// the array size must match the count
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_string_ptrs, hex("02000000 00000200 01000000 00000000"), &back),
	          NDR_ERR_ARRAY_SIZE);
}

// subcontext_push_size: push sizes the sub-context with the computed size,
// whatever the size member holds; pull takes the window the wire gives.
TEST(NdrGenConstruct, SubcontextPushSize)
{
	Mem m;
	struct test_sub_pushsize r = {99, 7};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_sub_pushsize, &r)), "0400000007000000");
	struct test_sub_pushsize back;
	Bytes wide = hex("08000000 07000000 00000000");
	struct ndr_pull *ndr = pull_over(m.ctx, wide, 0);
	memset(&back, 0, sizeof back);
	ASSERT_EQ(ndr_pull_test_sub_pushsize(ndr, NDR_SCALARS | NDR_BUFFERS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.len, 8u);
	EXPECT_EQ(back.v, 7u);
	EXPECT_EQ(ndr->offset, 12u) << "the whole window is read";
}

namespace {

// A text sent as a counted UTF-16 array: the length comes from the text on
// push, the size from the caller, and a text past the size is refused.
TEST(NdrGenConstruct, CountedText)
{
	Mem m;
	struct test_counted_text t = {99, 7, "ab"};
	// length 6 (stale 99 ignored); size 7 gives a conformance of 3
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_counted_text, &t)), "0600"
	                                                               "0700"
	                                                               "00000200"
	                                                               "03000000"
	                                                               "00000000"
	                                                               "03000000"
	                                                               "610062000000");
	struct test_counted_text back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_counted_text, hex("0600070000000200030000000000000003000000610062000000"),
	               &back),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(back.length, 6);
	EXPECT_EQ(back.size, 7);
	EXPECT_STREQ(back.name, "ab");

	// an empty text counts no units at all; a NULL one sends no array
	struct test_counted_text empty = {0, 512, ""};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_counted_text, &empty)), "0000000200000200000100000000000000000000");
	struct test_counted_text none = {5, 8, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_counted_text, &none)), "0000080000000000");

	// "abc" needs 4 units, the size holds 3
	enum ndr_err_code err;
	struct test_counted_text longer = {0, 7, "abc"};
	push(m.ctx, ndr_push_test_counted_text, &longer, 0, &err);
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);

	// 32767 units do not fit the 16-bit length that counts the array: cut
	// to 0 it would disagree with the array's own count
	std::string big(32767, 'x');
	struct test_counted_text wrap = {0, 0xffff, big.c_str()};
	push(m.ctx, ndr_push_test_counted_text, &wrap, 0, &err);
	EXPECT_EQ(err, NDR_ERR_RANGE);
	std::string fits(32766, 'x');
	struct test_counted_text edge = {0, 0xffff, fits.c_str()};
	Bytes wire = push(m.ctx, ndr_push_test_counted_text, &edge);
	ASSERT_EQ(to_hex(Bytes(wire.begin(), wire.begin() + 20)), "feffffff00000200ff7f000000000000ff7f0000");
	struct test_counted_text eb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_counted_text, wire, &eb), NDR_ERR_SUCCESS);
	EXPECT_EQ(strlen(eb.name), 32766u);

	struct Bad {
		const char *what;
		const char *wire;
		enum ndr_err_code err;
	} bad[] = {
	        {"length above size", "08000700000002000300000000000000040000006100620063000000", NDR_ERR_ARRAY_SIZE},
	        {"size not size/2", "0600080000000200030000000000000003000000610062000000", NDR_ERR_ARRAY_SIZE},
	        {"length not length/2", "0400070000000200030000000000000003000000610062000000", NDR_ERR_ARRAY_SIZE},
	        {"units cut short", "06000700000002000300000000000000030000006100620000", NDR_ERR_BUFSIZE},
	};
	for (const auto &c : bad) {
		struct test_counted_text out;
		EXPECT_EQ(pull(m.ctx, ndr_pull_test_counted_text, hex(c.wire), &out), c.err) << c.what;
	}
	// no terminator is required among the units
	struct test_counted_text noterm;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_counted_text, hex("040004000000020002000000000000000200000061006200"),
	               &noterm),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(noterm.name, "ab");

	EXPECT_EQ(NDRGEN_PRINT(m.ctx, test_counted_text, "t", &t), "    t: struct test_counted_text\n"
	                                                           "        length                   : 0x0063 (99)\n"
	                                                           "        size                     : 0x0007 (7)\n"
	                                                           "        name                     : *\n"
	                                                           "            name                     : 'ab'\n");
}

} // namespace

namespace {

// A varying string of exactly N units inside the record: offset 0, length
// N, the text zero-filled; the text with its terminator must fit.
TEST(NdrGenConstruct, FixedVaryingString)
{
	Mem m;
	struct test_fixed_string s = {1, "ab", 2};
	const char *ab = "01000000 00000000 05000000 61006200000000000000 0000 02000000";
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_fixed_string, &s)), to_hex(hex(ab)));
	struct test_fixed_string back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_fixed_string, hex(ab), &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.name, "ab");
	EXPECT_EQ(back.b, 2u);

	struct test_fixed_string full = {1, "abcd", 2};
	Bytes b = push(m.ctx, ndr_push_test_fixed_string, &full);
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_fixed_string, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.name, "abcd");
	// N units fill the field with no terminator, which the pull refuses;
	// more do not fit
	struct test_fixed_string five = {1, "abcde", 2};
	b = push(m.ctx, ndr_push_test_fixed_string, &five);
	EXPECT_EQ(to_hex(b), to_hex(hex("01000000 00000000 05000000 61006200630064006500 0000 02000000")));
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_fixed_string, b, &back), NDR_ERR_ARRAY_SIZE);
	enum ndr_err_code err;
	struct test_fixed_string over = {1, "abcdef", 2};
	push(m.ctx, ndr_push_test_fixed_string, &over, 0, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);

	const struct {
		const char *what;
		const char *hex;
	} bad[] = {
	        {"offset not 0", "01000000 01000000 05000000 61006200000000000000 0000 02000000"},
	        {"length above N", "01000000 00000000 06000000 610062000000000000000000 02000000"},
	        {"no terminator", "01000000 00000000 05000000 61006200630064006500 0000 02000000"},
	        // read and converted, refused once the record is read
	        {"length below N", "01000000 00000000 04000000 6100620000000000 02000000"},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(pull(m.ctx, ndr_pull_test_fixed_string, hex(c.hex), &back), NDR_ERR_ARRAY_SIZE);
	}
}

} // namespace
