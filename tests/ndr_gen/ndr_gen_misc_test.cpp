// The shared base types generated from idl/misc.idl and their hand-written
// helpers: wire forms, text forms, ordering and prints.
#include <cstring>

#include <korvi/gen/ndr_misc.h>
#include <korvi/status.h>

#include "ndr_gen/ndr_gen_util.h"
#include "ndr/typed_fn.h"

using namespace ndrgen_test;

namespace {

const char *kExample = "8a885d04-1ceb-11c9-9fe8-08002b104860";
const char *kExampleNdr = "045d888aeb1cc9119fe808002b104860";

struct GUID example()
{
	struct GUID g;
	EXPECT_TRUE(NT_STATUS_IS_OK(GUID_from_string(kExample, &g)));
	return g;
}

TEST(NdrGenMisc, GuidWireFormAndPrint)
{
	Mem m;
	struct GUID g = example();
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_GUID, &g)), kExampleNdr);
	// NDR64 changes nothing: alignment 4, a multiple of 4 long
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_GUID, &g, NDR_FLAG_NDR64)), kExampleNdr);
	EXPECT_EQ(ndr_size_GUID(&g, 0), 16u);

	enum ndr_err_code err;
	push(m.ctx, ndr_push_GUID, &g, 0, &err, 0x400);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
	EXPECT_TRUE(push(m.ctx, ndr_push_GUID, &g, 0, &err, NDR_BUFFERS).empty());
	EXPECT_EQ(err, NDR_ERR_SUCCESS);

	EXPECT_EQ(NDRGEN_PRINT(m.ctx, GUID, "g", &g),
	          "    g                        : 8a885d04-1ceb-11c9-9fe8-08002b104860\n");

	char *hexs = GUID_hexstring(m.ctx, &g);
	EXPECT_STREQ(hexs, "045D888AEB1CC9119FE808002B104860");
	EXPECT_STREQ(GUID_string2(m.ctx, &g), "{8a885d04-1ceb-11c9-9fe8-08002b104860}");
	EXPECT_EQ(GUID_string(m.ctx, nullptr), nullptr);
}

TEST(NdrGenMisc, GuidTextForms)
{
	struct Case {
		const char *text;
		bool ok;
	} cases[] = {
	        {"8A885D04-1CEB-11C9-9FE8-08002B104860", true},
	        {"{8a885d04-1ceb-11c9-9fe8-08002b104860}", true},
	        {"{8a885d04-1ceb-11c9-9fe8-08002b104860x", true}, // closing brace unchecked
	        {"045D888AEB1CC9119FE808002B104860", true},
	        {"045d888aeb1cc9119fe808002b104860", true},
	        {"045D888AEB1CC9119FE808002B10486G", false},
	        {"8a885d04+1ceb-11c9-9fe8-08002b104860", false},
	        {"", false},
	        {"8a885d04-1ceb-11c9-9fe8-08002b10486", false}, // 35 characters
	        // a signed group scans as a number past its field
	        {"8a885d04--001-11c9-9fe8-08002b104860", false},
	        {"8a885d04-1ceb-11c9--1e8-08002b104860", false},
	        {"8a885d04-1ceb-11c9-9fe8-08002b1048-1", false},
	};
	struct GUID want = example();
	for (const Case &c : cases) {
		struct GUID g;
		memset(&g, 0x55, sizeof(g));
		NTSTATUS st = GUID_from_string(c.text, &g);
		EXPECT_EQ(NT_STATUS_IS_OK(st), c.ok) << c.text;
		if (c.ok) {
			EXPECT_TRUE(GUID_equal(&g, &want)) << c.text;
		} else {
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_INVALID_PARAMETER)) << c.text;
		}
	}
	struct GUID g;
	EXPECT_TRUE(NT_STATUS_EQUAL(GUID_from_string(nullptr, &g), NT_STATUS_INVALID_PARAMETER));
	// short groups padded at the end still yield eleven numbers
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("1-2-3-0405-060708090a0bxxxxxxxxxxxxx", &g)));
	EXPECT_EQ(g.time_low, 1u);
	EXPECT_EQ(g.node[5], 0x0b);
}

TEST(NdrGenMisc, GuidRawForms)
{
	Mem m;
	Bytes raw = hex(kExampleNdr);
	struct GUID g;
	DATA_BLOB b = data_blob_const(raw.data(), 16);
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_data_blob(&b, &g)));
	struct GUID want = example();
	EXPECT_TRUE(GUID_equal(&g, &want));

	Bytes longer = raw;
	longer.push_back(0);
	DATA_BLOB b15 = data_blob_const(raw.data(), 15);
	DATA_BLOB b17 = data_blob_const(longer.data(), 17);
	EXPECT_TRUE(NT_STATUS_EQUAL(GUID_from_data_blob(&b15, &g), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(GUID_from_data_blob(&b17, &g), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(GUID_from_ndr_blob(&b15, &g), NT_STATUS_BUFFER_TOO_SMALL));
	EXPECT_TRUE(NT_STATUS_EQUAL(GUID_from_ndr_blob(&b17, &g), NT_STATUS_PORT_MESSAGE_TOO_LONG));

	DATA_BLOB out;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_to_ndr_blob(&want, m.ctx, &out)));
	EXPECT_EQ(to_hex(Bytes(out.data, out.data + out.length)), kExampleNdr);
}

TEST(NdrGenMisc, GuidRandomCompareAndHandles)
{
	for (int i = 0; i < 50; i++) {
		struct GUID g = GUID_random();
		struct GUID_txt_buf buf;
		const char *s = GUID_buf_string(&g, &buf);
		EXPECT_EQ(s[14], '4');
		EXPECT_NE(strchr("89ab", s[19]), nullptr) << s;
	}
	struct GUID a, b;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("00000002-0000-0000-0000-000000000000", &a)));
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("00000100-0000-0000-0000-000000000000", &b)));
	EXPECT_LT(GUID_compare(&a, &b), 0);
	EXPECT_EQ(GUID_compare(&b, &a), 1);
	struct GUID z = GUID_zero();
	EXPECT_TRUE(GUID_all_zero(&z));

	struct policy_handle h = {0, GUID_zero()};
	EXPECT_TRUE(ndr_policy_handle_empty(&h));
	EXPECT_FALSE(ndr_policy_handle_equal(&h, nullptr));
	struct policy_handle h2 = h;
	EXPECT_TRUE(ndr_policy_handle_equal(&h, &h2));
	h2.uuid.node[5] = 1;
	EXPECT_FALSE(ndr_policy_handle_equal(&h, &h2));
}

TEST(NdrGenMisc, SyntaxIdText)
{
	Mem m;
	struct ndr_syntax_id id = {example(), 2};
	EXPECT_STREQ(ndr_syntax_id_to_string(m.ctx, &id), "8a885d04-1ceb-11c9-9fe8-08002b104860/0x00000002");
	struct ndr_syntax_id back;
	ASSERT_TRUE(ndr_syntax_id_from_string("8a885d04-1ceb-11c9-9fe8-08002b104860/0x00000002", &back));
	EXPECT_TRUE(ndr_syntax_id_equal(&id, &back));
	EXPECT_TRUE(ndr_syntax_id_equal(&id, &ndr_transfer_syntax_ndr));
	EXPECT_FALSE(ndr_syntax_id_from_string("8a885d04-1ceb-11c9-9fe8-08002b104860", &back));

	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_ndr_syntax_id, &id)), std::string(kExampleNdr) + "02000000");
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, ndr_syntax_id, "id", &id),
	          "    id: struct ndr_syntax_id\n"
	          "        uuid                     : 8a885d04-1ceb-11c9-9fe8-08002b104860\n"
	          "        if_version               : 0x00000002 (2)\n");
	EXPECT_EQ(NDRGEN_PRINT(m.ctx, policy_handle, "h", (const struct policy_handle *)nullptr),
	          "    h: struct policy_handle\n    UNEXPECTED NULL POINTER\n");
}

TEST(NdrGenMisc, KerberosEdataIsTwelveBytes)
{
	Mem m;
	struct KRB5_EDATA_NTSTATUS e;
	Bytes b = hex("220000c0 01000000 02000000");
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	ASSERT_EQ(ndr_pull_struct_blob_all(&blob, m.ctx, &e, korvi::ndr::pull_fn<ndr_pull_KRB5_EDATA_NTSTATUS>),
	          NDR_ERR_SUCCESS);
	EXPECT_TRUE(NT_STATUS_EQUAL(e.ntstatus, NT_STATUS_ACCESS_DENIED));
	EXPECT_EQ(e.unknown2, 2u);
	blob.length = 11;
	EXPECT_EQ(ndr_pull_struct_blob_all(&blob, m.ctx, &e,
	                                   [](struct ndr_pull *n, int f, void *p) {
		                                   return ndr_pull_KRB5_EDATA_NTSTATUS(n, f,
		                                                                       (struct KRB5_EDATA_NTSTATUS *)p);
	                                   }),
	          NDR_ERR_BUFSIZE);
}

TEST(NdrGenMisc, EnumAndBitmapPrints)
{
	Mem m;
	struct ndr_print *p = nullptr;
	(void)p;
	auto print_enum = [&](uint32_t v, uint32_t flags) {
		char **holder = nullptr;
		(void)holder;
		struct Wrap {
			uint32_t v;
			uint32_t flags;
		} w = {v, flags};
		return std::string(ndr_print_struct_string(
		        m.ctx,
		        [](struct ndr_print *n, const char *nm, const void *pp) {
			        const Wrap *x = (const Wrap *)pp;
			        n->flags |= x->flags;
			        ndr_print_netr_SchannelType(n, nm, (enum netr_SchannelType)x->v);
		        },
		        "t", &w));
	};
	EXPECT_EQ(print_enum(6, 0), "    t                        : SEC_CHAN_BDC (6)\n");
	EXPECT_EQ(print_enum(9, 0), "    t                        : UNKNOWN_ENUM_VALUE (9)\n");
	EXPECT_EQ(print_enum(9, NDR_FLAG_PRINT_ARRAY_HEX), "    t                        : UNKNOWN_ENUM_VALUE (0x9)\n");

	uint32_t bits = SV_TYPE_SERVER | SV_TYPE_DOMAIN_ENUM;
	std::string s = std::string(ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *pp) {
		        ndr_print_svcctl_ServerType(n, nm, *(const uint32_t *)pp);
	        },
	        "type", &bits));
	EXPECT_EQ(s.substr(0, s.find('\n')), "    type                     : 0x80000002 (2147483650)");
	EXPECT_NE(s.find("\n           0: SV_TYPE_WORKSTATION      \n"), std::string::npos);
	EXPECT_NE(s.find("\n           1: SV_TYPE_SERVER           \n"), std::string::npos);
	EXPECT_NE(s.find("\n           1: SV_TYPE_DOMAIN_ENUM      \n"), std::string::npos);
	EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 28);

	// uint1632: two bytes, four under NDR64
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ndr->flags = NDR_FLAG_NDR64;
	ASSERT_EQ(ndr_push_netr_SchannelType(ndr, NDR_SCALARS, SEC_CHAN_WKSTA), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 4u);
}

// winreg_Data through the whole-union routines, as callers use it.
Bytes push_data(HPOOL_CTX *mem, const union winreg_Data *d, uint32_t level, uint32_t flags)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	ndr->flags = flags;
	EXPECT_EQ(ndr_push_set_switch_value(ndr, d, level), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr_push_winreg_Data(ndr, NDR_SCALARS | NDR_BUFFERS, d), NDR_ERR_SUCCESS);
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

TEST(NdrGenMisc, WinregDataArms)
{
	Mem m;
	union winreg_Data d;
	memset(&d, 0, sizeof(d));
	d.value = 0x01020304;
	EXPECT_EQ(to_hex(push_data(m.ctx, &d, REG_DWORD, NDR_FLAG_BIGENDIAN)), "04030201");
	EXPECT_EQ(to_hex(push_data(m.ctx, &d, REG_DWORD_BIG_ENDIAN, 0)), "01020304");
	EXPECT_EQ(to_hex(push_data(m.ctx, &d, REG_DWORD_BIG_ENDIAN, NDR_FLAG_BIGENDIAN)), "01020304");

	const char *strs[] = {"a", "b", nullptr};
	d.string_array = strs;
	EXPECT_EQ(to_hex(push_data(m.ctx, &d, REG_MULTI_SZ, 0)), "61000000620000000000");
	d.string = "ab";
	EXPECT_EQ(to_hex(push_data(m.ctx, &d, REG_SZ, 0)), "610062000000");
	EXPECT_EQ(to_hex(push_data(m.ctx, &d, REG_NONE, 0)), "");

	// REG_BINARY and unnamed types take every remaining byte on pull
	Bytes raw = hex("0102030405");
	for (uint32_t level : {(uint32_t)REG_BINARY, (uint32_t)REG_LINK, 77u}) {
		union winreg_Data back;
		DATA_BLOB blob = data_blob_const(raw.data(), raw.size());
		ASSERT_EQ(ndr_pull_union_blob_all(&blob, m.ctx, &back, level,
		                                  [](struct ndr_pull *n, int f, void *p) {
			                                  return ndr_pull_winreg_Data(n, f, (union winreg_Data *)p);
		                                  }),
		          NDR_ERR_SUCCESS);
		EXPECT_EQ((level == REG_BINARY ? back.binary : back.data).length, 5u);
	}

	// the string arms read back what they wrote, also from a big-endian
	// stream
	auto pull_data = [&](const Bytes &b, uint32_t level, union winreg_Data *out) {
		DATA_BLOB blob = data_blob_const(b.data(), b.size());
		return ndr_pull_union_blob_all(&blob, m.ctx, out, level, [](struct ndr_pull *n, int f, void *p) {
			n->flags |= NDR_FLAG_BIGENDIAN;
			return ndr_pull_winreg_Data(n, f, (union winreg_Data *)p);
		});
	};
	union winreg_Data s;
	ASSERT_EQ(pull_data(hex("610062000000"), REG_SZ, &s), NDR_ERR_SUCCESS);
	EXPECT_STREQ(s.string, "ab");
	ASSERT_EQ(pull_data(hex("61000000620000000000"), REG_MULTI_SZ, &s), NDR_ERR_SUCCESS);
	ASSERT_NE(s.string_array, nullptr);
	EXPECT_STREQ(s.string_array[0], "a");
	EXPECT_STREQ(s.string_array[1], "b");
	EXPECT_EQ(s.string_array[2], nullptr);
	ASSERT_EQ(pull_data(hex("04030201"), REG_DWORD, &s), NDR_ERR_SUCCESS);
	EXPECT_EQ(s.value, 0x01020304u);

	auto print = [&](uint32_t level, const union winreg_Data *v) {
		return std::string(ndr_print_union_string(
		        m.ctx,
		        [](struct ndr_print *n, const char *nm, const void *p) {
			        ndr_print_winreg_Data(n, nm, (const union winreg_Data *)p);
		        },
		        "data", level, v));
	};
	EXPECT_EQ(print(REG_NONE, &d), "    data                     : union winreg_Data(case 0)\n");
	d.value = 7;
	EXPECT_EQ(print(REG_DWORD, &d), "    data                     : union winreg_Data(case 4)\n"
	                                "    value                    : 0x00000007 (7)\n");
}

} // namespace
