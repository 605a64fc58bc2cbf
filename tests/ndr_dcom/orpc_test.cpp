// Object RPC base types: call headers and their extensions, bindings and
// their lists, object references of every kind and interface pointers.
#include "common/ndr_alloc_fail.h"
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_orpc.h>

using namespace ndrgen_test;

namespace {

struct STRINGBINDING sb(uint16_t tower, const char *addr)
{
	struct STRINGBINDING b = {};
	b.wTowerId = tower;
	b.NetworkAddr = addr;
	return b;
}

struct SECURITYBINDING secb(uint16_t authn, uint16_t authz, const char *princ)
{
	struct SECURITYBINDING b = {};
	b.wAuthnSvc = authn;
	b.wAuthzSvc = authz;
	b.PrincName = princ;
	return b;
}

// The print text of a value, with a last line "end" that shows the print
// came back to the depth it started at.
template <auto Fn, typename T>
std::string print_of(HPOOL_CTX *mem, const T *v)
{
	char *s = ndr_print_struct_string(
	        mem,
	        [](struct ndr_print *n, const char *nm, const void *p) {
		        Fn(n, nm, (const T *)p);
		        n->print(n, "end");
	        },
	        "v", v);
	return s ? std::string(s) : std::string();
}

TEST(OrpcScheme, ElementFlagsAndReferentIds)
{
	Mem mem;
	uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	struct ORPC_EXTENT e[3] = {};
	for (auto &x : e) {
		x.size = 1;
		x.data = d;
	}
	struct ORPC_EXTENT *slots[4] = {&e[0], &e[1], &e[2], nullptr};
	struct ORPC_EXTENT_ARRAY arr = {3, 0, slots};
	struct ORPCTHAT that = {7, &arr};

	// 0 marshals nothing, 0x300 both passes, 0x400 and 0x1 fail
	enum ndr_err_code err;
	EXPECT_TRUE(push(mem.ctx, ndr_push_ORPCTHAT, &that, 0, &err, 0).empty());
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	for (int bad : {0x400, 0x1}) {
		push(mem.ctx, ndr_push_ORPCTHAT, &that, 0, &err, bad);
		EXPECT_EQ(err, NDR_ERR_FLAGS) << bad;
	}
	Bytes b = push(mem.ctx, ndr_push_ORPCTHAT, &that, 0, &err, 0x300);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	// ids number the pointers in push order; the odd count carries one
	// more (NULL) slot
	const std::string ext = "00000000000000000000000000000000 01000000 0102030405060708";
	EXPECT_EQ(to_hex(b), to_hex(hex(("07000000 00000200 03000000 00000000 04000200 04000000 08000200 0c000200 "
	                                 "10000200 00000000 08000000 " +
	                                 ext + " 08000000 " + ext + " 08000000 " + ext)
	                                        .c_str())));

	// any non-zero id is accepted on pull
	Bytes odd = b;
	odd[4] = 0x99;
	struct ORPCTHAT back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_ORPCTHAT, odd, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.extensions, nullptr);
	EXPECT_EQ(back.extensions->size, 3u);
	EXPECT_EQ(back.extensions->extent[3], nullptr);
	EXPECT_EQ(back.extensions->extent[2]->data[7], 8);
}

TEST(OrpcExtent, ConformanceIsSizeRoundedToEight)
{
	Mem mem;
	uint8_t d[8] = {};
	const struct {
		uint32_t size;
		const char *wire;
	} cases[] = {
	        {0, "00000000 00000000000000000000000000000000 00000000"},
	        {5, "08000000 00000000000000000000000000000000 05000000 0000000000000000"},
	        {8, "08000000 00000000000000000000000000000000 08000000 0000000000000000"},
	};
	for (const auto &c : cases) {
		struct ORPC_EXTENT e = {};
		e.size = c.size;
		e.data = d;
		EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_ORPC_EXTENT, &e)), to_hex(hex(c.wire))) << c.size;
		struct ORPC_EXTENT back;
		EXPECT_EQ(pull(mem.ctx, ndr_pull_ORPC_EXTENT, hex(c.wire), &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(back.size, c.size);
	}
	// a conformance that is not the rounded size fails after the data
	struct ORPC_EXTENT bad;
	EXPECT_EQ(pull(mem.ctx, ndr_pull_ORPC_EXTENT,
	               hex("08000000 00000000000000000000000000000000 10000000 0000000000000000"), &bad),
	          NDR_ERR_ARRAY_SIZE);

	// an extension count of 3 needs a pointer count of 4
	struct ORPCTHAT t;
	EXPECT_EQ(pull(mem.ctx, ndr_pull_ORPCTHAT,
	               hex("00000000 00000200 03000000 00000000 04000200 03000000 00000000 "
	                   "00000000 00000000"),
	               &t),
	          NDR_ERR_ARRAY_SIZE);
}

TEST(OrpcThis, NoExtensionsIsThirtyTwoBytes)
{
	Mem mem;
	struct ORPCTHIS t = {};
	t.version = {5, 7};
	t.flags = 1;
	t.cid = example_guid();
	Bytes b = push(mem.ctx, ndr_push_ORPCTHIS, &t);
	EXPECT_EQ(to_hex(b), "0500070001000000"
	                     "00000000"
	                     "045d888aeb1cc9119fe808002b104860"
	                     "00000000");
	struct ORPCTHIS back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_ORPCTHIS, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.extensions, nullptr);
	EXPECT_TRUE(GUID_equal(&back.cid, &t.cid));
}

TEST(OrpcBindings, NoPaddingEvenAtAnOddOffset)
{
	Mem mem;
	struct STRINGBINDING b = sb(7, "ab");
	struct ndr_push *ndr = ndr_push_init_ctx(mem.ctx);
	ASSERT_EQ(ndr_push_uint8(ndr, NDR_SCALARS, 0xee), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_STRINGBINDING(ndr, NDR_SCALARS | NDR_BUFFERS, &b), NDR_ERR_SUCCESS);
	EXPECT_EQ(to_hex(Bytes(ndr->data, ndr->data + ndr->offset)), "ee070061006200"
	                                                             "0000");

	// a list at an odd offset reads the same way
	struct ndr_pull *pull = pull_over(mem.ctx, hex("ee 0700 0700 6100 6200 0000 0000"));
	uint8_t lead;
	struct STRINGARRAY sa = {};
	ASSERT_EQ(ndr_pull_uint8(pull, NDR_SCALARS, &lead), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_pull_STRINGARRAY(pull, NDR_SCALARS, &sa), NDR_ERR_SUCCESS);
	EXPECT_EQ(pull->offset, pull->data_size);
	ASSERT_NE(sa.stringbindings[0], nullptr);
	EXPECT_STREQ(sa.stringbindings[0]->NetworkAddr, "ab");
	EXPECT_EQ(sa.stringbindings[1], nullptr);
}

TEST(OrpcBindings, DualListsBothWays)
{
	Mem mem;
	struct STRINGBINDING s0 = sb(7, "ab"), s1 = sb(15, "c");
	struct SECURITYBINDING k0 = secb(10, 0xffff, "");
	struct STRINGBINDING *sl[] = {&s0, &s1, nullptr};
	struct SECURITYBINDING *kl[] = {&k0, nullptr};
	struct DUALSTRINGARRAY d = {sl, kl};
	// counts in units: 4 + 3 + terminator = 8 before the security list,
	// 3 + terminator after it
	const char *wire = "0c000000 0c00 0800 0700 6100 6200 0000 0f00 6300 0000 0000 0a00 ffff 0000 0000";
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_DUALSTRINGARRAY, &d)), to_hex(hex(wire)));

	struct DUALSTRINGARRAY back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_DUALSTRINGARRAY, hex(wire), &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.stringbindings[1]->wTowerId, 15);
	EXPECT_STREQ(back.stringbindings[1]->NetworkAddr, "c");
	EXPECT_EQ(back.stringbindings[2], nullptr);
	EXPECT_EQ(back.securitybindings[0]->wAuthzSvc, 0xffff);
	EXPECT_EQ(back.securitybindings[1], nullptr);
	EXPECT_EQ(print_of<ndr_print_DUALSTRINGARRAY>(mem.ctx, &back),
	          "    v                        : DUALSTRINGARRAY\n"
	          "        STRING BINDINGS\n"
	          "            [0]: struct STRINGBINDING\n"
	          "                wTowerId                 : 0x0007 (7)\n"
	          "                NetworkAddr              : 'ab'\n"
	          "            [1]: struct STRINGBINDING\n"
	          "                wTowerId                 : 0x000f (15)\n"
	          "                NetworkAddr              : 'c'\n"
	          "        SECURITY BINDINGS\n"
	          "            [0]: struct SECURITYBINDING\n"
	          "                wAuthnSvc                : 0x000a (10)\n"
	          "                wAuthzSvc                : 0xffff (65535)\n"
	          "                PrincName                : ''\n"
	          "    end\n");

	// counts are not trusted: an empty string list and one security
	// binding, whatever the header says
	ASSERT_EQ(
	        pull(mem.ctx, ndr_pull_DUALSTRINGARRAY, hex("63000000 0100 0900 0000 0a00 0000 6100 0000 0000"), &back),
	        NDR_ERR_SUCCESS);
	EXPECT_EQ(back.stringbindings[0], nullptr);
	EXPECT_STREQ(back.securitybindings[0]->PrincName, "a");
	// a list without its end word runs out of input
	EXPECT_EQ(pull(mem.ctx, ndr_pull_DUALSTRINGARRAY, hex("0c000000 0c00 0800 0700 6100 0000"), &back),
	          NDR_ERR_BUFSIZE);
	// buffers alone read nothing
	struct ndr_pull *p = pull_over(mem.ctx, hex("0100"));
	struct STRINGARRAY sa = {};
	EXPECT_EQ(ndr_pull_STRINGARRAY(p, NDR_BUFFERS, &sa), NDR_ERR_SUCCESS);
	EXPECT_EQ(p->offset, 0u);
}

TEST(OrpcObjref, KindsAndByteOrder)
{
	Mem mem;
	uint8_t custom[3] = {0xa, 0xb, 0xc};
	struct OBJREF o = {};
	o.signature = 0x574f454d;
	o.flags = 4;
	o.iid = example_guid();
	o.u_objref.u_custom.clsid = example_guid();
	o.u_objref.u_custom.cbExtension = 9;
	o.u_objref.u_custom.size = 3;
	o.u_objref.u_custom.pData = custom;
	const std::string G = "045d888aeb1cc9119fe808002b104860";
	const std::string custom_wire = "4d454f57 04000000 " + G + G + " 09000000 03000000 0a0b0c";
	// always little-endian, even inside a big-endian stream
	for (uint32_t f : {0u, (uint32_t)NDR_FLAG_BIGENDIAN}) {
		EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_OBJREF, &o, f)), to_hex(hex(custom_wire.c_str()))) << f;
	}

	// a standard reference carries the dual list with its two counts
	struct STRINGBINDING s0 = sb(7, "ab");
	struct SECURITYBINDING k0 = secb(9, 0, "");
	struct STRINGBINDING *sl[] = {&s0, nullptr};
	struct SECURITYBINDING *kl[] = {&k0, nullptr};
	o.flags = 1;
	o.u_objref.u_standard.std = {0, 5, 0x1122334455667788ull, 2, example_guid()};
	o.u_objref.u_standard.saResAddr = {sl, kl};
	const std::string std_wire = "4d454f57 01000000 " + G + "00000000 05000000 8877665544332211 0200000000000000 " +
	                             G + "0900 0500 0700 6100 6200 0000 0000 0900 0000 0000 0000";
	Bytes b = push(mem.ctx, ndr_push_OBJREF, &o, NDR_FLAG_BIGENDIAN);
	EXPECT_EQ(to_hex(b), to_hex(hex(std_wire.c_str())));
	struct OBJREF back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_OBJREF, b, &back, NDR_FLAG_BIGENDIAN), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.u_objref.u_standard.std.oxid, 0x1122334455667788ull);
	EXPECT_STREQ(back.u_objref.u_standard.saResAddr.stringbindings[0]->NetworkAddr, "ab");
	EXPECT_EQ(back.u_objref.u_standard.saResAddr.securitybindings[0]->wAuthnSvc, 9);

	// an unknown kind fails both ways
	o.flags = 3;
	enum ndr_err_code err;
	push(mem.ctx, ndr_push_OBJREF, &o, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	Bytes bad = b;
	bad[4] = 3;
	EXPECT_EQ(pull(mem.ctx, ndr_pull_OBJREF, bad, &back), NDR_ERR_BAD_SWITCH);
}

TEST(OrpcInterfacePointer, SizeTravelsUnchangedAndHeaderIsChecked)
{
	Mem mem;
	struct MInterfacePointer ip = {};
	ip.size = 1000;
	ip.obj.signature = 0x574f454d;
	ip.obj.flags = 0;
	Bytes b = push(mem.ctx, ndr_push_MInterfacePointer, &ip);
	EXPECT_EQ(to_hex(b), "e8030000"
	                     "18000000"
	                     "4d454f5700000000"
	                     "00000000000000000000000000000000");
	struct MInterfacePointer back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_MInterfacePointer, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.size, 1000u);
	// unread content is skipped; a header beyond the data fails
	Bytes longer = hex("e8030000 1a000000 4d454f57 00000000 00000000000000000000000000000000 ffff");
	ASSERT_EQ(pull(mem.ctx, ndr_pull_MInterfacePointer, longer, &back), NDR_ERR_SUCCESS);
	Bytes beyond = b;
	beyond[4] = 0x19;
	EXPECT_EQ(pull(mem.ctx, ndr_pull_MInterfacePointer, beyond, &back), NDR_ERR_BUFSIZE);
}

TEST(OrpcComresult, PrintsByName)
{
	Mem mem;
	auto line = [&](uint32_t v) {
		enum COMRESULT c = (enum COMRESULT)v;
		char *s = ndr_print_struct_string(
		        mem.ctx,
		        [](struct ndr_print *n, const char *nm, const void *p) {
			        ndr_print_COMRESULT(n, nm, *(const enum COMRESULT *)p);
		        },
		        "r", &c);
		return std::string(s ? s : "");
	};
	EXPECT_EQ(line(0x80070776), "    r                        : COM_INVALID_OXID (-2147022986)\n");
	EXPECT_NE(line(0x12345).find("UNKNOWN_ENUM_VALUE"), std::string::npos);
}

TEST(OrpcAllocFailures, ReferencePullAndPush)
{
	Mem mem;
	struct STRINGBINDING s0 = sb(7, "ab"), s1 = sb(8, "cd");
	struct SECURITYBINDING k0 = secb(9, 0, "p");
	struct STRINGBINDING *sl[] = {&s0, &s1, nullptr};
	struct SECURITYBINDING *kl[] = {&k0, nullptr};
	struct MInterfacePointer ip = {};
	ip.obj.flags = 2;
	ip.obj.u_objref.u_handler.saResAddr = {sl, kl};
	Bytes b = push(mem.ctx, ndr_push_MInterfacePointer, &ip);
	ASSERT_FALSE(b.empty());
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *m) {
		HPOOL_CTX *s = hpool_new(m);
		if (s == nullptr) {
			return NDR_ERR_ALLOC;
		}
		struct MInterfacePointer r;
		enum ndr_err_code err = korvi::test::pull_scratch(s, blob, &r, ndr_pull_MInterfacePointer);
		DATA_BLOB out;
		if (err == NDR_ERR_SUCCESS) {
			err = korvi::test::push_flags(s, &r, ndr_push_MInterfacePointer, 0, &out);
		}
		hpool_free(s);
		return err;
	});
	EXPECT_GT(runs, 5u);
}

} // namespace
