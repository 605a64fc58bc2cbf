// The replication API interface: its table, wire vectors of every call,
// the framing of the information blob and what the pulls refuse.
#include "ndr/ndr_frsapi_int.h"
#include "ndr_fs/ndr_fs_util.h"
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_frsapi.h>

#include <cstring>
#include <utility>

using namespace ndrfs_test;

namespace {

const NdrCalls calls(&ndr_table_frsapi);

const char *const G = "0102030405060708090a0b0c0d0e0f10 ";

// An information record whose blob takes length - 48 bytes (blob_len 0x99
// deliberately disagrees: it frames nothing).
std::string info(const char *length, const char *blob)
{
	return std::string(length) + " " + G + "05000000 06000000 03000000 07000000 08000000 30000000 99000000 " + blob;
}

TEST(FrsapiTable, IdentityRowsAndLookup)
{
	const struct ndr_interface_table &t = ndr_table_frsapi;
	EXPECT_STREQ(t.name, "frsapi");
	EXPECT_EQ(t.num_calls, 11u);
	EXPECT_EQ(t.syntax_id.if_version, (1u << 16) | 1u);
	EXPECT_STREQ(t.helpstring, "File Replication API");
	ASSERT_EQ(t.endpoints->count, 2u);
	EXPECT_STREQ(t.endpoints->names[0], "ncacn_ip_tcp:");
	EXPECT_STREQ(t.endpoints->names[1], "ncalrpc:");
	ASSERT_EQ(t.authservices->count, 1u);
	EXPECT_STREQ(t.authservices->names[0], "host");
	const char *names[] = {"FRSAPI_VERIFY_PROMOTION",      "FRSAPI_PROMOTION_STATUS",
	                       "FRSAPI_START_DEMOTION",        "FRSAPI_COMMIT_DEMOTION",
	                       "frsapi_SetDsPollingIntervalW", "frsapi_GetDsPollingIntervalW",
	                       "FRSAPI_VERIFY_PROMOTION_W",    "frsapi_InfoW",
	                       "frsapi_IsPathReplicated",      "frsapi_WriterCommand",
	                       "frsapi_ForceReplication"};
	for (uint32_t i = 0; i < 11; i++) {
		EXPECT_STREQ(t.calls[i].name, names[i]);
		EXPECT_TRUE(t.calls[i].ndr_push && t.calls[i].ndr_pull && t.calls[i].ndr_print);
		EXPECT_EQ(t.calls[i].in_pipes.num_pipes + t.calls[i].out_pipes.num_pipes, 0u);
	}
	EXPECT_EQ(t.calls[11].name, nullptr);
	EXPECT_EQ(t.calls[11].ndr_push, nullptr);

	struct GUID uuid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("d049b186-814f-11d1-9a3c-00c04fc9b232", &uuid)));
	EXPECT_TRUE(GUID_equal(&t.syntax_id.uuid, &uuid));
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	EXPECT_EQ(ndr_table_by_name("FRSAPI"), &t);
	EXPECT_EQ(ndr_table_by_uuid(&uuid), &t);
	EXPECT_EQ(ndr_table_by_syntax(&t.syntax_id), &t);
}

struct Vector {
	const char *what;
	uint32_t opnum;
	int half;
	std::string prime; // the request that comes before a reply
	std::string bytes;
	size_t length;
};

const std::string path_req = "00000200 03000000 00000000 03000000 6100 6200 0000 0000 01000000";

const Vector vectors[] = {
        {"placeholder request is empty", 0, NDR_IN, "", "", 0},
        {"placeholder reply is empty", 6, NDR_OUT, "", "", 0},
        {"SetDsPollingIntervalW", 4, NDR_IN, "", "01000000 02000000 03000000", 12},
        {"SetDsPollingIntervalW reply", 4, NDR_OUT, "01000000 02000000 03000000", "05000000", 4},
        {"GetDsPollingIntervalW has no in side", 5, NDR_IN, "", "", 0},
        {"GetDsPollingIntervalW reply", 5, NDR_OUT, "", "01000000 02000000 03000000 00000000", 16},
        {"InfoW 65536, no info", 7, NDR_IN, "", "00000100 00000000", 8},
        {"InfoW with info", 7, NDR_IN, "", "0a000000 00000200 " + info("34000000", "aabbccdd"), 60},
        {"InfoW reply", 7, NDR_OUT, "0a000000 00000000", "00000200 " + info("31000000", "ee") + " 000000 00000000", 60},
        {"InfoW empty reply", 7, NDR_OUT, "0a000000 00000000", "00000000 15000000", 8},
        {"IsPathReplicated, type 1", 8, NDR_IN, "", path_req, 28},
        {"IsPathReplicated NULL path", 8, NDR_IN, "", "00000000 02000000", 8},
        {"IsPathReplicated reply", 8, NDR_OUT, path_req, std::string("01000000 00000000 01000000 ") + G + "00000000",
         32},
        {"WriterCommand thaw", 9, NDR_IN, "", "02000000", 4},
        {"ForceReplication all NULL", 10, NDR_IN, "", "00000000 00000000 00000000 00000000", 16},
        {"ForceReplication", 10, NDR_IN, "",
         std::string("00000200 ") + G + "04000200 " + G +
                 "08000200 02000000 00000000 02000000 7800 0000 0c000200 01000000 00000000 01000000 0000",
         78},
};

void PrintTo(const Vector &v, std::ostream *os)
{
	*os << v.what;
}

class FrsapiVector : public ::testing::TestWithParam<Vector> {};

TEST_P(FrsapiVector, PullsAndPushesBack)
{
	const Vector &v = GetParam();
	Bytes bytes = hex(v.bytes.c_str());
	ASSERT_EQ(bytes.size(), v.length) << v.what;
	Bytes prime = hex(v.prime.c_str());
	calls.expect_round_trip(v.opnum, v.half, v.half == NDR_OUT ? &prime : nullptr, bytes);
	if (v.half == NDR_OUT) {
		EXPECT_GT(calls.alloc_failures(v.opnum, &prime, bytes, true), 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(All, FrsapiVector, ::testing::ValuesIn(vectors));

TEST(FrsapiInfo, BlobIsPaddedToLengthMinusOffset)
{
	Mem mem;
	uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	struct frsapi_Info in = {};
	in.length = 100;
	in.offset = 48;
	in.blob_len = 7;
	in.blob = data_blob_const(ten, sizeof(ten));
	enum ndr_err_code err;
	Bytes b = push(mem.ctx, ndr_push_frsapi_Info, &in, 0, &err);
	ASSERT_EQ(err, NDR_ERR_SUCCESS);
	ASSERT_EQ(b.size(), 100u);
	EXPECT_EQ(memcmp(b.data() + 48, ten, 10), 0);
	for (size_t i = 58; i < 100; i++) {
		EXPECT_EQ(b[i], 0) << i;
	}

	struct frsapi_Info out;
	ASSERT_EQ(pull(mem.ctx, ndr_pull_frsapi_Info, b, &out), NDR_ERR_SUCCESS);
	EXPECT_EQ(out.blob.length, 52u);
	EXPECT_EQ(out.blob_len, 7u);
	EXPECT_EQ(memcmp(out.blob.data, ten, 10), 0);

	// length equal to offset: the header alone, and no room for a blob
	in.length = 48;
	in.blob = data_blob_null;
	EXPECT_EQ(push(mem.ctx, ndr_push_frsapi_Info, &in, 0, &err).size(), 48u);
	EXPECT_EQ(err, NDR_ERR_SUCCESS);
	in.blob = data_blob_const(ten, 1);
	push(mem.ctx, ndr_push_frsapi_Info, &in, 0, &err);
	EXPECT_EQ(err, NDR_ERR_SUBCONTEXT);
}

// An offset past the length is a negative size: refused both ways rather
// than letting the blob run to wherever the input ends.
TEST(FrsapiInfo, OffsetPastLengthIsRefused)
{
	Mem mem;
	struct frsapi_Info in = {};
	enum ndr_err_code err;
	// the second wraps in 32 bits to a plausible megabyte
	for (auto [length, offset] : {std::pair<uint32_t, uint32_t>{40, 48}, {0, 0xFFF00000}}) {
		in.length = length;
		in.offset = offset;
		EXPECT_TRUE(push(mem.ctx, ndr_push_frsapi_Info, &in, 0, &err).empty()) << offset;
		EXPECT_EQ(err, NDR_ERR_RANGE) << offset;
	}
	struct frsapi_Info out;
	EXPECT_EQ(pull(mem.ctx, ndr_pull_frsapi_Info, hex(info("28000000", "aabb").c_str()), &out), NDR_ERR_RANGE);
}

struct Refusal {
	const char *what;
	uint32_t opnum;
	int half;
	std::string prime;
	std::string bytes;
	enum ndr_err_code err;
};

const Refusal refusals[] = {
        {"InfoW length 65537", 7, NDR_IN, "", "01000100 00000000", NDR_ERR_RANGE},
        {"InfoW blob past the input", 7, NDR_IN, "", "0a000000 00000200 " + info("40000000", "aabbccdd"),
         NDR_ERR_BUFSIZE},
        {"InfoW reply header cut short", 7, NDR_OUT, "0a000000 00000000", "00000200 34000000 0102", NDR_ERR_BUFSIZE},
        {"IsPathReplicated reply without status", 8, NDR_OUT, path_req, std::string("01000000 00000000 01000000 ") + G,
         NDR_ERR_BUFSIZE},
};

void PrintTo(const Refusal &v, std::ostream *os)
{
	*os << v.what;
}

class FrsapiRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(FrsapiRefusal, FailsWithItsCode)
{
	const Refusal &v = GetParam();
	for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
		Mem mem;
		void *r = calls.record(mem.ctx, v.opnum);
		if (!v.prime.empty()) {
			ASSERT_EQ(calls.pull(mem.ctx, v.opnum, NDR_IN, hex(v.prime.c_str()), r, ref_alloc),
			          NDR_ERR_SUCCESS);
		}
		EXPECT_EQ(calls.pull(mem.ctx, v.opnum, v.half, hex(v.bytes.c_str()), r, ref_alloc), v.err) << v.what;
	}
}

INSTANTIATE_TEST_SUITE_P(All, FrsapiRefusal, ::testing::ValuesIn(refusals));

TEST(FrsapiCalls, FlagsRefPointersAndSeparateInfo)
{
	Mem mem;
	enum ndr_err_code err;
	for (uint32_t op : {0u, 4u, 7u}) {
		void *r = calls.record(mem.ctx, op);
		calls.push(mem.ctx, op, NDR_IN | 0x80, r, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS) << op;
		EXPECT_EQ(calls.pull(mem.ctx, op, NDR_OUT | 0x1000, Bytes{}, r), NDR_ERR_FLAGS) << op;
	}

	struct frsapi_GetDsPollingIntervalW g = {};
	calls.push(mem.ctx, 5, NDR_OUT, &g, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);

	// the request's info stays on the in side; the out side starts empty
	struct frsapi_InfoW w = {};
	ASSERT_EQ(
	        calls.pull(mem.ctx, 7, NDR_IN, hex(("0a000000 00000200 " + info("34000000", "aabbccdd")).c_str()), &w),
	        NDR_ERR_SUCCESS);
	ASSERT_NE(w.in.info, nullptr);
	EXPECT_EQ(w.in.info->blob.length, 4u);
	EXPECT_EQ(w.out.info, nullptr);
}

TEST(FrsapiPrint, UnknownEnumByNumberAndEmptyPlaceholders)
{
	Mem mem;
	struct frsapi_IsPathReplicated p = {};
	ASSERT_EQ(calls.pull(mem.ctx, 8, NDR_IN, hex(path_req.c_str()), &p), NDR_ERR_SUCCESS);
	EXPECT_STREQ(p.in.path, "ab");
	std::string s = calls.print(mem.ctx, 8, NDR_IN, &p);
	EXPECT_NE(s.find("replica_set_type         : UNKNOWN_ENUM_VALUE (1)"), std::string::npos) << s;

	void *v = calls.record(mem.ctx, 0);
	EXPECT_EQ(calls.print(mem.ctx, 0, NDR_IN | NDR_OUT, v),
	          "    FRSAPI_VERIFY_PROMOTION: struct FRSAPI_VERIFY_PROMOTION\n"
	          "        in: struct FRSAPI_VERIFY_PROMOTION\n"
	          "        out: struct FRSAPI_VERIFY_PROMOTION\n");
}

} // namespace
