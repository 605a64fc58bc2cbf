// Opening RPC client pipes over TCP (with the endpoint-mapper port
// lookup) and local stream sockets, and the anonymous bind data.
#include "platform/hooks.h"
#include "rpc/rpc_open_internal.h"
#include "rpc/rpc_resolve_hook.h"

#include <korvi/debug.h>
#include <korvi/gen/ndr_epmapper.h>
#include <korvi/platform_general.h>
#include <korvi/platform_socket.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>

#include "hpool/hpool_internal.h"
#include "os/narrow.h"
#include "util/net/port_text.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_RPC_CLI

NTSTATUS rpccli_anon_bind_data(HPOOL_CTX *mem_ctx, struct pipe_auth_data **presult) noexcept
{
	// Type none never consults a security context.
	struct pipe_auth_data *result = hpool_zero(mem_ctx, struct pipe_auth_data);
	if (result == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	result->auth_type = DCERPC_AUTH_TYPE_NONE;
	result->auth_level = DCERPC_AUTH_LEVEL_NONE;
	result->auth_context_id = 0;
	*presult = result;
	return NT_STATUS_OK;
}

struct rpc_pipe_client *korvi::rpc::new_pipe(HPOOL_CTX *mem_ctx, const char *desthost,
                                             const struct ndr_interface_table *table) noexcept
{
	struct rpc_pipe_client *result = hpool_zero(mem_ctx, struct rpc_pipe_client);
	if (result == nullptr) {
		return nullptr;
	}
	result->abstract_syntax = table->syntax_id;
	result->transfer_syntax = ndr_transfer_syntax_ndr;
	result->desthost = hpool_strdup(result, desthost);
	result->srv_name_slash = hpool_asprintf(result, "\\\\%s", desthost);
	result->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
	result->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
	if (result->desthost == nullptr || result->srv_name_slash == nullptr) {
		hpool_free(result);
		return nullptr;
	}
	for (char *p = result->srv_name_slash; *p != '\0'; p++) {
		*p = korvi::low_bits<char>(toupper((unsigned char)*p));
	}
	return result;
}

namespace korvi::rpc {

constinit hook<bool(const char *name, struct sockaddr_storage *ss, int name_type, bool prefer_ipv4)> resolve_host;

} // namespace korvi::rpc

namespace {

using korvi::rpc::new_pipe;

// The host's address by the configured resolution order (name type 0x20,
// no IPv4 preference), or by the system's resolver while the order is not
// installed.
bool resolve_pipe_host(const char *host, struct sockaddr_storage *addr)
{
	auto *resolve = korvi::rpc::resolve_host.get();
	return resolve != nullptr ? resolve(host, addr, 0x20, false) : interpret_string_addr(addr, host, 0);
}

NTSTATUS finish_pipe(struct rpc_pipe_client *result, int fd, enum dcerpc_transport_t kind,
                     const struct ndr_interface_table *table)
{
	NTSTATUS status = rpc_transport_sock_init(result, fd, &result->transport);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	result->transport->transport = kind;
	result->binding_handle = rpccli_bh_create(result, nullptr, table);
	if (result->binding_handle == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

} // namespace

NTSTATUS rpc_pipe_open_tcp_at_port(HPOOL_CTX *mem_ctx, const char *host, const struct sockaddr_storage *ss_addr,
                                   uint16_t port, const struct ndr_interface_table *table,
                                   struct rpc_pipe_client **presult) noexcept
{
	struct rpc_pipe_client *result = new_pipe(mem_ctx, host, table);
	if (result == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct sockaddr_storage addr;
	if (ss_addr == nullptr) {
		if (host == nullptr || !resolve_pipe_host(host, &addr)) {
			hpool_free(result);
			return NT_STATUS_NOT_FOUND;
		}
	} else {
		addr = *ss_addr;
	}
	int fd = -1;
	NTSTATUS status = open_socket_out(&addr, port, 60000, &fd);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(result);
		return status;
	}
	set_socket_options(fd, korvi::platform::socket_options());
	status = finish_pipe(result, fd, NCACN_IP_TCP, table);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(result);
		return status;
	}
	*presult = result;
	return NT_STATUS_OK;
}

NTSTATUS rpc_pipe_lookup_tcp_port(const char *host, const struct sockaddr_storage *ss_addr,
                                  const struct ndr_interface_table *table, uint16_t *pport) noexcept
{
	if (pport == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	if (ndr_syntax_id_equal(&table->syntax_id, &ndr_table_epmapper.syntax_id)) {
		*pport = 135;
		return NT_STATUS_OK;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct rpc_pipe_client *epm_pipe = nullptr;
	NTSTATUS status = rpc_pipe_open_tcp_at_port(frame, host, ss_addr, 135, &ndr_table_epmapper, &epm_pipe);
	struct pipe_auth_data *auth = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		status = rpccli_anon_bind_data(epm_pipe, &auth);
	}
	if (NT_STATUS_IS_OK(status)) {
		status = rpc_pipe_bind(epm_pipe, auth);
	}
	struct dcerpc_binding *map_binding = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		status = dcerpc_parse_binding(frame, "ncacn_ip_tcp:[135]", &map_binding);
	}
	if (NT_STATUS_IS_OK(status)) {
		status = dcerpc_binding_set_abstract_syntax(map_binding, &table->syntax_id);
	}
	struct epm_twr_t *map_tower = nullptr;
	struct epm_twr_p_t *towers = nullptr;
	struct policy_handle *entry_handle = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		map_tower = hpool_zero(frame, struct epm_twr_t);
		towers = hpool_zero_array(frame, struct epm_twr_p_t, 1);
		entry_handle = hpool_zero(frame, struct policy_handle);
		if (map_tower == nullptr || towers == nullptr || entry_handle == nullptr) {
			status = NT_STATUS_NO_MEMORY;
		}
	}
	if (NT_STATUS_IS_OK(status)) {
		status = dcerpc_binding_build_tower(map_tower, map_binding, &map_tower->tower);
	}
	uint32_t num_towers = 0;
	uint32_t result = 0;
	if (NT_STATUS_IS_OK(status)) {
		struct GUID object = table->syntax_id.uuid;
		status = dcerpc_epm_Map(epm_pipe->binding_handle, frame, &object, map_tower, entry_handle, 1,
		                        &num_towers, towers, &result);
	}
	// Asked for one tower, an answer holding more cannot be decoded into
	// the room given: that is an answer other than one tower, like a
	// second tower or a failed result.
	if (NT_STATUS_EQUAL(status, NT_STATUS_ARRAY_BOUNDS_EXCEEDED) ||
	    (NT_STATUS_IS_OK(status) && (result != 0 || num_towers != 1 || towers[0].twr == nullptr))) {
		status = NT_STATUS_UNSUCCESSFUL;
	}
	struct dcerpc_binding *res_binding = nullptr;
	if (NT_STATUS_IS_OK(status)) {
		status = dcerpc_binding_from_tower(frame, &towers[0].twr->tower, &res_binding);
		if (!NT_STATUS_IS_OK(status) && !NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY)) {
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		}
	}
	if (NT_STATUS_IS_OK(status)) {
		const char *ep = dcerpc_binding_get_string_option(res_binding, "endpoint");
		if (dcerpc_binding_get_transport(res_binding) != NCACN_IP_TCP || ep == nullptr) {
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		} else if (!korvi::util::parse_port_text(ep, true, pport)) {
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		}
	}
	hpool_free(frame);
	return status;
}

NTSTATUS rpc_pipe_open_tcp(HPOOL_CTX *mem_ctx, const char *host, const struct sockaddr_storage *ss_addr,
                           const struct ndr_interface_table *table, struct rpc_pipe_client **presult) noexcept
{
	uint16_t port = 0;
	NTSTATUS status = rpc_pipe_lookup_tcp_port(host, ss_addr, table, &port);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	return rpc_pipe_open_tcp_at_port(mem_ctx, host, ss_addr, port, table, presult);
}

NTSTATUS rpc_pipe_open_ncalrpc(HPOOL_CTX *mem_ctx, const char *socket_path, const struct ndr_interface_table *table,
                               struct rpc_pipe_client **presult) noexcept
{
	struct sockaddr_un addr = {};
	if (strlen(socket_path) >= sizeof(addr.sun_path)) {
		// a cut path would reach another socket
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct rpc_pipe_client *result = new_pipe(mem_ctx, myhostname(), table);
	if (result == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1) {
		NTSTATUS status = map_nt_error_from_unix(errno);
		hpool_free(result);
		return status;
	}
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, socket_path, strlen(socket_path) + 1);
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == -1) {
		int err = errno;
		DEBUG(0, ("connect(%s) failed: %s\n", socket_path, strerror(err)));
		close(fd);
		hpool_free(result);
		return map_nt_error_from_unix(err);
	}
	NTSTATUS status = finish_pipe(result, fd, NCALRPC, table);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(result);
		return status;
	}
	*presult = result;
	return NT_STATUS_OK;
}
