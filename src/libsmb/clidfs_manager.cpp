// The DFS connection manager: the further connections of a root cli_state,
// found again by server and share or made complete in one call (connect,
// negotiate, session setup, proxy detection, tree connect, encryption).
// Progress and failures go to standard output for command-line programs.

#include "libsmb/clilist_internal.h"

#include <korvi/charset.h>
#include <korvi/param_accessors.h>
#include <korvi/platform_smb1.h>
#include <korvi/smbXcli_base.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include <climits>
#include <cstring>

#include "libsmb/clidfs_internal.h"
#include "hpool/hpool_internal.h"
#include "os/narrow.h"
#include "smb/protocol_of.h"

namespace korvi::clilist {
namespace {

// msdfs proxies may point at further proxies; a chain longer than this is a
// loop.
constexpr int MAX_PROXY_HOPS = 8;

bool matches(cli_state *c, const char *server, const char *share)
{
	return strequal(smbXcli_conn_remote_name(c->conn), server) && strequal(c->share, share);
}

// Makes a complete connection to server and share (or to the
// "\\server\share" in share when server is null): connect, negotiate up
// to max_protocol (NT1 when 0), session setup with auth_info's credentials
// (retried anonymously after a failure with an empty password, unless
// signing, encryption or Kerberos is asked for), the msdfs proxies it
// meets (at most MAX_PROXY_HOPS, then PATH_NOT_COVERED), the tree connect
// and, with force_encrypt, encryption. On success *pcli is a new
// cli_state of its own (not under ctx) that the caller shuts down; on
// failure every connection made is shut down again and the reason has
// gone to standard output.
NTSTATUS do_connect(HPOOL_CTX *ctx, const char *server, const char *share, const user_auth_info *auth_info,
                    bool show_sessetup, bool force_encrypt, int max_protocol, int port, int name_type, cli_state **pcli,
                    int hops)
{
	// A resolution may reach a new server without credentials: nothing
	// can be connected then.
	if (auth_info == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	// A port is 16 bits: cut, a wider one would name another port.
	uint16_t port16 = 0;
	if (!korvi::narrow_to(port, &port16))
		return NT_STATUS_INVALID_PARAMETER;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	auto fail = [&](NTSTATUS status) {
		hpool_free(frame);
		return status;
	};
	int signing_state = get_cmdline_auth_info_signing_state(auth_info);
	if (force_encrypt)
		signing_state = SMB_SIGNING_REQUIRED;

	char *sharename = hpool_strdup(frame, share);
	if (sharename == nullptr)
		return fail(NT_STATUS_NO_MEMORY);
	char *servername = server != nullptr ? hpool_strdup(frame, server) : nullptr;
	if (server != nullptr && servername == nullptr)
		return fail(NT_STATUS_NO_MEMORY);
	if (sharename[0] == '\\') {
		// A UNC form: \\server\share; a server argument wins.
		char *p = sharename + (sharename[1] != '\0' ? 2 : 1);
		char *sep = strchr(p, '\\');
		if (sep == nullptr)
			return fail(NT_STATUS_NO_MEMORY);
		*sep = '\0';
		if (servername == nullptr)
			servername = p;
		sharename = sep + 1;
	}
	if (servername == nullptr || servername[0] == '\0')
		return fail(NT_STATUS_INVALID_PARAMETER);

	int flags = 0;
	if (get_cmdline_auth_info_use_kerberos(auth_info))
		flags |= CLI_FULL_CONNECTION_USE_KERBEROS;
	if (get_cmdline_auth_info_fallback_after_kerberos(auth_info))
		flags |= CLI_FULL_CONNECTION_FALLBACK_AFTER_KERBEROS;
	if (get_cmdline_auth_info_use_ccache(auth_info))
		flags |= CLI_FULL_CONNECTION_USE_CCACHE;
	if (get_cmdline_auth_info_use_pw_nt_hash(auth_info))
		flags |= CLI_FULL_CONNECTION_USE_NT_HASH;

	cli_state *c = nullptr;
	NTSTATUS status = cli_connect_nb(servername, nullptr, port16, name_type, nullptr, signing_state, flags, &c);
	if (!NT_STATUS_IS_OK(status)) {
		d_printf("Connection to %s failed (Error %s)\n", servername, nt_errstr(status));
		return fail(status);
	}
	if (max_protocol == 0)
		max_protocol = PROTOCOL_NT1;
	DEBUG(4, (" session request ok\n"));
	status = smbXcli_negprot(c->conn, korvi::libsmb::cli_request_timeout(c),
	                         korvi::smb::protocol_of(lp_client_min_protocol()),
	                         korvi::smb::protocol_of(max_protocol));
	if (!NT_STATUS_IS_OK(status)) {
		d_printf("protocol negotiation failed: %s\n", nt_errstr(status));
		cli_shutdown(c);
		return fail(status);
	}
	if (smbXcli_conn_protocol(c->conn) >= PROTOCOL_SMB2_02)
		smb2cli_conn_set_max_credits(c->conn, 8192);

	const char *username = get_cmdline_auth_info_username(auth_info);
	const char *password = get_cmdline_auth_info_password(auth_info);
	const char *domain = get_cmdline_auth_info_domain(auth_info);
	if (domain[0] == '\0')
		domain = lp_workgroup();
	size_t pass_len = strlen(password);
	// The session setup takes the length as an int, and the tree connect
	// that length and its terminator.
	if (pass_len >= INT_MAX) {
		cli_shutdown(c);
		return fail(NT_STATUS_INVALID_PARAMETER);
	}
	int passlen = int(pass_len);
	status = cli_session_setup(c, username, password, passlen, password, passlen, domain);
	if (!NT_STATUS_IS_OK(status)) {
		bool retry = password[0] == '\0' && username[0] != '\0' && !force_encrypt &&
		             !smbXcli_conn_signing_mandatory(c->conn) &&
		             !get_cmdline_auth_info_use_kerberos(auth_info) &&
		             !get_cmdline_auth_info_use_ccache(auth_info);
		if (retry)
			status = cli_session_setup(c, "", "", 0, "", 0, lp_workgroup());
		if (!retry || !NT_STATUS_IS_OK(status)) {
			d_printf("session setup failed: %s\n", nt_errstr(status));
			if (NT_STATUS_EQUAL(status, NT_STATUS_MORE_PROCESSING_REQUIRED))
				d_printf("did you forget to run kinit?\n");
			cli_shutdown(c);
			return fail(status);
		}
		d_printf("Anonymous login successful\n");
	}
	if (show_sessetup) {
		if (c->server_domain[0] != '\0')
			DEBUG(0, ("Domain=[%s] OS=[%s] Server=[%s]\n", c->server_domain, c->server_os, c->server_type));
		else if (c->server_os[0] != '\0' || c->server_type[0] != '\0')
			DEBUG(0, ("OS=[%s] Server=[%s]\n", c->server_os, c->server_type));
	}
	DEBUG(4, (" session setup ok\n"));

	char *newserver = nullptr;
	char *newshare = nullptr;
	if (smbXcli_conn_dfs_supported(c->conn) && cli_check_msdfs_proxy(frame, c, sharename, &newserver, &newshare,
	                                                                 force_encrypt, username, password, domain)) {
		cli_shutdown(c);
		if (hops >= MAX_PROXY_HOPS)
			return fail(NT_STATUS_PATH_NOT_COVERED);
		status = do_connect(ctx, newserver, newshare, auth_info, false, force_encrypt, max_protocol, port,
		                    name_type, pcli, hops + 1);
		return fail(status);
	}

	status = cli_tree_connect(c, sharename, "?????", password, passlen + 1);
	if (!NT_STATUS_IS_OK(status)) {
		d_printf("tree connect failed: %s\n", nt_errstr(status));
		cli_shutdown(c);
		return fail(status);
	}
	if (force_encrypt) {
		status = cli_cm_force_encryption(c, username, password, domain, sharename);
		if (!NT_STATUS_IS_OK(status)) {
			cli_shutdown(c);
			return fail(status);
		}
	}
	DEBUG(4, (" tconx ok\n"));
	hpool_free(frame);
	(void)ctx;
	*pcli = c;
	return NT_STATUS_OK;
}

} // namespace

cli_state *cli_cm_lookup(cli_state *cli, const char *server, const char *share)
{
	if (cli == nullptr)
		return nullptr;
	cli_state *head = korvi::libsmb::cli_dfs_family_head(cli);
	for (cli_state *p = cli; p != nullptr; p = p->prev) {
		if (matches(p, server, share))
			return p;
		if (p == head)
			break;
	}
	for (cli_state *p = cli->next; p != nullptr; p = p->next)
		if (matches(p, server, share))
			return p;
	return nullptr;
}

NTSTATUS cli_cm_new_connection(HPOOL_CTX *ctx, cli_state *referring_cli, const char *server, const char *share,
                               const user_auth_info *auth_info, bool show_hdr, bool force_encrypt, int max_protocol,
                               int port, int name_type, cli_state **pcli)
{
	cli_state *cli = nullptr;
	NTSTATUS status = do_connect(ctx, server, share, auth_info, show_hdr, force_encrypt, max_protocol, port,
	                             name_type, &cli, 0);
	if (!NT_STATUS_IS_OK(status))
		return status;
	if (referring_cli != nullptr)
		korvi::libsmb::cli_dfs_family_append(korvi::libsmb::cli_dfs_family_head(referring_cli), cli);
	if (referring_cli != nullptr && referring_cli->requested_posix_capabilities != 0) {
		uint16_t major = 0, minor = 0;
		uint32_t caplow = 0, caphigh = 0;
		if (NT_STATUS_IS_OK(cli_unix_extensions_version(cli, &major, &minor, &caplow, &caphigh)))
			cli_set_unix_extensions_capabilities(cli, major, minor, caplow, caphigh);
	}
	*pcli = cli;
	return NT_STATUS_OK;
}

void cli_dfs_set_mount_point(cli_state *cli, const char *mnt)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return;
	}
	char *clean = clean_name(frame, mnt);
	char *copy = clean != nullptr ? hpool_strdup(cli, clean) : nullptr;
	if (copy != nullptr) {
		hpool_free(cli->dfs_mountpoint);
		cli->dfs_mountpoint = copy;
	}
	hpool_free(frame);
}

} // namespace korvi::clilist

using namespace korvi::clilist;

NTSTATUS cli_cm_open(HPOOL_CTX *ctx, struct cli_state *referring_cli, const char *server, const char *share,
                     const struct user_auth_info *auth_info, bool show_hdr, bool force_encrypt, int max_protocol,
                     int port, int name_type, struct cli_state **pcli) noexcept
{
	cli_state *c = cli_cm_lookup(referring_cli, server, share);
	if (c != nullptr) {
		*pcli = c;
		return NT_STATUS_OK;
	}
	if (auth_info == nullptr) {
		d_printf("cli_cm_open() Unable to open connection [\\%s\\%s] without auth "
		         "info\n",
		         server, share);
		return NT_STATUS_INVALID_PARAMETER;
	}
	return cli_cm_new_connection(ctx, referring_cli, server, share, auth_info, show_hdr, force_encrypt,
	                             max_protocol, port, name_type, pcli);
}

void cli_cm_display(struct cli_state *cli) noexcept
{
	int i = 0;
	for (cli_state *p = cli; p != nullptr; p = p->next, i++)
		d_printf("%d:\tserver=%s, share=%s\n", i, smbXcli_conn_remote_name(p->conn), p->share);
}

NTSTATUS cli_cm_force_encryption(struct cli_state *c, const char *username, const char *password, const char *domain,
                                 const char *sharename) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	if (!is_smb2(c)) {
		status = cli_force_encryption(c, username, password, domain);
		if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_SUPPORTED))
			d_printf("Encryption required and server that doesn't support UNIX "
			         "extensions - failing connect\n");
		else if (NT_STATUS_EQUAL(status, NT_STATUS_UNKNOWN_REVISION))
			d_printf("Encryption required and can't get UNIX CIFS extensions version "
			         "from server.\n");
		else if (NT_STATUS_EQUAL(status, NT_STATUS_UNSUPPORTED_COMPRESSION))
			d_printf("Encryption required and share %s doesn't support encryption.\n", sharename);
		else if (!NT_STATUS_IS_OK(status))
			d_printf("Encryption required and setup failed with error %s.\n", nt_errstr(status));
		return status;
	}
	status = smb2cli_session_encryption_on(c->smb2.session);
	if (NT_STATUS_EQUAL(status, NT_STATUS_NOT_SUPPORTED))
		d_printf("Encryption required and server doesn't support SMB3 encryption - "
		         "failing connect\n");
	else if (!NT_STATUS_IS_OK(status))
		d_printf("Encryption required and setup failed with error %s.\n", nt_errstr(status));
	return status;
}
