/* The machine account's keys in the process-wide memory keytab
 * "MEMORY:cifs_srv_keytab" that the Kerberos acceptors use, filled as the
 * "kerberos method" parameter says.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_GSE_KRB5_H
#define KORVI_GSE_KRB5_H

#include <korvi/export.h>
#include <korvi/krb5_wrap.h>

KORVI_BEGIN_DECLS

/* On success the caller owns one reference to the memory keytab (close it
 * with krb5_kt_close); on failure *keytab is NULL. The secrets fill keeps a
 * marker entry holding a SHA-256 digest of the machine password, never the
 * password. */
KORVI_EXPORT krb5_error_code gse_krb5_get_server_keytab(krb5_context krbctx, krb5_keytab *keytab) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
