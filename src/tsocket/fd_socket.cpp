// The outgoing connect retries on loop timers: each attempt gets its own
// end time, 10 ms at first and half as long again after each, up to about
// 256 ms, until the connect succeeds, fails hard or the caller's time-out
// ends the request. The socket is closed on every path that does not hand
// it to the caller.
#include <korvi/platform_socket.h>

#include <korvi/async_sock.h>
#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/platform_os2.h>
#include <korvi/platform_sys.h>
#include <korvi/platform_uid.h>
#include <korvi/status.h>
#include <korvi/util_general.h>
#include <korvi/util_net.h>
#include <korvi/util_sys.h>
#include <korvi/util_time.h>

#include "tsocket/bsd_direct.h"
#include "tsocket/fd_socket_internal.h"
#include "hpool/hpool_internal.h"
#include "kloop/posted.h"
#include "os/narrow.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using korvi::kloop::nterror_posted;

namespace korvi::tsocket {

namespace {
connect_attempt_observer attempt_observer;
} // namespace

void set_connect_attempt_observer(connect_attempt_observer observer) noexcept
{
	attempt_observer = observer;
}

} // namespace korvi::tsocket

namespace {

constexpr int kFirstAttemptUs = 10000;
constexpr int kAttemptGrowthLimitUs = 250000;
constexpr size_t kAddrText = 46;

struct open_socket_out_state {
	int fd;
	struct kloop_context *ev;
	struct sockaddr_storage ss;
	socklen_t salen;
	uint16_t port;
	int wait_usec;
	struct kloop_req *connect_subreq;
};

void open_socket_out_connected(struct kloop_req *subreq);

void open_socket_out_cleanup(struct kloop_req *req, enum kloop_req_state req_state)
{
	auto *state = kloop_req_data(req, struct open_socket_out_state);
	hpool_free(state->connect_subreq);
	state->connect_subreq = nullptr;
	if (req_state == KLOOP_REQ_DONE) {
		// Kept for the caller until it is received.
		return;
	}
	if (state->fd != -1) {
		close(state->fd);
		state->fd = -1;
	}
}

// Starts one connect attempt with its own end time.
bool start_attempt(struct kloop_req *req, struct open_socket_out_state *state)
{
	if (korvi::tsocket::attempt_observer != nullptr) {
		korvi::tsocket::attempt_observer(state->wait_usec);
	}
	state->connect_subreq = async_connect_send(state, state->ev, state->fd, (const struct sockaddr *)&state->ss,
	                                           state->salen, nullptr, nullptr, nullptr);
	if (state->connect_subreq == nullptr) {
		return false;
	}
	// An attempt's wait starts at kFirstAttemptUs and grows by half while below the limit.
	KORVI_BOUND(state->wait_usec > 0);
	if (!kloop_req_set_endtime(state->connect_subreq, state->ev,
	                           timeval_current_ofs(0, (uint32_t)state->wait_usec))) {
		hpool_free(state->connect_subreq);
		state->connect_subreq = nullptr;
		return false;
	}
	kloop_req_set_callback(state->connect_subreq, open_socket_out_connected, req);
	return true;
}

// A connect still under way when its attempt's wait ran out is tried
// again, each wait half as long again as the last (up to a limit), until
// the request's own time-out ends it; EISCONN is a connect that made it.
void open_socket_out_connected(struct kloop_req *subreq)
{
	auto *req = (struct kloop_req *)kloop_req_callback_data_void(subreq);
	auto *state = kloop_req_data(req, struct open_socket_out_state);
	int sys_errno = 0;
	int ret = async_connect_recv(subreq, &sys_errno);
	hpool_free(subreq);
	state->connect_subreq = nullptr;
	if (ret == 0) {
		kloop_req_done(req);
		return;
	}
	if (sys_errno == ETIMEDOUT || sys_errno == EINPROGRESS || sys_errno == EALREADY || sys_errno == EAGAIN) {
		if (state->wait_usec < kAttemptGrowthLimitUs) {
			state->wait_usec = state->wait_usec * 3 / 2;
		}
		if (!start_attempt(req, state)) {
			kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		}
		return;
	}
	if (sys_errno == EISCONN) {
		kloop_req_done(req);
		return;
	}
	kloop_req_nterror(req, map_nt_error_from_unix(sys_errno));
}

struct open_socket_out_defer_state {
	struct kloop_context *ev;
	struct sockaddr_storage ss;
	uint16_t port;
	int timeout;
	int fd;
};

void open_socket_out_defer_connected(struct kloop_req *subreq)
{
	auto *req = (struct kloop_req *)kloop_req_callback_data_void(subreq);
	auto *state = kloop_req_data(req, struct open_socket_out_defer_state);
	NTSTATUS status = open_socket_out_recv(subreq, &state->fd);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

void open_socket_out_defer_waited(struct kloop_req *subreq)
{
	auto *req = (struct kloop_req *)kloop_req_callback_data_void(subreq);
	auto *state = kloop_req_data(req, struct open_socket_out_defer_state);
	bool ret = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	if (!ret) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	subreq = open_socket_out_send(state, state->ev, &state->ss, state->port, state->timeout);
	if (subreq == nullptr) {
		kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		return;
	}
	kloop_req_set_callback(subreq, open_socket_out_defer_connected, req);
}

void open_socket_out_defer_cleanup(struct kloop_req *req, enum kloop_req_state req_state)
{
	auto *state = kloop_req_data(req, struct open_socket_out_defer_state);
	if (req_state == KLOOP_REQ_DONE) {
		return;
	}
	if (state->fd != -1) {
		close(state->fd);
		state->fd = -1;
	}
}

void set_reuse(int fd, int option, const char *name, bool rebind, uint16_t port, int dlevel)
{
	int val = rebind ? 1 : 0;
	if (setsockopt(fd, SOL_SOCKET, option, &val, sizeof(val)) == -1) {
		if (dlevel <= MAX_DEBUG_LEVEL) {
			DEBUG(dlevel, ("open_socket_in(): setsockopt: "));
			DEBUGADD(dlevel, ("%s = %s ", name, val ? "true" : "false"));
			DEBUGADD(dlevel, ("on port %d failed ", port));
			DEBUGADD(dlevel, ("with error = %s\n", strerror(errno)));
		}
	}
}

// The request's status; on success the socket moves from the state to the
// caller before the request is marked received, so the cleanup keeps it.
NTSTATUS hand_over_socket(struct kloop_req *req, int *state_fd, int *pfd)
{
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	enum kloop_req_state rs;
	uint64_t err;
	if (kloop_req_is_error(req, &rs, &err)) {
		kloop_req_received(req);
		return rs == KLOOP_REQ_TIMED_OUT ? NT_STATUS_IO_TIMEOUT : NT_STATUS_NO_MEMORY;
	}
	*pfd = *state_fd;
	*state_fd = -1;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// Reads and drops n bytes of a packet that will not be delivered.
NTSTATUS drop_bytes(int fd, size_t n, unsigned int timeout)
{
	char scratch[4096];
	while (n > 0) {
		size_t piece = n < sizeof(scratch) ? n : sizeof(scratch);
		NTSTATUS status = read_fd_with_timeout(fd, scratch, piece, piece, timeout, nullptr);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		n -= piece;
	}
	return NT_STATUS_OK;
}

} // namespace

KORVI_EXPORT struct kloop_req *open_socket_out_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                    const struct sockaddr_storage *pss, uint16_t port,
                                                    int timeout) noexcept
{
	struct open_socket_out_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct open_socket_out_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->ss = *pss;
	state->port = port;
	state->wait_usec = kFirstAttemptUs;
	state->salen = (socklen_t)-1;
	state->fd = socket(state->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (state->fd == -1) {
		return nterror_posted(req, ev, map_nt_error_from_unix(errno), __location__);
	}
	kloop_req_set_cleanup_fn(req, open_socket_out_cleanup);
	// A negative time-out is a time already past: the connect ends at the
	// loop's next turn, where made unsigned it would wait 49 days.
	if (!kloop_req_set_endtime(req, ev, timeval_current_ofs_msec(timeout > 0 ? (uint32_t)timeout : 0))) {
		hpool_free(req);
		return nullptr;
	}
	if (state->ss.ss_family == AF_INET) {
		auto *psa = (struct sockaddr_in *)&state->ss;
		state->salen = sizeof(struct sockaddr_in);
		psa->sin_port = htons(port);
	} else if (state->ss.ss_family == AF_UNIX) {
		state->salen = sizeof(struct sockaddr_un);
	}
	char addr[kAddrText];
	print_sockaddr(addr, sizeof(addr), &state->ss);
	DEBUG(3, ("Connecting to %s at port %u\n", addr, (unsigned)port));
	if (!start_attempt(req, state)) {
		hpool_free(req);
		return nullptr;
	}
	return req;
}

KORVI_EXPORT NTSTATUS open_socket_out_recv(struct kloop_req *req, int *pfd) noexcept
{
	auto *state = kloop_req_data(req, struct open_socket_out_state);
	return hand_over_socket(req, &state->fd, pfd);
}

KORVI_EXPORT NTSTATUS open_socket_out(const struct sockaddr_storage *pss, uint16_t port, int timeout, int *pfd) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	struct kloop_context *ev = korvi_kloop_context_init(frame);
	struct kloop_req *req = ev != nullptr ? open_socket_out_send(frame, ev, pss, port, timeout) : nullptr;
	if (req != nullptr) {
		if (!kloop_req_poll(req, ev)) {
			status = NT_STATUS_INTERNAL_ERROR;
		} else {
			status = open_socket_out_recv(req, pfd);
		}
	}
	hpool_free(frame);
	return status;
}

KORVI_EXPORT struct kloop_req *open_socket_out_defer_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                                          struct timeval wait_time, const struct sockaddr_storage *pss,
                                                          uint16_t port, int timeout) noexcept
{
	struct open_socket_out_defer_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct open_socket_out_defer_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->ev = ev;
	state->ss = *pss;
	state->port = port;
	state->timeout = timeout;
	state->fd = -1;
	kloop_req_set_cleanup_fn(req, open_socket_out_defer_cleanup);
	struct timeval now = timeval_current();
	struct kloop_req *subreq = kloop_wakeup_send(state, ev, timeval_sum(&now, &wait_time));
	if (subreq == nullptr) {
		hpool_free(req);
		return nullptr;
	}
	kloop_req_set_callback(subreq, open_socket_out_defer_waited, req);
	return req;
}

KORVI_EXPORT NTSTATUS open_socket_out_defer_recv(struct kloop_req *req, int *pfd) noexcept
{
	auto *state = kloop_req_data(req, struct open_socket_out_defer_state);
	return hand_over_socket(req, &state->fd, pfd);
}

KORVI_EXPORT int open_socket_in(int type, uint16_t port, int dlevel, const struct sockaddr_storage *psock,
                                bool rebind) noexcept
{
	struct sockaddr_storage sock = *psock;
	if (sock.ss_family == AF_INET) {
		((struct sockaddr_in *)&sock)->sin_port = htons(port);
	}
	int res = socket(sock.ss_family, type | SOCK_CLOEXEC, 0);
	if (res == -1) {
		if (dlevel <= MAX_DEBUG_LEVEL) {
			DEBUG(0, ("open_socket_in(): socket() call failed: "));
			DEBUGADD(0, ("%s\n", strerror(errno)));
		}
		return -1;
	}
	set_reuse(res, SO_REUSEADDR, "SO_REUSEADDR", rebind, port, dlevel);
	set_reuse(res, SO_REUSEPORT, "SO_REUSEPORT", rebind, port, dlevel);
	if (bind(res, (struct sockaddr *)&sock, sizeof(struct sockaddr_in)) == -1) {
		if (dlevel <= MAX_DEBUG_LEVEL && (port == 137 || port == 139 || port == 445)) {
			char addr[kAddrText];
			DEBUG(dlevel, ("bind failed on port %d ", port));
			DEBUGADD(dlevel, ("socket_addr = %s.\n", print_sockaddr(addr, sizeof(addr), &sock)));
			DEBUGADD(dlevel, ("Error = %s\n", strerror(errno)));
		}
		close(res);
		return -1;
	}
	DEBUG(10, ("bind succeeded on port %d\n", port));
	return res;
}

KORVI_EXPORT int open_udp_socket(const char *host, uint16_t port) noexcept
{
	struct sockaddr_storage ss;
	if (host == nullptr || !interpret_string_addr(&ss, host, 0)) {
		DEBUG(10, ("open_udp_socket: can't resolve name %s\n", host ? host : "NULL"));
		return -1;
	}
	int res = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (res == -1) {
		return -1;
	}
	if (ss.ss_family != AF_INET) {
		DEBUG(1, ("unknown socket family %d", ss.ss_family));
		close(res);
		return -1;
	}
	((struct sockaddr_in *)&ss)->sin_port = htons(port);
	if (connect(res, (struct sockaddr *)&ss, sizeof(struct sockaddr_in)) != 0) {
		close(res);
		return -1;
	}
	return res;
}

KORVI_EXPORT int create_pipe_sock(const char *socket_dir, const char *socket_name, mode_t dir_perms) noexcept
{
	mode_t old_umask = umask(0);
	int sock = -1;
	char *path = nullptr;
	struct sockaddr_un sunaddr;
	sec_init();
	if (!directory_create_or_exist_strict(socket_dir, sec_initial_uid(), dir_perms)) {
		goto out;
	}
	sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (sock == -1) {
		DEBUG(0, ("create_pipe_sock: socket error %s\n", strerror(errno)));
		goto out;
	}
	path = hpool_asprintf(nullptr, "%s/%s", socket_dir, socket_name);
	if (path == nullptr || strlen(path) >= sizeof(sunaddr.sun_path)) {
		// A cut name would bind somewhere else than asked.
		close(sock);
		sock = -1;
		goto out;
	}
	unlink(path);
	memset(&sunaddr, 0, sizeof(sunaddr));
	sunaddr.sun_family = AF_UNIX;
	memcpy(sunaddr.sun_path, path, strlen(path) + 1);
	if (bind(sock, (struct sockaddr *)&sunaddr, sizeof(sunaddr)) == -1) {
		DEBUG(0, ("bind failed on pipe socket %s: %s\n", path, strerror(errno)));
		close(sock);
		sock = -1;
	}
out:
	hpool_free(path);
	umask(old_umask);
	return sock;
}

KORVI_EXPORT NTSTATUS read_fd_with_timeout(int fd, char *buf, size_t mincnt, size_t maxcnt, unsigned int time_out,
                                           size_t *size_ret) noexcept
{
	if (maxcnt == 0) {
		return NT_STATUS_OK;
	}
	size_t nread = 0;
	if (time_out == 0) {
		if (mincnt == 0) {
			mincnt = maxcnt;
		}
		while (nread < mincnt) {
			ssize_t readret = sys_read(fd, buf + nread, maxcnt - nread);
			if (readret == 0) {
				DEBUG(5, ("read_fd_with_timeout: blocking read. EOF from client.\n"));
				return NT_STATUS_END_OF_FILE;
			}
			if (readret == -1) {
				return map_nt_error_from_unix(errno);
			}
			nread += (size_t)readret;
		}
	} else {
		while (nread < mincnt) {
			int revents = 0;
			int pollrtn = poll_intr_one_fd(fd, POLLIN | POLLHUP, (int)time_out, &revents);
			if (pollrtn == -1) {
				return map_nt_error_from_unix(errno);
			}
			if (pollrtn == 0 || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
				DEBUG(10, ("read_fd_with_timeout: timeout read. select timed out.\n"));
				return NT_STATUS_IO_TIMEOUT;
			}
			ssize_t readret = sys_read(fd, buf + nread, maxcnt - nread);
			if (readret == 0) {
				DEBUG(5, ("read_fd_with_timeout: timeout read. EOF from client.\n"));
				return NT_STATUS_END_OF_FILE;
			}
			if (readret == -1) {
				return map_nt_error_from_unix(errno);
			}
			nread += (size_t)readret;
		}
	}
	if (size_ret != nullptr) {
		*size_ret = nread;
	}
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS read_data_ntstatus(int fd, char *buffer, size_t N) noexcept
{
	return read_fd_with_timeout(fd, buffer, N, N, 0, nullptr);
}

KORVI_EXPORT NTSTATUS read_smb_length_return_keepalive(int fd, char *inbuf, unsigned int timeout, size_t *len) noexcept
{
	NTSTATUS status = read_fd_with_timeout(fd, inbuf, 4, 4, timeout, nullptr);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	const auto *b = (const uint8_t *)inbuf;
	*len = ((size_t)(b[1] & 1) << 16) | ((size_t)b[2] << 8) | b[3];
	if (b[0] == 0x85) {
		DEBUG(5, ("Got keepalive packet\n"));
	}
	DEBUG(10, ("got smb length of %lu\n", (unsigned long)*len));
	return NT_STATUS_OK;
}

KORVI_EXPORT NTSTATUS receive_smb_raw(int fd, char *buffer, size_t buflen, unsigned int timeout, size_t maxlen,
                                      size_t *p_len) noexcept
{
	size_t len = 0;
	NTSTATUS status = read_smb_length_return_keepalive(fd, buffer, timeout, &len);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("read_fd_with_timeout failed, read error = %s.\n", nt_errstr(status)));
		return status;
	}
	if (len > buflen) {
		DEBUG(0, ("Invalid packet length! (%lu bytes).\n", (unsigned long)len));
		// The packet is dropped whole, or the stream is broken.
		NTSTATUS drained = drop_bytes(fd, len, timeout);
		return NT_STATUS_IS_OK(drained) ? NT_STATUS_INVALID_PARAMETER : drained;
	}
	if (len > 0) {
		size_t want = maxlen != 0 && len > maxlen ? maxlen : len;
		status = read_fd_with_timeout(fd, buffer + 4, want, want, timeout, nullptr);
		if (NT_STATUS_IS_OK(status) && want < len) {
			status = drop_bytes(fd, len - want, timeout);
		}
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(0, ("read_fd_with_timeout failed, read error = %s.\n", nt_errstr(status)));
			return status;
		}
		buffer[4 + want] = 0;
		buffer[4 + want + 1] = 0;
		len = want;
	}
	*p_len = len;
	return NT_STATUS_OK;
}

KORVI_EXPORT bool send_keepalive(int client) noexcept
{
	unsigned char buf[4] = {0x85, 0, 0, 0};
	// a server that has gone gives false, never a SIGPIPE in the caller
	struct iovec iov = {buf, sizeof(buf)};
	ssize_t n;
	do {
		n = korvi::tsocket::bsd_writev(client, &iov, 1);
	} while (n == -1 && errno == EINTR);
	return n == 4;
}

KORVI_EXPORT size_t read_udp_v4_socket(int fd, char *buf, size_t len, struct sockaddr_storage *psa) noexcept
{
	socklen_t socklen = sizeof(*psa);
	memset(psa, 0, sizeof(*psa));
	ssize_t ret = sys_recvfrom(fd, buf, len, 0, (struct sockaddr *)psa, &socklen);
	if (ret <= 0) {
		if (errno == EAGAIN) {
			DEBUG(10, ("read_udp_v4_socket: returned EAGAIN\n"));
		} else {
			DEBUG(2, ("read_udp_v4_socket: failed. errno=%s\n", strerror(errno)));
		}
		return 0;
	}
	if (psa->ss_family != AF_INET) {
		DEBUG(2, ("read_udp_v4_socket: invalid address family %d (not IPv4)\n", psa->ss_family));
		return 0;
	}
	char addr[kAddrText];
	DEBUG(10, ("read_udp_v4_socket: ip %s port %d read: %lu\n", print_sockaddr(addr, sizeof(addr), psa),
	           ntohs(((struct sockaddr_in *)psa)->sin_port), (unsigned long)ret));
	return (size_t)ret;
}

KORVI_EXPORT int poll_one_fd(int fd, int events, int timeout, int *revents) noexcept
{
	short ev = 0;
	if (!korvi::narrow_to(events, &ev)) {
		errno = EINVAL;
		return -1;
	}
	struct pollfd pfd = {fd, ev, 0};
	int ret = poll(&pfd, 1, timeout);
	*revents = pfd.revents;
	return ret;
}

KORVI_EXPORT int poll_intr_one_fd(int fd, int events, int timeout, int *revents) noexcept
{
	short ev = 0;
	if (!korvi::narrow_to(events, &ev)) {
		errno = EINVAL;
		return -1;
	}
	struct pollfd pfd = {fd, ev, 0};
	int ret = sys_poll_intr(&pfd, 1, timeout);
	if (ret <= 0) {
		*revents = 0;
		return ret;
	}
	*revents = pfd.revents;
	return 1;
}

KORVI_EXPORT bool is_a_socket(int fd) noexcept
{
	int v;
	socklen_t l = sizeof(int);
	return getsockopt(fd, SOL_SOCKET, SO_TYPE, (char *)&v, &l) == 0;
}
