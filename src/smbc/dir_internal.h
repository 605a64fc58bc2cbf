// What the directory, browsing, path, print, open and stat files share
// among themselves.
#ifndef KORVI_SMBC_DIR_INTERNAL_H
#define KORVI_SMBC_DIR_INTERNAL_H

#include "smbc/internal.h"

#include <korvi/hpool.h>

#include <cstdint>

namespace korvi::smbc {

// DOS attributes of the listing and attribute calls.
constexpr uint16_t dos_readonly = 0x01;
constexpr uint16_t dos_hidden = 0x02;
constexpr uint16_t dos_system = 0x04;
constexpr uint16_t dos_directory = 0x10;
constexpr uint16_t dos_archive = 0x20;

// The errno of a failed request: from its own status, which the
// connection's last error no longer holds when the call closed what it
// opened; through SMBC_errno while it does (a DOS error included).
int request_errno(SMBCCTX *context, struct cli_state *cli, NTSTATUS status) noexcept;

// The listings of opendir for a bare "smb://" and for "smb://name"; false
// with errno set. Entries go to dir, which also receives the connection.
bool list_workgroups(HPOOL_CTX *frame, SMBCCTX *context, SMBCFILE *dir, const char *workgroup, uint16_t port,
                     const char *user, const char *password) noexcept;
bool list_server(HPOOL_CTX *frame, SMBCCTX *context, SMBCFILE *dir, const char *name, uint16_t port, char **workgroup,
                 char **user, char **password) noexcept;

// A path URL after the steps every path operation starts with: parsed,
// the user defaulted, connected and resolved through DFS.
struct path_target {
	char *workgroup = nullptr;
	char *server = nullptr;
	char *share = nullptr;
	char *path = nullptr;
	char *user = nullptr;
	char *password = nullptr;
	uint16_t port = 0;
	SMBCSRV *srv = nullptr;
	struct cli_state *targetcli = nullptr;
	char *targetpath = nullptr;
};

// Parses fname into t (EINVAL for a null or unparsable URL) and defaults
// its user to the context's (ENOMEM). False with errno set.
bool parse_target(HPOOL_CTX *frame, SMBCCTX *context, const char *fname, path_target *t) noexcept;

// parse_target, then the connection (its errno) and the DFS target of the
// path (ENOENT, "Could not resolve" on the display stream). False with
// errno set.
bool open_target(HPOOL_CTX *frame, SMBCCTX *context, const char *fname, path_target *t) noexcept;

// The DFS target of path on cli; false with ENOENT after printing "Could
// not resolve %s".
bool resolve_target(HPOOL_CTX *frame, SMBCCTX *context, struct cli_state *cli, const char *path,
                    struct cli_state **targetcli, char **targetpath) noexcept;

} // namespace korvi::smbc

#endif
