// SMB1 requests and transactions on a cli_state: the connection's session,
// tree, pid and time-out go in; the status of each reply comes back into
// raw_status and, unless the connection keeps DOS errors, is mapped to an
// NT status.
#include "libsmb/cli_internal.h"

#include <korvi/status.h>

#include "os/assert.h"
#include "util/misc/chunk_watch.h"

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr uint8_t SMBsesssetupX = 0x73;

// Ties a transport request to the connection it was made for. It is a child
// of the request; the receive functions find it through a per-thread list,
// since connections belong to the thread that drives their loops.
struct glue_record {
	struct cli_state *cli;
	struct kloop_req *req;
	uint8_t smb_command;
	glue_record *prev, *next;
};

thread_local glue_record *g_records = nullptr;

int glue_record_destructor(glue_record *r)
{
	if (r->prev != nullptr)
		r->prev->next = r->next;
	else if (g_records == r)
		g_records = r->next;
	if (r->next != nullptr)
		r->next->prev = r->prev;
	r->prev = r->next = nullptr;
	return 0;
}

glue_record *attach_record(struct kloop_req *req, struct cli_state *cli, uint8_t smb_command, const char *type_name)
{
	auto *r = static_cast<glue_record *>(_hpool_zero(req, sizeof(glue_record), type_name));
	if (r == nullptr)
		return nullptr;
	r->cli = cli;
	r->req = req;
	r->smb_command = smb_command;
	r->next = g_records;
	if (g_records != nullptr)
		g_records->prev = r;
	g_records = r;
	hpool_set_destructor(r, glue_record_destructor);
	return r;
}

glue_record *find_record(struct kloop_req *req)
{
	for (glue_record *r = g_records; r != nullptr; r = r->next) {
		if (r->req == req)
			return r;
	}
	return nullptr;
}

NTSTATUS map_dos(NTSTATUS status, bool map_dos_errors)
{
	if (map_dos_errors && NT_STATUS_IS_DOS(status))
		return dos_to_ntstatus(korvi::libsmb::dos_class(status), NT_STATUS_DOS_CODE(status));
	return status;
}

} // namespace

void korvi::libsmb::forget_cli_requests(struct cli_state *cli) noexcept
{
	for (glue_record *r = g_records; r != nullptr; r = r->next) {
		if (r->cli == cli)
			r->cli = nullptr;
	}
}

bool korvi::libsmb::cli_slot_watch(HPOOL_CTX *holder, struct cli_state **slot) noexcept
{
	return korvi::util::chunk_watch_new(
	               holder, *slot, [](void *arg) { *static_cast<struct cli_state **>(arg) = nullptr; }, slot) !=
	       nullptr;
}

struct kloop_req *cli_smb_req_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                     uint8_t smb_command, uint8_t additional_flags, uint8_t wct, uint16_t *vwv,
                                     int iov_count, struct iovec *bytes_iov) noexcept
{
	struct kloop_req *req = smb1cli_req_create(mem_ctx, ev, cli->conn, smb_command, additional_flags, 0, 0, 0,
	                                           korvi::libsmb::cli_request_timeout(cli), cli->smb1.pid,
	                                           cli->smb1.tcon, cli->smb1.session, wct, vwv, iov_count, bytes_iov);
	if (req == nullptr)
		return nullptr;
	if (attach_record(req, cli, smb_command, "struct cli_smb_req_state") == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	return req;
}

struct kloop_req *cli_smb_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint8_t smb_command,
                               uint8_t additional_flags, uint8_t wct, uint16_t *vwv, uint32_t num_bytes,
                               const uint8_t *bytes) noexcept
{
	// The request copies the range itself, not the bytes.
	struct iovec iov = {const_cast<uint8_t *>(bytes), num_bytes};
	struct kloop_req *req = cli_smb_req_create(mem_ctx, ev, cli, smb_command, additional_flags, wct, vwv, 1, &iov);
	if (req == nullptr)
		return nullptr;
	NTSTATUS status = smb1cli_req_chain_submit(&req, 1);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	return req;
}

NTSTATUS cli_smb_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pinbuf, uint8_t min_wct, uint8_t *pwct,
                      uint16_t **pvwv, uint32_t *pnum_bytes, uint8_t **pbytes) noexcept
{
	if (pinbuf != nullptr)
		*pinbuf = nullptr;
	if (pwct != nullptr)
		*pwct = 0;
	if (pvwv != nullptr)
		*pvwv = nullptr;
	if (pnum_bytes != nullptr)
		*pnum_bytes = 0;
	if (pbytes != nullptr)
		*pbytes = nullptr;

	struct iovec *iov = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	uint8_t *inbuf = nullptr;
	NTSTATUS status = smb1cli_req_recv(req, mem_ctx, &iov, nullptr, &wct, &vwv, nullptr, &num_bytes, &bytes,
	                                   nullptr, &inbuf, nullptr, 0);

	bool session_setup_more = false;
	bool map_dos_errors = true;
	if (glue_record *r = find_record(req)) {
		session_setup_more =
		        r->smb_command == SMBsesssetupX && NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED);
		if (r->cli != nullptr) {
			map_dos_errors = r->cli->map_dos_errors;
			r->cli->raw_status = status;
		}
		hpool_free(r);
	}
	status = map_dos(status, map_dos_errors);

	// With a memory context the reply ranges were moved there; without one
	// they stay with the request and go with it.
	auto release = [&] {
		if (mem_ctx != nullptr)
			hpool_free(iov);
	};
	if (NT_STATUS_IS_ERR(status) && !session_setup_more) {
		release();
		return status;
	}
	if (wct < min_wct) {
		release();
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	if (pwct != nullptr)
		*pwct = wct;
	if (pvwv != nullptr)
		*pvwv = vwv;
	if (pnum_bytes != nullptr)
		*pnum_bytes = num_bytes;
	if (pbytes != nullptr)
		*pbytes = bytes;

	if (mem_ctx != nullptr && inbuf != nullptr) {
		// A PDU that answers an AndX chain is shared by the chain's replies
		// (the others hold references): then the ranges keep it alive.
		bool shared = hpool_reference_count(inbuf) > 0;
		if (!shared) {
			hpool_steal(mem_ctx, inbuf);
			hpool_free(iov);
		}
		if (pinbuf != nullptr)
			*pinbuf = inbuf;
	} else if (pinbuf != nullptr) {
		*pinbuf = inbuf;
	}
	return status;
}

struct kloop_req *cli_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint8_t cmd,
                                 const char *pipe_name, uint16_t fid, uint16_t function, int flags, uint16_t *setup,
                                 uint8_t num_setup, uint8_t max_setup, uint8_t *param, uint32_t num_param,
                                 uint32_t max_param, uint8_t *data, uint32_t num_data, uint32_t max_data) noexcept
{
	struct kloop_req *req =
	        smb1cli_trans_send(mem_ctx, ev, cli->conn, cmd, 0, 0, 0, 0, korvi::libsmb::cli_request_timeout(cli),
	                           cli->smb1.pid, cli->smb1.tcon, cli->smb1.session, pipe_name, fid, function, flags,
	                           setup, num_setup, max_setup, param, num_param, max_param, data, num_data, max_data);
	if (req == nullptr)
		return nullptr;
	if (attach_record(req, cli, cmd, "struct cli_trans_state") == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	return req;
}

NTSTATUS cli_trans_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint16_t *recv_flags2, uint16_t **setup,
                        uint8_t min_setup, uint8_t *num_setup, uint8_t **param, uint32_t min_param, uint32_t *num_param,
                        uint8_t **data, uint32_t min_data, uint32_t *num_data) noexcept
{
	NTSTATUS status = smb1cli_trans_recv(req, mem_ctx, recv_flags2, setup, min_setup, num_setup, param, min_param,
	                                     num_param, data, min_data, num_data);
	bool map_dos_errors = true;
	if (glue_record *r = find_record(req)) {
		if (r->cli != nullptr) {
			map_dos_errors = r->cli->map_dos_errors;
			r->cli->raw_status = status;
		}
		hpool_free(r);
	}
	return map_dos(status, map_dos_errors);
}

NTSTATUS cli_trans(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint8_t trans_cmd, const char *pipe_name, uint16_t fid,
                   uint16_t function, int flags, uint16_t *setup, uint8_t num_setup, uint8_t max_setup, uint8_t *param,
                   uint32_t num_param, uint32_t max_param, uint8_t *data, uint32_t num_data, uint32_t max_data,
                   uint16_t *recv_flags2, uint16_t **rsetup, uint8_t min_rsetup, uint8_t *num_rsetup, uint8_t **rparam,
                   uint32_t min_rparam, uint32_t *num_rparam, uint8_t **rdata, uint32_t min_rdata,
                   uint32_t *num_rdata) noexcept
{
	NTSTATUS status = smb1cli_trans(
	        mem_ctx, cli->conn, trans_cmd, 0, 0, 0, 0, korvi::libsmb::cli_request_timeout(cli), cli->smb1.pid,
	        cli->smb1.tcon, cli->smb1.session, pipe_name, fid, function, flags, setup, num_setup, max_setup, param,
	        num_param, max_param, data, num_data, max_data, recv_flags2, rsetup, min_rsetup, num_rsetup, rparam,
	        min_rparam, num_rparam, rdata, min_rdata, num_rdata);
	cli->raw_status = status;
	return map_dos(status, cli->map_dos_errors);
}
