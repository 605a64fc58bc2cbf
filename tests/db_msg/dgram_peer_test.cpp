// The datagram format against an independent Python peer, both ways:
// cookies, fragment boundaries, the 52-byte header and passed descriptors;
// spoofed senders, a 2 GiB announcement and a flood of partial messages.
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "db/msg/internal.h"
#include "db_msg/msg_fixture.h"

namespace {

// Exchanges messages with a Python process through the message sockets, once in each direction.
// start passes the peer a mode, the socket directory and our pid and unique id, and the peer
// reports its progress in text lines that the tests wait for. Both sides build bodies from a
// length and a seed, so content can be checked without sending a reference copy.
class DgramPeer : public msgtest::MsgFixture {
protected:
	struct messaging_context *msg = nullptr;
	void SetUp() override
	{
		MsgFixture::SetUp();
		msg = messaging_init(mem, ev);
		ASSERT_NE(msg, nullptr);
	}
	void start(msgtest::child &c, const char *mode)
	{
		struct server_id me = messaging_server_id(msg);
		spawn(c, {"/usr/bin/python3", "-B", KORVI_SOURCE_DIR "/tests/db_msg/dgram_peer.py", mode, sock_dir(),
		          std::to_string(me.pid), std::to_string(me.unique_id)});
	}
};

struct seen {
	std::map<uint32_t, std::vector<uint8_t>> bodies;
	std::map<uint32_t, int> fds;
	std::vector<uint32_t> types;
};

// The range also admits 0x7103 and 0x7104, so if one of them were delivered it would show up in
// the list of types.
bool from_peer(struct messaging_rec *rec, void *)
{
	return rec->msg_type >= 0x7100 && rec->msg_type <= 0x7105;
}

// Byte i is i * 13 + seed modulo 256, so seed 1 starts 1, 14, 27. As 13 is odd, the values repeat
// only after 256 bytes.
std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++) {
		v[i] = (uint8_t)(i * 13 + seed);
	}
	return v;
}

TEST_F(DgramPeer, DecodesWhatThePeerBuildsAndDropsWhatItMustNot)
{
	seen s;
	struct kloop_req *req = nullptr;
	// A request yields one record, so it is armed again after each. The first is armed before the
	// peer starts, so no early message is missed.
	auto arm = [&] { req = messaging_filtered_read_send(mem, ev, msg, from_peer, nullptr); };
	arm();
	msgtest::child py;
	start(py, "to_us");
	ASSERT_FALSE(wait_line(py, "ready ").empty()) << py.text;
	ASSERT_TRUE(pump(
	        [&] {
		        // A newly armed request may be complete already, hence a loop and not a single
		        // check.
		        while (!kloop_req_is_in_progress(req)) {
			        struct messaging_rec *rec;
			        EXPECT_EQ(messaging_filtered_read_recv(req, mem, &rec), 0);
			        hpool_free(req);
			        s.types.push_back(rec->msg_type);
			        s.bodies[rec->msg_type].assign(rec->buf.data, rec->buf.data + rec->buf.length);
			        s.fds[rec->msg_type] = rec->num_fds == 1 ? (int)rec->fds[0] : -1;
			        arm();
		        }
		        return s.bodies.count(0x7105) > 0;
	        },
	        30000));
	EXPECT_EQ(s.types, (std::vector<uint32_t>{0x7100, 0x7101, 0x7102, 0x7105}));
	EXPECT_EQ(s.bodies[0x7100], pattern(1024 - 8 - 52, 1));
	EXPECT_EQ(s.bodies[0x7101], pattern(1017 - 52, 2));
	EXPECT_EQ(s.bodies[0x7102], pattern(100000, 3));
	// Our own partials are capped, and so is everybody's together.
	EXPECT_LE(korvi::msg::messaging_dgm_num_partials(), korvi::msg::max_partials);
	// The lower bound shows that the flood really filled the table, without which the cap above
	// would prove nothing.
	EXPECT_GE(korvi::msg::messaging_dgm_num_partials(), korvi::msg::max_partials - 16);
	for (uint32_t t : {0x7100u, 0x7101u}) {
		ASSERT_NE(s.fds[t], -1);
		EXPECT_EQ(write(s.fds[t], "ok", 2), 2);
		close(s.fds[t]);
	}
	EXPECT_EQ(wait_line(py, "done "), "ok");
	EXPECT_EQ(wait_exit(py), 0);
}

TEST_F(DgramPeer, ThePeerDecodesWhatWeSend)
{
	msgtest::child py;
	start(py, "from_us");
	std::string pid_text = wait_line(py, "ready ");
	ASSERT_FALSE(pid_text.empty()) << py.text;
	struct server_id dst = {std::stoull(pid_text), 0, NONCLUSTER_VNN, 0};
	int sp[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
	// With the 52-byte header the middle two come to 1016 and 1017 bytes, one on each side of the
	// fragment boundary.
	const std::pair<uint32_t, size_t> msgs[] = {
	        {0x7200, 0}, {0x7201, 1016 - 52}, {0x7202, 1017 - 52}, {0x7203, 100000}};
	for (auto [type, len] : msgs) {
		auto body = pattern(len, type & 0xFF);
		struct iovec iov = {body.data(), body.size()};
		// Only the last message, sent in fragments, carries a descriptor. The peer answers through
		// it, and the bytes arrive at sp[0].
		bool with_fd = type == 0x7203;
		ASSERT_EQ(messaging_send_iov(msg, dst, type, &iov, 1, with_fd ? &sp[1] : nullptr, with_fd ? 1 : 0),
		          NT_STATUS_OK);
	}
	std::string result = wait_line(py, "result ", 30000);
	EXPECT_EQ(result, "ok");
	char buf[2] = {};
	EXPECT_EQ(read(sp[0], buf, 2), 2);
	EXPECT_EQ(std::string(buf, 2), "hi");
	close(sp[0]);
	close(sp[1]);
	EXPECT_EQ(wait_exit(py), 0);
}

} // namespace
