// The KDC exchange against small fake KDCs on loopback: a TCP reply split
// over several writes or trickled, an empty datagram, and refused
// protocols.
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/krb5_context.h>
#include <korvi/param.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/split_feed.h"

namespace {

struct fake_kdc {
	int fd = -1;
	struct sockaddr_in addr {};
	std::thread worker;

	explicit fake_kdc(int type)
	{
		fd = socket(AF_INET, type, 0);
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof(addr)), 0);
		socklen_t l = sizeof(addr);
		getsockname(fd, (struct sockaddr *)&addr, &l);
		if (type == SOCK_STREAM) {
			listen(fd, 1);
		}
	}
	~fake_kdc()
	{
		if (worker.joinable()) {
			worker.join();
		}
		close(fd);
	}
};

// An addrinfo list of the given loopback ports, in order.
struct addr_list {
	struct addrinfo ai[2]{};
	struct sockaddr_in sa[2]{};
	addr_list(std::initializer_list<uint16_t> ports)
	{
		size_t i = 0;
		for (uint16_t p : ports) {
			sa[i].sin_family = AF_INET;
			sa[i].sin_port = p;
			sa[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			ai[i].ai_family = AF_INET;
			ai[i].ai_addr = (struct sockaddr *)&sa[i];
			ai[i].ai_addrlen = sizeof(sa[i]);
			if (i > 0) {
				ai[i - 1].ai_next = &ai[i];
			}
			i++;
		}
	}
};

struct Transport : ::testing::Test {
	krb5_context ctx = nullptr;
	krb5_krbhst_info hi{};
	void SetUp() override { ASSERT_EQ(krb5_init_context(&ctx), 0); }
	void TearDown() override { krb5_free_context(ctx); }

	krb5_error_code exchange(struct addrinfo *ai, std::string *reply, time_t timeout = 2)
	{
		const char req[] = "request";
		krb5_data out{sizeof(req) - 1, const_cast<char *>(req)};
		krb5_data in{0, nullptr};
		krb5_error_code ret = smb_krb5_send_and_recv_func_forced(ctx, ai, &hi, timeout, &out, &in);
		if (ret == 0) {
			*reply = std::string((const char *)in.data, in.length);
			krb5_data_free(&in);
		}
		return ret;
	}
};

TEST_F(Transport, TcpReplySplitOverSeveralWrites)
{
	fake_kdc kdc(SOCK_STREAM);
	kdc.worker = std::thread([&] {
		int c = accept(kdc.fd, nullptr, nullptr);
		char buf[64];
		size_t got = 0;
		while (got < 4 + 7) {
			ssize_t n = read(c, buf + got, sizeof(buf) - got);
			if (n <= 0) {
				break;
			}
			got += (size_t)n;
		}
		EXPECT_EQ(std::string(buf, got), std::string("\0\0\0\7request", 11));
		const char reply[] = "\0\0\0\x0b"
		                     "hello world";
		for (size_t off : {0, 2, 6}) {
			size_t end = off == 6 ? 15 : (off == 0 ? 2 : 6);
			EXPECT_EQ(write(c, reply + off, end - off), (ssize_t)(end - off));
			std::this_thread::sleep_for(std::chrono::milliseconds(30));
		}
		close(c);
	});
	hi.proto = krb5_krbhst_info::KRB5_KRBHST_TCP;
	addr_list l({kdc.addr.sin_port});
	std::string reply;
	ASSERT_EQ(exchange(l.ai, &reply), 0);
	EXPECT_EQ(reply, "hello world");
}

// A TCP reply whose length needs two bytes, with another message behind
// it, gives the same exchange however the reads cut it: whole, cut at
// every offset, message by message, a byte at a time and at random cuts.
TEST_F(Transport, TcpReplyGivesTheSameResultHoweverTheReadsFall)
{
	std::vector<uint8_t> stream = {0, 0, 1, 0x2c};
	for (size_t i = 0; i < 300; i++)
		stream.push_back(uint8_t('a' + i % 26));
	const size_t first = stream.size();
	stream.insert(stream.end(), {0, 0, 0, 5, 'l', 'a', 't', 'e', 'r'});
	const std::string want((const char *)stream.data() + 4, 300);
	hi.proto = krb5_krbhst_info::KRB5_KRBHST_TCP;
	for (const auto &plan : korvi::test::split_plans(stream.size(), {first}, 17)) {
		SCOPED_TRACE(plan.name);
		fake_kdc kdc(SOCK_STREAM);
		std::atomic<bool> over{false};
		kdc.worker = std::thread([&] {
			int c = accept(kdc.fd, nullptr, nullptr);
			int client = korvi::test::local_end_of(c);
			char buf[64];
			size_t got = 0;
			while (got < 4 + 7) {
				ssize_t n = read(c, buf + got, sizeof(buf) - got);
				if (n <= 0)
					break;
				got += (size_t)n;
			}
			korvi::test::deliver(c, stream, plan, [&] {
				korvi::test::wait_drained(client, [&] { return over.load(); });
			});
			close(c);
		});
		addr_list l({kdc.addr.sin_port});
		std::string reply;
		krb5_error_code ret = exchange(l.ai, &reply);
		over = true;
		kdc.worker.join();
		ASSERT_EQ(ret, 0);
		ASSERT_EQ(reply, want);
	}
}

// A KDC that sends its TCP reply a byte every 300 ms under a 1 s time-out
// is waited for however long the reply takes (4.5 s for 15 bytes); one that
// stops after some of them ends the exchange one time-out after the last.
// The wait used to run from the request, so the exchange ended at its
// time-out while the KDC was still answering.
TEST_F(Transport, TcpReplyTrickledIsWaitedForUntilSilence)
{
	struct {
		size_t bytes; // of the framed reply
		krb5_error_code want;
	} const cases[] = {{15, 0}, {6, KRB5_KDC_UNREACH}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		fake_kdc kdc(SOCK_STREAM);
		std::chrono::steady_clock::time_point last;
		kdc.worker = std::thread([&] {
			int fd = accept(kdc.fd, nullptr, nullptr);
			char buf[64];
			size_t got = 0;
			while (got < 4 + 7) {
				ssize_t n = read(fd, buf + got, sizeof(buf) - got);
				if (n <= 0) {
					break;
				}
				got += (size_t)n;
			}
			const char reply[] = "\0\0\0\x0b"
			                     "hello world";
			for (size_t i = 0; i < c.bytes; i++) {
				std::this_thread::sleep_for(std::chrono::milliseconds(300));
				EXPECT_EQ(write(fd, reply + i, 1), 1);
				last = std::chrono::steady_clock::now();
			}
			// held open until the client lets go
			while (read(fd, buf, sizeof(buf)) > 0) {
			}
			close(fd);
		});
		hi.proto = krb5_krbhst_info::KRB5_KRBHST_TCP;
		addr_list l({kdc.addr.sin_port});
		std::string reply;
		EXPECT_EQ(exchange(l.ai, &reply, 1), c.want);
		auto end = std::chrono::steady_clock::now();
		if (c.want == 0) {
			EXPECT_EQ(reply, "hello world");
		}
		kdc.worker.join();
		if (c.want != 0) {
			EXPECT_GE(end - last, std::chrono::milliseconds(990));
			EXPECT_LT(end - last, std::chrono::seconds(2));
		}
	}
}

TEST_F(Transport, EmptyDatagramFailsThatAddressOnly)
{
	fake_kdc empty(SOCK_DGRAM);
	fake_kdc good(SOCK_DGRAM);
	auto serve = [](fake_kdc *k, const char *answer, size_t len) {
		char buf[64];
		struct sockaddr_in from {};
		socklen_t fl = sizeof(from);
		ssize_t n = recvfrom(k->fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
		EXPECT_EQ(n, 7);
		sendto(k->fd, answer, len, 0, (struct sockaddr *)&from, fl);
	};
	empty.worker = std::thread(serve, &empty, "", 0);
	good.worker = std::thread(serve, &good, "answer", 6);
	hi.proto = krb5_krbhst_info::KRB5_KRBHST_UDP;
	addr_list l({empty.addr.sin_port, good.addr.sin_port});
	std::string reply;
	ASSERT_EQ(exchange(l.ai, &reply), 0);
	EXPECT_EQ(reply, "answer");
}

TEST_F(Transport, RefusedProtocolsAndSilence)
{
	addr_list l({htons(1)});
	std::string reply;
	hi.proto = krb5_krbhst_info::KRB5_KRBHST_HTTP;
	EXPECT_EQ(exchange(l.ai, &reply), EINVAL);
	struct sockaddr_in6 v6 {};
	v6.sin6_family = AF_INET6;
	l.ai[0].ai_family = AF_INET6;
	l.ai[0].ai_addr = (struct sockaddr *)&v6;
	l.ai[0].ai_addrlen = sizeof(v6);
	hi.proto = krb5_krbhst_info::KRB5_KRBHST_UDP;
	EXPECT_EQ(exchange(l.ai, &reply), EINVAL);

	// A UDP KDC that never answers: the time-out ends the only address.
	fake_kdc silent(SOCK_DGRAM);
	addr_list s({silent.addr.sin_port});
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(exchange(s.ai, &reply), KRB5_KDC_UNREACH);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
}

} // namespace

// Attaching a loop: the caller may not want the previous one, and a missing
// context or loop is refused rather than followed.
TEST(Krb5EventContext, AttachWithoutPreviousAndRefusals)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp = loadparm_init(mem);
	ASSERT_NE(lp, nullptr);
	struct smb_krb5_context *sctx = nullptr;
	ASSERT_EQ(smb_krb5_init_context(mem, lp, &sctx), 0);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	ASSERT_NE(ev, nullptr);

	EXPECT_EQ(smb_krb5_context_set_event_ctx(sctx, ev, nullptr), 0);
	EXPECT_EQ(smb_krb5_context_remove_event_ctx(sctx, nullptr, ev), 0);
	struct kloop_context *prev = ev;
	EXPECT_EQ(smb_krb5_context_set_event_ctx(sctx, ev, &prev), 0);
	EXPECT_EQ(prev, nullptr);
	EXPECT_EQ(smb_krb5_context_remove_event_ctx(sctx, prev, ev), 0);

	EXPECT_EQ(smb_krb5_context_set_event_ctx(sctx, nullptr, &prev), EINVAL);
	EXPECT_EQ(smb_krb5_context_set_event_ctx(nullptr, ev, &prev), EINVAL);
	hpool_free(mem);
}
