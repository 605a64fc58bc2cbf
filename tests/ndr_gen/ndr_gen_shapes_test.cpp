// Wire shapes beyond plain records: a conformant record nested at the end
// of another, arrays behind pointer chains (size_is(,n), size_is(1,n)),
// 16-bit discriminants under NDR64, full pointers sharing a target,
// compressed sub-contexts and the allocation budget of varying arrays.
#include <cstring>

#include <korvi/status.h>

#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_ndrgen_test.h"
#include "ndr/ndr_ndrgen_test_int.h"
#include "ndr_gen/ndr_gen_util.h"

using namespace ndrgen_test;

namespace {

TEST(NdrGenShapes, NestedTrailingConformant)
{
	Mem m;
	uint16_t tr[2] = {0x11, 0x22};
	struct test_nested_conformant n = {5, {2, tr}};
	// the inner record's size comes first, before the outer alignment,
	// and the inner record does not repeat it
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_nested_conformant, &n)), "02000000"
	                                                                    "05"
	                                                                    "00"
	                                                                    "0200"
	                                                                    "1100"
	                                                                    "2200");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_nested_conformant, &n, NDR_FLAG_NDR64)), "0200000000000000"
	                                                                                    "05"
	                                                                                    "00"
	                                                                                    "0200"
	                                                                                    "1100"
	                                                                                    "2200");

	struct test_nested_conformant back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_nested_conformant, hex("02000000 05 00 0200 1100 2200"), &back),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(back.tag, 5);
	ASSERT_EQ(back.inner.count, 2);
	EXPECT_EQ(back.inner.trailing[1], 0x22);

	struct Case {
		const char *what;
		const char *bytes;
		enum ndr_err_code err;
		const char *msg;
	} cases[] = {
	        {"size above the count", "03000000 05 00 0200 1100 2200 3300", NDR_ERR_ARRAY_SIZE,
	         "Bad array size - got 3 expected 2"},
	        {"size beyond the data", "00001000 05 00 0010 1100", NDR_ERR_BUFSIZE, nullptr},
	        {"hostile size", "ffffff7f 05 00 ffff", NDR_ERR_ALLOC, nullptr},
	};
	for (const Case &c : cases) {
		LogCapture log;
		EXPECT_EQ(pull(m.ctx, ndr_pull_test_nested_conformant, hex(c.bytes), &back), c.err) << c.what;
		if (c.msg) {
			EXPECT_TRUE(log.has(c.msg)) << c.what << ": " << log.text;
		}
	}
}

struct ChainsFixture {
	struct test_scalars in_target = {5, TEST_ONE};
	struct test_scalars *in_ptr = &in_target;
	struct test_scalars ru_target = {7, TEST_ZERO};
	struct test_scalars *ru_ptr = &ru_target;
	struct test_scalars list_elems[2] = {{1, TEST_ONE}, {2, TEST_ZERO}};
	struct test_scalars *list_ptr = list_elems;
	uint32_t num = 2;
	uint32_t len = 3;
	uint8_t bytes[3] = {'a', 'b', 'c'};
	uint8_t *data_elem[1] = {bytes};
	struct test_Chains r;
	ChainsFixture()
	{
		memset(&r, 0, sizeof(r));
		r.in.uu = &in_ptr;
		r.out.ru = &ru_ptr;
		r.out.list = &list_ptr;
		r.out.num = &num;
		r.out.len = &len;
		r.out.data = data_elem;
		r.out.result = WERR_OK;
	}
};

const char *kChainsOut = "00000200"
                         "07000000"
                         "0000"
                         "0000" // ru: id, target
                         "04000200"
                         "02000000"
                         "01000000"
                         "0100"
                         "0000" // list: id, size, [0]
                         "02000000"
                         "0000"
                         "0000" // list[1]
                         "02000000"
                         "03000000" // num, len
                         "01000000"
                         "08000200"
                         "03000000"
                         "616263"
                         "00"        // data: 1, id, 3 bytes
                         "00000000"; // result

Bytes push_chains(HPOOL_CTX *mem, const struct test_Chains *r, int flags, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	enum ndr_err_code e = ndr_push_test_Chains(ndr, flags, r);
	if (err) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

TEST(NdrGenShapes, PointerChainsPushAndPull)
{
	Mem m;
	ChainsFixture f;
	// unique to unique: two referent ids, then the record
	EXPECT_EQ(to_hex(push_chains(m.ctx, &f.r, NDR_IN)), "00000200"
	                                                    "04000200"
	                                                    "05000000"
	                                                    "0100");
	f.in_ptr = nullptr;
	EXPECT_EQ(to_hex(push_chains(m.ctx, &f.r, NDR_IN)), "00000200"
	                                                    "00000000");
	f.r.in.uu = nullptr;
	EXPECT_EQ(to_hex(push_chains(m.ctx, &f.r, NDR_IN)), "00000000");

	Bytes out = push_chains(m.ctx, &f.r, NDR_OUT);
	EXPECT_EQ(to_hex(out), kChainsOut);

	// a server-style pull allocates every level; the list's size is
	// checked against num, which comes after it, at the end of the half
	struct test_Chains back;
	memset(&back, 0, sizeof(back));
	Bytes in = hex("00000200 04000200 05000000 0100");
	ASSERT_EQ(ndr_pull_test_Chains(pull_over(m.ctx, in, NDR_FLAG_REF_ALLOC), NDR_IN, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.in.uu, nullptr);
	ASSERT_NE(*back.in.uu, nullptr);
	EXPECT_EQ((*back.in.uu)->a, 5u);
	ASSERT_NE(back.out.list, nullptr);
	EXPECT_EQ(*back.out.list, nullptr);
	ASSERT_NE(back.out.data, nullptr);
	EXPECT_EQ(back.out.data[0], nullptr);

	ASSERT_EQ(ndr_pull_test_Chains(pull_over(m.ctx, out, NDR_FLAG_REF_ALLOC), NDR_OUT, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ((*back.out.ru)->a, 7u);
	ASSERT_EQ(*back.out.num, 2u);
	EXPECT_EQ((*back.out.list)[1].a, 2u);
	EXPECT_EQ((*back.out.list)[0].e, TEST_ONE);
	ASSERT_NE(back.out.data[0], nullptr);
	EXPECT_EQ(memcmp(back.out.data[0], "abc", 3), 0);
	EXPECT_EQ(to_hex(push_chains(m.ctx, &back, NDR_OUT)), kChainsOut);

	// NULL at the second level: no size, no elements
	f.list_ptr = nullptr;
	f.data_elem[0] = nullptr;
	Bytes nulls = push_chains(m.ctx, &f.r, NDR_OUT);
	EXPECT_EQ(to_hex(nulls), "00000200"
	                         "07000000"
	                         "0000"
	                         "0000"
	                         "00000000"
	                         "02000000"
	                         "03000000"
	                         "01000000"
	                         "00000000"
	                         "00000000");
	ASSERT_EQ(ndr_pull_test_Chains(pull_over(m.ctx, nulls, NDR_FLAG_REF_ALLOC), NDR_OUT, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(*back.out.list, nullptr);
	EXPECT_EQ(back.out.data[0], nullptr);
}

TEST(NdrGenShapes, PointerChainsHostile)
{
	Mem m;
	ChainsFixture f;
	const Bytes good = hex(kChainsOut);
	struct Case {
		const char *what;
		size_t offset;
		uint32_t value;
		uint32_t flags;
		enum ndr_err_code err;
		const char *msg;
	} cases[] = {
	        // one element fewer shifts the rest: the one-element array then fails
	        {"list size below num", 0x10, 1, NDR_FLAG_REF_ALLOC, NDR_ERR_ARRAY_SIZE, nullptr},
	        {"num differs from the list size", 0x24, 3, NDR_FLAG_REF_ALLOC, NDR_ERR_ARRAY_SIZE,
	         "Bad array size - got 2 expected 3"},
	        {"one-element array of 2", 0x2c, 2, NDR_FLAG_REF_ALLOC, NDR_ERR_ARRAY_SIZE,
	         "Bad array size - got 2 expected 1"},
	        {"one-element array of 2 into caller memory", 0x2c, 2, 0, NDR_ERR_ARRAY_SIZE,
	         "Bad array size - got 2 expected 1"},
	        {"buffer size differs from len", 0x34, 2, NDR_FLAG_REF_ALLOC, NDR_ERR_ARRAY_SIZE,
	         "Bad array size - got 2 expected 3"},
	        {"hostile list size", 0x10, 0x7fffffff, NDR_FLAG_REF_ALLOC, NDR_ERR_ALLOC, nullptr},
	        {"buffer beyond the data", 0x34, 0x1000, NDR_FLAG_REF_ALLOC, NDR_ERR_BUFSIZE, nullptr},
	};
	for (const Case &c : cases) {
		Bytes b = good;
		memcpy(&b[c.offset], &c.value, 4);
		struct test_scalars *slot_list = nullptr;
		struct test_scalars *slot_ru = nullptr;
		uint8_t *slot_data[1] = {nullptr};
		uint32_t num = 0, len = 0;
		struct test_Chains back;
		memset(&back, 0, sizeof(back));
		back.out.ru = &slot_ru;
		back.out.list = &slot_list;
		back.out.num = &num;
		back.out.len = &len;
		back.out.data = slot_data;
		LogCapture log;
		EXPECT_EQ(ndr_pull_test_Chains(pull_over(m.ctx, b, c.flags), NDR_OUT, &back), c.err) << c.what;
		if (c.msg) {
			EXPECT_TRUE(log.has(c.msg)) << c.what << ": " << log.text;
		}
	}
}

TEST(NdrGenShapes, PointerChainsPrint)
{
	Mem m;
	ChainsFixture f;
	std::string text = ndr_print_function_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, int fl, const void *p) {
		        ndr_print_test_Chains(n, nm, fl, (const struct test_Chains *)p);
	        },
	        "c", NDR_IN | NDR_OUT, &f.r);
	EXPECT_EQ(text, "    c: struct test_Chains\n"
	                "        in: struct test_Chains\n"
	                "            uu                       : *\n"
	                "                uu                       : *\n"
	                "                    uu: struct test_scalars\n"
	                "                        a                        : 0x00000005 (5)\n"
	                "                        e                        : TEST_ONE (1)\n"
	                "        out: struct test_Chains\n"
	                "            ru                       : *\n"
	                "                ru                       : *\n"
	                "                    ru: struct test_scalars\n"
	                "                        a                        : 0x00000007 (7)\n"
	                "                        e                        : TEST_ZERO (0)\n"
	                "            list                     : *\n"
	                "                list                     : *\n"
	                "                    list: ARRAY(2)\n"
	                "                        list: struct test_scalars\n"
	                "                            a                        : 0x00000001 (1)\n"
	                "                            e                        : TEST_ONE (1)\n"
	                "                        list: struct test_scalars\n"
	                "                            a                        : 0x00000002 (2)\n"
	                "                            e                        : TEST_ZERO (0)\n"
	                "            num                      : *\n"
	                "                num                      : 0x00000002 (2)\n"
	                "            len                      : *\n"
	                "                len                      : 0x00000003 (3)\n"
	                "            data                     : *\n"
	                "                data: ARRAY(1)\n"
	                "                    data                     : *\n"
	                "                        data: ARRAY(3)\n"
	                "                            [0]                      : 0x61 (97)\n"
	                "                            [1]                      : 0x62 (98)\n"
	                "                            [2]                      : 0x63 (99)\n"
	                "            result                   : WERR_OK\n");
}

TEST(NdrGenShapes, SixteenBitDiscriminantUnderNdr64)
{
	Mem m;
	struct test_pinned_holder h;
	memset(&h, 0, sizeof(h));
	h.level = TEST_ONE;
	h.u.big = 0x0102030405060708ull;
	struct Case {
		const char *what;
		uint32_t flags;
		test_enum16 level;
		const char *want;
	} cases[] = {
	        {"NDR, hyper arm", 0, TEST_ONE,
	         "0100"
	         "0100"
	         "00000000"
	         "0807060504030201"},
	        // the level member is a uint1632 enum (4 bytes) but the union's
	        // own discriminant stays 16 bits; union alignment pads around it
	        {"NDR64, hyper arm", NDR_FLAG_NDR64, TEST_ONE,
	         "01000000"
	         "00000000"
	         "0100"
	         "000000000000"
	         "0807060504030201"},
	        {"NDR, byte arm", 0, (test_enum16)2,
	         "0200"
	         "0200"
	         "42"},
	        {"NDR64, byte arm", NDR_FLAG_NDR64, (test_enum16)2,
	         "02000000"
	         "00000000"
	         "0200"
	         "000000000000"
	         "42"
	         "00000000000000"},
	};
	for (const Case &c : cases) {
		h.level = c.level;
		if (c.level == 2) {
			h.u.small = 0x42;
		} else {
			h.u.big = 0x0102030405060708ull;
		}
		Bytes b = push(m.ctx, ndr_push_test_pinned_holder, &h, c.flags);
		EXPECT_EQ(to_hex(b), c.want) << c.what;
		struct test_pinned_holder back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_test_pinned_holder, b, &back, c.flags), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(back.level, c.level) << c.what;
		EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_pinned_holder, &back, c.flags)), c.want) << c.what;
	}

	// the discriminant on the wire must match the level; a uint1632 level
	// above 16 bits under NDR64 is an NDR64 error
	LogCapture log;
	struct test_pinned_holder back;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_pinned_holder, hex("01000000 00000000 0200 000000000000 42"), &back,
	               NDR_FLAG_NDR64),
	          NDR_ERR_BAD_SWITCH);
	EXPECT_TRUE(log.has("Bad switch value 2 for r at ")) << log.text;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_pinned_holder, hex("01000100 00000000 0100 000000000000 00"), &back,
	               NDR_FLAG_NDR64),
	          NDR_ERR_NDR64);

	// a union whose arm is aligned by a plain alignment after the
	// discriminant pads in NDR as well
	struct test_plain_pad_holder p;
	memset(&p, 0, sizeof(p));
	p.level = 2;
	p.v.small = 0x42;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_plain_pad_holder, &p)), "0200"
	                                                                   "0200"
	                                                                   "00000000"
	                                                                   "42");
	struct test_plain_pad_holder pb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_plain_pad_holder, hex("0200 0200 00000000 42"), &pb), NDR_ERR_SUCCESS);
	EXPECT_EQ(pb.v.small, 0x42);
}

TEST(NdrGenShapes, FullPointersShareTheirTarget)
{
	Mem m;
	struct test_scalars shared = {0x33, TEST_ONE};
	struct test_pointers p;
	memset(&p, 0, sizeof(p));
	p.full1 = &shared;
	p.full2 = &shared;
	Bytes b = push(m.ctx, ndr_push_test_pointers, &p);
	// both pointers carry one id (the engine's full-pointer numbering) and
	// the target follows once
	const std::string want = std::string("00000000"
	                                     "00000000"
	                                     "00000000"
	                                     "00000000"
	                                     "01000000"
	                                     "01000000") +
	                         "00000000000000000000000000000000" +
	                         "33000000"
	                         "0100";
	EXPECT_EQ(to_hex(b), want);
	struct test_pointers back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_pointers, b, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.full1, nullptr);
	EXPECT_EQ(back.full1, back.full2);
	EXPECT_EQ(back.full1->a, 0x33u);

	// a chain of distinct targets, and a node that points at itself
	struct test_full_node tail = {2, nullptr};
	struct test_full_node head = {1, &tail};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_full_node, &head)), "01000000"
	                                                               "01000000"
	                                                               "02000000"
	                                                               "00000000");
	struct test_full_node loop = {7, nullptr};
	loop.next = &loop;
	Bytes lb = push(m.ctx, ndr_push_test_full_node, &loop);
	EXPECT_EQ(to_hex(lb), "07000000"
	                      "01000000"
	                      "07000000"
	                      "01000000");

	// pulled, the self-reference would make a record that points into
	// itself: refused
	struct test_full_node nb;
	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_full_node, lb, &nb), NDR_ERR_INVALID_POINTER);
	EXPECT_TRUE(log.has("full pointer cycle")) << log.text;
	// one id for pointers to two record types
	struct test_full_mixed mixed;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_full_mixed, hex("01000000 01000000 33000000 0100"), &mixed),
	          NDR_ERR_INVALID_POINTER);
	EXPECT_TRUE(log.has("full pointer id 1 names a struct test_scalars and a struct test_full_node")) << log.text;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_full_node, hex("01000000 01000000 02000000 00000000"), &nb),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(nb.next, nullptr);
	EXPECT_EQ(nb.next->v, 2u);
	EXPECT_EQ(nb.next->next, nullptr);
}

TEST(NdrGenShapes, CompressedSubcontext)
{
	Mem m;
	struct test_compressed c = {6, 12, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_test_compressed, &c)), "06000000"
	                                                             "0c000000"
	                                                             "00000000");
	struct test_compressed back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_compressed, hex("06000000 0c000000 00000000"), &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.ts, nullptr);

	// the deferred length header must match compressed_length before any
	// decompression; damaged chunks fail in the decompression step
	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_compressed,
	               hex("06000000 0c000000 00000200 0b000000 060000000300000058585800"), &back),
	          NDR_ERR_SUBCONTEXT);
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_compressed,
	               hex("06000000 0c000000 00000200 0c000000 060000000400000058585858"), &back),
	          NDR_ERR_COMPRESSION);

	// an installed compression area takes the sub-context over
	static int starts;
	starts = 0;
	korvi::ndr::compression_ops ops = {};
	ops.pull_start = [](struct ndr_pull *, struct ndr_pull **, int, ssize_t) noexcept {
		starts++;
		return NDR_ERR_TOKEN;
	};
	korvi::ndr::set_compression_ops(&ops);
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_compressed,
	               hex("06000000 0c000000 00000200 0c000000 060000000400000058585858"), &back),
	          NDR_ERR_TOKEN);
	EXPECT_EQ(starts, 1);
	korvi::ndr::set_compression_ops(nullptr);
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_compressed,
	               hex("06000000 0c000000 00000200 0c000000 060000000400000058585858"), &back),
	          NDR_ERR_COMPRESSION);
}

TEST(NdrGenShapes, VaryingArrayAllocationBudget)
{
	Mem m;
	struct test_varying v;
	// size far above length: the few bytes of input may not allocate
	// 0x07000000 elements
	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_test_varying, hex("00000007 00000000 00000200 00000007 00000000 00000000"), &v),
	          NDR_ERR_ALLOC);
	EXPECT_TRUE(log.has("allocation budget")) << log.text;
	// a modest size above the length is fine
	ASSERT_EQ(pull(m.ctx, ndr_pull_test_varying, hex("e8030000 01000000 00000200 e8030000 00000000 01000000 0700"),
	               &v),
	          NDR_ERR_SUCCESS);
	EXPECT_EQ(v.varying[0], 7);
	EXPECT_EQ(v.varying[999], 0);
}

} // namespace

// An enum value with the top bit set keeps its 32 bits on the wire and its
// name in the print (C reads the same bits as an int enumerator).
TEST(NdrGenShapes, EnumValueWithTheTopBitSet)
{
	Mem m;
	struct ndr_push *push = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_test_enum32(push, NDR_SCALARS, TEST_HIGH), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(Bytes(push->data, push->data + push->offset)), "01000080");
	enum test_enum32 back = TEST_LOW;
	ASSERT_EQ(ndr_pull_test_enum32(pull_over(m.ctx, hex("01000080")), NDR_SCALARS, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ((uint32_t)back, 0x80000001u);
	std::string s(ndr_print_struct_string(
	        m.ctx, [](struct ndr_print *n, const char *nm, const void *p) {
		        ndr_print_test_enum32(n, nm, *(const enum test_enum32 *)p);
	        },
	        "e", &back));
	EXPECT_NE(s.find("TEST_HIGH"), std::string::npos) << s;
}
