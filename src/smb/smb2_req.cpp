// The SMB2 request engine (numbering, credits, compounding, signing and
// sealing of requests) and the SMB2 reply dispatcher.

#include "os/narrow.h"
#include "smb/internal.h"

#include <korvi/debug.h>
#include <korvi/util_sys.h>
#include <korvi/status.h>

#include "crypto/bytes.h"
#include "os/assert.h"
#include "kloop/posted.h"

#include <cstring>
#include "os/wrap.h"

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

constexpr size_t max_tombstones = 1024;

smbXcli_req_state *req_state(kloop_req *req)
{
	return kloop_req_data(req, struct smbXcli_req_state);
}

// Whether req may be numbered and sent now: still in progress, on a live
// connection that did not settle on SMB1. Changes nothing.
NTSTATUS check_submittable(kloop_req *req, smbXcli_req_state *state)
{
	if (!kloop_req_is_in_progress(req))
		return NT_STATUS_INTERNAL_ERROR;
	if (state->session_gone)
		return NT_STATUS_REQUEST_ABORTED;
	if (!smbXcli_conn_is_connected(state->conn))
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (state->conn->protocol != PROTOCOL_NONE && state->conn->protocol < PROTOCOL_SMB2_02)
		return NT_STATUS_REVISION_MISMATCH;
	return NT_STATUS_OK;
}

} // namespace

struct kloop_req *smb2cli_req_create(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint16_t cmd, uint32_t additional_flags, uint32_t clear_flags,
                                     uint32_t timeout_msec, struct smbXcli_tcon *tcon, struct smbXcli_session *session,
                                     const uint8_t *fixed, uint16_t fixed_len, const uint8_t *dyn, uint32_t dyn_len,
                                     uint32_t max_dyn_len) noexcept
{
	smbXcli_req_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smbXcli_req_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->conn = conn;
	state->session = session;
	state->tcon = tcon;
	state->dialect = &smb2_req_dialect;
	req_watch(req, state);

	bool use_channel_sequence =
	        (conn->smb2.server.capabilities & (SMB2_CAP_PERSISTENT_HANDLES | SMB2_CAP_MULTI_CHANNEL)) != 0;
	bool use_replay_flag = conn->protocol >= PROTOCOL_SMB3_00;
	uint32_t flags = 0;
	if (conn->protocol >= PROTOCOL_SMB3_11)
		flags = (uint32_t(conn->smb2.io_priority) << 4) & SMB2_HDR_FLAG_PRIORITY_MASK;
	uint16_t channel_sequence = 0;
	uint32_t tid = 0;
	uint64_t uid = 0;

	if (session != nullptr) {
		// Setup turns signing and sealing on only once their keys exist.
		KORVI_ASSERT(!session->smb2->should_sign || session->smb2->signing_key.length != 0);
		KORVI_ASSERT(!session->smb2->should_encrypt ||
		             (session->smb2->encryption_key.length != 0 && session->smb2->decryption_key.length != 0));
		uid = session->smb2->session_id;
		if (use_channel_sequence)
			channel_sequence = session->smb2->channel_sequence;
		if (use_replay_flag && session->smb2->replay_active)
			additional_flags |= SMB2_HDR_FLAG_REPLAY_OPERATION;
		state->smb2.should_sign = session->smb2->should_sign;
		state->smb2.should_encrypt = session->smb2->should_encrypt;
		if (cmd == SMB2_OP_SESSSETUP) {
			// A channel bind is signed with the session key while the
			// channel has none of its own.
			if (session->smb2_channel.signing_key.length == 0 && session->smb2->signing_key.length != 0)
				state->smb2.should_sign = true;
			if (session->smb2_channel.signing_key.length == 0)
				state->smb2.should_encrypt = false;
		}
		if (additional_flags & SMB2_HDR_FLAG_SIGNED) {
			if (session->smb2_channel.signing_key.length == 0) {
				kloop_req_nterror(req, NT_STATUS_NO_USER_SESSION_KEY);
				return req;
			}
			additional_flags &= ~SMB2_HDR_FLAG_SIGNED;
			state->smb2.should_sign = true;
		}
	}
	if (tcon != nullptr) {
		tid = tcon->smb2.tcon_id;
		if (tcon->smb2.should_sign)
			state->smb2.should_sign = true;
		if (tcon->smb2.should_encrypt)
			state->smb2.should_encrypt = true;
	}
	if (state->smb2.should_encrypt)
		state->smb2.should_sign = false;

	state->smb2.recv_iov = hpool_zero_array(state, struct iovec, 3);
	if (state->smb2.recv_iov == nullptr) {
		hpool_free(req);
		return nullptr;
	}

	flags |= additional_flags;
	flags &= ~clear_flags;

	state->smb2.fixed = fixed;
	state->smb2.fixed_len = fixed_len;
	state->smb2.dyn = dyn;
	state->smb2.dyn_len = dyn_len;
	state->smb2.max_dyn_len = max_dyn_len;

	if (state->smb2.should_encrypt) {
		uint8_t *tf = state->smb2.transform;
		memcpy(tf + SMB2_TF_PROTOCOL_ID, SMB2_TF_MAGIC, sizeof(SMB2_TF_MAGIC));
		put_le64(tf + SMB2_TF_SESSION_ID, uid);
	}

	uint8_t *hdr = state->smb2.hdr;
	hdr[0] = 0xFE;
	hdr[1] = 'S';
	hdr[2] = 'M';
	hdr[3] = 'B';
	put_le16(hdr + SMB2_HDR_LENGTH, SMB2_HDR_BODY);
	put_le16(hdr + SMB2_HDR_OPCODE, cmd);
	put_le16(hdr + SMB2_HDR_CHANNEL_SEQUENCE, channel_sequence);
	put_le32(hdr + SMB2_HDR_FLAGS, flags);
	put_le32(hdr + SMB2_HDR_PID, 0);
	put_le32(hdr + SMB2_HDR_TID, tid);
	put_le64(hdr + SMB2_HDR_SESSION_ID, uid);

	if (cmd == SMB2_OP_BREAK)
		put_le64(hdr + SMB2_HDR_MESSAGE_ID, UINT64_MAX);

	if (!req_bound_silence(req, timeout_msec)) {
		hpool_free(req);
		return nullptr;
	}
	return req;
}

void smb2cli_req_set_notify_async(struct kloop_req *req) noexcept
{
	req_state(req)->smb2.notify_async = true;
}

void smb2cli_req_set_credit_charge(struct kloop_req *req, uint16_t charge) noexcept
{
	req_state(req)->smb2.credit_charge = charge;
}

// A sealed message is sealed when its turn to go out comes, not when it is
// submitted: sealing a whole window of requests ahead of the socket meant
// that each sealed message had left the cache before the kernel copied
// it, and every one of them held a buffer of its own. The members' ranges
// stay valid until then: a member that ends first takes the write with it
// (conn.cpp, drop_write). What sealing needs is taken at submission; the
// key is copied so that the message owes its session nothing until then,
// and wiped once used or dropped.
struct korvi::smb::pending_seal {
	smbXcli_req_state *owner; // whose write it is: the sealed buffer hangs on it
	uint8_t key[16];
	size_t key_len;
	uint16_t cipher;
};

namespace {

int pending_seal_wipe(pending_seal *seal)
{
	korvi::crypto::wipe(seal->key, sizeof(seal->key));
	return 0;
}

// The write's turn: iov is the length header, the transform header (in
// the first sealing member) and the members' ranges; they become the two
// headers and the sealed message, read once from where the callers keep
// them.
bool seal_at_turn(struct iovec *iov, int *count, void *private_data)
{
	auto *seal = static_cast<pending_seal *>(private_data);
	smbXcli_req_state *first = seal->owner;
	ssize_t plain_len = iov_buflen(&iov[2], *count - 2);
	hpool_free(first->smb2.sealed);
	first->smb2.sealed = plain_len < 0 ? nullptr : conn_sealed_borrow(first->conn, first, size_t(plain_len));
	bool ok = first->smb2.sealed != nullptr &&
	          NT_STATUS_IS_OK(smb2_encrypt_pdu_into(data_blob_const(seal->key, seal->key_len), seal->cipher,
	                                                static_cast<uint8_t *>(iov[1].iov_base), &iov[2], *count - 2,
	                                                first->smb2.sealed));
	hpool_free(first->smb2.seal);
	first->smb2.seal = nullptr;
	if (!ok)
		return false;
	iov[2].iov_base = first->smb2.sealed;
	iov[2].iov_len = size_t(plain_len);
	*count = 3;
	return true;
}

// The nonce step of a sealed message: takes the next nonce of the
// session's counter, shared by every copy of the session, and writes it,
// the magic and the session id into state's transform header. Fails, with
// the counter's step kept (a nonce is never handed out twice, not even
// after a failure), with NT_STATUS_ENCRYPTION_FAILED once the counter's
// high part reaches its limit: the session must not seal again.
NTSTATUS seal_nonce(smbXcli_req_state *state)
{
	smb2cli_session *smb2 = state->session->smb2;
	smb2cli_nonce *n = smb2->nonce;
	n->low = korvi::wrap_add<uint64_t>(n->low, 1);
	if (n->low == 0) {
		n->high += 1;
		n->low += 1;
	}
	if (n->high >= n->high_limit)
		return NT_STATUS_ENCRYPTION_FAILED;
	// Low 0 is never sealed with, and every high part stays distinct
	// in the bytes of it the cipher's nonce holds.
	KORVI_ASSERT(n->low != 0 && n->high < n->high_limit);
	uint8_t *tf = state->smb2.transform;
	memcpy(tf + SMB2_TF_PROTOCOL_ID, SMB2_TF_MAGIC, sizeof(SMB2_TF_MAGIC));
	put_le64(tf + SMB2_TF_NONCE, n->low);
	put_le64(tf + SMB2_TF_NONCE + 8, n->random_part + n->high);
	put_le64(tf + SMB2_TF_SESSION_ID, smb2->session_id);
	return NT_STATUS_OK;
}

// Numbers, signs and queues reqs (all in progress, on one SMB2 connection)
// as one PDU, the compound, written as the first member's write; a sealed
// compound is sealed whole in the transform of its first sealing member,
// at the write's turn (seal_at_turn). On success every member is pending
// and submitted; reqs[0] owns the write, its vector and the pending seal,
// and each later member records the first's message id (drop_write: a
// member that ends before the compound has gone out takes it with it).
//
// On failure nothing was written, but the state is half made: members may
// be pending, credits and message ids charged, a nonce spent. The caller
// (smb2cli_req_compound_submit) gives the credits and ids back and takes
// the members out of the pending set; the nonce stays spent.
//
// Too few credits for a member is NT_STATUS_INTERNAL_ERROR, by design (a
// caller that submits what the balance does not cover is at fault): once
// the caller above has undone the rest, the requests are in progress,
// unsent and out of the pending set, and the caller either submits them
// again once replies have granted credits (smb2cli_conn_req_possible says
// when a request fits) or fails them with the status. With nothing in
// flight no reply will grant any, and only failing them is left.
// NT_STATUS_CONNECTION_ABORTED: the connection's message ids are spent.
NTSTATUS compound_submit(struct kloop_req **reqs, int num_reqs)
{
	KORVI_ASSERT(num_reqs > 0);
	smbXcli_req_state *first = req_state(reqs[0]);
	smbXcli_conn *conn = first->conn;
	smbXcli_req_state *encrypt_state = nullptr;
	for (int i = 0; i < num_reqs; i++) {
		smbXcli_req_state *state = req_state(reqs[i]);
		NTSTATUS status = check_submittable(reqs[i], state);
		if (!NT_STATUS_IS_OK(status))
			return status;
		KORVI_ASSERT(state->conn == conn);
		if (encrypt_state != nullptr || state->session == nullptr || !state->smb2.should_encrypt)
			continue;
		if (state->session->smb2->encryption_key.length == 0)
			return NT_STATUS_INVALID_PARAMETER_MIX;
		encrypt_state = state;
	}

	// smb2cli_req_compound_submit refuses a count of no requests.
	KORVI_BOUND(num_reqs > 0 && num_reqs <= INT_MAX / 4 - 1);
	int max_iov = 2 + 4 * num_reqs;
	hpool_free(first->write_iov);
	first->write_iov = hpool_array(first, struct iovec, size_t(max_iov));
	struct iovec *iov = first->write_iov;
	if (iov == nullptr)
		return NT_STATUS_NO_MEMORY;
	int num_iov = 1;
	size_t nbt_len = 0;
	uint64_t encryption_session_id = 0;
	if (encrypt_state != nullptr) {
		NTSTATUS status = seal_nonce(encrypt_state);
		if (!NT_STATUS_IS_OK(status))
			return status;
		encryption_session_id = encrypt_state->session->smb2->session_id;
		iov[num_iov].iov_base = encrypt_state->smb2.transform;
		iov[num_iov].iov_len = SMB2_TF_HDR_SIZE;
		num_iov++;
		nbt_len += SMB2_TF_HDR_SIZE;
	}

	for (int i = 0; i < num_reqs; i++) {
		smbXcli_req_state *state = req_state(reqs[i]);
		uint8_t *hdr = state->smb2.hdr;
		uint16_t opcode = le16(hdr + SMB2_HDR_OPCODE);
		if (opcode != SMB2_OP_CANCEL) {
			NTSTATUS status = smb2_credits_charge(conn, state);
			if (!NT_STATUS_IS_OK(status))
				return status;
		}

		DATA_BLOB signing_key = data_blob_null;
		if (encrypt_state == nullptr && state->session != nullptr && state->smb2.should_sign) {
			signing_key = state->session->smb2_channel.signing_key;
			if (signing_key.length == 0)
				signing_key = state->session->smb2->signing_key;
		}
		// What a session that seals or signs sends goes out sealed (all of
		// the compound in the first sealing member's transform) or signed.
		KORVI_ASSERT(state->session == nullptr || encrypt_state != nullptr || !state->smb2.should_encrypt);
		KORVI_ASSERT(state->session == nullptr || encrypt_state != nullptr ||
		             !state->session->smb2->should_sign || signing_key.length != 0);

		int hdr_iov = num_iov;
		iov[num_iov].iov_base = hdr;
		iov[num_iov].iov_len = SMB2_HDR_BODY;
		num_iov++;
		iov[num_iov].iov_base = const_cast<uint8_t *>(state->smb2.fixed);
		iov[num_iov].iov_len = state->smb2.fixed_len;
		num_iov++;
		if (state->smb2.dyn != nullptr && state->smb2.dyn_len != 0) {
			iov[num_iov].iov_base = const_cast<uint8_t *>(state->smb2.dyn);
			iov[num_iov].iov_len = state->smb2.dyn_len;
			num_iov++;
		}
		size_t reqlen = SMB2_HDR_BODY + size_t(state->smb2.fixed_len) + state->smb2.dyn_len;
		if (i < num_reqs - 1) {
			if (reqlen % 8 != 0) {
				size_t pad = 8 - reqlen % 8;
				iov[num_iov].iov_base = state->smb2.pad;
				iov[num_iov].iov_len = pad;
				num_iov++;
				reqlen += pad;
			}
			// A member past what one PDU carries is refused as the whole is below.
			if (reqlen > 0xFFFFFF)
				return NT_STATUS_INVALID_PARAMETER_MIX;
			put_le32(hdr + SMB2_HDR_NEXT_COMMAND, uint32_t(reqlen));
		} else {
			put_le32(hdr + SMB2_HDR_NEXT_COMMAND, 0);
		}
		KORVI_ASSERT(num_iov <= max_iov);
		state->smb2.encryption_session_id = encryption_session_id;
		if (signing_key.length != 0) {
			NTSTATUS status =
			        smb2_signing_sign_pdu(signing_key, conn->protocol, &iov[hdr_iov], num_iov - hdr_iov);
			if (!NT_STATUS_IS_OK(status))
				return status;
		}
		nbt_len += reqlen;
		if (!smbXcli_req_set_pending(reqs[i]))
			return NT_STATUS_NO_MEMORY;
	}

	if (nbt_len > 0xFFFFFF)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	first->length_hdr[0] = 0;
	put_be24(first->length_hdr + 1, uint32_t(nbt_len));
	iov[0].iov_base = first->length_hdr;
	iov[0].iov_len = 4;

	pending_seal *seal = nullptr;
	if (encrypt_state != nullptr) {
		uint16_t cipher = conn->smb2.server.cipher;
		if (cipher != SMB2_ENCRYPTION_AES128_CCM && cipher != SMB2_ENCRYPTION_AES128_GCM)
			return NT_STATUS_INVALID_PARAMETER;
		hpool_free(first->smb2.seal);
		seal = first->smb2.seal = hpool_zero(first, pending_seal);
		if (seal == nullptr)
			return NT_STATUS_NO_MEMORY;
		hpool_set_destructor(seal, pending_seal_wipe);
		const DATA_BLOB &key = encrypt_state->session->smb2->encryption_key;
		seal->owner = first;
		seal->key_len = key.length < sizeof(seal->key) ? key.length : sizeof(seal->key);
		memcpy(seal->key, key.data, seal->key_len);
		seal->cipher = cipher;
	}

	if (conn->dispatch_incoming == nullptr)
		conn->dispatch_incoming = smb2cli_conn_dispatch_reply;

	if (!conn_start_write(conn, reqs[0], iov, num_iov, seal != nullptr ? seal_at_turn : nullptr, seal))
		return NT_STATUS_NO_MEMORY;
	uint64_t first_mid = le64(first->smb2.hdr + SMB2_HDR_MESSAGE_ID);
	for (int i = 0; i < num_reqs; i++) {
		smbXcli_req_state *state = req_state(reqs[i]);
		state->smb2.submitted = true;
		state->smb2.in_compound = i > 0;
		state->smb2.heads_compound = i == 0 && num_reqs > 1;
		state->smb2.compound_mid = first_mid;
	}
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS smb2cli_req_compound_submit(struct kloop_req **reqs, int num_reqs) noexcept
{
	if (num_reqs <= 0)
		return NT_STATUS_INVALID_PARAMETER_MIX;
	smbXcli_conn *conn = req_state(reqs[0])->conn;
	smb2_credit_mark mark = smb2_credits_mark(conn);
	NTSTATUS status = compound_submit(reqs, num_reqs);
	if (NT_STATUS_IS_OK(status))
		return status;
	// A failed submit wrote nothing, and nothing else ran while it took
	// its ids: they are still the next ones, unseen by the server, so they
	// and the credits go back, and the members leave the pending set (a
	// cancel of one would name an id handed out again). Nonces stay
	// spent: one must never seal twice.
	smb2_credits_give_back(conn, mark);
	for (int i = 0; i < num_reqs; i++) {
		smbXcli_req_state *state = req_state(reqs[i]);
		if (state->smb2.submitted)
			continue;
		smbXcli_req_unset_pending(reqs[i]);
		kloop_req_set_cancel_fn(reqs[i], nullptr);
	}
	return status;
}

struct kloop_req *smb2cli_req_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                   uint16_t cmd, uint32_t additional_flags, uint32_t clear_flags, uint32_t timeout_msec,
                                   struct smbXcli_tcon *tcon, struct smbXcli_session *session, const uint8_t *fixed,
                                   uint16_t fixed_len, const uint8_t *dyn, uint32_t dyn_len,
                                   uint32_t max_dyn_len) noexcept
{
	kloop_req *req = smb2cli_req_create(mem_ctx, ev, conn, cmd, additional_flags, clear_flags, timeout_msec, tcon,
	                                    session, fixed, fixed_len, dyn, dyn_len, max_dyn_len);
	if (req == nullptr)
		return nullptr;
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	NTSTATUS status = smb2cli_req_compound_submit(&req, 1);
	if (!NT_STATUS_IS_OK(status)) {
		return nterror_posted(req, ev, status, __location__);
	}
	return req;
}

NTSTATUS smb2cli_req_get_sent_iov(struct kloop_req *req, struct iovec *sent_iov) noexcept
{
	if (kloop_req_is_in_progress(req))
		return NT_STATUS_PENDING;
	smbXcli_req_state *state = req_state(req);
	sent_iov[0].iov_base = state->smb2.hdr;
	sent_iov[0].iov_len = SMB2_HDR_BODY;
	sent_iov[1].iov_base = const_cast<uint8_t *>(state->smb2.fixed);
	sent_iov[1].iov_len = state->smb2.fixed_len;
	if (state->smb2.dyn != nullptr) {
		sent_iov[2].iov_base = const_cast<uint8_t *>(state->smb2.dyn);
		sent_iov[2].iov_len = state->smb2.dyn_len;
	} else {
		sent_iov[2].iov_base = nullptr;
		sent_iov[2].iov_len = 0;
	}
	return NT_STATUS_OK;
}

bool smb2cli_conn_req_possible(struct smbXcli_conn *conn, uint32_t *max_dyn_len) noexcept
{
	if (max_dyn_len != nullptr)
		*max_dyn_len = 0;
	if (conn->smb2.cur_credits == 0)
		return false;
	uint32_t credits = 1;
	if (conn->smb2.server.capabilities & SMB2_CAP_LARGE_MTU)
		credits = conn->smb2.cur_credits;
	if (max_dyn_len != nullptr)
		*max_dyn_len = credits * 65536;
	return true;
}

// ---- cancel ----

namespace {

void cancel_done(kloop_req *subreq)
{
	hpool_free(subreq);
}

// The CANCEL of req, by its message id or async id (see
// req_dialect::cancel).
bool smb2_cancel(kloop_req *req)
{
	smbXcli_req_state *state = req_state(req);
	// A cancel would have to be signed or sealed with the freed keys.
	if (state->session_gone)
		return false;
	put_le16(state->smb2.pad, 4);
	put_le16(state->smb2.pad + 2, 0);
	// The tree connection may be gone: what it asked of signing and
	// sealing comes from the request itself (the id field carries the
	// async id, or 0, below).
	kloop_req *subreq = smb2cli_req_create(state, state->ev, state->conn, SMB2_OP_CANCEL, 0, 0, 0, nullptr,
	                                       state->session, state->smb2.pad, 4, nullptr, 0, 0);
	if (subreq == nullptr)
		return false;
	smbXcli_req_state *substate = req_state(subreq);
	substate->smb2.should_sign = state->smb2.should_sign;
	substate->smb2.should_encrypt = state->smb2.should_encrypt;
	put_le32(substate->smb2.hdr + SMB2_HDR_FLAGS, state->smb2.cancel_flags);
	put_le64(substate->smb2.hdr + SMB2_HDR_MESSAGE_ID, state->smb2.cancel_mid);
	put_le64(substate->smb2.hdr + SMB2_HDR_ASYNC_ID, state->smb2.cancel_aid);
	if (!kloop_req_is_in_progress(subreq) || !NT_STATUS_IS_OK(smb2cli_req_compound_submit(&subreq, 1))) {
		hpool_free(subreq);
		return false;
	}
	kloop_req_set_callback(subreq, cancel_done, nullptr);
	return true;
}

// Nothing ends with an SMB2 request here: a compound's members end with
// its write (conn.cpp, drop_write).
bool smb2_end(kloop_req *, bool)
{
	return false;
}

// A submitted request leaving without a reply: its id is remembered so
// that a late reply is swallowed instead of ending the connection.
bool smb2_leave(kloop_req *req)
{
	smbXcli_req_state *state = req_state(req);
	smbXcli_conn *conn = state->conn;
	if (conn_is_smb1(conn))
		return false;
	if (!state->smb2.submitted || le16(state->smb2.hdr + SMB2_HDR_OPCODE) == SMB2_OP_CANCEL)
		return false;
	smb2_tombstone_add(conn, le64(state->smb2.hdr + SMB2_HDR_MESSAGE_ID), state->smb2.charge);
	return false;
}

void smb2_disconnect(kloop_req *req, NTSTATUS status)
{
	smbXcli_req_state *state = req_state(req);
	smbXcli_req_unset_pending(req);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_defer_callback(req, state->ev);
		kloop_req_nterror(req, status);
	}
}

} // namespace

const req_dialect korvi::smb::smb2_req_dialect = {smb2_end, smb2_leave, smb2_cancel, smb2_disconnect};

// ---- tombstones ----

void korvi::smb::smb2_tombstone_add(smbXcli_conn *conn, uint64_t message_id, uint16_t charge)
{
	// Only ids handed out are remembered: a new request never meets one.
	KORVI_ASSERT(message_id < conn->smb2.mid);
	if (conn->smb2.num_tombstones == max_tombstones) {
		// The oldest id is the least likely to be answered still.
		memmove(conn->smb2.tombstones, conn->smb2.tombstones + 1,
		        (max_tombstones - 1) * sizeof(conn->smb2.tombstones[0]));
		conn->smb2.num_tombstones--;
	}
	if (conn->smb2.tombstones == nullptr) {
		conn->smb2.tombstones = hpool_array(conn, struct smb2cli_tombstone, max_tombstones);
		if (conn->smb2.tombstones == nullptr)
			return;
	}
	conn->smb2.tombstones[conn->smb2.num_tombstones++] = {message_id, charge};
}

namespace {

// True when message_id belongs to a request that left without its reply; a
// final reply uses the tombstone up.
bool tombstone_take(smbXcli_conn *conn, uint64_t message_id, bool interim)
{
	for (size_t i = 0; i < conn->smb2.num_tombstones; i++) {
		if (conn->smb2.tombstones[i].message_id != message_id)
			continue;
		if (!interim) {
			const size_t next = i + 1;
			KORVI_BOUND(next <= conn->smb2.num_tombstones &&
			            conn->smb2.num_tombstones < SIZE_MAX / sizeof(conn->smb2.tombstones[0]));
			memmove(conn->smb2.tombstones + i, conn->smb2.tombstones + next,
			        (conn->smb2.num_tombstones - next) * sizeof(conn->smb2.tombstones[0]));
			conn->smb2.num_tombstones--;
		}
		return true;
	}
	return false;
}

bool grow_iov(HPOOL_CTX *mem_ctx, struct iovec **iov, int *cap, int need)
{
	if (need <= *cap)
		return true;
	int ncap = *cap == 0 ? 8 : *cap * 2;
	while (ncap < need)
		ncap *= 2;
	size_t n = 0;
	if (!korvi::narrow_to(ncap, &n))
		return false;
	struct iovec *p = *iov == nullptr ? hpool_array(mem_ctx, struct iovec, n)
	                                  : hpool_realloc_array(mem_ctx, *iov, struct iovec, n);
	if (p == nullptr)
		return false;
	*iov = p;
	*cap = ncap;
	return true;
}

} // namespace

NTSTATUS smb2cli_inbuf_parse_compound(struct smbXcli_conn *conn, uint8_t *buf, size_t buflen, HPOOL_CTX *mem_ctx,
                                      struct iovec **piov, int *pnum_iov) noexcept
{
	struct iovec *iov = nullptr;
	int num_iov = 0;
	int cap = 0;
	size_t taken = 0;
	size_t verified_end = 0;
	struct iovec tf_iov = {nullptr, 0};
	NTSTATUS status = NT_STATUS_INVALID_NETWORK_RESPONSE;

	while (taken < buflen) {
		uint8_t *hdr = buf + taken;
		size_t len;
		if (taken < verified_end) {
			len = verified_end - taken;
		} else {
			len = buflen - taken;
			tf_iov = {nullptr, 0};
		}
		if (len < 4) {
			DEBUG(10, ("%zu bytes left, expected at least 4\n", len));
			goto inval;
		}
		if (memcmp(hdr, SMB2_TF_MAGIC, sizeof(SMB2_TF_MAGIC)) == 0) {
			if (len < SMB2_TF_HDR_SIZE) {
				DEBUG(10, ("%zu bytes left, expected at least %zu\n", len, size_t(SMB2_TF_HDR_SIZE)));
				goto inval;
			}
			uint32_t msg_size = le32(hdr + SMB2_TF_MSG_SIZE);
			uint64_t sid = le64(hdr + SMB2_TF_SESSION_ID);
			if (len < SMB2_TF_HDR_SIZE + uint64_t(msg_size)) {
				DEBUG(10, ("%zu bytes left, expected at least %llu\n", len,
				           (unsigned long long)(SMB2_TF_HDR_SIZE + uint64_t(msg_size))));
				goto inval;
			}
			smbXcli_session *s = session_by_smb2_id(conn, sid);
			if (s == nullptr) {
				DEBUG(10, ("unknown session_id %llu\n", (unsigned long long)sid));
				goto inval;
			}
			struct iovec tf[2] = {{hdr, SMB2_TF_HDR_SIZE}, {hdr + SMB2_TF_HDR_SIZE, msg_size}};
			status = smb2_signing_decrypt_pdu(s->smb2->decryption_key, conn->smb2.server.cipher, tf, 2);
			if (!NT_STATUS_IS_OK(status)) {
				hpool_free(iov);
				return status;
			}
			tf_iov = tf[0];
			taken += SMB2_TF_HDR_SIZE;
			hdr += SMB2_TF_HDR_SIZE;
			verified_end = taken + msg_size;
			len = msg_size;
		}
		if (len < SMB2_HDR_BODY + 2) {
			DEBUG(10, ("%zu bytes left, expected at least %zu\n", len, size_t(SMB2_HDR_BODY)));
			goto inval;
		}
		if (!(hdr[0] == 0xFE && hdr[1] == 'S' && hdr[2] == 'M' && hdr[3] == 'B')) {
			DEBUG(10, ("Got non-SMB2 PDU: %x\n", unsigned(le32(hdr))));
			goto inval;
		}
		if (le16(hdr + SMB2_HDR_LENGTH) != SMB2_HDR_BODY) {
			DEBUG(10,
			      ("Got HDR len %d, expected %d\n", int(le16(hdr + SMB2_HDR_LENGTH)), int(SMB2_HDR_BODY)));
			goto inval;
		}
		size_t full_size = len;
		uint32_t next = le32(hdr + SMB2_HDR_NEXT_COMMAND);
		if (next != 0) {
			if (next < SMB2_HDR_BODY + 2 || next > len)
				goto inval;
			full_size = next;
		}
		size_t body_size = le16(hdr + SMB2_HDR_BODY);
		if (body_size < 2)
			goto inval;
		body_size &= ~size_t(1);
		if (body_size > full_size - SMB2_HDR_BODY)
			goto inval;
		if (!grow_iov(mem_ctx, &iov, &cap, num_iov + 4)) {
			hpool_free(iov);
			return NT_STATUS_NO_MEMORY;
		}
		iov[num_iov++] = tf_iov;
		iov[num_iov++] = {hdr, SMB2_HDR_BODY};
		iov[num_iov++] = {hdr + SMB2_HDR_BODY, body_size};
		iov[num_iov++] = {hdr + SMB2_HDR_BODY + body_size, full_size - SMB2_HDR_BODY - body_size};
		taken += full_size;
	}
	*piov = iov;
	*pnum_iov = num_iov;
	return NT_STATUS_OK;
inval:
	hpool_free(iov);
	return NT_STATUS_INVALID_NETWORK_RESPONSE;
}

NTSTATUS smb2cli_conn_dispatch_reply(struct smbXcli_conn *conn, HPOOL_CTX *tmp_mem, uint8_t *inbuf) noexcept
{
	if (inbuf == nullptr || hpool_get_size(inbuf) < 4)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	size_t len = be24(inbuf + 1);
	if (len + 4 > hpool_get_size(inbuf))
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	struct iovec *iov = nullptr;
	int num_iov = 0;
	NTSTATUS status = smb2cli_inbuf_parse_compound(conn, inbuf + 4, len, tmp_mem, &iov, &num_iov);
	if (!NT_STATUS_IS_OK(status))
		return status;

	smbXcli_session *last_session = nullptr;
	for (int i = 0; i < num_iov; i += 4) {
		struct iovec *cur = &iov[i];
		const struct iovec &tf = cur[0];
		uint8_t *hdr = static_cast<uint8_t *>(cur[1].iov_base);
		if (!smb2_credits_grant(conn, le16(hdr + SMB2_HDR_CREDIT)))
			return NT_STATUS_INVALID_NETWORK_RESPONSE;

		uint16_t opcode = le16(hdr + SMB2_HDR_OPCODE);
		uint32_t flags = le32(hdr + SMB2_HDR_FLAGS);
		uint64_t mid = le64(hdr + SMB2_HDR_MESSAGE_ID);
		NTSTATUS reply_status = NT_STATUS(le32(hdr + SMB2_HDR_STATUS));
		bool interim = (flags & SMB2_HDR_FLAG_ASYNC) && NT_STATUS_EQUAL(reply_status, NT_STATUS_PENDING);

		kloop_req *req = pending_by_smb2_mid(conn, mid);
		if (req == nullptr) {
			if (mid == UINT64_MAX && opcode == SMB2_OP_BREAK) {
				// Breaks never end the connection.
				if (conn->smb2.break_fn != nullptr)
					conn->smb2.break_fn(conn->smb2.break_private, conn, &cur[1]);
				else
					DEBUG(10, ("smb2cli_conn_dispatch_reply: dropping unsolicited break\n"));
				continue;
			}
			if (tombstone_take(conn, mid, interim)) {
				DEBUG(10, ("smb2cli_conn_dispatch_reply: late reply to message id %llu dropped\n",
				           (unsigned long long)mid));
				continue;
			}
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		}
		smbXcli_req_state *state = req_state(req);
		uint32_t req_flags = le32(state->smb2.hdr + SMB2_HDR_FLAGS);
		if (opcode != le16(state->smb2.hdr + SMB2_HDR_OPCODE))
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		if ((flags & SMB2_HDR_FLAG_REDIRECT) == 0)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;

		if (!interim)
			conn_progress(conn);
		if (interim) {
			if (state->smb2.got_async)
				return NT_STATUS_INVALID_NETWORK_RESPONSE;
			state->smb2.got_async = true;
			state->smb2.cancel_flags = SMB2_HDR_FLAG_ASYNC;
			state->smb2.cancel_mid = 0;
			state->smb2.cancel_aid = le64(hdr + SMB2_HDR_ASYNC_ID);
			if (state->smb2.notify_async) {
				kloop_req_defer_callback(req, state->ev);
				kloop_req_notify_callback(req);
			}
			continue;
		}

		if (state->session_gone) {
			// Its keys are gone with its session: the reply cannot be
			// checked, so it is taken as no answer at all.
			last_session = nullptr;
			req_answered(req);
			kloop_req_defer_callback(req, state->ev);
			kloop_req_nterror(req, NT_STATUS_REQUEST_ABORTED);
			continue;
		}
		smbXcli_session *session = state->session;
		if (req_flags & SMB2_HDR_FLAG_CHAINED)
			session = last_session;
		last_session = session;

		DATA_BLOB signing_key = data_blob_null;
		if (flags & SMB2_HDR_FLAG_SIGNED) {
			if (session == nullptr) {
				session = session_by_smb2_id(conn, le64(hdr + SMB2_HDR_SESSION_ID));
				if (session == nullptr)
					return NT_STATUS_INVALID_NETWORK_RESPONSE;
				last_session = session;
			}
			signing_key = session->smb2_channel.signing_key;
			if (opcode == SMB2_OP_SESSSETUP && signing_key.length == 0 && !NT_STATUS_IS_OK(reply_status))
				signing_key = session->smb2->signing_key;
		}

		bool encrypted = false;
		if (tf.iov_len == SMB2_TF_HDR_SIZE) {
			uint64_t tf_sid = le64(static_cast<const uint8_t *>(tf.iov_base) + SMB2_TF_SESSION_ID);
			if ((session != nullptr && session->smb2->session_id == tf_sid) ||
			    state->smb2.encryption_session_id == tf_sid) {
				encrypted = true;
				signing_key = data_blob_null;
			}
		}
		// An unsigned reply to a signed request passes only when it was
		// encrypted; a deleted session earns no exemption here, for anyone
		// on the path can claim one.
		if (state->smb2.should_sign && (flags & SMB2_HDR_FLAG_SIGNED) == 0 && !encrypted)
			return NT_STATUS_ACCESS_DENIED;
		if (NT_STATUS_EQUAL(reply_status, NT_STATUS_USER_SESSION_DELETED)) {
			state->smb2.signing_skipped = true;
			signing_key = data_blob_null;
		}
		if (NT_STATUS_EQUAL(reply_status, NT_STATUS_INVALID_PARAMETER) && state->smb2.should_encrypt &&
		    !encrypted) {
			state->smb2.signing_skipped = true;
			signing_key = data_blob_null;
		}
		if (state->smb2.should_encrypt && !encrypted && !state->smb2.signing_skipped)
			return NT_STATUS_ACCESS_DENIED;
		if (signing_key.length != 0 && (NT_STATUS_EQUAL(reply_status, NT_STATUS_INVALID_PARAMETER) ||
		                                NT_STATUS_EQUAL(reply_status, NT_STATUS_NETWORK_NAME_DELETED) ||
		                                NT_STATUS_EQUAL(reply_status, NT_STATUS_FILE_CLOSED))) {
			static const uint8_t zero_sig[16] = {};
			const uint8_t *sig = hdr + SMB2_HDR_SIGNATURE;
			if (memcmp(sig, state->smb2.hdr + SMB2_HDR_SIGNATURE, 16) == 0 ||
			    memcmp(sig, zero_sig, 16) == 0) {
				state->smb2.signing_skipped = true;
				signing_key = data_blob_null;
			}
		}
		if (signing_key.length != 0) {
			status = smb2_signing_check_pdu(signing_key, conn->protocol, &cur[1], 3);
			if (!NT_STATUS_IS_OK(status))
				return status;
		}
		if (NT_STATUS_EQUAL(reply_status, NT_STATUS_NETWORK_SESSION_EXPIRED) && session != nullptr &&
		    session->disconnect_expired)
			return reply_status;

		req_answered(req);
		kloop_req_defer_callback(req, state->ev);
		// A lone reply moves to its request: the release of a referenced
		// chunk walks its holders' ancestors, which costs as many steps
		// as the requests beside this one. The replies of a compound share
		// the buffer by reference.
		if (num_iov == 4) {
			hpool_steal(state->smb2.recv_iov, inbuf);
		} else if (hpool_reference(state->smb2.recv_iov, inbuf) == nullptr) {
			kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
			continue;
		}
		state->smb2.recv_iov[0] = cur[1];
		state->smb2.recv_iov[1] = cur[2];
		state->smb2.recv_iov[2] = cur[3];
		state->inbuf = inbuf;
		kloop_req_done(req);
	}
	return NT_STATUS_RETRY;
}

NTSTATUS korvi::smb::smb2_dispatch(smbXcli_conn *conn, HPOOL_CTX *tmp_mem, uint8_t *inbuf)
{
	return smb2cli_conn_dispatch_reply(conn, tmp_mem, inbuf);
}

NTSTATUS smb2cli_req_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct iovec **piov,
                          const struct smb2cli_expected_reply *expected, size_t num_expected) noexcept
{
	smbXcli_req_state *state = req_state(req);
	if (piov != nullptr)
		*piov = nullptr;
	if (kloop_req_is_in_progress(req) && state->smb2.got_async)
		return NT_STATUS_PENDING;
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		for (size_t i = 0; i < num_expected; i++) {
			if (NT_STATUS_EQUAL(status, expected[i].status))
				return NT_STATUS_UNEXPECTED_NETWORK_ERROR;
		}
		return status;
	}
	const auto *hdr = static_cast<const uint8_t *>(state->smb2.recv_iov[0].iov_base);
	const auto *body = static_cast<const uint8_t *>(state->smb2.recv_iov[1].iov_base);
	if (hdr == nullptr || body == nullptr)
		return NT_STATUS_INTERNAL_ERROR;
	status = NT_STATUS(le32(hdr + SMB2_HDR_STATUS));
	// The server answered before it had the whole request: it may refuse
	// it, but it cannot have done it.
	if (state->write_cut && !NT_STATUS_IS_ERR(status))
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	uint16_t body_size = le16(body);
	bool found = num_expected == 0;
	bool size_ok = num_expected == 0;
	for (size_t i = 0; i < num_expected; i++) {
		if (!NT_STATUS_EQUAL(status, expected[i].status))
			continue;
		found = true;
		if (expected[i].body_size == 0 || expected[i].body_size == body_size) {
			size_ok = true;
			break;
		}
	}
	if (!found)
		return status;
	// A reply taken without its signature only ever carries an error to a
	// caller that takes any reply.
	if (state->smb2.signing_skipped && (num_expected > 0 || !NT_STATUS_IS_ERR(status)))
		return NT_STATUS_ACCESS_DENIED;
	if (!size_ok)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	if (piov != nullptr)
		*piov = static_cast<struct iovec *>(hpool_move(mem_ctx, &state->smb2.recv_iov));
	return status;
}

// ---- SMB2 connection accessors ----

uint32_t smb2cli_conn_server_capabilities(struct smbXcli_conn *conn) noexcept
{
	return conn->smb2.server.capabilities;
}
uint16_t smb2cli_conn_server_security_mode(struct smbXcli_conn *conn) noexcept
{
	return conn->smb2.server.security_mode;
}
uint32_t smb2cli_conn_max_trans_size(struct smbXcli_conn *conn) noexcept
{
	return conn->smb2.server.max_trans_size;
}
uint32_t smb2cli_conn_max_read_size(struct smbXcli_conn *conn) noexcept
{
	return conn->smb2.server.max_read_size;
}
uint32_t smb2cli_conn_max_write_size(struct smbXcli_conn *conn) noexcept
{
	return conn->smb2.server.max_write_size;
}
void smb2cli_conn_set_max_credits(struct smbXcli_conn *conn, uint16_t max_credits) noexcept
{
	conn->smb2.max_credits = max_credits;
}
uint8_t smb2cli_conn_get_io_priority(struct smbXcli_conn *conn) noexcept
{
	return conn->protocol == PROTOCOL_SMB3_11 ? conn->smb2.io_priority : 0;
}
void smb2cli_conn_set_io_priority(struct smbXcli_conn *conn, uint8_t io_priority) noexcept
{
	conn->smb2.io_priority = io_priority;
}
uint32_t smb2cli_conn_cc_chunk_len(struct smbXcli_conn *conn) noexcept
{
	return conn->smb2.cc_chunk_len;
}
void smb2cli_conn_set_cc_chunk_len(struct smbXcli_conn *conn, uint32_t chunk_len) noexcept
{
	conn->smb2.cc_chunk_len = chunk_len;
}
uint32_t smb2cli_conn_cc_max_chunks(struct smbXcli_conn *conn) noexcept
{
	return conn->smb2.cc_max_chunks;
}
void smb2cli_conn_set_cc_max_chunks(struct smbXcli_conn *conn, uint32_t max_chunks) noexcept
{
	conn->smb2.cc_max_chunks = max_chunks;
}
