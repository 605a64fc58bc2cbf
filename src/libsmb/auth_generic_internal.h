// Inside the client connection area: the Kerberos mechanism the generic
// client authentication offers first.
#pragma once

#include <korvi/gensec.h>

namespace korvi::libsmb {

// Filled by the Kerberos code when it is built in: its client mechanism
// table, which leads the list of mechanisms a generic client state may
// use. Without it the list starts with NTLMSSP. Call at library
// initialisation; null uninstalls.
void set_gse_krb5_security_ops(const struct gensec_security_ops *ops) noexcept;

} // namespace korvi::libsmb
