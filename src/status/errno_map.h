// errno -> NTSTATUS of the system calls (map_nt_error_from_unix, declared
// in <korvi/status.h>). It differs from the status subsystem's common table
// (map_nt_error_from_unix_common) on purpose: would-block gives
// NT_STATUS_NETWORK_BUSY rather than "try again", and an unlisted value
// gives NT_STATUS_ACCESS_DENIED rather than NT_STATUS_UNSUCCESSFUL.
#ifndef KORVI_STATUS_ERRNO_MAP_H
#define KORVI_STATUS_ERRNO_MAP_H

#include <korvi/status.h>

#endif
