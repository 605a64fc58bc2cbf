// Staging files: the 1024-byte header with its nested records at fixed
// offsets, and the pseudo-interface whose calls decode the blobs.
#include "ndr/ndr_frsblobs_int.h"
#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_frsblobs.h>

#include <cstring>

using namespace ndrfs_test;

namespace {

// These tests push a stage header, compare single bytes at fixed offsets, then feed the same bytes
// to the table's decode calls and expect them to come back unchanged. The shared calls object
// looks up rows of ndr_table_frsblobs by opnum, so 0, 1 and 2 below mean the backup file, the
// stage header and the network open information. The table test checks that numbering. Records and
// decoded data hang off each test's own Mem, so no test depends on another.
const NdrCalls calls(&ndr_table_frsblobs);

// Reads a little-endian word: bytes 04 5d 88 8a give 0x8a885d04. The top byte is cast before the
// shift because it would otherwise be promoted to a signed int. There is no bounds check, so
// assert the buffer's size first.
uint32_t u32(const Bytes &b, size_t at)
{
	return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

TEST(FrsblobsTable, IdentityRowsAndLookup)
{
	const struct ndr_interface_table &t = ndr_table_frsblobs;
	EXPECT_STREQ(t.name, "frsblobs");
	EXPECT_EQ(t.num_calls, 3u);
	EXPECT_EQ(t.syntax_id.if_version, 0u);
	EXPECT_STREQ(t.helpstring, "bkup blobs");
	ASSERT_EQ(t.endpoints->count, 1u);
	EXPECT_STREQ(t.endpoints->names[0], "ncacn_np:[\\pipe\\frsblobs]");
	ASSERT_EQ(t.authservices->count, 1u);
	EXPECT_STREQ(t.authservices->names[0], "host");
	EXPECT_STREQ(t.calls[0].name, "decode_nt_backup_file");
	EXPECT_STREQ(t.calls[1].name, "decode_frsrpc_StageHeader");
	EXPECT_STREQ(t.calls[2].name, "decode_FileNetworkOpenInformation");
	// The row after the last counted call has a null name and ends the array.
	EXPECT_EQ(t.calls[3].name, nullptr);
	struct GUID uuid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("12345777-1234-abcd-0001-000000040000", &uuid)));
	EXPECT_TRUE(GUID_equal(&t.syntax_id.uuid, &uuid));
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	// The lookups are compared by address, so they must return the table itself and not an equal
	// copy.
	EXPECT_EQ(ndr_table_by_name("frsblobs"), &t);
	EXPECT_EQ(ndr_table_by_uuid(&uuid), &t);
	EXPECT_EQ(ndr_table_by_syntax(&t.syntax_id), &t);
}

TEST(FrsblobsStageHeader, FixedOffsetsAndExtensionHeader)
{
	Mem mem;
	struct frsrpc_StageHeader h = {};
	h.major = 1;
	h.compression = 0x0102;
	h.unused[5] = 0x77;
	h.attributes.endOfFile = 5;
	h.command.file_name = "staged.txt";
	h.fileObjId.domainId = example_guid();
	// Deliberately wrong values: if push copied them, the checks for 40 and 16 below would fail.
	// The prefix members stay zero here, yet must go out as 24 and 1.
	h.cocExt.field_size = 7;
	h.cocExt.offset = 3;
	memset(h.cocExt.data_checksum.data, 0xcd, 16);
	h.compressionGuid = example_guid();
	h.dataSize = 0x100000000ULL;
	h.padding2 = 0xfeedface;
	enum ndr_err_code err;
	Bytes b = push(mem.ctx, ndr_push_frsrpc_StageHeader, &h, 0, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	// The reads below go up to byte 1023, so a shorter result has to stop the test here.
	ASSERT_EQ(b.size(), 1024u);
	EXPECT_EQ(b[16] | b[17] << 8, 0x0102);
	EXPECT_EQ(b[23], 0x77);
	// The nested records sit back to back: attributes at 24 take 56 bytes, so the change order
	// starts at 80; its 792 bytes lead to the object id at 872. The extension's 40 bytes at 936
	// end where the compression GUID starts, at 976.
	EXPECT_EQ(u32(b, 24 + 40), 5u);           // endOfFile
	EXPECT_EQ(b[80 + 266], 's');              // the change order's name
	EXPECT_EQ(u32(b, 872 + 48), 0x8a885d04u); // domainId
	EXPECT_EQ(u32(b, 936), 40u);              // field_size, whatever the record said
	EXPECT_EQ(u32(b, 944), 16u);              // offset
	EXPECT_EQ(u32(b, 952), 24u);              // prefix_size
	EXPECT_EQ(u32(b, 956), 1u);               // prefix_type
	EXPECT_EQ(b[960], 0xcd);
	EXPECT_EQ(u32(b, 976), 0x8a885d04u);
	// 0x100000000 has a low word of 0 and a high word of 1, so this catches a size cut to 32 bits.
	EXPECT_EQ(u32(b, 1004), 1u); // dataSize high word
	EXPECT_EQ(u32(b, 1020), 0xfeedfaceu);

	// decoded through the table: the header, then no stream records
	struct decode_frsrpc_StageHeader *d = (struct decode_frsrpc_StageHeader *)calls.record(mem.ctx, 1);
	ASSERT_EQ(calls.pull(mem.ctx, 1, NDR_IN, b, d), NDR_ERR_SUCCESS);
	EXPECT_STREQ(d->in.header.command.file_name, "staged.txt");
	EXPECT_EQ(d->in.header.cocExt.field_size, 40u);
	EXPECT_EQ(d->in.header.padding2, 0xfeedfaceu);
	EXPECT_EQ(d->in.data.num_stream, 0u);
	EXPECT_EQ(to_hex(calls.push(mem.ctx, 1, NDR_IN, d, &err)), to_hex(b));
	EXPECT_GT(calls.alloc_failures(1, &b, Bytes{}), 0u);

	// Dropping one byte cuts into padding2, which fills bytes 1020 to 1023.
	Bytes shortened(b.begin(), b.end() - 1);
	EXPECT_EQ(calls.pull(mem.ctx, 1, NDR_IN, shortened, d), NDR_ERR_BUFSIZE);
	std::string s = calls.print(mem.ctx, 1, NDR_IN, d);
	EXPECT_NE(s.find("header: struct frsrpc_StageHeader"), std::string::npos) << s;
	EXPECT_NE(s.find("file_name                : 'staged.txt'"), std::string::npos) << s;
}

TEST(FrsblobsCalls, NetworkOpenInformationLeavesTheRestUnread)
{
	Mem mem;
	// Six 8-byte values and two 4-byte ones make 56 bytes; the last four are surplus.
	Bytes b = hex("0100000000000000 0200000000000000 0300000000000000 0400000000000000 "
	              "0500000000000000 0600000000000000 20000000 07000000 aabbccdd");
	struct decode_FileNetworkOpenInformation r = {};
	// The row's pull function is called directly so that the offset can be read afterwards.
	struct ndr_pull *ndr = pull_over(mem.ctx, b);
	ASSERT_EQ(calls.row(2)->ndr_pull(ndr, NDR_IN, &r), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 56u);
	EXPECT_EQ(r.in.data.endOfFile, 6u);
	EXPECT_EQ(r.in.data.fileAttribute, 0x20u);
	EXPECT_EQ(r.in.data.reserved, 7u);
	EXPECT_EQ(calls.pull(mem.ctx, 2, NDR_IN | 0x1000, b, &r), NDR_ERR_FLAGS);

	// a backup stream file of one data stream decodes as the call's file
	Bytes f = hex("01000000 00000000 0300000000000000 00000000 616263");
	struct decode_nt_backup_file nt = {};
	ASSERT_EQ(calls.pull(mem.ctx, 0, NDR_IN, f, &nt), NDR_ERR_SUCCESS);
	ASSERT_EQ(nt.in.file.num_stream, 1u);
	EXPECT_EQ(nt.in.file.streams[0].size, 3u);
}

} // namespace
