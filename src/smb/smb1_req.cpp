// The SMB1 request engine (headers, MIDs, AndX chains, signing and
// sealing of requests) and the SMB1 reply dispatcher.

#include "smb/internal.h"
#include "os/assert.h"
#include "os/narrow.h"
#include "os/wrap.h"
#include "kloop/posted.h"

#include <korvi/debug.h>
#include <korvi/smb_signing.h>
#include <korvi/status.h>
#include <korvi/util_sys.h>

#include <cstdlib>
#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

smbXcli_req_state *req_state(kloop_req *req)
{
	return kloop_req_data(req, struct smbXcli_req_state);
}

void header_flags(enum protocol_types protocol, uint32_t capabilities, uint8_t *flags, uint8_t add_flags,
                  uint8_t clear_flags, uint16_t *flags2, uint16_t add_flags2, uint16_t clear_flags2)
{
	uint8_t f = 0;
	uint16_t f2 = 0;
	if (protocol >= PROTOCOL_LANMAN1)
		f |= FLAG_CASELESS_PATHNAMES | FLAG_CANONICAL_PATHNAMES;
	if (protocol >= PROTOCOL_LANMAN2)
		f2 |= FLAGS2_LONG_PATH_COMPONENTS | FLAGS2_EXTENDED_ATTRIBUTES;
	if (protocol >= PROTOCOL_NT1) {
		f2 |= FLAGS2_IS_LONG_NAME;
		if (capabilities & SMB1_CAP_UNICODE)
			f2 |= FLAGS2_UNICODE_STRINGS;
		if (capabilities & SMB1_CAP_STATUS32)
			f2 |= FLAGS2_32_BIT_ERROR_CODES;
		if (capabilities & SMB1_CAP_EXTENDED_SECURITY)
			f2 |= FLAGS2_EXTENDED_SECURITY;
	}
	f = uint8_t((f | add_flags) & ~clear_flags);
	f2 = uint16_t((f2 | add_flags2) & ~clear_flags2);
	*flags = f;
	*flags2 = f2;
}

// False when every MID is taken by a pending request: one turn of the
// counter has looked at each of them.
bool next_mid(smbXcli_conn *conn, uint16_t *pmid)
{
	if (conn->protocol == PROTOCOL_NONE) {
		*pmid = 0;
		return true;
	}
	for (uint32_t tries = 0; tries <= UINT16_MAX; tries++) {
		uint16_t mid = conn->smb1.mid;
		conn->smb1.mid = korvi::wrap_add<uint16_t>(mid, 1); // the counter turns over past 0xFFFF
		if (mid == 0 || mid == 0xFFFF)
			continue;
		if (pending_by_smb1_mid(conn, mid) == nullptr) {
			*pmid = mid;
			return true;
		}
	}
	return false;
}

bool is_one_way(uint8_t cmd, uint8_t wct, const uint16_t *vwv)
{
	switch (cmd) {
	case 0x26:
	case 0x33:
	case 0xA1:
	case 0xA4:
		return true;
	case 0x24:
		return wct == 8 && vwv != nullptr && reinterpret_cast<const uint8_t *>(vwv)[6] == 0x02;
	default:
		return false;
	}
}

// Numbers, signs, seals, marks pending and queues the PDU; *numbered tells
// whether a signing sequence number was taken.
NTSTATUS submit_pdu(kloop_req *req, smbXcli_req_state *state, struct iovec *iov, int iov_count, bool *numbered)
{
	smbXcli_conn *conn = state->conn;
	if (!smbXcli_conn_is_connected(conn))
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (conn->protocol > PROTOCOL_NT1)
		return NT_STATUS_REVISION_MISMATCH;
	if (iov_count < 4 || iov[0].iov_len != 4 || iov[1].iov_len != HDR_WCT + 1 || iov[2].iov_len > 0xFF * 2 ||
	    iov[3].iov_len != 2)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	uint8_t cmd = state->smb1.hdr[HDR_COM];
	if (cmd == 0x1A) {
		if (smbXcli_conn_has_async_calls(conn))
			return NT_STATUS_INVALID_PARAMETER_MIX;
		conn->smb1.read_braw_req = req;
	}
	uint16_t mid = state->smb1.fixed_mid;
	if (mid == 0 && !next_mid(conn, &mid))
		return NT_STATUS_INSUFFICIENT_RESOURCES;
	put_le16(state->smb1.hdr + HDR_MID, mid);

	ssize_t nbtlen = iov_buflen(iov + 1, iov_count - 1);
	if (nbtlen < 0 || nbtlen > 0x1FFFF)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	put_smb_len_17(state->length_hdr, uint32_t(nbtlen));

	{
		auto *buf = static_cast<uint8_t *>(hpool_size(state, size_t(nbtlen)));
		if (buf == nullptr)
			return NT_STATUS_NO_MEMORY;
		size_t ofs = 0;
		for (int i = 1; i < iov_count; i++) {
			if (iov[i].iov_len != 0)
				memcpy(buf + ofs, iov[i].iov_base, iov[i].iov_len);
			ofs += iov[i].iov_len;
		}
		state->smb1.seqnum = smb_signing_next_seqnum(conn->smb1.signing, state->smb1.one_way_seqnum);
		*numbered = true;
		smb_signing_sign_pdu(conn->smb1.signing, buf, size_t(nbtlen), state->smb1.seqnum);
		memcpy(state->smb1.hdr, buf, HDR_WCT + 1);
		hpool_free(buf);
	}

	if (common_encryption_on(conn->smb1.trans_enc)) {
		size_t total = size_t(nbtlen) + 4;
		auto *plain = static_cast<uint8_t *>(hpool_size(state, total));
		if (plain == nullptr)
			return NT_STATUS_NO_MEMORY;
		size_t ofs = 0;
		for (int i = 0; i < iov_count; i++) {
			if (iov[i].iov_len != 0)
				memcpy(plain + ofs, iov[i].iov_base, iov[i].iov_len);
			ofs += iov[i].iov_len;
		}
		char *enc = nullptr;
		NTSTATUS status = common_encrypt_buffer(conn->smb1.trans_enc, reinterpret_cast<char *>(plain), &enc);
		hpool_free(plain);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(0, ("Error in encrypting client message: %s\n", nt_errstr(status)));
			return status;
		}
		auto *e = reinterpret_cast<uint8_t *>(enc);
		size_t elen = size_t(be24(e + 1)) + 4;
		uint8_t *sealed = static_cast<uint8_t *>(hpool_memdup(state, e, elen));
		common_free_enc_buffer(conn->smb1.trans_enc, enc);
		if (sealed == nullptr)
			return NT_STATUS_NO_MEMORY;
		hpool_free(state->write_iov);
		state->write_iov = hpool_array(state, struct iovec, 1);
		if (state->write_iov == nullptr)
			return NT_STATUS_NO_MEMORY;
		state->write_iov[0].iov_base = sealed;
		state->write_iov[0].iov_len = elen;
		iov = state->write_iov;
		iov_count = 1;
	}

	if (conn->dispatch_incoming == nullptr)
		conn->dispatch_incoming = smb1cli_conn_dispatch_incoming;

	if (!state->one_way && !smbXcli_req_set_pending(req))
		return NT_STATUS_NO_MEMORY;
	if (!conn_start_write(conn, req, iov, iov_count))
		return NT_STATUS_NO_MEMORY;
	return NT_STATUS_OK;
}

// The sequence number has to be taken before sealing and queueing, both of
// which can still fail, so a failed submit gives it back: nothing of the
// PDU was written and nothing else was numbered while the submit ran, so
// the number is still the one the server expects next. Kept, it would put
// every later signature out of step and the connection would fail its
// signature checks. The request also leaves the pending set and the raw
// read slot it took.
NTSTATUS writev_submit(kloop_req *req, smbXcli_req_state *state, struct iovec *iov, int iov_count)
{
	smbXcli_conn *conn = state->conn;
	bool was_pending = state->pending_linked;
	bool numbered = false;
	NTSTATUS status = submit_pdu(req, state, iov, iov_count, &numbered);
	if (NT_STATUS_IS_OK(status))
		return status;
	if (numbered)
		smb_signing_cancel_reply(conn->smb1.signing, state->smb1.one_way_seqnum);
	if (conn->smb1.read_braw_req == req)
		conn->smb1.read_braw_req = nullptr;
	if (!was_pending) {
		uint16_t fixed_mid = state->smb1.fixed_mid;
		state->smb1.fixed_mid = 0;
		smbXcli_req_unset_pending(req);
		state->smb1.fixed_mid = fixed_mid;
		kloop_req_set_cancel_fn(req, nullptr);
	}
	return status;
}

// Takes the chain apart, so that no member points at it any more, and
// hands its member list (first member first; the caller frees it) to a
// caller about to end every member; null when first heads no chain.
kloop_req **chain_take(smbXcli_req_state *first)
{
	kloop_req **chain = first->smb1.chained_requests;
	if (chain == nullptr)
		return nullptr;
	first->smb1.chained_requests = nullptr;
	size_t num = hpool_array_length(chain);
	for (size_t i = 0; i < num; i++) {
		smbXcli_req_state *ms = req_state(chain[i]);
		KORVI_ASSERT(ms->smb1.chain_head == chain[0]);
		ms->smb1.chain_head = nullptr;
	}
	return chain;
}

// The chain ends early with one of its members, `ending` (finished or
// being freed): its write goes (still queued: the chain never goes out)
// and every other member still in progress ends at once (callbacks
// deferred), with NT_STATUS_CONNECTION_ABORTED when part of the chain is
// on the wire, else NT_STATUS_REQUEST_ABORTED. True in the first case:
// the caller ends the connection, once `ending` has left the pending set.
bool chain_end(kloop_req *first, kloop_req *ending)
{
	smbXcli_req_state *fs = req_state(first);
	kloop_req **chain = chain_take(fs);
	if (chain == nullptr)
		return false;
	// The chain's PDU is its first member's write, made of every member's
	// words and bytes: it must not go out (or on) without one of them.
	bool cut = conn_drop_write(first);
	NTSTATUS why = cut ? NT_STATUS_CONNECTION_ABORTED : NT_STATUS_REQUEST_ABORTED;
	size_t num = hpool_array_length(chain);
	for (size_t i = 0; i < num; i++) {
		kloop_req *m = chain[i];
		if (m == ending || !kloop_req_is_in_progress(m))
			continue;
		// The first member leaves the pending set through its cleanup.
		kloop_req_defer_callback(m, req_state(m)->ev);
		kloop_req_nterror(m, why);
	}
	hpool_free(chain);
	return cut;
}

// The cleanup of a chain member that is not the pending one: a member that
// ends while its chain is whole (freed, timed out, failed) ends the chain.
// Its state is still whole here, whatever ended it.
void chain_member_cleanup(kloop_req *req, enum kloop_req_state)
{
	smbXcli_req_state *state = req_state(req);
	kloop_req *first = state->smb1.chain_head;
	if (first == nullptr)
		return;
	smbXcli_conn *conn = state->conn;
	if (chain_end(first, req))
		smbXcli_conn_disconnect(conn, NT_STATUS_CONNECTION_ABORTED);
}

// The chain is one request to the server: cancelling any member asks it
// to cancel the chain, whose one reply then ends every member.
bool chain_member_cancel(kloop_req *req)
{
	kloop_req *first = req_state(req)->smb1.chain_head;
	return first != nullptr && kloop_req_cancel(first);
}

} // namespace

bool smb1cli_is_andx_req(uint8_t cmd) noexcept
{
	switch (cmd) {
	case 0x24:
	case 0x2D:
	case 0x2E:
	case 0x2F:
	case 0x73:
	case 0x74:
	case 0x75:
	case 0xA2:
		return true;
	default:
		return false;
	}
}

struct kloop_req *smb1cli_req_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint8_t smb_command, uint8_t additional_flags, uint8_t clear_flags,
                                     uint16_t additional_flags2, uint16_t clear_flags2, uint32_t timeout_msec,
                                     uint32_t pid, struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                                     uint8_t wct, uint16_t *vwv, int iov_count, struct iovec *bytes_iov) noexcept
{
	if (iov_count < 0 || iov_count > MAX_SMB_IOV)
		return nullptr;
	smbXcli_req_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smbXcli_req_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->conn = conn;
	state->session = session;
	state->tcon = tcon;
	state->dialect = &smb1_req_dialect;
	req_watch(req, state);
	state->by_smb1_mid = true;
	uint16_t uid = session != nullptr ? session->smb1.session_id : 0;
	uint16_t tid = 0;
	if (tcon != nullptr) {
		tid = tcon->smb1.tcon_id;
		// FILE_CASE_SENSITIVE_SEARCH: the share tells names apart by case.
		if (tcon->fs_attributes & 0x00000001)
			clear_flags |= FLAG_CASELESS_PATHNAMES;
		else
			additional_flags |= FLAG_CASELESS_PATHNAMES;
		if (smbXcli_conn_dfs_supported(conn) && smbXcli_tcon_is_dfs_share(tcon))
			additional_flags2 |= FLAGS2_DFS_PATHNAMES;
	}
	state->smb1.recv_cmd = 0xFF;
	state->smb1.recv_status = NT_STATUS_INTERNAL_ERROR;
	state->smb1.recv_iov = hpool_zero_array(state, struct iovec, 3);
	if (state->smb1.recv_iov == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	uint8_t flags;
	uint16_t flags2;
	header_flags(conn->protocol, conn->smb1.capabilities, &flags, additional_flags, clear_flags, &flags2,
	             additional_flags2, clear_flags2);
	uint8_t *hdr = state->smb1.hdr;
	hdr[0] = 0xFF;
	hdr[1] = 'S';
	hdr[2] = 'M';
	hdr[3] = 'B';
	hdr[HDR_COM] = smb_command;
	hdr[HDR_FLG] = flags;
	put_le16(hdr + HDR_FLG2, flags2);
	put_le16(hdr + HDR_PIDHIGH, uint16_t(pid >> 16));
	put_le16(hdr + HDR_TID, tid);
	put_le16(hdr + HDR_PID, uint16_t(pid & 0xFFFF));
	put_le16(hdr + HDR_UID, uid);
	hdr[HDR_WCT] = wct;
	state->smb1.vwv = vwv;

	ssize_t num_bytes = iov_buflen(bytes_iov, iov_count);
	if (num_bytes < 0) {
		hpool_free(req);
		return nullptr;
	}
	// The byte count is 16 bits. Only a large WriteAndX and an NT
	// transaction (against a server whose buffer passes 64 KiB) carry
	// more: their words say how much, in 32-bit fields, and the count
	// keeps the low 16 bits.
	uint16_t bcc = 0;
	if (!korvi::narrow_to(num_bytes, &bcc)) {
		if (smb_command != 0x2F && smb_command != 0xA0 && smb_command != 0xA1) {
			kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);
			return req;
		}
		bcc = korvi::low_bits<uint16_t>(num_bytes);
	}
	put_le16(state->smb1.bytecount_buf, bcc);

	state->smb1.iov[0] = {state->length_hdr, 4};
	state->smb1.iov[1] = {state->smb1.hdr, sizeof(state->smb1.hdr)};
	state->smb1.iov[2] = {vwv, size_t(wct) * 2};
	state->smb1.iov[3] = {state->smb1.bytecount_buf, 2};
	if (iov_count != 0)
		memcpy(&state->smb1.iov[4], bytes_iov, sizeof(struct iovec) * size_t(iov_count));
	state->smb1.iov_count = iov_count + 4;

	if (!req_bound_silence(req, timeout_msec)) {
		hpool_free(req);
		return nullptr;
	}
	state->one_way = is_one_way(smb_command, wct, vwv);
	if (smb_command == 0xA4)
		state->smb1.one_way_seqnum = true;
	return req;
}

struct kloop_req *smb1cli_req_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                   uint8_t smb_command, uint8_t additional_flags, uint8_t clear_flags,
                                   uint16_t additional_flags2, uint16_t clear_flags2, uint32_t timeout_msec,
                                   uint32_t pid, struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                                   uint8_t wct, uint16_t *vwv, uint32_t num_bytes, const uint8_t *bytes) noexcept
{
	struct iovec iov = {const_cast<uint8_t *>(bytes), num_bytes};
	kloop_req *req =
	        smb1cli_req_create(mem_ctx, ev, conn, smb_command, additional_flags, clear_flags, additional_flags2,
	                           clear_flags2, timeout_msec, pid, tcon, session, wct, vwv, 1, &iov);
	if (req == nullptr)
		return nullptr;
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	NTSTATUS status = smb1cli_req_chain_submit(&req, 1);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	return req;
}

size_t smb1cli_req_wct_ofs(struct kloop_req **reqs, int num_reqs) noexcept
{
	size_t wct_ofs = HDR_WCT;
	for (int i = 0; i < num_reqs; i++) {
		smbXcli_req_state *state = req_state(reqs[i]);
		wct_ofs += size_t(iov_buflen(state->smb1.iov + 2, state->smb1.iov_count - 2));
		wct_ofs = (wct_ofs + 3) & ~size_t(3);
	}
	return wct_ofs;
}

namespace {

// What a member that is no longer in progress is submitted with: the
// refusal smb1cli_req_create gave it (a byte count past 16 bits), or
// INTERNAL_ERROR for one that ended otherwise.
NTSTATUS refused_status(kloop_req *req)
{
	NTSTATUS status = NT_STATUS_OK;
	if (kloop_req_is_nterror(req, &status) && NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER))
		return status;
	return NT_STATUS_INTERNAL_ERROR;
}

} // namespace

// One request is submitted as itself. Two or more (every member but the
// last an AndX command) become one PDU, the first member's write, whose
// vector points into every member's state: only the first member is
// pending, it keeps the member list, and from here a member that ends
// takes the chain with it (chain_end). On failure nothing is queued
// and no member is pending or chained; the requests stay in progress.
NTSTATUS smb1cli_req_chain_submit(struct kloop_req **reqs, int num_reqs) noexcept
{
	if (num_reqs <= 0)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	smbXcli_req_state *first = req_state(reqs[0]);
	if (num_reqs == 1) {
		if (!kloop_req_is_in_progress(reqs[0]))
			return refused_status(reqs[0]);
		return writev_submit(reqs[0], first, first->smb1.iov, first->smb1.iov_count);
	}
	size_t iovlen = 0;
	for (int i = 0; i < num_reqs; i++) {
		if (!kloop_req_is_in_progress(reqs[i]))
			return refused_status(reqs[i]);
		smbXcli_req_state *state = req_state(reqs[i]);
		size_t count = 0;
		if (state->smb1.iov_count < 4 || !korvi::narrow_to(state->smb1.iov_count, &count))
			return NT_STATUS_INVALID_PARAMETER_MIX;
		iovlen += i == 0 ? count : count - 1;
	}
	first->smb1.chained_requests = static_cast<kloop_req **>(hpool_memdup(first, reqs, sizeof(*reqs) * num_reqs));
	if (first->smb1.chained_requests == nullptr)
		return NT_STATUS_NO_MEMORY;
	hpool_free(first->write_iov);
	KORVI_BOUND(iovlen < SIZE_MAX / sizeof(struct iovec)); // entries of vectors in memory
	first->write_iov = hpool_array(first, struct iovec, iovlen);
	if (first->write_iov == nullptr) {
		hpool_free(first->smb1.chained_requests);
		first->smb1.chained_requests = nullptr;
		return NT_STATUS_NO_MEMORY;
	}
	struct iovec *iov = first->write_iov;
	int n = 0;
	size_t wct_offset = HDR_WCT;
	size_t chain_padding = 0;
	for (int i = 0; i < num_reqs; i++) {
		smbXcli_req_state *state = req_state(reqs[i]);
		uint8_t cmd = state->smb1.hdr[HDR_COM];
		uint8_t wct = state->smb1.hdr[HDR_WCT];
		if (i < num_reqs - 1) {
			if (!smb1cli_is_andx_req(cmd) || wct < 2) {
				hpool_free(first->smb1.chained_requests);
				first->smb1.chained_requests = nullptr;
				return NT_STATUS_INVALID_PARAMETER_MIX;
			}
		}
		wct_offset += size_t(iov_buflen(state->smb1.iov + 2, state->smb1.iov_count - 2)) + 1;
		size_t this_padding = (4 - wct_offset % 4) % 4;
		wct_offset += this_padding;
		auto *vwv = reinterpret_cast<uint8_t *>(state->smb1.vwv);
		if (i < num_reqs - 1) {
			// The next member's offset is a 16-bit field.
			if (wct_offset > UINT16_MAX) {
				hpool_free(first->smb1.chained_requests);
				first->smb1.chained_requests = nullptr;
				return NT_STATUS_INVALID_PARAMETER_MIX;
			}
			smbXcli_req_state *next = req_state(reqs[i + 1]);
			vwv[0] = next->smb1.hdr[HDR_COM];
			vwv[1] = 0;
			put_le16(vwv + 2, uint16_t(wct_offset));
		} else if (smb1cli_is_andx_req(cmd)) {
			vwv[0] = 0xFF;
			vwv[1] = 0xFF;
			put_le16(vwv + 2, 0);
		}
		if (i == 0) {
			iov[n++] = state->smb1.iov[0];
			iov[n++] = state->smb1.iov[1];
		} else {
			// The padding and the WCT byte come from the end of this
			// member's own header buffer.
			uint8_t *end = state->smb1.hdr + sizeof(state->smb1.hdr);
			size_t take = chain_padding + 1;
			memset(end - take, 0, chain_padding);
			iov[n++] = {end - take, take};
		}
		KORVI_BOUND(state->smb1.iov_count >= 4);
		memcpy(&iov[n], state->smb1.iov + 2, sizeof(struct iovec) * size_t(state->smb1.iov_count - 2));
		n += state->smb1.iov_count - 2;
		chain_padding = this_padding;
	}
	ssize_t nbtlen = iov_buflen(iov + 1, n - 1);
	if (nbtlen < 0 || uint64_t(nbtlen) > first->conn->smb1.max_xmit) {
		hpool_free(first->smb1.chained_requests);
		first->smb1.chained_requests = nullptr;
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	NTSTATUS status = writev_submit(reqs[0], first, iov, n);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(first->smb1.chained_requests);
		first->smb1.chained_requests = nullptr;
		return status;
	}
	// Only the first member is pending (its cleanup is the connection's,
	// which ends the chain too); the others learn of the chain's end and
	// tell it of theirs through a cleanup of their own. A one-way first
	// member is no one's pending request: it gets that cleanup as well.
	for (int i = 0; i < num_reqs; i++) {
		req_state(reqs[i])->smb1.chain_head = reqs[0];
		if (i > 0 || first->one_way)
			kloop_req_set_cleanup_fn(reqs[i], chain_member_cleanup);
		if (i > 0)
			kloop_req_set_cancel_fn(reqs[i], chain_member_cancel);
	}
	return status;
}

uint16_t smb1cli_req_mid(struct kloop_req *req) noexcept
{
	return smb1_mid_of(req_state(req));
}

void smb1cli_req_set_mid(struct kloop_req *req, uint16_t mid) noexcept
{
	req_state(req)->smb1.fixed_mid = mid;
	pending_rekey_smb1(req);
}

uint32_t smb1cli_req_seqnum(struct kloop_req *req) noexcept
{
	return req_state(req)->smb1.seqnum;
}

void smb1cli_req_set_seqnum(struct kloop_req *req, uint32_t seqnum) noexcept
{
	req_state(req)->smb1.seqnum = seqnum;
}

namespace {

void smb1_cancel_done(kloop_req *subreq)
{
	hpool_free(subreq);
}

// The NT_CANCEL of req, under its MID (see req_dialect::cancel).
bool smb1_cancel(kloop_req *req)
{
	smbXcli_req_state *state = req_state(req);
	uint8_t flags = state->smb1.hdr[HDR_FLG];
	uint16_t flags2 = le16(state->smb1.hdr + HDR_FLG2);
	uint32_t pid = uint32_t(le16(state->smb1.hdr + HDR_PID)) | uint32_t(le16(state->smb1.hdr + HDR_PIDHIGH)) << 16;
	uint16_t mid = smb1cli_req_mid(req);
	// The ids come from the request's header: its tree connection and
	// session may be gone.
	kloop_req *subreq = smb1cli_req_create(state, state->ev, state->conn, 0xA4, flags, 0, flags2, 0, 0, pid,
	                                       nullptr, nullptr, 0, nullptr, 0, nullptr);
	if (subreq == nullptr)
		return false;
	smbXcli_req_state *substate = req_state(subreq);
	memcpy(substate->smb1.hdr + HDR_TID, state->smb1.hdr + HDR_TID, 2);
	memcpy(substate->smb1.hdr + HDR_UID, state->smb1.hdr + HDR_UID, 2);
	smb1cli_req_set_mid(subreq, mid);
	NTSTATUS status = smb1cli_req_chain_submit(&subreq, 1);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(subreq);
		return false;
	}
	smb1cli_req_set_mid(subreq, 0);
	kloop_req_set_callback(subreq, smb1_cancel_done, nullptr);
	return true;
}

// A chain is one request to the server: whichever member ends, the chain
// ends with it. A request given up waits for no more replies under a
// fixed MID.
bool smb1_end(kloop_req *req, bool given_up)
{
	smbXcli_req_state *state = req_state(req);
	bool broken = state->smb1.chain_head != nullptr && chain_end(state->smb1.chain_head, req);
	if (given_up)
		state->smb1.fixed_mid = 0;
	return broken;
}

// The next PDU of a raw read is its bare data: no other request may take
// it for its reply, and the request is gone.
bool smb1_leave(kloop_req *req)
{
	smbXcli_conn *conn = req_state(req)->conn;
	if (conn->smb1.read_braw_req != req)
		return false;
	conn->smb1.read_braw_req = nullptr;
	return true;
}

// A chain leaves the pending set with all its members.
void smb1_disconnect(kloop_req *req, NTSTATUS status)
{
	smbXcli_req_state *state = req_state(req);
	if (state->smb1.chained_requests == nullptr) {
		state->smb1.fixed_mid = 0;
		smbXcli_req_unset_pending(req);
		if (!NT_STATUS_IS_OK(status)) {
			kloop_req_defer_callback(req, state->ev);
			kloop_req_nterror(req, status);
		}
		return;
	}
	kloop_req **chain = chain_take(state);
	size_t num_chained = hpool_array_length(chain);
	for (size_t i = 0; i < num_chained; i++) {
		auto *cs = req_state(chain[i]);
		cs->smb1.fixed_mid = 0;
		smbXcli_req_unset_pending(chain[i]);
		if (!NT_STATUS_IS_OK(status) && kloop_req_is_in_progress(chain[i])) {
			kloop_req_defer_callback(chain[i], cs->ev);
			kloop_req_nterror(chain[i], status);
		}
	}
	hpool_free(chain);
}

} // namespace

const req_dialect korvi::smb::smb1_req_dialect = {smb1_end, smb1_leave, smb1_cancel, smb1_disconnect};

// ---- connection accessors ----

uint32_t smb1cli_conn_capabilities(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.capabilities;
}
uint32_t smb1cli_conn_max_xmit(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.max_xmit;
}
bool smb1cli_conn_req_possible(struct smbXcli_conn *conn) noexcept
{
	return conn->num_pending < conn->smb1.server.max_mux;
}
uint32_t smb1cli_conn_server_session_key(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.server.session_key;
}
const uint8_t *smb1cli_conn_server_challenge(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.server.challenge;
}
uint16_t smb1cli_conn_server_security_mode(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.server.security_mode;
}
bool smb1cli_conn_server_readbraw(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.server.readbraw;
}
bool smb1cli_conn_server_writebraw(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.server.writebraw;
}
bool smb1cli_conn_server_lockread(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.server.lockread;
}
bool smb1cli_conn_server_writeunlock(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.server.writeunlock;
}
int smb1cli_conn_server_time_zone(struct smbXcli_conn *conn) noexcept
{
	return conn->smb1.server.time_zone;
}
bool smb1cli_conn_activate_signing(struct smbXcli_conn *conn, const DATA_BLOB user_session_key,
                                   const DATA_BLOB response) noexcept
{
	return smb_signing_activate(conn->smb1.signing, user_session_key, response);
}
bool smb1cli_conn_check_signing(struct smbXcli_conn *conn, const uint8_t *buf, uint32_t seqnum) noexcept
{
	return smb_signing_check_pdu(conn->smb1.signing, buf + 4, smb_len_17(buf), seqnum);
}
bool smb1cli_conn_signing_is_active(struct smbXcli_conn *conn) noexcept
{
	return smb_signing_is_active(conn->smb1.signing);
}
void smb1cli_conn_set_encryption(struct smbXcli_conn *conn, struct smb_trans_enc_state *es) noexcept
{
	// The new state may be the old one or hang under it: it leaves the old
	// one before that is freed.
	struct smb_trans_enc_state *old = conn->smb1.trans_enc;
	if (es == old)
		return;
	if (es != nullptr)
		hpool_steal(conn, es);
	conn->smb1.trans_enc = es;
	hpool_free(old);
}
bool smb1cli_conn_encryption_on(struct smbXcli_conn *conn) noexcept
{
	return common_encryption_on(conn->smb1.trans_enc);
}

// ---- replies ----

NTSTATUS smb1cli_inbuf_parse_chain(uint8_t *buf, HPOOL_CTX *mem_ctx, struct iovec **piov, int *pnum_iov) noexcept
{
	if (buf == nullptr || hpool_get_size(buf) < 4)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	size_t buflen = be24(buf + 1);
	uint8_t *hdr = buf + 4;
	if (buflen + 4 > hpool_get_size(buf))
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	bool is_error = buflen >= HDR_FLG2 + 2 && (le16(hdr + HDR_FLG2) & FLAGS2_32_BIT_ERROR_CODES) != 0 &&
	                (le32(hdr + HDR_RCLS) & 0xC0000000) == 0xC0000000;
	size_t min_size = is_error ? MIN_SMB_SIZE - 2 : MIN_SMB_SIZE;
	if (buflen < min_size)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;

	size_t cap = 9;
	struct iovec *iov = hpool_array(mem_ctx, struct iovec, cap);
	if (iov == nullptr)
		return NT_STATUS_NO_MEMORY;
	int n = 0;
	iov[n++] = {hdr, HDR_WCT};
	size_t taken = HDR_WCT;
	uint8_t cmd = hdr[HDR_COM];
	size_t wct_ofs = HDR_WCT;
	for (;;) {
		size_t remaining = buflen - taken;
		if (remaining < 1) {
			DEBUG(10, ("%s: %zu bytes left, expected at least 1\n", __func__, remaining));
			goto inval;
		}
		uint8_t wct = hdr[wct_ofs];
		size_t needed = 1 + size_t(wct) * 2;
		if (remaining < needed) {
			DEBUG(10, ("%s: %zu bytes left, expected at least %zu\n", __func__, remaining, needed));
			goto inval;
		}
		if (size_t(n) + 2 > cap) {
			// one entry per byte of a reply in memory at most
			KORVI_BOUND(cap < SIZE_MAX / (2 * sizeof(struct iovec)));
			const size_t grown = cap * 2;
			auto *p = hpool_realloc_array(mem_ctx, iov, struct iovec, grown);
			if (p == nullptr) {
				hpool_free(iov);
				return NT_STATUS_NO_MEMORY;
			}
			iov = p;
			cap = grown;
		}
		if (is_error && n == 1 && remaining == needed) {
			// An error reply may end after its words, without a byte count.
			iov[n++] = {hdr + wct_ofs + 1, 0};
			iov[n++] = {hdr + wct_ofs + 1, 0};
			taken += needed;
			break;
		}
		needed += 2;
		if (remaining < needed) {
			DEBUG(10, ("%s: %zu bytes left, expected at least %zu\n", __func__, remaining, needed));
			goto inval;
		}
		uint8_t *words = hdr + wct_ofs + 1;
		uint16_t bcc = le16(words + size_t(wct) * 2);
		needed += bcc;
		if (remaining < needed) {
			DEBUG(10, ("%s: %zu bytes left, expected at least %zu\n", __func__, remaining, needed));
			goto inval;
		}
		iov[n++] = {words, size_t(wct) * 2};
		iov[n++] = {words + size_t(wct) * 2 + 2, bcc};
		taken += needed;
		if (!smb1cli_is_andx_req(cmd))
			break;
		if (wct == 0 && bcc == 0)
			break;
		if (wct < 2) {
			DEBUG(10, ("%s: wct[%d] < 2 for cmd[0x%02X]\n", __func__, wct, cmd));
			goto inval;
		}
		cmd = words[0];
		if (cmd == 0xFF)
			break;
		size_t next_ofs = le16(words + 2);
		if (next_ofs < taken || next_ofs > buflen)
			goto inval;
		taken = next_ofs;
		wct_ofs = next_ofs;
	}
	if (taken < buflen && n >= 3) {
		// Data placed after the byte count (READ_ANDX) reaches the caller.
		iov[n - 1].iov_len += buflen - taken;
	}
	*piov = iov;
	*pnum_iov = n;
	return NT_STATUS_OK;
inval:
	hpool_free(iov);
	return NT_STATUS_INVALID_NETWORK_RESPONSE;
}

namespace {

// Hangs the reply inbuf on state's reply vector: moved there (its only
// taker; it then outlives the dispatcher's frame) or referenced (the
// members of a chain share one reply). False when out of memory, state's
// inbuf as it was: the caller ends the request with no memory.
bool take_reply(smbXcli_req_state *state, uint8_t *inbuf, bool move)
{
	if (state->smb1.recv_iov == nullptr) {
		state->smb1.recv_iov = hpool_zero_array(state, struct iovec, 3);
		if (state->smb1.recv_iov == nullptr)
			return false;
	}
	if (move) {
		state->inbuf = static_cast<uint8_t *>(hpool_steal(state->smb1.recv_iov, inbuf));
		return true;
	}
	if (hpool_reference(state->smb1.recv_iov, inbuf) == nullptr)
		return false;
	state->inbuf = inbuf;
	return true;
}

} // namespace

// See smb1_dispatch (internal.h). A chain's reply is checked whole
// before the chain is taken apart, so that a refused one leaves every
// member to the disconnect; the members then share inbuf by reference.
NTSTATUS smb1cli_conn_dispatch_incoming(struct smbXcli_conn *conn, HPOOL_CTX *tmp_mem, uint8_t *inbuf) noexcept
{
	if (inbuf == nullptr || hpool_get_size(inbuf) < 4 || size_t(be24(inbuf + 1)) + 4 > hpool_get_size(inbuf))
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (conn->smb1.read_braw_req != nullptr) {
		kloop_req *req = conn->smb1.read_braw_req;
		conn->smb1.read_braw_req = nullptr;
		smbXcli_req_state *state = req_state(req);
		req_answered(req);
		if (!take_reply(state, inbuf, true)) {
			kloop_req_oom(req);
			return NT_STATUS_OK;
		}
		state->smb1.recv_iov[0] = {inbuf + 4, be24(inbuf + 1)};
		state->smb1.recv_iov[1] = {nullptr, 0};
		state->smb1.recv_iov[2] = {nullptr, 0};
		state->smb1.recv_cmd = 0x1A;
		state->smb1.recv_raw = true;
		state->smb1.recv_status = NT_STATUS_OK;
		kloop_req_done(req);
		return NT_STATUS_OK;
	}
	size_t inbuf_size = hpool_get_size(inbuf);
	if (inbuf_size < 8 ||
	    !(inbuf[4] == 0xFF && ((inbuf[5] == 'S' && inbuf[6] == 'M' && inbuf[7] == 'B') || inbuf[5] == 'E'))) {
		DEBUG(10, ("Got non-SMB PDU\n"));
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	if (common_encryption_on(conn->smb1.trans_enc) && inbuf[0] == 0) {
		uint16_t enc_ctx_num;
		NTSTATUS status = get_enc_ctx_num(inbuf, &enc_ctx_num);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(10, ("get_enc_ctx_num returned %s\n", nt_errstr(status)));
			return status;
		}
		if (enc_ctx_num != conn->smb1.trans_enc->enc_ctx_num) {
			DEBUG(10, ("wrong enc_ctx %d, expected %d\n", enc_ctx_num, conn->smb1.trans_enc->enc_ctx_num));
			return NT_STATUS_INVALID_HANDLE;
		}
		status = common_decrypt_buffer(conn->smb1.trans_enc, reinterpret_cast<char *>(inbuf));
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(10, ("common_decrypt_buffer returned %s\n", nt_errstr(status)));
			return status;
		}
	} else if (inbuf[5] == 'E') {
		DEBUG(10, ("Got non-SMB PDU\n"));
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	size_t len = smb_len_17(inbuf);
	if (len < MIN_SMB_SIZE - 2 || len + 4 > inbuf_size)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	uint8_t *hdr = inbuf + 4;
	uint16_t mid = le16(hdr + HDR_MID);
	uint8_t cmd = hdr[HDR_COM];
	kloop_req *req = pending_by_smb1_mid(conn, mid);
	if (req == nullptr)
		return NT_STATUS_RETRY;
	smbXcli_req_state *state = req_state(req);
	bool oplock_break = false;
	if (mid == 0xFFFF) {
		// Only a break (not a reply, LOCKING_ANDX, 8 words, no lock
		// ranges) may use the MID that no request is given.
		if (len == 51 && (hdr[HDR_FLG] & FLAG_REPLY) == 0 && cmd == 0x24 && le16(hdr + HDR_WCT + 1 + 12) == 0 &&
		    le16(hdr + HDR_WCT + 1 + 14) == 0)
			oplock_break = true;
		else
			return NT_STATUS_RETRY;
	}
	if (!oplock_break)
		conn_progress(conn);
	if (!oplock_break && !smb_signing_check_pdu(conn->smb1.signing, hdr, len, state->smb1.seqnum + 1)) {
		DEBUG(10, ("cli_check_sign_mac failed\n"));
		return NT_STATUS_ACCESS_DENIED;
	}
	struct iovec *iov = nullptr;
	int num_iov = 0;
	NTSTATUS status = smb1cli_inbuf_parse_chain(inbuf, tmp_mem, &iov, &num_iov);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("smb1cli_inbuf_parse_chain - %s\n", nt_errstr(status)));
		return status;
	}
	uint16_t flags2 = le16(hdr + HDR_FLG2);
	if (flags2 & FLAGS2_32_BIT_ERROR_CODES) {
		status = NT_STATUS(le32(hdr + HDR_RCLS));
	} else if (le32(hdr + HDR_RCLS) != 0) {
		status = NT_STATUS_DOS(hdr[HDR_RCLS], le16(hdr + HDR_ERR));
	} else {
		status = NT_STATUS_OK;
	}
	if (NT_STATUS_EQUAL(status, NT_STATUS_NETWORK_SESSION_EXPIRED) && state->session != nullptr &&
	    state->session->disconnect_expired)
		return status;

	kloop_req **chain = state->smb1.chained_requests;
	if (chain == nullptr) {
		if (num_iov != 3)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		req_answered(req);
		if (!take_reply(state, inbuf, true)) {
			kloop_req_oom(req);
			return NT_STATUS_RETRY;
		}
		state->smb1.recv_cmd = cmd;
		state->smb1.recv_raw = false;
		state->smb1.recv_status = status;
		memcpy(state->smb1.recv_iov, iov, sizeof(struct iovec) * 3);
		if (conn->num_pending == 0) {
			kloop_req_done(req);
			return NT_STATUS_OK;
		}
		kloop_req_defer_callback(req, state->ev);
		kloop_req_done(req);
		return NT_STATUS_RETRY;
	}
	size_t num_chained = hpool_array_length(chain);
	size_t num_responses = size_t(num_iov - 1) / 2;
	// The chain stays whole for the disconnect to end every member.
	if (num_responses > num_chained)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	chain = chain_take(state);
	KORVI_ASSERT(chain[0] == req);
	// The buffer outlives tmp_mem through the members' references.
	hpool_steal(chain, inbuf);
	// The chain is one PDU: a reply that came before all of it was on the
	// wire answers none of its members.
	req_answered(req);
	bool cut = state->write_cut;
	for (size_t i = 0; i < num_chained; i++) {
		kloop_req *member = chain[i];
		smbXcli_req_state *ms = req_state(member);
		if (i > 0)
			smbXcli_req_unset_pending(member);
		ms->write_cut |= cut;
		kloop_req_defer_callback(member, ms->ev);
		if (i >= num_responses) {
			kloop_req_nterror(member, NT_STATUS_REQUEST_ABORTED);
			continue;
		}
		if (!take_reply(ms, inbuf, false)) {
			kloop_req_oom(member);
			continue;
		}
		ms->smb1.recv_cmd = cmd;
		ms->smb1.recv_raw = false;
		ms->smb1.recv_status = i == num_responses - 1 ? status : NT_STATUS_OK;
		ms->smb1.recv_iov[0] = iov[0];
		ms->smb1.recv_iov[1] = iov[1 + 2 * i];
		ms->smb1.recv_iov[2] = iov[2 + 2 * i];
		// The next member's command is in this one's AndX words; an error
		// reply may carry no words at all, and then no next member.
		if (i + 1 < num_responses)
			cmd = static_cast<const uint8_t *>(iov[1 + 2 * i].iov_base)[0];
		kloop_req_done(member);
	}
	hpool_free(chain);
	return NT_STATUS_RETRY;
}

NTSTATUS korvi::smb::smb1_dispatch(smbXcli_conn *conn, HPOOL_CTX *tmp_mem, uint8_t *inbuf)
{
	return smb1cli_conn_dispatch_incoming(conn, tmp_mem, inbuf);
}

NTSTATUS smb1cli_req_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct iovec **piov, uint8_t **phdr, uint8_t *pwct,
                          uint16_t **pvwv, uint32_t *pvwv_offset, uint32_t *pnum_bytes, uint8_t **pbytes,
                          uint32_t *pbytes_offset, uint8_t **pinbuf, const struct smb1cli_expected_reply *expected,
                          size_t num_expected) noexcept
{
	smbXcli_req_state *state = req_state(req);
	if (piov)
		*piov = nullptr;
	if (phdr)
		*phdr = nullptr;
	if (pwct)
		*pwct = 0;
	if (pvwv)
		*pvwv = nullptr;
	if (pvwv_offset)
		*pvwv_offset = 0;
	if (pnum_bytes)
		*pnum_bytes = 0;
	if (pbytes)
		*pbytes = nullptr;
	if (pbytes_offset)
		*pbytes_offset = 0;
	if (pinbuf)
		*pinbuf = nullptr;

	uint8_t *hdr = nullptr;
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t vwv_offset = 0, num_bytes = 0, bytes_offset = 0;
	uint8_t *bytes = nullptr;
	struct iovec *recv_iov = nullptr;
	// A later reply of a multi-reply request that found no memory for its
	// vector leaves inbuf set from the one before and no vector: the
	// request ended in no memory, which the check below reports.
	if (state->inbuf != nullptr && state->smb1.recv_iov != nullptr) {
		recv_iov = state->smb1.recv_iov;
		state->smb1.recv_iov = nullptr;
		if (!state->smb1.recv_raw) {
			hdr = static_cast<uint8_t *>(recv_iov[0].iov_base);
			// The reply vectors are cut from one received PDU: the words are
			// 2 * its WCT byte, the PDU within its 24-bit length.
			KORVI_BOUND(recv_iov[1].iov_len <= 2 * 0xFF);
			wct = uint8_t(recv_iov[1].iov_len / 2);
			vwv = static_cast<uint16_t *>(recv_iov[1].iov_base);
			bytes = static_cast<uint8_t *>(recv_iov[2].iov_base);
			ptrdiff_t words_at = reinterpret_cast<uint8_t *>(vwv) - hdr;
			ptrdiff_t bytes_at = bytes - hdr;
			KORVI_BOUND(words_at >= 0 && words_at <= 0xFFFFFF);
			vwv_offset = uint32_t(words_at);
			KORVI_BOUND(recv_iov[2].iov_len <= 0xFFFFFF);
			num_bytes = uint32_t(recv_iov[2].iov_len);
			KORVI_BOUND(bytes_at >= 0 && bytes_at <= 0xFFFFFF);
			bytes_offset = uint32_t(bytes_at);
		}
	}
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		hpool_free(recv_iov);
		for (size_t i = 0; i < num_expected; i++) {
			if (NT_STATUS_EQUAL(status, expected[i].status))
				return NT_STATUS_UNEXPECTED_NETWORK_ERROR;
		}
		return status;
	}
	// A one-way request is done once written; it has no reply to check.
	status = state->inbuf != nullptr ? state->smb1.recv_status : NT_STATUS_OK;
	// A reply that came before the whole request was sent may refuse it,
	// but cannot have carried it out.
	if (state->write_cut && !NT_STATUS_IS_ERR(status)) {
		hpool_free(recv_iov);
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	if (num_expected != 0) {
		bool status_found = false;
		bool found = false;
		for (size_t i = 0; i < num_expected; i++) {
			if (!NT_STATUS_EQUAL(status, expected[i].status))
				continue;
			status_found = true;
			if (expected[i].wct == 0 || expected[i].wct == wct) {
				found = true;
				break;
			}
		}
		if (!status_found) {
			hpool_free(recv_iov);
			return status;
		}
		if (!found) {
			hpool_free(recv_iov);
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		}
	}
	bool wanted = piov != nullptr || pinbuf != nullptr || phdr != nullptr || pvwv != nullptr || pbytes != nullptr;
	if (recv_iov != nullptr) {
		if (!wanted)
			hpool_free(recv_iov);
		else if (mem_ctx != nullptr)
			hpool_steal(mem_ctx, recv_iov);
		else
			state->smb1.recv_iov = recv_iov; // stays with the request
	}
	if (piov)
		*piov = recv_iov;
	if (phdr)
		*phdr = hdr;
	if (pwct)
		*pwct = wct;
	if (pvwv)
		*pvwv = vwv;
	if (pvwv_offset)
		*pvwv_offset = vwv_offset;
	if (pnum_bytes)
		*pnum_bytes = num_bytes;
	if (pbytes)
		*pbytes = bytes;
	if (pbytes_offset)
		*pbytes_offset = bytes_offset;
	if (pinbuf)
		*pinbuf = state->inbuf;
	return status;
}
