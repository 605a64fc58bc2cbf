// A TCP relay on 127.0.0.1 in front of a server, whose live connections a
// test can cut, as a server that drops its clients would; new connections
// are relayed again afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvi::test {

class cut_relay {
public:
	explicit cut_relay(uint16_t upstream_port) : upstream_(upstream_port)
	{
		if (pipe(stop_) != 0)
			return;
		listen_ = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sin);
		if (listen_ < 0 || bind(listen_, (struct sockaddr *)&sin, sizeof(sin)) != 0 || ::listen(listen_, 8) != 0 ||
		    getsockname(listen_, (struct sockaddr *)&sin, &len) != 0)
			return;
		port_ = ntohs(sin.sin_port);
		acceptor_ = std::thread([this] { accept_loop(); });
	}
	~cut_relay()
	{
		if (stop_[1] >= 0 && write(stop_[1], "x", 1) != 1) {
		}
		if (acceptor_.joinable())
			acceptor_.join();
		for (std::thread &t : pumps_)
			t.join();
		for (int fd : {listen_, stop_[0], stop_[1]})
			if (fd >= 0)
				close(fd);
	}
	uint16_t port() const { return port_; }
	std::string port_text() const { return std::to_string(port_); }
	int accepted() const { return accepted_.load(); }
	// Ends every relayed connection: both ends see the stream close.
	void cut()
	{
		std::lock_guard<std::mutex> g(lock_);
		for (int fd : live_)
			shutdown(fd, SHUT_RDWR);
	}

private:
	void accept_loop()
	{
		for (;;) {
			struct pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
			if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
				return;
			int client = accept(listen_, nullptr, nullptr);
			if (client < 0)
				continue;
			int server = socket(AF_INET, SOCK_STREAM, 0);
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			sin.sin_port = htons(upstream_);
			if (server < 0 || connect(server, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
				close(client);
				if (server >= 0)
					close(server);
				continue;
			}
			accepted_++;
			std::lock_guard<std::mutex> g(lock_);
			live_.push_back(client);
			live_.push_back(server);
			pumps_.emplace_back([this, client, server] { pump(client, server); });
		}
	}
	void pump(int a, int b)
	{
		char buf[16384];
		for (;;) {
			struct pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
			if (poll(p, 3, -1) < 0 || (p[2].revents & POLLIN))
				break;
			bool done = false;
			for (int i = 0; i < 2 && !done; i++) {
				if (p[i].revents == 0)
					continue;
				ssize_t n = read(p[i].fd, buf, sizeof(buf));
				done = n <= 0 || write(p[1 - i].fd, buf, (size_t)n) != n;
			}
			if (done)
				break;
		}
		std::lock_guard<std::mutex> g(lock_);
		for (int fd : {a, b}) {
			shutdown(fd, SHUT_RDWR);
			for (auto it = live_.begin(); it != live_.end(); ++it) {
				if (*it == fd) {
					live_.erase(it);
					break;
				}
			}
			close(fd);
		}
	}

	uint16_t upstream_;
	int listen_ = -1;
	int stop_[2] = {-1, -1};
	uint16_t port_ = 0;
	std::atomic<int> accepted_{0};
	std::mutex lock_;
	std::vector<int> live_;
	std::vector<std::thread> pumps_;
	std::thread acceptor_;
};

} // namespace korvi::test
