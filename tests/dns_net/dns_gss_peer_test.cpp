// GSS-TSIG against the Heimdal KDC peer and the bind9 peer with secure
// updates, both inside a private network and mount namespace: a signed
// update adds its record, an unsigned one and one with a changed MAC byte
// are refused.
#include <gtest/gtest.h>

#include <korvi/dns_client.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "dns_msg/dns_fixtures.h"
#include "auth_krb5/kdc_peer.h"
#include "common/temp_dir.h"
#include "dns_net/bind9_peer.h"

namespace {

using korvi::dns::test::ipv4;
using korvi::dns::test::pool;
using korvi::dns::test::v4;

using korvi::dns::test::bind9_peer;
using korvi::dns::test::in_dns_namespace;

std::string dig(const char *name)
{
	std::string cmd = std::string("dig @127.0.0.1 -p 53 +short +time=2 +tries=1 ") + name + " A";
	FILE *f = popen(cmd.c_str(), "r");
	std::string out;
	char buf[256];
	while (f != nullptr && fgets(buf, sizeof(buf), f) != nullptr) {
		out += buf;
	}
	if (f != nullptr) {
		pclose(f);
	}
	return out;
}

// The response code of sending the host registration update, signed with
// ctx when it is given; corrupt flips one MAC byte after signing.
int send_update(gss_ctx_id_t ctx, const char *keyname, const char *host, const char *ip, bool corrupt)
{
	pool p;
	struct sockaddr_storage addr = v4(ip);
	struct dns_update_request *req = nullptr;
	if (dns_create_update_request(p, "korvi.test", host, &addr, 1, &req) != ERROR_DNS_SUCCESS) {
		return -1;
	}
	if (ctx != GSS_C_NO_CONTEXT) {
		if (dns_sign_update(req, ctx, keyname, DNS_TKEY_ALGORITHM_GSS, time(nullptr), 300) !=
		    ERROR_DNS_SUCCESS) {
			return -2;
		}
		struct dns_rrec *tsig = req->additionals[req->num_additionals - 1];
		if (tsig->type != QTYPE_TSIG) {
			return -3;
		}
		if (corrupt) {
			// the MAC follows the algorithm name (19 bytes), the time (6),
			// the fudge (2) and its size (2)
			tsig->data[19 + 6 + 2 + 2 + 3] ^= 0x01;
		}
	}
	struct dns_connection *conn = nullptr;
	if (dns_open_connection("korvi.test", DNS_TCP, p, &conn) != ERROR_DNS_SUCCESS) {
		return -4;
	}
	struct dns_update_request *resp = nullptr;
	DNS_ERROR err = dns_update_transaction(p, conn, req, &resp);
	if (err != ERROR_DNS_SUCCESS) {
		return -100 - (int)err;
	}
	return dns_response_code(resp->flags);
}

TEST(DnsGssPeer, SignedUpdateAcceptedOthersRefused)
{
	if (geteuid() != 0 || access("/usr/sbin/named", X_OK) != 0) {
		GTEST_SKIP() << "needs root and bind9";
	}
	korvi::test::temp_dir dir("dns-gss-peer");
	std::string hosts = dir.write("hosts", "127.0.0.1 localhost korvi.test\n");
	std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
	std::string ccdir = dir.path();
	std::string r = in_dns_namespace(hosts, resolv, [&]() -> std::string {
		korvi::test::kdc_peer kdc;
		DNS_CHECK(kdc.start("--service dns/korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
		bind9_peer named;
		bool started = named.start("--gss-tsig --keytab " + kdc.keytab + " --krb5-config " + kdc.krb5_config);
		std::string result = [&]() -> std::string {
			DNS_CHECK(started);
			// without a ticket the context cannot be made
			setenv("KRB5CCNAME", ("FILE:" + ccdir + "/empty").c_str(), 1);
			gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
			DNS_CHECK(dns_negotiate_sec_ctx("korvi.test", "korvi.test", "k0.korvi.test", &ctx, 2) ==
			          ERROR_DNS_GSS_ERROR);
			OM_uint32 minor = 0;
			if (ctx != GSS_C_NO_CONTEXT) {
				gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
			}

			DNS_CHECK(kdc.kinit_default_cache(ccdir, "tester", "secret123"));
			pool p;
			char *keyname = dns_generate_keyname(p);
			DNS_CHECK(keyname != nullptr);
			// a lower-case realm still names the upper-case one
			DNS_ERROR err = dns_negotiate_sec_ctx("korvi.test", "korvi.test", keyname, &ctx, 2);
			DNS_CHECK(err == ERROR_DNS_SUCCESS);

			DNS_CHECK(send_update(ctx, keyname, "h1.korvi.test", "127.0.0.5", false) == 0);
			DNS_CHECK(dig("h1.korvi.test") == "127.0.0.5\n");
			DNS_CHECK(send_update(GSS_C_NO_CONTEXT, keyname, "h2.korvi.test", "127.0.0.6", false) == 5);
			DNS_CHECK(dig("h2.korvi.test").empty());
			int rcode = send_update(ctx, keyname, "h3.korvi.test", "127.0.0.7", true);
			DNS_CHECK(rcode > 0);
			DNS_CHECK(dig("h3.korvi.test").empty());
			gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);

			// the TKEY record in the answer section instead
			char *key2 = dns_generate_keyname(p);
			DNS_CHECK(dns_negotiate_sec_ctx("KORVI.TEST", "korvi.test", key2, &ctx, 1) ==
			          ERROR_DNS_SUCCESS);
			DNS_CHECK(send_update(ctx, key2, "h4.korvi.test", "127.0.0.8", false) == 0);
			DNS_CHECK(dig("h4.korvi.test") == "127.0.0.8\n");
			gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
			return std::string();
		}();
		named.stop();
		kdc.stop();
		return result;
	});
	if (r == "skip") {
		GTEST_SKIP() << "no namespaces";
	}
	EXPECT_EQ(r, "");
}

} // namespace
