// DNS messages against independent readers: python3-dnspython parses what
// we push and we pull what it builds (compression and TSIG included), and
// tshark's dns dissector decodes our messages.
#include "common/command.h"
#include "common/hex.h"
#include "common/ndr_fixture.h"
#include "common/pcap.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_dns.h>
#include <korvi/ndr_dns.h>

#include <string>
#include <vector>

#include "ndr/typed_fn.h"

using korvi::test::hex;
using korvi::test::Mem;
using korvi::test::python_output;
using korvi::test::unhex;

namespace {

const char *script = "tests/ndr_dns/dns_check.py";

std::string push_hex(HPOOL_CTX *mem, const struct dns_name_packet *p)
{
	DATA_BLOB out = {};
	EXPECT_EQ(ndr_push_struct_blob(&out, mem, p, korvi::ndr::push_fn<ndr_push_dns_name_packet>), NDR_ERR_SUCCESS);
	return hex(out.data, out.length);
}

enum ndr_err_code pull_hex(HPOOL_CTX *mem, const std::string &h, struct dns_name_packet *p)
{
	auto b = unhex(h);
	void *copy = hpool_memdup(mem, b.data(), b.size());
	DATA_BLOB blob = {(uint8_t *)copy, b.size()};
	*p = {};
	return ndr_pull_struct_blob(&blob, mem, p, korvi::ndr::pull_fn<ndr_pull_dns_name_packet>);
}

struct dns_res_rec rr(const char *name, enum dns_qtype type, uint32_t ttl)
{
	struct dns_res_rec r = {};
	r.name = name;
	r.rr_type = type;
	r.rr_class = DNS_QCLASS_IN;
	r.ttl = ttl;
	r.length = 1;
	return r;
}

// The answer that dns_check.py builds, made here.
struct Answer {
	struct dns_name_question q = {"h.korvi.test", DNS_QTYPE_ALL, DNS_QCLASS_IN};
	const char *txt[3] = {"v=1", "two words", ""};
	struct dns_res_rec an[9] = {
	        rr("h.korvi.test", DNS_QTYPE_A, 300),      rr("h.korvi.test", DNS_QTYPE_AAAA, 300),
	        rr("www.korvi.test", DNS_QTYPE_CNAME, 60), rr("_ldap._tcp.korvi.test", DNS_QTYPE_SRV, 600),
	        rr("h.korvi.test", DNS_QTYPE_TXT, 300),    rr("korvi.test", DNS_QTYPE_SOA, 3600),
	        rr("korvi.test", DNS_QTYPE_NS, 3600),      rr("1.2.0.192.in-addr.arpa", DNS_QTYPE_PTR, 300),
	        rr("korvi.test", DNS_QTYPE_MX, 300),
	};
	uint8_t key[4] = {1, 2, 3, 4};
	uint8_t other[1] = {0};
	struct dns_res_rec ar = rr("gss.korvi.test", DNS_QTYPE_TKEY, 0);
	struct dns_name_packet p = {};

	Answer()
	{
		an[0].rdata.ipv4_record = "192.0.2.1";
		an[1].rdata.ipv6_record = "2001:db8::1";
		an[2].rdata.cname_record = "h.korvi.test";
		an[3].rdata.srv_record = {0, 100, 389, "h.korvi.test"};
		an[4].rdata.txt_record.txt = {3, txt};
		an[5].rdata.soa_record = {"ns.korvi.test", "admin.korvi.test", 7, 900, 600, 86400, 3600};
		an[6].rdata.ns_record = "ns.korvi.test";
		an[7].rdata.ptr_record = "h.korvi.test";
		an[8].rdata.mx_record = {10, "mail.korvi.test"};
		ar.rr_class = DNS_QCLASS_ANY;
		ar.rdata.tkey_record = {"gss-tsig", 1700000000, 1700086400, DNS_TKEY_MODE_GSSAPI, 0, 4, key, 1, other};
		p.id = 0x4242;
		p.operation = DNS_FLAG_REPLY | DNS_FLAG_RECURSION_DESIRED;
		p.qdcount = 1;
		p.questions = &q;
		p.ancount = 9;
		p.answers = an;
		p.arcount = 1;
		p.additional = &ar;
	}
};

TEST(DnsPeer, DnspythonReadsWhatWePushAndWePullWhatItBuilds)
{
	Mem mem;
	Answer a;
	std::string ours = push_hex(mem.ctx, &a.p);
	std::string theirs = python_output(script, "build");
	theirs.erase(theirs.find_last_not_of('\n') + 1);
	std::string read_ours = python_output(script, "parse " + ours);
	EXPECT_EQ(read_ours, python_output(script, "parse " + theirs));
	EXPECT_NE(read_ours.find("an _ldap._tcp.korvi.test. 600 SRV 0 100 389 h.korvi.test."), std::string::npos)
	        << read_ours;
	EXPECT_NE(read_ours.find("TXT \"v=1\" \"two words\" \"\""), std::string::npos) << read_ours;
	EXPECT_NE(read_ours.find("ar gss.korvi.test. 0 TKEY gss-tsig. 1700000000 1700086400 3 0 AQIDBA== AA=="),
	          std::string::npos)
	        << read_ours;
	// the two compress alike but for the TKEY owner, which we write in full
	EXPECT_LT(ours.size(), 2 * 420u);
	EXPECT_NE(ours.find("03677373056b6f72766904746573740000f9"), std::string::npos);

	struct dns_name_packet p = {};
	ASSERT_EQ(pull_hex(mem.ctx, theirs, &p), NDR_ERR_SUCCESS);
	ASSERT_EQ(p.ancount, 9);
	EXPECT_STREQ(p.answers[3].name, "_ldap._tcp.korvi.test");
	EXPECT_EQ(p.answers[3].rdata.srv_record.port, 389);
	EXPECT_STREQ(p.answers[5].rdata.soa_record.rname, "admin.korvi.test");
	EXPECT_EQ(p.answers[4].rdata.txt_record.txt.count, 3);
	EXPECT_STREQ(p.answers[8].rdata.mx_record.exchange, "mail.korvi.test");
	EXPECT_EQ(p.additional[0].rdata.tkey_record.key_size, 4);
	for (int i = 0; i < 9; i++) {
		EXPECT_EQ(p.answers[i].unexpected.length, 0u) << i;
	}
	EXPECT_EQ(python_output(script, "parse " + push_hex(mem.ctx, &p)), python_output(script, "parse " + theirs));
}

TEST(DnsPeer, SignedQueryGoesBackByteForByte)
{
	Mem mem;
	std::string signed_q = python_output(script, "signed");
	signed_q.erase(signed_q.find_last_not_of('\n') + 1);
	struct dns_name_packet p = {};
	ASSERT_EQ(pull_hex(mem.ctx, signed_q, &p), NDR_ERR_SUCCESS);
	ASSERT_EQ(p.arcount, 1);
	EXPECT_EQ(p.additional[0].rr_type, DNS_QTYPE_TSIG);
	EXPECT_STREQ(p.additional[0].rdata.tsig_record.algorithm_name, "hmac-sha256");
	EXPECT_EQ(p.additional[0].rdata.tsig_record.mac_size, 32);
	std::string again = push_hex(mem.ctx, &p);
	EXPECT_EQ(again, signed_q);
	EXPECT_EQ(python_output(script, "verify " + again), "ok\n");
}

TEST(DnsPeer, DnspythonReadsOurTsigRecordData)
{
	Mem mem;
	uint8_t mac[4] = {9, 8, 7, 6};
	struct dns_tsig_record t = {"hmac-sha256", 0, 1700000000, 300, 4, mac, 0x1234, 0, 0, nullptr};
	union dns_rdata rd = {};
	rd.tsig_record = t;
	DATA_BLOB out = {};
	struct ndr_push *push = ndr_push_init_ctx(mem.ctx);
	push->flags = NDR_FLAG_BIGENDIAN;
	ASSERT_EQ(ndr_push_set_switch_value(push, &rd, DNS_QTYPE_TSIG), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_dns_rdata(push, NDR_SCALARS, &rd), NDR_ERR_SUCCESS);
	out = ndr_push_blob(push);
	EXPECT_EQ(python_output(script, "rdata TSIG " + hex(out.data, out.length)),
	          "hmac-sha256. 1700000000 300 4 CQgHBg== 4660 NOERROR 0\n");
}

TEST(DnsPeer, TsharkDecodesOurMessages)
{
	Mem mem;
	Answer a;
	std::string msg = push_hex(mem.ctx, &a.p);
	auto bytes = unhex(msg);
	std::string framed;
	framed += (char)(bytes.size() >> 8);
	framed += (char)(bytes.size() & 0xff);
	framed.append(bytes.begin(), bytes.end());
	korvi::test::pcap_writer w(40053, 53);
	w.add(false, framed);
	korvi::test::temp_dir dir("dns-tshark");
	ASSERT_TRUE(dir.ok());
	std::string path = dir.file("dns.pcap");
	ASSERT_TRUE(w.write(path));
	std::string out = korvi::test::command_output(
	        "tshark -r " + path +
	        " -d tcp.port==53,dns -T fields -E separator=, -e dns.count.answers -e dns.a -e dns.aaaa -e "
	        "dns.srv.port "
	        "-e dns.soa.rname -e dns.mx.mail_exchange -e dns.tkey.algo_name -e _ws.malformed 2>/dev/null");
	EXPECT_EQ(out, "9,192.0.2.1,2001:db8::1,389,admin.korvi.test,mail.korvi.test,gss-tsig,\n") << out;
}

} // namespace
