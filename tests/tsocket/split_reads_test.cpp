// Every stream reader of the socket layer gives the same messages for the
// same bytes however the reads cut them: whole, cut at every offset,
// message by message, a byte at a time and at random cuts, each piece
// written once the reader has taken the one before.
#include "common/split_feed.h"
#include "tsocket/support/fixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <korvi/async_sock.h>
#include <korvi/socket.h>
#include <korvi/status.h>
#include <korvi/tsocket_packet.h>

#include "tsocket/socket/packet_internal.h"

using tsocket_test::LoopTest;

namespace {

using Bytes = std::vector<uint8_t>;

// What a reader made of the stream: the messages in order, then how it
// ended (0 while it waits for more).
struct Outcome {
	std::vector<Bytes> messages;
	int error = 0;
	bool operator==(const Outcome &o) const { return messages == o.messages && error == o.error; }
};

std::string describe(const Outcome &o)
{
	std::string s = std::to_string(o.messages.size()) + " messages:";
	for (const Bytes &m : o.messages)
		s += " " + std::to_string(m.size());
	return s + ", error " + std::to_string(o.error);
}

Bytes framed32(size_t body)
{
	Bytes b = {uint8_t(body >> 24), uint8_t(body >> 16), uint8_t(body >> 8), uint8_t(body)};
	for (size_t i = 0; i < body; i++)
		b.push_back(uint8_t(i * 7 + body));
	return b;
}

Bytes framed16(size_t body)
{
	Bytes b = {uint8_t(body >> 8), uint8_t(body)};
	for (size_t i = 0; i < body; i++)
		b.push_back(uint8_t(i * 5 + body));
	return b;
}

// Messages of these sizes laid end to end, and where each ends.
struct Stream {
	Bytes bytes;
	std::vector<size_t> boundaries;
};

Stream stream_of(const std::vector<Bytes> &messages)
{
	Stream s;
	std::vector<size_t> sizes;
	for (const Bytes &m : messages) {
		s.bytes.insert(s.bytes.end(), m.begin(), m.end());
		sizes.push_back(m.size());
	}
	s.boundaries = korvi::test::boundaries_of(sizes);
	return s;
}

// One reader under test: started on a fresh socket pair, it reads message
// after message until `want` came or it failed.
class Reader {
public:
	virtual ~Reader() = default;
	virtual void start(HPOOL_CTX *mem, kloop_context *ev, int fd) = 0;
	Outcome out;
	size_t want = 0;
	bool over() const { return out.error != 0 || out.messages.size() >= want; }

protected:
	// Keeps what one packet read gave (its buffer freed); true when the
	// reader should read again.
	bool took(ssize_t n, uint8_t *buf, int err)
	{
		if (n < 0) {
			out.error = err;
			return false;
		}
		out.messages.emplace_back(buf, buf + n);
		hpool_free(buf);
		return !over();
	}
};

// ---- the packet framing over a socket object ----

class PacketReader : public Reader {
public:
	PacketReader(uint32_t initial, bool with_loop) : initial_(initial), with_loop_(with_loop) {}
	void start(HPOOL_CTX *mem, kloop_context *ev, int fd) override
	{
		socket_context *sock = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(socket_create("unix", SOCKET_STREAM, &sock, 0)));
		hpool_steal(mem, sock);
		close(sock->fd);
		sock->fd = fd;
		sock->state = SOCKET_CLIENT_CONNECTED;
		pc_ = packet_init(mem);
		packet_set_socket(pc_, sock);
		packet_set_private(pc_, this);
		packet_set_callback(pc_, on_packet);
		packet_set_error_handler(pc_, on_error);
		packet_set_full_request(pc_, packet_full_request_u32);
		if (initial_ != 0)
			packet_set_initial_read(pc_, initial_);
		if (with_loop_)
			packet_set_event_context(pc_, ev);
		kloop_fd *fde = kloop_add_fd(ev, mem, fd, KLOOP_FD_READ, on_readable, this);
		ASSERT_NE(fde, nullptr);
		packet_set_fde(pc_, fde);
	}

private:
	static NTSTATUS on_packet(void *p, DATA_BLOB blob)
	{
		auto *r = static_cast<PacketReader *>(p);
		r->out.messages.emplace_back(blob.data, blob.data + blob.length);
		return NT_STATUS_OK;
	}
	static void on_error(void *p, NTSTATUS status)
	{
		auto *r = static_cast<PacketReader *>(p);
		if (r->out.error == 0)
			r->out.error = int(NT_STATUS_V(status));
	}
	static void on_readable(kloop_context *, kloop_fd *, uint16_t, void *p)
	{
		auto *r = static_cast<PacketReader *>(p);
		if (r->out.error == 0)
			packet_recv(r->pc_);
	}
	uint32_t initial_;
	bool with_loop_;
	packet_context *pc_ = nullptr;
};

// ---- the vector reader, a header vector then the body's ----

class VectorReader : public Reader {
public:
	explicit VectorReader(bool queued) : queued_(queued) {}
	void start(HPOOL_CTX *mem, kloop_context *ev, int fd) override
	{
		mem_ = mem;
		ev_ = ev;
		ASSERT_EQ(tstream_bsd_existing_socket(mem, fd, &stream_), 0);
		queue_ = kloop_queue_create(mem, "reads");
		next();
	}

private:
	void next()
	{
		calls_ = 0;
		kloop_req *req = queued_ ? tstream_readv_pdu_queue_send(mem_, ev_, stream_, queue_, next_vector, this)
		                         : tstream_readv_pdu_send(mem_, ev_, stream_, next_vector, this);
		ASSERT_NE(req, nullptr);
		kloop_req_set_callback(req, done, this);
	}
	static int next_vector(tstream_context *, void *p, HPOOL_CTX *mem, struct iovec **vector, size_t *count)
	{
		auto *r = static_cast<VectorReader *>(p);
		auto *v = hpool_array(mem, struct iovec, 1);
		if (v == nullptr)
			return -1;
		r->calls_++;
		if (r->calls_ == 1) {
			r->msg_.assign(2, 0);
			v[0] = {r->msg_.data(), 2};
		} else if (r->calls_ == 2 && (r->msg_[0] | r->msg_[1]) != 0) {
			r->msg_.resize(2 + size_t(r->msg_[0] << 8 | r->msg_[1]));
			v[0] = {r->msg_.data() + 2, r->msg_.size() - 2};
		} else {
			*count = 0;
			return 0;
		}
		*vector = v;
		*count = 1;
		return 0;
	}
	static void done(kloop_req *req)
	{
		auto *r = static_cast<VectorReader *>(kloop_req_callback_data_void(req));
		int err = 0;
		int n = r->queued_ ? tstream_readv_pdu_queue_recv(req, &err) : tstream_readv_pdu_recv(req, &err);
		hpool_free(req);
		if (n < 0) {
			r->out.error = err;
			return;
		}
		if (size_t(n) != r->msg_.size()) {
			r->out.error = -1;
			return;
		}
		r->out.messages.push_back(r->msg_);
		if (!r->over())
			r->next();
	}
	bool queued_;
	HPOOL_CTX *mem_ = nullptr;
	kloop_context *ev_ = nullptr;
	tstream_context *stream_ = nullptr;
	kloop_queue *queue_ = nullptr;
	int calls_ = 0;
	Bytes msg_;
};

// ---- the blob reader, told the size by a framing function ----

NTSTATUS u32_framing(void *, DATA_BLOB blob, size_t *packet_size)
{
	return packet_full_request_u32(nullptr, blob, packet_size);
}

class BlobReader : public Reader {
public:
	explicit BlobReader(size_t initial) : initial_(initial) {}
	void start(HPOOL_CTX *mem, kloop_context *ev, int fd) override
	{
		mem_ = mem;
		ev_ = ev;
		ASSERT_EQ(tstream_bsd_existing_socket(mem, fd, &stream_), 0);
		next();
	}

private:
	void next()
	{
		kloop_req *req = tstream_read_pdu_blob_send(mem_, ev_, stream_, initial_, u32_framing, this);
		ASSERT_NE(req, nullptr);
		kloop_req_set_callback(req, done, this);
	}
	static void done(kloop_req *req)
	{
		auto *r = static_cast<BlobReader *>(kloop_req_callback_data_void(req));
		DATA_BLOB blob = data_blob_null;
		NTSTATUS status = tstream_read_pdu_blob_recv(req, r->mem_, &blob);
		hpool_free(req);
		if (!NT_STATUS_IS_OK(status)) {
			r->out.error = int(NT_STATUS_V(status));
			return;
		}
		r->out.messages.emplace_back(blob.data, blob.data + blob.length);
		data_blob_free(&blob);
		if (!r->over())
			r->next();
	}
	size_t initial_;
	HPOOL_CTX *mem_ = nullptr;
	kloop_context *ev_ = nullptr;
	tstream_context *stream_ = nullptr;
};

// ---- the packet reader asking how many bytes are still to come ----

ssize_t more_u32(uint8_t *buf, size_t buflen, void *)
{
	if (buflen > 4)
		return 0;
	return ssize_t(uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3]);
}

class MoreReader : public Reader {
public:
	void start(HPOOL_CTX *mem, kloop_context *ev, int fd) override
	{
		mem_ = mem;
		ev_ = ev;
		ASSERT_EQ(tstream_bsd_existing_socket(mem, fd, &stream_), 0);
		next();
	}

private:
	void next()
	{
		kloop_req *req = tstream_read_packet_send(mem_, ev_, stream_, 4, more_u32, this);
		ASSERT_NE(req, nullptr);
		kloop_req_set_callback(req, done, this);
	}
	static void done(kloop_req *req)
	{
		auto *r = static_cast<MoreReader *>(kloop_req_callback_data_void(req));
		uint8_t *buf = nullptr;
		int err = 0;
		ssize_t n = tstream_read_packet_recv(req, r->mem_, &buf, &err);
		hpool_free(req);
		if (r->took(n, buf, err))
			r->next();
	}
	HPOOL_CTX *mem_ = nullptr;
	kloop_context *ev_ = nullptr;
	tstream_context *stream_ = nullptr;
};

// ---- the same over a bare descriptor ----

class FdPacketReader : public Reader {
public:
	void start(HPOOL_CTX *mem, kloop_context *ev, int fd) override
	{
		mem_ = mem;
		ev_ = ev;
		fd_ = fd;
		next();
	}
	~FdPacketReader() override { close(fd_); }

private:
	void next()
	{
		kloop_req *req = read_packet_send(mem_, ev_, fd_, 4, more_u32, this);
		ASSERT_NE(req, nullptr);
		kloop_req_set_callback(req, done, this);
	}
	static void done(kloop_req *req)
	{
		auto *r = static_cast<FdPacketReader *>(kloop_req_callback_data_void(req));
		uint8_t *buf = nullptr;
		int err = 0;
		ssize_t n = read_packet_recv(req, r->mem_, &buf, &err);
		hpool_free(req);
		if (r->took(n, buf, err))
			r->next();
	}
	HPOOL_CTX *mem_ = nullptr;
	kloop_context *ev_ = nullptr;
	int fd_ = -1;
};

class SplitReads : public LoopTest {
protected:
	// The reader's outcome for stream delivered under plan, then closed.
	template <typename Make>
	Outcome run(Make make, const Stream &s, size_t want, const korvi::test::split_plan &plan, bool blocking)
	{
		HPOOL_CTX *round = hpool_new(mem);
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0, sv), 0);
		auto reader = make();
		reader->want = want;
		reader->start(round, ev, sv[0]);
		auto over = [&] { return reader->over(); };
		EXPECT_TRUE(korvi::test::deliver(sv[1], s.bytes, plan, [&] {
			EXPECT_TRUE(korvi::test::drain_on_loop(ev, sv[0], over, 2000));
		}));
		shutdown(sv[1], SHUT_WR);
		EXPECT_TRUE(run_until(over));
		Outcome out = reader->out;
		// The stream's end, read after the last message or not, is no part
		// of the outcome.
		if (out.messages.size() >= want)
			out.error = 0;
		hpool_free(round); // closes sv[0] with the stream or socket
		close(sv[1]);
		return out;
	}
};

TEST_F(SplitReads, EveryReaderGivesTheSameMessagesHoweverTheReadsFall)
{
	const Stream s32 = stream_of({framed32(5), framed32(0), framed32(300), framed32(1)});
	const Stream s16 = stream_of({framed16(5), framed16(0), framed16(300), framed16(1)});
	struct Case {
		const char *what;
		const Stream *stream;
		std::function<std::unique_ptr<Reader>()> make;
		bool blocking = false; // the descriptor handed over as it came
	} cases[] = {
	        {"packet framing, initial read 4, served by the loop", &s32,
	         [] { return std::make_unique<PacketReader>(4, true); }},
	        {"packet framing, initial read 4, all at once", &s32,
	         [] { return std::make_unique<PacketReader>(4, false); }},
	        {"packet framing, reading what is pending", &s32,
	         [] { return std::make_unique<PacketReader>(0, true); }},
	        {"vector reader", &s16, [] { return std::make_unique<VectorReader>(false); }},
	        {"queued vector reader", &s16, [] { return std::make_unique<VectorReader>(true); }},
	        // A stream takes its descriptor's mode over: a caller's blocking
	        // one stopped the loop in the read of a message's second part.
	        {"vector reader over a blocking descriptor", &s16,
	         [] { return std::make_unique<VectorReader>(false); }, true},
	        {"blob reader, initial read 4", &s32, [] { return std::make_unique<BlobReader>(4); }},
	        {"blob reader, initial read 2", &s32, [] { return std::make_unique<BlobReader>(2); }},
	        {"packet reader", &s32, [] { return std::make_unique<MoreReader>(); }},
	        {"packet reader over a descriptor", &s32, [] { return std::make_unique<FdPacketReader>(); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const size_t want = c.stream->boundaries.size() + 1;
		Outcome whole;
		for (const auto &plan : korvi::test::split_plans(c.stream->bytes.size(), c.stream->boundaries, 7)) {
			SCOPED_TRACE(plan.name);
			Outcome got = run(c.make, *c.stream, want, plan, c.blocking);
			if (plan.cuts.empty()) {
				whole = got;
				ASSERT_EQ(whole.messages.size(), want) << describe(whole);
				EXPECT_EQ(whole.error, 0);
				continue;
			}
			ASSERT_TRUE(got == whole) << describe(got) << " where whole delivery gave " << describe(whole);
		}
	}
}

// A stream or datagram channel made over a caller's descriptor takes it
// over non-blocking, whatever mode it came in; one that is no descriptor
// is refused with the channel not made.
TEST_F(SplitReads, ACallersDescriptorIsTakenOverNonBlocking)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	tstream_context *stream = nullptr;
	ASSERT_EQ(tstream_bsd_existing_socket(mem, sv[0], &stream), 0);
	EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
	int d = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(d, 0);
	tdgram_context *dgram = nullptr;
	ASSERT_EQ(tdgram_bsd_existing_socket(mem, d, &dgram), 0);
	EXPECT_NE(fcntl(d, F_GETFL) & O_NONBLOCK, 0);
	hpool_free(stream);
	hpool_free(dgram);
	close(sv[1]);

	int closed = dup(0);
	ASSERT_GE(closed, 0);
	close(closed);
	stream = nullptr;
	errno = 0;
	EXPECT_EQ(tstream_bsd_existing_socket(mem, closed, &stream), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(stream, nullptr);
	errno = 0;
	EXPECT_EQ(tdgram_bsd_existing_socket(mem, closed, &dgram), -1);
	EXPECT_EQ(errno, EBADF);
}

} // namespace
