// Change notification on an open directory handle: one blocking call that
// keeps a notify request outstanding (and, with an interval, a timer) on a
// private event context until the application's callback says stop.
#include "libsmb/cli_internal.h"
#include "smb/wire_names.h"
#include "smbc/dir_internal.h"
#include "smbc/internal.h"

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/libsmb.h>
#include <korvi/platform_errno.h>
#include <korvi/smbc.h>

#include "hpool/hpool_internal.h"

#include <cerrno>

namespace {

// The reply buffer each notify request asks for.
constexpr uint32_t notify_buffer_size = 1000;

// The open of the watched directory: list access, shared for read, write
// and delete, opening only what exists.
constexpr uint32_t access_list_directory = korvi::smb::FILE_LIST_DIRECTORY;
constexpr uint32_t share_read_write_delete = korvi::smb::FILE_SHARE_ALL;
constexpr uint32_t disposition_open = korvi::smb::FILE_OPEN;

void smbc_notify_cb_got_changes(struct kloop_req *subreq);
void smbc_notify_cb_timedout(struct kloop_req *subreq);

struct timeval after_ms(unsigned int ms)
{
	return kloop_timeval_current_ofs(ms / 1000, (ms % 1000) * 1000);
}

bool start_notify(struct kloop_req *req, struct smbc_notify_cb_state *state)
{
	// the caller's callback may have freed the connection (a context freed
	// from inside it): nothing more is asked over it
	if (state->cli == nullptr) {
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return false;
	}
	struct kloop_req *subreq = cli_notify_send(state, state->ev, state->cli, state->fnum, notify_buffer_size,
	                                           state->completion_filter, state->recursive);
	if (kloop_req_nomem(subreq, req))
		return false;
	kloop_req_set_callback(subreq, smbc_notify_cb_got_changes, req);
	return true;
}

bool start_timer(struct kloop_req *req, struct smbc_notify_cb_state *state)
{
	struct kloop_req *subreq = kloop_wakeup_send(state, state->ev, after_ms(state->callback_timeout_ms));
	if (kloop_req_nomem(subreq, req))
		return false;
	kloop_req_set_callback(subreq, smbc_notify_cb_timedout, req);
	return true;
}

} // namespace

namespace korvi::smbc {

struct kloop_req *smbc_notify_cb_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      uint16_t fnum, bool recursive, uint32_t completion_filter,
                                      unsigned int callback_timeout_ms, smbc_notify_callback_fn cb,
                                      void *private_data) noexcept
{
	struct smbc_notify_cb_state *state = nullptr;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct smbc_notify_cb_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->fnum = fnum;
	state->recursive = recursive;
	state->completion_filter = completion_filter;
	state->callback_timeout_ms = callback_timeout_ms;
	state->cb = cb;
	state->private_data = private_data;
	if (cli != nullptr && !korvi::libsmb::cli_slot_watch(state, &state->cli)) {
		kloop_req_oom(req);
		return kloop_req_post(req, ev);
	}
	if (!start_notify(req, state))
		return kloop_req_post(req, ev);
	if (callback_timeout_ms != 0 && !start_timer(req, state))
		return kloop_req_post(req, ev);
	return req;
}

NTSTATUS smbc_notify_cb_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

} // namespace korvi::smbc

namespace {

void smbc_notify_cb_got_changes(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	struct smbc_notify_cb_state *state = kloop_req_data(req, struct smbc_notify_cb_state);
	uint32_t num_changes = 0;
	struct notify_change *changes = nullptr;
	NTSTATUS status = cli_notify_recv(subreq, state, &num_changes, &changes);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	struct smbc_notify_action *actions = nullptr;
	if (num_changes != 0) {
		actions = hpool_array(state, struct smbc_notify_action, num_changes);
		if (kloop_req_nomem(actions, req)) {
			hpool_free(changes);
			return;
		}
	}
	for (uint32_t i = 0; i < num_changes; i++) {
		actions[i].action = changes[i].action;
		actions[i].filename = changes[i].name;
	}
	int stop = state->cb(actions, num_changes, state->private_data);
	hpool_free(actions);
	hpool_free(changes);
	if (stop != 0) {
		kloop_req_done(req);
		return;
	}
	(void)start_notify(req, state);
}

void smbc_notify_cb_timedout(struct kloop_req *subreq)
{
	struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);
	struct smbc_notify_cb_state *state = kloop_req_data(req, struct smbc_notify_cb_state);
	bool woke = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	if (!woke) {
		kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		return;
	}
	if (state->cb(nullptr, 0, state->private_data) != 0) {
		kloop_req_done(req);
		return;
	}
	(void)start_timer(req, state);
}

} // namespace

namespace korvi::smbc {

// Runs the watch to its end on a private event context.
NTSTATUS smbc_notify_cb(struct cli_state *cli, uint16_t fnum, bool recursive, uint32_t completion_filter,
                        unsigned int callback_timeout_ms, smbc_notify_callback_fn cb, void *private_data) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	struct kloop_req *req = nullptr;
	if (ev != nullptr)
		req = smbc_notify_cb_send(frame, ev, cli, fnum, recursive, completion_filter, callback_timeout_ms, cb,
		                          private_data);
	if (req != nullptr && kloop_req_poll_ntstatus(req, ev, &status))
		status = smbc_notify_cb_recv(req);
	// Freeing the frame takes back a notify request still outstanding, so
	// that the connection is free for the close that follows.
	hpool_free(frame);
	return status;
}

} // namespace korvi::smbc

int SMBC_notify_ctx(SMBCCTX *context, SMBCFILE *dir, smbc_bool recursive, uint32_t completion_filter,
                    unsigned int callback_timeout_ms, smbc_notify_callback_fn cb, void *private_data) noexcept
{
	if (!korvi::smbc::context_ok(context)) {
		errno = EINVAL;
		return -1;
	}
	if (dir == nullptr || !SMBC_dlist_contains(context->internal->files, dir)) {
		errno = EBADF;
		return -1;
	}
	if (cb == nullptr || dir->server == nullptr) {
		errno = EINVAL;
		return -1;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	char *server = nullptr, *share = nullptr, *path = nullptr, *user = nullptr, *password = nullptr;
	char *options = nullptr;
	uint16_t port = 0;
	if (SMBC_parse_path(frame, context, dir->url, nullptr, &server, &port, &share, &path, &user, &password,
	                    &options) != 0) {
		DEBUG(4, ("no valid path\n"));
		hpool_free(frame);
		errno = SMBC_ERRNO_BAD_PATH;
		return -1;
	}
	DEBUG(4, ("parsed path: fname='%s' server='%s' share='%s' path='%s' options='%s'\n",
	          korvi::smbc::url_redacted(frame, dir->url), server, share, path, options));
	DEBUG(4, ("%s(%p, %d, %u)\n", "SMBC_notify_ctx", static_cast<void *>(dir), int(recursive), completion_filter));

	struct cli_state *targetcli = nullptr;
	char *targetpath = nullptr;
	NTSTATUS status = cli_resolve_path(frame, "", context->internal->auth_info, dir->server->connection, path,
	                                   &targetcli, &targetpath);
	if (!NT_STATUS_IS_OK(status)) {
		d_printf("Could not resolve %s\n", path);
		hpool_free(frame);
		errno = ENOENT;
		return -1;
	}
	uint16_t fnum = 0;
	status = cli_ntcreate(targetcli, targetpath, 0, access_list_directory, 0, share_read_write_delete,
	                      disposition_open, 0, 0, &fnum, nullptr);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(frame);
		errno = korvi::smbc::request_errno(context, targetcli, status);
		return -1;
	}
	status = korvi::smbc::smbc_notify_cb(targetcli, fnum, recursive != 0, completion_filter, callback_timeout_ms,
	                                     cb, private_data);
	(void)cli_close(targetcli, fnum);
	hpool_free(frame);
	if (!NT_STATUS_IS_OK(status)) {
		// From the watch's own status: the close has since replaced the
		// connection's last error.
		errno = map_errno_from_nt_status(status);
		return -1;
	}
	return 0;
}
