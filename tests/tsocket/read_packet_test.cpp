/*
 * Writes length-prefixed packets into one end of a socket pair and reads them back through the
 * tstream packet reader on the other. The fixture holds the pool, loop and stream, and be32_length
 * tells the reader how much is still to come. The order matters: the second read needs the writing
 * end closed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/tsocket_packet.h>
#include <korvi/tsocket.h>

namespace {

// Given just the 4-byte header it returns the body length, so 0 0 0 5 gives 5; given more than the
// header it returns 0, which ends the packet.
ssize_t be32_length(uint8_t *buf, size_t buflen, void *)
{
	if (buflen > 4) {
		return 0;
	}
	return (ssize_t)(((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16) | ((uint32_t)buf[2] << 8) | buf[3]);
}

struct PacketReader : ::testing::Test {
	HPOOL_CTX *ctx = hpool_init("packets");
	struct kloop_context *ev = nullptr;
	struct tstream_context *stream = nullptr;
	int sp[2] = {-1, -1};
	void SetUp() override
	{
		ev = kloop_context_init(ctx);
		ASSERT_NE(ev, nullptr);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
		ASSERT_EQ(tstream_bsd_existing_socket(ctx, sp[0], &stream), 0);
	}
	void TearDown() override
	{
		hpool_free(ctx);
		if (sp[1] != -1) {
			close(sp[1]);
		}
	}
	ssize_t read_one(uint8_t **buf, int *err)
	{
		struct kloop_req *req = tstream_read_packet_send(ctx, ev, stream, 4, be32_length, nullptr);
		EXPECT_NE(req, nullptr);
		EXPECT_TRUE(kloop_req_poll(req, ev));
		// The buffer is handed to ctx, so it outlives the request freed next.
		ssize_t n = tstream_read_packet_recv(req, ctx, buf, err);
		hpool_free(req);
		return n;
	}
};

TEST_F(PacketReader, HeaderAndPayloadInOneBuffer)
{
	const uint8_t packet[] = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
	ASSERT_EQ(write(sp[1], packet, sizeof(packet)), (ssize_t)sizeof(packet));
	uint8_t *buf = nullptr;
	int err = 0;
	ASSERT_EQ(read_one(&buf, &err), 9);
	EXPECT_EQ(memcmp(buf, packet, 9), 0);
	EXPECT_EQ(hpool_parent(buf), ctx);

	// Closed in the middle of the payload.
	const uint8_t part[] = {0, 0, 0, 9, 'a', 'b'};
	ASSERT_EQ(write(sp[1], part, sizeof(part)), (ssize_t)sizeof(part));
	close(sp[1]);
	sp[1] = -1;
	EXPECT_EQ(read_one(&buf, &err), -1);
	EXPECT_EQ(err, EPIPE);
}

} // namespace
