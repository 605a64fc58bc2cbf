// The SMB1 request shapes that many file operations share: a command whose
// only result is its status, and paths pushed into byte areas.

#include "libsmb/clifile_internal.h"

#include <cstring>

using namespace korvi::libsmb;

void korvi::libsmb::smb1_status_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	NTSTATUS status = cli_smb_recv(subreq, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

kloop_req *korvi::libsmb::smb1_status_create(HPOOL_CTX *mem_ctx, smb1_status_state **pstate, const char *type_name,
                                             const char *location)
{
	return _kloop_req_create(mem_ctx, pstate, sizeof(smb1_status_state), type_name, location);
}

kloop_req *korvi::libsmb::smb1_status_start(kloop_req *req, kloop_context *ev, uint8_t cmd, uint8_t additional_flags,
                                            uint8_t wct, bool want_bytes)
{
	auto *state = kloop_req_data(req, smb1_status_state);
	if (want_bytes && kloop_req_nomem(state->bytes, req))
		return kloop_req_post(req, ev);
	KORVI_ASSERT(wct <= sizeof(state->vwv) / sizeof(state->vwv[0]));
	kloop_req *subreq = cli_smb_send(state, ev, state->cli, cmd, additional_flags, wct, state->vwv,
	                                 smb_bytes_len(state->bytes), state->bytes);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, smb1_status_done, req);
	return req;
}

NTSTATUS korvi::libsmb::smb1_status_recv(kloop_req *req)
{
	return kloop_req_simple_recv_ntstatus(req);
}

uint8_t *korvi::libsmb::smb_bytes_push_path(uint8_t *bytes, cli_state *cli, const char *path)
{
	if (path == nullptr)
		return nullptr;
	static const uint8_t nothing = 0;
	bytes = smb_bytes_push_bytes(bytes, 4, &nothing, 0);
	return smb_bytes_push_str(bytes, smbXcli_conn_use_unicode(cli->conn), path, strlen(path) + 1, nullptr);
}

uint8_t *korvi::libsmb::trans2_bytes_push_path(uint8_t *bytes, cli_state *cli, const char *path)
{
	if (path == nullptr)
		return nullptr;
	return trans2_bytes_push_str(bytes, smbXcli_conn_use_unicode(cli->conn), path, strlen(path) + 1, nullptr);
}
