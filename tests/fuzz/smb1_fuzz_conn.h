// An SMB1 connection whose peer end the fuzz target holds, and the steps
// its targets share: sending a request out whole, running what the loop
// deferred, and handing the dispatcher one reply PDU under a MID.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/smbXcli_base.h>

#include "smb/internal.h"

namespace smb1fuzz {

struct fixture {
	HPOOL_CTX *mem;
	kloop_context *ev;
	smbXcli_conn *conn = nullptr;
	int peer = -1;
	fixture()
	{
		mem = hpool_new(nullptr);
		ev = korvi_kloop_context_init(mem);
		if (ev == nullptr)
			abort();
		connect();
	}
	// A connection that a run ended (a reply the client refused to
	// believe ends it) gives way to a new one, so that every run starts
	// from a request on a live connection.
	void connect()
	{
		if (conn != nullptr) {
			hpool_free(conn);
			close(peer);
		}
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
			abort();
		peer = fds[1];
		conn = smbXcli_conn_create(mem, fds[0], "fuzz", SMB_SIGNING_DEFAULT, 0, nullptr, 0);
		if (conn == nullptr)
			abort();
		conn->protocol = PROTOCOL_NT1;
		conn->smb1.max_xmit = 4096;
		conn->smb1.server.max_mux = 50;
		conn->dispatch_incoming = smb1cli_conn_dispatch_incoming;
	}
};

inline void quiet(void *, int, const char *) {}

inline void discard_sent(fixture &fx)
{
	uint8_t sink[4096];
	while (recv(fx.peer, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
	}
}

inline void sentinel(kloop_context *, kloop_immediate *, void *private_data)
{
	*static_cast<bool *>(private_data) = true;
}

// Runs what the loop has to do (writes, deferred callbacks), without
// blocking, and throws away what reached the peer.
inline void drain(fixture &fx, HPOOL_CTX *tmp)
{
	kloop_immediate *im = kloop_create_immediate(tmp);
	if (im == nullptr)
		return;
	bool fired = false;
	kloop_schedule_immediate(im, fx.ev, sentinel, &fired);
	for (int i = 0; i < 8 && !fired; i++)
		kloop_loop_once(fx.ev);
	hpool_free(im);
	discard_sent(fx);
}

// Runs the loop until the request's PDU has gone out whole: a server
// answers what it has read, and a reply to a PDU still being written ends
// the connection before the request looks at it.
inline void send_out(fixture &fx, kloop_req *first)
{
	auto *state = kloop_req_data(first, struct smbXcli_req_state);
	for (int i = 0; i < 64 && state->write_req != nullptr && smbXcli_conn_is_connected(fx.conn); i++) {
		kloop_loop_once(fx.ev);
		discard_sent(fx);
	}
	// a write that failed ends the connection instead
	if (state->write_req != nullptr && smbXcli_conn_is_connected(fx.conn))
		abort();
}

// The next PDU of the input (behind its 2-byte length, from pos on) given
// to the dispatcher as a reply under mid, then what it deferred run;
// false when there is none left or the connection would end here.
inline bool dispatch_next(fixture &fx, HPOOL_CTX *tmp, const uint8_t *data, size_t size, size_t &pos, uint16_t mid)
{
	if (pos + 2 > size)
		return false;
	size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
	pos += 2;
	if (len > size - pos)
		len = size - pos;
	// at least a header's room, so that the MID can be placed
	auto *buf = static_cast<uint8_t *>(hpool_zero_size(tmp, 4 + (len < 32 ? 32 : len)));
	if (buf == nullptr)
		abort();
	memcpy(buf + 4, data + pos, len);
	pos += len;
	buf[4] = 0xFF, buf[5] = 'S', buf[6] = 'M', buf[7] = 'B';
	korvi::smb::put_le16(buf + 4 + 30, mid);
	korvi::smb::put_be24(buf + 1, uint32_t(hpool_get_size(buf) - 4));
	HPOOL_CTX *frame = hpool_new(tmp);
	NTSTATUS status = smb1cli_conn_dispatch_incoming(fx.conn, frame, buf);
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_RETRY))
		return false;
	hpool_free(frame);
	drain(fx, tmp);
	return true;
}

} // namespace smb1fuzz
