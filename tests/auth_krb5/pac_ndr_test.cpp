// The PAC's marshalled form: entry lengths, 8-byte data areas, the decoded
// and the raw reading of the same bytes.
#include "ndr/ndr_krb5pac_int.h"
#include "ndr/typed_fn.h"
#include <gtest/gtest.h>

#include <korvi/gen/ndr_krb5pac.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include <cstring>
#include <vector>

#include "common/alloc_fail.h"

namespace {

struct PacNdr : ::testing::Test {
	HPOOL_CTX *mem = nullptr;
	void SetUp() override { mem = hpool_new(nullptr); }
	void TearDown() override { hpool_free(mem); }

	std::vector<uint8_t> push(const PAC_DATA &pac)
	{
		DATA_BLOB b{};
		EXPECT_EQ(ndr_push_struct_blob(&b, mem, &pac, korvi::ndr::push_fn<ndr_push_PAC_DATA>), NDR_ERR_SUCCESS);
		return std::vector<uint8_t>(b.data, b.data + b.length);
	}
};

TEST_F(PacNdr, LogonNameLayout)
{
	union PAC_INFO info {};
	info.logon_name.logon_time = 0;
	info.logon_name.account_name = "ab";
	info.logon_name.size = 99; // ignored on push
	PAC_BUFFER buf{PAC_TYPE_LOGON_NAME, 0, &info, 0};
	PAC_DATA pac{1, 0, &buf};
	std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 14, 0, 0,   0, 24,  0, 0, 0,
	                             0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 4,  0, 'a', 0, 'b', 0, 0, 0};
	std::vector<uint8_t> got = push(pac);
	EXPECT_EQ(got, want);

	DATA_BLOB in{got.data(), got.size()};
	PAC_DATA back{};
	ASSERT_EQ(ndr_pull_struct_blob(&in, mem, &back, korvi::ndr::pull_fn<ndr_pull_PAC_DATA>), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.num_buffers, 1u);
	EXPECT_STREQ(back.buffers[0].info->logon_name.account_name, "ab");
	EXPECT_EQ(back.buffers[0]._ndr_size, 14u);
}

// Buffers whose offsets all name one entry's data: each decodes it again,
// so the PAC pays for every copy and is refused once they pass its budget
// (a 62 KB PAC of this form used to decode into some 30 MB, a larger one
// into gigabytes).
TEST_F(PacNdr, BuffersSharingOneDataAreaAreRefused)
{
	const uint32_t count = 2000;
	const uint32_t name_bytes = 30000;
	for (uint32_t type : {(uint32_t)PAC_TYPE_LOGON_NAME, 99u}) {
		SCOPED_TRACE(type);
		std::vector<uint8_t> pac;
		auto put32 = [&pac](uint32_t v) {
			for (int i = 0; i < 4; i++) {
				pac.push_back((uint8_t)(v >> (8 * i)));
			}
		};
		put32(count);
		put32(0);
		uint32_t data_at = 8 + count * 16;
		for (uint32_t i = 0; i < count; i++) {
			put32(type);
			put32(10 + name_bytes); // logon time, name length, name
			put32(data_at);
			put32(0);
		}
		pac.resize(data_at + 8, 0);
		pac.push_back((uint8_t)name_bytes);
		pac.push_back((uint8_t)(name_bytes >> 8));
		for (uint32_t i = 0; i < name_bytes / 2; i++) {
			pac.push_back('n');
			pac.push_back(0);
		}
		pac.resize((pac.size() + 7) & ~size_t(7), 0);

		HPOOL_CTX *scratch = hpool_new(mem);
		DATA_BLOB in{pac.data(), pac.size()};
		PAC_DATA back{};
		EXPECT_EQ(ndr_pull_struct_blob(&in, scratch, &back, korvi::ndr::pull_fn<ndr_pull_PAC_DATA>),
		          NDR_ERR_ALLOC);
		EXPECT_LE(hpool_total_size(scratch),
		          (uint64_t)NDR_PULL_BUDGET_FACTOR * pac.size() + NDR_PULL_BUDGET_BASE + pac.size());
		hpool_free(scratch);
	}
}

TEST_F(PacNdr, ChecksumEntryDecodedAndRaw)
{
	uint8_t sig[16];
	memset(sig, 0xab, sizeof(sig));
	union PAC_INFO srv {};
	srv.srv_cksum.type = 16;
	srv.srv_cksum.signature = data_blob_const(sig, sizeof(sig));
	union PAC_INFO unk {};
	uint8_t odd[5] = {1, 2, 3, 4, 5};
	unk.unknown.remaining = data_blob_const(odd, sizeof(odd));
	PAC_BUFFER bufs[2] = {{PAC_TYPE_SRV_CHECKSUM, 0, &srv, 0}, {PAC_TYPE_UNKNOWN_12, 0, &unk, 0}};
	PAC_DATA pac{2, 0, bufs};
	std::vector<uint8_t> got = push(pac);
	ASSERT_EQ(got.size(), 8u + 32 + 24 + 8);
	EXPECT_EQ(got[12], 20); // length of the checksum entry
	EXPECT_EQ(got[28], 5);  // the unknown entry: exact length

	DATA_BLOB in{got.data(), got.size()};
	PAC_DATA dec{};
	ASSERT_EQ(ndr_pull_struct_blob(&in, mem, &dec, korvi::ndr::pull_fn<ndr_pull_PAC_DATA>), NDR_ERR_SUCCESS);
	EXPECT_EQ(dec.buffers[0].info->srv_cksum.signature.length, 16u);
	EXPECT_EQ(dec.buffers[1].info->unknown.remaining.length, 5u);

	PAC_DATA_RAW raw{};
	ASSERT_EQ(ndr_pull_struct_blob(&in, mem, &raw, korvi::ndr::pull_fn<ndr_pull_PAC_DATA_RAW>), NDR_ERR_SUCCESS);
	EXPECT_EQ(raw.buffers[0].info->remaining.length, 24u);
	EXPECT_EQ(raw.buffers[1].info->remaining.length, 8u);
	DATA_BLOB again{};
	ASSERT_EQ(ndr_push_struct_blob(&again, mem, &raw, korvi::ndr::push_fn<ndr_push_PAC_DATA_RAW>), NDR_ERR_SUCCESS);
	EXPECT_EQ(std::vector<uint8_t>(again.data, again.data + again.length), got);

	// Cut the padding of the last buffer: the raw reading needs it, the decoded one does not.
	DATA_BLOB cut{got.data(), got.size() - 3};
	EXPECT_EQ(ndr_pull_struct_blob(&cut, mem, &raw, korvi::ndr::pull_fn<ndr_pull_PAC_DATA_RAW>), NDR_ERR_BUFSIZE);
	EXPECT_EQ(ndr_pull_struct_blob(&cut, mem, &dec, korvi::ndr::pull_fn<ndr_pull_PAC_DATA>), NDR_ERR_SUCCESS);

	// An offset beyond the PAC.
	std::vector<uint8_t> bad = got;
	bad[16] = 0xf0;
	DATA_BLOB b{bad.data(), bad.size()};
	EXPECT_NE(ndr_pull_struct_blob(&b, mem, &dec, korvi::ndr::pull_fn<ndr_pull_PAC_DATA>), NDR_ERR_SUCCESS);

	// A failed pull leaves its partial allocations under the context it was
	// given; callers pull into a context of their own and drop it.
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		HPOOL_CTX *tmp = hpool_new(m);
		PAC_DATA d{};
		if (tmp == nullptr ||
		    ndr_pull_struct_blob(&in, tmp, &d, korvi::ndr::pull_fn<ndr_pull_PAC_DATA>) != NDR_ERR_SUCCESS) {
			hpool_free(tmp);
			return false;
		}
		return true;
	});
}

TEST_F(PacNdr, ValidateMessageTypeIsConstantOnPush)
{
	uint8_t bytes[4] = {1, 2, 3, 4};
	PAC_Validate v{7, 2, -138, 2, data_blob_const(bytes, 4)};
	DATA_BLOB b{};
	ASSERT_EQ(ndr_push_struct_blob(&b, mem, &v, korvi::ndr::push_fn<ndr_push_PAC_Validate>), NDR_ERR_SUCCESS);
	ASSERT_EQ(b.length, 20u);
	EXPECT_EQ(b.data[0], 3);
	b.data[0] = 9;
	PAC_Validate back{};
	ASSERT_EQ(ndr_pull_struct_blob(&b, mem, &back, korvi::ndr::pull_fn<ndr_pull_PAC_Validate>), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.MessageType, 9u);
	EXPECT_EQ(back.SignatureType, -138);
}

// The buffer type is a 32-bit value on the wire; a type outside the table
// reads back as it came.
TEST_F(PacNdr, TypeIsAWireWord)
{
	struct ndr_push *push = ndr_push_init_ctx(mem);
	ASSERT_NE(push, nullptr);
	ASSERT_EQ(ndr_push_PAC_TYPE(push, NDR_SCALARS, PAC_TYPE_CONSTRAINED_DELEGATION), NDR_ERR_SUCCESS);
	ASSERT_EQ(push->offset, 4u);
	EXPECT_EQ(memcmp(push->data, "\x0b\x00\x00\x00", 4), 0);
	uint8_t raw[4] = {0x63, 0, 0, 0};
	DATA_BLOB in = data_blob_const(raw, 4);
	struct ndr_pull *pull = ndr_pull_init_blob(&in, mem);
	ASSERT_NE(pull, nullptr);
	enum PAC_TYPE t = PAC_TYPE_LOGON_INFO;
	ASSERT_EQ(ndr_pull_PAC_TYPE(pull, NDR_SCALARS, &t), NDR_ERR_SUCCESS);
	EXPECT_EQ((uint32_t)t, 99u);
	struct ndr_pull *shortp = ndr_pull_init_blob(&in, mem);
	shortp->data_size = 3;
	EXPECT_NE(ndr_pull_PAC_TYPE(shortp, NDR_SCALARS, &t), NDR_ERR_SUCCESS);
}

} // namespace
