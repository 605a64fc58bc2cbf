// Helpers shared by the Kerberos sources, not exported.
#pragma once

#include <korvi/krb5_wrap.h>

struct kloop_context;

namespace korvi::krb5 {

// The library's text for a code, valid until the next call in this thread.
// It needs no context, so the com_err runtime is never linked directly.
const char *error_text(krb5_error_code code) noexcept;

// Records the clock offset the context has learnt from the KDC in the cache
// just filled from it. A memory cache does not take it over by itself, and
// the GSS-API code reads the offset from the cache in a context of its own:
// without it every service ticket request after the initial one fails with
// a clock skew the initial request had already coped with.
void keep_kdc_offset(krb5_context ctx, krb5_ccache cc) noexcept;

// While on, the GSS library's own Kerberos contexts on this thread send
// their KDC exchanges over the library's transport on ev (a private loop
// when NULL): set around the GSS calls that may reach the KDC.
void route_gss_kdc_exchanges(bool on, struct kloop_context *ev) noexcept;

} // namespace korvi::krb5
