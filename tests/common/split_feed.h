// A peer's bytes delivered the way a network may cut them: the same reply
// stream written in the pieces a split plan names, each piece only once the
// client has taken every byte before it, so that each piece reaches the
// client as a read of its own (and the tail of one message comes with the
// head of the next where a cut falls so). A client's result must not
// depend on the plan: tests run one exchange under every plan and compare
// it with whole delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct kloop_context;

namespace korvi::test {

struct split_plan {
	std::string name;
	// Offsets at which the stream is cut, increasing, each inside it.
	std::vector<size_t> cuts;
};

// The plans for a stream of total bytes: whole; cut once at every offset;
// cut at the message boundaries given (each message a write of its own);
// one byte at a time; and `random_count` sets of random cuts from seed.
std::vector<split_plan> split_plans(size_t total, const std::vector<size_t> &boundaries = {}, uint32_t seed = 1,
                                    int random_count = 8);

// Offsets where one message ends and the next begins, for messages of the
// given sizes laid end to end.
std::vector<size_t> boundaries_of(const std::vector<size_t> &sizes);

// Bytes come to the socket fd that its reader has not taken yet.
size_t unread_bytes(int fd);

// The descriptor of this process at the other end of peer_fd (a
// connection the client under test made to the test's listener, on
// loopback or a local socket); -1 when no descriptor here is that end.
int local_end_of(int peer_fd);

// Waits until the client's descriptor client_fd holds no unread byte, or
// done() says the client will take no more; false when neither happened in
// bound_ms. For a client that runs on another thread than the peer.
bool wait_drained(int client_fd, const std::function<bool()> &done, int bound_ms = 10000);

// The same for a client served by the loop ev on this thread: runs the
// loop until client_fd holds no unread byte or done() holds.
bool drain_on_loop(struct kloop_context *ev, int client_fd, const std::function<bool()> &done,
                   int bound_ms = 10000);

// Writes bytes to fd in the plan's pieces, calling between() after each
// piece but the last (to wait until the client drained it); false when a
// write failed.
bool deliver(int fd, const std::vector<uint8_t> &bytes, const split_plan &plan, const std::function<void()> &between);

} // namespace korvi::test
