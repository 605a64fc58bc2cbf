// Connecting a socket to an SMB server: direct TCP on 445, NetBIOS session
// service on 139 (session request, retried once with "*SMBSERVER"), the
// 445/139 race per address and the staggered race over several addresses.
#include "libsmb/cli_internal.h"
#include "hpool/hpool_internal.h"
#include "kloop/blocking.h"

#include <korvi/async_sock.h>
#include <korvi/debug.h>
#include <korvi/nmblib.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_socket.h>
#include <korvi/status.h>
#include <korvi/util_string.h>
#include <korvi/util_sys.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <climits>
#include <unistd.h>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr uint8_t NBSSrequest = 0x81;
constexpr uint8_t NBSSpositive = 0x82;
constexpr int kTcpConnectTimeoutMs = 5000;
constexpr uint32_t kNetbiosStartDelayUs = 5000;
constexpr uint32_t kNextAddressDelayUs = 10000;

// ---- NetBIOS session request on a connected socket ----
//
// On the wire, in one vectored write:
//   0x81 | length bit 16 | length bits 15-0 (big-endian) | called | calling
// where the names are first-level encoded with the configured scope.

struct cli_session_request_state {
	struct kloop_context *ev;
	int sock;
	uint8_t nb_hdr[4];
	struct iovec iov[3];
	uint8_t *reply;
	uint8_t response;
};

void session_request_sent(struct kloop_req *subreq);
void session_request_answered(struct kloop_req *subreq);

// Whether every label of the scope fits its length byte (at most 63), which
// name_mangle refuses otherwise: told apart here from its running out of
// memory, so that the caller sees which it was.
bool scope_labels_fit(const char *scope)
{
	for (const char *s = scope != nullptr ? scope : ""; *s != '\0';) {
		size_t l = strcspn(s, ".");
		if (l > 63)
			return false;
		s += l;
		if (*s == '.')
			s++;
	}
	return true;
}

// Writes the NetBIOS session request on sock (non-blocking, still the
// caller's) and reads the one-byte answer; recv gives NBSSpositive or the
// refusal, or the status the request failed with (a socket's errno mapped
// where it failed, not before: a status set while building it is given on
// as it was).
struct kloop_req *cli_session_request_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, int sock,
                                           const struct nmb_name *called, const struct nmb_name *calling)
{
	struct cli_session_request_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_session_request_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->sock = sock;

	if (!scope_labels_fit(lp_netbios_scope())) {
		DEBUG(1, ("the netbios scope has a label longer than 63 bytes\n"));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	// A name type is one byte of the name.
	if (called->name_type > 0xFF || calling->name_type > 0xFF) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	char *called_enc = name_mangle(state, called->name, korvi::low_bits<char>(called->name_type));
	if (kloop_req_nomem(called_enc, req))
		return kloop_req_post(req, ev);
	char *calling_enc = name_mangle(state, calling->name, korvi::low_bits<char>(calling->name_type));
	if (kloop_req_nomem(calling_enc, req))
		return kloop_req_post(req, ev);
	int called_len = name_len(reinterpret_cast<const unsigned char *>(called_enc), hpool_get_size(called_enc));
	int calling_len = name_len(reinterpret_cast<const unsigned char *>(calling_enc), hpool_get_size(calling_enc));
	if (called_len <= 0 || calling_len <= 0) {
		return nterror_posted(req, ev, NT_STATUS_INTERNAL_ERROR, __location__);
	}
	// The two names go in a 17-bit length: a long "netbios scope" makes
	// them longer than a session message can say.
	uint32_t len = uint32_t(called_len) + uint32_t(calling_len);
	if (len > 0x1FFFF) {
		DEBUG(1, ("session request of %u bytes: the netbios scope is too long\n", (unsigned)len));
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->nb_hdr[0] = NBSSrequest;
	state->nb_hdr[1] = uint8_t((len >> 16) & 1);
	state->nb_hdr[2] = uint8_t((len >> 8) & 0xFF);
	state->nb_hdr[3] = uint8_t(len & 0xFF);
	state->iov[0] = {state->nb_hdr, sizeof(state->nb_hdr)};
	state->iov[1] = {called_enc, size_t(called_len)};
	state->iov[2] = {calling_enc, size_t(calling_len)};

	struct kloop_req *subreq = writev_send(state, ev, nullptr, sock, true, state->iov, 3);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, session_request_sent, req);
	return req;
}

void session_request_sent(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_session_request_state);
	int err = 0;
	ssize_t ret = writev_recv(subreq, &err);
	hpool_free(subreq);
	if (ret == -1) {
		kloop_req_nterror(req, map_nt_error_from_unix(err));
		return;
	}
	subreq = read_smb_send(state, state->ev, state->sock);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, session_request_answered, req);
}

void session_request_answered(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_session_request_state);
	int err = 0;
	ssize_t ret = read_smb_recv(subreq, state, &state->reply, &err);
	hpool_free(subreq);
	if (ret < 4) {
		// Whatever the read said, a missing answer is an I/O error.
		kloop_req_nterror(req, map_nt_error_from_unix(EIO));
		return;
	}
	state->response = state->reply[0];
	kloop_req_done(req);
}

// NT_STATUS_OK with the response type, or the status the request failed
// with.
NTSTATUS cli_session_request_recv(struct kloop_req *req, uint8_t *response)
{
	auto *state = kloop_req_data(req, struct cli_session_request_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*response = state->response;
	return NT_STATUS_OK;
}

// ---- NetBIOS connect to one address ----

struct nb_connect_state {
	struct kloop_context *ev;
	const struct sockaddr_storage *addr;
	const char *called_name;
	struct nmb_name called;
	struct nmb_name calling;
	struct kloop_req *session_subreq;
	int sock;
};

void nb_connect_connected(struct kloop_req *subreq);
void nb_connect_done(struct kloop_req *subreq);

void nb_connect_cleanup(struct kloop_req *req, enum kloop_req_state req_state)
{
	auto *state = kloop_req_data(req, struct nb_connect_state);
	hpool_free(state->session_subreq);
	state->session_subreq = nullptr;
	if (req_state == KLOOP_REQ_DONE)
		return; // the socket waits for the receive
	if (state->sock != -1) {
		close(state->sock);
		state->sock = -1;
	}
}

bool nb_connect_start(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct nb_connect_state);
	struct kloop_req *subreq =
	        open_socket_out_send(state, state->ev, state->addr, 139, int(std::min<uint32_t>(call_deadline_cut(kTcpConnectTimeoutMs), INT_MAX)));
	if (kloop_req_nomem(subreq, req))
		return false;
	kloop_req_set_callback(subreq, nb_connect_connected, req);
	return true;
}

struct kloop_req *nb_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const struct sockaddr_storage *addr,
                                  const char *called_name, int called_type, const char *calling_name, int calling_type)
{
	struct nb_connect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct nb_connect_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->addr = addr;
	state->called_name = called_name;
	state->sock = -1;
	make_nmb_name(&state->called, called_name, called_type);
	make_nmb_name(&state->calling, calling_name, calling_type);
	kloop_req_set_cleanup_fn(req, nb_connect_cleanup);
	if (!nb_connect_start(req))
		return kloop_req_post(req, ev);
	return req;
}

void nb_connect_connected(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct nb_connect_state);
	NTSTATUS status = open_socket_out_recv(subreq, &state->sock);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	// The session request is written and read on the loop.
	if (set_blocking(state->sock, false) == -1) {
		kloop_req_nterror(req, map_nt_error_from_unix(errno));
		return;
	}
	subreq = cli_session_request_send(state, state->ev, state->sock, &state->called, &state->calling);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, nb_connect_done, req);
	state->session_subreq = subreq;
}

// A refused session request closes the socket and, unless "*SMBSERVER"
// was already asked for, connects again to ask for it (once); the refusal
// after that is RESOURCE_NAME_NOT_FOUND.
void nb_connect_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct nb_connect_state);
	uint8_t response = 0;
	NTSTATUS status = cli_session_request_recv(subreq, &response);
	hpool_free(subreq);
	state->session_subreq = nullptr;
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (response == NBSSpositive) {
		kloop_req_done(req);
		return;
	}
	close(state->sock);
	state->sock = -1;
	if (strequal(state->called_name, "*SMBSERVER")) {
		kloop_req_nterror(req, NT_STATUS_RESOURCE_NAME_NOT_FOUND);
		return;
	}
	// Servers that do not know themselves by the name asked for still
	// answer to the generic one.
	state->called_name = "*SMBSERVER";
	make_nmb_name(&state->called, state->called_name, 0x20);
	nb_connect_start(req);
}

NTSTATUS nb_connect_recv(struct kloop_req *req, int *sock)
{
	auto *state = kloop_req_data(req, struct nb_connect_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*sock = state->sock;
	state->sock = -1;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// ---- one address: 445 at once, 139 after 5 ms ----

struct smbsock_connect_state {
	struct kloop_context *ev;
	const struct sockaddr_storage *addr;
	const char *called_name;
	int called_type;
	const char *calling_name;
	int calling_type;
	struct kloop_req *req_445;
	struct kloop_req *req_139;
	int sock;
	uint16_t port;
};

void smbsock_connect_do_139(struct kloop_req *subreq);
void smbsock_connect_connected(struct kloop_req *subreq);

void smbsock_connect_cleanup(struct kloop_req *req, enum kloop_req_state req_state)
{
	auto *state = kloop_req_data(req, struct smbsock_connect_state);
	hpool_free(state->req_445);
	state->req_445 = nullptr;
	hpool_free(state->req_139);
	state->req_139 = nullptr;
	if (req_state == KLOOP_REQ_DONE)
		return;
	if (state->sock != -1) {
		close(state->sock);
		state->sock = -1;
	}
}

} // namespace

struct kloop_req *smbsock_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                       const struct sockaddr_storage *addr, uint16_t port, const char *called_name,
                                       int called_type, const char *calling_name, int calling_type) noexcept
{
	struct smbsock_connect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct smbsock_connect_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->addr = addr;
	state->sock = -1;
	state->called_name = called_name != nullptr ? called_name : "*SMBSERVER";
	state->called_type = called_type != -1 ? called_type : 0x20;
	state->calling_name = calling_name != nullptr ? calling_name : lp_netbios_name();
	state->calling_type = calling_type != -1 ? calling_type : 0x00;
	kloop_req_set_cleanup_fn(req, smbsock_connect_cleanup);

	if (port == 139) {
		state->req_139 = nb_connect_send(state, ev, addr, state->called_name, state->called_type,
		                                 state->calling_name, state->calling_type);
		if (kloop_req_nomem(state->req_139, req))
			return kloop_req_post(req, ev);
		kloop_req_set_callback(state->req_139, smbsock_connect_connected, req);
		return req;
	}
	state->req_445 = open_socket_out_send(state, ev, addr, port != 0 ? port : 445,
	                                      int(std::min<uint32_t>(call_deadline_cut(kTcpConnectTimeoutMs), INT_MAX)));
	if (kloop_req_nomem(state->req_445, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(state->req_445, smbsock_connect_connected, req);
	if (port != 0)
		return req;

	// The timer stands in the NetBIOS slot until it starts the attempt.
	state->req_139 = kloop_wakeup_send(state, ev, timeval_current_ofs(0, kNetbiosStartDelayUs));
	if (kloop_req_nomem(state->req_139, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(state->req_139, smbsock_connect_do_139, req);
	return req;
}

namespace {

void smbsock_connect_do_139(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smbsock_connect_state);
	bool ok = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	state->req_139 = nullptr;
	if (!ok) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	state->req_139 = nb_connect_send(state, state->ev, state->addr, state->called_name, state->called_type,
	                                 state->calling_name, state->calling_type);
	if (kloop_req_nomem(state->req_139, req))
		return;
	kloop_req_set_callback(state->req_139, smbsock_connect_connected, req);
}

// 445 and 139 race for one address (139 starting later,
// smbsock_connect_do_139): the first to connect wins and the other is
// freed with its socket; once both failed the request fails with the last
// failure.
void smbsock_connect_connected(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smbsock_connect_state);
	NTSTATUS status;
	if (subreq == state->req_445) {
		status = open_socket_out_recv(subreq, &state->sock);
		state->req_445 = nullptr;
		state->port = 445;
	} else if (subreq == state->req_139) {
		status = nb_connect_recv(subreq, &state->sock);
		state->req_139 = nullptr;
		state->port = 139;
	} else {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	hpool_free(subreq);
	if (NT_STATUS_IS_OK(status)) {
		// The loser goes with its socket.
		hpool_free(state->req_445);
		state->req_445 = nullptr;
		hpool_free(state->req_139);
		state->req_139 = nullptr;
		kloop_req_done(req);
		return;
	}
	state->sock = -1;
	if (state->req_445 == nullptr && state->req_139 == nullptr) {
		kloop_req_nterror(req, status);
		return;
	}
}

} // namespace

NTSTATUS smbsock_connect_recv(struct kloop_req *req, int *sock, uint16_t *ret_port) noexcept
{
	auto *state = kloop_req_data(req, struct smbsock_connect_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*sock = state->sock;
	state->sock = -1;
	if (ret_port != nullptr)
		*ret_port = state->port;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS smbsock_connect(const struct sockaddr_storage *addr, uint16_t port, const char *called_name, int called_type,
                         const char *calling_name, int calling_type, int *pfd, uint16_t *ret_port,
                         int sec_timeout) noexcept
{
	struct timeval end = timeval_current_ofs(uint32_t(sec_timeout), 0);
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return smbsock_connect_send(frame, ev, addr, port, called_name, called_type, calling_name,
		                                    calling_type);
	        },
	        [&](struct kloop_req *req) { return smbsock_connect_recv(req, pfd, ret_port); },
	        sec_timeout == 0 ? nullptr : &end);
}

// ---- several addresses, 10 ms apart ----

namespace {

struct smbsock_any_connect_state {
	struct kloop_context *ev;
	const struct sockaddr_storage *addrs;
	const char **called_names;
	int *called_types;
	const char **calling_names;
	int *calling_types;
	size_t num_addrs;
	uint16_t port;
	struct kloop_req **requests;
	size_t num_sent;
	size_t num_received;
	struct kloop_req *next_timer;
	int fd;
	uint16_t chosen_port;
	size_t chosen_index;
};

void smbsock_any_connect_trynext(struct kloop_req *subreq);
void smbsock_any_connect_connected(struct kloop_req *subreq);

void smbsock_any_connect_cleanup(struct kloop_req *req, enum kloop_req_state req_state)
{
	auto *state = kloop_req_data(req, struct smbsock_any_connect_state);
	for (size_t i = 0; i < state->num_sent; i++) {
		hpool_free(state->requests[i]);
		state->requests[i] = nullptr;
	}
	hpool_free(state->next_timer);
	state->next_timer = nullptr;
	if (req_state == KLOOP_REQ_DONE)
		return;
	if (state->fd != -1) {
		close(state->fd);
		state->fd = -1;
	}
}

// Starts the attempt for the next address and, while addresses remain,
// the timer that starts the one after it kNextAddressDelayUs later; the
// attempts already running go on. False, with the request failed for want
// of memory, when either cannot be made.
bool smbsock_any_connect_send_next(struct kloop_req *req)
{
	auto *state = kloop_req_data(req, struct smbsock_any_connect_state);
	size_t i = state->num_sent;
	KORVI_ASSERT(i < state->num_addrs && state->requests[i] == nullptr);
	struct kloop_req *subreq =
	        smbsock_connect_send(state->requests, state->ev, &state->addrs[i], state->port,
	                             state->called_names != nullptr ? state->called_names[i] : nullptr,
	                             state->called_types != nullptr ? state->called_types[i] : -1,
	                             state->calling_names != nullptr ? state->calling_names[i] : nullptr,
	                             state->calling_types != nullptr ? state->calling_types[i] : -1);
	if (kloop_req_nomem(subreq, req))
		return false;
	kloop_req_set_callback(subreq, smbsock_any_connect_connected, req);
	state->requests[i] = subreq;
	state->num_sent++;
	if (state->num_sent < state->num_addrs) {
		state->next_timer = kloop_wakeup_send(state, state->ev, timeval_current_ofs(0, kNextAddressDelayUs));
		if (kloop_req_nomem(state->next_timer, req))
			return false;
		kloop_req_set_callback(state->next_timer, smbsock_any_connect_trynext, req);
	}
	return true;
}

void smbsock_any_connect_trynext(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smbsock_any_connect_state);
	bool ok = kloop_wakeup_recv(subreq);
	hpool_free(subreq);
	state->next_timer = nullptr;
	if (!ok) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	smbsock_any_connect_send_next(req);
}

// The first address to connect wins (recv reports its index and port);
// the cleanup frees the other attempts with their sockets. The request
// fails with the last failure once every address has failed.
void smbsock_any_connect_connected(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct smbsock_any_connect_state);
	size_t chosen = state->num_sent;
	for (size_t i = 0; i < state->num_sent; i++) {
		if (state->requests[i] == subreq) {
			chosen = i;
			break;
		}
	}
	if (chosen == state->num_sent) {
		kloop_req_nterror(req, NT_STATUS_INTERNAL_ERROR);
		return;
	}
	int fd = -1;
	uint16_t port = 0;
	NTSTATUS status = smbsock_connect_recv(subreq, &fd, &port);
	hpool_free(subreq);
	state->requests[chosen] = nullptr;
	state->num_received++;
	if (NT_STATUS_IS_OK(status)) {
		state->fd = fd;
		state->chosen_port = port;
		state->chosen_index = chosen;
		kloop_req_done(req);
		return;
	}
	if (state->num_received == state->num_addrs) {
		kloop_req_nterror(req, status);
		return;
	}
}

} // namespace

struct kloop_req *smbsock_any_connect_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev,
                                           const struct sockaddr_storage *addrs, const char **called_names,
                                           int *called_types, const char **calling_names, int *calling_types,
                                           size_t num_addrs, uint16_t port) noexcept
{
	struct smbsock_any_connect_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct smbsock_any_connect_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->addrs = addrs;
	state->num_addrs = num_addrs;
	state->called_names = called_names;
	state->called_types = called_types;
	state->calling_names = calling_names;
	state->calling_types = calling_types;
	state->port = port;
	state->fd = -1;
	kloop_req_set_cleanup_fn(req, smbsock_any_connect_cleanup);
	if (num_addrs == 0) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	if (num_addrs > UINT32_MAX) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->requests = hpool_zero_array(state, struct kloop_req *, num_addrs);
	if (kloop_req_nomem(state->requests, req))
		return kloop_req_post(req, ev);
	if (!smbsock_any_connect_send_next(req))
		return kloop_req_post(req, ev);
	return req;
}

NTSTATUS smbsock_any_connect_recv(struct kloop_req *req, int *pfd, size_t *chosen_index, uint16_t *chosen_port) noexcept
{
	auto *state = kloop_req_data(req, struct smbsock_any_connect_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*pfd = state->fd;
	state->fd = -1;
	if (chosen_index != nullptr)
		*chosen_index = state->chosen_index;
	if (chosen_port != nullptr)
		*chosen_port = state->chosen_port;
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS smbsock_any_connect(const struct sockaddr_storage *addrs, const char **called_names, int *called_types,
                             const char **calling_names, int *calling_types, size_t num_addrs, uint16_t port,
                             int sec_timeout, int *pfd, size_t *chosen_index, uint16_t *chosen_port) noexcept
{
	struct timeval end = timeval_current_ofs(uint32_t(sec_timeout), 0);
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return smbsock_any_connect_send(frame, ev, addrs, called_names, called_types, calling_names,
		                                        calling_types, num_addrs, port);
	        },
	        [&](struct kloop_req *req) { return smbsock_any_connect_recv(req, pfd, chosen_index, chosen_port); },
	        sec_timeout == 0 ? nullptr : &end);
}
