// Arbitrary replies to a pending SMB1 AndX chain of two or three members:
// the first input byte picks the members, the rest is a series of PDUs
// (each behind a 2-byte length) given to the dispatcher under the chain's
// MID. Whatever they say, the chain either goes on waiting or every member
// ends, and what a member is handed (its words and bytes) lies within the
// reply it came in.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/kloop.h>
#include <korvi/smbXcli_base.h>

#include "smb/internal.h"

namespace {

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
	// from a chain on a live connection.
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

void quiet(void *, int, const char *) {}

void sentinel(kloop_context *, kloop_immediate *, void *private_data)
{
	*static_cast<bool *>(private_data) = true;
}

// Runs what the loop has to do (the chain's write, deferred callbacks),
// without blocking, and throws away what reached the peer.
void drain(fixture &fx, HPOOL_CTX *tmp)
{
	kloop_immediate *im = kloop_create_immediate(tmp);
	if (im == nullptr)
		return;
	bool fired = false;
	kloop_schedule_immediate(im, fx.ev, sentinel, &fired);
	for (int i = 0; i < 8 && !fired; i++)
		kloop_loop_once(fx.ev);
	hpool_free(im);
	uint8_t sink[4096];
	while (recv(fx.peer, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
	}
}

// Runs the loop until the chain's PDU has gone out whole: a server answers
// what it has read, and a reply to a PDU still being written ends the
// connection before any member looks at it.
void send_out(fixture &fx, kloop_req *first)
{
	auto *state = kloop_req_data(first, struct smbXcli_req_state);
	uint8_t sink[4096];
	for (int i = 0; i < 64 && state->write_req != nullptr && smbXcli_conn_is_connected(fx.conn); i++) {
		kloop_loop_once(fx.ev);
		while (recv(fx.peer, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
		}
	}
	// a write that failed ends the connection instead
	if (state->write_req != nullptr && smbXcli_conn_is_connected(fx.conn))
		abort();
}

struct member_kind {
	uint8_t cmd;
	uint8_t wct;
};

// AndX commands (any member) and two plain ones (the last member only).
constexpr member_kind andx[] = {{0x2E, 12}, {0x2F, 14}, {0xA2, 24}, {0x24, 8}, {0x75, 4}, {0x73, 13}};
constexpr member_kind plain[] = {{0x2B, 1}, {0x04, 3}};

bool within(const void *p, size_t len, const uint8_t *start, size_t size)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return len == 0 || (b >= start && len <= size && size_t(b - start) <= size - len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	if (!smbXcli_conn_is_connected(fx.conn))
		fx.connect();
	HPOOL_CTX *tmp = hpool_new(fx.mem);
	uint8_t pick = size > 0 ? data[0] : 0;
	int members = 2 + (pick & 1);
	static uint16_t vwv[3][24];
	memset(vwv, 0, sizeof(vwv));
	kloop_req *reqs[3] = {};
	for (int i = 0; i < members; i++) {
		uint8_t bits = uint8_t(pick >> (1 + 2 * i));
		member_kind k = i == members - 1 && (bits & 2) ? plain[bits & 1] : andx[(bits & 3) % (i == 0 ? 6 : 4)];
		reqs[i] = smb1cli_req_create(tmp, fx.ev, fx.conn, k.cmd, 0, 0, 0, 0, 0, 0, nullptr, nullptr, k.wct, vwv[i], 0,
		                             nullptr);
		if (reqs[i] == nullptr)
			abort();
	}
	if (!NT_STATUS_IS_OK(smb1cli_req_chain_submit(reqs, members)))
		abort();
	send_out(fx, reqs[0]);
	uint16_t mid = smb1cli_req_mid(reqs[0]);
	auto in_progress = [&] {
		for (int i = 0; i < members; i++)
			if (kloop_req_is_in_progress(reqs[i]))
				return true;
		return false;
	};
	size_t pos = size > 0 ? 1 : 0;
	while (pos + 2 <= size && in_progress() && smbXcli_conn_is_connected(fx.conn)) {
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
			break; // the connection would end here
		hpool_free(frame);
		drain(fx, tmp);
	}
	// one member ended: all of them did
	bool any_done = false, all_done = true;
	for (int i = 0; i < members; i++) {
		bool done = !kloop_req_is_in_progress(reqs[i]);
		any_done |= done;
		all_done &= done;
	}
	if (any_done != all_done)
		abort();
	for (int i = 0; all_done && i < members; i++) {
		uint8_t *hdr = nullptr, *bytes = nullptr, *inbuf = nullptr;
		uint8_t wct = 0;
		uint16_t *words = nullptr;
		uint32_t num_bytes = 0;
		NTSTATUS status = smb1cli_req_recv(reqs[i], tmp, nullptr, &hdr, &wct, &words, nullptr, &num_bytes, &bytes,
		                                   nullptr, &inbuf, nullptr, 0);
		if (NT_STATUS_IS_ERR(status) && hdr == nullptr)
			continue;
		if (inbuf == nullptr || hdr != inbuf + 4)
			abort();
		size_t pdu = hpool_get_size(inbuf) - 4;
		if (!within(words, size_t(wct) * 2, hdr, pdu) || !within(bytes, num_bytes, hdr, pdu))
			abort();
	}
	hpool_free(tmp);
	if (fx.conn->num_pending != 0)
		abort();
	return 0;
}
