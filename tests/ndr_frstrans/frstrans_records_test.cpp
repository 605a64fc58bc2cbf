// The DFS-R transport records: the update with its fixed 261-unit name,
// version and epoque vectors, the asynchronous answer, the RDC parameters
// with their union and ranges, the file information and the pipe chunk.
#include "ndr_frstrans/frstrans_util.h"

using namespace frstrans_test;

namespace {

TEST(FrstransRecords, UpdateNameField)
{
	// 261 units fill the field with no zero unit: they go out, and the
	// pull refuses them at the terminator
	struct Case {
		size_t units;
		bool pushes;
		bool pulls;
	} cases[] = {{0, true, true}, {10, true, true}, {260, true, true}, {261, true, false}, {262, false, false},
	             {300, false, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.units);
		Mem m;
		std::string n = name_of(c.units);
		struct frstrans_Update u = update(n.c_str());
		enum ndr_err_code err;
		Bytes b = push(m.ctx, ndr_push_frstrans_Update, &u, 0, &err);
		if (!c.pushes) {
			EXPECT_EQ(err, NDR_ERR_CHARCNV);
			continue;
		}
		ASSERT_EQ(b.size(), 696u);
		// offset 0 and length 261 whatever the text, then the units
		EXPECT_EQ(to_hex(Bytes(b.begin() + 160, b.begin() + 168)), "0000000005010000");
		for (size_t i = 168 + 2 * c.units; i < 690; i++) {
			ASSERT_EQ(b[i], 0) << i;
		}
		EXPECT_EQ(to_hex(Bytes(b.begin() + 692, b.end())), "0100feca");
		struct frstrans_Update back;
		if (!c.pulls) {
			EXPECT_NE(b[688] | b[689], 0);
			EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_Update, b, &back), NDR_ERR_ARRAY_SIZE);
			continue;
		}
		ASSERT_EQ(pull(m.ctx, ndr_pull_frstrans_Update, b, &back), NDR_ERR_SUCCESS);
		EXPECT_EQ(std::string(back.name), n);
		EXPECT_EQ(back.flags, 0xcafe0001u);
		EXPECT_EQ(back.uid_version, 0x1122334455667788ull);
		EXPECT_EQ(memcmp(back.sha1_hash, u.sha1_hash, 20), 0);
	}

	// pulls: a length past 261 before the text; 261 units without a zero
	// last; a shorter length read, then refused after flags
	Mem m;
	std::string ten = name_of(10);
	struct frstrans_Update u = update(ten.c_str());
	Bytes good = push(m.ctx, ndr_push_frstrans_Update, &u);
	Bytes longer = good;
	longer[164] = 0x06;
	struct frstrans_Update back;
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_Update, longer, &back), NDR_ERR_ARRAY_SIZE);
	Bytes noterm = good;
	noterm[688] = 'x';
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_Update, noterm, &back), NDR_ERR_ARRAY_SIZE);
	Bytes offset = good;
	offset[160] = 1;
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_Update, offset, &back), NDR_ERR_ARRAY_SIZE);
	// length 11: the ten units and a zero, then flags right after
	Bytes shorter(good.begin(), good.begin() + 168 + 22);
	shorter[164] = 11;
	shorter[165] = 0;
	shorter.insert(shorter.end(), {0, 0, 0x01, 0x00, 0xfe, 0xca});
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_Update, shorter, &back), NDR_ERR_ARRAY_SIZE);
	EXPECT_EQ(back.flags, 0xcafe0001u);
	EXPECT_STREQ(back.name, ten.c_str());

	// NDR64: 8-byte offset and length, the record padded to 8
	Bytes b64 = push(m.ctx, ndr_push_frstrans_Update, &u, NDR_FLAG_NDR64);
	EXPECT_EQ(b64.size() % 8, 0u);
	ASSERT_EQ(pull(m.ctx, ndr_pull_frstrans_Update, b64, &back, NDR_FLAG_NDR64), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.name, ten.c_str());
}

TEST(FrstransRecords, VectorsAndAsyncAnswer)
{
	Mem m;
	struct frstrans_VersionVector vv = {example_guid(), 1, 0x0102030405060708ull};
	Bytes b = push(m.ctx, ndr_push_frstrans_VersionVector, &vv);
	ASSERT_EQ(b.size(), 32u);
	EXPECT_EQ(to_hex(Bytes(b.begin() + 16, b.end())), "01000000000000000807060504030201");
	struct frstrans_VersionVector vb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_frstrans_VersionVector, b, &vb), NDR_ERR_SUCCESS);
	EXPECT_EQ(vb.high, vv.high);

	struct frstrans_EpoqueVector ev = {example_guid(), 2026, 12, 1, 28, 3, 4, 5, 6};
	EXPECT_EQ(push(m.ctx, ndr_push_frstrans_EpoqueVector, &ev).size(), 48u);

	// a NULL array with a count: a zero id, no array, no size check
	struct frstrans_AsyncVersionVectorResponse r = {9, 3, nullptr, 0, nullptr};
	b = push(m.ctx, ndr_push_frstrans_AsyncVersionVectorResponse, &r);
	EXPECT_EQ(to_hex(b), "0900000000000000"
	                     "03000000"
	                     "00000000"
	                     "00000000"
	                     "00000000");
	struct frstrans_AsyncVersionVectorResponse rb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_frstrans_AsyncVersionVectorResponse, b, &rb), NDR_ERR_SUCCESS);
	EXPECT_EQ(rb.version_vector_count, 3u);
	EXPECT_EQ(rb.version_vector, nullptr);

	// both arrays, round trip inside the context record
	struct frstrans_VersionVector vvs[2] = {vv, vv};
	struct frstrans_AsyncResponseContext ctx = {7, WERR_OK, {9, 2, vvs, 1, &ev}};
	b = push(m.ctx, ndr_push_frstrans_AsyncResponseContext, &ctx);
	struct frstrans_AsyncResponseContext cb;
	ASSERT_EQ(pull(m.ctx, ndr_pull_frstrans_AsyncResponseContext, b, &cb), NDR_ERR_SUCCESS);
	ASSERT_NE(cb.response.epoque_vector, nullptr);
	EXPECT_EQ(cb.response.epoque_vector[0].year, 2026u);
	EXPECT_EQ(cb.response.version_vector[1].high, vv.high);
	// a version-vector count below its array's size: refused once the
	// epoque vector was read as well
	Bytes bad = b;
	bad[16] = 1;
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_AsyncResponseContext, bad, &cb), NDR_ERR_ARRAY_SIZE);
	ASSERT_NE(cb.response.epoque_vector, nullptr);
	EXPECT_EQ(cb.response.epoque_vector[0].year, 2026u);
}

TEST(FrstransRecords, RdcParameters)
{
	Mem m;
	struct frstrans_RdcParameters gen = {};
	gen.rdc_chunker_algorithm = FRSTRANS_RDC_FILTER_GENERIC;
	gen.u.filter_generic.chunker_type = FRSTRANS_RDC_FILTER_POINT;
	gen.u.filter_generic.chunker_parameters[0] = 0x77;
	Bytes b = push(m.ctx, ndr_push_frstrans_RdcParameters, &gen);
	ASSERT_EQ(b.size(), 70u);
	EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 7)), "00000000020077");

	struct Range {
		uint16_t horizon, window;
		enum ndr_err_code err;
	} ranges[] = {{128, 96, NDR_ERR_SUCCESS}, {16384, 2, NDR_ERR_SUCCESS}, {127, 10, NDR_ERR_RANGE},
	              {16385, 10, NDR_ERR_RANGE}, {200, 1, NDR_ERR_RANGE},     {200, 97, NDR_ERR_RANGE}};
	for (const Range &r : ranges) {
		SCOPED_TRACE(r.horizon * 1000 + r.window);
		struct frstrans_RdcParameters p = {};
		p.rdc_chunker_algorithm = FRSTRANS_RDC_FILTER_MAX;
		p.u.filter_max = {r.horizon, r.window};
		// the push sends what it is given; the pull checks
		b = push(m.ctx, ndr_push_frstrans_RdcParameters, &p);
		ASSERT_EQ(b.size(), 8u);
		struct frstrans_RdcParameters back;
		EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_RdcParameters, b, &back), r.err);
	}

	struct frstrans_RdcParameters none = {};
	none.rdc_chunker_algorithm = FRSTRANS_RDC_MAX_ALGORITHM;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_frstrans_RdcParameters, &none, 0, &err);
	EXPECT_EQ(err, NDR_ERR_BAD_SWITCH);
	// the union's own discriminant disagrees with the algorithm
	struct frstrans_RdcParameters back;
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_RdcParameters, hex("0100 0200 8000 0a00"), &back), NDR_ERR_BAD_SWITCH);
}

TEST(FrstransRecords, RdcFileInfo)
{
	Mem m;
	struct frstrans_RdcParameters ps[2] = {};
	ps[0].rdc_chunker_algorithm = FRSTRANS_RDC_FILTER_MAX;
	ps[0].u.filter_max = {128, 48};
	ps[1].rdc_chunker_algorithm = FRSTRANS_RDC_FILTER_POINT;
	ps[1].u.filter_point = {1, 2};
	struct frstrans_RdcFileInfo fi = {
	        1000, 2000, FRSTRANS_RDC_VERSION, FRSTRANS_RDC_VERSION_COMPATIBLE, 1, FRSTRANS_RDC_UNCOMPRESSED, ps};
	Bytes b = push(m.ctx, ndr_push_frstrans_RdcFileInfo, &fi);
	// size, padding, the hypers, versions, levels, pad, compression, one set
	EXPECT_EQ(to_hex(b), "01000000"
	                     "00000000"
	                     "e803000000000000"
	                     "d007000000000000"
	                     "0100"
	                     "0100"
	                     "01"
	                     "00"
	                     "0000"
	                     "0100010080003000");
	struct frstrans_RdcFileInfo back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_frstrans_RdcFileInfo, b, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.rdc_filter_parameters[0].u.filter_max.max_window_size, 48);

	struct frstrans_RdcFileInfo zero = fi;
	zero.rdc_signature_levels = 0;
	EXPECT_EQ(push(m.ctx, ndr_push_frstrans_RdcFileInfo, &zero).size(), 32u);
	// 9 levels: refused before the array is read
	Bytes nine = b;
	nine[28] = 9;
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_RdcFileInfo, nine, &back), NDR_ERR_RANGE);
	// an array of 2 where the levels say 1: both read, then refused
	struct frstrans_RdcFileInfo two = fi;
	two.rdc_signature_levels = 2;
	Bytes tb = push(m.ctx, ndr_push_frstrans_RdcFileInfo, &two);
	tb[28] = 1;
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_RdcFileInfo, tb, &back), NDR_ERR_ARRAY_SIZE);
}

TEST(FrstransRecords, PipeChunk)
{
	Mem m;
	struct frstrans_BytePipe_chunk empty = {0, nullptr};
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_frstrans_BytePipe_chunk, &empty)), "00000000");
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_frstrans_BytePipe_chunk, &empty, NDR_FLAG_NDR64)),
	          "00000000000000000000000000000000");
	uint8_t five[5] = {1, 2, 3, 4, 5};
	struct frstrans_BytePipe_chunk c = {5, five};
	Bytes b = push(m.ctx, ndr_push_frstrans_BytePipe_chunk, &c, NDR_FLAG_NDR64);
	EXPECT_EQ(to_hex(b), "0500000000000000"
	                     "0102030405000000"
	                     "fbffffffffffffff");
	struct frstrans_BytePipe_chunk back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_frstrans_BytePipe_chunk, b, &back, NDR_FLAG_NDR64), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.count, 5u);
	b[16] = 0;
	EXPECT_EQ(pull(m.ctx, ndr_pull_frstrans_BytePipe_chunk, b, &back, NDR_FLAG_NDR64), NDR_ERR_ARRAY_SIZE);
}

TEST(FrstransRecords, Prints)
{
	Mem m;
	char *s = ndr_print_struct_string(
	        m.ctx,
	        [](struct ndr_print *n, const char *nm, const void *) {
		        ndr_print_frstrans_ProtocolVersion(n, nm, FRSTRANS_PROTOCOL_VERSION_LONGHORN_SERVER);
		        ndr_print_frstrans_UpdateStatus(n, "status", (enum frstrans_UpdateStatus)1);
	        },
	        "v", nullptr);
	EXPECT_NE(std::string(s).find("FRSTRANS_PROTOCOL_VERSION_LONGHORN_SERVER (0x50002)"), std::string::npos) << s;
	EXPECT_NE(std::string(s).find("UNKNOWN_ENUM_VALUE (1)"), std::string::npos) << s;
}

TEST(FrstransRecords, AllocationFailures)
{
	Mem m;
	struct frstrans_EpoqueVector ev = {example_guid(), 2026, 12, 1, 28, 3, 4, 5, 6};
	struct frstrans_VersionVector vvs[2] = {{example_guid(), 1, 2}, {example_guid(), 3, 4}};
	struct frstrans_AsyncResponseContext ctx = {7, WERR_OK, {9, 2, vvs, 1, &ev}};
	Bytes b = push(m.ctx, ndr_push_frstrans_AsyncResponseContext, &ctx);
	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
		          struct frstrans_AsyncResponseContext back;
		          return korvi::test::pull_scratch(mem_ctx, blob, &back,
		                                           ndr_pull_frstrans_AsyncResponseContext);
	          }),
	          1u);
	std::string n = name_of(20);
	struct frstrans_Update u = update(n.c_str());
	Bytes ub = push(m.ctx, ndr_push_frstrans_Update, &u);
	DATA_BLOB ublob = data_blob_const(ub.data(), ub.size());
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
		          struct frstrans_Update back;
		          return korvi::test::pull_scratch(mem_ctx, ublob, &back, ndr_pull_frstrans_Update);
	          }),
	          0u);
}

} // namespace
