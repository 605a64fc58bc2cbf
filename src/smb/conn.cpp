// The transport connection: creation, the pending set, the one outstanding
// read, disconnecting and the test message.

#include "os/narrow.h"
#include "smb/internal.h"
#include "os/assert.h"
#include "os/enum_range.h"
#include <korvi/smb_signing.h>

#include <korvi/async_sock.h>
#include <korvi/debug.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_sys.h>

#include "tsocket/async/writev_progress.h"
#include "kloop/posted.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using korvi::kloop::nterror_posted;

using namespace korvi::smb;

namespace {

void conn_received(kloop_req *subreq);
bool conn_read_next(smbXcli_conn *conn);
bool read_smb_midway(kloop_req *req);
void req_cleanup(kloop_req *req, enum kloop_req_state req_state);
bool req_cancel(kloop_req *req);

// What a failed read or write on the socket ends the connection with. The
// kernel's ETIMEDOUT is a connection it gave up after its retransmissions
// went unanswered: the connection was lost, which a request's own
// time-out (NT_STATUS_IO_TIMEOUT) must not be taken for.
NTSTATUS socket_lost(int err)
{
	return err == ETIMEDOUT ? NT_STATUS_CONNECTION_ABORTED : map_nt_error_from_unix(err);
}

int conn_destructor(smbXcli_conn *conn)
{
	// The requests still waiting end, their callbacks run from the loop
	// later (never inside the caller's free): left in progress, they
	// waited out their time-out for a reply that cannot come, or for ever
	// without one.
	smbXcli_conn_disconnect(conn, NT_STATUS_CONNECTION_DISCONNECTED);
	while (conn->sessions != nullptr) {
		smbXcli_session *s = conn->sessions;
		conn->sessions = s->next;
		s->prev = s->next = nullptr;
		s->conn = nullptr;
	}
	if (conn->smb1.trans_enc != nullptr)
		hpool_free(conn->smb1.trans_enc);
	return 0;
}

} // namespace

struct smbXcli_conn *smbXcli_conn_create(HPOOL_CTX *mem_ctx, int fd, const char *remote_name,
                                         enum smb_signing_setting signing_state, uint32_t smb1_capabilities,
                                         struct GUID *client_guid, uint32_t smb2_capabilities) noexcept
{
	// A number that names no setting means signing off, as SMB_SIGNING_OFF
	// does; said in the log, since the caller may have meant another.
	if (!korvi::enum_in(signing_state, SMB_SIGNING_IPC_DEFAULT, SMB_SIGNING_REQUIRED)) {
		DEBUG(1, ("smbXcli_conn_create: signing setting %d names none, signing off\n", int(signing_state)));
		signing_state = SMB_SIGNING_OFF;
	}
	auto *conn = hpool_zero(mem_ctx, struct smbXcli_conn);
	if (conn == nullptr)
		return nullptr;
	conn->sock_fd = fd;
	conn->remote_name = hpool_strdup(conn, remote_name != nullptr ? remote_name : "");
	if (conn->remote_name == nullptr)
		goto fail;
	socklen_t sa_len;
	sa_len = sizeof(conn->local_ss);
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&conn->local_ss), &sa_len) == -1)
		goto fail;
	sa_len = sizeof(conn->remote_ss);
	if (getpeername(fd, reinterpret_cast<sockaddr *>(&conn->remote_ss), &sa_len) == -1)
		goto fail;
	// The reader and the writer run on the loop: a blocking socket would
	// stall every request and timer there behind one stalled message.
	if (set_blocking(fd, false) == -1)
		goto fail;
	conn->outgoing = kloop_queue_create(conn, "smbXcli_outgoing");
	if (conn->outgoing == nullptr)
		goto fail;

	switch (signing_state) {
	case SMB_SIGNING_OFF:
		break;
	case SMB_SIGNING_DEFAULT:
	case SMB_SIGNING_IF_REQUIRED:
		conn->allow_signing = true;
		break;
	case SMB_SIGNING_DESIRED:
		conn->allow_signing = conn->desire_signing = true;
		break;
	case SMB_SIGNING_IPC_DEFAULT:
	case SMB_SIGNING_REQUIRED:
		conn->allow_signing = conn->desire_signing = conn->mandatory_signing = true;
		break;
	}

	conn->smb1.client.capabilities = smb1_capabilities;
	conn->smb1.client.max_xmit = UINT16_MAX;
	conn->smb1.capabilities = smb1_capabilities;
	conn->smb1.max_xmit = 1024;
	conn->smb1.mid = 1;
	conn->smb1.signing = smb_signing_init(conn, conn->allow_signing, conn->desire_signing, conn->mandatory_signing);
	if (conn->smb1.signing == nullptr)
		goto fail;

	conn->smb2.client.security_mode = SMB2_NEGOTIATE_SIGNING_ENABLED;
	if (conn->mandatory_signing)
		conn->smb2.client.security_mode |= SMB2_NEGOTIATE_SIGNING_REQUIRED;
	if (client_guid != nullptr)
		conn->smb2.client.guid = *client_guid;
	conn->smb2.client.capabilities = smb2_capabilities;
	conn->smb2.cur_credits = 1;
	conn->smb2.max_credits = 0;
	conn->smb2.io_priority = 1;
	conn->smb2.cc_chunk_len = 1024 * 1024;
	conn->smb2.cc_max_chunks = 16;

	hpool_set_destructor(conn, conn_destructor);
	return conn;
fail:
	hpool_free(conn);
	return nullptr;
}

bool smbXcli_conn_is_connected(struct smbXcli_conn *conn) noexcept
{
	return conn != nullptr && conn->sock_fd != -1;
}

bool smbXcli_conn_has_async_calls(struct smbXcli_conn *conn) noexcept
{
	return kloop_queue_length(conn->outgoing) != 0 || conn->num_pending != 0;
}

enum protocol_types smbXcli_conn_protocol(struct smbXcli_conn *conn) noexcept
{
	return conn->protocol;
}

bool smbXcli_conn_use_unicode(struct smbXcli_conn *conn) noexcept
{
	if (conn->protocol >= PROTOCOL_SMB2_02)
		return true;
	return (conn->smb1.capabilities & SMB1_CAP_UNICODE) != 0;
}

bool smbXcli_conn_signing_mandatory(struct smbXcli_conn *conn) noexcept
{
	return conn->mandatory_signing;
}

bool smbXcli_conn_set_sockopt(struct smbXcli_conn *conn, const char *options) noexcept
{
	if (conn->sock_fd == -1 || options == nullptr)
		return false;
	set_socket_options(conn->sock_fd, options);
	return true;
}

const struct sockaddr_storage *smbXcli_conn_local_sockaddr(struct smbXcli_conn *conn) noexcept
{
	return &conn->local_ss;
}

const struct sockaddr_storage *smbXcli_conn_remote_sockaddr(struct smbXcli_conn *conn) noexcept
{
	return &conn->remote_ss;
}

const char *smbXcli_conn_remote_name(struct smbXcli_conn *conn) noexcept
{
	return conn->remote_name;
}

uint16_t smbXcli_conn_max_requests(struct smbXcli_conn *conn) noexcept
{
	if (conn->protocol >= PROTOCOL_SMB2_02)
		return 1;
	return conn->smb1.server.max_mux;
}

NTTIME smbXcli_conn_server_system_time(struct smbXcli_conn *conn) noexcept
{
	if (conn->protocol >= PROTOCOL_SMB2_02)
		return conn->smb2.server.system_time;
	return conn->smb1.server.system_time;
}

const DATA_BLOB *smbXcli_conn_server_gss_blob(struct smbXcli_conn *conn) noexcept
{
	if (conn->protocol >= PROTOCOL_SMB2_02)
		return &conn->smb2.server.gss_blob;
	return &conn->smb1.server.gss_blob;
}

const struct GUID *smbXcli_conn_server_guid(struct smbXcli_conn *conn) noexcept
{
	if (conn->protocol >= PROTOCOL_SMB2_02)
		return &conn->smb2.server.guid;
	return &conn->smb1.server.guid;
}

bool smbXcli_conn_dfs_supported(struct smbXcli_conn *conn) noexcept
{
	if (conn->protocol >= PROTOCOL_SMB2_02)
		return (conn->smb2.server.capabilities & SMB2_CAP_DFS) != 0;
	return (conn->smb1.capabilities & SMB1_CAP_DFS) != 0;
}

// ---- reading one PDU ----

namespace {

// Reads the 4-byte session-message header, then the PDU it announces, on
// readable events. While a large PDU is coming in, SO_RCVLOWAT asks the
// kernel to wake us only when a useful amount has arrived (never more than
// is still missing, so the rest of this PDU always wakes us); otherwise a
// bulk read costs one wake-up per TCP segment.
//
// Linux makes room for a low-water mark that the receive buffer cannot
// hold by growing the buffer and clamping the TCP window to the mark, and
// the clamp stays after the mark goes back to 1: a connection whose first
// large reply set a 64 KiB mark advertised about that for good, one or two
// replies per round trip on a long link. So the mark stays within a
// quarter of the buffer as it is at that moment (the kernel counts a
// window at about half the buffer's bytes, less for small segments); the
// buffer's own autotuning then grows it, and the mark with it.
//
// On a slow link the mark would hold back bytes for longer than a
// time-out, and the request would end while its reply was arriving: the
// connection's looks (progress.cpp) lower the mark whenever bytes wait
// below it, so the reader takes them at their pace, a few times a second.
struct read_smb_state {
	int fd;
	kloop_fd *fde;
	uint8_t hdr[4];
	size_t hdr_read;
	uint8_t *buf;
	size_t nread;
	size_t total;
	int lowat;
	// The connection that reads (null for a bare read_smb_send), and what
	// the message coming in says of its server (see note_bytes).
	// unwatched: the connection's reader lives under its pending array, which goes with it
	smbXcli_conn *conn;
	int verdict;
};

// What the message being read tells of the server. Only bytes of a reply
// to a request we hold are progress: a keepalive, a break, an interim
// answer and a reply to an id no request holds are not. A sealed message
// shows whose it is only once whole; while it comes in on a connection
// that seals, its bytes count until then (sealed_ms), whatever its size:
// on a slow link even a small one takes longer than a time-out. Bytes of
// a message whose header has not come whole count for the while too
// (unjudged_ms): a server may trickle its reply.
enum : int {
	msg_unknown = -1,
	msg_idle = 0,
	msg_answer = 1,
	msg_sealed = 2,
};

// Whether a sealed reply can come on conn: SMB1's when its encryption is
// on, SMB2's when a request it holds went out sealed. Elsewhere a message
// that starts like one is no reply, and the dispatcher refuses it whole.
bool seals(smbXcli_conn *conn, bool smb1)
{
	if (smb1)
		return smb1cli_conn_encryption_on(conn);
	for (size_t i = conn->pending_begin; conn->pending != nullptr && i < conn->pending_end; i++) {
		kloop_req *r = conn->pending[i];
		if (r != nullptr && kloop_req_data(r, struct smbXcli_req_state)->smb2.should_encrypt)
			return true;
	}
	return false;
}

int judge(smbXcli_conn *conn, const uint8_t *buf, size_t nread)
{
	if (conn->smb1.read_braw_req != nullptr)
		return msg_answer; // a raw read's data has no header
	if (buf[0] != 0)
		return msg_idle;
	if (nread < 8)
		return msg_unknown;
	const uint8_t *p = buf + 4;
	bool sealed = (p[0] == 0xFD && p[1] == 'S' && p[2] == 'M' && p[3] == 'B') || (p[0] == 0xFF && p[1] == 'E');
	if (sealed && p[0] == 0xFF)
		return seals(conn, true) ? msg_sealed : msg_idle;
	if (sealed) {
		// Only a session of ours can have sealed a reply: a transform
		// naming another fails whole at the dispatcher.
		if (nread < 4 + SMB2_TF_SESSION_ID + 8)
			return msg_unknown;
		uint64_t sid = le64(p + SMB2_TF_SESSION_ID);
		return sid != 0 && session_by_smb2_id(conn, sid) != nullptr && seals(conn, false) ? msg_sealed : msg_idle;
	}
	if (p[0] == 0xFE && p[1] == 'S' && p[2] == 'M' && p[3] == 'B') {
		if (nread < 4 + SMB2_HDR_BODY)
			return msg_unknown;
		uint32_t flags = le32(p + SMB2_HDR_FLAGS);
		if ((flags & SMB2_HDR_FLAG_ASYNC) != 0 && le32(p + SMB2_HDR_STATUS) == NT_STATUS_V(NT_STATUS_PENDING))
			return msg_idle;
		return pending_by_smb2_mid(conn, le64(p + SMB2_HDR_MESSAGE_ID)) != nullptr ? msg_answer : msg_idle;
	}
	if (p[0] == 0xFF && p[1] == 'S' && p[2] == 'M' && p[3] == 'B') {
		if (nread < 4 + HDR_MID + 2)
			return msg_unknown;
		uint16_t mid = le16(p + HDR_MID);
		return mid != 0xFFFF && pending_by_smb1_mid(conn, mid) != nullptr ? msg_answer : msg_idle;
	}
	return msg_idle;
}

// What came of the message so far (buf, nread bytes) says of its server.
void note_verdict(smbXcli_conn *conn, int verdict)
{
	// Bytes a due look handed over came when the socket says, maybe long
	// before this read took them.
	int64_t at = conn->handed_below_mark ? data_came_ms(conn) : monotonic_ms();
	conn->handed_below_mark = false;
	if (verdict == msg_unknown) {
		conn->unjudged_ms = at;
		return;
	}
	conn->unjudged_ms = 0;
	if (verdict == msg_answer)
		conn_progress_at(conn, at);
	else if (verdict == msg_sealed)
		conn->sealed_ms = std::max(conn->sealed_ms, at);
	else
		conn->idle_ms = at;
}

// Bytes of the message came in.
void note_bytes(read_smb_state *state)
{
	smbXcli_conn *conn = state->conn;
	if (conn == nullptr)
		return;
	if (state->verdict == msg_unknown)
		state->verdict = judge(conn, state->buf, state->nread);
	note_verdict(conn, state->verdict);
}

constexpr int max_lowat = 256 * 1024;

// The largest mark the socket's receive buffer holds without the kernel
// enlarging it (and clamping the window); 0 when it does not say.
size_t lowat_room(int fd)
{
	int rcvbuf = 0;
	socklen_t len = sizeof(rcvbuf);
	if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0 || rcvbuf <= 0)
		return 0;
	return size_t(rcvbuf) / 4;
}

void set_lowat(read_smb_state *state, int lowat)
{
	if (lowat == state->lowat)
		return;
	if (setsockopt(state->fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat)) == 0)
		state->lowat = lowat;
}

void read_smb_cleanup(kloop_req *req, enum kloop_req_state)
{
	auto *state = kloop_req_data(req, struct read_smb_state);
	hpool_free(state->fde);
	state->fde = nullptr;
	if (state->lowat > 1)
		set_lowat(state, 1);
}

// One read of at most len bytes: > 0 bytes read, 0 nothing available now,
// -1 failed with *err. A read never waits, whatever mode the caller's
// descriptor is in.
ssize_t read_some(int fd, uint8_t *p, size_t len, int *err)
{
	ssize_t n = recv(fd, p, len, MSG_DONTWAIT);
	if (n == -1 && errno == ENOTSOCK)
		n = read(fd, p, len);
	if (n > 0)
		return n;
	if (n == 0) {
		*err = EPIPE;
		return -1;
	}
	if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
		return 0;
	*err = errno;
	return -1;
}

// Serves at most one message a turn, a keepalive included, and returns to
// the loop even while more is readable: a peer that never lets the socket
// run dry (a stream of keepalives) would otherwise keep every timer, and
// with it every request's time-out, from running.
void read_smb_handler(kloop_context *ev, kloop_fd *, uint16_t, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	auto *state = kloop_req_data(req, struct read_smb_state);
	int err = 0;
	for (;;) {
		if (state->buf == nullptr) {
			ssize_t n = read_some(state->fd, state->hdr + state->hdr_read, 4 - state->hdr_read, &err);
			if (n < 0) {
				kloop_req_error(req, uint64_t(err));
				return;
			}
			if (n == 0)
				break;
			state->hdr_read += size_t(n);
			// A message's first bytes: whose it is shows only further
			// on, but a keepalive (or what is no message) shows here.
			if (state->conn != nullptr)
				note_verdict(state->conn, state->hdr[0] == 0 ? msg_unknown : msg_idle);
			if (state->hdr_read < 4)
				continue;
			state->total = 4 + size_t(be24(state->hdr + 1));
			state->buf = static_cast<uint8_t *>(hpool_size(state, state->total));
			if (state->buf == nullptr) {
				kloop_req_error(req, ENOMEM);
				return;
			}
			memcpy(state->buf, state->hdr, 4);
			state->nread = 4;
			state->verdict = msg_unknown;
		}
		if (state->nread < state->total) {
			ssize_t n = read_some(state->fd, state->buf + state->nread, state->total - state->nread, &err);
			if (n < 0) {
				kloop_req_error(req, uint64_t(err));
				return;
			}
			if (n == 0)
				break;
			state->nread += size_t(n);
			note_bytes(state);
			// A short read took all the socket held: asking again would
			// only return EAGAIN, so wait for the loop's next wakeup.
			if (state->nread < state->total)
				break;
		}
		if (state->buf[0] == 0x85) {
			// A keepalive never reaches a dispatcher; the next message
			// waits for the next turn.
			hpool_free(state->buf);
			state->buf = nullptr;
			state->hdr_read = 0;
			break;
		}
		if (state->lowat > 1)
			set_lowat(state, 1);
		kloop_req_done(req);
		return;
	}
	size_t missing = state->buf != nullptr ? state->total - state->nread : 0;
	size_t mark = std::min(missing, size_t(max_lowat));
	if (mark > 4096)
		mark = std::min(mark, lowat_room(state->fd));
	// Bytes held below the mark are progress too: the connection's looks
	// hand them over at their pace (conn_read_look). Without memory for
	// the looks the read goes without a mark.
	if (mark > 4096 && state->conn != nullptr && !conn_watch(state->conn, ev))
		mark = 0;
	KORVI_BOUND(mark <= size_t(max_lowat));
	set_lowat(state, mark > 4096 ? int(mark) : 1);
}

// True when part of a PDU has been read: dropping the read now would leave
// the stream in the middle of a message.
bool read_smb_midway(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct read_smb_state);
	return kloop_req_is_in_progress(req) && state->hdr_read != 0;
}

} // namespace

korvi::smb::read_look korvi::smb::conn_read_look(smbXcli_conn *conn, bool hand_over) noexcept
{
	read_look out = {false, false, read_look::unknown};
	kloop_req *req = conn->read_smb_req;
	if (req == nullptr || !kloop_req_is_in_progress(req))
		return out;
	auto *state = kloop_req_data(req, struct read_smb_state);
	out.waits = state->lowat > 1;
	int queued = 0;
	if (ioctl(state->fd, SIOCINQ, &queued) != 0 || queued <= 0)
		return out;
	out.held = true;
	if (!out.waits) {
		// Readable, and the reader has not had its turn yet (a loop with
		// many connections serves one a turn): what came is judged from
		// the header it starts with, left in the socket for the reader.
		int verdict = state->verdict;
		if (state->buf == nullptr) {
			uint8_t head[4 + SMB2_HDR_BODY];
			memcpy(head, state->hdr, state->hdr_read);
			ssize_t n = recv(state->fd, head + state->hdr_read, sizeof(head) - state->hdr_read,
			                 MSG_PEEK | MSG_DONTWAIT);
			verdict = n > 0 ? judge(conn, head, state->hdr_read + size_t(n)) : msg_unknown;
		}
		out.verdict = verdict == msg_answer   ? read_look::answer
		              : verdict == msg_sealed ? read_look::sealed
		              : verdict == msg_idle   ? read_look::idle
		                                      : read_look::unknown;
		return out;
	}
	switch (state->verdict) {
	case msg_answer:
		out.verdict = read_look::answer;
		break;
	case msg_sealed:
		out.verdict = read_look::sealed;
		break;
	case msg_idle:
		out.verdict = read_look::idle;
		break;
	default:
		break;
	}
	// A lower mark makes the socket readable at once; the reader takes
	// what is there and sets the mark again.
	if (hand_over || out.verdict == read_look::unknown)
		set_lowat(state, 1);
	return out;
}

struct kloop_req *read_smb_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd) noexcept
{
	read_smb_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct read_smb_state);
	if (req == nullptr)
		return nullptr;
	state->fd = fd;
	state->lowat = 1;
	kloop_req_set_cleanup_fn(req, read_smb_cleanup);
	state->fde = kloop_add_fd(ev, state, fd, KLOOP_FD_READ, read_smb_handler, req);
	if (kloop_req_nomem(state->fde, req))
		return kloop_req_post(req, ev);
	return req;
}

ssize_t read_smb_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint8_t **pbuf, int *perrno) noexcept
{
	auto *state = kloop_req_data(req, struct read_smb_state);
	int err;
	if (kloop_req_is_unix_error(req, &err)) {
		*perrno = err;
		return -1;
	}
	*pbuf = static_cast<uint8_t *>(hpool_move(mem_ctx, &state->buf));
	return ssize_t(hpool_get_size(*pbuf));
}

// ---- the pending set ----

namespace {

smbXcli_req_state *pstate(kloop_req *req)
{
	return kloop_req_data(req, struct smbXcli_req_state);
}

size_t idx_bucket(const smbXcli_conn *conn, int table, uint64_t key)
{
	// Message ids and MIDs are handed out in sequence: the low bits spread
	// well, the high ones are folded in for odd servers.
	uint64_t h = key ^ (key >> 29);
	return size_t(table) * conn->pending_idx_size + size_t(h & (conn->pending_idx_size - 1));
}

uint64_t smb1_key(kloop_req *req)
{
	return smb1_mid_of(pstate(req));
}

uint64_t smb2_key(kloop_req *req)
{
	return le64(pstate(req)->smb2.hdr + SMB2_HDR_MESSAGE_ID);
}

int idx_table(const smbXcli_req_state *state)
{
	return state->by_smb1_mid ? 0 : 1;
}

// The key req is found by: its SMB1 MID or its SMB2 message id.
uint64_t own_key(kloop_req *req)
{
	return pstate(req)->by_smb1_mid ? smb1_key(req) : smb2_key(req);
}

// Appends req to its chain: chains keep submission order, so a lookup
// answers the oldest request with that key, as a walk would.
void idx_insert(smbXcli_conn *conn, kloop_req *req, uint64_t key)
{
	smbXcli_req_state *state = pstate(req);
	state->pending_key = key;
	state->pending_next = nullptr;
	kloop_req **link = &conn->pending_idx[idx_bucket(conn, idx_table(state), key)];
	while (*link != nullptr)
		link = &pstate(*link)->pending_next;
	*link = req;
}

void idx_remove(smbXcli_conn *conn, kloop_req *req)
{
	smbXcli_req_state *state = pstate(req);
	kloop_req **link = &conn->pending_idx[idx_bucket(conn, idx_table(state), state->pending_key)];
	while (*link != nullptr && *link != req)
		link = &pstate(*link)->pending_next;
	KORVI_ASSERT(*link == req);
	if (*link == req)
		*link = state->pending_next;
	state->pending_next = nullptr;
}

kloop_req *idx_find(smbXcli_conn *conn, int table, uint64_t key)
{
	if (conn->pending_idx == nullptr)
		return nullptr;
	for (kloop_req *r = conn->pending_idx[idx_bucket(conn, table, key)]; r != nullptr;
	     r = pstate(r)->pending_next) {
		if (pstate(r)->pending_key == key)
			return r;
	}
	return nullptr;
}

// Keeps at most one live request per bucket on average; rebuilding walks
// the set in submission order, so chains stay ordered.
bool idx_reserve(smbXcli_conn *conn, size_t live)
{
	if (live <= conn->pending_idx_size)
		return true;
	size_t size = conn->pending_idx_size == 0 ? 16 : conn->pending_idx_size;
	// live counts requests in memory: doubling stays far below the wrap
	KORVI_BOUND(live < SIZE_MAX / (4 * sizeof(kloop_req *)));
	while (size < live)
		size *= 2;
	KORVI_BOUND(size < SIZE_MAX / (2 * sizeof(kloop_req *)));
	auto **idx = hpool_zero_array(conn, kloop_req *, 2 * size);
	if (idx == nullptr)
		return false;
	hpool_free(conn->pending_idx);
	conn->pending_idx = idx;
	conn->pending_idx_size = size;
	for (size_t i = conn->pending_begin; i < conn->pending_end; i++) {
		kloop_req *r = conn->pending[i];
		if (r == nullptr)
			continue;
		idx_insert(conn, r, pstate(r)->pending_key);
	}
	return true;
}

// Room for one more at the end of the slot array: the live requests move to
// the front when at least half of the slots are holes, else it grows.
bool pending_reserve(smbXcli_conn *conn)
{
	if (conn->pending_end < conn->pending_capacity)
		return true;
	if (conn->pending != nullptr && conn->num_pending <= conn->pending_capacity / 2) {
		size_t out = 0;
		for (size_t i = conn->pending_begin; i < conn->pending_end; i++) {
			kloop_req *r = conn->pending[i];
			if (r == nullptr)
				continue;
			pstate(r)->pending_slot = out;
			conn->pending[out++] = r;
		}
		// Every live request had its slot: the count and the slots agree.
		KORVI_ASSERT(out == conn->num_pending);
		conn->pending_begin = 0;
		conn->pending_end = out;
		return true;
	}
	size_t cap = conn->pending_capacity == 0 ? 8 : conn->pending_capacity * 2;
	kloop_req **p;
	if (conn->pending == nullptr) {
		p = hpool_array(conn, kloop_req *, cap);
	} else {
		p = hpool_realloc_array(conn, conn->pending, kloop_req *, cap);
	}
	if (p == nullptr)
		return false;
	conn->pending = p;
	conn->pending_capacity = cap;
	return true;
}

// The connection falls idle: of the sealed-message spares a burst of
// requests left, the two largest stay for the next requests.
void sealed_trim(smbXcli_conn *conn)
{
	constexpr int keep = 2;
	for (;;) {
		int n = 0;
		uint8_t **smallest = nullptr;
		for (uint8_t *&spare : conn->smb2.sealed_spare) {
			if (spare == nullptr)
				continue;
			n++;
			if (smallest == nullptr || hpool_get_size(spare) < hpool_get_size(*smallest))
				smallest = &spare;
		}
		if (n <= keep)
			return;
		hpool_free(*smallest);
		*smallest = nullptr;
	}
}

// Takes req out of the pending set; req must be in it (asserted). The
// last request leaving frees the slot array and with it the outstanding
// read, its child: a caller that still expects replies must call
// conn_read_next after adding the next request.
void pending_remove(smbXcli_conn *conn, kloop_req *req)
{
	smbXcli_req_state *state = pstate(req);
	KORVI_ASSERT(state->pending_linked && conn->pending[state->pending_slot] == req);
	idx_remove(conn, req);
	state->pending_linked = false;
	if (conn->num_pending == 1) {
		sealed_trim(conn);
		// Freeing the array also ends the outstanding read, its child.
		hpool_free(conn->pending);
		conn->pending = nullptr;
		conn->num_pending = 0;
		conn->pending_capacity = 0;
		conn->pending_begin = conn->pending_end = 0;
		conn->read_smb_req = nullptr;
		conn->look_timer = nullptr;
		conn->send_waited = false;
		conn->outq_seen = 0;
		conn->sealed_ms = 0;
		conn->unjudged_ms = 0;
		return;
	}
	conn->pending[state->pending_slot] = nullptr;
	conn->num_pending--;
	while (conn->pending[conn->pending_begin] == nullptr)
		conn->pending_begin++;
	while (conn->pending[conn->pending_end - 1] == nullptr)
		conn->pending_end--;
}

// Whether req is in conn's pending set now (a request that left keeps a
// stale slot number, which this tells apart).
bool pending_linked(smbXcli_conn *conn, kloop_req *req)
{
	smbXcli_req_state *state = pstate(req);
	return conn != nullptr && state->pending_linked && state->pending_slot < conn->pending_end &&
	       conn->pending[state->pending_slot] == req;
}

// The members of the SMB2 compound led by the request with message id
// first_mid that still wait, but for `ending`: the compound was dropped
// before any of it went out, so no reply will ever come for them. They end
// now (callbacks deferred) with NT_STATUS_REQUEST_ABORTED and leave the
// pending set through their cleanup, which leaves the slot numbers of the
// others as they are.
void compound_abort(smbXcli_conn *conn, uint64_t first_mid, kloop_req *ending)
{
	for (size_t i = conn->pending_begin; conn->pending != nullptr && i < conn->pending_end; i++) {
		kloop_req *r = conn->pending[i];
		if (r == nullptr || r == ending)
			continue;
		smbXcli_req_state *s = pstate(r);
		bool member = s->smb2.in_compound ? s->smb2.compound_mid == first_mid
		                                  : s->smb2.heads_compound && smb2_key(r) == first_mid;
		if (!member)
			continue;
		KORVI_ASSERT(kloop_req_is_in_progress(r)); // a finished request left the set
		s->smb2.in_compound = false;
		kloop_req_defer_callback(r, s->ev);
		kloop_req_nterror(r, NT_STATUS_REQUEST_ABORTED);
	}
}

// Frees the write of req, a request that ends or is answered. True when
// the caller must end the connection (req and the write's owner are then
// marked write_cut: no success of theirs is believed): part of the PDU is
// on the wire and the rest now never will be, or the server `answered` a
// PDU it has not wholly read. A write still waiting in the queue has sent
// nothing and leaves the stream whole; the other members of its compound
// then end at once (compound_abort). A later member of a compound has no
// write of its own: the compound is its first member's write, which reads
// this member's header and body until it has gone out whole, so a member
// that ends before then drops that write the same way.
bool drop_write(kloop_req *req, bool answered)
{
	smbXcli_req_state *state = pstate(req);
	smbXcli_req_state *writer = state;
	if (state->smb2.in_compound) {
		state->smb2.in_compound = false;
		kloop_req *first = pending_by_smb2_mid(state->conn, state->smb2.compound_mid);
		if (first != nullptr)
			writer = pstate(first);
	}
	kloop_req *write = writer->write_req;
	if (write == nullptr)
		return false;
	writer->write_req = nullptr;
	bool unfinished = kloop_req_is_in_progress(write);
	bool cut = unfinished && (answered || korvi::async::writev_sent(write) != 0);
	hpool_free(write);
	writer->write_cut |= cut;
	state->write_cut |= cut;
	bool connected = smbXcli_conn_is_connected(state->conn);
	if (unfinished && !cut && connected && writer->smb2.heads_compound)
		compound_abort(state->conn, le64(writer->smb2.hdr + SMB2_HDR_MESSAGE_ID), req);
	return cut && connected;
}

// Where a pending request stands when its cleanup runs.
enum class req_end {
	// Its reply came: it has left the pending set, or stays in it for
	// the replies still to come under a fixed MID.
	answered,
	// Failed, timed out or freed while it waits in the pending set.
	abandoned,
	// Given up after it left the set (received or freed once answered,
	// or ended by the connection's end).
	gone,
};

req_end end_of(smbXcli_conn *conn, kloop_req *req, enum kloop_req_state req_state)
{
	if (req_state == KLOOP_REQ_IN_PROGRESS || req_state == KLOOP_REQ_DONE)
		return req_end::answered;
	return pending_linked(conn, req) ? req_end::abandoned : req_end::gone;
}

// The cleanup of a pending request, run when it finishes and again when
// it is received or freed (its state is whole both times). Whatever
// ended it, it drops a write still going out and ends what its dialect
// ends with it (an SMB1 chain). Abandoned, it also leaves the pending set
// and keeps one read outstanding for the requests left. It ends the
// connection when the stream is left inside a message: the request's PDU
// half sent, or its reply half read with no one else waiting, or its
// dialect's next message still to come (a raw read's data).
void req_cleanup(kloop_req *req, enum kloop_req_state req_state)
{
	auto *state = kloop_req_data(req, struct smbXcli_req_state);
	smbXcli_conn *conn = state->conn;
	req_end end = end_of(conn, req, req_state);
	bool broken = state->dialect->end(req, end != req_end::answered);
	broken |= drop_write(req, false);
	NTSTATUS why = req_state == KLOOP_REQ_TIMED_OUT ? NT_STATUS_IO_TIMEOUT : NT_STATUS_CONNECTION_ABORTED;
	switch (end) {
	case req_end::answered:
		if (broken)
			smbXcli_conn_disconnect(conn, NT_STATUS_CONNECTION_ABORTED);
		return;
	case req_end::gone:
		kloop_req_set_cleanup_fn(req, nullptr);
		if (broken)
			smbXcli_conn_disconnect(conn, why);
		return;
	case req_end::abandoned:
		break;
	}
	// Out of the pending set, so that nothing ever matches a reply against
	// a finished request.
	kloop_req_set_cleanup_fn(req, nullptr);
	if (conn->num_pending == 1 && conn->read_smb_req != nullptr && read_smb_midway(conn->read_smb_req))
		broken = true;
	broken |= state->dialect->leave(req);
	pending_remove(conn, req);
	if (broken) {
		smbXcli_conn_disconnect(conn, why);
		return;
	}
	conn_read_next(conn);
}

// The cancel function of a pending request: asks the server to cancel it
// in its dialect. False when there is no connection or no dialect yet;
// the request goes on either way until answered or timed out.
bool req_cancel(kloop_req *req)
{
	auto *state = kloop_req_data(req, struct smbXcli_req_state);
	smbXcli_conn *conn = state->conn;
	if (!smbXcli_conn_is_connected(conn) || conn->protocol == PROTOCOL_NONE)
		return false;
	return state->dialect->cancel(req);
}

// Keeps one read outstanding while requests wait: starts it (as a child of
// the pending array, so that it goes with the last request) when none is,
// and ends a connection whose message ids are spent once nothing waits.
// False only when out of memory; the caller then disconnects.
bool conn_read_next(smbXcli_conn *conn)
{
	if (conn->read_smb_req != nullptr)
		return true;
	if (conn->num_pending == 0) {
		if (conn->smb2.mid == UINT64_MAX)
			smbXcli_conn_disconnect(conn, NT_STATUS_CONNECTION_ABORTED);
		return true;
	}
	auto *first = kloop_req_data(pending_first(conn), struct smbXcli_req_state);
	conn->read_smb_req = read_smb_send(conn->pending, first->ev, conn->sock_fd);
	if (conn->read_smb_req == nullptr)
		return false;
	kloop_req_data(conn->read_smb_req, struct read_smb_state)->conn = conn;
	kloop_req_set_callback(conn->read_smb_req, conn_received, conn);
	return true;
}

// The outstanding read ended: hands the PDU (on a frame freed after the
// call) to the dialect's dispatcher and acts on its verdict: read on, stop
// (nothing waits) or disconnect with the status. A failed read ends the
// connection with the socket's error.
void conn_received(kloop_req *subreq)
{
	auto *conn = static_cast<smbXcli_conn *>(kloop_req_callback_data_void(subreq));
	KORVI_ASSERT(subreq == conn->read_smb_req); // the one read is the only one with this callback
	if (subreq != conn->read_smb_req) {
		DEBUG(1, ("Internal error: cli_smb_received called with unexpected subreq\n"));
		smbXcli_conn_disconnect(conn, NT_STATUS_INTERNAL_ERROR);
		hpool_free(subreq);
		return;
	}
	conn->read_smb_req = nullptr;
	// Whose a sealed message is, the dispatcher now tells; the time its
	// bytes came stands, whatever it turns out to be (a reply counts again
	// as it is matched).
	if (conn->sealed_ms != 0)
		conn_progress_at(conn, conn->sealed_ms);
	conn->sealed_ms = 0;
	HPOOL_CTX *frame = hpool_new(nullptr);
	if (frame == nullptr) {
		hpool_free(subreq);
		smbXcli_conn_disconnect(conn, NT_STATUS_NO_MEMORY);
		return;
	}
	uint8_t *inbuf = nullptr;
	int err = 0;
	ssize_t received = read_smb_recv(subreq, frame, &inbuf, &err);
	hpool_free(subreq);
	if (received == -1) {
		hpool_free(frame);
		smbXcli_conn_disconnect(conn, socket_lost(err));
		return;
	}
	NTSTATUS status = conn->dispatch_incoming != nullptr ? conn->dispatch_incoming(conn, frame, inbuf)
	                                                     : NT_STATUS_INVALID_NETWORK_RESPONSE;
	hpool_free(frame);
	if (NT_STATUS_IS_OK(status))
		return;
	if (NT_STATUS_EQUAL(status, NT_STATUS_RETRY)) {
		if (!conn_read_next(conn))
			smbXcli_conn_disconnect(conn, NT_STATUS_NO_MEMORY);
		return;
	}
	smbXcli_conn_disconnect(conn, status);
}

} // namespace

kloop_req *korvi::smb::pending_first(smbXcli_conn *conn)
{
	return conn->num_pending != 0 ? conn->pending[conn->pending_begin] : nullptr;
}

kloop_req *korvi::smb::pending_by_smb1_mid(smbXcli_conn *conn, uint16_t mid)
{
	return idx_find(conn, 0, mid);
}

kloop_req *korvi::smb::pending_by_smb2_mid(smbXcli_conn *conn, uint64_t message_id)
{
	return idx_find(conn, 1, message_id);
}

void korvi::smb::pending_rekey_smb1(kloop_req *req)
{
	smbXcli_req_state *state = pstate(req);
	smbXcli_conn *conn = state->conn;
	if (!pending_linked(conn, req) || !state->by_smb1_mid)
		return;
	idx_remove(conn, req);
	idx_insert(conn, req, own_key(req));
}

void korvi::smb::pending_rekey_smb2(kloop_req *req)
{
	smbXcli_req_state *state = pstate(req);
	smbXcli_conn *conn = state->conn;
	if (!state->by_smb1_mid)
		return;
	if (!pending_linked(conn, req)) {
		state->by_smb1_mid = false;
		return;
	}
	idx_remove(conn, req);
	state->by_smb1_mid = false;
	idx_insert(conn, req, own_key(req));
}

bool smbXcli_req_set_pending(struct kloop_req *req) noexcept
{
	auto *state = kloop_req_data(req, struct smbXcli_req_state);
	smbXcli_conn *conn = state->conn;
	if (!smbXcli_conn_is_connected(conn))
		return false;
	if (!pending_linked(conn, req)) {
		if (!idx_reserve(conn, conn->num_pending + 1) || !pending_reserve(conn))
			return false;
		state->pending_slot = conn->pending_end;
		state->pending_linked = true;
		conn->pending[conn->pending_end++] = req;
		conn->num_pending++;
		idx_insert(conn, req, own_key(req));
	}
	kloop_req_set_cleanup_fn(req, req_cleanup);
	kloop_req_set_cancel_fn(req, req_cancel);
	if (!conn_read_next(conn) || (state->write_req != nullptr && !conn_watch(conn, state->ev))) {
		smbXcli_req_unset_pending(req);
		smbXcli_conn_disconnect(conn, NT_STATUS_NO_MEMORY);
		return false;
	}
	return true;
}

namespace {

// Takes req out of the pending set (a request with a fixed SMB1 MID
// stays in it: more replies are to come) and frees its write; `answered`:
// a reply matched it (drop_write says what that means while the write is
// still going out). May end the connection, which ends every other
// request; req itself is never ended here.
void unset_pending(kloop_req *req, bool answered)
{
	auto *state = kloop_req_data(req, struct smbXcli_req_state);
	smbXcli_conn *conn = state->conn;
	bool cut = drop_write(req, answered);
	if (state->smb1.fixed_mid == 0) {
		kloop_req_set_cleanup_fn(req, nullptr);
		if (pending_linked(conn, req))
			pending_remove(conn, req);
	}
	KORVI_ASSERT(state->write_req == nullptr);
	// Answered (or dropped) while its PDU was still going out: the rest
	// of that PDU will never follow, so whatever is sent next would be
	// read as part of it. A server that answers a PDU it has not read at
	// all is no more to be believed.
	if (cut)
		smbXcli_conn_disconnect(conn, NT_STATUS_CONNECTION_ABORTED);
}

} // namespace

void smbXcli_req_unset_pending(struct kloop_req *req) noexcept
{
	unset_pending(req, false);
}

void korvi::smb::req_answered(kloop_req *req)
{
	unset_pending(req, true);
}

bool korvi::smb::conn_drop_write(kloop_req *req)
{
	return drop_write(req, false);
}

// Stops the queue, closes the socket and takes every pending request out
// of the set, an SMB1 chain with all its members; with a status other than
// NT_STATUS_OK each of them ends with it (callbacks deferred). Safe to run
// again and from inside a request's cleanup, once that request has left
// the set.
void smbXcli_conn_disconnect(struct smbXcli_conn *conn, NTSTATUS status) noexcept
{
	if (conn == nullptr)
		return;
	kloop_queue_stop(conn->outgoing);
	int fd = conn->sock_fd;
	conn->sock_fd = -1;
	if (conn->num_pending != 0)
		session_increment_all_channel_sequences(conn);
	if (conn->suicide_req != nullptr) {
		kloop_req *r = conn->suicide_req;
		conn->suicide_req = nullptr;
		// The request may outlive the connection: it forgets it here.
		suicide_forget_conn(r);
		if (!NT_STATUS_IS_OK(status))
			kloop_req_nterror(r, status);
	}
	while (conn->num_pending != 0) {
		kloop_req *req = pending_first(conn);
		// A request left in progress (status OK) may outlive the
		// connection; cancelling it must not reach for it.
		kloop_req_set_cancel_fn(req, nullptr);
		pstate(req)->dialect->disconnect(req, status);
	}
	if (fd != -1)
		close(fd);
}

// ---- writing ----

namespace {

// A request's write ended: the sealed buffer goes back to the connection;
// a failed write ends the connection (what the server got of the PDU is
// unknown); a one-way request is done once written.
void conn_write_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smbXcli_req_state);
	state->write_req = nullptr;
	int err;
	ssize_t n = writev_recv(subreq, &err);
	hpool_free(subreq);
	// Sent (or never to be): the sealed copy serves the next request.
	conn_sealed_give_back(state->conn, &state->smb2.sealed);
	if (n == -1) {
		smbXcli_conn_disconnect(state->conn, socket_lost(err));
		return;
	}
	state->conn->sent_done += uint64_t(n);
	if (state->one_way) {
		state->inbuf = nullptr;
		kloop_req_done(req);
	}
}

} // namespace

bool korvi::smb::conn_start_write(smbXcli_conn *conn, kloop_req *req, struct iovec *iov, int count,
                                  korvi::async::writev_prepare_fn prepare, void *prepare_data)
{
	auto *state = kloop_req_data(req, struct smbXcli_req_state);
	if (!conn_watch(conn, state->ev))
		return false;
	kloop_req *subreq = korvi::async::writev_prepared_send(state, state->ev, conn->outgoing, conn->sock_fd, false,
	                                                       iov, count, prepare, prepare_data);
	if (subreq == nullptr)
		return false;
	kloop_req_set_callback(subreq, conn_write_done, req);
	state->write_req = subreq;
	return true;
}

uint8_t *korvi::smb::conn_sealed_borrow(smbXcli_conn *conn, HPOOL_CTX *owner, size_t len)
{
	// The smallest spare that holds the message.
	uint8_t **best = nullptr;
	for (uint8_t *&spare : conn->smb2.sealed_spare) {
		if (spare != nullptr && hpool_get_size(spare) >= len &&
		    (best == nullptr || hpool_get_size(spare) < hpool_get_size(*best)))
			best = &spare;
	}
	if (best != nullptr)
		return static_cast<uint8_t *>(hpool_move(owner, best));
	return static_cast<uint8_t *>(hpool_size(owner, len));
}

void korvi::smb::conn_sealed_give_back(smbXcli_conn *conn, uint8_t **buf)
{
	if (*buf == nullptr)
		return;
	// An empty slot takes it, else the slot of a smaller buffer: the spares
	// tend towards the largest messages, which cost most to allocate.
	uint8_t **slot = nullptr;
	for (uint8_t *&spare : conn->smb2.sealed_spare) {
		if (spare == nullptr) {
			slot = &spare;
			break;
		}
		if (hpool_get_size(spare) < hpool_get_size(*buf) &&
		    (slot == nullptr || hpool_get_size(spare) < hpool_get_size(*slot)))
			slot = &spare;
	}
	if (slot == nullptr) {
		hpool_free(*buf);
		*buf = nullptr;
		return;
	}
	hpool_free(*slot);
	*slot = static_cast<uint8_t *>(hpool_move(conn, buf));
}

bool korvi::smb::conn_is_smb1(const smbXcli_conn *conn)
{
	return conn->protocol != PROTOCOL_NONE && conn->protocol < PROTOCOL_SMB2_02;
}

void korvi::smb::conn_set_break_hook(smbXcli_conn *conn, smbXcli_break_fn fn, void *private_data)
{
	conn->smb2.break_fn = fn;
	conn->smb2.break_private = private_data;
}

// ---- the test message ----

namespace {

struct smbXcli_conn_korvi_suicide_state {
	// unwatched: the connection's end forgets it (suicide_forget_conn)
	smbXcli_conn *conn;
	struct iovec iov;
	uint8_t buf[9];
	kloop_req *write_req;
};

void suicide_cleanup(kloop_req *req, enum kloop_req_state)
{
	auto *state = kloop_req_data(req, struct smbXcli_conn_korvi_suicide_state);
	hpool_free(state->write_req);
	state->write_req = nullptr;
	if (state->conn != nullptr && state->conn->suicide_req == req)
		state->conn->suicide_req = nullptr;
}

void suicide_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smbXcli_conn_korvi_suicide_state);
	state->write_req = nullptr;
	int err;
	ssize_t n = writev_recv(subreq, &err);
	hpool_free(subreq);
	if (n == -1) {
		// The disconnect ends this request too, unless the connection
		// went (or let it go) first.
		if (state->conn != nullptr && state->conn->suicide_req == req)
			smbXcli_conn_disconnect(state->conn, socket_lost(err));
		else
			kloop_req_nterror(req, socket_lost(err));
		return;
	}
	kloop_req_done(req);
}

} // namespace

void korvi::smb::suicide_forget_conn(kloop_req *req)
{
	kloop_req_data(req, struct smbXcli_conn_korvi_suicide_state)->conn = nullptr;
}

struct kloop_req *smbXcli_conn_korvi_suicide_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                  struct smbXcli_conn *conn, uint8_t exitcode) noexcept
{
	smbXcli_conn_korvi_suicide_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct smbXcli_conn_korvi_suicide_state);
	if (req == nullptr)
		return nullptr;
	state->conn = conn;
	static const uint8_t msg[8] = {0, 0, 0, 5, 'e', 'x', 'i', 't'};
	memcpy(state->buf, msg, 8);
	state->buf[8] = exitcode;
	if (conn->suicide_req != nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (!smbXcli_conn_is_connected(conn)) {
		return nterror_posted(req, ev, NT_STATUS_CONNECTION_DISCONNECTED, __location__);
	}
	state->iov.iov_base = state->buf;
	state->iov.iov_len = sizeof(state->buf);
	kloop_req *subreq = writev_send(state, ev, conn->outgoing, conn->sock_fd, false, &state->iov, 1);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, suicide_done, req);
	state->write_req = subreq;
	kloop_req_defer_callback(req, ev);
	kloop_req_set_cleanup_fn(req, suicide_cleanup);
	conn->suicide_req = req;
	return req;
}

NTSTATUS smbXcli_conn_korvi_suicide_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS smbXcli_conn_korvi_suicide(struct smbXcli_conn *conn, uint8_t exitcode) noexcept
{
	return run_blocking(
	        conn, NT_STATUS_INVALID_PARAMETER_MIX,
	        [&](HPOOL_CTX *mem_ctx, kloop_context *ev) {
		        return smbXcli_conn_korvi_suicide_send(mem_ctx, ev, conn, exitcode);
	        },
	        smbXcli_conn_korvi_suicide_recv);
}

// ---- requests and the sessions and tree connections they name ----

namespace {

void session_unlink(smbXcli_req_state *st)
{
	if (st->session_prev != nullptr)
		st->session_prev->session_next = st->session_next;
	else
		st->session->reqs = st->session_next;
	if (st->session_next != nullptr)
		st->session_next->session_prev = st->session_prev;
	st->session_prev = st->session_next = nullptr;
}

void tcon_unlink(smbXcli_req_state *st)
{
	if (st->tcon_prev != nullptr)
		st->tcon_prev->tcon_next = st->tcon_next;
	else
		st->tcon->reqs = st->tcon_next;
	if (st->tcon_next != nullptr)
		st->tcon_next->tcon_prev = st->tcon_prev;
	st->tcon_prev = st->tcon_next = nullptr;
}

int req_state_destructor(smbXcli_req_state *st)
{
	if (st->session != nullptr)
		session_unlink(st);
	if (st->tcon != nullptr)
		tcon_unlink(st);
	return 0;
}

} // namespace

bool korvi::smb::req_watch(kloop_req *req, smbXcli_req_state *state)
{
	state->req = req;
	if (state->session != nullptr) {
		state->session_next = state->session->reqs;
		if (state->session_next != nullptr)
			state->session_next->session_prev = state;
		state->session->reqs = state;
	}
	if (state->tcon != nullptr) {
		state->tcon_next = state->tcon->reqs;
		if (state->tcon_next != nullptr)
			state->tcon_next->tcon_prev = state;
		state->tcon->reqs = state;
	}
	hpool_set_destructor(state, req_state_destructor);
	return true;
}

void korvi::smb::session_forget_reqs(smbXcli_session *session)
{
	while (session->reqs != nullptr) {
		smbXcli_req_state *st = session->reqs;
		session_unlink(st);
		st->session = nullptr;
		st->session_gone = true;
	}
}

void korvi::smb::tcon_forget_reqs(smbXcli_tcon *tcon)
{
	while (tcon->reqs != nullptr) {
		smbXcli_req_state *st = tcon->reqs;
		tcon_unlink(st);
		// Only its id was taken from it, into the header, which is all
		// a cancel or a later part needs: the request goes on.
		st->tcon = nullptr;
	}
}

smbXcli_tcon *korvi::smb::req_tcon(kloop_req *req)
{
	return kloop_req_data(req, struct smbXcli_req_state)->tcon;
}
