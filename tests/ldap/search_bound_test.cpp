// A search against a server on loopback that sends entries and never ends:
// the client keeps no more than its bound of decoded entries, then the search
// fails with NT_STATUS_INSUFFICIENT_RESOURCES, keeps nothing and is
// abandoned at the server. Searches within the bound are unchanged.
#include "common/alloc_fail.h"
#include "common/time_limits.h"

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ldap_client.h>
#include <korvi/param.h>
#include <korvi/status.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ldap/bound_server.h"
#include "ldap/client_env.h"

namespace {

using namespace korvi::test::ldap_bound;

struct LdapSearchBound : korvi::test::ldap_client_test {};

// A subtree search of everything, which the bound has to end: refused for
// its size, nothing returned, and long before a runaway's time.
void expect_search_refused(ldap_connection *conn)
{
	ldap_message **res = nullptr;
	auto start = std::chrono::steady_clock::now();
	NTSTATUS st = ildap_search(conn, "dc=korvi,dc=test", 2, "(objectClass=*)", nullptr, false, nullptr,
	                           nullptr, &res);
	EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(10000));
	EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_INSUFFICIENT_RESOURCES)) << nt_errstr(st);
	EXPECT_EQ(res, nullptr);
}

// The encoded size of entry i with a value of value_size bytes.
size_t entry_size(size_t i, size_t value_size)
{
	return entry(1, i, value_size).size();
}

TEST_F(LdapSearchBound, EndlessEntriesEndTheSearch)
{
	struct Case {
		const char *what;
		const char *bound; // "ldap:max search size", or the default
		size_t value_size;
		size_t bound_bytes;
	} cases[] = {
	        {"the default bound, large entries", nullptr, 256 * 1024, KORVI_LDAP_MAX_SEARCH_SIZE},
	        {"a configured bound, small entries", "1M", 1000, 1u << 20},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.bound != nullptr) {
			ASSERT_TRUE(lpcfg_set_cmdline(lp, "ldap:max search size", c.bound));
		}
		EntryServer server(c.value_size, 0);
		HPOOL_CTX *held = hpool_new(mem);
		ldap_connection *conn = ldap4_new_connection(held, lp, ev);
		ASSERT_TRUE(NT_STATUS_IS_OK(ldap4_connect(conn, server.url().c_str())));
		// what the client may hold: the bound, one PDU, and room for the
		// arrays and decoded records; the unbounded search went through it
		ASSERT_EQ(hpool_set_memlimit(held, 3 * c.bound_bytes + (16u << 20)), 0);
		expect_search_refused(conn);
		EXPECT_LT(hpool_total_size(conn), 1u << 20) << "the entries are freed";
		hpool_free(held); // hangs up
		server.thread.join();
		EXPECT_TRUE(server.abandoned) << "the search is abandoned at the server";
		// an entry takes more memory decoded than its encoded bytes, so
		// the bound is passed before the server sent the bound's bytes
		EXPECT_GT(server.sent.load(), c.bound_bytes / 2);
	}
}

// Entries whose decoded form fits the bound make a result; a bound they
// pass does not.
TEST_F(LdapSearchBound, EntriesWithinTheBound)
{
	constexpr size_t kCount = 10;
	constexpr size_t kValue = 5000;
	size_t total = 0;
	for (size_t i = 0; i < kCount; i++) {
		total += entry_size(i, kValue);
	}
	for (size_t bound : {2 * total, total / 2}) {
		SCOPED_TRACE(bound);
		ASSERT_TRUE(lpcfg_set_cmdline(lp, "ldap:max search size", std::to_string(bound).c_str()));
		EntryServer server(kValue, kCount);
		ldap_connection *conn = connect(server.url());
		ldap_message **res = nullptr;
		NTSTATUS st = ildap_search(conn, "dc=korvi,dc=test", 2, "(objectClass=*)", nullptr, false, nullptr,
		                           nullptr, &res);
		if (bound > total) {
			ASSERT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			ASSERT_EQ(ildap_count_entries(conn, res), (int)kCount);
			EXPECT_STREQ(res[kCount - 1]->body.SearchResultEntry.dn, "cn=e9");
		} else {
			EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_INSUFFICIENT_RESOURCES)) << nt_errstr(st);
			EXPECT_EQ(res, nullptr);
		}
		hpool_free(conn);
	}
}

// Replies far below the bound in encoded bytes whose decoded form is many
// tiny objects: the bound counts what they hold, so the search ends within a
// small multiple of the bound (the connection's whole tree is capped there)
// with NT_STATUS_INSUFFICIENT_RESOURCES and is abandoned, whether one PDU or
// many pass it. The connection stays usable.
TEST_F(LdapSearchBound, TinyObjectsCountWhatTheyHold)
{
	constexpr size_t kBound = 1u << 20;
	constexpr size_t kPdu = 256 * 1024; // a quarter of the bound, encoded
	struct Case {
		const char *what;
		Replies replies;
		size_t count;
	} cases[] = {
	        {"empty values", [](uint8_t id, size_t) { return empty_values(id, kPdu / 2); }, 3},
	        {"empty attributes", [](uint8_t id, size_t) { return empty_attributes(id, kPdu / 6); }, 3},
	        {"minimal entries", [](uint8_t id, size_t) { return minimal_entries(id, 4096); }, 20},
	        {"minimal entries, no end", [](uint8_t id, size_t) { return minimal_entries(id, 4096); }, 0},
	};
	ASSERT_TRUE(lpcfg_set_cmdline(lp, "ldap:max search size", std::to_string(kBound).c_str()));
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EntryServer server(c.replies, c.count, 64u << 20);
		HPOOL_CTX *held = hpool_new(mem);
		ldap_connection *conn = ldap4_new_connection(held, lp, ev);
		ASSERT_TRUE(NT_STATUS_IS_OK(ldap4_connect(conn, server.url().c_str())));
		// the bound, the PDU being read and decoded, and the arrays
		ASSERT_EQ(hpool_set_memlimit(held, 4 * kBound + 4 * kPdu), 0);
		expect_search_refused(conn);
		EXPECT_NE(conn->sockets.active, nullptr) << "the connection stays up";
		EXPECT_LT(hpool_total_size(conn), 1u << 20) << "the entries are freed";
		hpool_free(held); // hangs up
		server.thread.join();
		EXPECT_TRUE(server.abandoned) << "the search is abandoned at the server";
	}
}

// A notice of disconnection in the middle of a search ends it as a failure
// (the notice's result, or NT_STATUS_CONNECTION_DISCONNECTED for a notice
// that claims success): the entries before it are not the whole result, so
// none are returned, as for any search that breaks off before its done.
TEST_F(LdapSearchBound, NoticeOfDisconnectionFailsTheSearch)
{
	struct Case {
		uint8_t code;
		NTSTATUS status;
	} cases[] = {
	        {52, NT_STATUS_LDAP(52)}, // unavailable
	        {0, NT_STATUS_CONNECTION_DISCONNECTED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		uint8_t code = c.code;
		EntryServer server(
		        [code](uint8_t id, size_t i) { return i < 3 ? entry(id, i, 100) : notice_of_disconnection(code); },
		        4, 1u << 20, false);
		ldap_connection *conn = connect(server.url());
		ldap_message **res = nullptr;
		NTSTATUS st = ildap_search(conn, "dc=korvi,dc=test", 2, "(objectClass=*)", nullptr, false, nullptr,
		                           nullptr, &res);
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(c.status)) << nt_errstr(st);
		EXPECT_EQ(res, nullptr);
		hpool_free(conn);
	}
}

// A search whose allocations fail one after another, the PDU decoded under
// its request's limit included: each failing run ends in an error and
// leaves nothing on the connection's context.
TEST_F(LdapSearchBound, SearchUnderAllocationFailures)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	ASSERT_EQ(bind(lfd, (struct sockaddr *)&sin, sizeof sin), 0);
	ASSERT_EQ(listen(lfd, 8), 0);
	ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&sin, &len), 0);
	std::string url = "ldap://127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
	// every connection: two entries and a done for its search, until the
	// client hangs up; shutting the listener down ends the loop
	std::thread server([lfd] {
		for (int fd; (fd = accept(lfd, nullptr, nullptr)) >= 0; close(fd)) {
			for (Bytes m = read_message(fd); !m.empty(); m = read_message(fd)) {
				if (id_and_op(m).second != 0x63) {
					continue;
				}
				uint8_t id = id_and_op(m).first;
				Bytes out = cat({entry(id, 0, 10), entry(id, 1, 10), done(id)});
				(void)!send(fd, out.data(), out.size(), MSG_NOSIGNAL);
			}
		}
	});
	korvi::test::alloc_fail_options opts;
	opts.max_runs = 5000;
	// the connect has allocations it can do without (name resolution)
	opts.success_after_failure_ok = true;
	size_t runs = korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *ctx) {
		        ldap_connection *conn = ldap4_new_connection(ctx, lp, ev);
		        if (conn == nullptr) {
			        return false;
		        }
		        ldap_message **res = nullptr;
		        NTSTATUS st = ldap4_connect(conn, url.c_str());
		        if (NT_STATUS_IS_OK(st)) {
			        st = ildap_search(conn, "dc=korvi,dc=test", 2, "(objectClass=*)", nullptr, false, nullptr,
			                          nullptr, &res);
		        }
		        bool ok = NT_STATUS_IS_OK(st) && ildap_count_entries(conn, res) == 2;
		        hpool_free(conn);
		        return ok;
	        },
	        nullptr, opts);
	EXPECT_GT(runs, 20u);
	shutdown(lfd, SHUT_RDWR);
	server.join();
	close(lfd);
}

} // namespace
