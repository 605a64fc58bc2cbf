// A hostile LDAP server for one connection on loopback, and the BER of the
// replies it sends: what the search bound tests share.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvi::test::ldap_bound {

using Bytes = std::vector<uint8_t>;

inline Bytes tlv(uint8_t tag, const Bytes &content)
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

inline Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

inline Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

// An entry "cn=e<i>" with one value of value_size bytes, for message id.
inline Bytes entry(uint8_t id, size_t i, size_t value_size)
{
	Bytes attr = tlv(0x30, cat({tlv(0x04, text("cn")), tlv(0x31, tlv(0x04, Bytes(value_size, 'v')))}));
	Bytes body = cat({tlv(0x04, text("cn=e" + std::to_string(i))), tlv(0x30, attr)});
	return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x64, body)}));
}

inline Bytes done(uint8_t id)
{
	return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x65, cat({tlv(0x0a, {0}), tlv(0x04, {}), tlv(0x04, {})}))}));
}

inline bool read_exact(int fd, uint8_t *p, size_t n)
{
	return recv(fd, p, n, MSG_WAITALL) == (ssize_t)n;
}

// One LDAPMessage from the client (short lengths and the long forms up to
// four bytes); empty when the stream ended.
inline Bytes read_message(int fd)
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
inline std::pair<uint8_t, uint8_t> id_and_op(const Bytes &m)
{
	size_t at = (m[1] & 0x80) ? 2 + (m[1] & 0x7f) : 2;
	return {m[at + 2], m[at + 3]};
}

// The i-th reply a search with message id gets (one or more whole
// messages).
using Replies = std::function<Bytes(uint8_t id, size_t i)>;

// An entry with an empty DN holding n empty values of one attribute.
inline Bytes empty_values(uint8_t id, size_t n)
{
	Bytes set;
	set.reserve(2 * n);
	for (size_t i = 0; i < n; i++) {
		set.push_back(0x04);
		set.push_back(0x00);
	}
	Bytes attr = tlv(0x30, cat({tlv(0x04, text("cn")), tlv(0x31, set)}));
	return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x64, cat({tlv(0x04, {}), tlv(0x30, attr)}))}));
}

// An entry with an empty DN holding n attributes of empty name and no value.
inline Bytes empty_attributes(uint8_t id, size_t n)
{
	Bytes attrs;
	attrs.reserve(6 * n);
	for (size_t i = 0; i < n; i++) {
		attrs.insert(attrs.end(), {0x30, 0x04, 0x04, 0x00, 0x31, 0x00});
	}
	return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x64, cat({tlv(0x04, {}), tlv(0x30, attrs)}))}));
}

// The notice of disconnection: an unsolicited ExtendedResponse (message id
// 0) with result code and the notice's name.
inline Bytes notice_of_disconnection(uint8_t code)
{
	Bytes result = cat({tlv(0x0a, {code}), tlv(0x04, {}), tlv(0x04, text("going away"))});
	return tlv(0x30, cat({tlv(0x02, {0}), tlv(0x78, cat({result, tlv(0x8a, text("1.3.6.1.4.1.1466.20036"))}))}));
}

// n of the smallest entries (empty DN, no attribute), back to back.
inline Bytes minimal_entries(uint8_t id, size_t n)
{
	const Bytes one = {0x30, 0x09, 0x02, 0x01, id, 0x64, 0x04, 0x04, 0x00, 0x30, 0x00};
	Bytes out;
	out.reserve(one.size() * n);
	for (size_t i = 0; i < n; i++) {
		out.insert(out.end(), one.begin(), one.end());
	}
	return out;
}

// A server for one connection: the first search gets replies(id, i) for i
// up to count, then a done unless with_done is false (count 0: no end; the server stops after
// `limit` bytes or 30 s whatever the client does), until the client hangs
// up. It notes an abandon of the search.
struct EntryServer {
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	int port = 0;
	std::thread thread;
	std::atomic<bool> abandoned{false};
	std::atomic<size_t> sent{0};

	EntryServer(size_t value_size, size_t count)
	        : EntryServer([value_size](uint8_t id, size_t i) { return entry(id, i, value_size); }, count)
	{
	}
	EntryServer(Replies replies, size_t count, size_t limit = 1u << 30, bool with_done = true)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof sin;
		EXPECT_EQ(bind(lfd, (struct sockaddr *)&sin, sizeof sin), 0);
		EXPECT_EQ(listen(lfd, 1), 0);
		EXPECT_EQ(getsockname(lfd, (struct sockaddr *)&sin, &len), 0);
		port = ntohs(sin.sin_port);
		thread = std::thread([this, replies, count, limit, with_done] {
			int fd = accept(lfd, nullptr, nullptr);
			if (fd < 0) {
				return;
			}
			Bytes q = read_message(fd);
			if (!q.empty() && id_and_op(q).second == 0x63) {
				uint8_t id = id_and_op(q).first;
				auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
				for (size_t i = 0; (count == 0 || i < count) && sent < limit &&
				                   std::chrono::steady_clock::now() < until;
				     i++) {
					Bytes e = replies(id, i);
					if (send(fd, e.data(), e.size(), MSG_NOSIGNAL) != (ssize_t)e.size()) {
						break;
					}
					sent += e.size();
				}
				if (count != 0 && with_done) {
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

} // namespace korvi::test::ldap_bound
