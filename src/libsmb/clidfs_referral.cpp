// DFS referrals (SMB2 IOCTL or SMB1 TRANS2 GET_DFS_REFERRAL) and the
// resolution of a path behind DFS links to the connection and path to use.

#include "libsmb/clilist_internal.h"

#include <korvi/charset.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_errno.h>
#include <korvi/smb2cli.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libsmb/clidfs_internal.h"
#include "hpool/hpool_internal.h"

namespace korvi::clilist {
namespace {

constexpr uint32_t FSCTL_DFS_GET_REFERRALS = 0x00060194;
constexpr uint16_t TRANSACT2_GET_DFS_REFERRAL = 0x0010;
// Referral chains deeper than this are not followed further: the target
// reached so far is the answer (a loop of referrals would never end).
constexpr int MAX_REFERRAL_DEPTH = 8;

bool dfs_status_is(cli_state *cli, NTSTATUS expected, NTSTATUS status)
{
	return smbXcli_conn_use_unicode(cli->conn) && (smb1cli_conn_capabilities(cli->conn) & 0x40) &&
	       NT_STATUS_EQUAL(status, expected);
}

char *dfs_full_path_build(HPOOL_CTX *ctx, cli_state *cli, const char *path)
{
	while (*path == '\\' || *path == '/')
		path++;
	char sep = (cli->requested_posix_capabilities & 0x10) ? '/' : '\\';
	return hpool_asprintf(ctx, "%c%s%c%s%c%s", sep, smbXcli_conn_remote_name(cli->conn), sep,
	                      cli->share != nullptr ? cli->share : "", sep, path);
}

smbXcli_tcon *tcon_of(cli_state *cli)
{
	return is_smb2(cli) ? cli->smb2.tcon : cli->smb1.tcon;
}

bool is_dfs_share(cli_state *cli)
{
	smbXcli_tcon *tcon = tcon_of(cli);
	return tcon != nullptr && smbXcli_tcon_is_dfs_share(tcon);
}

struct split_target {
	char *server;
	char *share;
	char *extra;
};

NTSTATUS resolve(HPOOL_CTX *ctx, const char *mountpt, const user_auth_info *auth_info, cli_state *rootcli,
                 const char *path, cli_state **targetcli, char **pp_targetpath, int depth);

// Step 15 of a resolution: a DFS share wants the full path form.
NTSTATUS finish_target(HPOOL_CTX *ctx, cli_state *target, const char *targetpath, cli_state **targetcli,
                       char **pp_targetpath)
{
	char *out = is_dfs_share(target) ? dfs_full_path_build(ctx, target, targetpath) : hpool_strdup(ctx, targetpath);
	if (out == nullptr)
		return NT_STATUS_NO_MEMORY;
	*targetcli = target;
	*pp_targetpath = out;
	return NT_STATUS_OK;
}

// Finds the connection and path that path of rootcli's share lives at. A
// share that is not DFS, and a path the root answers for (found or not
// found), stay on rootcli. Otherwise the referral (asked over IPC$ of the
// root's server) names targets: the first one already connected wins,
// else the first that connects; its mount point is set and the rest of
// the path is resolved again there, to MAX_REFERRAL_DEPTH levels.
// *targetcli is rootcli or a connection of rootcli's family (the family
// owns it: the caller frees nothing), *pp_targetpath is on ctx.
// Connections made on the way stay in the family when the resolution
// fails.
NTSTATUS resolve(HPOOL_CTX *ctx, const char *mountpt, const user_auth_info *auth_info, cli_state *rootcli,
                 const char *path, cli_state **targetcli, char **pp_targetpath, int depth)
{
	if (rootcli == nullptr || path == nullptr || targetcli == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	if (!is_dfs_share(rootcli)) {
		char *copy = hpool_strdup(ctx, path);
		if (copy == nullptr)
			return NT_STATUS_NO_MEMORY;
		*targetcli = rootcli;
		*pp_targetpath = copy;
		return NT_STATUS_OK;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	auto fail = [&](NTSTATUS status) {
		hpool_free(frame);
		return status;
	};
	char *query = dfs_query_path_trim(frame, path);
	char *full_query = query != nullptr ? dfs_full_path_build(frame, rootcli, query) : nullptr;
	if (full_query == nullptr)
		return fail(NT_STATUS_NO_MEMORY);

	struct stat_ex st = {};
	uint32_t attr = 0;
	NTSTATUS status = cli_qpathinfo_basic(rootcli, full_query, &st, &attr);
	if (NT_STATUS_IS_OK(status) || dfs_status_is(rootcli, NT_STATUS_OBJECT_NAME_NOT_FOUND, status)) {
		hpool_free(frame);
		return finish_target(ctx, rootcli, path, targetcli, pp_targetpath);
	}
	if (!dfs_status_is(rootcli, NT_STATUS_PATH_NOT_COVERED, status))
		return fail(status);

	bool encrypt = cli_state_is_encryption_on(rootcli);
	int protocol = int(smbXcli_conn_protocol(rootcli->conn));
	cli_state *cli_ipc = nullptr;
	status = cli_cm_open(frame, rootcli, smbXcli_conn_remote_name(rootcli->conn), "IPC$", auth_info, false, encrypt,
	                     protocol, 0, 0x20, &cli_ipc);
	if (!NT_STATUS_IS_OK(status))
		return fail(status);

	client_dfs_referral *refs = nullptr;
	size_t num_refs = 0;
	size_t consumed = 0;
	status = cli_dfs_get_referral(frame, cli_ipc, full_query, &refs, &num_refs, &consumed);
	if (!NT_STATUS_IS_OK(status))
		return fail(status);
	if (num_refs == 0 || refs[0].target_path == nullptr)
		return fail(NT_STATUS_NOT_FOUND);

	split_target *splits = hpool_zero_array(frame, split_target, num_refs);
	if (splits == nullptr)
		return fail(NT_STATUS_NO_MEMORY);
	cli_state *target = nullptr;
	const char *extra = nullptr;
	size_t split_done = 0;
	for (size_t i = 0; i < num_refs && target == nullptr; i++) {
		if (refs[i].target_path == nullptr || !dfs_target_split(frame, refs[i].target_path, &splits[i].server,
		                                                        &splits[i].share, &splits[i].extra))
			return fail(NT_STATUS_NOT_FOUND);
		split_done = i + 1;
		target = cli_cm_lookup(rootcli, splits[i].server, splits[i].share);
		if (target != nullptr)
			extra = splits[i].extra;
	}
	if (target == nullptr) {
		for (size_t i = 0; i < split_done && target == nullptr; i++) {
			cli_state *newcli = nullptr;
			status = cli_cm_new_connection(frame, rootcli, splits[i].server, splits[i].share, auth_info,
			                               false, encrypt, protocol, 0, 0x20, &newcli);
			if (NT_STATUS_IS_OK(status)) {
				target = newcli;
				extra = splits[i].extra;
			} else {
				d_printf("Unable to follow dfs referral [\\%s\\%s]\n", splits[i].server,
				         splits[i].share);
			}
		}
	}
	if (target == nullptr)
		return fail(status);

	char *dfs_path = dfs_full_path_build(frame, rootcli, path);
	if (dfs_path == nullptr)
		return fail(NT_STATUS_NO_MEMORY);
	consumed = std::min(consumed, strlen(dfs_path));
	char *targetpath = hpool_strdup(frame, dfs_path + consumed);
	if (targetpath == nullptr)
		return fail(NT_STATUS_NO_MEMORY);
	dfs_path[consumed] = '\0';

	if (extra != nullptr && extra[0] != '\0') {
		size_t elen = strlen(extra);
		bool joined = extra[elen - 1] == '\\' || targetpath[0] == '\\';
		targetpath = hpool_asprintf(frame, joined ? "%s%s" : "%s\\%s", extra, targetpath);
		if (targetpath == nullptr)
			return fail(NT_STATUS_NO_MEMORY);
	}

	if (dfs_path[0] != '\\') {
		d_printf("cli_resolve_path: dfs_path (%s) not in correct format.\n", dfs_path);
		return fail(NT_STATUS_NOT_FOUND);
	}
	const char *ppath = dfs_path[1] != '\0' ? strchr(dfs_path + 2, '\\') : nullptr;
	if (ppath == nullptr)
		return fail(NT_STATUS_NOT_FOUND);
	char *newmount = hpool_asprintf(frame, "%s\\%s", mountpt != nullptr ? mountpt : "", ppath + 1);
	if (newmount == nullptr)
		return fail(NT_STATUS_NOT_FOUND);
	cli_dfs_set_mount_point(target, newmount);

	if (strcmp(targetpath, "\\") != 0 && strcmp(targetpath, "/") != 0 && depth + 1 < MAX_REFERRAL_DEPTH) {
		cli_state *newcli = nullptr;
		char *newpath = nullptr;
		status = resolve(ctx, newmount, auth_info, target, targetpath, &newcli, &newpath, depth + 1);
		if (NT_STATUS_IS_OK(status)) {
			hpool_free(frame);
			*targetcli = newcli;
			*pp_targetpath = newpath;
			return NT_STATUS_OK;
		}
	}
	status = finish_target(ctx, target, targetpath, targetcli, pp_targetpath);
	hpool_free(frame);
	return status;
}

} // namespace

} // namespace korvi::clilist

using namespace korvi::clilist;

NTSTATUS cli_dfs_get_referral(HPOOL_CTX *ctx, struct cli_state *cli, const char *path,
                              struct client_dfs_referral **refs, size_t *num_refs, size_t *consumed) noexcept
{
	*refs = nullptr;
	*num_refs = 0;
	*consumed = 0;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	bool ucs2 = smbXcli_conn_use_unicode(cli->conn);
	uint8_t *param = hpool_array(frame, uint8_t, 2);
	if (param != nullptr) {
		put_le16(param, 3);
		param = trans2_bytes_push_str(param, ucs2, path, strlen(path) + 1, nullptr);
	}
	if (param == nullptr) {
		hpool_free(frame);
		return NT_STATUS_NO_MEMORY;
	}
	size_t num_param = hpool_get_size(param);
	NTSTATUS status = NT_STATUS_OK;
	const uint8_t *rdata = nullptr;
	size_t rdata_len = 0;
	bool unicode = true;
	if (is_smb2(cli)) {
		DATA_BLOB in = data_blob_const(param, num_param);
		DATA_BLOB out = data_blob_null;
		status = smb2cli_ioctl(cli->conn, korvi::libsmb::cli_request_timeout(cli), cli->smb2.session,
		                       cli->smb2.tcon, UINT64_MAX, UINT64_MAX, FSCTL_DFS_GET_REFERRALS, 0, &in, 0xFFFF,
		                       nullptr, 1, frame, nullptr, &out);
		if (NT_STATUS_IS_OK(status) && out.length < 4)
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		rdata = out.data;
		rdata_len = out.length;
		unicode = true;
	} else {
		uint16_t setup = TRANSACT2_GET_DFS_REFERRAL;
		uint16_t recv_flags2 = 0;
		uint8_t *r = nullptr;
		uint32_t num_r = 0;
		// trans2_bytes_push_str keeps the area within UINT32_MAX.
		KORVI_BOUND(num_param <= UINT32_MAX);
		status = cli_trans(frame, cli, 0x32, nullptr, 0xFFFF, 0, 0, &setup, 1, 0, param, uint32_t(num_param), 2,
		                   nullptr, 0, 0xFFFF, &recv_flags2, nullptr, 0, nullptr, nullptr, 0, nullptr, &r, 4,
		                   &num_r);
		rdata = r;
		rdata_len = num_r;
		unicode = (recv_flags2 & KORVI_FLAGS2_UNICODE_STRINGS) != 0;
	}
	if (NT_STATUS_IS_OK(status)) {
		// The request path as sent: in UTF-16 when the connection spoke
		// it, else in the DOS character set.
		status = parse_dfs_referral_reply(ctx, rdata, rdata_len, unicode, param + 2, num_param - 2, ucs2, refs,
		                                  num_refs, consumed);
	}
	hpool_free(frame);
	if (!NT_STATUS_IS_OK(status)) {
		*refs = nullptr;
		*num_refs = 0;
	}
	return status;
}

NTSTATUS cli_resolve_path(HPOOL_CTX *ctx, const char *mountpt, const struct user_auth_info *dfs_auth_info,
                          struct cli_state *rootcli, const char *path, struct cli_state **targetcli,
                          char **pp_targetpath) noexcept
{
	if (pp_targetpath == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	return resolve(ctx, mountpt, dfs_auth_info, rootcli, path, targetcli, pp_targetpath, 0);
}

bool cli_check_msdfs_proxy(HPOOL_CTX *ctx, struct cli_state *cli, const char *sharename, char **pp_newserver,
                           char **pp_newshare, bool force_encrypt, const char *username, const char *password,
                           const char *domain) noexcept
{
	if (cli == nullptr || sharename == nullptr)
		return false;
	const char *remote_name = smbXcli_conn_remote_name(cli->conn);
	uint16_t cnum = cli_state_get_tid(cli);
	if (strequal(sharename, "IPC$"))
		return false;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *fullpath = hpool_asprintf(frame, "\\%s\\%s", remote_name, sharename);
	if (fullpath == nullptr) {
		hpool_free(frame);
		return false;
	}
	NTSTATUS status = cli_tree_connect(cli, "IPC$", "IPC", nullptr, 0);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(frame);
		return false;
	}
	if (force_encrypt) {
		status = cli_cm_force_encryption(cli, username, password, domain, "IPC$");
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(frame);
			return false;
		}
	}
	client_dfs_referral *refs = nullptr;
	size_t num_refs = 0;
	size_t consumed = 0;
	bool got = NT_STATUS_IS_OK(cli_dfs_get_referral(frame, cli, fullpath, &refs, &num_refs, &consumed));
	status = cli_tdis(cli);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(frame);
		return false;
	}
	cli_state_set_tid(cli, cnum);
	char *server = nullptr, *share = nullptr, *extra = nullptr;
	bool answer = got && num_refs != 0 && refs[0].target_path != nullptr &&
	              dfs_target_split(frame, refs[0].target_path, &server, &share, &extra) &&
	              !(strequal(remote_name, server) && strequal(sharename, share));
	if (answer) {
		*pp_newserver = hpool_strdup(ctx, server);
		*pp_newshare = hpool_strdup(ctx, share);
		if (*pp_newserver == nullptr || *pp_newshare == nullptr) {
			hpool_free(*pp_newserver);
			hpool_free(*pp_newshare);
			*pp_newserver = *pp_newshare = nullptr;
			answer = false;
		}
	}
	hpool_free(frame);
	return answer;
}
