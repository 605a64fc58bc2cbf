// A server that paces its answers, played by a proxy in front of a peer:
// it moves at most `rate` bytes a second each way, lets the server's
// messages go at least `spacing_ms` apart, and at a stop point goes
// silent (or, from the first READ on, drops the server's answers and
// streams keepalives or unsolicited breaks instead). It records when it
// stopped, so that a test can measure how long the client waited after it.
// It can also cut the connection at a chosen request, and read ahead of
// its pace as a relay would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "libsmb_conn/proxy.h"
#include "smb/peer_util.h"

namespace korvi::smbc::test {

class pacing_proxy {
public:
	using clock = std::chrono::steady_clock;
	enum class flood {
		none,
		keepalives,
		breaks
	};
	struct plan {
		double rate = 0;                         // bytes a second each way; 0: as fast as it goes
		int spacing_ms = 0;                      // between the starts of two messages to the client
		uint64_t stop_to_client = UINT64_MAX;    // silent once this many bytes went to the client
		uint64_t stop_to_server = UINT64_MAX;    // or to the server
		size_t ahead = 64 * 1024;                // what it reads of the client ahead of a pace
		int rcvbuf = 64 * 1024;                  // its client socket's SO_RCVBUF, which the kernel doubles
		flood at_read = flood::none;             // what replaces the answers from the first READ on
		// Sees the start of each request (at least its first 76 bytes, or
		// all of a shorter one), and may rewrite each whole message of the
		// server before it goes on.
		std::function<void(const uint8_t *, size_t)> on_request;
		std::function<void(std::vector<uint8_t> &)> rewrite;
		// Sees the same start of each request: true closes both
		// connections in its place.
		std::function<bool(const uint8_t *, size_t)> cut_at;
	};

	pacing_proxy(int target_port, plan p)
	        : target_port_(target_port), plan_(p), stop_client_at_(p.stop_to_client)
	{
		// Small buffers, so that a stop is felt by the writer soon.
		lfd_ = korvi::libsmb::test::listen_loopback(&port, p.rcvbuf);
		if (port != 0)
			thread_ = std::thread([this] { run(); });
	}
	~pacing_proxy()
	{
		quit_ = true;
		if (thread_.joinable())
			thread_.join();
		close(lfd_);
	}
	pacing_proxy(const pacing_proxy &) = delete;
	pacing_proxy &operator=(const pacing_proxy &) = delete;

	// Goes silent now.
	void stop_now() { stop(); }
	// Goes silent once `more` further bytes went to the client.
	void stop_after(uint64_t more) { stop_client_at_ = to_client_ + more; }
	bool cut() const { return cut_; }
	bool stopped() const { return stopped_; }
	// When it went silent (or began the stream).
	clock::time_point stop_time()
	{
		std::lock_guard<std::mutex> g(m_);
		return stop_time_;
	}

	int port = 0;

private:
	using buffer = std::vector<uint8_t>;

	void stop()
	{
		std::lock_guard<std::mutex> g(m_);
		if (stopped_)
			return;
		stop_time_ = clock::now();
		stopped_ = true;
	}

	static size_t frame_len(const buffer &b, size_t at)
	{
		return 4 + (size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3]);
	}
	static bool is_read(const buffer &b)
	{
		if (b.size() < 4 + 16)
			return false;
		if (b[4] == 0xFF)
			return b[8] == 0x2E; // READ_ANDX
		return b[4] == 0xFE && (b[4 + 12] | b[4 + 13] << 8) == 8;
	}
	static buffer keepalive() { return {0x85, 0, 0, 0}; }
	static buffer smb2_break()
	{
		buffer m(4 + 64 + 24, 0);
		m[3] = 64 + 24;
		uint8_t *h = m.data() + 4;
		h[0] = 0xFE;
		h[1] = 'S';
		h[2] = 'M';
		h[3] = 'B';
		h[4] = 64;      // header length
		h[12] = 0x12;   // OPLOCK_BREAK
		h[16] = 0x01;   // from the server
		for (int i = 0; i < 8; i++)
			h[24 + i] = 0xFF; // message id all ones
		h[64] = 24;
		return m;
	}

	// Moves up to `allow` bytes of the front of `from` into fd; the bytes
	// go frame by frame, so that `frame_left` knows where a frame ends.
	static size_t pass(int fd, buffer &from, size_t allow)
	{
		size_t n = std::min(allow, from.size());
		if (n == 0)
			return 0;
		ssize_t w = send(fd, from.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (w <= 0)
			return 0;
		from.erase(from.begin(), from.begin() + w);
		return size_t(w);
	}

	void run()
	{
		struct pollfd lp = {lfd_, POLLIN, 0};
		while (!quit_ && poll(&lp, 1, 50) != 1) {
		}
		if (quit_)
			return;
		int c = accept(lfd_, nullptr, nullptr);
		int s = korvi::smb::test::connect_loopback(target_port_);
		buffer from_c, from_s;
		size_t s_frame_left = 0, c_frame_left = 0; // bytes of the frame under way each way
		uint64_t to_server = 0;
		bool flooding = false;
		const buffer flood_msg = plan_.at_read == flood::breaks ? smb2_break() : keepalive();
		double tokens_c = 0, tokens_s = 0;
		auto last = clock::now();
		auto last_release = clock::now() - std::chrono::hours(1);
		uint8_t tmp[65536];
		constexpr size_t max_buffered = 1 << 20;
		// What it reads ahead of the client's bytes at its pace: little,
		// so that the client sees the pace (and a stop) when it is kept.
		const size_t max_ahead = plan_.rate > 0 ? plan_.ahead : max_buffered;
		while (!quit_) {
			bool silent = stopped_ && !flooding;
			if (cut_)
				break;
			struct pollfd p[2] = {{c, short(!silent && from_c.size() < max_ahead ? POLLIN : 0), 0},
			                      {s, short(!silent && from_s.size() < max_buffered ? POLLIN : 0), 0}};
			poll(p, 2, 2);
			for (int i = 0; i < 2; i++) {
				if ((p[i].revents & (POLLIN | POLLHUP)) == 0)
					continue;
				ssize_t n = read(p[i].fd, tmp, sizeof(tmp));
				if (n <= 0) {
					quit_ = true;
					break;
				}
				buffer &b = i == 0 ? from_c : from_s;
				if (i == 1 && flooding)
					continue; // the server's answers are dropped
				b.insert(b.end(), tmp, tmp + n);
			}
			auto now = clock::now();
			double dt = std::chrono::duration<double>(now - last).count();
			last = now;
			if (plan_.rate > 0) {
				double cap = plan_.rate * 0.02;
				tokens_c = std::min(cap, tokens_c + plan_.rate * dt);
				tokens_s = std::min(cap, tokens_s + plan_.rate * dt);
			}
			if (stopped_ && !flooding)
				continue;
			if (flooding) {
				for (int k = 0; k < 16; k++)
					send(c, flood_msg.data(), flood_msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
				continue;
			}
			// Client to server.
			while (!from_c.empty()) {
				if (c_frame_left == 0) {
					if (from_c.size() < 4 + 16)
						break;
					if (plan_.at_read != flood::none && is_read(from_c)) {
						// The READ goes to the server; what comes back is
						// replaced from now on.
						size_t len = frame_len(from_c, 0);
						if (from_c.size() < len)
							break;
						send(s, from_c.data(), len, MSG_NOSIGNAL);
						from_c.clear();
						from_s.clear();
						stop();
						flooding = true;
						break;
					}
					c_frame_left = frame_len(from_c, 0);
					if (plan_.on_request || plan_.cut_at) {
						size_t look = std::min(c_frame_left, size_t(4 + 72));
						if (from_c.size() < look) {
							c_frame_left = 0;
							break;
						}
						if (plan_.on_request)
							plan_.on_request(from_c.data(), look);
						if (plan_.cut_at && plan_.cut_at(from_c.data(), look)) {
							cut_ = true;
							break;
						}
					}
				}
				size_t allow = plan_.rate > 0 ? size_t(std::max(0.0, tokens_s)) : SIZE_MAX;
				allow = std::min({allow, c_frame_left, size_t(plan_.stop_to_server - to_server)});
				size_t moved = pass(s, from_c, allow);
				if (moved == 0)
					break;
				tokens_s -= double(moved);
				c_frame_left -= moved;
				to_server += moved;
				if (to_server >= plan_.stop_to_server) {
					stop();
					break;
				}
			}
			// Server to client.
			while (!stopped_ && !from_s.empty()) {
				if (s_frame_left == 0) {
					if (from_s.size() < 4)
						break;
					if (plan_.spacing_ms > 0 &&
					    now - last_release < std::chrono::milliseconds(plan_.spacing_ms))
						break;
					size_t len = frame_len(from_s, 0);
					if (plan_.rewrite) {
						if (from_s.size() < len)
							break;
						buffer f(from_s.begin(), from_s.begin() + long(len));
						plan_.rewrite(f);
						from_s.erase(from_s.begin(), from_s.begin() + long(len));
						from_s.insert(from_s.begin(), f.begin(), f.end());
						len = f.size();
					}
					last_release = now;
					s_frame_left = len;
				}
				size_t allow = plan_.rate > 0 ? size_t(std::max(0.0, tokens_c)) : SIZE_MAX;
				uint64_t stop_at = stop_client_at_;
				allow = std::min({allow, s_frame_left, size_t(stop_at - std::min<uint64_t>(stop_at, to_client_))});
				size_t moved = allow == 0 ? 0 : pass(c, from_s, allow);
				if (moved == 0 && to_client_ >= stop_at) {
					stop();
					break;
				}
				if (moved == 0)
					break;
				tokens_c -= double(moved);
				s_frame_left -= moved;
				to_client_ += moved;
				if (to_client_ >= stop_at) {
					stop();
					break;
				}
			}
		}
		close(c);
		close(s);
	}

	int lfd_ = -1;
	int target_port_;
	plan plan_;
	std::atomic<bool> quit_{false};
	std::atomic<bool> stopped_{false};
	std::atomic<bool> cut_{false};
	std::atomic<uint64_t> to_client_{0};
	std::atomic<uint64_t> stop_client_at_;
	std::mutex m_;
	clock::time_point stop_time_;
	std::thread thread_;
};

} // namespace korvi::smbc::test
