// What the connection and the bind code of the LDAP client share.
#pragma once

#include <korvi/ldap_client.h>

namespace korvi::ldap {

// The connection broke with status: it is declared dead, then reconnected
// when that is enabled.
void error_handler(ldap_connection *conn, NTSTATUS status);

} // namespace korvi::ldap
