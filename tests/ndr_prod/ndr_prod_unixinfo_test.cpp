// The unixinfo calls through their table: id translations, the passwd
// query's count range and conformance, and the record with the trailing
// shell string whose size leads the record.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_unixinfo.h>
#include <korvi/security.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

namespace {

template <typename T>
Bytes push_half(HPOOL_CTX *mem, uint32_t opnum, int flags, const T *r, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	enum ndr_err_code e = ndr_table_unixinfo.calls[opnum].ndr_push(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	return e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
}

template <typename T>
enum ndr_err_code pull_half(HPOOL_CTX *mem, uint32_t opnum, int flags, const Bytes &b, T *r)
{
	struct ndr_pull *ndr = pull_over(mem, b, NDR_FLAG_REF_ALLOC);
	return ndr_table_unixinfo.calls[opnum].ndr_pull(ndr, flags, r);
}

} // namespace

TEST(NdrProdUnixinfo, IdTranslations)
{
	Mem m;
	EXPECT_EQ(ndr_table_by_name("unixinfo"), &ndr_table_unixinfo);
	EXPECT_EQ(ndr_table_unixinfo.num_calls, 5u);
	EXPECT_EQ(ndr_table_unixinfo.endpoints->count, 3u);
	struct unixinfo_UidToSid u = {};
	u.in.uid = 0x0102030405060708ULL;
	EXPECT_EQ(to_hex(push_half(m.ctx, NDR_UNIXINFO_UIDTOSID, NDR_IN, &u)), "0807060504030201");

	uint64_t uid = 1000;
	struct unixinfo_SidToUid s = {};
	s.out.uid = &uid;
	s.out.result = NT_STATUS_NONE_MAPPED;
	EXPECT_EQ(to_hex(push_half(m.ctx, NDR_UNIXINFO_SIDTOUID, NDR_OUT, &s)), "e803000000000000"
	                                                                        "730000c0");
	s.out.uid = nullptr;
	enum ndr_err_code err;
	push_half(m.ctx, NDR_UNIXINFO_SIDTOUID, NDR_OUT, &s, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1000", &s.in.sid));
	Bytes in = push_half(m.ctx, NDR_UNIXINFO_SIDTOUID, NDR_IN, &s);
	struct unixinfo_SidToUid back = {};
	ASSERT_EQ(pull_half(m.ctx, NDR_UNIXINFO_SIDTOUID, NDR_IN, in, &back), NDR_ERR_SUCCESS);
	EXPECT_TRUE(dom_sid_equal(&back.in.sid, &s.in.sid));
}

TEST(NdrProdUnixinfo, PasswdQuery)
{
	Mem m;
	uint32_t count = 0;
	struct unixinfo_GetPWUid g = {};
	g.in.count = &count;
	g.out.count = &count;
	g.out.result = NT_STATUS_OK;
	EXPECT_EQ(to_hex(push_half(m.ctx, NDR_UNIXINFO_GETPWUID, NDR_IN, &g)), "00000000"
	                                                                       "00000000");
	EXPECT_EQ(to_hex(push_half(m.ctx, NDR_UNIXINFO_GETPWUID, NDR_OUT, &g)), "00000000"
	                                                                        "00000000"
	                                                                        "00000000");

	// One record with empty strings: the shell's size leads it.
	struct unixinfo_GetPWUidInfo info = {};
	info.homedir = "";
	info.shell = "";
	count = 1;
	g.out.infos = &info;
	Bytes rep = push_half(m.ctx, NDR_UNIXINFO_GETPWUID, NDR_OUT, &g);
	EXPECT_EQ(to_hex(rep), "01000000"
	                       "01000000"
	                       "01000000"
	                       "00000000"
	                       "01000000"
	                       "00000000"
	                       "01000000"
	                       "00"
	                       "000000"
	                       "00000000"
	                       "01000000"
	                       "00"
	                       "000000"
	                       "00000000");
	// A reply is pulled into the record its request was made from.
	struct unixinfo_GetPWUid back = {};
	back.in.count = &count;
	ASSERT_EQ(pull_half(m.ctx, NDR_UNIXINFO_GETPWUID, NDR_OUT, rep, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.out.infos, nullptr);
	EXPECT_STREQ(back.out.infos[0].shell, "");

	// 1023 uids are accepted, 1024 refused before the array is read.
	std::vector<uint64_t> uids(1024, 7);
	g.in.uids = uids.data();
	for (uint32_t n : {1023u, 1024u}) {
		count = n;
		enum ndr_err_code err;
		Bytes req = push_half(m.ctx, NDR_UNIXINFO_GETPWUID, NDR_IN, &g, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		struct unixinfo_GetPWUid r = {};
		EXPECT_EQ(pull_half(m.ctx, NDR_UNIXINFO_GETPWUID, NDR_IN, req, &r),
		          n == 1023 ? NDR_ERR_SUCCESS : NDR_ERR_RANGE);
		if (n == 1023) {
			EXPECT_EQ(*r.out.count, 1023u); // the out count is a copy of the in one
			EXPECT_EQ(r.in.uids[1022], 7u);
		}
	}
	// A conformance count other than the count.
	Bytes req = hex("02000000"
	                "01000000"
	                "0700000000000000");
	struct unixinfo_GetPWUid r = {};
	EXPECT_EQ(pull_half(m.ctx, NDR_UNIXINFO_GETPWUID, NDR_IN, req, &r), NDR_ERR_ARRAY_SIZE);
}
