// What the netlogon ping needs of the CLDAP socket beyond its public calls.
#pragma once

#include <korvi/cldap.h>

namespace korvi::ldap {

// The guards of a blocking call: NT_STATUS_PIPE_BUSY with a search pending,
// NT_STATUS_INVALID_PIPE_STATE with an incoming handler, else NT_STATUS_OK.
NTSTATUS cldap_blocking_guard(const struct cldap_socket *cldap);

} // namespace korvi::ldap
