// SID and unix-id mapping over the asynchronous transport, each call on its
// own blocking connection to the daemon: a batch of SIDs in one request,
// and one request per unix id.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/gen/ndr_idmap.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/util_sys.h>

#include "xgc/internal.h"

using namespace korvi::xgc;

namespace {

struct xgc_id_to_sid_state {
	struct nssgated_request request;
	struct dom_sid sid;
};

struct xgc_ids_to_sids_state {
	struct kloop_context *ev;
	int fd;
	struct id_map *ids;
	uint32_t count;
	uint32_t idx;
};

// ENOENT is the daemon refusing one id (or an id it cannot be asked
// about); any other failure means the connection itself is gone.
bool connection_broken(int err) noexcept
{
	return err != ENOENT;
}

void mark_unmapped(struct id_map *ids, uint32_t from, uint32_t count) noexcept
{
	for (uint32_t i = from; i < count; i++) {
		ids[i].status = ID_UNMAPPED;
		ids[i].sid = nullptr;
	}
}

void id_to_sid_done(struct kloop_req *subreq) noexcept
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct xgc_id_to_sid_state);
	struct nssgated_response *resp = nullptr;
	int err = 0;
	int ret = xg_simple_trans_recv(subreq, state, &resp, &err);
	hpool_free(subreq);
	if (ret == -1) {
		kloop_req_error(req, static_cast<uint64_t>(err));
		return;
	}
	const char *text = resp->data.sid;
	bool ok = resp->result == NSSGATE_RESULT_OK && memchr(text, '\0', sizeof(resp->data.raw)) != nullptr &&
	          dom_sid_parse(text, &state->sid);
	hpool_free(resp);
	if (!ok) {
		kloop_req_error(req, ENOENT);
		return;
	}
	kloop_req_done(req);
}

void ids_to_sids_next(struct kloop_req *req) noexcept;

void ids_to_sids_done(struct kloop_req *subreq) noexcept
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct xgc_ids_to_sids_state);
	struct dom_sid sid;
	int err = xgc_id_to_sid_recv(subreq, &sid);
	hpool_free(subreq);
	struct id_map *entry = &state->ids[state->idx];
	if (err != 0) {
		if (connection_broken(err)) {
			mark_unmapped(state->ids, state->idx, state->count);
			kloop_req_error(req, static_cast<uint64_t>(err));
			return;
		}
		entry->status = ID_UNMAPPED;
		entry->sid = nullptr;
	} else {
		entry->sid = dom_sid_dup(state->ids, &sid);
		if (entry->sid == nullptr) {
			mark_unmapped(state->ids, state->idx, state->count);
			kloop_req_error(req, ENOMEM);
			return;
		}
		entry->status = ID_MAPPED;
	}
	state->idx++;
	if (state->idx == state->count) {
		kloop_req_done(req);
		return;
	}
	ids_to_sids_next(req);
}

void ids_to_sids_next(struct kloop_req *req) noexcept
{
	auto *state = kloop_req_data(req, struct xgc_ids_to_sids_state);
	struct kloop_req *subreq = xgc_id_to_sid_send(state, state->ev, state->fd, &state->ids[state->idx].xid);
	// Each exchange ends as the synchronous transport's would: a daemon
	// that stops, even half way through an answer, does not hold the loop.
	if (subreq == nullptr || !kloop_req_set_endtime(subreq, state->ev, detail::exchange_end())) {
		hpool_free(subreq);
		mark_unmapped(state->ids, state->idx, state->count);
		kloop_req_error(req, ENOMEM);
		return;
	}
	kloop_req_set_callback(subreq, ids_to_sids_done, req);
}

} // namespace

int nssgated_pipe_sock(void) noexcept
{
	// The same checks as the synchronous transport.
	struct sockaddr_un sa;
	if (!detail::root_socket_address(detail::socket_dir(), "pipe", &sa))
		return -1;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1)
		return -1;
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	struct ucred cred = {};
	socklen_t len = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
		close(fd);
		errno = ENOENT;
		return -1;
	}
	return fd;
}

namespace {

// The daemon's socket for exchanges on the loop, which must never wait in
// a write.
int loop_pipe_sock() noexcept
{
	int fd = nssgated_pipe_sock();
	if (fd != -1 && set_blocking(fd, false) == -1) {
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

} // namespace

int xg_simple_trans(struct kloop_context *ev, int fd, struct nssgated_request *request, HPOOL_CTX *mem_ctx,
                    struct nssgated_response **presp, int *err) noexcept
{
	struct kloop_req *req = xg_simple_trans_send(ev, ev, nullptr, fd, request);
	if (req == nullptr || !kloop_req_set_endtime(req, ev, detail::exchange_end())) {
		hpool_free(req);
		*err = ENOMEM;
		return -1;
	}
	if (!kloop_req_poll(req, ev)) {
		*err = errno;
		DEBUG(10, ("kloop_req_poll returned %s\n", strerror(*err)));
		hpool_free(req);
		return -1;
	}
	int ret = xg_simple_trans_recv(req, mem_ctx, presp, err);
	hpool_free(req);
	return ret;
}

NTSTATUS xgc_sids_to_xids(struct kloop_context *ev, struct id_map *ids, uint32_t count) noexcept
{
	if (count > 0 && ids == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	constexpr size_t per_sid = XGC_SID_STRING_BUFLEN + 1;
	int fd = loop_pipe_sock();
	if (fd == -1)
		return map_nt_error_from_unix_common(errno);
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		close(fd);
		return NT_STATUS_NO_MEMORY;
	}
	size_t size = count < (block_limit - 1) / per_sid ? count * per_sid + 1 : 0;
	char *text = size != 0 ? hpool_array(tmp, char, size) : nullptr;
	if (text == nullptr) {
		close(fd);
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	size_t used = 0;
	for (uint32_t i = 0; i < count; i++) {
		KORVI_BOUND(size <= block_limit && used < size);
		int n = dom_sid_string_buf(ids[i].sid, text + used, static_cast<int>(size - used));
		used += n > 0 && static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : 0;
		text[used++] = '\n';
	}
	text[used++] = '\0';
	DEBUG(10, ("sids=\n%s", text));

	auto *request = hpool_zero(tmp, struct nssgated_request);
	if (request == nullptr) {
		close(fd);
		hpool_free(tmp);
		return NT_STATUS_NO_MEMORY;
	}
	request->length = NSSGATE_REQUEST_SIZE;
	request->cmd = NSSGATE_CMD_SIDS_TO_XIDS;
	request->pid = static_cast<uint32_t>(getpid());
	request->extra_data.data = text;
	KORVI_BOUND(used <= size && used <= block_limit);
	request->extra_len = static_cast<uint32_t>(used);
	struct nssgated_response *resp = nullptr;
	int err = 0;
	int ret = xg_simple_trans(ev, fd, request, tmp, &resp, &err);
	close(fd);
	if (ret == -1) {
		hpool_free(tmp);
		return map_nt_error_from_unix_common(err);
	}
	if (resp->result != NSSGATE_RESULT_OK || resp->extra_data.data == nullptr) {
		hpool_free(tmp);
		return NT_STATUS_INTERNAL_ERROR;
	}
	// the response reader refuses a length below the fixed part
	KORVI_BOUND(resp->length >= NSSGATE_RESPONSE_SIZE);
	cursor c(static_cast<char *>(resp->extra_data.data), resp->length - NSSGATE_RESPONSE_SIZE);
	NTSTATUS status = NT_STATUS_OK;
	for (uint32_t i = 0; i < count; i++) {
		char letter = c.peek();
		enum id_type type = letter == 'U'   ? ID_TYPE_UID
		                    : letter == 'G' ? ID_TYPE_GID
		                    : letter == 'B' ? ID_TYPE_BOTH
		                                    : ID_TYPE_NOT_SPECIFIED;
		uint32_t id = UINT32_MAX;
		bool ok;
		if (c.at_end()) {
			ok = false;
		} else if (type == ID_TYPE_NOT_SPECIFIED) {
			ok = c.take('\n') != nullptr;
		} else {
			c.expect(letter);
			ok = c.number(&id) && c.expect('\n');
		}
		if (!ok) {
			status = NT_STATUS_INTERNAL_ERROR;
			break;
		}
		ids[i].xid.type = type;
		ids[i].xid.id = id;
		// A SID without an id is unmapped, whatever else the line says.
		ids[i].status = type == ID_TYPE_NOT_SPECIFIED ? ID_UNMAPPED : ID_MAPPED;
	}
	hpool_free(tmp);
	return status;
}

NTSTATUS xgc_xids_to_sids(struct kloop_context *ev, struct id_map *ids, uint32_t count) noexcept
{
	DEBUG(5, ("xgc_xids_to_sids called: %u ids\n", count));
	if (count > 0 && ids == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	int fd = loop_pipe_sock();
	if (fd == -1) {
		int err = errno;
		DEBUG(10, ("nssgated_pipe_sock returned %s\n", strerror(err)));
		return map_nt_error_from_unix_common(err);
	}
	NTSTATUS status = NT_STATUS_OK;
	struct kloop_req *req = xgc_ids_to_sids_send(ev, ev, fd, ids, count);
	if (req == nullptr) {
		status = NT_STATUS_NO_MEMORY;
	} else if (!kloop_req_poll(req, ev)) {
		int err = errno;
		DEBUG(10, ("kloop_req_poll returned %s\n", strerror(err)));
		status = map_nt_error_from_unix_common(err);
	} else {
		int err = xgc_ids_to_sids_recv(req);
		if (err != 0) {
			DEBUG(10, ("kloop_req_poll returned %s\n", strerror(err)));
			status = map_nt_error_from_unix_common(err);
		}
	}
	hpool_free(req);
	close(fd);
	return status;
}

struct kloop_req *xgc_id_to_sid_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd,
                                     const struct unixid *xid) noexcept
{
	xgc_id_to_sid_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct xgc_id_to_sid_state);
	if (req == nullptr)
		return nullptr;
	memset(&state->request, 0, sizeof(state->request));
	if (xid == nullptr || (xid->type != ID_TYPE_UID && xid->type != ID_TYPE_GID)) {
		kloop_req_error(req, ENOENT);
		return kloop_req_post(req, ev);
	}
	state->request.cmd = xid->type == ID_TYPE_UID ? NSSGATE_CMD_UID_TO_SID : NSSGATE_CMD_GID_TO_SID;
	state->request.pid = static_cast<uint32_t>(getpid());
	state->request.data.id = xid->id;
	struct kloop_req *subreq = xg_simple_trans_send(state, ev, nullptr, fd, &state->request);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, id_to_sid_done, req);
	return req;
}

int xgc_id_to_sid_recv(struct kloop_req *req, struct dom_sid *sid) noexcept
{
	auto *state = kloop_req_data(req, struct xgc_id_to_sid_state);
	int err = 0;
	if (kloop_req_is_unix_error(req, &err)) {
		kloop_req_received(req);
		return err;
	}
	if (sid != nullptr)
		*sid = state->sid;
	kloop_req_received(req);
	return 0;
}

struct kloop_req *xgc_ids_to_sids_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int fd, struct id_map *ids,
                                       uint32_t count) noexcept
{
	xgc_ids_to_sids_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct xgc_ids_to_sids_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->fd = fd;
	state->ids = ids;
	state->count = count;
	state->idx = 0;
	if (count == 0) {
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}
	ids_to_sids_next(req);
	if (!kloop_req_is_in_progress(req))
		return kloop_req_post(req, ev);
	return req;
}

int xgc_ids_to_sids_recv(struct kloop_req *req) noexcept
{
	int err = 0;
	if (kloop_req_is_unix_error(req, &err)) {
		kloop_req_received(req);
		return err;
	}
	kloop_req_received(req);
	return 0;
}
