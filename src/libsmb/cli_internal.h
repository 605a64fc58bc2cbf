// What the connection layer's sources share beyond <korvi/libsmb.h>: the
// RPC pipe list and the DFS family list of a cli_state, and the blocking-call
// runner.
#pragma once

#include <korvi/libsmb.h>

namespace korvi::libsmb {

// The pipes open on a connection. The RPC named-pipe code links a pipe in
// when it opens it and out from the pipe's teardown; removing a pipe that is
// not linked (already removed, or never added) does nothing.
void cli_pipe_list_add(struct cli_state *cli, struct rpc_pipe_client *pipe) noexcept;
void cli_pipe_list_remove(struct cli_state *cli, struct rpc_pipe_client *pipe) noexcept;

// The DFS family of a connection: `head` stays at the front, `cli` goes to
// the end. `cli` must not be in a list yet.
void cli_dfs_family_append(struct cli_state *head, struct cli_state *cli) noexcept;
// The head of the family `cli` belongs to (cli itself when it is alone).
struct cli_state *cli_dfs_family_head(struct cli_state *cli) noexcept;

// Runs `send` on a private event context until the request finishes and
// returns what `recv` makes of it; `busy` while `conn` has requests pending,
// NT_STATUS_NO_MEMORY when the context or request cannot be made.
template <typename Send, typename Recv>
NTSTATUS run_blocking(struct smbXcli_conn *conn, NTSTATUS busy, Send send, Recv recv) noexcept
{
	if (conn != nullptr && smbXcli_conn_has_async_calls(conn))
		return busy;
	HPOOL_CTX *frame = hpool_stackframe();
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	struct kloop_req *req = ev != nullptr ? send(frame, ev) : nullptr;
	if (req != nullptr && kloop_req_poll_ntstatus(req, ev, &status))
		status = recv(req);
	hpool_free(frame);
	return status;
}

} // namespace korvi::libsmb

namespace korvi::libsmb {

// Detaches every outstanding glue request of `cli` from it, so that
// receiving such a request after `cli` is gone writes no raw_status.
void forget_cli_requests(struct cli_state *cli) noexcept;

} // namespace korvi::libsmb
