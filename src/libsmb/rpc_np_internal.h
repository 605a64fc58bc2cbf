// The hook through which the netlogon client checks the capabilities
// negotiated over a new secure-channel pipe of the netlogon interface.
#pragma once

#include <korvi/dcerpc_binding_handle.h>
#include <korvi/ntstatus.h>

struct netlogon_creds_cli_context;

namespace korvi::libsmb {

using netlogon_check_fn = NTSTATUS (*)(struct netlogon_creds_cli_context *context, struct dcerpc_binding_handle *b);

// Null uninstalls; installed at library initialisation by the area that
// implements the check. Without it a secure-channel pipe of the netlogon
// interface is refused with NT_STATUS_NOT_IMPLEMENTED.
void set_netlogon_check_hook(netlogon_check_fn fn) noexcept;

} // namespace korvi::libsmb
