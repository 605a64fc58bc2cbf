// The process's messaging endpoint and the references that share it.
//
// Liveness between processes is the exclusive record lock on the lock file
// alone: a lock we can take belongs to a dead process, so only then are its
// files removed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/messaging_dgm.h>
#include <korvi/util_genrand.h>

#include "db/msg/internal.h"
#include "os/narrow.h"

namespace {

constexpr size_t dir_max = 110;

struct messaging_dgm_context {
	pid_t pid;
	struct poll_funcs *msg_callbacks;
	void *tevent_handle;
	struct unix_msg_context *dgm_ctx;
	char socket_dir[dir_max];
	char lockfile_dir[dir_max];
	int lockfile_fd;
	messaging_dgm_recv_fn recv_cb;
	void *recv_cb_private_data;
	bool *have_dgm_context;
};

// The process's one endpoint: one thread's at a time, the thread that
// creates it, sends through it and frees it.
messaging_dgm_context *global_dgm_context;
bool have_dgm_context;

int lockfile_path(char *buf, size_t buflen, const char *dir, pid_t pid)
{
	int n = snprintf(buf, buflen, "%s/%u", dir, (unsigned)pid);
	return (n < 0 || (size_t)n >= buflen) ? ENAMETOOLONG : 0;
}

int socket_addr(struct sockaddr_un *addr, const char *dir, pid_t pid)
{
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	return lockfile_path(addr->sun_path, sizeof(addr->sun_path), dir, pid);
}

int lock_whole_file(int fd, short type)
{
	struct flock fl = {};
	fl.l_type = type;
	fl.l_whence = SEEK_SET;
	return fcntl(fd, F_SETLK, &fl) == -1 ? errno : 0;
}

int read_unique(int fd, uint64_t *unique)
{
	char buf[25];
	ssize_t n;
	do {
		n = pread(fd, buf, sizeof(buf) - 1, 0);
	} while (n == -1 && errno == EINTR);
	if (n == -1) {
		return errno;
	}
	buf[n] = '\0';
	if (n == 0 || buf[0] < '0' || buf[0] > '9') {
		return EINVAL;
	}
	char *end;
	errno = 0;
	unsigned long long v = strtoull(buf, &end, 10);
	if (errno == ERANGE) {
		return ERANGE;
	}
	if (*end != '\n') {
		return EINVAL;
	}
	*unique = v;
	return 0;
}

int create_lockfile(messaging_dgm_context *ctx, pid_t pid, int *pfd, uint64_t *punique)
{
	char path[dir_max];
	int ret = lockfile_path(path, sizeof(path), ctx->lockfile_dir, pid);
	if (ret != 0) {
		return ret;
	}
	int fd = open(path, O_NONBLOCK | O_CREAT | O_RDWR | O_CLOEXEC, 0644);
	if (fd == -1 && (errno == ENXIO || errno == ENODEV || errno == EOPNOTSUPP)) {
		unlink(path);
		fd = open(path, O_NONBLOCK | O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
	}
	if (fd == -1) {
		ret = errno;
		DEBUG(1, ("%s: open failed: %s\n", __func__, strerror(ret)));
		return ret;
	}
	ret = lock_whole_file(fd, F_WRLCK);
	if (ret != 0) {
		DEBUG(1, ("%s: fcntl failed: %s\n", __func__, strerror(ret)));
		close(fd);
		return ret;
	}
	uint64_t unique;
	do {
		generate_random_buffer(reinterpret_cast<uint8_t *>(&unique), sizeof(unique));
	} while (unique == UINT64_MAX); // all ones means "do not check the unique id"
	char buf[32];
	int len = snprintf(buf, sizeof(buf), "%ju\n", (uintmax_t)unique);
	KORVI_BOUND(len > 0 && len < (int)sizeof(buf)); // 20 digits and a newline at most
	if (ftruncate(fd, len) == -1) {
		ret = errno;
		DEBUG(1, ("%s: ftruncate failed: %s\n", __func__, strerror(ret)));
	} else if (pwrite(fd, buf, (size_t)len, 0) != len) {
		ret = errno != 0 ? errno : EIO;
		DEBUG(1, ("%s: write failed: %s\n", __func__, strerror(ret)));
	}
	if (ret != 0) {
		unlink(path);
		close(fd);
		return ret;
	}
	*pfd = fd;
	*punique = unique;
	return 0;
}

void dgm_recv(struct unix_msg_context *, uint8_t *msg, size_t msg_len, int *fds, size_t num_fds, void *private_data)
{
	auto *ctx = static_cast<messaging_dgm_context *>(private_data);
	ctx->recv_cb(msg, msg_len, fds, num_fds, ctx->recv_cb_private_data);
	for (size_t i = 0; i < num_fds; i++) {
		if (fds[i] != -1) {
			close(fds[i]); // nobody took it
		}
	}
}

int dgm_context_destructor(messaging_dgm_context *ctx)
{
	if (ctx->dgm_ctx != nullptr) {
		// Datagrams still queued for a slow receiver keep going after the
		// endpoint; later endpoint calls free their socket once they have.
		korvi::msg::unix_msg_free_abandoning(ctx->dgm_ctx);
		ctx->dgm_ctx = nullptr;
	}
	if (getpid() == ctx->pid) {
		char path[dir_max];
		if (lockfile_path(path, sizeof(path), ctx->lockfile_dir, ctx->pid) == 0) {
			unlink(path);
		}
	}
	if (ctx->lockfile_fd != -1) {
		close(ctx->lockfile_fd);
	}
	if (ctx->have_dgm_context != nullptr) {
		*ctx->have_dgm_context = false;
	}
	return 0;
}

} // namespace

int messaging_dgm_init(struct kloop_context *ev, uint64_t *punique, const char *socket_dir, const char *lockfile_dir,
                       messaging_dgm_recv_fn recv_cb, void *recv_cb_private_data) noexcept
{
	if (have_dgm_context) {
		return EEXIST;
	}
	korvi::msg::unix_msg_reap_abandoned();
	auto *ctx = hpool_zero(nullptr, messaging_dgm_context);
	if (ctx == nullptr) {
		return ENOMEM;
	}
	ctx->pid = getpid();
	ctx->lockfile_fd = -1;
	ctx->recv_cb = recv_cb;
	ctx->recv_cb_private_data = recv_cb_private_data;
	struct sockaddr_un addr;
	if (strlen(lockfile_dir) >= sizeof(ctx->lockfile_dir) || strlen(socket_dir) >= sizeof(ctx->socket_dir)) {
		hpool_free(ctx);
		return ENAMETOOLONG;
	}
	strcpy(ctx->lockfile_dir, lockfile_dir);
	strcpy(ctx->socket_dir, socket_dir);
	int ret = socket_addr(&addr, socket_dir, ctx->pid);
	if (ret != 0) {
		hpool_free(ctx);
		return ret;
	}
	uint64_t unique = 0;
	ret = create_lockfile(ctx, ctx->pid, &ctx->lockfile_fd, &unique);
	if (ret != 0) {
		DEBUG(1, ("%s: messaging_dgm_create_lockfile failed: %s\n", __func__, strerror(ret)));
		hpool_free(ctx);
		return ret;
	}
	// From here on the destructor removes the lock file again.
	hpool_set_destructor(ctx, dgm_context_destructor);
	ctx->msg_callbacks = poll_funcs_init_kloop(ctx);
	if (ctx->msg_callbacks == nullptr) {
		hpool_free(ctx);
		return ENOMEM;
	}
	ctx->tevent_handle = poll_funcs_kloop_register(ctx, ctx->msg_callbacks, ev);
	if (ctx->tevent_handle == nullptr) {
		hpool_free(ctx);
		return ENOMEM;
	}
	unlink(addr.sun_path);
	ret = unix_msg_init(&addr, ctx->msg_callbacks, 1024, dgm_recv, ctx, &ctx->dgm_ctx);
	if (ret != 0) {
		DEBUG(1, ("unix_msg_init failed: %s\n", strerror(ret)));
		hpool_free(ctx);
		return ret;
	}
	ctx->have_dgm_context = &have_dgm_context;
	have_dgm_context = true;
	global_dgm_context = ctx;
	*punique = unique;
	return 0;
}

void messaging_dgm_destroy(void) noexcept
{
	if (global_dgm_context != nullptr) {
		hpool_free(global_dgm_context);
		global_dgm_context = nullptr;
	}
}

int messaging_dgm_send(pid_t pid, const struct iovec *iov, int iovlen, const int *fds, size_t num_fds) noexcept
{
	messaging_dgm_context *ctx = global_dgm_context;
	if (ctx == nullptr) {
		return ENOTCONN;
	}
	korvi::msg::unix_msg_reap_abandoned();
	struct sockaddr_un dst;
	int ret = socket_addr(&dst, ctx->socket_dir, pid);
	if (ret != 0) {
		return ret;
	}
	DEBUG(10, ("%s: Sending message to %u\n", __func__, (unsigned)pid));
	return unix_msg_send(ctx->dgm_ctx, &dst, iov, iovlen, fds, num_fds);
}

int messaging_dgm_get_unique(pid_t pid, uint64_t *unique) noexcept
{
	messaging_dgm_context *ctx = global_dgm_context;
	if (ctx == nullptr) {
		return EBADF;
	}
	if (pid == getpid() && ctx->pid == pid) {
		return read_unique(ctx->lockfile_fd, unique);
	}
	char path[dir_max];
	int ret = lockfile_path(path, sizeof(path), ctx->lockfile_dir, pid);
	if (ret != 0) {
		return ret;
	}
	int fd = open(path, O_NONBLOCK | O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return errno;
	}
	ret = read_unique(fd, unique);
	close(fd);
	return ret;
}

int messaging_dgm_cleanup(pid_t pid) noexcept
{
	messaging_dgm_context *ctx = global_dgm_context;
	if (ctx == nullptr) {
		return ENOTCONN;
	}
	char lock_file[dir_max];
	struct sockaddr_un addr;
	int ret = socket_addr(&addr, ctx->socket_dir, pid);
	if (ret == 0) {
		ret = lockfile_path(lock_file, sizeof(lock_file), ctx->lockfile_dir, pid);
	}
	if (ret != 0) {
		return ret;
	}
	int fd = open(lock_file, O_NONBLOCK | O_WRONLY | O_CLOEXEC);
	if (fd == -1) {
		ret = errno;
		if (ret != ENOENT) {
			DEBUG(10, ("%s: open(%s) failed: %s\n", __func__, lock_file, strerror(ret)));
		}
		return ret;
	}
	ret = lock_whole_file(fd, F_WRLCK);
	if (ret != 0) {
		if (ret != EACCES && ret != EAGAIN) {
			DEBUG(10, ("%s: Could not get lock: %s\n", __func__, strerror(ret)));
		}
		close(fd);
		return ret;
	}
	DEBUG(10, ("%s: Cleaning up : %s\n", __func__, strerror(ret)));
	unlink(addr.sun_path);
	unlink(lock_file);
	close(fd);
	return 0;
}

int messaging_dgm_wipe(void) noexcept
{
	messaging_dgm_context *ctx = global_dgm_context;
	if (ctx == nullptr) {
		return ENOTCONN;
	}
	DIR *dir = opendir(ctx->socket_dir);
	if (dir == nullptr) {
		return errno;
	}
	pid_t own = getpid();
	struct dirent *dp;
	while ((dir != nullptr) && (dp = readdir(dir)) != nullptr) {
		char *end;
		unsigned long pid = strtoul(dp->d_name, &end, 10);
		pid_t p;
		// a name wider than a pid names no process of ours: cut, it would
		// be another one's
		if (pid == 0 || *end != '\0' || !korvi::narrow_to(pid, &p) || p == own) {
			continue;
		}
		int ret = messaging_dgm_cleanup(p);
		DEBUG(10, ("messaging_dgm_cleanup(%lu) returned %s\n", pid, ret != 0 ? strerror(ret) : "ok"));
	}
	closedir(dir);
	return 0;
}

void *messaging_dgm_register_kloop_context(HPOOL_CTX *mem_ctx, struct kloop_context *ev) noexcept
{
	messaging_dgm_context *ctx = global_dgm_context;
	if (ctx == nullptr) {
		return nullptr;
	}
	return poll_funcs_kloop_register(mem_ctx, ctx->msg_callbacks, ev);
}

namespace korvi::msg {

pid_t messaging_dgm_sender_pid()
{
	messaging_dgm_context *ctx = global_dgm_context;
	return ctx != nullptr && ctx->dgm_ctx != nullptr ? unix_msg_sender_pid(ctx->dgm_ctx) : 0;
}

size_t messaging_dgm_num_partials()
{
	messaging_dgm_context *ctx = global_dgm_context;
	return ctx != nullptr && ctx->dgm_ctx != nullptr ? unix_msg_num_partials(ctx->dgm_ctx) : 0;
}

} // namespace korvi::msg

// ---- references ----

namespace {

struct msg_dgm_ref {
	msg_dgm_ref *prev, *next;
	void *tevent_handle;
	messaging_dgm_recv_fn recv_cb;
	void *recv_cb_private_data;
};

// The process's references to its one endpoint: like the endpoint, the
// state of the one thread that runs the messaging loop.
msg_dgm_ref *refs;
pid_t dgm_pid;

// The reference each running broadcast goes to next, innermost first (a
// callback may run a nested loop). A callback may free any reference,
// its own or another's: the destructor moves a cursor that names it on.
struct broadcast_cursor {
	msg_dgm_ref *next;
	broadcast_cursor *outer;
};
broadcast_cursor *cursors;

void ref_broadcast(const uint8_t *msg, size_t msg_len, int *fds, size_t num_fds, void *)
{
	broadcast_cursor cur = {refs, cursors};
	cursors = &cur;
	while (cur.next != nullptr) {
		msg_dgm_ref *r = cur.next;
		cur.next = r->next;
		r->recv_cb(msg, msg_len, fds, num_fds, r->recv_cb_private_data);
	}
	cursors = cur.outer;
}

int ref_destructor(msg_dgm_ref *r)
{
	for (broadcast_cursor *c = cursors; c != nullptr; c = c->outer) {
		if (c->next == r) {
			c->next = r->next;
		}
	}
	if (r->prev != nullptr) {
		r->prev->next = r->next;
	} else if (refs == r) {
		refs = r->next;
	}
	if (r->next != nullptr) {
		r->next->prev = r->prev;
	}
	r->prev = r->next = nullptr;
	if (r->tevent_handle != nullptr) {
		hpool_free(r->tevent_handle);
		r->tevent_handle = nullptr;
	}
	DEBUG(10, ("refs=%p\n", (void *)refs));
	if (refs == nullptr) {
		messaging_dgm_destroy();
	}
	return 0;
}

} // namespace

void *messaging_dgm_ref(HPOOL_CTX *mem_ctx, struct kloop_context *ev, uint64_t *unique, const char *socket_dir,
                        const char *lockfile_dir, messaging_dgm_recv_fn recv_cb, void *recv_cb_private_data,
                        int *err) noexcept
{
	auto *r = hpool_zero(mem_ctx, msg_dgm_ref);
	if (r == nullptr) {
		*err = ENOMEM;
		return nullptr;
	}
	msg_dgm_ref *tmp_refs = refs;
	if (tmp_refs != nullptr && dgm_pid != getpid()) {
		// A forked child: the inherited endpoint is the parent's.
		messaging_dgm_destroy();
		tmp_refs = nullptr;
	}
	if (tmp_refs == nullptr) {
		int ret = messaging_dgm_init(ev, unique, socket_dir, lockfile_dir, ref_broadcast, nullptr);
		DEBUG(10, ("messaging_dgm_init returned %s\n", strerror(ret)));
		if (ret != 0) {
			DEBUG(10, ("messaging_dgm_init failed: %s\n", strerror(ret)));
			hpool_free(r);
			*err = ret;
			return nullptr;
		}
		dgm_pid = getpid();
	} else {
		int ret = messaging_dgm_get_unique(getpid(), unique);
		if (ret != 0) {
			hpool_free(r);
			*err = ret;
			return nullptr;
		}
		r->tevent_handle = messaging_dgm_register_kloop_context(r, ev);
		if (r->tevent_handle == nullptr) {
			hpool_free(r);
			*err = ENOMEM;
			return nullptr;
		}
	}
	r->recv_cb = recv_cb;
	r->recv_cb_private_data = recv_cb_private_data;
	r->next = refs;
	if (refs != nullptr) {
		refs->prev = r;
	}
	refs = r;
	hpool_set_destructor(r, ref_destructor);
	return r;
}
