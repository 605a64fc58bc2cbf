// SMB2 SESSION_SETUP, LOGOFF, TREE_CONNECT and TREE_DISCONNECT builders.

#include "smb/internal.h"
#include "kloop/posted.h"
#include "os/narrow.h"
#include "util/misc/chunk_watch.h"

#include <korvi/charset.h>
#include <korvi/smb2cli.h>

#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

// State of one SESSION_SETUP leg. It holds the bytes of the request going out and what
// smb2cli_session_setup_recv hands back: the reply's iovecs, the blob that points into them, and
// the status.
struct smb2cli_session_setup_state {
	// unwatched: read once a reply came, which a freed session's request never takes (session_gone)
	smbXcli_session *session;
	uint8_t fixed[24];
	// Sent as the variable part when there is no security blob, or an empty one.
	uint8_t dyn_pad[1];
	struct iovec *recv_iov;
	DATA_BLOB out_security_buffer;
	// NT_STATUS_OK or NT_STATUS_MORE_PROCESSING_REQUIRED. Both legs end in kloop_req_done, which
	// takes no status, so the difference is kept here for recv.
	NTSTATUS status;
};

// Takes a SESSION_SETUP leg's reply: the preauth hash (3.1.1) takes the
// request as sent and, on MORE_PROCESSING_REQUIRED, the reply too. The
// final reply stays out of the hash: the keys come from the hash as it
// stands, and smb2cli_session_set_session_key checks that reply's
// signature with them. The session takes the id of the first reply and
// must keep it. The reply stays on state (out_security_buffer points into
// it) until recv.
void session_setup_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_session_setup_state);
	// Either reply has body size 9: eight fixed bytes, and one that stands for the variable part.
	// The reads up to body + 7 below lie within those eight.
	static const struct smb2cli_expected_reply expected[] = {
	        {NT_STATUS_MORE_PROCESSING_REQUIRED, 0x09},
	        {NT_STATUS_OK, 0x09},
	};
	NTSTATUS status = smb2cli_req_recv(subreq, state, &state->recv_iov, expected, 2);
	// NT_STATUS_MORE_PROCESSING_REQUIRED does not count as OK, yet it is the normal answer while
	// the authentication still needs another leg, so it has to be let through by name.
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	// The iovecs as sent are obtained from subreq, so the hash takes them in before subreq is
	// freed. The result is checked only after the free, which lets both outcomes share it.
	struct iovec sent[3];
	NTSTATUS st = smb2cli_req_get_sent_iov(subreq, sent);
	if (NT_STATUS_IS_OK(st))
		st = smb2cli_session_update_preauth(state->session, sent);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(st)) {
		kloop_req_nterror(req, st);
		return;
	}
	// The request went into the hash first. The hash chains its inputs, so swapping the two
	// updates would give a different value and different keys.
	if (NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
		st = smb2cli_session_update_preauth(state->session, state->recv_iov);
		if (!NT_STATUS_IS_OK(st)) {
			kloop_req_nterror(req, st);
			return;
		}
	}
	// The reply's iovecs are the header, the fixed body and the variable part, in that order.
	const uint8_t *hdr = static_cast<const uint8_t *>(state->recv_iov[0].iov_base);
	const uint8_t *body = static_cast<const uint8_t *>(state->recv_iov[1].iov_base);
	uint16_t session_flags = le16(body + 2);
	uint16_t sec_ofs = le16(body + 4);
	uint16_t sec_len = le16(body + 6);
	// A blob must start right after the eight fixed bytes, at 64 + 8 = 72 from the header. Length
	// 100 at offset 72 passes, and so does length 0 at offset 72 or 0. Length 100 at offset 0 is
	// refused, since 72 was expected. The length is also held to the bytes that really arrived in
	// the third iovec.
	uint16_t expected_ofs = (sec_len != 0 || sec_ofs != 0) ? SMB2_HDR_BODY + 8 : 0;
	if (sec_ofs != expected_ofs || sec_len > state->recv_iov[2].iov_len) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	state->out_security_buffer = data_blob_const(state->recv_iov[2].iov_base, sec_len);
	uint64_t session_id = le64(hdr + SMB2_HDR_SESSION_ID);
	uint64_t current = smb2cli_session_current_id(state->session);
	// Zero means that the session has no id yet, so the first leg accepts the one in the reply.
	// The test comes before smb2cli_session_set_id_and_flags, so a refused reply leaves id and
	// flags as they were.
	if (current != 0 && current != session_id) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	smb2cli_session_set_id_and_flags(state->session, session_id, session_flags);
	// Stored before kloop_req_done, because completing the request is what lets the caller go on
	// to recv, which reads it.
	state->status = status;
	kloop_req_done(req);
}

} // namespace

// Sends one leg of the authentication. While recv returns NT_STATUS_MORE_PROCESSING_REQUIRED, the
// caller runs another leg on the same session with its next blob. Null comes back only when the
// request itself cannot be created; later failures are reported through the request, so the caller
// learns of them from recv.
struct kloop_req *smb2cli_session_setup_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                             uint32_t timeout_msec, struct smbXcli_session *session, uint8_t in_flags,
                                             uint32_t in_capabilities, uint32_t in_channel,
                                             uint64_t in_previous_session_id,
                                             const DATA_BLOB *in_security_buffer) noexcept
{
	smb2cli_session_setup_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_session_setup_state);
	if (req == nullptr)
		return nullptr;
	state->session = session;
	// The session is tested before smb2cli_session_security_mode reads from it. A blob may be null
	// or empty, but at most 65535 bytes long, as its length travels in 16 bits.
	if (session == nullptr || (in_security_buffer != nullptr && in_security_buffer->length > UINT16_MAX)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	uint8_t *fixed = state->fixed;
	// The size field says 25 although 24 bytes are fixed: SMB2 counts one byte of the variable
	// part in it.
	put_le16(fixed, 25);
	fixed[2] = in_flags;
	fixed[3] = smb2cli_session_security_mode(session);
	put_le32(fixed + 4, in_capabilities);
	put_le32(fixed + 8, in_channel);
	// The default is a single pad byte, so the variable part is never empty and agrees with the
	// odd size above.
	const uint8_t *dyn = state->dyn_pad;
	uint32_t dyn_len = 1;
	if (in_security_buffer != nullptr) {
		// Refused above when it passes the 16-bit length field.
		size_t sec_len = in_security_buffer->length;
		KORVI_BOUND(sec_len <= UINT16_MAX);
		// The offset counts from the start of the SMB2 header: 64 + 24 = 88. An empty blob still
		// gets this offset with length 0 and sends the pad byte. A null blob leaves both fields
		// unwritten.
		put_le16(fixed + 12, SMB2_HDR_BODY + 24);
		put_le16(fixed + 14, uint16_t(sec_len));
		if (sec_len != 0) {
			dyn = in_security_buffer->data;
			dyn_len = uint32_t(sec_len);
		}
	}
	put_le64(fixed + 16, in_previous_session_id);
	// The tree connection argument is null because a session is set up before any tree exists on
	// it.
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_SESSSETUP, 0, 0, timeout_msec, nullptr, session,
	                                     state->fixed, 24, dyn, dyn_len, UINT16_MAX);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, session_setup_done, req);
	return req;
}

// Both NT_STATUS_OK and NT_STATUS_MORE_PROCESSING_REQUIRED come with a reply and a blob. On any
// other status the output arguments are left untouched, so the caller must look at the status
// before using them.
NTSTATUS smb2cli_session_setup_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct iovec **recv_iov,
                                    DATA_BLOB *out_security_buffer) noexcept
{
	auto *state = kloop_req_data(req, struct smb2cli_session_setup_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	// The reply moves to mem_ctx even when the caller passes no recv_iov. The blob handed out
	// below points into it, so the blob is valid as long as this memory is, not just as long as
	// the request.
	struct iovec *iov = static_cast<struct iovec *>(hpool_move(mem_ctx, &state->recv_iov));
	if (recv_iov != nullptr)
		*recv_iov = iov;
	if (out_security_buffer != nullptr)
		*out_security_buffer = state->out_security_buffer;
	// Copied out before kloop_req_received, so that state is not read once the request has been
	// given up.
	status = state->status;
	kloop_req_received(req);
	return status;
}

// ---- LOGOFF ----

namespace {

// Only the request body needs keeping: the reply carries nothing the caller wants beyond its
// status.
struct smb2cli_logoff_state {
	uint8_t fixed[4];
};

void logoff_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	// On false there is nothing left to do here: the failure is left to smb2cli_finish_plain.
	if (smb2cli_finish_plain(subreq, 0x04))
		kloop_req_done(req);
}

} // namespace

struct kloop_req *smb2cli_logoff_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                      uint32_t timeout_msec, struct smbXcli_session *session) noexcept
{
	smb2cli_logoff_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_logoff_state);
	if (req == nullptr)
		return nullptr;
	// The body is four bytes: its own size, then two that are not written here.
	put_le16(state->fixed, 4);
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_LOGOFF, 0, 0, timeout_msec, nullptr, session,
	                                     state->fixed, 4, nullptr, 0, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, logoff_done, req);
	return req;
}

NTSTATUS smb2cli_logoff_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smb2cli_logoff(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session) noexcept
{
	// The lambda captures this call's arguments by reference, so it may run only before this
	// function returns.
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_logoff_send(frame, ev, conn, timeout_msec, session);
	        },
	        smb2cli_logoff_recv);
}

// ---- TREE_CONNECT ----

namespace {

// State of a tree connect, which can take two requests: the connect itself and then the validation
// of the negotiate. Event context, connection, timeout and session are kept because tcon_done
// needs them to send the second.
struct smb2cli_tcon_state {
	kloop_context *ev;
	// unwatched: read once a reply came, which the connection's release fails first
	smbXcli_conn *conn;
	// Given in full to each of the two requests, so the whole operation can last about twice this
	// long.
	uint32_t timeout_msec;
	// unwatched: read once a reply came, which a freed session's request never takes (session_gone)
	smbXcli_session *session;
	// null once the caller freed it (chunk_watch_new): the reply then
	// records nothing in it
	smbXcli_tcon *tcon;
	uint8_t fixed[8];
	uint8_t dyn_pad[1];
	smb_ucs2_t *path;
};

// Runs when the watched tcon is freed. The slot is the address of state->tcon, as registered in
// smb2cli_tcon_send.
void tcon_gone(void *slot)
{
	*static_cast<smbXcli_tcon **>(slot) = nullptr;
}

// Puts the tree connection back to having no session and the id UINT32_MAX. It is used both when
// validation fails and after a successful disconnect.
void tcon_reset(smbXcli_tcon *tcon)
{
	smb2cli_tcon_set_values(tcon, nullptr, UINT32_MAX, 0, 0, 0, 0);
}

void tcon_validate_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_tcon_state);
	NTSTATUS status = smb2cli_validate_negotiate_info_recv(subreq);
	hpool_free(subreq);
	// The tcon can also be freed while the validation is under way. A good result is then turned
	// into an abort, since there is no tree connection left to report as usable.
	if (NT_STATUS_IS_OK(status) && state->tcon == nullptr)
		status = NT_STATUS_REQUEST_ABORTED;
	if (!NT_STATUS_IS_OK(status)) {
		// tcon_done recorded the values before validation began, so a failure has to take them
		// back. The null test is needed because the validation may fail and the tcon be gone at
		// once.
		if (state->tcon != nullptr)
			tcon_reset(state->tcon);
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

// Records the tree connection from the reply. Below 3.1.1, where no
// preauth hash protects the negotiate, an authenticated session's tree
// connection is done only once the negotiate is validated over it; when
// that fails, or cannot be sent, the tree connection is reset to no id
// (tcon_reset), so that nothing goes out on a connection whose negotiate
// may have been forged.
void tcon_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_tcon_state);
	struct iovec *iov = nullptr;
	// 0x10 is the size of the whole reply body, so the reads up to body + 15 below lie inside it.
	if (!smb2cli_finish_plain(subreq, 0x10, state, &iov))
		return;
	// Null when the caller freed the tcon, and equally when smb2cli_tcon_send was given none.
	if (state->tcon == nullptr) {
		hpool_free(iov);
		kloop_req_nterror(req, NT_STATUS_REQUEST_ABORTED);
		return;
	}
	const uint8_t *hdr = static_cast<const uint8_t *>(iov[0].iov_base);
	const uint8_t *body = static_cast<const uint8_t *>(iov[1].iov_base);
	// From the body come the share type at 2, the share flags at 4, the capabilities at 8 and the
	// maximal access at 12. They are recorded before validation is sent, because that request goes
	// over this tree connection and needs its id.
	smb2cli_tcon_set_values(state->tcon, state->session, le32(hdr + SMB2_HDR_TID), body[2], le32(body + 4),
	                        le32(body + 8), le32(body + 12));
	hpool_free(iov);
	// An unauthenticated session finishes here at any dialect, and an authenticated one from
	// PROTOCOL_SMB3_10 upwards. An authenticated session below that stays pending until
	// tcon_validate_done.
	if (!smbXcli_session_is_authenticated(state->session) ||
	    smbXcli_conn_protocol(state->conn) >= PROTOCOL_SMB3_10) {
		kloop_req_done(req);
		return;
	}
	kloop_req *vreq = smb2cli_validate_negotiate_info_send(state, state->ev, state->conn, state->timeout_msec,
	                                                       state->session, state->tcon);
	if (kloop_req_nomem(vreq, req)) {
		tcon_reset(state->tcon);
		return;
	}
	kloop_req_set_callback(vreq, tcon_validate_done, req);
}

} // namespace

struct kloop_req *smb2cli_tcon_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                    uint32_t timeout_msec, struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                    uint16_t flags, const char *unc) noexcept
{
	smb2cli_tcon_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_tcon_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->conn = conn;
	state->timeout_msec = timeout_msec;
	state->session = session;
	state->tcon = tcon;
	// The watch is set before anything is sent, so there is no moment at which a freed tcon could
	// still be reached through state.
	if (tcon != nullptr && korvi::util::chunk_watch_new(state, tcon, tcon_gone, &state->tcon) == nullptr)
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	size_t path_len = 0;
	if (!push_ucs2_hpool(state, &state->path, unc != nullptr ? unc : "", &path_len)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	// path_len counts bytes including the two-byte terminator, which is not sent. A path of five
	// characters gives 12 and sends 10. The test keeps a length of 0 from wrapping round.
	path_len = path_len >= 2 ? path_len - 2 : 0;
	if (path_len > UINT16_MAX) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	uint8_t *fixed = state->fixed;
	put_le16(fixed, 9);
	// Only the newer dialects define this field as flags. Below them the caller's flags are
	// silently left out.
	if (smbXcli_conn_protocol(conn) >= PROTOCOL_SMB3_10)
		put_le16(fixed + 2, flags);
	put_le16(fixed + 4, SMB2_HDR_BODY + 8);
	// For an empty path this says 0, while one pad byte still goes out as the variable part, in
	// keeping with the size field of 9.
	put_le16(fixed + 6, uint16_t(path_len));
	const uint8_t *dyn = path_len != 0 ? reinterpret_cast<const uint8_t *>(state->path) : state->dyn_pad;
	uint32_t dyn_len = path_len != 0 ? uint32_t(path_len) : 1;
	// The other requests built here pass no extra header flags. The tree connect asks for signing
	// explicitly, but only when the session is authenticated.
	uint32_t additional_flags = smbXcli_session_is_authenticated(session) ? SMB2_HDR_FLAG_SIGNED : 0;
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_TCON, additional_flags, 0, timeout_msec, nullptr,
	                                     session, state->fixed, 8, dyn, dyn_len, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, tcon_done, req);
	return req;
}

NTSTATUS smb2cli_tcon_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smb2cli_tcon(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                      struct smbXcli_tcon *tcon, uint16_t flags, const char *unc) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_tcon_send(frame, ev, conn, timeout_msec, session, tcon, flags, unc);
	        },
	        smb2cli_tcon_recv);
}

// ---- TREE_DISCONNECT ----

namespace {

// State of a tree disconnect. The tcon is the caller's, and is only written to once the reply is
// in.
struct smb2cli_tdis_state {
	// unwatched: the reply resets it only while the request's own link to it (req_tcon) stands
	smbXcli_tcon *tcon;
	uint8_t fixed[4];
};

void tdis_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_tdis_state);
	// Read before smb2cli_finish_plain, after which subreq is not used again. This local flag
	// hides the function of the same name above, which is not involved here.
	bool tcon_gone = req_tcon(subreq) == nullptr;
	if (!smb2cli_finish_plain(subreq, 0x04))
		return;
	// Reached only when the server confirmed the disconnect; a failed one leaves the tcon's values
	// as they were. If the link is gone, state->tcon may point at freed memory and must not be
	// touched.
	if (!tcon_gone)
		tcon_reset(state->tcon);
	kloop_req_done(req);
}

} // namespace

struct kloop_req *smb2cli_tdis_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                    uint32_t timeout_msec, struct smbXcli_session *session,
                                    struct smbXcli_tcon *tcon) noexcept
{
	smb2cli_tdis_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_tdis_state);
	if (req == nullptr)
		return nullptr;
	state->tcon = tcon;
	put_le16(state->fixed, 4);
	// Passing tcon here gives the request the link that tdis_done asks for through req_tcon.
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_TDIS, 0, 0, timeout_msec, tcon, session,
	                                     state->fixed, 4, nullptr, 0, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, tdis_done, req);
	return req;
}

NTSTATUS smb2cli_tdis_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smb2cli_tdis(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                      struct smbXcli_tcon *tcon) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_tdis_send(frame, ev, conn, timeout_msec, session, tcon);
	        },
	        smb2cli_tdis_recv);
}
