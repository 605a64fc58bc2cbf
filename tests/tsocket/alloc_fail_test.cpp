// The socket framing under allocation failure: the packet send queue, the
// packet reader and the PDU blob reader each fail cleanly (the documented
// status, nothing queued or left behind) wherever memory runs out.
#include "tsocket/support/fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvi/socket.h>
#include <korvi/status.h>

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"

namespace {

using korvi::test::run_alloc_failures;
using tsocket_test::LoopTest;

// Arms the nth allocation to fail around op; true when it fired.
template <class F>
bool with_nth_failing(long n, F op)
{
	korvi::hpool::test_fail_nth(n);
	op();
	bool fired = korvi::hpool::test_fail_fired();
	korvi::hpool::test_fail_nth(0);
	return fired;
}

struct Received {
	std::vector<std::string> packets;
	std::vector<NTSTATUS> errors;
};

NTSTATUS keep_packet(void *private_data, DATA_BLOB blob)
{
	static_cast<Received *>(private_data)->packets.emplace_back(reinterpret_cast<char *>(blob.data), blob.length);
	return NT_STATUS_OK;
}

void keep_error(void *private_data, NTSTATUS status)
{
	static_cast<Received *>(private_data)->errors.push_back(status);
}

std::string framed(const std::string &body)
{
	uint32_t n = static_cast<uint32_t>(body.size());
	return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
	                   static_cast<char>(n)} +
	       body;
}

class PacketAllocFail : public LoopTest {
protected:
	// A packet context over one end of a fresh socket pair.
	packet_context *make(HPOOL_CTX *ctx, Received *r)
	{
		socket_context *sock = tsocket_test::connected_unix_socket(ctx, &peer);
		packet_context *pc = packet_init(ctx);
		packet_set_socket(pc, sock);
		packet_set_private(pc, r);
		packet_set_callback(pc, keep_packet);
		packet_set_full_request(pc, packet_full_request_u32);
		packet_set_error_handler(pc, keep_error);
		return pc;
	}
	int peer = -1;
};

// A failed send keeps nothing queued and leaves the data with the caller,
// with or without "no free", with and without private data.
TEST_F(PacketAllocFail, SendQueuesNothingOnFailure)
{
	for (bool nofree : {false, true}) {
		for (long n = 1;; n++) {
			SCOPED_TRACE(n);
			HPOOL_CTX *ctx = hpool_new(mem);
			Received r;
			packet_context *pc = make(ctx, &r);
			if (nofree)
				packet_set_nofree(pc);
			HPOOL_CTX *data_owner = hpool_new(ctx);
			void *data = hpool_memdup(data_owner, "payload", 7);
			void *priv = hpool_new(ctx);
			size_t pc_blocks = hpool_total_blocks(pc);
			NTSTATUS st = NT_STATUS_OK;
			bool fired = with_nth_failing(
			        n, [&] { st = packet_send_callback(pc, data_blob_const(data, 7), nullptr, priv); });
			if (!fired) {
				EXPECT_TRUE(NT_STATUS_IS_OK(st));
				packet_queue_run(pc);
				char buf[16];
				EXPECT_EQ(read(peer, buf, sizeof(buf)), 7);
				close(peer);
				hpool_free(ctx);
				break;
			}
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY));
			EXPECT_EQ(hpool_total_blocks(pc), pc_blocks) << "an element stayed queued";
			EXPECT_EQ(hpool_parent(data), data_owner);
			hpool_free(data_owner);
			packet_queue_run(pc); // would send freed data if anything were queued
			char buf[16];
			EXPECT_EQ(recv(peer, buf, sizeof(buf), MSG_DONTWAIT), -1);
			close(peer);
			hpool_free(ctx);
		}
	}
}

// Reading two packets at once: each run that loses an allocation reports
// NT_STATUS_NO_MEMORY to the error handler, and whatever was delivered
// before is whole.
TEST_F(PacketAllocFail, ReceiveReportsNoMemory)
{
	for (long n = 1;; n++) {
		SCOPED_TRACE(n);
		HPOOL_CTX *ctx = hpool_new(mem);
		Received r;
		packet_context *pc = make(ctx, &r);
		std::string bytes = framed("first") + framed("second!");
		ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
		bool fired = with_nth_failing(n, [&] { packet_recv(pc); });
		for (size_t i = 0; i < r.packets.size(); i++)
			EXPECT_EQ(r.packets[i], i == 0 ? framed("first") : framed("second!"));
		close(peer);
		hpool_free(ctx);
		if (!fired) {
			EXPECT_EQ(r.packets.size(), 2u);
			EXPECT_TRUE(r.errors.empty());
			break;
		}
		if (r.packets.size() < 2) {
			ASSERT_EQ(r.errors.size(), 1u);
			EXPECT_TRUE(NT_STATUS_EQUAL(r.errors[0], NT_STATUS_NO_MEMORY));
		}
	}
}

struct BlobCase {
	size_t total;
};

NTSTATUS whole_after_header(void *private_data, DATA_BLOB blob, size_t *packet_size)
{
	size_t total = static_cast<BlobCase *>(private_data)->total;
	if (blob.length == total)
		return NT_STATUS_OK;
	*packet_size = total;
	return STATUS_MORE_ENTRIES;
}

// The PDU reader: the request is not made (NULL) or ends in
// NT_STATUS_NO_MEMORY, and nothing stays on the caller's context.
TEST_F(LoopTest, PduBlobReaderUnderAllocationFailure)
{
	run_alloc_failures(
	        [this](HPOOL_CTX *ctx) {
		        int sv[2];
		        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
			        return false;
		        const std::string data = "0123456789AB";
		        EXPECT_EQ(write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
		        HPOOL_CTX *streams = hpool_new(mem);
		        tstream_context *x = nullptr;
		        if (streams == nullptr || tstream_bsd_existing_socket(streams, sv[0], &x) != 0) {
			        close(sv[0]);
			        close(sv[1]);
			        hpool_free(streams);
			        return false;
		        }
		        BlobCase c{data.size()};
		        kloop_req *req = tstream_read_pdu_blob_send(ctx, ev, x, 4, whole_after_header, &c);
		        bool ok = false;
		        if (req != nullptr) {
			        // The deadline's own timer is made with the failure
			        // paused, so that it is not among the counted allocations.
			        bool late = false;
			        long pending = korvi::hpool::fail_countdown.exchange(0);
			        kloop_timer *deadline = kloop_add_timer(
			                ev, mem, kloop_timeval_current_ofs(2, 0),
			                [](kloop_context *, kloop_timer *, struct timeval, void *p) {
				                *(bool *)p = true;
			                },
			                &late);
			        korvi::hpool::fail_countdown.store(pending);
			        while (kloop_req_is_in_progress(req) && !late)
				        kloop_loop_once(ev);
			        EXPECT_FALSE(late) << "the request hung";
			        if (!late)
				        hpool_free(deadline);
			        DATA_BLOB blob = data_blob_null;
			        NTSTATUS st = tstream_read_pdu_blob_recv(req, ctx, &blob);
			        hpool_free(req);
			        ok = NT_STATUS_IS_OK(st);
			        if (ok) {
				        EXPECT_EQ(std::string(reinterpret_cast<char *>(blob.data), blob.length), data);
			        } else {
				        EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY)) << nt_errstr(st);
			        }
		        }
		        hpool_free(streams);
		        close(sv[1]);
		        return ok;
	        },
	        [](HPOOL_CTX *ctx) { EXPECT_EQ(hpool_total_blocks(ctx), 2u); },
	        // a loop turn that finds no memory for its poll arrays fails on
	        // its own and the next turn serves the request
	        {.success_after_failure_ok = true});
}

} // namespace
