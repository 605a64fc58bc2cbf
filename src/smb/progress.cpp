// How long a request may wait: its time-out bounds the server's silence,
// not its work. A request ends with its time-out once the server has
// made no progress on its connection for that long: no bytes of a reply
// to a request it holds came in (nor of a message too short yet to tell
// whose it is), and the peer acknowledged none of what we sent. A call's
// bound works alike over every request the call sends on this thread.
#include "smb/internal.h"

#include <korvi/kloop.h>
#include <korvi/util_time.h>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>

#include <algorithm>
#include <atomic>

namespace {

// The running call of this thread: its bound and its last progress.
struct call_bound_state {
	uint64_t gen;
	int64_t start_ms;
	int64_t progress_ms;
	uint32_t timeout_ms;
};
thread_local call_bound_state call = {};
thread_local uint64_t call_gens = 0;

// How often a connection with a write under way, or a read waiting for
// its receive mark, looks how far it has got: the error with which a stop
// of the server is seen, at most.
constexpr int64_t look_tick_ms = 50;

smbXcli_req_state *rstate(kloop_req *req)
{
	return kloop_req_data(req, struct smbXcli_req_state);
}

// When req's silence ends, or INT64_MAX when nothing bounds it.
int64_t silence_end(const smbXcli_req_state *s)
{
	int64_t end = INT64_MAX;
	int64_t tentative = 0;
	if (const smbXcli_conn *c = s->conn; c != nullptr) {
		tentative = c->sealed_ms;
		if (c->unjudged_ms != 0 && c->idle_ms < std::max(s->silence_from_ms, c->progress_ms))
			tentative = std::max(tentative, c->unjudged_ms);
	}
	if (s->silence_ms != 0) {
		end = std::max(korvi::smb::conn_silence_end(s->conn, s->silence_from_ms, s->silence_ms),
		               tentative + int64_t(s->silence_ms));
	}
	if (s->call_gen != 0 && s->call_gen == call.gen) {
		int64_t last = std::max({call.start_ms, call.progress_ms, tentative});
		end = std::min(end, last + int64_t(call.timeout_ms));
	}
	return end;
}

bool arm(kloop_req *req, smbXcli_req_state *s, int64_t end);
bool look_when_due(smbXcli_conn *conn, kloop_context *ev);

void silence_due(kloop_context *, kloop_timer *, struct timeval, void *private_data)
{
	auto *req = hpool_get_type_abort(private_data, struct kloop_req);
	smbXcli_req_state *s = rstate(req);
	s->silence_timer = nullptr; // the loop frees the running timer
	if (!kloop_req_is_in_progress(req))
		return;
	int64_t end = silence_end(s);
	if (end == INT64_MAX)
		return;
	int64_t now = korvi::smb::monotonic_ms();
	if (end > now) {
		arm(req, s, end);
		return;
	}
	// Silence is decided here, from what moved since the connection last
	// looked; while nothing moves, nothing is looked at before.
	if (s->conn != nullptr && s->conn->sock_fd != -1 && !s->due_looked) {
		bool reader_tells = look_when_due(s->conn, s->ev);
		if (!kloop_req_is_in_progress(req))
			return; // the connection ended under the look
		end = silence_end(s);
		if (end > now) {
			arm(req, s, end);
			return;
		}
		if (reader_tells) {
			// Bytes held below the receive mark, of a message the reader
			// has not judged yet: it takes them at the next turn, and the
			// silence is decided once more after.
			if (arm(req, s, now + look_tick_ms))
				s->due_looked = true;
			return;
		}
	}
	// The request's own timer ends it, so that it ends as timed out; the
	// connection remembers that its server went silent for a whole
	// time-out, so that nothing more waits for it (libsmb drops it).
	if (s->conn != nullptr)
		s->conn->request_timed_out = true;
	kloop_req_set_endtime(req, s->ev, timeval_current());
}

bool arm(kloop_req *req, smbXcli_req_state *s, int64_t end)
{
	hpool_free(s->silence_timer);
	int64_t wait = std::max<int64_t>(end - korvi::smb::monotonic_ms(), 0);
	s->due_looked = false;
	s->silence_timer =
	        kloop_add_timer(s->ev, s, timeval_current_ofs_msec(uint32_t(std::clamp<int64_t>(wait, 0, UINT32_MAX))),
	                        silence_due, req);
	if (s->silence_timer == nullptr) {
		kloop_req_oom(req);
		return false;
	}
	return true;
}

void looks_due(kloop_context *ev, kloop_timer *, struct timeval, void *private_data);

bool arm_looks(smbXcli_conn *conn, kloop_context *ev)
{
	conn->look_timer = kloop_add_timer(ev, conn->pending, timeval_current_ofs_msec(uint32_t(look_tick_ms)),
	                                   looks_due, conn);
	return conn->look_timer != nullptr;
}

// What the connection's TCP says of the peer: the bytes it acknowledged,
// the receive window it last advertised (0 where the kernel does not give
// it), and how long ago the last acknowledgement and the last data came;
// false where the socket says nothing (not TCP).
struct peer_state {
	uint64_t acked;
	uint32_t window;
	uint32_t since_ack_ms;
	uint32_t since_data_ms;
};

bool peer_counts(int fd, peer_state *p)
{
	struct tcp_info info = {};
	socklen_t len = sizeof(info);
	if (fd == -1 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
	    len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
		return false;
	p->acked = info.tcpi_bytes_acked;
	p->window = len >= offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd) ? info.tcpi_snd_wnd : 0;
	p->since_ack_ms = info.tcpi_last_ack_recv;
	p->since_data_ms = info.tcpi_last_data_recv;
	return true;
}

// One look at conn's writes (see looks_due); when_due: the look a request's
// time-out makes when it falls due. Tells whether the socket is TCP, and
// what the queue holds and whether a write is under way.
struct write_look {
	bool told;
	bool writing;
	// A write has put part of its bytes in the socket and waits for room
	// for the rest; one that waits for its turn in the loop has sent
	// nothing, and the peer's side tells nothing of it.
	bool moving;
	int outq;
};

write_look look_at_writes(smbXcli_conn *conn, bool when_due)
{
	korvi::smb::conn_looks_made++;
	int64_t now = korvi::smb::monotonic_ms();
	uint64_t total = conn->sent_done;
	bool writing = false;
	bool moving = false;
	for (size_t i = conn->pending_begin; conn->pending != nullptr && i < conn->pending_end; i++) {
		kloop_req *r = conn->pending[i];
		if (r == nullptr)
			continue;
		kloop_req *w = rstate(r)->write_req;
		if (w != nullptr && kloop_req_is_in_progress(w)) {
			size_t sent = korvi::async::writev_sent(w);
			total += sent;
			writing = true;
			moving |= sent > 0;
		}
	}
	// What the queue holds that the peer has not taken yet.
	int outq = 0;
	if (conn->sock_fd == -1 || ioctl(conn->sock_fd, SIOCOUTQ, &outq) != 0 || outq < 0)
		outq = 0;
	peer_state peer = {};
	bool told = peer_counts(conn->sock_fd, &peer);
	if (!told)
		peer.acked = total > uint64_t(outq) ? total - uint64_t(outq) : 0;
	bool taken = peer.acked > conn->acked_seen && (told || conn->outq_seen > 0);
	bool reopened = told && peer.window > conn->window_seen;
	if (when_due && told && (taken || reopened)) {
		// The peer moved at some time since the last look: at its last
		// acknowledgement, unless data came after that, whose segments
		// carry acknowledgements too; then no later than the last look
		// is known.
		if (peer.since_ack_ms < peer.since_data_ms)
			korvi::smb::conn_progress_at(conn, now - int64_t(peer.since_ack_ms));
		else
			korvi::smb::conn_progress_at(conn, conn->looked_ms);
	} else if ((conn->send_waited && total > conn->sent_seen) || taken || reopened) {
		korvi::smb::conn_progress(conn);
	}
	conn->sent_seen = total;
	conn->acked_seen = peer.acked;
	conn->window_seen = peer.window;
	conn->outq_seen = outq;
	conn->send_waited = writing;
	conn->looked_ms = now;
	return {told, writing, moving, outq};
}

// A request's time-out fell due on conn: what moved since the last look
// is the server's progress, at the time the socket says it moved. Bytes
// waiting below the reader's receive mark are the reply's, at the time the
// last of them came; true when the reader must take them first to tell
// whose they are.
bool look_when_due(smbXcli_conn *conn, kloop_context *ev)
{
	write_look w = look_at_writes(conn, true);
	// Bytes in flight: the looks go on from here.
	if ((w.moving || w.outq > 0) && !korvi::smb::conn_watch(conn, ev))
		smbXcli_conn_disconnect(conn, NT_STATUS_NO_MEMORY);
	korvi::smb::read_look r = korvi::smb::conn_read_look(conn, !w.told);
	if (!r.held)
		return false;
	if (!w.told || r.verdict == korvi::smb::read_look::unknown) {
		conn->handed_below_mark = w.told;
		return true;
	}
	peer_state peer = {};
	int64_t at = peer_counts(conn->sock_fd, &peer) ? korvi::smb::monotonic_ms() - int64_t(peer.since_data_ms)
	                                               : korvi::smb::monotonic_ms();
	if (r.verdict == korvi::smb::read_look::answer)
		korvi::smb::conn_progress_at(conn, at);
	else if (r.verdict == korvi::smb::read_look::sealed)
		conn->sealed_ms = std::max(conn->sealed_ms, at);
	return false;
}

// Bytes the peer acknowledged since the last look are the server taking
// what we sent: progress, whether they waited in the socket's queue or
// left it between two looks. So is a window the peer reopened: its kernel
// does that only as the server reads what it holds, which after a request
// went out whole is the one sign of a slow reader until the reply. A
// stopped server's kernel acknowledges a receive window's worth and then
// keeps the window shut, so a large write to one ends at the time-out after
// that window fills; a reader is silent between two window updates, and
// while it works through what it buffered itself (see the README's
// Throughput section). Without the peer's counts, the queue tells: what
// left it while it held bytes was taken; and bytes the socket took while a
// write had to wait for it are the server reading. What the socket takes
// at once into an empty buffer says nothing of a server that may have
// stopped.
//
// The looks go on only while bytes we sent wait to be taken: in the
// socket's queue, or a write's that had part of them taken. A write that
// waits for its turn in the loop has nothing of the peer's to show (with
// many connections on one loop, looks at those would take every turn and
// keep the writes from going out). Once the peer holds them all, what
// moves next (a window reopened, reply bytes held
// below the reader's mark) is looked at when a time-out falls due, from
// the times the socket keeps: a connection that waits costs nothing until
// then, however many wait beside it. A socket that keeps no times (not
// TCP) is looked at every tick while anything may move, and its reader is
// handed the bytes below its mark.
void looks_due(kloop_context *ev, kloop_timer *, struct timeval, void *private_data)
{
	auto *conn = static_cast<smbXcli_conn *>(private_data);
	conn->look_timer = nullptr;
	write_look w = look_at_writes(conn, false);
	bool reading = false;
	if (!w.told)
		reading = korvi::smb::conn_read_look(conn, true).waits;
	// Without memory for the next look the server's work would go unseen,
	// and the requests would time out while it reads and answers.
	bool more = w.told ? w.moving || w.outq > 0 : w.writing || w.outq > 0 || reading;
	if (more && conn->pending != nullptr && !arm_looks(conn, ev))
		smbXcli_conn_disconnect(conn, NT_STATUS_NO_MEMORY);
}

} // namespace

int64_t korvi::smb::data_came_ms(smbXcli_conn *conn) noexcept
{
	peer_state peer = {};
	int64_t now = monotonic_ms();
	return peer_counts(conn->sock_fd, &peer) ? now - int64_t(peer.since_data_ms) : now;
}

int64_t korvi::smb::monotonic_ms() noexcept
{
	struct timespec ts = {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void korvi::smb::conn_progress(smbXcli_conn *conn) noexcept
{
	conn_progress_at(conn, monotonic_ms());
}

void korvi::smb::conn_progress_at(smbXcli_conn *conn, int64_t at_ms) noexcept
{
	conn->progress_ms = std::max(conn->progress_ms, at_ms);
	if (call.gen != 0)
		call.progress_ms = std::max(call.progress_ms, at_ms);
}

std::atomic<uint64_t> korvi::smb::conn_looks_made{0};

int64_t korvi::smb::conn_silence_end(const smbXcli_conn *conn, int64_t from_ms, uint32_t timeout_ms) noexcept
{
	return std::max(from_ms, conn != nullptr ? conn->progress_ms : 0) + int64_t(timeout_ms);
}

bool korvi::smb::req_bound_silence(kloop_req *req, uint32_t timeout_ms) noexcept
{
	smbXcli_req_state *s = rstate(req);
	s->silence_ms = timeout_ms;
	s->silence_from_ms = monotonic_ms();
	s->call_gen = call.gen;
	int64_t end = silence_end(s);
	if (end == INT64_MAX)
		return true;
	return arm(req, s, end);
}

bool korvi::smb::conn_watch(smbXcli_conn *conn, kloop_context *ev) noexcept
{
	if (conn->pending == nullptr || conn->look_timer != nullptr)
		return true;
	return arm_looks(conn, ev);
}

bool korvi::smb::call_bound_begin(uint32_t timeout_ms) noexcept
{
	if (call.gen != 0 || timeout_ms == 0)
		return false;
	call.gen = ++call_gens;
	call.start_ms = monotonic_ms();
	call.progress_ms = 0;
	call.timeout_ms = timeout_ms;
	return true;
}

void korvi::smb::call_bound_end() noexcept
{
	call = {};
}

bool korvi::smb::call_bound_running() noexcept
{
	return call.gen != 0;
}

int64_t korvi::smb::call_bound_left_ms() noexcept
{
	if (call.gen == 0)
		return INT64_MAX;
	return std::max(call.start_ms, call.progress_ms) + int64_t(call.timeout_ms) - monotonic_ms();
}
