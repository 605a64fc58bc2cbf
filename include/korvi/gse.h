/* The SMB client's own Kerberos mechanism "gse_krb5": tickets from a
 * Kerberos credential cache, acceptance with the machine account's memory
 * keytab. It is not in the mechanism registry; the SMB client's
 * authentication state puts it first in its explicit mechanism list.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_GSE_H
#define KORVI_GSE_H

#include <korvi/export.h>
#include <korvi/gensec.h>

KORVI_BEGIN_DECLS

/* A constant table that lives as long as the process. */
KORVI_EXPORT extern const struct gensec_security_ops gensec_gse_krb5_security_ops;

KORVI_END_DECLS

#endif
