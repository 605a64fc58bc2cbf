// The LDAP client without a server: a request on a connection that never
// connected, the result texts and the binds that cannot start; and against
// a loopback server that stops in the middle of its answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <korvi/credentials.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/ldap_client.h>
#include <korvi/status.h>

#include "ldap/bound_server.h"
#include "ldap/client_env.h"

namespace {

TEST(LdapClientUnit, NeverConnectedAndResultTexts)
{
	void *mem = hpool_new(nullptr);
	kloop_context *ev = kloop_context_init(mem);
	EXPECT_EQ(ldap4_new_connection(mem, nullptr, nullptr), nullptr);
	ldap_connection *conn = ldap4_new_connection(mem, nullptr, ev);
	ASSERT_NE(conn, nullptr);
	EXPECT_EQ(conn->timeout, 60);
	EXPECT_EQ(conn->next_message_id, 1u);
	ldap_message *m = new_ldap_message(mem);
	m->type = KORVI_LDAP_TAG_UnbindRequest;
	ldap_request *req = ldap_request_send(conn, m);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->state, KORVI_LDAP_REQUEST_ERROR);
	static bool called;
	called = false;
	req->async.fn = [](ldap_request *r) {
		called = true;
		EXPECT_EQ(NT_STATUS_V(r->status), NT_STATUS_V(NT_STATUS_INVALID_CONNECTION));
	};
	EXPECT_FALSE(called);
	kloop_loop_once(ev);
	EXPECT_TRUE(called);

	ldap_Result r{32, "dc=x", nullptr, nullptr};
	EXPECT_EQ(NT_STATUS_V(ldap_check_response(conn, &r)), 0xF2000020u);
	EXPECT_STREQ(conn->last_error, "LDAP error 32 LDAP_NO_SUCH_OBJECT - dc=x <> <>");
	r = {99, nullptr, "why", "ldap://r"};
	ldap_check_response(conn, &r);
	EXPECT_STREQ(conn->last_error, "LDAP error 99 unknown - (NULL) <why> <ldap://r>");
	r.result_code = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(ldap_check_response(conn, &r)));
	EXPECT_STREQ(ldap_errstr(conn, mem, NT_STATUS_NO_MEMORY), "LDAP client internal error: NT_STATUS_NO_MEMORY");
	EXPECT_STREQ(ldap_errstr(conn, mem, NT_STATUS_LDAP(99)), conn->last_error);
	EXPECT_EQ(NT_STATUS_V(ldap_rebind(conn)), NT_STATUS_V(NT_STATUS_UNSUCCESSFUL));
	EXPECT_EQ(NT_STATUS_V(ldap_bind_sasl(conn, cli_credentials_init(mem), nullptr)),
	          NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED));
	hpool_free(mem);
}

// A listening TCP socket on a free loopback port (in *port); -1 on failure.
int loopback_listener(uint16_t *port)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(lfd, 8) != 0 ||
	    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
		if (lfd >= 0)
			close(lfd);
		return -1;
	}
	*port = ntohs(sin.sin_port);
	return lfd;
}

// Part of an answer, then silence: the request ends with its time-out. The
// server hangs up after 5 s, so that a client blocked in a read ends late
// with another status instead of never.
using LdapStalledAnswer = korvi::test::ldap_client_test;

TEST_F(LdapStalledAnswer, PartOfAnAnswerThenSilenceIsATimeOut)
{
	const std::vector<uint8_t> parts[] = {
	        {0x30},                         // the first byte of a message
	        {0x30, 0x84, 0, 0, 1, 0},       // a 256-byte message announced
	        {0x30, 0x0c, 0x02, 0x01, 0x01}, // the start of a 14-byte message
	};
	for (const auto &part : parts) {
		SCOPED_TRACE(part.size());
		uint16_t port = 0;
		int lfd = loopback_listener(&port);
		ASSERT_GE(lfd, 0);
		std::thread srv([&] {
			int c = accept(lfd, nullptr, nullptr);
			if (c < 0)
				return;
			uint8_t buf[512];
			if (read(c, buf, sizeof(buf)) > 0)
				(void)!send(c, part.data(), part.size(), MSG_NOSIGNAL);
			auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
			for (;;) {
				struct pollfd p = {c, POLLIN, 0};
				if (poll(&p, 1, 100) == 1 && read(c, buf, sizeof(buf)) <= 0)
					break; // the client hung up
				if (std::chrono::steady_clock::now() > until)
					break;
			}
			close(c);
		});
		ldap_connection *conn = connect("ldap://127.0.0.1:" + std::to_string(port));
		conn->timeout = 1;
		auto t0 = std::chrono::steady_clock::now();
		NTSTATUS st = ldap_bind_simple(conn, "cn=x", "pw");
		auto took = std::chrono::steady_clock::now() - t0;
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
		EXPECT_GE(took, std::chrono::milliseconds(950));
		EXPECT_LT(took, std::chrono::seconds(3));
		hpool_free(conn);
		srv.join();
		close(lfd);
	}
}

// The port of a URL is plain digits naming 1 to 65535. Before, one out of
// range was replaced by the scheme's default (389), so the client reached
// another service than the one named.
using LdapUrlPort = korvi::test::ldap_client_test;

TEST_F(LdapUrlPort, APortOutOfRangeOrSignedIsRefused)
{
	uint16_t port16 = 0;
	int lfd = loopback_listener(&port16);
	ASSERT_GE(lfd, 0);
	const unsigned port = port16;
	const std::string good[] = {"ldap://127.0.0.1:" + std::to_string(port),
	                            "ldap://127.0.0.1:" + std::to_string(port) + "/dc=x"};
	for (const auto &url : good) {
		ldap_connection *conn = connect(url);
		EXPECT_EQ(conn->port, port) << url;
		EXPECT_STREQ(conn->host, "127.0.0.1") << url;
		hpool_free(conn);
	}
	const std::string bad[] = {
	        std::to_string(port + 65536), "123023", "65536", "0", "-389", "+389", "389x", "4294967685", " 389",
	};
	for (const auto &text : bad) {
		const std::string url = "ldap://127.0.0.1:" + text;
		ldap_connection *conn = ldap4_new_connection(mem, lp, ev);
		NTSTATUS st = ldap4_connect(conn, url.c_str());
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)) << url << ": " << nt_errstr(st);
		hpool_free(conn);
	}
	close(lfd);
}

// SASL binds at wrapping level 0 (anonymous, and "plain" configured) ask
// the mechanism for neither signing nor sealing. The server offers one
// mechanism and then never answers the bind: the bind ends with its
// time-out, having started the mechanism without the wrapping features.
using LdapPlainSasl = korvi::test::ldap_client_test;

TEST_F(LdapPlainSasl, LevelZeroStartsTheMechanism)
{
	using namespace korvi::test::ldap_bound;
	auto mechanisms = [](uint8_t id, size_t) {
		Bytes attr = tlv(0x30, cat({tlv(0x04, text("supportedSASLMechanisms")), tlv(0x31, tlv(0x04, text("GSS-SPNEGO")))}));
		return tlv(0x30, cat({tlv(0x02, {id}), tlv(0x64, cat({tlv(0x04, {}), tlv(0x30, attr)}))}));
	};
	for (bool anonymous : {true, false}) {
		SCOPED_TRACE(anonymous ? "anonymous" : "plain");
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "client ldap sasl wrapping", anonymous ? "seal" : "plain"));
		EntryServer server(mechanisms, 1);
		ldap_connection *conn = connect(server.url());
		ASSERT_NE(conn, nullptr);
		conn->timeout = 1;
		cli_credentials *c = anonymous ? cli_credentials_init_anon(mem) : cli_credentials_init(mem);
		ASSERT_NE(c, nullptr);
		if (!anonymous) {
			cli_credentials_set_conf(c, lp);
			cli_credentials_set_username(c, "tester", OBTAINED_SPECIFIED);
			cli_credentials_set_password(c, "secret", OBTAINED_SPECIFIED);
		}
		uint32_t features = cli_credentials_get_gensec_features(c);
		NTSTATUS st = ldap_bind_sasl(conn, c, lp);
		EXPECT_FALSE(NT_STATUS_IS_OK(st));
		EXPECT_EQ(cli_credentials_get_gensec_features(c), features) << "the caller's features are put back";
		hpool_free(conn); // hangs up
		server.thread.join();
	}
}

} // namespace

namespace {

// One BER message of the given message id around a protocol op.
std::vector<uint8_t> ber_message(uint8_t id, std::vector<uint8_t> op)
{
	std::vector<uint8_t> m = {0x30, static_cast<uint8_t>(op.size() + 3), 0x02, 0x01, id};
	m.insert(m.end(), op.begin(), op.end());
	return m;
}

// The message id of a request whose outer and id lengths may take either
// BER form.
int request_id(const uint8_t *p, size_t n)
{
	if (n < 2 || p[0] != 0x30)
		return -1;
	size_t i = 2 + ((p[1] & 0x80) != 0 ? (p[1] & 0x7f) : 0);
	if (i + 2 >= n || p[i] != 0x02 || p[i + 1] < 1 || i + 2 + p[i + 1] > n)
		return -1;
	int id = 0;
	for (size_t k = 0; k < p[i + 1]; k++)
		id = id << 8 | p[i + 2 + k];
	return id;
}

} // namespace

// A search whose server keeps sending entries, each well within the
// time-out but all of them together past it, is answered whole: the
// time-out bounds the server's silence, not the search.
using LdapTricklingSearch = korvi::test::ldap_client_test;

TEST_F(LdapTricklingSearch, EntriesThatKeepComingAreNoTimeOut)
{
	constexpr int kEntries = 6;
	uint16_t port = 0;
	int lfd = loopback_listener(&port);
	ASSERT_GE(lfd, 0);
	std::thread srv([&] {
		int c = accept(lfd, nullptr, nullptr);
		if (c < 0)
			return;
		uint8_t buf[512];
		ssize_t n = read(c, buf, sizeof(buf));
		int id = n > 0 ? request_id(buf, (size_t)n) : -1;
		if (id >= 0 && id < 128) {
			const std::vector<uint8_t> entry = {0x64, 0x08, 0x04, 0x04, 'c', 'n', '=', 'a', 0x30, 0x00};
			for (int i = 0; i < kEntries; i++) {
				std::this_thread::sleep_for(std::chrono::milliseconds(500));
				auto m = ber_message((uint8_t)id, entry);
				(void)!send(c, m.data(), m.size(), MSG_NOSIGNAL);
			}
			auto done = ber_message((uint8_t)id, {0x65, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00});
			(void)!send(c, done.data(), done.size(), MSG_NOSIGNAL);
		}
		// Until the client hangs up.
		while (read(c, buf, sizeof(buf)) > 0) {
		}
		close(c);
	});
	ldap_connection *conn = connect("ldap://127.0.0.1:" + std::to_string(port));
	// Each entry comes 0.5 s after the last, the whole answer after 3 s.
	conn->timeout = 2;
	ldap_message **results = nullptr;
	NTSTATUS st = ildap_search(conn, "", 2, "(objectClass=*)", nullptr, false, nullptr, nullptr, &results);
	EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
	EXPECT_EQ(ildap_count_entries(conn, results), kEntries);
	hpool_free(conn);
	srv.join();
	close(lfd);
}

// An answer that trickles in, a byte every 250 ms under a 1 s time-out,
// is waited for however long it takes (3.5 s for the bind's 14 bytes); a
// server that stops after some of them ends the bind one time-out after the
// last. The wait used to start anew only at each whole message, so the
// bind ended at its time-out while the server was still answering.
using LdapTricklingAnswer = korvi::test::ldap_client_test;

TEST_F(LdapTricklingAnswer, BytesThatKeepComingAreNoTimeOut)
{
	struct {
		size_t bytes; // of the answer sent, SIZE_MAX for all
		NTSTATUS want;
	} const cases[] = {{SIZE_MAX, NT_STATUS_OK}, {8, NT_STATUS_IO_TIMEOUT}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		uint16_t port = 0;
		int lfd = loopback_listener(&port);
		ASSERT_GE(lfd, 0);
		std::chrono::steady_clock::time_point last;
		std::thread srv([&] {
			int fd = accept(lfd, nullptr, nullptr);
			if (fd < 0)
				return;
			uint8_t buf[512];
			ssize_t n = read(fd, buf, sizeof(buf));
			int id = n > 0 ? request_id(buf, (size_t)n) : -1;
			if (id >= 0 && id < 128) {
				auto answer = ber_message((uint8_t)id, {0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00});
				for (size_t i = 0; i < answer.size() && i < c.bytes; i++) {
					std::this_thread::sleep_for(std::chrono::milliseconds(250));
					(void)!send(fd, &answer[i], 1, MSG_NOSIGNAL);
					last = std::chrono::steady_clock::now();
				}
			}
			// Until the client hangs up.
			while (read(fd, buf, sizeof(buf)) > 0) {
			}
			close(fd);
		});
		ldap_connection *conn = connect("ldap://127.0.0.1:" + std::to_string(port));
		conn->timeout = 1;
		NTSTATUS st = ldap_bind_simple(conn, "cn=x", "pw");
		auto end = std::chrono::steady_clock::now();
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(c.want)) << nt_errstr(st);
		hpool_free(conn);
		srv.join();
		close(lfd);
		if (c.bytes != SIZE_MAX) {
			// the client dates the last bytes from its socket, to the
			// millisecond
			EXPECT_GE(end - last, std::chrono::milliseconds(990));
			EXPECT_LT(end - last, std::chrono::seconds(2));
		}
	}
}

// Only bytes of the awaited reply keep a request waiting: a server that
// never answers the bind but sends other messages (for an id no request
// holds), whole every 300 ms or one trickled a byte every 100 ms, leaves
// the bind to its 1 s time-out. The server gives up after 6 s, so that a
// client that took its messages for progress ends late instead of never.
using LdapOtherMessages = korvi::test::ldap_client_test;

TEST_F(LdapOtherMessages, MessagesForAnotherIdAreNoProgress)
{
	// a SearchResultDone for id 99, with a long text so that it can trickle
	std::vector<uint8_t> done = {0x65, 67, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 60};
	done.insert(done.end(), 60, 'x');
	const std::vector<uint8_t> other = ber_message(99, done);
	struct {
		const char *what;
		size_t piece;
		int pause_ms;
		std::chrono::milliseconds at_most;
	} const cases[] = {
	        {"whole messages", SIZE_MAX, 300, std::chrono::milliseconds(1900)},
	        // its first bytes count until they name the id
	        {"one message trickled", 1, 100, std::chrono::milliseconds(2900)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		uint16_t port = 0;
		int lfd = loopback_listener(&port);
		ASSERT_GE(lfd, 0);
		std::thread srv([&] {
			int fd = accept(lfd, nullptr, nullptr);
			if (fd < 0)
				return;
			uint8_t buf[512];
			if (read(fd, buf, sizeof(buf)) > 0) {
				auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
				for (size_t at = 0; std::chrono::steady_clock::now() < until;) {
					struct pollfd p = {fd, POLLIN, 0};
					if (poll(&p, 1, c.pause_ms) == 1)
						break; // the client hung up (or abandoned)
					size_t n = std::min(c.piece, other.size() - at);
					if (send(fd, other.data() + at, n, MSG_NOSIGNAL) != (ssize_t)n)
						break;
					at = (at + n) % other.size();
				}
			}
			close(fd);
		});
		ldap_connection *conn = connect("ldap://127.0.0.1:" + std::to_string(port));
		conn->timeout = 1;
		auto t0 = std::chrono::steady_clock::now();
		NTSTATUS st = ldap_bind_simple(conn, "cn=x", "pw");
		auto took = std::chrono::steady_clock::now() - t0;
		EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
		EXPECT_GE(took, std::chrono::milliseconds(950));
		EXPECT_LT(took, c.at_most);
		hpool_free(conn);
		srv.join();
		close(lfd);
	}
}

// The buffer of a message coming in grows with its bytes, not with the
// length its header announces: a reply announced at 16 MiB of which 100
// bytes come, then silence, ends with the time-out on a connection whose
// memory is held to 4 MiB (the buffer used to take the whole announced
// length at once).
TEST_F(LdapOtherMessages, AnnouncedLengthTakesNoMemory)
{
	uint16_t port = 0;
	int lfd = loopback_listener(&port);
	ASSERT_GE(lfd, 0);
	std::thread srv([&] {
		int fd = accept(lfd, nullptr, nullptr);
		if (fd < 0)
			return;
		uint8_t buf[512];
		ssize_t n = read(fd, buf, sizeof(buf));
		int id = n > 0 ? request_id(buf, (size_t)n) : -1;
		if (id >= 0 && id < 128) {
			std::vector<uint8_t> start = {0x30, 0x84, 0x00, 0xFF, 0xFF, 0xF0, 0x02, 0x01, (uint8_t)id};
			start.resize(start.size() + 100, 0x04);
			(void)!send(fd, start.data(), start.size(), MSG_NOSIGNAL);
		}
		while (read(fd, buf, sizeof(buf)) > 0) {
		}
		close(fd);
	});
	ldap_connection *conn = connect("ldap://127.0.0.1:" + std::to_string(port));
	ASSERT_EQ(hpool_set_memlimit(conn, 4u << 20), 0);
	conn->timeout = 1;
	NTSTATUS st = ldap_bind_simple(conn, "cn=x", "pw");
	EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
	hpool_free(conn);
	srv.join();
	close(lfd);
}
