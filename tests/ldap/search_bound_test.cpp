// A search against a server on loopback that sends entries and never ends:
// the client keeps no more than its bound of entry bytes, then the search
// fails with NT_STATUS_INSUFFICIENT_RESOURCES, keeps nothing and is
// abandoned at the server. Searches within the bound are unchanged.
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

#include "ldap/client_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes tlv(uint8_t tag, const Bytes &content)
{
	Bytes out = {tag};
	size_t n = content.size();
	if (n < 128) {
		out.push_back((uint8_t)n);
	} else {
		Bytes len;
		for (size_t v = n; v != 0; v >>= 8) {
			len.insert(len.begin(), (uint8_t)v);
		}
		out.push_back((uint8_t)(0x80 | len.size()));
		out.insert(out.end(), len.begin(), len.end());
	}
	out.insert(out.end(), content.begin(), content.end());
	return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

// An entry "cn=e<i>" with one value of value_size bytes, for message id.
Bytes entry(uint8_t id, size_t i, size_t value_size)
{
	Bytes attr = tlv(0x30, cat({tlv(0x04, text("cn")), tlv(0x31, tlv(0x04, Bytes(value_size, 'v')))}));
	Bytes body = cat({tlv(0x04, text("cn=e" + std::to_string(i))), tlv(0x30, attr)});
	return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x64, body)}));
}

Bytes done(uint8_t id)
{
	return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x65, cat({tlv(0x0a, {0}), tlv(0x04, {}), tlv(0x04, {})}))}));
}

bool read_exact(int fd, uint8_t *p, size_t n)
{
	return recv(fd, p, n, MSG_WAITALL) == (ssize_t)n;
}

// One LDAPMessage from the client (short lengths and the long forms up to
// four bytes); empty when the stream ended.
Bytes read_message(int fd)
{
	uint8_t head[2];
	if (!read_exact(fd, head, 2)) {
		return {};
	}
	size_t len = head[1];
	Bytes msg(head, head + 2);
	if (len & 0x80) {
		uint8_t n = len & 0x7f;
		uint8_t l[4];
		if (n == 0 || n > 4 || !read_exact(fd, l, n)) {
			return {};
		}
		msg.insert(msg.end(), l, l + n);
		len = 0;
		for (uint8_t i = 0; i < n; i++) {
			len = len << 8 | l[i];
		}
	}
	size_t at = msg.size();
	msg.resize(at + len);
	return read_exact(fd, msg.data() + at, len) ? msg : Bytes{};
}

// The message id (one byte here) and the operation's tag of a message.
std::pair<uint8_t, uint8_t> id_and_op(const Bytes &m)
{
	size_t at = (m[1] & 0x80) ? 2 + (m[1] & 0x7f) : 2;
	return {m[at + 2], m[at + 3]};
}

// A server for one connection: each search gets entries of value_size bytes
// (count of them, then a done; count 0: no end), until the client hangs up.
struct EntryServer {
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	int port = 0;
	std::thread thread;
	std::atomic<bool> abandoned{false};
	std::atomic<size_t> sent{0};

	EntryServer(size_t value_size, size_t count)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof sin;
		EXPECT_EQ(bind(lfd, (struct sockaddr *)&sin, sizeof sin), 0);
		EXPECT_EQ(listen(lfd, 1), 0);
		EXPECT_EQ(getsockname(lfd, (struct sockaddr *)&sin, &len), 0);
		port = ntohs(sin.sin_port);
		thread = std::thread([this, value_size, count] {
			int fd = accept(lfd, nullptr, nullptr);
			if (fd < 0) {
				return;
			}
			Bytes q = read_message(fd);
			if (!q.empty() && id_and_op(q).second == 0x63) {
				uint8_t id = id_and_op(q).first;
				// the endless answer stops after 1 GiB or 30 s, whatever the client does
				auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
				for (size_t i = 0; (count == 0 || i < count) && sent < (1u << 30) &&
				                   std::chrono::steady_clock::now() < until;
				     i++) {
					Bytes e = entry(id, i, value_size);
					if (send(fd, e.data(), e.size(), MSG_NOSIGNAL) != (ssize_t)e.size()) {
						break;
					}
					sent += e.size();
				}
				if (count != 0) {
					Bytes d = done(id);
					(void)!send(fd, d.data(), d.size(), MSG_NOSIGNAL);
				}
			}
			// what the client sends next: an abandon of the search when it gave up
			for (Bytes m = read_message(fd); !m.empty(); m = read_message(fd)) {
				if (id_and_op(m).second == 0x50) {
					abandoned = true;
				}
			}
			close(fd);
		});
	}
	~EntryServer()
	{
		if (thread.joinable()) {
			thread.join();
		}
		close(lfd);
	}
	std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port); }
};

struct LdapSearchBound : korvi::test::ldap_client_test {};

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
		ASSERT_TRUE(NT_STATUS_IS_OK(ldap_connect(conn, server.url().c_str())));
		// what the client may hold: the bound, one PDU, and room for the
		// arrays and decoded records; the unbounded search went through it
		ASSERT_EQ(hpool_set_memlimit(held, 3 * c.bound_bytes + (16u << 20)), 0);
		ldap_message **res = nullptr;
		auto start = std::chrono::steady_clock::now();
		NTSTATUS st = ildap_search(conn, "dc=korvi,dc=test", 2, "(objectClass=*)", nullptr, false, nullptr,
		                           nullptr, &res);
		EXPECT_LT(std::chrono::steady_clock::now() - start, korvi::test::runaway_bound(10000));
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_INSUFFICIENT_RESOURCES)) << nt_errstr(st);
		EXPECT_EQ(res, nullptr);
		EXPECT_LT(hpool_total_size(conn), 1u << 20) << "the entries are freed";
		hpool_free(held); // hangs up
		server.thread.join();
		EXPECT_TRUE(server.abandoned) << "the search is abandoned at the server";
		EXPECT_GT(server.sent.load(), c.bound_bytes);
	}
}

// Entries that fill the bound to the byte still make a result; one byte
// more does not.
TEST_F(LdapSearchBound, EntriesUpToTheBound)
{
	constexpr size_t kCount = 10;
	constexpr size_t kValue = 5000;
	size_t total = 0;
	for (size_t i = 0; i < kCount; i++) {
		total += entry_size(i, kValue);
	}
	for (size_t bound : {total, total - 1}) {
		SCOPED_TRACE(bound);
		ASSERT_TRUE(lpcfg_set_cmdline(lp, "ldap:max search size", std::to_string(bound).c_str()));
		EntryServer server(kValue, kCount);
		ldap_connection *conn = connect(server.url());
		ldap_message **res = nullptr;
		NTSTATUS st = ildap_search(conn, "dc=korvi,dc=test", 2, "(objectClass=*)", nullptr, false, nullptr,
		                           nullptr, &res);
		if (bound == total) {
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

} // namespace
