// Arbitrary SMB2 replies to the requests of a named-pipe stream: after an
// open that succeeds, a plain read or a pipe transaction (first input byte)
// of a 6000-byte message, fed reply after reply from the input (a status
// selector, a 2-byte length and that many body bytes behind a well-formed
// header for the pending request). Whatever they say, the read delivers at
// most what it asked for, every request ends or can be freed, and only a
// close handed over to the tree connection outlives them.
#include <fcntl.h>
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
#include <korvi/tstream_smbXcli_np.h>

#include "smb/internal.h"

using namespace korvi::smb;

namespace {

struct fixture {
	HPOOL_CTX *mem;
	kloop_context *ev;
	smbXcli_conn *conn;
	smbXcli_session *session;
	smbXcli_tcon *tcon;
	int peer;
	fixture()
	{
		mem = hpool_new(nullptr);
		ev = korvi_kloop_context_init(mem);
		int fds[2];
		if (ev == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
			abort();
		peer = fds[1];
		fcntl(peer, F_SETFL, O_NONBLOCK);
		conn = smbXcli_conn_create(mem, fds[0], "fuzz", SMB_SIGNING_OFF, 0, nullptr, 0);
		if (conn == nullptr)
			abort();
		conn->protocol = conn->min_protocol = conn->max_protocol = PROTOCOL_SMB2_10;
		conn->dispatch_incoming = smb2cli_conn_dispatch_reply;
		session = smbXcli_session_create(mem, conn);
		tcon = smbXcli_tcon_create(mem);
		if (session == nullptr || tcon == nullptr)
			abort();
	}
	void drain_peer()
	{
		uint8_t buf[8192];
		while (read(peer, buf, sizeof(buf)) > 0) {
		}
	}
};

void quiet(void *, int, const char *) {}

void sentinel(kloop_context *, kloop_immediate *, void *private_data)
{
	*static_cast<bool *>(private_data) = true;
}

// Runs what is ready without blocking.
void spin(fixture &fx, HPOOL_CTX *tmp)
{
	for (int round = 0; round < 4; round++) {
		kloop_immediate *im = kloop_create_immediate(tmp);
		if (im == nullptr)
			return;
		bool fired = false;
		kloop_schedule_immediate(im, fx.ev, sentinel, &fired);
		for (int i = 0; i < 16 && !fired; i++)
			kloop_loop_once(fx.ev);
		hpool_free(im);
		fx.drain_peer();
	}
}

// Gives the oldest pending request a reply of status with body, once the
// request has gone out: a reply to a request not yet on the wire ends the
// connection, as it would from a real server.
bool answer(fixture &fx, HPOOL_CTX *tmp, uint32_t status, const uint8_t *body, size_t len)
{
	kloop_req *pending = pending_first(fx.conn);
	if (pending == nullptr)
		return false;
	auto *state = kloop_req_data(pending, struct smbXcli_req_state);
	// The socket pair stays writable while the peer end is drained, so each
	// turn of the loop moves the write on.
	for (int i = 0; i < 64 && state->write_req != nullptr && kloop_req_is_in_progress(state->write_req); i++) {
		kloop_loop_once(fx.ev);
		fx.drain_peer();
	}
	auto *buf = static_cast<uint8_t *>(hpool_zero_size(tmp, 4 + 64 + len));
	if (buf == nullptr)
		abort();
	uint8_t *hdr = buf + 4;
	hdr[0] = 0xFE, hdr[1] = 'S', hdr[2] = 'M', hdr[3] = 'B';
	put_le16(hdr + 4, 64);
	put_le32(hdr + SMB2_HDR_STATUS, status);
	put_le16(hdr + SMB2_HDR_OPCODE, le16(state->smb2.hdr + SMB2_HDR_OPCODE));
	put_le16(hdr + SMB2_HDR_CREDIT, 1);
	put_le32(hdr + SMB2_HDR_FLAGS, SMB2_HDR_FLAG_REDIRECT);
	put_le64(hdr + SMB2_HDR_MESSAGE_ID, le64(state->smb2.hdr + SMB2_HDR_MESSAGE_ID));
	if (len > 0)
		memcpy(hdr + 64, body, len);
	put_be24(buf + 1, uint32_t(64 + len));
	HPOOL_CTX *frame = hpool_new(tmp);
	NTSTATUS st = smb2cli_conn_dispatch_reply(fx.conn, frame, buf);
	hpool_free(frame);
	return NT_STATUS_IS_OK(st) || NT_STATUS_EQUAL(st, NT_STATUS_RETRY);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	if (!smbXcli_conn_is_connected(fx.conn))
		abort();
	fx.conn->smb2.cur_credits = 64;
	HPOOL_CTX *tmp = hpool_new(fx.mem);

	kloop_req *open = tstream_smbXcli_np_open_send(tmp, fx.ev, fx.conn, fx.session, fx.tcon, 0, 0, "srvsvc");
	if (open == nullptr)
		abort();
	uint8_t create[88] = {};
	put_le16(create, 0x59);
	put_le64(create + 64, 1);
	put_le64(create + 72, 2);
	if (!answer(fx, tmp, 0, create, sizeof(create)))
		abort();
	spin(fx, tmp);
	tstream_context *stream = nullptr;
	if (!NT_STATUS_IS_OK(tstream_smbXcli_np_open_recv(open, tmp, &stream)))
		abort();

	bool transact = size > 0 && (data[0] & 1);
	static uint8_t out[50] = {1, 2, 3};
	static uint8_t in[6000];
	kloop_req *w = nullptr;
	if (transact) {
		if (!NT_STATUS_IS_OK(tstream_smbXcli_np_use_trans(stream)))
			abort();
		struct iovec wv = {out, sizeof(out)};
		w = tstream_writev_send(tmp, fx.ev, stream, &wv, 1);
	}
	struct iovec rv = {in, sizeof(in)};
	kloop_req *r = tstream_readv_send(tmp, fx.ev, stream, &rv, 1);
	if (r == nullptr || (transact && w == nullptr))
		abort();
	spin(fx, tmp);

	size_t pos = size > 0 ? 1 : 0;
	static const uint32_t statuses[] = {0, 0x80000005 /* STATUS_BUFFER_OVERFLOW */, 0xC000014B /* PIPE_BROKEN */};
	while (pos + 3 <= size && fx.conn->num_pending != 0 && smbXcli_conn_is_connected(fx.conn)) {
		uint32_t status = statuses[data[pos] % 3];
		size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
		pos += 3;
		if (len > size - pos)
			len = size - pos;
		bool ok = answer(fx, tmp, status, data + pos, len);
		pos += len;
		if (!ok)
			break; // the connection would end here
		spin(fx, tmp);
	}
	if (!kloop_req_is_in_progress(r)) {
		int err = 0;
		int n = tstream_readv_recv(r, &err);
		if (n > int(sizeof(in)))
			abort();
	}
	// Whatever is still waiting goes; the teardown's close gets no answer
	// and must not hold the run.
	tstream_smbXcli_np_set_timeout(stream, 1);
	hpool_free(r);
	hpool_free(w);
	hpool_free(stream);
	// A close given up with its disconnect lives on under the tree
	// connection until the server answers it.
	uint8_t close_reply[60] = {0x3C};
	for (int i = 0; i < 4 && fx.conn->num_pending != 0; i++) {
		if (!answer(fx, tmp, 0, close_reply, sizeof(close_reply)))
			abort();
	}
	hpool_free(tmp);
	fx.drain_peer();
	if (fx.conn->num_pending != 0)
		abort();
	if (!smbXcli_conn_is_connected(fx.conn))
		abort();
	return 0;
}
