// The service-record lookups and the transport against the bind9 peer on
// port 53 of a private namespace, reached through the system resolver;
// then a server that never answers, and none at all.
#include <gtest/gtest.h>

#include <korvi/dns_client.h>
#include <korvi/status.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "dns_msg/dns_fixtures.h"
#include "common/temp_dir.h"
#include "dns/dns_internal.h"
#include "dns_net/bind9_peer.h"

namespace {

using korvi::dns::test::ipv4;
using korvi::dns::test::pool;
using korvi::dns::test::v4;

using korvi::dns::test::bind9_peer;
using korvi::dns::test::in_dns_namespace;

// Seconds added to the monotonic clock. Raising it ages a remembered failure without sleeping.
int64_t skew = 0;
// The lookups read this clock through korvi::dns::mono_seconds. It counts whole seconds and drops
// the fraction.
int64_t skewed_clock()
{
	return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
	               .count() +
	       skew;
}

// Measures with the real steady clock and ignores skew, so moving the test clock cannot pass for a
// wait.
double seconds_of(const std::function<void()> &fn)
{
	auto t0 = std::chrono::steady_clock::now();
	fn();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Owner and target names have no final dot, so they are relative to the zone: k2 is expected back
// as k2.korvi.test. The three Kerberos records stand out of order on purpose: k2 (priority 0) must
// come first, then k3 before k1, because at equal priority 10 weight 50 goes ahead of weight 5.
const char *records = "_kerberos._tcp.dc._msdcs IN SRV 10 5 88 k1\n"
                      "_kerberos._tcp.dc._msdcs IN SRV 0 1 88 k2\n"
                      "_kerberos._tcp.dc._msdcs IN SRV 10 50 88 k3\n"
                      "_ldap._tcp.S1._sites.dc._msdcs IN SRV 0 100 389 sitedc\n"
                      "k1 IN A 10.9.0.1\nk2 IN A 10.9.0.2\nk3 IN A 10.9.0.3\n"
                      "sitedc IN A 10.9.0.7\nsitedc IN A 10.9.0.8\n";

TEST(DnsSrvPeer, LookupsTransactionsAndFailureMemory)
{
	if (geteuid() != 0 || access("/usr/sbin/named", X_OK) != 0) {
		GTEST_SKIP() << "needs root and bind9";
	}
	korvi::test::temp_dir dir("dns-srv-peer");
	std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n");
	// One try of one second keeps the wait on the silent server near 1 s, which the time bounds
	// further down rely on.
	std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
	std::string extra = dir.write("extra.records", records);
	// An empty string means success, "skip" means that there is no namespace to run in, and any
	// other text is the failure shown by the final EXPECT_EQ.
	std::string r = in_dns_namespace(hosts, resolv, [&]() -> std::string {
		korvi::dns::mono_seconds = skewed_clock;
		bind9_peer named;
		std::string sample = korvi::dns::test::peer_script("bind9", "sample.records");
		// The extra records come on top of the sample ones. Names such as dc1 and big, used by the
		// checks, are not among the extra.
		DNS_CHECK(named.start("--records " + sample + " --records " + extra));
		// The checks run in a lambda of their own so that their result comes back here and named
		// is stopped before that result is passed on.
		std::string result = [&]() -> std::string {
			pool p;
			struct dns_rr_srv *dcs = nullptr;
			int n = 0;
			// no site S9: the domain-wide list
			DNS_CHECK(NT_STATUS_IS_OK(ads_dns_query_dcs(p, "korvi.test", "S9", &dcs, &n)));
			DNS_CHECK(n == 1 && strcmp(dcs[0].hostname, "dc1.korvi.test") == 0 && dcs[0].port == 389);
			DNS_CHECK(dcs[0].num_ips == 1 && ipv4(dcs[0].ss_s[0]) == "127.0.0.1");
			// site S1 has its own
			DNS_CHECK(NT_STATUS_IS_OK(ads_dns_query_dcs(p, "korvi.test", "S1", &dcs, &n)));
			DNS_CHECK(n == 1 && strcmp(dcs[0].hostname, "sitedc.korvi.test") == 0 && dcs[0].num_ips == 2);
			// priority, then weight
			DNS_CHECK(NT_STATUS_IS_OK(ads_dns_query_kdcs(p, "korvi.test", nullptr, &dcs, &n)));
			DNS_CHECK(n == 3);
			DNS_CHECK(strcmp(dcs[0].hostname, "k2.korvi.test") == 0);
			DNS_CHECK(strcmp(dcs[1].hostname, "k3.korvi.test") == 0);
			DNS_CHECK(strcmp(dcs[2].hostname, "k1.korvi.test") == 0 && ipv4(dcs[2].ss_s[0]) == "10.9.0.1");
			// a missing name fails and blocks nothing
			DNS_CHECK(
			        NT_STATUS_EQUAL(ads_dns_query_pdc(p, "korvi.test", &dcs, &n), NT_STATUS_UNSUCCESSFUL));
			struct dns_rr_ns *ns = nullptr;
			DNS_CHECK(NT_STATUS_IS_OK(ads_dns_lookup_ns(p, "korvi.test", &ns, &n)));
			DNS_CHECK(n == 1 && strcmp(ns[0].hostname, "korvi.test") == 0 && ipv4(ns[0].ss) == "127.0.0.1");

			// our own transport: UDP truncates the big answer, TCP carries it
			struct dns_connection *tcp = nullptr, *udp = nullptr;
			DNS_CHECK(dns_open_connection("127.0.0.1", DNS_TCP, p, &tcp) == ERROR_DNS_SUCCESS);
			// Opened by name where the TCP connection uses the address; localhost is the one entry
			// of the hosts file written above.
			DNS_CHECK(dns_open_connection("localhost", DNS_UDP, p, &udp) == ERROR_DNS_SUCCESS);
			struct dns_request *q = nullptr, *a = nullptr;
			// Type 16 is TXT. The same query goes through both connections, so a difference
			// between the answers comes from the transport.
			DNS_CHECK(dns_create_query(p, "big.korvi.test", 16, DNS_CLASS_IN, &q) == ERROR_DNS_SUCCESS);
			DNS_CHECK(dns_transaction(p, tcp, q, &a) == ERROR_DNS_SUCCESS);
			DNS_CHECK(a->id == q->id && a->num_answers == 24 && dns_response_code(a->flags) == 0);
			DNS_CHECK(dns_transaction(p, udp, q, &a) == ERROR_DNS_SUCCESS);
			// 0x0200 is the truncation bit of the header; fewer records than the 24 seen over TCP
			// must come with it.
			DNS_CHECK((a->flags & 0x0200) != 0 && a->num_answers < 24);
			DNS_CHECK(dns_create_query(p, "nosuch.korvi.test", QTYPE_A, DNS_CLASS_IN, &q) ==
			          ERROR_DNS_SUCCESS);
			// A name that does not exist is still a completed transaction: the call succeeds, and
			// the error is response code 3 inside the answer.
			DNS_CHECK(dns_transaction(p, tcp, q, &a) == ERROR_DNS_SUCCESS);
			DNS_CHECK(dns_response_code(a->flags) == 3);
			return std::string();
		}();
		// Port 53 must be free from here on, first for the refused lookup and then for the silent
		// socket.
		named.stop();
		if (!result.empty()) {
			return result;
		}

		// nobody on port 53: refused, and remembered
		pool p;
		struct dns_rr_srv *dcs = nullptr;
		int n = 0;
		NTSTATUS st = ads_dns_query_dcs(p, "korvi.test", nullptr, &dcs, &n);
		DNS_CHECK(NT_STATUS_EQUAL(st, NT_STATUS_CONNECTION_REFUSED) ||
		          NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT));
		// Lets the failure just remembered run out. Otherwise the next lookup would return it at
		// once and never reach the silent server.
		skew += 30;

		// a server that never answers: a time-out, then 30 s of the same
		// answer at once, for any name, with no site fallback
		int silent = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(53);
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		DNS_CHECK(bind(silent, (struct sockaddr *)&sin, sizeof(sin)) == 0);
		double first = seconds_of([&] { st = ads_dns_query_dcs(p, "korvi.test", "S1", &dcs, &n); });
		DNS_CHECK(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT));
		// The lower bound proves a real wait on the server, not an answer from the failure memory.
		DNS_CHECK(first >= 0.9 && first < 2.5);
		// 29 of the 30 seconds: the failure still holds, so even a name of another domain is
		// answered in under 0.2 s.
		skew += 29;
		double cached = seconds_of([&] { st = ads_dns_query_kdcs(p, "other.test", nullptr, &dcs, &n); });
		DNS_CHECK(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT) && cached < 0.2);
		// 29 + 1 = 30 seconds, the end of the failure memory: the next lookup asks the server
		// again and waits again.
		skew += 1;
		double again = seconds_of([&] { st = ads_dns_query_pdc(p, "korvi.test", &dcs, &n); });
		DNS_CHECK(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT) && again >= 0.9);
		close(silent);
		return std::string();
	});
	// GTEST_SKIP returns from the function it stands in, so it is used here and not in the lambda,
	// which has to return a string.
	if (r == "skip") {
		GTEST_SKIP() << "no namespaces";
	}
	EXPECT_EQ(r, "");
}

} // namespace
