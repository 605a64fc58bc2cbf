// From a host name to a ready cli_state: resolve and connect, negotiate,
// session setup with an optional anonymous retry, tree connect; and the
// IPC$ connections to a server or a workgroup's master browser.
#include "libsmb/cli_internal.h"
#include "hpool/hpool_internal.h"
#include "kloop/blocking.h"
#include "smb/protocol_of.h"

#include <korvi/debug.h>
#include <korvi/nbt_kx3.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_exec.h>
#include <korvi/platform_misc.h>
#include <korvi/status.h>
#include <korvi/util_net.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr int kFileServerType = 0x20;
constexpr uint32_t kConnectNbDeadlineSec = 20;
constexpr uint16_t kSmb2Credits = 8192;

// ---- the socket step ----

struct cli_connect_sock_state {
	const char **called_names;
	const char **calling_names;
	int *called_types;
	struct sockaddr_storage *addrs;
	int fd;
	uint16_t port;
};

void cli_connect_sock_done(struct kloop_req *subreq);

int connect_sock_state_destructor(struct cli_connect_sock_state *state)
{
	if (state->fd != -1) {
		close(state->fd);
		state->fd = -1;
	}
	return 0;
}

// A socket to host: the program named by LIBSMB_PROG in the environment,
// when set, stands for the server (port 0); otherwise pss, or every
// address host resolves to as name_type, raced by smbsock_any_connect on
// port (0: 445 and 139, with a NetBIOS session request calling myname).
// The socket belongs to the request until recv hands it over: freeing the
// request before closes it. host and myname must outlive the request.
struct kloop_req *cli_connect_sock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *host, int name_type,
                                        const struct sockaddr_storage *pss, const char *myname, uint16_t port)
{
	struct cli_connect_sock_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_connect_sock_state);
	if (req == nullptr)
		return nullptr;
	state->fd = -1;
	hpool_set_destructor(state, connect_sock_state_destructor);

	const char *prog = getenv("LIBSMB_PROG");
	if (prog != nullptr) {
		state->fd = sock_exec(prog);
		if (state->fd == -1) {
			return nterror_posted(req, ev, map_nt_error_from_unix(errno), __location__);
		}
		state->port = 0;
		kloop_req_done(req);
		return kloop_req_post(req, ev);
	}

	unsigned num_addrs = 0;
	if (pss == nullptr || is_zero_addr(pss)) {
		NTSTATUS status = resolve_name_list(state, host, name_type, &state->addrs, &num_addrs);
		if (!NT_STATUS_IS_OK(status)) {
			return nterror_posted(req, ev, status, __location__);
		}
	} else {
		state->addrs = hpool_array(state, struct sockaddr_storage, 1);
		if (kloop_req_nomem(state->addrs, req))
			return kloop_req_post(req, ev);
		state->addrs[0] = *pss;
		num_addrs = 1;
	}
	state->called_names = hpool_array(state, const char *, num_addrs);
	state->called_types = hpool_array(state, int, num_addrs);
	state->calling_names = hpool_array(state, const char *, num_addrs);
	if (num_addrs != 0 && (kloop_req_nomem(state->called_names, req) || kloop_req_nomem(state->called_types, req) ||
	                       kloop_req_nomem(state->calling_names, req)))
		return kloop_req_post(req, ev);
	for (unsigned i = 0; i < num_addrs; i++) {
		state->called_names[i] = host;
		state->called_types[i] = name_type;
		state->calling_names[i] = myname;
	}
	struct kloop_req *subreq =
	        smbsock_any_connect_send(state, ev, state->addrs, state->called_names, state->called_types,
	                                 state->calling_names, nullptr, num_addrs, port);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_connect_sock_done, req);
	return req;
}

void cli_connect_sock_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_connect_sock_state);
	NTSTATUS status = smbsock_any_connect_recv(subreq, &state->fd, nullptr, &state->port);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	set_socket_options(state->fd, lp_socket_options());
	kloop_req_done(req);
}

NTSTATUS cli_connect_sock_recv(struct kloop_req *req, int *pfd, uint16_t *pport)
{
	auto *state = kloop_req_data(req, struct cli_connect_sock_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*pfd = state->fd;
	*pport = state->port;
	state->fd = -1;
	return NT_STATUS_OK;
}

// ---- cli_connect_nb ----

struct cli_connect_nb_state {
	const char *desthost;
	int signing_state;
	int flags;
	// unwatched: the request's own (it makes it, frees it on failure) until the receipt hands it over
	struct cli_state *cli;
};

void cli_connect_nb_done(struct kloop_req *subreq);

int connect_nb_state_destructor(struct cli_connect_nb_state *state)
{
	cli_shutdown(state->cli);
	state->cli = nullptr;
	return 0;
}

} // namespace

struct kloop_req *cli_connect_nb_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *host,
                                      const struct sockaddr_storage *dest_ss, uint16_t port, int name_type,
                                      const char *myname, int signing_state, int flags) noexcept
{
	struct cli_connect_nb_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_connect_nb_state);
	if (req == nullptr)
		return nullptr;
	state->signing_state = signing_state;
	state->flags = flags;
	hpool_set_destructor(state, connect_nb_state_destructor);

	if (host != nullptr) {
		const char *hash = strchr(host, '#');
		if (hash != nullptr) {
			// The name type is one byte: cut, a wider one would call another name.
			long type = strtol(hash + 1, nullptr, 16);
			if (type < 0 || type > 0xFF) {
				return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
			}
			name_type = int(type);
			host = hpool_strndup(state, host, strcspn(host, "#"));
			if (kloop_req_nomem(host, req))
				return kloop_req_post(req, ev);
		}
		state->desthost = host;
	} else if (dest_ss != nullptr) {
		state->desthost = print_canonical_sockaddr(state, dest_ss);
		if (kloop_req_nomem(state->desthost, req))
			return kloop_req_post(req, ev);
	} else {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}

	struct kloop_req *subreq = cli_connect_sock_send(state, ev, host, name_type, dest_ss, myname, port);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_connect_nb_done, req);
	return req;
}

namespace {

void cli_connect_nb_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_connect_nb_state);
	int fd = -1;
	uint16_t port = 0;
	NTSTATUS status = cli_connect_sock_recv(subreq, &fd, &port);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	bool fd_closed = false;
	state->cli = korvi::libsmb::cli_state_create_reporting(nullptr, fd, state->desthost, nullptr,
	                                                       state->signing_state, state->flags, &fd_closed);
	if (state->cli == nullptr) {
		// A failure after the transport took the socket has closed it.
		if (!fd_closed)
			close(fd);
		kloop_req_nterror(req, NT_STATUS_NO_MEMORY);
		return;
	}
	kloop_req_done(req);
}

} // namespace

NTSTATUS cli_connect_nb_recv(struct kloop_req *req, struct cli_state **pcli) noexcept
{
	auto *state = kloop_req_data(req, struct cli_connect_nb_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*pcli = state->cli;
	state->cli = nullptr;
	return NT_STATUS_OK;
}

NTSTATUS cli_connect_nb(const char *host, const struct sockaddr_storage *dest_ss, uint16_t port, int name_type,
                        const char *myname, int signing_state, int flags, struct cli_state **pcli) noexcept
{
	struct timeval end = timeval_current_ofs(kConnectNbDeadlineSec, 0);
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_connect_nb_send(frame, ev, host, dest_ss, port, name_type, myname, signing_state,
		                                   flags);
	        },
	        [&](struct kloop_req *req) { return cli_connect_nb_recv(req, pcli); }, &end);
}

// ---- cli_start_connection ----

namespace {

struct cli_start_connection_state {
	struct kloop_context *ev;
	// unwatched: the request's own (it makes it, frees it on failure) until the receipt hands it over
	struct cli_state *cli;
	int min_protocol;
	int max_protocol;
};

void cli_start_connection_connected(struct kloop_req *subreq);
void cli_start_connection_done(struct kloop_req *subreq);

int start_connection_state_destructor(struct cli_start_connection_state *state)
{
	cli_shutdown(state->cli);
	state->cli = nullptr;
	return 0;
}

} // namespace

struct kloop_req *cli_start_connection_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *my_name,
                                            const char *dest_host, const struct sockaddr_storage *dest_ss, int port,
                                            int signing_state, int flags) noexcept
{
	struct cli_start_connection_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_start_connection_state);
	if (req == nullptr)
		return nullptr;
	// The port is a 16-bit number: a wider one would connect elsewhere.
	uint16_t port16 = 0;
	if (!korvi::narrow_to(port, &port16)) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->ev = ev;
	hpool_set_destructor(state, start_connection_state_destructor);
	if (signing_state == SMB_SIGNING_IPC_DEFAULT) {
		state->min_protocol = lp_client_ipc_min_protocol();
		state->max_protocol = lp_client_ipc_max_protocol();
	} else {
		state->min_protocol = lp_client_min_protocol();
		state->max_protocol = lp_client_max_protocol();
	}
	struct kloop_req *subreq = cli_connect_nb_send(state, ev, dest_host, dest_ss, port16, kFileServerType,
	                                               my_name, signing_state, flags);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_start_connection_connected, req);
	return req;
}

namespace {

void cli_start_connection_connected(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_start_connection_state);
	NTSTATUS status = cli_connect_nb_recv(subreq, &state->cli);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	subreq =
	        smbXcli_negprot_send(state, state->ev, state->cli->conn, korvi::libsmb::cli_request_timeout(state->cli),
	                             korvi::smb::protocol_of(state->min_protocol),
	                             korvi::smb::protocol_of(state->max_protocol));
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_start_connection_done, req);
}

void cli_start_connection_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_start_connection_state);
	NTSTATUS status = smbXcli_negprot_recv(subreq);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (smbXcli_conn_protocol(state->cli->conn) >= PROTOCOL_SMB2_02)
		smb2cli_conn_set_max_credits(state->cli->conn, kSmb2Credits);
	kloop_req_done(req);
}

} // namespace

NTSTATUS cli_start_connection_recv(struct kloop_req *req, struct cli_state **output_cli) noexcept
{
	auto *state = kloop_req_data(req, struct cli_start_connection_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*output_cli = state->cli;
	state->cli = nullptr;
	return NT_STATUS_OK;
}

NTSTATUS cli_start_connection(struct cli_state **output_cli, const char *my_name, const char *dest_host,
                              const struct sockaddr_storage *dest_ss, int port, int signing_state, int flags) noexcept
{
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_start_connection_send(frame, ev, my_name, dest_host, dest_ss, port, signing_state,
		                                         flags);
	        },
	        [&](struct kloop_req *req) { return cli_start_connection_recv(req, output_cli); });
}

// ---- cli_full_connection ----

namespace {

struct cli_full_connection_state {
	struct kloop_context *ev;
	const char *service;
	const char *service_type;
	const char *user;
	const char *domain;
	const char *password;
	int pw_len;
	int flags;
	// unwatched: the request's own (it makes it, frees it on failure) until the receipt hands it over
	struct cli_state *cli;
};

// Signing is mandatory on the connection when either side requires it.
bool signing_mandatory(struct cli_state *cli)
{
	constexpr uint16_t SMB1_SIGNATURES_REQUIRED = 0x08;
	constexpr uint16_t SMB2_SIGNING_REQUIRED = 0x02;
	if (smbXcli_conn_signing_mandatory(cli->conn))
		return true;
	if (smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02)
		return (smb2cli_conn_server_security_mode(cli->conn) & SMB2_SIGNING_REQUIRED) != 0;
	return (smb1cli_conn_server_security_mode(cli->conn) & SMB1_SIGNATURES_REQUIRED) != 0;
}

void cli_full_connection_started(struct kloop_req *subreq);
void cli_full_connection_sess_set_up(struct kloop_req *subreq);
void cli_full_connection_done(struct kloop_req *subreq);

int full_connection_state_destructor(struct cli_full_connection_state *state)
{
	cli_shutdown(state->cli);
	state->cli = nullptr;
	return 0;
}

} // namespace

struct kloop_req *cli_full_connection_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, const char *my_name,
                                           const char *dest_host, const struct sockaddr_storage *dest_ss, int port,
                                           const char *service, const char *service_type, const char *user,
                                           const char *domain, const char *password, int flags,
                                           int signing_state) noexcept
{
	struct cli_full_connection_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_full_connection_state);
	if (req == nullptr)
		return nullptr;
	hpool_set_destructor(state, full_connection_state_destructor);
	state->ev = ev;
	state->service = service;
	state->service_type = service_type;
	state->user = user;
	state->domain = domain;
	state->password = password;
	state->flags = flags;
	size_t pw_len = state->password != nullptr ? strlen(state->password) : 0;
	// The session setup takes the length as an int.
	if (pw_len >= INT_MAX) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	state->pw_len = state->password != nullptr ? int(pw_len) + 1 : 0;
	if (state->password == nullptr)
		state->password = "";

	struct kloop_req *subreq =
	        cli_start_connection_send(state, ev, my_name, dest_host, dest_ss, port, signing_state, flags);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_full_connection_started, req);
	return req;
}

namespace {

void cli_full_connection_started(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_full_connection_state);
	NTSTATUS status = cli_start_connection_recv(subreq, &state->cli);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	// The password is text: its length never makes it a ready response.
	subreq = cli_session_setup_password_send(state, state->ev, state->cli, state->user,
	                                         state->pw_len != 0 ? state->password : nullptr, state->domain);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_full_connection_sess_set_up, req);
}

// After the session setup: with ANONYMOUS_FALLBACK a failed setup is tried
// once more as anonymous, except where a password was given and signing
// is mandatory; then the tree connect when a service was asked for.
void cli_full_connection_sess_set_up(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_full_connection_state);
	NTSTATUS status = cli_session_setup_recv(subreq);
	hpool_free(subreq);

	if (!NT_STATUS_IS_OK(status) && (state->flags & CLI_FULL_CONNECTION_ANONYMOUS_FALLBACK)) {
		// Falling back to an anonymous session on a connection that must
		// sign would throw away the protection the caller's password was
		// to give.
		bool has_password = state->password[0] != '\0';
		if (has_password && signing_mandatory(state->cli)) {
			kloop_req_nterror(req, status);
			return;
		}
		state->flags &= ~CLI_FULL_CONNECTION_ANONYMOUS_FALLBACK;
		subreq = cli_session_setup_send(state, state->ev, state->cli, "", "", 0, "", 0, state->domain);
		if (kloop_req_nomem(subreq, req))
			return;
		kloop_req_set_callback(subreq, cli_full_connection_sess_set_up, req);
		return;
	}
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	if (state->service == nullptr) {
		kloop_req_done(req);
		return;
	}
	subreq = cli_tree_connect_password_send(state, state->ev, state->cli, state->service, state->service_type,
	                                        state->pw_len != 0 ? state->password : nullptr);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_full_connection_done, req);
}

void cli_full_connection_done(struct kloop_req *subreq)
{
	NTSTATUS status = cli_tree_connect_recv(subreq);
	kloop_req_simple_finish_ntstatus(subreq, status);
}

} // namespace

NTSTATUS cli_full_connection_recv(struct kloop_req *req, struct cli_state **output_cli) noexcept
{
	auto *state = kloop_req_data(req, struct cli_full_connection_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*output_cli = state->cli;
	state->cli = nullptr;
	return NT_STATUS_OK;
}

NTSTATUS cli_full_connection(struct cli_state **output_cli, const char *my_name, const char *dest_host,
                             const struct sockaddr_storage *dest_ss, int port, const char *service,
                             const char *service_type, const char *user, const char *domain, const char *password,
                             int flags, int signing_state) noexcept
{
	return korvi::kloop::run_blocking(
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_full_connection_send(frame, ev, my_name, dest_host, dest_ss, port, service,
		                                        service_type, user, domain, password, flags, signing_state);
	        },
	        [&](struct kloop_req *req) { return cli_full_connection_recv(req, output_cli); });
}

// ---- IPC$ connections ----

struct cli_state *get_ipc_connect(const char *server, const struct sockaddr_storage *server_ss,
                                  const struct user_auth_info *user_info) noexcept
{
	int flags = CLI_FULL_CONNECTION_ANONYMOUS_FALLBACK;
	if (get_cmdline_auth_info_use_kerberos(user_info))
		flags |= CLI_FULL_CONNECTION_USE_KERBEROS;
	const char *user = get_cmdline_auth_info_username(user_info);
	const char *pass = get_cmdline_auth_info_password(user_info);
	struct cli_state *cli = nullptr;
	NTSTATUS status = cli_full_connection(&cli, nullptr, server, server_ss, 0, "IPC$", "IPC", user ? user : "",
	                                      lp_workgroup(), pass ? pass : "", flags, SMB_SIGNING_DEFAULT);
	if (NT_STATUS_IS_OK(status))
		return cli;
	if (server != nullptr && is_ipaddress(server)) {
		// The address may know a NetBIOS name the server accepts.
		char remote_name[256];
		if (name_status_find("*", 0, 0, server_ss, remote_name))
			return get_ipc_connect(remote_name, server_ss, user_info);
	}
	return nullptr;
}

struct cli_state *get_ipc_connect_master_ip(HPOOL_CTX *ctx, struct sockaddr_storage *mb_ip,
                                            const struct user_auth_info *user_info, char **pp_workgroup_out) noexcept
{
	*pp_workgroup_out = nullptr;
	char addr[46] = {0};
	print_sockaddr(addr, sizeof(addr), mb_ip);
	DEBUG(99, ("Looking up name of master browser %s\n", addr));

	char name[256];
	// The browse-master name: 0x01 0x02 "__MSBROWSE__" 0x02.
	static const char msbrowse[] = "\01\02__MSBROWSE__\02";
	if (!name_status_find("*", 0, 0x1d, mb_ip, name) && !name_status_find(msbrowse, 1, 0x1d, mb_ip, name)) {
		DEBUG(99, ("Could not retrieve name status for %s\n", addr));
		return nullptr;
	}
	struct sockaddr_storage server_ss;
	if (!find_master_ip(name, &server_ss)) {
		DEBUG(99, ("Could not find master ip for %s\n", name));
		return nullptr;
	}
	*pp_workgroup_out = hpool_strdup(ctx, name);
	DEBUG(4, ("found master browser %s, %s\n", name, addr));
	print_sockaddr(addr, sizeof(addr), &server_ss);
	return get_ipc_connect(addr, &server_ss, user_info);
}

struct cli_state *get_ipc_connect_master_ip_bcast(HPOOL_CTX *ctx, const struct user_auth_info *user_info,
                                                  char **pp_workgroup_out) noexcept
{
	*pp_workgroup_out = nullptr;
	DEBUG(99, ("Do broadcast lookup for workgroups on local network\n"));
	static const char msbrowse[] = "\01\02__MSBROWSE__\02";
	struct sockaddr_storage *ip_list = nullptr;
	int count = 0;
	NTSTATUS status = name_resolve_bcast(msbrowse, 1, scratch_ctx(), &ip_list, &count);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(99, ("No master browsers responded: %s\n", nt_errstr(status)));
		return nullptr;
	}
	struct cli_state *cli = nullptr;
	for (int i = 0; i < count && cli == nullptr; i++) {
		char addr[46] = {0};
		print_sockaddr(addr, sizeof(addr), &ip_list[i]);
		DEBUG(99, ("Found master browser %s\n", addr));
		cli = get_ipc_connect_master_ip(ctx, &ip_list[i], user_info, pp_workgroup_out);
	}
	hpool_free(ip_list);
	return cli;
}
