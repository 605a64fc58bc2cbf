// Loopback listeners and a scripted NetBIOS session service for the socket
// tests; meant to run inside a private network namespace (netns.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace korvi::libsmb::test {

using bytes = std::vector<uint8_t>;

inline struct sockaddr_storage addr_of(const char *ip)
{
	struct sockaddr_storage ss = {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	sin->sin_family = AF_INET;
	inet_pton(AF_INET, ip, &sin->sin_addr);
	return ss;
}

inline int listener(const char *ip, uint16_t port, int backlog = 8)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_storage ss = addr_of(ip);
	reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port = htons(port);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), sizeof(struct sockaddr_in)) != 0 ||
	    listen(fd, backlog) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// A listener whose accept queue is full: further connects hang in SYN.
inline int stuck_listener(const char *ip, uint16_t port, std::vector<int> &keep)
{
	int fd = listener(ip, port, 0);
	struct sockaddr_storage ss = addr_of(ip);
	reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port = htons(port);
	for (int i = 0; i < 2; i++) {
		int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		(void)connect(c, reinterpret_cast<struct sockaddr *>(&ss), sizeof(struct sockaddr_in));
		keep.push_back(c);
	}
	usleep(20000);
	return fd;
}

inline int accept_within(int lfd, int ms)
{
	struct pollfd pfd = {lfd, POLLIN, 0};
	if (poll(&pfd, 1, ms) != 1)
		return -1;
	return accept(lfd, nullptr, nullptr);
}

inline bool read_n(int fd, uint8_t *p, size_t n)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = read(fd, p + done, n - done);
		if (r <= 0)
			return false;
		done += size_t(r);
	}
	return true;
}

// Serves NetBIOS session requests on lfd: records each request and answers
// with the next response type of `answers`.
struct nbss_server {
	int lfd;
	std::vector<uint8_t> answers;
	std::vector<bytes> requests;
	std::thread t;

	void start()
	{
		t = std::thread([this] {
			for (uint8_t answer : answers) {
				int c = accept_within(lfd, 3000);
				if (c < 0)
					return;
				uint8_t hdr[4];
				if (!read_n(c, hdr, 4)) {
					close(c);
					return;
				}
				size_t len = size_t(hdr[1] & 1) << 16 | size_t(hdr[2]) << 8 | hdr[3];
				bytes req(hdr, hdr + 4);
				req.resize(4 + len);
				if (!read_n(c, req.data() + 4, len)) {
					close(c);
					return;
				}
				requests.push_back(req);
				// A refusal carries one error byte (0x82: called name not present).
				const uint8_t positive[4] = {0x82, 0, 0, 0};
				const uint8_t negative[5] = {answer, 0, 0, 1, 0x82};
				if (answer == 0x82)
					(void)!write(c, positive, sizeof(positive));
				else
					(void)!write(c, negative, sizeof(negative));
				if (answer == 0x82)
					usleep(200000); // open while the client collects it
				close(c);
			}
		});
	}
	void join()
	{
		if (t.joinable())
			t.join();
	}
};

} // namespace korvi::libsmb::test
