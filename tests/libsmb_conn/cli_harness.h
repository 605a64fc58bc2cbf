// A cli_state on one end of a socket pair (or of a loopback TCP connection,
// where writes may stop half way); the test plays the server on the other
// end with the SMB1/SMB2 reply builders of the transport tests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <korvi/libsmb.h>

#include "smb/harness.h"

namespace korvi::libsmb::test {

using korvi::smb::test::bytes;

// Both ends of a loopback TCP connection.
inline bool tcp_pair(int fds[2])
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	bool ok = bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 && listen(l, 1) == 0 &&
	          getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len) == 0;
	fds[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
	ok = ok && connect(fds[0], reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
	fds[1] = ok ? accept(l, nullptr, nullptr) : -1;
	close(l);
	return ok && fds[1] >= 0;
}

class CliHarness {
public:
	explicit CliHarness(int flags = 0, int signing = SMB_SIGNING_DEFAULT, bool tcp = false)
	{
		mem = hpool_new(nullptr);
		ev = korvi_kloop_context_init(mem);
		int fds[2];
		EXPECT_TRUE(tcp ? tcp_pair(fds) : socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
		peer_fd = fds[1];
		cli = cli_state_create(mem, fds[0], "peer", nullptr, signing, flags);
		EXPECT_NE(cli, nullptr);
	}
	~CliHarness()
	{
		hpool_free(mem);
		close(peer_fd);
	}
	CliHarness(const CliHarness &) = delete;
	CliHarness &operator=(const CliHarness &) = delete;

	// Pretends negotiation ended at NT1 with the given server capabilities.
	void as_nt1(uint32_t caps = 0x40)
	{
		smbXcli_conn *c = cli->conn;
		c->protocol = PROTOCOL_NT1;
		c->smb1.capabilities = caps;
		c->smb1.max_xmit = 4096;
		c->smb1.server.max_mux = 50;
		c->dispatch_incoming = smb1cli_conn_dispatch_incoming;
	}
	void as_smb2(enum protocol_types proto)
	{
		smbXcli_conn *c = cli->conn;
		c->protocol = proto;
		c->min_protocol = c->max_protocol = proto;
		c->dispatch_incoming = smb2cli_conn_dispatch_reply;
	}

	bool peer_readable(int timeout_ms = 0)
	{
		struct pollfd p = {peer_fd, POLLIN, 0};
		return poll(&p, 1, timeout_ms) == 1;
	}

	// Runs the loop until the client has written a whole PDU; returns it
	// without its frame header.
	bytes read_pdu()
	{
		for (int i = 0; i < 1000 && !peer_readable(); i++)
			kloop_loop_once(ev);
		if (!peer_readable(0)) {
			ADD_FAILURE() << "the client sent nothing";
			return bytes(64, 0);
		}
		uint8_t hdr[4];
		read_full(hdr, 4);
		bytes pdu(size_t(hdr[1]) << 16 | size_t(hdr[2]) << 8 | hdr[3]);
		read_full(pdu.data(), pdu.size());
		return pdu;
	}

	void send_pdu(const bytes &pdu)
	{
		bytes f = korvi::smb::test::frame(pdu);
		size_t done = 0;
		while (done < f.size()) {
			ssize_t n = write(peer_fd, f.data() + done, f.size() - done);
			ASSERT_GT(n, 0);
			done += size_t(n);
		}
	}

	void wait(kloop_req *req)
	{
		for (int i = 0; i < 1000 && kloop_req_is_in_progress(req); i++)
			kloop_loop_once(ev);
		ASSERT_FALSE(kloop_req_is_in_progress(req));
	}

	HPOOL_CTX *mem = nullptr;
	kloop_context *ev = nullptr;
	cli_state *cli = nullptr;
	int peer_fd = -1;

private:
	void read_full(uint8_t *p, size_t n)
	{
		size_t done = 0;
		while (done < n) {
			ssize_t r = read(peer_fd, p + done, n - done);
			ASSERT_GT(r, 0);
			done += size_t(r);
		}
	}
};

} // namespace korvi::libsmb::test
