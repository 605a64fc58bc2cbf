// Background jobs, the message-driven cache maintenance, broadcasts to
// registered servers, and re-initialisation after fork.
#include <cstdint>
#include <algorithm>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/idmap_cache.h>
#include <korvi/kloop.h>
#include <korvi/async_sock.h>
#include <korvi/kvf.h>
#include <korvi/messaging.h>
#include <korvi/messaging_dgm.h>
#include <korvi/msg_maintenance.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_interfaces.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_os2.h>
#include <korvi/security.h>
#include <korvi/serverid.h>
#include <korvi/status.h>
#include <korvi/util_identity.h>
#include <korvi/util_memcache.h>

#include "db/db_hooks.h"
#include "db/msg/messaging_internal.h"
#include "kloop/req_watch.h"
#include "kloop/posted.h"
#include "os/narrow.h"

using korvi::kloop::nterror_posted;

// ---- background jobs ----

namespace {

// One job alternates between two phases: waiting, with wakeup_req set, and running, with pipe_req
// and pipe_fd set while a forked child runs fn. job_waited moves it from the first to the second
// and job_done back again, until a run returns -1 or an error ends the request.
struct background_job_state {
	struct kloop_context *ev;
	struct messaging_context *msg;
	uint32_t *trigger_msgs;
	// Counts the handlers registered so far, not those asked for, so the destructor takes back
	// only what was really registered.
	size_t num_trigger_msgs;
	bool parent_longlived;
	// Runs in the child, so what it changes in memory never reaches the parent. Its return value
	// is the number of seconds until the next run, and -1 ends the job.
	int (*fn)(void *private_data);
	void *private_data;
	struct kloop_req *wakeup_req;
	int pipe_fd;
	struct kloop_req *pipe_req;
};

void job_waited(struct kloop_req *subreq);
void job_done(struct kloop_req *subreq);

// Now plus secs, the caller's or a run's count: a negative one is a time
// already past, so the wake-up comes in the next turn, and one past the
// clock's reach stays at the farthest time the loop takes.
struct timeval wake_time(int64_t secs)
{
	struct timeval now = kloop_timeval_current();
	if (secs >= 0) {
		return kloop_timeval_add(&now, (uint32_t)std::min<int64_t>(secs, UINT32_MAX), 0);
	}
	time_t past;
	// With now at 1000, -5 gives 995, while -2000 would give -1000 and is raised to 0.
	if (__builtin_add_overflow(now.tv_sec, secs, &past) || past < 0) {
		past = 0;
	}
	now.tv_sec = past;
	return now;
}

int job_state_destructor(background_job_state *state)
{
	// The read goes before its descriptor is closed, so the loop never watches a closed number
	// that another open could reuse. job_done keeps the same order.
	hpool_free(state->pipe_req);
	state->pipe_req = nullptr;
	if (state->pipe_fd != -1) {
		close(state->pipe_fd);
		state->pipe_fd = -1;
	}
	// (a context freed first took its handlers with it)
	for (size_t i = 0; state->msg != nullptr && i < state->num_trigger_msgs; i++) {
		// state is part of the key: another job's handler for the same message type has different
		// private data and stays.
		messaging_deregister(state->msg, state->trigger_msgs[i], state);
	}
	return 0;
}

void job_trigger(struct messaging_context *, void *private_data, uint32_t, struct server_id, DATA_BLOB *)
{
	auto *state = static_cast<background_job_state *>(private_data);
	// wakeup_req is null from job_waited until job_done arms the next wait. A trigger that arrives
	// during a run is dropped, not remembered for afterwards.
	if (state->wakeup_req == nullptr) {
		return; // a run is in progress
	}
	// Time zero is long past, so a waiting job runs in the next turn of the loop instead of at its
	// planned time.
	if (!kloop_req_set_endtime(state->wakeup_req, state->ev, kloop_timeval_zero())) {
		DEBUG(10, ("kloop_req_set_endtime failed\n"));
	}
}

// Tells read_packet_send that nothing follows the first sizeof(int32_t) bytes, so the child's
// answer is complete with them.
ssize_t four_bytes(uint8_t *, size_t, void *)
{
	return 0;
}

void job_waited(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, background_job_state);
	bool by_time = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	// Cleared at once, since job_trigger would otherwise set an end time on the freed request.
	state->wakeup_req = nullptr;
	if (!kloop_req_is_in_progress(req)) {
		return; // its messaging context went
	}
	if (!by_time) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	int fds[2];
	if (os2_pipe(fds) == -1) {
		kloop_req_nterror(req, map_nt_error_from_unix(errno));
		return;
	}
	pid_t pid = fork();
	if (pid == -1) {
		// Saved first, because the two closes may change errno.
		int err = errno;
		close(fds[0]);
		close(fds[1]);
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	if (pid == 0) {
		close(fds[0]);
		// The child needs its own endpoint and reopened databases before fn may use them. If that
		// fails, fn is not run and -1 goes back, which the parent treats like fn's own wish to
		// stop.
		NTSTATUS status = reinit_after_fork(state->msg, state->ev, true, nullptr);
		int32_t res = NT_STATUS_IS_OK(status) ? state->fn(state->private_data) : -1;
		ssize_t w = write(fds[1], &res, sizeof(res));
		if (w != (ssize_t)sizeof(res)) {
			_exit(1);
		}
		// _exit runs no destructors, so this has to be done by hand. A request allocated under
		// msg, as the cleanup job's is, goes with it, so state must not be used after this.
		hpool_free(state->msg); // the child's own socket and lock files go
		_exit(0);
	}
	// The parent must drop its copy of the write end: while it is open, a child that dies without
	// writing would never show as end of file, and the job would wait for ever.
	close(fds[1]);
	state->pipe_fd = fds[0];
	subreq = read_packet_send(state, state->ev, state->pipe_fd, sizeof(int32_t), four_bytes, nullptr);
	// pipe_fd is already stored in state, so if this fails the destructor closes it.
	if (kloop_req_nomem(subreq, req)) {
		return;
	}
	state->pipe_req = subreq;
	kloop_req_set_callback(subreq, job_done, req);
}

void job_done(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, background_job_state);
	uint8_t *buf = nullptr;
	int err = 0;
	ssize_t n = read_packet_recv(subreq, state, &buf, &err);
	hpool_free(subreq);
	state->pipe_req = nullptr;
	close(state->pipe_fd);
	state->pipe_fd = -1;
	if (!kloop_req_is_in_progress(req)) {
		hpool_free(buf);
		return; // its messaging context went while the run ran
	}
	if (n == -1) {
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	int32_t wait_secs;
	// buf is a plain byte buffer, so the number is copied out rather than read through a cast
	// pointer.
	memcpy(&wait_secs, buf, sizeof(wait_secs));
	hpool_free(buf);
	// Only -1 ends the job. Zero or another negative number means run again in the next turn, and
	// 900 means 900 seconds counted from the end of this run, not from its start.
	if (wait_secs == -1) {
		kloop_req_done(req);
		return;
	}
	state->wakeup_req = kloop_wakeup_send(state, state->ev, wake_time(wait_secs));
	if (kloop_req_nomem(state->wakeup_req, req)) {
		return;
	}
	kloop_req_set_callback(state->wakeup_req, job_waited, req);
}

} // namespace

// Returns null only when the request itself cannot be created. Later failures come back as a
// request that has already failed, whose callback runs from the loop, so the caller can set its
// callback first and read the status with background_job_recv.
struct kloop_req *background_job_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct messaging_context *msg,
                                      uint32_t *trigger_msgs, size_t num_trigger_msgs, time_t initial_wait_sec,
                                      int (*fn)(void *private_data), void *private_data) noexcept
{
	background_job_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, background_job_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->msg = msg;
	// Zero is a valid descriptor, so "no pipe" has to be -1 before the destructor can run.
	state->pipe_fd = -1;
	state->fn = fn;
	state->private_data = private_data;
	// Keeps the size below from wrapping: with a 64-bit size_t, 2^62 entries of 4 bytes would come
	// to 0.
	if (num_trigger_msgs > SIZE_MAX / sizeof(uint32_t)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (num_trigger_msgs > 0) {
		// The job keeps its own copy, since the destructor needs the types long after the caller's
		// array may have gone.
		state->trigger_msgs =
		        static_cast<uint32_t *>(hpool_memdup(state, trigger_msgs, sizeof(uint32_t) * num_trigger_msgs));
		if (kloop_req_nomem(state->trigger_msgs, req)) {
			return kloop_req_post(req, ev);
		}
	}
	// Set before the first registration, so that a failure halfway through the loop still takes
	// back the handlers already in place.
	hpool_set_destructor(state, job_state_destructor);
	// the context freed while the job waits (or runs) ends it: the next run
	// would start its child on it
	if (!korvi::kloop::req_watch_held_nt(req, ev, &state->msg, NT_STATUS_CONNECTION_DISCONNECTED)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	for (size_t i = 0; i < num_trigger_msgs; i++) {
		NTSTATUS status = messaging_register(msg, state, trigger_msgs[i], job_trigger);
		if (!NT_STATUS_IS_OK(status)) {
			return nterror_posted(req, ev, status, __location__);
		}
		// If the third of four types fails, the count stays at 2 and the destructor deregisters
		// entries 0 and 1. A type listed twice does no harm: the second registration replaces the
		// first, and the second deregistration finds nothing.
		state->num_trigger_msgs = i + 1;
	}
	state->wakeup_req = kloop_wakeup_send(state, ev, wake_time(initial_wait_sec));
	if (kloop_req_nomem(state->wakeup_req, req)) {
		return kloop_req_post(req, ev);
	}
	kloop_req_set_callback(state->wakeup_req, job_waited, req);
	return req;
}

// NT_STATUS_OK means that a run's answer of -1 ended the job. An error names what else stopped it,
// such as a failed fork or the messaging context being freed.
NTSTATUS background_job_recv(struct kloop_req *req) noexcept
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// ---- periodic cleanup of dead processes' files ----

namespace {

int cleanup_interval()
{
	return lp_parm_int(-1, "messaging", "messaging dgm cleanup interval", 900);
}

// A failed wipe is only logged. The interval is returned either way, so the next run still comes.
int dgm_cleanup_fn(void *)
{
	int ret = messaging_dgm_wipe();
	DEBUG(10, ("messaging_dgm_wipe returned %s\n", ret != 0 ? strerror(ret) : "ok"));
	return cleanup_interval();
}

// Starts a new job whenever the old one ends, for whatever reason. It waits a full interval first,
// so a lasting failure is not retried in a tight loop.
void dgm_cleanup_done(struct kloop_req *req)
{
	auto *msg = static_cast<struct messaging_context *>(_kloop_req_callback_data(req));
	NTSTATUS status = background_job_recv(req);
	hpool_free(req);
	DEBUG(1, ("messaging dgm cleanup job ended with %s\n", nt_errstr(status)));
	req = background_job_send(msg, messaging_kloop_context(msg), msg, nullptr, 0, cleanup_interval(),
	                          dgm_cleanup_fn, nullptr);
	if (req == nullptr) {
		DEBUG(1, ("background_job_send failed\n"));
		return;
	}
	kloop_req_set_callback(req, dgm_cleanup_done, msg);
}

} // namespace

// The first wipe comes after one interval, not at once. True means only that the request exists: a
// failure during its set-up reaches dgm_cleanup_done later.
bool messaging_parent_dgm_cleanup_init(struct messaging_context *msg) noexcept
{
	struct kloop_req *req = background_job_send(msg, messaging_kloop_context(msg), msg, nullptr, 0,
	                                            cleanup_interval(), dgm_cleanup_fn, nullptr);
	if (req == nullptr) {
		return false;
	}
	kloop_req_set_callback(req, dgm_cleanup_done, msg);
	return true;
}

// ---- broadcasts ----

namespace {

struct send_all_state {
	struct messaging_context *msg;
	int msg_type;
	uint32_t msg_flag;
	const void *buf;
	size_t len;
	int n_sent;
};

int send_all_fn(struct db_record *rec, const struct server_id *id, uint32_t msg_flags, void *private_data)
{
	auto *st = static_cast<send_all_state *>(private_data);
	if ((msg_flags & st->msg_flag) == 0) {
		return 0;
	}
	NTSTATUS status = messaging_send_buf(st->msg, *id, (uint32_t)st->msg_type,
	                                     static_cast<const uint8_t *>(st->buf), st->len);
	// The record is deleted during the traverse, so later broadcasts no longer try this server.
	if (NT_STATUS_EQUAL(status, NT_STATUS_INVALID_HANDLE)) {
		struct server_id_buf b;
		DEBUG(2, ("pid %s doesn't exist\n", server_id_str_buf(*id, &b)));
		dbwrap_record_delete(rec);
	}
	// Counts each server whose class matched, whatever the send returned.
	st->n_sent++;
	return 0;
}

// The ranges leave gaps: 300 is in the name server class, but 256, 512, 768, 1024, 1536 to 4000
// and all above 4999 give 0, which message_send_all refuses.
uint32_t broadcast_class(int msg_type)
{
	if (msg_type <= 255) {
		return msg_type >= 0 ? MSG_CLASS_GENERAL : 0;
	}
	if (msg_type >= 257 && msg_type <= 511) {
		return MSG_CLASS_NAME_SERVER;
	}
	if (msg_type >= 513 && msg_type <= 767) {
		return MSG_CLASS_PRINTING;
	}
	if (msg_type >= 769 && msg_type <= 1023) {
		return MSG_CLASS_FILE_SERVER;
	}
	if (msg_type >= 1025 && msg_type <= 1535) {
		return MSG_CLASS_IDMAP;
	}
	if (msg_type >= 4001 && msg_type <= 4999) {
		return MSG_CLASS_DATABASE;
	}
	return 0;
}

} // namespace

// True means that the type was valid and the registered servers were walked, not that any of them
// got the message. On false, n_sent is left untouched.
bool message_send_all(struct messaging_context *msg_ctx, int msg_type, const void *buf, size_t len,
                      int *n_sent) noexcept
{
	send_all_state st = {msg_ctx, msg_type, broadcast_class(msg_type), buf, len, 0};
	if (st.msg_flag == 0) {
		DEBUG(0, ("Invalid message type Ox%x\n", (unsigned)msg_type));
		return false;
	}
	serverid_traverse(send_all_fn, &st);
	if (n_sent != nullptr) {
		*n_sent = st.n_sent;
	}
	return true;
}

// ---- id cache, pool usage, dmalloc ----

bool id_cache_ref_parse(const char *str, struct id_cache_ref *id) noexcept
{
	char c, trail;
	unsigned long ul;
	// trail catches anything after the number: "UID 1000" converts two items and matches, while
	// "UID 1000x" converts three and falls through to the SID and name forms.
	if (sscanf(str, "%cID %lu%c", &c, &ul, &trail) == 2) {
		// an id wider than the type would name another one, cut
		if (c == 'U' && korvi::narrow_to(ul, &id->id.uid)) {
			id->type = ID_CACHE_REF_UID;
			return true;
		}
		if (c == 'G' && korvi::narrow_to(ul, &id->id.gid)) {
			id->type = ID_CACHE_REF_GID;
			return true;
		}
		return false;
	}
	if (string_to_sid(&id->id.sid, str)) {
		id->type = ID_CACHE_REF_SID;
		return true;
	}
	if (strncmp(str, "USER ", 5) == 0) {
		// Points into str, which must therefore live as long as id is used.
		id->id.name = str + 5;
		id->type = ID_CACHE_REF_USERNAME;
		return true;
	}
	return false;
}

void id_cache_delete_from_cache(const struct id_cache_ref *id) noexcept
{
	switch (id->type) {
	case ID_CACHE_REF_UID:
		idmap_cache_del_uid(id->id.uid);
		break;
	case ID_CACHE_REF_GID:
		idmap_cache_del_gid(id->id.gid);
		break;
	case ID_CACHE_REF_SID:
		idmap_cache_del_sid(&id->id.sid);
		break;
	case ID_CACHE_REF_USERNAME: {
		// The key includes the closing NUL, so "bob" is looked up as 4 bytes.
		DATA_BLOB key = {(uint8_t *)id->id.name, strlen(id->id.name) + 1};
		memcache_delete(nullptr, 3, key);
		DEBUG(6, ("Delete passwd struct for %s from memcache\n", id->id.name));
		break;
	}
	}
}

void id_cache_delete_message(struct messaging_context *, void *, uint32_t, struct server_id, DATA_BLOB *data) noexcept
{
	char text[1024];
	// Stands in for an empty payload. It fits none of the accepted forms, so such a message is
	// logged and dropped.
	const char *msg = "<NULL>";
	if (data != nullptr && data->data != nullptr && data->length > 0) {
		// Only bytes within the payload: it need not carry a NUL.
		size_t n = data->length < sizeof(text) - 1 ? data->length : sizeof(text) - 1;
		// At most 1023 bytes are taken, so a longer payload is cut before it is parsed.
		memcpy(text, data->data, n);
		text[n] = '\0';
		msg = text;
	}
	struct id_cache_ref id;
	if (!id_cache_ref_parse(msg, &id)) {
		DEBUG(0, ("Invalid ?ID: %s\n", msg));
		return;
	}
	// For a user name, id points into text, so it has to be used up before this function returns.
	id_cache_delete_from_cache(&id);
}

void id_cache_register_msgs(struct messaging_context *ctx) noexcept
{
	messaging_register(ctx, nullptr, ID_CACHE_DELETE, id_cache_delete_message);
}

namespace {

void pool_usage(struct messaging_context *msg_ctx, void *, uint32_t msg_type, struct server_id src, DATA_BLOB *)
{
	if (msg_type != MSG_REQ_POOL_USAGE) {
		smb_panic("assert failed: msg_type == MSG_REQ_POOL_USAGE");
	}
	DEBUG(2, ("Got POOL_USAGE\n"));
	char *report = hpool_report_str(nullptr, nullptr);
	if (report != nullptr) {
		// The text goes out without its NUL, so the receiver must go by the length.
		messaging_send_buf(msg_ctx, src, MSG_POOL_USAGE, (const uint8_t *)report, strlen(report));
	}
	hpool_free(report);
}

void dmalloc_mark(struct messaging_context *, void *, uint32_t, struct server_id, DATA_BLOB *)
{
	DEBUG(2, ("Got MSG_REQ_DMALLOC_MARK but dmalloc not in this process\n"));
}

void dmalloc_log_changed(struct messaging_context *, void *, uint32_t, struct server_id, DATA_BLOB *)
{
	DEBUG(2, ("Got MSG_REQ_DMALLOC_LOG_CHANGED but dmalloc not in this process\n"));
}

} // namespace

// register_builtin_handlers does not call this, so a process answers these requests only if it
// registers the handler itself.
void register_msg_pool_usage(struct messaging_context *msg_ctx) noexcept
{
	messaging_register(msg_ctx, nullptr, MSG_REQ_POOL_USAGE, pool_usage);
	DEBUG(2, ("Registered MSG_REQ_POOL_USAGE\n"));
}

void register_dmalloc_msgs(struct messaging_context *msg_ctx) noexcept
{
	messaging_register(msg_ctx, nullptr, MSG_REQ_DMALLOC_MARK, dmalloc_mark);
	messaging_register(msg_ctx, nullptr, MSG_REQ_DMALLOC_LOG_CHANGED, dmalloc_log_changed);
	DEBUG(2, ("Registered MSG_REQ_DMALLOC_MARK and LOG_CHANGED\n"));
}

namespace korvi::msg {

// messaging_init calls this for each context it sets up.
void register_builtin_handlers(struct messaging_context *msg_ctx)
{
	register_dmalloc_msgs(msg_ctx);
}

} // namespace korvi::msg

// ---- re-initialisation after fork ----

namespace {

// Parent and children share this pipe, and nothing here writes to it. The parent's open write end
// is the signal: when the parent ends, however that happens, the children's read end reports end
// of file.
int child_pipe[2] = {-1, -1};

void reinit_after_fork_pipe_handler(struct kloop_context *, struct kloop_fd *, uint16_t, void *)
{
	uint8_t c;
	if (read(child_pipe[0], &c, 1) != 1) {
		kill(getpid(), SIGTERM); // the parent has gone
	}
}

} // namespace

// Has to run before the children are forked. Without it child_pipe stays at -1 and
// reinit_after_fork sets up no watch on the parent.
NTSTATUS init_before_fork(void) noexcept
{
	if (os2_pipe(child_pipe) == -1) {
		NTSTATUS status = map_nt_error_from_unix_common(errno);
		DEBUG(0, ("Error creating child_pipe: %s\n", nt_errstr(status)));
		return status;
	}
	return NT_STATUS_OK;
}

NTSTATUS reinit_after_fork(struct messaging_context *msg_ctx, struct kloop_context *ev_ctx, bool parent_longlived,
                           const char *comment) noexcept
{
	// A child that kept its inherited write end would itself hold the pipe open, and neither it
	// nor its siblings would see the parent go.
	if (child_pipe[1] != -1) {
		close(child_pipe[1]);
		child_pipe[1] = -1;
	}
	// On failure this returns before the loop and messaging are renewed, so the caller must not go
	// on using them in the child.
	if (kvf_reopen_all(parent_longlived ? 1 : 0) != 0) {
		DEBUG(0, ("kvf_reopen_all failed.\n"));
		return NT_STATUS_OPEN_FAILED;
	}
	if (ev_ctx != nullptr) {
		kloop_set_trace_callback(ev_ctx, nullptr, nullptr);
		if (kloop_re_initialise(ev_ctx) != 0) {
			smb_panic("../kx3/lib/util:458: Failed to re-initialise event context");
		}
	}
	if (child_pipe[0] != -1) {
		// A child without a loop could not notice the parent's end, so once init_before_fork has
		// made the pipe, a null ev_ctx panics. The watch is added after the loop is
		// re-initialised, so that it belongs to the child's own loop.
		if (ev_ctx == nullptr ||
		    _kloop_add_fd(ev_ctx, ev_ctx, child_pipe[0], KLOOP_FD_READ, reinit_after_fork_pipe_handler, nullptr,
		                  "reinit_after_fork_pipe_handler", __location__) == nullptr) {
			smb_panic("../kx3/lib/util:469: Failed to add reinit_after_fork pipe event");
		}
	}
	NTSTATUS status = NT_STATUS_OK;
	if (msg_ctx != nullptr) {
		// Gives the context the child's pid and endpoint while its registered handlers stay. It
		// follows the loop's renewal because the new endpoint is bound to the context's loop. A
		// failure is returned, but the process comment is still set.
		status = messaging_reinit(msg_ctx);
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(0, ("messaging_reinit() failed: %s\n", nt_errstr(status)));
		}
	}
	if (comment != nullptr) {
		prctl_set_comment(comment);
	}
	return status;
}

void gfree_all(void) noexcept
{
	gfree_names();
	gfree_loadparm();
	gfree_charcnv();
	gfree_interfaces();
	gfree_debugsyms();
}

bool process_exists(const struct server_id pid) noexcept
{
	return serverid_exists(&pid);
}

struct server_id interpret_pid(const char *pid_string) noexcept
{
	return server_id_from_string(get_my_vnn(), pid_string);
}
