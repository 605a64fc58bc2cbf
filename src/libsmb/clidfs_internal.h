// The DFS connection manager's internal calls, used by the path resolution.
#pragma once

#include <korvi/cli_list.h>

namespace korvi::clilist {

// An existing connection of cli's family to server and share (both
// compared without regard to case), or none.
cli_state *cli_cm_lookup(cli_state *cli, const char *server, const char *share);
// A complete new connection, appended to referring_cli's family when given.
NTSTATUS cli_cm_new_connection(HPOOL_CTX *ctx, cli_state *referring_cli, const char *server, const char *share,
                               const user_auth_info *auth_info, bool show_hdr, bool force_encrypt, int max_protocol,
                               int port, int name_type, cli_state **pcli);
// Replaces cli's dfs_mountpoint by the normalised mount point; nothing
// changes when that cannot be made.
void cli_dfs_set_mount_point(cli_state *cli, const char *mnt);

} // namespace korvi::clilist
