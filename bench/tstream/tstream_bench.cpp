// One-way transfer of 1 GiB over loopback TCP: queued vector writes and
// vector PDU reads on event loops, against a plain blocking read/write loop
// with the same buffer size. Each side runs on its own thread in both.

#include <benchmark/benchmark.h>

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

constexpr size_t total_bytes = size_t(1) << 30;
constexpr size_t buffer_size = 64 * 1024;
constexpr int writes_in_flight = 4;

void tcp_pair(int *a, int *b)
{
	int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in in = {};
	in.sin_family = AF_INET;
	in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(l, reinterpret_cast<sockaddr *>(&in), sizeof(in));
	listen(l, 1);
	socklen_t len = sizeof(in);
	getsockname(l, reinterpret_cast<sockaddr *>(&in), &len);
	*a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (connect(*a, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0)
		abort();
	*b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
	close(l);
}

double plain_transfer()
{
	int w, r;
	tcp_pair(&w, &r);
	auto start = std::chrono::steady_clock::now();
	std::thread writer([w] {
		std::vector<char> buf(buffer_size, 'w');
		size_t sent = 0;
		while (sent < total_bytes) {
			ssize_t n = write(w, buf.data(), buf.size());
			if (n <= 0)
				abort();
			sent += static_cast<size_t>(n);
		}
	});
	std::vector<char> buf(buffer_size);
	size_t got = 0;
	while (got < total_bytes) {
		ssize_t n = read(r, buf.data(), buf.size());
		if (n <= 0)
			abort();
		got += static_cast<size_t>(n);
	}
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
	size_t queued = 0;
	size_t done = 0;
	bool failed = false;
};

void writer_done(kloop_req *req);

void writer_queue_more(Writer *w)
{
	while (w->queued < total_bytes && kloop_queue_length(w->queue) < static_cast<size_t>(writes_in_flight)) {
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
	size_t got = 0;
	bool failed = false;
};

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
	r->got += static_cast<size_t>(n);
	if (r->got < total_bytes)
		reader_start(r);
}

double tstream_transfer()
{
	int wfd, rfd;
	tcp_pair(&wfd, &rfd);
	fcntl(wfd, F_SETFL, O_NONBLOCK);
	fcntl(rfd, F_SETFL, O_NONBLOCK);
	auto start = std::chrono::steady_clock::now();

	std::thread writer([wfd] {
		Writer w;
		w.mem = hpool_named_const(nullptr, 0, "bench writer");
		w.ev = kloop_context_init(w.mem);
		if (tstream_bsd_existing_socket(w.mem, wfd, &w.stream) != 0)
			abort();
		w.queue = kloop_queue_create(w.mem, "writes");
		w.iov = {w.buf.data(), w.buf.size()};
		writer_queue_more(&w);
		while (w.done < total_bytes && !w.failed)
			kloop_loop_once(w.ev);
		if (w.failed)
			abort();
		hpool_free(w.mem); // closes the socket
	});

	Reader r;
	r.mem = hpool_named_const(nullptr, 0, "bench reader");
	r.ev = kloop_context_init(r.mem);
	if (tstream_bsd_existing_socket(r.mem, rfd, &r.stream) != 0)
		abort();
	reader_start(&r);
	while (r.got < total_bytes && !r.failed)
		kloop_loop_once(r.ev);
	if (r.failed)
		abort();
	writer.join();
	std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
	hpool_free(r.mem);
	return secs.count();
}

double last_plain = 0;
double last_tstream = 0;

void BM_PlainReadWrite(benchmark::State &state)
{
	for (auto _ : state) {
		double secs = plain_transfer();
		state.SetIterationTime(secs);
		last_plain = secs;
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes));
}

void BM_TstreamWritevQueueReadvPdu(benchmark::State &state)
{
	for (auto _ : state) {
		double secs = tstream_transfer();
		state.SetIterationTime(secs);
		last_tstream = secs;
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes));
}

// Both transfers back to back, several rounds; the ratio of the best
// times (tstream throughput / plain throughput).
void BM_Ratio(benchmark::State &state)
{
	double best_plain = 1e9, best_tstream = 1e9;
	for (auto _ : state) {
		for (int i = 0; i < 3; i++) {
			best_plain = std::min(best_plain, plain_transfer());
			best_tstream = std::min(best_tstream, tstream_transfer());
		}
		state.SetIterationTime(best_plain + best_tstream);
	}
	state.counters["plain_GiBps"] = 1.0 / best_plain;
	state.counters["tstream_GiBps"] = 1.0 / best_tstream;
	state.counters["ratio"] = best_plain / best_tstream;
}

BENCHMARK(BM_PlainReadWrite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TstreamWritevQueueReadvPdu)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
