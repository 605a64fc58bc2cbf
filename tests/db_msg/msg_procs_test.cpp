// Messaging between real processes: ping-pong at the fragment boundaries,
// order under congestion with a stopped receiver, an endpoint freed with
// datagrams still queued, and the debug-level messages.
#include <cstring>
#include <filesystem>

#include <poll.h>

#include "db/msg/internal.h"
#include "db_msg/msg_fixture.h"

namespace {

size_t open_fds()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
		n++;
	}
	return n;
}

class MsgProcs : public msgtest::MsgFixture {
protected:
	struct messaging_context *msg = nullptr;
	void SetUp() override
	{
		MsgFixture::SetUp();
		msg = messaging_init(mem, ev);
		ASSERT_NE(msg, nullptr);
	}
	// Starts the helper and returns its server id.
	struct server_id start(msgtest::child &c, std::vector<std::string> extra = {})
	{
		std::vector<std::string> args = {KORVI_MSG_PEER_PROG, dir.file("lock"), dir.file("private")};
		args.insert(args.end(), extra.begin(), extra.end());
		spawn(c, args);
		std::string ready = wait_line(c, "ready ");
		EXPECT_FALSE(ready.empty());
		unsigned long long pid = 0, unique = 0;
		sscanf(ready.c_str(), "%llu %llu", &pid, &unique);
		return server_id{pid, 0, NONCLUSTER_VNN, unique};
	}
	// The next message of type from the helper.
	std::string await(uint32_t type)
	{
		struct kloop_req *req = messaging_read_send(mem, ev, msg, type);
		EXPECT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
		struct messaging_rec *rec = nullptr;
		std::string s;
		if (messaging_read_recv(req, mem, &rec) == 0) {
			s.assign((const char *)rec->buf.data, rec->buf.length);
		}
		hpool_free(req);
		return s;
	}
};

TEST_F(MsgProcs, PingPongAtTheBoundaries)
{
	msgtest::child peer;
	struct server_id id = start(peer, {"serve"});
	for (size_t len : {size_t(0), size_t(1016), size_t(1017), size_t(100000)}) {
		SCOPED_TRACE(len);
		std::string payload(len, '\0');
		for (size_t i = 0; i < len; i++) {
			payload[i] = (char)('a' + i % 26);
		}
		struct kloop_req *req = messaging_read_send(mem, ev, msg, MSG_PONG);
		ASSERT_EQ(messaging_send_buf(msg, id, MSG_PING, (const uint8_t *)payload.data(), len), NT_STATUS_OK);
		ASSERT_TRUE(pump([&] { return !kloop_req_is_in_progress(req); }));
		struct messaging_rec *rec = nullptr;
		ASSERT_EQ(messaging_read_recv(req, mem, &rec), 0);
		EXPECT_EQ(std::string((const char *)rec->buf.data, rec->buf.length), payload);
		EXPECT_EQ(rec->src.pid, id.pid);
		hpool_free(req);
	}
}

TEST_F(MsgProcs, OrderKeptWhileTheReceiverIsStopped)
{
	msgtest::child peer;
	const unsigned n = 3000;
	struct server_id id = start(peer, {"record", "0x7300", std::to_string(n)});
	kill((pid_t)id.pid, SIGSTOP);
	for (uint64_t i = 0; i < n; i++) {
		uint64_t buf[8] = {i};
		ASSERT_EQ(messaging_send_buf(msg, id, 0x7300, (const uint8_t *)buf, sizeof(buf)), NT_STATUS_OK);
	}
	kill((pid_t)id.pid, SIGCONT);
	EXPECT_EQ(wait_exit(peer, 60000), 0);
	unsigned next = 0;
	size_t pos = 0;
	while ((pos = peer.text.find("got ", pos)) != std::string::npos) {
		unsigned long len, seq;
		ASSERT_EQ(sscanf(peer.text.c_str() + pos, "got %lu %lu", &len, &seq), 2);
		EXPECT_EQ(seq, next);
		next = (unsigned)seq + 1;
		pos += 4;
	}
	EXPECT_EQ(next, n);
}

// The endpoint goes while its datagrams wait for a receiver that is
// stopped: its socket, the queue's socket and the sending thread pool
// outlive it only until those sends end, and a forked child that inherits
// them frees them at once.
TEST_F(MsgProcs, AnEndpointFreedWithDatagramsQueuedLeavesNothingOnceTheSendsEnd)
{
	msgtest::child peer;
	struct server_id id = start(peer, {"serve"});
	hpool_free(msg);
	msg = nullptr;
	const size_t base = open_fds();
	struct messaging_context *m = messaging_init(mem, ev);
	ASSERT_NE(m, nullptr);
	const size_t with_endpoint = open_fds();
	kill((pid_t)id.pid, SIGSTOP);
	for (uint64_t i = 0; i < 3000; i++) {
		uint64_t buf[8] = {i};
		ASSERT_EQ(messaging_send_buf(m, id, 0x7301, (const uint8_t *)buf, sizeof(buf)), NT_STATUS_OK);
	}
	ASSERT_GT(open_fds(), with_endpoint) << "no send queue formed";

	pid_t child = fork();
	ASSERT_NE(child, -1);
	if (child == 0) {
		hpool_free(m);
		_exit(korvi::msg::unix_msg_num_abandoned() == 0 && open_fds() == base ? 0 : 1);
	}
	int status = -1;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_EQ(status, 0) << "a child kept what it inherited";

	hpool_free(m);
	EXPECT_EQ(korvi::msg::unix_msg_num_abandoned(), 1u);
	kill((pid_t)id.pid, SIGKILL);
	peer.wait();
	// The send under way now fails, and with it the rest of its queue.
	struct timeval end = kloop_timeval_current_ofs(10, 0);
	for (;;) {
		korvi::msg::unix_msg_reap_abandoned();
		struct timeval now = kloop_timeval_current();
		if (korvi::msg::unix_msg_num_abandoned() == 0 || kloop_timeval_compare(&now, &end) > 0) {
			break;
		}
		poll(nullptr, 0, 5);
	}
	EXPECT_EQ(korvi::msg::unix_msg_num_abandoned(), 0u);
	EXPECT_EQ(open_fds(), base - 1); // less the peer's output pipe
}

TEST_F(MsgProcs, DebugLevelsAcrossProcesses)
{
	msgtest::child peer;
	struct server_id id = start(peer, {"serve"});
	auto levels = [&] {
		EXPECT_EQ(messaging_send_buf(msg, id, MSG_REQ_DEBUGLEVEL, nullptr, 0), NT_STATUS_OK);
		return await(MSG_DEBUGLEVEL);
	};
	std::string before = levels();
	ASSERT_FALSE(before.empty());
	EXPECT_EQ(before.back(), '\0'); // the answer carries its NUL

	// Without its NUL the text is refused.
	const char text[] = "5 smb:10";
	ASSERT_EQ(messaging_send_buf(msg, id, MSG_DEBUG, (const uint8_t *)text, strlen(text)), NT_STATUS_OK);
	EXPECT_EQ(levels(), before);

	ASSERT_EQ(messaging_send_buf(msg, id, MSG_DEBUG, (const uint8_t *)text, sizeof(text)), NT_STATUS_OK);
	std::string after = levels();
	EXPECT_NE(after.find("all:5"), std::string::npos) << after;
	EXPECT_NE(after.find("smb:10"), std::string::npos) << after;
}

} // namespace
