// The metadata search calls through their table rows: the wire layouts
// both ways, the share strings' fixed size of 1025, the blob's size and
// length checks, and allocation failures over the pulls.
#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_mdssvc.h>

#include <string>

using namespace ndrgen_test;

namespace {

const NdrCalls calls(&ndr_table_mdssvc);

const std::string kHandle = "00000000"
                            "045d888aeb1cc9119fe808002b104860";

// a share string: size 1025, offset 0, length, the bytes, zero padding
std::string share(const std::string &hexbytes, uint32_t length, uint32_t size = 1025, bool pad = true)
{
	char head[25];
	snprintf(head, sizeof(head),
	         "%02x%02x0000"
	         "00000000"
	         "%02x%02x0000",
	         size & 0xff, size >> 8, length & 0xff, length >> 8);
	std::string s = std::string(head) + hexbytes;
	while (pad && s.size() % 8) {
		s += "00";
	}
	return s;
}

struct Vector {
	const char *what;
	uint32_t opnum;
	int half;
	std::string hex;
};

} // namespace

TEST(Mdssvc, WireVectorsRoundTrip)
{
	const Vector vectors[] = {
	        {"open request", NDR_MDSSVC_OPEN, NDR_IN,
	         "01000000"
	         "02000000"
	         "03000000" +
	                 share("2f7300", 3) + share("00", 1, 1025, false)},
	        {"open reply", NDR_MDSSVC_OPEN, NDR_OUT,
	         "01000000"
	         "02000000"
	         "03000000" +
	                 share("2f732f7400", 5) + kHandle},
	        {"unknown1 request", NDR_MDSSVC_UNKNOWN1, NDR_IN,
	         kHandle + "01000000"
	                   "02000000"
	                   "03000000"
	                   "04000000"
	                   "e8030000"
	                   "e9030000"},
	        {"unknown1 reply", NDR_MDSSVC_UNKNOWN1, NDR_OUT,
	         "00000000"
	         "06000000"
	         "07000000"},
	        {"close request", NDR_MDSSVC_CLOSE, NDR_IN,
	         kHandle + "01000000"
	                   "02000000"
	                   "03000000"
	                   "04000000"},
	        {"close reply", NDR_MDSSVC_CLOSE, NDR_OUT, kHandle + "00000000"},
	        {"cmd request without blob", NDR_MDSSVC_CMD, NDR_IN,
	         kHandle + "01000000"
	                   "02000000"
	                   "03000000"
	                   "04000000"
	                   "05000000"
	                   "00000000"
	                   "10000000"
	                   "00000000"
	                   "06000000"
	                   "00000400"
	                   "07000000"
	                   "00000400"
	                   "08000000"
	                   "09000000"},
	        // size 8, length 3: three bytes travel
	        {"cmd request with blob", NDR_MDSSVC_CMD, NDR_IN,
	         kHandle + "01000000"
	                   "02000000"
	                   "03000000"
	                   "04000000"
	                   "05000000"
	                   "03000000"
	                   "08000000"
	                   "00000200"
	                   "08000000"
	                   "00000000"
	                   "03000000"
	                   "61626300"
	                   "06000000"
	                   "00000400"
	                   "07000000"
	                   "00000400"
	                   "08000000"
	                   "09000000"},
	        {"cmd reply empty blob", NDR_MDSSVC_CMD, NDR_OUT,
	         "00000000"
	         "00000000"
	         "00000000"
	         "00000200"
	         "00000000"
	         "00000000"
	         "00000000"
	         "0b000000"},
	};
	for (const Vector &v : vectors) {
		SCOPED_TRACE(v.what);
		calls.expect_round_trip(v.opnum, v.half, nullptr, hex(v.hex.c_str()));
	}
	// each reply after the request that primes it
	for (auto [req, rep] : {std::pair{0, 1}, {2, 3}, {4, 5}, {7, 8}}) {
		SCOPED_TRACE(vectors[rep].what);
		Bytes prime = hex(vectors[req].hex.c_str());
		EXPECT_GT(calls.alloc_failures(vectors[rep].opnum, &prime, hex(vectors[rep].hex.c_str()), true), 0u);
	}

	Mem mem;
	auto *r = (struct mdssvc_cmd *)calls.record(mem.ctx, NDR_MDSSVC_CMD);
	ASSERT_EQ(calls.pull(mem.ctx, NDR_MDSSVC_CMD, NDR_IN, hex(vectors[7].hex.c_str()), r), NDR_ERR_SUCCESS);
	EXPECT_EQ(r->in.request_blob.size, 8u);
	EXPECT_EQ(std::string((const char *)r->in.request_blob.spotlight_blob, 3), "abc");
	ASSERT_EQ(calls.pull(mem.ctx, NDR_MDSSVC_CMD, NDR_IN, hex(vectors[6].hex.c_str()), r), NDR_ERR_SUCCESS);
	EXPECT_EQ(r->in.request_blob.spotlight_blob, nullptr);
	EXPECT_EQ(r->in.request_blob.size, 16u);
	auto *o = (struct mdssvc_open *)calls.record(mem.ctx, NDR_MDSSVC_OPEN);
	ASSERT_EQ(calls.pull(mem.ctx, NDR_MDSSVC_OPEN, NDR_IN, hex(vectors[0].hex.c_str()), o, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(o->in.share_mount_path, "/s");
	EXPECT_STREQ(o->in.share_name, "");
	std::string text = calls.print(mem.ctx, NDR_MDSSVC_OPEN, NDR_IN, o);
	EXPECT_NE(text.find("share_mount_path         : '/s'"), std::string::npos) << text;
}

TEST(Mdssvc, BadMessagesFail)
{
	std::string name1024(2048, '6'), name1025(2050, '6');
	const Vector cases[] = {
	        {"size below length", NDR_MDSSVC_OPEN, NDR_IN,
	         "01000000"
	         "02000000"
	         "03000000" +
	                 share("2f7300", 3, 2) + share("00", 1, 1025, false)},
	        {"size not 1025", NDR_MDSSVC_OPEN, NDR_IN,
	         "01000000"
	         "02000000"
	         "03000000" +
	                 share("2f7300", 3) + share("00", 1, 900, false)},
	        {"no terminator", NDR_MDSSVC_OPEN, NDR_IN,
	         "01000000"
	         "02000000"
	         "03000000" +
	                 share("2f7378", 3) + share("00", 1, 1025, false)},
	        {"over-long reply path", NDR_MDSSVC_OPEN, NDR_OUT,
	         "01000000"
	         "02000000"
	         "03000000" +
	                 share(name1025 + "00", 1026) + kHandle},
	        {"blob size differs", NDR_MDSSVC_CMD, NDR_OUT,
	         "00000000"
	         "03000000"
	         "10000000"
	         "00000200"
	         "08000000"
	         "00000000"
	         "03000000"
	         "61626300"
	         "0b000000"},
	        {"blob size below length", NDR_MDSSVC_CMD, NDR_OUT,
	         "00000000"
	         "03000000"
	         "02000000"
	         "00000200"
	         "02000000"
	         "00000000"
	         "03000000"
	         "61626300"
	         "0b000000"},
	};
	const enum ndr_err_code want[] = {NDR_ERR_ARRAY_SIZE, NDR_ERR_ARRAY_SIZE, NDR_ERR_ARRAY_SIZE,
	                                  NDR_ERR_ARRAY_SIZE, NDR_ERR_ARRAY_SIZE, NDR_ERR_ARRAY_SIZE};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		Mem mem;
		void *r = calls.record(mem.ctx, cases[i].opnum);
		struct ndr_pull *ndr = pull_over(mem.ctx, hex(cases[i].hex.c_str()), NDR_FLAG_REF_ALLOC);
		EXPECT_EQ(calls.row(cases[i].opnum)->ndr_pull(ndr, cases[i].half, r), want[i]) << cases[i].what;
	}
	// 1024 bytes before the terminator is the longest path
	Mem mem;
	std::string ok = "01000000"
	                 "02000000"
	                 "03000000" +
	                 share(name1024 + "00", 1025) + kHandle;
	void *r = calls.record(mem.ctx, NDR_MDSSVC_OPEN);
	EXPECT_EQ(calls.pull(mem.ctx, NDR_MDSSVC_OPEN, NDR_OUT, hex(ok.c_str()), r, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);

	// a NULL in-and-out pointer writes nothing
	uint32_t one = 1;
	struct mdssvc_open o = {};
	o.in.device_id = &one;
	o.in.unkn3 = &one;
	o.in.share_mount_path = "/s";
	o.in.share_name = "";
	enum ndr_err_code err;
	Bytes b = calls.push(mem.ctx, NDR_MDSSVC_OPEN, NDR_IN, &o, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
}
