// How long a request may wait: its time-out bounds the server's silence,
// not its work. A request ends with its time-out once the server has
// made no progress on its connection for that long: no bytes of a reply
// to a request it holds came in, and the socket took no bytes of a
// request it had to wait to take. A call's bound works alike over every
// request the call sends on this thread.
#include "smb/internal.h"

#include <korvi/kloop.h>
#include <korvi/util_time.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>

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

// How often a connection with a write under way asks how far it has got:
// the error with which a stop of the server is seen, at most.
constexpr int64_t send_tick_ms = 50;

smbXcli_req_state *rstate(kloop_req *req)
{
	return kloop_req_data(req, struct smbXcli_req_state);
}

// When req's silence ends, or INT64_MAX when nothing bounds it.
int64_t silence_end(const smbXcli_req_state *s)
{
	int64_t end = INT64_MAX;
	int64_t tentative = s->conn != nullptr ? s->conn->sealed_ms : 0;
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
	if (end > korvi::smb::monotonic_ms()) {
		arm(req, s, end);
		return;
	}
	// The request's own timer ends it, so that it ends as timed out.
	kloop_req_set_endtime(req, s->ev, timeval_current());
}

bool arm(kloop_req *req, smbXcli_req_state *s, int64_t end)
{
	hpool_free(s->silence_timer);
	int64_t wait = std::max<int64_t>(end - korvi::smb::monotonic_ms(), 0);
	s->silence_timer =
	        kloop_add_timer(s->ev, s, timeval_current_ofs_msec(uint32_t(std::min<int64_t>(wait, UINT32_MAX))),
	                        silence_due, req);
	if (s->silence_timer == nullptr) {
		kloop_req_oom(req);
		return false;
	}
	return true;
}

void sends_due(kloop_context *, kloop_timer *, struct timeval, void *private_data);

bool arm_sends(smbXcli_conn *conn, kloop_context *ev)
{
	conn->send_timer = kloop_add_timer(ev, conn->pending, timeval_current_ofs_msec(uint32_t(send_tick_ms)),
	                                   sends_due, conn);
	return conn->send_timer != nullptr;
}

// Bytes the socket took while a write had to wait for it, and bytes the
// peer took from the socket's queue while they waited there, are the
// server reading: progress. What the socket takes at once, into an empty
// buffer, says nothing of a server that may have stopped; nor does a
// request that the socket took whole and the peer at once.
void sends_due(kloop_context *ev, kloop_timer *, struct timeval, void *private_data)
{
	auto *conn = static_cast<smbXcli_conn *>(private_data);
	conn->send_timer = nullptr;
	uint64_t total = conn->sent_done;
	bool writing = false;
	for (size_t i = conn->pending_begin; conn->pending != nullptr && i < conn->pending_end; i++) {
		kloop_req *r = conn->pending[i];
		if (r == nullptr)
			continue;
		kloop_req *w = rstate(r)->write_req;
		if (w != nullptr && kloop_req_is_in_progress(w)) {
			total += korvi::async::writev_sent(w);
			writing = true;
		}
	}
	// What the queue holds that the peer has not taken yet.
	int outq = 0;
	if (conn->sock_fd == -1 || ioctl(conn->sock_fd, SIOCOUTQ, &outq) != 0 || outq < 0)
		outq = 0;
	uint64_t acked = total > uint64_t(outq) ? total - uint64_t(outq) : 0;
	if ((conn->send_waited && total > conn->sent_seen) || (conn->outq_seen > 0 && acked > conn->acked_seen))
		korvi::smb::conn_progress(conn);
	conn->sent_seen = total;
	conn->acked_seen = acked;
	conn->outq_seen = outq;
	conn->send_waited = writing;
	// Without memory for the next look the server's reading would go
	// unseen, and the writes' requests would time out while it reads.
	if ((writing || outq > 0) && conn->pending != nullptr && !arm_sends(conn, ev))
		smbXcli_conn_disconnect(conn, NT_STATUS_NO_MEMORY);
}

} // namespace

int64_t korvi::smb::monotonic_ms() noexcept
{
	struct timespec ts = {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void korvi::smb::conn_progress(smbXcli_conn *conn) noexcept
{
	int64_t now = monotonic_ms();
	conn->progress_ms = now;
	if (call.gen != 0)
		call.progress_ms = now;
}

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

bool korvi::smb::conn_watch_sends(smbXcli_conn *conn, kloop_context *ev) noexcept
{
	if (conn->pending == nullptr || conn->send_timer != nullptr)
		return true;
	return arm_sends(conn, ev);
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
