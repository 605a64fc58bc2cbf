// The identity-mapping daemon's records: the translation entry in NDR and
// NDR64, counted arrays and their conformance, strings after all scalars,
// and the signed principal count.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_nssgate.h>
#include <korvi/security.h>

#include "common/ndr_alloc_fail.h"
#include "ndr/ndr_nssgate_int.h"
#include "ndr/typed_fn.h"

using namespace ndrgen_test;

namespace {

struct xgint_TransID uid_entry(uint32_t rid, uint32_t uid)
{
	struct xgint_TransID t = {};
	t.type = ID_TYPE_UID;
	t.rid = rid;
	t.xid.id = uid;
	t.xid.type = ID_TYPE_UID;
	return t;
}

} // namespace

TEST(NdrProdNssgate, TransIdInNdrAndNdr64)
{
	Mem m;
	struct xgint_TransID t = uid_entry(1000, 2000);
	auto scalars = [&](uint32_t flags) {
		enum ndr_err_code err;
		return push(m.ctx, ndr_push_xgint_TransID, &t, flags, &err, NDR_SCALARS);
	};
	EXPECT_EQ(to_hex(scalars(0)), "01000000"
	                              "00000000"
	                              "e8030000"
	                              "d0070000"
	                              "0100");
	EXPECT_EQ(to_hex(scalars(NDR_FLAG_NDR64)), "01000000"
	                                           "00000000"
	                                           "e8030000"
	                                           "d0070000"
	                                           "01000000");

	struct xgint_TransID ids[2] = {uid_entry(1000, 2000), uid_entry(1001, 2001)};
	struct xgint_TransIDArray a = {2, ids};
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64}) {
		enum ndr_err_code err;
		Bytes b = push(m.ctx, ndr_push_xgint_TransIDArray, &a, flags, &err, NDR_SCALARS);
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		// count, num_ids, then elements 20 bytes apart (NDR64: 8-byte count)
		EXPECT_EQ(b.size(), flags ? 8u + 4 + 20 + 20 : 4u + 4 + 20 + 18) << flags;
		struct xgint_TransIDArray back = {};
		struct ndr_pull *pull = pull_over(m.ctx, b, flags);
		ASSERT_EQ(ndr_pull_xgint_TransIDArray(pull, NDR_SCALARS, &back), NDR_ERR_SUCCESS);
		ASSERT_EQ(back.num_ids, 2u);
		EXPECT_EQ(back.ids[1].rid, 1001u);
		EXPECT_EQ(back.ids[1].xid.type, ID_TYPE_UID);
	}
}

TEST(NdrProdNssgate, ArraysAndTheirConformance)
{
	Mem m;
	uint32_t rids[] = {500, 512};
	struct xgint_RidArray r = {2, rids};
	Bytes b = push(m.ctx, ndr_push_xgint_RidArray, &r);
	EXPECT_EQ(to_hex(b), "02000000"
	                     "02000000"
	                     "f4010000"
	                     "00020000");
	struct xgint_RidArray back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_xgint_RidArray, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.rids[1], 512u);

	// A conformance count that differs from the count member.
	b[0] = 1;
	LogCapture log;
	EXPECT_EQ(pull(m.ctx, ndr_pull_xgint_RidArray, b, &back), NDR_ERR_ARRAY_SIZE);
	EXPECT_TRUE(log.has("Bad array size - got 1 expected 2")) << log.text;

	// Empty: the two counts and nothing else.
	struct xgint_SidArray empty = {};
	b = push(m.ctx, ndr_push_xgint_SidArray, &empty);
	EXPECT_EQ(to_hex(b), "00000000"
	                     "00000000");
	struct xgint_SidArray sback;
	ASSERT_EQ(pull(m.ctx, ndr_pull_xgint_SidArray, b, &sback), NDR_ERR_SUCCESS);
	EXPECT_EQ(sback.num_sids, 0u);

	// A count too large to allocate fails before any entry is read.
	Bytes huge = hex("ffffff0f"
	                 "ffffff0f");
	struct xgint_Principals p;
	EXPECT_NE(pull(m.ctx, ndr_pull_xgint_Principals, huge, &p), NDR_ERR_SUCCESS);
	// A negative principal count is refused.
	Bytes neg = hex("ffffffff"
	                "ffffffff");
	EXPECT_EQ(pull(m.ctx, ndr_pull_xgint_Principals, neg, &p), NDR_ERR_RANGE);

	// A caller's negative count: the push refuses it and the print shows
	// the count without walking an array of its low bits.
	struct xgint_Principal one = {};
	one.name = "only";
	struct xgint_Principals bad = {-1, &one};
	enum ndr_err_code err;
	push(m.ctx, ndr_push_xgint_Principals, &bad, 0, &err);
	EXPECT_EQ(err, NDR_ERR_ARRAY_SIZE);
	char *text = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_xgint_Principals>, "p", &bad);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(strstr(text, "principals: ARRAY(-1) : count out of range"), nullptr) << text;
	EXPECT_EQ(strstr(text, "only"), nullptr) << text;
}

TEST(NdrProdNssgate, StringsFollowAllScalars)
{
	Mem m;
	struct xgint_Principal ps[2] = {};
	ASSERT_TRUE(dom_sid_parse("S-1-5-32-544", &ps[0].sid));
	ASSERT_TRUE(dom_sid_parse("S-1-5-32-545", &ps[1].sid));
	ps[0].type = SID_NAME_ALIAS;
	ps[0].name = "abc";
	ps[1].name = nullptr;
	struct xgint_Principals p = {2, ps};
	Bytes b = push(m.ctx, ndr_push_xgint_Principals, &p);
	// count, num, two 24-byte scalar parts (SID 16, type 2 + pad 2, referent 4)
	ASSERT_EQ(b.size(), 8u + 24 + 24 + 16);
	EXPECT_EQ(to_hex(Bytes(b.end() - 16, b.end())), "04000000"
	                                                "00000000"
	                                                "04000000"
	                                                "61626300");
	EXPECT_EQ(to_hex(Bytes(b.begin() + 52, b.begin() + 56)), "00000000"); // second name unset
	struct xgint_Principals back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_xgint_Principals, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.principals[0].name, "abc");
	EXPECT_EQ(back.principals[1].name, nullptr);
	std::string text = NDRGEN_PRINT(m.ctx, xgint_Principals, "p", &back);
	EXPECT_NE(text.find("num_principals           : 2"), std::string::npos) << text;
	EXPECT_NE(text.find("S-1-5-32-544"), std::string::npos) << text;

	// A string without its terminator.
	Bytes bad = b;
	bad.back() = 'd';
	EXPECT_EQ(pull(m.ctx, ndr_pull_xgint_Principals, bad, &back), NDR_ERR_ARRAY_SIZE);

	// Users: four unset strings give an empty buffer part.
	struct xgint_userinfo u[2] = {};
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1000", &u[0].user_sid));
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-513", &u[0].group_sid));
	u[1] = u[0];
	u[1].acct_name = "bob";
	u[1].shell = "/bin/sh";
	b = push(m.ctx, ndr_push_xgint_userinfo, &u[0]);
	EXPECT_EQ(b.size(), 16u + 8 + 28 + 28);
	struct xgint_userinfos us = {2, u};
	b = push(m.ctx, ndr_push_xgint_userinfos, &us);
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct xgint_userinfos r;
		return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_xgint_userinfos);
	});
	struct xgint_userinfos uback;
	ASSERT_EQ(pull(m.ctx, ndr_pull_xgint_userinfos, b, &uback), NDR_ERR_SUCCESS);
	EXPECT_STREQ(uback.userinfos[1].shell, "/bin/sh");
	EXPECT_EQ(uback.userinfos[1].homedir, nullptr);
}
