// A named pipe over SMB1 or SMB2 as a byte stream. Writes are cut into
// pieces of at most 4280 bytes, reads fetch one reply at a time into a
// buffer the caller's vectors drain; in transact mode the last piece of the
// next write and the next read travel as one pipe transaction (SMB1
// TRANSACTION, SMB2 IOCTL pipe transceive).

#include <algorithm>
#include <korvi/debug.h>
#include <korvi/smb1cli.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>
#include <korvi/tstream_smbXcli_np.h>

#include "os/assert.h"
#include "os/narrow.h"
#include "rpc/rpc_np_hooks.h"
#include "smb/wire_names.h"
#include "util/misc/chunk_watch.h"
#include "kloop/posted.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <type_traits>

using korvi::kloop::nterror_posted;

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_SMB

namespace {

constexpr size_t NP_MAX_BUF = TSTREAM_SMBXCLI_NP_MAX_BUF_SIZE;
constexpr uint32_t NP_DESIRED_ACCESS = 0x0002019F;
constexpr uint32_t NP_SHARE_ACCESS = korvi::smb::FILE_SHARE_READ | korvi::smb::FILE_SHARE_WRITE;
constexpr uint32_t NP_DISPOSITION_OPEN = korvi::smb::FILE_OPEN;
constexpr uint32_t NP_IMPERSONATION = korvi::smb::SMB2_IMPERSONATION_IMPERSONATION;
constexpr uint16_t NP_TRANSACT_SETUP = 0x0026;
constexpr uint32_t NP_FSCTL_PIPE_TRANSCEIVE = 0x0011C017;
constexpr uint32_t NP_IOCTL_IS_FSCTL = 1;
constexpr uint16_t NP_WRITE_MODE = 8;
constexpr uint32_t NP_CLOSE_LAST_WRITE = 0xFFFFFFFF;
constexpr unsigned int NP_TEARDOWN_TIMEOUT = 1000;
constexpr uint8_t SMB1_TRANS = 0x25;

} // namespace

struct tstream_smbXcli_np;

struct tstream_smbXcli_np_ref {
	struct tstream_smbXcli_np *cli_nps;
};

struct tstream_smbXcli_np {
	struct smbXcli_conn *conn;
	struct tstream_smbXcli_np_ref *conn_ref;
	struct smbXcli_session *session;
	struct tstream_smbXcli_np_ref *session_ref;
	struct smbXcli_tcon *tcon;
	struct tstream_smbXcli_np_ref *tcon_ref;
	uint16_t pid;
	unsigned int timeout;
	const char *npipe;
	bool is_smb1;
	uint16_t fnum;
	uint64_t fid_persistent;
	uint64_t fid_volatile;
	struct {
		bool active;
		struct kloop_req *read_req;
		struct kloop_req *write_req;
		uint16_t setup[2];
	} trans;
	struct {
		off_t ofs;
		size_t left;
		uint8_t *buf;
	} read;
	struct {
		off_t ofs;
		size_t left;
		uint8_t *buf;
	} write;
	// The status of the first SMB request that failed a read, write or
	// transaction (the server's refusal, as a rule). The stream interface
	// carries only an errno, so the RPC transport asks for it here.
	NTSTATUS failed_status;
};

namespace {

bool np_is_connected(const tstream_smbXcli_np *nps)
{
	return nps->conn != nullptr && smbXcli_conn_is_connected(nps->conn);
}

tstream_smbXcli_np *np_of(struct tstream_context *stream)
{
	return tstream_context_data(stream, struct tstream_smbXcli_np);
}

void np_note_failure(tstream_smbXcli_np *nps, NTSTATUS status)
{
	if (NT_STATUS_IS_OK(nps->failed_status) && !NT_STATUS_IS_OK(status) &&
	    !NT_STATUS_EQUAL(status, STATUS_BUFFER_OVERFLOW))
		nps->failed_status = status;
}

// Unlinks the three back-references; `self` is the one being torn down by
// its owner, which must not be freed a second time.
void np_unlink_refs(tstream_smbXcli_np *nps, tstream_smbXcli_np_ref *self)
{
	tstream_smbXcli_np_ref **slots[] = {&nps->conn_ref, &nps->session_ref, &nps->tcon_ref};
	for (tstream_smbXcli_np_ref **slot : slots) {
		tstream_smbXcli_np_ref *ref = *slot;
		*slot = nullptr;
		if (ref == nullptr)
			continue;
		ref->cli_nps = nullptr;
		if (ref != self)
			hpool_free(ref);
	}
}

// The connection, session or tree connection under the stream went away:
// the stream is detached for good.
int np_ref_destructor(tstream_smbXcli_np_ref *ref)
{
	tstream_smbXcli_np *nps = ref->cli_nps;
	if (nps == nullptr)
		return 0;
	nps->conn = nullptr;
	nps->session = nullptr;
	nps->tcon = nullptr;
	np_unlink_refs(nps, ref);
	return 0;
}

// Freeing the stream closes the pipe on the server and waits for the
// close's reply (at most NP_TEARDOWN_TIMEOUT ms), unless the connection,
// session or tree connection went first or the stream was disconnected;
// a failed close is only logged.
int np_destructor(tstream_smbXcli_np *nps)
{
	np_unlink_refs(nps, nullptr);
	if (!np_is_connected(nps))
		return 0;
	// Nobody waits for this close: keep a stalled server from holding the
	// caller for the stream's full time-out, or for ever when it has none.
	if (nps->timeout == 0 || nps->timeout > NP_TEARDOWN_TIMEOUT)
		nps->timeout = NP_TEARDOWN_TIMEOUT;
	NTSTATUS status;
	if (nps->is_smb1) {
		status = smb1cli_close(nps->conn, nps->timeout, nps->pid, nps->tcon, nps->session, nps->fnum,
		                       NP_CLOSE_LAST_WRITE);
	} else {
		status = smb2cli_close(nps->conn, nps->timeout, nps->session, nps->tcon, 0, nps->fid_persistent,
		                       nps->fid_volatile);
	}
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("tstream_smbXcli_np_destructor: cli_close failed on pipe %s. Error was %s\n", nps->npipe,
		          nt_errstr(status)));
	}
	return 0;
}

ssize_t np_pending_bytes(struct tstream_context *stream);
struct kloop_req *np_readv_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                struct iovec *vector, size_t count);
int np_readv_recv(struct kloop_req *req, int *perrno);
struct kloop_req *np_writev_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                 const struct iovec *vector, size_t count);
int np_writev_recv(struct kloop_req *req, int *perrno);
struct kloop_req *np_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream);
int np_disconnect_recv(struct kloop_req *req, int *perrno);

const struct tstream_context_ops tstream_smbXcli_np_ops = {
        "smbXcli_np",   np_pending_bytes, np_readv_send,      np_readv_recv,
        np_writev_send, np_writev_recv,   np_disconnect_send, np_disconnect_recv,
};

} // namespace

// ---- open ----

struct tstream_smbXcli_np_open_state {
	// What the stream is made on, which the caller may free before the
	// open's reply or its receipt.
	korvi::util::chunk_watch *conn;
	korvi::util::chunk_watch *session;
	korvi::util::chunk_watch *tcon;
	uint16_t pid;
	unsigned int timeout;
	bool is_smb1;
	uint16_t fnum;
	uint64_t fid_persistent;
	uint64_t fid_volatile;
	const char *npipe;
};

namespace {

// Why an opened pipe cannot become a stream: what it was opened on went
// (NT_STATUS_OK when all three are still there).
NTSTATUS np_open_lost(const tstream_smbXcli_np_open_state *state)
{
	if (korvi::util::chunk_watch_get(state->conn) == nullptr)
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (korvi::util::chunk_watch_get(state->session) == nullptr ||
	    korvi::util::chunk_watch_get(state->tcon) == nullptr)
		return NT_STATUS_REQUEST_ABORTED;
	return NT_STATUS_OK;
}

void np_open_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_open_state);
	NTSTATUS status;
	if (state->is_smb1) {
		status = smb1cli_ntcreatex_recv(subreq, &state->fnum);
	} else {
		status = smb2cli_create_recv(subreq, &state->fid_persistent, &state->fid_volatile, nullptr, nullptr,
		                             nullptr);
	}
	hpool_free(subreq);
	if (NT_STATUS_IS_OK(status))
		status = np_open_lost(state);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *tstream_smbXcli_np_open_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct smbXcli_conn *conn,
                                               struct smbXcli_session *session, struct smbXcli_tcon *tcon, uint16_t pid,
                                               unsigned int timeout, const char *npipe) noexcept
{
	struct tstream_smbXcli_np_open_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_smbXcli_np_open_state);
	if (req == nullptr)
		return nullptr;
	if (conn == nullptr || session == nullptr || tcon == nullptr || npipe == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->conn = korvi::util::chunk_watch_new(state, conn);
	state->session = korvi::util::chunk_watch_new(state, session);
	state->tcon = korvi::util::chunk_watch_new(state, tcon);
	if (state->conn == nullptr || state->session == nullptr || state->tcon == nullptr)
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	state->pid = pid;
	state->timeout = timeout;
	state->npipe = hpool_strdup(state, npipe);
	if (kloop_req_nomem(state->npipe, req))
		return kloop_req_post(req, ev);
	state->is_smb1 = smbXcli_conn_protocol(conn) < PROTOCOL_SMB2_02;

	struct kloop_req *subreq;
	if (state->is_smb1) {
		char *fname = hpool_asprintf(state, "\\%s", npipe);
		if (kloop_req_nomem(fname, req))
			return kloop_req_post(req, ev);
		subreq = smb1cli_ntcreatex_send(state, ev, conn, timeout, pid, tcon, session, fname, 0, 0,
		                                NP_DESIRED_ACCESS, 0, 0, NP_SHARE_ACCESS, NP_DISPOSITION_OPEN, 0,
		                                NP_IMPERSONATION, 0);
	} else {
		subreq = smb2cli_create_send(state, ev, conn, timeout, session, tcon, npipe, 0, NP_IMPERSONATION,
		                             NP_DESIRED_ACCESS, 0, NP_SHARE_ACCESS, NP_DISPOSITION_OPEN, 0, nullptr);
	}
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, np_open_done, req);
	return req;
}

NTSTATUS _tstream_smbXcli_np_open_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct tstream_context **_stream,
                                       const char *location) noexcept
{
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_open_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	// (freed between the reply and this receipt)
	status = np_open_lost(state);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_received(req);
		return status;
	}
	auto *conn = korvi::util::watched<smbXcli_conn>(state->conn);
	auto *session = korvi::util::watched<smbXcli_session>(state->session);
	auto *tcon = korvi::util::watched<smbXcli_tcon>(state->tcon);
	tstream_smbXcli_np *nps = nullptr;
	struct tstream_context *stream =
	        _tstream_context_create(mem_ctx, &tstream_smbXcli_np_ops, &nps, sizeof(struct tstream_smbXcli_np),
	                                "struct tstream_smbXcli_np", location);
	if (stream == nullptr) {
		kloop_req_received(req);
		return NT_STATUS_NO_MEMORY;
	}
	// The values go in first: should a back-reference fail, freeing the
	// stream still closes the pipe on the server.
	nps->conn = conn;
	nps->session = session;
	nps->tcon = tcon;
	nps->pid = state->pid;
	nps->timeout = state->timeout;
	nps->npipe = hpool_move(nps, &state->npipe);
	nps->is_smb1 = state->is_smb1;
	nps->fnum = state->fnum;
	nps->fid_persistent = state->fid_persistent;
	nps->fid_volatile = state->fid_volatile;
	nps->failed_status = NT_STATUS_OK;
	nps->trans.active = false;
	nps->trans.setup[0] = NP_TRANSACT_SETUP;
	nps->trans.setup[1] = nps->fnum;
	hpool_set_destructor(nps, np_destructor);

	nps->conn_ref = hpool_zero(conn, struct tstream_smbXcli_np_ref);
	nps->session_ref = hpool_zero(session, struct tstream_smbXcli_np_ref);
	nps->tcon_ref = hpool_zero(tcon, struct tstream_smbXcli_np_ref);
	if (nps->conn_ref == nullptr || nps->session_ref == nullptr || nps->tcon_ref == nullptr) {
		hpool_free(stream);
		kloop_req_received(req);
		return NT_STATUS_NO_MEMORY;
	}
	for (tstream_smbXcli_np_ref *ref : {nps->conn_ref, nps->session_ref, nps->tcon_ref}) {
		ref->cli_nps = nps;
		hpool_set_destructor(ref, np_ref_destructor);
	}
	*_stream = stream;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

bool tstream_is_smbXcli_np(struct tstream_context *stream) noexcept
{
	if (stream == nullptr)
		return false;
	void *data = _tstream_context_data(stream);
	return data != nullptr && hpool_get_type(data, struct tstream_smbXcli_np) != nullptr;
}

NTSTATUS tstream_smbXcli_np_use_trans(struct tstream_context *stream) noexcept
{
	if (!tstream_is_smbXcli_np(stream))
		return NT_STATUS_INVALID_PARAMETER;
	tstream_smbXcli_np *nps = np_of(stream);
	if (nps->trans.active || nps->trans.read_req != nullptr || nps->trans.write_req != nullptr)
		return NT_STATUS_PIPE_BUSY;
	nps->trans.active = true;
	return NT_STATUS_OK;
}

unsigned int tstream_smbXcli_np_set_timeout(struct tstream_context *stream, unsigned int timeout) noexcept
{
	if (!tstream_is_smbXcli_np(stream))
		return 0;
	tstream_smbXcli_np *nps = np_of(stream);
	unsigned int old = nps->timeout;
	nps->timeout = timeout;
	return old;
}

namespace {

ssize_t np_pending_bytes(struct tstream_context *stream)
{
	tstream_smbXcli_np *nps = np_of(stream);
	if (!np_is_connected(nps)) {
		errno = ENOTCONN;
		return -1;
	}
	return ssize_t(nps->read.left);
}

// Moves up to `len` bytes between the caller's vectors and a buffer,
// advancing the vectors; returns the bytes moved.
size_t np_drain_vectors(struct iovec **vector, size_t *count, uint8_t *buf, size_t len, bool into_vectors)
{
	size_t moved = 0;
	while (*count > 0 && moved < len) {
		struct iovec *v = *vector;
		size_t n = std::min(v->iov_len, len - moved);
		if (into_vectors) {
			memcpy(v->iov_base, buf + moved, n);
		} else {
			memcpy(buf + moved, v->iov_base, n);
		}
		v->iov_base = static_cast<uint8_t *>(v->iov_base) + n;
		v->iov_len -= n;
		moved += n;
		if (v->iov_len == 0) {
			(*vector)++;
			(*count)--;
		}
	}
	// Skip empty vectors so that "used up" means count 0.
	while (*count > 0 && (*vector)->iov_len == 0) {
		(*vector)++;
		(*count)--;
	}
	return moved;
}

struct iovec *np_copy_vectors(HPOOL_CTX *mem_ctx, const struct iovec *vector, size_t count)
{
	struct iovec *copy = hpool_array(mem_ctx, struct iovec, count == 0 ? 1 : count);
	KORVI_BOUND(count < SIZE_MAX / sizeof(*vector));
	if (copy != nullptr && count > 0)
		memcpy(copy, vector, count * sizeof(*vector));
	return copy;
}

} // namespace

// ---- write ----

struct tstream_smbXcli_np_writev_state {
	static constexpr const char *type_name = "struct tstream_smbXcli_np_writev_state";
	// unwatched: the stream's release takes the request it serves (tstream_context_destructor)
	struct tstream_context *stream;
	struct kloop_context *ev;
	struct iovec *vector;
	size_t count;
	int ret;
	struct {
		int val;
		const char *location;
	} error;
};

struct tstream_smbXcli_np_readv_state {
	static constexpr const char *type_name = "struct tstream_smbXcli_np_readv_state";
	// unwatched: the stream's release takes the request it serves (tstream_context_destructor)
	struct tstream_context *stream;
	struct kloop_context *ev;
	struct iovec *vector;
	size_t count;
	int ret;
	struct {
		struct kloop_immediate *im;
	} trans;
	struct {
		int val;
		const char *location;
	} error;
};

namespace {

void np_readv_trans_start(struct kloop_req *req);
void np_writev_error(struct kloop_req *req, int error, const char *location);
void np_readv_error(struct kloop_req *req, int error, const char *location);

// What reads and writes share. A request waiting for a transaction sits in
// the stream's slot of its direction.
template <typename State>
struct kloop_req *&np_waiting_slot(tstream_smbXcli_np *nps)
{
	if constexpr (std::is_same_v<State, tstream_smbXcli_np_readv_state>) {
		return nps->trans.read_req;
	} else {
		return nps->trans.write_req;
	}
}

template <typename State>
void np_vector_cleanup(struct kloop_req *req, enum kloop_req_state req_state)
{
	(void)req_state;
	auto *state = kloop_req_data(req, State);
	if (state->stream == nullptr)
		return;
	struct kloop_req *&slot = np_waiting_slot<State>(np_of(state->stream));
	if (slot == req)
		slot = nullptr;
	state->stream = nullptr;
}

template <typename State, void (*Fail)(struct kloop_req *)>
void np_vector_disconnect_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	int err;
	(void)np_disconnect_recv(subreq, &err);
	hpool_free(subreq);
	Fail(req);
}

// A failed piece closes the pipe first (when still possible): the stream is
// out of step with the server and must not be used again. Fail then ends
// the request with the recorded error.
template <typename State, void (*Fail)(struct kloop_req *)>
void np_vector_error(struct kloop_req *req, int error, const char *location)
{
	auto *state = kloop_req_data(req, State);
	tstream_smbXcli_np *nps = np_of(state->stream);
	state->error.val = error;
	state->error.location = location;
	if (np_is_connected(nps)) {
		struct kloop_req *subreq = np_disconnect_send(state, state->ev, state->stream);
		if (subreq != nullptr && kloop_req_is_in_progress(subreq)) {
			kloop_req_set_callback(subreq, np_vector_disconnect_done<State, Fail>, req);
			return;
		}
		hpool_free(subreq);
	}
	Fail(req);
}

// Starts a read or write over a copy of the caller's vectors (the buffers
// stay the caller's and must outlive the request); ENOTCONN when the stream
// is detached. Whenever the request ends, its cleanup takes it out of the
// stream's transaction slot.
template <typename State, void (*Next)(struct kloop_req *)>
struct kloop_req *np_vector_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                 const struct iovec *vector, size_t count)
{
	State *state;
	struct kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(State), State::type_name, __location__);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->ret = 0;
	tstream_smbXcli_np *nps = np_of(stream);
	if (!np_is_connected(nps)) {
		kloop_req_error(req, ENOTCONN);
		return kloop_req_post(req, ev);
	}
	state->vector = np_copy_vectors(state, vector, count);
	if (kloop_req_nomem(state->vector, req))
		return kloop_req_post(req, ev);
	state->count = count;
	state->stream = stream;
	kloop_req_set_cleanup_fn(req, np_vector_cleanup<State>);
	Next(req);
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	return req;
}

template <typename State>
int np_vector_recv(struct kloop_req *req, int *perrno)
{
	auto *state = kloop_req_data(req, State);
	int ret = tsocket_simple_int_recv(req, perrno);
	if (ret == 0)
		ret = state->ret;
	kloop_req_received(req);
	return ret;
}

void np_readv_read_next(struct kloop_req *req);
void np_readv_error_trigger(struct kloop_req *req);

void np_writev_write_done(struct kloop_req *subreq);

// Copies the next piece (at most NP_MAX_BUF bytes) of the caller's
// vectors into nps->write.buf and writes it; the request is done when the
// vectors are used up. In transact mode the last piece is not written:
// the write waits in nps->trans.write_req for the read, which sends the
// piece as the transaction's input and finishes the write with the
// transaction's reply (np_readv_trans_done).
void np_writev_write_next(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_writev_state);
	tstream_smbXcli_np *nps = np_of(state->stream);

	size_t left = 0;
	for (size_t i = 0; i < state->count; i++)
		left += state->vector[i].iov_len;
	if (left == 0) {
		hpool_free(nps->write.buf);
		nps->write.buf = nullptr;
		nps->write.ofs = 0;
		nps->write.left = 0;
		kloop_req_done(req);
		return;
	}
	nps->write.ofs = 0;
	nps->write.left = left < NP_MAX_BUF ? left : NP_MAX_BUF;
	uint8_t *buf = hpool_realloc_array(nps, nps->write.buf, uint8_t, nps->write.left);
	if (kloop_req_nomem(buf, req))
		return;
	nps->write.buf = buf;
	size_t n = np_drain_vectors(&state->vector, &state->count, buf, nps->write.left, false);
	nps->write.ofs = off_t(n);
	nps->write.left -= n;
	KORVI_ASSERT(nps->write.left == 0); // the vectors held at least the piece
	// One piece; tstream_writev_send keeps the whole within an int.
	KORVI_BOUND(n <= NP_MAX_BUF);
	state->ret += int(n);

	if (nps->trans.active && state->count == 0) {
		nps->trans.active = false;
		nps->trans.write_req = req;
		return;
	}
	if (nps->trans.read_req != nullptr && state->count == 0) {
		nps->trans.write_req = req;
		np_readv_trans_start(nps->trans.read_req);
		return;
	}
	if (!np_is_connected(nps)) {
		kloop_req_error(req, ENOTCONN);
		return;
	}
	struct kloop_req *subreq;
	KORVI_BOUND(nps->write.ofs >= 0 && nps->write.ofs <= off_t(NP_MAX_BUF));
	if (nps->is_smb1) {
		subreq = smb1cli_writex_send(state, state->ev, nps->conn, nps->timeout, nps->pid, nps->tcon,
		                             nps->session, nps->fnum, NP_WRITE_MODE, nps->write.buf, 0,
		                             uint32_t(nps->write.ofs));
	} else {
		subreq = smb2cli_write_send(state, state->ev, nps->conn, nps->timeout, nps->session, nps->tcon,
		                            uint32_t(nps->write.ofs), 0, nps->fid_persistent, nps->fid_volatile, 0, 0,
		                            nps->write.buf);
	}
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, np_writev_write_done, req);
}

void np_writev_write_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_writev_state);
	tstream_smbXcli_np *nps = np_of(state->stream);
	uint32_t written = 0;
	NTSTATUS status;
	if (nps->is_smb1) {
		status = smb1cli_writex_recv(subreq, &written, nullptr);
	} else {
		status = smb2cli_write_recv(subreq, &written);
	}
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		np_note_failure(nps, status);
		np_writev_error(req, EPIPE, __location__);
		return;
	}
	if (off_t(written) != nps->write.ofs) {
		np_writev_error(req, EIO, __location__);
		return;
	}
	np_writev_write_next(req);
}

void np_writev_fail(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_writev_state);
	_kloop_req_error(req, uint64_t(state->error.val), state->error.location);
}

void np_writev_error(struct kloop_req *req, int error, const char *location)
{
	np_vector_error<tstream_smbXcli_np_writev_state, np_writev_fail>(req, error, location);
}

struct kloop_req *np_writev_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                 const struct iovec *vector, size_t count)
{
	return np_vector_send<tstream_smbXcli_np_writev_state, np_writev_write_next>(mem_ctx, ev, stream, vector,
	                                                                             count);
}

int np_writev_recv(struct kloop_req *req, int *perrno)
{
	return np_vector_recv<tstream_smbXcli_np_writev_state>(req, perrno);
}

// ---- read ----

void np_readv_read_done(struct kloop_req *subreq);

// Fills the caller's vectors from nps->read.buf and, while they want
// more, fetches the next reply into it (one read of at most NP_MAX_BUF);
// bytes left over stay in the buffer for the next read. In transact mode
// the read does not go out on its own: it either waits in
// nps->trans.read_req for the write's last piece or, when that piece
// already waits, sends the transaction.
void np_readv_read_next(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_readv_state);
	tstream_smbXcli_np *nps = np_of(state->stream);

	size_t n = np_drain_vectors(&state->vector, &state->count, nps->read.buf + nps->read.ofs, nps->read.left, true);
	nps->read.ofs += off_t(n);
	nps->read.left -= n;
	// At most one reply's worth, which np_readv_read_done keeps within
	// NP_MAX_BUF; tstream_readv_send keeps the whole within an int.
	KORVI_BOUND(n <= NP_MAX_BUF);
	state->ret += int(n);
	if (nps->read.left == 0) {
		hpool_free(nps->read.buf);
		nps->read.buf = nullptr;
		nps->read.ofs = 0;
	}
	if (state->count == 0) {
		kloop_req_done(req);
		return;
	}
	if (nps->trans.active) {
		state->trans.im = kloop_create_immediate(state);
		if (kloop_req_nomem(state->trans.im, req))
			return;
		nps->trans.active = false;
		nps->trans.read_req = req;
		return;
	}
	if (nps->trans.write_req != nullptr) {
		nps->trans.read_req = req;
		np_readv_trans_start(req);
		return;
	}
	if (!np_is_connected(nps)) {
		kloop_req_error(req, ENOTCONN);
		return;
	}
	struct kloop_req *subreq;
	if (nps->is_smb1) {
		subreq = smb1cli_readx_send(state, state->ev, nps->conn, nps->timeout, nps->pid, nps->tcon,
		                            nps->session, nps->fnum, 0, NP_MAX_BUF);
	} else {
		subreq = smb2cli_read_send(state, state->ev, nps->conn, nps->timeout, nps->session, nps->tcon,
		                           NP_MAX_BUF, 0, nps->fid_persistent, nps->fid_volatile, 0, 0);
	}
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, np_readv_read_done, req);
}

// The errno a read or transaction reply ends the read with, or 0 for a
// reply the stream takes.
int np_reply_errno(NTSTATUS status, uint32_t received)
{
	// More data: the rest of the pipe message follows in further reads.
	if (NT_STATUS_EQUAL(status, STATUS_BUFFER_OVERFLOW))
		status = NT_STATUS_OK;
	if (!NT_STATUS_IS_OK(status))
		return EPIPE;
	if (received > NP_MAX_BUF)
		return EIO;
	if (received == 0)
		return EPIPE;
	return 0;
}

// buf (an hpool chunk of `received` bytes, or none when out of memory)
// becomes the read buffer and the read goes on; the sub-request that
// carried the reply is already gone, since failing the read may free its
// state.
void np_readv_take_reply(struct kloop_req *req, uint8_t *buf, uint32_t received)
{
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_readv_state);
	tstream_smbXcli_np *nps = np_of(state->stream);
	if (buf == nullptr) {
		np_readv_error(req, ENOMEM, __location__);
		return;
	}
	hpool_free(nps->read.buf);
	nps->read.buf = hpool_steal(nps, buf);
	nps->read.ofs = 0;
	nps->read.left = received;
}

void np_readv_read_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_readv_state);
	tstream_smbXcli_np *nps = np_of(state->stream);
	uint32_t received = 0;
	uint8_t *data = nullptr;
	NTSTATUS status;
	// Both receives leave the data inside the reply, which the sub-request
	// (or a context under it) owns until it is freed.
	if (nps->is_smb1) {
		status = smb1cli_readx_recv(subreq, &received, &data);
	} else {
		status = smb2cli_read_recv(subreq, subreq, &data, &received);
	}
	int err = np_reply_errno(status, received);
	uint8_t *buf =
	        err == 0 ? static_cast<uint8_t *>(_hpool_memdup(nps, data, received, "np read buffer")) : nullptr;
	hpool_free(subreq);
	if (err != 0) {
		np_note_failure(nps, status);
		np_readv_error(req, err, __location__);
		return;
	}
	np_readv_take_reply(req, buf, received);
	if (buf != nullptr)
		np_readv_read_next(req);
}

void np_readv_trans_done(struct kloop_req *subreq);

// Sends the pipe transaction: the waiting write's last piece as input, the
// reply as what the read takes. Both requests are parked in nps->trans
// until np_readv_trans_done; a failure here fails both
// (np_readv_error_trigger).
void np_readv_trans_start(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_readv_state);
	tstream_smbXcli_np *nps = np_of(state->stream);
	KORVI_ASSERT(nps->trans.write_req != nullptr && nps->trans.read_req == req);
	if (state->trans.im == nullptr) {
		state->trans.im = kloop_create_immediate(state);
		if (state->trans.im == nullptr) {
			np_readv_error(req, ENOMEM, __location__);
			return;
		}
	}
	if (!np_is_connected(nps)) {
		np_readv_error(req, ENOTCONN, __location__);
		return;
	}
	struct kloop_req *subreq;
	KORVI_BOUND(nps->write.ofs >= 0 && nps->write.ofs <= off_t(NP_MAX_BUF));
	if (nps->is_smb1) {
		subreq = smb1cli_trans_send(state, state->ev, nps->conn, SMB1_TRANS, 0, 0, 0, 0, nps->timeout, nps->pid,
		                            nps->tcon, nps->session, "\\PIPE\\", 0, 0, 0, nps->trans.setup, 2, 0,
		                            nullptr, 0, 0, nps->write.buf, uint32_t(nps->write.ofs), NP_MAX_BUF);
	} else {
		DATA_BLOB in_input = data_blob_const(nps->write.buf, size_t(nps->write.ofs));
		subreq = smb2cli_ioctl_send(state, state->ev, nps->conn, nps->timeout, nps->session, nps->tcon,
		                            nps->fid_persistent, nps->fid_volatile, NP_FSCTL_PIPE_TRANSCEIVE, 0,
		                            &in_input, NP_MAX_BUF, nullptr, NP_IOCTL_IS_FSCTL);
	}
	if (subreq == nullptr) {
		np_readv_error(req, ENOMEM, __location__);
		return;
	}
	kloop_req_set_callback(subreq, np_readv_trans_done, req);
}

void np_readv_trans_next(struct kloop_context *ev, struct kloop_immediate *im, void *private_data)
{
	(void)ev;
	(void)im;
	auto *req = static_cast<struct kloop_req *>(private_data);
	np_readv_read_next(req);
}

// The transaction's reply becomes the read buffer. The waiting write is
// finished here and the read goes on at the loop's next turn, since the
// write's caller may free the stream from its callback. A failure fails
// both (np_readv_error_trigger).
void np_readv_trans_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_readv_state);
	tstream_smbXcli_np *nps = np_of(state->stream);
	uint32_t received = 0;
	uint8_t *buf = nullptr;
	NTSTATUS status;
	if (nps->is_smb1) {
		// The reply data arrive as a chunk of their own: taken as they are.
		status = smb1cli_trans_recv(subreq, nps, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, &buf, 0,
		                            &received);
	} else {
		DATA_BLOB out = data_blob_null;
		status = smb2cli_ioctl_recv(subreq, subreq, nullptr, &out);
		received = out.length > UINT32_MAX ? UINT32_MAX : uint32_t(out.length);
		if (np_reply_errno(status, received) == 0)
			buf = static_cast<uint8_t *>(_hpool_memdup(nps, out.data, received, "np read buffer"));
	}
	hpool_free(subreq);
	int err = np_reply_errno(status, received);
	if (err != 0) {
		hpool_free(buf);
		np_note_failure(nps, status);
		np_readv_error(req, err, __location__);
		return;
	}
	np_readv_take_reply(req, buf, received);
	if (buf == nullptr)
		return;
	if (nps->trans.write_req == nullptr) {
		np_readv_read_next(req);
		return;
	}
	// The write finishes now, the read on the next turn of the loop: its
	// caller may well free the stream from the write's callback.
	kloop_schedule_immediate(state->trans.im, state->ev, np_readv_trans_next, req);
	struct kloop_req *wreq = nps->trans.write_req;
	nps->trans.write_req = nullptr;
	kloop_req_done(wreq);
}

void np_readv_error_next(struct kloop_context *ev, struct kloop_immediate *im, void *private_data)
{
	(void)ev;
	(void)im;
	auto *req = static_cast<struct kloop_req *>(private_data);
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_readv_state);
	_kloop_req_error(req, uint64_t(state->error.val), state->error.location);
}

// Ends a failed read, and with it a write still waiting for the same
// transaction; the read's callback is deferred to the next turn of the
// loop, since the write's callback may free the stream.
void np_readv_error_trigger(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_readv_state);
	tstream_smbXcli_np *nps = state->stream != nullptr ? np_of(state->stream) : nullptr;
	struct kloop_req *wreq = nps != nullptr ? nps->trans.write_req : nullptr;
	if (wreq == nullptr) {
		_kloop_req_error(req, uint64_t(state->error.val), state->error.location);
		return;
	}
	// The write waiting in the transaction fails with the read.
	nps->trans.write_req = nullptr;
	if (state->trans.im != nullptr) {
		kloop_schedule_immediate(state->trans.im, state->ev, np_readv_error_next, req);
	} else {
		kloop_req_defer_callback(req, state->ev);
		_kloop_req_error(req, uint64_t(state->error.val), state->error.location);
	}
	_kloop_req_error(wreq, uint64_t(state->error.val), state->error.location);
}

void np_readv_error(struct kloop_req *req, int error, const char *location)
{
	np_vector_error<tstream_smbXcli_np_readv_state, np_readv_error_trigger>(req, error, location);
}

struct kloop_req *np_readv_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream,
                                struct iovec *vector, size_t count)
{
	return np_vector_send<tstream_smbXcli_np_readv_state, np_readv_read_next>(mem_ctx, ev, stream, vector, count);
}

int np_readv_recv(struct kloop_req *req, int *perrno)
{
	return np_vector_recv<tstream_smbXcli_np_readv_state>(req, perrno);
}

} // namespace

// ---- disconnect ----

struct tstream_smbXcli_np_disconnect_state {
	// null once the caller freed the stream (chunk_watch_new) while the
	// close waits for its reply
	struct tstream_context *stream;
	struct kloop_req *subreq;
	bool is_smb1;
};

namespace {

void np_disconnect_stream_gone(void *slot)
{
	*static_cast<struct tstream_context **>(slot) = nullptr;
}

void np_disconnect_orphan_done(struct kloop_req *subreq)
{
	hpool_free(subreq);
}

// A disconnect given up while its close is on the wire: the close stays
// alive under the tree connection so that the server still gets it.
void np_disconnect_cleanup(struct kloop_req *req, enum kloop_req_state req_state)
{
	(void)req_state;
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_disconnect_state);
	if (state->subreq == nullptr || state->stream == nullptr)
		return;
	struct kloop_req *subreq = state->subreq;
	state->subreq = nullptr;
	tstream_smbXcli_np *nps = np_of(state->stream);
	if (nps->tcon == nullptr)
		return;
	hpool_steal(nps->tcon, subreq);
	kloop_req_set_callback(subreq, np_disconnect_orphan_done, nullptr);
	nps->conn = nullptr;
	nps->session = nullptr;
	nps->tcon = nullptr;
}

void np_disconnect_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct tstream_smbXcli_np_disconnect_state);
	NTSTATUS status = state->is_smb1 ? smb1cli_close_recv(subreq) : smb2cli_close_recv(subreq);
	hpool_free(subreq);
	state->subreq = nullptr;
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_error(req, EPIPE);
		return;
	}
	if (state->stream == nullptr) {
		kloop_req_done(req);
		return;
	}
	tstream_smbXcli_np *nps = np_of(state->stream);
	nps->conn = nullptr;
	nps->session = nullptr;
	nps->tcon = nullptr;
	kloop_req_done(req);
}

// Closes the pipe. From the moment the close is sent the stream is
// detached (no read or write goes out, freeing it closes nothing again);
// a disconnect freed before the close's reply leaves the close running
// under the tree connection (np_disconnect_cleanup).
struct kloop_req *np_disconnect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct tstream_context *stream)
{
	struct tstream_smbXcli_np_disconnect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct tstream_smbXcli_np_disconnect_state);
	if (req == nullptr)
		return nullptr;
	tstream_smbXcli_np *nps = np_of(stream);
	if (!np_is_connected(nps)) {
		kloop_req_error(req, ENOTCONN);
		return kloop_req_post(req, ev);
	}
	struct kloop_req *subreq;
	if (nps->is_smb1) {
		subreq = smb1cli_close_send(state, ev, nps->conn, nps->timeout, nps->pid, nps->tcon, nps->session,
		                            nps->fnum, NP_CLOSE_LAST_WRITE);
	} else {
		subreq = smb2cli_close_send(state, ev, nps->conn, nps->timeout, nps->session, nps->tcon, 0,
		                            nps->fid_persistent, nps->fid_volatile);
	}
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	state->stream = stream;
	state->is_smb1 = nps->is_smb1;
	if (korvi::util::chunk_watch_new(state, stream, np_disconnect_stream_gone, &state->stream) == nullptr) {
		hpool_free(subreq);
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	state->subreq = subreq;
	kloop_req_set_callback(subreq, np_disconnect_done, req);
	kloop_req_set_cleanup_fn(req, np_disconnect_cleanup);
	// No further request of this stream goes out from here on.
	nps->conn = nullptr;
	return req;
}

int np_disconnect_recv(struct kloop_req *req, int *perrno)
{
	int ret = tsocket_simple_int_recv(req, perrno);
	kloop_req_received(req);
	return ret;
}

} // namespace

namespace {

NTSTATUS np_failed_status(struct tstream_context *stream)
{
	return tstream_is_smbXcli_np(stream) ? np_of(stream)->failed_status : NT_STATUS_OK;
}

// The RPC byte transport learns about named-pipe streams through these.
const korvi::rpc::np_stream_hooks kNpStreamHooks = {
        tstream_is_smbXcli_np,
        tstream_smbXcli_np_use_trans,
        tstream_smbXcli_np_set_timeout,
        np_failed_status,
};
[[maybe_unused]] const bool kNpStreamHooksInstalled = (korvi::rpc::set_np_stream_hooks(&kNpStreamHooks), true);

} // namespace
