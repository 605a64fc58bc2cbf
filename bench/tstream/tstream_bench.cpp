// One-way transfer of 1 GiB over loopback TCP: queued vector writes and
// vector PDU reads on event loops, against a plain blocking read/write loop
// with the same buffer size, by throughput. Each side runs on its own
// thread in both.

#include "bench/common/loop_turn.h"
#include "bench/common/pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/tsocket.h>

namespace {

using korvi::bench::pair_case;
using korvi::bench::ratio_kind;
using korvi::bench::self_timed;

// Both totals are whole multiples of buffer_size: 1 GiB is 16384 buffers, and the 16 MiB check is
// 256. The event-loop side counts on this, since it queues and reads full buffers and so lands
// exactly on its total.
constexpr size_t total_bytes = size_t(1) << 30;
constexpr size_t buffer_size = 64 * 1024;
constexpr int writes_in_flight = 4;
// The check transfer: a patterned buffer, every byte received hashed.
constexpr size_t check_bytes = size_t(16) << 20;

// The i / 251 term keeps the pattern from repeating after 256 bytes: byte 0 is 13, while byte 256
// is 1806 mod 256 = 14.
void fill_pattern(std::vector<char> &buf)
{
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = char(i * 7 + 13 + i / 251);
}

// Takes the running hash and returns the next, so the digest depends on the bytes and their order
// but not on how reads split them.
uint64_t fnv1a(uint64_t h, const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		h = (h ^ uint8_t(p[i])) * 0x100000001b3ULL;
	return h;
}

constexpr uint64_t fnv_start = 0xcbf29ce484222325ULL;

// The digest of what the writer sends in a check transfer.
uint64_t expected_digest()
{
	std::vector<char> buf(buffer_size);
	fill_pattern(buf);
	uint64_t h = fnv_start;
	for (size_t sent = 0; sent < check_bytes; sent += buffer_size)
		h = fnv1a(h, buf.data(), buf.size());
	return h;
}

void tcp_pair(int *a, int *b)
{
	int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in in = {};
	in.sin_family = AF_INET;
	in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(l, reinterpret_cast<sockaddr *>(&in), sizeof(in));
	// The backlog lets the connect below complete before accept4 is called, so one thread can make
	// both ends.
	listen(l, 1);
	socklen_t len = sizeof(in);
	// The port was left at zero for the kernel to choose; this reads the chosen one back for
	// connect.
	getsockname(l, reinterpret_cast<sockaddr *>(&in), &len);
	*a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (connect(*a, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0)
		abort();
	*b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
	close(l);
}

// total bytes one way; digest, when given, receives the hash of what
// arrived (and the writer sends the pattern).
double plain_transfer(size_t total = total_bytes, uint64_t *digest = nullptr)
{
	int w, r;
	tcp_pair(&w, &r);
	// The connection already exists here, so only the transfer and the writer thread's start and
	// setup are timed.
	auto start = std::chrono::steady_clock::now();
	std::thread writer([w, total, digest] {
		std::vector<char> buf(buffer_size, 'w');
		if (digest)
			fill_pattern(buf);
		size_t sent = 0;
		while (sent < total) {
			ssize_t n = write(w, buf.data(), buf.size());
			if (n <= 0)
				abort();
			sent += static_cast<size_t>(n);
		}
	});
	std::vector<char> buf(buffer_size);
	size_t got = 0;
	uint64_t h = fnv_start;
	while (got < total) {
		ssize_t n = read(r, buf.data(), buf.size());
		// Zero means the peer closed before total bytes arrived, which is as fatal as an error.
		if (n <= 0)
			abort();
		if (digest)
			h = fnv1a(h, buf.data(), size_t(n));
		got += static_cast<size_t>(n);
	}
	if (digest)
		*digest = h;
	writer.join();
	std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
	close(w);
	close(r);
	return secs.count();
}

// ---- the event-loop side ----

struct Writer {
	HPOOL_CTX *mem;
	kloop_context *ev;
	tstream_context *stream;
	kloop_queue *queue;
	std::vector<char> buf = std::vector<char>(buffer_size, 'w');
	struct iovec iov;
	size_t total = total_bytes;
	size_t queued = 0;
	size_t done = 0;
	bool failed = false;
};

void writer_done(kloop_req *req);

void writer_queue_more(Writer *w)
{
	// Tops the queue up to four writes. Queued requests share one iov and buffer, which stay
	// unchanged while writes are pending. queued counts bytes handed over, done those completed.
	while (w->queued < w->total && kloop_queue_length(w->queue) < static_cast<size_t>(writes_in_flight)) {
		kloop_req *req = tstream_writev_queue_send(w->mem, w->ev, w->stream, w->queue, &w->iov, 1);
		kloop_req_set_callback(req, writer_done, w);
		w->queued += buffer_size;
	}
}

void writer_done(kloop_req *req)
{
	auto *w = static_cast<Writer *>(kloop_req_callback_data_void(req));
	int err = 0;
	int n = tstream_writev_queue_recv(req, &err);
	// The result is taken out first, because the request can't be used once freed.
	hpool_free(req);
	if (n < 0) {
		w->failed = true;
		return;
	}
	w->done += static_cast<size_t>(n);
	writer_queue_more(w);
}

struct Reader {
	HPOOL_CTX *mem;
	kloop_context *ev;
	tstream_context *stream;
	std::vector<char> buf = std::vector<char>(buffer_size);
	bool vector_given = false;
	size_t total = total_bytes;
	size_t got = 0;
	uint64_t *digest = nullptr;
	uint64_t hash = fnv_start;
	bool failed = false;
};

// Called for the next vectors of one PDU: the first call offers the whole buffer, the second gives
// a count of 0 to end it. One PDU is thus one full 64 KiB buffer.
int reader_next_vector(tstream_context *, void *private_data, HPOOL_CTX *mem_ctx, struct iovec **vector, size_t *count)
{
	auto *r = static_cast<Reader *>(private_data);
	if (r->vector_given) {
		*count = 0;
		return 0;
	}
	auto *v = hpool_array(mem_ctx, struct iovec, 1);
	if (v == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	v[0] = {r->buf.data(), r->buf.size()};
	r->vector_given = true;
	*vector = v;
	*count = 1;
	return 0;
}

void reader_done(kloop_req *req);

void reader_start(Reader *r)
{
	// Without this reset the next PDU would end at once with no vector.
	r->vector_given = false;
	kloop_req *req = tstream_readv_pdu_send(r->mem, r->ev, r->stream, reader_next_vector, r);
	kloop_req_set_callback(req, reader_done, r);
}

void reader_done(kloop_req *req)
{
	auto *r = static_cast<Reader *>(kloop_req_callback_data_void(req));
	int err = 0;
	int n = tstream_readv_pdu_recv(req, &err);
	hpool_free(req);
	if (n < 0) {
		r->failed = true;
		return;
	}
	if (r->digest)
		r->hash = fnv1a(r->hash, r->buf.data(), size_t(n));
	r->got += static_cast<size_t>(n);
	// Only one read is pending at a time, so the buffer is hashed before the next read overwrites
	// it.
	if (r->got < r->total)
		reader_start(r);
}

double tstream_transfer(size_t total = total_bytes, uint64_t *digest = nullptr)
{
	int wfd, rfd;
	tcp_pair(&wfd, &rfd);
	// A blocking read or write would stall the thread's event loop.
	fcntl(wfd, F_SETFL, O_NONBLOCK);
	fcntl(rfd, F_SETFL, O_NONBLOCK);
	auto start = std::chrono::steady_clock::now();

	std::thread writer([wfd, total, digest] {
		Writer w;
		w.total = total;
		if (digest)
			fill_pattern(w.buf);
		// Each thread makes its own root pool and event loop, so the two sides share neither.
		w.mem = hpool_named_const(nullptr, 0, "bench writer");
		w.ev = kloop_context_init(w.mem);
		if (tstream_bsd_existing_socket(w.mem, wfd, &w.stream) != 0)
			abort();
		w.queue = kloop_queue_create(w.mem, "writes");
		w.iov = {w.buf.data(), w.buf.size()};
		writer_queue_more(&w);
		// A failed write queues nothing more, so the loop must also stop on failed or it would
		// wait for completions that never come.
		while (w.done < total && !w.failed)
			bench::loop_turn(w.ev);
		if (w.failed)
			abort();
		hpool_free(w.mem); // closes the socket
	});

	Reader r;
	r.total = total;
	r.digest = digest;
	r.mem = hpool_named_const(nullptr, 0, "bench reader");
	r.ev = kloop_context_init(r.mem);
	if (tstream_bsd_existing_socket(r.mem, rfd, &r.stream) != 0)
		abort();
	reader_start(&r);
	while (r.got < total && !r.failed)
		bench::loop_turn(r.ev);
	if (r.failed)
		abort();
	if (digest)
		*digest = r.hash;
	// Joining before the clock stops counts the writer's teardown too. The reader's pool, which
	// holds its stream, is freed only afterwards, so its end stays open until the writer is
	// finished.
	writer.join();
	std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
	hpool_free(r.mem);
	return secs.count();
}

pair_case transfer_case()
{
	pair_case c;
	c.kind = ratio_kind::throughput;
	c.target = 0.8;
	c.bytes = total_bytes;
	// Compares both sides with a digest computed without a socket, so a fault common to both
	// transfers would still show. The timed runs below pass no digest and skip the pattern and
	// hashing.
	c.check = [] {
		uint64_t plain = 0, ours = 0;
		const uint64_t want = expected_digest();
		plain_transfer(check_bytes, &plain);
		tstream_transfer(check_bytes, &ours);
		if (plain != want)
			return std::string("the plain loop's bytes");
		return ours == want ? std::string() : std::string("bytes received");
	};
	c.ours = self_timed("tstream", [] { return tstream_transfer(); });
	c.base = self_timed("read/write", [] { return plain_transfer(); });
	return c;
}

} // namespace

KORVI_BENCH_PAIR("tstream/1GiB_loopback", transfer_case);

KORVI_BENCH_MAIN();
