/* Kerberos material from a credentials object: its principal, an initial
 * ticket in a credential cache, keytab containers, keytab updates for an
 * account (old key versions pruned, keys for the new secret added) and
 * private in-memory keytabs made from a password.
 *
 * Every function returns 0 or a Kerberos/errno code and, on failure, a
 * text through its last argument (constant or allocated under the named
 * context); none throws.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_KRB5_UTIL_H
#define KORVI_KRB5_UTIL_H

#include <korvi/credentials.h>
#include <korvi/export.h>
#include <korvi/hpool.h>
#include <korvi/krb5_context.h>

KORVI_BEGIN_DECLS

struct kloop_context;

/* Frees its principal with the container. */
struct principal_container {
	struct smb_krb5_context *smb_krb5_context;
	krb5_principal principal;
};

/* Closes its keytab with the container. */
struct keytab_container {
	struct smb_krb5_context *smb_krb5_context;
	krb5_keytab keytab;
	bool from_password;
};

/* The credentials' principal under parent_ctx (freed with it); NULL and 0
 * when the credentials name none. */
KORVI_EXPORT krb5_error_code principal_from_credentials(HPOOL_CTX *parent_ctx, struct cli_credentials *credentials,
                                                        struct smb_krb5_context *smb_krb5_context,
                                                        krb5_principal *princ, enum credentials_obtained *obtained,
                                                        const char **error_string) KORVI_NOEXCEPT;
/* The SPNs (as given) and account@realm last; the array moves under mem_ctx
 * when asked for; each principal is the caller's (krb5_free_principal). */
KORVI_EXPORT krb5_error_code smb_krb5_create_principals_array(HPOOL_CTX *mem_ctx, krb5_context context,
                                                              const char *account_name, const char *realm,
                                                              uint32_t num_spns, const char *spns[],
                                                              uint32_t *pnum_principals, krb5_principal **pprincipals,
                                                              const char **error_string) KORVI_NOEXCEPT;
/* An initial ticket into ccache by password, NT hash (RC4) or S4U2Self/Proxy;
 * the loop is attached for each attempt only. */
KORVI_EXPORT krb5_error_code kinit_to_ccache(HPOOL_CTX *parent_ctx, struct cli_credentials *credentials,
                                             struct smb_krb5_context *smb_krb5_context, struct kloop_context *event_ctx,
                                             krb5_ccache ccache, enum credentials_obtained *obtained,
                                             const char **error_string) KORVI_NOEXCEPT;
/* The container owns the keytab from then on, also one passed in. */
KORVI_EXPORT krb5_error_code smb_krb5_get_keytab_container(HPOOL_CTX *mem_ctx,
                                                           struct smb_krb5_context *smb_krb5_context,
                                                           krb5_keytab opt_keytab, const char *keytab_name,
                                                           struct keytab_container **ktc) KORVI_NOEXCEPT;
/* Deletes the principals' entries except those of kvno - 1 (compared in 8 bits). */
KORVI_EXPORT krb5_error_code smb_krb5_remove_obsolete_keytab_entries(HPOOL_CTX *mem_ctx, krb5_context context,
                                                                     krb5_keytab keytab, uint32_t num_principals,
                                                                     krb5_principal *principals, krb5_kvno kvno,
                                                                     bool *found_previous,
                                                                     const char **error_string) KORVI_NOEXCEPT;
/* Brings the keytab up to date for the account; *_keytab (when given) is
 * the caller's open keytab on success. */
KORVI_EXPORT krb5_error_code smb_krb5_update_keytab(HPOOL_CTX *parent_ctx, krb5_context context,
                                                    const char *keytab_name, const char *samAccountName,
                                                    const char *realm, const char **SPNs, int num_SPNs,
                                                    const char *saltPrincipal, const char *new_secret,
                                                    const char *old_secret, int kvno, uint32_t supp_enctypes,
                                                    bool delete_all_kvno, krb5_keytab *_keytab,
                                                    const char **perror_string) KORVI_NOEXCEPT;
/* A "MEMORY:<16 random>" keytab with every type for account@REALM; the name
 * goes under parent_ctx, *keytab is the caller's open keytab (close it with
 * krb5_kt_close: the program links the Kerberos library, which
 * `pkg-config --libs korvi` names). salt_principal is required: NULL gives
 * EINVAL, and the reason ("No saltPrincipal provided") goes to the log at
 * level 0 (standard error unless the program set up logging), as does any
 * other failure's. */
KORVI_EXPORT krb5_error_code smb_krb5_create_memory_keytab(HPOOL_CTX *parent_ctx, krb5_context context,
                                                           const char *new_secret, const char *samAccountName,
                                                           const char *realm, const char *salt_principal, int kvno,
                                                           krb5_keytab *keytab,
                                                           const char **keytab_name) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
