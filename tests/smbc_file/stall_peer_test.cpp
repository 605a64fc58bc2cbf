// A server that stalls in the middle of a transfer, played by a proxy in
// front of impacket: it stops inside the reply to the first READ, or stops
// reading when the first WRITE comes. Either way the call ends at the
// context's time-out with ETIMEDOUT, in both dialects. A stalled SMB1
// read used to report ECONNABORTED, the text of a refused signature: the
// time-out was mapped through the connection it had ended, which reads
// "disconnected".
#include "smbc_file/file_fixture.h"

#include "libsmb_conn/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using namespace korvi::smbc::test;

enum class stall {
	inside_read_reply,
	reading_at_write
};

// Forwards whole frames between one client and the peer until the stall
// point, then holds still until it is stopped.
class stalling_proxy {
public:
	stalling_proxy(int target_port, stall how) : target_port_(target_port), how_(how)
	{
		// Small buffers, so that a stalled write fills them soon.
		lfd_ = korvi::libsmb::test::listen_loopback(&port, 64 * 1024);
		if (port == 0)
			return;
		thread_ = std::thread([this] { run(); });
	}
	~stalling_proxy()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		close(lfd_);
	}
	stalling_proxy(const stalling_proxy &) = delete;
	stalling_proxy &operator=(const stalling_proxy &) = delete;

	int port = 0;
	std::atomic<bool> stalled{false};

private:
	using buffer = std::vector<uint8_t>;

	// The SMB command of a frame (SMB1 byte, SMB2 opcode), or -1.
	static int command(const buffer &b)
	{
		if (b.size() < 4 + 16)
			return -1;
		if (b[4] == 0xFF)
			return b[8];
		if (b[4] == 0xFE)
			return b[4 + 12] | b[4 + 13] << 8;
		return -1;
	}
	bool is_read(int cmd) const { return cmd == 0x2E || cmd == 8; }  // READ_ANDX, SMB2 READ
	bool is_write(int cmd) const { return cmd == 0x2F || cmd == 9; } // WRITE_ANDX, SMB2 WRITE

	static size_t frame_len(const buffer &b)
	{
		return b.size() < 4 ? SIZE_MAX : 4 + (size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3]);
	}
	static void send_all(int fd, const uint8_t *p, size_t n)
	{
		while (n > 0) {
			ssize_t w = write(fd, p, n);
			if (w <= 0)
				return;
			p += w;
			n -= size_t(w);
		}
	}

	void run()
	{
		struct pollfd lp = {lfd_, POLLIN, 0};
		while (!stop_ && poll(&lp, 1, 100) != 1) {
		}
		if (stop_)
			return;
		int c = accept(lfd_, nullptr, nullptr);
		int s = korvi::smb::test::connect_loopback(target_port_);
		buffer from_c, from_s;
		bool read_sent = false;
		uint8_t tmp[65536];
		while (!stop_) {
			struct pollfd p[2] = {{c, short(stalled ? 0 : POLLIN), 0}, {s, short(stalled ? 0 : POLLIN), 0}};
			if (poll(p, 2, 50) <= 0)
				continue;
			for (int i = 0; i < 2; i++) {
				if ((p[i].revents & (POLLIN | POLLHUP)) == 0)
					continue;
				ssize_t n = read(p[i].fd, tmp, sizeof(tmp));
				if (n <= 0) {
					stop_ = true;
					break;
				}
				(i == 0 ? from_c : from_s).insert((i == 0 ? from_c : from_s).end(), tmp, tmp + n);
			}
			// Client to server, frame by frame.
			while (!stalled && from_c.size() >= 4 + 16) {
				if (how_ == stall::reading_at_write && is_write(command(from_c))) {
					stalled = true; // read no more of it
					break;
				}
				size_t len = frame_len(from_c);
				if (from_c.size() < len)
					break;
				read_sent |= is_read(command(from_c));
				send_all(s, from_c.data(), len);
				from_c.erase(from_c.begin(), from_c.begin() + long(len));
			}
			// Server to client, frame by frame; the first one after a READ
			// went out is cut after its first 100 bytes.
			while (!stalled && frame_len(from_s) <= from_s.size()) {
				size_t len = frame_len(from_s);
				if (how_ == stall::inside_read_reply && read_sent) {
					send_all(c, from_s.data(), 100);
					stalled = true;
					break;
				}
				send_all(c, from_s.data(), len);
				from_s.erase(from_s.begin(), from_s.begin() + long(len));
			}
		}
		close(c);
		close(s);
	}

	int lfd_ = -1;
	int target_port_;
	stall how_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

class SmbcStall : public ::testing::TestWithParam<peer_kind> {};

TEST_P(SmbcStall, AStalledReadAndAStalledWriteEndWithTheTimeOut)
{
	constexpr int timeout_ms = 1000;
	smbc_peer peer(GetParam());
	std::vector<uint8_t> data = pattern(1 << 20, 7);
	{
		FILE *f = fopen(peer.dir.file("big").c_str(), "wb");
		ASSERT_NE(f, nullptr);
		fwrite(data.data(), 1, data.size(), f);
		fclose(f);
	}
	ASSERT_TRUE(peer.start());
	for (stall how : {stall::inside_read_reply, stall::reading_at_write}) {
		SCOPED_TRACE(how == stall::inside_read_reply ? "inside a READ reply" : "not reading a WRITE");
		stalling_proxy proxy(peer.port, how);
		ASSERT_NE(proxy.port, 0);
		peer_ctx ctx(GetParam());
		smbc_setTimeout(ctx, timeout_ms);
		std::string url = proxied_url(proxy.port, "SHARE", "big");
		SMBCFILE *f = smbc_getFunctionOpen(ctx)(ctx, url.c_str(), O_RDWR, 0);
		ASSERT_NE(f, nullptr) << strerror(errno);
		std::vector<uint8_t> buf(8 << 20, 'w');
		auto t0 = std::chrono::steady_clock::now();
		errno = 0;
		ssize_t n = how == stall::inside_read_reply
		                    ? smbc_getFunctionRead(ctx)(ctx, f, buf.data(), data.size())
		                    : smbc_getFunctionWrite(ctx)(ctx, f, buf.data(), buf.size());
		int err = errno;
		long took = long(
		        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
		                .count());
		EXPECT_TRUE(proxy.stalled);
		EXPECT_EQ(n, -1);
		EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
		EXPECT_GE(took, timeout_ms - 50);
		EXPECT_LT(took, 3 * timeout_ms);
		printf("%s %s: %s after %ld ms\n", peer_name(GetParam()),
		       how == stall::inside_read_reply ? "read" : "write", strerror(err), took);
		smbc_getFunctionClose(ctx)(ctx, f);
	}
}

INSTANTIATE_TEST_SUITE_P(Dialects, SmbcStall, ::testing::Values(peer_kind::impacket_nt1, peer_kind::impacket_smb2),
                         peer_param_name);

} // namespace
