// The Python CLDAP responder of the peer tests, as a child process whose
// log lands in a file of the test's directory.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/temp_dir.h"

namespace korvi::test::cldap {

inline const std::string kScript = std::string(KORVI_SOURCE_DIR) + "/tests/ldap_cldap/cldap_peer.py";

// The responder process; what it logs lands in a file.
class responder {
public:
	// host, port and mode as cldap_peer.py's "serve" takes them; none for
	// a responder on a free loopback port led by the filter.
	explicit responder(const korvi::test::temp_dir &dir, const std::string &name = "log",
	                   const char *host = nullptr, const char *port = nullptr, const char *mode = nullptr)
	    : log_(dir.file(name))
	{
		pid_ = fork();
		if (pid_ == 0) {
			int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(out, 1);
			execl("/usr/bin/python3", "python3", kScript.c_str(), "serve", host, port, mode,
			      (char *)nullptr);
			_exit(127);
		}
		// A loaded machine may take seconds to start Python; a responder
		// that cannot bind its address leaves at once.
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (port_ == 0 && std::chrono::steady_clock::now() < end) {
			std::string all = lines();
			if (all.find('\n') != std::string::npos) {
				port_ = (uint16_t)std::stoi(all.substr(0, all.find('\n')));
			} else if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
				pid_ = -1;
				break;
			} else {
				std::this_thread::sleep_for(std::chrono::milliseconds(25));
			}
		}
		if (port_ == 0)
			ADD_FAILURE() << "the CLDAP responder did not start";
	}
	~responder()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			int status;
			waitpid(pid_, &status, 0);
		}
	}
	uint16_t port() const { return port_; }
	std::string lines() const
	{
		std::ifstream f(log_);
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}
	size_t count(const std::string &needle) const
	{
		std::string all = lines();
		size_t n = 0;
		for (size_t p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1))
			n++;
		return n;
	}
	// The count once it reaches n, or what it is after `seconds`: the
	// responder logs a datagram some time after the client sent it, so a
	// test that knows how many went out waits for them to be logged.
	size_t count_reaching(const std::string &needle, size_t n, double seconds = 30) const
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
		size_t c = count(needle);
		while (c < n && std::chrono::steady_clock::now() < end) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			c = count(needle);
		}
		return c;
	}

	// Sends the responder a datagram it cannot decode and waits for it to
	// be logged: whatever reached the responder before is logged by then,
	// so the log is final for what a finished call sent.
	bool settle(const char *host = "127.0.0.1") const
	{
		size_t before = count("undecodable ");
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port_);
		inet_pton(AF_INET, host, &sin.sin_addr);
		bool sent = sendto(fd, "?", 1, 0, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 1;
		close(fd);
		return sent && count_reaching("undecodable ", before + 1) == before + 1;
	}

private:
	std::string log_;
	pid_t pid_ = -1;
	uint16_t port_ = 0;
};

} // namespace korvi::test::cldap
