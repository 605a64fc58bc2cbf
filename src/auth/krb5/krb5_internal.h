// Helpers shared by the Kerberos sources, not exported.
#pragma once

#include <korvi/krb5_wrap.h>

namespace korvi::krb5 {

// The library's text for a code, valid until the next call in this thread.
// It needs no context, so the com_err runtime is never linked directly.
const char *error_text(krb5_error_code code) noexcept;

} // namespace korvi::krb5
