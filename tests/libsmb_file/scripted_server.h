// A server played by a thread on the far end of a CliHarness socket pair,
// so that the blocking calls (which run their own event context) can be
// answered: every PDU the client sends is recorded and handed to a script
// that returns the replies to write (framed here, or as the script framed
// them: a hostile script may send part of a frame).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "libsmb_conn/cli_harness.h"
#include "smb/harness.h"

namespace korvi::libsmb::test {

using korvi::smb::test::bytes;
using korvi::smb::test::put16;
using korvi::smb::test::put32;
using korvi::smb::test::put64;

class scripted_server {
public:
	using script = std::function<std::vector<bytes>(const bytes &request)>;

	scripted_server(int fd, script s, bool script_frames = false)
	        : fd_(fd), script_(std::move(s)), script_frames_(script_frames)
	{
		thread_ = std::thread([this] { run(); });
	}
	~scripted_server()
	{
		stop_ = true;
		thread_.join();
	}
	scripted_server(const scripted_server &) = delete;
	scripted_server &operator=(const scripted_server &) = delete;

	std::vector<bytes> requests()
	{
		std::lock_guard<std::mutex> g(m_);
		return seen_;
	}

private:
	bool read_full(uint8_t *p, size_t n)
	{
		size_t done = 0;
		while (done < n) {
			struct pollfd pfd = {fd_, POLLIN, 0};
			int r = poll(&pfd, 1, 50);
			if (r == 0) {
				if (stop_)
					return false;
				continue;
			}
			ssize_t got = read(fd_, p + done, n - done);
			if (got <= 0)
				return false;
			done += size_t(got);
		}
		return true;
	}

	void run()
	{
		for (;;) {
			uint8_t hdr[4];
			if (!read_full(hdr, 4))
				return;
			bytes pdu(size_t(hdr[1]) << 16 | size_t(hdr[2]) << 8 | hdr[3]);
			if (!read_full(pdu.data(), pdu.size()))
				return;
			{
				std::lock_guard<std::mutex> g(m_);
				seen_.push_back(pdu);
			}
			for (const bytes &reply : script_(pdu)) {
				bytes f = script_frames_ ? reply : korvi::smb::test::frame(reply);
				if (write(fd_, f.data(), f.size()) != ssize_t(f.size()))
					return;
			}
		}
	}

	int fd_;
	script script_;
	bool script_frames_;
	std::thread thread_;
	std::mutex m_;
	std::vector<bytes> seen_;
	std::atomic<bool> stop_{false};
};

// The SMB2 reply to request with status and body.
inline bytes smb2_answer(const bytes &request, uint32_t status, const bytes &body)
{
	korvi::smb::test::smb2_reply r;
	r.opcode = korvi::smb::test::opcode_of(request);
	r.mid = korvi::smb::test::mid_of(request);
	r.status = status;
	r.credits = 10;
	r.body = body;
	return korvi::smb::test::smb2_build(r);
}

// An error reply (SMB2 error body of 9 bytes).
inline bytes smb2_error(const bytes &request, uint32_t status)
{
	return smb2_answer(request, status, korvi::smb::test::body_of(9, 9));
}

// A CREATE reply for the file ids (persistent, volatile) with attributes.
inline bytes smb2_create_reply(const bytes &request, uint64_t fid, uint32_t attributes = 0x80)
{
	bytes b = korvi::smb::test::body_of(0x59, 89);
	put32(b, 56, attributes);
	put64(b, 64, fid);
	put64(b, 72, fid + 0x100);
	return smb2_answer(request, 0, b);
}

inline bytes smb2_close_reply(const bytes &request)
{
	return smb2_answer(request, 0, korvi::smb::test::body_of(0x3C, 60));
}

inline uint16_t smb2_opcode(const bytes &pdu)
{
	return korvi::smb::test::opcode_of(pdu);
}

// A CliHarness connection that speaks the given SMB2 dialect with a session
// and a tree connection (no signing) and credits to spare.
inline void as_smb2_share(CliHarness &h, enum protocol_types proto)
{
	h.as_smb2(proto);
	h.cli->conn->smb2.cur_credits = 100;
	h.cli->conn->smb2.server.max_read_size = 65536;
	h.cli->conn->smb2.server.max_write_size = 65536;
	h.cli->conn->smb2.server.max_trans_size = 65536;
	h.cli->smb2.session = smbXcli_session_create(h.cli, h.cli->conn);
	h.cli->smb2.tcon = smbXcli_tcon_create(h.cli);
}

} // namespace korvi::libsmb::test
