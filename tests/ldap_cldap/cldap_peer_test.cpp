// CLDAP searches and netlogon pings against a Python responder on
// loopback, our replies read by a Python client and tshark's cldap
// dissector.
#include <gtest/gtest.h>

#include <korvi/cldap.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/tsocket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/command.h"
#include "common/hex.h"
#include "common/temp_dir.h"
#include "ldap_cldap/cldap_responder.h"
#include "ldap_cldap/cldap_util.h"

namespace {

using namespace korvi::test::cldap;
using clock_type = std::chrono::steady_clock;

// Runs CLDAP over UDP on loopback in both roles: three tests send searches and pings to a Python
// responder started for each test, and the last has a Python client query a socket answered by
// on_incoming. The filter or realm in a request selects the responder's behaviour, and its log
// shows what was really sent. The member order matters: peer logs into dir, so it is declared
// after it and destroyed before it. Sockets and results are allocated on mem, which the destructor
// frees while the responder still runs.
struct CldapPeer : ::testing::Test {
	korvi::test::temp_dir dir{"cldap"};
	responder peer{dir};
	HPOOL_CTX *mem = hpool_new(nullptr);
	~CldapPeer() override { hpool_free(mem); }

	// Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
	// test goes on with whatever a holds, null at first.
	struct tsocket_address *addr(const char *ip, uint16_t port)
	{
		struct tsocket_address *a = nullptr;
		EXPECT_EQ(0, _tsocket_address_inet_from_strings(mem, "ip", ip, port, &a, __location__));
		return a;
	}
	// Local port 0 lets the kernel choose one. No peer is fixed, so each search on this socket
	// names its destination.
	struct cldap_socket *unconnected()
	{
		struct cldap_socket *c = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(cldap_socket_init(mem, addr("127.0.0.1", 0), nullptr, &c)));
		return c;
	}
	// Fixes the responder as the peer, so searches on this socket leave the destination null and
	// the port 0.
	struct cldap_socket *connected()
	{
		struct cldap_socket *c = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(cldap_socket_init(mem, nullptr, addr("127.0.0.1", peer.port()), &c)));
		return c;
	}
};

const char *attrs_cn[] = {"cn", nullptr};

// Returns a marker instead of reading through a null entry or an empty list, so a missing value
// shows up as a failed comparison. The text is built from the stored length, not from a
// terminator.
std::string first_value(const struct ldap_SearchResEntry *e)
{
	if (e == nullptr || e->num_attributes < 1 || e->attributes[0].num_values < 1)
		return "<none>";
	return std::string((const char *)e->attributes[0].values[0].data, e->attributes[0].values[0].length);
}

// Each row's mode travels to the responder inside the filter. Status, time taken, entry, result
// and the number of logged requests are then checked together, on a fresh socket for each row.
TEST_F(CldapPeer, SearchAnswers)
{
	struct row {
		const char *mode;
		bool on_connected;
		NTSTATUS status;
		const char *value; // of the entry; NULL for none
		// Counts the sends after the first: "silent" with 1 logs two requests, and "third" with 2
		// is answered on its third.
		int retries;
		size_t requests; // the responder saw for this mode
		// Seconds, with a timeout of 1 for each try. "third" and "silent" sit through two
		// timeouts, about 2 s, while an upper bound of 0.9 shows that no timeout ran out.
		double min_s, max_s;
	} rows[] = {
	        {"entry-done", false, NT_STATUS_OK, "right", 2, 1, 0, 0.9},
	        {"done", false, NT_STATUS_OK, nullptr, 2, 1, 0, 0.9},
	        {"entry", false, NT_STATUS_LDAP(2), nullptr, 2, 1, 0, 0.9},
	        {"done32", false, NT_STATUS_LDAP(32), "x", 2, 1, 0, 0.9},
	        {"third", false, NT_STATUS_OK, "right", 2, 3, 1.9, 2.9},
	        {"foreign", false, NT_STATUS_OK, "right", 2, 1, 0, 0.9},
	        // the right id from another port answers nothing
	        {"other-address", false, NT_STATUS_OK, "right", 2, 1, 0, 0.9},
	        {"garbage", false, NT_STATUS_OK, "right", 2, 1, 0, 0.9},
	        // a connected socket's undecodable datagram is its search's error
	        {"garbage", true, NT_STATUS_LDAP(2), nullptr, 2, 1, 0, 0.9},
	        {"silent", false, NT_STATUS_IO_TIMEOUT, nullptr, 1, 2, 1.9, 2.9},
	        {"entry-done", true, NT_STATUS_OK, "right", 2, 1, 0, 0.9},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.mode) + (r.on_connected ? " connected" : ""));
		struct cldap_socket *c = r.on_connected ? connected() : unconnected();
		ASSERT_NE(nullptr, c);
		// Kept in a variable because io holds only the pointer, which must stay valid through the
		// search.
		std::string filter = std::string("(mode=") + r.mode + ")";
		struct cldap_search io;
		memset(&io, 0, sizeof(io));
		io.in.dest_address = r.on_connected ? nullptr : "127.0.0.1";
		io.in.dest_port = r.on_connected ? 0 : peer.port();
		io.in.filter = filter.c_str();
		io.in.attributes = attrs_cn;
		io.in.timeout = 1;
		io.in.retries = r.retries;
		// The log covers all rows and some modes occur twice, so only the growth counts. The space
		// after the mode keeps "done" from also matching "done32", and "entry" from matching
		// "entry-done".
		size_t before = peer.count("request " + std::string(r.mode) + " ");
		auto t0 = clock_type::now();
		NTSTATUS st = cldap_search(c, mem, &io);
		double took = std::chrono::duration<double>(clock_type::now() - t0).count();
		EXPECT_EQ(NT_STATUS_V(r.status), NT_STATUS_V(st));
		EXPECT_GE(took, r.min_s);
		EXPECT_LE(took, r.max_s);
		// "done32" still carries an entry, so a value can be expected beside an error status. Of
		// the rows without a value only "done" has its response checked for null; after LDAP(2) or
		// a timeout it is not looked at.
		if (r.value != nullptr) {
			EXPECT_EQ(r.value, first_value(io.out.response));
		} else if (!NT_STATUS_EQUAL(st, NT_STATUS_LDAP(2)) && !NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT)) {
			EXPECT_EQ(nullptr, io.out.response);
		}
		if (NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_LDAP(32))) {
			ASSERT_NE(nullptr, io.out.result);
			EXPECT_EQ(NT_STATUS_IS_OK(st) ? 0 : 32, io.out.result->result_code);
		}
		// Every request went out before the search returned; none can follow.
		EXPECT_EQ(r.requests,
		          peer.count_reaching("request " + std::string(r.mode) + " ", before + r.requests) - before);
		hpool_free(c);
	}
	EXPECT_EQ(0u, peer.count("undecodable"));
}

// Two searches on one socket: each gets its own answer, and a blocking
// search waits for neither.
TEST_F(CldapPeer, PendingSearches)
{
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	struct cldap_socket *c = unconnected();
	struct cldap_search a, b;
	memset(&a, 0, sizeof(a));
	a.in.dest_address = "127.0.0.1";
	a.in.dest_port = peer.port();
	a.in.filter = "(mode=third)";
	a.in.attributes = attrs_cn;
	a.in.timeout = 1;
	a.in.retries = 2;
	// Copied before any send, so both searches share everything except the filter.
	b = a;
	b.in.filter = "(mode=entry-done)";
	struct kloop_req *ra = cldap_search_send(mem, ev, c, &a);
	struct kloop_req *rb = cldap_search_send(mem, ev, c, &b);
	ASSERT_NE(nullptr, ra);
	ASSERT_NE(nullptr, rb);
	struct cldap_search blocking = b;
	// With two searches pending the blocking call is refused at once. It works on its own copy, so
	// b is left for the receive below.
	EXPECT_EQ(NT_STATUS_V(NT_STATUS_PIPE_BUSY), NT_STATUS_V(cldap_search(c, mem, &blocking)));
	// Polling rb also drives ra, as both use ev. The answer to ra comes only after its third send,
	// about 2 s in, so it must still be in progress when rb is done.
	ASSERT_TRUE(kloop_req_poll(rb, ev));
	EXPECT_TRUE(NT_STATUS_IS_OK(cldap_search_recv(rb, mem, &b)));
	EXPECT_TRUE(kloop_req_is_in_progress(ra));
	ASSERT_TRUE(kloop_req_poll(ra, ev));
	EXPECT_TRUE(NT_STATUS_IS_OK(cldap_search_recv(ra, mem, &a)));
	EXPECT_EQ("right", first_value(a.out.response));
	hpool_free(ra);
	hpool_free(rb);
	// A socket freed under a pending search leaves the search to its end time.
	struct kloop_req *rc = cldap_search_send(mem, ev, c, &a);
	hpool_free(c);
	ASSERT_TRUE(kloop_req_poll(rc, ev));
	EXPECT_FALSE(NT_STATUS_IS_OK(cldap_search_recv(rc, mem, &a)));
	hpool_free(rc);
}

TEST_F(CldapPeer, NetlogonPing)
{
	struct row {
		const char *realm;
		bool map;
		NTSTATUS status;
	} rows[] = {
	        {"nl-good", false, NT_STATUS_OK},
	        {"nl-upper", true, NT_STATUS_OK},
	        {"nl-two", false, NT_STATUS_UNEXPECTED_NETWORK_ERROR},
	        {"nl-short", false, NT_STATUS_UNEXPECTED_NETWORK_ERROR},
	        {"nl-none", false, NT_STATUS_NOT_FOUND},
	        {"done32", false, NT_STATUS_LDAP(32)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.realm);
		struct cldap_socket *c = connected();
		struct cldap_netlogon io;
		memset(&io, 0, sizeof(io));
		io.in.realm = r.realm;
		// Holds three characters that are special in a filter. Unescaped, the parentheses would
		// end the term early and open another; the log must show them as \2a, \29 and \28.
		io.in.user = "a*)(x";
		io.in.host = "WS1";
		io.in.acct_control = -1;
		// Goes into the filter as four bytes, lowest first, hence \06\00\00\00 in the log check.
		io.in.version = 6;
		io.in.map_response = r.map;
		EXPECT_EQ(NT_STATUS_V(r.status), NT_STATUS_V(cldap_netlogon(c, mem, &io))) << peer.lines();
		// Tests the expected status, not the returned one: if a ping that should succeed fails,
		// the null check stops the test before the fields are read.
		if (NT_STATUS_IS_OK(r.status)) {
			ASSERT_NE(nullptr, io.out.netlogon);
			EXPECT_EQ(4u, io.out.netlogon->response_version);
			EXPECT_STREQ("dc1.korvi.test", io.out.netlogon->data.nt5_ex.pdc_dns_name);
			EXPECT_STREQ("KORVI", io.out.netlogon->data.nt5_ex.domain_name);
		}
		hpool_free(c);
	}
	// The responder read the whole filter as four terms, the user's value
	// whole, and the one attribute asked.
	std::string log = peer.lines();
	EXPECT_NE(std::string::npos, log.find("(NtVer=\\06\\00\\00\\00)")) << log;
	EXPECT_NE(std::string::npos, log.find("(User=a\\2a\\29\\28x)(Host=WS1)(DnsDomain=nl-good))")) << log;
	EXPECT_NE(std::string::npos, log.find(" NetLogon\n")) << log;
}

// Binds to port 0, asks the kernel which port it chose and closes the socket so that the number
// can be bound again. The test needs the number beforehand, to pass it to the Python client.
uint16_t free_udp_port()
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	bind(s, (struct sockaddr *)&sa, sizeof(sa));
	getsockname(s, (struct sockaddr *)&sa, &len);
	close(s);
	return ntohs(sa.sin_port);
}

// Shared by the test and on_incoming through the private data pointer. The status starts as a
// failure, so a request that never arrives cannot look like a reply that was sent.
struct server_ctx {
	struct netlogon_samlogon_response response;
	NTSTATUS reply_status = NT_STATUS_UNSUCCESSFUL;
	std::string filter_seen;
};

// Runs inside the test's own event loop, on the test's thread, so server_ctx needs no lock. It has
// to free the incoming request, and the filter text allocated on it is copied into filter_seen
// first.
void on_incoming(struct cldap_socket *cldap, void *private_data, struct cldap_incoming *in)
{
	auto *s = static_cast<server_ctx *>(private_data);
	const struct ldap_message *m = in->ldap_msg;
	char *f = vrx_filter_from_tree(in, m->body.SearchRequest.filter);
	s->filter_seen = f != nullptr ? f : "";
	if (s->filter_seen.find("(mode=err)") != std::string::npos) {
		s->reply_status = cldap_error_reply(cldap, (uint32_t)m->message_id, in->src, 53, "not now");
	} else {
		s->reply_status = cldap_netlogon_reply(cldap, (uint32_t)m->message_id, in->src, 6, &s->response);
	}
	hpool_free(in);
}

// The datagram as a pcap frame from UDP port 389, for tshark.
std::string udp_pcap(const korvi::test::temp_dir &dir, const B &payload)
{
	packer f;
	f.raw(B(12, 0x02)).raw({0x08, 0x00});
	// 20 bytes of IP header and 8 of UDP: a payload of 100 bytes gives an IP length of 128 and a
	// UDP length of 108, each written high byte first.
	size_t ip_len = 20 + 8 + payload.size();
	f.raw({0x45, 0, (uint8_t)(ip_len >> 8), (uint8_t)ip_len, 0, 1, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0,
	       0,    2});
	size_t udp_len = 8 + payload.size();
	// 0x0185 is port 389 and 0x3039 is 12345. A zero UDP checksum over IPv4 means none was
	// computed.
	f.raw({0x01, 0x85, 0x30, 0x39, (uint8_t)(udp_len >> 8), (uint8_t)udp_len, 0, 0}).raw(payload);
	packer p;
	p.u32(0xA1B2C3D4).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(1);
	// The two lengths are the captured and the original size; they are equal because the frame is
	// stored whole.
	p.u32(1).u32(0).u32((uint32_t)f.b.size()).u32((uint32_t)f.b.size()).raw(f.b);
	return dir.write("reply.pcap", p.b);
}

TEST_F(CldapPeer, OurRepliesToAPythonClient)
{
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	uint16_t port = free_udp_port();
	struct cldap_socket *c = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(cldap_socket_init(mem, addr("127.0.0.1", port), nullptr, &c)));
	server_ctx s;
	B packed = ex_response(6, false, false);
	DATA_BLOB blob = data_blob_const(packed.data(), packed.size());
	ASSERT_TRUE(NT_STATUS_IS_OK(pull_netlogon_samlogon_response(&blob, mem, &s.response)));
	// Requests reach the handler only while ev is being run, which the loop below does.
	ASSERT_TRUE(NT_STATUS_IS_OK(cldap_set_incoming_handler(c, ev, on_incoming, &s)));

	for (const char *mode : {"nl", "err"}) {
		SCOPED_TRACE(mode);
		// Written by the client thread and polled by this one, so it is atomic. The plain string
		// out is read only after the join.
		std::atomic<bool> finished{false};
		std::string out;
		// The Python call blocks until the client exits, and the client waits for replies that
		// only this thread's loop can send, so it needs a thread of its own.
		std::thread client([&] {
			out = korvi::test::python_output("tests/ldap_cldap/cldap_peer.py",
			                                 "ask " + std::to_string(port) + " " + mode);
			finished = true;
		});
		auto until = clock_type::now() + std::chrono::seconds(10);
		// Each pass runs the loop for about 50 ms and then looks at the flag again. Without the
		// tick, kloop_loop_once could wait on a quiet socket after the client had finished.
		while (!finished && clock_type::now() < until) {
			// a short wake-up, so that the loop notices the client is done
			struct kloop_req *tick = kloop_wakeup_send(mem, ev, kloop_timeval_current_ofs(0, 50000));
			while (kloop_req_is_in_progress(tick))
				kloop_loop_once(ev);
			hpool_free(tick);
		}
		client.join();
		EXPECT_TRUE(NT_STATUS_IS_OK(s.reply_status));
		EXPECT_NE(std::string::npos, s.filter_seen.find("(mode=")) << s.filter_seen;
		if (std::string(mode) == "err") {
			// The handler passes on the id of the request, so 4321 here also shows that the reply
			// carried it back.
			EXPECT_NE(std::string::npos, out.find("message 4321 searchResDone 53 'not now'")) << out;
			continue;
		}
		// the value is the response as we write it (names compressed)
		DATA_BLOB ours;
		ASSERT_TRUE(NT_STATUS_IS_OK(push_netlogon_samlogon_response(&ours, mem, &s.response)));
		EXPECT_NE(std::string::npos, out.find("message 4321 searchResEntry netlogon " +
		                                      korvi::test::hex(ours.data, ours.length) + "\n"))
		        << out;
		EXPECT_NE(std::string::npos, out.find("message 4321 searchResDone 0 ''")) << out;

		size_t at = out.find("datagram ");
		ASSERT_NE(std::string::npos, at);
		// Skips the 9 characters of "datagram " and takes the hex up to the end of the line: with
		// at 0 and the newline at 13, that is 4 characters from position 9.
		B datagram = korvi::test::unhex(out.substr(at + 9, out.find('\n', at) - at - 9));
		// Stops before the first byte is read if the datagram is too short; 0x30 is the BER
		// sequence tag that opens every LDAP message.
		ASSERT_GE(datagram.size(), 20u);
		EXPECT_EQ(0x30, datagram[0]);
		std::string pcap = udp_pcap(dir, datagram);
		std::string tree =
		        korvi::test::command_output("tshark -r " + pcap + " -d udp.port==389,cldap -V 2>/dev/null");
		// Output without any packet would pass this check too; the exact comparison of the fields
		// below would then fail.
		EXPECT_EQ(std::string::npos, tree.find("Malformed")) << tree;
		std::string fields = korvi::test::command_output(
		        "tshark -r " + pcap +
		        " -d udp.port==389,cldap -T fields -E separator=, -e mscldap.netlogon.opcode -e mscldap.forest "
		        "-e mscldap.nb_hostname -e mscldap.nb_domain -e mscldap.netlogon.lm_token 2>/dev/null");
		// One line means one decoded packet, with the values in the order of the -e options.
		EXPECT_EQ("23,korvi.test,DC1,KORVI,0xffff\n", fields) << tree;
	}
	// Frees the socket while s, which its handler points to, is still in scope.
	hpool_free(c);
}

} // namespace
