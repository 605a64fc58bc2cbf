// The transport against scripted servers on port 53 of a private network
// namespace: framing, slow and silent servers, and answers that are not
// the request's.
#include <gtest/gtest.h>

#include <korvi/dns_client.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/split_feed.h"
#include "dns_msg/dns_fixtures.h"
#include "dns/dns_internal.h"
#include "libsmb_conn/netns.h"

namespace {

using korvi::dns::test::ipv4;
using korvi::dns::test::pool;
using korvi::dns::test::v4;

using korvi::libsmb::test::in_netns;

// Returns the failure text from the enclosing function or lambda, which must therefore return
// std::string. The in_netns body hands that text back as the result of the test.
#define CHECK(cond)                                                                               \
	do {                                                                                      \
		if (!(cond)) {                                                                    \
			return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond; \
		}                                                                                 \
	} while (0)

// Gives a socket bound to port 53 on loopback, or -1. Only a stream socket is put into the
// listening state; a datagram one can receive as soon as it is bound.
int listener(int type)
{
	int fd = socket(AF_INET, type, 0);
	int one = 1;
	// Without this, binding port 53 again could fail while an earlier connection on it lingers in
	// TIME_WAIT. The last test opens a new listener for each plan.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(53);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
		close(fd);
		return -1;
	}
	return fd;
}

// Reads one length-framed message from a TCP client.
std::vector<uint8_t> read_framed(int fd)
{
	// The result keeps the two prefix bytes, so the DNS header starts at offset 2. It is empty
	// when the client closes or the message is cut short. Callers ask for more than 4 bytes before
	// they read the id at offsets 2 and 3.
	uint8_t len[2];
	if (recv(fd, len, 2, MSG_WAITALL) != 2) {
		return {};
	}
	std::vector<uint8_t> msg((size_t)((len[0] << 8) | len[1]) + 2);
	msg[0] = len[0];
	msg[1] = len[1];
	if (recv(fd, msg.data() + 2, msg.size() - 2, MSG_WAITALL) != (ssize_t)msg.size() - 2) {
		return {};
	}
	return msg;
}

// An answer to the query: the same id, QR set, no records.
std::vector<uint8_t> answer_to(const uint8_t *query, uint16_t id_delta = 0)
{
	// id_delta makes an answer that belongs to no pending query; the sum wraps at 16 bits, so
	// 0xffff with a delta of 1 gives 0.
	uint16_t id = (uint16_t)(((query[0] << 8) | query[1]) + id_delta);
	return {(uint8_t)(id >> 8), (uint8_t)id, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
}

// A 300-byte query: a TXT record in the additional section.
struct dns_request *big_query(HPOOL_CTX *ctx)
{
	struct dns_request *q = nullptr;
	if (!ERROR_DNS_IS_OK(dns_create_query(ctx, "big.korvi.test", 16, DNS_CLASS_IN, &q))) {
		return nullptr;
	}
	// 12 header + 20 question + 26 record head + data = 300
	uint16_t len = 300 - 12 - 20 - 26;
	// len comes to 242. A total above 255 makes both bytes of the length prefix nonzero, so a
	// wrong byte order or a dropped high byte shows up.
	auto *data = (uint8_t *)hpool_zero_array(q, uint8_t, len);
	struct dns_rrec *rec = nullptr;
	if (!ERROR_DNS_IS_OK(dns_create_rrec(q, "big.korvi.test", 16, DNS_CLASS_IN, 0, len, data, &rec)) ||
	    !ERROR_DNS_IS_OK(dns_add_rrec(q, rec, &q->num_additionals, &q->additionals))) {
		return nullptr;
	}
	return q;
}

TEST(DnsTransport, OpenErrors)
{
	pool p;
	struct dns_connection *conn = nullptr;
	// The unknown connection type is turned down as a parameter, so this needs no server and no
	// namespace.
	EXPECT_EQ(dns_open_connection("127.0.0.1", 3, p, &conn), ERROR_DNS_INVALID_PARAMETER);
	std::string r = in_netns([] {
		pool q;
		struct dns_connection *c = nullptr;
		// The private network has no name server to ask and nothing listening on port 53, so the
		// first open fails on the name and the second on the connection.
		CHECK(dns_open_connection("nosuch.invalid", DNS_TCP, q, &c) == ERROR_DNS_INVALID_NAME_SERVER);
		CHECK(dns_open_connection("127.0.0.1", DNS_TCP, q, &c) == ERROR_DNS_CONNECTION_FAILED);
		// One block is the pool itself: the failed opens must leave nothing allocated on it.
		CHECK(hpool_total_blocks(q.ctx) == 1);
		// The type matches neither transport and the socket is -1, so the error has to come from
		// the type and not from a failed socket call.
		struct dns_connection odd = {7, -1, {}};
		struct dns_buffer buf = {nullptr, 0, 0, 0};
		struct dns_buffer *out = nullptr;
		CHECK(dns_send(&odd, &buf) == ERROR_DNS_INVALID_PARAMETER);
		CHECK(dns_receive(q, &odd, &out) == ERROR_DNS_INVALID_PARAMETER);
		return std::string();
	});
	if (r == "skip") {
		GTEST_SKIP() << "no network namespace";
	}
	EXPECT_EQ(r, "");
}

TEST(DnsTransport, TcpFramingSlowAndSilentServers)
{
	std::string r = in_netns([] {
		// This is a process-wide setting. The body runs in a child process, so the change does not
		// reach the other tests.
		korvi::dns::receive_timeout_ms = 400;
		int lfd = listener(SOCK_STREAM);
		CHECK(lfd >= 0);
		std::vector<uint8_t> seen;
		std::thread server([&] {
			// 1: the answer in three pieces (the length split from
			// the body, the body cut), well inside the time-out
			int c = accept(lfd, nullptr, nullptr);
			// seen is filled before the first piece of the answer goes out, and the client looks
			// at it only after that answer has arrived.
			seen = read_framed(c);
			if (seen.size() > 4) {
				std::vector<uint8_t> a = answer_to(seen.data() + 2);
				a.insert(a.begin(), {0, (uint8_t)a.size()});
				// The framed answer is 14 bytes, so the pieces are 1, 6 and 7 bytes long. The
				// first holds only the high byte of the length, and the three pauses add up to 60
				// ms of the 400.
				const size_t cuts[] = {0, 1, 7, a.size()};
				for (int i = 0; i < 3; i++) {
					usleep(20 * 1000);
					(void)!write(c, a.data() + cuts[i], cuts[i + 1] - cuts[i]);
				}
				// 2: an answer with another id
				std::vector<uint8_t> next = read_framed(c);
				if (next.size() > 4) {
					std::vector<uint8_t> wrong = answer_to(next.data() + 2, 1);
					wrong.insert(wrong.begin(), {0, (uint8_t)wrong.size()});
					(void)!write(c, wrong.data(), wrong.size());
				}
				// 3: silence
				(void)read_framed(c);
				// Twice the time-out, with the connection still open, so the client has to end by
				// its own clock and not because the server closed.
				usleep(800 * 1000);
			}
			close(c);
		});
		pool q;
		struct dns_connection *conn = nullptr;
		CHECK(dns_open_connection("127.0.0.1", DNS_TCP, q, &conn) == ERROR_DNS_SUCCESS);
		// Kept because conn is gone by the time the descriptor is checked.
		int fd = conn->socket;
		struct dns_request *query = big_query(q);
		CHECK(query != nullptr);
		struct dns_request *resp = nullptr;
		CHECK(dns_transaction(q, conn, query, &resp) == ERROR_DNS_SUCCESS);
		// 302 is the 300-byte query and its prefix, and 0x012c is 300.
		CHECK(seen.size() == 302 && seen[0] == 0x01 && seen[1] == 0x2c);
		CHECK(resp->id == query->id && resp->flags == 0x8180);
		// Over TCP a wrong id fails the transaction at once, unlike over UDP. The connection stays
		// usable for the third query, which meets the silence.
		CHECK(dns_transaction(q, conn, query, &resp) == ERROR_DNS_BAD_RESPONSE);
		CHECK(dns_transaction(q, conn, query, &resp) == ERROR_DNS_SOCKET_ERROR);
		server.join();
		hpool_free(conn);
		// Freeing the connection must close its socket. The server thread has been joined by now,
		// so it cannot open another descriptor under the same number in between.
		CHECK(fcntl(fd, F_GETFD) == -1 && errno == EBADF);
		close(lfd);
		return std::string();
	});
	if (r == "skip") {
		GTEST_SKIP() << "no network namespace";
	}
	EXPECT_EQ(r, "");
}

double seconds(const struct timespec &t)
{
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The time-out bounds the server's silence: an answer sent a byte every
// 150 ms under a 400 ms time-out (five time-outs in all) is read whole; one
// that stops after a few bytes ends one time-out after the last of them.
TEST(DnsTransport, TcpTrickleGoesOnAndSilenceEndsIt)
{
	std::string r = in_netns([] {
		korvi::dns::receive_timeout_ms = 400;
		int lfd = listener(SOCK_STREAM);
		CHECK(lfd >= 0);
		// All 14 framed bytes take 14 * 150 = 2100 ms. Five bytes are the prefix and three bytes
		// of the body, and the last of them goes out after about 750 ms.
		struct {
			size_t bytes; // of the framed answer, SIZE_MAX for all
			DNS_ERROR want;
		} const cases[] = {{SIZE_MAX, ERROR_DNS_SUCCESS}, {5, ERROR_DNS_SOCKET_ERROR}};
		for (const auto &c : cases) {
			// Written by the server thread and read only after the join.
			struct timespec last = {};
			std::thread server([&] {
				int fd = accept(lfd, nullptr, nullptr);
				std::vector<uint8_t> q = read_framed(fd);
				if (q.size() > 4) {
					std::vector<uint8_t> a = answer_to(q.data() + 2);
					a.insert(a.begin(), {0, (uint8_t)a.size()});
					for (size_t i = 0; i < a.size() && i < c.bytes; i++) {
						usleep(150 * 1000);
						(void)!write(fd, &a[i], 1);
						clock_gettime(CLOCK_MONOTONIC, &last);
					}
				}
				// held open until the client lets go
				uint8_t b;
				// This read returns only when the client closes its end, so the client has to free
				// its connection before it joins this thread, or both would wait for ever.
				while (read(fd, &b, 1) > 0) {
				}
				close(fd);
			});
			pool q;
			struct dns_connection *conn = nullptr;
			CHECK(dns_open_connection("127.0.0.1", DNS_TCP, q, &conn) == ERROR_DNS_SUCCESS);
			struct dns_request *query = big_query(q);
			CHECK(query != nullptr);
			struct dns_request *resp = nullptr;
			DNS_ERROR err = dns_transaction(q, conn, query, &resp);
			struct timespec end;
			// Taken before the free and the join, so that neither counts as waiting time.
			clock_gettime(CLOCK_MONOTONIC, &end);
			hpool_free(conn);
			server.join();
			CHECK(err == c.want);
			if (c.want == ERROR_DNS_SUCCESS) {
				CHECK(resp != nullptr && resp->id == query->id);
			} else {
				const double silent = seconds(end) - seconds(last);
				// The lower bound is a little under 0.4 because last is stamped after the write,
				// when the client may already be waiting again. A time-out counted from the
				// request would end near 0.4 s, before the fifth byte at 0.75 s, and give a
				// negative value.
				CHECK(silent >= 0.39 && silent < 0.8);
			}
		}
		close(lfd);
		return std::string();
	});
	if (r == "skip") {
		GTEST_SKIP() << "no network namespace";
	}
	EXPECT_EQ(r, "");
}

TEST(DnsTransport, UdpDropsForeignAnswers)
{
	std::string r = in_netns([] {
		korvi::dns::receive_timeout_ms = 400;
		int sfd = listener(SOCK_DGRAM);
		CHECK(sfd >= 0);
		std::thread server([&] {
			uint8_t buf[512];
			struct sockaddr_storage from;
			socklen_t flen = sizeof(from);
			// 1: a wrong id, garbage, then the answer
			ssize_t n = recvfrom(sfd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen);
			// Twelve bytes are a full DNS header, so the id that answer_to reads is there.
			if (n >= 12) {
				std::vector<uint8_t> wrong = answer_to(buf, 7);
				sendto(sfd, wrong.data(), wrong.size(), 0, (struct sockaddr *)&from, flen);
				// A single byte is too short to hold even an id; the client must pass over it and
				// keep waiting.
				sendto(sfd, "\x01", 1, 0, (struct sockaddr *)&from, flen);
				std::vector<uint8_t> right = answer_to(buf);
				sendto(sfd, right.data(), right.size(), 0, (struct sockaddr *)&from, flen);
			}
			// 2: only a wrong id
			n = recvfrom(sfd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen);
			if (n >= 12) {
				std::vector<uint8_t> wrong = answer_to(buf, 1);
				sendto(sfd, wrong.data(), wrong.size(), 0, (struct sockaddr *)&from, flen);
			}
		});
		pool q;
		struct dns_connection *conn = nullptr;
		CHECK(dns_open_connection("127.0.0.1", DNS_UDP, q, &conn) == ERROR_DNS_SUCCESS);
		CHECK(conn->type == DNS_UDP && conn->peer.ss_family == AF_INET);
		struct dns_request *query = nullptr;
		CHECK(dns_create_query(q, "www.korvi.test", QTYPE_A, DNS_CLASS_IN, &query) == ERROR_DNS_SUCCESS);
		struct dns_request *resp = nullptr;
		CHECK(dns_transaction(q, conn, query, &resp) == ERROR_DNS_SUCCESS);
		CHECK(resp->id == query->id);
		// Cleared so that the check after the failed transaction can tell that no answer was
		// handed out.
		resp = nullptr;
		// The foreign answer is dropped and not reported, so the call goes on waiting and ends
		// with the time-out's error, not with ERROR_DNS_BAD_RESPONSE.
		CHECK(dns_transaction(q, conn, query, &resp) == ERROR_DNS_SOCKET_ERROR);
		CHECK(resp == nullptr);
		server.join();
		close(sfd);
		return std::string();
	});
	if (r == "skip") {
		GTEST_SKIP() << "no network namespace";
	}
	EXPECT_EQ(r, "");
}

// An answer with two compressed A records, in its two-byte frame.
std::vector<uint8_t> framed_answer(uint16_t id, uint8_t last)
{
	// The counts after the flags say one question and two answers.
	std::vector<uint8_t> a = {(uint8_t)(id >> 8), (uint8_t)id, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0};
	const uint8_t question[] = {3, 'b', 'i', 'g', 5, 'k', 'o', 'r', 'v', 'i', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
	a.insert(a.end(), question, question + sizeof(question));
	for (uint8_t i = 0; i < 2; i++) {
		// 0xc00c points to offset 12 of the message, the name in the question right after the
		// header. Offsets do not count the frame's prefix. The addresses are 192.0.2.last and the
		// one after it, which lets the test tell the answers apart.
		const uint8_t rec[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, (uint8_t)(last + i)};
		a.insert(a.end(), rec, rec + sizeof(rec));
	}
	// The size is taken before the insert, so it excludes the prefix: 12 + 20 + 2 * 16 = 64, and
	// 66 bytes with the frame.
	a.insert(a.begin(), {(uint8_t)(a.size() >> 8), (uint8_t)a.size()});
	return a;
}

// Two answers to a query sent twice, written together behind the first
// query, give the same two transactions however the reads cut them: whole,
// cut at every offset (the first answer's tail with the second's head),
// answer by answer, a byte at a time and at random cuts.
TEST(DnsTransport, TcpAnswersGiveTheSameResultHoweverTheReadsFall)
{
	std::string r = in_netns([] {
		// The size depends on neither argument. It is 66, so the plans cover 132 bytes with the
		// border between the answers at 66.
		const size_t one = framed_answer(0, 0).size();
		std::string whole;
		for (const auto &plan : korvi::test::split_plans(2 * one, {one}, 13)) {
			int lfd = listener(SOCK_STREAM);
			CHECK(lfd >= 0);
			// Set once the client is through, and handed to the wait between the pieces so that it
			// need not go on for a client that no longer reads.
			std::atomic<bool> over{false};
			std::thread server([&] {
				int c = accept(lfd, nullptr, nullptr);
				int client = korvi::test::local_end_of(c);
				std::vector<uint8_t> q = read_framed(c);
				if (q.size() > 4) {
					uint16_t id = (uint16_t)(q[2] << 8 | q[3]);
					// Both answers carry the id of the first query, which fits because the client
					// sends the same request object twice.
					std::vector<uint8_t> all = framed_answer(id, 10);
					std::vector<uint8_t> second = framed_answer(id, 20);
					all.insert(all.end(), second.begin(), second.end());
					korvi::test::deliver(c, all, plan, [&] {
						korvi::test::wait_drained(client, [&] { return over.load(); });
					});
					(void)read_framed(c);
				}
				close(c);
			});
			pool q;
			struct dns_connection *conn = nullptr;
			std::string got;
			// Failures are gathered in got and not returned with CHECK, because leaving here would
			// destroy a thread that has not been joined.
			if (dns_open_connection("127.0.0.1", DNS_TCP, q, &conn) == ERROR_DNS_SUCCESS) {
				struct dns_request *query = nullptr;
				if (ERROR_DNS_IS_OK(dns_create_query(q, "big.korvi.test", 1, DNS_CLASS_IN, &query))) {
					// Bytes of the second answer can arrive together with the first, before the
					// second query is sent. The client must neither drop them nor take them as
					// part of the first.
					for (int i = 0; i < 2; i++) {
						struct dns_request *resp = nullptr;
						DNS_ERROR err = dns_transaction(q, conn, query, &resp);
						got += std::to_string(err);
						for (uint16_t a = 0; ERROR_DNS_IS_OK(err) && a < resp->num_answers; a++) {
							const struct dns_rrec *rec = resp->answers[a];
							// The last address byte stands for the record, or -1 when its data is
							// not four bytes long.
							got += " " + std::to_string(rec->type) + ":" +
							       std::to_string(rec->data_length == 4 ? rec->data[3] : -1);
						}
						got += ";";
					}
				}
			}
			// The order matters: the flag ends a wait between pieces, the free closes the
			// connection and so ends the server's last read, and only then can the join return.
			over = true;
			hpool_free(conn);
			server.join();
			close(lfd);
			// The plan without cuts sets the result that the others are compared with, so it has
			// to come first; until then whole is empty. In the expected text 0 is the error code
			// and 1:10 an A record ending in 10.
			if (plan.cuts.empty()) {
				whole = got;
				CHECK(whole == "0 1:10 1:11;0 1:20 1:21;");
			} else if (got != whole) {
				return plan.name + ": " + got + " where whole delivery gave " + whole;
			}
		}
		return std::string();
	});
	if (r == "skip") {
		GTEST_SKIP() << "no network namespace";
	}
	EXPECT_EQ(r, "");
}

} // namespace
