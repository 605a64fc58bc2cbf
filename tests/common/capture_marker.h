// The end of what a live capture (dumpcap on lo) holds. dumpcap writes a
// packet to its file some time after it crossed the wire (most of a second
// here, longer on a loaded machine) and what it still holds at SIGINT may
// never reach the file. A datagram sent after the exchange, once it is in
// the file, shows that every packet before it is there too: the test stops
// the capture then, not after a guessed pause.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace korvi::test {

class capture_marker {
public:
	// A UDP socket of our own on 127.0.0.1, so the marker has a receiver
	// (no port-unreachable reply crosses the capture).
	capture_marker()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sin);
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0 &&
		    getsockname(fd_, reinterpret_cast<struct sockaddr *>(&sin), &len) == 0)
			port_ = ntohs(sin.sin_port);
		text_ = "capture-end-marker-" + std::to_string(getpid()) + "-" + std::to_string(port_);
	}
	~capture_marker()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	capture_marker(const capture_marker &) = delete;
	capture_marker &operator=(const capture_marker &) = delete;

	// The capture filter term that lets the marker in.
	std::string filter() const { return "udp port " + std::to_string(port_); }

	// Sends the marker and waits (up to `seconds`) until the capture file
	// holds it; whether it arrived.
	bool sent_and_captured(const std::string &file, double seconds = 60) const
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port_);
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (port_ == 0 || sendto(fd_, text_.data(), text_.size(), 0, reinterpret_cast<struct sockaddr *>(&sin),
		                         sizeof(sin)) != (ssize_t)text_.size())
			return false;
		auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
		while (std::chrono::steady_clock::now() < end) {
			std::ifstream f(file, std::ios::binary);
			std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
			if (bytes.find(text_) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return false;
	}

private:
	int fd_ = -1;
	uint16_t port_ = 0;
	std::string text_;
};

} // namespace korvi::test
