// Browsing: the workgroups of the network through its master browsers, the
// servers of one workgroup, and the shares of one server (the server
// service first, the LANMAN remote API when that gives nothing).
#include "smbc/dir_internal.h"
#include "smbc/internal.h"

#include <korvi/cli_rap.h>
#include <korvi/debug.h>
#include <korvi/gen/ndr_srvsvc.h>
#include <korvi/libsmb.h>
#include <korvi/nbt_kx3.h>
#include <korvi/platform_misc.h>
#include <korvi/rpc_np.h>
#include <korvi/smbc.h>
#include <korvi/status.h>
#include <korvi/util_net.h>

#include "hpool/hpool_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>

using namespace korvi::smbc;

namespace {

// The server types of a workgroup's server list.
constexpr uint32_t server_types_all = 0x0000FFFE;

// A share name or comment as the listing hands it on: cut to 255 bytes.
void copy_cut(char (&buf)[256], const char *text)
{
	if (text == nullptr)
		text = "";
	size_t n = strnlen(text, sizeof(buf) - 1);
	memcpy(buf, text, n);
	buf[n] = '\0';
}

} // namespace

int SMBC_check_options(char *server, char *share, char *path, char *options) noexcept
{
	DEBUG(4,
	      ("SMBC_check_options(): server='%s' share='%s' path='%s' options='%s'\n", server, share, path, options));
	// Directory URLs take no options.
	return options != nullptr && options[0] != '\0' ? -1 : 0;
}

int net_share_enum_rpc(struct cli_state *cli, void (*fn)(const char *, uint32_t, const char *, void *),
                       void *state) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return -1;
	struct rpc_pipe_client *pipe = nullptr;
	NTSTATUS status = cli_rpc_pipe_open_noauth(cli, &ndr_table_srvsvc, &pipe);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(1, ("net_share_enum_rpc pipe open fail!\n"));
		hpool_free(frame);
		return -1;
	}
	struct srvsvc_NetShareCtr1 *ctr1 = hpool_zero(frame, struct srvsvc_NetShareCtr1);
	struct srvsvc_NetShareInfoCtr info_ctr = {};
	info_ctr.level = 1;
	info_ctr.ctr.ctr1 = ctr1;
	uint32_t total = 0, resume = 0;
	WERROR result = WERR_GEN_FAILURE;
	if (ctr1 == nullptr)
		status = NT_STATUS_NO_MEMORY;
	else
		status = dcerpc_srvsvc_NetShareEnumAll(pipe->binding_handle, frame, pipe->srv_name_slash, &info_ctr,
		                                       0xFFFFFFFF, &total, &resume, &result);
	if (!NT_STATUS_IS_OK(status))
		result = ntstatus_to_werror(status);
	// An empty list is taken as a failure so that the LANMAN listing is tried.
	if (W_ERROR_IS_OK(result) && total == 0)
		result = WERR_GEN_FAILURE;
	int ret = -1;
	if (W_ERROR_IS_OK(result) && info_ctr.level == 1 && info_ctr.ctr.ctr1 != nullptr) {
		const struct srvsvc_NetShareCtr1 *got = info_ctr.ctr.ctr1;
		for (uint32_t i = 0; i < got->count && got->array != nullptr; i++) {
			char name[256], comment[256];
			copy_cut(name, got->array[i].name);
			copy_cut(comment, got->array[i].comment);
			fn(name, uint32_t(got->array[i].type), comment, state);
		}
		ret = 0;
	}
	hpool_free(pipe);
	hpool_free(frame);
	return ret;
}

namespace korvi::smbc {

bool list_workgroups(HPOOL_CTX *frame, SMBCCTX *context, SMBCFILE *dir, const char *workgroup, uint16_t port,
                     const char *user, const char *password) noexcept
{
	int max_lmb_count = context->browse_max_lmb_count;
	if (max_lmb_count == 0)
		max_lmb_count = INT_MAX;

	struct user_auth_info *auth = user_auth_info_init(frame);
	if (auth == nullptr) {
		errno = ENOMEM;
		return false;
	}
	set_cmdline_auth_info_username(auth, user);
	set_cmdline_auth_info_password(auth, password);

	// The master browsers answer to their group name 01 02 "__MSBROWSE__" 02.
	static const char msbrowse[] = "\1\2__MSBROWSE__\2";
	struct sockaddr_storage *ip_list = nullptr;
	int count = 0;
	NTSTATUS status = name_resolve_bcast(msbrowse, 1, frame, &ip_list, &count);
	if (!NT_STATUS_IS_OK(status) || count <= 0) {
		struct sockaddr_storage master = {};
		if (!find_master_ip(workgroup, &master)) {
			errno = ENOENT;
			return false;
		}
		ip_list = static_cast<struct sockaddr_storage *>(hpool_memdup(frame, &master, sizeof(master)));
		if (ip_list == nullptr) {
			errno = ENOMEM;
			return false;
		}
		count = 1;
	}

	for (int i = 0; i < count && i < max_lmb_count; i++) {
		char addr[INET6_ADDRSTRLEN] = {};
		print_sockaddr(addr, sizeof(addr), &ip_list[i]);
		DEBUG(99, ("Found master browser %d of %d: %s\n", i + 1, count > max_lmb_count ? count : max_lmb_count,
		           addr));
		char *wg_out = nullptr;
		struct cli_state *probe = get_ipc_connect_master_ip(frame, &ip_list[i], auth, &wg_out);
		if (probe == nullptr)
			continue;
		char *wg = hpool_strdup(frame, wg_out != nullptr ? wg_out : "");
		char *server = hpool_strdup(frame, smbXcli_conn_remote_name(probe->conn));
		cli_shutdown(probe);
		if (wg == nullptr || server == nullptr) {
			errno = ENOMEM;
			return false;
		}
		DEBUG(4, ("using workgroup %s %s\n", wg, server));
		// The connection may take other credentials from the callback; the
		// browser's workgroup stays what is enumerated.
		char *conn_wg = hpool_strdup(frame, wg);
		char *conn_user = hpool_strdup(frame, user);
		char *conn_password = hpool_strdup(frame, password);
		if (conn_wg == nullptr || conn_user == nullptr || conn_password == nullptr) {
			errno = ENOMEM;
			return false;
		}
		SMBCSRV *srv =
		        SMBC_server(frame, context, true, server, port, "IPC$", &conn_wg, &conn_user, &conn_password);
		if (srv == nullptr)
			continue;
		dir->server = srv;
		dir->dir_type = SMBC_WORKGROUP;
		// What a browser cannot list is simply missing from the result.
		(void)cli_NetServerEnum(srv->connection, wg, SV_TYPE_DOMAIN_ENUM, workgroup_entry_add, dir);
	}
	return true;
}

bool list_server(HPOOL_CTX *frame, SMBCCTX *context, SMBCFILE *dir, const char *name, uint16_t port, char **workgroup,
                 char **user, char **password) noexcept
{
	SMBCSRV *srv = SMBC_server(frame, context, false, name, port, "IPC$", workgroup, user, password);
	struct sockaddr_storage addr = {};
	if (srv == nullptr && !is_ipaddress(name) &&
	    (resolve_name(name, &addr, 0x1d, false) || resolve_name(name, &addr, 0x1b, false))) {
		// The name is a workgroup: ask its master browser for the servers.
		dir->dir_type = SMBC_SERVER;
		char browser[256] = {};
		if (!name_status_find(name, 0, 0, &addr, browser)) {
			char text[INET6_ADDRSTRLEN] = {};
			print_sockaddr(text, sizeof(text), &addr);
			DEBUG(0,
			      ("Could not get name of local/domain master browser for workgroup %s from address %s\n",
			       name, text));
			errno = EPERM;
			return false;
		}
		srv = SMBC_server(frame, context, true, browser, port, "IPC$", workgroup, user, password);
		if (srv == nullptr) {
			DEBUG(0, ("got no contact to IPC$\n"));
			return false;
		}
		dir->server = srv;
		char *group = hpool_strdup(frame, name);
		if (group == nullptr) {
			errno = ENOMEM;
			return false;
		}
		return cli_NetServerEnum(srv->connection, group, server_types_all, share_entry_add, dir);
	}

	if (srv == nullptr) {
		if (!resolve_name(name, &addr, 0x20, false)) {
			errno = ECONNREFUSED;
			return false;
		}
		srv = SMBC_server(frame, context, true, name, port, "IPC$", workgroup, user, password);
		if (srv == nullptr)
			return false;
	}
	dir->dir_type = SMBC_FILE_SHARE;
	dir->server = srv;
	if (net_share_enum_rpc(srv->connection, share_entry_add, dir) < 0 &&
	    cli_RNetShareEnum(srv->connection, share_entry_add, dir) < 0) {
		errno = cli_errno(srv->connection);
		return false;
	}
	return true;
}

} // namespace korvi::smbc
