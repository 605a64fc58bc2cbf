// Replication packets: the chunk forms (which arms carry an inner block),
// the chunk list that runs to the end of its block, and the request whose
// lengths push computes.
#include "ndr/ndr_frsrpc_int.h"

#include "common/ndr_alloc_fail.h"
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_frsrpc.h>

#include <cstring>
#include <string>

using namespace ndrgen_test;

namespace {

const std::string G = "045d888aeb1cc9119fe808002b104860";

Bytes hex(const std::string &s)
{
	return ndrgen_test::hex(s.c_str());
}

// Pulls one chunk list over the whole of b.
enum ndr_err_code pull_list(HPOOL_CTX *mem, const Bytes &b, struct frsrpc_CommPktChunkCtr *r)
{
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	return korvi::test::pull_scratch(mem, blob, r, ndr_pull_frsrpc_CommPktChunkCtr);
}

struct ChunkCase {
	const char *what;
	std::string bytes; // one chunk as it travels, and as it comes back
};

const ChunkCase chunks[] = {
        {"TO with name ab, 36 bytes", "0300 1e000000 10000000" + G + "06000000 610062000000"},
        {"COMMAND", "0200 04000000 18020000"},
        {"JOIN_GUID in its own block", "0600 14000000 10000000" + G},
        {"COMPRESSION_GUID bare", "1800 10000000" + G},
        {"JOIN_TIME in its own block", "1100 0c000000 08000000 0102030405060708"},
        {"LAST_JOIN_TIME bare", "1200 08000000 0102030405060708"},
        {"VVECTOR", "0700 1c000000 18000000 0100000000000000" + G},
        {"BLOCK counts its bytes", "0900 07000000 03000000 aabbcc"},
        {"FILE_OFFSET", "0c00 08000000 0900000000000000"},
        {"EOP", "1300 04000000 ffffffff"},
        {"type 0 kept whole", "0000 07000000 01020304050607"},
        {"type 21 kept whole", "1500 07000000 01020304050607"},
        {"type 30 kept whole", "1e00 07000000 01020304050607"},
};

void PrintTo(const ChunkCase &c, std::ostream *os)
{
	*os << c.what;
}

class FrsrpcChunk : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(FrsrpcChunk, PullsAndPushesBack)
{
	Mem mem;
	Bytes b = hex(GetParam().bytes.c_str());
	struct frsrpc_CommPktChunkCtr list;
	ASSERT_EQ(pull_list(mem.ctx, b, &list), NDR_ERR_SUCCESS);
	ASSERT_EQ(list.num_chunks, 1u);
	enum ndr_err_code err;
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_frsrpc_CommPktChunkCtr, &list, 0, &err)), to_hex(b));
	EXPECT_EQ(ndr_size_frsrpc_CommPktChunkCtr(&list, 0), b.size());
}

INSTANTIATE_TEST_SUITE_P(All, FrsrpcChunk, ::testing::ValuesIn(chunks));

TEST(FrsrpcChunkList, FixedValuesSkippedBytesAndChunksAfterEop)
{
	Mem mem;
	// a BOP of 5 is kept on pull and written as 0; a COMMAND block of 6
	// leaves 2 bytes unread; the chunk after EOP is a chunk like any other
	Bytes b = hex("0100 04000000 05000000 0200 06000000 21010000 aabb 1300 04000000 00000000 "
	              "0f00 14000000 10000000" +
	              G);
	struct frsrpc_CommPktChunkCtr list;
	ASSERT_EQ(pull_list(mem.ctx, b, &list), NDR_ERR_SUCCESS);
	ASSERT_EQ(list.num_chunks, 4u);
	EXPECT_EQ(list.chunks[0].data.bop, 5u);
	EXPECT_EQ(list.chunks[1].data.command, FRSRPC_COMMAND_NEED_JOIN);
	EXPECT_EQ(list.chunks[2].data.bopend, 0u);
	EXPECT_EQ(list.chunks[3].type, FRSRPC_COMM_PKT_CHUNK_CO_GUID);
	enum ndr_err_code err;
	EXPECT_EQ(to_hex(push(mem.ctx, ndr_push_frsrpc_CommPktChunkCtr, &list, 0, &err)), "01000400000000000000"
	                                                                                  "0200040000002101"
	                                                                                  "0000"
	                                                                                  "130004000000ffffffff"
	                                                                                  "0f00140000001000000"
	                                                                                  "0" + G);

	std::string s = NDRGEN_PRINT(mem.ctx, frsrpc_CommPktChunkCtr, "ctr", &list);
	EXPECT_NE(s.find("chunks: ARRAY(4)"), std::string::npos) << s;

	// a chunk whose count runs past the list, a GUID arm short of bytes
	EXPECT_EQ(pull_list(mem.ctx, hex("0300 20000000 1000"), &list), NDR_ERR_BUFSIZE);
	EXPECT_EQ(pull_list(mem.ctx, hex("1800 08000000 0102030405060708"), &list), NDR_ERR_BUFSIZE);
}

TEST(FrsrpcChunk, RemoteChangeOrderIs802Bytes)
{
	Mem mem;
	struct frsrpc_CommPktChunk c = {};
	c.type = FRSRPC_COMM_PKT_CHUNK_REMOTE_CO;
	c.data.remote_co.file_name = "f";
	struct frsrpc_CommPktChunkCtr list = {1, &c};
	enum ndr_err_code err;
	Bytes b = push(mem.ctx, ndr_push_frsrpc_CommPktChunkCtr, &list, 0, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	ASSERT_EQ(b.size(), 802u);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 10)), "0d001c03000018030000");

	std::string long_name(300, 'x');
	c.data.remote_co.file_name = long_name.c_str();
	push(mem.ctx, ndr_push_frsrpc_CommPktChunkCtr, &list, 0, &err);
	EXPECT_EQ(err, NDR_ERR_CHARCNV);
}

std::string request(const char *pkt_len, const char *ref)
{
	return std::string("00000000 02000000 01000000 ") + "0c000000 " + pkt_len + " 00000000 " + ref +
	       " 00000000 00000000";
}

TEST(FrsrpcRequest, LengthsComputedAndChecked)
{
	Mem mem;
	enum ndr_err_code err;
	struct frsrpc_CommPktChunkCtr empty = {};
	struct frsrpc_FrsSendCommPktReq req = {};
	req.minor = FRSRPC_COMM_PKT_MINOR_2;
	req.pkt_len = 99; // ignored: push computes it
	req.ctr = &empty;
	Bytes b = push(mem.ctx, ndr_push_frsrpc_FrsSendCommPktReq, &req, 0, &err);
	EXPECT_EQ(to_hex(b), to_hex(hex((request("00000000", "00000200") + " 00000000").c_str())));
	struct frsrpc_FrsSendCommPktReq back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_frsrpc_FrsSendCommPktReq, b, &back), NDR_ERR_SUCCESS);
	ASSERT_NE(back.ctr, nullptr);
	EXPECT_EQ(back.ctr->num_chunks, 0u);
	EXPECT_EQ(back.ctr->chunks, nullptr);

	// two chunks: pkt_len 24, memory_len 36, the block counts 24
	struct frsrpc_CommPktChunk two[2] = {};
	two[0].type = FRSRPC_COMM_PKT_CHUNK_COMMAND;
	two[0].data.command = FRSRPC_COMMAND_JOINED;
	two[1].type = FRSRPC_COMM_PKT_CHUNK_FILE_SIZE;
	two[1].data.file_size = 7;
	struct frsrpc_CommPktChunkCtr list = {2, two};
	req.ctr = &list;
	b = push(mem.ctx, ndr_push_frsrpc_FrsSendCommPktReq, &req, 0, &err);
	EXPECT_EQ(to_hex(b), "000000000200000001000000"
	                     "24000000"
	                     "18000000"
	                     "00000000"
	                     "00000200"
	                     "0000000000000000"
	                     "18000000"
	                     "0200040000002801000"
	                     "0"
	                     "0b00080000000700000000000000");
	ASSERT_EQ(pull(mem.ctx, ndr_pull_frsrpc_FrsSendCommPktReq, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.pkt_len, 24u);
	ASSERT_EQ(back.ctr->num_chunks, 2u);
	EXPECT_EQ(back.ctr->chunks[1].data.file_size, 7u);

	struct Case {
		std::string bytes;
		enum ndr_err_code err;
	} cases[] = {
	        {request("00000400", "00000000"), NDR_ERR_SUCCESS},
	        {request("01000400", "00000000"), NDR_ERR_RANGE},
	        {request("04000000", "00000200") + " 06000000 0100 00000000", NDR_ERR_SUBCONTEXT},
	        {request("0a000000", "00000200") + " 0a000000 0100 04000000 0000", NDR_ERR_BUFSIZE},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(pull(mem.ctx, ndr_pull_frsrpc_FrsSendCommPktReq, hex(c.bytes.c_str()), &back), c.err)
		        << c.bytes;
	}
}

TEST(FrsrpcRequest, PullSurvivesAllocationFailures)
{
	Mem mem;
	Bytes b = hex((request("2e000000", "00000200") +
	               " 2e000000 "
	               "0300 1e000000 10000000" +
	               G + "06000000 610062000000 0200 04000000 18020000")
	                      .c_str());
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		          struct frsrpc_FrsSendCommPktReq r;
		          return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_frsrpc_FrsSendCommPktReq);
	          }),
	          0u);
}

} // namespace

namespace {

// A request whose block of pkt_len bytes holds chunks of a type the pull
// keeps whole, of 6, 7 and 8 bytes in turn (0 to 2 bytes of data each;
// with spread false all of 6) while more than 14 bytes are left, then one
// that fills the rest.
Bytes small_chunks_request(uint32_t pkt_len, uint32_t *chunks, bool spread = true)
{
	auto le32 = [](Bytes &b, uint32_t v) {
		for (int i = 0; i < 4; i++)
			b.push_back((uint8_t)(v >> (8 * i)));
	};
	Bytes b = hex((request("00000000", "00000200")).c_str());
	for (int i = 0; i < 4; i++)
		b[16 + i] = (uint8_t)(pkt_len >> (8 * i));
	le32(b, pkt_len);
	*chunks = 0;
	uint32_t left = pkt_len;
	for (uint32_t i = 0; left > 0; i++) {
		uint32_t data = left > 8 + 6 ? (spread ? i % 3 : 0) : left - 6;
		b.push_back(0x1e);
		b.push_back(0x00);
		le32(b, data);
		for (uint32_t d = 0; d < data; d++)
			b.push_back((uint8_t)d);
		left -= 6 + data;
		++*chunks;
	}
	return b;
}

} // namespace

// Small chunks cost more memory than the bytes they take, but a packet of
// them within the format's limits must still pull.
TEST(FrsrpcRequest, PacketsOfSmallChunksUpToTheLargest)
{
	const struct {
		uint32_t pkt_len;
		bool spread;
	} rows[] = {{24582, true}, {100000, true}, {262144, true}, {262144, false}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.pkt_len);
		Mem mem;
		uint32_t chunks = 0;
		Bytes b = small_chunks_request(row.pkt_len, &chunks, row.spread);
		struct frsrpc_FrsSendCommPktReq back;
		ASSERT_EQ(pull(mem.ctx, ndr_pull_frsrpc_FrsSendCommPktReq, b, &back), NDR_ERR_SUCCESS);
		ASSERT_NE(back.ctr, nullptr);
		ASSERT_EQ(back.ctr->num_chunks, chunks);
		const struct frsrpc_CommPktChunk &last = back.ctr->chunks[chunks - 1];
		EXPECT_EQ(last.type, 0x1e);
	}
	// all 4,097 chunks of 6 bytes, as a partner may send them
	Mem mem;
	Bytes b = hex((request("00000000", "00000200")).c_str());
	uint32_t pkt_len = 4097 * 6;
	for (int i = 0; i < 4; i++)
		b[16 + i] = (uint8_t)(pkt_len >> (8 * i));
	for (int i = 0; i < 4; i++)
		b.push_back((uint8_t)(pkt_len >> (8 * i)));
	for (int i = 0; i < 4097; i++)
		b.insert(b.end(), {0x1e, 0, 0, 0, 0, 0});
	struct frsrpc_FrsSendCommPktReq back;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_frsrpc_FrsSendCommPktReq, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.ctr->num_chunks, 4097u);
	// one byte past the format's limit is refused
	b = small_chunks_request(262145, &pkt_len);
	EXPECT_EQ(pull(mem.ctx, ndr_pull_frsrpc_FrsSendCommPktReq, b, &back), NDR_ERR_RANGE);
}
