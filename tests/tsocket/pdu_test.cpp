// Queued writes and the two PDU readers.

#include "tsocket/support/fixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/socket.h>
#include <korvi/status.h>

using tsocket_test::LoopTest;

namespace {

// Gives each test a connected pair of streams allocated on mem. The tests read or write on a and
// use b as the peer.
class PduTest : public LoopTest {
protected:
	void SetUp() override
	{
		LoopTest::SetUp();
		ASSERT_EQ(tstream_unix_socketpair(mem, &a, mem, &b), 0);
	}
	// A loopback TCP connection as two non-blocking streams.
	void tcp_streams(tstream_context **x, tstream_context **y)
	{
		int cfd, sfd;
		tsocket_test::tcp_pair(&cfd, &sfd);
		fcntl(sfd, F_SETFL, O_NONBLOCK);
		ASSERT_EQ(tstream_bsd_existing_socket(mem, cfd, x), 0);
		ASSERT_EQ(tstream_bsd_existing_socket(mem, sfd, y), 0);
	}
	// Turns the loop until the write is complete. Other requests pending on the same loop advance
	// meanwhile, so a reader started earlier may already be consuming these bytes.
	void send_raw(const std::string &bytes)
	{
		struct iovec v = {const_cast<char *>(bytes.data()), bytes.size()};
		kloop_req *req = tstream_writev_send(mem, ev, b, &v, 1);
		ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(req); }));
		int err;
		ASSERT_EQ(tstream_writev_recv(req, &err), static_cast<int>(bytes.size()));
		hpool_free(req);
	}
	tstream_context *a = nullptr;
	tstream_context *b = nullptr;
};

// A 2-byte big-endian length, then that many bytes.
struct LengthPrefixed {
	// Filled in by the stream between the first and second call of next_vector, so this object
	// must outlive the read request.
	uint8_t header[2];
	std::vector<uint8_t> body;
	int calls = 0;
	// Makes next_vector hand out an entry of length zero, which the reader has to reject.
	bool empty_entry = false;
};

// The reader calls this for each next piece and stops when the count is 0. The call counter serves
// as the state: header first, then body, then the end.
int next_vector(tstream_context *, void *private_data, HPOOL_CTX *mem_ctx, struct iovec **vector, size_t *count)
{
	auto *p = static_cast<LengthPrefixed *>(private_data);
	p->calls++;
	auto *v = hpool_array(mem_ctx, struct iovec, 1);
	if (p->empty_entry) {
		v[0] = {p->header, 0};
		*vector = v;
		*count = 1;
		return 0;
	}
	if (p->calls == 1) {
		v[0] = {p->header, 2};
	} else if (p->calls == 2) {
		// The header bytes 00 05 give (0 << 8) | 5 = 5. The resize has to come before data() is
		// taken, since it may move the buffer.
		p->body.resize((p->header[0] << 8) | p->header[1]);
		v[0] = {p->body.data(), p->body.size()};
	} else {
		*count = 0;
		return 0;
	}
	*vector = v;
	*count = 1;
	return 0;
}

int done_at_once(tstream_context *, void *, HPOOL_CTX *, struct iovec **, size_t *count)
{
	*count = 0;
	return 0;
}

TEST_F(PduTest, VectorReaderReadsTheAnnouncedBody)
{
	LengthPrefixed p;
	// The call sets the flag and returns its previous value. Getting false back from the restoring
	// call below shows that the reader left the setting alone.
	bool before = tstream_bsd_optimize_readv(a, false);
	kloop_req *req = tstream_readv_pdu_send(mem, ev, a, next_vector, &p);
	send_raw(std::string("\x00\x05hello", 7) + "trailing");
	ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(req); }));
	int err = 0;
	// The result counts header and body: 2 + 5. The 8 bytes of "trailing" must still be in the
	// socket.
	EXPECT_EQ(tstream_readv_pdu_recv(req, &err), 7);
	hpool_free(req);
	EXPECT_EQ(std::string(p.body.begin(), p.body.end()), "hello");
	EXPECT_EQ(tstream_bsd_optimize_readv(a, before), before); // flag unchanged
	EXPECT_EQ(tstream_pending_bytes(a), 8);                   // nothing read beyond
}

TEST_F(PduTest, VectorReaderEdges)
{
	// A count of 0 on the very first call completes the request with 0 bytes, although the peer
	// has sent nothing.
	kloop_req *req = tstream_readv_pdu_send(mem, ev, a, done_at_once, nullptr);
	ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(req); }));
	int err = 0;
	EXPECT_EQ(tstream_readv_pdu_recv(req, &err), 0);
	hpool_free(req);

	LengthPrefixed p;
	// A zero-length entry would make no progress, so the request fails with -1 and EINVAL.
	p.empty_entry = true;
	req = tstream_readv_pdu_send(mem, ev, a, next_vector, &p);
	ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(req); }));
	EXPECT_EQ(tstream_readv_pdu_recv(req, &err), -1);
	EXPECT_EQ(err, EINVAL);
	hpool_free(req);
}

struct BlobCase {
	size_t announce; // reported after 4 bytes; 0: unknown until the end
	// The length at which full_pdu declares the PDU complete.
	size_t total;
	int calls = 0;
	// The blob length at each call, which shows how far the reader grew its buffer every time.
	std::vector<size_t> seen;
};

// Judges by length alone and never looks at the bytes. With announce at 0 it leaves packet_size
// untouched, and the reader then goes on one byte at a time.
NTSTATUS full_pdu(void *private_data, DATA_BLOB blob, size_t *packet_size)
{
	auto *s = static_cast<BlobCase *>(private_data);
	s->calls++;
	s->seen.push_back(blob.length);
	if (blob.length == s->total)
		return NT_STATUS_OK;
	if (s->announce != 0)
		*packet_size = s->announce;
	return STATUS_MORE_ENTRIES;
}

TEST_F(PduTest, BlobReader)
{
	struct {
		// With initial 4 and announce 10 the callback sees 4, then 10 bytes. In the last row it
		// announces the 4 bytes already held while asking for more, which must end in an error
		// instead of an endless loop.
		size_t initial, announce, total;
		std::vector<size_t> seen;
		uint32_t status;
	} cases[] = {
	        {4, 10, 10, {4, 10}, 0},                                     // header says 10: 6 more bytes
	        {4, 0, 7, {4, 5, 6, 7}, 0},                                  // size unknown: a byte a time
	        {4, 4, 10, {4}, NT_STATUS_V(NT_STATUS_INVALID_BUFFER_SIZE)}, // no growth
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.total);
		// over loopback TCP
		tstream_context *x = nullptr, *y = nullptr;
		tcp_streams(&x, &y);
		BlobCase blob_case{c.announce, c.total, 0, {}};
		// Started before the peer writes, so the request has to wait for its first bytes.
		kloop_req *req = tstream_read_pdu_blob_send(mem, ev, x, c.initial, full_pdu, &blob_case);
		std::string data = "0123456789ABCDEF";
		struct iovec v = {data.data(), data.size()};
		kloop_req *w = tstream_writev_send(mem, ev, y, &v, 1);
		ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(req); }));
		hpool_free(w);
		DATA_BLOB blob = data_blob_null;
		NTSTATUS status = tstream_read_pdu_blob_recv(req, mem, &blob);
		// The blob is still used after the request is gone; this works because receiving it moved
		// the data to mem.
		hpool_free(req);
		EXPECT_EQ(NT_STATUS_V(status), c.status);
		EXPECT_EQ(blob_case.seen, c.seen);
		if (c.status == 0) {
			ASSERT_EQ(blob.length, c.total);
			EXPECT_EQ(std::string(reinterpret_cast<char *>(blob.data), blob.length),
			          data.substr(0, c.total));
			EXPECT_EQ(hpool_parent(blob.data), mem);
			// Nothing past the PDU may be consumed: of 16 bytes sent, a PDU of 10 leaves 6 and one
			// of 7 leaves 9.
			EXPECT_EQ(tstream_pending_bytes(x), static_cast<ssize_t>(data.size() - c.total));
		}
	}

	// An initial size of 0 is refused. The private data is null here and full_pdu would
	// dereference it, so the request has to fail without calling it.
	kloop_req *req = tstream_read_pdu_blob_send(mem, ev, a, 0, full_pdu, nullptr);
	ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(req); }));
	DATA_BLOB blob;
	EXPECT_TRUE(NT_STATUS_EQUAL(tstream_read_pdu_blob_recv(req, mem, &blob), NT_STATUS_INVALID_PARAMETER));
	hpool_free(req);
}

// A peer's length header once made the reader reserve whatever it said
// (0x0FFFFFF0: 256 MiB per connection); it now has the packet framing's
// limit, settable per request.
TEST_F(PduTest, BlobReaderRefusesLengthsBeyondItsLimit)
{
	// The limit is inclusive: a PDU of 12 bytes fails against 11 and passes against 12. The second
	// row lies one byte above the default.
	struct {
		size_t announce, limit; // limit 0: the default
		uint32_t status;
	} cases[] = {
	        {0x0FFFFFF0, 0, NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)},
	        {PACKET_DEFAULT_MAX_SIZE + 1, 0, NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)},
	        {12, 11, NT_STATUS_V(NT_STATUS_INVALID_PARAMETER)},
	        {12, 12, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.announce);
		tstream_context *x = nullptr, *y = nullptr;
		tcp_streams(&x, &y);
		BlobCase blob_case{c.announce, 12, 0, {}};
		kloop_req *req = tstream_read_pdu_blob_send(mem, ev, x, 4, full_pdu, &blob_case);
		// Set before the loop first runs, so the limit is in place when the announced length is
		// judged.
		if (c.limit != 0)
			tstream_read_pdu_blob_set_max_size(req, c.limit);
		// Measured after the request exists, so the growth checked below covers the write and
		// whatever the reader reserves for the announced length.
		size_t before = hpool_total_size(mem);
		std::string data = "0123456789AB";
		struct iovec v = {data.data(), data.size()};
		kloop_req *w = tstream_writev_send(mem, ev, y, &v, 1);
		ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(req); }));
		EXPECT_LT(hpool_total_size(mem), before + 4096);
		hpool_free(w);
		DATA_BLOB blob = data_blob_null;
		EXPECT_EQ(NT_STATUS_V(tstream_read_pdu_blob_recv(req, mem, &blob)), c.status);
		hpool_free(req);
	}
	// another kind of request is left alone
	kloop_req *w = tstream_writev_send(mem, ev, a, nullptr, 0);
	tstream_read_pdu_blob_set_max_size(w, 1);
	tstream_read_pdu_blob_set_max_size(nullptr, 1);
	hpool_free(w);
}

TEST_F(PduTest, QueuedWriteWaitsForItsPredecessorToBeFreed)
{
	kloop_queue *q = kloop_queue_create(mem, "writes");
	struct iovec v1 = {const_cast<char *>("one"), 3}, v2 = {const_cast<char *>("two"), 3};
	kloop_req *first = tstream_writev_queue_send(mem, ev, a, q, &v1, 1);
	kloop_req *second = tstream_writev_queue_send(mem, ev, a, q, &v2, 1);
	ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(first); }));
	// the first is finished but not freed: the second has not started
	for (int i = 0; i < 3; i++)
		run_until([] { return false; }, 5);
	EXPECT_TRUE(kloop_req_is_in_progress(second));
	EXPECT_EQ(tstream_pending_bytes(b), 3);
	int err;
	EXPECT_EQ(tstream_writev_queue_recv(first, &err), 3);
	// Freeing the request, not finishing it, gives up its place in the queue and lets the second
	// write start.
	hpool_free(first);
	ASSERT_TRUE(run_until([&] { return !kloop_req_is_in_progress(second); }));
	EXPECT_EQ(tstream_writev_queue_recv(second, &err), 3);
	hpool_free(second);
	// The peer has read nothing, so the 3 bytes of each write are pending together.
	EXPECT_EQ(tstream_pending_bytes(b), 6);
}

struct QueuedWrite {
	std::vector<uint8_t> data;
	// Points into data, so neither the bytes nor this struct may move while the write is queued.
	// The test sizes its vector once for that reason.
	struct iovec v;
	kloop_req *req;
};

// Frees each request as it completes, which starts the next one in the queue. Without this the
// queue would stop after the first write.
void free_when_done(kloop_req *req)
{
	int err;
	EXPECT_GT(tstream_writev_queue_recv(req, &err), 0) << strerror(err);
	hpool_free(req);
}

TEST_F(LoopTest, QueuedWritesKeepOrderUnderSmallSendBuffer)
{
	int cfd, sfd;
	tsocket_test::tcp_pair(&cfd, &sfd);
	int small = 4096;
	setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
	tstream_context *s = nullptr;
	ASSERT_EQ(tstream_bsd_existing_socket(mem, cfd, &s), 0);
	kloop_queue *q = kloop_queue_create(mem, "ordered");

	const int n = 40;
	std::vector<QueuedWrite> writes(n);
	size_t total = 0;
	for (int i = 0; i < n; i++) {
		// Each write has its own fill value and length, from 5000 up to 6443 bytes, so a swapped
		// or interleaved write shows up as a wrong byte. The index fits a byte because n is only
		// 40.
		writes[i].data.assign(5000 + i * 37, static_cast<uint8_t>(i));
		writes[i].v = {writes[i].data.data(), writes[i].data.size()};
		total += writes[i].data.size();
		kloop_req *req = tstream_writev_queue_send(mem, ev, s, q, &writes[i].v, 1);
		kloop_req_set_callback(req, free_when_done, nullptr);
	}
	std::vector<uint8_t> got;
	got.reserve(total);
	// Reader and writer share one thread: a blocking read on an empty socket would keep the loop
	// from ever sending the rest.
	fcntl(sfd, F_SETFL, O_NONBLOCK);
	ASSERT_TRUE(run_until(
	        [&] {
		        uint8_t buf[8192];
		        ssize_t r;
		        while ((r = read(sfd, buf, sizeof(buf))) > 0)
			        got.insert(got.end(), buf, buf + r);
		        // Waits for the queue to empty as well, as the last request leaves it only when
		        // its callback has freed it.
		        return got.size() == total && kloop_queue_length(q) == 0;
	        },
	        10000));
	size_t off = 0;
	for (int i = 0; i < n; i++) {
		for (size_t j = 0; j < writes[i].data.size(); j++)
			ASSERT_EQ(got[off + j], i) << "write " << i << " byte " << j;
		off += writes[i].data.size();
	}
	EXPECT_EQ(kloop_queue_length(q), 0u);
	close(sfd);
}

} // namespace
