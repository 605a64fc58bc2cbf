// Opening RPC client pipes on an SMB connection: unbound named pipes linked
// into the connection's pipe list, the choice of transport, and the
// anonymous, credential-based and secure-channel binds.

#include "libsmb/cli_internal.h"
#include "libsmb/rpc_np_internal.h"
#include "rpc/rpc_open_internal.h"
#include "hpool/hpool_internal.h"

#include <korvi/credentials.h>
#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/netlogon_creds_cli.h>
#include <korvi/rpc_np.h>
#include <korvi/status.h>

#include <cstring>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

// Links a named-pipe pipe to its connection for as long as its transport
// lives: a protocol error that drops the transport takes the pipe off the
// list as well.
struct rpc_pipe_client_np_ref {
	struct cli_state *cli;
	struct rpc_pipe_client *pipe;
};

namespace {

korvi::libsmb::netlogon_check_fn installed_netlogon_check = nullptr;

int rpc_pipe_client_np_ref_destructor(rpc_pipe_client_np_ref *np_ref)
{
	korvi::libsmb::cli_pipe_list_remove(np_ref->cli, np_ref->pipe);
	return 0;
}

const char *table_name(const struct ndr_interface_table *table)
{
	return table->name != nullptr ? table->name : "";
}

bool table_is(const struct ndr_interface_table *table, const char *name)
{
	return table->name != nullptr && strcmp(table->name, name) == 0;
}

// The first authentication service of the interface, or none.
const char *first_authservice(const struct ndr_interface_table *table)
{
	if (table->authservices == nullptr || table->authservices->count == 0)
		return nullptr;
	return table->authservices->names[0];
}

} // namespace

void korvi::libsmb::set_netlogon_check_hook(netlogon_check_fn fn) noexcept
{
	installed_netlogon_check = fn;
}

NTSTATUS rpc_pipe_open_smb_np(struct cli_state *cli, const struct ndr_interface_table *table,
                              struct rpc_pipe_client **presult) noexcept
{
	if (cli == nullptr || cli->conn == nullptr)
		return NT_STATUS_INVALID_HANDLE;
	if (table == nullptr || presult == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	struct rpc_pipe_client *result = korvi::rpc::new_pipe(nullptr, smbXcli_conn_remote_name(cli->conn), table);
	if (result == nullptr)
		return NT_STATUS_NO_MEMORY;
	NTSTATUS status = rpc_transport_np_init(result, cli, table, &result->transport);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(result);
		return status;
	}
	result->transport->transport = NCACN_NP;
	auto *np_ref = hpool_zero(result->transport, struct rpc_pipe_client_np_ref);
	if (np_ref == nullptr) {
		hpool_free(result);
		return NT_STATUS_NO_MEMORY;
	}
	np_ref->cli = cli;
	np_ref->pipe = result;
	hpool_set_destructor(np_ref, rpc_pipe_client_np_ref_destructor);
	korvi::libsmb::cli_pipe_list_add(cli, result);
	result->binding_handle = rpccli_bh_create(result, nullptr, table);
	if (result->binding_handle == nullptr) {
		hpool_free(result);
		return NT_STATUS_NO_MEMORY;
	}
	*presult = result;
	return NT_STATUS_OK;
}

NTSTATUS cli_rpc_pipe_open_by_transport(struct cli_state *cli, enum dcerpc_transport_t transport,
                                        const struct ndr_interface_table *table,
                                        struct rpc_pipe_client **presult) noexcept
{
	switch (transport) {
	case NCACN_NP:
		return rpc_pipe_open_smb_np(cli, table, presult);
	case NCACN_IP_TCP:
		if (cli == nullptr || cli->conn == nullptr)
			return NT_STATUS_INVALID_HANDLE;
		return rpc_pipe_open_tcp(nullptr, smbXcli_conn_remote_name(cli->conn),
		                         smbXcli_conn_remote_sockaddr(cli->conn), table, presult);
	default:
		return NT_STATUS_NOT_IMPLEMENTED;
	}
}

NTSTATUS cli_rpc_pipe_open_noauth_transport(struct cli_state *cli, enum dcerpc_transport_t transport,
                                            const struct ndr_interface_table *table,
                                            struct rpc_pipe_client **presult) noexcept
{
	struct rpc_pipe_client *result = nullptr;
	NTSTATUS status = cli_rpc_pipe_open_by_transport(cli, transport, table, &result);
	if (!NT_STATUS_IS_OK(status))
		return status;
	struct pipe_auth_data *auth = nullptr;
	status = rpccli_anon_bind_data(result, &auth);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("rpccli_anon_bind_data returned %s\n", nt_errstr(status)));
		hpool_free(result);
		return status;
	}
	if (transport == NCACN_NP) {
		// An anonymous pipe protects nothing itself: it carries the SMB
		// session's key for the callers that derive keys from it.
		struct smbXcli_session *session =
		        smbXcli_conn_protocol(cli->conn) < PROTOCOL_SMB2_02 ? cli->smb1.session : cli->smb2.session;
		if (session == nullptr ||
		    !NT_STATUS_IS_OK(smbXcli_session_application_key(session, auth, &auth->transport_session_key)))
			auth->transport_session_key = data_blob_null;
	}
	status = rpc_pipe_bind(result, auth);
	if (!NT_STATUS_IS_OK(status)) {
		int lvl = table_is(table, "dssetup") ? 3 : 0;
		DEBUG(lvl, ("cli_rpc_pipe_open_noauth: rpc_pipe_bind for pipe %s failed with error %s\n",
		            table_name(table), nt_errstr(status)));
		hpool_free(result);
		return status;
	}
	DEBUG(10, ("cli_rpc_pipe_open_noauth: opened pipe %s to machine %s and bound anonymously.\n", table_name(table),
	           result->desthost));
	*presult = result;
	return NT_STATUS_OK;
}

NTSTATUS cli_rpc_pipe_open_noauth(struct cli_state *cli, const struct ndr_interface_table *table,
                                  struct rpc_pipe_client **presult) noexcept
{
	return cli_rpc_pipe_open_noauth_transport(cli, NCACN_NP, table, presult);
}

namespace {

// Binds an opened pipe with the bind data made by `make`; frees the pipe on
// failure. The messages are those of the credential-based openers.
template <typename Make>
NTSTATUS bind_generic(struct rpc_pipe_client *result, Make make)
{
	struct pipe_auth_data *auth = nullptr;
	NTSTATUS status = make(&auth);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("rpccli_generic_bind_data returned %s\n", nt_errstr(status)));
		hpool_free(result);
		return status;
	}
	status = rpc_pipe_bind(result, auth);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0,
		      ("cli_rpc_pipe_open_generic_auth: cli_rpc_pipe_bind failed with error %s\n", nt_errstr(status)));
		hpool_free(result);
		return status;
	}
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS cli_rpc_pipe_open_with_creds(struct cli_state *cli, const struct ndr_interface_table *table,
                                      enum dcerpc_transport_t transport, enum dcerpc_AuthType auth_type,
                                      enum dcerpc_AuthLevel auth_level, const char *server,
                                      struct cli_credentials *creds, struct rpc_pipe_client **presult) noexcept
{
	if (creds == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	struct rpc_pipe_client *result = nullptr;
	NTSTATUS status = cli_rpc_pipe_open_by_transport(cli, transport, table, &result);
	if (!NT_STATUS_IS_OK(status))
		return status;
	const char *target_service = first_authservice(table);
	status = bind_generic(result, [&](struct pipe_auth_data **auth) {
		return rpccli_generic_bind_data_from_creds(result, auth_type, auth_level, server, target_service, creds,
		                                           auth);
	});
	if (!NT_STATUS_IS_OK(status))
		return status;
	HPOOL_CTX *frame = CHECK_DEBUGLVL(10) ? korvi::hpool::try_stackframe(__location__) : nullptr;
	if (frame != nullptr) {
		const char *name = cli_credentials_get_unparsed_name(creds, frame);
		DEBUG(10, ("cli_rpc_pipe_open_generic_auth: opened pipe %s to machine %s and bound as user %s.\n",
		           table_name(table), result->desthost, name != nullptr ? name : ""));
		hpool_free(frame);
	}
	*presult = result;
	return NT_STATUS_OK;
}

NTSTATUS cli_rpc_pipe_open_generic_auth(struct cli_state *cli, const struct ndr_interface_table *table,
                                        enum dcerpc_transport_t transport, const char *unused,
                                        enum dcerpc_AuthType auth_type, enum dcerpc_AuthLevel auth_level,
                                        const char *server, const char *domain, const char *username,
                                        const char *password, struct rpc_pipe_client **presult) noexcept
{
	(void)unused;
	struct rpc_pipe_client *result = nullptr;
	NTSTATUS status = cli_rpc_pipe_open_by_transport(cli, transport, table, &result);
	if (!NT_STATUS_IS_OK(status))
		return status;
	const char *target_service = first_authservice(table);
	status = bind_generic(result, [&](struct pipe_auth_data **auth) {
		return rpccli_generic_bind_data(result, auth_type, auth_level, server, target_service, domain, username,
		                                password, KERBEROS_AUTO, nullptr, auth);
	});
	if (!NT_STATUS_IS_OK(status))
		return status;
	DEBUG(10, ("cli_rpc_pipe_open_generic_auth: opened pipe %s to machine %s and bound as user %s\\%s.\n",
	           table_name(table), result->desthost, domain != nullptr ? domain : "",
	           username != nullptr ? username : ""));
	*presult = result;
	return NT_STATUS_OK;
}

NTSTATUS cli_rpc_pipe_open_schannel_with_creds(struct cli_state *cli, const struct ndr_interface_table *table,
                                               enum dcerpc_transport_t transport, struct cli_credentials *creds,
                                               struct netlogon_creds_cli_context *netlogon_creds,
                                               struct rpc_pipe_client **presult) noexcept
{
	static const char fn[] = "cli_rpc_pipe_open_schannel_with_creds";
	if (creds == nullptr || netlogon_creds == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	struct rpc_pipe_client *result = nullptr;
	NTSTATUS status = cli_rpc_pipe_open_by_transport(cli, transport, table, &result);
	if (!NT_STATUS_IS_OK(status))
		return status;

	struct netlogon_creds_CredentialState *locked = nullptr;
	status = netlogon_creds_cli_lock(netlogon_creds, result, &locked);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(0, ("netlogon_creds_cli_get returned %s\n", nt_errstr(status)));
		hpool_free(result);
		return status;
	}
	auto auth_level = static_cast<enum dcerpc_AuthLevel>(netlogon_creds_cli_auth_level(netlogon_creds));
	if (!cli_credentials_set_netlogon_creds(creds, locked)) {
		hpool_free(result);
		return NT_STATUS_NO_MEMORY;
	}
	struct pipe_auth_data *auth = nullptr;
	status = rpccli_generic_bind_data_from_creds(result, DCERPC_AUTH_TYPE_SCHANNEL, auth_level, result->desthost,
	                                             first_authservice(table), creds, &auth);
	if (!NT_STATUS_IS_OK(status)) {
		(void)cli_credentials_set_netlogon_creds(creds, nullptr);
		DEBUG(0, ("rpccli_generic_bind_data_from_creds returned %s\n", nt_errstr(status)));
		hpool_free(result);
		return status;
	}
	status = rpc_pipe_bind(result, auth);
	// The credentials object never keeps a copy of the secure channel past
	// the bind.
	(void)cli_credentials_set_netlogon_creds(creds, nullptr);
	if (!NT_STATUS_IS_OK(status)) {
		int lvl = 0;
		if (NT_STATUS_EQUAL(status, NT_STATUS_NETWORK_ACCESS_DENIED)) {
			// The server no longer knows this secure channel: the next
			// user must authenticate afresh.
			(void)netlogon_creds_cli_delete(netlogon_creds, &locked);
			lvl = 1;
		}
		DEBUG(lvl, ("%s: rpc_pipe_bind failed with error %s\n", fn, nt_errstr(status)));
		hpool_free(result);
		return status;
	}
	// Freeing the locked state releases the lock.
	hpool_free(locked);

	if (table_is(table, "netlogon")) {
		status = installed_netlogon_check != nullptr
		                 ? installed_netlogon_check(netlogon_creds, result->binding_handle)
		                 : NT_STATUS_NOT_IMPLEMENTED;
		if (!NT_STATUS_IS_OK(status)) {
			DEBUG(0, ("netlogon_creds_cli_check failed with %s\n", nt_errstr(status)));
			hpool_free(result);
			return status;
		}
	}
	DEBUG(10, ("%s: opened pipe %s to machine %s for domain %s and bound using schannel.\n", fn, table_name(table),
	           result->desthost,
	           cli_credentials_get_domain(creds) != nullptr ? cli_credentials_get_domain(creds) : ""));
	*presult = result;
	return NT_STATUS_OK;
}
