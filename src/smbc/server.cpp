// Finding or making the server connection of a (server, share, workgroup,
// user) combination: cache look-up with a liveness probe, credentials from
// the application's callback, connect, negotiate, session set-up with the
// anonymous retry, msdfs proxy shares, tree connect, case sensitivity and
// encryption; and the attribute server (IPC$ with an LSA policy).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <korvi/cli_list.h>
#include <korvi/data_blob.h>
#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/platform_errno.h>
#include <korvi/platform_general.h>
#include <korvi/rpc_lsa.h>
#include <korvi/rpc_np.h>
#include <korvi/smbXcli_base.h>
#include <korvi/status.h>

#include "smbc/internal.h"
#include "hpool/sys_alloc.h"
#include "smb/protocol_of.h"

namespace korvi::smbc {
namespace {

// The connection layer's own limit on DFS referral hops; a chain of
// msdfs proxy shares is held to the same.
constexpr int max_proxy_hops = 8;

time_t monotonic_seconds() noexcept
{
	struct timespec ts = {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec;
}

bool handle_uses(SMBCCTX *c, SMBCSRV *srv) noexcept
{
	for (SMBCFILE *f = c->internal->files; f != nullptr; f = f->next) {
		if (f->server == srv)
			return true;
	}
	return false;
}

void copy_cut(char *buf, const char *s) noexcept
{
	size_t n = s != nullptr ? strnlen(s, 255) : 0;
	if (n > 0)
		memcpy(buf, s, n);
	buf[n] = '\0';
}

bool signing_required(SMBCCTX *c) noexcept
{
	return smbc_getOptionSmbEncryptionLevel(c) != SMBC_ENCRYPTLEVEL_NONE ||
	       lp_client_signing() == SMB_SIGNING_REQUIRED;
}

// Gives up a record whose connection can no longer serve: one that no
// handle uses goes entirely; one that handles still use only leaves the
// cache, so their next request fails on the connection they hold instead
// of reaching one that was freed under them.
void discard_server(SMBCCTX *c, SMBCSRV *srv) noexcept
{
	if (!handle_uses(c, srv) && smbc_getFunctionRemoveUnusedServer(c)(c, srv) == 0)
		return;
	smbc_getFunctionRemoveCachedServer(c)(c, srv);
}

// Whether a set-up request whose failure the connection could live with
// left it fit for the call: one that timed out (or ended the connection)
// did not, and the call must fail now rather than succeed on a connection
// its end then drops.
bool still_usable(struct cli_state *cli) noexcept
{
	return cli_state_is_connected(cli) && !korvi::libsmb::cli_request_timed_out(cli);
}

// What the call that such a request failed says happened: the server's
// silence, or the connection's loss.
int unusable_errno(struct cli_state *cli) noexcept
{
	return korvi::libsmb::cli_request_timed_out(cli) ? ETIMEDOUT : ECONNABORTED;
}

// Case sensitivity of a fresh tree connection. The first form records the
// share's attributes in the tree (which then governs), the second, for a
// connection switched to another share, sets the connection's flag. False
// when the query left the connection unusable (the caller drops it and
// fails the call).
bool learn_case_sensitivity(SMBCCTX *c, struct cli_state *cli, bool is_ipc, bool set_flag) noexcept
{
	if (is_ipc) {
		DEBUG(4, ("IPC$ so ignore case sensitivity\n"));
		return true;
	}
	uint32_t fs_attrs = 0;
	NTSTATUS status = cli_get_fs_attr_info(cli, &fs_attrs);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(4, ("Could not retrieve case sensitivity flag: %s.\n", nt_errstr(status)));
		if (!still_usable(cli)) {
			return false;
		}
		cli_set_case_sensitive(cli, smbc_getOptionCaseSensitive(c) != 0);
		return true;
	}
	bool sensitive = (fs_attrs & 0x1) != 0;
	DEBUG(4, ("Case sensitive: %s\n", sensitive ? "True" : "False"));
	if (set_flag) {
		cli_set_case_sensitive(cli, sensitive);
	} else {
		struct smbXcli_tcon *tcon =
		        smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02 ? cli->smb2.tcon : cli->smb1.tcon;
		smbXcli_tcon_set_fs_attributes(tcon, fs_attrs);
	}
	return true;
}

// SMB1 servers encrypt through the UNIX extensions, SMB3 servers through
// the session; an SMB2 dialect without it refuses.
NTSTATUS start_encryption(struct cli_state *cli, const char *user, const char *password, const char *workgroup) noexcept
{
	if (smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02) {
		NTSTATUS status = smb2cli_session_encryption_on(cli->smb2.session);
		// The tree was connected before the session encrypted: it says so
		// too, so that what the connection reports matches the wire.
		if (NT_STATUS_IS_OK(status) && cli->smb2.tcon != nullptr)
			smb2cli_tcon_should_encrypt(cli->smb2.tcon, true);
		return status;
	}
	return cli_force_encryption(cli, user, password, workgroup);
}

// The connection for server and share: the cache's when it has one
// (*in_cache set; the record stays the cache's), else, with
// connect_if_not_found, a new record (calloc'd, *in_cache false) that the
// caller enlists or frees with its connection. A new one is connected
// (port 0 with an empty or IPC$ share tries 139 first), negotiated,
// logged on with the *pp_ credentials (retried anonymously unless the
// context forbids it, signing is required along with a password, or the
// server timed out), led through msdfs proxies (at most max_proxy_hops),
// tree connected and encrypted at the context's level (REQUIRE fails
// without it, REQUEST goes on). A cached connection the cache switched to
// this share gets its tree here, and is discarded when that fails. Null
// with errno on failure; on success the credentials become the context's
// fallback ones.
SMBCSRV *server_internal(HPOOL_CTX *ctx, SMBCCTX *context, bool connect_if_not_found, const char *server, uint16_t port,
                         const char *share, char **pp_workgroup, char **pp_username, char **pp_password, bool *in_cache,
                         int hops) noexcept
{
	*in_cache = false;
	if (share == nullptr)
		share = "";
	const bool is_ipc = strcmp(share, "IPC$") == 0;
	if (server == nullptr || *server == '\0') {
		errno = EPERM;
		return nullptr;
	}

	SMBCSRV *srv = find_server_at(ctx, context, server, port, share, pp_workgroup, pp_username, pp_password);

	// A connection the cache switched to this share has no tree yet.
	if (srv != nullptr && *share != '\0' && smbc_getOptionOneSharePerServer(context) &&
	    srv->connection != nullptr && !cli_state_has_tcon(srv->connection)) {
		// The cache renamed its entry to the requested share, so the
		// connection is joined to that share: the entry stays truthful.
		const char *remote = smbXcli_conn_remote_name(srv->connection->conn);
		SMBC_ask_credentials(ctx, context, remote, share, pp_workgroup, pp_username, pp_password);
		if (*pp_workgroup == nullptr || *pp_username == nullptr || *pp_password == nullptr) {
			discard_server(context, srv);
			errno = ENOMEM;
			return nullptr;
		}
		size_t pass_len = strlen(*pp_password);
		// The tree connect takes the length as an int.
		if (pass_len >= INT_MAX) {
			discard_server(context, srv);
			errno = EINVAL;
			return nullptr;
		}
		NTSTATUS status = cli_tree_connect(srv->connection, share, "?????", *pp_password, int(pass_len + 1));
		if (!NT_STATUS_IS_OK(status)) {
			errno = map_errno_from_nt_status(status);
			discard_server(context, srv);
			srv = nullptr;
		} else if (!learn_case_sensitivity(context, srv->connection, is_ipc, true)) {
			int err = unusable_errno(srv->connection);
			discard_server(context, srv);
			errno = err;
			return nullptr;
		} else {
			srv->device_number =
			        str_checksum(smbXcli_conn_remote_name(srv->connection->conn)) ^ str_checksum(share);
		}
	}

	if (srv == nullptr) {
		if (!connect_if_not_found)
			return nullptr;
		if (*pp_workgroup == nullptr || *pp_username == nullptr || *pp_password == nullptr) {
			errno = ENOMEM;
			return nullptr;
		}
		DEBUG(4, ("SMBC_server: server_n=[%s] server=[%s]\n", server, server));
		DEBUG(4, (" -> server_n=[%s] server=[%s]\n", server, server));

		int flags = 0;
		if (smbc_getOptionUseKerberos(context))
			flags |= CLI_FULL_CONNECTION_USE_KERBEROS;
		if (smbc_getOptionFallbackAfterKerberos(context))
			flags |= CLI_FULL_CONNECTION_FALLBACK_AFTER_KERBEROS;
		if (smbc_getOptionUseCCache(context))
			flags |= CLI_FULL_CONNECTION_USE_CCACHE;
		if (smbc_getOptionUseNTHash(context))
			flags |= CLI_FULL_CONNECTION_USE_NT_HASH;
		const smbc_smb_encrypt_level level = smbc_getOptionSmbEncryptionLevel(context);
		const int signing = level != SMBC_ENCRYPTLEVEL_NONE ? SMB_SIGNING_REQUIRED : SMB_SIGNING_DEFAULT;

		struct cli_state *cli = nullptr;
		NTSTATUS status = NT_STATUS_UNSUCCESSFUL;
		if (port == 0 && (*share == '\0' || is_ipc))
			status = cli_connect_nb(server, nullptr, 139, 0x20, smbc_getNetbiosName(context), signing,
			                        flags, &cli);
		if (!NT_STATUS_IS_OK(status))
			status = cli_connect_nb(server, nullptr, port, 0x20, smbc_getNetbiosName(context), signing,
			                        flags, &cli);
		if (!NT_STATUS_IS_OK(status)) {
			errno = map_errno_from_nt_status(status);
			return nullptr;
		}
		cli_set_timeout(cli, smbc_getTimeout(context));

		status = smbXcli_negprot(cli->conn, korvi::libsmb::cli_request_timeout(cli),
		                         korvi::smb::protocol_of(lp_client_min_protocol()),
		                         korvi::smb::protocol_of(lp_client_max_protocol()));
		if (!NT_STATUS_IS_OK(status)) {
			cli_shutdown(cli);
			errno = ETIMEDOUT;
			return nullptr;
		}
		if (smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02)
			smb2cli_conn_set_max_credits(cli->conn, 8192);

		const char *password = *pp_password;
		size_t pass_len = strlen(password);
		// The session setup takes the length as an int, and the tree connect
		// that length and its terminator.
		if (pass_len >= INT_MAX) {
			cli_shutdown(cli);
			errno = EINVAL;
			return nullptr;
		}
		const int passlen = int(pass_len);
		const char *logon_user = *pp_username;
		status = cli_session_setup(cli, logon_user, password, passlen, password, passlen, *pp_workgroup);
		if (!NT_STATUS_IS_OK(status)) {
			// A guest session is never what a caller with a password and
			// a demand for signing (or encryption) asked for: it could not
			// be signed, so it fails as the refused login did.
			// A server that has stopped answering is not asked again.
			bool timed_out = NT_STATUS_EQUAL(status, NT_STATUS_IO_TIMEOUT);
			bool retry = !smbc_getOptionNoAutoAnonymousLogin(context) &&
			             !(passlen > 0 && signing_required(context)) && !timed_out;
			if (retry) {
				// The anonymous attempt carries no byte of the password.
				logon_user = "";
				status = cli_session_setup(cli, "", "", 1, "", 0, *pp_workgroup);
			}
			if (!retry || !NT_STATUS_IS_OK(status)) {
				cli_shutdown(cli);
				errno = timed_out ? ETIMEDOUT : EPERM;
				return nullptr;
			}
		}
		DEBUG(4, (" session setup ok\n"));

		char *newserver = nullptr;
		char *newshare = nullptr;
		if (smbXcli_conn_dfs_supported(cli->conn) &&
		    cli_check_msdfs_proxy(ctx, cli, share, &newserver, &newshare, level != SMBC_ENCRYPTLEVEL_NONE,
		                          logon_user, password, *pp_workgroup)) {
			cli_shutdown(cli);
			if (hops >= max_proxy_hops) {
				errno = map_errno_from_nt_status(NT_STATUS_PATH_NOT_COVERED);
				srv = nullptr;
			} else {
				srv = server_internal(ctx, context, connect_if_not_found, newserver, port, newshare,
				                      pp_workgroup, pp_username, pp_password, in_cache, hops + 1);
			}
			int saved = errno;
			hpool_free(newserver);
			hpool_free(newshare);
			errno = saved;
			return srv;
		}

		status = cli_tree_connect(cli, share, "?????", password, passlen + 1);
		if (!NT_STATUS_IS_OK(status)) {
			errno = map_errno_from_nt_status(status);
			cli_shutdown(cli);
			return nullptr;
		}
		DEBUG(4, (" tconx ok\n"));
		if (!learn_case_sensitivity(context, cli, is_ipc, false)) {
			int err = unusable_errno(cli);
			cli_shutdown(cli);
			errno = err;
			return nullptr;
		}

		if (level != SMBC_ENCRYPTLEVEL_NONE) {
			if (!NT_STATUS_IS_OK(start_encryption(cli, logon_user, password, *pp_workgroup))) {
				DEBUG(4, (" SMB encrypt failed\n"));
				if (level == SMBC_ENCRYPTLEVEL_REQUIRE || !still_usable(cli)) {
					int err = still_usable(cli) ? EPERM : unusable_errno(cli);
					cli_shutdown(cli);
					errno = err;
					return nullptr;
				}
			} else {
				DEBUG(4, (" SMB encrypt ok\n"));
			}
		}

		srv = static_cast<SMBCSRV *>(korvi::sys_calloc(1, sizeof(SMBCSRV)));
		if (srv == nullptr) {
			cli_shutdown(cli);
			errno = ENOMEM;
			return nullptr;
		}
		srv->connection = cli;
		srv->device_number = str_checksum(server) ^ str_checksum(share);
	} else {
		*in_cache = true;
	}

	char *workgroup =
	        *pp_workgroup != nullptr && **pp_workgroup != '\0'
	                ? *pp_workgroup
	                : hpool_strdup(ctx, smbc_getWorkgroup(context) != nullptr ? smbc_getWorkgroup(context) : "");
	if (workgroup == nullptr) {
		if (!*in_cache) {
			cli_shutdown(srv->connection);
			free(srv);
		}
		errno = ENOMEM;
		return nullptr;
	}
	smbc_set_credentials_with_fallback(context, workgroup, *pp_username, *pp_password);
	return srv;
}

// Puts a new record into the cache and on the server list; on failure the
// record and its connection are gone and errno tells why.
bool enlist_server(HPOOL_CTX *ctx, SMBCCTX *c, SMBCSRV *srv, const char *server, uint16_t port, const char *share,
                   const char *workgroup, const char *user) noexcept
{
	errno = 0;
	const char *key = cache_name(ctx, server, port);
	if (key == nullptr || smbc_getFunctionAddCachedServer(c)(c, srv, key, share, workgroup, user) != 0) {
		int saved = errno != 0 ? errno : ENOMEM;
		DEBUG(3, (" Failed to add server to cache\n"));
		cli_shutdown(srv->connection);
		free(srv);
		errno = saved;
		return false;
	}
	list_add_front(c->internal->servers, srv);
	return true;
}

bool credentials_ok(char **pp_workgroup, char **pp_username, char **pp_password) noexcept
{
	return pp_workgroup != nullptr && pp_username != nullptr && pp_password != nullptr;
}

} // namespace

void SMBC_ask_credentials(HPOOL_CTX *ctx, SMBCCTX *context, const char *server, const char *share, char **pp_workgroup,
                          char **pp_username, char **pp_password) noexcept
{
	char workgroup[256], username[256], password[256];
	copy_cut(workgroup, *pp_workgroup);
	copy_cut(username, *pp_username);
	copy_cut(password, *pp_password);

	smbc_get_auth_data_with_context_fn with_ctx = smbc_getFunctionAuthDataWithContext(context);
	smbc_get_auth_data_fn plain = smbc_getFunctionAuthData(context);
	if (with_ctx != nullptr)
		with_ctx(context, server, share, workgroup, sizeof(workgroup), username, sizeof(username), password,
		         sizeof(password));
	else if (plain != nullptr)
		plain(server, share, workgroup, sizeof(workgroup), username, sizeof(username), password,
		      sizeof(password));
	// A callback that filled a buffer to the brim is cut, never read past.
	workgroup[255] = username[255] = password[255] = '\0';

	*pp_workgroup = hpool_strdup(ctx, workgroup);
	*pp_username = hpool_strdup(ctx, username);
	*pp_password = hpool_strdup(ctx, password);
	explicit_bzero(password, sizeof(password));
}

const char *cache_name(HPOOL_CTX *ctx, const char *server, uint16_t port) noexcept
{
	if (port == 0 || server == nullptr)
		return server;
	return hpool_asprintf(ctx, "%s:%u", server, unsigned(port));
}

SMBCSRV *SMBC_server_internal(HPOOL_CTX *ctx, SMBCCTX *context, bool connect_if_not_found, const char *server,
                              uint16_t port, const char *share, char **pp_workgroup, char **pp_username,
                              char **pp_password, bool *in_cache) noexcept
{
	return server_internal(ctx, context, connect_if_not_found, server, port, share, pp_workgroup, pp_username,
	                       pp_password, in_cache, 0);
}

} // namespace korvi::smbc

using namespace korvi::smbc;

korvi::smbc::call_scope::call_scope(SMBCCTX *c, bool bounded) noexcept : context_(c)
{
	owner_ = !korvi::libsmb::call_deadline_running();
	if (owner_ && bounded && context_ok(c)) {
		const int timeout = smbc_getTimeout(c);
		if (timeout > 0)
			korvi::libsmb::call_deadline_begin(uint32_t(timeout));
	}
}

korvi::smbc::call_scope::~call_scope()
{
	if (!owner_)
		return;
	korvi::libsmb::call_deadline_end();
	if (context_ == nullptr || context_->internal == nullptr)
		return;
	int saved = errno;
	auto end_timed_out = [](struct cli_state *cli) {
		if (cli != nullptr && cli_state_is_connected(cli) && korvi::libsmb::cli_request_timed_out(cli))
			smbXcli_conn_disconnect(cli->conn, NT_STATUS_IO_TIMEOUT);
	};
	for (SMBCSRV *s = context_->internal->servers; s != nullptr; s = s->next)
		end_timed_out(s->connection);
	// A handle's DFS target is a connection of its own.
	for (SMBCFILE *f = context_->internal->files; f != nullptr; f = f->next)
		end_timed_out(f->target_connection);
	errno = saved;
}

int SMBC_check_server(SMBCCTX *context, SMBCSRV *server) noexcept
{
	(void)context;
	if (server == nullptr || server->connection == nullptr || !korvi::smbc::still_usable(server->connection))
		return 1;
	time_t now = monotonic_seconds();
	if (server->last_echo != 0 && now <= server->last_echo + server->connection->timeout / 1000)
		return 0;
	static const uint8_t data[16] = {};
	if (!NT_STATUS_IS_OK(cli_echo(server->connection, 1, data_blob_const(data, sizeof(data)))))
		return 1;
	server->last_echo = now;
	return 0;
}

int SMBC_remove_unused_server(SMBCCTX *context, SMBCSRV *srv) noexcept
{
	if (!context_ok(context) || srv == nullptr)
		return 1;
	for (SMBCFILE *f = context->internal->files; f != nullptr; f = f->next) {
		if (f->server == srv) {
			DEBUG(3, ("smbc_remove_usused_server: %p still used by %p.\n", (void *)srv, (void *)f));
			return 1;
		}
	}
	list_remove(context->internal->servers, srv);
	cli_shutdown(srv->connection);
	srv->connection = nullptr;
	DEBUG(3, ("smbc_remove_usused_server: %p removed.\n", (void *)srv));
	smbc_getFunctionRemoveCachedServer(context)(context, srv);
	free(srv);
	return 0;
}

void SMBC_get_auth_data(const char *, const char *, char *, int, char *, int, char *, int) noexcept {}

SMBCSRV *SMBC_find_server(void *ctx, SMBCCTX *context, const char *server, const char *share, char **pp_workgroup,
                          char **pp_username, char **pp_password) noexcept
{
	return korvi::smbc::find_server_at(static_cast<HPOOL_CTX *>(ctx), context, server, 0, share, pp_workgroup,
	                                   pp_username, pp_password);
}

SMBCSRV *korvi::smbc::find_server_at(HPOOL_CTX *ctx, SMBCCTX *context, const char *server, uint16_t port,
                                     const char *share, char **pp_workgroup, char **pp_username,
                                     char **pp_password) noexcept
{
	if (context == nullptr || context->internal == nullptr || server == nullptr ||
	    !credentials_ok(pp_workgroup, pp_username, pp_password))
		return nullptr;
	const char *key = cache_name(ctx, server, port);
	if (key == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	if (share == nullptr)
		share = "";
	bool asked = false;
	// A replacement cache that keeps handing out dead records must not
	// keep this loop going forever.
	for (int round = 0; round < 64; round++) {
		if (*pp_workgroup == nullptr || *pp_username == nullptr || *pp_password == nullptr)
			return nullptr;
		SMBCSRV *srv =
		        smbc_getFunctionGetCachedServer(context)(context, key, share, *pp_workgroup, *pp_username);
		if (srv == nullptr) {
			if (asked || (**pp_username != '\0' && **pp_password != '\0'))
				return nullptr;
			// The callback may name the credentials of a connection that is
			// already cached.
			SMBC_ask_credentials(ctx, context, server, share, pp_workgroup, pp_username, pp_password);
			asked = true;
			continue;
		}
		if (smbc_getFunctionCheckServer(context)(context, srv) == 0)
			return srv;
		if (smbc_getFunctionRemoveUnusedServer(context)(context, srv) != 0)
			smbc_getFunctionRemoveCachedServer(context)(context, srv);
	}
	return nullptr;
}

SMBCSRV *SMBC_server(void *ctx, SMBCCTX *context, smbc_bool connect_if_not_found, const char *server, uint16_t port,
                     const char *share, char **pp_workgroup, char **pp_username, char **pp_password) noexcept
{
	if (!context_ok(context) || !credentials_ok(pp_workgroup, pp_username, pp_password)) {
		errno = EINVAL;
		return nullptr;
	}
	bool in_cache = false;
	SMBCSRV *srv = SMBC_server_internal(ctx, context, connect_if_not_found != 0, server, port, share, pp_workgroup,
	                                    pp_username, pp_password, &in_cache);
	if (srv == nullptr || in_cache)
		return srv;
	if (!enlist_server(static_cast<HPOOL_CTX *>(ctx), context, srv, server, port, share != nullptr ? share : "",
	                   *pp_workgroup, *pp_username))
		return nullptr;
	DEBUG(2, ("Server connect ok: //%s/%s: %p\n", server, share != nullptr ? share : "", (void *)srv));
	return srv;
}

SMBCSRV *SMBC_attr_server(void *ctx, SMBCCTX *context, const char *server, uint16_t port, const char *share,
                          char **pp_workgroup, char **pp_username, char **pp_password) noexcept
{
	SMBCSRV *srv = SMBC_server(ctx, context, true, server, port, share, pp_workgroup, pp_username, pp_password);
	if (srv == nullptr)
		return nullptr;

	// After an msdfs proxy these name the target, not the request.
	server = smbXcli_conn_remote_name(srv->connection->conn);
	share = srv->connection->share != nullptr ? srv->connection->share : "";

	SMBCSRV *ipc_srv = find_server_at(static_cast<HPOOL_CTX *>(ctx), context, server, port, "*IPC$", pp_workgroup,
	                                  pp_username, pp_password);
	if (ipc_srv != nullptr)
		return ipc_srv;

	if (*pp_password == nullptr || **pp_password == '\0') {
		SMBC_ask_credentials(ctx, context, server, share, pp_workgroup, pp_username, pp_password);
		if (*pp_workgroup == nullptr || *pp_username == nullptr || *pp_password == nullptr) {
			errno = ENOMEM;
			return nullptr;
		}
	}

	int flags = 0;
	if (smbc_getOptionUseKerberos(context))
		flags |= CLI_FULL_CONNECTION_USE_KERBEROS;
	if (smbc_getOptionUseCCache(context))
		flags |= CLI_FULL_CONNECTION_USE_CCACHE;
	const smbc_smb_encrypt_level level = smbc_getOptionSmbEncryptionLevel(context);
	struct cli_state *ipc_cli = nullptr;
	// The same port as the share connection: a server on another port
	// than the standard ones has its IPC$ there too.
	NTSTATUS status = cli_full_connection(
	        &ipc_cli, lp_netbios_name(), server, nullptr, port, "IPC$", "?????", *pp_username, *pp_workgroup,
	        *pp_password, flags, level != SMBC_ENCRYPTLEVEL_NONE ? SMB_SIGNING_REQUIRED : SMB_SIGNING_DEFAULT);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("cli_full_connection failed! (%s)\n", nt_errstr(status)));
		errno = ENOTSUP;
		return nullptr;
	}

	if (level != SMBC_ENCRYPTLEVEL_NONE) {
		if (!NT_STATUS_IS_OK(start_encryption(ipc_cli, *pp_username, *pp_password, *pp_workgroup))) {
			DEBUG(4, (" SMB encrypt failed on IPC$\n"));
			if (level == SMBC_ENCRYPTLEVEL_REQUIRE) {
				cli_shutdown(ipc_cli);
				errno = EPERM;
				return nullptr;
			}
		} else {
			DEBUG(4, (" SMB encrypt ok on IPC$\n"));
		}
	}

	ipc_srv = static_cast<SMBCSRV *>(korvi::sys_calloc(1, sizeof(SMBCSRV)));
	if (ipc_srv == nullptr) {
		cli_shutdown(ipc_cli);
		errno = ENOMEM;
		return nullptr;
	}
	ipc_srv->connection = ipc_cli;

	struct rpc_pipe_client *pipe_hnd = nullptr;
	status = cli_rpc_pipe_open_noauth(ipc_cli, &ndr_table_lsarpc, &pipe_hnd);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("cli_nt_session_open fail!\n"));
		DEBUG(1, ("SMBC_attr_server: %s refused the LSA pipe on IPC$ (%s): no security descriptor attributes "
		          "there\n",
		          server, nt_errstr(status)));
		cli_shutdown(ipc_cli);
		free(ipc_srv);
		errno = ENOTSUP;
		return nullptr;
	}
	// The policy is kept as long as the record; the pipe, which the
	// connection owns, stays open for the look-ups.
	status = rpccli_lsa_open_policy(pipe_hnd, ctx, true, 0x20000000, &ipc_srv->lsa_policy);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("SMBC_attr_server: %s refused an LSA policy on IPC$ (%s): no security descriptor attributes "
		          "there\n",
		          server, nt_errstr(status)));
		// A server without the LSA service answers NOT_SUPPORTED, which
		// the connection's last error (an SMB status, not this RPC one)
		// does not carry: the caller is told "not supported", as when
		// the pipe itself is refused.
		int err = NT_STATUS_EQUAL(status, NT_STATUS_NOT_SUPPORTED) ? ENOTSUP : SMBC_errno(context, ipc_cli);
		cli_shutdown(ipc_cli);
		free(ipc_srv);
		errno = err != 0 ? err : map_errno_from_nt_status(status);
		return nullptr;
	}

	if (!enlist_server(static_cast<HPOOL_CTX *>(ctx), context, ipc_srv, server, port, "*IPC$", *pp_workgroup,
	                   *pp_username))
		return nullptr;
	return ipc_srv;
}
