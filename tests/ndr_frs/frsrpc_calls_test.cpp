// The replication protocol's calls: table, wire vectors, the fixed GUID
// blocks and size word, and the password kept out of prints.
#include "ndr/ndr_frsrpc_int.h"
#include "common/ndr_alloc_fail.h"
#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_frsrpc.h>

using namespace ndrfs_test;

namespace {

// Each row of a vector table is pulled from hex and pushed back to the same bytes, then pulled
// again under allocation failures. Further tests cover what the row format can't express: input
// that must be refused, values push computes itself, and printing. The calls object picks the
// functions by opnum from ndr_table_frsrpc. A reply can't be handled alone, so its row also
// carries the request bytes to pull first.
const NdrCalls calls(&ndr_table_frsrpc);

// The bytes of example_guid() as they travel; the leading 045d888a is the little-endian word
// 0x8a885d04.
const std::string G = "045d888aeb1cc9119fe808002b104860";
// One zero word, used for null pointers as well as zero numbers. The trailing space only separates
// the words when strings are joined.
const std::string Z = "00000000 ";

TEST(FrsrpcTable, IdentityRowsAndLookup)
{
	const struct ndr_interface_table &t = ndr_table_frsrpc;
	EXPECT_STREQ(t.name, "frsrpc");
	EXPECT_EQ(t.num_calls, 4u);
	EXPECT_EQ(t.syntax_id.if_version, 0x00010001u);
	EXPECT_STREQ(t.helpstring, "File Replication Service");
	ASSERT_EQ(t.endpoints->count, 2u);
	EXPECT_STREQ(t.endpoints->names[0], "ncacn_ip_tcp:");
	EXPECT_STREQ(t.endpoints->names[1], "ncalrpc:");
	ASSERT_EQ(t.authservices->count, 1u);
	EXPECT_STREQ(t.authservices->names[0], "host");
	const char *names[] = {"frsrpc_FrsSendCommPkt", "frsrpc_FrsVerifyPromotionParent",
	                       "frsrpc_FrsStartPromotionParent", "frsrpc_FrsNOP"};
	for (uint32_t i = 0; i < 4; i++) {
		EXPECT_STREQ(t.calls[i].name, names[i]);
	}
	EXPECT_EQ(t.calls[4].name, nullptr);
	struct GUID uuid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("f5cc59b4-4264-101a-8c59-08002b2f8426", &uuid)));
	EXPECT_TRUE(GUID_equal(&t.syntax_id.uuid, &uuid));
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	EXPECT_EQ(ndr_table_by_name("frsrpc"), &t);
	EXPECT_EQ(ndr_table_by_uuid(&uuid), &t);
	EXPECT_EQ(ndr_table_by_syntax(&t.syntax_id), &t);
}

// One half of one call. The length is counted separately from the hex text, so a dropped or
// doubled digit pair in a row is noticed before the round trip.
struct Vector {
	const char *what;
	uint32_t opnum;
	int half;
	// Request bytes for a reply row; empty, and not passed on, for a request row.
	std::string prime;
	std::string bytes;
	size_t length;
};

// Seven zero words, an authentication level of 1, the size word 16 and three null GUID pointers:
// 12 words, 48 bytes. The size word is present even though no GUID follows.
std::string all_null_start()
{
	return Z + Z + Z + Z + Z + Z + Z + "01000000 10000000 " + Z + Z + Z;
}

// The rows use G, Z and all_null_start() while globals are being initialised, so those strings
// must stay defined above this array. Lengths inside a row have to be right because push
// recomputes them: the one-chunk packet has a 10-byte chunk (2 type, 4 count, 4 data), hence 0a in
// both the packet length and the block count, and 0x16, or 12 + 10, in the word before the packet
// length.
const Vector vectors[] = {
        {"NOP request is empty", 3, NDR_IN, "", "", 0},
        {"NOP reply", 3, NDR_OUT, "", "05000000", 4},
        {"SendCommPkt one chunk", 0, NDR_IN, "",
         "00000000 00000000 01000000 16000000 0a000000 00000000 00000200 00000000 00000000 "
         "0a000000 0200 04000000 21010000",
         50},
        {"SendCommPkt reply", 0, NDR_OUT, "00000000 00000000 01000000 0c000000 00000000 00000000 00000000 " + Z + Z,
         "00000000", 4},
        {"StartPromotionParent all NULL", 2, NDR_IN, "", all_null_start(), 48},
        {"StartPromotionParent empty name and GUIDs", 2, NDR_IN, "",
         "00000200 01000000 00000000 01000000 0000 0000 " + Z + Z + Z + Z + Z + Z + "00000000 10000000 " +
                 "04000200 10000000 " + G + Z + "08000200 10000000 " + G,
         104},
        {"StartPromotionParent reply", 2, NDR_OUT, all_null_start(), "00000200 10000000 " + G + " 00000000", 28},
        {"VerifyPromotionParent keeps a size of 15", 1, NDR_IN, "", Z + Z + Z + Z + "01000000 0f000000", 24},
};

// GoogleTest finds this overload by the argument's type and so names a failing row by its
// description.
void PrintTo(const Vector &v, std::ostream *os)
{
	*os << v.what;
}

class FrsrpcVector : public ::testing::TestWithParam<Vector> {};

TEST_P(FrsrpcVector, PullsAndPushesBack)
{
	const Vector &v = GetParam();
	Bytes bytes = hex(v.bytes.c_str());
	ASSERT_EQ(bytes.size(), v.length) << v.what;
	Bytes prime = hex(v.prime.c_str());
	calls.expect_round_trip(v.opnum, v.half, v.half == NDR_OUT ? &prime : nullptr, bytes);
	if (v.half == NDR_IN) {
		// Pool, record and pull context are allocated inside the lambda, so their failures are
		// exercised too, even for the empty NOP request. Once one is null the later steps are
		// skipped and the run reports NDR_ERR_ALLOC.
		EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
			          HPOOL_CTX *scratch = hpool_new(ctx);
			          void *r = scratch ? calls.record(scratch, v.opnum) : nullptr;
			          DATA_BLOB blob = data_blob_const(bytes.data(), bytes.size());
			          struct ndr_pull *ndr = r ? ndr_pull_init_blob(&blob, scratch) : nullptr;
			          enum ndr_err_code err =
			                  ndr ? calls.row(v.opnum)->ndr_pull(ndr, NDR_IN, r) : NDR_ERR_ALLOC;
			          hpool_free(scratch);
			          return err;
		          }),
		          0u);
	} else {
		EXPECT_GT(calls.alloc_failures(v.opnum, &prime, bytes, true), 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(All, FrsrpcVector, ::testing::ValuesIn(vectors));

TEST(FrsrpcCalls, RefusalsAndComputedSize)
{
	Mem mem;
	// The size word must be exactly 16 for opnum 2, even with all GUID pointers null. In the third
	// row the size word is valid but the block announces 0x14, or 20, bytes. The string row has
	// size 1 but length 2. The last packet length is 0x40001, or 262145, one past the largest
	// accepted.
	struct Case {
		const char *what;
		uint32_t opnum;
		std::string bytes;
		enum ndr_err_code err;
	} cases[] = {
	        {"size 15", 2, Z + Z + Z + Z + Z + Z + Z + "01000000 0f000000 " + Z + Z + Z, NDR_ERR_RANGE},
	        {"size 17", 2, Z + Z + Z + Z + Z + Z + Z + "01000000 11000000 " + Z + Z + Z, NDR_ERR_RANGE},
	        {"GUID block of 20", 2,
	         Z + Z + Z + Z + Z + Z + Z + "01000000 10000000 00000200 14000000 " + G + "01020304" + Z + Z,
	         NDR_ERR_SUBCONTEXT},
	        {"string size below length", 1, "00000200 01000000 00000000 02000000 6100 0000" + Z + Z + Z + Z + Z,
	         NDR_ERR_ARRAY_SIZE},
	        {"packet length past the limit", 0, "00000000 00000000 01000000 0c000000 01000400 " + Z + Z + Z + Z,
	         NDR_ERR_RANGE},
	};
	for (const Case &c : cases) {
		void *r = calls.record(mem.ctx, c.opnum);
		EXPECT_EQ(calls.pull(mem.ctx, c.opnum, NDR_IN, hex(c.bytes.c_str()), r), c.err) << c.what;
	}

	// push writes 16 whatever the record holds; the in GUID is not the out one
	struct frsrpc_FrsStartPromotionParent s = {};
	s.in.__ndr_guid_size = 3;
	s.in.partner_auth_level = FRSRPC_PARENT_AUTH_LEVEL_NO_AUTHENTICATION;
	enum ndr_err_code err;
	EXPECT_EQ(to_hex(calls.push(mem.ctx, 2, NDR_IN, &s, &err)), to_hex(hex(all_null_start().c_str())));
	struct GUID g = example_guid();
	s.in.parent_guid = &g;
	Bytes b = calls.push(mem.ctx, 2, NDR_IN, &s, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	// Zeroed first, so a null out.parent_guid afterwards shows that pulling the request did not
	// fill the reply's member of the same name.
	struct frsrpc_FrsStartPromotionParent back = {};
	ASSERT_EQ(calls.pull(mem.ctx, 2, NDR_IN, b, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.in.parent_guid, nullptr);
	EXPECT_EQ(back.out.parent_guid, nullptr);
	calls.push(mem.ctx, 3, 0x80, &back, &err);
	EXPECT_EQ(err, NDR_ERR_FLAGS);
}

TEST(FrsrpcPrint, PasswordIsRedactedAndLevelInHex)
{
	Mem mem;
	struct frsrpc_FrsVerifyPromotionParent v = {};
	v.in.parent_account = "admin";
	v.in.parent_password = "hunter2";
	// A value without a name in the enum, to reach the hex fallback.
	v.in.partner_auth_level = (enum frsrpc_PartnerAuthLevel)0x12;
	std::string s = calls.print(mem.ctx, 1, NDR_IN, &v);
	EXPECT_EQ(s.find("hunter2"), std::string::npos) << s;
	// A missing password alone would also fit a member that isn't printed, so the marker has to
	// appear as well.
	EXPECT_NE(s.find("<redacted>"), std::string::npos) << s;
	EXPECT_NE(s.find("'admin'"), std::string::npos) << s;
	EXPECT_NE(s.find("UNKNOWN_ENUM_VALUE (0x12)"), std::string::npos) << s;
}

} // namespace
