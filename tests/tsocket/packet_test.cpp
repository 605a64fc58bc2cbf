// Packet framing over a socket object.

#include "tsocket/support/fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/socket.h>
#include <korvi/status.h>

#include "tsocket/socket/packet_internal.h"

using tsocket_test::LoopTest;

namespace {

TEST(PacketFraming, FullRequestFunctions)
{
	struct Case {
		packet_full_request_fn_t fn;
		std::string bytes;
		uint32_t status;
		size_t size; // 0: not reported
	};
	const uint32_t more = NT_STATUS_V(STATUS_MORE_ENTRIES);
	const uint32_t bad = NT_STATUS_V(NT_STATUS_INVALID_PARAMETER);
	const Case cases[] = {
	        {packet_full_request_u32,
	         std::string("\0\0\0\5"
	                     "abcde",
	                     9),
	         0, 9},
	        {packet_full_request_u32,
	         std::string("\0\0\0\5"
	                     "ab",
	                     6),
	         more, 9},
	        {packet_full_request_u32, std::string("\0\0\0", 3), more, 0},
	        {packet_full_request_u32, std::string("\xff\xff\xff\xfe", 4), bad, 0}, // wraps to 2
	        {packet_full_request_u32, std::string("\xff\xff\xff\xfb", 4), more, 0xffffffff},
	        {packet_full_request_u16, std::string("\0\2xy", 4), 0, 4},
	        {packet_full_request_u16, std::string("\0", 1), more, 0},
	        {packet_full_request_nbt, std::string("\0\1\0\0", 4), more, 65540},
	        {packet_full_request_nbt, std::string("\x85\0\0\0", 4), 0, 4}, // keep-alive
	};
	for (const Case &c : cases) {
		size_t size = 0;
		DATA_BLOB blob = data_blob_const(c.bytes.data(), c.bytes.size());
		NTSTATUS st = c.fn(nullptr, blob, &size);
		EXPECT_EQ(NT_STATUS_V(st), c.status) << c.bytes.size();
		EXPECT_EQ(size, c.size) << c.bytes.size();
	}
}

struct Owner {
	std::vector<std::string> packets;
	std::vector<NTSTATUS> errors;
	bool free_owner_in_callback = false;
	bool free_packet_in_callback = false;
	packet_context *pc = nullptr;
	HPOOL_CTX *chunk = nullptr; // the owner as an allocator object
};

NTSTATUS on_packet(void *private_data, DATA_BLOB blob)
{
	auto *o = *static_cast<Owner **>(private_data);
	o->packets.emplace_back(reinterpret_cast<char *>(blob.data), blob.length);
	if (o->free_packet_in_callback)
		hpool_free(blob.data); // taken over and done with at once
	if (o->free_owner_in_callback) {
		hpool_free(o->chunk); // frees the packet context too, once this returns
		o->chunk = nullptr;
	}
	return NT_STATUS_OK;
}

void on_error(void *private_data, NTSTATUS status)
{
	auto *o = *static_cast<Owner **>(private_data);
	o->errors.push_back(status);
}

class PacketTest : public LoopTest {
protected:
	void SetUp() override
	{
		LoopTest::SetUp();
		sock = tsocket_test::connected_unix_socket(mem, &peer);
		owner.chunk = hpool_named_const(mem, sizeof(Owner *), "packet owner");
		*static_cast<Owner **>(owner.chunk) = &owner;
		owner.pc = packet_init(owner.chunk);
		packet_set_socket(owner.pc, sock);
		packet_set_private(owner.pc, owner.chunk);
		packet_set_callback(owner.pc, on_packet);
		packet_set_full_request(owner.pc, packet_full_request_u32);
		packet_set_error_handler(owner.pc, on_error);
	}
	void TearDown() override
	{
		close(peer);
		LoopTest::TearDown();
	}
	void feed(const std::string &bytes)
	{
		ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	}
	socket_context *sock = nullptr;
	int peer = -1;
	Owner owner;
};

std::string framed(const std::string &body)
{
	uint32_t n = static_cast<uint32_t>(body.size());
	std::string h = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
	                 static_cast<char>(n)};
	return h + body;
}

TEST_F(PacketTest, TwoPacketsInOneRead)
{
	feed(framed("first") + framed("second!"));
	packet_set_event_context(owner.pc, ev);
	packet_recv(owner.pc);
	ASSERT_EQ(owner.packets.size(), 1u); // the second comes from the loop
	run_until([&] { return owner.packets.size() == 2; }, 500);
	ASSERT_EQ(owner.packets.size(), 2u);
	EXPECT_EQ(owner.packets[0], framed("first"));
	EXPECT_EQ(owner.packets[1], framed("second!"));

	// without an event context both come at once
	feed(framed("a") + framed("bb"));
	packet_set_event_context(owner.pc, nullptr);
	packet_recv(owner.pc);
	EXPECT_EQ(owner.packets.size(), 4u);
	EXPECT_TRUE(owner.errors.empty());
}

TEST_F(PacketTest, OnePacketAcrossManyReads)
{
	std::string p = framed(std::string(1000, 'z'));
	for (size_t i = 0; i < p.size(); i += 97) {
		feed(p.substr(i, 97));
		packet_recv(owner.pc);
		if (i + 97 < p.size()) {
			EXPECT_TRUE(owner.packets.empty()) << i;
		}
	}
	ASSERT_EQ(owner.packets.size(), 1u);
	EXPECT_EQ(owner.packets[0], p);
	// a delivered packet that nobody took over does not stay behind
	EXPECT_EQ(hpool_total_blocks(owner.pc), 1u);
}

TEST_F(PacketTest, HostileLengthsFailBeforeAllocating)
{
	struct {
		std::string header;
		uint32_t limit;
	} cases[] = {
	        {std::string("\xff\xff\xff\xfe", 4), 0}, // wraps below the header
	        {std::string("\x7f\xff\xff\xff", 4), 0}, // 2 GiB: beyond the default limit
	        {std::string("\0\0\x10\0", 4), 1024},    // 4 KiB against a 1 KiB limit
	};
	bool first = true;
	for (auto &c : cases) {
		if (!first) { // a fresh stream for each case
			TearDown();
			owner = Owner();
			SetUp();
		}
		first = false;
		if (c.limit != 0)
			packet_set_max_packet_size(owner.pc, c.limit);
		feed(c.header + "xxxx");
		size_t before = hpool_total_size(mem);
		packet_recv(owner.pc);
		ASSERT_EQ(owner.errors.size(), 1u);
		EXPECT_TRUE(NT_STATUS_EQUAL(owner.errors[0], NT_STATUS_INVALID_PARAMETER));
		EXPECT_LT(hpool_total_size(mem), before + 4096);
		EXPECT_TRUE(owner.packets.empty());
	}
}

TEST_F(PacketTest, ClosedPeerAndZeroPending)
{
	close(peer);
	peer = -1;
	packet_recv(owner.pc); // readable but nothing pending: end of stream
	ASSERT_EQ(owner.errors.size(), 1u);
	EXPECT_TRUE(NT_STATUS_EQUAL(owner.errors[0], NT_STATUS_END_OF_FILE));
	peer = socket(AF_UNIX, SOCK_STREAM, 0);
}

TEST_F(PacketTest, OwnerFreedInsideCallback)
{
	owner.free_owner_in_callback = true;
	feed(framed("bye"));
	packet_recv(owner.pc); // must not touch freed memory (ASan run)
	ASSERT_EQ(owner.packets.size(), 1u);
	EXPECT_EQ(owner.chunk, nullptr);
}

TEST_F(PacketTest, CallbackThatFreesThePacket)
{
	// the packet is the callback's to take: once it is gone the context
	// must not look at it again (ASan run)
	owner.free_packet_in_callback = true;
	feed(framed("one") + framed("two"));
	packet_recv(owner.pc);
	ASSERT_EQ(owner.packets.size(), 2u);
	EXPECT_EQ(owner.packets[1], framed("two"));
	EXPECT_TRUE(owner.errors.empty());
}

TEST_F(PacketTest, SendQueue)
{
	// without "no free" the queue takes the data over
	HPOOL_CTX *data_owner = hpool_named_const(mem, 0, "data");
	uint8_t *d1 = static_cast<uint8_t *>(hpool_memdup(data_owner, "queued", 6));
	ASSERT_TRUE(NT_STATUS_IS_OK(packet_send(owner.pc, data_blob_const(d1, 6))));
	EXPECT_NE(hpool_parent(d1), data_owner);
	packet_queue_run(owner.pc);
	char buf[16];
	EXPECT_EQ(read(peer, buf, sizeof(buf)), 6);

	packet_set_nofree(owner.pc);
	uint8_t *d2 = static_cast<uint8_t *>(hpool_memdup(data_owner, "kept", 4));
	ASSERT_TRUE(NT_STATUS_IS_OK(packet_send(owner.pc, data_blob_const(d2, 4))));
	packet_queue_run(owner.pc);
	EXPECT_EQ(read(peer, buf, sizeof(buf)), 4);
	EXPECT_EQ(hpool_parent(d2), data_owner); // still the caller's
	EXPECT_EQ(memcmp(d2, "kept", 4), 0);
}

// A peer that never lets the socket run dry: every read gets what it asks
// for (empty frames) and more is always pending, up to a cap that keeps
// an unbounded reader finite.
struct endless_socket {
	static inline int reads = 0;
	static constexpr int cap = 200;
	static NTSTATUS recv(socket_context *, void *buf, size_t wantlen, size_t *nread)
	{
		reads++;
		memset(buf, 0, wantlen);
		*nread = wantlen;
		return NT_STATUS_OK;
	}
	static NTSTATUS pending(socket_context *, size_t *npending)
	{
		*npending = reads < cap ? 64 : 0;
		return NT_STATUS_OK;
	}
};

TEST_F(PacketTest, AnUnreliableSelectReadsABoundedAmountATurn)
{
	static socket_ops ops = *sock->ops;
	ops.fn_recv = endless_socket::recv;
	ops.fn_pending = endless_socket::pending;
	sock->ops = &ops;
	endless_socket::reads = 0;
	packet_set_unreliable_select(owner.pc);
	packet_recv(owner.pc);
	EXPECT_LE(endless_socket::reads, 16); // the rest waits for the next wake-up
	EXPECT_EQ(owner.packets.size(), size_t(endless_socket::reads) * 64 / 4);
	EXPECT_TRUE(owner.errors.empty());
}

// A peer whose bytes all arrive in one read: the socket has them all
// pending and hands over as many as are asked for.
struct one_read_socket {
	static inline std::string bytes;
	static inline size_t pos = 0;
	static NTSTATUS recv(socket_context *, void *buf, size_t wantlen, size_t *nread)
	{
		*nread = std::min(wantlen, bytes.size() - pos);
		memcpy(buf, bytes.data() + pos, *nread);
		pos += *nread;
		return NT_STATUS_OK;
	}
	static NTSTATUS pending(socket_context *, size_t *npending)
	{
		*npending = bytes.size() - pos;
		return NT_STATUS_OK;
	}
};

// One read that brings many packets: they come one a turn of the loop (all
// in the one call without a loop), in order, and handing them out copies
// no more than the bytes read, however many packets the read held
// (copying what was left after each packet made that read cost its size
// times its packets).
TEST_F(PacketTest, ManyPacketsInOneReadCostTheirBytesOnce)
{
	static socket_ops ops = *sock->ops;
	ops.fn_recv = one_read_socket::recv;
	ops.fn_pending = one_read_socket::pending;
	sock->ops = &ops;
	struct counter {
		uint32_t next = 0;
		bool in_order = true;
	} seen;
	packet_set_private(owner.pc, &seen);
	packet_set_callback(owner.pc, [](void *private_data, DATA_BLOB blob) {
		auto *c = static_cast<counter *>(private_data);
		uint32_t index = 0;
		if (blob.length == 8)
			memcpy(&index, blob.data + 4, 4);
		c->in_order = c->in_order && blob.length == 8 && index == c->next;
		c->next++;
		return NT_STATUS_OK;
	});
	uint64_t copied_before = 0;
	for (bool loop : {true, false})
		for (uint32_t n : {1000u, 10000u, 100000u}) {
			SCOPED_TRACE(loop ? "from the loop" : "without a loop");
			packet_set_event_context(owner.pc, loop ? ev : nullptr);
			one_read_socket::bytes.clear();
			one_read_socket::pos = 0;
			for (uint32_t i = 0; i < n; i++)
				one_read_socket::bytes += framed(std::string(reinterpret_cast<const char *>(&i), 4));
			seen = counter{};
			packet_recv(owner.pc);
			ASSERT_EQ(one_read_socket::pos, one_read_socket::bytes.size()) << "one read";
			ASSERT_EQ(seen.next, loop ? 1u : n);
			uint32_t last = seen.next;
			bool one_a_turn = true;
			ASSERT_TRUE(run_until(
			        [&] {
				        one_a_turn = one_a_turn && seen.next - last <= 1;
				        last = seen.next;
				        return seen.next == n;
			        },
			        120000))
			        << n;
			EXPECT_TRUE(one_a_turn) << n;
			EXPECT_TRUE(seen.in_order) << n;
			uint64_t copied = korvi::tsocket::packet_bytes_copied(owner.pc) - copied_before;
			copied_before += copied;
			EXPECT_LE(copied, one_read_socket::bytes.size()) << n << " packets";
			EXPECT_TRUE(owner.errors.empty());
			EXPECT_EQ(hpool_total_blocks(owner.pc), 1u) << "nothing left buffered";
		}
}

} // namespace
