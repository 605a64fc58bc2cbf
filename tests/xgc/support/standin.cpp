/*
 * Turns a scripted scenario into JSON, runs a Python daemon on it in scratch directories, and
 * parses that daemon's log back into request records. The scenario and an empty log are on disk
 * before the fork, and the transport is pointed at the daemon only once it has printed READY.
 * Stopping kills the process but leaves the socket files, the log and the socket-directory setting
 * in place, so a test can go on to read requests or meet a dead socket; destruction clears the
 * setting.
 */
#include "standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/hex.h"

namespace xgc_test {

std::string hex_of(const std::string &raw)
{
	return korvi::test::hex(reinterpret_cast<const uint8_t *>(raw.data()), raw.size());
}

namespace {
std::string triple(size_t off, const char *kind, const std::string &value)
{
	return "[" + std::to_string(off) + ",\"" + kind + "\"," + value + "]";
}
} // namespace

answer &answer::u32(size_t off, uint32_t v)
{
	fields.push_back(triple(off, "I", std::to_string(v)));
	return *this;
}
answer &answer::i32(size_t off, int32_t v)
{
	fields.push_back(triple(off, "i", std::to_string(v)));
	return *this;
}
answer &answer::u64(size_t off, uint64_t v)
{
	fields.push_back(triple(off, "Q", std::to_string(v)));
	return *this;
}
answer &answer::u8(size_t off, uint8_t v)
{
	fields.push_back(triple(off, "B", std::to_string(v)));
	return *this;
}
answer &answer::str(size_t off, const std::string &text)
{
	// Hex keeps quotes, newlines and zero bytes out of the JSON, so nothing needs escaping.
	fields.push_back(triple(off, "s", "\"" + hex_of(text) + "\""));
	return *this;
}
answer &answer::bytes(size_t off, const std::string &raw)
{
	fields.push_back(triple(off, "x", "\"" + hex_of(raw) + "\""));
	return *this;
}

std::string answer::json() const
{
	std::string j = "{\"result\":" + std::to_string(result) + ",\"fields\":[";
	for (size_t i = 0; i < fields.size(); i++)
		j += (i ? "," : "") + fields[i];
	j += "],\"extra\":\"" + hex_of(extra) + "\"";
	// The default of -1 means unset, so a length of 0 can still be scripted.
	if (length >= 0)
		j += ",\"length\":" + std::to_string(length);
	if (!action.empty())
		j += ",\"action\":\"" + action + "\"";
	if (rid_from_sid)
		j += ",\"rid_from_sid\":true";
	if (delay_ms)
		j += ",\"delay_ms\":" + std::to_string(delay_ms);
	if (partial)
		j += ",\"partial\":" + std::to_string(partial);
	if (trickle_ms)
		j += ",\"trickle_ms\":" + std::to_string(trickle_ms) + ",\"trickle_from\":" +
		     std::to_string(trickle_from);
	return j + "}";
}

std::string scenario::json() const
{
	std::string j = "{\"version\":" + std::to_string(version) + ",\"priv\":";
	// Any other text is written as a quoted string without escaping, so a directory path must hold
	// no quote or backslash.
	if (priv == "yes")
		j += "true";
	else if (priv == "no")
		j += "false";
	else
		j += "\"" + priv + "\"";
	// A separate flag, because empty raw bytes are a valid script too.
	if (use_priv_dir_extra)
		j += ",\"priv_dir_extra\":\"" + hex_of(priv_dir_extra) + "\"";
	if (listen_uid >= 0)
		j += ",\"listen_uid\":" + std::to_string(listen_uid);
	if (stall_priv)
		j += ",\"stall_priv\":true";
	j += ",\"answers\":{";
	bool first = true;
	for (const auto &[cmd, list] : answers) {
		j += (first ? "" : ",") + std::string("\"") + std::to_string(cmd) + "\":[";
		for (size_t i = 0; i < list.size(); i++)
			j += (i ? "," : "") + list[i].json();
		j += "]";
		first = false;
	}
	return j + "}}";
}

uint32_t request::u32(size_t off) const
{
	// Stays 0 when the four bytes do not all lie in the data; memcpy copes with an unaligned
	// offset.
	uint32_t v = 0;
	if (off + 4 <= data.size())
		memcpy(&v, data.data() + off, 4);
	return v;
}

uint16_t request::u16(size_t off) const
{
	uint16_t v = 0;
	if (off + 2 <= data.size())
		memcpy(&v, data.data() + off, 2);
	return v;
}

std::string request::str(size_t off) const
{
	std::string s;
	for (size_t i = off; i < data.size() && data[i] != 0; i++)
		s += static_cast<char>(data[i]);
	return s;
}

std::string request::domain_name() const
{
	std::string s;
	for (size_t i = 0; i < domain.size() && domain[i] != 0; i++)
		s += static_cast<char>(domain[i]);
	return s;
}

standin::standin(const scenario &sc, const std::string &privdir) : dir_("xgc")
{
	if (!dir_.ok())
		return;
	sockdir_ = dir_.file("sock");
	privdir_ = privdir.empty() ? dir_.file("priv") : privdir;
	log_ = dir_.file("log");
	mkdir(sockdir_.c_str(), 0755);
	// The result is ignored because a caller's directory may exist already.
	mkdir(privdir_.c_str(), 0755);
	dir_.write("scenario.json", sc.json());
	dir_.write("log", "");
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0) {
		ADD_FAILURE() << "pipe";
		return;
	}
	const std::string script = std::string(KORVI_SOURCE_DIR) + "/tests/xgc/support/standin.py";
	const std::string scen = dir_.file("scenario.json");
	pid_t pid = fork();
	if (pid == 0) {
		// A test that dies must not leave its stand-in behind.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		dup2(out[1], 1);
		close(out[0]);
		close(out[1]);
		execl("/usr/bin/python3", "python3", script.c_str(), sockdir_.c_str(), privdir_.c_str(), scen.c_str(),
		      log_.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	// With the parent's write end closed, a child that dies early ends the pipe: read returns 0
	// and the start fails at once instead of after ten seconds.
	close(out[1]);
	struct pollfd pfd = {out[0], POLLIN, 0};
	char buf[16] = {};
	if (pid < 0 || poll(&pfd, 1, 10000) != 1 || read(out[0], buf, sizeof(buf) - 1) < 5 ||
	    strncmp(buf, "READY", 5) != 0) {
		ADD_FAILURE() << "the stand-in daemon did not start";
		close(out[0]);
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		return;
	}
	// The pipe stays open while the stand-in runs: it may still be writing
	// the rest of its line.
	ready_fd_ = out[0];
	pid_ = pid;
	korvi::xgc::detail::set_socket_dir(sockdir_.c_str());
	korvi::xgc::detail::reset_default_connection();
}

void standin::stop()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		// Forgetting the pid lets the destructor call this again without signalling a process that
		// has since taken the number.
		pid_ = -1;
	}
	if (ready_fd_ != -1) {
		close(ready_fd_);
		ready_fd_ = -1;
	}
}

standin::~standin()
{
	stop();
	korvi::xgc::detail::reset_default_connection();
	korvi::xgc::detail::set_socket_dir(nullptr);
}

std::vector<request> standin::requests(bool with_handshake) const
{
	std::vector<request> out;
	std::ifstream in(log_);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		request r;
		std::string dom, data, extra, slot;
		ls >> r.sock >> r.conn >> r.cmd >> r.pid >> r.transport_flags >> r.flags >> r.length >> dom >> data >>
		        extra >> slot;
		r.domain = korvi::test::unhex(dom);
		r.data = korvi::test::unhex(data);
		if (extra != "-")
			r.extra = korvi::test::unhex(extra);
		r.extra_slot = korvi::test::unhex(slot);
		// Handshake requests are told by this transport flag, not by command number.
		if (!with_handshake && (r.transport_flags & 0x800) != 0)
			continue;
		out.push_back(std::move(r));
	}
	return out;
}

std::vector<request> standin::of(uint32_t cmd) const
{
	std::vector<request> out;
	// Handshakes are included so that command 0 can be counted.
	for (auto &r : requests(true))
		if (r.cmd == cmd)
			out.push_back(r);
	return out;
}

} // namespace xgc_test

namespace xgc_test {
xgcDomainSid make_sid(const std::string &text)
{
	xgcDomainSid sid = {};
	// ASSERT_EQ needs a function returning void, so a bad text is recorded and the sid is returned
	// anyway.
	EXPECT_EQ(xgcStringToSid(text.c_str(), &sid), XGC_ERR_SUCCESS) << text;
	return sid;
}
} // namespace xgc_test
