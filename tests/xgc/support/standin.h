// The stand-in daemon of the identity-mapping tests: a Python program
// (standin.py) in root-owned scratch directories, scripted per test, that
// logs every request it reads. The transport is pointed at it through the
// socket-directory seam for the fixture's lifetime.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"

struct nssgated_context;

namespace korvi::xgc::detail {
void set_socket_dir(const char *dir) noexcept;
void set_wait_ms(int ms) noexcept;
void reset_default_connection() noexcept;
int context_fd(const struct nssgated_context *ctx) noexcept;
bool context_privileged(const struct nssgated_context *ctx) noexcept;
struct nssgated_context *default_context() noexcept;
} // namespace korvi::xgc::detail

namespace xgc_test {

struct answer {
	uint32_t result = 2;
	std::vector<std::string> fields; // JSON triples
	std::string extra;               // raw bytes
	long length = -1;
	std::string action;
	bool rid_from_sid = false;
	int delay_ms = 0;
	int partial = 0; // send only this many bytes of the answer, then keep silent
	int trickle_ms = 0;   // after trickle_from bytes, one byte every trickle_ms
	int trickle_from = 0;

	answer &u32(size_t off, uint32_t v);
	answer &i32(size_t off, int32_t v);
	answer &u64(size_t off, uint64_t v);
	answer &u8(size_t off, uint8_t v);
	answer &str(size_t off, const std::string &text); // adds the zero byte
	answer &bytes(size_t off, const std::string &raw);
	answer &with_extra(const std::string &raw)
	{
		extra = raw;
		return *this;
	}
	answer &fail(uint32_t r = 1)
	{
		result = r;
		return *this;
	}
	std::string json() const;
};

struct scenario {
	int version = 27;
	std::string priv = "yes";   // "yes", "no", or a directory path to name
	std::string priv_dir_extra; // raw bytes instead of a directory answer
	bool use_priv_dir_extra = false;
	int listen_uid = -1;
	bool stall_priv = false;
	std::map<int, std::vector<answer>> answers;

	scenario &on(int cmd, const answer &a)
	{
		answers[cmd].push_back(a);
		return *this;
	}
	std::string json() const;
};

struct request {
	std::string sock;
	int conn = 0;
	uint32_t cmd = 0, pid = 0, transport_flags = 0, flags = 0, length = 0;
	std::vector<uint8_t> domain, data, extra, extra_slot;

	uint32_t u32(size_t off) const;
	uint16_t u16(size_t off) const;
	std::string str(size_t off) const; // text up to the zero byte
	std::string domain_name() const;
	std::string extra_text() const { return std::string(extra.begin(), extra.end()); }
};

class standin {
public:
	// privdir: the privileged directory to use instead of <root>/priv (made
	// by the caller, or made here when it does not exist).
	explicit standin(const scenario &sc, const std::string &privdir = "");
	~standin();
	standin(const standin &) = delete;
	standin &operator=(const standin &) = delete;

	bool ok() const { return pid_ > 0; }
	const std::string &sockdir() const { return sockdir_; }
	const std::string &privdir() const { return privdir_; }
	const std::string &root() const { return dir_.path(); }
	// Every request logged so far, the handshake ones (0 and 47) included
	// when asked for.
	std::vector<request> requests(bool with_handshake = false) const;
	std::vector<request> of(uint32_t cmd) const;
	void stop();

private:
	korvi::test::temp_dir dir_;
	std::string sockdir_, privdir_, log_;
	pid_t pid_ = -1;
	int ready_fd_ = -1;
};

// A scratch socket directory with nothing listening (for "no daemon").
std::string hex_of(const std::string &raw);

} // namespace xgc_test

#include <korvi/xgclient.h>

namespace xgc_test {
// A SID record from its text (the test fails when it does not parse).
xgcDomainSid make_sid(const std::string &text);
// n raw bytes of the given value.
inline std::string fill(size_t n, char c)
{
	return std::string(n, c);
}
} // namespace xgc_test
