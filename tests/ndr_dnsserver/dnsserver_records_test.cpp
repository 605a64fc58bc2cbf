// Counted names, record bodies, records, nodes and the node list of the DNS
// server management interface.
#include "ndr_dnsserver/dnsserver_util.h"

#include "common/ndr_alloc_fail.h"
#include "ndr/typed_fn.h"

#include <cstring>

using namespace dnssrv_test;

namespace {

struct DNS_RPC_RECORD rec(enum dns_record_type type)
{
	struct DNS_RPC_RECORD r;
	memset(&r, 0, sizeof(r));
	r.wType = type;
	r.dwTtlSeconds = 0x384;
	return r;
}

// the 24-byte header of rec() for a data length and type
std::string header(uint16_t length, uint16_t type)
{
	char h[64];
	snprintf(h, sizeof(h),
	         "%02x%02x%02x%02x000000000000000084030000"
	         "0000000000000000",
	         length & 0xff, length >> 8, type & 0xff, type >> 8);
	return h;
}

TEST(DnssrvName, CountedNames)
{
	Mem m;
	std::string n255(255, 'x');
	struct Case {
		const char *what;
		const char *str;
		uint8_t stored_len;
		std::string wire;
	} cases[] = {
	        {"empty", "", 0, "00"},
	        {"stored length ignored", "abc", 7, "03616263"},
	        {"255 bytes", n255.c_str(), 0, "ff" + hex((const uint8_t *)n255.data(), 255)},
	};
	for (const Case &c : cases) {
		struct DNS_RPC_NAME n = {c.stored_len, c.str};
		EXPECT_EQ((push_hex<ndr_push_DNS_RPC_NAME>(m.ctx, &n)), c.wire) << c.what;
		EXPECT_EQ(ndr_size_DNS_RPC_NAME(&n, 0), c.wire.size() / 2) << c.what;
		struct DNS_RPC_NAME back = {};
		uint32_t left = 1;
		ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_NAME>(m.ctx, c.wire, &back, -1, &left), NDR_ERR_SUCCESS) << c.what;
		EXPECT_STREQ(back.str, c.str) << c.what;
		EXPECT_EQ(left, 0u) << c.what;
	}

	// a 256th byte cannot be counted: refused, not wrapped to 0
	std::string n256(256, 'x');
	struct DNS_RPC_NAME big = {0, n256.c_str()};
	enum ndr_err_code err;
	EXPECT_EQ((push_hex<ndr_push_DNS_RPC_NAME>(m.ctx, &big, &err)), "");
	EXPECT_EQ(err, NDR_ERR_BUFSIZE);

	// a NUL inside a counted name would come back shorter than sent:
	// refused on pull, as is a count past the end
	struct DNS_RPC_NAME nul = {};
	EXPECT_EQ(pull_hex<ndr_pull_DNS_RPC_NAME>(m.ctx, "056f00740068", &nul), NDR_ERR_STRING);
	EXPECT_EQ(pull_hex<ndr_pull_DNS_RPC_NAME>(m.ctx, "056f74", &nul), NDR_ERR_BUFSIZE);

	// two names in a row at an odd offset: no padding between them
	struct DNS_RPC_RECORD_SOA soa = {1, 2, 3, 4, 5, {0, "a"}, {0, "bc"}};
	struct ndr_push *p = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_uint8(p, NDR_SCALARS, 0xee), NDR_ERR_SUCCESS);
	p->flags |= NDR_FLAG_NOALIGN;
	ASSERT_EQ(ndr_push_DNS_RPC_RECORD_SOA(p, NDR_SCALARS, &soa), NDR_ERR_SUCCESS);
	EXPECT_EQ(hex(p->data, p->offset), "ee"
	                                   "0100000002000000030000000400000005000000"
	                                   "0161"
	                                   "026263");

	// a name past the end of the data
	struct DNS_RPC_NAME back = {};
	EXPECT_EQ(pull_hex<ndr_pull_DNS_RPC_NAME>(m.ctx, "0561", &back), NDR_ERR_BUFSIZE);
}

TEST(DnssrvRecord, DataArms)
{
	struct DNS_RPC_NAME txt[3] = {{0, "a"}, {0, "bc"}, {0, ""}};
	struct Case {
		const char *what;
		struct DNS_RPC_RECORD r;
		const char *data;
	} cases[] = {
	        {"A in network order", rec(DNS_TYPE_A), "0a010203"},
	        {"AAAA", rec(DNS_TYPE_AAAA), "20010db8000000000000000000000001"},
	        {"tombstone", rec(DNS_TYPE_TOMBSTONE), "0807060504030201"},
	        {"MX packed", rec(DNS_TYPE_MX), "0a00026d78"},
	        {"TXT", rec(DNS_TYPE_TXT), "016102626300"},
	        {"SOA", rec(DNS_TYPE_SOA), "0100000002000000030000000400000005000000016e0161"},
	        {"SRV", rec(DNS_TYPE_SRV), "0100020058010168"},
	        {"CNAME", rec(DNS_TYPE_CNAME), "03612e62"},
	        {"DNAME shares the name arm", rec(DNS_TYPE_DNAME), "0178"},
	        {"PTR", rec(DNS_TYPE_PTR), "0170"},
	};
	cases[0].r.data.ipv4 = "10.1.2.3";
	cases[1].r.data.ipv6 = "2001:db8::1";
	cases[2].r.data.timestamp = 0x0102030405060708ull;
	cases[3].r.data.mx = {10, {0, "mx"}};
	cases[4].r.data.txt = {3, txt};
	cases[5].r.data.soa = {1, 2, 3, 4, 5, {0, "n"}, {0, "a"}};
	cases[6].r.data.srv = {1, 2, 0x158, {0, "h"}};
	cases[7].r.data.name = {0, "a.b"};
	cases[8].r.data.name = {0, "x"};
	cases[9].r.data.ptr = {0, "p"};
	for (auto &c : cases) {
		Mem m;
		c.r.wDataLength = 999; // always computed
		std::string want = header((uint16_t)(strlen(c.data) / 2), c.r.wType) + c.data;
		std::string got = push_hex<ndr_push_DNS_RPC_RECORD>(m.ctx, &c.r);
		EXPECT_EQ(got, want) << c.what;
		struct DNS_RPC_RECORD back;
		memset(&back, 0, sizeof(back));
		uint32_t left = 1;
		ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORD>(m.ctx, want, &back, -1, &left), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(left, 0u) << c.what;
		EXPECT_EQ(back.wDataLength, strlen(c.data) / 2) << c.what;
		EXPECT_EQ((push_hex<ndr_push_DNS_RPC_RECORD>(m.ctx, &back)), want) << c.what;
	}
	Mem m;
	struct DNS_RPC_RECORD back;
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORD>(m.ctx, header(6, DNS_TYPE_TXT) + "016102626300", &back),
	          NDR_ERR_SUCCESS);
	ASSERT_EQ(back.data.txt.count, 3);
	EXPECT_STREQ(back.data.txt.str[1].str, "bc");
	EXPECT_STREQ(back.data.txt.str[2].str, "");
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORD>(m.ctx, header(0, DNS_TYPE_TXT), &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.data.txt.count, 0);
}

TEST(DnssrvRecord, WhatPullKeepsAndRefuses)
{
	Mem m;
	struct DNS_RPC_RECORD r;
	uint32_t left = 0;
	// the data length decides where the record ends, whatever the arm reads
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORD>(m.ctx,
	                                            header(8, DNS_TYPE_A) + "0a010203ffffffff"
	                                                                    "aa",
	                                            &r, -1, &left),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(r.data.ipv4, "10.1.2.3");
	EXPECT_EQ(left, 1u);
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORD>(m.ctx,
	                                            header(5, DNS_TYPE_HINFO) + "0278380173"
	                                                                        "bb",
	                                            &r, -1, &left),
	          NDR_ERR_SUCCESS);
	EXPECT_STREQ(r.data.hinfo.str, "x8");
	EXPECT_EQ(left, 1u);

	struct Case {
		const char *what;
		std::string wire;
		enum ndr_err_code err;
	} cases[] = {
	        {"A of 2 bytes", header(2, DNS_TYPE_A) + "0a01", NDR_ERR_BUFSIZE},
	        {"length past the end", header(9, DNS_TYPE_A) + "0a010203", NDR_ERR_BUFSIZE},
	        {"name past its data", header(2, DNS_TYPE_NS) + "0561", NDR_ERR_BUFSIZE},
	        {"WKS", header(0, DNS_TYPE_WKS), NDR_ERR_BAD_SWITCH},
	        {"RP", header(0, DNS_TYPE_RP), NDR_ERR_BAD_SWITCH},
	        {"WINS", header(0, DNS_TYPE_WINS), NDR_ERR_BAD_SWITCH},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORD>(m.ctx, c.wire, &r), c.err) << c.what;
	}
	for (auto t : {DNS_TYPE_WKS, DNS_TYPE_RP, DNS_TYPE_WINS}) {
		struct DNS_RPC_RECORD bad = rec(t);
		enum ndr_err_code err;
		LogCapture log;
		push_hex<ndr_push_DNS_RPC_RECORD>(m.ctx, &bad, &err);
		EXPECT_EQ(err, NDR_ERR_BAD_SWITCH) << t;
		EXPECT_TRUE(log.has("Bad switch value")) << log.text;
	}

	// 256 names cannot be counted in 8 bits
	std::string many = header(256, DNS_TYPE_TXT) + zeros(256);
	EXPECT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORD>(m.ctx, many, &r), NDR_ERR_RANGE);
}

TEST(DnssrvRecord, BufferCountsTheDataOnly)
{
	Mem m;
	struct DNS_RPC_RECORD_BUF b;
	memset(&b, 0, sizeof(b));
	b.rec = rec(DNS_TYPE_A);
	b.rec.data.ipv4 = "10.1.2.3";
	const std::string want = "04000000" + header(4, 1) + "0a010203";
	EXPECT_EQ((push_hex<ndr_push_DNS_RPC_RECORD_BUF>(m.ctx, &b)), want);
	// out of memory anywhere: an error, never a record with a wrong length
	for (long n = 1; n < 40; n++) {
		enum ndr_err_code err = NDR_ERR_SUCCESS;
		std::string got;
		{
			korvi::test::AllocFailGuard fail(n);
			struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
			if (ndr == nullptr) {
				continue;
			}
			err = ndr_push_DNS_RPC_RECORD_BUF(ndr, NDR_SCALARS, &b);
			if (err == NDR_ERR_SUCCESS) {
				got = hex(ndr->data, ndr->offset);
			}
		}
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(got, want) << n;
		}
	}
}

TEST(DnssrvRecord, NodesAndTheirLengths)
{
	Mem m;
	struct DNS_RPC_RECORD a = rec(DNS_TYPE_A);
	a.data.ipv4 = "10.1.2.3";
	struct Case {
		const char *name;
		uint16_t records;
		uint16_t wlength;
		size_t size;
	} cases[] = {
	        {"", 0, 16, 13},
	        {"abc", 0, 16, 16},
	        {"abcd", 0, 20, 17},
	        {"abcd", 1, 20, 48},
	};
	for (const Case &c : cases) {
		struct DNS_RPC_RECORDS n;
		memset(&n, 0, sizeof(n));
		n.wLength = 1; // computed
		n.wRecordCount = c.records;
		n.dnsNodeName.str = c.name;
		n.records = &a;
		std::string got = push_hex<ndr_push_DNS_RPC_RECORDS>(m.ctx, &n);
		EXPECT_EQ(got.size() / 2, c.size) << c.name;
		EXPECT_EQ(ndr_size_DNS_RPC_RECORDS(&n, 0), c.size) << c.name;
		EXPECT_EQ(got.substr(0, 4), hex((const uint8_t *)&c.wlength, 2)) << c.name;
		struct DNS_RPC_RECORDS back;
		ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORDS>(m.ctx, got, &back), NDR_ERR_SUCCESS) << c.name;
		EXPECT_EQ(back.wLength, c.wlength) << c.name;
		if (c.records) {
			EXPECT_STREQ(back.records[0].data.ipv4, "10.1.2.3");
		}
	}
}

TEST(DnssrvRecord, NodeListRunsToTheEndOfItsData)
{
	Mem m;
	struct DNS_RPC_RECORDS nodes[2];
	memset(nodes, 0, sizeof(nodes));
	nodes[0].dnsNodeName.str = "";
	nodes[1].dnsNodeName.str = "ab";
	struct DNS_RPC_RECORDS_ARRAY arr = {2, nodes};
	// each node padded to 4: 13 + 3, then 15 + 1
	const std::string wire = std::string("1000"
	                                     "0000"
	                                     "00000000"
	                                     "00000000"
	                                     "00"
	                                     "000000") +
	                         "1000"
	                         "0000"
	                         "00000000"
	                         "00000000"
	                         "026162"
	                         "00";
	ASSERT_EQ(wire.size(), 64u);
	EXPECT_EQ((push_hex<ndr_push_DNS_RPC_RECORDS_ARRAY>(m.ctx, &arr)), wire);
	EXPECT_EQ(ndr_size_DNS_RPC_RECORDS_ARRAY(&arr, 0), 32u);
	char *text = ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_DNS_RPC_RECORDS_ARRAY>, "a", &arr);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(strstr(text, "a: struct DNS_RPC_RECORDS_ARRAY\n"
	                       "        count                    : 0x00000002 (2)\n"
	                       "        rec: ARRAY(2)\n"
	                       "            rec: struct DNS_RPC_RECORDS\n"),
	          nullptr)
	        << text;

	struct Case {
		const char *what;
		std::string wire;
		enum ndr_err_code err;
		uint32_t count;
	} cases[] = {
	        {"two nodes", wire, NDR_ERR_SUCCESS, 2},
	        {"empty", "", NDR_ERR_SUCCESS, 0},
	        {"padding read as empty nodes", zeros(32), NDR_ERR_SUCCESS, 2},
	        {"last node unpadded", wire.substr(0, 62), NDR_ERR_BUFSIZE, 0},
	        {"a remainder too short for a node", wire + zeros(4), NDR_ERR_BUFSIZE, 0},
	};
	for (const Case &c : cases) {
		struct DNS_RPC_RECORDS_ARRAY back = {};
		EXPECT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORDS_ARRAY>(m.ctx, c.wire, &back), c.err) << c.what;
		if (c.err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(back.count, c.count) << c.what;
		}
	}
	struct DNS_RPC_RECORDS_ARRAY back = {};
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORDS_ARRAY>(m.ctx, wire, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.rec[1].dnsNodeName.str, "ab");
}

TEST(DnssrvRecord, ManyNodesPullInLinearTime)
{
	// 20000 empty nodes: the list grows geometrically
	Mem m;
	std::string wire;
	for (int i = 0; i < 20000; i++) {
		wire += "10000000000000000000000000000000";
	}
	struct DNS_RPC_RECORDS_ARRAY back = {};
	ASSERT_EQ(pull_hex<ndr_pull_DNS_RPC_RECORDS_ARRAY>(m.ctx, wire, &back), NDR_ERR_SUCCESS);
	EXPECT_EQ(back.count, 20000u);
}

TEST(DnssrvRecord, PullsFailCleanlyWhenMemoryRunsOut)
{
	std::string node = "2c000100000000000000000003616263" + header(4, 1) + "0a010203";
	std::string txt = header(6, DNS_TYPE_TXT) + "016102626300";
	auto blob_of = [](const std::string &h) {
		static std::vector<std::vector<uint8_t>> keep;
		keep.push_back(unhex(h));
		return DATA_BLOB{keep.back().data(), keep.back().size()};
	};
	DATA_BLOB nodes = blob_of(node + node);
	DATA_BLOB txtb = blob_of(txt);
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          struct DNS_RPC_RECORDS_ARRAY a;
		          return korvi::test::pull_scratch(mem, nodes, &a, ndr_pull_DNS_RPC_RECORDS_ARRAY);
	          }),
	          2u);
	EXPECT_GT(korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		          struct DNS_RPC_RECORD r;
		          return korvi::test::pull_scratch(mem, txtb, &r, ndr_pull_DNS_RPC_RECORD);
	          }),
	          1u);
}

} // namespace
