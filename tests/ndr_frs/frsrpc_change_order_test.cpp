// The change order's fixed layout, the members push fixes whatever the
// record holds, the fixed-size file name and the record extensions.
#include "ndr/ndr_frsrpc_int.h"
#include "common/ndr_alloc_fail.h"
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_frsrpc.h>

#include <cstring>
#include <string>

using namespace ndrgen_test;

namespace {

// A shared builder, change_order(), fills a record with recognisable values and with junk in the
// members push is meant to override. The tests push it, look at bytes by offset with u32(), which
// reads little-endian and leaves bounds to its caller, and pull it back. Together they show the
// asymmetry to preserve: push normalises reserved members and lengths, while pull reports what
// arrived. The record extensions get the same treatment with complete expected hex.
uint32_t u32(const Bytes &b, size_t at)
{
	return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// The record keeps the name pointer without copying the text, so the caller's string must outlive
// it.
struct frsrpc_CommPktChangeOrderCommand change_order(const char *name)
{
	struct frsrpc_CommPktChangeOrderCommand co = {};
	co.sequence_number = 7;
	// Neither 17 nor the 16 below has a name in its enum. They must still travel unchanged, and
	// print as 0x11 and 0x10.
	co.status = (enum frsrpc_CommPktCoCmdStatus)17;
	co.location_cmd = (enum frsrpc_CommPktCoCmdLocationCmd)16;
	co.file_size = 0x1122334455667788ULL;
	co.file_guid = example_guid();
	co.event_time = 0x01d0000000000001ULL;
	co.file_name = name;
	// push writes zeros here whatever the record says
	co.not_used = 9;
	co.spare2ul1 = 9;
	co.spare3guid_p2 = 9;
	co.spare2bin = 9;
	co.padding4 = 9;
	// Unlike the members above, this one is not zeroed but computed from the name: ten characters
	// give 20 bytes.
	co.file_name_length = 9;
	return co;
}

TEST(FrsrpcChangeOrder, LayoutAndFixedMembers)
{
	Mem mem;
	struct frsrpc_CommPktChangeOrderCommand co = change_order("abcdefghij");
	enum ndr_err_code err;
	// The layout must be the same 792 bytes with and without alignment.
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NOALIGN}) {
		Bytes b = push(mem.ctx, ndr_push_frsrpc_CommPktChangeOrderCommand, &co, flags, &err);
		ASSERT_EQ(err, NDR_ERR_SUCCESS);
		ASSERT_EQ(b.size(), 792u);
		EXPECT_EQ(u32(b, 0), 7u);
		EXPECT_EQ(u32(b, 12), 17u);
		EXPECT_EQ(u32(b, 20), 16u);
		EXPECT_EQ(u32(b, 36), 0u);
		// The low half of file_size, 0x1122334455667788, comes first.
		EXPECT_EQ(u32(b, 40), 0x55667788u);
		EXPECT_EQ(u32(b, 128), 0x8a885d04u);
		for (size_t at = 200; at < 256; at++) {
			EXPECT_EQ(b[at], 0) << at;
		}
		// The low word of event_time, 0x01d0000000000001.
		EXPECT_EQ(u32(b, 256), 1u);
		EXPECT_EQ(b[264] | b[265] << 8, 20);
		EXPECT_EQ(b[266], 'a');
		// Two bytes per character from 266: the tenth starts at 266 + 2 * 9 = 284, and the rest of
		// the fixed field is zero filled.
		EXPECT_EQ(b[284], 'j');
		for (size_t at = 286; at < 792; at++) {
			EXPECT_EQ(b[at], 0) << at;
		}

		// pull keeps what arrives, the odd values included
		b[36] = 5;
		// The last byte of the layout, where padding4 lives.
		b[791] = 6;
		struct frsrpc_CommPktChangeOrderCommand back;
		ASSERT_EQ(pull(mem.ctx, ndr_pull_frsrpc_CommPktChangeOrderCommand, b, &back, flags), NDR_ERR_SUCCESS);
		EXPECT_STREQ(back.file_name, "abcdefghij");
		EXPECT_EQ(back.file_name_length, 20);
		EXPECT_EQ(back.not_used, 5u);
		EXPECT_EQ(back.padding4, 6);
		EXPECT_EQ((uint32_t)back.status, 17u);
		EXPECT_EQ(back.file_size, co.file_size);
		EXPECT_TRUE(GUID_equal(&back.file_guid, &co.file_guid));
	}
}

TEST(FrsrpcChangeOrder, FileNameBounds)
{
	Mem mem;
	enum ndr_err_code err;
	// 261 characters take 522 bytes, and the last one starts at 266 + 2 * 260 = 786. The 300
	// characters tried below must be refused, not cut.
	std::string full(261, 'n');
	struct frsrpc_CommPktChangeOrderCommand co = change_order(full.c_str());
	Bytes b = push(mem.ctx, ndr_push_frsrpc_CommPktChangeOrderCommand, &co, 0, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	EXPECT_EQ(b[264] | b[265] << 8, 522);
	EXPECT_EQ(b[786], 'n');
	struct frsrpc_CommPktChangeOrderCommand back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_frsrpc_CommPktChangeOrderCommand, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(std::string(back.file_name), full);

	std::string over(300, 'o');
	co.file_name = over.c_str();
	push(mem.ctx, ndr_push_frsrpc_CommPktChangeOrderCommand, &co, 0, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);

	// b still holds the good push from above, now one byte short.
	b.resize(791);
	EXPECT_EQ(pull(mem.ctx, ndr_pull_frsrpc_CommPktChangeOrderCommand, b, &back), NDR_ERR_BUFSIZE);
	EXPECT_EQ(ndr_push_frsrpc_CommPktChangeOrderCommand(ndr_push_init_ctx(mem.ctx), 0x400, &co), NDR_ERR_FLAGS);
}

TEST(FrsrpcChangeOrder, PrintShowsUnknownValuesInHex)
{
	Mem mem;
	struct frsrpc_CommPktChangeOrderCommand co = change_order("x");
	std::string s = NDRGEN_PRINT(mem.ctx, frsrpc_CommPktChangeOrderCommand, "co", &co);
	EXPECT_NE(s.find("status                   : UNKNOWN_ENUM_VALUE (0x11)"), std::string::npos) << s;
	EXPECT_NE(s.find("location_cmd             : UNKNOWN_ENUM_VALUE (0x10)"), std::string::npos) << s;
	EXPECT_NE(s.find("file_name                : 'x'"), std::string::npos) << s;
}

TEST(FrsrpcRecordExtension, HeadersAreFixedOnPush)
{
	Mem mem;
	enum ndr_err_code err;
	struct frsrpc_CommPktCoRecordExtensionWin2k w = {};
	w.major = FRSRPC_CO_RECORD_EXTENSION_VERSION_1;
	// Push replaces this 9 with 1 and the prefix size 3 with 24. It also writes major as 0 here,
	// although the second record shows the same constant going out as 1.
	w.offset_count = 9;
	w.data_checksum.prefix_size = 3;
	memset(w.data_checksum.data, 0xab, 16);
	// 0x28 is the whole record, 40 bytes: a 16-byte header, then 0x18, or 24, bytes of checksum
	// record (4 + 4 + 16). The 0x10 is the offset of that record.
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_frsrpc_CommPktCoRecordExtensionWin2k, &w, 0, &err)),
	          "28000000"
	          "0000"
	          "0100"
	          "10000000"
	          "00000000"
	          "18000000"
	          "01000000"
	          "abababababababababababababababab");

	struct frsrpc_CommPktChangeOrderRecordExtension x = {};
	x.major = FRSRPC_CO_RECORD_EXTENSION_VERSION_1;
	x.data_retry_timeout.count = 3;
	x.data_retry_timeout.not_used = 4;
	x.data_retry_timeout.first_try_time = 5;
	// With two nested records the header grows to 24 bytes, so they start at 0x18 and 0x30 and the
	// total is 0x48, or 24 + 24 + 24. The retry count 3 and the time 5 survive, while not_used
	// goes from 4 to 0.
	Bytes b = push(mem.ctx, ndr_push_frsrpc_CommPktChangeOrderRecordExtension, &x, 0, &err);
	EXPECT_EQ(to_hex(b), "48000000"
	                     "0100"
	                     "0200"
	                     "18000000"
	                     "30000000"
	                     "00000000"
	                     "00000000"
	                     "18000000"
	                     "01000000"
	                     "00000000000000000000000000000000"
	                     "18000000"
	                     "02000000"
	                     "03000000"
	                     "00000000"
	                     "0500000000000000");
	struct frsrpc_CommPktChangeOrderRecordExtension back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_frsrpc_CommPktChangeOrderRecordExtension, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.major, FRSRPC_CO_RECORD_EXTENSION_VERSION_1);
	EXPECT_EQ(back.data_retry_timeout.first_try_time, 5u);

	std::string s = NDRGEN_PRINT(mem.ctx, frsrpc_CommPktCoRecordExtensionWin2k, "w", &w);
	EXPECT_NE(s.find("abababababababababababababababab"), std::string::npos) << s;
}

TEST(FrsrpcChangeOrder, PullSurvivesAllocationFailures)
{
	Mem mem;
	struct frsrpc_CommPktChangeOrderCommand co = change_order("name.txt");
	enum ndr_err_code err;
	Bytes b = push(mem.ctx, ndr_push_frsrpc_CommPktChangeOrderCommand, &co, 0, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	// The record lives inside the lambda, so each run starts with its own and nothing from a
	// failed pull is looked at later.
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		          struct frsrpc_CommPktChangeOrderCommand r;
		          return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_frsrpc_CommPktChangeOrderCommand);
	          }),
	          0u);
}

} // namespace
