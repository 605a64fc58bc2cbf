// Datagram channels over real sockets.

#include "tsocket/support/fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>
#include "common/temp_dir.h"

using tsocket_test::LoopTest;

namespace {

struct RecvResult {
	bool called = false;
	ssize_t ret = -2;
	int err = 0;
	uint8_t *buf = nullptr;
	tsocket_address *src = nullptr;
	HPOOL_CTX *mem = nullptr;
};

void on_recvfrom(kloop_req *req)
{
	auto *r = static_cast<RecvResult *>(kloop_req_callback_data_void(req));
	r->called = true;
	r->ret = tdgram_recvfrom_recv(req, &r->err, r->mem, &r->buf, &r->src);
	hpool_free(req);
}

struct SendResult {
	bool called = false;
	ssize_t ret = -2;
	int err = 0;
};

void on_sendto(kloop_req *req)
{
	auto *r = static_cast<SendResult *>(kloop_req_callback_data_void(req));
	r->called = true;
	r->ret = tdgram_sendto_recv(req, &r->err);
	hpool_free(req);
}

class UdpTest : public LoopTest {
protected:
	void SetUp() override
	{
		LoopTest::SetUp();
		ASSERT_EQ(tdgram_inet_udp_socket(tsocket_test::inet_addr(mem, "127.0.0.1", 0), nullptr, mem, &server),
		          0);
		// the server's port, read back through a plain socket call
		raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in in = {};
		in.sin_family = AF_INET;
		in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
		socklen_t len = sizeof(in);
		getsockname(raw, reinterpret_cast<sockaddr *>(&in), &len);
		raw_port = ntohs(in.sin_port);
	}
	void TearDown() override
	{
		close(raw);
		LoopTest::TearDown();
	}
	tdgram_context *server = nullptr;
	int raw = -1;
	uint16_t raw_port = 0;
};

TEST_F(UdpTest, SendAndReceiveIncludingZeroLength)
{
	tdgram_context *client = nullptr;
	ASSERT_EQ(tdgram_inet_udp_socket(tsocket_test::inet_addr(mem, "0.0.0.0", 0),
	                                 tsocket_test::inet_addr(mem, "127.0.0.1", raw_port), mem, &client),
	          0);
	SendResult s;
	kloop_req_set_callback(
	        tdgram_sendto_send(mem, ev, client, reinterpret_cast<const uint8_t *>("hello"), 5, nullptr), on_sendto,
	        &s);
	ASSERT_TRUE(run_until([&] { return s.called; }));
	EXPECT_EQ(s.ret, 5);
	char buf[16];
	sockaddr_in from = {};
	socklen_t flen = sizeof(from);
	ASSERT_EQ(recvfrom(raw, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen), 5);

	// from the raw socket to the client: a zero-length datagram, then data
	ASSERT_EQ(sendto(raw, "", 0, 0, reinterpret_cast<sockaddr *>(&from), flen), 0);
	RecvResult r;
	r.mem = mem;
	kloop_req_set_callback(tdgram_recvfrom_send(mem, ev, client), on_recvfrom, &r);
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(r.ret, 0);
	ASSERT_NE(r.src, nullptr);
	EXPECT_EQ(tsocket_address_inet_port(r.src), raw_port);

	ASSERT_EQ(sendto(raw, "abc", 3, 0, reinterpret_cast<sockaddr *>(&from), flen), 3);
	RecvResult r2;
	r2.mem = mem;
	kloop_req_set_callback(tdgram_recvfrom_send(mem, ev, client), on_recvfrom, &r2);
	ASSERT_TRUE(run_until([&] { return r2.called; }));
	ASSERT_EQ(r2.ret, 3);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(r2.buf), 3), "abc");
	EXPECT_EQ(hpool_parent(r2.buf), mem);
}

TEST_F(UdpTest, LengthErrors)
{
	tsocket_address *dst = tsocket_test::inet_addr(mem, "127.0.0.1", raw_port);
	SendResult zero;
	kloop_req_set_callback(tdgram_sendto_send(mem, ev, server, reinterpret_cast<const uint8_t *>(""), 0, dst),
	                       on_sendto, &zero);
	ASSERT_TRUE(run_until([&] { return zero.called; }));
	EXPECT_EQ(zero.err, EINVAL);

	// above the largest UDP datagram: a raised buffer does not help
	std::vector<uint8_t> huge(70000, 1);
	SendResult big;
	kloop_req_set_callback(tdgram_sendto_send(mem, ev, server, huge.data(), huge.size(), dst), on_sendto, &big);
	ASSERT_TRUE(run_until([&] { return big.called; }));
	EXPECT_EQ(big.ret, -1);
	EXPECT_EQ(big.err, EMSGSIZE);
}

TEST_F(LoopTest, UnixDatagramRaisesSendBuffer)
{
	korvi::test::temp_dir dir("tsd");
	ASSERT_TRUE(dir.ok());
	std::string sp = dir.file("s"), cp = dir.file("c");
	tsocket_address *saddr = nullptr, *caddr = nullptr;
	ASSERT_EQ(tsocket_address_unix_from_path(mem, sp.c_str(), &saddr), 0);
	ASSERT_EQ(tsocket_address_unix_from_path(mem, cp.c_str(), &caddr), 0);
	tdgram_context *srv = nullptr, *cli = nullptr;
	ASSERT_EQ(tdgram_unix_socket(saddr, nullptr, mem, &srv), 0);
	ASSERT_EQ(tdgram_unix_socket(caddr, saddr, mem, &cli), 0);

	// a datagram larger than the client's whole send buffer
	std::vector<uint8_t> msg(300000);
	for (size_t i = 0; i < msg.size(); i++)
		msg[i] = static_cast<uint8_t>(i * 7);
	SendResult s;
	kloop_req_set_callback(tdgram_sendto_send(mem, ev, cli, msg.data(), msg.size(), nullptr), on_sendto, &s);
	RecvResult r;
	r.mem = mem;
	kloop_req_set_callback(tdgram_recvfrom_send(mem, ev, srv), on_recvfrom, &r);
	ASSERT_TRUE(run_until([&] { return s.called && r.called; }))
	        << "sent " << s.called << ", received " << r.called;
	EXPECT_EQ(s.ret, static_cast<ssize_t>(msg.size())) << strerror(s.err);
	ASSERT_EQ(r.ret, static_cast<ssize_t>(msg.size()));
	EXPECT_EQ(memcmp(r.buf, msg.data(), msg.size()), 0);
	EXPECT_STREQ(tsocket_address_string(r.src, mem), ("unix:" + cp).c_str());
}

TEST_F(LoopTest, BroadcastNeedsIpv4)
{
	tsocket_address *u = nullptr;
	ASSERT_EQ(tsocket_address_unix_from_path(mem, "", &u), 0);
	tdgram_context *d = nullptr;
	errno = 0;
	EXPECT_EQ(tdgram_inet_udp_broadcast_socket(u, mem, &d), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(tdgram_inet_udp_socket(u, nullptr, mem, &d), -1);
	ASSERT_EQ(tdgram_inet_udp_broadcast_socket(tsocket_test::inet_addr(mem, "0.0.0.0", 0), mem, &d), 0);
}

} // namespace
