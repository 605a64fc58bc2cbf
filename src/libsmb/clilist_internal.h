// Helpers shared by the listing, information, DFS and messaging files of
// the connection layer.
#pragma once

#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/kloop.h>
#include <korvi/libsmb.h>
#include <korvi/smbXcli_base.h>

#include "libsmb/cli_internal.h"
#include "smb/wire.h"

namespace korvi::clilist {

using korvi::smb::le16;
using korvi::smb::le32;
using korvi::smb::le64;
using korvi::smb::put_le16;
using korvi::smb::put_le32;
using korvi::smb::put_le64;

inline bool is_smb2(const cli_state *cli)
{
	return smbXcli_conn_protocol(cli->conn) >= PROTOCOL_SMB2_02;
}

// Blocking twin over the connection layer's runner: recv also gets the
// private frame, whose contents are freed before returning.
template <typename Send, typename Recv>
NTSTATUS run_blocking(cli_state *cli, Send send, Recv recv)
{
	HPOOL_CTX *frame_seen = nullptr;
	return korvi::libsmb::run_blocking(
	        cli->conn, NT_STATUS_INVALID_PARAMETER,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        frame_seen = frame;
		        return send(frame, ev);
	        },
	        [&](kloop_req *req) { return recv(req, frame_seen); });
}

// What an asynchronous listing may hold for its caller: the bound of a
// directory handle's listing in smbc (SMBC_MAX_LISTING_SIZE), counted as
// the memory its entries take, so that a server whose listing never ends
// costs that much and no more. Past it the listing ends with
// NT_STATUS_INSUFFICIENT_RESOURCES. The blocking listings keep nothing and
// leave the bound to their callback. Tests may lower it: process-wide,
// set by one thread while no listing runs.
extern size_t list_keep_bound;
// The memory an entry of the given name lengths takes in a listing's
// array: the record and its two name chunks, chunk headers included.
size_t list_entry_cost(size_t name_len, size_t short_name_len);

// A TRANS2 exchange with one setup word; reply data on mem_ctx.
NTSTATUS trans2(HPOOL_CTX *mem_ctx, cli_state *cli, uint16_t setup, const uint8_t *param, uint32_t num_param,
                uint32_t max_param, const uint8_t *data, uint32_t num_data, uint32_t max_data, uint32_t min_rdata,
                uint8_t **rparam, uint32_t *num_rparam, uint8_t **rdata, uint32_t *num_rdata,
                uint16_t *recv_flags2 = nullptr);

// The listing entry parsers, reachable for tests and fuzzing.
// One FileIdBothDirectoryInformation entry (SMB2 listing).
NTSTATUS parse_finfo_id_both_directory_info(const uint8_t *dir_data, size_t dir_data_length, file_info *finfo,
                                            uint32_t *next_offset);
// The core search reply entries (43 bytes each) into an array on mem_ctx.
NTSTATUS core_search_entries(HPOOL_CTX *mem_ctx, const uint8_t *raw, size_t raw_len, int time_zone, file_info **pfinfo,
                             size_t *pnum);
// One TRANS2 reply's entries appended to *pfinfo (an array on its own
// parent); sets *end_of_search when the walk stopped early.
struct trans2_walk {
	int level;
	uint16_t flags2;
	int time_zone;
	const char *continued; // name that a FIND_NEXT2 continues from, or none
};
NTSTATUS trans2_list_entries(HPOOL_CTX *mem_ctx, const trans2_walk &walk, uint8_t *data, size_t num_data,
                             uint16_t count, file_info **pfinfo, size_t *pnum, uint32_t *resume_key,
                             bool *end_of_search);
// One reply of a user-quota listing: its records go to the head of *list
// (under a list context made on first use).
enum class walk_end {
	more,
	stop,
	no_memory,
	malformed
};
walk_end walk_quota_reply(const uint8_t *rdata, uint32_t num_rdata, HPOOL_CTX **list_ctx, SMB_NTQUOTA_LIST **list);
// The DFS referral reply parser: reply strings in UTF-16 when unicode,
// the request path (whose consumed part is counted) as it was sent.
NTSTATUS parse_dfs_referral_reply(HPOOL_CTX *ctx, const uint8_t *rdata, size_t rdata_len, bool unicode,
                                  const uint8_t *path_req, size_t path_req_len, bool path_ucs2,
                                  client_dfs_referral **refs, size_t *num_refs, size_t *consumed);
// A referral's target "\\server\share[\extra]" into its three parts on
// ctx (extra "" when absent); false, with all three null, when the target
// has no server and share or memory ran out.
bool dfs_target_split(HPOOL_CTX *ctx, const char *target, char **server, char **share, char **extra);
// The path a referral is asked for: leading separators dropped, a path
// with wildcards cut back to the directory before them, no trailing
// separator. A copy on ctx; null when out of memory.
char *dfs_query_path_trim(HPOOL_CTX *ctx, const char *path);

} // namespace korvi::clilist
