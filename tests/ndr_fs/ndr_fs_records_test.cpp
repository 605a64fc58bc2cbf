// File information, file identity and backup stream records.
#include "ndr_fs/ndr_fs_util.h"

#include <korvi/gen/ndr_backup.h>
#include <korvi/gen/ndr_file_id.h>
#include <korvi/gen/ndr_fscc.h>

#include "common/ndr_alloc_fail.h"

#include <chrono>
#include "common/time_limits.h"

using namespace ndrfs_test;

namespace {

struct bkup_Win32StreamId data_stream(const char *name, uint8_t *data, uint32_t len)
{
	struct bkup_Win32StreamId s;
	memset(&s, 0, sizeof(s));
	s.id = STREAM_ID_DATA;
	s.size = len;
	s.stream_name = name;
	s.stream_name_size = name ? (uint32_t)strlen(name) : 0;
	s.data.blob = data_blob_const(data, len);
	return s;
}

} // namespace

TEST(NdrFsRecords, AlignmentOfFileIdAndOpenInfo)
{
	Mem m;
	struct file_id id = {0x1122334455667788ULL, 2, 3};
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_uint32(ndr, NDR_SCALARS, 0xAABBCCDD), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_file_id(ndr, NDR_SCALARS, &id), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->offset, 28u); // 4-aligned, no padding, low word first
	EXPECT_EQ(to_hex(Bytes(ndr->data + 4, ndr->data + 12)), "8877665544332211");

	struct fscc_FileNetworkOpenInformation oi;
	memset(&oi, 0, sizeof(oi));
	oi.fileAttribute = FSCC_FILE_ATTRIBUTE_NORMAL;
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NOALIGN}) {
		ndr = ndr_push_init_ctx(m.ctx);
		ndr->flags = flags;
		ASSERT_EQ(ndr_push_uint32(ndr, NDR_SCALARS, 1), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_push_fscc_FileNetworkOpenInformation(ndr, NDR_SCALARS, &oi), NDR_ERR_SUCCESS);
		EXPECT_EQ(ndr->offset, (flags ? 4u : 8u) + 56u);
	}
	std::string text = NDRGEN_PRINT(m.ctx, fscc_FileNetworkOpenInformation, "oi", &oi);
	EXPECT_NE(text.find("1: FSCC_FILE_ATTRIBUTE_NORMAL"), std::string::npos) << text;
	EXPECT_NE(text.find("0: FSCC_FILE_ATTRIBUTE_READONLY"), std::string::npos) << text;

	struct fscc_FileObjectIdBuffer_2 ob;
	memset(&ob, 0, sizeof(ob));
	ob.id = example_guid();
	EXPECT_EQ(push(m.ctx, ndr_push_fscc_FileObjectIdBuffer_2, &ob).size(), 64u);
}

TEST(NdrFsRecords, BackupFileLayout)
{
	Mem m;
	struct bkup_NTBackupFile f;
	memset(&f, 0, sizeof(f));
	EXPECT_TRUE(push(m.ctx, ndr_push_bkup_NTBackupFile, &f).empty());
	ASSERT_EQ(pull(m.ctx, ndr_pull_bkup_NTBackupFile, Bytes(), &f), NDR_ERR_SUCCESS);
	EXPECT_EQ(f.num_stream, 0u);

	uint8_t five[5] = {1, 2, 3, 4, 5};
	uint8_t three[3] = {9, 9, 9};
	struct bkup_Win32StreamId s[3] = {data_stream(nullptr, five, 5), data_stream("stream:x", three, 3), {}};
	s[1].id = STREAM_ID_ALTERNATE_DATA;
	s[1].attribute = (enum bkup_StreamAttribute)10;
	memset(&s[2], 0, sizeof(s[2]));
	s[2].id = STREAM_ID_OBJECTID;
	s[2].size = 72;
	s[2].data.object.id = example_guid();
	f.num_stream = 3;
	f.streams = s;
	Bytes b = push(m.ctx, ndr_push_bkup_NTBackupFile, &f);
	// 25 bytes, then 20 + 16 + 3, then 20 + 72 with the last 8 zero
	ASSERT_EQ(b.size(), 25u + 39u + 92u);
	EXPECT_EQ(b[25], STREAM_ID_ALTERNATE_DATA);
	EXPECT_EQ(b[25 + 16], 8); // stream_name_size counts code units
	EXPECT_EQ(to_hex(Bytes(b.end() - 8, b.end())), "0000000000000000");

	struct bkup_NTBackupFile back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_bkup_NTBackupFile, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.num_stream, 3u);
	EXPECT_EQ(back.streams[0].data.blob.length, 5u);
	EXPECT_STREQ(back.streams[1].stream_name, "stream:x");
	EXPECT_EQ(back.streams[1].attribute, 10);
	EXPECT_TRUE(GUID_equal(&back.streams[2].data.object.id, &s[2].data.object.id));
	std::string text = NDRGEN_PRINT(m.ctx, bkup_NTBackupFile, "file", &back);
	EXPECT_NE(text.find("streams: ARRAY(3)"), std::string::npos) << text;
	EXPECT_NE(text.find("UNKNOWN_ENUM_VALUE"), std::string::npos) << text;
	EXPECT_NE(text.find("stream:x"), std::string::npos) << text;

	// fewer than 20 trailing bytes after the last whole record
	Bytes tail = b;
	tail.insert(tail.end(), 10, 0);
	EXPECT_EQ(pull(m.ctx, ndr_pull_bkup_NTBackupFile, tail, &back), NDR_ERR_BUFSIZE);
	// an object id area shorter than 64 bytes
	Bytes shortobj = hex("07000000000000000800000000000000000000000000000000000000");
	EXPECT_EQ(pull(m.ctx, ndr_pull_bkup_NTBackupFile, shortobj, &back), NDR_ERR_BUFSIZE);
}

TEST(NdrFsRecords, BackupHostileSizes)
{
	Mem m;
	auto t0 = std::chrono::steady_clock::now();
	// a record claiming 2^31 bytes of data, with none behind it
	Bytes big = hex("01000000000000000000008000000000"
	                "00000000");
	struct bkup_NTBackupFile f;
	size_t before = hpool_total_size(m.ctx);
	EXPECT_EQ(pull(m.ctx, ndr_pull_bkup_NTBackupFile, big, &f), NDR_ERR_RANGE);
	struct bkup_Win32StreamId s = data_stream(nullptr, nullptr, 0);
	s.size = 0x80000000ULL;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_bkup_Win32StreamId, &s, 0, &err);
	EXPECT_EQ(err, NDR_ERR_RANGE);
	s.size = 0x100000005ULL; // bits above 32 count as well
	push(m.ctx, ndr_push_bkup_Win32StreamId, &s, 0, &err);
	EXPECT_EQ(err, NDR_ERR_RANGE);
	EXPECT_LT(hpool_total_size(m.ctx) - before, 4096u);

	// a name of 2^31 units
	Bytes name = hex("0100000000000000000000000000000000000080");
	EXPECT_NE(pull(m.ctx, ndr_pull_bkup_NTBackupFile, name, &f), NDR_ERR_SUCCESS);
	// an arm larger than the size fails the push
	uint8_t five[5] = {1, 2, 3, 4, 5};
	s = data_stream(nullptr, five, 5);
	s.size = 3;
	push(m.ctx, ndr_push_bkup_Win32StreamId, &s, 0, &err);
	EXPECT_EQ(err, NDR_ERR_SUBCONTEXT);

	// many small records: the array grows without a copy per record
	Bytes many;
	for (int i = 0; i < 20000; i++) {
		Bytes one = hex("0100000000000000000000000000000000000000");
		many.insert(many.end(), one.begin(), one.end());
	}
	ASSERT_EQ(pull(m.ctx, ndr_pull_bkup_NTBackupFile, many, &f), NDR_ERR_SUCCESS);
	EXPECT_EQ(f.num_stream, 20000u);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, korvi::test::runaway_bound(2000));
}

TEST(NdrFsRecords, BackupFileAllocationFailures)
{
	uint8_t five[5] = {1, 2, 3, 4, 5};
	struct bkup_Win32StreamId s[2] = {data_stream("a", five, 5), data_stream("bc", five, 2)};
	struct bkup_NTBackupFile f = {2, s};
	Mem m;
	Bytes b = push(m.ctx, ndr_push_bkup_NTBackupFile, &f);
	ASSERT_FALSE(b.empty());
	DATA_BLOB wire = data_blob_const(b.data(), b.size());
	struct bkup_NTBackupFile back;
	size_t runs = korvi::test::ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) { return korvi::test::pull_scratch(mem, wire, &back, ndr_pull_bkup_NTBackupFile); },
	        [&](HPOOL_CTX *) {
		        ASSERT_EQ(back.num_stream, 2u);
		        EXPECT_STREQ(back.streams[1].stream_name, "bc");
	        });
	EXPECT_GT(runs, 0u);
	runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		DATA_BLOB out;
		enum ndr_err_code err =
		        ndr_push_struct_blob(&out, mem, &f, [](struct ndr_push *n, int fl, const void *p) {
			        return ndr_push_bkup_NTBackupFile(n, fl, (const struct bkup_NTBackupFile *)p);
		        });
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(Bytes(out.data, out.data + out.length), b);
		}
		return err;
	});
	EXPECT_GT(runs, 0u);
}
