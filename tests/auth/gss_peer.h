// A gss-ntlmssp peer process (tests/auth/gss_peer.py) on one end of a
// socketpair; length-prefixed messages both ways.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <korvi/gensec.h>
#include <korvi/status.h>

#include "common/temp_dir.h"

namespace korvi::test {

class gss_peer {
public:
	gss_peer(const std::string &role, bool seal = false, const char *compat = "3", const char *mech = "ntlm")
	    : dir_("gsspeer")
	{
		users_ = dir_.path() + "/users";
		FILE *f = fopen(users_.c_str(), "w");
		fputs("KORVI:alice:Secret1\n", f);
		fclose(f);
		start(KORVI_SOURCE_DIR "/tests/auth/gss_peer.py",
		      {role, "{fd}", users_, seal ? "1" : "0", compat, mech});
	}
	// Another peer script speaking the same framing; "{fd}" in args stands
	// for the inherited socket's number.
	gss_peer(const std::string &script, const std::vector<std::string> &args) : dir_("gsspeer")
	{
		start(script, args);
	}
	~gss_peer()
	{
		if (fd_ >= 0) {
			send(std::vector<uint8_t>{'Q'});
			close(fd_);
		}
		if (pid_ > 0) {
			int st;
			waitpid(pid_, &st, 0);
		}
	}
	bool send(const std::vector<uint8_t> &b)
	{
		uint8_t h[4] = {(uint8_t)(b.size() >> 24), (uint8_t)(b.size() >> 16), (uint8_t)(b.size() >> 8),
		                (uint8_t)b.size()};
		return write_all(h, 4) && write_all(b.data(), b.size());
	}
	bool send(const uint8_t *p, size_t n) { return send(std::vector<uint8_t>(p, p + n)); }
	std::vector<uint8_t> recv()
	{
		uint8_t h[4];
		if (!read_all(h, 4)) {
			return {};
		}
		size_t n = ((size_t)h[0] << 24) | ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
		std::vector<uint8_t> b(n);
		if (n != 0 && !read_all(b.data(), n)) {
			return {};
		}
		return b;
	}
	static std::string text(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

private:
	void start(const std::string &script, const std::vector<std::string> &args)
	{
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
			return;
		}
		pid_ = fork();
		if (pid_ == 0) {
			close(sv[0]);
			std::vector<std::string> argv_s = {"python3", "-B", script};
			for (const std::string &a : args) {
				argv_s.push_back(a == "{fd}" ? std::to_string(sv[1]) : a);
			}
			std::vector<char *> argv;
			for (std::string &a : argv_s) {
				argv.push_back(a.data());
			}
			argv.push_back(nullptr);
			execv("/usr/bin/python3", argv.data());
			_exit(127);
		}
		close(sv[1]);
		fd_ = sv[0];
	}
	bool write_all(const uint8_t *p, size_t n)
	{
		while (n > 0) {
			ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
			if (w <= 0)
				return false;
			p += w;
			n -= (size_t)w;
		}
		return true;
	}
	bool read_all(uint8_t *p, size_t n)
	{
		while (n > 0) {
			ssize_t r = read(fd_, p, n);
			if (r <= 0)
				return false;
			p += r;
			n -= (size_t)r;
		}
		return true;
	}
	temp_dir dir_;
	std::string users_;
	pid_t pid_ = -1;
	int fd_ = -1;
};

// Our wrapped token must unwrap at the peer, and the peer's answer (the
// same text with "!" added) must unwrap here.
inline void expect_sealed_echo(struct gensec_security *g, HPOOL_CTX *mem, gss_peer &peer, const char *plain)
{
	DATA_BLOB pin = data_blob_const(plain, strlen(plain)), wrapped;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_wrap(g, mem, &pin, &wrapped)));
	std::vector<uint8_t> msg{'W'};
	msg.insert(msg.end(), wrapped.data, wrapped.data + wrapped.length);
	ASSERT_TRUE(peer.send(msg));
	auto reply = peer.recv();
	DATA_BLOB rin = data_blob_const(reply.data(), reply.size()), rout;
	ASSERT_TRUE(NT_STATUS_IS_OK(gensec_unwrap(g, mem, &rin, &rout)));
	EXPECT_EQ(std::string((const char *)rout.data, rout.length), std::string(plain) + "!");
}

} // namespace korvi::test
