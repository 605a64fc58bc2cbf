// A secure-channel pipe of the netlogon interface checks the capabilities
// it negotiated through the netlogon client: installed with this area.
#include "libsmb/rpc_np_internal.h"

#include <korvi/netlogon_creds_cli.h>

namespace {

NTSTATUS check_capabilities(struct netlogon_creds_cli_context *context, struct dcerpc_binding_handle *b)
{
	return netlogon_creds_cli_check(context, b);
}

[[maybe_unused]] const bool kInstalled = (korvi::libsmb::set_netlogon_check_hook(check_capabilities), true);

} // namespace

namespace korvi::libsmb {

// Referencing it keeps this file in programs linked against the static
// archive.
netlogon_check_fn netlogon_check_installed() noexcept
{
	return check_capabilities;
}

} // namespace korvi::libsmb
