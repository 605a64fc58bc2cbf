/*
 * Makes the cut lists, sends a stream by one of them, and tells when the reader has caught up.
 * deliver calls its between callback after a piece, and that is where a test runs wait_drained
 * (reader on another thread) or drain_on_loop (reader on this thread's loop). Both poll
 * unread_bytes on the reader's own descriptor, which local_end_of can find from the peer's socket.
 */
#include "common/split_feed.h"

#include <korvi/hpool.h>
#include <korvi/kloop.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>

namespace korvi::test {

// The number of plans grows with the stream: total 5 with one boundary at 2 gives 1 whole, 4
// single cuts, 1 by message, 1 by byte and 8 random, 15 in all. A total of 0 or 1 leaves only the
// whole one.
std::vector<split_plan> split_plans(size_t total, const std::vector<size_t> &boundaries, uint32_t seed,
                                    int random_count)
{
	std::vector<split_plan> plans;
	plans.push_back({"whole", {}});
	for (size_t at = 1; at < total; at++)
		plans.push_back({"cut at " + std::to_string(at), {at}});
	std::vector<size_t> inside;
	for (size_t b : boundaries)
		if (b > 0 && b < total)
			inside.push_back(b);
	if (!inside.empty())
		plans.push_back({"message by message", inside});
	if (total > 1) {
		split_plan bytes{"a byte at a time", {}};
		for (size_t at = 1; at < total; at++)
			bytes.cuts.push_back(at);
		plans.push_back(bytes);
	}
	std::mt19937 rng(seed);
	for (int i = 0; i < random_count && total > 2; i++) {
		// total is at least 3 here, so the range is valid, and n never exceeds the total - 1
		// distinct offsets, so the loop below can end. The set drops duplicates and keeps the cuts
		// increasing.
		std::uniform_int_distribution<size_t> count(2, std::min<size_t>(total - 1, 12));
		std::uniform_int_distribution<size_t> offset(1, total - 1);
		std::set<size_t> cuts;
		for (size_t n = count(rng); cuts.size() < n;)
			cuts.insert(offset(rng));
		plans.push_back({"random cuts " + std::to_string(i) + " of seed " + std::to_string(seed),
		                 std::vector<size_t>(cuts.begin(), cuts.end())});
	}
	return plans;
}

std::vector<size_t> boundaries_of(const std::vector<size_t> &sizes)
{
	std::vector<size_t> out;
	size_t at = 0;
	// The end of the last message is no boundary: sizes 3, 4, 5 give 3 and 7. Writing i + 1 keeps
	// an empty list from wrapping the unsigned size.
	for (size_t i = 0; i + 1 < sizes.size(); i++) {
		at += sizes[i];
		out.push_back(at);
	}
	return out;
}

size_t unread_bytes(int fd)
{
	int queued = 0;
	// A descriptor that is negative or cannot be asked counts as empty, so the waits below end on
	// it instead of running to their bound.
	if (fd < 0 || ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0)
		return 0;
	return size_t(queued);
}

namespace {

bool same_address(const sockaddr_storage &a, socklen_t alen, const sockaddr_storage &b, socklen_t blen)
{
	return alen == blen && memcmp(&a, &b, alen) == 0;
}

} // namespace

// Looks through this process's open descriptors for the mirror image of peer_fd: own address equal
// to its peer's, and peer address equal to its own.
int local_end_of(int peer_fd)
{
	sockaddr_storage want = {};
	socklen_t want_len = sizeof(want);
	if (getpeername(peer_fd, reinterpret_cast<sockaddr *>(&want), &want_len) != 0)
		return -1;
	sockaddr_storage mine = {};
	socklen_t mine_len = sizeof(mine);
	if (getsockname(peer_fd, reinterpret_cast<sockaddr *>(&mine), &mine_len) != 0)
		return -1;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	int found = -1;
	while (struct dirent *e = readdir(d)) {
		int fd = atoi(e->d_name);
		// atoi turns "." and ".." into 0, so the first character is checked to keep them from
		// passing as descriptor 0. The descriptor of the directory scan itself is left out too.
		if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == peer_fd || fd == dirfd(d))
			continue;
		sockaddr_storage name = {}, peer = {};
		socklen_t name_len = sizeof(name), peer_len = sizeof(peer);
		// Fails for files, pipes and listening or unconnected sockets, which are passed over.
		if (getsockname(fd, reinterpret_cast<sockaddr *>(&name), &name_len) != 0 ||
		    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
			continue;
		if (same_address(name, name_len, want, want_len) && same_address(peer, peer_len, mine, mine_len)) {
			found = fd;
			break;
		}
	}
	closedir(d);
	return found;
}

bool wait_drained(int client_fd, const std::function<bool()> &done, int bound_ms)
{
	// The kernel tells no event for a receive queue running dry: it is
	// looked at until it has, or the client says it is over.
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
	// An empty queue ends the wait before done is asked, and done may be an empty function.
	while (unread_bytes(client_fd) != 0 && !(done && done())) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(20));
	}
	return true;
}

namespace {

void wake_noop(kloop_context *, kloop_timer *, struct timeval, void *) {}

} // namespace

bool drain_on_loop(struct kloop_context *ev, int client_fd, const std::function<bool()> &done, int bound_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
	while (unread_bytes(client_fd) != 0 && !(done && done())) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		// A reader that leaves bytes for a later turn (or waits for a
		// low-water mark) still gets its turns.
		HPOOL_CTX *tmp = hpool_new(nullptr);
		// Without a timer, a turn with no other event could block past bound_ms; this one ends the
		// turn after about 20 ms so that the conditions are looked at again.
		kloop_add_timer(ev, tmp, kloop_timeval_current_ofs(0, 20 * 1000), wake_noop, nullptr);
		kloop_loop_once(ev);
		hpool_free(tmp);
	}
	return true;
}

bool deliver(int fd, const std::vector<uint8_t> &bytes, const split_plan &plan, const std::function<void()> &between)
{
	// Each piece goes out when written: a TCP peer would otherwise hold a
	// small one back until the last was acknowledged.
	int one = 1;
	(void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	size_t from = 0;
	// Sends up to offset to, going on after short writes; from is shared with the loop below and
	// holds what has been sent so far.
	auto write_piece = [&](size_t to) {
		while (from < to) {
			ssize_t n = send(fd, bytes.data() + from, to - from, MSG_NOSIGNAL);
			// send works on sockets only; a pipe or file gets a plain write.
			if (n < 0 && errno == ENOTSOCK)
				n = write(fd, bytes.data() + from, to - from);
			if (n <= 0)
				return false;
			from += size_t(n);
		}
		return true;
	};
	for (size_t cut : plan.cuts) {
		// Skips cuts that would make an empty piece: 10 bytes with cuts 4, 4, 10 go out as 4 and
		// 6, with one call of between.
		if (cut <= from || cut >= bytes.size())
			continue;
		if (!write_piece(cut))
			return false;
		if (between)
			between();
	}
	return write_piece(bytes.size());
}

} // namespace korvi::test
