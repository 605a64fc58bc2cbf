// The socket transport's reads and writes that skip the queues: a read
// returns what has arrived (at once when it is there, else after a wait),
// reads started while one waits keep their order, a peer that goes away
// ends the read and drops the stream, a write the socket cannot take whole
// goes on where it stopped; the response header read field by field is the
// packet parser's.
#include "common/alloc_fail.h"
#include "rpc/rpc_transport_internal.h"

#include <gtest/gtest.h>

#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct kloop_context *ev = korvi_kloop_context_init(mem);
	struct rpc_cli_transport *t = nullptr;
	int peer = -1;

	Pair()
	{
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		EXPECT_TRUE(NT_STATUS_IS_OK(rpc_transport_sock_init(mem, sv[0], &t)));
		peer = sv[1];
	}
	~Pair()
	{
		hpool_free(mem);
		if (peer != -1) {
			close(peer);
		}
	}
	void put(const Bytes &b) const { ASSERT_EQ(write(peer, b.data(), b.size()), (ssize_t)b.size()); }
	struct kloop_req *read(uint8_t *buf, size_t size) { return t->read_send(mem, ev, buf, size, t->priv); }
	// Runs the loop until req ends; its status and count.
	NTSTATUS finish(struct kloop_req *req, ssize_t *n)
	{
		EXPECT_TRUE(kloop_req_poll(req, ev));
		*n = -1;
		NTSTATUS status = t->read_recv(req, n);
		hpool_free(req);
		return status;
	}
	// Turns the loop for a few milliseconds: whatever can run now has run.
	void settle()
	{
		struct kloop_req *w = kloop_wakeup_send(mem, ev, timeval_current_ofs_msec(5));
		ASSERT_NE(w, nullptr);
		kloop_req_poll(w, ev);
		hpool_free(w);
	}
};

TEST(TransportDirect, ReadsTakeWhatHasArrived)
{
	struct Case {
		const char *what;
		size_t before; // bytes there when the read starts
		size_t after;  // bytes written once it waits
		size_t size;
		size_t want;
	} cases[] = {
	        {"10 pending, 16 asked", 10, 0, 16, 10},
	        {"nothing pending: waits, then what came", 0, 5, 16, 5},
	        {"more pending than asked", 40, 0, 16, 16},
	        {"at most 65535 at once", 70000, 0, 100000, 65535},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Pair p;
		int big = 1 << 20;
		setsockopt(p.peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
		Bytes data(c.before + c.after);
		for (size_t i = 0; i < data.size(); i++) {
			data[i] = (uint8_t)(i * 7 + 3);
		}
		if (c.before > 0) {
			p.put(Bytes(data.begin(), data.begin() + (long)c.before));
		}
		Bytes buf(c.size);
		struct kloop_req *req = p.read(buf.data(), buf.size());
		ASSERT_NE(req, nullptr);
		p.settle();
		if (c.after > 0) {
			EXPECT_TRUE(kloop_req_is_in_progress(req)) << "nothing was there to read";
			p.put(Bytes(data.begin() + (long)c.before, data.end()));
		}
		ssize_t n = 0;
		NTSTATUS status = p.finish(req, &n);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		ASSERT_EQ((size_t)n, c.want);
		EXPECT_EQ(memcmp(buf.data(), data.data(), c.want), 0);
		EXPECT_TRUE(p.t->is_connected(p.t->priv));
	}
}

TEST(TransportDirect, ReadAfterAWriteWaitsAndGetsTheAnswer)
{
	// The answer is there before the read starts, or comes while it waits.
	for (bool early : {true, false}) {
		SCOPED_TRACE(early ? "answer first" : "answer later");
		Pair p;
		const uint8_t q[3] = {1, 2, 3};
		struct kloop_req *w = p.t->write_send(p.mem, p.ev, q, sizeof q, p.t->priv);
		ASSERT_TRUE(kloop_req_poll(w, p.ev));
		ssize_t sent = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(p.t->write_recv(w, &sent)));
		EXPECT_EQ(sent, 3);
		hpool_free(w);
		uint8_t got[3] = {};
		ASSERT_EQ(::read(p.peer, got, 3), 3);
		if (early) {
			p.put({9, 8});
		}
		uint8_t buf[8];
		struct kloop_req *r = p.read(buf, sizeof buf);
		if (!early) {
			p.settle();
			EXPECT_TRUE(kloop_req_is_in_progress(r));
			p.put({9, 8});
		}
		ssize_t n = 0;
		ASSERT_TRUE(NT_STATUS_IS_OK(p.finish(r, &n)));
		ASSERT_EQ(n, 2);
		EXPECT_EQ(buf[0], 9);
		EXPECT_EQ(buf[1], 8);
	}
}

TEST(TransportDirect, ReadsStartedWhileOneWaitsKeepTheirOrder)
{
	Pair p;
	uint8_t a[2], b[4];
	struct kloop_req *ra = p.read(a, sizeof a);
	struct kloop_req *rb = p.read(b, sizeof b);
	p.settle();
	EXPECT_TRUE(kloop_req_is_in_progress(ra));
	EXPECT_TRUE(kloop_req_is_in_progress(rb));
	p.put({1, 2, 3});
	ssize_t n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(p.finish(ra, &n)));
	EXPECT_EQ(n, 2);
	EXPECT_EQ(a[0], 1);
	EXPECT_EQ(a[1], 2);
	ASSERT_TRUE(NT_STATUS_IS_OK(p.finish(rb, &n)));
	EXPECT_EQ(n, 1) << "the second read gets the rest, not a share of the first's bytes";
	EXPECT_EQ(b[0], 3);
	EXPECT_TRUE(p.t->is_connected(p.t->priv));
}

TEST(TransportDirect, AReadFreedWhileItWaitsLetsTheNextOneRun)
{
	Pair p;
	uint8_t a[4], b[4];
	struct kloop_req *ra = p.read(a, sizeof a);
	struct kloop_req *rb = p.read(b, sizeof b);
	p.settle();
	hpool_free(ra);
	p.put({5, 6});
	ssize_t n = 0;
	ASSERT_TRUE(NT_STATUS_IS_OK(p.finish(rb, &n)));
	ASSERT_EQ(n, 2);
	EXPECT_EQ(b[0], 5);
	// and a read on its own after that
	struct kloop_req *rc = p.read(a, sizeof a);
	p.settle();
	p.put({7});
	ASSERT_TRUE(NT_STATUS_IS_OK(p.finish(rc, &n)));
	EXPECT_EQ(n, 1);
	EXPECT_EQ(a[0], 7);
}

TEST(TransportDirect, APeerGoingAwayEndsTheReadAndDropsTheStream)
{
	for (bool waiting : {true, false}) {
		SCOPED_TRACE(waiting ? "while the read waits" : "before the read");
		Pair p;
		uint8_t buf[4];
		struct kloop_req *r = nullptr;
		if (waiting) {
			r = p.read(buf, sizeof buf);
			p.settle();
			EXPECT_TRUE(kloop_req_is_in_progress(r));
		}
		close(p.peer);
		p.peer = -1;
		if (!waiting) {
			r = p.read(buf, sizeof buf);
		}
		ssize_t n = 0;
		EXPECT_FALSE(NT_STATUS_IS_OK(p.finish(r, &n)));
		EXPECT_FALSE(p.t->is_connected(p.t->priv));
		r = p.read(buf, sizeof buf);
		EXPECT_EQ(NT_STATUS_V(p.finish(r, &n)), NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED));
	}
}

// A read that waits when the stream goes for another reason (a failed
// write, the transport freed) ends with the disconnection instead of
// waiting for ever.
TEST(TransportDirect, AReadWaitingWhenTheStreamGoesEnds)
{
	for (bool free_transport : {false, true}) {
		SCOPED_TRACE(free_transport ? "transport freed" : "write failed");
		Pair p;
		uint8_t buf[4];
		struct kloop_req *r = p.read(buf, sizeof buf);
		p.settle();
		ASSERT_TRUE(kloop_req_is_in_progress(r));
		if (free_transport) {
			hpool_free(p.t);
			p.t = nullptr;
		} else {
			shutdown(p.peer, SHUT_RD);
			const uint8_t q[1] = {1};
			struct kloop_req *w = p.t->write_send(p.mem, p.ev, q, sizeof q, p.t->priv);
			ASSERT_TRUE(kloop_req_poll(w, p.ev));
			ssize_t sent = 0;
			EXPECT_FALSE(NT_STATUS_IS_OK(p.t->write_recv(w, &sent)));
			hpool_free(w);
		}
		ASSERT_TRUE(kloop_req_poll(r, p.ev));
		NTSTATUS status;
		ASSERT_TRUE(kloop_req_is_nterror(r, &status));
		EXPECT_EQ(NT_STATUS_V(status), NT_STATUS_V(NT_STATUS_CONNECTION_DISCONNECTED));
		hpool_free(r);
	}
}

// The same with the loop freed first: nothing is scheduled on the freed
// loop (the sanitizer tree sees any touch of it), the read stays unfinished.
TEST(TransportDirect, AReadWaitingWhenItsLoopWasFreedFirstIsLeftAlone)
{
	Pair p;
	uint8_t buf[4];
	struct kloop_req *r = p.read(buf, sizeof buf);
	p.settle();
	ASSERT_TRUE(kloop_req_is_in_progress(r));
	hpool_free(p.ev);
	p.ev = nullptr;
	hpool_free(p.t);
	p.t = nullptr;
	EXPECT_TRUE(kloop_req_is_in_progress(r));
	hpool_free(r);
}

TEST(TransportDirect, AWriteTheSocketCannotTakeWholeGoesOnWhereItStopped)
{
	Pair p;
	int small = 4096;
	setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	constexpr size_t kLen = 3u << 20;
	Bytes data(kLen);
	for (size_t i = 0; i < kLen; i++) {
		data[i] = (uint8_t)(i * 31 + (i >> 12));
	}
	Bytes got;
	std::thread reader([&] {
		uint8_t buf[1500];
		while (got.size() < 2 * kLen) {
			ssize_t n = ::read(p.peer, buf, sizeof buf);
			if (n <= 0) {
				return;
			}
			got.insert(got.end(), buf, buf + n);
		}
	});
	struct kloop_req *w = p.t->write_send(p.mem, p.ev, data.data(), kLen, p.t->priv);
	ASSERT_TRUE(kloop_req_poll(w, p.ev));
	ssize_t sent = 0;
	EXPECT_TRUE(NT_STATUS_IS_OK(p.t->write_recv(w, &sent)));
	EXPECT_EQ((size_t)sent, kLen);
	// the same as several buffers
	const struct iovec v[3] = {
	        {data.data(), 100}, {data.data() + 100, kLen - 200}, {data.data() + kLen - 100, 100}};
	w = korvi::rpc::transport_writev_send(p.mem, p.ev, p.t, v, 3);
	ASSERT_TRUE(kloop_req_poll(w, p.ev));
	EXPECT_TRUE(NT_STATUS_IS_OK(korvi::rpc::transport_writev_recv(w, &sent)));
	EXPECT_EQ((size_t)sent, kLen);
	reader.join();
	ASSERT_EQ(got.size(), 2 * kLen);
	EXPECT_TRUE(memcmp(got.data(), data.data(), kLen) == 0);
	EXPECT_TRUE(memcmp(got.data() + kLen, data.data(), kLen) == 0);
}

TEST(TransportDirect, AWriteToAPeerThatWentAwayDropsTheStream)
{
	Pair p;
	close(p.peer);
	p.peer = -1;
	const uint8_t q[3] = {1, 2, 3};
	struct kloop_req *w = p.t->write_send(p.mem, p.ev, q, sizeof q, p.t->priv);
	ASSERT_TRUE(kloop_req_poll(w, p.ev));
	ssize_t sent = 0;
	EXPECT_FALSE(NT_STATUS_IS_OK(p.t->write_recv(w, &sent)));
	EXPECT_FALSE(p.t->is_connected(p.t->priv));
}

// Two reads, the first waiting for data and the second queued behind it,
// then the data: the reads get their shares, or fail for want of memory.
bool two_reads(HPOOL_CTX *m)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
		ADD_FAILURE() << "socketpair";
		return false;
	}
	bool ok = false;
	struct kloop_context *ev = korvi_kloop_context_init(m);
	struct rpc_cli_transport *t = nullptr;
	if (ev == nullptr) {
		close(sv[0]);
	} else if (NT_STATUS_IS_OK(rpc_transport_sock_init(m, sv[0], &t))) {
		uint8_t a[4], b[4];
		struct kloop_req *ra = t->read_send(m, ev, a, sizeof a, t->priv);
		struct kloop_req *rb = t->read_send(m, ev, b, sizeof b, t->priv);
		if (ra != nullptr && rb != nullptr) {
			// (a failed read may have dropped the stream already)
			(void)send(sv[1], "abcdef", 6, MSG_NOSIGNAL);
			// the loop itself may fail for want of memory
			bool ran = kloop_req_poll(ra, ev) && kloop_req_poll(rb, ev);
			ssize_t na = 0, nb = 0;
			NTSTATUS sa = t->read_recv(ra, &na);
			NTSTATUS sb = t->read_recv(rb, &nb);
			ok = ran && NT_STATUS_IS_OK(sa) && NT_STATUS_IS_OK(sb) && na == 4 && nb == 2 &&
			     memcmp(a, "abcd", 4) == 0 && memcmp(b, "ef", 2) == 0;
			if (!ok && ran) {
				// a failure of the second drops the stream under the first
				EXPECT_TRUE(NT_STATUS_IS_OK(sa) || NT_STATUS_EQUAL(sa, NT_STATUS_NO_MEMORY) ||
				            NT_STATUS_EQUAL(sa, NT_STATUS_CONNECTION_DISCONNECTED))
				        << nt_errstr(sa);
				EXPECT_TRUE(NT_STATUS_IS_OK(sb) || NT_STATUS_EQUAL(sb, NT_STATUS_NO_MEMORY) ||
				            NT_STATUS_EQUAL(sb, NT_STATUS_CONNECTION_DISCONNECTED))
				        << nt_errstr(sb);
			}
		}
		hpool_free(ra);
		hpool_free(rb);
	}
	hpool_free(t);
	hpool_free(ev);
	close(sv[1]);
	return ok;
}

TEST(TransportDirect, OutOfMemoryWhileAReadWaitsLeavesNothing)
{
	// (the loop's own set-up has fallbacks that need no memory)
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(two_reads, nullptr, opts);
}

// The exchange's packet keeps the header fields of the response it read, as
// the packet parser gives them, in either byte order.
TEST(TransportDirect, ResponseHeaderIsTheParsersInBothByteOrders)
{
	for (bool big : {false, true}) {
		SCOPED_TRACE(big ? "big-endian" : "little-endian");
		HPOOL_CTX *mem = hpool_new(nullptr);
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		struct rpc_pipe_client *p = hpool_zero(mem, struct rpc_pipe_client);
		p->desthost = hpool_strdup(p, "direct");
		p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
		p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
		ASSERT_TRUE(NT_STATUS_IS_OK(rpc_transport_sock_init(p, sv[0], &p->transport)));
		struct kloop_context *ev = korvi_kloop_context_init(mem);
		// a response with every header field set
		Bytes r = {5,    0,    DCERPC_PKT_RESPONSE,
		           3,    0x10, 0,
		           0,    0,    28,
		           0,    0,    0,
		           0x44, 0x33, 0x22,
		           0x11, 4,    0,
		           0,    0,    0x02,
		           0x01, 7,    0x5a,
		           1,    2,    3,
		           4};
		if (big) {
			r[4] = 0;
			std::swap(r[8], r[9]);
			std::swap(r[12], r[15]);
			std::swap(r[13], r[14]);
			std::swap(r[16], r[19]);
			std::swap(r[17], r[18]);
			std::swap(r[20], r[21]);
		}
		ASSERT_EQ(write(sv[1], r.data(), r.size()), (ssize_t)r.size());
		uint8_t q[24] = {5, 0, 0, 3, 0x10, 0, 0, 0, 24, 0};
		DATA_BLOB out = data_blob_const(q, sizeof q);
		struct kloop_req *req = rpc_api_pipe_send(mem, ev, p, &out, DCERPC_PKT_RESPONSE, 0x11223344);
		ASSERT_TRUE(kloop_req_poll(req, ev));
		struct ncacn_packet *pkt = nullptr;
		DATA_BLOB reply = data_blob_null;
		NTSTATUS status = rpc_api_pipe_recv(req, mem, &pkt, &reply);
		ASSERT_TRUE(NT_STATUS_IS_OK(status)) << nt_errstr(status);
		hpool_free(req); // the packet must not point into the exchange's buffers
		struct ncacn_packet want = {};
		DATA_BLOB raw = {r.data(), r.size()};
		ASSERT_TRUE(NT_STATUS_IS_OK(dcerpc_pull_ncacn_packet(mem, &raw, &want)));
		ASSERT_NE(pkt, nullptr);
		EXPECT_EQ(pkt->rpc_vers, want.rpc_vers);
		EXPECT_EQ(pkt->rpc_vers_minor, want.rpc_vers_minor);
		EXPECT_EQ(pkt->ptype, want.ptype);
		EXPECT_EQ(pkt->pfc_flags, want.pfc_flags);
		EXPECT_EQ(memcmp(pkt->drep, want.drep, 4), 0);
		EXPECT_EQ(pkt->frag_length, want.frag_length);
		EXPECT_EQ(pkt->auth_length, want.auth_length);
		EXPECT_EQ(pkt->call_id, want.call_id);
		EXPECT_EQ(pkt->u.response.alloc_hint, want.u.response.alloc_hint);
		EXPECT_EQ(pkt->u.response.context_id, want.u.response.context_id);
		EXPECT_EQ(pkt->u.response.cancel_count, want.u.response.cancel_count);
		ASSERT_EQ(pkt->u.response._pad.length, want.u.response._pad.length);
		EXPECT_EQ(memcmp(pkt->u.response._pad.data, want.u.response._pad.data, want.u.response._pad.length), 0);
		ASSERT_EQ(reply.length, 4u);
		EXPECT_EQ(memcmp(reply.data, r.data() + 24, 4), 0);
		hpool_free(mem);
		close(sv[1]);
	}
}

} // namespace
