// WINS administration through its call table: the 68-byte name record and
// the 740-byte status record, the owner count bounded by the 25 maps, the
// computed name lengths, and the fixed 80-byte UNC name.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_winsif.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

namespace {

template <typename T>
Bytes push_half(HPOOL_CTX *mem, uint32_t opnum, int flags, const T *r, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	enum ndr_err_code e = ndr_table_winsif.calls[opnum].ndr_push(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

template <typename T>
enum ndr_err_code pull_half(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, T *r)
{
	struct ndr_pull *ndr = pull_over(mem, b, NDR_FLAG_REF_ALLOC);
	return ndr_table_winsif.calls[opnum].ndr_pull(ndr, flags, r);
}

} // namespace

TEST(NdrProdWinsif, RecordActionAndStatus)
{
	Mem m;
	ASSERT_EQ(ndr_table_by_name("winsif"), &ndr_table_winsif);
	ASSERT_EQ(ndr_table_winsif.num_calls, 22u);
	EXPECT_STREQ(ndr_table_winsif.calls[21].name, "winsif_WinsDoScanvengingNew");

	struct nbt_name name = {"HOST", nullptr, NBT_NAME_SERVER};
	struct winsif_RecordAction ra = {};
	ra.name = &name;
	ra.name_len = 3; // pushed as 16
	ra.owner_address = "10.0.0.1";
	ra.address.addr = "10.0.0.2";
	struct winsif_RecordAction *rap = &ra;
	struct winsif_WinsRecordAction call = {};
	call.in.record_action = &rap;
	Bytes in = push_half(m.ctx, NDR_WINSIF_WINSRECORDACTION, NDR_IN, &call);
	ASSERT_GE(in.size(), 4u + 4 + 68);
	// after the referent, the record at 8: name_len at +8
	EXPECT_EQ(to_hex(Bytes(in.begin() + 16, in.begin() + 20)), "10000000");
	struct winsif_WinsRecordAction back = {};
	ASSERT_EQ(pull_half(m.ctx, NDR_WINSIF_WINSRECORDACTION, NDR_IN, in, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(*back.in.record_action, nullptr);
	EXPECT_STREQ((*back.in.record_action)->name->name, "HOST");
	EXPECT_STREQ((*back.in.record_action)->owner_address, "10.0.0.1");
	rap = nullptr;
	EXPECT_EQ(to_hex(push_half(m.ctx, NDR_WINSIF_WINSRECORDACTION, NDR_IN, &call)), "00000000");

	// The status record: 25 maps whatever the count says; more owners than
	// maps are refused.
	struct winsif_WinsStatus st = {};
	struct winsif_Results res = {};
	for (auto &map : res.address_version_maps) {
		map.address.addr = "0.0.0.0";
	}
	st.in.results = &res;
	Bytes sin = push_half(m.ctx, NDR_WINSIF_WINSSTATUS, NDR_IN, &st);
	ASSERT_EQ(sin.size(), 8u + 740); // cmd, padding to 8, the record
	struct winsif_WinsStatus sback = {};
	ASSERT_EQ(pull_half(m.ctx, NDR_WINSIF_WINSSTATUS, NDR_IN, sin, &sback), NDR_ERR_SUCCESS);
	ASSERT_NE(sback.out.results, nullptr);
	sin[8] = 30; // num_owners (after cmd and its padding)
	EXPECT_EQ(pull_half(m.ctx, NDR_WINSIF_WINSSTATUS, NDR_IN, sin, &sback), NDR_ERR_RANGE);
}

TEST(NdrProdWinsif, ParameterForms)
{
	Mem m;
	struct winsif_WinsDoScavenging sc = {};
	EXPECT_TRUE(push_half(m.ctx, NDR_WINSIF_WINSDOSCAVENGING, NDR_IN, &sc).empty());
	EXPECT_EQ(push_half(m.ctx, NDR_WINSIF_WINSDOSCAVENGING, NDR_OUT, &sc).size(), 4u);

	struct winsif_WinsDoStaticInit si = {};
	si.in.delete_file = 1;
	EXPECT_EQ(to_hex(push_half(m.ctx, NDR_WINSIF_WINSDOSTATICINIT, NDR_IN, &si)), "00000000"
	                                                                              "01000000");
	si.in.data_file_path = "ab";
	EXPECT_EQ(to_hex(push_half(m.ctx, NDR_WINSIF_WINSDOSTATICINIT, NDR_IN, &si)), "00000200"
	                                                                              "03000000"
	                                                                              "00000000"
	                                                                              "03000000"
	                                                                              "610062000000"
	                                                                              "0000"
	                                                                              "01000000");

	struct nbt_name name = {"HOST", nullptr, NBT_NAME_SERVER};
	struct winsif_WinsGetDbRecsByName q = {};
	Bytes none = push_half(m.ctx, NDR_WINSIF_WINSGETDBRECSBYNAME, NDR_IN, &q);
	EXPECT_EQ(to_hex(none), "00000000"
	                        "00000000"
	                        "00000000"
	                        "00000000"
	                        "00000000"
	                        "00000000");
	q.in.name = &name;
	q.in.name_len = 99;
	Bytes with = push_half(m.ctx, NDR_WINSIF_WINSGETDBRECSBYNAME, NDR_IN, &q);
	size_t at = with.size() - 12;
	EXPECT_EQ(to_hex(Bytes(with.begin() + at, with.begin() + at + 4)), "10000000");
	struct winsif_WinsGetDbRecsByName qback = {};
	ASSERT_EQ(pull_half(m.ctx, NDR_WINSIF_WINSGETDBRECSBYNAME, NDR_IN, with, &qback), NDR_ERR_SUCCESS);
	with[at] = 17;
	EXPECT_EQ(pull_half(m.ctx, NDR_WINSIF_WINSGETDBRECSBYNAME, NDR_IN, with, &qback), NDR_ERR_RANGE);

	// unc_name is a text: the caller's short string goes out converted into
	// exactly 80 bytes, zero-filled, and comes back as the string.
	struct winsif_WinsGetNameAndAdd g = {};
	struct winsif_Address sa = {};
	sa.addr = "10.0.0.1";
	g.out.server_address = &sa;
	char *unc = hpool_strdup(m.ctx, "\\\\WINS01"); // a heap copy of 9 bytes: ASan sees a read past it
	g.out.unc_name = unc;
	Bytes out = push_half(m.ctx, NDR_WINSIF_WINSGETNAMEANDADD, NDR_OUT, &g);
	ASSERT_EQ(out.size(), 12u + 12 + 80 + 4);
	EXPECT_EQ(to_hex(Bytes(out.begin() + 12, out.begin() + 24)), "50000000"
	                                                             "00000000"
	                                                             "50000000");
	EXPECT_EQ(std::string((const char *)out.data() + 24, 8), "\\\\WINS01");
	EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + 104), Bytes(72, 0));
	struct winsif_WinsGetNameAndAdd gback = {};
	ASSERT_EQ(pull_half(m.ctx, NDR_WINSIF_WINSGETNAMEANDADD, NDR_OUT, out, &gback), NDR_ERR_SUCCESS);
	ASSERT_NE(gback.out.unc_name, nullptr);
	EXPECT_STREQ(gback.out.unc_name, "\\\\WINS01");
	char *printed = ndr_print_function_string(m.ctx, ndr_table_winsif.calls[NDR_WINSIF_WINSGETNAMEANDADD].ndr_print,
	                                          "g", NDR_OUT, &gback);
	ASSERT_NE(printed, nullptr);
	EXPECT_NE(strstr(printed, "unc_name                 : '\\\\WINS01'"), nullptr) << printed;
	Bytes bad = out;
	bad[16] = 79; // an offset other than 0
	EXPECT_NE(pull_half(m.ctx, NDR_WINSIF_WINSGETNAMEANDADD, NDR_OUT, bad, &gback), NDR_ERR_SUCCESS);
	bad = out;
	bad[24 + 79] = 'x'; // no terminator in the last byte
	EXPECT_EQ(pull_half(m.ctx, NDR_WINSIF_WINSGETNAMEANDADD, NDR_OUT, bad, &gback), NDR_ERR_ARRAY_SIZE);
	// A text that does not fit the 80 bytes is refused, and so is none at all,
	// before anything of the half is written.
	std::string longer(81, 'n');
	g.out.unc_name = longer.c_str();
	enum ndr_err_code err;
	push_half(m.ctx, NDR_WINSIF_WINSGETNAMEANDADD, NDR_OUT, &g, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);
	g.out.unc_name = nullptr;
	struct ndr_push *np = ndr_push_init_ctx(m.ctx);
	ASSERT_NE(np, nullptr);
	EXPECT_EQ(ndr_table_winsif.calls[NDR_WINSIF_WINSGETNAMEANDADD].ndr_push(np, NDR_OUT, &g),
	          NDR_ERR_INVALID_POINTER);
	EXPECT_EQ(np->offset, 0u);

	struct winsif_WinsBackup bk = {};
	push_half(m.ctx, NDR_WINSIF_WINSBACKUP, NDR_IN, &bk, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}
