// Server-side copy: a resume key for the source, then copy-chunk requests
// naming source and destination ranges, so that no file data crosses the
// network; otherwise a read-and-write copy in blocks of 1 MiB.

#include "libsmb/clifile_internal.h"

#include <korvi/debug.h>
#include <korvi/gen/ndr_ioctl.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ndr/typed_fn.h"
#include "hpool/hpool_internal.h"

using namespace korvi::libsmb;

namespace {

constexpr uint32_t FSCTL_SRV_REQUEST_RESUME_KEY = 0x00140078;
constexpr uint32_t FSCTL_SRV_COPYCHUNK_WRITE = 0x001480F2;
constexpr uint32_t SMB2_IOCTL_FLAG_IS_FSCTL = 1;
constexpr uint64_t MAX_OFFSET = UINT64_C(0x7FFFFFFFFFFFFFFF);

bool passes_max(uint64_t value, uint64_t add)
{
	return add > MAX_OFFSET || value > MAX_OFFSET - add;
}

struct cli_smb2_splice_state {
	kloop_context *ev;
	// null once the caller freed it (cli_slot_watch), with the handles it
	// kept: splice_cb may free it between two requests
	cli_state *cli;
	smb2_hnd *src_ph;
	smb2_hnd *dst_ph;
	cli_splice_cb_fn splice_cb;
	void *priv;
	uint64_t written;
	uint64_t size;
	uint64_t src_offset;
	uint64_t dst_offset;
	bool resized;
	struct req_resume_key_rsp rk;
	struct srv_copychunk_copy cc_copy;
	uint32_t chunks_allocated;
};

void cli_splice_copychunk_send(kloop_req *req);

void cli_splice_key_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_smb2_splice_state);
	DATA_BLOB out = data_blob_null;
	NTSTATUS status = smb2cli_ioctl_recv(subreq, state, nullptr, &out);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	enum ndr_err_code err =
	        ndr_pull_struct_blob(&out, state, &state->rk, korvi::ndr::pull_fn<ndr_pull_req_resume_key_rsp>);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		DEBUG(0, ("failed to unmarshall resume key rsp\n"));
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	memcpy(state->cc_copy.source_key, state->rk.resume_key, sizeof(state->rk.resume_key));
	cli_splice_copychunk_send(req);
}

void cli_splice_copychunk_done(kloop_req *subreq);

// Sends the next COPYCHUNK_WRITE: as many chunks of the connection's chunk
// length as its chunk count allows, from the offsets reached so far; the
// request is done once written reaches size. Limits of 0 fail it rather
// than send requests that copy nothing.
void cli_splice_copychunk_send(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_smb2_splice_state);
	if (state->written == state->size) {
		kloop_req_done(req);
		return;
	}
	if (state->cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	uint32_t chunk_len = smb2cli_conn_cc_chunk_len(state->cli->conn);
	uint32_t max_chunks = smb2cli_conn_cc_max_chunks(state->cli->conn);
	// Limits of nothing would send requests that copy nothing, for ever.
	if (chunk_len == 0 || max_chunks == 0) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	uint64_t req_len = std::min<uint64_t>(uint64_t(chunk_len) * max_chunks, state->size - state->written);
	uint64_t src_off = state->src_offset, dst_off = state->dst_offset;
	uint32_t count = 0;
	while (req_len > 0) {
		if (count == state->chunks_allocated) {
			kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
			return;
		}
		struct srv_copychunk *c = &state->cc_copy.chunks[count];
		uint32_t len = uint32_t(std::min<uint64_t>(req_len, chunk_len));
		c->source_off = src_off;
		c->target_off = dst_off;
		c->length = len;
		c->reserved = 0;
		req_len -= len;
		if (passes_max(src_off, len) || passes_max(dst_off, len)) {
			kloop_req_nterror(req, NT_STATUS_FILE_TOO_LARGE);
			return;
		}
		src_off += len;
		dst_off += len;
		count++;
	}
	state->cc_copy.chunk_count = count;
	DATA_BLOB blob = data_blob_null;
	enum ndr_err_code err =
	        ndr_push_struct_blob(&blob, state, &state->cc_copy, korvi::ndr::push_fn<ndr_push_srv_copychunk_copy>);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		DEBUG(0, ("failed to marshall copy chunk req\n"));
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	cli_state *cli = state->cli;
	kloop_req *subreq =
	        smb2cli_ioctl_send(state, state->ev, cli->conn, cli_timeout(cli), cli->smb2.session, cli->smb2.tcon,
	                           state->dst_ph->fid_persistent, state->dst_ph->fid_volatile,
	                           FSCTL_SRV_COPYCHUNK_WRITE, 0, &blob, 12, nullptr, SMB2_IOCTL_FLAG_IS_FSCTL);
	if (kloop_req_nomem(subreq, req))
		return;
	// The request body refers to the blob until the request ends.
	hpool_steal(subreq, blob.data);
	kloop_req_set_callback(subreq, cli_splice_copychunk_done, req);
}

// The first INVALID_PARAMETER carries the server's limits: the
// connection's limits come down to them (they never grow) and the same
// range is asked again, once. Otherwise the offsets move on by what the
// server wrote, which must be more than nothing and no more than asked;
// splice_cb returning 0 cancels the copy (CANCELLED).
void cli_splice_copychunk_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_smb2_splice_state);
	DATA_BLOB out = data_blob_null;
	NTSTATUS status = smb2cli_ioctl_recv(subreq, state, nullptr, &out);
	bool limits = NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER) && !state->resized;
	if (!NT_STATUS_IS_OK(status) && !limits) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	struct srv_copychunk_rsp rsp = {};
	enum ndr_err_code err =
	        ndr_pull_struct_blob(&out, state, &rsp, korvi::ndr::pull_fn<ndr_pull_srv_copychunk_rsp>);
	hpool_free(subreq);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		DEBUG(0, ("failed to unmarshall copy chunk rsp\n"));
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	cli_state *cli = state->cli;
	if (cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	if (limits) {
		// The server's limits: chunks per request, bytes per chunk, bytes
		// per request. None of them may be 0, and none may grow.
		if (rsp.chunk_bytes_written == 0 || rsp.chunks_written == 0) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		uint32_t max_chunks = std::min(rsp.chunks_written, rsp.total_bytes_written / rsp.chunk_bytes_written);
		if (max_chunks == 0) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		if (rsp.chunk_bytes_written > smb2cli_conn_cc_chunk_len(cli->conn) ||
		    max_chunks > smb2cli_conn_cc_max_chunks(cli->conn)) {
			kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
			return;
		}
		state->resized = true;
		smb2cli_conn_set_cc_chunk_len(cli->conn, rsp.chunk_bytes_written);
		smb2cli_conn_set_cc_max_chunks(cli->conn, max_chunks);
		cli_splice_copychunk_send(req);
		return;
	}
	uint64_t total = rsp.total_bytes_written;
	if (total == 0 || total > state->size - state->written) {
		// Nothing copied would repeat the same request for ever; more than
		// asked is not an answer to it.
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	if (passes_max(state->src_offset, total) || passes_max(state->dst_offset, total) ||
	    passes_max(state->written, total)) {
		kloop_req_nterror(req, NT_STATUS_FILE_TOO_LARGE);
		return;
	}
	state->src_offset += total;
	state->dst_offset += total;
	state->written += total;
	if (state->splice_cb != nullptr && state->splice_cb(state->written, state->priv) == 0) {
		kloop_req_nterror(req, NT_STATUS_CANCELLED);
		return;
	}
	cli_splice_copychunk_send(req);
}

} // namespace

struct kloop_req *cli_smb2_splice_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       uint16_t src_fnum, uint16_t dst_fnum, uint64_t size, uint64_t src_offset,
                                       uint64_t dst_offset, cli_splice_cb_fn splice_cb, void *priv) noexcept
{
	cli_smb2_splice_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_smb2_splice_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->splice_cb = splice_cb;
	state->priv = priv;
	state->size = size;
	state->src_offset = src_offset;
	state->dst_offset = dst_offset;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli)) {
		hpool_free(req);
		return nullptr;
	}
	state->chunks_allocated = smb2cli_conn_cc_max_chunks(cli->conn);
	state->cc_copy.chunks = hpool_zero_array(state, struct srv_copychunk, state->chunks_allocated);
	if (state->cc_copy.chunks == nullptr && state->chunks_allocated != 0) {
		hpool_free(req);
		return nullptr;
	}
	NTSTATUS status = map_fnum_to_smb2_handle(cli, src_fnum, &state->src_ph);
	if (NT_STATUS_IS_OK(status))
		status = map_fnum_to_smb2_handle(cli, dst_fnum, &state->dst_ph);
	if (kloop_req_nterror(req, status))
		return kloop_req_post(req, ev);
	kloop_req *subreq =
	        smb2cli_ioctl_send(state, ev, cli->conn, cli_timeout(cli), cli->smb2.session, cli->smb2.tcon,
	                           state->src_ph->fid_persistent, state->src_ph->fid_volatile,
	                           FSCTL_SRV_REQUEST_RESUME_KEY, 0, nullptr, 32, nullptr, SMB2_IOCTL_FLAG_IS_FSCTL);
	if (subreq == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	kloop_req_set_callback(subreq, cli_splice_key_done, req);
	return req;
}

NTSTATUS cli_smb2_splice_recv(struct kloop_req *req, uint64_t *written) noexcept
{
	auto *state = kloop_req_data(req, struct cli_smb2_splice_state);
	cli_state *cli = state->cli;
	uint64_t copied = state->written;
	NTSTATUS status = kloop_req_simple_recv_ntstatus(req);
	if (cli != nullptr)
		cli->raw_status = status;
	if (written != nullptr)
		*written = copied;
	return status;
}

NTSTATUS korvi::libsmb::cli_splice_by_copy(cli_state *srccli, cli_state *dstcli, uint16_t src_fnum, uint16_t dst_fnum,
                                           uint64_t size, uint64_t src_offset, uint64_t dst_offset, uint64_t *written,
                                           cli_splice_cb_fn splice_cb, void *priv)
{
	constexpr size_t BLOCK = 0x100000;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	auto *buf = hpool_array(frame, char, BLOCK);
	if (buf == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_OK;
	uint64_t remaining = size;
	while (remaining > 0) {
		size_t want = size_t(std::min<uint64_t>(BLOCK, remaining));
		size_t nread = 0;
		status = cli_read(srccli, src_fnum, buf, src_offset, want, &nread);
		if (!NT_STATUS_IS_OK(status))
			break;
		if (nread == 0) {
			// The source ends before the size asked for.
			status = NT_STATUS_END_OF_FILE;
			break;
		}
		status = cli_writeall(dstcli, dst_fnum, 0, reinterpret_cast<const uint8_t *>(buf), dst_offset, nread,
		                      nullptr);
		if (!NT_STATUS_IS_OK(status))
			break;
		if (passes_max(src_offset, nread) || passes_max(dst_offset, nread)) {
			status = NT_STATUS_FILE_TOO_LARGE;
			break;
		}
		src_offset += nread;
		dst_offset += nread;
		if (nread > remaining) {
			status = NT_STATUS_INTERNAL_ERROR;
			break;
		}
		remaining -= nread;
		if (splice_cb != nullptr && splice_cb(size - remaining, priv) == 0) {
			status = NT_STATUS_CANCELLED;
			break;
		}
	}
	hpool_free(frame);
	if (NT_STATUS_IS_OK(status) && written != nullptr)
		*written = size;
	return status;
}

NTSTATUS cli_splice(struct cli_state *srccli, struct cli_state *dstcli, uint16_t src_fnum, uint16_t dst_fnum,
                    uint64_t size, uint64_t src_offset, uint64_t dst_offset, uint64_t *written,
                    cli_splice_cb_fn splice_cb, void *priv) noexcept
{
	if (smbXcli_conn_has_async_calls(srccli->conn) || smbXcli_conn_has_async_calls(dstcli->conn))
		return NT_STATUS_INVALID_PARAMETER;
	if (srccli == dstcli && cli_is_smb2(srccli)) {
		NTSTATUS status = cli_blocking(
		        srccli,
		        [&](HPOOL_CTX *frame, kloop_context *ev) {
			        return cli_smb2_splice_send(frame, ev, srccli, src_fnum, dst_fnum, size, src_offset,
			                                    dst_offset, splice_cb, priv);
		        },
		        [&](kloop_req *req) { return cli_smb2_splice_recv(req, written); });
		// Without server-side copy the data goes through the client.
		if (!NT_STATUS_EQUAL(status, NT_STATUS_INVALID_DEVICE_REQUEST))
			return status;
	}
	return cli_splice_by_copy(srccli, dstcli, src_fnum, dst_fnum, size, src_offset, dst_offset, written, splice_cb,
	                          priv);
}
