// The connection object: creation and teardown, the DFS family and pipe
// lists, accessors, echo, the blocking SMB1 request, SMB1 frame layout and
// the error views.
#include "libsmb/cli_internal.h"

#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#include <korvi/platform_errno.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>
#include <korvi/util_general.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/fault.h>
#include <korvi/werror.h>

#include "os/assert.h"

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace korvi::libsmb;

struct GUID cli_state_client_guid;

namespace {

constexpr uint32_t SMB1_CAPS_OFFERED = 0x0001F338;
constexpr uint32_t CAP_UNICODE = 0x4;
constexpr uint32_t CAP_STATUS32 = 0x40;
constexpr uint32_t CAP_LEVEL_II_OPLOCKS = 0x80;
constexpr uint32_t CAP_EXTENDED_SECURITY = 0x80000000;
constexpr uint32_t SMB2_CAPS_OFFERED = 0x7F;


} // namespace

// ---- lists ----

void korvi::libsmb::cli_pipe_list_add(struct cli_state *cli, struct rpc_pipe_client *pipe) noexcept
{
	if (cli == nullptr || pipe == nullptr)
		return;
	// Same shape as the DFS list (the head's prev is the tail); a new pipe
	// goes in at the head.
	if (cli->pipe_list == nullptr) {
		pipe->prev = pipe;
		pipe->next = nullptr;
		cli->pipe_list = pipe;
		return;
	}
	pipe->prev = cli->pipe_list->prev;
	pipe->next = cli->pipe_list;
	cli->pipe_list->prev = pipe;
	cli->pipe_list = pipe;
}

void korvi::libsmb::cli_pipe_list_remove(struct cli_state *cli, struct rpc_pipe_client *pipe) noexcept
{
	if (cli == nullptr || pipe == nullptr || cli->pipe_list == nullptr)
		return;
	bool linked = false;
	for (struct rpc_pipe_client *p = cli->pipe_list; p != nullptr; p = p->next) {
		if (p == pipe) {
			linked = true;
			break;
		}
	}
	if (!linked)
		return;
	struct rpc_pipe_client *head = cli->pipe_list;
	if (pipe == head) {
		cli->pipe_list = pipe->next;
		if (pipe->next != nullptr)
			pipe->next->prev = head->prev;
	} else {
		pipe->prev->next = pipe->next;
		if (pipe->next != nullptr)
			pipe->next->prev = pipe->prev;
		else
			head->prev = pipe->prev;
	}
	pipe->prev = pipe->next = nullptr;
}

struct cli_state *korvi::libsmb::cli_dfs_family_head(struct cli_state *cli) noexcept
{
	if (cli == nullptr)
		return nullptr;
	struct cli_state *head = cli;
	while (head->prev != nullptr && head->prev->next != nullptr)
		head = head->prev;
	return head;
}

void korvi::libsmb::cli_dfs_family_append(struct cli_state *head, struct cli_state *cli) noexcept
{
	KORVI_ASSERT(head != nullptr && cli != nullptr && cli->prev == nullptr && cli->next == nullptr);
	if (head->prev == nullptr)
		head->prev = head;
	struct cli_state *tail = head->prev;
	cli->prev = tail;
	tail->next = cli;
	head->prev = cli;
}

namespace {

// Unlinks a connection other than the head.
void dfs_family_remove(struct cli_state *head, struct cli_state *cli)
{
	KORVI_ASSERT(cli != head);
	if (cli->prev != nullptr)
		cli->prev->next = cli->next;
	if (cli->next != nullptr)
		cli->next->prev = cli->prev;
	else if (head->prev == cli)
		head->prev = cli->prev;
	cli->prev = cli->next = nullptr;
}

// Keeps the glue's request records from writing into a freed connection.
int cli_state_destructor(struct cli_state *cli)
{
	forget_cli_requests(cli);
	return 0;
}

void cli_state_teardown(struct cli_state *cli)
{
	// A server that let a request time out is not asked for the replies of
	// the goodbyes either: they would wait out a time-out each.
	if (korvi::libsmb::cli_request_timed_out(cli))
		smbXcli_conn_disconnect(cli->conn, NT_STATUS_IO_TIMEOUT);
	cli_nt_pipes_close(cli);
	if (cli_state_has_tcon(cli))
		(void)cli_tdis(cli);
	// what still waits on the connection ends (its callback from the loop,
	// later): it cannot outlive the connection in progress
	smbXcli_conn_disconnect(cli->conn, NT_STATUS_CONNECTION_DISCONNECTED);
	hpool_free(cli);
}

} // namespace

// ---- creation and teardown ----

struct cli_state *korvi::libsmb::cli_state_create_reporting(HPOOL_CTX *mem_ctx, int fd, const char *remote_name,
                                                            const char *remote_realm, int signing_state, int flags,
                                                            bool *fd_closed) noexcept
{
	*fd_closed = false;
	bool use_spnego = lp_client_use_spnego();
	bool force_dos_errors = false;
	bool force_ascii = false;
	bool use_level_II_oplocks = false;

	struct GUID client_guid;
	if (!all_zero(reinterpret_cast<const uint8_t *>(&cli_state_client_guid), sizeof(cli_state_client_guid)))
		client_guid = cli_state_client_guid;
	else
		client_guid = GUID_random();

	auto *cli = hpool_zero(mem_ctx, struct cli_state);
	if (cli == nullptr)
		return nullptr;
	hpool_set_destructor(cli, cli_state_destructor);
	cli->server_domain = hpool_strdup(cli, "");
	cli->server_os = hpool_strdup(cli, "");
	cli->server_type = hpool_strdup(cli, "");
	cli->dfs_mountpoint = hpool_strdup(cli, "");
	if (cli->server_domain == nullptr || cli->server_os == nullptr || cli->server_type == nullptr ||
	    cli->dfs_mountpoint == nullptr)
		goto fail;
	cli->raw_status = NT_STATUS_INTERNAL_ERROR;
	cli->map_dos_errors = true;
	cli->timeout = 20000;

	if (getenv("CLI_FORCE_DOSERR") != nullptr || (flags & CLI_FULL_CONNECTION_FORCE_DOS_ERRORS))
		force_dos_errors = true;
	if (getenv("CLI_FORCE_ASCII") != nullptr || !lp_unicode() || (flags & CLI_FULL_CONNECTION_FORCE_ASCII))
		force_ascii = true;

	if (flags & CLI_FULL_CONNECTION_DONT_SPNEGO)
		use_spnego = false;
	else if (flags & CLI_FULL_CONNECTION_USE_KERBEROS)
		cli->use_kerberos = true;
	if ((flags & CLI_FULL_CONNECTION_FALLBACK_AFTER_KERBEROS) && cli->use_kerberos)
		cli->fallback_after_kerberos = true;
	if (flags & CLI_FULL_CONNECTION_USE_CCACHE)
		cli->use_ccache = true;
	if (flags & CLI_FULL_CONNECTION_USE_NT_HASH)
		cli->pw_nt_hash = true;
	if (flags & CLI_FULL_CONNECTION_OPLOCKS)
		cli->use_oplocks = true;
	if (flags & CLI_FULL_CONNECTION_LEVEL_II_OPLOCKS)
		use_level_II_oplocks = true;

	if (signing_state == SMB_SIGNING_IPC_DEFAULT)
		signing_state = lp_client_ipc_signing();
	if (signing_state == SMB_SIGNING_DEFAULT)
		signing_state = lp_client_signing();

	{
		// A setting that names none means signing off, as for the transport.
		enum smb_signing_setting setting = SMB_SIGNING_OFF;
		switch (signing_state) {
		case SMB_SIGNING_IPC_DEFAULT:
			setting = SMB_SIGNING_IPC_DEFAULT;
			break;
		case SMB_SIGNING_DEFAULT:
			setting = SMB_SIGNING_DEFAULT;
			break;
		case SMB_SIGNING_OFF:
			break;
		case SMB_SIGNING_IF_REQUIRED:
			setting = SMB_SIGNING_IF_REQUIRED;
			break;
		case SMB_SIGNING_DESIRED:
			setting = SMB_SIGNING_DESIRED;
			break;
		case SMB_SIGNING_REQUIRED:
			setting = SMB_SIGNING_REQUIRED;
			break;
		default:
			DEBUG(1, ("cli_state_create: signing setting %d names none, signing off\n", signing_state));
			break;
		}
		uint32_t smb1_capabilities = SMB1_CAPS_OFFERED;
		if (!force_dos_errors)
			smb1_capabilities |= CAP_STATUS32;
		if (!force_ascii)
			smb1_capabilities |= CAP_UNICODE;
		if (use_spnego)
			smb1_capabilities |= CAP_EXTENDED_SECURITY;
		if (use_level_II_oplocks)
			smb1_capabilities |= CAP_LEVEL_II_OPLOCKS;

		if (remote_realm != nullptr) {
			cli->remote_realm = hpool_strdup(cli, remote_realm);
			if (cli->remote_realm == nullptr)
				goto fail;
		}

		cli->conn =
		        smbXcli_conn_create(cli, fd, remote_name, setting, smb1_capabilities, &client_guid, SMB2_CAPS_OFFERED);
		if (cli->conn == nullptr)
			goto fail;
	}

	// The SMB1 process id is 16 bits: the low ones of ours tell our
	// connections apart as well as the whole would.
	cli->smb1.pid = korvi::low_bits<uint16_t>(getpid());
	cli->smb1.vc_num = cli->smb1.pid;
	cli->smb1.tcon = smbXcli_tcon_create(cli);
	if (cli->smb1.tcon == nullptr)
		goto fail;
	smb1cli_tcon_set_id(cli->smb1.tcon, UINT16_MAX);
	cli->smb1.session = smbXcli_session_create(cli, cli->conn);
	if (cli->smb1.session == nullptr)
		goto fail;

	cli->initialised = 1;
	return cli;

fail:
	// the transport connection, once made, owns fd and closes it as it goes
	*fd_closed = cli->conn != nullptr;
	hpool_free(cli);
	return nullptr;
}

struct cli_state *cli_state_create(HPOOL_CTX *mem_ctx, int fd, const char *remote_name, const char *remote_realm,
                                   int signing_state, int flags) noexcept
{
	bool fd_closed = false;
	return korvi::libsmb::cli_state_create_reporting(mem_ctx, fd, remote_name, remote_realm, signing_state, flags,
	                                                 &fd_closed);
}

void cli_nt_pipes_close(struct cli_state *cli) noexcept
{
	if (cli == nullptr)
		return;
	while (cli->pipe_list != nullptr) {
		struct rpc_pipe_client *p = cli->pipe_list;
		// Unlinking first ends the loop even when a pipe's teardown does
		// not unlink it itself.
		cli_pipe_list_remove(cli, p);
		hpool_free(p);
	}
}

void cli_shutdown(struct cli_state *cli) noexcept
{
	if (cli == nullptr)
		return;
	struct cli_state *head = cli_dfs_family_head(cli);
	if (cli == head) {
		while (head->next != nullptr) {
			struct cli_state *sub = head->next;
			dfs_family_remove(head, sub);
			cli_state_teardown(sub);
		}
		head->prev = nullptr;
	} else {
		dfs_family_remove(head, cli);
	}
	cli_state_teardown(cli);
}

// ---- the bound of one call ----

// The transport keeps the bound (it sees the server's progress); the
// connection layer only opens and closes it around a call.
bool korvi::libsmb::call_deadline_begin(uint32_t timeout_ms) noexcept
{
	return korvi::smb::call_bound_begin(timeout_ms);
}

void korvi::libsmb::call_deadline_end() noexcept
{
	korvi::smb::call_bound_end();
}

bool korvi::libsmb::call_deadline_running() noexcept
{
	return korvi::smb::call_bound_running();
}

uint32_t korvi::libsmb::call_deadline_cut(uint32_t timeout_ms) noexcept
{
	int64_t left = korvi::smb::call_bound_left_ms();
	if (left == INT64_MAX || timeout_ms == 0)
		return timeout_ms;
	if (left < 1)
		left = 1;
	return left < int64_t(timeout_ms) ? uint32_t(left) : timeout_ms;
}

uint32_t korvi::libsmb::cli_request_timeout(const struct cli_state *cli) noexcept
{
	// Not cut by the call's bound: the transport applies that bound to
	// every request sent under it, as the server's progress moves it.
	return cli->timeout < 0 ? 0 : uint32_t(cli->timeout);
}

bool korvi::libsmb::cli_request_timed_out(const struct cli_state *cli) noexcept
{
	return cli != nullptr && cli->conn != nullptr && cli->conn->request_timed_out;
}

void korvi::libsmb::drop_if_timed_out(struct smbXcli_conn *conn) noexcept
{
	if (conn != nullptr && conn->request_timed_out && smbXcli_conn_is_connected(conn) &&
	    !smbXcli_conn_has_async_calls(conn))
		smbXcli_conn_disconnect(conn, NT_STATUS_IO_TIMEOUT);
}

// ---- accessors ----

int cli_set_timeout(struct cli_state *cli, int timeout) noexcept
{
	int old = cli->timeout;
	cli->timeout = timeout;
	return old;
}

bool cli_set_backup_intent(struct cli_state *cli, bool flag) noexcept
{
	bool old = cli->backup_intent;
	cli->backup_intent = flag;
	return old;
}

const char *cli_state_remote_realm(struct cli_state *cli) noexcept
{
	return cli->remote_realm;
}

uint16_t cli_state_get_vc_num(struct cli_state *cli) noexcept
{
	return cli->smb1.vc_num;
}

uint16_t cli_setpid(struct cli_state *cli, uint16_t pid) noexcept
{
	uint16_t old = cli->smb1.pid;
	cli->smb1.pid = pid;
	return old;
}

uint16_t cli_getpid(struct cli_state *cli) noexcept
{
	return cli->smb1.pid;
}

bool cli_state_is_encryption_on(struct cli_state *cli) noexcept
{
	if (smbXcli_conn_protocol(cli->conn) < PROTOCOL_SMB2_02)
		return smb1cli_conn_encryption_on(cli->conn);
	if (cli->smb2.tcon == nullptr)
		return false;
	return smb2cli_tcon_is_encryption_on(cli->smb2.tcon);
}

bool cli_state_has_tcon(struct cli_state *cli) noexcept
{
	if (cli == nullptr)
		return false;
	if (cli->conn != nullptr && smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02)
		return cli->smb2.tcon != nullptr;
	return cli->smb1.tcon != nullptr && smb1cli_tcon_current_id(cli->smb1.tcon) != UINT16_MAX;
}

uint16_t cli_state_get_tid(struct cli_state *cli) noexcept
{
	return smb1cli_tcon_current_id(cli->smb1.tcon);
}

uint16_t cli_state_set_tid(struct cli_state *cli, uint16_t tid) noexcept
{
	uint16_t old = smb1cli_tcon_current_id(cli->smb1.tcon);
	smb1cli_tcon_set_id(cli->smb1.tcon, tid);
	return old;
}

uint16_t cli_state_get_uid(struct cli_state *cli) noexcept
{
	return smb1cli_session_current_id(cli->smb1.session);
}

uint16_t cli_state_set_uid(struct cli_state *cli, uint16_t uid) noexcept
{
	uint16_t old = smb1cli_session_current_id(cli->smb1.session);
	smb1cli_session_set_id(cli->smb1.session, uid);
	return old;
}

bool cli_set_case_sensitive(struct cli_state *cli, bool case_sensitive) noexcept
{
	constexpr uint32_t FILE_CASE_SENSITIVE_SEARCH = 0x1;
	struct smbXcli_tcon *tcon =
	        smbXcli_conn_protocol(cli->conn) < PROTOCOL_SMB2_02 ? cli->smb1.tcon : cli->smb2.tcon;
	if (tcon == nullptr)
		return false;
	uint32_t fs_attributes = smbXcli_tcon_get_fs_attributes(tcon);
	bool was = (fs_attributes & FILE_CASE_SENSITIVE_SEARCH) != 0;
	if (case_sensitive)
		fs_attributes |= FILE_CASE_SENSITIVE_SEARCH;
	else
		fs_attributes &= ~FILE_CASE_SENSITIVE_SEARCH;
	smbXcli_tcon_set_fs_attributes(tcon, fs_attributes);
	return was;
}

uint32_t cli_state_available_size(struct cli_state *cli, uint32_t ofs) noexcept
{
	uint32_t max_xmit = smb1cli_conn_max_xmit(cli->conn);
	if (ofs >= max_xmit)
		return 0;
	return max_xmit - ofs;
}

time_t cli_state_server_time(struct cli_state *cli) noexcept
{
	return nt_time_to_unix(smbXcli_conn_server_system_time(cli->conn));
}

bool cli_state_is_connected(struct cli_state *cli) noexcept
{
	if (cli == nullptr || !cli->initialised)
		return false;
	// A connection whose server stayed silent for a whole time-out goes
	// here too, once no asynchronous call waits on it any more.
	korvi::libsmb::drop_if_timed_out(cli->conn);
	return smbXcli_conn_is_connected(cli->conn);
}

// ---- echo ----

namespace {

struct cli_echo_state {
	bool is_smb2;
};

void cli_echo_done(struct kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_echo_state);
	NTSTATUS status = state->is_smb2 ? smb2cli_echo_recv(subreq) : smb1cli_echo_recv(subreq);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		kloop_req_nterror(req, status);
		return;
	}
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_echo_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t num_echos,
                                DATA_BLOB data) noexcept
{
	struct cli_echo_state *state;
	struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_echo_state);
	if (req == nullptr)
		return nullptr;
	struct kloop_req *subreq;
	if (smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02) {
		state->is_smb2 = true;
		subreq = smb2cli_echo_send(state, ev, cli->conn, korvi::libsmb::cli_request_timeout(cli));
	} else {
		subreq = smb1cli_echo_send(state, ev, cli->conn, korvi::libsmb::cli_request_timeout(cli), num_echos,
		                           data);
	}
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_echo_done, req);
	return req;
}

NTSTATUS cli_echo_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_echo(struct cli_state *cli, uint16_t num_echos, DATA_BLOB data) noexcept
{
	return run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, struct kloop_context *ev) {
		        return cli_echo_send(frame, ev, cli, num_echos, data);
	        },
	        cli_echo_recv);
}

// ---- blocking SMB1 request ----

NTSTATUS cli_smb(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint8_t smb_command, uint8_t additional_flags, uint8_t wct,
                 uint16_t *vwv, uint32_t num_bytes, const uint8_t *bytes, struct kloop_req **result_parent,
                 uint8_t min_wct, uint8_t *pwct, uint16_t **pvwv, uint32_t *pnum_bytes, uint8_t **pbytes) noexcept
{
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	if (smbXcli_conn_has_async_calls(cli->conn))
		return NT_STATUS_INVALID_PARAMETER;
	struct kloop_context *ev = korvi_kloop_context_init(mem_ctx);
	if (ev == nullptr)
		return status;
	struct kloop_req *req =
	        cli_smb_send(mem_ctx, ev, cli, smb_command, additional_flags, wct, vwv, num_bytes, bytes);
	if (req == nullptr) {
		hpool_free(ev);
		return status;
	}
	if (!kloop_req_poll_ntstatus(req, ev, &status)) {
		hpool_free(ev);
		korvi::libsmb::drop_if_timed_out(cli->conn);
		return status;
	}
	status = cli_smb_recv(req, nullptr, nullptr, min_wct, pwct, pvwv, pnum_bytes, pbytes);
	hpool_free(ev);
	korvi::libsmb::drop_if_timed_out(cli->conn);
	if (NT_STATUS_IS_OK(status) && result_parent != nullptr)
		*result_parent = req;
	return status;
}

// ---- SMB1 frame layout ----

size_t cli_set_message(uint8_t *buf, int num_words, int num_bytes, bool zero) noexcept
{
	// The word count is a byte and the byte count 16 bits: nothing is
	// written for counts they cannot say.
	if (num_words < 0 || num_words > 0xFF || num_bytes < 0 || num_bytes > 0xFFFF)
		return 0;
	size_t wct_ofs = 36;
	if (zero && (num_words != 0 || num_bytes != 0)) {
		memset(buf + wct_ofs + 1, 0, size_t(num_words) * 2);
		memset(buf + wct_ofs + 1 + size_t(num_words) * 2 + 2, 0, size_t(num_bytes));
	}
	buf[wct_ofs] = uint8_t(num_words);
	size_t bcc_ofs = wct_ofs + 1 + size_t(num_words) * 2;
	buf[bcc_ofs] = uint8_t(num_bytes & 0xFF);
	buf[bcc_ofs + 1] = uint8_t((num_bytes >> 8) & 0xFF);
	size_t total = 39 + size_t(num_words) * 2 + size_t(num_bytes);
	size_t len = total - 4;
	buf[0] = 0;
	buf[1] = uint8_t((len >> 16) & 1);
	buf[2] = uint8_t((len >> 8) & 0xFF);
	buf[3] = uint8_t(len & 0xFF);
	buf[4] = 0xFF;
	buf[5] = 'S';
	buf[6] = 'M';
	buf[7] = 'B';
	return total;
}

bool is_andx_req(uint8_t com) noexcept
{
	switch (com) {
	case 0x24:
	case 0x2D:
	case 0x2E:
	case 0x2F:
	case 0x73:
	case 0x74:
	case 0x75:
	case 0xA2:
		return true;
	default:
		return false;
	}
}

// ---- error views ----

NTSTATUS cli_nt_error(struct cli_state *cli) noexcept
{
	if (!cli_state_is_connected(cli))
		return NT_STATUS_CONNECTION_DISCONNECTED;
	if (NT_STATUS_IS_DOS(cli->raw_status))
		return dos_to_ntstatus(korvi::libsmb::dos_class(cli->raw_status), NT_STATUS_DOS_CODE(cli->raw_status));
	return cli->raw_status;
}

void cli_dos_error(struct cli_state *cli, uint8_t *eclass, uint32_t *ecode) noexcept
{
	uint8_t c = 0;
	uint32_t e = 0;
	if (!cli_state_is_connected(cli)) {
		c = ERRDOS;
		e = ERRnotconnected;
	} else if (NT_STATUS_IS_DOS(cli->raw_status)) {
		c = korvi::libsmb::dos_class(cli->raw_status);
		e = NT_STATUS_DOS_CODE(cli->raw_status);
	} else {
		ntstatus_to_dos(cli->raw_status, &c, &e);
	}
	if (eclass != nullptr)
		*eclass = c;
	if (ecode != nullptr)
		*ecode = e;
}

bool cli_is_error(struct cli_state *cli) noexcept
{
	if (!cli_state_is_connected(cli))
		return true;
	if (NT_STATUS_IS_DOS(cli->raw_status))
		return NT_STATUS_DOS_CLASS(cli->raw_status) != 0;
	return NT_STATUS_IS_ERR(cli->raw_status);
}

bool cli_is_nt_error(struct cli_state *cli) noexcept
{
	if (!cli_state_is_connected(cli))
		return true;
	return cli_is_error(cli) && !NT_STATUS_IS_DOS(cli->raw_status);
}

bool cli_is_dos_error(struct cli_state *cli) noexcept
{
	if (!cli_state_is_connected(cli))
		return true;
	return cli_is_error(cli) && NT_STATUS_IS_DOS(cli->raw_status);
}

int cli_errno(struct cli_state *cli) noexcept
{
	// A connection dropped because its server went silent for a whole
	// time-out: whatever the calls after that met, the cause is the time-out.
	if (korvi::libsmb::cli_request_timed_out(cli) && !smbXcli_conn_is_connected(cli->conn))
		return ETIMEDOUT;
	if (cli_is_nt_error(cli))
		return map_errno_from_nt_status(cli_nt_error(cli));
	if (cli_is_dos_error(cli)) {
		uint8_t eclass = 0;
		uint32_t ecode = 0;
		cli_dos_error(cli, &eclass, &ecode);
		return map_errno_from_nt_status(dos_to_ntstatus(eclass, ecode));
	}
	// A symlink stop is no error by severity, yet callers of the errno view
	// must not follow it.
	if (NT_STATUS_V(cli_nt_error(cli)) == 0x8000002DU)
		return EACCES;
	return EINVAL;
}

const char *cli_errstr(struct cli_state *cli) noexcept
{
	const char *text = nullptr;
	if (cli == nullptr || !cli->initialised)
		text = "[Programmer's error] cli_errstr called on unitialized cli_stat struct!\n";
	else if (cli->rap_error != 0)
		text = win_errstr(W_ERROR(uint32_t(cli->rap_error)));
	else if (!cli_state_is_connected(cli) && NT_STATUS_IS_OK(cli->raw_status))
		return nt_errstr(NT_STATUS_CONNECTION_DISCONNECTED);
	else
		return nt_errstr(cli->raw_status);

	char *copy = hpool_strndup(hpool_tos(), text, 255);
	if (copy == nullptr)
		smb_panic("assert failed: result");
	return copy;
}
