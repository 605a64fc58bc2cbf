// SMB2 CREATE, CLOSE, FLUSH, ECHO, READ, WRITE and IOCTL request builders.

#include "smb/internal.h"

#include <korvi/charset.h>
#include <korvi/smb2cli.h>

#include <cstring>

#include "os/narrow.h"
#include "kloop/posted.h"

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

// Finishes req with the status of a reply that carries no results.
void simple_done(kloop_req *subreq, uint16_t body_size)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	// On false req is left alone here, so completing it in that case is up to
	// smb2cli_finish_plain.
	if (smb2cli_finish_plain(subreq, body_size))
		kloop_req_done(req);
}

// Common tail of the CLOSE, FLUSH and ECHO senders. A null subreq does not become a null return:
// req is marked as out of memory and posted, so the caller learns of it the same way as of any
// other failure.
template <typename State>
kloop_req *send_simple(kloop_req *req, State *state, kloop_context *ev, kloop_req *subreq, kloop_req_fn done)
{
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	state->subreq = subreq;
	kloop_req_set_callback(subreq, done, req);
	return req;
}

} // namespace

// ---- CREATE ----

namespace {

// Lives as long as the request. The fixed and dyn buffers are kept here and not on the sender's
// stack because smb2cli_req_send is given pointers to them. subreq is non-null only while the
// sub-request is running, which create_cancel depends on.
struct smb2cli_create_state {
	uint8_t fixed[56];
	uint8_t *dyn;
	uint64_t fid_persistent;
	uint64_t fid_volatile;
	struct cli_create_results cr;
	struct smb2_create_blobs blobs;
	kloop_req *subreq;
};

bool create_cancel(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct smb2cli_create_state);
	// Once the reply has arrived, or if nothing was sent, there is nothing to cancel and the
	// answer is false.
	return state->subreq != nullptr && kloop_req_cancel(state->subreq);
}

// The reply's create contexts are parsed onto state (blobs), from where
// recv moves them to the caller's context; a reply whose contexts lie
// outside its body fails with INVALID_NETWORK_RESPONSE.
void create_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_create_state);
	struct iovec *iov = nullptr;
	// Cleared before the sub-request is finished, so that a later cancel cannot reach a request
	// that is already done.
	state->subreq = nullptr;
	// Body sizes in this protocol count one extra byte when a variable part follows: 0x59 is 89,
	// meaning 88 fixed bytes in iov[1] and the variable part in iov[2]. The reads below end at
	// byte 87.
	if (!smb2cli_finish_plain(subreq, 0x59, state, &iov))
		return;
	const uint8_t *body = static_cast<const uint8_t *>(iov[1].iov_base);
	state->cr.oplock_level = body[2];
	state->cr.create_action = le32(body + 4);
	state->cr.creation_time = le64(body + 8);
	state->cr.last_access_time = le64(body + 16);
	state->cr.last_write_time = le64(body + 24);
	state->cr.change_time = le64(body + 32);
	state->cr.allocation_size = le64(body + 40);
	state->cr.end_of_file = le64(body + 48);
	state->cr.file_attributes = le32(body + 56);
	state->fid_persistent = le64(body + 64);
	state->fid_volatile = le64(body + 72);
	uint32_t offset = le32(body + 80);
	uint32_t length = le32(body + 84);
	if (offset != 0 && length != 0) {
		// Offsets on the wire count from the start of the SMB2 header. Contexts are accepted only
		// directly after the fixed body, at 64 + 88 = 152, which is where iov[2] begins, so the
		// parser can be given iov[2] with no further arithmetic.
		if (offset != SMB2_HDR_BODY + 88 || length > iov[2].iov_len) {
			hpool_free(iov);
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		NTSTATUS status =
		        smb2_create_blob_parse(state, data_blob_const(iov[2].iov_base, length), &state->blobs);
		if (!NT_STATUS_IS_OK(status)) {
			// In each exit the reply is released before req is completed, so nothing owned by the
			// state is touched after completion.
			hpool_free(iov);
			kloop_req_nterror(req, status);
			return;
		}
	}
	hpool_free(iov);
	kloop_req_done(req);
}

} // namespace

// Builds the CREATE request: the name and the encoded create contexts are joined in one buffer on
// the state, described by offsets and lengths in the fixed part. Null is returned only if req
// itself cannot be allocated; later errors arrive through a posted req and are read with
// smb2cli_create_recv.
struct kloop_req *smb2cli_create_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                      uint32_t timeout_msec, struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                      const char *filename, uint8_t oplock_level, uint32_t impersonation_level,
                                      uint32_t desired_access, uint32_t file_attributes, uint32_t share_access,
                                      uint32_t create_disposition, uint32_t create_options,
                                      struct smb2_create_blobs *blobs) noexcept
{
	smb2cli_create_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_create_state);
	if (req == nullptr)
		return nullptr;
	smb_ucs2_t *name = nullptr;
	size_t name_len = 0;
	if (!push_ucs2_hpool(state, &name, filename != nullptr ? filename : "", &name_len)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	// The converted length includes the two-byte terminator, which is not sent. "a.txt" converts
	// to 12 bytes and goes out as 10. The test keeps a length below 2 from wrapping around.
	name_len = name_len >= 2 ? name_len - 2 : 0;
	// The name's length is a 16-bit field.
	uint16_t name_field = 0;
	if (!korvi::narrow_to(name_len, &name_field)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	DATA_BLOB chain = data_blob_null;
	if (blobs != nullptr) {
		NTSTATUS status = smb2_create_blob_push(state, &chain, *blobs);
		if (!NT_STATUS_IS_OK(status)) {
			return nterror_posted(req, ev, status, __location__);
		}
	}
	uint8_t *fixed = state->fixed;
	// 57 is the 56 fixed bytes plus one for the variable part, by the protocol's way of counting;
	// the call below still passes 56.
	put_le16(fixed + 0, 57);
	fixed[3] = oplock_level;
	put_le32(fixed + 4, impersonation_level);
	put_le32(fixed + 24, desired_access);
	put_le32(fixed + 28, file_attributes);
	put_le32(fixed + 32, share_access);
	put_le32(fixed + 36, create_disposition);
	put_le32(fixed + 40, create_options);
	// The name comes first in the variable part, so its offset is constant: 64 + 56 = 120. It is
	// set even when the name is empty.
	put_le16(fixed + 44, SMB2_HDR_BODY + 56);
	put_le16(fixed + 46, name_field);
	size_t name_padded = (size_t(name_field) + 3) & ~size_t(3);
	size_t dyn_len = name_padded + chain.length;
	// The variable part must not be empty, as the size 57 promises at least one byte. Opening with
	// an empty name and no contexts therefore sends a single zero byte, while the name length
	// field stays 0.
	if (dyn_len == 0)
		dyn_len = 1;
	uint32_t chain_field = 0, dyn_field = 0;
	// All lengths are checked before the buffer is allocated and copied, so the casts and the
	// dyn_field passed on below cannot cut a value short.
	if (!korvi::narrow_to(chain.length, &chain_field) || !korvi::narrow_to(dyn_len, &dyn_field)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	if (chain.length != 0) {
		put_le32(fixed + 48, uint32_t(SMB2_HDR_BODY + 56 + name_padded));
		put_le32(fixed + 52, chain_field);
	}
	// Zeroed memory, so the gap between the end of the name and the contexts goes out as zeros and
	// not as leftover heap contents.
	state->dyn = static_cast<uint8_t *>(hpool_zero_size(state, dyn_len));
	if (kloop_req_nomem(state->dyn, req))
		return kloop_req_post(req, ev);
	memcpy(state->dyn, name, name_len);
	if (chain.length != 0)
		memcpy(state->dyn + name_padded, chain.data, chain.length);
	// Name and chain have both been copied into dyn and are no longer needed; freeing them now
	// keeps them from staying on the state until the reply comes.
	hpool_free(name);
	data_blob_free(&chain);
	uint32_t additional_flags = 0;
	// The DFS flag changes how the server reads the path, so it is set only if both the connection
	// and this share support DFS.
	if (smbXcli_conn_dfs_supported(conn) && smbXcli_tcon_is_dfs_share(tcon))
		additional_flags |= SMB2_HDR_FLAG_DFS;
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_CREATE, additional_flags, 0, timeout_msec, tcon,
	                                     session, state->fixed, 56, state->dyn, dyn_field, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	state->subreq = subreq;
	kloop_req_set_callback(subreq, create_done, req);
	// Installed last, when state->subreq is valid. The early exits above return a req without a
	// cancel function.
	kloop_req_set_cancel_fn(req, create_cancel);
	return req;
}

// Takes the results from a completed request. Each output pointer may be null, and on an error
// none of them is written, so callers must look at the status first.
NTSTATUS smb2cli_create_recv(struct kloop_req *req, uint64_t *fid_persistent, uint64_t *fid_volatile,
                             struct cli_create_results *cr, HPOOL_CTX *mem_ctx,
                             struct smb2_create_blobs *ret_blobs) noexcept
{
	auto *state = kloop_req_data(req, struct smb2cli_create_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	if (fid_persistent != nullptr)
		*fid_persistent = state->fid_persistent;
	if (fid_volatile != nullptr)
		*fid_volatile = state->fid_volatile;
	if (cr != nullptr)
		*cr = state->cr;
	if (ret_blobs != nullptr) {
		ret_blobs->num_blobs = state->blobs.num_blobs;
		// The parsed contexts belong to the state and would go away with it, so the array is moved
		// to mem_ctx before the request is given up. If ret_blobs is null they stay behind and are
		// released with the state.
		ret_blobs->blobs = static_cast<struct smb2_create_blob *>(hpool_move(mem_ctx, &state->blobs.blobs));
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS smb2cli_create(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                        struct smbXcli_tcon *tcon, const char *filename, uint8_t oplock_level,
                        uint32_t impersonation_level, uint32_t desired_access, uint32_t file_attributes,
                        uint32_t share_access, uint32_t create_disposition, uint32_t create_options,
                        struct smb2_create_blobs *blobs, uint64_t *fid_persistent, uint64_t *fid_volatile,
                        struct cli_create_results *cr, HPOOL_CTX *mem_ctx, struct smb2_create_blobs *ret_blobs) noexcept
{
	// The request is built on the temporary frame, while the contexts returned go to the caller's
	// mem_ctx and so outlive this call.
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_create_send(frame, ev, conn, timeout_msec, session, tcon, filename, oplock_level,
		                                   impersonation_level, desired_access, file_attributes, share_access,
		                                   create_disposition, create_options, blobs);
	        },
	        [&](kloop_req *req) {
		        return smb2cli_create_recv(req, fid_persistent, fid_volatile, cr, mem_ctx, ret_blobs);
	        });
}

// ---- CLOSE, FLUSH, ECHO ----

namespace {

// An even size such as 0x3C, 60, means a reply without a variable part. The contents of the body
// are not handed out, whatever flags the CLOSE was sent with.
void close_done(kloop_req *subreq)
{
	simple_done(subreq, 0x3C);
}
void flush_done(kloop_req *subreq)
{
	simple_done(subreq, 4);
}
void echo_done(kloop_req *subreq)
{
	simple_done(subreq, 4);
}

// The fixed request body is on the state and not on the stack, because smb2cli_req_send gets a
// pointer to it and the sender returns before the reply is in. The FLUSH and ECHO states below
// follow the same pattern.
struct smb2cli_close_state {
	uint8_t fixed[24];
	kloop_req *subreq;
};
struct smb2cli_flush_state {
	uint8_t fixed[24];
	kloop_req *subreq;
};
struct smb2cli_echo_state {
	uint8_t fixed[4];
	kloop_req *subreq;
};

} // namespace

// The request is a bare 24-byte body with the file id in its last 16 bytes. Success means only
// that the server answered with a well-formed reply; the handle must not be used again afterwards.
struct kloop_req *smb2cli_close_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint32_t timeout_msec, struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                     uint16_t flags, uint64_t fid_persistent, uint64_t fid_volatile) noexcept
{
	smb2cli_close_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_close_state);
	if (req == nullptr)
		return nullptr;
	put_le16(state->fixed, 24);
	put_le16(state->fixed + 2, flags);
	put_le64(state->fixed + 8, fid_persistent);
	put_le64(state->fixed + 16, fid_volatile);
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_CLOSE, 0, 0, timeout_msec, tcon, session,
	                                     state->fixed, 24, nullptr, 0, 0);
	return send_simple(req, state, ev, subreq, close_done);
}

NTSTATUS smb2cli_close_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smb2cli_close(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                       struct smbXcli_tcon *tcon, uint16_t flags, uint64_t fid_persistent,
                       uint64_t fid_volatile) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_close_send(frame, ev, conn, timeout_msec, session, tcon, flags, fid_persistent,
		                                  fid_volatile);
	        },
	        smb2cli_close_recv);
}

// Has the same 24-byte layout as CLOSE with the file id at 8 and 16, but no flags are written.
struct kloop_req *smb2cli_flush_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint32_t timeout_msec, struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                     uint64_t fid_persistent, uint64_t fid_volatile) noexcept
{
	smb2cli_flush_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_flush_state);
	if (req == nullptr)
		return nullptr;
	put_le16(state->fixed, 24);
	put_le64(state->fixed + 8, fid_persistent);
	put_le64(state->fixed + 16, fid_volatile);
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_FLUSH, 0, 0, timeout_msec, tcon, session,
	                                     state->fixed, 24, nullptr, 0, 0);
	return send_simple(req, state, ev, subreq, flush_done);
}

NTSTATUS smb2cli_flush_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smb2cli_flush(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                       struct smbXcli_tcon *tcon, uint64_t fid_persistent, uint64_t fid_volatile) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_flush_send(frame, ev, conn, timeout_msec, session, tcon, fid_persistent,
		                                  fid_volatile);
	        },
	        smb2cli_flush_recv);
}

// ECHO tests the connection itself and needs neither session nor tree, hence the two null
// arguments. Its body is 4 bytes and only the size field is filled in.
struct kloop_req *smb2cli_echo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                    uint32_t timeout_msec) noexcept
{
	smb2cli_echo_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_echo_state);
	if (req == nullptr)
		return nullptr;
	put_le16(state->fixed, 4);
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_KEEPALIVE, 0, 0, timeout_msec, nullptr, nullptr,
	                                     state->fixed, 4, nullptr, 0, 0);
	return send_simple(req, state, ev, subreq, echo_done);
}

NTSTATUS smb2cli_echo_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smb2cli_echo(struct smbXcli_conn *conn, uint32_t timeout_msec) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return smb2cli_echo_send(frame, ev, conn, timeout_msec); },
	        smb2cli_echo_recv);
}

// ---- READ, WRITE ----

namespace {

// recv_iov owns the memory data points into. out_valid is nowhere set to false, so
// smb2cli_read_recv relies on the state starting out zeroed.
struct smb2cli_read_state {
	uint8_t fixed[48];
	uint8_t dyn_pad[1];
	struct iovec *recv_iov;
	uint8_t *data;
	uint32_t data_length;
	bool out_valid;
};

// BUFFER_OVERFLOW (a pipe message longer than the read) still hands the
// data out (out_valid), with that status. The data point into the reply,
// which stays on state.
void read_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_read_state);
	static const struct smb2cli_expected_reply expected[] = {{STATUS_BUFFER_OVERFLOW, 0x11}, {NT_STATUS_OK, 0x11}};
	NTSTATUS status = smb2cli_req_recv(subreq, state, &state->recv_iov, expected, 2);
	// The sub-request can go at once: the reply was received onto state and does not depend on it.
	hpool_free(subreq);
	// BUFFER_OVERFLOW is a warning and not an error by its severity bits, so it passes this test.
	// The second test then stops every other status that is neither OK nor BUFFER_OVERFLOW.
	if (NT_STATUS_IS_ERR(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, STATUS_BUFFER_OVERFLOW)) {
		kloop_req_nterror(req, status);
		return;
	}
	const uint8_t *body = static_cast<const uint8_t *>(state->recv_iov[1].iov_base);
	uint8_t data_offset = body[2];
	uint32_t data_length = le32(body + 4);
	// The data must begin right behind the 16-byte reply body, at 64 + 16 = 80, which is the start
	// of recv_iov[2]. A reply that claims 100 bytes but carries 60 is refused here, before
	// data_length reaches a caller.
	if (data_offset != SMB2_HDR_BODY + 0x10 || data_length > state->recv_iov[2].iov_len) {
		kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
		return;
	}
	state->data = static_cast<uint8_t *>(state->recv_iov[2].iov_base);
	state->data_length = data_length;
	// Set before the status is looked at, since the overflow case below fails the request while
	// its data remain valid.
	state->out_valid = true;
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

// Asks for length bytes at offset. With a minimum_count above 0 the server is to fail the read if
// it gets fewer bytes; otherwise a short read is a success, and the caller has to look at the
// returned data_length.
struct kloop_req *smb2cli_read_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                    uint32_t timeout_msec, struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                    uint32_t length, uint64_t offset, uint64_t fid_persistent, uint64_t fid_volatile,
                                    uint64_t minimum_count, uint64_t remaining_bytes) noexcept
{
	smb2cli_read_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_read_state);
	if (req == nullptr)
		return nullptr;
	uint8_t *fixed = state->fixed;
	put_le16(fixed, 49);
	put_le32(fixed + 4, length);
	put_le64(fixed + 8, offset);
	put_le64(fixed + 16, fid_persistent);
	put_le64(fixed + 24, fid_volatile);
	put_le64(fixed + 32, minimum_count);
	put_le64(fixed + 40, remaining_bytes);
	// READ has no payload, but its size field of 49 stands for 48 fixed bytes plus one, so the pad
	// byte is sent. The final argument, length, allows for that much data in the reply.
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_READ, 0, 0, timeout_msec, tcon, session,
	                                     state->fixed, 48, state->dyn_pad, 1, length);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, read_done, req);
	return req;
}

NTSTATUS smb2cli_read_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **data, uint32_t *data_length) noexcept
{
	auto *state = kloop_req_data(req, struct smb2cli_read_state);
	NTSTATUS status = NT_STATUS_OK;
	*data = nullptr;
	*data_length = 0;
	// The order of the two tests matters: kloop_req_is_nterror fills status even when out_valid
	// then lets the call go on. A truncated pipe message thus returns BUFFER_OVERFLOW together
	// with its data, so callers must not drop the data on every status other than OK.
	if (kloop_req_is_nterror(req, &status) && !state->out_valid) {
		kloop_req_received(req);
		return status;
	}
	// No copy is made. The reply moves to mem_ctx, and data, which points into it, stays valid as
	// long as mem_ctx keeps it. This must happen before the request is received, as the state owns
	// the reply until then.
	hpool_steal(mem_ctx, state->recv_iov);
	*data = state->data;
	*data_length = state->data_length;
	kloop_req_received(req);
	return status;
}

NTSTATUS smb2cli_read(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                      struct smbXcli_tcon *tcon, uint32_t length, uint64_t offset, uint64_t fid_persistent,
                      uint64_t fid_volatile, uint64_t minimum_count, uint64_t remaining_bytes, HPOOL_CTX *mem_ctx,
                      uint8_t **data, uint32_t *data_length) noexcept
{
	*data = nullptr;
	*data_length = 0;
	// The outputs are cleared above as well as in smb2cli_read_recv, so they are defined even if
	// run_blocking returns without calling the second lambda.
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_read_send(frame, ev, conn, timeout_msec, session, tcon, length, offset,
		                                 fid_persistent, fid_volatile, minimum_count, remaining_bytes);
	        },
	        [&](kloop_req *req) { return smb2cli_read_recv(req, mem_ctx, data, data_length); });
}

namespace {

struct smb2cli_write_state {
	uint8_t fixed[48];
	uint8_t dyn_pad[1];
	uint32_t written;
};

// Keeps the server's byte count, the 32-bit value at offset 4 of the reply body. It is not
// compared with the length sent.
void write_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_write_state);
	struct iovec *iov = nullptr;
	if (!smb2cli_finish_plain(subreq, 0x11, state, &iov))
		return;
	state->written = le32(static_cast<const uint8_t *>(iov[1].iov_base) + 4);
	hpool_free(iov);
	kloop_req_done(req);
}

} // namespace

// The data are not copied here: the caller's pointer goes straight to smb2cli_req_send, so the
// buffer should stay valid and unchanged until the request completes.
struct kloop_req *smb2cli_write_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint32_t timeout_msec, struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                     uint32_t length, uint64_t offset, uint64_t fid_persistent, uint64_t fid_volatile,
                                     uint32_t remaining_bytes, uint32_t flags, const uint8_t *data) noexcept
{
	smb2cli_write_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_write_state);
	if (req == nullptr)
		return nullptr;
	uint8_t *fixed = state->fixed;
	put_le16(fixed, 49);
	// The payload follows the 48 fixed bytes, at 64 + 48 = 112 from the start of the header.
	put_le16(fixed + 2, SMB2_HDR_BODY + 48);
	put_le32(fixed + 4, length);
	put_le64(fixed + 8, offset);
	put_le64(fixed + 16, fid_persistent);
	put_le64(fixed + 24, fid_volatile);
	put_le32(fixed + 36, remaining_bytes);
	put_le32(fixed + 44, flags);
	// A write of zero bytes still needs one byte of variable part, so the pad byte is sent in
	// place of data, which may then be null. The length field remains 0 and the server writes
	// nothing.
	const uint8_t *dyn = length != 0 ? data : state->dyn_pad;
	uint32_t dyn_len = length != 0 ? length : 1;
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_WRITE, 0, 0, timeout_msec, tcon, session,
	                                     state->fixed, 48, dyn, dyn_len, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, write_done, req);
	return req;
}

// The count may be lower than the length asked for, so callers that need everything written must
// compare the two. On an error written is left untouched.
NTSTATUS smb2cli_write_recv(struct kloop_req *req, uint32_t *written) noexcept
{
	auto *state = kloop_req_data(req, struct smb2cli_write_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	if (written != nullptr)
		*written = state->written;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS smb2cli_write(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                       struct smbXcli_tcon *tcon, uint32_t length, uint64_t offset, uint64_t fid_persistent,
                       uint64_t fid_volatile, uint32_t remaining_bytes, uint32_t flags, const uint8_t *data,
                       uint32_t *written) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_write_send(frame, ev, conn, timeout_msec, session, tcon, length, offset,
		                                  fid_persistent, fid_volatile, remaining_bytes, flags, data);
	        },
	        [&](kloop_req *req) { return smb2cli_write_recv(req, written); });
}

// ---- IOCTL ----

namespace {

constexpr uint32_t FSCTL_SRV_COPYCHUNK = 0x001440F2;
constexpr uint32_t FSCTL_SRV_COPYCHUNK_WRITE = 0x001480F2;

// ctl_code and the two limits are kept from the request because ioctl_done needs them to judge the
// reply. The out blobs own nothing; they point into recv_iov and are valid only as long as it is.
struct smb2cli_ioctl_state {
	uint8_t fixed[56];
	uint8_t dyn_pad[1];
	uint8_t *dyn;
	uint32_t ctl_code;
	uint32_t max_input_length;
	uint32_t max_output_length;
	struct iovec *recv_iov;
	DATA_BLOB out_input_buffer;
	DATA_BLOB out_output_buffer;
	bool out_valid;
};

// A reply with BUFFER_OVERFLOW, and for the copy-chunk controls an
// INVALID_PARAMETER with a whole body (it carries the server's limits),
// still sets the out buffers (out_valid) before the request fails, so that
// recv hands them out with the status. Both point into the reply, which
// stays on state.
void ioctl_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smb2cli_ioctl_state);
	// Pairs of status and body size that are let through. 0x31 is a full IOCTL reply with 48 fixed
	// bytes, 0x09 the 8-byte error body. INVALID_PARAMETER is listed with both, as a server may
	// refuse either way.
	static const struct smb2cli_expected_reply expected[] = {
	        {NT_STATUS_OK, 0x31},
	        {STATUS_BUFFER_OVERFLOW, 0x31},
	        {NT_STATUS_FILE_CLOSED, 0x09},
	        {NT_STATUS_INVALID_PARAMETER, 0x09},
	        {NT_STATUS_INVALID_PARAMETER, 0x31},
	};
	NTSTATUS status = smb2cli_req_recv(subreq, state, &state->recv_iov, expected, 5);
	hpool_free(subreq);
	bool copychunk = state->ctl_code == FSCTL_SRV_COPYCHUNK || state->ctl_code == FSCTL_SRV_COPYCHUNK_WRITE;
	if (NT_STATUS_EQUAL(status, NT_STATUS_INVALID_PARAMETER)) {
		if (!copychunk) {
			kloop_req_nterror(req, status);
			return;
		}
		// An INVALID_PARAMETER with the short error body must not get past this point: the offsets
		// and counts read below lie at bytes 24 to 39, beyond its 8 bytes.
		if (state->recv_iov == nullptr || state->recv_iov[1].iov_len != 48) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
	} else if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, STATUS_BUFFER_OVERFLOW)) {
		kloop_req_nterror(req, status);
		return;
	}
	const uint8_t *body = static_cast<const uint8_t *>(state->recv_iov[1].iov_base);
	const uint8_t *dyn = static_cast<const uint8_t *>(state->recv_iov[2].iov_base);
	size_t dyn_len = state->recv_iov[2].iov_len;
	uint32_t input_offset = le32(body + 24);
	uint32_t input_count = le32(body + 28);
	uint32_t output_offset = le32(body + 32);
	uint32_t output_count = le32(body + 36);
	// Tracks where the next buffer has to start, at first 64 + 48 = 112, the beginning of
	// recv_iov[2]. It moves along with dyn and dyn_len, so a buffer accepted at expected_ofs
	// always begins at dyn.
	uint64_t expected_ofs = SMB2_HDR_BODY + 48;
	if (input_offset != 0 && input_count != 0) {
		if (input_offset != expected_ofs) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		// The output starts on the next multiple of 8 after the input. An input of 13 bytes takes
		// up 16, so the output must be at 112 + 16 = 128. The sum is done in 64 bits because a
		// count near 2^32 would wrap to a small value in 32.
		uint64_t padded = (uint64_t(input_count) + 7) & ~uint64_t(7);
		// A caller that allowed no input back gets an empty blob and not an error, but the bytes
		// are still skipped: with a limit of 0 and a count of 24, count is 0 and dyn moves on by
		// 24. With a nonzero limit, a larger count makes the reply invalid.
		uint32_t count = state->max_input_length == 0 ? 0 : input_count;
		if (count > dyn_len || count > state->max_input_length || padded > dyn_len) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		state->out_input_buffer = data_blob_const(dyn, count);
		dyn += padded;
		dyn_len -= padded;
		expected_ofs += padded;
	}
	if (output_offset != 0 && output_count != 0) {
		if (output_offset != expected_ofs) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		// Same rule as for the input: a limit of 0 drops the output silently, while exceeding a
		// nonzero limit fails the request.
		uint32_t count = state->max_output_length == 0 ? 0 : output_count;
		if (count > dyn_len || count > state->max_output_length) {
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		state->out_output_buffer = data_blob_const(dyn, count);
	}
	// Reached only when both buffers have passed their checks. An exit further up leaves it unset,
	// so recv never hands out a half-checked reply.
	state->out_valid = true;
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

// Sends a control code with up to two buffers. A single buffer is passed on by pointer without a
// copy, so it should stay valid until the request completes; only when both hold data are they
// joined in a new buffer on the state.
struct kloop_req *smb2cli_ioctl_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                     uint32_t timeout_msec, struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                     uint64_t in_fid_persistent, uint64_t in_fid_volatile, uint32_t in_ctl_code,
                                     uint32_t in_max_input_length, const DATA_BLOB *in_input_buffer,
                                     uint32_t in_max_output_length, const DATA_BLOB *in_output_buffer,
                                     uint32_t in_flags) noexcept
{
	smb2cli_ioctl_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smb2cli_ioctl_state);
	if (req == nullptr)
		return nullptr;
	state->ctl_code = in_ctl_code;
	state->max_input_length = in_max_input_length;
	state->max_output_length = in_max_output_length;
	// A null buffer gives offset 0 and length 0. One that is present but empty still gets the
	// offset 64 + 56 = 120, with length 0.
	uint32_t input_offset = 0, input_length = 0, output_offset = 0, output_length = 0;
	if (in_input_buffer != nullptr) {
		input_offset = SMB2_HDR_BODY + 56;
		if (!korvi::narrow_to(in_input_buffer->length, &input_length)) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
	}
	if (in_output_buffer != nullptr) {
		output_offset = SMB2_HDR_BODY + 56;
		if (!korvi::narrow_to(in_output_buffer->length, &output_length)) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
	}
	// Default for a request without any data: the one pad byte that the size 0x39, 56 + 1, calls
	// for.
	const uint8_t *dyn = state->dyn_pad;
	uint64_t dyn_len = 1;
	if (input_length > 0 && output_length > 0) {
		// Padding to the next multiple of 8, with the outer modulo turning 8 into 0. Input 13
		// gives pad 3, input 16 gives pad 0. With 13 bytes in and 20 out, total is 36 and the
		// output offset becomes 120 + 16 = 136.
		uint64_t pad = (8 - input_length % 8) % 8;
		uint64_t total = uint64_t(input_length) + pad + output_length;
		// The sum is formed in 64 bits, so two large buffers cannot wrap to a small total and lead
		// to an allocation shorter than the copies below.
		if (total > UINT32_MAX) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
		// The output buffer follows the input and its padding.
		if (!korvi::narrow_to(uint64_t(output_offset) + input_length + pad, &output_offset)) {
			return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
		}
		// Zero-filled, so the padding between the two buffers carries no old heap contents to the
		// server.
		state->dyn = static_cast<uint8_t *>(hpool_zero_size(state, size_t(total)));
		if (kloop_req_nomem(state->dyn, req))
			return kloop_req_post(req, ev);
		memcpy(state->dyn, in_input_buffer->data, input_length);
		memcpy(state->dyn + input_length + pad, in_output_buffer->data, output_length);
		dyn = state->dyn;
		dyn_len = total;
	} else if (input_length > 0) {
		dyn = in_input_buffer->data;
		dyn_len = input_length;
	} else if (output_length > 0) {
		dyn = in_output_buffer->data;
		dyn_len = output_length;
	}
	uint8_t *fixed = state->fixed;
	put_le16(fixed, 0x39);
	put_le32(fixed + 4, in_ctl_code);
	put_le64(fixed + 8, in_fid_persistent);
	put_le64(fixed + 16, in_fid_volatile);
	put_le32(fixed + 24, input_offset);
	put_le32(fixed + 28, input_length);
	put_le32(fixed + 32, in_max_input_length);
	put_le32(fixed + 36, output_offset);
	put_le32(fixed + 40, output_length);
	put_le32(fixed + 44, in_max_output_length);
	put_le32(fixed + 48, in_flags);
	uint32_t dyn_field = 0;
	// Each path above has already kept dyn_len within 32 bits; the check does the conversion to
	// the type the call takes.
	if (!korvi::narrow_to(dyn_len, &dyn_field)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER_MIX, __location__);
	}
	// Room for the variable part of the reply. Two 32-bit limits can add up to more than 32 bits,
	// for example 0xFFFFFFFF + 1, so the sum is capped and does not wrap to 0.
	uint64_t max_dyn = uint64_t(in_max_input_length) + in_max_output_length;
	if (max_dyn > UINT32_MAX)
		max_dyn = UINT32_MAX;
	kloop_req *subreq = smb2cli_req_send(state, ev, conn, SMB2_OP_IOCTL, 0, 0, timeout_msec, tcon, session,
	                                     state->fixed, 56, dyn, dyn_field, uint32_t(max_dyn));
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, ioctl_done, req);
	return req;
}

// Hands out both reply buffers, also along with BUFFER_OVERFLOW or a copy-chunk INVALID_PARAMETER.
// A status other than OK can therefore come with usable data, and a blob that was not filled is
// null.
NTSTATUS smb2cli_ioctl_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, DATA_BLOB *out_input_buffer,
                            DATA_BLOB *out_output_buffer) noexcept
{
	auto *state = kloop_req_data(req, struct smb2cli_ioctl_state);
	NTSTATUS status = NT_STATUS_OK;
	if (out_input_buffer != nullptr)
		*out_input_buffer = data_blob_null;
	if (out_output_buffer != nullptr)
		*out_output_buffer = data_blob_null;
	if (kloop_req_is_nterror(req, &status) && !state->out_valid) {
		kloop_req_received(req);
		return status;
	}
	// Both blobs point into this one reply, so it moves to mem_ctx as a whole, even if the caller
	// passed null for one or both of them. They share its lifetime and cannot be freed one by one.
	hpool_steal(mem_ctx, state->recv_iov);
	if (out_input_buffer != nullptr)
		*out_input_buffer = state->out_input_buffer;
	if (out_output_buffer != nullptr)
		*out_output_buffer = state->out_output_buffer;
	kloop_req_received(req);
	return status;
}

NTSTATUS smb2cli_ioctl(struct smbXcli_conn *conn, uint32_t timeout_msec, struct smbXcli_session *session,
                       struct smbXcli_tcon *tcon, uint64_t in_fid_persistent, uint64_t in_fid_volatile,
                       uint32_t in_ctl_code, uint32_t in_max_input_length, const DATA_BLOB *in_input_buffer,
                       uint32_t in_max_output_length, const DATA_BLOB *in_output_buffer, uint32_t in_flags,
                       HPOOL_CTX *mem_ctx, DATA_BLOB *out_input_buffer, DATA_BLOB *out_output_buffer) noexcept
{
	// The reply ends up on mem_ctx and not on the frame, so the returned blobs stay valid after
	// the temporary frame is gone.
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER_MIX,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return smb2cli_ioctl_send(frame, ev, conn, timeout_msec, session, tcon, in_fid_persistent,
		                                  in_fid_volatile, in_ctl_code, in_max_input_length, in_input_buffer,
		                                  in_max_output_length, in_output_buffer, in_flags);
	        },
	        [&](kloop_req *req) { return smb2cli_ioctl_recv(req, mem_ctx, out_input_buffer, out_output_buffer); });
}
