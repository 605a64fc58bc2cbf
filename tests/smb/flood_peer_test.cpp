// A server that answers a READ with a flood of messages the client must
// swallow, played by a proxy in front of impacket (NT1) or ksmbd (2.1, and
// 3.1.1 sealed): NetBIOS keepalives, or replies for a MID no request holds
// (SMB1) and unsolicited oplock breaks (SMB2). The socket never runs dry,
// and the READ still ends at its time-out with NT_STATUS_IO_TIMEOUT. The
// reader used to stay in its handler while keepalives kept coming, so no
// timer ran until the stream stopped.

#include "smb/peer_util.h"

#include <korvi/gen/ndr_misc.h>
#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "libsmb_conn/proxy.h"
#include "smb/internal.h"
#include "smb/session_util.h"
#include "common/tmp_path.h"

using namespace korvi::smb;
using namespace korvi::smb::test;
using std::chrono::steady_clock;

namespace {

enum class flood {
	keepalives,
	unknown_ids
};

// Forwards whole frames both ways until armed; the next frame from the
// client (the READ) still goes to the server, and from then on what the
// server sends is dropped and the client gets `what` back to back, until
// stop_stream() or 60 s.
class flooding_proxy {
public:
	flooding_proxy(int target_port, std::vector<uint8_t> message) : target_port_(target_port)
	{
		for (int i = 0; i < 256; i++)
			pattern_.insert(pattern_.end(), message.begin(), message.end());
		lfd_ = korvi::libsmb::test::listen_loopback(&port);
		if (port == 0)
			return;
		thread_ = std::thread([this] { run(); });
	}
	~flooding_proxy()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		close(lfd_);
	}
	flooding_proxy(const flooding_proxy &) = delete;
	flooding_proxy &operator=(const flooding_proxy &) = delete;

	void arm() { armed_ = true; }
	// True while the stream runs: it started and has neither been stopped
	// nor reached its cap.
	bool streaming() const { return streaming_; }
	void stop_stream() { stream_stop_ = true; }
	uint64_t messages_sent() const { return sent_ / (pattern_.size() / 256); }

	int port = 0;

private:
	static size_t frame_len(const std::vector<uint8_t> &b)
	{
		return b.size() < 4 ? SIZE_MAX : 4 + (size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3]);
	}
	static void send_all(int fd, const uint8_t *p, size_t n)
	{
		while (n > 0) {
			struct pollfd w = {fd, POLLOUT, 0};
			if (poll(&w, 1, 1000) != 1)
				return;
			ssize_t k = write(fd, p, n);
			if (k <= 0)
				return;
			p += k;
			n -= size_t(k);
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
		int s = connect_loopback(target_port_);
		fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
		std::vector<uint8_t> from_c;
		uint8_t tmp[65536];
		size_t ofs = 0; // into the pattern, which is whole messages
		steady_clock::time_point cap;
		while (!stop_) {
			bool flooding = streaming_;
			struct pollfd p[2] = {{c, short(POLLIN | (flooding ? POLLOUT : 0)), 0}, {s, POLLIN, 0}};
			if (poll(p, 2, 50) <= 0)
				continue;
			if (p[0].revents & POLLIN) {
				ssize_t n = read(c, tmp, sizeof(tmp));
				if (n <= 0)
					break;
				from_c.insert(from_c.end(), tmp, tmp + n);
				while (frame_len(from_c) <= from_c.size()) {
					size_t len = frame_len(from_c);
					send_all(s, from_c.data(), len);
					from_c.erase(from_c.begin(), from_c.begin() + long(len));
					if (armed_ && !stream_stop_ && !streaming_) {
						streaming_ = true;
						cap = steady_clock::now() + std::chrono::seconds(60);
					}
				}
			}
			if (p[1].revents & (POLLIN | POLLHUP)) {
				ssize_t n = read(s, tmp, sizeof(tmp));
				if (n <= 0)
					break;
				// Withheld once the stream runs: the READ's reply never comes.
				if (!streaming_ && !stream_stop_)
					send_all(c, tmp, size_t(n));
			}
			if (flooding && (p[0].revents & POLLOUT)) {
				ssize_t n = write(c, pattern_.data() + ofs, pattern_.size() - ofs);
				if (n > 0) {
					ofs = (ofs + size_t(n)) % pattern_.size();
					sent_ += uint64_t(n);
				}
			}
			if (streaming_ && (stream_stop_ || steady_clock::now() >= cap))
				streaming_ = false;
		}
		close(c);
		close(s);
	}

	int target_port_;
	int lfd_ = -1;
	std::vector<uint8_t> pattern_;
	std::atomic<bool> stop_{false}, armed_{false}, streaming_{false}, stream_stop_{false};
	std::atomic<uint64_t> sent_{0};
	std::thread thread_;
};

std::vector<uint8_t> keepalive()
{
	return {0x85, 0, 0, 0};
}

// An SMB1 ECHO reply with a MID that no request of ours carries.
std::vector<uint8_t> smb1_stray_reply()
{
	std::vector<uint8_t> m(4 + 32 + 3, 0);
	m[3] = 32 + 3;
	uint8_t *h = m.data() + 4;
	h[0] = 0xFF;
	h[1] = 'S';
	h[2] = 'M';
	h[3] = 'B';
	h[HDR_COM] = 0x2B;
	h[HDR_FLG] = 0x80;
	put_le16(h + HDR_FLG2, 0xC001);
	put_le16(h + HDR_MID, 0x7777);
	return m;
}

// An unsolicited SMB2 oplock break (message id all ones), granting nothing.
std::vector<uint8_t> smb2_break()
{
	std::vector<uint8_t> m(4 + 64 + 24, 0);
	m[3] = 64 + 24;
	uint8_t *h = m.data() + 4;
	h[0] = 0xFE;
	h[1] = 'S';
	h[2] = 'M';
	h[3] = 'B';
	put_le16(h + SMB2_HDR_LENGTH, 64);
	put_le16(h + SMB2_HDR_OPCODE, SMB2_OP_BREAK);
	put_le32(h + SMB2_HDR_FLAGS, SMB2_HDR_FLAG_REDIRECT);
	put_le64(h + SMB2_HDR_MESSAGE_ID, UINT64_MAX);
	put_le16(h + 64, 24);
	return m;
}

std::string share_dir()
{
	static std::string dir;
	if (dir.empty()) {
		dir = korvi::test::process_dir("korvi-flood-share-");
		std::ofstream(dir + "/a.txt") << "hello\n";
	}
	return dir;
}

double cpu_seconds()
{
	struct rusage ru;
	getrusage(RUSAGE_THREAD, &ru); // the client's thread alone, not the proxy's
	return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

enum class dialect {
	nt1,
	smb21,
	smb311_sealed
};

const char *name_of(dialect d)
{
	switch (d) {
	case dialect::nt1:
		return "NT1";
	case dialect::smb21:
		return "2.1";
	case dialect::smb311_sealed:
		return "3.1.1 sealed";
	}
	return "?";
}

// One connection through a proxy, logged on, with a.txt open; read() sends
// one READ with the time-out and returns its status.
struct client {
	HPOOL_CTX *mem = hpool_new(nullptr);
	kloop_context *ev = korvi_kloop_context_init(mem);
	dialect d;
	smbXcli_conn *conn = nullptr;
	smbXcli_session *session = nullptr;
	smbXcli_tcon *tcon = nullptr;
	uint16_t fnum = 0;
	uint64_t fp = 0, fv = 0;

	explicit client(dialect dd) : d(dd) {}
	~client() { hpool_free(mem); }

	bool open(int port)
	{
		int fd = connect_loopback(port);
		if (fd == -1)
			return false;
		struct GUID guid = GUID_random();
		NTSTATUS st;
		if (d == dialect::nt1) {
			conn = smbXcli_conn_create(mem, fd, "127.0.0.1", SMB_SIGNING_OFF, 0x800000D4, &guid, 0);
			st = smbXcli_negprot(conn, 10000, PROTOCOL_NT1, PROTOCOL_NT1);
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			ntlm_login l = smb1_ntlm_login(mem, ev, conn, "tester", "secret123");
			EXPECT_TRUE(NT_STATUS_IS_OK(l.status)) << nt_errstr(l.status);
			if (!NT_STATUS_IS_OK(l.status))
				return false;
			session = l.session;
			tcon = smb1_tree_connect(mem, ev, conn, session, "\\\\127.0.0.1\\SHARE", &st);
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			if (tcon == nullptr)
				return false;
			st = smb1cli_ntcreatex(conn, 10000, 1, tcon, session, "a.txt", 0, 0, 0x00120089, 0, 0x80, 7, 1,
			                       0x40, 2, 0, &fnum);
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
			return NT_STATUS_IS_OK(st);
		}
		enum protocol_types p = d == dialect::smb21 ? PROTOCOL_SMB2_10 : PROTOCOL_SMB3_11;
		conn = smbXcli_conn_create(mem, fd, "127.0.0.1", SMB_SIGNING_REQUIRED, 0, &guid, SMB2_CAP_LARGE_MTU);
		st = smbXcli_negprot(conn, 10000, p, p);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		ntlm_login l = smb2_ntlm_login(mem, conn, "tester", "secret123");
		EXPECT_TRUE(NT_STATUS_IS_OK(l.status)) << nt_errstr(l.status);
		if (!NT_STATUS_IS_OK(l.status))
			return false;
		session = l.session;
		if (d == dialect::smb311_sealed) {
			st = smb2cli_session_encryption_on(session);
			EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		}
		tcon = smbXcli_tcon_create(mem);
		st = smb2cli_tcon(conn, 10000, session, tcon, 0, "\\\\127.0.0.1\\share");
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		if (!NT_STATUS_IS_OK(st))
			return false;
		st = smb2cli_create(conn, 10000, session, tcon, "a.txt", 0, 2, 0x00120089, 0x80, 7, 1, 0x40, nullptr, &fp,
		                    &fv, nullptr, nullptr, nullptr);
		EXPECT_TRUE(NT_STATUS_IS_OK(st)) << nt_errstr(st);
		return NT_STATUS_IS_OK(st);
	}

	NTSTATUS read(uint32_t timeout_ms)
	{
		if (d == dialect::nt1) {
			kloop_req *r = smb1cli_readx_send(mem, ev, conn, timeout_ms, 1, tcon, session, fnum, 0, 6);
			if (r == nullptr || !kloop_req_poll(r, ev))
				return NT_STATUS_INTERNAL_ERROR;
			uint32_t received = 0;
			uint8_t *buf = nullptr;
			return smb1cli_readx_recv(r, &received, &buf);
		}
		uint8_t *data = nullptr;
		uint32_t len = 0;
		return smb2cli_read(conn, timeout_ms, session, tcon, 6, 0, fp, fv, 0, 0, mem, &data, &len);
	}
};

} // namespace

TEST(FloodingPeer, AReadEndsAtItsTimeOutWhateverTheSocketHolds)
{
	constexpr uint32_t timeout_ms = 1000;
	std::vector<std::string> argv = {"/usr/bin/python3", std::string(KORVI_SOURCE_DIR) + "/tests/smb/impacket_server.py",
	                                 share_dir()};
	spawned_peer impacket;
	ASSERT_TRUE(impacket.start(argv));
	ksmbd_peer ksmbd;
	ASSERT_TRUE(ksmbd.start("--seed " + share_dir()));

	for (dialect d : {dialect::nt1, dialect::smb21, dialect::smb311_sealed}) {
		for (flood what : {flood::keepalives, flood::unknown_ids}) {
			const char *what_name = what == flood::keepalives ? "keepalives" : "unknown ids";
			SCOPED_TRACE(testing::Message() << name_of(d) << ", " << what_name);
			std::vector<uint8_t> message =
			        what == flood::keepalives ? keepalive() : d == dialect::nt1 ? smb1_stray_reply() : smb2_break();
			flooding_proxy proxy(d == dialect::nt1 ? impacket.port : ksmbd.port, message);
			ASSERT_NE(proxy.port, 0);
			client cl(d);
			ASSERT_TRUE(cl.open(proxy.port));
			// Unflooded, the READ is answered.
			ASSERT_TRUE(NT_STATUS_IS_OK(cl.read(10000)));

			proxy.arm();
			double cpu0 = cpu_seconds();
			auto t0 = steady_clock::now();
			NTSTATUS st = cl.read(timeout_ms);
			double took = std::chrono::duration<double>(steady_clock::now() - t0).count();
			double cpu = cpu_seconds() - cpu0;
			bool flooded = proxy.streaming();
			proxy.stop_stream();

			EXPECT_TRUE(flooded) << "the stream ended before the READ did";
			EXPECT_GT(proxy.messages_sent(), 0u);
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_IO_TIMEOUT)) << nt_errstr(st);
			EXPECT_GE(took, timeout_ms / 1000.0 - 0.05);
			EXPECT_LT(took, 1.2 * timeout_ms / 1000.0);
			printf("%s, %s: %s after %.3f s (time-out %.1f s), %.2f s CPU, %llu messages\n", name_of(d),
			       what_name, nt_errstr(st), took, timeout_ms / 1000.0, cpu,
			       (unsigned long long)proxy.messages_sent());
		}
	}
}
