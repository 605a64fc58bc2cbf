// A loopback TCP proxy in front of a peer that records both directions of
// one connection, so that a test can hand what crossed the wire to tshark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pcap_writer.h"
#include "libsmb_conn/netns.h"

namespace korvi::libsmb::test {

// A socket listening on an ephemeral loopback port, which goes to *port
// (0 when it could not listen). rcvbuf, when not 0, is the receive buffer
// of the connections it accepts.
inline int listen_loopback(int *port, int rcvbuf = 0)
{
	*port = 0;
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (rcvbuf != 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0 && listen(fd, 4) == 0 &&
	    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len) == 0)
		*port = ntohs(sin.sin_port);
	return fd;
}

class recording_proxy {
public:
	explicit recording_proxy(int target_port) : target_port_(target_port)
	{
		lfd_ = listen_loopback(&port);
		if (port == 0)
			return;
		thread_ = std::thread([this] { run(); });
	}
	~recording_proxy() { stop(); }
	recording_proxy(const recording_proxy &) = delete;
	recording_proxy &operator=(const recording_proxy &) = delete;

	void stop()
	{
		stopping_ = true;
		if (thread_.joinable())
			thread_.join();
		if (lfd_ != -1) {
			close(lfd_);
			lfd_ = -1;
		}
	}

	// Everything both sides sent, in order.
	std::string all_bytes()
	{
		std::lock_guard<std::mutex> g(mu_);
		std::string s;
		for (const chunk &c : chunks_)
			s.append(c.data.begin(), c.data.end());
		return s;
	}

	// The recorded stream as a pcap to port 445; returns its path.
	std::string write_pcap()
	{
		std::lock_guard<std::mutex> g(mu_);
		korvi::test::pcapw::Pcap pcap;
		for (const chunk &c : chunks_) {
			for (size_t ofs = 0; ofs < c.data.size(); ofs += 60000) {
				size_t n = c.data.size() - ofs < 60000 ? c.data.size() - ofs : 60000;
				pcap.add_tcp(std::vector<uint8_t>(c.data.begin() + long(ofs),
				                                  c.data.begin() + long(ofs + n)),
				             40000, 445, c.from_server);
			}
		}
		return pcap.write();
	}

	int port = 0;

private:
	struct chunk {
		bool from_server;
		std::vector<uint8_t> data;
	};

	void run()
	{
		int client = -1;
		while (!stopping_ && client == -1) {
			struct pollfd p = {lfd_, POLLIN, 0};
			if (poll(&p, 1, 50) == 1)
				client = accept(lfd_, nullptr, nullptr);
		}
		if (client == -1)
			return;
		int server = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(uint16_t(target_port_));
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(server, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
			close(client);
			close(server);
			return;
		}
		uint8_t buf[16384];
		bool open = true;
		while (open) {
			struct pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
			int n = poll(p, 2, 50);
			if (n == 0) {
				if (stopping_)
					break;
				continue;
			}
			for (int i = 0; i < 2 && open; i++) {
				if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
					continue;
				ssize_t r = read(p[i].fd, buf, sizeof(buf));
				if (r <= 0) {
					open = false;
					break;
				}
				{
					std::lock_guard<std::mutex> g(mu_);
					chunks_.push_back({i == 1, std::vector<uint8_t>(buf, buf + r)});
				}
				int to = i == 0 ? server : client;
				ssize_t done = 0;
				while (done < r) {
					ssize_t w = write(to, buf + done, size_t(r - done));
					if (w <= 0) {
						open = false;
						break;
					}
					done += w;
				}
			}
		}
		close(client);
		close(server);
	}

	int target_port_;
	int lfd_ = -1;
	std::atomic<bool> stopping_{false};
	std::thread thread_;
	std::mutex mu_;
	std::vector<chunk> chunks_;
};

} // namespace korvi::libsmb::test
