// The stream or datagram channel freed while a request over it waits (the
// peer silent, or the request behind another in a queue): each request
// ends once, from the loop, with a status, and nothing reaches the freed
// channel afterwards.

#include "tsocket/support/fixture.h"

#include <cerrno>
#include <functional>
#include <vector>

#include <korvi/status.h>
#include <korvi/tsocket_packet.h>

using tsocket_test::LoopTest;

namespace {

struct blocker_state {
	int unused;
};

int one_header(tstream_context *, void *private_data, HPOOL_CTX *mem_ctx, struct iovec **vector, size_t *count)
{
	auto *calls = static_cast<int *>(private_data);
	if ((*calls)++ > 0) {
		*count = 0;
		return 0;
	}
	static uint8_t hdr[4];
	auto *v = hpool_array(mem_ctx, struct iovec, 1);
	v[0] = {hdr, sizeof(hdr)};
	*vector = v;
	*count = 1;
	return 0;
}

NTSTATUS want_more(void *, DATA_BLOB, size_t *packet_size)
{
	*packet_size = 0;
	return STATUS_MORE_ENTRIES;
}

ssize_t no_more(uint8_t *, size_t, void *)
{
	return 0;
}

// What a case starts over the channel (which it may queue behind a
// blocker already at the head of q) and how its end reads: true when it
// ended with the error a freed channel gives.
struct freed_case {
	const char *name;
	bool dgram;
	std::function<kloop_req *(HPOOL_CTX *, kloop_context *, tstream_context *, tdgram_context *, kloop_queue *)>
	        send;
	std::function<bool(kloop_req *, HPOOL_CTX *)> ended_freed;
};

std::vector<freed_case> freed_cases()
{
	static int calls;
	static uint8_t byte = 'x';
	static struct iovec one = {&byte, 1};
	static tsocket_address *nowhere;
	return {
	        {"readv_pdu", false,
	         [](HPOOL_CTX *m, kloop_context *ev, tstream_context *s, tdgram_context *, kloop_queue *) {
		         calls = 0;
		         return tstream_readv_pdu_send(m, ev, s, one_header, &calls);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         int err = 0;
		         return tstream_readv_pdu_recv(r, &err) == -1 && err == EPIPE;
	         }},
	        {"read_pdu_blob", false,
	         [](HPOOL_CTX *m, kloop_context *ev, tstream_context *s, tdgram_context *, kloop_queue *) {
		         return tstream_read_pdu_blob_send(m, ev, s, 4, want_more, nullptr);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         DATA_BLOB b;
		         return NT_STATUS_EQUAL(tstream_read_pdu_blob_recv(r, m, &b), NT_STATUS_CONNECTION_DISCONNECTED);
	         }},
	        {"read_packet", false,
	         [](HPOOL_CTX *m, kloop_context *ev, tstream_context *s, tdgram_context *, kloop_queue *) {
		         return tstream_read_packet_send(m, ev, s, 4, no_more, nullptr);
	         },
	         [](kloop_req *r, HPOOL_CTX *m) {
		         uint8_t *buf = nullptr;
		         int err = 0;
		         return tstream_read_packet_recv(r, m, &buf, &err) == -1 && err == EPIPE;
	         }},
	        {"readv_pdu_queue, at the head", false,
	         [](HPOOL_CTX *m, kloop_context *ev, tstream_context *s, tdgram_context *, kloop_queue *) {
		         calls = 0;
		         kloop_queue *own = kloop_queue_create(m, "own");
		         return tstream_readv_pdu_queue_send(m, ev, s, own, one_header, &calls);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         int err = 0;
		         return tstream_readv_pdu_queue_recv(r, &err) == -1 && err == EPIPE;
	         }},
	        {"readv_pdu_queue, queued", false,
	         [](HPOOL_CTX *m, kloop_context *ev, tstream_context *s, tdgram_context *, kloop_queue *q) {
		         calls = 0;
		         return tstream_readv_pdu_queue_send(m, ev, s, q, one_header, &calls);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         int err = 0;
		         return tstream_readv_pdu_queue_recv(r, &err) == -1 && err == EPIPE;
	         }},
	        {"writev_queue, queued", false,
	         [](HPOOL_CTX *m, kloop_context *ev, tstream_context *s, tdgram_context *, kloop_queue *q) {
		         return tstream_writev_queue_send(m, ev, s, q, &one, 1);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         int err = 0;
		         return tstream_writev_queue_recv(r, &err) == -1 && err == EPIPE;
	         }},
	        {"sendto_queue, queued", true,
	         [](HPOOL_CTX *m, kloop_context *ev, tstream_context *, tdgram_context *d, kloop_queue *q) {
		         nowhere = tsocket_test::inet_addr(m, "127.0.0.1", 9);
		         return tdgram_sendto_queue_send(m, ev, d, q, &byte, 1, nowhere);
	         },
	         [](kloop_req *r, HPOOL_CTX *) {
		         int err = 0;
		         return tdgram_sendto_queue_recv(r, &err) == -1 && err == EPIPE;
	         }},
	};
}

class FreedUnderTest : public LoopTest {};

TEST_F(FreedUnderTest, RequestsOverAFreedChannelEndOnce)
{
	for (const auto &c : freed_cases()) {
		SCOPED_TRACE(c.name);
		HPOOL_CTX *chan_mem = hpool_new(mem);
		tstream_context *a = nullptr, *b = nullptr;
		tdgram_context *d = nullptr;
		if (c.dgram)
			ASSERT_EQ(tdgram_inet_udp_socket(tsocket_test::inet_addr(mem, "127.0.0.1", 0), nullptr, chan_mem, &d),
			          0);
		else
			ASSERT_EQ(tstream_unix_socketpair(chan_mem, &a, mem, &b), 0);

		// a blocker holds the queue's head until it is freed
		kloop_queue *q = kloop_queue_create(mem, "q");
		blocker_state *bs;
		kloop_req *blocker = kloop_req_create(mem, &bs, struct blocker_state);
		ASSERT_TRUE(kloop_queue_add(q, ev, blocker, nullptr, nullptr));

		int ends = 0;
		kloop_req *req = c.send(mem, ev, a, d, q);
		ASSERT_NE(req, nullptr);
		kloop_req_set_callback(
		        req, [](kloop_req *r) { ++*static_cast<int *>(kloop_req_callback_data_void(r)); }, &ends);
		run_until([] { return false; }, 20);
		ASSERT_TRUE(kloop_req_is_in_progress(req));

		hpool_free(chan_mem);
		EXPECT_EQ(ends, 0) << "no callback inside the free";
		// the queue moves on: a queued request would start now
		hpool_free(blocker);
		EXPECT_TRUE(run_until([&] { return ends > 0; }, 1000));
		run_until([] { return false; }, 20);
		EXPECT_EQ(ends, 1);
		EXPECT_TRUE(c.ended_freed(req, mem));
		hpool_free(req);
		hpool_free(q);
	}
}

} // namespace
