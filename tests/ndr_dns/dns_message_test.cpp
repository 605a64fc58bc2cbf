// DNS messages: header, questions, resource records and their data, the
// TSIG variables, and what a hostile message may not do.
#include "common/cpu_clock.h"
#include "common/log_capture.h"
#include "common/hex.h"
#include "common/ndr_alloc_fail.h"
#include "common/ndr_fixture.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_dns.h>
#include <korvi/ndr_dns.h>

#include <chrono>
#include <string>
#include <vector>

#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::Mem;
using korvi::test::unhex;

namespace {

constexpr auto push_packet = korvi::ndr::push_fn<ndr_push_dns_name_packet>;
constexpr auto pull_packet = korvi::ndr::pull_fn<ndr_pull_dns_name_packet>;

std::string push_hex(HPOOL_CTX *mem, const struct dns_name_packet *p, enum ndr_err_code want = NDR_ERR_SUCCESS)
{
	DATA_BLOB out = {};
	EXPECT_EQ(ndr_push_struct_blob(&out, mem, p, push_packet), want);
	return hex(out.data, out.length);
}

enum ndr_err_code pull_hex(HPOOL_CTX *mem, const std::string &h, struct dns_name_packet *p)
{
	auto b = unhex(h);
	void *copy = hpool_memdup(mem, b.data(), b.size());
	DATA_BLOB blob = {(uint8_t *)copy, b.size()};
	*p = {};
	return ndr_pull_struct_blob(&blob, mem, p, pull_packet);
}

struct dns_res_rec rr(const char *name, enum dns_qtype type, uint32_t ttl = 300)
{
	struct dns_res_rec r = {};
	r.name = name;
	r.rr_type = type;
	r.rr_class = DNS_QCLASS_IN;
	r.ttl = ttl;
	r.length = 1; // "has data"; the real length is computed
	return r;
}

const char *header_1q = "123401000001000000000000";

TEST(DnsMessage, QueryVectorAndCompressedSecondQuestion)
{
	Mem mem;
	struct dns_name_question q[2] = {{"ab.c", DNS_QTYPE_A, DNS_QCLASS_IN}, {"ab.c", DNS_QTYPE_AAAA, DNS_QCLASS_IN}};
	struct dns_name_packet p = {};
	p.id = 0x1234;
	p.operation = DNS_FLAG_RECURSION_DESIRED;
	p.qdcount = 1;
	p.questions = q;
	// the caller's flags do not matter: a message is big-endian and unpadded
	EXPECT_EQ(push_hex(mem.ctx, &p), std::string(header_1q) + "02616201630000010001");
	p.qdcount = 2;
	EXPECT_EQ(push_hex(mem.ctx, &p), "123401000002000000000000"
	                                 "02616201630000010001"
	                                 "c00c001c0001");

	struct dns_name_packet back = {};
	ASSERT_EQ(pull_hex(mem.ctx, push_hex(mem.ctx, &p), &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.qdcount, 2);
	EXPECT_STREQ(back.questions[1].name, "ab.c");
	EXPECT_EQ(back.questions[1].question_type, DNS_QTYPE_AAAA);
	EXPECT_EQ(back.operation, DNS_FLAG_RECURSION_DESIRED);
}

TEST(DnsMessage, RecordDataArms)
{
	Mem mem;
	const char *txt[] = {"hi", ""};
	uint8_t mac[3] = {1, 2, 3};
	struct {
		const char *what;
		struct dns_res_rec r;
		const char *rdata; // hex of RDLENGTH and RDATA
	} cases[] = {
	        {"A", rr("h.z", DNS_QTYPE_A), "0004c0000201"},
	        {"AAAA", rr("h.z", DNS_QTYPE_AAAA), "001020010db8000000000000000000000001"},
	        {"CNAME onto the owner", rr("h.z", DNS_QTYPE_CNAME), "0002c00c"},
	        {"MX", rr("h.z", DNS_QTYPE_MX), "0006000a016dc00e"},
	        {"SRV", rr("h.z", DNS_QTYPE_SRV), "00080001000201bbc00c"},
	        {"TXT", rr("h.z", DNS_QTYPE_TXT),
	         "0004026869"
	         "00"},
	        {"SOA", rr("h.z", DNS_QTYPE_SOA),
	         "0018"
	         "c00e"
	         "c00c"
	         "00000001000000020000000300000004"
	         "00000005"},
	        {"TSIG in full", rr("h.z", DNS_QTYPE_TSIG),
	         "0018"
	         "0161017a00"
	         "0000"
	         "00000001"
	         "012c"
	         "0003010203"
	         "1234"
	         "0000"
	         "0000"},
	        {"RDLENGTH 0", rr("h.z", DNS_QTYPE_A), "0000"},
	};
	cases[0].r.rdata.ipv4_record = "192.0.2.1";
	cases[1].r.rdata.ipv6_record = "2001:db8::1";
	cases[2].r.rdata.cname_record = "h.z";
	cases[3].r.rdata.mx_record = {10, "m.z"};
	cases[4].r.rdata.srv_record = {1, 2, 443, "h.z"};
	cases[5].r.rdata.txt_record.txt = {2, txt};
	cases[6].r.rdata.soa_record = {"z", "h.z", 1, 2, 3, 4, 5};
	cases[7].r.rdata.tsig_record = {"a.z", 0, 1, 300, 3, mac, 0x1234, 0, 0, nullptr};
	cases[8].r.length = 0;
	for (auto &c : cases) {
		struct dns_name_packet p = {};
		p.ancount = 1;
		p.answers = &c.r;
		char type[5];
		snprintf(type, sizeof(type), "%04x", c.r.rr_type);
		std::string want = "000000000000000100000000"
		                   "0168017a00" +
		                   std::string(type) + "0001" + "0000012c" + c.rdata;
		EXPECT_EQ(push_hex(mem.ctx, &p), want) << c.what;

		struct dns_name_packet back = {};
		ASSERT_EQ(pull_hex(mem.ctx, want, &back), NDR_ERR_SUCCESS) << c.what;
		EXPECT_EQ(back.answers[0].unexpected.length, 0u) << c.what;
		EXPECT_EQ(push_hex(mem.ctx, &back), want) << c.what << ": pulled and pushed again";
	}
}

TEST(DnsMessage, TsigOwnerNeverCompressesOthersStillDo)
{
	Mem mem;
	struct dns_name_question q = {"k.z", DNS_QTYPE_TKEY, DNS_QCLASS_IN};
	struct dns_res_rec recs[2] = {rr("k.z", DNS_QTYPE_TSIG), rr("k.z", DNS_QTYPE_PTR)};
	recs[0].length = 0;
	recs[1].rdata.ptr_record = "a.k.z";
	struct dns_name_packet p = {};
	p.qdcount = 1;
	p.questions = &q;
	p.arcount = 2;
	p.additional = recs;
	EXPECT_EQ(push_hex(mem.ctx, &p), "000000000001000000000002"
	                                 "016b017a0000f90001"
	                                 "016b017a0000fa00010000012c0000"
	                                 "c00c000c00010000012c"
	                                 "00040161c00c");
}

TEST(DnsMessage, FakeTsigIsTheSameWhateverTheCallersFlags)
{
	struct dns_fake_tsig_rec f = {};
	f.name = "k";
	f.rr_class = DNS_QCLASS_ANY;
	f.algorithm_name = "a";
	f.time = 1;
	f.fudge = 300;
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_NDR64, (uint32_t)NDR_FLAG_LITTLE_ENDIAN}) {
		Mem mem;
		DATA_BLOB out = {};
		struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
		push->flags = flags;
		ASSERT_EQ(ndr_push_dns_string(push, NDR_SCALARS, "k"), NDR_ERR_SUCCESS); // nothing to point at after
		push->offset = 0;
		ASSERT_EQ(ndr_push_dns_fake_tsig_rec(push, NDR_SCALARS | NDR_BUFFERS, &f), NDR_ERR_SUCCESS);
		out = ndr_push_blob(push);
		EXPECT_EQ(hex(out.data, out.length), "016b0000ff00000000016100000000000001012c00000000") << flags;
	}
}

TEST(DnsMessage, RdlengthCases)
{
	Mem mem;
	const std::string hdr = "000000000000000100000000"
	                        "0168017a00";
	struct {
		const char *what;
		std::string rest; // type, class, ttl, RDLENGTH, data
		enum ndr_err_code err;
		size_t unexpected;
	} cases[] = {
	        {"A with 2 extra bytes",
	         "000100010000012c"
	         "0006c0000201aaaa",
	         NDR_ERR_SUCCESS, 2},
	        {"A shorter than its address",
	         "000100010000012c"
	         "0003c0000201",
	         NDR_ERR_LENGTH, 0},
	        {"RDLENGTH past the end",
	         "000100010000012c"
	         "0008c0000201",
	         NDR_ERR_BUFSIZE, 0},
	        {"no arm: all in unexpected",
	         "002300010000012c"
	         "0003616263",
	         NDR_ERR_SUCCESS, 3},
	        {"two options: the second unexpected",
	         "002900010000012c"
	         "000a"
	         "000a0002aaaa"
	         "000b0000",
	         NDR_ERR_SUCCESS, 4},
	        {"TXT stops at its data",
	         "001000010000012c"
	         "0003026869",
	         NDR_ERR_SUCCESS, 0},
	        {"TXT string past its data",
	         "001000010000012c"
	         "0003036869",
	         NDR_ERR_BUFSIZE, 0},
	};
	for (auto &c : cases) {
		struct dns_name_packet p = {};
		enum ndr_err_code err = pull_hex(mem.ctx, hdr + c.rest, &p);
		EXPECT_EQ(err, c.err) << c.what;
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(p.answers[0].unexpected.length, c.unexpected) << c.what;
		}
	}
	// Pushed back unchanged, a record with bytes left over fails, whether
	// its type has an arm or none; with length cleared the data is only the
	// blob and goes out byte for byte.
	for (size_t i : {size_t(3), size_t(0)}) {
		SCOPED_TRACE(cases[i].what);
		struct dns_name_packet p = {};
		ASSERT_EQ(pull_hex(mem.ctx, hdr + cases[i].rest, &p), NDR_ERR_SUCCESS);
		EXPECT_EQ(p.answers[0].length, i == 3 ? 3 : 6);
		{
			korvi::test::LogCapture log;
			push_hex(mem.ctx, &p, NDR_ERR_LENGTH);
			EXPECT_TRUE(log.has("Invalid...Unexpected blob length is too large")) << log.text;
		}
		p.answers[0].length = 0;
		EXPECT_EQ(push_hex(mem.ctx, &p), i == 3 ? hdr + cases[3].rest
		                                        : hdr + "000100010000012c"
		                                                "0002aaaa");
	}
}

TEST(DnsMessage, RecordDataAbove64KiBFailsThePush)
{
	Mem mem;
	std::vector<uint8_t> key(65536 - 20);
	struct dns_res_rec r = rr("t", DNS_QTYPE_TKEY);
	r.rdata.tkey_record.algorithm = "gss-tsig";
	r.rdata.tkey_record.mode = DNS_TKEY_MODE_GSSAPI;
	struct dns_name_packet p = {};
	p.arcount = 1;
	p.additional = &r;
	// 10 (name) + 16 fixed + key: just under and just over 0xFFFF
	for (size_t size : {(size_t)0xFFFF - 26, (size_t)0xFFFF - 25}) {
		r.rdata.tkey_record.key_size = (uint16_t)size;
		r.rdata.tkey_record.key_data = key.data();
		DATA_BLOB out = {};
		EXPECT_EQ(ndr_push_struct_blob(&out, mem.ctx, &p, push_packet),
		          size + 26 <= 0xFFFF ? NDR_ERR_SUCCESS : NDR_ERR_LENGTH)
		        << size;
	}
	std::vector<uint8_t> big(0x10000);
	struct dns_res_rec u = rr("t", DNS_QTYPE_NAPTR);
	u.length = 0; // the blob alone is the data
	u.unexpected = {big.data(), big.size()};
	p.additional = &u;
	push_hex(mem.ctx, &p, NDR_ERR_LENGTH);
}

TEST(DnsMessage, HostileMessagesFailQuickly)
{
	struct {
		const char *what;
		std::string bytes;
		enum ndr_err_code err;
	} cases[] = {
	        {"65535 answers in a 12-byte message", "000000000000ffff00000000", NDR_ERR_BUFSIZE},
	        {"65535 questions in a 12-byte message", "00000000ffff000000000000", NDR_ERR_BUFSIZE},
	        // two questions need at least 10 bytes: refused before anything is read
	        {"a second question missing",
	         "000000000002000000000000"
	         "0000010001",
	         NDR_ERR_BUFSIZE},
	        {"a second question missing, the first longer",
	         "000000000002000000000000"
	         "0f" + std::string(30, '6') +
	                 "0000010001",
	         NDR_ERR_STRING},
	        {"compression loop",
	         "000000000001000000000000"
	         "c00c00010001",
	         NDR_ERR_STRING},
	        {"pointer forwards",
	         "000000000001000000000000"
	         "c00e0001000100",
	         NDR_ERR_STRING},
	        {"label of 64 bytes",
	         "000000000001000000000000"
	         "40" + std::string(128, '6') +
	                 "0000010001",
	         NDR_ERR_STRING},
	        {"RDLENGTH past the end",
	         "000000000000000100000000"
	         "00"
	         "0010"
	         "0001"
	         "00000000"
	         "ffff00",
	         NDR_ERR_BUFSIZE},
	        {"short header", "0000000000", NDR_ERR_BUFSIZE},
	};
	for (auto &c : cases) {
		Mem mem;
		size_t before = hpool_total_size(mem.ctx);
		// the thread's CPU time: a wait for a CPU on a loaded machine is no
		// runaway
		auto t0 = korvi::test::thread_cpu_clock::now();
		struct dns_name_packet p = {};
		EXPECT_EQ(pull_hex(mem.ctx, c.bytes, &p), c.err) << c.what;
		EXPECT_LT(korvi::test::thread_cpu_clock::now() - t0, std::chrono::milliseconds(50)) << c.what;
		EXPECT_LT(hpool_total_size(mem.ctx) - before, 4096u) << c.what << ": no large allocation";
	}
}

TEST(DnsMessage, PrintShowsArraysAndHexLevels)
{
	Mem mem;
	struct dns_name_packet p = {};
	ASSERT_EQ(pull_hex(mem.ctx, std::string(header_1q) + "02616201630000010001", &p), NDR_ERR_SUCCESS);
	char *text = ndr_print_struct_string(mem.ctx, korvi::ndr::print_fn<ndr_print_dns_name_packet>, "p", &p);
	ASSERT_NE(text, nullptr);
	std::string t = text;
	EXPECT_NE(t.find("questions: ARRAY(1)"), std::string::npos) << t;
	EXPECT_NE(t.find("name                     : 'ab.c'"), std::string::npos) << t;
	EXPECT_NE(t.find("DNS_QTYPE_A (0x1)"), std::string::npos) << t;
	EXPECT_NE(t.find("answers: ARRAY(0)"), std::string::npos) << t;
}

TEST(DnsMessage, PullAndPushUnderAllocationFailures)
{
	// every arm with allocations: names, text, option bytes, MAC, blob
	const std::string msg = "abcd81800001000300000002"
	                        "0168017a0000100001"
	                        "c00c001000010000012c0006026869026a6b"
	                        "c00c000200010000012c0004016ec00e"
	                        "c00c002300010000012c0002aaaa"
	                        "00"
	                        "0029"
	                        "0200"
	                        "00000000"
	                        "0006"
	                        "0001"
	                        "0002"
	                        "01ff"
	                        "016b0000fa00ff000000000018"
	                        "0161017a00"
	                        "000000000001012c0003010203abcd00000000";
	Mem outer;
	struct dns_name_packet probe = {};
	ASSERT_EQ(pull_hex(outer.ctx, msg, &probe), NDR_ERR_SUCCESS);
	// The NAPTR answer has no parsed arm: it goes back out as its blob alone.
	ASSERT_EQ(probe.answers[2].rr_type, DNS_QTYPE_NAPTR);
	probe.answers[2].length = 0;
	ASSERT_EQ(push_hex(outer.ctx, &probe), msg);
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
		HPOOL_CTX *scratch = hpool_new(mem);
		if (scratch == nullptr) {
			return NDR_ERR_ALLOC;
		}
		auto b = unhex(msg);
		DATA_BLOB blob = {b.data(), b.size()};
		struct dns_name_packet p = {};
		enum ndr_err_code err = ndr_pull_struct_blob(&blob, scratch, &p, pull_packet);
		DATA_BLOB out = {};
		if (err == NDR_ERR_SUCCESS) {
			p.answers[2].length = 0;
			err = ndr_push_struct_blob(&out, scratch, &p, push_packet);
		}
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(hex(out.data, out.length), msg);
		}
		hpool_free(scratch);
		return err;
	});
}

} // namespace
