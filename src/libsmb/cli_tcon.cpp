// Tree connect, tree disconnect and logoff.
#include "libsmb/cli_internal.h"

#include <korvi/debug.h>

using namespace korvi::libsmb;

namespace {

constexpr uint8_t SMBtdis = 0x71;

struct cli_tdis_state {
	struct cli_state *cli;
};

void cli_tdis_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_tdis_state);
	NTSTATUS status = cli_smb_recv(subreq, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	cli_state_set_tid(state->cli, UINT16_MAX);
	kloop_req_done(req);
}

struct kloop_req *cli_tdis_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli)
{
	struct cli_tdis_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_tdis_state);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	struct kloop_req *subreq = cli_smb_send(state, ev, cli, SMBtdis, 0, 0, nullptr, 0, nullptr);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_tdis_done, req);
	return req;
}

NTSTATUS cli_tdis_recv(struct kloop_req *req)
{
	return kloop_req_simple_recv_ntstatus(req);
}

} // namespace

NTSTATUS cli_tdis(struct cli_state *cli) noexcept
{
	if (smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02) {
		NTSTATUS status = smb2cli_tdis(cli->conn, uint32_t(cli->timeout), cli->smb2.session, cli->smb2.tcon);
		if (NT_STATUS_IS_OK(status)) {
			// No tree connection is held any more: cli_state_has_tcon
			// answers by this on SMB2.
			hpool_free(cli->smb2.tcon);
			cli->smb2.tcon = nullptr;
		}
		return status;
	}
	return run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) { return cli_tdis_send(frame, ev, cli); },
	        cli_tdis_recv);
}
