// The service-record lookups with the resolver answered by the test: the
// order of the results, address matching, the larger buffer, the failure
// memory with a clock the test moves, the site fallback, and the hooks the
// name resolution calls.
#include "common/alloc_fail.h"
#include "common/time_limits.h"

#include <gtest/gtest.h>

#include <korvi/dns_client.h>
#include <korvi/nbt_kx3.h>
#include <korvi/status.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dns_msg/dns_fixtures.h"
#include "dns/dns_internal.h"
#include "nbt/dns_hook.h"

namespace {

using korvi::dns::test::ipv4;
using korvi::dns::test::pool;
using korvi::dns::test::v4;

struct srv {
	uint16_t priority, weight, port;
	const char *target;
};
struct addr {
	const char *name;
	const char *ip;
};

void add(HPOOL_CTX *ctx, struct dns_request *m, uint16_t *count, struct dns_rrec ***list, const char *name,
         uint16_t type, std::vector<uint8_t> data)
{
	auto *copy = (uint8_t *)hpool_memdup(m, data.data(), data.size());
	struct dns_rrec *rec = nullptr;
	ASSERT_EQ(dns_create_rrec(m, name, type, DNS_CLASS_IN, 60, (uint16_t)data.size(), copy, &rec),
	          ERROR_DNS_SUCCESS);
	ASSERT_EQ(dns_add_rrec(m, rec, count, list), ERROR_DNS_SUCCESS);
	(void)ctx;
}

std::vector<uint8_t> name_bytes(const char *text)
{
	std::vector<uint8_t> out;
	const char *p = text;
	while (*p != '\0') {
		const char *dot = strchr(p, '.');
		size_t len = dot != nullptr ? (size_t)(dot - p) : strlen(p);
		out.push_back((uint8_t)len);
		out.insert(out.end(), p, p + len);
		p += len + (dot != nullptr ? 1 : 0);
	}
	out.push_back(0);
	return out;
}

// An answer with the SRV records, the A records in the additional section
// and padding bytes of a TXT record to reach a wanted size.
std::vector<uint8_t> answer(const std::vector<srv> &srvs, const std::vector<addr> &addrs, size_t pad = 0,
                            uint16_t type = QTYPE_SRV)
{
	pool p;
	struct dns_request *m = nullptr;
	EXPECT_EQ(dns_create_query(p, "x.korvi.test", type, DNS_CLASS_IN, &m), ERROR_DNS_SUCCESS);
	m->flags = 0x8180;
	for (const srv &s : srvs) {
		std::vector<uint8_t> d = {(uint8_t)(s.priority >> 8), (uint8_t)s.priority,    (uint8_t)(s.weight >> 8),
		                          (uint8_t)s.weight,          (uint8_t)(s.port >> 8), (uint8_t)s.port};
		std::vector<uint8_t> n = name_bytes(s.target);
		d.insert(d.end(), n.begin(), n.end());
		add(p, m, &m->num_answers, &m->answers, "x.korvi.test", QTYPE_SRV, d);
	}
	for (const addr &a : addrs) {
		std::vector<uint8_t> d(4);
		inet_pton(AF_INET, a.ip, d.data());
		add(p, m, &m->num_additionals, &m->additionals, a.name, QTYPE_A, d);
	}
	struct dns_buffer *buf = nullptr;
	EXPECT_EQ(dns_marshall_request(p, m, &buf), ERROR_DNS_SUCCESS);
	if (pad != 0) {
		// one TXT record whose data fill the message up to pad bytes
		size_t head = 3 + 10; // the name "x", type, class, TTL, length
		size_t len = pad - buf->offset - head;
		m->num_auths = 0;
		add(p, m, &m->num_additionals, &m->additionals, "x", 16, std::vector<uint8_t>(len, 'p'));
		EXPECT_EQ(dns_marshall_request(p, m, &buf), ERROR_DNS_SUCCESS);
	}
	return std::vector<uint8_t>(buf->data, buf->data + buf->offset);
}

// The scripted resolver: answers by name, or an errno.
struct script {
	std::map<std::string, std::vector<uint8_t>> answers;
	std::map<std::string, int> errors;
	std::vector<std::string> asked;
	std::vector<int> sizes;
	int64_t now = 1000;
};
script *current = nullptr;

int fake_query(const char *dname, int, int type, unsigned char *buf, int anslen)
{
	std::string key = std::string(dname) + "/" + std::to_string(type);
	current->asked.push_back(key);
	current->sizes.push_back(anslen);
	auto e = current->errors.find(key);
	if (e != current->errors.end()) {
		errno = e->second;
		return -1;
	}
	auto a = current->answers.find(key);
	if (a == current->answers.end()) {
		errno = 0;
		return -1;
	}
	size_t n = a->second.size() < (size_t)anslen ? a->second.size() : (size_t)anslen;
	memcpy(buf, a->second.data(), n);
	return (int)n;
}

int64_t fake_clock()
{
	return current->now;
}

class DnsSrv : public ::testing::Test {
protected:
	script s;
	void SetUp() override
	{
		current = &s;
		korvi::dns::resolver_query = fake_query;
		korvi::dns::mono_seconds = fake_clock;
		korvi::dns::reset_failure_memory();
	}
	void TearDown() override { korvi::dns::reset_failure_memory(); }
};

TEST_F(DnsSrv, OrderAndAddresses)
{
	s.answers["_ldap._tcp.dc._msdcs.korvi.test/33"] = answer(
	        {{10, 5, 389, "dc1.korvi.test"}, {0, 1, 3268, "dc2.korvi.test"}, {10, 50, 389, "dc3.korvi.test"}},
	        {{"dc1.korvi.test", "10.0.0.1"},
	         {"dc1.korvi.test", "10.0.0.2"},
	         {"DC2.korvi.test", "10.0.0.9"},
	         {"dc3.korvi.test", "10.0.0.3"}});
	pool p;
	struct dns_rr_srv *dcs = nullptr;
	int n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(ads_dns_query_dcs(p, "korvi.test", nullptr, &dcs, &n)));
	ASSERT_EQ(n, 3);
	EXPECT_STREQ(dcs[0].hostname, "dc2.korvi.test");
	EXPECT_EQ(dcs[0].port, 3268);
	EXPECT_EQ(dcs[0].num_ips, 0u) << "an A record differing in case is not the target's";
	EXPECT_STREQ(dcs[1].hostname, "dc3.korvi.test");
	EXPECT_STREQ(dcs[2].hostname, "dc1.korvi.test");
	ASSERT_EQ(dcs[2].num_ips, 2u);
	EXPECT_EQ(ipv4(dcs[2].ss_s[0]) + " " + ipv4(dcs[2].ss_s[1]), "10.0.0.1 10.0.0.2");

	// the name resolution's "ads" method: each address with its port, a
	// target without addresses resolved by name (here: none)
	auto *lookup = korvi::nbt::ads_dns_lookup.get();
	ASSERT_NE(lookup, nullptr) << "the DNS client installs the hook";
	struct ip_service *list = nullptr;
	int count = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(lookup("korvi.test", 0x1c, nullptr, &list, &count)));
	ASSERT_EQ(count, 3);
	EXPECT_EQ(ipv4(list[0].ss), "10.0.0.3");
	EXPECT_EQ(list[0].port, 389u);
	EXPECT_EQ(ipv4(list[2].ss), "10.0.0.2");
	free(list);
}

// An answer written the way servers compress it: every owner name points at
// the question, every SRV target and A owner at the first spelling of the
// host (a pointer reaches 16383 bytes: each host is spelt early). targets[i]
// is the host of SRV record i, ips the A records (host, low 16 bits) in order.
std::vector<uint8_t> compressed_answer(const std::vector<std::string> &names, const std::vector<int> &targets,
                                       const std::vector<std::pair<int, int>> &ips)
{
	std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1};
	auto u16 = [&m](size_t v) {
		m.push_back((uint8_t)(v >> 8));
		m.push_back((uint8_t)v);
	};
	u16(targets.size());
	u16(0);
	u16(ips.size());
	std::vector<uint8_t> q = name_bytes("x.korvi.test");
	m.insert(m.end(), q.begin(), q.end());
	u16(QTYPE_SRV);
	u16(DNS_CLASS_IN);
	std::vector<size_t> at(names.size(), 0); // where each host was first spelt
	auto host = [&](int h) {
		if (at[h] != 0) {
			u16(0xc000 | at[h]);
			return;
		}
		at[h] = m.size();
		std::vector<uint8_t> n = name_bytes(names[h].c_str());
		m.insert(m.end(), n.begin(), n.end());
	};
	auto head = [&](uint16_t type) {
		u16(type);
		u16(DNS_CLASS_IN);
		u16(0);
		u16(60);
	};
	for (int t : targets) {
		u16(0xc00c);
		head(QTYPE_SRV);
		size_t len_at = m.size();
		u16(0);
		u16(0);
		u16(100);
		u16(389);
		host(t);
		size_t len = m.size() - len_at - 2;
		m[len_at] = (uint8_t)(len >> 8);
		m[len_at + 1] = (uint8_t)len;
	}
	for (auto [h, octet] : ips) {
		host(h);
		head(QTYPE_A);
		u16(4);
		m.insert(m.end(), {10, (uint8_t)(h + 1), (uint8_t)(octet >> 8), (uint8_t)octet});
	}
	return m;
}

// 1,500 SRV records naming one host and 1,500 A records for it: every result
// carries the host's 1,500 addresses, found in time and memory that follow
// the answer's size, not the product of its record counts (the lookup's
// context refuses more than 4 MiB; one address array per record would need
// 288 MB), and the name resolution lists each address once.
// What the header promises beyond the keys: records equal in priority and
// weight keep the server's order, and a name without records succeeds empty.
TEST_F(DnsSrv, TiesKeepTheServersOrderAndNoRecordsIsEmpty)
{
	std::vector<srv> ties;
	static const char *const hosts[] = {"h5.korvi.test", "h1.korvi.test", "h4.korvi.test", "h0.korvi.test",
	                                    "h3.korvi.test", "h2.korvi.test", "h7.korvi.test", "h6.korvi.test"};
	for (const char *h : hosts)
		ties.push_back({7, 3, 389, h});
	ties.push_back({0, 0, 389, "first.korvi.test"});
	s.answers["_ldap._tcp.dc._msdcs.korvi.test/33"] = answer(ties, {});
	pool p;
	struct dns_rr_srv *dcs = nullptr;
	int n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(ads_dns_query_dcs(p, "korvi.test", nullptr, &dcs, &n)));
	ASSERT_EQ(n, 9);
	EXPECT_STREQ(dcs[0].hostname, "first.korvi.test");
	for (int i = 0; i < 8; i++)
		EXPECT_STREQ(dcs[i + 1].hostname, hosts[i]) << i;

	s.answers["_ldap._tcp.pdc._msdcs.korvi.test/33"] = answer({}, {});
	dcs = nullptr;
	n = -1;
	ASSERT_TRUE(NT_STATUS_IS_OK(ads_dns_query_pdc(p, "korvi.test", &dcs, &n)));
	EXPECT_EQ(n, 0);
	EXPECT_EQ(dcs, nullptr);
}

TEST_F(DnsSrv, OneHostInEveryRecord)
{
	constexpr int kCount = 1500;
	std::vector<int> targets(kCount + 1, 0);
	targets[1] = 1; // one other host with two addresses among them
	std::vector<std::pair<int, int>> ips;
	for (int i = 0; i < kCount; i++) {
		ips.emplace_back(0, i);
		if (i == 700 || i == 900) {
			ips.emplace_back(1, i);
		}
	}
	ips.emplace_back(2, 1); // a host no record names
	s.answers["_ldap._tcp.dc._msdcs.korvi.test/33"] =
	        compressed_answer({"dc.korvi.test", "other.korvi.test", "stray.korvi.test"}, targets, ips);
	ASSERT_LT(s.answers["_ldap._tcp.dc._msdcs.korvi.test/33"].size(), 60000u);
	pool p;
	HPOOL_CTX *lim = hpool_new(p);
	ASSERT_EQ(hpool_set_memlimit(lim, 4u << 20), 0);
	struct dns_rr_srv *dcs = nullptr;
	int n = 0;
	auto start = std::chrono::steady_clock::now();
	NTSTATUS status = ads_dns_query_dcs(lim, "korvi.test", nullptr, &dcs, &n);
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(1000));
	ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
	ASSERT_EQ(n, kCount + 1);
	int others = 0;
	for (int i = 0; i < n; i++) {
		SCOPED_TRACE(i);
		if (strcmp(dcs[i].hostname, "other.korvi.test") == 0) {
			others++;
			ASSERT_EQ(dcs[i].num_ips, 2u);
			EXPECT_EQ(ipv4(dcs[i].ss_s[0]) + " " + ipv4(dcs[i].ss_s[1]), "10.2.2.188 10.2.3.132");
			continue;
		}
		ASSERT_STREQ(dcs[i].hostname, "dc.korvi.test");
		ASSERT_EQ(dcs[i].num_ips, (size_t)kCount);
		EXPECT_EQ(ipv4(dcs[i].ss_s[0]), "10.1.0.0");
		EXPECT_EQ(ipv4(dcs[i].ss_s[kCount - 1]), "10.1.5.219");
	}
	EXPECT_EQ(others, 1);
	EXPECT_LT(hpool_total_size(lim), 1u << 20);

	// the name resolution's list holds each address and port once, not once
	// per record
	struct ip_service *list = nullptr;
	int count = 0;
	start = std::chrono::steady_clock::now();
	ASSERT_TRUE(NT_STATUS_IS_OK(korvi::nbt::ads_dns_lookup.get()("korvi.test", 0x1c, nullptr, &list, &count)));
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(1000));
	EXPECT_EQ(count, kCount + 2);
	free(list);

	// every allocation of the lookup may fail: a clean NT_STATUS_NO_MEMORY, or
	// NT_STATUS_UNSUCCESSFUL where a name of a record could not be copied
	s.answers["_ldap._tcp.dc._msdcs.korvi.test/33"] =
	        compressed_answer({"dc.korvi.test", "other.korvi.test"}, {0, 1, 0}, {{0, 1}, {1, 2}, {0, 3}});
	korvi::test::run_alloc_failures(
	        [](HPOOL_CTX *m) {
		        struct dns_rr_srv *list = nullptr;
		        int count = 0;
		        NTSTATUS st = ads_dns_query_dcs(m, "korvi.test", nullptr, &list, &count);
		        if (!NT_STATUS_IS_OK(st)) {
			        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			                    NT_STATUS_EQUAL(st, NT_STATUS_UNSUCCESSFUL))
			                << nt_errstr(st);
			        return false;
		        }
		        return count == 3 && list[0].num_ips == 2 && list[1].num_ips == 1 && list[2].num_ips == 2;
	        },
	        nullptr);
}

TEST_F(DnsSrv, ResizesAndRefusesBadAnswers)
{
	s.answers["a.korvi.test/33"] = answer({{0, 0, 88, "kdc.korvi.test"}}, {}, 512);
	ASSERT_EQ(s.answers["a.korvi.test/33"].size(), 512u);
	pool p;
	struct dns_rr_srv *dcs = nullptr;
	int n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(ads_dns_lookup_srv(p, "a.korvi.test", &dcs, &n)));
	EXPECT_EQ(n, 1);
	EXPECT_EQ(s.sizes, (std::vector<int>{512, 1024}));
	size_t kept = hpool_total_blocks(p.ctx);

	// cut inside its records, an answer does not parse
	std::vector<uint8_t> whole = answer({{0, 0, 88, "kdc.korvi.test"}}, {{"kdc.korvi.test", "10.0.0.1"}});
	for (size_t cut : {(size_t)11, (size_t)20, whole.size() - 30, whole.size() - 1}) {
		s.answers["b.korvi.test/33"] = std::vector<uint8_t>(whole.begin(), whole.begin() + (long)cut);
		EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_lookup_srv(p, "b.korvi.test", &dcs, &n), NT_STATUS_UNSUCCESSFUL))
		        << cut;
	}
	// an answer of another type in the answer section
	s.answers["c.korvi.test/33"] = answer({}, {{"c.korvi.test", "10.0.0.1"}});
	s.answers["c.korvi.test/33"][7] = 1; // the A record counted as an answer
	s.answers["c.korvi.test/33"][11] = 0;
	EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_lookup_srv(p, "c.korvi.test", &dcs, &n), NT_STATUS_UNSUCCESSFUL));
	EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_lookup_srv(nullptr, "c", &dcs, &n), NT_STATUS_INVALID_PARAMETER));
	EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_lookup_srv(p, nullptr, &dcs, &n), NT_STATUS_INVALID_PARAMETER));
	EXPECT_EQ(hpool_total_blocks(p.ctx), kept) << "failed lookups leave nothing";
}

TEST_F(DnsSrv, FailureMemoryAndSiteFallback)
{
	pool p;
	struct dns_rr_srv *dcs = nullptr;
	int n = 0;
	// a name that does not exist blocks nothing
	EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_query_pdc(p, "korvi.test", &dcs, &n), NT_STATUS_UNSUCCESSFUL));
	s.answers["_ldap._tcp.pdc._msdcs.korvi.test/33"] = answer({{0, 0, 389, "dc1.korvi.test"}}, {});
	EXPECT_TRUE(NT_STATUS_IS_OK(ads_dns_query_pdc(p, "korvi.test", &dcs, &n)));

	// the site has no records, the domain has
	s.answers["_kerberos._tcp.S1._sites.dc._msdcs.korvi.test/33"] = answer({}, {});
	s.answers["_kerberos._tcp.dc._msdcs.korvi.test/33"] = answer({{0, 0, 88, "dc1.korvi.test"}}, {});
	s.asked.clear();
	ASSERT_TRUE(NT_STATUS_IS_OK(ads_dns_query_kdcs(p, "korvi.test", "S1", &dcs, &n)));
	EXPECT_EQ(n, 1);
	EXPECT_EQ(s.asked, (std::vector<std::string>{"_kerberos._tcp.S1._sites.dc._msdcs.korvi.test/33",
	                                             "_kerberos._tcp.dc._msdcs.korvi.test/33"}));
	// the site's own records win
	s.answers["_ldap._tcp.S2._sites.gc._msdcs.korvi.test/33"] = answer({{0, 0, 3268, "gc2.korvi.test"}}, {});
	ASSERT_TRUE(NT_STATUS_IS_OK(ads_dns_query_gcs(p, "korvi.test", "S2", &dcs, &n)));
	EXPECT_STREQ(dcs[0].hostname, "gc2.korvi.test");
	s.answers["_ldap._tcp.0000-guid.domains._msdcs.korvi.test/33"] = answer({{0, 0, 389, "g.korvi.test"}}, {});
	ASSERT_TRUE(NT_STATUS_IS_OK(ads_dns_query_dcs_guid(p, "korvi.test", "0000-guid", &dcs, &n)));

	// a time-out: no fallback, and 30 s of the same answer without asking
	s.errors["_ldap._tcp.S3._sites.dc._msdcs.korvi.test/33"] = ETIMEDOUT;
	s.asked.clear();
	EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_query_dcs(p, "korvi.test", "S3", &dcs, &n), NT_STATUS_IO_TIMEOUT));
	EXPECT_EQ(s.asked.size(), 1u);
	s.now += 29;
	EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_query_pdc(p, "korvi.test", &dcs, &n), NT_STATUS_IO_TIMEOUT));
	struct dns_rr_ns *ns = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_lookup_ns(p, "korvi.test", &ns, &n), NT_STATUS_IO_TIMEOUT));
	EXPECT_EQ(s.asked.size(), 1u);
	s.now += 1;
	EXPECT_TRUE(NT_STATUS_IS_OK(ads_dns_query_pdc(p, "korvi.test", &dcs, &n)));
	EXPECT_EQ(s.asked.size(), 2u);

	// a refusal likewise; a clock that went back does not extend it
	s.errors["r.korvi.test/33"] = ECONNREFUSED;
	EXPECT_TRUE(NT_STATUS_EQUAL(ads_dns_lookup_srv(p, "r.korvi.test", &dcs, &n), NT_STATUS_CONNECTION_REFUSED));
	s.now -= 500;
	EXPECT_TRUE(NT_STATUS_IS_OK(ads_dns_query_pdc(p, "korvi.test", &dcs, &n)));
}

TEST_F(DnsSrv, NameServers)
{
	pool p;
	std::vector<uint8_t> a = answer({}, {{"ns1.korvi.test", "10.0.0.53"}}, 0, QTYPE_NS);
	// turn the answer section into two NS records by hand
	struct dns_buffer buf = {a.data(), (uint32_t)a.size(), 0, 0};
	struct dns_request *m = nullptr;
	ASSERT_EQ(dns_unmarshall_request(p, &buf, &m), ERROR_DNS_SUCCESS);
	for (const char *ns : {"ns1.korvi.test", "ns2.korvi.test"}) {
		add(p, m, &m->num_answers, &m->answers, "korvi.test", QTYPE_NS, name_bytes(ns));
	}
	struct dns_buffer *out = nullptr;
	ASSERT_EQ(dns_marshall_request(p, m, &out), ERROR_DNS_SUCCESS);
	s.answers["korvi.test/2"] = std::vector<uint8_t>(out->data, out->data + out->offset);
	struct dns_rr_ns *list = nullptr;
	int n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(ads_dns_lookup_ns(p, "korvi.test", &list, &n)));
	ASSERT_EQ(n, 2);
	EXPECT_STREQ(list[1].hostname, "ns2.korvi.test");
	EXPECT_EQ(ipv4(list[0].ss), "10.0.0.53");
	EXPECT_EQ(list[1].ss.ss_family, 0);
}

TEST_F(DnsSrv, DirectLookupHook)
{
	auto *lookup = korvi::nbt::direct_dns_lookup.get();
	ASSERT_NE(lookup, nullptr);
	pool p;
	// no AAAA answer: the A answer's addresses with the owner's first label
	s.answers["dc1.korvi.test./1"] = answer({}, {});
	std::vector<uint8_t> &a = s.answers["dc1.korvi.test./1"];
	struct dns_buffer buf = {a.data(), (uint32_t)a.size(), 0, 0};
	struct dns_request *m = nullptr;
	ASSERT_EQ(dns_unmarshall_request(p, &buf, &m), ERROR_DNS_SUCCESS);
	add(p, m, &m->num_answers, &m->answers, "dc1.korvi.test", QTYPE_A, {10, 0, 0, 1});
	add(p, m, &m->num_answers, &m->answers, "dc1.korvi.test", QTYPE_A, {10, 0, 0, 2});
	struct dns_buffer *out = nullptr;
	ASSERT_EQ(dns_marshall_request(p, m, &out), ERROR_DNS_SUCCESS);
	a.assign(out->data, out->data + out->offset);
	char *text = lookup(p, "dc1.korvi.test.", 445, false);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "10.0.0.1@445/dc1,10.0.0.2@445/dc1");
	EXPECT_EQ(s.asked[0], "dc1.korvi.test./28");

	// through service records: the target gets its final dot and the
	// record's port
	s.answers["_ldap._tcp.korvi.test/33"] = answer({{0, 0, 389, "dc1.korvi.test"}}, {});
	text = lookup(p, "_ldap._tcp.korvi.test", 0, true);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "10.0.0.1@389/dc1,10.0.0.2@389/dc1");
	EXPECT_EQ(lookup(p, "nosuch.korvi.test.", 445, false), nullptr);
}

} // namespace
