// Streams over real sockets: the generic checks, one operation per
// direction, vector reads across pieces, closed peers, connects.

#include "tsocket/support/fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "common/tmp_path.h"

using tsocket_test::LoopTest;

namespace {

// What a completion callback saw. The initial ret of -2 is neither the -1 of a failure nor a
// possible byte count, so a result that was not filled in stands out. The callback writes here
// through a raw pointer, so a Result has to outlive its request unless that request is freed
// first.
struct Result {
	bool called = false;
	int ret = -2;
	int err = 0;
};

// Shared body of the stream callbacks, with the receive function chosen at compile time. The
// result is taken before the free because it is read out of the request. Once called is true the
// request no longer exists, so a test must not touch or free it again.
template <int (*Recv)(kloop_req *, int *)>
void record(kloop_req *req)
{
	auto *r = static_cast<Result *>(kloop_req_callback_data_void(req));
	r->called = true;
	r->ret = Recv(req, &r->err);
	hpool_free(req);
}

void on_read(kloop_req *req)
{
	record<tstream_readv_recv>(req);
}
void on_write(kloop_req *req)
{
	record<tstream_writev_recv>(req);
}
void on_disconnect(kloop_req *req)
{
	record<tstream_disconnect_recv>(req);
}

// Fixture whose a and b are the two ends of one Unix socket pair: what is written to one is read
// from the other. Both hang from mem, so TearDown releases them with it.
class StreamTest : public LoopTest {
protected:
	void SetUp() override
	{
		// The base goes first because it creates mem, under which the pair is allocated.
		LoopTest::SetUp();
		ASSERT_EQ(tstream_unix_socketpair(mem, &a, mem, &b), 0);
	}
	// Starts a one-piece read that reports into r. Setting the callback after the send loses no
	// result, since completions are delivered from the loop and not from inside the send. The
	// buffer is not copied and must stay valid while the read is pending.
	kloop_req *read_into(tstream_context *s, void *buf, size_t len, Result *r)
	{
		// This member is refilled even while an earlier read is pending. That works because the
		// stream copies the iovec array during the send.
		iov = {buf, len};
		kloop_req *req = tstream_readv_send(mem, ev, s, &iov, 1);
		kloop_req_set_callback(req, on_read, r);
		return req;
	}
	kloop_req *write_from(tstream_context *s, const void *buf, size_t len, Result *r)
	{
		// An iovec has a single non-const base pointer for both directions, so the const has to be
		// cast away even though these bytes are only sent.
		wiov = {const_cast<void *>(buf), len};
		kloop_req *req = tstream_writev_send(mem, ev, s, &wiov, 1);
		kloop_req_set_callback(req, on_write, r);
		return req;
	}
	tstream_context *a = nullptr;
	tstream_context *b = nullptr;
	struct iovec iov {};
	struct iovec wiov {};
};

TEST_F(StreamTest, VectorChecksFailFromTheLoop)
{
	static char byte;
	// Every element points at the same single byte, whatever length it claims. Nothing is ever
	// sent from b in this test, so no read stores data through these oversized lengths.
	std::vector<struct iovec> v(1025, {&byte, 1});
	struct {
		size_t count;
		size_t first_len;
		int err; // 0: accepted (pending)
	} cases[] = {
	        {1024, 1, 0},
	        {1025, 1, EMSGSIZE},
	        {2, 0x7ffffffe, 0},        // 2^31 - 1 in all
	        {2, 0x7fffffff, EMSGSIZE}, // one byte more
	        {0, 1, EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.count);
		// Only the first length varies, the others stay 1. For the third row that makes 0x7ffffffe
		// + 1 = 0x7fffffff bytes, the largest total accepted, and for the fourth 0x7fffffff + 1 =
		// 0x80000000, which is refused.
		v[0].iov_len = c.first_len;
		Result r;
		kloop_req *req = tstream_readv_send(mem, ev, a, v.data(), c.count);
		ASSERT_NE(req, nullptr);
		kloop_req_set_callback(req, on_read, &r);
		EXPECT_FALSE(r.called); // never from inside the send
		if (c.err == 0) {
			// An accepted read would stay pending for ever here. Freeing it cancels it before r
			// goes out of scope, and leaves the stream free for the next row, which could
			// otherwise report EBUSY instead of its own error.
			hpool_free(req);
			continue;
		}
		ASSERT_TRUE(run_until([&] { return r.called; }));
		EXPECT_EQ(r.ret, -1);
		EXPECT_EQ(r.err, c.err);
	}
	// Two elements but zero bytes in all: a vector is judged by its total too, and gets the same
	// EINVAL as one with no elements.
	struct iovec empty[2] = {{&byte, 0}, {&byte, 0}};
	Result r;
	kloop_req_set_callback(tstream_writev_send(mem, ev, a, empty, 2), on_write, &r);
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(r.err, EINVAL);
}

TEST_F(StreamTest, OneOperationPerDirection)
{
	char rbuf[4], rbuf2[4];
	Result r1, r2, w;
	// Stays pending because b has sent nothing yet. It must come through the refused second read
	// undisturbed and later receive "pong" in rbuf.
	read_into(a, rbuf, sizeof(rbuf), &r1);
	read_into(a, rbuf2, sizeof(rbuf2), &r2); // second read: busy
	write_from(a, "ping", 4, &w);            // a write proceeds
	ASSERT_TRUE(run_until([&] { return r2.called && w.called; }));
	EXPECT_EQ(r2.err, EBUSY);
	EXPECT_EQ(w.ret, 4);
	EXPECT_FALSE(r1.called);

	// disconnect waits for nothing: it fails while the read is pending
	Result d;
	kloop_req_set_callback(tstream_disconnect_send(mem, ev, a), on_disconnect, &d);
	ASSERT_TRUE(run_until([&] { return d.called; }));
	EXPECT_EQ(d.err, EBUSY);

	char pbuf[4];
	Result pr;
	// The "ping" written earlier has been waiting in the socket, so this read on b completes
	// without another write from a.
	read_into(b, pbuf, 4, &pr);
	Result bw;
	write_from(b, "pong", 4, &bw);
	ASSERT_TRUE(run_until([&] { return pr.called && r1.called; }));
	EXPECT_EQ(memcmp(pbuf, "ping", 4), 0);
	EXPECT_EQ(r1.ret, 4);
	EXPECT_EQ(memcmp(rbuf, "pong", 4), 0);

	Result d1, d2;
	// With the read finished and received, the disconnect that failed with EBUSY now succeeds.
	// Repeating it on the disconnected stream gives ENOTCONN.
	kloop_req_set_callback(tstream_disconnect_send(mem, ev, a), on_disconnect, &d1);
	ASSERT_TRUE(run_until([&] { return d1.called; }));
	EXPECT_EQ(d1.ret, 0);
	kloop_req_set_callback(tstream_disconnect_send(mem, ev, a), on_disconnect, &d2);
	ASSERT_TRUE(run_until([&] { return d2.called; }));
	EXPECT_EQ(d2.err, ENOTCONN);
}

TEST_F(StreamTest, FinishedButUnreceivedReadStillBlocks)
{
	char buf[2];
	iov = {buf, 2};
	// No callback is set, so nothing receives the result when the read finishes. That keeps the
	// request in the finished but unreceived state this test needs.
	kloop_req *first = tstream_readv_send(mem, ev, a, &iov, 1);
	Result w;
	write_from(b, "hi", 2, &w);
	ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(first); }));
	Result r2;
	char buf2[2];
	read_into(a, buf2, 2, &r2);
	ASSERT_TRUE(run_until([&] { return r2.called; }));
	// The first read already has its two bytes, yet the direction is still taken: being finished
	// is not enough to let another read in.
	EXPECT_EQ(r2.err, EBUSY);
	int err = 0;
	// The refused second read did not disturb the stored result, which can still be collected
	// afterwards.
	EXPECT_EQ(tstream_readv_recv(first, &err), 2);
	hpool_free(first);
}

TEST_F(StreamTest, FreeingTheStreamDropsPendingRead)
{
	char buf[4];
	Result r;
	// The request is allocated under mem and not under the stream, so it survives the stream being
	// freed and needs its own free at the end.
	kloop_req *req = read_into(a, buf, 4, &r);
	hpool_free(a);
	a = nullptr;
	for (int i = 0; i < 3; i++) {
		// A timer that is due at once gives the loop something to run, so a turn cannot block
		// waiting for a read that will never finish. Three turns leave room for a stray completion
		// to show up.
		kloop_add_timer(
		        ev, mem, kloop_timeval_zero(), [](kloop_context *, kloop_timer *, struct timeval, void *) {},
		        nullptr);
		kloop_loop_once(ev);
	}
	EXPECT_FALSE(r.called);
	hpool_free(req);
}

TEST_F(LoopTest, ReadvAcrossPieces)
{
	int cfd, sfd;
	tsocket_test::tcp_pair(&cfd, &sfd);
	tstream_context *s = nullptr;
	ASSERT_EQ(tstream_bsd_existing_socket(mem, cfd, &s), 0);

	char head[3], tail[7];
	struct iovec v[2] = {{head, 3}, {tail, 7}};
	Result r;
	kloop_req *req = tstream_readv_send(mem, ev, s, v, 2);
	kloop_req_set_callback(req, on_read, &r);
	v[0].iov_len = 0; // the stream keeps its own copy of the array

	// Four bytes fill the three of head and the first of tail, so six are still missing and the
	// read must not complete.
	ASSERT_EQ(write(sfd, "0123", 4), 4);
	// No bytes left waiting means the stream has taken the first piece, so the second write
	// arrives as a separate one.
	ASSERT_TRUE(run_until([&] { return tstream_pending_bytes(s) == 0; }));
	EXPECT_FALSE(r.called);
	ASSERT_EQ(write(sfd, "456789", 6), 6);
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(r.ret, 10);
	EXPECT_EQ(std::string(head, 3) + std::string(tail, 7), "0123456789");
	close(sfd);
}

TEST_F(LoopTest, PeerThatClosesGivesEpipe)
{
	int cfd, sfd;
	tsocket_test::tcp_pair(&cfd, &sfd);
	tstream_context *s = nullptr;
	ASSERT_EQ(tstream_bsd_existing_socket(mem, cfd, &s), 0);
	// Closing before the read starts means it meets end of file at once. The stream reports that
	// as -1 with EPIPE, not as a successful read of 0 bytes.
	close(sfd);

	char buf[8];
	struct iovec v = {buf, sizeof(buf)};
	Result r;
	kloop_req_set_callback(tstream_readv_send(mem, ev, s, &v, 1), on_read, &r);
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EPIPE);

	// writes to the closed peer fail (and do not raise SIGPIPE)
	std::vector<char> big(1 << 20, 'x');
	struct iovec wv = {big.data(), big.size()};
	int err = 0;
	// A first write can still succeed, because the kernel may accept the data before the peer's
	// reset arrives. The loop retries up to four times and stops at the first error.
	for (int i = 0; i < 4 && err == 0; i++) {
		Result w;
		kloop_req_set_callback(tstream_writev_send(mem, ev, s, &wv, 1), on_write, &w);
		ASSERT_TRUE(run_until([&] { return w.called; }));
		err = w.err;
	}
	// Which of the two errors comes back depends on how the reset and the write meet, so both
	// count.
	EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << strerror(err);
}

TEST_F(LoopTest, PipeWithClosedReaderGivesEpipeWithoutSignal)
{
	// not a socket, so the write cannot ask the kernel to spare the signal;
	// with the default action a raised SIGPIPE would end this process
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
	// With the only read end closed, a plain write to p[1] fails with EPIPE and raises SIGPIPE.
	close(p[0]);
	struct sigaction dfl = {}, old = {};
	dfl.sa_handler = SIG_DFL;
	sigaction(SIGPIPE, &dfl, &old);
	tstream_context *s = nullptr;
	ASSERT_EQ(tstream_bsd_existing_socket(mem, p[1], &s), 0);

	char byte = 'x';
	struct iovec v = {&byte, 1};
	Result w;
	kloop_req_set_callback(tstream_writev_send(mem, ev, s, &v, 1), on_write, &w);
	// The outcome is kept and asserted only after the old signal action is back, so a timeout does
	// not leave SIGPIPE changed for later tests.
	bool done = run_until([&] { return w.called; });
	sigset_t pending;
	sigemptyset(&pending);
	// This has to come before the old action is restored: if that action is to ignore the signal,
	// setting it would discard a pending SIGPIPE and hide it from the check below.
	sigpending(&pending);
	sigaction(SIGPIPE, &old, nullptr);
	ASSERT_TRUE(done);
	EXPECT_EQ(w.ret, -1);
	EXPECT_EQ(w.err, EPIPE);
	EXPECT_FALSE(sigismember(&pending, SIGPIPE)); // nothing left for later
}

// Like Result, for connects. The test must set mem before the loop runs, because the callback
// passes it to the receive function as the parent for the new stream and address.
struct ConnectResult {
	bool called = false;
	int ret = -2;
	int err = 0;
	tstream_context *stream = nullptr;
	tsocket_address *local = nullptr;
	HPOOL_CTX *mem = nullptr;
};

void on_tcp_connect(kloop_req *req)
{
	auto *r = static_cast<ConnectResult *>(kloop_req_callback_data_void(req));
	r->called = true;
	r->ret = tstream_inet_tcp_connect_recv(req, &r->err, r->mem, &r->stream, &r->local);
	hpool_free(req);
}

void on_unix_connect(kloop_req *req)
{
	auto *r = static_cast<ConnectResult *>(kloop_req_callback_data_void(req));
	r->called = true;
	r->ret = tstream_unix_connect_recv(req, &r->err, r->mem, &r->stream);
	hpool_free(req);
}

TEST_F(LoopTest, TcpConnect)
{
	uint16_t port = 0;
	// Port 0 lets the kernel choose, and the chosen number is written back to port for the
	// connects below.
	int lfd = tsocket_test::tcp_listener("127.0.0.1", &port);
	tsocket_address *any = tsocket_test::inet_addr(mem, "0.0.0.0", 0);

	ConnectResult ok;
	ok.mem = mem;
	// Nothing ever accepts on lfd. The kernel completes the handshake into the listen backlog,
	// which is enough for the connect to succeed.
	kloop_req_set_callback(
	        tstream_inet_tcp_connect_send(mem, ev, any, tsocket_test::inet_addr(mem, "127.0.0.1", port)),
	        on_tcp_connect, &ok);
	ASSERT_TRUE(run_until([&] { return ok.called; }));
	ASSERT_EQ(ok.ret, 0) << strerror(ok.err);
	ASSERT_NE(ok.local, nullptr);
	EXPECT_NE(tsocket_address_inet_port(ok.local), 0);
	EXPECT_STREQ(tsocket_address_inet_addr_string(ok.local, mem), "127.0.0.1");

	// an address without a port still binds: the connection comes from it
	ConnectResult bound;
	bound.mem = mem;
	kloop_req_set_callback(tstream_inet_tcp_connect_send(mem, ev, tsocket_test::inet_addr(mem, "127.0.0.2", 0),
	                                                     tsocket_test::inet_addr(mem, "127.0.0.1", port)),
	                       on_tcp_connect, &bound);
	ASSERT_TRUE(run_until([&] { return bound.called; }));
	ASSERT_EQ(bound.ret, 0) << strerror(bound.err);
	EXPECT_STREQ(tsocket_address_inet_addr_string(bound.local, mem), "127.0.0.2");

	// a closed port refuses
	close(lfd);
	ConnectResult refused;
	refused.mem = mem;
	kloop_req_set_callback(
	        tstream_inet_tcp_connect_send(mem, ev, any, tsocket_test::inet_addr(mem, "127.0.0.1", port)),
	        on_tcp_connect, &refused);
	ASSERT_TRUE(run_until([&] { return refused.called; }));
	EXPECT_EQ(refused.ret, -1);
	EXPECT_EQ(refused.err, ECONNREFUSED);

	// a local address of the wrong family
	tsocket_address *u = nullptr;
	ASSERT_EQ(tsocket_address_unix_from_path(mem, "", &u), 0);
	ConnectResult wrong;
	wrong.mem = mem;
	// The mismatch is reported through the request like any other failure, so the callback still
	// runs.
	kloop_req_set_callback(tstream_inet_tcp_connect_send(mem, ev, u, any), on_tcp_connect, &wrong);
	ASSERT_TRUE(run_until([&] { return wrong.called; }));
	EXPECT_EQ(wrong.err, EINVAL);
}

TEST_F(LoopTest, UnixConnectToNothing)
{
	tsocket_address *local = nullptr, *remote = nullptr;
	ASSERT_EQ(tsocket_address_unix_from_path(mem, "", &local), 0);
	// The process id keeps the name from clashing with another run; no socket is created there,
	// hence ENOENT.
	std::string path = korvi::test::tmp_root() + "/korvi-tsocket-none-" + std::to_string(getpid());
	ASSERT_EQ(tsocket_address_unix_from_path(mem, path.c_str(), &remote), 0);
	ConnectResult r;
	r.mem = mem;
	kloop_req_set_callback(tstream_unix_connect_send(mem, ev, local, remote), on_unix_connect, &r);
	ASSERT_TRUE(run_until([&] { return r.called; }));
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, ENOENT);
}

TEST_F(LoopTest, NewSocketsStayAboveTheStandardDescriptors)
{
	// with descriptor 0 free, socketpair() hands it out: the pair must
	// move above 2 and leave it free
	int saved = dup(0);
	ASSERT_GE(saved, 0);
	close(0);
	tstream_context *x = nullptr, *y = nullptr;
	int ret = tstream_unix_socketpair(mem, &x, mem, &y);
	// Descriptor 0 has to be looked at before dup2 fills it again. F_GETFD fails on a closed
	// descriptor, so -1 means the pair left it free.
	bool zero_free = fcntl(0, F_GETFD) == -1;
	dup2(saved, 0);
	close(saved);
	// Asserted only after descriptor 0 is restored, since a failed assertion returns at once.
	ASSERT_EQ(ret, 0);
	EXPECT_TRUE(zero_free);
}

} // namespace
