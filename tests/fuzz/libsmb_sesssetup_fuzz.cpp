// Arbitrary replies to a pending SMB1 session setup on a cli_state: the
// security-blob form (extended security) or the guest form, chosen by the
// first input byte. The input's PDUs (each behind a 2-byte length) are given
// to the dispatcher under the request's MID, each once that request is wholly
// on the wire (a reply to one still going out ends the connection). Whatever
// they say, the setup goes on waiting or ends with a status, and the
// connection's server strings stay valid. A PDU the dispatcher refuses ends
// the connection, as the read path does; the next input gets a new one.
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
#include <korvi/libsmb.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>

#include "smb/internal.h"
#include "common/tmp_path.h"

namespace {

struct fixture {
	HPOOL_CTX *mem;
	kloop_context *ev;
	cli_state *cli;
	int peer;
	fixture()
	{
		std::string path_buf = korvi::test::tmp_template("korvi-sesssetup-fuzz-");
		char *path = path_buf.data();
		int cfd = mkstemp(path);
		if (cfd >= 0) {
			close(cfd);
			lp_load_client(path);
			unlink(path);
		}
		mem = hpool_new(nullptr);
		ev = korvi_kloop_context_init(mem);
		if (ev == nullptr)
			abort();
		connect();
	}
	void connect()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
			abort();
		peer = fds[1];
		fcntl(peer, F_SETFL, O_NONBLOCK);
		cli = cli_state_create(mem, fds[0], "fuzz", nullptr, SMB_SIGNING_DEFAULT, 0);
		if (cli == nullptr)
			abort();
		smbXcli_conn *c = cli->conn;
		c->protocol = PROTOCOL_NT1;
		c->smb1.max_xmit = 4096;
		c->smb1.server.max_mux = 50;
		c->smb1.server.security_mode = 3;
		c->dispatch_incoming = smb1cli_conn_dispatch_incoming;
	}
	void reconnect()
	{
		cli_shutdown(cli);
		close(peer);
		connect();
	}
	void drain_peer()
	{
		uint8_t buf[4096];
		while (read(peer, buf, sizeof(buf)) > 0) {
		}
	}
};

void quiet(void *, int, const char *) {}

void sentinel(kloop_context *, kloop_immediate *, void *private_data)
{
	*static_cast<bool *>(private_data) = true;
}

void deadline(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	*static_cast<bool *>(private_data) = true;
}

// The oldest pending request has all of its PDU on the wire.
bool sent(fixture &fx)
{
	kloop_req *first = korvi::smb::pending_first(fx.cli->conn);
	return first != nullptr && kloop_req_data(first, struct smbXcli_req_state)->write_req == nullptr;
}

// Runs what is ready: the deferred callbacks, then, while a PDU waits to go
// out, turns that poll the socket; until the next request is pending and
// sent, or the setup is over. A turn with an immediate scheduled polls no
// descriptor, so the polling turns are bounded by a timer instead, which
// they never reach: the socket is drained and always writable.
void spin(fixture &fx, HPOOL_CTX *tmp, kloop_req *req)
{
	for (int round = 0; round < 8 && kloop_req_is_in_progress(req); round++) {
		kloop_immediate *im = kloop_create_immediate(tmp);
		if (im == nullptr)
			return;
		bool fired = false;
		kloop_schedule_immediate(im, fx.ev, sentinel, &fired);
		for (int i = 0; i < 16 && !fired; i++)
			kloop_loop_once(fx.ev);
		hpool_free(im);
		fx.drain_peer();
		if (sent(fx) || fx.cli->conn->num_pending == 0)
			return;
		bool due = false;
		kloop_timer *te = kloop_add_timer(fx.ev, tmp, kloop_timeval_current_ofs(1, 0), deadline, &due);
		if (te == nullptr)
			return;
		for (int i = 0; i < 16 && !due && !sent(fx) && fx.cli->conn->num_pending != 0; i++) {
			kloop_loop_once(fx.ev);
			fx.drain_peer();
		}
		hpool_free(te);
		if (sent(fx))
			return;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	if (!smbXcli_conn_is_connected(fx.cli->conn))
		abort();
	HPOOL_CTX *tmp = hpool_new(fx.mem);
	bool blob_form = size > 0 && (data[0] & 1);
	fx.cli->conn->smb1.capabilities = blob_form ? 0x80000050 : 0x50;
	kloop_req *req = blob_form ? cli_session_setup_send(tmp, fx.ev, fx.cli, "u", "p", 2, "p", 2, "")
	                           : cli_session_setup_send(tmp, fx.ev, fx.cli, "", "", 0, "", 0, "");
	if (req == nullptr)
		abort();
	spin(fx, tmp, req);

	size_t pos = size > 0 ? 1 : 0;
	while (pos + 2 <= size && kloop_req_is_in_progress(req) && fx.cli->conn->num_pending != 0) {
		uint16_t mid = smb1cli_req_mid(korvi::smb::pending_first(fx.cli->conn));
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
		buf[4 + 4] = 0x73;
		korvi::smb::put_le16(buf + 4 + 30, mid);
		korvi::smb::put_be24(buf + 1, uint32_t(hpool_get_size(buf) - 4));
		HPOOL_CTX *frame = hpool_new(tmp);
		NTSTATUS status = smb1cli_conn_dispatch_incoming(fx.cli->conn, frame, buf);
		hpool_free(frame);
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_RETRY)) {
			smbXcli_conn_disconnect(fx.cli->conn, status);
			break;
		}
		spin(fx, tmp, req);
	}
	if (!kloop_req_is_in_progress(req))
		(void)cli_session_setup_recv(req);
	hpool_free(tmp);
	fx.drain_peer();
	if (fx.cli->conn->num_pending != 0 || fx.cli->server_os == nullptr || fx.cli->server_type == nullptr ||
	    fx.cli->server_domain == nullptr)
		abort();
	if (!smbXcli_conn_is_connected(fx.cli->conn))
		fx.reconnect();
	return 0;
}
