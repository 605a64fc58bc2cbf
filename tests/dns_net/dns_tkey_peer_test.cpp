// The TKEY negotiation against a scripted DNS server that accepts the
// Kerberos tokens with the KDC peer's keytab and answers in the ways a
// server (or someone pretending to be one) might: the section the query
// carries its TKEY in, answers with other records first, and answers that
// must not be taken (another id, an error code, another owner, a TKEY
// error). Then the signing call on the established context.
#include <gtest/gtest.h>

#include <korvi/dns_client.h>

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dns_msg/dns_fixtures.h"
#include "auth_krb5/kdc_peer.h"
#include "common/temp_dir.h"
#include "dns_net/bind9_peer.h"

namespace {

using korvi::dns::test::ipv4;
using korvi::dns::test::pool;
using korvi::dns::test::v4;

using korvi::dns::test::in_dns_namespace;

// Each value changes one thing in the answer that serve builds. tkey_second is the good answer,
// with an unrelated A record ahead of the TKEY.
enum class reply {
	tkey_second,
	other_only,
	wrong_id,
	refused,
	other_owner,
	tkey_error
};

// Filled by the server thread and read by the test after the join. The zeros stay when serve gives
// up before parsing the query, and the section check then fails.
struct seen_query {
	uint16_t answers = 0, additionals = 0;
};

// TCP may hand over fewer than n bytes at a time, so MSG_WAITALL waits for the whole count. A
// short count means the client closed or the read failed.
bool read_exact(int fd, uint8_t *p, size_t n)
{
	return recv(fd, p, n, MSG_WAITALL) == (ssize_t)n;
}

// Serves one negotiation on an accepted connection.
void serve(int c, reply how, seen_query *seen)
{
	pool p;
	uint8_t len[2];
	if (!read_exact(c, len, 2)) {
		return;
	}
	// The length prefix is big-endian: 0x01 0x2c gives 300.
	std::vector<uint8_t> msg((size_t)((len[0] << 8) | len[1]));
	if (!read_exact(c, msg.data(), msg.size())) {
		return;
	}
	struct dns_buffer in = {msg.data(), (uint32_t)msg.size(), 0, 0};
	struct dns_request *q = nullptr;
	if (dns_unmarshall_request(p, &in, &q) != ERROR_DNS_SUCCESS) {
		return;
	}
	seen->answers = q->num_answers;
	seen->additionals = q->num_additionals;
	struct dns_rrec *rec = q->num_answers != 0 ? q->answers[0] : q->additionals[0];
	struct dns_tkey_record *tkey = nullptr;
	if (dns_unmarshall_tkey_record(p, rec, &tkey) != ERROR_DNS_SUCCESS) {
		return;
	}
	// token only points into the parsed record, while out is allocated by the GSS library and goes
	// back through gss_release_buffer.
	gss_buffer_desc token = {tkey->key_length, tkey->key};
	gss_buffer_desc out = {0, nullptr};
	gss_ctx_id_t actx = GSS_C_NO_CONTEXT;
	OM_uint32 minor = 0;
	// With no explicit credential the library takes the default acceptor one, found through the
	// KRB5_KTNAME that the test sets before this thread starts.
	OM_uint32 major = gss_accept_sec_context(&minor, &actx, GSS_C_NO_CREDENTIAL, &token, GSS_C_NO_CHANNEL_BINDINGS,
	                                         nullptr, nullptr, &out, nullptr, nullptr, nullptr);
	// Returning here sends nothing. The caller then closes the connection, so the client sees it
	// end without an answer.
	if (GSS_ERROR(major)) {
		return;
	}
	std::string owner = korvi::dns::test::name_text(rec->name);
	struct dns_request *a = nullptr;
	dns_create_query(p, owner.c_str(), QTYPE_TKEY, DNS_CLASS_IN, &a);
	// The cast wraps, so a query id of 65535 is answered with 0.
	a->id = how == reply::wrong_id ? (uint16_t)(q->id + 1) : q->id;
	// 0x8000 is the QR bit alone; 0x8005 adds response code 5, refused.
	a->flags = how == reply::refused ? 0x8005 : 0x8000;
	struct dns_rrec *other = nullptr;
	dns_create_rrec(a, owner.c_str(), QTYPE_A, DNS_CLASS_IN, 0, 0, nullptr, &other);
	dns_add_rrec(a, other, &a->num_answers, &a->answers);
	if (how != reply::other_only) {
		struct dns_rrec *answer = nullptr;
		// The accepted token goes out in the error cases too, so the client has to refuse them for
		// the one changed field and not for a missing token.
		dns_create_tkey_record(a, how == reply::other_owner ? "someone.else" : owner.c_str(),
		                       DNS_TKEY_ALGORITHM_GSS, 0, 86400, 3, how == reply::tkey_error ? 17 : 0,
		                       (uint16_t)out.length, (const uint8_t *)out.value, &answer);
		dns_add_rrec(a, answer, &a->num_answers, &a->answers);
	}
	gss_release_buffer(&minor, &out);
	gss_delete_sec_context(&minor, &actx, GSS_C_NO_BUFFER);
	struct dns_buffer *wire = nullptr;
	if (dns_marshall_request(p, a, &wire) != ERROR_DNS_SUCCESS) {
		return;
	}
	// wire->offset is the number of bytes marshalled, so it serves both as the prefix and as the
	// length to write.
	uint8_t head[2] = {(uint8_t)(wire->offset >> 8), (uint8_t)wire->offset};
	(void)!write(c, head, 2);
	(void)!write(c, wire->data, wire->offset);
}

TEST(DnsTkeyPeer, AnswersChecked)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root for a namespace on port 53";
	}
	korvi::test::temp_dir dir("dns-tkey-peer");
	std::string hosts = dir.write("hosts", "127.0.0.1 localhost korvi.test\n");
	std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
	std::string ccdir = dir.path();
	std::string r = in_dns_namespace(hosts, resolv, [&]() -> std::string {
		korvi::test::kdc_peer kdc;
		DNS_CHECK(kdc.start("--service dns/korvi.test"));
		setenv("KRB5_CONFIG", kdc.krb5_config.c_str(), 1);
		setenv("KRB5_KTNAME", ("FILE:" + kdc.keytab).c_str(), 1);
		// DNS_CHECK returns from the lambda around it. This inner one keeps a failed check from
		// skipping kdc.stop().
		std::string result = [&]() -> std::string {
			DNS_CHECK(kdc.kinit_default_cache(ccdir, "tester", "secret123"));
			int lfd = socket(AF_INET, SOCK_STREAM, 0);
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_port = htons(53);
			sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			DNS_CHECK(bind(lfd, (struct sockaddr *)&sin, sizeof(sin)) == 0 && listen(lfd, 4) == 0);
			// The first two rows get the same good answer and differ only in the section that the
			// client puts its TKEY in.
			struct {
				reply how;
				int kind;
				DNS_ERROR want;
			} cases[] = {
			        {reply::tkey_second, 2, ERROR_DNS_SUCCESS},
			        {reply::tkey_second, 1, ERROR_DNS_SUCCESS},
			        {reply::other_only, 2, ERROR_DNS_INVALID_MESSAGE},
			        {reply::wrong_id, 2, ERROR_DNS_BAD_RESPONSE},
			        {reply::refused, 2, ERROR_DNS_BAD_RESPONSE},
			        {reply::other_owner, 2, ERROR_DNS_BAD_RESPONSE},
			        {reply::tkey_error, 2, ERROR_DNS_BAD_RESPONSE},
			};
			for (const auto &c : cases) {
				seen_query seen;
				std::thread server([&] {
					int conn = accept(lfd, nullptr, nullptr);
					serve(conn, c.how, &seen);
					close(conn);
				});
				gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
				DNS_ERROR err = dns_negotiate_sec_ctx("korvi.test", "korvi.test", "Key1.korvi.test",
				                                      &ctx, c.kind);
				// The join comes before any return below, because destroying a joinable
				// std::thread ends the process. It also makes seen complete.
				server.join();
				std::string what =
				        "case " + std::to_string((int)c.how) + " kind " + std::to_string(c.kind);
				if (err != c.want) {
					return what + " got " + dns_errstr(err);
				}
				// Kind 1 sends the TKEY as an answer record, kind 2 as an additional one, and the
				// other section has to be empty.
				DNS_CHECK(c.kind == 1 ? seen.answers == 1 && seen.additionals == 0
				                      : seen.answers == 0 && seen.additionals == 1);
				if (err == ERROR_DNS_SUCCESS && c.kind == 2) {
					// signing the established context
					pool p;
					struct dns_update_request *up = nullptr;
					DNS_CHECK(dns_create_update(p, "korvi.test", &up) == ERROR_DNS_SUCCESS);
					// A key name that is refused must leave the update as it was, with no
					// half-made TSIG attached.
					DNS_CHECK(dns_sign_update(up, ctx, "key_1", DNS_TKEY_ALGORITHM_GSS, 1, 300) ==
					          ERROR_DNS_INVALID_NAME);
					DNS_CHECK(up->num_additionals == 0);
					// This name differs from the negotiated one in case only.
					DNS_CHECK(dns_sign_update(up, ctx, "key1.korvi.test", DNS_TKEY_ALGORITHM_GSS, 1,
					                          300) == ERROR_DNS_SUCCESS);
					DNS_CHECK(up->num_additionals == 1);
					struct dns_rrec *tsig = up->additionals[0];
					DNS_CHECK(tsig->type == QTYPE_TSIG && tsig->r_class == DNS_CLASS_ANY &&
					          tsig->ttl == 0);
					// original id: after the name (19), time (6), fudge (2),
					// MAC size (2) and the MAC
					size_t mac_len = (size_t)((tsig->data[19 + 8] << 8) | tsig->data[19 + 9]);
					// With a 28-byte MAC, at is 19 + 10 + 28 = 57 and the data is 63 bytes long.
					// The last six hold the original id, the error and the length of the other
					// data, which is zero here.
					size_t at = 19 + 10 + mac_len;
					DNS_CHECK(tsig->data_length == at + 6);
					DNS_CHECK(((tsig->data[at] << 8) | tsig->data[at + 1]) == up->id);
				}
				OM_uint32 minor = 0;
				// A refused negotiation may leave no context to delete.
				if (ctx != GSS_C_NO_CONTEXT) {
					gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
				}
			}
			close(lfd);
			return std::string();
		}();
		kdc.stop();
		return result;
	});
	if (r == "skip") {
		GTEST_SKIP() << "no namespaces";
	}
	EXPECT_EQ(r, "");
}

} // namespace
