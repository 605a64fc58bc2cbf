// Asynchronous connect, vector write, packet read and wait for readability
// over loopback sockets, socket pairs and pipes.

#include <korvi/async_sock.h>
#include <korvi/hpool.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Memory, loop and a blocking Unix socket pair for one test or one round of a loop. An entry of -1
// in sp means the test has closed that end itself, so the destructor must not close the number
// again.
struct Env {
	void *mem = hpool_new(nullptr);
	kloop_context *ev = kloop_context_init(mem);
	int sp[2] = {-1, -1};
	Env() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp)); }
	~Env()
	{
		// Requests and the loop go before the descriptors are closed, so nothing is still watching
		// a descriptor number that could be reused.
		hpool_free(mem);
		for (int f : sp)
			if (f != -1)
				close(f);
	}
};

struct sockaddr_in loopback(uint16_t port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

// A port with no listener: bind one, read its number, close it.
uint16_t closed_port()
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = loopback(0);
	EXPECT_EQ(0, bind(s, (struct sockaddr *)&sin, sizeof(sin)));
	socklen_t len = sizeof(sin);
	getsockname(s, (struct sockaddr *)&sin, &len);
	close(s);
	return ntohs(sin.sin_port);
}

} // namespace

TEST(AsyncConnect, RefusedPortFailsAndRestoresBlocking)
{
	Env env;
	int s = socket(AF_INET, SOCK_STREAM, 0);
	// The socket starts out blocking, and the same check after the failed connect shows that the
	// caller gets it back in that mode.
	ASSERT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
	struct sockaddr_in sin = loopback(closed_port());
	kloop_req *req =
	        async_connect_send(env.mem, env.ev, s, (struct sockaddr *)&sin, sizeof(sin), nullptr, nullptr, nullptr);
	ASSERT_NE(nullptr, req);
	// Turns the loop until the request is finished; only then is there a result to receive.
	ASSERT_TRUE(kloop_req_poll(req, env.ev));
	int err = 0;
	EXPECT_EQ(-1, async_connect_recv(req, &err));
	EXPECT_EQ(ECONNREFUSED, err);
	EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
	close(s);
}

namespace {
// Count how often the connect runs its two hooks. They are global, so a test resets them before
// use.
int g_before, g_after;
void before(void *)
{
	g_before++;
}
void after(void *)
{
	g_after++;
}
} // namespace

TEST(AsyncConnect, ConnectsToAListener)
{
	Env env;
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = loopback(0);
	ASSERT_EQ(0, bind(l, (struct sockaddr *)&sin, sizeof(sin)));
	ASSERT_EQ(0, listen(l, 4));
	socklen_t len = sizeof(sin);
	getsockname(l, (struct sockaddr *)&sin, &len);
	int s = socket(AF_INET, SOCK_STREAM, 0);
	g_before = g_after = 0;
	kloop_req *req =
	        async_connect_send(env.mem, env.ev, s, (struct sockaddr *)&sin, sizeof(sin), before, after, nullptr);
	ASSERT_TRUE(kloop_req_poll(req, env.ev));
	int err = 0;
	EXPECT_EQ(0, async_connect_recv(req, &err));
	EXPECT_EQ(1, g_before);
	EXPECT_EQ(1, g_after);
	EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);

	// an address longer than the storage is refused, posted
	std::vector<uint8_t> big(200);
	// 200 bytes is more than a sockaddr_storage holds (128 on Linux). The send still returns a
	// request, and EINVAL is found only by receiving from it.
	req = async_connect_send(env.mem, env.ev, s, (struct sockaddr *)big.data(), 200, nullptr, nullptr, nullptr);
	ASSERT_TRUE(kloop_req_poll(req, env.ev));
	EXPECT_EQ(-1, async_connect_recv(req, &err));
	EXPECT_EQ(EINVAL, err);
	close(s);
	close(l);
}

TEST(AsyncWritev, PartialWritesResumeInsideAnElement)
{
	Env env;
	// A small send buffer against 300000 bytes forces many partial writes that stop inside the
	// first element. The descriptor is made non-blocking so that a full buffer ends a write early
	// and does not stall the loop.
	int sndbuf = 4096;
	setsockopt(env.sp[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	ev_set_blocking(env.sp[0], false);
	std::string a(300000, 'a'), b(100, 'b');
	// The empty elements with null bases must be passed over, in the middle and at the end. The
	// total is 300000 + 100 = 300100.
	struct iovec iov[4] = {{&a[0], a.size()}, {nullptr, 0}, {&b[0], b.size()}, {nullptr, 0}};
	kloop_req *req = writev_send(env.mem, env.ev, nullptr, env.sp[0], false, iov, 4);
	ASSERT_NE(nullptr, req);
	iov[0].iov_len = 0; // the request has its own copy of the vector
	std::string got;
	// One thread plays both sides: each turn lets the writer send, then empties the peer. Without
	// the receive the buffer would stay full and the request would never finish. MSG_DONTWAIT
	// keeps an empty socket from blocking the loop.
	while (kloop_req_is_in_progress(req)) {
		ASSERT_EQ(0, kloop_loop_once(env.ev));
		char buf[65536];
		ssize_t n = recv(env.sp[1], buf, sizeof(buf), MSG_DONTWAIT);
		if (n > 0)
			got.append(buf, (size_t)n);
	}
	int err = 0;
	EXPECT_EQ((ssize_t)(a.size() + b.size()), writev_recv(req, &err));
	char buf[65536];
	ssize_t n;
	// The request finishes when its last bytes enter the socket, not when they are read, so the
	// rest is collected here before comparing.
	while ((n = recv(env.sp[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
		got.append(buf, (size_t)n);
	EXPECT_EQ(a + b, got);
}

// A write to a peer that has gone fails the request with EPIPE; with
// SIGPIPE at its default action, a raised signal would end this process.
TEST(AsyncWritev, ClosedPeerFailsWithoutSignal)
{
	Env env;
	struct sigaction dfl = {}, old = {};
	dfl.sa_handler = SIG_DFL;
	sigaction(SIGPIPE, &dfl, &old);
	close(env.sp[1]);
	env.sp[1] = -1;
	char byte = 'x';
	struct iovec iov = {&byte, 1};
	kloop_req *req = writev_send(env.mem, env.ev, nullptr, env.sp[0], false, &iov, 1);
	ASSERT_NE(nullptr, req);
	while (kloop_req_is_in_progress(req))
		ASSERT_EQ(0, kloop_loop_once(env.ev));
	int err = 0;
	EXPECT_EQ(-1, writev_recv(req, &err));
	EXPECT_EQ(EPIPE, err);
	sigaction(SIGPIPE, &old, nullptr);
}

TEST(AsyncWritev, IncomingDataDuringAWrite)
{
	for (bool err_on_readability : {false, true}) {
		SCOPED_TRACE(err_on_readability);
		Env env;
		// Makes sp[0] readable before the write starts. With err_on_readability set this fails the
		// write with EPIPE; without it, all five bytes go out and the "z" stays unread.
		ASSERT_EQ(1, write(env.sp[1], "z", 1));
		char data[] = "hello";
		struct iovec iov = {data, 5};
		kloop_req *req = writev_send(env.mem, env.ev, nullptr, env.sp[0], err_on_readability, &iov, 1);
		ASSERT_TRUE(kloop_req_poll(req, env.ev));
		int err = 0;
		if (err_on_readability) {
			EXPECT_EQ(-1, writev_recv(req, &err));
			EXPECT_EQ(EPIPE, err);
		} else {
			EXPECT_EQ(5, writev_recv(req, &err));
			char c;
			EXPECT_EQ(1, read(env.sp[0], &c, 1)); // left for the reader
		}
	}
}

namespace {
void trigger_done(kloop_req *, void *) {}
} // namespace

TEST(AsyncWritev, QueuedWritesRunOneAtATime)
{
	Env env;
	kloop_queue *q = kloop_queue_create(env.mem, "out");
	char one[] = "one", two[] = "two";
	struct iovec i1 = {one, 3}, i2 = {two, 3};
	kloop_req *r1 = writev_send(env.mem, env.ev, q, env.sp[0], false, &i1, 1);
	kloop_req *r2 = writev_send(env.mem, env.ev, q, env.sp[0], false, &i2, 1);
	ASSERT_TRUE(kloop_req_poll(r1, env.ev));
	int err;
	EXPECT_EQ(3, writev_recv(r1, &err));
	EXPECT_TRUE(kloop_req_is_in_progress(r2)); // the queue is held until r1 goes
	// Being finished does not release the queue, freeing the request does. Without this, r2 would
	// never start and the poll below would not end.
	hpool_free(r1);
	ASSERT_TRUE(kloop_req_poll(r2, env.ev));
	EXPECT_EQ(3, writev_recv(r2, &err));
	// One byte more than is read, zeroed, so that the text is terminated for the string
	// comparison.
	char buf[7] = {};
	EXPECT_EQ(6, read(env.sp[1], buf, 6));
	EXPECT_STREQ("onetwo", buf);
	(void)trigger_done;
}

namespace {
// The more functions tell the reader how many bytes are still needed after those it has. 0 ends
// the packet; by the rows below, -1 fails it with EIO and -2 with EMSGSIZE.
ssize_t more_keepalive(uint8_t *, size_t, void *)
{
	return 0;
}
ssize_t more_body(uint8_t *, size_t len, void *)
{
	// Asked with the 4 initial bytes it wants 65536 more; asked again with 65540 it returns 0 and
	// the packet is complete.
	return len == 4 ? 0x10000 : 0;
}
ssize_t more_bad(uint8_t *, size_t, void *)
{
	return -1;
}
ssize_t more_huge(uint8_t *, size_t, void *)
{
	return -2;
}
} // namespace

TEST(AsyncReadPacket, Framing)
{
	// One packet read: the bytes the peer sends, and the expected length or error. With no more
	// function the packet ends at the 4 initial bytes. In the last row 65540 bytes are needed but
	// only 100 arrive before the close, which gives EPIPE.
	struct Row {
		read_packet_more_fn more;
		size_t send_bytes;
		ssize_t result;
		int err;
	} rows[] = {
	        {more_keepalive, 4, 4, 0},    {more_body, 4 + 0x10000, 4 + 0x10000, 0},
	        {nullptr, 4, 4, 0},           {more_bad, 4, -1, EIO},
	        {more_huge, 4, -1, EMSGSIZE}, {more_body, 100, -1, EPIPE}, // peer closes early
	};
	for (const Row &row : rows) {
		Env env;
		std::string payload(row.send_bytes, 'p');
		kloop_req *req = read_packet_send(env.mem, env.ev, env.sp[0], 4, row.more, nullptr);
		ASSERT_NE(nullptr, req);
		// split the bytes unevenly across turns
		size_t off = 0;
		while (kloop_req_is_in_progress(req)) {
			if (off < payload.size()) {
				// The sizes drift so that pieces do not line up with the packet's parts: 3000 at
				// offset 0, then 3000 + 3000 % 7 = 3004. Writing one piece per turn lets the
				// reader drain the socket, as one large blocking write could stall this single
				// thread.
				size_t chunk = std::min<size_t>(payload.size() - off, 3000 + off % 7);
				ASSERT_EQ((ssize_t)chunk, write(env.sp[1], payload.data() + off, chunk));
				off += chunk;
				if (off == payload.size() && row.err == EPIPE) {
					close(env.sp[1]);
					env.sp[1] = -1;
				}
			}
			ASSERT_EQ(0, kloop_loop_once(env.ev));
		}
		uint8_t *buf = nullptr;
		int err = 0;
		ssize_t n = read_packet_recv(req, env.mem, &buf, &err);
		EXPECT_EQ(row.result, n);
		if (n < 0) {
			EXPECT_EQ(row.err, err);
		} else {
			// The packet is handed over as a chunk of exactly its own length, with the parent the
			// caller asked for.
			EXPECT_EQ((size_t)n, hpool_get_size(buf));
			EXPECT_EQ(env.mem, hpool_parent(buf));
		}
	}
}

TEST(AsyncReadPacket, PipesWorkThroughRead)
{
	Env env;
	int p[2];
	ASSERT_EQ(0, pipe(p));
	// A pipe is not a socket, so recv() would fail on it with ENOTSOCK; the reader has to manage
	// with read().
	kloop_req *req = read_packet_send(env.mem, env.ev, p[0], 3, nullptr, nullptr);
	ASSERT_EQ(3, write(p[1], "abc", 3));
	ASSERT_TRUE(kloop_req_poll(req, env.ev));
	uint8_t *buf;
	int err;
	EXPECT_EQ(3, read_packet_recv(req, env.mem, &buf, &err));
	EXPECT_EQ(0, memcmp(buf, "abc", 3));
	close(p[0]);
	close(p[1]);
}

TEST(AsyncWaitForRead, ClosedPeer)
{
	// A closed peer makes the descriptor readable. With check set, end of file is recognised and
	// reported as EPIPE; without it, readability alone counts as success.
	for (bool check : {true, false}) {
		Env env;
		close(env.sp[1]);
		env.sp[1] = -1;
		kloop_req *req = wait_for_read_send(env.mem, env.ev, env.sp[0], check);
		ASSERT_TRUE(kloop_req_poll(req, env.ev));
		int err = 0;
		EXPECT_EQ(!check, wait_for_read_recv(req, &err));
		if (check) {
			EXPECT_EQ(EPIPE, err);
		}
	}
	Env env;
	ASSERT_EQ(1, write(env.sp[1], "q", 1));
	kloop_req *req = wait_for_read_send(env.mem, env.ev, env.sp[0], true);
	ASSERT_TRUE(kloop_req_poll(req, env.ev));
	int err = 0;
	EXPECT_TRUE(wait_for_read_recv(req, &err));
	char c;
	EXPECT_EQ(1, read(env.sp[0], &c, 1)); // the peeked byte stays
}

TEST(AsyncWaitForRead, FreedRequestStopsWatching)
{
	Env env;
	kloop_req *req = wait_for_read_send(env.mem, env.ev, env.sp[0], false);
	hpool_free(req);
	// Makes the descriptor readable after the free, so a watch left behind would have an event to
	// fire on.
	ASSERT_EQ(1, write(env.sp[1], "q", 1));
	// nothing watches the descriptor now: the loop is out of events at once
	EXPECT_EQ(0, kloop_loop_wait(env.ev));
}
