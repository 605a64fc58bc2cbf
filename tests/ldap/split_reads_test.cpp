// A search's entries, a reference and its done, with short and long BER
// lengths, give the same results however the server's bytes are cut
// across reads: whole (every message in one read), cut at every offset,
// message by message, a byte at a time and at random cuts; each piece is
// sent once the client has taken the one before.
#include <gtest/gtest.h>

#include <korvi/ldap_client.h>
#include <korvi/ldap_message.h>
#include <korvi/vrx.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/split_feed.h"
#include "ldap/bound_server.h"
#include "ldap/client_env.h"

namespace {

using namespace korvi::test::ldap_bound;

// What the client made of the answer: the search's status, then a line for
// each result in order.
struct Verdict {
	uint32_t status = 0;
	std::vector<std::string> results;
	bool operator==(const Verdict &o) const { return status == o.status && results == o.results; }
	std::string text() const
	{
		std::string s = nt_errstr(NT_STATUS(status));
		for (const std::string &r : results)
			s += "; " + r;
		return s;
	}
};

Bytes reference(uint8_t id, const std::string &url)
{
	return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x73, tlv(0x04, text(url)))}));
}

Bytes bind_response(uint8_t id)
{
	return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x61, cat({tlv(0x0a, {0}), tlv(0x04, {}), tlv(0x04, {})}))}));
}

// The search's answer: entries of values short, past 127 and past 255
// bytes (one-, two- and three-byte lengths), a reference and the done.
std::vector<Bytes> answer(uint8_t id)
{
	return {entry(id, 0, 5), entry(id, 1, 200), reference(id, "ldap://other/dc=x"), entry(id, 2, 300), done(id)};
}

using LdapSplitReads = korvi::test::ldap_client_test;

TEST_F(LdapSplitReads, ASearchAnswerGivesTheSameResultsHoweverTheReadsFall)
{
	size_t total = 0;
	std::vector<size_t> sizes;
	for (const Bytes &m : answer(1)) {
		total += m.size();
		sizes.push_back(m.size());
	}
	auto plans = korvi::test::split_plans(total, korvi::test::boundaries_of(sizes), 11);
	Verdict whole;
	for (const auto &plan : plans) {
		SCOPED_TRACE(plan.name);
		int lfd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof sin;
		ASSERT_EQ(bind(lfd, (struct sockaddr *)&sin, sizeof sin), 0);
		ASSERT_EQ(listen(lfd, 1), 0);
		ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&sin, &len), 0);
		std::atomic<bool> over{false};
		std::thread srv([&] {
			int fd = accept(lfd, nullptr, nullptr);
			if (fd < 0)
				return;
			int client = korvi::test::local_end_of(fd);
			Bytes q = read_message(fd);
			if (!q.empty() && id_and_op(q).second == 0x60) {
				Bytes r = bind_response(id_and_op(q).first);
				(void)!send(fd, r.data(), r.size(), MSG_NOSIGNAL);
				q = read_message(fd);
			}
			if (!q.empty() && id_and_op(q).second == 0x63) {
				Bytes all;
				for (const Bytes &m : answer(id_and_op(q).first))
					all.insert(all.end(), m.begin(), m.end());
				korvi::test::deliver(fd, all, plan, [&] {
					EXPECT_TRUE(korvi::test::wait_drained(client, [&] { return over.load(); }));
				});
			}
			// Until the client hangs up.
			while (!read_message(fd).empty()) {
			}
			close(fd);
		});
		ldap_connection *conn = connect("ldap://127.0.0.1:" + std::to_string(ntohs(sin.sin_port)));
		conn->timeout = 10;
		Verdict got;
		NTSTATUS st = ldap_bind_simple(conn, "cn=x", "pw");
		ldap_message **results = nullptr;
		if (NT_STATUS_IS_OK(st))
			st = ildap_search(conn, "dc=x", 2, "(objectClass=*)", nullptr, false, nullptr, nullptr, &results);
		over = true;
		got.status = NT_STATUS_V(st);
		for (size_t i = 0; results != nullptr && results[i] != nullptr; i++) {
			const ldap_message *m = results[i];
			if (m->type == KORVI_LDAP_TAG_SearchResultEntry) {
				const auto &e = m->body.SearchResultEntry;
				std::string line = std::string("entry ") + e.dn;
				for (int a = 0; a < e.num_attributes; a++)
					for (unsigned v = 0; v < e.attributes[a].num_values; v++)
						line += " " + std::string(e.attributes[a].name) + ":" +
						        std::to_string(e.attributes[a].values[v].length);
				got.results.push_back(line);
			} else if (m->type == KORVI_LDAP_TAG_SearchResultReference) {
				got.results.push_back(std::string("reference ") + m->body.SearchResultReference.referral);
			} else {
				got.results.push_back("type " + std::to_string(int(m->type)));
			}
		}
		hpool_free(conn);
		srv.join();
		close(lfd);
		if (plan.cuts.empty()) {
			whole = got;
			ASSERT_EQ(whole.status, 0u) << whole.text();
			ASSERT_EQ(whole.results.size(), 4u) << whole.text();
			continue;
		}
		ASSERT_TRUE(got == whole) << got.text() << " where whole delivery gave " << whole.text();
	}
}

} // namespace
