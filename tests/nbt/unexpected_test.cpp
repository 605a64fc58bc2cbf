// The unexpected-packet service over its local socket: filters by kind,
// transaction id and mailslot, the bound on waiting frames, the eviction of
// the oldest client, and the clients the server drops.
#include <gtest/gtest.h>

#include <korvi/kloop.h>
#include <korvi/nb_packet.h>
#include <korvi/param_kx3.h>
#include <korvi/status.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/temp_dir.h"

namespace {

class Unexpected : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(lp_set_cmdline("nsvd:socket dir", dir.file("nsvd").c_str()));
		ev = kloop_context_init(mem);
		ASSERT_TRUE(NT_STATUS_IS_OK(nb_packet_server_create(mem, ev, max_clients(), &server)));
	}
	void TearDown() override
	{
		hpool_free(mem);
		EXPECT_TRUE(lp_set_cmdline("nsvd:socket dir", ""));
	}
	virtual int max_clients() { return 10; }

	struct nb_packet_reader *reader(enum packet_kind kind, int trn, const char *mailslot)
	{
		struct kloop_req *req = nb_packet_reader_send(mem, ev, kind, trn, mailslot);
		EXPECT_TRUE(kloop_req_poll(req, ev));
		struct nb_packet_reader *r = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(nb_packet_reader_recv(req, mem, &r)));
		return r;
	}

	// The next packet for r within 200 ms: its transaction id, or -1.
	int next(struct nb_packet_reader *r)
	{
		struct kloop_req *req = nb_packet_read_send(mem, ev, r);
		kloop_req_set_endtime(req, ev, kloop_timeval_current_ofs(0, 200000));
		(void)kloop_req_poll(req, ev);
		struct packet_struct *p = nullptr;
		NTSTATUS st = nb_packet_read_recv(req, &p);
		if (!NT_STATUS_IS_OK(st)) {
			return -1;
		}
		int id = packet_trn_id(p);
		free_packet(p);
		return id;
	}

	void turn(int n = 20)
	{
		for (int i = 0; i < n; i++) {
			struct kloop_req *w = kloop_wakeup_send(mem, ev, kloop_timeval_current_ofs(0, 1000));
			kloop_req_poll(w, ev);
			hpool_free(w);
		}
	}

	static struct packet_struct nmb(int trn)
	{
		struct packet_struct p;
		memset(&p, 0, sizeof(p));
		p.kind = PACKET_KIND_NMB;
		p.packet.nmb.header.name_trn_id = trn;
		p.packet.nmb.header.response = true;
		return p;
	}

	static struct packet_struct dgram(int id, const char *mailslot)
	{
		struct packet_struct p;
		memset(&p, 0, sizeof(p));
		p.kind = PACKET_KIND_DGRAM;
		p.packet.dgram.header.msg_type = 0x10;
		p.packet.dgram.header.dgm_id = id;
		make_nmb_name(&p.packet.dgram.source_name, "DC", 0);
		make_nmb_name(&p.packet.dgram.dest_name, "CLIENT", 0);
		p.packet.dgram.data[32] = 17;
		strcpy(p.packet.dgram.data + 69, mailslot);
		p.packet.dgram.datasize = 100;
		return p;
	}

	// A raw client: connected, with the registration (name length len) sent.
	int raw(uint32_t len, bool full = true, uint32_t kind = PACKET_KIND_DGRAM)
	{
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un sun;
		memset(&sun, 0, sizeof(sun));
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s/nsvd/unexpected", dir.path().c_str());
		EXPECT_EQ(connect(fd, (struct sockaddr *)&sun, sizeof(sun)), 0);
		uint32_t q[3] = {kind, len, (uint32_t)-1};
		std::string msg((char *)q, 12);
		msg += std::string(len, 'm');
		EXPECT_GT(write(fd, msg.data(), full ? msg.size() : 5), 0);
		return fd;
	}

	// What the server does with a raw client: "ack", "closed" or "open".
	std::string raw_outcome(int fd)
	{
		std::string seen;
		for (int i = 0; i < 50; i++) {
			turn(1);
			struct pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 0) == 1) {
				char c;
				ssize_t n = read(fd, &c, 1);
				if (n == 1 && c == 0 && seen.empty()) {
					seen = "ack";
					continue;
				}
				return seen + (n <= 0 ? "closed" : "data");
			}
		}
		return seen.empty() ? "open" : seen;
	}

	korvi::test::temp_dir dir{"unexpected"};
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = nullptr;
	struct nb_packet_server *server = nullptr;
};

TEST_F(Unexpected, FiltersByKindTransactionAndMailslot)
{
	struct nb_packet_reader *exact = reader(PACKET_KIND_NMB, 0x1234, nullptr);
	struct nb_packet_reader *any = reader(PACKET_KIND_NMB, -1, nullptr);
	struct nb_packet_reader *other = reader(PACKET_KIND_NMB, 0x1235, nullptr);
	struct nb_packet_reader *dg = reader(PACKET_KIND_DGRAM, -1, nullptr);
	struct nb_packet_reader *slot = reader(PACKET_KIND_DGRAM, -1, "\\MAILSLOT\\NET\\GETDC7");

	struct packet_struct p = nmb(0x1234);
	nb_packet_dispatch(server, &p);
	EXPECT_EQ(next(exact), 0x1234);
	EXPECT_EQ(next(any), 0x1234);
	EXPECT_EQ(next(other), -1);
	EXPECT_EQ(next(dg), -1);

	struct packet_struct d = dgram(7, "\\MAILSLOT\\NET\\GETDC7");
	nb_packet_dispatch(server, &d);
	struct packet_struct e = dgram(8, "\\MAILSLOT\\NET\\NTLOGON");
	nb_packet_dispatch(server, &e);
	EXPECT_EQ(next(dg), 7);
	EXPECT_EQ(next(dg), 8);
	EXPECT_EQ(next(slot), 7);
	EXPECT_EQ(next(slot), -1);
	EXPECT_EQ(next(any), -1);
}

TEST_F(Unexpected, AtMostElevenFramesWait)
{
	struct nb_packet_reader *r = reader(PACKET_KIND_NMB, -1, nullptr);
	for (int i = 1; i <= 20; i++) {
		struct packet_struct p = nmb(i);
		nb_packet_dispatch(server, &p);
	}
	int got = 0;
	while (next(r) != -1) {
		got++;
	}
	EXPECT_EQ(got, 11);
	// drained: packets flow again
	struct packet_struct p = nmb(99);
	nb_packet_dispatch(server, &p);
	EXPECT_EQ(next(r), 99);
}

TEST_F(Unexpected, ClientsTheServerDrops)
{
	EXPECT_EQ(raw_outcome(raw(1024)), "ack");
	EXPECT_EQ(raw_outcome(raw(1025)), "closed");
	EXPECT_EQ(raw_outcome(raw(0, true, PACKET_KIND_NMB)), "ack");
	EXPECT_EQ(raw_outcome(raw(0, true, 2)), "closed") << "a kind no packet has";
	EXPECT_EQ(raw_outcome(raw(0, false)), "open") << "waits for the rest";
	int fd = raw(0, false);
	turn(5);
	shutdown(fd, SHUT_WR);
	EXPECT_EQ(raw_outcome(fd), "closed");
	// a kind that names no packet kind
	EXPECT_EQ(raw_outcome(raw(0, true, PACKET_KIND_NMB)), "ack");
	for (uint32_t kind : {2u, 5u, 0x80000000u, UINT32_MAX}) {
		EXPECT_EQ(raw_outcome(raw(0, true, kind)), "closed") << kind;
	}
	// a byte after the registration
	fd = raw(0);
	EXPECT_EQ(raw_outcome(fd), "ack");
	ASSERT_EQ(write(fd, "x", 1), 1);
	EXPECT_EQ(raw_outcome(fd), "closed");
}

class UnexpectedTwo : public Unexpected {
protected:
	int max_clients() override { return 2; }
};

TEST_F(UnexpectedTwo, ThirdClientDropsTheOldest)
{
	int first = raw(0);
	EXPECT_EQ(raw_outcome(first), "ack");
	int second = raw(0);
	EXPECT_EQ(raw_outcome(second), "ack");
	int third = raw(0);
	EXPECT_EQ(raw_outcome(third), "ack");
	EXPECT_EQ(raw_outcome(first), "closed");
	EXPECT_EQ(raw_outcome(second), "open");
	EXPECT_EQ(raw_outcome(third), "open");
	close(first);
	close(second);
	close(third);
}

// The reader against a stand-in for the server: the frame kind is another
// process's word, and one that names no packet kind fails the read.
TEST(UnexpectedReader, FrameOfNoKnownKindIsMalformed)
{
	korvi::test::temp_dir dir{"unexpected-reader"};
	ASSERT_TRUE(lp_set_cmdline("nsvd:socket dir", dir.file("nsvd").c_str()));
	ASSERT_EQ(mkdir(dir.file("nsvd").c_str(), 0700), 0);
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s/nsvd/unexpected", dir.path().c_str());
	int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_EQ(bind(lfd, (struct sockaddr *)&sun, sizeof(sun)), 0);
	ASSERT_EQ(listen(lfd, 4), 0);

	// a well-formed name query response, framed with each kind below
	struct packet_struct resp;
	memset(&resp, 0, sizeof(resp));
	resp.kind = PACKET_KIND_NMB;
	resp.packet.nmb.header.name_trn_id = 0x4321;
	resp.packet.nmb.header.response = true;
	char body[1024];
	int blen = build_packet(body, sizeof body, &resp);
	ASSERT_GT(blen, 0);

	struct Case {
		uint32_t kind;
		NTSTATUS want;
	};
	for (const Case &c : {Case{PACKET_KIND_NMB, NT_STATUS_OK}, Case{2, NT_STATUS_INVALID_NETWORK_RESPONSE},
	                      Case{5, NT_STATUS_INVALID_NETWORK_RESPONSE},
	                      Case{UINT32_MAX, NT_STATUS_INVALID_NETWORK_RESPONSE}}) {
		std::thread server([&] {
			int fd = accept(lfd, nullptr, nullptr);
			uint32_t q[3];
			ASSERT_EQ(read(fd, q, sizeof q), (ssize_t)sizeof q);
			uint32_t hdr[5] = {(uint32_t)blen, c.kind, 0, 0x0100007f, 137};
			std::string msg(1, '\0'); // the registration's acknowledgement
			msg.append((const char *)hdr, sizeof hdr);
			msg.append(body, (size_t)blen);
			EXPECT_EQ(write(fd, msg.data(), msg.size()), (ssize_t)msg.size());
			char b;
			while (read(fd, &b, 1) > 0) { // until the reader is gone
			}
			close(fd);
		});
		HPOOL_CTX *mem = hpool_new(nullptr);
		struct kloop_context *ev = kloop_context_init(mem);
		struct kloop_req *req = nb_packet_reader_send(mem, ev, PACKET_KIND_NMB, -1, nullptr);
		EXPECT_TRUE(kloop_req_poll(req, ev));
		struct nb_packet_reader *r = nullptr;
		EXPECT_TRUE(NT_STATUS_IS_OK(nb_packet_reader_recv(req, mem, &r)));
		if (r != nullptr) {
			req = nb_packet_read_send(mem, ev, r);
			EXPECT_TRUE(kloop_req_poll(req, ev));
			struct packet_struct *p = nullptr;
			NTSTATUS st = nb_packet_read_recv(req, &p);
			EXPECT_EQ(NT_STATUS_V(st), NT_STATUS_V(c.want)) << c.kind;
			if (NT_STATUS_IS_OK(st)) {
				EXPECT_EQ(p->kind, PACKET_KIND_NMB);
				EXPECT_EQ(packet_trn_id(p), 0x4321);
				free_packet(p);
			} else {
				EXPECT_EQ(p, nullptr) << c.kind;
			}
		}
		hpool_free(mem); // closes the reader, which ends the stand-in
		server.join();
	}
	close(lfd);
	EXPECT_TRUE(lp_set_cmdline("nsvd:socket dir", ""));
}

} // namespace
