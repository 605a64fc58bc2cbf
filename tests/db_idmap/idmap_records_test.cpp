// The identity-mapping records: wire bytes in both NDR forms, the optional
// SID, values outside the enumerations, flags, printing and pulls under
// allocation failures.
#include <korvi/gen/ndr_idmap.h>
#include <korvi/security.h>

#include "common/ndr_alloc_fail.h"
#include "ndr_gen/ndr_gen_util.h"

using namespace ndrgen_test;

namespace {

TEST(IdmapRecords, UnixidWireForms)
{
	Mem m;
	struct unixid x = {1000, ID_TYPE_GID};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_unixid, &x)), "e80300000200");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_unixid, &x, NDR_FLAG_NDR64)), "e803000002000000");

	// A kind outside the table travels unchanged and prints by number.
	x.type = (enum id_type)7;
	Bytes b = push(m.ctx, ndr_push_unixid, &x);
	EXPECT_EQ(to_hex(b), "e80300000700");
	struct unixid back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_unixid, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.id, 1000u);
	EXPECT_EQ((int)back.type, 7);
	std::string text = NDRGEN_PRINT(m.ctx, unixid, "x", &back);
	EXPECT_NE(text.find("UNKNOWN_ENUM_VALUE (7)"), std::string::npos) << text;

	// Only scalars and buffers are element flags of a record.
	enum ndr_err_code err;
	push(m.ctx, ndr_push_unixid, &x, 0, &err, NDR_SCALARS | 0x4);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
	struct ndr_pull *ndr = pull_over(m.ctx, b);
	EXPECT_EQ(ndr_pull_unixid(ndr, NDR_SCALARS | 0x4, &back), NDR_ERR_FLAGS);
}

TEST(IdmapRecords, IdMapWithAndWithoutSid)
{
	Mem m;
	struct id_map map = {nullptr, {1000, ID_TYPE_UID}, ID_MAPPED};
	Bytes none = push(m.ctx, ndr_push_id_map, &map);
	EXPECT_EQ(to_hex(none), "00000000e803000001000100");
	struct id_map back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_id_map, none, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.sid, nullptr);
	EXPECT_EQ(back.status, ID_MAPPED);

	struct dom_sid sid;
	ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1000", &sid));
	map.sid = &sid;
	map.xid.type = ID_TYPE_BOTH;
	map.status = ID_EXPIRED;
	Bytes with = push(m.ctx, ndr_push_id_map, &map);
	// referent, xid, status, then the SID: revision 1, 5 sub-authorities,
	// authority 5, then the sub-authorities.
	ASSERT_EQ(with.size(), 12u + 8u + 4u * 5u);
	EXPECT_NE(to_hex(Bytes(with.begin(), with.begin() + 4)), "00000000");
	EXPECT_EQ(to_hex(Bytes(with.begin() + 4, with.begin() + 20)), "e8030000030003000105000000000005");
	ASSERT_EQ(pull(m.ctx, ndr_pull_id_map, with, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.sid, nullptr);
	EXPECT_TRUE(dom_sid_equal(back.sid, &sid));
	EXPECT_EQ(back.xid.id, 1000u);
	EXPECT_EQ(back.xid.type, ID_TYPE_BOTH);
	EXPECT_EQ(back.status, ID_EXPIRED);

	std::string text = NDRGEN_PRINT(m.ctx, id_map, "map", &back);
	for (const char *line :
	     {"map: struct id_map", "sid                      : *", "S-1-5-21-1-2-3-1000", "xid: struct unixid",
	      "type                     : ID_TYPE_BOTH (3)", "status                   : ID_EXPIRED (3)"}) {
		EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
	}

	// Under NDR64 the pointer and enumerations widen; the SID follows.
	Bytes wide = push(m.ctx, ndr_push_id_map, &map, NDR_FLAG_NDR64);
	ASSERT_EQ(pull(m.ctx, ndr_pull_id_map, wide, &back, NDR_FLAG_NDR64), NDR_ERR_SUCCESS);
	EXPECT_TRUE(dom_sid_equal(back.sid, &sid));
	EXPECT_EQ(back.status, ID_EXPIRED);

	DATA_BLOB wire = data_blob_const(with.data(), with.size());
	size_t runs = korvi::test::ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) { return korvi::test::pull_scratch(mem, wire, &back, ndr_pull_id_map); },
	        [&](HPOOL_CTX *) { EXPECT_TRUE(back.sid && dom_sid_equal(back.sid, &sid)); });
	EXPECT_GT(runs, 0u);
}

} // namespace
