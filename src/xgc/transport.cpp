// The synchronous daemon transport: finding and checking the daemon's
// socket, connecting, the version handshake and the switch to the
// privileged socket on every new connection, and the bounded read and write
// loops. Uses the runtime heap only and never logs.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <korvi/util_genrand.h>
#include <korvi/util_time.h>

#include "os/assert.h"
#include "xgc/internal.h"

#ifndef KORVI_PATH_PREFIX
#define KORVI_PATH_PREFIX ""
#endif

struct nssgated_context {
	int fd;
	bool is_privileged;
	pid_t pid;
};

namespace korvi::xgc {
namespace detail {
exchange_hook_fn exchange_hook = nullptr;
struct nssgated_context *default_context() noexcept;
int context_fd(const struct nssgated_context *ctx) noexcept
{
	return ctx != nullptr ? ctx->fd : -1;
}
bool context_privileged(const struct nssgated_context *ctx) noexcept
{
	return ctx != nullptr && ctx->is_privileged;
}
} // namespace detail

namespace {

constexpr const char default_socket_dir[] = KORVI_PATH_PREFIX "/korvi/var/run/nssgated";
constexpr const char socket_name[] = "pipe";
// An exchange with the daemon (the request written, the answer read, and
// the handshake of a new connection on the way) gives up once 61 waits of
// wait_ms have passed since it began: about 305 s. One deadline for the
// whole, so a daemon that sends a byte now and then cannot keep a caller,
// and the lock of the default connection, for longer than a silent one.
constexpr int exchange_waits = 61;

const char *socket_dir_override = nullptr;
int wait_ms = 5000;

int64_t now_us() noexcept
{
	struct timespec ts;
	clock_gettime_mono(&ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The monotonic time in microseconds at which an exchange starting now
// gives up.
int64_t exchange_deadline() noexcept
{
	return now_us() + static_cast<int64_t>(wait_ms) * exchange_waits * 1000;
}

// The process id, kept current across fork: every request carries it and
// every connection lookup compares it, and getpid is a system call.
pid_t cached_pid = 0;
void refresh_pid() noexcept
{
	cached_pid = getpid();
}
pid_t current_pid() noexcept
{
	static const bool registered = [] {
		refresh_pid();
		pthread_atfork(nullptr, nullptr, refresh_pid);
		return true;
	}();
	(void)registered;
	return cached_pid;
}

void close_connection(struct nssgated_context *ctx) noexcept
{
	if (ctx->fd != -1) {
		close(ctx->fd);
		ctx->fd = -1;
	}
	ctx->is_privileged = false;
}

// The process-wide connection. Its exchanges are serialised so that two
// threads using the plain calls never read each other's answers.
struct default_connection {
	struct nssgated_context ctx = {-1, false, 0};
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	default_connection() noexcept
	{
		// A child forked while another thread held the lock must not
		// inherit it held.
		pthread_atfork(nullptr, nullptr, [] { pthread_mutex_init(&instance().lock, nullptr); });
	}
	~default_connection() { close_connection(&ctx); }
	static default_connection &instance() noexcept
	{
		static default_connection conn;
		return conn;
	}
};

class default_guard {
public:
	explicit default_guard(struct nssgated_context **ctx) noexcept
	{
		if (*ctx == nullptr) {
			default_connection &conn = default_connection::instance();
			pthread_mutex_lock(&conn.lock);
			lock_ = &conn.lock;
			*ctx = &conn.ctx;
		}
	}
	~default_guard()
	{
		if (lock_ != nullptr)
			pthread_mutex_unlock(lock_);
	}
	default_guard(const default_guard &) = delete;
	default_guard &operator=(const default_guard &) = delete;

private:
	pthread_mutex_t *lock_ = nullptr;
};

int make_safe_fd(int fd) noexcept
{
	if (fd >= 0 && fd <= 2) {
		int dup = fcntl(fd, F_DUPFD, 3);
		close(fd);
		if (dup == -1)
			return -1;
		if (dup < 3) {
			close(dup);
			return -1;
		}
		fd = dup;
	}
	int fl = fcntl(fd, F_GETFL);
	if (fl == -1 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) == -1) {
		close(fd);
		return -1;
	}
	fl = fcntl(fd, F_GETFD);
	if (fl == -1 || fcntl(fd, F_SETFD, fl | FD_CLOEXEC) == -1) {
		close(fd);
		return -1;
	}
	return fd;
}

// Only root may have placed the daemon's socket: a directory or socket that
// anyone else owns or may replace would hand identities to an impostor.
bool owned_by_root(const struct stat &st) noexcept
{
	return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool peer_is_root(int fd) noexcept
{
	struct ucred cred = {};
	socklen_t len = sizeof(cred);
	return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) && cred.uid == 0;
}

int open_socket(const char *dir) noexcept
{
	struct sockaddr_un sa;
	if (!detail::root_socket_address(dir, socket_name, &sa))
		return -1;
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd == -1)
		return -1;
	fd = make_safe_fd(fd);
	if (fd == -1)
		return -1;

	constexpr int connect_limit = 30;
	int waited = 0;
	for (;;) {
		if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0)
			break;
		int err = errno;
		if (waited >= connect_limit) {
			close(fd);
			return -1;
		}
		if (err == EAGAIN) {
			// A full listen queue: the daemon is busy, try again soon.
			unsigned delay = generate_random() % 3 + 1;
			sleep(delay);
			waited += static_cast<int>(delay);
		} else if (err == EINPROGRESS) {
			struct pollfd pfd = {fd, POLLOUT, 0};
			int ret = poll(&pfd, 1, (connect_limit - waited) * 1000);
			if (ret == 1) {
				int soerr = -1;
				socklen_t len = sizeof(soerr);
				if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0)
					break;
			}
			waited += connect_limit;
		} else if (err != EINTR) {
			close(fd);
			errno = err;
			return -1;
		}
	}
	if (!peer_is_root(fd)) {
		close(fd);
		errno = ENOENT;
		return -1;
	}
	return fd;
}

int exchange(struct nssgated_context *ctx, int cmd, bool need_priv, struct nssgated_request *request,
             struct nssgated_response *response, int64_t deadline) noexcept;

// The handshake of a new connection counts against the deadline of the
// exchange that opens it.
int open_connection(struct nssgated_context *ctx, bool nested, bool need_priv, int64_t deadline) noexcept
{
	if (ctx == nullptr)
		return -1;
	pid_t me = current_pid();
	if (ctx->pid != me) {
		close_connection(ctx);
		ctx->pid = me;
	}
	if (need_priv && ctx->fd != -1 && !ctx->is_privileged)
		close_connection(ctx);
	if (ctx->fd != -1)
		return ctx->fd;
	if (nested)
		return -1;

	int fd = open_socket(detail::socket_dir());
	if (fd == -1)
		return -1;
	ctx->fd = fd;
	ctx->is_privileged = false;

	struct nssgated_request req;
	struct nssgated_response resp;
	memset(&req, 0, sizeof(req));
	memset(&resp, 0, sizeof(resp));
	req.transport_flags = NSSGATE_FLAG_NESTED;
	int st = exchange(ctx, NSSGATE_CMD_INTERFACE_VERSION, false, &req, &resp, deadline);
	nssgated_free_response(&resp);
	if (st != NSSGATE_STATUS_SUCCESS || resp.data.interface_version != NSSGATE_INTERFACE_VERSION) {
		close_connection(ctx);
		return -1;
	}

	memset(&req, 0, sizeof(req));
	memset(&resp, 0, sizeof(resp));
	req.transport_flags = NSSGATE_FLAG_NESTED;
	st = exchange(ctx, NSSGATE_CMD_PRIV_PIPE_DIR, false, &req, &resp, deadline);
	size_t dir_len = extra_len(&resp);
	const char *dir = extra_text(&resp);
	if (st == NSSGATE_STATUS_SUCCESS && dir_len > 0 && memchr(dir, '\0', dir_len) != nullptr) {
		int priv_fd = open_socket(dir);
		if (priv_fd != -1) {
			close(ctx->fd);
			ctx->fd = priv_fd;
			ctx->is_privileged = true;
		}
	}
	nssgated_free_response(&resp);
	if (ctx->fd == -1)
		return -1; // the daemon hung up during the exchange
	if (need_priv && !ctx->is_privileged)
		return -1;
	return ctx->fd;
}

// may_reconnect: nothing of this request has reached the socket yet, so a
// daemon that dropped an idle connection can be dialled again; once part of
// a request went out, a new connection would get half a request.
// One wait of the read and write loops, at most until the exchange's
// deadline: the events seen, 0 to go round again (a signal, or the wait
// ran out), or -1 once the deadline passed and the connection has been
// closed.
int wait_ready(struct nssgated_context *ctx, int fd, short events, int64_t deadline) noexcept
{
	int64_t left = deadline - now_us();
	if (left <= 0) {
		close_connection(ctx);
		return -1;
	}
	// rounded up: a wait that ends early only goes round again
	int64_t left_ms = (left + 999) / 1000;
	KORVI_BOUND(left_ms >= 1);
	struct pollfd pfd = {fd, events, 0};
	int ret = poll(&pfd, 1, left_ms < wait_ms ? static_cast<int>(left_ms) : wait_ms);
	if (ret == -1) {
		if (errno == EINTR)
			return 0;
		close_connection(ctx);
		return -1;
	}
	return ret == 0 ? 0 : pfd.revents;
}

// Whether all size bytes went out. (A count is not returned: a size_t of
// 4 GiB - 1 read back as an int is -1, a whole write taken for a failed one.)
bool write_all(struct nssgated_context *ctx, const void *buf, size_t size, bool nested, bool need_priv,
               bool may_reconnect, int64_t deadline) noexcept
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	for (;;) {
		int fd = open_connection(ctx, nested, need_priv, deadline);
		if (fd == -1) {
			errno = ENOENT;
			return false;
		}
		size_t done = 0;
		bool again = false;
		while (done < size) {
			// A daemon that dropped the connection shows when the
			// write fails (a closed local peer refuses at once, and
			// nothing reaches anyone): then, if nothing of this request
			// went out yet, the connection is made again.
			bool dropped = false;
			// No SIGPIPE for a daemon that hangs up now: the
			// write fails instead.
			ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
			if (n > 0) {
				done += static_cast<size_t>(n);
				KORVI_ASSERT(done <= size);
				continue;
			}
			if (n == -1 && errno == EINTR)
				continue;
			if (n == -1 && (errno == EPIPE || errno == ECONNRESET)) {
				dropped = true;
			} else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
				close_connection(ctx);
				return false;
			}
			if (!dropped) {
				// No room: wait for it, as long as the reads wait.
				int revents = wait_ready(ctx, fd, POLLIN | POLLOUT | POLLHUP, deadline);
				if (revents == -1)
					return false;
				if (revents == 0)
					continue;
				dropped = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
			}
			if (dropped) {
				close_connection(ctx);
				if (!may_reconnect || done > 0)
					return false;
				again = true;
				break;
			}
		}
		if (!again)
			return true;
		may_reconnect = false;
	}
}

// Whether all size bytes came in (for the same reason as write_all, not
// how many).
bool read_all(struct nssgated_context *ctx, void *buf, size_t size, int64_t deadline) noexcept
{
	int fd = open_connection(ctx, false, false, deadline);
	if (fd == -1)
		return false;
	uint8_t *p = static_cast<uint8_t *>(buf);
	size_t done = 0;
	while (done < size) {
		int revents = wait_ready(ctx, fd, POLLIN | POLLHUP, deadline);
		if (revents == -1)
			return false;
		if (revents & (POLLIN | POLLERR | POLLHUP)) {
			ssize_t n = read(fd, p + done, size - done);
			if (n == -1 && (errno == EINTR || errno == EAGAIN))
				continue;
			if (n <= 0) {
				close_connection(ctx);
				return false;
			}
			done += static_cast<size_t>(n);
			KORVI_ASSERT(done <= size);
		}
	}
	return true;
}

int send_request(struct nssgated_context *ctx, int cmd, bool need_priv, struct nssgated_request *request,
                 int64_t deadline) noexcept
{
	const char *env = getenv("_NO_NSSGATED");
	if (env != nullptr && strcmp(env, "1") == 0)
		return NSSGATE_STATUS_NOTFOUND;

	struct nssgated_request tmp;
	if (request == nullptr) {
		memset(&tmp, 0, sizeof(tmp));
		request = &tmp;
	}
	if (request->extra_len != 0 && request->extra_data.data == nullptr) {
		errno = ENOENT;
		return NSSGATE_STATUS_UNAVAIL;
	}
	request->length = NSSGATE_REQUEST_SIZE;
	request->cmd = static_cast<uint32_t>(cmd);
	request->pid = static_cast<uint32_t>(current_pid());
	bool nested = (request->transport_flags & NSSGATE_FLAG_NESTED) != 0;

	if (!write_all(ctx, request, sizeof(*request), nested, need_priv, true, deadline)) {
		errno = ENOENT;
		return NSSGATE_STATUS_UNAVAIL;
	}
	if (request->extra_len != 0 &&
	    !write_all(ctx, request->extra_data.data, request->extra_len, nested, need_priv, false, deadline)) {
		// Answers are matched to requests by their order: once part of
		// a request went out, a connection kept open would give the
		// next request this one's answer.
		close_connection(ctx);
		errno = ENOENT;
		return NSSGATE_STATUS_UNAVAIL;
	}
	return NSSGATE_STATUS_SUCCESS;
}

int get_response(struct nssgated_context *ctx, struct nssgated_response *response, int64_t deadline) noexcept
{
	struct nssgated_response tmp;
	bool temporary = response == nullptr;
	if (temporary) {
		memset(&tmp, 0, sizeof(tmp));
		response = &tmp;
	}
	response->result = 0;
	bool got = read_all(ctx, response, sizeof(*response), deadline);
	response->extra_data.data = nullptr;
	if (!got) {
		errno = ENOENT;
		return NSSGATE_STATUS_UNAVAIL;
	}
	if (response->length < NSSGATE_RESPONSE_SIZE) {
		errno = ENOENT;
		return NSSGATE_STATUS_UNAVAIL;
	}
	if (response->length > max_answer_length) {
		// Refused before allocating; what follows on the stream can
		// no longer be framed.
		close_connection(ctx);
		errno = ENOENT;
		return NSSGATE_STATUS_UNAVAIL;
	}
	if (response->length > NSSGATE_RESPONSE_SIZE) {
		size_t n = response->length - NSSGATE_RESPONSE_SIZE;
		// One spare zero byte past the received data: text parsers get
		// a terminator they cannot read beyond.
		char *extra = static_cast<char *>(heap_malloc(n + 1));
		if (extra == nullptr) {
			close_connection(ctx);
			errno = ENOENT;
			return NSSGATE_STATUS_UNAVAIL;
		}
		if (!read_all(ctx, extra, n, deadline)) {
			heap_free(extra);
			errno = ENOENT;
			return NSSGATE_STATUS_UNAVAIL;
		}
		extra[n] = '\0';
		response->extra_data.data = extra;
	}
	int result = response->result == NSSGATE_RESULT_OK ? NSSGATE_STATUS_SUCCESS : NSSGATE_STATUS_NOTFOUND;
	if (temporary) {
		nssgated_free_response(response);
		wipe(response, sizeof(*response));
	}
	return result;
}

int exchange(struct nssgated_context *ctx, int cmd, bool need_priv, struct nssgated_request *request,
             struct nssgated_response *response, int64_t deadline) noexcept
{
	int st = send_request(ctx, cmd, need_priv, request, deadline);
	if (st != NSSGATE_STATUS_SUCCESS)
		return st;
	return get_response(ctx, response, deadline);
}

int request_response(struct nssgated_context *ctx, int cmd, bool need_priv, struct nssgated_request *request,
                     struct nssgated_response *response) noexcept
{
	if (detail::exchange_hook != nullptr) [[unlikely]] {
		struct nssgated_response tmp;
		if (response == nullptr) {
			memset(&tmp, 0, sizeof(tmp));
			int st = detail::exchange_hook(cmd, need_priv, request, &tmp);
			nssgated_free_response(&tmp);
			return st;
		}
		return detail::exchange_hook(cmd, need_priv, request, response);
	}
	default_guard guard(&ctx);
	return exchange(ctx, cmd, need_priv, request, response, exchange_deadline());
}

} // namespace

namespace detail {
void set_socket_dir(const char *dir) noexcept
{
	socket_dir_override = dir;
}
const char *socket_dir() noexcept
{
	return socket_dir_override != nullptr ? socket_dir_override : default_socket_dir;
}
void set_wait_ms(int ms) noexcept
{
	wait_ms = ms;
}
struct timeval exchange_end() noexcept
{
	return timeval_current_ofs_msec(static_cast<uint32_t>(wait_ms) * exchange_waits);
}
bool root_socket_address(const char *dir, const char *name, struct sockaddr_un *sa) noexcept
{
	struct stat st;
	if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_root(st)) {
		errno = ENOENT;
		return false;
	}
	*sa = {};
	sa->sun_family = AF_UNIX;
	int n = snprintf(sa->sun_path, sizeof(sa->sun_path), "%s/%s", dir, name);
	if (n < 0 || static_cast<size_t>(n) >= sizeof(sa->sun_path)) {
		errno = ENAMETOOLONG;
		return false;
	}
	if (lstat(sa->sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) {
		errno = ENOENT;
		return false;
	}
	return true;
}
struct nssgated_context *default_context() noexcept
{
	return &default_connection::instance().ctx;
}
// The checked opening of a socket directory, for the blocking connection of
// the mapping calls.
int open_checked_socket(const char *dir) noexcept
{
	return open_socket(dir);
}
void reset_default_connection() noexcept
{
	default_connection &conn = default_connection::instance();
	pthread_mutex_lock(&conn.lock);
	close_connection(&conn.ctx);
	pthread_mutex_unlock(&conn.lock);
}
} // namespace detail

} // namespace korvi::xgc

using namespace korvi::xgc;

int nssgated_request_response(struct nssgated_context *ctx, int cmd, struct nssgated_request *request,
                              struct nssgated_response *response) noexcept
{
	return request_response(ctx, cmd, false, request, response);
}

int nssgated_priv_request_response(struct nssgated_context *ctx, int cmd, struct nssgated_request *request,
                                   struct nssgated_response *response) noexcept
{
	return request_response(ctx, cmd, true, request, response);
}

int nssgated_send_request(struct nssgated_context *ctx, int cmd, bool need_priv,
                          struct nssgated_request *request) noexcept
{
	default_guard guard(&ctx);
	return send_request(ctx, cmd, need_priv, request, exchange_deadline());
}

int nssgated_get_response(struct nssgated_context *ctx, struct nssgated_response *response) noexcept
{
	default_guard guard(&ctx);
	return get_response(ctx, response, exchange_deadline());
}

void nssgated_free_response(struct nssgated_response *response) noexcept
{
	if (response == nullptr || response->extra_data.data == nullptr)
		return;
	// Answers may carry session keys and PAC bytes.
	size_t n = response->length > NSSGATE_RESPONSE_SIZE && response->length <= max_answer_length
	                   ? response->length - NSSGATE_RESPONSE_SIZE
	                   : 0;
	wipe(response->extra_data.data, n);
	heap_free(response->extra_data.data);
	response->extra_data.data = nullptr;
}

struct nssgated_context *nssgated_ctx_create(void) noexcept
{
	auto *ctx = static_cast<struct nssgated_context *>(heap_calloc(1, sizeof(struct nssgated_context)));
	if (ctx == nullptr)
		return nullptr;
	ctx->fd = -1;
	return ctx;
}

void nssgated_ctx_free(struct nssgated_context *ctx) noexcept
{
	if (ctx == nullptr)
		return;
	close_connection(ctx);
	heap_free(ctx);
}
