// Reading and writing: the SMB1 READ_ANDX, WRITE_ANDX and core WRITE
// requests, the SMB2 read and write of one range behind a file number, the
// write-all loops, and the pull and push pipelines that keep many reads or
// writes in flight.

#include "libsmb/clifile_internal.h"
#include "hpool/hpool_internal.h"

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>
#include <korvi/smb_util.h>
#include <korvi/util_time.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr uint32_t CAP_LARGE_FILES = 0x8;
constexpr uint32_t CAP_LARGE_READX = 0x4000;
constexpr uint32_t CAP_LARGE_WRITEX = 0x8000;
constexpr uint32_t CIFS_UNIX_LARGE_READ_CAP = 0x40;
constexpr uint32_t CIFS_UNIX_LARGE_WRITE_CAP = 0x80;
constexpr uint64_t FOUR_GIB = UINT64_C(0x100000000);

bool has_large_files(cli_state *cli)
{
	return (smb1cli_conn_capabilities(cli->conn) & CAP_LARGE_FILES) != 0;
}

bool smb1_signing_or_sealing(cli_state *cli)
{
	return smb1cli_conn_signing_is_active(cli->conn) || smb1cli_conn_encryption_on(cli->conn);
}

} // namespace

// The most one READ_ANDX may ask for on cli: the transmit size, unless the
// server takes large reads (then up to the 24-bit frame, or 64 KiB without
// the UNIX extension), and never past the transmit size while signing or
// sealing, which cover the whole PDU. Pure; reads only negotiated state.
uint32_t korvi::libsmb::cli_read_andx_max_len(cli_state *cli)
{
	uint32_t base = cli_state_available_size(cli, 60);
	if (cli->server_posix_capabilities & CIFS_UNIX_LARGE_READ_CAP)
		return smb1_signing_or_sealing(cli) ? base : 0xFFFFC3;
	if (smb1cli_conn_capabilities(cli->conn) & CAP_LARGE_READX)
		return 0xFFFF;
	return base;
}

// The most data one WRITE_ANDX of wct words may carry on cli, its header
// taken off; pure, as cli_read_andx_max_len.
uint32_t korvi::libsmb::cli_write_andx_max_len(cli_state *cli, uint16_t mode, uint8_t wct)
{
	uint32_t header = 36 + 2 * uint32_t(wct);
	uint32_t base = cli_state_available_size(cli, header);
	uint32_t large;
	if (cli->server_posix_capabilities & CIFS_UNIX_LARGE_WRITE_CAP)
		large = 0xFFFFFF - header;
	else if (smb1cli_conn_capabilities(cli->conn) & CAP_LARGE_WRITEX)
		large = 0x1FFFF - header;
	else
		return base;
	// A write mode, a signature over the whole PDU, sealing or a printer
	// share keep the write inside the negotiated transmit size.
	if (mode != 0 || smb1_signing_or_sealing(cli) || (cli->dev != nullptr && strcasecmp(cli->dev, "LPT1:") == 0))
		return base;
	return large;
}

// ---- READ_ANDX ----

namespace {

struct cli_read_andx_state {
	uint32_t size;
	uint16_t vwv[12];
	uint32_t received;
	uint8_t *buf;
};

// The READ_ANDX reply: the data stays inside the reply, which stays with
// the sub-request under the request, so the pointer cli_read_andx_recv
// hands out lives as long as the request. Fails the request with the
// reply's error or NT_STATUS_INVALID_NETWORK_RESPONSE for data outside it.
void cli_read_andx_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_read_andx_state);
	uint8_t *inbuf = nullptr, *bytes = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	// The reply message stays with the sub-request, which stays with the
	// request: the data pointer is valid as long as the request lives.
	NTSTATUS status = cli_smb_recv(subreq, state, &inbuf, 12, &wct, &vwv, &num_bytes, &bytes);
	if (NT_STATUS_IS_ERR(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (inbuf == nullptr) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	status = korvi::smb::smb1_readx_reply_data(vwv, state->size, inbuf + 4, bytes, num_bytes, &state->received,
	                                           &state->buf);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_read_andx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                       uint16_t fnum, uint64_t offset, uint32_t size,
                                       struct kloop_req **psmbreq) noexcept
{
	cli_read_andx_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_read_andx_state);
	if (req == nullptr)
		return nullptr;
	*psmbreq = nullptr;
	state->size = size;
	uint8_t wct = 10;
	if (has_large_files(cli))
		wct = 12;
	else if (offset >= FOUR_GIB) {
		DEBUG(10, ("cli_read_andx_send got large offset where the server does not support it\n"));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	uint8_t *w = vwv_bytes(state->vwv);
	w[0] = 0xFF;
	put_le16(w + 4, fnum);
	put_le32(w + 6, uint32_t(offset & 0xFFFFFFFF)); // without the high word the offset is below 4 GiB (above)
	put_le16(w + 10, uint16_t(size & 0xFFFF));
	put_le16(w + 12, uint16_t(size & 0xFFFF));
	put_le16(w + 14, uint16_t(size >> 16));
	put_le32(w + 20, uint32_t(offset >> 32));
	kloop_req *subreq = cli_smb_req_create(state, ev, cli, 0x2E, 0, wct, state->vwv, 0, nullptr);
	if (subreq == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	kloop_req_set_callback(subreq, cli_read_andx_done, req);
	*psmbreq = subreq;
	return req;
}

struct kloop_req *cli_read_andx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                     uint64_t offset, uint32_t size) noexcept
{
	kloop_req *subreq = nullptr;
	kloop_req *req = cli_read_andx_create(mem_ctx, ev, cli, fnum, offset, size, &subreq);
	if (req == nullptr || subreq == nullptr)
		return req;
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (kloop_req_nterror(req, status))
		return kloop_req_post(req, ev);
	return req;
}

NTSTATUS cli_read_andx_recv(struct kloop_req *req, uint32_t *received, uint8_t **rcvbuf) noexcept
{
	auto *state = kloop_req_data(req, struct cli_read_andx_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*received = state->received;
	*rcvbuf = state->buf;
	return NT_STATUS_OK;
}

// ---- WRITE_ANDX ----

namespace {

struct cli_write_andx_state {
	uint32_t size;
	uint16_t vwv[14];
	uint32_t written;
	uint8_t pad;
	struct iovec iov[2];
};

// The WRITE_ANDX reply: the count the server took (its high half only for
// a write that needed one). The caller checks the count against what it
// sent; an error reply fails the request with it.
void cli_write_andx_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_write_andx_state);
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	NTSTATUS status = cli_smb_recv(subreq, state, nullptr, 6, &wct, &vwv, nullptr, nullptr);
	if (NT_STATUS_IS_ERR(status)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	const uint8_t *w = reinterpret_cast<const uint8_t *>(vwv);
	state->written = le16(w + 4);
	// The high half is only meaningful for a write that needed one.
	if (state->size > 0xFFFF)
		state->written |= uint32_t(le16(w + 8)) << 16;
	hpool_free(subreq);
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_write_andx_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                        uint16_t fnum, uint16_t mode, const uint8_t *buf, uint64_t offset,
                                        uint32_t size, struct kloop_req **reqs_before, int num_reqs_before,
                                        struct kloop_req **psmbreq) noexcept
{
	cli_write_andx_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_write_andx_state);
	if (req == nullptr)
		return nullptr;
	*psmbreq = nullptr;
	uint8_t wct = 12;
	if (has_large_files(cli))
		wct = 14;
	else if (offset >= FOUR_GIB) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->size = std::min(size, cli_write_andx_max_len(cli, mode, wct));
	uint8_t *w = vwv_bytes(state->vwv);
	w[0] = 0xFF;
	put_le16(w + 4, fnum);
	put_le32(w + 6, uint32_t(offset & 0xFFFFFFFF)); // without the high word the offset is below 4 GiB (above)
	put_le16(w + 14, mode);
	put_le16(w + 18, uint16_t(state->size >> 16));
	put_le16(w + 20, uint16_t(state->size & 0xFFFF));
	size_t wct_ofs = smb1cli_req_wct_ofs(reqs_before, num_reqs_before);
	// The data offset is a 16-bit field: a chain before this member that
	// already passes it cannot carry the write.
	size_t data_ofs = wct_ofs + 1 + 2 * size_t(wct) + 2 + 1;
	if (data_ofs > UINT16_MAX) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	put_le16(w + 22, uint16_t(data_ofs));
	put_le32(w + 24, uint32_t(offset >> 32));
	state->iov[0].iov_base = &state->pad;
	state->iov[0].iov_len = 1;
	state->iov[1].iov_base = const_cast<uint8_t *>(buf);
	state->iov[1].iov_len = state->size;
	kloop_req *subreq = cli_smb_req_create(state, ev, cli, 0x2F, 0, wct, state->vwv, 2, state->iov);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_write_andx_done, req);
	*psmbreq = subreq;
	return req;
}

struct kloop_req *cli_write_andx_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      uint16_t fnum, uint16_t mode, const uint8_t *buf, uint64_t offset,
                                      uint32_t size) noexcept
{
	kloop_req *subreq = nullptr;
	kloop_req *req = cli_write_andx_create(mem_ctx, ev, cli, fnum, mode, buf, offset, size, nullptr, 0, &subreq);
	if (req == nullptr || subreq == nullptr)
		return req;
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (kloop_req_nterror(req, status))
		return kloop_req_post(req, ev);
	return req;
}

NTSTATUS cli_write_andx_recv(struct kloop_req *req, uint32_t *pwritten) noexcept
{
	auto *state = kloop_req_data(req, struct cli_write_andx_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (pwritten != nullptr)
		*pwritten = state->written;
	return NT_STATUS_OK;
}

// ---- core WRITE ----

NTSTATUS cli_smbwrite(struct cli_state *cli, uint16_t fnum, const char *buf, uint64_t offset, size_t size,
                      size_t *ptotal) noexcept
{
	// The core request carries a 32-bit offset: a range beyond 4 GiB
	// cannot be written with it at all.
	if (offset > FOUR_GIB || size > FOUR_GIB - offset || (size != 0 && buf == nullptr))
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	size_t total = 0;
	NTSTATUS status = NT_STATUS_OK;
	while (total < size) {
		size_t count = std::min<size_t>(size - total, cli_state_available_size(cli, 48));
		count = std::min<size_t>(count, 0xFFFF);
		if (count == 0) {
			// A transmit size without room for data: a zero-length core
			// write would truncate the file instead.
			status = NT_STATUS_INVALID_PARAMETER;
			break;
		}
		uint16_t vwv[5];
		uint8_t *w = vwv_bytes(vwv);
		put_le16(w + 0, fnum);
		put_le16(w + 2, uint16_t(count));
		// offset + size is within 4 GiB (above), and total below size.
		uint64_t at = offset + total;
		KORVI_BOUND(at < FOUR_GIB);
		put_le32(w + 4, uint32_t(at));
		put_le16(w + 8, 0);
		auto *bytes = hpool_array(frame, uint8_t, count + 3);
		if (bytes == nullptr) {
			status = NT_STATUS_NO_MEMORY;
			break;
		}
		bytes[0] = 0x01; // data block
		put_le16(bytes + 1, uint16_t(count));
		memcpy(bytes + 3, buf + total, count);
		uint8_t rwct = 0;
		uint16_t *rvwv = nullptr;
		kloop_req *result = nullptr;
		status = cli_smb(frame, cli, 0x0B, 0, 5, vwv, uint32_t(count + 3), bytes, &result, 1, &rwct, &rvwv,
		                 nullptr, nullptr);
		hpool_free(bytes);
		if (!NT_STATUS_IS_OK(status))
			break;
		size_t written = le16(reinterpret_cast<const uint8_t *>(rvwv));
		hpool_free(result);
		if (written == 0)
			break;
		total += std::min(written, size - total);
	}
	hpool_free(frame);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (ptotal != nullptr)
		*ptotal = total;
	else if (total < size)
		return NT_STATUS_DISK_FULL;
	return NT_STATUS_OK;
}

// ---- SMB2 read and write of one range ----

namespace {

struct cli_smb2_read_state {
	kloop_context *ev;
	cli_state *cli;
	smb2_hnd *ph;
	uint64_t start_offset;
	uint32_t size;
	uint32_t received;
	uint8_t *buf;
};

// The SMB2 READ reply: its data moves onto the request's state (freed with
// the request); more than was asked is NT_STATUS_INVALID_NETWORK_RESPONSE.
void cli_smb2_read_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_smb2_read_state);
	NTSTATUS status = smb2cli_read_recv(subreq, state, &state->buf, &state->received);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	if (state->received > state->size) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_smb2_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                     uint64_t offset, uint32_t size) noexcept
{
	cli_smb2_read_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_smb2_read_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->start_offset = offset;
	state->size = size;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	NTSTATUS status = map_fnum_to_smb2_handle(cli, fnum, &state->ph);
	if (kloop_req_nterror(req, status))
		return kloop_req_post(req, ev);
	kloop_req *subreq = smb2cli_read_send(state, ev, cli->conn, cli_timeout(cli), cli->smb2.session, cli->smb2.tcon,
	                                      size, offset, state->ph->fid_persistent, state->ph->fid_volatile, 0, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_smb2_read_done, req);
	return req;
}

NTSTATUS cli_smb2_read_recv(struct kloop_req *req, uint32_t *received, uint8_t **rcvbuf) noexcept
{
	auto *state = kloop_req_data(req, struct cli_smb2_read_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		if (state->cli != nullptr)
			state->cli->raw_status = status;
		return status;
	}
	if (state->cli != nullptr)
		state->cli->raw_status = NT_STATUS_OK;
	*received = state->received;
	*rcvbuf = state->buf;
	return NT_STATUS_OK;
}

namespace {

// Kept by the single write and by the write-all loop.
struct cli_smb2_write_state {
	kloop_context *ev;
	cli_state *cli;
	smb2_hnd *ph;
	uint32_t flags;
	const uint8_t *buf;
	uint64_t offset;
	uint32_t size;
	uint32_t written;
};

// The request of either, under its own type name, with the handle behind
// fnum looked up; where there is none it comes back already posted.
kloop_req *smb2_write_create(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, uint16_t fnum, uint16_t mode,
                             const uint8_t *buf, uint64_t offset, uint32_t size, const char *type_name,
                             const char *location, cli_smb2_write_state **pstate)
{
	cli_smb2_write_state *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(*state), type_name, location);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->flags = mode;
	state->buf = buf;
	state->offset = offset;
	state->size = size;
	*pstate = state;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, location);
	NTSTATUS status = map_fnum_to_smb2_handle(cli, fnum, &state->ph);
	if (kloop_req_nterror(req, status))
		return kloop_req_post(req, ev);
	return req;
}

void cli_smb2_write_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_smb2_write_state);
	NTSTATUS status = smb2cli_write_recv(subreq, &state->written);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_smb2_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      uint16_t fnum, uint16_t mode, const uint8_t *buf, uint64_t offset,
                                      uint32_t size) noexcept
{
	cli_smb2_write_state *state;
	kloop_req *req = smb2_write_create(mem_ctx, ev, cli, fnum, mode, buf, offset, size,
	                                   "struct cli_smb2_write_state", __location__, &state);
	if (req == nullptr || !kloop_req_is_in_progress(req))
		return req;
	kloop_req *subreq =
	        smb2cli_write_send(state, ev, cli->conn, cli_timeout(cli), cli->smb2.session, cli->smb2.tcon, size,
	                           offset, state->ph->fid_persistent, state->ph->fid_volatile, 0, mode, buf);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_smb2_write_done, req);
	return req;
}

NTSTATUS cli_smb2_write_recv(struct kloop_req *req, uint32_t *pwritten) noexcept
{
	auto *state = kloop_req_data(req, struct cli_smb2_write_state);
	cli_state *cli = state->cli;
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		if (cli != nullptr)
			cli->raw_status = status;
		kloop_req_received(req);
		return status;
	}
	if (pwritten != nullptr)
		*pwritten = state->written;
	if (cli != nullptr)
		cli->raw_status = NT_STATUS_OK;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// ---- write-all loops ----

namespace {

// Books one round of a write-all loop; true when more is left to send. A
// reply claiming more than was asked is refused, and a round that writes
// nothing would be sent again for ever.
bool writeall_booked(kloop_req *req, NTSTATUS status, uint32_t written, uint32_t size, uint32_t *total)
{
	if (kloop_req_nterror(req, status))
		return false;
	if (written > size - *total) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return false;
	}
	if (written == 0) {
		kloop_req_nterror(req, NT_STATUS_DISK_FULL);
		return false;
	}
	*total += written;
	if (*total == size) {
		kloop_req_done(req);
		return false;
	}
	return true;
}

// Starts a write-all loop: nothing to write is done at once.
kloop_req *writeall_start(kloop_req *req, kloop_context *ev, uint32_t size, void (*next)(kloop_req *))
{
	if (size == 0) {
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	next(req);
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	return req;
}


void cli_smb2_writeall_written(kloop_req *subreq);

// The next piece: what is left, cut to the server's write size and, when
// the credits give a limit, to that.
void cli_smb2_writeall_next(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_smb2_write_state);
	if (state->cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	uint32_t len = std::min(state->size - state->written, smb2cli_conn_max_write_size(state->cli->conn));
	uint32_t max_dyn = 0;
	if (smb2cli_conn_req_possible(state->cli->conn, &max_dyn)) {
		len = std::min(len, max_dyn);
	} else if (!smbXcli_conn_has_async_calls(state->cli->conn)) {
		// Nothing in flight can bring a credit back.
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	kloop_req *subreq = smb2cli_write_send(state, state->ev, state->cli->conn, cli_timeout(state->cli),
	                                       state->cli->smb2.session, state->cli->smb2.tcon, len,
	                                       state->offset + state->written, state->ph->fid_persistent,
	                                       state->ph->fid_volatile, 0, state->flags, state->buf + state->written);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_smb2_writeall_written, req);
}

void cli_smb2_writeall_written(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_smb2_write_state);
	uint32_t written = 0;
	NTSTATUS status = smb2cli_write_recv(subreq, &written);
	hpool_free(subreq);
	if (writeall_booked(req, status, written, state->size, &state->written))
		cli_smb2_writeall_next(req);
}

} // namespace

struct kloop_req *cli_smb2_writeall_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                         uint16_t fnum, uint16_t mode, const uint8_t *buf, uint64_t offset,
                                         uint32_t size) noexcept
{
	cli_smb2_write_state *state;
	kloop_req *req = smb2_write_create(mem_ctx, ev, cli, fnum, mode, buf, offset, size,
	                                   "struct cli_smb2_writeall_state", __location__, &state);
	if (req == nullptr || !kloop_req_is_in_progress(req))
		return req;
	return writeall_start(req, ev, size, cli_smb2_writeall_next);
}

NTSTATUS cli_smb2_writeall_recv(struct kloop_req *req, uint32_t *pwritten) noexcept
{
	auto *state = kloop_req_data(req, struct cli_smb2_write_state);
	cli_state *cli = state->cli;
	uint32_t written = state->written;
	NTSTATUS status = kloop_req_simple_recv_ntstatus(req);
	if (cli != nullptr)
		cli->raw_status = status;
	if (NT_STATUS_IS_OK(status) && pwritten != nullptr)
		*pwritten = written;
	return status;
}

namespace {

struct cli_writeall_state {
	kloop_context *ev;
	cli_state *cli;
	uint16_t fnum;
	uint16_t mode;
	const uint8_t *buf;
	uint64_t offset;
	uint32_t size;
	uint32_t written;
};

void cli_smb1_writeall_written(kloop_req *subreq);

void cli_smb1_writeall_next(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_writeall_state);
	if (state->cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	kloop_req *subreq =
	        cli_write_andx_send(state, state->ev, state->cli, state->fnum, state->mode, state->buf + state->written,
	                            state->offset + state->written, state->size - state->written);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_smb1_writeall_written, req);
}

void cli_smb1_writeall_written(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_writeall_state);
	uint32_t written = 0;
	NTSTATUS status = cli_write_andx_recv(subreq, &written);
	hpool_free(subreq);
	if (writeall_booked(req, status, written, state->size, &state->written))
		cli_smb1_writeall_next(req);
}

kloop_req *cli_smb1_writeall_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, uint16_t fnum, uint16_t mode,
                                  const uint8_t *buf, uint64_t offset, uint32_t size)
{
	cli_writeall_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_writeall_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	state->fnum = fnum;
	state->mode = mode;
	state->buf = buf;
	state->offset = offset;
	state->size = size;
	return writeall_start(req, ev, size, cli_smb1_writeall_next);
}

NTSTATUS cli_smb1_writeall_recv(kloop_req *req, uint32_t *pwritten)
{
	uint32_t written = kloop_req_data(req, struct cli_writeall_state)->written;
	NTSTATUS status = kloop_req_simple_recv_ntstatus(req);
	if (NT_STATUS_IS_OK(status) && pwritten != nullptr)
		*pwritten = written;
	return status;
}

} // namespace

NTSTATUS cli_writeall(struct cli_state *cli, uint16_t fnum, uint16_t mode, const uint8_t *buf, uint64_t offset,
                      size_t size, size_t *pwritten) noexcept
{
	if (size > UINT32_MAX || (size != 0 && buf == nullptr))
		return NT_STATUS_INVALID_PARAMETER;
	uint32_t size32 = uint32_t(size);
	bool smb2 = cli_is_smb2(cli);
	uint32_t written = 0;
	NTSTATUS status = cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2 ? cli_smb2_writeall_send(frame, ev, cli, fnum, mode, buf, offset, size32)
		                    : cli_smb1_writeall_send(frame, ev, cli, fnum, mode, buf, offset, size32);
	        },
	        [&](kloop_req *req) {
		        return smb2 ? cli_smb2_writeall_recv(req, &written) : cli_smb1_writeall_recv(req, &written);
	        });
	if (NT_STATUS_IS_OK(status) && pwritten != nullptr)
		*pwritten = written;
	return status;
}

// ---- pipelines ----

namespace {

constexpr uint32_t DEFAULT_WINDOW = 0x1000000; // 16 MiB
constexpr uint32_t MAX_CHUNKS = 256;
constexpr uint32_t STALL_RECHECK_US = 10000;

// A chunk size the server's largest request allows, rounded down to whole
// KiB above 1 KiB; 0 (refused by the caller) when the server allows none.
uint32_t round_chunk(uint32_t chunk_size)
{
	return chunk_size > 1024 ? chunk_size & ~uint32_t(1023) : chunk_size;
}

// How many chunks of chunk_size (> 0) a window of window_size bytes (0:
// the default) holds: at least one, at most MAX_CHUNKS.
uint16_t window_chunks(uint32_t window_size, uint32_t chunk_size)
{
	uint64_t window = window_size != 0 ? window_size : DEFAULT_WINDOW;
	uint64_t n = (window + chunk_size - 1) / chunk_size;
	return uint16_t(std::clamp<uint64_t>(n, 1, MAX_CHUNKS));
}

// A doubly linked list in file order: head and tail.
template <typename Chunk>
struct chunk_list {
	Chunk *head = nullptr;
	Chunk *tail = nullptr;
	void append(Chunk *c)
	{
		c->prev = tail;
		c->next = nullptr;
		if (tail != nullptr)
			tail->next = c;
		else
			head = c;
		tail = c;
	}
	void remove(Chunk *c)
	{
		if (c->prev != nullptr)
			c->prev->next = c->next;
		else
			head = c->next;
		if (c->next != nullptr)
			c->next->prev = c->prev;
		else
			tail = c->prev;
		c->prev = c->next = nullptr;
	}
};

// What the pull and push windows share. A finished chunk leaves the window.
template <typename State, typename Chunk>
void window_retire(State *state, Chunk *chunk)
{
	if (state->num_chunks == 0)
		smb_panic("assert failed: state->num_chunks > 0");
	state->chunks.remove(chunk);
	state->num_chunks--;
	hpool_free(chunk);
}

// Walks the window: every chunk waits for a request, has one in flight or
// is done, as the counts say; none is larger than the chunk size or has
// more than it asked for; and they lie in file order up to next_offset
// without overlapping, in a pull window (which retires only its first
// chunk) without gaps either. The walk stops past num_chunks links.
template <typename State>
bool window_consistent(const State *state, bool contiguous)
{
	uint32_t chunks = 0, waiting = 0, in_flight = 0;
	for (const auto *c = state->chunks.head; c != nullptr; c = c->next) {
		if (++chunks > state->num_chunks || c->total_size > state->chunk_size || c->tmp_size > c->total_size ||
		    (c->done && c->subreq != nullptr))
			return false;
		uint64_t end = c->ofs + c->total_size;
		uint64_t next = c->next != nullptr ? c->next->ofs : state->next_offset;
		if (contiguous ? next != end : next < end)
			return false;
		in_flight += c->subreq != nullptr;
		waiting += c->subreq == nullptr && !c->done;
	}
	return chunks == state->num_chunks && chunks <= state->max_chunks && waiting == state->num_waiting &&
	       in_flight == state->num_in_flight;
}

// A new chunk joins the window, waiting for its first request.
template <typename State, typename Chunk>
void window_enter(State *state, Chunk *chunk)
{
	// Room was left for it, it holds something, and it starts at or after
	// the end of the last one.
	KORVI_ASSERT(state->num_chunks < state->max_chunks && chunk->total_size != 0 &&
	             chunk->total_size <= state->chunk_size);
	KORVI_ASSERT(state->chunks.tail == nullptr ||
	             state->chunks.tail->ofs + state->chunks.tail->total_size <= chunk->ofs);
	state->chunks.append(chunk);
	state->num_chunks++;
	state->num_waiting++;
}

// The request of a chunk is on its way (or the whole request has failed
// for want of memory).
template <typename State, typename Chunk>
void window_sent(kloop_req *req, State *state, Chunk *chunk, kloop_req *subreq, kloop_req_fn done)
{
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, done, chunk);
	chunk->subreq = subreq;
	if (state->num_waiting == 0)
		smb_panic("assert failed: state->num_waiting > 0");
	state->num_waiting--;
	state->num_in_flight++;
	KORVI_ASSERT(state->num_waiting + state->num_in_flight <= state->num_chunks);
	state->stall_from_ms = 0;
}

// A window whose chunks wait for credits (or a multiplex slot) while none of
// its own requests is in flight gets no reply of its own to bring them.
// With nothing else in flight on the connection none can come at all: the
// server has left us without any. Otherwise other replies may bring some,
// and the window looks again now and then until the request's time-out.
template <typename State, void (*fill)(kloop_req *)>
void window_recheck(kloop_req *timer)
{
	auto *req = kloop_req_callback_data(timer, struct kloop_req);
	auto *state = kloop_req_data(req, State);
	state->stall_timer = nullptr;
	bool ok = kloop_wakeup_recv(timer);
	hpool_free(timer);
	if (!kloop_req_is_in_progress(req))
		return;
	if (!ok) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	fill(req);
}

// Arms the recheck above when the window has stalled; fails the request
// at once (INVALID_NETWORK_RESPONSE) when nothing at all is in flight on
// the connection, and with IO_TIMEOUT once the request's time-out has run
// out since the stall began.
template <typename State, void (*fill)(kloop_req *)>
void window_check_stall(kloop_req *req, State *state)
{
	if (!kloop_req_is_in_progress(req) || state->num_waiting == 0 || state->num_in_flight != 0 ||
	    state->stall_timer != nullptr)
		return;
	if (state->cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	if (!smbXcli_conn_has_async_calls(state->cli->conn)) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	// The time-out counts the server's silence since the stall began.
	uint32_t timeout = cli_timeout(state->cli);
	int64_t now = korvi::smb::monotonic_ms();
	if (state->stall_from_ms == 0) {
		state->stall_from_ms = now;
	} else if (timeout != 0 && now >= korvi::smb::conn_silence_end(state->cli->conn, state->stall_from_ms, timeout)) {
		// The server was silent (no credits, no replies) for a whole time-out.
		state->cli->conn->request_timed_out = true;
		kloop_req_nterror(req, NT_STATUS_IO_TIMEOUT);
		return;
	}
	state->stall_timer = kloop_wakeup_send(state, state->ev, timeval_current_ofs(0, STALL_RECHECK_US));
	if (kloop_req_nomem(state->stall_timer, req))
		return;
	kloop_req_set_callback(state->stall_timer, window_recheck<State, fill>, req);
}

// Gives every chunk in the window its chance to move on; false when the
// request ended meanwhile.
template <typename State, typename Chunk>
bool window_ship_all(kloop_req *req, State *state, void (*ship)(Chunk *))
{
	for (Chunk *c = state->chunks.head, *next; c != nullptr; c = next) {
		next = c->next;
		ship(c);
		if (!kloop_req_is_in_progress(req))
			return false;
	}
	return true;
}

// Sizes the window from the largest request and starts filling it.
template <typename State>
kloop_req *window_start(kloop_req *req, kloop_context *ev, State *state, uint32_t max_len, uint32_t window_size,
                        void (*fill)(kloop_req *))
{
	state->chunk_size = round_chunk(max_len);
	if (state->chunk_size == 0) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->max_chunks = window_chunks(window_size, state->chunk_size);
	// Completion goes through the caller's event context so that the
	// callback never runs inside a step of the pipeline.
	kloop_req_defer_callback(req, ev);
	fill(req);
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	return req;
}

struct cli_pull_chunk;

struct cli_pull_state {
	kloop_context *ev;
	cli_state *cli;
	bool smb2;
	uint16_t fnum;
	uint64_t start_offset;
	uint64_t size;
	cli_pull_sink_fn sink;
	void *priv;
	uint32_t chunk_size;
	uint64_t next_offset;
	uint64_t remaining;
	uint64_t pushed;
	uint16_t max_chunks;
	uint16_t num_chunks;
	uint16_t num_waiting;
	uint16_t num_in_flight;
	kloop_req *stall_timer;
	int64_t stall_from_ms; // monotonic; 0: not stalled
	chunk_list<cli_pull_chunk> chunks;
};

struct cli_pull_chunk {
	cli_pull_chunk *prev, *next;
	kloop_req *req;
	kloop_req *subreq;
	uint64_t ofs;
	uint8_t *buf;
	uint32_t total_size;
	uint32_t tmp_size;
	bool done;
};

void cli_pull_chunk_received(kloop_req *subreq);
void cli_pull_fill_window(kloop_req *req);

// Moves one chunk of a pull on: a done chunk at the head goes to the sink
// (in file order, so a done chunk behind the head waits); a chunk without
// a request in flight asks for the rest of its bytes when credits or the
// multiplex limit allow, else stays waiting. May end the request (the
// sink's failure, the end of the file, out of memory): callers check that
// it is still in progress before touching the window again.
void cli_pull_chunk_ship(cli_pull_chunk *chunk)
{
	kloop_req *req = chunk->req;
	auto *state = kloop_req_data(req, struct cli_pull_state);
	if (chunk->done) {
		if (chunk != state->chunks.head)
			return; // delivered strictly in file order
		if (chunk->tmp_size == 0) {
			kloop_req_done(req); // end of file
			return;
		}
		// The sink gets the next bytes of the range, never past its end.
		KORVI_ASSERT(chunk->ofs == state->start_offset + state->pushed &&
		             state->pushed + chunk->tmp_size <= state->size);
		NTSTATUS status = state->sink(chunk->buf, chunk->tmp_size, state->priv);
		if (kloop_req_nterror(req, status))
			return;
		state->pushed += chunk->tmp_size;
		if (chunk->tmp_size < chunk->total_size) {
			kloop_req_done(req); // a short read ends the data
			return;
		}
		window_retire(state, chunk);
		return;
	}
	if (chunk->subreq != nullptr)
		return;
	uint64_t ofs = chunk->ofs + chunk->tmp_size;
	uint32_t len = chunk->total_size - chunk->tmp_size;
	// A chunk not done has bytes left to ask for: a read of 0 would come
	// back as the end of the file.
	KORVI_ASSERT(len != 0);
	if (state->cli == nullptr)
		return; // (the stall check ends the pull)
	kloop_req *subreq;
	if (state->smb2) {
		uint32_t max_dyn = 0;
		if (!smb2cli_conn_req_possible(state->cli->conn, &max_dyn))
			return;
		subreq = cli_smb2_read_send(chunk, state->ev, state->cli, state->fnum, ofs, std::min(len, max_dyn));
	} else {
		if (!smb1cli_conn_req_possible(state->cli->conn))
			return;
		subreq = cli_read_andx_send(chunk, state->ev, state->cli, state->fnum, ofs, len);
	}
	window_sent(req, state, chunk, subreq, cli_pull_chunk_received);
}

// Ships every chunk, then opens new ones up to the window while nothing
// waits for credits; ends the request when the range is all delivered.
void cli_pull_fill_step(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_pull_state);
	KORVI_ASSERT(state->next_offset - state->start_offset + state->remaining == state->size);
	KORVI_ASSERT_EXPENSIVE(!kloop_req_is_in_progress(req) || window_consistent(state, true));
	if (!window_ship_all(req, state, cli_pull_chunk_ship))
		return;
	while (state->num_chunks < state->max_chunks) {
		// No new chunks while credits or the multiplex limit hold one back.
		if (state->num_waiting > 0)
			return;
		if (state->remaining == 0)
			break;
		auto *chunk = hpool_zero(state, struct cli_pull_chunk);
		if (kloop_req_nomem(chunk, req))
			return;
		chunk->req = req;
		chunk->ofs = state->next_offset;
		chunk->total_size = uint32_t(std::min<uint64_t>(state->chunk_size, state->remaining));
		state->next_offset += chunk->total_size;
		state->remaining -= chunk->total_size;
		window_enter(state, chunk);
		cli_pull_chunk_ship(chunk);
		if (!kloop_req_is_in_progress(req))
			return;
	}
	if (state->remaining > 0 || state->num_chunks > 0)
		return;
	kloop_req_done(req);
}

// A step, then the check that the window is not stuck waiting.
void cli_pull_fill_window(kloop_req *req)
{
	cli_pull_fill_step(req);
	window_check_stall<cli_pull_state, cli_pull_fill_window>(req, kloop_req_data(req, struct cli_pull_state));
}

// A chunk's read came back. Any failure ends the whole pull with it (the
// bytes delivered so far stay delivered); more than was asked is
// NT_STATUS_INVALID_NETWORK_RESPONSE, 0 bytes or END_OF_FILE marks the end
// of the data, a short read asks for the rest again. A whole chunk keeps
// the reply's own buffer (the sub-request lives on under the chunk);
// otherwise the bytes are gathered in a buffer of the chunk.
void cli_pull_chunk_received(kloop_req *subreq)
{
	auto *chunk = static_cast<cli_pull_chunk *>(kloop_req_callback_data_void(subreq));
	kloop_req *req = chunk->req;
	auto *state = kloop_req_data(req, struct cli_pull_state);
	uint32_t received = 0;
	uint8_t *buf = nullptr;
	NTSTATUS status =
	        state->smb2 ? cli_smb2_read_recv(subreq, &received, &buf) : cli_read_andx_recv(subreq, &received, &buf);
	chunk->subreq = nullptr;
	state->num_in_flight--;
	if (NT_STATUS_EQUAL(status, NT_STATUS_END_OF_FILE)) {
		status = NT_STATUS_OK;
		received = 0;
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	if (received > chunk->total_size - chunk->tmp_size) {
		hpool_free(subreq);
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	if (received == 0) {
		hpool_free(subreq);
		chunk->done = true;
	} else if (chunk->tmp_size == 0 && received == chunk->total_size) {
		// The whole chunk in one reply: hand the reply's own buffer to the
		// sink; the read request lives on under the chunk.
		chunk->buf = buf;
		chunk->tmp_size = received;
		chunk->done = true;
	} else {
		if (chunk->buf == nullptr) {
			chunk->buf = hpool_array(chunk, uint8_t, chunk->total_size);
			if (chunk->buf == nullptr) {
				hpool_free(subreq);
				kloop_req_oom(req);
				return;
			}
		}
		memcpy(chunk->buf + chunk->tmp_size, buf, received);
		hpool_free(subreq);
		chunk->tmp_size += received;
		if (chunk->tmp_size == chunk->total_size)
			chunk->done = true;
		else
			state->num_waiting++; // the rest is asked for again
	}
	cli_pull_fill_window(req);
}

} // namespace

struct kloop_req *cli_pull_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                uint64_t start_offset, uint64_t size, uint32_t window_size, cli_pull_sink_fn sink,
                                void *priv) noexcept
{
	cli_pull_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_pull_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	state->smb2 = cli_is_smb2(cli);
	state->fnum = fnum;
	state->start_offset = start_offset;
	state->size = size;
	state->sink = sink;
	state->priv = priv;
	state->next_offset = start_offset;
	state->remaining = size;
	if (size == 0) {
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	if (sink == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	return window_start(req, ev, state,
	                    state->smb2 ? smb2cli_conn_max_read_size(cli->conn) : cli_read_andx_max_len(cli),
	                    window_size, cli_pull_fill_window);
}

NTSTATUS cli_pull_recv(struct kloop_req *req, uint64_t *received) noexcept
{
	uint64_t pushed = kloop_req_data(req, struct cli_pull_state)->pushed;
	NTSTATUS status = kloop_req_simple_recv_ntstatus(req);
	if (NT_STATUS_IS_OK(status) && received != nullptr)
		*received = pushed;
	return status;
}

NTSTATUS cli_pull(struct cli_state *cli, uint16_t fnum, uint64_t start_offset, uint64_t size, uint32_t window_size,
                  cli_pull_sink_fn sink, void *priv, uint64_t *received) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_pull_send(frame, ev, cli, fnum, start_offset, size, window_size, sink, priv);
	        },
	        [&](kloop_req *req) { return cli_pull_recv(req, received); });
}

namespace {

NTSTATUS cli_read_copy_sink(const uint8_t *buf, size_t n, void *priv)
{
	auto **dest = static_cast<uint8_t **>(priv);
	memcpy(*dest, buf, n);
	*dest += n;
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS cli_read(struct cli_state *cli, uint16_t fnum, char *buf, uint64_t offset, size_t size, size_t *nread) noexcept
{
	if (size != 0 && buf == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	uint8_t *dest = reinterpret_cast<uint8_t *>(buf);
	uint64_t received = 0;
	uint32_t window = uint32_t(std::min<size_t>(size, UINT32_MAX));
	NTSTATUS status = cli_pull(cli, fnum, offset, size, window, cli_read_copy_sink, &dest, &received);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (nread != nullptr)
		*nread = size_t(received);
	return NT_STATUS_OK;
}

namespace {

struct cli_push_chunk;

struct cli_push_state {
	kloop_context *ev;
	cli_state *cli;
	bool smb2;
	uint16_t fnum;
	uint16_t mode;
	uint64_t start_offset;
	cli_push_source_fn source;
	void *priv;
	bool eof;
	uint32_t chunk_size;
	uint64_t next_offset;
	uint16_t max_chunks;
	uint16_t num_chunks;
	uint16_t num_waiting;
	uint16_t num_in_flight;
	kloop_req *stall_timer;
	int64_t stall_from_ms; // monotonic; 0: not stalled
	chunk_list<cli_push_chunk> chunks;
};

struct cli_push_chunk {
	cli_push_chunk *prev, *next;
	kloop_req *req;
	kloop_req *subreq;
	uint64_t ofs;
	uint8_t *buf;
	uint32_t total_size;
	uint32_t tmp_size;
	bool done;
};

void cli_push_chunk_written(kloop_req *subreq);
void cli_push_fill_window(kloop_req *req);

// Moves one chunk of a push on: a done chunk leaves the window at once
// (writes need no order); one without a request in flight writes the rest
// of its bytes when credits or the multiplex limit allow. The bytes stay
// in the chunk's buffer until the write that takes them ends.
void cli_push_chunk_ship(cli_push_chunk *chunk)
{
	kloop_req *req = chunk->req;
	auto *state = kloop_req_data(req, struct cli_push_state);
	if (chunk->done) {
		// Writes need no order: a finished chunk leaves wherever it is.
		window_retire(state, chunk);
		return;
	}
	if (chunk->subreq != nullptr)
		return;
	const uint8_t *buf = chunk->buf + chunk->tmp_size;
	uint64_t ofs = chunk->ofs + chunk->tmp_size;
	uint32_t len = chunk->total_size - chunk->tmp_size;
	KORVI_ASSERT(len != 0);
	if (state->cli == nullptr)
		return; // (the stall check ends the push)
	kloop_req *subreq;
	if (state->smb2) {
		uint32_t max_dyn = 0;
		if (!smb2cli_conn_req_possible(state->cli->conn, &max_dyn))
			return;
		subreq = cli_smb2_write_send(chunk, state->ev, state->cli, state->fnum, state->mode, buf, ofs,
		                             std::min(len, max_dyn));
	} else {
		if (!smb1cli_conn_req_possible(state->cli->conn))
			return;
		subreq = cli_write_andx_send(chunk, state->ev, state->cli, state->fnum, state->mode, buf, ofs, len);
	}
	window_sent(req, state, chunk, subreq, cli_push_chunk_written);
}

// Ships every chunk, then fills new ones from the source up to the window
// while nothing waits for credits; ends the request once the source is
// dry and every chunk is written.
void cli_push_fill_step(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct cli_push_state);
	KORVI_ASSERT_EXPENSIVE(!kloop_req_is_in_progress(req) || window_consistent(state, false));
	if (!window_ship_all(req, state, cli_push_chunk_ship))
		return;
	while (state->num_chunks < state->max_chunks) {
		if (state->num_waiting > 0)
			return;
		if (state->eof)
			break;
		auto *chunk = hpool_zero(state, struct cli_push_chunk);
		if (kloop_req_nomem(chunk, req))
			return;
		chunk->req = req;
		chunk->ofs = state->next_offset;
		chunk->buf = hpool_array(chunk, uint8_t, state->chunk_size);
		if (chunk->buf == nullptr) {
			hpool_free(chunk);
			kloop_req_oom(req);
			return;
		}
		size_t n = state->source(chunk->buf, state->chunk_size, state->priv);
		if (n == 0) {
			hpool_free(chunk);
			state->eof = true;
			break;
		}
		if (n > state->chunk_size) {
			// More than the buffer holds: the source overran it.
			hpool_free(chunk);
			kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
			return;
		}
		chunk->total_size = uint32_t(n);
		state->next_offset += n;
		window_enter(state, chunk);
		cli_push_chunk_ship(chunk);
		if (!kloop_req_is_in_progress(req))
			return;
	}
	if (!state->eof || state->num_chunks > 0)
		return;
	kloop_req_done(req);
}

// A step, then the check that the window is not stuck waiting.
void cli_push_fill_window(kloop_req *req)
{
	cli_push_fill_step(req);
	window_check_stall<cli_push_state, cli_push_fill_window>(req, kloop_req_data(req, struct cli_push_state));
}

// A chunk's write came back: any failure ends the push with it; taking
// more than was sent is NT_STATUS_INVALID_NETWORK_RESPONSE and taking
// nothing NT_STATUS_DISK_FULL (it would be sent again for ever); a short
// write sends the rest again.
void cli_push_chunk_written(kloop_req *subreq)
{
	auto *chunk = static_cast<cli_push_chunk *>(kloop_req_callback_data_void(subreq));
	kloop_req *req = chunk->req;
	auto *state = kloop_req_data(req, struct cli_push_state);
	uint32_t written = 0;
	NTSTATUS status = state->smb2 ? cli_smb2_write_recv(subreq, &written) : cli_write_andx_recv(subreq, &written);
	hpool_free(subreq);
	chunk->subreq = nullptr;
	state->num_in_flight--;
	if (kloop_req_nterror(req, status))
		return;
	if (written > chunk->total_size - chunk->tmp_size) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	// A write that takes nothing of a non-empty chunk would be sent again
	// for ever.
	if (written == 0) {
		kloop_req_nterror(req, NT_STATUS_DISK_FULL);
		return;
	}
	chunk->tmp_size += written;
	if (chunk->tmp_size == chunk->total_size)
		chunk->done = true;
	else
		state->num_waiting++;
	cli_push_fill_window(req);
}

} // namespace

struct kloop_req *cli_push_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                uint16_t mode, uint64_t start_offset, uint32_t window_size, cli_push_source_fn source,
                                void *priv) noexcept
{
	cli_push_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_push_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	state->smb2 = cli_is_smb2(cli);
	state->fnum = fnum;
	state->mode = mode;
	state->start_offset = start_offset;
	state->source = source;
	state->priv = priv;
	state->next_offset = start_offset;
	if (source == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	return window_start(req, ev, state,
	                    state->smb2 ? smb2cli_conn_max_write_size(cli->conn)
	                                : cli_write_andx_max_len(cli, mode, 14),
	                    window_size, cli_push_fill_window);
}

NTSTATUS cli_push_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_push(struct cli_state *cli, uint16_t fnum, uint16_t mode, uint64_t start_offset, uint32_t window_size,
                  cli_push_source_fn source, void *priv) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_push_send(frame, ev, cli, fnum, mode, start_offset, window_size, source, priv);
	        },
	        [&](kloop_req *req) { return cli_push_recv(req); });
}
