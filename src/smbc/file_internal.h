// What the file, stat and extended-attribute sources share beyond
// internal.h.
#pragma once

#include <stdint.h>

#include <korvi/libsmb.h>
#include <korvi/ntstatus.h>
#include <korvi/smbc.h>

namespace korvi::smbc {

// SMB1 capability bits of the negotiated connection.
constexpr uint32_t smb1_cap_nt_smbs = 0x10;
constexpr uint32_t smb1_cap_unix = 0x800000;

// The errno of a failed call on cli: the connection's last error, unless
// the call failed with a status it did not record there (a refusal made
// before anything was sent, or an open that closed what it got).
int smbc_errno_of(SMBCCTX *context, struct cli_state *cli, NTSTATUS status) noexcept;

} // namespace korvi::smbc
