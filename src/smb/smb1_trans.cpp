// SMB1 transactions (TRANSACTION, TRANSACTION2, NT_TRANSACT): splitting the
// request into a primary and secondaries under one MID, and collecting the
// reply pieces into buffers of their announced totals.

#include "smb/internal.h"
#include "kloop/posted.h"

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/status.h>

#include <cstring>
#include <initializer_list>

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

constexpr uint8_t CMD_TRANS = 0x25;
constexpr uint8_t CMD_TRANS2 = 0x32;
constexpr uint8_t CMD_NTTRANS = 0xA0;

struct trans_rbuf {
	uint8_t *buf;
	uint32_t max;
	uint32_t total;
	uint32_t received;
	bool started;
};

} // namespace

struct smb1cli_trans_state {
	// unwatched: a secondary follows an interim reply, which the connection's release fails first
	smbXcli_conn *conn;
	kloop_context *ev;
	uint8_t cmd;
	uint8_t additional_flags;
	uint8_t clear_flags;
	uint16_t additional_flags2;
	uint16_t clear_flags2;
	uint32_t timeout_msec;
	uint16_t mid;
	uint32_t pid;
	uint8_t *pipe_name_conv;
	size_t pipe_name_conv_len;
	uint16_t fid;
	uint16_t function;
	uint16_t flags;
	const uint16_t *setup;
	uint8_t num_setup;
	uint8_t max_setup;
	const uint8_t *param;
	uint32_t num_param;
	uint32_t param_sent;
	const uint8_t *data;
	uint32_t num_data;
	uint32_t data_sent;
	bool primary_sent;
	uint8_t num_rsetup;
	uint16_t *rsetup;
	trans_rbuf rparam;
	trans_rbuf rdata;
	uint16_t recv_flags2;
	struct iovec iov[5];
	uint8_t pad[4];
	uint8_t zero_pad[4];
	uint16_t vwv[32];
	NTSTATUS status;
	kloop_req *primary_subreq;
};

namespace {

// The primary request stays pending after its first reply, holding the
// transaction's MID for the reply pieces that follow; this gives the MID
// back (0, so no reply is matched to it any more) and frees the primary.
// Safe to call again: every end of the transaction calls it.
void release_primary(smb1cli_trans_state *state)
{
	kloop_req *primary = state->primary_subreq;
	if (primary == nullptr)
		return;
	state->primary_subreq = nullptr;
	smb1cli_req_set_mid(primary, 0);
	smbXcli_req_unset_pending(primary);
	hpool_free(primary);
}

void trans_cleanup(kloop_req *req, enum kloop_req_state)
{
	release_primary(kloop_req_data(req, struct smb1cli_trans_state));
}

bool trans_cancel(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct smb1cli_trans_state);
	if (state->primary_subreq == nullptr)
		return false;
	return kloop_req_cancel(state->primary_subreq);
}

// The longest converted pipe name (its alignment byte included): the
// primary's header (35 bytes to the words, 27 words, the byte count) and
// the name, with the padding that follows, stay within 16-bit offsets.
constexpr size_t trans_max_name = 0xFFFF - 100;

uint32_t room(uint32_t max, uint32_t used)
{
	return used < max ? max - used : 0;
}

// Builds the next message in state->vwv and state->iov: the primary
// while !primary_sent, a secondary after it, with as much of the remaining
// param and data as max_xmit leaves room for. It advances param_sent and
// data_sent as if the message went out; iov points into the caller's
// param and data, which must outlive the transaction.
void trans_format(smb1cli_trans_state *state, uint8_t *pcmd, uint8_t *pwct)
{
	static const uint8_t trans2_prefix[3] = {0, 'D', ' '};
	uint32_t max_xmit = smb1cli_conn_max_xmit(state->conn);
	// 16-bit offsets cannot address beyond 64 KiB.
	if (state->cmd != CMD_NTTRANS && max_xmit > 0xFFFF)
		max_xmit = 0xFFFF;
	uint8_t cmd = state->cmd;
	const uint8_t *prefix = nullptr;
	size_t prefix_len = 0;
	uint8_t wct = 0;
	if (state->primary_sent)
		cmd++;
	// smb1cli_trans_send refuses more setup words than the longest layout leaves room for.
	KORVI_BOUND(state->num_setup <= 13);
	switch (cmd) {
	case CMD_TRANS:
		prefix = state->pipe_name_conv;
		prefix_len = state->pipe_name_conv_len;
		wct = uint8_t(14 + state->num_setup);
		break;
	case CMD_TRANS2:
		prefix = trans2_prefix;
		prefix_len = sizeof(trans2_prefix);
		wct = uint8_t(14 + state->num_setup);
		break;
	case CMD_TRANS + 1:
		wct = 8;
		break;
	case CMD_TRANS2 + 1:
		wct = 9;
		break;
	case CMD_NTTRANS:
		wct = uint8_t(19 + state->num_setup);
		break;
	case CMD_NTTRANS + 1:
		wct = 18;
		break;
	}
	// smb1cli_trans_send keeps the pipe name short enough for the 16-bit offsets behind it.
	KORVI_BOUND(prefix_len <= trans_max_name);
	uint32_t param_offset = uint32_t(35 + prefix_len + 2 * size_t(wct));
	uint32_t param_pad = param_offset % 4;
	if (param_pad > room(max_xmit, param_offset))
		param_pad = room(max_xmit, param_offset);
	param_offset += param_pad;
	uint32_t this_param = state->num_param - state->param_sent;
	if (this_param > room(max_xmit, param_offset))
		this_param = room(max_xmit, param_offset);
	uint32_t data_offset = param_offset + this_param;
	uint32_t data_pad = data_offset % 4;
	if (data_pad > room(max_xmit, data_offset))
		data_pad = room(max_xmit, data_offset);
	data_offset += data_pad;
	uint32_t this_data = state->num_data - state->data_sent;
	if (this_data > room(max_xmit, data_offset))
		this_data = room(max_xmit, data_offset);
	uint32_t param_disp = state->param_sent;
	uint32_t data_disp = state->data_sent;

	DEBUG(10, ("num_setup=%u, max_setup=%u, param_total=%u, this_param=%u, max_param=%u, data_total=%u, "
	           "this_data=%u, max_data=%u, param_offset=%u, param_pad=%u, param_disp=%u, data_offset=%u, "
	           "data_pad=%u, data_disp=%u\n",
	           unsigned(state->num_setup), unsigned(state->max_setup), unsigned(state->num_param),
	           unsigned(this_param), unsigned(state->rparam.max), unsigned(state->num_data), unsigned(this_data),
	           unsigned(state->rdata.max), unsigned(param_offset), unsigned(param_pad), unsigned(param_disp),
	           unsigned(data_offset), unsigned(data_pad), unsigned(data_disp)));

	auto *w = reinterpret_cast<uint8_t *>(state->vwv);
	memset(w, 0, sizeof(state->vwv));
	switch (cmd) {
	case CMD_TRANS:
	case CMD_TRANS2: {
		// The 16-bit forms: smb1cli_trans_send refuses larger totals, and
		// max_xmit is held to 64 KiB above, which the short name leaves the
		// offsets within.
		KORVI_BOUND(state->num_param <= 0xFFFF && state->num_data <= 0xFFFF && state->rparam.max <= 0xFFFF &&
		            state->rdata.max <= 0xFFFF && this_param <= 0xFFFF && param_offset <= 0xFFFF &&
		            this_data <= 0xFFFF && data_offset <= 0xFFFF);
		put_le16(w + 0, uint16_t(state->num_param));
		put_le16(w + 2, uint16_t(state->num_data));
		put_le16(w + 4, uint16_t(state->rparam.max));
		put_le16(w + 6, uint16_t(state->rdata.max));
		w[8] = state->max_setup;
		put_le16(w + 10, state->flags);
		put_le16(w + 18, uint16_t(this_param));
		put_le16(w + 20, uint16_t(param_offset));
		put_le16(w + 22, uint16_t(this_data));
		put_le16(w + 24, uint16_t(data_offset));
		w[26] = state->num_setup;
		for (uint8_t i = 0; i < state->num_setup; i++)
			put_le16(w + 28 + 2 * i, state->setup[i]);
		break;
	}
	case CMD_TRANS + 1:
	case CMD_TRANS2 + 1: {
		KORVI_BOUND(state->num_param <= 0xFFFF && state->num_data <= 0xFFFF && this_param <= 0xFFFF &&
		            param_offset <= 0xFFFF && param_disp <= 0xFFFF && this_data <= 0xFFFF &&
		            data_offset <= 0xFFFF && data_disp <= 0xFFFF);
		put_le16(w + 0, uint16_t(state->num_param));
		put_le16(w + 2, uint16_t(state->num_data));
		put_le16(w + 4, uint16_t(this_param));
		put_le16(w + 6, uint16_t(param_offset));
		put_le16(w + 8, uint16_t(param_disp));
		put_le16(w + 10, uint16_t(this_data));
		put_le16(w + 12, uint16_t(data_offset));
		put_le16(w + 14, uint16_t(data_disp));
		if (cmd == CMD_TRANS2 + 1)
			put_le16(w + 16, state->fid);
		break;
	}
	case CMD_NTTRANS:
		w[0] = state->max_setup;
		put_le32(w + 3, state->num_param);
		put_le32(w + 7, state->num_data);
		put_le32(w + 11, state->rparam.max);
		put_le32(w + 15, state->rdata.max);
		put_le32(w + 19, this_param);
		put_le32(w + 23, param_offset);
		put_le32(w + 27, this_data);
		put_le32(w + 31, data_offset);
		w[35] = state->num_setup;
		put_le16(w + 36, state->function);
		for (uint8_t i = 0; i < state->num_setup; i++)
			put_le16(w + 38 + 2 * i, state->setup[i]);
		break;
	case CMD_NTTRANS + 1:
		put_le32(w + 3, state->num_param);
		put_le32(w + 7, state->num_data);
		put_le32(w + 11, this_param);
		put_le32(w + 15, param_offset);
		put_le32(w + 19, param_disp);
		put_le32(w + 23, this_data);
		put_le32(w + 27, data_offset);
		put_le32(w + 31, data_disp);
		break;
	}
	// The pieces go out from the caller's buffers.
	state->iov[0] = {const_cast<uint8_t *>(prefix), prefix_len};
	state->iov[1] = {state->pad, param_pad};
	state->iov[2] = {this_param != 0 ? const_cast<uint8_t *>(state->param) + state->param_sent : nullptr,
	                 this_param};
	state->iov[3] = {state->zero_pad, data_pad};
	state->iov[4] = {this_data != 0 ? const_cast<uint8_t *>(state->data) + state->data_sent : nullptr, this_data};
	state->param_sent += this_param;
	state->data_sent += this_data;
	state->primary_sent = true;
	*pcmd = cmd;
	*pwct = wct;
}

void trans_done(kloop_req *subreq);
void trans_done2(kloop_req *subreq);

bool everything_sent(const smb1cli_trans_state *state)
{
	return state->param_sent == state->num_param && state->data_sent == state->num_data;
}

// Formats, builds and submits the next secondary; it finishes once written.
NTSTATUS send_secondary(kloop_req *req, smb1cli_trans_state *state)
{
	uint8_t cmd = 0, wct = 0;
	trans_format(state, &cmd, &wct);
	// The tree connection and the session may have been freed since the
	// primary was made: a secondary takes their ids, and what the share
	// set in the flags, from the primary's header.
	kloop_req *subreq =
	        smb1cli_req_create(state, state->ev, state->conn, cmd, state->additional_flags, state->clear_flags,
	                           state->additional_flags2, state->clear_flags2, state->timeout_msec, state->pid,
	                           nullptr, nullptr, wct, state->vwv, 5, state->iov);
	if (subreq == nullptr)
		return NT_STATUS_NO_MEMORY;
	if (state->primary_subreq != nullptr) {
		const uint8_t *from = kloop_req_data(state->primary_subreq, struct smbXcli_req_state)->smb1.hdr;
		uint8_t *to = kloop_req_data(subreq, struct smbXcli_req_state)->smb1.hdr;
		memcpy(to + HDR_TID, from + HDR_TID, 2);
		memcpy(to + HDR_UID, from + HDR_UID, 2);
		to[HDR_FLG] = uint8_t((to[HDR_FLG] & ~FLAG_CASELESS_PATHNAMES) | (from[HDR_FLG] & FLAG_CASELESS_PATHNAMES));
		put_le16(to + HDR_FLG2, uint16_t((le16(to + HDR_FLG2) & ~FLAGS2_DFS_PATHNAMES) |
		                                 (le16(from + HDR_FLG2) & FLAGS2_DFS_PATHNAMES)));
	}
	smb1cli_req_set_mid(subreq, state->mid);
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (!NT_STATUS_IS_OK(status)) {
		smb1cli_req_set_mid(subreq, 0);
		hpool_free(subreq);
		return status;
	}
	kloop_req_set_callback(subreq, trans_done2, req);
	return NT_STATUS_OK;
}

// Ends the transaction with status: the MID is given up first, so that a
// piece still on its way is dropped as unexpected rather than matched.
void trans_fail(kloop_req *req, smb1cli_trans_state *state, NTSTATUS status)
{
	release_primary(state);
	kloop_req_nterror(req, status);
}

struct reply_piece {
	uint32_t total;
	uint32_t count;
	uint32_t offset;
	uint32_t disp;
};

// Checks a reply's words and pieces against the message and the totals.
NTSTATUS trans_parse(const smb1cli_trans_state *state, uint8_t wct, const uint8_t *vwv, uint32_t num_bytes,
                     uint32_t bytes_ofs, bool interim, reply_piece *param, reply_piece *data, const uint8_t **setup,
                     uint8_t *num_setup)
{
	if (num_bytes > 0xFFFFFFFFu - bytes_ofs)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (interim)
		return wct == 0 && num_bytes == 0 ? NT_STATUS_OK : NT_STATUS_INVALID_NETWORK_RESPONSE;
	switch (state->cmd) {
	case CMD_TRANS:
	case CMD_TRANS2:
		if (wct < 10 || vwv[18] > wct - 10)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		param->total = le16(vwv + 0);
		data->total = le16(vwv + 2);
		param->count = le16(vwv + 6);
		param->offset = le16(vwv + 8);
		param->disp = le16(vwv + 10);
		data->count = le16(vwv + 12);
		data->offset = le16(vwv + 14);
		data->disp = le16(vwv + 16);
		*num_setup = vwv[18];
		*setup = vwv + 20;
		break;
	case CMD_NTTRANS:
		if (wct < 18 || vwv[35] > wct - 18)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		param->total = le32(vwv + 3);
		data->total = le32(vwv + 7);
		param->count = le32(vwv + 11);
		param->offset = le32(vwv + 15);
		param->disp = le32(vwv + 19);
		data->count = le32(vwv + 23);
		data->offset = le32(vwv + 27);
		data->disp = le32(vwv + 31);
		*num_setup = vwv[35];
		*setup = vwv + 36;
		break;
	default:
		return NT_STATUS_INTERNAL_ERROR;
	}
	uint64_t end = uint64_t(bytes_ofs) + num_bytes;
	for (const reply_piece *p : {param, data}) {
		if (uint64_t(p->offset) + p->count > end || uint64_t(p->disp) + p->count > p->total)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	return NT_STATUS_OK;
}

// Pieces are placed in order: one that overlaps what is covered, or leaves a
// gap before it, cannot be placed without guessing which bytes are right.
NTSTATUS trans_pull(smb1cli_trans_state *state, trans_rbuf *rbuf, const reply_piece &p, const uint8_t *src)
{
	if (!rbuf->started) {
		if (p.total > rbuf->max)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		if (p.total != 0) {
			rbuf->buf = static_cast<uint8_t *>(hpool_zero_size(state, p.total));
			if (rbuf->buf == nullptr)
				return NT_STATUS_NO_MEMORY;
		}
		rbuf->total = p.total;
		rbuf->started = true;
	} else if (p.total > rbuf->total) {
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	} else if (p.total < rbuf->total) {
		// Waiting for the old total would never end.
		if (rbuf->received > p.total)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		rbuf->total = p.total;
	}
	if (p.count == 0)
		return NT_STATUS_OK;
	if (p.disp != rbuf->received)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	memcpy(rbuf->buf + p.disp, src, p.count);
	rbuf->received += p.count;
	return NT_STATUS_OK;
}

// Runs for each reply under the primary's MID, which stays pending until
// the transaction ends: first, while the request is not all sent, the
// interim reply that lets the secondaries go out (send_secondary); then
// each piece of the answer, placed by trans_pull. The request is done once
// param and data are both complete; a reply's warning status (such as
// BUFFER_OVERFLOW) is kept in state->status for recv. Every failure goes
// through trans_fail.
void trans_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb1cli_trans_state);
	struct iovec *recv_iov = nullptr;
	uint8_t *hdr = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0, bytes_ofs = 0;
	NTSTATUS status = smb1cli_req_recv(subreq, state, &recv_iov, &hdr, &wct, &vwv, nullptr, &num_bytes, nullptr,
	                                   &bytes_ofs, nullptr, nullptr, 0);
	if (NT_STATUS_IS_ERR(status)) {
		hpool_free(recv_iov);
		trans_fail(req, state, status);
		return;
	}
	if (recv_iov == nullptr) {
		trans_fail(req, state, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	state->status = status;
	bool sent_all = everything_sent(state);
	reply_piece param = {}, data = {};
	const uint8_t *setup = nullptr;
	uint8_t num_setup = 0;
	status = trans_parse(state, wct, reinterpret_cast<const uint8_t *>(vwv), num_bytes, bytes_ofs, !sent_all,
	                     &param, &data, &setup, &num_setup);
	if (NT_STATUS_IS_OK(status) && !sent_all)
		status = send_secondary(req, state);
	if (!NT_STATUS_IS_OK(status) || !sent_all) {
		hpool_free(recv_iov);
		if (!NT_STATUS_IS_OK(status))
			trans_fail(req, state, status);
		return;
	}
	if (num_setup != 0) {
		uint16_t *copy = hpool_array(state, uint16_t, num_setup);
		if (copy == nullptr) {
			hpool_free(recv_iov);
			trans_fail(req, state, NT_STATUS_NO_MEMORY);
			return;
		}
		for (uint8_t i = 0; i < num_setup; i++)
			copy[i] = le16(setup + 2 * i);
		hpool_free(state->rsetup);
		state->rsetup = copy;
	}
	state->num_rsetup = num_setup;
	status = trans_pull(state, &state->rparam, param, hdr + param.offset);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("Pulling params failed: %s\n", nt_errstr(status)));
		hpool_free(recv_iov);
		trans_fail(req, state, status);
		return;
	}
	status = trans_pull(state, &state->rdata, data, hdr + data.offset);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("Pulling data failed: %s\n", nt_errstr(status)));
		hpool_free(recv_iov);
		trans_fail(req, state, status);
		return;
	}
	bool complete = state->rparam.received == state->rparam.total && state->rdata.received == state->rdata.total;
	KORVI_ASSERT(state->rparam.received <= state->rparam.total && state->rdata.received <= state->rdata.total);
	if (complete)
		state->recv_flags2 = le16(hdr + HDR_FLG2);
	hpool_free(recv_iov);
	if (complete) {
		release_primary(state);
		kloop_req_done(req);
	}
	// Otherwise the next piece comes under the same MID.
}

// A secondary has been written (secondaries get no reply of their own):
// sends the next one, if any, under the same MID. The secondary is freed
// here, its MID unset first so that replies under the MID keep going to
// the primary. An error reply may have ended the transaction meanwhile.
void trans_done2(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb1cli_trans_state);
	// The server's final reply follows the last secondary's sequence.
	if (state->primary_subreq != nullptr)
		smb1cli_req_set_seqnum(state->primary_subreq, smb1cli_req_seqnum(subreq));
	NTSTATUS status = smb1cli_req_recv(subreq, state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                   nullptr, nullptr, nullptr, 0);
	smb1cli_req_set_mid(subreq, 0);
	hpool_free(subreq);
	// An error reply may have ended the transaction while this secondary
	// was being written: its MID is no longer held, so nothing more goes
	// out under it.
	if (!kloop_req_is_in_progress(req))
		return;
	if (!NT_STATUS_IS_OK(status)) {
		trans_fail(req, state, status);
		return;
	}
	if (everything_sent(state))
		return; // the replies come to the primary
	status = send_secondary(req, state);
	if (!NT_STATUS_IS_OK(status))
		trans_fail(req, state, status);
}

} // namespace

struct kloop_req *smb1cli_trans_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint8_t cmd, uint8_t additional_flags, uint8_t clear_flags,
                                     uint16_t additional_flags2, uint16_t clear_flags2, uint32_t timeout_msec,
                                     uint32_t pid, struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                                     const char *pipe_name, uint16_t fid, uint16_t function, int flags, uint16_t *setup,
                                     uint8_t num_setup, uint8_t max_setup, uint8_t *param, uint32_t num_param,
                                     uint32_t max_param, uint8_t *data, uint32_t num_data, uint32_t max_data) noexcept
{
	smb1cli_trans_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb1cli_trans_state);
	if (req == nullptr)
		return nullptr;
	if (cmd == CMD_TRANS || cmd == CMD_TRANS2) {
		if (num_param > 0xFFFF || max_param > 0xFFFF || num_data > 0xFFFF || max_data > 0xFFFF) {
			DEBUG(3, ("Attempt to send invalid trans2 request (setup %u, params %u/%u, data %u/%u)\n",
			          unsigned(num_setup), unsigned(num_param), unsigned(max_param), unsigned(num_data),
			          unsigned(max_data)));
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
	}
	// The longest layout (19 words) and the setup must fit 32 words; a count
	// without its buffer would send whatever lies at address zero.
	uint16_t flags16 = 0;
	if (num_setup > 13 || (num_setup != 0 && setup == nullptr) || (num_param != 0 && param == nullptr) ||
	    (num_data != 0 && data == nullptr) || !korvi::narrow_to(flags, &flags16)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	state->conn = conn;
	state->ev = ev;
	state->cmd = cmd;
	state->additional_flags = additional_flags;
	state->clear_flags = clear_flags;
	state->additional_flags2 = additional_flags2;
	state->clear_flags2 = clear_flags2;
	state->timeout_msec = timeout_msec;
	state->pid = pid;

	state->fid = fid;
	state->function = function;
	state->flags = flags16;
	state->setup = setup;
	state->num_setup = num_setup;
	state->max_setup = max_setup;
	state->param = param;
	state->num_param = num_param;
	state->data = data;
	state->num_data = num_data;
	state->rparam.max = max_param;
	state->rdata.max = max_data;
	state->status = NT_STATUS_OK;

	if (pipe_name != nullptr) {
		bool unicode = smbXcli_conn_use_unicode(conn);
		uint8_t *conv = nullptr;
		size_t conv_len = 0;
		if (!convert_string_hpool(state, CHARSET_UNIX, unicode ? CHARSET_UTF16LE : CHARSET_DOS, pipe_name,
		                          strlen(pipe_name) + 1, &conv, &conv_len)) {
			return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
		}
		// The name travels in one PDU, and the 16-bit offsets of the
		// parameters and data come after it and the longest header.
		if (conv_len >= trans_max_name) {
			hpool_free(conv);
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
		}
		if (unicode) {
			// The byte area starts at an odd offset: one zero byte aligns the name.
			auto *aligned = static_cast<uint8_t *>(hpool_zero_size(state, conv_len + 1));
			if (aligned == nullptr) {
				hpool_free(conv);
				return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
			}
			memcpy(aligned + 1, conv, conv_len);
			hpool_free(conv);
			conv = aligned;
			conv_len++;
		}
		state->pipe_name_conv = conv;
		state->pipe_name_conv_len = conv_len;
	}

	uint8_t wire_cmd = 0, wct = 0;
	trans_format(state, &wire_cmd, &wct);
	kloop_req *subreq =
	        smb1cli_req_create(state, ev, conn, wire_cmd, additional_flags, clear_flags, additional_flags2,
	                           clear_flags2, timeout_msec, pid, tcon, session, wct, state->vwv, 5, state->iov);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(subreq);
		return nterror_posted(req, ev, status, __location__);
	}
	// A fixed MID keeps the primary pending across all its replies.
	state->mid = smb1cli_req_mid(subreq);
	smb1cli_req_set_mid(subreq, state->mid);
	state->primary_subreq = subreq;
	kloop_req_set_callback(subreq, trans_done, req);
	kloop_req_set_cancel_fn(req, trans_cancel);
	kloop_req_set_cleanup_fn(req, trans_cleanup);
	return req;
}

NTSTATUS smb1cli_trans_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint16_t *recv_flags2, uint16_t **setup,
                            uint8_t min_setup, uint8_t *num_setup, uint8_t **param, uint32_t min_param,
                            uint32_t *num_param, uint8_t **data, uint32_t min_data, uint32_t *num_data) noexcept
{
	auto *state = kloop_req_data(req, struct smb1cli_trans_state);
	release_primary(state);
	if (recv_flags2)
		*recv_flags2 = 0;
	if (setup)
		*setup = nullptr;
	if (num_setup)
		*num_setup = 0;
	if (param)
		*param = nullptr;
	if (num_param)
		*num_param = 0;
	if (data)
		*data = nullptr;
	if (num_data)
		*num_data = 0;
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		if (!NT_STATUS_IS_ERR(status))
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		kloop_req_received(req);
		return status;
	}
	if (state->num_rsetup < min_setup || state->rparam.total < min_param || state->rdata.total < min_data) {
		kloop_req_received(req);
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	if (recv_flags2)
		*recv_flags2 = state->recv_flags2;
	if (setup) {
		*setup = static_cast<uint16_t *>(hpool_steal(mem_ctx, state->rsetup));
		state->rsetup = nullptr;
	}
	if (num_setup)
		*num_setup = state->num_rsetup;
	if (param) {
		*param = static_cast<uint8_t *>(hpool_steal(mem_ctx, state->rparam.buf));
		state->rparam.buf = nullptr;
	}
	if (num_param)
		*num_param = state->rparam.total;
	if (data) {
		*data = static_cast<uint8_t *>(hpool_steal(mem_ctx, state->rdata.buf));
		state->rdata.buf = nullptr;
	}
	if (num_data)
		*num_data = state->rdata.total;
	status = state->status;
	kloop_req_received(req);
	return status;
}

NTSTATUS smb1cli_trans(HPOOL_CTX *mem_ctx, struct smbXcli_conn *conn, uint8_t trans_cmd, uint8_t additional_flags,
                       uint8_t clear_flags, uint16_t additional_flags2, uint16_t clear_flags2, uint32_t timeout_msec,
                       uint32_t pid, struct smbXcli_tcon *tcon, struct smbXcli_session *session, const char *pipe_name,
                       uint16_t fid, uint16_t function, int flags, uint16_t *setup, uint8_t num_setup,
                       uint8_t max_setup, uint8_t *param, uint32_t num_param, uint32_t max_param, uint8_t *data,
                       uint32_t num_data, uint32_t max_data, uint16_t *recv_flags2, uint16_t **rsetup,
                       uint8_t min_rsetup, uint8_t *num_rsetup, uint8_t **rparam, uint32_t min_rparam,
                       uint32_t *num_rparam, uint8_t **rdata, uint32_t min_rdata, uint32_t *num_rdata) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER_MIX,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb1cli_trans_send(frame, ev, conn, trans_cmd, additional_flags, clear_flags,
		                                  additional_flags2, clear_flags2, timeout_msec, pid, tcon, session,
		                                  pipe_name, fid, function, flags, setup, num_setup, max_setup, param,
		                                  num_param, max_param, data, num_data, max_data);
	        },
	        [&](kloop_req *req) {
		        return smb1cli_trans_recv(req, mem_ctx, recv_flags2, rsetup, min_rsetup, num_rsetup, rparam,
		                                  min_rparam, num_rparam, rdata, min_rdata, num_rdata);
	        });
}
