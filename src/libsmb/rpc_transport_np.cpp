// The RPC byte transport over a named pipe of an SMB connection: the pipe
// is opened as a stream on the connection's session and tree connection
// (SMB1 or SMB2 by the dialect), retried while the server has not started
// it yet, and handed to the stream transport of the RPC client.

#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/rpc_np.h>
#include <korvi/status.h>
#include <korvi/tstream_smbXcli_np.h>
#include <korvi/util_time.h>

#include "hpool/hpool_internal.h"
#include "libsmb/call_deadline.h"
#include "util/misc/chunk_watch.h"
#include "kloop/blocking.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

struct rpc_transport_np_init_state {
	// unwatched: the request's result, made under its state, handed over by the receipt
	struct rpc_cli_transport *transport;
	int retries;
	struct kloop_context *ev;
	unsigned int timeout;
	struct timeval abs_timeout;
	const char *pipe_name;
	// The connection, session and tree connection the pipe is opened on,
	// which the caller may free while an open or the wait before a retry
	// is under way: the next try then ends the request.
	korvi::util::chunk_watch *conn;
	korvi::util::chunk_watch *session;
	korvi::util::chunk_watch *tcon;
	uint16_t pid;
};

namespace {

void rpc_transport_np_init_pipe_open(struct kloop_req *subreq);

bool np_init_start_open(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct rpc_transport_np_init_state);
	auto *conn = korvi::util::watched<smbXcli_conn>(state->conn);
	auto *session = korvi::util::watched<smbXcli_session>(state->session);
	auto *tcon = korvi::util::watched<smbXcli_tcon>(state->tcon);
	if (conn == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return false;
	}
	if (session == nullptr || tcon == nullptr) {
		kloop_req_nterror(req, NT_STATUS_REQUEST_ABORTED);
		return false;
	}
	struct kloop_req *subreq = tstream_smbXcli_np_open_send(state, state->ev, conn, session, tcon, state->pid,
	                                                        state->timeout, state->pipe_name);
	if (kloop_req_nomem(subreq, req))
		return false;
	kloop_req_set_callback(subreq, rpc_transport_np_init_pipe_open, req);
	return true;
}

void rpc_transport_np_init_pipe_open_retry(struct kloop_context *ev, struct kloop_timer *te,
                                           struct timeval current_time, void *private_data)
{
	(void)ev;
	(void)current_time;
	auto *req = static_cast<struct kloop_req *>(private_data);
	auto *state = kloop_req_data(req, struct rpc_transport_np_init_state);
	hpool_free(te);
	state->retries++;
	(void)np_init_start_open(req);
}

// A pipe the server has not started yet (PIPE_NOT_AVAILABLE) is asked for
// again, waiting 100 ms longer each time, until the connection's time-out
// has passed; the opened stream then becomes the RPC transport.
void rpc_transport_np_init_pipe_open(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct rpc_transport_np_init_state);
	struct tstream_context *stream = nullptr;
	NTSTATUS status = tstream_smbXcli_np_open_recv(subreq, state, &stream);
	hpool_free(subreq);
	if (NT_STATUS_EQUAL(status, NT_STATUS_PIPE_NOT_AVAILABLE) && !timeval_expired(&state->abs_timeout)) {
		// The server starts some pipes on demand: wait a little longer
		// each time, until the connection's time-out has passed.
		DEBUG(2, ("RPC pipe %s not available, retry %d\n", state->pipe_name, state->retries));
		struct kloop_timer *te =
		        kloop_add_timer(state->ev, state, timeval_current_ofs_msec(100u * uint32_t(state->retries)),
		                        rpc_transport_np_init_pipe_open_retry, req);
		if (te == nullptr) {
			DEBUG(2, ("Failed to create asynchronous kloop_timer\n"));
			kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		}
		return;
	}
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	status = rpc_transport_tstream_init(state, &stream, &state->transport);
	hpool_free(stream);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *rpc_transport_np_init_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                             const struct ndr_interface_table *table) noexcept
{
	struct rpc_transport_np_init_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct rpc_transport_np_init_state);
	if (req == nullptr)
		return nullptr;
	if (cli == nullptr || cli->conn == nullptr || table == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_HANDLE, __location__);
	}
	struct smbXcli_session *session;
	struct smbXcli_tcon *tcon;
	if (smbXcli_conn_protocol(cli->conn) < PROTOCOL_SMB2_02) {
		session = cli->smb1.session;
		tcon = cli->smb1.tcon;
		state->pid = cli->smb1.pid;
	} else {
		session = cli->smb2.session;
		tcon = cli->smb2.tcon;
		state->pid = 0;
	}
	if (session == nullptr || tcon == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->conn = korvi::util::chunk_watch_new(state, cli->conn);
	state->session = korvi::util::chunk_watch_new(state, session);
	state->tcon = korvi::util::chunk_watch_new(state, tcon);
	if (state->conn == nullptr || state->session == nullptr || state->tcon == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	state->ev = ev;
	state->timeout = korvi::libsmb::cli_request_timeout(cli);
	state->abs_timeout = timeval_current_ofs_msec(state->timeout);
	char *name = dcerpc_default_transport_endpoint(state, NCACN_NP, table);
	if (kloop_req_nomem(name, req))
		return kloop_req_post(req, ev);
	while (name[0] == '\\')
		name++;
	state->pipe_name = name;
	if (!np_init_start_open(req))
		return kloop_req_post(req, ev);
	return req;
}

NTSTATUS rpc_transport_np_init_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx,
                                    struct rpc_cli_transport **presult) noexcept
{
	auto *state = kloop_req_data(req, struct rpc_transport_np_init_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*presult = hpool_move(mem_ctx, &state->transport);
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS rpc_transport_np_init(HPOOL_CTX *mem_ctx, struct cli_state *cli, const struct ndr_interface_table *table,
                               struct rpc_cli_transport **presult) noexcept
{
	NTSTATUS status = korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return rpc_transport_np_init_send(frame, ev, cli, table);
	        },
	        [&](struct kloop_req *req) { return rpc_transport_np_init_recv(req, mem_ctx, presult); });
	if (cli != nullptr)
		korvi::libsmb::drop_if_timed_out(cli->conn);
	return status;
}
