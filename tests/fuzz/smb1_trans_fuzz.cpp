// Arbitrary replies to a pending SMB1 transaction: the input is a series of
// PDUs (each behind a 2-byte length) given to the dispatcher under the
// transaction's MID. Whatever they say, the transaction either goes on
// waiting or ends; what it hands out lies within the totals it accepted.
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
	// A connection that a run ended gives way to a new one, so that every
	// run starts from a transaction on a live connection.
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

// Runs the loop until the request's PDU has gone out whole: a reply to a
// PDU still being written ends the connection before the transaction
// looks at it.
void send_out(fixture &fx, kloop_req *pending)
{
	auto *state = kloop_req_data(pending, struct smbXcli_req_state);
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

void quiet(void *, int, const char *) {}

void sentinel(kloop_context *, kloop_immediate *, void *private_data)
{
	*static_cast<bool *>(private_data) = true;
}

// Runs what the dispatcher deferred, without blocking.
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	if (!smbXcli_conn_is_connected(fx.conn))
		fx.connect();
	HPOOL_CTX *tmp = hpool_new(fx.mem);
	uint8_t cmd = size > 0 && (data[0] & 1) ? 0xA0 : 0x32;
	uint16_t setup[1] = {1};
	uint8_t param[3] = {1, 2, 3};
	kloop_req *req = smb1cli_trans_send(tmp, fx.ev, fx.conn, cmd, 0, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr, 0, 0,
	                                    0, setup, 1, 0, param, 3, 64, nullptr, 0, 512);
	if (req == nullptr)
		abort();
	uint16_t mid = 0;
	if (fx.conn->num_pending != 0)
		send_out(fx, korvi::smb::pending_first(fx.conn));
	if (fx.conn->num_pending != 0)
		mid = smb1cli_req_mid(korvi::smb::pending_first(fx.conn));
	size_t pos = size > 0 ? 1 : 0;
	while (pos + 2 <= size && kloop_req_is_in_progress(req) && smbXcli_conn_is_connected(fx.conn)) {
		size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
		pos += 2;
		if (len > size - pos)
			len = size - pos;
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
	if (!kloop_req_is_in_progress(req)) {
		uint8_t *p = nullptr, *d = nullptr;
		uint32_t np = 0, nd = 0;
		NTSTATUS status = smb1cli_trans_recv(req, tmp, nullptr, nullptr, 0, nullptr, &p, 0, &np, &d, 0, &nd);
		if (NT_STATUS_IS_OK(status) && (np > 64 || nd > 512 || (np != 0 && p == nullptr)))
			abort();
	}
	hpool_free(tmp);
	if (fx.conn->num_pending != 0)
		abort();
	return 0;
}
